// The MySQL and ClickHouse dialects.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/dialect/sql_dialect.hpp"
#include "core/records/object_ref.hpp"

namespace cv {
namespace {

// Compares the exact text that the MySQL and ClickHouse dialects produce, through the shared
// instances that mysql_dialect() and clickhouse_dialect() return. The form tests build each result
// first and hand the rows to expect_forms, while the quoting, key type and table name tests loop
// over case structs of their own. SCOPED_TRACE names the row, and EXPECT_EQ lets the later rows
// run after a mismatch. Paging and multi-row inserts are checked too, though neither dialect class
// overrides them, so a change to the common behaviour can fail here as well.
ObjectRef make_ref(std::string database, std::optional<std::string> schema, std::string name) {
  ObjectRef ref;
  ref.database = std::move(database);
  ref.schema = std::move(schema);
  ref.name = std::move(name);
  return ref;
}

// The names are views of string literals, which live for the whole program and let the tables be
// constexpr.
struct QuoteCase {
  std::string_view name;
  bool needs;
};

// The rows reach each way out of needs_quoting_mysql: an empty name, a byte outside the allowed
// set, digits only, and a reserved word in either letter case. One letter is enough to clear the
// digits-only flag, so `1abc` stays bare while `123` is quoted.
TEST(MysqlDialect, IdentifierCheck) {
  // No first-character rule, but a name of digits only reads as a number.
  constexpr QuoteCase cases[] = {
      {"orders", false}, {"Orders", false},     {"1abc", false},    {"$total", false},
      {"a$1", false},    {"_", false},          {"123", true},      {"0", true},
      {"", true},        {"order-items", true}, {"my table", true}, {"caf\xc3\xa9", true},
      {"Order", true},   {"ORDER", true},       {"xor", true},      {"current_timestamp", true},
      {"add", true},     {"terminated", true},  {"user", false},    {"offset", false},
  };
  for (const QuoteCase& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(mysql_dialect().needs_quoting(c.name), c.needs);
  }
  // Ties the check to its effect: quote_if_needed adds backticks where needs_quoting is true and
  // otherwise returns the name unchanged.
  EXPECT_EQ(mysql_dialect().quote_if_needed("Order"), "`Order`");
  EXPECT_EQ(mysql_dialect().quote_if_needed("1abc"), "1abc");
}

// ClickHouse is stricter about characters than MySQL: `$` is not allowed and a digit cannot come
// first, so `a$b` and `1a` need quotes. `order_by` stays bare because a reserved word counts only
// when it is the whole name.
TEST(ClickHouseDialect, IdentifierCheck) {
  constexpr QuoteCase cases[] = {
      {"events", false},  {"Events", false}, {"_x1", false},      {"a$b", true},
      {"1a", true},       {"", true},        {"a-b", true},       {"settings", true},
      {"PREWHERE", true}, {"final", true},   {"sample", true},    {"with", true},
      {"all", true},      {"user", false},   {"order_by", false},
  };
  for (const QuoteCase& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(clickhouse_dialect().needs_quoting(c.name), c.needs);
  }
}

// `actual` owns its string because the dialect methods return temporaries; `expected` can be a
// view because it points at a literal.
struct FormCase {
  const char* name;
  std::string actual;
  std::string_view expected;
};

// The caller builds all the rows before this runs, so an exception while making one of them ends
// the test before any comparison.
void expect_forms(std::initializer_list<FormCase> cases) {
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual, c.expected);
  }
}

// Both dialects get the same input to show where they part. In a name, MySQL doubles the backtick
// and keeps the backslash, while ClickHouse puts a backslash before each. The control-byte input
// is built with an explicit length of 8 because its NUL would otherwise end the string early; its
// tab comes back raw.
TEST(MysqlClickHouseDialects, QuotingAndLiterals) {
  expect_forms({
      {"mysql quote", mysql_dialect().quote_identifier("a`b\\c"), "`a``b\\c`"},
      {"clickhouse quote", clickhouse_dialect().quote_identifier("a`b\\c"), R"(`a\`b\\c`)"},
      {"mysql string", mysql_dialect().string_literal(R"(it's a\b)"), R"('it''s a\\b')"},
      // The command-line client drops a raw CR of a script and misreads NUL.
      {"mysql control bytes", mysql_dialect().string_literal(std::string("a\r\nb\0c\x1a\t", 8)),
       "'a\\r\\nb\\0c\\Z\t'"},
      {"clickhouse string", clickhouse_dialect().string_literal(R"(it's a\b)"), R"('it\'s a\\b')"},
      {"mysql bytes", mysql_dialect().binary_literal("0aff"), "X'0aff'"},
      {"clickhouse bytes", clickhouse_dialect().binary_literal("0aff"), "unhex('0aff')"},
  });
}

// ClickHouse names a parameter by its position, so 2 gives `p2`, while MySQL ignores the position.
// Wrappers are stripped before the type is used: `Nullable(Date)` is wrapped once in the cast, not
// twice. Lower-case `string` fails the exact match with `String` and so gets a cast.
TEST(MysqlClickHouseDialects, Placeholders) {
  expect_forms({
      {"mysql typed", mysql_dialect().typed_placeholder(3, "int"), "?"},
      {"mysql plain", mysql_dialect().placeholder(3), "?"},
      {"clickhouse plain", clickhouse_dialect().placeholder(2), "{p2:String}"},
      {"clickhouse wrapped string",
       clickhouse_dialect().typed_placeholder(2, "LowCardinality(Nullable(String))"),
       "{p2:Nullable(String)}"},
      {"clickhouse text", clickhouse_dialect().typed_placeholder(1, "text"),
       "{p1:Nullable(String)}"},
      {"clickhouse int", clickhouse_dialect().typed_placeholder(2, "Int64"),
       "CAST({p2:Nullable(String)} AS Nullable(Int64))"},
      {"clickhouse nullable date", clickhouse_dialect().typed_placeholder(10, "Nullable(Date)"),
       "CAST({p10:Nullable(String)} AS Nullable(Date))"},
      {"clickhouse lower-case string", clickhouse_dialect().typed_placeholder(1, "string"),
       "CAST({p1:Nullable(String)} AS Nullable(string))"},
  });
}

// The value passed to contains_filter is finished SQL, so a placeholder goes in unquoted and no
// wildcard is added to it.
TEST(MysqlClickHouseDialects, TextForms) {
  expect_forms({
      {"mysql cast", mysql_dialect().cast_to_text("`c`"), "CAST(`c` AS CHAR)"},
      {"mysql contains", mysql_dialect().contains_filter("`c`", "?"), "CAST(`c` AS CHAR) LIKE ?"},
      {"mysql select", mysql_dialect().select_expression("`c`", "geometry"), "CAST(`c` AS CHAR)"},
      {"clickhouse cast", clickhouse_dialect().cast_to_text("`c`"), "toString(`c`)"},
      {"clickhouse contains", clickhouse_dialect().contains_filter("`c`", "{p1:String}"),
       "toString(`c`) ILIKE {p1:String}"},
      {"clickhouse select", clickhouse_dialect().select_expression("`c`", "UUID"), "toString(`c`)"},
  });
}

// One table can mix both dialects because each row refers to a shared static instance, which
// outlives the test.
struct KeyCase {
  const SqlDialect& dialect;
  std::string_view type;
  bool key;
};

// ClickHouse strips wrappers before it judges, so `Nullable(JSON)` is refused and
// `LowCardinality(Nullable(String))` is accepted. `Int` has three characters and is accepted
// before the prefixes are looked at.
TEST(MysqlClickHouseDialects, KeyTypes) {
  const KeyCase cases[] = {
      {mysql_dialect(), "JSON", false},
      {mysql_dialect(), "Json", false},
      {mysql_dialect(), "json", false},
      {mysql_dialect(), " json", true},  // the reported type, neither cut nor trimmed
      {mysql_dialect(), "longtext", true},
      {mysql_dialect(), "int(11)", true},
      {clickhouse_dialect(), "Array(UInt8)", false},
      {clickhouse_dialect(), "Nullable(JSON)", false},
      {clickhouse_dialect(), "Map(String, UInt64)", false},
      {clickhouse_dialect(), "Tuple(a Int8)", false},
      {clickhouse_dialect(), "Nested(a Int8)", false},
      {clickhouse_dialect(), "Object('json')", false},
      {clickhouse_dialect(), "AggregateFunction(uniq, UInt64)", false},
      {clickhouse_dialect(), "LowCardinality(Nullable(String))", true},
      {clickhouse_dialect(), "UUID", true},
      {clickhouse_dialect(), "Nullable(String)", true},
      {clickhouse_dialect(), "Int", true},
      {clickhouse_dialect(), "array(UInt8)", true},  // wrapper names are matched with case
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(std::string(c.type));
    EXPECT_EQ(c.dialect.is_key_type(c.type), c.key);
  }
}

// An enum counts as text for MySQL's binary order, while an int is left uncast. MySQL ignores the
// first column offered for a row of defaults. limit_offset takes the offset before the limit, so
// (20, 10) gives LIMIT 10 OFFSET 20, and a zero offset is left out.
TEST(MysqlClickHouseDialects, BinaryOrderAndInserts) {
  // Each row is already rendered with its parentheses; multi_row_insert joins them with commas.
  const std::vector<std::string> rows = {"(1)", "(2)"};
  expect_forms({
      {"mysql text order", mysql_dialect().binary_order("`c`", "varchar(20)"),
       "CAST(`c` AS BINARY)"},
      {"mysql enum order", mysql_dialect().binary_order("`c`", "enum('a','b')"),
       "CAST(`c` AS BINARY)"},
      {"mysql int order", mysql_dialect().binary_order("`c`", "int"), "`c`"},
      {"clickhouse text order", clickhouse_dialect().binary_order("`c`", "String"), "`c`"},
      {"mysql defaults", mysql_dialect().default_values_insert("`t`", "`id`"),
       "INSERT INTO `t` () VALUES ()"},
      {"mysql defaults without column", mysql_dialect().default_values_insert("`t`", std::nullopt),
       "INSERT INTO `t` () VALUES ()"},
      {"clickhouse defaults", clickhouse_dialect().default_values_insert("`t`", "`id`"),
       "INSERT INTO `t` DEFAULT VALUES"},
      {"mysql rows", mysql_dialect().multi_row_insert("`t`", "`id`", rows),
       "INSERT INTO `t` (`id`) VALUES (1), (2)"},
      {"clickhouse rows", clickhouse_dialect().multi_row_insert("`t`", "`id`", rows),
       "INSERT INTO `t` (`id`) VALUES (1), (2)"},
      {"mysql paging", mysql_dialect().limit_offset("SELECT 1", false, 20, 10),
       "SELECT 1 LIMIT 10 OFFSET 20"},
      {"clickhouse paging", clickhouse_dialect().limit_offset("SELECT 1", true, 0, 10),
       "SELECT 1 LIMIT 10"},
  });
}

// `reference` expects both parts quoted even when they are plain; `qualified` expects quotes only
// where a part needs them.
struct RefCase {
  const char* name;
  const SqlDialect& dialect;
  ObjectRef ref;
  std::string_view reference;
  std::string_view qualified;
};

// The database qualifies the name; a schema, if any, is not used.
TEST(MysqlClickHouseDialects, TableNames) {
  // Quoting is decided part by part: `shop` stays bare beside the reserved `order`, and ClickHouse
  // quotes `default` because it is on its reserved list. An empty database gives no namespace, so
  // no dot is written.
  const RefCase cases[] = {
      {"mysql", mysql_dialect(), make_ref("shop", std::nullopt, "orders"), "`shop`.`orders`",
       "shop.orders"},
      {"mysql schema ignored", mysql_dialect(), make_ref("shop", "other", "order"),
       "`shop`.`order`", "shop.`order`"},
      {"mysql no database", mysql_dialect(), make_ref("", std::nullopt, "t"), "`t`", "t"},
      {"clickhouse", clickhouse_dialect(), make_ref("default", std::nullopt, "a`b"),
       R"(`default`.`a\`b`)", R"(`default`.`a\`b`)"},
      {"clickhouse plain", clickhouse_dialect(), make_ref("logs", std::nullopt, "events"),
       "`logs`.`events`", "logs.events"},
  };
  for (const RefCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.dialect.table_reference(c.ref), c.reference);
    EXPECT_EQ(c.dialect.qualified_name(c.ref), c.qualified);
  }
}

}  // namespace
}  // namespace cv
