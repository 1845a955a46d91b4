// The catalog steps of the SQLite family: the query executor they run on,
// the name of a schema's catalog table, the filter that hides SQLite's own
// objects, the attached schemas, table counts, row estimates from
// sqlite_stat1 and the "no longer exists" error.
//
// Every step runs its statements through a CatalogExecutor, so the same
// steps read a local file (LocalCatalogExecutor on a connection the caller
// has locked) or a database behind a remote transport. Nothing here caches:
// each call reads the catalog again.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/catalog_rows.hpp"
#include "core/error.hpp"
#include "core/records/object_ref.hpp"

struct sqlite3;

namespace cv::sqlite {

// Runs one catalog statement with its text parameters bound to ?1, ?2, ...
// and answers every row, each value as an optional text (NULL absent).
// Failures come back as the engine's error records.
class CatalogExecutor {
 public:
  virtual ~CatalogExecutor() = default;
  virtual Result<std::vector<CatalogRow>> query(std::string_view sql,
                                                std::span<const std::string> params) = 0;
  // The name prefixes of objects the catalog hides, escaped for LIKE with a
  // backslash. Default: SQLite's own ("sqlite\_").
  virtual std::span<const std::string_view> hidden_prefixes() const;
  // The schemas shown. Default: attached_databases.
  virtual Result<std::vector<std::string>> schema_names();
};

// The executor of a local connection. The caller holds the connection's
// lock for as long as the executor is used.
class LocalCatalogExecutor final : public CatalogExecutor {
 public:
  explicit LocalCatalogExecutor(sqlite3* db) : db_(db) {}
  Result<std::vector<CatalogRow>> query(std::string_view sql,
                                        std::span<const std::string> params) override;

 private:
  sqlite3* db_;
};

// The first row of a query, none when it has no row.
Result<std::optional<CatalogRow>> catalog_first_row(CatalogExecutor& executor,
                                                    std::string_view sql,
                                                    std::span<const std::string> params);

// "{}.sqlite_master" with the schema in double quotes (inner quotes doubled).
std::string sqlite_master_of(std::string_view schema);

// "{column} NOT LIKE '{prefix}%' ESCAPE '\'" for each hidden prefix of the
// executor, joined with " AND ".
std::string internal_name_filter(const CatalogExecutor& executor, std::string_view column);

// The schemas of the connection: "main", then "temp" when it holds a table
// or view, then the attached ones in SQLite's order.
Result<std::vector<std::string>> attached_databases(CatalogExecutor& executor);

// Tables and views of a schema, SQLite's own left out.
Result<std::int64_t> count_tables_and_views(CatalogExecutor& executor, std::string_view schema);

// Table name to the largest row count sqlite_stat1 holds for it; empty when
// the schema has no statistics or they cannot be read. Never fails.
using RowEstimates = std::unordered_map<std::string, std::int64_t>;
RowEstimates stat1_row_estimates(CatalogExecutor& executor, std::string_view schema);

// The estimate of the object's name in its database; none without one.
std::optional<std::int64_t> object_row_estimate(CatalogExecutor& executor,
                                                const ObjectRef& object);

// "{} no longer exists." with the dialect's qualified name, kind not_found.
AppError object_gone_error(const ObjectRef& object);

}  // namespace cv::sqlite
