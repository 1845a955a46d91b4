/*
 * Opens Snowflake sessions for the engine layer. test_connection and connect share one path:
 * validate the config, then open a session within the connect timeout. The former reads the server
 * info and closes the session again, the latter hands it to the caller.
 */
#include "engines/snowflake/factory.hpp"

#include "core/http/connection.hpp"
#include "engines/snowflake/session.hpp"

namespace cv::snowflake {

Capabilities SnowflakeFactory::capabilities() const {
  Capabilities c = capabilities_for(kind());
  c.monitoring = false;
  c.backup = false;
  return c;
}

Result<ServerInfo> SnowflakeFactory::test_connection(const ConnectRequest& request) const {
  CV_TRY(validate_conn_config(request.config));
  Result<std::shared_ptr<SnowflakeSession>> session =
      http::within_connect_timeout(request.config, [&] { return SnowflakeSession::open(request); });
  if (!session) return std::unexpected(std::move(session.error()));
  // Taken before the close, so the answer does not rest on a closed session. A failing close is
  // ignored, since the login has already succeeded.
  ServerInfo info = (*session)->server_info();
  (void)(*session)->close();
  return info;
}

Result<std::shared_ptr<EngineSession>> SnowflakeFactory::connect(const ConnectRequest& request) const {
  CV_TRY(validate_conn_config(request.config));
  Result<std::shared_ptr<SnowflakeSession>> session =
      http::within_connect_timeout(request.config, [&] { return SnowflakeSession::open(request); });
  if (!session) return std::unexpected(std::move(session.error()));
  return std::shared_ptr<EngineSession>(std::move(*session));
}

std::shared_ptr<EngineFactory> make_snowflake_factory(EngineKind) {
  return std::make_shared<SnowflakeFactory>();
}

}  // namespace cv::snowflake
