// The display text of a cell for the export writers.
#include "core/transfer/export_cell_text.hpp"

#include <cctype>

#include "core/dialect/sql_dialect.hpp"

namespace cv {

std::string_view export_cell_text(const Cell& cell, std::string& scratch) {
  switch (cell.kind()) {
    case CellKind::null:
      return {};
    case CellKind::text:
      return cell.get_if<Cell::Text>()->value;
    case CellKind::number: {
      // A real keeps its point, so that SQLite reads it back a real.
      const auto* number = cell.get_if<Cell::Number>();
      if (!number->real) return number->value;
      scratch = class_kept_number_text(*number);
      return scratch;
    }
    case CellKind::boolean:
      return cell.get_if<Cell::Bool>()->value ? "true" : "false";
    case CellKind::temporal:
      return cell.get_if<Cell::Temporal>()->value;
    case CellKind::json:
      return cell.get_if<Cell::Json>()->value;
    case CellKind::binary:
      scratch.clear();
      scratch.append("\\x", 2).append(cell.get_if<Cell::Binary>()->head_hex);
      return scratch;
    case CellKind::unsupported: {
      const auto* other = cell.get_if<Cell::Unsupported>();
      if (other->value) return *other->value;
      scratch.clear();
      scratch.append(1, '<').append(other->type_name).append(1, '>');
      return scratch;
    }
  }
  return {};
}

std::string_view export_cell_text(const Cell& cell, std::string& scratch,
                                  std::optional<Flavor> dated_for) {
  if (dated_for == Flavor::duckdb && cell.kind() == CellKind::binary) {
    // DuckDB reads a text as bytes by its own escapes, "\x" and two hex
    // digits a byte ("\x00ff" would be three bytes there): every byte is
    // escaped, so that no character of the text is taken for itself.
    const std::string& hex = cell.get_if<Cell::Binary>()->head_hex;
    scratch.clear();
    scratch.reserve(hex.size() * 2);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      scratch.append("\\x", 2);
      scratch.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i]))));
      scratch.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i + 1]))));
    }
    return scratch;
  }
  if (dated_for && cell.kind() == CellKind::temporal) {
    const std::string& shown = cell.get_if<Cell::Temporal>()->value;
    if (std::optional<std::string> input = temporal_input_text(shown, *dated_for)) {
      scratch = std::move(*input);
      return scratch;
    }
    return shown;
  }
  return export_cell_text(cell, scratch);
}

}  // namespace cv
