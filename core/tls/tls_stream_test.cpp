// Handshakes, reads and writes against `openssl s_server` on loopback.
#include "core/tls/tls_stream.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/tls/internal/openssl_glue.hpp"
#include "core/tls/tls_testing.hpp"

namespace cv {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tls_testing::ScratchDir;
using tls_testing::SServer;

// Runs TlsStream end to end against real peers: an OpenSSL test server for handshakes that should
// complete or be refused over a certificate, and bare listeners for peers that stay silent, hang
// up or answer in plain text. A test writes PEM files to the fixture's scratch folder, starts a
// server on them, builds a TlsConfig for an SSL mode and opens a stream over a fresh loopback
// socket. Checks then look at the error's kind, message and action, or fetch the server's status
// page to prove that data flows. The server handles one connection at a time, so a stream has to
// be closed or destroyed before the next one is opened.
constexpr std::string_view kTlsAction = "Check the SSL mode and the server certificate.";
constexpr std::string_view kTimeoutAction =
    "The server did not answer in time. Try again or raise the timeout.";

// Turns a span into an absolute deadline, counted from the moment the argument is evaluated. A
// deadline kept in a variable therefore keeps running down across several calls.
TlsStream::Deadline in(std::chrono::milliseconds span) { return TlsStream::Clock::now() + span; }

// GoogleTest builds a new fixture for each test, so files written by one test cannot collide with
// those of another. Servers are locals of the test body and so are gone before the fixture removes
// the folder that holds their files.
class TlsStreamTest : public ::testing::Test {
 protected:
  // The PKI is made once per process and shared, while the CA file is written anew into each
  // test's own folder.
  void SetUp() override {
    const auto& pki = tls_testing::pki();
    ca_ = dir_.write("ca.pem", pki.ca_cert);
  }

  // A server presenting `cert`; the test fails when it cannot start.
  std::unique_ptr<SServer> serve(std::string_view name, const std::string& cert,
                                 const std::string& key,
                                 std::optional<std::string> client_ca = std::nullopt) {
    // The file names derive from `name`: "valid" gives valid.crt and valid.key. Two servers in one
    // test need different names, or the second would overwrite the files of the first.
    SServer::Options options{dir_.write(std::string(name) + ".crt", cert),
                             dir_.write(std::string(name) + ".key", key), std::move(client_ca)};
    std::string error;
    auto server = SServer::start(dir_, options, &error);
    EXPECT_NE(server, nullptr) << error;
    return server;
  }

  // Builds a config from explicit files, in the order CA, client certificate, client key. An empty
  // `files` leaves the choice of roots to the system.
  TlsConfig config(SslMode mode, TlsFiles files) {
    auto built = build_tls_client_config(mode, files);
    EXPECT_TRUE(built.has_value()) << built.error().message;
    return std::move(*built);
  }
  // Passes the test CA under every mode, also those that check nothing, so the mode alone decides
  // whether a certificate is refused.
  TlsConfig config(SslMode mode) { return config(mode, {ca_, std::nullopt, std::nullopt}); }

  // Connects to the server's loopback port whatever `name` says; the name matters for the TLS
  // checks alone. The stream owns the socket from the connect call on, so nothing is closed here,
  // not even after a failure.
  static Result<TlsStream> open(const TlsConfig& tls, const SServer& server,
                                std::string_view name) {
    const int fd = tls_testing::connect_loopback(server.port());
    EXPECT_GE(fd, 0) << std::strerror(errno);
    return TlsStream::connect(tls, fd, name, in(10s));
  }

  // Asks the -www server for its status page and reads to the end.
  static Result<std::string> fetch_page(TlsStream& stream) {
    CV_TRY(stream.write_all("GET / HTTP/1.0\r\n\r\n", in(10s)));
    std::string page;
    char buffer[4096];
    // One deadline covers the whole page: ten reads share the 10 seconds instead of getting 10
    // seconds each.
    const auto deadline = in(10s);
    for (;;) {
      auto got = stream.read_some(buffer, deadline);
      if (!got) return std::unexpected(std::move(got.error()));
      // Zero means the server ended the session with close_notify. A connection cut short arrives
      // as an error instead, so a truncated page is not taken for a complete one.
      if (*got == 0) return page;
      page.append(buffer, *got);
    }
  }

  ScratchDir dir_;
  std::string ca_;
};

// Every SSL mode against every kind of server certificate, named as the
// user configured the host.
TEST_F(TlsStreamTest, EachModeChecksWhatItPromises) {
  const auto& pki = tls_testing::pki();
  struct Server {
    const char* name;
    std::string cert, key;
    // The verification failure under verify-ca and verify-full; empty when
    // the mode accepts the certificate.
    std::string verify_ca_failure, verify_full_failure;
  };
  // The wrong_host row separates the two verifying modes: its chain leads to the test CA, so
  // verify-ca accepts it, and the name check of verify-full refuses it. The self-signed and
  // expired rows fail in both.
  const std::vector<Server> servers = {
      {"valid", pki.server_cert, pki.server_key, "", ""},
      {"wrong_host", pki.wrong_host_cert, pki.wrong_host_key, "", "hostname mismatch"},
      {"self_signed", pki.self_signed_cert, pki.self_signed_key, "self-signed certificate",
       "self-signed certificate"},
      {"expired", pki.expired_cert, pki.expired_key, "certificate has expired",
       "certificate has expired"},
  };
  // Disable is in the list too: connect is called directly here, so a handshake still runs and is
  // expected to accept any of the four certificates.
  const SslMode modes[] = {SslMode::disable, SslMode::prefer, SslMode::require,
                           SslMode::verify_ca, SslMode::verify_full};
  for (const Server& s : servers) {
    auto server = serve(s.name, s.cert, s.key);
    ASSERT_NE(server, nullptr);
    for (SslMode mode : modes) {
      SCOPED_TRACE(std::string(s.name) + " / " + std::string(ssl_mode_name(mode)));
      // For the three modes that check nothing, this yields an empty string, meaning success is
      // expected. As the branches mix members with a temporary, the result is a temporary of its
      // own, which the reference keeps alive for the rest of the iteration.
      const std::string& failure = mode == SslMode::verify_ca     ? s.verify_ca_failure
                                   : mode == SslMode::verify_full ? s.verify_full_failure
                                                                  : std::string();
      auto stream = open(config(mode), *server, "localhost");
      if (!failure.empty()) {
        ASSERT_FALSE(stream.has_value());
        EXPECT_EQ(stream.error().kind, ErrorKind::tls);
        EXPECT_THAT(stream.error().message,
                    StartsWith("TLS handshake failed: certificate verify failed: "));
        EXPECT_THAT(stream.error().message, HasSubstr(failure));
        EXPECT_EQ(stream.error().action, kTlsAction);
        continue;
      }
      ASSERT_TRUE(stream.has_value()) << stream.error().message;
      // A completed handshake does not by itself mean a checked certificate: under require the
      // stream works, yet verified() must be false.
      EXPECT_EQ(stream->verified(), tls_verification(mode) != TlsVerification::none);
      EXPECT_THAT(stream->protocol_version(), StartsWith("TLSv1."));
      // Exchanging data shows that the session is usable after the handshake. The stream is
      // destroyed at the end of the iteration, which frees the server for the next mode.
      auto page = fetch_page(*stream);
      ASSERT_TRUE(page.has_value()) << page.error().message;
      EXPECT_THAT(*page, StartsWith("HTTP/1.0 200 ok"));
    }
  }
}

// An address must match an IP entry of the certificate; a DNS entry does not count for it.
TEST_F(TlsStreamTest, VerifyFullMatchesAddressesAgainstIpNames) {
  const auto& pki = tls_testing::pki();
  auto valid = serve("valid", pki.server_cert, pki.server_key);
  auto wrong = serve("wrong", pki.wrong_host_cert, pki.wrong_host_key);
  ASSERT_TRUE(valid && wrong);
  const TlsConfig full = config(SslMode::verify_full);
  {
    auto by_ip = open(full, *valid, "127.0.0.1");
    ASSERT_TRUE(by_ip.has_value()) << by_ip.error().message;
    EXPECT_TRUE(by_ip->verified());
    // s_server serves one connection at a time.
    by_ip->close(in(1s));
  }

  auto other_ip = open(full, *valid, "127.0.0.2");
  ASSERT_FALSE(other_ip.has_value());
  EXPECT_THAT(other_ip.error().message, HasSubstr("IP address mismatch"));

  // This certificate holds a DNS name and no IP entry at all, which is reported as a mismatch too.
  auto no_ip = open(full, *wrong, "127.0.0.1");
  ASSERT_FALSE(no_ip.has_value());
  EXPECT_THAT(no_ip.error().message, HasSubstr("IP address mismatch"));
}

// Through a tunnel the socket reaches a local port, but the certificate must
// be valid for the host the user configured.
TEST_F(TlsStreamTest, ChecksTheConfiguredHostThroughATunnel) {
  const auto& pki = tls_testing::pki();
  auto server = serve("wrong", pki.wrong_host_cert, pki.wrong_host_key);
  ASSERT_NE(server, nullptr);
  ConnectRequest request;
  request.config.host = "other.example";
  request.config.port = 6379;
  request.tunnel_addr = SocketAddress::from_ip_text("127.0.0.1", server->port());
  // Confirms that the request dials the tunnel's local end. The configured port 6379 plays no
  // part; the port used is the one the test server listens on.
  const DialTarget target = dial_host_port(request);
  ASSERT_EQ(target.host, "127.0.0.1");

  const TlsConfig full = config(SslMode::verify_full);
  auto tunnelled =
      TlsStream::connect(full, tls_testing::connect_loopback(target.port), request, in(10s));
  ASSERT_TRUE(tunnelled.has_value()) << tunnelled.error().message;
  EXPECT_TRUE(tunnelled->verified());
  tunnelled->close(in(1s));  // s_server serves one connection at a time

  // Same tunnel, same server, another configured host: the refusal proves that the name was really
  // compared in the first half.
  request.config.host = "localhost";
  auto refused =
      TlsStream::connect(full, tls_testing::connect_loopback(target.port), request, in(10s));
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message, HasSubstr("hostname mismatch"));
}

TEST_F(TlsStreamTest, TrustsAnIntermediateOfTheCaFile) {
  const auto& pki = tls_testing::pki();
  auto server = serve("leaf", pki.intermediate_server_cert, pki.intermediate_server_key);
  ASSERT_NE(server, nullptr);
  // The CA file holds the intermediate and not the root. The chain therefore ends at a certificate
  // that is not self-signed, which OpenSSL accepts as an anchor when partial chains are allowed.
  const std::string intermediate = dir_.write("intermediate.pem", pki.intermediate_cert);
  auto stream = open(config(SslMode::verify_full, {intermediate, std::nullopt, std::nullopt}),
                     *server, "localhost");
  ASSERT_TRUE(stream.has_value()) << stream.error().message;
  EXPECT_TRUE(stream->verified());
  stream->close(in(1s));
  // The root alone cannot complete a chain the server does not send.
  auto refused = open(config(SslMode::verify_ca), *server, "localhost");
  ASSERT_FALSE(refused.has_value());
  // The server sends its leaf alone. With just the root at hand the client lacks the intermediate
  // that links the two, so the leaf's issuer cannot be found.
  EXPECT_THAT(refused.error().message, HasSubstr("unable to get local issuer certificate"));
}

TEST_F(TlsStreamTest, UsesTheSystemRootsWithoutACaFile) {
  const auto& pki = tls_testing::pki();
  auto server = serve("valid", pki.server_cert, pki.server_key);
  ASSERT_NE(server, nullptr);
  // The system's roots do not know the test CA...
  {
    // No CA file is given, so the system roots apply, and they cannot vouch for a CA made during
    // this test run.
    auto stream = open(config(SslMode::verify_full, {}), *server, "localhost");
    ASSERT_FALSE(stream.has_value());
    EXPECT_THAT(stream.error().message, HasSubstr("unable to get local issuer certificate"));
  }
  // ...until the system bundle is the test CA.
  const char* old_file = std::getenv("SSL_CERT_FILE");
  // Copies the value, because the pointer from getenv may become invalid once setenv changes the
  // variable.
  const std::optional<std::string> saved = old_file ? std::optional<std::string>(old_file)
                                                    : std::nullopt;
  ::setenv("SSL_CERT_FILE", ca_.c_str(), 1);
  // Has to follow setenv and precede the new config, so that the roots are read again from the
  // changed location and not taken from the earlier load.
  tls_internal::TEST_reset_system_roots();
  auto stream = open(config(SslMode::verify_full, {}), *server, "localhost");
  if (saved) {
    ::setenv("SSL_CERT_FILE", saved->c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
  // Runs after the variable is restored and before the assertion below, which leaves the test on
  // failure. Otherwise later tests in this process could go on trusting the test CA.
  tls_internal::TEST_reset_system_roots();
  ASSERT_TRUE(stream.has_value()) << stream.error().message;
  EXPECT_TRUE(stream->verified());
}

TEST_F(TlsStreamTest, PresentsTheClientCertificateWhenTheServerDemandsOne) {
  const auto& pki = tls_testing::pki();
  auto server = serve("mutual", pki.server_cert, pki.server_key, ca_);
  ASSERT_NE(server, nullptr);
  struct Case {
    const char* name;
    std::optional<std::string> cert, key;
    bool accepted;
  };
  // The accepted rows cover two key encodings, SEC1 for EC and PKCS #1 for RSA. The last row has a
  // certificate with its matching key, so the config can be built and the refusal has to come from
  // the server.
  const std::vector<Case> cases = {
      {"EC client", dir_.write("client.crt", pki.client_cert),
       dir_.write("client.key", pki.client_key_sec1), true},
      {"RSA client", dir_.write("rsa.crt", pki.rsa_client_cert),
       dir_.write("rsa.key", pki.rsa_client_key), true},
      {"no client certificate", std::nullopt, std::nullopt, false},
      {"certificate the server's CA did not issue", dir_.write("self.crt", pki.self_signed_cert),
       dir_.write("self.key", pki.self_signed_key), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TlsConfig tls = config(SslMode::verify_full, {ca_, c.cert, c.key});
    auto stream = open(tls, *server, "localhost");
    // Under TLS 1.3 the server refuses a client after the handshake, so the
    // refusal shows on the handshake or the first exchange.
    Result<std::string> page =
        stream ? fetch_page(*stream) : Result<std::string>(std::unexpected(stream.error()));
    if (c.accepted) {
      ASSERT_TRUE(page.has_value()) << page.error().message;
      EXPECT_THAT(*page, StartsWith("HTTP/1.0 200 ok"));
    } else {
      ASSERT_FALSE(page.has_value());
      // The kind must be tls wherever the refusal shows up: as a failed handshake, or as an alert
      // met while the page is written or read.
      EXPECT_EQ(page.error().kind, ErrorKind::tls) << page.error().message;
    }
  }
}

// The kernel completes the TCP connection for a listener that does not accept, so the connect
// works and the ClientHello stays unanswered.
TEST_F(TlsStreamTest, HandshakeStopsAtTheDeadline) {
  tls_testing::SilentListener silent;
  // Taken before the deadline is computed, so a handshake that waits out its 300 ms cannot measure
  // as shorter. The upper bound of 5 seconds leaves room for a slow machine.
  const auto started = TlsStream::Clock::now();
  auto stream = TlsStream::connect(config(SslMode::require),
                                   tls_testing::connect_loopback(silent.port()), "localhost",
                                   in(300ms));
  const auto took = TlsStream::Clock::now() - started;
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().kind, ErrorKind::timeout);
  EXPECT_EQ(stream.error().message, "Timed out during the TLS handshake.");
  EXPECT_EQ(stream.error().action, kTimeoutAction);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
}

TEST_F(TlsStreamTest, ServerClosingDuringTheHandshakeFailsIt) {
  tls_testing::SilentListener listener;
  const int fd = tls_testing::connect_loopback(listener.port());
  ASSERT_GE(fd, 0);
  // Taking the connection and closing it before the handshake starts makes the order certain: the
  // client meets a peer that has already gone. The error is expected to be tls, not network, since
  // it belongs to the handshake.
  const int accepted = ::accept(listener.fd(), nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  ::close(accepted);
  auto stream = TlsStream::connect(config(SslMode::require), fd, "localhost", in(10s));
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().kind, ErrorKind::tls);
  EXPECT_THAT(stream.error().message, StartsWith("TLS handshake failed: "));
  EXPECT_EQ(stream.error().action, kTlsAction);
}

// A server that reads the ClientHello and answers in its own plain protocol,
// or hangs up; each is recognised as not speaking TLS.
TEST_F(TlsStreamTest, APlainServerAnsweringTheHelloIsRecognised) {
  struct Case {
    const char* name;
    std::string answer;  // empty: close at once
  };
  // Neither '-' nor 'H' can begin a TLS record: their codes are 45 and 72, while record types lie
  // in the low twenties. The empty answer covers the other sign of a plain server, a connection
  // dropped after the hello.
  const Case cases[] = {
      {"a RESP error", "-ERR unknown command '\x16\x03\x01', with args beginning with:\r\n"},
      {"an HTTP refusal", "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\n\r\n"},
      {"a hang-up", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tls_testing::SilentListener listener;
    const int fd = tls_testing::connect_loopback(listener.port());
    ASSERT_GE(fd, 0);
    // The peer needs its own thread because connect blocks this one until the answer arrives. The
    // lambda borrows the listener and the case by reference, so it must be joined before the
    // iteration ends.
    std::thread server([&] {
      const int accepted = ::accept(listener.fd(), nullptr, nullptr);
      if (accepted < 0) return;
      char hello[4096];
      // An empty answer skips the read, so the socket closes without taking in the hello.
      // Otherwise the hello is read first, so that the answer is a reply to it.
      if (!c.answer.empty() && ::read(accepted, hello, sizeof hello) > 0) {
        (void)::write(accepted, c.answer.data(), c.answer.size());
        // Keeps the socket open for a moment so the client can read the answer before the close.
        std::this_thread::sleep_for(200ms);
      }
      ::close(accepted);
    });
    auto stream = TlsStream::connect(config(SslMode::require), fd, "localhost", in(10s));
    // Joined before the assertions: a failing ASSERT returns at once, and destroying a thread that
    // is still joinable terminates the program.
    server.join();
    ASSERT_FALSE(stream.has_value());
    EXPECT_TRUE(is_plain_server_failure(stream.error())) << stream.error().message;
  }

  // A TLS server whose certificate is refused is a TLS server.
  auto server = serve("self_signed", tls_testing::pki().self_signed_cert, tls_testing::pki().self_signed_key);
  ASSERT_NE(server, nullptr);
  auto refused = open(config(SslMode::verify_ca), *server, "localhost");
  ASSERT_FALSE(refused.has_value());
  // The counterpart to the cases above: a certificate failure must not lead to the advice to
  // switch TLS off.
  EXPECT_FALSE(is_plain_server_failure(refused.error())) << refused.error().message;

  const AppError words = plain_server_error("db.example", 6379);
  EXPECT_EQ(words.kind, ErrorKind::tls);
  EXPECT_EQ(words.message, "The server on db.example:6379 does not use TLS; choose SSL mode Disable.");
}

// The space makes "db host" invalid as a DNS name. The listener would not answer a hello, so the
// specific message shows that the name is rejected without waiting for the server.
TEST_F(TlsStreamTest, RefusesAServerNameThatIsNeitherDnsNameNorAddress) {
  tls_testing::SilentListener listener;
  const int fd = tls_testing::connect_loopback(listener.port());
  ASSERT_GE(fd, 0);
  auto stream = TlsStream::connect(config(SslMode::require), fd, "db host", in(10s));
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().kind, ErrorKind::tls);
  EXPECT_EQ(stream.error().message, "`db host` is not a valid TLS server name.");
  EXPECT_EQ(stream.error().action, kTlsAction);
  // The stream took the socket over and closed it.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  // errno still comes from the fcntl call just above; EBADF says that the descriptor is no longer
  // open.
  EXPECT_EQ(errno, EBADF);
}

TEST_F(TlsStreamTest, ReadsAndWritesHonourTheirDeadlines) {
  const auto& pki = tls_testing::pki();
  auto server = serve("valid", pki.server_cert, pki.server_key);
  ASSERT_NE(server, nullptr);
  // One stream serves both halves: the read has to time out first, so that the write can show what
  // an earlier failure leaves behind.
  auto stream = open(config(SslMode::verify_full), *server, "localhost");
  ASSERT_TRUE(stream.has_value()) << stream.error().message;
  char buffer[256];
  // The -www server says nothing before it has a request.
  auto idle = stream->read_some(buffer, in(200ms));
  ASSERT_FALSE(idle.has_value());
  EXPECT_EQ(idle.error().kind, ErrorKind::timeout);
  EXPECT_EQ(idle.error().message, "Timed out waiting for the server.");
  // A stream that failed stays failed.
  auto after = stream->write_all("GET / HTTP/1.0\r\n\r\n", in(1s));
  ASSERT_FALSE(after.has_value());
  // The kind is network and not timeout: the write is turned away because of the earlier failure,
  // not because its own second ran out.
  EXPECT_EQ(after.error().kind, ErrorKind::network);
  EXPECT_EQ(after.error().message, "The connection is closed.");
}

// A server that went away fails the write; it must not raise SIGPIPE, which
// would end the whole program.
TEST_F(TlsStreamTest, WritingToAGoneServerFailsWithoutASignal) {
  const auto& pki = tls_testing::pki();
  auto server = serve("valid", pki.server_cert, pki.server_key);
  ASSERT_NE(server, nullptr);
  auto stream = open(config(SslMode::require), *server, "localhost");
  ASSERT_TRUE(stream.has_value()) << stream.error().message;
  server.reset();  // the process ends, and the kernel closes its sockets
  // 16384 bytes is the largest plaintext that a single TLS record can carry.
  const std::string chunk(16384, 'x');
  Result<void> written;
  // The first writes may succeed, since the kernel accepts bytes before it learns that the peer is
  // gone. The loop retries up to 100 times with 5 ms pauses and stops at the first failure, so the
  // error checked is the socket's own and not the later "The connection is closed.".
  for (int attempt = 0; attempt < 100 && written; ++attempt) {
    written = stream->write_all(chunk, in(5s));
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, ErrorKind::network);
  EXPECT_THAT(written.error().message, StartsWith("Network error: "));
}

TEST_F(TlsStreamTest, InterruptWakesABlockedRead) {
  const auto& pki = tls_testing::pki();
  auto server = serve("valid", pki.server_cert, pki.server_key);
  ASSERT_NE(server, nullptr);
  auto stream = open(config(SslMode::require), *server, "localhost");
  ASSERT_TRUE(stream.has_value()) << stream.error().message;
  const auto started = TlsStream::Clock::now();
  std::thread canceller([&] {
    // Gives the main thread time to block in the read, so that the interrupt meets a waiting call.
    std::this_thread::sleep_for(100ms);
    stream->interrupt();
  });
  char buffer[64];
  auto got = stream->read_some(buffer, in(20s));
  canceller.join();
  EXPECT_FALSE(got.has_value());
  // The read's own deadline is 20 seconds away, so returning within 10 shows that the interrupt
  // ended it and not the timeout.
  EXPECT_LT(TlsStream::Clock::now() - started, 10s);
}

TEST_F(TlsStreamTest, CloseSendsCloseNotifyAndReleasesTheSocket) {
  const auto& pki = tls_testing::pki();
  auto server = serve("valid", pki.server_cert, pki.server_key);
  ASSERT_NE(server, nullptr);
  auto stream = open(config(SslMode::require), *server, "localhost");
  ASSERT_TRUE(stream.has_value()) << stream.error().message;
  // Remembered before the close, since native_fd() answers -1 afterwards and the descriptor itself
  // is still to be probed.
  const int fd = stream->native_fd();
  stream->close(in(1s));
  EXPECT_EQ(stream->native_fd(), -1);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  char buffer[8];
  // Reading after a deliberate close gives the same error as reading after a failure; the
  // descriptor number, which the system may reuse, is not touched.
  auto got = stream->read_some(buffer, in(1s));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "The connection is closed.");
}

TEST(IsValidTlsServerName, AcceptsDnsNamesAndAddresses) {
  const std::pair<std::string, bool> cases[] = {
      {"localhost", true},
      {"db.example.com", true},
      {"db.example.com.", true},
      {"my_host-1.internal", true},
      {"127.0.0.1", true},
      {"::1", true},
      {"2001:db8::5", true},
      {std::string(63, 'a') + ".com", true},
      {std::string(64, 'a') + ".com", false},
      {"", false},
      {".", false},
      {"db host", false},
      {"-db.example", false},
      {"db-.example", false},
      {"db..example", false},
      {"*.example.com", false},
      {"[::1]", false},
      {"999.1.1.1", false},
      {"10.0.0", false},
      {"db.123", false},
  };
  for (const auto& [name, valid] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(is_valid_tls_server_name(name), valid);
  }
}

}  // namespace
}  // namespace cv
