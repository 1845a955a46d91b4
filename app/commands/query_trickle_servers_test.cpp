// A run on the test services' PostgreSQL whose every reply trickles in, a
// byte every half second, through a proxy: the run ends near its statement
// time-out and its headline says the program closed the connection at that
// time-out, not that the connection was lost.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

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

TEST(QueryTrickle, ARunWhoseRepliesTrickleEndsAtItsTimeOutInThoseWords) {
  std::optional<ConnectionDraft> draft = testing::test_postgres_draft("PG");
  if (!draft) CV_SKIP_OR_FAIL("CV_PG_PORT not set");
  const char* statements[] = {
      "select 1",
      "select repeat('x', 100) || g as v from generate_series(1, 200) g",
  };
  for (const char* sql : statements) {
    SCOPED_TRACE(sql);
    SqliteCommands db;
    ASSERT_TRUE(db.commands.call("save_settings", R"({"settings":{"timeout_secs":2}})").ok);
    cv::testing::LatencyProxy link(draft->config.host, draft->config.port, 0ms);
    ConnectionDraft far = *draft;
    far.config.host = "127.0.0.1";
    far.config.port = link.port();
    const std::string session = db.open(db.save_connection(far, std::nullopt));
    ASSERT_EQ(db.scalar(session, "select 1"), "1");
    link.trickle(0, 500ms);
    testing::DispatchedCommands shell(db.commands.fixture.state);
    const Clock::time_point start = Clock::now();
    std::future<CommandOutcome> running = shell.send("run_sql", db.run_args(session, sql, "null"));
    ASSERT_EQ(running.wait_for(20s), std::future_status::ready) << "the run did not end";
    EXPECT_LT(Clock::now() - start, 2s + 5s);
    const CommandOutcome outcome = running.get();
    std::string message;
    if (outcome.ok) {
      const json::Value reply = *json::parse(outcome.json);
      const json::Value& first = reply.find("value")->find("outcomes")->as_array().front();
      ASSERT_FALSE(first.find("error")->is_null()) << outcome.json;
      message = first.find("error")->find("message")->as_string();
    } else {
      message = json::parse(outcome.json)->find("message")->as_string();
    }
    EXPECT_EQ(message, "The server's reply did not end within the statement timeout of 2 s; the connection was closed.")
        << outcome.json;
  }
}

}  // namespace
}  // namespace cv::app
