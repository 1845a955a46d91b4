// The grid's Save against the test services' PostgreSQL and MariaDB while
// another session holds the edited row: the save waits on the lock no
// longer than the statement time-out the user set, ends in the time-out's
// words with nothing saved and nothing left waiting on the server, and the
// next Save, the row free, goes through.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <unistd.h>

#include <fmt/format.h>

#include "app/commands/query_dispatch_test_util.hpp"
#include "app/commands/query_test_util.hpp"
#include "core/testing/service_test_env.hpp"

namespace cv::app {
namespace {

using namespace std::chrono_literals;
using testing::SqliteCommands;

constexpr std::string_view kAcknowledged = R"({"acknowledged":true,"typed_name":"Prod"})";

struct Server {
  const char* name;
  bool postgres;
  std::string connection;
  std::string saver;
  std::string holder;
  // The table's database and schema: MariaDB's schema is its database.
  std::string database;
  std::string schema;
};

class GridSaveServers : public ::testing::Test {
 protected:
  void SetUp() override { scratch_ = fmt::format("cv_gs_{}", ::getpid()); }
  void TearDown() override {
    for (const auto& [session, sql] : cleanup_) run(session, sql);
  }

  std::optional<Server> postgres() {
    std::optional<ConnectionDraft> draft = testing::test_postgres_draft("PG");
    if (!draft) return std::nullopt;
    Server s{"PostgreSQL", true, db.save_connection(*draft, std::nullopt), "", "", "postgres", scratch_};
    open_sessions(s, fmt::format("drop schema if exists {0} cascade; create schema {0}", scratch_),
                  fmt::format("drop schema if exists {} cascade", scratch_));
    return s;
  }

  std::optional<Server> mariadb() {
    std::optional<ConnectionDraft> draft = testing::test_mariadb_draft("MariaDB");
    if (!draft) return std::nullopt;
    const char* password = std::getenv("CV_MARIADB_PASSWORD");
    Server s{"MariaDB", false, db.save_connection(*draft, password != nullptr ? password : ""), "", "", scratch_,
             scratch_};
    open_sessions(s, fmt::format("drop database if exists {0}; create database {0}", scratch_),
                  fmt::format("drop database if exists {}", scratch_));
    return s;
  }

  void open_sessions(Server& s, const std::string& create, const std::string& drop) {
    s.saver = db.open(s.connection);
    s.holder = db.open(s.connection);
    run(s.saver, create);
    cleanup_.push_back({s.saver, drop});
  }

  void run(const std::string& session, const std::string& sql) {
    const json::Value reply = db.ok("run_sql", SqliteCommands::run_args(session, sql, std::string(kAcknowledged)));
    for (const auto& outcome : reply.find("value")->find("outcomes")->as_array()) {
      EXPECT_TRUE(outcome.find("error")->is_null()) << sql << ": " << json::to_json(outcome);
    }
  }

  // A Save of one cell of row 1, as the grid sends it.
  static std::string save_args(const Server& s, std::string_view value) {
    return fmt::format(
        R"({{"sessionId":"{}","object":{{"kind":"table","name":"held","schema":"{}","database":"{}"}},)"
        R"("changes":[{{"op":"update","key":[{{"column":"id","value":"1"}}],"values":[{{"column":"v","value":"{}"}}]}}],)"
        R"("fullRow":false,"confirmation":{}}})",
        s.saver, s.schema, s.database, value, kAcknowledged);
  }

  SqliteCommands db;
  std::string scratch_;
  std::vector<std::pair<std::string, std::string>> cleanup_;
};

TEST_F(GridSaveServers, ASaveWaitingOnARowAnotherSessionHoldsEndsAtTheStatementTimeOut) {
  std::vector<Server> servers;
  if (auto pg = postgres()) servers.push_back(*pg);
  if (auto my = mariadb()) servers.push_back(*my);
  if (servers.size() < 2) CV_SKIP_OR_FAIL("CV_PG_PORT or CV_MARIADB_PORT not set");
  // Short beside the silence bound (the connect time-out and more) that
  // alone ended a Save before.
  ASSERT_TRUE(db.commands.call("save_settings", R"({"settings":{"timeout_secs":2}})").ok);
  testing::DispatchedCommands shell(db.commands.fixture.state);
  for (const Server& s : servers) {
    SCOPED_TRACE(s.name);
    const std::string table = fmt::format("{}.held", s.schema);
    run(s.saver, fmt::format("create table {} (id int primary key, v text); insert into {} values (1, 'a')", table,
                             table));
    // The lock's own session is not the one that counts the waits: inside
    // a transaction it would see one snapshot of the server's activity.
    const std::string waiting =
        s.postgres ? fmt::format("select count(*) from pg_stat_activity where {} = any(pg_blocking_pids(pid))",
                                 db.scalar(s.holder, "select pg_backend_pid()"))
                   : std::string("select count(*) from information_schema.innodb_trx where trx_state = 'LOCK WAIT'");
    run(s.holder, fmt::format("begin; update {} set v = 'held' where id = 1", table));
    // Let go at the end of the case, or on the way out of a failed one (the
    // schema's drop would wait on it).
    struct Held {
      std::function<void()> release;
      void let_go() { std::exchange(release, [] {})(); }
      ~Held() { release(); }
    } held{[&] { run(s.holder, "rollback"); }};

    const auto started = std::chrono::steady_clock::now();
    std::future<CommandOutcome> saving = shell.send("apply_changes", save_args(s, "saved"));
    while (db.scalar(s.saver, waiting) == "0" && saving.wait_for(0s) != std::future_status::ready &&
           std::chrono::steady_clock::now() - started < 10s) {
      std::this_thread::sleep_for(20ms);
    }
    // The statement time-out and a loaded machine's moment.
    const bool ended = saving.wait_for(4500ms - (std::chrono::steady_clock::now() - started)) ==
                       std::future_status::ready;
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(ended) << "the save waited on the row past the statement time-out";
    EXPECT_EQ(db.scalar_settled(s.saver, waiting, "0", ended ? 1s : 0s), "0")
        << "the server still runs the save's statement";
    held.let_go();
    const CommandOutcome outcome = saving.get();
    ASSERT_FALSE(outcome.ok) << outcome.json;
    EXPECT_GE(took, 1900ms) << outcome.json;
    const json::Value error = *json::parse(outcome.json);
    EXPECT_EQ(error.find("kind")->as_string(), "timeout") << outcome.json;
    // PostgreSQL names what held the save. MariaDB's own lock wait ends at
    // the same moment as the program's, and which of them it was decides
    // whether its words name the lock: either way they are the time-out's.
    const std::string& message = error.find("message")->as_string();
    if (s.postgres) {
      EXPECT_EQ(message,
                "The statement waited longer than 2 s for a table or row another session holds and was stopped; "
                "nothing of this batch was saved.");
    } else {
      EXPECT_THAT(message, ::testing::AnyOf(::testing::StartsWith("The statement ran longer than 2 s and was stopped"),
                                            ::testing::StartsWith("The statement waited longer than 2 s for a table "
                                                                  "or row another session holds and was stopped")));
      EXPECT_THAT(message, ::testing::EndsWith("; nothing of this batch was saved; a table that cannot roll back, "
                                               "such as a MyISAM table, keeps its own."));
    }
    EXPECT_EQ(db.scalar(s.saver, fmt::format("select v from {} where id = 1", table)), "a");

    // The row free, the same Save goes through on the same session.
    const CommandOutcome again = db.commands.call("apply_changes", save_args(s, "saved"));
    ASSERT_TRUE(again.ok) << again.json;
    EXPECT_EQ(db.scalar(s.saver, fmt::format("select v from {} where id = 1", table)), "saved");
  }
}

}  // namespace
}  // namespace cv::app
