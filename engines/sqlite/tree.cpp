// The object tree, object search and row estimates.
#include "engines/sqlite/tree.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/sql/grid_filter.hpp"

namespace cv::sqlite {
namespace {

// Estimates travel unsigned; a negative count is no estimate.
std::optional<std::uint64_t> as_estimate(std::optional<std::int64_t> value) {
  // The sign is checked before the cast, because -1 would otherwise turn into
  // 18446744073709551615. Zero remains an estimate.
  if (!value || *value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*value);
}

ObjectNode node(ObjectKind kind, std::string database, std::string name) {
  ObjectNode out;
  out.ref.kind = kind;
  out.ref.database = std::move(database);
  out.ref.name = std::move(name);
  return out;
}

// A schema's row_estimate carries its number of tables and views, not of rows. One schema whose
// count fails fails the whole listing.
Result<std::vector<ObjectNode>> read_schemas(CatalogExecutor& executor) {
  Result<std::vector<std::string>> schemas = executor.schema_names();
  if (!schemas) return std::unexpected(std::move(schemas.error()));
  std::vector<ObjectNode> nodes;
  for (std::string& schema : *schemas) {
    Result<std::int64_t> count = count_tables_and_views(executor, schema);
    if (!count) return std::unexpected(std::move(count.error()));
    // Kind, database and name all identify the schema here: both strings are its name, which is
    // why read_children may pass a database node's name on as the schema.
    ObjectNode out = node(ObjectKind::database, schema, schema);
    out.row_estimate = as_estimate(*count);
    out.expandable = true;
    out.current = schema == "main";
    nodes.push_back(std::move(out));
  }
  return nodes;
}

Result<std::vector<ObjectNode>> read_tables(CatalogExecutor& executor, const std::string& schema) {
  // The estimates of the whole schema are fetched once and looked up by name below, instead of one
  // query per table. They come as a plain map without an error, so only the listing query can fail
  // this call.
  const RowEstimates estimates = stat1_row_estimates(executor, schema);
  // 'table' sorts before 'view', so ordering by type puts the tables first.
  const std::string sql = fmt::format(
      "SELECT name, type FROM {} WHERE type IN ('table', 'view') AND {} ORDER BY type, name",
      sqlite_master_of(schema), internal_name_filter(executor, "name"));
  Result<std::vector<CatalogRow>> rows = executor.query(sql, {});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<ObjectNode> nodes;
  nodes.reserve(rows->size());
  for (const CatalogRow& row : *rows) {
    const bool view = row_text(row, 1) == "view";
    ObjectNode out = node(view ? ObjectKind::view : ObjectKind::table, schema,
                          row_text_or_empty(row, 0));
    // A name without an entry keeps an absent estimate, which differs from an estimate of 0.
    if (const auto it = estimates.find(out.ref.name); it != estimates.end()) {
      out.row_estimate = as_estimate(it->second);
    }
    out.expandable = !view;
    nodes.push_back(std::move(out));
  }
  return nodes;
}

Result<std::vector<ObjectNode>> read_table_children(CatalogExecutor& executor,
                                                    const ObjectRef& table) {
  // For an index or a trigger, tbl_name is the table it belongs to. The underscore is escaped
  // because LIKE takes a bare one as any character. The table's name is bound as ?1, so quotes in
  // it need no care; the schema cannot be bound and goes into the text through sqlite_master_of. A
  // table that does not exist matches no row and gives an empty list.
  const std::string sql = fmt::format(
      "SELECT name, type FROM {} WHERE tbl_name = ?1 AND type IN ('index', 'trigger') AND name "
      "NOT LIKE 'sqlite\\_autoindex%' ESCAPE '\\' ORDER BY type, name",
      sqlite_master_of(table.database));
  const std::string params[] = {table.name};
  Result<std::vector<CatalogRow>> rows = executor.query(sql, params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<ObjectNode> nodes;
  nodes.reserve(rows->size());
  for (const CatalogRow& row : *rows) {
    const bool index = row_text(row, 1) == "index";
    ObjectNode out = node(index ? ObjectKind::index : ObjectKind::trigger, table.database,
                          row_text_or_empty(row, 0));
    // Index and trigger nodes carry their table here, while tables and views leave the parent
    // absent.
    out.ref.parent = table.name;
    nodes.push_back(std::move(out));
  }
  return nodes;
}

}  // namespace

Result<std::vector<ObjectNode>> read_children(CatalogExecutor& executor,
                                              const std::optional<ObjectRef>& parent) {
  if (!parent) return read_schemas(executor);
  switch (parent->kind) {
    case ObjectKind::database:
      return read_tables(executor, parent->name);
    case ObjectKind::table:
      return read_table_children(executor, *parent);
    // Views, indexes and triggers are answered without a query.
    default:
      return std::vector<ObjectNode>{};
  }
}

Result<std::vector<ObjectNode>> search_catalog(CatalogExecutor& executor, std::string_view text,
                                               std::uint32_t limit) {
  // The text is escaped first, so its own % and _ match literally and only the outer two % are
  // wildcards. An empty text gives %%, which matches every name.
  const std::string pattern[] = {fmt::format("%{}%", escape_like_pattern(text))};
  // No schema needs to deliver more rows than the caller can receive: a limit of 3 reads at most 3
  // per schema, a limit of 5000 at most 1000.
  const std::uint32_t per_schema = std::min(limit, kSearchLimitPerSchema);
  Result<std::vector<std::string>> schemas = executor.schema_names();
  if (!schemas) return std::unexpected(std::move(schemas.error()));
  std::vector<ObjectNode> nodes;
  for (const std::string& schema : *schemas) {
    const std::string sql = fmt::format(
        "SELECT name, type FROM {} WHERE type IN ('table', 'view') AND {} AND name LIKE ?1 "
        "ESCAPE '\\' ORDER BY length(name), name LIMIT {}",
        sqlite_master_of(schema), internal_name_filter(executor, "name"), per_schema);
    Result<std::vector<CatalogRow>> rows = executor.query(sql, pattern);
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (const CatalogRow& row : *rows) {
      const bool view = row_text(row, 1) == "view";
      ObjectNode out = node(view ? ObjectKind::view : ObjectKind::table, schema,
                            row_text_or_empty(row, 0));
      out.expandable = !view;
      nodes.push_back(std::move(out));
    }
  }
  // Each schema was capped on its own, so the sum can still exceed `limit`. Cutting at the end
  // favours the schemas listed first: with two matches in each of three schemas and a limit of 3,
  // the first gives two and the second one.
  if (nodes.size() > limit) nodes.resize(limit);
  return nodes;
}

ObjectSummary read_object_summary(CatalogExecutor& executor, const ObjectRef& object) {
  ObjectSummary summary;
  summary.row_estimate = as_estimate(object_row_estimate(executor, object));
  return summary;
}

}  // namespace cv::sqlite
