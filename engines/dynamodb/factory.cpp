/*
 * Answers what the DynamoDB engine can do and turns a ConnectRequest into an open DynamoSession.
 * Testing and connecting share their steps: check the config, open the session under the connect
 * timeout, and pass a failure on as it came. They part at the end, where a test closes its session
 * and a connect hands it to the caller.
 */
#include "engines/dynamodb/factory.hpp"

#include "core/catalogue.hpp"
#include "core/http/connection.hpp"
#include "engines/dynamodb/session.hpp"

namespace cv::dynamodb {

Capabilities DynamoFactory::capabilities() const {
  Capabilities c = capabilities_for(kind());
  // DynamoDB has no server activity to show and no query plans.
  c.monitoring = false;
  c.explain = false;
  return c;
}

Result<ServerInfo> DynamoFactory::test_connection(const ConnectRequest& request) const {
  CV_TRY(validate_conn_config(request.config));
  auto session =
      http::within_connect_timeout(request.config, [&] { return DynamoSession::open(request); });
  if (!session) return std::unexpected(std::move(session.error()));
  // Read into a local while the session is open, because close() comes before the return.
  ServerInfo info = (*session)->server_info();
  (void)(*session)->close();
  return info;
}

Result<std::shared_ptr<EngineSession>> DynamoFactory::connect(const ConnectRequest& request) const {
  CV_TRY(validate_conn_config(request.config));
  auto session =
      http::within_connect_timeout(request.config, [&] { return DynamoSession::open(request); });
  if (!session) return std::unexpected(std::move(session.error()));
  return std::shared_ptr<EngineSession>(std::move(*session));
}

std::shared_ptr<EngineFactory> make_dynamo_factory(EngineKind) { return std::make_shared<DynamoFactory>(); }

}  // namespace cv::dynamodb
