// A libSQL server reached through the test services' sshd: the engine
// connects to the tunnel's local end while the URL, the Host header and the
// TLS check keep the configured host name.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "app/connector/connector.hpp"
#include "app/connector/connector_test_util.hpp"
#include "ssh/testing/ssh_services.hpp"
#include "tests/fakes/sqlite_http_fake.hpp"

namespace cv::app {
namespace {

TEST(SqliteHttpTunnel, ALibsqlServerAnswersThroughSshWithItsCertificateCheckedByName) {
  CV_REQUIRE_SSH_SERVICES(s);
  testing::TempFolder work;
  const std::string dir = work.path().string();
  ASSERT_TRUE(cv::testing::write_sqlite_http_certificates(dir));
  const std::string db = dir + "/db.sqlite";
  cv::testing::SqliteHttpFake fake({"--service", "libsql", "--db", db, "--tls-cert", dir + "/server.pem",
                                    "--tls-key", dir + "/server.key"},
                                   dir + "/ca.pem");

  testing::ConnectorFixture f(testing::registry_with({}));
  std::filesystem::create_directories(f.host_keys->app_known_hosts().parent_path());
  std::ofstream(f.host_keys->app_known_hosts())
      << fmt::format("[127.0.0.1]:{} {}\n", s.port1, s.host_key1);

  ConnConfig config;
  config.engine = EngineKind::libsql;
  config.host = "localhost";  // the name the certificate carries; the sshd dials it
  config.port = fake.port();
  config.ssl_mode = SslMode::verify_full;
  config.tls_files.ca_file = dir + "/ca.pem";
  config.ssh = SshTunnel{s.hop(s.port1, SshPasswordAuth{}), {}};
  auto established = establish_connection(*f.state, config, {std::nullopt, {s.password}});
  ASSERT_TRUE(established.has_value()) << established.error().message;
  EngineSession& session = *established->session;
  EXPECT_TRUE(session.server_info().version.starts_with("libSQL (SQLite ")) << session.server_info().version;
  ASSERT_TRUE(session.server_info().tls);
  EXPECT_TRUE(session.server_info().tls->verified);
  Result<StatementResult> answer = session.execute("SELECT 40 + 2", {}, 10, 30);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(cell_display_text(answer->page->rows[0][0]), "42");
  // Every request went through the tunnel under the configured name.
  const json::Value requests = fake.requests();
  ASSERT_GE(requests.as_array().size(), 2u);
  bool host_seen = false;
  for (const json::Value& h : requests.as_array()[0].find("headers")->as_array()) {
    if (h.as_array()[0].as_string() == "host") {
      EXPECT_EQ(h.as_array()[1].as_string(), fmt::format("localhost:{}", established->tunnel->local_addr().port));
      host_seen = true;
    }
  }
  EXPECT_TRUE(host_seen);
  (void)session.close();
}

}  // namespace
}  // namespace cv::app
