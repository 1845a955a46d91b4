/*
 * Turns parsed JSON result values into typed cells, steered by the ClickHouse type name of their
 * column, and builds column metadata from names and types. Type tests first peel off wrapper
 * types, so a nullable column is judged by what it holds. Nested arrays and objects become compact
 * JSON text, and long text is cut to a byte limit and marked. Negative zero needs a separate pass
 * over the source text, which has to run on the parsed value before that value is converted to a
 * cell.
 */
#include "engines/clickhouse/values.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/json/writer.hpp"
#include "core/text.hpp"

namespace cv::clickhouse {

namespace {

// The limit counts bytes, not characters. A cut that would land inside a UTF-8 sequence moves back
// to its lead byte, so the result can be shorter than the limit: "aé" is 3 bytes, and limit 2
// steps back from the continuation byte to 1, leaving "a".
std::string cut_to(std::string text, std::uint64_t limit, bool& cut) {
  cut = false;
  if (text.size() <= limit) return text;
  std::size_t at = static_cast<std::size_t>(limit);
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  text.resize(at);
  cut = true;
  return text;
}

// Uncut text gets an empty optional, never an explicit false.
std::optional<bool> cut_mark(bool cut) { return cut ? std::optional<bool>(true) : std::nullopt; }

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_json_space(std::string_view text, std::size_t at) {
  while (at < text.size() && is_json_space(text[at])) ++at;
  return at;
}

// Just past the string that starts at `at`.
std::size_t skip_json_string(std::string_view text, std::size_t at) {
  for (++at; at < text.size(); ++at) {
    if (text[at] == '\\') {
      ++at;
    } else if (text[at] == '"') {
      return at + 1;
    }
  }
  return at;
}

// Walks `text` beside the value parsed from it, so the two keep step; a
// "-0" token read as the integer 0 becomes the float's negative zero.
std::size_t restore_negative_zeros(std::string_view text, std::size_t at, json::Value& value) {
  // Relies on the value holding the same members in the same order as the text. For [1,-0] the
  // offset goes 0, 1 past the bracket, 3 past the comma, then 6 past the closing bracket, with the
  // second item replaced on the way.
  at = skip_json_space(text, at);
  if (value.is_array() || value.is_object()) {
    const bool object = value.is_object();
    ++at;
    const std::size_t n = object ? value.as_object().size() : value.as_array().size();
    for (std::size_t i = 0; i < n; ++i) {
      if (object) {
        at = skip_json_string(text, skip_json_space(text, at));
        at = skip_json_space(text, at) + 1;  // the colon
      }
      json::Value& item = object ? value.as_object()[i].value : value.as_array()[i];
      at = restore_negative_zeros(text, at, item);
      at = skip_json_space(text, at) + 1;  // the comma, or the closing bracket
    }
    // The loop steps over the closing bracket after the last item; an empty container never enters
    // it, so its bracket is skipped here.
    if (n == 0) at = skip_json_space(text, at) + 1;
    return at;
  }
  if (value.is_string()) return skip_json_string(text, at);
  std::size_t end = at;
  while (end < text.size() && !is_json_space(text[end]) && text[end] != ',' && text[end] != ']' &&
         text[end] != '}') {
    ++end;
  }
  // The token must be exactly "-0"; -0.5 or -05 does not match. The replacement has floating type,
  // which is what write_compact checks for.
  if (value.type() == json::Type::integer && text.substr(at, end - at) == "-0") value = json::Value(-0.0);
  return end;
}

void write_compact(json::Writer& w, const json::Value& value) {
  switch (value.type()) {
    case json::Type::array:
      w.begin_array();
      for (const json::Value& item : value.as_array()) write_compact(w, item);
      w.end_array();
      return;
    case json::Type::object:
      w.begin_object();
      for (const json::Member& m : value.as_object()) {
        w.key(m.key);
        write_compact(w, m.value);
      }
      w.end_object();
      return;
    case json::Type::floating:
      // Written as the server writes it, as a top-level cell shows it.
      if (value.as_double() == 0 && std::signbit(value.as_double())) {
        w.raw("-0");
        return;
      }
      break;
    default:
      break;
  }
  write_json(w, value);
}

}  // namespace

// Peels wrappers in any nesting order: "LowCardinality(Nullable(String))" becomes
// "Nullable(String)", then "String". The size tests keep the subtraction from wrapping below zero.
// The result is a view, so it must not outlive the caller's string.
std::string_view unwrap_type(std::string_view type) {
  while (true) {
    type = sql_text::trim_spaces(type);
    if (type.size() > 9 && type.starts_with("Nullable(") && type.ends_with(")")) {
      type = type.substr(9, type.size() - 10);
      continue;
    }
    if (type.size() > 15 && type.starts_with("LowCardinality(") && type.ends_with(")")) {
      type = type.substr(15, type.size() - 16);
      continue;
    }
    return type;
  }
}

// Matches by prefix, so parameters and widths need no parsing: "Decimal(18, 4)" and "UInt64" both
// pass.
bool is_numeric_clickhouse_type(std::string_view type) {
  type = unwrap_type(type);
  if (type.size() < 3) return false;
  for (std::string_view prefix : {"Int", "UInt", "Float", "Decimal", "BFloat16"}) {
    if (type.starts_with(prefix)) return true;
  }
  return false;
}

bool is_aggregate_or_object_type(std::string_view type) {
  type = unwrap_type(type);
  return type.starts_with("AggregateFunction") || type.starts_with("SimpleAggregateFunction") ||
         type.starts_with("Object");
}

std::string number_text(const json::Value& value) {
  switch (value.type()) {
    case json::Type::integer:
      return fmt::format("{}", value.as_int());
    case json::Type::unsigned_integer:
      return fmt::format("{}", value.as_uint());
    default: {
      std::array<char, 64> buffer;
      // Without a precision argument, to_chars gives the shortest text that reads back as the same
      // double, so 0.1 stays "0.1" and negative zero gives "-0".
      const auto r = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value.as_double());
      return std::string(buffer.data(), r.ptr);
    }
  }
}

std::string compact_json(const json::Value& value) {
  std::string out;
  json::Writer w(out);
  write_compact(w, value);
  return out;
}

void keep_negative_zeros(std::string_view text, json::Value& value) {
  // Cheap way out for most text. A hit inside a string or in -0.5 only costs the walk, which
  // changes nothing there.
  if (text.find("-0") == std::string_view::npos) return;
  restore_negative_zeros(text, 0, value);
}

// The JSON kind decides first; the column type matters only for strings. Only text and JSON cells
// obey the limit, since a shortened number or date would read as a different value.
Cell clickhouse_value_to_cell(const json::Value& value, std::string_view type,
                              std::uint64_t text_limit) {
  bool cut = false;
  switch (value.type()) {
    case json::Type::null:
      return Cell::null();
    case json::Type::boolean:
      return Cell::boolean(value.as_bool());
    case json::Type::integer:
    case json::Type::unsigned_integer:
    case json::Type::floating:
      return Cell::number(number_text(value));
    case json::Type::string: {
      const std::string_view bare = unwrap_type(type);
      // Numbers that arrive quoted keep their digits as sent, so wide integers and decimals lose
      // no precision through a double.
      if (is_numeric_clickhouse_type(bare)) return Cell::number(value.as_string());
      if (bare.starts_with("Date") || bare.starts_with("Time")) {
        return Cell::temporal(value.as_string(), false);
      }
      if (bare.starts_with("JSON") || bare.starts_with("Object")) {
        std::string text = cut_to(value.as_string(), text_limit, cut);
        return Cell::json(std::move(text), cut_mark(cut));
      }
      std::string text = cut_to(value.as_string(), text_limit, cut);
      return Cell::text(std::move(text), cut_mark(cut));
    }
    case json::Type::array:
    case json::Type::object: {
      // The cut applies to the serialized text, so a marked JSON cell may end midway and no longer
      // parse.
      std::string text = cut_to(compact_json(value), text_limit, cut);
      return Cell::json(std::move(text), cut_mark(cut));
    }
  }
  return Cell::null();
}

std::vector<ColumnMeta> column_metas(std::span<const std::string> names,
                                     std::span<const std::string> types) {
  std::vector<ColumnMeta> out;
  // Pairs by position and stops at the shorter list: three names with two types give two columns.
  const std::size_t n = std::min(names.size(), types.size());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(ColumnMeta{names[i], types[i], is_numeric_clickhouse_type(types[i])});
  }
  return out;
}

}  // namespace cv::clickhouse
