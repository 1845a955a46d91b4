// The process-wide log: one text line per record on standard error, filtered
// by target (the module path of the code that logs) and level, with every
// line masked by redact_secrets before it is written.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"

namespace spdlog {
class logger;
}

namespace cv::app {

enum class LogLevel : std::uint8_t { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

// The environment variable that holds the filter.
inline constexpr const char* kLogFilterVariable = "CORVALITH_LOG";
inline constexpr std::string_view kDefaultLogFilter = "corvalith=info,cv_=info";

// A list of directives "target=level" or a bare "level" (every target).
// A record passes when the most specific directive whose target begins its
// own target allows its level; a record that no directive covers is dropped.
class LogFilter {
 public:
  struct Directive {
    std::string target;  // empty for a bare level
    LogLevel level;
    bool operator==(const Directive&) const = default;
  };

  // Strict parse of a comma-separated list; nullopt when any directive is
  // malformed or the list is empty. Level names are trace, debug, info, warn,
  // error and off, in any case; targets are module paths of letters, digits,
  // '_' and "::".
  static std::optional<LogFilter> parse(std::string_view text);
  static LogFilter default_filter();
  // The filter an environment value gives: `value` when it is set, valid
  // UTF-8 and parses; the default filter otherwise.
  static LogFilter from_environment_value(const char* value);

  bool enabled(std::string_view target, LogLevel level) const;
  // The least severe level that `target` logs (off when none).
  LogLevel threshold(std::string_view target) const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

// Colour is on unless NO_COLOR holds a non-empty, valid UTF-8 value.
bool colour_from_environment_value(const char* no_color);

struct LogConfig {
  LogFilter filter = LogFilter::default_filter();
  bool colour = true;
};

// Reads NO_COLOR and the filter variable.
LogConfig log_config_from_environment();

// Installs the sink as the process-wide default. The sink and filter never
// change afterwards; a second call fails with "Unable to install global
// subscriber".
[[nodiscard]] Result<void> install_logging(const LogConfig& config, std::FILE* out = stderr);

// Sends the records of the GLib log (GTK, WebKit and the other libraries
// built on GLib) to the installed sink, with the log domain as the target.
void route_library_logs();

// A handle on the logger of one target. Cheap to copy; keep one per file.
// Before install_logging it writes nothing.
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

}  // namespace cv::app
