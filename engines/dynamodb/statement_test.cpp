// ExecuteStatement bodies and replies as the service writes them.
#include "engines/dynamodb/statement.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json/writer.hpp"
#include "engines/dynamodb/errors.hpp"
#include "engines/dynamodb/item_codec.hpp"
#include "engines/dynamodb/test_util.hpp"

namespace cv::dynamodb {
namespace {

// Whole bodies are compared as text, which pins the key order and the absence of unused keys. The
// limit 4294967295 is the largest 32-bit value: it must come out positive, and it shows that the
// body builder applies no cap of its own.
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

// The second reply has five elements and keeps one, as only objects count as items. An empty token
// and a numeric one both mean that the result ends, and a wrong shape gives an empty reply rather
// than an error.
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
  // The table above checks only counts, so the order of the items is checked separately.
  const StatementReply order =
      read_statement_reply(parsed(R"({"Items":[{"k":{"N":"1"}},{"k":{"N":"2"}}]})"));
  ASSERT_EQ(order.items.size(), 2u);
  EXPECT_EQ(json::to_json(order.items[1]), R"({"k":{"N":"2"}})");
}

// The export reads replies in one pass; its rows are those of the value
// tree, odd attributes included, and a broken or wrong-shaped reply fails.
TEST(DynamoStatement, OnePassRowsAreTheRowsOfTheValueTree) {
  // The replies take read_attribute through its branches: one-member scalars, nested types, a
  // plain string, an empty object, two and three members, an unknown type, and payloads that do
  // not suit their type. The rest vary the reply itself, with elements that are not objects,
  // unrelated members, surrounding spaces and repeated "Items".
  const char* replies[] = {
      R"({"Items":[{"a":{"S":"xyzzy"},"n":{"N":"1.50"},"b":{"B":"AAECAw=="},"t":{"BOOL":false},"z":{"NULL":true}}],"NextToken":"n1"})",
      R"({"NextToken":"","Items":[{"l":{"L":[{"S":"a"},{"M":{"k":{"N":"2"}}}]},"m":{"M":{}},"ss":{"SS":["p","q"]},"ns":{"NS":["1"]},"bs":{"BS":["AA=="]}}]})",
      R"({"Items":[{"plain":"x","empty":{},"two":{"S":"a","N":"1"},"three":{"S":"a","N":"1","B":"AA=="},"unknown":{"Q":[1]},"bad_b":{"B":"***"},"nested_bad":{"S":{"x":1}}}]})",
      R"({"Items":[1,"x",{"k":{"N":"1"}},[],null,{}],"Other":{"deep":[1,{"a":2}]},"NextToken":7})",
      R"( {"Items":[]} )",
      R"({"NextToken":"more"})",
      // The first "Items" decides the shape, as the tree's lookup takes it.
      R"({"Items":[{"k":{"S":"a"}}],"Items":null})",
      R"({"Items":[],"NextToken":"n","Items":"x"})",
  };
  // Small limits force the cut of long values: "xyzzy" has five characters against three allowed.
  // Both paths must cut alike, so the comparison runs under these limits and under the defaults.
  for (const CellLimits limits : {CellLimits{3, 2}, CellLimits{}}) {
    for (const char* reply : replies) {
      SCOPED_TRACE(reply);
      Result<StatementRows> rows = read_statement_rows(reply, limits);
      ASSERT_TRUE(rows) << rows.error().message;
      // The tree path serves as the reference: read_statement_reply picks the items and item_cells
      // turns each into cells, which must agree with the one-pass rows in count, order, name, type
      // and value.
      StatementReply tree = read_statement_reply(parsed(reply));
      EXPECT_EQ(rows->next_token, tree.next_token);
      ASSERT_EQ(rows->items.size(), tree.items.size());
      for (std::size_t i = 0; i < tree.items.size(); ++i) {
        const std::vector<ValueNode> cells = item_cells(tree.items[i], limits.max_text_bytes, limits.binary_head_bytes);
        ASSERT_EQ(rows->items[i].size(), cells.size());
        for (std::size_t j = 0; j < cells.size(); ++j) {
          EXPECT_EQ(rows->items[i][j].name, cells[j].key);
          EXPECT_EQ(rows->items[i][j].type_name, cells[j].type_label) << cells[j].key;
          EXPECT_EQ(rows->items[i][j].value, cells[j].value) << cells[j].key;
        }
      }
    }
  }
  // The first four are well-formed JSON without a list of items; the others break the syntax at
  // different depths, from an unclosed list to text after the end. Both groups must come back with
  // kind server.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"Items":{}})", "DynamoDB answered ExecuteStatement without a list of items."},
      {R"({"Items":"x","NextToken":"n"})", "DynamoDB answered ExecuteStatement without a list of items."},
      {R"([1])", "DynamoDB answered ExecuteStatement without a list of items."},
      {R"("text")", "DynamoDB answered ExecuteStatement without a list of items."},
      {R"({"Items":[{"a":{"S":"x"}})", "DynamoDB returned invalid JSON: "},
      {R"({"Items":[{"a":{"S":"x"}}]} trailing)", "DynamoDB returned invalid JSON: "},
      {R"({"Items":[{"a":{"S":"x",}}]})", "DynamoDB returned invalid JSON: "},
      {R"({"Items":[{"a":{"S":"x"}}],"NextToken":})", "DynamoDB returned invalid JSON: "},
      {"", "DynamoDB returned invalid JSON: "},
      {"<html>proxy</html>", "DynamoDB returned invalid JSON: "},
  };
  for (const auto& [reply, message] : refused) {
    Result<StatementRows> rows = read_statement_rows(reply, CellLimits{});
    ASSERT_FALSE(rows) << reply;
    EXPECT_EQ(rows.error().kind, ErrorKind::server) << reply;
    EXPECT_TRUE(rows.error().message.starts_with(message)) << reply << ": " << rows.error().message;
    // Only the syntax messages end in a colon and a space, so this picks out those cases. Their
    // full text must match what json::parse reports for the same input, so both readers describe
    // an error in the same words.
    if (std::string_view(message).ends_with(": ")) {
      EXPECT_EQ(rows.error().message, invalid_json_error(json::parse(reply).error().message).message) << reply;
    }
  }
}

TEST(DynamoStatement, RequestLimitsAskForWhatRemainsUpToAThousand) {
  // The first four cases have items left to fetch, with 5000 wanted held to 1000 and then 500 once
  // 4500 are in. In the last three nothing remains; {100, 150} would wrap if the subtraction were
  // done unchecked.
  const std::tuple<std::uint64_t, std::uint64_t, std::uint32_t> cases[] = {
      {100, 0, 100}, {100, 60, 40}, {5000, 0, 1000}, {5000, 4500, 500},
      {100, 100, 1}, {100, 150, 1}, {0, 0, 1},
  };
  for (const auto& [wanted, collected, limit] : cases) {
    EXPECT_EQ(next_request_limit(wanted, collected), limit) << wanted << " " << collected;
  }
}

// The second item lists n before pk, and n changes from a number to a string there. Neither may
// alter the columns: position and type come from the first item that has the name.
TEST(DynamoStatement, ItemsBecomeColumnsInOrderOfFirstSight) {
  Result<StatementRows> rows = read_statement_rows(
      R"({"Items":[{"pk":{"S":"a"},"n":{"N":"1"}},{"n":{"S":"text now"},"b":{"B":"AAEC"},"pk":{"S":"b"}},)"
      R"({"pk":{"S":"c"},"long":{"S":"abcdef"}}]})",
      CellLimits{4, 1});
  ASSERT_TRUE(rows);
  const Result<ResultPage> grid = items_page(std::move(rows->items));
  ASSERT_TRUE(grid);
  const ResultPage& page = *grid;
  // The last field is true only for a column whose first cell is of type N.
  const std::vector<ColumnMeta> columns = {
      {"pk", "S", false}, {"n", "N", true}, {"b", "B", false}, {"long", "S", false}};
  EXPECT_EQ(page.columns, columns);
  ASSERT_EQ(page.rows.size(), 3u);
  EXPECT_EQ(page.rows[0],
            (CellRow{Cell::text("a"), Cell::number("1"), Cell::null(), Cell::null()}));
  // The four-character limit cuts "text now" to "text" and sets the cut flag, although the column
  // is typed as a number. The binary cell keeps its full length of 3 beside a head of one byte.
  EXPECT_EQ(page.rows[1], (CellRow{Cell::text("b"), Cell::text("text", true), Cell::Binary{3, "00"},
                                   Cell::null()}));
  EXPECT_EQ(page.rows[2],
            (CellRow{Cell::text("c"), Cell::null(), Cell::null(), Cell::text("abcd", true)}));

  // Without items there are no columns, which grid_fits accepts before it would divide by their
  // number.
  const Result<ResultPage> none = items_page({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->columns.empty());
  EXPECT_TRUE(none->rows.empty());
}

// Each item of its own attributes pads every row with a null per
// attribute: a small reply of such items would make a grid of millions of
// cells, so past eight cells per attribute read (and the floor) it is
// refused; an item of many attributes is read without a scan of every
// column per attribute, and a repeated name keeps its first value.
TEST(DynamoStatement, SparseItemsPastTheCellBudgetAreRefused) {
  // Each item has pk and one more attribute, so n items bring 2n attributes. Distinct names give n
  // + 1 columns, a shared name gives 2.
  const auto items = [](std::size_t n, bool distinct) {
    std::string body = R"({"Items":[)";
    for (std::size_t i = 0; i < n; ++i) {
      body += fmt::format(R"({}{{"pk":{{"S":"{}"}},"{}":{{"N":"1"}}}})", i > 0 ? "," : "", i,
                          distinct ? fmt::format("a{}", i) : "a");
    }
    return body + "]}";
  };
  // One item with a0 to a49999 and then a0 again: 50001 entries but 50000 columns. Eight cells per
  // entry make a budget of 400008, enough for 8 rows of that width, so the single row fits
  // although it is far wider than the refused case.
  std::string wide = R"({"Items":[{)";
  for (std::size_t i = 0; i < 50000; ++i) wide += fmt::format(R"({}"a{}":{{"N":"{}"}})", i > 0 ? "," : "", i, i);
  wide += R"(,"a0":{"N":"again"}}]})";
  struct Case {
    const char* name;
    std::string reply;
    bool refused;
    std::size_t columns;
  };
  // 600 items of distinct attributes would need 600 x 601 = 360600 cells, over the floor of
  // 262144, while their 1200 attributes earn no more than the floor. With a shared name the same
  // count needs 1200 cells, and 100 distinct ones need 10100.
  const Case cases[] = {
      {"items of an attribute each", items(600, true), true, 0},
      {"items of one attribute", items(600, false), false, 2},
      {"a few items of an attribute each", items(100, true), false, 101},
      {"one item of many attributes", wide, false, 50000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<StatementRows> rows = read_statement_rows(c.reply, CellLimits{});
    ASSERT_TRUE(rows) << rows.error().message;
    // Taken before the items are moved into items_page, because rows->items cannot be relied on
    // for its size afterwards.
    const std::size_t count = rows->items.size();
    const Result<ResultPage> grid = items_page(std::move(rows->items));
    ASSERT_EQ(!grid, c.refused);
    if (c.refused) {
      // The reply itself was read without error, so the refusal is about the request and not of
      // kind server.
      EXPECT_EQ(grid.error().kind, ErrorKind::invalid_input);
      EXPECT_EQ(grid.error().message, "The items have too many distinct attributes to show as one table.");
      continue;
    }
    EXPECT_EQ(grid->columns.size(), c.columns);
    ASSERT_EQ(grid->rows.size(), count);
    for (const CellRow& row : grid->rows) EXPECT_EQ(row.size(), c.columns);
    // In the wide item the first column is a0, which must hold its first value and not "again". In
    // the other replies it is pk, the text "0" of the first item.
    EXPECT_EQ(grid->rows[0][0], c.columns == 50000 ? Cell::number("0") : Cell::text("0"));
  }
}

}  // namespace
}  // namespace cv::dynamodb
