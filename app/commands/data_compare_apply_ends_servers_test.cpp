// A data compare's apply into the test services' MariaDB through a proxy
// whose link to the target dies under one of the apply's statements, new
// connections still passing: ended by the silence bound (no statement
// time-out) or by the statement time-out, the words say nothing was changed,
// as the server shows, and say each thing once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <unistd.h>

#include <fmt/format.h>

#include "app/commands/query_test_util.hpp"
#include "core/testing/latency_proxy.hpp"
#include "core/testing/service_test_env.hpp"

namespace cv::app {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::SqliteCommands;

constexpr std::string_view kAcknowledged = R"({"acknowledged":true,"typed_name":"Prod"})";

class DataCompareApplyEnds : public ::testing::Test {
 protected:
  void run(const std::string& session, const std::string& sql) { db.run_ok(session, sql, kAcknowledged); }
  std::string side(const std::string& connection, const std::string& database, const std::string& table) {
    return fmt::format(R"({{"connection_id":"{}","database":"{}","schema":null,"table":"{}"}})", connection, database,
                       table);
  }

  // The test services' MariaDB as the compare's source: its password, a
  // scratch database made on it (`prefix` and the process id) and a session.
  struct Scratch {
    std::string password;
    std::string name;
    std::string source;
    std::string direct;
  };
  Scratch scratch_on(const ConnectionDraft& draft, std::string_view prefix) {
    const char* secret = std::getenv("CV_MARIADB_PASSWORD");
    Scratch made{secret != nullptr ? secret : "", fmt::format("{}_{}", prefix, ::getpid()), "", ""};
    made.source = db.save_connection(draft, made.password);
    made.direct = db.open(made.source);
    run(made.direct, fmt::format("drop database if exists {0}; create database {0}", made.name));
    return made;
  }

  // src with three rows and tgt with one that differs, made anew.
  void fresh_tables(const Scratch& scratch) {
    run(scratch.direct,
        fmt::format("drop table if exists {0}.src, {0}.tgt; "
                    "create table {0}.src (id int primary key, v varchar(20)) engine=InnoDB; "
                    "create table {0}.tgt (id int primary key, v varchar(20)) engine=InnoDB; "
                    "insert into {0}.src values (1, 'a'), (2, 'b'), (3, 'c'); "
                    "insert into {0}.tgt values (1, 'old')",
                    scratch.name));
  }

  SqliteCommands db;
};

TEST_F(DataCompareApplyEnds, AMariaDbApplyCutOffByADeadLinkSaysNothingWasChangedOnce) {
  std::optional<ConnectionDraft> draft = testing::test_mariadb_draft("MariaDB");
  if (!draft) CV_SKIP_OR_FAIL("CV_MARIADB_PORT not set");
  const Scratch made = scratch_on(*draft, "cv_dcae");
  const auto& [password, scratch, source, direct] = made;
  struct Case {
    const char* name;
    std::uint32_t timeout_secs;
    const char* needle;  // the statement whose link dies
    // What each new connection's sign-in takes once the link died: a loaded
    // machine's, within the connect time-out.
    std::chrono::milliseconds sign_in;
    std::string message;  // {}: the silence told, in seconds
    std::string detail;
  };
  const std::string ended =
      "Its session was then ended on the server, which rolled the changes back: nothing of this batch was saved; a "
      "table that cannot roll back, such as a MyISAM table, keeps its own.";
  const Case cases[] = {
      {"no statement time-out, mid-INSERT", 0, "INSERT", 0ms,
       fmt::format("The server did not answer for {{}} s. {}", ended), ""},
      {"no statement time-out, mid-INSERT, slow sign-ins", 0, "INSERT", 1000ms,
       fmt::format("The server did not answer for {{}} s. {}", ended), ""},
      {"statement time-out, the COMMIT lost", 2, "COMMIT", 0ms,
       fmt::format("A change to {}.tgt did not end within the statement timeout of 2 s; the "
                   "connection to the target "
                   "was closed. Its session was then ended on the server: nothing was changed.",
                   scratch),
       fmt::format("The server did not answer within the statement timeout of 2 s; the connection "
                   "was closed. {}",
                   ended)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_tables(made);
    ASSERT_TRUE(
        db.commands.call("save_settings", fmt::format(R"({{"settings":{{"timeout_secs":{}}}}})", c.timeout_secs)).ok);
    cv::testing::LatencyProxy link(draft->config.host, draft->config.port, 0ms);
    ConnectionDraft far = *draft;
    far.config.host = "127.0.0.1";
    far.config.port = link.port();
    // The silence bound: this and a grace.
    far.config.connect_timeout_secs = 2;
    const std::string target = db.save_connection(far, password);
    const CommandOutcome compared = db.commands.call(
        "data_compare", fmt::format(R"({{"source":{},"target":{},"options":{{}},"jobId":"compare"}})",
                                    side(source, scratch, "src"), side(target, scratch, "tgt")));
    ASSERT_TRUE(compared.ok) << compared.json;
    const std::string id = json::parse(compared.json)->find("compare_id")->as_string();
    link.stall_when_sent(c.needle);
    link.slow_connects(c.sign_in);
    const auto started = std::chrono::steady_clock::now();
    const CommandOutcome applied = db.commands.call(
        "data_compare_apply",
        fmt::format(R"({{"compareId":"{}","kinds":[true,true,true],"jobId":"apply","confirmation":{}}})", id,
                    kAcknowledged));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    ASSERT_FALSE(applied.ok) << applied.json;
    const json::Value error = *json::parse(applied.json);
    EXPECT_EQ(error.find("kind")->as_string(), "timeout") << applied.json;
    const std::string message = error.find("message")->as_string();
    if (c.message.find("{}") == std::string::npos) {
      EXPECT_EQ(message, c.message);
    } else {
      // The silence as it lasted: its bound (the connect time-out and a
      // grace of 3 s), the ask apart whether the server still works on the
      // batch, which a slow sign-in lengthens up to the connect time-out,
      // and a loaded machine's second.
      const std::size_t at = c.message.find("{}");
      ASSERT_TRUE(message.starts_with(c.message.substr(0, at))) << message;
      std::size_t digits = 0;
      const int silent = std::stoi(message.substr(at), &digits);
      EXPECT_GE(silent, 5) << message;
      EXPECT_LE(silent, 8) << message;
      EXPECT_EQ(message.substr(at + digits), c.message.substr(at + 2));
    }
    if (!c.detail.empty()) {
      EXPECT_EQ(error.find("detail")->as_string(), c.detail);
    }
    // As the words say.
    EXPECT_EQ(db.scalar(direct, fmt::format("select group_concat(id, v order by id) from {}.tgt", scratch)), "1old");
  }
  run(direct, fmt::format("drop database if exists {}", scratch));
}

// The same apply whose link to the target is reset under one of its
// statements: the words keep the lost connection's code (Reconnect), and
// say which table, what was saved (the server, which the statement never
// reached, shows nothing) and to compare again.
TEST_F(DataCompareApplyEnds, AMariaDbApplyWhoseLinkIsResetSaysWhatWasSaved) {
  std::optional<ConnectionDraft> draft = testing::test_mariadb_draft("MariaDB");
  if (!draft) CV_SKIP_OR_FAIL("CV_MARIADB_PORT not set");
  const Scratch made = scratch_on(*draft, "cv_dcar");
  const auto& [password, scratch, source, direct] = made;
  struct Case {
    const char* name;
    const char* needle;  // the statement whose link is reset
    std::string message;
  };
  const Case cases[] = {
      {"mid-INSERT", "INSERT",
       fmt::format("The connection to the target was lost while the apply changed {}.tgt, before "
                   "its changes were "
                   "committed: nothing of this batch was saved, since the server rolls back the "
                   "transaction of a "
                   "connection that is gone. Compare again to see what is left to change.",
                   scratch)},
      {"the COMMIT", "COMMIT",
       fmt::format("The connection to the target was lost while the changes to {}.tgt were "
                   "committed: whether the "
                   "server saved them is not known. Compare again to see what is left to change.",
                   scratch)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_tables(made);
    cv::testing::LatencyProxy link(draft->config.host, draft->config.port, 0ms);
    ConnectionDraft far = *draft;
    far.config.host = "127.0.0.1";
    far.config.port = link.port();
    const std::string target = db.save_connection(far, password);
    const CommandOutcome compared = db.commands.call(
        "data_compare",
        fmt::format(R"({{"source":{},"target":{},"options":{{}},"jobId":"compare"}})",
                    side(source, scratch, "src"), side(target, scratch, "tgt")));
    ASSERT_TRUE(compared.ok) << compared.json;
    const std::string id = json::parse(compared.json)->find("compare_id")->as_string();
    link.reset_when_sent(c.needle);
    const CommandOutcome applied = db.commands.call(
        "data_compare_apply",
        fmt::format(
            R"({{"compareId":"{}","kinds":[true,true,true],"jobId":"apply","confirmation":{}}})",
            id, kAcknowledged));
    ASSERT_FALSE(applied.ok) << applied.json;
    const json::Value error = *json::parse(applied.json);
    EXPECT_EQ(error.find("code")->as_string(), "CONNECTION_LOST") << applied.json;
    EXPECT_EQ(error.find("message")->as_string(), c.message) << applied.json;
    EXPECT_EQ(error.find("action")->as_string(), "Reconnect to open a new connection.")
        << applied.json;
    // The statement never reached the server: nothing changed there.
    EXPECT_EQ(db.scalar(direct,
                        fmt::format("select group_concat(id, v order by id) from {}.tgt", scratch)),
              "1old");
  }
  run(direct, fmt::format("drop database if exists {}", scratch));
}

}  // namespace
}  // namespace cv::app
