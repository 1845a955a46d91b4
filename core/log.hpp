// The log facade of every module: code logs through a Logger of its target
// (the module path, "cv_ssh", "cv_postgres::connect"), and the records go to
// the one process-wide sink the application installs at start-up. Before a
// sink is installed, and in modules' own tests that install none, records
// are dropped. Every function here may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace cv {

enum class LogLevel : std::uint8_t { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

// Where records go. Both functions are called from any thread, also while
// the process ends, so an implementation must be thread-safe.
class LogSink {
 public:
  virtual ~LogSink() = default;
  // Whether a record of `level` for `target` would be written; lets callers
  // skip formatting.
  virtual bool enabled(std::string_view target, LogLevel level) const = 0;
  // Writes one record; `message` is the caller's text, not yet masked.
  virtual void write(std::string_view target, LogLevel level, std::string_view message) = 0;
};

// Makes `sink` the process-wide sink (null: records are dropped) and
// returns the sink it replaces. A record being written when the sink is
// replaced finishes on the old one.
std::shared_ptr<LogSink> set_log_sink(std::shared_ptr<LogSink> sink);

// A handle on the log of one target. Cheap to copy; keep one per file.
class Logger {
 public:
  explicit Logger(std::string target);

  bool enabled(LogLevel level) const;
  void write(LogLevel level, std::string_view message) const;

  template <class... Args>
  void log(LogLevel level, fmt::format_string<Args...> format, Args&&... args) const {
    if (enabled(level)) write(level, fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  void debug(fmt::format_string<Args...> f, Args&&... a) const { log(LogLevel::debug, f, std::forward<Args>(a)...); }
  template <class... Args>
  void info(fmt::format_string<Args...> f, Args&&... a) const { log(LogLevel::info, f, std::forward<Args>(a)...); }
  template <class... Args>
  void warn(fmt::format_string<Args...> f, Args&&... a) const { log(LogLevel::warn, f, std::forward<Args>(a)...); }
  template <class... Args>
  void error(fmt::format_string<Args...> f, Args&&... a) const { log(LogLevel::error, f, std::forward<Args>(a)...); }

  const std::string& target() const { return target_; }

 private:
  std::string target_;
};

}  // namespace cv
