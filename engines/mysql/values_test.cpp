// Value, cell and column conversions, checked without a server.
#include "engines/mysql/values.hpp"

#include <iterator>
#include <limits>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace cv::mysql {
namespace {

// The parameters run type, charset, flags, while ColumnDesc holds flags before charset, so the
// return line swaps them; both are 16-bit, and a mix-up would compile silently. The default
// charset 45 is not the binary one (63), so codes such as 252 to 254 read as text types unless a
// case passes 63.
ColumnDesc column(std::uint8_t type, std::uint16_t charset = 45, std::uint16_t flags = 0,
                  std::uint8_t decimals = 0) {
  return ColumnDesc{"c", type, flags, charset, decimals};
}

// A LONGTEXT the server marks a JSON document, as MariaDB sends its JSON.
ColumnDesc json_text_column() {
  // Code 252 with charset 45 would be a plain "text" column; the mark alone turns its type name
  // and its cells into JSON.
  ColumnDesc c = column(252);
  c.json_format = true;
  return c;
}

// Up to 262144 bytes of text and the first 32 raw bytes of binary data, in the order text_limit,
// head_limit.
constexpr CellCut kGridCut{262144, 32};

// Type names and the numeric mark, by code, flags and character set.
TEST(MysqlTypeName, FollowsCodeFlagsAndCharset) {
  struct Case {
    ColumnDesc column;
    const char* name;
    // Expected from the type code alone: mysql_numeric_type sees no flags, so a bit or timestamp
    // column with the UNSIGNED flag still has to come out false.
    bool numeric;
  };
  const Case cases[] = {
      {column(0), "decimal", true},
      {column(3), "int", true},
      {column(3, 63, kUnsignedFlag), "int unsigned", true},
      {column(246, 63, kUnsignedFlag), "decimal unsigned", true},
      {column(13, 63, kUnsignedFlag), "year unsigned", true},
      {column(6), "unknown", false},
      {column(12), "datetime", false},
      {column(15, 63), "varbinary", false},
      {column(15), "varchar", false},
      // The server flags these unsigned too; they have no unsigned form.
      {column(16, 63, kUnsignedFlag), "bit", false},
      {column(7, 63, kUnsignedFlag), "timestamp", false},
      {column(17, 63, kUnsignedFlag), "timestamp", false},
      {column(245), "json", false},
      {column(252, 63), "blob", false},
      {column(252), "text", false},
      {json_text_column(), "json", false},
      {column(253, 63), "varbinary", false},
      {column(254, 63), "binary", false},
      {column(254), "char", false},
      {column(254, 45, kEnumFlag), "enum", false},
      {column(254, 45, kSetFlag), "set", false},
      {column(255, 63), "geometry", false},
      {column(242), "unknown", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mysql_type_name(c.column), c.name);
    EXPECT_EQ(mysql_numeric_type(c.column.type), c.numeric);
  }
}

TEST(MysqlResultColumns, DecodeNamesWithReplacement) {
  // These are bare ColumnDesc initialisers, so the third value is the flags and the fourth the
  // charset, unlike in column(). The byte 0xff can't occur in valid UTF-8 and becomes the three
  // bytes of U+FFFD, ef bf bd.
  const std::vector<ColumnDesc> columns{{"caf\xc3\xa9", 3, 0, 45, 0}, {"bad\xff", 253, 0, 45, 0}};
  const std::vector<ColumnMeta> meta = mysql_result_columns(columns);
  // Stops the test on a wrong size, since the lines below index the vector without a bounds check.
  ASSERT_EQ(meta.size(), 2u);
  EXPECT_EQ(meta[0], (ColumnMeta{"caf\xc3\xa9", "int", true}));
  EXPECT_EQ(meta[1], (ColumnMeta{"bad\xef\xbf\xbd", "varchar", false}));
}

// Text-protocol bytes become cells by their column.
TEST(MysqlBytesToCell, ChoosesTheCellByColumn) {
  struct Case {
    const char* name;
    ColumnDesc column;
    // A std::string with its own length, because binary rows hold zero bytes: "\x00\xff" taken as
    // a C string would end at once and be empty.
    std::string bytes;
    Cell cell;
  };
  const Case cases[] = {
      {"decimal stays exact", column(246), "12345678901234567890.123456789",
       Cell::number("12345678901234567890.123456789")},
      {"a bigint is a number", column(8), "-9223372036854775808", Cell::number("-9223372036854775808")},
      {"a datetime is temporal", column(12), "2024-03-07 09:05:00", Cell::temporal("2024-03-07 09:05:00", false)},
      {"a zero date shows as it comes", column(10), "0000-00-00", Cell::temporal("0000-00-00", false)},
      {"json", column(245), "{\"a\":1}", Cell::json("{\"a\":1}")},
      {"a text marked json is a document, its spaces kept", json_text_column(), " {\"a\" : 1.50} ",
       Cell::json(" {\"a\" : 1.50} ")},
      {"varchar text", column(253), "hello", Cell::text("hello")},
      {"varbinary", column(253, 63), std::string("\x00\xff", 2), binary_cell(std::string_view("\x00\xff", 2), 32)},
      {"blob with a text charset is text", column(252), "abc", Cell::text("abc")},
      {"bit(1)", column(16, 63), std::string("\x01", 1), Cell(Cell::Binary{1, "01"})},
      {"geometry is binary", column(255, 63), std::string("\x01\x02", 2), Cell(Cell::Binary{2, "0102"})},
      {"invalid UTF-8 is replaced", column(253), "a\xffz", Cell::text("a\xef\xbf\xbdz")},
      {"an unknown type reads as text", column(242), "v", Cell::text("v")},
      {"enum values are text", column(254, 45, kEnumFlag), "red", Cell::text("red")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No row comes near either limit of kGridCut (the longest text has 30 bytes, the longest
    // binary value 2), so a mismatch here is about the choice of cell and not about cutting.
    EXPECT_EQ(mysql_bytes_to_cell(c.column, c.bytes, kGridCut), c.cell);
  }
}

TEST(MysqlBytesToCell, CutsLongTextsOnACharacterBoundary) {
  // "é" is two bytes; a limit of 4 falls inside the third one.
  const std::string text = "\xc3\xa9\xc3\xa9\xc3\xa9";
  // Limit 5 covers two whole characters (4 bytes) and the first byte of the third. That half is
  // dropped, so 4 bytes stay and the cell carries the cut mark.
  EXPECT_EQ(mysql_bytes_to_cell(column(253), text, CellCut{5, 32}),
            Cell::text("\xc3\xa9\xc3\xa9", true));
  // The limit is inclusive: 6 bytes under a limit of 6 stay whole and unmarked.
  EXPECT_EQ(mysql_bytes_to_cell(column(253), text, CellCut{6, 32}), Cell::text(text));
  // A three-byte character straddling the limit is dropped whole.
  const std::string json = "[\"\xe2\x82\xac\xe2\x82\xac\"]";
  // Four bytes would be the bracket, the quote and two of the three bytes of the first euro sign,
  // so just 2 bytes are kept. The result no longer parses as JSON but remains a JSON cell, with
  // the cut mark.
  EXPECT_EQ(mysql_bytes_to_cell(column(245), json, CellCut{4, 32}), Cell::json("[\"", true));
  // Numbers and dates are never cut.
  EXPECT_EQ(mysql_bytes_to_cell(column(246), "123456", CellCut{2, 2}), Cell::number("123456"));
  // A long value is decoded only as far as the cut needs, invalid bytes included.
  const std::string big = std::string(10, '\xff') + std::string(100000, 'x');
  // The limit counts bytes after replacement, not source bytes: each 0xff grows to 3 bytes, so a
  // limit of 9 holds three replacement characters and not nine.
  const Cell cut = mysql_bytes_to_cell(column(253), big, CellCut{9, 32});
  EXPECT_EQ(cut, Cell::text("\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", true));
  // Binary keeps the head as hex and the whole length.
  EXPECT_EQ(mysql_bytes_to_cell(column(252, 63), std::string(100, '\x0a'), CellCut{262144, 2}),
            Cell(Cell::Binary{100, "0a0a"}));
  // No cut for exports.
  EXPECT_EQ(mysql_bytes_to_cell(column(253), std::string(300000, 'y'), CellCut{}),
            Cell::text(std::string(300000, 'y')));
}

// Prepared-statement values become cells.
TEST(MysqlValueToCell, FormatsTypedValues) {
  struct Case {
    const char* name;
    ColumnDesc column;
    // The alternative held matters as much as the number: 0.1f is stored as a float and has to
    // print as "0.1", whereas the same value widened to double would print as 0.10000000149011612.
    Value value;
    Cell cell;
  };
  // For floats, decimals of 2 or 6 fix the number of digits, while 0, 31 and 39 leave the shortest
  // text: 1234.5 with decimals 0 is not rounded to a whole number. For times, days fold into
  // hours: 34 days and 22 hours are 34 * 24 + 22 = 838.
  const Case cases[] = {
      {"null", column(3), NullValue{}, Cell::null()},
      {"signed", column(8), std::int64_t{-42}, Cell::number("-42")},
      {"unsigned max", column(8, 63, kUnsignedFlag), std::numeric_limits<std::uint64_t>::max(),
       Cell::number("18446744073709551615")},
      {"float 0.1", column(4), 0.1f, Cell::number("0.1")},
      {"double", column(5), 1234.5, Cell::number("1234.5")},
      {"large double stays positional", column(5), 1e21, Cell::number("1000000000000000000000")},
      {"infinity", column(5), std::numeric_limits<double>::infinity(), Cell::number("inf")},
      {"minus infinity", column(4), -std::numeric_limits<float>::infinity(), Cell::number("-inf")},
      {"nan", column(5), std::numeric_limits<double>::quiet_NaN(), Cell::number("NaN")},
      // A float of fixed decimals writes them all, as the server's text does.
      {"double(m,6)", column(5, 63, 0, 6), 0.0, Cell::number("0.000000")},
      {"float(m,2)", column(4, 63, 0, 2), 0.01f, Cell::number("0.01")},
      {"float(m,2) negative", column(4, 63, 0, 2), -99999.99f, Cell::number("-99999.99")},
      {"double of any decimals", column(5, 63, 0, 31), 0.1, Cell::number("0.1")},
      {"float of any decimals", column(4, 63, 0, 39), 16777216.0f, Cell::number("16777216")},
      // "0" would read back as the year 2000.
      {"year zero", column(13, 63, kUnsignedFlag), std::uint64_t{0}, Cell::number("0000")},
      {"year", column(13, 63, kUnsignedFlag), std::uint64_t{1901}, Cell::number("1901")},
      {"signed year zero", column(13), std::int64_t{0}, Cell::number("0000")},
      {"date", column(10), DateValue{2024, 3, 7, 0, 0, 0, 0}, Cell::temporal("2024-03-07", false)},
      {"datetime(3)", column(12, 63, 0, 3), DateValue{2024, 3, 7, 9, 5, 0, 250000},
       Cell::temporal("2024-03-07 09:05:00.250", false)},
      {"midnight datetime keeps its time", column(12), DateValue{2024, 3, 7, 0, 0, 0, 0},
       Cell::temporal("2024-03-07 00:00:00", false)},
      {"datetime(2) without micros", column(12, 63, 0, 2), DateValue{2024, 3, 7, 1, 2, 3, 0},
       Cell::temporal("2024-03-07 01:02:03.00", false)},
      {"datetime(6) small micros", column(12, 63, 0, 6), DateValue{2024, 3, 7, 1, 2, 3, 5},
       Cell::temporal("2024-03-07 01:02:03.000005", false)},
      {"datetime(3) truncates micros", column(18, 63, 0, 3), DateValue{2024, 3, 7, 1, 2, 3, 123456},
       Cell::temporal("2024-03-07 01:02:03.123", false)},
      {"decimals above 6 are capped", column(12, 63, 0, 31), DateValue{2024, 3, 7, 1, 2, 3, 7},
       Cell::temporal("2024-03-07 01:02:03.000007", false)},
      {"zero datetime", column(12), DateValue{}, Cell::temporal("0000-00-00 00:00:00", false)},
      {"negative time", column(11), TimeValue{true, 34, 22, 59, 59, 0}, Cell::temporal("-838:59:59", false)},
      {"five hours", column(11), TimeValue{false, 0, 5, 0, 0, 0}, Cell::temporal("05:00:00", false)},
      {"time(1)", column(11, 63, 0, 1), TimeValue{false, 4, 4, 30, 0, 500000},
       Cell::temporal("100:30:00.5", false)},
      {"bytes by column", column(246), std::string("1.50"), Cell::number("1.50")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mysql_value_to_cell(c.column, c.value, kGridCut), c.cell);
  }
}

// The texts of dates and times as the formatting library writes them from
// the same patterns: the yardstick of the hand-written ones.
std::string reference_fraction(std::uint32_t micros, std::uint8_t decimals) {
  // For dates and times, 31 and 39 simply mean six digits, as microseconds hold no more; the float
  // columns treat the same numbers differently.
  const unsigned digits = decimals > 6 ? 6 : decimals;
  if (digits == 0) return {};
  // Drops the digits the column doesn't show, by truncation and not rounding. With 3 digits the
  // divisor reaches 1000, and 250000 becomes ".250"; with 2 it is 10000, and 123456 becomes ".12".
  // The width pads with zeros but never shortens, so an out-of-range 4294967295 at six digits
  // keeps all ten.
  std::uint32_t divisor = 1;
  for (unsigned i = digits; i < 6; ++i) divisor *= 10;
  return fmt::format(".{:0{}}", micros / divisor, digits);
}

// The column decides the shape here, not the value: a midnight datetime keeps " 00:00:00", and the
// fraction has as many digits as the column's decimals, even when it is zero.
std::string reference_cell_text(const ColumnDesc& c, const DateValue& d) {
  std::string out = fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
  // Types 10 and 14 show the date alone, even if the value carries a time: 2024-02-29 12:00 gives
  // "2024-02-29".
  if (c.type == 10 || c.type == 14) return out;
  fmt::format_to(std::back_inserter(out), " {:02}:{:02}:{:02}", d.hour, d.minute, d.second);
  return out + reference_fraction(d.micros, c.decimals);
}

std::string reference_cell_text(const ColumnDesc& c, const TimeValue& t) {
  // Widened before multiplying, because the largest day count in the samples gives 4294967295 * 24
  // + 255 = 103079215335 hours, far beyond 32 bits.
  const std::uint64_t hours = std::uint64_t{t.days} * 24 + t.hours;
  // The sign is written apart from the hours, so it survives when they are zero: minus one
  // microsecond in a column without decimals reads "-00:00:00".
  return fmt::format("{}{:02}:{:02}:{:02}", t.negative ? "-" : "", hours, t.minutes, t.seconds) +
         reference_fraction(t.micros, c.decimals);
}

// Without a column the value alone sets the shape. All-zero time fields leave a bare date, so a
// midnight datetime loses its time here, while one microsecond is enough to bring back the time
// and a six-digit fraction.
std::string reference_text(const DateValue& d) {
  std::string out = fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
  if (d.hour == 0 && d.minute == 0 && d.second == 0 && d.micros == 0) return out;
  fmt::format_to(std::back_inserter(out), " {:02}:{:02}:{:02}", d.hour, d.minute, d.second);
  if (d.micros != 0) fmt::format_to(std::back_inserter(out), ".{:06}", d.micros);
  return out;
}

// Hours take at least three digits here against two in the cell text, so five hours read
// "005:00:00" and not "05:00:00". The sign stands before the padding, and the fraction appears
// just when it is not zero.
std::string reference_text(const TimeValue& t) {
  const std::uint64_t hours = std::uint64_t{t.days} * 24 + t.hours;
  std::string out = fmt::format("{}{:03}:{:02}:{:02}", t.negative ? "-" : "", hours, t.minutes, t.seconds);
  if (t.micros != 0) fmt::format_to(std::back_inserter(out), ".{:06}", t.micros);
  return out;
}

// Years 0001 and 9999, zero dates, the six fraction widths, negative and
// long times, and field values past their ranges (a server's bytes are not
// trusted), each through the cell and the plain text; then a seeded sample.
TEST(MysqlTemporalText, SameTextAsTheFormattingLibrary) {
  const std::uint8_t kTemporalTypes[] = {7, 10, 12, 14, 17, 18};
  std::vector<DateValue> dates = {
      {},
      {1, 1, 1, 0, 0, 0, 0},
      {9999, 12, 31, 23, 59, 59, 999999},
      {2024, 0, 0, 0, 0, 0, 0},
      {0, 0, 0, 0, 0, 0, 1},
      {2024, 2, 29, 12, 0, 0, 500000},
      {65535, 255, 255, 255, 255, 255, 4294967295u},
      {10, 3, 7, 0, 0, 1, 0},
  };
  std::vector<TimeValue> times = {
      {},
      {true, 0, 0, 0, 0, 1},
      {true, 34, 22, 59, 59, 0},
      {false, 34, 22, 59, 59, 999999},
      {true, 0, 0, 0, 1, 0},
      {false, 4294967295u, 255, 255, 255, 4294967295u},
      {false, 0, 100, 7, 8, 10},
  };
  // A fixed seed makes a failure repeatable. Braced lists evaluate left to right, so the draws
  // below fall in a defined order; adding, removing or moving one changes the rest of the sample.
  std::mt19937 random(65);
  for (int i = 0; i < 3000; ++i) {
    // Every other one in whole milliseconds, whose last digits are zeros.
    const auto micros = static_cast<std::uint32_t>(random() % 1000000);
    // Months from 0 to 12 and days from 0 to 31 bring in partly zero dates and impossible ones
    // such as 31 February; they are to be written out as they are, not checked against a calendar.
    dates.push_back({static_cast<std::uint16_t>(random() % 10000), static_cast<std::uint8_t>(random() % 13),
                     static_cast<std::uint8_t>(random() % 32), static_cast<std::uint8_t>(random() % 24),
                     static_cast<std::uint8_t>(random() % 60), static_cast<std::uint8_t>(random() % 60),
                     i % 2 == 0 ? micros : micros / 1000 * 1000});
    // Zero microseconds are forced in about a third of the times, so the plain text without a
    // fraction is covered too; a draw from a million values would hardly ever hit it.
    times.push_back({random() % 2 == 0, static_cast<std::uint32_t>(random() % 35), static_cast<std::uint8_t>(random() % 24),
                     static_cast<std::uint8_t>(random() % 60), static_cast<std::uint8_t>(random() % 60),
                     static_cast<std::uint32_t>(random() % 3 == 0 ? 0 : random() % 1000000)});
  }
  for (std::uint8_t decimals : {0, 1, 2, 3, 4, 5, 6, 31, 39}) {
    for (const DateValue& d : dates) {
      for (std::uint8_t type : kTemporalTypes) {
        const ColumnDesc c = column(type, 63, 0, decimals);
        // ASSERT ends the test at the first mismatch; with 3008 dates, 6 types and 9 decimals, one
        // wrong pattern could otherwise print up to 162432 failures. The type is streamed as an
        // int because a std::uint8_t would print as a character.
        ASSERT_EQ(mysql_value_to_cell(c, d, kGridCut), Cell::temporal(reference_cell_text(c, d), false))
            << reference_cell_text(c, d) << " type " << int{type} << " decimals " << int{decimals};
      }
    }
    for (const TimeValue& t : times) {
      for (std::uint8_t type : {std::uint8_t{11}, std::uint8_t{19}}) {
        const ColumnDesc c = column(type, 63, 0, decimals);
        ASSERT_EQ(mysql_value_to_cell(c, t, kGridCut), Cell::temporal(reference_cell_text(c, t), false))
            << reference_cell_text(c, t) << " decimals " << int{decimals};
      }
    }
  }
  for (const DateValue& d : dates) ASSERT_EQ(mysql_cell_text(Row{d}, 0), reference_text(d));
  for (const TimeValue& t : times) ASSERT_EQ(mysql_cell_text(Row{t}, 0), reference_text(t));
  // Four digits are a minimum, so 99 becomes "0099" and 65535 keeps its five. Each year goes in
  // both unsigned and signed, which have to give the same text.
  for (std::uint64_t year : {0u, 1u, 99u, 1901u, 2155u, 9999u, 65535u}) {
    EXPECT_EQ(mysql_value_to_cell(column(13, 63, kUnsignedFlag), year, kGridCut),
              Cell::number(fmt::format("{:04}", year)));
    EXPECT_EQ(mysql_value_to_cell(column(13), static_cast<std::int64_t>(year), kGridCut),
              Cell::number(fmt::format("{:04}", year)));
  }
  // The minus sign counts towards the width of four, which leaves three digits.
  EXPECT_EQ(mysql_value_to_cell(column(13), std::int64_t{-5}, kGridCut), Cell::number("-005"));
}

TEST(MysqlCellText, ReadsValuesByThemselves) {
  const Row row{NullValue{},
                std::string("text"),
                std::int64_t{-7},
                std::uint64_t{7},
                DateValue{2024, 3, 7, 0, 0, 0, 0},
                DateValue{2024, 3, 7, 9, 5, 0, 250000},
                TimeValue{false, 0, 5, 0, 0, 0},
                TimeValue{true, 34, 22, 59, 59, 0},
                TimeValue{false, 0, 12, 0, 0, 500000},
                std::string("a\xff"),
                1.5};
  // NULL and an index past the end give the same empty optional, so a caller can't tell them apart
  // by the result.
  EXPECT_EQ(mysql_cell_text(row, 0), std::nullopt);
  EXPECT_EQ(mysql_cell_text(row, 1), "text");
  EXPECT_EQ(mysql_cell_text(row, 2), "-7");
  EXPECT_EQ(mysql_cell_text(row, 3), "7");
  EXPECT_EQ(mysql_cell_text(row, 4), "2024-03-07");
  // Six digits, since no column with its decimals is at hand; as a cell of a datetime(3) column
  // the same value ends in ".250".
  EXPECT_EQ(mysql_cell_text(row, 5), "2024-03-07 09:05:00.250000");
  EXPECT_EQ(mysql_cell_text(row, 6), "005:00:00");
  EXPECT_EQ(mysql_cell_text(row, 7), "-838:59:59");
  EXPECT_EQ(mysql_cell_text(row, 8), "012:00:00.500000");
  EXPECT_EQ(mysql_cell_text(row, 9), "a\xef\xbf\xbd");
  EXPECT_EQ(mysql_cell_text(row, 10), "1.5");
  EXPECT_EQ(mysql_cell_text(row, 11), std::nullopt);  // past the end
}

TEST(MysqlCellInt, AcceptsOnlyPlainIntegers) {
  struct Case {
    Value value;
    std::int64_t expected;
  };
  // Out-of-range numbers give 0 and are not clamped to the nearest limit. The minimum has to parse
  // although its digits without the sign, 9223372036854775808, are one above the maximum. A 0 may
  // also be a real value, as "-0" shows, so it doesn't prove a failure.
  const Case cases[] = {
      {std::string("007"), 7},
      {std::string("-0"), 0},
      {std::string("+12"), 12},
      {std::string("-9223372036854775808"), std::numeric_limits<std::int64_t>::min()},
      {std::string("9223372036854775807"), std::numeric_limits<std::int64_t>::max()},
      {std::string("9223372036854775808"), 0},
      {std::string("99999999999999999999999"), 0},
      {std::string(""), 0},
      {std::string("-"), 0},
      {std::string("12a"), 0},
      {std::string("1.5"), 0},
      {std::string(" 1"), 0},
      {std::int64_t{42}, 42},
      {NullValue{}, 0},
  };
  for (const Case& c : cases) {
    // Labels the case with the value's own text; NULL has none, hence the fallback.
    SCOPED_TRACE(mysql_cell_text(Row{c.value}, 0).value_or("NULL"));
    EXPECT_EQ(mysql_cell_int(Row{c.value}, 0), c.expected);
  }
  EXPECT_EQ(mysql_cell_int(Row{}, 3), 0);
}

TEST(SplitAccountName, SplitsAtTheLastAt) {
  EXPECT_EQ(split_account_name("reader@%"), (std::pair<std::string, std::optional<std::string>>{"reader", "%"}));
  // Splitting at the last "@" lets the name itself contain one: "a@b" with host "c", not "a" with
  // "b@c".
  EXPECT_EQ(split_account_name("a@b@c"), (std::pair<std::string, std::optional<std::string>>{"a@b", "c"}));
  // A trailing "@" gives a host that is present but empty, which differs from the missing host of
  // "plain" below; code that tests the optional sees the two apart.
  EXPECT_EQ(split_account_name("role@"), (std::pair<std::string, std::optional<std::string>>{"role", ""}));
  EXPECT_EQ(split_account_name("plain"), (std::pair<std::string, std::optional<std::string>>{"plain", std::nullopt}));
}

}  // namespace
}  // namespace cv::mysql
