// Running statements on the query thread: pages, the open result, changed
// rows, refusals, transactions, the statement timeout and cancel.
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "core/engine/job_scope.hpp"
#include "core/testing/cancel_reach.hpp"
#include "engines/sqlite/session.hpp"
#include "engines/sqlite/test_util.hpp"

namespace cv::sqlite {
namespace {

using testing::TempDirTest;
using testing::texts;

// A statement that runs for minutes unless it is stopped.
constexpr const char* kEndlessQuery =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT max(x) FROM c";

// Each test gets a fresh database file with one open session on it. Tests that expect success go
// through run(), and tests that expect a refusal call session_->execute directly to inspect the
// error. Several tests open further connections to the same file by its name, test.db.
class ExecuteTest : public TempDirTest {
 protected:
  // Seeds t with 25 rows, ids 1 to 25 and names n1 to n25. The page sizes and counts expected in
  // the tests are worked out from these numbers, so changing the seed breaks many of them. A fatal
  // failure in SetUp keeps the test body from running, so no test goes on with a null session_.
  void SetUp() override {
    TempDirTest::SetUp();
    session_ = session_with(
        "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT);"
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 25)"
        " INSERT INTO t SELECT x, 'n' || x FROM c;");
    ASSERT_TRUE(session_);
  }

  // Passes no parameters and 0 as the last argument, which sets no time limit. A failure is
  // recorded but does not end the test: the caller gets an empty StatementResult, whose page is
  // unset.
  StatementResult run(std::string_view sql, std::uint32_t limit = 100) {
    Result<StatementResult> result = session_->execute(sql, {}, limit, 0);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message);
    return result ? std::move(*result) : StatementResult{};
  }

  std::shared_ptr<SqliteSession> session_;
};

TEST_F(ExecuteTest, FirstPageColumnsAndCommand) {
  const StatementResult result = run("select id, name, 1.5 AS r FROM t ORDER BY id", 3);
  ASSERT_TRUE(result.page);
  ASSERT_EQ(result.page->columns.size(), 3u);
  // The declared type is reported as written in CREATE TABLE. The computed column r has no
  // declaration, so its type is empty even though its cells are numbers.
  EXPECT_EQ(result.page->columns[0], (ColumnMeta{"id", "INTEGER", true}));
  EXPECT_EQ(result.page->columns[1], (ColumnMeta{"name", "TEXT", false}));
  EXPECT_EQ(result.page->columns[2], (ColumnMeta{"r", "", false}));
  ASSERT_EQ(result.page->rows.size(), 3u);
  EXPECT_EQ(result.page->rows[0], (CellRow{Cell::number("1"), Cell::text("n1"),
                                            Cell::number("1.5")}));
  EXPECT_TRUE(result.has_more);
  // The tag is in capitals although the statement was typed as "select".
  EXPECT_EQ(result.command_tag, "SELECT");
  EXPECT_FALSE(result.affected_rows);
  EXPECT_TRUE(result.notices.empty());
}

// One look-ahead row decides has_more, so a result of exactly the limit is
// finished with its first page.
TEST_F(ExecuteTest, LookAheadDecidesHasMore) {
  const StatementResult exact = run("SELECT id FROM t WHERE id <= 10", 10);
  EXPECT_EQ(exact.page->rows.size(), 10u);
  EXPECT_FALSE(exact.has_more);
  // The look-ahead found no eleventh row, so the statement was already closed with its first page.
  // The error text is the same one a newer run causes, though none ran here.
  Result<RowsPage> after = session_->fetch_more(5);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "No more rows: the result was closed by a newer query.");
  EXPECT_EQ(after.error().kind, ErrorKind::invalid_input);

  const StatementResult one_more = run("SELECT id FROM t WHERE id <= 11 ORDER BY id", 10);
  EXPECT_TRUE(one_more.has_more);
  // The eleventh row was already read to decide has_more. It has to be kept and handed out first
  // here, or it would be lost.
  Result<RowsPage> last = session_->fetch_more(10);
  ASSERT_TRUE(last);
  ASSERT_EQ(last->rows.size(), 1u);
  EXPECT_EQ(last->rows[0][0], Cell::number("11"));
  EXPECT_FALSE(last->has_more);
}

TEST_F(ExecuteTest, FetchMorePagesWithoutRereading) {
  // The first page holds ids 1 to 4 and the look-ahead has read 5. The fetches below must then
  // continue without a gap or a repeat: 5, then 6 to 12, then 13 to 25, which is 13 rows.
  run("SELECT id FROM t ORDER BY id", 4);
  // A request for zero rows is raised to one, so a fetch always makes progress.
  Result<RowsPage> zero = session_->fetch_more(0);
  ASSERT_TRUE(zero);
  ASSERT_EQ(zero->rows.size(), 1u);
  EXPECT_EQ(zero->rows[0][0], Cell::number("5"));
  EXPECT_TRUE(zero->has_more);
  Result<RowsPage> next = session_->fetch_more(7);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->rows.front()[0], Cell::number("6"));
  EXPECT_EQ(next->rows.back()[0], Cell::number("12"));
  Result<RowsPage> rest = session_->fetch_more(250000);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->rows.size(), 13u);
  EXPECT_FALSE(rest->has_more);
}

TEST_F(ExecuteTest, FetchIsCappedAtOneHundredThousandRows) {
  // Of 100002 rows the first page takes one, which leaves 100001. The fetch below asks for 250000,
  // gets the cap of 100000, and one row remains to make has_more true.
  run("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100002) "
      "SELECT x FROM c",
      1);
  Result<RowsPage> page = session_->fetch_more(250000);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->rows.size(), 100000u);
  EXPECT_TRUE(page->has_more);
}

// The limit of execute is held between 1 and 100000: 0 gives one row, and 1000000 gives 100000 of
// the 100005 rows.
TEST_F(ExecuteTest, RowLimitIsClamped) {
  EXPECT_EQ(run("SELECT id FROM t", 0).page->rows.size(), 1u);
  const StatementResult big =
      run("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100005) "
          "SELECT x FROM c",
          1000000);
  EXPECT_EQ(big.page->rows.size(), 100000u);
  EXPECT_TRUE(big.has_more);
}

TEST_F(ExecuteTest, ANewerRunClosesTheOpenResult) {
  run("SELECT id FROM t", 2);
  // This result fits its page and is finished at once. The older one, which still had rows, must
  // not come back when it ends.
  run("SELECT 1", 10);
  Result<RowsPage> page = session_->fetch_more(10);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message, "No more rows: the result was closed by a newer query.");
}

TEST_F(ExecuteTest, ReleasingTheOpenResultEndsIt) {
  // The return value tells whether there was an open result to release, so it is false before any
  // run and again on the second release below.
  EXPECT_FALSE(session_->release_result());
  // A limit of 1 with 25 rows leaves the statement open; a result that fits its page would leave
  // nothing to release.
  run("SELECT id FROM t", 1);
  EXPECT_TRUE(session_->release_result());
  EXPECT_FALSE(session_->release_result());
  Result<RowsPage> page = session_->fetch_more(10);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message, "No more rows: the result was closed by a newer query.");
  EXPECT_EQ(run("SELECT 1", 10).page->rows.size(), 1u);
}

TEST_F(ExecuteTest, ChangedRowsOnlyForDataChanges) {
  const StatementResult update = run("UPDATE t SET name = name || '!' WHERE id <= 3");
  EXPECT_EQ(update.affected_rows, 3u);
  EXPECT_FALSE(update.page);
  EXPECT_EQ(update.command_tag, "UPDATE");
  // SQLite keeps the change count of the last data change, here the 3 rows of the UPDATE, through
  // statements that change no data. Reading that count after each statement without checking its
  // kind would report 3 for this CREATE TABLE and the SELECT below.
  EXPECT_FALSE(run("CREATE TABLE u(x)").affected_rows);
  EXPECT_FALSE(run("SELECT * FROM t").affected_rows);
  // Both returned rows fit the page, so the INSERT has run to its end and its count is final.
  const StatementResult small = run("INSERT INTO u VALUES (1), (2) RETURNING x", 10);
  EXPECT_EQ(small.affected_rows, 2u);
  EXPECT_EQ(small.page->rows.size(), 2u);
  // With 25 rows to return and a limit of 10, the statement is still open after the first page.
  // SQLite sets the change count only when a statement completes, so no number is reported yet.
  const StatementResult large = run("INSERT INTO u SELECT id FROM t RETURNING x", 10);
  EXPECT_TRUE(large.has_more);
  EXPECT_FALSE(large.affected_rows);
}

TEST_F(ExecuteTest, RefusalsBeforeAnythingRuns) {
  Result<StatementResult> two = session_->execute("DELETE FROM t; DELETE FROM t", {}, 10, 0);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message, "Multiple statements provided");
  EXPECT_EQ(two.error().kind, ErrorKind::invalid_input);
  // All 25 rows are still there: the text is refused as a whole, before its first DELETE runs.
  EXPECT_EQ(run("SELECT count(*) FROM t").page->rows[0][0], Cell::number("25"));
  // Trailing comments and semicolons are no further statement.
  EXPECT_TRUE(session_->execute("SELECT 1; -- done\n;", {}, 10, 0));

  Result<StatementResult> none = session_->execute("SELECT ?1", {}, 10, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Wrong number of parameters passed to query. Got 0, needed 1");
  const auto three = texts({"a", "b", "c"});
  // Three values go in but the message says 2, so the number reported is not simply the length of
  // the list.
  Result<StatementResult> many = session_->execute("SELECT ?1", three, 10, 0);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message, "Wrong number of parameters passed to query. Got 2, needed 1");

  Result<StatementResult> bad = session_->execute("SELEC 1", {}, 10, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::syntax);
  EXPECT_EQ(bad.error().message, "near \"SELEC\": syntax error in SELEC 1 at offset 0");
  EXPECT_EQ(bad.error().code, std::nullopt);
  // The message gives SQLite's offset, which starts at 0, while position starts at 1. Both point
  // at the S of SELEC.
  EXPECT_EQ(bad.error().position, 1u);
}

// A statement that SQLite cannot prepare points at the place it names, in
// characters of the statement as given, so the editor can underline it.
TEST_F(ExecuteTest, PreparationErrorsCarryTheirPosition) {
  struct Case {
    const char* sql;
    std::optional<std::uint32_t> position;
  };
  // Positions count characters from 1. In the second text the accented letter takes two bytes but
  // counts once and the line break counts as one, so FORM starts at 30, where counting bytes would
  // give 31. The third text ends too early: the position is just after its last visible character,
  // the 1 at place 9, and not behind the trailing spaces.
  const Case cases[] = {
      {"SELECT * FORM t", 10},
      {"SELECT 'caf\xc3\xa9' AS x,\n  2 AS y FORM t", 30},
      {"SELECT (1  ", 10},
      // No place to point at: the whole statement.
      {"SELECT * FROM no_such_table_here", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    Result<StatementResult> bad = session_->execute(c.sql, {}, 10, 0);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().position, c.position) << bad.error().message;
  }
  // A plan of a broken statement points into the statement, not the EXPLAIN around it.
  auto plan = session_->explain("  SELECT * FORM t", {}, false, 0);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().position, 12u) << plan.error().message;
}

TEST_F(ExecuteTest, ParametersBindAsTextAndNull) {
  // Null stays null and the other values are bound as text, whatever their JSON type: true becomes
  // "1" and 42 becomes "42". Arithmetic still works because SQLite converts the text operand, so
  // "7" + 1 is the number 8.
  std::vector<json::Value> params = texts({"7", nullptr});
  params.emplace_back(true);
  params.emplace_back(std::int64_t{42});
  const StatementResult result = session_->execute(
      "SELECT typeof(?1), ?1 + 1, ?2 IS NULL, ?3, ?4", params, 10, 0).value();
  EXPECT_EQ(result.page->rows[0], (CellRow{Cell::text("text"), Cell::number("8"),
                                            Cell::number("1"), Cell::text("1"),
                                            Cell::text("42")}));
}

TEST_F(ExecuteTest, ReadOnlySessionRefusesWritingTexts) {
  auto read_only = open_session(path("test.db"), /*read_only=*/true);
  ASSERT_TRUE(read_only);
  // The text holds two statements, yet the answer is the permission error and not the one about
  // multiple statements. The read-only check therefore has to come first, and it must look beyond
  // the harmless leading SELECT.
  Result<StatementResult> refused =
      read_only->execute("SELECT 1; DELETE FROM t", {}, 10, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::permission);
  EXPECT_EQ(refused.error().message, "This connection is read-only.");
  EXPECT_EQ(refused.error().action, "Edit the connection and turn off Read-only to change data.");
  EXPECT_TRUE(read_only->execute("SELECT count(*) FROM t", {}, 10, 0));
}

// The user's transaction lives on the query connection across requests and
// is not seen by the other connections until it commits.
TEST_F(ExecuteTest, TransactionsSpanRequests) {
  run("BEGIN");
  run("DELETE FROM t WHERE id > 5");
  EXPECT_EQ(run("SELECT count(*) FROM t").page->rows[0][0], Cell::number("5"));
  // query_page reads on another connection, so it still counts the 25 committed rows while the
  // query connection, inside its open transaction, counts 5.
  Result<ResultPage> other = session_->query_page("main", "SELECT count(*) FROM t", {}, {});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->rows[0][0], Cell::number("25"));
  run("ROLLBACK");
  EXPECT_EQ(run("SELECT count(*) FROM t").page->rows[0][0], Cell::number("25"));
  run("BEGIN");
  // Removes ids 21 to 25. After the COMMIT the other connection must see the remaining 20.
  run("DELETE FROM t WHERE id > 20");
  EXPECT_EQ(run("COMMIT").command_tag, "COMMIT");
  EXPECT_EQ(session_->query_page("main", "SELECT count(*) FROM t", {}, {})->rows[0][0],
            Cell::number("20"));
}

TEST_F(ExecuteTest, AttachIsMirroredAndReplayed) {
  exec_file(path("other.db"), "CREATE TABLE far(x); INSERT INTO far VALUES (42);");
  const auto params = texts({path("other.db").c_str()});
  // ATTACH holds only for the connection that runs it, so the session has to repeat it on the
  // connections used for listing and exporting. The file name comes from ?1, so repeating the text
  // alone is not enough; the bound value is needed too. The lower-case keyword must be recognized
  // as well.
  ASSERT_TRUE(session_->execute("attach database ?1 as other", params, 10, 0));
  Result<std::vector<ObjectNode>> roots = session_->list_children(std::nullopt);
  ASSERT_TRUE(roots);
  ASSERT_EQ(roots->size(), 2u);
  EXPECT_EQ((*roots)[1].ref.name, "other");
  std::vector<CellRow> seen;
  ASSERT_TRUE(session_->stream_rows("main", "SELECT x FROM other.far", {},
                                    [&](std::span<const ColumnMeta>, std::vector<CellRow>& rows) {
                                      for (CellRow& row : rows) seen.push_back(row);
                                      return Result<void>{};
                                    }));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0][0], Cell::number("42"));

  // A failing ATTACH is not remembered: exports still open.
  Result<StatementResult> failing =
      session_->execute("ATTACH ?1 AS other", params, 10, 0);
  ASSERT_FALSE(failing);
  ASSERT_TRUE(session_->stream_rows("main", "SELECT 1", {},
                                    [](std::span<const ColumnMeta>, std::vector<CellRow>&) {
                                      return Result<void>{};
                                    }));

  // DETACH must undo the recorded ATTACH too: the listing drops back to one root, and a later
  // export no longer finds the table.
  ASSERT_TRUE(session_->execute("DETACH other", {}, 10, 0));
  EXPECT_EQ(session_->list_children(std::nullopt)->size(), 1u);
  Result<void> gone = session_->stream_rows(
      "main", "SELECT x FROM other.far", {},
      [](std::span<const ColumnMeta>, std::vector<CellRow>&) { return Result<void>{}; });
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ErrorKind::not_found);
}

TEST_F(ExecuteTest, TheStatementTimeoutStopsALongStatement) {
  const auto start = std::chrono::steady_clock::now();
  Result<StatementResult> result = session_->execute(kEndlessQuery, {}, 10, 1);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::timeout);
  EXPECT_EQ(result.error().message, "The statement ran longer than 1 s and was stopped.");
  EXPECT_EQ(result.error().action, "Narrow the query or raise the statement timeout in Settings.");
  // The lower bound shows that the limit ended the statement and not some immediate failure. The
  // upper bound is wide, so a loaded machine does not fail the test.
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::seconds(10));
  // The session goes on; a statement within its limit is not stopped.
  EXPECT_TRUE(session_->execute("SELECT count(*) FROM t", {}, 10, 1));
}

// A limit armed by an earlier statement never stops a later one.
TEST_F(ExecuteTest, AnOldLimitDoesNotReachTheNextStatement) {
  // Arms a limit of 1 s and finishes long before it. The next statement has no limit and counts to
  // three million so that it can still be running when that old second is up; one that finished
  // sooner would check nothing.
  ASSERT_TRUE(session_->execute("SELECT 1", {}, 10, 1));
  Result<StatementResult> slow = session_->execute(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000000) "
      "SELECT count(*) FROM c",
      {}, 10, 0);
  ASSERT_TRUE(slow) << slow.error().message;
}

TEST_F(ExecuteTest, CancelFromAnotherThread) {
  // With nothing running the two calls differ: interrupt_running reports that it hit nothing,
  // while cancel still succeeds.
  EXPECT_FALSE(session_->interrupt_running());
  EXPECT_TRUE(session_->cancel());

  // Written by the runner thread and read here only after join, which makes the access ordered
  // without a lock.
  Result<StatementResult> result;
  std::thread runner([&] { result = session_->execute(kEndlessQuery, {}, 10, 0); });
  // Cancel only hits once the statement is being stepped.
  while (!session_->interrupt_running()) std::this_thread::yield();
  runner.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::cancelled);
  EXPECT_EQ(result.error().code, std::to_string(SQLITE_INTERRUPT));
  // The interrupt must end with the statement it hit and not carry over to the next one.
  EXPECT_TRUE(session_->execute("SELECT 1", {}, 10, 0));
}

// Another process holds the file locked in a transaction: a cancel ends
// the wait for the lock at once and as cancelled, and the statement
// time-out ends it at its time, whichever connection waits.
TEST_F(ExecuteTest, ACancelOrTheTimeoutEndsAWaitForALockedFile) {
  // A separate connection plays the part of the other process. Its exclusive transaction keeps out
  // readers as well as writers, so the reading cases below have to wait too.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(path("test.db").c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE; UPDATE t SET name = 'held'", nullptr, nullptr, nullptr),
            SQLITE_OK);
  const auto no_rows = [](auto, auto&) { return Result<void>(); };
  struct Case {
    const char* name;
    // Returns the error of the call, or nothing if it succeeded. The calls have different result
    // types, and failure_of brings them to this one type so that a single loop can check them.
    std::function<std::optional<AppError>()> call;
    std::function<void()> cancel;
  };
  const auto failure_of = [](const auto& result) {
    return result ? std::nullopt : std::optional<AppError>(result.error());
  };
  // Each call is paired with the cancel that reaches it: the grid page is stopped through
  // cancel_for, the others through cancel.
  const Case cases[] = {
      {"editor write", [&] { return failure_of(session_->execute("UPDATE t SET id = id + 1 WHERE id > 0", {}, 10, 0)); },
       [&] { (void)session_->cancel(); }},
      {"editor read", [&] { return failure_of(session_->execute("SELECT * FROM t", {}, 10, 0)); },
       [&] { (void)session_->cancel(); }},
      {"grid page", [&] { return failure_of(session_->query_page("", "SELECT * FROM t", {}, CellLimits{})); },
       [&] { (void)session_->cancel_for(kNoJob); }},
      {"export", [&] { return failure_of(session_->stream_rows("", "SELECT * FROM t", {}, no_rows)); },
       [&] { (void)session_->cancel(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The async policy is needed to start the call on a thread of its own. A deferred call would
    // not start until get() and wait_for would never report timeout.
    auto running = std::async(std::launch::async, c.call);
    // Still running after half a second means the call is waiting for the lock; one that gave up
    // at once on a busy file would fail here.
    ASSERT_EQ(running.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    const auto cancelled_at = std::chrono::steady_clock::now();
    c.cancel();
    ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::milliseconds(500))
        << "the lock wait went on past the cancel";
    std::optional<AppError> error = running.get();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, ErrorKind::cancelled) << error->message;
  }
  const auto start = std::chrono::steady_clock::now();
  // No cancel this time: the 1 s limit has to break the lock wait by itself, and the error must be
  // the timeout text, not one about a locked file.
  Result<StatementResult> late = session_->execute("SELECT * FROM t", {}, 10, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "The statement ran longer than 1 s and was stopped.");
  // Discards the holder's change and frees the file. The name n1 read below shows that neither
  // this change nor a cancelled call left a trace.
  ASSERT_EQ(sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(holder);
  const StatementResult after = run("SELECT name FROM t WHERE id = 1");
  ASSERT_TRUE(after.page);
  EXPECT_EQ(after.page->rows, (std::vector<CellRow>{{Cell::text("n1")}})) << "the held change was not kept";
}

// A grid page runs on the connection the explorer reads on: the grid's
// cancel ends a running page at once, and the next page and the explorer's
// next read run.
TEST_F(ExecuteTest, ACancelEndsARunningPageAtOnce) {
  // Long enough to outlast the bound by far, short enough to end without
  // the cancel.
  const char* slow =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 40000000) "
      "SELECT max(x) FROM c";
  auto page = std::async(std::launch::async,
                         [&] { return session_->query_page("", slow, {}, CellLimits{}); });
  // Makes sure the page is really running before the cancel, since a cancel sent too early could
  // miss it.
  ASSERT_EQ(page.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(session_->cancel_for(kNoJob));
  page.wait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1))
      << "the page ran on past the cancel";
  Result<ResultPage> cancelled = page.get();
  ASSERT_FALSE(cancelled) << "the cancelled page ran to its end";
  EXPECT_EQ(cancelled.error().kind, ErrorKind::cancelled) << cancelled.error().message;
  // This page uses the same connection as the cancelled one, so a cancel that stayed set would
  // fail it.
  EXPECT_TRUE(session_->query_page("", "SELECT 1", {}, CellLimits{}));
  EXPECT_TRUE(session_->list_children(std::nullopt));
}

// The editor's statement runs on the query thread's connection, a grid page
// on the catalog connection, each export on a connection of its own.
TEST_F(ExecuteTest, ACancelStopsTheWorkItNamesAndNoOther) {
  // max(x) gives its one row only after the whole recursion, so the row limit cannot end the
  // statement early and the running time depends on the number alone.
  const auto counting_to = [](std::string_view last) {
    return "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " + std::string(last) +
           ") SELECT max(x) FROM c";
  };
  const cv::testing::ReachTexts texts{counting_to("25000000"), counting_to("2000000"), counting_to("25000000"),
                                      counting_to("2000000"), ""};
  // The cases share one session, so anything a case leaves running or cancelled meets the next
  // one.
  for (const cv::testing::ReachCase& c : cv::testing::kReachCases) cv::testing::check_cancel_reach(*session_, texts, c);
}

TEST_F(ExecuteTest, CloseInterruptsAndDroppingTheSessionEndsTheThread) {
  Result<StatementResult> result;
  // The loop below waits with statement_running, which only looks. The cancelled error can then
  // come only from close, not from the waiting itself.
  std::thread runner([&] { result = session_->execute(kEndlessQuery, {}, 10, 0); });
  while (!session_->statement_running()) std::this_thread::yield();
  EXPECT_TRUE(session_->close());
  runner.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::cancelled);
  // Comes after the join because the runner uses session_ by reference; resetting it during
  // execute would pull the session from under the running call.
  session_.reset();
}

TEST_F(ExecuteTest, EmptyTextRunsAsNothing) {
  // A text of only white space and comments is no error. It yields no page and an empty tag, so
  // callers must not assume that success comes with a page.
  const StatementResult result = run("  -- nothing\n");
  EXPECT_FALSE(result.page);
  EXPECT_EQ(result.command_tag, "");
  EXPECT_FALSE(result.affected_rows);
}

TEST_F(ExecuteTest, SessionOptionDefaults) {
  EXPECT_TRUE(session_->session_options().empty());
  Result<std::vector<SessionOption>> set = session_->set_session_option("search_path", json::Value());
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().kind, ErrorKind::unsupported);
  EXPECT_EQ(set.error().message, "This connection has no setting `search_path`.");
  Result<std::optional<std::vector<StatementResult>>> script =
      session_->run_script("SELECT 1; SELECT 2", 10, 0);
  // The call succeeds but holds no value, which differs from both an error and an empty list of
  // results. Callers have to check the two levels separately.
  ASSERT_TRUE(script);
  EXPECT_FALSE(script->has_value());
  EXPECT_TRUE(session_->key_roles(testing::ref(ObjectKind::table, "main", "t"))->empty());
}

}  // namespace
}  // namespace cv::sqlite
