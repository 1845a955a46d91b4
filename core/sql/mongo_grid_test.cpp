// The grid's shell statements on MongoDB collections.
#include "core/sql/mongo_grid.hpp"

#include <gtest/gtest.h>

#include "core/dialect/sql_dialect.hpp"
#include "core/sql/grid_read.hpp"
#include "core/sql/row_change_sql.hpp"

namespace cv {
namespace {

const SqlDialect& mongo() { return dialect_for_flavor(Flavor::mongodb); }

// A collection with one column for each type that mongo_value_literal treats specially, plus a
// String column that is always quoted.
TableStructure orders() {
  TableStructure t;
  t.object = ObjectRef{ObjectKind::table, "shop", std::nullopt, "orders", std::nullopt};
  // Only the first pair names its type; the braces after it are converted to the same pair of C
  // strings.
  for (auto [name, type] : {std::pair{"_id", "ObjectId"}, {"qty", "Int32"}, {"big", "Int64"}, {"price", "Double"},
                            {"exact", "Decimal128"}, {"paid", "Boolean"}, {"at", "Date"}, {"tags", "Array"},
                            {"meta", "Object"}, {"note", "String"}}) {
    StructureColumn c;
    c.name = name;
    c.data_type = type;
    // _id is the only primary key column and the only one that is not nullable.
    c.primary_key = c.name == "_id";
    c.nullable = !c.primary_key;
    t.columns.push_back(c);
  }
  // Set apart from the primary_key flags because the page statement reads this list for its
  // tie-breaking sort keys.
  t.row_identity = {"_id"};
  return t;
}

TEST(MongoGrid, ValuesBecomeShellValuesOfTheirColumnsType) {
  struct Case {
    const char* type;
    std::optional<std::string> text;
    const char* literal;
  };
  // Most types that have a text form of their own appear with a text that fits; several also
  // appear with one that does not, which must come back quoted. The last two rows show that an
  // unknown type is quoted and that an absent value is null whatever the type.
  const Case cases[] = {
      {"Int32", "42", "42"},
      {"Int32", " -7 ", "-7"},
      {"Int32", "1.5", "\"1.5\""},  // not a whole number: kept as the text
      {"Double", "1.5e3", "1.5e3"},
      {"Double", "NaN", "\"NaN\""},
      {"Int64", "9007199254740993", "NumberLong('9007199254740993')"},
      {"Decimal128", "0.10", "NumberDecimal('0.10')"},
      {"Boolean", "true", "true"},
      {"Boolean", "yes", "\"yes\""},
      {"ObjectId", "65a1b2c3d4e5f6a7b8c9d0e1", "ObjectId('65a1b2c3d4e5f6a7b8c9d0e1')"},
      {"ObjectId", "65a1", "\"65a1\""},
      {"Date", "2024-03-01T10:20:30.000Z", "ISODate(\"2024-03-01T10:20:30.000Z\")"},
      {"Array", "[1,2]", "[1,2]"},
      {"Object", "{\"a\":1}", "{\"a\":1}"},
      {"Object", "oops", "\"oops\""},
      {"String", "it's \"quoted\"", "\"it's \\\"quoted\\\"\""},
      {"", "x", "\"x\""},
      {"Int32", std::nullopt, "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mongo_value_literal(mongo(), c.type, c.text), c.literal) << c.type << " " << c.text.value_or("null");
  }
}

TEST(MongoGrid, PagesCountsAndCellsAreShellStatements) {
  const TableStructure t = orders();
  // Page size 50 at offset 100 must give skip(100) and limit(51), one document more than the page.
  // The descending sort on qty is followed by _id ascending, so that equal quantities keep a fixed
  // order.
  auto page = build_page_query(mongo(), t.object, t, RowFilter{}, SortSpec{"qty", true}, 100, 50);
  ASSERT_TRUE(page.has_value()) << page.error().message;
  EXPECT_EQ(page->sql, "db.getCollection(\"orders\").find({}).sort({ \"qty\": -1, \"_id\": 1 }).skip(100).limit(51)");
  EXPECT_TRUE(page->params.empty());
  // Without a sort the row identity alone orders the page, and offset 0 leaves out the skip call.
  auto first = build_page_query(mongo(), t.object, t, RowFilter{}, std::nullopt, 0, 50);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->sql, "db.getCollection(\"orders\").find({}).sort({ \"_id\": 1 }).limit(51)");
  auto unknown = build_page_query(mongo(), t.object, t, RowFilter{}, SortSpec{"nope", false}, 0, 50);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message, "Unknown sort column `nope`.");

  RowFilter filtered;
  // The column exists and the value fits its type, so the refusal comes from there being a match
  // at all. Page and count must give the same message.
  filtered.matches = {{"qty", "1"}};
  for (auto result : {build_page_query(mongo(), t.object, t, filtered, std::nullopt, 0, 50),
                      build_count_query(mongo(), t.object, t, filtered)}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message,
              "MongoDB collections are filtered in the Documents view; clear the grid's filter.");
  }
  // A filter of spaces and a search for nothing select no rows, so the count has to go through as
  // if unfiltered.
  RowFilter blank;
  blank.filter = "  ";
  blank.searches = {{"note", ""}};
  auto count = build_count_query(mongo(), t.object, t, blank);
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(count->sql, "db.getCollection(\"orders\").countDocuments({})");

  // The key is plain text here; its ObjectId form in the statement comes from the type that the
  // structure gives _id.
  const ColumnValue key[] = {{"_id", "65a1b2c3d4e5f6a7b8c9d0e1"}};
  auto cell = build_cell_query(mongo(), t.object, t, key, "note");
  ASSERT_TRUE(cell.has_value());
  EXPECT_EQ(cell->sql,
            "db.getCollection(\"orders\").find({ \"_id\": ObjectId('65a1b2c3d4e5f6a7b8c9d0e1') }, { \"note\": 1 }).limit(2)");
}

TEST(MongoGrid, EditsAreOneDocumentStatementsWithTheirValuesWrittenIn) {
  const TableStructure t = orders();
  const std::vector<ColumnValue> key = {{"_id", "65a1b2c3d4e5f6a7b8c9d0e1"}};
  // One change of each kind; the statements are expected back in this order. The absent note in
  // the update must be written as null, which sets the field and does not remove it.
  const std::vector<RowChange> changes = {
      {RowChange::Insert{{{"qty", "3"}, {"note", "new"}}}},
      {RowChange::Update{key, {{"paid", "true"}, {"note", std::nullopt}}}},
      {RowChange::Delete{key}},
  };
  auto statements = build_row_change_statements(mongo(), t.object, t, changes);
  ASSERT_TRUE(statements.has_value()) << statements.error().message;
  ASSERT_EQ(statements->size(), 3u);
  EXPECT_EQ((*statements)[0].sql, "db.getCollection(\"orders\").insertOne({ \"qty\": 3, \"note\": \"new\" })");
  EXPECT_EQ((*statements)[1].sql,
            "db.getCollection(\"orders\").updateOne({ \"_id\": ObjectId('65a1b2c3d4e5f6a7b8c9d0e1') }, "
            "{ $set: { \"paid\": true, \"note\": null } })");
  EXPECT_EQ((*statements)[2].sql,
            "db.getCollection(\"orders\").deleteOne({ \"_id\": ObjectId('65a1b2c3d4e5f6a7b8c9d0e1') })");
  // Each edit aims at exactly one document, and the parameters stay empty because the values are
  // already in the text.
  for (const PlannedStatement& s : *statements) {
    EXPECT_EQ(s.expected_rows, 1u);
    EXPECT_TRUE(s.params.empty());
  }
  // Leaves only the delete, so the preview must be that one statement followed by a semicolon and
  // a line break.
  auto preview = preview_row_changes(mongo(), t.object, t, std::span(changes).subspan(2));
  ASSERT_TRUE(preview.has_value());
  EXPECT_EQ(*preview, (*statements)[2].sql + ";\n");

  // qty is a real column but not the primary key, so a key made of it could match several
  // documents and is refused.
  const std::vector<RowChange> bad = {{RowChange::Update{{{"qty", "1"}}, {{"note", "x"}}}}};
  auto refused = build_row_change_statements(mongo(), t.object, t, bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "The row key does not match the table's primary key.");
}

}  // namespace
}  // namespace cv
