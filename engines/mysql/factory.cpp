// The MySQL engine factory.
#include "engines/mysql/factory.hpp"

#include "engines/mysql/session.hpp"

namespace cv::mysql {

Result<ServerInfo> MySqlFactory::test_connection(const ConnectRequest& request) const {
  CV_TRY(validate_conn_config(request.config));
  Result<std::shared_ptr<MySqlSession>> session = MySqlSession::open(request);
  if (!session) return std::unexpected(std::move(session.error()));
  ServerInfo info = (*session)->server_info();
  (void)(*session)->close();
  return info;
}

Result<std::shared_ptr<EngineSession>> MySqlFactory::connect(const ConnectRequest& request) const {
  CV_TRY(validate_conn_config(request.config));
  Result<std::shared_ptr<MySqlSession>> session = MySqlSession::open(request);
  if (!session) return std::unexpected(std::move(session.error()));
  return std::shared_ptr<EngineSession>(std::move(*session));
}

std::shared_ptr<EngineFactory> make_mysql_factory(EngineKind kind) {
  return std::make_shared<MySqlFactory>(kind);
}

}  // namespace cv::mysql
