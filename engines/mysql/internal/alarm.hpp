// A one-shot timer on a thread of its own, for waits on the server that the
// client library cannot bound by itself.
#pragma once

#include <chrono>
#include <condition_variable>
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
      : after_(after), due_(Clock::now() + after), thread_([this, fire = std::move(fire)] {
          std::unique_lock lock(mutex_);
          while (!disarmed_) {
            const Clock::time_point due = due_;
            if (cv_.wait_until(lock, due, [&] { return disarmed_ || due_ != due; })) continue;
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

  // The full time again from now (the work moved on).
  void postpone() {
    std::lock_guard lock(mutex_);
    due_ = Clock::now() + after_;
  }
  bool fired() {
    std::lock_guard lock(mutex_);
    return fired_;
  }

 private:
  const std::chrono::milliseconds after_;
  std::mutex mutex_;
  std::condition_variable cv_;
  Clock::time_point due_;  // guarded by mutex_, as the flags
  bool disarmed_ = false;
  bool fired_ = false;
  std::thread thread_;  // last: it starts once the rest is built
};

}  // namespace cv::mysql
