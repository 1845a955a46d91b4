/*
 * Holds the comparison helpers to tables of literal cases, most tests looping over a table of
 * their own and printing the row that failed. No test shares state or a fixture with another, so
 * their order is free. The first ones fix the building blocks: canonical numbers and times, bytes
 * read as text, and the numbers of a BIT. Later ones pass whole cells through cells_equal under
 * several options, then check the text a sync writes per dialect and the span of an interval.
 */
#include "core/compare/compare_values.hpp"

#include <gtest/gtest.h>

#include "core/dialect/sql_dialect.hpp"
#include "core/json/writer.hpp"

namespace cv {
namespace {

// A text that is no plain decimal gives none instead of a guess: the empty text, a lone point, two
// points, hex digits, trailing letters and NaN. The sign of a zero is dropped, so -0.0 and 0 meet
// as one text.
TEST(CanonicalNumber, WritesOnePlainDecimalPerValue) {
  // The zero counts follow from moving the point: -1.7976931348623157e308 has 16 digits after its
  // point, so 308 - 16 = 292 zeros follow them, and 5e-324 puts 323 zeros between the point and
  // the 5.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"42", "42"},        {"42.0", "42"},      {"+042.000", "42"},  {"4.2e1", "42"},
      {"1e3", "1000"},     {"-0", "0"},         {"-0.0", "0"},       {"  -12.50 ", "-12.5"},
      {".5", "0.5"},       {"5.", "5"},         {"0007", "7"},       {"-1.5E-2", "-0.015"},
      {"", std::nullopt},  {".", std::nullopt}, {"1.2.3", std::nullopt}, {"NaN", std::nullopt},
      {"1e999", std::nullopt}, {"0x10", std::nullopt}, {"12a", std::nullopt},
      // Written with an exponent by one engine and in full by another.
      {"1e300", "1" + std::string(300, '0')}, {"-1.7976931348623157e308", "-17976931348623157" + std::string(292, '0')},
      {"1.25e-3", "0.00125"}, {"5e-324", "0." + std::string(323, '0') + "5"}, {"12.5e+1", "125"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(canonical_number(text), expected) << text;
  }
}

// Bytes read as the text they spell in a MySQL-family character set.
TEST(BinaryAsText, ReadsTheBytesInTheColumnsCharacterSet) {
  struct Case {
    const char* charset;
    // The size of the whole value in bytes, then the hex of the bytes held. The two must agree for
    // a whole value: {3, "e9"} claims three bytes and holds one, so it counts as shortened and
    // gives no text.
    Cell::Binary bytes;
    // None where the bytes spell no text of the set. The byte e9 alone is an unfinished UTF-8
    // sequence, yet it is a whole letter in latin1; in latin2 it is not read, being outside ASCII.
    // Both 6100 and 0061 hold a NUL.
    std::optional<std::string> text;
  } cases[] = {
      {"", {2, "c3a9"}, "\u00e9"},
      {"utf8mb4", {1, "e9"}, std::nullopt},
      {"utf8mb3", {3, "e282ac"}, "\u20ac"},
      {"latin1", {1, "e9"}, "\u00e9"},
      {"latin1", {2, "c3a9"}, "\u00c3\u00a9"},
      // cp1252's letters, and the bytes it leaves unassigned as C1 controls.
      {"latin1", {4, "809f8190"}, "\u20ac\u0178\u0081\u0090"},
      {"latin1", {3, "61ff41"}, "a\u00ffA"},
      {"latin1", {2, "6100"}, std::nullopt},
      {"ascii", {2, "7a41"}, "zA"},
      {"ascii", {1, "e9"}, std::nullopt},
      {"latin2", {2, "6162"}, "ab"},
      {"latin2", {1, "e9"}, std::nullopt},
      {"ucs2", {2, "0061"}, std::nullopt},
      {"latin1", {3, "e9"}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Several rows share a character set, so the message needs the hex as well to tell which one
    // failed.
    EXPECT_EQ(binary_as_text(Cell(c.bytes), c.charset), c.text) << c.charset << " " << c.bytes.head_hex;
  }
  // A text cell is refused even when its characters look like hex digits: only a binary cell is
  // decoded.
  EXPECT_EQ(binary_as_text(Cell::text("e9"), "latin1"), std::nullopt);
}

// A BIT's bytes and the number they spell, both ways.
TEST(BitsNumber, ReadsAndWritesTheBitsOfANumber) {
  // The expected texts use the fewest whole bytes: 15 still takes two hex digits, and 256 needs a
  // second byte. The largest number accepted is 2^64 - 1, eight bytes of ff; one more gives none,
  // as do a sign and a fraction.
  const std::pair<const char*, std::optional<std::string>> numbers[] = {
      {"0", "\\x00"},   {"1", "\\x01"},       {"2", "\\x02"},    {"15", "\\x0f"},
      {"256", "\\x0100"}, {"18446744073709551615", "\\xffffffffffffffff"},
      {"18446744073709551616", std::nullopt}, {"-1", std::nullopt}, {"2.5", std::nullopt}, {"", std::nullopt},
      {"+2", std::nullopt},
  };
  for (const auto& [number, bits] : numbers) {
    EXPECT_EQ(number_bits(number), bits) << number;
    // Turns the expected text back into a cell: without the two characters of the prefix, two hex
    // digits make a byte, so \x0100 gives (6 - 2) / 2 = 2 bytes. Rows that expect none have
    // nothing to read back and are skipped.
    if (bits) EXPECT_EQ(bits_number(Cell::Binary{(bits->size() - 2) / 2, bits->substr(2)}), number) << number;
  }
  // Reading accepts more than writing produces: no bytes at all read as 0, though 0 is written as
  // one byte.
  EXPECT_EQ(bits_number(Cell::Binary{0, ""}), "0");
  // A leading zero byte adds nothing to the number, so a wider BIT still meets a narrower one of
  // the same value.
  EXPECT_EQ(bits_number(Cell::Binary{2, "000f"}), "15");
  // Past 64 bits, or shortened.
  EXPECT_EQ(bits_number(Cell::Binary{9, "010000000000000000"}), std::nullopt);
  EXPECT_EQ(bits_number(Cell::Binary{4, "0102"}), std::nullopt);
}

TEST(CanonicalTemporal, MovesOffsetsToUtcAndTrimsFractions) {
  // An offset is subtracted, which can cross a day or a year: 01:30 at +0200 becomes 23:30 on the
  // leap day before, and 23:00 at -01:30 becomes 00:30 on the next New Year's Day. Years BC shift
  // by one because 1 BC is year 0000, so 44 BC is -0043. A negative time loses its sign only when
  // it is zero. Impossible values such as 2024-02-30 or -01:60:00 come back as they were.
  const std::pair<const char*, const char*> cases[] = {
      {"2024-03-01T10:00:00+02:00", "2024-03-01 08:00:00"},
      {"2024-03-01 08:00:00.000", "2024-03-01 08:00:00"},
      {"2024-03-01 08:00:00+00", "2024-03-01 08:00:00"},
      {"2024-03-01 01:30:00+0200", "2024-02-29 23:30:00"},
      {"2023-12-31 23:00:00-01:30", "2024-01-01 00:30:00"},
      {"2024-03-01T08:00:00Z", "2024-03-01 08:00:00"},
      {"2024-03-01 08:00:00.123456789", "2024-03-01 08:00:00.123456789"},
      {"2024-03-01", "2024-03-01"},
      {"10:15:30.250", "10:15:30.25"},
      {" 10:15:30 ", "10:15:30"},
      {"2024-02-30", "2024-02-30"},
      {"yesterday", "yesterday"},
      {"0044-03-15 BC", "-0043-03-15"},
      {"0001-01-01 12:00:00 BC", "0000-01-01 12:00:00"},
      {"4713-11-24T00:00:00+00:00 BC", "-4712-11-24T00:00:00+00:00"},
      // MySQL-family TIMEs below zero and past a day, of any precision.
      {"-01:00:00.000", "-01:00:00"},
      {"838:59:59.000000", "838:59:59"},
      {"-100:00:00.500", "-100:00:00.5"},
      {"025:00:00", "25:00:00"},
      {"-00:00:00.000", "00:00:00"},
      {"-00:00:01", "-00:00:01"},
      {"24:00:00", "24:00:00"},
      {"-01:60:00", "-01:60:00"},
      {"-01:00:00+02", "-01:00:00+02"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(canonical_temporal(text), expected) << text;
  }
}

TEST(CellsEqual, PairsValuesTwoEnginesDeliverDifferently) {
  const ValueCompareOptions exact;
  ValueCompareOptions tolerant;
  tolerant.tolerance = 0.0001;
  ValueCompareOptions half;
  // 0.5, 1 and 1.5 are all exact in binary, so the difference lands right on the bound and
  // rounding cannot decide the inclusive case.
  half.tolerance = 0.5;
  ValueCompareOptions spaces;
  spaces.ignore_whitespace = true;
  ValueCompareOptions cases_off;
  cases_off.ignore_case = true;
  struct Case {
    const char* name;
    ValueCompareOptions options;
    Cell a;
    Cell b;
    bool equal;
  };
  // Where the kinds differ, some pairs stand in both orders, because neither side may be favoured:
  // maybe spells no boolean and must not pass for false, whichever side it is on. Equal heads of a
  // 300-byte value still differ, since only two bytes of it are known.
  const Case cases[] = {
      {"null only equals null", exact, Cell::null(), Cell::null(), true},
      {"null against a value", exact, Cell::null(), Cell::text(""), false},
      {"a value against null", exact, Cell::number("0"), Cell::null(), false},
      {"number forms", exact, Cell::number("+042.000"), Cell::number("4.2e1"), true},
      {"number against text", exact, Cell::number("42"), Cell::text("42.0"), true},
      {"close numbers are exact by default", exact, Cell::number("0.1"), Cell::number("0.10000001"), false},
      {"tolerance", tolerant, Cell::number("0.1"), Cell::number("0.10000001"), true},
      {"tolerance bound is inclusive", half, Cell::number("1"), Cell::number("1.5"), true},
      {"NaN compares as text", exact, Cell::number("NaN"), Cell::text("NaN"), true},
      {"NaN text ignoring case", cases_off, Cell::number("NaN"), Cell::text("nan"), true},
      {"zoned against naive", exact, Cell::temporal("2024-03-01T10:00:00+02:00", true),
       Cell::temporal("2024-03-01 08:00:00", false), true},
      {"date against text", exact, Cell::temporal("2024-03-01", false), Cell::text("2024-03-01"), true},
      {"time fractions", exact, Cell::temporal("10:15:30.250", false), Cell::temporal("10:15:30.25", false), true},
      {"JSON key order", exact, Cell::json(R"({"a":1,"b":[1,2]})"), Cell::json(R"({"b":[1,2],"a":1})"), true},
      {"JSON 1 is not 1.0", exact, Cell::json(R"({"a":1})"), Cell::json(R"({"a":1.0})"), false},
      {"JSON against text", exact, Cell::json("[1, 2]"), Cell::text("[1,2]"), true},
      {"unparsable JSON as text", exact, Cell::json("{oops"), Cell::text("{oops"), true},
      {"bool true against 1", exact, Cell::boolean(true), Cell::number("1"), true},
      {"bool true against yes", exact, Cell::boolean(true), Cell::text("yes"), true},
      {"bool true against T", exact, Cell::boolean(true), Cell::text(" T "), true},
      {"bool false against maybe", exact, Cell::boolean(false), Cell::text("maybe"), false},
      {"maybe against bool false", exact, Cell::text("maybe"), Cell::boolean(false), false},
      {"tinyint against bool", exact, Cell::number("0"), Cell::boolean(false), true},
      {"binary lengths differ", exact, Cell::Binary{3, "aabbcc"}, Cell::Binary{4, "aabbcc"}, false},
      {"binary equal", exact, Cell::Binary{3, "aabbcc"}, Cell::Binary{3, "aabbcc"}, true},
      {"binary heads shorter than the value", exact, Cell::Binary{300, "aabb"}, Cell::Binary{300, "aabb"}, false},
      {"bytes against the text they spell", exact, Cell::Binary{1, "70"}, Cell::text("p"), true},
      {"a text against the bytes it holds", exact, Cell::text("\u00e9"), Cell::Binary{2, "c3a9"}, true},
      {"bytes against their hex text", exact, Cell::Binary{1, "70"}, Cell::text("\\x70"), false},
      {"bytes against another text", exact, Cell::Binary{2, "6162"}, Cell::text("ab "), false},
      {"bytes that are no UTF-8", exact, Cell::Binary{1, "ff"}, Cell::text("\xff"), false},
      {"a binary head against a text", exact, Cell::Binary{300, "7070"}, Cell::text("pp"), false},
      {"cut texts never equal", exact, Cell::text("abc", true), Cell::text("abc", true), false},
      {"whitespace collapsed", spaces, Cell::text("two  words "), Cell::text("two words"), true},
      {"whitespace counts by default", exact, Cell::text("two  words "), Cell::text("two words"), false},
      {"Unicode lower case", cases_off, Cell::text("ÄRGER"), Cell::text("ärger"), true},
      {"lower case is no case folding", cases_off, Cell::text("STRASSE"), Cell::text("Straße"), false},
      {"case counts by default", exact, Cell::text("A"), Cell::text("a"), false},
      {"unsupported by display text", exact, Cell::unsupported("point", "(1,2)"), Cell::text("(1,2)"), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cells_equal(c.options, c.a, c.b), c.equal) << c.name;
  }
}

TEST(CellsEqual, ALongTextDifferingInItsLastByteDiffers) {
  // 10 MiB of text, so a comparison that stopped at some shorter prefix would miss the changed
  // last byte.
  std::string a(10u * 1024u * 1024u, 'x');
  std::string b = a;
  b.back() = 'y';
  EXPECT_FALSE(cells_equal({}, Cell::text(a), Cell::text(b)));
  // Long texts that are whole must still be equal; only cells marked as cut never are.
  EXPECT_TRUE(cells_equal({}, Cell::text(a), Cell::text(a)));
}

TEST(TargetValueText, WritesZonedTimesInUtcOnlyWhereTheTargetWantsThem) {
  // The second argument marks the value as an instant with a zone; the MySQL text below is moved
  // to UTC, while PostgreSQL's keeps the offset.
  const Cell zoned = Cell::temporal("2024-03-01 10:00:00+02:00", true);
  EXPECT_EQ(target_value_text(mysql_dialect(), zoned), "2024-03-01 08:00:00");
  EXPECT_EQ(target_value_text(postgres_dialect(), zoned), "2024-03-01 10:00:00+02:00");
  // A text that cannot be read as a time is passed on unchanged, not dropped or turned into NULL.
  EXPECT_EQ(target_value_text(mysql_dialect(), Cell::temporal("not a time", true)), "not a time");
  EXPECT_EQ(target_value_text(postgres_dialect(), Cell::boolean(true)), "1");
  EXPECT_EQ(target_value_text(sqlite_dialect(), Cell::boolean(false)), "0");
  // None stands for SQL NULL, which keeps it apart from an empty text.
  EXPECT_EQ(target_value_text(sqlite_dialect(), Cell::null()), std::nullopt);
  EXPECT_EQ(target_value_text(sqlite_dialect(), Cell::Binary{2, "0aff"}), "\\x0aff");
}

// Where both sides keep each value's storage class (SQLite), a value of
// another kind differs however it reads, and so does a number written
// otherwise; elsewhere the kinds meet by their values.
TEST(CellsEqual, StorageClassesKeptOnBothSidesDecide) {
  ValueCompareOptions classes;
  classes.storage_classes = true;
  const ValueCompareOptions values;
  const struct {
    Cell a, b;
    // The result expected with default options, then the one with storage classes kept. The number
    // 1 against 1.0 is equal by value but not by class, as the two are written differently.
    bool by_value, by_class;
  } cases[] = {
      {Cell::number("1"), Cell::text("1"), true, false},
      {Cell::number("1"), Cell::number("1.0"), true, false},
      {Cell::text("1"), Cell::Binary{1, "31"}, true, false},
      {Cell::text("a"), Cell::text("a"), true, true},
      {Cell::number("2.5"), Cell::number("2.5"), true, true},
      {Cell::null(), Cell::text(""), false, false},
      // Texts either way, as the declared types show them: their bytes decide.
      {Cell::temporal("2024-02-29", false), Cell::text("2024-02-29"), true, true},
      {Cell::temporal("2024-03-01 10:00:00+02:00", true), Cell::temporal("2024-03-01 08:00:00", false), true, false},
      {Cell::json("{\"a\":1}"), Cell::json("{\"a\": 1}"), true, false},
      {Cell::boolean(true), Cell::number("1"), true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cells_equal(values, c.a, c.b), c.by_value) << json::to_json(c.a) << " " << json::to_json(c.b);
    EXPECT_EQ(cells_equal(classes, c.a, c.b), c.by_class) << json::to_json(c.a) << " " << json::to_json(c.b);
  }
  // A tolerance still compares numbers by value.
  classes.tolerance = 0.5;
  // The same pair is unequal by class in the table above; with a tolerance set, their difference
  // of 0 decides.
  EXPECT_TRUE(cells_equal(classes, Cell::number("1"), Cell::number("1.0")));
}

// The span PostgreSQL's comparison weighs an interval by, from the text
// its engine writes; a text of any other form has none.
TEST(IntervalSpan, WeighsAMonthAsThirtyDaysAndADayAsTwentyFourHours) {
  // Microseconds in an hour: 3600 seconds of 1,000,000 each.
  constexpr std::int64_t kHour = 3'600'000'000;
  // 1 year 2 mons -3 days is 360 + 60 - 3 = 417 days, and 5 minutes 6.5 seconds are 306,500,000
  // microseconds. The microseconds never go below zero: -22:00:00 borrows a day and becomes -1 day
  // plus 2 hours. The two longest times are the ends of a signed 64-bit count of microseconds.
  // Units must come before the time, and a seventh fraction digit is refused.
  const std::pair<const char*, std::optional<IntervalSpan>> cases[] = {
      {"1 day", IntervalSpan{1, 0}},
      {"24:00:00", IntervalSpan{1, 0}},
      {"1 mon", IntervalSpan{30, 0}},
      {"30 days", IntervalSpan{30, 0}},
      {"1 year", IntervalSpan{360, 0}},
      {"1 year 2 mons -3 days +04:05:06.5", IntervalSpan{417, 4 * kHour + 306'500'000}},
      {"-1 days +02:00:00", IntervalSpan{-1, 2 * kHour}},
      {"-22:00:00", IntervalSpan{-1, 2 * kHour}},
      {"00:00:00", IntervalSpan{0, 0}},
      {"-00:00:00.000001", IntervalSpan{-1, 24 * kHour - 1}},
      {"1 mon -1 days 00:00:00.000001", IntervalSpan{29, 1}},
      {"2562047788:00:54.775807", IntervalSpan{106751991, 14'454'775'807}},
      {"-178956970 years -8 mons -2147483648 days -2562047788:00:54.775808",
       IntervalSpan{-64424509440 - 2147483648 - 106751992, 24 * kHour - 14'454'775'808}},
      {"", std::nullopt},
      {"1", std::nullopt},
      {"1 week", std::nullopt},
      {"P1D", std::nullopt},
      {"@ 1 day", std::nullopt},
      {"1 day 1 day", IntervalSpan{2, 0}},
      {"10:00", std::nullopt},
      {"10:00:00 1 day", std::nullopt},
      {"10:00:00.1234567", std::nullopt},
      {"+-1:00:00", std::nullopt},
  };
  for (const auto& [text, span] : cases) {
    SCOPED_TRACE(text);
    const std::optional<IntervalSpan> got = interval_span(text);
    // Stops the test on a mismatch, so the reads below never touch an empty expected span; once
    // this holds, checking one of the two is enough.
    ASSERT_EQ(got.has_value(), span.has_value());
    if (got) {
      EXPECT_EQ(got->days, span->days);
      EXPECT_EQ(got->micros, span->micros);
    }
  }
}

}  // namespace
}  // namespace cv
