// The time sources of the application state: the wall clock that stamps a
// session's last use and the steady clock that paces timers (the idle
// closer, progress throttling). Behind an interface so tests move time by
// hand instead of waiting for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>

namespace cv::app {

class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // Milliseconds of wall-clock time since 1970-01-01 UTC, rounded down; 0
  // while the clock reads earlier than that.
  virtual std::int64_t wall_ms() const = 0;
  // A monotonic time for deadlines and intervals.
  virtual SteadyTime steady_now() const = 0;
  // Blocks until steady_now() has reached `deadline` (at once when it already
  // has) or until `stop` is requested. False when stopped.
  virtual bool sleep_until(SteadyTime deadline, std::stop_token stop) = 0;
};

// The process's real clocks; one shared instance.
std::shared_ptr<Clock> system_clock();

// Milliseconds since the epoch of a wall-clock reading: seconds × 1000 plus
// the sub-second part rounded down, 0 for a time before the epoch.
std::int64_t wall_ms_of(std::chrono::system_clock::time_point time);

}  // namespace cv::app
