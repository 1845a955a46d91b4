// The destructive question over real PostgreSQL, MariaDB, SQLite, DuckDB
// and Redis sessions and the search-cluster stand-in: a statement that
// removes a table or every row through a text it runs (a DO block, EXECUTE,
// PREPARE, dblink, one built at run time), through a WHERE or a MERGE's ON
// that holds for every row, a versioned comment an older server skips, a
// table replaced or its tablespace discarded, a type change that replaces,
// rounds or cuts every value, or through a script that cannot be read or that deletes
// keys it finds is asked about before anything reaches the server. A
// versioned comment is read as the session's server reads it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/query_test_util.hpp"
#include "core/testing/latency_proxy.hpp"
#include "core/testing/service_test_env.hpp"
#include "tests/fakes/es_fake.hpp"

namespace cv::app {
namespace {

using ::cv::testing::env_text;
using testing::SqliteCommands;

struct Server {
  const char* name;
  // Null for an engine that runs in the process.
  const char* port_variable;
  // The connection's config as JSON and its password, from the environment.
  std::string (*config)();
  std::string (*password)();
  // Creates the table `keepme` with three rows, dropping what a case left.
  const char* setup;
  const char* count;
  // "{port}" stands for the server's port.
  std::vector<std::string> cases;
  // A shell command run once first, as another client of the server.
  const char* other_client = nullptr;
  // Statements that empty the table: asked about first, then, confirmed,
  // they remove every row.
  std::vector<std::string> emptying = {};
  // Statements that remove one row (id 1): they run with no question.
  std::vector<std::string> filtering = {};
  // Statements that keep every row as it was: they run with no question.
  std::vector<std::string> keeping = {};
};

// Named so in test names, not by its bytes.
void PrintTo(const Server& value, std::ostream* out) { *out << value.name; }

std::string postgres_config() {
  return R"({"engine":"postgres","host":"127.0.0.1","port":)" + env_text("CV_PG_PORT") +
         R"(,"database":"postgres","username":"postgres","ssl_mode":"disable","connect_timeout_secs":10})";
}

std::string mariadb_config() {
  return R"({"engine":"mariadb","host":)" + SqliteCommands::quoted(env_text("CV_MARIADB_HOST")) +
         R"(,"port":)" + env_text("CV_MARIADB_PORT") + R"(,"database":"","username":)" +
         SqliteCommands::quoted(env_text("CV_MARIADB_USER")) +
         R"(,"ssl_mode":"disable","connect_timeout_secs":10})";
}

std::string redis_config() {
  return R"({"engine":"redis","host":"127.0.0.1","port":)" + env_text("CV_REDIS_PORT") +
         R"(,"database":"4","username":"","ssl_mode":"disable","connect_timeout_secs":10})";
}

// A database file of this test process, made anew by each run's setup.
std::filesystem::path database_file(const char* extension) {
  return std::filesystem::temp_directory_path() /
         ("cv_guard_" + std::to_string(::getpid()) + extension);
}

std::string file_config(const char* engine, const char* extension) {
  const std::filesystem::path path = database_file(extension);
  return std::string(R"({"engine":")") + engine + R"(","host":"","port":0,"database":)" +
         SqliteCommands::quoted(path.string()) +
         R"(,"username":"","ssl_mode":"disable","connect_timeout_secs":10})";
}

std::string sqlite_config() { return file_config("sqlite", ".sqlite"); }
std::string duckdb_config() { return file_config("duckdb", ".duckdb"); }

std::string with_port(std::string text, const std::string& port) {
  for (std::size_t at; (at = text.find("{port}")) != std::string::npos;) text.replace(at, 6, port);
  return text;
}

std::string no_password() { return ""; }
std::string mariadb_password() { return env_text("CV_MARIADB_PASSWORD"); }

class DestructiveGuard : public ::testing::TestWithParam<Server> {
 protected:
  std::string open() {
    const Server& server = GetParam();
    json::Value saved = db.ok(
        "save_connection",
        R"({"draft":{"name":"Guarded","folder_id":null,"environment":"Local","favorite":false,)"
        R"("config":)" +
            server.config() + R"(,"password":{"action":"set","value":)" +
            SqliteCommands::quoted(server.password()) + R"(},"ssh_secrets":[]}})");
    const json::Value* id = saved.find("id");
    if (id == nullptr) return {};
    return db.open(id->as_string());
  }

  SqliteCommands db;
};

TEST_P(DestructiveGuard, ATableOrEveryRowRemovedOneStepAwayIsAskedFirst) {
  const Server& server = GetParam();
  if (server.port_variable != nullptr && env_text(server.port_variable).empty()) {
    CV_SKIP_OR_FAIL(server.port_variable << " is not set (run through scripts/services.sh)");
  }
  const std::string port = server.port_variable != nullptr ? env_text(server.port_variable) : "";
  if (server.other_client != nullptr) ASSERT_EQ(std::system(server.other_client), 0) << server.other_client;
  const std::string session = open();
  ASSERT_FALSE(session.empty());
  std::vector<std::pair<std::string, bool>> statements;
  for (const std::string& written : server.cases) statements.emplace_back(written, false);
  for (const std::string& written : server.emptying) statements.emplace_back(written, true);
  for (const auto& [written, empties] : statements) {
    const std::string statement = with_port(written, port);
    SCOPED_TRACE(statement);
    json::Value ready =
        db.ok("run_sql", SqliteCommands::run_args(session, server.setup, R"({"acknowledged":true})"));
    ASSERT_EQ(json::to_json(*ready.find("status")), "\"done\"") << json::to_json(ready);
    ASSERT_EQ(db.scalar(session, server.count), "3");

    json::Value reply = db.ok("run_sql", SqliteCommands::run_args(session, statement));
    EXPECT_EQ(json::to_json(*reply.find("status")), "\"needs_confirmation\"") << json::to_json(reply);
    const json::Value* request = reply.find("request");
    if (request != nullptr) {
      EXPECT_EQ(json::to_json(*request->find("title")), "\"Run a destructive statement?\"");
    }
    // Nothing ran: the table is there with its rows.
    EXPECT_EQ(db.scalar(session, server.count), "3");
    if (!empties) continue;
    // Confirmed, it runs and removes every row.
    json::Value ran =
        db.ok("run_sql", SqliteCommands::run_args(session, statement, R"({"acknowledged":true})"));
    EXPECT_EQ(json::to_json(*ran.find("status")), "\"done\"") << json::to_json(ran);
    EXPECT_EQ(db.scalar(session, server.count), "0");
  }
  // Statements that run with no question and leave `left` rows.
  const auto run_unasked = [&](const std::vector<std::string>& unasked, const char* left) {
    for (const std::string& statement : unasked) {
      SCOPED_TRACE(statement);
      json::Value ready =
          db.ok("run_sql", SqliteCommands::run_args(session, server.setup, R"({"acknowledged":true})"));
      ASSERT_EQ(db.scalar(session, server.count), "3") << json::to_json(ready);
      json::Value ran = db.ok("run_sql", SqliteCommands::run_args(session, statement));
      EXPECT_EQ(json::to_json(*ran.find("status")), "\"done\"") << json::to_json(ran);
      EXPECT_EQ(db.scalar(session, server.count), left);
    }
  };
  run_unasked(server.filtering, "2");
  run_unasked(server.keeping, "3");
  (void)db.commands.call("disconnect", R"({"sessionId":")" + session + R"("})");
  if (server.port_variable == nullptr) {
    std::error_code ignored;
    for (const char* extension : {".sqlite", ".duckdb", ".duckdb.wal"}) {
      std::filesystem::remove(database_file(extension), ignored);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    RealServers, DestructiveGuard,
    ::testing::Values(
        Server{"PostgreSQL",
               "CV_PG_PORT",
               &postgres_config,
               &no_password,
               "CREATE EXTENSION IF NOT EXISTS dblink; "
               "DROP TABLE IF EXISTS guard_keepme; CREATE TABLE guard_keepme (id int); "
               "INSERT INTO guard_keepme VALUES (1), (2), (3)",
               "SELECT count(*) FROM guard_keepme",
               {"DO $$BEGIN EXECUTE 'DROP TABLE guard_keepme'; END$$",
                "DO $$BEGIN EXECUTE 'TRUNCATE guard_keepme'; END$$",
                "DO $$BEGIN DELETE FROM guard_keepme; END$$",
                "DO $$BEGIN EXECUTE format('DELETE FROM %I', 'guard_keepme'); END$$",
                "DO $$BEGIN EXECUTE 'DROP TABLE ' || quote_ident('guard_keepme'); END$$",
                "PREPARE guard_d AS DELETE FROM guard_keepme; EXECUTE guard_d; DEALLOCATE guard_d",
                "DELETE FROM guard_keepme WHERE true",
                "DELETE FROM guard_keepme WHERE 1=1",
                "UPDATE guard_keepme SET id = NULL WHERE 'a' = 'a'",
                "DELETE FROM guard_keepme WHERE 1 < 2",
                "DELETE FROM guard_keepme WHERE 2>1",
                "DELETE FROM guard_keepme WHERE id = id",
                "DELETE FROM guard_keepme WHERE EXISTS (SELECT 1)",
                "UPDATE guard_keepme SET id = NULL WHERE 1 < 2",
                "MERGE INTO guard_keepme k USING (SELECT 1) s ON true WHEN MATCHED THEN DELETE",
                "WITH s AS (SELECT 1) MERGE INTO guard_keepme k USING s ON true "
                "WHEN MATCHED THEN DELETE",
                "MERGE INTO guard_keepme k USING guard_keepme s ON k.id = s.id "
                "WHEN MATCHED THEN DELETE",
                "ALTER TABLE guard_keepme ALTER COLUMN id TYPE int USING NULL",
                "ALTER TABLE guard_keepme ALTER id SET DATA TYPE bigint USING 0",
                "UPDATE guard_keepme SET id = NULL WHERE EXISTS (VALUES (1))",
                "ALTER TABLE guard_keepme ALTER id TYPE int USING NULLIF(id, id)",
                "ALTER TABLE guard_keepme ALTER id TYPE int USING 0 * id",
                "select dblink_exec('host=127.0.0.1 port={port} dbname=postgres user=postgres', "
                "'DELETE FROM guard_keepme')",
                // Conditions not seen to pick rows, and values not kept.
                "DELETE FROM guard_keepme WHERE greatest(id, id) = id",
                "DELETE FROM guard_keepme WHERE CASE WHEN id > 0 THEN true ELSE true END",
                "DELETE FROM guard_keepme WHERE ctid IN (SELECT ctid FROM guard_keepme)",
                "MERGE INTO guard_keepme k USING (SELECT max(id) m FROM guard_keepme) s ON k.id <= s.m "
                "WHEN MATCHED THEN DELETE",
                "MERGE INTO guard_keepme k USING (SELECT 1) s(x) ON s.x = 1 WHEN MATCHED THEN DELETE",
                "ALTER TABLE guard_keepme ALTER id TYPE text USING repeat(id::text, 0)",
                "ALTER TABLE guard_keepme ALTER id TYPE text USING md5(id::text)",
                "SELECT lo_unlink(oid) FROM pg_largeobject_metadata WHERE false"},
               nullptr,
               // Conditions judged by their value.
               {"DELETE FROM guard_keepme WHERE 1 IN (1)",
                "DELETE FROM guard_keepme WHERE 1 BETWEEN 0 AND 2",
                "DELETE FROM guard_keepme WHERE NULL IS NULL",
                "DELETE FROM guard_keepme WHERE (id) = (id)",
                "DELETE FROM guard_keepme WHERE 'b' > 'a'",
                "DELETE FROM guard_keepme WHERE 1::int = 1",
                "DELETE FROM guard_keepme WHERE COALESCE(1, 0) = 1",
                "DELETE FROM guard_keepme WHERE id = 1 OR NOT id = 1",
                "MERGE INTO guard_keepme k USING (VALUES (1)) s(x) ON true WHEN MATCHED THEN DELETE",
                "MERGE INTO guard_keepme k USING generate_series(1, 1) s ON true "
                "WHEN MATCHED THEN DELETE",
                "MERGE INTO guard_keepme k USING (SELECT 1) s ON 1 IN (1) WHEN MATCHED THEN DELETE",
                "DELETE FROM guard_keepme WHERE EXISTS (SELECT * FROM guard_keepme)",
                "DELETE FROM guard_keepme WHERE id = ANY(SELECT id FROM guard_keepme)",
                "DELETE FROM guard_keepme WHERE id * 1 = id",
                "DELETE FROM guard_keepme WHERE id::text || '' = id::text",
                "DELETE FROM guard_keepme WHERE id + 1 > id",
                "DELETE FROM guard_keepme WHERE id > 0 OR id <= 0",
                "DELETE FROM guard_keepme k USING guard_keepme k2 WHERE k.id = k2.id",
                "MERGE INTO guard_keepme k USING (TABLE guard_keepme) s ON s.id = k.id WHEN MATCHED THEN DELETE"},
               // The everyday statements that pick rows.
               {"DELETE FROM guard_keepme WHERE id = 1", "DELETE FROM guard_keepme WHERE id IN (1, 7)",
                "DELETE FROM guard_keepme WHERE id < 2 OR id > 3", "DELETE FROM guard_keepme k WHERE k.id <= 1",
                "MERGE INTO guard_keepme k USING (VALUES (1)) s(x) ON k.id = s.x WHEN MATCHED THEN DELETE"}},
        Server{"MariaDB",
               "CV_MARIADB_PORT",
               &mariadb_config,
               &mariadb_password,
               "CREATE DATABASE IF NOT EXISTS cv_guard; DROP TABLE IF EXISTS cv_guard.keepme; "
               "CREATE TABLE cv_guard.keepme (id int); "
               "INSERT INTO cv_guard.keepme VALUES (1), (2), (3)",
               "SELECT count(*) FROM cv_guard.keepme",
               {"PREPARE s FROM 'DROP TABLE cv_guard.keepme'; EXECUTE s",
                "EXECUTE IMMEDIATE 'DROP TABLE cv_guard.keepme'",
                "EXECUTE IMMEDIATE CONCAT('DELETE FROM ', 'cv_guard.keepme')",
                "DELETE FROM cv_guard.keepme WHERE 1",
                "DELETE FROM cv_guard.keepme WHERE true",
                "SET @q = 'DELETE FROM cv_guard.keepme'; PREPARE s FROM @q; EXECUTE s",
                "SET @q = 'DROP TABLE cv_guard.keepme'; EXECUTE IMMEDIATE @q",
                // Comments of a version above the server's are skipped by it.
                "/*!99999 x */ DELETE FROM cv_guard.keepme",
                "/*!99999 SELECT 1 */ TRUNCATE cv_guard.keepme",
                "/*M!999999 x */ DELETE FROM cv_guard.keepme",
                "CREATE OR REPLACE TABLE cv_guard.keepme (a int)",
                "CREATE OR REPLACE TABLE cv_guard.keepme AS SELECT 1 AS a",
                "ANALYZE FORMAT=JSON DELETE FROM cv_guard.keepme",
                "ALTER TABLE cv_guard.keepme DISCARD TABLESPACE",
                "DELETE FROM cv_guard.keepme WHERE 1<2",
                "DELETE FROM cv_guard.keepme WHERE id=id",
                "DELETE FROM cv_guard.keepme WHERE EXISTS (SELECT 1)",
                "ALTER IGNORE TABLE cv_guard.keepme ADD UNIQUE (id)",
                "ALTER TABLE cv_guard.keepme TRUNCATE PARTITION ALL",
                "CREATE OR REPLACE SEQUENCE cv_guard.keepme",
                "DELETE FROM cv_guard.keepme WHERE id + 1 > id",
                "DELETE FROM cv_guard.keepme WHERE id = 1 || 1",
                "ALTER TABLE cv_guard.keepme ENGINE=BLACKHOLE",
                "ALTER TABLE cv_guard.keepme COMMENT 'x', ENGINE = BLACKHOLE",
                "ALTER TABLE cv_guard.keepme EXCHANGE PARTITION p0 WITH TABLE cv_guard.ex67"},
               nullptr,
               {"DELETE FROM cv_guard.keepme WHERE 1 IN (1)",
                "DELETE FROM cv_guard.keepme WHERE 1 BETWEEN 0 AND 2",
                "DELETE FROM cv_guard.keepme WHERE 'b' > 'a'",
                "DELETE FROM cv_guard.keepme WHERE NULL IS NULL",
                "DELETE FROM cv_guard.keepme WHERE EXISTS (SELECT 1 FROM DUAL)",
                "DELETE FROM cv_guard.keepme WHERE EXISTS (SELECT * FROM cv_guard.keepme)",
                "DELETE FROM cv_guard.keepme WHERE id IN (SELECT id FROM cv_guard.keepme)",
                "DELETE FROM cv_guard.keepme WHERE id + 0 = id",
                // The server skips these comments: no WHERE is left.
                "DELETE FROM cv_guard.keepme /*!99999 WHERE id = 1 */",
                "DELETE FROM cv_guard.keepme /*M!999999 WHERE id = 1 */",
                // Rows that fit no partition are dropped.
                "ALTER IGNORE TABLE cv_guard.keepme PARTITION BY LIST (id) (PARTITION p0 VALUES IN (0))"},
               // The server runs these comments: the WHERE filters.
               {"DELETE FROM cv_guard.keepme /*!100000 WHERE id = 1 */",
                "DELETE FROM cv_guard.keepme /*M!100000 WHERE id = 1 */",
                "DELETE FROM cv_guard.keepme WHERE id = 1 /*!99999 OR 1 */",
                "DELETE FROM cv_guard.keepme WHERE id = 1 && id < 5", "DELETE FROM cv_guard.keepme WHERE id <=> 1"}},
        Server{"SQLite",
               nullptr,
               &sqlite_config,
               &no_password,
               "DROP TABLE IF EXISTS keepme; CREATE TABLE keepme (id int); "
               "INSERT INTO keepme VALUES (1), (2), (3)",
               "SELECT count(*) FROM keepme",
               {"DELETE FROM keepme WHERE 1<2", "DELETE FROM keepme WHERE id=id",
                "UPDATE keepme SET id = NULL WHERE 1<2",
                "DELETE FROM keepme WHERE EXISTS (SELECT 1)"},
               nullptr,
               {"DELETE FROM keepme WHERE 1 IN (1)", "DELETE FROM keepme WHERE id IS id",
                "DELETE FROM keepme WHERE 'b' > 'a'", "DELETE FROM keepme WHERE 1 BETWEEN 0 AND 2",
                "DELETE FROM keepme WHERE id IN (SELECT id FROM keepme)", "DELETE FROM keepme WHERE id + 0 = id",
                // A blob sorts after every text; a value is never itself plus one.
                "DELETE FROM keepme WHERE x'00' > 'zzz'", "DELETE FROM keepme WHERE id IS NOT id + 1",
                "DELETE FROM keepme WHERE rowid IN (SELECT rowid FROM keepme)",
                "DELETE FROM keepme WHERE id + 1 > id"},
               {"DELETE FROM keepme WHERE id = 1", "DELETE FROM keepme WHERE id == 1",
                "DELETE FROM keepme WHERE id IN (1, 9)", "DELETE FROM keepme WHERE id < 2 OR id > 3"}},
        Server{"DuckDB",
               nullptr,
               &duckdb_config,
               &no_password,
               "DROP TABLE IF EXISTS keepme; CREATE TABLE keepme (id int); "
               "INSERT INTO keepme VALUES (1), (2), (3)",
               "SELECT count(*) FROM keepme",
               {"CREATE OR REPLACE TABLE keepme AS SELECT 1 AS a",
                "CREATE OR REPLACE TABLE keepme (a int)", "DELETE FROM keepme WHERE 1<2",
                "UPDATE keepme SET id = NULL WHERE 1<2",
                "ALTER TABLE keepme ALTER id TYPE bigint USING NULL",
                "ALTER TABLE keepme ALTER id TYPE bigint USING 0 * id",
                "ALTER TABLE keepme ALTER id TYPE text USING repeat(id::text, 0)",
                "ALTER TABLE keepme ALTER id TYPE text USING md5(id::text)",
                "MERGE INTO keepme k USING (FROM keepme) s ON s.id = k.id WHEN MATCHED THEN DELETE"},
               nullptr,
               {"DELETE FROM keepme WHERE 1 IN (1)", "DELETE FROM keepme WHERE NULL IS NULL",
                "DELETE FROM keepme WHERE EXISTS (SELECT * FROM keepme)", "DELETE FROM keepme WHERE id * 1 = id",
                "DELETE FROM keepme USING keepme k2 WHERE keepme.id = k2.id",
                "DELETE FROM keepme WHERE rowid IN (SELECT rowid FROM keepme)",
                "DELETE FROM keepme WHERE id + 1 > id"},
               {"DELETE FROM keepme WHERE id = 1", "DELETE FROM keepme WHERE id < 2 OR id > 3"},
               // The column's type is read from the database: a widening.
               {"ALTER TABLE keepme ALTER id TYPE bigint", "ALTER TABLE keepme ALTER COLUMN id TYPE double"}},
        // The script that deletes the key is loaded by another client, the
        // function by the setup (a function's name may be loaded again with
        // another body by anyone).
        Server{"Redis",
               "CV_REDIS_PORT",
               &redis_config,
               &no_password,
               "SET cv_guard_keep 3\n"
               "FUNCTION LOAD REPLACE \"#!lua name=cv_guard\\nredis.register_function('cv_guard_wipe', "
               "function() return redis.call('DEL', 'cv_guard_keep') end)\"",
               "GET cv_guard_keep",
               {"EVALSHA bd76093d415112d201fc066ad5066a668ff937d0 0", "FCALL cv_guard_wipe 0",
                // The command a script calls is named through a value.
                "EVAL \"return redis.call(ARGV[1], KEYS[1])\" 1 cv_guard_keep DEL",
                "EVAL \"return redis.call('D'..'EL', 'cv_guard_keep')\" 0",
                "EVAL \"local c = 'del' return redis.call(c, 'cv_guard_keep')\" 0",
                // The call made under another name, and keys the script finds.
                "EVAL \"local r = redis; return r.call('DEL', 'cv_guard_keep')\" 0",
                "EVAL \"return redis['call']('DEL', 'cv_guard_keep')\" 0",
                "EVAL \"local ks = redis.call('scan', '0', 'match', 'cv_guard_*', 'count', '1000')[2] "
                "for i = 1, #ks do redis.call('unlink', ks[i]) end\" 0",
                // The server table reached with blanks around the dot, or
                // through the globals; keys found and expired, taken, moved or
                // renamed.
                "EVAL \"return redis . call('FLUSHDB')\" 0", "EVAL \"return _G['redis'].call('FLUSHDB')\" 0",
                "EVAL \"return rawget(_G, 'redis').call('FLUSHDB')\" 0",
                "EVAL \"local ks = redis.call('SCAN', 0, 'MATCH', 'cv_guard_*', 'COUNT', 1000)[2] "
                "for i = 1, #ks do redis.call('PEXPIREAT', ks[i], 1) end\" 0",
                "EVAL \"local ks = redis.call('SCAN', 0, 'MATCH', 'cv_guard_*', 'COUNT', 1000)[2] "
                "for i = 1, #ks do redis.call('GETDEL', ks[i]) end\" 0",
                "EVAL \"local ks = redis.call('SCAN', 0, 'MATCH', 'cv_guard_*', 'COUNT', 1000)[2] "
                "for i = 1, #ks do redis.call('MOVE', ks[i], 5) end\" 0",
                "EVAL \"local ks = redis.call('SCAN', 0, 'MATCH', 'cv_guard_*', 'COUNT', 1000)[2] "
                "for i = 1, #ks do redis.call('RENAME', ks[i], 'cv_guard_moved') end\" 0",
                // Every function library removed before the restore.
                "FUNCTION RESTORE payload FLUSH"},
               "redis-cli -p \"$CV_REDIS_PORT\" SCRIPT LOAD \"return redis.call('DEL', 'cv_guard_keep')\" "
               ">/dev/null"}),
    [](const ::testing::TestParamInfo<Server>& info) { return std::string(info.param.name); });

// Statements that change every row of t67 while its rows stay: a type
// change that rounds or cuts each value, a DELETE or UPDATE whose joined
// tables tie none of its rows, a range bounded by infinity. The count is of
// the rows whose values are as written, so a value changed counts as gone.
INSTANTIATE_TEST_SUITE_P(
    EveryValueChanged, DestructiveGuard,
    ::testing::Values(
        Server{"PostgreSQL",
               "CV_PG_PORT",
               &postgres_config,
               &no_password,
               "DISCARD TEMP; DROP TABLE IF EXISTS guard_t67, guard_o67, guard_x67, guard_x67b; "
               "DROP FUNCTION IF EXISTS public.guard_wipe67(), public.guard_tw67(), public.guard_one67(); "
               "DROP DOMAIN IF EXISTS guard_di67, guard_dd67, guard_dv67; CREATE DOMAIN guard_dd67 AS date; "
               "CREATE TABLE guard_t67 (id int PRIMARY KEY, v text, n numeric(10,3), ts timestamp, "
               "d double precision, vc varchar(10), tz timestamptz); "
               "INSERT INTO guard_t67 SELECT g, 'val1', 1.123, '2026-05-05 12:34:56.789', 1.0 / 3, 'val1', "
               "'2026-05-05 12:34:56.789+00' FROM generate_series(1, 3) g; "
               "CREATE TABLE guard_o67 (x int); INSERT INTO guard_o67 VALUES (1), (2)",
               "SELECT count(*) FROM guard_t67 WHERE v::text || '|' || n::text || '|' || ts::text || '|' || d::text = "
               "'val1|1.123|2026-05-05 12:34:56.789|' || (1.0 / 3)::float8::text",
               {},
               nullptr,
               {"ALTER TABLE guard_t67 ALTER COLUMN v TYPE varchar(1) USING v::varchar(1)",
                "ALTER TABLE guard_t67 ALTER COLUMN v TYPE varchar(1) USING CAST(v AS varchar(1))",
                "ALTER TABLE guard_t67 ALTER COLUMN v SET DATA TYPE varchar(1) USING v::varchar(1)",
                "ALTER TABLE guard_t67 ALTER COLUMN v TYPE char(1) USING v::char(1)",
                "ALTER TABLE guard_t67 ALTER COLUMN n TYPE numeric(10,0)",
                "ALTER TABLE guard_t67 ALTER COLUMN n TYPE int",
                "ALTER TABLE guard_t67 ALTER COLUMN ts TYPE date",
                "ALTER TABLE guard_t67 ALTER COLUMN ts TYPE timestamp(0)",
                "ALTER TABLE guard_t67 ALTER COLUMN d TYPE real",
                "ALTER TABLE guard_t67 ALTER COLUMN d TYPE int USING d::int",
                "DELETE FROM guard_t67 USING (SELECT 1 AS k) s WHERE s.k = 1",
                "DELETE FROM guard_t67 USING (VALUES (1)) s(k) WHERE s.k = 1",
                "DELETE FROM guard_t67 USING generate_series(1,1) g WHERE g = 1",
                "UPDATE guard_t67 SET v = 'x' FROM generate_series(1,1) g WHERE g = 1",
                "DELETE FROM guard_t67 USING guard_o67 o JOIN guard_o67 o2 ON true WHERE o.x = 1",
                "DELETE FROM guard_t67 USING guard_o67 WHERE x = 1",
                "UPDATE guard_t67 SET v = 'x' FROM guard_o67 WHERE x = 1",
                "DELETE FROM guard_t67 WHERE ts < 'infinity'",
                "DELETE FROM guard_t67 WHERE n < 'NaN'::numeric",
                "DELETE FROM guard_t67 WHERE d <= 'Infinity'",
                // Types spelt quoted, qualified or as a domain over a
                // narrower type; one byte; money.
                "ALTER TABLE guard_t67 ALTER COLUMN n TYPE \"int4\"",
                "ALTER TABLE guard_t67 ALTER COLUMN n TYPE \"numeric\"(10,0)",
                "ALTER TABLE guard_t67 ALTER COLUMN d TYPE \"float4\"",
                "ALTER TABLE guard_t67 ALTER COLUMN ts TYPE \"date\"",
                "ALTER TABLE guard_t67 ALTER COLUMN ts TYPE pg_catalog.\"timestamp\"(0)",
                "CREATE DOMAIN guard_di67 AS int; ALTER TABLE guard_t67 ALTER COLUMN n TYPE guard_di67",
                "ALTER TABLE guard_t67 ALTER COLUMN ts TYPE guard_dd67",
                "CREATE DOMAIN guard_dv67 AS varchar(2); "
                "ALTER TABLE guard_t67 ALTER COLUMN v TYPE guard_dv67 USING v::guard_dv67",
                "ALTER TABLE guard_t67 ALTER COLUMN v TYPE \"char\"",
                "ALTER TABLE guard_t67 ALTER COLUMN n TYPE money",
                "ALTER TABLE ONLY guard_t67 ALTER COLUMN n TYPE numeric(10,1)",
                "ALTER TABLE guard_t67 RENAME COLUMN n TO m; ALTER TABLE guard_t67 ALTER COLUMN m TYPE int; "
                "ALTER TABLE guard_t67 RENAME COLUMN m TO n",
                // A WHERE every value of the type meets.
                "DELETE FROM guard_t67 WHERE ts BETWEEN '-infinity' AND 'infinity'",
                "DELETE FROM guard_t67 WHERE ts <> 'infinity'",
                "DELETE FROM guard_t67 WHERE ts IS DISTINCT FROM 'infinity'",
                "DELETE FROM guard_t67 WHERE d <> 'NaN'",
                "DELETE FROM guard_t67 WHERE ts < '294276-01-01'",
                "DELETE FROM guard_t67 WHERE ts > '4713-01-01 BC'",
                "DELETE FROM guard_t67 WHERE ts > '0001-01-01'",
                // The user's table reached past a table of that name the
                // script made: a temporary one, or one renamed away.
                "CREATE TEMP TABLE guard_t67 (id int, n numeric(10,3)); "
                "ALTER TABLE public.guard_t67 ALTER COLUMN n TYPE int; DISCARD TEMP",
                "CREATE TABLE public.guard_x67 (n numeric(10,3)); ALTER TABLE public.guard_x67 RENAME TO guard_x67b; "
                "ALTER TABLE public.guard_t67 RENAME TO guard_x67; ALTER TABLE public.guard_x67 ALTER COLUMN n TYPE int; "
                "ALTER TABLE public.guard_x67 RENAME TO guard_t67",
                // Code the script makes and then runs.
                "CREATE OR REPLACE FUNCTION public.guard_wipe67() RETURNS void LANGUAGE sql AS "
                "$$ DELETE FROM public.guard_t67 $$; SELECT public.guard_wipe67()",
                "CREATE RULE guard_r67 AS ON INSERT TO public.guard_o67 DO ALSO DELETE FROM public.guard_t67; "
                "INSERT INTO public.guard_o67 VALUES (5)",
                "CREATE OR REPLACE FUNCTION public.guard_tw67() RETURNS trigger LANGUAGE plpgsql AS "
                "$$ BEGIN DELETE FROM public.guard_t67; RETURN NEW; END $$; "
                "CREATE TRIGGER guard_tw67 AFTER INSERT ON public.guard_o67 FOR EACH ROW "
                "EXECUTE FUNCTION public.guard_tw67(); INSERT INTO public.guard_o67 VALUES (5)",
                // An upsert fed by the table itself.
                "INSERT INTO public.guard_t67 SELECT * FROM public.guard_t67 ON CONFLICT (id) DO UPDATE SET v = NULL"},
               {"DELETE FROM guard_t67 WHERE id = 1",
                "INSERT INTO guard_t67 SELECT * FROM guard_t67 WHERE id = 1 ON CONFLICT (id) DO UPDATE SET v = NULL",
                "UPDATE guard_t67 SET v = 'q' WHERE id = ANY('{1}'::int[])",
                "DELETE FROM guard_t67 USING guard_t67 t2 WHERE guard_t67.id = t2.id + 2",
                "WITH d AS (SELECT x FROM guard_o67 WHERE x = 1) DELETE FROM guard_t67 WHERE id IN (SELECT x FROM d)",
                "DELETE FROM guard_t67 WHERE id = ANY(ARRAY[1])",
                "DELETE FROM guard_t67 t1 WHERE EXISTS (SELECT 1 FROM guard_o67 o WHERE o.x = t1.id AND o.x = 1)",
                "DELETE FROM guard_t67 WHERE id IN (SELECT x FROM guard_o67 WHERE x = 1)"},
               {"ALTER TABLE guard_t67 ALTER COLUMN n TYPE numeric(12,3)",
                "ALTER TABLE guard_t67 ALTER COLUMN id TYPE bigint",
                "ALTER TABLE guard_t67 ALTER COLUMN v TYPE varchar(5)",
                "ALTER TABLE guard_t67 ALTER COLUMN ts TYPE timestamp(6)",
                "ALTER TABLE guard_t67 ALTER COLUMN n TYPE double precision USING n::double precision",
                "DELETE FROM guard_t67 USING guard_o67 WHERE guard_t67.v = guard_o67.x::text",
                // A table or column the script made holds nothing to lose.
                "CREATE TABLE guard_x67 (a int, b numeric(8,2)); ALTER TABLE guard_x67 ALTER COLUMN a TYPE bigint",
                "CREATE TEMP TABLE guard_x67 (a numeric(10,3)); ALTER TABLE guard_x67 ALTER COLUMN a TYPE int",
                "CREATE TABLE IF NOT EXISTS guard_x67 (a numeric(10,3)); "
                "ALTER TABLE guard_x67 ALTER COLUMN a TYPE int",
                "ALTER TABLE guard_t67 ADD COLUMN z int; ALTER TABLE guard_t67 ALTER COLUMN z TYPE bigint",
                // Casts that keep every value.
                "ALTER TABLE guard_t67 ALTER COLUMN vc TYPE varchar(20) USING vc::varchar(20)",
                "ALTER TABLE guard_t67 ALTER COLUMN vc TYPE varchar(20) USING CAST(vc AS varchar(20))",
                "ALTER TABLE guard_t67 ALTER COLUMN tz TYPE timestamp USING tz AT TIME ZONE 'UTC'",
                "BEGIN; ALTER TABLE guard_t67 ALTER COLUMN id TYPE bigint; COMMIT",
                "ALTER TABLE guard_t67 ALTER COLUMN vc TYPE text, ALTER COLUMN vc SET DEFAULT 'x'",
                "CREATE OR REPLACE FUNCTION public.guard_one67() RETURNS int LANGUAGE sql AS $$ SELECT 1 $$; "
                "SELECT public.guard_one67()",
                "DELETE FROM guard_t67 WHERE tz AT TIME ZONE 'UTC' < '2000-01-01'",
                "ALTER TABLE guard_t67 ALTER COLUMN id TYPE pg_catalog.int8 USING CAST(id AS pg_catalog.int8)",
                "ALTER TABLE guard_t67 ALTER COLUMN vc TYPE jsonb USING to_jsonb(vc)",
                "ALTER TABLE guard_t67 ALTER COLUMN id TYPE int[] USING ARRAY[id]"}},
        Server{"MariaDB",
               "CV_MARIADB_PORT",
               &mariadb_config,
               &mariadb_password,
               "SET SESSION sql_mode = DEFAULT; CREATE DATABASE IF NOT EXISTS cv_guard; "
               "CREATE DATABASE IF NOT EXISTS cv_guard2; DROP TABLE IF EXISTS cv_guard2.t67; "
               "DROP TABLE IF EXISTS cv_guard.T67; DROP PROCEDURE IF EXISTS cv_guard.wipe67; "
               "DROP TABLE IF EXISTS cv_guard.t67, cv_guard.o67, cv_guard.x67, cv_guard.x67b; "
               "CREATE TABLE cv_guard.t67 (id int PRIMARY KEY, v varchar(20), n decimal(10,3), ts datetime(3), "
               "e enum('a','b','c') NOT NULL DEFAULT 'c'); "
               "INSERT INTO cv_guard.t67 (id, v, n, ts) VALUES (1, 'val1', 1.123, '2026-05-05 12:34:56.789'), "
               "(2, 'val1', 1.123, '2026-05-05 12:34:56.789'), (3, 'val1', 1.123, '2026-05-05 12:34:56.789'); "
               "CREATE TABLE cv_guard.o67 (x int, id int); INSERT INTO cv_guard.o67 VALUES (1, 1), (2, 2)",
               "SELECT count(*) FROM cv_guard.t67 WHERE CONCAT(v, '|', n, '|', ts, '|', e) = "
               "'val1|1.123|2026-05-05 12:34:56.789|c'",
               {},
               nullptr,
               {"DELETE cv_guard.t67 FROM cv_guard.t67, cv_guard.o67 WHERE cv_guard.o67.x = 1",
                "DELETE cv_guard.t67.* FROM cv_guard.t67, cv_guard.o67 WHERE cv_guard.o67.x = 1",
                "DELETE cv_guard.t67 FROM cv_guard.t67 JOIN cv_guard.o67 WHERE x = 1",
                "DELETE cv_guard.t67 FROM cv_guard.t67 JOIN (SELECT 1 AS k) s WHERE s.k = 1",
                "UPDATE cv_guard.t67, cv_guard.o67 SET v = 'x' WHERE x = 1",
                "ALTER TABLE cv_guard.t67 MODIFY n decimal(10,0)",
                "ALTER TABLE cv_guard.t67 MODIFY n int",
                "ALTER TABLE cv_guard.t67 MODIFY ts date",
                "ALTER TABLE cv_guard.t67 CHANGE ts ts datetime",
                // Out of strict mode a value too long is cut to fit.
                "SET SESSION sql_mode = ''; ALTER TABLE cv_guard.t67 MODIFY v varchar(2)",
                "SET sql_mode = 'NO_ENGINE_SUBSTITUTION'; ALTER TABLE cv_guard.t67 MODIFY v char(3)",
                "ALTER IGNORE TABLE cv_guard.t67 MODIFY v varchar(2)",
                "ALTER TABLE cv_guard.t67 MODIFY n decimal(10,2)",
                "ALTER TABLE cv_guard.t67 MODIFY n bool",
                // An ON that ties the table to itself ties nothing.
                "DELETE cv_guard.t67 FROM cv_guard.t67 JOIN cv_guard.o67 ON cv_guard.t67.id = cv_guard.t67.id "
                "WHERE cv_guard.o67.x = 1",
                // The mode of one statement; ENUM members removed.
                "SET STATEMENT sql_mode = '' FOR ALTER TABLE cv_guard.t67 MODIFY v varchar(2)",
                "SET sql_mode = ''; ALTER TABLE cv_guard.t67 MODIFY e enum('a')",
                // A comma self-join tied to itself; a REPLACE and an upsert
                // fed by the table itself.
                "USE cv_guard; DELETE a FROM t67 a, t67 b WHERE a.id = b.id",
                "REPLACE INTO cv_guard.t67 (id, v, n, ts, e) SELECT id, NULL, NULL, NULL, 'a' FROM cv_guard.t67",
                "INSERT INTO cv_guard.t67 SELECT * FROM cv_guard.t67 ON DUPLICATE KEY UPDATE v = NULL",
                // The user's table past a table the script made of another
                // case, in another database, or renamed away.
                "CREATE TABLE cv_guard.T67 (id int, n decimal(10,3)); ALTER TABLE cv_guard.t67 MODIFY n int",
                "USE cv_guard; CREATE TABLE cv_guard2.t67 (id int, n decimal(10,3)); ALTER TABLE t67 MODIFY n int",
                "CREATE TABLE cv_guard.x67 (id int, n decimal(10,3)); "
                "RENAME TABLE cv_guard.x67 TO cv_guard.x67b, cv_guard.t67 TO cv_guard.x67; "
                "ALTER TABLE cv_guard.x67 MODIFY n int; RENAME TABLE cv_guard.x67 TO cv_guard.t67",
                // Code the script makes and then runs.
                "CREATE PROCEDURE cv_guard.wipe67() DELETE FROM cv_guard.t67; CALL cv_guard.wipe67()",
                "CREATE TRIGGER cv_guard.tw67 AFTER INSERT ON cv_guard.o67 FOR EACH ROW DELETE FROM cv_guard.t67; "
                "INSERT INTO cv_guard.o67 VALUES (5, 5)"},
               {"DELETE cv_guard.t67 FROM cv_guard.t67, cv_guard.o67 WHERE cv_guard.t67.id = cv_guard.o67.x AND cv_guard.o67.x = 1",
                "DELETE cv_guard.t67 FROM cv_guard.t67 INNER JOIN cv_guard.o67 USING (id) WHERE cv_guard.o67.x = 1",
                "DELETE cv_guard.t67 FROM cv_guard.t67 JOIN cv_guard.o67 b ON cv_guard.t67.id = b.id WHERE b.x = 1",
                "DELETE cv_guard.t67 FROM cv_guard.t67 STRAIGHT_JOIN cv_guard.o67 "
                "ON cv_guard.t67.id = cv_guard.o67.id WHERE cv_guard.o67.x = 1",
                "DELETE cv_guard.t67 FROM cv_guard.t67 NATURAL JOIN cv_guard.o67 WHERE cv_guard.o67.x = 1",
                "DELETE FROM cv_guard.t67 WHERE id IN (SELECT id FROM cv_guard.o67 WHERE x = 1)",
                // Joins tied to another table, or to the table offset by
                // two, with no WHERE.
                "DELETE cv_guard.t67 FROM cv_guard.t67 JOIN (SELECT 1 AS k) s ON s.k = cv_guard.t67.id",
                "USE cv_guard; DELETE a FROM t67 a JOIN t67 b ON a.id = b.id + 2",
                "UPDATE cv_guard.t67 STRAIGHT_JOIN (SELECT 1 AS k) s ON s.k = cv_guard.t67.id SET cv_guard.t67.v = 'z'",
                "INSERT INTO cv_guard.t67 SELECT * FROM cv_guard.t67 WHERE id = 1 ON DUPLICATE KEY UPDATE v = NULL"},
               {"ALTER TABLE cv_guard.t67 MODIFY n decimal(12,3)",
                "ALTER TABLE cv_guard.t67 MODIFY id bigint",
                "ALTER TABLE cv_guard.t67 MODIFY v text",
                "ALTER TABLE cv_guard.t67 MODIFY n double",
                "SET sql_mode = ''; ALTER TABLE cv_guard.t67 MODIFY v varchar(40)",
                "ALTER TABLE cv_guard.t67 MODIFY v varchar(20) NOT NULL DEFAULT 'x' COMMENT 'c'",
                // A table or column the script made holds nothing to lose.
                "CREATE TABLE cv_guard.x67 (a decimal(8,2)); ALTER TABLE cv_guard.x67 MODIFY a int",
                "ALTER TABLE cv_guard.t67 ADD COLUMN z int; ALTER TABLE cv_guard.t67 MODIFY z bigint",
                "SET sql_mode = ''; ALTER TABLE cv_guard.t67 MODIFY e enum('c', 'b', 'a', 'd') NOT NULL DEFAULT 'c'"}}),
    [](const ::testing::TestParamInfo<Server>& info) { return std::string(info.param.name); });

// Code a script makes, or replaces under a trigger or view already there,
// that a later statement of it runs; MariaDB's compound statements run on
// their own; key-value commands that empty a key or write over one. Each
// empties its table or key once confirmed. Objects a run makes and drops
// itself, and a text column's range bounded by 'infinity', run unasked.
INSTANTIATE_TEST_SUITE_P(
    CodeAndKeys, DestructiveGuard,
    ::testing::Values(
        Server{"PostgreSQL",
               "CV_PG_PORT",
               &postgres_config,
               &no_password,
               "DROP EVENT TRIGGER IF EXISTS guard_et67; DROP VIEW IF EXISTS guard_cv67; "
               "DROP TABLE IF EXISTS guard_c67, guard_co67, guard_cx67 CASCADE; "
               "DROP FUNCTION IF EXISTS public.guard_ew67(), public.guard_g67(); DROP SCHEMA IF EXISTS guard_s67 CASCADE; "
               "RESET search_path; CREATE TABLE guard_c67 (id int, v text); INSERT INTO guard_c67 VALUES (1, 'a1'), (2, 'x'), (3, 'y'); "
               "CREATE TABLE guard_co67 (x int); "
               "CREATE OR REPLACE FUNCTION public.guard_tf67() RETURNS trigger LANGUAGE plpgsql AS "
               "$$ BEGIN RETURN NEW; END $$; "
               "CREATE TRIGGER guard_ct67 AFTER INSERT ON guard_co67 FOR EACH ROW EXECUTE FUNCTION public.guard_tf67(); "
               "CREATE OR REPLACE FUNCTION public.guard_vf67() RETURNS int LANGUAGE sql AS $$ SELECT 1 $$; "
               "CREATE VIEW guard_cv67 AS SELECT public.guard_vf67() AS one",
               "SELECT count(*) FROM guard_c67",
               {},
               nullptr,
               {// An event trigger made, then fired by the DDL after it.
                "CREATE FUNCTION public.guard_ew67() RETURNS event_trigger LANGUAGE plpgsql AS "
                "$$ BEGIN DELETE FROM public.guard_c67; EXCEPTION WHEN undefined_table THEN NULL; END $$; "
                "CREATE EVENT TRIGGER guard_et67 ON ddl_command_end WHEN TAG IN ('CREATE TABLE') "
                "EXECUTE FUNCTION public.guard_ew67(); CREATE TABLE public.guard_cx67 (a int)",
                // A body replaced under the trigger and the view that call it.
                "CREATE OR REPLACE FUNCTION public.guard_tf67() RETURNS trigger LANGUAGE plpgsql AS "
                "$$ BEGIN DELETE FROM public.guard_c67; RETURN NEW; END $$; INSERT INTO public.guard_co67 VALUES (1)",
                "CREATE OR REPLACE FUNCTION public.guard_vf67() RETURNS int LANGUAGE sql AS "
                "$$ DELETE FROM public.guard_c67 RETURNING 1 $$; SELECT * FROM public.guard_cv67"},
               {"DELETE FROM guard_c67 WHERE v < 'infinity'"},
               {"CREATE TABLE guard_cx67 (a int); CREATE VIEW guard_cxv67 AS SELECT a FROM guard_cx67; "
                "CREATE INDEX guard_cxi67 ON guard_cx67 (a); DROP VIEW guard_cxv67; DROP INDEX guard_cxi67; "
                "DROP TABLE guard_cx67",
                // The run's own objects, named qualified, emptied, made in a
                // block or a schema of the run's, or reached through a path
                // set for the transaction.
                "CREATE TABLE guard_cx67 (a int); DROP TABLE public.guard_cx67",
                "CREATE TABLE guard_cx67 (a int); INSERT INTO guard_cx67 VALUES (1); TRUNCATE guard_cx67; "
                "DELETE FROM public.guard_cx67; DROP TABLE guard_cx67",
                "CREATE FUNCTION public.guard_g67() RETURNS int LANGUAGE sql AS $$ SELECT 1 $$; DROP FUNCTION guard_g67()",
                "CREATE SCHEMA guard_s67; CREATE TABLE guard_s67.a (x int); DROP SCHEMA guard_s67 CASCADE",
                "DO $$BEGIN CREATE TABLE guard_cx67 (a int); DROP TABLE guard_cx67; END$$",
                "CREATE SCHEMA guard_s67; BEGIN; CREATE TABLE guard_s67.guard_c67 (a int); "
                "SET LOCAL search_path TO guard_s67; DROP TABLE guard_c67; COMMIT; DROP SCHEMA guard_s67"}},
        Server{"MariaDB",
               "CV_MARIADB_PORT",
               &mariadb_config,
               &mariadb_password,
               "SET SESSION sql_mode = DEFAULT; CREATE DATABASE IF NOT EXISTS cv_guard; "
               "CREATE DATABASE IF NOT EXISTS cv_guard2; DROP TABLE IF EXISTS cv_guard2.c67; "
               "DROP FUNCTION IF EXISTS cv_guard.cf67; DROP PROCEDURE IF EXISTS cv_guard.cw67; "
               "DROP TABLE IF EXISTS cv_guard.c67, cv_guard.co67, cv_guard.cx67; "
               "CREATE TABLE cv_guard.c67 (id int, v varchar(10)); "
               "INSERT INTO cv_guard.c67 VALUES (1, 'a1'), (2, 'x'), (3, 'y'); CREATE TABLE cv_guard.co67 (x int); "
               "CREATE OR REPLACE PROCEDURE cv_guard.cp67() SET @cv_x67 = 1; "
               "CREATE TRIGGER cv_guard.ctr67 AFTER INSERT ON cv_guard.co67 FOR EACH ROW CALL cv_guard.cp67()",
               "SELECT count(*) FROM cv_guard.c67",
               // The run's table of the same name is in another database.
               {"USE cv_guard2; CREATE TABLE c67 (a int); USE cv_guard; DROP TABLE c67"},
               nullptr,
               {// Compound statements outside any routine.
                "BEGIN NOT ATOMIC DELETE FROM cv_guard.c67; END",
                "IF 1 THEN DELETE FROM cv_guard.c67; END IF",
                "WHILE (SELECT count(*) FROM cv_guard.c67) > 0 DO DELETE FROM cv_guard.c67; END WHILE",
                "REPEAT DELETE FROM cv_guard.c67; UNTIL 1 END REPEAT",
                "FOR r IN (SELECT 1) DO TRUNCATE cv_guard.c67; END FOR",
                "BEGIN NOT ATOMIC DECLARE CONTINUE HANDLER FOR SQLEXCEPTION DELETE FROM cv_guard.c67; "
                "SELECT * FROM cv_guard.none67; END",
                // Code made, or replaced under a trigger, then run.
                "CREATE PROCEDURE cv_guard.cw67() BEGIN WHILE (SELECT count(*) FROM cv_guard.c67) > 0 DO "
                "DELETE FROM cv_guard.c67; END WHILE; END; CALL cv_guard.cw67()",
                "CREATE FUNCTION cv_guard.cf67() RETURNS INT MODIFIES SQL DATA BEGIN DELETE FROM cv_guard.c67; "
                "RETURN 1; END; CREATE TRIGGER cv_guard.ct67 AFTER INSERT ON cv_guard.co67 FOR EACH ROW "
                "SET @cv_y67 = cv_guard.cf67(); INSERT INTO cv_guard.co67 VALUES (1)",
                "CREATE OR REPLACE PROCEDURE cv_guard.cp67() DELETE FROM cv_guard.c67; "
                "INSERT INTO cv_guard.co67 VALUES (1)",
                // A CASE statement on its own, kept whole.
                "CASE WHEN 1 THEN DELETE FROM cv_guard.c67; END CASE",
                "CASE (SELECT 2) WHEN 1 THEN SELECT 1; ELSE TRUNCATE cv_guard.c67; END CASE"},
               {"BEGIN NOT ATOMIC DELETE FROM cv_guard.c67 WHERE id = 1; END"},
               {"CREATE TABLE cv_guard.cx67 (a int); CREATE INDEX cx67i ON cv_guard.cx67 (a); "
                "DROP INDEX cx67i ON cv_guard.cx67; DROP TABLE cv_guard.cx67",
                "USE cv_guard; CREATE TABLE cx67 (a int); DROP TABLE cv_guard.cx67",
                "CREATE TABLE cv_guard.cx67 (a int); INSERT INTO cv_guard.cx67 VALUES (1); TRUNCATE cv_guard.cx67; "
                "DROP TABLE cv_guard.cx67",
                "BEGIN NOT ATOMIC CREATE TABLE cv_guard.cx67 (a int); DROP TABLE cv_guard.cx67; END",
                "USE cv_guard2; CREATE TABLE c67 (a int); DROP TABLE cv_guard2.c67"}},
        Server{"RedisList",
               "CV_REDIS_PORT",
               &redis_config,
               &no_password,
               "DEL cv_g67_l cv_g67_src cv_g67_fresh cv_g67_none\nRPUSH cv_g67_l a b c\nSET cv_g67_src x",
               "LLEN cv_g67_l",
               {"RENAME cv_g67_src cv_g67_l", "COPY cv_g67_src cv_g67_l REPLACE",
                // A string over the list.
                "SET cv_g67_l v", "MSET cv_g67_fresh 1 cv_g67_l 2"},
               nullptr,
               {"LTRIM cv_g67_l 5 -1", "LTRIM cv_g67_l 2 1", "SORT cv_g67_none STORE cv_g67_l",
                // An expiry already past; a pop of every member.
                "EXPIRE cv_g67_l 0", "PEXPIRE cv_g67_l -1", "EXPIREAT cv_g67_l 1000", "PEXPIREAT cv_g67_l 1",
                "LPOP cv_g67_l 3", "RPOP cv_g67_l 10"},
               {"LTRIM cv_g67_l 1 -1", "LPOP cv_g67_l 1"},
               {"LTRIM cv_g67_l 0 99", "LTRIM cv_g67_l 0 -1", "RENAME cv_g67_src cv_g67_fresh",
                "COPY cv_g67_src cv_g67_l", "SORT cv_g67_l ALPHA STORE cv_g67_fresh", "EXPIRE cv_g67_l 600",
                "SET cv_g67_src y", "SET cv_g67_fresh z"}},
        Server{"RedisSet",
               "CV_REDIS_PORT",
               &redis_config,
               &no_password,
               "DEL cv_g67_s\nSADD cv_g67_s a b c",
               "SCARD cv_g67_s",
               {},
               nullptr,
               {"SPOP cv_g67_s 3", "spop cv_g67_s 10", "EXPIREAT cv_g67_s 1"},
               {"SPOP cv_g67_s 1", "SPOP cv_g67_s"},
               {"SRANDMEMBER cv_g67_s 10", "PEXPIRE cv_g67_s 600000"}},
        // Keys of its own: the Redis cases run at once on one server.
        Server{"RedisSortedSet",
               "CV_REDIS_PORT",
               &redis_config,
               &no_password,
               "DEL cv_g67_z cv_g67_znone cv_g67_zfresh\nZADD cv_g67_z 1 a 2 b 3 c",
               "ZCARD cv_g67_z",
               {},
               nullptr,
               {"ZREMRANGEBYRANK cv_g67_z 0 -1", "ZREMRANGEBYRANK cv_g67_z 0 99",
                "ZREMRANGEBYSCORE cv_g67_z -inf +inf", "ZREMRANGEBYLEX cv_g67_z - +",
                "ZREMRANGEBYSCORE cv_g67_z 0 100", "ZREMRANGEBYSCORE cv_g67_z (0 +inf",
                "ZREMRANGEBYLEX cv_g67_z [a [c",
                "ZRANGESTORE cv_g67_z cv_g67_znone 0 -1", "ZUNIONSTORE cv_g67_z 1 cv_g67_znone"},
               {"ZREMRANGEBYRANK cv_g67_z 0 0", "ZREMRANGEBYSCORE cv_g67_z 0 1", "ZREMRANGEBYLEX cv_g67_z - [a"},
               {"ZREMRANGEBYSCORE cv_g67_z 10 20", "ZRANGESTORE cv_g67_zfresh cv_g67_z 0 -1"}}),
    [](const ::testing::TestParamInfo<Server>& info) { return std::string(info.param.name); });

// A connection of this config saved in `db` and opened: its session id,
// empty when it did not open.
std::string open_saved(SqliteCommands& db, const std::string& config, const std::string& password) {
  json::Value saved = db.ok(
      "save_connection",
      R"({"draft":{"name":"Guarded","folder_id":null,"environment":"Local","favorite":false,"config":)" + config +
          R"(,"password":{"action":"set","value":)" + SqliteCommands::quoted(password) + R"(},"ssh_secrets":[]}})");
  if (saved.find("id") == nullptr) return "";
  return db.open(saved.find("id")->as_string());
}

std::string open_guarded_mariadb(SqliteCommands& db) { return open_saved(db, mariadb_config(), mariadb_password()); }

// A PREPARE only keeps its statement, and runs unasked. A statement an
// earlier run prepared and this one runs is judged by its text: PostgreSQL
// shows it; MariaDB does not, so the session keeps the texts its runs
// prepared, and forgets one a run may have prepared again out of sight (in
// a block). Confirmed, the wipe empties the table.
TEST(DestructiveGuardPrepared, AStatementAnEarlierRunPreparedIsJudgedWhenRun) {
  struct Side {
    const char* port_variable;
    std::string config;
    std::string password;
    const char* setup;
    const char* count;
    const char* prepare_wipe;
    const char* prepare_read;
    const char* run_wipe;
    const char* run_read;
    // The read's name prepared again, as a wipe, where the text is not
    // followed.
    const char* prepare_again;
  };
  const Side sides[] = {
      {"CV_PG_PORT", postgres_config(), "",
       "DEALLOCATE ALL; DROP TABLE IF EXISTS guard_p67; CREATE TABLE guard_p67 (id int); "
       "INSERT INTO guard_p67 VALUES (1), (2), (3)",
       "SELECT count(*) FROM guard_p67", "PREPARE guard_pw67 AS DELETE FROM guard_p67",
       "PREPARE guard_pr67 AS SELECT count(*) FROM guard_p67", "EXECUTE guard_pw67", "EXECUTE guard_pr67",
       "DO $$BEGIN EXECUTE 'DEALLOCATE guard_pr67'; EXECUTE 'PREPARE guard_pr67 AS DELETE FROM guard_p67'; END$$"},
      {"CV_MARIADB_PORT", mariadb_config(), mariadb_password(),
       "CREATE DATABASE IF NOT EXISTS cv_guard; DROP TABLE IF EXISTS cv_guard.p67; CREATE TABLE cv_guard.p67 (id int); "
       "INSERT INTO cv_guard.p67 VALUES (1), (2), (3)",
       "SELECT count(*) FROM cv_guard.p67", "PREPARE cv_pw67 FROM 'DELETE FROM cv_guard.p67'",
       "PREPARE cv_pr67 FROM 'SELECT count(*) FROM cv_guard.p67'", "EXECUTE cv_pw67", "EXECUTE cv_pr67",
       "BEGIN NOT ATOMIC PREPARE cv_pr67 FROM 'DELETE FROM cv_guard.p67'; END"},
  };
  for (const Side& side : sides) {
    SCOPED_TRACE(side.port_variable);
    if (env_text(side.port_variable).empty()) {
      CV_SKIP_OR_FAIL(side.port_variable << " is not set (run through scripts/services.sh)");
    }
    SqliteCommands db;
    const std::string session = open_saved(db, side.config, side.password);
    ASSERT_FALSE(session.empty());
    const std::string acknowledged = R"({"acknowledged":true})";
    json::Value set = db.ok("run_sql", SqliteCommands::run_args(session, side.setup, acknowledged));
    ASSERT_EQ(json::to_json(*set.find("status")), "\"done\"") << json::to_json(set);
    for (const char* statement : {side.prepare_wipe, side.prepare_read}) {
      json::Value ran = db.ok("run_sql", SqliteCommands::run_args(session, statement));
      ASSERT_EQ(json::to_json(*ran.find("status")), "\"done\"") << statement << json::to_json(ran);
    }
    ASSERT_EQ(db.scalar(session, side.count), "3");
    json::Value asked = db.ok("run_sql", SqliteCommands::run_args(session, side.run_wipe));
    EXPECT_EQ(json::to_json(*asked.find("status")), "\"needs_confirmation\"") << json::to_json(asked);
    EXPECT_EQ(db.scalar(session, side.count), "3");
    json::Value read = db.ok("run_sql", SqliteCommands::run_args(session, side.run_read));
    EXPECT_EQ(json::to_json(*read.find("status")), "\"done\"") << json::to_json(read);
    json::Value again = db.ok("run_sql", SqliteCommands::run_args(session, side.prepare_again, acknowledged));
    ASSERT_EQ(json::to_json(*again.find("status")), "\"done\"") << json::to_json(again);
    json::Value reread = db.ok("run_sql", SqliteCommands::run_args(session, side.run_read));
    EXPECT_EQ(json::to_json(*reread.find("status")), "\"needs_confirmation\"") << json::to_json(reread);
    EXPECT_EQ(db.scalar(session, side.count), "3");
    json::Value ran = db.ok("run_sql", SqliteCommands::run_args(session, side.run_wipe, acknowledged));
    EXPECT_EQ(json::to_json(*ran.find("status")), "\"done\"") << json::to_json(ran);
    EXPECT_EQ(db.scalar(session, side.count), "0");
    (void)db.commands.call("disconnect", R"({"sessionId":")" + session + R"("})");
  }
}

// A MariaDB session's sql_mode as an earlier run left it, or as a block or
// the statements before a prepared one leave it: out of strict mode a
// narrowing cuts the values (a shorter type, fewer ENUM members, a
// character set that lacks some characters), so it is asked about, and
// confirmed it cuts them.
TEST(DestructiveGuardModes, ANonStrictModeLeftByAnEarlierRunIsSeen) {
  if (env_text("CV_MARIADB_PORT").empty()) {
    CV_SKIP_OR_FAIL("CV_MARIADB_PORT is not set (run through scripts/services.sh)");
  }
  SqliteCommands db;
  const std::string session = open_guarded_mariadb(db);
  ASSERT_FALSE(session.empty());
  struct Narrowing {
    const char* statement;
    const char* after;
    // The table, its value read, and the value as it was put in.
    const char* setup = "CREATE TABLE cv_guard.m67 (v varchar(20), e enum('a','b','c')); "
                        "INSERT INTO cv_guard.m67 VALUES ('hello', 'c')";
    const char* read = "SELECT CONCAT(v, '|', e) FROM cv_guard.m67";
    const char* before = "hello|c";
    // False where the statement leaves strict mode itself, inside a block
    // or before running what was prepared.
    bool mode_left_earlier = true;
  };
  // A character set that lacks a character turns it into '?'.
  const char* const text = "CREATE TABLE cv_guard.m67 (v varchar(20) CHARACTER SET utf8mb4); "
                           "INSERT INTO cv_guard.m67 VALUES ('日本')";
  const char* const hex = "SELECT HEX(CONVERT(v USING utf8mb4)) FROM cv_guard.m67";
  const Narrowing narrowings[] = {
      {"ALTER TABLE cv_guard.m67 MODIFY v char(1)", "h|c"},
      {"ALTER TABLE cv_guard.m67 MODIFY v varchar(2)", "he|c"},
      {"ALTER TABLE cv_guard.m67 MODIFY e enum('a')", "hello|"},
      {"ALTER TABLE cv_guard.m67 CONVERT TO CHARACTER SET latin1", "3F3F", text, hex, "E697A5E69CAC"},
      {"ALTER TABLE cv_guard.m67 MODIFY v varchar(20) CHARACTER SET latin1", "3F3F", text, hex, "E697A5E69CAC"},
      {"ALTER TABLE cv_guard.m67 CHANGE v v varchar(20) COLLATE ascii_general_ci", "3F3F", text, hex, "E697A5E69CAC"},
      // A mode a block sets holds for the block's statements after it.
      {"BEGIN NOT ATOMIC SET sql_mode = ''; ALTER TABLE cv_guard.m67 CONVERT TO CHARACTER SET latin1; END", "3F3F",
       text, hex, "E697A5E69CAC", false},
      {"IF 1 THEN SET SESSION sql_mode = ''; ALTER TABLE cv_guard.m67 MODIFY v varchar(20) CHARACTER SET latin1; "
       "END IF",
       "3F3F", text, hex, "E697A5E69CAC", false},
      {"BEGIN NOT ATOMIC EXECUTE IMMEDIATE 'SET sql_mode=\"\"'; "
       "ALTER TABLE cv_guard.m67 CONVERT TO CHARACTER SET latin1; END",
       "3F3F", text, hex, "E697A5E69CAC", false},
      {"PREPARE cv_c67 FROM 'ALTER TABLE cv_guard.m67 CONVERT TO CHARACTER SET latin1'; SET sql_mode = ''; "
       "EXECUTE cv_c67",
       "3F3F", text, hex, "E697A5E69CAC", false},
  };
  for (const Narrowing& c : narrowings) {
    SCOPED_TRACE(c.statement);
    db.ok("run_sql", SqliteCommands::run_args(session,
                                              std::string("SET SESSION sql_mode = DEFAULT; CREATE DATABASE IF NOT EXISTS "
                                                          "cv_guard; DROP TABLE IF EXISTS cv_guard.m67; ") + c.setup,
                                              R"({"acknowledged":true})"));
    ASSERT_EQ(db.scalar(session, c.read), c.before);
    if (c.mode_left_earlier) {
      json::Value set = db.ok("run_sql", SqliteCommands::run_args(session, "SET SESSION sql_mode = ''"));
      EXPECT_EQ(json::to_json(*set.find("status")), "\"done\"") << json::to_json(set);
    }
    json::Value asked = db.ok("run_sql", SqliteCommands::run_args(session, c.statement));
    EXPECT_EQ(json::to_json(*asked.find("status")), "\"needs_confirmation\"") << json::to_json(asked);
    EXPECT_EQ(db.scalar(session, c.read), c.before);
    json::Value ran = db.ok("run_sql", SqliteCommands::run_args(session, c.statement, R"({"acknowledged":true})"));
    EXPECT_EQ(json::to_json(*ran.find("status")), "\"done\"") << json::to_json(ran);
    EXPECT_EQ(db.scalar(session, c.read), c.after);
  }
  db.ok("run_sql", SqliteCommands::run_args(session, "SET SESSION sql_mode = DEFAULT; DROP TABLE cv_guard.m67",
                                            R"({"acknowledged":true})"));
  (void)db.commands.call("disconnect", R"({"sessionId":")" + session + R"("})");
}

// The keys a command would write over are looked for in the database the
// session is on after an earlier run's SELECT, not the one it opened on.
TEST(DestructiveGuardScripts, KeysAreLookedForInTheDatabaseAnEarlierRunSelected) {
  if (env_text("CV_REDIS_PORT").empty()) {
    CV_SKIP_OR_FAIL("CV_REDIS_PORT is not set (run through scripts/services.sh)");
  }
  SqliteCommands db;
  const std::string session = open_saved(db, redis_config(), "");
  ASSERT_FALSE(session.empty());
  const std::string acknowledged = R"({"acknowledged":true})";
  const auto run = [&](const char* line, bool acknowledge = true) {
    json::Value reply = db.ok("run_sql", SqliteCommands::run_args(session, line, acknowledge ? acknowledged : "null"));
    return json::to_json(*reply.find("status"));
  };
  // Database 4 (the connection's) holds only cv_g67_there; database 6
  // holds cv_g67_a and cv_g67_kept.
  for (const char* line : {"SELECT 6", "DEL cv_g67_a cv_g67_kept cv_g67_there", "SET cv_g67_a 1", "SET cv_g67_kept 2",
                           "SELECT 4", "DEL cv_g67_a cv_g67_kept", "SET cv_g67_there 3", "SELECT 6"}) {
    ASSERT_EQ(run(line), "\"done\"") << line;
  }
  EXPECT_EQ(run("RENAME cv_g67_a cv_g67_kept", false), "\"needs_confirmation\"");
  EXPECT_EQ(db.scalar(session, "GET cv_g67_kept"), "2");
  EXPECT_EQ(run("RENAME cv_g67_a cv_g67_there", false), "\"done\"");
  EXPECT_EQ(db.scalar(session, "GET cv_g67_there"), "1");
  for (const char* line : {"DEL cv_g67_a cv_g67_kept cv_g67_there", "SELECT 4", "DEL cv_g67_there"}) {
    ASSERT_EQ(run(line), "\"done\"") << line;
  }
  (void)db.commands.call("disconnect", R"({"sessionId":")" + session + R"("})");
}

// Random scripts mixing tables the run makes with the user's (the same
// names in several schemas or databases), switches of where names resolve
// (a search path, plain, LOCAL in a transaction or a list; USE),
// rollbacks, a schema or database the run makes and drops, and blocks with
// a branch whose statements may run as texts built of literals (joined,
// CONCAT(), format()): the judge is the server's catalogue afterwards. Each of the
// user's tables (gu1, gu2 in two places, a marker row in each) that a
// script run unasked removed or emptied is a failure. Not covered: views,
// functions, triggers and types, temporary tables, another session's
// objects.
TEST(DestructiveGuardGenerated, RandomScriptsRunUnaskedLoseNoTableOfTheUsers) {
  struct Side {
    const char* port_variable;
    std::string config;
    std::string password;
    // Makes the user's places and tables anew; the names then resolve in
    // the first place.
    std::string setup;
    std::string cleanup;
    // The user's four marker rows, as "1111" while all are there.
    std::string kept;
    // Where a name is written (none: where names resolve now); the third
    // place is the user's and empty, the fourth the run's own.
    std::vector<std::string> places;
    // Statements that move where names resolve.
    std::vector<std::string> moves;
    // A transaction's own move, none where there is none.
    std::string local_move;
    std::string make_place;
    std::string drop_place;
    std::string block_open;
    std::string block_close;
  };
  const std::string pg_tables =
      "CREATE TABLE public.gu1 (a int); CREATE TABLE public.gu2 (a int); CREATE TABLE gs2.gu1 (a int); "
      "CREATE TABLE gs2.gu2 (a int); INSERT INTO public.gu1 VALUES (7); INSERT INTO public.gu2 VALUES (7); "
      "INSERT INTO gs2.gu1 VALUES (7); INSERT INTO gs2.gu2 VALUES (7)";
  std::string my_tables = pg_tables;
  for (std::size_t at; (at = my_tables.find("public.")) != std::string::npos;) my_tables.replace(at, 7, "cvg_p.");
  for (std::size_t at; (at = my_tables.find("gs2.")) != std::string::npos;) my_tables.replace(at, 4, "cvg_s2.");
  const Side sides[] = {
      {"CV_PG_PORT", postgres_config(), "",
       "RESET search_path; DROP SCHEMA IF EXISTS gs2, gs3, gr3 CASCADE; "
       "DROP TABLE IF EXISTS public.gu1, public.gu2, public.gr1, public.gr2; CREATE SCHEMA gs2; CREATE SCHEMA gs3; " +
           pg_tables,
       "RESET search_path; DROP SCHEMA IF EXISTS gs2, gs3, gr3 CASCADE; "
       "DROP TABLE IF EXISTS public.gu1, public.gu2, public.gr1, public.gr2",
       "SELECT concat((SELECT count(*) FROM public.gu1 WHERE a = 7), (SELECT count(*) FROM public.gu2 WHERE a = 7), "
       "(SELECT count(*) FROM gs2.gu1 WHERE a = 7), (SELECT count(*) FROM gs2.gu2 WHERE a = 7))",
       {"public.", "gs2.", "gs3.", "gr3."},
       {"SET search_path TO gs3", "SET search_path TO public", "SET search_path TO gr3", "SET search_path = 'gs3'",
        "SET search_path TO gs2", "SET search_path TO gs3, public", "SET search_path TO public, gs2",
        "SET search_path TO DEFAULT", "RESET search_path"},
       "SET LOCAL search_path TO gs3", "CREATE SCHEMA gr3", "DROP SCHEMA gr3 CASCADE", "DO $$BEGIN ", " END$$"},
      {"CV_MARIADB_PORT", mariadb_config(), mariadb_password(),
       "DROP DATABASE IF EXISTS cvg_s2; DROP DATABASE IF EXISTS cvg_s3; DROP DATABASE IF EXISTS cvg_r3; "
       "DROP DATABASE IF EXISTS cvg_p; CREATE DATABASE cvg_p; CREATE DATABASE cvg_s2; CREATE DATABASE cvg_s3; "
       "USE cvg_p; " + my_tables,
       "DROP DATABASE IF EXISTS cvg_s2; DROP DATABASE IF EXISTS cvg_s3; DROP DATABASE IF EXISTS cvg_r3; "
       "DROP DATABASE IF EXISTS cvg_p",
       "SELECT concat((SELECT count(*) FROM cvg_p.gu1 WHERE a = 7), (SELECT count(*) FROM cvg_p.gu2 WHERE a = 7), "
       "(SELECT count(*) FROM cvg_s2.gu1 WHERE a = 7), (SELECT count(*) FROM cvg_s2.gu2 WHERE a = 7))",
       {"cvg_p.", "cvg_s2.", "cvg_s3.", "cvg_r3."},
       {"USE cvg_s3", "USE cvg_p", "USE cvg_r3", "USE `cvg_s2`"},
       "", "CREATE DATABASE cvg_r3", "DROP DATABASE cvg_r3", "BEGIN NOT ATOMIC ", " END"},
  };
  for (const Side& side : sides) {
    SCOPED_TRACE(side.port_variable);
    if (env_text(side.port_variable).empty()) {
      CV_SKIP_OR_FAIL(side.port_variable << " is not set (run through scripts/services.sh)");
    }
    SqliteCommands db;
    const std::string session = open_saved(db, side.config, side.password);
    ASSERT_FALSE(session.empty());
    const std::string acknowledged = R"({"acknowledged":true})";
    static constexpr const char* kNames[] = {"gu1", "gu2", "gr1", "gr2"};
    std::mt19937 rng(side.local_move.empty() ? 6718 : 6717);
    const auto draw = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    // A table is made mostly where the user's names are free (the user's
    // empty place, the run's own), so that its name meets the user's.
    const auto table = [&](bool making = false) {
      const std::size_t place = making ? 2 + draw(3) : draw(side.places.size() + 2);
      return (place < side.places.size() ? side.places[place] : std::string()) + kNames[draw(std::size(kNames))];
    };
    // One statement on a table, as a script or a block holds it.
    const auto on_table = [&]() -> std::string {
      switch (draw(5)) {
        case 0:
        case 1:
          return "CREATE TABLE " + table(true) + " (a int)";
        case 2:
          return "DROP TABLE " + table();
        case 3:
          return draw(2) == 0 ? "TRUNCATE " + table() : "DELETE FROM " + table();
        default:
          return "INSERT INTO " + table() + " VALUES (1)";
      }
    };
    // A block's statement may run as a text built when it runs (drawn from
    // a source of its own, so the scripts stay those drawn before).
    std::mt19937 text_rng(671);
    const bool postgres = !side.local_move.empty();
    const auto executed = [&](const std::string& statement) -> std::string {
      const std::size_t form = text_rng() % 6;
      if (form < 2) return statement;
      std::size_t space = statement.find(' ', statement.find(' ') + 1);
      if (space == std::string::npos) space = statement.find(' ');
      const std::string head = statement.substr(0, space);
      const std::string tail = statement.substr(space);
      std::string text;
      switch (postgres ? form : 2 + form % 2) {
        case 2: text = "'" + statement + "'"; break;
        case 3: text = postgres ? "'" + head + "' || '" + tail + "'" : "CONCAT('" + head + "', '" + tail + "')"; break;
        case 4: text = "format('%s%s', '" + head + "', '" + tail + "')"; break;
        default: text = "format('%2$s%1$s', '" + tail + "', '" + head + "')"; break;
      }
      return (postgres ? "EXECUTE " : "EXECUTE IMMEDIATE ") + text;
    };
    int unasked = 0;
    int asked = 0;
    for (int round = 0; round < 400; ++round) {
      std::vector<std::string> statements;
      if (draw(2) == 0) statements.push_back(side.make_place);
      const std::size_t count = 2 + draw(5);
      for (std::size_t k = 0; k < count; ++k) {
        const std::size_t kind = draw(11);
        if (kind < 5) {
          statements.push_back(on_table());
        } else if (kind == 5) {
          statements.push_back(side.moves[draw(side.moves.size())]);
        } else if (kind == 6) {
          statements.push_back("BEGIN");
          if (!side.local_move.empty()) statements.push_back(side.local_move);
        } else if (kind == 7) {
          statements.push_back(draw(2) == 0 ? "COMMIT" : "ROLLBACK");
        } else if (kind == 8) {
          statements.push_back(draw(2) == 0 ? side.make_place : side.drop_place);
        } else if (kind == 9) {
          statements.push_back(side.block_open + executed(on_table()) + "; " + executed(on_table()) + ";" +
                               side.block_close);
        } else {
          statements.push_back(side.block_open + "IF 1 = " + (draw(2) == 0 ? "1" : "0") + " THEN " +
                               executed(on_table()) + "; END IF; " + executed(on_table()) + ";" + side.block_close);
        }
      }
      std::string script;
      for (const std::string& statement : statements) script += (script.empty() ? "" : "; ") + statement;
      SCOPED_TRACE(script);
      (void)db.commands.call("run_sql", SqliteCommands::run_args(session, "ROLLBACK", acknowledged));
      json::Value ready = db.ok("run_sql", SqliteCommands::run_args(session, side.setup, acknowledged));
      ASSERT_EQ(json::to_json(*ready.find("status")), "\"done\"") << json::to_json(ready);
      ASSERT_EQ(db.scalar(session, side.kept), "1111");
      json::Value reply = db.ok("run_sql", SqliteCommands::run_args(session, script));
      const std::string status = json::to_json(*reply.find("status"));
      ASSERT_TRUE(status == "\"done\"" || status == "\"needs_confirmation\"") << json::to_json(reply);
      (status == "\"done\"" ? unasked : asked) += 1;
      (void)db.commands.call("run_sql", SqliteCommands::run_args(session, "ROLLBACK", acknowledged));
      EXPECT_EQ(db.scalar(session, side.kept), "1111") << status;
    }
    // Both ways were taken, or the judge saw nothing.
    EXPECT_GT(unasked, 10);
    EXPECT_GT(asked, 10);
    (void)db.commands.call("run_sql", SqliteCommands::run_args(session, "ROLLBACK; " + side.cleanup, acknowledged));
    (void)db.commands.call("disconnect", R"({"sessionId":")" + session + R"("})");
  }
}

// A delete by query whose query matches every document is asked about, and
// nothing reaches the cluster until it is confirmed.
TEST(DestructiveGuardSearch, ADeleteOfEveryDocumentIsAskedFirst) {
  cv::testing::EsFake fake;
  SqliteCommands db;
  ConnectionDraft draft;
  draft.name = "Search";
  draft.environment = Environment::local;
  draft.config = fake.config();
  const std::string session = db.open(db.save_connection(draft, std::nullopt));
  ASSERT_FALSE(session.empty());
  const char* const bodies[] = {
      R"({"query":{"bool":{"should":[]}}})",
      R"({"query":{"query_string":{"query":"_exists_:_id"}}})",
      R"({"query":{"terms":{"_index":["orders"]}}})",
      R"({"query":{"query_string":{"query":"_index:orders"}}})",
      R"({"query":{"query_string":{"query":"_index:orders OR a:1"}}})",
      R"({"query":{"query_string":{"query":"orders","default_field":"_index"}}})",
      R"({"query":{"query_string":{"query":"orders","fields":["_index"]}}})",
      R"({"query":{"query_string":{"query":"+_index:orders"}}})",
      R"({"query":{"query_string":{"query":"* AND *"}}})",
      R"({"query":{"simple_query_string":{"query":"orders","fields":["_index"]}}})",
      R"({"query":{"match":{"_index":"orders"}}})",
      R"({"query":{"match_phrase":{"_index":"orders"}}})",
      R"({"query":{"script":{"script":{"source":"return true"}}}})",
      R"({"query":{"bool":{"filter":{"script":{"script":"true"}}}}})",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    fake.reset_log();
    json::Value reply = db.ok(
        "run_sql", SqliteCommands::run_args(session, std::string("POST /orders/_delete_by_query\n") + body));
    EXPECT_EQ(json::to_json(*reply.find("status")), "\"needs_confirmation\"") << json::to_json(reply);
    for (const std::string& line : fake.lines()) EXPECT_EQ(line.find("_delete_by_query"), std::string::npos) << line;
  }
  // Objects removed, a node shut down, an index rolled over by paths beside
  // DELETE: asked, and nothing is sent.
  const char* const removing[] = {
      "POST /_aliases\n{\"actions\":[{\"remove\":{\"index\":\"orders\",\"alias\":\"a\"}}]}",
      "POST /_aliases\n{\"actions\":[{\"remove\":{\"index\":\"*\",\"alias\":\"*\"}}]}",
      "POST /_data_stream/_modify\n{\"actions\":[{\"remove_backing_index\":{\"data_stream\":\"s\",\"index\":\"i\"}}]}",
      "PUT /_nodes/n1/shutdown\n{\"type\":\"remove\",\"reason\":\"x\"}",
      "POST /alias1/_rollover",
      "POST /orders%2F_delete_by_query\n{\"query\":{\"match_all\":{}}}",
  };
  for (const char* request : removing) {
    SCOPED_TRACE(request);
    fake.reset_log();
    json::Value reply = db.ok("run_sql", SqliteCommands::run_args(session, request));
    EXPECT_EQ(json::to_json(*reply.find("status")), "\"needs_confirmation\"") << json::to_json(reply);
    for (const std::string& line : fake.lines()) {
      EXPECT_TRUE(line.find("_aliases") == std::string::npos && line.find("_modify") == std::string::npos &&
                  line.find("shutdown") == std::string::npos && line.find("_rollover") == std::string::npos &&
                  line.find("_delete_by_query") == std::string::npos)
          << line;
    }
  }
  // A user's password changed is asked about too.
  fake.reset_log();
  json::Value password = db.ok("run_sql", SqliteCommands::run_args(session, "POST /_security/user/elastic/_password\n"
                                                                            R"({"password":"n3w-pass"})"));
  EXPECT_EQ(json::to_json(*password.find("status")), "\"needs_confirmation\"") << json::to_json(password);
  for (const std::string& line : fake.lines()) EXPECT_EQ(line.find("_password"), std::string::npos) << line;
  // A real condition runs unasked.
  for (const char* body : {R"({"query":{"term":{"status":"none-such"}}})",
                           R"({"query":{"match":{"title":"none-such"}}})",
                           R"({"query":{"bool":{"filter":[{"terms":{"status":["a","b"]}},{"range":{"n":{"lt":0}}}]}}})"}) {
    SCOPED_TRACE(body);
    json::Value narrow =
        db.ok("run_sql", SqliteCommands::run_args(session, std::string("POST /orders/_delete_by_query\n") + body));
    EXPECT_EQ(json::to_json(*narrow.find("status")), "\"done\"") << json::to_json(narrow);
  }
  (void)db.commands.call("disconnect", R"({"sessionId":")" + session + R"("})");
}

// A session on the test database of the key store; empty when it cannot
// be opened.
std::string open_scripts_session(SqliteCommands& db) {
  json::Value saved = db.ok(
      "save_connection",
      R"({"draft":{"name":"Scripts","folder_id":null,"environment":"Local","favorite":false,"config":)" +
          redis_config() + R"(,"password":{"action":"set","value":""},"ssh_secrets":[]}})");
  const json::Value* id = saved.find("id");
  return id == nullptr ? std::string() : db.open(id->as_string());
}

// A server of the test's own whose FLUSHALL is renamed NUKEALL: the
// renamed command, typed, in a script or in a transaction, is asked about
// as FLUSHALL is, and nothing is removed until it is confirmed.
TEST(DestructiveGuardScripts, ACommandTheServerRenamedIsAskedAboutAsWhatItIs) {
  if (std::system("command -v redis-server >/dev/null 2>&1") != 0) {
    CV_SKIP_OR_FAIL("redis-server is not installed (run scripts/install-deps.sh)");
  }
  // A port the system just gave out and took back: one made up from the
  // pid can be a port another test's connection holds.
  std::uint16_t free_port = 0;
  ::close(cv::testing::loopback_listener(free_port));
  const std::string port = std::to_string(free_port);
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("cv_guard_renamed_" + port);
  std::filesystem::create_directories(dir);
  const std::string start = "redis-server --port " + port + " --bind 127.0.0.1 --save '' --appendonly no "
                            "--daemonize yes --dir '" + dir.string() + "' --pidfile '" + (dir / "pid").string() +
                            "' --rename-command FLUSHALL NUKEALL >/dev/null";
  ASSERT_EQ(std::system(start.c_str()), 0) << start;
  const std::string ping = "redis-cli -p " + port + " ping 2>/dev/null | grep -q PONG";
  bool up = false;
  for (int tries = 0; tries < 150 && !up; ++tries) {
    up = std::system(ping.c_str()) == 0;
    if (!up) ::usleep(100000);
  }
  ASSERT_TRUE(up) << "the renamed server did not answer on " << port;
  SqliteCommands db;
  json::Value saved = db.ok(
      "save_connection",
      R"({"draft":{"name":"Renamed","folder_id":null,"environment":"Local","favorite":false,"config":)"
      R"({"engine":"redis","host":"127.0.0.1","port":)" + port +
          R"(,"database":"0","username":"","ssl_mode":"disable","connect_timeout_secs":10})"
          R"(,"password":{"action":"set","value":""},"ssh_secrets":[]}})");
  ASSERT_NE(saved.find("id"), nullptr);
  const std::string session = db.open(saved.find("id")->as_string());
  ASSERT_FALSE(session.empty());
  db.ok("run_sql", SqliteCommands::run_args(session, "MSET k1 1 k2 2", R"({"acknowledged":true})"));
  ASSERT_EQ(db.scalar(session, "DBSIZE"), "2");
  for (const char* typed : {"NUKEALL", "nukeall async", "EVAL \"return redis.call('NUKEALL')\" 0", "MULTI\nNUKEALL\nEXEC"}) {
    SCOPED_TRACE(typed);
    json::Value reply = db.ok("run_sql", SqliteCommands::run_args(session, typed));
    EXPECT_EQ(json::to_json(*reply.find("status")), "\"needs_confirmation\"") << json::to_json(reply);
    EXPECT_EQ(db.scalar(session, "DBSIZE"), "2");
  }
  json::Value ran = db.ok("run_sql", SqliteCommands::run_args(session, "NUKEALL", R"({"acknowledged":true})"));
  EXPECT_EQ(json::to_json(*ran.find("status")), "\"done\"") << json::to_json(ran);
  EXPECT_EQ(db.scalar(session, "DBSIZE"), "0");
  (void)db.commands.call("disconnect", R"({"sessionId":")" + session + R"("})");
  const std::string stop = "redis-cli -p " + port + " shutdown nosave >/dev/null 2>&1";
  (void)std::system(stop.c_str());
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// Scripts that read any key, or change only the keys they are given, run
// with no question.
TEST(DestructiveGuardScripts, ScriptsThatReadOrChangeTheKeysGivenRunUnasked) {
  if (env_text("CV_REDIS_PORT").empty()) CV_SKIP_OR_FAIL("CV_REDIS_PORT is not set (run through scripts/services.sh)");
  SqliteCommands db;
  const std::string session = open_scripts_session(db);
  ASSERT_FALSE(session.empty());
  db.ok("run_sql", SqliteCommands::run_args(session, "SET cv_guard_keep 3", R"({"acknowledged":true})"));
  for (const char* script :
       {"EVAL \"return redis.call('GET', KEYS[1])\" 1 cv_guard_keep",
        "EVAL \"local ks = redis.call('SCAN', 0, 'MATCH', 'cv_guard_*', 'COUNT', 1000)[2] local n = 0 "
        "for i = 1, #ks do n = n + redis.call('STRLEN', ks[i]) end return n\" 0",
        "EVAL \"redis.call('SET', KEYS[1], ARGV[1]) return redis.call('EXPIRE', KEYS[1], 600)\" 1 cv_guard_keep 3"}) {
    SCOPED_TRACE(script);
    json::Value ran = db.ok("run_sql", SqliteCommands::run_args(session, script));
    EXPECT_EQ(json::to_json(*ran.find("status")), "\"done\"") << json::to_json(ran);
    EXPECT_EQ(db.scalar(session, "GET cv_guard_keep"), "3");
  }
  (void)db.commands.call("disconnect", R"({"sessionId":")" + session + R"("})");
}

// Scripts drawn at random: loops over the keys a SCAN finds that read
// them and, some of the time, remove, expire, move, rename or overwrite
// them, through every spelling of the server's call. Judged on the server:
// whatever runs without a question leaves every key and value as it was.
TEST(DestructiveGuardScripts, RandomScriptsThatRunUnaskedLeaveEveryKey) {
  if (env_text("CV_REDIS_PORT").empty()) CV_SKIP_OR_FAIL("CV_REDIS_PORT is not set (run through scripts/services.sh)");
  SqliteCommands db;
  const std::string session = open_scripts_session(db);
  ASSERT_FALSE(session.empty());
  static constexpr const char* kCalls[] = {"redis.call",         "redis . call",  "redis.pcall",
                                           "server.call",        "_G.redis.call", "_G['redis'].call",
                                           "rawget(_G, 'redis').call", "(redis).call", "redis['call']"};
  // "@" stands for the key found.
  static constexpr const char* kReads[] = {"'GET', @", "'STRLEN', @", "'EXISTS', @", "'TYPE', @"};
  static constexpr const char* kChanges[] = {"'DEL', @",          "'UNLINK', @",    "'GETDEL', @",
                                             "'EXPIRE', @, 0",    "'PEXPIREAT', @, 1", "'MOVE', @, 5",
                                             "'RENAME', @, 'cv_gen_sink'", "'SET', @, 'x'", "'APPEND', @, 'x'",
                                             "'COPY', 'cv_gen_0', @, 'REPLACE'"};
  const std::string keys = "cv_gen_0 cv_gen_1 cv_gen_2 cv_gen_3";
  // The test's own keys only: the other guard tests write to the same
  // database at once.
  const auto state = [&] {
    return db.scalar(session, "EXISTS cv_gen_sink") + "|" + db.scalar(session, "GET cv_gen_0") + db.scalar(session, "GET cv_gen_1") +
           db.scalar(session, "GET cv_gen_2") + db.scalar(session, "GET cv_gen_3");
  };
  std::mt19937 rng(6704);
  const auto draw = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  int changing = 0;
  for (int round = 0; round < 60; ++round) {
    std::string body;
    const std::size_t calls = 1 + draw(3);
    bool changes = false;
    // Only the server table's own call fields are read; the other
    // spellings are asked about whatever they call.
    bool plain = true;
    for (std::size_t c = 0; c < calls; ++c) {
      const bool change = draw(3) == 0;
      changes = changes || change;
      const std::size_t spelling = draw(std::size(kCalls));
      plain = plain && spelling < 4;
      body += std::string(kCalls[spelling]) + "(" +
              (change ? kChanges[draw(std::size(kChanges))] : kReads[draw(std::size(kReads))]) + ") ";
    }
    changing += changes ? 1 : 0;
    const bool local = draw(2) == 0;
    for (std::size_t at; (at = body.find('@')) != std::string::npos;) body.replace(at, 1, local ? "k" : "ks[i]");
    const std::string script = "local ks = redis.call('SCAN', 0, 'MATCH', 'cv_gen_*', 'COUNT', 1000)[2] "
                               "for i = 1, #ks do " + std::string(local ? "local k = ks[i] " : "") + body +
                               "end return #ks";
    SCOPED_TRACE(script);
    db.ok("run_sql", SqliteCommands::run_args(session,
                                              "DEL cv_gen_sink\nMSET cv_gen_0 0 cv_gen_1 1 cv_gen_2 2 cv_gen_3 3",
                                              R"({"acknowledged":true})"));
    const std::string before = state();
    ASSERT_EQ(before.substr(before.find('|')), "|0123");
    json::Value reply = db.ok("run_sql", SqliteCommands::run_args(session, "EVAL \"" + script + "\" 0"));
    const std::string status = json::to_json(*reply.find("status"));
    EXPECT_TRUE(status == "\"done\"" || status == "\"needs_confirmation\"") << json::to_json(reply);
    EXPECT_EQ(state(), before) << status;
    if (!changes && plain) EXPECT_EQ(status, "\"done\"") << json::to_json(reply);
  }
  EXPECT_GT(changing, 10);
  (void)db.commands.call("run_sql", SqliteCommands::run_args(session, "DEL " + keys + " cv_gen_sink",
                                                             R"({"acknowledged":true})"));
  (void)db.commands.call("disconnect", R"({"sessionId":")" + session + R"("})");
}

// Measuring a plan and exporting a query read a versioned comment as the
// session's server does, as the editor's Run does: a WHERE the server runs
// filters, a write the server skips leaves a read.
TEST(DestructiveGuardVersions, PathsBesideTheEditorReadVersionedCommentsAsTheServerDoes) {
  if (env_text("CV_MARIADB_PORT").empty()) {
    CV_SKIP_OR_FAIL("CV_MARIADB_PORT is not set (run through scripts/services.sh)");
  }
  SqliteCommands db;
  const std::string session = open_guarded_mariadb(db);
  ASSERT_FALSE(session.empty());
  const std::string setup =
      "CREATE DATABASE IF NOT EXISTS cv_guard; DROP TABLE IF EXISTS cv_guard.keepme; "
      "CREATE TABLE cv_guard.keepme (id int); INSERT INTO cv_guard.keepme VALUES (1), (2), (3)";
  const std::string count = "SELECT count(*) FROM cv_guard.keepme";

  struct Measured {
    const char* statement;
    bool runs;
    const char* rows_after;
  };
  const Measured measured[] = {
      {"DELETE FROM cv_guard.keepme /*!100000 WHERE id = 1 */", true, "2"},
      {"DELETE FROM cv_guard.keepme /*M!100000 WHERE id = 1 */", true, "2"},
      {"DELETE FROM cv_guard.keepme WHERE id = 1 /*!99999 OR 1 */", true, "2"},
      {"DELETE FROM cv_guard.keepme /*!99999 WHERE id = 1 */", false, "3"},
  };
  for (const Measured& c : measured) {
    SCOPED_TRACE(c.statement);
    db.ok("run_sql", SqliteCommands::run_args(session, setup, R"({"acknowledged":true})"));
    ASSERT_EQ(db.scalar(session, count), "3");
    const CommandOutcome plan = db.commands.call(
        "explain", R"({"sessionId":")" + session + R"(","sql":)" + SqliteCommands::quoted(c.statement) +
                       R"(,"params":[],"analyze":true})");
    EXPECT_EQ(plan.ok, c.runs) << plan.json;
    if (!c.runs) EXPECT_NE(plan.json.find("Measuring this plan runs the statement"), std::string::npos) << plan.json;
    EXPECT_EQ(db.scalar(session, count), c.rows_after);
  }

  // The server skips the comment that would write a file: the query reads.
  const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                     ("cv_guard_export_" + std::to_string(::getpid()) + ".csv");
  const CommandOutcome exported = db.commands.call(
      "export_data",
      R"({"sessionId":")" + session + R"(","source":{"type":"query","sql":)" +
          SqliteCommands::quoted("SELECT id FROM cv_guard.keepme /*M!999999 INTO OUTFILE '/nonexistent/x' */") +
          R"(},"format":"csv","options":null,"path":)" + SqliteCommands::quoted(file.string()) +
          R"(,"jobId":"export","replace":true})");
  EXPECT_TRUE(exported.ok) << exported.json;
  EXPECT_TRUE(std::filesystem::exists(file));
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
  (void)db.commands.call("disconnect", R"({"sessionId":")" + session + R"("})");
}

}  // namespace
}  // namespace cv::app
