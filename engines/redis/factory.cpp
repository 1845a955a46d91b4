#include "engines/redis/factory.hpp"

#include "core/net/server_probe.hpp"
#include "engines/redis/session.hpp"

namespace cv::redis {
namespace {

// A port of another kind of server fails as a protocol error or a closed
// connection; the error names what answered there instead.
AppError other_server(const ConnectRequest& request, AppError error) {
  return net::with_other_server(request, net::ServerKind::redis, std::move(error));
}

}  // namespace

Result<ServerInfo> RedisFactory::test_connection(const ConnectRequest& request) const {
  CV_TRY(validate_conn_config(request.config));
  auto session = RedisSession::open(request);
  if (!session) return std::unexpected(other_server(request, session.error()));
  ServerInfo info = (*session)->server_info();
  (void)(*session)->close();
  return info;
}

Result<std::shared_ptr<EngineSession>> RedisFactory::connect(const ConnectRequest& request) const {
  CV_TRY(validate_conn_config(request.config));
  auto session = RedisSession::open(request);
  if (!session) return std::unexpected(other_server(request, session.error()));
  return std::shared_ptr<EngineSession>(std::move(*session));
}

std::shared_ptr<EngineFactory> make_redis_factory(EngineKind kind) { return std::make_shared<RedisFactory>(kind); }

}  // namespace cv::redis
