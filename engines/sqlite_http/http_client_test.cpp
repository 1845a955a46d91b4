// The HTTP layer of both transports: the client a connection's settings
// give, the reply cap at its exact boundary, token masking, and failures.
#include "engines/sqlite_http/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/testing/credential_statements.hpp"

#include <string_view>
#include <thread>

#include "engines/sqlite_http/test_util.hpp"

namespace cv::sqlite_http {
namespace {

// Checks the HTTP layer from connection settings to error record: build_http_client turns the
// settings into a client, the client posts to a loopback server, and the test reads the status,
// the masked text or the error that comes back. Two servers answer. The fake behind fake_ takes
// one scripted step per request, while RawReplyServer writes bytes that need not be valid HTTP.
// The masking and origin tests use no server: they fill in an HttpClient by hand, with only its
// token or base_url set.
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
    // Plain HTTP gives no TlsInfo at all, not one marked unverified, so a reader has to test for
    // its presence first.
    if (c.mode == SslMode::disable) {
      EXPECT_EQ(client->tls, std::nullopt);
    } else {
      ASSERT_TRUE(client->tls);
      // Two separate checks: verified is about the certificate chain, verify_host about the name.
      // The verify_ca row has the first true and the second false; require has both false.
      EXPECT_EQ(client->tls->verified, c.mode == SslMode::verify_ca || c.mode == SslMode::verify_full);
      EXPECT_EQ(client->base.verify_host, c.mode == SslMode::verify_full);
    }
  }

  ConnectRequest r = settings("h", 1, SslMode::disable);
  // Blank characters only count as no token. The next value shows that the trimming serves that
  // test alone: " tok " keeps both its spaces.
  r.password = "  \t";
  EXPECT_EQ(build_http_client(r)->token, std::nullopt);
  r.password = " tok ";
  EXPECT_EQ(build_http_client(r)->token, " tok ");

  // Without TLS the files are not read, even when they cannot be.
  r.config.tls_files.ca_file = "/nonexistent/ca.pem";
  r.config.tls_files.client_cert_file = "/nonexistent/client.pem";
  EXPECT_TRUE(build_http_client(r));
  // Only the mode changes on the same request, so the failure can come only from the file paths,
  // which were ignored a moment ago.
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
  // One step for each of the two posts below, in order. 256 x 1,048,576 is 268,435,456, the value
  // of kReplyCap, and the second body is one byte longer. The sizes are written out here, so a
  // change of the cap has to be made in this script too.
  fake_->script(R"([{"size":268435456},{"size":268435457}])");
  Result<HttpReply> exact = post_json(*client, client->base_url + "/v3/pipeline", "{}", {});
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(exact->body.size(), kReplyCap);
  EXPECT_EQ(exact->document(), std::nullopt);  // blanks only are no JSON document
  Result<HttpReply> over = post_json(*client, client->base_url + "/v3/pipeline", "{}", {});
  ASSERT_FALSE(over);
  // The overrun counts as invalid_input, not network: the way to the server works, and the remedy
  // is a narrower query.
  EXPECT_EQ(over.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(over.error().message, "The result is larger than 256 MB. Narrow the query with LIMIT or WHERE.");
}

TEST_F(HttpReplyTest, TokensAreMaskedAndStallsTimeOut) {
  start("libsql", "");
  ConnectRequest r = settings("127.0.0.1", fake_->port(), SslMode::disable);
  r.password = "s3cr3t-token";
  Result<HttpClient> client = build_http_client(r);
  ASSERT_TRUE(client);
  // The first step echoes the token in a raw body; the second outlasts the 500 ms limit set for
  // the second post.
  fake_->script(R"([{"status":400,"raw":"bad token s3cr3t-token here"},{"stall":5}])");
  Result<HttpReply> reply = post_json(*client, client->base_url + "/x", "{}", {});
  // An HTTP error status is still a reply. Only a failed transfer gives an error, so callers have
  // to look at the status themselves.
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

// One connection on a loopback port answered with `reply` as raw bytes,
// after the request's head has come; the connection then closes, with a
// reset when `reset`.
class RawReplyServer {
 public:
  // The socket is bound and listening before the thread starts, so port() is valid once the
  // constructor returns, and a client that connects before accept runs waits in the backlog.
  RawReplyServer(std::string reply, bool reset) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 1);
    // The address was bound with port 0, which lets the kernel choose a free one; getsockname
    // writes the choice back.
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // The thread reads listener_ through this, which stays valid because the destructor joins
    // before the object goes away.
    thread_ = std::thread([this, reply = std::move(reply), reset] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::string head;
      char buffer[4096];
      // The whole head read so far is searched, not just the last buffer, because the blank line
      // that ends it may be split between two reads.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      if (!reply.empty()) (void)::write(fd, reply.data(), reply.size());
      // With lingering on and a time of 0, close drops the connection with a reset instead of an
      // orderly end.
      if (reset) {
        // Unread request bytes are no reliable trigger: a zero linger is.
        const linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      }
      ::close(fd);
    });
  }
  // On Linux the shutdown wakes an accept that is still waiting, so the join ends even when no
  // client came. The descriptor is closed last, when the thread can no longer use it.
  ~RawReplyServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A reply that breaks off, or never was one, is said in the program's
// words, not libcurl's ("transfer closed with 161 bytes remaining to read").
TEST(HttpBrokenReplies, AreSaidInTheProgramsWords) {
  struct Case {
    const char* name;
    std::string reply;
    bool reset;
    std::string message;
  };
  // Promises 200 body bytes. The rows that add the 13 bytes of {"results": [ leave 187 missing
  // when the connection ends.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 200\r\n\r\n";
  // "cut short" and "reset mid-body" send the same bytes and differ only in how the connection
  // ends, which alone decides the message.
  const Case cases[] = {
      {"cut short", head + R"({"results": [)", false, "HTTP request failed: The server's reply was cut short."},
      {"headers cut short", "HTTP/1.1 200 OK\r\nContent-Type: appl", false,
       "HTTP request failed: The server's reply was cut short."},
      {"nothing", "", false, "HTTP request failed: The server closed the connection without a reply."},
      {"reset mid-body", head + R"({"results": [)", true,
       "HTTP request failed: The connection broke while the server's reply was read: Connection reset by peer"},
      {"no HTTP", "SSH-2.0-OpenSSH_9.2\r\n", false,
       "HTTP request failed: The server's reply is not valid HTTP: Received HTTP/0.9"},
      {"a broken header", "HTTP/1.1 200 OK\r\nno colon\r\nContent-Length: 0\r\n\r\n", false,
       "HTTP request failed: The server's reply is not valid HTTP: Header without colon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawReplyServer server(c.reply, c.reset);
    Result<HttpClient> client = build_http_client(settings("127.0.0.1", server.port(), SslMode::disable));
    ASSERT_TRUE(client);
    Result<HttpReply> reply = post_json(*client, client->base_url + "/v3/pipeline", "{}", {});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, ErrorKind::network);
    // Only the start is compared, so detail may follow the expected words.
    EXPECT_TRUE(reply.error().message.starts_with(c.message)) << reply.error().message;
  }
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
      // A proxy's echo of the header, escaped as a page or JSON escapes it.
      {"the token as decimal references", std::string("HtTok67cZz"),
       "html: &#66;&#101;&#97;&#114;&#101;&#114;&#32;&#72;&#116;&#84;&#111;&#107;&#54;&#55;&#99;&#90;&#122;",
       "html: &#66;&#101;&#97;&#114;&#101;&#114;&#32;***"},
      {"the token escaped for JSON", std::string("HtTok67cZz"),
       R"(uesc: \u0048\u0074\u0054\u006f\u006b\u0036\u0037\u0063\u005a\u007a)", "uesc: ***"},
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
  // Host names are compared without regard to case.
  EXPECT_TRUE(same_origin(client, "https://DB.example:8080"));
  EXPECT_FALSE(same_origin(client, "http://db.example:8080"));
  EXPECT_FALSE(same_origin(client, "https://db.example:8081"));
  EXPECT_FALSE(same_origin(client, "https://evil.example:8080"));
  // A user part is refused even though scheme, host and port all match.
  EXPECT_FALSE(same_origin(client, "https://user@db.example:8080"));
  EXPECT_FALSE(same_origin(client, "not a url"));
  // 443 is the default port of https, so a URL that leaves it out has the same origin.
  client.base_url = "https://db.example:443";
  EXPECT_TRUE(same_origin(client, "https://db.example"));
}

// Generated replies that echo the request's credential in every form the
// credential oracle knows; the connection's secret is the one echoed.
TEST(CredentialOracle, NoEchoedRequestCredentialGetsThroughALibSqlOrD1Reply) {
  auto cases = cv::testing::http_echo_cases(20261231, cv::testing::oracle_cases(300),
                                            cv::testing::http_credential_of("libSQL and D1"));
  // And in a dump of the request's header line.
  for (auto& c : cv::testing::http_dump_echo_cases(20270101, cv::testing::oracle_cases(70),
                                                   cv::testing::http_credential_of("libSQL and D1"))) {
    cases.push_back(std::move(c));
  }
  // Each case's saved secret becomes the client's token, so the body is masked as it would be for
  // the connection that sent the credential.
  const auto leaks = cv::testing::echo_leaks(cases, [](const cv::testing::HeaderEcho& c) {
    HttpClient client;
    client.token = c.saved;
    return HttpReply{401, c.body}.masked_text(client);
  });
  EXPECT_TRUE(leaks.empty()) << cv::testing::leak_report(leaks);
}

}  // namespace
}  // namespace cv::sqlite_http
