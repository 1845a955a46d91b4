// Query history and snippets, through the command table.
#include "app/commands/history.hpp"

#include <gtest/gtest.h>

#include "app/commands/command_test_util.hpp"
#include "core/json/value.hpp"
#include "store/local_store.hpp"

namespace cv::app {
namespace {

using testing::CommandFixture;
using testing::show;

// Drives the history and snippet commands by name with JSON arguments and compares their replies.
// The history cases share a store that SetUp fills with ten entries, odd ids for connection "a"
// and even ids for "b"; ids() then reduces a list_history reply to its ids, so that paging,
// clearing and pruning can be compared as plain vectors. The snippet case needs no seeded history
// and follows one snippet from saving through replacement to deletion.
struct HistoryFixture : ::testing::Test {
  // Ten entries, ids 1 to 10; the even ones belong to connection "b".
  void SetUp() override {
    std::vector<store::HistoryEntry> entries;
    for (int i = 1; i <= 10; ++i) {
      store::HistoryEntry entry;
      entry.connection_id = i % 2 == 0 ? "b" : "a";
      entry.connection_name = "conn";
      entry.sql = "select " + std::to_string(i);
      entry.executed_at = 1000 + i;
      entries.push_back(entry);
    }
    // Goes straight to the store, so the entries exist without any run. The cases rely on ids
    // following the insertion order, and a failed insert ends the setup here.
    auto inserted = commands.fixture.state->store()->insert_history(entries, 0, 0);
    ASSERT_TRUE(inserted.has_value()) << inserted.error().message;
  }
  std::vector<std::int64_t> ids(const std::string& query) {
    CommandOutcome listed = commands.call("list_history", R"({"query":)" + query + "}");
    EXPECT_TRUE(listed.ok) << show(listed);
    std::vector<std::int64_t> out;
    auto page = json::parse(listed.json);
    if (!page) return out;
    for (const json::Value& entry : page->find("entries")->as_array()) {
      out.push_back(entry.find("id")->as_int());
    }
    return out;
  }
  CommandFixture commands;
};

TEST_F(HistoryFixture, ListsAPageNewestFirstWithTheTotal) {
  CommandOutcome listed = commands.call("list_history", R"({"query":{"limit":2,"connection_id":"a"}})");
  ASSERT_TRUE(listed.ok) << show(listed);
  // The whole text is compared, so field order and the written nulls count too. `total` is 5
  // because it counts all matches for "a" (1, 3, 5, 7, 9), while the limit of 2 lets just 9 and 7
  // through.
  EXPECT_EQ(listed.json,
            R"({"entries":[{"id":9,"connection_id":"a","connection_name":"conn","database":"","sql":"select 9","executed_at":1009,"duration_ms":0,"status":"ok","rows":null,"error":null},)"
            R"({"id":7,"connection_id":"a","connection_name":"conn","database":"","sql":"select 7","executed_at":1007,"duration_ms":0,"status":"ok","rows":null,"error":null}],"total":5})");
  // `before_id` is exclusive: 7 itself is left out, and without a connection filter the page mixes
  // both connections.
  EXPECT_EQ(ids(R"({"limit":3,"before_id":7})"), (std::vector<std::int64_t>{6, 5, 4}));
}

TEST_F(HistoryFixture, ClearsOneConnectionOrAll) {
  EXPECT_EQ(commands.call("clear_history", R"({"connectionId":"b"})").json, "null");
  EXPECT_EQ(ids(R"({"limit":100})"), (std::vector<std::int64_t>{9, 7, 5, 3, 1}));
  EXPECT_EQ(commands.call("clear_history", R"({"connectionId":null})").json, "null");
  EXPECT_TRUE(ids(R"({"limit":100})").empty());
}

TEST_F(HistoryFixture, RetentionPrunesByTheSavedLimits) {
  // Both limits 0: nothing goes.
  ASSERT_TRUE(commands.call("save_settings", R"({"settings":{"history_max_entries":0}})").ok);
  EXPECT_EQ(commands.call("apply_history_retention").json, "null");
  EXPECT_EQ(ids(R"({"limit":100})").size(), 10u);
  ASSERT_TRUE(commands.call("save_settings", R"({"settings":{"history_max_entries":3}})").ok);
  EXPECT_EQ(commands.call("apply_history_retention").json, "null");
  // A limit of 3 keeps the three newest entries, so ids 1 to 7 go.
  EXPECT_EQ(ids(R"({"limit":100})"), (std::vector<std::int64_t>{10, 9, 8}));
}

TEST(Snippets, SaveListReplaceAndDelete) {
  CommandFixture commands;
  // The raw string needs the delimiter j because the body contains )" which would end a plain one.
  // Name and prefix are sent with spaces around them and must come back trimmed.
  CommandOutcome saved =
      commands.call("save_snippet", R"j({"draft":{"name":" Count ","prefix":" cnt ","body":"select count(*)"}})j");
  ASSERT_TRUE(saved.ok) << show(saved);
  auto snippet = json::parse(saved.json);
  ASSERT_TRUE(snippet.has_value());
  const std::string id = snippet->find("id")->as_string();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(snippet->find("name")->as_string(), "Count");
  EXPECT_EQ(snippet->find("prefix")->as_string(), "cnt");

  // A draft carrying a known id replaces that snippet, so the list below still holds one element,
  // now with the prefix "p".
  CommandOutcome replaced = commands.call(
      "save_snippet", R"({"draft":{"id":")" + id + R"(","name":"N","prefix":"p","body":"b"}})");
  ASSERT_TRUE(replaced.ok) << show(replaced);
  CommandOutcome listed = commands.call("list_snippets");
  ASSERT_TRUE(listed.ok);
  auto list = json::parse(listed.json);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->as_array().size(), 1u);
  EXPECT_EQ(list->as_array()[0].find("prefix")->as_string(), "p");

  // A space inside the prefix is refused, unlike the surrounding ones trimmed above.
  EXPECT_EQ(commands.call("save_snippet", R"({"draft":{"name":"N","prefix":"a b","body":"b"}})").json,
            serialize_error_reply(
                AppError::invalid_input("The prefix must be 1–40 letters, digits, `_` or `-`.")));
  EXPECT_EQ(commands.call("delete_snippet", R"({"id":")" + id + R"("})").json, "null");
  EXPECT_EQ(commands.call("delete_snippet", R"({"id":"never"})").json, "null");
  EXPECT_EQ(commands.call("list_snippets").json, "[]");
}

}  // namespace
}  // namespace cv::app
