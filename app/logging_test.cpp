// Log filter parsing and matching, colour, and masking at the sink.
#include "app/logging.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include <cstdio>
#include <string>

#include "app/internal/log_sink.hpp"

namespace cv::app {
namespace {

using Directive = LogFilter::Directive;

std::string read_all(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file)) out.append(buffer, n);
  return out;
}

TEST(LogFilter, ParsesStrictly) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    std::vector<Directive> directives;
  };
  const Case cases[] = {
      {"default", "corvalith=info,cv_=info", true, {{"corvalith", LogLevel::info}, {"cv_", LogLevel::info}}},
      {"bare level", "debug", true, {{"", LogLevel::debug}}},
      {"level names ignore case", "WARN", true, {{"", LogLevel::warn}}},
      {"module paths and spaces", "corvalith::shell=trace, cv_postgres=error", true,
       {{"corvalith::shell", LogLevel::trace}, {"cv_postgres", LogLevel::error}}},
      {"off", "corvalith=off", true, {{"corvalith", LogLevel::off}}},
      {"library domain", "GLib-GIO=debug", true, {{"GLib-GIO", LogLevel::debug}}},
      {"empty", "", false, {}},
      {"blank", "  ", false, {}},
      {"unknown level", "corvalith=loud", false, {}},
      {"missing target", "=info", false, {}},
      {"missing level", "corvalith=", false, {}},
      {"empty directive", "corvalith=info,,cv_=info", false, {}},
      {"trailing comma", "corvalith=info,", false, {}},
      {"bare target", "corvalith", false, {}},
      {"space inside target", "cor valith=info", false, {}},
      {"two equals signs", "a=info=debug", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = LogFilter::parse(c.text);
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (parsed) {
      EXPECT_EQ(parsed->directives(), c.directives);
    }
  }
}

TEST(LogFilter, EnvironmentValueFallsBackToTheDefaultAsAWhole) {
  const std::vector<Directive> kDefault = {{"corvalith", LogLevel::info}, {"cv_", LogLevel::info}};
  struct Case {
    const char* name;
    const char* value;
    std::vector<Directive> directives;
  };
  const Case cases[] = {
      {"unset", nullptr, kDefault},
      {"valid, used unchanged without the default", "debug", {{"", LogLevel::debug}}},
      {"one malformed directive", "corvalith=debug,cv_=loud", kDefault},
      {"not UTF-8", "corvalith=debug\xff", kDefault},
      {"empty", "", kDefault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LogFilter::from_environment_value(c.value).directives(), c.directives);
  }
}

TEST(LogFilter, MatchesTargetPrefixAndLevel) {
  struct Case {
    const char* filter;
    const char* target;
    LogLevel level;
    bool passes;
  };
  const Case cases[] = {
      {"corvalith=info,cv_=info", "corvalith::shell", LogLevel::info, true},
      {"corvalith=info,cv_=info", "corvalith", LogLevel::error, true},
      {"corvalith=info,cv_=info", "corvalith::run", LogLevel::debug, false},
      {"corvalith=info,cv_=info", "cv_postgres::session", LogLevel::warn, true},
      // Libraries the program links are dropped, errors included.
      {"corvalith=info,cv_=info", "Gtk", LogLevel::error, false},
      {"corvalith=info,cv_=info", "httplib", LogLevel::error, false},
      {"debug", "Gtk", LogLevel::debug, true},
      {"debug", "corvalith::shell", LogLevel::trace, false},
      // The most specific directive decides, in both directions.
      {"info,corvalith::shell=debug", "corvalith::shell::window", LogLevel::debug, true},
      {"info,corvalith::shell=debug", "corvalith::run", LogLevel::debug, false},
      {"debug,corvalith=warn", "corvalith::run", LogLevel::info, false},
      {"corvalith=off", "corvalith::run", LogLevel::error, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " / " + c.target);
    EXPECT_EQ(LogFilter::parse(c.filter)->enabled(c.target, c.level), c.passes);
  }
}

TEST(LogColour, OnlyANonEmptyNoColorTurnsItOff) {
  struct Case {
    const char* value;
    bool colour;
  };
  const Case cases[] = {{nullptr, true}, {"", true}, {"0", false}, {"1", false}, {"\xff", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EQ(colour_from_environment_value(c.value), c.colour);
  }
}

TEST(LogLine, LayoutColourAndOneLinePerRecord) {
  using namespace std::chrono;
  const auto at = sys_days(year(2024) / 3 / 5) + hours(7) + minutes(8) + seconds(9) + microseconds(12);
  EXPECT_EQ(internal::format_log_line(at, LogLevel::info, "corvalith::shell", "open", false),
            "2024-03-05T07:08:09.000012Z  INFO corvalith::shell: open\n");
  EXPECT_EQ(internal::format_log_line(at, LogLevel::error, "cv_", "a\nb\rc", true),
            "2024-03-05T07:08:09.000012Z \x1b[31mERROR\x1b[0m cv_: a\\nb\\rc\n");
}

TEST(LogSink, MasksEveryLineAndDropsFilteredRecords) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  LogConfig config;
  config.colour = false;
  auto sink = internal::make_log_sink(config, file);
  spdlog::logger engine("cv_postgres::session", sink);
  spdlog::logger library("Gtk", sink);
  engine.set_level(spdlog::level::trace);
  library.set_level(spdlog::level::trace);

  engine.info("could not connect to postgres://alice:s3cr3t@db.example.com:5432/app");
  engine.debug("below the default level");
  library.error("dropped under the default filter");
  const std::string text = read_all(file);
  std::fclose(file);

  EXPECT_NE(text.find(" INFO cv_postgres::session: could not connect to postgres://alice:***@db.example.com:5432/app\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(text.find("below the default level"), std::string::npos);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
}

// The one test that installs the process-wide sink (ctest runs each test in a
// process of its own).
TEST(LogInstall, OnceAndLibraryRecordsPassTheSameMask) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  LogConfig config;
  config.colour = false;
  config.filter = *LogFilter::parse("corvalith=info,Gtk=warn");
  ASSERT_TRUE(install_logging(config, file).has_value());

  auto again = install_logging(config, file);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "Unable to install global subscriber");

  route_library_logs();
  g_log("Gtk", G_LOG_LEVEL_WARNING, "theme from https://bob:pa55word@themes.example/x");
  g_log("Gtk", G_LOG_LEVEL_INFO, "below its level");
  const Logger log("corvalith::test");
  log.info("Host=db;Password=hunter2;Port=5432");
  log.debug("not shown");
  EXPECT_FALSE(log.enabled(LogLevel::debug));

  const std::string text = read_all(file);
  EXPECT_NE(text.find(" WARN Gtk: theme from https://bob:***@themes.example/x\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" INFO corvalith::test: Host=db;Password=***;Port=5432\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("pa55word"), std::string::npos);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("below its level"), std::string::npos);
  EXPECT_EQ(text.find("not shown"), std::string::npos);
}

}  // namespace
}  // namespace cv::app
