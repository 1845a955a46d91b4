// The program's looks at a table for the commands the user waits on (its
// definition, its structure, its row count, the grid's first page, an
// import's target, a schema diff) against the test services' PostgreSQL and
// MariaDB, while another session holds the table: each ends at the
// statement time-out in words that name the table and the other session's
// hold, or at once at a cancel, and leaves nothing waiting on the server;
// the session stays usable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "app/commands/query_dispatch_test_util.hpp"
#include "app/commands/query_test_util.hpp"
#include "core/testing/service_test_env.hpp"

namespace cv::app {
namespace {

using namespace std::chrono_literals;
using testing::SqliteCommands;

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// How a command is stopped before its time-out: none, the session's
// cancel_query, or cancel_transfer of its job.
enum class Stop { none, cancel_query, cancel_transfer };

struct Command {
  const char* name;
  // The command's arguments: `session`, the table's object and the
  // connection (for a schema diff), `job` its job id.
  std::function<std::string(const std::string& session, const std::string& object, const std::string& connection,
                            const std::string& job)>
      args;
  Stop cancel;
};

class CatalogueReadsServers : public ::testing::Test {
 protected:
  void SetUp() override { scratch_ = fmt::format("cv_cr_{}", ::getpid()); }
  void TearDown() override {
    for (const auto& [session, sql] : cleanup_) run(session, sql);
  }

  struct Server {
    std::string connection;
    std::string session;
    std::string holder;
    std::string database;
    // The schema of the table: PostgreSQL's own; MariaDB's is the database.
    std::string schema;
    bool postgres = false;
  };

  std::optional<Server> postgres() {
    std::optional<ConnectionDraft> draft = testing::test_postgres_draft("PG");
    if (!draft) return std::nullopt;
    Server s;
    s.postgres = true;
    s.connection = db.save_connection(*draft, std::nullopt);
    s.session = db.open(s.connection);
    s.holder = db.open(s.connection);
    s.database = "postgres";
    s.schema = scratch_;
    run(s.session, fmt::format("drop schema if exists {0} cascade; create schema {0}", scratch_));
    cleanup_.push_back({s.session, fmt::format("drop schema if exists {} cascade", scratch_)});
    return s;
  }

  std::optional<Server> mariadb() {
    const std::optional<ConnectionDraft> draft = testing::test_mariadb_draft("MariaDB");
    if (!draft) return std::nullopt;
    Server s;
    s.connection = db.save_connection(*draft, env_text("CV_MARIADB_PASSWORD"));
    s.session = db.open(s.connection);
    s.holder = db.open(s.connection);
    s.database = scratch_;
    s.schema = scratch_;
    run(s.session, fmt::format("drop database if exists {0}; create database {0}", scratch_));
    cleanup_.push_back({s.session, fmt::format("drop database if exists {}", scratch_)});
    return s;
  }

  void run(const std::string& session, const std::string& sql) {
    const json::Value reply =
        db.ok("run_sql", SqliteCommands::run_args(session, sql, R"({"acknowledged":true,"typed_name":"Prod"})"));
    for (const auto& outcome : reply.find("value")->find("outcomes")->as_array()) {
      EXPECT_TRUE(outcome.find("error")->is_null()) << sql << ": " << json::to_json(outcome);
    }
  }

  std::string csv_file() const {
    const std::string at = (db.commands.fixture.folder.path() / "rows.csv").string();
    std::ofstream(at, std::ios::binary) << "id,v\n7,g\n";
    return at;
  }

  // Every command below, each on a table of its own held by `lock` in the
  // holder session and let go by `release`; `blocked` counts the server's
  // statements waiting on it (`{}`: the table's name).
  void expect_each_ends_in_time(const Server& s, const std::string& lock, const std::string& release,
                                const std::string& blocked);

  SqliteCommands db;
  std::string scratch_;
  std::vector<std::pair<std::string, std::string>> cleanup_;
};

void CatalogueReadsServers::expect_each_ends_in_time(const Server& s, const std::string& lock,
                                                     const std::string& release, const std::string& blocked) {
  const std::string csv = csv_file();
  const auto object_of = [&](const std::string& table) {
    return fmt::format(R"({{"kind":"table","name":"{}","schema":"{}","database":"{}"}})", table,
                       s.postgres ? s.schema : s.database, s.database);
  };
  const auto on_table = [](const std::string& session, const std::string& object, const std::string&,
                           const std::string&) {
    return fmt::format(R"({{"sessionId":"{}","object":{}}})", session, object);
  };
  const std::vector<Command> table{
      {"table_ddl", on_table, Stop::cancel_query},
      {"table_structure", on_table, Stop::cancel_query},
      {"row_count",
       [](const std::string& session, const std::string& object, const std::string&, const std::string&) {
         return fmt::format(
             R"({{"sessionId":"{}","object":{},"rows":{{"filter":null,"matches":[],"searches":[],"conditions":[],"match_any":false}}}})",
             session, object);
       },
       Stop::cancel_query},
      {"table_page",
       [](const std::string& session, const std::string& object, const std::string&, const std::string&) {
         return fmt::format(
             R"({{"sessionId":"{}","request":{{"object":{},"sort":null,"offset":0,"limit":100,"filter":null,"matches":[],"searches":[],"conditions":[],"match_any":false}}}})",
             session, object);
       },
       Stop::cancel_query},
      {"import_data",
       [csv](const std::string& session, const std::string& object, const std::string&, const std::string& job) {
         return fmt::format(
             R"({{"sessionId":"{}","object":{},"source":{{"type":"csv","path":{},"options":{{}}}},"mapping":[{{"column":"id","field":0,"key":null}},{{"column":"v","field":1,"key":null}}],"options":null,"jobId":"{}","confirmation":null}})",
             session, object, SqliteCommands::quoted(csv), job);
       },
       Stop::cancel_transfer},
      {"schema_diff",
       [&](const std::string&, const std::string&, const std::string& connection, const std::string& job) {
         const std::string side =
             s.postgres ? fmt::format(R"({{"connection_id":"{}","database":"{}","schema":"{}"}})", connection,
                                      s.database, s.schema)
                        : fmt::format(R"({{"connection_id":"{}","database":"{}","schema":null}})", connection,
                                      s.database);
         return fmt::format(R"({{"source":{0},"target":{0},"jobId":"{1}"}})", side, job);
       },
       Stop::cancel_transfer},
  };
  // Short beside the connect time-out (10 s), which bounded these reads.
  ASSERT_TRUE(db.commands.call("save_settings", R"({"settings":{"timeout_secs":2}})").ok);
  testing::DispatchedCommands shell(db.commands.fixture.state);
  int n = 0;
  for (const Command& c : table) {
    // MariaDB's import passes its look at the table; its writes wait, and
    // their bound is the writes' own.
    if (!s.postgres && std::string_view(c.name) == "import_data") continue;
    for (const bool cancel : {false, true}) {
      SCOPED_TRACE(fmt::format("{} {}", c.name, cancel ? "cancelled" : "timed out"));
      // A table of its own: a structure read once is kept.
      const std::string name = fmt::format("held{}", n++);
      run(s.session, fmt::format("create table {0}.{1} (id int primary key, v text); insert into {0}.{1} values (1, 'a')",
                                 s.schema, name));
      run(s.holder, fmt::format(fmt::runtime(lock), name));
      struct Held {
        std::function<void()> release;
        ~Held() { release(); }
      } held{[&] { run(s.holder, release); }};
      const std::string counting = fmt::format(fmt::runtime(blocked), name);
      const std::string job = fmt::format("job-{}", name);
      const auto started = std::chrono::steady_clock::now();
      std::future<CommandOutcome> reading = shell.send(c.name, c.args(s.session, object_of(name), s.connection, job));
      while (db.scalar(s.session, counting) == "0" && std::chrono::steady_clock::now() - started < 10s) {
        // MariaDB's catalogue passes a table held for writing: a look that
        // reads only the catalogue does not wait at all.
        if (!s.postgres && reading.wait_for(0s) == std::future_status::ready) break;
        std::this_thread::sleep_for(20ms);
      }
      if (!s.postgres && reading.wait_for(0s) == std::future_status::ready) {
        const CommandOutcome passed = reading.get();
        EXPECT_TRUE(passed.ok) << passed.json;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << passed.json;
        continue;
      }
      ASSERT_NE(db.scalar(s.session, counting), "0")
          << "the command never waited on the table: "
          << (reading.wait_for(0s) == std::future_status::ready ? reading.get().json : "still running");
      auto from = started;
      // The statement time-out and a little; the connect time-out was the
      // bound before.
      auto within = 4500ms;
      if (cancel) {
        from = std::chrono::steady_clock::now();
        within = 1500ms;
        const CommandOutcome answered =
            c.cancel == Stop::cancel_query
                ? shell.send("cancel_query", fmt::format(R"({{"sessionId":"{}"}})", s.session)).get()
                : db.commands.call("cancel_transfer", fmt::format(R"({{"jobId":"{}"}})", job));
        EXPECT_EQ(answered.json, "true");
      }
      const bool ended =
          reading.wait_for(within - (std::chrono::steady_clock::now() - from)) == std::future_status::ready;
      EXPECT_TRUE(ended) << "the command waited past its bound";
      // Nothing of it is left waiting on the server once it has ended.
      EXPECT_EQ(db.scalar_settled(s.session, counting, "0", ended ? 1s : 0s), "0")
          << "the server still runs the command's statement";
      held.release();
      held.release = [] {};
      const CommandOutcome outcome = reading.get();
      EXPECT_FALSE(outcome.ok) << outcome.json;
      if (outcome.ok) continue;
      const json::Value error = *json::parse(outcome.json);
      EXPECT_EQ(error.find("kind")->as_string(), cancel ? "cancelled" : "timeout") << outcome.json;
      const json::Value* code = error.find("code");
      EXPECT_FALSE(code != nullptr && code->is_string() && code->as_string() == "CONNECTION_LOST") << outcome.json;
      if (!cancel) {
        // The time-out the user set, in the program's words, and what held
        // the command: the table, another session's, not a query to narrow.
        const std::string& message = error.find("message")->as_string();
        EXPECT_THAT(message, ::testing::HasSubstr(" 2 s")) << outcome.json;
        EXPECT_THAT(message, ::testing::Not(::testing::HasSubstr("canceling statement"))) << outcome.json;
        // A schema diff reads the whole schema, not one table.
        if (std::string_view(c.name) != "schema_diff") {
          // Quoted only where needed, as the program's other messages name a table.
          const std::string named = s.postgres ? fmt::format("{}.{}", s.schema, name)
                                               : fmt::format("{}.{}", s.database, name);
          EXPECT_THAT(message, ::testing::HasSubstr(fmt::format("for the table {}", named))) << outcome.json;
          EXPECT_THAT(message, ::testing::HasSubstr("another session holds")) << outcome.json;
          EXPECT_THAT(outcome.json, ::testing::Not(::testing::HasSubstr("Narrow the query"))) << outcome.json;
        }
      }
      // The session was not lost.
      EXPECT_EQ(db.scalar(s.session, "select 41 + 1"), "42");
    }
  }
}

TEST_F(CatalogueReadsServers, APostgresTableHeldWholeEndsEachLookAtTheTimeOutOrTheCancel) {
  auto pg = postgres();
  if (!pg) CV_SKIP_OR_FAIL("CV_PG_PORT not set");
  // The lock's own session is not the one that looks at the server's
  // activity, which inside a transaction would see one snapshot of it.
  const std::string locker = db.scalar(pg->holder, "select pg_backend_pid()");
  expect_each_ends_in_time(*pg, fmt::format("begin; lock table {}.{{}} in access exclusive mode", scratch_),
                           "rollback",
                           fmt::format("select count(*) from pg_stat_activity where {} = any(pg_blocking_pids(pid))",
                                       locker));
}

TEST_F(CatalogueReadsServers, AMariaDbTableHeldForWritingEndsEachLookAtTheTimeOutOrTheCancel) {
  auto my = mariadb();
  if (!my) CV_SKIP_OR_FAIL("CV_MARIADB_PORT not set");
  expect_each_ends_in_time(
      *my, fmt::format("lock tables {}.{{}} write", scratch_), "unlock tables",
      fmt::format("select count(*) from information_schema.processlist where state like 'Waiting for%lock%' and "
                  "info like '%{}%{{}}%'",
                  scratch_));
}

}  // namespace
}  // namespace cv::app
