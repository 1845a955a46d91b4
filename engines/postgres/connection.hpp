// One open server connection of the PostgreSQL family: the libpq handle,
// its notice queue and its cancel key. A PgConnection serves one caller at a
// time; whoever shares one (the catalog connections) queues its callers.
//
// Every wait for the server goes through the connection's own poll loop
// (libpq runs non-blocking), so no wait outlasts the connection's wait
// limit or a cancel, and a reply the exchange does not allow (a message of
// the wrong type, bytes after a complete reply, a reply cut short) ends the
// connection as lost instead of being taken for the next answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "engines/postgres/notices.hpp"

struct pg_conn;
struct pg_result;
struct pg_cancel;

namespace cv::postgres {

struct PgResultDeleter {
  void operator()(pg_result* result) const;
};
using PgResult = std::unique_ptr<pg_result, PgResultDeleter>;

// What a protocol cancel request needs: the server's address as the
// connection reached it, the backend's process id and its secret key.
// Usable from any thread while the connection runs a statement.
class CancelKey {
 public:
  explicit CancelKey(pg_cancel* cancel) : cancel_(cancel) {}
  ~CancelKey();
  CancelKey(const CancelKey&) = delete;
  CancelKey& operator=(const CancelKey&) = delete;

  // Opens a new connection to the server and sends the request. The server
  // then ends the running statement with SQLSTATE 57014.
  [[nodiscard]] Result<void> send(std::optional<std::string_view> password) const;

  // A request was sent that the server had not taken when its statement
  // ended: it may still land, on whichever statement of the connection
  // runs then (the protocol cannot name one).
  void note_stray() { stray_.store(true); }
  // Whether such a request was noted since the last call.
  bool take_stray() { return stray_.exchange(false); }
  // A statement after the request ended well: the request landed on none
  // or was dropped, and is not looked for any more.
  void forget_stray() { stray_.store(false); }

 private:
  pg_cancel* cancel_;
  std::atomic<bool> stray_{false};
};

// Sends the cancel request of `key` on a thread of its own and waits for it
// at most `bound`: a server that is stopped takes the request's connection
// but never answers it. Past the bound the answer is success and the
// request is left to finish (or fail) on its own.
[[nodiscard]] Result<void> send_cancel(const std::shared_ptr<CancelKey>& key,
                                       std::optional<std::string_view> password,
                                       std::chrono::milliseconds bound);
// The same, answering whether the server took the request within `bound`
// (true) or it is still on its way (false) and may reach the backend later.
[[nodiscard]] Result<bool> send_cancel_answered(const std::shared_ptr<CancelKey>& key,
                                                std::optional<std::string_view> password,
                                                std::chrono::milliseconds bound);

// Lets another thread end a connection's waits for the server. Safe to use
// from any thread.
class WaitInterrupt {
 public:
  using Clock = std::chrono::steady_clock;

  WaitInterrupt();
  ~WaitInterrupt();
  WaitInterrupt(const WaitInterrupt&) = delete;
  WaitInterrupt& operator=(const WaitInterrupt&) = delete;

  // The wait in progress, and every later one until clear(), gives up at
  // `at` at the latest and abandons the connection. An earlier time set
  // before stays.
  void give_up_at(Clock::time_point at);
  // A new statement starts: earlier requests no longer apply.
  void clear();
  std::optional<Clock::time_point> deadline() const;
  // The server took the cancel request of the wait in progress: a reply
  // still not in at the deadline was cut off on its way, not unheard.
  void note_taken() { taken_.store(true); }
  bool taken() const { return taken_.load(); }
  // Readable while a request is unseen by the wait; the wait reads it.
  int event_fd() const { return event_fd_; }
  void acknowledge();

 private:
  int event_fd_ = -1;
  // Nanoseconds of Clock's epoch; 0 is none.
  std::atomic<std::int64_t> deadline_ns_{0};
  std::atomic<bool> taken_{false};
};

// The backends of a session's connections that were lost to their link or
// given up: the server may never have heard them close, so they may still
// be there, running or holding a transaction. Only the latest few are kept:
// the server gives a process id again once its backend is gone, and a long
// session's list is not to name another session's. Safe to use from any
// thread.
class LostBackends {
 public:
  void note(std::int64_t pid);
  std::vector<std::int64_t> ids() const;

 private:
  static constexpr std::size_t kKept = 32;
  mutable std::mutex mutex_;
  std::deque<std::int64_t> ids_;  // guarded by mutex_, oldest first
};

class PgConnection;

// Bounds the waits of one statement on `connection` to `limit` in total,
// from now until it goes out of scope (none: no bound). An earlier bound in
// force stays. The message of a wait cut short names `named` (the limit
// itself when none): the time-out the user set, not its grace.
class StatementBound {
 public:
  StatementBound(PgConnection& connection, std::optional<std::chrono::milliseconds> limit,
                 std::optional<std::chrono::milliseconds> named = std::nullopt);
  ~StatementBound();
  StatementBound(const StatementBound&) = delete;
  StatementBound& operator=(const StatementBound&) = delete;

 private:
  PgConnection& connection_;
  std::optional<std::chrono::steady_clock::time_point> outer_;
  std::chrono::milliseconds outer_span_;
  std::optional<std::chrono::milliseconds> outer_timeout_;
};

class PgConnection {
 public:
  // Takes ownership of an open connection. `password` is kept only to mask
  // it in error texts.
  PgConnection(pg_conn* conn, std::optional<std::string> password);
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  pg_conn* raw() const { return conn_; }
  // Once lost to its link or given up, the connection's backend is noted
  // in `lost` as it closes; one that closes in order is not.
  void note_loss_in(std::shared_ptr<LostBackends> lost) { lost_ = std::move(lost); }
  // The backend was seen ended on the server (from another connection):
  // nothing is noted at the close.
  void backend_ended() { lost_.reset(); }
  std::optional<std::string_view> password() const {
    return password_ ? std::optional<std::string_view>(*password_) : std::nullopt;
  }
  const std::shared_ptr<NoticeQueue>& notice_queue() const { return notices_; }
  const std::shared_ptr<CancelKey>& cancel_key() const { return cancel_; }
  const std::shared_ptr<WaitInterrupt>& interrupt() const { return interrupt_; }

  // How long a wait for the server may go without receiving a byte (or
  // sending one) before the connection is abandoned with kind timeout,
  // code CONNECTION_LOST, "The server did not answer within {} s; the
  // connection to it was closed.". None waits as long as it takes.
  void set_wait_limit(std::optional<std::chrono::milliseconds> limit) { wait_limit_ = limit; }
  std::optional<std::chrono::milliseconds> wait_limit() const { return wait_limit_; }
  // Asked once a wait with no statement time-out has been silent for the
  // wait limit, just before it is given up: the error to give up with
  // instead of the silence's (the server, asked apart, says what this
  // connection waits for); none keeps the silence's.
  void set_silence_told(std::function<std::optional<AppError>(std::chrono::milliseconds silent)> told) {
    silence_told_ = std::move(told);
  }
  // For a statement with no time-out the user chose, asked instead once a
  // wait has been silent for the wait limit: none when the server, asked
  // apart, still runs the statement, so the silence starts over; else the
  // error to give up with. None set: the silence ends the wait.
  using SilenceAsked = std::function<std::optional<AppError>(std::chrono::milliseconds silent)>;
  void set_silence_asked(SilenceAsked asked) { silence_asked_ = std::move(asked); }
  const SilenceAsked& silence_asked() const { return silence_asked_; }

  // The moment every wait must end by, whatever arrives meanwhile: a reply
  // that trickles in never goes silent, so the wait limit alone would let
  // it run for ever. Past it the connection is abandoned with kind timeout,
  // code CONNECTION_LOST, "The server's reply did not end within {} s; the
  // connection to it was closed.", {} being `seconds`. None: no such moment.
  void set_wait_bound(std::optional<std::chrono::steady_clock::time_point> until,
                      std::chrono::milliseconds seconds = {}) {
    wait_bound_ = until;
    wait_bound_span_ = seconds;
  }
  std::optional<std::chrono::steady_clock::time_point> wait_bound() const { return wait_bound_; }
  std::chrono::milliseconds wait_bound_span() const { return wait_bound_span_; }
  // The statement time-out the user set that the waits serve now: a wait
  // given up by the limit or the bound then names it, in the words of
  // statement_timeout_gave_up_message. None: the program's own bounds.
  void set_statement_timeout(std::optional<std::chrono::milliseconds> timeout) {
    statement_timeout_ = timeout;
  }
  std::optional<std::chrono::milliseconds> statement_timeout() const { return statement_timeout_; }
  // The editor's connection, whose statements may set the server's
  // statement_timeout themselves: the server's time-out error there keeps
  // its own words. Elsewhere the program set it, and a time-out error
  // under a statement time-out names that time-out in the program's words.
  void mark_user_statements() { user_statements_ = true; }

  // The statement_timeout the server holds for this session, in
  // milliseconds, as far as this connection knows it (none: not known).
  void note_server_statement_timeout(std::optional<std::uint64_t> ms) { server_timeout_ms_ = ms; }
  // Sets the server's statement_timeout to `ms`, unless it is known to hold
  // it already: a run of statements under one setting costs one SET.
  [[nodiscard]] Result<void> keep_server_statement_timeout(std::uint64_t ms);
  // How many requests went to the server, each a round trip.
  std::uint64_t round_trips() const { return round_trips_; }
  void count_round_trip() { ++round_trips_; }

  // Starts one request: `send` makes the libpq send call(s) and returns
  // what they return (1 on success). Bytes that reached the idle connection
  // since the last reply are read first: whatever the server had no reason
  // to send ends the connection as lost.
  [[nodiscard]] Result<void> send(const std::function<int(pg_conn*)>& send);
  // What send checks first, for a request that starts with a libpq call of
  // its own (entering pipeline mode).
  [[nodiscard]] Result<void> check_idle_input();
  // Writes out everything queued (pipeline mode) within the wait limit.
  [[nodiscard]] Result<void> flush();
  // The next result of the requests sent, null after the last result of
  // one; waits for it within the wait limit. A result only a broken
  // exchange gives (libpq's own error with the connection still open) ends
  // the connection as lost.
  Result<PgResult> next_result();
  // The only result of a request that has exactly one, never null; the
  // null that follows is read too, and any further result is a fault.
  Result<PgResult> only_result();
  // `send`, then only_result().
  Result<PgResult> exec(const std::function<int(pg_conn*)>& send);
  // Reads up to the null that ends the results of a request, which must
  // come next: another result ends the connection as lost.
  [[nodiscard]] Result<void> end_of_results();
  // Waits until more input can be read (COPY data) within the wait limit.
  [[nodiscard]] Result<void> await_input();

  // The connection is gone for good: libpq's socket is swapped for one at
  // its end, so libpq reads the end at once and the server sees the close.
  // Every later wait fails at once; `reason` is the detail of the later
  // lost-connection errors.
  void abandon(std::string reason);
  // How long the socket had received nothing when the connection was
  // abandoned, as the kernel counts it; none while it is not, or for a
  // socket that is not TCP. A reply quiet that long came over a link that
  // may be dead, whose close the server may never hear.
  std::optional<std::chrono::milliseconds> quiet_when_abandoned() const { return quiet_when_abandoned_; }
  // Whether the program abandoned the connection over TCP: a link that
  // died under a reply, trickling or quiet, may never carry the close to
  // the server, whose session then holds its transaction.
  bool abandoned_over_network() const { return quiet_when_abandoned_.has_value(); }
  // Whether the connection was abandoned at a cancel the server took whose
  // statement's end never came back: its backend may sit in the statement,
  // or after it in its transaction, behind a dead link.
  // True once per such connection.
  bool take_cancel_end_unheard() { return std::exchange(cancel_end_unheard_, false); }
  // Abandons the connection for a reply the exchange does not allow and
  // answers connection_lost_error with `what` as its detail.
  AppError protocol_fault(std::string_view what);

  // Whether the server or the network has ended the connection. Reads what
  // the server sent meanwhile without blocking; the caller must have the
  // connection to itself (no statement running).
  bool is_closed();

  // The error of a failed result, or of the connection itself, with the
  // password masked. Notes a connection that broke; an abandoned one
  // answers connection_lost_error with the reason it was abandoned.
  AppError error_of(const pg_result* result);
  // As above for a refusal of `statement`, which may name what the
  // statement names (relation "x") however the password is spelt.
  AppError error_of(const pg_result* result, std::string_view statement);
  AppError connection_error();

  // Runs `sql` through the simple query protocol and drops its results;
  // the first failure is the result.
  [[nodiscard]] Result<void> run_simple(std::string_view sql);

  // Drops the LISTEN/NOTIFY notifications libpq has queued; nothing here
  // reads them.
  void drop_notifications();

  // Whether `error` is the server's cancel (not its time-out) of a
  // statement that no cancel of its own reached while a stray request
  // (CancelKey::note_stray) was about: true once per noted request, so
  // that the caller may run a read again.
  bool take_stray_cancel(const AppError& error);
  // A statement ended well: a stray request noted before it is forgotten.
  void forget_stray_cancel() { cancel_->forget_stray(); }

  // Logs "postgres connection closed" once, at debug level, when the
  // connection has broken.
  void note_if_broken();

  // Called by libpq with each notice; those libpq makes itself (no
  // SQLSTATE) report a message the exchange does not allow.
  void receive_notice(const pg_result* result);

 private:
  enum class Wait { result, input, written };
  [[nodiscard]] Result<void> wait_for(Wait what);
  // Reads and parses what arrived without waiting.
  void read_while_idle();
  std::optional<AppError> pending_fault();

  pg_conn* conn_;
  // Read at the open: libpq tells none once the connection broke.
  const std::int64_t backend_pid_;
  std::shared_ptr<LostBackends> lost_;
  std::optional<std::string> password_;
  std::shared_ptr<NoticeQueue> notices_;
  std::shared_ptr<CancelKey> cancel_;
  std::shared_ptr<WaitInterrupt> interrupt_;
  std::optional<std::chrono::milliseconds> wait_limit_;
  std::function<std::optional<AppError>(std::chrono::milliseconds)> silence_told_;
  SilenceAsked silence_asked_;
  std::optional<std::chrono::steady_clock::time_point> wait_bound_;
  std::chrono::milliseconds wait_bound_span_{0};
  std::optional<std::chrono::milliseconds> statement_timeout_;
  std::optional<std::uint64_t> server_timeout_ms_;
  bool user_statements_ = false;
  std::uint64_t round_trips_ = 0;
  // What libpq complained of while reading, not yet reported.
  std::optional<std::string> fault_;
  // When the last request started (check_idle_input) and the last bytes
  // came in: a cancelled reply counts as still arriving only for bytes of
  // its own, not for the answer before it.
  std::chrono::steady_clock::time_point last_sent_{};
  std::optional<std::chrono::steady_clock::time_point> last_input_;
  // Why the connection was abandoned.
  std::optional<std::string> abandoned_;
  std::optional<std::chrono::milliseconds> quiet_when_abandoned_;
  // Abandoned to end a statement the user cancelled, whose reply was still
  // on its way: later calls say so rather than that the server went.
  bool closed_for_cancel_ = false;
  bool cancel_end_unheard_ = false;
  AppError abandoned_error() const;
  bool logged_close_ = false;
};

// Runs `read` (a statement that changes nothing) once more when a stray
// cancel request (PgConnection::take_stray_cancel) stopped it.
template <class Read>
auto read_past_stray_cancel(PgConnection& connection, Read&& read) -> decltype(read()) {
  auto result = read();
  if (!result && connection.take_stray_cancel(result.error())) {
    result = read();
  } else if (result) {
    connection.forget_stray_cancel();
  }
  return result;
}

}  // namespace cv::postgres
