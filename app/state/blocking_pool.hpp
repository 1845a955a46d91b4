// The blocking pool: plain threads for work that blocks (the local store,
// the secret store, files), kept apart from the command workers so a slow
// disk or keychain never holds up other commands. run_blocking hands one
// operation to the pool and waits for its result.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace cv::app {

// `per_core` threads for each core of the machine, kept between `at_least`
// and `at_most`.
std::size_t machine_threads(std::size_t per_core, std::size_t at_least, std::size_t at_most);

// "background task failed: {}" with how the task ended.
AppError background_task_failed(std::string_view how);

// Threads are started when work arrives and no thread is free, up to
// `max_threads`; they live until the pool is destroyed. At most
// `queue_capacity` jobs wait for a thread; a submitter waits while the queue
// is full. Safe to use from any thread, and in a child process forked while
// the pool had threads: there it starts threads of its own.
class BlockingPool {
 public:
  BlockingPool(std::size_t max_threads, std::size_t queue_capacity);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Jobs still queued fail with "background task failed: the blocking pool
  // was shut down"; running jobs are waited for.
  ~BlockingPool();

  // Runs `work` on a pool thread and returns its result. An exception that
  // escapes `work` becomes "background task failed: {}" with its text; an
  // AppError of `work` comes back unchanged. Called from one of this pool's
  // own threads, `work` runs at once on that thread, so nested calls cannot
  // exhaust the pool and wait for themselves.
  template <class F>
  auto run(F&& work) -> std::invoke_result_t<F&>;

  // As run, but waits at most `limit`: past it the caller gets `late` and
  // the work goes on alone, its result dropped, so `work` must own all it
  // uses.
  template <class F>
  auto run_within(F&& work, std::chrono::milliseconds limit, const AppError& late)
      -> std::invoke_result_t<F&>;

  // As run_within, for `work` that takes a stop flag (const
  // std::atomic<bool>&): when the caller stops waiting the flag is set, so
  // work that checks it ends instead of going on alone.
  template <class F>
  auto run_stoppable_within(F&& work, std::chrono::milliseconds limit, const AppError& late)
      -> std::invoke_result_t<F&, const std::atomic<bool>&>;

  // Queues `work` and returns without waiting for it; also called from one
  // of the pool's own threads, it queues. When the work cannot run (the pool
  // shuts down) or throws, `lost` is called with how it ended, so detached
  // work is never lost silently.
  void detach(std::function<void()> work, std::function<void(std::string_view how)> lost);

  // Threads started so far and jobs waiting for one (for tests).
  std::size_t thread_count() const;
  std::size_t queued() const;

 private:
  // One queued operation: run() on a pool thread, or fail() when it will
  // never run.
  struct Job {
    virtual ~Job() = default;
    virtual void run() = 0;
    virtual void fail(std::string_view how) = 0;
  };

  template <class R, class F>
  struct TypedJob;

  // Runs `work`, turning an escaping exception into the background error.
  template <class R, class F>
  static R invoke_guarded(F& work);

  // run, waiting at most `limit` (when set) before answering `late`.
  template <class F>
  auto run_waiting(F&& work, const std::chrono::milliseconds* limit, const AppError* late,
                   std::atomic<bool>* stop_when_late = nullptr) -> std::invoke_result_t<F&>;

  bool on_own_thread() const;
  // What fork() needs: the queue held still while the process is copied,
  // and in the child the threads that were not copied forgotten.
  static void before_fork();
  static void after_fork_in_parent();
  static void after_fork_in_child();
  // Queues the job; a pool that is shutting down fails it instead.
  void submit(std::unique_ptr<Job> job);
  void worker();

  // Constant after construction.
  const std::size_t max_threads_;
  const std::size_t queue_capacity_;

  mutable std::mutex mutex_;
  // State below is guarded by mutex_.
  std::condition_variable work_ready_;
  std::condition_variable room_ready_;
  std::deque<std::unique_ptr<Job>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// The process-wide pool, sized to the machine, created on first use and
// never destroyed, so the end of the process does not wait for a job that
// is stuck.
BlockingPool& blocking_pool();

// Runs `work` (returning a Result) on the process-wide blocking pool and
// waits for its result; see BlockingPool::run.
template <class F>
auto run_blocking(F&& work) -> std::invoke_result_t<F&> {
  return blocking_pool().run(std::forward<F>(work));
}

// How long a command waits for work on a file the user names.
inline constexpr std::chrono::seconds kFileWorkLimit{30};

// timeout "The file did not answer within {} seconds." with the limit.
AppError file_work_too_slow(std::chrono::seconds limit);

// The pool of work on files the user names, apart from the blocking pool:
// a file on a drive that never answers holds none of the threads that the
// local store and the secret store need.
BlockingPool& file_pool();

// Runs `work` on the file pool and waits for it at most kFileWorkLimit;
// see BlockingPool::run_within. `work` must own all it uses.
template <class F>
auto run_file_work(F&& work) -> std::invoke_result_t<F&> {
  return file_pool().run_within(std::forward<F>(work), kFileWorkLimit,
                                file_work_too_slow(kFileWorkLimit));
}

// run_file_work for `work` that takes a stop flag; see
// BlockingPool::run_stoppable_within.
template <class F>
auto run_stoppable_file_work(F&& work) -> std::invoke_result_t<F&, const std::atomic<bool>&> {
  return file_pool().run_stoppable_within(std::forward<F>(work), kFileWorkLimit,
                                          file_work_too_slow(kFileWorkLimit));
}

// Implementation details follow.

template <class R, class F>
R BlockingPool::invoke_guarded(F& work) {
  try {
    return work();
  } catch (const std::exception& e) {
    return std::unexpected(background_task_failed(e.what()));
  } catch (...) {
    return std::unexpected(background_task_failed("unknown exception"));
  }
}

template <class R, class F>
struct BlockingPool::TypedJob final : Job {
  TypedJob(F work, std::promise<R> promise)
      : work_(std::move(work)), promise_(std::move(promise)) {}

  void run() override { promise_.set_value(invoke_guarded<R>(work_)); }
  void fail(std::string_view how) override {
    promise_.set_value(std::unexpected(background_task_failed(how)));
  }

  F work_;
  std::promise<R> promise_;
};

template <class F>
auto BlockingPool::run_waiting(F&& work, const std::chrono::milliseconds* limit,
                               const AppError* late, std::atomic<bool>* stop_when_late)
    -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  using Work = std::decay_t<F>;
  if (on_own_thread()) return invoke_guarded<R>(work);
  std::promise<R> promise;
  auto future = promise.get_future();
  submit(std::make_unique<TypedJob<R, Work>>(Work(std::forward<F>(work)), std::move(promise)));
  if (limit != nullptr && future.wait_for(*limit) != std::future_status::ready) {
    if (stop_when_late != nullptr) stop_when_late->store(true);
    return std::unexpected(*late);
  }
  return future.get();
}

template <class F>
auto BlockingPool::run(F&& work) -> std::invoke_result_t<F&> {
  return run_waiting(std::forward<F>(work), nullptr, nullptr);
}

template <class F>
auto BlockingPool::run_within(F&& work, std::chrono::milliseconds limit, const AppError& late)
    -> std::invoke_result_t<F&> {
  return run_waiting(std::forward<F>(work), &limit, &late);
}

template <class F>
auto BlockingPool::run_stoppable_within(F&& work, std::chrono::milliseconds limit,
                                        const AppError& late)
    -> std::invoke_result_t<F&, const std::atomic<bool>&> {
  // The flag is shared: the work may outlive this call.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto bound = [stop, work = std::forward<F>(work)]() mutable { return work(*stop); };
  return run_waiting(std::move(bound), &limit, &late, stop.get());
}

}  // namespace cv::app
