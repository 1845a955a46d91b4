// The SQL INSERT export writer.
#include "core/transfer/sql_insert_writer.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/transfer/export_cell_text.hpp"

namespace cv {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Past a number of digits a number literal is no longer read exactly: MySQL
// reads an overflowing DECIMAL (a 1 and 300 zeros as 1e65), DuckDB a DOUBLE
// (17 digits of a longer BIGNUM). As a text the column's own type reads it
// whole; a literal with an exponent is a double on both either way.
bool longer_than_read_exactly(const SqlDialect& dialect, std::string_view number) {
  std::size_t most_digits = 0;
  if (dialect.flavor() == Flavor::mysql) {
    most_digits = 65;
  } else if (dialect.flavor() == Flavor::duckdb) {
    most_digits = 38;
  } else {
    return false;
  }
  if (number.size() <= most_digits || number.find_first_of("eE") != std::string_view::npos) return false;
  return static_cast<std::size_t>(std::count_if(number.begin(), number.end(), is_digit)) > most_digits;
}

}  // namespace

bool is_plain_number(std::string_view text) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    return i - from;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t mantissa = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == text.size();
}

std::size_t sql_insert_rows_per_statement(const SqlDialect& dialect, std::uint32_t batch_rows) {
  if (dialect.flavor() == Flavor::oracle) return 1;
  const std::size_t wanted = std::clamp<std::size_t>(batch_rows, 1, kMaxSqlBatchRows);
  return std::max<std::size_t>(1, std::min(wanted, dialect.max_insert_rows()));
}

SqlPlainStringForm SqlPlainStringForm::of(const SqlDialect& dialect) {
  std::string sample;
  for (int c = 0x20; c <= 0x7E; ++c) {
    if (plain_byte(static_cast<char>(c))) sample += static_cast<char>(c);
  }
  const std::string literal = dialect.string_literal(sample);
  const std::size_t at = literal.find(sample);
  if (at == std::string::npos) return {};
  SqlPlainStringForm form;
  form.open = literal.substr(0, at);
  form.close = literal.substr(at + sample.size());
  if (dialect.string_literal("") != form.open + form.close) return {};
  form.known = true;
  return form;
}

namespace {

constexpr std::array<bool, 256> kPlainBytes = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c <= 0x7E; ++c) plain[c] = c != '\'' && c != '"' && c != '\\';
  return plain;
}();

}  // namespace

bool SqlPlainStringForm::plain_byte(char c) { return kPlainBytes[static_cast<unsigned char>(c)]; }

void append_sql_string_literal(std::string& out, const SqlDialect& dialect,
                               const SqlPlainStringForm& plain, std::string_view text) {
  if (plain.known) {
    // Copied, then checked in one pass without branches; a byte that is not
    // plain takes the copy back.
    const std::size_t mark = out.size();
    out += plain.open;
    out += text;
    bool all_plain = true;
    for (char c : text) all_plain &= kPlainBytes[static_cast<unsigned char>(c)];
    if (all_plain) {
      out += plain.close;
      return;
    }
    out.resize(mark);
  }
  // SQLite reads a statement only up to a NUL byte, and its command-line
  // client drops the CR before a line break of a script: a text holding one
  // goes as its bytes, read back as text.
  if (dialect.flavor() == Flavor::sqlite &&
      text.find_first_of(std::string_view("\0\r", 2)) != std::string_view::npos) {
    const Cell bytes = binary_cell(text, text.size());
    out += "CAST(";
    out += dialect.binary_literal(bytes.get_if<Cell::Binary>()->head_hex);
    out += " AS TEXT)";
    return;
  }
  out += dialect.string_literal(text);
}

void append_sql_cell_literal(std::string& out, const SqlDialect& dialect,
                             const SqlPlainStringForm& plain, const Cell& cell,
                             std::string& scratch) {
  switch (cell.kind()) {
    case CellKind::null:
      out += "NULL";
      return;
    case CellKind::number: {
      const Cell::Number& held = *cell.get_if<Cell::Number>();
      const std::string& number = held.value;
      if (held.real && dialect.flavor() == Flavor::sqlite && is_plain_number(number)) {
        // A real stays a real: whole digits read as an integer, a quoted
        // -0.0 as a text (or, in a REAL column, as 0.0), but a literal with
        // a point as the real, its sign kept.
        out += number;
        if (number.find_first_of(".eE") == std::string::npos) out += ".0";
        return;
      }
      // A literal -0 is the whole number zero; as text the column's own type
      // reads it, and a float keeps its sign.
      if (is_plain_number(number) && !sql_text::is_negative_zero(number) &&
          !longer_than_read_exactly(dialect, number)) {
        out += number;
      } else if (dialect.flavor() == Flavor::sqlite && (number == "inf" || number == "-inf")) {
        // SQLite reads no text as an infinity, but an overflowing literal.
        out += number == "inf" ? "9e999" : "-9e999";
      } else {
        append_sql_string_literal(out, dialect, plain, number);
      }
      return;
    }
    case CellKind::boolean:
      out += dialect.boolean_literal(cell.get_if<Cell::Bool>()->value);
      return;
    case CellKind::temporal: {
      const std::string& text = cell.get_if<Cell::Temporal>()->value;
      const std::optional<std::string> input = temporal_input_text(text, dialect.flavor());
      append_sql_string_literal(out, dialect, plain, input ? *input : text);
      return;
    }
    case CellKind::binary:
      out += dialect.binary_literal(cell.get_if<Cell::Binary>()->head_hex);
      return;
    case CellKind::unsupported:
      if (!cell.get_if<Cell::Unsupported>()->value) {
        out += "NULL";
        return;
      }
      break;
    default:
      break;
  }
  append_sql_string_literal(out, dialect, plain, export_cell_text(cell, scratch));
}

std::string sql_cell_literal(const SqlDialect& dialect, const Cell& cell) {
  std::string out;
  std::string scratch;
  append_sql_cell_literal(out, dialect, SqlPlainStringForm{}, cell, scratch);
  return out;
}

Result<void> SqlInsertExportWriter::begin(std::span<const ColumnMeta> columns) {
  column_list_.clear();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) column_list_ += ", ";
    column_list_ += dialect_.quote_identifier(columns[i].name);
  }
  // The command-line client reads a script in its own default character
  // set, which may hold no character outside the BMP: the script names its
  // own, as a dump does. The server's latin1 is windows-1252; it reads no
  // UTF-16 script at all.
  if (dialect_.flavor() == Flavor::mysql && encoding_ != TextEncoding::utf16le) {
    const bool utf8 = encoding_ == TextEncoding::utf8 || encoding_ == TextEncoding::utf8_bom;
    if (auto st = output_.write(utf8 ? "SET NAMES utf8mb4;\n" : "SET NAMES latin1;\n"); !st) {
      return std::unexpected(file_error(st.error()));
    }
    if (auto st = output_.write(kMysqlBackslashEscapesOn); !st) return std::unexpected(file_error(st.error()));
    mode_set_ = true;
  }
  if (writes_standard_strings(dialect_)) {
    if (auto st = output_.write(kPostgresStandardStringsOn); !st) return std::unexpected(file_error(st.error()));
  }
  return {};
}

Result<void> SqlInsertExportWriter::write_rows(std::span<const CellRow> rows) {
  for (std::size_t from = 0; from < rows.size(); from += rows_per_statement_) {
    const std::size_t to = std::min(rows.size(), from + rows_per_statement_);
    statement_.clear();
    statement_ += "INSERT INTO ";
    statement_ += table_;
    statement_ += " (";
    statement_ += column_list_;
    statement_ += ") VALUES\n  ";
    for (std::size_t r = from; r < to; ++r) {
      if (r > from) statement_ += ",\n  ";
      statement_ += '(';
      for (std::size_t c = 0; c < rows[r].size(); ++c) {
        if (c > 0) statement_ += ", ";
        append_sql_cell_literal(statement_, dialect_, plain_, rows[r][c], scratch_);
      }
      statement_ += ')';
    }
    statement_ += ";\n";
    if (auto st = output_.write(statement_); !st) return std::unexpected(file_error(st.error()));
  }
  return {};
}

Result<std::uint64_t> SqlInsertExportWriter::finish() {
  if (mode_set_) {
    if (auto st = output_.write(kMysqlSessionModeBack); !st) return std::unexpected(file_error(st.error()));
  }
  if (auto st = output_.close(); !st) return std::unexpected(std::move(st.error()));
  return output_.bytes();
}

}  // namespace cv
