// The activity monitor against the PostgreSQL 15 test server: a running and
// a blocked session, cancelling and ending them, settings and the largest
// tables.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "core/engine/activity_monitor.hpp"
#include "engines/postgres/connect.hpp"
#include "engines/postgres/internal/pq.hpp"
#include "engines/postgres/pg_testing.hpp"

namespace cv::postgres::catalog {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// Gives each test a throwaway schema, a session and that session's monitor, then checks what the
// monitor reports against a live server. Tests open further sessions, take their process ids while
// they are idle, and put them into a known state. A statement that has to hang runs on its own
// thread while snapshot_until polls the monitor and find picks the process out by pid. What such a
// thread writes is read only after it is joined.
class MonitorServer : public pgtest::PgServerTest {
 protected:
  void SetUp() override {
    PgServerTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here. Leaving now keeps schema_ empty, which tells TearDown that there is nothing to
    // drop.
    if (IsSkipped() || HasFailure()) return;
    schema_ = pgtest::unique_name("cvmon");
    // The table t stays empty and is never analyzed here; LargestTables relies on that for its
    // unknown row count.
    admin(fmt::format("CREATE SCHEMA {0}; CREATE TABLE {0}.t (id int)", schema_));
    session_ = open();
    ASSERT_TRUE(session_);
    monitor_ = session_->monitor();
    ASSERT_NE(monitor_, nullptr);
  }
  void TearDown() override {
    // The session goes first, so no lock it still holds can make the DROP wait. monitor_ is a
    // plain pointer obtained from that session and must not be used after this.
    session_.reset();
    if (!schema_.empty()) admin(fmt::format("DROP SCHEMA {} CASCADE", schema_));
  }

  // Runs a statement on the given session, so call it before that session is given one that
  // blocks. A failure is recorded and yields 0, which is no session's process id.
  static std::int64_t backend_pid(PgSession& session) {
    Result<StatementResult> result = session.execute("SELECT pg_backend_pid()", {}, 10, 0);
    EXPECT_TRUE(result && result->page);
    if (!result || !result->page) return 0;
    return std::stoll(*cell_display_text(result->page->rows.at(0).at(0)));
  }

  // The local ports of this process's TCP sockets: the client ends of every
  // connection its sessions hold, the monitor's own included.
  static std::set<int> own_client_ports() {
    // The kernel's TCP tables list the sockets of the whole network namespace, not just this
    // process. The inodes behind our own descriptors are therefore collected first and used as the
    // filter.
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      std::error_code link_ec;
      // A descriptor can close between being listed and being read; its link error then just skips
      // it.
      const std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
      // The link of a socket reads like "socket:[12345]": 14 characters, of which 8 are the prefix
      // and 1 the closing bracket, so substr(8, 5) leaves "12345".
      if (!link_ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::set<int> ports;
    for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
      std::ifstream in(table);
      std::string line;
      // Drops the column headings.
      std::getline(in, line);
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        // Splitting on blanks works because the paired queue and timer columns are each joined by
        // a colon into one word, which makes the inode the tenth.
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        // The local address is hexadecimal, as in "0100007F:C350"; the part after the colon, read
        // in base 16, gives port 50000.
        if (inodes.contains(inode)) ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
      }
    }
    return ports;
  }

  // The client port of server process `pid`, or -1 when it has gone.
  int client_port_of(std::int64_t pid) {
    // client_port is null for server processes without a client and -1 for Unix socket
    // connections. Those also come out as -1, which own_client_ports can't contain.
    Result<StatementResult> result = session_->execute(
        fmt::format("SELECT coalesce(client_port, -1) FROM pg_stat_activity WHERE pid = {}", pid), {}, 10, 0);
    if (!result || !result->page || result->page->rows.empty()) return -1;
    return std::stoi(*cell_display_text(result->page->rows.at(0).at(0)));
  }

  // Snapshots until `done` holds for one, for at most ten seconds: the
  // other session's statement reaches the server on its own thread.
  std::optional<MonitorSnapshot> snapshot_until(
      const std::function<bool(const MonitorSnapshot&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      // A threshold of 0 seconds lets a statement that has only just started count as long
      // running, which the first test expects.
      Result<MonitorSnapshot> snapshot = monitor_->snapshot(0);
      EXPECT_TRUE(snapshot) << snapshot.error().message;
      // A failed snapshot ends the wait at once; only a snapshot that doesn't satisfy `done` yet
      // is retried.
      if (!snapshot) return std::nullopt;
      if (done(*snapshot)) return *snapshot;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  // The pointer refers into `snapshot`, so the snapshot has to outlive it; null means the process
  // isn't listed.
  static const ProcessInfo* find(const MonitorSnapshot& snapshot, std::int64_t pid) {
    for (const ProcessInfo& process : snapshot.processes) {
      if (process.pid == pid) return &process;
    }
    return nullptr;
  }

  std::string schema_;
  std::shared_ptr<PgSession> session_;
  ActivityMonitor* monitor_ = nullptr;
};

TEST_F(MonitorServer, SnapshotShowsARunningStatementThatCanBeCancelledAndEnded) {
  std::shared_ptr<PgSession> other = open();
  ASSERT_TRUE(other);
  const std::int64_t pid = backend_pid(*other);
  // Used as a column alias, the unique name makes this statement's text recognizable among those
  // of other sessions.
  const std::string marker = pgtest::unique_name("cv_monitor");
  Result<StatementResult> sleeping;
  std::thread runner([&] {
    sleeping = other->execute(fmt::format("SELECT pg_sleep(60) AS {}", marker), {}, 10, 0);
  });
  // The duration must be above 0 as well, so a snapshot taken within the statement's first
  // millisecond, or one without a duration, is polled again.
  std::optional<MonitorSnapshot> snapshot = snapshot_until([&](const MonitorSnapshot& s) {
    const ProcessInfo* p = find(s, pid);
    return p != nullptr && p->active && p->query && p->query->find(marker) != std::string::npos &&
           p->duration_ms.value_or(0) > 0;
  });
  ASSERT_TRUE(snapshot);
  const ProcessInfo& process = *find(*snapshot, pid);
  EXPECT_EQ(process.user, "postgres");
  EXPECT_EQ(process.database, "postgres");
  EXPECT_EQ(process.state, "active");
  EXPECT_EQ(process.wait, "Timeout: PgSleep");
  EXPECT_TRUE(process.blocked_by.empty());
  EXPECT_EQ(snapshot->version, session_->server_info().version);
  ASSERT_TRUE(snapshot->connections);
  EXPECT_GE(snapshot->connections->used, 2);
  // An exact match, so the test server has to run with a connection limit of 300.
  EXPECT_EQ(snapshot->connections->max, 300);
  EXPECT_GE(*snapshot->active_queries, 1);
  EXPECT_GE(*snapshot->long_running, 1);
  EXPECT_EQ(snapshot->replication, (ReplicationInfo{"primary", std::nullopt, 0, std::nullopt}));
  EXPECT_TRUE(snapshot->unavailable.empty()) << snapshot->unavailable.front();
  // The monitor's own statement never shows; another test's monitor polling
  // the same server may, so a match counts only when it is this process's.
  const std::set<int> own_ports = own_client_ports();
  // Proves that the port lookup works before it is used to rule something out: with an empty set,
  // the check in the loop below would pass whatever the monitor listed.
  ASSERT_TRUE(own_ports.contains(client_port_of(pid))) << "the other session's connection is this process's";
  for (const ProcessInfo& p : snapshot->processes) {
    // The fragment has to keep matching the text of the monitor's own sessions statement;
    // otherwise the loop finds nothing to check.
    if (p.query && p.query->find("FROM pg_stat_activity WHERE backend_type") != std::string::npos) {
      EXPECT_FALSE(own_ports.contains(client_port_of(p.pid))) << "the monitor listed its own statement";
    }
  }

  // Cancelling stops the statement but leaves the session connected, so the same pid can still be
  // ended below.
  EXPECT_EQ(monitor_->kill_process(pid, false), Result<bool>(true));
  runner.join();
  ASSERT_FALSE(sleeping);
  EXPECT_EQ(sleeping.error().kind, ErrorKind::cancelled);

  EXPECT_EQ(monitor_->kill_process(pid, true), Result<bool>(true));
  // The server process takes a moment to exit after it is told to, hence the polling.
  ASSERT_TRUE(snapshot_until([&](const MonitorSnapshot& s) { return find(s, pid) == nullptr; }));
  EXPECT_FALSE(other->execute("SELECT 1", {}, 10, 0));

  // This id fits a 32-bit process id but belongs to no process, so the answer is false, not an
  // error. The next one, 3000000000, exceeds 2147483647 and is refused as invalid input.
  EXPECT_EQ(monitor_->kill_process(2147483000, false), Result<bool>(false));
  Result<bool> refused = monitor_->kill_process(3000000000, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(refused.error().message, "Not a PostgreSQL process id.");
}

// The session knows the server's process ids of every connection it holds,
// whatever it is for, and those are what mark a process as the program's
// own; a connection that carries the program's name but is not this
// session's (another instance, another user's perhaps) is not marked.
TEST_F(MonitorServer, OnlyTheSessionsOwnConnectionsAreItsOwn) {
  // A separate session does the looking, so its own connections don't appear among the ids of
  // session_.
  std::shared_ptr<PgSession> observer = open();
  ASSERT_TRUE(observer);
  // The application name of each server process, as another session sees it;
  // other tests' connections to the same server make the list long, so the
  // page is large enough for all of them.
  const auto names = [&]() {
    std::map<std::int64_t, std::string> out;
    Result<StatementResult> r =
        observer->execute("SELECT pid, application_name FROM pg_stat_activity", {}, 10000, 0);
    EXPECT_TRUE(r && r->page);
    if (!r || !r->page) return out;
    // A cut-off list would make living connections look gone in purposes_of.
    EXPECT_FALSE(r->has_more);
    for (const CellRow& row : r->page->rows) {
      out[std::stoll(*cell_display_text(row.at(0)))] = cell_display_text(row.at(1)).value_or("");
    }
    return out;
  };
  // A multiset keeps duplicates, so a second connection with the same name would break the
  // comparisons below, as would an id the server no longer lists.
  const auto purposes_of = [&](const std::vector<std::int64_t>& ids) {
    const std::map<std::int64_t, std::string> named = names();
    std::multiset<std::string> out;
    for (std::int64_t id : ids) out.insert(named.contains(id) ? named.at(id) : "(gone)");
    return out;
  };

  const std::int64_t main_pid = backend_pid(*session_);
  // The snapshot brings the catalog connection into being and the change after it the edit
  // connection; both are expected in the sets below.
  ASSERT_TRUE(monitor_->snapshot(5));
  ASSERT_TRUE(session_->apply_changes(
      "", planned_source({PlannedStatement{fmt::format("INSERT INTO {}.t VALUES (1)", schema_), {}, std::nullopt}})));
  std::multiset<std::string> during_export;
  const RowSink sink = [&](std::span<const ColumnMeta>, std::vector<CellRow>&) -> Result<void> {
    // Recorded while rows are still streaming, because the export connection is no longer held
    // afterwards. The check for empty limits this to the first call.
    if (during_export.empty()) during_export = purposes_of(session_->server_process_ids());
    return {};
  };
  ASSERT_TRUE(session_->stream_rows("", "SELECT 1", {}, sink));
  EXPECT_EQ(during_export,
            (std::multiset<std::string>{"Corvalith", "Corvalith (catalog)", "Corvalith (edit)", "Corvalith (export)"}));
  const std::vector<std::int64_t> after = session_->server_process_ids();
  EXPECT_THAT(after, Contains(main_pid));
  EXPECT_EQ(purposes_of(after), (std::multiset<std::string>{"Corvalith", "Corvalith (catalog)", "Corvalith (edit)"}));

  // Another program's connection under this program's own name.
  Result<OpenedConnection> other = open_pg_connection(pgtest::request_for(server_), "", ConnectPurpose::main);
  ASSERT_TRUE(other) << other.error().message;
  const std::int64_t other_pid = PQbackendPID(other->connection->raw());
  // `other` stays in scope, so its connection is still open while the snapshots look for it.
  std::optional<MonitorSnapshot> snapshot =
      snapshot_until([&](const MonitorSnapshot& s) { return find(s, other_pid) != nullptr; });
  ASSERT_TRUE(snapshot);
  EXPECT_FALSE(find(*snapshot, other_pid)->own);
  EXPECT_THAT(session_->server_process_ids(), ::testing::Not(Contains(other_pid)));
}

TEST_F(MonitorServer, SnapshotShowsWhoBlocksWhom) {
  std::shared_ptr<PgSession> holder = open();
  std::shared_ptr<PgSession> waiter = open();
  ASSERT_TRUE(holder && waiter);
  const std::int64_t holder_pid = backend_pid(*holder);
  const std::int64_t waiter_pid = backend_pid(*waiter);
  // LOCK TABLE needs a transaction block, and the lock lasts until that transaction ends.
  ASSERT_TRUE(holder->execute("BEGIN", {}, 10, 0));
  ASSERT_TRUE(
      holder->execute(fmt::format("LOCK TABLE {}.t IN ACCESS EXCLUSIVE MODE", schema_), {}, 10, 0));
  Result<StatementResult> waited;
  std::thread runner(
      [&] { waited = waiter->execute(fmt::format("SELECT * FROM {}.t", schema_), {}, 10, 0); });
  std::optional<MonitorSnapshot> snapshot = snapshot_until([&](const MonitorSnapshot& s) {
    const ProcessInfo* p = find(s, waiter_pid);
    return p != nullptr && !p->blocked_by.empty();
  });
  // Releasing the lock and joining come before the check of the snapshot. If polling timed out,
  // returning first would destroy a thread that is still joinable and terminate the program.
  ASSERT_TRUE(holder->execute("ROLLBACK", {}, 10, 0));
  runner.join();
  ASSERT_TRUE(snapshot);
  const ProcessInfo& blocked = *find(*snapshot, waiter_pid);
  EXPECT_THAT(blocked.blocked_by, ::testing::ElementsAre(holder_pid));
  EXPECT_EQ(blocked.wait, "Lock: relation");
  EXPECT_GE(*snapshot->blocked, 1);
  const std::string table = fmt::format("{}.t", schema_);
  // A plain SELECT asks for AccessShareLock, which conflicts only with the AccessExclusiveLock the
  // holder has.
  EXPECT_THAT(snapshot->locks,
              Contains(LockInfo{waiter_pid, "relation", "AccessShareLock", false, table}));
  EXPECT_THAT(snapshot->locks,
              Contains(LockInfo{holder_pid, "relation", "AccessExclusiveLock", true, table}));
  ASSERT_FALSE(snapshot->locks.empty());
  EXPECT_FALSE(snapshot->locks.front().granted);  // awaited locks first
  EXPECT_TRUE(waited);
}

TEST_F(MonitorServer, ServerSettingsMatchTheSearchLiterally) {
  // Upper case on purpose: the search has to find work_mem regardless of case.
  Result<std::vector<ServerSetting>> work_mem = monitor_->server_settings("WORK_MEM");
  ASSERT_TRUE(work_mem) << work_mem.error().message;
  const ServerSetting* found = nullptr;
  for (const ServerSetting& s : *work_mem) {
    if (s.name == "work_mem") found = &s;
  }
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->unit, "kB");
  EXPECT_TRUE(found->category && found->description);
  // "_" and "%" are wildcards in LIKE. Unescaped, "_" would match every name and the counts
  // compared below would be equal; "%" would return everything instead of nothing.
  Result<std::vector<ServerSetting>> underscore = monitor_->server_settings("_");
  ASSERT_TRUE(underscore);
  ASSERT_FALSE(underscore->empty());
  for (const ServerSetting& s : *underscore) EXPECT_THAT(s.name, HasSubstr("_"));
  Result<std::vector<ServerSetting>> all = monitor_->server_settings(std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_GT(all->size(), underscore->size());
  Result<std::vector<ServerSetting>> percent = monitor_->server_settings("%");
  ASSERT_TRUE(percent);
  EXPECT_TRUE(percent->empty());
}

TEST_F(MonitorServer, LargestTables) {
  // ANALYZE stores the row estimate that the monitor reports. The table is small enough for the
  // default sample to cover it whole, so the estimate is exactly 20000.
  admin(
      fmt::format("CREATE TABLE {0}.big (id int PRIMARY KEY, pad text); INSERT INTO {0}.big SELECT "
                  "g, repeat('x', 200) FROM "
                  "generate_series(1, 20000) g; ANALYZE {0}.big; CREATE MATERIALIZED VIEW {0}.mv "
                  "AS SELECT * FROM {0}.big",
                  schema_));
  Result<std::vector<TableSizeEntry>> entries = monitor_->largest_tables("", 1000);
  ASSERT_TRUE(entries) << entries.error().message;
  // These point into `entries`, which must stay unchanged while they are used.
  const TableSizeEntry* big = nullptr;
  const TableSizeEntry* mv = nullptr;
  const TableSizeEntry* empty = nullptr;
  for (const TableSizeEntry& entry : *entries) {
    EXPECT_EQ(entry.object.database, "postgres");
    EXPECT_EQ(entry.object.parent, std::nullopt);
    if (entry.object.schema != schema_) continue;
    if (entry.object.name == "big") big = &entry;
    if (entry.object.name == "mv") mv = &entry;
    if (entry.object.name == "t") empty = &entry;
  }
  for (std::size_t i = 1; i < entries->size(); ++i)
    EXPECT_GE((*entries)[i - 1].total_bytes, (*entries)[i].total_bytes);
  ASSERT_TRUE(big && mv && empty);
  EXPECT_EQ(big->object.kind, ObjectKind::table);
  EXPECT_EQ(big->rows, 20000);
  EXPECT_GT(big->index_bytes, 0);
  EXPECT_EQ(
      big->total_bytes,
      std::stoll(*admin_value(fmt::format("SELECT pg_total_relation_size('{}.big')", schema_))));
  EXPECT_EQ(mv->object.kind, ObjectKind::materialized_view);
  // PostgreSQL 15 marks a table that was never analyzed as having an unknown row count, and that
  // must not turn into 0.
  EXPECT_EQ(empty->rows, std::nullopt);
  // A limit of 0 is raised to 1.
  Result<std::vector<TableSizeEntry>> one = monitor_->largest_tables("", 0);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  // The empty name used above means the session's own database; here another one is named, and its
  // entries must carry that name.
  Result<std::vector<TableSizeEntry>> other_db = monitor_->largest_tables("template1", 5);
  ASSERT_TRUE(other_db) << other_db.error().message;
  for (const TableSizeEntry& entry : *other_db) EXPECT_EQ(entry.object.database, "template1");
}

// A partitioned table holds nothing itself: it is as large as its
// partitions, a partition that is partitioned again included.
TEST_F(MonitorServer, LargestTablesCountAPartitionedTableAsItsPartitions) {
  // A range includes its lower bound and excludes its upper one: ids 1 to 9999 land in pt_low, and
  // 10000 to 20000 pass through pt_high into pt_high_a.
  admin(fmt::format(
      "CREATE TABLE {0}.pt (id int PRIMARY KEY, v text) PARTITION BY RANGE (id);"
      "CREATE TABLE {0}.pt_low PARTITION OF {0}.pt FOR VALUES FROM (0) TO (10000);"
      "CREATE TABLE {0}.pt_high PARTITION OF {0}.pt FOR VALUES FROM (10000) TO (30000) PARTITION BY RANGE (id);"
      "CREATE TABLE {0}.pt_high_a PARTITION OF {0}.pt_high FOR VALUES FROM (10000) TO (30000);"
      "INSERT INTO {0}.pt SELECT g, md5(g::text) FROM generate_series(1, 20000) g; ANALYZE {0}.pt",
      schema_));
  Result<std::vector<TableSizeEntry>> entries = monitor_->largest_tables("", 1000);
  ASSERT_TRUE(entries) << entries.error().message;
  // `leaves` names the partitions that actually store rows. For pt these are pt_low and pt_high_a;
  // pt_high is left out because it holds nothing itself.
  const struct {
    const char* table;
    const char* leaves;
  } cases[] = {
      {"pt", "'{0}.pt_low', '{0}.pt_high_a'"},
      {"pt_high", "'{0}.pt_high_a'"},
      {"pt_low", "'{0}.pt_low'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    const auto entry = std::find_if(entries->begin(), entries->end(), [&](const TableSizeEntry& e) {
      return e.object.schema == schema_ && e.object.name == c.table;
    });
    ASSERT_NE(entry, entries->end());
    // The server adds up total, table and index bytes over the leaves and joins them with blanks,
    // so one text comparison covers all three. The leaf list is only known at run time, hence
    // fmt::runtime.
    const std::string sums = fmt::format(
        "SELECT sum(pg_total_relation_size(r)) || ' ' || sum(pg_relation_size(r)) || ' ' || "
        "sum(pg_indexes_size(r)) FROM unnest(ARRAY[{}]::regclass[]) r",
        fmt::format(fmt::runtime(c.leaves), schema_));
    EXPECT_EQ(fmt::format("{} {} {}", entry->total_bytes, entry->table_bytes, entry->index_bytes),
              *admin_value(sums));
    // The primary key on pt gives each partition its own index, so zero here would mean the index
    // sizes weren't summed.
    EXPECT_GT(entry->index_bytes, 0);
  }
}

}  // namespace
}  // namespace cv::postgres::catalog
