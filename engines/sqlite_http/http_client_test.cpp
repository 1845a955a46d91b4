// The HTTP layer of both transports: the client a connection's settings
// give, the reply cap at its exact boundary, token masking, and failures.
#include "engines/sqlite_http/http_client.hpp"

#include <gtest/gtest.h>

#include "engines/sqlite_http/test_util.hpp"

namespace cv::sqlite_http {
namespace {

ConnectRequest settings(std::string host, std::uint16_t port, SslMode mode) {
  ConnectRequest r;
  r.config.engine = EngineKind::libsql;
  r.config.host = std::move(host);
  r.config.port = port;
  r.config.ssl_mode = mode;
  return r;
}

TEST(HttpClientSettings, BaseUrlTokenAndTls) {
  struct Case {
    std::string host;
    SslMode mode;
    std::optional<std::uint16_t> tunnel_port;
    std::string base_url;
    std::string connect_to;
  };
  const Case cases[] = {
      {"db.example", SslMode::verify_full, std::nullopt, "https://db.example:8080", ""},
      {"db.example", SslMode::disable, std::nullopt, "http://db.example:8080", ""},
      {"::1", SslMode::require, std::nullopt, "https://[::1]:8080", ""},
      {"db.example", SslMode::verify_ca, 40001, "https://db.example:40001",
       "db.example:40001:127.0.0.1:40001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base_url);
    ConnectRequest r = settings(c.host, 8080, c.mode);
    if (c.tunnel_port) r.tunnel_addr = SocketAddress::from_ip_text("127.0.0.1", *c.tunnel_port);
    Result<HttpClient> client = build_http_client(r);
    ASSERT_TRUE(client) << client.error().message;
    EXPECT_EQ(client->base_url, c.base_url);
    EXPECT_EQ(client->base.connect_to, c.connect_to);
    if (c.mode == SslMode::disable) {
      EXPECT_EQ(client->tls, std::nullopt);
    } else {
      ASSERT_TRUE(client->tls);
      EXPECT_EQ(client->tls->verified, c.mode == SslMode::verify_ca || c.mode == SslMode::verify_full);
      EXPECT_EQ(client->base.verify_host, c.mode == SslMode::verify_full);
    }
  }

  ConnectRequest r = settings("h", 1, SslMode::disable);
  r.password = "  \t";
  EXPECT_EQ(build_http_client(r)->token, std::nullopt);
  r.password = " tok ";
  EXPECT_EQ(build_http_client(r)->token, " tok ");

  // Without TLS the files are not read, even when they cannot be.
  r.config.tls_files.ca_file = "/nonexistent/ca.pem";
  r.config.tls_files.client_cert_file = "/nonexistent/client.pem";
  EXPECT_TRUE(build_http_client(r));
  r.config.ssl_mode = SslMode::verify_full;
  Result<HttpClient> unreadable = build_http_client(r);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, ErrorKind::tls);
  EXPECT_EQ(unreadable.error().action, "Check the SSL mode and the server certificate.");
}

class HttpReplyTest : public testing::FakeTest {};

TEST_F(HttpReplyTest, TheCapCountsEveryByte) {
  start("libsql", "");
  Result<HttpClient> client = build_http_client(settings("127.0.0.1", fake_->port(), SslMode::disable));
  ASSERT_TRUE(client);
  fake_->script(R"([{"size":268435456},{"size":268435457}])");
  Result<HttpReply> exact = post_json(*client, client->base_url + "/v3/pipeline", "{}", {});
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(exact->body.size(), kReplyCap);
  EXPECT_EQ(exact->document(), std::nullopt);  // blanks only are no JSON document
  Result<HttpReply> over = post_json(*client, client->base_url + "/v3/pipeline", "{}", {});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(over.error().message, "The result is larger than 256 MB. Narrow the query with LIMIT or WHERE.");
}

TEST_F(HttpReplyTest, TokensAreMaskedAndStallsTimeOut) {
  start("libsql", "");
  ConnectRequest r = settings("127.0.0.1", fake_->port(), SslMode::disable);
  r.password = "s3cr3t-token";
  Result<HttpClient> client = build_http_client(r);
  ASSERT_TRUE(client);
  fake_->script(R"([{"status":400,"raw":"bad token s3cr3t-token here"},{"stall":5}])");
  Result<HttpReply> reply = post_json(*client, client->base_url + "/x", "{}", {});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(reply->masked_text(*client), "bad token *** here");

  CallControl control;
  control.time_limit = std::chrono::milliseconds(500);
  Result<HttpReply> stalled = post_json(*client, client->base_url + "/x", "{}", control);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind, ErrorKind::timeout);
  EXPECT_EQ(stalled.error().action, "The server did not answer in time. Try again or raise the timeout.");
}

// A connection without a token still masks the secrets a server echoes
// (an ATTACH ... KEY of a failed statement, a URL password).
TEST(HttpMasking, WithoutATokenThePatternsStillApply) {
  const struct {
    const char* name;
    std::optional<std::string> token;
    std::string text;
    std::string expected;
  } cases[] = {
      {"no token, statement key", std::nullopt, "near \"ATTACH 'e.db' AS e KEY 'k3y-Q1'\": syntax error",
       "near \"ATTACH 'e.db' AS e KEY '***'\": syntax error"},
      {"no token, url password", std::nullopt, "libsql://u:pw-Q2@h", "libsql://u:***@h"},
      {"token and pattern", std::string("t0ken-Q3"), "t0ken-Q3 password=pw-Q4", "*** password=***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client;
    client.token = c.token;
    EXPECT_EQ(mask_token(client, c.text), c.expected);
  }
}

TEST(HttpOrigin, OnlyTheConfiguredPlaceKeepsTheToken) {
  HttpClient client;
  client.base_url = "https://db.example:8080";
  EXPECT_TRUE(same_origin(client, "https://db.example:8080/other/"));
  EXPECT_TRUE(same_origin(client, "https://DB.example:8080"));
  EXPECT_FALSE(same_origin(client, "http://db.example:8080"));
  EXPECT_FALSE(same_origin(client, "https://db.example:8081"));
  EXPECT_FALSE(same_origin(client, "https://evil.example:8080"));
  EXPECT_FALSE(same_origin(client, "https://user@db.example:8080"));
  EXPECT_FALSE(same_origin(client, "not a url"));
  client.base_url = "https://db.example:443";
  EXPECT_TRUE(same_origin(client, "https://db.example"));
}

}  // namespace
}  // namespace cv::sqlite_http
