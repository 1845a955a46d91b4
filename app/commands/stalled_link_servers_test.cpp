// Reads the user waits on, against the test services' MariaDB behind a
// proxy whose link stops delivering part way (the server has answered, or
// finished sending its rows): a grid page, an export and the accounts end
// within the statement time-out and a few seconds, under the lost-link
// code, in words that say the link went silent, not that the statement ran
// long; an export keeps no part of its file.
#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/commands/query_dispatch_test_util.hpp"
#include "app/commands/query_test_util.hpp"
#include "core/testing/latency_proxy.hpp"
#include "core/testing/service_test_env.hpp"

namespace cv::app {
namespace {

using namespace std::chrono_literals;
using testing::SqliteCommands;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kTimeoutSecs = 6;
constexpr std::uint32_t kConnectSecs = 5;
constexpr std::string_view kAcknowledged = R"({"acknowledged":true,"typed_name":"Prod"})";
// Rows of half a kilobyte that the server makes for some 2 s, so that the
// link can stop among them and the server still finishes well within the
// time-out.
constexpr std::string_view kRows =
    "select seq, repeat('x', 500) as v from mysql.seq_1_to_2000 where sleep(0.001) = 0";

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(StalledLink, AReadWhoseLinkStopsDeliveringEndsAtTheTimeOutInTheLostLinksWords) {
  std::optional<ConnectionDraft> draft = testing::test_mariadb_draft("MariaDB");
  if (!draft) CV_SKIP_OR_FAIL("CV_MARIADB_PORT not set");
  SqliteCommands db;
  ASSERT_TRUE(db.commands
                  .call("save_settings",
                        fmt::format(R"({{"settings":{{"timeout_secs":{}}}}})", kTimeoutSecs))
                  .ok);
  const char* secret = std::getenv("CV_MARIADB_PASSWORD");
  const std::string password = secret != nullptr ? secret : "";
  const std::string scratch = fmt::format("cv_stall_{}", ::getpid());
  const std::string direct = db.open(db.save_connection(*draft, password));
  db.run_ok(
      direct,
      fmt::format("drop database if exists {0}; create database {0}; create view {0}.slow as {1}",
                  scratch, kRows),
      kAcknowledged);
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / fmt::format("cv-stalled-link-{}", ::getpid());
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::filesystem::path file = folder / "rows.csv";

  const std::string lost_rows = fmt::format(
      "The rows stopped coming part way: nothing more arrived within the statement timeout of "
      "{} s, though asked over a new connection the server shows the statement finished. The "
      "link to the server stopped delivering the rows, so the connection to it was closed.",
      kTimeoutSecs);
  struct Case {
    const char* name;
    std::string command;
    // The command's arguments for the session.
    std::function<std::string(const std::string&)> args;
    // Bytes of the reply that pass before the link stops; none: the link
    // stops before the command, once it has answered once.
    std::optional<std::size_t> stall_after;
    std::string message;
  };
  const Case cases[] = {
      {"a grid page", "table_page",
       [&](const std::string& session) {
         return fmt::format(
             R"({{"sessionId":"{0}","request":{{"object":{{"kind":"view","name":"slow","schema":"{1}","database":"{1}"}},)"
             R"("sort":null,"offset":0,"limit":1000,"filter":null,"matches":[],"searches":[],"conditions":[],)"
             R"("match_any":false}}}})",
             session, scratch);
       },
       100000, lost_rows},
      {"an export over an older file", "export_data",
       [&](const std::string& session) {
         return fmt::format(
             R"({{"sessionId":"{}","source":{{"type":"query","sql":{}}},"format":"csv","options":{{}},)"
             R"("path":"{}","jobId":"stalled-export","replace":true}})",
             session, SqliteCommands::quoted(kRows), file.string());
       },
       300000, lost_rows + " No part of the file was kept."},
      {"the accounts", "user_accounts",
       [](const std::string& session) { return fmt::format(R"({{"sessionId":"{}"}})", session); },
       std::nullopt,
       fmt::format("The server did not answer within the statement timeout of {} s; the connection "
                   "was closed.",
                   kTimeoutSecs)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::ofstream older(file, std::ios::binary | std::ios::trunc);
      older << "older\n";
    }
    auto link =
        std::make_unique<cv::testing::LatencyProxy>(draft->config.host, draft->config.port, 0ms);
    ConnectionDraft far = *draft;
    far.name = "far";
    far.config.host = "127.0.0.1";
    far.config.port = link->port();
    far.config.connect_timeout_secs = kConnectSecs;
    const std::string session = db.open(db.save_connection(far, password));
    testing::DispatchedCommands shell(db.commands.fixture.state);
    if (!c.stall_after) {
      // Its connection is kept for the next call, which the link holds.
      const CommandOutcome first = shell.send(c.command, c.args(session)).get();
      ASSERT_TRUE(first.ok) << first.json;
      link->stall_open();
    }
    const std::size_t before = link->passed_to_clients();
    const Clock::time_point start = Clock::now();
    std::future<CommandOutcome> reading = shell.send(c.command, c.args(session));
    if (c.stall_after) {
      for (const Clock::time_point until = start + 10s;
           link->passed_to_clients() < before + *c.stall_after && Clock::now() < until;) {
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_GE(link->passed_to_clients(), before + *c.stall_after) << "the rows never came";
      ASSERT_EQ(reading.wait_for(0ms), std::future_status::timeout) << "the rows all came";
      link->stall_open();
    }
    const bool ended = reading.wait_for(40s) == std::future_status::ready;
    const auto took = Clock::now() - start;
    if (!ended) link.reset();  // frees the wait
    ASSERT_TRUE(ended) << "the read waited on";
    const CommandOutcome outcome = reading.get();
    ASSERT_FALSE(outcome.ok) << outcome.json;
    const json::Value error = *json::parse(outcome.json);
    EXPECT_EQ(error.find("kind")->as_string(), "timeout") << outcome.json;
    const json::Value* code = error.find("code");
    EXPECT_TRUE(code != nullptr && code->is_string() && code->as_string() == "CONNECTION_LOST")
        << outcome.json;
    EXPECT_EQ(error.find("message")->as_string(), c.message) << outcome.json;
    // The time-out, its grace, the ask apart and a loaded machine's second.
    EXPECT_GE(took, std::chrono::seconds(kTimeoutSecs));
    EXPECT_LT(took, std::chrono::seconds(kTimeoutSecs) + 5s)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    // Nothing of a read cut off is left as if whole: the older file stays
    // as it was, and no partial file is left beside it.
    EXPECT_EQ(file_text(file), "older\n");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
      ++entries;
    EXPECT_EQ(entries, 1u) << "a partial file was left";
  }
  std::filesystem::remove_all(folder);
  db.run_ok(direct, fmt::format("drop database if exists {}", scratch), kAcknowledged);
}

}  // namespace
}  // namespace cv::app
