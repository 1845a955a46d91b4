// Neo4j typed values as cells, texts and plain JSON, and the values we send.
#include "engines/neo4j/values.hpp"

#include <gtest/gtest.h>

#include "core/json/writer.hpp"

namespace cv::neo4j {
namespace {

// The parse result is dereferenced without a check, so every literal passed in has to be valid
// JSON.
json::Value parsed(std::string_view text) { return *json::parse(text); }
// The payload is JSON text, so a string payload carries its own quotes: "\"1\"" is the text 1,
// while "1" is a JSON number. Several cases below depend on that difference.
json::Value tagged(std::string_view type, std::string_view payload_json) {
  return make_tagged_value(type, parsed(payload_json));
}

// The tag picks the kind of cell, and the payload then has to have the form that tag expects. A
// payload that does not fit falls back to a plainer cell instead of failing.
TEST(Neo4jValues, CellsFollowTheTag) {
  struct Case {
    std::string type;
    std::string payload;
    Cell cell;
  };
  // A Boolean whose payload is the text "true" reads as false, because only a JSON boolean counts.
  // The integer one above the 64-bit maximum keeps its digits, NaN and -Infinity become texts, and
  // "AAEC" decodes to the three bytes 00 01 02. Broken Base64 stays as its own text, and an
  // unknown tag shows its payload as JSON.
  const Case cases[] = {
      {"Null", "null", Cell::null()},
      {"Boolean", "true", Cell::boolean(true)},
      {"Boolean", "\"true\"", Cell::boolean(false)},
      {"Integer", "\"9223372036854775808\"", Cell::number("9223372036854775808")},
      {"Float", "\"NaN\"", Cell::text("NaN")},
      {"Float", "\"1e3\"", Cell::number("1e3")},
      {"Float", "\"-Infinity\"", Cell::text("-Infinity")},
      {"Base64", "\"AAEC\"", Cell::Binary{3, "000102"}},
      {"Base64", "\"A=A=\"", Cell::text("A=A=")},
      {"Time", "\"12:00:00+01:00\"", Cell::temporal("12:00:00+01:00", false)},
      {"OffsetDateTime", "\"2024-01-02T03:04:05+01:00\"", Cell::temporal("2024-01-02T03:04:05+01:00", true)},
      {"Duration", "\"PT1S\"", Cell::text("PT1S")},
      {"Point", "\"SRID=4326;POINT(12.5 41.9)\"", Cell::text("point({srid: 4326, x: 12.5, y: 41.9})")},
      {"List", "[{\"$type\":\"Integer\",\"_value\":\"1\"},{\"$type\":\"String\",\"_value\":\"a\"}]",
       Cell::json("[1,\"a\"]")},
      {"Mystery", "{\"a\":1}", Cell::json("{\"a\":1}")},
  };
  // Both limits are far larger than any payload in the table, so nothing here is cut.
  for (const Case& c : cases) {
    EXPECT_EQ(value_cell(tagged(c.type, c.payload), 262144, 32), c.cell) << c.type << " " << c.payload;
  }
  // Without a "$type" the cell is null, even when a "_value" is present or the value is a plain
  // string.
  EXPECT_EQ(value_cell(parsed("{\"_value\":1}"), 262144, 32), Cell::null());
  EXPECT_EQ(value_cell(parsed("\"plain\""), 262144, 32), Cell::null());
}

// The second argument of Cell::text records that something was cut off, so a cut text never
// compares equal to a complete one of the same length.
TEST(Neo4jValues, LongTextsAreCutOnACharacterBoundary) {
  EXPECT_EQ(value_cell(make_tagged_value("String", json::Value(std::string(300000, 'a'))), 262144, 32),
            Cell::text(std::string(262144, 'a'), true));
  // "é" is two bytes; the limit falls inside it.
  EXPECT_EQ(value_cell(make_tagged_value("String", json::Value(std::string(3, 'a') + "é")), 4, 32),
            Cell::text("aaa", true));
  // Four bytes under a limit of four are complete: the text is marked as cut only when it is
  // longer than the limit.
  EXPECT_EQ(value_cell(make_tagged_value("String", json::Value("abcd")), 4, 32), Cell::text("abcd"));
  // "AAECAw==" holds the four bytes 00 01 02 03. The cell reports the full size of 4 but shows
  // just the first two bytes, since the head limit shortens the preview and not the size.
  EXPECT_EQ(value_cell(tagged("Base64", "\"AAECAw==\""), 262144, 2), (Cell::Binary{4, "0001"}));
}

TEST(Neo4jValues, UntaggedJsonKeepsOrderAndFallsBackToText) {
  struct Case {
    std::string value;
    std::string plain;
  };
  // An integer outside the signed 64-bit range is written as a JSON string, while -12 becomes a
  // number; NaN has no JSON number and is quoted too. A Map or List with a payload of the wrong
  // kind gives an empty container. Nodes and relationships are written in a fixed key order
  // whatever the order of the input, and a node's missing parts appear as null, [] or {}.
  const Case cases[] = {
      {R"({"$type":"Integer","_value":"9223372036854775808"})", R"("9223372036854775808")"},
      {R"({"$type":"Integer","_value":"-12"})", "-12"},
      {R"({"$type":"Float","_value":"NaN"})", R"("NaN")"},
      {R"j({"$type":"Point","_value":"POINT(1 2)"})j", R"j("POINT(1 2)")j"},
      {R"({"$type":"Map","_value":{"b":{"$type":"Null","_value":null},"a":{"$type":"Boolean","_value":true}}})",
       R"({"b":null,"a":true})"},
      {R"({"$type":"Map","_value":3})", "{}"},
      {R"({"$type":"List","_value":"x"})", "[]"},
      {R"({"$type":"Node","_value":{"_labels":["P"],"_element_id":"4:x:1","_properties":{"n":{"$type":"String","_value":"a"}}}})",
       R"({"elementId":"4:x:1","labels":["P"],"properties":{"n":"a"}})"},
      {R"({"$type":"Node","_value":{}})", R"({"elementId":null,"labels":[],"properties":{}})"},
      {R"({"$type":"Relationship","_value":{"_element_id":"5:x:1","_start_node_element_id":"s","_end_node_element_id":"e","_type":"K"}})",
       R"({"elementId":"5:x:1","type":"K","start":"s","end":"e","properties":{}})"},
      {R"({"$type":"Unknown"})", "null"},
      {"7", "null"},
  };
  // The comparison is on the exact text, so it also pins member order: the map with "b" before "a"
  // has to come out in that order.
  for (const Case& c : cases) EXPECT_EQ(untagged_json(parsed(c.value)), c.plain) << c.value;
}

// Tagged nulls and untagged values give no text at all, which callers can tell apart from an empty
// text. An Integer payload is passed through unchecked, so "x" comes back as it is.
TEST(Neo4jValues, TextsForCatalogRows) {
  EXPECT_EQ(value_text(tagged("Null", "null")), std::nullopt);
  EXPECT_EQ(value_text(parsed("12")), std::nullopt);
  EXPECT_EQ(value_text(tagged("Boolean", "1")), "false");
  EXPECT_EQ(value_text(tagged("Integer", "\"x\"")), "x");
  // Null and untagged items are left out of the joined list, separator included: of a, null, 7 and
  // 2 only "a, 2" remains.
  EXPECT_EQ(value_text(tagged("List", R"([{"$type":"String","_value":"a"},{"$type":"Null","_value":null},7,{"$type":"Integer","_value":"2"}])")),
            "a, 2");
  // A List whose payload is not an array still counts as a value, so the result is an empty text
  // and not nullopt.
  EXPECT_EQ(value_text(tagged("List", "{}")), "");
  EXPECT_EQ(value_text(tagged("Map", R"({"k":{"$type":"Integer","_value":"1"}})")), R"({"k":1})");
  // An unknown tag still yields its payload, rewritten as compact JSON without the space after the
  // comma.
  EXPECT_EQ(value_text(tagged("Other", R"([1, 2])")), "[1,2]");
}

TEST(Neo4jValues, TypeNamesAndColumnsOfAPage) {
  EXPECT_EQ(value_type_name(tagged("Base64", "\"\"")), "Bytes");
  EXPECT_EQ(value_type_name(tagged("OffsetDateTime", "\"\"")), "DateTime");
  // "Bytes" is only the name shown for Base64. As an incoming tag it is unknown, and so is a tag
  // that is not a string.
  EXPECT_EQ(value_type_name(tagged("Bytes", "\"\"")), "Null");
  EXPECT_EQ(value_type_name(parsed("{\"$type\":3}")), "Null");

  const std::string fields[] = {"a", "b", "c"};
  // The first row is one value short and all null, the second is complete, and the third is not an
  // array.
  const json::Value rows[] = {
      parsed(R"([{"$type":"Null","_value":null},{"$type":"Null","_value":null}])"),
      parsed(R"([{"$type":"Integer","_value":"1"},{"$type":"Null","_value":null},{"$type":"String","_value":"s"}])"),
      parsed("7"),
  };
  const ReplyPage page = reply_page(fields, rows, 262144, 32);
  ASSERT_EQ(page.columns.size(), 3u);
  // Column a skips the null in the first row and takes Integer from the second. Column b never has
  // a non-null value and stays Null, and c finds its type although the first row does not reach
  // that position.
  EXPECT_EQ(page.columns[0], (ColumnMeta{"a", "Integer", true}));
  EXPECT_EQ(page.columns[1], (ColumnMeta{"b", "Null", false}));
  EXPECT_EQ(page.columns[2], (ColumnMeta{"c", "String", false}));
  ASSERT_EQ(page.rows.size(), 3u);
  // Short rows are not padded to the number of fields, so code that reads a page must check a
  // row's size before indexing. A row that is not an array becomes an empty row and still counts.
  EXPECT_EQ(page.rows[0].size(), 2u);
  EXPECT_EQ(page.rows[1][0], Cell::number("1"));
  EXPECT_TRUE(page.rows[2].empty());
  // Without rows the columns still come from the field names, typed Null.
  EXPECT_EQ(reply_page(fields, {}, 1, 1).columns[0].type_name, "Null");
}

TEST(Neo4jValues, IntegersReadOnlyFromWholeIntegerPayloads) {
  EXPECT_EQ(value_as_integer(tagged("Integer", "\"+42\"")), 42);
  EXPECT_EQ(value_as_integer(tagged("Integer", "\"-9223372036854775808\"")), INT64_MIN);
  // The first text is one above the 64-bit maximum. Spaces, a lone sign, an empty text and a
  // fraction are refused, and the last case fails because its payload is a JSON number instead of
  // a text.
  for (std::string_view bad : {"\"9223372036854775808\"", "\" 1\"", "\"-\"", "\"\"", "\"1.0\"", "1"}) {
    EXPECT_EQ(value_as_integer(tagged("Integer", bad)), std::nullopt) << bad;
  }
  EXPECT_EQ(value_as_integer(tagged("Float", "\"1\"")), std::nullopt);
}

TEST(Neo4jValues, InferredTypesOfSentTexts) {
  struct Case {
    std::optional<std::string> text;
    std::string tagged;
  };
  // Numbers are recognised with surrounding spaces and stored trimmed, but a text that ends up as
  // String keeps its spaces. An integer too large for 64 bits becomes a String, not a Float that
  // would lose digits. Keywords are case-sensitive, and text that starts like JSON but does not
  // parse stays a String.
  const Case cases[] = {
      {" 42 ", R"({"$type":"Integer","_value":"42"})"},
      {"4.2", R"({"$type":"Float","_value":"4.2"})"},
      {"1e5", R"({"$type":"Float","_value":"1e5"})"},
      {"99999999999999999999", R"({"$type":"String","_value":"99999999999999999999"})"},
      {"NaN", R"({"$type":"String","_value":"NaN"})"},
      {"true", R"({"$type":"Boolean","_value":true})"},
      {"True", R"({"$type":"String","_value":"True"})"},
      {"null", R"({"$type":"Null","_value":null})"},
      {std::nullopt, R"({"$type":"Null","_value":null})"},
      {"[1, 2.5]",
       R"({"$type":"List","_value":[{"$type":"Integer","_value":"1"},{"$type":"Float","_value":"2.5"}]})"},
      {R"({"k":"v"})", R"({"$type":"Map","_value":{"k":{"$type":"String","_value":"v"}}})"},
      {"{not json", R"({"$type":"String","_value":"{not json"})"},
      {" x ", R"({"$type":"String","_value":" x "})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::to_json(infer_tagged_value(c.text)), c.tagged) << c.text.value_or("<none>");
  }
}

TEST(Neo4jValues, ImportedCellsOfADeclaredType) {
  struct Case {
    std::string type;
    std::optional<std::string> text;
    std::string result;  // the tagged value's JSON or the message
  };
  // Surrounding spaces are ignored for Boolean, Integer and Float but kept for String. An empty
  // Integer cell is an error, while a missing cell is Null whatever the declared type. "2.50"
  // keeps its last zero because the payload is the text itself, and a Date column falls back to
  // inference, so "7" becomes an Integer.
  const Case cases[] = {
      {"Boolean", " Yes ", R"({"$type":"Boolean","_value":true})"},
      {"Boolean", "F", R"({"$type":"Boolean","_value":false})"},
      {"Boolean", "maybe", "`maybe` is not a boolean"},
      {"Integer", "", "`` is not a whole number"},
      {"Integer", " 7 ", R"({"$type":"Integer","_value":"7"})"},
      {"Integer", "1.5", "`1.5` is not a whole number"},
      {"Float", " 2.50 ", R"({"$type":"Float","_value":"2.50"})"},
      {"Float", "inf", R"({"$type":"Float","_value":"inf"})"},
      {"Float", "abc", "`abc` is not a number"},
      {"String", " 7 ", R"({"$type":"String","_value":" 7 "})"},
      {"Date", "7", R"({"$type":"Integer","_value":"7"})"},
      {"Integer", std::nullopt, R"({"$type":"Null","_value":null})"},
  };
  for (const Case& c : cases) {
    const auto result = typed_import_value(c.type, c.text);
    // Folds both outcomes into one string, so the table can hold a message or a tagged value in
    // the same field.
    const std::string shown = std::holds_alternative<std::string>(result)
                                  ? std::get<std::string>(result)
                                  : json::to_json(std::get<json::Value>(result));
    EXPECT_EQ(shown, c.result) << c.type << " " << c.text.value_or("<none>");
  }
}

TEST(Neo4jValues, PointTexts) {
  struct Case {
    std::string text;
    std::string shown;
  };
  // Only a text with an SRID prefix is rewritten. At most three coordinates are shown, so a fourth
  // is dropped, and a repeated prefix, a double space or a missing closing bracket is tolerated.
  const Case cases[] = {
      {"SRID=4326;POINT(12.5 41.9)", "point({srid: 4326, x: 12.5, y: 41.9})"},
      {"SRID=9157;POINT Z(1 2 3)", "point({srid: 9157, x: 1, y: 2, z: 3})"},
      {"SRID=4326;POINT(1 2 3 4)", "point({srid: 4326, x: 1, y: 2, z: 3})"},
      {"POINT(1 2)", "POINT(1 2)"},
      {"SRID=SRID=7;POINT(1  2", "point({srid: 7, x: 1, y: 2})"},
      {"SRID=7;EMPTY", "point({srid: 7, })"},
  };
  for (const Case& c : cases) EXPECT_EQ(point_text(c.text), c.shown) << c.text;
}

TEST(Neo4jValues, DurationsInMilliseconds) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> millis;
  };
  // M means months before the T and minutes after it: P1M is 30 * 86400000 = 2592000000, PT1M is
  // 60000. P1DT2H is 86400000 + 7200000 = 93600000. A trailing number without a unit adds nothing,
  // a unit without a number or on the wrong side of the T makes the text invalid, and a value too
  // large for 64 bits stops at the maximum.
  const Case cases[] = {
      {"PT1.5S", 1500},      {"P1DT2H", 93600000}, {"P1M", 2592000000LL}, {"PT", 0},
      {"PT1M", 60000},       {"P1Y", 31536000000LL}, {"P1W", 604800000}, {"PT-0.5S", -500},
      {"PT3", 0},            {"1D", std::nullopt},  {"PTS", std::nullopt}, {"P1X", std::nullopt},
      {"PT1D", std::nullopt}, {"P1H", std::nullopt},
      {"P99999999999999999999Y", INT64_MAX},
  };
  for (const Case& c : cases) EXPECT_EQ(duration_millis(c.text), c.millis) << c.text;
}

TEST(Neo4jValues, FirstNodeIdentityAndTaggingOfJson) {
  const json::Value values[] = {
      tagged("Relationship", R"({"_element_id":"r"})"),
      tagged("Node", R"({"_element_id":"n1","_labels":[]})"),
      tagged("Node", R"({"_element_id":"n2","_labels":["A","B"]})"),
  };
  // The relationship is passed over, and so is node n1, because a node without labels gives no
  // identity. With only those two values the result is empty.
  EXPECT_EQ(first_node_identity(values), (std::pair<std::string, std::string>{"n2", "A"}));
  EXPECT_EQ(first_node_identity(std::span(values, 2)), std::nullopt);

  // Tagging is recursive, and integers change from JSON numbers to text payloads on the way.
  EXPECT_EQ(json::to_json(tag_json_value(parsed(R"({"a":[null,true,-3,"s"]})"))),
            R"({"$type":"Map","_value":{"a":{"$type":"List","_value":[{"$type":"Null","_value":null},)"
            R"({"$type":"Boolean","_value":true},{"$type":"Integer","_value":"-3"},{"$type":"String","_value":"s"}]}}})");
}

}  // namespace
}  // namespace cv::neo4j

namespace cv::neo4j {
namespace {

TEST(Neo4jValueTrees, ChildrenOfMapsListsAndNodes) {
  json::Value members = json::Value::object();
  // 501 members are one more than the limit of children, so k0 to k499 are kept and `more` counts
  // the one left out. Map members stay in insertion order.
  for (int i = 0; i < 501; ++i) members.add("k" + std::to_string(i), make_tagged_value("Integer", json::Value("1")));
  const ValueNode map = value_tree_node("m", make_tagged_value("Map", members), 262144, 32);
  EXPECT_EQ(map.type_label, "Map");
  EXPECT_EQ(map.children.size(), 500u);
  EXPECT_EQ(map.more, 1u);
  EXPECT_EQ(map.children[499].key, "k499");

  // The properties arrive as b, a, ab and come out as a, ab, b, unlike map members, which are not
  // sorted. List items use their index as key.
  const ValueNode node = value_tree_node("n", *json::parse(R"({"$type":"Node","_value":{"_element_id":"1",
      "_properties":{"b":{"$type":"String","_value":"x"},"a":{"$type":"Integer","_value":"2"},
                     "ab":{"$type":"List","_value":[{"$type":"Boolean","_value":true}]}}}})"), 262144, 32);
  ASSERT_EQ(node.children.size(), 3u);
  EXPECT_EQ(node.children[0].key, "a");
  EXPECT_EQ(node.children[0].value, Cell::number("2"));
  EXPECT_EQ(node.children[1].key, "ab");
  ASSERT_EQ(node.children[1].children.size(), 1u);
  EXPECT_EQ(node.children[1].children[0].key, "0");
  EXPECT_EQ(node.children[1].children[0].type_label, "Boolean");
  EXPECT_EQ(node.children[2].key, "b");
  EXPECT_EQ(node.more, 0u);

  EXPECT_TRUE(value_tree_node("s", make_tagged_value("String", json::Value("x")), 262144, 32).children.empty());
  // A payload that is not an object has no properties and gives an empty list.
  EXPECT_TRUE(sorted_property_nodes(json::Value(3), 1, 1).empty());
}

// The key flag decides most of the column: a key is generated, never null and not editable, while
// an ordinary property is nullable and editable. The lower-case type name "float" does not count
// as numeric.
TEST(Neo4jValueTrees, PropertyColumns) {
  const StructureColumn id = property_column("elementId", "String", true);
  EXPECT_FALSE(id.nullable);
  EXPECT_TRUE(id.primary_key);
  EXPECT_TRUE(id.generated);
  EXPECT_FALSE(id.editable);
  EXPECT_FALSE(id.numeric);
  const StructureColumn age = property_column("age", "Integer", false);
  EXPECT_TRUE(age.nullable);
  EXPECT_TRUE(age.editable);
  EXPECT_TRUE(age.numeric);
  EXPECT_FALSE(age.primary_key);
  EXPECT_FALSE(property_column("f", "float", false).numeric);
}

}  // namespace
}  // namespace cv::neo4j
