/*
 * One thread sleeps on a condition variable until stop() sets the flag or the seconds run out.
 */
#include "core/engine/watchdog.hpp"

#include <chrono>

namespace cv {

Watchdog::Watchdog(std::uint32_t seconds, std::function<void()> interrupt)
    : thread_([this, seconds, interrupt = std::move(interrupt)] {
        std::unique_lock lock(mutex_);
        if (cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return stopped_; })) return;
        timed_out_.store(true);
        // Released first, so that stop() can set its flag and wait in join() while the
        // interruption runs.
        lock.unlock();
        interrupt();
      }) {}

void Watchdog::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace cv
