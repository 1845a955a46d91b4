// Cells and texts of every value category; day counts worked out with
// Python's datetime, the edge values are SQL Server's own limits.
#include "engines/sqlserver/values.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace cv::sqlserver {
namespace {

// Small enough that the tests below can build inputs past it: 300000 characters of text, and a
// binary of 1048576 bytes against a head of 32.
constexpr std::uint64_t kPageText = 262144;
constexpr std::uint64_t kPageHead = 32;

// Takes a const reference and so reaches the copying overload of sqlserver_cell. Calls that pass a
// temporary such as Text{euro} directly pick the Value&& overload, which gives both overloads some
// coverage.
Cell page_cell(const Value& v) { return sqlserver_cell(v, kPageText, kPageHead); }

TEST(DecimalText, ScalesSignsAndTheExtremes) {
  // Setting just the top bit gives -2^127, and its complement is 2^127 - 1. The magnitude of
  // smallest does not fit in a signed __int128, so an implementation that negates the value before
  // writing digits would overflow on it.
  const __int128 smallest = static_cast<__int128>(static_cast<unsigned __int128>(1) << 127);
  const __int128 largest = ~smallest;
  // The scale sets the number of fraction digits: -5 at scale 3 is padded to -0.005, 12345000 at
  // scale 4 keeps its zeros as 1234.5000, and scale 0 writes no point.
  const std::tuple<__int128, int, const char*> cases[] = {
      {12345, 2, "123.45"},
      {-5, 3, "-0.005"},
      {0, 2, "0.00"},
      {1250, 2, "12.50"},
      {12345000, 4, "1234.5000"},
      {7, 0, "7"},
      {-7, 0, "-7"},
      {smallest, 0, "-170141183460469231731687303715884105728"},
      {largest, 38, "1.70141183460469231731687303715884105727"},
      {smallest, 38, "-1.70141183460469231731687303715884105728"},
  };
  for (const auto& [v, scale, text] : cases) {
    EXPECT_EQ(sqlserver_decimal_text(v, static_cast<std::uint8_t>(scale)), text);
  }
}

TEST(MoneyText, ExactWithTrailingZerosDropped) {
  // The integer counts 1/10000 units, so 123400 is 12.34 and 30000 is 3 with no point left behind.
  // INT64_MIN is here because its magnitude does not fit in an int64_t.
  const std::pair<std::int64_t, const char*> cases[] = {
      {12345000, "1234.5"},
      {123400, "12.34"},
      {30000, "3"},
      {0, "0"},
      {-1, "-0.0001"},
      {-50000, "-5"},
      // Money at 19 digits: a double would round these.
      {INT64_MAX, "922337203685477.5807"},
      {INT64_MIN, "-922337203685477.5808"},
  };
  for (const auto& [scaled, text] : cases) {
    EXPECT_EQ(sqlserver_money_text(scaled), text);
    EXPECT_EQ(page_cell(Money{scaled}), Cell(Cell::Number{text}));
  }
  // The same digits as the first money case, but a Numeric keeps the zeros of its declared scale
  // where Money drops them.
  EXPECT_EQ(page_cell(Numeric{12345000, 4}), Cell(Cell::Number{"1234.5000"}));
}

TEST(Temporal, LayoutsOfEveryForm) {
  // A day has 86400 * 300 = 25920000 ticks, so 25919999 is the last valid one and 25920000 gives
  // none. Ticks 1, 2 and 3 are 3.33, 6.67 and 10 ms, rounded to .003, .007 and .010. A zero
  // fraction is left out altogether, while 360005 tenths of a second, 36000.5 s, is padded to
  // .500. Scale 8 is refused even for a tiny value.
  const std::pair<Value, std::optional<std::string>> cases[] = {
      // tick 299 of the last second of a leap day
      {DateTime{45349, 25919999}, "2024-02-29 23:59:59.997"},
      {DateTime{0, 1}, "1900-01-01 00:00:00.003"},
      {DateTime{0, 2}, "1900-01-01 00:00:00.007"},
      {DateTime{0, 3}, "1900-01-01 00:00:00.010"},
      {DateTime{-53690, 0}, "1753-01-01 00:00:00"},
      {DateTime{0, 25920000}, std::nullopt},
      {SmallDateTime{0, 1439}, "1900-01-01 23:59:00"},
      {SmallDateTime{0, 1440}, std::nullopt},
      {Date{0}, "0001-01-01"},
      {Date{3652058}, "9999-12-31"},
      {Date{3652059}, std::nullopt},
      {Date{730179}, "2000-03-01"},
      {Time{86400, 0}, std::nullopt},
      {Time{29700, 0}, "08:15:00"},
      {Time{452961234567, 7}, "12:34:56.1234567"},
      {Time{360005, 1}, "10:00:00.500"},
      {Time{36000000001, 6}, "10:00:00.000001"},
      {Time{864000000000, 7}, std::nullopt},
      {Time{1, 8}, std::nullopt},
      {DateTime2{Date{738885}, Time{0, 7}}, "2024-01-01 00:00:00"},
      {DateTime2{Date{3652058}, Time{863999999999, 7}}, "9999-12-31 23:59:59.9999999"},
  };
  for (const auto& [value, text] : cases) {
    // A value out of range has to become a null cell, not an error or a clamped date. The flag is
    // false for these layouts and true for the one with an offset, so the two kinds of cell do not
    // compare equal.
    const Cell want = text ? Cell(Cell::Temporal{*text, false}) : Cell(Cell::Null{});
    EXPECT_EQ(page_cell(value), want) << text.value_or("(null)");
  }
}

TEST(Temporal, DateTimeOffsetShowsLocalTimeAtItsOffset) {
  // The days and seconds are UTC and the offset is added before printing, which can change the
  // date: 85000 s plus 60 minutes is 88600 s, or 2200 s into the next day, 00:36:40. Offsets stop
  // at 840 minutes, 14 hours either way, so 841 and -841 give null.
  const std::tuple<std::uint32_t, std::uint64_t, std::int16_t, std::optional<std::string>> cases[] = {
      {738885, 36000, 120, "2024-01-01 12:00:00 +02:00"},
      {738885, 36000, 330, "2024-01-01 15:30:00 +05:30"},
      {738885, 3600, -480, "2023-12-31 17:00:00 -08:00"},
      {738885, 85000, 60, "2024-01-02 00:36:40 +01:00"},
      {738885, 0, 0, "2024-01-01 00:00:00 +00:00"},
      {738885, 0, 841, std::nullopt},
      {738885, 0, -841, std::nullopt},
      {0, 0, -60, std::nullopt},  // before 0001-01-01 locally
  };
  for (const auto& [days, secs, offset, text] : cases) {
    // Scale 0 makes one time unit a whole second, so the table can give plain seconds of the day.
    const DateTimeOffset v{DateTime2{Date{days}, Time{secs, 0}}, offset};
    const Cell want = text ? Cell(Cell::Temporal{*text, true}) : Cell(Cell::Null{});
    EXPECT_EQ(page_cell(v), want) << text.value_or("(null)");
  }
}

TEST(Cells, ScalarsGuidsAndNulls) {
  // The type of each literal picks the variant's alternative: 0.1f is a float, 12.5 a double, true
  // a bool. A uint8_t must come out as the number 255, not as a character, and 1e20 must be
  // written without an exponent. The GUID bytes are already in text order, so they are printed
  // straight through in upper case.
  const std::pair<Value, Cell> cases[] = {
      {std::uint8_t{255}, Cell::Number{"255"}},
      {std::int16_t{-32768}, Cell::Number{"-32768"}},
      {std::int32_t{0}, Cell::Number{"0"}},
      {std::int64_t{INT64_MIN}, Cell::Number{"-9223372036854775808"}},
      {0.1f, Cell::Number{"0.1"}},
      {12.5, Cell::Number{"12.5"}},
      {3.0, Cell::Number{"3"}},
      {1e20, Cell::Number{"100000000000000000000"}},
      {true, Cell::Bool{true}},
      {Null{}, Cell::Null{}},
      {Guid{{0x6F, 0x96, 0x19, 0xFF, 0x8B, 0x86, 0xD0, 0x11, 0xB4, 0x2D, 0x00, 0xC0, 0x4F, 0xC9, 0x64, 0xFF}},
       Cell::Text{"6F9619FF-8B86-D011-B42D-00C04FC964FF", std::nullopt}},
      {Xml{"<a/>"}, Cell::Text{"<a/>", std::nullopt}},
  };
  for (const auto& [value, cell] : cases) EXPECT_EQ(page_cell(value), cell);
}

// A real is written from its own 32 bits: the shortest text that reads
// back as that float; NaN and the infinities are values, never NULL.
TEST(Cells, RealsShowTheirOwnShortestText) {
  // Widening 0.1f to a double first would show 0.10000000149011612. The smallest and largest
  // floats check that no exponent is used at either end, and -0.0f that the sign of zero is kept.
  // NaN can be compared here because the cell holds text.
  const std::pair<Value, const char*> cases[] = {
      {0.1f, "0.1"},
      {1e-45f, "0.000000000000000000000000000000000000000000001"},
      {3.4028235e38f, "340282350000000000000000000000000000000"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
      {-0.0f, "-0"},
      {0.1, "0.1"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(page_cell(value), Cell(Cell::Number{text}));
  }
}

TEST(Cells, TextIsCutAtACharacterBoundaryUnderTheLimit) {
  const std::string ascii(300000, 'a');
  // The second field is true for a cut text and nullopt, not false, for a whole one.
  EXPECT_EQ(page_cell(Text{ascii}), Cell(Cell::Text{std::string(kPageText, 'a'), true}));
  EXPECT_EQ(sqlserver_cell(Text{ascii}, kNoLimit, kNoLimit), Cell(Cell::Text{ascii, std::nullopt}));

  // A three-byte character over the limit's byte goes whole to the cut.
  const std::string euro = "\xe2\x82\xac";
  // The euro sign starts at byte 262143 and ends past the limit of 262144. Cutting at the limit
  // would leave its first byte alone, which is invalid UTF-8, so the result is one byte shorter
  // than the limit.
  const std::string mixed = std::string(kPageText - 1, 'a') + euro;
  EXPECT_EQ(page_cell(Text{mixed}), Cell(Cell::Text{std::string(kPageText - 1, 'a'), true}));
  // With no room for even one character the text is empty but still marked as cut, which tells it
  // apart from a text that was empty. A limit of exactly 3 bytes fits the character and cuts
  // nothing.
  EXPECT_EQ(sqlserver_cell(Text{euro}, 2, 0), Cell(Cell::Text{"", true}));
  EXPECT_EQ(sqlserver_cell(Text{euro}, 3, 0), Cell(Cell::Text{euro, std::nullopt}));
}

TEST(Cells, BinaryKeepsItsLengthAndOnlyTheHead) {
  std::string head;
  // Two hex digits for each of the 32 bytes that kPageHead keeps.
  for (int i = 0; i < 32; ++i) head += "ab";
  // The cell reports the full 1048576 bytes although it holds 32 of them; with no full_length
  // given, that count comes from the bytes themselves.
  EXPECT_EQ(page_cell(Binary{std::string(1048576, '\xab'), std::nullopt}), Cell(Cell::Binary{1048576, head}));
  EXPECT_EQ(page_cell(Binary{}), Cell(Cell::Binary{0, ""}));
  // The explicit length is needed because the literal starts with a zero byte, at which the plain
  // constructor would stop. The bytes check that leading zeros survive and that 0xf0 is not
  // sign-extended.
  EXPECT_EQ(page_cell(Binary{std::string("\x00\x0f\xf0", 3), std::nullopt}), Cell(Cell::Binary{3, "000ff0"}));
}

TEST(ColumnMetas, NamesByTypeAndByTheWidthOfNullableForms) {
  // The third field is the width in bytes, which decides the name for the nullable forms: intn of
  // 8 is bigint and of 1 is tinyint, moneyn of 4 is smallmoney, datetimn of 4 is smalldatetime.
  // For nvarchar or sql_variant the width leaves the name alone.
  const std::vector<ResultColumn> columns = {
      {"a", TdsType::int4, 4},     {"b", TdsType::intn, 8},         {"c", TdsType::intn, 1},
      {"d", TdsType::moneyn, 4},   {"e", TdsType::moneyn, 8},       {"f", TdsType::fltn, 4},
      {"g", TdsType::datetimn, 4}, {"h", TdsType::nvarchar, 100},   {"i", TdsType::variant, 8016},
      {"j", TdsType::decimaln, 17}, {"k", TdsType::datetimeoffsetn, 10},
  };
  const std::vector<ColumnMeta> want = {
      {"a", "int", true},          {"b", "bigint", true},          {"c", "tinyint", true},
      {"d", "smallmoney", true},   {"e", "money", true},           {"f", "real", true},
      {"g", "smalldatetime", false}, {"h", "nvarchar", false},     {"i", "sql_variant", false},
      {"j", "decimal", true},      {"k", "datetimeoffset", false},
  };
  EXPECT_EQ(sqlserver_column_metas(columns), want);
  EXPECT_FALSE(tds_type_info(0x01));
}

}  // namespace
}  // namespace cv::sqlserver
