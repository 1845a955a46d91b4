// The connection commands against the PostgreSQL test server, directly and
// through the sshd jump chain of the test services.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "app/connector/connector_test_util.hpp"
#include "core/json/writer.hpp"
#include "core/records/connection_draft.hpp"
#include "ssh/hop.hpp"
#include "ssh/testing/ssh_services.hpp"
#include "core/testing/service_test_env.hpp"

namespace cv::app {
namespace {

using namespace std::chrono_literals;
using Millis = std::vector<std::chrono::milliseconds>;

// The server of scripts/services.d/postgres.sh: skipped without it, failed
// under CI.
#define CV_REQUIRE_PG()                                                                     \
  if (std::getenv("CV_PG_PORT") == nullptr) {                                               \
    const char* ci = std::getenv("CI");                                                     \
    if (ci != nullptr && std::string(ci) == "true") FAIL() << "the PostgreSQL test service is not running"; \
    GTEST_SKIP() << "the PostgreSQL test service is not running (scripts/services.sh)";    \
  }

// Sends the connection commands as JSON through the connector fixture and reads the JSON replies
// of a live PostgreSQL server. A test shapes a draft with pg_draft, saves it for an id, connects
// by that id and disconnects by the session id in the reply; test_connection takes the draft
// itself, with no save. Tests that go through SSH first write the host key of each hop to the
// fixture's known-hosts file, then set the route and one secret per hop. TearDown waits for the
// hop sessions to end, so a route that stays open fails the test that opened it.
struct PgConnect : ::testing::Test {
  testing::ConnectorFixture f;

  // Precondition: CV_PG_PORT is set, because atoi gets the value of getenv as it is. Tests
  // therefore run CV_REQUIRE_PG before they ask for a draft. TLS is off here; a test that needs it
  // sets ssl_mode itself.
  static ConnectionDraft pg_draft(std::string user = "postgres") {
    const char* host = std::getenv("CV_PG_HOST");
    ConnectionDraft d;
    d.name = "pg";
    d.config.engine = EngineKind::postgres;
    d.config.host = host != nullptr ? host : "127.0.0.1";
    d.config.port = static_cast<std::uint16_t>(std::atoi(std::getenv("CV_PG_PORT")));
    d.config.database = "postgres";
    d.config.username = std::move(user);
    d.config.ssl_mode = SslMode::disable;
    return d;
  }
  // Answers the id of the saved connection, or an empty string when the reply is not an object, so
  // that find is not called on such a reply.
  std::string save(const ConnectionDraft& d) {
    json::Value saved = f.ok("save_connection", R"({"draft":)" + json::to_json(d) + "}");
    return saved.is_object() ? saved.find("id")->as_string() : std::string();
  }
  CommandOutcome connect(const std::string& id) {
    return f.call("connect", R"({"connectionId":")" + id + R"("})");
  }
  // Runs while the fixture member f is still alive, so sessions have to be gone through disconnect
  // or a failed connect, not through the destruction of f. The wait allows 10 s because hop
  // sessions may end a little after the command has answered.
  void TearDown() override {
    EXPECT_TRUE(ssh::testing::wait_until([] { return ssh::running_hop_sessions() == 0; }, 10s));
  }
};

TEST_F(PgConnect, OpensAndClosesASessionOnTheServer) {
  CV_REQUIRE_PG();
  const std::string id = save(pg_draft());
  CommandOutcome connected = connect(id);
  ASSERT_TRUE(connected.ok) << connected.json;
  auto info = json::parse(connected.json);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->find("server")->find("engine")->as_string(), "postgres");
  // rfind with position 0 matches at the start or not at all, so 0 means that the version begins
  // with this text, whatever minor version follows.
  EXPECT_EQ(info->find("server")->find("version")->as_string().rfind("PostgreSQL 15", 0), 0u);
  EXPECT_EQ(info->find("flavor")->as_string(), "postgres");
  EXPECT_FALSE(info->find("tunneled")->as_bool());
  const std::string session = info->find("session_id")->as_string();
  auto lease = f.state->get_session(session);
  ASSERT_TRUE(lease.has_value());
  EXPECT_TRUE(lease->engine().execute("SELECT 1", {}, 10, 0).has_value());
  // Overwriting the result with an error destroys the lease held in it, so the disconnect below
  // runs while this test holds no lease on the session.
  lease = std::unexpected(AppError::internal("released"));
  EXPECT_EQ(f.call("disconnect", R"({"sessionId":")" + session + R"("})").json, "null");
}

TEST_F(PgConnect, ARefusedPortIsRetriedAndAWrongPasswordIsNot) {
  CV_REQUIRE_PG();
  ConnectionDraft refused = pg_draft();
  refused.config.host = "127.0.0.1";
  refused.config.port = ssh::testing::closed_port();
  refused.config.options.connect_retries = 2;
  CommandOutcome outcome = connect(save(refused));
  ASSERT_FALSE(outcome.ok);
  EXPECT_EQ(json::parse(outcome.json)->find("kind")->as_string(), "network") << outcome.json;
  // Two retries show as two recorded waits, 500 ms and then 1 s. The exact list also proves that
  // no wait follows the last failed attempt.
  EXPECT_EQ(f.clock->sleeps(), (Millis{500ms, 1s}));

  const char* user = std::getenv("CV_PG_PW_USER");
  if (user == nullptr) CV_SKIP_OR_FAIL("CV_PG_PW_USER is not set");
  ConnectionDraft wrong = pg_draft(user);
  wrong.config.options.connect_retries = 3;
  // Saved before the password is set, so this connection has none. The second save sends the same
  // draft with a wrong password, which leaves two ids that differ in that alone.
  const std::string without = save(wrong);
  wrong.password = {PasswordChange::Set{"not-the-password"}};
  const std::string with = save(wrong);
  // The waits of the refused port are already in the list, so the check below compares with this
  // count and not with zero.
  const std::size_t sleeps = f.clock->sleeps().size();

  auto with_reply = json::parse(connect(with).json);
  EXPECT_EQ(with_reply->find("kind")->as_string(), "auth");
  EXPECT_NE(with_reply->find("message")->as_string(), "No password is saved for this connection.");
  // connect_retries is 3 for this draft, so an unchanged count shows that the refused sign-in was
  // not tried again. Checked before the next connect, it speaks for the wrong password alone.
  EXPECT_EQ(f.clock->sleeps().size(), sleeps);
  auto without_reply = json::parse(connect(without).json);
  EXPECT_EQ(without_reply->find("message")->as_string(), "No password is saved for this connection.");
  EXPECT_EQ(without_reply->find("action")->as_string(), "Edit the connection and enter its password.");
}

// The role cv_cert signs in only with its client certificate: a refusal,
// for a connection that names the certificate or for one the server asks a
// certificate of, is told as the server told it, not as a missing password.
TEST_F(PgConnect, ACertificateSignInIsNotToldOfAMissingPassword) {
  CV_REQUIRE_PG();
  const char* cert = std::getenv("CV_PG_CLIENT_CERT");
  const char* key = std::getenv("CV_PG_CLIENT_KEY");
  if (cert == nullptr || key == nullptr) CV_SKIP_OR_FAIL("CV_PG_CLIENT_CERT is not set");
  struct Case {
    const char* name;
    SslMode ssl_mode;
    bool with_certificate;
    const char* message_part;
  };
  const Case cases[] = {
      // Without TLS the certificate cannot be shown, so the server refuses.
      {"certificate over plain TCP", SslMode::disable, true, "pg_hba.conf rejects connection"},
      {"TLS without a certificate", SslMode::require, false, "certificate"},
  };
  // Each case saves a connection of its own. The reply must be of kind auth and carry the server's
  // own words, while its action must differ from the one given for a missing password.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionDraft d = pg_draft("cv_cert");
    d.config.ssl_mode = c.ssl_mode;
    if (c.with_certificate) {
      d.config.tls_files.client_cert_file = cert;
      d.config.tls_files.client_key_file = key;
    }
    CommandOutcome outcome = connect(save(d));
    ASSERT_FALSE(outcome.ok);
    auto reply = json::parse(outcome.json);
    ASSERT_TRUE(reply) << outcome.json;
    EXPECT_EQ(reply->find("kind")->as_string(), "auth") << outcome.json;
    EXPECT_NE(reply->find("message")->as_string().find(c.message_part), std::string::npos) << outcome.json;
    EXPECT_NE(reply->find("action")->as_string(), "Edit the connection and enter its password.");
  }

  // With TLS and the certificate the same connection signs in.
  ConnectionDraft d = pg_draft("cv_cert");
  d.config.ssl_mode = SslMode::require;
  d.config.tls_files.client_cert_file = cert;
  d.config.tls_files.client_key_file = key;
  CommandOutcome connected = connect(save(d));
  ASSERT_TRUE(connected.ok) << connected.json;
  auto info = json::parse(connected.json);
  EXPECT_EQ(f.call("disconnect", R"({"sessionId":")" + info->find("session_id")->as_string() + R"("})").json,
            "null");
}

TEST_F(PgConnect, ReachesTheServerThroughTheJumpChain) {
  CV_REQUIRE_PG();
  CV_REQUIRE_SSH_SERVICES(s);
  std::ofstream(f.host_keys->app_known_hosts())
      << fmt::format("[127.0.0.1]:{} {}\n[127.0.0.1]:{} {}\n", s.port1, s.host_key1, s.port2,
                     s.host_key2);
  ConnectionDraft d = pg_draft();
  d.config.ssh = SshTunnel{s.hop(s.port2, SshPasswordAuth{}), {s.hop(s.port1, SshPasswordAuth{})}};
  // One secret for each of the two hops. Both hops take the same password, so the test does not
  // depend on which entry belongs to which hop.
  d.ssh_secrets = {PasswordChange{PasswordChange::Set{s.password}},
                   PasswordChange{PasswordChange::Set{s.password}}};
  const std::string id = save(d);
  CommandOutcome connected = connect(id);
  ASSERT_TRUE(connected.ok) << connected.json;
  auto info = json::parse(connected.json);
  EXPECT_TRUE(info->find("tunneled")->as_bool());
  // pg_draft turned TLS off, yet nothing insecure is reported for this connection, which runs
  // through the tunnel.
  EXPECT_TRUE(info->find("insecure")->is_null());
  const std::string session = info->find("session_id")->as_string();
  {
    // The inner block ends the lease before the disconnect. The statement only has to succeed; the
    // address it returns is not compared.
    auto lease = f.state->get_session(session);
    ASSERT_TRUE(lease.has_value()) << lease.error().message;
    auto result = lease->engine().execute("SELECT inet_client_addr()::text", {}, 10, 0);
    EXPECT_TRUE(result.has_value()) << result.error().message;
  }
  EXPECT_EQ(f.call("disconnect", R"({"sessionId":")" + session + R"("})").json, "null");
}

// The shortest of three runs of `work`, which answers the time it measured:
// a loaded machine only adds.
template <class Work>
std::chrono::milliseconds best_of_three(Work work) {
  // One hour is longer than any expected run, so the first result replaces it. std::min needs both
  // arguments of one type, so work has to return exactly this duration type. It is called three
  // times and must be repeatable.
  std::chrono::steady_clock::duration best = std::chrono::hours(1);
  for (int run = 0; run < 3; ++run) best = std::min(best, work());
  // The cast drops the fraction of a millisecond: 999.9 ms becomes 999 and passes a limit of 1000
  // ms, while 1000.4 ms becomes 1000 and fails it.
  return std::chrono::duration_cast<std::chrono::milliseconds>(best);
}

// Measures on the steady clock, which a change of the system time does not move. The result of
// call is dropped, so checks belong inside it.
template <class Call>
std::chrono::steady_clock::duration timed(Call call) {
  const auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::steady_clock::now() - start;
}

// A healthy server ends the forwarded connection as soon as the driver says
// goodbye: closing a route takes that round trip, not the grace kept for a
// server that does not answer. Through one hop and the jump chain.
TEST_F(PgConnect, ATestAndADisconnectThroughSshTakeWhatTheServerNeeds) {
  CV_REQUIRE_PG();
  CV_REQUIRE_SSH_SERVICES(s);
  std::ofstream(f.host_keys->app_known_hosts()) << fmt::format(
      "[127.0.0.1]:{} {}\n[127.0.0.1]:{} {}\n", s.port1, s.host_key1, s.port2, s.host_key2);
  const PasswordChange set{PasswordChange::Set{s.password}};
  struct Case {
    const char* name;
    SshTunnel route;
    std::vector<PasswordChange> secrets;
  };
  const Case cases[] = {
      {"one hop", SshTunnel{s.hop(s.port1, SshPasswordAuth{}), {}}, {set}},
      {"jump chain",
       SshTunnel{s.hop(s.port2, SshPasswordAuth{}), {s.hop(s.port1, SshPasswordAuth{})}},
       {set, set}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionDraft d = pg_draft();
    d.config.ssh = c.route;
    d.ssh_secrets = c.secrets;
    // The time covers the whole command: opening the route, signing in, and closing both again.
    const auto tested = best_of_three([&] {
      return timed([&] {
        CommandOutcome outcome = f.call("test_connection", R"({"draft":)" + json::to_json(d) + "}");
        EXPECT_TRUE(outcome.ok) << outcome.json;
      });
    });
    EXPECT_LT(tested, 1000ms);
    const std::string id = save(d);
    // The connect stays outside timed, so the measured time is that of the disconnect alone. Each
    // run opens a new session from the one saved id.
    const auto disconnected = best_of_three([&] {
      CommandOutcome connected = connect(id);
      EXPECT_TRUE(connected.ok) << connected.json;
      // An ASSERT would return without a value, which a lambda with a result cannot do. One hour
      // equals the starting value of best_of_three, so a failed run cannot lower the minimum, and
      // three failed runs break the limit below as well.
      if (!connected.ok) return std::chrono::steady_clock::duration(std::chrono::hours(1));
      const std::string session = json::parse(connected.json)->find("session_id")->as_string();
      return timed([&] {
        EXPECT_EQ(f.call("disconnect", R"({"sessionId":")" + session + R"("})").json, "null");
      });
    });
    EXPECT_LT(disconnected, 1000ms);
  }
}

// A database behind the route that takes the connection and never answers:
// the connect ends at its time-out, and closing the route, whose forwarded
// connection the server never ends, does not add to the wait.
TEST_F(PgConnect, AConnectThatTimesOutThroughSshEndsAtItsTimeOut) {
  CV_REQUIRE_PG();
  CV_REQUIRE_SSH_SERVICES(s);
  std::ofstream(f.host_keys->app_known_hosts())
      << fmt::format("[127.0.0.1]:{} {}\n", s.port1, s.host_key1);
  // The kernel completes connections to a listening socket without an accept, and this test never
  // accepts. The forwarded connection therefore opens and then stays silent. The descriptor is
  // closed after the last run.
  const int silent = ssh::testing::listen_loopback();
  ConnectionDraft d = pg_draft();
  d.config.port = ssh::testing::local_port(silent);
  d.config.connect_timeout_secs = 2;
  // A retry would add another time-out of 2 s and its wait, so the measured time has to come from
  // a single attempt.
  d.config.options.connect_retries = 0;
  d.config.ssh = SshTunnel{s.hop(s.port1, SshPasswordAuth{}), {}};
  d.ssh_secrets = {PasswordChange{PasswordChange::Set{s.password}}};
  const std::string id = save(d);
  const auto took = best_of_three([&] {
    return timed([&] {
      CommandOutcome outcome = connect(id);
      EXPECT_FALSE(outcome.ok);
      EXPECT_NE(outcome.json.find("Timed out connecting to"), std::string::npos) << outcome.json;
    });
  });
  // The 800 ms are for opening the SSH route and closing it again: 2300 ms passes, 2800 ms does
  // not.
  EXPECT_LT(took, 2s + 800ms);
  ::close(silent);
}

// A database address the SSH host cannot reach (nothing listens there, or
// its name does not resolve) is told as the SSH server's refusal to open
// the channel, naming that address; no database server closed anything.
TEST_F(PgConnect, AnAddressTheSshHostCannotReachIsNamedAsItsRefusal) {
  CV_REQUIRE_PG();
  CV_REQUIRE_SSH_SERVICES(s);
  std::ofstream(f.host_keys->app_known_hosts())
      << fmt::format("[127.0.0.1]:{} {}\n", s.port1, s.host_key1);
  struct Case {
    const char* name;
    std::string host;
    std::uint16_t port;
  };
  // The first address resolves but refuses the connection. The second cannot resolve, since the
  // top-level domain invalid is reserved for that. Both are looked up by the SSH server, not by
  // this process.
  const Case cases[] = {
      {"nothing listens", "127.0.0.1", ssh::testing::closed_port()},
      {"the name does not resolve", "no-such-host.invalid", 5432},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionDraft d = pg_draft();
    d.config.host = c.host;
    d.config.port = c.port;
    d.config.connect_timeout_secs = 5;
    d.config.ssh = SshTunnel{s.hop(s.port1, SshPasswordAuth{}), {}};
    d.ssh_secrets = {PasswordChange{PasswordChange::Set{s.password}}};
    CommandOutcome outcome = f.call("test_connection", R"({"draft":)" + json::to_json(d) + "}");
    ASSERT_FALSE(outcome.ok);
    auto reply = json::parse(outcome.json);
    ASSERT_TRUE(reply) << outcome.json;
    EXPECT_EQ(reply->find("kind")->as_string(), "network") << outcome.json;
    const std::string message = reply->find("message")->as_string();
    // Only the beginning is compared, because the reason after the last colon comes from the SSH
    // server and differs between the cases. For the second case the text ends in "a connection to
    // no-such-host.invalid:5432: ".
    EXPECT_TRUE(message.starts_with(
        fmt::format("The SSH server 127.0.0.1:{} could not open a connection to {}:{}: ", s.port1,
                    c.host, c.port)))
        << outcome.json;
    EXPECT_EQ(message.find("sign-in"), std::string::npos) << outcome.json;
    EXPECT_EQ(reply->find("action")->as_string(),
              "Check the database host and port as the SSH host 127.0.0.1 sees them: nothing may "
              "listen there, or "
              "the name may not resolve from it.");
  }
}

// A route that the network cut leaves the session with a closed tunnel; a
// reconnect opens a new route whose statements answer, also once the dead
// one has been let go.
TEST_F(PgConnect, AReconnectAfterTheSshRouteWasCutRunsItsStatements) {
  CV_REQUIRE_PG();
  CV_REQUIRE_SSH_SERVICES(s);
  ssh::testing::CuttingProxy proxy(s.port1);
  // The client sees the proxy's port, so the known-hosts line names that port, but the key is the
  // one of the SSH server behind it.
  std::ofstream(f.host_keys->app_known_hosts()) << fmt::format("[127.0.0.1]:{} {}\n", proxy.port(), s.host_key1);
  ConnectionDraft d = pg_draft();
  d.config.ssh = SshTunnel{s.hop(proxy.port(), SshPasswordAuth{}), {}};
  d.ssh_secrets = {PasswordChange{PasswordChange::Set{s.password}}};
  const std::string id = save(d);
  CommandOutcome connected = connect(id);
  ASSERT_TRUE(connected.ok) << connected.json;
  const std::string session = json::parse(connected.json)->find("session_id")->as_string();
  // Takes a new lease on every call and lets it go on return, so each call reaches the engine the
  // session has at that moment. A missing lease, a failed statement, a result without exactly one
  // row and a different value each give a failure with its own text.
  auto answers = [&](const std::string& sql, const std::string& value) {
    auto lease = f.state->get_session(session);
    if (!lease) return ::testing::AssertionFailure() << lease.error().message;
    auto result = lease->engine().execute(sql, {}, 10, 0);
    if (!result) return ::testing::AssertionFailure() << result.error().message;
    if (!result->page || result->page->rows.size() != 1 || result->page->rows[0].empty()) {
      return ::testing::AssertionFailure() << "no row came back";
    }
    const std::string shown = cell_display_text(result->page->rows[0][0]).value_or("NULL");
    if (shown != value) return ::testing::AssertionFailure() << "the row shows " << shown;
    return ::testing::AssertionSuccess();
  };
  ASSERT_TRUE(answers("SELECT 'before-the-cut'", "before-the-cut"));

  proxy.cut();
  // The loss of the route is noticed some time after the cut, so the test polls until the session
  // is no longer handed out. Each poll drops its lease at once.
  ASSERT_TRUE(ssh::testing::wait_until([&] { return !f.state->get_session(session).has_value(); }, 10s));
  EXPECT_EQ(f.state->get_session(session).error().message, "The SSH tunnel closed.");

  // The reconnect names the old session id, and the statements and the disconnect below go on
  // using it. Doubled braces give single ones in the formatted JSON.
  CommandOutcome reconnected = f.call(
      "reconnect", fmt::format(R"({{"sessionId":"{}","connectionId":"{}","database":null}})", session, id));
  ASSERT_TRUE(reconnected.ok) << reconnected.json;
  // The pauses spread the statements over time, so that some run after the dead route is let go.
  // Each round has its own text, so an answer left from an earlier round would not match.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(answers(fmt::format("SELECT 'after-the-reconnect-{}'", i), fmt::format("after-the-reconnect-{}", i)));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(f.call("disconnect", R"({"sessionId":")" + session + R"("})").json, "null");
}

}  // namespace
}  // namespace cv::app
