// The statements that read a table for the grid: a page, the row count, the
// whole filtered table for an export, one cell, and one side of a data
// compare. Built once for every SQL engine from the table's structure, the
// user's filter and sort, and the session's dialect; values are always bound,
// never pasted. Every failure is an invalid_input error with only the message.
#pragma once

#include <cstddef>
#include <cstdint>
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

// A statement and its bound values, in placeholder order.
struct GridQuery {
  std::string sql;
  BoundValues params;
};

// A SELECT of the table and whether it carries an ORDER BY.
struct SelectStatement {
  std::string sql;
  BoundValues params;
  bool ordered = false;
  // It holds a WHERE clause.
  bool filtered = false;
};

// The select list of the columns: their quoted names, "*" when there are
// none; a column the engine reads through text as "{expression} AS {name}".
std::string build_select_list(const SqlDialect& dialect, std::span<const StructureColumn> columns);

// A read's columns that the structure reads through the dialect's select
// expression come back typed as what the expression made (text); each is
// named by its declared type again, as the structure names it.
void name_declared_types(std::span<ColumnMeta> columns, const TableStructure& structure);

// SELECT of all columns of `object` with the filter and an ORDER BY: the
// sort when one is given ("Unknown sort column `{}`." when the table lacks
// it), followed by the other row identity columns where the dialect can
// sort, so that pages are stable; else the row identity where the dialect
// can sort, else none.
Result<SelectStatement> build_select_statement(const SqlDialect& dialect, const ObjectRef& object,
                                               const TableStructure& structure,
                                               const RowFilter& filter,
                                               const std::optional<SortSpec>& sort);

// One page: `page_size` + 1 rows after `offset`, so the caller can tell
// whether another page follows.
Result<GridQuery> build_page_query(const SqlDialect& dialect, const ObjectRef& object,
                                   const TableStructure& structure, const RowFilter& filter,
                                   const std::optional<SortSpec>& sort, std::uint64_t offset,
                                   std::uint32_t page_size);

// The whole filtered table, sorted as a page would be, without paging.
Result<GridQuery> build_table_query(const SqlDialect& dialect, const ObjectRef& object,
                                    const TableStructure& structure, const RowFilter& filter,
                                    const std::optional<SortSpec>& sort);

Result<GridQuery> build_count_query(const SqlDialect& dialect, const ObjectRef& object,
                                    const TableStructure& structure, const RowFilter& filter);

// One column of the row the key names, limited to 2 rows so that a key
// matching several rows shows. Fails with "Unknown column `{}`." or "A row
// key is required.".
Result<GridQuery> build_cell_query(const SqlDialect& dialect, const ObjectRef& object,
                                   const TableStructure& structure,
                                   std::span<const ColumnValue> key, std::string_view column);

// The ordered read of one compare side: the named columns (key columns
// first), ordered by the first `key_count` of them with NULL keys first and
// text keys in binary order. Fails with "Choose at least one key column."
// when `key_count` is 0 or exceeds the columns.
// `key_matches`, where given, holds for each key an expression of the
// engine's that is alike for the values its comparison holds equal (a
// collation's weights), or none: the read orders such a key by it and
// returns it after the columns, one per key that has one.
// `only`: a PostgreSQL table read as ONLY itself, without the rows of the
// tables that inherit from it.
// `numbered_matches`, per key, whether its match is a number, ordered as
// one; the others are texts, ordered by their bytes.
Result<GridQuery> build_compare_query(const SqlDialect& dialect, const ObjectRef& object,
                                      const TableStructure& structure,
                                      std::span<const std::string> columns, std::size_t key_count,
                                      const RowFilter& filter,
                                      std::span<const std::optional<std::string>> key_matches = {},
                                      bool only = false,
                                      const std::vector<bool>& numbered_matches = {});

}  // namespace cv
