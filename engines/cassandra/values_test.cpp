// CQL values from their protocol bytes to cells, texts and JSON.
#include "engines/cassandra/values.hpp"

#include <array>

#include <gtest/gtest.h>

namespace cv::cassandra {
namespace {

using Bytes = std::vector<std::uint8_t>;

CqlType native(CqlKind k) { return CqlType::of(k); }
// Also builds tuples and user-defined types, since components and fields live in params too.
// Dimension and names stay at their defaults, which is why the vector types below are made with
// custom_cql_type instead.
CqlType collection(CqlType::Kind kind, std::vector<CqlType> params, bool frozen = false) {
  CqlType t;
  t.kind = kind;
  t.params = std::move(params);
  t.frozen = frozen;
  return t;
}
// params and field_names run in parallel: street is text, zip is int. Being frozen, the type is
// named "frozen<address>"; the keyspace plays no part in that name.
CqlType address_type() {
  CqlType t = collection(CqlType::Kind::udt, {native(CqlKind::text), native(CqlKind::int_)}, true);
  t.name = "address";
  t.keyspace = "shop";
  t.field_names = {"street", "zip"};
  return t;
}

// A [bytes] element: four length bytes, then the bytes; -1 for null.
Bytes el(const Bytes& b) {
  // The two high length bytes are fixed at zero, so the length is right only for elements up to
  // 65,535 bytes. An empty b gives four zero bytes, an element of length zero, which is not the
  // same as kNullEl.
  Bytes out = {0, 0, static_cast<std::uint8_t>(b.size() >> 8), static_cast<std::uint8_t>(b.size())};
  out.insert(out.end(), b.begin(), b.end());
  return out;
}
const Bytes kNullEl = {0xFF, 0xFF, 0xFF, 0xFF};
// Joins the pieces of a composite value. A list, set or map starts with a four-byte count, so {0,
// 0, 0, 1} followed by one el() is a list of one; tuples and user-defined values have no count and
// start straight with their first element.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Uses EXPECT because gtest's ASSERT macros work only in functions returning void. After a failed
// decode the caller still gets a value of kind null, so its own comparison runs and usually fails
// as well.
CqlValue decoded(const CqlType& t, const Bytes& b) {
  // No budget is passed, so these tests do not exercise the limit on the memory a value may take.
  auto v = decode_cql_value(t, b);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().message);
  return v ? *v : CqlValue{};
}

// Takes each row through decode_cql_value and then cql_value_to_cell, so a wrong cell can come
// from either step. Rows that share a type usually differ in one edge: sign, zero, an empty value
// or the end of a range.
TEST(CqlValues, BytesOfEveryTypeGiveTheirCells) {
  struct Case {
    CqlType type;
    // Integers are big-endian two's complement, so varint 00 FF is 255 (the leading zero keeps it
    // positive) and FF 01 is -255. A decimal puts a four-byte scale first: scale 2 and CF C7,
    // which is -12345, give -123.45. Dates count days from 0x80000000 as 1970-01-01, so 0x80004F5B
    // is day 20315, 2025-08-15.
    Bytes bytes;
    // No bytes at all mean an empty text for ascii, an empty binary for blob, but a null cell for
    // int. A date or timestamp too far out for the calendar form is shown as its raw count: days
    // for a date, milliseconds for a timestamp.
    Cell cell;
  };
  // Duration parts are zig-zag vints: 0x1C is 28, so 14 months, while 0x1B is 27, so -14. Leading
  // one bits of the first byte count the bytes that follow: 8B B7 carries 0x0BB7, 2999, which is
  // -1500 ns. Maps with text keys become JSON objects and maps with int keys become arrays of
  // pairs, though an empty map is {} either way. Vector floats have no length prefix; vector texts
  // each have a vint length.
  const Case cases[] = {
      {native(CqlKind::text), str("héllo"), Cell::text("héllo")},
      {native(CqlKind::ascii), {}, Cell::text("")},
      {native(CqlKind::boolean), {1}, Cell::boolean(true)},
      {native(CqlKind::tinyint), {0xFF}, Cell::number("-1")},
      {native(CqlKind::smallint), {0x80, 0x00}, Cell::number("-32768")},
      {native(CqlKind::int_), {0, 0, 1, 0}, Cell::number("256")},
      {native(CqlKind::bigint), {0x80, 0, 0, 0, 0, 0, 0, 0}, Cell::number("-9223372036854775808")},
      {native(CqlKind::counter), {0, 0, 0, 0, 0, 0, 0, 7}, Cell::number("7")},
      {native(CqlKind::varint), {0x00, 0xFF}, Cell::number("255")},
      {native(CqlKind::varint), {0xFF, 0x01}, Cell::number("-255")},
      {native(CqlKind::varint), {0x80}, Cell::number("-128")},
      {native(CqlKind::varint), {0x01, 0, 0, 0, 0, 0, 0, 0, 0}, Cell::number("18446744073709551616")},
      {native(CqlKind::decimal), {0, 0, 0, 2, 0xCF, 0xC7}, Cell::number("-123.45")},
      {native(CqlKind::decimal), {0xFF, 0xFF, 0xFF, 0xFD, 0x00}, Cell::number("0E+3")},
      {native(CqlKind::decimal), {0, 0, 0, 1, 0xFB}, Cell::number("-0.5")},
      {native(CqlKind::decimal), {0, 0, 0, 3, 5}, Cell::number("0.005")},
      {native(CqlKind::decimal), {0, 0, 0, 2, 0}, Cell::number("0.00")},
      {native(CqlKind::float_), {0x3D, 0xCC, 0xCC, 0xCD}, Cell::number("0.1")},
      {native(CqlKind::double_), {0x7F, 0xF8, 0, 0, 0, 0, 0, 0}, Cell::number("NaN")},
      {native(CqlKind::double_), {0xFF, 0xF0, 0, 0, 0, 0, 0, 0}, Cell::number("-Infinity")},
      {native(CqlKind::double_), {0x44, 0x4B, 0x1A, 0xE4, 0xD6, 0xE2, 0xEF, 0x50},
       Cell::number("1000000000000000000000")},
      {native(CqlKind::double_), {0x3E, 0x7A, 0xD7, 0xF2, 0x9A, 0xBC, 0xAF, 0x48}, Cell::number("0.0000001")},
      {native(CqlKind::double_), {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}, Cell::number("1")},
      {native(CqlKind::date), {0x80, 0, 0, 0}, Cell::temporal("1970-01-01", false)},
      {native(CqlKind::date), {0, 0, 0, 0}, Cell::temporal("-2147483648", false)},
      {native(CqlKind::date), {0x80, 0, 0x4F, 0x5B}, Cell::temporal("2025-08-15", false)},
      {native(CqlKind::time), {0, 0, 0x20, 0xB2, 0xD7, 0xFD, 0xC5, 0x00}, Cell::temporal("09:59:12.500000000", false)},
      {native(CqlKind::timestamp), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       Cell::temporal("1969-12-31T23:59:59.999Z", true)},
      {native(CqlKind::timestamp), {0, 0, 0, 0, 0, 0, 0, 0}, Cell::temporal("1970-01-01T00:00:00.000Z", true)},
      {native(CqlKind::timestamp), {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       Cell::temporal("9223372036854775807", true)},
      {native(CqlKind::inet), {127, 0, 0, 1}, Cell::text("127.0.0.1")},
      {native(CqlKind::inet), {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1},
       Cell::text("2001:db8::1:0:0:1")},
      {native(CqlKind::inet), {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1},
       Cell::text("2001:db8:0:1:1:1:1:1")},
      {native(CqlKind::inet), Bytes(16, 0), Cell::text("::")},
      {native(CqlKind::uuid),
       {0x55, 0x0e, 0x84, 0x00, 0xe2, 0x9b, 0x41, 0xd4, 0xa7, 0x16, 0x44, 0x66, 0x55, 0x44, 0x00, 0x00},
       Cell::text("550e8400-e29b-41d4-a716-446655440000")},
      {custom_cql_type("org.apache.cassandra.db.marshal.DurationType"), {0x1C, 0x06, 0xFC, 0x09, 0xD2, 0x92, 0x29, 0xE0, 0x00},
       Cell::text("1y2mo3d1h30m")},
      {custom_cql_type("org.apache.cassandra.db.marshal.DurationType"), {0x1B, 0, 0}, Cell::text("-1y2mo")},
      {custom_cql_type("org.apache.cassandra.db.marshal.DurationType"), {0, 0x01, 0}, Cell::text("-1d")},
      {custom_cql_type("org.apache.cassandra.db.marshal.DurationType"), {0, 0, 0x8B, 0xB7}, Cell::text("-1us500ns")},
      {custom_cql_type("org.apache.cassandra.db.marshal.DurationType"), {0, 0, 0}, Cell::text("0s")},
      // Nine-byte vint: the largest zig-zag value, the smallest nanosecond count.
      {custom_cql_type("org.apache.cassandra.db.marshal.DurationType"),
       {0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       Cell::text("-2562047h47m16s854ms775us808ns")},
      {native(CqlKind::int_), {}, Cell::null()},
      {native(CqlKind::blob), {}, Cell::Binary{0, ""}},
      {native(CqlKind::blob), {0xDE, 0xAD}, Cell::Binary{2, "dead"}},
      {collection(CqlType::Kind::map, {native(CqlKind::int_), native(CqlKind::text)}),
       cat({{0, 0, 0, 1}, el({0, 0, 0, 1}), el(str("a"))}), Cell::json(R"([[1,"a"]])")},
      {collection(CqlType::Kind::map, {native(CqlKind::text), native(CqlKind::int_)}),
       cat({{0, 0, 0, 1}, el(str("a")), el({0, 0, 0, 1})}), Cell::json(R"({"a":1})")},
      {collection(CqlType::Kind::map, {native(CqlKind::int_), native(CqlKind::text)}), {0, 0, 0, 0},
       Cell::json("{}")},
      {collection(CqlType::Kind::list, {native(CqlKind::blob)}), cat({{0, 0, 0, 2}, el({0xAB}), el({})}),
       Cell::json(R"(["0xab","0x"])")},
      {collection(CqlType::Kind::set, {native(CqlKind::double_)}),
       cat({{0, 0, 0, 2}, el({0x3F, 0xF0, 0, 0, 0, 0, 0, 0}), el({0x7F, 0xF0, 0, 0, 0, 0, 0, 0})}),
       Cell::json(R"([1.0,"Infinity"])")},
      {collection(CqlType::Kind::tuple, {native(CqlKind::int_), native(CqlKind::text)}),
       cat({el({0, 0, 0, 1}), kNullEl}), Cell::json("[1,null]")},
      {address_type(), cat({el(str("Main \"St\"")), kNullEl}), Cell::json(R"({"street":"Main \"St\"","zip":null})")},
      // Written before the zip field was added.
      {address_type(), el(str("Elm")), Cell::json(R"({"street":"Elm","zip":null})")},
      {custom_cql_type("org.apache.cassandra.db.marshal.VectorType(org.apache.cassandra.db.marshal.FloatType, 2)"),
       {0x3F, 0xC0, 0, 0, 0xC0, 0x00, 0, 0}, Cell::json("[1.5,-2.0]")},
      {custom_cql_type("org.apache.cassandra.db.marshal.VectorType(org.apache.cassandra.db.marshal.UTF8Type, 2)"),
       {0x01, 'a', 0x00}, Cell::json(R"(["a",""])")},
      {collection(CqlType::Kind::map, {native(CqlKind::text),
                                       collection(CqlType::Kind::list, {native(CqlKind::int_)}, true)}),
       cat({{0, 0, 0, 1}, el(str("k")), el(cat({{0, 0, 0, 1}, el({0, 0, 0, 9})}))}), Cell::json(R"({"k":[9]})")},
  };
  for (const auto& c : cases) {
    // Rows have no label of their own, so the type name is what identifies them in a failure.
    SCOPED_TRACE(cql_type_name(c.type));
    EXPECT_EQ(cql_value_to_cell(decoded(c.type, c.bytes), 262'144, 32), c.cell);
  }
  // A missing value gives the same null cell as the zero-length int above, although one was never
  // decoded and the other was.
  EXPECT_EQ(cql_value_to_cell(std::nullopt, 262'144, 32), Cell::null());
}

// Checks two spellings of the same float: the cell writes out every digit, while JSON may use an
// exponent, keeps a fraction on whole numbers (-0.0) and quotes NaN and the infinities, which JSON
// numbers cannot express.
TEST(CqlValues, AFloatShowsTheShortestTextThatReadsBackAsThatFloat) {
  // A list is used so that the float is written as a JSON element inside a larger value, not as a
  // cell of its own.
  const CqlType list_float = collection(CqlType::Kind::list, {native(CqlKind::float_)});
  struct Case {
    Bytes bytes;
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {{0x3D, 0xCC, 0xCC, 0xCD}, "0.1", "0.1"},
      {{0x00, 0x00, 0x00, 0x01}, "0.000000000000000000000000000000000000000000001", "1e-45"},
      {{0x7F, 0x7F, 0xFF, 0xFF}, "340282350000000000000000000000000000000", "3.4028235e38"},
      {{0x7F, 0xC0, 0x00, 0x00}, "NaN", R"("NaN")"},
      {{0x80, 0x00, 0x00, 0x00}, "-0", "-0.0"},
      {{0xFF, 0x80, 0x00, 0x00}, "-Infinity", R"("-Infinity")"},
      {{0x3F, 0xC0, 0x00, 0x00}, "1.5", "1.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cql_value_to_cell(decoded(native(CqlKind::float_), c.bytes), 262'144, 32), Cell::number(c.text));
    // The four count bytes announce one element, and el() adds the length 4 that a float element
    // needs.
    EXPECT_EQ(cql_value_json(decoded(list_float, cat({{0, 0, 0, 1}, el(c.bytes)}))), "[" + c.json + "]");
  }
}

// The longest run of zero groups becomes "::", the first one when two are equally long, and a
// single zero group is never shortened. Hence 2001:db8:0:0:1:0:0:1 gives 2001:db8::1:0:0:1, but
// with three zeros at the end the later run wins: 2001:db8:0:0:1::.
TEST(CqlValues, AnIpv6AddressIsWrittenInItsCanonicalForm) {
  struct Case {
    Bytes bytes;
    std::string text;
  };
  // Turns eight groups, written as they are read in an address, into 16 bytes with the high byte
  // of each group first.
  auto v6 = [](std::array<std::uint16_t, 8> groups) {
    Bytes out;
    for (std::uint16_t g : groups) {
      out.push_back(static_cast<std::uint8_t>(g >> 8));
      out.push_back(static_cast<std::uint8_t>(g));
    }
    return out;
  };
  // The dotted ending appears only when five zero groups are followed by ffff. Otherwise 0x0102
  // and 0x0304 stay hexadecimal without leading zeros, as 102:304.
  const Case cases[] = {
      {v6({0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}), "::ffff:1.2.3.4"},
      {v6({0, 0, 0, 0, 0, 0xffff, 0xc0a8, 0x0001}), "::ffff:192.168.0.1"},
      {v6({0, 0, 0, 0, 0, 0xffff, 0, 0}), "::ffff:0.0.0.0"},
      // Not mapped: a prefix before the ffff group, or no ffff group.
      {v6({0x64, 0xff9b, 0, 0, 0, 0xffff, 0x0102, 0x0304}), "64:ff9b::ffff:102:304"},
      {v6({0, 0, 0, 0, 0xffff, 0, 0x0102, 0x0304}), "::ffff:0:102:304"},
      {v6({0x2001, 0x0db8, 0, 0, 0, 0, 0, 1}), "2001:db8::1"},
      {v6({0x2001, 0x0db8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1"},
      {v6({0x2001, 0x0db8, 0, 0, 1, 0, 0, 0}), "2001:db8:0:0:1::"},
      {v6({0x2001, 0x0db8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1"},
      {v6({0x2001, 0x0DB8, 0xAAAA, 0xBBBB, 0xCCCC, 0xDDDD, 0xEEEE, 0x000A}),
       "2001:db8:aaaa:bbbb:cccc:dddd:eeee:a"},
      {v6({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {v6({1, 0, 0, 0, 0, 0, 0, 0}), "1::"},
      {v6({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cql_value_to_cell(decoded(native(CqlKind::inet), c.bytes), 262'144, 32), Cell::text(c.text));
  }
}

// Bytes left over are as much an error as bytes missing: nine bytes for a bigint fail, and so does
// a list of one int followed by a stray 9. A tuple that stops before its last component is refused
// too, unlike a user-defined value, whose missing last fields read as null.
TEST(CqlValues, MalformedOrCutBytesAreErrorsNotCrashes) {
  const CqlType list_int = collection(CqlType::Kind::list, {native(CqlKind::int_)});
  struct Case {
    CqlType type;
    Bytes bytes;
  };
  // The list rows break the count and the lengths in turn: a count of 2 with one element, a count
  // of 2147483647 with none, a count of -2, an int element of three bytes, and a length of 9 with
  // one byte behind it. The duration byte FF promises eight more bytes that never come.
  const Case cases[] = {
      {native(CqlKind::int_), {0, 1}},
      {native(CqlKind::bigint), {0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {native(CqlKind::uuid), Bytes(15, 0)},
      {native(CqlKind::inet), Bytes(5, 0)},
      {native(CqlKind::decimal), {0, 0, 0, 1}},
      {list_int, {0, 0}},
      {list_int, {0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0, 1}},
      {list_int, {0x7F, 0xFF, 0xFF, 0xFF}},
      {list_int, {0xFF, 0xFF, 0xFF, 0xFE}},
      {list_int, cat({{0, 0, 0, 1}, el({0, 0, 0, 1}), {9}})},
      {list_int, cat({{0, 0, 0, 1}, el({0, 0, 1})})},
      {list_int, {0, 0, 0, 1, 0, 0, 0, 9, 1}},
      {collection(CqlType::Kind::tuple, {native(CqlKind::int_), native(CqlKind::int_)}), el({0, 0, 0, 1})},
      {custom_cql_type("org.apache.cassandra.db.marshal.DurationType"), {0x1C, 0x06}},
      {custom_cql_type("org.apache.cassandra.db.marshal.DurationType"), {0xFF}},
      {custom_cql_type("org.apache.cassandra.db.marshal.VectorType(org.apache.cassandra.db.marshal.FloatType, 2)"),
       {0, 0, 0, 0, 1}},
      {custom_cql_type("org.apache.cassandra.db.marshal.VectorType(org.apache.cassandra.db.marshal.UTF8Type, 1)"),
       {0x05, 'a'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(cql_type_name(c.type) + " of " + std::to_string(c.bytes.size()) + " bytes");
    auto v = decode_cql_value(c.type, c.bytes);
    // ASSERT ends the test here, because the next line reads the error, which exists only when
    // decoding failed.
    ASSERT_FALSE(v.has_value());
    // The prefix is the name of the outermost type, even when an element is at fault: a three-byte
    // int in a list is reported as "list<int>: ...".
    EXPECT_TRUE(v.error().message.starts_with(cql_type_name(c.type) + ": ")) << v.error().message;
  }
}

// Limits count bytes, not characters. With 262,143 x's and a two-byte é, the text is one byte over
// the limit of 262,144; cutting there would split the é, so the whole character goes and 262,143
// bytes stay.
TEST(CqlValues, TextAndJsonCellsAreCutOnACharacterBoundary) {
  struct Case {
    std::string text;
    std::uint64_t limit;
    std::string kept;
    // Unset, not false, when nothing was cut. A text exactly as long as the limit, or an empty
    // text with limit 0, is therefore left unmarked.
    std::optional<bool> truncated;
  };
  const std::string exact(262'144, 'x');
  const Case cases[] = {
      {exact, 262'144, exact, std::nullopt},
      {exact + "y", 262'144, exact, true},
      {std::string(262'143, 'x') + "é", 262'144, std::string(262'143, 'x'), true},
      {"abc", 0, "", true},
      {"", 0, "", std::nullopt},
  };
  for (const auto& c : cases) {
    // Built by hand instead of decoded, so that only the conversion to a cell is under test.
    CqlValue v = CqlValue::of(CqlKind::text);
    v.bytes = c.text;
    EXPECT_EQ(cql_value_to_cell(v, c.limit, 32), Cell::text(c.kept, c.truncated)) << c.text.size();
  }
  CqlValue blob = CqlValue::of(CqlKind::blob);
  blob.bytes = std::string(100, '\x01');
  std::string head;
  // The binary limit counts source bytes, so 32 bytes become 64 hex digits.
  for (int i = 0; i < 32; ++i) head += "01";
  // The size stays the full 100 bytes although only 32 are shown, and the text limit of 0 has no
  // effect on a binary cell. The extra parentheses keep the macro from splitting its arguments at
  // the comma inside the braces.
  EXPECT_EQ(cql_value_to_cell(blob, 0, 32), (Cell::Binary{100, head}));
  CqlValue list = CqlValue::of(CqlKind::list);
  list.items = {blob};
  // Inside a list the blob is part of the JSON text, so the text limit applies: four bytes leave
  // [\"0x, which no longer parses as JSON and is marked as truncated.
  EXPECT_EQ(cql_value_to_cell(list, 4, 32), Cell::json("[\"0x", true));
  EXPECT_EQ(cql_value_text(CqlValue::of(CqlKind::empty)), "");
  EXPECT_EQ(cql_value_json(CqlValue::of(CqlKind::empty)), "null");
}

// Frozen wraps the name at whatever level it is set, so a frozen list inside a plain map gives
// map<text, frozen<list<int>>>. An unknown custom class takes the name of the type it is read as,
// blob.
TEST(CqlValues, TypeNamesNestAndNumericNamesAreExact) {
  CqlType vec = custom_cql_type("org.apache.cassandra.db.marshal.VectorType(org.apache.cassandra.db.marshal.FloatType, 3)");
  struct Case {
    CqlType type;
    std::string name;
  };
  const Case cases[] = {
      {native(CqlKind::text), "text"},
      {collection(CqlType::Kind::map, {native(CqlKind::text),
                                       collection(CqlType::Kind::list, {native(CqlKind::int_)}, true)}),
       "map<text, frozen<list<int>>>"},
      {collection(CqlType::Kind::tuple, {native(CqlKind::int_), native(CqlKind::text)}), "tuple<int, text>"},
      {address_type(), "frozen<address>"},
      {vec, "vector<float, 3>"},
      {collection(CqlType::Kind::set, {native(CqlKind::timeuuid)}), "set<timeuuid>"},
      {custom_cql_type("org.apache.cassandra.db.marshal.DurationType"), "duration"},
      {custom_cql_type("com.example.SomeType"), "blob"},
  };
  for (const auto& c : cases) EXPECT_EQ(cql_type_name(c.type), c.name);
  // Covers the integer, floating-point and arbitrary-precision names, counter included, since all
  // of these end up as number cells.
  for (std::string_view n : {"int", "float", "bigint", "varint", "double", "tinyint", "counter", "decimal", "smallint"}) {
    EXPECT_TRUE(is_numeric_cql_type(n)) << n;
  }
  // The match is on the whole name and its case, so "Int" and "list<int>" are refused. Duration
  // and timestamp are refused too, although they are carried as integers.
  for (std::string_view n : {"duration", "list<int>", "text", "Int", "timestamp"}) {
    EXPECT_FALSE(is_numeric_cql_type(n)) << n;
  }
}

TEST(CqlValues, FormattersFollowTheirRules) {
  // 14 months become 1y2mo, but nothing carries between months, days and nanoseconds: the hours in
  // the INT64_MIN row below run to 2562047 without turning into days.
  EXPECT_EQ(format_cql_duration(14, 3, 5'400'000'000'000), "1y2mo3d1h30m");
  EXPECT_EQ(format_cql_duration(0, 0, 1'500), "1us500ns");
  // The magnitude of INT64_MIN does not fit in a signed 64-bit integer, so the formatter cannot
  // simply negate the count before splitting it into units.
  EXPECT_EQ(format_cql_duration(0, 0, INT64_MIN), "-2562047h47m16s854ms775us808ns");
  // Unscaled 12 with scale -2 is 1200, written with one digit before the point so that the
  // exponent shows which digits are significant.
  EXPECT_EQ(format_cql_decimal(std::string("\x0c", 1), -2), "1.2E+3");
  EXPECT_EQ(format_cql_timestamp(1'791'971'952'000), "2026-10-14T09:59:12.000Z");
  // This is 365 days before year 0 begins, so years are counted with a year zero and the one
  // before it is -0001. Years past 9999 take a plus sign and a fifth digit, as in the next line.
  EXPECT_EQ(format_cql_timestamp(-62'198'755'200'000), "-0001-01-01T00:00:00.000Z");
  EXPECT_EQ(format_cql_timestamp(253'402'300'800'000), "+10000-01-01T00:00:00.000Z");
  EXPECT_EQ(format_cql_double(2.5), "2.5");
}

// A small decimal keeps its plain form up to 64 zeros after the point: 12 with scale 66 still has
// them, and scale 67 would need 65, so it becomes 12E-67 with its digits left whole. A negative
// scale gives one leading digit instead, so 12 with scale -64 is 1.2E+65.
TEST(CqlValues, DecimalsWithHugeScalesUseAnExponentInsteadOfZeros) {
  const std::string twelve("\x0c", 1);
  const std::string minus_five("\xfb", 1);
  struct Case {
    std::string unscaled;
    // The extremes matter because the exponent can leave the 32-bit range: for INT32_MIN, negating
    // gives 2147483648, and the second digit of 12 adds one more, 2147483649. The arithmetic has
    // to be done in a wider type.
    std::int32_t scale;
    std::string text;
  } cases[] = {
      {twelve, -64, "1.2E+65"},
      {twelve, -65, "1.2E+66"},
      {twelve, INT32_MIN, "1.2E+2147483649"},
      {minus_five, INT32_MIN, "-5E+2147483648"},
      {twelve, 66, "0." + std::string(64, '0') + "12"},
      {twelve, 67, "12E-67"},
      {minus_five, INT32_MAX, "-5E-2147483647"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_cql_decimal(c.unscaled, c.scale), c.text) << c.scale;
}

// Case is ignored but a trailing space is not, so callers must trim the word first. The two
// parsers accept separate sets: SERIAL is no ordinary consistency, and ONE is no serial one, even
// though both share the same enum.
TEST(CqlValues, ConsistencyNamesAreUpperCasedButNotTrimmed) {
  EXPECT_EQ(parse_consistency_name("local_quorum"), Consistency::local_quorum);
  EXPECT_EQ(parse_consistency_name("Local_Quorum"), Consistency::local_quorum);
  EXPECT_EQ(parse_consistency_name("ONE "), std::nullopt);
  EXPECT_EQ(parse_consistency_name(""), std::nullopt);
  EXPECT_EQ(parse_consistency_name("SERIAL"), std::nullopt);
  EXPECT_EQ(parse_serial_consistency_name("serial"), Consistency::serial);
  EXPECT_EQ(parse_serial_consistency_name("local_serial"), Consistency::local_serial);
  EXPECT_EQ(parse_serial_consistency_name("ONE"), std::nullopt);
}

}  // namespace
}  // namespace cv::cassandra
