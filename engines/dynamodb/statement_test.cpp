// ExecuteStatement bodies and replies as the service writes them.
#include "engines/dynamodb/statement.hpp"

#include <gtest/gtest.h>

#include "core/json/writer.hpp"
#include "engines/dynamodb/test_util.hpp"

namespace cv::dynamodb {
namespace {

TEST(DynamoStatement, BodiesWriteOnlyTheKeysThatApply) {
  struct Case {
    std::vector<json::Value> parameters;
    std::optional<std::string> token;
    std::optional<std::uint32_t> limit;
    std::string body;
  };
  const Case cases[] = {
      {{}, std::nullopt, std::nullopt, R"({"Statement":"SELECT * FROM \"t\""})"},
      {{parsed(R"({"S":"a"})"), parsed(R"({"N":"1.50"})")},
       std::nullopt,
       1000,
       R"({"Statement":"SELECT * FROM \"t\"","Parameters":[{"S":"a"},{"N":"1.50"}],"Limit":1000})"},
      {{},
       "tok/+=",
       4294967295u,
       R"({"Statement":"SELECT * FROM \"t\"","NextToken":"tok/+=","Limit":4294967295})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(execute_statement_body(R"(SELECT * FROM "t")", c.parameters, c.token, c.limit),
              c.body);
  }
}

TEST(DynamoStatement, RepliesKeepObjectItemsAndANonEmptyToken) {
  struct Case {
    std::string reply;
    std::size_t items;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {R"({"Items":[{"a":{"S":"x"}},{"b":{"N":"1"}}],"NextToken":"n1"})", 2, "n1"},
      {R"({"Items":[{"a":{"S":"x"}},1,"x",[],null],"NextToken":""})", 1, std::nullopt},
      {R"({"Items":[],"NextToken":"more"})", 0, "more"},
      {R"({"NextToken":5})", 0, std::nullopt},
      {R"({"Items":{}})", 0, std::nullopt},
      {R"([1])", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    const StatementReply reply = read_statement_reply(parsed(c.reply));
    EXPECT_EQ(reply.items.size(), c.items) << c.reply;
    EXPECT_EQ(reply.next_token, c.token) << c.reply;
  }
  const StatementReply order =
      read_statement_reply(parsed(R"({"Items":[{"k":{"N":"1"}},{"k":{"N":"2"}}]})"));
  ASSERT_EQ(order.items.size(), 2u);
  EXPECT_EQ(json::to_json(order.items[1]), R"({"k":{"N":"2"}})");
}

TEST(DynamoStatement, RequestLimitsAskForWhatRemainsUpToAThousand) {
  const std::tuple<std::uint64_t, std::uint64_t, std::uint32_t> cases[] = {
      {100, 0, 100}, {100, 60, 40}, {5000, 0, 1000}, {5000, 4500, 500},
      {100, 100, 1}, {100, 150, 1}, {0, 0, 1},
  };
  for (const auto& [wanted, collected, limit] : cases) {
    EXPECT_EQ(next_request_limit(wanted, collected), limit) << wanted << " " << collected;
  }
}

TEST(DynamoStatement, ItemsBecomeColumnsInOrderOfFirstSight) {
  const std::vector<json::Value> items = {
      parsed(R"({"pk":{"S":"a"},"n":{"N":"1"}})"),
      parsed(R"({"n":{"S":"text now"},"b":{"B":"AAEC"},"pk":{"S":"b"}})"),
      parsed(R"({"pk":{"S":"c"},"long":{"S":"abcdef"}})"),
  };
  const ResultPage page = items_page(items, CellLimits{4, 1});
  const std::vector<ColumnMeta> columns = {
      {"pk", "S", false}, {"n", "N", true}, {"b", "B", false}, {"long", "S", false}};
  EXPECT_EQ(page.columns, columns);
  ASSERT_EQ(page.rows.size(), 3u);
  EXPECT_EQ(page.rows[0],
            (CellRow{Cell::text("a"), Cell::number("1"), Cell::null(), Cell::null()}));
  EXPECT_EQ(page.rows[1], (CellRow{Cell::text("b"), Cell::text("text", true), Cell::Binary{3, "00"},
                                   Cell::null()}));
  EXPECT_EQ(page.rows[2],
            (CellRow{Cell::text("c"), Cell::null(), Cell::null(), Cell::text("abcd", true)}));

  const ResultPage none = items_page({}, CellLimits{});
  EXPECT_TRUE(none.columns.empty());
  EXPECT_TRUE(none.rows.empty());
}

}  // namespace
}  // namespace cv::dynamodb
