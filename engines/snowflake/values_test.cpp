// Snowflake's JSON row values and its column type names.
#include "engines/snowflake/values.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace cv::snowflake {
namespace {

// Checks how Snowflake values and column types turn into cells and display text, mostly through
// tables of inputs with their expected results. Two small helpers build a column from a type and
// scale and a JSON value from text, and the JSON cell tests feed both to the cell conversion. The
// later tests call the epoch parser, the timestamp and scaled-integer formatters and the type
// namers directly, so a failure there points at one step and not at the whole conversion. The
// tests share no changing state and can run in any order.
RowType column(std::string type, std::optional<std::int64_t> scale = std::nullopt) {
  return RowType{"C", std::move(type), std::nullopt, std::nullopt, scale};
}

// The parse result is dereferenced unchecked, so the text must be valid JSON; a string value needs
// its own quotes inside the C++ literal.
json::Value parsed(std::string_view text) { return *json::parse(text); }

// Text that cannot be read as its type is kept as it came: "17x" stays a temporal cell holding
// "17x", and a day count too large for a date shows its digits. The second argument of
// Cell::temporal is true just for timestamp_tz, even when its offset is unreadable.
TEST(SnowflakeValues, JsonValuesFollowTheColumnType) {
  struct Case {
    std::string json;
    std::string type;
    std::optional<std::int64_t> scale;
    Cell cell;
  };
  // The number after a timestamp_tz instant is the offset in minutes plus 1440: 1500 gives +01:00
  // and 1140 gives -05:00, while no number at all gives +00:00. Booleans are matched by exact
  // spelling, so "TRUE" is true but "True" is false. Binary hex is read in pairs up to the first
  // bad one, so "0aZZ1" yields one byte.
  const Case cases[] = {
      {"null", "fixed", 0, Cell::null()},
      {"null", "text", 0, Cell::null()},
      {"\"12.50\"", "fixed", 2, Cell::number("12.50")},
      {"5", "real", 0, Cell::number("5")},
      {"\"1700000000.123456789\"", "timestamp_ntz", 3, Cell::temporal("2023-11-14 22:13:20.123", false)},
      {"\"1700000000.123456789\"", "timestamp_ntz", 0, Cell::temporal("2023-11-14 22:13:20", false)},
      {"\"-1.5\"", "timestamp_ltz", 1, Cell::temporal("1969-12-31 23:59:59.5", false)},
      {"\"17x\"", "timestamp_ntz", 0, Cell::temporal("17x", false)},
      {"\"1700000000.123000000 1500\"", "timestamp_tz", 3,
       Cell::temporal("2023-11-14 23:13:20.123 +01:00", true)},
      {"\"1700000000 1140\"", "timestamp_tz", 0, Cell::temporal("2023-11-14 17:13:20 -05:00", true)},
      {"\"1700000000\"", "timestamp_tz", 0, Cell::temporal("2023-11-14 22:13:20 +00:00", true)},
      {"\"1700000000 \"", "timestamp_tz", 0, Cell::temporal("1700000000 ", true)},
      {"\"1700000000 abc\"", "timestamp_tz", 0, Cell::temporal("1700000000 abc", true)},
      {"\"1700000000 -\"", "timestamp_tz", 0, Cell::temporal("1700000000 -", true)},
      {"\"19675\"", "date", 0, Cell::temporal("2023-11-14", false)},
      {"\"-1\"", "date", 0, Cell::temporal("1969-12-31", false)},
      {"\"abc\"", "date", 0, Cell::temporal("abc", false)},
      {"\"\"", "date", 0, Cell::temporal("", false)},
      {"\"99999999999\"", "date", 0, Cell::temporal("99999999999", false)},
      {"\"2147483647\"", "date", 0, Cell::temporal("2147483647", false)},
      {"\"45296.789000000\"", "time", 9, Cell::text("45296.789000000")},
      {"\"1\"", "boolean", 0, Cell::boolean(true)},
      {"\"true\"", "boolean", 0, Cell::boolean(true)},
      {"\"TRUE\"", "boolean", 0, Cell::boolean(true)},
      {"\"True\"", "boolean", 0, Cell::boolean(false)},
      {"\"0\"", "boolean", 0, Cell::boolean(false)},
      {"true", "boolean", 0, Cell::boolean(true)},
      {"\"0aFF\"", "binary", 0, Cell::Binary{2, "0aff"}},
      {"\"0aZZ1\"", "binary", 0, Cell::Binary{1, "0a"}},
      {"\"\"", "binary", 0, Cell::Binary{0, ""}},
      {"\"{\\\"a\\\": 1}\"", "variant", 0, Cell::json("{\"a\": 1}")},
      {"[1,2]", "array", 0, Cell::json("[1,2]")},
      {"\"x\"", "geography", 0, Cell::text("x")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_value_cell(parsed(c.json), column(c.type, c.scale), 1000, 16), c.cell)
        << c.json << " " << c.type;
  }
}

TEST(SnowflakeValues, LongTextsAreCutOnACharacterBoundary) {
  // "abc" then a two-byte character across the 4-byte limit.
  const json::Value value(std::string("abc\xc3\xa9xyzuv"));
  // The limit counts bytes. Byte 4 is the first half of the two-byte character, so the cut moves
  // back to 3 bytes and the cell is marked as cut.
  EXPECT_EQ(json_value_cell(value, column("text"), 4, 16), Cell::text("abc", true));
  EXPECT_EQ(json_value_cell(value, column("object"), 0, 16), Cell::json("", true));
  // The text is 3 + 2 + 5 = 10 bytes, so a limit of exactly 10 leaves it whole and unmarked.
  EXPECT_EQ(json_value_cell(value, column("text"), 10, 16), Cell::text("abc\xc3\xa9xyzuv"));
  // Binary ignores the text limit, here 0: the cell keeps the full size of 3 bytes but shows the
  // hex of the first 2.
  EXPECT_EQ(json_value_cell(json::Value("0a0b0c"), column("binary"), 0, 2), (Cell::Binary{3, "0a0b"}));
}

TEST(SnowflakeValues, RowsTakeTheShorterOfValuesAndColumns) {
  const std::vector<RowType> columns = {column("fixed"), column("text")};
  const std::vector<std::vector<json::Value>> rows = {
      {json::Value("1"), json::Value("a"), json::Value("extra")},
      {json::Value("2")},
  };
  const auto cells = json_rows_cells(rows, columns, 100, 16);
  ASSERT_EQ(cells.size(), 2u);
  EXPECT_EQ(cells[0], (CellRow{Cell::number("1"), Cell::text("a")}));
  // A short row is not padded with null cells; it simply ends early.
  EXPECT_EQ(cells[1], (CellRow{Cell::number("2")}));
}

// A whole part is required, so ".5" and "-" are refused, as is trailing text. Fraction digits past
// the ninth are dropped. The seconds span the full int64 range, and one past its maximum gives
// nothing.
TEST(SnowflakeValues, EpochTextsSplitSecondsAndAnUnsignedFraction) {
  struct Case {
    std::string text;
    std::optional<EpochTime> time;
  };
  const Case cases[] = {
      {"12", EpochTime{12, 0}},
      {"1.5", EpochTime{1, 500000000}},
      {"1.1234567891", EpochTime{1, 123456789}},
      {"-0.25", EpochTime{0, 250000000}},
      {"+3", EpochTime{3, 0}},
      {"-9223372036854775808", EpochTime{INT64_MIN, 0}},
      {"9223372036854775808", std::nullopt},
      {"12a", std::nullopt},
      {"1.5x", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {".5", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_epoch_text(c.text), c.time) << c.text;
}

// Days and instants at 12:34:56 of the years with a sign or a fifth digit,
// and of the first and last days of four-digit years.
struct CalendarEdge {
  // Days since 1970-01-01, negative before it.
  std::int64_t days;
  // The same day at 12:34:56, that is days * 86400 + 45296; for 2932896 this is 253402259696.
  // Change both fields together.
  std::int64_t seconds;
  const char* date;
};
// Year 0 exists here and is a leap year, hence 0000-02-29. Years below 0 carry a minus sign and
// years above 9999 a plus sign.
constexpr CalendarEdge kCalendarEdges[] = {
    {-719469, -62162076304, "0000-02-29"},   {-719893, -62198709904, "-0001-01-01"},
    {2932897, 253402346096, "+10000-01-01"}, {2932896, 253402259696, "9999-12-31"},
    {-719162, -62135551504, "0001-01-01"},
};

TEST(SnowflakeValues, JsonDatesAndTimestampsOutsideFourDigitYearsKeepTheirSignAndDigits) {
  for (const CalendarEdge& e : kCalendarEdges) {
    SCOPED_TRACE(e.date);
    const std::string date = e.date;
    // The half second counts forward from the whole seconds even when they are negative, so the
    // time still reads 12:34:56.500.
    const std::string at = fmt::format("\"{}.5\"", e.seconds);
    EXPECT_EQ(json_value_cell(parsed(fmt::format("\"{}\"", e.days)), column("date"), 1000, 16),
              Cell::temporal(date, false));
    EXPECT_EQ(json_value_cell(parsed(at), column("timestamp_ntz", 3), 1000, 16),
              Cell::temporal(date + " 12:34:56.500", false));
    // Scale 0 drops the half second and does not round up to 12:34:57.
    EXPECT_EQ(json_value_cell(parsed(at), column("timestamp_ltz", 0), 1000, 16),
              Cell::temporal(date + " 12:34:56", false));
    // 1500 means one hour ahead of UTC, so the instant is moved back 3600 seconds to bring the
    // local time to 12:34:56 again.
    EXPECT_EQ(json_value_cell(parsed(fmt::format("\"{}.5 1500\"", e.seconds - 3600)), column("timestamp_tz", 3),
                              1000, 16),
              Cell::temporal(date + " 12:34:56.500 +01:00", true));
  }
}

TEST(SnowflakeValues, TimestampsShowTheScaleAndRefuseWhatNoClockShows) {
  EXPECT_EQ(format_timestamp(1700000000, 123000000, 3), "2023-11-14 22:13:20.123");
  EXPECT_EQ(format_timestamp(-2, 500000000, 3), "1969-12-31 23:59:58.500");
  EXPECT_EQ(format_timestamp(-1, 0, 0), "1969-12-31 23:59:59");
  // Scales above 9 are held to nine digits, and negative ones show no fraction.
  EXPECT_EQ(format_timestamp(0, 123456789, 12), "1970-01-01 00:00:00.123456789");
  EXPECT_EQ(format_timestamp(0, 5, -1), "1970-01-01 00:00:00");
  // Nanoseconds of 1,000,000,000 or more stand for a leap second and are accepted at second 59,
  // shown as 60; at second 58, or from 2,000,000,000 on, the result is empty.
  EXPECT_EQ(format_timestamp(59, 1'500'000'000, 1), "1970-01-01 00:00:60.5");
  EXPECT_EQ(format_timestamp(58, 1'000'000'000, 0), std::nullopt);
  EXPECT_EQ(format_timestamp(59, 2'000'000'000, 0), std::nullopt);
  EXPECT_EQ(format_timestamp(INT64_MAX, 0, 0), std::nullopt);
  EXPECT_EQ(format_timestamp(INT64_MIN, 0, 0), std::nullopt);
  EXPECT_EQ(format_timestamp(-62135596800, 0, 0), "0001-01-01 00:00:00");
  EXPECT_EQ(format_timestamp(-62135596801, 0, 0), "0000-12-31 23:59:59");
  // The last second that can be shown; one more gives nothing. The lower end is tested the same
  // way below.
  EXPECT_EQ(format_timestamp(8210266876799, 0, 0), "+262142-12-31 23:59:59");
  EXPECT_EQ(format_timestamp(8210266876800, 0, 0), std::nullopt);
  EXPECT_EQ(format_timestamp(-8334601228800, 999999999, 9), "-262143-01-01 00:00:00.999999999");
  EXPECT_EQ(format_timestamp(-8334601228801, 0, 0), std::nullopt);
  // 6000 minutes are 360000 seconds, so the local time lands exactly on the upper end. Offset
  // hours may take three digits.
  EXPECT_EQ(format_timestamp_offset(8210266876799 - 6000 * 60, 999999999, 6000, 9),
            "+262142-12-31 23:59:59.999999999 +100:00");
  EXPECT_EQ(format_timestamp_offset(1700000000, 0, 0, 0), "2023-11-14 22:13:20 +00:00");
  EXPECT_EQ(format_timestamp_offset(1700000000, 0, -330, 0), "2023-11-14 16:43:20 -05:30");
  EXPECT_EQ(format_timestamp_offset(0, 0, 6000, 0), "1970-01-05 04:00:00 +100:00");
  // Turning this many minutes into seconds would overflow int64, so the result must be empty and
  // not a wrapped time.
  EXPECT_EQ(format_timestamp_offset(0, 0, INT64_MAX, 0), std::nullopt);
}

TEST(SnowflakeValues, ScaledIntegersPlaceThePoint) {
  struct Case {
    __int128 value;
    std::int64_t scale;
    std::string text;
  };
  // The lowest 128-bit value has no positive counterpart, so a formatter that merely negated it
  // would overflow. It has 39 digits, which leaves one before the point at scale 38.
  const __int128 big = static_cast<__int128>(-1) << 127;
  const Case cases[] = {
      {12345, 2, "123.45"},
      {-5, 2, "-0.05"},
      {7, 0, "7"},
      {-7, -3, "-7"},
      {1, 3, "0.001"},
      {big, 0, "-170141183460469231731687303715884105728"},
      {big, 38, "-1.70141183460469231731687303715884105728"},
      {5, 40, "5"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_scaled_integer(c.value, c.scale), c.text) << c.text;
}

TEST(SnowflakeValues, ResultAndCatalogTypeNames) {
  struct Case {
    RowType column;
    std::string name;
    bool numeric;
  };
  // A text length of 16,777,216, of 0 or none gives plain VARCHAR, while one less than that
  // maximum is spelled out. Missing numbers fall back to NUMBER(38,0) and to timestamp scale 0,
  // and time never shows its scale.
  const Case cases[] = {
      {{"A", "real", {}, {}, {}}, "FLOAT", true},
      {{"A", "text", 16'777'216, {}, {}}, "VARCHAR", false},
      {{"A", "text", 16'777'215, {}, {}}, "VARCHAR(16777215)", false},
      {{"A", "text", 0, {}, {}}, "VARCHAR", false},
      {{"A", "text", {}, {}, {}}, "VARCHAR", false},
      {{"A", "fixed", {}, {}, {}}, "NUMBER(38,0)", true},
      {{"A", "fixed", {}, 10, 2}, "NUMBER(10,2)", true},
      {{"A", "timestamp_ntz", {}, {}, 9}, "TIMESTAMP_NTZ(9)", false},
      {{"A", "timestamp_tz", {}, {}, {}}, "TIMESTAMP_TZ(0)", false},
      {{"A", "time", {}, {}, 9}, "TIME", false},
      {{"A", "variant", {}, {}, {}}, "VARIANT", false},
      {{"A", "", {}, {}, {}}, "", false},
  };
  std::vector<RowType> all;
  for (const Case& c : cases) {
    EXPECT_EQ(result_type_name(c.column), c.name);
    all.push_back(c.column);
  }
  const auto metas = result_columns(all);
  // Stops the test on a size mismatch, since the loop below indexes both lists together.
  ASSERT_EQ(metas.size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(metas[i], (ColumnMeta{"A", cases[i].name, cases[i].numeric}));
  }

  EXPECT_EQ(catalog_type_name("VARCHAR", 16'777'216, {}, {}, {}), "VARCHAR");
  EXPECT_EQ(catalog_type_name("VARCHAR", 16'777'215, {}, {}, {}), "VARCHAR(16777215)");
  EXPECT_EQ(catalog_type_name("TEXT", {}, {}, {}, {}), "VARCHAR");
  EXPECT_EQ(catalog_type_name("NUMBER", {}, {}, {}, {}), "NUMBER(38,0)");
  EXPECT_EQ(catalog_type_name("NUMBER", {}, 12, 3, {}), "NUMBER(12,3)");
  // Timestamps take their digits from the last argument, the datetime precision, and not from the
  // numeric scale.
  EXPECT_EQ(catalog_type_name("TIMESTAMP_LTZ", {}, {}, {}, 6), "TIMESTAMP_LTZ(6)");
  EXPECT_EQ(catalog_type_name("TIME", {}, {}, {}, {}), "TIME");
  // Catalog names are matched in upper case; a lower-case one comes back unchanged and its length
  // is ignored.
  EXPECT_EQ(catalog_type_name("varchar", 5, {}, {}, {}), "varchar");
  EXPECT_EQ(catalog_type_name("GEOGRAPHY", {}, {}, {}, {}), "GEOGRAPHY");
}

}  // namespace
}  // namespace cv::snowflake
