// The SQL INSERT export writer.
#include "core/transfer/sql_insert_writer.hpp"

#include <algorithm>

namespace cv {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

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

std::string sql_cell_literal(const SqlDialect& dialect, const Cell& cell) {
  if (cell.is_null()) return "NULL";
  if (const auto* number = cell.get_if<Cell::Number>()) {
    if (is_plain_number(number->value)) return number->value;
    return dialect.string_literal(number->value);
  }
  if (const auto* flag = cell.get_if<Cell::Bool>()) {
    return std::string(dialect.boolean_literal(flag->value));
  }
  if (const auto* binary = cell.get_if<Cell::Binary>())
    return dialect.binary_literal(binary->head_hex);
  if (const auto* other = cell.get_if<Cell::Unsupported>(); other != nullptr && !other->value) {
    return "NULL";
  }
  return dialect.string_literal(cell_display_text(cell).value_or(std::string()));
}

Result<void> SqlInsertExportWriter::begin(std::span<const ColumnMeta> columns) {
  column_list_.clear();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) column_list_ += ", ";
    column_list_ += dialect_.quote_identifier(columns[i].name);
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
        statement_ += sql_cell_literal(dialect_, rows[r][c]);
      }
      statement_ += ')';
    }
    statement_ += ";\n";
    if (auto st = output_.write(statement_); !st) return std::unexpected(file_error(st.error()));
  }
  return {};
}

Result<std::uint64_t> SqlInsertExportWriter::finish() {
  if (auto st = output_.close(); !st) return std::unexpected(std::move(st.error()));
  return output_.bytes();
}

}  // namespace cv
