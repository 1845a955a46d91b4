// The Vertica activity monitor against the protocol fake.
#include "engines/vertica/monitor.hpp"

#include <gtest/gtest.h>

#include "core/json/value.hpp"
#include "engines/vertica/test_util.hpp"

namespace cv::vertica {
namespace {

// Replies of the fake server, keyed by the exact SQL text, so a query changed in monitor.cpp has
// to be changed here as well. The raw string keeps both backslashes of ESCAPE, which JSON then
// reads as one, as in the query sent. Of the four sessions, s1 waits for a lock, s2 sits in a
// transaction without a statement, s3 has no transaction and s4 runs a statement longer than the
// cut. The table query ends in LIMIT 1 because the test's limit of 0 is clamped to that.
const char* const kScript = R"js({"SELECT session_id, user_name, client_hostname, transaction_id, statement_id, DATEDIFF('millisecond', statement_start, CLOCK_TIMESTAMP()), current_statement FROM v_monitor.sessions WHERE session_id <> CURRENT_SESSION() ORDER BY current_statement = '', statement_start": {"columns": [["a", 9], ["a", 9], ["a", 9], ["a", 9], ["a", 9], ["a", 9], ["a", 9]], "rows": [["s1", "alice", "10.0.0.1", "T1", "7", "10001", "UPDATE t SET a = 1"], ["s2", "bob", "10.0.0.2", "T2", null, "5", ""], ["s3", "carol", null, null, null, null, ""], ["s4", "dave", "h", "T4", "9", "10000", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"]]}, "SELECT transaction_id, object_name, lock_mode, lock_scope, grant_timestamp IS NOT NULL FROM v_monitor.locks ORDER BY grant_timestamp IS NOT NULL, transaction_id LIMIT 500": {"columns": [["a", 9], ["a", 9], ["a", 9], ["a", 9], ["a", 9]], "rows": [["T1", "public.t", "X", "Transaction", "f"], ["T2", "public.t", "S", "Transaction", "t"], ["T9", "public.u", "X", "Transaction", "t"]]}, "SELECT MAX(current_value) FROM v_monitor.configuration_parameters WHERE parameter_name = 'MaxClientSessions'": {"columns": [["m", 6]], "rows": [["50"]]}, "SELECT parameter_name, MAX(current_value), MAX(groups), MAX(description) FROM v_monitor.configuration_parameters WHERE parameter_name ILIKE ? ESCAPE '\\' GROUP BY parameter_name ORDER BY parameter_name LIMIT 2000": {"columns": [["a", 9], ["a", 9], ["a", 9], ["a", 9]], "rows": [["MaxClientSessions", "50", "General", ""]], "param_types": [9]}, "SELECT anchor_table_schema, anchor_table_name, SUM(used_bytes)::INT, SUM(row_count)::INT FROM v_monitor.projection_storage GROUP BY 1, 2 ORDER BY 3 DESC LIMIT 1": {"columns": [["a", 9], ["a", 9], ["a", 9], ["a", 9]], "rows": [["public", "t", "1024", "10"]]}, "SELECT INTERRUPT_STATEMENT(?, ?::INT)": {"columns": [["r", 9]], "rows": [["ok"]], "param_types": [9, 9]}, "SELECT CLOSE_SESSION(?)": {"columns": [["r", 9]], "rows": [["ok"]], "param_types": [9]}})js";

TEST(VerticaMonitor, PidsAreMaskedFnvHashesOfTheSessionId) {
  // With no bytes to mix in, the result is the starting value 0xcbf29ce484222325 cut to its low 53
  // bits, 0x129ce484222325.
  EXPECT_EQ(session_pid(""), 5239054864098085);
  EXPECT_NE(session_pid("s1"), session_pid("s2"));
  // 2^53 - 1 is the mask itself and so the largest value a pid can take.
  EXPECT_LE(session_pid("v_vmart_node0001-12345:0x1a2b"), 9007199254740991);
}

// Opens a VerticaSession against a scripted fake server for each test, so the queries pass through
// the session's own connection code.
class VerticaMonitorFake : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = VerticaSession::open(fake_.request());
    // A fatal failure in SetUp keeps the test body from running, so the tests can use session_
    // without checking it.
    ASSERT_TRUE(opened) << opened.error().message;
    session_ = std::move(*opened);
  }
  // Texts of the parse messages the fake received, which show what was sent rather than what was
  // returned.
  std::vector<std::string> parsed() const { return fake_.texts("parse"); }

  // Declared before session_ because members are destroyed in reverse order: the session goes away
  // while the server it talks to still exists.
  testing::FakeServer fake_{{"--password", "pw"}, kScript};
  std::unique_ptr<VerticaSession> session_;
};

// One snapshot with a threshold of 10 seconds covers the join of locks to sessions, the three
// states, the query cut and the totals.
TEST_F(VerticaMonitorFake, TheSnapshotShowsStatesWaitsAndBlockers) {
  auto snapshot = monitor_snapshot(*session_, 10);
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  ASSERT_EQ(snapshot->processes.size(), 4u);
  const ProcessInfo& s1 = snapshot->processes[0];
  EXPECT_EQ(s1.state, "active");
  EXPECT_EQ(s1.duration_ms, 10001);
  // T1 has an ungranted X lock on public.t, and T1 is the transaction of s1.
  EXPECT_EQ(s1.wait, "Lock: X public.t");
  // s2 holds the granted S lock on the same object through T2; T9's lock is on another object and
  // has no listed session.
  EXPECT_EQ(s1.blocked_by, std::vector<std::int64_t>{session_pid("s2")});
  EXPECT_EQ(s1.database, "VMart");
  EXPECT_EQ(snapshot->processes[1].state, "idle in transaction");
  // The scripted row carries a duration of 5, but without a statement the session counts as
  // inactive and the duration is not read.
  EXPECT_FALSE(snapshot->processes[1].active);
  // A null transaction id is what separates s3 from s2, as neither has a statement.
  EXPECT_EQ(snapshot->processes[2].state, "idle");
  EXPECT_FALSE(snapshot->processes[2].duration_ms);
  // A null column stays unset instead of turning into an empty text.
  EXPECT_FALSE(snapshot->processes[2].client);
  // Each x is one byte, so the cut falls exactly on 4000 and needs no step back.
  EXPECT_EQ(snapshot->processes[3].query, std::string(4000, 'x') + "…");
  // The lock of a transaction no listed session owns is left out.
  EXPECT_EQ(snapshot->locks.size(), 2u);
  // s1 and s4 are the two rows with a statement.
  EXPECT_EQ(snapshot->active_queries, 2);
  // 10001 ms and 10000 ms both reach a 10 s threshold.
  EXPECT_EQ(snapshot->long_running, 2);
  // s4 is active too, but no lock names its transaction T4, so s1 alone is blocked.
  EXPECT_EQ(snapshot->blocked, 1);
  ASSERT_TRUE(snapshot->connections);
  // Four listed sessions plus the monitor's own.
  EXPECT_EQ(snapshot->connections->used, 5);
  EXPECT_EQ(snapshot->connections->max, 50);
  EXPECT_EQ(snapshot->version, "Vertica 24.1.0-0");
}

// Runs the settings, the table sizes and then the kills on one session, and at the end counts the
// statements the kills sent.
TEST_F(VerticaMonitorFake, SettingsTablesAndKills) {
  auto settings = monitor_settings(*session_, std::string("Max"));
  ASSERT_TRUE(settings) << settings.error().message;
  ASSERT_EQ(settings->size(), 1u);
  EXPECT_EQ((*settings)[0].category, "General");
  // The scripted description is an empty text, which is reported as absent.
  EXPECT_FALSE((*settings)[0].description);
  // The empty name falls back to the connected database, VMart, and the limit of 0 is raised to 1,
  // the one the script answers.
  auto tables = monitor_largest_tables(*session_, "", 0);
  ASSERT_TRUE(tables) << tables.error().message;
  ASSERT_EQ(tables->size(), 1u);
  EXPECT_EQ((*tables)[0].object.database, "VMart");
  EXPECT_EQ((*tables)[0].table_bytes, 1024);
  EXPECT_EQ((*tables)[0].rows, 10);

  // s1 has statement id 7, so this sends the one interrupt counted below.
  ASSERT_TRUE(monitor_kill(*session_, session_pid("s1"), false));
  // Nothing to interrupt on a session that runs nothing: no statement is sent.
  ASSERT_TRUE(monitor_kill(*session_, session_pid("s3"), false));
  // Closing does not look at the statement id, so it reaches an idle session as well.
  ASSERT_TRUE(monitor_kill(*session_, session_pid("s3"), true));
  // No listed id hashes to this pid, so the call fails before anything is sent to close a session.
  auto gone = monitor_kill(*session_, session_pid("nobody"), true);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "The session has ended.");
  std::size_t interrupts = 0;
  std::size_t closes = 0;
  for (const std::string& p : parsed()) {
    // A comparison adds 1 when the text matches and 0 otherwise.
    interrupts += p == "SELECT INTERRUPT_STATEMENT(?, ?::INT)";
    closes += p == "SELECT CLOSE_SESSION(?)";
  }
  EXPECT_EQ(interrupts, 1u);
  EXPECT_EQ(closes, 1u);
}

}  // namespace
}  // namespace cv::vertica
