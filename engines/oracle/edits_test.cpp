// Grid edits on the edit connection: one transaction, rows checked, nothing
// kept of a failed batch, and a dead kept connection replaced once.
#include <gtest/gtest.h>

#include "core/json/value.hpp"
#include "engines/oracle/factory.hpp"
#include "engines/oracle/test_util.hpp"

namespace cv::oracle {
namespace {

using nlohmann::json;
using testing::FakeOracle;

// Every statement binds the single value "v" and by default must change exactly one row. Passing
// nullopt lifts the row check.
PlannedStatement edit(std::string sql, std::optional<std::uint64_t> expected = 1) {
  PlannedStatement s;
  s.sql = std::move(sql);
  s.params.push_back(ParamValue("v"));
  s.expected_rows = expected;
  return s;
}

// Builds the fake server's script: for each SQL text, the row count it reports when that text
// runs.
json counts(std::initializer_list<std::pair<const char*, int>> entries) {
  json out = json::array();
  for (const auto& [sql, n] : entries) out.push_back({{"sql", sql}, {"count", n}});
  return out;
}

// A gtest ASSERT needs a void function, so a failed connect is recorded with EXPECT and returned
// as null; callers assert on the pointer before using it.
std::shared_ptr<EngineSession> connect(ConnectRequest request = FakeOracle::request()) {
  Result<std::shared_ptr<EngineSession>> s = OracleFactory().connect(request);
  EXPECT_TRUE(s) << (s ? "" : s.error().message);
  return s ? *s : nullptr;
}

TEST(OracleEdits, OneTransactionWithCheckedRowCounts) {
  // The counts drive the cases below: id 9 matches no row and the DELETE matches two, while edit()
  // expects one. Ids 4 and 5 would succeed if they were reached, so their absence from the log
  // shows that the batch stopped at id 3.
  json statements = counts({{"UPDATE t SET a = :1 WHERE id = 1", 1},
                            {"UPDATE t SET a = :1 WHERE id = 2", 1},
                            {"UPDATE t SET a = :1 WHERE id = 4", 1},
                            {"UPDATE t SET a = :1 WHERE id = 5", 1},
                            {"UPDATE t SET a = :1 WHERE id = 9", 0},
                            {"DELETE FROM t WHERE a = :1", 2}});
  statements.push_back({{"sql", "UPDATE t SET a = :1 WHERE id = 3"},
                        {"error", {{"code", 1}, {"message", "ORA-00001: unique constraint (APP.T_U) violated"}}}});
  FakeOracle fake(json{{"statements", statements}});
  auto session = connect();
  ASSERT_TRUE(session);
  // The editor holds a transaction open on its own connection meanwhile.
  ASSERT_TRUE(session->execute("SET TRANSACTION READ WRITE", {}, 10, 0));
  // No edit has run yet, so the newest logon is the editor's connection. Its sid is compared with
  // that of every commit below.
  const std::int64_t editor_sid = fake.calls("logon").back()["sid"];

  // An empty error means that the batch must be applied; message is then unused.
  struct Case {
    const char* name;
    std::vector<PlannedStatement> batch;
    std::optional<ErrorKind> error;
    std::string message;
  } cases[] = {
      {"all rows matched", {edit("UPDATE t SET a = :1 WHERE id = 1"), edit("UPDATE t SET a = :1 WHERE id = 2")}, {}, ""},
      {"the third of five fails",
       {edit("UPDATE t SET a = :1 WHERE id = 1"), edit("UPDATE t SET a = :1 WHERE id = 2"),
        edit("UPDATE t SET a = :1 WHERE id = 3"), edit("UPDATE t SET a = :1 WHERE id = 4"),
        edit("UPDATE t SET a = :1 WHERE id = 5")},
       ErrorKind::constraint, "unique constraint (APP.T_U) violated"},
      {"a vanished row", {edit("UPDATE t SET a = :1 WHERE id = 9")}, ErrorKind::constraint,
       "Expected to change 1 row(s) but 0 matched. Nothing was saved; the row may have been changed or deleted by "
       "someone else."},
      {"two rows for one", {edit("DELETE FROM t WHERE a = :1")}, ErrorKind::constraint,
       "Expected to change 1 row(s) but 2 matched. Nothing was saved; the row may have been changed or deleted by "
       "someone else."},
      {"no expectation accepts any count", {edit("UPDATE t SET a = :1 WHERE id = 9", std::nullopt)}, {}, ""},
      {"empty batch", {}, {}, ""},
  };
  // The cases share one session, so they also cover the step from a failed batch, whose connection
  // is closed, to the next one. Clearing the log makes the counts below belong to one case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clear_log();
    Result<void> applied = session->apply_changes("", planned_source(std::vector<PlannedItem>(c.batch.begin(), c.batch.end())));
    const auto commits = fake.calls("commit");
    if (!c.error) {
      ASSERT_TRUE(applied) << applied.error().message;
      // One commit for the batch however many statements it has: two updates give one, and so does
      // the empty batch.
      ASSERT_EQ(commits.size(), 1u);
      // A commit on the editor's connection would end the user's open transaction.
      EXPECT_NE(commits[0]["sid"], editor_sid);
      continue;
    }
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().kind, *c.error);
    EXPECT_EQ(applied.error().message, c.message);
    // In the five-statement case two updates had already run when the third failed, so the missing
    // commit and the single rollback are what undo them.
    EXPECT_TRUE(commits.empty());
    EXPECT_EQ(fake.calls("rollback").size(), 1u);
    // Nothing after the failing statement ran.
    const auto runs = fake.executed();
    EXPECT_TRUE(std::find(runs.begin(), runs.end(), "UPDATE t SET a = :1 WHERE id = 4") == runs.end());
  }
  // The editor's transaction is still open: its insert is not committed.
  fake.clear_log();
  // With SET TRANSACTION still in force, an insert must not commit by itself. A commit in the log
  // would mean that the edits had ended the editor's transaction.
  ASSERT_TRUE(session->execute("INSERT INTO t VALUES (1)", {}, 10, 0));
  EXPECT_TRUE(fake.calls("commit").empty());
  session->close();
}

TEST(OracleEdits, ReadOnlyRefusesEvenAnEmptyBatch) {
  FakeOracle fake(json{{"statements", json::array()}});
  ConnectRequest request = FakeOracle::request();
  request.config.read_only = true;
  auto session = connect(request);
  ASSERT_TRUE(session);
  // Connecting writes to the log, so it is cleared here. The empty log checked below then proves
  // that the refusal came before any client call.
  fake.clear_log();
  Result<void> applied = session->apply_changes("", planned_source({}));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind, ErrorKind::permission);
  EXPECT_EQ(applied.error().message, "This connection is read-only.");
  EXPECT_TRUE(fake.log().empty());
  session->close();
}

TEST(OracleEdits, ADeadKeptConnectionIsReplacedOnce) {
  json statements = counts({{"UPDATE t SET b = :1 WHERE id = 1", 1}});
  // error_times 1 makes the statement fail on its first run and report one row on the next.
  // ORA-03113 maps to the network kind, which together with a failure on the first statement
  // allows the second run.
  statements.push_back({{"sql", "UPDATE t SET b = :1 WHERE id = 2"},
                        {"count", 1},
                        {"error_times", 1},
                        {"error", {{"code", 3113}, {"message", "ORA-03113: end-of-file on communication channel"}}}});
  FakeOracle fake(json{{"statements", statements}});
  auto session = connect();
  ASSERT_TRUE(session);
  // This batch leaves its connection kept in the session. Without it the next batch would open a
  // new connection, and a failure there is reported, not retried.
  ASSERT_TRUE(session->apply_changes("", planned_source({PlannedItem(edit("UPDATE t SET b = :1 WHERE id = 1"))})));
  fake.clear_log();
  // The kept connection fails on its first statement; the batch runs again on
  // a new connection and nothing is reported.
  Result<void> applied = session->apply_changes("", planned_source({PlannedItem(edit("UPDATE t SET b = :1 WHERE id = 2"))}));
  ASSERT_TRUE(applied) << applied.error().message;
  // The log was cleared after the first batch, so this one logon is the replacement connection.
  // The failed attempt left no commit, hence one commit in total.
  EXPECT_EQ(fake.calls("logon").size(), 1u);
  EXPECT_EQ(fake.calls("commit").size(), 1u);
  session->close();
}

}  // namespace
}  // namespace cv::oracle
