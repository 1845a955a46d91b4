// The query commands end to end: the dispatcher, the application state and
// real SQLite sessions.
#include "app/commands/query.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "app/commands/command_test_util.hpp"
#include "app/commands/query_support.hpp"
#include "app/commands/query_test_util.hpp"
#include "app/state/app_state.hpp"
#include "core/engine/session_test_util.hpp"

namespace cv::app {
namespace {

using testing::SqliteCommands;

// A failing statement does not fail the command: the reply is still "done", and the failure sits
// in the outcome of the statement that met it. That outcome is the last one, so four statements
// with an error in the third give three outcomes.
TEST(RunSql, AFailedStatementEndsTheScriptAndSaysWhere) {
  SqliteCommands db;
  const std::string session = db.open_local();
  const std::string script =
      "create table t(id integer primary key, name text);\n"
      "insert into t values (1, 'a');\n"
      "select nope from t;\n"
      "insert into t values (2, 'b');";
  json::Value reply = db.ok("run_sql", db.run_args(session, script));
  ASSERT_EQ(*reply.find("status"), json::Value("done"));
  const json::Value& value = *reply.find("value");
  const auto& outcomes = value.find("outcomes")->as_array();
  ASSERT_EQ(outcomes.size(), 3u);
  // The create and the insert return no rows, yet each has a result that is not null. A null error
  // with a result marks success, and the failed outcome below has them the other way round.
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(outcomes[i].find("error")->is_null());
    EXPECT_FALSE(outcomes[i].find("result")->is_null());
  }
  const json::Value& failed = outcomes[2];
  EXPECT_EQ(*failed.find("index"), json::Value(2));
  // The range is half-open and counted from the start of the whole script, not of the statement.
  // The first line takes 51 characters with its line break and the second 31, so from is 82; the
  // statement is 18 long, so to is 100 and the semicolon stays outside.
  const auto from = script.find("select nope");
  EXPECT_EQ(*failed.find("from"), json::Value(static_cast<std::int64_t>(from)));
  EXPECT_EQ(*failed.find("to"),
            json::Value(static_cast<std::int64_t>(from + std::string("select nope from t").size())));
  EXPECT_TRUE(failed.find("result")->is_null());
  // Only the column name is looked for, as the rest of the message is worded by SQLite.
  EXPECT_NE(failed.find("error")->find("message")->as_string().find("nope"), std::string::npos);
  EXPECT_EQ(*value.find("tx_state"), json::Value("auto"));
  // The statement after the failure never ran.
  EXPECT_EQ(db.scalar(session, "select count(*) from t"), "1");
}

TEST(RunSql, OutcomesCarryResultsAndParameters) {
  SqliteCommands db;
  const std::string session = db.open_local();
  // The parameter reaches ?1 as the text a, and joining 'x' to it gives the single cell ax checked
  // below.
  json::Value reply = db.ok(
      "run_sql", R"({"sessionId":")" + session + R"(","sql":"select ?1 || 'x' as v","params":["a"]})");
  const json::Value* result =
      reply.find("value")->find("outcomes")->as_array().at(0).find("result");
  // The column is an expression, which has no declared type in SQLite, so type_name is empty
  // rather than a guess made from the value.
  EXPECT_EQ(json::to_json(*result->find("columns")), R"([{"name":"v","type_name":"","numeric":false}])");
  EXPECT_EQ(json::to_json(*result->find("rows")), R"([[{"kind":"text","value":"ax"}]])");
  EXPECT_EQ(*result->find("has_more"), json::Value(false));
  // A read has no affected count at all: the field is null, which is different from a write that
  // changed 0 rows.
  EXPECT_TRUE(result->find("affected")->is_null());
  // A text with no statement runs nothing.
  reply = db.ok("run_sql", db.run_args(session, "  -- nothing\n"));
  // With nothing run the reply keeps its shape: outcomes is an empty list, and has_more and
  // tx_state are still there. Code that takes the first outcome has to allow for this.
  EXPECT_EQ(json::to_json(*reply.find("value")),
            R"({"outcomes":[],"has_more":false,"tx_state":"auto"})");
}

// SQLite binds a value with its length, so a NUL in a parameter is stored
// whole; it reads SQL text only up to a NUL, so a statement holding one is
// refused with its place instead of running the part before it.
TEST(RunSql, SqliteKeepsANulInAValueAndRefusesOneInTheText) {
  SqliteCommands db;
  const std::string session = db.open_local();
  db.scalar(session, "create table t(v text)");
  // The length is given because a std::string made from a bare pointer would end at the NUL and
  // hold only abc. The seven bytes are a, b, c, NUL, d, e and f.
  const std::string nul_value = SqliteCommands::quoted(std::string("abc\0def", 7));
  // The raw string needs a delimiter of its own, here j, because the SQL holds a closing
  // parenthesis followed by a quote, which would end a plain raw string in the middle of the JSON.
  json::Value reply = db.ok("run_sql", R"({"sessionId":")" + session +
                                           R"j(","sql":"insert into t values (?1)","params":[)j" +
                                           nul_value + "]}");
  EXPECT_TRUE(reply.find("value")->find("outcomes")->as_array().at(0).find("error")->is_null());
  // SQLite's length() of a text counts only the characters before the first NUL, which would be 3
  // here. Cast to a blob it counts bytes, so 7 proves that the part after the NUL was stored, and
  // the hex shows the 00 in its place.
  EXPECT_EQ(db.scalar(session, "select length(cast(v as blob)) || ' ' || hex(v) from t"),
            "7 61626300646566");

  // Cut at the NUL, the text would be a harmless select and the delete
  // would be dropped unseen.
  reply = db.ok("run_sql", db.run_args(session, std::string("select 1;\0 delete from t", 23)));
  // The refusal is looked for in the last outcome, so the test holds whether or not the select
  // before the semicolon has an outcome of its own.
  const auto& outcomes = reply.find("value")->find("outcomes")->as_array();
  ASSERT_FALSE(outcomes.empty());
  const json::Value& failed = outcomes.back();
  ASSERT_FALSE(failed.find("error")->is_null()) << json::to_json(reply);
  // Searching backwards from offset 0 can match only at the very start, so this asks whether the
  // message begins with these words. The position that follows them is left open here and checked
  // in the next case.
  EXPECT_EQ(failed.find("error")->find("message")->as_string().rfind(
                "The statement holds a NUL character (U+0000) at position ", 0),
            0u)
      << json::to_json(reply);
  EXPECT_EQ(*failed.find("error")->find("kind"), json::Value("invalid_input"));
  EXPECT_EQ(db.scalar(session, "select count(*) from t"), "1");

  reply = db.ok("run_sql", db.run_args(session, std::string("select 'a\0' || 'b'", 19)));
  const json::Value& error = *reply.find("value")->find("outcomes")->as_array().at(0).find("error");
  // Positions count from 1: the keyword, the space, the opening quote and the a take places 1 to
  // 9, so the NUL is at 10. The same number is in the words of the message and, for the editor to
  // use, in a field of its own.
  EXPECT_EQ(*error.find("message"),
            json::Value("The statement holds a NUL character (U+0000) at position 10, which SQLite "
                        "cannot take in SQL text."));
  EXPECT_EQ(*error.find("position"), json::Value(10));
}

// The limit itself is allowed and one byte more is not. The spaces fill all but one byte, so
// adding a semicolon reaches the limit exactly, and the further space goes over it. The text holds
// no statement, so the accepted run has nothing to execute.
TEST(RunSql, RefusesATextOverEightMegabytes) {
  SqliteCommands db;
  const std::string session = db.open_local();
  const std::string exact(kMaxEditorTextBytes - 1, ' ');
  EXPECT_TRUE(db.commands.call("run_sql", db.run_args(session, exact + ";")).ok);
  // A text that is too long fails the command itself, with no outcomes, unlike a statement that
  // fails while the script runs.
  const CommandOutcome refused = db.commands.call("run_sql", db.run_args(session, exact + "; "));
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.json.find("\"Scripts larger than 8 MB cannot be run from the editor.\""),
            std::string::npos);
}

// One read of 600 rows is taken in three steps: 500 with the run, 60 with the first fetch and the
// last 40 with the second, although that one asks for 1000. The fetch names only the session, so
// the place in the rows is kept on the session's side between calls.
TEST(RunSql, PagesContinueWithFetchMore) {
  SqliteCommands db;
  const std::string session = db.open_local();
  const std::string sql =
      "with recursive n(i) as (select 1 union all select i + 1 from n where i < 600) "
      "select i from n";
  json::Value reply = db.ok("run_sql", db.run_args(session, sql));
  const json::Value& value = *reply.find("value");
  EXPECT_EQ(*value.find("has_more"), json::Value(true));
  const json::Value& result = *value.find("outcomes")->as_array().at(0).find("result");
  EXPECT_EQ(result.find("rows")->as_array().size(), 500u);
  json::Value more = db.ok("fetch_more", R"({"sessionId":")" + session + R"(","limit":60})");
  EXPECT_EQ(more.find("rows")->as_array().size(), 60u);
  // After 560 rows 40 are left, so has_more must still be true; it turns false only with the page
  // that reaches the end.
  EXPECT_EQ(*more.find("has_more"), json::Value(true));
  more = db.ok("fetch_more", R"({"sessionId":")" + session + R"(","limit":1000})");
  EXPECT_EQ(more.find("rows")->as_array().size(), 40u);
  EXPECT_EQ(*more.find("has_more"), json::Value(false));
}

TEST(CancelQuery, StopsTheRunningStatementAndAnswersFalseWhenIdle) {
  SqliteCommands db;
  const std::string session = db.open_local();
  const std::string cancel_args = R"({"sessionId":")" + session + R"("})";
  // With no statement running, a cancel is not an error: the command succeeds and answers false.
  // The loop below relies on this to tell that the run has not started yet.
  EXPECT_EQ(db.ok("cancel_query", cancel_args), json::Value(false));

  // The runner thread writes this and the test reads it only after the join, which is what makes
  // the unlocked access sound.
  CommandOutcome run;
  std::thread runner([&] {
    // The recursion has no bound, so the count never finishes by itself and an answer can come
    // only from the cancel.
    run = db.commands.call(
        "run_sql",
        db.run_args(session,
                    "with recursive n(i) as (select 1 union all select i + 1 from n) "
                    "select count(*) from n"));
  });
  // The runner may not have reached the engine when the first cancel is sent, so a single call
  // could find nothing to stop. The loop asks again every 10 ms until one cancel answers true, for
  // at most 20 seconds.
  bool cancelled = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!cancelled && std::chrono::steady_clock::now() < deadline) {
    cancelled = db.commands.call("cancel_query", cancel_args).json == "true";
    if (!cancelled) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The join comes before the assertions because a failed ASSERT returns from the test, and
  // destroying a std::thread that is still joinable ends the whole process.
  runner.join();
  ASSERT_TRUE(cancelled);
  ASSERT_TRUE(run.ok) << run.json;
  auto reply = json::parse(run.json);
  // The cancelled run is still a successful command; the cancel shows as the error kind of the
  // statement's outcome.
  const json::Value& error = *reply->find("value")->find("outcomes")->as_array().at(0).find("error");
  EXPECT_EQ(*error.find("kind"), json::Value("cancelled"));
}

// A cancel that reaches the server before the statement does is lost: this
// engine's statement ends only at the second cancel, as one whose first
// cancel came while it was still being prepared.
class LateCancelSession : public testing::FakeSession {
 public:
  // Marks the read as started and then blocks until two cancels were counted. The wait gives up
  // the mutex while it sleeps, so cancel() can take it, and the condition is tested again at each
  // wake-up, so the first cancel wakes the thread without ending the read.
  Result<RowsPage> fetch_more(std::uint32_t) override {
    std::unique_lock lock(mutex_);
    started_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return cancels_ >= 2; });
    return std::unexpected(AppError::cancelled("canceling statement due to user request"));
  }
  // Reports success each time, also for the first cancel that ends nothing, so the caller cannot
  // learn from the result that it has to send another.
  Result<void> cancel() override {
    std::lock_guard lock(mutex_);
    ++cancels_;
    changed_.notify_all();
    return {};
  }
  // The wait has an end, so a read that never reaches the engine fails the test after 30 seconds
  // instead of hanging it.
  bool wait_started() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return started_; });
  }
  // Ends the blocked read without going through the command under test. It sets the count that the
  // wait in fetch_more looks for, whatever number of cancels came before.
  void let_go() {
    std::lock_guard lock(mutex_);
    cancels_ = 2;
    changed_.notify_all();
  }

 private:
  // Guards started_ and cancels_, which the reading thread, the cancelling one and the test share.
  // Each change is made under it and followed by a notify, so no waiter misses one.
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  int cancels_ = 0;
};

TEST(CancelQuery, IsSentAgainWhileTheStatementItMetStillRuns) {
  testing::CommandFixture commands;
  auto engine = std::make_shared<LateCancelSession>();
  commands.fixture.add("late", 0, engine);
  // The call blocks inside the engine, so it needs a thread of its own; std::launch::async rules
  // out a deferred start, which would run it only when the result is asked for.
  auto fetched = std::async(std::launch::async, [&] {
    return commands.call("fetch_more", R"({"sessionId":"late","limit":5})");
  });
  // The cancel must find the read already in the engine. Sent earlier, it could meet an idle
  // session and answer false without anything being tested.
  ASSERT_TRUE(engine->wait_started());
  // The test sends one cancel_query while the engine ends only at its second cancel, so the repeat
  // has to come from the code behind the command.
  const CommandOutcome cancelled = commands.call("cancel_query", R"({"sessionId":"late"})");
  EXPECT_EQ(cancelled.json, "true");
  const bool ended = fetched.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // If the repeat never came, the read is released by hand before get() below, which would
  // otherwise block forever. The failure is then reported by the expectation on ended.
  if (!ended) engine->let_go();
  EXPECT_TRUE(ended) << "the statement was still running after the cancel";
  EXPECT_NE(fetched.get().json.find("cancelled"), std::string::npos);
  // Once it ended, nothing runs and a cancel says so at once.
  EXPECT_EQ(commands.call("cancel_query", R"({"sessionId":"late"})").json, "false");
}

TEST(Transaction, BeginCommitAndRollbackTrackTheState) {
  SqliteCommands db;
  const std::string session = db.open_local();
  db.ok("run_sql", db.run_args(session, "create table t(id integer)"));
  // Returns the transaction state that the command answers with, "open" or "auto", so each step
  // below checks the action and the state it leaves in one line.
  const auto action = [&](std::string_view name) {
    return db.ok("transaction", R"({"sessionId":")" + session + R"(","action":")" +
                                    std::string(name) + R"("})");
  };
  EXPECT_EQ(action("begin"), json::Value("open"));
  json::Value reply = db.ok("run_sql", db.run_args(session, "insert into t values (1)"));
  EXPECT_EQ(*reply.find("value")->find("tx_state"), json::Value("open"));
  EXPECT_EQ(action("rollback"), json::Value("auto"));
  EXPECT_EQ(db.scalar(session, "select count(*) from t"), "0");
  // A failed begin leaves the state; a failed commit still ends it.
  EXPECT_EQ(action("begin"), json::Value("open"));
  // SQLite refuses a BEGIN inside a transaction. The insert after it still reports "open", which
  // shows that the refused begin did not reset the tracked state.
  EXPECT_FALSE(db.commands.call("transaction", R"({"sessionId":")" + session +
                                                   R"(","action":"begin"})")
                   .ok);
  reply = db.ok("run_sql", db.run_args(session, "insert into t values (2)"));
  EXPECT_EQ(*reply.find("value")->find("tx_state"), json::Value("open"));
  EXPECT_EQ(action("commit"), json::Value("auto"));
  // The commit before it left no transaction open, so SQLite refuses this one.
  EXPECT_FALSE(db.commands.call("transaction", R"({"sessionId":")" + session +
                                                   R"(","action":"commit"})")
                   .ok);
  // Statements typed in the editor move the state too.
  reply = db.ok("run_sql", db.run_args(session, "begin; insert into t values (3)"));
  EXPECT_EQ(*reply.find("value")->find("tx_state"), json::Value("open"));
  reply = db.ok("run_sql", db.run_args(session, "commit"));
  EXPECT_EQ(*reply.find("value")->find("tx_state"), json::Value("auto"));
  // Row 1 was rolled back, row 2 was committed through the command and row 3 by the typed commit,
  // so two rows are left.
  EXPECT_EQ(db.scalar(session, "select count(*) from t"), "2");
}

TEST(RunSql, GuardAsksBeforeADeleteWithoutWhere) {
  SqliteCommands db;
  const std::string session = db.open_local();
  db.ok("run_sql", db.run_args(session, "create table t(id integer); insert into t values (1)"));
  json::Value reply = db.ok("run_sql", db.run_args(session, "delete from t"));
  // The whole reply is compared as text, so field names, their order and the null count too. On a
  // local connection require_typed_name is null: an acknowledgement is enough, with no name to
  // type.
  EXPECT_EQ(json::to_json(reply),
            R"({"status":"needs_confirmation","request":{"title":"Run a destructive statement?",)"
            R"("reasons":["DELETE without WHERE removes every row."],"require_typed_name":null,)"
            R"("destructive":true,"connection_name":"Local DB","environment":"Local"}})");
  EXPECT_EQ(db.scalar(session, "select count(*) from t"), "1");
  // The question is answered by sending the same statement again with the acknowledgement beside
  // it. The count before this line shows that asking ran nothing.
  reply = db.ok("run_sql", db.run_args(session, "delete from t", R"({"acknowledged":true})"));
  EXPECT_EQ(*reply.find("status"), json::Value("done"));
  EXPECT_EQ(db.scalar(session, "select count(*) from t"), "0");
}

// A WHERE the guard reads as possibly taking every row is still asked
// about, in words that do not say it is missing.
TEST(RunSql, GuardTellsAWhereThatMayTakeEveryRowFromNone) {
  SqliteCommands db;
  const std::string session = db.open_local();
  db.ok("run_sql", db.run_args(session, "create table t(id integer); insert into t values (1), (2)"));
  // The first delete would take only the row with id 1 of the two, and is asked about all the
  // same: the guard goes by the text and does not work out what the subquery yields. The last row
  // shows that a later statement of a script is enough to hold up the whole script.
  const struct {
    const char* sql;
    const char* reason;
  } cases[] = {
      {"delete from t where id = (select min(id) from t)",
       "DELETE with a WHERE that may hold for every row can remove every row."},
      {"delete from t where 1 = 1", "DELETE with a WHERE that may hold for every row can remove every row."},
      {"update t set id = id where true", "UPDATE with a WHERE that may hold for every row can change every row."},
      {"delete from t", "DELETE without WHERE removes every row."},
      {"select 1; update t set id = id", "UPDATE without WHERE changes every row."},
  };
  // None of the runs is acknowledged, so the table keeps its two rows from case to case, and the
  // count after the loop confirms it.
  for (const auto& c : cases) {
    const json::Value reply = db.ok("run_sql", db.run_args(session, c.sql));
    ASSERT_EQ(*reply.find("status"), json::Value("needs_confirmation")) << c.sql;
    // The list must hold exactly this one reason, so a WHERE that is present is not reported as
    // missing as well.
    EXPECT_EQ(json::to_json(*reply.find("request")->find("reasons")), std::string("[\"") + c.reason + "\"]")
        << c.sql;
  }
  EXPECT_EQ(db.scalar(session, "select count(*) from t"), "2");
}

TEST(RunSql, ProductionWantsTheTypedNameAndReadOnlyRefuses) {
  SqliteCommands db;
  // The connections of this test work on the same database file, which is why the local session
  // can create the table and later count what the production one wrote.
  const std::string local = db.open_local();
  db.ok("run_sql", db.run_args(local, "create table t(id integer)"));
  const std::string prod = db.open(db.add_connection("Prod DB", Environment::production, false));
  // On production even a plain insert is asked about, while the local sessions above run one at
  // once. It is not destructive, so the acknowledgement alone lets it through.
  json::Value reply = db.ok("run_sql", db.run_args(prod, "insert into t values (1)"));
  EXPECT_EQ(*reply.find("request")->find("title"), json::Value("Write to production?"));
  reply = db.ok("run_sql", db.run_args(prod, "insert into t values (1)", R"({"acknowledged":true})"));
  EXPECT_EQ(*reply.find("status"), json::Value("done"));
  // A destructive statement on production wants the name typed.
  reply = db.ok("run_sql", db.run_args(prod, "delete from t"));
  EXPECT_EQ(*reply.find("status"), json::Value("needs_confirmation"));
  EXPECT_EQ(*reply.find("request")->find("require_typed_name"), json::Value("Prod DB"));
  // A wrong name is an error and not a second question. The acknowledgement beside it does not
  // help, and the count below shows that the row is still there.
  const CommandOutcome wrong = db.commands.call(
      "run_sql", db.run_args(prod, "delete from t", R"({"acknowledged":true,"typed_name":"prod"})"));
  EXPECT_FALSE(wrong.ok);
  EXPECT_NE(wrong.json.find("\"Type Prod DB exactly to confirm.\""), std::string::npos);
  EXPECT_EQ(db.scalar(local, "select count(*) from t"), "1");
  // Spaces around the typed name are ignored. One confirmation covers the whole script: reading
  // back the single id 5 proves that the delete removed the old row and that the insert then ran.
  reply = db.ok("run_sql", db.run_args(prod, "delete from t; insert into t values (5)",
                                       R"({"acknowledged":true,"typed_name":" Prod DB "})"));
  EXPECT_EQ(*reply.find("status"), json::Value("done"));
  EXPECT_EQ(db.scalar(local, "select id from t"), "5");

  // Read-only is a refusal and not a question, so the acknowledgement sent with the insert changes
  // nothing, even on a local connection.
  const std::string ro = db.open(db.add_connection("Reader", Environment::local, true));
  const CommandOutcome refused = db.commands.call(
      "run_sql", db.run_args(ro, "insert into t values (2)", R"({"acknowledged":true})"));
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.json.find("\"Reader is a read-only connection.\""), std::string::npos);
  // Reading stays allowed.
  EXPECT_EQ(db.scalar(ro, "select count(*) from t"), "1");
}

TEST(Explain, MeasuringAWriteIsGuardedWithoutAsking) {
  SqliteCommands db;
  const std::string session = db.open_local();
  db.ok("run_sql", db.run_args(session, "create table t(id integer)"));
  // The session is a parameter because the test asks on two connections. With analyze set the plan
  // is measured by running the statement; without it the plan is only estimated.
  const auto explain = [&](const std::string& sid, std::string_view sql, bool analyze) {
    return db.commands.call("explain", R"({"sessionId":")" + sid + R"(","sql":")" +
                                           std::string(sql) + R"(","params":[],"analyze":)" +
                                           (analyze ? "true" : "false") + "}");
  };
  // The explain request carries no confirmation, so a statement that would need one cannot be
  // asked about here. It fails with the kind "permission" and points to the editor, where the
  // question can be put.
  const CommandOutcome destructive = explain(session, "delete from t", true);
  EXPECT_FALSE(destructive.ok);
  EXPECT_NE(destructive.json.find("\"kind\":\"permission\""), std::string::npos);
  EXPECT_NE(destructive.json.find("\"Measuring this plan runs the statement. Run it from the "
                                  "editor, where it can be confirmed.\""),
            std::string::npos);
  const std::string ro = db.open(db.add_connection("Reader", Environment::local, true));
  // An insert is not destructive, so here it is the read-only connection that stops it, in the
  // same words as a run.
  const CommandOutcome refused = explain(ro, "insert into t values (1)", true);
  EXPECT_NE(refused.json.find("\"Reader is a read-only connection.\""), std::string::npos);
  // The estimated plan of the same statement is fine.
  const CommandOutcome plan = explain(session, "delete from t", false);
  EXPECT_TRUE(plan.ok) << plan.json;
}

TEST(RunSql, HistoryRecordsEachStatementRun) {
  SqliteCommands db;
  const std::string session = db.open_local();
  db.ok("run_sql", db.run_args(session, "select 1; select nope"));
  // Entries come newest first, so index 0 is the statement that failed and index 1 the one before
  // it. The script is split into one entry for each statement run, and a failure is recorded like
  // a success.
  const std::vector<store::HistoryEntry> history = db.history(2);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].sql, "select nope");
  EXPECT_EQ(history[0].status, HistoryStatus::error);
  EXPECT_EQ(history[1].sql, "select 1");
  EXPECT_EQ(history[1].status, HistoryStatus::ok);
  EXPECT_EQ(history[1].rows, 1);
  EXPECT_EQ(history[1].connection_name, "Local DB");
}

// Answers every statement with the result it was given.
class AnsweringSession : public cv::testing::UnusedSession {
 public:
  AnsweringSession() : UnusedSession(Flavor::postgres) {}
  // The statement's text and limits are ignored, so a test decides alone what a run gets back. The
  // answer is read at each call, so changing it between runs is enough.
  Result<StatementResult> execute(std::string_view, Params, std::uint32_t, std::uint32_t) override {
    return answer;
  }
  StatementResult answer;
};

// A server may report an earlier write's changes with a read, so the rows
// returned win over an affected count. Of a paged read only the first page
// is known when the entry is written, so that is what it keeps.
TEST(RunSql, HistoryKeepsTheRowsReturnedOverAnAffectedCount) {
  SqliteCommands db;
  auto& fixture = db.commands.fixture;
  // The test keeps its own pointer to the engine that the session uses, so that it can set a new
  // answer before each run.
  auto engine = std::make_shared<AnsweringSession>();
  fixture.state->insert_session(
      "s", new_live_session(db.add_connection("Scripted", Environment::local, false), engine, nullptr, 0,
                            *fixture.clock));
  // The page has its column even when it has no rows. A read that found nothing is thus a page
  // with 0 rows, which is not the same as no page at all.
  const auto rows = [](std::size_t count) {
    ResultPage page;
    page.columns.push_back(ColumnMeta{.name = "n"});
    for (std::size_t i = 0; i < count; ++i) page.rows.push_back(CellRow{Cell::number(std::to_string(i))});
    return page;
  };
  // One answer of the engine and the row count that history must keep for it. In the reads the
  // affected count is 7 and the rows are 50 or 0, so a 7 in the entry would show that the wrong
  // number won. An empty read keeps 0; only without a page does the 7 count, and with neither the
  // entry has no number.
  struct Case {
    const char* name;
    std::optional<ResultPage> page;
    bool has_more;
    std::optional<std::uint64_t> affected;
    std::optional<std::int64_t> kept;
  } cases[] = {
      {"a read reporting an earlier write", rows(50), false, 7, 50},
      {"the first page of a paged read", rows(50), true, 7, 50},
      {"an empty read", rows(0), false, 7, 0},
      {"a write", std::nullopt, false, 7, 7},
      {"neither", std::nullopt, false, std::nullopt, std::nullopt},
  };
  // The cases share one store and each adds an entry, so the expected size grows from 1 to 5 and
  // the newest entry is at index 0.
  std::size_t recorded = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from an empty answer, so that nothing of the case before is carried over.
    engine->answer = StatementResult{};
    engine->answer.page = c.page;
    engine->answer.has_more = c.has_more;
    engine->answer.affected_rows = c.affected;
    // The engine does not read the SQL, so the name of the case serves as the statement. The names
    // differ, and so the entry found can be matched to its case.
    db.ok("run_sql", db.run_args("s", c.name));
    const std::vector<store::HistoryEntry> history = db.history(++recorded);
    ASSERT_EQ(history.size(), recorded);
    EXPECT_EQ(history[0].sql, c.name);
    EXPECT_EQ(history[0].rows, c.kept);
  }
  fixture.state->remove_session("s");
}

TEST(RunSql, ManualCommitOpensTheTransactionFirst) {
  SqliteCommands db;
  const std::string session = db.open_local();
  db.ok("run_sql", db.run_args(session, "create table t(id integer)"));
  Settings settings;
  settings.manual_commit = true;
  // The session was opened before the setting changed, so the run below shows that it takes effect
  // on a session already open.
  ASSERT_TRUE(db.commands.fixture.state->store()->write_settings(settings));
  json::Value reply = db.ok("run_sql", db.run_args(session, "insert into t values (1)"));
  EXPECT_EQ(*reply.find("value")->find("tx_state"), json::Value("open"));
  // The implicit BEGIN is no outcome of its own.
  EXPECT_EQ(reply.find("value")->find("outcomes")->as_array().size(), 1u);
  // The insert was never committed, so the rollback must undo it; the count at the end, 0, shows
  // that the transaction was a real one in SQLite and not just a state kept beside it.
  EXPECT_EQ(db.ok("transaction", R"({"sessionId":")" + session + R"(","action":"rollback"})"),
            json::Value("auto"));
  // Switched off before the count, so that a statement run for it does not open a transaction of
  // its own.
  settings.manual_commit = false;
  ASSERT_TRUE(db.commands.fixture.state->store()->write_settings(settings));
  EXPECT_EQ(db.scalar(session, "select count(*) from t"), "0");
}

TEST(SessionOptions, AnEngineWithoutOptionsAnswersAnEmptyListAndRefusesASetting) {
  SqliteCommands db;
  const std::string session = db.open_local();
  // An object left open on purpose: each call below adds its own fields and the closing brace.
  const std::string sid = R"({"sessionId":")" + session + R"(")";
  EXPECT_EQ(db.commands.call("session_options", sid + "}").json, "[]");
  const CommandOutcome set =
      db.commands.call("set_session_option", sid + R"(,"name":"page_size","value":"10"})");
  // A name the connection does not offer is refused with an error that repeats it. Here the list
  // of options is empty, so that holds for every name.
  EXPECT_FALSE(set.ok);
  EXPECT_NE(set.json.find(R"("kind":"unsupported","code":null,"message":"This connection has no )"
                          R"(setting `page_size`.")"),
            std::string::npos);
  // The read advice exists for CQL alone.
  EXPECT_EQ(db.commands.call("query_analysis", sid + R"(,"sql":"select * from t"})").json, "[]");
}

// An engine session whose statements succeed until its connection is
// "lost", as a server restart leaves it.
class LosingSession : public cv::testing::UnusedSession {
 public:
  LosingSession() : UnusedSession(Flavor::postgres) {}
  // The loss is looked at first, so it wins when both flags are set. A lost connection answers
  // with the error the test chose, and a plain failure with a server error that leaves the
  // connection alive.
  Result<StatementResult> execute(std::string_view, Params, std::uint32_t, std::uint32_t) override {
    if (lost) return std::unexpected(loss("server closed the connection"));
    if (fails) return std::unexpected(AppError::server("division by zero"));
    return StatementResult{};
  }
  // A page read fails with the loss whatever the flags say, so it is of use only where a lost
  // connection is wanted.
  Result<RowsPage> fetch_more(std::uint32_t) override {
    return std::unexpected(loss("server closed the connection"));
  }
  bool lost = false;
  bool fails = false;
  // Makes the error of a loss, and so decides its code, kind and words. It is a plain function
  // pointer: a function or a lambda without captures fits, a lambda with captures does not.
  AppError (*loss)(std::string_view) = connection_lost_error;
};

// The session "s" of `db`, on an engine that loses its connection with `loss`.
std::shared_ptr<LosingSession> losing_session(SqliteCommands& db, AppError (*loss)(std::string_view)) {
  // The engine starts out working, so a test can begin a transaction first and then set lost
  // through the returned pointer. The session id is fixed, so a fixture can hold one such session
  // at a time.
  auto& fixture = db.commands.fixture;
  const std::string connection = db.add_connection("Lost", Environment::local, false);
  auto engine = std::make_shared<LosingSession>();
  engine->loss = loss;
  fixture.state->insert_session("s", new_live_session(connection, engine, nullptr, 0, *fixture.clock));
  return engine;
}

// A lost connection takes its transaction with it: the state goes back to
// auto (so nothing waits for a commit and the idle closer may close the
// session), the message says the transaction is gone, and an ordinary
// failure still leaves an aborted transaction failed.
TEST(LostConnection, ResetsTheTransactionStateAndSaysWhatWasLost) {
  SqliteCommands db;
  auto& fixture = db.commands.fixture;
  const std::string connection = db.add_connection("Lost", Environment::local, false);
  auto engine = std::make_shared<LosingSession>();
  // Kept by the test so that the state can be read from the session itself: a command that fails
  // answers with an error, which carries no tx_state.
  auto live = new_live_session(connection, engine, nullptr, 0, *fixture.clock);
  fixture.state->insert_session("s", live);
  // The arguments are added after the session id, so they start with a comma or are empty.
  const auto call = [&](std::string_view name, const std::string& args) {
    return db.commands.call(name, R"({"sessionId":"s")" + args + "}");
  };
  const auto run = [&](std::string_view sql) { return db.ok("run_sql", db.run_args("s", sql)); };
  // One and the same loss is told in two ways, chosen by the state of the session when it happens:
  // this text with no transaction open, the next one with a transaction.
  const std::string lost =
      "The connection was lost while the statement ran; it may have completed on the server.";
  const std::string lost_with_transaction =
      "The connection to the server was lost, and the open transaction with it.";
  const auto message_of = [](const json::Value& error) {
    return error.find("message")->as_string();
  };
  const auto run_error = [](const json::Value& reply) {
    return *reply.find("value")->find("outcomes")->as_array().at(0).find("error");
  };

  // An ordinary error in an open transaction fails it, as before.
  ASSERT_EQ(call("transaction", R"(,"action":"begin")").json, R"("open")");
  engine->fails = true;
  // The failed statement leaves the transaction in the state "failed", not "auto": it still exists
  // and needs a rollback. The loss that follows therefore meets a failed transaction and not an
  // open one.
  EXPECT_EQ(*run("select 1/0").find("value")->find("tx_state"), json::Value("failed"));
  engine->fails = false;

  // A lost connection ends it whatever its state.
  engine->lost = true;
  json::Value reply = run("select 1");
  EXPECT_EQ(message_of(run_error(reply)), lost_with_transaction) << json::to_json(reply);
  EXPECT_EQ(*run_error(reply).find("code"), json::Value("CONNECTION_LOST"));
  EXPECT_EQ(*reply.find("value")->find("tx_state"), json::Value("auto"));
  EXPECT_EQ(live->get_tx_state(), TxState::auto_);
  // The same loss again, now with the state back at auto, gets the message without a transaction.
  // Had the state not been reset, it would report the same transaction lost a second time.
  reply = run("select 1");
  EXPECT_EQ(message_of(run_error(reply)), lost);

  // A begin that finds the connection gone leaves nothing open; a page read
  // that finds it gone reports the transaction lost, and a commit that may
  // have reached the server says it may have completed.
  CommandOutcome begin = call("transaction", R"(,"action":"begin")");
  // A transaction command that fails answers with the error itself as its JSON, so the message is
  // read from the top level and not from an outcome as with a run.
  ASSERT_FALSE(begin.ok);
  EXPECT_EQ(message_of(*json::parse(begin.json)), lost);
  EXPECT_EQ(live->get_tx_state(), TxState::auto_);
  for (const char* step : {"commit", "fetch_more"}) {
    SCOPED_TRACE(step);
    // The connection works again for the begin, because the loss in the step before ended the
    // transaction and each step needs one of its own to lose.
    engine->lost = false;
    ASSERT_EQ(call("transaction", R"(,"action":"begin")").json, R"("open")");
    engine->lost = true;
    CommandOutcome failed = std::string_view(step) == "commit"
                                ? call("transaction", R"(,"action":"commit")")
                                : call("fetch_more", R"(,"limit":10)");
    ASSERT_FALSE(failed.ok);
    // After a commit the message says the statement may have completed, since the commit may have
    // taken effect before the connection went. A page read commits nothing, so its message says
    // the transaction is lost.
    EXPECT_EQ(message_of(*json::parse(failed.json)),
              std::string_view(step) == "commit" ? lost : lost_with_transaction);
    EXPECT_EQ(live->get_tx_state(), TxState::auto_);
  }
  fixture.state->remove_session("s");
}

// Each fact of a loss keeps its code through the run, so the window can
// tell the one loss after which running again is safe; only the loss before
// sending keeps the plain words, the others say the statement may have run.
// In a transaction each says the transaction went with the connection; a
// PostgreSQL cancel left unanswered, that the server still holds it until it
// notices.
TEST(LostConnection, EachLossKeepsItsCodeAndSaysWhetherTheStatementMayHaveRun) {
  constexpr const char* kWithTransaction = "The connection to the server was lost, and the open transaction with it.";
  // A loss, the code it must keep, and its message outside and inside a transaction. The code is
  // the same in both; only the words change with the state.
  struct Case {
    AppError (*loss)(std::string_view);
    const char* code;
    const char* message;
    const char* in_transaction;
  };
  const Case cases[] = {
      {connection_lost_error, "CONNECTION_LOST",
       "The connection was lost while the statement ran; it may have completed on the server.", kWithTransaction},
      {connection_lost_cancel_unanswered_error, "CONNECTION_LOST_CANCEL_UNANSWERED",
       "The statement did not end when it was cancelled, so the connection to the server was closed. The statement "
       "may still be running on the server, or may have completed.",
       "The statement did not end when it was cancelled, so the connection to the server was closed, and the open "
       "transaction with it. The statement may still be running on the server, and the transaction may still be "
       "open there, holding its locks, until the server notices the connection is gone."},
      {connection_lost_unsent_error, "CONNECTION_LOST_UNSENT", "The connection to the server was lost.",
       kWithTransaction},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    SqliteCommands db;
    auto& fixture = db.commands.fixture;
    const std::shared_ptr<LosingSession> engine = losing_session(db, c.loss);
    engine->lost = true;
    // The order matters little to the state, as a loss always brings it back to auto, but the
    // second pass needs a working connection for its begin, so lost is cleared and set again
    // around it.
    for (const char* tx : {"auto", "open"}) {
      SCOPED_TRACE(tx);
      if (std::string_view(tx) == "open") {
        engine->lost = false;
        ASSERT_EQ(db.commands.call("transaction", R"({"sessionId":"s","action":"begin"})").json, R"("open")");
        engine->lost = true;
      }
      // Acknowledged in advance, so that a question from the guard cannot take the place of the
      // outcome the test reads.
      json::Value reply = db.ok("run_sql", db.run_args("s", "insert into t values (1)", R"({"acknowledged":true})"));
      const json::Value& error = *reply.find("value")->find("outcomes")->as_array().at(0).find("error");
      EXPECT_EQ(*error.find("code"), json::Value(c.code)) << json::to_json(reply);
      EXPECT_EQ(*error.find("message"), json::Value(std::string_view(tx) == "open" ? c.in_transaction : c.message));
      EXPECT_EQ(*reply.find("value")->find("tx_state"), json::Value("auto"));
    }
    fixture.state->remove_session("s");
  }
}

// A statement of an open transaction given up without the server's answer
// never implies a rollback nobody saw: a COMMIT may have committed, another
// statement's transaction may still be open; only an engine that ended the
// session on the server and saw how it stood says what became of it.
TEST(LostConnection, AGivenUpStatementOfATransactionSaysOnlyWhatIsKnownOfIt) {
  // Starts from the lost-connection error to keep its code, then replaces the kind and the
  // message, so the result is a time-out that also counts as a loss of the connection.
  const auto timed_out = [](std::string_view) {
    AppError error = connection_lost_error("");
    error.kind = ErrorKind::timeout;
    error.message = statement_timeout_gave_up_message(2, false);
    return error;
  };
  // The same time-out with a sentence that tells how the statement ended. As the outcome is known,
  // the expected message must not go on to say that the transaction may have committed or may
  // still be open.
  const auto settled = [](std::string_view) {
    AppError error = connection_lost_error("");
    error.kind = ErrorKind::timeout;
    error.message = statement_timeout_gave_up_message(2, false) +
                    " Its session was then ended on the server: the statement had not completed, and its "
                    "transaction was rolled back.";
    return error;
  };
  // The kind is cancelled here, and the message already says the session was ended on the server.
  // The expected text can thus state that the changes were rolled back.
  const auto ended_at_cancel = [](std::string_view) {
    AppError error = connection_lost_error("");
    error.kind = ErrorKind::cancelled;
    error.message = "The statement was cancelled. Its connection to the server had stopped answering, so the "
                    "session was ended on the server.";
    return error;
  };
  // The statement matters as much as the loss: with the same time-out, commit and end are told
  // that the transaction may have committed, while the insert is told that the server may still
  // hold it open with its locks.
  struct Case {
    const char* name;
    AppError (*loss)(std::string_view);
    const char* sql;
    const char* message;
  };
  const Case cases[] = {
      {"a COMMIT given up at its time-out", +timed_out, "commit",
       "The server did not answer within the statement timeout of 2 s; the connection was closed, and the open "
       "transaction with it. The transaction may have committed on the server, or may still be open there until "
       "the server notices the connection is gone."},
      {"an END given up at its time-out", +timed_out, "end",
       "The server did not answer within the statement timeout of 2 s; the connection was closed, and the open "
       "transaction with it. The transaction may have committed on the server, or may still be open there until "
       "the server notices the connection is gone."},
      {"an insert given up at its time-out", +timed_out, "insert into t values (1)",
       "The server did not answer within the statement timeout of 2 s; the connection was closed, and the open "
       "transaction with it. The server may still hold the transaction open, with its locks, until it notices the "
       "connection is gone."},
      {"a time-out whose end the engine settled", +settled, "commit",
       "The server did not answer within the statement timeout of 2 s; the connection was closed, and the open "
       "transaction with it. Its session was then ended on the server: the statement had not completed, and its "
       "transaction was rolled back."},
      {"a COMMIT whose connection was lost", connection_lost_error, "commit",
       "The connection to the server was lost during the COMMIT, and the open transaction with it: it may have "
       "committed on the server, or not."},
      {"a cancel after which the session was ended on the server", +ended_at_cancel, "select pg_sleep(30)",
       "The statement was cancelled. Its connection to the server had stopped answering, so the session was ended "
       "on the server, which rolled back the open transaction's changes."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SqliteCommands db;
    auto& fixture = db.commands.fixture;
    const std::shared_ptr<LosingSession> engine = losing_session(db, c.loss);
    // The begin has to succeed before lost is set, since each message checked here is the one for
    // a loss inside an open transaction.
    ASSERT_EQ(db.commands.call("transaction", R"({"sessionId":"s","action":"begin"})").json, R"("open")");
    engine->lost = true;
    json::Value reply = db.ok("run_sql", db.run_args("s", c.sql, R"({"acknowledged":true})"));
    const json::Value& error = *reply.find("value")->find("outcomes")->as_array().at(0).find("error");
    // Compared as a whole, because the point of the test is what the message claims: one clause
    // too many could promise a rollback or a commit that nobody saw.
    EXPECT_EQ(*error.find("message"), json::Value(c.message)) << json::to_json(reply);
    EXPECT_EQ(*reply.find("value")->find("tx_state"), json::Value("auto"));
    fixture.state->remove_session("s");
  }
}

}  // namespace
}  // namespace cv::app
