// Reading shell values: each text either gives the value whose one-line
// shell text is shown (which tells Int32 5, Long('5') and 5.0 apart) or a
// syntax error with its message and character position.
#include "engines/mongodb/literal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "engines/mongodb/shell_format.hpp"

namespace cv::mongodb {
namespace {

// One row of a table that check() runs through parse_shell_value. An empty `error` marks a row
// that must read, and then only `expected` counts; otherwise `error` and `position` are compared
// and `expected` stays unused.
struct Case {
  std::string text;
  std::string expected;               // the shell text of the value, when it reads
  std::string error;                  // else the message
  std::optional<std::uint32_t> position;
};

// Compares through shell_text, so a row pins the type of the value as well as its content. The
// ASSERT lines return from this function, so a row that reads when it should fail, or the reverse,
// ends its table there; a mismatch found by EXPECT lets the later rows run.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = parse_shell_value(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(value.has_value()) << value.error().message;
      EXPECT_EQ(shell_text(*value), c.expected);
    } else {
      ASSERT_FALSE(value.has_value()) << shell_text(*value);
      EXPECT_EQ(value.error().kind, ErrorKind::syntax);
      EXPECT_EQ(value.error().message, c.error);
      EXPECT_EQ(value.error().position, c.position);
    }
  }
}

// Whole numbers take the narrowest type that holds them: 2147483647 stays Int32, 2147483648
// becomes Long, and 9223372036854775808, one past the 64-bit range, becomes a double. The sign
// counts before the range is judged, so -0x80000000 is still Int32. Hexadecimal has no fallback to
// double, hence the error for 0xffffffffffffffff. The integer -0 loses its sign while -0.0 keeps
// it.
TEST(ShellLiteral, Numbers) {
  check({
      {"  42 ", "42", "", {}},
      {"2147483647", "2147483647", "", {}},
      {"2147483648", "Long('2147483648')", "", {}},
      {"-2147483648", "-2147483648", "", {}},
      {"9223372036854775808", "9.223372036854776e18", "", {}},
      {"0x7fffffff", "2147483647", "", {}},
      {"-0x80000000", "-2147483648", "", {}},
      {"0xffffffffffffffff", "", "Invalid number.", 1},
      {"1.0", "1.0", "", {}},
      {"1e3", "1000.0", "", {}},
      {"-0", "0", "", {}},
      {"-0.0", "-0.0", "", {}},
      {"-Infinity", "-Infinity", "", {}},
      {".5", "0.5", "", {}},
      {"1.", "1.0", "", {}},
      {"+", "", "Expected a value.", 1},
      {"1e", "", "Invalid number.", 1},
      {"1.2.3", "", "Invalid number.", 1},
      {"[1, -x]", "", "Expected a value.", 5},
  });
}

TEST(ShellLiteral, ArraysObjectsAndComments) {
  check({
      {"", "", "Expected a value.", 1},
      {"[1, 2,]", "[ 1, 2 ]", "", {}},
      {"[1 2]", "", "Expected `]` here.", 4},
      {"[,1]", "", "Expected a value.", 2},
      {"{ a: 1, a: 2 }", "{ a: 2 }", "", {}},
      {"{ 'a.b': 1, $gt: 2, 3: 'x', }", "{ 'a.b': 1, $gt: 2, '3': 'x' }", "", {}},
      {"{ a 1 }", "", "Expected `:` here.", 5},
      {"{ a: 1 b: 2 }", "", "Expected `}` here.", 8},
      {"{ : 1 }", "", "Expected a field name.", 3},
      {"1 // note", "1", "", {}},
      {"1 /* note */", "1", "", {}},
      {"/* open", "", "Expected a value.", 8},
      {"1 2", "", "Unexpected text after the value.", 3},
      {"'\xC3\xA9' x", "", "Unexpected text after the value.", 5},
      {"{ \xC3\xA9t\xC3\xA9: 1 }", "{ '\xC3\xA9t\xC3\xA9': 1 }", "", {}},
  });
}

TEST(ShellLiteral, Strings) {
  check({
      {R"('it\'s')", R"('it\'s')", "", {}},
      {R"('a\u{1F600}')", "'a\xF0\x9F\x98\x80'", "", {}},
      {R"('a\uD83D\uDE00')", "'a\xF0\x9F\x98\x80'", "", {}},
      {R"("x\x41\n")", R"('xA\n')", "", {}},
      {"`a\"b'c`", R"('a"b\'c')", "", {}},
      {"'a\\\nb'", "'ab'", "", {}},
      {"'line\nbreak'", R"('line\nbreak')", "", {}},
      {R"('\uDE00')", "", "Invalid escape.", 8},
      {R"('\uD83D')", "", "Invalid escape.", 8},
      {R"('\x4')", "", "Invalid escape.", 4},
      {R"('\u{110000}')", "", "Invalid escape.", 12},
      {R"('\u{}')", "", "Invalid escape.", 5},
      {"\"abc", "", "This string is not closed.", 1},
      {"'abc\\", "", "This string is not closed.", 1},
  });
}

// A slash inside a character class does not end the pattern, and flags come out in sorted order,
// so `mi` reads back as `im`. Errors, even one about a flag, point at the opening slash.
TEST(ShellLiteral, RegularExpressions) {
  check({
      {R"(/a\/b[/]/i)", R"(/a\/b[/]/i)", "", {}},
      {"/a/mi", "/a/im", "", {}},
      {"/a/gi", "", "Unknown regular expression flag `g`.", 1},
      {"/a", "", "This regular expression is not closed.", 1},
      {"/a\nb/", "", "This regular expression is not closed.", 1},
  });
  // The shell text escapes slashes again, so the table cannot show that the stored pattern holds a
  // plain `/` where the input had `\/`. Comparing the value itself does.
  auto regex = parse_shell_value(R"(/a\/b[/]/i)");
  ASSERT_TRUE(regex.has_value());
  EXPECT_EQ(*regex, Value(Regex{"a/b[/]", "i"}));
}

// BSON ends names and patterns at U+0000, so a text holding it would reach
// the server cut short: it is refused where it stands.
TEST(ShellLiteral, NulInNamesAndPatternsIsRefused) {
  const std::string message(kNulInNameMessage);
  // Position 10 is the opening quote of the name, not the escape inside it. The row with a raw
  // U+0000 passes its length of 5 because a std::string built from the bare literal would stop at
  // the zero byte and test `/a` instead. RegExp() takes a string, whose `\0` is decoded first, so
  // it is refused where the same escape between slashes is kept.
  check({
      {R"({ ok: 1, 'a\0b': 1 })", "", message, 10},
      {R"(/a\0b/)", "/a\\0b/", "", {}},  // the escape stays two characters for the server
      {std::string("/a\0b/", 5), "", message, 1},
      {R"(RegExp('a\0'))", "", message, 1},
      {R"('a\0b')", "'a\\u0000b'", "", {}},  // values may hold it
  });
}

// An object becomes a typed value only when its fields fit a wrapper: `$oid` beside other fields
// stays a plain document. `$regex` and `$type` stay documents too, since both are also query
// operators.
TEST(ShellLiteral, ExtendedJson) {
  check({
      {"{ $oid: '65a1b2c3d4e5f6a7b8c9d0e1' }", "ObjectId('65a1b2c3d4e5f6a7b8c9d0e1')", "", {}},
      {"{ $numberLong: '5' }", "Long('5')", "", {}},
      {"{ $date: '2024-01-02T00:00:00Z' }", "ISODate('2024-01-02T00:00:00.000Z')", "", {}},
      {"{ $binary: { base64: 'AQID', subType: '04' } }", "Binary.createFromBase64('AQID', 4)", "", {}},
      {"{ $code: 'f', $scope: { a: 1 } }", "Code('f', { a: 1 })", "", {}},
      {"{ $regex: 'a', $options: 'i' }", "{ $regex: 'a', $options: 'i' }", "", {}},
      {"{ $type: 'string' }", "{ $type: 'string' }", "", {}},
      {"{ $oid: 'a', b: 1, c: 2 }", "{ $oid: 'a', b: 1, c: 2 }", "", {}},
  });
  auto bad = parse_shell_value("[ { $oid: 5 } ]");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message, testing::StartsWith("Invalid Extended JSON value: "));
  // Position 3 is the brace that opens the wrapper object, not the 5 inside it.
  EXPECT_EQ(bad.error().position, 3u);
}

// The outermost bracket has depth 0, so 100 brackets put the inner 1 at depth 100, which is still
// allowed. With 101 brackets the 1 would sit at depth 101 and is refused at character 102, right
// after them. The same 101 brackets with nothing inside pass, because the innermost array itself
// has depth 100.
TEST(ShellLiteral, NestingDepth) {
  auto nested = [](int levels, std::string inner) {
    return std::string(static_cast<std::size_t>(levels), '[') + inner +
           std::string(static_cast<std::size_t>(levels), ']');
  };
  EXPECT_TRUE(parse_shell_value(nested(100, "1")).has_value());
  auto deep = parse_shell_value(nested(101, "1"));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message, "The value is nested too deeply.");
  EXPECT_EQ(deep.error().position, 102u);
  EXPECT_TRUE(parse_shell_value(nested(101, "")).has_value());
}

// Errors about an argument point at the start of the whole call, including a leading `new`, so `
// new Foo()` gives 3. Errors of form point at the fault: `NumberLong(5` lacks its bracket at 13,
// one past the end. Argument types matter, so NumberLong(5.0) is refused although 5.0 has no
// fraction.
TEST(ShellLiteral, Constructors) {
  // Date parts out of range carry over: month 12 of 2024 is January 2025, and day 0 of March is 29
  // February. Fractions of a second are cut, not rounded, so .1239 gives .123. Base64 must be
  // canonical: in `AQJ=` three characters carry 18 bits for two bytes, and J leaves the two spare
  // bits as 01 instead of 00.
  check({
      {"NumberLong(5)", "Long('5')", "", {}},
      {"NumberLong('5')", "Long('5')", "", {}},
      {"NumberLong(' 5 ')", "Long('5')", "", {}},
      {"NumberLong(5.0)", "", "Long needs a whole number.", 1},
      {"NumberLong()", "", "NumberLong() needs a value.", 1},
      {"NumberInt('2147483648')", "", "Int32 needs a 32-bit whole number.", 1},
      {"NumberInt(-7)", "-7", "", {}},
      {"Double('nan')", "NaN", "", {}},
      {"Decimal128('1.5')", "Decimal128('1.5')", "", {}},
      {"Decimal128('x')", "", "Decimal128 needs a decimal number.", 1},
      {"new Date(0)", "ISODate('1970-01-01T00:00:00.000Z')", "", {}},
      {"ISODate('2024-01-02')", "ISODate('2024-01-02T00:00:00.000Z')", "", {}},
      {"ISODate('2024-01-02 03:04:05')", "ISODate('2024-01-02T03:04:05.000Z')", "", {}},
      {"ISODate('2024-01-02T03:04:05+02:00')", "ISODate('2024-01-02T01:04:05.000Z')", "", {}},
      {"ISODate('2024-01-02T03:04:05.1239Z')", "ISODate('2024-01-02T03:04:05.123Z')", "", {}},
      {"ISODate('yesterday')", "", "The date is not ISO 8601.", 1},
      {"new Date(true)", "", "The date is not valid.", 1},
      // Several numbers are the parts of a UTC date, the month counted from
      // 0, as the shell reads them; one number stays milliseconds.
      {"new Date(2024, 0, 1)", "ISODate('2024-01-01T00:00:00.000Z')", "", {}},
      {"new Date(2024, 1)", "ISODate('2024-02-01T00:00:00.000Z')", "", {}},
      {"new Date(2024, 11, 31, 23, 59, 59, 999)", "ISODate('2024-12-31T23:59:59.999Z')", "", {}},
      {"new Date(2024, 12, 1)", "ISODate('2025-01-01T00:00:00.000Z')", "", {}},
      {"new Date(2024, 2, 0)", "ISODate('2024-02-29T00:00:00.000Z')", "", {}},
      {"new Date(2024, -1, 1)", "ISODate('2023-12-01T00:00:00.000Z')", "", {}},
      {"new Date(99, 0, 1)", "ISODate('1999-01-01T00:00:00.000Z')", "", {}},
      {"new Date(2024)", "ISODate('1970-01-01T00:00:02.024Z')", "", {}},
      {"new Date(2024, 'x')", "", "The date is not valid.", 1},
      {"new Date(300000, 0)", "", "The date is not valid.", 1},
      {"Timestamp(1700000000, 1)", "Timestamp({ t: 1700000000, i: 1 })", "", {}},
      {"Timestamp({ t: 1700000000, i: 1 })", "Timestamp({ t: 1700000000, i: 1 })", "", {}},
      {"Timestamp(1)", "", "Timestamp needs { t, i }.", 1},
      {"Timestamp(-1, 0)", "", "Timestamp(t, i) needs whole numbers.", 1},
      {"BinData(0, 'AQID')", "Binary.createFromBase64('AQID', 0)", "", {}},
      {"BinData(0, 'AQI')", "", "The base64 data is not valid.", 1},
      {"BinData(0, 'AQJ=')", "", "The base64 data is not valid.", 1},
      {"BinData(300, 'AQID')", "", "BinData(subtype, base64).", 1},
      {"Binary.createFromHexString('0a0B')", "Binary.createFromBase64('Cgs=', 0)", "", {}},
      {"Binary.createFromHexString('abc')", "", "The hex string is not valid.", 1},
      {"Binary.createFromBase64('AQ==', 128)", "Binary.createFromBase64('AQ==', 128)", "", {}},
      {"UUID('123e4567-e89b-12d3-a456-426614174000')",
       "UUID('123e4567-e89b-12d3-a456-426614174000')", "", {}},
      {"UUID('{123e4567-e89b-12d3-a456-426614174000}')",
       "UUID('123e4567-e89b-12d3-a456-426614174000')", "", {}},
      {"UUID('xyz')", "", "UUID needs a valid UUID.", 1},
      {"Code('f()', { a: 1 })", "Code('f()', { a: 1 })", "", {}},
      {"Code(1)", "", "Code needs a string.", 1},
      {"ObjectId('65A1B2C3D4E5F6A7B8C9D0E1')", "ObjectId('65a1b2c3d4e5f6a7b8c9d0e1')", "", {}},
      {"ObjectId('65a1')", "", "ObjectId needs 24 hex digits.", 1},
      {"ObjectID(null)", "", "ObjectID() needs a value.", 1},
      {"RegExp('a+', 'mi')", "/a+/im", "", {}},
      {"MinKey()", "MinKey()", "", {}},
      {"MaxKey(1, 2)", "MaxKey()", "", {}},
      {"Symbol('s')", "Symbol('s')", "", {}},
      {"[true, false, null, undefined, NaN, Infinity]",
       "[ true, false, null, undefined, NaN, Infinity ]", "", {}},
      {"ObjectId", "", "`ObjectId` is not a value. Quote strings, e.g. 'ObjectId'.", 1},
      {"{ s: paid }", "", "`paid` is not a value. Quote strings, e.g. 'paid'.", 6},
      {"Math.max(1)", "", "`Math.max()` is not supported. Only literal values can be used.", 1},
      {"  new Foo()", "", "`Foo()` is not supported. Only literal values can be used.", 3},
      {"new 5", "", "Expected a type after `new`.", 5},
      {"NumberLong(5", "", "Expected `)` here.", 13},
      {"#", "", "Expected a value.", 1},
  });
}

// Without an argument these constructors generate a value, so two calls must not agree. There is
// no fixed text to compare, which is why the UUID is checked by its structure.
TEST(ShellLiteral, FreshValuesDiffer) {
  auto a = parse_shell_value("ObjectId()");
  auto b = parse_shell_value("ObjectId()");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  auto uuid = parse_shell_value("UUID()");
  ASSERT_TRUE(uuid.has_value());
  const Binary* bin = uuid->get_if<Binary>();
  ASSERT_NE(bin, nullptr);
  EXPECT_EQ(bin->subtype, 4);
  // Stops the test before byte 6 is indexed in a value that is too short.
  ASSERT_EQ(bin->bytes.size(), 16u);
  EXPECT_EQ(static_cast<unsigned char>(bin->bytes[6]) >> 4, 4);  // version 4
}

// Blank text stands for an empty document, so an untouched box is not an error. An array is valid
// text of the wrong kind, hence a message that carries the given name but no position; a real
// syntax error keeps the position that the reader found.
TEST(ShellLiteral, DocumentArguments) {
  auto blank = parse_document_arg("   ", "filter");
  ASSERT_TRUE(blank.has_value());
  EXPECT_TRUE(blank->empty());
  auto array = parse_document_arg("[1]", "filter");
  ASSERT_FALSE(array.has_value());
  EXPECT_EQ(array.error().message, "The filter must be an object such as { status: 'paid' }.");
  EXPECT_EQ(array.error().position, std::nullopt);
  auto bad = parse_document_arg("{ a: }", "sort");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "Expected a value.");
  EXPECT_EQ(bad.error().position, 6u);
}

// A repeated name keeps its first place and takes the later value, in small
// objects and in large ones alike.
TEST(ShellLiteral, RepeatedNamesReplaceInPlace) {
  // Two sizes are run so that a lookup that works differently in large documents must still give
  // the same order.
  for (int fields : {3, 40}) {
    std::string text = "{ ";
    // Each field leaves a trailing comma, so the repeated f1 and the new last field can simply be
    // appended.
    for (int i = 0; i < fields; ++i) text += "f" + std::to_string(i) + ": " + std::to_string(i) + ", ";
    text += "f1: 'again', last: true }";
    auto value = parse_shell_value(text);
    ASSERT_TRUE(value.has_value()) << value.error().message;
    const Document& doc = *value->get_if<Document>();
    // The repeated f1 adds no field, so only `last` raises the count: 3 fields give 4, and 40 give
    // 41.
    ASSERT_EQ(doc.size(), static_cast<std::size_t>(fields) + 1) << fields;
    EXPECT_EQ(doc.fields()[1].name, "f1");
    EXPECT_EQ(doc.fields()[1].value, Value(std::string("again")));
    EXPECT_EQ(doc.fields().back().name, "last");
  }
}

}  // namespace
}  // namespace cv::mongodb
