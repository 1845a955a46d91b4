/*
 * Checks how a connect request turns into libpq settings and how real opens behave. The first
 * tests call pg_connect_settings alone and look keywords up through value_of, so they need no
 * server. The later ones go through open_pg_connection or PgSession, against the test server or
 * against local peers that stall or hang up, and compare error kinds, exact messages and elapsed
 * times. Fixtures derived from PgServerTest share server_, from which request_for builds a working
 * request that each test then changes. Several tests alter process-wide or file state, such as
 * HOME or key files, and undo it before they check the result.
 */
#include "engines/postgres/connect.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/testing/holding_peer.hpp"
#include "core/testing/latency_proxy.hpp"
#include "core/testing/service_test_env.hpp"
#include "engines/postgres/internal/pq.hpp"
#include "engines/postgres/pg_testing.hpp"
#include "engines/postgres/session.hpp"

namespace cv::postgres {
namespace {

using ::testing::HasSubstr;

// Returns the first value stored under the key. A missing key gives nullopt and a key sent with no
// text gives "", and the tests rely on that difference: libpq falls back to its own default for a
// keyword it never receives.
std::optional<std::string> value_of(const ConnectSettings& settings, std::string_view key) {
  for (const auto& [k, v] : settings) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// The common starting point of the settings tests. It carries no password, and TLS is off, so a
// test sees TLS keywords or a password only if it asked for them. The port differs from
// PostgreSQL's usual 5432, so a default that slipped in would show.
ConnectRequest base_request() {
  ConnectRequest r;
  r.config.host = "db.example.com";
  r.config.port = 6543;
  r.config.username = "alice";
  r.config.ssl_mode = SslMode::disable;
  return r;
}

// Covers the fallback for each kind, the kinds without a rule of their own included: mysql gets
// "postgres". A named database wins over the fallback and is passed on untrimmed, so " x " stays "
// x ".
TEST(ConnectSettings, OpensTheEngineDefaultDatabaseWhenNoneIsNamed) {
  struct Case {
    EngineKind kind;
    const char* database;
    const char* expected;
  };
  const Case cases[] = {
      {EngineKind::postgres, "", "postgres"},     {EngineKind::greenplum, "", "postgres"},
      {EngineKind::cockroachdb, "", "defaultdb"}, {EngineKind::redshift, "", "dev"},
      {EngineKind::mysql, "", "postgres"},        {EngineKind::redshift, "sales", "sales"},
      {EngineKind::cockroachdb, " x ", " x "},
  };
  // The expected name labels the trace, so a failure tells which row broke.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    ConnectRequest r = base_request();
    r.config.engine = c.kind;
    EXPECT_EQ(value_of(pg_connect_settings(r, c.database, ConnectPurpose::main, ""), "dbname"),
              c.expected);
  }
}

// Read-only start-up options by purpose; Redshift takes none at all.
TEST(ConnectSettings, ChoosesStartupOptionsByPurposeAndKind) {
  // The options are compared as one whole string, so the order of the "-c" parts and the single
  // spaces between them matter, not just their presence.
  constexpr const char* kReadOnly = "-c default_transaction_read_only=on";
  // The time-out is in milliseconds, PostgreSQL's unit for a bare number here: 60000 is one
  // minute, which a later test reads back from the server as "1min".
  constexpr const char* kCatalog = "-c default_transaction_read_only=on -c statement_timeout=60000";
  struct Case {
    const char* name;
    EngineKind kind;
    bool read_only;
    ConnectPurpose purpose;
    // nullopt demands that the "options" keyword is absent altogether; an empty string in its
    // place would fail the comparison.
    std::optional<std::string> options;
    const char* application;
  };
  // Read-only comes from two sources: the request's own flag for main and edit, and the purpose
  // itself for export and catalog, which are read-only even where the flag is false. The redshift
  // rows show that neither source adds options there, while the application name is still chosen
  // by purpose.
  const Case cases[] = {
      {"main, writable", EngineKind::postgres, false, ConnectPurpose::main, std::nullopt,
       "Corvalith"},
      {"main, read-only", EngineKind::postgres, true, ConnectPurpose::main, kReadOnly, "Corvalith"},
      {"edit, writable", EngineKind::cockroachdb, false, ConnectPurpose::edit, std::nullopt,
       "Corvalith (edit)"},
      {"edit, read-only", EngineKind::greenplum, true, ConnectPurpose::edit, kReadOnly,
       "Corvalith (edit)"},
      {"export is always read-only", EngineKind::postgres, false, ConnectPurpose::export_,
       kReadOnly, "Corvalith (export)"},
      {"catalog is read-only with a timeout", EngineKind::postgres, false, ConnectPurpose::catalog,
       kCatalog, "Corvalith (catalog)"},
      {"redshift catalog", EngineKind::redshift, false, ConnectPurpose::catalog, std::nullopt,
       "Corvalith (catalog)"},
      {"redshift main, read-only", EngineKind::redshift, true, ConnectPurpose::main, std::nullopt,
       "Corvalith"},
      {"redshift export", EngineKind::redshift, true, ConnectPurpose::export_, std::nullopt,
       "Corvalith (export)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectRequest r = base_request();
    r.config.engine = c.kind;
    r.config.read_only = c.read_only;
    const ConnectSettings s = pg_connect_settings(r, "db", c.purpose, "");
    EXPECT_EQ(value_of(s, "options"), c.options);
    EXPECT_EQ(value_of(s, "application_name"), c.application);
  }
}

// An interval of 0 must send keepalives "0" explicitly, because libpq turns keep-alives on when
// the keyword is left out. The idle time is then dropped, as it would have no meaning.
TEST(ConnectSettings, TurnsKeepAliveOnlyOnForANonZeroInterval) {
  struct Case {
    std::uint32_t secs;
    const char* keepalives;
    std::optional<std::string> idle;
  };
  // The interval is passed on in seconds without scaling: 7200 gives keepalives "1" and
  // keepalives_idle "7200".
  const Case cases[] = {{0, "0", std::nullopt}, {1, "1", "1"}, {7200, "1", "7200"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secs);
    ConnectRequest r = base_request();
    r.config.options.keepalive_secs = c.secs;
    const ConnectSettings s = pg_connect_settings(r, "db", ConnectPurpose::main, "");
    EXPECT_EQ(value_of(s, "keepalives"), c.keepalives);
    EXPECT_EQ(value_of(s, "keepalives_idle"), c.idle);
  }
}

// Through a tunnel the connection goes to its address while the host still
// names the server (for TLS and messages).
TEST(ConnectSettings, DialsTheTunnelButKeepsTheHostName) {
  // The configured port 6543 must give way to the tunnel's 40123, while the host stays. libpq
  // dials hostaddr when it is present and keeps host for the certificate check.
  ConnectRequest r = base_request();
  r.tunnel_addr = SocketAddress::from_ip_text("127.0.0.1", 40123);
  const ConnectSettings s = pg_connect_settings(r, "db", ConnectPurpose::main, "");
  EXPECT_EQ(value_of(s, "host"), "db.example.com");
  EXPECT_EQ(value_of(s, "hostaddr"), "127.0.0.1");
  EXPECT_EQ(value_of(s, "port"), "40123");

  // Without a tunnel hostaddr must be absent, which leaves it to libpq to resolve the host name.
  const ConnectSettings direct =
      pg_connect_settings(base_request(), "db", ConnectPurpose::main, "");
  EXPECT_EQ(value_of(direct, "hostaddr"), std::nullopt);
  EXPECT_EQ(value_of(direct, "port"), "6543");
}

// Three password states are kept apart: not given sends no keyword, an empty one sends "", and a
// real one is sent as it is. The time-out goes out as plain seconds, 17 as "17".
TEST(ConnectSettings, SendsThePasswordOnlyWhenGivenAndTheTimeoutAlways) {
  ConnectRequest r = base_request();
  r.config.connect_timeout_secs = 17;
  EXPECT_EQ(value_of(pg_connect_settings(r, "db", ConnectPurpose::main, ""), "password"),
            std::nullopt);
  r.password = "";
  EXPECT_EQ(value_of(pg_connect_settings(r, "db", ConnectPurpose::main, ""), "password"), "");
  r.password = "pw";
  const ConnectSettings s = pg_connect_settings(r, "db", ConnectPurpose::main, "");
  EXPECT_EQ(value_of(s, "password"), "pw");
  EXPECT_EQ(value_of(s, "connect_timeout"), "17");
  EXPECT_EQ(value_of(s, "user"), "alice");
  EXPECT_EQ(value_of(s, "client_encoding"), "UTF8");
}

// libpq's own defaults (a root file in ~/.postgresql verifies the chain, a
// client certificate there is presented) never apply: each mode does what
// its level says.
TEST(ConnectSettings, MapsEachSslModeToExactlyItsLevel) {
  // The last four fields are the expected sslmode, sslrootcert, sslcert and sslkey; nullopt there
  // means the keyword must not be sent.
  struct Case {
    const char* name;
    SslMode mode;
    TlsFiles files;
    std::optional<std::string> sslmode, root, cert, key;
  };
  // Stands for "no file" in every mode but disable. Leaving the keyword out, or sending it empty,
  // would make libpq look in the home folder instead.
  const std::string none(kNoFile);
  const TlsFiles no_files;
  const TlsFiles ca{"/ca.pem", std::nullopt, std::nullopt};
  const TlsFiles identity{std::nullopt, "/client.crt", "/client.key"};
  // One file holding both certificate and key: with no key file named, sslkey must repeat the
  // certificate's path, here "/both.pem" for both.
  const TlsFiles combined{std::nullopt, "/both.pem", std::nullopt};
  // A CA file counts only in the verify modes. With require, libpq checks the chain as soon as the
  // root file exists, so a real path there would quietly raise the level to verify-ca.
  const Case cases[] = {
      {"disable", SslMode::disable, ca, "disable", std::nullopt, std::nullopt, std::nullopt},
      {"prefer ignores a CA", SslMode::prefer, ca, "prefer", none, none, none},
      {"require", SslMode::require, no_files, "require", none, none, none},
      {"require with a client identity", SslMode::require, identity, "require", none, "/client.crt",
       "/client.key"},
      {"key in the certificate file", SslMode::require, combined, "require", none, "/both.pem",
       "/both.pem"},
      {"verify-ca with the system roots", SslMode::verify_ca, no_files, "verify-ca",
       "/etc/system.pem", none, none},
      {"verify-ca with a CA file", SslMode::verify_ca, ca, "verify-ca", "/ca.pem", none, none},
      {"verify-full with a CA file", SslMode::verify_full, ca, "verify-full", "/ca.pem", none,
       none},
  };
  // With neither a CA file nor a system bundle, the root is still sent as the path that cannot
  // exist. In a verify mode libpq then refuses to connect, so a missing bundle never leads to an
  // unchecked connection.
  ConnectRequest no_bundle = base_request();
  no_bundle.config.ssl_mode = SslMode::verify_full;
  EXPECT_EQ(value_of(pg_connect_settings(no_bundle, "db", ConnectPurpose::main, ""), "sslrootcert"),
            none)
      << "no system bundle: nothing that libpq would replace with its default file";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectRequest r = base_request();
    r.config.ssl_mode = c.mode;
    r.config.tls_files = c.files;
    const ConnectSettings s = pg_connect_settings(r, "db", ConnectPurpose::main, "/etc/system.pem");
    EXPECT_EQ(value_of(s, "sslmode"), c.sslmode);
    EXPECT_EQ(value_of(s, "sslrootcert"), c.root);
    EXPECT_EQ(value_of(s, "sslcert"), c.cert);
    EXPECT_EQ(value_of(s, "sslkey"), c.key);
    // No setting names a revocation list, so sslcrl is the missing path in each TLS mode and is
    // absent when TLS is off.
    EXPECT_EQ(value_of(s, "sslcrl"),
              c.mode == SslMode::disable ? std::nullopt : std::optional<std::string>(none));
  }
}

// ---- against the test server ---------------------------------------------------

using pgtest::PgServerTest;
using pgtest::request_for;

// Through a link where each reply takes 1.6 s, the connect time-out bounds
// the whole connect: the sign-in and the session's first statements after
// it, each under the time-out alone, end at the time-out in the connect's
// words, for a session as for a test of the connection.
TEST_F(PgServerTest, TheConnectTimeOutBoundsTheWholeConnectOnASlowLink) {
  using Clock = std::chrono::steady_clock;
  // The delay of the proxy below in seconds. The two must stay equal, as the time-out under test
  // is worked out from this value.
  constexpr double kRoundTrip = 1.6;
  testing::LatencyProxy proxy(server_.host, server_.port, std::chrono::milliseconds(1600));
  ConnectRequest request = pgtest::request_for(server_);
  request.config.host = "127.0.0.1";
  request.config.port = proxy.port();
  struct Case {
    const char* name;
    // Round trips after the sign-in.
    int statements;
    std::function<Result<void>(const ConnectRequest&)> call;
  };
  // statements must match what each call really sends after the sign-in: the session's open runs
  // two, the test of a connection one. If either gains or loses a round trip, its count has to
  // follow.
  const Case cases[] = {
      {"open", 2, [](const ConnectRequest& r) -> Result<void> {
         // Drops the opened session and keeps only success or failure, so that both calls fit one
         // signature.
         CV_TRY(PgSession::open(r));
         return {};
       }},
      {"answers", 1, [](const ConnectRequest& r) { return PgSession::answers(r); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Generous enough not to interfere: these runs only measure how long the whole call takes on
    // the slow link.
    request.config.connect_timeout_secs = 60;
    // The best of two: a connect slowed by a busy machine would set the
    // time-out so long that the slow link fits in it.
    double took = 0;
    Clock::time_point started;
    for (int run = 0; run < 2; ++run) {
      started = Clock::now();
      Result<void> whole = c.call(request);
      const double one = std::chrono::duration<double>(Clock::now() - started).count();
      ASSERT_TRUE(whole) << whole.error().message;
      took = run == 0 ? one : std::min(took, one);
    }
    // The sign-in alone fits in this time-out, half a round trip or more to
    // spare; with the statements after it the connect does not.
    request.config.connect_timeout_secs =
        static_cast<std::uint32_t>(std::lround(took - c.statements * kRoundTrip / 2));
    // For example, an open that took 8.0 s gives lround(8.0 - 2 * 1.6 / 2) = 6. Its sign-in was
    // done after about 8.0 - 3.2 = 4.8 s, inside the 6 s, and the whole call was not. At least 1
    // is required because libpq reads a connect_timeout of 0 as no limit.
    ASSERT_GE(request.config.connect_timeout_secs, 1u) << took;
    const double bound = request.config.connect_timeout_secs;
    started = Clock::now();
    Result<void> outcome = c.call(request);
    const double waited = std::chrono::duration<double>(Clock::now() - started).count();
    ASSERT_FALSE(outcome) << "connected in " << waited << " s with a " << bound << " s time-out (" << took
                          << " s with none)";
    EXPECT_EQ(outcome.error().kind, ErrorKind::timeout) << outcome.error().message;
    // The plain wording, with nothing said about the sign-in: that step was over when the time ran
    // out, and a statement after it was being waited for.
    EXPECT_EQ(outcome.error().message, fmt::format("Timed out connecting to 127.0.0.1:{}.", proxy.port()));
    // The allowance of 0.7 s is less than half of one 1.6 s reply, so a call that sat through
    // another full reply after the bound would fail here.
    EXPECT_LT(waited, bound + 0.7);
  }
}

// A peer that closes or resets each connection as it accepts it: the
// connect and the test of a connection say so in the same words, naming
// the host and port, libpq's own kept as the detail.
TEST_F(PgServerTest, AConnectionClosedAtAcceptIsToldInTheProgramsWords) {
  // No added delay: the proxy serves only to end connections at accept, in front of a server that
  // is itself healthy.
  testing::LatencyProxy proxy(server_.host, server_.port, std::chrono::milliseconds(0));
  ConnectRequest request = pgtest::request_for(server_);
  request.config.host = "127.0.0.1";
  request.config.port = proxy.port();
  request.config.connect_timeout_secs = 10;
  struct Call {
    const char* name;
    std::function<Result<void>(const ConnectRequest&)> call;
  };
  const Call calls[] = {
      {"open", [](const ConnectRequest& r) -> Result<void> {
         CV_TRY(PgSession::open(r));
         return {};
       }},
      {"answers", [](const ConnectRequest& r) { return PgSession::answers(r); }},
  };
  // The client sees these differently, an end of stream for a close and a socket error for a
  // reset, yet both must lead to the same kind, message and action.
  for (const auto at_accept : {testing::LatencyProxy::AtAccept::close, testing::LatencyProxy::AtAccept::reset}) {
    proxy.at_accept(at_accept);
    for (const Call& c : calls) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, at_accept == testing::LatencyProxy::AtAccept::close ? "closed" : "reset"));
      const auto start = std::chrono::steady_clock::now();
      Result<void> outcome = c.call(request);
      ASSERT_FALSE(outcome);
      // Half of the 10 s time-out, so the failure must come from the closed connection and not
      // from waiting the time out.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
      EXPECT_EQ(outcome.error().kind, ErrorKind::network);
      EXPECT_EQ(outcome.error().message,
                fmt::format("Could not connect to 127.0.0.1:{}: the server closed the connection before the sign-in.",
                            proxy.port()));
      EXPECT_EQ(outcome.error().action, "Check the host, port and that the server is reachable from this machine.");
      // Not libpq's lines of guesses at the cause.
      EXPECT_FALSE(outcome.error().detail) << *outcome.error().detail;
    }
  }
}

class OpenPgConnection : public PgServerTest {
 protected:
  // Runs one statement and returns the first column of its first row as text, or "" when there is
  // no row. The status is checked with EXPECT because ASSERT cannot be used in a function that
  // returns a value. A failed statement has no rows, so it also yields "" and the caller's
  // comparison goes on.
  std::string setting(PgConnection& conn, const char* sql) {
    pq::Result r(PQexec(conn.raw(), sql));
    EXPECT_EQ(PQresultStatus(r.get()), PGRES_TUPLES_OK) << PQresultErrorMessage(r.get());
    return PQntuples(r.get()) ? PQgetvalue(r.get(), 0, 0) : "";
  }
};

// Asks the server itself for the values, which proves that the start-up options took effect and
// were not merely sent. The empty database name also exercises the fallback to "postgres".
TEST_F(OpenPgConnection, NamesItselfAndAppliesTheCatalogOptions) {
  Result<OpenedConnection> opened =
      open_pg_connection(request_for(server_), "", ConnectPurpose::catalog);
  ASSERT_TRUE(opened) << opened.error().message;
  PgConnection& conn = *opened->connection;
  EXPECT_EQ(setting(conn, "SHOW application_name"), "Corvalith (catalog)");
  EXPECT_EQ(setting(conn, "SHOW default_transaction_read_only"), "on");
  EXPECT_EQ(setting(conn, "SHOW statement_timeout"), "1min");
  EXPECT_EQ(setting(conn, "SELECT current_database()"), "postgres");
}

TEST_F(OpenPgConnection, SignsInWithAPasswordAndRefusesAWrongOne) {
  ConnectRequest r = request_for(server_);
  r.config.username = server_.password_user;
  r.password = server_.password;
  Result<OpenedConnection> opened = open_pg_connection(r, "postgres", ConnectPurpose::main);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(setting(*opened->connection, "SELECT current_user"), server_.password_user);

  // Only the password changes from the request that has just succeeded, so the refusal can have no
  // other cause.
  r.password = "wrong-password-here";
  Result<OpenedConnection> refused = open_pg_connection(r, "postgres", ConnectPurpose::main);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::auth);
  EXPECT_EQ(refused.error().code, "28P01");
  // An exact match: the message must be the server's sentence alone, without the "connection to
  // server ... failed: FATAL:" that libpq puts in front.
  EXPECT_EQ(refused.error().message,
            fmt::format("password authentication failed for user \"{}\"", server_.password_user));
  EXPECT_EQ(refused.error().action,
            "Check the username and password. The saved password was not changed.");
}

// 3D000 is the server's code for a database that does not exist. It must become not_found, apart
// from the auth and network kinds, since the user's remedy differs.
TEST_F(OpenPgConnection, ReportsAMissingDatabase) {
  Result<OpenedConnection> opened =
      open_pg_connection(request_for(server_), "no_such_db_here", ConnectPurpose::main);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, ErrorKind::not_found);
  EXPECT_EQ(opened.error().code, "3D000");
  EXPECT_EQ(opened.error().message, "database \"no_such_db_here\" does not exist");
  EXPECT_EQ(opened.error().action, "Check the database name.");
}

TEST_F(OpenPgConnection, ReportsARefusedPortAsNetwork) {
  // A port nobody listens on: bind one and close it again.
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at 0, which makes bind pick a free one; getsockname then tells which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  // The socket never listened, and closing it frees the port, so a connect to it is refused at
  // once.
  close(s);
  ConnectRequest r = request_for(server_);
  r.config.host = "127.0.0.1";
  r.config.port = ntohs(addr.sin_port);
  Result<OpenedConnection> opened = open_pg_connection(r, "", ConnectPurpose::main);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, ErrorKind::network);
  EXPECT_THAT(opened.error().message, HasSubstr("Connection refused"));
  EXPECT_EQ(opened.error().action,
            "Check the host, port and that the server is reachable from this machine.");
}

// A port of another test server: the error names what answered there.
TEST_F(OpenPgConnection, NamesTheKindOfServerThatAnsweredOnAnotherPort) {
  struct Case {
    const char* port_variable;
    const char* answered;
  };
  // A MySQL server greets first, while Redis and HTTP servers wait for the client to speak, so the
  // cases cover both sorts.
  const Case cases[] = {
      {"CV_MARIADB_PLAIN_PORT", "a MySQL/MariaDB server"},
      {"CV_REDIS_PORT", "a Redis server"},
      {"CV_CLICKHOUSE_PORT", "an HTTP server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port_variable);
    const char* port = std::getenv(c.port_variable);
    if (!port) CV_SKIP_OR_FAIL(c.port_variable << " is not set");
    ConnectRequest r = request_for(server_);
    r.config.host = "127.0.0.1";
    r.config.port = static_cast<std::uint16_t>(std::stoi(port));
    r.config.connect_timeout_secs = 2;
    Result<OpenedConnection> opened = open_pg_connection(r, "", ConnectPurpose::main);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, ErrorKind::network);
    // The variable's own text goes into the expected message, so it has to be the bare port
    // number.
    EXPECT_EQ(opened.error().message,
              fmt::format("The server at 127.0.0.1:{} answered as {}, not PostgreSQL.", port, c.answered));
    EXPECT_EQ(opened.error().action, "Check the port of the connection.");
  }
}

// libpq takes a host that begins with a slash as the folder of a Unix socket and uses the port to
// form the socket's file name, so the port still has to be the server's. inet_client_addr() is
// null on such a connection, which the query turns into "socket".
TEST_F(OpenPgConnection, OpensTheUnixSocketOfAHostThatIsAFolder) {
  ASSERT_FALSE(server_.socket_dir.empty());
  ConnectRequest r = request_for(server_);
  r.config.host = server_.socket_dir;
  Result<OpenedConnection> opened = open_pg_connection(r, "", ConnectPurpose::main);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(setting(*opened->connection, "SELECT coalesce(inet_client_addr()::text, 'socket')"),
            "socket");
}

// A server that takes the TCP connection but never answers the start-up:
// the connect ends at its time-out, whatever TLS asks for, the probe of the
// port's other server included, and says the sign-in went unanswered.
TEST(OpenPgConnectionTimeout, GivesUpAtTheTimeout) {
  // Nothing ever calls accept on this socket. The kernel still completes TCP connections up to the
  // backlog, so the client connects and then waits for an answer that never comes. The backlog of
  // 16 leaves room for the connections that pile up over the cases.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 16), 0);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::uint16_t port = ntohs(addr.sin_port);

  struct Case {
    SslMode mode;
    std::uint32_t timeout_secs;
  };
  for (const Case& c : {Case{SslMode::disable, 1}, Case{SslMode::disable, 2}, Case{SslMode::prefer, 2},
                        Case{SslMode::require, 3}}) {
    SCOPED_TRACE(fmt::format("ssl mode {}, {} s", static_cast<int>(c.mode), c.timeout_secs));
    ConnectRequest r;
    r.config.host = "127.0.0.1";
    r.config.port = 5999;  // the configured port, named in the message
    // The dialled port differs from the configured 5999, so the message shows which of the two it
    // was built from.
    r.tunnel_addr = SocketAddress::from_ip_text("127.0.0.1", port);
    r.config.ssl_mode = c.mode;
    r.config.connect_timeout_secs = c.timeout_secs;
    const auto start = std::chrono::steady_clock::now();
    Result<OpenedConnection> opened = open_pg_connection(r, "", ConnectPurpose::main);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, ErrorKind::timeout);
    EXPECT_EQ(opened.error().message,
              "Timed out connecting to 127.0.0.1:5999: the server did not answer the sign-in in time.");
    EXPECT_EQ(opened.error().action,
              "The server did not answer in time. Try again or raise the timeout.");
    const std::chrono::seconds timeout(c.timeout_secs);
    // The time is bounded on both sides: a 2 s time-out must end between 1.95 s and 2.9 s. The
    // lower bound catches an early failure reported as a time-out, the upper one a probe that adds
    // its own wait on top.
    EXPECT_GE(took, timeout - std::chrono::milliseconds(50));
    EXPECT_LT(took, timeout + std::chrono::milliseconds(900));
  }
  close(listener);
}

// A server that asks for the password and then says nothing more: the
// connect ends at its time-out naming the step it stalled in.
TEST(OpenPgConnectionTimeout, ASignInLeftUnansweredSaysSo) {
  using namespace std::chrono_literals;
  // AuthenticationCleartextPassword, the answer to the start-up.
  cv::testing::HoldingPeer peer(std::string("R\0\0\0\x08\0\0\0\x03", 9), 0ms, true);
  ConnectRequest r;
  r.config.host = "127.0.0.1";
  r.config.port = peer.port();
  r.config.username = "alice";
  // With TLS off libpq opens with the start-up and not with a TLS request, so the peer's fixed
  // reply arrives as the answer to it.
  r.config.ssl_mode = SslMode::disable;
  r.config.connect_timeout_secs = 2;
  // Needed to reach the stall: asked for a password it does not have, libpq would fail at once
  // instead of sending one and waiting.
  r.password = "pw";
  const auto start = std::chrono::steady_clock::now();
  Result<OpenedConnection> opened = open_pg_connection(r, "", ConnectPurpose::main);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, ErrorKind::timeout) << opened.error().message;
  EXPECT_EQ(opened.error().message,
            fmt::format("Timed out connecting to 127.0.0.1:{}: the server did not answer the sign-in in time.",
                        peer.port()));
  EXPECT_GE(took, 1950ms);
  EXPECT_LT(took, 2900ms);
}

class TlsConnect : public PgServerTest {
 protected:
  ConnectRequest tls_request(SslMode mode, std::string host = "localhost") {
    ConnectRequest r = request_for(server_);
    r.config.host = std::move(host);
    r.config.ssl_mode = mode;
    return r;
  }
  // Gives three kinds of answer: nullopt when the open failed, "none" for a connection without
  // TLS, otherwise the protocol version as the server sees it for its own backend. The error is
  // filled only on failure, so a caller's AppError stays as it was after a success.
  std::optional<std::string> tls_version(const ConnectRequest& r, AppError* error = nullptr) {
    Result<OpenedConnection> opened = open_pg_connection(r, "", ConnectPurpose::main);
    if (!opened) {
      if (error) *error = opened.error();
      return std::nullopt;
    }
    pq::Result res(PQexec(
        opened->connection->raw(),
        "SELECT coalesce((SELECT version FROM pg_stat_ssl WHERE pid = pg_backend_pid()), 'none')"));
    return std::string(PQgetvalue(res.get(), 0, 0));
  }
};

TEST_F(TlsConnect, UsesTlsExactlyAsEachModeSays) {
  EXPECT_EQ(tls_version(tls_request(SslMode::disable)), "none");
  EXPECT_EQ(tls_version(tls_request(SslMode::prefer)), "TLSv1.3");
  EXPECT_EQ(tls_version(tls_request(SslMode::require)), "TLSv1.3");
  // The address does not match the certificate, and the connect must still succeed, because
  // verify-ca checks the chain and not the name. verify-full below uses the matching name.
  ConnectRequest ca = tls_request(SslMode::verify_ca, "127.0.0.1");
  ca.config.tls_files.ca_file = server_.ca_file;
  EXPECT_EQ(tls_version(ca), "TLSv1.3");
  ConnectRequest full = tls_request(SslMode::verify_full);
  full.config.tls_files.ca_file = server_.ca_file;
  EXPECT_EQ(tls_version(full), "TLSv1.3");
}

TEST_F(TlsConnect, VerifyFullChecksTheConfiguredHostAlsoThroughATunnel) {
  // The certificate is for localhost only.
  ConnectRequest wrong = tls_request(SslMode::verify_full, "127.0.0.1");
  // The right CA is given, so the chain is good and only the host name can be at fault.
  wrong.config.tls_files.ca_file = server_.ca_file;
  AppError error;
  EXPECT_EQ(tls_version(wrong, &error), std::nullopt);
  EXPECT_EQ(error.kind, ErrorKind::tls);
  EXPECT_THAT(error.message, HasSubstr("127.0.0.1"));

  // Dialled by address, checked by the configured name.
  ConnectRequest tunnel = tls_request(SslMode::verify_full, "localhost");
  tunnel.config.tls_files.ca_file = server_.ca_file;
  // Port 1 is never meant to be dialled: the connect works only if the tunnel's address and port
  // are used, while the name check still takes localhost from the configuration.
  tunnel.config.port = 1;
  tunnel.tunnel_addr = SocketAddress::from_ip_text("127.0.0.1", server_.port);
  EXPECT_EQ(tls_version(tunnel), "TLSv1.3");
}

// The test server's certificate is not signed by a root of the system bundle, so the check has to
// fail, and as a tls error.
TEST_F(TlsConnect, VerifyCaWithoutACaFileUsesTheSystemRoots) {
  AppError error;
  EXPECT_EQ(tls_version(tls_request(SslMode::verify_ca), &error), std::nullopt);
  EXPECT_EQ(error.kind, ErrorKind::tls);
  EXPECT_THAT(error.message, HasSubstr("certificate verify failed"));
}

// Files in ~/.postgresql must not change what require does.
TEST_F(TlsConnect, IgnoresTheDefaultFilesOfTheHomeFolder) {
  // The process id keeps test runs that happen side by side out of each other's folder.
  const std::string home = fmt::format("/tmp/cv-pg-home-{}", getpid());
  std::filesystem::create_directories(home + "/.postgresql");
  // An unrelated root (a copy of the client certificate) and an identity
  // that the server would refuse.
  std::filesystem::copy_file(server_.client_cert, home + "/.postgresql/root.crt",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(server_.client_cert, home + "/.postgresql/postgresql.crt",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(server_.client_key, home + "/.postgresql/postgresql.key",
                             std::filesystem::copy_options::overwrite_existing);
  // The value is copied before setenv, which may invalidate the pointer from getenv; afterwards
  // old_home only tells whether HOME was set.
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home ? old_home : "";
  setenv("HOME", home.c_str(), 1);
  AppError error;
  // Kept in a variable so that HOME and the folder are put back before anything is checked.
  const std::optional<std::string> version = tls_version(tls_request(SslMode::require), &error);
  if (old_home) setenv("HOME", saved.c_str(), 1);
  std::filesystem::remove_all(home);
  EXPECT_EQ(version, "TLSv1.3") << error.message;
}

// The server lets cv_cert in only with a client certificate. The first attempt shows that none is
// presented by default, the second adds just the two files to the same request.
TEST_F(TlsConnect, PresentsAConfiguredClientCertificate) {
  ConnectRequest r = tls_request(SslMode::require, "127.0.0.1");
  r.config.username = "cv_cert";
  AppError refused;
  EXPECT_EQ(tls_version(r, &refused), std::nullopt);
  EXPECT_EQ(refused.kind, ErrorKind::auth) << refused.message;

  r.config.tls_files.client_cert_file = server_.client_cert;
  r.config.tls_files.client_key_file = server_.client_key;
  AppError error;
  EXPECT_EQ(tls_version(r, &error), "TLSv1.3") << error.message;
}

TEST_F(TlsConnect, ReportsAKeyThatOthersCanReadAsATlsError) {
  const std::string key = fmt::format("/tmp/cv-pg-open-key-{}.pem", getpid());
  // Works on a copy, so the shared key keeps the permissions the other tests depend on.
  std::filesystem::copy_file(server_.client_key, key,
                             std::filesystem::copy_options::overwrite_existing);
  // Mode 0644 lets group and others read the key, and libpq refuses such a key file before it is
  // used.
  std::filesystem::permissions(key, std::filesystem::perms(0644));
  ConnectRequest r = tls_request(SslMode::require, "127.0.0.1");
  r.config.username = "cv_cert";
  r.config.tls_files.client_cert_file = server_.client_cert;
  r.config.tls_files.client_key_file = key;
  AppError error;
  EXPECT_EQ(tls_version(r, &error), std::nullopt);
  std::filesystem::remove(key);
  EXPECT_EQ(error.kind, ErrorKind::tls);
  EXPECT_THAT(error.message, HasSubstr("has group or world access"));
}

}  // namespace
}  // namespace cv::postgres
