// The activity monitor's rules, and its CockroachDB, Redshift, Greenplum
// and pre-10 paths against a scripted server.
#include "engines/postgres/catalog/monitor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engines/postgres/catalog/fake_catalog.hpp"

namespace cv::postgres::catalog {
namespace {

using ::testing::ElementsAre;
using testing::FakeAnswer;
using testing::FakeSource;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::null_cell;
using testing::row;

// Fills in just the fields that the counting and blocking rules read. Everything else keeps its
// default, so a later check such as wait being unset shows what the code under test did.
ProcessInfo process(std::int64_t pid, bool active, std::optional<std::int64_t> duration,
                    std::vector<std::int64_t> blocked_by = {}) {
  ProcessInfo p;
  p.pid = pid;
  p.active = active;
  p.duration_ms = duration;
  p.blocked_by = std::move(blocked_by);
  return p;
}

// A statement running for exactly the threshold counts: the screen offers
// "running at least N seconds".
TEST(CountProcesses, LongRunningIsAtLeastTheThresholdAndActive) {
  MonitorSnapshot snapshot;
  // The durations sit on both sides of a limit of 2 seconds, or 2000 ms. Process 1 meets it
  // exactly and process 2 passes it by 1 ms. Process 3 has run far longer but is not active, and
  // process 4 is active with no known duration.
  snapshot.processes = {process(1, true, 2000), process(2, true, 2001), process(3, false, 999999),
                        process(4, true, std::nullopt, {9}), process(5, false, 1, {1, 2})};
  count_processes(snapshot, 2);
  // Processes 1, 2 and 4 are active. A missing duration does not keep process 4 out of this count,
  // but it does keep it out of long_running.
  EXPECT_EQ(snapshot.active_queries, 3);
  EXPECT_EQ(snapshot.long_running, 2);
  // Counting the same snapshot again must replace the old totals, not add to them. At 3 seconds
  // neither 2000 nor 2001 ms is enough, so the earlier 2 has to fall to 0.
  count_processes(snapshot, 3);
  EXPECT_EQ(snapshot.long_running, 0);
  // Blocked counts the sessions that wait, not their blockers. Process 4 has one blocker and
  // process 5 has two, which makes 2 and not 3. Process 5 also shows that an inactive session can
  // count as blocked.
  EXPECT_EQ(snapshot.blocked, 2);
  // Even a limit of zero leaves out process 4, because an unknown duration is not read as 0 ms.
  // Processes 3 and 5 stay out for being inactive, which leaves 1 and 2.
  count_processes(snapshot, 0);
  EXPECT_EQ(snapshot.long_running, 2);
}

// Awaited locks and holders are matched on the key text. A session is marked as waiting when a key
// it awaits has a holder in the other list.
TEST(MarkCockroachBlocking, OnlyAwaitedKeysWithAHolderBlock) {
  std::vector<ProcessInfo> processes = {process(1, true, 1), process(2, true, 1)};
  // Nobody holds k3, so it must add no blocker. Pid 7 awaits a held key but has no entry in the
  // process list, so there is nothing to mark and it must be passed over.
  const std::vector<AwaitedLock> awaited = {{"k1", 2}, {"k2", 2}, {"k3", 2}, {"k1", 7}};
  const std::vector<std::pair<std::string, std::int64_t>> holders = {
      {"k1", 5}, {"k2", 6}, {"k1", 1}};
  mark_cockroach_blocking(processes, awaited, holders);
  // Holders 5 and then 1 are listed for k1, and the expected result keeps the later one, 1. Key k2
  // gives 6, which is reported although no process with that pid is in the list.
  EXPECT_THAT(processes[1].blocked_by, ElementsAre(1, 6));
  EXPECT_EQ(processes[1].wait, "lock");
  // Process 1 holds k1 and awaits nothing. Holding a lock others want must not mark the holder
  // itself.
  EXPECT_THAT(processes[0].blocked_by, IsEmpty());
  EXPECT_EQ(processes[0].wait, std::nullopt);
}

// Here the match is on the object name, and a lock that is not granted is what makes its session a
// waiter.
TEST(MarkRedshiftBlocking, WaitersCollectEveryOtherHolderOfTheObject) {
  std::vector<ProcessInfo> processes = {process(1, true, 1), process(2, true, 1),
                                        process(3, true, 1)};
  // Each entry gives pid, type, mode, whether it is granted, and object. Pid 2 both waits for
  // public.t and already holds a weaker lock on it, so it must not be listed as its own blocker.
  // The lock of pid 4 has no object and can match nobody.
  const std::vector<LockInfo> locks = {
      {2, "relation", "AccessExclusiveLock", false, "public.t"},
      {3, "relation", "AccessShareLock", false, "public.lonely"},
      {1, "relation", "AccessShareLock", true, "public.t"},
      {1, "relation", "ShareLock", true, "public.t"},
      {2, "relation", "AccessShareLock", true, "public.t"},
      {4, "relation", "AccessShareLock", true, std::nullopt},
  };
  mark_redshift_blocking(processes, locks);
  // Pid 1 holds two locks on public.t and so appears twice: blockers are collected per lock held,
  // without removing duplicates.
  EXPECT_THAT(processes[1].blocked_by, ElementsAre(1, 1));
  EXPECT_EQ(processes[1].wait, "lock");
  // Process 3 waits for an object that has no holder in the list. It still gets its wait mark,
  // with no blockers. This differs from the CockroachDB rule, where a holder is required.
  EXPECT_THAT(processes[2].blocked_by, IsEmpty());
  EXPECT_EQ(processes[2].wait, "lock");
  EXPECT_EQ(processes[0].wait, std::nullopt);
}

// The cells are pid, user, database, running flag, duration in milliseconds and query text. The
// second argument is the pid of the monitor's own session, whose row is left out.
TEST(ReadRedshiftSessionRows, SkipsTheOwnSessionAndCutsQueries) {
  // One character over the 4000 that are kept, so the cut and the added ellipsis both show.
  const std::string long_query(4001, 'q');
  const std::vector<TextRow> rows = {
      row({"10", "alice", "dev", "t", "1500", long_query}),
      row({"11", "me", "dev", "f", "9", null_cell}),
      row({"12", "bob", null_cell, "f", null_cell, null_cell}),
  };
  Result<std::vector<ProcessInfo>> read = read_redshift_session_rows(rows, 11);
  ASSERT_TRUE(read);
  // Three rows go in and two come out, since pid 11 is the reader's own session. Index 1 below is
  // therefore pid 12.
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].state, "running");
  EXPECT_TRUE((*read)[0].active);
  EXPECT_EQ((*read)[0].query, std::string(4000, 'q') + "\u2026");
  EXPECT_EQ((*read)[1].state, "idle");
  EXPECT_FALSE((*read)[1].active);
  // A null duration stays unset and does not turn into 0, which would read as a statement that has
  // just begun.
  EXPECT_EQ((*read)[1].duration_ms, std::nullopt);
  EXPECT_EQ((*read)[1].client, std::nullopt);
  // A pid that is not a number fails the whole read. The row is not dropped quietly, so a list
  // that comes back can be taken as complete.
  const std::vector<TextRow> bad = {row({"x", "a", "b", "t", "1", null_cell})};
  EXPECT_FALSE(read_redshift_session_rows(bad, 1));
}

// Both forms end in query, wait and blockers, so the rows have the same shape whichever server
// answers.
TEST(PgSessionsStatement, PreTenServersUseTheOldColumns) {
  // Older servers have no pg_blocking_pids, so a typed NULL array holds the place of the blockers.
  // WHERE true stands where the backend_type filter goes, which lets the AND that drops the own
  // session follow in both forms.
  const std::string legacy = pg_sessions_statement(true);
  EXPECT_THAT(
      legacy,
      HasSubstr(
          "query, CASE WHEN waiting THEN coalesce(waiting_reason, 'lock') END, NULL::int8[] "
          "FROM pg_stat_activity WHERE true AND pid <> pg_backend_pid()"));
  // In SQL, joining text with a NULL gives NULL, so a session with no wait event gets a NULL wait
  // and not a lone colon. In the same way array_agg over no rows gives NULL for a session nobody
  // blocks.
  const std::string current = pg_sessions_statement(false);
  EXPECT_THAT(
      current,
      HasSubstr(
          "query, wait_event_type || ': ' || wait_event, (SELECT array_agg(b::int8) FROM "
          "unnest(pg_blocking_pids(pid)) b) FROM pg_stat_activity WHERE backend_type = 'client "
          "backend' AND pid <> pg_backend_pid()"));
}

// Pairs a monitor with a scripted source, so a test can check both the result and the statements
// that were sent for it.
struct Monitor : ::testing::Test {
  // Each call replaces the source and the monitor. A reference returned earlier dangles from then
  // on, and calls() shows the new source, so a test must finish with one monitor before asking for
  // the next.
  PgActivityMonitor& monitor_for(ServerFamily family, bool legacy,
                                 std::vector<FakeAnswer> answers) {
    source_ = std::make_unique<FakeSource>(family, legacy, std::move(answers));
    // Set before the monitor is built. The snapshot test expects this text back without scripting
    // any version query, so the version comes from the source's info.
    source_->info().version = "Server 9";
    monitor_ = std::make_unique<PgActivityMonitor>(*source_);
    return *monitor_;
  }
  const std::vector<testing::FakeCall>& calls() { return source_->fake().calls(); }
  // Members are destroyed in reverse order of declaration. With the source declared first, the
  // monitor built on it goes away before it does.
  std::unique_ptr<FakeSource> source_;
  std::unique_ptr<PgActivityMonitor> monitor_;
};

// Covers a snapshot in which one section fails and one query text is withheld, while the rest is
// still delivered.
TEST_F(Monitor, PreTenSnapshotCountsEverySession) {
  PgActivityMonitor& monitor = monitor_for(
      ServerFamily::postgres, true,
      {{"FROM pg_stat_activity WHERE true), current_setting('max_connections')::int8",
        {row({"3", "100"})},
        std::nullopt},
       {"coalesce(waiting_reason, 'lock')",
        {row({"7", "u", "db", "10.0.0.1", "active", "5000", "<insufficient privilege>", "lock",
              null_cell}),
         row({"8", "u", "db", null_cell, "idle", "10", "SELECT 1", null_cell, null_cell})},
        std::nullopt},
       {"FROM pg_locks l",
        {},
        testing::server_error("57014", "canceling statement due to statement timeout")},
       {"pg_is_in_recovery()", {row({"f", null_cell, "0", null_cell, null_cell})}, std::nullopt}});
  // With a limit of 1 second, session 7 at 5000 ms counts as long running. Session 8 is idle and
  // counts neither as active nor as long running.
  Result<MonitorSnapshot> snapshot = monitor.snapshot(1);
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  EXPECT_EQ(snapshot->version, "Server 9");
  EXPECT_EQ(snapshot->connections, (ConnectionUsage{3, 100}));
  ASSERT_EQ(snapshot->processes.size(), 2u);
  // PostgreSQL sends this placeholder in place of a statement the role may not see. It must become
  // a missing query, not text on the screen, and it leads to the pg_read_all_stats note checked
  // below.
  EXPECT_EQ(snapshot->processes[0].query, std::nullopt);
  EXPECT_EQ(snapshot->processes[0].wait, "lock");
  // The old server reports that session 7 waits but not for whom. Since blocked is counted from
  // the blockers, it stays 0 even though a wait is set.
  EXPECT_THAT(snapshot->processes[0].blocked_by, IsEmpty());
  EXPECT_EQ(snapshot->active_queries, 1);
  EXPECT_EQ(snapshot->long_running, 1);
  EXPECT_EQ(snapshot->blocked, 0);
  // The lock query timed out. That leaves the list empty and adds a note with the server's
  // message, while the snapshot itself succeeds.
  EXPECT_THAT(snapshot->locks, IsEmpty());
  EXPECT_EQ(snapshot->replication, (ReplicationInfo{"primary", std::nullopt, 0, std::nullopt}));
  EXPECT_THAT(snapshot->unavailable,
              ElementsAre("Locks: canceling statement due to statement timeout",
                          "Query text of other roles' sessions needs the pg_read_all_stats role."));
  // The second statement sent is the session list, and its limit goes out as a bound parameter.
  EXPECT_EQ(calls()[1].params, (std::vector<TextValue>{"500"}));
}

// On Greenplum the replication section carries the state of the segments, folded into one line of
// text.
TEST_F(Monitor, GreenplumSegmentsSummary) {
  struct Case {
    const char* name;
    TextRow segments;
    std::string state;
    std::int64_t replicas;
  };
  // The cells start with the number of primaries and how many are up, then two mirror counts, the
  // number not in sync and the list of those down. With no mirrors, the mirror and sync parts are
  // left out of the text instead of reading 0 of 0.
  const Case cases[] = {
      {"no mirrors, all up", row({"4", "4", "0", "0", "0", null_cell}),
       "4 of 4 primary segments up", 0},
      {"mirrors, out of sync, down", row({"4", "3", "4", "4", "1", "seg2 sdw2:6001"}),
       "3 of 4 primary segments up \u00b7 4 of 4 mirrors up \u00b7 1 not in sync \u00b7 down: seg2 "
       "sdw2:6001",
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The filter content >= 0 leaves out the coordinator, whose content id is -1, so the counts
    // cover segments alone. Empty session and lock answers are normal results and add no note.
    PgActivityMonitor& monitor = monitor_for(
        ServerFamily::greenplum, false,
        {{"count(*)", {row({"1", "10"})}, std::nullopt},
         {"FROM pg_stat_activity", {}, std::nullopt},
         {"FROM pg_locks", {}, std::nullopt},
         {"FROM gp_segment_configuration g WHERE content >= 0", {c.segments}, std::nullopt}});
    Result<MonitorSnapshot> snapshot = monitor.snapshot(5);
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    ASSERT_TRUE(snapshot->replication);
    EXPECT_EQ(snapshot->replication->role, "coordinator");
    EXPECT_EQ(snapshot->replication->lag_secs, std::nullopt);
    EXPECT_EQ(snapshot->replication->replicas, c.replicas);
    EXPECT_EQ(snapshot->replication->state, c.state);
  }
  // The segment summary has to be one row. An answer with none leaves replication unset and adds a
  // note, where reading it as zeros would report a cluster without segments.
  PgActivityMonitor& failing = monitor_for(ServerFamily::greenplum, false,
                                           {{"count(*)", {row({"1", "10"})}, std::nullopt},
                                            {"FROM pg_stat_activity", {}, std::nullopt},
                                            {"FROM pg_locks", {}, std::nullopt},
                                            {"gp_segment_configuration", {}, std::nullopt}});
  Result<MonitorSnapshot> snapshot = failing.snapshot(5);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->replication, std::nullopt);
  EXPECT_THAT(snapshot->unavailable,
              ElementsAre("Segments: query returned an unexpected number of rows"));
}

// Unlike locks or segments, the connection count is not optional: when it fails, the error is
// returned in place of a snapshot. SQLSTATE 42501 becomes the permission kind and the server's
// message passes through unchanged.
TEST_F(Monitor, FailingConnectionCountFailsTheSnapshot) {
  PgActivityMonitor& monitor =
      monitor_for(ServerFamily::postgres, false,
                  {{"max_connections", {}, testing::server_error("42501", "denied")}});
  Result<MonitorSnapshot> snapshot = monitor.snapshot(5);
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error().message, "denied");
  EXPECT_EQ(snapshot.error().kind, ErrorKind::permission);
}

// CockroachDB's lock rows name a transaction, not a pid. The last cell of each session row is its
// transaction id, which is what ties the two answers together.
TEST_F(Monitor, CockroachSnapshotDerivesBlockingFromLocks) {
  PgActivityMonitor& monitor = monitor_for(
      ServerFamily::cockroachdb, false,
      {{"FROM crdb_internal.cluster_sessions s LEFT JOIN crdb_internal.cluster_queries q",
        {row({"1", "root", "defaultdb", "127.0.0.1", "executing", "70000", "UPDATE t SET a = 1",
              "tx-1"}),
         row({"2", "root", "defaultdb", "127.0.0.1", "executing", "100", "UPDATE t SET a = 2",
              "tx-2"}),
         row({"3", "bob", null_cell, null_cell, "idle", "5", null_cell, null_cell})},
        std::nullopt},
       {"FROM crdb_internal.cluster_locks WHERE txn_id IS NOT NULL",
        {row({"tx-2", "/Table/1/1/1", "Exclusive", "f", "public.t", null_cell}),
         row({"tx-9", "/Table/1/1/1", "Exclusive", "t", "public.t", "Unreplicated"}),
         row({"tx-1", "/Table/1/1/1", "Exclusive", "t", "public.t", "Replicated"}),
         row({"tx-2", "/Table/1/1/2", null_cell, "f", null_cell, null_cell})},
        std::nullopt}});
  // With a limit of 60 seconds, the 70000 ms of session 1 count as long running and the 100 ms of
  // session 2 do not.
  Result<MonitorSnapshot> snapshot = monitor.snapshot(60);
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  // Neither section is queried for this family. They stay unset, and the empty unavailable list at
  // the end shows that this is not reported as a failure.
  EXPECT_EQ(snapshot->connections, std::nullopt);
  EXPECT_EQ(snapshot->replication, std::nullopt);
  ASSERT_EQ(snapshot->processes.size(), 3u);
  EXPECT_FALSE(snapshot->processes[2].active);
  // Session 2, as tx-2, awaits /Table/1/1/1, which tx-1 holds, so session 1 blocks it. Its other
  // awaited key has no holder and adds nothing.
  EXPECT_THAT(snapshot->processes[1].blocked_by, ElementsAre(1));
  EXPECT_EQ(snapshot->processes[1].wait, "lock");
  // Four lock rows give three locks, because tx-9 belongs to no listed session and has no pid to
  // show.
  ASSERT_EQ(snapshot->locks.size(), 3u);
  // The lock type is taken from the last cell when it has a value, as in Replicated below, and is
  // "row" when that cell is null.
  EXPECT_EQ(snapshot->locks[0], (LockInfo{2, "row", "Exclusive", false, "public.t"}));
  EXPECT_EQ(snapshot->locks[1], (LockInfo{1, "Replicated", "Exclusive", true, "public.t"}));
  EXPECT_EQ(snapshot->locks[2], (LockInfo{2, "row", "", false, std::nullopt}));
  EXPECT_EQ(snapshot->active_queries, 2);
  EXPECT_EQ(snapshot->long_running, 1);
  EXPECT_EQ(snapshot->blocked, 1);
  EXPECT_THAT(snapshot->unavailable, IsEmpty());
}

// The monitor asks for its own pid first, since it needs it to leave itself out of both the
// sessions and the locks. Lock rows carry relation ids, which one further query turns into names.
TEST_F(Monitor, RedshiftSnapshotNamesRelationsOnce) {
  PgActivityMonitor& monitor =
      monitor_for(ServerFamily::redshift, false,
                  {{"SELECT pg_backend_pid()", {row({"100"})}, std::nullopt},
                   {"FROM stv_sessions s LEFT JOIN stv_recents r",
                    {row({"100", "me", "dev", "f", "1", null_cell}),
                     row({"200", "a", "dev", "t", "5", "select 1"}),
                     row({"300", "b", "dev", "f", "5", null_cell})},
                    std::nullopt},
                   {"FROM svv_transactions ORDER BY granted, pid LIMIT 500",
                    {row({"200", "relation", "AccessExclusiveLock", "f", "16400"}),
                     row({"100", "relation", "AccessShareLock", "t", "16400"}),
                     row({"300", null_cell, null_cell, "t", "16400"}),
                     row({"300", "relation", "x", "t", "16401"}),
                     row({"300", "transactionid", "x", "t", null_cell})},
                    std::nullopt},
                   {"WHERE c.oid IN (16400, 16401)", {row({"16400", "public.t"})}, std::nullopt}});
  Result<MonitorSnapshot> snapshot = monitor.snapshot(60);
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  ASSERT_EQ(snapshot->processes.size(), 2u);
  EXPECT_EQ(snapshot->processes[0].pid, 200);
  // Pid 100 also holds relation 16400, but it is the monitor's own session and its lock was
  // dropped. That leaves 300 as the one blocker.
  EXPECT_THAT(snapshot->processes[0].blocked_by, ElementsAre(300));
  EXPECT_EQ(snapshot->processes[0].wait, "lock");
  // Five rows less the monitor's own make four. Id 16400 occurs several times yet is asked for
  // once, as the IN list above shows.
  ASSERT_EQ(snapshot->locks.size(), 4u);
  EXPECT_EQ(snapshot->locks[1], (LockInfo{300, "relation", "", true, "public.t"}));
  // The name query returned nothing for 16401, so the id itself is kept as the object. A lock
  // without a relation, like the last one, has no object at all.
  EXPECT_EQ(snapshot->locks[2].object, "16401");
  EXPECT_EQ(snapshot->locks[3].object, std::nullopt);
  EXPECT_EQ(snapshot->blocked, 1);
  EXPECT_EQ(calls()[1].params, (std::vector<TextValue>{"500"}));
}

// The lock rows arrive but looking up their names fails. The whole lock section is then given up,
// and session 200 is not marked as waiting although its row was not granted.
TEST_F(Monitor, RedshiftLockFailureLeavesNoLocks) {
  PgActivityMonitor& monitor = monitor_for(
      ServerFamily::redshift, false,
      {{"SELECT pg_backend_pid()", {row({"100"})}, std::nullopt},
       {"FROM stv_sessions", {row({"200", "a", "dev", "t", "5", "select 1"})}, std::nullopt},
       {"FROM svv_transactions", {row({"200", "relation", "x", "f", "1"})}, std::nullopt},
       {"WHERE c.oid IN (1)", {}, testing::server_error("42501", "no access")}});
  Result<MonitorSnapshot> snapshot = monitor.snapshot(60);
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  EXPECT_THAT(snapshot->locks, IsEmpty());
  EXPECT_THAT(snapshot->unavailable, ElementsAre("Locks: no access"));
  EXPECT_EQ(snapshot->processes[0].wait, std::nullopt);
}

// The category is the part of the name before the first dot, so kv.range.max falls under kv. A
// name without a dot, such as version, is its own category.
TEST_F(Monitor, CockroachSettingsTakeTheirCategoryFromTheName) {
  PgActivityMonitor& monitor = monitor_for(
      ServerFamily::cockroachdb, false,
      {{"FROM [SHOW CLUSTER SETTINGS] WHERE $1::text IS NULL OR variable ILIKE $1 ORDER BY "
        "variable",
        {row({"kv.range.max", "1", "i", "desc"}), row({"version", "23.1", "m", null_cell})},
        std::nullopt}});
  Result<std::vector<ServerSetting>> settings = monitor.server_settings("a_b%");
  ASSERT_TRUE(settings) << settings.error().message;
  ASSERT_EQ(settings->size(), 2u);
  EXPECT_EQ((*settings)[0], (ServerSetting{"kv.range.max", "1", std::nullopt, "kv", "desc"}));
  EXPECT_EQ((*settings)[1].category, "version");
  // The search is plain text, so the LIKE wildcards in it are escaped before it is wrapped in
  // percent signs: a_b% is sent as %a\_b\%%. Without the escapes the underscore would match any
  // character.
  EXPECT_EQ(calls()[0].params, (std::vector<TextValue>{"%a\\_b\\%%"}));
}

// SHOW ALL takes no parameters, so the list is fetched whole with a simple query and the search is
// applied afterwards.
TEST_F(Monitor, RedshiftSettingsAreFilteredAsPlainText) {
  PgActivityMonitor& monitor = monitor_for(
      ServerFamily::redshift, false,
      {{"SHOW ALL",
        {row({"search_path", "public", "where"}), row({null_cell, "x", null_cell}),
         row({"datestyle", null_cell, null_cell}), row({"query_%group", "x", null_cell})},
        std::nullopt}});
  Result<std::vector<ServerSetting>> all = monitor.server_settings(std::nullopt);
  ASSERT_TRUE(all);
  // Four rows give three settings: the one without a name is dropped, while datestyle is kept
  // although its value is null.
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[1], (ServerSetting{"datestyle", "", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_TRUE(calls()[0].simple);
  struct Case {
    std::string search;
    std::vector<std::string> names;
  };
  // Upper case PATH finds search_path, so case is ignored. The percent sign and the underscore
  // match only themselves; as wildcards, each would have matched both names.
  const Case cases[] = {
      {"PATH", {"search_path"}}, {"%", {"query_%group"}}, {"_", {"search_path", "query_%group"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.search);
    PgActivityMonitor& again = monitor_for(
        ServerFamily::redshift, false,
        {{"SHOW ALL",
          {row({"search_path", "public", null_cell}), row({"query_%group", "x", null_cell})},
          std::nullopt}});
    Result<std::vector<ServerSetting>> found = again.server_settings(c.search);
    ASSERT_TRUE(found);
    std::vector<std::string> names;
    for (const ServerSetting& s : *found) names.push_back(s.name);
    EXPECT_EQ(names, c.names);
  }
}

TEST_F(Monitor, LargestTablesLimitsAndFamilies) {
  // The limit is held between 1 and 1000: 0 is raised to 1, 5000 is cut to 1000 and 7 passes
  // unchanged.
  for (auto [limit, sent] : {std::pair{0u, "1"}, std::pair{5000u, "1000"}, std::pair{7u, "7"}}) {
    SCOPED_TRACE(limit);
    PgActivityMonitor& monitor =
        monitor_for(ServerFamily::postgres, false, {{"pg_total_relation_size", {}, std::nullopt}});
    ASSERT_TRUE(monitor.largest_tables("", limit));
    EXPECT_EQ(calls()[0].params, (std::vector<TextValue>{sent}));
  }
  // SHOW RANGES needs the database as an identifier, not a parameter, so the name is quoted and
  // the quote inside it doubled: we"ird becomes "we""ird".
  PgActivityMonitor& cockroach =
      monitor_for(ServerFamily::cockroachdb, false,
                  {{"FROM [SHOW RANGES FROM DATABASE \"we\"\"ird\" WITH TABLES, DETAILS] r",
                    {row({"public", "t", "500", null_cell})},
                    std::nullopt}});
  Result<std::vector<TableSizeEntry>> entries = cockroach.largest_tables("we\"ird", 10);
  ASSERT_TRUE(entries) << entries.error().message;
  EXPECT_EQ(
      (*entries)[0],
      (TableSizeEntry{
          {ObjectKind::table, "we\"ird", "public", "t", std::nullopt}, 500, 500, 0, std::nullopt}));
  EXPECT_THAT(source_->databases, ElementsAre("we\"ird"));
  // svv_table_info gives sizes in blocks of 1 MB, so 3 becomes 3 * 1048576 = 3145728 bytes. A null
  // size counts as 0 bytes, but a null row count stays unknown.
  PgActivityMonitor& redshift = monitor_for(
      ServerFamily::redshift, false,
      {{"FROM svv_table_info ORDER BY size DESC LIMIT $1",
        {row({"public", "big", "3", "12"}), row({"public", "empty", null_cell, null_cell})},
        std::nullopt}});
  entries = redshift.largest_tables("", 10);
  ASSERT_TRUE(entries) << entries.error().message;
  EXPECT_EQ(
      (*entries)[0],
      (TableSizeEntry{
          {ObjectKind::table, "dev", "public", "big", std::nullopt}, 3145728, 3145728, 0, 12}));
  EXPECT_EQ((*entries)[1].total_bytes, 0);
  EXPECT_EQ((*entries)[1].rows, std::nullopt);
}

// CockroachDB cancels by session or query id, not by pid. The ids are looked up first and the
// CANCEL follows; the flag chooses between ending the session and stopping its query.
TEST_F(Monitor, CockroachKillProcess) {
  PgActivityMonitor& gone = monitor_for(ServerFamily::cockroachdb, false,
                                        {{"crdb_internal.cluster_sessions", {}, std::nullopt}});
  Result<bool> result = gone.kill_process(5, true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::not_found);
  EXPECT_EQ(result.error().message, "The session has already ended.");

  // The session exists but runs no query. The answer is false and not an error, and no CANCEL is
  // sent.
  PgActivityMonitor& idle =
      monitor_for(ServerFamily::cockroachdb, false,
                  {{"cluster_sessions", {row({"s1", null_cell})}, std::nullopt}});
  EXPECT_EQ(idle.kill_process(5, false), Result<bool>(false));
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].params, (std::vector<TextValue>{"5"}));

  // A query can finish between the lookup and the cancel. IF EXISTS keeps that from being an
  // error.
  PgActivityMonitor& running = monitor_for(ServerFamily::cockroachdb, false,
                                           {{"cluster_sessions", {row({"s1", "q1"})}, std::nullopt},
                                            {"CANCEL QUERY IF EXISTS $1", {}, std::nullopt}});
  EXPECT_EQ(running.kill_process(5, false), Result<bool>(true));
  EXPECT_EQ(calls()[1].params, (std::vector<TextValue>{"q1"}));

  // With the flag set, the session id s1 is used even though a query is running.
  PgActivityMonitor& end = monitor_for(ServerFamily::cockroachdb, false,
                                       {{"cluster_sessions", {row({"s1", "q1"})}, std::nullopt},
                                        {"CANCEL SESSION $1", {}, std::nullopt}});
  EXPECT_EQ(end.kill_process(5, true), Result<bool>(true));
  EXPECT_EQ(calls()[1].params, (std::vector<TextValue>{"s1"}));
}

// A PostgreSQL pid is a 32-bit signed integer, so 3000000000 is above the largest value,
// 2147483647, and is refused before anything is sent. The value -1 fits the type, so it goes to
// the server, whose f becomes false.
TEST_F(Monitor, KillProcessChecksThePidRange) {
  PgActivityMonitor& monitor = monitor_for(ServerFamily::redshift, false,
                                           {{"pg_cancel_backend($1)", {row({"f"})}, std::nullopt}});
  Result<bool> refused = monitor.kill_process(3000000000, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(refused.error().message, "Not a PostgreSQL process id.");
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(monitor.kill_process(-1, false), Result<bool>(false));
  EXPECT_EQ(calls()[0].params, (std::vector<TextValue>{"-1"}));
}

}  // namespace
}  // namespace cv::postgres::catalog
