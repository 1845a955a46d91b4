// The grid's Save, sent as the window sends it, against the test services'
// PostgreSQL and MariaDB: one whose table's structure is no longer kept
// reads it again over a link that answers nothing, and ends on its cancel
// at once or at the statement time-out, not at the connect time-out; one
// whose batch waits on a row another session holds ends on its cancel with
// its transaction rolled back and no lock of it left on the server; and the
// read and the batch keep one time-out between them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/commands/query_dispatch_test_util.hpp"
#include "app/commands/query_test_util.hpp"
#include "core/testing/latency_proxy.hpp"
#include "core/testing/service_test_env.hpp"

namespace cv::app {
namespace {

using namespace std::chrono_literals;
using testing::SqliteCommands;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kAcknowledged = R"({"acknowledged":true,"typed_name":"Prod"})";
constexpr std::string_view kNothingSaved = "The changes were cancelled; nothing was saved.";
// Far past the statement time-out: a read held to it shows.
constexpr std::uint32_t kConnectTimeoutSecs = 15;
constexpr std::uint32_t kTimeoutSecs = 2;
// Room for the dispatch of the command and its cancel on a loaded machine.
constexpr auto kCancelBound = 3s;

// The "object" member of the table `t` of `scratch`: MariaDB's schema is
// its database.
std::string table_object(bool postgres, const std::string& scratch) {
  return postgres
             ? fmt::format(R"({{"kind":"table","name":"t","schema":"{}","database":"postgres"}})",
                           scratch)
             : fmt::format(R"({{"kind":"table","name":"t","schema":null,"database":"{}"}})",
                           scratch);
}

// A Save of the column v of the rows `ids`, in that order, to `value`.
std::string save_args(const std::string& session, const std::string& object,
                      std::initializer_list<int> ids, std::string_view value) {
  std::string changes;
  for (const int id : ids) {
    if (!changes.empty()) changes += ',';
    changes += fmt::format(
        R"({{"op":"update","key":[{{"column":"id","value":"{}"}}],"values":[{{"column":"v","value":"{}"}}]}})",
        id, value);
  }
  return fmt::format(
      R"({{"sessionId":"{}","object":{},"changes":[{}],"fullRow":false,"confirmation":{}}})",
      session, object, changes, kAcknowledged);
}

// The member `name` ("kind", "message") of a failed command's error.
std::string error_field(const CommandOutcome& outcome, std::string_view name) {
  const auto reply = json::parse(outcome.json);
  const json::Value* field = reply ? reply->find(name) : nullptr;
  return field != nullptr && field->is_string() ? field->as_string() : outcome.json;
}

// Runs `sql` on `session`, its writes confirmed as the window confirms them.
void run(SqliteCommands& db, const std::string& session, const std::string& sql) {
  db.run_ok(session, sql, kAcknowledged);
}

// Sets the statement time-out of the settings to `secs`.
void set_timeout(SqliteCommands& db, std::uint32_t secs) {
  ASSERT_TRUE(
      db.commands
          .call("save_settings", fmt::format(R"({{"settings":{{"timeout_secs":{}}}}})", secs))
          .ok);
}

// `draft` reached through `link`, its connect time-out far off.
ConnectionDraft through(ConnectionDraft draft, const cv::testing::LatencyProxy& link) {
  draft.config.host = "127.0.0.1";
  draft.config.port = link.port();
  draft.config.connect_timeout_secs = kConnectTimeoutSecs;
  return draft;
}

// The test services' PostgreSQL and MariaDB, with the password of each.
struct Server {
  const char* name;
  bool postgres;
  std::optional<ConnectionDraft> draft;
  std::optional<std::string> password;
};

std::vector<Server> test_servers() {
  const char* secret = std::getenv("CV_MARIADB_PASSWORD");
  return {{"PostgreSQL", true, testing::test_postgres_draft("PG"), std::nullopt},
          {"MariaDB", false, testing::test_mariadb_draft("MariaDB"),
           std::string(secret != nullptr ? secret : "")}};
}

// Makes `scratch` afresh on `session` (a schema, on MariaDB a database)
// with the table t holding the row (1, 'old'); returns what drops it.
std::string scratch_table(SqliteCommands& db, const std::string& session, bool postgres,
                          const std::string& scratch) {
  const std::string drop = postgres ? fmt::format("drop schema if exists {} cascade", scratch)
                                    : fmt::format("drop database if exists {}", scratch);
  const std::string create = postgres ? fmt::format("create schema {}", scratch)
                                      : fmt::format("create database {}", scratch);
  run(db, session,
      fmt::format("{}; {}; create table {}.t (id int primary key, v varchar(20)); "
                  "insert into {}.t values (1, 'old')",
                  drop, create, scratch, scratch));
  return drop;
}

// The structure is read on a catalogue connection, open already or opened
// for it, every byte of which the link holds: the Save's cancel ends it at
// once, and without one its statement time-out does, as it ends the
// preview's read. Nothing is saved.
TEST(TableSaveCancel, ASaveThatReadsItsTableAgainEndsOnItsCancelOrAtItsTimeOut) {
  SqliteCommands db;
  const std::vector<Server> servers = test_servers();
  if (!servers[0].draft || !servers[1].draft)
    CV_SKIP_OR_FAIL("CV_PG_PORT or CV_MARIADB_PORT not set");
  ASSERT_NO_FATAL_FAILURE(set_timeout(db, kTimeoutSecs));
  const std::string scratch = fmt::format("cv_tsc_{}", ::getpid());
  testing::DispatchedCommands shell(db.commands.fixture.state);
  for (const Server& server : servers) {
    const std::string direct = db.open(db.save_connection(*server.draft, server.password));
    const std::string drop = scratch_table(db, direct, server.postgres, scratch);
    const std::string object = table_object(server.postgres, scratch);
    struct Case {
      std::string_view command;
      bool cancelled;
    };
    for (const Case& c : {Case{"apply_changes", true}, Case{"apply_changes", false},
                          Case{"preview_changes", false}}) {
      const bool cancelled = c.cancelled;
      SCOPED_TRACE(fmt::format("{}, {}, {}", server.name, c.command,
                               cancelled ? "cancelled" : "held to its time-out"));
      cv::testing::LatencyProxy link(server.draft->config.host, server.draft->config.port, 0ms);
      const std::string saver =
          db.open(db.save_connection(through(*server.draft, link), server.password));
      link.stall();
      const Clock::time_point sent = Clock::now();
      std::string args = save_args(saver, object, {1}, "new");
      // A preview asks for no confirmation.
      if (c.command == "preview_changes") {
        args = args.substr(0, args.rfind(R"(,"confirmation":)")) + "}";
      }
      std::future<CommandOutcome> saving = shell.send(std::string(c.command), args);
      // The read has begun, and waits on the link.
      std::this_thread::sleep_for(700ms);
      ASSERT_EQ(saving.wait_for(0ms), std::future_status::timeout) << saving.get().json;
      Clock::time_point from = sent;
      if (cancelled) {
        from = Clock::now();
        EXPECT_EQ(
            db.commands.call("cancel_query", fmt::format(R"({{"sessionId":"{}"}})", saver)).json,
            "true");
      }
      ASSERT_EQ(saving.wait_for(std::chrono::seconds(kConnectTimeoutSecs + 60)),
                std::future_status::ready)
          << "the save never ended";
      const Clock::duration took = Clock::now() - from;
      const CommandOutcome ended = saving.get();
      ASSERT_FALSE(ended.ok) << ended.json;
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
      if (cancelled) {
        EXPECT_LT(took, kCancelBound) << ms << " ms after the cancel: " << ended.json;
        EXPECT_EQ(error_field(ended, "kind"), "cancelled") << ended.json;
        EXPECT_EQ(error_field(ended, "message"), kNothingSaved);
      } else {
        EXPECT_LT(took, std::chrono::seconds(kTimeoutSecs) + 2s + 3s)
            << ms << " ms: " << ended.json;
        EXPECT_EQ(error_field(ended, "kind"), "timeout") << ended.json;
      }
      EXPECT_EQ(db.scalar(direct, fmt::format("select v from {}.t where id = 1", scratch)), "old");
    }
    run(db, direct, drop);
  }
}

// A Save whose second row another session holds, the first row changed
// and locked by the Save's open transaction: its cancel ends it at once,
// the transaction is rolled back on the server, which shows no session of
// the Save in a transaction and no lock of it on the table, and the words
// say nothing was saved.
TEST(TableSaveCancel, APostgresSaveCancelledOnAHeldRowRollsBackOnTheServer) {
  SqliteCommands db;
  std::optional<ConnectionDraft> draft = testing::test_postgres_draft("PG");
  if (!draft) CV_SKIP_OR_FAIL("CV_PG_PORT not set");
  const std::string scratch = fmt::format("cv_tsh_{}", ::getpid());
  const std::string connection = db.save_connection(*draft, std::nullopt);
  const std::string direct = db.open(connection);
  const std::string holder = db.open(connection);
  const std::string saver = db.open(connection);
  run(db, direct,
      fmt::format("drop schema if exists {0} cascade; create schema {0}; "
                  "create table {0}.t (id int primary key, v text); insert into {0}.t "
                  "values (1, 'a'), (2, 'b')",
                  scratch));
  for (const std::uint32_t timeout_secs : {0u, 30u}) {
    SCOPED_TRACE(fmt::format("statement time-out {} s", timeout_secs));
    ASSERT_TRUE(db.commands
                    .call("save_settings",
                          fmt::format(R"({{"settings":{{"timeout_secs":{}}}}})", timeout_secs))
                    .ok);
    const std::string holder_pid = db.scalar(holder, "select pg_backend_pid()");
    run(db, holder, fmt::format("begin; update {}.t set v = 'held' where id = 1", scratch));
    testing::DispatchedCommands shell(db.commands.fixture.state);
    std::future<CommandOutcome> saving =
        shell.send("apply_changes", save_args(saver, table_object(true, scratch), {2, 1}, "saved"));
    const std::string waiting = fmt::format(
        "select count(*) from pg_stat_activity where {} = any(pg_blocking_pids(pid))", holder_pid);
    EXPECT_EQ(db.scalar_settled(direct, waiting, "1", 10s), "1")
        << "the save never waited on the held row";
    // The Save's locks, apart from the holder's.
    const std::string save_locks = fmt::format(
        "select count(*) from pg_locks where relation = '{}.t'::regclass and pid <> {} and pid <> "
        "pg_backend_pid()",
        scratch, holder_pid);
    const std::string save_transactions = fmt::format(
        "select count(*) from pg_stat_activity where xact_start is not null and pid <> {} and pid "
        "<> pg_backend_pid() "
        "and pid in (select pid from pg_locks where relation = '{}.t'::regclass)",
        holder_pid, scratch);
    EXPECT_NE(db.scalar(direct, save_locks), "0");
    const Clock::time_point cancelled_at = Clock::now();
    EXPECT_EQ(db.commands.call("cancel_query", fmt::format(R"({{"sessionId":"{}"}})", saver)).json,
              "true");
    const bool ended = saving.wait_for(15s) == std::future_status::ready;
    const Clock::duration took = Clock::now() - cancelled_at;
    const std::string locks_left = db.scalar_settled(direct, save_locks, "0", 5s);
    const std::string transactions_left = db.scalar(direct, save_transactions);
    run(db, holder, "rollback");
    ASSERT_TRUE(ended) << "the cancelled save did not end";
    const CommandOutcome outcome = saving.get();
    ASSERT_FALSE(outcome.ok) << outcome.json;
    EXPECT_LT(took, kCancelBound)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(error_field(outcome, "kind"), "cancelled") << outcome.json;
    EXPECT_EQ(error_field(outcome, "message"), kNothingSaved);
    EXPECT_EQ(locks_left, "0") << "the save's locks are still held";
    EXPECT_EQ(transactions_left, "0") << "the save's transaction stayed open on the server";
    EXPECT_EQ(
        db.scalar(direct, fmt::format("select string_agg(v, ',' order by id) from {}.t", scratch)),
        "a,b");
  }
  run(db, direct, fmt::format("drop schema if exists {} cascade", scratch));
}

// A Save whose table's structure is read again on a connection that takes
// a while to open, and whose batch then waits on a row another session
// holds: the read and the batch share the one statement time-out, as one
// statement would, rather than each wait the whole of it. Nothing is saved.
TEST(TableSaveCancel, ASaveKeepsOneTimeOutForItsTableReadAndItsBatch) {
  SqliteCommands db;
  const std::vector<Server> servers = test_servers();
  if (!servers[0].draft || !servers[1].draft)
    CV_SKIP_OR_FAIL("CV_PG_PORT or CV_MARIADB_PORT not set");
  constexpr std::uint32_t kBudgetSecs = 6;
  // The Save's new connections (the read's, the batch's) open this late:
  // apart, the read and the batch would add them to the time-out.
  constexpr auto kOpening = 2s;
  ASSERT_NO_FATAL_FAILURE(set_timeout(db, kBudgetSecs));
  const std::string scratch = fmt::format("cv_tsb_{}", ::getpid());
  testing::DispatchedCommands shell(db.commands.fixture.state);
  for (const Server& server : servers) {
    SCOPED_TRACE(server.name);
    const std::string connection = db.save_connection(*server.draft, server.password);
    const std::string direct = db.open(connection);
    const std::string holder = db.open(connection);
    const std::string drop = scratch_table(db, direct, server.postgres, scratch);
    std::optional<Clock::duration> best;
    for (int attempt = 0;
         attempt < 3 && (!best || *best >= std::chrono::seconds(kBudgetSecs) + 1500ms); ++attempt) {
      run(db, holder, fmt::format("begin; update {}.t set v = 'held' where id = 1", scratch));
      cv::testing::LatencyProxy link(server.draft->config.host, server.draft->config.port, 0ms);
      const std::string saver =
          db.open(db.save_connection(through(*server.draft, link), server.password));
      link.slow_connects(kOpening);
      const std::size_t opened = link.openings().size();
      const Clock::time_point sent = Clock::now();
      std::future<CommandOutcome> saving = shell.send(
          "apply_changes", save_args(saver, table_object(server.postgres, scratch), {1}, "new"));
      // Once the read's and the batch's connections are on their way, the
      // stop of the batch's statement opens its own at once.
      while (link.openings().size() < opened + 2 &&
             saving.wait_for(10ms) != std::future_status::ready) {
      }
      link.slow_connects(0ms);
      const bool ended = saving.wait_for(std::chrono::seconds(kConnectTimeoutSecs + 60)) ==
                         std::future_status::ready;
      const Clock::duration took = Clock::now() - sent;
      run(db, holder, "rollback");
      ASSERT_TRUE(ended) << "the save never ended";
      const CommandOutcome outcome = saving.get();
      ASSERT_FALSE(outcome.ok) << outcome.json;
      EXPECT_EQ(error_field(outcome, "kind"), "timeout") << outcome.json;
      EXPECT_EQ(db.scalar(direct, fmt::format("select v from {}.t where id = 1", scratch)), "old");
      best = std::min(best.value_or(took), took);
    }
    ASSERT_TRUE(best);
    // The time-out, the grace of its stop and a loaded machine's second:
    // short of the two openings it would be apart.
    EXPECT_LT(*best, std::chrono::seconds(kBudgetSecs) + 1500ms)
        << std::chrono::duration_cast<std::chrono::milliseconds>(*best).count() << " ms";
    run(db, direct, drop);
  }
}

}  // namespace
}  // namespace cv::app
