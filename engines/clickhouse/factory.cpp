#include "engines/clickhouse/factory.hpp"

#include "engines/clickhouse/session.hpp"

namespace cv::clickhouse {

Result<ServerInfo> ClickHouseFactory::test_connection(const ConnectRequest& request) const {
  CV_TRY(validate_conn_config(request.config));
  Result<std::shared_ptr<ClickHouseSession>> session = ClickHouseSession::open(request);
  if (!session) return std::unexpected(std::move(session.error()));
  // Nothing more is sent: the server forgets the HTTP session by itself.
  return (*session)->server_info();
}

Result<std::shared_ptr<EngineSession>> ClickHouseFactory::connect(const ConnectRequest& request) const {
  CV_TRY(validate_conn_config(request.config));
  Result<std::shared_ptr<ClickHouseSession>> session = ClickHouseSession::open(request);
  if (!session) return std::unexpected(std::move(session.error()));
  return std::shared_ptr<EngineSession>(std::move(*session));
}

std::shared_ptr<EngineFactory> make_clickhouse_factory(EngineKind) {
  return std::make_shared<ClickHouseFactory>();
}

}  // namespace cv::clickhouse
