// ClickHouse result values and column types as the program's cells and
// column descriptions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cell.hpp"
#include "core/engine/records.hpp"
#include "core/json/value.hpp"
#include "core/text.hpp"

namespace cv::clickhouse {

using sql_text::unsigned_decimal;

// The type without its Nullable(...) and LowCardinality(...) wrappers, in
// any nesting, trimmed.
std::string_view unwrap_type(std::string_view type);

// Int*, UInt*, Float*, Decimal*, BFloat16 once unwrapped.
bool is_numeric_clickhouse_type(std::string_view type);
// AggregateFunction, SimpleAggregateFunction and Object types.
bool is_aggregate_or_object_type(std::string_view type);

// A value of a JSONCompactEachRow row as a cell; texts and JSON longer than
// `text_limit` bytes are cut on a character boundary and marked.
Cell clickhouse_value_to_cell(const json::Value& value, std::string_view type,
                              std::uint64_t text_limit);

// A JSON number as text: integers exactly, others through a double in their
// shortest form.
std::string number_text(const json::Value& value);
// The compact JSON text of a value; a negative zero inside it is "-0".
std::string compact_json(const json::Value& value);
// The JSON reader takes "-0" for the integer 0, but the server writes a
// float's negative zero so, at any depth (Array(Float64), Tuple, Map): each
// such number of `value`, parsed from `text`, becomes the float -0.
void keep_negative_zeros(std::string_view text, json::Value& value);


// Names and types paired by position (the reader has checked they match).
std::vector<ColumnMeta> column_metas(std::span<const std::string> names,
                                     std::span<const std::string> types);

}  // namespace cv::clickhouse
