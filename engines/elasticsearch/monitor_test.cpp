// Tasks as monitor processes, connections, health, settings and the
// largest indices read from the cluster's replies.
#include "engines/elasticsearch/monitor.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include "engines/elasticsearch/test_json.hpp"

namespace cv::elasticsearch {
namespace {

// The cases fix the edges: a text without a colon is read whole, a minus sign is kept, and a rest
// that is empty or only partly digits gives 0.
TEST(TaskNumber, ThePartAfterTheLastColon) {
  const std::pair<std::string, std::int64_t> cases[] = {
      {"nodeA:12345", 12345}, {"a:b:7", 7}, {"42", 42}, {"n:", 0}, {"n:x1", 0}, {"n:-3", -3}, {"", 0},
  };
  for (const auto& [id, pid] : cases) EXPECT_EQ(task_number(id), pid) << id;
}

// The last two cases have no plain closing bracket to rely on: a second mark ends the list early,
// and an unclosed list runs to the end of the text.
TEST(DescriptionIndices, TheListAfterIndicesBracket) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"indices[orders,logs], search_type[QUERY_THEN_FETCH]", "orders,logs"},
      {"reindex from [a] to [b]", std::nullopt},
      {"indices[a indices[b]", "a "},
      {"indices[open", "open"},
  };
  for (const auto& [text, indices] : cases) EXPECT_EQ(description_indices(text), indices) << text;
}

// One reply mixes the awkward inputs: a number shown by two nodes, a description one byte over the
// limit, a running time given as text, an entry that is not an object and a node without a name.
TEST(TaskRows, RowsInReplyOrderThresholdsAndSharedNumbers) {
  const std::string long_text(4001, 'q');
  const json::Value reply = parse(fmt::format(R"({{"nodes":{{
      "nA":{{"name":"node-a","tasks":{{
        "nA:7":{{"action":"indices:data/read/search","description":"indices[orders]","running_time_in_nanos":2500000000,
                 "headers":{{"X-Opaque-Id":"corvalith-1"}}}},
        "nA:8":{{"action":"indices:data/write/bulk","description":"{}","running_time_in_nanos":"x"}},
        "nA:9":"not a task"}}}},
      "nB":{{"tasks":{{"nB:7":{{"running_time_in_nanos":100}}}}}}}}}})",
                                              long_text));
  const TaskRows rows = task_rows(reply, 2000);
  // "nA:9" holds a string and makes no row, which leaves nA:7, nA:8 and nB:7, in that order.
  ASSERT_EQ(rows.rows.size(), 3u);
  // Two nodes show the number 7: each of those rows gets its own process id.
  EXPECT_EQ(rows.rows[0].pid, shared_number_pid("nA:7"));
  EXPECT_EQ(rows.rows[2].pid, shared_number_pid("nB:7"));
  EXPECT_NE(rows.rows[0].pid, rows.rows[2].pid);
  EXPECT_GE(rows.rows[0].pid, std::int64_t{1} << 52);
  EXPECT_LT(rows.rows[0].pid, std::int64_t{1} << 53);
  // The number 8 is shown by one task only, so it stays the process id as it is.
  EXPECT_EQ(rows.rows[1].pid, 8);
  for (const ProcessInfo& row : rows.rows) EXPECT_EQ(rows.ids.at(row.pid), row.label);
  EXPECT_EQ(rows.rows[0].label, "nA:7");
  EXPECT_EQ(rows.rows[0].duration_ms, 2500);
  EXPECT_EQ(rows.rows[0].database, "orders");
  EXPECT_EQ(rows.rows[0].user, "corvalith-1");
  EXPECT_EQ(rows.rows[0].client, "node-a");
  EXPECT_EQ(rows.rows[0].state, "indices:data/read/search");
  // The running time "x" is not an integer, so the duration stays unset instead of reading as 0.
  EXPECT_FALSE(rows.rows[1].duration_ms);
  EXPECT_EQ(rows.rows[1].query, std::string(4000, 'q') + "\u2026");
  EXPECT_EQ(rows.rows[2].client, "nB") << "a node without a name is shown by its id";
  // 100 ns is under a millisecond and rounds down to 0, which is a known duration, unlike the
  // unset one above.
  EXPECT_EQ(rows.rows[2].duration_ms, 0);
  // Of the durations 2500 and 0, only the first reaches the threshold of 2000.
  EXPECT_EQ(rows.long_running, 1);
  EXPECT_EQ(rows.ids.at(8), "nA:8");
  EXPECT_EQ(rows.ids.count(7), 0u) << "no row is cancelled by the shared number";
  // At threshold 0 both rows with a duration count; the row without one still does not.
  EXPECT_EQ(task_rows(reply, 0).long_running, 2);
}

// The text is 4001 bytes long and byte 4000 is the second half of the last character, so the cut
// falls back to 3999 and drops that character whole.
TEST(TaskRows, AQueryIsCutOnACharacterBoundary) {
  std::string text(3999, 'a');
  text += "é";  // bytes 3999 and 4000
  const json::Value reply = parse(fmt::format(R"({{"nodes":{{"n":{{"tasks":{{"n:1":{{"description":"{}"}}}}}}}}}})", text));
  EXPECT_EQ(task_rows(reply, 0).rows[0].query, std::string(3999, 'a') + "\u2026");
  const json::Value exact =
      parse(fmt::format(R"({{"nodes":{{"n":{{"tasks":{{"n:1":{{"description":"{}"}}}}}}}}}})", std::string(4000, 'b')));
  // A text of exactly the limit is neither cut nor marked with an ellipsis.
  EXPECT_EQ(task_rows(exact, 0).rows[0].query->size(), 4000u);
}

TEST(ClusterReads, ConnectionsHealthAndCancelReplies) {
  // The count given as text is skipped and the others still add up: 3 + 4 = 7.
  EXPECT_EQ(open_http_connections(parse(R"({"nodes":{"a":{"http":{"current_open":3}},"b":{"http":{"current_open":"x"}},"c":{"http":{"current_open":4}}}})")), 7);
  const ReplicationInfo one = cluster_replication(parse(R"({"number_of_nodes":1,"status":"yellow"})"));
  EXPECT_EQ(one.role, "cluster");
  EXPECT_EQ(one.replicas, 0);
  EXPECT_EQ(one.state, "yellow");
  EXPECT_EQ(cluster_replication(parse(R"({"number_of_nodes":3})")).replicas, 2);
  EXPECT_FALSE(cluster_replication(parse("{}")).state);
  EXPECT_TRUE(cancel_accepted(parse(R"({"nodes":{"a":{}}})")));
  EXPECT_FALSE(cancel_accepted(parse(R"({"nodes":{}})")));
  // The failure carries no reason, yet it must still refuse the cancel; the task failure below
  // checks the same for the other list.
  EXPECT_FALSE(cancel_accepted(parse(R"({"nodes":{"a":{}},"node_failures":[{"type":"x"}]})")));
  EXPECT_FALSE(cancel_accepted(
      parse(R"({"nodes":{"a":{}},"task_failures":[{"task_id":1,"node_id":"a"}]})")));
  // A null reply has no nodes and so counts as not accepted.
  EXPECT_FALSE(cancel_accepted(json::Value()));
}

// The key "b.key" stands in all three sections, so its one row shows which section wins. The
// sections come in another order in the reply, which proves that the precedence does not depend on
// it.
TEST(SettingsRows, TransientHidesPersistentHidesDefaultsAndSearchIgnoresCase) {
  const json::Value reply = parse(R"({"persistent":{"b.key":"p","a.list":["x","y"]},"transient":{"b.key":"t"},
      "defaults":{"b.key":"d","c.num":5,"c.none":null}})");
  const std::vector<ServerSetting> all = settings_rows(reply, std::nullopt);
  std::vector<std::string> shown;
  for (const ServerSetting& s : all) shown.push_back(s.name + "=" + s.value + "@" + *s.category);
  // Sorted by name across sections; the list and the null appear as JSON text, the string without
  // quotes.
  EXPECT_EQ(shown, (std::vector<std::string>{"a.list=[\"x\",\"y\"]@persistent", "b.key=t@transient", "c.none=null@defaults",
                                             "c.num=5@defaults"}));
  const std::vector<ServerSetting> found = settings_rows(reply, std::string("B.KEY"));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].value, "t");
}

TEST(LargestIndexRows, LargestFirstEqualSizesKeepTheirOrder) {
  auto row = [](std::string name, std::optional<std::int64_t> docs, std::optional<std::int64_t> size) {
    CatIndexRow r;
    r.index = std::move(name);
    r.docs_count = docs;
    r.store_size = size;
    return r;
  };
  // The rows a and c tie at 10 and must keep their order, while d has no size and sorts last as 0.
  // The limit of 5 used below is more than the four rows there are.
  std::vector<CatIndexRow> rows = {row("a", 1, 10), row("b", std::nullopt, 30), row("c", 3, 10), row("d", 4, std::nullopt)};
  const std::vector<TableSizeEntry> top = largest_index_rows(rows, "db", 5);
  std::vector<std::string> names;
  for (const TableSizeEntry& t : top) names.push_back(t.object.name);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "c", "d"}));
  EXPECT_EQ(top[0].total_bytes, 30);
  // An unknown document count stays unset and does not become 0.
  EXPECT_FALSE(top[0].rows);
  EXPECT_EQ(top[1].rows, 1);
  EXPECT_EQ(top[1].object.database, "db");
  EXPECT_TRUE(largest_index_rows(rows, "db", 0).empty());
}

}  // namespace
}  // namespace cv::elasticsearch
