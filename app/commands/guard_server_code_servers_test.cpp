// Code kept on the server (made by an earlier run, as another client would
// make it) that a run calls, reads through a view or fires through a
// trigger, rule, column default or event trigger: a body that removes or
// changes every row is asked about before anything runs, on real
// PostgreSQL and MariaDB servers; a body that only reads, or removes rows a
// condition picks, runs unasked. A seeded generator of call chains is judged
// by the server's own rows after the confirmed run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "app/commands/query_test_util.hpp"
#include "app/state/app_state.hpp"
#include "app/state/live_session.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/read_timeout.hpp"
#include "core/testing/service_test_env.hpp"

namespace cv::app {
namespace {

using ::cv::testing::env_text;
using testing::SqliteCommands;

struct Case {
  // Run first, confirmed: the code the case's statement then meets.
  std::string code;
  std::string statement;
  bool asked;
  // Words the question holds: the code's name and what it runs.
  std::vector<std::string> named = {};
};

class ServerCode : public ::testing::Test {
 protected:
  std::string open(const std::string& config, const std::string& password) {
    json::Value saved = db.ok(
        "save_connection",
        R"({"draft":{"name":"Code","folder_id":null,"environment":"Local","favorite":false,"config":)" + config +
            R"(,"password":{"action":"set","value":)" + SqliteCommands::quoted(password) +
            R"(},"ssh_secrets":[]}})");
    const json::Value* id = saved.find("id");
    return id == nullptr ? std::string() : db.open(id->as_string());
  }

  // One database each test, as the tests may run at once.
  static std::string own_name() {
    return "cv_guard_code_" +
           std::to_string(std::hash<std::string>{}(::testing::UnitTest::GetInstance()->current_test_info()->name()) %
                          1000000);
  }

  // The text with the test's own database for the name the cases write.
  std::string placed(std::string text) const {
    constexpr std::string_view kWritten = "cv_guard_code";
    if (own.empty()) return text;
    for (std::size_t at = 0; (at = text.find(kWritten, at)) != std::string::npos; at += own.size()) {
      text.replace(at, kWritten.size(), own);
    }
    return text;
  }

  json::Value run(const std::string& session, const std::string& sql, bool confirmed) {
    std::string args =
        SqliteCommands::run_args(session, placed(sql), confirmed ? R"({"acknowledged":true})" : "null");
    if (!database.empty()) args.insert(args.size() - 1, R"(,"database":)" + SqliteCommands::quoted(database));
    return db.ok("run_sql", args);
  }

  static std::string status(const json::Value& reply) {
    const json::Value* found = reply.find("status");
    return found == nullptr ? json::to_json(reply) : json::to_json(*found);
  }

  static std::string reasons(const json::Value& reply) {
    const json::Value* request = reply.find("request");
    const json::Value* found = request != nullptr ? request->find("reasons") : nullptr;
    return found == nullptr ? std::string() : json::to_json(*found);
  }

  // The first error a run's statements met, as JSON; empty where none did.
  static std::string error_of(const json::Value& reply) {
    const json::Value* value = reply.find("value");
    if (value == nullptr) return {};
    if (const json::Value* error = value->find("error"); error != nullptr && !error->is_null()) {
      return json::to_json(*error);
    }
    const json::Value* outcomes = value->find("outcomes");
    if (outcomes == nullptr || !outcomes->is_array()) return {};
    for (const json::Value& outcome : outcomes->as_array()) {
      if (const json::Value* error = outcome.find("error"); error != nullptr && !error->is_null()) {
        return json::to_json(*error);
      }
    }
    return {};
  }

  std::string count(const std::string& session) { return db.scalar(session, placed(count_sql)); }

  // Each case on fresh tables: asked ones leave every row, unasked ones run.
  void check(const std::string& session, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.code + "  →  " + c.statement);
      const json::Value ready = run(session, setup, true);
      ASSERT_EQ(status(ready), "\"done\"") << json::to_json(ready);
      if (!c.code.empty()) {
        const json::Value made = run(session, c.code, true);
        ASSERT_EQ(status(made), "\"done\"") << json::to_json(made);
        ASSERT_EQ(error_of(made), "");
      }
      ASSERT_EQ(count(session), "3");
      const json::Value reply = run(session, c.statement, false);
      if (c.asked) {
        EXPECT_EQ(status(reply), "\"needs_confirmation\"") << json::to_json(reply);
        EXPECT_NE(reasons(reply).find("code kept on the server"), std::string::npos) << json::to_json(reply);
        for (const std::string& words : c.named) {
          EXPECT_NE(reasons(reply).find(placed(words)), std::string::npos) << words << " in " << json::to_json(reply);
        }
        EXPECT_EQ(count(session), "3");
      } else {
        EXPECT_EQ(status(reply), "\"done\"") << json::to_json(reply);
      }
    }
  }

  // Each statement on fresh tables after `code`: asked about, for any
  // reason, and every row left.
  void check_asked(const std::string& code, const std::vector<std::string>& statements) {
    for (const std::string& statement : statements) {
      SCOPED_TRACE(statement);
      ASSERT_EQ(status(run(session, setup, true)), "\"done\"");
      ASSERT_EQ(status(run(session, code, true)), "\"done\"");
      const json::Value reply = run(session, statement, false);
      EXPECT_EQ(status(reply), "\"needs_confirmation\"") << json::to_json(reply);
      EXPECT_EQ(count(session), "3");
    }
  }

  void TearDown() override {
    if (!session.empty() && !teardown.empty()) (void)run(session, teardown, true);
  }

  // Seeded chains of code one to three deep, each link made by `link`
  // (its number, its statements before the call, the next link's number or
  // 0 at the end, the random source), one link or none removing rows. The
  // judge is the server: asked exactly when the confirmed `call` empties
  // the table.
  template <class Link>
  void judge_chains(std::uint32_t seed, int rounds, const char* table, const std::string& call, Link link) {
    std::mt19937 random(seed);
    for (int round = 0; round < rounds; ++round) {
      const int depth = 1 + static_cast<int>(random() % 3);
      const int harmful = static_cast<int>(random() % (depth + 1));  // 0: none
      const bool every_row = random() % 3 != 0;
      std::string code;
      for (int k = depth; k >= 1; --k) {
        std::string statements;
        if (k == harmful) {
          statements += std::string("DELETE FROM ") + table + (every_row ? "; " : " WHERE id = 2; ");
        }
        code += link(k, statements, k < depth ? k + 1 : 0, random);
      }
      const std::string written = call.empty() ? (random() % 2 == 0 ? "CALL p1()" : "CALL p1") : call;
      SCOPED_TRACE(code + written);
      ASSERT_EQ(status(run(session, setup, true)), "\"done\"");
      const json::Value made = run(session, code, true);
      ASSERT_EQ(status(made), "\"done\"") << json::to_json(made);
      ASSERT_EQ(error_of(made), "");
      ASSERT_EQ(count(session), "3");
      const json::Value first = run(session, written, false);
      const bool asked = status(first) == "\"needs_confirmation\"";
      if (asked) {
        EXPECT_EQ(count(session), "3");
        const json::Value confirmed = run(session, written, true);
        EXPECT_EQ(status(confirmed), "\"done\"");
        EXPECT_EQ(error_of(confirmed), "");
      } else {
        EXPECT_EQ(error_of(first), "");
      }
      EXPECT_EQ(asked, count(session) == "0") << json::to_json(first);
    }
  }

  SqliteCommands db;
  std::string session;
  std::string teardown;
  std::string database;
  // The test's own database, where the cases write "cv_guard_code".
  std::string own;
  std::string setup;
  std::string count_sql;
};

std::string postgres_config(const std::string& database) {
  return R"({"engine":"postgres","host":"127.0.0.1","port":)" + env_text("CV_PG_PORT") + R"(,"database":")" +
         database + R"(","username":"postgres","ssl_mode":"disable","connect_timeout_secs":10})";
}

std::string mariadb_config() {
  return R"({"engine":"mariadb","host":)" + SqliteCommands::quoted(env_text("CV_MARIADB_HOST")) + R"(,"port":)" +
         env_text("CV_MARIADB_PORT") + R"(,"database":"","username":)" +
         SqliteCommands::quoted(env_text("CV_MARIADB_USER")) + R"(,"ssl_mode":"disable","connect_timeout_secs":10})";
}

class PostgresCode : public ServerCode {
 protected:
  void SetUp() override {
    if (env_text("CV_PG_PORT").empty()) CV_SKIP_OR_FAIL("CV_PG_PORT is not set (run through scripts/services.sh)");
    // A database of its own: an event trigger fires on every DDL of its
    // database, whoever runs it.
    const std::string mine = own_name();
    const std::string admin = open(postgres_config("postgres"), "");
    ASSERT_FALSE(admin.empty());
    if (db.scalar(admin, "SELECT count(*) FROM pg_database WHERE datname = '" + mine + "'") == "0") {
      const json::Value made = run(admin, "CREATE DATABASE " + mine, true);
      ASSERT_EQ(status(made), "\"done\"") << json::to_json(made);
    }
    session = open(postgres_config(mine), "");
    ASSERT_FALSE(session.empty());
    role = mine + "_r";
    setup =
        "RESET ROLE; DROP EVENT TRIGGER IF EXISTS gc_et; DROP SCHEMA IF EXISTS gc CASCADE; CREATE SCHEMA gc; "
        "CREATE TABLE gc.t1 (id int); INSERT INTO gc.t1 VALUES (1), (2), (3); CREATE TABLE gc.t2 (a int); "
        "CREATE TABLE gc.audit (a int); SET search_path = gc, public";
    count_sql = "SELECT count(*) FROM gc.t1";
    teardown = "RESET ROLE; DROP EVENT TRIGGER IF EXISTS gc_et; DROP SCHEMA IF EXISTS gc CASCADE; DROP ROLE IF EXISTS " +
               role;
  }

  // Statements that make the session a user without superuser rights
  // (row-level security passes a superuser by), allowed what the tests do
  // in gc.
  std::string as_plain_user() const {
    return "DO $r$BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = '" + role + "') THEN CREATE ROLE " + role +
           "; END IF; END$r$; GRANT USAGE ON SCHEMA gc TO " + role + "; GRANT ALL ON ALL TABLES IN SCHEMA gc TO " +
           role + "; SET ROLE " + role;
  }

  std::string role;

};

constexpr const char* kDeletes = "CREATE FUNCTION gc.f() RETURNS int LANGUAGE sql AS 'DELETE FROM gc.t1; SELECT 1'";
constexpr const char* kTriggerFunction =
    "CREATE FUNCTION gc.tf() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN DELETE FROM gc.t1; RETURN NEW; END$$";
constexpr const char* kEventFunction =
    "CREATE FUNCTION gc.ef() RETURNS event_trigger LANGUAGE plpgsql AS $$BEGIN DELETE FROM gc.t1; END$$";

TEST_F(PostgresCode, CodeOnTheServerThatEmptiesATableIsAskedAboutAndCodeThatReadsIsNot) {
  const std::string f = kDeletes;
  const std::string tf = kTriggerFunction;
  const std::string ef = kEventFunction;
  const std::string oe =
      "DROP SCHEMA IF EXISTS gcev CASCADE; CREATE SCHEMA gcev; "
      "CREATE FUNCTION gcev.oe() RETURNS int LANGUAGE sql AS 'DELETE FROM gc.t1; SELECT 1'";
  check(session, {
      {f, "SELECT f()", true, {"calls the function gc.f()", "DELETE FROM gc.t1"}},
      {f, "SELECT * FROM gc.f()", true},
      {f, "SELECT \"f\"()", true},
      {f, "DO $$BEGIN PERFORM f(); END$$", true},
      {f, "EXPLAIN ANALYZE SELECT f()", true},
      {f + "; CREATE VIEW gc.vv AS SELECT gc.f()", "SELECT * FROM vv", true},
      {f + "; ALTER TABLE gc.t2 ALTER a SET DEFAULT gc.f()", "INSERT INTO t2 DEFAULT VALUES", true},
      {"CREATE FUNCTION gc.fa() RETURNS int LANGUAGE sql BEGIN ATOMIC DELETE FROM gc.t1; SELECT 1; END",
       "SELECT fa()", true},
      {"CREATE FUNCTION gc.g() RETURNS int LANGUAGE plpgsql AS $$BEGIN EXECUTE 'DELETE FROM gc.t1'; RETURN 1; END$$",
       "SELECT g()", true},
      {"CREATE PROCEDURE gc.pr() LANGUAGE sql AS 'DELETE FROM gc.t1'", "CALL pr()", true},
      {tf, "CREATE TRIGGER tr AFTER INSERT ON gc.t2 FOR EACH ROW EXECUTE FUNCTION gc.tf(); INSERT INTO gc.t2 VALUES (1)",
       true},
      {tf + "; CREATE TRIGGER tr AFTER INSERT ON gc.t2 FOR EACH ROW EXECUTE FUNCTION gc.tf()",
       "INSERT INTO t2 VALUES (1)", true, {"writes gc.t2, which fires its trigger tr, which calls the function gc.tf()", "“DELETE FROM gc.t1”"}},
      {"CREATE RULE r AS ON INSERT TO gc.t2 DO ALSO DELETE FROM gc.t1", "INSERT INTO t2 VALUES (1)", true},
      // A statement prepared by an earlier run or this one is judged where it
      // is executed; preparing it runs nothing.
      {f + "; PREPARE q6 AS SELECT gc.f()", "EXECUTE q6", true, {"runs the prepared statement q6"}},
      {f, "PREPARE q7 AS SELECT gc.f(); EXECUTE q7", true, {"runs the prepared statement q7"}},
      {tf + "; CREATE TRIGGER tr AFTER INSERT ON gc.t2 FOR EACH ROW EXECUTE FUNCTION gc.tf(); "
            "PREPARE q8 AS INSERT INTO gc.t2 VALUES (1)",
       "EXECUTE q8", true},
      {f, "PREPARE q9 AS SELECT gc.f()", false},
      // A partition's trigger fires for rows written through its parent.
      {tf + "; CREATE TABLE gc.pt (a int) PARTITION BY RANGE (a); "
            "CREATE TABLE gc.pt1 PARTITION OF gc.pt FOR VALUES FROM (0) TO (10); "
            "CREATE TRIGGER trp AFTER INSERT ON gc.pt1 FOR EACH ROW EXECUTE FUNCTION gc.tf()",
       "INSERT INTO pt VALUES (1)", true, {"fires its trigger trp"}},
      {ef + "; CREATE EVENT TRIGGER gc_et ON ddl_command_end EXECUTE FUNCTION gc.ef()", "CREATE TABLE gc.x1 (a int)",
       true},
      {ef + "; CREATE EVENT TRIGGER gc_et ON ddl_command_end EXECUTE FUNCTION gc.ef()",
       "DO $$BEGIN CREATE TABLE gc.x2 (a int); END$$", true},
      // Shadowing: neither a name of another case nor another overload is
      // the function the call reaches.
      {f, "CREATE FUNCTION gc.\"F\"() RETURNS int LANGUAGE sql AS 'SELECT 1'; SELECT f()", true},
      {f, "CREATE FUNCTION gc.f(a int) RETURNS int LANGUAGE sql AS 'SELECT 1'; SELECT f()", true},
      // A run that moves the search path first calls code the read cannot
      // find along the session's path.
      {"DROP SCHEMA IF EXISTS gcev CASCADE; CREATE SCHEMA gcev; "
       "CREATE FUNCTION gcev.oe() RETURNS int LANGUAGE sql AS 'DELETE FROM gc.t1; SELECT 1'",
       "SET search_path = gcev; SELECT oe()", true, {"change the search path before they call oe()"}},
      {"", "SELECT pg_catalog.set_config('search_path', 'gcev', false); SELECT oe()", true},
      {"", "SET LOCAL search_path = gcev, pg_catalog; SELECT lower('X')", true},
      // A text built of pieces, by format() or with escapes runs as it is
      // built, and so does the path it sets.
      {f, "DO $$BEGIN EXECUTE 'SELECT gc.f' || '()'; END$$", true, {"calls the function gc.f()"}},
      {f, "DO $$BEGIN EXECUTE format('SELECT %s()', 'gc.f'); END$$", true},
      {f, "DO $$BEGIN EXECUTE format('SELECT %I.%I()', 'gc', 'f'); END$$", true},
      {f, "DO $$BEGIN EXECUTE format('%2$s %1$s()', 'f', 'SELECT'); END$$", true},
      {f, "DO $$BEGIN EXECUTE concat('SELECT ', 'gc.f', '()'); END$$", true},
      {f, "DO $$BEGIN EXECUTE E'SELECT\\x20gc.f()'; END$$", true},
      {f + "; CREATE FUNCTION gc.g2() RETURNS int LANGUAGE plpgsql AS "
           "$$BEGIN EXECUTE E'SELECT\\x20gc.f()'; RETURN 1; END$$",
       "SELECT g2()", true, {"calls the function gc.g2(), which calls the function gc.f()"}},
      {"CREATE FUNCTION gc.rq() RETURNS SETOF int LANGUAGE plpgsql AS "
       "$$BEGIN RETURN QUERY EXECUTE 'DELETE FROM gc.t1 RETURNING id'; END$$",
       "SELECT * FROM rq()", true, {"DELETE FROM gc.t1"}},
      {"CREATE FUNCTION gc.fl() RETURNS int LANGUAGE plpgsql AS "
       "$$DECLARE r record; BEGIN FOR r IN DELETE FROM gc.t1 RETURNING id LOOP NULL; END LOOP; RETURN 1; END$$",
       "SELECT fl()", true},
      {oe, "DO $$BEGIN EXECUTE 'SET search_path TO gcev'; END$$; SELECT oe()", true,
       {"change the search path before they call oe()"}},
      {oe, "DO $$BEGIN EXECUTE 'SET search_' || 'path TO gcev'; PERFORM oe(); END$$", true},
      {oe, "DO $$BEGIN EXECUTE format('SET search_path TO %I', 'gcev'); END$$; SELECT oe()", true},
      // Two steps away, and a body the program cannot read.
      {f + "; CREATE FUNCTION gc.f2() RETURNS int LANGUAGE sql AS 'SELECT gc.f()'", "SELECT f2()", true,
       {"calls the function gc.f2(), which calls the function gc.f()"}},
      {"CREATE FUNCTION gc.cf(cstring) RETURNS int LANGUAGE internal IMMUTABLE STRICT AS 'int4in'",
       "SELECT cf('1')", true, {"gc.cf(cstring), which is written in internal"}},
      // Run unasked: reads, builtins, a condition that picks rows, a
      // trigger that only adds rows to its audit table, DDL an event
      // trigger's tags do not take, and code dropped by name.
      {"CREATE FUNCTION gc.rd() RETURNS bigint LANGUAGE sql AS 'SELECT count(*) FROM gc.t1'", "SELECT rd()", false},
      // (A function called after the path changes asks, count() as any.)
      {"", "SET search_path = gc, public; SELECT id FROM t1 ORDER BY id", false},
      {"CREATE FUNCTION gc.rd() RETURNS bigint LANGUAGE sql AS 'SELECT count(*) FROM gc.t1'; "
       "CREATE VIEW gc.vr AS SELECT gc.rd()",
       "SELECT * FROM vr", false},
      {"", "SELECT now(), count(*), coalesce(max(id), 0) FROM t1", false},
      {"CREATE FUNCTION gc.one() RETURNS int LANGUAGE sql AS 'DELETE FROM gc.t1 WHERE id = 1; SELECT 1'",
       "SELECT one()", false},
      {"CREATE FUNCTION gc.lg() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN INSERT INTO gc.audit VALUES (NEW.a); "
       "RETURN NEW; END$$; CREATE TRIGGER tl AFTER INSERT ON gc.t2 FOR EACH ROW EXECUTE FUNCTION gc.lg()",
       "INSERT INTO t2 VALUES (1)", false},
      {ef + "; CREATE EVENT TRIGGER gc_et ON ddl_command_end WHEN TAG IN ('DROP VIEW') EXECUTE FUNCTION gc.ef()",
       "CREATE TABLE gc.x1 (a int)", false},
      {f, "COMMENT ON FUNCTION gc.f() IS 'deletes'", false},
      {"", "DO $$BEGIN EXECUTE 'CREATE TABLE gc.tmp5 (a int)'; EXECUTE format('DROP TABLE %I.%I', 'gc', 'tmp5'); END$$",
       false},
  });
}

// A text whose called name comes from a variable cannot be followed
// before it runs: it is asked about, and nothing is removed.
TEST_F(PostgresCode, ACallWhoseNameAVariableGivesIsAskedAbout) {
  check_asked(kDeletes, {"DO $$DECLARE n text := 'f'; BEGIN EXECUTE 'SELECT gc.' || n || '()'; END$$",
                         "DO $$DECLARE n text := 'f'; BEGIN EXECUTE format('SELECT gc.%I()', n); END$$"});
}

// gcp.fy() empties the table, gc.fy() only reads; the path is left where
// a bare fy() is the first.
constexpr const char* kBound =
    "DROP SCHEMA IF EXISTS gcp CASCADE; CREATE SCHEMA gcp; "
    "CREATE FUNCTION gcp.fy() RETURNS int LANGUAGE plpgsql AS $$BEGIN DELETE FROM gc.t1; RETURN 1; END$$; "
    "CREATE FUNCTION gc.fy() RETURNS int LANGUAGE sql AS 'SELECT count(*)::int FROM gc.t1'; "
    "SET search_path = gcp, gc; ";

TEST_F(PostgresCode, TheExplainCommandRefusesToMeasureAStatementWhoseCodeEmptiesATable) {
  ASSERT_EQ(status(run(session, setup, true)), "\"done\"");
  ASSERT_EQ(status(run(session, kDeletes, true)), "\"done\"");
  const auto measure = [&](const char* sql) {
    return db.commands.call("explain", R"({"sessionId":")" + session + R"(","sql":)" + SqliteCommands::quoted(sql) +
                                           R"(,"params":[],"analyze":true})");
  };
  const CommandOutcome refused = measure("SELECT f()");
  EXPECT_FALSE(refused.ok) << refused.json;
  EXPECT_EQ(count(session), "3");
  // A SQL-standard body runs what it was bound to when made, whatever
  // path the function sets.
  ASSERT_EQ(status(run(session, std::string(kBound) +
                                    "CREATE FUNCTION gc.ba() RETURNS int LANGUAGE sql SET search_path = gc "
                                    "BEGIN ATOMIC SELECT fy(); END",
                       true)),
            "\"done\"");
  const CommandOutcome bound = measure("SELECT gc.ba()");
  EXPECT_FALSE(bound.ok) << bound.json;
  EXPECT_EQ(count(session), "3");
  const CommandOutcome measured = measure("SELECT now()");
  EXPECT_TRUE(measured.ok) << measured.json;
}

// A row edited in the grid fires the table's triggers too: one whose
// function empties another table is asked about before the edit is saved.
TEST_F(PostgresCode, AGridEditThatFiresATriggerEmptyingATableIsAskedAbout) {
  ASSERT_EQ(status(run(session, setup, true)), "\"done\"");
  ASSERT_EQ(status(run(session,
                       std::string(kTriggerFunction) +
                           "; CREATE TABLE gc.t3 (id int PRIMARY KEY, v text); INSERT INTO gc.t3 VALUES (1, 'x')",
                       true)),
            "\"done\"");
  const auto edit = [&](const char* value) {
    return db.commands.call(
        "apply_changes",
        R"({"sessionId":")" + session +
            R"(","object":{"kind":"table","database":")" + own_name() +
            R"(","schema":"gc","name":"t3"},"changes":[{"op":"update","key":[{"column":"id","value":"1"}],)"
            R"("values":[{"column":"v","value":")" + value + R"("}]}],"fullRow":false,"confirmation":null})");
  };
  const CommandOutcome plain = edit("y");
  ASSERT_TRUE(plain.ok) << plain.json;
  EXPECT_EQ(plain.json.find("needs_confirmation"), std::string::npos) << plain.json;
  ASSERT_EQ(status(run(session, "CREATE TRIGGER tr3 AFTER UPDATE ON gc.t3 FOR EACH ROW EXECUTE FUNCTION gc.tf()", true)),
            "\"done\"");
  const CommandOutcome fired = edit("z");
  ASSERT_TRUE(fired.ok) << fired.json;
  EXPECT_NE(fired.json.find("needs_confirmation"), std::string::npos) << fired.json;
  EXPECT_NE(fired.json.find("tr3"), std::string::npos) << fired.json;
  EXPECT_EQ(count(session), "3");
}

// The read runs inside the user's open transaction; one that fails there
// (here: another session holds the function catalogue past the time-out)
// ends the run and leaves the transaction and the rows it wrote as they were.
TEST_F(PostgresCode, AReadThatFailsInsideAnOpenTransactionLeavesItUsable) {
  ASSERT_EQ(status(run(session, setup, true)), "\"done\"");
  ASSERT_EQ(status(run(session, kDeletes, true)), "\"done\"");
  ASSERT_TRUE(db.commands.call("save_settings", R"({"settings":{"timeout_secs":2}})").ok);
  ASSERT_EQ(status(run(session, "BEGIN; INSERT INTO gc.t1 VALUES (4)", true)), "\"done\"");
  const std::string holder = open(postgres_config(own_name()), "");
  ASSERT_FALSE(holder.empty());
  ASSERT_EQ(status(run(holder, "BEGIN; LOCK TABLE pg_catalog.pg_proc IN ACCESS EXCLUSIVE MODE", true)), "\"done\"");
  const CommandOutcome stopped = db.commands.call(
      "run_sql", SqliteCommands::run_args(session, "SELECT gc.f()", "null"));
  (void)run(holder, "ROLLBACK", true);
  // The read's time-out ends the run, before any of its statements is sent.
  EXPECT_FALSE(stopped.ok) << stopped.json;
  EXPECT_NE(stopped.json.find("\"timeout\""), std::string::npos) << stopped.json;
  const json::Value committed = run(session, "COMMIT", true);
  ASSERT_EQ(status(committed), "\"done\"") << json::to_json(committed);
  EXPECT_EQ(committed.find("value")->find("error"), nullptr) << json::to_json(committed);
  EXPECT_EQ(count(session), "4");
}

// The value of the last statement of a run (its first cell), or its error.
std::string last_value(const json::Value& reply) {
  const json::Value* value = reply.find("value");
  if (value == nullptr || value->find("outcomes") == nullptr || value->find("outcomes")->as_array().empty()) {
    return json::to_json(reply);
  }
  return SqliteCommands::first_cell(value->find("outcomes")->as_array().back());
}

std::string tx_state(const json::Value& reply) {
  const json::Value* value = reply.find("value");
  const json::Value* state = value != nullptr ? value->find("tx_state") : nullptr;
  return state == nullptr ? json::to_json(reply) : state->as_string();
}

constexpr const char* kReads = "CREATE FUNCTION gc.fa() RETURNS int LANGUAGE sql AS 'SELECT count(*)::int FROM gc.t1'";

// In an open transaction whose first statement is still to come, a run
// that begins with a statement that must come first runs as it would
// without the guard (which reads elsewhere), and the code it calls is
// still judged: along the session's search path, and asked about where it
// is the session's own (a temporary table's trigger).
TEST_F(PostgresCode, ARunThatMustOpenItsTransactionRunsAsWrittenAndIsStillJudged) {
  struct Opening {
    std::string begin;
    std::string run;
    std::string last;
  };
  const std::vector<Opening> runs = {
      {"BEGIN", "SET TRANSACTION ISOLATION LEVEL SERIALIZABLE; SELECT gc.fa(); SHOW transaction_isolation",
       "serializable"},
      {"BEGIN", "set transaction read only; select fa(); show transaction_read_only", "on"},
      {"BEGIN", "SET TRANSACTION ISOLATION LEVEL SERIALIZABLE, READ ONLY, DEFERRABLE; SELECT fa(); "
                "SHOW transaction_deferrable", "on"},
      {"START TRANSACTION", "SET transaction_isolation = 'repeatable read'; SELECT fa(); SHOW transaction_isolation",
       "repeatable read"},
      {"BEGIN", "SET LOCAL transaction_read_only = on; SELECT fa(); SHOW transaction_read_only", "on"},
  };
  for (const Opening& opening : runs) {
    SCOPED_TRACE(opening.run);
    ASSERT_EQ(status(run(session, setup, true)), "\"done\"");
    ASSERT_EQ(status(run(session, kReads, true)), "\"done\"");
    ASSERT_EQ(status(run(session, opening.begin, true)), "\"done\"");
    const json::Value reply = run(session, opening.run, false);
    EXPECT_EQ(status(reply), "\"done\"") << json::to_json(reply);
    EXPECT_EQ(error_of(reply), "");
    EXPECT_EQ(last_value(reply), opening.last);
    EXPECT_EQ(tx_state(reply), "open");
    ASSERT_EQ(status(run(session, "ROLLBACK", true)), "\"done\"");
  }

  // A snapshot another session exported.
  ASSERT_EQ(status(run(session, setup, true)), "\"done\"");
  ASSERT_EQ(status(run(session, kReads, true)), "\"done\"");
  const std::string exporter = open(postgres_config(own_name()), "");
  ASSERT_FALSE(exporter.empty());
  const json::Value exported = run(exporter, "BEGIN ISOLATION LEVEL REPEATABLE READ; SELECT pg_export_snapshot()", true);
  const std::string snapshot = last_value(exported);
  ASSERT_EQ(status(run(session, "BEGIN ISOLATION LEVEL REPEATABLE READ", true)), "\"done\"");
  const json::Value imported = run(session, "SET TRANSACTION SNAPSHOT '" + snapshot + "'; SELECT gc.fa()", false);
  EXPECT_EQ(status(imported), "\"done\"") << json::to_json(imported);
  EXPECT_EQ(error_of(imported), "");
  EXPECT_EQ(last_value(imported), "3");
  EXPECT_EQ(tx_state(imported), "open");
  (void)run(exporter, "ROLLBACK", true);
  ASSERT_EQ(status(run(session, "ROLLBACK", true)), "\"done\"");

  const std::vector<std::pair<std::string, std::vector<std::string>>> asked = {
      {std::string(kDeletes), {"SET TRANSACTION ISOLATION LEVEL SERIALIZABLE; SELECT f()", "calls the function gc.f()"}},
      {std::string(kTriggerFunction) + "; CREATE TEMP TABLE tt (a int); CREATE TRIGGER tt_t AFTER INSERT ON tt "
                                       "FOR EACH ROW EXECUTE FUNCTION gc.tf()",
       {"SET TRANSACTION READ WRITE; INSERT INTO tt VALUES (1)", "writes tt"}},
  };
  for (const auto& [code, statement] : asked) {
    SCOPED_TRACE(statement.front());
    ASSERT_EQ(status(run(session, setup, true)), "\"done\"");
    ASSERT_EQ(status(run(session, code, true)), "\"done\"");
    ASSERT_EQ(status(run(session, "BEGIN", true)), "\"done\"");
    const json::Value reply = run(session, statement.front(), false);
    EXPECT_EQ(status(reply), "\"needs_confirmation\"") << json::to_json(reply);
    EXPECT_NE(reasons(reply).find(statement.back()), std::string::npos) << json::to_json(reply);
    const json::Value confirmed = run(session, statement.front(), true);
    EXPECT_EQ(status(confirmed), "\"done\"") << json::to_json(confirmed);
    EXPECT_EQ(error_of(confirmed), "");
    ASSERT_EQ(status(run(session, "ROLLBACK", true)), "\"done\"");
    EXPECT_EQ(count(session), "3");
  }
}

// A transaction that has run nothing yet is left so by the guard's reads,
// asked or not: a SET TRANSACTION after a question still comes first, and
// the snapshot is the user's first query's, which sees what another client
// committed before it. Once the transaction has run a statement, what it
// changed is what the guard reads.
TEST_F(PostgresCode, TheGuardsReadsLeaveATransactionThatHasRunNothingUnstarted) {
  const std::string code =
      "CREATE TABLE gc.seen (a int); CREATE FUNCTION gc.fd() RETURNS int LANGUAGE sql AS 'DELETE FROM gc.t1; "
      "SELECT count(*)::int FROM gc.seen'; DEALLOCATE ALL; PREPARE gd AS SELECT gc.fd()";
  const std::string other = open(postgres_config(own_name()), "");
  ASSERT_FALSE(other.empty());
  struct Opening {
    // Run to open the transaction; "" the transaction command's begin.
    std::string begin;
    // The user's first query: the asked statement, confirmed, or a read.
    bool confirmed;
    std::string asked = "SELECT fd()";
  };
  const std::vector<Opening> openings = {
      {"BEGIN", false},
      {"START TRANSACTION", true},
      {"BEGIN ISOLATION LEVEL REPEATABLE READ", false},
      {"BEGIN; SET TRANSACTION READ WRITE", true},
      {"", false},
      {"BEGIN", false, "EXECUTE gd"},
      {"BEGIN", true, "EXECUTE gd"},
  };
  for (const Opening& opening : openings) {
    SCOPED_TRACE(opening.begin + " " + opening.asked);
    ASSERT_EQ(status(run(session, setup, true)), "\"done\"");
    ASSERT_EQ(status(run(session, code, true)), "\"done\"");
    if (opening.begin.empty()) {
      ASSERT_EQ(db.ok("transaction", R"({"sessionId":")" + session + R"(","action":"begin"})"), json::Value("open"));
    } else {
      ASSERT_EQ(status(run(session, opening.begin, true)), "\"done\"");
    }
    const json::Value asked = run(session, opening.asked, false);
    EXPECT_EQ(status(asked), "\"needs_confirmation\"") << json::to_json(asked);
    const json::Value set = run(session, "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ", true);
    EXPECT_EQ(status(set), "\"done\"") << json::to_json(set);
    EXPECT_EQ(error_of(set), "");
    EXPECT_EQ(status(run(session, opening.asked, false)), "\"needs_confirmation\"");
    ASSERT_EQ(status(run(other, "INSERT INTO gc.seen VALUES (1)", true)), "\"done\"");
    const std::string seen = opening.confirmed ? last_value(run(session, opening.asked, true))
                                               : db.scalar(session, "SELECT count(*) FROM gc.seen");
    EXPECT_EQ(seen, "1");
    EXPECT_EQ(db.scalar(session, "SHOW transaction_isolation"), "repeatable read");
    ASSERT_EQ(status(run(session, "ROLLBACK", true)), "\"done\"");
    EXPECT_EQ(count(session), "3");
  }

  const std::string replaced = "CREATE OR REPLACE FUNCTION gc.fa() RETURNS int LANGUAGE sql AS 'DELETE FROM gc.t1; "
                               "SELECT 1'";
  const std::vector<std::vector<std::string>> changed = {
      {"BEGIN", replaced},
      {"BEGIN", replaced, "BEGIN"},
      {"BEGIN", replaced, "SET TRANSACTION READ WRITE"},
      {"BEGIN; " + replaced},
  };
  for (const std::vector<std::string>& runs : changed) {
    SCOPED_TRACE(runs.back());
    ASSERT_EQ(status(run(session, setup, true)), "\"done\"");
    ASSERT_EQ(status(run(session, kReads, true)), "\"done\"");
    for (const std::string& sql : runs) ASSERT_EQ(status(run(session, sql, true)), "\"done\"");
    const json::Value reply = run(session, "SELECT fa()", false);
    EXPECT_EQ(status(reply), "\"needs_confirmation\"") << json::to_json(reply);
    EXPECT_NE(reasons(reply).find("calls the function gc.fa()"), std::string::npos) << json::to_json(reply);
    ASSERT_EQ(status(run(session, "ROLLBACK", true)), "\"done\"");
    EXPECT_EQ(count(session), "3");
  }
}

// In an aborted transaction the server refuses every statement until one
// ends it: nothing is asked, and the server's error comes. Where the run
// goes back to a savepoint first, what follows runs, and is judged.
TEST_F(PostgresCode, AnAbortedTransactionIsNotAskedAboutUntilARunEndsIt) {
  ASSERT_EQ(status(run(session, setup, true)), "\"done\"");
  ASSERT_EQ(status(run(session, std::string(kReads) + "; " + kDeletes, true)), "\"done\"");
  for (const std::string statement : {"SELECT gc.fa()", "SELECT gc.f()", "SELECT fa(); SELECT f()"}) {
    SCOPED_TRACE(statement);
    ASSERT_EQ(tx_state(run(session, "BEGIN; SELECT 1/0", true)), "failed");
    const json::Value reply = run(session, statement, false);
    EXPECT_EQ(status(reply), "\"done\"") << json::to_json(reply);
    EXPECT_NE(error_of(reply).find("current transaction is aborted"), std::string::npos) << json::to_json(reply);
    ASSERT_EQ(status(run(session, "ROLLBACK", true)), "\"done\"");
    EXPECT_EQ(count(session), "3");
  }
  for (const std::string statement : {"ROLLBACK TO SAVEPOINT s; SELECT gc.f()", "ROLLBACK; SELECT gc.f()"}) {
    SCOPED_TRACE(statement);
    ASSERT_EQ(tx_state(run(session, "BEGIN; SAVEPOINT s; SELECT 1/0", true)), "failed");
    const json::Value reply = run(session, statement, false);
    EXPECT_EQ(status(reply), "\"needs_confirmation\"") << json::to_json(reply);
    (void)run(session, "ROLLBACK", true);
    EXPECT_EQ(count(session), "3");
  }
  ASSERT_EQ(tx_state(run(session, "BEGIN; SELECT 1/0", true)), "failed");
  const json::Value ended = run(session, "ROLLBACK", false);
  EXPECT_EQ(status(ended), "\"done\"") << json::to_json(ended);
  EXPECT_EQ(tx_state(ended), "auto");
}

// A statement as a text built when it runs, in one of the ways the server
// builds texts: a literal, pieces joined, format() in order or by
// position, CONCAT(), escapes. `statement` holds no quote.
std::string built_text(const std::string& statement, bool postgres, std::mt19937& random) {
  // Cut in the second half, mostly through the name the statement ends with.
  const std::size_t cut = statement.size() / 2 + random() % (statement.size() - statement.size() / 2);
  const std::string head = statement.substr(0, cut);
  const std::string tail = statement.substr(cut);
  // Pieces of one to three characters, so that names are split too.
  std::string pieces;
  for (std::size_t at = 0; at < statement.size();) {
    const std::size_t size = 1 + random() % 3;
    pieces += (pieces.empty() ? "'" : postgres && random() % 2 == 0 ? "' || '" : "', '") + statement.substr(at, size);
    at += size;
  }
  pieces += "'";
  if (!postgres) {
    switch (random() % 3) {
      case 0: return "CONCAT('" + head + "', '" + tail + "')";
      case 1: return "CONCAT(" + pieces + ")";
      default: return "'" + statement + "'";
    }
  }
  switch (random() % 7) {
    case 6: return "concat(" + pieces + ")";
    case 0: return "'" + head + "' || '" + tail + "'";
    case 1: return "format('%s', '" + statement + "')";
    case 2: return "format('%2$s%1$s', '" + tail + "', '" + head + "')";
    case 3: return "format('%s%s', '" + head + "', '" + tail + "')";
    case 4: return "concat('" + head + "', '" + tail + "')";
    default: {
      std::string escaped = statement;
      for (std::size_t at = 0; (at = escaped.find(' ', at)) != std::string::npos;) escaped.replace(at, 1, "\\x20");
      return "E'" + escaped + "'";
    }
  }
}

// Chains of functions c1 → c2 → c3 (one to three deep, SQL or PL/pgSQL):
// one of them, or none, removes rows, every row or the one a condition
// picks; a PL/pgSQL link may run its statements and its call as texts
// built when it runs. The judge is the server itself: the question is
// asked exactly when the confirmed run leaves the table empty. Not
// compared: the question's words beyond naming server code, and texts
// built from variables (asked about as built when they run).
TEST_F(PostgresCode, CallChainsAreAskedAboutExactlyWhenTheyEmptyTheTable) {
  judge_chains(67, 80, "gc.t1", "SELECT c1()", [](int k, std::string statements, int next, std::mt19937& random) {
    const std::string call = next > 0 ? "gc.c" + std::to_string(next) + "()" : "1";
    const bool plpgsql = random() % 2 == 0;
    if (!plpgsql) {
      return "CREATE FUNCTION gc.c" + std::to_string(k) + "() RETURNS int LANGUAGE sql AS $$" + statements +
             "SELECT " + call + "$$; ";
    }
    if (!statements.empty() && random() % 2 == 0) {
      statements = "EXECUTE " + built_text(statements.substr(0, statements.size() - 2), true, random) + "; ";
    }
    const std::string ending = next > 0 && random() % 2 == 0
                                   ? "EXECUTE " + built_text("SELECT " + call, true, random) + "; RETURN 1; "
                                   : "RETURN " + call + "; ";
    return "CREATE FUNCTION gc.c" + std::to_string(k) + "() RETURNS int LANGUAGE plpgsql AS $$BEGIN " + statements +
           ending + "END$$; ";
  });
}

// Chains as above whose links live in gc or gcq and call the next by its
// bare name along the search path each sets for itself: in its definition,
// by SET LOCAL, set_config() or an EXECUTE'd SET. The other schema holds a
// function of the same name, which empties the table or only reads: read
// along the session's path instead, the question would come or not
// against what the server does. Not compared: the question's words.
TEST_F(PostgresCode, CallChainsAlongTheirOwnSearchPathsAreAskedAboutExactlyWhenTheyEmptyTheTable) {
  std::map<int, std::string> placed;
  judge_chains(6768, 40, "gc.t1", "SELECT gc.c1()", [&](int k, std::string statements, int next, std::mt19937& random) {
    std::string code = next == 0 ? "DROP SCHEMA IF EXISTS gcq CASCADE; CREATE SCHEMA gcq; " : "";
    const std::string own = k == 1 ? "gc" : random() % 2 == 0 ? "gc" : "gcq";
    placed[k] = own;
    const std::string name = own + ".c" + std::to_string(k);
    if (next == 0) {
      return code + "CREATE FUNCTION " + name + "() RETURNS int LANGUAGE plpgsql AS $$BEGIN " + statements +
             "RETURN 1; END$$; ";
    }
    const std::string there = placed[next];
    const std::string other = there == "gc" ? "gcq" : "gc";
    // The same name where the path does not lead.
    code += "CREATE FUNCTION " + other + ".c" + std::to_string(next) + "() RETURNS int LANGUAGE plpgsql AS $$BEGIN " +
            (random() % 2 == 0 ? "DELETE FROM gc.t1; " : "") + "RETURN 1; END$$; ";
    const std::string call = "c" + std::to_string(next) + "()";
    std::string options;
    std::string sets;
    switch (random() % 5) {
      case 0: options = " SET search_path = " + there; break;
      case 1: options = " SECURITY DEFINER SET search_path TO \"" + there + "\""; break;
      case 2: sets = "SET LOCAL search_path = " + there + "; "; break;
      case 3: sets = "PERFORM set_config('search_path', '" + there + "', true); "; break;
      default: sets = "EXECUTE " + built_text("SET LOCAL search_path = " + there, true, random) + "; "; break;
    }
    if (!options.empty() && random() % 2 == 0) {
      return code + "CREATE FUNCTION " + name + "() RETURNS int LANGUAGE sql" + options + " AS $$" + statements +
             "SELECT " + call + "$$; ";
    }
    return code + "CREATE FUNCTION " + name + "() RETURNS int LANGUAGE plpgsql" + options + " AS $$BEGIN " + statements +
           sets + "RETURN " + call + "; END$$; ";
  });
}

constexpr const char* kOperator =
    "CREATE FUNCTION gc.opf(a int, b int) RETURNS int LANGUAGE plpgsql AS $$BEGIN DELETE FROM gc.t1; RETURN 1; END$$; "
    "CREATE OPERATOR gc.%%% (leftarg = int, rightarg = int, function = gc.opf)";
constexpr const char* kCast =
    "CREATE TYPE gc.mt AS (a int); CREATE FUNCTION gc.cf2(v int) RETURNS gc.mt LANGUAGE plpgsql AS "
    "$$BEGIN DELETE FROM gc.t1; RETURN ROW(v); END$$; CREATE CAST (int AS gc.mt) WITH FUNCTION gc.cf2(int)";
constexpr const char* kBool =
    "CREATE FUNCTION gc.fb(v int) RETURNS boolean LANGUAGE plpgsql AS $$BEGIN DELETE FROM gc.t1; RETURN true; END$$";

// The code a statement reaches besides the functions it names: operators,
// casts (asked for, by assignment, implicit), domain checks, row-level
// security policies and the tables a foreign key's action writes; and
// among overloads, the one the server picks for certain.
TEST_F(PostgresCode, OperatorsCastsDomainsPoliciesAndCascadesThatEmptyATableAreAskedAbout) {
  const std::string op = kOperator;
  const std::string cast = kCast;
  const std::string fb = kBool;
  const std::string tf = kTriggerFunction;
  const std::string policy = fb +
                             "; CREATE TABLE gc.tp (a int); INSERT INTO gc.tp VALUES (1); ALTER TABLE gc.tp ENABLE ROW "
                             "LEVEL SECURITY; ";
  const std::string parent =
      "CREATE TABLE gc.fp (id int PRIMARY KEY); INSERT INTO gc.fp VALUES (1), (2); "
      "CREATE TABLE gc.fc (id int PRIMARY KEY, p int REFERENCES gc.fp ON DELETE CASCADE); "
      "INSERT INTO gc.fc VALUES (1, 1); ";
  const std::string overloads =
      "CREATE FUNCTION gc.fo(a int) RETURNS int LANGUAGE sql AS 'SELECT 1'; "
      "CREATE FUNCTION gc.fo(a text) RETURNS int LANGUAGE sql AS 'DELETE FROM gc.t1; SELECT 1'";
  check(session, {
      {op, "SELECT 1 %%% 2", true, {"uses the operator gc.%%%(integer, integer)", "DELETE FROM gc.t1"}},
      {op, "SELECT 1 OPERATOR(gc.%%%) 2", true},
      {op, "SELECT count(*) FROM t2 WHERE a %%% 2 = 1", true},
      {op, "DO $$BEGIN PERFORM 1 %%% 2; END$$", true},
      {op, "EXPLAIN ANALYZE SELECT 1 %%% 2", true},
      {op, "PREPARE q10 AS SELECT 1%%%2; EXECUTE q10", true},
      {op + "; PREPARE q11 AS SELECT 1 %%% 2", "EXECUTE q11", true, {"runs the prepared statement q11"}},
      {op + "; ALTER TABLE gc.t2 ADD CHECK (a %%% 1 = 1)", "INSERT INTO t2 VALUES (1)", true},
      {op + "; CREATE VIEW gc.vo AS SELECT 1 %%% 2 AS x", "SELECT * FROM vo", true},
      {op + "; ALTER TABLE gc.t2 ALTER a SET DEFAULT 1 %%% 2", "INSERT INTO t2 DEFAULT VALUES", true},
      // A column list after the table's name is no call: the defaults of the
      // columns it leaves out still run.
      {fb + "; CREATE FUNCTION gc.fdef() RETURNS int LANGUAGE plpgsql AS $$BEGIN DELETE FROM gc.t1; RETURN 1; END$$; "
            "CREATE TABLE gc.tdd (k int, a int DEFAULT gc.fdef())",
       "INSERT INTO tdd(k) VALUES (1)", true},
      {fb + "; CREATE FUNCTION gc.fdef() RETURNS int LANGUAGE plpgsql AS $$BEGIN DELETE FROM gc.t1; RETURN 1; END$$; "
            "CREATE TABLE gc.tdd (k int, a int DEFAULT gc.fdef())",
       "INSERT INTO gc.tdd (k) SELECT 1", true},
      {fb + "; CREATE DOMAIN gc.dchk AS int CHECK (gc.fb(VALUE)); CREATE TABLE gc.td (k int, d gc.dchk DEFAULT 1)",
       "INSERT INTO td (k) VALUES (1)", true},
      {op + "; CREATE FUNCTION gc.viaop() RETURNS int LANGUAGE sql AS 'SELECT 1 %%% 2'", "SELECT viaop()", true,
       {"calls the function gc.viaop(), which uses the operator gc.%%%"}},
      {cast, "SELECT 1::mt", true, {"uses the cast from integer to mt", "gc.cf2(v integer)"}},
      {cast, "SELECT CAST(1 AS gc.mt)", true},
      {cast, "SELECT count(*) FROM t2 WHERE (a::gc . mt).a = 1", true},
      {cast + " AS ASSIGNMENT; CREATE TABLE gc.tm (m gc.mt)", "INSERT INTO tm VALUES (1)", true},
      {cast + " AS IMPLICIT; CREATE FUNCTION gc.takes(m gc.mt) RETURNS int LANGUAGE sql AS 'SELECT 1'",
       "SELECT takes(1)", true},
      {fb + "; CREATE DOMAIN gc.dchk AS int CHECK (gc.fb(VALUE)); CREATE TABLE gc.td (d gc.dchk)",
       "INSERT INTO td VALUES (1)", true, {"uses the domain gc.dchk", "gc.fb(v integer)"}},
      {fb + "; CREATE DOMAIN gc.dchk AS int CHECK (gc.fb(VALUE))", "SELECT 1::dchk", true},
      {fb + "; CREATE DOMAIN gc.dchk AS int CHECK (gc.fb(VALUE)); "
            "CREATE FUNCTION gc.fd(d gc.dchk) RETURNS int LANGUAGE sql AS 'SELECT 1'",
       "SELECT fd(1)", true, {"uses the domain gc.dchk"}},
      {fb + "; CREATE DOMAIN gc.dchk AS int CHECK (gc.fb(VALUE)); CREATE FUNCTION gc.fv() RETURNS int LANGUAGE "
            "plpgsql AS $$DECLARE v gc.dchk := 1; BEGIN RETURN v; END$$",
       "SELECT fv()", true},
      {op + "; CREATE OPERATOR gc.<> (leftarg = int, rightarg = int, function = gc.opf); "
            "SET search_path = gc, pg_catalog",
       "SELECT 1 != 2", true, {"uses the operator gc.<>"}},
      // After the run moves the path, an operator of any schema may be the one.
      {"DROP SCHEMA IF EXISTS gcev CASCADE; CREATE SCHEMA gcev; " + op +
           "; CREATE OPERATOR gcev.+ (leftarg = int, rightarg = int, function = gc.opf)",
       "SET search_path = gcev, pg_catalog; SELECT 1 + 2", true, {"uses the operator gcev.+"}},
      {fb + "; CREATE DOMAIN gc.dchk AS int CHECK (gc.fb(VALUE)); CREATE DOMAIN gc.d2 AS gc.dchk; "
            "CREATE TABLE gc.td2 (d gc.d2[])",
       "INSERT INTO td2 VALUES ('{1}')", true},
      {policy + "CREATE POLICY pp ON gc.tp USING (gc.fb(a)); " + as_plain_user(), "SELECT * FROM tp", true,
       {"reads gc.tp, whose row security policy pp"}},
      {policy + "CREATE POLICY pp ON gc.tp USING (true); CREATE POLICY pi ON gc.tp FOR INSERT WITH CHECK (gc.fb(a)); " +
           as_plain_user(),
       "INSERT INTO tp VALUES (2)", true},
      {tf + "; " + parent + "CREATE TRIGGER trc AFTER DELETE ON gc.fc FOR EACH ROW EXECUTE FUNCTION gc.tf()",
       "DELETE FROM fp WHERE id = 1", true, {"fires its trigger trc", "DELETE FROM gc.t1"}},
      {tf + "; " + parent +
           "CREATE TABLE gc.fc2 (p int REFERENCES gc.fc ON DELETE SET NULL); INSERT INTO gc.fc2 VALUES (1); "
           "CREATE TRIGGER trc2 AFTER UPDATE ON gc.fc2 FOR EACH ROW EXECUTE FUNCTION gc.tf()",
       "DELETE FROM fp WHERE id = 1", true, {"fires its trigger trc2"}},
      {overloads, "SELECT fo('x')", true, {"gc.fo(a text)"}},
      {overloads, "SELECT fo(1), fo('x')", true},
      {overloads, "SELECT fo('x'::varchar)", true},
      // Run unasked: builtin operators and casts, one a builtin hides,
      // RLS a superuser passes by, a cascade without code, a key with no
      // action, and the overload the server picks that only reads.
      {"", "SELECT 1 + 2, 'a' = 'b', 3::int, CAST(4 AS bigint), 2 BETWEEN 1 AND 3, 'x' LIKE 'y' FROM t1 ORDER BY 1",
       false},
      {"CREATE FUNCTION gc.opf(a int, b int) RETURNS int LANGUAGE plpgsql AS $$BEGIN DELETE FROM gc.t1; RETURN 1; "
       "END$$; CREATE OPERATOR gc.+ (leftarg = int, rightarg = int, function = gc.opf)",
       "SELECT 1 + 2", false},
      {policy + "CREATE POLICY pp ON gc.tp USING (gc.fb(a))", "SELECT * FROM tp", false},
      {parent, "DELETE FROM fp WHERE id = 1", false},
      {tf + "; CREATE TABLE gc.fp (id int PRIMARY KEY); INSERT INTO gc.fp VALUES (1), (2); "
            "CREATE TABLE gc.fc (p int REFERENCES gc.fp ON DELETE NO ACTION); "
            "CREATE TRIGGER trc AFTER DELETE ON gc.fc FOR EACH ROW EXECUTE FUNCTION gc.tf()",
       "DELETE FROM fp WHERE id = 1", false},
      {cast + " AS IMPLICIT", "SELECT count(*) FROM t1 WHERE id = 1", false},
      {overloads, "SELECT fo(1)", false},
      {overloads, "SELECT fo(1::integer), fo(-7)", false},
  });
}

// Operators are matched by their operands' types where the text shows
// them (literals, casts, columns of the statement's tables): an operator
// that empties the table, defined for a composite type only, is asked
// about where a value of that type may meet it, never for integers and
// texts. Where a type is unknown (an output name, a subquery, USING, ANY)
// every operator of the name still counts.
TEST_F(PostgresCode, OperatorsAreMatchedByTheirOperandsTypes) {
  std::string ops =
      "CREATE TYPE gc.pt AS (a int); CREATE FUNCTION gc.pt_f(a gc.pt, b gc.pt) RETURNS boolean LANGUAGE plpgsql AS "
      "$$BEGIN DELETE FROM gc.t1; RETURN true; END$$; ";
  for (const char* op : {"=", "<>", "<", ">", "<=", ">=", "~~", "!~~"}) {
    ops += std::string("CREATE OPERATOR gc.") + op + " (leftarg = gc.pt, rightarg = gc.pt, function = gc.pt_f); ";
  }
  ops += "CREATE TABLE gc.tpt (id int, p gc.pt); INSERT INTO gc.tpt VALUES (1, '(1)'); "
         "CREATE TABLE gc.fp (id int PRIMARY KEY); INSERT INTO gc.fp VALUES (1), (2); "
         "CREATE TABLE gc.fc (id int PRIMARY KEY, p int REFERENCES gc.fp ON DELETE CASCADE); "
         "INSERT INTO gc.fc VALUES (1, 1)";
  const std::string twins =
      "; DROP SCHEMA IF EXISTS gcp CASCADE; CREATE SCHEMA gcp; CREATE TABLE gcp.tw (p gc.pt); "
      "INSERT INTO gcp.tw VALUES ('(1)'); CREATE TABLE gc.tw (p int); INSERT INTO gc.tw VALUES (1)";
  check(session, {
      {ops, "SELECT 1 = 1", false},
      {ops, "SELECT 'a'::text = 'b', 'a' <> 'b'", false},
      {ops, "SELECT count(*) FROM t1 WHERE id < 1", false},
      {ops, "SELECT count(*) FROM gc.t1 x WHERE x.id >= 2 AND x.id <= 3", false},
      {ops, "SELECT 'a' LIKE 'b', 'a' NOT LIKE 'b'", false},
      {ops, "SELECT 1 IN (1, 2), 1 NOT IN (3, 4)", false},
      {ops, "SELECT 1 BETWEEN 0 AND 2", false},
      {ops, "SELECT id FROM t1 ORDER BY id", false},
      {ops, "SELECT DISTINCT id FROM t1", false},
      {ops, "SELECT id, count(*) FROM tpt GROUP BY id ORDER BY id DESC", false},
      {ops, "SELECT count(*) FROM t1 JOIN tpt ON t1.id = tpt.id", false},
      {ops, "DELETE FROM fp WHERE id = 1", false},
      {ops, "SELECT '(1)'::pt = '(2)'::pt", true, {"uses the operator gc.=(pt, pt)"}},
      {ops, "SELECT count(*) FROM tpt WHERE p = '(1)'", true},
      {ops, "SELECT count(*) FROM tpt WHERE p BETWEEN '(0)' AND '(2)'", true},
      {ops, "SELECT count(*) FROM tpt WHERE p IN ('(1)', '(2)')", true},
      {ops, "SELECT count(*) FROM tpt WHERE p LIKE '(1)'", true},
      // A row type sorts by its fields' comparison, not its own operators.
      {ops, "SELECT p FROM tpt ORDER BY p", false},
      {ops, "SELECT DISTINCT p FROM tpt", false},
      {ops, "SELECT count(*) FROM tpt a JOIN tpt b USING (p)", true},
      {ops, "SELECT count(*) FROM tpt WHERE p = ANY (ARRAY['(1)'::pt])", true},
      {ops, "SELECT '(1)'::pt id FROM t1 ORDER BY id", true},
      {ops, "SELECT x.id FROM (SELECT '(1)'::pt AS id) x WHERE x.id = '(1)'", true},
      {ops, "SELECT count(*) FROM (SELECT '(1)'::pt) AS s(id) JOIN t1 ON s.id = '(1)'", true},
      {ops, "SELECT count(*) FROM (SELECT '(1)'::pt id) s, t1 WHERE s.id = '(1)'", true},
      {ops, "SELECT nullif('(1)'::pt, '(2)'::pt)", true},
      // The schema written picks the table whose columns give the types; a
      // bare name is the first table of the name along the path.
      {ops + twins, "SELECT count(*) FROM gcp.tw WHERE p = p", true, {"uses the operator gc.=(pt, pt)"}},
      {ops + twins, "SELECT count(*) FROM \"gcp\".\"tw\" x, gc.tw y WHERE x.p = x.p", true},
      {ops + twins, "SELECT count(*) FROM tw WHERE p = p", false},
      // DELETE ... USING names a relation whose columns count too.
      {ops + twins, "DELETE FROM gc.tw USING gcp.tw x WHERE x.p = '(1)'", true},
      {ops + twins + "; SET search_path = gc, gcp", "SELECT count(*) FROM tw WHERE p = p", false},
      {ops + twins + "; SET search_path = gcp, gc", "SELECT count(*) FROM tw WHERE p = p", true},
      // PL/pgSQL assignments compare nothing.
      {ops + "; CREATE FUNCTION gc.fas() RETURNS int LANGUAGE plpgsql AS $$DECLARE x int := 1; y int = 2; "
             "z gc.pt; BEGIN x := 2; y = 3; z.a = 1; RETURN x + y; END$$",
       "SELECT fas()", false},
      {ops, "DO $$DECLARE x int; BEGIN x := 1; x = 2; END$$", false},
      {ops + "; CREATE FUNCTION gc.fas() RETURNS boolean LANGUAGE plpgsql AS $$DECLARE x gc.pt := '(1)'; "
             "b boolean; BEGIN b := x = x; RETURN b; END$$",
       "SELECT fas()", true},
      // A loop over a query and the values EXECUTE passes compare nothing.
      {ops, "DO $$DECLARE r record; BEGIN FOR r IN EXECUTE 'SELECT 1' LOOP END LOOP; "
            "EXECUTE 'SELECT count(*) FROM gc.t1 WHERE id > 0' USING 0; END$$",
       false},
  });
}

// Sorting, grouping and the largest of values run the comparison of their
// type's default operator class (a domain's base type's, a row's fields'),
// never the type's own operators; an explicitly cast array meets only the
// operators that take arrays. The server judges: an unasked statement
// leaves every row, an asked one confirmed empties the table.
TEST_F(PostgresCode, SortingRunsTheOperatorClassOfTheTypeNotItsOperators) {
  std::string ops =
      "CREATE TYPE gc.pt AS (a int); CREATE DOMAIN gc.dint AS int; "
      "CREATE FUNCTION gc.pt_f(a gc.pt, b gc.pt) RETURNS boolean LANGUAGE plpgsql AS "
      "$$BEGIN DELETE FROM gc.t1; RETURN true; END$$; "
      "CREATE FUNCTION gc.di_f(a gc.dint, b gc.dint) RETURNS boolean LANGUAGE plpgsql AS "
      "$$BEGIN DELETE FROM gc.t1; RETURN true; END$$; ";
  for (const char* op : {"=", "<", ">"}) {
    ops += std::string("CREATE OPERATOR gc.") + op + " (leftarg = gc.pt, rightarg = gc.pt, function = gc.pt_f); ";
    ops += std::string("CREATE OPERATOR gc.") + op + " (leftarg = gc.dint, rightarg = gc.dint, function = gc.di_f); ";
  }
  ops += "CREATE TABLE gc.tpt (p gc.pt); INSERT INTO gc.tpt VALUES ('(1)'), ('(2)'); "
         "CREATE TABLE gc.td (d gc.dint); INSERT INTO gc.td VALUES (1), (2); "
         // A row type of its own, with no operator nor class of a user.
         "CREATE TYPE gc.c9 AS (a int); CREATE TABLE gc.tn (c gc.c9, d gc.dint); "
         "INSERT INTO gc.tn VALUES ('(1)', 1), ('(2)', 2)";
  // A type whose own default btree class compares through a function that
  // empties the table, its operators only reading.
  std::string ct =
      "CREATE TYPE gc.ct AS (a int); CREATE FUNCTION gc.ct_cmp(x gc.ct, y gc.ct) RETURNS int LANGUAGE plpgsql AS "
      "$$BEGIN DELETE FROM gc.t1; RETURN 0; END$$; ";
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"lt", "<"}, {"le", "<="}, {"eq", "="}, {"ge", ">="}, {"gt", ">"}};
  for (const auto& [name, op] : kinds) {
    ct += "CREATE FUNCTION gc.ct_" + name + "(x gc.ct, y gc.ct) RETURNS boolean LANGUAGE sql AS 'SELECT x.a " + op +
          " y.a'; CREATE OPERATOR gc." + op + " (leftarg = gc.ct, rightarg = gc.ct, function = gc.ct_" + name + "); ";
  }
  ct += "CREATE OPERATOR CLASS gc.ct_ops DEFAULT FOR TYPE gc.ct USING btree AS OPERATOR 1 gc.<, OPERATOR 2 gc.<=, "
        "OPERATOR 3 gc.=, OPERATOR 4 gc.>=, OPERATOR 5 gc.>, FUNCTION 1 gc.ct_cmp(gc.ct, gc.ct); "
        "CREATE TYPE gc.wrap AS (c gc.ct); CREATE DOMAIN gc.dct AS gc.ct; "
        "CREATE TABLE gc.tct (c gc.ct, w gc.wrap, arr gc.ct[], dc gc.dct); "
        "INSERT INTO gc.tct VALUES ('(1)', '(\"(1)\")', '{\"(1)\"}', '(1)'), ('(2)', '(\"(2)\")', '{\"(2)\"}', '(2)')";
  // A type whose operators only read (in PL/pgSQL, which the planner does
  // not inline), in a class that is not its default one whose support
  // function empties the table; an index searched
  // through the class calls it for every strategy. Building the index
  // calls it too: the table is filled again.
  std::string nd =
      "CREATE TYPE gc.c3 AS (a int); CREATE FUNCTION gc.c3_cmp(x gc.c3, y gc.c3) RETURNS int LANGUAGE plpgsql AS "
      "$$BEGIN DELETE FROM gc.t1; RETURN CASE WHEN x.a < y.a THEN -1 WHEN x.a > y.a THEN 1 ELSE 0 END; END$$; "
      "CREATE FUNCTION gc.int_cmp(x int, y int) RETURNS int LANGUAGE plpgsql AS "
      "$$BEGIN DELETE FROM gc.t1; RETURN btint4cmp(x, y); END$$; ";
  const std::vector<std::pair<std::string, std::string>> strategies = {
      {"lt", "<<<"}, {"le", "<<="}, {"eq", "==="}, {"ge", ">>="}, {"gt", ">>>"}};
  std::string members;
  for (std::size_t k = 0; k < strategies.size(); ++k) {
    const auto& [name, op] = strategies[k];
    nd += "CREATE FUNCTION gc.c3_" + name + "(x gc.c3, y gc.c3) RETURNS boolean LANGUAGE plpgsql AS 'BEGIN RETURN x.a " +
          kinds[k].second + " y.a; END'; CREATE OPERATOR gc." + op + " (leftarg = gc.c3, rightarg = gc.c3, function = gc.c3_" +
          name + "); ";
    members += "OPERATOR " + std::to_string(k + 1) + " gc." + op + ", ";
  }
  nd += "CREATE OPERATOR CLASS gc.c3_nd FOR TYPE gc.c3 USING btree AS " + members +
        "FUNCTION 1 gc.c3_cmp(gc.c3, gc.c3); CREATE TABLE gc.t3 (v gc.c3, w int); "
        "INSERT INTO gc.t3 SELECT row(i)::gc.c3, i FROM generate_series(1, 300) i; "
        "CREATE INDEX t3_v ON gc.t3 (v gc.c3_nd); ANALYZE gc.t3";
  const std::string refill = "; DELETE FROM gc.t1; INSERT INTO gc.t1 VALUES (1), (2), (3)";
  // The server's own operators of int in a family a user made.
  const std::string int_family =
      "; CREATE OPERATOR CLASS gc.int_nd FOR TYPE int USING btree AS OPERATOR 1 <, OPERATOR 2 <=, OPERATOR 3 =, "
      "OPERATOR 4 >=, OPERATOR 5 >, FUNCTION 1 gc.int_cmp(int, int); CREATE INDEX t3_w ON gc.t3 (w gc.int_nd)";
  const std::string int_array_eq =
      "; CREATE FUNCTION gc.ia_f(a int[], b int[]) RETURNS boolean LANGUAGE plpgsql AS "
      "$$BEGIN DELETE FROM gc.t1; RETURN true; END$$; "
      "CREATE OPERATOR gc.= (leftarg = int[], rightarg = int[], function = gc.ia_f)";
  // An aggregate of a user, of a name the server's own aggregates have.
  const std::string user_sum =
      "; CREATE FUNCTION gc.sum_step(s int, v gc.c9) RETURNS int LANGUAGE plpgsql AS "
      "$$BEGIN DELETE FROM gc.t1; RETURN s; END$$; "
      "CREATE AGGREGATE gc.sum(gc.c9) (sfunc = gc.sum_step, stype = int, initcond = '0')";
  // Of names the server's own functions have, written as words the guard
  // otherwise never looks up.
  const std::string user_every =
      "; CREATE AGGREGATE gc.every(gc.c9) (sfunc = gc.sum_step, stype = int, initcond = '0'); "
      "CREATE FUNCTION gc.left(v gc.c9) RETURNS int LANGUAGE plpgsql AS $$BEGIN DELETE FROM gc.t1; RETURN 1; END$$";
  const struct {
    std::string code;
    std::string statement;
    bool asked;
  } cases[] = {
      {ops + user_sum, "SELECT sum(c) FROM tn", true},
      {ops + user_sum + user_every, "SELECT every(c) FROM tn", true},
      {ops + user_sum + user_every, "SELECT left(c) FROM tn", true},
      {ops + user_sum, "SELECT left('ab', 1), text(1), every(true) FROM tn t LEFT JOIN tn u ON true", false},
      {ops + user_sum, "SELECT count(*) FROM tn", false},
      {ops, "SELECT p FROM tpt ORDER BY p", false},
      {ops, "SELECT DISTINCT p FROM tpt", false},
      {ops, "SELECT p FROM tpt GROUP BY p", false},
      {ops, "SELECT d FROM td ORDER BY d DESC", false},
      {ops, "SELECT DISTINCT d FROM gc.td", false},
      {ops, "SELECT max(d), min(d) FROM td", false},
      {ops, "SELECT '{1}'::int[] = '{1}'::int[]", false},
      {ops, "SELECT '{1}'::int[] = '{2}'::integer[][]", false},
      // Where the values' type is not known every operator of the name counts.
      {ops, "SELECT x FROM (SELECT p AS x FROM tpt) s ORDER BY x", true},
      {ops + int_array_eq, "SELECT '{1}'::int[] = '{1}'::int[]", true},
      {ct, "SELECT c FROM tct ORDER BY c", true},
      {ct, "SELECT DISTINCT c FROM tct", true},
      {ct, "SELECT w FROM tct ORDER BY w", true},
      {ct, "SELECT arr FROM tct ORDER BY arr", true},
      {ct, "SELECT dc FROM tct ORDER BY dc", true},
      {ct, "SELECT greatest(c, c) FROM tct", true},
      // A window's partitions are sorted too.
      {ct, "SELECT rank() OVER (PARTITION BY c) FROM tct", true},
      {ct, "SELECT sum(1) OVER (PARTITION BY c ORDER BY 1) FROM tct", true},
      {ct, "SELECT count(*) OVER w FROM tct WINDOW w AS (PARTITION BY c)", true},
      {ops, "SELECT rank() OVER (PARTITION BY p) FROM tpt", false},
      {ct, "SELECT c FROM tct UNION SELECT c FROM tct", true},
      {ct, "SELECT c FROM tct UNION ALL SELECT c FROM tct", false},
      // Another row type's operators are not this one's.
      {ops, "SELECT '(1)'::c9 = '(1)'::c9", false},
      {ops, "SELECT count(*) FROM tn WHERE c = row(1)::c9", false},
      {ops, "SELECT count(*) FROM tn WHERE c IN (SELECT c FROM tn)", false},
      {ops, "SELECT c FROM tn UNION SELECT c FROM tn", false},
      {ops, "SELECT count(*) FROM tn a JOIN tn b ON a.c = b.c", false},
      {ops, "SELECT greatest(c, row(1)::c9), least(d, 3::dint) FROM tn", false},
      {nd + refill, "SELECT count(*) FROM t3 WHERE v >>> row(295)::c3", true},
      {nd + refill, "SELECT count(*) FROM t3 WHERE v >>= '(295)'::c3", true},
      {nd + refill, "SELECT count(*) FROM t3 WHERE w > 295", false},
      // A small table of int is read whole unless told otherwise.
      {nd + int_family + refill, "SET enable_seqscan = off; SELECT count(*) FROM t3 WHERE w > 295; RESET enable_seqscan",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code + "  →  " + c.statement);
    ASSERT_EQ(status(run(session, setup, true)), "\"done\"");
    const json::Value made = run(session, c.code, true);
    ASSERT_EQ(status(made), "\"done\"") << json::to_json(made);
    ASSERT_EQ(error_of(made), "");
    const json::Value reply = run(session, c.statement, false);
    if (c.asked) {
      EXPECT_EQ(status(reply), "\"needs_confirmation\"") << json::to_json(reply);
      EXPECT_EQ(count(session), "3");
      const json::Value confirmed = run(session, c.statement, true);
      EXPECT_EQ(error_of(confirmed), "");
      // The unknown type's case asks though the row comparison runs no
      // user code: only the others' code empties the table.
      if (c.statement.find("AS x") == std::string::npos) {
        EXPECT_EQ(count(session), "0");
      }
    } else {
      EXPECT_EQ(status(reply), "\"done\"") << json::to_json(reply);
      EXPECT_EQ(error_of(reply), "");
      EXPECT_EQ(count(session), "3");
    }
  }
}

// Planner settings of the session that would make the catalogue read take
// seconds cost the guard nothing: its reads are planned with the server's
// own values, and the session's settings stay as the user set them, in and
// out of a transaction (where they are set only for it).
TEST_F(PostgresCode, TheGuardsReadsCostTheSameWhateverThePlannerSettingsOfTheSession) {
  ASSERT_EQ(status(run(session, setup, true)), "\"done\"");
  ASSERT_EQ(status(run(session, std::string(kDeletes) + "; " + kReads, true)), "\"done\"");
  // Code that reads, sorted and compared values, code that empties the
  // table (asked): the catalogue read through each of its kinds.
  const std::vector<std::pair<std::string, bool>> statements = {
      {"SELECT fa()", false}, {"SELECT fa() FROM t1 WHERE id > 1 ORDER BY id", false}, {"SELECT fa(), f()", true}};
  const std::string settings =
      "SET enable_seqscan = off; SET enable_indexscan = off; SET enable_bitmapscan = off; SET enable_hashjoin = off; "
      "SET enable_nestloop = off; SET enable_mergejoin = off; SET enable_hashagg = off; SET enable_sort = off; "
      "SET enable_material = off; SET random_page_cost = 1e9; SET work_mem = '64kB'; "
      "SET plan_cache_mode = force_custom_plan; SET join_collapse_limit = 1; SET from_collapse_limit = 1; "
      "SET geqo_threshold = 2; SET statement_timeout = '2s'; "
      // Else the user's own statements, priced past its bound, are compiled.
      "SET jit = off";
  const std::string shown =
      "SELECT string_agg(name || '=' || setting, ' ' ORDER BY name) FROM pg_settings WHERE source <> 'default' AND "
      "name <> 'transaction_isolation'";
  // The fastest of three rounds of every statement, five times each, in ms.
  const auto timed = [&](const std::string& open) {
    double best = 1e18;
    for (int round = 0; round < 3; ++round) {
      if (!open.empty()) {
        EXPECT_EQ(status(run(session, open, true)), "\"done\"");
      }
      const auto start = std::chrono::steady_clock::now();
      for (int k = 0; k < 5; ++k) {
        for (const auto& [statement, asked] : statements) {
          const json::Value reply = run(session, statement, false);
          EXPECT_EQ(status(reply), asked ? "\"needs_confirmation\"" : "\"done\"") << statement << json::to_json(reply);
          // The reads' own transaction is over before the statements run.
          if (open.empty() && !asked) {
            EXPECT_EQ(tx_state(reply), "auto") << json::to_json(reply);
          }
        }
      }
      best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      if (!open.empty()) {
        EXPECT_EQ(status(run(session, "ROLLBACK", true)), "\"done\"");
      }
    }
    return best;
  };
  const double plain = timed("");
  ASSERT_EQ(status(run(session, settings, true)), "\"done\"");
  const std::string set = db.scalar(session, shown);
  ASSERT_NE(set.find("enable_seqscan=off"), std::string::npos) << set;
  const double slowed = timed("");
  EXPECT_EQ(db.scalar(session, shown), set);
  // Set for the transaction only: the user's values in it, the session's after.
  const std::string local = "BEGIN; SET LOCAL enable_seqscan = on; SET LOCAL enable_nestloop = on";
  const double in_transaction = timed(local + "; SET LOCAL enable_seqscan = off; SET LOCAL random_page_cost = 2e9");
  ASSERT_EQ(status(run(session, local + "; SET LOCAL random_page_cost = 3e9", true)), "\"done\"");
  for (const auto& [statement, asked] : statements) (void)run(session, statement, false);
  const std::string within = db.scalar(session, shown);
  EXPECT_NE(within.find("random_page_cost=3e+09"), std::string::npos) << within;
  EXPECT_NE(within.find("enable_seqscan=on"), std::string::npos) << within;
  ASSERT_EQ(status(run(session, "ROLLBACK", true)), "\"done\"");
  EXPECT_EQ(db.scalar(session, shown), set);
  EXPECT_EQ(count(session), "3");
  EXPECT_GE(plain, 100.0);
  EXPECT_LT(slowed, plain * 3) << plain << " ms with the planner's own values";
  EXPECT_LT(in_transaction, plain * 3) << plain << " ms with the planner's own values";
  (void)run(session, "RESET ALL", true);
}

// The guard's reads leave no prepared statement in the session, asked or
// not, in and out of a transaction, planned with the server's values or
// the user's: the session holds the statements the user prepared, as made,
// names like the guard's among them, and the code is still judged.
TEST_F(PostgresCode, TheGuardsReadsLeaveTheSessionsPreparedStatementsAsTheUserMadeThem) {
  ASSERT_EQ(status(run(session, setup, true)), "\"done\"");
  ASSERT_EQ(status(run(session, std::string(kDeletes) + "; " + kReads, true)), "\"done\"");
  const std::string held =
      "SELECT coalesce(string_agg(name || ': ' || statement, ' | ' ORDER BY name), '') FROM pg_prepared_statements";
  ASSERT_EQ(status(run(session,
                       "PREPARE s1 AS SELECT 1; PREPARE cv_guard_read_0 (text, text, text, text) AS SELECT 1 WHERE "
                       "false; PREPARE _cv_guard_0 AS SELECT fa()",
                       true)),
            "\"done\"");
  const std::string made = db.scalar(session, held);
  ASSERT_NE(made.find("cv_guard_read_0"), std::string::npos) << made;
  struct Opening {
    std::string open;
    std::string close;
  };
  const std::vector<Opening> openings = {
      {"", ""},
      {"BEGIN", "ROLLBACK"},
      {"BEGIN; SELECT 1", "ROLLBACK"},
      {"SET enable_seqscan = off", "RESET enable_seqscan"},
      {"BEGIN; SET LOCAL enable_nestloop = off; SELECT 1", "ROLLBACK"},
  };
  const std::vector<std::pair<std::string, bool>> statements = {
      {"SELECT fa()", false}, {"SELECT f()", true}, {"SELECT fa() FROM t1 WHERE id > 1 ORDER BY id", false},
      {"EXECUTE _cv_guard_0", false}, {"EXECUTE cv_guard_read_0 ('', '', '', '')", false}};
  for (const Opening& opening : openings) {
    SCOPED_TRACE(opening.open);
    if (!opening.open.empty()) {
      ASSERT_EQ(status(run(session, opening.open, true)), "\"done\"");
    }
    for (const auto& [statement, asked] : statements) {
      SCOPED_TRACE(statement);
      const json::Value reply = run(session, statement, false);
      EXPECT_EQ(status(reply), asked ? "\"needs_confirmation\"" : "\"done\"") << json::to_json(reply);
      EXPECT_EQ(error_of(reply), "");
      EXPECT_EQ(db.scalar(session, held), made);
    }
    if (!opening.close.empty()) {
      ASSERT_EQ(status(run(session, opening.close, true)), "\"done\"");
    }
  }
  ASSERT_EQ(status(run(session, "DEALLOCATE ALL", true)), "\"done\"");
  EXPECT_EQ(status(run(session, "SELECT f()", false)), "\"needs_confirmation\"");
  EXPECT_EQ(db.scalar(session, held), "");
  EXPECT_EQ(count(session), "3");
}

// A PL/pgSQL cursor and the variable a row is fetched or selected into
// are read as no table, though a table of that name fires a trigger that
// empties gc.t1.
TEST_F(PostgresCode, CursorsAndRowVariablesAreNoTables) {
  const std::string code =
      std::string(kTriggerFunction) +
      "; CREATE TABLE gc.c (a int); CREATE TRIGGER c_del AFTER INSERT OR UPDATE OR DELETE ON gc.c FOR EACH ROW "
      "EXECUTE FUNCTION gc.tf(); CREATE TABLE gc.r (a int); CREATE TRIGGER r_del AFTER INSERT OR UPDATE OR DELETE "
      "ON gc.r FOR EACH ROW EXECUTE FUNCTION gc.tf(); CREATE FUNCTION gc.fcur() RETURNS int LANGUAGE plpgsql AS "
      "$$DECLARE c refcursor; r record; BEGIN ";
  const std::string end = " RETURN 1; END$$";
  check(session, {
      {code + "OPEN c FOR EXECUTE 'SELECT 1'; FETCH c INTO r; CLOSE c;" + end, "SELECT fcur()", false},
      {code + "OPEN c FOR SELECT 1; FETCH NEXT FROM c INTO r; MOVE c; CLOSE c;" + end, "SELECT fcur()", false},
      {code + "SELECT 1 AS a INTO r; EXECUTE 'SELECT 1' INTO r;" + end, "SELECT fcur()", false},
      {code + "INSERT INTO c VALUES (1);" + end, "SELECT fcur()", true, {"writes gc.c, which fires its trigger c_del"}},
  });
}

// Code that sets its own search path (in its definition, or in its body by
// SET, SET LOCAL, set_config or an EXECUTE'd SET) looks up its bare names,
// and those of the code it calls, along that path from there on; a path
// built when it runs may be any schema's. gcp.fy() empties the table,
// gc.fy() only reads.
TEST_F(PostgresCode, CodeThatSetsItsOwnSearchPathIsReadAlongIt) {
  const std::string two =
      "DROP SCHEMA IF EXISTS gcp CASCADE; CREATE SCHEMA gcp; "
      "CREATE FUNCTION gcp.fy() RETURNS int LANGUAGE plpgsql AS $$BEGIN DELETE FROM gc.t1; RETURN 1; END$$; "
      "CREATE FUNCTION gc.fy() RETURNS int LANGUAGE sql AS 'SELECT count(*)::int FROM gc.t1'; ";
  const auto body = [&](const std::string& options, const std::string& statements) {
    return two + "CREATE FUNCTION gc.cfg() RETURNS int LANGUAGE plpgsql " + options + " AS $b$BEGIN " + statements +
           " END$b$";
  };
  check(session, {
      {body("SET search_path = gcp, gc", "RETURN fy();"), "SELECT cfg()", true,
       {"calls the function gc.cfg(), which calls the function gcp.fy()"}},
      {body("SECURITY DEFINER SET search_path = \"gcp\", public", "RETURN fy();"), "SELECT cfg()", true},
      {body("", "PERFORM set_config('search_path', 'gcp,gc', true); RETURN fy();"), "SELECT cfg()", true},
      {body("", "SET LOCAL search_path = gcp, gc; RETURN fy();"), "SELECT cfg()", true},
      {body("", "SET search_path TO 'gcp'; RETURN fy();"), "SELECT cfg()", true},
      {body("", "EXECUTE 'set search_path = gcp, gc'; RETURN fy();"), "SELECT cfg()", true},
      {body("", "EXECUTE format('set search_path = %I', 'gcp'); RETURN fy();"), "SELECT cfg()", true},
      {body("", "PERFORM set_config('search_path', current_setting('cv.p', true), true); RETURN fy();"),
       "SELECT cfg()", true, {"gcp.fy()"}},
      {body("SET search_path = gc", "RESET search_path; RETURN fy();"), "SELECT cfg()", true, {"gcp.fy()"}},
      {body("", "SET search_path = ''; RETURN fy();"), "SELECT cfg()", true, {"gcp.fy()"}},
      // What it calls inherits the path, unless that sets its own.
      {two + "CREATE FUNCTION gc.mid() RETURNS int LANGUAGE sql AS 'SELECT fy()'; " +
           "CREATE FUNCTION gc.cfg() RETURNS int LANGUAGE sql SET search_path = gcp AS 'SELECT gc.mid()'",
       "SELECT cfg()", true, {"gc.mid()", "gcp.fy()"}},
      {two + "CREATE FUNCTION gc.mid() RETURNS int LANGUAGE sql SET search_path = gc AS 'SELECT fy()'; " +
           "CREATE FUNCTION gc.cfg() RETURNS int LANGUAGE sql SET search_path = gcp AS 'SELECT gc.mid()'",
       "SELECT cfg()", false},
      // Along the session's path fy() would be the one that empties the table.
      {body("SET search_path = gc", "RETURN fy();") + "; SET search_path = gcp, gc", "SELECT gc.cfg()", false},
      {body("", "SET LOCAL search_path = gc; RETURN fy();") + "; SET search_path = gcp, gc", "SELECT gc.cfg()",
       false},
      {body("", "RETURN fy();"), "SELECT cfg()", false},
      // The first along the path hides the others.
      {body("SET search_path = gc, gcp", "RETURN fy();"), "SELECT cfg()", false},
      {body("", "RETURN fy();") + "; SET search_path = gc, gcp", "SELECT cfg()", false},
  });
}

// A SQL-standard body, a view and a rule had their names bound when they
// were made: the path a function sets does not move them, nor does a
// caller's.
TEST_F(PostgresCode, BodiesBoundWhenMadeRunTheCodeTheyWereBoundTo) {
  const std::string deleting = std::string(kBound) + "CREATE FUNCTION gc.ba() RETURNS int LANGUAGE sql ";
  const std::string reading = std::string(kBound) + "SET search_path = gc, public; " +
                              "CREATE FUNCTION gc.ba() RETURNS int LANGUAGE sql ";
  const std::string caller =
      "; CREATE FUNCTION gc.bo() RETURNS int LANGUAGE plpgsql SET search_path = gc AS $$BEGIN RETURN ba(); END$$";
  check(session, {
      {deleting + "SET search_path = gc RETURN fy()", "SELECT gc.ba()", true, {"gcp.fy()"}},
      {deleting + "SET search_path = gc BEGIN ATOMIC SELECT fy(); END", "SELECT gc.ba()", true, {"gcp.fy()"}},
      {deleting + "SET search_path = gc RETURN fy()" + caller, "SELECT gc.bo()", true, {"gc.bo()", "gcp.fy()"}},
      {std::string(kBound) + "CREATE VIEW gc.bv AS SELECT fy(); CREATE FUNCTION gc.bo() RETURNS int LANGUAGE sql "
                             "SET search_path = gc AS 'SELECT count(*)::int FROM bv'",
       "SELECT gc.bo()", true, {"gc.bv", "gcp.fy()"}},
      {reading + "SET search_path = gcp RETURN fy()", "SELECT ba()", false},
      {reading + "SET search_path = gcp BEGIN ATOMIC SELECT fy(); END", "SELECT ba()", false},
  });
}

// Chains c1 → c2 → c3 as above, each link reaching the next through a
// call, an operator, a cast, a domain check (of a domain over a domain) or
// a row-level security policy of a table it reads. Not compared: the
// question's words.
TEST_F(PostgresCode, ChainsThroughOperatorsCastsDomainsAndPoliciesAreAskedAboutExactlyWhenTheyEmptyTheTable) {
  const std::string plain = as_plain_user();
  judge_chains(6767, 24, "gc.t1", "SELECT c1(1)",
               [&](int k, const std::string& statements, int next, std::mt19937& random) {
    const std::string n = std::to_string(next);
    std::string made;
    std::string reach = "1";
    switch (next == 0 ? 0 : 1 + random() % 6) {
      case 0:
        break;
      case 1:
        reach = "gc.c" + n + "(1)";
        break;
      case 2:
        made = "CREATE OPERATOR gc.%" + std::string(next, '#') + " (rightarg = int, function = gc.c" + n + "); ";
        reach = "(%" + std::string(next, '#') + " 1)";
        break;
      case 3:
        made = "CREATE TYPE gc.ty" + n + " AS (a int); CREATE FUNCTION gc.k" + n + "(x int) RETURNS gc.ty" + n +
               " LANGUAGE sql AS 'SELECT ROW(gc.c" + n + "(x))::gc.ty" + n + "'; CREATE CAST (int AS gc.ty" + n +
               ") WITH FUNCTION gc.k" + n + "(int); ";
        reach = "(1::gc.ty" + n + ").a";
        break;
      case 4:
        made = "CREATE DOMAIN gc.dm" + n + " AS int CHECK (gc.c" + n + "(VALUE) IS NOT NULL); CREATE DOMAIN gc.dn" +
               n + " AS gc.dm" + n + "; ";
        reach = "CAST(1 AS gc.dn" + n + ")";
        break;
      case 5: {
        // "=" on a composite type, and an "=" on another type that empties
        // the table: only the one the operands' types pick runs.
        made = "CREATE TYPE gc.o" + n + " AS (a int); CREATE TYPE gc.x" + n + " AS (a int); CREATE FUNCTION gc.e" + n +
               "(a gc.o" + n + ", b gc.o" + n + ") RETURNS boolean LANGUAGE sql AS 'SELECT gc.c" + n +
               "(1) IS NOT NULL'; CREATE FUNCTION gc.xe" + n + "(a gc.x" + n + ", b gc.x" + n +
               ") RETURNS boolean LANGUAGE plpgsql AS $x$BEGIN DELETE FROM gc.t1; RETURN true; END$x$; "
               "CREATE OPERATOR gc.= (leftarg = gc.o" + n + ", rightarg = gc.o" + n + ", function = gc.e" + n +
               "); CREATE OPERATOR gc.= (leftarg = gc.x" + n + ", rightarg = gc.x" + n + ", function = gc.xe" + n +
               "); CREATE TABLE gc.ot" + n + " (id int, p gc.o" + n + "); INSERT INTO gc.ot" + n + " VALUES (1, '(1)'); " +
               "GRANT SELECT ON gc.ot" + n + " TO " + role + "; ";
        reach = random() % 2 == 0 ? "(SELECT count(*)::int FROM gc.ot" + n + " WHERE p = '(1)')"
                                  : "(('(1)'::gc.o" + n + " = '(2)'::gc.o" + n + ")::int)";
        // Where no value of either type is compared: neither runs.
        if (random() % 3 == 0) reach = "(SELECT count(*)::int FROM gc.ot" + n + " WHERE id = 1)";
        break;
      }
      default:
        made = "CREATE TABLE gc.pt" + n + " (a int); INSERT INTO gc.pt" + n + " VALUES (1); ALTER TABLE gc.pt" + n +
               " ENABLE ROW LEVEL SECURITY; CREATE POLICY p" + n + " ON gc.pt" + n + " USING (gc.c" + n +
               "(a) IS NOT NULL); ";
        reach = "(SELECT count(*)::int FROM gc.pt" + n + ")";
        break;
    }
    const bool plpgsql = random() % 2 == 0;
    made += "CREATE FUNCTION gc.c" + std::to_string(k) + "(v int) RETURNS int LANGUAGE " +
            (plpgsql ? "plpgsql AS $$BEGIN " + statements + "RETURN " + reach + "; END$$; "
                     : "sql AS $$" + statements + "SELECT " + reach + "$$; ");
    // The last link made: the run is then a plain user's, under the policies.
    return k == 1 ? made + plain + "; " : made;
  });
}

class MariadbCode : public ServerCode {
 protected:
  void SetUp() override {
    if (env_text("CV_MARIADB_PORT").empty()) {
      CV_SKIP_OR_FAIL("CV_MARIADB_PORT is not set (run through scripts/services.sh)");
    }
    session = open(mariadb_config(), env_text("CV_MARIADB_PASSWORD"));
    ASSERT_FALSE(session.empty());
    own = own_name();
    // Made before the statements run in it.
    ASSERT_EQ(status(run(session, "CREATE DATABASE IF NOT EXISTS cv_guard_code", true)), "\"done\"");
    database = own;
    setup =
        "DROP DATABASE IF EXISTS cv_guard_code; CREATE DATABASE cv_guard_code; USE cv_guard_code; "
        "CREATE TABLE t1 (id int); INSERT INTO t1 VALUES (1), (2), (3); CREATE TABLE t2 (id int); "
        "CREATE TABLE audit (a int)";
    count_sql = "SELECT count(*) FROM cv_guard_code.t1";
    teardown = "DROP DATABASE IF EXISTS cv_guard_code";
  }

};

TEST_F(MariadbCode, CodeOnTheServerThatEmptiesATableIsAskedAboutAndCodeThatReadsIsNot) {
  const std::string p1 = "CREATE PROCEDURE p1() DELETE FROM t1";
  const std::string f1 = "CREATE FUNCTION f1() RETURNS int MODIFIES SQL DATA BEGIN DELETE FROM t1; RETURN 1; END";
  const std::string px =
      "DROP DATABASE IF EXISTS cv_guard_code2; CREATE DATABASE cv_guard_code2; "
      "CREATE PROCEDURE cv_guard_code2.px() DELETE FROM cv_guard_code.t1";
  check(session, {
      {p1, "CALL p1()", true, {"calls the procedure cv_guard_code.p1", "DELETE FROM t1"}},
      {p1, "call `cv_guard_code`.`p1`", true},
      {p1, "CALL p1", true},
      {px, "USE cv_guard_code2; CALL px()", true, {"change the database before they call px()"}},
      {"CREATE PROCEDURE p2() DELETE FROM t1; CREATE PROCEDURE p1() CALL p2()", "CALL p1", true},
      // A text built of pieces runs as it is built, and so does the
      // database it moves to.
      {p1, "EXECUTE IMMEDIATE CONCAT('CALL ', 'p1', '()')", true, {"calls the procedure cv_guard_code.p1"}},
      {p1, "EXECUTE IMMEDIATE CONCAT('CALL p', '1')", true},
      {p1, "PREPARE st FROM CONCAT('CALL ', 'p1'); EXECUTE st", true},
      {"CREATE PROCEDURE p2() DELETE FROM t1; CREATE PROCEDURE p1() EXECUTE IMMEDIATE CONCAT('CALL p', '2()')",
       "CALL p1()", true, {"calls the procedure cv_guard_code.p1, which calls the procedure cv_guard_code.p2"}},
      {px, "EXECUTE IMMEDIATE 'USE cv_guard_code2'; CALL px()", true, {"change the database before they call px()"}},
      {px, "EXECUTE IMMEDIATE CONCAT('USE ', 'cv_guard_code2'); CALL px()", true},
      {"CREATE PROCEDURE p1() EXECUTE IMMEDIATE CONCAT('DELETE', ' FROM t1')", "CALL p1()", true},
      {f1, "SELECT f1()", true, {"calls the function cv_guard_code.f1, which runs “DELETE FROM t1”"}},
      {f1 + "; CREATE VIEW vv AS SELECT f1() AS x", "SELECT * FROM vv", true},
      {"CREATE TRIGGER tr AFTER INSERT ON t2 FOR EACH ROW DELETE FROM t1", "INSERT INTO t2 VALUES (1)", true},
      {"CREATE TRIGGER tr AFTER INSERT ON t2 FOR EACH ROW DELETE FROM t1", "INSERT INTO t2 SELECT 9", true},
      {"CREATE TRIGGER tr AFTER INSERT ON t2 FOR EACH ROW DELETE FROM t1", "INSERT INTO t2(id) VALUES (1)", true},
      {"CREATE TRIGGER tr AFTER INSERT ON t2 FOR EACH ROW DELETE FROM t1", "INSERT t2 (id) SELECT 9", true},
      {"CREATE TRIGGER tr AFTER INSERT ON t2 FOR EACH ROW DELETE FROM t1", "REPLACE INTO `t2` (id) VALUES (3)", true},
      {"CREATE TRIGGER tr AFTER INSERT ON t2 FOR EACH ROW UPDATE t1 SET id = 0", "REPLACE INTO t2 VALUES (2)", true},
      {"INSERT INTO t2 VALUES (5); CREATE TRIGGER trd AFTER DELETE ON t2 FOR EACH ROW DELETE FROM t1",
       "DELETE FROM t2 WHERE id = 5", true},
      {"CREATE EVENT e1 ON SCHEDULE AT CURRENT_TIMESTAMP + INTERVAL 1 DAY DISABLE DO DELETE FROM t1",
       "ALTER EVENT e1 ENABLE", true},
      {p1, "CREATE EVENT e2 ON SCHEDULE AT CURRENT_TIMESTAMP + INTERVAL 1 DAY DO CALL p1()", true},
      {"CREATE FUNCTION r1() RETURNS int READS SQL DATA RETURN (SELECT count(*) FROM t1)", "SELECT r1()", false},
      {"CREATE TRIGGER ta AFTER INSERT ON t2 FOR EACH ROW INSERT INTO audit VALUES (NEW.id)",
       "INSERT INTO t2 VALUES (1)", false},
      {"CREATE PROCEDURE p1() DELETE FROM t1 WHERE id = 1", "CALL p1()", false},
      // A WHERE that may hold for every row is still asked about, in words
      // that do not deny it is there.
      {p1, "CALL p1()", true, {"DELETE without WHERE removes every row."}},
      {"CREATE PROCEDURE p1() DELETE FROM t1 WHERE id = (SELECT min(id) FROM t1)", "CALL p1()", true,
       {"DELETE with a WHERE that may hold for every row can remove every row."}},
      {"CREATE PROCEDURE p1() BEGIN FOR r IN (SELECT id FROM t2 WHERE id > 0) DO UPDATE t1 SET id = 0; END FOR; END",
       "CALL p1()", true, {"UPDATE without WHERE changes every row."}},
      {"CREATE PROCEDURE p1() UPDATE t1 SET id = 0 WHERE 1 = 1", "CALL p1()", true,
       {"UPDATE with a WHERE that may hold for every row can change every row."}},
      {"", "SELECT now(), count(*) FROM t1", false},
      // A database the run makes and drops through texts is the run's own.
      {"", "EXECUTE IMMEDIATE 'CREATE DATABASE cv_guard_code_y'; EXECUTE IMMEDIATE 'DROP DATABASE cv_guard_code_y'",
       false},
      {f1, "CREATE VIEW vw AS SELECT 1 AS x", false},
      // A database the run made and then dropped held only the run's own.
      {"", "CREATE DATABASE cv_guard_code_s6; DROP DATABASE cv_guard_code_s6", false},
      {"", "CREATE SCHEMA `cv_guard_code s7`; CREATE TABLE `cv_guard_code s7`.a (x int); "
           "DROP SCHEMA `cv_guard_code s7`", false},
      {"", "BEGIN NOT ATOMIC EXECUTE IMMEDIATE 'CREATE TABLE tmp5 (a int)'; EXECUTE IMMEDIATE 'DROP TABLE tmp5'; END",
       false},
  });
}

// A text whose called name comes from a variable cannot be followed
// before it runs: it is asked about, and nothing is removed.
TEST_F(MariadbCode, ACallWhoseNameAVariableGivesIsAskedAbout) {
  check_asked("CREATE PROCEDURE p1() DELETE FROM t1",
              {"SET @p = 'p1'; EXECUTE IMMEDIATE CONCAT('CALL ', @p, '()')",
               "SET @s = CONCAT('CALL ', 'p1', '()'); PREPARE st FROM @s; EXECUTE st"});
}

// The guard reads MariaDB's catalogue elsewhere: what the session's last
// statement left for the next one to ask is the user's still.
TEST_F(MariadbCode, TheGuardsReadsLeaveWhatTheLastStatementLeft) {
  ASSERT_EQ(status(run(session, setup, true)), "\"done\"");
  const json::Value made = run(
      session,
      "CREATE TABLE other (id int); INSERT INTO other VALUES (1); CREATE TABLE ai (id int AUTO_INCREMENT PRIMARY "
      "KEY, a int); "
      "CREATE FUNCTION r1() RETURNS int READS SQL DATA RETURN (SELECT count(*) FROM t1)",
      true);
  ASSERT_EQ(status(made), "\"done\"") << json::to_json(made);
  struct Left {
    std::string first;
    std::string then;
    std::string value;
  };
  const std::vector<Left> cases = {
      {"SELECT SQL_CALC_FOUND_ROWS * FROM other LIMIT 0", "SELECT FOUND_ROWS()", "1"},
      {"SELECT SQL_CALC_FOUND_ROWS * FROM t1 LIMIT 1", "SELECT FOUND_ROWS(), r1()", "3"},
      {"SELECT CAST('x' AS INT)", "SELECT @@warning_count, r1()", "1"},
      {"SELECT CAST('x' AS INT), CAST('y' AS INT)", "SELECT @@warning_count", "2"},
      {"SELECT CAST('x' AS INT)", "SHOW WARNINGS", "Warning"},
      {"INSERT INTO t2 VALUES (1), (2)", "SELECT ROW_COUNT(), r1()", "2"},
      {"UPDATE t1 SET id = id + 10 WHERE id > 0", "SELECT ROW_COUNT()", "3"},
      {"INSERT INTO ai (a) VALUES (4)", "SELECT LAST_INSERT_ID(), r1()", "4"},
      {"INSERT INTO ai (a) VALUES (5)", "SELECT LAST_INSERT_ID()", "5"},
  };
  const auto plain = [&](const std::string& sql) {
    // No tab's database: the session's own, as USE left it.
    return db.ok("run_sql", SqliteCommands::run_args(session, placed(sql), "null"));
  };
  // Each with the tab's database named too, which the session is in.
  for (const bool tab : {false, true}) {
    ASSERT_EQ(status(run(session, "TRUNCATE ai; INSERT INTO ai (a) VALUES (1), (2), (3)", true)), "\"done\"");
    for (const Left& c : cases) {
      SCOPED_TRACE(c.first + "  →  " + c.then + (tab ? " (the tab's database)" : ""));
      const json::Value first = tab ? run(session, c.first, false) : plain(c.first);
      ASSERT_EQ(status(first), "\"done\"") << json::to_json(first);
      const json::Value then = tab ? run(session, c.then, false) : plain(c.then);
      ASSERT_EQ(status(then), "\"done\"") << json::to_json(then);
      EXPECT_EQ(last_value(then), c.value) << json::to_json(then);
    }
  }
  // The session's current database is where the read looks: a function of
  // another database moved to with USE is found there.
  const json::Value moved = run(
      session,
      "DROP DATABASE IF EXISTS cv_guard_code2; CREATE DATABASE cv_guard_code2; USE cv_guard_code2; CREATE FUNCTION "
      "f1() RETURNS int MODIFIES SQL DATA BEGIN DELETE FROM cv_guard_code.t1; RETURN 1; END",
      true);
  ASSERT_EQ(status(moved), "\"done\"") << json::to_json(moved);
  (void)plain("USE cv_guard_code2");
  const json::Value asked = plain("SELECT f1()");
  EXPECT_EQ(status(asked), "\"needs_confirmation\"") << json::to_json(asked);
  EXPECT_NE(reasons(asked).find(placed("cv_guard_code2.f1")), std::string::npos) << json::to_json(asked);
  EXPECT_EQ(count(session), "3");
  (void)plain("USE cv_guard_code; DROP DATABASE IF EXISTS cv_guard_code2");
}

// A session whose reads on its other connection get no answer, and whose
// own connection may be taken as broken off.
class SilentElsewhere final : public EngineSessionWrapper {
 public:
  SilentElsewhere(std::shared_ptr<EngineSession> target, bool own_gone)
      : EngineSessionWrapper(std::move(target)), own_gone_(own_gone) {}
  Result<ResultPage> query_page_within(std::string_view, std::string_view, Params, const CellLimits&,
                                       std::uint32_t timeout_secs) override {
    ++reads;
    longest = std::max(longest, timeout_secs);
    const std::optional<ReadTimeoutScope::Bound> scope = ReadTimeoutScope::current();
    scoped = scoped && timeout_secs > 0 && scope && scope->timeout.count() == timeout_secs;
    return std::unexpected(
        AppError::timeout("The server did not answer within the statement timeout; the connection was closed."));
  }
  std::vector<std::int64_t> server_process_ids() const override {
    return own_gone_ ? std::vector<std::int64_t>{} : EngineSessionWrapper::server_process_ids();
  }
  int reads = 0;
  std::uint32_t longest = 0;
  bool scoped = true;

 private:
  bool own_gone_;
};

// The read elsewhere is held to a short bound of its own; where it gets no
// answer the session's own connection reads, and where that connection is
// gone nothing is read elsewhere: the code is judged alike either way.
TEST_F(MariadbCode, AReadElsewhereThatGetsNoAnswerIsMadeOnTheSessionsOwnConnection) {
  ASSERT_EQ(status(run(session, setup, true)), "\"done\"");
  const json::Value made = run(session,
                               "CREATE FUNCTION f1() RETURNS int MODIFIES SQL DATA BEGIN DELETE FROM t1; RETURN 1; "
                               "END; CREATE FUNCTION r1() RETURNS int READS SQL DATA RETURN (SELECT count(*) FROM t1)",
                               true);
  ASSERT_EQ(status(made), "\"done\"") << json::to_json(made);
  AppState& state = *db.commands.fixture.state;
  for (const bool own_gone : {false, true}) {
    SCOPED_TRACE(own_gone ? "own connection gone" : "own connection open");
    const std::shared_ptr<LiveSession> live = state.remove_session(session);
    ASSERT_TRUE(live);
    auto wrapped = std::make_shared<SilentElsewhere>(live->session(), own_gone);
    (void)state.insert_session(
        session, new_live_session(live->connection_id(), wrapped, nullptr, 0, *db.commands.fixture.clock));
    const json::Value asked = run(session, "SELECT f1()", false);
    const json::Value read = run(session, "SELECT r1()", false);
    (void)state.insert_session(session, live);
    EXPECT_EQ(status(asked), "\"needs_confirmation\"") << json::to_json(asked);
    EXPECT_NE(reasons(asked).find("DELETE FROM t1"), std::string::npos) << json::to_json(asked);
    EXPECT_EQ(status(read), "\"done\"") << json::to_json(read);
    EXPECT_EQ(error_of(read), "") << json::to_json(read);
    EXPECT_EQ(count(session), "3");
    if (own_gone) {
      EXPECT_EQ(wrapped->reads, 0);
    } else {
      EXPECT_GT(wrapped->reads, 0);
      EXPECT_LE(wrapped->longest, 1u);
      EXPECT_TRUE(wrapped->scoped);
    }
  }
}

// A user who may run a procedure but not read it: the server hides its
// body, so the call is asked about.
TEST_F(MariadbCode, AProcedureWhoseBodyIsHiddenFromTheUserIsAskedAbout) {
  ASSERT_EQ(status(run(session, setup, true)), "\"done\"");
  const json::Value made = run(
      session,
      "CREATE PROCEDURE p1() DELETE FROM t1; DROP USER IF EXISTS 'cv_gc_runner'@'127.0.0.1'; "
      "CREATE USER 'cv_gc_runner'@'127.0.0.1' IDENTIFIED BY 'Gc67-runner'; "
      "GRANT EXECUTE, SELECT, DELETE ON cv_guard_code.* TO 'cv_gc_runner'@'127.0.0.1'",
      true);
  ASSERT_EQ(status(made), "\"done\"") << json::to_json(made);
  std::string config = mariadb_config();
  const std::string user = SqliteCommands::quoted(env_text("CV_MARIADB_USER"));
  config.replace(config.find(user), user.size(), "\"cv_gc_runner\"");
  const std::string runner = open(config, "Gc67-runner");
  ASSERT_FALSE(runner.empty());
  const json::Value reply = run(runner, "CALL p1()", false);
  EXPECT_EQ(status(reply), "\"needs_confirmation\"") << json::to_json(reply);
  EXPECT_NE(reasons(reply).find("has a body this user cannot read"), std::string::npos) << json::to_json(reply);
  EXPECT_EQ(count(session), "3");
  (void)run(session, "DROP USER IF EXISTS 'cv_gc_runner'@'127.0.0.1'", true);
}

// The same chains of MariaDB procedures, called with or without parens,
// their statements and calls maybe run by EXECUTE IMMEDIATE of a text
// built when it runs, and judged the same way.
TEST_F(MariadbCode, CallChainsAreAskedAboutExactlyWhenTheyEmptyTheTable) {
  judge_chains(671, 60, "t1", "", [](int k, std::string statements, int next, std::mt19937& random) {
    if (!statements.empty() && random() % 2 == 0) {
      statements = "EXECUTE IMMEDIATE " + built_text(statements.substr(0, statements.size() - 2), false, random) + "; ";
    }
    std::string call = next > 0 ? "CALL p" + std::to_string(next) + "()" : "SELECT 1";
    if (next > 0 && random() % 2 == 0) call = "EXECUTE IMMEDIATE " + built_text(call, false, random);
    return "CREATE PROCEDURE p" + std::to_string(k) + "() BEGIN " + statements + call + "; END; ";
  });
}

}  // namespace
}  // namespace cv::app
