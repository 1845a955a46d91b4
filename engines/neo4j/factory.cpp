/*
 * Opens Neo4j sessions, either to hand out or just to read the server's details. Both entry points
 * validate the config first and then run the same open under the config's connect time-out, so a
 * connection test takes the same path as a real connect.
 */
#include "engines/neo4j/factory.hpp"

#include "core/catalogue.hpp"
#include "core/http/connection.hpp"
#include "core/net/server_probe.hpp"
#include "engines/neo4j/session.hpp"

namespace cv::neo4j {
namespace {

// A port of another kind of server fails as a broken or missing HTTP reply;
// the error names what answered there instead.
Result<std::shared_ptr<Neo4jSession>> open_session(const ConnectRequest& request) {
  return net::open_naming_other_server<std::shared_ptr<Neo4jSession>>(
      request, net::ServerKind::http,
      [](const ConnectRequest& copy) { return Neo4jSession::open(copy); });
}

}  // namespace

Capabilities Neo4jFactory::capabilities() const { return capabilities_for(kind()); }

Result<ServerInfo> Neo4jFactory::test_connection(const ConnectRequest& request) const {
  CV_TRY(validate_conn_config(request.config));
  Result<std::shared_ptr<Neo4jSession>> session =
      http::within_connect_timeout(request.config, [&] { return open_session(request); });
  if (!session) return std::unexpected(std::move(session.error()));
  // The details are copied out before the session closes. The result of close is dropped because
  // the test has already succeeded by then.
  ServerInfo info = (*session)->server_info();
  (void)(*session)->close();
  return info;
}

Result<std::shared_ptr<EngineSession>> Neo4jFactory::connect(const ConnectRequest& request) const {
  CV_TRY(validate_conn_config(request.config));
  Result<std::shared_ptr<Neo4jSession>> session =
      http::within_connect_timeout(request.config, [&] { return open_session(request); });
  if (!session) return std::unexpected(std::move(session.error()));
  return std::shared_ptr<EngineSession>(std::move(*session));
}

// The kind argument is ignored, since this factory serves a single engine.
std::shared_ptr<EngineFactory> make_neo4j_factory(EngineKind) { return std::make_shared<Neo4jFactory>(); }

}  // namespace cv::neo4j
