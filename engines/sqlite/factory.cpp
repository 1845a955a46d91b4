// The SQLite engine factory.
#include "engines/sqlite/factory.hpp"

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "core/dialect/white_space.hpp"
#include "engines/sqlite/session.hpp"

namespace cv::sqlite {

Result<void> require_database_file(const ConnConfig& config) {
  const std::string path(trim_unicode_white_space(config.database));
  // A path the settings check refuses is left to that check's message.
  if (config.read_only || !std::filesystem::path(path).is_absolute()) return {};
  std::error_code ec;
  if (std::filesystem::exists(path, ec) || ec) return {};
  return std::unexpected(AppError::not_found(fmt::format("No database file at {}.", path))
                             .with_action("Connect to create a new empty database file there."));
}

Result<ServerInfo> SqliteFactory::test_connection(const ConnectRequest& request) const {
  CV_TRY(validate_conn_config(request.config));
  CV_TRY(require_database_file(request.config));
  Result<std::shared_ptr<SqliteSession>> session = SqliteSession::open(request.config);
  if (!session) return std::unexpected(std::move(session.error()));
  ServerInfo info = (*session)->server_info();
  (void)(*session)->close();
  return info;
}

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
