// A one-shot timer on a thread of its own, for waits on the server that the
// client library cannot bound by itself.
#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace cv::mysql {

// Runs `fire` on a thread of its own once `after` has passed since it was
// armed or last postponed, unless the alarm is destroyed first; destroying
// it waits for a fire under way.
class Alarm {
 public:
  using Clock = std::chrono::steady_clock;

  Alarm(std::chrono::milliseconds after, std::function<void()> fire)
      : Alarm(after, nullptr, std::move(fire)) {}
  // The same, but when the moment comes `moved_on` is asked first: true
  // postpones the alarm as postpone() does (the work moved on in a way the
  // caller could not report).
  Alarm(std::chrono::milliseconds after, std::function<bool()> moved_on, std::function<void()> fire)
      : after_ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(after).count()),
        due_ns_(ticks(Clock::now()) + after_ns_),
        thread_([this, moved_on = std::move(moved_on), fire = std::move(fire)] {
          std::unique_lock lock(mutex_);
          while (!disarmed_) {
            // A postpone moves the moment without waking the thread: it
            // looks again when the old moment comes.
            const Clock::time_point due{Clock::duration(due_ns_.load(std::memory_order_relaxed))};
            if (Clock::now() < due) {
              cv_.wait_until(lock, due, [&] { return disarmed_; });
              continue;
            }
            if (moved_on && moved_on()) {
              postpone();
              continue;
            }
            fired_ = true;
            lock.unlock();
            fire();
            return;
          }
        }) {}
  ~Alarm() {
    {
      std::lock_guard lock(mutex_);
      disarmed_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  // The full time again from now (the work moved on). Called for every row
  // of an export, so it takes no lock and reads the coarse clock, which is
  // the steady clock's own, a tick behind at most.
  void postpone() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    due_ns_.store(std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec + after_ns_,
                  std::memory_order_relaxed);
  }
  bool fired() {
    std::lock_guard lock(mutex_);
    return fired_;
  }

 private:
  static std::int64_t ticks(Clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  }

  const std::int64_t after_ns_;
  std::atomic<std::int64_t> due_ns_;  // of the steady clock's epoch
  std::mutex mutex_;
  std::condition_variable cv_;
  bool disarmed_ = false;  // guarded by mutex_, as fired_
  bool fired_ = false;
  std::thread thread_;  // last: it starts once the rest is built
};

}  // namespace cv::mysql
