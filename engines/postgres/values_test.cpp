/*
 * Builds PostgreSQL binary values byte by byte, hands them to the field decoder and compares the
 * cells that come back. The small functions at the top write the big-endian wire layouts, and
 * tables of named rows pair each payload with its expected cell, so a new case is usually one more
 * row. Payloads that do not fit their type are expected to give an unsupported cell that carries
 * the type's name. Built-in types are looked up by oid, while others are assembled by hand with
 * their element, base or field types. The last tests cover column headings and the set of native
 * types.
 */
#include "engines/postgres/values.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>

namespace cv::postgres {
namespace {

// The first number is the longest text, in bytes, that a cell keeps; the second is how many
// leading bytes of a binary value are shown as hex. Most tests use these limits, so a payload in
// them is far too short to be cut unless its length is chosen for that.
constexpr CellLimits kPage{262144, 32};

// Writes the low `width` bytes of `v`, highest first, as PostgreSQL sends integers: be(0x0102, 4)
// gives 00 00 01 02. Higher bytes that do not fit are dropped silently. `width` must stay at 8 or
// below, because a larger one would shift a 64-bit value by 64 or more.
std::string be(std::uint64_t v, int width) {
  std::string out;
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}
// Negative values go out in two's complement, so i16(-32768) is 80 00 and i32(-1) is four FF
// bytes. The decoder must take the sign from the type: the same four FF bytes are -1 as a length
// but 4294967295 as an oid or xid.
std::string i16(std::int16_t v) { return be(static_cast<std::uint16_t>(v), 2); }
std::string i32(std::int32_t v) { return be(static_cast<std::uint32_t>(v), 4); }
std::string i64(std::int64_t v) { return be(static_cast<std::uint64_t>(v), 8); }
// The bits are copied, not the value converted, so NaN, the infinities and the sign of -0.0 reach
// the decoder unchanged.
std::string f64(double v) { return be(std::bit_cast<std::uint64_t>(v), 8); }
// Takes a float so that 0.1f keeps its own 32 bits. The decoder is then expected to print 0.1 and
// not the longer digits of the nearest double.
std::string f32(float v) { return be(std::bit_cast<std::uint32_t>(v), 4); }

// Returns a plain reference, so the shared pointer has to live on somewhere: `keep` holds it until
// the program ends. When the vector grows it moves the pointers, not the types they point to, so
// references handed out earlier stay valid.
const PgType& type(std::uint32_t oid) {
  static std::vector<PgTypeRef> keep;
  PgTypeRef t = builtin_pg_type(oid);
  EXPECT_TRUE(t) << oid;
  keep.push_back(t);
  return *t;
}

// Takes the bytes as a string, so a SQL NULL cannot be expressed here; that case passes
// std::nullopt to decode_field itself. The view points into `bytes`, which outlives the call.
Cell decode(std::uint32_t oid, const std::string& bytes, const CellLimits& limits = kPage) {
  return decode_field(type(oid), std::string_view(bytes), limits);
}

// Digits are in base 10000 and `weight` is the power of 10000 of the first one. Weight 1 with
// {1234, 5678, 9000} is 1234 * 10000 + 5678 + 9000 / 10000 = 12345678.9, and weight -1 with {10}
// is 10 / 10000 = 0.001. `scale` sets the decimals shown, so {1, 5000} with scale 2 gives 1.50 and
// no digits at all give 0.00. Sign 0x4000 is negative; 0xC000, 0xD000 and 0xF000 stand for NaN,
// Infinity and -Infinity.
std::string numeric(std::int16_t weight, std::uint16_t sign, std::uint16_t scale,
                    std::vector<std::int16_t> digits) {
  // The count is taken from `digits`, so header and body agree. A row that needs them to disagree
  // cuts the finished string: nine bytes keep the 8-byte header and half of the one digit
  // announced.
  std::string out =
      i16(static_cast<std::int16_t>(digits.size())) + i16(weight) + be(sign, 2) + be(scale, 2);
  for (std::int16_t d : digits) out += i16(d);
  return out;
}

// One-dimensional array of `elem_oid` with lower bound 1; none is NULL.
std::string array1(std::uint32_t elem_oid,
                   const std::vector<std::optional<std::string>>& elements) {
  // The header is five 4-byte words: number of dimensions, null flag, element oid, length and
  // lower bound. The null flag stays 0 even when an element is NULL, so the rows with NULLs also
  // check that the decoder goes by each element's length and not by the flag.
  std::string out =
      i32(1) + i32(0) + be(elem_oid, 4) + i32(static_cast<std::int32_t>(elements.size())) + i32(1);
  for (const auto& e : elements) {
    if (!e) {
      // A NULL is the length -1 with no bytes after it, while an empty value is the length 0; the
      // two must come out as NULL and "".
      out += i32(-1);
    } else {
      out += i32(static_cast<std::int32_t>(e->size())) + *e;
    }
  }
  return out;
}

std::string inet(std::uint8_t family, std::uint8_t bits, bool cidr, const std::string& address) {
  std::string out;
  out.push_back(static_cast<char>(family));
  out.push_back(static_cast<char>(bits));
  out.push_back(cidr ? 1 : 0);
  out.push_back(static_cast<char>(address.size()));
  return out + address;
}

// Takes ints so that values above 127 can be written without a narrowing error in the braces. Zero
// bytes are kept, whereas a string literal turned into std::string would end at the first one.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Times and timestamps are counted in microseconds. The 64-bit type matters: one day is
// 86,400,000,000 of them, more than a 32-bit int holds, and it makes products such as 45296 * kUs
// 64-bit as well.
constexpr std::int64_t kUs = 1'000'000;
// Timestamps count from 2000-01-01, so a day number times kDay plus the time of day gives the
// value: 8796 * kDay + 45296 * kUs + 500000 is 2024-01-31 12:34:56.5, as 45296 is 12 * 3600 + 34 *
// 60 + 56. Days before 2000 are negative, and a time of day is still added to them, not
// subtracted.
constexpr std::int64_t kDay = 86400 * kUs;
// Days from 2000-01-01 to 2024-01-31.
constexpr std::int64_t kDays20240131 = 8796;

// One row of a decoding table for a type that is found by its oid. `name` is what a failure
// reports. Some later tests declare a Case of their own that hides this one, because their types
// are built by hand.
struct Case {
  const char* name;
  std::uint32_t oid;
  std::string bytes;
  Cell expected;
};

// Some layouts are easy to get backwards. An interval is sent as microseconds, then days, then
// months, so 14 months and 3 days follow the time and print as "1 year 2 mons 3 days 04:05:06.5".
// The zone of a timetz is in seconds west of UTC, so 18000 prints as -05:00 and -7200 as +02:00.
// The flag of Cell::temporal is true for the two types with a time zone. A bit string starts with
// its bit count: 10 bits of A5 C0 are 10100101 and 11.
TEST(DecodeValue, ReadsTheBinaryFormOfEveryNativeType) {
  // The smallest and largest integers are -infinity and infinity for dates and timestamps. The
  // value one below the largest timestamp is not infinity, and lies past the calendar, so it must
  // be unsupported and not a made-up date. The year before 0001 is 1 BC, with no year 0 between:
  // day -730485 is 0001-01-01 BC, and the microsecond before day -730119 is the last of that year.
  // Plain dates past year 9999 carry a "+" sign.
  const Case cases[] = {
      {"bool true", 16, bytes({1}), Cell::boolean(true)},
      {"bool false", 16, bytes({0}), Cell::boolean(false)},
      {"bool of two bytes", 16, bytes({1, 0}), Cell::unsupported("bool")},
      {"char", 18, "A", Cell::text("A")},
      // A byte past ASCII is written as the server writes it, so that its
      // text reads back as that byte (its code point would be two others).
      {"char above 127 is its octal escape", 18, bytes({0xE9}), Cell::text("\\351")},
      {"char 0 is the empty text", 18, bytes({0}), Cell::text("")},
      {"empty char", 18, "", Cell::unsupported("char")},
      {"name", 19, "pg_class", Cell::text("pg_class")},
      {"text", 25, "héllo", Cell::text("héllo")},
      {"text of invalid UTF-8", 25, bytes({0xFF, 0x41}), Cell::unsupported("text")},
      {"varchar", 1043, "v", Cell::text("v")},
      {"bpchar", 1042, "ab  ", Cell::text("ab  ")},
      {"xml", 142, "<a/>", Cell::text("<a/>")},
      {"unknown", 705, "lit", Cell::text("lit")},
      {"int2", 21, i16(-32768), Cell::number("-32768")},
      {"int4", 23, i32(2147483647), Cell::number("2147483647")},
      {"int8", 20, i64(-9223372036854775807LL - 1), Cell::number("-9223372036854775808")},
      {"int4 of wrong width", 23, i16(1), Cell::unsupported("int4")},
      {"oid is unsigned", 26, be(4294967295u, 4), Cell::number("4294967295")},
      // A float4 shows its own shortest digits, not those of its widening.
      {"float4 0.1", 700, f32(0.1f), Cell::number("0.1")},
      {"float4 1.5e-7", 700, f32(1.5e-7f), Cell::number("0.00000015")},
      {"float4 integral", 700, f32(16777216.0f), Cell::number("16777216")},
      {"float4 negative zero", 700, f32(-0.0f), Cell::number("-0")},
      {"float4 NaN", 700, f32(std::nanf("")), Cell::number("NaN")},
      {"float4 minus infinity", 700, f32(-HUGE_VALF), Cell::number("-Infinity")},
      {"float8 integral", 701, f64(3.0), Cell::number("3")},
      {"float8 half", 701, f64(0.5), Cell::number("0.5")},
      {"float8 1e21 written out", 701, f64(1e21), Cell::number("1000000000000000000000")},
      {"float8 NaN", 701, f64(std::nan("")), Cell::number("NaN")},
      {"float8 infinity", 701, f64(HUGE_VAL), Cell::number("Infinity")},
      {"float8 minus infinity", 701, f64(-HUGE_VAL), Cell::number("-Infinity")},
      {"float8 negative zero", 701, f64(-0.0), Cell::number("-0")},
      {"money", 790, i64(-1205), Cell::number("-12.05")},
      {"money of -5 hundredths", 790, i64(-5), Cell::number("-0.05")},
      {"money minimum", 790, i64(-9223372036854775807LL - 1),
       Cell::number("-92233720368547758.08")},
      {"numeric NaN", 1700, numeric(0, 0xC000, 0, {}), Cell::number("NaN")},
      {"numeric infinity", 1700, numeric(0, 0xD000, 0, {}), Cell::number("Infinity")},
      {"numeric minus infinity", 1700, numeric(0, 0xF000, 0, {}), Cell::number("-Infinity")},
      {"numeric -0.5", 1700, numeric(-1, 0x4000, 1, {5000}), Cell::number("-0.5")},
      {"numeric 0.00", 1700, numeric(0, 0, 2, {}), Cell::number("0.00")},
      {"numeric 1.50", 1700, numeric(0, 0, 2, {1, 5000}), Cell::number("1.50")},
      {"numeric 0.001", 1700, numeric(-1, 0, 3, {10}), Cell::number("0.001")},
      {"numeric 12345678.9", 1700, numeric(1, 0, 1, {1234, 5678, 9000}),
       Cell::number("12345678.9")},
      {"numeric 10000 with trailing zero groups", 1700, numeric(1, 0, 0, {1}),
       Cell::number("10000")},
      {"numeric 1e-9", 1700, numeric(-3, 0, 9, {1000}), Cell::number("0.000000001")},
      {"numeric too short", 1700, bytes({0, 0, 0}), Cell::unsupported("numeric")},
      {"numeric with missing digits", 1700, numeric(0, 0, 0, {1}).substr(0, 9),
       Cell::unsupported("numeric")},
      {"date", 1082, i32(8796), Cell::temporal("2024-01-31", false)},
      {"date infinity", 1082, i32(2147483647), Cell::temporal("infinity", false)},
      {"date minus infinity", 1082, i32(-2147483647 - 1), Cell::temporal("-infinity", false)},
      {"date 44 BC", 1082, i32(-746117), Cell::temporal("0044-03-15 BC", false)},
      {"date 10000 AD", 1082, i32(2921940), Cell::temporal("+10000-01-01", false)},
      {"date 1 BC is year 0", 1082, i32(-730485), Cell::temporal("0001-01-01 BC", false)},
      {"time", 1083, i64(45296 * kUs + 500000), Cell::temporal("12:34:56.5", false)},
      {"time with micro fraction", 1083, i64(123), Cell::temporal("00:00:00.000123", false)},
      // The end of a day is a time PostgreSQL stores; it shows, never as a placeholder.
      {"time 24:00:00", 1083, i64(86400 * kUs), Cell::temporal("24:00:00", false)},
      {"time past 24:00:00", 1083, i64(86400 * kUs + 1), Cell::unsupported("time")},
      {"timetz 24:00:00", 1266, i64(86400 * kUs) + i32(0), Cell::temporal("24:00:00+00:00", true)},
      {"time minus one microsecond", 1083, i64(-1), Cell::unsupported("time")},
      {"timetz five hours west", 1266, i64(12 * 3600 * kUs) + i32(18000),
       Cell::temporal("12:00:00-05:00", true)},
      {"timetz two hours east", 1266, i64(0) + i32(-7200), Cell::temporal("00:00:00+02:00", true)},
      {"timetz with seconds", 1266, i64(0) + i32(-(5 * 3600 + 30 * 60 + 15)),
       Cell::temporal("00:00:00+05:30:15", true)},
      {"timetz of 8 bytes", 1266, i64(0), Cell::unsupported("timetz")},
      {"timestamp", 1114, i64(kDays20240131 * kDay + 45296 * kUs + 500000),
       Cell::temporal("2024-01-31 12:34:56.5", false)},
      {"timestamp before 2000 rounds toward minus infinity", 1114, i64(-1),
       Cell::temporal("1999-12-31 23:59:59.999999", false)},
      {"timestamp infinity", 1114, i64(9223372036854775807LL), Cell::temporal("infinity", false)},
      {"timestamp minus infinity", 1114, i64(-9223372036854775807LL - 1),
       Cell::temporal("-infinity", false)},
      {"timestamp past the calendar", 1114, i64(9223372036854775806LL),
       Cell::unsupported("timestamp")},
      // PostgreSQL's last and first timestamps.
      {"last timestamp", 1114, i64(106751983 * kDay - 1),
       Cell::temporal("+294276-12-31 23:59:59.999999", false)},
      {"first timestamptz", 1184, i64(-2451545 * kDay),
       Cell::temporal("4714-11-24T00:00:00+00:00 BC", true)},
      {"timestamp in 1 BC", 1114, i64(-730485 * kDay + 12 * 3600 * kUs),
       Cell::temporal("0001-01-01 12:00:00 BC", false)},
      {"timestamp on the last day BC", 1114, i64(-730119 * kDay - 1),
       Cell::temporal("0001-12-31 23:59:59.999999 BC", false)},
      {"timestamptz in UTC", 1184, i64(kDays20240131 * kDay + 45296 * kUs + 500000),
       Cell::temporal("2024-01-31T12:34:56.5+00:00", true)},
      {"interval of one month", 1186, i64(0) + i32(0) + i32(1), Cell::text("1 mon")},
      {"interval of minus one day", 1186, i64(0) + i32(-1) + i32(0), Cell::text("-1 days")},
      {"interval of 36 hours", 1186, i64(36 * 3600 * kUs) + i32(0) + i32(0),
       Cell::text("36:00:00")},
      {"interval of zero", 1186, i64(0) + i32(0) + i32(0), Cell::text("00:00:00")},
      {"interval of every part", 1186,
       i64((4 * 3600 + 5 * 60 + 6) * kUs + 500000) + i32(3) + i32(14),
       Cell::text("1 year 2 mons 3 days 04:05:06.5")},
      {"interval of minus 12 months", 1186, i64(0) + i32(0) + i32(-12), Cell::text("-1 years")},
      // A part after a negative one carries its "+", as the server writes it.
      {"interval of mixed signs", 1186, i64(1) + i32(3) + i32(-14),
       Cell::text("-1 years -2 mons +3 days 00:00:00.000001")},
      {"interval time after a negative day", 1186, i64(kUs) + i32(-1) + i32(1),
       Cell::text("1 mon -1 days +00:00:01")},
      {"interval of negative time", 1186, i64(-(90 * kUs)) + i32(1) + i32(0),
       Cell::text("1 day -00:01:30")},
      {"interval of 12 bytes", 1186, i64(0) + i32(0), Cell::unsupported("interval")},
      {"json", 114, R"({"a":1})", Cell::json(R"({"a":1})")},
      {"jsonb drops its version byte", 3802, bytes({1}) + R"({"a": 1})", Cell::json(R"({"a": 1})")},
      {"jsonb of version 2", 3802, bytes({2}) + "{}", Cell::unsupported("jsonb")},
      {"inet host", 869, inet(2, 32, false, bytes({10, 0, 0, 1})), Cell::text("10.0.0.1")},
      {"inet with prefix", 869, inet(2, 8, false, bytes({10, 0, 0, 1})), Cell::text("10.0.0.1/8")},
      {"cidr keeps /32", 650, inet(2, 32, true, bytes({10, 0, 0, 0})), Cell::text("10.0.0.0/32")},
      {"inet IPv6 shortens the first of equal zero runs", 869,
       inet(3, 128, false, bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1})),
       Cell::text("2001:db8::1:0:0:1")},
      {"inet IPv6 single zero group", 869,
       inet(3, 128, false, bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1})),
       Cell::text("2001:db8:0:1:1:1:1:1")},
      {"inet IPv6 all zero", 869, inet(3, 0, false, std::string(16, '\0')), Cell::text("::/0")},
      {"inet IPv4-mapped", 869,
       inet(3, 128, false, bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1})),
       Cell::text("::ffff:10.0.0.1")},
      {"inet of a bad family", 869, inet(7, 32, false, bytes({1, 2, 3, 4})),
       Cell::unsupported("inet")},
      {"inet with too many bits", 869, inet(2, 33, false, bytes({1, 2, 3, 4})),
       Cell::unsupported("inet")},
      {"inet with bytes left over", 869, inet(2, 32, false, bytes({1, 2, 3, 4, 5})),
       Cell::unsupported("inet")},
      {"macaddr", 829, bytes({0x08, 0x00, 0x2b, 0x01, 0x02, 0x03}),
       Cell::text("08:00:2b:01:02:03")},
      {"bit(10)", 1560, i32(10) + bytes({0xA5, 0xC0}), Cell::text("1010010111")},
      {"varbit empty", 1562, i32(0), Cell::text("")},
      {"bit with a wrong byte count", 1560, i32(10) + bytes({0xA5}), Cell::unsupported("bit")},
      {"bit with a negative count", 1560, i32(-1), Cell::unsupported("bit")},
      {"uuid", 2950,
       bytes({0xa0, 0xee, 0xbc, 0x99, 0x9c, 0x0b, 0x4e, 0xf8, 0xbb, 0x6d, 0x6b, 0xb9, 0xbd, 0x38,
              0x0a, 0x11}),
       Cell::text("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11")},
      {"uuid of 15 bytes", 2950, std::string(15, 'a'), Cell::unsupported("uuid")},
  };
  for (const Case& c : cases) {
    // Names the row in any failure below it. The checks are EXPECT and not ASSERT, so one bad row
    // does not hide the rows after it.
    SCOPED_TRACE(c.name);
    // The streamed part is evaluated only when the comparison fails, so the second decode costs
    // nothing on a passing row.
    EXPECT_EQ(decode(c.oid, c.bytes), c.expected) << cell_display_text(decode(c.oid, c.bytes)).value_or("");
  }
}

// `length` is the size of the whole value, while `head_hex` covers the leading bytes allowed by
// the limit: 100 bytes in give length 100 and 32 bytes of hex, which is 64 digits. A reader can
// therefore tell a shortened head by comparing the two.
TEST(DecodeValue, BinaryKeepsItsLengthAndAHexHead) {
  const std::string value(100, '\xAB');
  const Cell cell = decode(17, value);
  const auto* binary = cell.get_if<Cell::Binary>();
  // ASSERT ends the test here when the cell holds something else; the lines below would otherwise
  // dereference a null pointer.
  ASSERT_TRUE(binary);
  EXPECT_EQ(binary->length, 100u);
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "ab";
  EXPECT_EQ(binary->head_hex, hex);
  // Without limits the head covers the complete value, two bytes as four hex digits.
  const Cell whole = decode(17, "\x01\x02", kNoCellLimits);
  EXPECT_EQ(whole, Cell(Cell::Binary{2, "0102"}));
}

// Texts are cut on a character boundary and marked; exact fits are not.
TEST(DecodeValue, CutsLongTextsOnACharacterBoundary) {
  // 300000 bytes are over the 262144 limit. With one-byte characters each position is a boundary,
  // so the cut falls exactly on the limit.
  const std::string long_ascii(300000, 'x');
  const Cell cut = decode(25, long_ascii);
  const auto* text = cut.get_if<Cell::Text>();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->value.size(), 262144u);
  EXPECT_EQ(text->truncated, true);

  // A three-byte character that straddles the limit moves the cut back.
  const std::string straddling = std::string(262143, 'x') + "\xE2\x82\xAC" + "tail";
  // The three-byte character fills offsets 262143 to 262145. Cutting at 262144 would keep its
  // first byte alone and leave invalid UTF-8, so the cut steps back to 262143, one byte below the
  // limit.
  const Cell back_cell = decode(25, straddling);
  const auto* back = back_cell.get_if<Cell::Text>();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->value, std::string(262143, 'x'));
  EXPECT_EQ(back->truncated, true);

  // A value as long as the limit loses nothing and must not be marked as cut; this catches a
  // comparison with >= in place of >.
  const std::string exact(262144, 'y');
  EXPECT_EQ(decode(25, exact), Cell::text(exact));

  // JSON is cut as plain text: of these 22 bytes the first 10 remain, the opening quote and nine
  // letters. The result no longer parses as JSON, so the truncated mark is what tells a reader not
  // to treat it as a complete value.
  const std::string long_json = "\"" + std::string(20, 'j') + "\"";
  EXPECT_EQ(decode(114, long_json, CellLimits{10, 32}), Cell::json(long_json.substr(0, 10), true));
  // A limit of 0 means that no text is kept, not that there is no limit. The mark keeps this cell
  // apart from a value that really is empty.
  EXPECT_EQ(decode(25, "abc", CellLimits{0, 32}), Cell::text("", true));
}

// An element is quoted when the bare text would be read back as something else: when it is empty,
// spells null in any case, or holds white space, a comma, a brace, a quote or a backslash. Quotes
// and backslashes inside it get a backslash. A real NULL stays bare, which is why the text "null"
// needs its quotes. For int2vector the form differs: values separated by spaces, without braces.
TEST(DecodeValue, WritesArraysInTheirTextForm) {
  // After the element oid comes a length and a lower bound for each dimension, then the elements
  // with the last dimension running fastest. A lower bound other than 1 puts the bounds in front,
  // each upper one being lower + length - 1: lower 0 with length 2 gives [0:1]. One such dimension
  // makes all of them appear, as in [1:1][-1:0]. The overflow row multiplies 65536 by 65536, which
  // is 2^32 and would wrap to 0 in 32 bits and look like an empty array.
  const Case cases[] = {
      {"int4 array", 1007, array1(23, {i32(1), i32(2), i32(3)}), Cell::text("{1,2,3}")},
      {"empty array", 1007, i32(0) + i32(0) + be(23, 4), Cell::text("{}")},
      {"two dimensions", 1007,
       i32(2) + i32(0) + be(23, 4) + i32(2) + i32(1) + i32(2) + i32(1) + i32(4) + i32(1) + i32(4) +
           i32(2) + i32(4) + i32(3) + i32(4) + i32(4),
       Cell::text("{{1,2},{3,4}}")},
      {"text array quoting", 1009,
       array1(25, {std::string("a b"), std::nullopt, std::string(""), std::string("null"),
                   std::string("say \"hi\"")}),
       Cell::text(R"({"a b",NULL,"","null","say \"hi\""})")},
      {"backslashes and braces are quoted", 1009,
       array1(25, {std::string("a\\b"), std::string("{x}"), std::string("a,b")}),
       Cell::text(R"({"a\\b","{x}","a,b"})")},
      {"unicode white space is quoted", 1009,
       array1(25, {std::string("a\xC2\xA0"
                               "b"),
                   std::string("NULL")}),
       Cell::text("{\"a\xC2\xA0"
                  "b\",\"NULL\"}")},
      // Array elements keep the server's own year form: the array text is
      // read back whole by the server, which takes no signed year.
      {"date elements before 1 AD and after 9999", 1182, array1(1082, {i32(-746117), i32(2921940)}),
       Cell::text(R"({"0044-03-15 BC",10000-01-01})")},
      {"bool elements", 1000, array1(16, {bytes({1}), bytes({0})}), Cell::text("{true,false}")},
      {"float4 elements", 1021, array1(700, {f32(0.1f), f32(1.5e-7f)}),
       Cell::text("{0.1,0.00000015}")},
      {"bytea elements in full", 1001, array1(17, {std::string(40, '\x01')}),
       Cell::text("{\"\\\\x" +
                  [] {
                    // Forty bytes are more than the 32 that a bytea cell of its own would show, so
                    // this row proves that the head limit is not applied to array elements.
                    std::string hex;
                    for (int i = 0; i < 40; ++i) hex += "01";
                    return hex;
                  }() +
                  "\"}")},
      // An element that cannot be read leaves the whole array unread, never a
      // placeholder in its text that an export would write as the value.
      {"a bad element leaves the array unread", 1007, array1(23, {i32(1), i16(2)}),
       Cell::unsupported("int4[]")},
      // Lower bounds other than 1 are part of the value.
      {"lower bound 0", 1007, i32(1) + i32(0) + be(23, 4) + i32(2) + i32(0) + i32(4) + i32(7) + i32(4) + i32(8),
       Cell::text("[0:1]={7,8}")},
      {"negative lower bound in the second dimension", 1007,
       i32(2) + i32(0) + be(23, 4) + i32(1) + i32(1) + i32(2) + i32(-1) + i32(4) + i32(1) + i32(4) + i32(2),
       Cell::text("[1:1][-1:0]={{1,2}}")},
      {"any negative length is NULL", 1007,
       i32(1) + i32(1) + be(23, 4) + i32(2) + i32(1) + i32(-7) + i32(4) + i32(5),
       Cell::text("{NULL,5}")},
      {"bytes left over", 1007, array1(23, {i32(1)}) + "x", Cell::unsupported("int4[]")},
      {"element past the end", 1007, array1(23, {i32(1)}).substr(0, 22),
       Cell::unsupported("int4[]")},
      {"negative dimension count", 1007, i32(-1) + i32(0) + be(23, 4), Cell::unsupported("int4[]")},
      {"negative dimension length", 1007, i32(1) + i32(0) + be(23, 4) + i32(-2) + i32(1),
       Cell::unsupported("int4[]")},
      {"lengths that overflow", 1007,
       i32(2) + i32(0) + be(23, 4) + i32(65536) + i32(1) + i32(65536) + i32(1),
       Cell::unsupported("int4[]")},
      {"header cut short", 1007, i32(1) + i32(0), Cell::unsupported("int4[]")},
      {"int2vector is written as the server writes it", 22, array1(21, {i16(1), i16(2)}), Cell::text("1 2")},
  };
  for (const Case& c : cases) {
    // The expected cells here are texts or unsupported cells; an unsupported one carries the name
    // of the array, such as int4[], and not that of the element that failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.oid, c.bytes), c.expected);
  }
  // The whole array text is cut once.
  EXPECT_EQ(decode(1007, array1(23, {i32(1), i32(2), i32(3)}), CellLimits{4, 32}),
            Cell::text("{1,2", true));
}

TEST(DecodeValue, HandlesTypesByTheirKind) {
  // These types are built by hand because the decoder chooses its path by kind. The last member is
  // the type a value leads to: the element of an array or the base of a domain. Kinds that have
  // none here leave it null.
  const auto text = builtin_pg_type(25);
  const auto int4 = builtin_pg_type(23);
  const auto mood =
      std::make_shared<PgType>(PgType{50001, "mood", PgTypeKind::enumeration, nullptr});
  const PgType mood_array{50002, "_mood", PgTypeKind::array, mood};
  const auto posint = std::make_shared<PgType>(PgType{50003, "posint", PgTypeKind::domain, int4});
  // Decoding has to follow two links: the array leads to posint, and posint leads to int4, whose
  // binary form the four bytes are in. The oid in the payload is the domain's, not that of int4.
  const PgType posint_array{50004, "_posint", PgTypeKind::array, posint};
  const PgType citext{50005, "citext", PgTypeKind::simple, nullptr};
  const PgType point{600, "point", PgTypeKind::simple, nullptr};
  const PgType pair{50006, "pair", PgTypeKind::composite, nullptr};
  const PgType range{3904, "int4range", PgTypeKind::range, nullptr};

  // An enum value is sent as its label, so the bytes are already the text.
  EXPECT_EQ(decode_field(*mood, std::string_view("happy"), kPage), Cell::text("happy"));
  EXPECT_EQ(decode_field(mood_array, array1(50001, {std::string("sad"), std::string("ok")}), kPage),
            Cell::text("{sad,ok}"));
  EXPECT_EQ(decode_field(*posint, i32(7), kPage), Cell::number("7"));
  EXPECT_EQ(decode_field(posint_array, array1(50003, {i32(7)}), kPage), Cell::text("{7}"));
  // For a simple type with no known binary form, the cell stays unsupported but carries the bytes
  // as a second argument when they are printable, so that a user still sees something.
  EXPECT_EQ(decode_field(citext, std::string_view("MiXed"), kPage),
            Cell::unsupported("citext", "MiXed"));
  EXPECT_EQ(decode_field(point, f64(1) + f64(2), kPage), Cell::text("(1,2)"));
  // A box's own array delimiter is ";": its commas need no quotes.
  const PgType box_array{1020, "_box", PgTypeKind::array,
                         std::make_shared<PgType>(PgType{603, "box", PgTypeKind::simple, nullptr})};
  EXPECT_EQ(decode_field(box_array, array1(603, {f64(1) + f64(1) + f64(0) + f64(0), f64(2) + f64(2) + f64(1) + f64(1)}),
                         kPage),
            Cell::text("{(1,1),(0,0);(2,2),(1,1)}"));
  // A row type whose fields are not known reads the built-in types of its fields.
  EXPECT_EQ(decode_field(pair, i32(1) + be(23, 4) + i32(4) + i32(1), kPage), Cell::text("(1)"));
  // A row names each field's type by oid alone. Here `pair` lists no field types and 50001 is not
  // built in, so nothing says how to read "ok" and the whole row is unsupported. Guessing that it
  // is text would show a value that might be wrong.
  EXPECT_EQ(decode_field(pair, i32(1) + be(50001, 4) + i32(2) + "ok", kPage), Cell::unsupported("pair"));
  EXPECT_EQ(decode_field(range, bytes({2}) + i32(4) + i32(1), kPage),
            Cell::unsupported("int4range"));
  // Printable means no control characters other than tab, line feed and carriage return.
  EXPECT_EQ(decode_field(citext, std::string_view("a\tb\n"), kPage),
            Cell::unsupported("citext", "a\tb\n"));
  // 0x7F is a control character although it lies above the printable range, so a check for bytes
  // below 0x20 alone would let it through.
  EXPECT_EQ(decode_field(citext, std::string_view("a\x7f"), kPage), Cell::unsupported("citext"));
  // NULL is the empty optional, and the type plays no part in it. An empty string_view is a
  // different value: for text it is the empty text.
  EXPECT_EQ(decode_field(*text, std::nullopt, kPage), Cell::null());
}

// Types outside the table whose binary form is plain show as the server
// writes them; a wrong length is an unsupported cell.
TEST(DecodeValue, ReadsThePlainTypesOutsideTheTable) {
  // Holds the type itself and not an oid, because these types are put together in the test.
  struct Case {
    const char* name;
    PgType type;
    std::string bytes;
    Cell expected;
  };
  const auto simple = [](std::uint32_t oid, const char* name) { return PgType{oid, name, PgTypeKind::simple, nullptr}; };
  // A pg_lsn prints its upper and lower 32 bits as hex with a slash between: 0x16B374D848 is
  // 16/B374D848. A snapshot is a count, the two bounds and then that many ids, and its last colon
  // stays when there are none. The first byte of a path selects the brackets, 1 for closed with
  // parentheses and 0 for open with square ones. Coordinates are written out without an exponent,
  // so -1e300 has 300 zeros. Ids are unsigned, so all bits set gives the largest value and not -1.
  const Case cases[] = {
      {"macaddr8", simple(774, "macaddr8"), bytes({0x08, 0x00, 0x2b, 0x01, 0x02, 0x03, 0x04, 0xff}),
       Cell::text("08:00:2b:01:02:03:04:ff")},
      {"macaddr8 of 6 bytes", simple(774, "macaddr8"), bytes({1, 2, 3, 4, 5, 6}), Cell::unsupported("macaddr8")},
      {"pg_lsn", simple(3220, "pg_lsn"), i64(0x16B374D848LL), Cell::text("16/B374D848")},
      {"largest pg_lsn", simple(3220, "pg_lsn"), i64(-1), Cell::text("FFFFFFFF/FFFFFFFF")},
      {"xid", simple(28, "xid"), i32(-1), Cell::text("4294967295")},
      {"cid", simple(29, "cid"), i32(7), Cell::text("7")},
      {"xid8", simple(5069, "xid8"), i64(-1), Cell::text("18446744073709551615")},
      {"tid", simple(27, "tid"), i32(-1) + i16(-1), Cell::text("(4294967295,65535)")},
      {"tid of 4 bytes", simple(27, "tid"), i32(1), Cell::unsupported("tid")},
      {"jsonpath", simple(4072, "jsonpath"), "\x01$.a", Cell::text("$.a")},
      {"jsonpath of another version", simple(4072, "jsonpath"), "\x02$.a", Cell::unsupported("jsonpath")},
      {"pg_snapshot", simple(5038, "pg_snapshot"), i32(2) + i64(10) + i64(20) + i64(14) + i64(15),
       Cell::text("10:20:14,15")},
      {"txid_snapshot without transactions", simple(2970, "txid_snapshot"), i32(0) + i64(1) + i64(1),
       Cell::text("1:1:")},
      {"point", simple(600, "point"), f64(1.5) + f64(-1e300), Cell::text("(1.5,-1" + std::string(300, '0') + ")")},
      {"point of 8 bytes", simple(600, "point"), f64(1), Cell::unsupported("point")},
      {"line", simple(628, "line"), f64(1) + f64(-1) + f64(0), Cell::text("{1,-1,0}")},
      {"lseg", simple(601, "lseg"), f64(0) + f64(0) + f64(1) + f64(NAN), Cell::text("[(0,0),(1,NaN)]")},
      {"box", simple(603, "box"), f64(1) + f64(1) + f64(0) + f64(-INFINITY), Cell::text("(1,1),(0,-Infinity)")},
      {"closed path", simple(602, "path"), bytes({1}) + i32(2) + f64(0) + f64(0) + f64(1) + f64(1),
       Cell::text("((0,0),(1,1))")},
      {"open path", simple(602, "path"), bytes({0}) + i32(1) + f64(0) + f64(0), Cell::text("[(0,0)]")},
      {"path with a point short", simple(602, "path"), bytes({0}) + i32(2) + f64(0) + f64(0), Cell::unsupported("path")},
      {"polygon", simple(604, "polygon"), i32(1) + f64(0.5) + f64(2), Cell::text("((0.5,2))")},
      {"circle", simple(718, "circle"), f64(0) + f64(0) + f64(1), Cell::text("<(0,0),1>")},
      {"snapshot cut short", simple(5038, "pg_snapshot"), i32(2) + i64(10) + i64(20) + i64(14),
       Cell::unsupported("pg_snapshot")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_field(c.type, std::string_view(c.bytes), kPage), c.expected);
  }
}

// Text search values as the server writes them: lexemes quoted, positions
// with their weights, queries in infix with only the parentheses needed.
TEST(DecodeValue, ReadsTextSearchValues) {
  const auto simple = [](std::uint32_t oid, const char* name) { return PgType{oid, name, PgTypeKind::simple, nullptr}; };
  const PgType tsvector = simple(3614, "tsvector");
  const PgType tsquery = simple(3615, "tsquery");
  // The text ends with a zero byte, followed by a 16-bit count and one 16-bit word for each
  // position. The top two bits of a word are the weight and the lower 14 the position: 4 | 0xC000
  // prints as 4A, 0x8000 gives B, 0x4000 gives C, and weight 0 prints nothing. The largest
  // position is thus 16383. The zero is added as std::string(1, '\0') because the literal "\0"
  // would append nothing.
  const auto lexeme = [](const std::string& text, std::vector<std::uint16_t> positions) {
    std::string out = text + std::string(1, '\0') + be(positions.size(), 2);
    for (std::uint16_t p : positions) out += be(p, 2);
    return out;
  };
  // `weight` is a set of bits, one for each letter: 1 is D, 4 is B and 8 is A, so 12 prints as AB.
  // The prefix mark "*" comes before the letters in the text.
  const auto operand = [](const std::string& text, int weight = 0, bool prefix = false) {
    return bytes({1, weight, prefix ? 1 : 0}) + text + std::string(1, '\0');
  };
  // The codes used are 1 for not, 2 for and, 3 for or, and 4 for a phrase, which has to be built
  // with `phrase` since it takes a distance as well.
  const auto op = [](int oper) { return bytes({2, oper}); };
  // Distance 1 prints as <-> and any other used here as its number, such as <2>.
  const auto phrase = [](std::int16_t distance) { return bytes({2, 4}) + i16(distance); };
  struct Case {
    const char* name;
    const PgType* type;
    std::string bytes;
    Cell expected;
  };
  // A query is sent operator first, then its right operand, then its left one, so op(2), c, op(3),
  // b, a reads as ( a | b ) & c. The leading count covers operators and operands alike. Once the
  // tree is complete nothing may follow: two operands without an operator are refused. Phrases
  // group to the left, so a phrase on the left of another needs no parentheses while one on the
  // right does.
  const Case cases[] = {
      {"empty tsvector", &tsvector, i32(0), Cell::text("")},
      {"lexemes without positions", &tsvector, i32(2) + lexeme("cat", {}) + lexeme("fat", {}),
       Cell::text("'cat' 'fat'")},
      {"positions and weights", &tsvector,
       i32(1) + lexeme("fat", {2, 4 | 0xC000, 5 | 0x8000, 6 | 0x4000, 16383}),
       Cell::text("'fat':2,4A,5B,6C,16383")},
      {"quote and backslash doubled", &tsvector, i32(1) + lexeme("it's\\", {}), Cell::text("'it''s\\\\'")},
      {"lexeme without its end", &tsvector, i32(1) + "cat", Cell::unsupported("tsvector")},
      {"positions cut short", &tsvector, i32(1) + lexeme("cat", {1, 2}).substr(0, 8), Cell::unsupported("tsvector")},
      {"bytes left over", &tsvector, i32(0) + "x", Cell::unsupported("tsvector")},
      {"lexeme of invalid UTF-8", &tsvector, i32(1) + lexeme("\xFF", {}), Cell::unsupported("tsvector")},
      {"empty tsquery", &tsquery, i32(0), Cell::text("")},
      {"one operand", &tsquery, i32(1) + operand("a"), Cell::text("'a'")},
      // fat & (rat | !cat): the right operand follows its operator.
      {"and over or over not", &tsquery, i32(6) + op(2) + op(3) + op(1) + operand("cat") + operand("rat") + operand("fat"),
       Cell::text("'fat' & ( 'rat' | !'cat' )")},
      {"or under and on the left", &tsquery, i32(5) + op(2) + operand("c") + op(3) + operand("b") + operand("a"),
       Cell::text("( 'a' | 'b' ) & 'c'")},
      {"not over a phrase", &tsquery, i32(4) + op(1) + phrase(1) + operand("b") + operand("a"),
       Cell::text("!( 'a' <-> 'b' )")},
      {"phrase on the right of a phrase", &tsquery, i32(5) + phrase(1) + phrase(2) + operand("c") + operand("b") + operand("a"),
       Cell::text("'a' <-> ( 'b' <2> 'c' )")},
      {"phrase on the left of a phrase", &tsquery, i32(5) + phrase(2) + operand("c") + phrase(1) + operand("b") + operand("a"),
       Cell::text("'a' <-> 'b' <2> 'c'")},
      {"weights and prefix", &tsquery, i32(3) + op(2) + operand("x", 1) + operand("pre", 12, true),
       Cell::text("'pre':*AB & 'x':D")},
      {"double not", &tsquery, i32(3) + op(1) + op(1) + operand("a"), Cell::text("!!'a'")},
      {"quoted operand", &tsquery, i32(1) + operand("it's"), Cell::text("'it''s'")},
      {"operator without operands", &tsquery, i32(1) + op(2), Cell::unsupported("tsquery")},
      {"operand left over", &tsquery, i32(2) + operand("a") + operand("b"), Cell::unsupported("tsquery")},
      {"unknown operator", &tsquery, i32(3) + op(9) + operand("a") + operand("b"), Cell::unsupported("tsquery")},
      {"unknown item", &tsquery, i32(1) + bytes({3}), Cell::unsupported("tsquery")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Cell got = decode_field(*c.type, std::string_view(c.bytes), kPage);
    // The cell may have no text to display, for which the message prints NULL.
    EXPECT_EQ(got, c.expected) << cell_display_text(got).value_or("NULL");
  }
}

// A reg* value is its object's oid, none as the server writes it ("0" for
// an operator, whose name may be "-").
TEST(DecodeValue, ReadsRegTypesAsTheirOids) {
  for (const auto& [oid, name] : std::vector<std::pair<std::uint32_t, const char*>>{
           {24, "regproc"}, {2202, "regprocedure"}, {2203, "regoper"}, {2204, "regoperator"},
           {2205, "regclass"}, {2206, "regtype"}, {3734, "regconfig"}, {3769, "regdictionary"},
           {4089, "regnamespace"}, {4096, "regrole"}, {4191, "regcollation"}}) {
    SCOPED_TRACE(name);
    const PgType type{oid, name, PgTypeKind::simple, nullptr};
    // The view points into a temporary string that lives until the end of this statement, which is
    // long enough for the decoder. Storing the view in a variable first would leave it pointing at
    // freed bytes.
    EXPECT_EQ(decode_field(type, std::string_view(i32(1259)), kPage), Cell::text("1259"));
    // An oid has no sign, so all bits set must not print as -1.
    EXPECT_EQ(decode_field(type, std::string_view(be(4294967295u, 4)), kPage), Cell::text("4294967295"));
    const bool operator_type = oid == 2203 || oid == 2204;
    EXPECT_EQ(decode_field(type, std::string_view(i32(0)), kPage), Cell::text(operator_type ? "0" : "-"));
    EXPECT_EQ(decode_field(type, std::string_view(i16(1)), kPage), Cell::unsupported(name));
  }
}

// Ranges, multiranges and rows written as the server writes them, their
// parts in the server's own forms and quoted where they must be.
TEST(DecodeValue, ReadsRangesMultirangesAndRows) {
  const auto int4 = builtin_pg_type(23);
  const auto text = builtin_pg_type(25);
  // `inner` is the type of a range's bounds or, for a multirange, the range type itself. `fields`
  // lists a row type's field types in order and is left out for the other kinds.
  const auto make = [](std::uint32_t oid, const char* name, PgTypeKind kind, PgTypeRef inner,
                       std::vector<PgTypeRef> fields = {}) {
    return std::make_shared<const PgType>(PgType{oid, name, kind, std::move(inner), std::move(fields)});
  };
  const auto int4range = make(3904, "int4range", PgTypeKind::range, int4);
  const auto textrange = make(50010, "textrange", PgTypeKind::range, text);
  const auto daterange = make(3912, "daterange", PgTypeKind::range, builtin_pg_type(1082));
  const auto tstzrange = make(3910, "tstzrange", PgTypeKind::range, builtin_pg_type(1184));
  const auto multi = make(4451, "int4multirange", PgTypeKind::multirange, int4range);
  const auto pair = make(50011, "pair", PgTypeKind::composite, nullptr, {int4, text});
  const auto flags = make(50012, "flags", PgTypeKind::composite, nullptr, {builtin_pg_type(16), builtin_pg_type(1082)});
  // Its first field is a row type that is not built in. The decoder can read oid 50011 inside the
  // payload because this list supplies the type; an oid found neither here nor among the built-in
  // types makes the row unsupported, as the row with 99999 shows.
  const auto outer = make(50013, "outer", PgTypeKind::composite, nullptr, {pair, int4range});
  // An anonymous row has no field list of its own, so the oids in the payload are all there is to
  // go by.
  const auto record = make(2249, "record", PgTypeKind::pseudo, nullptr);
  // The 4-byte length and then the bytes: the form shared by range bounds, the ranges of a
  // multirange and row fields.
  const auto part = [](const std::string& value) { return i32(static_cast<std::int32_t>(value.size())) + value; };
  // The bits are 0x01 empty, 0x02 lower inclusive, 0x04 upper inclusive, 0x08 lower infinite and
  // 0x10 upper infinite, so 0x12 with a lower bound of 3 is [3,). An infinite bound sends no
  // bytes. The bits are not checked against the bounds given, which lets a row announce an upper
  // bound and leave it out.
  const auto range = [&](int bits, std::optional<std::string> lower, std::optional<std::string> upper) {
    std::string out = bytes({bits});
    if (lower) out += part(*lower);
    if (upper) out += part(*upper);
    return out;
  };
  // One field of a row: its type's oid, then the value with its length, or -1 for a NULL.
  const auto field = [&](std::uint32_t oid, std::optional<std::string> value) {
    return be(oid, 4) + (value ? part(*value) : i32(-1));
  };
  const std::int32_t bc44 = -746117;  // 0044-03-15 BC, in days from 2000-01-01
  struct Case {
    const char* name;
    PgTypeRef type;
    std::string bytes;
    Cell expected;
  };
  // Quoting differs from arrays: a quote inside a quoted part is doubled and not given a
  // backslash. In a row a NULL is written as nothing at all, so an empty text must be "". Quoting
  // repeats with nesting: (1,"a b") becomes "(1,""a b"")" inside another row. Values take the
  // server's forms, t for true and a space in place of "T" in a timestamptz, unlike cells of their
  // own. A row follows the fields in the payload, so a count or oid that differs from the type's
  // list is still read.
  const Case cases[] = {
      {"empty range", int4range, bytes({1}), Cell::text("empty")},
      {"inclusive lower, exclusive upper", int4range, range(0x02, i32(1), i32(5)), Cell::text("[1,5)")},
      {"exclusive lower, inclusive upper", int4range, range(0x04, i32(-1), i32(5)), Cell::text("(-1,5]")},
      {"both bounds infinite", int4range, range(0x18, std::nullopt, std::nullopt), Cell::text("(,)")},
      {"upper infinite", int4range, range(0x12, i32(3), std::nullopt), Cell::text("[3,)")},
      {"bound needing quotes", textrange, range(0x06, std::string(""), std::string("a \"b\"\\,[]")),
       Cell::text("[\"\",\"a \"\"b\"\"\\\\,[]\"]")},
      {"date before 1 AD in the server's form", daterange, range(0x02, i32(bc44), i32(-730119)),
       Cell::text("[\"0044-03-15 BC\",0001-01-01)")},
      {"infinite date bound", daterange, range(0x02, i32(0), i32(2147483647)), Cell::text("[2000-01-01,infinity)")},
      {"timestamptz bound as the server writes it", tstzrange, range(0x12, i64(0), std::nullopt),
       Cell::text("[\"2000-01-01 00:00:00+00\",)")},
      {"timestamptz bound before 1 AD", tstzrange, range(0x12, i64(bc44 * kDay + 12 * 3600 * kUs), std::nullopt),
       Cell::text("[\"0044-03-15 12:00:00+00 BC\",)")},
      {"range bound cut short", int4range, range(0x02, i32(1), std::nullopt), Cell::unsupported("int4range")},
      {"range bytes left over", int4range, bytes({1, 0}), Cell::unsupported("int4range")},
      {"bound of the wrong width", int4range, range(0x02, i16(1), i32(5)), Cell::unsupported("int4range")},
      {"empty multirange", multi, i32(0), Cell::text("{}")},
      {"two ranges", multi, i32(2) + part(range(0x02, i32(1), i32(3))) + part(range(0x12, i32(5), std::nullopt)),
       Cell::text("{[1,3),[5,)}")},
      {"multirange cut short", multi, i32(2) + part(range(0x02, i32(1), i32(3))), Cell::unsupported("int4multirange")},
      {"row", pair, i32(2) + field(23, i32(1)) + field(25, std::string("x")), Cell::text("(1,x)")},
      {"row of NULLs", pair, i32(2) + field(23, std::nullopt) + field(25, std::nullopt), Cell::text("(,)")},
      {"row fields needing quotes", pair,
       i32(2) + field(23, i32(0)) + field(25, std::string("q\"t, (p)\\")), Cell::text("(0,\"q\"\"t, (p)\\\\\")")},
      {"empty text field", pair, i32(2) + field(23, i32(0)) + field(25, std::string("")), Cell::text("(0,\"\")")},
      {"bool and date in the server's form", flags, i32(2) + field(16, bytes({1})) + field(1082, i32(bc44)),
       Cell::text("(t,\"0044-03-15 BC\")")},
      {"nested row and range", outer,
       i32(2) + field(50011, i32(2) + field(23, i32(1)) + field(25, std::string("a b"))) +
           field(3904, range(0x02, i32(1), i32(5))),
       Cell::text("(\"(1,\"\"a b\"\")\",\"[1,5)\")")},
      {"fewer fields than the type's", pair, i32(1) + field(23, i32(1)), Cell::text("(1)")},
      {"a field added since the type was read", pair,
       i32(3) + field(23, i32(1)) + field(25, std::string("x")) + field(16, bytes({1})), Cell::text("(1,x,t)")},
      {"field of another type", pair, i32(2) + field(23, i32(1)) + field(26, i32(1)), Cell::text("(1,1)")},
      {"field of a type not built in", pair, i32(2) + field(23, i32(1)) + field(99999, std::string("x")),
       Cell::unsupported("pair")},
      {"row cut short", pair, i32(2) + field(23, i32(1)) + be(25, 4), Cell::unsupported("pair")},
      {"anonymous row of built-in types", record, i32(2) + field(23, i32(7)) + field(16, bytes({0})),
       Cell::text("(7,f)")},
      {"anonymous row without fields", record, i32(0), Cell::text("()")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Cell got = decode_field(*c.type, std::string_view(c.bytes), kPage);
    EXPECT_EQ(got, c.expected) << cell_display_text(got).value_or("NULL");
  }
  // An array of rows quotes each row.
  const PgType pairs{50014, "_pair", PgTypeKind::array, pair};
  // The row text (1,x) holds a comma, which would split it into two elements without the quotes. A
  // NULL row stays bare, like any other NULL element.
  EXPECT_EQ(decode_field(pairs, array1(50011, {i32(2) + field(23, i32(1)) + field(25, std::string("x")), std::nullopt}),
                         kPage),
            Cell::text("{\"(1,x)\",NULL}"));
}

// An array is headed by its element's name and "[]", not by its catalog name, and this includes
// the vector types: 22 gives int2[] and 30 gives oid[]. The numeric flag belongs to the type
// itself, so it is false for int4[] and also for a domain, even one over int4.
TEST(ColumnMeta, NamesArraysByElementAndMarksOnlyNumericTypes) {
  const auto int4 = builtin_pg_type(23);
  const PgType domain{50003, "posint", PgTypeKind::domain, int4};
  // The rows hold plain pointers taken from references that are gone after each line, so the test
  // relies on the built-in types living on elsewhere.
  struct Case {
    const PgType* type;
    const char* type_name;
    bool numeric;
  };
  const Case cases[] = {
      {builtin_pg_type(23).get(), "int4", true},
      {builtin_pg_type(1007).get(), "int4[]", false},
      {builtin_pg_type(1700).get(), "numeric", true},
      {builtin_pg_type(790).get(), "money", true},
      {builtin_pg_type(26).get(), "oid", true},
      {builtin_pg_type(25).get(), "text", false},
      {builtin_pg_type(30).get(), "oid[]", false},
      {builtin_pg_type(22).get(), "int2[]", false},
      {builtin_pg_type(1184).get(), "timestamptz", false},
      {&domain, "posint", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type_name);
    // The parentheses around ColumnMeta{...} are needed: the preprocessor does not treat braces as
    // grouping and would split the macro's arguments at the commas inside them.
    EXPECT_EQ(column_meta("c", *c.type), (ColumnMeta{"c", c.type_name, c.numeric}));
  }
}

TEST(IsNativePgType, AcceptsExactlyTheThirtyNativeTypes) {
  // The list is written out in full so that a type added to or dropped from the native set has to
  // be changed here on purpose.
  const std::uint32_t native[] = {16,   17,   18,   19,   20,   21,   23,   25,   26,   114,
                                  142,  650,  700,  701,  790,  829,  869,  1042, 1043, 1082,
                                  1083, 1114, 1184, 1186, 1266, 1560, 1562, 1700, 2950, 3802};
  for (std::uint32_t oid : native) EXPECT_TRUE(is_native_pg_type(oid)) << oid;
  // Not native does not mean unreadable: 22, 705 and 1007 are refused here although the tests
  // above decode them. The first and last values are the ends of the oid range.
  for (std::uint32_t oid : {0u, 22u, 30u, 600u, 705u, 774u, 1007u, 3614u, 3904u, 4294967295u}) {
    EXPECT_FALSE(is_native_pg_type(oid)) << oid;
  }
}

}  // namespace
}  // namespace cv::postgres
