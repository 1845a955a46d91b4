// The SQLite engine factory.
#include "engines/sqlite/factory.hpp"

#include "core/engine/database_file.hpp"
#include "engines/sqlite/session.hpp"

namespace cv::sqlite {

// Opens SQLite sessions from settings that pass validation, either just long enough to read the
// server information or to hand over to the caller as a generic EngineSession.
Result<ServerInfo> SqliteFactory::test_connection(const ConnectRequest& request) const {
  CV_TRY(validate_conn_config(request.config));
  CV_TRY(require_database_file(request.config));
  Result<std::shared_ptr<SqliteSession>> session = SqliteSession::open(request.config);
  // Leaving here needs no close, as no session came into being.
  if (!session) return std::unexpected(std::move(session.error()));
  ServerInfo info = (*session)->server_info();
  (void)(*session)->close();
  return info;
}

// Unlike test_connection, this does not call require_database_file, so a missing file is left for
// the open itself to deal with.
Result<std::shared_ptr<EngineSession>> SqliteFactory::connect(const ConnectRequest& request) const {
  CV_TRY(validate_conn_config(request.config));
  Result<std::shared_ptr<SqliteSession>> session = SqliteSession::open(request.config);
  if (!session) return std::unexpected(std::move(session.error()));
  return std::shared_ptr<EngineSession>(std::move(*session));
}

std::shared_ptr<EngineFactory> make_sqlite_factory(EngineKind /*kind*/) {
  return std::make_shared<SqliteFactory>();
}

}  // namespace cv::sqlite
