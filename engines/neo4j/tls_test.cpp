// Neo4j connections over https against the fake with the test PKI: what
// each SSL mode checks, and a server that requires a client certificate.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string_view>

#include "engines/neo4j/session.hpp"
#include "tests/fakes/neo4j_fake.hpp"
#include "tests/fakes/sqlite_http_fake.hpp"

namespace cv::neo4j {
namespace {

using cv::testing::Neo4jFake;

// Under TLS 1.3 the client's side of the handshake is over before the server
// judges its certificate, so the refusal is either the server's alert, read
// with the reply, or -- when the request went out after the server closed --
// the connection reset, seen at the write (reset or broken pipe) or at the
// look at the peer.
bool refused_certificate(const AppError& error, std::string_view alert) {
  const auto says = [&error](std::string_view text) { return error.message.find(text) != std::string::npos; };
  if (error.kind == ErrorKind::tls) return says(alert);
  return error.kind == ErrorKind::network &&
         (says("Connection reset by peer") || says("Broken pipe") || says("not connected"));
}

class Neo4jTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char scratch[] = "/tmp/cv-neo4j-tls-XXXXXX";
    ASSERT_NE(mkdtemp(scratch), nullptr);
    dir_ = scratch;
    ASSERT_TRUE(cv::testing::write_sqlite_http_certificates(dir_));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::vector<std::string> server_args() const {
    return {"--tls-cert", dir_ + "/server.pem", "--tls-key", dir_ + "/server.key"};
  }
  Result<std::shared_ptr<Neo4jSession>> open(const ConnConfig& config, std::optional<SocketAddress> tunnel = {}) {
    return Neo4jSession::open(ConnectRequest{config, std::string("secret-pw"), tunnel});
  }
  std::string dir_;
};

TEST_F(Neo4jTlsTest, ModesCheckWhatTheySay) {
  Neo4jFake fake(server_args(), true);
  struct Case {
    SslMode mode;
    std::string host;
    bool with_ca;
    bool opens;
  };
  // "elsewhere.test" is a name the certificate does not carry; it reaches
  // the fake the way a tunnel does, the URL and the check keeping the name.
  const Case cases[] = {
      {SslMode::prefer, "127.0.0.1", false, true},        {SslMode::require, "elsewhere.test", false, true},
      {SslMode::verify_ca, "127.0.0.1", false, false},    {SslMode::verify_ca, "127.0.0.1", true, true},
      {SslMode::verify_ca, "elsewhere.test", true, true}, {SslMode::verify_full, "127.0.0.1", true, true},
      {SslMode::verify_full, "elsewhere.test", true, false},
  };
  for (const Case& c : cases) {
    ConnConfig config = fake.config();
    config.ssl_mode = c.mode;
    config.host = c.host;
    if (c.with_ca) config.tls_files.ca_file = dir_ + "/ca.pem";
    std::optional<SocketAddress> tunnel;
    if (c.host != "127.0.0.1") tunnel = SocketAddress::from_ip_text("127.0.0.1", config.port);
    auto session = open(config, tunnel);
    EXPECT_EQ(session.has_value(), c.opens) << ssl_mode_name(c.mode) << " " << c.host << " "
                                             << (session ? "" : session.error().message);
    if (session) {
      ASSERT_TRUE((*session)->server_info().tls);
      EXPECT_EQ((*session)->server_info().tls->verified, c.mode == SslMode::verify_ca || c.mode == SslMode::verify_full);
      EXPECT_EQ((*session)->server_info().tls->mode, c.mode);
    } else {
      EXPECT_EQ(session.error().kind, ErrorKind::tls) << session.error().message;
    }
  }
}

TEST_F(Neo4jTlsTest, AServerThatWantsAClientCertificateGetsOnlyATrustedOne) {
  std::vector<std::string> args = server_args();
  args.insert(args.end(), {"--client-ca", dir_ + "/ca.pem"});
  Neo4jFake fake(args, true);
  ConnConfig config = fake.config();
  config.tls_files.ca_file = dir_ + "/ca.pem";
  auto without = open(config);
  ASSERT_FALSE(without);
  EXPECT_TRUE(refused_certificate(without.error(), "certificate required")) << without.error().message;

  config.tls_files.client_cert_file = dir_ + "/client.pem";
  config.tls_files.client_key_file = dir_ + "/client.key";
  auto with = open(config);
  ASSERT_TRUE(with) << with.error().message;

  config.tls_files.client_cert_file = dir_ + "/other-ca.pem";
  config.tls_files.client_key_file = dir_ + "/other-ca.key";
  auto untrusted = open(config);
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(refused_certificate(untrusted.error(), "unknown ca")) << untrusted.error().message;
}

}  // namespace
}  // namespace cv::neo4j
