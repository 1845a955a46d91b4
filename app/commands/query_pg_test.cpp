// The query commands over a real PostgreSQL session, when the test server
// runs (CV_PG_PORT).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "app/commands/query_dispatch_test_util.hpp"
#include "app/commands/query_test_util.hpp"
#include "core/engine/engine.hpp"
#include "engines/postgres/factory.hpp"
#include "core/testing/service_test_env.hpp"

namespace cv::app {
namespace {

using testing::SqliteCommands;

// Gives each test its own command fixture holding one live PostgreSQL session under the fixed id
// "pg". The tests drive that session by id through the same JSON commands, so they check the reply
// a caller sees, not the engine's return values. Session state such as an open transaction or a
// temporary table carries over between the calls of one test.
class PgQuery : public ::testing::Test {
 protected:
  // The connection is saved first because the live session is built with its id. A fatal assertion
  // or skip here keeps the test body from running, so the bodies can take the session as present.
  void SetUp() override {
    const std::optional<ConnectionDraft> draft = testing::test_postgres_draft("PG");
    if (!draft) CV_SKIP_OR_FAIL("CV_PG_PORT is not set (run through scripts/services.sh)");
    auto saved = db.commands.fixture.state->store()->insert_connection(*draft, false, {});
    ASSERT_TRUE(saved) << saved.error().message;
    ConnectRequest request;
    request.config = draft->config;
    auto engine = postgres::make_postgres_factory(EngineKind::postgres)->connect(request);
    ASSERT_TRUE(engine) << engine.error().message;
    auto& fixture = db.commands.fixture;
    fixture.state->insert_session(
        "pg", new_live_session(saved->id, *engine, nullptr, 0, *fixture.clock));
  }
  // GoogleTest runs this even when SetUp failed or skipped, so the session may not be there to
  // remove.
  void TearDown() override {
    if (auto live = db.commands.fixture.state->remove_session("pg")) (void)live->session()->close();
  }
  // The SQL is quoted here, but params is pasted in as it stands, so it must already be the text
  // of a JSON array. A statement that fails still gives a successful command; its error sits in
  // the outcome.
  json::Value run(std::string_view sql, std::string_view params = "[]") {
    return db.ok("run_sql", R"({"sessionId":"pg","sql":)" + SqliteCommands::quoted(sql) +
                                R"(,"params":)" + std::string(params) + R"(,"confirmation":null})");
  }
  // The result points into the reply, which must outlive it and hold at least one outcome. Passing
  // a temporary works only within one full expression, as in
  // first(run(...)).find("error")->is_null().
  static const json::Value& first(const json::Value& reply) {
    return reply.find("value")->find("outcomes")->as_array().front();
  }

  SqliteCommands db;
};

TEST_F(PgQuery, AnErrorInsideATransactionFailsItUntilRollback) {
  EXPECT_EQ(db.ok("transaction", R"({"sessionId":"pg","action":"begin"})"), json::Value("open"));
  // The division by zero ends the batch: outcomes hold select 1 and the failed select 1/0, and
  // select 2 has none, hence a size of 2.
  json::Value reply = run("select 1; select 1/0; select 2");
  const auto& outcomes = reply.find("value")->find("outcomes")->as_array();
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_FALSE(outcomes[1].find("error")->is_null());
  EXPECT_EQ(*reply.find("value")->find("tx_state"), json::Value("failed"));
  // This statement is valid by itself; it fails because PostgreSQL refuses ordinary statements in
  // an aborted transaction.
  reply = run("select 3");
  EXPECT_FALSE(first(reply).find("error")->is_null());
  EXPECT_EQ(*reply.find("value")->find("tx_state"), json::Value("failed"));
  // Only the rollback ends the failed transaction.
  EXPECT_EQ(db.ok("transaction", R"({"sessionId":"pg","action":"rollback"})"), json::Value("auto"));
  // The text "41" is cast to int on the server and gives 42, which also shows that the session
  // works again after the rollback.
  reply = run("select $1::int + 1", R"(["41"])");
  EXPECT_EQ(json::to_json(*first(reply).find("result")->find("rows")),
            R"([[{"kind":"number","value":"42"}]])");
}

// A peer the server itself fails to reach (dblink to a refused port) is the
// statement's error; the session's own connection is fine and stays open.
TEST_F(PgQuery, AServerThatCannotReachItsPeerFailsTheStatementNotTheSession) {
  // An extension stays in the database after the session closes, so a later run may find it
  // already there.
  ASSERT_TRUE(first(run("create extension if not exists dblink")).find("error")->is_null());
  json::Value reply = run("select dblink_connect('host=127.0.0.1 port=1 user=u')");
  const json::Value& error = *first(reply).find("error");
  ASSERT_FALSE(error.is_null()) << json::to_json(reply);
  // SQLSTATE class 08 is about connections, so the code alone could pass for a loss of this
  // session's link. The kind must stay "server", and the null action means no advice to reconnect.
  EXPECT_EQ(*error.find("kind"), json::Value("server")) << json::to_json(error);
  EXPECT_EQ(*error.find("code"), json::Value("08001")) << json::to_json(error);
  EXPECT_EQ(*error.find("message"), json::Value("could not establish connection"));
  EXPECT_TRUE(error.find("action")->is_null()) << json::to_json(error);
  // Assigning to reply ends the life of what error refers to, so the checks on error come before
  // this.
  reply = run("select 41 + 1");
  EXPECT_EQ(json::to_json(*first(reply).find("result")->find("rows")),
            R"([[{"kind":"number","value":"42"}]])");
}

// The value "abc\u0000def" was once stored as "abc" with a success reply.
TEST_F(PgQuery, ANulInAParameterIsRefusedAndNothingIsStored) {
  // A temporary table is visible only to the connection that made it, so the insert and the count
  // must use this same session.
  ASSERT_TRUE(first(run("create temp table nul_probe (v text)")).find("error")->is_null());
  json::Value reply = run("insert into nul_probe values ($1)", R"(["abc\u0000def"])");
  const json::Value& error = *first(reply).find("error");
  ASSERT_FALSE(error.is_null()) << json::to_json(reply);
  EXPECT_EQ(*error.find("kind"), json::Value("invalid_input"));
  EXPECT_EQ(*error.find("message"),
            json::Value("Parameter $1 holds a NUL character (U+0000) at position 4, which "
                        "PostgreSQL text cannot hold."));
  reply = run("select count(*) from nul_probe");
  EXPECT_EQ(json::to_json(*first(reply).find("result")->find("rows")),
            R"([[{"kind":"number","value":"0"}]])");
}

TEST_F(PgQuery, CancelStopsASleepingStatement) {
  CommandOutcome outcome;
  // The call blocks until the statement ends, so it needs a thread of its own. That thread writes
  // outcome, which may be read only after the join.
  std::thread runner([&] {
    outcome = db.commands.call(
        "run_sql", R"j({"sessionId":"pg","sql":"select pg_sleep(30)","params":[],"confirmation":null})j");
  });
  bool cancelled = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // A cancel sent before the statement is running may answer false, so it is repeated every 20 ms.
  // The 20 s limit is below the 30 s sleep.
  while (!cancelled && std::chrono::steady_clock::now() < deadline) {
    cancelled = db.commands.call("cancel_query", R"({"sessionId":"pg"})").json == "true";
    if (!cancelled) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The join comes before the assertion, since a failed ASSERT returns at once and destroying a
  // joinable thread ends the whole program.
  runner.join();
  ASSERT_TRUE(cancelled);
  auto reply = json::parse(outcome.json);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*first(*reply).find("error")->find("kind"), json::Value("cancelled"));
  // With the statement over there is nothing left to cancel, so the answer is false.
  EXPECT_EQ(db.ok("cancel_query", R"({"sessionId":"pg"})"), json::Value(false));
}

// The shell sends a cancel the moment after the statement, while the
// statement is still queued or being prepared: the cancel is kept for it,
// and the statement ends cancelled as soon as it starts, not at its end.
TEST_F(PgQuery, ACancelSentRightAfterTheRunEndsItAsItStarts) {
  testing::DispatchedCommands shell(db.commands.fixture.state);
  const auto answer = [&](std::string command, std::string args) { return shell.send(command, args); };
  // Where the cancel lands, queued, preparing or running, depends on timing, so several attempts
  // are made.
  for (int attempt = 0; attempt < 4; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const auto sent = std::chrono::steady_clock::now();
    std::future<CommandOutcome> ran = answer(
        "run_sql", R"j({"sessionId":"pg","sql":"select pg_sleep(30)","params":[],"confirmation":null})j");
    std::future<CommandOutcome> cancel = answer("cancel_query", R"({"sessionId":"pg"})");
    // The cancel has to answer while the statement is still pending, and its first answer must be
    // true; there is no retry as in the test above.
    ASSERT_EQ(cancel.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(cancel.get().json, "true");
    // Far below the 30 s the statement sleeps, with room for a loaded machine.
    const bool ended = ran.wait_for(std::chrono::seconds(6)) == std::future_status::ready;
    // The verdict is already in ended, so these extra cancels cannot turn a failure into a pass.
    // They only bring the statement to an end before an assertion can leave the test.
    while (ran.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
      (void)answer("cancel_query", R"({"sessionId":"pg"})").get();
    }
    ASSERT_TRUE(ended) << "the statement ran on after its cancel";
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(6));
    const CommandOutcome outcome = ran.get();
    // The command itself succeeds; the cancellation is reported as the error of its first outcome.
    ASSERT_TRUE(outcome.ok) << outcome.json;
    auto reply = json::parse(outcome.json);
    ASSERT_TRUE(reply);
    const json::Value* error = first(*reply).find("error");
    ASSERT_FALSE(error->is_null()) << outcome.json;
    EXPECT_EQ(*error->find("kind"), json::Value("cancelled")) << outcome.json;
  }
  // The kept cancel went with its run: the next one runs.
  const CommandOutcome next =
      answer("run_sql", R"j({"sessionId":"pg","sql":"select 7","params":[],"confirmation":null})j").get();
  auto reply = json::parse(next.json);
  ASSERT_TRUE(reply) << next.json;
  EXPECT_TRUE(first(*reply).find("error")->is_null()) << next.json;
  EXPECT_EQ(answer("cancel_query", R"({"sessionId":"pg"})").get().json, "false");
}

}  // namespace
}  // namespace cv::app
