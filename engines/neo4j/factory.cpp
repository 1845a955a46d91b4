#include "engines/neo4j/factory.hpp"

#include "core/catalogue.hpp"
#include "engines/neo4j/session.hpp"

namespace cv::neo4j {

Capabilities Neo4jFactory::capabilities() const { return capabilities_for(kind()); }

Result<ServerInfo> Neo4jFactory::test_connection(const ConnectRequest& request) const {
  CV_TRY(validate_conn_config(request.config));
  Result<std::shared_ptr<Neo4jSession>> session = Neo4jSession::open(request);
  if (!session) return std::unexpected(std::move(session.error()));
  ServerInfo info = (*session)->server_info();
  (void)(*session)->close();
  return info;
}

Result<std::shared_ptr<EngineSession>> Neo4jFactory::connect(const ConnectRequest& request) const {
  CV_TRY(validate_conn_config(request.config));
  Result<std::shared_ptr<Neo4jSession>> session = Neo4jSession::open(request);
  if (!session) return std::unexpected(std::move(session.error()));
  return std::shared_ptr<EngineSession>(std::move(*session));
}

std::shared_ptr<EngineFactory> make_neo4j_factory(EngineKind) { return std::make_shared<Neo4jFactory>(); }

}  // namespace cv::neo4j
