// The process-wide sink of SSH log events.
#include "ssh/log.hpp"

#include <memory>
#include <mutex>

namespace cv::ssh {
namespace {

std::mutex& sink_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<const LogSink>& sink_slot() {
  static std::shared_ptr<const LogSink> slot;
  return slot;
}

}  // namespace

void set_log_sink(LogSink sink) {
  auto next = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(sink_mutex());
  sink_slot() = std::move(next);
}

void log_event(LogEvent event) {
  std::shared_ptr<const LogSink> sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = sink_slot();
  }
  // Called outside the lock, so a slow sink never holds up other threads.
  if (sink) (*sink)(event);
}

}  // namespace cv::ssh
