// Multi-row INSERT statements for imports and the inserts of a data compare:
// one statement carries a batch of rows in the engine's own multi-row form,
// and the batch size follows the dialect's parameter and row limits.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/engine/records.hpp"
#include "core/error.hpp"
#include "core/records/object_ref.hpp"
#include "core/sql/grid_filter.hpp"

namespace cv {

class SqlDialect;

// One row of values, one per target column; an absent value is NULL.
using InsertRow = std::vector<std::optional<std::string>>;

// Most rows one statement carries, whatever the dialect allows.
inline constexpr std::size_t kMaxInsertBatchRows = 500;

struct InsertRowsStatement {
  std::string sql;
  BoundValues params;  // empty with literals
  std::size_t rows = 0;
};

// The kind of the cell each value of a row was read from (none: a value
// given as text, which takes the column's own conversion).
using InsertKinds = std::vector<std::optional<CellKind>>;

// One INSERT of `rows` into the named columns of `object`. Placeholders are
// numbered row by row, left to right. `kinds`, when given, holds one entry
// per row, so that a value read from another table keeps its kind where a
// column holds values of any class (SQLite). Fails (invalid_input) with
// "Unknown column `{}`." before any row is read, and with "import row width
// does not match the column mapping" for a row of the wrong width.
Result<InsertRowsStatement> build_insert_rows(const SqlDialect& dialect, const ObjectRef& object,
                                              const TableStructure& structure,
                                              std::span<const std::string> columns,
                                              std::span<const InsertRow> rows,
                                              bool inline_literals,
                                              BinaryValues binary = BinaryValues::as_text,
                                              std::span<const InsertKinds> kinds = {});

// Rows per statement for `column_count` columns: the smaller of the
// dialect's row limit and its parameter limit divided by the columns (0
// columns count as 1), kept between 1 and 500.
std::size_t insert_rows_per_statement(const SqlDialect& dialect, std::size_t column_count);

}  // namespace cv
