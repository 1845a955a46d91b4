#include "engines/redis/session.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/dialect/sql_dialect.hpp"
#include "core/engine/cancel_wait.hpp"
#include "core/sql/split_statements.hpp"
#include "core/text.hpp"
#include "engines/redis/silent_wait.hpp"

namespace cv::redis {
namespace {

using std::chrono::milliseconds;

constexpr std::chrono::seconds kBrowseTimeout{60};
constexpr std::chrono::seconds kSpareMaxAge{60};
// A server that hears CLIENT KILL answers at once; one silent this long is
// not listening, and the editor's connection is given up as lost.
constexpr std::chrono::milliseconds kStopLimit{2000};
// A cancel waits less: the user asked for the wait to end, and a server
// that has not heard CLIENT KILL by then will not end the command.
constexpr std::chrono::milliseconds kCancelStopLimit{250};
// A command with no time-out whose link says nothing for the connect
// time-out and this much more is asked about apart.
constexpr std::chrono::seconds kSilenceGrace{2};
// The server notices its busy time is up between a script's steps, then
// answers what waits.
constexpr milliseconds kBusyHeard{1000};
constexpr std::uint64_t kEditorTextLimit = 262144;
constexpr std::uint64_t kEditorHeadLimit = 32;
constexpr std::size_t kSinkChunk = 1000;
constexpr std::string_view kMayHaveRun =
    "Redis cannot stop a command it has received: it may have run on the server";
constexpr std::string_view kNothingWritten =
    "The command only reads, so nothing that changes data ran.";
constexpr std::string_view kCheckWriteAction =
    "Read the keys the command writes to see whether it ran before running it again; a new "
    "connection is opened for it.";

// A new connection's failure. One that got no answer in time was bounded
// by the connect time-out (and the server's busy time), never by the
// statement time-out, which may be none.
AppError opening_error(const Failure& failure, std::chrono::seconds connect_timeout) {
  AppError error = map_redis_error(failure);
  if (error.kind == ErrorKind::timeout) {
    error.action = fmt::format(
        "Check that the server is running and reachable, or raise the connect timeout of the connection ({} s).",
        connect_timeout.count());
  }
  return error;
}

AppError statement_timeout_error(std::uint32_t timeout_secs) {
  return std::move(AppError::timeout(fmt::format("The statement ran longer than {} s and was stopped.", timeout_secs)))
      .with_action("Narrow the query or raise the statement timeout in Settings.");
}

// A connect that made no connection (refused, or ended by the server
// before it answered): the words and the next step name the address.
AppError not_connected_error(const ConnConfig& config, const Failure& failure) {
  AppError error = map_redis_error(failure);
  if (error.kind != ErrorKind::network) return error;
  const std::string address = fmt::format("{}:{}", config.host, config.port);
  if (failure.io == Failure::Io::eof) {
    error.message = fmt::format("Cannot connect to {}: the server closed the connection before it answered.", address);
  } else if (failure.io == Failure::Io::reset) {
    error.message = fmt::format("Cannot connect to {}: the server reset the connection before it answered.", address);
  } else if (error.message.find(address) == std::string::npos) {
    error.message = fmt::format("Cannot connect to {}: {}", address, error.message);
  }
  error.action =
      fmt::format("Check the host, port and that the server at {} is running and reachable from this machine.", address);
  return error;
}

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string escape_match(std::string_view text) {
  std::string out = "*";
  for (const char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  out += '*';
  return out;
}

// A command whose bytes went out and whose answer never came, by the user's
// cancel or at the time-out, the server not answering the stop either.
// The words keep the user from running a write twice; a cancel is not told
// as one, since nothing was cancelled.
AppError sent_unanswered_error(bool cancelled, std::uint32_t timeout_secs) {
  AppError error = connection_lost_cancel_unanswered_error(
      cancelled ? "The server did not answer the command or the request to stop it."
                : "The server did not answer once the command's time was up.");
  if (!cancelled) error.kind = ErrorKind::timeout;
  const std::string waited =
      cancelled ? std::string("The command was sent, and the server answered neither it nor the request to stop it")
                : fmt::format("The command was sent, and the server did not answer within the statement timeout of "
                              "{} s",
                              timeout_secs);
  error.message = fmt::format("{}, so the connection was closed. {}, or may still run there.",
                              waited, kMayHaveRun);
  error.action = std::string(kCheckWriteAction);
  return error;
}

// The same when the server heard the stop and closed the command's
// connection: a command it had received ran all the same, unless it was
// still blocked waiting (a BLPOP on an empty list). A read changed nothing,
// so only a write is told as possibly run.
AppError stopped_after_sending_error(bool cancelled, bool writes, std::uint32_t timeout_secs) {
  const std::string outcome =
      writes ? fmt::format("{}.", kMayHaveRun) : std::string(kNothingWritten);
  if (cancelled) {
    AppError error = AppError::cancelled(
        fmt::format("The command was cancelled after it was sent. {}", outcome));
    if (writes) error.action = std::string(kCheckWriteAction);
    return error;
  }
  return std::move(AppError::timeout(
                       fmt::format("The server did not answer the command within the statement "
                                   "timeout of {} s, so its connection was closed. {}",
                                   timeout_secs, outcome)))
      .with_action(writes ? kCheckWriteAction : kTimeoutAction);
}

}  // namespace

Deadline browse_deadline() { return Clock::now() + kBrowseTimeout; }

std::uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
}

bool command_writes(std::string_view line) {
  const std::vector<StatementInfo> statements = analyze_statements(line, Flavor::redis);
  return std::any_of(statements.begin(), statements.end(), [](const StatementInfo& s) { return s.writes; });
}

AppError read_only_error() {
  return std::move(AppError::permission("This connection is read-only."))
      .with_action("Edit the connection and turn off Read-only to change data.");
}

std::optional<std::uint32_t> redis_database_number(std::string_view text) {
  const std::string_view trimmed = sql_text::trim_spaces(text);
  if (trimmed.empty()) return 0;
  return read_u32_text(trimmed);
}

Result<ClientSettings> build_redis_client(const ConnectRequest& request) {
  ensure_crypto_provider();
  const ConnConfig& config = request.config;
  ClientSettings settings;
  settings.request = request;
  const DialTarget target = dial_host_port(request);
  settings.host = target.host;
  settings.port = target.port;
  if (config.ssl_mode != SslMode::disable) {
    auto tls = build_tls_client_config(config.ssl_mode, config.tls_files);
    if (!tls) return std::unexpected(tls.error());
    settings.tls = std::move(*tls);
  }
  const std::string_view user = sql_text::trim_spaces(config.username);
  if (!user.empty()) settings.username = std::string(user);
  if (request.password && !request.password->empty()) settings.password = request.password;
  settings.connect_timeout = std::chrono::seconds(std::max<std::uint32_t>(config.connect_timeout_secs, 1));
  return settings;
}

RedisSession::RedisSession(ClientSettings settings, ServerInfo info, std::uint32_t database)
    : settings_(std::move(settings)), info_(std::move(info)), database_number_(database),
      editor_database_(database) {}

std::chrono::milliseconds RedisSession::busy_answer_bound() const {
  return std::max<milliseconds>(settings_.connect_timeout, busy_threshold_ + kBusyHeard) +
         std::min(2 * round_trip_, kCancelHearCap);
}

Outcome<std::shared_ptr<Connection>> RedisSession::open_connection(std::uint32_t database,
                                                                   const Connection::Created& created,
                                                                   std::string_view name,
                                                                   std::chrono::milliseconds answer_timeout,
                                                                   net::ConnectCancel* cancel) const {
  // The database and the name go with the opening's own write: across a
  // slow link each round trip counts.
  std::vector<Words> commands;
  if (database != 0) commands.push_back({"SELECT", std::to_string(database)});
  if (!name.empty()) commands.push_back({"CLIENT", "SETNAME", std::string(name)});
  std::vector<Reply> replies;
  ClientSettings settings = settings_;
  settings.answer_timeout = answer_timeout;
  auto connection = Connection::open(settings, created, commands, &replies, cancel);
  if (!connection) return connection;
  if (database != 0 && replies.front().is_error()) return std::unexpected(Failure::from_reply(replies.front()));
  return connection;
}

Result<std::shared_ptr<RedisSession>> RedisSession::open(const ConnectRequest& request) {
  const auto number = redis_database_number(request.config.database);
  if (!number) return std::unexpected(AppError::invalid_input("The database is a number such as 0."));
  auto settings = build_redis_client(request);
  if (!settings) return std::unexpected(settings.error());

  ServerInfo info;
  info.engine = request.config.engine;
  info.database = std::to_string(*number);
  info.read_only = request.config.read_only;
  if (request.config.ssl_mode != SslMode::disable) {
    TlsInfo tls;
    tls.mode = request.config.ssl_mode;
    tls.verified = request.config.ssl_mode == SslMode::verify_ca || request.config.ssl_mode == SslMode::verify_full;
    info.tls = tls;
  }
  auto session = std::make_shared<RedisSession>(std::move(*settings), info, *number);
  session->read_only_ = request.config.read_only;
  // One time-out for the whole connect, and the introduction in one write:
  // across a slow link each round trip counts.
  const Deadline deadline =
      Clock::now() + std::max(session->settings_.connect_timeout, std::chrono::seconds(1));
  std::vector<Words> introduction;
  if (*number != 0) introduction.push_back({"SELECT", std::to_string(*number)});
  const std::size_t first = introduction.size();
  introduction.insert(introduction.end(), {{"INFO", "server"},
                                           {"ACL", "WHOAMI"},
                                           {"INFO", "cluster"},
                                           {"CONFIG", "GET", "databases"},
                                           {"MEMORY", "USAGE", "__corvalith_probe__"},
                                           {"CLIENT", "SETNAME", std::string(kEditorClientName)},
                                           {"CLIENT", "ID"},
                                           {"CONFIG", "GET", "lua-time-limit"}});
  std::vector<Reply> answered;
  auto editor = Connection::open(session->settings_, {}, introduction, &answered);
  if (!editor) return std::unexpected(not_connected_error(request.config, editor.error()));
  Connection& c = **editor;
  if (session->settings_.tls && !c.tls()) {
    // prefer found a plain server: the session's other connections go
    // straight to plain.
    session->settings_.tls.reset();
    session->info_.tls.reset();
  }
  const std::vector<Reply>* replies = &answered;
  // The database and the server's own description are needed; a refusal of
  // either (a wrong number, a sign-in wanted) fails the connect.
  for (std::size_t i = 0; i <= first; ++i) {
    if ((*replies)[i].is_error()) return std::unexpected(map_redis_error(Failure::from_reply((*replies)[i])));
  }
  const Reply& server = (*replies)[first];
  const Reply& whoami = (*replies)[first + 1];
  const Reply& cluster_reply = (*replies)[first + 2];
  const Reply& databases = (*replies)[first + 3];
  const Reply& probe = (*replies)[first + 4];
  const Reply& id = (*replies)[first + 6];
  const Reply& busy = (*replies)[first + 7];

  auto server_text = reply_as_text(server);
  if (!server_text) return std::unexpected(map_redis_error(server_text.error()));
  session->info_.version = server_version_text(parse_info(*server_text));

  std::string user;
  if (!whoami.is_error() && reply_bytes(whoami)) {
    user = reply_text_lossy(whoami);
    if (user.starts_with("User is ")) user.erase(0, 8);
  } else {
    user = request.config.username.empty() ? "default" : request.config.username;
  }
  session->info_.user = user;

  const std::string cluster = cluster_reply.is_error() ? std::string() : reply_as_text(cluster_reply).value_or("");
  const InfoFields cluster_fields = parse_info(cluster);
  const auto enabled = cluster_fields.find("cluster_enabled");
  if (enabled != cluster_fields.end() && enabled->second == "1") {
    session->database_count_ = 1;
  } else {
    session->database_count_ = 16;
    if (!databases.is_error()) {
      auto texts = reply_as_texts(databases);
      if (texts && texts->size() >= 2) {
        if (auto count = read_u32_text((*texts)[1])) session->database_count_ = *count;
      }
    }
  }

  session->memory_usage_supported_ = !probe.is_error();
  // Servers before 7 take no limit (0 or less) to mean never BUSY; the
  // default is then as good a guess as any.
  if (!busy.is_error()) {
    auto texts = reply_as_texts(busy);
    if (texts && texts->size() >= 2) {
      if (auto ms = read_u32_text((*texts)[1]); ms && *ms > 0) session->busy_threshold_ = milliseconds(*ms);
    }
  }
  if (id.kind == ReplyKind::integer) session->editor_client_id_ = id.integer;
  // The latency is the server's answer time, not the time connecting took;
  // a refusal (PING renamed away) is an answer too.
  const auto ping_start = Clock::now();
  auto pong = c.send({"PING"}, deadline);
  if (!pong) return std::unexpected(map_redis_error(pong.error()));
  session->info_.latency_ms = elapsed_ms(ping_start);
  session->round_trip_ = std::chrono::milliseconds(session->info_.latency_ms);
  session->editor_ = std::move(*editor);
  return session;
}

const SqlDialect& RedisSession::dialect() const { return redis_dialect(); }

std::shared_ptr<Connection> RedisSession::editor() const {
  std::lock_guard lock(editor_mutex_);
  return editor_;
}

Result<void> RedisSession::open_editor_connection() {
  std::uint32_t database = 0;
  std::string name;
  {
    std::lock_guard lock(editor_mutex_);
    database = editor_database_;
    name = editor_name_;
  }
  // The database, the name and the id with the opening's own write.
  std::vector<Words> commands;
  if (database != 0) commands.push_back({"SELECT", std::to_string(database)});
  commands.push_back({"CLIENT", "SETNAME", name});
  commands.push_back({"CLIENT", "ID"});
  std::vector<Reply> replies;
  // A server that does not answer the connect, or accepts and answers
  // nothing, holds the opening until the connect time-out: the cancel of a
  // command waiting on it ends it.
  net::ConnectCancel opening;
  {
    std::lock_guard lock(editor_mutex_);
    editor_opening_ = &opening;
    if (running_ && cancel_requested_) opening.fire();
  }
  auto connection = Connection::open(settings_, {}, commands, &replies, &opening);
  {
    std::lock_guard lock(editor_mutex_);
    editor_opening_ = nullptr;
  }
  if (!connection) return std::unexpected(opening_error(connection.error(), settings_.connect_timeout));
  if (database != 0 && replies.front().is_error()) {
    return std::unexpected(map_redis_error(Failure::from_reply(replies.front())));
  }
  const Reply& id = replies.back();
  editor_client_id_ = id.kind == ReplyKind::integer ? id.integer : -1;
  std::lock_guard lock(editor_mutex_);
  editor_ = std::move(*connection);
  // A cancel that came once the opening was done found neither it nor this
  // connection.
  if (running_ && cancel_requested_) editor_->interrupt();
  return {};
}

Result<std::pair<Reply, std::uint32_t>> RedisSession::run_editor_command(
    const Words& words, std::uint32_t timeout_secs, Connection::Keep keep, bool writes) {
  std::lock_guard command_lock(editor_command_mutex_);
  cancel_requested_ = false;
  running_ = true;
  // Running until the command's last wait is over, the reopening after a
  // lost connection included, so that a cancel reaches each of them.
  struct Ran {
    std::atomic<bool>& running;
    ~Ran() { running = false; }
  } const ran{running_};
  // A reopening that failed earlier (server down) is tried again first.
  if (editor()->broken()) {
    Result<void> reopened = open_editor_connection();
    if (!reopened) {
      if (cancel_requested_.exchange(false)) return std::unexpected(AppError::cancelled("The command was cancelled."));
      return std::unexpected(std::move(reopened.error()));
    }
  }
  const std::shared_ptr<Connection> connection = editor();
  // With no time-out a command may wait on the server for as long as it
  // likes (a long BLPOP, a slow script), but a link silent for the silence
  // bound lasts only while the server, asked over a new connection, shows
  // the command running. A server running a script (the command's own or
  // another client's) answers nobody until its busy time is up, then says
  // BUSY: the ask waits that long, the new connection's opening too, or a
  // slow script would be taken for a server gone.
  const std::chrono::seconds silence = settings_.connect_timeout + kSilenceGrace;
  std::optional<SilenceWatch> watch;
  if (timeout_secs == 0) {
    const std::int64_t id = editor_client_id_;
    const milliseconds ask_bound = busy_answer_bound();
    ClientSettings asking = settings_;
    asking.connect_timeout = std::chrono::ceil<std::chrono::seconds>(ask_bound);
    watch.emplace(connection, silence, ask_bound,
                  [settings = std::move(asking), id = id >= 0 ? std::optional<std::int64_t>(id) : std::nullopt,
                   ask_bound] { return ask_about_client(settings, id, Clock::now() + ask_bound); });
  }
  auto reply = connection->send(words, deadline_after(timeout_secs), keep);
  const std::optional<ClientSeen> silent = watch ? watch->stop() : std::nullopt;
  // A cancel that came once the answer was in is too late to end anything.
  const bool cancelled = cancel_requested_.exchange(false) && !reply;
  if (!cancelled && !reply && silent) {
    // The editor stays broken: the next command opens a new one first.
    return std::unexpected(silent_link_error(static_cast<std::uint64_t>(silence.count()), *silent == ClientSeen::idle)
                               .with_action(kReopensAction));
  }
  const bool timed_out = !cancelled && !reply && reply.error().type == Failure::Type::io &&
                         reply.error().io == Failure::Io::timed_out && timeout_secs != 0;
  const bool sent = reply || !reply.error().unsent;
  if (cancelled || timed_out) {
    const std::int64_t id = editor_client_id_;
    // A kill on a connection already open is heard one round trip later; a
    // cancel waits for that and its own short bound, a server that has not
    // answered by then being taken as not listening.
    const milliseconds limit = cancelled ? std::min(kCancelStopLimit + 2 * round_trip_, kCancelHearCap)
                                         : cancel_hear_bound(kStopLimit, round_trip_);
    if (id >= 0 && !kill_editor_client(id, limit)) {
      // The editor stays broken: the next command opens a new one first.
      // A command the server received runs there whatever the client does:
      // nothing can stop it, so it is told as possibly run, not as stopped.
      if (writes && sent) return std::unexpected(sent_unanswered_error(cancelled, timeout_secs));
      const std::string_view outcome =
          sent ? kNothingWritten : "The command was not sent, so it did not run.";
      if (cancelled) {
        // The user's cancel, told as such; the code still says that the
        // connection went with it (and any MULTI begun on it).
        AppError stopped =
            connection_lost_cancel_unanswered_error("The server did not answer the request to stop the command.")
                .with_action(kReopensAction);
        stopped.kind = ErrorKind::cancelled;
        stopped.message = fmt::format(
            "The command was cancelled; the server did not answer the request to stop it, so the "
            "connection to it was closed. {}",
            outcome);
        return std::unexpected(std::move(stopped));
      }
      // Nobody asked for a stop: the time-out is told as such, with the loss.
      AppError lost = connection_lost_error("The server did not answer once the command's time was up.")
                          .with_action(kReopensAction);
      lost.kind = ErrorKind::timeout;
      lost.message = fmt::format(
          "The server did not answer the command within the statement timeout of {} s, nor the "
          "request to stop it, "
          "so the connection to the server was closed. {}",
          timeout_secs, outcome);
      return std::unexpected(std::move(lost));
    }
    // The killed editor is broken: the next command opens its successor,
    // so the stop is told without waiting for a connect on a slow link.
    if (sent) return std::unexpected(stopped_after_sending_error(cancelled, writes, timeout_secs));
    if (cancelled)
      return std::unexpected(AppError::cancelled("The command was cancelled before it was sent."));
    return std::unexpected(
        std::move(AppError::timeout(fmt::format("The server did not answer within the statement "
                                                "timeout of {} s; the command was not sent.",
                                                timeout_secs)))
            .with_action(kTimeoutAction));
  }
  if (!reply) {
    // The connection is gone or out of step; a new one is tried now, and
    // again before the next command if this one fails.
    const AppError failed = map_redis_error(reply.error());
    (void)open_editor_connection();
    // A command that never left did not run, and is told so; a write that
    // left may have run, so running it again is not the next step.
    if (!sent)
      return std::unexpected(
          connection_lost_unsent_error(failed.message).with_action(kReopensAction));
    AppError lost = connection_lost_error(failed.message);
    if (!writes) {
      lost.message =
          fmt::format("The connection to the server was lost after the command was sent. {}", kNothingWritten);
      return std::unexpected(std::move(lost).with_action(kReopensAction));
    }
    lost.message = fmt::format(
        "The connection to the server was lost after the command was sent. {}.", kMayHaveRun);
    return std::unexpected(std::move(lost).with_action(kCheckWriteAction));
  }
  std::uint32_t database = 0;
  {
    std::lock_guard lock(editor_mutex_);
    if (!reply->is_error() && words.size() >= 2 && upper_ascii(words[0]) == "SELECT") {
      if (auto number = read_u32_text(words[1])) editor_database_ = *number;
    }
    if (!reply->is_error() && words.size() == 3 && upper_ascii(words[0]) == "CLIENT" &&
        upper_ascii(words[1]) == "SETNAME") {
      editor_name_ = words[2];
    }
    database = editor_database_;
  }
  return std::pair{std::move(*reply), database};
}

bool RedisSession::kill_editor_client(std::int64_t id, milliseconds limit) {
  const Deadline deadline = Clock::now() + limit;
  const Words kill = {"CLIENT", "KILL", "ID", std::to_string(id)};
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(connections_mutex_);
    if (auto at = connections_.find(database_number_); at != connections_.end() && !at->second->broken()) {
      connection = at->second;
    }
  }
  if (connection) {
    auto killed = connection->send(kill, deadline);
    if (!killed) forget_database_connection(database_number_, killed.error());
    return killed.has_value();
  }
  // A connection of its own, opened and used on a thread of its own: its
  // connect time-out counts whole seconds, and the wait must end at
  // `limit`, lengthened by the two round trips opening it costs (the
  // connect and, with a password, the sign-in), within the cap. A server that
  // answers later still hears the kill.
  const Deadline fresh_deadline =
      Clock::now() + std::max(limit, std::min(limit + 2 * round_trip_, kCancelHearCap));
  struct Attempt {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<bool> killed;  // guarded by mutex
  };
  auto attempt = std::make_shared<Attempt>();
  ClientSettings bounded = settings_;
  bounded.report_library = false;
  bounded.connect_timeout =
      std::min(settings_.connect_timeout, std::chrono::duration_cast<std::chrono::seconds>(kStopLimit));
  try {
    std::thread([attempt, bounded, kill] {
      auto opened = Connection::open(bounded);
      const bool killed = opened && (*opened)->send(kill, Clock::now() + kStopLimit).has_value();
      std::lock_guard lock(attempt->mutex);
      attempt->killed = killed;
      attempt->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  std::unique_lock lock(attempt->mutex);
  return attempt->done.wait_until(lock, fresh_deadline, [&] { return attempt->killed.has_value(); }) &&
         *attempt->killed;
}

void RedisSession::cancel_editor() {
  if (!running_) return;
  cancel_requested_ = true;
  std::lock_guard lock(editor_mutex_);
  if (editor_) editor_->interrupt();
  if (editor_opening_ != nullptr) editor_opening_->fire();
}

Result<void> RedisSession::cancel() {
  cancel_editor();
  running_pages_.stop(std::nullopt);
  return {};
}

Result<void> RedisSession::cancel_for(JobId job) {
  if (job == kNoJob) cancel_editor();
  running_pages_.stop(job);
  return {};
}

Result<void> RedisSession::check_database(std::uint32_t database) const {
  if (database < database_count_) return {};
  return std::unexpected(AppError::invalid_input(
      fmt::format("This server has databases 0\u2013{}.", database_count_ == 0 ? 0 : database_count_ - 1)));
}

RedisSession::PageLease::PageLease(RedisSession& session, std::uint32_t database, std::uint32_t timeout_secs)
    : session_(session),
      database_(database),
      timeout_secs_(std::min<std::uint32_t>(timeout_secs, 86400)),
      timeout_at_(timeout_secs_ == 0 ? std::nullopt : std::optional<Deadline>(deadline_after(timeout_secs_))) {}

std::pair<Deadline, bool> RedisSession::PageLease::bound(Deadline deadline) const {
  if (timeout_at_ && *timeout_at_ <= deadline) return {*timeout_at_, true};
  return {deadline, false};
}

RedisSession::PageLease::~PageLease() {
  // Unlisted first: no cancel reaches the connection once it waits for the
  // next page.
  listed_.reset();
  if (!connection_ || connection_->broken()) return;
  std::lock_guard lock(session_.idle_pages_mutex_);
  std::vector<std::shared_ptr<Connection>>& idle = session_.idle_pages_[database_];
  // Pages side by side are few; more idle connections than that are closed.
  if (idle.size() < 2) idle.push_back(std::move(connection_));
}

void RedisSession::PageLease::aim(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(target_->mutex);
  target_->connection = connection;
  if (target_->stopped) connection->interrupt();
}

Result<void> RedisSession::PageLease::open() {
  CV_TRY(session_.check_database(database_));
  // Listed before the connection opens: a server that stops answering
  // holds a cancel no longer while the page connects than while it reads.
  listed_.emplace(session_.running_pages_, [target = target_] {
    std::lock_guard lock(target->mutex);
    target->stopped = true;
    target->opening.fire();
    if (target->connection) target->connection->interrupt();
  });
  {
    std::lock_guard lock(session_.idle_pages_mutex_);
    std::vector<std::shared_ptr<Connection>>& idle = session_.idle_pages_[database_];
    while (!idle.empty() && !connection_) {
      if (idle.back()->sound_for_reuse()) connection_ = std::move(idle.back());
      idle.pop_back();
    }
  }
  if (connection_) aim(connection_);
  if (!connection_) {
    // With no statement time-out, a script another client runs holds the
    // new connection's answers until the server says BUSY, which is waited
    // for; the link itself is bounded by the connect time-out.
    auto opened = session_.open_connection(database_, [this](const std::shared_ptr<Connection>& c) { aim(c); },
                                           kBrowsingClientName,
                                           timeout_secs_ == 0 ? session_.busy_answer_bound() : milliseconds(0),
                                           &target_->opening);
    if (!opened) {
      if (listed_->stopped()) return std::unexpected(AppError::cancelled("The command was cancelled."));
      return std::unexpected(opening_error(opened.error(), session_.settings_.connect_timeout));
    }
    connection_ = std::move(*opened);
  }
  return {};
}

template <class T>
Result<T> RedisSession::PageLease::answer(Outcome<T> outcome, bool bounded) {
  if (outcome) return std::move(*outcome);
  if (listed_->stopped()) return std::unexpected(AppError::cancelled("The command was cancelled."));
  const Failure& failure = outcome.error();
  if (bounded && failure.type == Failure::Type::io && failure.io == Failure::Io::timed_out) {
    return std::unexpected(statement_timeout_error(timeout_secs_));
  }
  return std::unexpected(map_redis_error(failure));
}

Result<Reply> RedisSession::PageLease::send(const Words& words, Deadline deadline, Connection::Keep keep) {
  const auto [until, bounded] = bound(deadline);
  return answer(connection_->send(words, until, keep), bounded);
}

Result<Reply> RedisSession::PageLease::command(const Words& words, Deadline deadline) {
  auto reply = send(words, deadline);
  if (reply && reply->is_error())
    return std::unexpected(map_redis_error(Failure::from_reply(*reply)));
  return reply;
}

Result<std::vector<Reply>> RedisSession::PageLease::pipeline(const std::vector<Words>& commands,
                                                             Deadline deadline, bool atomic) {
  const auto [until, bounded] = bound(deadline);
  return answer(connection_->pipeline(commands, until, atomic), bounded);
}

Result<std::shared_ptr<Connection>> RedisSession::database_connection(std::uint32_t database) {
  CV_TRY(check_database(database));
  {
    std::lock_guard lock(connections_mutex_);
    if (auto at = connections_.find(database); at != connections_.end() && at->second->sound_for_reuse()) {
      return at->second;
    }
  }
  auto connection = open_connection(database, {}, kBrowsingClientName);
  if (!connection) return std::unexpected(opening_error(connection.error(), settings_.connect_timeout));
  std::lock_guard lock(connections_mutex_);
  connections_[database] = *connection;
  return std::move(*connection);
}

void RedisSession::forget_database_connection(std::uint32_t database, const Failure& failure) {
  if (!is_connection_failure(failure)) return;
  std::lock_guard lock(connections_mutex_);
  connections_.erase(database);
}

Result<Reply> RedisSession::browse(std::uint32_t database, const Words& command) {
  auto connection = database_connection(database);
  if (!connection) return std::unexpected(connection.error());
  auto reply = (*connection)->command(command, browse_deadline());
  if (!reply) {
    forget_database_connection(database, reply.error());
    return std::unexpected(map_redis_error(reply.error()));
  }
  return std::move(*reply);
}

Result<Reply> RedisSession::query_value(std::uint32_t database, const Words& command) {
  return browse(database, command);
}

Result<std::string> RedisSession::query_text(std::uint32_t database, const Words& command) {
  auto reply = browse(database, command);
  if (!reply) return std::unexpected(reply.error());
  auto text = reply_as_text(*reply);
  if (!text) return std::unexpected(map_redis_error(text.error()));
  return std::move(*text);
}

Result<std::vector<std::string>> RedisSession::query_texts(std::uint32_t database, const Words& command) {
  auto reply = browse(database, command);
  if (!reply) return std::unexpected(reply.error());
  auto texts = reply_as_texts(*reply);
  if (!texts) return std::unexpected(map_redis_error(texts.error()));
  return std::move(*texts);
}

Result<std::int64_t> RedisSession::query_int(std::uint32_t database, const Words& command) {
  auto reply = browse(database, command);
  if (!reply) return std::unexpected(reply.error());
  auto value = reply_as_int(*reply);
  if (!value) return std::unexpected(map_redis_error(value.error()));
  return *value;
}

Result<std::pair<std::string, std::vector<std::string>>> RedisSession::query_scan_page(
    std::uint32_t database, const Words& command) {
  auto reply = browse(database, command);
  if (!reply) return std::unexpected(reply.error());
  return scan_page_of(*reply);
}

Result<std::pair<std::string, std::vector<std::string>>> scan_page_of(const Reply& reply) {
  const Reply* cursor = nullptr;
  const Reply* keys = nullptr;
  if ((reply.kind == ReplyKind::array || reply.kind == ReplyKind::set || reply.kind == ReplyKind::map) &&
      reply.items.size() == 2) {
    cursor = &reply.items[0];
    keys = &reply.items[1];
  }
  auto cursor_text = cursor ? reply_bytes(*cursor) : std::nullopt;
  auto key_list = keys ? reply_as_texts(*keys) : Outcome<std::vector<std::string>>(std::unexpected(
                                                     Failure::conversion_failure("the reply is not a scan page")));
  if (!cursor_text || !key_list) {
    return std::unexpected(map_redis_error(Failure::conversion_failure("the reply is not a scan page")));
  }
  return std::pair{std::move(*cursor_text), std::move(*key_list)};
}

Result<std::vector<Reply>> RedisSession::query_pipeline(std::uint32_t database,
                                                        const std::vector<Words>& commands, bool atomic) {
  auto connection = database_connection(database);
  if (!connection) return std::unexpected(connection.error());
  auto replies = (*connection)->pipeline(commands, browse_deadline(), atomic);
  if (!replies) {
    forget_database_connection(database, replies.error());
    return std::unexpected(map_redis_error(replies.error()));
  }
  return std::move(*replies);
}

std::uint32_t RedisSession::database_index_of(std::string_view text) const {
  const std::string_view trimmed = sql_text::trim_spaces(text);
  if (trimmed.empty()) return 0;
  return read_u32_text(trimmed).value_or(database_number_);
}

Result<void> RedisSession::read_only_guard(std::string_view text) const {
  if (read_only_ && command_writes(text)) return std::unexpected(read_only_error());
  return {};
}

Result<std::shared_ptr<Connection>> RedisSession::take_transaction_connection(std::uint32_t database) {
  std::optional<Spare> spare;
  {
    std::lock_guard lock(spare_mutex_);
    spare.swap(spare_);
  }
  if (spare && spare->database == database && Clock::now() - spare->returned < kSpareMaxAge &&
      !spare->connection->broken()) {
    return spare->connection;
  }
  spare.reset();
  auto connection = open_connection(database);
  if (!connection) return std::unexpected(opening_error(connection.error(), settings_.connect_timeout));
  return std::move(*connection);
}

void RedisSession::return_transaction_connection(std::uint32_t database, std::shared_ptr<Connection> connection) {
  std::optional<Spare> old;
  {
    std::lock_guard lock(spare_mutex_);
    old.swap(spare_);
    spare_ = Spare{std::move(connection), database, Clock::now()};
  }
}

Result<std::vector<ObjectNode>> RedisSession::list_children(const std::optional<ObjectRef>& parent) {
  if (parent) return std::vector<ObjectNode>{};
  auto text = query_text(database_number_, {"INFO", "keyspace"});
  if (!text) return std::unexpected(text.error());
  const InfoFields fields = parse_info(*text);
  std::vector<ObjectNode> nodes;
  for (std::uint32_t i = 0; i < database_count_; ++i) {
    std::int64_t keys = 0;
    if (auto at = fields.find(fmt::format("db{}", i)); at != fields.end()) {
      std::string_view rest = at->second;
      while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view part = rest.substr(0, comma);
        if (part.starts_with("keys=")) {
          keys = text_int_or_zero(std::string(part.substr(5)));
          break;
        }
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    }
    ObjectNode node;
    node.ref.kind = ObjectKind::database;
    node.ref.name = std::to_string(i);
    node.ref.database = node.ref.name;
    node.row_estimate = static_cast<std::uint64_t>(std::max<std::int64_t>(keys, 0));
    node.current = i == database_number_;
    nodes.push_back(std::move(node));
  }
  return nodes;
}

Result<std::vector<ObjectNode>> RedisSession::search_objects(std::string_view text, std::uint32_t limit) {
  const std::string pattern = escape_match(text);
  std::string cursor = "0";
  std::vector<ObjectNode> nodes;
  for (int round = 0; round < 10; ++round) {
    auto page = query_scan_page(database_number_, {"SCAN", cursor, "MATCH", pattern, "COUNT", "1000"});
    if (!page) return std::unexpected(page.error());
    for (const std::string& key : page->second) {
      if (nodes.size() >= limit) return nodes;
      const RString name = rstring_from_bytes(key);
      if (name.binary) continue;
      ObjectNode node;
      node.ref.kind = ObjectKind::key;
      node.ref.name = key;
      node.ref.database = std::to_string(database_number_);
      nodes.push_back(std::move(node));
    }
    if (nodes.size() >= limit) return nodes;
    cursor = page->first;
    if (cursor == "0") break;
  }
  return nodes;
}

Result<StatementResult> RedisSession::execute(std::string_view sql, Params params, std::uint32_t row_limit,
                                              std::uint32_t timeout_secs) {
  const std::uint32_t limit = std::clamp<std::uint32_t>(row_limit, 1, kMaxPendingRows);
  const std::uint32_t timeout = std::min<std::uint32_t>(timeout_secs, 86400);
  if (!params.empty()) {
    return std::unexpected(AppError::invalid_input("Redis commands take no parameters; write the values in the command."));
  }
  CV_TRY(read_only_guard(sql));
  auto words = read_console_words(sql);
  if (!words) return std::unexpected(words.error());
  {
    std::lock_guard lock(pending_mutex_);
    pending_.clear();
  }
  // Rows past the page and the pending ones are never held: a map or pair
  // layout takes two items a row.
  const std::uint64_t rows_kept = static_cast<std::uint64_t>(limit) + kMaxPendingRows;
  const bool writes = command_writes(sql);
  auto ran = run_editor_command(*words, timeout, {kEditorTextLimit, 2 * rows_kept}, writes);
  if (!ran) return std::unexpected(ran.error());
  const Reply& reply = ran->first;
  if (reply.is_error()) return std::unexpected(map_redis_error(Failure::from_reply(reply)));
  ResultPage page = reply_page(reply, *words, kEditorTextLimit, kEditorHeadLimit);
  StatementResult result;
  result.command_tag = upper_ascii(reply_text_lossy(Reply::bulk_reply((*words)[0])));
  if (writes && reply.kind == ReplyKind::integer && reply.integer >= 0) {
    result.affected_rows = static_cast<std::uint64_t>(reply.integer);
  }
  // Rows the reader dropped, in the page's own layout.
  const bool paired = !page.columns.empty() && page.columns[0].name == "field";
  const std::uint64_t dropped = paired ? (reply.dropped_items + 1) / 2 : reply.dropped_items;
  if (page.rows.size() > rows_kept) {
    result.notices.push_back(fmt::format("Showing the first {} rows of this result.", rows_kept));
  } else if (dropped > 0) {
    result.notices.push_back(fmt::format("Showing the first {} rows of this result.", page.rows.size()));
  }
  if (page.rows.size() > rows_kept) page.rows.resize(rows_kept);
  if (page.rows.size() > limit) {
    const std::size_t total = page.rows.size();
    const std::size_t kept = std::min<std::size_t>(total - limit, kMaxPendingRows);
    std::deque<CellRow> rest(std::make_move_iterator(page.rows.begin() + limit),
                             std::make_move_iterator(page.rows.begin() + limit + kept));
    page.rows.resize(limit);
    result.has_more = true;
    std::lock_guard lock(pending_mutex_);
    pending_ = std::move(rest);
  }
  result.page = std::move(page);
  return result;
}

Result<RowsPage> RedisSession::fetch_more(std::uint32_t limit) {
  const auto start = Clock::now();
  const std::uint32_t take = std::clamp<std::uint32_t>(limit, 1, kMaxPendingRows);
  std::lock_guard lock(pending_mutex_);
  if (pending_.empty()) {
    return std::unexpected(AppError::invalid_input("No more rows: the result was closed by a newer command."));
  }
  RowsPage page;
  const std::size_t n = std::min<std::size_t>(take, pending_.size());
  page.rows.assign(std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.begin() + n));
  pending_.erase(pending_.begin(), pending_.begin() + n);
  page.has_more = !pending_.empty();
  page.duration_ms = elapsed_ms(start);
  return page;
}

bool RedisSession::release_result() {
  std::lock_guard lock(pending_mutex_);
  const bool had = !pending_.empty();
  pending_.clear();
  return had;
}

Result<TableStructure> RedisSession::describe_object(const ObjectRef&) {
  return std::unexpected(AppError::unsupported("Redis keys have no table structure. Open the key in the key browser."));
}

Result<std::string> RedisSession::object_definition(const ObjectRef&) {
  return std::unexpected(AppError::unsupported("Redis keys have no definition."));
}

Result<ObjectDependencies> RedisSession::object_dependencies(const ObjectRef&) { return ObjectDependencies{}; }

Result<SchemaModel> RedisSession::schema_model(const std::optional<std::string>&, const std::optional<std::string>&) {
  return SchemaModel{};
}

Result<std::uint64_t> RedisSession::run_command_rows(std::string_view database, std::string_view sql,
                                                     const RowSink& sink, std::optional<CellLimits> limits,
                                                     std::uint32_t timeout_secs) {
  CV_TRY(read_only_guard(sql));
  auto words = read_console_words(sql);
  if (!words) return std::unexpected(words.error());
  PageLease page_connection(*this, database_index_of(database), timeout_secs);
  CV_TRY(page_connection.open());
  std::optional<std::uint64_t> keep;
  if (limits) keep = std::max(limits->max_text_bytes, limits->binary_head_bytes);
  auto reply = page_connection.send(*words, browse_deadline(), {keep, std::nullopt});
  if (!reply) return std::unexpected(reply.error());
  if (reply->is_error()) return std::unexpected(map_redis_error(Failure::from_reply(*reply)));
  ResultPage page = reply_page(*reply, *words, limits ? limits->max_text_bytes : kNoLimit,
                               limits ? limits->binary_head_bytes : kNoLimit);
  const std::uint64_t total = page.rows.size();
  if (page.rows.empty()) {
    std::vector<CellRow> empty;
    CV_TRY(sink(page.columns, empty));
    return 0;
  }
  for (std::size_t at = 0; at < page.rows.size(); at += kSinkChunk) {
    const std::size_t end = std::min(page.rows.size(), at + kSinkChunk);
    std::vector<CellRow> chunk(std::make_move_iterator(page.rows.begin() + at),
                               std::make_move_iterator(page.rows.begin() + end));
    CV_TRY(sink(page.columns, chunk));
  }
  return total;
}

Result<ResultPage> RedisSession::query_page(std::string_view database, std::string_view sql, Params params,
                                            const CellLimits& limits) {
  return query_page_within(database, sql, params, limits, 0);
}

Result<ResultPage> RedisSession::query_page_within(std::string_view database, std::string_view sql, Params,
                                                   const CellLimits& limits, std::uint32_t timeout_secs) {
  ResultPage page;
  auto collect = [&](std::span<const ColumnMeta> columns, std::vector<CellRow>& rows) -> Result<void> {
    if (page.columns.empty()) page.columns.assign(columns.begin(), columns.end());
    for (CellRow& row : rows) page.rows.push_back(std::move(row));
    return {};
  };
  auto rows = run_command_rows(database, sql, collect, limits, timeout_secs);
  if (!rows) return std::unexpected(rows.error());
  return page;
}

Result<void> RedisSession::stream_rows(std::string_view database, std::string_view sql, Params,
                                       const RowSink& sink) {
  auto rows = run_command_rows(database, sql, sink, std::nullopt, 0);
  if (!rows) return std::unexpected(rows.error());
  return {};
}

Result<ObjectSummary> RedisSession::object_summary(const ObjectRef&) { return ObjectSummary{}; }

Result<void> RedisSession::apply_changes(std::string_view database, const PlannedSource& statements) {
  if (read_only_) return std::unexpected(read_only_error());
  std::vector<Words> commands;
  std::vector<std::optional<std::uint64_t>> expected;
  while (auto item = statements()) {
    if (!*item) return std::unexpected(item->error());
    auto words = read_console_words((*item)->sql);
    if (!words) return std::unexpected(words.error());
    commands.push_back(std::move(*words));
    expected.push_back((*item)->expected_rows);
  }
  if (commands.empty()) return {};
  // On a page connection, listed for the grid's cancel like its reads.
  PageLease page_connection(*this, database_index_of(database));
  CV_TRY(page_connection.open());
  auto replies = page_connection.pipeline(commands, browse_deadline(), true);
  if (!replies) return std::unexpected(replies.error());
  for (std::size_t i = 0; i < commands.size() && i < replies->size(); ++i) {
    const Reply& reply = (*replies)[i];
    const std::uint64_t matched =
        reply.kind == ReplyKind::integer && reply.integer >= 0 ? static_cast<std::uint64_t>(reply.integer) : 1;
    if (expected[i] && *expected[i] != matched) {
      // EXEC has run: the writes are in and stay in.
      return std::unexpected(AppError::constraint(fmt::format(
          "Expected to change {} row(s) but {} matched. The transaction had already run, so its changes stay; "
          "reload to check them.",
          *expected[i], matched)));
    }
  }
  return {};
}

Result<void> RedisSession::close() {
  (void)cancel();
  std::optional<Spare> spare;
  std::lock_guard lock(spare_mutex_);
  spare.swap(spare_);
  return {};
}

}  // namespace cv::redis
