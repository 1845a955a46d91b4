/*
 * Speaks Snowflake's HTTP interface: it logs in, submits statements, polls those still running,
 * aborts them and downloads result chunks in parallel. Login, submission, polling and abort start
 * from one request template and pass through send() and exchange(), which inflate the reply and
 * read its envelope. login() comes first, since it stores the session token that the later session
 * calls put in their headers; token_mutex_ guards that token. A StopSignal, raised from another
 * thread, ends both a request in flight and the wait between two polls.
 */
#include "engines/snowflake/client.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/fs/user_file.hpp"
#include "core/http/gzip.hpp"
#include "core/json/writer.hpp"
#include "core/keypair.hpp"
#include "core/product.hpp"
#include "core/redact.hpp"
#include "core/text.hpp"
#include "core/url/percent.hpp"
#include "core/uuid.hpp"
#include "engines/snowflake/endpoint.hpp"

namespace cv::snowflake {

namespace {

constexpr std::string_view kKeyAction = "Choose an unencrypted PKCS #8 key (.p8) whose public key is set on the user.";
// The wait doubles from the first value up to the longest: 250, 500, 1000, 2000, 4000, then 5000
// ms for each further poll.
constexpr std::chrono::milliseconds kFirstPoll{250};
constexpr std::chrono::milliseconds kLongestPoll{5000};

// A missing key and a value of spaces alone both come back empty, so callers test just for empty.
// The view points into settings, which must outlive it.
std::string_view property(const ConnConfig& settings, const std::string& key) {
  const auto it = settings.properties.find(key);
  return it == settings.properties.end() ? std::string_view() : sql_text::trim_spaces(it->second);
}

// The separator depends on whether out is empty, so out must hold the query string alone and not
// the URL before it. Adding schemaName=S and then roleName=R gives ?schemaName=S&roleName=R.
void add_pair(std::string& out, std::string_view name, std::string_view value) {
  out.push_back(out.empty() ? '?' : '&');
  out += url::percent_encode(name);
  out.push_back('=');
  out += url::percent_encode(value);
}

AppError key_file_error(std::string_view why) {
  return AppError::make(ErrorKind::auth,
                        redact_secrets(fmt::format("The private key file cannot be used: {}.", why)))
      .with_action(std::string(kKeyAction));
}

// The common errors get fixed wording that does not vary with the platform or locale; the rest use
// the system's text.
std::string io_error_text(int error) {
  switch (error) {
    case ENOENT: return "entity not found";
    case EACCES:
    case EPERM: return "permission denied";
    case EISDIR: return "is a directory";
    default: return std::strerror(error);
  }
}

// The error value is an errno. ENODEV is handled first because it marks a path that is not a
// regular file, which has a message of its own.
Result<std::string> read_key_file(const std::string& path) {
  // A key file is a few KB; a larger one is no key.
  constexpr std::uint64_t kMaxKeyFileBytes = 1u << 20;
  auto text = read_user_file_fd(path, kMaxKeyFileBytes);
  if (!text && text.error() == ENODEV) return std::unexpected(not_a_regular_file(path));
  if (!text) return std::unexpected(key_file_error(fmt::format("it could not be read ({})", io_error_text(text.error()))));
  return std::move(*text);
}

std::string upper_ascii_letters(std::string_view text) { return sql_text::ascii_upper(text); }

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The header name is compared as it stands, so it has to arrive in lower case; the value may be in
// any case. A list such as "gzip, br" does not match.
bool gzip_encoded(const http::Reply& reply) {
  for (const http::Header& h : reply.headers) {
    if (h.name == "content-encoding" && lower_ascii(h.value) == "gzip") return true;
  }
  return false;
}

}  // namespace

// ---- stop signal ------------------------------------------------------------

void StopSignal::raise() {
  // The flag and the list change under the one mutex that perform() takes to register. A request
  // therefore either sees the flag and never starts, or is already in the list and gets cancelled
  // here.
  std::lock_guard lock(mutex_);
  raised_ = true;
  for (http::Cancel* cancel : current_) cancel->raise();
  wake_.notify_all();
}

bool StopSignal::raised() const {
  std::lock_guard lock(mutex_);
  return raised_;
}

// Without a deadline the signal never expires.
bool StopSignal::expired() const {
  return deadline_ && std::chrono::steady_clock::now() >= *deadline_;
}

// Returns at the earliest of the delay, the deadline and raise(): a 1000 ms delay with 300 ms left
// ends after 300. It does not say which one it was, so the caller has to check the signal
// afterwards.
void StopSignal::sleep(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  auto until = std::chrono::steady_clock::now() + delay;
  // The deadline caps the wait, so a long poll delay cannot carry the caller past it.
  if (deadline_ && *deadline_ < until) until = *deadline_;
  wake_.wait_until(lock, until, [&] { return raised_; });
}

std::expected<http::Reply, http::Failure> StopSignal::perform(http::Request request) {
  // A local is enough: the other overload takes its pointer off the list again before it returns.
  http::Cancel cancel;
  return perform(std::move(request), cancel);
}

std::expected<http::Reply, http::Failure> StopSignal::perform(http::Request request, http::Cancel& cancel) {
  {
    // The lock is released before the transfer starts; held any longer, it would block raise()
    // until the request had ended by itself.
    std::lock_guard lock(mutex_);
    if (raised_) return std::unexpected(http::Failure{http::FailureKind::cancelled, "the request was cancelled", false, std::nullopt});
    current_.push_back(&cancel);
  }
  // The time left is rounded down to whole milliseconds and may be zero or negative. It is lifted
  // to at least 1 ms because 0 is what the template carries for a request without a deadline.
  if (deadline_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
    request.deadline = std::max(left, std::chrono::milliseconds(1));
  }
  // libcurl's low-speed check averages over seconds: a short limit is held
  // by the client's own wait, to the second.
  if (silence_.count() > 0) request.wait_limit = silence_;
  auto reply = http::perform(request, &cancel);
  // The pointer leaves the list under the lock, before the caller can destroy the cancel object,
  // so raise() cannot reach a dead one.
  std::lock_guard lock(mutex_);
  std::erase(current_, &cancel);
  return reply;
}

// ---- request texts ------------------------------------------------------------

Result<std::string> new_request_id() {
  std::expected<std::string, int> id = random_uuid_text();
  if (!id) return std::unexpected(random_id_error("request id", id.error()));
  return *id;
}

// Bindings are keyed by position from 1, so params[0] goes under "1". Each is sent as TEXT, an
// unset one with a null value, and an empty list leaves the member out altogether.
std::string query_request_body(std::string_view sql, const TextParams& params) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("sqlText").value(sql);
  w.key("asyncExec").value(false);
  w.key("sequenceId").value(1);
  w.key("querySubmissionTime").value(0);
  if (!params.empty()) {
    w.key("bindings").begin_object();
    for (std::size_t i = 0; i < params.size(); ++i) {
      w.key(std::to_string(i + 1)).begin_object();
      w.key("type").value("TEXT");
      w.key("value");
      if (params[i]) {
        w.value(*params[i]);
      } else {
        w.null();
      }
      w.end_object();
    }
    w.end_object();
  }
  w.end_object();
  return out;
}

// request_id names the statement to stop, not the abort call, which carries an id of its own in
// its URL.
std::string abort_request_body(std::string_view sql, std::string_view request_id) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("sqlText").value(sql);
  w.key("requestId").value(request_id);
  w.end_object();
  return out;
}

// Blank settings are left out instead of being sent as empty values. The request id is added in
// every case, so the result is never empty.
std::string login_query(const ConnConfig& settings, std::string_view request_id) {
  std::string out;
  const std::string_view database = sql_text::trim_spaces(settings.database);
  if (!database.empty()) add_pair(out, "databaseName", database);
  for (auto [key, name] : {std::pair{"schema", "schemaName"}, std::pair{"warehouse", "warehouse"},
                           std::pair{"role", "roleName"}}) {
    const std::string_view value = property(settings, key);
    if (!value.empty()) add_pair(out, name, value);
  }
  add_pair(out, "requestId", request_id);
  return out;
}

// The JSON is written while the credentials are still being gathered. A failure on the way returns
// the error and drops the half-written text.
Result<std::string> login_body(const ConnConfig& settings, const std::optional<std::string>& password,
                               std::int64_t now_secs) {
  const std::string account = snowflake_account_name(settings);
  std::string out;
  json::Writer w(out);
  w.begin_object().key("data").begin_object();
  w.key("ACCOUNT_NAME").value(account);
  w.key("LOGIN_NAME").value(settings.username);
  w.key("CLIENT_APP_ID").value(kProductName);
  w.key("CLIENT_APP_VERSION").value(kProductVersion);
  w.key("SESSION_PARAMETERS").begin_object();
  w.key("QUERY_RESULT_FORMAT").value("ARROW");
  w.key("CLIENT_SESSION_KEEP_ALIVE").value(true);
  w.end_object();
  const std::string_view key_file = property(settings, "private_key_file");
  // A configured key file takes precedence and the password is then not sent. Without one, an
  // unset password goes out as an empty string.
  if (key_file.empty()) {
    w.key("PASSWORD").value(password.value_or(""));
  } else {
    Result<std::string> pem = read_key_file(std::string(key_file));
    if (!pem) return std::unexpected(std::move(pem.error()));
    std::expected<RsaKeyPair, KeyError> key = parse_rsa_private_key(*pem);
    if (!key) return std::unexpected(key_file_error(key_error_text(key.error())));
    // Account and user are joined in upper case: acct and ada give ACCT.ADA. The subject is this
    // name, and the issuer is the same name followed by the fingerprint of the public key.
    const std::string user = fmt::format("{}.{}", upper_ascii_letters(account), upper_ascii_letters(settings.username));
    json::Value claims = json::Value::object();
    claims.add("iss", fmt::format("{}.{}", user, rsa_public_key_fingerprint(*key)));
    claims.add("sub", user);
    claims.add("iat", now_secs);
    // 3540 seconds are 59 minutes, just under the one hour Snowflake accepts for such a token.
    // Issued at 1000, it expires at 4540.
    claims.add("exp", now_secs + 3540);
    std::expected<std::string, KeyError> token = sign_jwt_rs256(*key, {}, claims);
    // The key has already been parsed, so a failure to sign is reported as internal and not as a
    // problem with the chosen file.
    if (!token) return std::unexpected(AppError::internal(std::string(key_error_text(token.error()))));
    w.key("AUTHENTICATOR").value("SNOWFLAKE_JWT");
    w.key("TOKEN").value(*token);
  }
  w.end_object().end_object();
  return out;
}

// ---- client -----------------------------------------------------------------

Result<std::shared_ptr<SnowflakeClient>> SnowflakeClient::create(const ConnectRequest& connect,
                                                                 std::string extra_roots_pem) {
  std::shared_ptr<SnowflakeClient> client(new SnowflakeClient());
  const ConnConfig& config = connect.config;
  client->settings_ = config;
  client->password_ = connect.password;
  const std::optional<std::uint16_t> tunnel_port =
      connect.tunnel_addr ? std::optional<std::uint16_t>(connect.tunnel_addr->port) : std::nullopt;
  client->base_url_ = snowflake_base_url(config, tunnel_port);
  // Nothing is sent here. The settings shared by the later requests go into the template, which
  // request() copies.
  http::Request& t = client->template_;
  // Zero sets no overall limit, since a statement may run for long; the stall limit covers a
  // transfer that stops moving. abort_query() and a StopSignal with a deadline put in their own
  // value.
  t.deadline = std::chrono::milliseconds(0);
  t.connect_timeout = std::chrono::seconds(config.connect_timeout_secs);
  t.stall_limit = kStallLimit;
  t.reply_cap = kReplyCap;
  t.headers.push_back({"User-Agent", fmt::format("{}/{}", kProductName, kProductVersion)});
  t.headers.push_back({"Accept-Encoding", "gzip"});
  const bool verify = config.ssl_mode == SslMode::verify_ca || config.ssl_mode == SslMode::verify_full;
  t.verify_peer = verify;
  t.verify_host = verify;
  t.extra_roots_pem = std::move(extra_roots_pem);
  // With a tunnel, the URL keeps the account's host and just the connection is redirected. The
  // entry reads host:port:address:port, and its empty second field matches any port: host H,
  // address A and port 9000 give H::A:9000. IPv6 addresses need brackets because colons separate
  // the fields.
  if (connect.tunnel_addr) {
    const std::string address = connect.tunnel_addr->family == SocketAddress::Family::ipv6
                                    ? fmt::format("[{}]", connect.tunnel_addr->ip_text())
                                    : connect.tunnel_addr->ip_text();
    std::string host = base_url_host(client->base_url_);
    if (host.find(':') != std::string::npos) host = fmt::format("[{}]", host);
    // Host, SNI and the certificate check keep the account's name.
    t.connect_to = fmt::format("{}::{}:{}", host, address, connect.tunnel_addr->port);
  }
  return client;
}

// Works on a copy, so headers and a body added to one request do not show up in the next.
http::Request SnowflakeClient::request(std::string method, std::string url) const {
  http::Request r = template_;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

// Returns a copy made under the lock, so the caller can go on using it while login() or
// delete_session() changes the stored one.
std::optional<std::string> SnowflakeClient::token() const {
  std::lock_guard lock(token_mutex_);
  return token_;
}

// Collects the values that the error builders are handed along with a failure. The token is read
// at the time of the call, so a fresh login is reflected.
std::vector<std::string> SnowflakeClient::secrets() const {
  std::vector<std::string> out;
  if (password_) out.push_back(*password_);
  if (std::optional<std::string> session = token()) out.push_back(std::move(*session));
  return out;
}

Result<std::string> SnowflakeClient::authorization() const { return session_token_header(token()); }

// Without a stop signal the request cannot be cancelled from outside.
Result<http::Reply> SnowflakeClient::send(http::Request request, StopSignal* stop) const {
  std::expected<http::Reply, http::Failure> reply =
      stop ? stop->perform(std::move(request)) : http::perform(request);
  if (!reply) return std::unexpected(snowflake_transport_error(reply.error(), secrets()));
  if (gzip_encoded(*reply)) {
    // The reply cap is applied again to the inflated size, because a small compressed body can
    // grow far beyond it.
    auto inflated = http::gunzip(reply->body, kReplyCap);
    if (!inflated) {
      http::Failure failure{http::FailureKind::transport, "the gzip reply could not be read: " + inflated.error(), true, std::nullopt};
      return std::unexpected(snowflake_transport_error(failure, secrets()));
    }
    reply->body = std::move(*inflated);
  }
  return std::move(*reply);
}

Result<Envelope> SnowflakeClient::exchange(http::Request request, StopSignal* stop) const {
  Result<http::Reply> reply = send(std::move(request), stop);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return read_envelope(reply->status, reply->body, settings_, secrets());
}

Result<json::Value> SnowflakeClient::login() {
  Result<std::string> id = new_request_id();
  if (!id) return std::unexpected(std::move(id.error()));
  Result<std::string> body = login_body(settings_, password_, static_cast<std::int64_t>(std::time(nullptr)));
  if (!body) return std::unexpected(std::move(body.error()));
  http::Request r = request("POST", base_url_ + "/session/v1/login-request" + login_query(settings_, *id));
  r.headers.push_back({"Content-Type", "application/json"});
  r.headers.push_back({"Accept", "application/json"});
  r.body = std::move(*body);
  Result<Envelope> envelope = exchange(std::move(r), nullptr);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  // The token is checked before anything is stored, so a failed login leaves the previous token in
  // place.
  const json::Value* token = envelope->data ? envelope->data->find("token") : nullptr;
  if (!envelope->data || !envelope->data->is_object() || token == nullptr || !token->is_string()) {
    return std::unexpected(AppError::internal("login returned no token"));
  }
  {
    std::lock_guard lock(token_mutex_);
    token_ = token->as_string();
  }
  return std::move(*envelope->data);
}

Result<QueryData> SnowflakeClient::submit_query(std::string_view sql, const TextParams& params,
                                                std::string_view request_id, StopSignal* stop,
                                                bool* accepted) {
  // Starts as false so that each early return reports a statement that was not accepted. It turns
  // true once the first exchange has succeeded and stays so if a later poll fails, which is what
  // run_query() relies on.
  if (accepted) *accepted = false;
  Result<std::string> auth = authorization();
  if (!auth) return std::unexpected(std::move(auth.error()));
  std::string query;
  add_pair(query, "requestId", request_id);
  http::Request r = request("POST", base_url_ + "/queries/v1/query-request" + query);
  r.headers.push_back({"Authorization", *auth});
  r.headers.push_back({"Accept", "application/snowflake"});
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = query_request_body(sql, params);
  Result<Envelope> envelope = exchange(std::move(r), stop);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  if (accepted) *accepted = true;
  std::chrono::milliseconds delay = kFirstPoll;
  while (is_running_code(envelope->code)) {
    // Looked up anew in each round, since every poll replaces the envelope and may name another
    // result path.
    const json::Value* path =
        envelope->data && envelope->data->is_object() ? envelope->data->find("getResultUrl") : nullptr;
    if (path == nullptr || !path->is_string()) {
      return std::unexpected(unexpected_answer(envelope->http_status)
                                 .with_detail("A running statement's reply names no result to wait for."));
    }
    // The token goes to the account only: a path that leaves it is refused.
    if (!path->as_string().starts_with('/') || path->as_string().starts_with("//") ||
        path->as_string().find('@') != std::string::npos) {
      return std::unexpected(AppError::internal("a running query returned a result URL on another host."));
    }
    if (stop) {
      stop->sleep(delay);
      // The sleep ends alike for a raised signal, a passed deadline and a full delay, so the
      // signal is checked before another request goes out.
      if (stop->stopped()) {
        return std::unexpected(AppError::make(ErrorKind::cancelled, "The statement was cancelled."));
      }
    } else {
      std::this_thread::sleep_for(delay);
    }
    delay = std::min(delay * 2, kLongestPoll);
    // The token is read again for each poll, so one replaced by a login in the meantime is picked
    // up.
    Result<std::string> again = authorization();
    if (!again) return std::unexpected(std::move(again.error()));
    // path points into the current envelope, so the URL has to be built before the assignment
    // below replaces that envelope.
    http::Request poll = request("GET", base_url_ + path->as_string());
    poll.headers.push_back({"Authorization", *again});
    poll.headers.push_back({"Accept", "application/snowflake"});
    envelope = exchange(std::move(poll), stop);
    if (!envelope) return std::unexpected(std::move(envelope.error()));
  }
  // A reply of another request can be a well-formed success: only the
  // members every statement's answer has make it this one's.
  if (!envelope->data || !holds_query_result(*envelope->data)) {
    return std::unexpected(unexpected_answer(envelope->http_status)
                               .with_detail("The reply holds no result: no columns, rows or chunks."));
  }
  return read_query_data(*envelope->data);
}

// Logs in again and repeats the statement at most once; a second refusal goes back to the caller.
// Both attempts use the same request id, so an abort with that id fits either of them.
Result<QueryData> SnowflakeClient::run_query(std::string_view sql, const TextParams& params,
                                             std::string_view request_id, StopSignal* stop) {
  bool accepted = false;
  Result<QueryData> first = submit_query(sql, params, request_id, stop, &accepted);
  // Only a submission refused for the expired login proves the statement
  // did not run; one whose result was being waited for runs on.
  if (first || accepted || (first.error().code != "390112" && first.error().code != "390114")) return first;
  Result<json::Value> relogin = login();
  if (!relogin) return std::unexpected(std::move(relogin.error()));
  return submit_query(sql, params, request_id, stop);
}

Result<void> SnowflakeClient::abort_query(std::string_view sql, std::string_view request_id) {
  Result<std::string> auth = authorization();
  if (!auth) return std::unexpected(std::move(auth.error()));
  // The abort is a request in its own right and gets a fresh id in the URL, while the body carries
  // the id of the statement.
  Result<std::string> id = new_request_id();
  if (!id) return std::unexpected(std::move(id.error()));
  std::string query;
  add_pair(query, "requestId", *id);
  http::Request r = request("POST", base_url_ + "/queries/v1/abort-request" + query);
  r.headers.push_back({"Authorization", *auth});
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = abort_request_body(sql, request_id);
  // A server that does not answer the abort is not waited for: the caller
  // has already stopped waiting on the statement.
  r.deadline = kAbortWait;
  // No stop signal is passed: one that was already raised to stop the statement would cancel the
  // abort before it was sent.
  Result<Envelope> envelope = exchange(std::move(r), nullptr);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  return {};
}

// The server's answer is ignored and the local token is dropped in any case. Without a usable
// token no request is made.
void SnowflakeClient::delete_session() {
  Result<std::string> auth = authorization();
  if (auth) {
    http::Request r = request("POST", base_url_ + "/session?delete=true");
    r.headers.push_back({"Authorization", *auth});
    r.body = std::string();
    (void)http::perform(r);
  }
  // Taken only now because authorization() locks the same mutex, and so that other threads can
  // read the token while the request runs.
  std::lock_guard lock(token_mutex_);
  token_.reset();
}

// Returns the bodies in the order of chunks, whichever finishes first. It is all or nothing: one
// failed chunk makes the whole call fail.
Result<std::vector<std::string>> SnowflakeClient::download_chunks(const std::vector<Chunk>& chunks,
                                                                  const std::vector<http::Header>& headers,
                                                                  StopSignal* stop) {
  const std::size_t n = chunks.size();
  // Both vectors get their full size before a thread starts. Each fetch writes its own slot and no
  // element moves, so the slots need no lock and pointers to the cancel objects stay valid.
  std::vector<Result<std::string>> bodies(n, std::string());
  std::vector<http::Cancel> cancels(n);
  std::atomic<bool> failed{false};
  std::size_t first_failed = n;
  const auto fetch = [&](std::size_t i) {
    http::Request r = request("GET", chunks[i].url);
    // The storage gets the chunk headers only, never the session token.
    for (const http::Header& h : headers) r.headers.push_back(h);
    std::expected<http::Reply, http::Failure> reply =
        stop ? stop->perform(std::move(r), cancels[i]) : http::perform(r, &cancels[i]);
    // Turns the outcome into plain bytes or one error, so that the failure handling below has a
    // single place to look.
    Result<std::string> body = [&]() -> Result<std::string> {
      if (!reply) return std::unexpected(snowflake_transport_error(reply.error(), secrets()));
      if (reply->status < 200 || reply->status > 299) {
        const std::string_view phrase = http::reason_phrase(reply->status);
        return std::unexpected(AppError::internal(fmt::format(
            "unreadable result chunk: HTTP {} {}", reply->status, phrase.empty() ? "<unknown status code>" : phrase)));
      }
      // A chunk counts as compressed if the header says so or if its bytes look like gzip, since
      // either sign may be missing. Other bodies pass through unchanged.
      if (!gzip_encoded(*reply) && !http::looks_gzipped(reply->body)) return std::move(reply->body);
      auto inflated = http::gunzip(reply->body, kReplyCap);
      if (!inflated) {
        return std::unexpected(
            AppError::internal(redact_secrets(fmt::format("unreadable result chunk: {}", inflated.error()))));
      }
      return std::move(*inflated);
    }();
    // exchange() gives back the old value, so just one thread enters and writes first_failed.
    // Downloads cancelled as a result fail too but find the flag set, which keeps the original
    // cause: if chunk 2 fails and 0 and 1 are stopped, the error of 2 is returned.
    if (!body && !failed.exchange(true)) {
      first_failed = i;
      // The first failure ends the batch: the other downloads stop.
      for (std::size_t j = 0; j < n; ++j) {
        if (j != i) cancels[j].raise();
      }
    }
    bodies[i] = std::move(body);
  };
  std::vector<std::thread> workers;
  // The calling thread takes chunk 0 itself: three chunks start two threads, one chunk starts
  // none, and an empty list skips both steps and returns an empty vector.
  for (std::size_t i = 1; i < n; ++i) workers.emplace_back(fetch, i);
  if (n > 0) fetch(0);
  // Every thread must be joined before the results are read, as the workers use this function's
  // locals by reference.
  for (std::thread& t : workers) t.join();
  // first_failed still equals n if nothing failed, and then each body holds a value and can be
  // moved out below.
  if (first_failed < n) return std::unexpected(std::move(bodies[first_failed].error()));
  std::vector<std::string> out;
  out.reserve(n);
  for (Result<std::string>& body : bodies) out.push_back(std::move(*body));
  return out;
}

}  // namespace cv::snowflake
