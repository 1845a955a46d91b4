// Catalog steps shared by the tree, structure, definition and model reads.
#include "engines/sqlite/catalog.hpp"

#include <fmt/format.h>

#include "core/dialect/forms.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "engines/sqlite/internal/access.hpp"

namespace cv::sqlite {
namespace {

// SQLite's own object names begin with these prefixes, already escaped for
// LIKE with a backslash.
constexpr std::string_view kInternalPrefixes[] = {"sqlite\\_"};

}  // namespace

Result<std::vector<CatalogRow>> LocalCatalogExecutor::query(std::string_view sql,
                                                            std::span<const std::string> params) {
  return run_catalog_query(db_, sql, params);
}

// The two layers keep failure and absence apart: an error means the query failed, an empty
// optional that it ran and found no row. The executor reads all rows first, so the SQL should
// narrow the result itself.
Result<std::optional<CatalogRow>> catalog_first_row(CatalogExecutor& executor,
                                                    std::string_view sql,
                                                    std::span<const std::string> params) {
  Result<std::vector<CatalogRow>> rows = executor.query(sql, params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return std::optional<CatalogRow>{};
  return std::optional<CatalogRow>(std::move(rows->front()));
}

std::string sqlite_master_of(std::string_view schema) {
  return fmt::format("{}.sqlite_master", quote_identifier_double(schema));
}

// An executor that hides more overrides this. The views must outlive the call, as the default's
// static array does.
std::span<const std::string_view> CatalogExecutor::hidden_prefixes() const {
  return kInternalPrefixes;
}

Result<std::vector<std::string>> CatalogExecutor::schema_names() { return attached_databases(*this); }

// The column goes into the SQL as it stands, so pass fixed text only. Callers put the result after
// AND, so at least one prefix is needed. The default gives name NOT LIKE 'sqlite\_%' ESCAPE '\';
// without the escape, _ would match any character and hide sqliteXlog too.
std::string internal_name_filter(const CatalogExecutor& executor, std::string_view column) {
  std::string out;
  for (std::string_view prefix : executor.hidden_prefixes()) {
    if (!out.empty()) out += " AND ";
    out += fmt::format("{} NOT LIKE '{}%' ESCAPE '\\'", column, prefix);
  }
  return out;
}

Result<std::vector<std::string>> attached_databases(CatalogExecutor& executor) {
  Result<std::vector<CatalogRow>> rows =
      executor.query("SELECT name FROM pragma_database_list ORDER BY seq", {});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<std::string> names;
  for (const CatalogRow& row : *rows) {
    std::string name = row_text_or_empty(row, 0);
    // Only temp costs an extra query; main and the attached schemas are listed even when empty.
    if (name == "temp") {
      // temp exists on every connection; it is shown only once it holds
      // something.
      Result<std::int64_t> count = count_tables_and_views(executor, name);
      if (!count) return std::unexpected(std::move(count.error()));
      if (*count == 0) continue;
    }
    names.push_back(std::move(name));
  }
  return names;
}

Result<std::int64_t> count_tables_and_views(CatalogExecutor& executor, std::string_view schema) {
  const std::string sql =
      fmt::format("SELECT count(*) FROM {} WHERE type IN ('table', 'view') AND {}",
                  sqlite_master_of(schema), internal_name_filter(executor, "name"));
  Result<std::optional<CatalogRow>> row = catalog_first_row(executor, sql, {});
  if (!row) return std::unexpected(std::move(row.error()));
  // No row counts as zero, but a failed query is passed on, so attached_databases does not hide
  // temp because of an error.
  if (!*row) return 0;
  return row_int(**row, 0).value_or(0);
}

RowEstimates stat1_row_estimates(CatalogExecutor& executor, std::string_view schema) {
  // stat is text whose first number is the row count, and the cast reads just that: "1000 10 1"
  // becomes 1000. A table has one row per index, and a partial index counts fewer rows, so the
  // largest is taken.
  const std::string sql =
      fmt::format("SELECT tbl, max(CAST(stat AS INTEGER)) FROM {}.sqlite_stat1 GROUP BY tbl",
                  quote_identifier_double(schema));
  RowEstimates estimates;
  Result<std::vector<CatalogRow>> rows = executor.query(sql, {});
  // Most schemas have no statistics table until ANALYZE runs.
  if (!rows) return estimates;
  for (const CatalogRow& row : *rows) {
    const std::optional<std::int64_t> estimate = row_int(row, 1);
    // A table without a readable number gets no entry, so callers can tell unknown from zero.
    if (!estimate) continue;
    estimates[row_text_or_empty(row, 0)] = *estimate;
  }
  return estimates;
}

std::optional<std::int64_t> object_row_estimate(CatalogExecutor& executor,
                                                const ObjectRef& object) {
  // Reads the statistics of the whole schema for one name. For many objects, call
  // stat1_row_estimates once and look them up.
  const RowEstimates estimates = stat1_row_estimates(executor, object.database);
  const auto it = estimates.find(object.name);
  if (it == estimates.end()) return std::nullopt;
  return it->second;
}

AppError object_gone_error(const ObjectRef& object) {
  return AppError::not_found(
      fmt::format("{} no longer exists.", sqlite_dialect().qualified_name(object)));
}

}  // namespace cv::sqlite
