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

#include "core/error.hpp"
#include "core/log.hpp"

namespace cv::app {

using cv::LogLevel;
using cv::Logger;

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

// Installs the masking sink (filtered by `config`, writing to `out`) as the
// process-wide log sink behind every Logger, and as spdlog's default logger.
// The program installs it once: a second call fails with "Unable to install
// global subscriber". Tests that assert log lines install their own sink for
// their scope instead (core/log_test_util.hpp, internal::make_app_log_sink).
[[nodiscard]] Result<void> install_logging(const LogConfig& config, std::FILE* out = stderr);

// Sends the records of the GLib log (GTK, WebKit and the other libraries
// built on GLib) to the installed sink, with the log domain as the target.
void route_library_logs();

}  // namespace cv::app
