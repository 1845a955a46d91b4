// Log filter parsing, the masking sink and the process-wide installation.
#include "app/logging.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>

#include <glib.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "app/internal/log_sink.hpp"
#include "core/redact.hpp"
#include "core/utf8.hpp"

namespace cv::app {
namespace {

constexpr std::array<std::string_view, 6> kLevelNames = {"trace", "debug", "info", "warn", "error", "off"};

std::optional<LogLevel> level_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
    const std::string_view want = kLevelNames[i];
    if (name.size() == want.size() &&
        std::equal(name.begin(), name.end(), want.begin(), [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
        })) {
      return static_cast<LogLevel>(i);
    }
  }
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-' || c == '.';
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::trace: return spdlog::level::trace;
    case LogLevel::debug: return spdlog::level::debug;
    case LogLevel::info: return spdlog::level::info;
    case LogLevel::warn: return spdlog::level::warn;
    case LogLevel::error: return spdlog::level::err;
    case LogLevel::off: break;
  }
  return spdlog::level::off;
}

LogLevel from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return LogLevel::trace;
    case spdlog::level::debug: return LogLevel::debug;
    case spdlog::level::info: return LogLevel::info;
    case spdlog::level::warn: return LogLevel::warn;
    case spdlog::level::err:
    case spdlog::level::critical: return LogLevel::error;
    default: return LogLevel::off;
  }
}

class MaskingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  MaskingSink(LogConfig config, std::FILE* out) : config_(std::move(config)), out_(out) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const LogLevel level = from_spdlog(msg.level);
    const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    if (level == LogLevel::off || !config_.filter.enabled(target, level)) return;
    const std::string line = internal::format_log_line(
        msg.time, level, target, std::string_view(msg.payload.data(), msg.payload.size()), config_.colour);
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
  }
  void flush_() override { std::fflush(out_); }

 private:
  LogConfig config_;
  std::FILE* out_;
};

// The application's sink behind the log facade: the filter decides, the
// masking sink writes.
class AppLogSink final : public LogSink {
 public:
  AppLogSink(const LogConfig& config, std::FILE* out)
      : filter_(config.filter), sink_(internal::make_log_sink(config, out)) {}

  bool enabled(std::string_view target, LogLevel level) const override {
    return filter_.enabled(target, level);
  }
  void write(std::string_view target, LogLevel level, std::string_view message) override {
    sink_->log(spdlog::details::log_msg(target, to_spdlog(level), message));
  }

 private:
  const LogFilter filter_;
  const std::shared_ptr<spdlog::sinks::sink> sink_;
};

}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter filter;
  if (trim(text).empty()) return std::nullopt;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view item = trim(text.substr(start, comma - start));
    if (item.empty()) return std::nullopt;
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      auto level = level_from_name(item);
      if (!level) return std::nullopt;
      filter.directives_.push_back({"", *level});
    } else {
      const std::string_view target = trim(item.substr(0, eq));
      auto level = level_from_name(trim(item.substr(eq + 1)));
      if (!valid_target(target) || !level) return std::nullopt;
      filter.directives_.push_back({std::string(target), *level});
    }
    start = comma + 1;
  }
  return filter;
}

LogFilter LogFilter::default_filter() { return *parse(kDefaultLogFilter); }

LogFilter LogFilter::from_environment_value(const char* value) {
  if (value == nullptr || !is_valid_utf8(value)) return default_filter();
  auto parsed = parse(value);
  return parsed ? std::move(*parsed) : default_filter();
}

LogLevel LogFilter::threshold(std::string_view target) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    if (target.substr(0, d.target.size()) != d.target) continue;
    // Later directives of the same specificity win.
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  return best ? best->level : LogLevel::off;
}

bool LogFilter::enabled(std::string_view target, LogLevel level) const {
  const LogLevel limit = threshold(target);
  return limit != LogLevel::off && level != LogLevel::off && level >= limit;
}

bool colour_from_environment_value(const char* no_color) {
  if (no_color == nullptr || !is_valid_utf8(no_color)) return true;
  return no_color[0] == '\0';
}

LogConfig log_config_from_environment() {
  LogConfig config;
  config.colour = colour_from_environment_value(std::getenv("NO_COLOR"));
  config.filter = LogFilter::from_environment_value(std::getenv(kLogFilterVariable));
  return config;
}

Result<void> install_logging(const LogConfig& config, std::FILE* out) {
  static std::mutex install_mutex;
  static bool installed = false;
  std::lock_guard lock(install_mutex);
  if (installed) return std::unexpected(AppError::internal("Unable to install global subscriber"));
  auto sink = std::make_shared<AppLogSink>(config, out);
  // Records sent to spdlog's default logger join the same sink and filter.
  auto fallback = std::make_shared<spdlog::logger>("corvalith", internal::make_log_sink(config, out));
  fallback->set_level(to_spdlog(config.filter.threshold("corvalith")));
  spdlog::drop("corvalith");
  spdlog::set_default_logger(fallback);
  set_log_sink(std::move(sink));
  installed = true;
  return {};
}

void route_library_logs() {
  g_log_set_writer_func(
      [](GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) -> GLogWriterOutput {
        std::string_view domain = "glib";
        std::string_view message;
        for (gsize i = 0; i < count; ++i) {
          const std::string_view key = fields[i].key;
          const auto* text = static_cast<const char*>(fields[i].value);
          const std::size_t size = fields[i].length < 0 ? std::char_traits<char>::length(text)
                                                        : static_cast<std::size_t>(fields[i].length);
          if (key == "GLIB_DOMAIN") domain = std::string_view(text, size);
          if (key == "MESSAGE") message = std::string_view(text, size);
        }
        LogLevel level = LogLevel::debug;
        if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
          level = LogLevel::error;
        } else if (flags & G_LOG_LEVEL_WARNING) {
          level = LogLevel::warn;
        } else if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) {
          level = LogLevel::info;
        }
        Logger(std::string(domain)).write(level, message);
        return G_LOG_WRITER_HANDLED;
      },
      nullptr, nullptr);
}

namespace internal {

std::shared_ptr<spdlog::sinks::sink> make_log_sink(const LogConfig& config, std::FILE* out) {
  return std::make_shared<MaskingSink>(config, out);
}

std::shared_ptr<LogSink> make_app_log_sink(const LogConfig& config, std::FILE* out) {
  return std::make_shared<AppLogSink>(config, out);
}

std::string format_log_line(std::chrono::system_clock::time_point time, LogLevel level,
                            std::string_view target, std::string_view message, bool colour) {
  static constexpr std::array<std::string_view, 5> kLabels = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
  static constexpr std::array<std::string_view, 5> kColours = {"\x1b[35m", "\x1b[34m", "\x1b[32m",
                                                               "\x1b[33m", "\x1b[31m"};
  const auto index = std::min<std::size_t>(static_cast<std::size_t>(level), 4);
  const auto since_epoch = time.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - secs).count();
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string line = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z ", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  if (colour) line += kColours[index];
  line += kLabels[index];
  if (colour) line += "\x1b[0m";
  line += ' ';
  // Everything that can carry outside text is masked; the prefix is ours.
  std::string rest(target);
  rest += ": ";
  // A record stays one line, whatever its text holds.
  for (char c : message) {
    if (c == '\n') {
      rest += "\\n";
    } else if (c == '\r') {
      rest += "\\r";
    } else {
      rest += c;
    }
  }
  line += redact_secrets(rest);
  line += '\n';
  return line;
}

}  // namespace internal
}  // namespace cv::app
