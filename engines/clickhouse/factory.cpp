#include "engines/clickhouse/factory.hpp"

#include "core/http/connection.hpp"
#include "core/net/server_probe.hpp"
#include "engines/clickhouse/session.hpp"

namespace cv::clickhouse {
namespace {

// A port of another kind of server fails as a broken or missing HTTP reply;
// the error names what answered there instead.
Result<std::shared_ptr<ClickHouseSession>> open_session(const ConnectRequest& request) {
  return net::open_naming_other_server<std::shared_ptr<ClickHouseSession>>(
      request, net::ServerKind::http, &ClickHouseSession::open);
}

}  // namespace

Result<ServerInfo> ClickHouseFactory::test_connection(const ConnectRequest& request) const {
  CV_TRY(validate_conn_config(request.config));
  Result<std::shared_ptr<ClickHouseSession>> session =
      http::within_connect_timeout(request.config, [&] { return open_session(request); });
  if (!session) return std::unexpected(std::move(session.error()));
  // Nothing more is sent: the server forgets the HTTP session by itself.
  return (*session)->server_info();
}

Result<std::shared_ptr<EngineSession>> ClickHouseFactory::connect(const ConnectRequest& request) const {
  CV_TRY(validate_conn_config(request.config));
  Result<std::shared_ptr<ClickHouseSession>> session =
      http::within_connect_timeout(request.config, [&] { return open_session(request); });
  if (!session) return std::unexpected(std::move(session.error()));
  return std::shared_ptr<EngineSession>(std::move(*session));
}

std::shared_ptr<EngineFactory> make_clickhouse_factory(EngineKind) {
  return std::make_shared<ClickHouseFactory>();
}

}  // namespace cv::clickhouse
