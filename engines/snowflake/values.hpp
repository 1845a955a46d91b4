// Snowflake result values in their JSON row and Arrow forms, and the type
// names of result and catalog columns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cell.hpp"
#include "core/engine/records.hpp"
#include "core/json/value.hpp"
#include "engines/snowflake/arrow.hpp"

namespace cv::snowflake {

// One column description of a query reply.
struct RowType {
  std::string name;
  std::string type;  // Snowflake's lower-case type text: fixed, text, ...
  std::optional<std::int64_t> length;
  std::optional<std::int64_t> precision;
  std::optional<std::int64_t> scale;
};

struct EpochTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  bool operator==(const EpochTime&) const = default;
};

// Well-formed UTF-8, as is_valid_utf8 judges it, passing runs of ASCII
// sixteen bytes at a time.
bool valid_utf8(std::string_view text);

// Seconds with an optional unsigned fraction, as Snowflake writes instants:
// "-1.5" is seconds -1 and nanoseconds 500000000.
std::optional<EpochTime> parse_epoch_text(std::string_view text);

// "%Y-%m-%d %H:%M:%S" plus `scale` fraction digits (at most 9); nothing
// outside years 1 to 9999 or for nanoseconds no clock can show.
std::optional<std::string> format_timestamp(std::int64_t seconds, std::uint32_t nanos,
                                            std::int64_t scale);
// The local time at `offset_minutes`, followed by " +HH:MM".
std::optional<std::string> format_timestamp_offset(std::int64_t seconds, std::uint32_t nanos,
                                                   std::int64_t offset_minutes, std::int64_t scale);
// The unscaled `value` with `scale` fraction digits; scales past 38 show the
// value unscaled, since no 128-bit value has that many digits to move.
std::string format_scaled_integer(__int128 value, std::int64_t scale);

// One cell per column and value, whichever list is shorter.
std::vector<CellRow> json_rows_cells(const std::vector<std::vector<json::Value>>& rows,
                                     const std::vector<RowType>& columns, std::uint64_t text_limit,
                                     std::size_t binary_head);
Cell json_value_cell(const json::Value& value, const RowType& column, std::uint64_t text_limit,
                     std::size_t binary_head);

// How the text of a JSON row value becomes its cell, chosen once per column.
enum class JsonForm : std::uint8_t { number, date, timestamp, timestamp_tz, boolean, binary, json, text };
struct JsonColumn {
  JsonForm form = JsonForm::text;
  std::int64_t scale = 0;
};
JsonColumn json_column(const RowType& column);
// The cell of a value that is not null, given as its text: a string's own
// text, any other value as JSON.
Cell json_text_cell(std::string_view text, const JsonColumn& column, std::uint64_t text_limit,
                    std::size_t binary_head);

// One row per batch row, one cell per column and array, whichever list is
// shorter. An array without the form its column's type needs gives
// unsupported cells naming the type.
std::vector<CellRow> arrow_batch_cells(const ArrowBatch& batch, const std::vector<RowType>& columns,
                                       std::uint64_t text_limit, std::size_t binary_head);

std::string result_type_name(const RowType& column);
std::vector<ColumnMeta> result_columns(const std::vector<RowType>& columns);
std::string catalog_type_name(std::string_view data_type, std::optional<std::int64_t> char_length,
                              std::optional<std::int64_t> precision,
                              std::optional<std::int64_t> scale,
                              std::optional<std::int64_t> datetime_precision);

}  // namespace cv::snowflake
