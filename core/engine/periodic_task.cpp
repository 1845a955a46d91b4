/*
 * Runs the step with the mutex released, so the destructor can set stop_ meanwhile; the wait
 * checks stop_ first, so a notification sent during a step is not lost.
 */
#include "core/engine/periodic_task.hpp"

namespace cv {

PeriodicTask::PeriodicTask(std::chrono::milliseconds period, std::function<bool()> step) {
  thread_ = std::thread([this, period, step = std::move(step)] {
    std::unique_lock guard(mutex_);
    while (!stop_) {
      guard.unlock();
      const bool again = step();
      guard.lock();
      if (!again) return;
      wake_.wait_for(guard, period, [this] { return stop_; });
    }
  });
}

PeriodicTask::~PeriodicTask() {
  {
    std::lock_guard guard(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

}  // namespace cv
