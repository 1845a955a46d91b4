// The blocking pool's threads and queue.
#include "app/state/blocking_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <system_error>

#include <fmt/format.h>

namespace cv::app {
namespace {

// The pool whose worker is running on this thread, if any.
thread_local const BlockingPool* current_pool = nullptr;

// Every pool alive, for the fork handlers.
std::mutex& pools_mutex() {
  static auto* const m = new std::mutex;
  return *m;
}
std::vector<BlockingPool*>& pools() {
  static auto* const all = new std::vector<BlockingPool*>;
  return *all;
}

}  // namespace

std::size_t machine_threads(std::size_t per_core, std::size_t at_least, std::size_t at_most) {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp(per_core * cores, at_least, std::max(at_least, at_most));
}

AppError background_task_failed(std::string_view how) {
  return AppError::internal(fmt::format("background task failed: {}", how));
}

BlockingPool::BlockingPool(std::size_t max_threads, std::size_t queue_capacity)
    : max_threads_(max_threads == 0 ? 1 : max_threads),
      queue_capacity_(queue_capacity == 0 ? 1 : queue_capacity) {
  static const bool handlers = [] {
    return ::pthread_atfork(&BlockingPool::before_fork, &BlockingPool::after_fork_in_parent,
                            &BlockingPool::after_fork_in_child) == 0;
  }();
  (void)handlers;
  std::lock_guard lock(pools_mutex());
  pools().push_back(this);
}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(pools_mutex());
    std::erase(pools(), this);
  }
  std::deque<std::unique_ptr<Job>> abandoned;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    abandoned.swap(queue_);
  }
  work_ready_.notify_all();
  room_ready_.notify_all();
  for (auto& job : abandoned) job->fail("the blocking pool was shut down");
  for (auto& thread : threads_) thread.join();
}

void BlockingPool::detach(std::function<void()> work,
                          std::function<void(std::string_view how)> lost) {
  struct DetachedJob final : Job {
    DetachedJob(std::function<void()> work, std::function<void(std::string_view)> lost)
        : work_(std::move(work)), lost_(std::move(lost)) {}
    void run() override {
      try {
        work_();
      } catch (const std::exception& e) {
        fail(e.what());
      } catch (...) {
        fail("unknown exception");
      }
    }
    void fail(std::string_view how) override {
      if (lost_) lost_(how);
    }
    std::function<void()> work_;
    std::function<void(std::string_view)> lost_;
  };
  submit(std::make_unique<DetachedJob>(std::move(work), std::move(lost)));
}

bool BlockingPool::on_own_thread() const { return current_pool == this; }

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

std::size_t BlockingPool::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void BlockingPool::submit(std::unique_ptr<Job> job) {
  std::unique_lock lock(mutex_);
  room_ready_.wait(lock, [&] { return stopping_ || queue_.size() < queue_capacity_; });
  if (stopping_) {
    lock.unlock();
    job->fail("the blocking pool was shut down");
    return;
  }
  queue_.push_back(std::move(job));
  if (queue_.size() > idle_ && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([this] { worker(); });
      return;
    } catch (const std::system_error& e) {
      // With a thread left the job runs when that thread is free; with none
      // it never would, and every later caller would wait for ever.
      if (threads_.empty()) {
        std::fprintf(stderr, "OS can't spawn worker thread: %s\n", e.what());
        std::abort();
      }
    }
  }
  work_ready_.notify_one();
}

void BlockingPool::worker() {
  current_pool = this;
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    work_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;
    std::unique_ptr<Job> job = std::move(queue_.front());
    queue_.pop_front();
    room_ready_.notify_one();
    lock.unlock();
    job->run();
    job.reset();
    lock.lock();
  }
}

void BlockingPool::before_fork() {
  pools_mutex().lock();
  for (BlockingPool* pool : pools()) pool->mutex_.lock();
}

void BlockingPool::after_fork_in_parent() {
  for (BlockingPool* pool : pools()) pool->mutex_.unlock();
  pools_mutex().unlock();
}

// Only the forking thread lives on in the child. A pool that still counted
// the others would queue work for threads that are not there and its callers
// would wait for ever; waits recorded in its condition variables are of
// those threads too, so the pool starts over with fresh ones. The threads'
// handles are kept, never joined: destroying a joinable one ends the process.
void BlockingPool::after_fork_in_child() {
  for (BlockingPool* pool : pools()) {
    new std::vector<std::thread>(std::move(pool->threads_));
    pool->threads_.clear();
    pool->idle_ = 0;
    new (&pool->work_ready_) std::condition_variable;
    new (&pool->room_ready_) std::condition_variable;
    new (&pool->mutex_) std::mutex;
  }
  new (&pools_mutex()) std::mutex;
}

BlockingPool& blocking_pool() {
  // Deliberately never destroyed: see the header.
  // Its callers are command threads, themselves bounded, so the queue never
  // holds a caller back for long.
  static BlockingPool* const pool = new BlockingPool(machine_threads(2, 8, 64), 1024);
  return *pool;
}

AppError file_work_too_slow(std::chrono::seconds limit) {
  return AppError::timeout(
      fmt::format("The file did not answer within {} seconds.", limit.count()));
}

BlockingPool& file_pool() {
  // Never destroyed, as the blocking pool: a stuck read must not hold up
  // the end of the process.
  static BlockingPool* const pool = new BlockingPool(machine_threads(1, 4, 32), 1024);
  return *pool;
}

}  // namespace cv::app
