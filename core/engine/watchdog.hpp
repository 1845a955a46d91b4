// A statement time-out: after the given seconds, unless stopped first, it
// marks the time-out reached and runs the engine's interruption once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace cv {

class Watchdog {
 public:
  // `interrupt` runs on the watchdog's own thread.
  Watchdog(std::uint32_t seconds, std::function<void()> interrupt);
  ~Watchdog() { stop(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Waits for a running interruption to end; later calls do nothing.
  void stop();
  bool timed_out() const { return timed_out_.load(); }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::atomic<bool> timed_out_{false};
  std::thread thread_;
};

}  // namespace cv
