// Statements against the test server: pages, fetch_more, cancel,
// transactions, errors, timeouts, notices, plans, grid pages and exports.
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/engine/job_scope.hpp"
#include "core/json/value.hpp"
#include "engines/postgres/connect.hpp"
#include "engines/postgres/internal/pq.hpp"
#include "engines/postgres/pg_testing.hpp"
#include "engines/postgres/session.hpp"

namespace cv::postgres {
namespace {

using pgtest::PgServerTest;
using pgtest::request_for;
using ::testing::HasSubstr;

// Each test gets a fresh session of its own. Whatever a test leaves on it (an open transaction, a
// temp table, a pending result, a timeout) carries over to the next call in that test, and several
// tests rely on that.
class Execute : public PgServerTest {
 protected:
  void SetUp() override {
    PgServerTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so it has to be
    // asked for here; without the check a skipped test would still try to open a connection.
    if (IsSkipped() || HasFatalFailure()) return;
    session_ = open();
    // A fatal failure in SetUp keeps the test body from running, which is why the tests use
    // session_ without checking it.
    ASSERT_TRUE(session_);
  }
  // For statements that must succeed. A failure is recorded with its SQL but does not end the
  // test: the caller goes on with a default StatementResult, so tests that read rows mostly assert
  // the page first.
  StatementResult run(std::string_view sql, std::vector<json::Value> params = {},
                      std::uint32_t limit = 100, std::uint32_t timeout = 0) {
    Result<StatementResult> r = session_->execute(sql, params, limit, timeout);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message);
    return r ? std::move(*r) : StatementResult{};
  }
  // For statements that must fail. The third argument is the timeout, not the row limit as in
  // run(): fail(sql, {}, 1) allows one second, while run(sql, {}, 1) asks for one row. The limit
  // is fixed at 100.
  AppError fail(std::string_view sql, std::vector<json::Value> params = {},
                std::uint32_t timeout = 0) {
    Result<StatementResult> r = session_->execute(sql, params, 100, timeout);
    EXPECT_FALSE(r) << sql;
    return r ? AppError{} : r.error();
  }
  // Takes the first column of the rows as display text, with "NULL" for a cell that has none. It
  // serves text columns as well as numbers. A row without columns would throw from at(0).
  static std::vector<std::string> numbers(const std::vector<CellRow>& rows) {
    std::vector<std::string> out;
    for (const CellRow& row : rows) out.push_back(cell_display_text(row.at(0)).value_or("NULL"));
    return out;
  }

  std::shared_ptr<PgSession> session_;
};

// A limit of 0 is raised to 1 and one of 250000 is lowered to 100000. Both results hold more rows
// than the clamped limit, so has_more must be true in both cases.
TEST_F(Execute, ClampsTheRowLimit) {
  StatementResult one = run("SELECT * FROM generate_series(1, 3)", {}, 0);
  ASSERT_TRUE(one.page);
  EXPECT_EQ(one.page->rows.size(), 1u);
  EXPECT_TRUE(one.has_more);
  // 150000 lies between the cap and the requested limit: without the cap all 150000 rows would
  // arrive and has_more would be false, so both checks below would fail.
  StatementResult many = run("SELECT * FROM generate_series(1, 150000)", {}, 250000);
  ASSERT_TRUE(many.page);
  EXPECT_EQ(many.page->rows.size(), 100000u);
  EXPECT_TRUE(many.has_more);
}

// 25 rows read by tens come as 1 to 10, 11 to 20 and 21 to 25. has_more turns false with the third
// page, and that also closes the result.
TEST_F(Execute, PagesThroughAResultWithFetchMore) {
  StatementResult first = run("SELECT g FROM generate_series(1, 25) g", {}, 10);
  ASSERT_TRUE(first.page);
  EXPECT_EQ(first.page->columns, (std::vector<ColumnMeta>{{"g", "int4", true}}));
  EXPECT_EQ(numbers(first.page->rows),
            (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));
  EXPECT_TRUE(first.has_more);
  // A statement that returns columns has no affected count at all, which differs from a count of
  // 0.
  EXPECT_EQ(first.affected_rows, std::nullopt);
  EXPECT_EQ(first.command_tag, "SELECT");

  Result<RowsPage> second = session_->fetch_more(10);
  ASSERT_TRUE(second);
  // The first page had to read row 11 to know that more follows. Finding it at the front here
  // shows that the row was kept for this page and not lost between the two.
  EXPECT_EQ(numbers(second->rows).front(), "11");
  EXPECT_TRUE(second->has_more);
  Result<RowsPage> last = session_->fetch_more(10);
  ASSERT_TRUE(last);
  EXPECT_EQ(numbers(last->rows), (std::vector<std::string>{"21", "22", "23", "24", "25"}));
  EXPECT_FALSE(last->has_more);

  // The result was read to its end, not replaced, yet the error is the same as after a newer
  // statement: callers get one message for both ways a result can be closed.
  Result<RowsPage> none = session_->fetch_more(10);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(none.error().message, "No more rows: the result was closed by a newer query.");
}

// The look-ahead row decides has_more: exactly the limit is the end.
TEST_F(Execute, ReportsNoMoreRowsWhenTheLimitIsExactlyReached) {
  StatementResult exact = run("SELECT * FROM generate_series(1, 10)", {}, 10);
  ASSERT_TRUE(exact.page);
  EXPECT_EQ(exact.page->rows.size(), 10u);
  EXPECT_FALSE(exact.has_more);
  // Once has_more is false there is nothing left open, so a further fetch is an error and not an
  // empty page.
  EXPECT_FALSE(session_->fetch_more(10));

  // The same boundary on a later page: 20 rows make two full pages, and the second must report the
  // end although it is as full as the first.
  StatementResult split = run("SELECT * FROM generate_series(1, 20)", {}, 10);
  EXPECT_TRUE(split.has_more);
  Result<RowsPage> rest = session_->fetch_more(10);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->rows.size(), 10u);
  EXPECT_FALSE(rest->has_more);
}

TEST_F(Execute, ReportsAffectedRowsOnlyForStatementsWithoutColumns) {
  const std::string t = pgtest::unique_name("cv_affected");
  StatementResult created = run(fmt::format("CREATE TABLE {} (id int)", t));
  EXPECT_FALSE(created.page);
  // DDL has no columns, so it gets a count, and that count is 0 rather than nullopt.
  EXPECT_EQ(created.affected_rows, 0u);
  // The tag is a single word: the server's own tag for this statement would be CREATE TABLE.
  EXPECT_EQ(created.command_tag, "CREATE");
  EXPECT_EQ(run(fmt::format("INSERT INTO {} SELECT generate_series(1, 3)", t)).affected_rows, 3u);
  StatementResult updated = run(fmt::format("UPDATE {} SET id = id + 10", t));
  EXPECT_EQ(updated.affected_rows, 3u);
  EXPECT_FALSE(updated.page);
  // The same kind of UPDATE, now with RETURNING: it has columns, so the rows come as a page and
  // the affected count goes away.
  StatementResult returning = run(fmt::format("UPDATE {} SET id = id + 1 RETURNING id", t));
  ASSERT_TRUE(returning.page);
  EXPECT_EQ(returning.page->rows.size(), 3u);
  EXPECT_EQ(returning.affected_rows, std::nullopt);
  StatementResult selected = run(fmt::format("SELECT * FROM {}", t));
  EXPECT_EQ(selected.affected_rows, std::nullopt);
  // PostgreSQL tags such a query SELECT. The expected WITH shows that the tag follows the first
  // word of the statement, in upper case even when typed in lower case.
  StatementResult with = run(fmt::format("with x as (select 1) select * from {}", t));
  EXPECT_EQ(with.command_tag, "WITH");
  run(fmt::format("DROP TABLE {}", t));
}

TEST_F(Execute, BindsParametersAsTextAndChecksTheirCount) {
  // The casts in the SQL give the text values their types: "41" becomes an int and adds up to 42.
  // A default json::Value is bound as SQL NULL and not as an empty string.
  StatementResult r = run("SELECT $1::int + 1, $2::text, $3::bool",
                          {json::Value(41), json::Value(), json::Value(true)});
  ASSERT_TRUE(r.page);
  EXPECT_EQ(r.page->rows[0], (CellRow{Cell::number("42"), Cell::null(), Cell::boolean(true)}));

  // Two placeholders and one value: the message names both counts, and the kind marks it as the
  // caller's input rather than a server failure.
  const AppError wrong = fail("SELECT $1::int, $2::int", {json::Value(1)});
  EXPECT_EQ(wrong.kind, ErrorKind::invalid_input);
  EXPECT_EQ(wrong.message, "The statement has 2 parameter(s) but 1 value(s) were given.");
  EXPECT_EQ(wrong.action, "Fill in a value for every $n placeholder.");
}

// PostgreSQL text cannot hold a NUL character, and libpq would end the
// text at one: a value or a statement holding one is refused, naming the
// parameter or the position, on every road a statement takes, and nothing
// reaches the table.
TEST_F(Execute, RefusesANulCharacterInsteadOfCuttingTheText) {
  // A temp table exists only for the connection that made it, here the one execute() uses. The
  // page and stream calls further down run on other connections, so their SQL needs no table.
  run("CREATE TEMP TABLE nul_values (v text)");
  // The explicit length keeps the NUL and what follows it; built from the bare literal, the string
  // would end after "abc". Positions count from 1, so the NUL is at 4.
  const std::string cut_value("abc\0def", 7);
  const std::string parameter_message =
      "Parameter $2 holds a NUL character (U+0000) at position 4, which PostgreSQL text cannot "
      "hold.";
  const std::vector<json::Value> params{json::Value("fine"), json::Value(cut_value)};
  // Both values go in with one statement, so if it ran with the second value cut short, two rows
  // would show up in the final check.
  const std::string insert = "INSERT INTO nul_values SELECT $1 UNION ALL SELECT $2";
  // "é" counts as one character before the NUL.
  const std::string statement = std::string("SELECT 'é\0' || 'x'", 19);
  // SELECT, the space and the quote are eight characters and é is the ninth, so the NUL is at 10.
  // Counting bytes would give 11, since é takes two in UTF-8.
  const std::string statement_message =
      "The statement holds a NUL character (U+0000) at position 10, which PostgreSQL cannot take "
      "in SQL text.";

  const AppError on_main = fail(insert, params);
  EXPECT_EQ(on_main.kind, ErrorKind::invalid_input);
  EXPECT_EQ(on_main.message, parameter_message);
  const AppError in_text = fail(statement);
  EXPECT_EQ(in_text.kind, ErrorKind::invalid_input);
  EXPECT_EQ(in_text.message, statement_message);
  EXPECT_EQ(in_text.position, 10u);

  Result<ResultPage> page = session_->query_page("", "SELECT $1 || $2", params, CellLimits{});
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message, parameter_message);
  Result<void> streamed =
      session_->stream_rows("", "SELECT $1 || $2", params,
                            [](std::span<const ColumnMeta>, std::vector<CellRow>&) -> Result<void> {
                              // The refusal has to come before any batch, even an empty one,
                              // reaches the sink.
                              ADD_FAILURE() << "a row was streamed";
                              return {};
                            });
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().message, parameter_message);
  Result<ExplainResult> explained = session_->explain(statement, {}, false, 0);
  ASSERT_FALSE(explained);
  // The plan's statement is wrapped in EXPLAIN, which moves the position.
  EXPECT_THAT(explained.error().message,
              ::testing::StartsWith("The statement holds a NUL character (U+0000) at position "));

  // A value without NUL still goes through, and nothing else was stored.
  run(insert, {json::Value("a"), json::Value("b")});
  // The ordered aggregate puts the whole table into one cell. Exactly "a,b" shows that the row
  // "fine" from the refused insert was not stored either.
  StatementResult stored = run("SELECT string_agg(v, ',' ORDER BY v) FROM nul_values");
  ASSERT_TRUE(stored.page);
  EXPECT_EQ(numbers(stored.page->rows), std::vector<std::string>{"a,b"});
}

// A text with two statements is refused at the prepare step; nothing runs.
TEST_F(Execute, RefusesTwoStatementsInOneText) {
  const std::string t = pgtest::unique_name("cv_two");
  run(fmt::format("CREATE TABLE {} (id int)", t));
  const AppError e = fail(fmt::format("INSERT INTO {0} VALUES (1); INSERT INTO {0} VALUES (2)", t));
  EXPECT_EQ(e.kind, ErrorKind::syntax);
  EXPECT_EQ(e.code, "42601");
  // A count of 0 proves that the first INSERT did not run before the second was noticed; running
  // the text piece by piece would have left a row.
  StatementResult count = run(fmt::format("SELECT count(*) FROM {}", t));
  EXPECT_EQ(count.page->rows[0][0], Cell::number("0"));
  run(fmt::format("DROP TABLE {}", t));
}

TEST_F(Execute, KeepsTheServersCodeDetailHintAndPosition) {
  // Positions count characters from 1: "SELECT * " takes nine, so FORM starts at 10.
  const AppError syntax = fail("SELECT * FORM nowhere");
  EXPECT_EQ(syntax.kind, ErrorKind::syntax);
  EXPECT_EQ(syntax.code, "42601");
  EXPECT_EQ(syntax.message, "syntax error at or near \"FORM\"");
  EXPECT_EQ(syntax.position, 10u);

  // An unknown function maps to not_found, as the missing table at the end does. "SELECT " takes
  // seven characters, so the position is 8.
  const AppError hint = fail("SELECT lower(1)");
  EXPECT_EQ(hint.kind, ErrorKind::not_found);
  EXPECT_EQ(hint.code, "42883");
  EXPECT_EQ(hint.hint,
            "No function matches the given name and argument types. You might need to add explicit "
            "type casts.");
  EXPECT_EQ(hint.position, 8u);

  const std::string t = pgtest::unique_name("cv_unique");
  run(fmt::format("CREATE TEMP TABLE {} (id int PRIMARY KEY)", t));
  run(fmt::format("INSERT INTO {} VALUES (1)", t));
  // The second insert of key 1 breaks the primary key. The detail line, which names the key and
  // its value, must come through unchanged.
  const AppError duplicate = fail(fmt::format("INSERT INTO {} VALUES (1)", t));
  EXPECT_EQ(duplicate.kind, ErrorKind::constraint);
  EXPECT_EQ(duplicate.code, "23505");
  EXPECT_EQ(duplicate.detail, "Key (id)=(1) already exists.");

  // A position inside an internal query is not the statement's.
  const AppError inner = fail("DO $$ BEGIN EXECUTE 'SELECT * FORM x'; END $$");
  // The code of the inner failure is still passed on; only its position is left out, as it would
  // point into the wrong text.
  EXPECT_EQ(inner.code, "42601");
  EXPECT_EQ(inner.position, std::nullopt);

  const AppError missing = fail("SELECT * FROM no_such_table_anywhere");
  EXPECT_EQ(missing.kind, ErrorKind::not_found);
  // The action is advice added on top of the server's error, and here it fits a missing table.
  EXPECT_EQ(missing.action, "Check the table name and the schema it lives in.");
}

// The server uses code 57014 both for a statement timeout and for a cancel on request. This test
// expects the kind timeout with an action; the cancel test expects the kind cancelled and no
// action for the same code.
TEST_F(Execute, StopsAStatementThatRunsPastItsTimeout) {
  const AppError e = fail("SELECT pg_sleep(5)", {}, 1);
  EXPECT_EQ(e.kind, ErrorKind::timeout);
  EXPECT_EQ(e.code, "57014");
  EXPECT_EQ(e.message, "canceling statement due to statement timeout");
  EXPECT_EQ(e.action, "Narrow the query or raise the statement timeout in Settings.");
  // 0 turns the limit off again.
  StatementResult off = run("SHOW statement_timeout", {}, 10, 0);
  EXPECT_EQ(off.page->rows[0][0], Cell::text("0"));
  // The timeout is passed in seconds, and the server shows it with its unit: 30 reads back as 30s.
  StatementResult thirty = run("SHOW statement_timeout", {}, 10, 30);
  EXPECT_EQ(thirty.page->rows[0][0], Cell::text("30s"));
}

// A timeout set inside a transaction is undone by its rollback; the next
// statement sets it again.
TEST_F(Execute, SetsTheTimeoutAgainAfterATransactionUndidIt) {
  // The server starts at 0, and the SELECT sets 5 s inside the transaction. ROLLBACK puts the
  // server back to 0, so a session that trusted its last value of 5 would skip the SET, and SHOW
  // would answer 0 instead of 5s.
  run("BEGIN", {}, 10, 0);
  run("SELECT 1", {}, 10, 5);
  run("ROLLBACK", {}, 10, 5);
  StatementResult shown = run("SHOW statement_timeout", {}, 10, 5);
  EXPECT_EQ(shown.page->rows[0][0], Cell::text("5s"));

  // The same with a savepoint: 5 s before it and 7 s after it. Rolling back to it restores 5 s
  // while the transaction stays open, so the next statement must send 7 again.
  run("BEGIN", {}, 10, 5);
  run("SAVEPOINT a", {}, 10, 5);
  run("SELECT 1", {}, 10, 7);
  run("ROLLBACK TO SAVEPOINT a", {}, 10, 7);
  StatementResult in_tx = run("SHOW statement_timeout", {}, 10, 7);
  EXPECT_EQ(in_tx.page->rows[0][0], Cell::text("7s"));
  run("COMMIT", {}, 10, 7);
}

// A failed transaction refuses the SET of another time-out, which kept
// the ROLLBACK itself from being sent (the close's roll back uses its own
// time-out): the rollback runs, and the time-out is set after it.
TEST_F(Execute, AFailedTransactionRollsBackUnderAnotherTimeout) {
  run("BEGIN", {}, 10, 5);
  // Division by zero (22012) puts the transaction in the failed state, where the server accepts
  // little more than a rollback. The ROLLBACK that follows asks for 9 s while 5 s is in force.
  EXPECT_EQ(fail("SELECT 1/0", {}, 5).code, "22012");
  run("ROLLBACK", {}, 10, 9);
  StatementResult shown = run("SHOW statement_timeout", {}, 10, 9);
  EXPECT_EQ(shown.page->rows[0][0], Cell::text("9s"));
  // An ordinary statement after the rollback shows that the session has left the failed
  // transaction.
  EXPECT_EQ(run("SELECT 1", {}, 10, 9).page->rows[0][0], Cell::number("1"));
}

TEST_F(Execute, KeepsTransactionsOnTheMainConnection) {
  const std::string t = pgtest::unique_name("cv_tx");
  // Created before BEGIN, so the table outlives the rollback and can be counted afterwards.
  run(fmt::format("CREATE TABLE {} (id int)", t));
  // BEGIN, the insert and ROLLBACK are separate calls. They act on one another only because
  // execute() keeps using the same connection; on different ones the row would stay after the
  // rollback.
  run("BEGIN");
  run(fmt::format("INSERT INTO {} VALUES (1)", t));
  EXPECT_EQ(fail("SELECT 1/0").code, "22012");
  // 25P02 is the server's refusal to run anything more in a failed transaction, so the failure
  // before it was seen by the same transaction.
  const AppError aborted = fail("SELECT 1");
  EXPECT_EQ(aborted.code, "25P02");
  run("ROLLBACK");
  EXPECT_EQ(run(fmt::format("SELECT count(*) FROM {}", t)).page->rows[0][0], Cell::number("0"));

  run("BEGIN");
  run(fmt::format("INSERT INTO {} VALUES (2)", t));
  run("COMMIT");
  EXPECT_EQ(run(fmt::format("SELECT count(*) FROM {}", t)).page->rows[0][0], Cell::number("1"));
  run(fmt::format("DROP TABLE {}", t));
}

// A newer statement gives up the older result (cancel and drain).
TEST_F(Execute, ClosesAPendingResultForTheNextStatement) {
  // Five million rows against a limit of 10 leave the statement far from finished when the next
  // one arrives, so there is something to give up.
  StatementResult big = run("SELECT * FROM generate_series(1, 5000000)", {}, 10);
  EXPECT_TRUE(big.has_more);
  StatementResult next = run("SELECT 'after'");
  EXPECT_EQ(next.page->rows[0][0], Cell::text("after"));
  Result<RowsPage> gone = session_->fetch_more(10);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "No more rows: the result was closed by a newer query.");
}

// Releasing the pending result ends the statement behind it, and the lock
// it held on its table, without running another statement.
TEST_F(Execute, ReleasingAPendingResultEndsItsStatementAndLocks) {
  const std::string t = pgtest::unique_name("cv_release");
  run(fmt::format("CREATE TABLE {} (n int)", t));
  run(fmt::format("INSERT INTO {} SELECT generate_series(1, 10)", t));
  // Leaving out the reader's own backend makes the count cover just the locks of other
  // connections, here the one with the pending result.
  const std::string locks = fmt::format(
      "SELECT count(*) FROM pg_locks WHERE relation = '{}'::regclass AND pid <> pg_backend_pid()", t);
  // Reads through query_page(), which has its own connection. With run() the check itself would
  // close the pending result, and the lock would be gone before it was counted.
  auto held = [&] {
    Result<ResultPage> page = session_->query_page("", locks, {}, CellLimits{});
    EXPECT_TRUE(page) << (page ? "" : page.error().message);
    return page ? cell_display_text(page->rows.at(0).at(0)).value_or("") : std::string();
  };
  EXPECT_FALSE(session_->release_result()) << "nothing open yet";
  // Joining ten rows with a million gives ten million, so the statement cannot have finished, and
  // let go of its lock, by the time the lock is counted.
  StatementResult big = run(fmt::format("SELECT * FROM {}, generate_series(1, 1000000)", t), {}, 10);
  EXPECT_TRUE(big.has_more);
  EXPECT_EQ(held(), "1");
  EXPECT_TRUE(session_->release_result());
  // Read once and without polling: the lock must be gone by the time release_result() returns, not
  // some time later.
  EXPECT_EQ(held(), "0");
  // The return value tells whether there was a result to release, so a second call gives false.
  EXPECT_FALSE(session_->release_result());
  Result<RowsPage> gone = session_->fetch_more(10);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "No more rows: the result was closed by a newer query.");
  EXPECT_EQ(run("SELECT 'after'").page->rows[0][0], Cell::text("after"));
  run(fmt::format("DROP TABLE {}", t));
}

TEST_F(Execute, CancelStopsARunningStatementFromAnotherThread) {
  // A cancel with no statement running counts as success, so a caller need not check first.
  EXPECT_TRUE(session_->cancel()) << "nothing running: nothing to do";
  const std::string marker = pgtest::unique_name("cv_cancel");
  // Written by the runner thread and read only after join(), which orders the two; no lock is
  // needed.
  Result<StatementResult> result;
  std::thread runner([&] {
    result = session_->execute(fmt::format("SELECT pg_sleep(30) AS {}", marker), {}, 10, 0);
  });
  // The unique alias ends the statement, so the pattern finds just this one. The polling query
  // holds the same text but ends in a quote, so it does not match itself.
  const std::string active = fmt::format(
      "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%AS {}'",
      marker);
  // Waits, for about five seconds or more, until the server reports the statement as active. A
  // cancel sent earlier could find nothing to stop, and the sleep would then run its full 30 s.
  for (int i = 0; i < 500 && admin_value(active) != "1"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(session_->cancel());
  runner.join();
  // Ten seconds is generous for a cancel and still well below the 30 s sleep, so the bound tells a
  // cancelled sleep from one that ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::cancelled);
  EXPECT_EQ(result.error().code, "57014");
  // The user asked for this stop, so no advice comes with the error.
  EXPECT_EQ(result.error().action, std::nullopt);
  EXPECT_TRUE(session_->execute("SELECT 1", {}, 10, 0));
}

// A job's work waits on a table another connection holds locked: the
// cancel of another job leaves it waiting, its own job's cancel ends it at
// once, and an editor statement running meanwhile runs on to its end.
TEST_F(Execute, ACancelOfAJobEndsItsOwnWorkAndNothingElse) {
  const std::string table = pgtest::unique_name("cv_held");
  // A permanent table in a named schema, since the locker, the work and the admin queries reach it
  // from different connections.
  admin(fmt::format("CREATE TABLE public.{} (n int)", table));
  // A second session whose open transaction holds the lock; the session under test has to be the
  // one that waits.
  std::shared_ptr<PgSession> locker = open();
  ASSERT_TRUE(locker);
  ASSERT_TRUE(locker->execute("BEGIN", {}, 10, 0));
  const auto no_rows = [](std::span<const ColumnMeta>, std::vector<CellRow>&) -> Result<void> {
    return {};
  };
  const std::string select = fmt::format("SELECT n FROM public.{}", table);
  const std::string insert = fmt::format("INSERT INTO public.{} VALUES (1)", table);
  // One way a job can use the session. The work drops whatever it read and returns just success or
  // the error, so one loop can check all the cases.
  struct Case {
    const char* name;
    std::function<Result<void>()> work;
  };
  const Case cases[] = {
      {"a structure read", [&]() -> Result<void> {
         CV_TRY(session_->describe_object(
             ObjectRef{ObjectKind::table, session_->server_info().database, "public", table}));
         return {};
       }},
      {"a page", [&]() -> Result<void> {
         CV_TRY(session_->query_page("", select, {}, CellLimits{}));
         return {};
       }},
      {"an export", [&]() -> Result<void> { return session_->stream_rows("", select, {}, no_rows); }},
      {"a batch of edits", [&]() -> Result<void> {
         // An INSERT conflicts with the ACCESS EXCLUSIVE lock just as the reads do, so the batch
         // waits at its only statement.
         return session_->apply_changes(
             "", planned_source({PlannedStatement{insert, {}, std::optional<std::uint64_t>(1)}}));
       }},
  };
  // Waits on this table only: other tests share the database.
  const std::string waiting =
      fmt::format("SELECT count(*) FROM pg_locks WHERE relation = 'public.{}'::regclass AND NOT granted", table);
  JobId job = new_job_id();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(locker->execute(fmt::format("LOCK TABLE public.{} IN ACCESS EXCLUSIVE MODE", table),
                                {}, 10, 0));
    // A new id for each case, so that a cancel meant for one case cannot match the work of
    // another.
    job = new_job_id();
    // The id is captured by value, as the variable belongs to the loop and is assigned again for
    // the next case.
    auto working = std::async(std::launch::async, [&, job] {
      // The scope is opened on the worker thread, around the work itself. The editor statement
      // further down has no scope and so belongs to no job.
      const JobScope scope(job);
      return c.work();
    });
    // Polls until a lock request on the table is left waiting. Cancelling before that would not
    // show that a blocked statement can be reached.
    for (int i = 0; i < 500 && admin_value(waiting) != "1"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(admin_value(waiting), "1") << "the work never waited on the lock";
    // The editor's sleep is named so other tests' sleeps on the shared
    // server are not taken for it, and outlasts the cancel's bound so a
    // cancel that waited for it is seen.
    const std::string sleeping = fmt::format("SELECT pg_sleep(3) AS {}", table);
    auto editor =
        std::async(std::launch::async, [&] { return session_->execute(sleeping, {}, 10, 0); });
    for (int i = 0; i < 500 && admin_value(fmt::format(
                                   "SELECT count(*) FROM pg_stat_activity WHERE wait_event = "
                                   "'PgSleep' AND query = '{}'",
                                   sleeping)) != "1";
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // This id is not the one the work runs under. Cancelling it succeeds all the same, so success
    // does not mean that something was stopped.
    EXPECT_TRUE(session_->cancel_for(job + 1000));
    // The wait is meant to run out: still not ready after 300 ms means the work is still blocked
    // on the lock.
    EXPECT_EQ(working.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "another job's cancel ended the work";
    // The editor's sleep has at most about 2.7 s left here, 3 s less the 300 ms just waited. A
    // cancel queued behind it would usually overrun the 2000 ms bound.
    const auto cancelled_at = std::chrono::steady_clock::now();
    EXPECT_TRUE(session_->cancel_for(job));
    // The wait is bounded so that a cancel that fails shows up as a failed check and does not hang
    // the test.
    const bool ended = working.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::milliseconds(2000));
    // Gives the lock up before the assertion on ended. If the cancel missed, the work can then
    // finish; otherwise the future, which waits for its task when destroyed, would block on a lock
    // nobody releases.
    ASSERT_TRUE(locker->execute("ROLLBACK", {}, 10, 0));
    // LOCK TABLE needs an open transaction, so one is started for the next case. The ROLLBACK
    // after the loop ends the last one.
    ASSERT_TRUE(locker->execute("BEGIN", {}, 10, 0));
    ASSERT_TRUE(ended) << "the job's cancel did not reach its work";
    Result<void> outcome = working.get();
    ASSERT_FALSE(outcome) << "the cancelled work ended as a success";
    EXPECT_EQ(outcome.error().kind, ErrorKind::cancelled) << outcome.error().message;
    // Waits for the sleep to end by itself. Success shows that the cancel, sent to the same
    // session, did not touch this statement.
    Result<StatementResult> ran = editor.get();
    EXPECT_TRUE(ran) << "the job's cancel reached the editor: " << ran.error().message;
  }
  ASSERT_TRUE(locker->execute("ROLLBACK", {}, 10, 0));
  // Dropping comes after the locker's rollback, because DROP TABLE would wait for any lock still
  // held on the table.
  admin(fmt::format("DROP TABLE public.{}", table));
}

TEST_F(Execute, CloseCancelsARunningStatement) {
  const std::string marker = pgtest::unique_name("cv_close");
  Result<StatementResult> result;
  std::thread runner([&] {
    result = session_->execute(fmt::format("SELECT pg_sleep(30) AS {}", marker), {}, 10, 0);
  });
  const std::string active = fmt::format(
      "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%AS {}'",
      marker);
  for (int i = 0; i < 500 && admin_value(active) != "1"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Called while the runner is still inside execute(). The statement must end as cancelled, not as
  // a lost connection, and nothing uses the session after this.
  EXPECT_TRUE(session_->close());
  runner.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::cancelled);
}

// COPY with the client as source or target has no place in the editor; it
// must neither hang nor leave the connection unusable.
TEST_F(Execute, EndsCopyStatementsWithoutHanging) {
  // The copied rows are counted, not shown: there is no page, and the two rows appear as the
  // affected count.
  StatementResult out = run("COPY (SELECT 1 UNION ALL SELECT 2) TO STDOUT");
  EXPECT_FALSE(out.page);
  EXPECT_EQ(out.affected_rows, 2u);
  const std::string t = pgtest::unique_name("cv_copy");
  run(fmt::format("CREATE TEMP TABLE {} (a int)", t));
  // When a client gives up a COPY, the server reports it under the cancel code 57014 and puts its
  // own words before the client's reason, hence the match on a part of the message.
  const AppError in = fail(fmt::format("COPY {} FROM STDIN", t));
  EXPECT_EQ(in.code, "57014");
  EXPECT_THAT(in.message, HasSubstr("COPY from the client is not supported here"));
  // Works only if both copies were brought to their end; a connection left in copy mode would
  // refuse this.
  EXPECT_EQ(run("SELECT 1").page->rows[0][0], Cell::number("1"));
}

TEST_F(Execute, ReturnsTheNoticesOfEachStatementWithIt) {
  StatementResult raised =
      run("DO $$ BEGIN RAISE NOTICE 'hello %', 1; RAISE WARNING 'careful'; END $$");
  // Notices keep the order in which they were raised, each with its severity in front.
  EXPECT_EQ(raised.notices, (std::vector<std::string>{"NOTICE: hello 1", "WARNING: careful"}));
  // The list belongs to one statement: the two notices above must not turn up again here.
  EXPECT_TRUE(run("SELECT 1").notices.empty());
}

// A notice may quote a credential statement the server built or was given.
TEST_F(Execute, MasksTheCredentialsANoticeQuotes) {
  StatementResult raised = run(
      "DO $$ DECLARE s text := 'ALTER ROLE u PASSWORD ' || quote_literal('Ctx4Pw'); "
      "BEGIN RAISE NOTICE '%', s; RAISE WARNING 'conninfo host=h password=Ctx6Pw'; END $$");
  // Two spellings are masked: the quoted literal after PASSWORD keeps its quotes around the stars,
  // and the bare value after password= becomes bare stars. The rest of the notice stays readable.
  EXPECT_EQ(raised.notices, (std::vector<std::string>{"NOTICE: ALTER ROLE u PASSWORD '***'",
                                                      "WARNING: conninfo host=h password=***"}));
}

TEST_F(Execute, LetsTheServerRefuseWritesOnAReadOnlyConnection) {
  // A separate session with the read-only setting; the fixture's session_ stays writable.
  ConnectRequest r = request_for(server_);
  r.config.read_only = true;
  std::shared_ptr<PgSession> ro = open(r);
  ASSERT_TRUE(ro);
  Result<StatementResult> write = ro->execute("CREATE TABLE cv_never (a int)", {}, 10, 0);
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().kind, ErrorKind::permission);
  // 25006 is the server's own code for a write in a read-only transaction, so the statement did
  // reach the server and was refused there.
  EXPECT_EQ(write.error().code, "25006");
  EXPECT_EQ(write.error().action, "This connection is read-only.");
  // Reads still work, and so does setting a 30 s timeout first: read-only mode does not block
  // that.
  EXPECT_TRUE(ro->execute("SELECT 1", {}, 10, 30));
}

TEST_F(Execute, ExplainsPlainAndMeasuredPlans) {
  const std::string t = pgtest::unique_name("cv_plan");
  run(fmt::format("CREATE TABLE {} (id int)", t));
  run(fmt::format("INSERT INTO {} SELECT generate_series(1, 100)", t));
  // The parameter has to be bound for a plain plan too. With no index on id, the plan is a
  // sequential scan, and nothing is executed.
  Result<ExplainResult> plain =
      session_->explain(fmt::format("SELECT * FROM {} WHERE id = $1", t),
                        std::vector<json::Value>{json::Value(5)}, false, 0);
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(plain->plan.label, "Seq Scan");
  EXPECT_FALSE(plain->analyzed);
  EXPECT_TRUE(plain->plan.cost);

  // With the third argument true the statement is really run, which is where the execution time
  // and the actual row counts come from.
  Result<ExplainResult> measured =
      session_->explain(fmt::format("SELECT count(*) FROM {}", t), {}, true, 0);
  ASSERT_TRUE(measured) << measured.error().message;
  EXPECT_TRUE(measured->analyzed);
  EXPECT_TRUE(measured->execution_ms);
  EXPECT_EQ(measured->plan.label, "Aggregate");
  ASSERT_FALSE(measured->plan.children.empty());
  // The aggregate returns a single row; the scan below it is the node that must show the 100 rows
  // inserted above.
  EXPECT_EQ(measured->plan.children[0].actual_rows, 100.0);

  const Result<ExplainResult> broken = session_->explain("SELEC 1", {}, false, 0);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, ErrorKind::syntax);
  run(fmt::format("DROP TABLE {}", t));
}

TEST_F(Execute, ReadsGridPagesOnACatalogConnection) {
  Result<ResultPage> page =
      session_->query_page("",
                           "SELECT repeat('x', 40) AS t, decode('00ff00ff00', 'hex') AS b, "
                           "current_setting('application_name') AS app "
                           "WHERE $1::int = 1",
                           std::vector<json::Value>{json::Value(1)}, CellLimits{10, 2});
  ASSERT_TRUE(page) << page.error().message;
  ASSERT_EQ(page->rows.size(), 1u);
  // The limits are 10 characters of text and 2 bytes of binary. Forty x are cut to ten, and the
  // flag marks the cell as shortened.
  EXPECT_EQ(page->rows[0][0], Cell::text("xxxxxxxxxx", true));
  // A shortened binary cell still reports its full size: 5 bytes in all, with the first two as
  // hex.
  EXPECT_EQ(page->rows[0][1], Cell(Cell::Binary{5, "00ff"}));
  // The application name is longer than ten characters, and the cut falls right after a space; the
  // space is kept, not trimmed.
  EXPECT_EQ(page->rows[0][2], Cell::text("Corvalith ", true));
  EXPECT_EQ(page->columns[1], (ColumnMeta{"b", "bytea", false}));

  // This path checks the parameter count as execute() does, and words the error the same way.
  const Result<ResultPage> wrong = session_->query_page("", "SELECT $1::int", {}, CellLimits{});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "The statement has 1 parameter(s) but 0 value(s) were given.");
}

class StreamRows : public Execute {
 protected:
  // Records what the stream hands over. kept holds just the first row seen, so a long stream is
  // not held in memory; columns is set again with each batch.
  struct Sink {
    std::vector<std::size_t> batches;
    std::uint64_t rows = 0;
    std::vector<ColumnMeta> columns;
    std::vector<CellRow> kept;
    // The batch, counted from 1, at which the sink reports an error. The default of -1 never
    // matches, as the count is at least 1 when compared.
    int fail_at = -1;
  };
  Result<void> stream(std::string_view sql, Sink& sink, std::vector<json::Value> params = {}) {
    return session_->stream_rows(
        "", sql, params,
        [&sink](std::span<const ColumnMeta> columns, std::vector<CellRow>& batch) -> Result<void> {
          sink.columns.assign(columns.begin(), columns.end());
          sink.batches.push_back(batch.size());
          sink.rows += batch.size();
          if (sink.kept.empty() && !batch.empty()) sink.kept.push_back(batch.front());
          // Compared after the batch has been recorded, so the failing batch is still part of
          // batches and rows.
          if (static_cast<int>(sink.batches.size()) == sink.fail_at) {
            return std::unexpected(AppError::cancelled("The transfer was cancelled."));
          }
          return {};
        });
  }
};

TEST_F(StreamRows, HandsTheRowsOverInBatchesOfAThousand) {
  struct Case {
    int rows;
    std::vector<std::size_t> batches;
  };
  // A full batch does not say whether more rows follow, so a short one ends the stream: 2000 rows
  // give two full batches and then an empty one. No rows at all give one empty batch.
  const Case cases[] = {{2500, {1000, 1000, 500}}, {2000, {1000, 1000, 0}}, {0, {0}}, {3, {3}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    Sink sink;
    ASSERT_TRUE(
        stream(fmt::format("SELECT g, 'row ' || g FROM generate_series(1, {}) g", c.rows), sink));
    EXPECT_EQ(sink.batches, c.batches);
    EXPECT_EQ(sink.rows, static_cast<std::uint64_t>(c.rows));
    // Checked for the case of 0 rows too: the empty batch still brings the columns, so an export
    // can write its header.
    EXPECT_EQ(sink.columns.size(), 2u);
  }
}

TEST_F(StreamRows, KeepsCellsWholeBindsParametersAndStopsOnASinkFailure) {
  Sink whole;
  ASSERT_TRUE(stream("SELECT repeat('y', 300000) WHERE $1::bool", whole, {json::Value(true)}));
  ASSERT_EQ(whole.kept.size(), 1u);
  // All 300000 characters arrive and the cell is not marked as shortened, unlike the cells of a
  // grid page.
  EXPECT_EQ(whole.kept[0][0], Cell::text(std::string(300000, 'y')));

  Sink failing;
  failing.fail_at = 2;
  const Result<void> stopped = stream("SELECT * FROM generate_series(1, 100000)", failing);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "The transfer was cancelled.");
  // The query has rows for many more batches. Exactly two shows that the sink is not called again
  // after its error, which comes back unchanged as the stream's result.
  EXPECT_EQ(failing.batches.size(), 2u);

  // A server failure after slices went out ends the stream with it, the
  // rows before it handed over.
  Sink late;
  const Result<void> divided = stream("SELECT 1 / (g - 12000) FROM generate_series(1, 20000) g", late);
  ASSERT_FALSE(divided);
  EXPECT_EQ(divided.error().message, "division by zero");
  // Row 12000 divides by zero, so at most 11999 rows can arrive. The lower bound leaves room for
  // losing the rows that were fetched together with the failing one.
  EXPECT_GE(late.rows, 10000u);
  EXPECT_LT(late.rows, 12000u);

  // A statement that no cursor can hold streams as well.
  Sink shown;
  ASSERT_TRUE(stream("SHOW server_version", shown));
  EXPECT_EQ(shown.rows, 1u);

  // Export connections are read-only.
  Sink write;
  const Result<void> refused = stream("CREATE TABLE cv_export_never (a int)", write);
  ASSERT_FALSE(refused);
  // The session can write through execute(), yet its export is refused with the same code as on a
  // read-only connection.
  EXPECT_EQ(refused.error().code, "25006");
}

// A stream whose statement waits on a table another session holds is
// ended by the server at the statement time-out, in words naming the lock
// and the table; nothing of it waits on there afterwards, and the session's
// own connection goes on.
TEST_F(StreamRows, AStatementWaitingOnAHeldTableEndsAtTheTimeOutNamingIt) {
  constexpr std::uint32_t kTimeoutSecs = 2;
  // The process id keeps test processes running side by side apart. The DROP IF EXISTS below
  // clears a table left behind by an earlier process with the same id.
  const std::string table = fmt::format("cv_held_{}", ::getpid());
  // A bare connection rather than a session: run_simple() takes several statements in one text,
  // which execute() refuses.
  Result<OpenedConnection> holder = open_pg_connection(request_for(server_), "", ConnectPurpose::edit);
  ASSERT_TRUE(holder) << holder.error().message;
  ASSERT_TRUE(holder->connection->run_simple(fmt::format("DROP TABLE IF EXISTS {0}; CREATE TABLE {0} (id int)", table)));
  // The transaction stays open after this call, and the lock lasts as long as it does, through all
  // the cases.
  ASSERT_TRUE(holder->connection->run_simple(fmt::format("BEGIN; LOCK TABLE {} IN ACCESS EXCLUSIVE MODE", table)));
  struct Case {
    std::string sql;
    // Through a cursor, or streamed whole.
    bool each_slice;
  };
  // The table is named without a schema, with one, and inside EXPLAIN, which must lock it as well.
  // The error has to give it as public.<table> in all three cases.
  const Case cases[] = {
      {fmt::format("select * from {}", table), false},
      {fmt::format("SELECT count(*) FROM public.{}", table), true},
      {fmt::format("EXPLAIN SELECT * FROM {}", table), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const RowSink sink = [](std::span<const ColumnMeta>, std::vector<CellRow>&) -> Result<void> { return {}; };
    const auto start = std::chrono::steady_clock::now();
    const Result<void> streamed = c.each_slice ? session_->stream_rows_each_within("", c.sql, {}, sink, kTimeoutSecs)
                                               : session_->stream_rows_within("", c.sql, {}, sink, kTimeoutSecs);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().kind, ErrorKind::timeout) << streamed.error().message;
    // 55P03 is the code for a lock that could not be had, which sets this apart from a slow
    // statement stopped with 57014. Both have the kind timeout.
    EXPECT_EQ(streamed.error().code, "55P03") << streamed.error().message;
    EXPECT_EQ(streamed.error().message,
              fmt::format("The statement waited longer than {} s for the table public.{}, which another session "
                          "holds, and was stopped.",
                          kTimeoutSecs, table));
    EXPECT_EQ(streamed.error().action,
              "End that session or wait until it ends, then try again; or raise the statement timeout in Settings.");
    // Bounded on both sides: the stream must wait the full 2 s before giving up, and end within
    // the grace time after that.
    EXPECT_GE(took, std::chrono::seconds(kTimeoutSecs));
    EXPECT_LT(took, std::chrono::seconds(kTimeoutSecs) + kTimeoutGrace);
    // Seen from the holder: no wait on its lock is left.
    const pq::Result waiting(PQexec(
        holder->connection->raw(),
        fmt::format("SELECT count(*) FROM pg_locks WHERE relation = '{}'::regclass AND NOT granted", table).c_str()));
    ASSERT_EQ(PQresultStatus(waiting.get()), PGRES_TUPLES_OK);
    EXPECT_STREQ(PQgetvalue(waiting.get(), 0, 0), "0") << "the stream still waits on the server";
  }
  EXPECT_EQ(numbers(run("SELECT 42").page->rows), std::vector<std::string>{"42"});
  // The transaction is ended first, so that the DROP takes effect by itself and is not part of a
  // transaction that is never committed.
  ASSERT_TRUE(holder->connection->run_simple(fmt::format("ROLLBACK; DROP TABLE {}", table)));
}

}  // namespace
}  // namespace cv::postgres
