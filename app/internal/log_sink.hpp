// The sinks behind install_logging, exposed for tests that write to their
// own stream instead of the process-wide default.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "app/logging.hpp"

namespace spdlog::sinks {
class sink;
}

namespace cv::app::internal {

// Filters each record by `config.filter`, formats it as one line and masks
// the line with redact_secrets before writing it to `out`.
std::shared_ptr<spdlog::sinks::sink> make_log_sink(const LogConfig& config, std::FILE* out);

// The log facade's sink that install_logging installs: the same lines to
// `out`. A test installs one for its scope (testing::ScopedLogSink) to read
// the lines the program writes.
std::shared_ptr<LogSink> make_app_log_sink(const LogConfig& config, std::FILE* out);

// One formatted line (with its newline): UTC timestamp, level, target and
// message, the variable part masked.
std::string format_log_line(std::chrono::system_clock::time_point time, LogLevel level,
                            std::string_view target, std::string_view message, bool colour);

}  // namespace cv::app::internal
