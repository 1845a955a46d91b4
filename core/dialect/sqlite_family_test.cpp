// The SQLite and D1 dialects.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/cell.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/records/object_ref.hpp"

namespace cv {
namespace {

ObjectRef make_ref(std::string database, std::optional<std::string> schema, std::string name) {
  ObjectRef ref;
  ref.database = std::move(database);
  ref.schema = std::move(schema);
  ref.name = std::move(name);
  return ref;
}

// Both dialects write the same forms; their parameter limits and the select
// expression differ.
class SqliteDialects : public ::testing::TestWithParam<const SqlDialect*> {};

TEST_P(SqliteDialects, QuotingFollowsThePostgresRules) {
  const SqlDialect& d = *GetParam();
  EXPECT_FALSE(d.needs_quoting("orders"));
  EXPECT_FALSE(d.needs_quoting("total$2"));
  EXPECT_TRUE(d.needs_quoting("Orders"));
  EXPECT_TRUE(d.needs_quoting("order"));
  EXPECT_TRUE(d.needs_quoting("1st"));
  EXPECT_EQ(d.quote_identifier(R"(a"b)"), R"("a""b")");
  EXPECT_EQ(d.quote_if_needed("Orders"), R"("Orders")");
}

TEST_P(SqliteDialects, Forms) {
  const SqlDialect& d = *GetParam();
  EXPECT_EQ(d.flavor(), Flavor::sqlite);
  EXPECT_EQ(d.string_literal(R"(it's a\b)"), R"('it''s a\b')");
  EXPECT_EQ(d.binary_literal("0aff"), "X'0aff'");
  // Other affinities convert the bound text; the engine's tests run them.
  EXPECT_EQ(d.typed_placeholder(12, "VARCHAR(10)"), "?12");
  EXPECT_EQ(d.placeholder(3), "?3");
  EXPECT_EQ(d.cast_to_text(R"("c")"), R"(CAST("c" AS TEXT))");
  EXPECT_EQ(d.contains_filter(R"("c")", "?1"), R"(CAST("c" AS TEXT) LIKE ?1 ESCAPE '\')");
  EXPECT_EQ(d.binary_order(R"("c")", "NUMERIC"), R"("c" COLLATE BINARY)");
  EXPECT_EQ(d.binary_order(R"("c")", "TEXT"), R"("c" COLLATE BINARY)");
  EXPECT_EQ(d.limit_offset("SELECT 1", false, 5, 10), "SELECT 1 LIMIT 10 OFFSET 5");
  EXPECT_EQ(d.default_values_insert(R"("t")", R"("id")"), R"(INSERT INTO "t" DEFAULT VALUES)");
  const std::vector<std::string> rows = {"(1)", "(2)"};
  EXPECT_EQ(d.multi_row_insert(R"("t")", R"("id")", rows),
            R"(INSERT INTO "t" ("id") VALUES (1), (2))");
  // Present but empty: identity columns are accepted and need no added text.
  ASSERT_TRUE(d.identity_clause().has_value());
  EXPECT_EQ(*d.identity_clause(), "");
}

// Key types follow SQLite's type affinity: a type holding BLOB has blob
// affinity unless INT, CHAR, CLOB or TEXT came first in the rules.
TEST_P(SqliteDialects, KeyTypesExcludeBlobAffinity) {
  const SqlDialect& d = *GetParam();
  struct Case {
    std::string_view type;
    bool key;
  };
  constexpr Case cases[] = {
      {"BLOB", false},
      {"blob(16)", false},
      {"mediumblob", false},
      {"blob sub_type 0", false},
      {"LONGBLOB(10)", false},
      {"INTEGER", true},
      {"TEXT", true},
      {"", true},
      {"varchar(10)", true},
      {"CLOB", true},
      {"INTBLOB", true},
      {"TEXTBLOB", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type));
    EXPECT_EQ(d.is_key_type(c.type), c.key);
  }
}

// An INTEGER column holds a real infinity as SQLite holds any real there,
// and the grid shows it "inf": typed into another row of the column it was
// stored as the text 'inf'. Typed, it is the real again; a text "inf" read
// from a cell stays a text.
TEST_P(SqliteDialects, AnInfinityTypedIntoAnIntegerColumnIsTheReal) {
  const SqlDialect& d = *GetParam();
  for (const char* declared : {"INTEGER", "BIGINT", "REAL"}) {
    SCOPED_TRACE(declared);
    EXPECT_EQ(d.value_literal(declared, "inf", std::nullopt), std::optional<std::string>("9e999"));
    EXPECT_EQ(d.value_literal(declared, "-inf", std::nullopt), std::optional<std::string>("-9e999"));
    EXPECT_EQ(d.value_literal(declared, "inf", CellKind::number), std::optional<std::string>("9e999"));
  }
  EXPECT_EQ(d.value_literal("INTEGER", "inf", CellKind::text), std::nullopt);
  EXPECT_EQ(d.value_literal("TEXT", "inf", std::nullopt), std::nullopt);
}

TEST_P(SqliteDialects, NamesAreQualifiedByTheDatabase) {
  const SqlDialect& d = *GetParam();
  EXPECT_EQ(d.table_reference(make_ref("main", std::nullopt, "orders")), R"("main"."orders")");
  EXPECT_EQ(d.qualified_name(make_ref("main", std::nullopt, "orders")), "main.orders");
  EXPECT_EQ(d.table_reference(make_ref("", std::nullopt, "orders")), R"("orders")");
  EXPECT_EQ(d.qualified_name(make_ref("", "ignored", "Orders")), R"("Orders")");
  EXPECT_EQ(d.table_reference(make_ref("Aux DB", "ignored", "t")), R"("Aux DB"."t")");
}

INSTANTIATE_TEST_SUITE_P(SqliteAndD1, SqliteDialects,
                         ::testing::Values(&sqlite_dialect(), &d1_dialect()));

TEST(SqliteAndD1Limits, TheParameterLimitDiffers) {
  EXPECT_EQ(sqlite_dialect().max_parameters(), 32766u);
  EXPECT_EQ(d1_dialect().max_parameters(), 100u);
}

// D1 sends numbers as JavaScript numbers: integers are read as their digits.
TEST(SqliteAndD1Limits, D1SelectsIntegersAsTheirDigits) {
  EXPECT_EQ(sqlite_dialect().select_expression(R"("c")", "BLOB"), R"(CAST("c" AS TEXT))");
  EXPECT_EQ(d1_dialect().select_expression(R"("c")", "INTEGER"),
            R"(CASE typeof("c") WHEN 'integer' THEN CAST("c" AS TEXT) ELSE "c" END)");
}

}  // namespace
}  // namespace cv
