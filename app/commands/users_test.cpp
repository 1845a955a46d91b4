// The account and monitor commands over the real PostgreSQL and MariaDB of
// the test services, and their answer on an engine without either view.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/format.h>
#include <unistd.h>

#include "app/commands/query_test_util.hpp"
#include "core/engine/engine.hpp"
#include "engines/mysql/factory.hpp"
#include "engines/postgres/factory.hpp"

namespace cv::app {
namespace {

using testing::SqliteCommands;

// Sends account and monitor commands as JSON calls to live PostgreSQL and MariaDB servers, then to
// a local SQLite session that has to refuse them. The RealServer fixture takes a server's port and
// login from environment variables, opens sessions under saved connections and closes them after
// the test. A test sends a change through apply(), reads the reply with field() and, when the
// guard asks, sends the same change again with a confirmation. Accounts live on the server and
// outlast the fixture, so their names carry a suffix per process and test.
std::string env_or(const char* name, std::string fallback = "") {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// One server the suite runs against. The members ending in _var hold names of environment
// variables, not values; SetUp looks them up when a test starts.
struct Server {
  const char* name;
  EngineKind kind;
  const char* port_var;
  const char* user_var;
  const char* password_var;
  const char* database;
  const char* host;  // the host part of the accounts made here; "" under roles
  // Must contain the text "sleep(30)", by which the monitor test recognises the statement among
  // the server's processes.
  const char* sleep_sql;
};

// Named so in test names, not by its bytes.
void PrintTo(const Server& value, std::ostream* out) { *out << value.name; }

class RealServer : public ::testing::TestWithParam<Server> {
 protected:
  void SetUp() override {
    const Server& s = GetParam();
    const std::string port = env_or(s.port_var);
    // An unset port and an empty one both arrive here as "". On CI that is a failure, so a missing
    // service cannot pass as a skip; elsewhere the test is skipped. Either way gtest leaves out
    // the test body.
    if (port.empty()) {
      if (env_or("CI") == "true") FAIL() << s.port_var << " is not set";
      GTEST_SKIP() << s.port_var << " is not set (run through scripts/services.sh)";
    }
    request_.config.engine = s.kind;
    request_.config.host = "127.0.0.1";
    request_.config.port = static_cast<std::uint16_t>(std::stoi(port));
    request_.config.database = s.database;
    request_.config.username = env_or(s.user_var, "postgres");
    request_.config.ssl_mode = SslMode::disable;
    // The password sits on the request beside the config. open() copies just the config into the
    // draft it saves, so the draft does not carry the password.
    request_.password = env_or(s.password_var);
    suffix_ = fmt::format("{}_{}", ::getpid(), counter_++);
  }
  void TearDown() override {
    for (const std::string& id : sessions_) {
      if (auto live = db.commands.fixture.state->remove_session(id)) (void)live->session()->close();
    }
  }

  // The kind is passed on to the MySQL factory, so the MariaDB row connects as MariaDB and not as
  // plain MySQL.
  std::shared_ptr<EngineFactory> factory() const {
    return GetParam().kind == EngineKind::postgres ? postgres::make_postgres_factory(EngineKind::postgres)
                                                   : mysql::make_mysql_factory(GetParam().kind);
  }

  // A live session under a new saved connection of `environment`.
  std::string open(Environment environment = Environment::development) {
    ConnectionDraft draft;
    draft.name = fmt::format("{} {}", GetParam().name, sessions_.size());
    draft.environment = environment;
    draft.config = request_.config;
    auto saved = db.commands.fixture.state->store()->insert_connection(draft, false, {});
    EXPECT_TRUE(saved) << saved.error().message;
    auto engine = factory()->connect(request_);
    EXPECT_TRUE(engine) << engine.error().message;
    // ASSERT needs a function returning void, so a failure is reported by the EXPECT above and the
    // caller gets an empty id. Nothing is recorded then, which keeps sessions_ and names_ in step.
    if (!saved || !engine) return {};
    const std::string id = fmt::format("s{}", sessions_.size());
    auto& fixture = db.commands.fixture;
    // The session is tied to the saved connection by its id. That link is how the guard comes to
    // know the environment and the connection name the tests below rely on.
    fixture.state->insert_session(id, new_live_session(saved->id, *engine, nullptr, 0, *fixture.clock));
    sessions_.push_back(id);
    names_.push_back(draft.name);
    return id;
  }

  // A role without a host part needs null, not an empty text. For a name cv_x this gives
  // {"name":"cv_x","host":null} on PostgreSQL and {"name":"cv_x","host":"%"} on MariaDB.
  std::string account_json(const std::string& name) const {
    const std::string host = GetParam().host;
    return fmt::format(R"({{"name":{},"host":{}}})", SqliteCommands::quoted(name),
                       host.empty() ? "null" : SqliteCommands::quoted(host));
  }

  // Both `change` and `confirmation` are spliced in as they are, so they must already be JSON; the
  // default "null" means that no confirmation is given. The outcome comes back unchecked, since
  // some callers expect a refusal.
  CommandOutcome apply(const std::string& session, const std::string& change,
                       const std::string& confirmation = "null") {
    return db.commands.call("apply_user_change", R"({"sessionId":")" + session + R"(","change":)" +
                                                     change + R"(,"confirmation":)" +
                                                     confirmation + "}");
  }

  // Every file the application stores holds no trace of `secret`.
  void expect_not_stored(const std::string& secret) {
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(db.commands.fixture.folder.path())) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      // The file is taken as raw bytes, so the search also covers binary files such as a database,
      // where a text reader could stop early or alter line ends.
      const std::string bytes((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(bytes.find(secret), std::string::npos) << entry.path();
    }
  }

  ConnectRequest request_;
  std::string suffix_;
  std::vector<std::string> sessions_;
  // Runs parallel to sessions_: names_[i] is the name of the connection behind sessions_[i], which
  // a production drop wants typed.
  std::vector<std::string> names_;
  SqliteCommands db;
  // gtest builds a new fixture object for each test, so the counter has to be static to go on
  // counting. In process 4711 the suffixes run 4711_0, 4711_1 and so on.
  static inline int counter_ = 0;
};

// A missing key answers one shared null value, so a wrong reply fails an expectation instead of
// following a null pointer. The reference may point into `v`, which must outlive it.
const json::Value& field(const json::Value& v, std::string_view key) {
  static const json::Value null;
  const json::Value* found = v.find(key);
  return found == nullptr ? null : *found;
}

TEST_P(RealServer, AnAccountIsCreatedGrantedAndDroppedWithoutItsPasswordKept) {
  const bool pg = GetParam().kind == EngineKind::postgres;
  const std::string session = open();
  const std::string role = "cv_acct_" + suffix_;
  const std::string password = "Pw-" + suffix_ + "-very-secret";
  const std::string account = account_json(role);
  // Doubled braces are fmt's escape for literal ones. PostgreSQL gets the login flag because a
  // role created there without it cannot log in.
  const std::string create = fmt::format(
      R"({{"op":"create","account":{},"role":false,"password":{},"attributes":{{"flags":{},)"
      R"("connection_limit":null,"valid_until":null,"locked":null,"expire_password":false,)"
      R"("limits":null}},"member_of":[]}})",
      account, SqliteCommands::quoted(password), pg ? R"([{"flag":"login","on":true}])" : "[]");

  // The preview shows the statement with the mask in place of the password.
  const json::Value preview =
      db.ok("user_change_preview", R"({"sessionId":")" + session + R"(","change":)" + create + "}");
  EXPECT_EQ(preview.as_string().find(password), std::string::npos) << preview.as_string();
  EXPECT_NE(preview.as_string().find("'***'"), std::string::npos) << preview.as_string();

  // No confirmation is needed here: the connection is a development one and a create is not
  // destructive. The next test sends a create on production, where it is asked about.
  CommandOutcome created = apply(session, create);
  ASSERT_TRUE(created.ok) << created.json;
  EXPECT_EQ(created.json, R"({"status":"done","value":1})");

  const json::Value accounts = db.ok("user_accounts", R"({"sessionId":")" + session + R"("})");
  bool listed = false;
  for (const json::Value& a : field(accounts, "accounts").as_array()) {
    if (field(a, "name") == json::Value(role)) listed = true;
  }
  EXPECT_TRUE(listed) << json::to_json(accounts);

  if (pg) {
    // The server keeps the verifier the engine made, never the password.
    EXPECT_EQ(db.scalar(session, "select left(rolpassword, 14) from pg_authid where rolname = '" +
                                     role + "'"),
              "SCRAM-SHA-256$");
  } else {
    // The new account logs in with its password.
    ConnectRequest login = request_;
    login.config.username = role;
    // The account holds no grant yet, so logging in straight to the mysql database would be
    // refused. The grant on it follows further down.
    login.config.database = "";
    login.password = password;
    // This connection is not listed in sessions_, so TearDown does not know it and the test closes
    // it itself.
    auto as_new = factory()->connect(login);
    ASSERT_TRUE(as_new) << as_new.error().message;
    (void)(*as_new)->close();
  }

  const std::string target =
      pg ? R"({"level":"database","database":"postgres"})"
         : R"({"level":"database","database":"mysql"})";
  const std::string grant =
      fmt::format(R"({{"op":"grant","account":{},"target":{},"privileges":[{}],"grant_option":false}})",
                  account, target, pg ? R"("connect")" : R"("select")");
  CommandOutcome granted = apply(session, grant);
  ASSERT_TRUE(granted.ok) << granted.json;
  const json::Value privileges =
      db.ok("user_privileges", R"({"sessionId":")" + session + R"(","account":)" + account +
                                   R"(,"database":")" + GetParam().database + R"("})");
  // The grant was sent in lower case, so finding the upper-case word shows the reply's own text
  // and not an echo of the request.
  EXPECT_NE(json::to_json(privileges).find(pg ? "CONNECT" : "SELECT"), std::string::npos)
      << json::to_json(privileges);

  // Dropping asks first (confirm_destructive is on by default).
  const std::string drop = fmt::format(
      R"({{"op":"drop","account":{},"role":false,"reassign_to":null,"drop_owned":{},"database":null}})",
      account, pg ? "true" : "false");
  CommandOutcome asked = apply(session, drop);
  // A question also counts as a successful outcome. `ok` therefore does not tell whether the drop
  // ran; the status below does.
  ASSERT_TRUE(asked.ok) << asked.json;
  auto question = json::parse(asked.json);
  ASSERT_TRUE(question);
  EXPECT_EQ(field(*question, "status"), json::Value("needs_confirmation"));
  EXPECT_EQ(field(field(*question, "request"), "title"), json::Value("Run a destructive statement?"));
  CommandOutcome dropped = apply(session, drop, R"({"acknowledged":true,"typed_name":null})");
  ASSERT_TRUE(dropped.ok) << dropped.json;
  // PostgreSQL refuses to drop a role that still holds privileges, and this one holds the CONNECT
  // granted above. drop_owned clears it first, hence a value of 2 there against 1 on MariaDB.
  EXPECT_EQ(dropped.json, fmt::format(R"({{"status":"done","value":{}}})", pg ? 2 : 1));

  // History holds the shown copies; neither the password nor its engine
  // form reaches any stored file.
  const auto history = db.history(3 + (pg ? 1 : 0));
  bool create_recorded = false;
  for (const store::HistoryEntry& entry : history) {
    EXPECT_EQ(entry.sql.find(password), std::string::npos) << entry.sql;
    // find() == 0 means the entry starts with CREATE. This passes over other entries naming the
    // role, such as the drop.
    if (entry.sql.find("CREATE") == 0 && entry.sql.find(role) != std::string::npos) {
      create_recorded = entry.sql.find("***") != std::string::npos;
    }
  }
  EXPECT_TRUE(create_recorded);
  expect_not_stored(password);
  // A verifier begins with this prefix when its iteration count is 4096, PostgreSQL's default,
  // whatever its random salt is.
  expect_not_stored("SCRAM-SHA-256$4096");
}

TEST_P(RealServer, AccountChangesAnswerTheGuardAndTheServer) {
  // The first session opened, so names_[0] below is the name of this connection.
  const std::string production = open(Environment::production);
  const std::string role = "cv_guard_" + suffix_;
  const std::string account = account_json(role);
  const std::string create = fmt::format(
      R"({{"op":"create","account":{},"role":false,"password":null,"attributes":{{"flags":[],)"
      R"("connection_limit":null,"valid_until":null,"locked":null,"expire_password":false,)"
      R"("limits":null}},"member_of":[]}})",
      account);
  CommandOutcome asked = apply(production, create);
  ASSERT_TRUE(asked.ok) << asked.json;
  auto question = json::parse(asked.json);
  ASSERT_TRUE(question);
  EXPECT_EQ(field(field(*question, "request"), "title"), json::Value("Write to production?"));
  // For a create on production the acknowledgement is enough, with typed_name left null; the drop
  // below needs more.
  ASSERT_TRUE(apply(production, create, R"({"acknowledged":true,"typed_name":null})").ok);

  // On production a drop wants the connection's name typed.
  const std::string drop = fmt::format(
      R"({{"op":"drop","account":{},"role":false,"reassign_to":null,"drop_owned":false,"database":null}})",
      account);
  // A wrong name is an error, not a second question, and the account stays for the drop that
  // follows.
  CommandOutcome wrong = apply(production, drop, R"({"acknowledged":true,"typed_name":"nope"})");
  EXPECT_FALSE(wrong.ok);
  EXPECT_NE(wrong.json.find("exactly to confirm"), std::string::npos) << wrong.json;
  // The name goes out with a space on either side, as in " MariaDB 0 ", and must still pass:
  // surrounding spaces do not count.
  CommandOutcome dropped =
      apply(production, drop,
            R"({"acknowledged":true,"typed_name":)" + SqliteCommands::quoted(" " + names_[0] + " ") + "}");
  EXPECT_TRUE(dropped.ok) << dropped.json;

  // The server's refusal comes back, masked for the password it was given.
  const std::string password = "Gone-" + suffix_ + "-pw";
  const std::string set = fmt::format(R"({{"op":"set_password","account":{},"password":{}}})",
                                      account, SqliteCommands::quoted(password));
  // The account was dropped just above, and that is what makes the server refuse. Moving this step
  // before the drop would let it succeed.
  CommandOutcome failed = apply(production, set, R"({"acknowledged":true,"typed_name":null})");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.json.find(password), std::string::npos) << failed.json;
  expect_not_stored(password);
}

TEST_P(RealServer, TheMonitorShowsASleepingSessionAndEndsIt) {
  const bool pg = GetParam().kind == EngineKind::postgres;
  const std::string watcher = open();
  const std::string sleeper = open();
  // Cancel comes first because it ends the statement and leaves the sleeper's connection usable
  // for the second pass; terminate ends the connection itself.
  for (bool terminate : {false, true}) {
    SCOPED_TRACE(terminate ? "terminate" : "cancel");
    CommandOutcome slept;
    // The sleeper's call blocks until its statement ends, so it runs on a thread of its own while
    // the watcher looks for it. `slept` is written there and read only after join().
    std::thread runner([&] {
      slept = db.commands.call("run_sql", SqliteCommands::run_args(sleeper, GetParam().sleep_sql));
    });
    std::int64_t pid = 0;
    json::Value snapshot;
    // The search may take 20 seconds, less than the 30 the statement sleeps, so the statement is
    // still running while it is looked for.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pid == 0 && std::chrono::steady_clock::now() < deadline) {
      snapshot = db.ok("monitor_snapshot", R"({"sessionId":")" + watcher + R"(","longRunningSecs":0})");
      for (const json::Value& p : field(snapshot, "processes").as_array()) {
        const json::Value& query = field(p, "query");
        // "sleep(30)" also matches pg_sleep(30). PostgreSQL keeps showing the last statement of an
        // idle session, so without the `active` check the second pass could pick up the one
        // cancelled in the first.
        if (query.is_string() && query.as_string().find("sleep(30)") != std::string::npos &&
            field(p, "active") == json::Value(true)) {
          pid = field(p, "pid").as_int();
        }
      }
      if (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(pid, 0) << json::to_json(snapshot);
    EXPECT_TRUE(field(snapshot, "version").is_string());
    EXPECT_TRUE(field(snapshot, "unavailable").is_array());

    // The object is left without its closing brace; each call below adds its own confirmation and
    // closes it. "someone" is no real user: the pid picks the process.
    const std::string kill = fmt::format(R"({{"sessionId":"{}","pid":{},"user":"someone","terminate":{})",
                                         watcher, pid, terminate ? "true" : "false");
    const json::Value asked = db.ok("kill_process", kill + R"(,"confirmation":null})");
    EXPECT_EQ(field(asked, "status"), json::Value("needs_confirmation"));
    EXPECT_EQ(field(field(asked, "request"), "title"),
              json::Value(fmt::format("{} process {}?", terminate ? "Terminate" : "Cancel", pid)));
    const json::Value done =
        db.ok("kill_process", kill + R"(,"confirmation":{"acknowledged":true,"typed_name":null}})");
    EXPECT_EQ(json::to_json(done), R"({"status":"done","value":true})");
    const auto killed_at = std::chrono::steady_clock::now();
    runner.join();
    // Left alone, the statement would sleep for 30 seconds. Returning within 15 of the kill shows
    // that it was cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - killed_at, std::chrono::seconds(15));
    // A cancelled SLEEP() of MariaDB answers 1 instead of failing.
    if (pg || terminate) {
      // A statement that succeeds carries "error":null, so the opening brace tells a real error
      // from the mere key.
      EXPECT_NE(slept.json.find("\"error\":{"), std::string::npos) << slept.json;
    }
  }

  // The spaces around the search text must be ignored, or no setting would match.
  const json::Value settings = db.ok(
      "server_settings", R"({"sessionId":")" + watcher + R"(","search":"  max_connections  "})");
  bool found = false;
  for (const json::Value& s : settings.as_array()) {
    if (field(s, "name").is_string() && field(s, "name").as_string().find("max_connections") != std::string::npos) found = true;
  }
  EXPECT_TRUE(found) << json::to_json(settings);
  const json::Value largest = db.ok(
      "largest_tables", R"({"sessionId":")" + watcher + R"(","database":"","limit":2})");
  // An upper bound, since the server may hold fewer than two tables.
  EXPECT_LE(largest.as_array().size(), 2u) << json::to_json(largest);
}

// The last argument names each run after its server. gtest accepts only letters, digits and
// underscores there, and each name must be unique.
INSTANTIATE_TEST_SUITE_P(
    Families, RealServer,
    ::testing::Values(Server{"PostgreSQL", EngineKind::postgres, "CV_PG_PORT", "CV_PG_NO_USER", "CV_PG_NO_PASSWORD",
                             "postgres", "", "select pg_sleep(30)"},
                      Server{"MariaDB", EngineKind::mariadb, "CV_MARIADB_PLAIN_PORT", "CV_MARIADB_USER",
                             "CV_MARIADB_PASSWORD", "mysql", "%", "select sleep(30)"}),
    [](const ::testing::TestParamInfo<Server>& info) { return std::string(info.param.name); });

// SQLite has neither view: the account commands say which servers do, the
// monitor says it is not there, and a kill still asks before it says so.
TEST(AdministrationUnavailable, SqliteSessionsAnswerUnsupported) {
  SqliteCommands db;
  const std::string session = db.open_local();
  // A member without braces, so that each call below can add its own arguments after it.
  const std::string s = R"("sessionId":")" + session + R"(")";
  const std::string change = R"({"op":"revoke_role","account":{"name":"a","host":null},"role":{"name":"r","host":null}})";
  const std::string users_message =
      "User and role management is available for PostgreSQL, CockroachDB, Greenplum, MySQL and MariaDB.";
  for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
           {"user_accounts", "{" + s + "}"},
           {"user_privileges", "{" + s + R"(,"account":{"name":"a","host":null},"database":""})"},
           {"user_change_preview", "{" + s + R"(,"change":)" + change + "}"},
           {"apply_user_change", "{" + s + R"(,"change":)" + change + R"(,"confirmation":null})"}}) {
    SCOPED_TRACE(name);
    CommandOutcome outcome = db.commands.call(name, args);
    EXPECT_FALSE(outcome.ok);
    EXPECT_NE(outcome.json.find(users_message), std::string::npos) << outcome.json;
    EXPECT_NE(outcome.json.find("\"unsupported\""), std::string::npos) << outcome.json;
  }
  // kill_process carries an acknowledged confirmation here. Without one it would answer the
  // question checked at the end and not reach the engine's refusal.
  for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
           {"monitor_snapshot", "{" + s + R"(,"longRunningSecs":30})"},
           {"server_settings", "{" + s + R"(,"search":null})"},
           {"largest_tables", "{" + s + R"(,"database":"","limit":5})"},
           {"kill_process", "{" + s + R"(,"pid":42,"user":null,"terminate":false,"confirmation":{"acknowledged":true,"typed_name":null}})"}}) {
    SCOPED_TRACE(name);
    CommandOutcome outcome = db.commands.call(name, args);
    EXPECT_FALSE(outcome.ok);
    EXPECT_NE(outcome.json.find("Monitoring is not available for this engine."), std::string::npos)
        << outcome.json;
  }
  const json::Value asked = db.ok(
      "kill_process", "{" + s + R"(,"pid":42,"user":null,"terminate":false,"confirmation":null})");
  // The whole reply is compared as text, so the order of its members counts too. A null user is
  // shown as "unknown", and a null require_typed_name means that acknowledging is enough.
  EXPECT_EQ(json::to_json(asked),
            R"({"status":"needs_confirmation","request":{"title":"Cancel process 42?","reasons":)"
            R"(["pid 42 · user unknown · connection Local DB","Cancelling stops the )"
            R"(running statement; its transaction may roll back."],"require_typed_name":null,)"
            R"("destructive":false,"connection_name":"Local DB","environment":"Local"}})");
}

}  // namespace
}  // namespace cv::app
