// A MongoDB server behind TLS (stunnel in front of the fake) reached through
// the test services' sshd: the chain is checked through the tunnel, a
// foreign CA is refused, and verify-full, whose name check cannot hold for
// the tunnel's address, is never reported as verified.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "app/connector/connector.hpp"
#include "app/connector/connector_test_util.hpp"
#include "engines/mongodb/mongo_test_env.hpp"
#include "engines/mongodb/tls_front.hpp"
#include "ssh/testing/ssh_services.hpp"

namespace cv::app {
namespace {

TEST(MongoTunnel, TlsThroughSshChecksTheChainAndNeverClaimsAnUncheckedName) {
  CV_REQUIRE_SSH_SERVICES(s);
  mongodb::testing::FakeMongo fake;
  mongodb::testing::TlsFront front(fake.port());
  ASSERT_TRUE(front.ok()) << "openssl and stunnel4 are needed";

  testing::ConnectorFixture f(testing::registry_with({}));
  std::filesystem::create_directories(f.host_keys->app_known_hosts().parent_path());
  std::ofstream(f.host_keys->app_known_hosts()) << fmt::format("[127.0.0.1]:{} {}\n", s.port1, s.host_key1);

  ConnConfig config;
  config.engine = EngineKind::mongodb;
  config.host = "127.0.0.1";  // the sshd dials the TLS front here
  config.port = front.port();
  config.database = "app";
  config.connect_timeout_secs = 5;
  config.tls_files.ca_file = front.file("ca.crt");
  config.ssh = SshTunnel{s.hop(s.port1, SshPasswordAuth{}), {}};

  struct Case {
    SslMode mode;
    bool verified;
  };
  for (const Case& c : {Case{SslMode::verify_ca, true}, Case{SslMode::verify_full, false}}) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    config.ssl_mode = c.mode;
    auto established = establish_connection(*f.state, config, {std::nullopt, {s.password}});
    ASSERT_TRUE(established.has_value()) << established.error().message;
    EngineSession& session = *established->session;
    ASSERT_TRUE(session.server_info().tls.has_value());
    EXPECT_EQ(session.server_info().tls->verified, c.verified);
    auto written = session.execute("db.t.insertOne({ x: 1 })", {}, 10, 10);
    EXPECT_TRUE(written.has_value()) << written.error().message;
    (void)session.close();
  }

  config.ssl_mode = SslMode::verify_ca;
  config.tls_files.ca_file = front.file("other.crt");
  auto refused = establish_connection(*f.state, config, {std::nullopt, {s.password}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::tls) << refused.error().message;
}

}  // namespace
}  // namespace cv::app
