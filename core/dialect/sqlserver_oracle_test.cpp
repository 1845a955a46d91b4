// The SQL Server and Oracle dialects.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/dialect/sql_dialect.hpp"
#include "core/records/object_ref.hpp"

namespace cv {
namespace {

// Checks the exact SQL text that the SQL Server and Oracle dialects produce, without any server.
// Most tests build a table of inputs and expected results, call the dialect while the table is
// being built or in a loop over it, and compare text for text, so a changed space or letter case
// in the output fails a row. Expectations are non-fatal and run under a trace naming the row, so
// one run reports every wrong row. The tests share no mutable state and can run in any order; the
// two dialects sit side by side where their rules differ.
ObjectRef make_ref(std::string database, std::optional<std::string> schema, std::string name) {
  ObjectRef ref;
  ref.database = std::move(database);
  ref.schema = std::move(schema);
  ref.name = std::move(name);
  return ref;
}

// The views point at string literals, which live for the whole program, so the tables can be
// constexpr.
struct QuoteCase {
  std::string_view name;
  bool needs;
};

// An unquoted name here starts with a letter or underscore, goes on with letters, digits or
// underscores, and is not a reserved word. Reserved words match in any letter case and as a whole:
// the name ending in "table" needs quotes, the same name with a final "s" does not. The empty name
// counts as needing quotes.
TEST(SqlServerDialect, IdentifierCheck) {
  constexpr QuoteCase cases[] = {
      {"Order_Lines", false},
      {"_tmp", false},
      {"t1", false},
      {"name$", true},
      {"#temp", true},
      {"@v", true},
      {"1st", true},
      {"", true},
      {"a b", true},
      {"tran", true},
      {"TRAN", true},
      {"semanticsimilaritydetailstable", true},
      {"SemanticSimilarityDetailsTable", true},
      {"writetext", true},
      {"add", true},
      {"try_convert", true},
      {"limit", false},
      {"semanticsimilaritydetailstables", false},
  };
  for (const QuoteCase& c : cases) {
    // Names the failing row, since the expectation itself shows just the two booleans.
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(sqlserver_dialect().needs_quoting(c.name), c.needs);
  }
}

// Oracle takes # and $ after the first character, so A#1 and T$X stay bare, while a leading
// underscore or digit forces quotes. One lower-case letter is enough to need them, as in Customer.
// DATE is reserved but DATES is not, so the word list is compared with the whole name.
TEST(OracleDialect, IdentifierCheck) {
  // Unquoted names are folded to upper case, so only upper case reads back.
  constexpr QuoteCase cases[] = {
      {"CUSTOMER_ID", false}, {"A#1", false},     {"T$X", false},    {"customer_id", true},
      {"Customer", true},     {"_X", true},       {"1A", true},      {"", true},
      {"DATE", true},         {"Session", true},  {"SESSION", true}, {"access", true},
      {"WITH", true},         {"VARCHAR2", true}, {"LIMIT", false},  {"DATES", false},
  };
  for (const QuoteCase& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(oracle_dialect().needs_quoting(c.name), c.needs);
  }
}

// The actual text is owned because it comes from a call's temporary result; the expected text can
// be a view because the rows give it as a literal.
struct FormCase {
  const char* name;
  std::string actual;
  std::string_view expected;
};

// By the time this runs, the caller's braces have already made every dialect call, so it just
// compares. A call that throws therefore fails the whole test before any row is reported.
void expect_forms(std::initializer_list<FormCase> cases) {
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual, c.expected);
  }
}

// Only the closing delimiter is doubled inside a quoted name: a]b becomes [a]]b], while a[b stays
// as it is within its brackets. In strings the single quote is doubled and the backslash passes
// through unchanged, because neither dialect treats it as an escape. The N prefix keeps SQL Server
// literals in Unicode, even when empty.
TEST(SqlServerOracleDialects, QuotingAndLiterals) {
  expect_forms({
      {"sqlserver closing bracket", sqlserver_dialect().quote_identifier("a]b"), "[a]]b]"},
      {"sqlserver opening bracket", sqlserver_dialect().quote_identifier("a[b"), "[a[b]"},
      {"oracle quote", oracle_dialect().quote_identifier(R"(a"b)"), R"("a""b")"},
      {"sqlserver string", sqlserver_dialect().string_literal(R"(it's a\b)"), R"(N'it''s a\b')"},
      {"sqlserver empty string", sqlserver_dialect().string_literal(""), "N''"},
      {"oracle string", oracle_dialect().string_literal(R"(it's a\b)"), R"('it''s a\b')"},
      {"sqlserver bytes", sqlserver_dialect().binary_literal("0aff"), "0x0aff"},
      {"oracle bytes", oracle_dialect().binary_literal("0aff"), "HEXTORAW('0aff')"},
  });
}

// SQL Server leaves Unicode text types, text and an empty type as the bare parameter, and casts
// others to the type as spelled, so the spaces around DECIMAL(10,2) survive into the result. Sized
// char and binary types are widened to max. Oracle binds bare except for zoned timestamps, which
// need an explicit format. Rows built from value_literal use "none" to stand for an empty
// optional, since the table holds plain strings.
TEST(SqlServerOracleDialects, Placeholders) {
  expect_forms({
      {"sqlserver nvarchar", sqlserver_dialect().typed_placeholder(4, "nvarchar(50)"), "@P4"},
      {"sqlserver NTEXT", sqlserver_dialect().typed_placeholder(4, "NTEXT"), "@P4"},
      {"sqlserver text", sqlserver_dialect().typed_placeholder(4, "text"), "@P4"},
      {"sqlserver empty", sqlserver_dialect().typed_placeholder(4, ""), "@P4"},
      {"sqlserver int", sqlserver_dialect().typed_placeholder(4, "int"), "CAST(@P4 AS int)"},
      // A cast to a length would cut what the column's assignment refuses.
      {"sqlserver varchar", sqlserver_dialect().typed_placeholder(1, "varchar(10)"),
       "CAST(@P1 AS varchar(max))"},
      {"sqlserver char", sqlserver_dialect().typed_placeholder(1, "CHAR(3)"),
       "CAST(@P1 AS varchar(max))"},
      {"sqlserver nchar", sqlserver_dialect().typed_placeholder(1, "nchar(3)"), "@P1"},
      {"sqlserver sysname", sqlserver_dialect().typed_placeholder(1, "sysname"), "@P1"},
      {"sqlserver varbinary", sqlserver_dialect().typed_placeholder(1, "varbinary(8)"),
       "CAST(@P1 AS varbinary(max))"},
      {"sqlserver binary", sqlserver_dialect().typed_placeholder(1, "binary(4)"),
       "CAST(@P1 AS varbinary(max))"},
      {"sqlserver decimal as given", sqlserver_dialect().typed_placeholder(2, " DECIMAL(10,2) "),
       "CAST(@P2 AS  DECIMAL(10,2) )"},
      {"sqlserver plain", sqlserver_dialect().placeholder(7), "@P7"},
      {"oracle typed", oracle_dialect().typed_placeholder(3, "NUMBER(10,2)"), ":3"},
      // A zone shown as a region reads only through TZR, which reads offsets too.
      {"oracle zoned", oracle_dialect().typed_placeholder(3, "TIMESTAMP(6) WITH TIME ZONE"),
       "TO_TIMESTAMP_TZ(:3, 'YYYY-MM-DD HH24:MI:SS.FF TZR')"},
      {"oracle zoned literal",
       oracle_dialect().value_literal("timestamp with time zone", "2024-02-29 12:00:00.5 Europe/Paris", std::nullopt)
           .value_or("none"),
       "TO_TIMESTAMP_TZ('2024-02-29 12:00:00.5 Europe/Paris', 'YYYY-MM-DD HH24:MI:SS.FF TZR')"},
      {"oracle local time zone", oracle_dialect().typed_placeholder(3, "timestamp(6) with local time zone"),
       "TO_TIMESTAMP_TZ(:3, 'YYYY-MM-DD HH24:MI:SS.FF TZH:TZM')"},
      {"oracle local time zone literal",
       oracle_dialect().value_literal("TIMESTAMP WITH LOCAL TIME ZONE", "2024-02-29 12:00:00.5 +01:00", std::nullopt)
           .value_or("none"),
       "TO_TIMESTAMP_TZ('2024-02-29 12:00:00.5 +01:00', 'YYYY-MM-DD HH24:MI:SS.FF TZH:TZM')"},
      {"oracle other literal", oracle_dialect().value_literal("DATE", "2024-02-29", std::nullopt).value_or("none"),
       "none"},
      {"oracle plain", oracle_dialect().placeholder(11), ":11"},
  });
}

// A float's shown digits past a numeric constant's 38 go with an exponent;
// fewer, and other types, are left to the shared forms.
TEST(SqlServerDialect, AFloatTooLongForANumericConstantGoesWithAnExponent) {
  // An empty literal means the dialect declines and the caller falls back. The first row has 17 +
  // 292 = 309 digits, so its exponent is 308; the second has 323 zeros before the 5, giving
  // -5e-324. The 38-digit float sits exactly on the limit and is declined, as are a value already
  // written with an exponent, text that is no number, and a long decimal, whose digits must stay
  // exact.
  const struct {
    const char* type;
    std::string value;
    std::optional<std::string> literal;
  } cases[] = {
      {"float", "17976931348623157" + std::string(292, '0'), "1.7976931348623157e+308"},
      {"FLOAT(53)", "-0." + std::string(323, '0') + "5", "-5e-324"},
      {"real", "340282350000000000000000000000000000000", "3.4028235e+38"},
      {"real", "0.000000000000000000000000000000000000011754944", "1.1754944e-38"},
      {"float", "0.1", std::nullopt},
      {"float", "12345678901234567890123456789012345678", std::nullopt},
      {"float", "1e300", std::nullopt},
      {"float", "abc", std::nullopt},
      {"decimal(38,0)", std::string(39, '9'), std::nullopt},
  };
  for (const auto& c : cases) {
    // The type and value are streamed into the failure message because these rows have no name.
    EXPECT_EQ(sqlserver_dialect().value_literal(c.type, c.value, std::nullopt), c.literal) << c.type << " " << c.value;
  }
  // Oracle's the same, as a binary float constant: NUMBER has no room for them.
  EXPECT_EQ(oracle_dialect().value_literal("BINARY_DOUBLE", "17976931348623157" + std::string(292, '0'), std::nullopt),
            "1.7976931348623157e+308d");
  // 44 zeros and then a 1 make 45 decimal places, hence 1e-45. The suffix follows the type: f for
  // BINARY_FLOAT, d for BINARY_DOUBLE.
  EXPECT_EQ(oracle_dialect().value_literal("BINARY_FLOAT", "0." + std::string(44, '0') + "1", std::nullopt),
            "1e-45f");
  EXPECT_EQ(oracle_dialect().value_literal("BINARY_DOUBLE", "0.1", std::nullopt), std::nullopt);
  // Length alone does not trigger the exponent form: 39 digits for NUMBER are still declined.
  EXPECT_EQ(oracle_dialect().value_literal("NUMBER", std::string(39, '9'), std::nullopt), std::nullopt);
}

TEST(SqlServerOracleDialects, TextForms) {
  expect_forms({
      {"sqlserver cast", sqlserver_dialect().cast_to_text("[c]"), "CONVERT(nvarchar(max), [c])"},
      {"sqlserver contains", sqlserver_dialect().contains_filter("[c]", "@P1"),
       R"(CONVERT(nvarchar(max), [c]) LIKE @P1 ESCAPE '\')"},
      {"sqlserver geometry", sqlserver_dialect().select_expression("[c]", "geometry"),
       "[c].ToString()"},
      {"sqlserver hierarchyid", sqlserver_dialect().select_expression("[c]", "HierarchyID"),
       "[c].ToString()"},
      {"sqlserver other", sqlserver_dialect().select_expression("[c]", "sql_variant"),
       "CONVERT(nvarchar(max), [c])"},
      {"oracle cast", oracle_dialect().cast_to_text("\"C\""), "TO_CHAR(\"C\")"},
      {"oracle contains", oracle_dialect().contains_filter("\"C\"", ":1"),
       R"(LOWER(TO_CHAR("C")) LIKE LOWER(:1) ESCAPE '\')"},
      {"oracle json", oracle_dialect().select_expression("\"C\"", "JSON"),
       "JSON_SERIALIZE(\"C\" RETURNING CLOB)"},
      {"oracle xmltype", oracle_dialect().select_expression("\"C\"", "XMLTYPE"),
       "XMLSERIALIZE(CONTENT \"C\" AS CLOB)"},
      {"oracle sys.xmltype", oracle_dialect().select_expression("\"C\"", "SYS.XMLTYPE"),
       "XMLSERIALIZE(CONTENT \"C\" AS CLOB)"},
      {"oracle geometry", oracle_dialect().select_expression("\"C\"", "MDSYS.SDO_GEOMETRY"),
       "SDO_UTIL.TO_WKTGEOMETRY(\"C\")"},
      {"oracle sdo_geometry", oracle_dialect().select_expression("\"C\"", "sdo_geometry"),
       "SDO_UTIL.TO_WKTGEOMETRY(\"C\")"},
      {"oracle other", oracle_dialect().select_expression("\"C\"", "NUMBER(10)"), "TO_CHAR(\"C\")"},
  });
}

// The dialect is held by reference, so one table can mix both and the calls go through the common
// SqlDialect interface.
struct KeyCase {
  const SqlDialect& dialect;
  std::string_view type;
  bool key;
};

// Large, opaque and server-generated types are refused as row keys. The type's arguments do not
// hide its name: VECTOR(3, FLOAT32) is still refused, and nvarchar(max) is accepted like any
// nvarchar.
TEST(SqlServerOracleDialects, KeyTypes) {
  const KeyCase cases[] = {
      {sqlserver_dialect(), "xml", false},
      {sqlserver_dialect(), "TEXT", false},
      {sqlserver_dialect(), "ntext", false},
      {sqlserver_dialect(), "image", false},
      {sqlserver_dialect(), "timestamp", false},
      {sqlserver_dialect(), "rowversion", false},
      {sqlserver_dialect(), "sql_variant", false},
      {sqlserver_dialect(), "geography", false},
      {sqlserver_dialect(), "nvarchar(max)", true},
      {sqlserver_dialect(), "datetime2(7)", true},
      {oracle_dialect(), "CLOB", false},
      {oracle_dialect(), "LONG RAW", false},
      {oracle_dialect(), "long", false},
      {oracle_dialect(), "XMLTYPE", false},
      {oracle_dialect(), "SDO_GEOMETRY", false},
      {oracle_dialect(), "BFILE", false},
      {oracle_dialect(), "VECTOR(3, FLOAT32)", false},
      {oracle_dialect(), "NUMBER(10,2)", true},
      {oracle_dialect(), "VARCHAR2(20)", true},
      {oracle_dialect(), "RAW(16)", true},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(std::string(c.type));
    EXPECT_EQ(c.dialect.is_key_type(c.type), c.key);
  }
}

// The flag tells whether the statement already has an ORDER BY. SQL Server's OFFSET clause is a
// syntax error without one, so a constant order is added when the flag is false; it satisfies the
// grammar but promises no row order. Oracle needs none, and drops the OFFSET part when the offset
// is 0.
TEST(SqlServerOracleDialects, Paging) {
  expect_forms({
      {"sqlserver unordered first page",
       sqlserver_dialect().limit_offset("SELECT * FROM [t]", false, 0, 100),
       "SELECT * FROM [t] ORDER BY (SELECT NULL) OFFSET 0 ROWS FETCH NEXT 100 ROWS ONLY"},
      {"sqlserver ordered",
       sqlserver_dialect().limit_offset("SELECT * FROM [t] ORDER BY [id]", true, 200, 100),
       "SELECT * FROM [t] ORDER BY [id] OFFSET 200 ROWS FETCH NEXT 100 ROWS ONLY"},
      {"oracle first page", oracle_dialect().limit_offset("SELECT * FROM T", false, 0, 100),
       "SELECT * FROM T FETCH FIRST 100 ROWS ONLY"},
      {"oracle later page", oracle_dialect().limit_offset("SELECT * FROM T", true, 200, 100),
       "SELECT * FROM T OFFSET 200 ROWS FETCH NEXT 100 ROWS ONLY"},
  });
}

// Oracle's INSERT ALL must end in a query and runs its INTO clauses once per row of it, so
// selecting from the one-row DUAL inserts each tuple once. A single tuple takes the plain form.
// For an all-defaults row, Oracle uses the given column with DEFAULT, while SQL Server ignores it.
TEST(SqlServerOracleDialects, InsertForms) {
  const std::vector<std::string> three = {"(1, 'a')", "(2, 'b')", "(3, 'c')"};
  const std::vector<std::string> one = {"(1, 'a')"};
  expect_forms({
      {"oracle three rows", oracle_dialect().multi_row_insert(R"("S"."T")", R"("ID", "V")", three),
       R"(INSERT ALL INTO "S"."T" ("ID", "V") VALUES (1, 'a') INTO "S"."T" ("ID", "V") VALUES )"
       R"((2, 'b') INTO "S"."T" ("ID", "V") VALUES (3, 'c') SELECT 1 FROM DUAL)"},
      {"oracle one row", oracle_dialect().multi_row_insert(R"("T")", R"("ID", "V")", one),
       R"(INSERT INTO "T" ("ID", "V") VALUES (1, 'a'))"},
      {"sqlserver rows", sqlserver_dialect().multi_row_insert("[t]", "[id], [v]", three),
       "INSERT INTO [t] ([id], [v]) VALUES (1, 'a'), (2, 'b'), (3, 'c')"},
      {"oracle defaults with column", oracle_dialect().default_values_insert(R"("T")", R"("ID")"),
       R"(INSERT INTO "T" ("ID") VALUES (DEFAULT))"},
      {"oracle defaults without column",
       oracle_dialect().default_values_insert(R"("T")", std::nullopt),
       R"(INSERT INTO "T" DEFAULT VALUES)"},
      {"sqlserver defaults", sqlserver_dialect().default_values_insert("[t]", "[id]"),
       "INSERT INTO [t] DEFAULT VALUES"},
  });
}

// Text columns are ordered by binary value instead of by language rules, so the order does not
// depend on the column's collation or the session's sort setting. Numbers already have one order
// and pass through unchanged.
TEST(SqlServerOracleDialects, BinaryOrder) {
  expect_forms({
      {"sqlserver nvarchar", sqlserver_dialect().binary_order("[c]", "nvarchar(40)"),
       "[c] COLLATE Latin1_General_BIN2"},
      {"sqlserver int", sqlserver_dialect().binary_order("[c]", "int"), "[c]"},
      {"oracle varchar2", oracle_dialect().binary_order("\"C\"", "VARCHAR2(20)"),
       "NLSSORT(\"C\", 'NLS_SORT=BINARY')"},
      {"oracle number", oracle_dialect().binary_order("\"C\"", "NUMBER"), "\"C\""},
  });
}

// Pairs the two spellings of one table: the reference quotes every part, the qualified name just
// the parts that need it.
struct RefCase {
  const char* name;
  const SqlDialect& dialect;
  ObjectRef ref;
  std::string_view reference;
  std::string_view qualified;
};

// The database name shop appears in neither spelling. Without a schema the name stands alone, with
// no leading dot. In the Oracle row HR stays bare in the qualified name, but lower-case employees
// keeps its quotes, as it would otherwise be folded to EMPLOYEES.
TEST(SqlServerOracleDialects, TableNames) {
  const RefCase cases[] = {
      {"sqlserver", sqlserver_dialect(), make_ref("shop", "dbo", "Order Lines"),
       "[dbo].[Order Lines]", "dbo.[Order Lines]"},
      {"sqlserver no schema", sqlserver_dialect(), make_ref("shop", std::nullopt, "t"), "[t]", "t"},
      {"oracle", oracle_dialect(), make_ref("", "HR", "employees"), R"("HR"."employees")",
       R"(HR."employees")"},
  };
  for (const RefCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.dialect.table_reference(c.ref), c.reference);
    EXPECT_EQ(c.dialect.qualified_name(c.ref), c.qualified);
  }
}

}  // namespace
}  // namespace cv
