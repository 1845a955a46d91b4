// Grid read statements: page, count, export, cell and compare reads.
#include "core/sql/grid_read.hpp"

#include <vector>

#include <fmt/format.h>

#include "core/dialect/sql_dialect.hpp"
#include "core/sql/mongo_grid.hpp"

namespace cv {

namespace {

// Builds the SQL text and bound values of the grid's reads; nothing is run here. The page and
// export reads share build_select_statement, which joins select list, WHERE and ORDER BY and
// reports whether the last two are present; the page then adds its limit. The count, cell and
// compare reads write their own SELECT around the same build_where_clause. One StatementBuilder
// serves one statement: the WHERE clause is built against it, and its params are moved out beside
// the SQL. Page, count and cell reads turn to the mongo_ builders before any SQL is made. An error
// ends the build and goes back to the caller.
std::string select_item(const SqlDialect& dialect, const StructureColumn& column) {
  std::string quoted = dialect.quote_identifier(column.name);
  if (!column.needs_select_expression) return quoted;
  // The alias gives the result column its plain name back, which name_declared_types later matches
  // on. On Vertica a marked `shape` becomes ST_AsText("shape") AS "shape".
  return fmt::format("{} AS {}", dialect.select_expression(quoted, column.data_type), quoted);
}

AppError read_error(std::string_view message) { return AppError::invalid_input(message); }

}  // namespace

std::string build_select_list(const SqlDialect& dialect, std::span<const StructureColumn> columns) {
  // A structure without columns still has to give a valid SELECT, so the list falls back to the
  // star.
  if (columns.empty()) return "*";
  std::vector<std::string> items;
  items.reserve(columns.size());
  for (const StructureColumn& column : columns) items.push_back(select_item(dialect, column));
  return fmt::format("{}", fmt::join(items, ", "));
}

void name_declared_types(std::span<ColumnMeta> columns, const TableStructure& structure) {
  for (ColumnMeta& column : columns) {
    for (const StructureColumn& declared : structure.columns) {
      // Names are compared exactly, case included. A result column that the structure lacks runs
      // through the loop and keeps the type it came with.
      if (declared.name != column.name) continue;
      if (declared.needs_select_expression) column.type_name = declared.data_type;
      // The first declared column of that name decides, marked or not, so the search ends here
      // even when nothing was changed.
      break;
    }
  }
}

Result<SelectStatement> build_select_statement(const SqlDialect& dialect, const ObjectRef& object,
                                               const TableStructure& structure,
                                               const RowFilter& filter,
                                               const std::optional<SortSpec>& sort) {
  StatementBuilder builder(dialect, false);
  // The filter is built before the sort is looked at, so a bad filter is reported even when the
  // sort column is unknown too.
  Result<std::string> where = build_where_clause(builder, structure, filter);
  if (!where) return std::unexpected(std::move(where.error()));

  std::string order;
  if (sort) {
    // The sort column must equal a structure column exactly: `Note` is refused where the table has
    // `note`.
    bool known = false;
    for (const StructureColumn& column : structure.columns)
      known = known || column.name == sort->column;
    if (!known) {
      return std::unexpected(read_error(fmt::format("Unknown sort column `{}`.", sort->column)));
    }
    // A sort the user chose is written even where can_sort() is false, as for Cassandra; only the
    // added tie-breakers below depend on it.
    order = fmt::format(" ORDER BY {} {}", dialect.quote_identifier(sort->column),
                        sort->descending ? "DESC" : "ASC");
    // Rows that tie on the sort column would come in any order, and a row
    // could then show on two pages or none; the row identity settles ties.
    if (dialect.can_sort()) {
      for (const std::string& name : structure.row_identity) {
        // The sort column is already in the clause, and SQL Server refuses a column listed twice
        // in ORDER BY. With the identity (id, code) and a sort on code ascending, MySQL gets ORDER
        // BY `code` ASC, `id`.
        if (name != sort->column) order += fmt::format(", {}", dialect.quote_identifier(name));
      }
    }
  } else if (!structure.row_identity.empty() && dialect.can_sort()) {
    // Without a chosen sort the identity columns alone order the rows, in the order the structure
    // lists them and with no direction written.
    std::vector<std::string> keys;
    for (const std::string& name : structure.row_identity)
      keys.push_back(dialect.quote_identifier(name));
    order = fmt::format(" ORDER BY {}", fmt::join(keys, ", "));
  }

  SelectStatement statement;
  // The WHERE and ORDER BY parts carry their own leading space and are empty when absent, so the
  // four pieces join without separators.
  statement.sql =
      fmt::format("SELECT {} FROM {}{}{}", build_select_list(dialect, structure.columns),
                  dialect.table_reference(object), *where, order);
  // The values can be taken only after build_where_clause has run on this builder, and they stay
  // in the order of its placeholders.
  statement.params = std::move(builder.params);
  // limit_offset needs this flag: SQL Server accepts OFFSET only after an ORDER BY, so an
  // unordered statement gets ORDER BY (SELECT NULL) there.
  statement.ordered = !order.empty();
  statement.filtered = !where->empty();
  return statement;
}

Result<GridQuery> build_page_query(const SqlDialect& dialect, const ObjectRef& object,
                                   const TableStructure& structure, const RowFilter& filter,
                                   const std::optional<SortSpec>& sort, std::uint64_t offset,
                                   std::uint32_t page_size) {
  // One row more than the page tells whether another page follows; counted
  // in 64 bits so the largest page size does not wrap to 0.
  const std::uint64_t rows = static_cast<std::uint64_t>(page_size) + 1;
  if (dialect.flavor() == Flavor::mongodb) {
    // The page statement below takes no filter argument, so this check must come first; otherwise
    // a filter could be dropped without notice.
    CV_TRY(check_no_mongo_filter(filter));
    Result<std::string> page = mongo_page_statement(dialect, object, structure, sort, offset, rows);
    if (!page) return std::unexpected(std::move(page.error()));
    return GridQuery{std::move(*page), {}};
  }
  Result<SelectStatement> select = build_select_statement(dialect, object, structure, filter, sort);
  if (!select) return std::unexpected(std::move(select.error()));
  // Offset and row count are written into the text by the dialect, so params holds the filter's
  // values alone.
  return GridQuery{dialect.limit_offset(select->sql, select->ordered, offset, rows),
                   std::move(select->params)};
}

Result<GridQuery> build_table_query(const SqlDialect& dialect, const ObjectRef& object,
                                    const TableStructure& structure, const RowFilter& filter,
                                    const std::optional<SortSpec>& sort) {
  Result<SelectStatement> select = build_select_statement(dialect, object, structure, filter, sort);
  if (!select) return std::unexpected(std::move(select.error()));
  // Every row the grid's filter keeps, read as the grid reads its pages:
  // Cassandra refuses a filter on a column that is no key unless filtering
  // is allowed.
  if (dialect.flavor() == Flavor::cql && select->filtered) select->sql += " ALLOW FILTERING";
  return GridQuery{std::move(select->sql), std::move(select->params)};
}

Result<GridQuery> build_count_query(const SqlDialect& dialect, const ObjectRef& object,
                                    const TableStructure& structure, const RowFilter& filter) {
  if (dialect.flavor() == Flavor::mongodb) {
    // The count statement gets only the object, so a filter has to be dealt with before it; a
    // count that ignored one would be wrong.
    CV_TRY(check_no_mongo_filter(filter));
    return GridQuery{mongo_count_statement(dialect, object), {}};
  }
  StatementBuilder builder(dialect, false);
  Result<std::string> where = build_where_clause(builder, structure, filter);
  if (!where) return std::unexpected(std::move(where.error()));
  // Cassandra refuses a filtered count as it refuses a filtered page,
  // unless filtering is allowed.
  const bool allow_filtering = dialect.flavor() == Flavor::cql && !where->empty();
  // No ORDER BY is written, as the result is a single row whatever order the table is read in.
  return GridQuery{fmt::format("SELECT count(*) FROM {}{}{}", dialect.table_reference(object), *where,
                               allow_filtering ? " ALLOW FILTERING" : ""),
                   std::move(builder.params)};
}

Result<GridQuery> build_cell_query(const SqlDialect& dialect, const ObjectRef& object,
                                   const TableStructure& structure,
                                   std::span<const ColumnValue> key, std::string_view column) {
  if (dialect.flavor() == Flavor::mongodb) {
    // This branch returns before the column and key checks below, so those cover the SQL dialects
    // only.
    Result<std::string> cell = mongo_cell_statement(dialect, object, structure, key, column);
    if (!cell) return std::unexpected(std::move(cell.error()));
    return GridQuery{std::move(*cell), {}};
  }
  Result<const StructureColumn*> target = require_column(structure.columns, column);
  if (!target) return std::unexpected(std::move(target.error()));
  // An empty filter yields no WHERE clause, so without this check an empty key would read
  // arbitrary rows of the table.
  if (key.empty()) return std::unexpected(read_error("A row key is required."));
  RowFilter by_key;
  // The key is turned into exact matches, so key columns are checked and bound like any filter. A
  // key of id 1 and code NULL gives "id" = $1::integer AND "code" IS NULL on PostgreSQL, with one
  // bound value.
  by_key.matches.assign(key.begin(), key.end());
  StatementBuilder builder(dialect, false);
  Result<std::string> where = build_where_clause(builder, structure, by_key);
  if (!where) return std::unexpected(std::move(where.error()));
  // The target points into structure.columns, so a span of length 1 over it reuses the select list
  // code, including the select expression of a marked column.
  const std::string sql =
      fmt::format("SELECT {} FROM {}{}", build_select_list(dialect, std::span(*target, 1)),
                  dialect.table_reference(object), *where);
  return GridQuery{dialect.limit_offset(sql, false, 0, 2), std::move(builder.params)};
}

Result<GridQuery> build_compare_query(const SqlDialect& dialect, const ObjectRef& object,
                                      const TableStructure& structure,
                                      std::span<const std::string> columns, std::size_t key_count,
                                      const RowFilter& filter,
                                      std::span<const std::optional<std::string>> key_matches, bool only,
                                      const std::vector<bool>& numbered_matches) {
  // Holds the columns in the caller's order, not the table's, because the key at index i below is
  // taken from resolved[i].
  std::vector<StructureColumn> resolved;
  resolved.reserve(columns.size());
  for (const std::string& name : columns) {
    Result<const StructureColumn*> column = require_column(structure.columns, name);
    if (!column) return std::unexpected(std::move(column.error()));
    resolved.push_back(**column);
  }
  // The upper bound keeps resolved[i] in range in the key loop, and the lower one makes sure ORDER
  // BY gets at least one term. One column with a key_count of 2 is refused.
  if (key_count == 0 || key_count > resolved.size()) {
    return std::unexpected(read_error("Choose at least one key column."));
  }
  StatementBuilder builder(dialect, false);
  Result<std::string> where = build_where_clause(builder, structure, filter);
  if (!where) return std::unexpected(std::move(where.error()));

  std::vector<std::string> order;
  std::string matches;
  for (std::size_t i = 0; i < key_count; ++i) {
    // key_matches may be shorter than the key list, or empty as by default; a key beyond its end
    // counts as having no match.
    const std::optional<std::string>* match = i < key_matches.size() ? &key_matches[i] : nullptr;
    const StructureColumn& key = resolved[i];
    // SQLite takes a name in ORDER BY for the select list's first: a key
    // read as digits (D1), which the engine turns back into an integer, is
    // ordered by its column, not by its text.
    const std::string quoted =
        key.needs_select_expression && dialect.flavor() == Flavor::sqlite
            ? fmt::format("{}.{}", dialect.table_reference(object), dialect.quote_identifier(key.name))
            : dialect.quote_identifier(key.name);
    // NULL keys first on every engine, whatever its own NULL order.
    if (key.nullable)
      order.push_back(fmt::format("CASE WHEN {} IS NULL THEN 0 ELSE 1 END", quoted));
    if (match != nullptr && match->has_value()) {
      // A key beyond the end of numbered_matches counts as a text match.
      const bool numbered = i < numbered_matches.size() && numbered_matches[i];
      // The match is an SQL expression and goes in as it stands. Its own type is passed as "text",
      // since key.data_type describes the column and not the expression.
      order.push_back(numbered ? **match : dialect.binary_order(**match, "text"));
      // Matches are returned without an alias, so a reader finds them by position after the
      // columns. If only the second key has one, it is the first extra column.
      matches += ", " + **match;
    } else {
      // What binary order means is up to the dialect and the type: PostgreSQL adds COLLATE "C" to
      // a text key and leaves an integer key alone.
      order.push_back(dialect.binary_order(quoted, key.data_type));
    }
  }
  return GridQuery{
      fmt::format("SELECT {}{} FROM {}{}{} ORDER BY {}", build_select_list(dialect, resolved), matches,
                  only ? "ONLY " : "", dialect.table_reference(object), *where, fmt::join(order, ", ")),
      std::move(builder.params)};
}

}  // namespace cv
