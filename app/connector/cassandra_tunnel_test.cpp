// A CQL node reached through the test services' sshd with a host list: the
// tunnel goes to the first contact point, and TLS checks that host's name.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "app/connector/connector.hpp"
#include "app/connector/connector_test_util.hpp"
#include "engines/cassandra/test_util.hpp"
#include "ssh/testing/ssh_services.hpp"
#include "tests/fakes/ai_provider_fake.hpp"

namespace cv::app {
namespace {

TEST(CassandraTunnel, AHostListIsForwardedToItsFirstContactPoint) {
  CV_REQUIRE_SSH_SERVICES(s);
  testing::TempFolder work;
  const std::string dir = work.path().string();
  ASSERT_TRUE(cv::testing::write_test_certificates(dir));
  cassandra::testing::Fake fake({"--password", "pw", "--tls-cert", dir + "/server.pem", "--tls-key", dir + "/server.key"});

  testing::ConnectorFixture f(testing::registry_with({}));
  std::filesystem::create_directories(f.host_keys->app_known_hosts().parent_path());
  std::ofstream(f.host_keys->app_known_hosts()) << fmt::format("[127.0.0.1]:{} {}\n", s.port1, s.host_key1);

  ConnConfig config;
  config.engine = EngineKind::cassandra;
  // The sshd dials the first point; the second name would not resolve.
  config.host = fmt::format("localhost:{},db2.invalid", fake.port());
  config.port = 9042;
  config.database = "shop";
  config.username = "cassandra";
  config.ssl_mode = SslMode::verify_full;
  config.tls_files.ca_file = dir + "/ca.pem";
  config.ssh = SshTunnel{s.hop(s.port1, SshPasswordAuth{}), {}};
  auto established = establish_connection(*f.state, config, {std::string("pw"), {s.password}});
  ASSERT_TRUE(established.has_value()) << established.error().message;
  EngineSession& session = *established->session;
  EXPECT_EQ(session.server_info().version, "Cassandra 4.1.3");
  ASSERT_TRUE(session.server_info().tls);
  EXPECT_TRUE(session.server_info().tls->verified);
  auto rows = session.execute("SELECT id FROM orders", {}, 10, 30);
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(rows->page->rows.size(), 3u);
  (void)session.close();
}

}  // namespace
}  // namespace cv::app
