// "Run all" of whole scripts through run_sql against the real servers of the
// test services: each statement reaches the server as the server's own
// command-line client would send it, so the objects the script defines
// exist and work afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "app/commands/query_test_util.hpp"
#include "core/catalogue.hpp"
#include "core/engine/engine.hpp"
#include "core/sql/split_statements.hpp"
#include "engines/mysql/factory.hpp"
#include "engines/mysql/mariadb_test_env.hpp"
#include "engines/postgres/factory.hpp"

namespace cv::app {
namespace {

using testing::SqliteCommands;

// A saved connection of `config` and a live session of it named `name`.
void open_session(SqliteCommands& db, const std::string& name, ConnectionDraft draft,
                  const ConnectRequest& request, EngineFactory& factory) {
  auto saved = db.commands.fixture.state->store()->insert_connection(draft, false, {});
  ASSERT_TRUE(saved) << saved.error().message;
  auto engine = factory.connect(request);
  ASSERT_TRUE(engine) << engine.error().message;
  auto& fixture = db.commands.fixture;
  fixture.state->insert_session(name, new_live_session(saved->id, *engine, nullptr, 0, *fixture.clock));
}

// Runs `sql` in the session and expects every statement to succeed.
const json::Value& expect_all_ran(const json::Value& reply, std::size_t statements) {
  const json::Value& outcomes = *reply.find("value")->find("outcomes");
  EXPECT_EQ(outcomes.as_array().size(), statements) << json::to_json(outcomes);
  for (const json::Value& outcome : outcomes.as_array()) {
    EXPECT_TRUE(outcome.find("error")->is_null()) << json::to_json(outcome);
  }
  return outcomes;
}

// A count field of a reply, which the reader may keep signed or not.
std::uint64_t count(const json::Value& object, std::string_view key) {
  return static_cast<std::uint64_t>(object.find(key)->as_double());
}

std::string first_row(const json::Value& outcome) {
  return json::to_json(outcome.find("result")->find("rows")->as_array().front());
}

class PgScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::optional<ConnectRequest> request = testing::pg_superuser_request();
    if (!request) {
      if (mysql::testing::in_ci()) FAIL() << "CV_PG_PORT is not set";
      GTEST_SKIP() << "CV_PG_PORT is not set (run through scripts/services.sh)";
    }
    ConnectionDraft draft;
    draft.name = "PG";
    draft.config = request->config;
    open_session(db, "pg", draft, *request, *postgres::make_postgres_factory(EngineKind::postgres));
  }
  void TearDown() override {
    if (auto live = db.commands.fixture.state->remove_session("pg")) (void)live->session()->close();
  }
  json::Value run(std::string_view sql) { return db.ok("run_sql", SqliteCommands::run_args("pg", sql)); }

  SqliteCommands db;
};

// Cut at its first inner ";", the function would reach the server broken,
// followed by a bare END that commits the open transaction.
TEST_F(PgScripts, StandardBodyRunsWholeInsideTheOpenTransaction) {
  const std::string name = "cv_split_add_" + std::to_string(::getpid());
  EXPECT_EQ(db.ok("transaction", R"({"sessionId":"pg","action":"begin"})"), json::Value("open"));
  const json::Value reply = run("CREATE OR REPLACE FUNCTION " + name +
                                "(a int, b int) RETURNS int LANGUAGE sql\n"
                                "BEGIN ATOMIC\n"
                                "  SELECT CASE WHEN a IS NULL THEN 0 ELSE a END + b;\n"
                                "END;\n"
                                "SELECT " + name + "(40, 2);");
  const json::Value& outcomes = expect_all_ran(reply, 2);
  ASSERT_EQ(outcomes.as_array().size(), 2u);
  EXPECT_EQ(first_row(outcomes.as_array()[1]), R"([{"kind":"number","value":"42"}])");
  EXPECT_EQ(*reply.find("value")->find("tx_state"), json::Value("open"));

  // Nothing was committed behind the user's back: the rollback takes the
  // function away again.
  EXPECT_EQ(db.ok("transaction", R"({"sessionId":"pg","action":"rollback"})"), json::Value("auto"));
  EXPECT_EQ(db.scalar("pg", "SELECT count(*) FROM pg_proc WHERE proname = '" + name + "'"), "0");
}

class MariaDbScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    CV_REQUIRE_MARIADB(found);
    env = *found;
    scratch.emplace(env, "script");
    ConnectionDraft draft;
    draft.name = "MariaDB";
    draft.config = mysql::testing::mariadb_request(env).config;
    draft.config.database = scratch->name();
    ConnectRequest request = mysql::testing::mariadb_request(env);
    request.config.database = scratch->name();
    open_session(db, "my", draft, request, *mysql::make_mysql_factory(EngineKind::mariadb));
  }
  void TearDown() override {
    if (auto live = db.commands.fixture.state->remove_session("my")) (void)live->session()->close();
  }
  json::Value run(std::string_view sql) { return db.ok("run_sql", SqliteCommands::run_args("my", sql)); }

  mysql::testing::MariaDbEnv env;
  std::optional<mysql::testing::ScratchDatabase> scratch;
  SqliteCommands db;
};

// A script in the form of a dump: executable comments, a partitioned table,
// routines and a trigger between DELIMITER lines, a compound statement.
TEST_F(MariaDbScripts, DumpStyleScriptRunsWhole) {
  const json::Value reply = run(R"sql(/*!40101 SET NAMES utf8mb4 */;
/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO' */;
CREATE TABLE t (a INT, b INT) /*!50100 PARTITION BY HASH (a) PARTITIONS 3 */;
DELIMITER ;;
CREATE DEFINER=CURRENT_USER PROCEDURE p(IN n INT)
BEGIN
  DECLARE i INT DEFAULT 0;
  WHILE i < n DO
    INSERT INTO t VALUES (i, 0);
    SET i = i + 1;
  END WHILE;
END ;;
/*!50003 CREATE*/ /*!50017 DEFINER=CURRENT_USER*/ /*!50003 TRIGGER tr BEFORE INSERT ON t FOR EACH ROW BEGIN
  IF NEW.b = 0 THEN SET NEW.b = NEW.a * 10; END IF;
END */;;
DELIMITER $$
CREATE FUNCTION f(x INT) RETURNS INT DETERMINISTIC
BEGIN
  FOR k IN 1..2 DO SET x = x + 1; END FOR;
  RETURN x;
END$$
DELIMITER ;
CALL p(3);
BEGIN NOT ATOMIC DECLARE j INT DEFAULT 5; INSERT INTO t VALUES (j, 0); END;
/*!40101 SET SQL_MODE=@OLD_SQL_MODE */;
SELECT COUNT(*), SUM(b), f(1) FROM t;
SELECT COUNT(*) FROM information_schema.partitions WHERE table_schema = DATABASE() AND table_name = 't';
)sql");
  const json::Value& outcomes = expect_all_ran(reply, 11);
  ASSERT_EQ(outcomes.as_array().size(), 11u);
  // Four rows, each given its b by the trigger, and the function's loop ran.
  EXPECT_EQ(first_row(outcomes.as_array()[9]),
            R"([{"kind":"number","value":"4"},{"kind":"number","value":"80"},{"kind":"number","value":"3"}])");
  // The partitioning inside the executable comment reached the server.
  EXPECT_EQ(first_row(outcomes.as_array()[10]), R"([{"kind":"number","value":"3"}])");
  EXPECT_EQ(db.scalar("my", "SELECT COUNT(*) FROM information_schema.routines WHERE routine_schema = DATABASE()"),
            "2");
  EXPECT_EQ(db.scalar("my", "SELECT COUNT(*) FROM information_schema.triggers WHERE trigger_schema = DATABASE()"),
            "1");
}

// Statements that a custom delimiter keeps together reach the server as one
// text, also after a byte-order mark, and each shows what it did, as the
// mariadb client shows them: its own outcome over its own text.
TEST_F(MariaDbScripts, SeveralStatementsBetweenCustomDelimitersRunAsOneText) {
  const std::string script = "\xEF\xBB\xBF" R"sql(DELIMITER $$
CREATE TABLE u (a INT); INSERT INTO u VALUES (1), (2)$$
SELECT 1 AS a; SELECT COUNT(*) AS b FROM u$$
DELIMITER ;
SELECT 3;
)sql";
  const json::Value reply = run(script);
  const json::Value& outcomes = expect_all_ran(reply, 5);
  ASSERT_EQ(outcomes.as_array().size(), 5u);
  struct Shown {
    std::uint32_t index;
    std::string_view text;
    std::string_view column;  // empty: a change
    std::string_view first_row;
    std::optional<std::uint64_t> affected;
  };
  const Shown shown[] = {
      {0, "CREATE TABLE u (a INT)", "", "", 0},
      {0, "INSERT INTO u VALUES (1), (2)", "", "", 2},
      {1, "SELECT 1 AS a", "a", R"([{"kind":"number","value":"1"}])", std::nullopt},
      {1, "SELECT COUNT(*) AS b FROM u", "b", R"([{"kind":"number","value":"2"}])", std::nullopt},
      {2, "SELECT 3", "3", R"([{"kind":"number","value":"3"}])", std::nullopt},
  };
  // The offsets count UTF-16 units, where the byte-order mark is one.
  const std::string_view text = std::string_view(script).substr(2);
  for (std::size_t i = 0; i < std::size(shown); ++i) {
    SCOPED_TRACE(shown[i].text);
    const json::Value& outcome = outcomes.as_array()[i];
    EXPECT_EQ(count(outcome, "index"), shown[i].index);
    const std::uint64_t from = count(outcome, "from");
    const std::uint64_t to = count(outcome, "to");
    EXPECT_EQ(text.substr(from, to - from), shown[i].text);
    const json::Value& result = *outcome.find("result");
    const json::Value& columns = *result.find("columns");
    if (shown[i].column.empty()) {
      EXPECT_TRUE(columns.as_array().empty());
      EXPECT_EQ(count(result, "affected"), *shown[i].affected);
    } else {
      ASSERT_EQ(columns.as_array().size(), 1u);
      EXPECT_EQ(columns.as_array()[0].find("name")->as_string(), shown[i].column);
      EXPECT_EQ(first_row(outcome), shown[i].first_row);
      EXPECT_TRUE(result.find("affected")->is_null());
    }
  }
}

// A statement of a delimited text that fails after earlier ones ran: what
// they did shows before the error, which stops the run; a routine whose body
// holds ";" stays one statement.
TEST_F(MariaDbScripts, AFailureInADelimitedTextShowsWhatRanBeforeIt) {
  const std::string script = R"sql(CREATE TABLE v (a INT);
DELIMITER //
CREATE PROCEDURE p() BEGIN INSERT INTO v VALUES (10); INSERT INTO v VALUES (20); END//
INSERT INTO v VALUES (1); SELECT bad_col FROM v//
SELECT 2//
)sql";
  const json::Value reply = run(script);
  const json::Value& outcomes = *reply.find("value")->find("outcomes");
  ASSERT_EQ(outcomes.as_array().size(), 4u) << json::to_json(outcomes);
  const json::Value& routine = outcomes.as_array()[1];
  EXPECT_TRUE(routine.find("error")->is_null()) << json::to_json(routine);
  const json::Value& insert = outcomes.as_array()[2];
  EXPECT_TRUE(insert.find("error")->is_null()) << json::to_json(insert);
  EXPECT_EQ(count(*insert.find("result"), "affected"), 1u);
  const json::Value& failed = outcomes.as_array()[3];
  ASSERT_FALSE(failed.find("error")->is_null());
  EXPECT_THAT(failed.find("error")->find("message")->as_string(), ::testing::HasSubstr("bad_col"));
  const std::uint64_t from = count(failed, "from");
  const std::uint64_t to = count(failed, "to");
  EXPECT_EQ(std::string_view(script).substr(from, to - from), "SELECT bad_col FROM v");
  EXPECT_EQ(db.scalar("my", "SELECT COUNT(*) FROM v"), "1");
  run("CALL p()");
  EXPECT_EQ(db.scalar("my", "SELECT COUNT(*) FROM v"), "3");
}

// A CALL of a procedure that returns two result sets shows both, each under
// the CALL's own text, alone, inside a delimited text and prepared; the
// statement after it keeps its own result.
TEST_F(MariaDbScripts, EachResultOfACallShowsUnderTheCall) {
  const std::string script = R"sql(DELIMITER //
CREATE PROCEDURE two() BEGIN SELECT 1 AS a; SELECT 2 AS b; END//
CALL two(); SELECT 3 AS c//
CREATE PROCEDURE none() BEGIN DO 1; END//
CALL none(); SELECT 4 AS d//
DELIMITER ;
CALL two();
SELECT 5 AS e;
PREPARE s FROM 'CALL two()';
EXECUTE s;
)sql";
  const json::Value reply = run(script);
  const json::Value& outcomes = expect_all_ran(reply, 13);
  ASSERT_EQ(outcomes.as_array().size(), 13u);
  struct Shown {
    std::string_view text;
    std::string_view column;  // empty: no result set
    std::string_view first_row;
  };
  const Shown shown[] = {
      {"CREATE PROCEDURE two() BEGIN SELECT 1 AS a; SELECT 2 AS b; END", "", ""},
      {"CALL two()", "a", R"([{"kind":"number","value":"1"}])"},
      {"CALL two()", "b", R"([{"kind":"number","value":"2"}])"},
      {"SELECT 3 AS c", "c", R"([{"kind":"number","value":"3"}])"},
      {"CREATE PROCEDURE none() BEGIN DO 1; END", "", ""},
      {"CALL none()", "", ""},
      {"SELECT 4 AS d", "d", R"([{"kind":"number","value":"4"}])"},
      {"CALL two()", "a", R"([{"kind":"number","value":"1"}])"},
      {"CALL two()", "b", R"([{"kind":"number","value":"2"}])"},
      {"SELECT 5 AS e", "e", R"([{"kind":"number","value":"5"}])"},
      {"PREPARE s FROM 'CALL two()'", "", ""},
      {"EXECUTE s", "a", R"([{"kind":"number","value":"1"}])"},
      {"EXECUTE s", "b", R"([{"kind":"number","value":"2"}])"},
  };
  for (std::size_t i = 0; i < std::size(shown); ++i) {
    SCOPED_TRACE(i);
    const json::Value& outcome = outcomes.as_array()[i];
    const std::uint64_t from = count(outcome, "from");
    const std::uint64_t to = count(outcome, "to");
    EXPECT_EQ(std::string_view(script).substr(from, to - from), shown[i].text);
    const json::Value& columns = *outcome.find("result")->find("columns");
    if (shown[i].column.empty()) {
      EXPECT_TRUE(columns.as_array().empty()) << json::to_json(outcome);
      continue;
    }
    ASSERT_EQ(columns.as_array().size(), 1u) << json::to_json(outcome);
    EXPECT_EQ(columns.as_array()[0].find("name")->as_string(), shown[i].column);
    EXPECT_EQ(first_row(outcome), shown[i].first_row);
  }
}

// The editor's analysis of a script, written straight into the reply, says
// what the analysis lists: for scripts of client commands and for large
// ones, denser than the room the reply starts with.
TEST(AnalyzeSql, AnswersTheAnalysisOfTheWholeScript) {
  SqliteCommands db;
  std::string dense;
  for (int i = 0; i < 30000; ++i) dense += "1;";
  std::string lines;
  for (int i = 0; i < 20000; ++i) lines += "SELECT 'caf\xC3\xA9' + ?;\n";
  const std::pair<std::string, Flavor> scripts[] = {
      {"DELIMITER $$\nCREATE PROCEDURE p() BEGIN SELECT 1; END$$\nDELIMITER ;\n/*!50001 DROP TABLE x */;", Flavor::mysql},
      {dense, Flavor::postgres},
      {lines, Flavor::mysql},
      {"-- nothing\n", Flavor::postgres},
  };
  for (const auto& [script, flavor] : scripts) {
    SCOPED_TRACE(script.substr(0, 40));
    const CommandOutcome outcome =
        db.commands.call("analyze_sql", R"({"sql":)" + SqliteCommands::quoted(script) + R"(,"flavor":")" +
                                            std::string(flavor_name(flavor)) + R"("})");
    ASSERT_TRUE(outcome.ok) << outcome.json;
    EXPECT_EQ(outcome.json, json::to_json(analyze_statements(script, flavor)));
  }
}

}  // namespace
}  // namespace cv::app
