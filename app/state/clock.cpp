// The real clocks.
#include "app/state/clock.hpp"

#include <condition_variable>
#include <mutex>

namespace cv::app {
namespace {

// Backs the Clock interface with the standard library's system and steady clocks; it holds no
// state of its own, so one shared instance serves all callers.
class SystemClock final : public Clock {
 public:
  std::int64_t wall_ms() const override { return wall_ms_of(std::chrono::system_clock::now()); }

  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }

  bool sleep_until(SteadyTime deadline, std::stop_token stop) override {
    // Nothing ever notifies the condition: it only lets a stop request cut
    // the wait short.
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // With a predicate that is always false, a spurious wakeup goes back to waiting, so the wait
    // ends only at the deadline or on a stop request.
    wake.wait_until(lock, stop, deadline, [] { return false; });
    // A stop requested just as the deadline passes still answers false.
    return !stop.stop_requested();
  }
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

std::int64_t wall_ms_of(std::chrono::system_clock::time_point time) {
  const auto since_epoch = time.time_since_epoch();
  if (since_epoch < std::chrono::system_clock::duration::zero()) return 0;
  return std::chrono::floor<std::chrono::milliseconds>(since_epoch).count();
}

}  // namespace cv::app
