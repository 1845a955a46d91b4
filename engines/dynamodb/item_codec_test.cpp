// DynamoDB typed JSON: what is refused and with which words, and the texts
// built from items and parameters.
#include "engines/dynamodb/item_codec.hpp"

#include <gtest/gtest.h>

#include "core/json/writer.hpp"
#include "engines/dynamodb/test_util.hpp"

namespace cv::dynamodb {
namespace {

// Up to 64 bytes the digit count is free, so 64 nines pass and 65 fail. Longer text passes here
// only in plain notation with at most 38 significant digits: a 1 with 125 zeros is accepted, and
// so are 38 sevens after 129 fractional zeros, while a 39th seven is refused. An exponent rules
// the long form out, as in a 1 with 64 zeros and e5. Signs may repeat, as in +-3 and 2E+-5, but a
// mantissa or exponent without a digit fails, and surrounding spaces are not trimmed.
TEST(DynamoItemCodec, NumberTextFollowsDynamoRules) {
  const std::pair<std::string, bool> cases[] = {
      {"1", true},      {"-1.5", true},  {"1.", true},    {".5", true},
      {"+-3", true},    {"2E+-5", true}, {"1e10", true},  {std::string(64, '9'), true},
      {"", false},      {"-", false},    {".", false},    {"1e", false},
      {"1.2.3", false}, {" 1", false},   {"0x1A", false}, {std::string(65, '9'), false},
      {"1e+", false},   {"e5", false},   {"1,5", false},  {"1 ", false},
      // The service's ends written out, as a server may send them back.
      {"1" + std::string(125, '0'), true},
      {"-" + std::string(38, '9') + std::string(88, '0'), true},
      {"-0." + std::string(129, '0') + "1", true},
      {"0." + std::string(129, '0') + std::string(38, '7'), true},
      {"0." + std::string(129, '0') + std::string(39, '7'), false},
      {"1" + std::string(64, '0') + "e5", false},
      {"1" + std::string(192, '0'), false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(is_number_text(text), ok) << text;
}

TEST(DynamoItemCodec, TheTenTypeTagsAndNothingElseNameAType) {
  for (const char* tag : {"S", "N", "B", "BOOL", "NULL", "L", "M", "SS", "NS", "BS"}) {
    // The payload is the string "1" for each tag, even BOOL and L, because attribute_type_of looks
    // at the tag and the member count and leaves the payload to check_attribute_value.
    const json::Value value = json::Value::object().add(tag, json::Value("1"));
    const auto typed = attribute_type_of(value);
    ASSERT_TRUE(typed) << tag;
    EXPECT_EQ(typed->first, tag);
    // Comparing addresses pins that the payload is not copied: the returned pointer leads into the
    // caller's value, so that value has to outlive the result. This is why it is a named local
    // here, not a temporary.
    EXPECT_EQ(typed->second, &value.as_object().front().value) << tag;
  }
  // Near misses that a match by length, prefix or letter case would let through: LS and MS swap
  // real letters, BOO and NUL are cut short, and "S " has a trailing space.
  for (const char* tag : {"", "s", "X", "LS", "MS", "SSS", "S ", "BOO", "BOOLS", "null", "NUL", "Bool"}) {
    EXPECT_FALSE(attribute_type_of(json::Value::object().add(tag, json::Value("1")))) << '"' << tag << '"';
  }
  // Both tags are real, but a typed value has exactly one member, so neither is picked.
  EXPECT_FALSE(attribute_type_of(parsed(R"({"S":"a","N":"1"})")));
}

// The grid's and the export's cells are the document tree's top nodes
// without their children, cut the same way.
TEST(DynamoItemCodec, RowCellsAreTheTopNodesOfTheTree) {
  // One attribute for each of the ten types, plus an unknown tag and a B payload that does not
  // decode, so the fallback cells are compared as well.
  const json::Value item = parsed(
      R"({"s":{"S":"abcdef"},"n":{"N":"1.50"},"b":{"B":"AAECAwQF"},"t":{"BOOL":true},"z":{"NULL":true},)"
      R"("l":{"L":[{"S":"a"},{"M":{"x":{"N":"2"}}}]},"m":{"M":{"k":{"SS":["p","q"]}}},"ss":{"SS":["x","y"]},)"
      R"("ns":{"NS":["1","2.5"]},"bs":{"BS":["AA=="]},"odd":{"Q":1},"bad_b":{"B":"***"}})");
  // The first pair cuts, leaving "abc" of "abcdef" and two bytes of the six in b. The second
  // passes the largest 64-bit value as "no limit", which any arithmetic on the limits has to
  // survive without wrapping.
  for (const auto& [limit, head] : {std::pair<std::uint64_t, std::uint64_t>{3, 2}, {UINT64_MAX, UINT64_MAX}}) {
    const std::vector<ValueNode> cells = item_cells(item, limit, head);
    // No key names are given because item_nodes would otherwise move the keys to the front, and
    // the comparison by index below needs both results in item order.
    std::vector<ValueNode> nodes = item_nodes(item, {}, limit, head);
    ASSERT_EQ(cells.size(), nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      SCOPED_TRACE(nodes[i].key);
      // Children and their overflow count are the only differences allowed between the two
      // functions; key, type label and cell must match.
      nodes[i].children.clear();
      nodes[i].more = 0;
      EXPECT_EQ(cells[i], nodes[i]);
    }
  }
}

TEST(DynamoItemCodec, TypedValuesAreCheckedWithTheirMessages) {
  // No message means valid. An empty B passes while an empty set does not. Base64 must be padded
  // and canonical: "AA" lacks its padding, and "AB==" is refused because B is 000001, which leaves
  // set bits beyond the one decoded byte. NULL accepts only true, so false counts as a wrong
  // payload although it is a boolean. A refused N is quoted as JSON, so 1.5 and "q" look different
  // in the message.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"S":"a"})", std::nullopt},
      {R"({"N":"1.5"})", std::nullopt},
      {R"({"B":"AAEC"})", std::nullopt},
      {R"({"B":""})", std::nullopt},
      {R"({"BOOL":false})", std::nullopt},
      {R"({"NULL":true})", std::nullopt},
      {R"({"L":[{"S":"a"},{"N":"2"}]})", std::nullopt},
      {R"({"M":{"x":{"SS":["a","b"]}}})", std::nullopt},
      {R"({"NS":["1","2"]})", std::nullopt},
      {R"({"BS":["AA=="]})", std::nullopt},
      {R"({"N":1.5})", R"(1.5 is not a number (write numbers as strings: {"N": "1.5"}))"},
      {R"({"N":"q"})", R"("q" is not a number (write numbers as strings: {"N": "1.5"}))"},
      {R"({"N":")" + std::string(65, '1') + R"("})",
       "\"" + std::string(65, '1') +
           R"(" is not a number (write numbers as strings: {"N": "1.5"}))"},
      {R"({"NULL":false})", "NULL has the wrong payload type"},
      {R"({"BOOL":"true"})", "BOOL has the wrong payload type"},
      {R"({"S":1})", "S has the wrong payload type"},
      {R"({"B":"%%"})", "B must be base64 text"},
      {R"({"B":"AA"})", "B must be base64 text"},
      {R"({"B":"AB=="})", "B must be base64 text"},
      {R"({"L":{}})", "L must be an array"},
      {R"({"M":[]})", "M must be an object"},
      {R"({"SS":[]})", "SS cannot be empty"},
      {R"({"SS":"a"})", "SS must be an array"},
      {R"({"SS":["a","a"]})", "SS has `a` twice"},
      {R"({"NS":[1]})", "NS holds strings"},
      {R"({"NS":["x"]})", "`x` is not a number"},
      {R"({"BS":["abc"]})", "`abc` is not base64"},
      {R"({"S":"a","N":"1"})",
       R"(expected one type such as {"S": "text"} or {"N": "1"}, got {"S":"a","N":"1"})"},
      {R"({"X":"a"})", R"(expected one type such as {"S": "text"} or {"N": "1"}, got {"X":"a"})"},
      {R"({"s":"a"})", R"(expected one type such as {"S": "text"} or {"N": "1"}, got {"s":"a"})"},
      {R"("a")", R"(expected one type such as {"S": "text"} or {"N": "1"}, got "a")"},
      // Lists pass element messages on unchanged; maps prefix the path of names.
      {R"({"L":[{"S":"a"},{"NULL":false}]})", "NULL has the wrong payload type"},
      {R"({"M":{"a":{"M":{"b":{"SS":[]}}}}})", "a: b: SS cannot be empty"},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(check_attribute_value(parsed(text)), message) << text;
  }
}

TEST(DynamoItemCodec, ItemTextsAreReadOrRefusedAsInvalidInput) {
  // The message names the attribute first and then the map names on the way down. List positions
  // are not reported, so the bad number inside a's list is found under "x:" alone.
  const std::pair<std::string, std::string> refused[] = {
      {"[1]", "An item is a JSON object of attribute names to typed values."},
      {R"({"a": {"L": [{"M": {"x": {"N": "q"}}}]}})",
       R"(Attribute `a`: x: "q" is not a number (write numbers as strings: {"N": "1.5"}))"},
      {R"({"ok": {"S": "a"}, "bad": {"X": 1}})",
       R"(Attribute `bad`: expected one type such as {"S": "text"} or {"N": "1"}, got {"X":1})"},
  };
  for (const auto& [text, message] : refused) {
    const auto item = parse_item_json(text);
    ASSERT_FALSE(item) << text;
    EXPECT_EQ(item.error().kind, ErrorKind::invalid_input) << text;
    EXPECT_EQ(item.error().message, message) << text;
  }
  const auto broken = parse_item_json("{");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, ErrorKind::invalid_input);
  // Only the frame of the message is fixed; the text between prefix and full stop comes from the
  // parser and may change.
  EXPECT_TRUE(broken.error().message.starts_with("This is not valid DynamoDB JSON: "));
  EXPECT_TRUE(broken.error().message.ends_with("."));

  const auto item = parse_item_json("  \n{\"z\": {\"N\": \"5\"}, \"a\": {\"S\": \"x\"}}  ");
  ASSERT_TRUE(item);
  ASSERT_EQ(item->as_object().size(), 2u);
  // Members keep the order in which the user wrote them, so z stays ahead of a.
  EXPECT_EQ(item->as_object()[0].key, "z");
  // An item without attributes is valid at this level, since parse_item_json is not told the
  // table's key names and cannot ask for them.
  const auto empty = parse_item_json("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->as_object().empty());
}

TEST(DynamoItemCodec, PlainJsonDropsTypeTagsAndKeepsNumbersAsWritten) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"S":"a\"b"})", R"("a\"b")"},
      {R"({"N":"12345678901234567890.000000000000000001"})",
       "12345678901234567890.000000000000000001"},
      {R"({"N":5})", "null"},
      {R"({"B":"AAEC"})", R"("AAEC")"},
      {R"({"BOOL":true})", "true"},
      {R"({"NULL":true})", "null"},
      {R"({"SS":["a","b"]})", R"(["a","b"])"},
      {R"({"NS":["1","2.5",3]})", "[1,2.5,null]"},
      {R"({"L":[{"N":"1"},{"M":{"k":{"S":"v"}}}]})", R"([1,{"k":"v"}])"},
      {R"({"L":"x"})", "[]"},
      {R"({"M":{"b":{"N":"1"},"a":{"NULL":true}}})", R"({"b":1,"a":null})"},
      {R"({"M":1})", "{}"},
      {R"({"X":1})", R"({"X":1})"},
  };
  for (const auto& [typed, plain] : cases)
    EXPECT_EQ(plain_value_json(parsed(typed)), plain) << typed;
}

TEST(DynamoItemCodec, KeyTextAndLabelFollowTheKeyOrder) {
  // The sort key stands before the partition key here, so the expected texts show that order comes
  // from the key list and not from the item.
  const json::Value item = parsed(R"({"n":{"N":"5"},"sk":{"N":"1"},"pk":{"S":"a\"b"}})");
  const std::vector<std::string> keys = {"pk", "sk"};
  EXPECT_EQ(item_key_text(item, keys), R"({"pk":{"S":"a\"b"},"sk":{"N":"1"}})");
  EXPECT_EQ(item_label(item, keys), R"(pk: "a\"b" · sk: 1)");
  // With no key names nothing can be missing, so the result is an empty object rather than none.
  EXPECT_EQ(item_key_text(item, {}), "{}");
  EXPECT_EQ(item_label(item, {}), "");

  const json::Value no_sort = parsed(R"({"pk":{"S":"a"}})");
  // The key text is all or nothing, because a partial key would not identify an item. The label is
  // only for display and simply skips the missing attribute.
  EXPECT_EQ(item_key_text(no_sort, keys), std::nullopt);
  EXPECT_EQ(item_label(no_sort, keys), R"(pk: "a")");

  const json::Value odd = parsed(R"({"pk":{"B":"AA=="},"sk":{"BOOL":true}})");
  EXPECT_EQ(item_label(odd, keys), "pk: AA== · sk: true");
}

TEST(DynamoItemCodec, SizeEstimatesFollowTheStorageRules) {
  // Text counts UTF-8 bytes, so "héllo" is 6. Five digits give 4, which fits one byte per two
  // digits, rounded up, plus one. B is estimated from the base64 length without subtracting
  // padding: 8 characters give 6 although 4 bytes decode. Lists and maps cost 3 plus 1 per entry,
  // so the list is 3 + (2 + 1) + 2 = 8; maps add their key names. Sets have no such overhead.
  const std::pair<std::string, std::uint64_t> cases[] = {
      {R"({"S":"héllo"})", 6},     {R"({"S":1})", 0},
      {R"({"N":"12345"})", 4},     {R"({"N":1})", 1},
      {R"({"B":"AAECAw=="})", 6},  {R"({"BOOL":true})", 1},
      {R"({"NULL":true})", 1},     {R"({"L":[{"S":"ab"},{"BOOL":false}]})", 3 + 3 + 2},
      {R"({"L":1})", 3},           {R"({"M":{"key":{"S":"ab"}}})", 3 + 3 + 2 + 1},
      {R"({"SS":["ab","c"]})", 3}, {R"({"NS":"x"})", 0},
      {R"({"X":"abc"})", 0},
  };
  for (const auto& [text, size] : cases) EXPECT_EQ(estimate_value_size(parsed(text)), size) << text;
}

TEST(DynamoItemCodec, ParametersAndPlainJsonBecomeTypedValues) {
  // Nothing is refused here, only typed differently. Spaces are trimmed to recognise a number or a
  // typed value, but text that ends up as S keeps them, as " a " does. {"N":"q"} has a real tag
  // but fails validation, so it is sent as a string holding that JSON.
  const std::pair<std::optional<std::string>, std::string> params[] = {
      {std::nullopt, R"({"NULL":true})"},
      {" 42 ", R"({"N":"42"})"},
      {"-1.5e3", R"({"N":"-1.5e3"})"},
      {"0x10", R"({"S":"0x10"})"},
      {" a ", R"({"S":" a "})"},
      {"", R"({"S":""})"},
      {R"( {"S":"x"})", R"({"S":"x"})"},
      {R"({"a":1})", R"({"S":"{\"a\":1}"})"},
      {R"({"N":"q"})", R"({"S":"{\"N\":\"q\"}"})"},
  };
  for (const auto& [text, typed] : params) {
    EXPECT_EQ(json::to_json(attribute_from_text(text)), typed) << text.value_or("(null)");
  }
  const std::pair<std::string, std::string> plain[] = {
      {"null", R"({"NULL":true})"},
      {"false", R"({"BOOL":false})"},
      {"7", R"({"N":"7"})"},
      {"-3", R"({"N":"-3"})"},
      {R"("t")", R"({"S":"t"})"},
      {R"([1,"a"])", R"({"L":[{"N":"1"},{"S":"a"}]})"},
      {R"({"b":[],"a":{"c":true}})", R"({"M":{"b":{"L":[]},"a":{"M":{"c":{"BOOL":true}}}}})"},
  };
  for (const auto& [text, typed] : plain) {
    EXPECT_EQ(json::to_json(attribute_from_plain_json(parsed(text))), typed) << text;
  }
}

// Converting -1 to an unsigned type yields its largest value, so no text in these tests reaches
// the limit.
constexpr std::uint64_t kAll = static_cast<std::uint64_t>(-1);

TEST(DynamoItemCodec, AttributeNodesCarryCellsByType) {
  struct Case {
    std::string typed;
    std::string label;
    Cell cell;
  };
  // A payload of the wrong kind still gives a cell of its type: empty text, an empty number, zero
  // bytes or false. B differs when its string does not decode: the raw text is shown so that the
  // content stays visible. An unknown shape gets the label "?" and carries its JSON.
  const Case cases[] = {
      {R"({"S":"abc"})", "S", Cell::text("abc")},
      {R"({"S":7})", "S", Cell::text("")},
      {R"({"N":"-0.50"})", "N", Cell::number("-0.50")},
      {R"({"N":5})", "N", Cell::number("")},
      {R"({"B":"AAEC"})", "B", Cell::Binary{3, "000102"}},
      {R"({"B":"%%"})", "B", Cell::text("%%")},
      {R"({"B":1})", "B", Cell::Binary{0, ""}},
      {R"({"BOOL":true})", "BOOL", Cell::boolean(true)},
      {R"({"BOOL":"yes"})", "BOOL", Cell::boolean(false)},
      {R"({"NULL":true})", "NULL", Cell::null()},
      {R"({"NS":["1","2"]})", "NS", Cell::json("[1,2]")},
      {R"({"X":1})", "?", Cell::unsupported("unknown", R"({"X":1})")},
      {R"([1])", "?", Cell::unsupported("unknown", "[1]")},
  };
  for (const Case& c : cases) {
    const ValueNode node = attribute_node("a", parsed(c.typed), kAll, 32);
    EXPECT_EQ(node.key, "a") << c.typed;
    EXPECT_EQ(node.type_label, c.label) << c.typed;
    EXPECT_EQ(node.value, c.cell) << c.typed;
    // The set is the only container among these cases; scalars and unknown values must have no
    // children.
    EXPECT_EQ(node.children.size(), c.label == "NS" ? 2u : 0u) << c.typed;
  }
  // The head is cut to its length; the full length stays.
  EXPECT_EQ(attribute_node("b", parsed(R"({"B":"AAECAw=="})"), kAll, 2).value,
            Cell(Cell::Binary{4, "0001"}));
}

TEST(DynamoItemCodec, ContainersListChildrenUpToTheLimit) {
  const ValueNode map =
      attribute_node("m", parsed(R"({"M":{"z":{"S":"v"},"a":{"L":[{"N":"1"}]}}})"), kAll, 32);
  EXPECT_EQ(map.value, Cell::json(R"({"z":"v","a":[1]})"));
  ASSERT_EQ(map.children.size(), 2u);
  EXPECT_EQ(map.children[0].key, "z");
  // Map children follow the order of the document, z before a, without sorting.
  EXPECT_EQ(map.children[1].key, "a");
  ASSERT_EQ(map.children[1].children.size(), 1u);
  // List and set elements have no names, so their position in decimal serves as the key.
  EXPECT_EQ(map.children[1].children[0].key, "0");
  EXPECT_EQ(map.children[1].children[0].value, Cell::number("1"));

  const ValueNode set = attribute_node("s", parsed(R"({"BS":["AA==","%%"]})"), kAll, 32);
  ASSERT_EQ(set.children.size(), 2u);
  // A set carries one tag for the whole, so each child gets the element type, B for BS, and is
  // decoded on its own: one bad element falls back to text without affecting its neighbour.
  EXPECT_EQ(set.children[0].type_label, "B");
  EXPECT_EQ(set.children[0].value, Cell(Cell::Binary{1, "00"}));
  EXPECT_EQ(set.children[1].key, "1");
  EXPECT_EQ(set.children[1].value, Cell::text("%%"));

  std::string list = R"({"L":[)";
  // The separator is left out before the first element. 501 elements are one more than
  // kNodeChildLimit, so 500 are listed, the last under key "499", and one is counted in more.
  for (int i = 0; i < 501; ++i) list += std::string(i ? "," : "") + R"({"N":"1"})";
  list += "]}";
  const ValueNode big = attribute_node("l", parsed(list), kAll, 32);
  EXPECT_EQ(big.children.size(), 500u);
  EXPECT_EQ(big.more, 1u);
  EXPECT_EQ(big.children.back().key, "499");
}

TEST(DynamoItemCodec, LongTextsAreCutOnACharacterBoundary) {
  // 'é' is two bytes; an even limit after one ASCII byte falls inside one.
  std::string text = "a";
  // The text is 1 + 2 * 150000 = 300001 bytes. Characters end at odd offsets, so a cut at 262144
  // would split one and has to step back to 262143.
  for (int i = 0; i < 150000; ++i) text += "\u00e9";
  const ValueNode node = attribute_node("s", parsed(R"({"S":")" + text + R"("})"), 262144, 32);
  const auto* cell = node.value.get_if<Cell::Text>();
  ASSERT_TRUE(cell);
  EXPECT_EQ(cell->truncated, true);
  EXPECT_EQ(cell->value.size(), 262143u);
  EXPECT_EQ(cell->value.substr(cell->value.size() - 2), "\xC3\xA9");

  // The limit applies to each node separately. The list spends two of its five bytes on the
  // bracket and quote, leaving "abc", while the child is cut from its full string and keeps
  // "abcde".
  const ValueNode list = attribute_node("l", parsed(R"({"L":[{"S":"abcdef"}]})"), 5, 32);
  EXPECT_EQ(list.value, Cell::json(R"(["abc)", true));
  EXPECT_EQ(list.children[0].value, Cell::text("abcde", true));
}

TEST(DynamoItemCodec, ItemsListKeyAttributesFirst) {
  const json::Value item = parsed(R"({"n":{"N":"5"},"sk":{"N":"1"},"pk":{"S":"a"}})");
  const std::vector<std::string> keys = {"pk", "sk"};
  const auto nodes = item_nodes(item, keys, kAll, 32);
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].key, "pk");
  EXPECT_EQ(nodes[1].key, "sk");
  EXPECT_EQ(nodes[2].key, "n");
  // Without key names the item's own order remains.
  EXPECT_EQ(item_nodes(item, {}, kAll, 32)[0].key, "n");

  EXPECT_EQ(item_text(parsed(R"({"n":{"N":"5"},"pk":{"S":"a"}})"), {"pk"}),
            "{\n  \"pk\": {\n    \"S\": \"a\"\n  },\n  \"n\": {\n    \"N\": \"5\"\n  }\n}");
  // Empty containers stay on one line when indented, and a key name the item lacks is skipped
  // rather than written as null.
  EXPECT_EQ(item_text(parsed(R"({"l":{"L":[]},"m":{"M":{}}})"), {"pk"}),
            "{\n  \"l\": {\n    \"L\": []\n  },\n  \"m\": {\n    \"M\": {}\n  }\n}");
  EXPECT_EQ(item_text(parsed("{}"), {"pk"}), "{}");
}

TEST(DynamoItemCodec, ImportedCellsBecomeTypedValuesByColumnType) {
  struct Case {
    std::string type;
    std::string text;
    std::expected<std::string, std::string> result;
  };
  // The column type decides how the text is read. BOOL ignores case and outer spaces, yet its
  // error quotes the cell untrimmed. Sets are built from a plain array and then validated, which
  // is how [1,1] is caught as a duplicate. A value already typed, such as {"NS":["3"]}, is taken
  // as written. Without a known type only lowercase "true" becomes a boolean here, and text that
  // fails to parse, such as " [x ", stays an S with its spaces.
  const Case cases[] = {
      {"BOOL", " Yes ", R"({"BOOL":true})"},
      {"BOOL", "0", R"({"BOOL":false})"},
      {"BOOL", "FALSE", R"({"BOOL":false})"},
      {"BOOL", " maybe", std::unexpected("` maybe` is not a boolean")},
      {"NULL", "anything", R"({"NULL":true})"},
      {"S", " a ", R"({"S":" a "})"},
      {"N", " 42 ", R"({"N":"42"})"},
      {"N", "4 2",
       std::unexpected(R"("4 2" is not a number (write numbers as strings: {"N": "1.5"}))")},
      {"B", " AAEC ", R"({"B":"AAEC"})"},
      {"B", "AAE", std::unexpected("B must be base64 text")},
      {"NS", "[1,2]", R"({"NS":["1","2"]})"},
      {"NS", "[1,1]", std::unexpected("NS has `1` twice")},
      {"NS", "[]", std::unexpected("NS cannot be empty")},
      {"NS", R"({"a":1})", std::unexpected("NS needs a JSON array")},
      {"NS", R"({"NS":["3"]})", R"({"NS":["3"]})"},
      {"SS", R"(["a",true])", R"({"SS":["a","true"]})"},
      {"L", "[1,{\"x\":null}]", R"({"L":[{"N":"1"},{"M":{"x":{"NULL":true}}}]})"},
      {"L", R"({"L":[{"S":"a"}]})", R"({"L":[{"S":"a"}]})"},
      // The JSON's own shape decides: an object in a list column is a map.
      {"L", R"({"a":1})", R"({"M":{"a":{"N":"1"}}})"},
      {"M", "not json", std::unexpected("`not json` is not JSON")},
      {"", R"({"a":1})", R"({"M":{"a":{"N":"1"}}})"},
      {"", " 7 ", R"({"N":"7"})"},
      {"", "true", R"({"BOOL":true})"},
      {"", "TRUE", R"({"S":"TRUE"})"},
      {"", " [x ", R"({"S":" [x "})"},
      {"", "", R"({"S":""})"},
      {"string", "5", R"({"N":"5"})"},
  };
  for (const Case& c : cases) {
    const auto got = attribute_from_import_cell(c.type, c.text);
    // This must stop the test on a mismatch, because the branches below read the value or the
    // error from both sides, and reading the one that is absent is undefined.
    ASSERT_EQ(got.has_value(), c.result.has_value()) << c.type << " " << c.text;
    if (got) {
      EXPECT_EQ(json::to_json(*got), *c.result) << c.type << " " << c.text;
    } else {
      EXPECT_EQ(got.error(), c.result.error()) << c.type << " " << c.text;
    }
  }
}

}  // namespace
}  // namespace cv::dynamodb
