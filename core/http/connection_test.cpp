/*
 * Checks connection_template without opening a connection. One table runs through the SSL modes, a
 * tunnel and an IPv6 host, and compares the URL, the connect_to entry and the TLS report. A second
 * test covers a CA file that cannot be read.
 */
#include "core/http/connection.hpp"

#include <gtest/gtest.h>

namespace cv::http {
namespace {

TEST(HttpConnectionTemplate, SslModeHostAndTunnelShapeTheBaseRequest) {
  struct Case {
    std::string host;
    SslMode mode;
    std::optional<SocketAddress> tunnel;
    std::string url;
    bool verify_peer;
    bool verify_host;
    std::string connect_to;
  };
  // Port 40555 differs from the configured 7474, so the tunnel row shows which of the two reaches
  // the URL.
  const SocketAddress local = *SocketAddress::from_ip_text("127.0.0.1", 40555);
  const Case cases[] = {
      {"db.example", SslMode::disable, std::nullopt, "http://db.example:7474", true, true, ""},
      {"db.example", SslMode::require, std::nullopt, "https://db.example:7474", false, false, ""},
      {"db.example", SslMode::verify_ca, std::nullopt, "https://db.example:7474", true, false, ""},
      {"db.example", SslMode::verify_full, local, "https://db.example:40555", true, true,
       "db.example:40555:127.0.0.1:40555"},
      {"::1", SslMode::disable, std::nullopt, "http://[::1]:7474", true, true, ""},
  };
  for (const Case& c : cases) {
    ConnectRequest request;
    request.config.host = c.host;
    request.config.port = 7474;
    request.config.ssl_mode = c.mode;
    request.tunnel_addr = c.tunnel;
    Result<ConnectionTemplate> target = connection_template(request);
    ASSERT_TRUE(target) << target.error().message;
    EXPECT_EQ(target->base_url, c.url);
    EXPECT_EQ(target->request.connect_to, c.connect_to) << c.url;
    EXPECT_EQ(target->tls.has_value(), c.mode != SslMode::disable);
    // The flags are compared only with TLS on, since connection_template sets them only then and
    // leaves tls empty otherwise. The values in the disable rows are therefore not compared.
    if (c.mode != SslMode::disable) {
      EXPECT_EQ(target->request.verify_peer, c.verify_peer) << c.url;
      EXPECT_EQ(target->request.verify_host, c.verify_host) << c.url;
      EXPECT_EQ(target->tls->verified, c.verify_peer);
      EXPECT_EQ(target->tls->mode, c.mode);
    }
    EXPECT_EQ(target->request.headers, (std::vector<Header>{{"User-Agent", "Corvalith"}}));
    EXPECT_EQ(target->request.url, c.url);
  }
}

TEST(HttpConnectionTemplate, AMissingCaFileFailsBeforeAnythingIsSent) {
  ConnectRequest request;
  request.config.host = "db.example";
  // The CA file is read only when TLS is on, so the mode must not be disable for this path to
  // matter. The read error is passed on unchanged, which is where kind tls comes from.
  request.config.ssl_mode = SslMode::verify_full;
  request.config.tls_files.ca_file = "/nonexistent/ca.pem";
  Result<ConnectionTemplate> target = connection_template(request);
  ASSERT_FALSE(target);
  EXPECT_EQ(target.error().kind, ErrorKind::tls);
}

}  // namespace
}  // namespace cv::http
