// The settings of one libpq connection and its open under a time limit.
#include "engines/postgres/connect.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "core/catalogue.hpp"
#include "core/net/server_probe.hpp"
#include "core/net/tcp_connect.hpp"
#include "core/tls/tls_config.hpp"
#include "engines/postgres/errors.hpp"
#include "engines/postgres/internal/pq.hpp"

namespace cv::postgres {
namespace {

struct ConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using ConnHandle = std::unique_ptr<PGconn, ConnDeleter>;

std::string_view libpq_ssl_mode(SslMode mode) {
  switch (mode) {
    case SslMode::disable:
      return "disable";
    case SslMode::prefer:
      return "prefer";
    case SslMode::require:
      return "require";
    case SslMode::verify_ca:
      return "verify-ca";
    case SslMode::verify_full:
      return "verify-full";
  }
  return "require";
}

// A failure while the connection starts: libpq words the server's errors
// only in its message, with the SQLSTATE in verbose mode.
PgFailure start_failure(PGconn* conn) {
  const char* text = conn ? PQerrorMessage(conn) : nullptr;
  const std::string_view message = text ? text : "";
  if (std::optional<PgServerError> server = parse_verbose_server_error(message)) return *server;
  if (message.empty()) return PgClientError{"connection closed"};
  return PgClientError{std::string(message)};
}

// libpq's words for a peer that closed or reset the connection before the
// sign-in was through (a server, or something before it, that lets no new
// connection in): told in the program's words, naming where it connected;
// libpq's own (several lines of guesses) add nothing. Any other failure as
// pg_error tells it.
AppError start_failed(const ConnConfig& config, PGconn* conn, std::optional<std::string_view> password) {
  const PgFailure failure = start_failure(conn);
  const auto* client = std::get_if<PgClientError>(&failure);
  const auto says = [&](std::string_view words) {
    return client != nullptr && client->text.find(words) != std::string::npos;
  };
  if (!says("server closed the connection unexpectedly") && !says("Connection reset by peer") &&
      !says("Broken pipe")) {
    return pg_error(failure, password);
  }
  AppError error = pg_error(failure, password);
  error.kind = ErrorKind::network;
  error.detail.reset();
  // A close is seen as a reset where the start-up was written after it, and
  // the other way round: the two are not told apart.
  error.message = fmt::format("Could not connect to {}:{}: the server closed the connection before the sign-in.",
                              config.host, config.port);
  error.action = std::string(standard_action(ErrorKind::network));
  return error;
}

// How long before the connect time-out a sign-in still unanswered has the
// server asked whether it starts new connections at all.
constexpr long long kStartUpAskedAtMs = 400;

// Whether a server answers the SSL request at host:port within `budget`:
// its postmaster lets new connections in and starts them, so a sign-in of
// ours still unanswered waits inside the server, not on a server stopped.
bool answers_ssl_request(const ConnectRequest& request, std::chrono::milliseconds budget) {
  const std::string host = request.tunnel_addr ? request.tunnel_addr->ip_text() : request.config.host;
  const std::uint16_t port = request.tunnel_addr ? request.tunnel_addr->port : request.config.port;
  const net::Deadline deadline = std::chrono::steady_clock::now() + budget;
  net::TcpResult connected = net::tcp_connect(host, port, deadline);
  const net::UniqueFd* fd = std::get_if<net::UniqueFd>(&connected);
  if (fd == nullptr) return false;
  constexpr char kSslRequest[] = {0, 0, 0, 8, 0x04, static_cast<char>(0xd2), 0x16, 0x2f};
  if (::send(fd->get(), kSslRequest, sizeof kSslRequest, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kSslRequest)) {
    return false;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  pollfd readable{fd->get(), POLLIN, 0};
  if (::poll(&readable, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0) return false;
  char answer = 0;
  return ::recv(fd->get(), &answer, 1, 0) == 1 && (answer == 'S' || answer == 'N');
}

}  // namespace

std::string_view application_name(ConnectPurpose purpose) {
  switch (purpose) {
    case ConnectPurpose::main:
      return "Corvalith";
    case ConnectPurpose::catalog:
      return "Corvalith (catalog)";
    case ConnectPurpose::export_:
      return "Corvalith (export)";
    case ConnectPurpose::edit:
      return "Corvalith (edit)";
  }
  return "Corvalith";
}

std::string_view default_database(EngineKind kind) {
  switch (kind) {
    case EngineKind::cockroachdb:
      return "defaultdb";
    case EngineKind::redshift:
      return "dev";
    default:
      return "postgres";
  }
}

std::string startup_options(const ConnConfig& config, ConnectPurpose purpose) {
  if (config.engine == EngineKind::redshift) return {};
  switch (purpose) {
    case ConnectPurpose::catalog:
      return "-c default_transaction_read_only=on -c statement_timeout=60000";
    case ConnectPurpose::export_:
      return "-c default_transaction_read_only=on";
    case ConnectPurpose::main:
    case ConnectPurpose::edit:
      return config.read_only ? "-c default_transaction_read_only=on" : "";
  }
  return {};
}

ConnectSettings pg_connect_settings(const ConnectRequest& request, std::string_view database,
                                    ConnectPurpose purpose, std::string_view system_ca_file) {
  const ConnConfig& config = request.config;
  ConnectSettings out;
  const auto add = [&out](std::string_view key, std::string value) {
    out.emplace_back(std::string(key), std::move(value));
  };
  add("host", config.host);
  add("port", fmt::format("{}", request.tunnel_addr ? request.tunnel_addr->port : config.port));
  add("user", config.username);
  add("dbname", std::string(database.empty() ? default_database(config.engine) : database));
  const std::uint32_t keepalive = config.options.keepalive_secs;
  add("keepalives", keepalive != 0 ? "1" : "0");
  if (keepalive != 0)
    add("keepalives_idle", fmt::format("{}", std::max<std::uint32_t>(keepalive, 1)));
  add("application_name", std::string(application_name(purpose)));
  add("sslmode", std::string(libpq_ssl_mode(config.ssl_mode)));
  if (config.ssl_mode != SslMode::disable) {
    // libpq verifies the chain whenever a root file exists and presents
    // ~/.postgresql/postgresql.crt when it exists; only what the settings
    // name is used here.
    const TlsFiles& files = config.tls_files;
    const bool verify = tls_verification(config.ssl_mode) != TlsVerification::none;
    std::string root(kNoFile);
    // Without a bundle on the system the check fails rather than falling
    // back to libpq's default file.
    if (verify && files.ca_file) {
      root = *files.ca_file;
    } else if (verify && !system_ca_file.empty()) {
      root = std::string(system_ca_file);
    }
    add("sslrootcert", root);
    add("sslcrl", std::string(kNoFile));
    add("sslcert", files.client_cert_file ? *files.client_cert_file : std::string(kNoFile));
    std::string key(kNoFile);
    if (files.client_key_file) {
      key = *files.client_key_file;
    } else if (files.client_cert_file) {
      key = *files.client_cert_file;
    }
    add("sslkey", key);
  }
  if (request.tunnel_addr) add("hostaddr", request.tunnel_addr->ip_text());
  std::string options = startup_options(config, purpose);
  if (request.lock_timeout_ms > 0 && config.engine == EngineKind::postgres) {
    options += fmt::format("{}-c lock_timeout={}", options.empty() ? "" : " ", request.lock_timeout_ms);
  }
  if (!options.empty()) add("options", options);
  if (request.password) add("password", *request.password);
  add("connect_timeout", fmt::format("{}", config.connect_timeout_secs));
  // Text values are decoded as UTF-8, whatever the database's encoding.
  add("client_encoding", "UTF8");
  return out;
}

namespace {

// The longest the port's probe may take, within what is left of the connect.
constexpr long long kProbeBudgetMs = 1500;

// The longest a link that still carries the server's bytes, slowly, is
// silent between two of them.
constexpr std::chrono::milliseconds kStillHeard{800};

// Whether more of the server's bytes come on `socket` before it has been
// silent for kStillHeard since `last_heard` (none: nothing came yet).
bool still_arriving(int socket, std::optional<std::chrono::steady_clock::time_point> last_heard) {
  using Clock = std::chrono::steady_clock;
  if (!last_heard || socket < 0) return false;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*last_heard + kStillHeard - Clock::now())
            .count();
    if (left <= 0) return false;
    pollfd more{socket, POLLIN, 0};
    const int ready = ::poll(&more, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// A port that answers in another protocol fails in libpq's words for a broken
// exchange, or times out; what answered there is the useful news.
AppError named_other_server(const ConnectRequest& request, AppError error) {
  return net::with_other_server(request, net::ServerKind::postgres, std::move(error));
}

// The probe of other_server_error, ended early (none) once `abandon` is
// set: it runs on a thread of its own, which a silent port holds to its
// budget, not the caller.
std::optional<AppError> other_server_unless_abandoned(const ConnectRequest& request, std::string engine_name,
                                                      int budget_ms, const std::atomic<bool>& abandon) {
  struct Probe {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::optional<AppError>> answer;  // guarded by mutex
  };
  auto probe = std::make_shared<Probe>();
  try {
    std::thread([probe, request, engine_name = std::move(engine_name), budget_ms] {
      std::optional<AppError> other =
          net::other_server_error(request, net::ServerKind::postgres, engine_name, budget_ms);
      std::lock_guard lock(probe->mutex);
      probe->answer = std::move(other);
      probe->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  std::unique_lock lock(probe->mutex);
  while (!probe->answer) {
    if (abandon.load()) return std::nullopt;
    probe->done.wait_for(lock, std::chrono::milliseconds(100));
  }
  return std::move(*probe->answer);
}

}  // namespace

Result<OpenedConnection> open_pg_connection(const ConnectRequest& request,
                                            std::string_view database, ConnectPurpose purpose,
                                            const std::atomic<bool>* abandon,
                                            bool name_other_server, bool* still_heard) {
  const ConnConfig& config = request.config;
  const std::optional<std::string_view> password =
      request.password ? std::optional<std::string_view>(*request.password) : std::nullopt;
  const bool verify = config.ssl_mode != SslMode::disable &&
                      tls_verification(config.ssl_mode) != TlsVerification::none;
  const std::string system_ca =
      verify && !config.tls_files.ca_file ? system_trust_paths().file : std::string();
  const ConnectSettings settings = pg_connect_settings(request, database, purpose, system_ca);
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : settings) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);

  using Clock = std::chrono::steady_clock;
  // libpq keeps no time-out of its own while it is polled: this one bounds
  // the whole connect, TLS and the probe of the port included.
  const Clock::time_point deadline =
      Clock::now() + std::chrono::seconds(static_cast<std::int64_t>(config.connect_timeout_secs));
  // A connect still going after a second may be waiting on a port of another
  // kind of server, which then ends it at once in its own words.
  const Clock::time_point probe_at = Clock::now() + std::chrono::milliseconds(net::kProbeAfterMs);
  bool probed = !name_other_server;
  // A port probed already is not probed again when the connect fails.
  const auto named = [&](AppError error) {
    return probed ? std::move(error) : named_other_server(request, std::move(error));
  };

  ConnHandle conn(PQconnectStartParams(keys.data(), values.data(), 0));
  if (!conn)
    return std::unexpected(
        AppError::internal("The PostgreSQL client could not start a connection."));
  // The time is up: the port is not probed past it. A server that starts
  // new connections but never finished our sign-in is told so: a system
  // table another session holds (pg_class, which every start-up reads), a
  // link that stalled or a server process that stopped look the same from
  // here, and no new connection could sign in to tell which.
  std::optional<bool> server_starts_connections;
  bool heard_back = false;
  // When the server's bytes last came. A link that carries them, however
  // slowly, brings a byte within kStillHeard; one silent for longer may be
  // dead, and a sign-in the server made over it kept there.
  std::optional<Clock::time_point> last_heard;
  const auto timed_out = [&] {
    if (still_heard != nullptr)
      *still_heard = last_heard && Clock::now() - *last_heard < kStillHeard;
    AppError error = connect_timed_out_error(config);
    // The server took the connection and did not answer what the client
    // sends first (the start-up, or the question whether to speak TLS), or
    // answered it (asked for a password, say) or signed the connection in,
    // and then did not go on.
    const ConnStatusType status = PQstatus(conn.get());
    if (status == CONNECTION_AWAITING_RESPONSE || status == CONNECTION_SSL_STARTUP ||
        status == CONNECTION_AUTH_OK) {
      error.message = fmt::format("Timed out connecting to {}:{}: the server did not answer the sign-in in time.",
                                  config.host, config.port);
    }
    if (server_starts_connections.value_or(false)) {
      error.message = fmt::format(
          "Timed out connecting to {}:{}: the server accepted the connection but did not finish the sign-in "
          "within the connect timeout of {} s.",
          config.host, config.port, config.connect_timeout_secs);
    }
    return std::unexpected(std::move(error));
  };
  if (PQstatus(conn.get()) == CONNECTION_BAD) {
    return std::unexpected(pg_error(start_failure(conn.get()), password));
  }
  PQsetErrorVerbosity(conn.get(), PQERRORS_VERBOSE);
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) return std::unexpected(named(start_failed(config, conn.get(), password)));
    const int socket = PQsocket(conn.get());
    if (socket < 0) return std::unexpected(pg_error(start_failure(conn.get()), password));
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return timed_out();
    // Asked once, just before the time-out, so that the connect still ends
    // on time; never where the port is not to be probed (a watch's look).
    if (name_other_server && !server_starts_connections && left <= kStartUpAskedAtMs && left > 100 && !heard_back &&
        PQstatus(conn.get()) == CONNECTION_AWAITING_RESPONSE) {
      server_starts_connections = answers_ssl_request(request, std::chrono::milliseconds(left - 50));
      continue;
    }
    if (abandon != nullptr && abandon->load()) {
      if (still_heard != nullptr) *still_heard = still_arriving(socket, last_heard);
      return std::unexpected(AppError::cancelled("The connection was not opened: it was cancelled."));
    }
    if (!probed && Clock::now() >= probe_at) {
      probed = true;
      const int budget = static_cast<int>(std::min<long long>(left, kProbeBudgetMs));
      std::optional<AppError> other =
          abandon == nullptr
              ? net::other_server_error(request, net::ServerKind::postgres, engine_display_name(config.engine),
                                        budget)
              : other_server_unless_abandoned(request, std::string(engine_display_name(config.engine)), budget,
                                              *abandon);
      if (other) return std::unexpected(std::move(*other));
      continue;
    }
    pollfd fd{socket, static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    const long long until_probe =
        probed ? 60'000 : std::chrono::duration_cast<std::chrono::milliseconds>(probe_at - Clock::now()).count() + 1;
    const long long slice = std::min<long long>(abandon != nullptr ? 100 : 60'000, std::max(until_probe, 1LL));
    // Woken in time to ask the server before the time-out.
    const long long until_asked =
        !name_other_server || server_starts_connections ? left : std::max<long long>(left - kStartUpAskedAtMs, 1);
    const int ready = poll(&fd, 1, static_cast<int>(std::min<long long>({left, slice, until_asked})));
    if (ready < 0 && errno != EINTR) {
      return std::unexpected(
          pg_error(PgClientError{fmt::format("poll failed: {}", std::strerror(errno))}, password));
    }
    if (ready <= 0) continue;
    if ((fd.revents & POLLIN) != 0) last_heard = Clock::now();
    // Bytes of an answer came (over a slow link, say): not a start-up held inside the server.
    if ((fd.revents & POLLIN) != 0 && PQstatus(conn.get()) == CONNECTION_AWAITING_RESPONSE) heard_back = true;
    state = PQconnectPoll(conn.get());
  }
  PQsetErrorVerbosity(conn.get(), PQERRORS_DEFAULT);

  OpenedConnection opened;
  opened.connection = std::make_unique<PgConnection>(conn.release(), request.password);
  opened.notices = NoticeReceiver(opened.connection->notice_queue());
  // The calls that follow the open (settings, the probe) are held to the
  // same limit; each purpose sets its own when it takes the connection.
  opened.connection->set_wait_limit(
      std::chrono::seconds(static_cast<std::int64_t>(config.connect_timeout_secs) + 2));
  if (purpose == ConnectPurpose::catalog && config.engine == EngineKind::redshift) {
    // Redshift takes no start-up options, so the catalog limit is set here.
    CV_TRY(opened.connection->run_simple("SET statement_timeout TO 60000"));
  }
  return opened;
}

AppError connect_timed_out_error(const ConnConfig& config) {
  return AppError::with_kind_hint(ErrorKind::timeout,
                                  fmt::format("Timed out connecting to {}:{}.", config.host, config.port));
}

}  // namespace cv::postgres
