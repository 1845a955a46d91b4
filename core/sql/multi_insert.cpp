// Multi-row INSERT statements and their batch size.
#include "core/sql/multi_insert.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/dialect/sql_dialect.hpp"
#include "core/sql/row_change_sql.hpp"

namespace cv {

// The columns are resolved first; each value then goes through one shared builder, row by row,
// which returns its placeholder or literal and collects the parameters. Placeholders and
// parameters therefore stay in the same order, and changing the loop order changes both.
Result<InsertRowsStatement> build_insert_rows(const SqlDialect& dialect, const ObjectRef& object,
                                              const TableStructure& structure,
                                              std::span<const std::string> columns,
                                              std::span<const InsertRow> rows,
                                              bool inline_literals, BinaryValues binary,
                                              std::span<const InsertKinds> kinds) {
  // Points into structure.columns and owns nothing, so the structure must stay unchanged during
  // the call.
  std::vector<const StructureColumn*> targets;
  targets.reserve(columns.size());
  for (const std::string& name : columns) {
    Result<const StructureColumn*> column = require_column(structure.columns, name);
    if (!column) return std::unexpected(std::move(column.error()));
    targets.push_back(*column);
  }

  StatementBuilder builder(dialect, inline_literals, binary);
  if (!inline_literals) builder.params.reserve(targets.size() * rows.size());
  std::vector<std::string> tuples;
  tuples.reserve(rows.size());
  std::vector<std::string> items;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const InsertRow& row = rows[r];
    // kinds may be shorter than rows, or empty: a row or cell without an entry gets no kind.
    const InsertKinds* row_kinds = r < kinds.size() ? &kinds[r] : nullptr;
    // Checked before the cells are read, because targets is indexed by cell position below.
    if (row.size() != targets.size()) {
      return std::unexpected(
          AppError::invalid_input("import row width does not match the column mapping"));
    }
    items.clear();
    for (std::size_t i = 0; i < row.size(); ++i) {
      const std::optional<CellKind> kind =
          row_kinds != nullptr && i < row_kinds->size() ? (*row_kinds)[i] : std::nullopt;
      items.push_back(push_value_or_literal(builder, targets[i]->data_type, row[i], kind));
    }
    tuples.push_back(fmt::format("({})", fmt::join(items, ", ")));
  }

  std::vector<std::string> names;
  names.reserve(targets.size());
  for (const StructureColumn* column : targets)
    names.push_back(dialect.quote_identifier(column->name));
  const std::string column_list = fmt::format("{}", fmt::join(names, ", "));

  InsertRowsStatement statement;
  statement.sql = dialect.multi_row_insert(dialect.table_reference(object), column_list, tuples);
  statement.params = std::move(builder.params);
  statement.rows = rows.size();
  return statement;
}

// With 2100 parameters and 10 columns the parameter limit allows 210 rows, and a row limit of 1000
// leaves that as it is. With 60000 parameters it would be 6000, cut to 1000 by the row limit and
// then to 500.
std::size_t insert_rows_per_statement(const SqlDialect& dialect, std::size_t column_count) {
  const std::size_t by_parameters =
      dialect.max_parameters() / std::max<std::size_t>(column_count, 1);
  const std::size_t rows = std::min(dialect.max_insert_rows(), by_parameters);
  // More columns than parameters divide to 0; the lower bound still gives one row, so a caller
  // stepping by this count always moves on.
  return std::clamp<std::size_t>(rows, 1, kMaxInsertBatchRows);
}

}  // namespace cv
