// The value checks by declared type of an import.
#include "core/transfer/import_check.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/cut_text.hpp"
#include "core/json/syntax.hpp"
#include "core/sql/nul_text.hpp"
#include "core/sql/type_names.hpp"
#include "core/text.hpp"
#include "core/transfer/sql_insert_writer.hpp"
#include "core/utf8.hpp"

namespace cv {
namespace {

enum class Family : std::uint8_t { whole, number, boolean, json, uuid, other };

Family family_of(std::string_view base) {
  static constexpr std::array<std::string_view, 12> kWhole = {
      "smallint", "integer", "int",  "bigint",   "tinyint",   "mediumint",
      "int2",     "int4",    "int8", "serial",   "bigserial", "smallserial"};
  static constexpr std::array<std::string_view, 9> kNumber = {
      "real", "float", "float4", "float8", "double", "double precision", "numeric", "decimal",
      "money"};
  // "int unsigned" and "Int32" are whole; "int4range" and "int8multirange"
  // hold ranges.
  if (!base.starts_with("interval") && !base.ends_with("range")) {
    for (std::string_view name : kWhole) {
      if (base.starts_with(name)) return Family::whole;
    }
  }
  for (std::string_view name : kNumber) {
    if (base == name) return Family::number;
  }
  if (base == "bool" || base == "boolean") return Family::boolean;
  if (base == "json" || base == "jsonb") return Family::json;
  if (base == "uuid") return Family::uuid;
  return Family::other;
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!sql_text::is_digit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// One sign at most: the servers refuse "--7" as a whole number.
bool is_whole_number(std::string_view text) {
  if (text.starts_with('+') || text.starts_with('-')) text.remove_prefix(1);
  return all_digits(text);
}

bool is_number(std::string_view text) {
  std::string_view rest = text;
  if (rest.starts_with('+') || rest.starts_with('-')) rest.remove_prefix(1);
  for (std::string_view word : {"INF", "INFINITY", "NAN"}) {
    if (sql_text::iequals(rest, word)) return true;
  }
  return is_plain_number(text);
}

bool is_boolean(std::string_view text) {
  for (std::string_view word : {"TRUE", "FALSE", "T", "F", "YES", "NO", "Y", "N", "ON", "OFF", "1", "0"}) {
    if (sql_text::iequals(text, word)) return true;
  }
  return false;
}

bool is_uuid(std::string_view text) {
  std::size_t hex = 0;
  for (const char c : text) {
    if (c == '-') continue;
    const bool digit = sql_text::is_digit(static_cast<unsigned char>(c)) ||
                       (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) return false;
    ++hex;
  }
  return hex == 32;
}

bool is_character_type(std::string_view base) {
  for (std::string_view name :
       {"char", "nchar", "varchar", "nvarchar", "character", "character varying"}) {
    if (base == name) return true;
  }
  return false;
}

// The length in the declared type's first parentheses, when it is a number.
std::optional<std::uint64_t> declared_length(std::string_view declared) {
  const auto open = declared.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view inside = declared.substr(open + 1);
  inside = sql_text::trim_spaces(inside.substr(0, inside.find(')')));
  if (inside.starts_with('+')) inside.remove_prefix(1);
  if (!all_digits(inside)) return std::nullopt;
  std::uint64_t limit = 0;
  const auto [end, ec] = std::from_chars(inside.data(), inside.data() + inside.size(), limit);
  if (ec != std::errc() || end != inside.data() + inside.size()) return std::nullopt;
  return limit;
}

std::uint64_t characters(std::string_view text) {
  std::uint64_t n = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// An array type ("integer[]", "varchar(3)[]", "INTEGER[3]", "integer ARRAY")
// holds a list that its element's rule cannot judge as one text, so its
// values go to the server unchecked and the server names what it refuses.
bool is_array_type(std::string_view declared) {
  const std::string_view type = sql_text::trim_spaces(declared);
  if (type.find('[') != std::string_view::npos) return true;
  constexpr std::string_view kArray = " ARRAY";
  return type.size() > kArray.size() &&
         sql_text::iequals(type.substr(type.size() - kArray.size()), kArray);
}

// The types that the family checks leave alone but that have no empty
// value: dates and times, network addresses. An empty CSV field meant for
// them is most often a NULL written by an export.
bool refuses_empty_text(std::string_view base) {
  for (std::string_view name : {"date", "datetime", "datetime2", "smalldatetime", "datetimeoffset",
                                "time", "timetz", "timestamp", "timestamptz", "interval", "year",
                                "inet", "cidr", "macaddr", "macaddr8"}) {
    if (base == name) return true;
  }
  for (std::string_view prefix : {"time ", "timestamp ", "interval "}) {
    if (base.starts_with(prefix)) return true;
  }
  return false;
}

// A quoted value is cut to this many bytes, so that a problem stays a line
// whatever the file holds.
constexpr std::size_t kShownValueBytes = 200;

std::string shown(std::string_view text) {
  if (text.size() <= kShownValueBytes) return std::string(text);
  std::string head(text);
  cut_to_boundary(head, kShownValueBytes);
  head += kCutMark;
  return head;
}

}  // namespace

ImportValueCheck::ImportValueCheck(const StructureColumn& column,
                                   std::optional<std::string> nul_refused_by, bool types_enforced)
    : nullable_(column.nullable), nul_refused_by_(std::move(nul_refused_by)) {
  if (!types_enforced) {
    family_ = static_cast<std::uint8_t>(Family::other);
    return;
  }
  if (is_array_type(column.data_type)) {
    family_ = static_cast<std::uint8_t>(Family::other);
    empty_refused_ = true;
    data_type_ = column.data_type;
    return;
  }
  const std::string base = lower_base_type_name(column.data_type);
  family_ = static_cast<std::uint8_t>(family_of(base));
  if (refuses_empty_text(base)) {
    empty_refused_ = true;
    data_type_ = column.data_type;
  }
  if (is_character_type(base)) max_length_ = declared_length(column.data_type);
}

std::optional<std::string> ImportValueCheck::operator()(
    const std::optional<std::string>& value) const {
  if (!value) {
    if (nullable_) return std::nullopt;
    return std::string("cannot be NULL");
  }
  const std::string& text = *value;
  if (nul_refused_by_) {
    if (const auto at = nul_position(text)) {
      return fmt::format("holds a NUL character (U+0000) at position {}, which {} text cannot hold",
                         *at, *nul_refused_by_);
    }
  }
  if (text.empty() && empty_refused_) return fmt::format("is empty, which {} cannot hold", data_type_);
  const std::string_view trimmed = sql_text::trim_spaces(text);
  switch (static_cast<Family>(family_)) {
    case Family::whole:
      if (!is_whole_number(trimmed)) return fmt::format("`{}` is not a whole number", shown(text));
      break;
    case Family::number:
      if (!is_number(trimmed)) return fmt::format("`{}` is not a number", shown(text));
      break;
    case Family::boolean:
      if (!is_boolean(trimmed)) return fmt::format("`{}` is not a boolean", shown(text));
      break;
    case Family::json:
      // A number past a double's range, a lone surrogate or deep nesting is
      // still JSON, which the servers keep: only the syntax is judged here.
      if (!json::is_json_text(text)) return std::string("is not valid JSON");
      break;
    case Family::uuid:
      if (!is_uuid(text)) return fmt::format("`{}` is not a UUID", shown(text));
      break;
    case Family::other:
      break;
  }
  if (max_length_ && characters(text) > *max_length_) {
    return fmt::format("is longer than {} characters", *max_length_);
  }
  return std::nullopt;
}

std::optional<std::string> check_import_value(const StructureColumn& column,
                                              const std::optional<std::string>& value) {
  return ImportValueCheck(column)(value);
}

}  // namespace cv
