// For tests: a sink installed for one scope, and a sink that keeps what it
// is given, so a test asserts its log lines whatever ran before it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log.hpp"

namespace cv::testing {

// Installs `sink` for its lifetime and puts the previous sink back.
class ScopedLogSink {
 public:
  explicit ScopedLogSink(std::shared_ptr<LogSink> sink) : previous_(set_log_sink(std::move(sink))) {}
  ScopedLogSink(const ScopedLogSink&) = delete;
  ScopedLogSink& operator=(const ScopedLogSink&) = delete;
  ~ScopedLogSink() { set_log_sink(std::move(previous_)); }

 private:
  std::shared_ptr<LogSink> previous_;
};

struct LogRecord {
  std::string target;
  LogLevel level;
  std::string message;
  bool operator==(const LogRecord&) const = default;
};

// Keeps every record of every level, in the order written.
class RecordingLogSink final : public LogSink {
 public:
  bool enabled(std::string_view, LogLevel) const override { return true; }
  void write(std::string_view target, LogLevel level, std::string_view message) override {
    std::lock_guard lock(mutex_);
    records_.push_back({std::string(target), level, std::string(message)});
  }
  std::vector<LogRecord> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  // The records of one target.
  std::vector<LogRecord> records_of(std::string_view target) const {
    std::vector<LogRecord> out;
    for (LogRecord& record : records()) {
      if (record.target == target) out.push_back(std::move(record));
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

// Records what is logged while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<RecordingLogSink>()), scope_(sink_) {}
  const RecordingLogSink& sink() const { return *sink_; }
  std::vector<LogRecord> records() const { return sink_->records(); }
  std::vector<LogRecord> records_of(std::string_view target) const {
    return sink_->records_of(target);
  }

 private:
  std::shared_ptr<RecordingLogSink> sink_;
  ScopedLogSink scope_;
};

}  // namespace cv::testing
