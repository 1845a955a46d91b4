#include "engines/elasticsearch/replies.hpp"

#include <fmt/format.h>

#include "core/json/writer.hpp"
#include "core/text.hpp"
#include "engines/elasticsearch/json_members.hpp"

namespace cv::elasticsearch {

using sql_text::trim_spaces;

namespace {

constexpr std::string_view kNumericTypes[] = {"long",   "byte",    "short",      "float",        "Number",
                                              "double", "integer", "half_float", "scaled_float", "unsigned_long"};

std::size_t cut_point(std::string_view text, std::uint64_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t at = static_cast<std::size_t>(limit);
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

Cell cut_cell(std::string text, std::uint64_t limit, bool as_json) {
  std::optional<bool> mark;
  if (text.size() > limit) {
    text.resize(cut_point(text, limit));
    mark = true;
  }
  return as_json ? Cell::json(std::move(text), mark) : Cell::text(std::move(text), mark);
}

std::optional<std::uint64_t> unsigned_value(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->type() == json::Type::unsigned_integer) return value->as_uint();
  if (value->type() == json::Type::integer && value->as_int() >= 0) {
    return static_cast<std::uint64_t>(value->as_int());
  }
  return std::nullopt;
}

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

ReplyTable hit_table(const json::Value& reply, std::uint64_t limit) {
  ReplyTable table;
  std::vector<std::vector<ValueNode>> documents;
  static const FieldTypes kNoTypes;
  for (const json::Value& hit : reply.find("hits")->find("hits")->as_array()) {
    documents.push_back(hit_value_nodes(hit, kNoTypes, limit));
  }
  ResultPage page = nodes_to_table(std::move(documents));
  table.columns = std::move(page.columns);
  table.rows = std::move(page.rows);
  if (std::string notice = count_notice(reply); !notice.empty()) table.notices.push_back(std::move(notice));
  if (const json::Value* aggregations = reply.find("aggregations")) {
    std::string text = json::to_json_pretty(*aggregations);
    if (text.size() > kAggregationsNoticeBytes) {
      text.resize(cut_point(text, kAggregationsNoticeBytes));
      text += "\n\u2026";
    }
    table.notices.push_back("Aggregations:\n" + text);
  }
  return table;
}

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

bool is_hits_reply(const json::Value& reply) {
  const json::Value* hits = reply.find("hits");
  const json::Value* inner = member(hits, "hits");
  return hits != nullptr && hits->is_object() && inner != nullptr && inner->is_array();
}

}  // namespace

Cell json_cell(const json::Value& value, std::uint64_t limit) {
  switch (value.type()) {
    case json::Type::null: return Cell::null();
    case json::Type::boolean: return Cell::boolean(value.as_bool());
    case json::Type::integer:
    case json::Type::unsigned_integer:
    case json::Type::floating: return Cell::number(json::to_json(value));
    case json::Type::string: return cut_cell(value.as_string(), limit, false);
    case json::Type::array:
    case json::Type::object: return cut_cell(json::to_json(value), limit, true);
  }
  return Cell::null();
}

ValueNode finish_value_node(std::string key, std::string type_label, Cell value,
                            std::vector<ValueNode> children) {
  ValueNode node;
  node.key = std::move(key);
  node.type_label = std::move(type_label);
  node.value = std::move(value);
  if (children.size() > kMaxChildren) {
    node.more = static_cast<std::uint32_t>(children.size() - kMaxChildren);
    children.resize(kMaxChildren);
  }
  node.children = std::move(children);
  return node;
}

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
    for (const json::Value& element : value.as_array()) {
      // Elements past the bound are only counted.
      if (children.size() > kMaxChildren) {
        ++index;
        continue;
      }
      children.push_back(build_value_node(fmt::format("{}", index++), path, element, types, limit));
    }
    ValueNode node = finish_value_node(std::move(key), "Array", json_cell(value, limit), std::move(children));
    node.more = static_cast<std::uint32_t>(value.as_array().size() - node.children.size());
    return node;
  }
  if (value.is_object()) {
    std::vector<ValueNode> children;
    children.reserve(value.as_object().size());
    for (const json::Member& m : value.as_object()) {
      children.push_back(build_value_node(m.key, fmt::format("{}.{}", path, m.key), m.value, types, limit));
    }
    return finish_value_node(std::move(key), mapped.value_or("Object"), json_cell(value, limit),
                             std::move(children));
  }
  std::string label;
  if (mapped) {
    label = *mapped;
  } else {
    switch (value.type()) {
      case json::Type::null: label = "Null"; break;
      case json::Type::boolean: label = "Boolean"; break;
      case json::Type::string: label = "String"; break;
      default: label = "Number"; break;
    }
  }
  return finish_value_node(std::move(key), std::move(label), json_cell(value, limit), {});
}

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
  for (const auto& [name, label] : {std::pair{"_index", "keyword"}, {"_id", "keyword"}, {"_score", "float"}}) {
    const json::Value* value = member(&hit, name);
    nodes.push_back(finish_value_node(name, label, json_cell(value ? *value : kNull, limit), {}));
  }
  if (const json::Value* source = member(&hit, "_source"); source != nullptr && source->is_object()) {
    std::vector<ValueNode> fields = object_value_nodes(*source, types, limit);
    for (ValueNode& field : fields) nodes.push_back(std::move(field));
  }
  return nodes;
}

FlatDocument flat_document(std::vector<ValueNode> nodes) {
  FlatDocument document;
  document.reserve(nodes.size());
  for (ValueNode& node : nodes) {
    document.push_back({std::move(node.key), std::move(node.type_label), std::move(node.value)});
  }
  return document;
}

ResultPage nodes_to_table(std::vector<std::vector<ValueNode>> documents) {
  std::vector<FlatDocument> flat;
  flat.reserve(documents.size());
  std::vector<DocumentColumn> columns;
  for (std::vector<ValueNode>& nodes : documents) {
    flat.push_back(flat_document(std::move(nodes)));
    document_field_union(columns, flat.back());
  }
  ResultPage page;
  page.columns = document_columns(columns);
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

std::optional<std::uint64_t> affected_count(const json::Value& reply) {
  if (!reply.is_object()) return std::nullopt;
  if (const json::Value* items = reply.find("items"); items != nullptr && items->is_array()) {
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
  if (const json::Value* result = reply.find("result"); result != nullptr && result->is_string()) {
    const std::string& word = result->as_string();
    if (word == "created" || word == "updated" || word == "deleted") return 1;
    if (word == "not_found" || word == "noop") return 0;
  }
  return std::nullopt;
}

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
      row.push_back(cut_cell(std::string(line), limit, false));
      rows.push_back(std::move(row));
    }
    if (last) break;
    from = end + 1;
  }
  return rows;
}

ReplyTable reply_to_table(const EsReply& reply, std::uint64_t limit) {
  ReplyTable table;
  if (!reply.is_json) {
    table.columns.push_back({"response", "text", false});
    table.rows = text_reply_rows(reply.text, limit);
    return table;
  }
  const json::Value& value = reply.value;
  if (value.is_object() && is_hits_reply(value)) return hit_table(value, limit);
  if (value.is_array()) {
    bool all_objects = true;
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
    ResultPage page = nodes_to_table(std::move(documents));
    table.columns = std::move(page.columns);
    table.rows = std::move(page.rows);
    return table;
  }
  if (!value.is_object()) return table;
  const json::Value* columns = value.find("columns");
  const json::Value* rows = value.find("rows");
  if (columns != nullptr && columns->is_array() && rows != nullptr && rows->is_array()) {
    return sql_table(value, limit);
  }
  static const FieldTypes kNoTypes;
  std::vector<std::vector<ValueNode>> documents;
  documents.push_back(object_value_nodes(value, kNoTypes, limit));
  ResultPage page = nodes_to_table(std::move(documents));
  table.columns = std::move(page.columns);
  table.rows = std::move(page.rows);
  if (const json::Value* errors = value.find("errors"); errors != nullptr && errors->is_bool() && errors->as_bool()) {
    table.notices.push_back(
        fmt::format("Some items failed: {}", first_item_failure(value).value_or("see the items column")));
  }
  return table;
}

}  // namespace cv::elasticsearch
