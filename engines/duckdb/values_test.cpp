// Values of every DuckDB type as cells, read from real results.
#include "engines/duckdb/values.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engines/duckdb/test_util.hpp"

namespace cv::duckdb {
namespace {

using testing::TempDirTest;

// Gives each test a session of its own whose time zone is not UTC, and a helper that turns one SQL
// expression into the cell and column it yields. Queries go through the real engine, so an
// expected value here pins both the reading of the data chunk and the naming of the type.
class DuckDbValues : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // A fatal assertion in SetUp ends it at once and gtest then skips the test body, so the
    // dereference below and those in the tests never meet a null session.
    session_ = open_session(":memory:");
    ASSERT_TRUE(session_);
    // The zone lies 5:30 ahead of UTC, so a zoned value printed in session time stands out: 04:30
    // UTC would read 10:00.
    run(*session_, "SET TimeZone = 'Asia/Kolkata'");
  }

  // The single cell and column of `SELECT {expression}`.
  std::pair<ColumnMeta, Cell> one(const std::string& expression) {
    // The expression is pasted in unescaped and must be a single select item; a top-level comma
    // would shift the alias and add a column that is never looked at.
    StatementResult result = run(*session_, "SELECT " + expression + " AS v");
    // A result without a page or rows gives a value-initialised pair instead of a dereference of
    // nothing, and the caller's comparisons have to notice it.
    if (!result.page || result.page->rows.empty()) return {};
    return {result.page->columns.at(0), result.page->rows.at(0).at(0)};
  }

  // gtest builds a new fixture object per TEST_F, so this starts null and is filled by SetUp.
  // Settings and types made in one test stay with that test's session.
  std::shared_ptr<DuckDbSession> session_;
};

// Runs a table of expressions through one(), a query per row. The type names are those of the
// exported types, not of the SQL: HUGEINT is expected as DECIMAL(38,0), UUID and JSON as VARCHAR,
// a fixed-size ARRAY as LIST, and a bare NULL as a numeric INTEGER column.
TEST_F(DuckDbValues, EachTypeGivesItsCellAndTypeName) {
  // An aggregate filled by position, so a new field belongs at the end or every row below must
  // change.
  struct Case {
    std::string expression;
    Cell cell;
    std::string type_name;
    // Expected to follow the column's type and not its value: NULL::INTEGER[] is not numeric,
    // while a bare NULL is.
    bool numeric;
  };
  // Thirty-eight nines are the largest magnitude DECIMAL(38,0) holds. It needs 127 bits, so it can
  // only be read right through the 128-bit storage type.
  const std::string nines(38, '9');
  // Fractions of a second are expected in groups of three digits: .25 gives .250, .123456 stays at
  // six, nanoseconds take nine, and a whole second has none. For the dates before year 1, 1 BC is
  // a leap year of 366 days, so 0001-01-01 less 366 is 1 January of 1 BC, and less 367 is 31
  // December of 2 BC.
  const Case cases[] = {
      {"true", Cell::boolean(true), "BOOLEAN", false},
      {"42::TINYINT", Cell::number("42"), "TINYINT", true},
      {"-7::SMALLINT", Cell::number("-7"), "SMALLINT", true},
      {"2147483647", Cell::number("2147483647"), "INTEGER", true},
      {"9223372036854775807", Cell::number("9223372036854775807"), "BIGINT", true},
      {"255::UTINYINT", Cell::number("255"), "UTINYINT", true},
      {"65535::USMALLINT", Cell::number("65535"), "USMALLINT", true},
      {"4294967295::UINTEGER", Cell::number("4294967295"), "UINTEGER", true},
      {"18446744073709551615::UBIGINT", Cell::number("18446744073709551615"), "UBIGINT", true},
      {"1.5::FLOAT", Cell::number("1.5"), "FLOAT", true},
      {"2.0::DOUBLE", Cell::number("2.0"), "DOUBLE", true},
      {"'nan'::DOUBLE", Cell::number("NaN"), "DOUBLE", true},
      {"'-inf'::DOUBLE", Cell::number("-inf"), "DOUBLE", true},
      {"(-170141183460469231731687303715884105727)::HUGEINT",
       Cell::number("-170141183460469231731687303715884105727"), "DECIMAL(38,0)", true},
      {"-" + nines + "::DECIMAL(38,0)", Cell::number("-" + nines), "DECIMAL(38,0)", true},
      {"0.5::DECIMAL(10,3)", Cell::number("0.500"), "DECIMAL(10,3)", true},
      {"-0.05::DECIMAL(4,2)", Cell::number("-0.05"), "DECIMAL(4,2)", true},
      {"123456789012.345::DECIMAL(18,3)", Cell::number("123456789012.345"), "DECIMAL(18,3)", true},
      {"340282366920938463463374607431768211455::UHUGEINT",
       Cell::number("340282366920938463463374607431768211455"), "UHUGEINT", true},
      {"'-123456789012345678901234567890123456789012'::VARINT",
       Cell::number("-123456789012345678901234567890123456789012"), "VARINT", true},
      {"'256'::VARINT", Cell::number("256"), "VARINT", true},
      {"'0'::VARINT", Cell::number("0"), "VARINT", true},
      {"'héllo'", Cell::text("héllo"), "VARCHAR", false},
      {"'{\"a\": 1}'::JSON", Cell::text("{\"a\": 1}"), "VARCHAR", false},
      {"'6ba7b810-9dad-11d1-80b4-00c04fd430c8'::UUID",
       Cell::text("6ba7b810-9dad-11d1-80b4-00c04fd430c8"), "VARCHAR", false},
      {"DATE '2024-02-29'", Cell::temporal("2024-02-29", false), "DATE", false},
      // Years outside 1..9999 as DuckDB's own text, which it reads back.
      {"DATE '0001-01-01' - 367", Cell::temporal("0002-12-31 (BC)", false), "DATE", false},
      {"DATE '0001-01-01' - 1", Cell::temporal("0001-12-31 (BC)", false), "DATE", false},
      {"'5881580-07-10'::DATE", Cell::temporal("5881580-07-10", false), "DATE", false},
      {"'294247-01-10 04:00:54.775806'::TIMESTAMP",
       Cell::temporal("294247-01-10 04:00:54.775806", false), "TIMESTAMP", false},
      {"'0044-03-15 (BC) 01:02:03'::TIMESTAMP", Cell::temporal("0044-03-15 (BC) 01:02:03", false),
       "TIMESTAMP", false},
      {"TIME '13:45:00'", Cell::temporal("13:45:00", false), "TIME", false},
      {"TIME '13:45:00.25'", Cell::temporal("13:45:00.250", false), "TIME", false},
      {"TIMETZ '10:00:00+05:30'", Cell::temporal("10:00:00+05:30", true), "TIME WITH TIME ZONE", false},
      {"TIMESTAMP '2024-01-02 03:04:05'", Cell::temporal("2024-01-02 03:04:05", false), "TIMESTAMP", false},
      {"TIMESTAMP '2024-01-02 03:04:05.5'", Cell::temporal("2024-01-02 03:04:05.500", false),
       "TIMESTAMP", false},
      {"TIMESTAMP '2024-01-02 03:04:05.123456'",
       Cell::temporal("2024-01-02 03:04:05.123456", false), "TIMESTAMP", false},
      {"'1969-12-31 23:59:59.999'::TIMESTAMP_MS", Cell::temporal("1969-12-31 23:59:59.999", false),
       "TIMESTAMP", false},
      {"'2024-01-02 03:04:05'::TIMESTAMP_S", Cell::temporal("2024-01-02 03:04:05", false),
       "TIMESTAMP", false},
      {"'2024-01-02 03:04:05.123456789'::TIMESTAMP_NS",
       Cell::temporal("2024-01-02 03:04:05.123456789", false), "TIMESTAMP", false},
      // Shown in UTC whatever the session's zone.
      {"TIMESTAMPTZ '2024-01-02 10:00:00+05:30'", Cell::temporal("2024-01-02 04:30:00+00:00", true),
       "TIMESTAMP WITH TIME ZONE", false},
      {"'infinity'::TIMESTAMP", Cell::temporal("infinity", false), "TIMESTAMP", false},
      // An infinity has no offset.
      {"'-infinity'::TIMESTAMPTZ", Cell::temporal("-infinity", true), "TIMESTAMP WITH TIME ZONE", false},
      {"INTERVAL '1 month 2 days 3 seconds'", Cell::text("1 mons 2 days 3.000000000 secs"),
       "INTERVAL", false},
      {"'\\x00\\xFF'::BLOB", Cell::Binary{2, "00ff"}, "BLOB", false},
      // The C interface answers these as invalid types; the Arrow conversion
      // names them.
      {"'01:02:03.000000001'::TIME_NS", Cell::temporal("01:02:03.000000001", false), "TIME", false},
      {"['23:59:59.5'::TIME_NS]", Cell::text("['23:59:59.5']"), "LIST", false},
      {"1::VARIANT", Cell::unsupported("VARIANT"), "VARIANT", false},
      // Bits as DuckDB shows them, not their storage bytes.
      {"'0101'::BIT", Cell::text("0101"), "BIT", false},
      {"'1'::BIT", Cell::text("1"), "BIT", false},
      {"'101000001'::BIT", Cell::text("101000001"), "BIT", false},
      {"['10'::BIT]", Cell::text("[10]"), "LIST", false},
      {"'ok'::ENUM('ok', 'bad')", Cell::text("ok"), "ENUM", false},
      {"[1, NULL, 3]", Cell::text("[1, NULL, 3]"), "LIST", false},
      {"['a', 'b']", Cell::text("[a, b]"), "LIST", false},
      {"[1, 2]::INTEGER[2]", Cell::text("[1, 2]"), "LIST", false},
      {"{'a': 1, 'b': 'x'}", Cell::text("{'a': 1, 'b': x}"), "STRUCT", false},
      {"MAP {'k': 1, 'j': 2}", Cell::text("{k=1, j=2}"), "MAP", false},
      {"union_value(num := 2)::UNION(num INTEGER, s VARCHAR)", Cell::text("2"), "UNION", false},
      {"[{'d': DATE '2024-01-01'}]", Cell::text("[{'d': 2024-01-01}]"), "LIST", false},
      {"NULL", Cell::null(), "INTEGER", true},
      {"NULL::INTEGER[]", Cell::null(), "LIST", false},
  };
  // The checks in the loop are non-fatal, so one wrong row does not hide the rows after it; the
  // expression is added to the message because the line number is the same for all of them.
  for (const Case& c : cases) {
    const auto [column, cell] = one(c.expression);
    EXPECT_EQ(cell, c.cell) << c.expression << " gave " << testing::cell_text(cell);
    EXPECT_EQ(column.type_name, c.type_name) << c.expression;
    EXPECT_EQ(column.numeric, c.numeric) << c.expression;
  }
}

// A FLOAT shows the shortest text that reads back as that float, not the
// digits of its widening to a double (0.1 once showed 0.10000000149011612).
TEST_F(DuckDbValues, FloatsShowTheirOwnShortestText) {
  // These hold the edges of the format: 1e-45 reads as the smallest subnormal and 3.4028235e38 as
  // the largest finite float. Negative zero is cast from a string because a bare -0.0 is a DECIMAL
  // literal, which has no signed zero.
  const std::pair<const char*, const char*> cases[] = {
      {"0.1::FLOAT", "0.1"},
      {"1e-45::FLOAT", "1e-45"},
      {"3.4028235e38::FLOAT", "3.4028235e38"},
      {"'nan'::FLOAT", "NaN"},
      {"'-0.0'::FLOAT", "-0.0"},
      {"-2.5::REAL", "-2.5"},
  };
  for (const auto& [expression, text] : cases) {
    SCOPED_TRACE(expression);
    // Number cells are built from text, so NaN can be compared here although NaN never equals
    // itself as a float.
    EXPECT_EQ(one(expression).second, Cell::number(text));
  }
}

// A nested value shows the text of DuckDB's own cast to VARCHAR, which casts
// back to the same value: each edge value of each type, nested each way,
// is judged by the library's own cast in the same session (once NULL showed
// as nothing and texts unquoted: [3, ] for [3, NULL], [a,b] for ['a,b']).
TEST_F(DuckDbValues, NestedValuesShowAsDuckDbsOwnCastAndCastBack) {
  // Overrides the fixture's zone. DuckDB's cast of a zoned timestamp to VARCHAR follows the
  // session zone while the cell is written in UTC, so the two texts can only agree when the
  // session is in UTC too.
  run(*session_, "SET TimeZone = 'UTC'");
  // Three of the labels would be misread inside a list if left bare: one has a comma, one is empty
  // and one spells NULL.
  run(*session_, "CREATE TYPE mood AS ENUM ('a', 'x,y', '', 'NULL')");
  // SQL expressions, pasted as they stand into the forms below. Negative numbers are in
  // parentheses or strings because :: binds tighter than the minus sign: -128::TINYINT would cast
  // 128 first and overflow.
  const std::vector<std::string> scalars = {
      "NULL::INTEGER", "''", "'plain'", "'NULL'", "'nULl'", "'nul'", "'a,b'", "'it''s'",
      "'back\\slash'", "'a,\\b'", "' lead'", "'trail '", "'tab' || chr(9)", "chr(10) || 'lf'",
      "'in side'", "'[x]'", "'{q}'", "'a:b'", "'a=b'", "'(p)'", "'\"dq\"'", "'é' || chr(160)",
      "true", "(-128)::TINYINT", "2147483647", "(-9223372036854775808)::BIGINT",
      "(-170141183460469231731687303715884105727)::HUGEINT",
      "340282366920938463463374607431768211455::UHUGEINT", "255::UTINYINT",
      "(-99.99)::DECIMAL(4,2)", "'-0.0000000001'::DECIMAL(38,10)", "0.0::DOUBLE", "'-0.0'::DOUBLE",
      "0.1::DOUBLE", "1e15::DOUBLE", "1e16::DOUBLE", "1e-5::DOUBLE", "0.0001::DOUBLE",
      "123456789.125::DOUBLE", "1.7976931348623157e308::DOUBLE", "5e-324::DOUBLE",
      "'nan'::DOUBLE", "'-inf'::DOUBLE", "0.1::FLOAT", "16777217::FLOAT", "3.4028235e38::FLOAT",
      "1e-45::FLOAT", "'inf'::FLOAT", "DATE '2024-02-29'", "'0044-03-15 (BC)'::DATE",
      "'12345-01-01'::DATE", "'infinity'::DATE", "'-infinity'::DATE", "TIME '00:00:00'",
      "TIME '23:59:59.999999'", "TIME '12:00:00.5'", "'24:00:00'::TIME",
      "'01:02:03.5'::TIME_NS", "'00:00:00.000000001'::TIME_NS", "'12:00:00+05'::TIMETZ",
      "'12:00:00.25+05:30'::TIMETZ", "'00:00:00-15:59'::TIMETZ", "'12:00:00+05:30:15'::TIMETZ",
      "TIMESTAMP '2024-02-29 12:34:56.5'", "'0044-03-15 (BC) 01:02:03'::TIMESTAMP",
      "'1969-12-31 23:59:59.999999'::TIMESTAMP", "'infinity'::TIMESTAMP",
      "'-infinity'::TIMESTAMP", "'2024-02-29 12:34:56'::TIMESTAMP_S",
      "'2024-02-29 12:34:56.12'::TIMESTAMP_MS", "'2024-02-29 12:34:56.123456789'::TIMESTAMP_NS",
      "TIMESTAMPTZ '2024-02-29 12:34:56.5+05:30'", "'infinity'::TIMESTAMPTZ",
      "INTERVAL '0 days'", "INTERVAL '1 month'", "INTERVAL '-13 months'",
      "INTERVAL '1 year 2 months 3 days'", "INTERVAL '-1 day'", "INTERVAL '100 hours'",
      "INTERVAL '-1.000001 seconds'", "INTERVAL '-2 years 3 days -5 minutes'",
      "'00000000-0000-0000-0000-000000000000'::UUID", "''::BLOB",
      "'\\x00\\x01 !\\x22\\x27\\x5C~\\x7F\\x80\\xFF'::BLOB", "'a,b'::BLOB", "'0101'::BIT",
      "'x,y'::mood", "''::mood", "'NULL'::mood", "'a'::mood",
      "'-123456789012345678901234567890123456789012'::BIGNUM", "'{\"a\": [1, null]}'::JSON",
      "'\"s\"'::JSON"};
  // Each way of nesting a value `{0}`; a map's key may not be NULL. DuckDB
  // quotes no text in an ARRAY, so an ARRAY of texts may not cast back.
  struct Nesting {
    // An fmt template: {0} is the scalar, which may appear more than once, and a doubled brace is
    // a literal one. "MAP {{{0}: 1}}" with 'a,b' becomes MAP {'a,b': 1}.
    const char* form;
    bool null_allowed;
    // Switches off only the cast back; the text is still compared with DuckDB's own. Rows that
    // leave it out are checked both ways.
    bool casts_back = true;
  };
  // The struct_pack row names a field with an apostrophe, a space and a colon, so the escaping of
  // field names is tested along with that of values.
  const Nesting nestings[] = {
      {"[{0}]", true},
      {"[{0}, NULL, {0}]", true},
      {"[[{0}], NULL, []]", true},
      {"array_value({0}, {0})", true, false},
      {"array_value([{0}], NULL)", true},
      {"[array_value({0})]", true, false},
      {"MAP {{{{'k': {0}}}: array_value({0})}}", false, false},
      {"struct_pack(f := {0}, \"it's a:b\" := NULL::INTEGER)", true},
      {"{{'l': [{0}], 's': {{'in': {0}}}}}", true},
      {"MAP {{{0}: 1}}", false},
      {"MAP {{1: {0}, 2: NULL}}", true},
      {"[MAP {{'k': [{0}]}}]", true},
      {"union_value(m := {0})", true},
      {"[union_value(m := {0})]", true},
      {"{{'u': union_value(m := {0})}}", true},
  };
  // Counts comparisons over the whole run, for the check at the end that the loops did their work.
  std::size_t compared = 0;
  for (const std::string& scalar : scalars) {
    std::string columns;
    std::vector<std::string> forms;
    std::vector<bool> casts_back;
    for (const Nesting& n : nestings) {
      // Matches the bare NULL expression only; the text 'NULL' starts with a quote and is kept.
      if (!n.null_allowed && scalar.starts_with("NULL")) continue;
      // fmt checks format strings at compile time, and this one is known only at run time, hence
      // the runtime wrapper.
      const std::string form = fmt::format(fmt::runtime(n.form), scalar);
      // Adds three columns per form: the value, its cast and its type, so form i sits at 3i, 3i +
      // 1 and 3i + 2. All fifteen forms make one query of 45 columns; the NULL scalar uses
      // thirteen and makes 39.
      columns += fmt::format("{1}{0}, CAST({0} AS VARCHAR), typeof({0})", form,
                             columns.empty() ? "" : ", ");
      forms.push_back(form);
      // Kept in step with forms, not with nestings: after a skipped form the two tables no longer
      // share an index.
      casts_back.push_back(n.casts_back);
    }
    StatementResult result = run(*session_, "SELECT " + columns);
    ASSERT_TRUE(result.page && result.page->rows.size() == 1) << scalar;
    const CellRow& row = result.page->rows[0];
    std::string back;
    std::size_t read_back = 0;
    for (std::size_t i = 0; i < forms.size(); ++i) {
      SCOPED_TRACE(forms[i]);
      // This text was built by the code under test from the nested value, the next one by DuckDB's
      // cast and read as a plain VARCHAR.
      const std::string page = testing::cell_text(row[3 * i]);
      const std::string own = testing::cell_text(row[3 * i + 1]);
      const std::string type = testing::cell_text(row[3 * i + 2]);
      EXPECT_EQ(page, own);
      ++compared;
      // A union's text may cast back to another member of its type; a list
      // of JSON values is written as a JSON array, which DuckDB does not
      // cast back.
      if (type.find("UNION(") != std::string::npos || type.find("JSON[") != std::string::npos ||
          !casts_back[i]) {
        continue;
      }
      std::string quoted = "'";
      // Doubles single quotes so that the text survives as an SQL literal: {'a': 1} becomes
      // '{''a'': 1}'.
      for (const char c : page) quoted += c == '\'' ? std::string("''") : std::string(1, c);
      quoted += "'";
      ++read_back;
      // Adds a term that is 1 when the text casts back to the value and 0 when not. IS NOT
      // DISTINCT FROM never yields NULL, which would turn the whole sum into NULL. A text DuckDB
      // refuses to cast fails the query itself, and the assertion after it prints the terms.
      back += fmt::format("{}CAST(CAST({} AS {}) IS NOT DISTINCT FROM {} AS INTEGER)",
                          back.empty() ? "" : " + ", quoted, type, forms[i]);
    }
    if (back.empty()) continue;
    StatementResult read = run(*session_, "SELECT " + back);
    ASSERT_TRUE(read.page && read.page->rows.size() == 1) << scalar << ": " << back;
    // The sum must equal the number of terms. A scalar such as 'plain' gives 9: fifteen forms less
    // three marked as not casting back and three that hold a union.
    EXPECT_EQ(testing::cell_text(read.page->rows[0][0]), std::to_string(read_back))
        << "not every text casts back: " << back;
  }
  // Fails if forms are skipped wholesale, which would otherwise let the test pass with little
  // compared; a scalar normally adds fifteen.
  EXPECT_GT(compared, scalars.size() * 10);
}

// A nested zoned timestamp is written in UTC, which casts back to the same
// instant in any session zone.
TEST_F(DuckDbValues, NestedZonedTimestampsCastBackInAnyZone) {
  // The session is still in the fixture's zone here. Inside a list the offset is +00, as DuckDB
  // writes it, where a cell of its own has +00:00.
  const auto [column, cell] = one("[TIMESTAMPTZ '2024-01-02 10:00:00+05:30']");
  EXPECT_EQ(cell, Cell::text("['2024-01-02 04:30:00+00']"));
  // The offset in the text fixes the instant; without it 04:30 would be taken as session time,
  // 5:30 too early.
  EXPECT_EQ(one("CAST('[''2024-01-02 04:30:00+00'']' AS TIMESTAMPTZ[]) = "
                "[TIMESTAMPTZ '2024-01-02 10:00:00+05:30']")
                .second,
            Cell::boolean(true));
}

TEST_F(DuckDbValues, LongTextsAreCutOnACharacterBoundary) {
  // 131,072 two-byte characters: 262,144 bytes exactly, then 300,000 bytes.
  const auto [exact_column, exact] = one("repeat('é', 131072)");
  // Fatal, since the lines below dereference the pointer that get_if returns.
  ASSERT_NE(exact.get_if<Cell::Text>(), nullptr);
  // The limit is inclusive: a text of exactly 262,144 bytes comes through whole.
  EXPECT_EQ(exact.get_if<Cell::Text>()->value.size(), 262144u);
  EXPECT_FALSE(exact.get_if<Cell::Text>()->truncated);

  // The leading 'a' puts the first byte of each é at an odd offset, so the limit falls inside a
  // character: byte 262,143 would be a first byte without its second. The longest whole text is
  // therefore 262,143 bytes.
  const auto [long_column, cut] = one("'a' || repeat('é', 149999) || 'b'");
  const Cell::Text* text = cut.get_if<Cell::Text>();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->truncated, std::optional<bool>(true));
  EXPECT_LE(text->value.size(), 262144u);
  // 'a' then whole two-byte characters only.
  EXPECT_EQ(text->value.size() % 2, 1u);
  // A UTF-8 continuation byte has 10 as its top bits. Had the cut split an é, the last byte would
  // be 0xC3, and the mask would give 0xC0.
  EXPECT_EQ(text->value.back() & 0xC0, 0x80);
}

TEST_F(DuckDbValues, BinaryValuesKeepTheirLengthAndAHead) {
  const auto [column, cell] = one("repeat('\\xAB'::BLOB, 100)");
  const Cell::Binary* binary = cell.get_if<Cell::Binary>();
  ASSERT_NE(binary, nullptr);
  // The length counts the full value, not the part that is kept.
  EXPECT_EQ(binary->length, 100u);
  std::string head;
  // The head is 32 bytes, written as 64 lowercase hex digits.
  for (int i = 0; i < 32; ++i) head += "ab";
  EXPECT_EQ(binary->head_hex, head);
}

// Needs no session. Both functions are run on the same cases, so they cannot drift apart in the
// text they give.
TEST(Decimal128Text, IsExactAtEveryScale) {
  struct Case {
    __int128 value;
    int scale;
    const char* text;
  };
  // 2^62 - 1, the last value on the allocation-free path; the table takes it and its neighbour,
  // with both signs, so both paths are covered. The cast comes before the shift because an int
  // cannot be shifted by 62.
  const __int128 small_max = (static_cast<__int128>(1) << 62) - 1;
  // The sign must survive a zero whole part: -5 at scale 2 is -0.05. Zeros fill up to the scale,
  // so 123456789 at 19 gets ten of them before its nine digits. A negative scale appends zeros, 12
  // at -2 giving 1200, but zero stays a single 0.
  const Case cases[] = {
      {5, 2, "0.05"},       {-1234, 2, "-12.34"}, {0, 3, "0.000"}, {7, 0, "7"},
      {12, -2, "1200"},     {-5, 2, "-0.05"},     {0, -3, "0"},
      {small_max, 18, "4.611686018427387903"},     {-small_max, 0, "-4611686018427387903"},
      {small_max + 1, 3, "4611686018427387.904"},  {-small_max - 1, 1, "-461168601842738790.4"},
      {-7, 18, "-0.000000000000000007"},          {123456789, 19, "0.0000000000123456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decimal128_text(c.value, c.scale), c.text);
    // Starts non-empty to show that the text is added after what is there and does not replace it.
    std::string appended = "x";
    append_decimal128(appended, c.value, c.scale);
    EXPECT_EQ(appended, std::string("x") + c.text);
  }
  // -2^127, whose magnitude does not fit __int128, so negating it as a signed value would
  // overflow. The bit is shifted as unsigned and then converted.
  const __int128 min = static_cast<__int128>(static_cast<unsigned __int128>(1) << 127);
  EXPECT_EQ(decimal128_text(min, 0), "-170141183460469231731687303715884105728");
}

}  // namespace
}  // namespace cv::duckdb
