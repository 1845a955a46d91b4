// The PostgreSQL, Redshift, DuckDB and Vertica dialects.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/dialect/forms.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/records/object_ref.hpp"

namespace cv {
namespace {

// Builds a reference from its three name parts. The schema is optional, so a case can tell a
// missing schema (`nullopt`) from an empty one (""). The strings are taken by value and moved, so
// literals and temporaries can be passed alike.
ObjectRef make_ref(std::string database, std::optional<std::string> schema, std::string name) {
  ObjectRef ref;
  ref.database = std::move(database);
  ref.schema = std::move(schema);
  ref.name = std::move(name);
  return ref;
}

// One name and whether it must be quoted. The name is a view onto a literal, which lets the tables
// be `constexpr`.
struct QuoteCase {
  std::string_view name;
  bool needs;
};

// Lower-case letters, "_" first, "$" later; the 101 reserved words in any case.
constexpr QuoteCase kPostgresQuoting[] = {
    {"orders", false},
    {"_tmp", false},
    {"total$2", false},
    {"a1_b", false},
    {"", true},
    {"Orders", true},
    {"ordeR", true},
    {"1st", true},
    {"order-items", true},
    {"my table", true},
    {"$x", true},
    {"caf\xc3\xa9", true},
    {"user", true},
    {"USER", true},
    {"Order", true},
    {"current_user", true},
    {"Current_User", true},
    {"all", true},
    {"with", true},
    {"verbose", true},
    {"users", false},
    {"withs", false},
    {"current_users", false},
    {"select1", false},
};

TEST(PostgresDialects, IdentifierCheck) {
  // One table serves these three dialects because their `needs_quoting` hands over to
  // `needs_quoting_postgres`. Vertica has its own rules and word list, hence its own test.
  for (const SqlDialect* dialect : {&postgres_dialect(), &redshift_dialect(), &duckdb_dialect()}) {
    // PostgreSQL and Redshift both report `Flavor::postgres`, so the number in the trace does not
    // tell which of the two failed.
    SCOPED_TRACE(static_cast<int>(dialect->flavor()));
    for (const QuoteCase& c : kPostgresQuoting) {
      SCOPED_TRACE(std::string(c.name));
      EXPECT_EQ(dialect->needs_quoting(c.name), c.needs);
      EXPECT_EQ(needs_quoting_postgres(c.name), c.needs);
      // Quoting on demand has to agree with the check: `Order` comes back in double quotes,
      // `total$2` comes back unchanged, and the empty name becomes a bare pair of quotes.
      EXPECT_EQ(dialect->quote_if_needed(c.name),
                c.needs ? quote_identifier_double(c.name) : std::string(c.name));
    }
  }
}

// Either letter case, "$" after the first character, and Vertica's own words.
TEST(VerticaDialect, IdentifierCheck) {
  // The word lists differ in both directions. `ksafe`, `minus`, `within` and `current_database`
  // are reserved here but not in the PostgreSQL list, while `concurrently`, `ilike` and
  // `returning` are reserved there and free here. A change that shares one list between the
  // dialects fails on these rows.
  constexpr QuoteCase cases[] = {
      {"Orders", false}, {"ORDERS", false},    {"_x$1", false}, {"total$", false},
      {"", true},        {"1a", true},         {"$a", true},    {"a-b", true},
      {"ksafe", true},   {"KSAFE", true},      {"minus", true}, {"current_database", true},
      {"within", true},  {"all", true},        {"user", true},  {"concurrently", false},
      {"ilike", false},  {"returning", false},
  };
  for (const QuoteCase& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(vertica_dialect().needs_quoting(c.name), c.needs);
  }
}

TEST(PostgresDialects, QuoteIdentifierDoublesDoubleQuotes) {
  for (const SqlDialect* dialect :
       {&postgres_dialect(), &redshift_dialect(), &duckdb_dialect(), &vertica_dialect()}) {
    SCOPED_TRACE(static_cast<int>(dialect->flavor()));
    // The three quotes that end the expected text are the inner quote doubled, then the closing
    // one.
    EXPECT_EQ(dialect->quote_identifier(R"(my "t")"), R"("my ""t""")");
    // An empty name still gives a quoted pair, not an empty string that would vanish from the
    // statement.
    EXPECT_EQ(dialect->quote_identifier(""), R"("")");
  }
}

// A built form and the text it must equal. `actual` owns its string because the dialect methods
// return by value; `expected` is a view onto a literal.
struct FormCase {
  const char* name;
  std::string actual;
  std::string_view expected;
};

// Compares each pair and goes on after a mismatch, so one run reports every wrong form in the
// list. The failing source line is the same for all of them, so the case's `name` in the trace is
// what identifies it. The forms are all built before the call, outside the trace.
void expect_forms(std::initializer_list<FormCase> cases) {
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual, c.expected);
  }
}

TEST(PostgresDialects, Literals) {
  // A raw string, so the backslash is a real character. The text holds the two characters that
  // matter in a literal: the quote is doubled by all four dialects, the backslash by Redshift
  // alone, whose literals go through `string_literal_backslash`.
  const std::string_view text = R"(it's a\b)";
  expect_forms({
      {"postgres string", postgres_dialect().string_literal(text), R"('it''s a\b')"},
      {"redshift string", redshift_dialect().string_literal(text), R"('it''s a\\b')"},
      {"duckdb string", duckdb_dialect().string_literal(text), R"('it''s a\b')"},
      {"vertica string", vertica_dialect().string_literal(text), R"('it''s a\b')"},
      {"postgres bytes", postgres_dialect().binary_literal("0aff"), R"('\x0aff'::bytea)"},
      {"redshift bytes", redshift_dialect().binary_literal("0aff"), "FROM_HEX('0aff')"},
      {"duckdb bytes", duckdb_dialect().binary_literal("0aff"), "from_hex('0aff')"},
      {"vertica bytes", vertica_dialect().binary_literal("0aff"), "HEX_TO_BINARY('0aff')"},
  });
}

// Vertica writes the same `?` for any position and type, so its values have to be bound in the
// order the marks appear. The others carry the position in the text, which the differing numbers
// (3, 12, 1, 2, 4) check.
TEST(PostgresDialects, Placeholders) {
  expect_forms({
      {"postgres typed", postgres_dialect().typed_placeholder(3, "integer"), "$3::integer"},
      {"postgres plain", postgres_dialect().placeholder(3), "$3"},
      {"redshift typed", redshift_dialect().typed_placeholder(3, "integer"), "$3::integer"},
      {"redshift varchar is cast to the widest",
       redshift_dialect().typed_placeholder(3, "character varying(3)"), "$3::varchar(65535)"},
      {"redshift VARCHAR", redshift_dialect().typed_placeholder(3, "VARCHAR"), "$3::varchar(65535)"},
      {"redshift plain", redshift_dialect().placeholder(12), "$12"},
      {"duckdb text", duckdb_dialect().typed_placeholder(1, "text"), "$1"},
      {"duckdb TEXT is cast", duckdb_dialect().typed_placeholder(1, "TEXT"), "CAST($1 AS TEXT)"},
      {"duckdb other", duckdb_dialect().typed_placeholder(2, "DECIMAL(10,2)"),
       "CAST($2 AS DECIMAL(10,2))"},
      {"duckdb plain", duckdb_dialect().placeholder(4), "$4"},
      {"vertica typed", vertica_dialect().typed_placeholder(7, "int"), "?"},
      {"vertica string", vertica_dialect().typed_placeholder(7, "varchar(3)"), "?"},
      {"vertica plain", vertica_dialect().placeholder(9), "?"},
  });
}

// An explicit cast to a string or bit type with a length cuts the value
// where the column's assignment refuses it, so the cast drops the length;
// bare character and bit would mean length 1.
TEST(PostgresDialects, TypedPlaceholdersLeaveLengthsToTheColumn) {
  // For `bit(4)[][]` the type is split at the first bracket: `bit(4)` has the base `bit`, which
  // becomes `varbit`, and `[][]` is put back, giving `varbit[][]`. `timestamp(3) with time zone`
  // has words after its closing parenthesis and is returned at once as given. The quoted `"char"`
  // is a type of its own in PostgreSQL and must not turn into `bpchar`.
  const struct {
    std::string_view declared;
    std::string_view expected;
  } cases[] = {
      {"character varying(3)", "$1::character varying"},
      {"character varying", "$1::character varying"},
      {"VARCHAR (3)", "$1::character varying"},
      {"character(3)", "$1::bpchar"},
      {"character", "$1::bpchar"},
      {"char(3)", "$1::bpchar"},
      {"bpchar", "$1::bpchar"},
      {"bit(3)", "$1::varbit"},
      {"bit", "$1::varbit"},
      {"bit varying(3)", "$1::varbit"},
      {"varbit(3)", "$1::varbit"},
      {"character varying(3)[]", "$1::character varying[]"},
      {"character(2)[]", "$1::bpchar[]"},
      {"bit(4)[][]", "$1::varbit[][]"},
      {"\"char\"", "$1::\"char\""},
      {"numeric(5,2)", "$1::numeric(5,2)"},
      {"timestamp(3) with time zone", "$1::timestamp(3) with time zone"},
      {"text", "$1::text"},
      {"public.mood[]", "$1::public.mood[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declared);
    EXPECT_EQ(postgres_dialect().typed_placeholder(1, c.declared), c.expected);
  }
}

// The filter value goes into the text as passed, with no wildcards added, so the caller supplies
// the whole pattern. DuckDB and Vertica name the backslash as the escape character, which
// PostgreSQL's ILIKE takes by default. `GEOMETRY(1000)` shows that Vertica's choice of `ST_AsText`
// ignores letter case and length.
TEST(PostgresDialects, TextForms) {
  expect_forms({
      {"postgres cast", postgres_dialect().cast_to_text("\"c\""), "\"c\"::text"},
      {"postgres contains", postgres_dialect().contains_filter("\"c\"", "$1"),
       "\"c\"::text ILIKE $1"},
      {"postgres select", postgres_dialect().select_expression("\"c\"", "geometry"), "\"c\"::text"},
      {"redshift cast", redshift_dialect().cast_to_text("\"c\""), "\"c\"::varchar(65535)"},
      {"redshift contains", redshift_dialect().contains_filter("\"c\"", "$1"),
       "\"c\"::varchar(65535) ILIKE $1"},
      {"redshift select", redshift_dialect().select_expression("\"c\"", "super"),
       "\"c\"::varchar(65535)"},
      {"duckdb cast", duckdb_dialect().cast_to_text("\"c\""), "CAST(\"c\" AS VARCHAR)"},
      {"duckdb contains", duckdb_dialect().contains_filter("\"c\"", "$1"),
       R"(CAST("c" AS VARCHAR) ILIKE $1 ESCAPE '\')"},
      {"vertica cast", vertica_dialect().cast_to_text("\"c\""), "CAST(\"c\" AS VARCHAR(65000))"},
      {"vertica contains", vertica_dialect().contains_filter("\"c\"", "?"),
       R"(CAST("c" AS VARCHAR(65000)) ILIKE ? ESCAPE '\')"},
      {"vertica geometry", vertica_dialect().select_expression("\"c\"", "GEOMETRY(1000)"),
       "ST_AsText(\"c\")"},
      {"vertica geography", vertica_dialect().select_expression("\"c\"", "geography"),
       "ST_AsText(\"c\")"},
      {"vertica other", vertica_dialect().select_expression("\"c\"", "uuid"),
       "CAST(\"c\" AS VARCHAR(65000))"},
  });
}

// The dialect is held by reference, which stays valid because each accessor returns a
// function-local static.
struct KeyCase {
  const SqlDialect& dialect;
  std::string_view type;
  bool key;
};

TEST(PostgresDialects, KeyTypes) {
  // PostgreSQL cuts the type at the first `(` or `[`, so `point[]` is judged as `point`, and trims
  // it, so ` xml ` is judged as `xml`. DuckDB rejects what ends in exactly `[]`; `INTEGER[3]` and
  // the spelling with a trailing space go on to the base name and pass. Vertica matches `array`,
  // `set` and `row` as prefixes but compares `long varbinary` whole, so plain `varbinary` stays a
  // key.
  const KeyCase cases[] = {
      {postgres_dialect(), "json", false},
      {postgres_dialect(), "jsonb", true},
      {postgres_dialect(), "point[]", false},
      {postgres_dialect(), " xml ", false},
      {postgres_dialect(), "polygon", false},
      {postgres_dialect(), "integer", true},
      {postgres_dialect(), "JSON", true},  // compared with its case as reported
      {redshift_dialect(), "SUPER", false},
      {redshift_dialect(), "geometry", false},
      {redshift_dialect(), "HLLSKETCH", false},
      {redshift_dialect(), "varchar(256)", true},
      {duckdb_dialect(), "MAP(VARCHAR, INTEGER)", false},
      {duckdb_dialect(), "STRUCT(a INTEGER)", false},
      {duckdb_dialect(), "INTEGER[]", false},
      {duckdb_dialect(), "INTEGER[] ", true},
      {duckdb_dialect(), "JSON", false},
      {duckdb_dialect(), "UNION(a INT)", false},
      {duckdb_dialect(), "INTEGER[3]", true},
      {duckdb_dialect(), "VARCHAR", true},
      {vertica_dialect(), "array[int]", false},
      {vertica_dialect(), "row(a int)", false},
      {vertica_dialect(), "SET[VARCHAR]", false},
      {vertica_dialect(), "long varbinary(100)", false},
      {vertica_dialect(), "varchar(20)", true},
      {vertica_dialect(), "varbinary", true},
  };
  for (const KeyCase& c : cases) {
    // The trace shows the type alone, and `JSON` is listed for two dialects with opposite answers.
    SCOPED_TRACE(std::string(c.type));
    EXPECT_EQ(c.dialect.is_key_type(c.type), c.key);
  }
}

// PostgreSQL adds the "C" collation to text types and leaves the rest bare, since COLLATE on a
// type such as uuid is an error there. The other three return the expression unchanged even for
// text.
TEST(PostgresDialects, BinaryOrder) {
  expect_forms({
      {"postgres text", postgres_dialect().binary_order("\"c\"", "character varying(20)"),
       R"("c" COLLATE "C")"},
      // citext under "C" still sorts by its lower-case text.
      {"postgres citext", postgres_dialect().binary_order("\"c\"", "citext"),
       R"("c"::text COLLATE "C")"},
      {"postgres bytea", postgres_dialect().binary_order("\"c\"", "bytea"), R"("c")"},
      {"postgres uuid", postgres_dialect().binary_order("\"c\"", "uuid"), R"("c")"},
      {"redshift text", redshift_dialect().binary_order("\"c\"", "varchar"), R"("c")"},
      {"duckdb text", duckdb_dialect().binary_order("\"c\"", "VARCHAR"), R"("c")"},
      {"vertica text", vertica_dialect().binary_order("\"c\"", "varchar"), R"("c")"},
  });
}

TEST(PostgresDialects, PagingIsLimitThenOffset) {
  for (const SqlDialect* dialect :
       {&postgres_dialect(), &redshift_dialect(), &duckdb_dialect(), &vertica_dialect()}) {
    SCOPED_TRACE(static_cast<int>(dialect->flavor()));
    // The offset comes before the limit in the arguments, though the SQL writes LIMIT first. An
    // offset of 0 writes no OFFSET clause.
    EXPECT_EQ(dialect->limit_offset("SELECT * FROM t", false, 0, 100), "SELECT * FROM t LIMIT 100");
    EXPECT_EQ(dialect->limit_offset("SELECT * FROM t ORDER BY 1", true, 200, 100),
              "SELECT * FROM t ORDER BY 1 LIMIT 100 OFFSET 200");
    EXPECT_FALSE(dialect->emulates_offset());
  }
}

TEST(PostgresDialects, InsertForms) {
  // Each row is already a parenthesised tuple; the insert joins them with commas and adds no
  // parentheses.
  const std::vector<std::string> rows = {"(1)", "(2)", "(3)"};
  for (const SqlDialect* dialect :
       {&postgres_dialect(), &redshift_dialect(), &duckdb_dialect(), &vertica_dialect()}) {
    SCOPED_TRACE(static_cast<int>(dialect->flavor()));
    EXPECT_EQ(dialect->multi_row_insert(R"("s"."t")", R"("id")", rows),
              R"(INSERT INTO "s"."t" ("id") VALUES (1), (2), (3))");
    // The column passed in does not appear in the result, because DEFAULT VALUES takes no column
    // list.
    EXPECT_EQ(dialect->default_values_insert(R"("t")", R"("id")"),
              R"(INSERT INTO "t" DEFAULT VALUES)");
  }
}

// `reference` is the form with every part quoted; `qualified` quotes a part just where the dialect
// needs it.
struct RefCase {
  const char* name;
  const SqlDialect& dialect;
  ObjectRef ref;
  std::string_view reference;
  std::string_view qualified;
};

TEST(PostgresDialects, TableNames) {
  // `Events` is quoted in Redshift's qualified name for its capital, while Vertica leaves
  // `Store.Sales` bare. DuckDB puts the database first in the reference but not in the qualified
  // name; the others leave it out of both. A missing or empty part goes together with its dot.
  const RefCase cases[] = {
      {"postgres", postgres_dialect(), make_ref("app", "public", "orders"), R"("public"."orders")",
       "public.orders"},
      {"postgres quoted", postgres_dialect(), make_ref("app", "Sales", "order"),
       R"("Sales"."order")", R"("Sales"."order")"},
      {"postgres no schema", postgres_dialect(), make_ref("app", std::nullopt, "t"), R"("t")", "t"},
      {"redshift", redshift_dialect(), make_ref("dev", "public", "Events"), R"("public"."Events")",
       R"(public."Events")"},
      {"duckdb three parts", duckdb_dialect(), make_ref("memory", "main", "t"),
       R"("memory"."main"."t")", "main.t"},
      {"duckdb empty schema", duckdb_dialect(), make_ref("memory", "", "t"), R"("memory"."t")",
       "t"},
      {"duckdb no database", duckdb_dialect(), make_ref("", "main", "t"), R"("main"."t")",
       "main.t"},
      {"vertica", vertica_dialect(), make_ref("db", "Store", "Sales"), R"("Store"."Sales")",
       "Store.Sales"},
  };
  for (const RefCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.dialect.table_reference(c.ref), c.reference);
    EXPECT_EQ(c.dialect.qualified_name(c.ref), c.qualified);
  }
}

}  // namespace
}  // namespace cv
