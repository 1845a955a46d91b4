// What BigQuery's JSON values become in cells, and the type names shown for
// result columns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cell.hpp"
#include "core/engine/records.hpp"
#include "core/json/cursor.hpp"
#include "core/json/value.hpp"
#include "engines/bigquery/result_page.hpp"

namespace cv::bigquery {

inline constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// The field's type with the legacy names replaced; "STRING" when absent.
std::string standard_type_name(const Field& field);
bool is_repeated(const Field& field);
bool is_numeric_field(const Field& field);
std::string column_type_name(const Field& field);
std::vector<ColumnMeta> column_metas(std::span<const Field> fields);

// How a column's values become cells, worked out once per page.
enum class CellKind : std::uint8_t {
  nested, boolean, date_or_time, datetime, timestamp, number, bytes, json, text
};
CellKind cell_kind(const Field& field);

Cell make_cell(const Field& field, const json::Value& value, std::size_t text_limit,
               std::size_t binary_head);

// Rows of the tabular JSON form paired with the fields by position; cells
// beyond the schema are dropped and short rows stay short.
std::vector<CellRow> page_rows_to_cells(std::span<const Field> fields,
                                        std::span<const json::Value> rows, std::size_t text_limit,
                                        std::size_t binary_head);

// The `rows` array the cursor is at, read straight into the cells
// page_rows_to_cells would make of its tree; false on broken JSON.
bool read_rows_into_cells(json::Cursor& in, const CellShape& shape, std::vector<CellRow>& out);

// Microseconds since the epoch from an integer count of microseconds or a
// decimal number of seconds (with an optional exponent).
std::optional<std::int64_t> parse_timestamp_micros(std::string_view text);
// "YYYY-MM-DD HH:MM:SS[.ffffff]+00:00"; none outside the years 1 to 9999.
std::optional<std::string> format_timestamp_micros(std::int64_t micros);

}  // namespace cv::bigquery
