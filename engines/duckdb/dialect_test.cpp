// The DuckDB session's SQL forms, slot by slot.
#include <limits>

#include <gtest/gtest.h>

#include "core/dialect/sql_dialect.hpp"
#include "core/records/object_ref.hpp"

namespace cv::duckdb {
namespace {

// Pins the SQL text and the capability answers of the DuckDB dialect against literal expectations,
// without opening a database. Text slots are compared through one table, while yes-or-no answers,
// limits and key types are checked one by one. This helper builds the table references they share,
// with a schema that may be absent or empty, since the two cases give different SQL.
ObjectRef ref(std::string database, std::optional<std::string> schema, std::string name) {
  return ObjectRef{ObjectKind::table, std::move(database), std::move(schema), std::move(name),
                   std::nullopt};
}

TEST(DuckDbDialect, AnswersEverySlot) {
  const SqlDialect& d = duckdb_dialect();
  EXPECT_EQ(d.flavor(), Flavor::duckdb);
  struct Text {
    const char* what;
    std::string got;
    std::string want;
  };
  // The tuples arrive already in parentheses; the insert only joins them with commas.
  const std::string tuples[] = {"(1, 2)", "(3, 4)"};
  // A name stays bare only if it needs no quoting, so capitals, a leading digit, a reserved word
  // and the empty name are all quoted. In string literals the single quote is doubled and the
  // backslash is left alone, as it escapes nothing there. The placeholder type is matched by case:
  // "text" gets no cast, "TEXT" does.
  const Text texts[] = {
      {"quote", d.quote_identifier("a\"b"), "\"a\"\"b\""},
      {"bare", d.quote_if_needed("order_id"), "order_id"},
      {"upper", d.quote_if_needed("OrderId"), "\"OrderId\""},
      {"digit", d.quote_if_needed("2fa"), "\"2fa\""},
      {"reserved", d.quote_if_needed("select"), "\"select\""},
      {"empty", d.quote_if_needed(""), "\"\""},
      {"string", d.string_literal("it's \\"), "'it''s \\'"},
      {"typed", d.typed_placeholder(3, "INTEGER"), "CAST($3 AS INTEGER)"},
      {"typed text", d.typed_placeholder(3, "text"), "$3"},
      {"typed TEXT", d.typed_placeholder(3, "TEXT"), "CAST($3 AS TEXT)"},
      {"cast", d.cast_to_text("x"), "CAST(x AS VARCHAR)"},
      {"contains", d.contains_filter("x", "'%a%'"), "CAST(x AS VARCHAR) ILIKE '%a%' ESCAPE '\\'"},
      {"select", d.select_expression("x", "STRUCT(a INTEGER)"), "CAST(x AS VARCHAR)"},
      {"limit", d.limit_offset("SELECT 1", false, 0, 10), "SELECT 1 LIMIT 10"},
      {"offset", d.limit_offset("SELECT 1", true, 5, 10), "SELECT 1 LIMIT 10 OFFSET 5"},
      {"placeholder", d.placeholder(7), "$7"},
      {"commit", std::string(d.commit_statement()), "COMMIT"},
      {"rollback", std::string(d.rollback_statement()), "ROLLBACK"},
      {"begin", std::string(d.begin_statement()), "BEGIN TRANSACTION"},
      {"copy", std::string(d.copy_structure_clause()), "INCLUDING ALL"},
      {"binary", d.binary_literal("0aff"), "from_hex('0aff')"},
      {"true", std::string(d.boolean_literal(true)), "TRUE"},
      {"false", std::string(d.boolean_literal(false)), "FALSE"},
      {"insert", d.multi_row_insert("t", "a, b", tuples), "INSERT INTO t (a, b) VALUES (1, 2), (3, 4)"},
      {"defaults", d.default_values_insert("t", std::nullopt), "INSERT INTO t DEFAULT VALUES"},
      {"order", d.binary_order("x", "BLOB"), "x"},
      {"reference", d.table_reference(ref("db", "main", "t")), "\"db\".\"main\".\"t\""},
      {"reference empty schema", d.table_reference(ref("db", "", "t")), "\"db\".\"t\""},
      {"reference no schema", d.table_reference(ref("db", std::nullopt, "t")), "\"t\""},
      {"qualified", d.qualified_name(ref("db", "main", "Orders")), "main.\"Orders\""},
      {"qualified no schema", d.qualified_name(ref("db", std::nullopt, "orders")), "orders"},
  };
  // The slot's label goes into the message because all rows fail on this same line.
  for (const Text& t : texts) EXPECT_EQ(t.got, t.want) << t.what;

  EXPECT_EQ(d.object_namespace(ref("db", "s", "t")), std::optional<std::string>("s"));
  // Empty and absent schemas both give no namespace, but table_reference tells them apart: an
  // empty one keeps the database, as in "db"."t", and an absent one leaves just "t".
  EXPECT_EQ(d.object_namespace(ref("db", "", "t")), std::nullopt);
  EXPECT_EQ(d.object_namespace(ref("db", std::nullopt, "t")), std::nullopt);
  EXPECT_FALSE(d.identity_clause());
  EXPECT_TRUE(d.uses_three_part_names());
  EXPECT_TRUE(d.copies_identity_values());
  EXPECT_FALSE(d.identity_excludes_default());
  EXPECT_FALSE(d.emulates_offset());
  EXPECT_TRUE(d.can_sort());
  EXPECT_TRUE(d.error_aborts_transaction());
  EXPECT_FALSE(d.normalizes_zoned_time());
  EXPECT_EQ(d.max_parameters(), 65535u);
  // The largest size_t means no row limit of its own, so the parameter maximum is what bounds an
  // insert: with 10 bound values a row, 65535 / 10 allows 6553 rows.
  EXPECT_EQ(d.max_insert_rows(), std::numeric_limits<std::size_t>::max());
  // Nested types and JSON cannot serve as keys. The brackets alone make the difference between
  // INTEGER[] here and INTEGER below.
  for (const char* type : {"STRUCT(a INTEGER)", "MAP(VARCHAR, INTEGER)", "JSON", "UNION(a INTEGER)", "INTEGER[]"}) {
    EXPECT_FALSE(d.is_key_type(type)) << type;
  }
  for (const char* type : {"VARCHAR", "INTEGER", "UUID"}) EXPECT_TRUE(d.is_key_type(type)) << type;
}

}  // namespace
}  // namespace cv::duckdb
