// The MongoDB activity monitor: operation numbers, and the snapshot,
// settings, largest collections and kill against the fake server.
#include "engines/mongodb/monitor.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "engines/mongodb/session_test_util.hpp"
#include "engines/mongodb/session.hpp"
#include "engines/mongodb/value_test_util.hpp"

namespace cv::mongodb {
namespace {

using testing::doc_of;
using testing::FakeMongo;
using testing::open_ok;

// Integers of either width pass through unchanged, even negative ones, while a string or a double
// goes through the hash.
TEST(MongoMonitor, OperationNumbersAreIntegersOrAStableHash) {
  EXPECT_EQ(operation_id_number(Value(std::int32_t{-7})), -7);
  // 2^40 does not fit in 32 bits, so narrowing the id on the way would fail here.
  EXPECT_EQ(operation_id_number(Value(std::int64_t{1} << 40)), std::int64_t{1} << 40);
  // SipHash-1-3 under the zero key, as Python 3.11 hashes bytes with
  // PYTHONHASHSEED=0: hash(b"'shard01:12345'\xff") % 2**64 % (2**53 - 1).
  EXPECT_EQ(operation_id_number(Value(std::string("shard01:12345"))), 2072634252853704);
  // A double is hashed although it is a number. The test pins no exact value, only the range and
  // that equal ids give equal results.
  const std::int64_t hashed = operation_id_number(Value(1.5));
  EXPECT_GE(hashed, 0);
  // The bound is 2^53 − 1 and excluded, because a remainder modulo 2^53 − 1 is at most 2^53 − 2.
  EXPECT_LT(hashed, 9007199254740991);
  EXPECT_EQ(hashed, operation_id_number(Value(1.5)));
}

TEST(MongoMonitor, SnapshotListsOperationsReplicationAndNotes) {
  FakeMongo fake(R"({"replica_set": "rs0", "secondary_lags": [0, 2.5]})");
  auto s = open_ok(fake.request());
  ASSERT_TRUE(s);
  // The hold has to be in place before the find starts, or the find could finish before a snapshot
  // sees it.
  ASSERT_TRUE(s->run_command("admin", doc_of("{ fakeFault: 1, fault: 'hold', command: 'find' }")).has_value());
  // The find blocks while it is held, so it runs on a thread of its own. The future is declared
  // after the session and its destructor waits for the thread, so the session outlives the call
  // even when an assertion returns early.
  auto held = std::async(std::launch::async, [&] { return s->execute("db.orders.find()", {}, 10, 0); });
  std::optional<MonitorSnapshot> snap;
  // The find may not have reached the server yet, so snapshots repeat until one lists an
  // operation. After 100 rounds of 50 ms, about 5 s plus the calls themselves, the size check
  // below fails instead of hanging.
  for (int i = 0; i < 100 && (!snap || snap->processes.empty()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto taken = s->snapshot(1);
    ASSERT_TRUE(taken.has_value());
    snap = *taken;
  }
  ASSERT_EQ(snap->processes.size(), 1u);
  // This refers into the last snapshot, which must stay unchanged while the kills below still read
  // the pid.
  const ProcessInfo& op = snap->processes[0];
  EXPECT_TRUE(op.active);
  EXPECT_EQ(op.state, "active");
  EXPECT_EQ(op.duration_ms, 1500);
  EXPECT_EQ(op.database, "app");
  EXPECT_EQ(op.client, "127.0.0.1:1");
  ASSERT_TRUE(op.query.has_value());
  EXPECT_NE(op.query->find("find: 'orders'"), std::string::npos) << *op.query;
  EXPECT_EQ(snap->active_queries, 1);
  EXPECT_EQ(snap->long_running, 1);  // 1,500 ms past a threshold of 1 s
  EXPECT_EQ(snap->blocked, 0);
  EXPECT_EQ(snap->connections, (ConnectionUsage{3, 100}));
  EXPECT_EQ(snap->version, "MongoDB 7.0.2");
  ASSERT_TRUE(snap->replication.has_value());
  EXPECT_EQ(snap->replication->role, "primary");
  EXPECT_EQ(snap->replication->state, "replica set rs0");
  EXPECT_EQ(snap->replication->replicas, 2);
  ASSERT_TRUE(snap->replication->lag_secs.has_value());
  EXPECT_DOUBLE_EQ(*snap->replication->lag_secs, 2.5);
  // Comparing the whole list also proves that no other note was added, such as one about seeing
  // only this user's operations.
  EXPECT_EQ(snap->unavailable,
            (std::vector<std::string>{"MongoDB locks are shown per operation (waiting for lock), not as a lock list."}));

  // The pid from the snapshot is enough to address the operation.
  auto killed = s->kill_process(op.pid, true);
  ASSERT_TRUE(killed.has_value()) << killed.error().message;
  EXPECT_TRUE(*killed);
  // Waiting here makes sure the killed find has returned, with an error, before the second kill
  // looks for it.
  auto ended = held.get();
  EXPECT_FALSE(ended.has_value());
  // A pid that is no longer running comes back as a not_found error, not as a false value.
  auto again = s->kill_process(op.pid, false);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, ErrorKind::not_found);
  EXPECT_EQ(again.error().message, "The operation has already finished.");
}

TEST(MongoMonitor, StandalonesHaveNoReplicationAndSettingsAreSearched) {
  FakeMongo fake;
  auto s = open_ok(fake.request());
  ASSERT_TRUE(s);
  auto snap = s->snapshot(30);
  ASSERT_TRUE(snap.has_value());
  EXPECT_FALSE(snap->replication.has_value());
  EXPECT_TRUE(snap->processes.empty());
  EXPECT_EQ(snap->active_queries, 0);

  // Upper case finds logLevel, so the search ignores case.
  auto log = s->server_settings(std::string("LOG"));
  ASSERT_TRUE(log.has_value()) << log.error().message;
  ASSERT_EQ(log->size(), 2u);
  EXPECT_EQ((*log)[0].name, "logLevel");
  EXPECT_EQ((*log)[0].value, "0");
  EXPECT_EQ((*log)[0].category, "Parameter");
  // A setting whose value is a document appears as one-line shell text.
  EXPECT_EQ((*log)[1].value, "{ verbosity: 0 }");
  auto all = s->server_settings(std::nullopt);
  ASSERT_TRUE(all.has_value());
  // The reply's own ok field must not show up as a setting when nothing is filtered.
  for (const ServerSetting& setting : *all) EXPECT_NE(setting.name, "ok");
  EXPECT_EQ(all->size(), 5u);
}

TEST(MongoMonitor, LargestCollectionsLeaveViewsOutAndKeepTheLimit) {
  FakeMongo fake;
  auto s = open_ok(fake.request());
  ASSERT_TRUE(s);
  // Two collections and a view over one of them: a listing that counted the view would have three
  // entries. The padding makes big the larger collection, so it must come first although it was
  // created second.
  for (const char* statement : {"db.small.insertOne({ _id: 1 })",
                                "db.big.insertMany([{ _id: 1, pad: 'xxxxxxxxxxxxxxxxxxxxxxxx' }, { _id: 2 }])",
                                "db.createView('v', 'big', [])"}) {
    ASSERT_TRUE(s->execute(statement, {}, 10, 0).has_value()) << statement;
  }
  auto largest = s->largest_tables("", 5000);
  ASSERT_TRUE(largest.has_value()) << largest.error().message;
  ASSERT_EQ(largest->size(), 2u);
  EXPECT_EQ((*largest)[0].object.name, "big");
  EXPECT_EQ((*largest)[0].rows, 2);
  EXPECT_EQ((*largest)[0].total_bytes, (*largest)[0].table_bytes + (*largest)[0].index_bytes);
  // A limit of 0 still returns one collection, so the limit is raised to at least 1.
  auto one = s->largest_tables("app", 0);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->size(), 1u);
}

}  // namespace
}  // namespace cv::mongodb
