// A whole schema in two statements: relations with their columns, then the
// schema's foreign keys.
#include <fmt/format.h>

#include "engines/oracle/catalog.hpp"
#include "engines/oracle/catalog_query.hpp"
#include "engines/oracle/structure.hpp"

namespace cv::oracle {

namespace {

// Applied after reading: relations past this count are cut from the model, while the query itself
// is bounded by the row cap below.
constexpr std::size_t kMaxTables = 2000;
// Bounds the column query, which gives one row for each column of each relation.
constexpr std::size_t kMaxColumnRows = 40000;

}  // namespace

// Builds the model from one sorted result plus a second read for the foreign keys; an error in
// either read discards the whole model.
Result<SchemaModel> read_oracle_schema_model(Connection& c, const std::string& schema, const std::string& database) {
  // The sort by object name, then column id, is what lets the loop below group rows without a
  // lookup. The EXISTS subquery answers Y for a column that belongs to the table's primary key.
  const std::string sql = fmt::format(
      "SELECT o.object_name, o.object_type, c.column_name, c.data_type, c.data_length, c.data_precision, "
      "c.data_scale, c.nullable, c.char_length, c.char_used, CASE WHEN EXISTS (SELECT 1 FROM all_constraints k JOIN "
      "all_cons_columns kc ON kc.owner = k.owner AND kc.constraint_name = k.constraint_name WHERE k.owner = c.owner "
      "AND k.table_name = c.table_name AND k.constraint_type = 'P' AND kc.column_name = c.column_name) THEN 'Y' ELSE "
      "'N' END FROM ({} AND o.owner = :1) o JOIN all_tab_columns c ON c.owner = o.owner AND c.table_name = "
      "o.object_name ORDER BY o.object_name, c.column_id FETCH FIRST {} ROWS ONLY",
      relation_listing("all_objects o"), kMaxColumnRows);
  Result<std::vector<CatalogRow>> rows = oracle_catalog_rows(c, sql, {schema});
  if (!rows) return std::unexpected(std::move(rows.error()));
  SchemaModel model;
  for (const CatalogRow& row : *rows) {
    const std::string name = row_text_or_empty(row, 0);
    // Rows of one relation are adjacent, so comparing with the last table is enough: names A, A, B
    // give two tables, the first with two columns.
    if (model.tables.empty() || model.tables.back().object.name != name) {
      SchemaTable table;
      table.object = ObjectRef{oracle_object_kind(row_text_or_empty(row, 1)), database, schema, name, std::nullopt};
      model.tables.push_back(std::move(table));
    }
    // The type reader takes the layout of the table structure's row.
    const CatalogRow typed = {row_text(row, 2), row_text(row, 3), row_text(row, 4), row_text(row, 5), row_text(row, 6),
                              std::nullopt,      std::nullopt,      std::nullopt,      std::nullopt,      std::nullopt,
                              row_text(row, 8), row_text(row, 9)};
    SchemaColumn column;
    column.name = row_text_or_empty(row, 2);
    column.data_type = oracle_type_text(typed);
    column.nullable = row_bool(row, 7);
    column.primary_key = row_bool(row, 10);
    model.tables.back().columns.push_back(std::move(column));
  }
  // With 2300 relations read, the last 300 in name order are dropped.
  if (model.tables.size() > kMaxTables) {
    model.tables.resize(kMaxTables);
    model.truncated = true;
  } else {
    // A full result cannot tell whether more rows existed, so exactly 40000 rows also count as
    // truncated.
    model.truncated = rows->size() >= kMaxColumnRows;
  }
  Result<std::vector<ForeignKeyInfo>> fks = read_oracle_foreign_keys(c, database, "k.owner = :1", {schema});
  if (!fks) return std::unexpected(std::move(fks.error()));
  model.foreign_keys = std::move(*fks);
  return model;
}

// Without a schema the signed-in user's own is read. The work runs on a catalog connection, so it
// does not wait for the editor's running statement.
Result<SchemaModel> oracle_schema_model(OracleSession& session, const std::optional<std::string>& schema) {
  const std::string name = schema.value_or(session.server_info().user);
  const std::string database = session.server_info().database;
  SchemaModel model;
  Result<void> done = run_catalog_task(*session.pool(), [&](Connection& c) -> Result<void> {
    Result<SchemaModel> read = read_oracle_schema_model(c, name, database);
    if (!read) return std::unexpected(std::move(read.error()));
    // The task can return only success or an error, so the model leaves through the captured
    // variable.
    model = std::move(*read);
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return model;
}

}  // namespace cv::oracle
