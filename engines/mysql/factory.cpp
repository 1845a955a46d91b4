// The MySQL engine factory.
#include "engines/mysql/factory.hpp"

#include "core/net/server_probe.hpp"
#include "engines/mysql/session.hpp"

namespace cv::mysql {
namespace {

// A port of another kind of server fails as a lost handshake or a timeout;
// the error names what answered there instead, without waiting for the
// time-out where the client waits for a greeting that never comes.
Result<std::shared_ptr<MySqlSession>> open_session(const ConnectRequest& request) {
  return net::open_naming_other_server<std::shared_ptr<MySqlSession>>(request, net::ServerKind::mysql,
                                                                      &MySqlSession::open);
}

}  // namespace

Result<ServerInfo> MySqlFactory::test_connection(const ConnectRequest& request) const {
  CV_TRY(validate_conn_config(request.config));
  Result<std::shared_ptr<MySqlSession>> session = open_session(request);
  if (!session) return std::unexpected(std::move(session.error()));
  ServerInfo info = (*session)->server_info();
  (void)(*session)->close();
  return info;
}

Result<std::shared_ptr<EngineSession>> MySqlFactory::connect(const ConnectRequest& request) const {
  CV_TRY(validate_conn_config(request.config));
  Result<std::shared_ptr<MySqlSession>> session = open_session(request);
  if (!session) return std::unexpected(std::move(session.error()));
  return std::shared_ptr<EngineSession>(std::move(*session));
}

Result<void> MySqlFactory::answers(const ConnectRequest& request) const {
  CV_TRY(validate_conn_config(request.config));
  // The server is known already: its port is not probed for another kind.
  return MySqlSession::answers(request);
}

std::shared_ptr<EngineFactory> make_mysql_factory(EngineKind kind) {
  return std::make_shared<MySqlFactory>(kind);
}

}  // namespace cv::mysql
