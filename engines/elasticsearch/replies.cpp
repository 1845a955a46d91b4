/*
 * Turns Elasticsearch reply text into tables of cells, value trees and flat documents, along with
 * notices, changed-document counts and shard errors. body_to_table and read_hit_batch first stream
 * the body through a json::Cursor; when that pass gives no usable result, they drop it and parse
 * the whole text into a tree, which reply_to_table or hit_value_nodes then reads. The two routes
 * mirror each other in labels, in cell cuts and in keeping the first of repeated members, so a
 * change to one needs the same change in the other. Tables built from documents are measured
 * against a cell budget while their columns grow, and past it they carry a flag in place of their
 * contents.
 */
#include "engines/elasticsearch/replies.hpp"

#include <algorithm>
#include <iterator>
#include <unordered_map>

#include <fmt/format.h>

#include "core/json/cursor.hpp"
#include "core/json/writer.hpp"
#include "core/text.hpp"
#include "engines/elasticsearch/json_members.hpp"

namespace cv::elasticsearch {

using sql_text::trim_spaces;

namespace {

// Compared whole and with case. Besides mapping types the list has "Number", the label that
// build_value_node and read_cell give a number without a known mapping, so such columns count as
// numeric too.
constexpr std::string_view kNumericTypes[] = {"long",   "byte",    "short",      "float",        "Number",
                                              "double", "integer", "half_float", "scaled_float", "unsigned_long"};

// Finds where to cut so that no UTF-8 character is split: from the limit it steps back over
// continuation bytes (10xxxxxx). For "aé" (61 C3 A9) and limit 2, byte 2 is A9, so it moves to 1,
// where C3 starts a character, and one byte is kept. The size test comes first because text[at]
// must lie inside the text.
std::size_t cut_point(std::string_view text, std::uint64_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t at = static_cast<std::size_t>(limit);
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

// The mark stays empty, not false, when nothing was cut. A cut JSON cell holds a plain prefix of
// the text, which no longer parses as JSON.
Cell cut_cell(std::string text, std::uint64_t limit, bool as_json) {
  std::optional<bool> mark;
  if (text.size() > limit) {
    text.resize(cut_point(text, limit));
    mark = true;
  }
  return as_json ? Cell::json(std::move(text), mark) : Cell::text(std::move(text), mark);
}

// As cut_cell, copying only the kept part.
Cell cut_text_cell(std::string_view text, std::uint64_t limit, bool as_json) {
  std::optional<bool> mark;
  if (text.size() > limit) {
    text = text.substr(0, cut_point(text, limit));
    mark = true;
  }
  // Copied after the cut, so a huge string costs no more than the part that is kept.
  std::string kept(text);
  return as_json ? Cell::json(std::move(kept), mark) : Cell::text(std::move(kept), mark);
}

// Takes a null pointer so that callers can pass a lookup result unchecked. Negative integers,
// floating values and strings give no value, even where the number is whole.
std::optional<std::uint64_t> unsigned_value(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->type() == json::Type::unsigned_integer) return value->as_uint();
  if (value->type() == json::Type::integer && value->as_int() >= 0) {
    return static_cast<std::uint64_t>(value->as_int());
  }
  return std::nullopt;
}

// Reads the total in both of its forms, an object with value and relation or a bare number.
// {"value":10000,"relation":"gte"} with took 5 gives "10000+ hits in 5 ms.", the plus saying that
// the count is a lower bound. Without a usable total the text is empty and the caller adds no
// notice; a missing took is shown as 0.
std::string count_notice(const json::Value& reply) {
  const json::Value* hits = reply.find("hits");
  const json::Value* total = member(hits, "total");
  std::optional<std::string> total_text;
  if (std::optional<std::uint64_t> value = unsigned_value(member(total, "value"))) {
    const json::Value* relation = member(total, "relation");
    const bool gte = relation != nullptr && relation->is_string() && relation->as_string() == "gte";
    total_text = fmt::format("{}{}", *value, gte ? "+" : "");
  } else if (std::optional<std::uint64_t> bare = unsigned_value(total)) {
    total_text = fmt::format("{}", *bare);
  }
  if (!total_text) return {};
  const std::uint64_t took = unsigned_value(reply.find("took")).value_or(0);
  return fmt::format("{} hits in {} ms.", *total_text, took);
}

// Declared ahead because hit_table calls it before its definition.
void add_hit_notices(const json::Value& reply, ReplyTable& table);

// Divides instead of multiplying, so a large row count times a large column count can't overflow.
// With a budget of 10 and 3 columns, 10 / 3 is 3, so 3 rows fit and 4 don't. The zero test guards
// the division.
bool fits_table(std::size_t rows, std::size_t columns, std::size_t max_cells) {
  return columns == 0 || rows <= max_cells / columns;
}

// The table of `documents`, or none kept and too_large set.
void put_documents(ReplyTable& table, std::vector<std::vector<ValueNode>> documents, std::size_t max_cells) {
  std::optional<ResultPage> page = nodes_to_table(std::move(documents), max_cells);
  if (!page) {
    // The columns and rows are left untouched here, so they are empty only because callers pass a
    // table that has none yet.
    table.too_large = true;
    return;
  }
  table.columns = std::move(page->columns);
  table.rows = std::move(page->rows);
}

// Call this only after is_hits_reply has said yes: the path to hits.hits is followed without
// checks.
ReplyTable hit_table(const json::Value& reply, std::uint64_t limit, std::size_t max_cells) {
  ReplyTable table;
  std::vector<std::vector<ValueNode>> documents;
  // The reply brings no mapping, so field labels come from the JSON type of each value.
  static const FieldTypes kNoTypes;
  for (const json::Value& hit : reply.find("hits")->find("hits")->as_array()) {
    documents.push_back(hit_value_nodes(hit, kNoTypes, limit));
  }
  put_documents(table, std::move(documents), max_cells);
  add_hit_notices(reply, table);
  return table;
}

// The count and aggregations notices; `reply` needs only hits.total, took
// and aggregations.
void add_hit_notices(const json::Value& reply, ReplyTable& table) {
  if (std::string notice = count_notice(reply); !notice.empty()) table.notices.push_back(std::move(notice));
  if (const json::Value* aggregations = reply.find("aggregations")) {
    std::string text = json::to_json_pretty(*aggregations);
    // The bound applies to the JSON text alone; the heading and the ellipsis line come on top of
    // it. The cut goes through cut_point, so the notice stays valid UTF-8 when its source is.
    if (text.size() > kAggregationsNoticeBytes) {
      text.resize(cut_point(text, kAggregationsNoticeBytes));
      text += "\n\u2026";
    }
    table.notices.push_back("Aggregations:\n" + text);
  }
}

// Needs both columns and rows to be arrays, which reply_to_table checks before calling. A column
// without a string name or type keeps an empty one, so that the cells after it still line up with
// their columns.
ReplyTable sql_table(const json::Value& reply, std::uint64_t limit) {
  ReplyTable table;
  for (const json::Value& column : reply.find("columns")->as_array()) {
    ColumnMeta meta;
    if (const json::Value* name = member(&column, "name"); name != nullptr && name->is_string()) {
      meta.name = name->as_string();
    }
    if (const json::Value* type = member(&column, "type"); type != nullptr && type->is_string()) {
      meta.type_name = type->as_string();
    }
    meta.numeric = is_numeric_type(meta.type_name);
    table.columns.push_back(std::move(meta));
  }
  for (const json::Value& row : reply.find("rows")->as_array()) {
    // A row that is no array is still added, without cells, so the table has one row for each
    // entry of the reply.
    CellRow cells;
    if (row.is_array()) {
      for (const json::Value& value : row.as_array()) cells.push_back(json_cell(value, limit));
    }
    table.rows.push_back(std::move(cells));
  }
  if (const json::Value* cursor = reply.find("cursor"); cursor != nullptr && cursor->is_string()) {
    table.notices.push_back("More rows exist; ask for them with the returned cursor.");
  }
  return table;
}

// The inner list must be an array, though it may be empty: a search that found nothing is still a
// hits reply and gets its count notice.
bool is_hits_reply(const json::Value& reply) {
  const json::Value* hits = reply.find("hits");
  const json::Value* inner = member(hits, "hits");
  return hits != nullptr && hits->is_object() && inner != nullptr && inner->is_array();
}

}  // namespace

// The floor is 262144 cells: a reply of 1000 bytes may fill that many, one of 1000000 bytes may
// fill 1000000.
std::size_t table_cell_budget(std::size_t reply_bytes) { return std::max(kMinTableCells, reply_bytes); }

AppError table_too_large() {
  return AppError::invalid_input("The documents have too many distinct fields to show as one table.")
      .with_action("Ask for fewer documents or fields (size, _source).");
}

// Numbers travel as their JSON text and are not subject to the limit, since cutting digits would
// change the value. Strings go in without quotes, while arrays and objects become compact JSON
// that may be cut.
Cell json_cell(const json::Value& value, std::uint64_t limit) {
  switch (value.type()) {
    case json::Type::null: return Cell::null();
    case json::Type::boolean: return Cell::boolean(value.as_bool());
    case json::Type::integer:
    case json::Type::unsigned_integer:
    case json::Type::floating: return Cell::number(json::to_json(value));
    case json::Type::string: return cut_text_cell(value.as_string(), limit, false);
    case json::Type::array:
    case json::Type::object: return cut_cell(json::to_json(value), limit, true);
  }
  // Reached only if the type is none of the cases above; it gives the function a value on that
  // path.
  return Cell::null();
}

ValueNode finish_value_node(std::string key, std::string type_label, Cell value,
                            std::vector<ValueNode> children) {
  ValueNode node;
  node.key = std::move(key);
  node.type_label = std::move(type_label);
  node.value = std::move(value);
  // With 503 children, the first 500 stay and more becomes 3. The count has to be taken before the
  // resize, which loses it.
  if (children.size() > kMaxChildren) {
    node.more = static_cast<std::uint32_t>(children.size() - kMaxChildren);
    children.resize(kMaxChildren);
  }
  node.children = std::move(children);
  return node;
}

// Builds the node and, by recursion, its subtree. The key is what the node shows and the path is
// what the mapping is searched with: for {"user":{"name":"x"}} the inner node has key "name" and
// path "user.name". Each container also carries its own JSON in its value, so it can be shown
// without opening the children.
ValueNode build_value_node(std::string key, const std::string& path, const json::Value& value,
                           const FieldTypes& types, std::uint64_t limit) {
  std::optional<std::string> mapped;
  if (!types.empty()) {
    if (auto it = types.find(path); it != types.end()) mapped = it->second;
  }
  if (value.is_array()) {
    std::vector<ValueNode> children;
    children.reserve(std::min<std::size_t>(value.as_array().size(), kMaxChildren + 1));
    std::size_t index = 0;
    // Elements get their index as key but keep the path of the array, because a mapping describes
    // the elements under the field's own name. Building stops at 501 nodes, one past the bound, so
    // a very long array doesn't create nodes that would be dropped.
    for (const json::Value& element : value.as_array()) {
      // Elements past the bound are only counted.
      if (children.size() > kMaxChildren) {
        ++index;
        continue;
      }
      children.push_back(build_value_node(fmt::format("{}", index++), path, element, types, limit));
    }
    ValueNode node = finish_value_node(std::move(key), "Array", json_cell(value, limit), std::move(children));
    // Replaces the count set by finish_value_node, which saw at most 501 children. For 2000
    // elements it would say 1, whereas 2000 - 500 gives the true 1500.
    node.more = static_cast<std::uint32_t>(value.as_array().size() - node.children.size());
    return node;
  }
  if (value.is_object()) {
    std::vector<ValueNode> children;
    children.reserve(value.as_object().size());
    for (const json::Member& m : value.as_object()) {
      children.push_back(build_value_node(m.key, fmt::format("{}.{}", path, m.key), m.value, types, limit));
    }
    // A mapped type wins over the generic label here, unlike for arrays, which are labelled
    // "Array" whatever the mapping says.
    return finish_value_node(std::move(key), mapped.value_or("Object"), json_cell(value, limit),
                             std::move(children));
  }
  std::string label;
  if (mapped) {
    label = *mapped;
  } else {
    // Arrays and objects have returned already, so the default stands for the three number types.
    switch (value.type()) {
      case json::Type::null: label = "Null"; break;
      case json::Type::boolean: label = "Boolean"; break;
      case json::Type::string: label = "String"; break;
      default: label = "Number"; break;
    }
  }
  return finish_value_node(std::move(key), std::move(label), json_cell(value, limit), {});
}

// At the root the path is the key itself, without a leading dot, so that "user" and then
// "user.name" match the keys of the mapping.
std::vector<ValueNode> object_value_nodes(const json::Value& value, const FieldTypes& types,
                                          std::uint64_t limit) {
  std::vector<ValueNode> nodes;
  if (!value.is_object()) return nodes;
  nodes.reserve(value.as_object().size());
  for (const json::Member& m : value.as_object()) {
    nodes.push_back(build_value_node(m.key, m.key, m.value, types, limit));
  }
  return nodes;
}

std::vector<ValueNode> hit_value_nodes(const json::Value& hit, const FieldTypes& types, std::uint64_t limit) {
  std::vector<ValueNode> nodes;
  static const json::Value kNull;
  // These three nodes are made for every hit, with a null cell where the member is absent. That
  // keeps them the first columns of a table in a fixed order, and their labels don't depend on the
  // mapping passed in.
  for (const auto& [name, label] : {std::pair{"_index", "keyword"}, {"_id", "keyword"}, {"_score", "float"}}) {
    const json::Value* value = member(&hit, name);
    nodes.push_back(finish_value_node(name, label, json_cell(value ? *value : kNull, limit), {}));
  }
  if (const json::Value* source = member(&hit, "_source"); source != nullptr && source->is_object()) {
    // Paths start inside _source, so a field is looked up as "user.name" and not as
    // "_source.user.name".
    std::vector<ValueNode> fields = object_value_nodes(*source, types, limit);
    for (ValueNode& field : fields) nodes.push_back(std::move(field));
  }
  return nodes;
}

// Drops the children and their count. Nested data isn't lost, as the cell of a container holds its
// JSON, up to the text limit.
FlatDocument flat_document(std::vector<ValueNode> nodes) {
  FlatDocument document;
  document.reserve(nodes.size());
  for (ValueNode& node : nodes) {
    document.push_back({std::move(node.key), std::move(node.type_label), std::move(node.value)});
  }
  return document;
}

// Works in two passes: the first flattens the documents and collects the columns, the second makes
// the rows once the column list is complete. The check uses the full document count from the
// start, so an oversized table stops early. For 1000 documents and 262144 cells, 262 columns still
// fit (262144 / 262 is 1000) but 263 don't (996).
std::optional<ResultPage> nodes_to_table(std::vector<std::vector<ValueNode>> documents, std::size_t max_cells) {
  std::vector<FlatDocument> flat;
  flat.reserve(documents.size());
  std::vector<DocumentColumn> columns;
  for (std::vector<ValueNode>& nodes : documents) {
    flat.push_back(flat_document(std::move(nodes)));
    document_field_union(columns, flat.back());
    // Checked as the columns grow, so the union's work stays within the budget too.
    if (!fits_table(documents.size(), columns.size(), max_cells)) return std::nullopt;
  }
  ResultPage page;
  page.columns = document_columns(columns);
  // Adds to the flag that document_columns set and never clears it.
  for (ColumnMeta& column : page.columns) column.numeric = column.numeric || is_numeric_type(column.type_name);
  page.rows.reserve(flat.size());
  for (const FlatDocument& document : flat) page.rows.push_back(document_row(columns, document));
  return page;
}

bool is_numeric_type(std::string_view type_label) {
  for (std::string_view numeric : kNumericTypes) {
    if (type_label == numeric) return true;
  }
  return false;
}

// No failed count, or a count of 0, means no error. Otherwise the first listed failure speaks for
// them all: its reason ends the message and its type, when present, replaces the error's code. A
// missing total shows as "?", as in "2 of ? shards failed".
std::optional<AppError> shard_failure(const json::Value& reply) {
  const json::Value* shards = member(&reply, "_shards");
  const std::optional<std::uint64_t> failed = unsigned_value(member(shards, "failed"));
  if (!failed || *failed == 0) return std::nullopt;
  const std::optional<std::uint64_t> total = unsigned_value(member(shards, "total"));
  const json::Value* failures = member(shards, "failures");
  // The empty test must come before front(), which is undefined on an empty array.
  const json::Value* first = failures != nullptr && failures->is_array() && !failures->as_array().empty()
                                 ? &failures->as_array().front()
                                 : nullptr;
  const std::string* type = text_member(member(first, "reason"), "type");
  const std::string* reason = text_member(member(first, "reason"), "reason");
  AppError error = AppError::server(fmt::format("{} of {} shards failed, so documents are missing: {}", *failed,
                                                total ? fmt::format("{}", *total) : std::string("?"),
                                                reason ? *reason : std::string("no reason given")));
  if (type != nullptr) error.code = *type;
  return error;
}

// Each bulk item wraps its outcome in one member named after the action, such as {"index":{...}},
// so the first member's value is read whatever its name. An item whose error has no reason in text
// form is passed over and the search goes on.
std::optional<std::string> first_item_failure(const json::Value& reply) {
  const json::Value* items = reply.find("items");
  if (items == nullptr || !items->is_array()) return std::nullopt;
  for (const json::Value& item : items->as_array()) {
    if (!item.is_object() || item.as_object().empty()) continue;
    const json::Value* error = member(&item.as_object().front().value, "error");
    const json::Value* reason = member(error, "reason");
    if (reason != nullptr && reason->is_string()) return reason->as_string();
  }
  return std::nullopt;
}

// No value means that the reply doesn't say, which callers can tell apart from a count of 0. An
// items array settles the answer at once, and the fields after it are not looked at.
std::optional<std::uint64_t> affected_count(const json::Value& reply) {
  if (!reply.is_object()) return std::nullopt;
  if (const json::Value* items = reply.find("items"); items != nullptr && items->is_array()) {
    // Counts the items without an error: three items of which one failed give 2. Empty items and
    // items that are no objects count neither way.
    std::uint64_t count = 0;
    for (const json::Value& item : items->as_array()) {
      if (!item.is_object() || item.as_object().empty()) continue;
      const json::Value* error = member(&item.as_object().front().value, "error");
      if (error == nullptr || error->is_null()) ++count;
    }
    return count;
  }
  for (const char* name : {"deleted", "updated"}) {
    if (std::optional<std::uint64_t> n = unsigned_value(reply.find(name))) {
      if (*n != 0) return n;
      if (unsigned_value(reply.find("total"))) return 0;
    }
  }
  // Replies about a single document state the outcome as a word. "noop" and "not_found" are a
  // known 0, while any other word leaves the count unknown.
  if (const json::Value* result = reply.find("result"); result != nullptr && result->is_string()) {
    const std::string& word = result->as_string();
    if (word == "created" || word == "updated" || word == "deleted") return 1;
    if (word == "not_found" || word == "noop") return 0;
  }
  return std::nullopt;
}

// "a\r\n\n  b" gives two rows, "a" and "  b": the carriage return before a line feed goes, blank
// lines are dropped, and the indent stays because trimming serves only the blank test. Text that
// ends in a line feed leaves one empty last piece, which is dropped as blank.
std::vector<CellRow> text_reply_rows(std::string_view text, std::uint64_t limit) {
  std::vector<CellRow> rows;
  std::size_t from = 0;
  while (from <= text.size()) {
    std::size_t end = text.find('\n', from);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(from, end - from);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    if (!trim_spaces(line).empty()) {
      CellRow row;
      row.push_back(cut_text_cell(line, limit, false));
      rows.push_back(std::move(row));
    }
    if (last) break;
    from = end + 1;
  }
  return rows;
}

// The shapes are tried from the most specific on, as a hits or SQL reply is also an object and
// would otherwise end up as a single row of its top-level members. A JSON reply that is a bare
// number, string, boolean or null gives an empty table.
ReplyTable reply_to_table(const EsReply& reply, std::uint64_t limit, std::size_t max_cells) {
  ReplyTable table;
  if (!reply.is_json) {
    table.columns.push_back({"response", "text", false});
    table.rows = text_reply_rows(reply.text, limit);
    return table;
  }
  const json::Value& value = reply.value;
  if (value.is_object() && is_hits_reply(value)) return hit_table(value, limit, max_cells);
  if (value.is_array()) {
    bool all_objects = true;
    // One element that is no object turns the whole array into a single "value" column. An empty
    // array passes as all objects and gives a table without columns or rows.
    for (const json::Value& element : value.as_array()) all_objects = all_objects && element.is_object();
    if (!all_objects) {
      table.columns.push_back({"value", "json", false});
      for (const json::Value& element : value.as_array()) table.rows.push_back({json_cell(element, limit)});
      return table;
    }
    std::vector<std::vector<ValueNode>> documents;
    static const FieldTypes kNoTypes;
    for (const json::Value& element : value.as_array()) {
      documents.push_back(object_value_nodes(element, kNoTypes, limit));
    }
    put_documents(table, std::move(documents), max_cells);
    return table;
  }
  if (!value.is_object()) return table;
  const json::Value* columns = value.find("columns");
  const json::Value* rows = value.find("rows");
  if (columns != nullptr && columns->is_array() && rows != nullptr && rows->is_array()) {
    return sql_table(value, limit);
  }
  // Any other object becomes a table of one row with a column per top-level member.
  static const FieldTypes kNoTypes;
  std::vector<std::vector<ValueNode>> documents;
  documents.push_back(object_value_nodes(value, kNoTypes, limit));
  put_documents(table, std::move(documents), max_cells);
  // A bulk reply can succeed as a request while some of its items fail, so the failure is told in
  // a notice beside the table.
  if (const json::Value* errors = value.find("errors"); errors != nullptr && errors->is_bool() && errors->as_bool()) {
    table.notices.push_back(
        fmt::format("Some items failed: {}", first_item_failure(value).value_or("see the items column")));
  }
  return table;
}


// ---- search replies read in one pass -----------------------------------------

namespace {

using Kind = json::Cursor::Kind;

// These names and labels repeat what hit_value_nodes uses and pair up by index, so a change has to
// be made in all three places. The number of names also sizes the arrays of fixed cells.
constexpr std::string_view kHitFields[] = {"_index", "_id", "_score"};
constexpr std::string_view kHitLabels[] = {"keyword", "keyword", "float"};
constexpr std::size_t kHitFieldCount = std::size(kHitFields);

// The next value as compact JSON, written as to_json writes its tree.
bool write_next(json::Cursor& cursor, json::Writer& out) {
  switch (cursor.peek_kind()) {
    case Kind::object: {
      if (!cursor.begin_object()) return false;
      out.begin_object();
      std::string key;
      // next_member returns false both at the end of the object and on broken input, so failed()
      // has to be asked after the loop. The same goes for next_item and for the other loops over
      // the cursor below.
      while (cursor.next_member(key)) {
        out.key(key);
        if (!write_next(cursor, out)) return false;
      }
      out.end_object();
      return !cursor.failed();
    }
    case Kind::array: {
      if (!cursor.begin_array()) return false;
      out.begin_array();
      while (cursor.next_item()) {
        if (!write_next(cursor, out)) return false;
      }
      out.end_array();
      return !cursor.failed();
    }
    case Kind::string: {
      std::string_view text;
      if (!cursor.read_string(text)) return false;
      out.value(text);
      return true;
    }
    // Numbers, booleans and null go through json::Value, so that write_json formats them just as
    // it does for a parsed tree.
    default: {
      json::Value value;
      if (!cursor.read_value(value)) return false;
      json::write_json(out, value);
      return true;
    }
  }
}

// The next value as json_cell makes it, with the label build_value_node
// gives it when no mapping types are known.
bool read_cell(json::Cursor& cursor, std::uint64_t limit, Cell& cell, std::string_view& label) {
  // Taken before anything is read, because write_next moves the cursor past the value and the
  // label still depends on its kind.
  const Kind kind = cursor.peek_kind();
  if (kind == Kind::object || kind == Kind::array) {
    std::string text;
    json::Writer writer(text);
    if (!write_next(cursor, writer)) return false;
    label = kind == Kind::object ? "Object" : "Array";
    cell = cut_cell(std::move(text), limit, true);
    return true;
  }
  if (kind == Kind::string) {
    std::string_view text;
    if (!cursor.read_string(text)) return false;
    label = "String";
    cell = cut_text_cell(text, limit, false);
    return true;
  }
  json::Value value;
  if (!cursor.read_value(value)) return false;
  switch (value.type()) {
    case json::Type::null: label = "Null"; break;
    case json::Type::boolean: label = "Boolean"; break;
    case json::Type::string: label = "String"; break;
    default: label = "Number"; break;
  }
  cell = json_cell(value, limit);
  return true;
}

// Reads one hit as hit_value_nodes sees it: the first _index, _id and
// _score into `fixed` (null when absent), every member of the first
// _source to `field(name, label, cell)`.
template <class Field>
bool read_hit(json::Cursor& cursor, std::uint64_t limit, Cell (&fixed)[kHitFieldCount], Field&& field) {
  // The caller reuses one array for all hits and moves cells out of it, so it is reset before each
  // hit.
  for (Cell& cell : fixed) cell = Cell::null();
  if (cursor.peek_kind() != Kind::object) return cursor.skip_value();
  if (!cursor.begin_object()) return false;
  bool seen[kHitFieldCount] = {};
  bool source_seen = false;
  std::string key;
  std::string name;
  std::string_view label;
  Cell cell;
  while (cursor.next_member(key)) {
    const auto known = std::find(std::begin(kHitFields), std::end(kHitFields), key);
    if (known != std::end(kHitFields)) {
      const std::size_t at = static_cast<std::size_t>(known - std::begin(kHitFields));
      // A repeated member is still skipped over, as the cursor must pass its value to reach the
      // next one.
      if (seen[at]) {
        if (!cursor.skip_value()) return false;
        continue;
      }
      seen[at] = true;
      if (!read_cell(cursor, limit, fixed[at], label)) return false;
      continue;
    }
    if (key != "_source" || source_seen || cursor.peek_kind() != Kind::object) {
      // A _source that is no object uses up the first place too, so a later duplicate isn't read
      // in its stead.
      source_seen = source_seen || key == "_source";
      if (!cursor.skip_value()) return false;
      continue;
    }
    source_seen = true;
    if (!cursor.begin_object()) return false;
    while (cursor.next_member(name)) {
      if (!read_cell(cursor, limit, cell, label)) return false;
      field(name, label, std::move(cell));
    }
    if (cursor.failed()) return false;
  }
  return !cursor.failed();
}

// Rows of hits whose columns grow as documents bring fields, each cell
// placed as it is read; a row keeps the first value of a repeated name.
class HitRows {
 public:
  explicit HitRows(std::size_t max_cells) : max_cells_(max_cells) {}

  void begin_row() {
    if (too_large_) return;
    // Counts the new row and at least the three fixed columns before anything is added. With a
    // budget of 10 and 3 columns, the fourth row is refused, as 4 is more than 10 / 3.
    if (!fits_table(rows_.size() + 1, std::max(columns_.size(), kHitFieldCount), max_cells_)) {
      give_up();
      return;
    }
    rows_.emplace_back().reserve(std::max(columns_.size(), kHitFieldCount));
    ++row_;
    // Placing null cells first opens the fixed columns at positions 0 to 2 and marks them as set
    // in this row. A _source field named "_id" is therefore ignored, and set_fixed can write by
    // position.
    for (std::size_t i = 0; i < kHitFieldCount; ++i) put(kHitFields[i], kHitLabels[i], Cell::null());
  }
  void set_fixed(Cell (&fixed)[kHitFieldCount]) {
    if (too_large_) return;
    for (std::size_t i = 0; i < kHitFieldCount; ++i) rows_.back()[i] = std::move(fixed[i]);
  }
  void put(std::string_view name, std::string_view label, Cell cell) {
    if (too_large_) return;
    const std::size_t at = column_of(name, label);
    // Asked again because column_of may have given up, and its 0 is then no valid index.
    if (too_large_) return;
    if (set_in_row_[at] == row_) return;
    set_in_row_[at] = row_;
    CellRow& row = rows_.back();
    // The row grows only as far as the field needs; gaps stay default cells, and finish brings
    // every row to full width.
    if (row.size() <= at) row.resize(at + 1);
    row[at] = std::move(cell);
  }
  void finish(ReplyTable& table) {
    if (too_large_) {
      table.too_large = true;
      return;
    }
    table.columns = document_columns(columns_);
    for (ColumnMeta& column : table.columns) column.numeric = column.numeric || is_numeric_type(column.type_name);
    // Rows read before a column appeared are shorter than the final list and are padded here.
    for (CellRow& row : rows_) row.resize(columns_.size());
    table.rows = std::move(rows_);
  }

 private:
  // Documents mostly list their fields in one order, so the column after
  // the last one found is tried first.
  std::size_t column_of(std::string_view name, std::string_view label) {
    if (next_ < columns_.size() && columns_[next_].name == name) return next_++;
    // A hash of the names, so a hit of many fields costs no scan of them all per field.
    if (auto found = index_.find(name); found != index_.end()) {
      next_ = found->second + 1;
      return found->second;
    }
    // A new column widens every row so far, so the budget is tested with all of them before it is
    // added.
    if (!fits_table(rows_.size(), columns_.size() + 1, max_cells_)) {
      give_up();
      return 0;
    }
    // The label of the value that opens the column stays as the column's type. columns_, index_
    // and set_in_row_ must grow together, since one position serves all three.
    columns_.push_back({std::string(name), std::string(label)});
    index_.emplace(columns_.back().name, columns_.size() - 1);
    // Rows count from 1, so 0 says that no row has set the column yet.
    set_in_row_.push_back(0);
    next_ = columns_.size();
    return columns_.size() - 1;
  }

  // The rest of the reply is still read, to tell a broken one.
  void give_up() {
    too_large_ = true;
    rows_ = {};
    columns_ = {};
    index_ = {};
    set_in_row_ = {};
  }

  // With is_transparent and std::equal_to<>, the map can be searched by a string_view without
  // building a string for each field.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };

  std::size_t max_cells_;
  bool too_large_ = false;
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> index_;
  std::vector<DocumentColumn> columns_;
  std::vector<std::uint64_t> set_in_row_;  // per column: the last row (from 1) that set it
  // Rows may be shorter than columns_ until finish.
  std::vector<CellRow> rows_;
  std::uint64_t row_ = 0;
  std::size_t next_ = 0;
};

// Members of a search reply's top level that its notices and affected_count read.
bool kept_top_member(std::string_view key) {
  for (std::string_view name : {"took", "aggregations", "items", "deleted", "updated", "total", "result"}) {
    if (key == name) return true;
  }
  return false;
}

// The table of a search reply read in one pass; none when `body` is no
// search reply (or no JSON), which the tree path then reads.
std::optional<BodyTable> search_body_table(std::string_view body, std::uint64_t limit, std::size_t max_cells) {
  json::Cursor cursor(body);
  if (cursor.peek_kind() != Kind::object || !cursor.begin_object()) return std::nullopt;
  // The reply without its hits, for the notices and the count.
  json::Value rest = json::Value::object();
  json::Value total;
  bool hits_seen = false;
  bool is_hits = false;
  HitRows rows(max_cells);
  std::string key;
  std::string inner_key;
  while (cursor.next_member(key)) {
    if (key == "hits") {
      // Only the first "hits" counts. If it is no object it still uses up that place, is_hits
      // stays false and the tree path decides.
      if (hits_seen || cursor.peek_kind() != Kind::object) {
        hits_seen = true;
        if (!cursor.skip_value()) return std::nullopt;
        continue;
      }
      hits_seen = true;
      if (!cursor.begin_object()) return std::nullopt;
      bool inner_seen = false;
      bool total_seen = false;
      while (cursor.next_member(inner_key)) {
        if (inner_key == "hits" && !inner_seen && cursor.peek_kind() == Kind::array) {
          inner_seen = is_hits = true;
          if (!cursor.begin_array()) return std::nullopt;
          Cell fixed[kHitFieldCount];
          while (cursor.next_item()) {
            // The row has to be open before the hit is read, since the callback puts fields into
            // the last row. The fixed cells follow afterwards, as _index, _id and _score may stand
            // behind _source in the text.
            rows.begin_row();
            if (!read_hit(cursor, limit, fixed, [&](std::string_view name, std::string_view label, Cell cell) {
                  rows.put(name, label, std::move(cell));
                })) {
              return std::nullopt;
            }
            rows.set_fixed(fixed);
          }
          if (cursor.failed()) return std::nullopt;
        } else if (inner_key == "total" && !total_seen) {
          total_seen = true;
          if (!cursor.read_value(total)) return std::nullopt;
        } else {
          inner_seen = inner_seen || inner_key == "hits";
          if (!cursor.skip_value()) return std::nullopt;
        }
      }
      if (cursor.failed()) return std::nullopt;
    } else if (kept_top_member(key)) {
      json::Value value;
      if (!cursor.read_value(value)) return std::nullopt;
      rest.add(key, std::move(value));
    } else if (!cursor.skip_value()) {
      return std::nullopt;
    }
  }
  if (!is_hits || !cursor.finish()) return std::nullopt;
  BodyTable out;
  rows.finish(out.table);
  // Rebuilds the small shape that count_notice expects, hits.total, without the hits themselves.
  json::Value hits = json::Value::object();
  if (!total.is_null()) hits.add("total", std::move(total));
  rest.add("hits", std::move(hits));
  add_hit_notices(rest, out.table);
  out.affected = affected_count(rest);
  return out;
}

}  // namespace

Result<BodyTable> body_to_table(std::string body, std::uint64_t limit) {
  // The size is taken before the body is moved into the parser below.
  const std::size_t max_cells = table_cell_budget(body.size());
  std::optional<BodyTable> table = search_body_table(body, limit, max_cells);
  if (!table) {
    // Moving the body is fine at this point because the cursor that viewed it ended with
    // search_body_table.
    const EsReply reply = EsReply::parse(std::move(body));
    table.emplace();
    table->table = reply_to_table(reply, limit, max_cells);
    if (reply.is_json) table->affected = affected_count(reply.value);
  }
  // The flag becomes an error here, so a caller gets either a complete table or the reason why
  // there is none.
  if (table->table.too_large) return std::unexpected(table_too_large());
  return std::move(*table);
}

// Unlike search_body_table this needs no hits: a readable reply without them gives an empty batch,
// with its scroll id and shard error if present. No cell budget applies, as documents keep just
// their own fields and are not padded.
HitBatch read_hit_batch(std::string_view body, std::uint64_t limit) {
  HitBatch batch;
  json::Cursor cursor(body);
  bool read = cursor.peek_kind() == Kind::object && cursor.begin_object();
  bool hits_seen = false;
  bool scroll_seen = false;
  bool shards_seen = false;
  std::string key;
  std::string inner_key;
  // `read` holds the outcome of the last step and is tested first, so the cursor isn't moved on
  // after a failure.
  while (read && cursor.next_member(key)) {
    if (key == "_scroll_id" && !scroll_seen) {
      scroll_seen = true;
      json::Value id;
      read = cursor.read_value(id);
      if (id.is_string()) batch.scroll_id = id.as_string();
    } else if (key == "_shards" && !shards_seen) {
      shards_seen = true;
      json::Value shards;
      read = cursor.read_value(shards);
      // Wrapped in an object again because shard_failure looks for "_shards" in a whole reply.
      batch.shard_failure = shard_failure(json::Value::object({{"_shards", std::move(shards)}}));
    } else if (key == "hits" && !hits_seen && cursor.peek_kind() == Kind::object) {
      hits_seen = true;
      read = cursor.begin_object();
      bool inner_seen = false;
      while (read && cursor.next_member(inner_key)) {
        if (inner_key != "hits" || inner_seen || cursor.peek_kind() != Kind::array) {
          inner_seen = inner_seen || inner_key == "hits";
          read = cursor.skip_value();
          continue;
        }
        inner_seen = true;
        read = cursor.begin_array();
        Cell fixed[kHitFieldCount];
        while (read && cursor.next_item()) {
          // Starts with three slots for the fixed fields so that _source members are appended
          // behind them; the slots are filled once the hit is read. The size of the previous
          // document serves as a guess for the reserve.
          FlatDocument document(kHitFieldCount);
          document.reserve(batch.documents.empty() ? kHitFieldCount : batch.documents.back().size());
          read = read_hit(cursor, limit, fixed, [&](std::string_view name, std::string_view label, Cell cell) {
            document.push_back({std::string(name), std::string(label), std::move(cell)});
          });
          for (std::size_t i = 0; i < kHitFieldCount; ++i) {
            document[i] = {std::string(kHitFields[i]), std::string(kHitLabels[i]), std::move(fixed[i])};
          }
          batch.documents.push_back(std::move(document));
        }
      }
    } else {
      hits_seen = hits_seen || key == "hits";
      read = cursor.skip_value();
    }
  }
  if (read && !cursor.failed() && cursor.finish()) return batch;
  // Not JSON, or cut: what the tree reading of the same text gives.
  batch = HitBatch{};
  const EsReply reply = EsReply::parse(std::string(body));
  const json::Value& value = reply.json_or_null();
  if (const std::string* id = text_member(&value, "_scroll_id")) batch.scroll_id = *id;
  batch.shard_failure = shard_failure(value);
  const json::Value* hits = member(member(&value, "hits"), "hits");
  if (hits == nullptr || !hits->is_array()) return batch;
  static const FieldTypes kNoTypes;
  for (const json::Value& hit : hits->as_array()) batch.documents.push_back(flat_document(hit_value_nodes(hit, kNoTypes, limit)));
  return batch;
}

}  // namespace cv::elasticsearch
