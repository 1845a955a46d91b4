// The Snowflake and BigQuery dialects.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/dialect/sql_dialect.hpp"
#include "core/records/object_ref.hpp"

namespace cv {
namespace {

// The schema is optional because a missing one and an empty one are different inputs to
// table_reference: the database is written in front only when the schema entry exists, even if it
// is empty.
ObjectRef make_ref(std::string database, std::optional<std::string> schema, std::string name) {
  ObjectRef ref;
  ref.database = std::move(database);
  ref.schema = std::move(schema);
  ref.name = std::move(name);
  return ref;
}

struct QuoteCase {
  std::string_view name;
  bool needs;
};

// TRY_CAST and QUALIFY pass both character tests, so only the reserved list can make them need
// quotes. LIMIT and OFFSET are not in that list and stay bare. The empty name has no valid first
// character and must be quoted.
TEST(SnowflakeDialect, IdentifierCheck) {
  // Unquoted names are folded to upper case, so only upper case reads back.
  constexpr QuoteCase cases[] = {
      {"CUSTOMERS", false}, {"_X$1", false},   {"T1", false},      {"Customers", true},
      {"customers", true},  {"$X", true},      {"1A", true},       {"", true},
      {"QUALIFY", true},    {"qualify", true}, {"try_cast", true}, {"TRY_CAST", true},
      {"ACCOUNT", true},    {"WITH", true},    {"LIMIT", false},   {"OFFSET", false},
  };
  for (const QuoteCase& c : cases) {
    // The trace adds the name to a failure message, since the line number is the same for all rows
    // of the table. EXPECT_EQ lets the loop go on after a failure, so one run shows every wrong
    // row.
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(snowflake_dialect().needs_quoting(c.name), c.needs);
  }
}

// Orders stays bare because BigQuery's rules accept both cases, but the reserved lookup must still
// ignore case: assert_rows_modified needs quotes in either spelling. The words user and offset are
// not in the list and pin down that they stay bare.
TEST(BigQueryDialect, IdentifierCheck) {
  constexpr QuoteCase cases[] = {
      {"my_table", false},
      {"Orders", false},
      {"_t1", false},
      {"a$b", true},
      {"my-table", true},
      {"1a", true},
      {"", true},
      {"assert_rows_modified", true},
      {"ASSERT_ROWS_MODIFIED", true},
      {"qualify", true},
      {"within", true},
      {"all", true},
      {"user", false},
      {"offset", false},
  };
  for (const QuoteCase& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(bigquery_dialect().needs_quoting(c.name), c.needs);
  }
}

// The result is held as a std::string because the dialect methods return temporaries; a view would
// dangle once the row is built. The expected text may be a view, as it points at a string literal.
struct FormCase {
  const char* name;
  std::string actual;
  std::string_view expected;
};

// The array behind the initializer list lives until the call is over, so the strings built for the
// rows are still there while the loop reads them.
void expect_forms(std::initializer_list<FormCase> cases) {
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual, c.expected);
  }
}

// The raw strings show the SQL exactly as it is sent. In the line feed row the input holds a real
// line feed, while the expected R"('a\nb')" holds a backslash and the letter n.
TEST(SnowflakeBigQueryDialects, QuotingAndLiterals) {
  expect_forms({
      {"snowflake quote", snowflake_dialect().quote_identifier(R"(a"b)"), R"("a""b")"},
      {"bigquery quote backtick", bigquery_dialect().quote_identifier("a`b"), R"(`a\`b`)"},
      {"bigquery quote backslash", bigquery_dialect().quote_identifier(R"(a\b)"), R"(`a\\b`)"},
      {"snowflake string", snowflake_dialect().string_literal(R"(it's a\b)"), R"('it''s a\\b')"},
      {"bigquery string", bigquery_dialect().string_literal(R"(it's a\b)"), R"('it\'s a\\b')"},
      {"bigquery line feed", bigquery_dialect().string_literal("a\nb"), R"('a\nb')"},
      {"bigquery carriage return", bigquery_dialect().string_literal("a\rb"), R"('a\rb')"},
      {"snowflake bytes", snowflake_dialect().binary_literal("0aff"), "TO_BINARY('0aff', 'HEX')"},
      {"bigquery bytes", bigquery_dialect().binary_literal("0aff"), R"(b'\x0a\xff')"},
      {"bigquery odd bytes", bigquery_dialect().binary_literal("0af"), R"(b'\x0a\xf')"},
      {"bigquery no bytes", bigquery_dialect().binary_literal(""), "b''"},
  });
}

// The "text" and "TEXT" rows fix the exact comparison of the Snowflake dialect, while "string" and
// "STRING(10)" fix the looser one of BigQuery. The typed and the plain placeholder must share one
// spelling, :4 or @p9, for the bound values to be found.
TEST(SnowflakeBigQueryDialects, Placeholders) {
  expect_forms({
      {"snowflake text", snowflake_dialect().typed_placeholder(1, "text"), ":1"},
      {"snowflake TEXT is cast", snowflake_dialect().typed_placeholder(1, "TEXT"),
       "CAST(:1 AS TEXT)"},
      {"snowflake number", snowflake_dialect().typed_placeholder(2, "NUMBER(38,0)"),
       "CAST(:2 AS NUMBER(38,0))"},
      {"snowflake plain", snowflake_dialect().placeholder(4), ":4"},
      {"bigquery string", bigquery_dialect().typed_placeholder(5, "string"), "@p5"},
      {"bigquery STRING(10)", bigquery_dialect().typed_placeholder(5, "STRING(10)"), "@p5"},
      {"bigquery numeric", bigquery_dialect().typed_placeholder(5, "NUMERIC(10, 2)"),
       "CAST(@p5 AS NUMERIC(10, 2))"},
      {"bigquery trimmed", bigquery_dialect().typed_placeholder(1, "  INT64 "),
       "CAST(@p1 AS INT64)"},
      {"bigquery plain", bigquery_dialect().placeholder(9), "@p9"},
  });
}

// VECTOR and BYTES stand for the types without a branch of their own, which fall back to
// cast_to_text. The lower-case array<string> checks that neither letter case nor the element type
// hides the base name. The doubled backslash in the ESCAPE clause is part of the SQL.
TEST(SnowflakeBigQueryDialects, TextForms) {
  expect_forms({
      {"snowflake cast", snowflake_dialect().cast_to_text("\"C\""), "TO_VARCHAR(\"C\")"},
      {"snowflake contains", snowflake_dialect().contains_filter("\"C\"", ":1"),
       R"(TO_VARCHAR("C") ILIKE :1 ESCAPE '\\')"},
      {"snowflake variant", snowflake_dialect().select_expression("\"C\"", "VARIANT"),
       "TO_JSON(\"C\")"},
      {"snowflake array", snowflake_dialect().select_expression("\"C\"", "ARRAY"),
       "TO_JSON(\"C\")"},
      {"snowflake geography", snowflake_dialect().select_expression("\"C\"", "GEOGRAPHY"),
       "ST_ASWKT(\"C\")"},
      {"snowflake other", snowflake_dialect().select_expression("\"C\"", "VECTOR(INT, 3)"),
       "TO_VARCHAR(\"C\")"},
      {"bigquery cast", bigquery_dialect().cast_to_text("`c`"), "CAST(`c` AS STRING)"},
      {"bigquery contains", bigquery_dialect().contains_filter("`c`", "@p1"),
       "LOWER(FORMAT('%t', `c`)) LIKE LOWER(@p1)"},
      {"bigquery struct", bigquery_dialect().select_expression("`c`", "STRUCT<a INT64>"),
       "TO_JSON_STRING(`c`)"},
      {"bigquery array", bigquery_dialect().select_expression("`c`", "array<string>"),
       "TO_JSON_STRING(`c`)"},
      {"bigquery geography", bigquery_dialect().select_expression("`c`", "GEOGRAPHY"),
       "ST_ASTEXT(`c`)"},
      {"bigquery other", bigquery_dialect().select_expression("`c`", "BYTES"),
       "CAST(`c` AS STRING)"},
  });
}

// The dialect is a reference because SqlDialect is an abstract base that cannot be held by value.
// It refers to the shared static object, so it outlives the table.
struct KeyCase {
  const SqlDialect& dialect;
  std::string_view type;
  bool key;
};

// The arguments, in round or angle brackets, have to be dropped before the comparison: VECTOR(INT,
// 3) and struct<a int64> are refused, while NUMBER(38,0) and NUMERIC(10, 2) are accepted.
TEST(SnowflakeBigQueryDialects, KeyTypes) {
  const KeyCase cases[] = {
      {snowflake_dialect(), "VARIANT", false},     {snowflake_dialect(), "OBJECT", false},
      {snowflake_dialect(), "ARRAY", false},       {snowflake_dialect(), "VECTOR(INT, 3)", false},
      {snowflake_dialect(), "GEOMETRY", false},    {snowflake_dialect(), "VARCHAR(16777216)", true},
      {snowflake_dialect(), "NUMBER(38,0)", true}, {bigquery_dialect(), "JSON", false},
      {bigquery_dialect(), "ARRAY<INT64>", false}, {bigquery_dialect(), "struct<a int64>", false},
      {bigquery_dialect(), "RECORD", false},       {bigquery_dialect(), "GEOGRAPHY", false},
      {bigquery_dialect(), "STRING", true},        {bigquery_dialect(), "NUMERIC(10, 2)", true},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(std::string(c.type));
    EXPECT_EQ(c.dialect.is_key_type(c.type), c.key);
  }
}

// Most of these forms are inherited from SqlDialect, so a change there shows up here. Snowflake
// ignores the column offered for an all-defaults row, and BigQuery uses it. In limit_offset the
// offset comes before the limit: 10, 5 gives LIMIT 5 OFFSET 10, and an offset of 0 leaves the
// OFFSET part out.
TEST(SnowflakeBigQueryDialects, InsertAndPagingForms) {
  // Each row brings its own parentheses; multi_row_insert only joins them with a comma and a
  // space.
  const std::vector<std::string> rows = {"(1)", "(2)"};
  expect_forms({
      {"snowflake rows", snowflake_dialect().multi_row_insert(R"("T")", R"("ID")", rows),
       R"(INSERT INTO "T" ("ID") VALUES (1), (2))"},
      {"bigquery rows", bigquery_dialect().multi_row_insert("`t`", "`id`", rows),
       "INSERT INTO `t` (`id`) VALUES (1), (2)"},
      {"snowflake defaults", snowflake_dialect().default_values_insert(R"("T")", R"("ID")"),
       R"(INSERT INTO "T" DEFAULT VALUES)"},
      {"bigquery defaults with column", bigquery_dialect().default_values_insert("`t`", "`id`"),
       "INSERT INTO `t` (`id`) VALUES (DEFAULT)"},
      {"bigquery defaults without column",
       bigquery_dialect().default_values_insert("`t`", std::nullopt),
       "INSERT INTO `t` DEFAULT VALUES"},
      {"snowflake paging", snowflake_dialect().limit_offset("SELECT 1", false, 10, 5),
       "SELECT 1 LIMIT 5 OFFSET 10"},
      {"bigquery paging", bigquery_dialect().limit_offset("SELECT 1", false, 0, 5),
       "SELECT 1 LIMIT 5"},
      {"bigquery order", bigquery_dialect().binary_order("`c`", "STRING"), "`c`"},
  });
}

// The two expected texts differ on purpose in the same row: the reference quotes every part and
// may start with the database, while the qualified name quotes only where needed and leaves the
// database out.
struct RefCase {
  const char* name;
  const SqlDialect& dialect;
  ObjectRef ref;
  std::string_view reference;
  std::string_view qualified;
};

// With an empty schema the database and the name are joined directly, without an empty middle
// part; with an empty database the schema comes first. PUBLIC."Orders" shows that quoting is
// decided for each part by itself.
TEST(SnowflakeBigQueryDialects, ThreePartNames) {
  const RefCase cases[] = {
      {"snowflake", snowflake_dialect(), make_ref("SALES", "PUBLIC", "Orders"),
       R"("SALES"."PUBLIC"."Orders")", R"(PUBLIC."Orders")"},
      {"snowflake empty schema", snowflake_dialect(), make_ref("SALES", "", "T"), R"("SALES"."T")",
       "T"},
      {"snowflake no database", snowflake_dialect(), make_ref("", "PUBLIC", "T"), R"("PUBLIC"."T")",
       "PUBLIC.T"},
      {"bigquery", bigquery_dialect(), make_ref("my-project", "dataset", "table"),
       "`my-project`.`dataset`.`table`", "dataset.table"},
      {"bigquery quoted", bigquery_dialect(), make_ref("p", "data set", "t`x"),
       R"(`p`.`data set`.`t\`x`)", R"(`data set`.`t\`x`)"},
  };
  for (const RefCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.dialect.table_reference(c.ref), c.reference);
    EXPECT_EQ(c.dialect.qualified_name(c.ref), c.qualified);
  }
}

}  // namespace
}  // namespace cv
