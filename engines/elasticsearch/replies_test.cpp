// Replies as result tables: hits with their notices, arrays, SQL replies,
// text, acknowledgements and bulk replies; value trees and counts.
#include "engines/elasticsearch/replies.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json/writer.hpp"

namespace cv::elasticsearch {
namespace {

// Turns a body written in a test into a reply and checks that it was read as JSON. The check is an
// EXPECT because a gtest ASSERT needs a function returning void; a bad body is printed and the
// test goes on.
EsReply json_reply(std::string_view text) {
  EsReply reply = EsReply::parse(std::string(text));
  EXPECT_TRUE(reply.is_json) << text;
  return reply;
}

// Keeps the order of the columns, so a comparison with its result checks the order as well as the
// names.
std::vector<std::string> names(const std::vector<ColumnMeta>& columns) {
  std::vector<std::string> out;
  for (const ColumnMeta& c : columns) out.push_back(c.name);
  return out;
}

TEST(ReplyToTable, CountNoticeOfSearchReplies) {
  // Pairs a body with the whole list of notices it must give. A total as an object with relation
  // "gte" puts a plus after the number, a plain number is taken as it is, a missing "took" reads
  // as 0 ms, and without a total there is no count notice.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {R"({"took":12,"hits":{"total":{"value":10000,"relation":"gte"},"hits":[]}})", {"10000+ hits in 12 ms."}},
      {R"({"took":12,"hits":{"total":{"value":7,"relation":"eq"},"hits":[]}})", {"7 hits in 12 ms."}},
      {R"({"took":12,"hits":{"total":42,"hits":[]}})", {"42 hits in 12 ms."}},
      {R"({"hits":{"total":42,"hits":[]}})", {"42 hits in 0 ms."}},
      {R"({"took":3,"hits":{"hits":[]}})", {}},
  };
  for (const auto& [body, notices] : cases) {
    const ReplyTable table = reply_to_table(json_reply(body), 262144);
    // Without a hit the table has no columns at all, not even the `_index`, `_id` and `_score`
    // that a single hit brings.
    EXPECT_TRUE(table.columns.empty()) << body;
    EXPECT_TRUE(table.rows.empty()) << body;
    EXPECT_EQ(table.notices, notices) << body;
  }
}

TEST(ReplyToTable, HitsGiveTheUnionOfFieldsInFirstSeenOrder) {
  const ReplyTable table = reply_to_table(json_reply(R"({"hits":{"hits":[
      {"_index":"o","_id":"1","_score":1.5,"_source":{"a":1}},
      {"_index":"o","_id":"2","_score":null,"_source":{"b":"x"},"sort":[3]}]}})"),
                                          262144);
  // The three fixed columns come first, then "a" from the first hit and "b" from the second. The
  // "sort" member of the second hit stands beside `_source` and gives no column.
  EXPECT_EQ(names(table.columns), (std::vector<std::string>{"_index", "_id", "_score", "a", "b"}));
  EXPECT_EQ(table.columns[0].type_name, "keyword");
  EXPECT_FALSE(table.columns[0].numeric);
  // The null score of the second hit does not undo the numeric type that 1.5 gave the column.
  EXPECT_TRUE(table.columns[2].numeric);
  EXPECT_TRUE(table.columns[3].numeric);
  EXPECT_FALSE(table.columns[4].numeric);
  ASSERT_EQ(table.rows.size(), 2u);
  EXPECT_EQ(table.rows[0][0], Cell::text("o"));
  EXPECT_EQ(table.rows[0][2], Cell::number("1.5"));
  EXPECT_EQ(table.rows[0][3], Cell::number("1"));
  // Padding works both ways: the first row gets a null for "b", a column met after that row was
  // read, and the second row one for "a", which it lacks.
  EXPECT_TRUE(table.rows[0][4].is_null());
  EXPECT_TRUE(table.rows[1][3].is_null());
  EXPECT_EQ(table.rows[1][4], Cell::text("x"));
}

TEST(ReplyToTable, AColumnTakesTheTypeOfTheFirstDocumentThatHasIt) {
  const ReplyTable table = reply_to_table(
      json_reply(R"({"hits":{"hits":[{"_source":{"n":null}},{"_source":{"n":5}}]}})"), 262144);
  // Neither hit has an `_index`, `_id` or `_score`, yet their columns are there, so "n" is the
  // fourth column, at index 3.
  ASSERT_EQ(table.columns.size(), 4u);
  // The first document holds null for "n", which settles the type; the 5 in the second document
  // does not make the column numeric.
  EXPECT_EQ(table.columns[3].type_name, "Null");
  EXPECT_FALSE(table.columns[3].numeric);
  EXPECT_TRUE(table.rows[0][1].is_null());  // no _id member
}

TEST(ReplyToTable, ArraysSqlTextAndOtherValues) {
  // Compares column names, the number of rows and notices; the cells of such replies are checked
  // in the next test.
  struct Case {
    const char* name;
    EsReply reply;
    std::vector<std::string> columns;
    std::size_t rows;
    std::vector<std::string> notices;
  };
  // One element that is no object puts a whole array under the single column "value", while an
  // array of objects gets a column per field. The SQL case counts three rows although the last is
  // the text "no", and its second column, without a name, is called "". In the text listing the
  // empty line and the line of blanks give no row, which leaves two.
  const Case cases[] = {
      {"mixed array", json_reply(R"([1, {"a": 2}])"), {"value"}, 2, {}},
      {"object array", json_reply(R"([{"a": 1}, {"b": 2}])"), {"a", "b"}, 2, {}},
      {"empty array", json_reply("[]"), {}, 0, {}},
      {"empty object", json_reply("{}"), {}, 1, {}},
      {"json string", json_reply(R"("ok")"), {}, 0, {}},
      {"acknowledgement", json_reply(R"({"acknowledged":true,"index":"o"})"), {"acknowledged", "index"}, 1, {}},
      {"sql with cursor", json_reply(R"({"columns":[{"name":"n","type":"long"},{"type":3}],"rows":[[1],[2,"x"],"no"],"cursor":"abc"})"),
       {"n", ""}, 3, {"More rows exist; ask for them with the returned cursor."}},
      {"text listing", EsReply::parse("green open orders\r\n\n   \nyellow open logs"), {"response"}, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReplyTable table = reply_to_table(c.reply, 262144);
    EXPECT_EQ(names(table.columns), c.columns);
    EXPECT_EQ(table.rows.size(), c.rows);
    EXPECT_EQ(table.notices, c.notices);
  }
}

TEST(ReplyToTable, CellsOfMixedArraysSqlAndTextReplies) {
  ReplyTable mixed = reply_to_table(json_reply(R"([1, {"a": 2}])"), 262144);
  // An object inside a mixed array keeps its shape as a JSON cell, written compactly without the
  // blank of the input.
  EXPECT_EQ(mixed.rows[1][0], Cell::json(R"({"a":2})"));
  // The row has four values under one column and keeps them all: the width of an SQL row follows
  // its values, not the columns. The cursor here is the number 7, and only a text cursor gives the
  // notice that more rows exist.
  ReplyTable sql = reply_to_table(
      json_reply(R"({"columns":[{"name":"n","type":"long"}],"rows":[[1, [2], null, true]],"cursor":7})"), 262144);
  EXPECT_TRUE(sql.columns[0].numeric);
  EXPECT_EQ(sql.rows[0], (CellRow{Cell::number("1"), Cell::json("[2]"), Cell::null(), Cell::boolean(true)}));
  EXPECT_TRUE(sql.notices.empty());
  // The carriage return before a line feed belongs to the line ending, so it must not end up in
  // the cell.
  ReplyTable text = reply_to_table(EsReply::parse("a b\r\n\n   \nc d"), 262144);
  EXPECT_EQ(text.rows[0][0], Cell::text("a b"));
  EXPECT_EQ(text.rows[1][0], Cell::text("c d"));
}

TEST(ReplyToTable, BulkRepliesNameTheFirstFailedItem) {
  // The reason comes from the first item with an error; the item with status 201 before it is
  // passed over. An error that is a plain text, or a reply without items, gets the general
  // wording. With "errors" false there is no notice, even though an item carries an error.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {R"({"errors":true,"items":[{"index":{"status":201}},{"index":{"error":{"type":"x","reason":"bad value"}}}]})",
       {"Some items failed: bad value"}},
      {R"({"errors":true,"items":[{"index":{"error":"plain"}}]})", {"Some items failed: see the items column"}},
      {R"({"errors":true})", {"Some items failed: see the items column"}},
      {R"({"errors":false,"items":[{"index":{"error":{"reason":"r"}}}]})", {}},
  };
  for (const auto& [body, notices] : cases) {
    EXPECT_EQ(reply_to_table(json_reply(body), 262144).notices, notices) << body;
  }
}

TEST(ReplyToTable, AggregationsNoticeIsIndentedAndBounded) {
  // The hits carry a total, so the count is the first notice and the aggregations the second. The
  // large reply below has no total, which leaves the aggregations as its only notice.
  const ReplyTable small =
      reply_to_table(json_reply(R"({"hits":{"total":1,"hits":[]},"aggregations":{"s":{"value":3}}})"), 262144);
  ASSERT_EQ(small.notices.size(), 2u);
  EXPECT_EQ(small.notices[1], "Aggregations:\n{\n  \"s\": {\n    \"value\": 3\n  }\n}");
  // 70000 characters in one value are more than the 65536 bytes a notice may hold after its
  // heading.
  const std::string big = R"({"hits":{"hits":[]},"aggregations":{"t":")" + std::string(70000, 'y') + "\"}}";
  const ReplyTable cut = reply_to_table(json_reply(big), 262144);
  ASSERT_EQ(cut.notices.size(), 1u);
  const std::string& notice = cut.notices[0];
  EXPECT_TRUE(notice.ends_with("\n\u2026"));
  // The 4 is the cut mark: one byte for the line feed and three for the ellipsis in UTF-8.
  EXPECT_LE(notice.size(), std::string("Aggregations:\n").size() + 65536 + 4);
}

TEST(ReplyToTable, LongTextsAreCutAtTheLimitOnACharacterBoundary) {
  // The two bytes of the character sit at 262143 and 262144. A cut after exactly 262144 bytes
  // would keep the first and lose the second, leaving invalid UTF-8, so the text must end one byte
  // earlier, at 262143.
  std::string value(300000, 'a');
  value[262143] = '\xC3';  // é straddling the limit
  value[262144] = '\xA9';
  const std::string body = R"({"hits":{"hits":[{"_source":{"t":")" + value + "\"}}]}}";
  const EsReply reply = json_reply(body);
  // The cell is copied out because the table is a temporary that is gone after this statement.
  // Index 3 is the first field after the three fixed columns.
  const Cell cut = reply_to_table(reply, 262144).rows[0][3];
  ASSERT_NE(cut.get_if<Cell::Text>(), nullptr);
  EXPECT_EQ(cut.get_if<Cell::Text>()->value.size(), 262143u);
  EXPECT_EQ(cut.get_if<Cell::Text>()->truncated, true);
  const Cell whole = reply_to_table(reply, kNoTextLimit).rows[0][3];
  EXPECT_EQ(whole.get_if<Cell::Text>()->value.size(), 300000u);
  EXPECT_FALSE(whole.get_if<Cell::Text>()->truncated);
  // A limit of zero gives an empty text marked as truncated, which tells it apart from a value
  // that is empty itself.
  EXPECT_EQ(json_cell(json::Value("abc"), 0), Cell::text("", true));
}

TEST(ValueNodes, MappedTypesArraysAndTheChildBound) {
  // Types are keyed by the dotted path from the document's root, so the age inside "user" is found
  // under "user.age".
  FieldTypes types{{"tags", "keyword"}, {"user", "object"}, {"user.age", "integer"}};
  json::Value array = json::Value::array();
  // 600 elements go past the bound of 500 children per node, which the checks on "wide" rely on.
  for (int i = 0; i < 600; ++i) array.push(json::Value(i));
  json::Value source = json::Value::object();
  source.add("tags", json::Value::array({json::Value("a"), json::Value("b")}));
  source.add("user", json::Value::object({{"age", json::Value(3)}}));
  source.add("wide", array);
  const std::vector<ValueNode> nodes = object_value_nodes(source, types, 262144);
  ASSERT_EQ(nodes.size(), 3u);
  // The mapping types the elements of an array, not the array: "tags" is labelled Array and its
  // children keyword. A child's key is its position, counted from 0.
  EXPECT_EQ(nodes[0].type_label, "Array");
  EXPECT_EQ(nodes[0].children[1].key, "1");
  EXPECT_EQ(nodes[0].children[1].type_label, "keyword");
  EXPECT_EQ(nodes[1].type_label, "object");
  EXPECT_EQ(nodes[1].children[0].type_label, "integer");
  // A node with children still carries its whole value as JSON beside them.
  EXPECT_EQ(nodes[1].value, Cell::json(R"({"age":3})"));
  EXPECT_EQ(nodes[2].children.size(), 500u);
  // Of 600 elements 500 become children and the other 100 are just counted. "wide" has no mapped
  // type, so its elements are labelled by their JSON kind.
  EXPECT_EQ(nodes[2].more, 100u);
  EXPECT_EQ(nodes[2].children[499].type_label, "Number");
  // A value that is no object has no members to list and gives an empty list rather than an error.
  EXPECT_TRUE(object_value_nodes(json::Value(3), types, 10).empty());
}

TEST(AffectedCount, ItemsDeletedUpdatedAndResultWords) {
  // Bulk items with an error are left out of the count: one of two here. With "deleted" 0 and
  // "updated" 3 the count is 3, but 0 once a "total" is present. A known result word such as
  // "noop" counts 0, whereas an unknown word or a reply without counts gives no number, which is
  // not the same as zero.
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {R"({"errors":true,"items":[{"index":{"status":201}},{"index":{"error":{"reason":"r"}}}]})", 1},
      {R"({"items":[{"index":{"error":null}},{},"x"]})", 1},
      {R"({"items":[]})", 0},
      {R"({"deleted":0,"total":5,"updated":3})", 0},
      {R"({"deleted":0,"updated":3})", 3},
      {R"({"deleted":7})", 7},
      {R"({"updated":2,"total":2})", 2},
      {R"({"result":"created"})", 1},
      {R"({"result":"deleted"})", 1},
      {R"({"result":"noop"})", 0},
      {R"({"result":"not_found"})", 0},
      {R"({"result":"other"})", std::nullopt},
      {R"({"acknowledged":true})", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const auto& [body, count] : cases) {
    EXPECT_EQ(affected_count(json_reply(body).value), count) << body;
  }
}

// What the tree reading gives for a body: the editor's table with its
// count, and an export's documents with the scroll id.
struct TreeReading {
  ReplyTable table;
  // Stays unset for a body that is not JSON, since nothing is counted there.
  std::optional<std::uint64_t> affected;
  std::vector<FlatDocument> documents;
  std::optional<std::string> scroll_id;
};

// Parses the body into a full tree and walks it once per question. This slower reading serves as
// the expected value for the readers that work on the body directly.
TreeReading tree_reading(const std::string& body, std::uint64_t limit) {
  const EsReply reply = EsReply::parse(body);
  TreeReading out;
  out.table = reply_to_table(reply, limit);
  if (reply.is_json) out.affected = affected_count(reply.value);
  const json::Value& value = reply.json_or_null();
  if (const json::Value* id = value.is_object() ? value.find("_scroll_id") : nullptr; id && id->is_string()) {
    out.scroll_id = id->as_string();
  }
  const json::Value* hits = value.is_object() ? value.find("hits") : nullptr;
  const json::Value* inner = hits != nullptr && hits->is_object() ? hits->find("hits") : nullptr;
  if (inner != nullptr && inner->is_array()) {
    // The elements are passed on without a check that they are objects, so the odd ones in the
    // cases below are compared as well.
    for (const json::Value& hit : inner->as_array()) {
      out.documents.push_back(flat_document(hit_value_nodes(hit, FieldTypes{}, limit)));
    }
  }
  return out;
}

// Writes documents as one text, so a mismatch shows up readable in the failure. The bar closes a
// document even when it has no entries: two empty documents give "||" and differ from one.
std::string entries_text(const std::vector<FlatDocument>& documents) {
  std::string out;
  for (const FlatDocument& document : documents) {
    for (const DocumentEntry& entry : document) {
      out += entry.name + ":" + entry.type_name + "=" + json::to_json(entry.value) + " ";
    }
    out += "|";
  }
  return out;
}

TEST(OnePassReading, GivesWhatTheTreeReadingGives) {
  std::string long_text(300000, 'a');
  long_text[262143] = '\xC3';  // é straddling the editor limit
  long_text[262144] = '\xA9';
  // Holds the long text twice, as a field of its own and inside an object, so the cut is compared
  // in both places.
  const std::string hit_of_long = R"({"_id":"1","_source":{"t":")" + long_text + R"(","o":{"t":")" + long_text + "\"}}}";
  struct Case {
    const char* name;
    std::string body;
    std::uint64_t limit = 262144;
  };
  // No expected values are written here: a case pins that both readings agree, whatever they give.
  // That is why it covers repeated names, members in unusual orders, wrong types and bodies that
  // are not valid JSON, where two readers drift apart most easily.
  const Case cases[] = {
      {"missing _source", R"({"hits":{"hits":[{"_index":"o","_id":"1"},{"_index":"o","_id":"2","_source":{"a":1}}]}})"},
      {"_source not an object", R"({"hits":{"hits":[{"_id":"1","_source":[1,2]},{"_source":null},{"_source":"x"}]}})"},
      {"nested objects and arrays",
       R"({"hits":{"hits":[{"_source":{"c":{"d":[1,{"e":null}],"f":{}},"g":[],"h":[[1.5e300,-0.0,1E16,0.1,12345678901234567890,-9223372036854775808,2.50]]}}]}})"},
      {"nulls", R"({"hits":{"hits":[{"_index":null,"_id":null,"_score":null,"_source":{"n":null}},{"_source":{"n":5}}]}})"},
      {"escapes",
       R"({"hits":{"hits":[{"_id":"a\"b","_source":{"t":"a\"b\\c\n\u00e9\ud83d\ude00\u0001\/","k\"ey\u0000":{"q\t":"\u2028"},"u":"h\u00e9llo"}}]}})"},
      {"repeated names", R"({"hits":{"hits":[{"_id":"1","_id":"2","_source":{"a":1,"a":"two","_id":"x","_score":3},"_source":{"b":1}}]}})"},
      {"hit members after _source", R"({"hits":{"hits":[{"_source":{"z":true},"_score":2.5,"_index":"i","sort":[1]}]}})"},
      {"hits that are no objects", R"({"hits":{"hits":[1,"x",null,[],{"_id":"k","_source":{"a":false}}]}})"},
      {"fields in other orders and types",
       R"({"hits":{"hits":[{"_source":{"a":1,"b":"x"}},{"_source":{"b":[3],"c":4,"a":{"k":1}}},{"_source":{}},{"_source":{"c":"late","d":1}}]}})"},
      {"count and aggregations",
       R"({"took":5,"timed_out":false,"_shards":{"total":1},"hits":{"total":{"value":3,"relation":"gte"},"max_score":1.0,"hits":[{"_id":"1","_score":1.0}]},"aggregations":{"s":{"value":3,"b":[{"key":"x"}]}}})"},
      {"count after the hits", R"({"hits":{"hits":[{"_id":"1"}],"total":7,"total":9},"took":2,"took":8})"},
      {"repeated hits members", R"({"_scroll_id":"c1","hits":{"hits":[{"_id":"1"}],"hits":[{"_id":"2"}]},"hits":5,"_scroll_id":"c2"})"},
      {"first hits no object", R"({"hits":5,"hits":{"hits":[{"_id":"2"}]}})"},
      {"inner hits no array", R"({"hits":{"hits":{"a":1},"total":3}})"},
      {"first inner hits no array", R"({"hits":{"hits":null,"hits":[{"_id":"2"}]}})"},
      {"scroll id not a text", R"({"_scroll_id":5,"hits":{"hits":[{"_id":"1"}]}})"},
      {"count words beside hits", R"({"result":"created","deleted":2,"items":[{"index":{}}],"hits":{"hits":[]}})"},
      {"sql reply", R"({"columns":[{"name":"n","type":"long"},{"name":"t","type":"text"}],"rows":[[1,"a\n"],[null,[1]]],"cursor":"c"})"},
      {"bulk reply", R"({"errors":true,"items":[{"index":{"status":201}},{"index":{"error":{"reason":"bad"}}}]})"},
      {"array of objects", R"([{"a":1},{"b":"x"}])"},
      {"text", "green open orders\n yellow open logs\n"},
      {"cut JSON", R"({"hits":{"hits":[{"_id":"1","_source":{"a":)"},
      {"trailing characters", R"({"hits":{"hits":[]}} x)"},
      {"invalid UTF-8", "{\"hits\":{\"hits\":[{\"_id\":\"\xC3\"}]}}"},
      {"empty body", ""},
      {"long texts at the editor limit", R"({"hits":{"hits":[)" + hit_of_long + "]}}"},
      {"long texts without a limit", R"({"hits":{"hits":[)" + hit_of_long + "]}}", kNoTextLimit},
      {"a zero limit", R"({"hits":{"hits":[{"_id":"abc","_score":1,"_source":{"o":{"a":1},"n":null}}]}})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TreeReading tree = tree_reading(c.body, c.limit);
    const Result<BodyTable> table = body_to_table(c.body, c.limit);
    // Stops this test on a failure, because the lines below read through the result.
    ASSERT_TRUE(table) << table.error().message;
    EXPECT_EQ(table->table.columns, tree.table.columns);
    EXPECT_EQ(table->table.rows, tree.table.rows);
    EXPECT_EQ(table->table.notices, tree.table.notices);
    EXPECT_EQ(table->affected, tree.affected);
    const HitBatch batch = read_hit_batch(c.body, c.limit);
    EXPECT_EQ(entries_text(batch.documents), entries_text(tree.documents));
    EXPECT_EQ(batch.scroll_id, tree.scroll_id);
  }
}

// Each document of its own fields pads every row with a null per field, so
// a small reply of sparse documents would make a table of millions of
// cells: past a cell per byte of the reply (and the floor) it is refused,
// in one pass and from the tree alike; tables as large in cells as their
// replies are in bytes are kept.
TEST(EsReplies, SparseDocumentsPastTheCellBudgetAreRefused) {
  // Builds n small documents, as search hits or as a bare array, with either a field name of their
  // own or one shared name. The doubled braces are how fmt writes a single brace.
  const auto documents = [](std::size_t n, bool distinct, bool as_hits) {
    std::string body = as_hits ? R"({"hits":{"hits":[)" : "[";
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) body += ',';
      const std::string name = distinct ? fmt::format("f{}", i) : "f";
      body += as_hits ? fmt::format(R"({{"_id":"{}","_source":{{"{}":1}}}})", i, name) : fmt::format(R"({{"{}":1}})", name);
    }
    return body + (as_hits ? "]}}" : "]");
  };
  std::string one_wide = R"({"hits":{"hits":[{"_source":{)";
  for (std::size_t i = 0; i < 20000; ++i) one_wide += fmt::format(R"({}"f{}":{})", i > 0 ? "," : "", i, i);
  one_wide += "}}]}}";
  struct Case {
    const char* name;
    std::string body;
    bool refused;
    std::size_t columns;
  };
  // 600 hits with a field each would need 600 rows of 603 columns, 361800 cells, from a body of
  // roughly 21000 bytes. 100 such hits make 10300 cells, more than their bytes too, but the floor
  // lets them pass. The single hit of 20000 fields is one row of 20003 cells. Columns of refused
  // cases are not compared.
  const Case cases[] = {
      {"hits of a field each", documents(600, true, true), true, 0},
      {"objects of a field each", documents(600, true, false), true, 0},
      {"hits of one field", documents(600, false, true), false, 4},
      {"objects of one field", documents(600, false, false), false, 1},
      {"a few hits of a field each", documents(100, true, true), false, 103},
      {"one hit of many fields", one_wide, false, 20003},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<BodyTable> table = body_to_table(c.body, 262144);
    ASSERT_EQ(!table, c.refused);
    if (c.refused) {
      EXPECT_EQ(table.error().kind, ErrorKind::invalid_input);
      EXPECT_EQ(table.error().message, "The documents have too many distinct fields to show as one table.");
      EXPECT_EQ(table.error().action, "Ask for fewer documents or fields (size, _source).");
      continue;
    }
    EXPECT_EQ(table->table.columns.size(), c.columns);
    // Rows must be filled to the full width, also those read before the last new column appeared.
    for (const CellRow& row : table->table.rows) EXPECT_EQ(row.size(), c.columns);
  }
}

}  // namespace
}  // namespace cv::elasticsearch
