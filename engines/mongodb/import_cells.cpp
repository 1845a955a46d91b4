/*
 * Turns rows of optional text into documents, with the column's type name picking the reader for
 * each cell. The small readers return nothing on a mismatch, and parse_import_cell turns that into
 * an error quoting the cell; shell literals bring their parser's own error instead. Without a type
 * name the text is tried as a whole number, a decimal number, a lower-case boolean and a bracketed
 * literal, in that order, and stays a string when none fits. No state is kept between calls.
 */
#include "engines/mongodb/import_cells.hpp"

#include <bson/bson.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "core/redact.hpp"
#include "core/text.hpp"
#include "engines/mongodb/literal.hpp"

namespace cv::mongodb {
namespace {

using sql_text::trim_spaces;

// Callers pass the untrimmed cell, so the message shows its spaces; the finished text goes through
// redact_secrets because it carries imported data.
std::unexpected<AppError> not_a(std::string_view cell, std::string_view what) {
  return std::unexpected(
      AppError::invalid_input(redact_secrets(fmt::format("`{}` is not {}.", cell, what))));
}

// Optional sign, then decimal digits, within the signed 64-bit range.
std::optional<std::int64_t> whole_number(std::string_view text) {
  std::string_view digits = text;
  // from_chars reads a leading minus but not a plus, so the plus is taken off first.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Overflow sets `ec`; the `end` test refuses a partly read text such as `12.0`, where reading
  // stops at the point.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

Value smallest_integer(std::int64_t v) {
  if (v >= INT32_MIN && v <= INT32_MAX) return static_cast<std::int32_t>(v);
  return v;
}

// digits [. digits] [e [sign] digits], a point may open or close the digits.
bool decimal_float_shape(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t mantissa = 0;
  while (i < text.size() && sql_text::is_digit(static_cast<unsigned char>(text[i]))) ++i, ++mantissa;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && sql_text::is_digit(static_cast<unsigned char>(text[i]))) ++i, ++mantissa;
  }
  // Digits on both sides of the point count together, so `1.` and `.5` pass while `-` and `.` do
  // not.
  if (mantissa == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent = 0;
    while (i < text.size() && sql_text::is_digit(static_cast<unsigned char>(text[i]))) ++i, ++exponent;
    if (exponent == 0) return false;
  }
  return i == text.size();
}

std::optional<double> read_double(std::string_view text) {
  // strtod would also accept `0x1F`, `inf` and `nan`; the shape test keeps those as text in an
  // untyped column.
  if (!decimal_float_shape(text)) return std::nullopt;
  std::string number(text.starts_with('+') ? text.substr(1) : text);
  // strtod takes "1." and ".5" and saturates out-of-range values to ±inf.
  char* end = nullptr;
  const double d = std::strtod(number.c_str(), &end);
  if (end != number.c_str() + number.size()) return std::nullopt;
  return d;
}

std::optional<Value> object_id(std::string_view text) {
  if (text.size() != 24) return std::nullopt;
  ObjectId id;
  for (std::size_t i = 0; i < 12; ++i) {
    // Each byte takes two digits. A pair like `0g` gives no error code, only an early `end`, so
    // both are tested.
    auto [end, ec] = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, id.bytes[i], 16);
    if (ec != std::errc{} || end != text.data() + 2 * i + 2) return std::nullopt;
  }
  return id;
}

std::optional<bool> boolean_word(std::string_view text) {
  for (std::string_view yes : {"1", "T", "Y", "YES", "TRUE"}) {
    if (sql_text::iequals(text, yes)) return true;
  }
  for (std::string_view no : {"0", "F", "N", "NO", "FALSE"}) {
    if (sql_text::iequals(text, no)) return false;
  }
  return std::nullopt;
}

// Whole numbers go first so that `42` does not become a double; `99999999999999999999` overflows
// there and is then read as 1e20.
Value automatic(const std::string& cell) {
  const std::string_view text = trim_spaces(cell);
  if (auto whole = whole_number(text)) return smallest_integer(*whole);
  if (auto d = read_double(text)) return *d;
  if (text == "true") return true;
  if (text == "false") return false;
  if ((text.starts_with('[') && text.ends_with(']')) || (text.starts_with('{') && text.ends_with('}'))) {
    // Brackets around something unparsable are no error here: the cell falls through and stays a
    // string.
    if (auto value = parse_shell_value(text)) return std::move(*value);
  }
  return cell;
}

}  // namespace

Result<Value> parse_import_cell(const std::optional<std::string>& cell, std::string_view type_name) {
  // Only an absent cell is null; an empty one goes on to its reader and fails as an Int32.
  if (!cell) return Value{};
  const std::string& raw = *cell;
  const std::string_view text = trim_spaces(raw);
  if (type_name.empty() || type_name == "Null") return automatic(raw);
  if (type_name == "Int32" || type_name == "Int64") {
    auto whole = whole_number(text);
    if (!whole) return not_a(raw, "a whole number");
    // Int32 widens instead of failing: 5000000000 is stored as 64 bits.
    return type_name == "Int32" ? smallest_integer(*whole) : Value(*whole);
  }
  if (type_name == "Double") {
    auto d = parse_double_text(text);
    if (!d) return not_a(raw, "a number");
    return *d;
  }
  if (type_name == "Decimal128") {
    bson_decimal128_t dec;
    // libbson reads a null-terminated string, which a view does not promise.
    const std::string copy(text);
    if (copy.empty() || !bson_decimal128_from_string(copy.c_str(), &dec)) {
      return not_a(raw, "a decimal number");
    }
    return Decimal128{dec.low, dec.high};
  }
  if (type_name == "Date") {
    auto millis = text.empty() ? std::nullopt : parse_iso_date(text);
    if (!millis) return not_a(raw, "an ISO 8601 date");
    return DateTime{*millis};
  }
  if (type_name == "Boolean") {
    auto b = boolean_word(text);
    if (!b) return not_a(raw, "true or false");
    return *b;
  }
  if (type_name == "ObjectId") {
    auto id = object_id(text);
    if (!id) return not_a(raw, "an ObjectId (24 hex digits)");
    return std::move(*id);
  }
  // The kind of the literal is not compared with the type name, so `[1]` under Object gives an
  // array.
  if (type_name == "Object" || type_name == "Array") return parse_shell_value(text);
  // String and any type name not handled above keep the cell as it came, spaces included.
  return raw;
}

Result<std::vector<Document>> import_documents(std::span<const ImportColumn> columns,
                                               std::span<const ImportRow> rows) {
  std::vector<Document> out;
  out.reserve(rows.size());
  for (const ImportRow& row : rows) {
    Document doc;
    // Surplus cells are dropped and missing ones leave their fields out, rather than setting them
    // to null.
    const std::size_t n = std::min(columns.size(), row.size());
    for (std::size_t i = 0; i < n; ++i) {
      auto value = parse_import_cell(row[i], columns[i].type_name);
      // Documents already built for earlier rows are discarded with the error.
      if (!value) return std::unexpected(std::move(value.error()));
      doc.set(columns[i].name, std::move(*value));
    }
    out.push_back(std::move(doc));
  }
  return out;
}

}  // namespace cv::mongodb
