// ClickHouse result values and column types as the program's cells and
// column descriptions.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cell.hpp"
#include "core/engine/records.hpp"
#include "core/json/value.hpp"

namespace cv::clickhouse {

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
// The compact JSON text of a value.
std::string compact_json(const json::Value& value);

// Decimal digits with an optional leading "+", whole and within T.
template <class T>
std::optional<T> unsigned_decimal(std::string_view digits) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  T value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Names and types paired by position, up to the shorter list.
std::vector<ColumnMeta> column_metas(std::span<const std::string> names,
                                     std::span<const std::string> types);

}  // namespace cv::clickhouse
