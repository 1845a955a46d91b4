// Opening sessions: TLS modes and what each verifies, tunnels, client
// certificates, time-outs and sign-in failures, the factory. The option
// tables are checked alone; everything else against the real servers.
#include "engines/mysql/connect.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/catalogue.hpp"
#include "core/testing/latency_proxy.hpp"
#include "engines/mysql/factory.hpp"
#include "engines/mysql/mariadb_test_env.hpp"
#include "engines/mysql/session.hpp"

namespace cv::mysql {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A plain request with no CA file, client certificate or tunnel, so each test adds just the field
// it is about and the defaults of the rest stay visible.
ConnectRequest base_request() {
  ConnectRequest request;
  request.config.engine = EngineKind::mysql;
  request.config.host = "db.example.com";
  request.config.port = 3306;
  request.config.username = "app";
  request.config.database = "shop";
  request.password = "secret";
  return request;
}

// What each SSL mode asks the client to verify.
TEST(MysqlTlsOptions, FollowTheSslMode) {
  // The expected options for one mode. The last field holds the name left for the engine to
  // compare after a tunnel is dialled, and is unset where the engine has nothing to compare.
  struct Case {
    const char* name;
    SslMode mode;
    bool tunnel;
    bool tls;
    bool required;
    bool chain;          // trusted roots set
    bool dialled_host;   // the client compares the dialled host
    std::optional<std::string> own_host_check;
  };
  // The two verify-full rows differ only in the tunnel: without it the dialled host is compared,
  // with it that flag is off and "db.example.com" is expected as the name. verify-ca expects
  // neither check, tunnel or not.
  const Case cases[] = {
      {"disable", SslMode::disable, false, false, false, false, false, std::nullopt},
      {"prefer", SslMode::prefer, false, true, false, false, false, std::nullopt},
      {"require", SslMode::require, false, true, true, false, false, std::nullopt},
      {"verify-ca", SslMode::verify_ca, false, true, true, true, false, std::nullopt},
      {"verify-full", SslMode::verify_full, false, true, true, true, true, std::nullopt},
      {"verify-full through a tunnel", SslMode::verify_full, true, true, true, true, false,
       "db.example.com"},
      {"verify-ca through a tunnel", SslMode::verify_ca, true, true, true, true, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectRequest request = base_request();
    // The CA file is set for every row, also for modes that verify nothing. For prefer and require
    // the table expects no CA file in the result, which shows that the configured one is left out
    // there.
    request.config.tls_files.ca_file = "/certs/ca.pem";
    if (c.tunnel) request.tunnel_addr = SocketAddress::from_ip_text("127.0.0.1", 40000);
    const std::optional<TlsOptions> tls = mysql_tls_options(request, c.mode);
    ASSERT_EQ(tls.has_value(), c.tls);
    // The disable row ends here: it has no options to look into, and the assertion above has
    // already checked that this is expected.
    if (!tls) continue;
    EXPECT_EQ(tls->required, c.required);
    EXPECT_EQ(tls->ca_file, c.chain ? std::optional<std::string>("/certs/ca.pem") : std::nullopt);
    EXPECT_EQ(tls->verify_dialled_host, c.dialled_host);
    EXPECT_EQ(tls->verify_host_name, c.own_host_check);
  }
}

TEST(MysqlTlsOptions, UseTheSystemRootsWithoutACaFile) {
  const std::optional<TlsOptions> tls = mysql_tls_options(base_request(), SslMode::verify_ca);
  ASSERT_TRUE(tls);
  // Which of the two is filled depends on where the machine keeps its roots, so either one passes.
  // The test does need a machine that has system roots.
  EXPECT_TRUE(tls->ca_file || tls->ca_path);
}

TEST(MysqlTlsOptions, PresentTheClientIdentity) {
  ConnectRequest request = base_request();
  request.config.tls_files.client_cert_file = "/certs/client.pem";
  // Only the certificate is set at this point, so the key path has to come from the fallback.
  std::optional<TlsOptions> tls = mysql_tls_options(request, SslMode::require);
  ASSERT_TRUE(tls);
  EXPECT_EQ(tls->cert_file, "/certs/client.pem");
  EXPECT_EQ(tls->key_file, "/certs/client.pem");  // the key from the certificate file
  request.config.tls_files.client_key_file = "/certs/client.key";
  tls = mysql_tls_options(request, SslMode::require);
  EXPECT_EQ(tls->key_file, "/certs/client.key");
  // A key alone is no identity.
  request.config.tls_files.client_cert_file.reset();
  // The key path set above is still in the request; only the certificate was reset. Both fields
  // must come back empty, since the key is read only inside the certificate's branch.
  tls = mysql_tls_options(request, SslMode::require);
  EXPECT_FALSE(tls->cert_file);
  EXPECT_FALSE(tls->key_file);
}

TEST(MysqlClientOptions, DialTheTunnelAndKeepTheAccount) {
  ConnectRequest request = base_request();
  request.config.options.keepalive_secs = 30;
  request.tunnel_addr = SocketAddress::from_ip_text("127.0.0.1", 40000);
  const ClientOptions options = mysql_client_options(request, SslMode::disable, {"SET x = 1"}, true);
  EXPECT_EQ(options.host, "127.0.0.1");
  EXPECT_EQ(options.port, 40000);
  EXPECT_EQ(options.user, "app");
  EXPECT_EQ(options.password, "secret");
  EXPECT_EQ(options.database, "shop");
  EXPECT_EQ(options.keepalive_secs, 30u);
  EXPECT_TRUE(options.found_rows);
  EXPECT_EQ(options.setup, std::vector<std::string>{"SET x = 1"});
  request.config.database.clear();
  // The optional itself must be empty: a database set to "" would count as present and fail here.
  EXPECT_FALSE(mysql_client_options(request, SslMode::disable, {}, false).database);
}

TEST(MysqlFactory, ServesTheKindItWasMadeFor) {
  // One factory function serves three kinds. The capabilities must be the same for each, but the
  // kind it reports and the name in its error message follow the argument.
  for (EngineKind kind : {EngineKind::mysql, EngineKind::mariadb, EngineKind::singlestore}) {
    auto factory = make_mysql_factory(kind);
    EXPECT_EQ(factory->kind(), kind);
    const Capabilities caps = factory->capabilities();
    EXPECT_TRUE(caps.explorer && caps.query_editor && caps.grid_edit && caps.import_export &&
                caps.cancel && caps.ddl && caps.explain && caps.monitoring && caps.transactions &&
                caps.schema_diff && caps.backup);
    EXPECT_FALSE(caps.schemas || caps.materialized_views);
    auto list = factory->list_databases(base_request());
    // Listing databases is expected to fail for these kinds with a message naming the engine, so
    // this is the normal outcome and not a connection problem.
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message,
              fmt::format("{} has no database list to choose from.", engine_display_name(kind)));
  }
}

// --- Against the servers ------------------------------------------------------

class MariaDbConnect : public ::testing::Test {
 protected:
  // The macro brings `env` into scope; its value is copied into the member because the test bodies
  // run after this function has returned.
  void SetUp() override {
    CV_REQUIRE_MARIADB(env);
    env_ = *env;
  }
  ConnectRequest request(SslMode mode) const { return testing::mariadb_request(env_, mode); }

  testing::MariaDbEnv env_;
};

TEST_F(MariaDbConnect, PreferWithoutServerTlsConnectsInTheClear) {
  ConnectRequest r = request(SslMode::prefer);
  // This port belongs to a server that offers no TLS, which is what makes prefer fall back to a
  // plain connection.
  r.config.port = env_.plain_port;
  auto session = MySqlSession::open(r);
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_FALSE((*session)->server_info().tls);
  // The resolved settings hold what prefer turned into, not what was asked: disable here, and
  // require in the next test, where the server does offer TLS.
  EXPECT_EQ((*session)->resolved_settings().config.ssl_mode, SslMode::disable);
  // A page is read over a pooled connection, not the session's own, so this also shows that the
  // pool connects with the mode that was settled.
  auto page = (*session)->query_page("", "SELECT 1", {}, CellLimits{});
  ASSERT_TRUE(page) << page.error().message;
}

TEST_F(MariaDbConnect, PreferWithServerTlsUsesItUnverified) {
  auto session = MySqlSession::open(request(SslMode::prefer));
  ASSERT_TRUE(session) << session.error().message;
  const std::optional<TlsInfo>& tls = (*session)->server_info().tls;
  ASSERT_TRUE(tls);
  // The TLS information keeps the mode that was requested, while the resolved settings below carry
  // require. The two are meant to differ after a prefer connection.
  EXPECT_EQ(tls->mode, SslMode::prefer);
  EXPECT_FALSE(tls->verified);
  EXPECT_THAT(tls->version.value_or(""), StartsWith("TLSv1."));
  EXPECT_EQ((*session)->resolved_settings().config.ssl_mode, SslMode::require);
  auto page = (*session)->query_page("", "SHOW SESSION STATUS LIKE 'Ssl_version'", {}, CellLimits{});
  ASSERT_TRUE(page);
  // The server itself is asked here: its Ssl_version status is empty on an unencrypted connection,
  // so any text proves that the pooled connection is encrypted too.
  EXPECT_NE(page->rows[0][1], Cell::text(""));
}

TEST_F(MariaDbConnect, RequireRefusesAServerWithoutTlsBeforeSigningIn) {
  ConnectRequest r = request(SslMode::require);
  r.config.port = env_.plain_port;
  // A wrong password: were the credentials sent, the server would refuse them.
  r.password = "not-the-password";
  auto session = MySqlSession::open(r);
  ASSERT_FALSE(session);
  // The kind carries the proof: had the wrong password reached the server, the error would be of
  // kind auth, as in the sign-in test further down.
  EXPECT_EQ(session.error().kind, ErrorKind::tls);
  EXPECT_EQ(session.error().message, "The server does not support TLS.");
  EXPECT_EQ(session.error().action,
            "The server does not accept TLS. Choose SSL mode `disable` only if this network is trusted.");
}

TEST_F(MariaDbConnect, VerifyModesCheckTheChainAndTheHostName) {
  // An empty `ca` means that no CA file is configured, so a verify mode falls back to the system's
  // roots. `message_start` is compared as a prefix and only for rows that fail.
  struct Case {
    const char* name;
    SslMode mode;
    std::string host;
    std::string ca;
    bool tunnel;
    bool ok;
    std::string message_start;
  };
  // The rows work in pairs that differ in one thing. With the right CA, verify-ca accepts
  // `env_.host` and verify-full refuses it, so the name alone decides; verify-ca with the other CA
  // fails, so the chain alone decides there.
  const Case cases[] = {
      {"require accepts any certificate", SslMode::require, env_.host, "", false, true, ""},
      {"verify-ca with the issuing CA", SslMode::verify_ca, env_.host, env_.ca_file, false, true, ""},
      {"verify-ca with another CA", SslMode::verify_ca, env_.host, env_.other_ca_file, false, false,
       "TLS error: "},
      {"verify-ca with the system roots, which never issued the test CA", SslMode::verify_ca,
       env_.host, "", false, false, "TLS error: "},
      {"verify-full against an address the certificate lacks", SslMode::verify_full, env_.host,
       env_.ca_file, false, false, "TLS error: "},
      {"verify-full against the certificate's name", SslMode::verify_full, "localhost", env_.ca_file,
       false, true, ""},
      {"verify-full through a tunnel checks the configured host", SslMode::verify_full, "localhost",
       env_.ca_file, true, true, ""},
      {"verify-full through a tunnel to a host the certificate lacks", SslMode::verify_full,
       "db.example.com", env_.ca_file, true, false,
       "TLS error: the server certificate is not valid for db.example.com"},
      {"verify-ca through a tunnel ignores the name", SslMode::verify_ca, "db.example.com",
       env_.ca_file, true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectRequest r = request(c.mode);
    r.config.host = c.host;
    if (!c.ca.empty()) {
      r.config.tls_files.ca_file = c.ca;
    }
    // The "tunnel" leads straight to the real server. The configured host is then never dialled
    // and serves only as the name to check, which is why "db.example.com" can be used without
    // resolving.
    if (c.tunnel) r.tunnel_addr = SocketAddress::from_ip_text(env_.host, env_.port);
    auto session = MySqlSession::open(r);
    // The error may be read only when there is no session, hence the conditional in the message.
    ASSERT_EQ(session.has_value(), c.ok) << (session ? "" : session.error().message);
    if (!c.ok) {
      EXPECT_EQ(session.error().kind, ErrorKind::tls);
      EXPECT_THAT(session.error().message, StartsWith(c.message_start));
      EXPECT_EQ(session.error().action, "Check the SSL mode and the server certificate.");
      continue;
    }
    const std::optional<TlsInfo>& tls = (*session)->server_info().tls;
    ASSERT_TRUE(tls);
    // Of the modes in the table that can succeed, only require connects without verifying, so its
    // row expects false and the verify rows expect true.
    EXPECT_EQ(tls->verified, c.mode != SslMode::require);
    EXPECT_EQ(tls->mode, c.mode);
    // The pools connect the same way.
    auto page = (*session)->query_page("", "SELECT 1", {}, CellLimits{});
    EXPECT_TRUE(page) << (page ? "" : page.error().message);
  }
}

TEST_F(MariaDbConnect, SignsInWithAClientCertificate) {
  ConnectRequest r = request(SslMode::verify_ca);
  r.config.username = env_.cert_user;
  // No password is sent, so the client certificate is the only thing that can satisfy this
  // account.
  r.password.reset();
  r.config.tls_files.ca_file = env_.ca_file;
  auto without = MySqlSession::open(r);
  ASSERT_FALSE(without);
  // The same request passes the TLS checks but is turned down at sign-in, so the failure is of
  // kind auth and not tls. Without this step the success below would not show that the certificate
  // mattered.
  EXPECT_EQ(without.error().kind, ErrorKind::auth);

  r.config.tls_files.client_cert_file = env_.client_cert;
  r.config.tls_files.client_key_file = env_.client_key;
  auto with = MySqlSession::open(r);
  ASSERT_TRUE(with) << with.error().message;
  EXPECT_EQ((*with)->server_info().user, env_.cert_user + "@127.0.0.1");
}

TEST_F(MariaDbConnect, MapsSignInAndAddressFailures) {
  ConnectRequest wrong = request(SslMode::disable);
  wrong.password = "wrong-password-123";
  auto denied = MySqlSession::open(wrong);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().kind, ErrorKind::auth);
  // 1045 is MySQL's "access denied" error and 28000 the SQLSTATE that comes with it. The code is
  // carried as text, and the SQLSTATE goes into the detail rather than the message.
  EXPECT_EQ(denied.error().code, "1045");
  EXPECT_EQ(denied.error().detail, "SQLSTATE 28000");
  EXPECT_EQ(denied.error().action, "Check the username and password. The saved password was not changed.");

  ConnectRequest unknown_db = request(SslMode::disable);
  unknown_db.config.database = "cvt_no_such_database";
  auto missing = MySqlSession::open(unknown_db);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
  // 1049 is the server's "unknown database" error. The account is valid here, so the failure must
  // be mapped to not_found and not to auth.
  EXPECT_EQ(missing.error().code, "1049");
  EXPECT_EQ(missing.error().action, "Check the database name.");

  // A port nobody listens on.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind picks a free one and getsockname reads it back. Once the socket
  // is closed nothing listens there, and a connection to that number is refused.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(probe);
  ConnectRequest refused = request(SslMode::disable);
  // The kernel reports the port in network byte order, and the configuration takes it in host
  // order.
  refused.config.port = ntohs(addr.sin_port);
  auto down = MySqlSession::open(refused);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind, ErrorKind::network);
  EXPECT_THAT(down.error().message, StartsWith("Network error: "));
  // The system's error by name, not by number.
  EXPECT_THAT(down.error().message, ::testing::Not(::testing::MatchesRegex(".*\\([0-9]+\\)$"))) << down.error().message;
  EXPECT_EQ(down.error().action, "Check the host, port and that the server is reachable from this machine.");
}

TEST_F(MariaDbConnect, GivesUpAtTheConnectDeadline) {
  // A listener that never answers: the TCP handshake completes in its
  // backlog, the server's greeting never comes.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing ever calls accept on this socket. The kernel completes the handshake by itself, so the
  // client sees an open connection and then waits for a greeting.
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

  ConnectRequest r = request(SslMode::disable);
  // The configured address differs from the dialled one on purpose: the message must name
  // db.internal:3307, which the user knows, and not the local port of the tunnel.
  r.config.host = "db.internal";
  r.config.port = 3307;
  r.config.connect_timeout_secs = 1;
  r.tunnel_addr = SocketAddress::from_ip_text("127.0.0.1", ntohs(addr.sin_port));
  const auto started = std::chrono::steady_clock::now();
  auto session = MySqlSession::open(r);
  const auto took = std::chrono::steady_clock::now() - started;
  ::close(listener);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind, ErrorKind::timeout);
  EXPECT_EQ(session.error().message, "Timed out connecting to db.internal:3307.");
  EXPECT_EQ(session.error().action, "The server did not answer in time. Try again or raise the timeout.");
  // The time-out is 1 s, so this leaves 1.5 s for a slow machine and still fails if the deadline
  // is applied twice with much delay, or not at all.
  EXPECT_LT(took, std::chrono::milliseconds(2500));
}

// A peer that is no MySQL server: it sends `bytes` to the first connection,
// then holds it open (or resets it), as another service on the port would.
TEST_F(MariaDbConnect, APeerThatIsNoServerIsToldInTheProgramsWords) {
  // One peer and the error it must lead to. `held` counts only for rows that reset; those that
  // leave it out get 200 ms, time enough for the client to be waiting when the reset comes.
  struct Case {
    const char* name;
    std::string bytes;
    bool reset;
    ErrorKind kind;
    const char* message;
    // How long the peer holds the connection before it resets it.
    std::chrono::milliseconds held = std::chrono::milliseconds(200);
  };
  // In the last row the explicit length 5 keeps the zero bytes, at which a plain C string would
  // end, and the 8 that closes it is the protocol number in the message. The letters are a
  // separate literal because "b" is a hexadecimal digit and would be taken into the \x08 escape.
  const Case cases[] = {
      {"an HTTP reply that stops", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 900\r\n\r\n<html>", false,
       ErrorKind::network,
       "Could not connect to db.internal:3307: the server sent no MySQL or MariaDB greeting before the connection ended."},
      {"bytes, then a reset", "HTTP/1.1 200 OK\r\n", true, ErrorKind::network,
       "Could not connect to db.internal:3307: the server sent no MySQL or MariaDB greeting before the connection ended."},
      {"a reset before any byte", "", true, ErrorKind::network,
       "Could not connect to db.internal:3307: the connection was reset before the server's greeting arrived."},
      {"a reset as soon as it is taken", "", true, ErrorKind::network,
       "Could not connect to db.internal:3307: the connection was reset before the server's greeting arrived.",
       std::chrono::milliseconds(0)},
      {"a greeting of another protocol", std::string("\x0a\0\0\0\x08", 5) + "bcdefghij", false, ErrorKind::network,
       "The server does not answer as a MySQL or MariaDB server: its greeting is of protocol 8, not 10."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t port = 0;
    // The call fills in `port`, which the request below needs, so it has to come before the
    // request is built.
    const int listener = cv::testing::loopback_listener(port);
    ASSERT_GE(listener, 0);
    // The thread uses the listener and the row by reference, so it must be joined before either
    // goes away. It takes a single connection, and writing zero bytes for the empty rows sends
    // nothing.
    std::thread peer([&] {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      (void)::write(fd, c.bytes.data(), c.bytes.size());
      if (c.reset) {
        std::this_thread::sleep_for(c.held);
        // Lingering switched on with a time of zero makes close drop the connection with a reset
        // instead of an orderly end, which is how the reset rows get their error.
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      } else {
        // The peer holds on for 2.5 s, past the connect time-out of 1 s, so in these rows the
        // client has to end the attempt by itself.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      }
      ::close(fd);
    });
    ConnectRequest r = request(SslMode::disable);
    r.config.host = "db.internal";
    r.config.port = 3307;
    r.config.connect_timeout_secs = 1;
    r.tunnel_addr = SocketAddress::from_ip_text("127.0.0.1", port);
    const auto started = std::chrono::steady_clock::now();
    auto session = MySqlSession::open(r);
    // Measured before the join, which can last until the peer's 2.5 s hold is over and would push
    // every such row past the limit checked below.
    const auto took = std::chrono::steady_clock::now() - started;
    peer.join();
    ::close(listener);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind, c.kind);
    EXPECT_EQ(session.error().message, c.message);
    // The limit equals the peer's hold, so an attempt that ended only because the peer closed
    // would fail here.
    EXPECT_LT(took, std::chrono::milliseconds(2500));
  }
}

TEST_F(MariaDbConnect, ReadOnlySessionsRefuseWritesAndTheWaysOutOfReadOnly) {
  testing::ScratchDatabase db(env_, "readonly");
  db.run_in({"CREATE TABLE t (id INT)"});
  // Only this session is opened read-only. The `raw` one below works on the same database without
  // that flag, so the two can be compared.
  auto session = testing::open_in(env_, db.name(), /*read_only=*/true);
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_TRUE((*session)->server_info().read_only);
  // Statements that would lift the session's read-only mode on this server.
  const char* lifting[] = {
      "SET SESSION TRANSACTION READ WRITE",
      "SET tx_read_only = 0",
      "SET @@session.tx_read_only = OFF",
      "SET SESSION transaction_read_only = 0",
      "SET TRANSACTION READ WRITE",
      "START TRANSACTION READ WRITE",
      "SET STATEMENT tx_read_only = 0 FOR INSERT INTO t VALUES (1)",
      "INSERT INTO t VALUES (1)",
  };
  for (const char* sql : lifting) {
    SCOPED_TRACE(sql);
    auto refused = (*session)->execute(sql, {}, 10, 0);
    ASSERT_FALSE(refused);
    // The refusal must be of kind permission with the program's own words. An INSERT that the
    // server itself turned down would carry the server's message instead.
    EXPECT_EQ(refused.error().kind, ErrorKind::permission);
    EXPECT_EQ(refused.error().message, "This connection is read-only.");
    EXPECT_EQ(refused.error().action, "Edit the connection and turn off Read-only to change data.");
  }
  // Each of them really lifts the mode on a connection without the guard:
  // the refusal above is what keeps the session read-only.
  auto raw = testing::open_in(env_, db.name());
  ASSERT_TRUE(raw);
  for (const char* sql : {"SET SESSION TRANSACTION READ WRITE", "SET tx_read_only = 0",
                          "SET @@session.tx_read_only = OFF"}) {
    SCOPED_TRACE(sql);
    // The mode is set again in each round. Otherwise the first statement would leave it at 0 and
    // the later ones would pass without having lifted anything.
    ASSERT_TRUE((*raw)->execute("SET SESSION TRANSACTION READ ONLY", {}, 10, 0));
    ASSERT_TRUE((*raw)->execute(sql, {}, 10, 0));
    auto mode = (*raw)->execute("SELECT @@tx_read_only", {}, 10, 0);
    ASSERT_TRUE(mode);
    // Zero means that the statement did lift the mode, so the guard is what stops it in the
    // read-only session.
    EXPECT_EQ(mode->page->rows[0][0], Cell::number("0"));
  }
  // Reading and harmless session settings still run.
  EXPECT_TRUE((*session)->execute("SELECT COUNT(*) FROM t", {}, 10, 0));
  EXPECT_TRUE((*session)->execute("SET @marker = 1", {}, 10, 0));
  // Asking for read-only again lifts nothing, so it is let through although it resembles the
  // refused statements.
  EXPECT_TRUE((*session)->execute("SET SESSION TRANSACTION READ ONLY", {}, 10, 0));
  // Read after the settings above have run, to show that none of them changed the mode: it must
  // still be 1.
  auto mode = (*session)->execute("SELECT @@tx_read_only", {}, 10, 0);
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->page->rows[0][0], Cell::number("1"));
}

TEST_F(MariaDbConnect, TestConnectionLeavesNothingOpen) {
  testing::ScratchDatabase db(env_, "probe");
  // The process id keeps test runs apart, and an account of its own lets the process list be
  // filtered down to the connections this test caused.
  const std::string user = fmt::format("cvt_probe_{}", ::getpid());
  // Clears an account of the same name that an earlier run may have left, since CREATE USER fails
  // on an existing one.
  db.run(fmt::format("DROP USER IF EXISTS '{}'@'127.0.0.1'", user));
  db.run(fmt::format("CREATE USER '{}'@'127.0.0.1' IDENTIFIED BY 'probe-pw'", user));
  ConnectRequest r = request(SslMode::disable);
  r.config.engine = EngineKind::mysql;
  r.config.username = user;
  r.password = "probe-pw";
  auto info = make_mysql_factory(EngineKind::mysql)->test_connection(r);
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->engine, EngineKind::mysql);  // the kind the user chose
  // The server is a MariaDB although the request says mysql: the version tells what was found, and
  // the engine stays as chosen.
  EXPECT_THAT(info->version, StartsWith("MariaDB "));
  const std::string count_sql =
      fmt::format("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = '{}'", user);
  // The server forgets a closed connection a moment after it went.
  bool gone = false;
  // Up to 100 looks with 20 ms between them, about 2 s of waiting in all; the loop ends at the
  // first count of zero.
  for (int i = 0; i < 100 && !gone; ++i) {
    // Asked over the scratch database's admin session, which signs in with another account and so
    // is not counted itself.
    auto count = db.admin().execute(count_sql, {}, 10, 0);
    ASSERT_TRUE(count);
    gone = count->page->rows[0][0] == Cell::number("0");
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
  db.run(fmt::format("DROP USER '{}'@'127.0.0.1'", user));
}

TEST_F(MariaDbConnect, CatalogConnectionsAreReadOnlyWithTheirTimeLimit) {
  auto session = MySqlSession::open(request(SslMode::disable));
  ASSERT_TRUE(session);
  // Both values are read in one statement, so they describe the same pooled connection.
  auto page = (*session)->query_page("", "SELECT @@max_statement_time, @@tx_read_only", {}, CellLimits{});
  ASSERT_TRUE(page) << page.error().message;
  // MariaDB gives this limit in seconds with six decimals, so the text must match in full: a limit
  // of 60 s reads "60.000000".
  EXPECT_EQ(page->rows[0][0], Cell::number("60.000000"));
  EXPECT_EQ(page->rows[0][1], Cell::number("1"));
  // The session connection has neither.
  auto own = (*session)->execute("SELECT @@tx_read_only", {}, 10, 0);
  ASSERT_TRUE(own);
  // `execute` runs on the session's own connection, which has to stay writable here because the
  // request did not ask for read-only.
  EXPECT_EQ(own->page->rows[0][0], Cell::number("0"));
}

}  // namespace
}  // namespace cv::mysql
