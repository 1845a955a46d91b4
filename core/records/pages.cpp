// Writers of explorer nodes, result page fields and document pages.
#include "core/records/pages.hpp"

#include "core/json/writer.hpp"
#include "core/records/object_ref.hpp"
#include "core/records/transfer.hpp"

namespace cv {

void write_json(json::Writer& w, const ObjectNode& node) {
  w.begin_object();
  // The address keys go straight into the object opened above, so a node is one flat object and
  // not a nested reference.
  write_object_ref_members(w, node.ref);
  w.field("expandable", node.expandable);
  w.field("row_estimate", node.row_estimate);
  w.field("comment", node.comment);
  w.field("current", node.current);
  w.end_object();
}

std::string write_object_nodes_json(std::span<const ObjectNode> nodes) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& node : nodes) write_json(w, node);
  w.end_array();
  return out;
}

void write_columns_field(json::Writer& w, std::span<const ColumnMeta> columns) {
  w.key("columns").begin_array();
  for (const auto& column : columns) write_json(w, column);
  w.end_array();
}

void write_rows_field(json::Writer& w, std::span<const CellRow> rows) {
  w.key("rows");
  // The separator the writer owes comes first; the rows then go straight
  // into its buffer without per-value bookkeeping.
  w.raw({});
  std::string& out = w.buffer();
  out.push_back('[');
  // Measured after the bracket, so the estimate below counts row text and commas only.
  const std::size_t start = out.size();
  constexpr std::size_t kSampleRows = 64;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out.push_back(',');
    write_cell_row(out, rows[i]);
    // A large page grows its buffer once, by what its first rows took each,
    // instead of doubling (and copying) it a dozen times.
    if (i + 1 == kSampleRows && rows.size() > 2 * kSampleRows) {
      // The + 1 makes up for the integer division. With 1000 rows whose first 64 took 6400 bytes,
      // per_row is 101.
      const std::size_t per_row = (out.size() - start) / kSampleRows + 1;
      // Room for the remaining rows plus an eighth of all rows as slack for longer ones. In that
      // example this is 101 * 936 + 101 * 125 = 107161 bytes beyond the current size.
      out.reserve(out.size() + per_row * (rows.size() - kSampleRows) + per_row * (rows.size() / 8));
    }
  }
  // Closed by hand because the bracket was opened by hand; the writer was never told of an array,
  // so end_array would not match.
  out.push_back(']');
}

void write_json(json::Writer& w, const ValueNode& node) {
  w.begin_object();
  w.field("key", node.key);
  w.field("type_label", node.type_label);
  w.field("value", node.value);
  // Calls back into this function for each child. A leaf writes "children":[] and ends the
  // recursion, so the call depth follows the depth of the tree.
  write_value_nodes_field(w, "children", node.children);
  w.field("more", node.more);
  w.end_object();
}

void write_value_nodes_field(json::Writer& w, std::string_view key,
                             std::span<const ValueNode> nodes) {
  w.key(key).begin_array();
  for (const auto& node : nodes) write_json(w, node);
  w.end_array();
}

void write_json(json::Writer& w, const DocumentItem& item) {
  w.begin_object();
  w.field("key", item.key);
  w.field("label", item.label);
  w.field("size_bytes", item.size_bytes);
  w.field("text", item.text);
  w.field("truncated", item.truncated);
  write_value_nodes_field(w, "fields", item.fields);
  w.end_object();
}

void write_json(json::Writer& w, const DocumentPage& page) {
  w.begin_object();
  // Relies on the DocumentItem writer above for each element of the list.
  w.field("documents", page.documents);
  w.field("next", page.next);
  w.field("duration_ms", page.duration_ms);
  w.end_object();
}

std::string write_document_page_json(const DocumentPage& page) { return json::to_json(page); }

void write_props_field(json::Writer& w,
                       std::span<const std::pair<std::string, std::string>> props) {
  w.key("props").begin_array();
  // Each pair is a two-element array, such as ["name","value"], and not an object member, so the
  // order and any repeated names are kept.
  for (const auto& [name, value] : props) w.begin_array().value(name).value(value).end_array();
  w.end_array();
}

}  // namespace cv
