// The writes of a grid Save, an account change, an import and a data
// compare's apply into the test services' MariaDB, sent as the window sends
// them, through a proxy that holds the connection their batch opens: the
// connect never taken, or the sign-in stalled. Their cancel (cancel_query
// for the Save and the account change, cancel_transfer for the jobs) ends
// the command at once in cancelled words, not at the connect time-out, and
// nothing is written.
#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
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

constexpr std::string_view kAcknowledged = R"({"acknowledged":true,"typed_name":"Prod"})";
// Far past the cancel's bound: a cancel that waits for the connect shows.
constexpr std::uint32_t kConnectTimeoutSecs = 15;
// Room for the dispatch of the command and its cancel on a loaded machine.
constexpr auto kCancelBound = 3s;

// How the proxy holds the batch's connection.
enum class Hold : std::uint8_t { connect, sign_in, third_connection };

struct Case {
  const char* name;
  Hold hold;
  // The command, given the far session and the compare's id; its cancel.
  std::function<std::pair<std::string, std::string>(const std::string& session,
                                                    const std::string& compare)>
      send;
  std::function<std::pair<std::string, std::string>(const std::string& session)> cancel;
  std::string message;
  // An import answers its stop in its outcome, not as an error.
  bool in_outcome = false;
  // An account change, which creates the account kAccount.
  bool account = false;
};

constexpr std::string_view kAccount = "cv_bcc_account";

class BatchConnectCancel : public ::testing::Test {
 protected:
  void run(const std::string& session, const std::string& sql) {
    db.run_ok(session, sql, kAcknowledged);
  }

  SqliteCommands db;
};

TEST_F(BatchConnectCancel, ACancelEndsTheWritesWhileTheirConnectionOpens) {
  std::optional<ConnectionDraft> draft = testing::test_mariadb_draft("MariaDB");
  if (!draft) CV_SKIP_OR_FAIL("CV_MARIADB_PORT not set");
  const char* secret = std::getenv("CV_MARIADB_PASSWORD");
  const std::string password = secret != nullptr ? secret : "";
  const std::string scratch = fmt::format("cv_bcc_{}", ::getpid());
  const std::string source = db.save_connection(*draft, password);
  const std::string direct = db.open(source);
  run(direct, fmt::format("drop database if exists {0}; create database {0}; "
                          "create table {0}.src (id int primary key, v varchar(20)) engine=InnoDB; "
                          "insert into {0}.src values (1, 'new'), (2, 'new')",
                          scratch));
  const std::string csv = (db.commands.fixture.folder.path() / "rows.csv").string();
  std::ofstream(csv) << "id,v\n1,new\n2,new\n";
  const std::string object =
      fmt::format(R"({{"kind":"table","name":"tgt","schema":null,"database":"{}"}})", scratch);
  const auto save = [&](const std::string& session, const std::string&) {
    return std::make_pair(
        std::string("apply_changes"),
        fmt::format(
            R"({{"sessionId":"{}","object":{},"changes":[{{"op":"update","key":[{{"column":"id","value":"1"}}],)"
            R"("values":[{{"column":"v","value":"new"}}]}}],"fullRow":false,"confirmation":{}}})",
            session, object, kAcknowledged));
  };
  const auto import = [&](const std::string& session, const std::string&) {
    return std::make_pair(
        std::string("import_data"),
        fmt::format(
            R"({{"sessionId":"{}","object":{},"source":{{"type":"csv","path":{},"options":{{}}}},)"
            R"("mapping":[{{"column":"id","field":0,"key":null}},{{"column":"v","field":1,"key":null}}],)"
            R"("options":null,"jobId":"writes","confirmation":{}}})",
            session, object, SqliteCommands::quoted(csv), kAcknowledged));
  };
  const auto apply = [&](const std::string&, const std::string& compare) {
    return std::make_pair(
        std::string("data_compare_apply"),
        fmt::format(
            R"({{"compareId":"{}","kinds":[true,true,true],"jobId":"writes","confirmation":{}}})",
            compare, kAcknowledged));
  };
  const auto create_account = [](const std::string& session, const std::string&) {
    return std::make_pair(
        std::string("apply_user_change"),
        fmt::format(
            R"({{"sessionId":"{}","change":{{"op":"create","account":{{"name":"{}","host":"%"}},)"
            R"("role":false,"password":null,"attributes":{{"flags":[],"connection_limit":null,)"
            R"("valid_until":null,"locked":null,"expire_password":false,"limits":null}},)"
            R"("member_of":[]}},"confirmation":{}}})",
            session, kAccount, kAcknowledged));
  };
  const auto cancel_query = [](const std::string& session) {
    return std::make_pair(std::string("cancel_query"),
                          fmt::format(R"({{"sessionId":"{}"}})", session));
  };
  const auto cancel_transfer = [](const std::string&) {
    return std::make_pair(std::string("cancel_transfer"), std::string(R"({"jobId":"writes"})"));
  };
  const std::string saved_none = "The changes were cancelled; nothing was saved.";
  const Case cases[] = {
      {"a grid save, the connect untaken", Hold::connect, save, cancel_query, saved_none},
      {"a grid save, the sign-in stalled", Hold::sign_in, save, cancel_query, saved_none},
      {"an account change, the sign-in stalled", Hold::sign_in, create_account, cancel_query,
       "The account change was cancelled; nothing was changed.", false, true},
      {"an import, the connect untaken", Hold::connect, import, cancel_transfer,
       "The transfer was cancelled. 0 rows were committed before this.", true},
      {"an import, the sign-in stalled", Hold::sign_in, import, cancel_transfer,
       "The transfer was cancelled. 0 rows were committed before this.", true},
      // The apply opens its own session on the target and reads its table
      // over a second connection; the batch's is the third.
      {"a compare's apply, its connection untaken", Hold::third_connection, apply, cancel_transfer,
       "The transfer was cancelled."},
  };
  testing::DispatchedCommands shell(db.commands.fixture.state);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(direct,
        fmt::format("drop table if exists {0}.tgt; "
                    "create table {0}.tgt (id int primary key, v varchar(20)) engine=InnoDB; "
                    "insert into {0}.tgt values (1, 'old')",
                    scratch));
    cv::testing::LatencyProxy link(draft->config.host, draft->config.port, 0ms);
    ConnectionDraft far = *draft;
    far.config.host = "127.0.0.1";
    far.config.port = link.port();
    far.config.connect_timeout_secs = kConnectTimeoutSecs;
    const std::string target = db.save_connection(far, password);
    const std::string session = db.open(target);
    // The table's structure is read and kept, as the grid's page does
    // before a Save.
    db.ok("table_structure", fmt::format(R"({{"sessionId":"{}","object":{}}})", session, object));
    std::string compare;
    if (c.hold == Hold::third_connection) {
      const std::string side =
          R"({{"connection_id":"{}","database":"{}","schema":null,"table":"{}"}})";
      // Kept by the shell's compare registry, where the apply looks.
      const CommandOutcome compared =
          shell
              .send("data_compare",
                    fmt::format(R"({{"source":{},"target":{},"options":{{}},"jobId":"compare"}})",
                                fmt::format(fmt::runtime(side), source, scratch, "src"),
                                fmt::format(fmt::runtime(side), target, scratch, "tgt")))
              .get();
      ASSERT_TRUE(compared.ok) << compared.json;
      compare = json::parse(compared.json)->find("compare_id")->as_string();
    }
    const std::size_t opened = link.openings().size();
    switch (c.hold) {
      case Hold::connect:
        link.hold_connects();
        break;
      case Hold::sign_in:
        // The handshake answer names the user: it is held, as is all after it.
        link.stall_all_when_sent(far.config.username);
        break;
      case Hold::third_connection:
        link.stall_link(opened + 2);
        break;
    }
    const auto [name, args] = c.send(session, compare);
    std::future<CommandOutcome> writing = shell.send(name, args);
    // The batch's connection is on the link, and waits there.
    const auto reached = [&] {
      const std::vector<std::string> links = link.openings();
      switch (c.hold) {
        case Hold::connect:
          return true;
        case Hold::sign_in:
          return links.size() > opened &&
                 links.back().find(far.config.username) != std::string::npos;
        case Hold::third_connection:
          return links.size() > opened + 2;
      }
      return false;
    };
    for (const auto until = Clock::now() + 10s; !reached() && Clock::now() < until;)
      std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(reached()) << "the batch's connection never reached the link";
    ASSERT_EQ(writing.wait_for(0ms), std::future_status::timeout) << writing.get().json;
    const auto [stop, stop_args] = c.cancel(session);
    const auto cancelled_at = Clock::now();
    EXPECT_EQ(db.commands.call(stop, stop_args).json, "true");
    ASSERT_EQ(writing.wait_for(std::chrono::seconds(kConnectTimeoutSecs + 10)),
              std::future_status::ready);
    const auto took = Clock::now() - cancelled_at;
    const CommandOutcome ended = writing.get();
    EXPECT_LT(took, kCancelBound)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
        << " ms after the cancel: " << ended.json;
    const json::Value reply = *json::parse(ended.json);
    if (c.in_outcome) {
      ASSERT_TRUE(ended.ok) << ended.json;
      const json::Value& outcome = *reply.find("value");
      EXPECT_TRUE(outcome.find("stopped")->as_bool()) << ended.json;
      EXPECT_EQ(outcome.find("message")->as_string(), c.message) << ended.json;
    } else {
      ASSERT_FALSE(ended.ok) << ended.json;
      EXPECT_EQ(reply.find("kind")->as_string(), "cancelled") << ended.json;
      EXPECT_EQ(reply.find("message")->as_string(), c.message) << ended.json;
    }
    EXPECT_EQ(db.scalar(direct,
                        fmt::format("select group_concat(id, v order by id) from {}.tgt", scratch)),
              "1old");
    if (c.account) {
      EXPECT_EQ(db.scalar(direct, fmt::format("select count(*) from mysql.user where user = '{}'",
                                              kAccount)),
                "0")
          << "the cancelled change created the account";
    }
  }
  run(direct, fmt::format("drop database if exists {}", scratch));
}

}  // namespace
}  // namespace cv::app
