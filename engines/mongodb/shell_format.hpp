// Writing BSON values in shell syntax, so that any text shown can be pasted
// back into a statement, and turning values into grid cells and document
// tree nodes. Pure functions that never fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/cell.hpp"
#include "core/records/pages.hpp"
#include "engines/mongodb/value.hpp"

namespace cv::mongodb {

// The limits of grid rows and the document view; exports pass no limits.
inline constexpr std::size_t kCellTextLimit = 262144;
inline constexpr std::size_t kBinaryHeadBytes = 32;
inline constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);
inline constexpr std::size_t kNodeChildLimit = 500;

// Appends the value's text: one line when `pretty` is false, else documents
// and long or nested arrays spread over lines, two spaces per `depth`.
void format_shell_value(std::string& out, const Value& value, bool pretty, unsigned depth = 0);
std::string shell_text(const Value& value, bool pretty = false);
// 'text' with quotes, backslashes and control characters escaped.
std::string shell_string_literal(std::string_view text);
// The name bare when it is an ASCII identifier, else quoted.
std::string shell_field_name(std::string_view name);
// The shortest digits that read back, always showing a fraction or an
// exponent: 5.0, 1e16, 1.5e-7, NaN, -Infinity.
std::string format_shell_double(double value);
void append_shell_double(std::string& out, double value);
// YYYY-MM-DDTHH:MM:SS.mmmZ, none outside the years 0 to 9999.
std::optional<std::string> format_iso_date(std::int64_t millis);
// The same appended to `out`; false, `out` unchanged, outside those years.
bool append_iso_date(std::string& out, std::int64_t millis);

// Lower-case hex of the bytes, appended to `out`.
void append_hex(std::string& out, std::string_view bytes);

// Relaxed Extended JSON, compact without spaces.
std::string relaxed_json(const Value& value);

// The type label of the value's kind ("Int32", "ObjectId", ...).
std::string_view bson_type_name(const Value& value);

// The grid cell of a value: texts cut to `text_limit` bytes on a character
// boundary, binaries as their length and the hex of the first `binary_head`
// bytes.
Cell value_cell(const Value& value, std::size_t text_limit, std::size_t binary_head);
// The cell value_cell gives a String of this text.
Cell string_cell(std::string_view text, std::size_t text_limit);
// The cell value_cell gives a document or array of this relaxed JSON.
Cell json_cell(std::string json, std::size_t text_limit);
// A tree node; with children, documents and arrays list at most 500.
ValueNode value_node(std::string key, const Value& value, bool with_children,
                     std::size_t text_limit, std::size_t binary_head);

}  // namespace cv::mongodb
