// Values of every DuckDB type as cells, read from real results.
#include "engines/duckdb/values.hpp"

#include <string>

#include <gtest/gtest.h>

#include "engines/duckdb/test_util.hpp"

namespace cv::duckdb {
namespace {

using testing::TempDirTest;

class DuckDbValues : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    session_ = open_session(":memory:");
    ASSERT_TRUE(session_);
    run(*session_, "SET TimeZone = 'Asia/Kolkata'");
  }

  // The single cell and column of `SELECT {expression}`.
  std::pair<ColumnMeta, Cell> one(const std::string& expression) {
    StatementResult result = run(*session_, "SELECT " + expression + " AS v");
    if (!result.page || result.page->rows.empty()) return {};
    return {result.page->columns.at(0), result.page->rows.at(0).at(0)};
  }

  std::shared_ptr<DuckDbSession> session_;
};

TEST_F(DuckDbValues, EachTypeGivesItsCellAndTypeName) {
  struct Case {
    std::string expression;
    Cell cell;
    std::string type_name;
    bool numeric;
  };
  const std::string nines(38, '9');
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
      {"-170141183460469231731687303715884105727::HUGEINT",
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
      {"DATE '0001-01-01' - 367", Cell::temporal("-0001-12-31", false), "DATE", false},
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
      {"INTERVAL '1 month 2 days 3 seconds'", Cell::text("1 mons 2 days 3.000000000 secs"),
       "INTERVAL", false},
      {"'\\x00\\xFF'::BLOB", Cell::Binary{2, "00ff"}, "BLOB", false},
      // The C interface answers these as invalid types; the Arrow conversion
      // names them.
      {"'01:02:03.000000001'::TIME_NS", Cell::temporal("01:02:03.000000001", false), "TIME", false},
      {"['23:59:59.5'::TIME_NS]", Cell::text("[23:59:59.500]"), "LIST", false},
      {"1::VARIANT", Cell::unsupported("VARIANT"), "VARIANT", false},
      // Bits as DuckDB shows them, not their storage bytes.
      {"'0101'::BIT", Cell::text("0101"), "BIT", false},
      {"'1'::BIT", Cell::text("1"), "BIT", false},
      {"'101000001'::BIT", Cell::text("101000001"), "BIT", false},
      {"['10'::BIT]", Cell::text("[10]"), "LIST", false},
      {"'ok'::ENUM('ok', 'bad')", Cell::text("ok"), "ENUM", false},
      {"[1, NULL, 3]", Cell::text("[1, , 3]"), "LIST", false},
      {"['a', 'b']", Cell::text("[a, b]"), "LIST", false},
      {"[1, 2]::INTEGER[2]", Cell::text("[1, 2]"), "LIST", false},
      {"{'a': 1, 'b': 'x'}", Cell::text("{a: 1, b: x}"), "STRUCT", false},
      {"MAP {'k': 1, 'j': 2}", Cell::text("{k: 1, j: 2}"), "MAP", false},
      {"union_value(num := 2)::UNION(num INTEGER, s VARCHAR)", Cell::text("{num=2}"), "UNION", false},
      {"[{'d': DATE '2024-01-01'}]", Cell::text("[{d: 2024-01-01}]"), "LIST", false},
      {"NULL", Cell::null(), "INTEGER", true},
      {"NULL::INTEGER[]", Cell::null(), "LIST", false},
  };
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
    EXPECT_EQ(one(expression).second, Cell::number(text));
  }
}

TEST_F(DuckDbValues, LongTextsAreCutOnACharacterBoundary) {
  // 131,072 two-byte characters: 262,144 bytes exactly, then 300,000 bytes.
  const auto [exact_column, exact] = one("repeat('é', 131072)");
  ASSERT_NE(exact.get_if<Cell::Text>(), nullptr);
  EXPECT_EQ(exact.get_if<Cell::Text>()->value.size(), 262144u);
  EXPECT_FALSE(exact.get_if<Cell::Text>()->truncated);

  const auto [long_column, cut] = one("'a' || repeat('é', 149999) || 'b'");
  const Cell::Text* text = cut.get_if<Cell::Text>();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->truncated, std::optional<bool>(true));
  EXPECT_LE(text->value.size(), 262144u);
  // 'a' then whole two-byte characters only.
  EXPECT_EQ(text->value.size() % 2, 1u);
  EXPECT_EQ(text->value.back() & 0xC0, 0x80);
}

TEST_F(DuckDbValues, BinaryValuesKeepTheirLengthAndAHead) {
  const auto [column, cell] = one("repeat('\\xAB'::BLOB, 100)");
  const Cell::Binary* binary = cell.get_if<Cell::Binary>();
  ASSERT_NE(binary, nullptr);
  EXPECT_EQ(binary->length, 100u);
  std::string head;
  for (int i = 0; i < 32; ++i) head += "ab";
  EXPECT_EQ(binary->head_hex, head);
}

TEST(Decimal128Text, IsExactAtEveryScale) {
  struct Case {
    __int128 value;
    int scale;
    const char* text;
  };
  const __int128 small_max = (static_cast<__int128>(1) << 62) - 1;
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
    std::string appended = "x";
    append_decimal128(appended, c.value, c.scale);
    EXPECT_EQ(appended, std::string("x") + c.text);
  }
  const __int128 min = static_cast<__int128>(static_cast<unsigned __int128>(1) << 127);
  EXPECT_EQ(decimal128_text(min, 0), "-170141183460469231731687303715884105728");
}

}  // namespace
}  // namespace cv::duckdb
