// The JSON export writer.
#include "core/json_export.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "core/json/syntax.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/sql/type_names.hpp"
#include "core/transfer/export_cell_text.hpp"

namespace cv {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One number token of a valid document: a 64-bit integer, or a decimal of
// at most 15 significant digits in a double's normal range, in its shortest
// form; any other (a longer integer, more digits than a double holds, a
// value past or below the range, which a double rounds to another or to
// zero) exactly as written, so that no digit of the value is lost.
void append_json_number(std::string& out, std::string_view token) {
  const bool integral = token.find_first_of(".eE") == std::string_view::npos;
  if (integral) {
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (ec == std::errc() && end == token.data() + token.size()) {
      out += std::to_string(value);
      return;
    }
    std::uint64_t unsigned_value = 0;
    auto [uend, uec] = std::from_chars(token.data(), token.data() + token.size(), unsigned_value);
    if (uec == std::errc() && uend == token.data() + token.size()) {
      out += std::to_string(unsigned_value);
      return;
    }
    out += token;
    return;
  }
  const std::string_view mantissa = token.substr(0, token.find_first_of("eE"));
  std::string digits;
  for (char c : mantissa) {
    if (is_digit(c)) digits += c;
  }
  const auto first = digits.find_first_not_of('0');
  const auto last = digits.find_last_not_of('0');
  const std::size_t significant = first == std::string::npos ? 0 : last - first + 1;
  const std::string copy(token);
  const double value = std::strtod(copy.c_str(), nullptr);
  const bool zero = significant == 0;
  if (significant <= 15 && std::isfinite(value) &&
      (zero ? value == 0 : std::fabs(value) >= std::numeric_limits<double>::min())) {
    json::append_double(out, value);
  } else {
    out += token;
  }
}

// A string as json::append_quoted writes it. Most export values need no
// escape at all: printable ASCII without a quote or backslash is copied
// between the quotes as it is.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr auto kPlain = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c <= 0x7F; ++c) plain[c] = c != '"' && c != '\\';
    return plain;
  }();
  for (char c : text) {
    if (!kPlain[static_cast<unsigned char>(c)]) {
      json::append_quoted(out, text);
      return;
    }
  }
  out += '"';
  out += text;
  out += '"';
}

// The compact form of a JSON text (json::is_json_text): white space between
// tokens dropped, strings written as the writer writes them, numbers as
// append_json_number keeps them.
void append_compact_json(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (c == '"') {
      std::size_t end = i + 1;
      while (text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      // A string the reader cannot decode (a lone surrogate) is still one
      // the servers keep: it stays as written.
      const std::string_view token = text.substr(i, end + 1 - i);
      if (auto decoded = json::parse(token); decoded && decoded->is_string()) {
        append_json_string(out, decoded->as_string());
      } else {
        out += token;
      }
      i = end + 1;
    } else if (c == '-' || is_digit(c)) {
      std::size_t end = i + 1;
      while (end < text.size() && (is_digit(text[end]) || text[end] == '.' || text[end] == 'e' ||
                                   text[end] == 'E' || text[end] == '+' || text[end] == '-')) {
        ++end;
      }
      append_json_number(out, text.substr(i, end - i));
      i = end;
    } else {
      out += c;
      ++i;
    }
  }
}

}  // namespace

std::vector<std::string> json_export_member_names(std::span<const ColumnMeta> columns) {
  // Every name a column has is taken, so a numbered form never collides with
  // a later column's own name either.
  std::unordered_set<std::string> taken;
  for (const auto& column : columns) taken.insert(column.name);
  std::unordered_set<std::string> used;
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (const auto& column : columns) {
    if (used.insert(column.name).second) {
      names.push_back(column.name);
      continue;
    }
    for (std::uint64_t suffix = 2;; ++suffix) {
      std::string candidate = fmt::format("{}_{}", column.name, suffix);
      if (taken.contains(candidate) || used.contains(candidate)) continue;
      used.insert(candidate);
      names.push_back(std::move(candidate));
      break;
    }
  }
  return names;
}

Result<std::unique_ptr<JsonExportWriter>> JsonExportWriter::create(const std::string& path,
                                                                   std::optional<Flavor> dated_for) {
  auto output = create_buffered_file(path);
  if (!output) return std::unexpected(std::move(output.error()));
  return std::make_unique<JsonExportWriter>(std::move(*output), dated_for);
}

IoResult<void> JsonExportWriter::put(std::string_view bytes) {
  auto st = output_.write(bytes);
  if (st) bytes_ += bytes.size();
  return st;
}

Result<void> JsonExportWriter::begin(std::span<const ColumnMeta> columns) {
  names_ = json_export_member_names(columns);
  json_columns_.clear();
  for (const ColumnMeta& column : columns) json_columns_.push_back(is_json_type(column.type_name));
  member_heads_.clear();
  for (std::size_t i = 0; i < names_.size(); ++i) {
    std::string head;
    json::append_quoted(head, names_[i]);
    head += ':';
    member_heads_.push_back(std::move(head));
  }
  if (auto st = put("["); !st) return std::unexpected(file_error(st.error()));
  return {};
}

Result<void> JsonExportWriter::write_rows(std::span<const CellRow> rows) {
  for (const auto& row : rows) {
    row_text_.clear();
    row_text_ += '{';
    const std::size_t count = std::min(names_.size(), row.size());
    for (std::size_t i = 0; i < count; ++i) {
      // A JSON column's NULL is no member, so that the document null,
      // written as null, stays a value of its own for every reader.
      if (json_columns_[i] && row[i].kind() == CellKind::null) continue;
      if (row_text_.size() > 1) row_text_ += ',';
      row_text_ += member_heads_[i];
      append_cell_value(row[i], json_columns_[i]);
    }
    row_text_ += '}';
    if (auto st = put(first_row_ ? "\n  " : ",\n  "); !st) {
      return std::unexpected(file_error(st.error()));
    }
    if (auto st = put(row_text_); !st) return std::unexpected(file_error(st.error()));
    first_row_ = false;
  }
  return {};
}

void JsonExportWriter::append_cell_value(const Cell& cell, bool json_column) {
  switch (cell.kind()) {
    case CellKind::null:
      row_text_ += "null";
      return;
    case CellKind::boolean:
      row_text_ += cell.get_if<Cell::Bool>()->value ? "true" : "false";
      return;
    case CellKind::json: {
      // The document itself, whatever it is (a string, null, a number past
      // a double), so that a reader of the file takes the same document;
      // only a text that is no JSON stays a string.
      const auto* doc = cell.get_if<Cell::Json>();
      if (!doc->truncated && json::is_json_text(doc->value)) {
        append_compact_json(row_text_, doc->value);
        return;
      }
      append_json_string(row_text_, doc->value);
      return;
    }
    case CellKind::number: {
      // A number in a column of JSON documents (SQLite's hold any value) is
      // the document it is.
      const std::string& digits = cell.get_if<Cell::Number>()->value;
      if (json_column && json::is_json_text(digits)) {
        append_json_number(row_text_, digits);
        return;
      }
      append_json_string(row_text_, export_cell_text(cell, scratch_, dated_for_));
      return;
    }
    case CellKind::text: {
      // A column of JSON documents read as texts (DuckDB's JSON) holds each
      // document as its text: it is written as the document, as a JSON cell is.
      const auto* text = cell.get_if<Cell::Text>();
      if (json_column && !text->truncated.value_or(false) && json::is_json_text(text->value)) {
        append_compact_json(row_text_, text->value);
        return;
      }
      append_json_string(row_text_, export_cell_text(cell, scratch_, dated_for_));
      return;
    }
    default:
      append_json_string(row_text_, export_cell_text(cell, scratch_, dated_for_));
      return;
  }
}

Result<std::uint64_t> JsonExportWriter::finish() {
  if (auto st = put("\n]\n"); !st) return std::unexpected(file_error(st.error()));
  if (auto st = output_.flush(); !st) return std::unexpected(file_error(st.error()));
  return bytes_;
}

}  // namespace cv
