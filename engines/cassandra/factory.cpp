#include "engines/cassandra/factory.hpp"

#include "engines/cassandra/session.hpp"

namespace cv::cassandra {

Capabilities CassandraFactory::capabilities() const {
  return capabilities_for(kind_);
}

Result<ServerInfo> CassandraFactory::test_connection(const ConnectRequest& request) const {
  CV_TRY(validate_conn_config(request.config));
  Result<std::shared_ptr<CassandraSession>> session = CassandraSession::open(request);
  if (!session) return std::unexpected(std::move(session.error()));
  ServerInfo info = (*session)->server_info();
  (void)(*session)->close();
  return info;
}

Result<std::shared_ptr<EngineSession>> CassandraFactory::connect(const ConnectRequest& request) const {
  CV_TRY(validate_conn_config(request.config));
  Result<std::shared_ptr<CassandraSession>> session = CassandraSession::open(request);
  if (!session) return std::unexpected(std::move(session.error()));
  return std::shared_ptr<EngineSession>(std::move(*session));
}

std::shared_ptr<EngineFactory> make_cassandra_factory(EngineKind kind) {
  return std::make_shared<CassandraFactory>(kind);
}

}  // namespace cv::cassandra
