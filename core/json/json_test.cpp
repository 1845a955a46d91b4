// The JSON layer: parsing with places, writing forms and record reading rules.
#include <array>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/json/read.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/url/percent.hpp"

namespace cv::json {
namespace {

// Each place is where reading stopped, which is not always where the faulty token began.
TEST(JsonParse, ReportsPlaceOfSyntaxErrors) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  // In the second-line case "tru" ends at column 10, so the mismatch is the newline at column 11.
  // The lone surrogate is reported at column 8, after its four digits, because its range is tested
  // once they are read. An object left open is reported one past its last byte.
  const Case cases[] = {
      {"empty", "", "EOF while parsing a value at line 1 column 1"},
      {"trailing", "{} x", "trailing characters at line 1 column 4"},
      {"second line", "{\n  \"a\": tru\n}", "expected ident at line 2 column 11"},
      {"bare key", "{a:1}", "key must be a string at line 1 column 2"},
      {"trailing comma", "[1,]", "trailing comma at line 1 column 4"},
      {"leading zero", "01", "invalid number at line 1 column 2"},
      {"control char", "\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"bad utf8", "\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"lone surrogate", "\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"open object", "{\"a\":1", "EOF while parsing an object at line 1 column 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::invalid_input);
    EXPECT_EQ(r.error().message, c.message);
  }
}

// Both sides of the limit: 128 nested arrays parse and 129 do not.
TEST(JsonParse, NestsAtMost128Levels) {
  std::string ok(128, '[');
  ok += std::string(128, ']');
  EXPECT_TRUE(parse(ok).has_value());
  std::string deep(129, '[');
  deep += std::string(129, ']');
  auto r = parse(deep);
  ASSERT_FALSE(r.has_value());
  // The limit is tested before the bracket is consumed, so the column is that of the 129th bracket
  // itself.
  EXPECT_EQ(r.error().message, "recursion limit exceeded at line 1 column 129");
}

TEST(JsonParse, NumbersTakeTheNarrowestForm) {
  // The integers sit on the edges of the signed and unsigned 64-bit ranges, with 2^64 as the first
  // one that has to become a double.
  auto v = parse("[9223372036854775807, -9223372036854775808, 18446744073709551615, "
                 "18446744073709551616, 1.5, -0, 1e2]");
  ASSERT_TRUE(v.has_value());
  const auto& a = v->as_array();
  EXPECT_EQ(a[0].type(), Type::integer);
  EXPECT_EQ(a[0].as_int(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(a[1].as_int(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(a[2].type(), Type::unsigned_integer);
  EXPECT_EQ(a[2].as_uint(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(a[3].type(), Type::floating);
  EXPECT_EQ(a[4].as_double(), 1.5);
  // "-0" stays an integer, whereas an exponent makes a number floating even when its value is
  // whole, as in 1e2.
  EXPECT_EQ(a[5].type(), Type::integer);
  EXPECT_EQ(a[6].type(), Type::floating);
}

TEST(JsonParse, KeepsMemberOrderDuplicatesAndEscapes) {
  auto v = parse(R"({"b":1,"a":"x\u00e9\ud83d\ude00\n","b":2})");
  ASSERT_TRUE(v.has_value());
  const auto& m = v->as_object();
  // Both "b" members are kept, in document order; parsing does not merge or reject duplicates.
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].key, "b");
  EXPECT_EQ(m[1].value.as_string(), "x\xc3\xa9\xf0\x9f\x98\x80\n");
  EXPECT_EQ(m[2].key, "b");
  EXPECT_EQ(m[2].line, 1u);
  // Columns count source bytes, with escapes at their written length: the escaped string takes
  // bytes 12 to 34 and the comma 35, so the second "b" starts at 36.
  EXPECT_EQ(m[2].column, 36u);
}

// Long strings are scanned many bytes at a time: what stops the scan must be
// found wherever it falls in a block, with the same value and place.
TEST(JsonParse, StringsReadAlikeWhereverTheirSpecialBytesFall) {
  // The scan starts after the opening quote. With a lead of 15 the closing quote is the last byte
  // of a 16-byte block; with 14 too few bytes are left for a block and the byte loop finds it;
  // with 16 it follows a full block.
  for (std::size_t lead : {0u, 1u, 14u, 15u, 16u, 17u, 31u, 32u, 33u, 100u}) {
    SCOPED_TRACE(lead);
    const std::string run(lead, 'a');
    // Quote at column 1, the run from 2 to lead + 1, a backslash at lead + 2, so the byte after
    // the backslash is at lead + 3.
    const std::string column = std::to_string(lead + 3);
    struct Case {
      std::string text;
      std::string value;    // when it parses
      std::string message;  // when it does not
    };
    // The cases pair each kind of stop with text before and after it: escapes, multi-byte
    // characters, both at once, DEL as plain text, then control bytes, broken UTF-8, bad escapes
    // and missing ends. A multi-byte character counts its bytes, so the last case ends three
    // columns further than the one before it.
    const Case cases[] = {
        {"\"" + run + "\"", run, ""},
        {"\"" + run + "\\n" + run + "\"", run + "\n" + run, ""},
        {"\"" + run + "\xc3\xa9" + run + "\"", run + "\xc3\xa9" + run, ""},
        {"\"" + run + "\xc3\xa9" + run + "\\\"\"", run + "\xc3\xa9" + run + "\"", ""},
        {"\"" + run + "\\u00e9\xe2\x82\xac" + run + "\"", run + "\xc3\xa9\xe2\x82\xac" + run, ""},
        {"\"" + run + "\x7f\"", run + "\x7f", ""},
        {"\"" + run + "\x01\"", "",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + std::to_string(lead + 2)},
        {"\"" + run + "\xc3(\"", "", "invalid unicode code point at line 1 column " + std::to_string(lead + 2)},
        {"\"" + run + "\\q\"", "", "invalid escape at line 1 column " + column},
        {"\"" + run + "\\n\x1f\"", "",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + std::to_string(lead + 4)},
        {"\"" + run, "", "EOF while parsing a string at line 1 column " + std::to_string(lead + 2)},
        {"\"" + run + "\xe2\x82\xac", "", "EOF while parsing a string at line 1 column " + std::to_string(lead + 5)},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.text);
      auto r = parse(c.text);
      // A non-empty message marks a case that must fail; its value field is then unused.
      if (!c.message.empty()) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.message);
        continue;
      }
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->as_string(), c.value);
      // The same string again as a member's value, with a key of nearly the same length, so that
      // keys go through the block scan as well.
      auto in_object = parse("{\"" + run + "k\": " + c.text + "}");
      ASSERT_TRUE(in_object.has_value());
      const Member& m = in_object->as_object()[0];
      EXPECT_EQ(m.key, run + "k");
      EXPECT_EQ(m.value.as_string(), c.value);
      // The brace, the key's quotes, the "k", the colon and the space take six bytes beside the
      // run, so the value starts at lead + 7.
      EXPECT_EQ(m.value.column, lead + 7);
    }
  }
  // The key and its value both hold escapes and so share the parser's scratch buffer; the key must
  // have been copied out before the value was read.
  auto escaped = parse(R"({"a\nb": "c\td", "e\"": 1})");
  ASSERT_TRUE(escaped.has_value());
  EXPECT_EQ(escaped->as_object()[0].key, "a\nb");
  EXPECT_EQ(escaped->as_object()[0].value.as_string(), "c\td");
  EXPECT_EQ(escaped->as_object()[1].key, "e\"");
}

// Covers the switch between summing digits while reading (up to 18) and converting afterwards (19
// and more): the results must not show which way was taken.
TEST(JsonParse, IntegersKeepTheirValueAtEveryWidth) {
  struct Case {
    const char* text;
    Type type;
    std::int64_t value;  // integers
    double number;       // floating
  };
  // 999999999999999999 is the longest summed form and 1000000000000000000 the shortest converted
  // one. One below the signed minimum no longer fits and becomes a double. Type::null marks a text
  // that must fail, not one that reads as null.
  const Case cases[] = {
      {"0", Type::integer, 0, 0},
      {"-0", Type::integer, 0, 0},
      {"7", Type::integer, 7, 0},
      {"-7", Type::integer, -7, 0},
      {"999999999999999999", Type::integer, 999999999999999999, 0},
      {"-999999999999999999", Type::integer, -999999999999999999, 0},
      {"1000000000000000000", Type::integer, 1000000000000000000, 0},
      {"-1000000000000000000", Type::integer, -1000000000000000000, 0},
      {"9223372036854775807", Type::integer, std::numeric_limits<std::int64_t>::max(), 0},
      {"-9223372036854775809", Type::floating, 0, -9223372036854775809.0},
      {"00000", Type::null, 0, 0},
      {"12.50", Type::floating, 0, 12.5},
      {"-1E+2", Type::floating, 0, -100},
      {"1e-2", Type::floating, 0, 0.01},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse(c.text);
    if (c.type == Type::null) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, "invalid number at line 1 column 2");
      continue;
    }
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->type(), c.type);
    if (c.type == Type::integer) {
      EXPECT_EQ(r->as_int(), c.value);
    } else {
      EXPECT_EQ(r->as_double(), c.number);
    }
  }
  // An overflow is reported after the whole number, at column 6. A missing fraction digit is
  // reported at the byte found in its place, and a lone minus at the end of the text.
  EXPECT_EQ(parse("1e999").error().message, "number out of range at line 1 column 6");
  EXPECT_EQ(parse("[1.]").error().message, "invalid number at line 1 column 4");
  EXPECT_EQ(parse("-").error().message, "EOF while parsing a value at line 1 column 2");
}

TEST(JsonValue, CopiesMovesAndWrongTypedReads) {
  auto doc = parse(R"({"a": [1, {"b": "long enough to leave the small buffer"}], "c": 2.5})");
  ASSERT_TRUE(doc.has_value());
  Value copy = *doc;
  EXPECT_EQ(copy, *doc);
  EXPECT_EQ(copy.as_object()[1].line, 1u);
  // copy is not read again after this move; the comparison is made against doc.
  Value moved = std::move(copy);
  EXPECT_EQ(moved, *doc);
  // Taking a part of a value over the value itself.
  Value whole = *doc;
  // The source lives inside the value being assigned to. The assignment has to take the part out
  // before it drops the old contents, or it would read freed memory. The string is long so that it
  // needs an allocation of its own and such a mistake can show.
  whole = std::move(whole.as_object()[0].value);
  ASSERT_TRUE(whole.is_array());
  whole = std::move(whole.as_array()[1]);
  EXPECT_EQ(whole.find("b")->as_string(), "long enough to leave the small buffer");
  // Self-assignment must leave the value as it was.
  whole = whole;
  EXPECT_EQ(whole.find("b")->as_string(), "long enough to leave the small buffer");
  // The copying counterpart of the moves above: the source is again owned by the target.
  whole = *whole.find("b");
  EXPECT_EQ(whole.as_string(), "long enough to leave the small buffer");
  // Numbers of different forms differ, as before.
  EXPECT_FALSE(Value(1) == Value(1.0));
  // An unsigned number that fits the signed range equals the signed one, so how an integer was
  // made does not matter.
  EXPECT_TRUE(Value(std::uint64_t{5}) == Value(5));
  const Value& number = doc->as_object()[1].value;
  // Reads of the wrong type give an empty result instead of failing: 2.5 read as an integer is 0,
  // not 2, and find on a non-object returns a null pointer.
  EXPECT_EQ(number.as_int(), 0);
  EXPECT_FALSE(number.as_bool());
  EXPECT_EQ(number.as_string(), "");
  EXPECT_TRUE(number.as_array().empty());
  EXPECT_TRUE(number.as_object().empty());
  EXPECT_EQ(number.find("a"), nullptr);
  // A default Value turns into an object at the first add, and add returns the value so that calls
  // chain.
  Value built;
  built.add("k", Value("v")).add("n", Value(nullptr));
  EXPECT_EQ(to_json(built), R"({"k":"v","n":null})");
}

TEST(JsonWrite, EscapesOnlyWhatItMust) {
  std::string out;
  append_quoted(out, std::string("q\"b\\\b\f\n\r\t\x01\x1f\x7f\xc3\xa9", 14));
  EXPECT_EQ(out, "\"q\\\"b\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\"");
}

// Whatever bytes a server or a file gave, the written text is one line of
// valid UTF-8 that reads back: ill-formed parts become U+FFFD as our decoder
// replaces them, and the line breaks JSON would leave raw are escaped.
TEST(JsonWrite, EveryStringIsOneLineOfValidUtf8) {
  struct Case {
    const char* name;
    std::string text;
    std::string written;  // between the quotes
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // One replacement stands for the longest start of a valid sequence: E2 82 before "z" is a cut
  // three-byte character and gives one. In E0 80 AF the second byte can never follow E0, so each
  // byte is replaced by itself and there are three.
  const Case cases[] = {
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a stray continuation byte", "a\x80" "b", "a" + fffd + "b"},
      {"a byte that never starts one", "\xFF\xC0\xF5", fffd + fffd + fffd},
      {"a cut sequence before ASCII", "\xE2\x82z", fffd + "z"},
      {"a cut sequence at the end", "ab\xF0\x9F\x98", "ab" + fffd},
      {"an overlong form", "\xE0\x80\xAF", fffd + fffd + fffd},
      {"a surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"past U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"a Latin-1 name", "Caf\xE9 bar", "Caf" + fffd + " bar"},
      {"next line", "a\xC2\x85" "b", "a\\u0085b"},
      {"line and paragraph separators", "\xE2\x80\xA8x\xE2\x80\xA9", "\\u2028x\\u2029"},
      {"other C1 and U+2027 stay", "\xC2\x84\xE2\x80\xA7", "\xC2\x84\xE2\x80\xA7"},
      {"a lone backslash", "ab\\cd", "ab\\\\cd"},
      {"a lone quote", "ab\"cd", "ab\\\"cd"},
      {"a lone control byte", "ab\x1f" "cd", "ab\\u001fcd"},
      {"a lone DEL stays", "ab\x7f" "cd", "ab\x7f" "cd"},
  };
  // Plain ASCII is passed over a word at a time: each case also sits at every
  // place of such a word, and after several.
  for (std::size_t lead : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 40u}) {
    const std::string run(lead, 'a');
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(lead));
      // The run follows the case as well, so the writer must go back to plain text correctly after
      // a special byte.
      const std::string text = run + c.text + run;
      std::string out;
      append_quoted(out, text);
      EXPECT_EQ(out, "\"" + run + c.written + run + "\"");
      auto back = parse(out);
      ASSERT_TRUE(back.has_value()) << back.error().message;
      EXPECT_EQ(back->as_string(), url::utf8_with_replacement(text));
    }
    std::string out;
    append_quoted(out, run + std::string("q\"b\\\b\f\n\r\t\x01\x1f\x7f\xc3\xa9", 14) + run);
    EXPECT_EQ(out, "\"" + run + "q\\\"b\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9" + run + "\"");
  }
  // Through the writer and the tree alike.
  Value object = Value::object({{"na\xFFme", Value("\xE2\x80\xA8")}});
  EXPECT_EQ(to_json(object), "{\"na" + fffd + "me\":\"\\u2028\"}");
}

TEST(JsonWrite, DoublesFollowTheFixedLayout) {
  struct Case {
    double value;
    const char* text;
  };
  // Whole numbers keep a ".0" so that they read back as floating. Fixed notation runs up to 1e15
  // and down to 1e-5; 1e16 and 1e-6 already use an exponent, written without a plus sign. Negative
  // zero keeps its sign, and NaN and infinity, which JSON cannot express, become null.
  const Case cases[] = {
      {1234, "1234.0"},
      {1000, "1000.0"},
      {100000, "100000.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e21, "1e21"},
      {1.5e-7, "1.5e-7"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {123456.789, "123456.789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    append_double(out, c.value);
    EXPECT_EQ(out, c.text);
  }
}

TEST(JsonWrite, CompactAndIndentedForms) {
  auto v = parse(R"({"a":[1,{"b":null}],"c":{},"d":[]})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(to_json(*v), R"({"a":[1,{"b":null}],"c":{},"d":[]})");
  // Indentation is two spaces a level; empty containers stay closed on one line instead of being
  // broken open.
  EXPECT_EQ(to_json_pretty(*v),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": null\n    }\n  ],\n  \"c\": {},\n"
            "  \"d\": []\n}");
}

// A small record of each field presence, with an enumeration and a tagged record.
enum class Direction { asc, desc };
// The names must stand in the order of the enumerators, since the position in the table gives the
// value.
constexpr std::array<std::string_view, 2> kDirections = {"asc", "desc"};
enum class Color { red, green, blue };
constexpr std::array<std::string_view, 3> kColors = {"red", "green", "blue"};

struct Sort {
  std::string column;
  Direction direction = Direction::asc;
  std::optional<std::uint16_t> port;
};

ReadStatus read_json(const Value& v, Direction& d) { return read_enum(v, kDirections, d); }
ReadStatus read_json(const Value& v, Color& c) { return read_enum(v, kColors, c); }

ReadStatus read_json(const Value& v, Sort& out) {
  // The 3 is the number of fields; the array form is measured against it and the error text quotes
  // it. Change it when a field is added.
  RecordReader r(v, "Sort", 3);
  // The order of these calls is also the order of the elements in the array form, so
  // ["id","desc",null] fills column, direction and port.
  r.required("column", out.column).defaulted("direction", out.direction).optional("port", out.port);
  return r.finish();
}

struct Change {
  int op = 0;
  std::string key;
  std::optional<std::string> value;
};
constexpr std::array<std::string_view, 2> kOps = {"insert", "update"};

ReadStatus read_json(const Value& v, Change& out) {
  TaggedReader t(v, "Change", "op", kOps);
  // The tag is found first, wherever it stands among the members, and comes back as an index into
  // kOps; the fields can be read once the variant is known.
  auto variant = t.variant();
  if (!variant) return std::unexpected(variant.error());
  out.op = static_cast<int>(*variant);
  // The 2 leaves out the tag: it counts key and value. The variant's name is what the length error
  // shows, as in Change::Update.
  RecordReader r = t.fields(*variant == 0 ? "Insert" : "Update", 2);
  r.required("key", out.key).optional("value", out.value);
  return r.finish();
}

std::string read_error(std::string_view text) {
  auto r = from_text<Sort>(text);
  return r ? std::string("ok") : r.error().message;
}

TEST(JsonRead, RecordRules) {
  struct Case {
    const char* name;
    const char* text;
    const char* result;
  };
  // A defaulted field may be missing but not null, while an optional one may be either. The array
  // form has no such freedom: each position must be filled, with null for an absent port. A
  // missing field is reported at the start of the object, other errors at the member or value
  // concerned. Failures come in document order, so a bad first "column" is reported before its
  // duplicate is reached.
  const Case cases[] = {
      {"minimal", R"({"column":"id"})", "ok"},
      {"unknown keys skipped", R"({"x":{"y":[1,{"z":2}]},"column":"id"})", "ok"},
      {"missing", R"({"direction":"asc"})", "missing field `column` at line 1 column 1"},
      {"required null", R"({"column":null})",
       "invalid type: null, expected a string at line 1 column 11"},
      {"default null", R"({"column":"id","direction":null})",
       "invalid type: null, expected a string at line 1 column 28"},
      {"optional null", R"({"column":"id","port":null})", "ok"},
      {"duplicate", "{\"column\":\"a\",\n\"column\":\"b\"}",
       "duplicate field `column` at line 2 column 1"},
      {"capitalised", R"({"column":"id","direction":"Asc"})",
       "unknown variant `Asc`, expected `asc` or `desc` at line 1 column 28"},
      {"one-key object name", R"({"column":"id","direction":{"desc":null}})", "ok"},
      {"one-key object name, empty value", R"({"column":"id","direction":{"desc":{}}})", "ok"},
      {"port too big", R"({"column":"id","port":65536})",
       "invalid value: integer `65536`, expected u16 at line 1 column 23"},
      {"port negative", R"({"column":"id","port":-1})",
       "invalid value: integer `-1`, expected u16 at line 1 column 23"},
      {"port fractional", R"({"column":"id","port":1.5})",
       "invalid type: floating point `1.5`, expected u16 at line 1 column 23"},
      {"not an object", R"("id")", "invalid type: string \"id\", expected struct Sort at line 1 column 1"},
      {"array form", R"(["id","desc",null])", "ok"},
      {"array leaves out optional", R"(["id","desc"])",
       "invalid length 2, expected struct Sort with 3 elements at line 1 column 1"},
      {"array too long", R"(["id","desc",null,1])",
       "invalid length 4, expected fewer elements in array at line 1 column 1"},
      {"bad first of two", R"({"column":5,"column":"id"})",
       "invalid type: integer `5`, expected a string at line 1 column 11"},
      {"first failure in document order", R"({"port":"x","column":5})",
       "invalid type: string \"x\", expected u16 at line 1 column 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_error(c.text), c.result);
  }
}

TEST(JsonRead, EnumerationNamesAreListedInTableOrder) {
  Color c{};
  // The Value is built in code and has no place, so the message ends without a line and column.
  // Names are compared with case, hence "Green" fails.
  auto st = read_json(Value("Green"), c);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "unknown variant `Green`, expected one of `red`, `green`, `blue`");
  EXPECT_TRUE(read_json(Value("blue"), c).has_value());
  EXPECT_EQ(c, Color::blue);
}

TEST(JsonRead, TaggedRecords) {
  struct Case {
    const char* name;
    const char* text;
    const char* result;
  };
  // The tag may come first or last among the members, but in the array form it is the first
  // element. Lengths are counted without it, so ["update","k"] is reported as length 1 against 2
  // elements. An empty array has no tag at all and gives the missing-field error.
  const Case cases[] = {
      {"tag first", R"({"op":"update","key":"k"})", "ok"},
      {"tag last", R"({"key":"k","value":"v","op":"update"})", "ok"},
      {"no tag", R"({"key":"k"})", "missing field `op` at line 1 column 1"},
      {"tag twice", R"({"op":"insert","op":"update","key":"k"})",
       "duplicate field `op` at line 1 column 16"},
      {"tag not a string", R"({"op":1,"key":"k"})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 7"},
      {"unknown tag", R"({"op":"Update","key":"k"})",
       "unknown variant `Update`, expected `insert` or `update` at line 1 column 7"},
      {"not an object", "5", "invalid type: integer `5`, expected internally tagged enum Change at line 1 column 1"},
      {"array form", R"(["update","k",null])", "ok"},
      {"array form short", R"(["update","k"])",
       "invalid length 1, expected struct variant Change::Update with 2 elements at line 1 column 1"},
      {"empty array", "[]", "missing field `op` at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = from_text<Change>(c.text);
    EXPECT_EQ(r ? std::string("ok") : r.error().message, c.result);
  }
}

TEST(JsonRead, CommandArgumentsCarryNoPlace) {
  // direction is given by name and is valid, so the missing column is what fails.
  Value v = Value::object().add("direction", "asc");
  auto r = from_value<Sort>(v);
  ASSERT_FALSE(r.has_value());
  // The error of from_value compares as plain text, unlike that of from_text, whose message is a
  // member.
  EXPECT_EQ(r.error(), "missing field `column`");
}

}  // namespace
}  // namespace cv::json
