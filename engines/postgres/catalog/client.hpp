// What the catalog readers need of a PostgreSQL-family session, as two small
// interfaces: CatalogClient runs fixed statements with text parameters on
// one database, CatalogSource hands out clients and the session's facts.
// The session implements them over its catalog connections; tests put
// scripted servers behind them.
//
// Thread safety: a CatalogSource may be used from several threads at once;
// a client may be shared, and queues the statements of its callers.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/records.hpp"
#include "core/error.hpp"
#include "core/records/connection.hpp"
#include "engines/postgres/catalog_queries.hpp"
#include "engines/postgres/family.hpp"

namespace cv::postgres::catalog {

class CatalogClient {
 public:
  virtual ~CatalogClient() = default;

  // One statement with $1..$n bound to `params` as text; every value of the
  // answer as text. Errors are the engine's converted protocol errors.
  virtual Result<TextResult> query(std::string_view sql,
                                   std::span<const TextValue> params = {}) = 0;
  // The statements sent together, answered in order; the first failure is
  // the result.
  virtual Result<std::vector<TextResult>> query_batch(
      std::span<const TextStatement> statements) = 0;
  // A text through the simple query protocol; one answer per statement.
  virtual Result<std::vector<TextResult>> simple_query(std::string_view sql) = 0;

  // The first row of the answer, none when there is none.
  Result<std::optional<TextRow>> query_opt(std::string_view sql,
                                           std::span<const TextValue> params = {});
  // The one row of the answer; no row fails as the protocol client reports
  // an unexpected number of rows.
  Result<TextRow> query_one(std::string_view sql, std::span<const TextValue> params = {});
};

// The session's side of the catalog readers.
class CatalogSource {
 public:
  virtual ~CatalogSource() = default;

  // The client of `database` (empty: the session's current database).
  virtual Result<std::shared_ptr<CatalogClient>> client(std::string_view database) = 0;
  virtual const ServerInfo& server_info() const = 0;
  virtual ServerFamily family() const = 0;
  virtual bool legacy_server() const = 0;
  // Runs the statements in one checked transaction on the session's edit
  // connection of `database` (empty: the session's current database).
  virtual Result<void> apply_changes(std::string_view database,
                                     const PlannedSource& statements) = 0;
};

// A client over one of the session's catalog connections.
std::shared_ptr<CatalogClient> connection_client(std::shared_ptr<CatalogConnection> connection);

// A source over the session's CatalogContext, which must outlive it.
std::unique_ptr<CatalogSource> context_source(CatalogContext& context);

// The error of a statement that had to return a row and returned none.
AppError missing_row_error();

}  // namespace cv::postgres::catalog
