// The schema model of a PostgreSQL-family database: tables with their
// columns and primary-key membership, and the foreign keys, in two queries.
#include <fmt/format.h>

#include <array>

#include "engines/postgres/catalog/redshift.hpp"
#include "engines/postgres/catalog/relation.hpp"
#include "engines/postgres/catalog/rows.hpp"
#include "engines/postgres/catalog/tree.hpp"

namespace cv::postgres::catalog {
namespace {

constexpr std::int64_t kMaxTables = 2000;
// Limits column rows over the whole model, not per table.
constexpr std::int64_t kMaxColumnRows = 40000;

// With $1 NULL the second branch yields NULL, so the first decides and system schemas are left
// out. With a name given the second branch decides, so a system schema can still be read by asking
// for it. The backslash makes the underscore literal; without it, LIKE would match any character
// there.
constexpr std::string_view kSchemaCondition =
    "(($1::text IS NULL AND n.nspname NOT LIKE 'pg\\_%' AND n.nspname <> 'information_schema') OR "
    "n.nspname = $1)";
constexpr std::string_view kRedshiftSchemaCondition =
    "(($1::text IS NULL AND substr(n.nspname, 1, 3) <> 'pg_' AND n.nspname NOT IN "
    "('information_schema', "
    "'catalog_history')) OR n.nspname = $1)";

// The search goes on after the inserted text. That matters here because "tn.nspname" itself
// contains "n.nspname": starting again at the same place would find it forever.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Groups rows (schema, table, relkind, column, type, nullable[, primary])
// into tables, a new table at each change of schema or table.
Result<std::vector<SchemaTable>> group_columns(const TextResult& result,
                                               const std::string& database,
                                               bool has_primary_column) {
  std::vector<SchemaTable> tables;
  for (const TextRow& row : result.rows) {
    Result<std::string> schema = text_at(row, 0);
    Result<std::string> table = text_at(row, 1);
    Result<std::string> relkind = text_at(row, 2);
    if (!schema || !table || !relkind) return std::unexpected(unreadable_answer());
    // Only the last table is compared, so the rows must arrive sorted by schema and table. Rows of
    // one table that were split by another would produce two entries.
    if (tables.empty() || tables.back().object.schema != *schema ||
        tables.back().object.name != *table) {
      SchemaTable entry;
      entry.object.kind = relation_kind(*relkind);
      entry.object.database = database;
      entry.object.schema = std::move(*schema);
      entry.object.name = std::move(*table);
      tables.push_back(std::move(entry));
    }
    // A table without columns comes as one row whose column is NULL.
    if (!opt_text_at(row, 3)) continue;
    Result<std::string> column = text_at(row, 3);
    Result<std::string> type = text_at(row, 4);
    Result<bool> nullable = bool_at(row, 5);
    // Without the seventh column the flag starts as false and the caller fills it in, as
    // redshift_model does from the constraints.
    Result<bool> primary = has_primary_column ? bool_at(row, 6) : Result<bool>(false);
    if (!column || !type || !nullable || !primary) return std::unexpected(unreadable_answer());
    tables.back().columns.push_back(
        SchemaColumn{std::move(*column), std::move(*type), *nullable, *primary});
  }
  return tables;
}

// Cuts the table list and sets the truncated flag. 2001 tables become 2000 and are flagged.
// Otherwise the flag depends on the row count, since a result of exactly 40000 rows cannot be told
// from one that the limit cut. Foreign keys are not trimmed, so a key may name a table that is
// absent from the list.
void apply_cap(SchemaModel& model, std::size_t column_rows) {
  if (model.tables.size() > static_cast<std::size_t>(kMaxTables)) {
    model.tables.resize(static_cast<std::size_t>(kMaxTables));
    model.truncated = true;
  } else {
    model.truncated = column_rows == static_cast<std::size_t>(kMaxColumnRows);
  }
}

Result<SchemaModel> postgres_model(CatalogClient& client, const std::string& database,
                                   const std::optional<std::string>& schema, ServerFamily family,
                                   bool legacy) {
  // The table limit sits inside the WITH part so that it counts tables and not column rows. The
  // column conditions belong to the LEFT JOIN: in a WHERE clause they would remove the NULL row
  // that stands for a table without columns. Both ORDER BY clauses matter, the inner one for which
  // tables are kept and the outer one for group_columns.
  const std::string columns_sql = fmt::format(
      "WITH rels AS (SELECT c.oid, n.nspname, c.relname, c.relkind FROM pg_class c JOIN "
      "pg_namespace n ON n.oid = "
      "c.relnamespace WHERE c.relkind IN {} AND {} AND {} ORDER BY n.nspname, c.relname LIMIT $2) "
      "SELECT "
      "r.nspname::text, r.relname::text, r.relkind::text, a.attname::text, format_type(a.atttypid, "
      "a.atttypmod), "
      "NOT a.attnotnull, EXISTS (SELECT 1 FROM pg_index x WHERE x.indrelid = r.oid AND "
      "x.indisprimary AND "
      "a.attnum = ANY(x.indkey)) FROM rels r LEFT JOIN pg_attribute a ON a.attrelid = r.oid AND "
      "a.attnum > 0 AND NOT "
      "a.attisdropped ORDER BY r.nspname, r.relname, a.attnum LIMIT $3",
      kRelationKinds, partition_filter(family, legacy), kSchemaCondition);
  // The order follows $1, $2 and $3 in the statement. One table more than the cap is requested, so
  // that apply_cap can tell a full list from an overfull one.
  const std::array<TextValue, 3> params = {opt_text_param(schema), int_param(kMaxTables + 1),
                                           int_param(kMaxColumnRows)};
  Result<TextResult> columns = client.query(columns_sql, params);
  if (!columns) return std::unexpected(std::move(columns.error()));
  SchemaModel model;
  Result<std::vector<SchemaTable>> tables = group_columns(*columns, database, true);
  if (!tables) return std::unexpected(std::move(tables.error()));
  model.tables = std::move(*tables);

  // The schema condition is written for the alias n, while this statement calls the schema of the
  // owning table tn, so the alias is rewritten before the text is joined.
  const std::string keys_sql =
      fmt::format("{}{} ORDER BY tn.nspname, t.relname, c.conname", kForeignKeySelect,
                  replace_all(std::string(kSchemaCondition), "n.nspname", "tn.nspname"));
  const std::array<TextValue, 1> key_params = {opt_text_param(schema)};
  Result<TextResult> keys = client.query(keys_sql, key_params);
  if (!keys) return std::unexpected(std::move(keys.error()));
  for (const TextRow& row : keys->rows) {
    Result<ForeignKeyInfo> key = read_foreign_key_row(row, database);
    // One unreadable key row fails the whole model, whereas redshift_model leaves out a foreign
    // key that it cannot parse.
    if (!key) return std::unexpected(std::move(key.error()));
    model.foreign_keys.push_back(std::move(*key));
  }
  // The raw row count is passed because the grouped tables no longer show whether the row limit
  // was reached.
  apply_cap(model, columns->rows.size());
  return model;
}

Result<SchemaModel> redshift_model(CatalogClient& client, const std::string& database,
                                   const std::optional<std::string>& schema) {
  // The inner join to pg_attribute means that a relation without columns gives no row and does not
  // appear. There is no table limit in this statement; apply_cap cuts the list afterwards.
  // Primary-key membership is missing from the columns and comes from the constraint definitions
  // read next.
  const std::string columns_sql = fmt::format(
      "SELECT n.nspname::text, c.relname::text, c.relkind::text, a.attname::text, "
      "format_type(a.atttypid, "
      "a.atttypmod)::text, NOT a.attnotnull FROM pg_class c JOIN pg_namespace n ON n.oid = "
      "c.relnamespace JOIN "
      "pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped WHERE "
      "c.relkind IN ('r', 'v') "
      "AND {} ORDER BY 1, 2, a.attnum LIMIT $2",
      kRedshiftSchemaCondition);
  const std::array<TextValue, 2> params = {opt_text_param(schema), int_param(kMaxColumnRows)};
  Result<TextResult> columns = client.query(columns_sql, params);
  if (!columns) return std::unexpected(std::move(columns.error()));
  const std::string constraints_sql = fmt::format(
      "SELECT n.nspname::text, c.relname::text, k.conname::text, k.contype::text, "
      "pg_get_constraintdef(k.oid)::text "
      "FROM pg_constraint k JOIN pg_class c ON c.oid = k.conrelid JOIN pg_namespace n ON n.oid = "
      "c.relnamespace "
      "WHERE k.contype IN ('p', 'f') AND {} ORDER BY 1, 2, 3",
      kRedshiftSchemaCondition);
  const std::array<TextValue, 1> key_params = {opt_text_param(schema)};
  Result<TextResult> constraints = client.query(constraints_sql, key_params);
  if (!constraints) return std::unexpected(std::move(constraints.error()));

  // The schema is stored with the table name because tables in different schemas can share a name.
  struct PrimaryKey {
    std::string schema;
    std::string table;
    std::vector<std::string> columns;
  };
  std::vector<PrimaryKey> primary_keys;
  SchemaModel model;
  for (const TextRow& row : constraints->rows) {
    Result<std::string> key_schema = text_at(row, 0);
    Result<std::string> table = text_at(row, 1);
    Result<std::string> name = text_at(row, 2);
    Result<std::string> type = text_at(row, 3);
    Result<std::string> definition = text_at(row, 4);
    if (!key_schema || !table || !name || !type || !definition)
      return std::unexpected(unreadable_answer());
    // The column names are taken from the definition text, starting at its first parenthesis: for
    // "PRIMARY KEY (a, b)" the parser receives "(a, b)". A definition without a parenthesis leaves
    // the list empty and marks no column.
    if (*type == "p") {
      const std::size_t open = definition->find('(');
      std::vector<std::string> key_columns;
      if (open != std::string::npos)
        key_columns = parse_identifier_list(std::string_view(*definition).substr(open));
      primary_keys.push_back(PrimaryKey{*key_schema, *table, std::move(key_columns)});
      continue;
    }
    const ObjectRef source{ObjectKind::table, database, *key_schema, *table, std::nullopt};
    // A definition that does not parse as a foreign key is skipped and the rest of the model is
    // still returned.
    if (std::optional<ForeignKeyInfo> key =
            parse_foreign_key(*definition, source, database, *name)) {
      model.foreign_keys.push_back(std::move(*key));
    }
  }
  Result<std::vector<SchemaTable>> tables = group_columns(*columns, database, false);
  if (!tables) return std::unexpected(std::move(tables.error()));
  model.tables = std::move(*tables);
  // The keys were collected before the tables existed, so they are matched here by schema, table
  // and column name. A key over a and b marks both columns.
  for (SchemaTable& table : model.tables) {
    // Redshift lists views and tables only.
    if (table.object.kind != ObjectKind::view) table.object.kind = ObjectKind::table;
    for (SchemaColumn& column : table.columns) {
      for (const PrimaryKey& key : primary_keys) {
        if (key.schema != table.object.schema || key.table != table.object.name) continue;
        for (const std::string& name : key.columns) {
          if (name == column.name) column.primary_key = true;
        }
      }
    }
  }
  apply_cap(model, columns->rows.size());
  return model;
}

}  // namespace

// Picks the reader by server family and passes on the first error it meets. The shared pointer
// stays in this scope, so the client outlives the queries made through the reference.
Result<SchemaModel> read_schema_model(CatalogSource& source, std::string_view database,
                                      const std::optional<std::string>& schema) {
  Result<std::shared_ptr<CatalogClient>> client = source.client(database);
  if (!client) return std::unexpected(std::move(client.error()));
  // The client is requested with the name as it was passed, even when empty. The name stored in
  // the model's objects then falls back to the database the server reports, so they do not carry
  // an empty one.
  const std::string name = database.empty() ? source.server_info().database : std::string(database);
  if (source.family() == ServerFamily::redshift) return redshift_model(**client, name, schema);
  return postgres_model(**client, name, schema, source.family(), source.legacy_server());
}

}  // namespace cv::postgres::catalog
