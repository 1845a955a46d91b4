// Neo4j's typed JSON values ({"$type": ..., "_value": ...}) as the program's
// cells, texts and plain JSON, and typed values built from what we send.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/cell.hpp"
#include "core/engine/records.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/records/pages.hpp"

namespace cv::json {
class Cursor;
}

namespace cv::neo4j {

// The type name shown for a value: "Base64" as Bytes, "OffsetDateTime" as
// DateTime, untagged and unknown values as Null.
std::string_view value_type_name(const json::Value& value);

// A cell of the value; texts and JSON are cut to `text_limit` bytes, byte
// arrays show at most `head_limit` leading bytes.
Cell value_cell(const json::Value& value, std::uint64_t text_limit, std::uint64_t head_limit);

// The next value of the cursor as value_cell gives it, read without a tree
// of the value; `type` becomes its value_type_name. False when the text is
// not JSON (the cursor holds the error).
bool read_value_cell(json::Cursor& cursor, std::uint64_t text_limit, std::uint64_t head_limit, Cell& cell,
                     std::string_view& type);

// The value as text for catalog and monitor rows; none for nulls.
std::optional<std::string> value_text(const json::Value& value);

// The value without its type tags, as JSON text, written straight from the
// tagged tree.
void write_untagged(json::Writer& w, const json::Value& value);
std::string untagged_json(const json::Value& value);

// The payload when it is a text, else empty.
std::string value_string(const json::Value& value);

// An Integer value whose payload is a whole 64-bit number.
std::optional<std::int64_t> value_as_integer(const json::Value& value);

json::Value make_tagged_value(std::string_view type, json::Value payload);
json::Value tag_json_value(const json::Value& plain);

// The typed value of a text sent without a declared type.
json::Value infer_tagged_value(const std::optional<std::string>& text);
// The typed value of an imported cell of a declared column type, or the
// message saying why the text does not fit it.
std::variant<json::Value, std::string> typed_import_value(std::string_view type,
                                                          const std::optional<std::string>& text);

// "SRID=4326;POINT(1 2)" as "point({srid: 4326, x: 1, y: 2})".
std::string point_text(std::string_view text);
// An ISO 8601 duration in whole milliseconds (a month is 30 days, a year 365).
std::optional<std::int64_t> duration_millis(std::string_view text);

std::vector<std::string> list_item_texts(std::span<const json::Value> items);
// The element id and first label of the first node among the values.
std::optional<std::pair<std::string, std::string>> first_node_identity(std::span<const json::Value> values);

struct ReplyPage {
  std::vector<ColumnMeta> columns;
  std::vector<CellRow> rows;
};
// Columns typed by the first non-null value of each position.
ReplyPage reply_page(std::span<const std::string> fields, std::span<const json::Value> rows,
                     std::uint64_t text_limit, std::uint64_t head_limit);

// Rows read straight into cells, and the type of the first non-null value
// of each position.
struct ReplyCells {
  std::vector<CellRow> rows;
  std::vector<std::string_view> types;
};
// The same page from rows already read as cells.
ReplyPage reply_page(std::span<const std::string> fields, ReplyCells cells);

// A value as a tree for the document view: map members, list items and
// the properties of nodes and relationships as children, at most 500 each.
ValueNode value_tree_node(std::string key, const json::Value& value, std::uint64_t text_limit,
                          std::uint64_t head_limit);
// The "_properties" of a node or relationship payload, by name in byte order.
std::vector<ValueNode> sorted_property_nodes(const json::Value& payload, std::uint64_t text_limit,
                                             std::uint64_t head_limit);

// A property column of a label's or relationship type's structure.
StructureColumn property_column(std::string name, std::string type, bool key);

// Signed 64-bit decimal with an optional sign, nothing else.
std::optional<std::int64_t> integer_text(std::string_view text);
// A floating-point text whose value is neither infinite nor NaN.
bool is_finite_double_text(std::string_view text);

}  // namespace cv::neo4j
