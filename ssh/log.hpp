// The log events of the SSH module. The module links nothing of the
// application's logging: the application installs one sink at start-up and
// forwards each event to its logger of target kLogTarget. Without a sink the
// events are dropped.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cv::ssh {

inline constexpr std::string_view kLogTarget = "cv_ssh";

enum class LogLevel : unsigned char { debug, info, warn };

struct LogEvent {
  LogLevel level = LogLevel::debug;
  std::string message;
  // Named fields in the order they were given ("error", "file").
  std::vector<std::pair<std::string, std::string>> fields;
};

using LogSink = std::function<void(const LogEvent&)>;

// Replaces the sink; an empty function removes it. Events may come from any
// thread, so the sink must be thread-safe. A sink must not call back into
// set_log_sink.
void set_log_sink(LogSink sink);

// Hands the event to the installed sink, if any.
void log_event(LogEvent event);

}  // namespace cv::ssh
