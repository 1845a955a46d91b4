// The query thread of a DuckDB session: one thread ("duckdb-query") alone
// uses the session's query connection, runs the editor's statements and the
// later pages of their results one request after another, and keeps at most
// one result open between requests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/engine/records.hpp"
#include "core/engine/waiting_cancels.hpp"
#include "core/error.hpp"
#include "engines/duckdb/internal/library.hpp"

namespace cv::duckdb {

class RequestQueue;

inline constexpr std::uint64_t kPageTextLimit = 262144;
inline constexpr std::uint64_t kPageBinaryHead = 32;
inline constexpr std::uint32_t kMaxFetchRows = 100000;
inline constexpr std::size_t kRequestQueueCapacity = 8;

// What the query thread runs now, and the only way to stop it from another
// thread. Every statement and page read is a new generation; begin and
// finish change it under the lock, and every interrupt (watchdog, cancel,
// close) checks running and the generation and calls the library under the
// same lock, so no interrupt reaches a newer statement or a connection
// that has gone.
//
// One watchdog thread per session sleeps until the armed deadline; it is
// started with the state, so a session that could not have one never opens.
class StatementState {
 public:
  // Fails (internal) when the watchdog thread cannot be started.
  static Result<std::shared_ptr<StatementState>> create(duckdb_connection conn);
  ~StatementState();
  StatementState(const StatementState&) = delete;
  StatementState& operator=(const StatementState&) = delete;

  // A new generation running `text`; with a limit the watchdog is due
  // `timeout_secs` from now. `ticket`, from announce, names the request
  // starting: a cancel that came while it waited stops it at once.
  void begin(std::string_view text, std::uint32_t timeout_secs, std::uint64_t ticket = 0);
  // A ticket for a request about to be queued.
  std::uint64_t announce();
  // The request of `ticket` ended without beginning.
  void forget(std::uint64_t ticket);
  // Ends the generation. An interrupted outcome becomes the time-limit error
  // when the watchdog stopped it.
  template <class T>
  Result<T> finish(Result<T> outcome, std::uint32_t timeout_secs) {
    const bool timed_out = finish_only();
    if (!outcome && outcome.error().kind == ErrorKind::cancelled && timed_out) {
      return std::unexpected(timeout_error(timeout_secs));
    }
    return outcome;
  }
  // Interrupts the running statement, or marks the queued requests not begun
  // yet to stop when they begin; false when there was neither.
  bool interrupt_running();
  // Forgets the connection before it closes.
  void detach_connection();

  bool running() const;
  std::uint64_t generation() const;
  // The running statement's text and start.
  std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> current() const;
  const StopFlag& stop_flag() const { return stop_; }

  static AppError timeout_error(std::uint32_t timeout_secs);

 private:
  explicit StatementState(duckdb_connection conn) : conn_(conn) {}
  bool finish_only();
  void watch();

  mutable std::mutex mutex_;
  std::condition_variable watch_cv_;
  // Guarded by mutex_.
  duckdb_connection conn_;
  std::uint64_t generation_ = 0;
  bool running_ = false;
  bool timed_out_ = false;
  std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> current_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::uint64_t deadline_generation_ = 0;
  bool stopping_ = false;
  WaitingCancels waiting_;

  StopFlag stop_;
  std::thread watchdog_;
};

// The session's end of the query thread. Dropping it closes the queue; the
// thread finishes its current request, then ends and closes the connection.
class QueryWorker {
 public:
  static Result<std::unique_ptr<QueryWorker>> start(Connection connection);
  ~QueryWorker();
  QueryWorker(const QueryWorker&) = delete;
  QueryWorker& operator=(const QueryWorker&) = delete;

  Result<StatementResult> run(std::string_view sql, Params params, std::uint32_t row_limit,
                              std::uint32_t timeout_secs);
  Result<RowsPage> fetch_more(std::uint32_t count);
  bool interrupt_running() { return state_->interrupt_running(); }
  const std::shared_ptr<StatementState>& state() const { return state_; }
  // Closes the queue and waits until the thread has finished what it holds,
  // closed its connection and ended.
  void stop_and_join();

 private:
  QueryWorker(std::shared_ptr<RequestQueue> queue, std::shared_ptr<StatementState> state)
      : queue_(std::move(queue)), state_(std::move(state)) {}

  std::shared_ptr<RequestQueue> queue_;
  std::shared_ptr<StatementState> state_;
  // Joined only by stop_and_join; otherwise it ends by itself.
  std::thread thread_;
};

}  // namespace cv::duckdb
