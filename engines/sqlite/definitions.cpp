// Definitions, dependencies, foreign keys and the schema model.
#include "engines/sqlite/definitions.hpp"

#include <fmt/format.h>

#include "core/dialect/sql_dialect.hpp"
#include "core/dialect/white_space.hpp"

namespace cv::sqlite {
namespace {

ObjectRef table_ref(std::string_view schema, std::string name) {
  ObjectRef ref;
  ref.kind = ObjectKind::table;
  ref.database.assign(schema);
  ref.name = std::move(name);
  return ref;
}

// NULL and "NO ACTION" (exactly) are the default rule and are left out.
std::optional<std::string> fk_rule(const CatalogRow& row, std::size_t index) {
  // A rule such as "CASCADE" is returned as it is.
  std::optional<std::string> rule = row_text(row, index);
  if (rule && *rule == "NO ACTION") return std::nullopt;
  return rule;
}

// Gives the word used in the type column of sqlite_master. Kinds without a value there give none,
// which read_object_definition turns into an error.
std::optional<std::string_view> definition_type_word(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::table:
      return "table";
    case ObjectKind::view:
      return "view";
    case ObjectKind::index:
      return "index";
    case ObjectKind::trigger:
      return "trigger";
    default:
      return std::nullopt;
  }
}

}  // namespace

Result<std::vector<std::string>> primary_key_column_names(CatalogExecutor& executor,
                                                          const ObjectRef& table) {
  const std::string params[] = {table.name, table.database};
  // pk is the column's place in the key, counted from 1, and 0 outside it. Ordering by it gives
  // key order: for PRIMARY KEY (b, a) the answer is b, a, whatever the order in the table. A table
  // without a key gives an empty list.
  Result<std::vector<CatalogRow>> rows = executor.query(
      "SELECT name FROM pragma_table_info(?1, ?2) WHERE pk > 0 ORDER BY pk", params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<std::string> names;
  names.reserve(rows->size());
  for (const CatalogRow& row : *rows) names.push_back(row_text_or_empty(row, 0));
  return names;
}

// Folds one row per key column into one record per key. Each row must hold owner, id, target
// table, column, target column, update rule and delete rule, in this order, and the rows of a key
// must be adjacent and sorted by seq, because only the previous row is compared.
Result<std::vector<ForeignKeyInfo>> build_foreign_keys(CatalogExecutor& executor,
                                                       std::string_view schema,
                                                       std::span<const CatalogRow> rows) {
  std::vector<ForeignKeyInfo> keys;
  std::string last_owner;
  std::string last_id;
  for (const CatalogRow& row : rows) {
    std::string owner = row_text_or_empty(row, 0);
    std::string id = row_text_or_empty(row, 1);
    // The ids start at 0 again in each table, so the owner is compared too. Otherwise key 0 of one
    // table would swallow key 0 of the next.
    if (keys.empty() || owner != last_owner || id != last_id) {
      ForeignKeyInfo key;
      key.name = fmt::format("{}_fk_{}", owner, id);
      key.source = table_ref(schema, owner);
      key.target = table_ref(schema, row_text_or_empty(row, 2));
      key.on_update = fk_rule(row, 5);
      key.on_delete = fk_rule(row, 6);
      keys.push_back(std::move(key));
      last_owner = std::move(owner);
      last_id = std::move(id);
    }
    // Source and target columns grow together, so position i in one list belongs to position i in
    // the other.
    keys.back().columns.push_back(row_text_or_empty(row, 3));
    keys.back().target_columns.push_back(row_text_or_empty(row, 4));
  }
  // Runs after the grouping, since the whole target list of a key is replaced at once. Each key
  // without named target columns costs one more query.
  for (ForeignKeyInfo& key : keys) {
    bool implicit = false;
    for (const std::string& column : key.target_columns) implicit = implicit || column.empty();
    if (!implicit) continue;
    // SQLite names no column when the key refers to the parent's primary key.
    Result<std::vector<std::string>> columns = primary_key_column_names(executor, key.target);
    if (!columns) return std::unexpected(std::move(columns.error()));
    // The parent's key order matches the order of the source columns. If the parent table does not
    // exist, the list becomes empty.
    key.target_columns = std::move(*columns);
  }
  return keys;
}

Result<std::vector<ForeignKeyInfo>> table_foreign_keys(CatalogExecutor& executor,
                                                       std::string_view schema,
                                                       std::string_view table) {
  // The table name is also selected as ?1, so the rows have the owner in front like those of
  // schema_foreign_keys and build_foreign_keys can take both.
  const std::string params[] = {std::string(table), std::string(schema)};
  Result<std::vector<CatalogRow>> rows = executor.query(
      "SELECT ?1, id, \"table\", \"from\", \"to\", on_update, on_delete FROM "
      "pragma_foreign_key_list(?1, ?2) ORDER BY id, seq",
      params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return build_foreign_keys(executor, schema, *rows);
}

Result<std::vector<ForeignKeyInfo>> schema_foreign_keys(CatalogExecutor& executor,
                                                        std::string_view schema) {
  const std::string sql = fmt::format(
      "SELECT m.name, f.id, f.\"table\", f.\"from\", f.\"to\", f.on_update, f.on_delete FROM {} "
      "m JOIN pragma_foreign_key_list(m.name, ?1) f WHERE m.type = 'table' AND {} ORDER BY "
      "m.name, f.id, f.seq",
      sqlite_master_of(schema), internal_name_filter(executor, "m.name"));
  const std::string params[] = {std::string(schema)};
  Result<std::vector<CatalogRow>> rows = executor.query(sql, params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return build_foreign_keys(executor, schema, *rows);
}

std::string join_quoted_identifiers(std::span<const std::string> names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ", ";
    out += sqlite_dialect().quote_if_needed(name);
  }
  return out;
}

// Callers add their own semicolon, so any at the end are dropped first: " CREATE TABLE t(x); "
// becomes "CREATE TABLE t(x)".
std::string normalize_definition(std::string_view sql) {
  std::string_view text = trim_unicode_white_space(sql);
  while (!text.empty() && text.back() == ';') text.remove_suffix(1);
  return std::string(text);
}

Result<std::string> read_object_definition(CatalogExecutor& executor, const ObjectRef& object) {
  const std::optional<std::string_view> type = definition_type_word(object.kind);
  if (!type) return std::unexpected(AppError::invalid_input("This object has no definition."));
  const std::string master = sqlite_master_of(object.database);
  const std::string params[] = {std::string(*type), object.name};
  Result<std::optional<CatalogRow>> row = catalog_first_row(
      executor, fmt::format("SELECT sql FROM {} WHERE type = ?1 AND name = ?2", master), params);
  if (!row) return std::unexpected(std::move(row.error()));
  // A row whose sql is NULL, as for the index SQLite makes by itself for a UNIQUE constraint, ends
  // in the same error as a missing row.
  if (!*row || !row_text(**row, 0)) return std::unexpected(object_gone_error(object));

  std::string text = normalize_definition(*row_text(**row, 0)) + ";\n";
  if (object.kind == ObjectKind::table) {
    // Indexes come before triggers because the order is by type name. Entries without sql are
    // skipped: those indexes come back with the CREATE TABLE statement itself.
    const std::string table[] = {object.name};
    Result<std::vector<CatalogRow>> parts = executor.query(
        fmt::format("SELECT sql FROM {} WHERE tbl_name = ?1 AND type IN ('index', 'trigger') AND "
                    "sql IS NOT NULL ORDER BY type, name",
                    master),
        table);
    if (!parts) return std::unexpected(std::move(parts.error()));
    for (const CatalogRow& part : *parts) {
      text += '\n';
      text += normalize_definition(row_text_or_empty(part, 0));
      text += ";\n";
    }
  }
  return text;
}

Result<ObjectDependencies> read_object_dependencies(CatalogExecutor& executor,
                                                    const ObjectRef& object) {
  ObjectDependencies out;
  // Other kinds, such as indexes and triggers, get an empty answer and no error, without a query.
  if (object.kind != ObjectKind::table && object.kind != ObjectKind::view &&
      object.kind != ObjectKind::materialized_view) {
    return out;
  }
  if (object.kind == ObjectKind::table) {
    Result<std::vector<ForeignKeyInfo>> keys =
        table_foreign_keys(executor, object.database, object.name);
    if (!keys) return std::unexpected(std::move(keys.error()));
    for (ForeignKeyInfo& key : *keys) {
      out.uses.push_back({std::move(key.target), "foreign key " + key.name});
    }
  }
  // SQLite lists foreign keys from the child's side only, so finding who refers to this object
  // means reading the keys of the whole schema. A table that refers to itself shows up in both
  // uses and used_by.
  Result<std::vector<ForeignKeyInfo>> all_keys = schema_foreign_keys(executor, object.database);
  if (!all_keys) return std::unexpected(std::move(all_keys.error()));
  for (ForeignKeyInfo& key : *all_keys) {
    if (key.target.name != object.name) continue;
    out.used_by.push_back({std::move(key.source), "foreign key " + key.name});
  }
  // A view or trigger uses the object when its text holds the name as a
  // whole word; the name is a GLOB pattern as it stands.
  const std::string sql = fmt::format(
      "SELECT name, type FROM {} WHERE type IN ('view', 'trigger') AND name <> ?1 AND (' ' || "
      "lower(sql) || ' ') GLOB ('*[^a-z0-9_]' || lower(?1) || '[^a-z0-9_]*') ORDER BY type, name",
      sqlite_master_of(object.database));
  // Spaces are put around the text so that a name at its very end still has a character after it
  // to match. For orders, "... from orders" matches, but "orders_old" does not, as _ counts as
  // part of a word. Both sides are in lower case, and name <> ?1 keeps a view from listing itself.
  const std::string params[] = {object.name};
  Result<std::vector<CatalogRow>> rows = executor.query(sql, params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (const CatalogRow& row : *rows) {
    // The query lets only views and triggers through, so whatever is not a view is a trigger.
    const bool view = row_text(row, 1) == "view";
    ObjectRef ref;
    ref.kind = view ? ObjectKind::view : ObjectKind::trigger;
    ref.database = object.database;
    ref.name = row_text_or_empty(row, 0);
    out.used_by.push_back({std::move(ref), view ? "view" : "trigger"});
  }
  return out;
}

Result<SchemaModel> read_schema_model(CatalogExecutor& executor, std::string_view database) {
  const std::string schema = database.empty() ? std::string("main") : std::string(database);
  // The limit counts column rows, not tables, so it bounds the work even for very wide tables.
  // When it strikes, the last table may lack some of its columns.
  const std::string sql = fmt::format(
      "SELECT m.name, m.type, p.name, p.type, p.\"notnull\", p.pk FROM {} m JOIN "
      "pragma_table_info(m.name, ?1) p WHERE m.type IN ('table', 'view') AND {} ORDER BY m.name, "
      "p.cid LIMIT {}",
      sqlite_master_of(schema), internal_name_filter(executor, "m.name"), kSchemaModelColumnRows);
  const std::string params[] = {schema};
  Result<std::vector<CatalogRow>> rows = executor.query(sql, params);
  if (!rows) return std::unexpected(std::move(rows.error()));

  SchemaModel model;
  for (const CatalogRow& row : *rows) {
    std::string table = row_text_or_empty(row, 0);
    // A new table starts when the name changes. This works because the rows are sorted by table
    // name and then by column position.
    if (model.tables.empty() || model.tables.back().object.name != table) {
      SchemaTable entry;
      entry.object.kind = row_text(row, 1) == "view" ? ObjectKind::view : ObjectKind::table;
      entry.object.database = schema;
      entry.object.name = std::move(table);
      model.tables.push_back(std::move(entry));
    }
    SchemaColumn column;
    column.name = row_text_or_empty(row, 2);
    column.data_type = row_text_or_empty(row, 3);
    const std::optional<std::int64_t> pk = row_int(row, 5);
    column.primary_key = pk && *pk > 0;
    // A key column counts as not nullable whatever its notnull flag says: notnull 0 with pk 1
    // gives false, notnull 0 with pk 0 gives true.
    column.nullable = !row_bool(row, 4) && !column.primary_key;
    model.tables.back().columns.push_back(std::move(column));
  }
  // Tables beyond the limit are dropped from the end, so the first ones by name stay.
  if (model.tables.size() > kSchemaModelTables) {
    model.tables.resize(kSchemaModelTables);
    model.truncated = true;
  } else {
    // A result of exactly the limit counts as cut, because it looks the same as one that was
    // stopped there.
    model.truncated = rows->size() >= kSchemaModelColumnRows;
  }
  // The keys are read for the whole schema, whatever was cut above, so a key may name a table that
  // is not in model.tables.
  Result<std::vector<ForeignKeyInfo>> keys = schema_foreign_keys(executor, schema);
  if (!keys) return std::unexpected(std::move(keys.error()));
  model.foreign_keys = std::move(*keys);
  return model;
}

}  // namespace cv::sqlite
