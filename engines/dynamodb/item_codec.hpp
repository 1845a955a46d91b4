// DynamoDB's typed JSON ({"S": "text"}, {"N": "1.5"}, ...): validation of
// the items users write, the plain JSON, key and label texts of the items
// the service returns, and typed values built from statement parameters.
// Numbers stay text throughout, so no precision is lost on the way.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cell.hpp"
#include "core/error.hpp"
#include "core/json/value.hpp"
#include "core/records/pages.hpp"

namespace cv::dynamodb {

// DynamoDB number text: signs, digits with an optional fraction, an
// optional exponent; at most 64 bytes.
bool is_number_text(std::string_view text);

// The type name a tag such as "S" or "BOOL" stands for; none when it names
// none of the ten types.
std::optional<std::string_view> type_tag(std::string_view key);

// The type name and payload of a one-member object naming one of the ten
// types; none for anything else.
std::optional<std::pair<std::string_view, const json::Value*>> attribute_type_of(
    const json::Value& value);

// None when valid, else what is wrong with the value.
std::optional<std::string> check_attribute_value(const json::Value& value);

// The user's item text, every attribute validated; invalid_input otherwise.
Result<json::Value> parse_item_json(std::string_view text);

// A node lists at most this many children; the rest are counted in `more`.
inline constexpr std::size_t kNodeChildLimit = 500;

// The document tree of one attribute: texts and JSON cut to `text_limit`
// bytes on a character boundary, bytes as their length and a hex head.
ValueNode attribute_node(std::string name, const json::Value& value, std::uint64_t text_limit,
                         std::uint64_t head_bytes);

// One node per top-level attribute, key attributes first.
std::vector<ValueNode> item_nodes(const json::Value& item,
                                  const std::vector<std::string>& key_names,
                                  std::uint64_t text_limit, std::uint64_t head_bytes);

// The cell of an S, N, B, BOOL or NULL payload as attribute_node gives it;
// none for the other types.
std::optional<Cell> scalar_cell(std::string_view type, const json::Value& payload,
                                std::uint64_t text_limit, std::uint64_t head_bytes);
// The same for a payload that is a string, from its text.
std::optional<Cell> scalar_text_cell(std::string_view type, std::string_view payload,
                                     std::uint64_t text_limit, std::uint64_t head_bytes);

// attribute_node without the children: what a grid cell shows.
ValueNode attribute_cell(std::string name, const json::Value& value, std::uint64_t text_limit,
                         std::uint64_t head_bytes);

// One node per top-level attribute in item order, each without children:
// the cells of a grid row or an exported row.
std::vector<ValueNode> item_cells(const json::Value& item, std::uint64_t text_limit,
                                  std::uint64_t head_bytes);

// The item as the user edits it: indented, key attributes first.
std::string item_text(const json::Value& item, const std::vector<std::string>& key_names);

// The value without its type tags, numbers unquoted.
std::string plain_value_json(const json::Value& value);

// {"pk":{"S":"a"},"sk":{"N":"1"}}; none when a key attribute is missing.
std::optional<std::string> item_key_text(const json::Value& item,
                                         const std::vector<std::string>& key_names);

// pk: "a" · sk: 1
std::string item_label(const json::Value& item, const std::vector<std::string>& key_names);

std::uint64_t estimate_value_size(const json::Value& value);

json::Value typed_attribute(std::string_view type, json::Value payload);

// A statement parameter: null as NULL, a valid typed value as written, a
// number as N, anything else as S.
json::Value attribute_from_text(const std::optional<std::string>& text);

// Arrays become lists, never sets.
json::Value attribute_from_plain_json(const json::Value& value);

// An imported text cell under a column of the given type name; a column
// of no known type guesses numbers, booleans and JSON. The message says
// why the cell cannot be that value.
std::expected<json::Value, std::string> attribute_from_import_cell(std::string_view type,
                                                                   std::string_view text);

}  // namespace cv::dynamodb
