// The browse replies: explorer nodes, the column and row fields of result
// pages, document pages with their value trees, and property pair lists.
// Writers only; they append compact JSON to the reply being written and
// never fail. Rows go straight into the writer's buffer, since a page can
// hold many thousands of cells.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cell.hpp"
#include "core/engine/records.hpp"

namespace cv {

namespace json {
class Writer;
}

// One node of a document's value tree.
struct ValueNode {
  std::string key;  // the field name, or the element's position in an array
  std::string type_label;
  Cell value;
  std::vector<ValueNode> children;  // nested fields or elements, any depth
  std::uint32_t more = 0;           // children beyond those listed

  bool operator==(const ValueNode&) const = default;
};

// One document of a page.
struct DocumentItem {
  std::string key;  // in the engine's syntax, e.g. its identifier
  std::string label;
  std::optional<std::uint64_t> size_bytes;  // none when the engine does not say
  std::string text;
  bool truncated = false;  // `text` was shortened
  std::vector<ValueNode> fields;

  bool operator==(const DocumentItem&) const = default;
};

// The reply of documents_find and documents_aggregate.
struct DocumentPage {
  std::vector<DocumentItem> documents;
  std::optional<std::string> next;  // the cursor of the following page
  std::uint64_t duration_ms = 0;

  bool operator==(const DocumentPage&) const = default;
};

// Property pairs, name first.
using PropertyPairs = std::vector<std::pair<std::string, std::string>>;

// The node's ObjectRef keys (parent only when set), then "expandable",
// "row_estimate", "comment", "current".
void write_json(json::Writer& w, const ObjectNode& node);
// The reply of list_children and search_objects: an array of nodes in the
// order given.
std::string write_object_nodes_json(std::span<const ObjectNode> nodes);

// "columns": [{"name","type_name","numeric"}...].
void write_columns_field(json::Writer& w, std::span<const ColumnMeta> columns);
// "rows": [[cell...]...], each row an array of cell objects.
void write_rows_field(json::Writer& w, std::span<const CellRow> rows);

// {"key","type_label","value","children","more"}.
void write_json(json::Writer& w, const ValueNode& node);
// The key `key` with an array of value nodes, written recursively.
void write_value_nodes_field(json::Writer& w, std::string_view key,
                             std::span<const ValueNode> nodes);
// {"key","label","size_bytes","text","truncated","fields"}.
void write_json(json::Writer& w, const DocumentItem& item);
// {"documents","next","duration_ms"}.
void write_json(json::Writer& w, const DocumentPage& page);
std::string write_document_page_json(const DocumentPage& page);

// "props": [[name, value]...].
void write_props_field(json::Writer& w, std::span<const std::pair<std::string, std::string>> props);

}  // namespace cv
