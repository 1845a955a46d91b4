// The query thread of a SQLite session: one thread ("sqlite-query") alone
// uses the session's query connection, runs the editor's statements and the
// later pages of their results one request after another, and keeps at most
// one result open between requests. The statement timer stops a statement
// that outlives its limit and lets cancel stop it from any other thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "core/engine/records.hpp"
#include "core/engine/waiting_cancels.hpp"
#include "core/error.hpp"

struct sqlite3;

namespace cv::sqlite {

class Connection;
class RequestQueue;

// Page limits of the query thread: text cells are cut after this many bytes
// and binary cells keep this many bytes of hex.
inline constexpr std::uint64_t kPageTextLimit = 262144;
inline constexpr std::uint64_t kPageBinaryHead = 32;
inline constexpr std::uint32_t kMaxFetchRows = 100000;
inline constexpr std::size_t kRequestQueueCapacity = 8;

// The interrupt handle of the query connection, its arming state and one
// watchdog thread per session that interrupts an armed statement when its
// limit passes. The watchdog starts with the first limited statement and is
// re-armed for every later one, so a session never holds more than one
// sleeping thread however many statements or pages it runs.
//
// Thread-safe: arm and disarm come from the query thread, interrupt_running
// from any thread, the watchdog from its own.
//
// An interrupt also raises a stop flag that the connection's progress
// handler reads while the statement runs: SQLite clears a plain interrupt
// that arrives before the statement's first step, and a cancel between
// arming and stepping must not be lost.
class StatementTimer {
 public:
  // Installs the progress handler on `db`; the timer must outlive the
  // connection or be detached first.
  explicit StatementTimer(sqlite3* db);
  ~StatementTimer();
  StatementTimer(const StatementTimer&) = delete;
  StatementTimer& operator=(const StatementTimer&) = delete;

  // A new generation, timed_out cleared, armed set; with a limit the
  // watchdog is due `timeout_secs` seconds from now. False when the watchdog
  // thread could not be started.
  // `ticket`, from announce, names the request being armed: a cancel that
  // came while it waited in the queue stops it as soon as it runs.
  [[nodiscard]] bool arm(std::uint32_t timeout_secs, std::uint64_t ticket = 0);
  // A ticket for a request about to be queued.
  std::uint64_t announce();
  // The request of `ticket` ended without being armed.
  void forget(std::uint64_t ticket);
  // Clears armed. An interrupted result becomes the timeout error when the
  // watchdog fired; every other result passes unchanged.
  template <class T>
  Result<T> disarm(Result<T> result, std::uint32_t timeout_secs) {
    disarm_only();
    if (!result && result.error().kind == ErrorKind::cancelled && timed_out_.load()) {
      return std::unexpected(timeout_error(timeout_secs));
    }
    return result;
  }
  // Interrupts the connection when a statement is armed, or marks the
  // announced requests not armed yet to stop when they start; true when it
  // did either.
  bool interrupt_running();
  // Forgets the connection before it closes; later interrupts do nothing.
  void detach_connection();

  std::uint64_t generation() const { return generation_.load(); }
  bool armed() const { return armed_.load(); }

  // "The statement ran longer than {} s and was stopped.", kind timeout.
  static AppError timeout_error(std::uint32_t timeout_secs);

 private:
  void disarm_only();
  void interrupt();
  void watch();

  // Guards db_ against the connection's close.
  std::mutex handle_mutex_;
  sqlite3* db_;

  static int progress(void* timer);

  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> armed_{false};
  std::atomic<bool> timed_out_{false};
  std::atomic<bool> stop_{false};

  // A cancel decides between a running and a waiting request under this
  // lock, so a request armed meanwhile is never missed.
  std::mutex cancel_mutex_;
  WaitingCancels waiting_;  // guarded by cancel_mutex_

  // State of the watchdog, guarded by watch_mutex_.
  std::mutex watch_mutex_;
  std::condition_variable watch_cv_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::uint64_t deadline_generation_ = 0;
  bool stopping_ = false;
  std::thread watchdog_;
};

// The session's end of the query thread. Dropping it closes the queue; the
// thread finishes its current request, then ends and closes the connection.
class QueryWorker {
 public:
  // Starts the thread with the query connection. Fails (internal) when the
  // thread cannot be created.
  static Result<std::unique_ptr<QueryWorker>> start(Connection connection);
  ~QueryWorker();
  QueryWorker(const QueryWorker&) = delete;
  QueryWorker& operator=(const QueryWorker&) = delete;

  // Runs one statement: its first page of `row_limit` rows (1 to 100000)
  // under `timeout_secs` (0 = none). A result with more rows stays open.
  Result<StatementResult> run(std::string_view sql, Params params, std::uint32_t row_limit,
                              std::uint32_t timeout_secs);
  // The next page of the open result: 1 row for 0, at most 100000.
  Result<RowsPage> fetch_more(std::uint32_t count);
  // Ends the open result; false when there was none.
  bool release_result();
  // Stops the statement being stepped; false when none is.
  bool interrupt_running() { return timer_->interrupt_running(); }

  const std::shared_ptr<StatementTimer>& timer() const { return timer_; }

 private:
  QueryWorker(std::shared_ptr<RequestQueue> queue, std::shared_ptr<StatementTimer> timer)
      : queue_(std::move(queue)), timer_(std::move(timer)) {}

  std::shared_ptr<RequestQueue> queue_;
  std::shared_ptr<StatementTimer> timer_;
};

}  // namespace cv::sqlite
