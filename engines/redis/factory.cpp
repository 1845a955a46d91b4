#include "engines/redis/factory.hpp"

#include "engines/redis/session.hpp"

namespace cv::redis {

Result<ServerInfo> RedisFactory::test_connection(const ConnectRequest& request) const {
  CV_TRY(validate_conn_config(request.config));
  auto session = RedisSession::open(request);
  if (!session) return std::unexpected(session.error());
  ServerInfo info = (*session)->server_info();
  (void)(*session)->close();
  return info;
}

Result<std::shared_ptr<EngineSession>> RedisFactory::connect(const ConnectRequest& request) const {
  CV_TRY(validate_conn_config(request.config));
  auto session = RedisSession::open(request);
  if (!session) return std::unexpected(session.error());
  return std::shared_ptr<EngineSession>(std::move(*session));
}

std::shared_ptr<EngineFactory> make_redis_factory(EngineKind kind) { return std::make_shared<RedisFactory>(kind); }

}  // namespace cv::redis
