// A run names the database it was made for, against the real servers of the
// test services: on MariaDB one session reaches every database and the run
// switches to it; on PostgreSQL a session is bound to its database, so a
// second one of the same saved connection is opened on the other, and a run
// that names a database its session is not on is refused before it runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "app/commands/query_test_util.hpp"
#include "app/state/app_state.hpp"
#include "core/records/connection.hpp"
#include "core/testing/service_test_env.hpp"
#include "engines/mysql/mariadb_test_env.hpp"
#include "engines/postgres/factory.hpp"

namespace cv::app {
namespace {

using testing::SqliteCommands;

// An unset name becomes the bare JSON word null, not an empty string, so "no database named"
// reaches the command as such.
std::string text_or_null(const std::optional<std::string>& text) {
  return text ? SqliteCommands::quoted(*text) : "null";
}

// Adds the two names to the fixture's arguments for the same run. Both keys are written even when
// unset: with only a database `shop` given, the text ends in `,"database":"shop","schema":null}`.
std::string run_args(const std::string& session, std::string_view sql,
                     const std::optional<std::string>& database,
                     const std::optional<std::string>& schema = std::nullopt) {
  std::string args = SqliteCommands::run_args(session, sql);
  // Takes off the closing brace so that more keys can follow; the return line puts it back.
  args.pop_back();
  return args + R"(,"database":)" + text_or_null(database) + R"(,"schema":)" + text_or_null(schema) + "}";
}

// The first cell of the run's only outcome, or its error message.
std::string cell_or_error(const json::Value& reply) {
  // The run must give at least one outcome and, unless that one failed, at least one row. A
  // statement that answers no rows goes through `db.ok` directly instead.
  const json::Value& outcome = reply.find("value")->find("outcomes")->as_array().front();
  if (!outcome.find("error")->is_null()) return outcome.find("error")->find("message")->as_string();
  const json::Value& cell = outcome.find("result")->find("rows")->as_array().front().as_array().front();
  // Cells are read as strings, so a count is compared with "1" and not with a number.
  return cell.find("value")->as_string();
}

std::string session_of(const json::Value& info) { return info.find("session_id")->as_string(); }

// A null database opens the saved connection's own one, because the open path replaces the
// configured database only when a name was given.
std::string connect_args(const std::string& connection_id, const std::optional<std::string>& database) {
  return R"({"connectionId":")" + connection_id + R"(","database":)" + text_or_null(database) + "}";
}

// Two databases hold a table of the same name with one different row each, so the value read tells
// where an unqualified query ran. All runs share a single session.
class MariaDbDatabases : public ::testing::Test {
 protected:
  void SetUp() override {
    CV_REQUIRE_MARIADB(found);
    env = *found;
    shop.emplace(env, "shop");
    shop_v2.emplace(env, "shop_v2");
    shop->run_in({"CREATE TABLE products (name VARCHAR(20))", "INSERT INTO products VALUES ('old')"});
    shop_v2->run_in({"CREATE TABLE products (name VARCHAR(20))", "INSERT INTO products VALUES ('new')"});
    ConnectionDraft draft;
    draft.name = "MariaDB";
    draft.config = mysql::testing::mariadb_request(env).config;
    // The saved connection names `shop`, so the session opened below without a database starts
    // there.
    draft.config.database = shop->name();
    auto& state = *db.commands.fixture.state;
    auto saved = state.store()->insert_connection(draft, true, {});
    ASSERT_TRUE(saved) << saved.error().message;
    ASSERT_TRUE(state.secrets()->set(saved->id, env.password));
    connection_id = saved->id;
    session = session_of(db.ok("connect", connect_args(connection_id, std::nullopt)));
  }
  void TearDown() override {
    // TearDown also runs after a SetUp that stopped early; the id is still empty then and there is
    // nothing to close.
    if (!session.empty()) db.ok("disconnect", R"({"sessionId":")" + session + R"("})");
  }
  std::string run(std::string_view sql, const std::optional<std::string>& database) {
    return cell_or_error(db.ok("run_sql", run_args(session, sql, database)));
  }

  mysql::testing::MariaDbEnv env;
  // Declared before `db`, so both outlive it: members are destroyed in reverse order.
  std::optional<mysql::testing::ScratchDatabase> shop;
  std::optional<mysql::testing::ScratchDatabase> shop_v2;
  SqliteCommands db;
  std::string connection_id;
  std::string session;
};

// Generate SELECT on shop_v2.products once ran on the session's shop.
TEST_F(MariaDbDatabases, ARunGoesToTheDatabaseItNames) {
  struct Case {
    std::optional<std::string> database;
    std::string products;
    std::string current;
  };
  // Each case leaves the database of the one before. The first already differs from `shop`, where
  // the session was opened: a run that ignored the name would read "old" instead of "new".
  const Case cases[] = {
      {shop_v2->name(), "new", shop_v2->name()},
      {shop->name(), "old", shop->name()},
      {shop_v2->name(), "new", shop_v2->name()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.database.value_or("(none)"));
    EXPECT_EQ(run("SELECT name FROM products", c.database), c.products);
    EXPECT_EQ(run("SELECT DATABASE()", c.database), c.current);
  }
  // A whole script runs where it names too.
  json::Value script = db.ok("run_sql", run_args(session, "SELECT 1; SELECT name FROM products", shop->name()));
  // `cell_or_error` reads only the first outcome, and the SELECT of interest is the second, so it
  // is reached by hand. The last case left the session on `shop_v2`, so "old" shows that the
  // script switched back.
  const auto& outcomes = script.find("value")->find("outcomes")->as_array();
  ASSERT_EQ(outcomes.size(), 2u) << json::to_json(script);
  EXPECT_EQ(outcomes[1].find("result")->find("rows")->as_array().front().as_array().front().find("value")->as_string(),
            "old");
}

TEST_F(MariaDbDatabases, ADatabaseThatIsNotThereRunsNothing) {
  CommandOutcome outcome = db.commands.call(
      "run_sql", run_args(session, "INSERT INTO products VALUES ('stray')", "cvt_missing_db"));
  EXPECT_FALSE(outcome.ok) << outcome.json;
  EXPECT_NE(outcome.json.find("cvt_missing_db"), std::string::npos) << outcome.json;
  // One seeded row in each database: a stray insert into either would make its count 2.
  EXPECT_EQ(run("SELECT COUNT(*) FROM products", shop->name()), "1");
  EXPECT_EQ(run("SELECT COUNT(*) FROM products", shop_v2->name()), "1");
}

// `admin_config` serves both the direct sessions that create and drop the second database and the
// saved connection under test, which therefore opens on `postgres` by default.
class PgDatabases : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* port = std::getenv("CV_PG_PORT");
    if (port == nullptr || *port == '\0') CV_SKIP_OR_FAIL("CV_PG_PORT is not set (run through scripts/services.sh)");
    const char* host = std::getenv("CV_PG_HOST");
    admin_config.engine = EngineKind::postgres;
    admin_config.host = host != nullptr && *host != '\0' ? host : "127.0.0.1";
    admin_config.port = static_cast<std::uint16_t>(std::stoi(port));
    admin_config.database = "postgres";
    admin_config.username = "postgres";
    admin_config.ssl_mode = SslMode::disable;
    // The process id keeps test processes running side by side on one host apart; the drop below
    // clears a leftover of the same name.
    second = fmt::format("cvt_second_{}", ::getpid());
    admin("DROP DATABASE IF EXISTS " + second);
    admin("CREATE DATABASE " + second);

    ConnectionDraft draft;
    draft.name = "PG";
    draft.config = admin_config;
    auto saved = db.commands.fixture.state->store()->insert_connection(draft, false, {});
    ASSERT_TRUE(saved) << saved.error().message;
    connection_id = saved->id;
  }
  void TearDown() override {
    for (const std::string& id : opened) db.ok("disconnect", R"({"sessionId":")" + id + R"("})");
    // PostgreSQL refuses to drop a database that still has sessions. The known ones are closed
    // above, and FORCE ends those that remain.
    if (!second.empty()) admin("DROP DATABASE IF EXISTS " + second + " WITH (FORCE)");
  }
  // Connects through the engine factory and not through the application state, so these sessions
  // are not registered there and do not enter `session_count`.
  void admin(const std::string& sql) {
    ConnectRequest request;
    request.config = admin_config;
    auto session = postgres::make_postgres_factory(EngineKind::postgres)->connect(request);
    ASSERT_TRUE(session) << session.error().message;
    auto done = (*session)->execute(sql, {}, 10, 0);
    // EXPECT and not ASSERT, so a failed statement still reaches the close below.
    EXPECT_TRUE(done) << sql << ": " << done.error().message;
    (void)(*session)->close();
  }
  std::string open(const std::optional<std::string>& database) {
    json::Value info = db.ok("connect", connect_args(connection_id, database));
    // Remembered before any check of the test can fail, so TearDown closes the session even when
    // the test stops halfway.
    opened.push_back(session_of(info));
    return opened.back();
  }

  ConnConfig admin_config;
  SqliteCommands db;
  std::string second;
  std::string connection_id;
  std::vector<std::string> opened;
};

TEST_F(PgDatabases, ASecondDatabaseOpensItsOwnSessionOfTheSameConnection) {
  const std::string main = open(std::nullopt);
  const std::string other = open(second);
  EXPECT_EQ(db.scalar(main, "select current_database()"), "postgres");
  EXPECT_EQ(db.scalar(other, "select current_database()"), second);
  EXPECT_EQ(cell_or_error(db.ok("run_sql", run_args(other, "select current_database()", second))), second);

  // Nothing was saved: the connection still opens on its own database.
  auto saved = db.commands.fixture.state->load_connection(connection_id);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(saved->config.database, "postgres");

  // A reconnect comes back on the database the session was opened on.
  db.ok("reconnect", R"({"sessionId":")" + other + R"(","connectionId":")" + connection_id + R"("})");
  // The reconnect named no database, so it took the one the old lease was opened on. It also kept
  // the session id, which is why `other` still works and the count below stays 2.
  EXPECT_EQ(db.scalar(other, "select current_database()"), second);

  // Closed with the last tab that used it; the other session goes on.
  EXPECT_EQ(db.commands.fixture.state->session_count(), 2u);
  db.ok("disconnect", R"({"sessionId":")" + other + R"("})");
  // `other` was opened last, so it is the entry removed, and TearDown does not disconnect it
  // again.
  opened.pop_back();
  EXPECT_EQ(db.commands.fixture.state->session_count(), 1u);
  EXPECT_EQ(db.scalar(main, "select current_database()"), "postgres");
}

// A diff script made for the second database, run on the first one's session.
TEST_F(PgDatabases, ARunOnASessionOfAnotherDatabaseIsRefusedBeforeItRuns) {
  const std::string main = open(std::nullopt);
  CommandOutcome outcome =
      db.commands.call("run_sql", run_args(main, "create table cvt_stray (a int)", second));
  EXPECT_FALSE(outcome.ok);
  EXPECT_NE(outcome.json.find(fmt::format(
                "This session is open on the database `postgres`, not `{}`; nothing was run.", second)),
            std::string::npos)
      << outcome.json;
  // `pg_class` lists the relations of the current database only, so this looks where the refused
  // statement would have left its table.
  EXPECT_EQ(db.scalar(main, "select count(*) from pg_class where relname = 'cvt_stray'"), "0");
}

// A tab on a schema: what it creates and reads without a schema's name goes
// there, and a failed transaction can still be rolled back from it.
TEST_F(PgDatabases, UnqualifiedNamesOfARunGoToTheSchemaItNames) {
  const std::string main = open(std::nullopt);
  const std::string schema = fmt::format("cvt_schema_{}", ::getpid());
  ASSERT_EQ(db.scalar(main, "create schema " + schema), "<no row>");
  // Names the session's own database, so the run is not refused and only the schema makes a
  // difference.
  const auto run = [&](std::string_view sql) {
    return cell_or_error(db.ok("run_sql", run_args(main, sql, "postgres", schema)));
  };
  EXPECT_EQ(run("select current_schema()"), schema);
  db.ok("run_sql", run_args(main, "create table cvt_placed (a int)", "postgres", schema));
  EXPECT_EQ(db.scalar(main, "select schemaname from pg_tables where tablename = 'cvt_placed'"), schema);

  EXPECT_EQ(db.ok("transaction", R"({"sessionId":")" + main + R"(","action":"begin"})"), json::Value("open"));
  EXPECT_NE(run("select 1/0").find("division by zero"), std::string::npos);
  // After the division error PostgreSQL rejects further statements until the transaction ends;
  // anything sent ahead of this rollback to select the schema would fail as well.
  json::Value rolled = db.ok("run_sql", run_args(main, "rollback", "postgres", schema));
  EXPECT_EQ(*rolled.find("value")->find("tx_state"), json::Value("auto")) << json::to_json(rolled);
  // A rollback undoes settings made inside its transaction, so the schema is asked for once more.
  EXPECT_EQ(run("select current_schema()"), schema);
  // The schema lies in `postgres`, which TearDown does not drop; cascade takes `cvt_placed` with
  // it.
  db.scalar(main, "drop schema " + schema + " cascade");
}

}  // namespace
}  // namespace cv::app
