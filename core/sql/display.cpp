// Display texts of durations, JSON values, long texts, bytes and documents.
#include "core/sql/display.hpp"

#include <charconv>
#include <unordered_map>

#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/text.hpp"

namespace cv {

namespace {

// The whole text has to be a number: from_chars stops at the first character it can't use, so the
// end pointer is compared with the end of the text. "1.2.3" stops at the second dot and is absent
// instead of 1.2.
std::optional<double> parse_duration_number(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  double value = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The comparison is exact and case-sensitive: "Int64" is numeric, "int64" is not.
bool is_numeric_document_type(std::string_view type_name) {
  return type_name == "N" || type_name == "Int32" || type_name == "Int64" ||
         type_name == "Double" || type_name == "Decimal128";
}

}  // namespace

std::optional<double> parse_duration_ms(std::string_view text) {
  text = sql_text::trim_spaces(text);
  // Splits the text at the first character that is neither a digit nor a dot, so a sign or an
  // exponent is not part of the number. "270µs" gives "270" and "µs", hence 270 / 1000 = 0.27.
  std::size_t end = 0;
  while (end < text.size() && (sql_text::is_digit(text[end]) || text[end] == '.')) ++end;
  const std::optional<double> number = parse_duration_number(text.substr(0, end));
  if (!number) return std::nullopt;
  const std::string_view unit = sql_text::trim_spaces(text.substr(end));
  if (unit == "ns") return *number / 1'000'000;
  if (unit == "us" || unit == "µs") return *number / 1'000;
  if (unit == "ms") return *number;
  if (unit == "s") return *number * 1'000;
  if (unit == "m") return *number * 60'000;
  return std::nullopt;
}

std::string json_value_text(const json::Value& value) {
  if (value.is_string()) return value.as_string();
  if (value.is_array()) {
    std::string out;
    bool first = true;
    // Elements go through this same function, so nested arrays flatten without brackets: [["x",
    // "y"], "z"] becomes "x, y, z". An empty array gives an empty text.
    for (const json::Value& element : value.as_array()) {
      if (!first) out += ", ";
      first = false;
      out += json_value_text(element);
    }
    return out;
  }
  return json::to_json(value);
}

std::optional<std::string> truncate_display_text(std::optional<std::string> text) {
  if (!text || text->size() <= kDisplayTextLimit) return text;
  std::size_t cut = kDisplayTextLimit;
  // Step back over continuation bytes to the start of the character there.
  while (cut > 0 && (static_cast<unsigned char>((*text)[cut]) & 0xC0) == 0x80) --cut;
  // The cut byte is the first one dropped. The mark is added after the cut, so a shortened text
  // can be longer than the limit by the bytes of "…".
  text->resize(cut);
  *text += "…";
  return text;
}

std::string escape_binary_text(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    // A plain char may be signed; without the cast, bytes from 0x80 up would be negative and b >>
    // 4 would index outside kHex.
    const auto b = static_cast<unsigned char>(c);
    // Tested first because a backslash is itself printable; left single, it could not be told from
    // the start of an escape.
    if (b == '\\') {
      out += "\\\\";
    } else if (b < 0x20 || b > 0x7E) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

ResultPage documents_to_table(std::span<const FlatDocument> documents) {
  ResultPage table;
  // The keys are views of the paths in the caller's documents, which stay unchanged during the
  // call. Views into table.columns would dangle when that vector grows.
  std::unordered_map<std::string_view, std::size_t> column_of;
  for (const FlatDocument& document : documents) {
    for (const FlatField& field : document) {
      if (column_of.contains(field.path)) continue;
      column_of.emplace(field.path, table.columns.size());
      table.columns.push_back(
          ColumnMeta{field.path, field.type_name, is_numeric_document_type(field.type_name)});
    }
  }
  // Rows are built in a second pass because their width is known only once every document has
  // added its columns.
  table.rows.reserve(documents.size());
  for (const FlatDocument& document : documents) {
    CellRow row(table.columns.size());
    // Kept apart from the cells so that a first field holding null still blocks a later duplicate.
    std::vector<bool> filled(table.columns.size(), false);
    // The first field of a path counts; later duplicates are ignored.
    for (const FlatField& field : document) {
      const std::size_t index = column_of.at(field.path);
      if (filled[index]) continue;
      filled[index] = true;
      row[index] = field.value;
    }
    table.rows.push_back(std::move(row));
  }
  return table;
}

}  // namespace cv
