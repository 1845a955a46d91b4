// The catalog steps.
#include "engines/duckdb/catalog.hpp"

#include <fmt/format.h>

#include "core/dialect/sql_dialect.hpp"
#include "engines/duckdb/internal/library.hpp"

namespace cv::duckdb {

// Runs catalog statements through an executor and turns their text rows into nodes, comments and
// errors. A lookup goes from find_object_row through catalog_first_row to the executor, and a
// failed query is handed up as it is. A missing row travels as an empty optional until
// find_object_row makes it a not-found error.
Result<std::vector<CatalogRow>> LocalCatalogExecutor::query(std::string_view sql,
                                                            std::span<const std::string> params) {
  std::vector<std::optional<std::string>> bound(params.begin(), params.end());
  return query_text_rows(conn_, sql, bound);
}

Result<std::optional<CatalogRow>> catalog_first_row(CatalogExecutor& executor, std::string_view sql,
                                                    std::span<const std::string> params) {
  Result<std::vector<CatalogRow>> rows = executor.query(sql, params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::optional<CatalogRow>{};
  return std::optional<CatalogRow>(std::move(rows->front()));
}

std::optional<std::string> comment_of(const CatalogRow& row, std::size_t index) {
  std::optional<std::string> text = row_text(row, index);
  if (text && text->empty()) return std::nullopt;
  return text;
}

ObjectNode table_node_from_row(std::string_view database, const CatalogRow& row) {
  ObjectNode node;
  // An absent kind cell compares unequal to "view", so such a row becomes a table.
  const bool view = row_text(row, 2) == std::optional<std::string>("view");
  node.ref.kind = view ? ObjectKind::view : ObjectKind::table;
  node.ref.name = row_text_or_empty(row, 1);
  node.ref.schema = row_text_or_empty(row, 0);
  node.ref.database = std::string(database);
  // A negative estimate is dropped before the cast, which would turn -1 into 18446744073709551615.
  if (const std::optional<std::int64_t> estimate = row_int(row, 3); estimate && *estimate >= 0) {
    node.row_estimate = static_cast<std::uint64_t>(*estimate);
  }
  node.comment = comment_of(row, 4);
  node.expandable = !view;
  return node;
}

AppError schema_required_error() { return AppError::invalid_input("A schema is required."); }

AppError object_gone_error(const ObjectRef& object) {
  return AppError::not_found(
      fmt::format("{} no longer exists.", duckdb_dialect().qualified_name(object)));
}

Result<CatalogRow> find_object_row(CatalogExecutor& executor, const ObjectRef& object) {
  // Checked first because the schema is dereferenced for the parameters below.
  if (!object.schema) return std::unexpected(schema_required_error());
  // The query is wrapped because it is a UNION ALL: a condition appended to it directly would
  // filter the views alone.
  const std::string sql = fmt::format(
      "SELECT * FROM ({}) WHERE database_name = ? AND schema_name = ? AND table_name = ?",
      kTablesAndViewsQuery);
  // The order must follow the three placeholders.
  const std::string params[] = {object.database, *object.schema, object.name};
  Result<std::optional<CatalogRow>> row = catalog_first_row(executor, sql, params);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(object_gone_error(object));
  return std::move(**row);
}

}  // namespace cv::duckdb
