// The explorer's catalog reads.
#include "engines/duckdb/tree.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/sql/grid_filter.hpp"

namespace cv::duckdb {
namespace {

// Reads the object tree one level at a time: read_children picks a query by the kind of the
// parent, and the references in the nodes it returns serve as parents for the next call. Group
// nodes tie two steps together, since the names that schema_members gives them are the ones
// group_members accepts. Counts arrive as text and pass through here, where a missing or negative
// number becomes no value. A failed query ends the read and its error goes to the caller
// unchanged. Search and summary share the row layout of the table and view listing.
std::optional<std::uint64_t> count_of(const CatalogRow& row, std::size_t index) {
  const std::optional<std::int64_t> value = row_int(row, index);
  if (!value || *value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*value);
}

// Fills in the reference alone; callers add counts, comments, the parent and the expandable flag
// as their level needs them.
ObjectNode node(ObjectKind kind, std::string database, std::optional<std::string> schema,
                std::string name) {
  ObjectNode out;
  out.ref.kind = kind;
  out.ref.database = std::move(database);
  out.ref.schema = std::move(schema);
  out.ref.name = std::move(name);
  return out;
}

Result<std::vector<ObjectNode>> databases(CatalogExecutor& executor, std::string_view current) {
  // The comparison with current_database() is false for the current database, and false sorts
  // before true, so that one comes first and the rest follow by name.
  Result<std::vector<CatalogRow>> rows = executor.query(
      "SELECT database_name, CAST((SELECT count(*) FROM duckdb_tables() t WHERE t.database_name = "
      "d.database_name) AS VARCHAR) FROM duckdb_databases() d WHERE NOT internal ORDER BY "
      "database_name <> current_database(), database_name",
      {});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<ObjectNode> out;
  for (const CatalogRow& row : *rows) {
    const std::string name = row_text_or_empty(row, 0);
    ObjectNode n = node(ObjectKind::database, name, std::nullopt, name);
    // For a database this is the number of its tables, not of rows; views are left out.
    n.row_estimate = count_of(row, 1);
    n.expandable = true;
    n.current = name == current;
    out.push_back(std::move(n));
  }
  return out;
}

Result<std::vector<ObjectNode>> schemas(CatalogExecutor& executor, const ObjectRef& database) {
  const std::string params[] = {database.name};
  // The count adds tables and views that are not internal: 6 tables and 2 views give 8. Sequences
  // and functions do not enter it. The same false-before-true ordering puts main first.
  Result<std::vector<CatalogRow>> rows = executor.query(
      "SELECT schema_name, CAST((SELECT count(*) FROM duckdb_tables() t WHERE t.database_name = "
      "s.database_name AND t.schema_name = s.schema_name) + (SELECT count(*) FROM duckdb_views() v "
      "WHERE NOT v.internal AND v.database_name = s.database_name AND v.schema_name = "
      "s.schema_name) AS VARCHAR), comment FROM duckdb_schemas() s WHERE database_name = ? AND "
      "schema_name NOT IN ('information_schema', 'pg_catalog') ORDER BY schema_name <> 'main', "
      "schema_name",
      params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<ObjectNode> out;
  for (const CatalogRow& row : *rows) {
    const std::string name = row_text_or_empty(row, 0);
    ObjectNode n = node(ObjectKind::schema, database.name, name, name);
    n.row_estimate = count_of(row, 1);
    n.comment = comment_of(row, 2);
    n.expandable = true;
    out.push_back(std::move(n));
  }
  return out;
}

Result<std::vector<ObjectNode>> schema_members(CatalogExecutor& executor, const ObjectRef& schema) {
  // A reference to a schema carries the schema's name in name, not in schema, so that is the field
  // bound here.
  const std::string params[] = {schema.database, schema.name};
  Result<std::vector<CatalogRow>> rows = executor.query(
      fmt::format("SELECT * FROM ({}) WHERE database_name = ? AND schema_name = ? ORDER BY kind, "
                  "table_name",
                  kTablesAndViewsQuery),
      params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<ObjectNode> out;
  for (const CatalogRow& row : *rows) out.push_back(table_node_from_row(schema.database, row));

  // The placeholders are positional and each of the two counts needs its own pair, hence the
  // repeated values.
  const std::string count_params[] = {schema.database, schema.name, schema.database, schema.name};
  Result<std::optional<CatalogRow>> counts = catalog_first_row(
      executor,
      "SELECT CAST((SELECT count(*) FROM duckdb_sequences() WHERE database_name = ? AND "
      "schema_name = ?) AS VARCHAR), CAST((SELECT count(*) FROM duckdb_functions() WHERE NOT "
      "internal AND database_name = ? AND schema_name = ?) AS VARCHAR)",
      count_params);
  if (!counts) return std::unexpected(std::move(counts.error()));
  if (*counts) {
    // The order must match the columns of the count query: column 0 counts sequences, column 1
    // functions.
    const char* groups[] = {"sequences", "functions"};
    for (std::size_t i = 0; i < 2; ++i) {
      const std::optional<std::uint64_t> members = count_of(**counts, i);
      // A group without members, or without a usable count, is not shown at all.
      if (!members || *members == 0) continue;
      ObjectNode group = node(ObjectKind::group, schema.database, schema.name, groups[i]);
      group.row_estimate = members;
      group.expandable = true;
      out.push_back(std::move(group));
    }
  }
  return out;
}

Result<std::vector<ObjectNode>> table_indexes(CatalogExecutor& executor, const ObjectRef& table) {
  // Checked before the query, because the schema is dereferenced for the parameters.
  if (!table.schema) return std::unexpected(schema_required_error());
  const std::string params[] = {table.database, *table.schema, table.name};
  Result<std::vector<CatalogRow>> rows = executor.query(
      "SELECT index_name FROM duckdb_indexes() WHERE database_name = ? AND schema_name = ? AND "
      "table_name = ? ORDER BY index_name",
      params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<ObjectNode> out;
  for (const CatalogRow& row : *rows) {
    ObjectNode n = node(ObjectKind::index, table.database, table.schema, row_text_or_empty(row, 0));
    // An index is found under its table, so the reference keeps the table's name as parent.
    n.ref.parent = table.name;
    out.push_back(std::move(n));
  }
  return out;
}

Result<std::vector<ObjectNode>> group_members(CatalogExecutor& executor, const ObjectRef& group) {
  if (!group.schema) return std::unexpected(schema_required_error());
  ObjectKind kind = ObjectKind::sequence;
  std::string_view sql;
  // The name selects the query and is never put into the SQL; any other name is refused as invalid
  // input.
  if (group.name == "sequences") {
    sql = "SELECT sequence_name, comment FROM duckdb_sequences() WHERE database_name = ? AND "
          "schema_name = ? ORDER BY 1";
  } else if (group.name == "functions") {
    kind = ObjectKind::function;
    // Overloads of a function have a row each, and DISTINCT folds them into one node per name. The
    // NULL stands in the comment's place, so the loop below can read column 1 for both queries.
    sql = "SELECT DISTINCT function_name, NULL FROM duckdb_functions() WHERE NOT internal AND "
          "database_name = ? AND schema_name = ? ORDER BY 1";
  } else {
    return std::unexpected(AppError::invalid_input(fmt::format("Unknown group `{}`.", group.name)));
  }
  const std::string params[] = {group.database, *group.schema};
  Result<std::vector<CatalogRow>> rows = executor.query(sql, params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<ObjectNode> out;
  for (const CatalogRow& row : *rows) {
    ObjectNode n = node(kind, group.database, group.schema, row_text_or_empty(row, 0));
    n.comment = comment_of(row, 1);
    out.push_back(std::move(n));
  }
  return out;
}

}  // namespace

Result<std::vector<ObjectNode>> read_children(CatalogExecutor& executor,
                                              const std::optional<ObjectRef>& parent,
                                              std::string_view current_database) {
  // No parent means the root of the tree, the one level that needs the current database's name.
  if (!parent) return databases(executor, current_database);
  switch (parent->kind) {
    case ObjectKind::database:
      return schemas(executor, *parent);
    case ObjectKind::schema:
      return schema_members(executor, *parent);
    case ObjectKind::table:
      return table_indexes(executor, *parent);
    case ObjectKind::group:
      return group_members(executor, *parent);
    // Views, indexes, sequences and functions are leaves: they answer with an empty list, not an
    // error.
    default:
      return std::vector<ObjectNode>{};
  }
}

Result<std::vector<ObjectNode>> search_catalog(CatalogExecutor& executor, std::string_view text,
                                               std::uint32_t limit) {
  // A larger request is cut to the maximum without an error. The limit is a plain number by then
  // and can be formatted into the SQL.
  const std::uint32_t clamped = std::min(limit, kMaxSearchResults);
  // The surrounding % lets the text match anywhere in a name. The escaping works together with the
  // ESCAPE clause below, so both must use the same character.
  const std::string params[] = {fmt::format("%{}%", escape_like_pattern(text))};
  Result<std::vector<CatalogRow>> rows = executor.query(
      fmt::format("SELECT * FROM ({}) WHERE table_name ILIKE ? ESCAPE '\\' ORDER BY "
                  "length(table_name), table_name LIMIT {}",
                  kTablesAndViewsQuery, clamped),
      params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<ObjectNode> out;
  // A search spans databases, so each row supplies its own database name from column 5, whereas
  // schema_members takes it from the parent.
  for (const CatalogRow& row : *rows) out.push_back(table_node_from_row(row_text_or_empty(row, 5), row));
  return out;
}

Result<ObjectSummary> read_object_summary(CatalogExecutor& executor, const ObjectRef& object) {
  Result<CatalogRow> row = find_object_row(executor, object);
  if (!row) return std::unexpected(std::move(row.error()));
  ObjectSummary summary;
  // An object without a usable estimate still gives a summary, with the value left empty; only a
  // failed lookup is an error.
  summary.row_estimate = count_of(*row, 3);
  return summary;
}

}  // namespace cv::duckdb
