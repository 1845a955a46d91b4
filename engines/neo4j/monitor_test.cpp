// The Neo4j activity monitor against the Query API fake.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <fmt/format.h>

#include "core/json/writer.hpp"
#include "engines/neo4j/test_session.hpp"
#include "tests/fakes/neo4j_fake.hpp"

namespace cv::neo4j {
namespace {

using namespace std::chrono_literals;
using cv::testing::Neo4jFake;

constexpr const char* kMonitor =
    "SHOW TRANSACTIONS YIELD transactionId, username, database, clientAddress, status, elapsedTime, "
    "currentQuery, waitTime, activeLockCount";

std::shared_ptr<Neo4jSession> open_session(Neo4jFake& fake) { return open_fake_session(fake); }

std::string text(std::string_view value) { return fmt::format(R"({{"$type":"String","_value":"{}"}})", value); }
std::string duration(std::string_view value) { return fmt::format(R"({{"$type":"Duration","_value":"{}"}})", value); }

std::string transaction_row(std::string_view id, std::string_view status, std::string_view elapsed,
                            std::string_view query, std::string_view wait, std::string_view locks) {
  return fmt::format(R"([{},{},{},{},{},{},{},{},{{"$type":"Integer","_value":"{}"}}])", text(id), text("alice"),
                     text(id.substr(0, id.find('-'))), text("10.0.0.1:5000"), text(status), duration(elapsed),
                     text(query), duration(wait), locks);
}

TEST(Neo4jMonitorIds, TransactionNumbersComeAfterTheLastDash) {
  struct Case {
    std::string id;
    std::optional<std::int64_t> number;
  };
  const Case cases[] = {
      {"neo4j-transaction-17", 17}, {"my-db-transaction-+5", 5}, {"x--3", 3}, {"42", 42},
      {"neo4j-transaction-", std::nullopt}, {"neo4j-transaction-1a", std::nullopt},
      {"neo4j-transaction-99999999999999999999", std::nullopt}, {"neo4j-transaction-+", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(transaction_number(c.id), c.number) << c.id;
}

TEST(Neo4jMonitor, TransactionsBecomeProcessesAndASharedNumberCannotBeKilled) {
  Neo4jFake fake;
  auto session = open_session(fake);
  ASSERT_TRUE(session);
  const std::string long_query(5000, 'q');
  const std::string rows = fmt::format(
      "[{},{},{},{},{},{}]", transaction_row("neo4j-transaction-17", "Running", "PT12.5S", "MATCH (n) RETURN n", "PT0S", "0"),
      transaction_row("system-transaction-17", "Blocked", "PT1S", "SHOW USERS", "PT0.25S", "3"),
      transaction_row("neo4j-transaction-18", "Running", "PT2S", long_query, "PT0S", "3"),
      transaction_row("neo4j-transaction-19", "Running", "PT30S", "", "PT0S", "0"),
      transaction_row("neo4j-transaction-x", "Running", "PT1S", "RETURN 1", "PT0S", "0"),
      transaction_row("neo4j-transaction-20", "Running", "PT0S", std::string(kMonitor).substr(0, 60), "PT0S", "0"));
  json::Value script = json::Value::object();
  json::Value reply = json::Value::object();
  reply.add("fields", *json::parse("[]"));
  reply.add("values", *json::parse(rows));
  script.add(kMonitor, reply);
  fake.script(json::to_json(script));

  auto snapshot = session->snapshot(10);
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  ASSERT_EQ(snapshot->processes.size(), 4u);
  const ProcessInfo& running = snapshot->processes[0];
  EXPECT_EQ(running.pid, 17);
  EXPECT_EQ(running.duration_ms, 12500);
  EXPECT_TRUE(running.active);
  EXPECT_EQ(running.wait, std::nullopt);
  EXPECT_EQ(running.database, "neo4j");
  EXPECT_EQ(running.client, "10.0.0.1:5000");
  EXPECT_EQ(snapshot->processes[1].pid, 17);
  EXPECT_EQ(snapshot->processes[1].wait, "waiting 250 ms · 3 locks");
  EXPECT_FALSE(snapshot->processes[1].active);
  EXPECT_EQ(snapshot->processes[2].wait, "3 locks");
  EXPECT_EQ(snapshot->processes[2].query, std::string(4000, 'q') + "…");
  EXPECT_FALSE(snapshot->processes[3].active);
  EXPECT_EQ(snapshot->processes[3].query, std::nullopt);
  EXPECT_EQ(snapshot->active_queries, 2);
  EXPECT_EQ(snapshot->long_running, 1);
  EXPECT_EQ(snapshot->blocked, 1);
  EXPECT_EQ(snapshot->version, "Neo4j 5.26.0 (enterprise)");
  EXPECT_EQ(snapshot->unavailable,
            std::vector<std::string>{"Connection counts are not available through the Query API."});

  fake.reset();
  auto ambiguous = session->kill_process(17, false);
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(ambiguous.error().message,
            "Transactions of several databases have the number 17; end the one you mean from the editor with "
            "TERMINATE TRANSACTION '<database>-transaction-17'.");
  EXPECT_TRUE(fake.requests().as_array().empty());
  auto unseen = session->kill_process(99, true);
  ASSERT_TRUE(unseen) << unseen.error().message;
  EXPECT_FALSE(*unseen);
  const json::Value sent = fake.requests().as_array().back();
  EXPECT_EQ(sent.find("statement")->as_string(), "TERMINATE TRANSACTION $id YIELD message RETURN message");
  EXPECT_EQ(json::to_json(*sent.find("parameters")), R"({"id":{"$type":"String","_value":"neo4j-transaction-99"}})");
  EXPECT_TRUE(sent.find("accessMode")->is_null());
}

TEST(Neo4jMonitor, ARunningStatementOfAnotherSessionIsListedAndEnded) {
  Neo4jFake fake;
  auto watcher = open_session(fake);
  auto worker = open_session(fake);
  ASSERT_TRUE(watcher && worker);
  fake.script(R"j({"CALL slow()": {"hold": 20}})j");
  auto running = std::async(std::launch::async, [&] { return worker->execute("CALL slow()", {}, 10, 0); });
  std::this_thread::sleep_for(300ms);
  auto snapshot = watcher->snapshot(3600);
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  ASSERT_EQ(snapshot->processes.size(), 1u);
  const ProcessInfo& held = snapshot->processes[0];
  EXPECT_TRUE(held.query->ends_with("CALL slow()"));
  EXPECT_TRUE(held.active);
  auto killed = watcher->kill_process(held.pid, true);
  ASSERT_TRUE(killed) << killed.error().message;
  EXPECT_TRUE(*killed);
  Result<StatementResult> result = running.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::cancelled);
  EXPECT_EQ(result.error().code, "Neo.ClientError.Transaction.Terminated");
}

TEST(Neo4jMonitor, SettingsAreSearchedInLowerCaseAndGroupedByTheirFirstPart) {
  Neo4jFake fake;
  auto session = open_session(fake);
  ASSERT_TRUE(session);
  auto settings = session->server_settings(std::string("DB.\"Trans"));
  ASSERT_TRUE(settings) << settings.error().message;
  ASSERT_EQ(settings->size(), 1u);
  EXPECT_EQ(settings->at(0).name, "db.transaction.timeout");
  EXPECT_EQ(settings->at(0).category, "db");
  EXPECT_EQ(json::to_json(*fake.requests().as_array().back().find("parameters")),
            R"({"s":{"$type":"String","_value":"db.trans"}})");
  auto all = session->server_settings(std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 4u);
  EXPECT_EQ(all->front().description, std::nullopt);
  EXPECT_EQ(all->front().category, "browser");
}

TEST(Neo4jMonitor, LargestLabelsComeByNodeCount) {
  Neo4jFake fake;
  auto session = open_session(fake);
  ASSERT_TRUE(session);
  fake.graph("counted", R"({"nodes": [{"id": 0, "labels": ["A"], "props": {}}, {"id": 1, "labels": ["C"], "props": {}},
      {"id": 2, "labels": ["C"], "props": {}}, {"id": 3, "labels": ["B"], "props": {}}, {"id": 4, "labels": ["B"], "props": {}}]})");
  struct Case {
    std::uint32_t limit;
    std::vector<std::string> labels;
  };
  const Case cases[] = {{2, {"B", "C"}}, {5, {"B", "C", "A"}}, {0, {}}};
  for (const Case& c : cases) {
    auto largest = session->largest_tables("counted", c.limit);
    ASSERT_TRUE(largest) << largest.error().message;
    std::vector<std::string> names;
    for (const TableSizeEntry& e : *largest) names.push_back(e.object.name);
    EXPECT_EQ(names, c.labels) << c.limit;
  }
  EXPECT_EQ(session->largest_tables("counted", 1)->at(0).rows, 2);
}

}  // namespace
}  // namespace cv::neo4j
