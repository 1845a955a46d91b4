// Opening, replacing and closing live sessions through the command table,
// against SQLite files and scripted engines.
#include "app/commands/session.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "app/commands/command_test_util.hpp"
#include "app/connector/connector_test_util.hpp"
#include "core/json/writer.hpp"
#include "core/records/connection_draft.hpp"

namespace cv::app {
namespace {

using testing::CommandFixture;
using testing::ConnectorFixture;
using testing::FakeSession;
using testing::ScriptedFactory;

// Saves the draft through the command table and returns the id from the reply. A reply that is not
// an object yields an empty id, so the caller's own expectations fail instead of this helper
// dereferencing a missing member.
std::string saved_connection(ConnectorFixture& f, ConnectionDraft d) {
  json::Value saved = f.ok("save_connection", R"({"draft":)" + json::to_json(d) + "}");
  return saved.is_object() ? saved.find("id")->as_string() : std::string();
}

// The file is named after the connection and lies in the fixture's folder, so "local" gives
// local.db there and two drafts with different names never share a file.
ConnectionDraft sqlite_draft(const ConnectorFixture& f, std::string name) {
  ConnectionDraft d;
  d.name = std::move(name);
  d.config.engine = EngineKind::sqlite;
  // Built from `d.name`, because `name` was moved from two lines earlier and can no longer be
  // relied on.
  d.config.database = (f.folder.path() / (d.name + ".db")).string();
  return d;
}

// No password is set, and TLS is `prefer` on a host that is not loopback. The sign-in test depends
// on the first, and the reconnect test's `insecure` text on the second.
ConnectionDraft network_draft(std::string name) {
  ConnectionDraft d;
  d.name = std::move(name);
  d.config.engine = EngineKind::postgres;
  d.config.host = "db.example.test";
  d.config.database = "app";
  d.config.username = "app_user";
  d.config.ssl_mode = SslMode::prefer;
  return d;
}

// The id is spliced in without JSON escaping, so it must hold no quote or backslash. The closing
// brace has to stay the last character, since `with_database` below strips it to add a member.
std::string connect_args(const std::string& id) { return R"({"connectionId":")" + id + R"("})"; }
std::string reconnect_args(const std::string& session, const std::string& id) {
  return R"({"sessionId":")" + session + R"(","connectionId":")" + id + R"("})";
}

// A postgres factory handing out fake sessions the test can inspect, or
// failing with `failure` while it is set.
struct FakeEngine {
  // The lambda keeps a raw `this`, so the FakeEngine must outlive the registry that holds the
  // factory. Tests declare the engine before the fixture, which makes it the later of the two to
  // be destroyed.
  std::shared_ptr<ScriptedFactory> factory() {
    return std::make_shared<ScriptedFactory>(
        EngineKind::postgres, [this](const ConnectRequest&) -> Result<std::shared_ptr<EngineSession>> {
          // Read at the time of each open, so a test can connect successfully first and set
          // `failure` afterwards. A failed open adds nothing to `sessions`.
          if (failure) return std::unexpected(*failure);
          auto session = std::make_shared<FakeSession>();
          // Sharing ownership keeps the fake alive after the application drops it, so its
          // `close_calls` can still be read. The index is the order of opening: a connect followed
          // by a reconnect gives 0 for the old session and 1 for its replacement.
          sessions.push_back(session);
          return std::shared_ptr<EngineSession>(session);
        });
  }
  std::optional<AppError> failure;
  std::vector<std::shared_ptr<FakeSession>> sessions;
};

TEST(Connect, OpensASessionAndAnswersItsInformation) {
  ConnectorFixture f;
  const std::string id = saved_connection(f, sqlite_draft(f, "local"));
  json::Value first = f.ok("connect", connect_args(id));
  ASSERT_TRUE(first.is_object());
  const std::string session_id = first.find("session_id")->as_string();
  // The shape of a random (version 4) UUID in lower case: the third group starts with 4 and the
  // fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(session_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                                                      "[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  std::vector<std::string> keys;
  for (const auto& member : first.as_object()) keys.push_back(member.key);
  // Compared as an ordered list, so a renamed, missing, extra or reordered member of the reply
  // fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "connection", "server", "capabilities",
                                            "flavor", "documents", "keys", "users", "tunneled",
                                            "insecure", "table_actions"}));
  EXPECT_EQ(first.find("connection")->find("id")->as_string(), id);
  // The reply carries the connection record as it stood before this connect was counted as a use,
  // hence null on the very first one.
  EXPECT_TRUE(first.find("connection")->find("last_used_at")->is_null());
  EXPECT_EQ(first.find("server")->find("engine")->as_string(), "sqlite");
  EXPECT_EQ(json::to_json(*first.find("capabilities")), json::to_json(capabilities_for(EngineKind::sqlite)));
  EXPECT_EQ(first.find("flavor")->as_string(), "sqlite");
  // These members are present with a null value, not left out; the key list above has already
  // required them.
  for (const char* absent : {"documents", "keys", "users", "insecure"}) {
    EXPECT_TRUE(first.find(absent)->is_null()) << absent;
  }
  EXPECT_FALSE(first.find("tunneled")->as_bool());
  EXPECT_EQ(first.find("table_actions")->find("truncate")->find("note")->as_string(),
            "SQLite has no TRUNCATE: every row is deleted with DELETE.");

  // The session is registered and real.
  auto lease = f.state->get_session(session_id);
  ASSERT_TRUE(lease.has_value());
  // Running a statement shows there is a working engine behind the id. The table it creates is
  // used again after the connection is deleted.
  EXPECT_TRUE(lease->engine().execute("CREATE TABLE t (x)", {}, 10, 0).has_value());

  // A second connect is a second session; its reply shows the use recorded
  // by the first.
  json::Value second = f.ok("connect", connect_args(id));
  EXPECT_NE(second.find("session_id")->as_string(), session_id);
  EXPECT_EQ(f.state->session_count(), 2u);
  EXPECT_TRUE(second.find("connection")->find("last_used_at")->is_number());

  // Deleting the connection leaves its sessions usable.
  ASSERT_EQ(f.call("delete_connection", R"({"id":")" + id + R"("})").json, "null");
  EXPECT_TRUE(lease->engine().execute("INSERT INTO t VALUES (1)", {}, 10, 0).has_value());
  // Only new sessions need the saved record: the lease above still works, while a connect with the
  // same id is now refused.
  EXPECT_EQ(f.call("connect", connect_args(id)).json,
            serialize_error_reply(AppError::not_found("This connection no longer exists.")));
}

// A tab on another database of the connection gets a session of that one,
// and keeps it across a reconnect; the saved connection is left alone.
TEST(Connect, OpensOnTheDatabaseItIsGivenAndKeepsItOnReconnect) {
  std::vector<std::string> opened_on;
  auto factory = std::make_shared<ScriptedFactory>(
      EngineKind::postgres, [&](const ConnectRequest& request) -> Result<std::shared_ptr<EngineSession>> {
        // Notes the database each open actually asks for, which is what the test compares at the
        // end, in order.
        opened_on.push_back(request.config.database);
        return std::shared_ptr<EngineSession>(std::make_shared<FakeSession>());
      });
  ConnectorFixture f(testing::registry_with({factory}));
  const std::string id = saved_connection(f, network_draft("pg"));
  // Replaces the closing brace with one more member: {"connectionId":"7"} and "shop_v2" become
  // {"connectionId":"7","database":"shop_v2"}. The database name is not escaped either.
  const auto with_database = [](std::string args, std::string_view database) {
    args.pop_back();
    return args + R"(,"database":")" + std::string(database) + R"("})";
  };

  const std::string other =
      f.ok("connect", with_database(connect_args(id), "shop_v2")).find("session_id")->as_string();
  // No database is named here, so "shop_v2" can only come from the session still registered under
  // this id.
  f.ok("reconnect", reconnect_args(other, id));
  // An empty database counts as none given: the saved connection's "app" is opened.
  f.ok("connect", with_database(connect_args(id), ""));
  // Closed for idleness, the session is gone: the tab says where it was.
  ASSERT_EQ(f.call("disconnect", R"({"sessionId":")" + other + R"("})").json, "null");
  f.ok("reconnect", with_database(reconnect_args(other, id), "shop_v3"));
  // In order: the connect on shop_v2, the reconnect that kept it, the connect with an empty name
  // falling back to app, and the reconnect after the disconnect, which takes shop_v3 from its
  // arguments.
  EXPECT_EQ(opened_on, (std::vector<std::string>{"shop_v2", "shop_v2", "app", "shop_v3"}));

  auto saved = f.state->load_connection(id);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(saved->config.database, "app");
}

// The database of a file connection is its file: another one is refused.
TEST(Connect, AFileConnectionOpensOnlyItsOwnFile) {
  ConnectorFixture f;
  const std::string id = saved_connection(f, sqlite_draft(f, "local"));
  const std::string other = (f.folder.path() / "elsewhere.db").string();
  // The path goes through the JSON writer because, unlike an id, it may contain characters that
  // need escaping.
  CommandOutcome refused = f.call("connect", R"({"connectionId":")" + id + R"(","database":)" +
                                                 json::to_json(json::Value(other)) + "}");
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.json.find("A database file connection opens only its own file"), std::string::npos)
      << refused.json;
  EXPECT_EQ(f.state->session_count(), 0u);
  // SQLite can create a missing file when it opens one, so the absence of this file shows the
  // refusal came before any open.
  EXPECT_FALSE(std::filesystem::exists(other));
}

TEST(Reconnect, ReplacesTheSessionUnderTheSameIdAndClosesTheOldOne) {
  FakeEngine engine;
  ConnectorFixture f(testing::registry_with({engine.factory()}));
  const std::string id = saved_connection(f, network_draft("pg"));
  const std::string session_id = f.ok("connect", connect_args(id)).find("session_id")->as_string();
  auto old_lease = f.state->get_session(session_id);
  ASSERT_TRUE(old_lease.has_value());
  // Holding the old session by shared pointer keeps its address from being reused, so the later
  // comparison with the new session's pointer means something.
  auto old_live = old_lease->shared();
  // Overwriting the lease with an error releases it, so this test has no lease out on the old
  // session while it is being replaced.
  old_lease = std::unexpected(AppError::internal("released"));

  json::Value info = f.ok("reconnect", reconnect_args(session_id, id));
  EXPECT_EQ(info.find("session_id")->as_string(), session_id);
  EXPECT_EQ(info.find("insecure")->as_string(),
            "TLS is optional: the connection may fall back to plain text.");
  ASSERT_EQ(engine.sessions.size(), 2u);
  // The old session is closed exactly once and the replacement not at all; the session count
  // further down shows the id was reused, not added to.
  EXPECT_EQ(engine.sessions[0]->close_calls.load(), 1);
  EXPECT_EQ(engine.sessions[1]->close_calls.load(), 0);
  auto lease = f.state->get_session(session_id);
  ASSERT_TRUE(lease.has_value());
  EXPECT_NE(lease->shared(), old_live);
  EXPECT_EQ(f.state->session_count(), 1u);

  // A failed reconnect leaves the registered session alone.
  engine.failure = AppError::network("refused");
  EXPECT_FALSE(f.call("reconnect", reconnect_args(session_id, id)).ok);
  // `lease` was taken after the first reconnect, so equality means the failed attempt neither
  // replaced nor removed that session.
  EXPECT_EQ(f.state->get_session(session_id)->shared(), lease->shared());
  EXPECT_EQ(engine.sessions[1]->close_calls.load(), 0);
}

// Covers both moments at which ownership can be checked: before anything is opened, and, when the
// registered session cannot be reached, only after the new one exists.
TEST(Reconnect, RefusesASessionOfAnotherConnection) {
  FakeEngine engine;
  ConnectorFixture f(testing::registry_with({engine.factory()}));
  const std::string a = saved_connection(f, network_draft("a"));
  const std::string b = saved_connection(f, network_draft("b"));
  const std::string session_a = f.ok("connect", connect_args(a)).find("session_id")->as_string();
  const std::string refusal =
      serialize_error_reply(AppError::invalid_input("This session belongs to another connection."));
  EXPECT_EQ(f.call("reconnect", reconnect_args(session_a, b)).json, refusal);
  // Still one session: the mismatch was noticed before the engine was asked to open another.
  EXPECT_EQ(engine.sessions.size(), 1u);
  EXPECT_EQ((*f.state->get_session(session_a))->connection_id(), a);

  // Whose session it is cannot be read while its tunnel is dead; the check
  // still holds, and the session opened for b is closed again.
  auto dead = std::make_shared<testing::FakeTunnel>();
  // Makes the session registered as "dead" one whose tunnel is down, although it belongs to
  // connection a like `session_a`.
  dead->alive_flag = false;
  auto old = new_live_session(a, std::make_shared<FakeSession>(), dead, 0, *f.clock);
  f.state->insert_session("dead", old);
  EXPECT_EQ(f.call("reconnect", reconnect_args("dead", b)).json, refusal);
  // Unlike the first refusal, a second session was opened this time, so it has to be closed or it
  // would leak.
  ASSERT_EQ(engine.sessions.size(), 2u);
  EXPECT_EQ(engine.sessions[1]->close_calls.load(), 1);
  // Its own connection replaces it.
  f.ok("reconnect", reconnect_args("dead", a));
  EXPECT_TRUE(f.state->get_session("dead").has_value());
}

// The id the page already holds is kept, even though it is not a UUID and no session has it: the
// new session is registered under exactly that id and can be disconnected by it.
TEST(Reconnect, AnIdNoLongerRegisteredIsRegisteredAgain) {
  ConnectorFixture f;
  const std::string id = saved_connection(f, sqlite_draft(f, "local"));
  json::Value info = f.ok("reconnect", reconnect_args("closed-by-idle", id));
  EXPECT_EQ(info.find("session_id")->as_string(), "closed-by-idle");
  EXPECT_TRUE(f.state->get_session("closed-by-idle").has_value());
  EXPECT_EQ(f.call("disconnect", R"({"sessionId":"closed-by-idle"})").json, "null");
  EXPECT_EQ(f.state->session_count(), 0u);
}

TEST(Connect, ExplainsAFailedSignInWithoutASavedPassword) {
  FakeEngine engine;
  engine.failure = AppError::auth("password authentication failed for user \"app_user\"");
  ConnectorFixture f(testing::registry_with({engine.factory()}));
  ConnectionDraft d = network_draft("pg");
  const std::string without = saved_connection(f, d);
  // The first save received its own copy of the draft, so setting a password now affects only the
  // second connection. The two differ in nothing else.
  d.password = {PasswordChange::Set{"wrong"}};
  const std::string with = saved_connection(f, d);

  // With no saved password the engine's message moves into the detail, and the reply leads with
  // the cause and what to do about it.
  EXPECT_EQ(f.call("connect", connect_args(without)).json,
            serialize_error_reply(
                AppError::auth("No password is saved for this connection.")
                    .with_detail("password authentication failed for user \"app_user\"")
                    .with_action("Edit the connection and enter its password.")));
  // With a password saved, the engine's error is passed on unchanged, since a wrong password is
  // then a plausible cause.
  EXPECT_EQ(f.call("connect", connect_args(with)).json, serialize_error_reply(*engine.failure));
  EXPECT_EQ(f.state->session_count(), 0u);
}

TEST(TlsWarnings, ByEngineHostRouteAndSslMode) {
  struct Case {
    const char* name;
    EngineKind engine;
    const char* host;
    bool tunneled;
    SslMode mode;
    // Empty when no warning is expected; the comparison below then also fails on an unexpected
    // one.
    std::optional<std::string> warning;
  };
  const std::string off = "TLS is off: passwords and data cross the network unencrypted.";
  const std::string optional = "TLS is optional: the connection may fall back to plain text.";
  const std::string unverified =
      "The server certificate is not verified, so the server's identity is not checked.";
  const Case cases[] = {
      {"local files", EngineKind::sqlite, "db.example.test", false, SslMode::disable, std::nullopt},
      {"DuckDB too", EngineKind::duckdb, "db.example.test", false, SslMode::disable, std::nullopt},
      {"localhost", EngineKind::postgres, "localhost", false, SslMode::disable, std::nullopt},
      {"IPv6 loopback", EngineKind::postgres, "::1", false, SslMode::prefer, std::nullopt},
      {"loopback through a route", EngineKind::postgres, "127.0.0.1", true, SslMode::prefer, optional},
      {"off", EngineKind::postgres, "db.example.test", false, SslMode::disable, off},
      {"off through a route", EngineKind::postgres, "db.example.test", true, SslMode::disable,
       std::nullopt},
      {"prefer", EngineKind::mysql, "db.example.test", false, SslMode::prefer, optional},
      // Over HTTPS prefer never falls back to plain text; it skips the checks.
      {"prefer over HTTPS", EngineKind::neo4j, "db.example.test", false, SslMode::prefer, unverified},
      {"prefer on D1", EngineKind::d1, "api.example.test", false, SslMode::prefer, unverified},
      {"Oracle's prefer is plain TCP", EngineKind::oracle, "db.example.test", false, SslMode::prefer, off},
      {"BigQuery's disable still checks", EngineKind::bigquery, "bq.example.test", false, SslMode::disable,
       std::nullopt},
      {"DynamoDB on AWS", EngineKind::dynamodb, "", false, SslMode::prefer, std::nullopt},
      {"DynamoDB on an endpoint host", EngineKind::dynamodb, "dynamo.example.test", false, SslMode::disable, off},
      {"require", EngineKind::postgres, "db.example.test", true, SslMode::require, unverified},
      {"verify-ca", EngineKind::postgres, "db.example.test", false, SslMode::verify_ca, std::nullopt},
      {"verify-full", EngineKind::postgres, "db.example.test", false, SslMode::verify_full,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnConfig config;
    config.engine = c.engine;
    config.host = c.host;
    config.ssl_mode = c.mode;
    // Only the presence of an SSH route matters to these cases; the hop's values are placeholders.
    if (c.tunneled) config.ssh = SshTunnel{SshHop{"bastion", 22, "me", SshPasswordAuth{}}, {}};
    EXPECT_EQ(tls_warnings(config), c.warning);
  }
}

TEST(Disconnect, RemovesAndClosesTheSessionAndIgnoresAnUnknownId) {
  CommandFixture commands;
  // Kept by the test so that the close count can be read after the session has left the registry.
  auto engine = std::make_shared<testing::FakeSession>();
  commands.fixture.add("s1", 0, engine);
  EXPECT_EQ(commands.call("disconnect", R"({"sessionId":"s1"})").json, "null");
  EXPECT_EQ(commands.fixture.state->session_count(), 0u);
  // The fake's close fails; the user is not told.
  EXPECT_EQ(engine->close_calls.load(), 1);
  EXPECT_EQ(commands.call("disconnect", R"({"sessionId":"s1"})").json, "null");
  // Still one: the second disconnect finds nothing registered and does not close the engine again.
  EXPECT_EQ(engine->close_calls.load(), 1);
  EXPECT_EQ(commands.call("disconnect", R"({"sessionId":"never"})").json, "null");
}

TEST(Disconnect, ACommandStillHoldingTheSessionFinishesOnIt) {
  CommandFixture commands;
  commands.fixture.add("s1", 0);
  // Taken before the disconnect, as a running command would hold it. Afterwards the id can no
  // longer be looked up, but this lease still reaches the session.
  auto lease = commands.fixture.state->get_session("s1");
  ASSERT_TRUE(lease.has_value());
  EXPECT_EQ(commands.call("disconnect", R"({"sessionId":"s1"})").json, "null");
  EXPECT_FALSE(commands.fixture.state->get_session("s1").has_value());
  EXPECT_EQ((*lease)->connection_id(), "conn-s1");
}

}  // namespace
}  // namespace cv::app
