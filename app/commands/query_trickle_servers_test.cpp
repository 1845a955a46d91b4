// A run on the test services' PostgreSQL whose every reply trickles in
// through a proxy: the run ends near its statement time-out and its
// headline says the program closed the connection at that time-out, not
// that the connection was lost. The program's own reads before the
// statement and the statement, or a grid page and the look at its table,
// end together within that time-out, not within one each. More rows of a
// run inside a transaction, given up so, end that transaction on the
// server.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/commands/command_test_util.hpp"
#include "app/commands/query_dispatch_test_util.hpp"
#include "app/commands/query_test_util.hpp"
#include "core/error.hpp"
#include "core/testing/latency_proxy.hpp"
#include "core/testing/service_test_env.hpp"

namespace cv::app {
namespace {

using namespace std::chrono_literals;
using testing::SqliteCommands;
using Clock = std::chrono::steady_clock;

// The statement time-out of the runs below and the grace past it the
// program gives a server to answer.
constexpr std::uint32_t kTimeoutSecs = 6;
constexpr auto kGrace = 2s;
// A loaded machine's time to give up and answer.
constexpr auto kSlack = 1500ms;

// The text of the error a command ended with, whether the command failed
// or its run's first statement did.
std::string failure_message(const CommandOutcome& outcome) {
  const json::Value reply = *json::parse(outcome.json);
  if (!outcome.ok) return reply.find("message")->as_string();
  const json::Value* value = reply.find("value");
  const json::Value* outcomes = value != nullptr ? value->find("outcomes") : nullptr;
  if (outcomes == nullptr || outcomes->as_array().empty()) return "";
  const json::Value* error = outcomes->as_array().front().find("error");
  return error == nullptr || error->is_null() ? "" : error->find("message")->as_string();
}

// The command, which took `took`, ended in the words of a reply given up
// at the time-out of kTimeoutSecs, within it and its grace.
void expect_given_up_within_one_timeout(const CommandOutcome& outcome, Clock::duration took) {
  EXPECT_LT(took, std::chrono::seconds(kTimeoutSecs) + kGrace + kSlack) << outcome.json;
  EXPECT_EQ(
      failure_message(outcome),
      fmt::format(
          "The server's reply did not end within the statement timeout of {} s; the connection was "
          "closed.",
          kTimeoutSecs))
      << outcome.json;
}

// The "object" member naming the table `name` of the test database.
std::string table_object(std::string_view name) {
  return fmt::format(
      R"("object":{{"kind":"table","database":"postgres","schema":"public","name":"{}"}})", name);
}

// The arguments of the first grid page of the table `name`.
std::string page_args(const std::string& session, std::string_view name) {
  return fmt::format(
      R"({{"sessionId":"{}","request":{{{},"sort":null,"offset":0,"limit":10,"filter":null,)"
      R"("matches":[],"searches":[],"conditions":[],"match_any":false}}}})",
      session, table_object(name));
}

// A session of the test services' PostgreSQL through a proxy that can
// slow its replies, under the statement time-out `timeout_secs`, and a
// session of the same server's that goes straight to it.
struct ProxiedSession {
  ProxiedSession(const ConnectionDraft& draft, std::uint32_t timeout_secs)
      : link(draft.config.host, draft.config.port, 0ms) {
    EXPECT_TRUE(db.commands
                    .call("save_settings",
                          fmt::format(R"({{"settings":{{"timeout_secs":{}}}}})", timeout_secs))
                    .ok);
    direct = db.open(db.save_connection(draft, std::nullopt));
    ConnectionDraft far = draft;
    far.config.host = "127.0.0.1";
    far.config.port = link.port();
    session = db.open(db.save_connection(far, std::nullopt));
  }

  // Sends `command` with `args` through the dispatcher and waits for its
  // answer at most `limit` (none: it did not end), and how long it took.
  std::pair<std::optional<CommandOutcome>, Clock::duration> timed(const char* command,
                                                                  const std::string& args,
                                                                  std::chrono::seconds limit) {
    testing::DispatchedCommands shell(db.commands.fixture.state);
    const Clock::time_point start = Clock::now();
    std::future<CommandOutcome> running = shell.send(command, args);
    if (running.wait_for(limit) != std::future_status::ready)
      return {std::nullopt, Clock::now() - start};
    const Clock::duration took = Clock::now() - start;
    return {running.get(), took};
  }

  // Slows every reply to a byte every `gap`, then sends `command`: it fails
  // within the one time-out and its grace, in the time-out's words.
  void expect_slowed_command_given_up(std::chrono::milliseconds gap, const char* command,
                                      const std::string& args) {
    link.trickle(0, gap);
    const auto [outcome, took] = timed(command, args, 60s);
    ASSERT_TRUE(outcome) << command << " did not end";
    ASSERT_FALSE(outcome->ok) << outcome->json;
    expect_given_up_within_one_timeout(*outcome, took);
  }

  SqliteCommands db;
  cv::testing::LatencyProxy link;
  std::string direct;
  std::string session;
};

TEST(QueryTrickle, ARunWhoseRepliesTrickleEndsAtItsTimeOutInThoseWords) {
  std::optional<ConnectionDraft> draft = testing::test_postgres_draft("PG");
  if (!draft) CV_SKIP_OR_FAIL("CV_PG_PORT not set");
  const char* statements[] = {
      "select 1",
      "select repeat('x', 100) || g as v from generate_series(1, 200) g",
  };
  for (const char* sql : statements) {
    SCOPED_TRACE(sql);
    ProxiedSession pg(*draft, 2);
    ASSERT_EQ(pg.db.scalar(pg.session, "select 1"), "1");
    pg.link.trickle(0, 500ms);
    const auto [outcome, took] = pg.timed("run_sql", pg.db.run_args(pg.session, sql, "null"), 20s);
    ASSERT_TRUE(outcome) << "the run did not end";
    EXPECT_LT(took, 2s + 5s);
    EXPECT_EQ(failure_message(*outcome),
              "The server's reply did not end within the statement timeout of 2 s; the connection "
              "was closed.")
        << outcome->json;
  }
}

// Each of the program's reads gets a byte every 40 ms, never silent: the
// looks it takes before the statement (the code on the server the
// statement reaches) and the statement would each have had the whole
// time-out, and the run ended past 14 s. The user waits for the run: it
// ends within the one time-out and its grace, 8 s, in the time-out's
// words, and the statement it never sent changed nothing.
TEST(QueryTrickle, TheProgramsOwnReadsAndTheStatementEndWithinOneTimeOut) {
  std::optional<ConnectionDraft> draft = testing::test_postgres_draft("PG");
  if (!draft) CV_SKIP_OR_FAIL("CV_PG_PORT not set");
  const char* statements[] = {
      "select v from {} where id = 1",
      "update {} set v = 'after' where id = 1",
  };
  for (std::size_t k = 0; k < std::size(statements); ++k) {
    const std::string table = fmt::format("trickle_run_{}", k);
    const std::string sql = fmt::format(fmt::runtime(statements[k]), table);
    SCOPED_TRACE(sql);
    ProxiedSession pg(*draft, kTimeoutSecs);
    pg.db.run_ok(
        pg.direct,
        fmt::format(
            "create table {0} (id int primary key, v text); insert into {0} values (1, 'before')",
            table));
    ASSERT_EQ(pg.db.scalar(pg.session, "select 1"), "1");
    pg.link.trickle(0, 40ms);
    const auto [outcome, took] = pg.timed("run_sql", pg.db.run_args(pg.session, sql, "null"), 40s);
    ASSERT_TRUE(outcome) << "the run did not end";
    expect_given_up_within_one_timeout(*outcome, took);
    EXPECT_EQ(pg.db.scalar(pg.direct, fmt::format("select v from {} where id = 1", table)),
              "before");
  }
}

// A grid page first looks at its table (its columns and keys), then reads
// the page: through a link that trickles, each within the time-out, the
// page had its own and ended after 14 s. The two end within the one
// time-out and its grace, 8 s.
TEST(QueryTrickle, AGridPageAndTheLookAtItsTableEndWithinOneTimeOut) {
  std::optional<ConnectionDraft> draft = testing::test_postgres_draft("PG");
  if (!draft) CV_SKIP_OR_FAIL("CV_PG_PORT not set");
  ProxiedSession pg(*draft, kTimeoutSecs);
  pg.db.run_ok(
      pg.direct,
      "create table trickle_page_t (id int primary key, v text); "
      "create table trickle_warm_t (id int primary key); "
      "insert into trickle_page_t select g, repeat('x', 100) from generate_series(1, 10) g");
  // The catalogue's connection is open before the link slows: only the
  // reads trickle, not the sign-in.
  const CommandOutcome warm =
      pg.db.commands.call("table_page", page_args(pg.session, "trickle_warm_t"));
  ASSERT_TRUE(warm.ok) << warm.json;
  // Fast enough that each read alone ends within the time-out, the look
  // at the table near its end (a page of ten 100-byte rows after it).
  pg.expect_slowed_command_given_up(4ms, "table_page", page_args(pg.session, "trickle_page_t"));
}

// Measuring a plan first looks at what the statement runs (the catalogue's
// check of its code), then runs EXPLAIN ANALYZE: through a link that
// trickles, the plan had a time-out of its own after the look and ended
// past 12 s. The two end within the one time-out and its grace.
TEST(QueryTrickle, AMeasuredPlanAndTheLooksBeforeItEndWithinOneTimeOut) {
  std::optional<ConnectionDraft> draft = testing::test_postgres_draft("PG");
  if (!draft) CV_SKIP_OR_FAIL("CV_PG_PORT not set");
  ProxiedSession pg(*draft, kTimeoutSecs);
  pg.db.run_ok(
      pg.direct,
      "create table trickle_plan_t (id int, t text); "
      "insert into trickle_plan_t select g, repeat('x', 100) from generate_series(1, 20000) g");
  ASSERT_EQ(pg.db.scalar(pg.session, "select 1"), "1");
  // Slow enough that the look alone takes most of the time-out.
  pg.expect_slowed_command_given_up(
      20ms, "explain",
      fmt::format(
          R"({{"sessionId":"{}","sql":"select * from trickle_plan_t","params":[],"analyze":true,"database":null,"schema":null}})",
          pg.session));
}

// A cell's whole value, shown or saved, first needs the table's structure,
// then reads the value: through a link that trickles, the value's read had
// a bound of its own after the look, and the command ended past 12 s in
// words naming no time-out the user set. The two end within the one
// time-out and its grace, in its words.
TEST(QueryTrickle, ACellValueAndTheLookAtItsTableEndWithinOneTimeOut) {
  std::optional<ConnectionDraft> draft = testing::test_postgres_draft("PG");
  if (!draft) CV_SKIP_OR_FAIL("CV_PG_PORT not set");
  const char* commands[] = {"cell_value", "save_cell"};
  for (std::size_t k = 0; k < std::size(commands); ++k) {
    SCOPED_TRACE(commands[k]);
    ProxiedSession pg(*draft, kTimeoutSecs);
    const std::string table = fmt::format("trickle_cell_{}", k);
    pg.db.run_ok(pg.direct, fmt::format("create table {0} (id int primary key, t text); "
                                        "create table {0}_warm (id int primary key); "
                                        "insert into {0} values (1, repeat('x', 100))",
                                        table));
    // The catalogue's connection is open before the link slows; the
    // structure of the table read is not known yet.
    const CommandOutcome warm =
        pg.db.commands.call("table_page", page_args(pg.session, table + "_warm"));
    ASSERT_TRUE(warm.ok) << warm.json;
    std::string args =
        fmt::format(R"({{"sessionId":"{}",{},"key":[{{"column":"id","value":"1"}}],"column":"t")",
                    pg.session, table_object(table));
    if (k == 1) {
      args += fmt::format(R"(,"path":"{}","replace":null)",
                          (pg.db.commands.fixture.folder.path() / "cell.txt").string());
    }
    args += "}";
    pg.expect_slowed_command_given_up(30ms, commands[k], args);
  }
}

// A transaction's COMMIT whose link dies under its reply, which trickles
// in, and whose close the server never hears: the COMMIT never ran (its
// reply to being prepared trickled), so the transaction would have stayed
// open with its row lock. The command ends within the time-out and its
// grace, the session is ended on the server, and the words say that the
// transaction was rolled back, not that it may have committed.
TEST(QueryTrickle, ACommitCutOffByADyingLinkEndsItsSessionAndSaysItDidNotCommit) {
  std::optional<ConnectionDraft> draft = testing::test_postgres_draft("PG");
  if (!draft) CV_SKIP_OR_FAIL("CV_PG_PORT not set");
  ProxiedSession pg(*draft, kTimeoutSecs);
  const std::string table = fmt::format("trickle_commit_{}", ::getpid());
  pg.db.run_ok(
      pg.direct,
      fmt::format("create table {0} (id int primary key, v int); insert into {0} values (1, 1)",
                  table));
  const std::string backend = pg.db.scalar(pg.session, "select pg_backend_pid()::text");
  const std::string begin = fmt::format(R"({{"sessionId":"{}","action":"begin"}})", pg.session);
  const CommandOutcome begun = pg.db.commands.call("transaction", begin);
  ASSERT_TRUE(begun.ok) << begun.json;
  ASSERT_NE(begun.json.find("\"open\""), std::string::npos) << begun.json;
  pg.db.run_ok(pg.session, fmt::format("update {} set v = 555 where id = 1", table));
  pg.link.trickle_when_sent("COMMIT", 300ms, true);
  const auto [outcome, took] = pg.timed(
      "transaction", fmt::format(R"({{"sessionId":"{}","action":"commit"}})", pg.session), 40s);
  ASSERT_TRUE(outcome) << "the commit did not end";
  EXPECT_LT(took, std::chrono::seconds(kTimeoutSecs) + kGrace + 4s) << outcome->json;
  ASSERT_FALSE(outcome->ok) << outcome->json;
  const std::string message = failure_message(*outcome);
  EXPECT_EQ(message.find("may have committed"), std::string::npos) << message;
  EXPECT_NE(message.find("its transaction was rolled back"), std::string::npos) << message;
  EXPECT_EQ(pg.db.scalar_settled(pg.direct,
                                 fmt::format("select count(*)::text from pg_stat_activity where "
                                             "pid = {} and xact_start is not null",
                                             backend),
                                 "0", 5s),
            "0")
      << "the transaction stayed open on the server";
  EXPECT_EQ(pg.db.scalar(pg.direct, fmt::format("select v::text from {} where id = 1", table)),
            "1");
  pg.db.run_ok(pg.direct, fmt::format("drop table {}", table), R"({"acknowledged":true})");
}

// Inside an open transaction, the rows of a run read page by page as the
// link dies under them (a byte every 300 ms, the server never hearing the
// close): the read that waits on them ends within the time-out and its
// grace, the session is ended on the server from a new connection, and the
// words say that the transaction went with it.
TEST(QueryTrickle, MoreRowsOfARunInATransactionGivenUpOverADyingLinkEndTheTransactionOnTheServer) {
  std::optional<ConnectionDraft> draft = testing::test_postgres_draft("PG");
  if (!draft) CV_SKIP_OR_FAIL("CV_PG_PORT not set");
  ProxiedSession pg(*draft, kTimeoutSecs);
  const std::string pid = pg.db.scalar(pg.session, "select pg_backend_pid()");
  const std::string session_arg = fmt::format(R"("sessionId":"{}")", pg.session);
  const CommandOutcome begun =
      pg.db.commands.call("transaction", fmt::format(R"({{{},"action":"begin"}})", session_arg));
  ASSERT_TRUE(begun.ok) << begun.json;
  const json::Value first = pg.db.ok(
      "run_sql",
      pg.db.run_args(pg.session, "select g, repeat('x', 100) from generate_series(1, 400000) g",
                     "null"));
  ASSERT_EQ(*first.find("value")->find("has_more"), json::Value(true)) << json::to_json(first);
  pg.link.trickle_open(300ms, true);
  // The pages already on their way come first; the read that waits on the
  // trickle is the one given up.
  std::optional<CommandOutcome> given_up;
  Clock::duration took{};
  for (int page = 0; page < 100 && !given_up; ++page) {
    auto [outcome, spent] =
        pg.timed("fetch_more", fmt::format(R"({{{},"limit":100000}})", session_arg), 40s);
    ASSERT_TRUE(outcome) << "the read did not end";
    took = spent;
    if (!outcome->ok) given_up = std::move(outcome);
  }
  ASSERT_TRUE(given_up) << "rows over a dying link were all read";
  EXPECT_LT(took, std::chrono::seconds(kTimeoutSecs) + kGrace + 4s) << given_up->json;
  EXPECT_EQ(
      failure_message(*given_up),
      fmt::format(
          "The server's reply did not end within the statement timeout of {} s; the connection "
          "was closed, and the open transaction with it. Its session was then ended on the server: "
          "the statement had not completed, and its transaction was rolled back.",
          kTimeoutSecs));
  EXPECT_EQ(pg.db.scalar_settled(
                pg.direct, fmt::format("select count(*) from pg_stat_activity where pid = {}", pid),
                "0", 5s),
            "0")
      << "the session was left on the server";
}

// In a transaction of `pg`'s session, sets v = 555 in row 1 of `table`,
// commits it from a command of its own, runs `before_cancel` (none: the
// test failed) and cancels the commit: its outcome, none when it did not end.
std::optional<CommandOutcome> cancelled_commit(ProxiedSession& pg, const std::string& table,
                                               const std::function<bool()>& before_cancel) {
  const CommandOutcome begun = pg.db.commands.call(
      "transaction", fmt::format(R"({{"sessionId":"{}","action":"begin"}})", pg.session));
  EXPECT_TRUE(begun.ok) << begun.json;
  pg.db.run_ok(pg.session, fmt::format("update {} set v = 555 where id = 1", table));
  testing::DispatchedCommands shell(pg.db.commands.fixture.state);
  std::future<CommandOutcome> committing = shell.send(
      "transaction", fmt::format(R"({{"sessionId":"{}","action":"commit"}})", pg.session));
  if (!before_cancel()) return std::nullopt;
  const CommandOutcome cancel =
      pg.db.commands.call("cancel_query", fmt::format(R"({{"sessionId":"{}"}})", pg.session));
  EXPECT_TRUE(cancel.ok) << cancel.json;
  if (committing.wait_for(10s) != std::future_status::ready) return std::nullopt;
  return committing.get();
}

// A transaction's COMMIT that ran on the server, its answer lost as the link
// died under it, then cancelled: the session is ended on the server, and
// the words say the transaction was committed, as the server showed it, not
// that the end rolled it back (told so, a user would make the changes twice).
TEST(QueryTrickle, ACancelOfACommitWhoseAnswerWasLostSaysItCommitted) {
  std::optional<ConnectionDraft> draft = testing::test_postgres_draft("PG");
  if (!draft) CV_SKIP_OR_FAIL("CV_PG_PORT not set");
  ProxiedSession pg(*draft, kTimeoutSecs);
  const std::string table = fmt::format("trickle_commit_cancel_{}", ::getpid());
  // A check at commit that sleeps a second keeps the COMMIT running on the
  // server long enough for the link to die under it.
  pg.db.run_ok(
      pg.direct,
      fmt::format(
          "create table {0} (id int primary key, v int); insert into {0} values (1, 1); "
          "create function {0}_slow() returns trigger language plpgsql as $$begin perform "
          "pg_sleep(1); return null; end$$; create constraint trigger {0}_at_commit after update "
          "on {0} deferrable initially deferred for each row execute function {0}_slow()",
          table));
  std::string backend;
  const std::optional<CommandOutcome> outcome = cancelled_commit(pg, table, [&] {
    for (const Clock::time_point until = Clock::now() + 10s;
         backend.empty() && Clock::now() < until;) {
      // Through this test's own link: another test's COMMIT may sleep too.
      std::string ports = "0";
      for (const std::uint16_t port : pg.link.server_ports()) ports += fmt::format(",{}", port);
      backend = pg.db.scalar(
          pg.direct,
          fmt::format("select coalesce(max(pid)::text, '') from pg_stat_activity where query = 'COMMIT' and "
                      "wait_event = 'PgSleep' and client_port in ({})",
                      ports));
      if (backend.empty()) std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(backend.empty()) << "the COMMIT never ran";
    if (backend.empty()) return false;
    pg.link.stall_open();
    const std::string state = pg.db.scalar_settled(
        pg.direct,
        fmt::format("select coalesce((select state from pg_stat_activity where pid = {}), 'gone')",
                    backend),
        "idle", 5s);
    EXPECT_EQ(state, "idle") << "the COMMIT did not end on the server";
    return state == "idle";
  });
  ASSERT_TRUE(outcome) << "the cancel did not end the commit";
  ASSERT_FALSE(outcome->ok) << outcome->json;
  EXPECT_EQ(failure_message(*outcome), kCommittedBeforeCancelWords);
  EXPECT_EQ(pg.db.scalar(pg.direct, fmt::format("select v::text from {} where id = 1", table)),
            "555");
  EXPECT_EQ(pg.db.scalar_settled(
                pg.direct,
                fmt::format("select coalesce((select state from pg_stat_activity where pid = {}), "
                            "'gone')",
                            backend),
                "gone", 5s),
            "gone")
      << "the session was left on the server";
  pg.db.run_ok(pg.direct, fmt::format("drop table {0}; drop function {0}_slow()", table),
               R"({"acknowledged":true})");
}

// A COMMIT whose reply trickles in, cancelled: the connection is closed to
// stop it, and the words do not say the transaction was rolled back, which
// nothing showed: the COMMIT may have completed before the close.
TEST(QueryTrickle, ACancelOfACommitWhoseReplyTricklesClaimsNoRollBack) {
  std::optional<ConnectionDraft> draft = testing::test_postgres_draft("PG");
  if (!draft) CV_SKIP_OR_FAIL("CV_PG_PORT not set");
  ProxiedSession pg(*draft, kTimeoutSecs);
  const std::string table = fmt::format("trickle_commit_closed_{}", ::getpid());
  pg.db.run_ok(
      pg.direct,
      fmt::format("create table {0} (id int primary key, v int); insert into {0} values (1, 1)",
                  table));
  pg.link.trickle_when_sent("COMMIT", 300ms, false);
  const std::optional<CommandOutcome> outcome = cancelled_commit(pg, table, [] {
    std::this_thread::sleep_for(1500ms);
    return true;
  });
  ASSERT_TRUE(outcome) << "the cancel did not end the commit";
  ASSERT_FALSE(outcome->ok) << outcome->json;
  const std::string message = failure_message(*outcome);
  EXPECT_EQ(message.find("rolled back the open transaction"), std::string::npos) << message;
  EXPECT_NE(message.find("the COMMIT may have completed"), std::string::npos) << message;
  pg.db.run_ok(pg.direct, fmt::format("drop table {}", table), R"({"acknowledged":true})");
}

}  // namespace
}  // namespace cv::app
