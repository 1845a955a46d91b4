// The catalog steps of the DuckDB engine: the executor they run on, the
// tables-and-views query every table or view lookup wraps, the node of one
// of its rows, the lookup of one object and the "no longer exists" error.
//
// Every step runs its statements through a CatalogExecutor, so the steps
// take nothing that only a local connection supplies. Nothing here caches:
// each call reads the catalog again. Names are always bound, never spliced.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <duckdb.h>

#include "core/catalog_rows.hpp"
#include "core/engine/records.hpp"
#include "core/error.hpp"
#include "core/records/object_ref.hpp"

namespace cv::duckdb {

// Runs one catalog statement with text parameters bound to its placeholders in order and
// answers every row, each value an optional text.
class CatalogExecutor {
 public:
  virtual ~CatalogExecutor() = default;
  virtual Result<std::vector<CatalogRow>> query(std::string_view sql,
                                                std::span<const std::string> params) = 0;
};

// The executor of a local connection; the caller holds its lock.
class LocalCatalogExecutor final : public CatalogExecutor {
 public:
  explicit LocalCatalogExecutor(duckdb_connection conn) : conn_(conn) {}
  Result<std::vector<CatalogRow>> query(std::string_view sql,
                                        std::span<const std::string> params) override;

 private:
  duckdb_connection conn_;
};

// Schema, name, 'table' or 'view', the estimate as text, comment, database
// name: every attached database, DuckDB's internal views left out.
inline constexpr std::string_view kTablesAndViewsQuery =
    "SELECT schema_name, table_name, 'table' AS kind, CAST(estimated_size AS VARCHAR) AS estimate, "
    "comment, database_name FROM duckdb_tables() UNION ALL SELECT schema_name, view_name, 'view', "
    "NULL, comment, database_name FROM duckdb_views() WHERE NOT internal";

Result<std::optional<CatalogRow>> catalog_first_row(CatalogExecutor& executor, std::string_view sql,
                                                    std::span<const std::string> params);

// A table or view node of a row of kTablesAndViewsQuery in `database`.
ObjectNode table_node_from_row(std::string_view database, const CatalogRow& row);

// The object's row of kTablesAndViewsQuery by database, schema and name,
// whatever its kind. "A schema is required." without a schema.
Result<CatalogRow> find_object_row(CatalogExecutor& executor, const ObjectRef& object);

// "{} no longer exists." with the dialect's qualified name, kind not_found.
AppError object_gone_error(const ObjectRef& object);

AppError schema_required_error();

// The comment of a cell: absent when the cell is absent or empty.
std::optional<std::string> comment_of(const CatalogRow& row, std::size_t index);

}  // namespace cv::duckdb
