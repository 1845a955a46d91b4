// Opening a MongoDB session, statements in the editor, the catalog tree and
// closing.
#include "engines/mongodb/session.hpp"

#include <fmt/format.h>

#include <openssl/rand.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/dialect/sql_dialect.hpp"
#include "core/fs/user_file.hpp"
#include "core/sql/split_statements.hpp"
#include "core/text.hpp"
#include "core/tls/tls_files.hpp"
#include "core/tls/tls_stream.hpp"
#include "engines/mongodb/result_tables.hpp"
#include "engines/mongodb/shell_format.hpp"
#include "engines/mongodb/tls_probe.hpp"

namespace cv::mongodb {
namespace {

using Clock = std::chrono::steady_clock;

// How long the server has to answer a cancel, and then to end the statement
// it was asked to end; past that it cannot hear one and the session is lost.
constexpr auto kCancelBound = std::chrono::seconds(2);
// Every wait on the server for a statement ends this long after its time-out.
constexpr auto kDeadlineGrace = std::chrono::seconds(1);
// A call without a time-out of its own gives each wait on the server the
// connect time-out and this long.
constexpr auto kCallWaitGrace = std::chrono::seconds(3);

// Used both as the time-out text of the kill calls and as the reason given when the link is
// declared lost, so the user reads the same words either way.
constexpr std::string_view kCancelUnheard = "The server did not answer the cancel.";
constexpr std::string_view kCancelIgnored = "The server did not end the statement it was asked to cancel.";

// Shared by the worker's bound on its server waits and by the caller's own wait in execute, so a
// time-out reads the same whichever of the two notices it first.
AppError statement_timeout_error(std::uint32_t timeout_secs) {
  return AppError::timeout("The statement ran longer than " + std::to_string(timeout_secs) + " s and was stopped.")
      .with_action(kTimeoutAction);
}

// Taken from the steady clock, so a change of the system time during a connect or a fetch cannot
// make the figure jump or go negative.
std::uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Makes the unique part of statement tags and of temporary file names. A tag has to differ between
// statements, because a cancel finds its operations on the server by that text alone.
std::string uuid_v4() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  // Sets the version and variant bits of a random UUID: the high nibble of byte 6 becomes 4 (0xAB
  // turns into 0x4B) and the top two bits of byte 8 become 10 (0xFF turns into 0xBF).
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  // 32 hex digits, 4 dashes and the closing NUL make 37.
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

// Shortens the many early returns for bad input; the unexpected value converts to whatever Result
// type the calling function returns.
std::unexpected<AppError> invalid(std::string message) {
  return std::unexpected(AppError::invalid_input(message));
}

// Host names go into the connection text, so only the characters of names
// and addresses may stand in them.
bool is_plain_host(std::string_view host) {
  // A colon is let through for IPv6 addresses and a percent sign for their zone ids. Characters
  // with a meaning in a connection string, such as `/`, `@`, `?` and `,`, are refused, so a host
  // cannot add options or further hosts. An empty host is refused too.
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return sql_text::is_letter(static_cast<unsigned char>(c)) ||
           sql_text::is_digit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ||
           c == ':' || c == '%';
  });
}

// The comparison ignores case and outer spaces, so `secondaryPreferred` and ` SECONDARY ` both
// match, while the error message repeats the text in the user's own spelling.
Result<mongoc_read_mode_t> parse_read_preference(std::string_view raw) {
  const std::string_view text = sql_text::trim_spaces(raw);
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lowered == "primary") return MONGOC_READ_PRIMARY;
  if (lowered == "primarypreferred") return MONGOC_READ_PRIMARY_PREFERRED;
  if (lowered == "secondary") return MONGOC_READ_SECONDARY;
  if (lowered == "secondarypreferred") return MONGOC_READ_SECONDARY_PREFERRED;
  if (lowered == "nearest") return MONGOC_READ_NEAREST;
  return invalid("Unknown read preference `" + std::string(text) + "`.");
}

// A property that is present but blank counts as not set, so callers fall back to their default
// instead of passing an empty string to the driver. Values come back trimmed.
std::optional<std::string> property(const ConnConfig& config, std::string_view key) {
  auto it = config.properties.find(std::string(key));
  if (it == config.properties.end()) return std::nullopt;
  std::string value(sql_text::trim_spaces(it->second));
  if (value.empty()) return std::nullopt;
  return value;
}

// The driver takes one PEM file holding both certificate and key, so two separate files are joined
// into a temporary one. The caller owns the returned path and has to delete the file once the
// connections that read it are gone.
Result<std::string> write_client_pem(const std::string& cert, const std::string& key) {
  auto tls_error = [](std::string message) {
    return std::unexpected(AppError::tls(message).with_action(kTlsAction));
  };
  std::string text;
  for (const std::string* path : {&cert, &key}) {
    auto bytes = read_user_file(*path, kMaxTlsFileBytes);
    if (!bytes) return tls_error(bytes.error().message);
    text += *bytes;
    // Without this line break a certificate file that does not end in one would run its END line
    // into the BEGIN line of the key, and the joined PEM could not be parsed.
    if (path == &cert) text += '\n';
  }
  const std::string out_path =
      (std::filesystem::temp_directory_path() / ("corvalith-mongo-" + uuid_v4() + ".pem")).string();
  FILE* f = nullptr;
  // The file holds a private key, hence mode 0600 for the owner alone from the moment it exists.
  // O_EXCL makes the open fail if the name is already taken, rather than writing into a file or
  // link somebody else put there.
  const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd >= 0) f = ::fdopen(fd, "wb");
  if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) {
    // The reason is copied before the unlink below, which may set errno to something else.
    const std::string reason = std::strerror(errno);
    ::unlink(out_path.c_str());
    return tls_error("Cannot prepare the client certificate: " + reason);
  }
  return out_path;
}

// The URI of the settings, every option set through the client's setters.
struct UriOwner {
  // Stays null until the driver has parsed the text. The destructor then frees it on whichever of
  // the many early returns of open_within is taken.
  mongoc_uri_t* uri = nullptr;
  ~UriOwner() {
    if (uri) mongoc_uri_destroy(uri);
  }
};

// Driver start-up is process-wide while sessions are many, so the flag lives outside the class and
// the first open does the work.
std::once_flag mongoc_once;

// Returned from two places: the check of the statement text in execute and the check of the
// compiled command in run_statement.
std::unexpected<AppError> read_only_refusal() {
  return std::unexpected(AppError::permission("This connection is read-only.")
                             .with_action("Edit the connection and turn off Read-only to change data."));
}

}  // namespace

// Splits a comma-separated list into host and port pairs, using the default port where a piece
// names none. Empty pieces are skipped, so `a,,b` gives two hosts and a blank text gives an empty
// list rather than an error; callers have to check for that. With default 27017, `db1:27018, db2`
// gives db1 with 27018 and db2 with 27017.
Result<std::vector<std::pair<std::string, std::uint16_t>>> parse_host_list(std::string_view text,
                                                                         std::uint16_t default_port) {
  std::vector<std::pair<std::string, std::uint16_t>> out;
  std::size_t start = 0;
  // The start may equal the size after a trailing comma; that last piece is then empty and is
  // skipped.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view piece = sql_text::trim_spaces(text.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;
    std::string host(piece);
    std::uint16_t port = default_port;
    const std::size_t colon = piece.rfind(':');
    // A colon right before the last colon means a compressed IPv6 address, not a port: in `::1`
    // the last colon follows another one, so the whole piece is the host. `[::1]:27017` has `]`
    // before its last colon, so there 27017 is read as the port.
    const bool bare_ipv6 = colon != std::string_view::npos && colon > 0 && piece[colon - 1] == ':';
    const std::string_view after =
        colon == std::string_view::npos ? std::string_view() : piece.substr(colon + 1);
    // An empty rest counts as digits only, which sends `host:` into the port branch, where it is
    // refused instead of silently taking the default. In `[fe80::1:2]` the rest is `2]`, not
    // digits, so no port is cut off.
    const bool digits_only = std::all_of(after.begin(), after.end(), [](char c) {
      return sql_text::is_digit(static_cast<unsigned char>(c));
    });
    if (colon != std::string_view::npos && !bare_ipv6 && digits_only) {
      unsigned value = 0;
      auto [end, ec] = std::from_chars(after.data(), after.data() + after.size(), value);
      // from_chars reports a number too big for unsigned through ec; the comparison catches the
      // range above 65535, such as 70000, before the cast to 16 bits would wrap it.
      if (after.empty() || ec != std::errc{} || value > 65535) {
        return invalid("`" + std::string(piece) + "` has an invalid port.");
      }
      port = static_cast<std::uint16_t>(value);
      host = std::string(piece.substr(0, colon));
    }
    while (!host.empty() && host.front() == '[') host.erase(0, 1);
    while (!host.empty() && host.back() == ']') host.pop_back();
    // Brackets are gone by now, so `[::1]` is stored as `::1`. Code that builds a connection text
    // has to put them back, as open_within does.
    out.emplace_back(std::move(host), port);
    if (comma == text.size()) break;
  }
  return out;
}

// ---- the state lock ----

void Session::StateLock::acquire() {
  // A flag with a condition variable stands in for a plain mutex because execute acquires the
  // state on the caller's thread and may leave the release to its worker thread; a std::mutex must
  // be unlocked by the thread that locked it.
  std::unique_lock lock(mutex_);
  free_.wait(lock, [&] { return !held_; });
  held_ = true;
}

void Session::StateLock::release() {
  {
    // The flag changes under the mutex, so a waiter that has just tested it cannot miss the
    // wake-up. One release frees the state for one holder, so waking one waiter is enough.
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  free_.notify_one();
}

// ---- open and close ----

Session::Session(std::shared_ptr<Pool> pool, ServerInfo info, bool read_only, std::string database,
                 std::optional<std::string> pem_file, std::chrono::seconds wait_limit)
    : pool_(std::move(pool)),
      info_(std::move(info)),
      read_only_(read_only),
      pem_file_(std::move(pem_file)),
      wait_limit_(wait_limit) {
  // The current database is part of the state a USE statement changes later; the one in info_
  // stays what the connection was opened with.
  state_.database = std::move(database);
}

// Meant for waits that have no statement time-out to blame, so it names the wait limit, which is
// the connect time-out plus the grace.
AppError Session::call_timeout_error() const {
  return AppError::timeout("The server did not answer for " + std::to_string(wait_limit_.count()) + " s.")
      .with_action("Try again; check that the server is running and reachable.");
}

// Built from a duration, not a point in time, so the limit applies to each wait on the server and
// not to the call as a whole.
StreamDeadline Session::call_bound() const { return StreamDeadline(Clock::duration(wait_limit_), call_timeout_error()); }

Session::~Session() {
  // The open cursor and the transaction hold clients leased from the pool, so they go before it.
  // The temporary PEM file goes last, since connections of the pool may read it for as long as the
  // pool lives.
  state_.open_result.reset();
  state_.transaction.reset();
  pool_.reset();
  if (pem_file_) ::unlink(pem_file_->c_str());
}

namespace {

// The probe asks the one host of the connection (the tunnel's end when
// tunnelled); a list of hosts is left to the driver's own attempts.
TlsAnswer probe_first_host(const ConnectRequest& request, net::Deadline deadline) {
  // Through a tunnel the configured host may not be reachable from here, so the probe goes to the
  // tunnel's local end.
  if (request.tunnel_addr) return probe_tls(request.tunnel_addr->ip_text(), request.tunnel_addr->port, deadline);
  auto hosts = parse_host_list(request.config.host, request.config.port);
  // A list that does not parse is no error here: the probe only says unknown, and open_within
  // parses the same text again and reports the fault.
  if (!hosts || hosts->size() != 1) return TlsAnswer::unknown;
  return probe_tls(hosts->front().first, hosts->front().second, deadline);
}

// Names the server by its configured address, not the tunnel's end, because that is what the user
// typed. If the list cannot be read, the raw host text is used.
AppError plain_server_named(const ConnectRequest& request) {
  const ConnConfig& config = request.config;
  auto hosts = parse_host_list(config.host, config.port);
  if (!hosts || hosts->empty()) return plain_server_error(config.host, config.port);
  return plain_server_error(hosts->front().first, hosts->front().second);
}

// The driver tells a connect whose time ran out, with no server found, by
// its server selection: "No suitable servers found: `serverSelectionTimeoutMS`
// expired". Said as a time-out of the connection's own address, the
// driver's words kept as the detail.
AppError named_time_out(const ConnectRequest& request, AppError error) {
  constexpr std::string_view kExpired = "serverSelectionTimeoutMS` expired";
  // Errors of another kind, or without the driver's expiry words, pass through unchanged.
  const std::size_t at = error.message.find(kExpired);
  if (error.kind != ErrorKind::network || at == std::string::npos) return error;
  // What the driver heard from a server (a refused connection) is the news;
  // only a wait that ran out with nothing heard, or a time-out heard, is one.
  const std::string_view heard = std::string_view(error.message).substr(at + kExpired.size());
  // The driver puts what it heard from servers in brackets after the expiry words. `[connection
  // refused ...]` contains neither time-out phrase, so the original error is kept; `[connection
  // timeout ...]`, or no bracket at all, goes on to the friendlier time-out below.
  if (heard.find('[') != std::string_view::npos && heard.find("timeout") == std::string_view::npos &&
      heard.find("timed out") == std::string_view::npos) {
    return error;
  }
  const ConnConfig& config = request.config;
  auto hosts = parse_host_list(config.host, config.port);
  // One host is shown with the port really used, the default included; a list is shown as the user
  // typed it.
  const std::string where = hosts && hosts->size() == 1
                                ? fmt::format("{}:{}", hosts->front().first, hosts->front().second)
                                : config.host;
  return std::move(AppError::timeout(fmt::format("Timed out connecting to {}.", where)))
      .with_detail(error.message)
      .with_action("Check that the server is running and reachable, or raise the connect time-out.");
}

}  // namespace

Result<std::shared_ptr<Session>> Session::open(const ConnectRequest& request) {
  auto opened = open_any_transport(request);
  // The translation wraps the whole connect, so a selection time-out from any of the attempts
  // inside gets the same wording.
  if (!opened) return std::unexpected(named_time_out(request, std::move(opened.error())));
  return opened;
}

Result<std::shared_ptr<Session>> Session::open_any_transport(const ConnectRequest& request) {
  // Chooses between TLS and plain and shares one time budget among the attempts; open_within does
  // the actual connecting. `disable` goes straight to plain, the other modes try TLS unless the
  // probe finds a plain server. A plain session is handed out only for `disable` and `prefer`; in
  // the stricter modes it merely proves what the server speaks and is closed again.
  std::call_once(mongoc_once, [] {
    mongoc_init();
    // The client's own log lines would go to standard error; its failures
    // reach the user through the mapped errors instead.
    mongoc_log_set_handler(nullptr, nullptr);
  });
  const Clock::time_point start = Clock::now();
  const ConnConfig& config = request.config;
  // A connect time-out of 0 is raised to 1 s, so the driver is never handed a zero.
  const std::int32_t timeout_ms =
      static_cast<std::int32_t>(std::max<std::uint32_t>(config.connect_timeout_secs, 1) * 1000);
  // An SRV name has to be resolved by the driver before there is a host to probe, so it gets one
  // attempt with the full time and no fallback.
  if (config.ssl_mode == SslMode::disable || property(config, "srv") == "true") {
    return open_within(request, timeout_ms);
  }
  // A plain server may wait silently through a TLS hello for the rest of what
  // it takes for a message, so TLS gets a third of the time-out and the rest
  // is left for trying the same server in plain. The probe finds most plain
  // servers at once, and then the whole time-out goes to plain.
  // Every attempt gets only what is left of the one time-out, so that the
  // whole connect ends by it.
  const auto deadline = start + std::chrono::milliseconds(timeout_ms);
  const auto left_ms = [&] { return net::remaining_ms(deadline, timeout_ms); };
  // With a time-out of 9 s, the probe and the TLS attempt together end by 3 s, which leaves about
  // 6 s for plain. The lower bound keeps the share at 1 ms or more.
  const auto tls_until = start + std::chrono::milliseconds(std::max(timeout_ms / 3, 1));
  // A copy that differs in the TLS mode alone, so hosts, credentials and tunnel are the same in
  // both kinds of attempt.
  ConnectRequest plain_request = request;
  plain_request.config.ssl_mode = SslMode::disable;
  if (probe_first_host(request, tls_until) == TlsAnswer::plain) {
    // The time left may have reached 0 by now, and the driver needs a positive value, hence at
    // least 1 ms.
    auto plain = open_within(plain_request, std::max(left_ms(), 1));
    if (plain && config.ssl_mode == SslMode::prefer) {
      (*plain)->info_.latency_ms = elapsed_ms(start);
      return plain;
    }
    if (plain) {
      (void)(*plain)->close();
      // The mode demands TLS and the server has just answered without it, so the error states that
      // outright instead of a vague handshake failure.
      return std::unexpected(plain_server_named(request));
    }
    // Neither answer fits a MongoDB server; the TLS attempt below names the
    // fault, when time is left for it.
    if (left_ms() == 0) return plain;
  }
  // What the probe used up comes off the TLS share, because tls_until was fixed at the start.
  auto tls = open_within(request, std::max(net::remaining_ms(tls_until, timeout_ms), 1));
  // Only tls, network and timeout errors can come from talking TLS to a plain server. Another
  // kind, such as invalid input for an unknown read preference, would come back the same in plain,
  // so it is returned without a second attempt.
  if (tls || (tls.error().kind != ErrorKind::tls && tls.error().kind != ErrorKind::network &&
              tls.error().kind != ErrorKind::timeout)) {
    return tls;
  }
  if (left_ms() == 0) return tls;
  auto plain = open_within(plain_request, left_ms());
  // When both attempts fail the TLS error is the one shown, since TLS is what the settings asked
  // for first.
  if (!plain) return tls;
  if (config.ssl_mode == SslMode::prefer) {
    // The time a user is told is what connecting took, the TLS attempt included.
    (*plain)->info_.latency_ms = elapsed_ms(start);
    return plain;
  }
  (void)(*plain)->close();
  return std::unexpected(plain_server_named(request));
}

// Makes one attempt with the given settings and time-out: builds the URI, creates the pool, runs a
// first command to prove the server answers, then fills in the server info. The temporary PEM file
// belongs to this function until the Session takes it over, so failures after its creation have to
// remove it.
Result<std::shared_ptr<Session>> Session::open_within(const ConnectRequest& request, std::int32_t timeout_ms) {
  const Clock::time_point start = Clock::now();
  const ConnConfig& config = request.config;

  UriOwner uri;
  bson_error_t error;
  // A tunnel leads to one fixed address, so the SRV lookup is dropped when there is one and the
  // plain URI form is used.
  const bool srv = property(config, "srv") == "true" && !request.tunnel_addr;
  if (srv) {
    // An SRV connection string takes exactly one name and no port, so just the part before the
    // first comma is used.
    std::string host(config.host.substr(0, config.host.find(',')));
    host = std::string(sql_text::trim_spaces(host));
    if (host.empty()) return invalid("Host is required.");
    if (!is_plain_host(host)) return invalid("`" + host + "` is not a host name.");
    uri.uri = mongoc_uri_new_with_error(("mongodb+srv://" + host + "/").c_str(), &error);
    if (!uri.uri) return std::unexpected(map_client_error(client_error(error)));
  } else {
    std::vector<std::pair<std::string, std::uint16_t>> hosts;
    if (request.tunnel_addr) {
      hosts.emplace_back(request.tunnel_addr->ip_text(), request.tunnel_addr->port);
    } else {
      auto parsed = parse_host_list(config.host, config.port);
      if (!parsed) return std::unexpected(std::move(parsed.error()));
      hosts = std::move(*parsed);
    }
    if (hosts.empty()) return invalid("Host is required.");
    std::string text = "mongodb://";
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      const auto& [host, port] = hosts[i];
      if (!is_plain_host(host)) return invalid("`" + host + "` is not a host name.");
      if (i) text += ',';
      text += host.find(':') != std::string::npos ? "[" + host + "]" : host;
      text += ":" + std::to_string(port);
    }
    uri.uri = mongoc_uri_new_with_error((text + "/").c_str(), &error);
    if (!uri.uri) return std::unexpected(map_client_error(client_error(error)));
  }
  mongoc_uri_set_appname(uri.uri, "Corvalith");
  // Both limits get the same value: one bounds a single socket connect, the other the search for a
  // usable server, which would otherwise wait for the driver's own default.
  mongoc_uri_set_option_as_int32(uri.uri, MONGOC_URI_CONNECTTIMEOUTMS, timeout_ms);
  mongoc_uri_set_option_as_int32(uri.uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, timeout_ms);
  const std::uint32_t pool_size = config.options.pool_size;
  // Leaves room beyond the configured size, because a cancel leases a client of its own while the
  // statement to be stopped still holds one. A size of 5 gives 7; sizes below 3 give 4.
  mongoc_uri_set_option_as_int32(uri.uri, MONGOC_URI_MAXPOOLSIZE,
                                 pool_size < 3 ? 4 : static_cast<std::int32_t>(pool_size + 2));
  if (auto set = property(config, "replica_set")) {
    mongoc_uri_set_option_as_utf8(uri.uri, MONGOC_URI_REPLICASET, set->c_str());
  }
  if (auto pref = property(config, "read_preference")) {
    auto mode = parse_read_preference(*pref);
    // A misspelt preference fails here, before anything is sent to a server.
    if (!mode) return std::unexpected(std::move(mode.error()));
    mongoc_read_prefs_t* prefs = mongoc_read_prefs_new(*mode);
    mongoc_uri_set_read_prefs_t(uri.uri, prefs);
    // The URI keeps its own copy of the preferences, so this one has to be freed here.
    mongoc_read_prefs_destroy(prefs);
  }
  if (request.tunnel_addr) {
    // Without a direct connection the driver would learn the member addresses of a replica set and
    // connect to those, going round the tunnel. This therefore takes precedence over the user's
    // own direct_connection setting.
    mongoc_uri_set_option_as_bool(uri.uri, MONGOC_URI_DIRECTCONNECTION, true);
  } else if (auto direct = property(config, "direct_connection")) {
    mongoc_uri_set_option_as_bool(uri.uri, MONGOC_URI_DIRECTCONNECTION, *direct == "true");
  }
  const std::string_view user = sql_text::trim_spaces(config.username);
  // A blank user name means no authentication at all: mechanism, password and auth source are then
  // ignored even if they are set.
  if (!user.empty()) {
    if (auto mechanism = property(config, "auth_mechanism")) {
      static constexpr std::string_view kMechanisms[] = {"SCRAM-SHA-1",  "SCRAM-SHA-256",
                                                         "MONGODB-X509", "PLAIN",
                                                         "MONGODB-OIDC", "MONGODB-CR"};
      // The names are compared exactly, so `scram-sha-256` in lower case is refused with a clear
      // message before the driver sees it.
      if (std::find(std::begin(kMechanisms), std::end(kMechanisms), *mechanism) ==
          std::end(kMechanisms)) {
        return invalid("Unknown authentication mechanism `" + *mechanism + "`.");
      }
      mongoc_uri_set_auth_mechanism(uri.uri, mechanism->c_str());
    }
    mongoc_uri_set_username(uri.uri, config.username.c_str());
    if (request.password) mongoc_uri_set_password(uri.uri, request.password->c_str());
    // Users are looked up in `admin` unless the settings name another database; the database being
    // browsed plays no part in this.
    mongoc_uri_set_auth_source(uri.uri, property(config, "auth_source").value_or("admin").c_str());
  }
  std::optional<std::string> pem_file;
  if (config.ssl_mode == SslMode::disable) {
    mongoc_uri_set_option_as_bool(uri.uri, MONGOC_URI_TLS, false);
  } else {
    mongoc_uri_set_option_as_bool(uri.uri, MONGOC_URI_TLS, true);
    const TlsFiles& files = config.tls_files;
    if (files.ca_file) mongoc_uri_set_option_as_utf8(uri.uri, MONGOC_URI_TLSCAFILE, files.ca_file->c_str());
    if (files.client_cert_file) {
      std::string pem = *files.client_cert_file;
      // If both settings name the same file, it already holds certificate and key and is used as
      // it stands.
      if (files.client_key_file && *files.client_key_file != *files.client_cert_file) {
        auto written = write_client_pem(*files.client_cert_file, *files.client_key_file);
        if (!written) return std::unexpected(std::move(written.error()));
        pem = *written;
        // Set only for the file written here, so the cleanup can never delete a certificate file
        // of the user's.
        pem_file = pem;
      }
      mongoc_uri_set_option_as_utf8(uri.uri, MONGOC_URI_TLSCERTIFICATEKEYFILE, pem.c_str());
    }
    if (config.ssl_mode == SslMode::prefer || config.ssl_mode == SslMode::require) {
      // In these two modes the certificate is not checked, neither its chain nor its name; the
      // session's info reports the connection as not verified.
      mongoc_uri_set_option_as_bool(uri.uri, MONGOC_URI_TLSALLOWINVALIDCERTIFICATES, true);
    } else if (config.ssl_mode == SslMode::verify_ca || request.tunnel_addr) {
      // verify-ca checks the chain only; through a tunnel the name the
      // client sees is the tunnel's, so the name is not checked there.
      mongoc_uri_set_option_as_bool(uri.uri, MONGOC_URI_TLSALLOWINVALIDHOSTNAMES, true);
    }
  }
  auto remove_pem = [&] {
    if (pem_file) ::unlink(pem_file->c_str());
  };
  // No Session exists yet to clean up after itself, so the failure paths from here on call
  // remove_pem themselves.
  auto created = Pool::create(uri.uri);
  if (!created) {
    remove_pem();
    return std::unexpected(std::move(created.error()));
  }
  std::shared_ptr<Pool> pool = std::move(*created);
  std::optional<std::string> user_name;
  std::string version;
  {
    // The inner scope gives the client back before the pool is moved into the Session.
    Lease lease = pool->lease();
    auto build = run_server_command(lease, "admin", doc1("buildInfo", std::int32_t{1}));
    if (!build) {
      // The lease belongs to the pool, so it is given back first; the PEM file goes after the pool
      // that may still read it.
      lease.reset();
      pool.reset();
      remove_pem();
      return std::unexpected(std::move(build.error()));
    }
    if (const Value* v = build->find("version"); v && v->is<std::string>()) version = *v->get_if<std::string>();
    // Asks the server whom it authenticated. This is for display only: if the command fails or the
    // list is empty, the name from the settings is used and the connect still succeeds.
    if (auto status = run_server_command(lease, "admin", doc1("connectionStatus", std::int32_t{1}))) {
      const Value* auth = status->find("authInfo");
      const Document* auth_doc = auth ? auth->get_if<Document>() : nullptr;
      const Value* users = auth_doc ? auth_doc->find("authenticatedUsers") : nullptr;
      const Array* list = users ? users->get_if<Array>() : nullptr;
      if (list && !list->empty()) {
        if (const Document* first = list->front().get_if<Document>()) {
          if (const Value* u = first->find("user"); u && u->is<std::string>()) user_name = *u->get_if<std::string>();
        }
      }
    }
  }
  std::string database(sql_text::trim_spaces(config.database));
  // `test` is also the database the MongoDB shell starts in when none is given.
  if (database.empty()) database = "test";
  ServerInfo info;
  info.engine = config.engine;
  info.version = "MongoDB " + version;
  // Covers this attempt alone; open_any_transport overwrites it when a plain session follows time
  // spent on a probe or a TLS attempt.
  info.latency_ms = elapsed_ms(start);
  if (config.ssl_mode != SslMode::disable) {
    // verify_full through a tunnel is reported as not verified, because the host name check it
    // promises was switched off above; verify_ca never promised one and still counts.
    const bool verified = (config.ssl_mode == SslMode::verify_ca || config.ssl_mode == SslMode::verify_full) &&
                          !(config.ssl_mode == SslMode::verify_full && request.tunnel_addr);
    info.tls = TlsInfo{std::nullopt, verified, config.ssl_mode};
  }
  info.user = user_name.value_or(config.username);
  info.database = database;
  info.read_only = config.read_only;
  // The session must live in a shared_ptr, since execute hands shared_from_this to its worker
  // thread. A connect time-out of 10 s gives a wait limit of 13 s.
  return std::shared_ptr<Session>(
      new Session(std::move(pool), std::move(info), config.read_only, std::move(database), pem_file,
                  std::chrono::seconds(std::max<std::uint32_t>(config.connect_timeout_secs, 1)) + kCallWaitGrace));
}

Result<void> Session::close() {
  (void)cancel();
  // A lost session has nothing left to end on the server, and a statement
  // abandoned on it may still hold the state.
  if (pool_->link()->is_lost()) return {};
  // The cancel above makes a running statement end, so the state comes free soon; without it this
  // would wait for the statement's full run.
  state_lock_.acquire();
  state_.open_result.reset();
  // An abort that fails is ignored: the session is closing, and the server drops the transaction
  // itself once its lifetime runs out.
  if (std::unique_ptr<ClientSession> txn = std::move(state_.transaction)) {
    bson_error_t error;
    (void)mongoc_client_session_abort_transaction(txn->get(), &error);
  }
  state_lock_.release();
  return {};
}

const SqlDialect& Session::dialect() const { return dialect_for_flavor(Flavor::mongodb); }

// ---- statements ----

Result<StatementResult> Session::execute(std::string_view sql, Params params, std::uint32_t row_limit,
                                         std::uint32_t timeout_secs) {
  if (!params.empty()) {
    return invalid("MongoDB statements take no parameters; write the values into the statement.");
  }
  // A limit of 0 becomes 1, which read_result_page relies on to make progress.
  row_limit = std::clamp<std::uint32_t>(row_limit, 1, kMaxPageRows);
  // A time-out of 0 stays 0 and means no time-out.
  timeout_secs = std::min(timeout_secs, kMaxTimeoutSecs);
  if (read_only_) {
    // One writing statement refuses the whole text, so nothing of it runs halfway.
    for (const StatementInfo& info : analyze_statements(sql, Flavor::mongodb)) {
      if (info.writes) return read_only_refusal();
    }
  }
  // Parsed before the state is taken, so a syntax error neither waits for a running statement nor
  // closes the result that is open.
  auto statement = parse_shell_statement(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto lost = pool_->link()->lost_error()) return std::unexpected(std::move(*lost));

  state_lock_.acquire();
  // The time-out counts from here: waiting for the state is not the statement's.
  const Clock::time_point start = Clock::now();
  // A new statement ends the paging of the previous one; a later fetch_more then says that the
  // result was closed by a newer query.
  state_.open_result.reset();
  const std::string tag = "corvalith-" + uuid_v4();
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(signal_mutex_);
    running_tag_ = tag;
    // Read under the same lock that publishes the tag. A cancel that finds this tag raises the
    // count afterwards, so a differing count means that a cancel came during this statement.
    generation = cancel_generation_;
  }
  // The work runs on its own thread so that a cancel or the deadline can
  // answer at once; the thread gives the state back when its call returns.
  struct Outcome {
    std::mutex mutex;
    bool done = false;
    bool abandoned = false;
    std::optional<Result<StatementResult>> result;
  };
  // Shared because the worker may outlive this call: after a time-out execute returns while the
  // thread still waits for the server. The thread holds the session through `self` for the same
  // reason.
  auto outcome = std::make_shared<Outcome>();
  auto self = shared_from_this();
  std::thread([self, outcome, statement = std::move(*statement), row_limit, timeout_secs, tag, start] {
    // The statement's waits on the server end with its time-out, so a
    // silent server gives the state back.
    std::optional<StreamDeadline> deadline;
    if (timeout_secs) {
      // With a time-out of 30 s, 30000 ms goes into the compiled command, the worker's server
      // waits end at 31 s, and the caller stops waiting at 32 s. The staggering gives the party
      // nearest to the work the first chance to report.
      deadline.emplace(start + std::chrono::seconds(timeout_secs) + kDeadlineGrace,
                       statement_timeout_error(timeout_secs));
    }
    Result<StatementResult> result = self->run_statement(statement, row_limit, timeout_secs, tag);
    deadline.reset();
    bool abandoned = false;
    {
      // done and abandoned are settled under this mutex, which decides who gives the state back.
      // If the worker finishes first, execute releases it; if execute gave up first, the worker
      // does. Two releases, or none, would break the lock.
      std::lock_guard lock(outcome->mutex);
      outcome->done = true;
      abandoned = outcome->abandoned;
      if (!abandoned) outcome->result = std::move(result);
    }
    if (abandoned) {
      // Nobody is left to page through this result, so its cursor is closed before the next
      // statement gets the state.
      self->state_.open_result.reset();
      self->state_lock_.release();
    } else {
      // Taken only after the outcome mutex is free, because the waiter locks in the order
      // signal_mutex_, then outcome; holding both the other way round could deadlock. Notifying
      // under this lock also closes the gap between the waiter's test and its sleep.
      std::lock_guard lock(self->signal_mutex_);
      self->signal_.notify_all();
    }
  }).detach();

  // Past the statement's own deadline, for a wait that is not on the server.
  const std::optional<Clock::time_point> deadline =
      timeout_secs ? std::optional(start + std::chrono::seconds(timeout_secs) + 2 * kDeadlineGrace)
                   : std::nullopt;
  const std::shared_ptr<Link>& link = pool_->link();
  std::optional<AppError> stopped;
  {
    std::unique_lock lock(signal_mutex_);
    auto finished = [&] {
      std::lock_guard guard(outcome->mutex);
      return outcome->done;
    };
    auto woken = [&] { return finished() || cancel_generation_ != generation; };
    bool in_time = true;
    if (deadline) {
      // False only when the deadline passed with the work neither finished nor cancelled; this
      // later picks the time-out error.
      in_time = signal_.wait_until(lock, *deadline, woken);
    } else {
      signal_.wait(lock, woken);
    }
    // A cancel the server heard ends the statement soon; one it did not
    // hear lost the session.
    if (in_time && !finished() && !link->is_lost() &&
        !signal_.wait_until(lock, Clock::now() + kCancelBound, finished)) {
      // Reached after a cancel when the worker has still not come back 2 s later. Its state stays
      // locked, so declaring the link lost lets later calls fail at once instead of queueing
      // behind it.
      link->lose(kCancelIgnored);
    }
    std::lock_guard guard(outcome->mutex);
    // The kill may end the server operation before the signal wakes this
    // wait: the user's cancel is still the answer.
    const bool cancelled = cancel_generation_ != generation;
    // Only an error of kind cancelled is reworded. A statement that succeeded just before the
    // cancel took effect keeps its result.
    if (outcome->done && cancelled && !*outcome->result && outcome->result->error().kind == ErrorKind::cancelled) {
      outcome->result = std::unexpected(AppError::cancelled("The statement was cancelled."));
    }
    if (!outcome->done) {
      // From here the worker owns the release of the state, so the return below must not release
      // it.
      outcome->abandoned = true;
      // A lost link explains more than a cancel or a time-out, so it wins.
      if (auto lost = link->lost_error()) {
        stopped = std::move(*lost);
      } else {
        stopped = in_time ? AppError::cancelled("The statement was cancelled.") : statement_timeout_error(timeout_secs);
      }
    }
    // The statement is over for the caller, so a cancel pressed now finds no tag and does nothing
    // to the server.
    running_tag_.reset();
  }
  if (stopped) {
    // The operation may still run on the server after execute gave up; killing it lets the
    // worker's call return and free the state. On a lost link the kill could not be heard either.
    if (!link->is_lost()) stop_tagged_operations(tag);
    return std::unexpected(std::move(*stopped));
  }
  // Can be read without the outcome mutex: done is set, and the worker does not touch the result
  // after that.
  Result<StatementResult> result = std::move(*outcome->result);
  // A time-out noticed on this side does not prove that the server stopped. The kill comes before
  // the release, so the next statement does not start beside a leftover of this one.
  if (!result && (result.error().kind == ErrorKind::timeout || result.error().kind == ErrorKind::cancelled)) {
    stop_tagged_operations(tag);
  }
  state_lock_.release();
  return result;
}

// Runs on the worker thread with the state lock held by execute, so it may change the database,
// the transaction and the open result without further locking.
Result<StatementResult> Session::run_statement(const ShellStatement& statement, std::uint32_t row_limit,
                                               std::uint32_t timeout_secs, const std::string& tag) {
  // Kept for fetch_more, which gives each later page the time-out of the statement that opened the
  // result.
  state_.open_timeout_secs = timeout_secs;
  auto outcome = [&](std::string label) {
    StatementResult r;
    r.command_tag = std::move(label);
    return r;
  };
  return std::visit(
      [&](const auto& st) -> Result<StatementResult> {
        using T = std::decay_t<decltype(st)>;
        if constexpr (std::is_same_v<T, UseStatement>) {
          // Changes nothing but the database later statements are compiled against. The server is
          // not asked, so a name that does not exist yet is accepted, as MongoDB creates databases
          // on first write.
          state_.database = st.database;
          StatementResult r = outcome("USE");
          r.notices.push_back("Switched to database " + st.database + ".");
          return r;
        } else if constexpr (std::is_same_v<T, BeginStatement>) {
          if (state_.transaction) return invalid("A transaction is already open.");
          auto session = ClientSession::start(pool_->lease());
          if (!session) return std::unexpected(std::move(session.error()));
          bson_error_t error;
          if (!mongoc_client_session_start_transaction((*session)->get(), nullptr, &error)) {
            return std::unexpected(map_client_error(client_error(error)));
          }
          // Stored only after the start succeeded; on failure the local session is dropped and no
          // transaction counts as open. From here run_call sends statements through the
          // transaction's own client.
          state_.transaction = std::move(*session);
          return outcome("BEGIN");
        } else if constexpr (std::is_same_v<T, CommitStatement> || std::is_same_v<T, RollbackStatement>) {
          // Moved out before anything can fail, so the transaction is closed here whatever the
          // server answers. A second COMMIT after a failed one gets `No transaction is open`.
          std::unique_ptr<ClientSession> txn = std::move(state_.transaction);
          if (!txn) return invalid("No transaction is open.");
          if (auto lost = lost_session_error(txn->lease())) return std::unexpected(std::move(*lost));
          constexpr bool commit = std::is_same_v<T, CommitStatement>;
          bson_error_t error;
          bson_t reply;
          bool ok = false;
          if constexpr (commit) {
            ok = mongoc_client_session_commit_transaction(txn->get(), &reply, &error);
          } else {
            ok = mongoc_client_session_abort_transaction(txn->get(), &error);
            // Abort delivers no reply, so an empty one is set up for the error mapping and the
            // destroy below, which both branches share.
            bson_init(&reply);
          }
          std::optional<AppError> failure;
          // The mapping reads the reply, so it has to come before the reply is destroyed.
          if (!ok) failure = map_client_error(client_error(error, &reply));
          bson_destroy(&reply);
          if (failure) return std::unexpected(std::move(*failure));
          return outcome(commit ? "COMMIT" : "ROLLBACK");
        } else if constexpr (std::is_same_v<T, ShowStatement>) {
          return run_call(compile_show_statement(st.what, state_.database), "SHOW", row_limit);
        } else {
          // The tag goes into the compiled command so that kill_tagged_operations can find it on
          // the server. The time-out is widened to 64 bits before it becomes milliseconds; 0 stays
          // 0.
          auto compiled = compile_db_method(st, state_.database, tag, true,
                                            static_cast<std::uint64_t>(timeout_secs) * 1000);
          if (!compiled) return std::unexpected(std::move(compiled.error()));
          // The text guard above reads words; this one reads the command the
          // words became, so a write spelled through runCommand stays out.
          if (read_only_ && !is_read_only_command(compiled->command)) return read_only_refusal();
          std::string label = st.method.name;
          // `insertOne` is shown as `INSERTONE`.
          std::transform(label.begin(), label.end(), label.begin(),
                         [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
          return run_call(*compiled, std::move(label), row_limit);
        }
      },
      statement);
}

// Turns a finished reply into documents for the shapes that read data. An empty list means a
// result with no rows, while nullopt means that the shape is not one of documents and run_call has
// to report counts instead.
std::optional<std::vector<Document>> shaped_documents(const ShellCommand& command, const Document& reply) {
  std::vector<Document> docs;
  switch (command.shape.kind) {
    case ShapeKind::reply:
      docs.push_back(strip_reply_metadata(reply));
      break;
    case ShapeKind::value: {
      const Value* v = reply.find(command.shape.field);
      // A field the reply lacks is shown as null, so the result has one row either way.
      docs.push_back(doc1(command.shape.label, v ? *v : Value(Null{})));
      break;
    }
    case ShapeKind::first_batch:
      docs = first_batch_documents(reply);
      break;
    case ShapeKind::count: {
      const auto batch = first_batch_documents(reply);
      // The count arrives as the `n` of a single batch document. When nothing matched the batch
      // can be empty, which means 0, not an error.
      const std::int64_t n = batch.empty() ? 0 : integer_field(batch.front(), "n").value_or(0);
      docs.push_back(doc1("count", n));
      break;
    }
    case ShapeKind::distinct_values:
      if (const Value* values = reply.find("values"); values && values->is<Array>()) {
        // Plain values are wrapped under one name so that they form a column.
        for (const Value& v : *values->get_if<Array>()) docs.push_back(doc1("value", v));
      }
      break;
    case ShapeKind::databases:
      if (const Value* dbs = reply.find("databases"); dbs && dbs->is<Array>()) {
        for (const Value& v : *dbs->get_if<Array>()) {
          if (const Document* d = v.get_if<Document>()) docs.push_back(*d);
        }
      }
      break;
    case ShapeKind::found_document:
      // When no document matched, `value` is null rather than a document, and the result has no
      // rows.
      if (const Value* v = reply.find("value"); v && v->is<Document>()) docs.push_back(*v->get_if<Document>());
      break;
    default:
      return std::nullopt;
  }
  return docs;
}

Result<StatementResult> Session::run_call(const ShellCommand& command, std::string label,
                                          std::uint32_t row_limit) {
  StatementResult out;
  out.command_tag = std::move(label);
  ClientSession* txn = state_.transaction.get();
  // Cursor shapes are handled first because they can be paged; the other shapes have their whole
  // answer in one reply.
  if (command.shape.kind == ShapeKind::cursor) {
    // Inside a transaction the cursor has to use the transaction's client and session, otherwise
    // it would not see the transaction's own changes.
    auto cursor = txn ? open_server_cursor(*txn, command.database, command.command)
                      : open_server_cursor(pool_->lease(), command.database, command.command);
    if (!cursor) return std::unexpected(std::move(cursor.error()));
    auto open = std::make_unique<OpenResult>(OpenResult{std::move(*cursor), std::nullopt, {}});
    auto page = read_result_page(*open, row_limit);
    if (!page) return std::unexpected(std::move(page.error()));
    out.page = documents_to_result(page->documents);
    if (page->has_more) {
      // The columns are fixed by the first page, and fetch_more fits later rows into them. They
      // are worked out only when a later page can follow.
      for (const Document& d : page->documents) {
        document_field_union(open->columns, flatten_document(d, kCellTextLimit, kBinaryHeadBytes));
      }
      out.has_more = true;
      out.notices.push_back("Columns come from the first " + std::to_string(page->documents.size()) +
                            " documents; fields that only later documents have are left out. Open the "
                            "collection in the Documents view to see every field.");
      // Stored only when more rows wait. Otherwise the cursor is dropped on return and the client
      // it leased goes back.
      state_.open_result = std::move(open);
    }
    return out;
  }
  // Declared outside the expression below so that a lease taken from the pool lasts until the
  // reply has been used; in a transaction it stays empty.
  Lease own;
  const Lease& lease = txn ? txn->lease() : (own = pool_->lease());
  auto reply = run_server_command(lease, command.database, command.command, txn ? txn->get() : nullptr);
  if (!reply) return std::unexpected(std::move(reply.error()));
  const auto affected = [&] {
    // A missing `n` counts as 0 and a negative one is raised to 0, as the cast to unsigned would
    // turn it into a huge number.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(integer_field(*reply, "n").value_or(0), 0));
  };
  if (auto docs = shaped_documents(command, *reply)) {
    // The reply is already complete, so the rest is cut off here and cannot be fetched later;
    // has_more stays unset and the notice gives the full number.
    if (docs->size() > row_limit) {
      out.notices.push_back("Showing the first " + std::to_string(row_limit) + " of " +
                            std::to_string(docs->size()) + " documents.");
      docs->resize(row_limit);
    }
    out.page = documents_to_result(*docs);
    return out;
  }
  switch (command.shape.kind) {
    case ShapeKind::inserted: {
      out.affected_rows = affected();
      const auto& ids = command.shape.inserted_ids;
      std::string list;
      // With 25 ids the notice lists 20 and ends in ` and 5 more`, which keeps it readable after a
      // big insert.
      for (std::size_t i = 0; i < std::min<std::size_t>(ids.size(), 20); ++i) {
        list += (i ? ", " : "") + shell_text(ids[i]);
      }
      if (ids.size() > 20) list += " and " + std::to_string(ids.size() - 20) + " more";
      out.notices.push_back("Inserted ids: " + list);
      return out;
    }
    case ShapeKind::updated: {
      out.affected_rows = affected();
      std::vector<std::string> upserted;
      if (const Value* u = reply->find("upserted"); u && u->is<Array>()) {
        for (const Value& item : *u->get_if<Array>()) {
          if (const Document* d = item.get_if<Document>()) {
            if (const Value* id = d->find("_id")) upserted.push_back(shell_text(*id));
          }
        }
      }
      // The server counts upserted documents in `n`, so they come off to leave those that already
      // existed: n = 3 with one upsert gives 2 matched. The min keeps the unsigned subtraction
      // from wrapping below zero.
      const std::uint64_t matched = *out.affected_rows - std::min<std::uint64_t>(*out.affected_rows, upserted.size());
      out.notices.push_back("Matched " + std::to_string(matched) + " · modified " +
                            std::to_string(integer_field(*reply, "nModified").value_or(0)));
      if (!upserted.empty()) {
        std::string list;
        for (std::size_t i = 0; i < upserted.size(); ++i) list += (i ? ", " : "") + upserted[i];
        out.notices.push_back("Upserted ids: " + list);
      }
      return out;
    }
    case ShapeKind::deleted:
      out.affected_rows = affected();
      return out;
    default:
      return out;
  }
}

// Reads up to `count` documents and then one more, to learn whether another page exists. With 250
// documents and a count of 100, the first call reads 101 and keeps the last in held_back; the
// second starts with that one. Callers pass a count of at least 1.
Result<Session::Page> Session::read_result_page(OpenResult& result, std::uint32_t count) {
  Page page;
  if (result.held_back) {
    page.documents.push_back(std::move(*result.held_back));
    result.held_back.reset();
  }
  while (page.documents.size() < count) {
    auto next = result.cursor.next();
    if (!next) return std::unexpected(std::move(next.error()));
    // The cursor ended inside the page, so has_more stays false and nothing is held back.
    if (!*next) return page;
    page.documents.push_back(std::move(**next));
  }
  auto extra = result.cursor.next();
  if (!extra) return std::unexpected(std::move(extra.error()));
  if (*extra) {
    result.held_back = std::move(**extra);
    page.has_more = true;
  }
  return page;
}

Result<RowsPage> Session::fetch_more(std::uint32_t limit) {
  if (auto lost = pool_->link()->lost_error()) return std::unexpected(std::move(*lost));
  // Taken before the lock, so the reported duration includes waiting for the state, while the
  // time-out below starts only after it.
  const Clock::time_point start = Clock::now();
  state_lock_.acquire();
  // Taken out of the state and put back only after a good page with more to come. After an error
  // the result is gone, since its cursor's position can no longer be relied on.
  std::unique_ptr<OpenResult> open = std::move(state_.open_result);
  if (!open) {
    state_lock_.release();
    return invalid("No more rows: the result was closed by a newer query.");
  }
  // A page of a statement keeps to the statement's time-out.
  std::optional<StreamDeadline> bound;
  if (const std::uint32_t t = state_.open_timeout_secs) {
    bound.emplace(Clock::now() + std::chrono::seconds(t) + kDeadlineGrace, statement_timeout_error(t));
  } else {
    // The statement had no time-out, so each wait on the server gets the general limit instead of
    // one deadline for the whole page.
    bound.emplace(Clock::duration(wait_limit_), call_timeout_error());
  }
  auto page = read_result_page(*open, std::clamp<std::uint32_t>(limit, 1, kMaxPageRows));
  if (!page) {
    state_lock_.release();
    return std::unexpected(std::move(page.error()));
  }
  RowsPage out;
  for (const Document& d : page->documents) {
    // Uses the columns stored by run_call, so the rows line up with the first page; a field not
    // among them does not get a column now.
    out.rows.push_back(document_row(open->columns, flatten_document(d, kCellTextLimit, kBinaryHeadBytes)));
  }
  out.has_more = page->has_more;
  if (page->has_more) state_.open_result = std::move(open);
  state_lock_.release();
  out.duration_ms = elapsed_ms(start);
  return out;
}

bool Session::release_result() {
  // Waits for a running statement to give up the state first. The answer tells whether there was a
  // result to close.
  state_lock_.acquire();
  const bool had = state_.open_result != nullptr;
  state_.open_result.reset();
  state_lock_.release();
  return had;
}

Result<void> Session::cancel() {
  // Without a job the stop covers the catalog reads as a whole; the editor's statement is stopped
  // separately, through its tag.
  reads_.stop(std::nullopt);
  cancel_statement();
  return {};
}

Result<void> Session::cancel_for(JobId job) {
  reads_.stop(job);
  // A real job stops its own reads and leaves the editor's statement running; kNoJob stands for
  // work without a job, which includes that statement.
  if (job == kNoJob) cancel_statement();
  return {};
}

void Session::cancel_statement() {
  std::optional<std::string> tag;
  {
    std::lock_guard lock(signal_mutex_);
    // Copied so that the lock is free during the server calls that follow; they can take up to 2
    // s, and execute needs the same lock to finish.
    tag = running_tag_;
  }
  if (!tag) return;
  stop_tagged_operations(*tag);
  {
    std::lock_guard lock(signal_mutex_);
    // Raised after the kill was sent, so the 2 s that execute grants the statement to end do not
    // include the time spent asking.
    ++cancel_generation_;
  }
  signal_.notify_all();
}

void Session::stop_tagged_operations(const std::string& tag) {
  std::optional<AppError> failure;
  {
    // One point in time bounds the lookup and the kills together, so a long list of operations
    // cannot stretch the wait beyond 2 s.
    const StreamDeadline bound(Clock::now() + kCancelBound, AppError::timeout(std::string(kCancelUnheard)));
    auto killed = kill_tagged_operations(tag);
    if (!killed) failure = std::move(killed.error());
  }
  // Silence or a broken connection means the server cannot be reached, and the session is given
  // up. Another error, such as a refused permission, is still an answer and leaves the session
  // usable.
  if (failure && (failure->kind == ErrorKind::timeout || failure->kind == ErrorKind::network)) {
    pool_->link()->lose(kCancelUnheard);
  }
}

// Works in two steps: lists the running operations that carry the tag, then sends killOp for each.
// It leases clients of its own, so it works while the statement's client is blocked. False means
// that nothing was killed, for instance because the statement had already ended.
Result<bool> Session::kill_tagged_operations(const std::string& tag) {
  // Limits the list to operations of the connected user, which needs no special privilege.
  Document current = doc1("allUsers", false);
  current.append("idleConnections", false);
  Array any;
  // Where the tag shows up depends on the operation: the first command carries it itself, while a
  // getMore is known only by the command that opened its cursor.
  for (const char* path : {"command.comment", "cursor.originatingCommand.comment", "originatingCommand.comment"}) {
    any.push_back(doc1(path, tag));
  }
  // MongoDB requires $currentOp to be the first stage and to run on `admin`, hence the order here
  // and the database below.
  Array pipeline{doc1("$currentOp", std::move(current)), doc1("$match", doc1("$or", std::move(any))),
                 doc1("$project", doc1("opid", std::int32_t{1}))};
  Document lookup = doc1("aggregate", std::int32_t{1});
  lookup.append("pipeline", std::move(pipeline));
  lookup.append("cursor", Document{});
  auto ops = collect_cursor_documents("admin", lookup, 100);
  if (!ops) return std::unexpected(std::move(ops.error()));
  bool killed = false;
  for (const Document& op : *ops) {
    const Value* opid = op.find("opid");
    if (!opid) continue;
    Document kill = doc1("killOp", std::int32_t{1});
    // The id is passed on as received, because a sharded cluster reports it as text with the
    // shard's name and a single server as a number.
    kill.append("op", *opid);
    // A kill that fails is passed over, as the operation may have ended since the lookup; one
    // accepted kill is enough for true.
    if (run_command("admin", kill)) killed = true;
  }
  return killed;
}

Result<Document> Session::run_command(std::string_view database, const Document& command) {
  // Leased per call, apart from any client held by a statement or a transaction, so it does not
  // see uncommitted changes.
  Lease lease = pool_->lease();
  return run_server_command(lease, database, command);
}

// Stops at `max` documents without reporting that more were left. An error midway discards what
// was read, so callers get a full list or none.
Result<std::vector<Document>> Session::collect_cursor_documents(std::string_view database,
                                                                const Document& command, std::size_t max) {
  auto cursor = open_server_cursor(pool_->lease(), database, command);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  std::vector<Document> out;
  while (out.size() < max) {
    auto next = cursor->next();
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) break;
    out.push_back(std::move(**next));
  }
  return out;
}

}  // namespace cv::mongodb
