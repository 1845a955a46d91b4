// A background task that runs a step at once and then once per period, on a
// thread of its own, until the step says it is done or the task is dropped.
// Dropping it wakes a waiting thread at once and waits only for a step that
// is under way, so steps must bound their own waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace cv {

class PeriodicTask {
 public:
  // `step` answers false to end the task.
  PeriodicTask(std::chrono::milliseconds period, std::function<bool()> step);
  ~PeriodicTask();
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace cv
