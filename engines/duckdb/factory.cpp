// The DuckDB engine factory.
#include "engines/duckdb/factory.hpp"

#include "core/engine/database_file.hpp"
#include "engines/duckdb/session.hpp"

namespace cv::duckdb {

// Opens DuckDB sessions from a connection request, either to probe it or to hand it out. Both ways
// validate the settings first and pass an open failure on unchanged; the probe also insists on an
// existing database file, then closes its session and stops the query thread.
Result<ServerInfo> DuckDbFactory::test_connection(const ConnectRequest& request) const {
  CV_TRY(validate_conn_config(request.config));
  CV_TRY(require_database_file(request.config));
  Result<std::shared_ptr<DuckDbSession>> session = DuckDbSession::open(request.config);
  if (!session) return std::unexpected(std::move(session.error()));
  // Copied out before the session is closed.
  ServerInfo info = (*session)->server_info();
  (void)(*session)->close();
  // A probe leaves no thread behind.
  (*session)->stop_query_thread();
  return info;
}

Result<std::shared_ptr<EngineSession>> DuckDbFactory::connect(const ConnectRequest& request) const {
  CV_TRY(validate_conn_config(request.config));
  Result<std::shared_ptr<DuckDbSession>> session = DuckDbSession::open(request.config);
  if (!session) return std::unexpected(std::move(session.error()));
  // Moves ownership to the caller under the engine-neutral type.
  return std::shared_ptr<EngineSession>(std::move(*session));
}

std::shared_ptr<EngineFactory> make_duckdb_factory(EngineKind /*kind*/) {
  return std::make_shared<DuckDbFactory>();
}

}  // namespace cv::duckdb
