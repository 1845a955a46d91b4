// The connector: settings and TLS checks, the factory lookup, retries with
// their waits, cloud tokens per attempt, secrets of saved connections and
// drafts, and SSH routes through the sshd test servers.
#include "app/connector/connector.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "core/cli/cli_test_util.hpp"
#include "app/connector/connector_test_util.hpp"
#include "app/internal/log_sink.hpp"
#include "app/logging.hpp"
#include "core/catalogue.hpp"
#include "core/log_test_util.hpp"
#include "core/records/connection_draft.hpp"
#include "core/testing/service_test_env.hpp"
#include "core/tls/tls_files.hpp"
#include "ssh/hop.hpp"
#include "ssh/testing/ssh_services.hpp"
#include "store/secret_store.hpp"

namespace cv::app {
namespace {

using namespace std::chrono_literals;
using testing::ConnectorFixture;
using testing::FakeSession;
using testing::ScriptedFactory;
using Millis = std::vector<std::chrono::milliseconds>;

// Valid settings with TLS off and no route; each test changes only what it is about. Scripted
// factories do not dial this host unless their own function does, so the name need not resolve.
ConnConfig network_config() {
  ConnConfig config;
  config.engine = EngineKind::postgres;
  config.host = "db.example.test";
  config.port = 5432;
  config.database = "app";
  config.username = "app_user";
  config.ssl_mode = SslMode::disable;
  return config;
}

std::shared_ptr<EngineSession> fake_session() { return std::make_shared<FakeSession>(); }

// A postgres factory that fails with `failures[n]` on call n while there is
// one, then opens a fake session.
std::shared_ptr<ScriptedFactory> failing_factory(std::vector<AppError> failures) {
  // The count lives on the heap because the lambda outlives this function and may be copied; all
  // copies then count together.
  auto calls = std::make_shared<std::size_t>(0);
  return std::make_shared<ScriptedFactory>(
      EngineKind::postgres,
      [calls, failures = std::move(failures)](const ConnectRequest&)
          -> Result<std::shared_ptr<EngineSession>> {
        // Counts from 0, in step with the list: with two failures, calls 0 and 1 fail and call 2
        // opens a session. An empty list connects at once.
        const std::size_t n = (*calls)++;
        if (n < failures.size()) return std::unexpected(failures[n]);
        return fake_session();
      });
}

std::vector<AppError> repeated(ErrorKind kind, std::size_t count) {
  std::vector<AppError> out;
  for (std::size_t i = 1; i <= count; ++i) {
    // The number in the text tells which attempt an error came from, so a test can see that the
    // last one is returned and not the first.
    out.push_back(AppError::make(kind, fmt::format("attempt {} failed", i)));
  }
  return out;
}

// Network and time-out failures repeat the attempt as often as the retry
// setting allows, waiting 500 ms and twice as long each time up to 8 s.
TEST(EstablishConnection, RetriesNetworkAndTimeoutFailuresWithGrowingWaits) {
  struct Case {
    const char* name;
    std::uint32_t retries;
    std::vector<AppError> failures;
    std::size_t attempts;
    Millis waits;
    std::optional<std::string> error;  // none: connected
  };
  // Where the connect must fail, twenty failures are supplied, more than any case attempts, so it
  // is the retry limit or the kind of error that ends the loop. The ten waits of the long case add
  // up as 0.5 + 1 + 2 + 4 + 6 * 8 = 55.5 s.
  const Case cases[] = {
      {"no retries: one attempt, no wait", 0, repeated(ErrorKind::network, 20), 1, {},
       "attempt 1 failed"},
      {"three retries against a refused port", 3, repeated(ErrorKind::network, 20), 4,
       {500ms, 1s, 2s}, "attempt 4 failed"},
      {"ten retries of time-outs: 55.5 s of waiting", 10, repeated(ErrorKind::timeout, 20), 11,
       {500ms, 1s, 2s, 4s, 8s, 8s, 8s, 8s, 8s, 8s}, "attempt 11 failed"},
      {"a wrong password is never retried", 5, repeated(ErrorKind::auth, 20), 1, {},
       "attempt 1 failed"},
      {"nor is a server error", 5, repeated(ErrorKind::server, 20), 1, {}, "attempt 1 failed"},
      {"a later attempt that connects", 2, repeated(ErrorKind::network, 1), 2, {500ms},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto factory = failing_factory(c.failures);
    // A new fixture and factory for each case, since recorded requests and waits would otherwise
    // add up from one case to the next.
    ConnectorFixture f(testing::registry_with({factory}));
    ConnConfig config = network_config();
    config.options.connect_retries = c.retries;
    auto established = establish_connection(*f.state, config, {"pw", {}});
    EXPECT_EQ(factory->requests().size(), c.attempts);
    // Each case has one wait fewer than attempts: nothing is waited for after the last one.
    EXPECT_EQ(f.clock->sleeps(), c.waits);
    if (c.error) {
      ASSERT_FALSE(established.has_value());
      EXPECT_EQ(established.error().message, *c.error);
    } else {
      ASSERT_TRUE(established.has_value()) << established.error().message;
      EXPECT_NE(established->session, nullptr);
      // Settings without an SSH route must give no tunnel, also when the session opened on a
      // retry.
      EXPECT_EQ(established->tunnel, nullptr);
    }
  }
}

// Each retry is one log line with the attempt that failed and the wait; the
// error itself is not logged.
TEST(EstablishConnection, LogsEachRetryWithItsAttemptAndWait) {
  std::FILE* log = std::tmpfile();
  ASSERT_NE(log, nullptr);
  LogConfig config;
  // Colour codes would break up the text searched for below.
  config.colour = false;
  // The sink has to be in place before the connect, and stays for as long as `scope` lives.
  const cv::testing::ScopedLogSink scope(internal::make_app_log_sink(config, log));
  auto factory = failing_factory(repeated(ErrorKind::timeout, 20));
  ConnectorFixture f(testing::registry_with({factory}));
  ConnConfig settings = network_config();
  settings.options.connect_retries = 2;
  // Two retries make three attempts and so two waits, which is why exactly two retry lines are
  // expected.
  EXPECT_FALSE(establish_connection(*f.state, settings, {}).has_value());

  // The same stream was just written to; C requires a flush or a reposition before it may be read,
  // and the rewind also brings reading to the start.
  std::fflush(log);
  std::rewind(log);
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, log)) > 0;) text.append(buffer, n);
  EXPECT_NE(text.find(" INFO corvalith_lib::connector: connect failed, retrying attempt=1 "
                      "delay=500ms\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" INFO corvalith_lib::connector: connect failed, retrying attempt=2 "
                      "delay=1s\n"),
            std::string::npos)
      << text;
  // The third attempt is the last, so no retry follows and no line may name it.
  EXPECT_EQ(text.find("attempt=3"), std::string::npos) << text;
  // The scripted messages end in "failed", so a logged one would put that word before a line
  // break. The break is part of the search because the retry line itself contains "connect
  // failed,".
  EXPECT_EQ(text.find("failed\n"), std::string::npos) << text;
}

TEST(ConnectRetryDelay, DoublesFromHalfASecondUpToEight) {
  // The last two entries go beyond the fifth attempt, to show that the wait stays at 8 s instead
  // of doubling on to 16.
  const Millis expected{500ms, 1s, 2s, 4s, 8s, 8s, 8s};
  for (std::uint32_t attempt = 1; attempt <= expected.size(); ++attempt) {
    // Attempts count from 1 and the list from 0, hence the shift by one.
    EXPECT_EQ(connect_retry_delay(attempt), expected[attempt - 1]) << "attempt " << attempt;
  }
}

TEST(EstablishConnection, HandsTheSettingsUnchangedAndThePassword) {
  auto factory = failing_factory({});
  ConnectorFixture f(testing::registry_with({factory}));
  const ConnConfig config = network_config();
  ASSERT_TRUE(establish_connection(*f.state, config, {"s3cret", {}}).has_value());
  ASSERT_EQ(factory->requests().size(), 1u);
  const ConnectRequest request = factory->requests()[0];
  // Compares the whole settings, so a field rewritten on the way to the engine fails here
  // whichever it is.
  EXPECT_EQ(request.config, config);
  EXPECT_EQ(request.password, "s3cret");
  // No route in the settings, so the engine must be told to dial the host itself.
  EXPECT_EQ(request.tunnel_addr, std::nullopt);
}

// Checks that refuse the settings come before any attempt and are never
// retried.
TEST(EstablishConnection, SettingsTlsFilesAndTheFactoryAreCheckedOnceFirst) {
  testing::TempFolder tmp;
  const std::string empty_ca = (tmp.path() / "ca.pem").string();
  // The file exists and can be read but holds no certificate, so the refusal must come from its
  // content. The other path is never created.
  std::ofstream(empty_ca) << "no certificate here\n";
  const std::string missing_ca = (tmp.path() / "missing.pem").string();

  ConnConfig invalid = network_config();
  invalid.port = 0;
  ConnConfig disabled = network_config();
  disabled.tls_files.ca_file = missing_ca;
  ConnConfig required = network_config();
  required.ssl_mode = SslMode::require;
  required.tls_files.ca_file = empty_ca;
  // With retries allowed, a TLS failure wrongly sent through the loop would show up as recorded
  // waits.
  required.options.connect_retries = 3;
  ConnConfig oracle = network_config();
  oracle.engine = EngineKind::oracle;
  oracle.port = 1521;

  // The expected error is taken from the check itself, so the test shows that it is passed on
  // unchanged without repeating its wording.
  auto tls_error = check_tls_files(required.tls_files);
  ASSERT_FALSE(tls_error.has_value());
  struct Case {
    const char* name;
    ConnConfig config;
    std::optional<AppError> error;
    std::size_t attempts;
  };
  const Case cases[] = {
      {"invalid settings", invalid,
       AppError::invalid_input("Port must be between 1 and 65535."), 0},
      // With TLS off the files are not read, even when one is missing.
      {"disable never reads the CA file", disabled, std::nullopt, 1},
      {"a CA file without a certificate", required, tls_error.error(), 0},
      {"an engine that is not built in", oracle,
       AppError::unsupported("Oracle is not available in this build yet."), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made for the unregistered engine too, so that its request count can be read in the same way;
    // there it must stay 0.
    auto factory = failing_factory({});
    // The engine that is not built in is left out of the registry.
    ConnectorFixture f(c.config.engine == EngineKind::oracle ? EngineRegistry(EngineRegistry::Factories{})
                                                             : testing::registry_with({factory}));
    auto established = establish_connection(*f.state, c.config, {});
    EXPECT_EQ(factory->requests().size(), c.attempts);
    // None of these cases may wait: each is either refused before the loop or connects at the
    // first attempt.
    EXPECT_TRUE(f.clock->sleeps().empty());
    if (c.error) {
      EXPECT_EQ(established, std::unexpected(*c.error));
    } else {
      EXPECT_TRUE(established.has_value());
    }
  }
}

// The tool runs again for every attempt, and only after the checks.
TEST(EstablishConnection, FetchesAFreshCloudTokenForEachAttempt) {
  testing::TempFolder tmp;
  const auto bin = tmp.path() / "bin";
  const auto ran = tmp.path() / "ran";
  cli::testing::write_script(bin, "az", "echo run >> '" + ran.string() + "'; echo az-token");
  // Puts the script's folder on the PATH; it must stay in scope for both connects below.
  cli::testing::ScopedEnv path("PATH", cli::testing::path_with(bin));
  // Each run leaves one line break. Before the first run the file does not exist, the stream reads
  // nothing and the count is 0.
  auto count_runs = [&] {
    std::ifstream in(ran);
    std::string all(std::istreambuf_iterator<char>(in), {});
    return std::count(all.begin(), all.end(), '\n');
  };

  ConnConfig config = network_config();
  config.auth = AzureAdAuth{};
  config.ssl_mode = SslMode::require;
  config.options.connect_retries = 2;
  // One failure and then success: of the three attempts allowed two are used, so the tool must
  // have run twice. A token fetched once and reused would give a count of 1.
  auto factory = failing_factory(repeated(ErrorKind::network, 1));
  ConnectorFixture f(testing::registry_with({factory}));
  ASSERT_TRUE(establish_connection(*f.state, config, {"saved", {}}).has_value());
  EXPECT_EQ(count_runs(), 2);
  for (const ConnectRequest& request : factory->requests()) {
    // The password passed in was "saved"; with this sign-in the token takes its place on every
    // attempt.
    EXPECT_EQ(request.password, "az-token");
  }

  // A registry without the engine: refused before any token is fetched.
  ConnectorFixture g(EngineRegistry(EngineRegistry::Factories{}));
  EXPECT_EQ(establish_connection(*g.state, config, {}),
            std::unexpected(AppError::unsupported("PostgreSQL is not available in this build yet.")));
  // Still the two runs from before: the missing engine was found before the loop that fetches
  // tokens.
  EXPECT_EQ(count_runs(), 2);
}

// An SSH host that refuses the connection is a network failure like any
// other: the whole attempt is repeated, and the engine is never asked.
TEST(EstablishConnection, RetriesAnSshHopThatRefusesTheConnection) {
  auto factory = failing_factory({});
  ConnectorFixture f(testing::registry_with({factory}));
  ConnConfig config = network_config();
  config.options.connect_retries = 2;
  // Nothing listens on this port, so the hop is refused at once and the test needs no SSH server.
  SshHop hop{"127.0.0.1", ssh::testing::closed_port(), "someone", SshPasswordAuth{}};
  config.ssh = SshTunnel{hop, {}};
  auto established = establish_connection(*f.state, config, {"pw", {"ssh-pw"}});
  ASSERT_FALSE(established.has_value());
  EXPECT_EQ(established.error().kind, ErrorKind::network);
  // The code shows that the error comes from the SSH route and not from the engine.
  EXPECT_EQ(established.error().code, "SSH");
  // Two retries, two waits: the route's failure goes through the same loop as an engine's.
  EXPECT_EQ(f.clock->sleeps(), (Millis{500ms, 1s}));
  EXPECT_TRUE(factory->requests().empty());
}

// Secrets of saved connections are read only where the row says they exist.
TEST(LoadConnectionSecrets, ReadsOnlyFlaggedEntries) {
  ConnectorFixture f;
  f.secrets->seed("c1", "db-pw");
  // Present in the store although its flag is off, so a read that ignores the flags would change
  // both the result and the recorded calls.
  f.secrets->seed("c1:ssh:0", "never read");
  f.secrets->seed("c1:ssh:1", "hop-1");
  SavedConnection saved;
  saved.id = "c1";
  saved.has_password = false;
  saved.ssh_secrets = {false, true, true};  // hop 2 flagged but missing: none
  auto secrets = load_connection_secrets(*f.state, saved);
  ASSERT_TRUE(secrets.has_value());
  // Three flags give three places, in hop order, whether a secret was not asked for, found or
  // missing.
  EXPECT_EQ(*secrets, (ConnectionSecrets{std::nullopt, {std::nullopt, "hop-1", std::nullopt}}));
  // The password is not flagged, so "get c1" must be absent.
  EXPECT_EQ(f.secrets->calls(), (std::vector<std::string>{"get c1:ssh:1", "get c1:ssh:2"}));

  f.secrets->clear_calls();
  saved.has_password = true;
  // The failure is set on the second of three flagged reads, so the test can see that what follows
  // is not read.
  f.secrets->fail_on("get c1:ssh:1");
  EXPECT_EQ(load_connection_secrets(*f.state, saved),
            std::unexpected(store::keychain_error("the keyring is locked")));
  // No "get c1:ssh:2": the load stopped at the failing hop, and the password read before it is
  // dropped with the error.
  EXPECT_EQ(f.secrets->calls(), (std::vector<std::string>{"get c1", "get c1:ssh:1"}));
}

TEST(LoadDraftSecrets, ResolvesTypedValuesAndKeepsSavedOnes) {
  using Keep = PasswordChange::Keep;
  using Set = PasswordChange::Set;
  using Clear = PasswordChange::Clear;
  SshHop hop{"bastion.example.test", 22, "me", SshPasswordAuth{}};
  struct Case {
    const char* name;
    std::optional<std::string> id;
    PasswordChange password;
    std::vector<PasswordChange> ssh;
    std::size_t jumps;  // with_route: jumps + 1 hops
    bool with_route;
    ConnectionSecrets expected;
    std::vector<std::string> reads;
  };
  // The last column is as telling as the secrets: typed, cleared and empty values must read
  // nothing. In the sixth case hop 0 is typed and the change list ends there, so hop 1 counts as
  // kept and is the only read.
  const Case cases[] = {
      {"a new draft keeping its password sends none", std::nullopt, {Keep{}}, {}, 0, false,
       {std::nullopt, {}}, {}},
      {"an empty set is none", std::nullopt, {Set{""}}, {}, 0, false, {std::nullopt, {}}, {}},
      {"a typed password", "c1", {Set{"typed"}}, {}, 0, false, {"typed", {}}, {}},
      {"clear sends none", "c1", {Clear{}}, {}, 0, false, {std::nullopt, {}}, {}},
      {"a saved draft keeping everything", "c1", {Keep{}}, {}, 1, true,
       {"saved-pw", {"saved-0", "saved-1"}}, {"get c1", "get c1:ssh:0", "get c1:ssh:1"}},
      {"typed hop secrets, the rest kept", "c1", {Clear{}}, {PasswordChange{Set{"typed-0"}}}, 1,
       true, {std::nullopt, {"typed-0", "saved-1"}}, {"get c1:ssh:1"}},
      {"a new draft's kept hop secrets are none", std::nullopt, {Keep{}},
       {PasswordChange{Keep{}}, PasswordChange{Set{"t"}}}, 2, true,
       {std::nullopt, {std::nullopt, "t", std::nullopt}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectorFixture f;
    // All three entries are there in every case, those of new drafts included, so a read that
    // should not happen would find something.
    f.secrets->seed("c1", "saved-pw");
    f.secrets->seed("c1:ssh:0", "saved-0");
    f.secrets->seed("c1:ssh:1", "saved-1");
    ConnectionDraft draft;
    draft.id = c.id;
    draft.password = c.password;
    draft.ssh_secrets = c.ssh;
    if (c.with_route) {
      // Every jump is a copy of the same hop. Secrets go by position and not by host, so equal
      // hosts do not blur the result.
      draft.config.ssh = SshTunnel{hop, std::vector<SshHop>(c.jumps, hop)};
    }
    auto secrets = load_draft_secrets(*f.state, draft);
    ASSERT_TRUE(secrets.has_value());
    EXPECT_EQ(*secrets, c.expected);
    EXPECT_EQ(f.secrets->calls(), c.reads);
  }
}

// Routes through the sshd test servers to a loopback echo server standing
// in for the database: the engine dials the forward and is carried through.
class ConnectorSsh : public ::testing::Test {
 protected:
  void TearDown() override {
    // Hop sessions may still be ending when a test returns, hence the wait of up to 10 s. One that
    // stays would also be counted against the next test.
    EXPECT_TRUE(ssh::testing::wait_until([] { return ssh::running_hop_sessions() == 0; }, 10s))
        << ssh::running_hop_sessions() << " hop sessions still running";
  }

  // A factory that dials what dial_host_port gives and checks that an echo
  // comes back through it.
  static std::shared_ptr<ScriptedFactory> echo_factory(
      std::function<std::optional<AppError>(const ConnectRequest&)> before = nullptr) {
    return std::make_shared<ScriptedFactory>(
        EngineKind::postgres,
        [before](const ConnectRequest& request) -> Result<std::shared_ptr<EngineSession>> {
          if (before) {
            // The hook runs before anything is dialled, so a test can look at the request or fail
            // the attempt without touching the echo server.
            if (auto failure = before(request)) return std::unexpected(*failure);
          }
          const DialTarget target = dial_host_port(request);
          // An internal error is not retried, so a wrong target ends the connect at once with the
          // host found as its message.
          if (target.host != "127.0.0.1") return std::unexpected(AppError::internal(target.host));
          ssh::testing::Client client(target.port);
          if (!client.connected() || !client.send_all("ping")) {
            return std::unexpected(AppError::network("the forward did not connect"));
          }
          // Only an answer that came all the way back counts: a connected forward alone would not
          // show that the far end was reached.
          if (client.read_up_to(4, 10s) != "ping") {
            return std::unexpected(AppError::network("no echo through the forward"));
          }
          return fake_session();
        });
  }

  // test_connection's arguments: a draft for the echo server behind the
  // first sshd, signed in with the test user's password.
  static std::string first_server_draft(const ssh::testing::SshServices& s, std::uint16_t echo_port) {
    // Doubled braces are literal ones for fmt, and the adjacent raw strings join into one text.
    // The four values are, in order, the hop's password, the echo server's port, the SSH port and
    // the SSH user. Three retries are allowed, so a verdict that was wrongly retried would leave
    // waits on the clock.
    return fmt::format(
        R"({{"draft":{{"name":"t","environment":"Local","favorite":false,"password":{{"action":"keep"}},)"
        R"("ssh_secrets":[{{"action":"set","value":"{}"}}],"config":{{"engine":"postgres",)"
        R"("host":"127.0.0.1","port":{},"database":"app","username":"u","ssl_mode":"disable",)"
        R"("connect_timeout_secs":10,"options":{{"connect_retries":3}},)"
        R"("ssh":{{"host":{{"host":"127.0.0.1","port":{},"username":"{}",)"
        R"("auth":{{"method":"password"}}}}}}}}}}}})",
        s.password, echo_port, s.port1, s.user);
  }

  static void trust(const ssh::testing::SshServices& s, ssh::HostKeyStore& store) {
    // One known_hosts line per server; the brackets are the form that format uses for a port other
    // than 22. The file's folder must exist already, since opening the stream does not create it,
    // so callers make it first.
    std::ofstream(store.app_known_hosts())
        << fmt::format("[127.0.0.1]:{} {}\n[127.0.0.1]:{} {}\n", s.port1, s.host_key1, s.port2,
                       s.host_key2);
  }
};

TEST_F(ConnectorSsh, AJumpChainCarriesTheEngineToItsServer) {
  CV_REQUIRE_SSH_SERVICES(s);
  ssh::testing::EchoServer echo;
  auto factory = echo_factory();
  ConnectorFixture f(testing::registry_with({factory}));
  std::filesystem::create_directories(f.host_keys->app_known_hosts().parent_path());
  trust(s, *f.host_keys);

  ConnConfig config = network_config();
  config.host = "127.0.0.1";
  config.port = echo.port();
  // Three hops: the two jumps, then the route's own host.
  config.ssh = SshTunnel{s.hop(s.port1, SshPasswordAuth{}),
                         {s.hop(s.port1, SshPasswordAuth{}), s.hop(s.port2, SshPasswordAuth{})}};
  // Secrets follow the chain, jumps first and the route's own host last, so the wrong one belongs
  // to the third hop and the two before it sign in normally.
  auto wrong = establish_connection(*f.state, config, {"pw", {s.password, s.password, "wrong"}});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind, ErrorKind::auth);
  // The route failed before it was complete, so the engine was not asked. That also makes the next
  // connect's request number 0 below.
  EXPECT_TRUE(factory->requests().empty());

  auto established =
      establish_connection(*f.state, config, {"pw", {s.password, s.password, s.password}});
  ASSERT_TRUE(established.has_value()) << established.error().message;
  ASSERT_NE(established->tunnel, nullptr);
  EXPECT_TRUE(established->tunnel->alive());
  const ConnectRequest request = factory->requests().at(0);
  EXPECT_EQ(request.config, config);  // host and port are not rewritten
  ASSERT_TRUE(request.tunnel_addr.has_value());
  EXPECT_EQ(request.tunnel_addr->ip_text(), "127.0.0.1");
  // The address given to the engine must be the one the returned tunnel reports, or a caller would
  // watch or reuse another forward.
  EXPECT_EQ(*request.tunnel_addr, established->tunnel->local_addr());
  // The refused chain never got as far as the database, so only the second connect is counted.
  EXPECT_EQ(echo.connections(), 1);

  // Dropping the connection closes the forward's port.
  const std::uint16_t port = request.tunnel_addr->port;
  // Assigning an error destroys the connection held until now, and with it the last reference to
  // the tunnel.
  established = std::unexpected(AppError::internal("dropped"));
  EXPECT_FALSE(ssh::testing::Client(port).connected());
}

// A connection through the tunnel to the port of another kind of server,
// with the engines' own factories: the probe goes through the same forward
// while it is open and names what answered, for every engine that probes.
TEST_F(ConnectorSsh, NamesTheKindOfServerThatAnsweredThroughTheTunnel) {
  CV_REQUIRE_SSH_SERVICES(s);
  struct Case {
    EngineKind engine;
    const char* port_variable;
    const char* answered;
  };
  const Case cases[] = {
      {EngineKind::mysql, "CV_PG_PORT", "a PostgreSQL server"},
      {EngineKind::mariadb, "CV_REDIS_PORT", "a Redis server"},
      {EngineKind::redis, "CV_MARIADB_PLAIN_PORT", "a MySQL/MariaDB server"},
      {EngineKind::redis, "CV_PG_PORT", "a PostgreSQL server"},
      {EngineKind::postgres, "CV_MARIADB_PLAIN_PORT", "a MySQL/MariaDB server"},
  };
  // No registry is passed here, unlike in the tests with scripted factories.
  ConnectorFixture f;
  std::filesystem::create_directories(f.host_keys->app_known_hosts().parent_path());
  trust(s, *f.host_keys);
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} to {}", engine_display_name(c.engine), c.port_variable));
    // The ports of the other servers come from the environment, so the rows depend on which
    // services are running.
    const char* port = std::getenv(c.port_variable);
    if (!port) CV_SKIP_OR_FAIL(c.port_variable << " is not set");
    ConnConfig config = network_config();
    config.engine = c.engine;
    config.host = "127.0.0.1";
    config.port = static_cast<std::uint16_t>(std::stoi(port));
    config.database = "";
    // Kept short because each engine here waits on a server that speaks another protocol.
    config.connect_timeout_secs = 3;
    config.ssh = SshTunnel{s.hop(s.port1, SshPasswordAuth{}), {}};
    auto established = establish_connection(*f.state, config, {"pw", {s.password}});
    ASSERT_FALSE(established.has_value());
    EXPECT_EQ(established.error().kind, ErrorKind::network);
    // The message names the port from the settings and not the forward's local one, which the user
    // has never seen.
    EXPECT_EQ(established.error().message, fmt::format("The server at 127.0.0.1:{} answered as {}, not {}.", port,
                                                       c.answered, engine_display_name(c.engine)));
    EXPECT_EQ(established.error().action, "Check the port of the connection.");
  }
}

// A failed attempt's route is gone before the next attempt opens its own.
TEST_F(ConnectorSsh, AFailedAttemptClosesItsRouteBeforeTheNext) {
  CV_REQUIRE_SSH_SERVICES(s);
  ssh::testing::EchoServer echo;
  // Both lists are captured by reference and filled while the connect runs, so they must be
  // declared before the factory and outlive it.
  std::vector<std::uint16_t> ports;
  std::vector<bool> earlier_still_open;
  auto factory = echo_factory([&](const ConnectRequest& request) -> std::optional<AppError> {
    // On the first call the list is empty and nothing is probed. On the second it holds the first
    // attempt's port, which is dialled to see whether anything still listens.
    for (std::uint16_t earlier : ports) {
      earlier_still_open.push_back(ssh::testing::Client(earlier).connected());
    }
    ports.push_back(request.tunnel_addr->port);
    // A network error, so that the loop goes on to a second attempt; another kind would end the
    // test's connect here.
    if (ports.size() == 1) return AppError::network("refused at first");
    return std::nullopt;
  });
  ConnectorFixture f(testing::registry_with({factory}));
  std::filesystem::create_directories(f.host_keys->app_known_hosts().parent_path());
  trust(s, *f.host_keys);
  ConnConfig config = network_config();
  config.host = "127.0.0.1";
  config.port = echo.port();
  config.options.connect_retries = 1;
  config.ssh = SshTunnel{s.hop(s.port2, SshPasswordAuth{}), {}};
  // The missing database password is no obstacle: only the hop needs a secret here.
  auto established = establish_connection(*f.state, config, {std::nullopt, {s.password}});
  ASSERT_TRUE(established.has_value()) << established.error().message;
  EXPECT_EQ(ports.size(), 2u);
  // Exactly one probe, and it was refused: the first route had stopped listening by the time the
  // second attempt reached the engine.
  EXPECT_EQ(earlier_still_open, std::vector<bool>{false});
  EXPECT_EQ(f.clock->sleeps(), Millis{500ms});
}

// An unknown host key is refused with its fingerprint; once trusted through
// the command, the test connects, and its route is gone by the reply.
TEST_F(ConnectorSsh, AnUnknownHostKeyIsRefusedUntilTrusted) {
  CV_REQUIRE_SSH_SERVICES(s);
  ssh::testing::EchoServer echo;
  auto factory = echo_factory();
  // No key is written to the known hosts here, so the server is unknown at the first call.
  ConnectorFixture f(testing::registry_with({factory}));
  const std::string draft = first_server_draft(s, echo.port());

  CommandOutcome refused = f.call("test_connection", draft);
  ASSERT_FALSE(refused.ok);
  auto error = json::parse(refused.json);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->find("kind")->as_string(), "tls");
  EXPECT_EQ(error->find("code")->as_string(), "SSH_HOST_KEY_UNKNOWN");
  EXPECT_EQ(error->find("message")->as_string(),
            fmt::format("The SSH host 127.0.0.1:{} is not known yet.", s.port1));
  EXPECT_TRUE(f.clock->sleeps().empty());  // a host-key verdict is not retried
  const std::string detail = error->find("detail")->as_string();
  // The fingerprint is the last word of the detail, so it is cut after the last space; the next
  // line makes sure that it really is one.
  const std::string fingerprint = detail.substr(detail.rfind(' ') + 1);
  ASSERT_EQ(fingerprint.rfind("SHA256:", 0), 0u) << detail;

  EXPECT_EQ(f.call("trust_host_key", fmt::format(R"({{"host":"127.0.0.1","port":{},)"
                                                 R"("fingerprint":"{}"}})",
                                                 s.port1, fingerprint))
                .json,
            "null");
  json::Value info = f.ok("test_connection", draft);
  EXPECT_EQ(info.find("engine")->as_string(), "postgres");
  // One request after two test calls: the refused one never got as far as the engine.
  ASSERT_EQ(factory->requests().size(), 1u);
  // The command has already replied, so its session and route must be closed and the port must
  // refuse.
  EXPECT_FALSE(ssh::testing::Client(factory->requests()[0].tunnel_addr->port).connected());
}

// A key that differs from the program's own entry names that file, shows the
// new key, and is trusted only with its fingerprint, which replaces the old
// entry; forgetting the entry makes the key unknown again.
TEST_F(ConnectorSsh, AChangedHostKeyCanBeReplacedOrForgotten) {
  CV_REQUIRE_SSH_SERVICES(s);
  ssh::testing::EchoServer echo;
  ConnectorFixture f(testing::registry_with({echo_factory()}));
  const std::string draft = first_server_draft(s, echo.port());
  const std::string file = f.host_keys->app_known_hosts().string();
  std::filesystem::create_directories(f.host_keys->app_known_hosts().parent_path());
  // The second server's key recorded for the first one's address.
  std::ofstream(file) << fmt::format("[127.0.0.1]:{} {}\n", s.port1, s.host_key2);

  // Runs the whole test command again on each call, so the verdict is that of the known-hosts file
  // as it stands at that moment.
  auto refusal = [&] {
    CommandOutcome refused = f.call("test_connection", draft);
    EXPECT_FALSE(refused.ok);
    auto error = json::parse(refused.json);
    return error ? std::move(*error) : json::Value();
  };
  json::Value changed = refusal();
  EXPECT_EQ(changed.find("code")->as_string(), "SSH_HOST_KEY_CHANGED");
  const std::string detail = changed.find("detail")->as_string();
  const std::string first_line = fmt::format("Recorded in {} line 1.\nHost 127.0.0.1:{} \u00b7 ssh-ed25519 \u00b7 ", file, s.port1);
  ASSERT_EQ(detail.rfind(first_line, 0), 0u) << detail;
  EXPECT_EQ(changed.find("action")->as_string(),
            "This can mean someone is intercepting the connection. If the server was reinstalled, remove the old "
            "key from " + file + ".");
  const std::string fingerprint = detail.substr(first_line.size());
  ASSERT_EQ(fingerprint.rfind("SHA256:", 0), 0u) << detail;

  const auto trust = [&](std::string_view fp) {
    return f.call("trust_host_key", fmt::format(R"({{"host":"127.0.0.1","port":{},"fingerprint":"{}"}})", s.port1, fp));
  };
  // A SHA-256 digest is 32 bytes, which is 43 characters of unpadded base64. The value is
  // therefore well formed and can be refused only for not matching the server's key.
  EXPECT_FALSE(trust("SHA256:" + std::string(43, 'A')).ok);
  // The refused trust must have left the old entry in place, so the verdict is still "changed".
  EXPECT_EQ(refusal().find("code")->as_string(), "SSH_HOST_KEY_CHANGED");
  EXPECT_EQ(trust(fingerprint).json, "null");
  EXPECT_EQ(f.ok("test_connection", draft).find("engine")->as_string(), "postgres");
  std::ifstream written(file);
  // Compares the whole file, so an entry added beside the old one, instead of replacing it, fails
  // here.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), fmt::format("[127.0.0.1]:{} {}\n", s.port1, s.host_key1));

  EXPECT_EQ(f.call("forget_host_key", fmt::format(R"({{"host":"127.0.0.1","port":{}}})", s.port1)).json, "null");
  // With no entry left there is nothing to differ from, so the verdict goes back from "changed" to
  // "unknown".
  EXPECT_EQ(refusal().find("code")->as_string(), "SSH_HOST_KEY_UNKNOWN");
}

}  // namespace
}  // namespace cv::app
