// The activity monitor: the row rules alone, then snapshots, lock waits,
// settings, table sizes and kills on a real server, and the JSON forms of
// its records.
#include "engines/mysql/monitor.hpp"

#include <chrono>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json/writer.hpp"
#include "engines/mysql/mariadb_test_env.hpp"
#include "engines/mysql/session.hpp"

namespace cv::mysql {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Wraps the literal as the string form of Value, in which these rows carry even ids and times, so
// process_from_row has to parse its numbers from text.
Value text(const char* t) { return std::string(t); }

// The fields follow the process list query's order: ID, USER, HOST, DB, COMMAND, TIME, STATE,
// INFO. Those no test varies are fixed here. The id and command are plain C strings, so a row with
// a NULL command has to be patched afterwards.
Row process_row(const char* id, const char* command, Value time, Value state, Value info) {
  return {text(id), text("u"), text("h:1"), text("d"), text(command), std::move(time), std::move(state), std::move(info)};
}

// TIME comes in seconds and is kept in milliseconds, so "12" becomes 12000. The state is the
// command, joined to the STATE column by a middle dot when there is one: "Query" and "Sending
// data" give "Query · Sending data".
TEST(ProcessFromRow, BuildsStateDurationAndActivity) {
  const ProcessInfo sleeping = process_from_row(process_row("7", "Sleep", text("12"), text(""), NullValue{}));
  EXPECT_EQ(sleeping.pid, 7);
  EXPECT_EQ(sleeping.state, "Sleep");
  EXPECT_EQ(sleeping.duration_ms, 12000);
  EXPECT_FALSE(sleeping.active);
  EXPECT_FALSE(sleeping.query);
  EXPECT_FALSE(sleeping.wait);
  const ProcessInfo querying =
      process_from_row(process_row("8", "Query", text("3"), text("Sending data"), text("SELECT 1")));
  EXPECT_EQ(querying.state, "Query \u00b7 Sending data");
  EXPECT_TRUE(querying.active);
  EXPECT_EQ(querying.query, "SELECT 1");
  EXPECT_EQ(querying.client, "h:1");
  // An id that is no number reads as 0 instead of failing the row, and a NULL time leaves the
  // duration unset, not zero. Like Sleep, Daemon is not counted as activity.
  const ProcessInfo nulls = process_from_row(process_row("x", "Daemon", NullValue{}, NullValue{}, NullValue{}));
  EXPECT_EQ(nulls.pid, 0);
  EXPECT_FALSE(nulls.duration_ms);
  EXPECT_FALSE(nulls.active);
  // Index 4 is COMMAND. A row without one still counts as active, so activity is not tied to the
  // command being "Query".
  Row null_command = process_row("9", "", NullValue{}, NullValue{}, NullValue{});
  null_command[4] = NullValue{};
  EXPECT_EQ(process_from_row(null_command).state, "");
  EXPECT_TRUE(process_from_row(null_command).active);
}

// The limit counts the text's own bytes. 4000 bytes pass unchanged; 4001 are cut to 4000 and the
// ellipsis, three bytes in UTF-8, comes on top, giving 4003.
TEST(CutQueryText, KeepsFourThousandBytesOnACharacterBoundary) {
  EXPECT_EQ(cut_query_text(std::string(4000, 'a')), std::string(4000, 'a'));
  EXPECT_EQ(cut_query_text(std::string(4001, 'a')), std::string(4000, 'a') + "\u2026");
  // A two-byte character at bytes 3999 and 4000 is dropped whole.
  const std::string straddling = std::string(3999, 'a') + "\xc3\xa9" + "tail";
  // Keeping 4000 bytes would leave the lead byte 0xC3 without its second half, which is invalid
  // UTF-8, so the cut steps back to 3999.
  EXPECT_EQ(cut_query_text(straddling), std::string(3999, 'a') + "\u2026");
}

// Privilege and scope must meet in one grant line. In db_only, one line has all privileges but
// only on a database, and the other has *.* but only USAGE; together they still give nothing. The
// lower-case line shows that case is ignored and that PROCESS may stand anywhere in the list.
TEST(GrantsProcessPrivilege, NeedsProcessOrAllOnEverything) {
  const std::vector<std::string> all{"GRANT ALL PRIVILEGES ON *.* TO `a`@`%`"};
  const std::vector<std::string> process{"grant select, process on *.* to `a`@`%`"};
  const std::vector<std::string> db_only{"GRANT ALL PRIVILEGES ON `d`.* TO `a`@`%`", "GRANT USAGE ON *.* TO `a`@`%`"};
  EXPECT_TRUE(grants_process_privilege(all));
  EXPECT_TRUE(grants_process_privilege(process));
  EXPECT_FALSE(grants_process_privilege(db_only));
  EXPECT_FALSE(grants_process_privilege({}));
}

TEST(ApplyLockWaits, AppendsBlockersToListedWaiters) {
  std::vector<ProcessInfo> processes(2);
  processes[0].pid = 10;
  processes[1].pid = 11;
  // Each pair is (waiting pid, blocking pid). Process 10 gets 11 and 12, although 12 is not listed
  // itself; the pair of 99 is dropped because its waiter is not listed. Process 11 only blocks, so
  // its own list stays empty.
  const std::vector<std::pair<std::int64_t, std::int64_t>> waits{{10, 11}, {10, 12}, {99, 10}};
  apply_lock_waits(processes, waits);
  EXPECT_THAT(processes[0].blocked_by, ElementsAre(11, 12));
  EXPECT_TRUE(processes[1].blocked_by.empty());
}

// A 1-second statement at a threshold of 1 counts: "at least", as the screen says.
TEST(CountActivity, CountsAtLeastTheThreshold) {
  MonitorSnapshot s;
  s.processes.resize(5);
  s.processes[4].active = true;
  s.processes[4].duration_ms = 29999;
  s.processes[0].active = true;
  s.processes[0].duration_ms = 31000;
  s.processes[1].active = true;
  s.processes[1].duration_ms = 30000;
  s.processes[2].active = false;
  s.processes[2].duration_ms = 100000;
  s.processes[3].active = true;
  s.processes[3].blocked_by = {1};
  // The threshold is in seconds, the durations in milliseconds: 31000 and 30000 reach 30 s, 29999
  // does not. Process 2 is the longest but idle, so it counts nowhere. Process 3 has no duration,
  // yet counts as active and as blocked, which makes four active.
  count_activity(s, 30);
  EXPECT_EQ(s.active_queries, 4);
  EXPECT_EQ(s.long_running, 2);
  EXPECT_EQ(s.blocked, 1);
}

// Servers name these columns after either source/replica or master/slave, so both spellings must
// lead to the same record. The upper-case name in the first set checks that the lookup ignores
// case.
TEST(ReplicaInfo, ReadsColumnsByNameEitherSpelling) {
  const std::vector<ColumnDesc> source{{"Seconds_Behind_Source", 8, 0, 45, 0}, {"REPLICA_IO_RUNNING", 253, 0, 45, 0}};
  ReplicationInfo info = replica_info(source, Row{text("2.5"), text("Yes")});
  EXPECT_EQ(info.role, "replica");
  EXPECT_EQ(info.lag_secs, 2.5);
  EXPECT_EQ(info.replicas, 0);
  EXPECT_EQ(info.state, "IO thread Yes");
  const std::vector<ColumnDesc> master{{"Seconds_Behind_Master", 8, 0, 45, 0}, {"Slave_IO_Running", 253, 0, 45, 0}};
  // A NULL lag stays unset: turned into 0 it would read as a replica that has caught up.
  info = replica_info(master, Row{NullValue{}, text("Connecting")});
  EXPECT_FALSE(info.lag_secs);
  EXPECT_EQ(info.state, "IO thread Connecting");
  info = replica_info({}, Row{});
  EXPECT_FALSE(info.lag_secs);
  EXPECT_FALSE(info.state);
}

TEST(SettingsPattern, MatchesTheTextLiterally) {
  EXPECT_EQ(settings_pattern(std::nullopt), "%");
  EXPECT_EQ(settings_pattern(std::string("")), "%%");
  // The underscore is a LIKE wildcard for one character, so it gets a backslash (doubled here only
  // by C++ quoting). The outer percent signs stay bare to match the text anywhere in a name.
  EXPECT_EQ(settings_pattern(std::string("max_conn")), "%max\\_conn%");
  EXPECT_EQ(settings_pattern(std::string("50%")), "%50\\%%");
}

// The whole text is compared, so a renamed, moved or omitted key fails the test. Fields left
// unset, such as blocked or label, must appear as null and not vanish.
TEST(MonitorRecordsJson, WriteEveryKeyInOrder) {
  MonitorSnapshot s;
  s.version = "MariaDB 10.11.6";
  s.connections = ConnectionUsage{3, 151};
  s.active_queries = 1;
  s.long_running = 0;
  ProcessInfo p;
  p.pid = 5;
  p.user = "app";
  p.state = "Query";
  p.duration_ms = 2000;
  p.blocked_by = {4};
  p.active = true;
  s.processes = {p};
  s.locks = {LockInfo{5, "RECORD", "X", false, std::nullopt}};
  // JSON has no infinity, so this lag must be written as null; otherwise the output would not
  // parse.
  s.replication = ReplicationInfo{"replica", std::numeric_limits<double>::infinity(), 0, "IO thread Yes"};
  s.unavailable = {"Locks: denied"};
  EXPECT_EQ(json::to_json(s),
            "{\"version\":\"MariaDB 10.11.6\",\"connections\":{\"used\":3,\"max\":151},\"active_queries\":1,"
            "\"long_running\":0,\"blocked\":null,\"replication\":{\"role\":\"replica\",\"lag_secs\":null,"
            "\"replicas\":0,\"state\":\"IO thread Yes\"},\"processes\":[{\"pid\":5,\"label\":null,\"user\":\"app\","
            "\"database\":null,\"client\":null,\"state\":\"Query\",\"duration_ms\":2000,\"query\":null,"
            "\"wait\":null,\"blocked_by\":[4],\"active\":true,\"own\":false}],\"locks\":[{\"pid\":5,\"lock_type\":"
            "\"RECORD\",\"mode\":\"X\",\"granted\":false,\"object\":null}],\"unavailable\":[\"Locks: denied\"],"
            "\"can_cancel\":true,\"can_terminate\":true}");
  EXPECT_EQ(json::to_json(ServerSetting{"max_connections", "151", std::nullopt, std::nullopt, std::nullopt}),
            "{\"name\":\"max_connections\",\"value\":\"151\",\"unit\":null,\"category\":null,\"description\":null}");
  TableSizeEntry t;
  t.object.database = "d";
  t.object.name = "big";
  t.total_bytes = 30;
  t.table_bytes = 20;
  t.index_bytes = 10;
  EXPECT_EQ(json::to_json(t),
            "{\"object\":{\"kind\":\"table\",\"database\":\"d\",\"schema\":null,\"name\":\"big\"},"
            "\"total_bytes\":30,\"table_bytes\":20,\"index_bytes\":10,\"rows\":null}");
}

// --- Against the server -------------------------------------------------------

class MariaDbMonitor : public ::testing::Test {
 protected:
  void SetUp() override {
    CV_REQUIRE_MARIADB(env);
    env_ = *env;
    db_ = std::make_unique<testing::ScratchDatabase>(env_, "monitor");
    // The 5000 padded rows, about 1 MB, make "big" clearly larger than "small". seq_1_to_5000 is a
    // virtual table of MariaDB's sequence engine. ANALYZE refreshes the statistics that table
    // sizes are read from, and the view is there to be left out of the table list.
    db_->run_in({"CREATE TABLE small (id INT PRIMARY KEY) ENGINE=InnoDB",
                 "CREATE TABLE big (id INT PRIMARY KEY, pad VARCHAR(200)) ENGINE=InnoDB",
                 "INSERT INTO big SELECT seq, REPEAT('x', 200) FROM seq_1_to_5000",
                 "INSERT INTO small VALUES (1), (2)", "ANALYZE TABLE big, small",
                 "CREATE VIEW v AS SELECT 1"});
    auto session = testing::open_in(env_, db_->name());
    ASSERT_TRUE(session) << session.error().message;
    session_ = std::move(*session);
  }

  // Members are destroyed in reverse order, so the fixture lets go of its session before the
  // scratch database, and of that before the environment.
  testing::MariaDbEnv env_;
  std::unique_ptr<testing::ScratchDatabase> db_;
  std::shared_ptr<MySqlSession> session_;
};

TEST_F(MariaDbMonitor, SnapshotShowsSessionsLockWaitsAndLocks) {
  auto holder = testing::open_in(env_, db_->name());
  auto waiter = testing::open_in(env_, db_->name());
  ASSERT_TRUE(holder && waiter);
  ASSERT_TRUE((*holder)->execute("START TRANSACTION", {}, 10, 0));
  // Setting id to itself changes no data but still takes the exclusive row lock, which the open
  // transaction holds until the rollback below.
  ASSERT_TRUE((*holder)->execute("UPDATE small SET id = id WHERE id = 1", {}, 10, 0));
  // The wait must outlast the 15 s of polling below, or the waiter would give up before a snapshot
  // shows it. It also bounds a failed run, since the destructor of the future below blocks until
  // the statement ends.
  ASSERT_TRUE((*waiter)->execute("SET SESSION innodb_lock_wait_timeout = 20", {}, 10, 0));
  auto waiting = std::async(std::launch::async, [&] {
    return (*waiter)->execute("UPDATE small SET id = id WHERE id = 1", {}, 10, 0);
  });
  const std::int64_t holder_pid = (*holder)->session_connection_id();
  const std::int64_t waiter_pid = (*waiter)->session_connection_id();

  std::optional<MonitorSnapshot> seen;
  std::string last;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    auto s = session_->snapshot(30);
    ASSERT_TRUE(s) << s.error().message;
    for (const ProcessInfo& p : s->processes) {
      // The lock tables and the process list are read apart, so a snapshot
      // counts once both show the waiter in its statement.
      if (p.pid == waiter_pid && !p.blocked_by.empty() && p.active) seen = *s;
    }
    last = json::to_json(*s);
    // InnoDB refreshes its lock tables only after 100 ms without a reader.
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ASSERT_TRUE(seen) << "waiter " << waiter_pid << ", holder " << holder_pid << ": " << last;
  EXPECT_EQ(seen->version, session_->server_info().version);
  ASSERT_TRUE(seen->connections);
  // The fixture's session, the holder and the waiter are three connections already.
  EXPECT_GE(seen->connections->used, 3);
  EXPECT_EQ(seen->connections->max, 300);
  // The streamed part is evaluated only when the check fails, so front() is never called on an
  // empty list.
  EXPECT_TRUE(seen->unavailable.empty()) << seen->unavailable.front();
  // An unset optional compares as less than any value, so this also requires that the count was
  // filled in.
  EXPECT_GE(seen->blocked, 1);
  EXPECT_GE(seen->active_queries, 1);
  ASSERT_TRUE(seen->replication);
  EXPECT_EQ(seen->replication->role, "primary");
  EXPECT_EQ(seen->replication->replicas, 0);
  // The iterator is valid to use: `seen` is set only from a snapshot that lists the waiter.
  const auto waiter_info = std::find_if(seen->processes.begin(), seen->processes.end(),
                                        [&](const ProcessInfo& p) { return p.pid == waiter_pid; });
  EXPECT_THAT(waiter_info->blocked_by, ElementsAre(holder_pid));
  EXPECT_TRUE(waiter_info->active);
  EXPECT_THAT(waiter_info->query.value_or(""), StartsWith("UPDATE small"));
  EXPECT_EQ(waiter_info->user, env_.user);
  EXPECT_EQ(waiter_info->database, db_->name());
  // The monitor's own connection is never listed.
  for (const ProcessInfo& p : seen->processes) EXPECT_NE(p.pid, 0);
  bool waiting_lock = false;
  for (const LockInfo& lock : seen->locks) {
    if (lock.pid == waiter_pid && !lock.granted) waiting_lock = true;
  }
  EXPECT_TRUE(waiting_lock);

  // Ending the holder's transaction frees the row, so the waiter's update can finish and get()
  // returns its success.
  ASSERT_TRUE((*holder)->execute("ROLLBACK", {}, 10, 0));
  EXPECT_TRUE(waiting.get());
}

TEST_F(MariaDbMonitor, AnAccountWithoutPrivilegesGetsNotes) {
  // The process id in the name keeps test runs on one server apart; the DROP clears an account
  // left behind by an earlier run.
  const std::string user = fmt::format("cvt_mon_{}", ::getpid());
  db_->run(fmt::format("DROP USER IF EXISTS '{}'@'127.0.0.1'", user));
  db_->run(fmt::format("CREATE USER '{}'@'127.0.0.1' IDENTIFIED BY 'mon-pw'", user));
  ConnectRequest r = testing::mariadb_request(env_);
  r.config.username = user;
  r.password = "mon-pw";
  auto limited = MySqlSession::open(r);
  ASSERT_TRUE(limited) << limited.error().message;
  auto s = (*limited)->snapshot(30);
  ASSERT_TRUE(s) << s.error().message;
  // A part the account may not read costs a note, not the snapshot. The notes come in a fixed
  // order, and the size is asserted first because the lines below index into them.
  ASSERT_EQ(s->unavailable.size(), 4u);
  EXPECT_EQ(s->unavailable[0], "Other users' sessions need the PROCESS privilege.");
  EXPECT_THAT(s->unavailable[1], StartsWith("Lock waits: Access denied"));
  EXPECT_THAT(s->unavailable[2], StartsWith("Locks: Access denied"));
  EXPECT_THAT(s->unavailable[3], StartsWith("Replication: Access denied"));
  EXPECT_FALSE(s->replication);
  EXPECT_TRUE(s->connections);
  // Without PROCESS the server lists only the account's own sessions, so the list is shortened,
  // not refused.
  for (const ProcessInfo& p : s->processes) EXPECT_EQ(p.user, user);
  (void)(*limited)->close();
  db_->run(fmt::format("DROP USER '{}'@'127.0.0.1'", user));
}

TEST_F(MariaDbMonitor, SingleStoreHasNoLocksOrReplication) {
  // Only the flavour is switched; the server is still MariaDB. It could answer lock queries, so
  // the notes show that the flavour decides what is asked. Missing replication gets no note here.
  session_->TEST_set_flavour(MySqlFlavour::singlestore);
  auto s = session_->snapshot(30);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_THAT(s->unavailable, ElementsAre("Lock waits: SingleStore does not expose row locks or lock waits.",
                                          "Locks: SingleStore does not expose row locks or lock waits."));
  EXPECT_FALSE(s->replication);
  EXPECT_EQ(session_->user_admin(), nullptr);
}

TEST_F(MariaDbMonitor, ListsSettingsByLiteralName) {
  // The server's name for it is lower case, so the search has to ignore case.
  auto found = session_->server_settings(std::string("MAX_STATEMENT_TIME"));
  ASSERT_TRUE(found) << found.error().message;
  std::vector<std::string> names;
  for (const ServerSetting& s : *found) {
    names.push_back(s.name);
    EXPECT_FALSE(s.unit || s.category || s.description);
  }
  EXPECT_THAT(names, Contains("max_statement_time"));
  for (const std::string& name : names) EXPECT_THAT(name, HasSubstr("max_statement_time"));
  // "_" is no wildcard: "max_statement" would match "maxXstatement".
  auto none = session_->server_settings(std::string("x_y_z_%"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto all = session_->server_settings(std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_GT(all->size(), 300u);
}

TEST_F(MariaDbMonitor, ListsTheLargestBaseTables) {
  auto tables = session_->largest_tables("", 10);  // the session's database
  ASSERT_TRUE(tables) << tables.error().message;
  // The database holds two tables and the view v; the view is not counted.
  ASSERT_EQ(tables->size(), 2u);
  EXPECT_EQ((*tables)[0].object.name, "big");
  EXPECT_EQ((*tables)[0].object.database, db_->name());
  EXPECT_EQ((*tables)[0].total_bytes, (*tables)[0].table_bytes + (*tables)[0].index_bytes);
  EXPECT_TRUE((*tables)[0].rows);
  // A limit of 0 is raised to 1, so the largest table still comes back.
  auto one = session_->largest_tables(db_->name(), 0);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  auto no_database = MySqlSession::open(testing::mariadb_request(env_));
  ASSERT_TRUE(no_database);
  // With no database named and none selected by the session, the answer is an empty list, not an
  // error.
  auto empty = (*no_database)->largest_tables("", 10);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(MariaDbMonitor, KillsStatementsAndSessions) {
  auto negative = session_->kill_process(-1, false);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(negative.error().message, "Not a MySQL process id.");
  // A pid without a process is no error: the call succeeds and returns false, as when a process
  // ends just before its kill.
  auto unknown = session_->kill_process(987654321, false);
  ASSERT_TRUE(unknown) << unknown.error().message;
  EXPECT_FALSE(*unknown);

  auto victim = testing::open_in(env_, db_->name());
  ASSERT_TRUE(victim);
  // The sleep has to outlast the polling below, 500 rounds of 20 ms or about 10 s plus the
  // queries, so that the statement is still running when it is killed.
  auto sleeping = std::async(std::launch::async, [&] { return (*victim)->execute("SELECT SLEEP(30)", {}, 10, 0); });
  const std::int64_t pid = (*victim)->session_connection_id();
  // Watched through the process list directly: frequent snapshots would keep
  // InnoDB from refreshing the lock tables another test reads.
  bool running = false;
  for (int i = 0; i < 500 && !running; ++i) {
    auto rows = session_->execute(
        fmt::format("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = {} AND INFO LIKE "
                    "'SELECT SLEEP%'",
                    pid),
        {}, 10, 0);
    ASSERT_TRUE(rows);
    running = rows->page->rows[0][0] == Cell::number("1");
    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A kill sent before the statement runs would have nothing to interrupt, and the sleep would go
  // on.
  ASSERT_TRUE(running);
  // With false only the running statement is stopped and its connection survives, which is why the
  // same pid can be killed again below. With true the connection itself ends, so the victim's next
  // statement fails as a network error, not as cancelled.
  auto cancelled = session_->kill_process(pid, false);
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(*cancelled);
  auto outcome = sleeping.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, ErrorKind::cancelled);

  auto ended = session_->kill_process(pid, true);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
  auto after = (*victim)->execute("SELECT 1", {}, 10, 0);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, ErrorKind::network);
}

}  // namespace
}  // namespace cv::mysql
