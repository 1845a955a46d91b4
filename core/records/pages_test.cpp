/*
 * Compares the JSON written for object nodes, result pages, document pages and property pairs with
 * exact literal texts, so key order, the choice between null and a missing key, and spacing are
 * all fixed here. Functions that write one field of a larger object are run through object_with or
 * an explicit writer, while node lists and document pages return their whole text. Reordering keys
 * fails these tests even though the JSON would mean the same.
 */
#include "core/records/pages.hpp"

#include <gtest/gtest.h>

#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/records/object_ref.hpp"

namespace cv {
namespace {

// The text of members written into one object.
template <class F>
std::string object_with(F write_members) {
  // A field writer emits a key with its value, which is valid JSON only inside an open object, so
  // the braces in the expected texts come from here. The text is complete only after end_object.
  std::string out;
  json::Writer w(out);
  w.begin_object();
  write_members(w);
  w.end_object();
  return out;
}

TEST(ObjectNodeJson, ParentOnlyWhenSetCurrentLast) {
  // The two nodes complement each other: the table has an estimate and a comment but no parent,
  // the index the reverse. An unset parent drops its key, while an unset schema, row_estimate or
  // comment is written as null.
  const ObjectNode table{ObjectRef{ObjectKind::table, "app", "public", "users", std::nullopt}, true,
                         1200, "people", false};
  const ObjectNode index{ObjectRef{ObjectKind::index, "app", std::nullopt, "users_pkey", "users"},
                         false, std::nullopt, std::nullopt, true};
  const ObjectNode nodes[] = {table, index};
  EXPECT_EQ(write_object_nodes_json(nodes),
            R"([{"kind":"table","database":"app","schema":"public","name":"users",)"
            R"("expandable":true,"row_estimate":1200,"comment":"people","current":false},)"
            R"({"kind":"index","database":"app","schema":null,"name":"users_pkey",)"
            R"("parent":"users","expandable":false,"row_estimate":null,"comment":null,)"
            R"("current":true}])");
  EXPECT_EQ(write_object_nodes_json({}), "[]");

  // Eight keys without a parent, nine with one.
  for (const auto& [node, keys] : {std::pair{table, 8u}, std::pair{index, 9u}}) {
    auto parsed = json::parse(json::to_json(node));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->as_object().size(), keys);
    // Relies on the parsed object keeping its members in the order of the text.
    EXPECT_EQ(parsed->as_object().back().key, "current");
  }
}

// The reference field takes its key from the caller, the kind field has the fixed key "kind".
TEST(ObjectRefFields, WriteTheirKeys) {
  const ObjectRef ref{ObjectKind::view, "d", std::nullopt, "v", std::nullopt};
  EXPECT_EQ(object_with([&](json::Writer& w) {
              write_object_ref_field(w, "target", ref);
              write_object_kind_field(w, ObjectKind::materialized_view);
            }),
            R"({"target":{"kind":"view","database":"d","schema":null,"name":"v"},)"
            R"("kind":"materialized_view"})");
}

TEST(ResultPageFields, ColumnsAndRows) {
  const ColumnMeta columns[] = {{"id", "int4", true}, {"name", "text", false}};
  // Rows are shorter than the two columns on purpose: one cell and no cells give [{"kind":"null"}]
  // and [], without padding. A null cell has no "value" key, and a number travels as a string.
  const std::vector<CellRow> rows = {
      {Cell::number("1"), Cell::text("a\"b")},
      {Cell::null()},
      {},
  };
  EXPECT_EQ(object_with([&](json::Writer& w) {
              write_columns_field(w, columns);
              write_rows_field(w, rows);
            }),
            R"({"columns":[{"name":"id","type_name":"int4","numeric":true},)"
            R"({"name":"name","type_name":"text","numeric":false}],)"
            R"("rows":[[{"kind":"number","value":"1"},{"kind":"text","value":"a\"b"}],)"
            R"([{"kind":"null"}],[]]})");
  EXPECT_EQ(object_with([](json::Writer& w) {
              write_columns_field(w, {});
              write_rows_field(w, {});
            }),
            R"({"columns":[],"rows":[]})");
}

// The rows stay compact on one line although the writer indents, and the closing brace after them
// must still land on its own line.
TEST(ResultPageFields, RowsKeepTheirPlaceInAnIndentedWriter) {
  std::string out;
  json::Writer w(out, true);
  w.begin_object();
  w.field("a", 1);
  const std::vector<CellRow> rows = {{Cell::boolean(true)}};
  write_rows_field(w, rows);
  w.end_object();
  EXPECT_EQ(out, R"({
  "a": 1,
  "rows": [[{"kind":"bool","value":true}]]
})");
}

TEST(DocumentPageJson, NestedValuesAndNulls) {
  // "more" is written as given, not worked out from the children: the leaf "y" has none and still
  // reports 3.
  ValueNode tags{"tags", "array", Cell::text("[2 items]"), {}, 0};
  tags.children.push_back(ValueNode{"0", "string", Cell::text("x"), {}, 0});
  tags.children.push_back(ValueNode{"1", "string", Cell::text("y"), {}, 3});
  const DocumentPage page{
      {DocumentItem{"ObjectId(\"a1\")", "a1", 120, "{\n  tags: [...]\n}", true, {tags}},
       DocumentItem{"k2", "k2", std::nullopt, "{}", false, {}}},
      std::nullopt,
      17};
  // The first piece needs the delimiter j because ObjectId(\"a1\")" contains a parenthesis
  // followed by a quote, which would end a plain raw string.
  EXPECT_EQ(write_document_page_json(page),
            R"j({"documents":[{"key":"ObjectId(\"a1\")","label":"a1","size_bytes":120,)j"
            R"("text":"{\n  tags: [...]\n}","truncated":true,"fields":[{"key":"tags",)"
            R"("type_label":"array","value":{"kind":"text","value":"[2 items]"},"children":[)"
            R"({"key":"0","type_label":"string","value":{"kind":"text","value":"x"},)"
            R"("children":[],"more":0},{"key":"1","type_label":"string",)"
            R"("value":{"kind":"text","value":"y"},"children":[],"more":3}],"more":0}]},)"
            R"({"key":"k2","label":"k2","size_bytes":null,"text":"{}","truncated":false,)"
            R"("fields":[]}],"next":null,"duration_ms":17})");
  EXPECT_EQ(write_document_page_json(DocumentPage{{}, "c2", 0}),
            R"({"documents":[],"next":"c2","duration_ms":0})");
}

// Each pair becomes a two-element array instead of an object member, so the repeated name "Index"
// keeps both values and their order.
TEST(PropertyPairs, KeptInOrderWithRepeats) {
  const PropertyPairs props = {{"Index", "a"}, {"Index", "b"}};
  EXPECT_EQ(object_with([&](json::Writer& w) { write_props_field(w, props); }),
            R"({"props":[["Index","a"],["Index","b"]]})");
  EXPECT_EQ(object_with([](json::Writer& w) { write_props_field(w, {}); }), R"({"props":[]})");
}

}  // namespace
}  // namespace cv
