// The process-wide log sink behind every Logger.
#include "core/log.hpp"

#include <mutex>

namespace cv {
namespace {

struct SinkSlot {
  std::mutex mutex;
  std::shared_ptr<LogSink> sink;  // guarded by mutex
};

// Never destroyed, so threads that still log while the process ends never
// meet a destroyed slot or sink.
SinkSlot& slot() {
  static SinkSlot* const installed = new SinkSlot;
  return *installed;
}

std::shared_ptr<LogSink> current_sink() {
  SinkSlot& s = slot();
  std::lock_guard lock(s.mutex);
  return s.sink;
}

}  // namespace

std::shared_ptr<LogSink> set_log_sink(std::shared_ptr<LogSink> sink) {
  SinkSlot& s = slot();
  std::lock_guard lock(s.mutex);
  std::swap(s.sink, sink);
  return sink;
}

Logger::Logger(std::string target) : target_(std::move(target)) {}

bool Logger::enabled(LogLevel level) const {
  if (level == LogLevel::off) return false;
  const std::shared_ptr<LogSink> sink = current_sink();
  return sink && sink->enabled(target_, level);
}

void Logger::write(LogLevel level, std::string_view message) const {
  if (level == LogLevel::off) return;
  // Written outside the slot's lock, so a slow sink holds up no other thread.
  const std::shared_ptr<LogSink> sink = current_sink();
  if (sink && sink->enabled(target_, level)) sink->write(target_, level, message);
}

}  // namespace cv
