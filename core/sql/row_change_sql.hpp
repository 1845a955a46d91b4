// The INSERT, UPDATE and DELETE statements of grid edits, checked against the
// table's key: values bound for saving, or written as literals for the
// preview shown before saving. Rows are addressed by the row identity, never
// by position. Every failure is an invalid_input error with only the message;
// the first failing change ends the whole batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/records.hpp"
#include "core/error.hpp"
#include "core/records/grid.hpp"
#include "core/records/object_ref.hpp"
#include "core/sql/grid_filter.hpp"

namespace cv {

class SqlDialect;

inline constexpr std::size_t kMaxChangesPerBatch = 10000;

// One change as a statement: the rows it must change (always 1), its text and
// its bound values (empty with literals).
struct ChangeStatement {
  std::optional<std::uint64_t> expected_rows;
  std::string sql;
  BoundValues params;
};

// The statement of one change. `object` is the edited table; for full-row
// matching the caller hands in a structure whose row identity is the full
// row key.
Result<ChangeStatement> row_change_sql(const SqlDialect& dialect, const ObjectRef& object,
                                       const TableStructure& structure, const RowChange& change,
                                       bool inline_literals,
                                       BinaryValues binary = BinaryValues::as_text,
                                       bool number_literals = false, bool typed_numbers = false);

// The statements of a batch for saving, in change order, each expecting 1
// changed row.
Result<std::vector<PlannedStatement>> build_row_change_statements(
    const SqlDialect& dialect, const ObjectRef& object, const TableStructure& structure,
    std::span<const RowChange> changes);

// The statements of the batch with literals, as `as_sent` turns them into
// the text the engine sends (none: each followed by ";" and a line feed).
// A value the language has no literal for stays a placeholder; the
// statement is then preceded by one comment line per such value, in order,
// naming what Save binds to it ("-- parameter 1: {"B":"AP8="}").
Result<std::string> preview_row_changes(
    const SqlDialect& dialect, const ObjectRef& object, const TableStructure& structure,
    std::span<const RowChange> changes,
    const std::function<std::string(std::span<const std::string>)>& as_sent = {});

// The object must be a table with a row identity, and the batch hold 1 to
// 10000 changes.
[[nodiscard]] Result<void> check_change_batch(const ObjectRef& object,
                                              const TableStructure& structure,
                                              std::size_t change_count);

// The key must name exactly the row identity's columns (in any order); a NULL
// key value only for a nullable column.
[[nodiscard]] Result<void> check_row_key(const TableStructure& structure,
                                         std::span<const ColumnValue> key);

// Each written column must exist, be editable and be written once.
[[nodiscard]] Result<void> check_set_columns(std::span<const StructureColumn> columns,
                                             std::span<const ColumnValue> values);

// "{} = {}" per key column (bound or literal), "{} IS NULL" for a NULL key
// value, joined with " AND ".
Result<std::string> build_key_condition(StatementBuilder& builder,
                                        std::span<const StructureColumn> columns,
                                        std::span<const ColumnValue> key);

// The expression of one written value: its typed placeholder (NULL bound as
// an absent parameter), or its literal, "NULL" when absent; `read_as` as
// StatementBuilder::bind takes it.
std::string push_value_or_literal(StatementBuilder& builder, std::string_view type_name,
                                  const std::optional<std::string>& value,
                                  std::optional<CellKind> read_as = std::nullopt);

// The change statement as apply_changes takes it.
PlannedStatement to_planned_statement(ChangeStatement statement);

}  // namespace cv
