// Printing values in shell syntax, and values as cells and tree nodes.
#include "engines/mongodb/shell_format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engines/mongodb/literal.hpp"

namespace cv::mongodb {
namespace {

Value read(std::string_view text) {
  auto v = parse_shell_value(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << v.error().message;
  return v ? std::move(*v) : Value{};
}

TEST(ShellFormat, LayoutsOfDocumentsAndArrays) {
  struct Case {
    const char* value;
    const char* one_line;
    const char* multi_line;
  };
  const Case cases[] = {
      {"{ a: 1, b: [1, 2] }", "{ a: 1, b: [ 1, 2 ] }", "{\n  a: 1,\n  b: [ 1, 2 ]\n}"},
      {"[1,2,3,4,5,6,7,8]", "[ 1, 2, 3, 4, 5, 6, 7, 8 ]", "[ 1, 2, 3, 4, 5, 6, 7, 8 ]"},
      {"[1,2,3,4,5,6,7,8,9]", "[ 1, 2, 3, 4, 5, 6, 7, 8, 9 ]",
       "[\n  1,\n  2,\n  3,\n  4,\n  5,\n  6,\n  7,\n  8,\n  9\n]"},
      {"{ items: [{ sku: 'x' }] }", "{ items: [ { sku: 'x' } ] }",
       "{\n  items: [\n    {\n      sku: 'x'\n    }\n  ]\n}"},
      {"{ a: {}, b: [] }", "{ a: {}, b: [] }", "{\n  a: {},\n  b: []\n}"},
      {"{ c: Code('f', { x: { y: 1 } }) }", "{ c: Code('f', { x: { y: 1 } }) }",
       "{\n  c: Code('f', { x: { y: 1 } })\n}"},
      {"{ _id: 1, $set: 1, a1: 1, '1a': 1, 'first name': 1, 'a.b': 1, 'a-b': 1, '\xC3\xA9': 1, '': 1 }",
       "{ _id: 1, $set: 1, a1: 1, '1a': 1, 'first name': 1, 'a.b': 1, 'a-b': 1, '\xC3\xA9': 1, '': 1 }",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const Value v = read(c.value);
    EXPECT_EQ(shell_text(v, false), c.one_line);
    if (c.multi_line) {
      EXPECT_EQ(shell_text(v, true), c.multi_line);
    }
  }
}

TEST(ShellFormat, ScalarTexts) {
  struct Case {
    Value value;
    const char* text;
  };
  const Case cases[] = {
      {std::string("It's"), R"('It\'s')"},
      {std::string("\t\\\x07\xC2\x85\"\xC2\xA0"), "'\\t\\\\\\u0007\\u0085\"\xC2\xA0'"},
      {DateTime{0}, "ISODate('1970-01-01T00:00:00.000Z')"},
      {DateTime{-1}, "ISODate('1969-12-31T23:59:59.999Z')"},
      {DateTime{253402300799999}, "ISODate('9999-12-31T23:59:59.999Z')"},
      {DateTime{253402300800000}, "new Date(253402300800000)"},
      {DateTime{-62167219200000}, "ISODate('0000-01-01T00:00:00.000Z')"},
      {DateTime{-62167219200001}, "new Date(-62167219200001)"},
      {DateTime{-30641760000000}, "ISODate('0999-01-01T00:00:00.000Z')"},
      {std::int64_t{5}, "Long('5')"},
      {std::int32_t{5}, "5"},
      {5.0, "5.0"},
      {1e16, "1e16"},
      {0.00001, "1e-5"},
      {0.0001, "0.0001"},
      {-0.0, "-0.0"},
      {1234.5, "1234.5"},
      {-2.5e20, "-2.5e20"},
      {1.5e-7, "1.5e-7"},
      {1e-7, "1e-7"},
      {1e21, "1e21"},
      {1e15, "1000000000000000.0"},
      {9007199254740993.0, "9007199254740992.0"},
      {4.9406564584124654e-324, "5e-324"},
      {2.2250738585072009e-308, "2.225073858507201e-308"},
      {1.0 / 3, "0.3333333333333333"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
      {Binary{4, std::string(16, '\x11')}, "UUID('11111111-1111-1111-1111-111111111111')"},
      {Binary{3, std::string(16, '\x11')}, "Binary.createFromBase64('EREREREREREREREREREREQ==', 3)"},
      {Binary{4, std::string(15, '\x11')}, "Binary.createFromBase64('ERERERERERERERERERER', 4)"},
      {Binary{0, ""}, "Binary.createFromBase64('', 0)"},
      {Regex{"a/b", "i"}, R"(/a\/b/i)"},
      {Regex{"[/]", ""}, "/[/]/"},
      {Regex{R"(a\/b)", ""}, R"(/a\/b/)"},
      {Regex{"a\nb", "m"}, R"(/a\nb/m)"},
      {Timestamp{1, 2}, "Timestamp({ t: 1, i: 2 })"},
      {Symbol{"s"}, "Symbol('s')"},
      {Undefined{}, "undefined"},
      {MinKey{}, "MinKey()"},
      {DbPointer{"db.c", ObjectId{}},
       R"({"$dbPointer":{"$ref":"db.c","$id":{"$oid":"000000000000000000000000"}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(shell_text(c.value), c.text);
  }
}

// What the printer writes reads back as the same value.
TEST(ShellFormat, PrintedTextsReadBack) {
  for (const char* text :
       {"{ a: Long('-9'), b: 5.0, c: Decimal128('1.50'), d: ISODate('2024-01-02T03:04:05.678Z') }",
        "[ ObjectId('65a1b2c3d4e5f6a7b8c9d0e1'), Timestamp({ t: 4000000000, i: 1 }), /x\\/y[/]/im ]",
        "{ 'odd name': 'tab\\tquote\\'', u: UUID('123e4567-e89b-12d3-a456-426614174000'), "
        "b: Binary.createFromBase64('AQID', 128), n: new Date(253402300800000) }"}) {
    SCOPED_TRACE(text);
    const Value v = read(text);
    EXPECT_EQ(read(shell_text(v, true)), v);
    EXPECT_EQ(shell_text(v), text);
  }
}

TEST(ShellFormat, Cells) {
  const std::string big(300000, 'x');
  auto cut = value_cell(big, kCellTextLimit, kBinaryHeadBytes);
  ASSERT_NE(cut.get_if<Cell::Text>(), nullptr);
  EXPECT_EQ(cut.get_if<Cell::Text>()->value.size(), 262144u);
  EXPECT_EQ(cut.get_if<Cell::Text>()->truncated, true);
  auto whole = value_cell(std::string(262144, 'x'), kCellTextLimit, kBinaryHeadBytes);
  EXPECT_EQ(whole.get_if<Cell::Text>()->truncated, std::nullopt);
  // A cut inside a two-byte character ends before it.
  auto multibyte = value_cell(std::string("a\xC3\xA9"), 2, kBinaryHeadBytes);
  EXPECT_EQ(multibyte, Cell::text("a", true));

  const Binary bin{0, std::string(100, '\xab')};
  std::string head;
  for (int i = 0; i < 32; ++i) head += "ab";
  EXPECT_EQ(value_cell(bin, kCellTextLimit, kBinaryHeadBytes), Cell(Cell::Binary{100, head}));
  EXPECT_EQ(value_cell(bin, kNoLimit, kNoLimit).get_if<Cell::Binary>()->head_hex.size(), 200u);

  EXPECT_EQ(value_cell(read("{ a: [1, 'x', ISODate('2024-01-02')], b: NumberLong(5) }"),
                       kCellTextLimit, kBinaryHeadBytes),
            Cell::json(R"({"a":[1,"x",{"$date":"2024-01-02T00:00:00.000Z"}],"b":5})"));
  EXPECT_EQ(value_cell(1.5, kCellTextLimit, 32), Cell::number("1.5"));
  EXPECT_EQ(value_cell(std::numeric_limits<double>::infinity(), kCellTextLimit, 32),
            Cell::text("Infinity"));
  EXPECT_EQ(value_cell(std::int64_t{-3}, kCellTextLimit, 32), Cell::number("-3"));
  EXPECT_EQ(value_cell(DateTime{0}, kCellTextLimit, 32),
            Cell::temporal("1970-01-01T00:00:00.000Z", true));
  EXPECT_EQ(value_cell(DateTime{253402300800000}, kCellTextLimit, 32),
            Cell::text("new Date(253402300800000)"));
  EXPECT_EQ(value_cell(read("ObjectId('65a1b2c3d4e5f6a7b8c9d0e1')"), kCellTextLimit, 32),
            Cell::text("65a1b2c3d4e5f6a7b8c9d0e1"));
  EXPECT_EQ(value_cell(Undefined{}, kCellTextLimit, 32), Cell::null());
  EXPECT_EQ(value_cell(Regex{"a", "i"}, kCellTextLimit, 32), Cell::text("/a/i"));
}

TEST(ShellFormat, NodesListAtMost500Children) {
  Array tags(10000, Value(std::string("t")));
  const ValueNode tree = value_node("tags", tags, true, kCellTextLimit, kBinaryHeadBytes);
  EXPECT_EQ(tree.type_label, "Array");
  ASSERT_EQ(tree.children.size(), 500u);
  EXPECT_EQ(tree.children.front().key, "0");
  EXPECT_EQ(tree.children.back().key, "499");
  EXPECT_EQ(tree.more, 9500u);
  EXPECT_EQ(tree.value.kind(), CellKind::json);
  const ValueNode flat = value_node("tags", tags, false, kCellTextLimit, kBinaryHeadBytes);
  EXPECT_TRUE(flat.children.empty());
  EXPECT_EQ(flat.more, 0u);
  const ValueNode doc = value_node("d", read("{ x: { y: [true] } }"), true, kCellTextLimit, 32);
  ASSERT_EQ(doc.children.size(), 1u);
  EXPECT_EQ(doc.children[0].key, "x");
  ASSERT_EQ(doc.children[0].children.size(), 1u);
  EXPECT_EQ(doc.children[0].children[0].children[0], (ValueNode{"0", "Boolean", Cell::boolean(true), {}, 0}));
}

}  // namespace
}  // namespace cv::mongodb
