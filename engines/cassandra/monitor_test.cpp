/*
 * Checks the monitor side of a session: client ids, snapshots, settings and table sizes. The hash
 * is compared with the one Python computes, so that test needs /usr/bin/python3. The other tests
 * start a fake server from a JSON model, open a real session against it and read the answers
 * through the session's own methods. The expected values therefore follow from both the model and
 * what the fake reports by itself, such as its two clients.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include <fmt/format.h>

#include "engines/cassandra/session.hpp"
#include "engines/cassandra/test_util.hpp"

namespace cv::cassandra {
namespace {

using testing::Fake;

// Debian's Python 3.11 hashes bytes with SipHash-1-3, keyed with zeros when
// PYTHONHASHSEED is 0: an independent implementation to check ours with.
std::int64_t python_hash(const std::string& bytes) {
  // Hex digits carry any byte through the shell, including the NUL in one of the texts, which a
  // command argument could not hold.
  std::string hex;
  for (unsigned char c : bytes) hex += fmt::format("{:02x}", c);
  const std::string command =
      "PYTHONHASHSEED=0 /usr/bin/python3 -c 'import sys; print(hash(bytes.fromhex(sys.argv[1])))' '" + hex + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  char line[64] = {};
  if (!pipe || !std::fgets(line, sizeof line, pipe)) ADD_FAILURE() << "python3 gave no hash";
  if (pipe) ::pclose(pipe);
  return std::stoll(line);
}

// The texts run from 1 to 19 bytes, giving none, one or two full words. The 16-byte text leaves no
// leftover bytes, the 15-byte one leaves seven, and the last has a NUL and bytes above 0x7f.
TEST(CassandraMonitor, ClientPidsAreTheSipHashOfTheAddress) {
  // Python answers 0 for empty bytes without hashing, so none is empty here.
  const std::string texts[] = {"a", "127.0.0.1:", "127.0.0.1:50000", "[::1]:9042 and more", "0123456789abcdef",
                               "0123456789abcdefg", std::string("\x00\xff\x80", 3)};
  for (const std::string& text : texts) {
    const auto ours = static_cast<std::int64_t>(siphash13(text));
    // CPython keeps -1 as the error value of its hash functions, so hash() answers -2 where the
    // digest is -1.
    EXPECT_EQ(ours == -1 ? -2 : ours, python_hash(text)) << text;
  }
  EXPECT_EQ(connection_pid("127.0.0.1:50000"), connection_pid("127.0.0.1:50000"));
  EXPECT_NE(connection_pid("127.0.0.1:50000"), connection_pid("127.0.0.1:50001"));
  EXPECT_GE(connection_pid("127.0.0.1:50000"), 0);
  // Pins both steps of the derivation, the 0xFF byte at the end and the shift by one.
  EXPECT_EQ(connection_pid("x"),
            static_cast<std::int64_t>(siphash13(std::string("x\xff", 2)) >> 1));
}

// Runs the same checks on both servers. The second model sets scylla_version, and its clients then
// show neither a keyspace nor a request count.
TEST(CassandraMonitor, SnapshotsReadNodesAndClientsOfEitherServer) {
  struct Case {
    std::string model;
    std::string query;
    std::optional<std::string> database;
  } cases[] = {
      {testing::shop_model(), "Corvalith CQL · 10 requests", "shop"},
      {R"({"scylla_version": "6.2.0", "keyspaces": {"shop": {}}})", "cql", std::nullopt},
  };
  for (const Case& c : cases) {
    Fake fake({"--password", "pw"}, c.model);
    auto session = CassandraSession::open(fake.request());
    ASSERT_TRUE(session) << session.error().message;
    ActivityMonitor* monitor = (*session)->monitor();
    ASSERT_TRUE(monitor);
    auto snap = monitor->snapshot(10);
    ASSERT_TRUE(snap);
    EXPECT_TRUE(snap->unavailable.empty()) << snap->unavailable.front();
    // Nothing can end another client's requests, so the screen offers neither action.
    EXPECT_FALSE(snap->can_cancel);
    EXPECT_FALSE(snap->can_terminate);
    ASSERT_TRUE(snap->replication);
    // The fake lists no peers, so the count is 0 + 1.
    EXPECT_EQ(snap->replication->state, "1 node(s) in the cluster");
    ASSERT_EQ(snap->processes.size(), 2u);
    const ProcessInfo& p = snap->processes[0];
    EXPECT_EQ(p.client, "127.0.0.1:50000");
    EXPECT_EQ(p.pid, connection_pid("127.0.0.1:50000"));
    EXPECT_EQ(p.user, "cassandra");
    EXPECT_EQ(p.state, "ready");
    EXPECT_EQ(p.query, c.query);
    EXPECT_EQ(p.database, c.database);
    EXPECT_EQ(snap->version, (*session)->server_info().version);

    // Capitals in the search must still match the lower-case names.
    auto settings = monitor->server_settings(std::string("REQUEST"));
    ASSERT_TRUE(settings) << settings.error().message;
    ASSERT_EQ(settings->size(), 2u);
    EXPECT_EQ((*settings)[0].name, "read_request_timeout");
    EXPECT_EQ((*settings)[0].value, "5000ms");
    // Only ScyllaDB's query selects a source column, so Cassandra settings have no category.
    EXPECT_EQ((*settings)[0].category, (*session)->is_scylla() ? std::optional<std::string>("default") : std::nullopt);

    // Even a pid taken from the snapshot is refused.
    auto kill = monitor->kill_process(p.pid, true);
    ASSERT_FALSE(kill);
    EXPECT_EQ(kill.error().message, "Cassandra cannot end another client's requests.");
  }
}

// Each row counts as 64 bytes here, so "b" with three rows leads with 192. "a" and "c" tie at one
// row, and the limit of 2 then leaves "c" out.
TEST(CassandraMonitor, LargestTablesComeFromTheSizeEstimates) {
  Fake fake({"--password", "pw"}, R"({"keyspaces": {"shop": {"tables": {
      "a": {"columns": [["id", "int"]], "partition_key": ["id"], "rows": [{"id": 1}]},
      "b": {"columns": [["id", "int"]], "partition_key": ["id"], "rows": [{"id": 1}, {"id": 2}, {"id": 3}]},
      "c": {"columns": [["id", "int"]], "partition_key": ["id"], "rows": [{"id": 1}]},
      "empty": {"columns": [["id", "int"]], "partition_key": ["id"]}}}}})");
  auto session = CassandraSession::open(fake.request());
  ASSERT_TRUE(session) << session.error().message;
  auto tables = (*session)->largest_tables("shop", 2);
  ASSERT_TRUE(tables) << tables.error().message;
  ASSERT_EQ(tables->size(), 2u);
  EXPECT_EQ((*tables)[0].object.name, "b");
  EXPECT_EQ((*tables)[0].total_bytes, 3 * 64);
  EXPECT_EQ((*tables)[0].rows, 3);
  EXPECT_EQ((*tables)[1].object.name, "a");  // equal sizes keep the name order
  auto none = (*session)->largest_tables("shop", 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace cv::cassandra
