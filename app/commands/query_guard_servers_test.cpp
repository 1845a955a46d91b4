// The destructive question over real PostgreSQL, MariaDB and Redis
// sessions: a statement that removes a table or every row through a text it
// runs (a DO block, EXECUTE, PREPARE, one built at run time), through a
// WHERE that holds for every row, or through a script loaded on the server
// earlier is asked about before anything reaches the server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/commands/query_test_util.hpp"
#include "core/testing/service_test_env.hpp"

namespace cv::app {
namespace {

using testing::SqliteCommands;

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

struct Server {
  const char* name;
  const char* port_variable;
  // The connection's config as JSON and its password, from the environment.
  std::string (*config)();
  std::string (*password)();
  // Creates the table `keepme` with three rows, dropping what a case left.
  const char* setup;
  const char* count;
  std::vector<std::string> cases;
  // A shell command run once first, as another client of the server.
  const char* other_client = nullptr;
};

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
         R"(,"database":"14","username":"","ssl_mode":"disable","connect_timeout_secs":10})";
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
  if (env_text(server.port_variable).empty()) {
    CV_SKIP_OR_FAIL(server.port_variable << " is not set (run through scripts/services.sh)");
  }
  if (server.other_client != nullptr) ASSERT_EQ(std::system(server.other_client), 0) << server.other_client;
  const std::string session = open();
  ASSERT_FALSE(session.empty());
  for (const std::string& statement : server.cases) {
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
  }
  (void)db.commands.call("disconnect", R"({"sessionId":")" + session + R"("})");
}

INSTANTIATE_TEST_SUITE_P(
    RealServers, DestructiveGuard,
    ::testing::Values(
        Server{"PostgreSQL",
               "CV_PG_PORT",
               &postgres_config,
               &no_password,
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
                "UPDATE guard_keepme SET id = NULL WHERE 'a' = 'a'"}},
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
                "SET @q = 'DROP TABLE cv_guard.keepme'; EXECUTE IMMEDIATE @q"}},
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
               {"EVALSHA bd76093d415112d201fc066ad5066a668ff937d0 0", "FCALL cv_guard_wipe 0"},
               "redis-cli -p \"$CV_REDIS_PORT\" SCRIPT LOAD \"return redis.call('DEL', 'cv_guard_keep')\" "
               ">/dev/null"}),
    [](const ::testing::TestParamInfo<Server>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cv::app
