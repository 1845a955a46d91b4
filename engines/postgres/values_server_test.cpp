// Every type of the value decoder, round-tripped through the test server:
// the server writes the binary form, the decoder reads it back.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engines/postgres/pg_testing.hpp"
#include "engines/postgres/session.hpp"

namespace cv::postgres {
namespace {

using pgtest::PgServerTest;

// Gives each test a freshly named schema holding an enum, a domain and a composite, plus one open
// session. Tests read values either through session_ (execute or query_page) or through
// streamed(), and compare whole cells, so a change in how a value is written shows up here. The
// types live outside the search path, which is why the SQL in the tests qualifies them with
// schema_.
class ServerValues : public PgServerTest {
 protected:
  void SetUp() override {
    PgServerTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here. Leaving now keeps schema_ empty and session_ null, a state that TearDown copes
    // with.
    if (IsSkipped() || HasFatalFailure()) return;
    schema_ = pgtest::unique_name("cv_types");
    // The test services create citext once: tests run in parallel, and two
    // concurrent CREATE EXTENSION IF NOT EXISTS can collide.
    admin(
        fmt::format("CREATE SCHEMA {0};"
                    "CREATE TYPE {0}.mood AS ENUM ('sad', 'ok', 'happy');"
                    "CREATE DOMAIN {0}.posint AS int4 CHECK (VALUE > 0);"
                    "CREATE TYPE {0}.pair AS (a int4, b text);",
                    schema_));
    session_ = open();
    ASSERT_TRUE(session_);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after SetUp was skipped or failed. The session is let go
    // before the drop, because DROP SCHEMA waits for any lock another connection still holds on
    // the schema's objects.
    session_.reset();
    // CASCADE also takes the tables that single tests create in the schema, so they need no
    // cleanup of their own.
    if (!schema_.empty()) admin(fmt::format("DROP SCHEMA {} CASCADE", schema_));
  }

  // The rows of `sql` as an export reads them, on a connection of its own.
  std::vector<CellRow> streamed(const std::string& sql) {
    std::vector<CellRow> rows;
    // The callback can run once per batch, so it appends to rows and moves each row out of the
    // batch. The empty Result it returns means success.
    const Result<void> done = session_->stream_rows(
        "", sql, {}, [&](std::span<const ColumnMeta>, std::vector<CellRow>& batch) -> Result<void> {
          for (CellRow& row : batch) rows.push_back(std::move(row));
          return {};
        });
    // An ASSERT macro can't be used in a function that returns a value. After a failed stream the
    // caller gets the rows collected so far.
    EXPECT_TRUE(done) << done.error().message;
    return rows;
  }

  // Empty until SetUp gets past its early return; TearDown takes that to mean there is nothing to
  // drop.
  std::string schema_;
  std::shared_ptr<PgSession> session_;
};

TEST_F(ServerValues, DecodeEveryTypeTheServerSends) {
  struct Case {
    // Pasted unchanged after SELECT, so it must be a complete SQL expression. Negative limits need
    // parentheses because a cast binds tighter than the minus sign: -32768::int2 would cast 32768
    // first and overflow.
    std::string expression;
    Cell expected;
    // The column's display name, which can differ from the type in the expression: a posint value
    // reports int4, and an int2vector reports int2[].
    std::string type_name;
  };
  const std::string s = schema_;
  // Many expected cells differ from the input because a rule applies. The server turns the integer
  // range (1,5] into [2,6). Of two equally long zero runs in an IPv6 address, the first is
  // shortened. A numeric keeps its scale, so 0.00 stays 0.00. In arrays the string 'null' is
  // quoted to tell it from NULL, and a bytea element is quoted with its backslash doubled. 36
  // hours is not turned into days.
  const std::vector<Case> cases = {
      {"true", Cell::boolean(true), "bool"},
      {"'\\x00ff10'::bytea", Cell(Cell::Binary{3, "00ff10"}), "bytea"},
      {"'x'::\"char\"", Cell::text("x"), "char"},
      {"'pg_class'::name", Cell::text("pg_class"), "name"},
      {"(-9223372036854775807 - 1)::int8", Cell::number("-9223372036854775808"), "int8"},
      {"(-32768)::int2", Cell::number("-32768"), "int2"},
      {"2147483647::int4", Cell::number("2147483647"), "int4"},
      {"'héllo wörld'::text", Cell::text("héllo wörld"), "text"},
      {"4294967295::oid", Cell::number("4294967295"), "oid"},
      {"'{\"a\": [1, 2]}'::json", Cell::json("{\"a\": [1, 2]}"), "json"},
      {"'<a>b</a>'::xml", Cell::text("<a>b</a>"), "xml"},
      {"'10.0.0.0/8'::cidr", Cell::text("10.0.0.0/8"), "cidr"},
      {"'10.1.2.3/32'::cidr", Cell::text("10.1.2.3/32"), "cidr"},
      {"0.1::float4", Cell::number("0.1"), "float4"},
      {"1.5e-7::real", Cell::number("0.00000015"), "float4"},
      {"'-Infinity'::real", Cell::number("-Infinity"), "float4"},
      {"1e21::float8", Cell::number("1000000000000000000000"), "float8"},
      {"'-0'::float8", Cell::number("-0"), "float8"},
      {"'NaN'::float8", Cell::number("NaN"), "float8"},
      {"'-12.05'::money", Cell::number("-12.05"), "money"},
      {"'08:00:2b:01:02:03'::macaddr", Cell::text("08:00:2b:01:02:03"), "macaddr"},
      {"'10.0.0.1'::inet", Cell::text("10.0.0.1"), "inet"},
      {"'10.0.0.1/8'::inet", Cell::text("10.0.0.1/8"), "inet"},
      {"'2001:db8:0:0:1:0:0:1'::inet", Cell::text("2001:db8::1:0:0:1"), "inet"},
      {"'::ffff:10.0.0.1'::inet", Cell::text("::ffff:10.0.0.1"), "inet"},
      {"'ab'::char(4)", Cell::text("ab  "), "bpchar"},
      {"'v'::varchar(10)", Cell::text("v"), "varchar"},
      {"'2024-01-31'::date", Cell::temporal("2024-01-31", false), "date"},
      {"'infinity'::date", Cell::temporal("infinity", false), "date"},
      {"'0044-03-15 BC'::date", Cell::temporal("0044-03-15 BC", false), "date"},
      {"'0001-01-01 BC'::date", Cell::temporal("0001-01-01 BC", false), "date"},
      {"'0044-03-15 12:00:00 BC'::timestamp", Cell::temporal("0044-03-15 12:00:00 BC", false), "timestamp"},
      {"'4713-11-24 00:00:00+00 BC'::timestamptz", Cell::temporal("4713-11-24T00:00:00+00:00 BC", true),
       "timestamptz"},
      {"'10000-01-01'::date", Cell::temporal("+10000-01-01", false), "date"},
      {"'12:34:56.5'::time", Cell::temporal("12:34:56.5", false), "time"},
      {"'2024-01-31 12:34:56.000123'::timestamp",
       Cell::temporal("2024-01-31 12:34:56.000123", false), "timestamp"},
      {"'-infinity'::timestamp", Cell::temporal("-infinity", false), "timestamp"},
      {"'2024-01-31 12:34:56.5+02'::timestamptz",
       Cell::temporal("2024-01-31T10:34:56.5+00:00", true), "timestamptz"},
      {"'1 year 2 mons 3 days 04:05:06.5'::interval", Cell::text("1 year 2 mons 3 days 04:05:06.5"),
       "interval"},
      {"'-1 day'::interval", Cell::text("-1 days"), "interval"},
      {"'36 hours'::interval", Cell::text("36:00:00"), "interval"},
      {"'12:00:00-05'::timetz", Cell::temporal("12:00:00-05:00", true), "timetz"},
      {"'12:00:00+05:30:15'::timetz", Cell::temporal("12:00:00+05:30:15", true), "timetz"},
      {"B'1010010111'::bit(10)", Cell::text("1010010111"), "bit"},
      {"B'101'::varbit", Cell::text("101"), "varbit"},
      {"'-0.5'::numeric(3,1)", Cell::number("-0.5"), "numeric"},
      {"'0.00'::numeric(4,2)", Cell::number("0.00"), "numeric"},
      {"'12345678901234567890.0001'::numeric", Cell::number("12345678901234567890.0001"),
       "numeric"},
      {"'0.000000001'::numeric", Cell::number("0.000000001"), "numeric"},
      {"'NaN'::numeric", Cell::number("NaN"), "numeric"},
      {"'Infinity'::numeric", Cell::number("Infinity"), "numeric"},
      {"'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid",
       Cell::text("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"), "uuid"},
      {"'{\"b\": 1, \"a\": [true]}'::jsonb", Cell::json("{\"a\": [true], \"b\": 1}"), "jsonb"},
      {"NULL::int4", Cell::null(), "int4"},
      // Arrays.
      {"ARRAY[1, 2, 3]", Cell::text("{1,2,3}"), "int4[]"},
      {"'{}'::int4[]", Cell::text("{}"), "int4[]"},
      {"ARRAY[[1, 2], [3, 4]]", Cell::text("{{1,2},{3,4}}"), "int4[]"},
      {"ARRAY['a b', NULL, '', 'null', 'say \"hi\"']",
       Cell::text(R"({"a b",NULL,"","null","say \"hi\""})"), "text[]"},
      {"ARRAY['\\x0102'::bytea]", Cell::text(R"({"\\x0102"})"), "bytea[]"},
      {"'1 2'::int2vector", Cell::text("1 2"), "int2[]"},
      {"ARRAY[0.1::real, 1.5e-7::real]", Cell::text("{0.1,0.00000015}"), "float4[]"},
      {"ARRAY['2024-01-31 12:00+00'::timestamptz]", Cell::text("{2024-01-31T12:00:00+00:00}"),
       "timestamptz[]"},
      // User types.
      {fmt::format("'happy'::{}.mood", s), Cell::text("happy"), "mood"},
      {fmt::format("ARRAY['sad', 'ok']::{}.mood[]", s), Cell::text("{sad,ok}"), "mood[]"},
      // The server describes a domain column by its base type.
      {fmt::format("7::{}.posint", s), Cell::number("7"), "int4"},
      {fmt::format("ARRAY[7, 8]::{}.posint[]", s), Cell::text("{7,8}"), "posint[]"},
      {fmt::format("ROW(1, 'x')::{}.pair", s), Cell::text("(1,x)"), "pair"},
      {fmt::format("ARRAY[ROW(1, 'x y')::{}.pair]", s), Cell::text("{\"(1,\\\"x y\\\")\"}"), "pair[]"},
      {"ROW(1, 'x', NULL::int)", Cell::text("(1,x,)"), "record"},
      {"int4range(1, 5, '(]')", Cell::text("[2,6)"), "int4range"},
      {"tstzrange('2024-01-31 12:00+00', NULL)", Cell::text("[\"2024-01-31 12:00:00+00\",)"), "tstzrange"},
      {"int4multirange(int4range(1, 3), int4range(5, 7))", Cell::text("{[1,3),[5,7)}"), "int4multirange"},
      {"to_tsvector('simple', 'fat cats')", Cell::text("'cats':2 'fat':1"), "tsvector"},
      {"'fat & !cat'::tsquery", Cell::text("'fat' & !'cat'"), "tsquery"},
      {"'pg_class'::regclass", Cell::text("1259"), "regclass"},
      {"point(1, 2)", Cell::text("(1,2)"), "point"},
      {"pg_lsn('16/B374D848')", Cell::text("16/B374D848"), "pg_lsn"},
      {"'MiXed Case'::citext", Cell::unsupported("citext", "MiXed Case"), "citext"},
  };
  // A zone other than UTC shows that the session's setting doesn't leak into timestamptz cells.
  // 12:34:56.5+02 must come out as 10:34:56.5+00:00, not as New York's 05:34:56.5-05:00. The
  // setting lasts for the session, so it covers the whole loop.
  ASSERT_TRUE(session_->execute("SET TimeZone = 'America/New_York'", {}, 10, 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    Result<StatementResult> r =
        session_->execute(fmt::format("SELECT {} AS v", c.expression), {}, 10, 0);
    // The checks below dereference the result and its page, so a failure here ends the whole test
    // and later cases don't run. The two EXPECT lines let the loop go on.
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(r->page);
    ASSERT_EQ(r->page->rows.size(), 1u);
    EXPECT_EQ(r->page->rows[0][0], c.expected);
    // Checked for NULL values too: NULL::int4 gives a null cell, yet its column still reports
    // int4.
    EXPECT_EQ(r->page->columns[0].type_name, c.type_name);
  }
}

// Grid pages and exports decode the same way on their own connections,
// where the user types are read again.
TEST_F(ServerValues, DecodesUserTypesOnEveryConnection) {
  // The server assigns the oid of mood when the type is created, so builtin_pg_type can't know it.
  // The array column also needs its element type resolved before it can be decoded.
  const std::string sql =
      fmt::format("SELECT 'ok'::{0}.mood AS m, ARRAY['happy']::{0}.mood[] AS a", schema_);
  Result<ResultPage> page = session_->query_page("", sql, {}, CellLimits{});
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->rows[0], (CellRow{Cell::text("ok"), Cell::text("{happy}")}));
  EXPECT_EQ(page->columns[1], (ColumnMeta{"a", "mood[]", false}));
  // Comparing the whole vector also checks that the export yields exactly one row.
  EXPECT_EQ(streamed(sql), (std::vector<CellRow>{{Cell::text("ok"), Cell::text("{happy}")}}));
}

// A table's row read whole keeps showing every field after the table gains
// a column, though the session read its row type before.
TEST_F(ServerValues, ARowOfATableAlteredSinceItWasReadShowsItsNewField) {
  admin(fmt::format("CREATE TABLE {0}.w (a int4, b text); INSERT INTO {0}.w VALUES (1, 'x y')", schema_));
  // Selecting the alias w returns the whole row as one composite value, not as separate columns.
  const std::string sql = fmt::format("SELECT w FROM {}.w w", schema_);
  Result<ResultPage> before = session_->query_page("", sql, {}, CellLimits{});
  ASSERT_TRUE(before) << before.error().message;
  EXPECT_EQ(before->rows.at(0), CellRow{Cell::text("(1,\"x y\")")});
  // The change is made through admin, not by a statement of session_. The default fills the
  // existing row, so the new field reads true without an update.
  admin(fmt::format("ALTER TABLE {0}.w ADD COLUMN c bool DEFAULT true", schema_));
  Result<ResultPage> after = session_->query_page("", sql, {}, CellLimits{});
  ASSERT_TRUE(after) << after.error().message;
  // The value now carries three fields, so decoding it with the two-field type from the first read
  // would not fit. A bool inside a composite is written t, unlike a bool cell of its own.
  EXPECT_EQ(after->rows.at(0), CellRow{Cell::text("(1,\"x y\",t)")});
  EXPECT_EQ(streamed(sql), std::vector<CellRow>{CellRow{Cell::text("(1,\"x y\",t)")}});
}

// A real column shows the digits of its stored value in a page of the
// grid and in an export, as in any PostgreSQL client.
TEST_F(ServerValues, RealsShowTheirOwnDigitsInPagesAndExports) {
  // Neither 0.1 nor 1.5e-7 has an exact binary form. Widened to double, the real 0.1 would print
  // as 0.10000000149011612, so these values reveal a decoder that formats a float4 as a float8.
  admin(fmt::format("CREATE TABLE {0}.r (v real, a real[]);"
                    "INSERT INTO {0}.r VALUES (0.1, ARRAY[0.1, 1.5e-7]::real[])",
                    schema_));
  const std::string sql = fmt::format("SELECT v, a FROM {}.r", schema_);
  // One expectation serves both the page and the export. The small value is written without an
  // exponent, in the array as in a plain column.
  const CellRow expected{Cell::number("0.1"), Cell::text("{0.1,0.00000015}")};
  Result<ResultPage> page = session_->query_page("", sql, {}, CellLimits{});
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->rows.at(0), expected);
  EXPECT_EQ(streamed(sql), std::vector<CellRow>{expected});
}

}  // namespace
}  // namespace cv::postgres
