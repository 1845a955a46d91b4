// Small pure functions that turn server output into the texts and tables the
// interface shows: durations of plan output, JSON values on one line, long
// texts cut for display, raw bytes as printable text, flattened documents as
// a result table. None of them fails.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cell.hpp"
#include "core/engine/records.hpp"

namespace cv {

namespace json {
class Value;
}

// Texts longer than this many bytes are cut by truncate_display_text.
inline constexpr std::size_t kDisplayTextLimit = 4000;

// Milliseconds of a duration such as "270µs", " 1.5 s " or "2m"; the units
// are ns, us, µs, ms, s and m. Absent for any other unit, for a number
// without a unit and for a number that does not parse.
std::optional<double> parse_duration_ms(std::string_view text);

// A string's own text, an array's elements joined with ", ", every other
// value (null, booleans, numbers, objects) as compact JSON.
std::string json_value_text(const json::Value& value);

// The text when at most kDisplayTextLimit bytes; otherwise cut at the last
// character boundary at or below the limit and followed by "…".
std::optional<std::string> truncate_display_text(std::optional<std::string> text);

// Printable, reversible ASCII: a backslash doubled, every byte outside
// 0x20..0x7E as "\x" and two lower-case hex digits.
std::string escape_binary_text(std::string_view bytes);

// One field of a flattened document: its path, its type as the engine names
// it, and its value.
struct FlatField {
  std::string path;
  std::string type_name;
  Cell value;
};
using FlatDocument = std::vector<FlatField>;

// The result table of documents: one column per path in order of first
// appearance (typed by that first occurrence; numeric for N, Int32, Int64,
// Double and Decimal128), one row per document, a null cell where a
// document lacks a path.
ResultPage documents_to_table(std::span<const FlatDocument> documents);

}  // namespace cv
