// The connection commands against the MariaDB test server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "app/connector/connector_test_util.hpp"
#include "core/json/writer.hpp"
#include "core/records/connection_draft.hpp"
#include "core/testing/service_test_env.hpp"

namespace cv::app {
namespace {

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

// The account cv_cert must sign in with its client certificate over TLS.
// Refused, it is told as the server told it, not as a missing password.
TEST(MariaDbConnect, ACertificateSignInIsNotToldOfAMissingPassword) {
  const std::string port = env_text("CV_MARIADB_PORT");
  const std::string cert = env_text("CV_MARIADB_CLIENT_CERT");
  if (port.empty() || cert.empty()) CV_SKIP_OR_FAIL("CV_MARIADB_CLIENT_CERT is not set");
  testing::ConnectorFixture f;
  ConnectionDraft d;
  d.name = "mariadb";
  d.config.engine = EngineKind::mariadb;
  d.config.host = env_text("CV_MARIADB_HOST");
  d.config.port = static_cast<std::uint16_t>(std::stoi(port));
  d.config.username = env_text("CV_MARIADB_CERT_USER");
  d.config.tls_files.client_cert_file = cert;
  d.config.tls_files.client_key_file = env_text("CV_MARIADB_CLIENT_KEY");
  const auto connect = [&f](const ConnectionDraft& draft) {
    json::Value saved = f.ok("save_connection", R"({"draft":)" + json::to_json(draft) + "}");
    return f.call("connect", R"({"connectionId":")" + saved.find("id")->as_string() + R"("})");
  };

  // Without TLS the certificate cannot be shown, so the server refuses.
  d.config.ssl_mode = SslMode::disable;
  CommandOutcome refused = connect(d);
  ASSERT_FALSE(refused.ok);
  auto reply = json::parse(refused.json);
  ASSERT_TRUE(reply) << refused.json;
  EXPECT_EQ(reply->find("kind")->as_string(), "auth") << refused.json;
  EXPECT_EQ(reply->find("message")->as_string().rfind("Access denied for user 'cv_cert'", 0), 0u)
      << refused.json;
  EXPECT_NE(reply->find("action")->as_string(), "Edit the connection and enter its password.");

  d.config.ssl_mode = SslMode::require;
  CommandOutcome connected = connect(d);
  ASSERT_TRUE(connected.ok) << connected.json;
  auto info = json::parse(connected.json);
  EXPECT_EQ(f.call("disconnect", R"({"sessionId":")" + info->find("session_id")->as_string() + R"("})").json,
            "null");
}

}  // namespace
}  // namespace cv::app
