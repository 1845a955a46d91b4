// Passes a cancel of a job on to the engine while the job works: the job's
// own loop looks at its flag only between batches, and the engine may be
// waiting on its server meanwhile (a statement held by a row lock).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "core/error.hpp"

#include "app/state/transfers.hpp"
#include "core/engine/job_scope.hpp"
#include "core/engine/read_timeout.hpp"

namespace cv {
class EngineSession;
}

namespace cv::app {

// The cancel is sent again now and then, as cancel_query does, in case the
// first one came before the engine's statement. Made on the job's own
// thread, the relay is the job's scope there: the engine's work for it
// from then on is what the cancel reaches, and nothing else on the session.
class CancelRelay {
 public:
  CancelRelay(EngineSession& engine, CancelFlag flag);
  ~CancelRelay();
  CancelRelay(const CancelRelay&) = delete;
  CancelRelay& operator=(const CancelRelay&) = delete;

 private:
  void run();

  EngineSession& engine_;
  const CancelFlag flag_;
  const JobId job_;
  const JobScope scope_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;  // guarded by mutex_
  std::thread thread_;
};

// Whether an engine's failure is marked as one whose stop of the
// statement, or end of its session, got no answer from the server
// (AppError::stop_unreached): the statement, and the session it ran on,
// may then stay there.
inline bool stop_unreached(const AppError& error) { return error.stop_unreached; }

// Runs `read`, the program's look at the catalogue for a command the user
// waits on (a table's structure or definition, a schema's model): held to
// the statement time-out `timeout_secs` (0: the engine's own bounds), on
// the server too where the engine can, and ended by `cancel` at once,
// then answered as "The statement was cancelled.", the engine's words in
// the detail where its stop could not reach the server.
template <class Read>
auto read_for_user(EngineSession& engine, std::uint32_t timeout_secs, const CancelFlag& cancel, Read read)
    -> decltype(read()) {
  const ReadTimeoutScope within(timeout_secs);
  std::optional<CancelRelay> relay;
  if (cancel) relay.emplace(engine, cancel);
  auto out = read();
  if (!out && cancel && cancel->load()) {
    AppError cancelled = AppError::cancelled("The statement was cancelled.");
    if (stop_unreached(out.error())) {
      cancelled = std::move(cancelled).with_detail(out.error().message).with_stop_unreached();
    }
    return std::unexpected(std::move(cancelled));
  }
  return out;
}

// Runs `work` (a wait nothing breaks off half way: a read of a whole file,
// the opening of a session) on a thread of its own: the job's cancel
// (`flag`) ends the wait for it at once with `cancelled`, and the work,
// which owns what it uses, ends by itself unseen, its result dropped
// there.
template <class T, class Work>
Result<T> unless_cancelled(const CancelFlag& flag, const AppError& cancelled, Work work) {
  struct Outcome {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result<T>> value;  // guarded by mutex
  };
  auto outcome = std::make_shared<Outcome>();
  // Shared, so that it is still there to run here should no thread start.
  auto shared = std::make_shared<Work>(std::move(work));
  try {
    std::thread([outcome, shared] {
      Result<T> value = (*shared)();
      std::lock_guard lock(outcome->mutex);
      outcome->value = std::move(value);
      outcome->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return (*shared)();
  }
  std::unique_lock lock(outcome->mutex);
  while (!outcome->value) {
    if (flag && flag->load()) return std::unexpected(cancelled);
    outcome->done.wait_for(lock, std::chrono::milliseconds(50));
  }
  return std::move(*outcome->value);
}

}  // namespace cv::app
