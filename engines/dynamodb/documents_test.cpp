// The document view's pure parts: find statements, pages, index lists,
// imported rows and the waits between unprocessed batches.
#include "engines/dynamodb/documents.hpp"

#include <gtest/gtest.h>

#include "engines/dynamodb/item_codec.hpp"
#include "engines/dynamodb/test_util.hpp"

namespace cv::dynamodb {
namespace {

// Sets only the object, the projection and the filter. The other FindRequest fields keep their
// defaults, so these tests cover just the parts that shape the statement text.
FindRequest find_on(std::string table, std::string projection, std::string filter) {
  FindRequest r;
  r.object = ObjectRef{ObjectKind::table, "eu-west-1", std::nullopt, std::move(table), std::nullopt};
  r.projection = std::move(projection);
  r.filter = std::move(filter);
  return r;
}

// A piece of the projection that is a plain name comes out in double quotes, while one written as
// a path or a call is kept as typed.
TEST(DynamoDocuments, FindStatementsQuotePlainNamesAndKeepPaths) {
  struct Case {
    std::string table, projection, filter;
    // Holds the whole expected statement, or none when the request must fail with invalid_input.
    std::optional<std::string> text;  // none: refused
  };
  // `a.b[0]` stays bare because quotes would turn the path into one name. The comma inside `f(a,
  // b)` does not split the projection, `x-y` counts as a name, and a quote inside the table name
  // is doubled. A filter of spaces adds no WHERE, and one holding a semicolon is refused.
  const Case cases[] = {
      {"orders", "", "", R"(SELECT * FROM "orders")"},
      {"orders", "pk, email", "total > 5", R"(SELECT "pk", "email" FROM "orders" WHERE total > 5)"},
      {"orders", "a.b[0], c", "  ", R"(SELECT a.b[0], "c" FROM "orders")"},
      {"orders", "f(a, b), x-y", "", R"(SELECT f(a, b), "x-y" FROM "orders")"},
      {R"(we"ird)", "", "", R"(SELECT * FROM "we""ird")"},
      {"orders", "a,,b", "", std::nullopt},
      {"orders", "", "a = 1; DROP", std::nullopt},
  };
  for (const Case& c : cases) {
    Result<std::string> text = find_statement_text(find_on(c.table, c.projection, c.filter));
    if (c.text) {
      ASSERT_TRUE(text) << c.projection << " / " << c.filter << ": " << text.error().message;
      EXPECT_EQ(*text, *c.text);
    } else {
      ASSERT_FALSE(text) << c.projection << " / " << c.filter;
      EXPECT_EQ(text.error().kind, ErrorKind::invalid_input);
    }
  }
  // The loop checks only the error kind, so the wording for an empty name is pinned here.
  EXPECT_EQ(find_statement_text(find_on("t", "a,,b", "")).error().message,
            "The projection has an empty name. Separate names with commas.");
}

TEST(DynamoDocuments, TheProfileStartsNewItemsFromAStringKey) {
  const DocumentProfile p = dynamo_document_profile();
  EXPECT_EQ(p.language, "PartiQL");
  EXPECT_EQ(p.text_format, "dynamodb_json");
  // The length pins the template without repeating it, and the parse below shows that it is
  // accepted as an item.
  EXPECT_EQ(p.new_document.size(), 23u);
  EXPECT_TRUE(parse_item_json(p.new_document));
  EXPECT_FALSE(p.sort || p.aggregation || p.validation || p.filtered_count);
}

TEST(DynamoDocuments, ItemsShowTheirKeyLabelAndSize) {
  // The item lists `n` before `pk`, yet `pk` must come first in the fields: key attributes lead
  // whatever their place in the input.
  const DocumentItem with_key = document_item(parsed(R"({"n":{"N":"5"},"pk":{"S":"a"}})"), {"pk"});
  EXPECT_EQ(with_key.key, R"({"pk":{"S":"a"}})");
  // "n" and a one-digit number (2 bytes as the service counts), "pk" and "a".
  EXPECT_EQ(with_key.size_bytes, 1u + 2u + 2u + 1u);
  EXPECT_FALSE(with_key.truncated);
  EXPECT_EQ(with_key.fields.at(0).key, "pk");
  // An item that lacks one of the key attributes gets an empty key, not a partial one built from
  // `pk` alone.
  EXPECT_EQ(document_item(parsed(R"({"pk":{"S":"a"}})"), {"pk", "sk"}).key, "");
}

TEST(DynamoDocuments, IndexesListTheTableThenItsSecondaryIndexes) {
  // The global index carries every optional member and the local one almost none, so the two show
  // what is copied and what is filled in.
  const std::vector<DocumentIndex> indexes = document_indexes(parsed(R"({
    "KeySchema":[{"AttributeName":"pk","KeyType":"HASH"}], "TableSizeBytes": 900,
    "GlobalSecondaryIndexes":[{"IndexName":"g","KeySchema":[{"AttributeName":"e","KeyType":"HASH"}],
      "Projection":{"ProjectionType":"KEYS_ONLY"},"IndexStatus":"ACTIVE","ItemCount":-2,"IndexSizeBytes":7}],
    "LocalSecondaryIndexes":[{"IndexName":"l","KeySchema":[{"AttributeName":"pk","KeyType":"HASH"}]}]})"));
  // Stops the test here on a wrong count, since the lines below index the vector directly.
  ASSERT_EQ(indexes.size(), 3u);
  EXPECT_EQ(indexes[0].name, "Primary key");
  EXPECT_EQ(indexes[0].size_bytes, 900);
  EXPECT_EQ(indexes[0].props, (PropertyPairs{{"type", "table"}}));
  // The item count of -2 is passed on as text just as it came, with no clamping to zero.
  EXPECT_EQ(indexes[1].props, (PropertyPairs{{"type", "GSI"}, {"projection", "KEYS_ONLY"}, {"status", "ACTIVE"}, {"items", "-2"}}));
  EXPECT_EQ(indexes[1].size_bytes, 7);
  // The local index has no Projection, which reads as ALL. Status and items were absent as well,
  // and they are left out, not shown empty.
  EXPECT_EQ(indexes[2].props, (PropertyPairs{{"type", "LSI"}, {"projection", "ALL"}}));
  EXPECT_FALSE(indexes[2].unique);
}

TEST(DynamoDocuments, ImportedRowsConvertEveryCellBeforeAnyWrite) {
  // The second member is the attribute type. `note` leaves it empty, so the type follows from the
  // cell's text: `true` becomes a BOOL.
  const std::vector<ImportColumn> columns = {{"pk", "S"}, {"n", "N"}, {"note", ""}};
  struct Case {
    std::vector<ImportRow> rows;
    std::optional<std::string> error;
  };
  // In the second case the first row is good and the second is not. The call still returns only an
  // error, so a caller never holds requests for half of an import.
  const Case cases[] = {
      {{{"a", "1", std::nullopt}, {"b", "2", "true"}}, std::nullopt},
      {{{"a", "1", std::nullopt}, {"b", "abc", std::nullopt}}, "n: "},
      {{{std::nullopt, "1", std::nullopt}}, "Every item needs its key attribute `pk`."},
  };
  for (const Case& c : cases) {
    auto requests = import_requests(columns, c.rows, {"pk"});
    if (!c.error) {
      ASSERT_TRUE(requests) << requests.error().message;
      ASSERT_EQ(requests->size(), 2u);
      // The first row's `note` cell is null, and the attribute is missing from the item instead of
      // being written as a NULL.
      EXPECT_EQ((*requests)[0], parsed(R"({"PutRequest":{"Item":{"pk":{"S":"a"},"n":{"N":"1"}}}})"));
      EXPECT_EQ(*(*requests)[1].find("PutRequest")->find("Item")->find("note"), parsed(R"({"BOOL":true})"));
    } else {
      ASSERT_FALSE(requests);
      // Only the start is compared: a conversion error leads with its column name, and the text
      // after `n: ` is left open.
      EXPECT_TRUE(requests.error().message.starts_with(*c.error)) << requests.error().message;
    }
  }
}

TEST(DynamoDocuments, UnprocessedBatchesWaitLongerUpToTwoSeconds) {
  // Each row is attempt, base and twice the base. The base doubles from 50 ms, so attempt 5 gives
  // 50 * 16 = 800. Attempt 6 would give 1600 but is capped at 1000, and attempt 8 stays there.
  const std::tuple<int, int, int> ranges[] = {{1, 50, 100}, {2, 100, 200}, {5, 800, 1600}, {6, 1000, 2000}, {8, 1000, 2000}};
  for (const auto& [attempt, low, high] : ranges) {
    // Covers both ends of the nanosecond range, a value between them and a negative one, which
    // must not pull the wait below the base.
    for (std::int64_t nanos : {std::int64_t{0}, std::int64_t{999999999}, std::int64_t{123456789}, std::int64_t{-5}}) {
      const auto wait = unprocessed_wait(attempt, nanos).count();
      EXPECT_GE(wait, low) << attempt;
      EXPECT_LE(wait, high) << attempt;
    }
  }
}

}  // namespace
}  // namespace cv::dynamodb
