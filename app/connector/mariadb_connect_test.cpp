// The connection commands against the MariaDB test server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app/connector/connector_test_util.hpp"
#include "core/json/writer.hpp"
#include "core/records/connection_draft.hpp"
#include "core/testing/service_test_env.hpp"
#include "ssh/hop.hpp"
#include "ssh/testing/ssh_services.hpp"

namespace cv::app {
namespace {

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

// A draft for the test server at `port` (the TLS or the plain one).
ConnectionDraft mariadb_draft(const std::string& port, std::string user) {
  ConnectionDraft d;
  d.name = "mariadb";
  d.config.engine = EngineKind::mariadb;
  d.config.host = env_text("CV_MARIADB_HOST");
  d.config.port = static_cast<std::uint16_t>(std::stoi(port));
  d.config.username = std::move(user);
  return d;
}

// The account cv_cert must sign in with its client certificate over TLS.
// Refused, it is told as the server told it, not as a missing password.
TEST(MariaDbConnect, ACertificateSignInIsNotToldOfAMissingPassword) {
  const std::string port = env_text("CV_MARIADB_PORT");
  const std::string cert = env_text("CV_MARIADB_CLIENT_CERT");
  if (port.empty() || cert.empty()) CV_SKIP_OR_FAIL("CV_MARIADB_CLIENT_CERT is not set");
  testing::ConnectorFixture f;
  ConnectionDraft d = mariadb_draft(port, env_text("CV_MARIADB_CERT_USER"));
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

// The driver says goodbye and closes its connection before the route lets
// go of it, so a test and a disconnect through SSH take what the server
// needs, not the grace kept for a server that does not answer. Best of
// three: a loaded machine only adds.
TEST(MariaDbConnect, ATestAndADisconnectThroughSshTakeWhatTheServerNeeds) {
  using namespace std::chrono_literals;
  const std::string port = env_text("CV_MARIADB_PLAIN_PORT");
  if (port.empty()) CV_SKIP_OR_FAIL("CV_MARIADB_PLAIN_PORT is not set");
  CV_REQUIRE_SSH_SERVICES(s);
  testing::ConnectorFixture f;
  std::ofstream(f.host_keys->app_known_hosts())
      << fmt::format("[127.0.0.1]:{} {}\n", s.port1, s.host_key1);
  ConnectionDraft d = mariadb_draft(port, env_text("CV_MARIADB_USER"));
  d.config.ssl_mode = SslMode::disable;
  d.config.ssh = SshTunnel{s.hop(s.port1, SshPasswordAuth{}), {}};
  d.password = PasswordChange{PasswordChange::Set{env_text("CV_MARIADB_PASSWORD")}};
  d.ssh_secrets = {PasswordChange{PasswordChange::Set{s.password}}};
  const auto timed = [](auto call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::steady_clock::now() - start;
  };
  std::chrono::steady_clock::duration tested = 1h;
  std::chrono::steady_clock::duration disconnected = 1h;
  json::Value saved = f.ok("save_connection", R"({"draft":)" + json::to_json(d) + "}");
  const std::string id = saved.find("id")->as_string();
  for (int run = 0; run < 3; ++run) {
    tested = std::min(tested, timed([&] {
                        CommandOutcome outcome =
                            f.call("test_connection", R"({"draft":)" + json::to_json(d) + "}");
                        EXPECT_TRUE(outcome.ok) << outcome.json;
                      }));
    CommandOutcome connected = f.call("connect", R"({"connectionId":")" + id + R"("})");
    ASSERT_TRUE(connected.ok) << connected.json;
    const std::string session = json::parse(connected.json)->find("session_id")->as_string();
    disconnected = std::min(
        disconnected, timed([&] {
          EXPECT_EQ(f.call("disconnect", R"({"sessionId":")" + session + R"("})").json, "null");
        }));
  }
  EXPECT_LT(tested, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(tested).count()
                        << " ms";
  EXPECT_LT(disconnected, 1s)
      << std::chrono::duration_cast<std::chrono::milliseconds>(disconnected).count() << " ms";
  EXPECT_TRUE(ssh::testing::wait_until([] { return ssh::running_hop_sessions() == 0; }, 10s));
}

}  // namespace
}  // namespace cv::app
