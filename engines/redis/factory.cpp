#include "engines/redis/factory.hpp"

#include "core/net/server_probe.hpp"
#include "engines/redis/session.hpp"

namespace cv::redis {
namespace {

// A port of another kind of server fails as a protocol error, a closed
// connection or a time-out; the error names what answered there instead.
Result<std::shared_ptr<RedisSession>> open_session(const ConnectRequest& request) {
  return net::open_naming_other_server<std::shared_ptr<RedisSession>>(request, net::ServerKind::redis,
                                                                      &RedisSession::open);
}

}  // namespace

Result<ServerInfo> RedisFactory::test_connection(const ConnectRequest& request) const {
  CV_TRY(validate_conn_config(request.config));
  auto session = open_session(request);
  if (!session) return std::unexpected(std::move(session.error()));
  ServerInfo info = (*session)->server_info();
  (void)(*session)->close();
  return info;
}

Result<std::shared_ptr<EngineSession>> RedisFactory::connect(const ConnectRequest& request) const {
  CV_TRY(validate_conn_config(request.config));
  auto session = open_session(request);
  if (!session) return std::unexpected(std::move(session.error()));
  return std::shared_ptr<EngineSession>(std::move(*session));
}

std::shared_ptr<EngineFactory> make_redis_factory(EngineKind kind) { return std::make_shared<RedisFactory>(kind); }

}  // namespace cv::redis
