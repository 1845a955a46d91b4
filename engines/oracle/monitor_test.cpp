// The activity monitor against the test client library.
#include "engines/oracle/monitor.hpp"

#include <gtest/gtest.h>

#include "engines/oracle/factory.hpp"
#include "engines/oracle/test_util.hpp"

namespace cv::oracle {
namespace {

using nlohmann::json;
using testing::FakeOracle;

const std::string kSessions =
    "SELECT s.sid, s.username, s.schemaname, s.machine || NVL2(s.program, ' \u00b7 ' || s.program, ''), s.status, "
    "s.last_call_et * 1000, q.sql_text, s.event, s.blocking_session, s.wait_class FROM v$session s LEFT JOIN v$sql q "
    "ON q.sql_id = s.sql_id AND q.child_number = s.sql_child_number WHERE s.type = 'USER' AND s.sid <> "
    "SYS_CONTEXT('USERENV', 'SID') ORDER BY CASE s.status WHEN 'ACTIVE' THEN 0 ELSE 1 END, s.last_call_et DESC FETCH "
    "FIRST 500 ROWS ONLY";
const std::string kConnections =
    "SELECT (SELECT COUNT(*) FROM v$session WHERE type = 'USER'), (SELECT TO_NUMBER(value) FROM v$parameter WHERE "
    "name = 'sessions') FROM DUAL";

// Rows are built from typed vectors because nlohmann::json reads a braced list of string-keyed
// pairs as an object: {{"12", "300"}} would become {"12": "300"} and not one row of two cells.
json rows_of(std::vector<std::vector<json>> rows) {
  json out = json::array();
  for (auto& r : rows) out.push_back(json(r));
  return out;
}

// The monitor reads cells by position, so the names are arbitrary, but the count must match the
// select list.
json columns(int n) {
  json out = json::array();
  for (int i = 0; i < n; ++i) out.push_back({{"name", "C" + std::to_string(i)}});
  return out;
}

TEST(OracleMonitor, SnapshotOfOtherSessions) {
  const json n = nullptr;
  // 4001 bytes in UTF-8, one over the limit, with the cut falling inside the last character.
  const std::string long_query = std::string(3999, 'x') + "é";
  // Starts without statements, because the rows need the SID of the query connection, which is
  // known only after logon; rewrite then supplies them.
  FakeOracle fake(json{{"statements", json::array()}});
  auto session = *OracleFactory().connect(FakeOracle::request());
  const std::string own = std::to_string(fake.calls("logon").back()["sid"].get<int>());
  // The first row carries the own SID although the real SQL runs elsewhere, so it checks the
  // filter in the code. 201 is active and blocked by 202, 202 is ACTIVE but in an idle wait, and
  // 203 has a duration that is no number. The lock query is left unscripted so that it fails.
  json statements = json::array({
      {{"sql", kSessions},
       {"columns", columns(10)},
       {"rows", rows_of({{own, "APP", "APP", "host · corvalith", "ACTIVE", "0", "SELECT 1", "x", n, "Other"},
                         {"201", "HR", "HR", "box", "ACTIVE", "9000", long_query, "enq: TX", "202", "Application"},
                         {"202", "HR", "HR", n, "ACTIVE", "5000", n, "SQL*Net message from client", n, "Idle"},
                         {"203", n, n, n, "INACTIVE", "abc", n, n, n, n}})}},
      {{"sql", kConnections}, {"columns", columns(2)}, {"rows", rows_of({{"12", "300"}})}},
  });
  fake.rewrite(json{{"statements", statements}});
  ActivityMonitor* monitor = session->monitor();
  ASSERT_NE(monitor, nullptr);
  // The threshold is 5 seconds. 201 has run for 9000 ms and counts as long running; 202 is idle
  // and is not counted at all.
  Result<MonitorSnapshot> snap = monitor->snapshot(5);
  ASSERT_TRUE(snap) << snap.error().message;
  EXPECT_EQ(snap->version, "Oracle 23.4.0.24.5 (Database 23ai Free)");
  // The query connection itself is left out.
  ASSERT_EQ(snap->processes.size(), 3u);
  const ProcessInfo& waiting = snap->processes[0];
  EXPECT_EQ(waiting.pid, 201);
  EXPECT_EQ(waiting.state, "active");
  EXPECT_EQ(waiting.blocked_by, std::vector<std::int64_t>{202});
  // The two-byte character is dropped whole, leaving 3999 letters before the ellipsis.
  EXPECT_EQ(waiting.query, std::string(3999, 'x') + "…");
  EXPECT_TRUE(waiting.active);
  const ProcessInfo& idle = snap->processes[1];
  EXPECT_FALSE(idle.active);
  EXPECT_EQ(idle.wait, std::nullopt);
  EXPECT_EQ(snap->processes[2].duration_ms, std::nullopt);
  EXPECT_EQ(snap->connections, (ConnectionUsage{12, 300}));
  EXPECT_EQ(snap->active_queries, 1);
  EXPECT_EQ(snap->long_running, 1);
  EXPECT_EQ(snap->blocked, 1);
  // The lock view is not readable here: the snapshot still answers.
  EXPECT_TRUE(snap->locks.empty());
  EXPECT_EQ(snap->unavailable, std::vector<std::string>{"Locks: table or view does not exist"});
  session->close();
}

TEST(OracleMonitor, MissingViewsAskForTheCatalogRole) {
  FakeOracle fake(json{{"statements", json::array()}});
  auto session = *OracleFactory().connect(FakeOracle::request());
  // Nothing is scripted, so the sessions query already fails, and unlike a failed lock query this
  // fails the whole snapshot.
  Result<MonitorSnapshot> snap = session->monitor()->snapshot(5);
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().kind, ErrorKind::permission);
  EXPECT_EQ(snap.error().message, "Monitoring reads the V$ views, which need SELECT_CATALOG_ROLE.");
  EXPECT_EQ(snap.error().action, "Ask a DBA to grant SELECT_CATALOG_ROLE to this user.");
  // The original Oracle error code must not survive in the replaced error.
  EXPECT_EQ(snap.error().code, std::nullopt);
  session->close();
}

TEST(OracleMonitor, EndsOtherSessionsOnly) {
  const std::string serial = "SELECT serial# FROM v$session WHERE sid = :1";
  // Both lookups use the same SQL and differ only in the bound SID: 300 yields a serial number,
  // 301 yields no row, as for a session that has ended. Here the braced pair is meant to become an
  // object, from bind name to value.
  json statements = json::array({
      {{"sql", serial}, {"binds", {{"1", "300"}}}, {"columns", columns(1)}, {"rows", rows_of({{"4711"}})}},
      {{"sql", serial}, {"binds", {{"1", "301"}}}, {"columns", columns(1)}, {"rows", json::array()}},
      {{"sql", "ALTER SYSTEM CANCEL SQL '300,4711'"}},
      {{"sql", "ALTER SYSTEM KILL SESSION '300,4711' IMMEDIATE"}},
  });
  FakeOracle fake(json{{"statements", statements}});
  auto session = *OracleFactory().connect(FakeOracle::request());
  const std::int64_t own = fake.calls("logon").back()["sid"];
  // Logging on has already filled the log; clearing it lets the empty log below prove that the
  // refusal sent nothing to the server.
  fake.clear_log();
  Result<bool> self = session->monitor()->kill_process(own, false);
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().message, "This is Corvalith's own query connection; use Cancel in the editor.");
  EXPECT_TRUE(fake.log().empty());
  // Without terminate only the running statement is cancelled; with it the session is killed. Both
  // carry the serial number 4711 from the lookup.
  ASSERT_TRUE(session->monitor()->kill_process(300, false));
  ASSERT_TRUE(session->monitor()->kill_process(300, true));
  const auto runs = fake.executed();
  EXPECT_NE(std::find(runs.begin(), runs.end(), "ALTER SYSTEM CANCEL SQL '300,4711'"), runs.end());
  EXPECT_NE(std::find(runs.begin(), runs.end(), "ALTER SYSTEM KILL SESSION '300,4711' IMMEDIATE"), runs.end());
  // The missing row ends the call before an ALTER SYSTEM is built, and the caller gets not_found
  // and not the permission message.
  Result<bool> gone = session->monitor()->kill_process(301, true);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ErrorKind::not_found);
  EXPECT_EQ(gone.error().message, "The session has already ended.");
  session->close();
}

// No mode, 0 and a number outside 1 to 6 share one name, so callers need no check of their own.
TEST(OracleLockMode, Names) {
  EXPECT_EQ(oracle_lock_mode(3), "ROW EXCLUSIVE");
  EXPECT_EQ(oracle_lock_mode(6), "EXCLUSIVE");
  EXPECT_EQ(oracle_lock_mode(0), "NONE");
  EXPECT_EQ(oracle_lock_mode(std::nullopt), "NONE");
  EXPECT_EQ(oracle_lock_mode(9), "NONE");
}

}  // namespace
}  // namespace cv::oracle
