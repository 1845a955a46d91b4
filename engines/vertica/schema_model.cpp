/*
 * Reads Vertica's v_catalog tables over a connection leased from the session and turns the rows
 * into a schema model or into one object's dependencies. The model is built in two passes: column
 * rows are grouped into tables, then each schema's constraints mark primary keys and add foreign
 * keys. Dependencies combine the constraints of the object's own schema, foreign keys from other
 * schemas and view references. The first failing query ends either function with its error, so no
 * partial result is returned.
 */
#include "engines/vertica/schema_model.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/catalog_rows.hpp"
#include "engines/vertica/structure.hpp"

namespace cv::vertica {

namespace {

// The first placeholder takes the schema filter, the second the row limit. The ordering matters:
// it keeps a table's columns next to each other, which the grouping in catalog_schema_model
// depends on. View columns are reported as nullable throughout.
constexpr std::string_view kColumns =
    "SELECT c.schema, c.name, c.kind, c.column_name, c.data_type, c.nullable FROM ( SELECT table_schema AS schema, "
    "table_name AS name, 'TABLE' AS kind, column_name, data_type, is_nullable AS nullable, ordinal_position FROM "
    "v_catalog.columns UNION ALL SELECT table_schema, table_name, 'VIEW', column_name, data_type, true, "
    "ordinal_position FROM v_catalog.view_columns ) c JOIN v_catalog.schemata s ON s.schema_name = c.schema WHERE {} "
    "ORDER BY c.schema, c.name, c.ordinal_position LIMIT {}";
// DISTINCT folds a key over several columns into one row. The last condition leaves out the
// object's own schema, whose keys are found through the constraint rows.
constexpr std::string_view kCrossSchemaKeys =
    "SELECT DISTINCT table_schema, table_name, constraint_name FROM v_catalog.foreign_keys WHERE "
    "reference_table_schema = ? AND reference_table_name = ? AND table_schema <> ?";
// Matches the object on either side; the caller tells the direction from the first two columns.
constexpr std::string_view kViews =
    "SELECT table_schema, table_name, reference_table_schema, reference_table_name FROM v_catalog.view_tables WHERE "
    "(table_schema = ? AND table_name = ?) OR (reference_table_schema = ? AND reference_table_name = ?)";
// Counts column rows, not tables.
constexpr std::size_t kModelRows = 40000;
constexpr std::size_t kModelTables = 2000;

ObjectRef table_ref(const std::string& database, std::string schema, std::string name,
                    ObjectKind kind = ObjectKind::table) {
  return ObjectRef{kind, database, std::move(schema), std::move(name), std::nullopt};
}

}  // namespace

Result<SchemaModel> catalog_schema_model(VerticaSession& session, const std::string& database,
                                         const std::optional<std::string>& schema) {
  // The lease must outlive `c`, which refers to the connection it holds.
  Result<VerticaSession::CatalogLease> lease = session.acquire_catalog_connection();
  if (!lease) return std::unexpected(std::move(lease.error()));
  VerticaConnection& c = lease->connection();
  // The database name only labels the returned references; the queries do not filter by it.
  const std::string d = database.empty() ? session.server_info().database : database;
  std::vector<std::string> params;
  // The parameter count must follow the filter chosen below: one for "c.schema = ?", none for the
  // system-schema filter.
  if (schema) params.push_back(*schema);
  Result<std::vector<TextRowValues>> rows = query_all(
      c, fmt::format(fmt::runtime(kColumns), schema ? "c.schema = ?" : "NOT s.is_system_schema", kModelRows), params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  SchemaModel model;
  std::vector<std::string> schemas;
  for (const TextRowValues& row : *rows) {
    const std::string sch = row_text_or_empty(row, 0);
    const std::string nm = row_text_or_empty(row, 1);
    if (std::find(schemas.begin(), schemas.end(), sch) == schemas.end()) schemas.push_back(sch);
    // A new table starts when the name or schema differs from the last one. Both are compared
    // because a.t can be followed directly by b.t.
    if (model.tables.empty() || model.tables.back().object.name != nm || model.tables.back().object.schema != sch) {
      SchemaTable table;
      table.object =
          table_ref(d, sch, nm, row_text_or_empty(row, 2) == "VIEW" ? ObjectKind::view : ObjectKind::table);
      model.tables.push_back(std::move(table));
    }
    SchemaColumn column;
    column.name = row_text_or_empty(row, 3);
    column.data_type = row_text_or_empty(row, 4);
    column.nullable = row_bool(row, 5);
    // Stays false until the constraint pass below finds the column in a primary key.
    column.primary_key = false;
    model.tables.back().columns.push_back(std::move(column));
  }
  for (const std::string& sch : schemas) {
    Result<std::vector<TextRowValues>> constraint_rows = load_constraint_rows(c, sch, std::nullopt);
    if (!constraint_rows) return std::unexpected(std::move(constraint_rows.error()));
    for (const CatalogConstraint& k : group_constraint_rows(*constraint_rows)) {
      if (k.constraint_type == "f") {
        // A foreign key that cannot be converted is skipped and does not fail the model.
        if (std::optional<ForeignKeyInfo> fk = foreign_key_from_constraint(d, sch, k)) {
          model.foreign_keys.push_back(std::move(*fk));
        }
      } else if (k.constraint_type == "p") {
        for (SchemaTable& table : model.tables) {
          if (table.object.schema != sch || table.object.name != k.table) continue;
          for (SchemaColumn& column : table.columns) {
            // Every column of a composite key is marked: a key over (a, b) sets the flag on both.
            if (std::find(k.columns.begin(), k.columns.end(), column.name) != k.columns.end()) {
              column.primary_key = true;
            }
          }
          // The grouping leaves one entry per schema and name, so the search can stop at the first
          // match.
          break;
        }
      }
    }
  }
  // Exactly 2000 tables are kept whole; with 2001 the last is dropped and the model is marked
  // truncated.
  if (model.tables.size() > kModelTables) {
    model.tables.resize(kModelTables);
    model.truncated = true;
  } else {
    // A full 40000 rows counts as truncated, since the LIMIT hides whether more existed. The last
    // table may then lack columns.
    model.truncated = rows->size() >= kModelRows;
  }
  return model;
}

Result<ObjectDependencies> catalog_dependencies(VerticaSession& session, const ObjectRef& object) {
  Result<VerticaSession::CatalogLease> lease = session.acquire_catalog_connection();
  if (!lease) return std::unexpected(std::move(lease.error()));
  ObjectDependencies out;
  // Other kinds get an empty result, not an error, and this comes before the schema check so they
  // need no schema.
  if (object.kind != ObjectKind::table && object.kind != ObjectKind::view &&
      object.kind != ObjectKind::materialized_view) {
    return out;
  }
  if (!object.schema) return std::unexpected(AppError::invalid_input("A schema is required."));
  VerticaConnection& c = lease->connection();
  const std::string& s = *object.schema;
  const std::string& n = object.name;
  const std::string& d = object.database;
  // Loaded without a table filter, because a key that points at this object belongs to another
  // table's constraints.
  Result<std::vector<TextRowValues>> constraint_rows = load_constraint_rows(c, s, std::nullopt);
  if (!constraint_rows) return std::unexpected(std::move(constraint_rows.error()));
  for (const CatalogConstraint& k : group_constraint_rows(*constraint_rows)) {
    if (k.constraint_type != "f" || !k.reference) continue;
    const std::string relation = fmt::format("foreign key {}", k.name);
    // These two checks are independent, so a table whose key references itself appears in both
    // lists.
    if (k.table == n) out.uses.push_back({table_ref(d, k.reference->first, k.reference->second), relation});
    if (k.reference->first == s && k.reference->second == n) out.used_by.push_back({table_ref(d, s, k.table), relation});
  }
  // The values fill the placeholders by position: referenced schema, referenced name, then the
  // schema to exclude.
  Result<std::vector<TextRowValues>> cross = query_all(c, kCrossSchemaKeys, {s, n, s});
  if (!cross) return std::unexpected(std::move(cross.error()));
  for (const TextRowValues& row : *cross) {
    out.used_by.push_back({table_ref(d, row_text_or_empty(row, 0), row_text_or_empty(row, 1)),
                           fmt::format("foreign key {}", row_text_or_empty(row, 2))});
  }
  Result<std::vector<TextRowValues>> views = query_all(c, kViews, {s, n, s, n});
  if (!views) return std::unexpected(std::move(views.error()));
  for (const TextRowValues& row : *views) {
    // When the object is the view in the row, the other side is something it uses; otherwise the
    // row's view depends on the object.
    if (row_text_or_empty(row, 0) == s && row_text_or_empty(row, 1) == n) {
      out.uses.push_back({table_ref(d, row_text_or_empty(row, 2), row_text_or_empty(row, 3)), "view"});
    } else {
      out.used_by.push_back(
          {table_ref(d, row_text_or_empty(row, 0), row_text_or_empty(row, 1), ObjectKind::view), "view"});
    }
  }
  return out;
}

}  // namespace cv::vertica
