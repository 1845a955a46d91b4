// The activity monitor against the TDS fake, which answers the dynamic
// management views' statements by their exact text with scripted rows.
#include "engines/sqlserver/monitor.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engines/sqlserver/fake_server.hpp"

namespace cv::sqlserver {
namespace {

using testing::FakeServer;
using testing::script_entry;

// Ten columns in the order of the select list of kMonitorSessions. Each row in sessions_reply()
// needs ten values in this order.
constexpr const char* kSessionColumns =
    R"js([["id", "int"], ["login", "nvarchar"], ["db", "nvarchar"], ["client", "nvarchar"], ["status", "nvarchar"],
        ["ms", "bigint"], ["text", "nvarchar(max)"], ["wait", "nvarchar"], ["blocker", "int"], ["active", "int"]])js";

// 3999 ASCII bytes and a two-byte character across byte 4000, then more.
const std::string kLongQuery = std::string(3999, 'q') + "é" + std::string(999, 'r');

// Escapes quotes and backslashes only. Control characters pass through unchanged, so the text
// given here must not contain line breaks.
std::string json_text(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) out += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
  return out + "\"";
}

// The first connection the fake accepts (spid 51) is the query connection,
// listed here with the other sessions.
std::string sessions_reply() {
  // Doubled braces are literal JSON braces; the two single pairs take the columns and the long
  // query. The rows form a chain: 60 waits for 61, which waits for the idle 62. Session 51 is
  // active for 90000 ms, so leaving it in would raise the active and long-running counts from 2 to
  // 3. Session 63 has nulls wherever the server may send them.
  return fmt::format(
      R"({{"columns": {}, "rows": [
        [51, "sa", "master", "box · Corvalith", "running", 90000, "SELECT 1", null, null, 1],
        [60, "ann", "shop", "pc1 · app", "suspended", 10001, {}, "LCK_M_X", 61, 1],
        [61, "bob", "shop", "pc2", "suspended", 10000, "UPDATE t SET a = 2", "LCK_M_U", 62, 1],
        [62, "cat", "shop", "pc3", "sleeping", 5000, null, null, null, 0],
        [63, null, null, null, null, null, null, null, null, 0]]}})",
      kSessionColumns, json_text(kLongQuery));
}

// The defaults describe a server that answers everything. A test overwrites the one reply it is
// about and leaves the rest.
struct ScriptParts {
  std::string permission = R"({"columns": [["p", "int"]], "rows": [[1]]})";
  // The 14 differs on purpose from the five scripted sessions: a count taken from the process list
  // instead of this row would fail the test.
  std::string counters = R"({"columns": [["u", "int"], ["c", "int"], ["m", "int"]], "rows": [[14, 0, 32767]]})";
  // One waiting lock with an object name and one granted lock without, so both values of the flag
  // and a null name are read.
  std::string locks =
      R"({"columns": [["s", "int"], ["t", "nvarchar"], ["m", "nvarchar"], ["g", "int"], ["o", "nvarchar"]],
          "rows": [[60, "OBJECT", "X", 0, "dbo.t"], [61, "KEY", "U", 1, null]]})";
  std::string sessions = sessions_reply();
};

// Builds one JSON object from statement text to reply. The constants of the header serve as keys,
// so a changed statement stays matched here without an edit.
std::string script(const ScriptParts& parts) {
  // KILL 62 succeeds with an empty reply and KILL 99 fails with a server error. The settings and
  // table replies each end in a row with nulls, to show what the readers make of them.
  const std::string entries[] = {
      script_entry(kMonitorPermission, parts.permission),
      script_entry(kMonitorSessions, parts.sessions),
      script_entry(kMonitorConnections, parts.counters),
      script_entry(kMonitorLocks, parts.locks),
      script_entry(kMonitorSettings,
                   R"({"columns": [["n", "nvarchar"], ["v", "nvarchar"], ["d", "nvarchar"], ["a", "bit"]],
                       "rows": [["max degree of parallelism", "0", "maximum degree", true], ["max_x", null, null, false]]})"),
      script_entry(kMonitorLargestTables,
                   R"({"columns": [["s", "nvarchar"], ["n", "nvarchar"], ["t", "bigint"], ["d", "bigint"], ["i", "bigint"],
                                   ["r", "bigint"]],
                       "rows": [["dbo", "orders", 81920, 65536, 16384, 1200], [null, null, null, null, null, null]]})"),
      script_entry("KILL 62", "{}"),
      script_entry("KILL 99", R"({"error": {"number": 6106, "class": 16, "state": 2,
                                             "message": "Process ID 99 is not an active process ID."}})"),
  };
  // The size is 1 only while nothing but the opening brace is there, so the first entry gets no
  // comma before it.
  std::string out = "{";
  for (const std::string& e : entries) out += (out.size() > 1 ? ", " : "") + e;
  return out + "}";
}

// Members are destroyed in reverse order, so the session goes before the fake it is connected to.
// Swapping them would take the server away first.
struct Opened {
  std::unique_ptr<FakeServer> fake;
  std::unique_ptr<SqlServerSession> session;
};

// A failed open is recorded and leaves `session` null, because the fatal ASSERT macros cannot be
// used in a function that returns a value. Callers therefore have to check `session` before they
// use it.
Opened open_with(const ScriptParts& parts, std::vector<std::string> args = {}) {
  Opened o;
  o.fake = std::make_unique<FakeServer>(std::move(args), script(parts));
  auto session = SqlServerSession::open(o.fake->request());
  if (!session) ADD_FAILURE() << session.error().message;
  else o.session = std::move(*session);
  return o;
}

// The first parameter of every call of `sql` the fake logged.
std::vector<std::string> first_params(const FakeServer& fake, std::string_view sql) {
  std::vector<std::string> out;
  // Entries without an SQL string are skipped. An entry that matches must carry at least one
  // parameter, logged as a string even when it stands for a number.
  for (const json::Value& e : fake.log()) {
    const json::Value* text = e.find("sql");
    if (text && text->is_string() && text->as_string() == sql) out.push_back(e.find("params")->as_array().at(0).as_string());
  }
  return out;
}

TEST(SqlServerMonitor, TheSnapshotShowsSessionsWaitsBlockersLocksAndCounts) {
  Opened o = open_with({});
  ASSERT_TRUE(o.session);
  // The fixture's row 51 is the query connection only if the fake numbers it so. Checking it first
  // keeps a changed numbering from showing up as a wrong process list.
  ASSERT_EQ(o.session->query_spid(), 51);
  SqlServerMonitor monitor(*o.session);
  // The threshold is in seconds while durations are in milliseconds: 10 becomes 10000, which
  // session 61 meets exactly.
  auto snap = monitor.snapshot(10);
  ASSERT_TRUE(snap) << snap.error().message;
  EXPECT_EQ(snap->version, "SQL Server 2022 16.0.1000.6");
  // Only ending a session is offered, so the screen shows no Cancel query.
  EXPECT_FALSE(snap->can_cancel);
  EXPECT_TRUE(snap->can_terminate);
  // The query connection is not listed.
  ASSERT_EQ(snap->processes.size(), 4u);
  // The rows keep the server's order, so with 51 dropped session 60 comes first.
  const ProcessInfo& ann = snap->processes[0];
  EXPECT_EQ(ann.pid, 60);
  EXPECT_EQ(ann.user, "ann");
  EXPECT_EQ(ann.database, "shop");
  EXPECT_EQ(ann.client, "pc1 · app");
  EXPECT_EQ(ann.state, "suspended");
  EXPECT_EQ(ann.duration_ms, 10001);
  EXPECT_EQ(ann.wait, "LCK_M_X");
  EXPECT_EQ(ann.blocked_by, std::vector<std::int64_t>{61});
  EXPECT_TRUE(ann.active);
  // A cut at 4000 bytes would keep half of the two-byte character. The whole character is dropped
  // instead, leaving 3999 bytes, and the ellipsis is added after them.
  EXPECT_EQ(ann.query, std::string(3999, 'q') + "…");
  // Blocked by a process that is itself blocked: each counts once.
  EXPECT_EQ(snap->processes[1].blocked_by, std::vector<std::int64_t>{62});
  const ProcessInfo& sleeping = snap->processes[2];
  EXPECT_FALSE(sleeping.active);
  // The duration is still filled in for a session that is not active; it just does not count as
  // long-running.
  EXPECT_EQ(sleeping.duration_ms, 5000);
  EXPECT_FALSE(sleeping.wait);
  EXPECT_TRUE(sleeping.blocked_by.empty());
  const ProcessInfo& bare = snap->processes[3];
  // Null columns leave the defaults in place, so the id is the only field that differs from an
  // empty ProcessInfo.
  EXPECT_EQ(bare, ProcessInfo{.pid = 63});
  EXPECT_EQ(snap->active_queries, 2);
  // 10001 ms and 10000 ms both reach a 10 s threshold; the sleeping one never counts.
  EXPECT_EQ(snap->long_running, 2);
  EXPECT_EQ(snap->blocked, 2);
  // "user connections" 0: the limit is the server's maximum.
  EXPECT_EQ(snap->connections, (ConnectionUsage{14, 32767}));
  ASSERT_EQ(snap->locks.size(), 2u);
  EXPECT_EQ(snap->locks[0], (LockInfo{.pid = 60, .lock_type = "OBJECT", .mode = "X", .granted = false, .object = "dbo.t"}));
  // A null name stays absent and does not turn into an empty string.
  EXPECT_EQ(snap->locks[1].object, std::nullopt);
  EXPECT_TRUE(snap->locks[1].granted);
  EXPECT_TRUE(snap->unavailable.empty());
  // Every statement ran on one pooled connection, never the query connection.
  std::size_t monitor_batches = 0;
  // The log holds other entries too; those without an SQL string, and batches that do not start
  // with SELECT, are passed over.
  for (const json::Value& e : o.fake->log()) {
    const json::Value* sql = e.find("sql");
    if (!sql || !sql->is_string() || !sql->as_string().starts_with("SELECT ")) continue;
    monitor_batches += sql->as_string().find("@@SPID") != std::string::npos ||
                       sql->as_string().starts_with("SELECT HAS_PERMS");
  }
  EXPECT_EQ(monitor_batches, 4u);
  // One login belongs to the query connection and one to the pooled connection. A statement that
  // opened its own connection would make it three.
  EXPECT_EQ(o.fake->count("login"), 2u);
}

TEST(SqlServerMonitor, PartsTheServerRefusesBecomeNotesOrAbsentCounts) {
  struct Case {
    const char* name;
    ScriptParts parts;
    std::vector<std::string> unavailable;
    std::optional<ConnectionUsage> connections;
    std::size_t locks;
  };
  // A 0 and a missing row must both be read as no permission.
  ScriptParts no_permission;
  no_permission.permission = R"({"columns": [["p", "int"]], "rows": [[0]]})";
  ScriptParts no_permission_row;
  no_permission_row.permission = R"({"columns": [["p", "int"]], "rows": []})";
  ScriptParts locks_fail;
  // A refused lock statement costs only the locks: the list stays empty and the server's message
  // becomes a note with the prefix "Locks: ".
  locks_fail.locks = R"({"error": {"number": 297, "class": 16, "state": 1, "message": "The user does not have permission."}})";
  ScriptParts configured;
  // A configured limit above 0 wins over the server's maximum, so 200 is expected and not 32767.
  configured.counters = R"({"columns": [["u", "int"], ["c", "int"], ["m", "int"]], "rows": [[3, 200, 32767]]})";
  ScriptParts no_count;
  // Without a session count no usage is given at all, which keeps an unknown count from being
  // shown as 0. The same holds below when both limits are null.
  no_count.counters = R"({"columns": [["u", "int"], ["c", "int"], ["m", "int"]], "rows": [[null, 200, 32767]]})";
  ScriptParts no_maximum;
  no_maximum.counters = R"({"columns": [["u", "int"], ["c", "int"], ["m", "int"]], "rows": [[3, null, null]]})";
  const std::string kNote = "Other sessions and locks need the VIEW SERVER STATE permission.";
  // The two permission cases still expect two locks and the counts: the missing permission adds a
  // note, and what the server does return is kept.
  const Case cases[] = {
      {"no VIEW SERVER STATE", no_permission, {kNote}, ConnectionUsage{14, 32767}, 2},
      {"no permission row", no_permission_row, {kNote}, ConnectionUsage{14, 32767}, 2},
      {"locks refused", locks_fail, {"Locks: The user does not have permission."}, ConnectionUsage{14, 32767}, 0},
      {"user connections 200", configured, {}, ConnectionUsage{3, 200}, 2},
      {"no session count", no_count, {}, std::nullopt, 2},
      {"no maximum", no_maximum, {}, std::nullopt, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The script is fixed when the fake starts, so each case needs its own fake and session.
    Opened o = open_with(c.parts);
    ASSERT_TRUE(o.session);
    auto snap = SqlServerMonitor(*o.session).snapshot(30);
    ASSERT_TRUE(snap) << snap.error().message;
    EXPECT_EQ(snap->unavailable, c.unavailable);
    EXPECT_EQ(snap->connections, c.connections);
    EXPECT_EQ(snap->locks.size(), c.locks);
    EXPECT_EQ(snap->processes.size(), 4u);
  }
}

TEST(SqlServerMonitor, AFailingStatementFailsTheSnapshotAndTheConnectionIsReused) {
  ScriptParts parts;
  // The session list is the part the snapshot cannot do without. Its error fails the whole call,
  // unlike a refused lock statement.
  parts.sessions = R"({"error": {"number": 300, "class": 14, "state": 1, "message": "VIEW SERVER STATE permission was denied."}})";
  Opened o = open_with(parts);
  ASSERT_TRUE(o.session);
  SqlServerMonitor monitor(*o.session);
  auto snap = monitor.snapshot(30);
  ASSERT_FALSE(snap);
  EXPECT_NE(snap.error().message.find("VIEW SERVER STATE permission was denied."), std::string::npos) << snap.error().message;
  // The server's error number is passed on as text.
  EXPECT_EQ(snap.error().code, "300");
  // A second operation on the same monitor shows that the failed one gave its connection back in a
  // usable state; otherwise a third login would be logged.
  ASSERT_TRUE(monitor.server_settings(std::nullopt));
  // The pooled connection went back and served the settings.
  EXPECT_EQ(o.fake->count("login"), 2u);
}

TEST(SqlServerMonitor, SettingsMatchTheSearchLiterally) {
  Opened o = open_with({});
  ASSERT_TRUE(o.session);
  SqlServerMonitor monitor(*o.session);
  // The underscore is a LIKE wildcard for any one character. Unescaped, the pattern would find
  // names such as "max degree of parallelism" as well.
  auto settings = monitor.server_settings(std::string("max_"));
  ASSERT_TRUE(settings) << settings.error().message;
  // The fake returns both rows whatever the pattern is, so this checks the reading only. The
  // escaping is proved by the logged parameters at the end.
  ASSERT_EQ(settings->size(), 2u);
  EXPECT_EQ((*settings)[0], (ServerSetting{.name = "max degree of parallelism", .value = "0", .category = "Advanced",
                                           .description = "maximum degree"}));
  // A null value is read as an empty string, and a null description leaves the default.
  EXPECT_EQ((*settings)[1], (ServerSetting{.name = "max_x", .value = "", .category = "General"}));
  ASSERT_TRUE(monitor.server_settings(std::nullopt));
  EXPECT_EQ(first_params(*o.fake, kMonitorSettings), (std::vector<std::string>{"%max\\_%", "%%"}));
}

TEST(SqlServerMonitor, LargestTablesNameTheDatabaseTheyWereReadIn) {
  Opened o = open_with({});
  ASSERT_TRUE(o.session);
  SqlServerMonitor monitor(*o.session);
  struct Case {
    std::string database;
    std::string expected;
  };
  // An empty name stands for the database the session is in, here master. The shop case has to run
  // last, since the check after the loop looks at the last batch.
  for (const Case& c : {Case{"", "master"}, Case{"shop", "shop"}}) {
    SCOPED_TRACE(c.expected);
    auto tables = monitor.largest_tables(c.database, 5);
    ASSERT_TRUE(tables) << tables.error().message;
    ASSERT_EQ(tables->size(), 2u);
    // The total is the sum of the two parts: 65536 + 16384 = 81920, or ten pages of 8192 bytes.
    EXPECT_EQ((*tables)[0], (TableSizeEntry{.object = {.kind = ObjectKind::table, .database = c.expected, .schema = "dbo",
                                                       .name = "orders"},
                                            .total_bytes = 81920, .table_bytes = 65536, .index_bytes = 16384, .rows = 1200}));
    // Null names and sizes leave the defaults; the kind and database are still filled in, as they
    // do not come from the row.
    EXPECT_EQ((*tables)[1], (TableSizeEntry{.object = {.kind = ObjectKind::table, .database = c.expected}}));
  }
  // The statement for the tables takes a parameter and is not logged as a batch, so the USE sent
  // before it is the last one.
  EXPECT_EQ(o.fake->texts("batch", "sql").back(), "USE [shop]");
  EXPECT_EQ(first_params(*o.fake, kMonitorLargestTables), (std::vector<std::string>{"5", "5"}));
}

TEST(SqlServerMonitor, OnlyOtherSessionsAreEndedAndOnlyByKill) {
  Opened o = open_with({});
  ASSERT_TRUE(o.session);
  SqlServerMonitor monitor(*o.session);
  struct Case {
    std::int64_t pid;
    bool terminate;
    std::optional<ErrorKind> error;
    std::string message;
  };
  // Session 62 has a scripted KILL reply, so a cancel wrongly turned into a KILL would succeed and
  // be noticed. Session 51 is refused even with `terminate` set, and for 99 the server's own error
  // comes through.
  const Case cases[] = {
      {62, false, ErrorKind::unsupported, "SQL Server cannot cancel another session's statement. End the session instead."},
      {51, true, ErrorKind::invalid_input, "This is Corvalith's own query connection; use Cancel in the editor."},
      {62, true, std::nullopt, ""},
      {99, true, ErrorKind::server, "Process ID 99 is not an active process ID."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.pid, c.terminate));
    auto killed = monitor.kill_process(c.pid, c.terminate);
    if (!c.error) {
      ASSERT_TRUE(killed) << killed.error().message;
      EXPECT_TRUE(*killed);
      continue;
    }
    ASSERT_FALSE(killed);
    EXPECT_EQ(killed.error().kind, *c.error);
    EXPECT_NE(killed.error().message.find(c.message), std::string::npos) << killed.error().message;
  }
  std::vector<std::string> kills;
  for (const std::string& sql : o.fake->texts("batch", "sql")) {
    if (sql.starts_with("KILL")) kills.push_back(sql);
  }
  // The refused calls for 62 and 51 left no KILL in the log, so they were turned down before
  // anything reached the server.
  EXPECT_EQ(kills, (std::vector<std::string>{"KILL 62", "KILL 99"}));
}

}  // namespace
}  // namespace cv::sqlserver
