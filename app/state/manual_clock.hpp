// A clock for tests: time moves only when the test says so, and a test can
// wait until a timer thread has gone back to sleep, so timer behaviour is
// checked without real waiting. Header-only; only tests include it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "app/state/clock.hpp"

namespace cv::app::testing {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t wall_ms = 1'700'000'000'000) : wall_ms_(wall_ms) {}

  std::int64_t wall_ms() const override {
    std::lock_guard lock(mutex_);
    return wall_ms_;
  }

  SteadyTime steady_now() const override {
    std::lock_guard lock(mutex_);
    return steady_;
  }

  bool sleep_until(SteadyTime deadline, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    ++sleeps_started_;
    changed_.notify_all();
    changed_.wait(lock, stop, [&] { return steady_ >= deadline; });
    return !stop.stop_requested();
  }

  // Moves both clocks forward and wakes the sleepers whose deadline passed.
  void advance(std::chrono::milliseconds step) {
    std::lock_guard lock(mutex_);
    steady_ += step;
    wall_ms_ += step.count();
    changed_.notify_all();
  }

  // Sets the wall clock alone, as when the user changes the system time.
  void set_wall_ms(std::int64_t ms) {
    std::lock_guard lock(mutex_);
    wall_ms_ = ms;
  }

  // Waits (at most a few real seconds, so a broken test fails instead of
  // hanging) until sleep_until has been entered `count` times in all.
  bool wait_for_sleeps(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return sleeps_started_ >= count; });
  }

  int sleeps_started() const {
    std::lock_guard lock(mutex_);
    return sleeps_started_;
  }

 private:
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::condition_variable_any changed_;
  SteadyTime steady_{};
  std::int64_t wall_ms_;
  int sleeps_started_ = 0;
};

}  // namespace cv::app::testing
