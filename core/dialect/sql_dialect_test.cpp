/*
 * Pins down the exact text and constants that the SQL dialects answer, in three layers.
 * MinimalDialect fills in the pure virtual functions with simple forms, so the SharedForms tests
 * reach the bodies that SqlDialect itself supplies. The next tests take the real dialect values,
 * first checking that a flavor leads to the right object and then comparing their constants in one
 * table. The last test covers temporal_input_text, a free function that rewrites signed years per
 * flavor. Each test is a list of inputs with literal expected results, and since dialects hold no
 * changing state, the tests may run in any order.
 */
#include "core/dialect/sql_dialect.hpp"

#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/dialect/forms.hpp"
#include "core/records/object_ref.hpp"

namespace cv {
namespace {

// Keeps an absent schema (nullopt) apart from an empty one (""), because table_reference answers
// differently for the two when names have three parts.
ObjectRef make_ref(std::string database, std::optional<std::string> schema, std::string name) {
  ObjectRef ref;
  ref.database = std::move(database);
  ref.schema = std::move(schema);
  ref.name = std::move(name);
  return ref;
}

// Only the operations without a shared form; everything else is inherited,
// so these tests see the shared forms themselves.
class MinimalDialect : public SqlDialect {
 public:
  // The flag is fixed at construction, so a test that needs both naming styles builds one dialect
  // for each.
  explicit MinimalDialect(bool three_part = false) : three_part_(three_part) {}
  Flavor flavor() const override { return Flavor::postgres; }
  std::string quote_identifier(std::string_view name) const override {
    return quote_identifier_double(name);
  }
  // By these rules "orders" stays bare, while "Orders" is quoted for its capital and "order"
  // because it is a keyword.
  bool needs_quoting(std::string_view name) const override { return needs_quoting_postgres(name); }
  std::string string_literal(std::string_view text) const override {
    return string_literal_single(text);
  }
  // Drops the declared type, so the typed and the untyped marker are the same text here.
  std::string typed_placeholder(std::size_t position, std::string_view) const override {
    return placeholder(position);
  }
  // Written as TEXT(...), which no real cast looks like, so an expected text containing it shows
  // that the shared form went through this function.
  std::string cast_to_text(std::string_view expression) const override {
    return fmt::format("TEXT({})", expression);
  }
  bool is_key_type(std::string_view) const override { return true; }
  // A stub that satisfies the pure virtual function; no test here reads its answer.
  std::string contains_filter(std::string_view column, std::string_view) const override {
    return std::string(column);
  }
  std::string placeholder(std::size_t position) const override {
    return fmt::format("${}", position);
  }
  std::string binary_literal(std::string_view hex) const override { return std::string(hex); }
  // The one override of a function that has a shared form: table_reference depends on the answer,
  // and both answers have to be tried.
  bool uses_three_part_names() const override { return three_part_; }

 private:
  bool three_part_;
};

// The shared form gives the same text whether or not the statement is ordered, so both values of
// the flag expect equal results. An offset of 0 adds no OFFSET clause, and LIMIT comes before
// OFFSET.
TEST(SharedForms, LimitOffsetAppendsOffsetOnlyWhenNotZero) {
  const MinimalDialect dialect;
  for (bool ordered : {false, true}) {
    SCOPED_TRACE(ordered);
    EXPECT_EQ(dialect.limit_offset("SELECT 1", ordered, 0, 50), "SELECT 1 LIMIT 50");
    EXPECT_EQ(dialect.limit_offset("SELECT 1", ordered, 100, 50), "SELECT 1 LIMIT 50 OFFSET 100");
  }
  // The largest 64-bit unsigned value has to come out digit for digit; passing through a signed
  // type would print -1.
  EXPECT_EQ(dialect.limit_offset("SELECT 1", false, 0, 18446744073709551615ULL),
            "SELECT 1 LIMIT 18446744073709551615");
}

TEST(SharedForms, QuoteIfNeededAndSelectExpression) {
  const MinimalDialect dialect;
  EXPECT_EQ(dialect.quote_if_needed("orders"), "orders");
  EXPECT_EQ(dialect.quote_if_needed("Orders"), R"("Orders")");
  EXPECT_EQ(dialect.quote_if_needed("order"), R"("order")");
  // The shared select_expression wraps the expression with the dialect's own cast_to_text, so a
  // dialect that overrides only the cast changes this text too.
  EXPECT_EQ(dialect.select_expression("\"c\"", "geometry"), "TEXT(\"c\")");
}

TEST(SharedForms, ConstantAnswers) {
  const MinimalDialect dialect;
  EXPECT_EQ(dialect.commit_statement(), "COMMIT");
  EXPECT_EQ(dialect.rollback_statement(), "ROLLBACK");
  EXPECT_EQ(dialect.begin_statement(), "BEGIN");
  // No value means that the engine has no identity clause, which differs from the empty text the
  // SQLite dialect answers for "nothing to add".
  EXPECT_EQ(dialect.identity_clause(), std::nullopt);
  EXPECT_EQ(dialect.copy_structure_clause(), "INCLUDING ALL");
  EXPECT_TRUE(dialect.copies_identity_values());
  EXPECT_FALSE(dialect.identity_excludes_default());
  EXPECT_FALSE(dialect.emulates_offset());
  EXPECT_TRUE(dialect.can_sort());
  EXPECT_FALSE(dialect.error_aborts_transaction());
  EXPECT_EQ(dialect.boolean_literal(true), "TRUE");
  EXPECT_EQ(dialect.boolean_literal(false), "FALSE");
  EXPECT_EQ(dialect.max_parameters(), 65535u);
  EXPECT_EQ(dialect.max_insert_rows(), std::numeric_limits<std::size_t>::max());
  EXPECT_FALSE(dialect.normalizes_zoned_time());
  EXPECT_EQ(dialect.binary_order("\"c\"", "text"), "\"c\"");
}

// The shared form joins the pieces without quoting them: the column list arrives as one finished
// text, and the rows are separated by a comma and a space, with nothing after the last.
TEST(SharedForms, InsertForms) {
  const MinimalDialect dialect;
  const std::vector<std::string> rows = {"(1, 'a')", "(2, 'b')"};
  EXPECT_EQ(dialect.multi_row_insert(R"("t")", R"("id", "v")", rows),
            R"(INSERT INTO "t" ("id", "v") VALUES (1, 'a'), (2, 'b'))");
  // The vector type is spelled out because a span is not built from a bare braced list. The
  // temporary lives until the end of the whole expression, so the span stays valid during the
  // call.
  EXPECT_EQ(dialect.multi_row_insert(R"("t")", R"("id")", std::vector<std::string>{"(1)"}),
            R"(INSERT INTO "t" ("id") VALUES (1))");
  EXPECT_EQ(dialect.default_values_insert(R"("t")", std::nullopt),
            R"(INSERT INTO "t" DEFAULT VALUES)");
  // Naming a first column changes nothing in the shared form; only a dialect that overrides it can
  // make use of the name.
  EXPECT_EQ(dialect.default_values_insert(R"("t")", R"("id")"),
            R"(INSERT INTO "t" DEFAULT VALUES)");
}

// An empty schema counts as no schema, so callers get nullopt and never an empty namespace. The
// database "db" is not used as a substitute.
TEST(SharedForms, NamespaceIsANonEmptySchema) {
  const MinimalDialect dialect;
  EXPECT_EQ(dialect.object_namespace(make_ref("db", "public", "t")), "public");
  EXPECT_EQ(dialect.object_namespace(make_ref("db", "", "t")), std::nullopt);
  EXPECT_EQ(dialect.object_namespace(make_ref("db", std::nullopt, "t")), std::nullopt);
}

// One object name with its two expected spellings: `reference` for table_reference, `qualified`
// for qualified_name.
struct NameCase {
  const char* name;
  ObjectRef ref;
  bool three_part;
  std::string_view reference;
  std::string_view qualified;
};

// table_reference quotes every part, so public.orders becomes "public"."orders", while
// qualified_name quotes only where needed and leaves the database out even with three-part names.
// Empty parts are dropped along with their dot. With three parts, the database is written only if
// the ref has a schema entry: an empty schema gives "memory"."t", but nullopt gives just "t".
TEST(SharedForms, TableReferenceAndQualifiedName) {
  const NameCase cases[] = {
      {"no schema", make_ref("db", std::nullopt, "Orders"), false, R"("Orders")", R"("Orders")"},
      {"schema", make_ref("db", "public", "orders"), false, R"("public"."orders")",
       "public.orders"},
      {"empty schema", make_ref("db", "", "orders"), false, R"("orders")", "orders"},
      {"quoted parts", make_ref("", "My Schema", "user"), false, R"("My Schema"."user")",
       R"("My Schema"."user")"},
      {"three parts", make_ref("memory", "main", "t"), true, R"("memory"."main"."t")", "main.t"},
      {"three parts, empty schema", make_ref("memory", "", "t"), true, R"("memory"."t")", "t"},
      {"three parts, no schema entry", make_ref("memory", std::nullopt, "t"), true, R"("t")", "t"},
      {"three parts, empty database", make_ref("", "main", "t"), true, R"("main"."t")", "main.t"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    const MinimalDialect dialect(c.three_part);
    EXPECT_EQ(dialect.table_reference(c.ref), c.reference);
    EXPECT_EQ(dialect.qualified_name(c.ref), c.qualified);
  }
}

TEST(DialectForFlavor, HoldsEachLanguagesOwnDialect) {
  struct Case {
    Flavor flavor;
    // A reference, since SqlDialect is abstract and cannot be held by value; it also keeps the
    // address that the test compares.
    const SqlDialect& dialect;
  };
  const Case cases[] = {
      {Flavor::postgres, postgres_dialect()},     {Flavor::mysql, mysql_dialect()},
      {Flavor::sqlserver, sqlserver_dialect()},   {Flavor::oracle, oracle_dialect()},
      {Flavor::clickhouse, clickhouse_dialect()}, {Flavor::duckdb, duckdb_dialect()},
      {Flavor::sqlite, sqlite_dialect()},         {Flavor::snowflake, snowflake_dialect()},
      {Flavor::bigquery, bigquery_dialect()},     {Flavor::vertica, vertica_dialect()},
      {Flavor::mongodb, mongo_dialect()},         {Flavor::partiql, partiql_dialect()},
      {Flavor::redis, redis_dialect()},           {Flavor::cql, cql_dialect()},
      {Flavor::query_dsl, query_dsl_dialect()},   {Flavor::cypher, cypher_dialect()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.flavor));
    const SqlDialect& found = dialect_for_flavor(c.flavor);
    // Compares addresses, not answers: Redshift's dialect also reports Flavor::postgres and D1's
    // also reports Flavor::sqlite, so an equal flavor alone would not prove that the right object
    // was found.
    EXPECT_EQ(&found, &c.dialect);
    EXPECT_EQ(found.flavor(), c.flavor);
  }
  EXPECT_NE(&dialect_for_flavor(Flavor::postgres), &redshift_dialect());
  EXPECT_NE(&dialect_for_flavor(Flavor::sqlite), &d1_dialect());
  EXPECT_EQ(redshift_dialect().flavor(), Flavor::postgres);
  EXPECT_EQ(d1_dialect().flavor(), Flavor::sqlite);
}

// The constant answers of all eighteen dialects side by side; a dialect that
// keeps a shared answer shows it here too.
struct Constants {
  // The rows of the table fill these members by position, so a member added or moved here needs
  // the same change in every row.
  const char* name;
  const SqlDialect& dialect;
  std::string_view begin;
  std::string_view commit;
  std::string_view rollback;
  // nullopt and "" are different expectations: DuckDB has no clause at all, while SQLite and D1
  // have one that adds nothing.
  std::optional<std::string_view> identity;
  std::string_view copy_clause;
  // Five bools follow one another from here, so two swapped values in a row still compile and show
  // up only as a failed expectation.
  bool copies_identity;
  bool identity_excludes_default;
  // True only for cql, which is also the only row whose can_sort is false.
  bool emulates_offset;
  bool can_sort;
  bool error_aborts;
  std::string_view true_word;
  std::string_view false_word;
  std::size_t max_parameters;
  // kNoLimit where the engine sets no bound; partiql and cql expect 1, so a multi-row INSERT is
  // not available to them.
  std::size_t max_insert_rows;
  bool three_part;
  bool zoned;
};

// Worked out here instead of taken from kNoInsertRowLimit, so a change to the header's constant
// makes the table fail.
constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// A change to a shared form in SqlDialect fails in the row of every dialect that inherits it. D1
// derives from the SQLite dialect, and its row differs from SQLite's only in the parameter limit,
// 100 against 32766.
TEST(DialectConstants, EveryDialect) {
  const Constants cases[] = {
      {"postgres", postgres_dialect(), "BEGIN", "COMMIT", "ROLLBACK",
       " GENERATED BY DEFAULT AS IDENTITY", "INCLUDING ALL", true, false, false, true, true, "TRUE",
       "FALSE", 65535, kNoLimit, false, false},
      {"redshift", redshift_dialect(), "BEGIN", "COMMIT", "ROLLBACK", " IDENTITY(1, 1)",
       "INCLUDING DEFAULTS", false, false, false, true, true, "TRUE", "FALSE", 32767, kNoLimit,
       false, false},
      {"duckdb", duckdb_dialect(), "BEGIN TRANSACTION", "COMMIT", "ROLLBACK", std::nullopt,
       "INCLUDING ALL", true, false, false, true, true, "TRUE", "FALSE", 65535, kNoLimit, true,
       false},
      {"vertica", vertica_dialect(), "BEGIN", "COMMIT", "ROLLBACK", " IDENTITY(1,1)",
       "INCLUDING ALL", true, true, false, true, false, "TRUE", "FALSE", 65535, kNoLimit, false,
       false},
      {"mysql", mysql_dialect(), "START TRANSACTION", "COMMIT", "ROLLBACK", " AUTO_INCREMENT",
       "INCLUDING ALL", true, false, false, true, false, "TRUE", "FALSE", 65535, kNoLimit, false,
       true},
      {"clickhouse", clickhouse_dialect(), "BEGIN", "COMMIT", "ROLLBACK", std::nullopt,
       "INCLUDING ALL", true, false, false, true, false, "TRUE", "FALSE", 1000, kNoLimit, false,
       false},
      {"sqlserver", sqlserver_dialect(), "BEGIN TRANSACTION", "COMMIT", "ROLLBACK",
       " IDENTITY(1,1)", "INCLUDING ALL", true, false, false, true, false, "1", "0", 2000, 1000,
       false, false},
      {"oracle", oracle_dialect(), "SET TRANSACTION READ WRITE", "COMMIT", "ROLLBACK",
       " GENERATED BY DEFAULT AS IDENTITY", "INCLUDING ALL", true, false, false, true, false, "1",
       "0", 32000, kNoLimit, false, false},
      {"sqlite", sqlite_dialect(), "BEGIN", "COMMIT", "ROLLBACK", "", "INCLUDING ALL", true, false,
       false, true, false, "1", "0", 32766, kNoLimit, false, false},
      {"d1", d1_dialect(), "BEGIN", "COMMIT", "ROLLBACK", "", "INCLUDING ALL", true, false, false,
       true, false, "1", "0", 100, kNoLimit, false, false},
      {"snowflake", snowflake_dialect(), "BEGIN TRANSACTION", "COMMIT", "ROLLBACK",
       " IDENTITY(1,1)", "INCLUDING ALL", true, false, false, true, false, "TRUE", "FALSE", 65535,
       16384, true, false},
      {"bigquery", bigquery_dialect(), "BEGIN TRANSACTION", "COMMIT TRANSACTION",
       "ROLLBACK TRANSACTION", std::nullopt, "INCLUDING ALL", true, false, false, true, false,
       "TRUE", "FALSE", 10000, 1000, true, false},
      {"mongodb", mongo_dialect(), "BEGIN", "COMMIT", "ROLLBACK", std::nullopt, "INCLUDING ALL",
       true, false, false, true, true, "true", "false", 65535, kNoLimit, false, false},
      {"partiql", partiql_dialect(), "BEGIN", "COMMIT", "ROLLBACK", std::nullopt, "INCLUDING ALL",
       true, false, false, true, false, "true", "false", 65535, 1, false, false},
      {"cql", cql_dialect(), "BEGIN BATCH", "APPLY BATCH", "ROLLBACK", std::nullopt,
       "INCLUDING ALL", true, false, true, false, false, "true", "false", 65535, 1, false, false},
      {"query_dsl", query_dsl_dialect(), "BEGIN", "COMMIT", "ROLLBACK", std::nullopt,
       "INCLUDING ALL", true, false, false, true, false, "TRUE", "FALSE", 65535, kNoLimit, false,
       false},
      {"cypher", cypher_dialect(), "BEGIN", "COMMIT", "ROLLBACK", std::nullopt, "INCLUDING ALL",
       true, false, false, true, false, "true", "false", 65535, kNoLimit, false, false},
      {"redis", redis_dialect(), "MULTI", "EXEC", "DISCARD", std::nullopt, "INCLUDING ALL", true,
       false, false, true, false, "TRUE", "FALSE", 65535, kNoLimit, false, false},
  };
  for (const Constants& c : cases) {
    SCOPED_TRACE(c.name);
    const SqlDialect& d = c.dialect;
    EXPECT_EQ(d.begin_statement(), c.begin);
    EXPECT_EQ(d.commit_statement(), c.commit);
    EXPECT_EQ(d.rollback_statement(), c.rollback);
    // Compares optionals, so nullopt does not equal an empty text and the two meanings stay apart.
    EXPECT_EQ(d.identity_clause(), c.identity);
    EXPECT_EQ(d.copy_structure_clause(), c.copy_clause);
    EXPECT_EQ(d.copies_identity_values(), c.copies_identity);
    EXPECT_EQ(d.identity_excludes_default(), c.identity_excludes_default);
    EXPECT_EQ(d.emulates_offset(), c.emulates_offset);
    EXPECT_EQ(d.can_sort(), c.can_sort);
    EXPECT_EQ(d.error_aborts_transaction(), c.error_aborts);
    EXPECT_EQ(d.boolean_literal(true), c.true_word);
    EXPECT_EQ(d.boolean_literal(false), c.false_word);
    EXPECT_EQ(d.max_parameters(), c.max_parameters);
    EXPECT_EQ(d.max_insert_rows(), c.max_insert_rows);
    EXPECT_EQ(d.uses_three_part_names(), c.three_part);
    EXPECT_EQ(d.normalizes_zoned_time(), c.zoned);
  }
}

// A date's text as the engine's own input reads it: PostgreSQL's years
// before 1 AD take BC, a year written with its plus sign loses it, and
// every other text is taken as it is.
TEST(TemporalInputText, OnlyYearsBefore1AdAndPlusSignsAreRewritten) {
  // Years before 1 AD convert as 1 minus the year, because astronomical counting has a year 0: for
  // PostgreSQL, 0000 becomes 0001 BC and -4712 becomes 4713 BC. In the other direction, 0044 BC
  // becomes -0043 for DuckDB, and 0001 BC becomes 0000 with no sign. The year keeps its four
  // digits, and BC moves behind any time and zone.
  const struct {
    const char* text;
    Flavor flavor;
    // nullopt means that the text is passed on unchanged. That holds for ordinary dates and also
    // for texts that are not a date with a year of at least four digits, such as "999-01-01",
    // "12:30:00", "-infinity" or a lone "+", so a leading sign alone never triggers a rewrite.
    std::optional<std::string> input;
  } cases[] = {
      {"2024-01-01 00:00:01", Flavor::postgres, std::nullopt},
      {"1999-12-31", Flavor::postgres, std::nullopt},
      {"9999-12-31 23:59:59.999999+00", Flavor::postgres, std::nullopt},
      {"1000-01-01", Flavor::postgres, std::nullopt},
      {"0001-01-01", Flavor::postgres, std::nullopt},
      {"0000-01-01", Flavor::postgres, "0001-01-01 BC"},
      {"0000-03-04 05:06:07", Flavor::postgres, "0001-03-04 05:06:07 BC"},
      {"-0001-03-04", Flavor::postgres, "0002-03-04 BC"},
      {"-4712-01-01", Flavor::postgres, "4713-01-01 BC"},
      {"+0000-01-01", Flavor::postgres, "0001-01-01 BC"},
      {"+12345-01-01", Flavor::postgres, "12345-01-01"},
      {"12345-06-07", Flavor::postgres, std::nullopt},
      {"0000-01-01", Flavor::mysql, std::nullopt},
      {"-0001-01-01", Flavor::mysql, std::nullopt},
      {"+12345-01-01", Flavor::mysql, "12345-01-01"},
      {"+0000-01-01", Flavor::sqlite, "0000-01-01"},
      {"999-01-01", Flavor::postgres, std::nullopt},
      {"2024", Flavor::postgres, std::nullopt},
      {"2024/01/01", Flavor::postgres, std::nullopt},
      {"12:30:00", Flavor::postgres, std::nullopt},
      {"infinity", Flavor::postgres, std::nullopt},
      {"-infinity", Flavor::postgres, std::nullopt},
      {"+", Flavor::postgres, std::nullopt},
      {"", Flavor::postgres, std::nullopt},
      // PostgreSQL's own form of a year before 1 AD, as its cells show it.
      {"0044-03-15 BC", Flavor::postgres, std::nullopt},
      {"4713-11-24T00:00:00+00:00 BC", Flavor::postgres, std::nullopt},
      {"0044-03-15 BC", Flavor::duckdb, "-0043-03-15"},
      {"0001-01-01 12:00:00 BC", Flavor::duckdb, "0000-01-01 12:00:00"},
      {"4713-11-24T00:00:00+00:00 BC", Flavor::sqlite, "-4712-11-24T00:00:00+00:00"},
      {"0002-03-04 BC", Flavor::mysql, "-0001-03-04"},
      {"44 BC", Flavor::duckdb, std::nullopt},
      {"BC", Flavor::duckdb, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(temporal_input_text(c.text, c.flavor), c.input) << c.text;
  }
}

}  // namespace
}  // namespace cv
