// The connection wrapper: notices, cancel, the waits for the server and
// the checks that end a broken exchange.
#include "engines/postgres/connection.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/net/socket_bytes.hpp"
#include "core/redact.hpp"
#include "engines/postgres/errors.hpp"
#include "engines/postgres/internal/pq.hpp"
#include "engines/postgres/log.hpp"

namespace cv::postgres {
namespace {

using Clock = std::chrono::steady_clock;

void forward_notice(void* arg, const PGresult* result) {
  static_cast<PgConnection*>(arg)->receive_notice(result);
}

std::string trimmed(const char* text) {
  std::string out = text ? text : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::uint64_t whole_seconds(std::chrono::milliseconds span) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(span).count());
}

// The wait gave up and the connection with it.
AppError gave_up_error(std::string message) {
  AppError error = AppError::timeout(std::move(message));
  error.code = std::string(kConnectionLostCode);
  error.action = "Reconnect to open a new connection.";
  return error;
}

// A wait of the program's own bound gave up after `limit`; `what` follows
// "The server" in the message.
AppError gave_up_error(std::string_view what, std::chrono::milliseconds limit) {
  return gave_up_error(
      fmt::format("The server{} within {} s; the connection to it was closed.", what, whole_seconds(limit)));
}

// The cancel's own connection got no answer in time (every link to the
// server cut, or a server that is stopped): nothing says the server heard.
constexpr std::string_view kCancelUnreached =
    "The request to cancel the statement could not reach the server, so the connection to it was closed.";
// The server took the request, yet no end of the statement came back over
// its connection: a link gone quiet, or a server that does not act on it.
constexpr std::string_view kCancelEndUnheard =
    "The server took the request to cancel the statement, but the statement's end did not come back over its "
    "connection, so the connection was closed.";

constexpr std::string_view kReconnectAction = "Reconnect to open a new connection.";

// How lately the last bytes of a reply must have come for it to count as
// still arriving when its wait is over (a cancelled statement's at the end
// of its grace): one that stopped earlier came over a link gone dead.
constexpr std::chrono::milliseconds kStillArriving{800};

// A cancel the server took whose statement's reply (rows sent before it)
// was still arriving at the grace, over a slow link: the user's cancel, not
// a lost server.
AppError cancelled_by_closing_error() {
  AppError error = AppError::cancelled(
      "The statement was cancelled. Its reply was still arriving, so the connection to the server was closed to "
      "stop it.");
  error.code = std::string(kConnectionLostCode);
  error.action = std::string(kReconnectAction);
  return error;
}

}  // namespace

void PgResultDeleter::operator()(pg_result* result) const { PQclear(result); }

CancelKey::~CancelKey() {
  if (cancel_) PQfreeCancel(cancel_);
}

Result<void> CancelKey::send(std::optional<std::string_view> password) const {
  if (cancel_ == nullptr) {
    return std::unexpected(pg_error(PgClientError{"no cancel key for this connection"}, password));
  }
  std::array<char, 256> error{};
  if (PQcancel(cancel_, error.data(), static_cast<int>(error.size())) == 1) return {};
  return std::unexpected(pg_error(PgClientError{error.data()}, password));
}

Result<void> send_cancel(const std::shared_ptr<CancelKey>& key,
                         std::optional<std::string_view> password,
                         std::chrono::milliseconds bound) {
  Result<bool> answered = send_cancel_answered(key, password, bound);
  if (!answered) return std::unexpected(std::move(answered.error()));
  return {};
}

Result<bool> send_cancel_answered(const std::shared_ptr<CancelKey>& key,
                                  std::optional<std::string_view> password,
                                  std::chrono::milliseconds bound) {
  struct Outcome {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result<void>> result;  // guarded by mutex
  };
  auto outcome = std::make_shared<Outcome>();
  std::optional<std::string> secret =
      password ? std::optional<std::string>(std::string(*password)) : std::nullopt;
  try {
    std::thread([key, outcome, secret = std::move(secret)] {
      Result<void> sent = key->send(secret);
      std::lock_guard lock(outcome->mutex);
      outcome->result = std::move(sent);
      outcome->done.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(AppError::internal(fmt::format("database task failed: {}", e.what())));
  }
  std::unique_lock lock(outcome->mutex);
  if (!outcome->done.wait_for(lock, bound, [&] { return outcome->result.has_value(); })) {
    return false;
  }
  if (!*outcome->result) return std::unexpected(std::move(outcome->result->error()));
  return true;
}

WaitInterrupt::WaitInterrupt() : event_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WaitInterrupt::~WaitInterrupt() {
  if (event_fd_ >= 0) ::close(event_fd_);
}

void WaitInterrupt::give_up_at(Clock::time_point at) {
  const std::int64_t wanted = std::max<std::int64_t>(at.time_since_epoch().count(), 1);
  std::int64_t current = deadline_ns_.load();
  while ((current == 0 || wanted < current) &&
         !deadline_ns_.compare_exchange_weak(current, wanted)) {
  }
  if (event_fd_ >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(event_fd_, &one, sizeof one);
  }
}

void WaitInterrupt::clear() {
  deadline_ns_.store(0);
  taken_.store(false);
  acknowledge();
}

std::optional<Clock::time_point> WaitInterrupt::deadline() const {
  const std::int64_t at = deadline_ns_.load();
  if (at == 0) return std::nullopt;
  return Clock::time_point(Clock::duration(at));
}

void WaitInterrupt::acknowledge() {
  if (event_fd_ < 0) return;
  std::uint64_t count = 0;
  (void)!::read(event_fd_, &count, sizeof count);
}

StatementBound::StatementBound(PgConnection& connection,
                               std::optional<std::chrono::milliseconds> limit,
                               std::optional<std::chrono::milliseconds> named)
    : connection_(connection),
      outer_(connection.wait_bound()),
      outer_span_(connection.wait_bound_span()),
      outer_timeout_(connection.statement_timeout()) {
  if (!limit) return;
  if (named) connection.set_statement_timeout(named);
  const Clock::time_point until = Clock::now() + *limit;
  if (!outer_ || until < *outer_) connection.set_wait_bound(until, named.value_or(*limit));
}

StatementBound::~StatementBound() {
  connection_.set_wait_bound(outer_, outer_span_);
  connection_.set_statement_timeout(outer_timeout_);
}

void LostBackends::note(std::int64_t pid) {
  std::lock_guard lock(mutex_);
  std::erase(ids_, pid);
  ids_.push_back(pid);
  if (ids_.size() > kKept) ids_.pop_front();
}

std::vector<std::int64_t> LostBackends::ids() const {
  std::lock_guard lock(mutex_);
  return {ids_.begin(), ids_.end()};
}

PgConnection::PgConnection(pg_conn* conn, std::optional<std::string> password)
    : conn_(conn),
      backend_pid_(PQbackendPID(conn)),
      password_(std::move(password)),
      notices_(std::make_shared<NoticeQueue>()),
      interrupt_(std::make_shared<WaitInterrupt>()) {
  PQsetNoticeReceiver(conn_, &forward_notice, this);
  cancel_ = std::make_shared<CancelKey>(PQgetCancel(conn_));
  // Every wait is this object's poll loop; libpq itself never blocks.
  PQsetnonblocking(conn_, 1);
}

PgConnection::~PgConnection() {
  // A broken or abandoned connection's close may never reach the server;
  // an open one's goes out in order below.
  if (lost_ && backend_pid_ != 0 && (abandoned_ || PQstatus(conn_) != CONNECTION_OK)) lost_->note(backend_pid_);
  // The notice queue outlives the handle: libpq may deliver a last notice
  // while it closes.
  PQfinish(conn_);
}

bool PgConnection::is_closed() {
  if (PQstatus(conn_) != CONNECTION_OK) return true;
  if (PQisBusy(conn_)) return false;
  // Whatever arrives on an idle connection is an error report or the end
  // of the stream; reading it updates the status.
  read_while_idle();
  const bool closed = PQstatus(conn_) != CONNECTION_OK;
  if (closed) note_if_broken();
  return closed;
}

void PgConnection::read_while_idle() {
  // A few rounds: the data, then the end of the stream.
  for (int round = 0; round < 4; ++round) {
    const int socket = PQsocket(conn_);
    if (socket < 0) break;
    pollfd fd{socket, POLLIN, 0};
    if (poll(&fd, 1, 0) <= 0) break;
    if (PQconsumeInput(conn_) == 0) break;
    (void)PQisBusy(conn_);
  }
}

AppError PgConnection::abandoned_error() const {
  if (!closed_for_cancel_) return connection_lost_error(*abandoned_);
  AppError error = AppError::network("The connection to the server was closed when a statement was cancelled.");
  error.code = std::string(kConnectionLostCode);
  error.action = std::string(kReconnectAction);
  return error;
}

AppError PgConnection::error_of(const pg_result* result) { return error_of(result, {}); }

AppError PgConnection::error_of(const pg_result* result, std::string_view statement) {
  note_if_broken();
  if (abandoned_) return abandoned_error();
  AppError error = pg_error(pq::failure_of(result, conn_), password(), statement);
  if (error.kind == ErrorKind::timeout && error.code == "57014" && !user_statements_ && statement_timeout_ &&
      whole_seconds(*statement_timeout_) > 0) {
    // The server answered, slowly: the statement ended at the time-out the
    // user set, which the program's words name.
    error.detail = std::move(error.message);
    error.message = fmt::format("The statement ran longer than {} s and was stopped.",
                                whole_seconds(*statement_timeout_));
  }
  return error;
}

AppError PgConnection::connection_error() {
  note_if_broken();
  if (abandoned_) return abandoned_error();
  return pg_error(pq::connection_failure(conn_), password());
}

void PgConnection::receive_notice(const pg_result* result) {
  const char* message = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  if (PQresultErrorField(result, PG_DIAG_SQLSTATE) == nullptr) {
    // The server gives every notice a SQLSTATE; libpq's own ones say it
    // met a message it could not place and dropped it.
    if (!fault_) fault_ = trimmed(message);
    return;
  }
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY);
  // A notice may quote a credential statement (RAISE NOTICE of one a
  // function builds) or the connection's own password.
  const std::string_view text = message ? message : "";
  const std::optional<std::string_view> saved = password();
  const auto masked = [&](std::string_view part) {
    return saved && saved->size() >= 3 ? redact_secrets_with(part, *saved) : redact_secrets(part);
  };
  notices_->push(fmt::format("{}: {}", severity ? severity : "NOTICE", masked(text)));
  // Its detail and hint follow it as texts of their own, as an error's
  // stand apart from its message: no severity is named so.
  for (const auto& [field, label] :
       {std::pair{PG_DIAG_MESSAGE_DETAIL, "DETAIL"}, std::pair{PG_DIAG_MESSAGE_HINT, "HINT"}}) {
    if (const char* part = PQresultErrorField(result, field); part != nullptr && *part != '\0')
      notices_->push(fmt::format("{}: {}", label, masked(part)));
  }
}

std::optional<AppError> PgConnection::pending_fault() {
  if (!fault_) return std::nullopt;
  std::string what = std::move(*fault_);
  fault_.reset();
  return protocol_fault(what);
}

AppError PgConnection::protocol_fault(std::string_view what) {
  abandon(std::string(what));
  return connection_lost_error(what);
}

void PgConnection::abandon(std::string reason) {
  const int socket = PQsocket(conn_);
  if (!abandoned_) {
    abandoned_ = std::move(reason);
    quiet_when_abandoned_ = net::socket_quiet_for(socket);
  }
  if (socket >= 0) {
    // The descriptor stays libpq's, now a socket whose other end is closed:
    // its next read sees the end, and the server's connection closes here.
    std::array<int, 2> pair{};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()) == 0) {
      ::close(pair[1]);
      (void)::dup3(pair[0], socket, O_CLOEXEC);
      ::close(pair[0]);
    } else {
      ::shutdown(socket, SHUT_RDWR);
    }
  }
  for (int round = 0; round < 8 && PQstatus(conn_) == CONNECTION_OK; ++round) {
    if (PQconsumeInput(conn_) == 0) break;
  }
  note_if_broken();
}

Result<void> PgConnection::check_idle_input() {
  if (abandoned_ || PQstatus(conn_) != CONNECTION_OK) return std::unexpected(connection_error());
  last_sent_ = Clock::now();
  if (std::optional<AppError> fault = pending_fault()) return std::unexpected(std::move(*fault));
  if (PQisBusy(conn_) != 0 || PQpipelineStatus(conn_) != PQ_PIPELINE_OFF) return {};
  // Between replies the server sends only notices, notifications and
  // setting changes; libpq reports anything else as it parses it.
  read_while_idle();
  drop_notifications();
  if (std::optional<AppError> fault = pending_fault()) return std::unexpected(std::move(*fault));
  return {};
}

Result<void> PgConnection::send(const std::function<int(pg_conn*)>& send) {
  // Either failure comes before the request left: libpq defers a failed
  // write to the reading of the reply.
  if (Result<void> idle = check_idle_input(); !idle) {
    return std::unexpected(lost_before_sending(std::move(idle.error())));
  }
  ++round_trips_;
  if (send(conn_) == 0) return std::unexpected(lost_before_sending(connection_error()));
  return {};
}

Result<void> PgConnection::keep_server_statement_timeout(std::uint64_t ms) {
  if (server_timeout_ms_ == ms) return {};
  // Unknown until the SET is answered: a failed one may or may not have run.
  server_timeout_ms_.reset();
  CV_TRY(run_simple(fmt::format("SET statement_timeout = {}", ms)));
  server_timeout_ms_ = ms;
  return {};
}

Result<void> PgConnection::wait_for(Wait what) {
  // Read once a wait is needed: most results of a stream are in the buffer
  // already, and the clock would be read for every row.
  std::optional<Clock::time_point> last_progress;
  for (;;) {
    if (abandoned_) return std::unexpected(connection_error());
    if (std::optional<AppError> fault = pending_fault()) return std::unexpected(std::move(*fault));
    const int flushed = PQflush(conn_);
    if (flushed < 0) return std::unexpected(connection_error());
    // A broken connection is not busy: libpq's result reports the break.
    if (flushed == 0 && what == Wait::result && PQisBusy(conn_) == 0) break;
    if (flushed == 0 && what == Wait::written) break;
    const int socket = PQsocket(conn_);
    if (PQstatus(conn_) != CONNECTION_OK || socket < 0) break;

    if (!last_progress) last_progress = Clock::now();
    std::optional<Clock::time_point> deadline;
    if (wait_limit_) deadline = *last_progress + *wait_limit_;
    const bool by_bound = wait_bound_ && (!deadline || *wait_bound_ < *deadline);
    if (by_bound) deadline = wait_bound_;
    const std::optional<Clock::time_point> cancelled = interrupt_->deadline();
    const bool by_cancel = cancelled && (!deadline || *cancelled <= *deadline);
    if (by_cancel) deadline = cancelled;
    int timeout_ms = -1;
    if (deadline) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        // Bytes came lately: the link still carries them, slowly.
        const bool arriving = last_input_ && Clock::now() - *last_input_ < kStillArriving;
        // The reply is on its way, slowly, not unsent.
        if (by_cancel && interrupt_->taken() && arriving && *last_input_ > last_sent_) {
          closed_for_cancel_ = true;
          AppError error = cancelled_by_closing_error();
          abandon(error.message);
          return std::unexpected(std::move(error));
        }
        if (by_cancel) {
          const std::string_view why = interrupt_->taken() ? kCancelEndUnheard : kCancelUnreached;
          cancel_end_unheard_ = interrupt_->taken();
          abandon(std::string(why));
          AppError error = connection_lost_cancel_unanswered_error(why);
          error.message = std::string(why);
          error.detail.reset();
          error.stop_unreached = !cancel_end_unheard_;
          return std::unexpected(std::move(error));
        }
        // A server that fell silent for most of the wait is said to be so;
        // a reply that stopped part way (a link that died under it) is not
        // told as one still trickling in either.
        const bool silent = wait_limit_ && Clock::now() - *last_progress >= *wait_limit_ / 2;
        const bool trickled = by_bound && !silent;
        std::optional<AppError> told;
        if (!statement_timeout_ && !trickled && silence_asked_) {
          told = silence_asked_(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *last_progress));
          // Still running, or its reply came while the server was asked.
          pollfd fd{socket, POLLIN, 0};
          if (!told || ::poll(&fd, 1, 0) > 0) {
            last_progress = Clock::now();
            continue;
          }
        } else if (!statement_timeout_ && !trickled && silence_told_) {
          told = silence_told_(*wait_limit_);
        }
        AppError error =
            told                 ? std::move(*told)
            : statement_timeout_ ? gave_up_error(statement_timeout_gave_up_message(
                                       whole_seconds(*statement_timeout_), trickled && arriving))
            : trickled ? gave_up_error(arriving ? "'s reply did not end" : " did not answer",
                                       wait_bound_span_)
                       : gave_up_error(" did not answer", *wait_limit_);
        abandon(error.message);
        return std::unexpected(std::move(error));
      }
      timeout_ms = static_cast<int>(std::min<long long>(left, 60'000));
    }
    std::array<pollfd, 2> fds{{
        {socket, static_cast<short>(POLLIN | (flushed == 1 ? POLLOUT : 0)), 0},
        {interrupt_->event_fd(), POLLIN, 0},
    }};
    const int ready = poll(fds.data(), fds.size(), timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          pg_error(PgClientError{fmt::format("poll failed: {}", std::strerror(errno))}, password()));
    }
    if (fds[1].revents != 0) interrupt_->acknowledge();
    if ((fds[0].revents & POLLOUT) != 0) last_progress = Clock::now();
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      last_progress = Clock::now();
      last_input_ = last_progress;
      if (PQconsumeInput(conn_) == 0) {
        // A read that fails and leaves the connection open (no memory for
        // the declared length) would have libpq wait on it for ever.
        if (PQstatus(conn_) == CONNECTION_OK)
          return std::unexpected(protocol_fault(trimmed(PQerrorMessage(conn_))));
        break;
      }
      if (what == Wait::input && flushed == 0) break;
    }
  }
  if (std::optional<AppError> fault = pending_fault()) return std::unexpected(std::move(*fault));
  return {};
}

Result<void> PgConnection::flush() {
  for (;;) {
    const int flushed = PQflush(conn_);
    if (flushed < 0) return std::unexpected(connection_error());
    if (flushed == 0) return {};
    CV_TRY(wait_for(Wait::written));
  }
}

Result<void> PgConnection::await_input() { return wait_for(Wait::input); }

Result<PgResult> PgConnection::next_result() {
  CV_TRY(wait_for(Wait::result));
  PgResult result(PQgetResult(conn_));
  if (std::optional<AppError> fault = pending_fault()) return std::unexpected(std::move(*fault));
  if (result && PQresultStatus(result.get()) == PGRES_FATAL_ERROR &&
      PQstatus(conn_) == CONNECTION_OK &&
      PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) == nullptr) {
    // The server words every failure with a SQLSTATE; libpq's own words on
    // an open connection mean the reply broke the protocol.
    return std::unexpected(protocol_fault(trimmed(PQresultErrorMessage(result.get()))));
  }
  return result;
}

Result<void> PgConnection::end_of_results() {
  Result<PgResult> extra = next_result();
  if (!extra) return std::unexpected(std::move(extra.error()));
  if (!*extra) return {};
  return std::unexpected(protocol_fault(fmt::format(
      "The server sent a further answer ({}) after the reply was complete.",
      PQresStatus(PQresultStatus(extra->get())))));
}

Result<PgResult> PgConnection::only_result() {
  Result<PgResult> result = next_result();
  if (!result) return result;
  if (!*result) {
    if (PQstatus(conn_) != CONNECTION_OK) return std::unexpected(connection_error());
    return std::unexpected(protocol_fault("The server ended the reply without an answer."));
  }
  // A connection that broke reports it in this result; nothing follows.
  if (PQstatus(conn_) != CONNECTION_OK) return result;
  CV_TRY(end_of_results());
  return result;
}

Result<PgResult> PgConnection::exec(const std::function<int(pg_conn*)>& send_request) {
  CV_TRY(send(send_request));
  return only_result();
}

Result<void> PgConnection::run_simple(std::string_view sql) {
  const std::string text(sql);
  CV_TRY(send([&](PGconn* c) { return PQsendQuery(c, text.c_str()); }));
  std::optional<AppError> failure;
  for (;;) {
    Result<PgResult> result = next_result();
    if (!result) return std::unexpected(std::move(result.error()));
    if (!*result) break;
    if (!failure && !pq::succeeded(result->get())) failure = error_of(result->get());
  }
  drop_notifications();
  if (failure) return std::unexpected(std::move(*failure));
  if (PQstatus(conn_) != CONNECTION_OK) return std::unexpected(connection_error());
  return {};
}

bool PgConnection::take_stray_cancel(const AppError& error) {
  if (error.kind != ErrorKind::cancelled || error.code != std::optional<std::string>("57014")) {
    return false;
  }
  // A cancel of the statement's own sets the interrupt's deadline.
  if (interrupt_->deadline()) return false;
  return cancel_->take_stray();
}

void PgConnection::drop_notifications() {
  while (PGnotify* notification = PQnotifies(conn_)) PQfreemem(notification);
}

void PgConnection::note_if_broken() {
  if (logged_close_ || PQstatus(conn_) == CONNECTION_OK) return;
  logged_close_ = true;
  const char* text = PQerrorMessage(conn_);
  log_connection_closed(text ? text : "");
}

}  // namespace cv::postgres
