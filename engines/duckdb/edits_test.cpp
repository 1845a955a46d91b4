// Grid edits: one transaction, exact row counts, all or nothing, and its
// waits: another transaction's write and a cancel end a save at once.
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "engines/duckdb/test_util.hpp"

namespace cv::duckdb {
namespace {

using testing::TempDirTest;
using testing::texts;

// Saves batches of planned statements to a real database file and checks that each batch is kept
// whole or leaves no trace. Every test starts from the same three rows, and the table is read back
// as one text after a save to see what remained. Failures come from wrong row counts, constraint
// errors, a source that yields an error, a conflicting transaction and a cancel from another
// thread.
PlannedSource source_of(std::vector<PlannedItem> items) { return planned_source(std::move(items)); }

// One changed row is expected unless the caller says otherwise; nullopt accepts any count.
PlannedStatement statement(std::string sql, std::vector<ParamValue> params,
                           std::optional<std::uint64_t> expected = 1) {
  return PlannedStatement{std::move(sql), std::move(params), expected};
}

class DuckDbEdits : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    session_ = open_session(path("edits.duckdb"));
    ASSERT_TRUE(session_);
    run(*session_, "CREATE TABLE t(id INTEGER PRIMARY KEY, v VARCHAR, k INTEGER)");
    // Two rows share k = 7, so a condition on k can match more than one row while a condition on
    // id cannot.
    run(*session_, "INSERT INTO t VALUES (1, 'a', 7), (2, 'b', 7), (3, 'c', 8)");
  }

  // Folds the table into one text in id order, such as "1=a,2=b,3=c", so one comparison covers
  // each id and v. Without the coalesce a row with a NULL v would vanish, since || with NULL gives
  // NULL and string_agg skips it. Column k is not part of it.
  std::string values() {
    StatementResult result = run(*session_, "SELECT string_agg(id || '=' || coalesce(v, 'NULL'), ',' ORDER BY id) FROM t");
    return testing::cell_text(result.page->rows.at(0).at(0));
  }

  std::shared_ptr<DuckDbSession> session_;
};

TEST_F(DuckDbEdits, ABatchAppliesWholeOrNotAtAll) {
  struct Case {
    const char* name;
    std::vector<PlannedItem> items;
    std::optional<ErrorKind> failure;
    std::string message_start;
  };
  std::vector<Case> cases;
  // The first update succeeds before the second finds no row with id 99, so the batch has a change
  // to undo: row 1 must read "a" again.
  cases.push_back({"matches 0 rows",
                   {statement("UPDATE t SET v = $1 WHERE id = $2::INTEGER", texts({"x", "1"})),
                    statement("UPDATE t SET v = $1 WHERE id = $2::INTEGER", texts({"y", "99"})),
                    statement("DELETE FROM t WHERE id = $1::INTEGER", texts({"3"}))},
                   ErrorKind::constraint,
                   "Expected to change 1 row(s) but 0 matched. Nothing was saved;"});
  cases.push_back({"matches 2 rows",
                   {statement("UPDATE t SET v = $1 WHERE k = $2::INTEGER", texts({"x", "7"}))},
                   ErrorKind::constraint,
                   "Expected to change 1 row(s) but 2 matched."});
  // Here the statement itself fails, on the primary key, and the error keeps DuckDB's own wording.
  cases.push_back({"duplicate key",
                   {statement("UPDATE t SET v = $1 WHERE id = $2::INTEGER", texts({"x", "1"})),
                    statement("INSERT INTO t VALUES ($1::INTEGER, $2, NULL)", texts({"2", "dup"}))},
                   ErrorKind::constraint,
                   "Constraint Error"});
  // The source can yield an error in place of a statement. It is passed on, and the update before
  // it is undone.
  cases.push_back({"the builder fails",
                   {statement("UPDATE t SET v = $1 WHERE id = $2::INTEGER", texts({"x", "1"})),
                    PlannedItem(std::unexpected(AppError::invalid_input("bad change")))},
                   ErrorKind::invalid_input,
                   "bad change"});
  for (Case& c : cases) {
    Result<std::vector<std::uint64_t>> counts = session_->apply_batch(source_of(std::move(c.items)));
    ASSERT_FALSE(counts) << c.name;
    EXPECT_EQ(counts.error().kind, *c.failure) << c.name << ": " << counts.error().message;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(counts.error().message.rfind(c.message_start, 0), 0u) << counts.error().message;
    // Besides proving the undo, this confirms that the next case starts from the original rows.
    EXPECT_EQ(values(), "1=a,2=b,3=c") << c.name;
  }
}

TEST_F(DuckDbEdits, CountsComeBackAndASecondSessionSeesTheChange) {
  // The DELETE has no expected count, so its two matches, ids 1 and 2, are accepted and reported.
  // The counts follow statement order: 1, 2, 1.
  Result<std::vector<std::uint64_t>> counts = session_->apply_batch(source_of(
      {statement("UPDATE t SET v = $1 WHERE id = $2::INTEGER", texts({nullptr, "3"})),
       statement("DELETE FROM t WHERE k = $1::INTEGER", texts({"7"}), std::nullopt),
       statement("INSERT INTO t VALUES ($1::INTEGER, $2, NULL)", texts({"9", "n"}))}));
  ASSERT_TRUE(counts) << counts.error().message;
  EXPECT_EQ(*counts, (std::vector<std::uint64_t>{1, 2, 1}));
  // Another session sees committed data only, so this shows that the batch was really committed.
  auto other = open_session(path("edits.duckdb"));
  StatementResult seen = run(*other, "SELECT id, v IS NULL FROM t ORDER BY id");
  ASSERT_EQ(seen.page->rows.size(), 2u);
  EXPECT_EQ(seen.page->rows[0][0], Cell::number("3"));
  // A NULL parameter is SQL NULL, not the text "NULL".
  EXPECT_EQ(seen.page->rows[0][1], Cell::boolean(true));

  // A batch without statements succeeds and reports no counts.
  Result<std::vector<std::uint64_t>> empty = session_->apply_batch(source_of({}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// The database waits for no lock: a save that meets a row another
// transaction has written and not committed (the editor's, or another
// session's on the same file) fails at once and keeps none of its batch,
// and succeeds once that transaction has ended.
TEST_F(DuckDbEdits, AnotherTransactionsWriteEndsASaveAtOnceAndKeepsNoneOfIt) {
  auto other = open_session(path("edits.duckdb"));
  ASSERT_TRUE(other);
  struct Case {
    const char* name;
    DuckDbSession* writer;
  };
  const Case cases[] = {{"the editor's transaction", session_.get()}, {"another session's", other.get()}};
  // Row 3 is free and row 1 is the one held, so the save has already written something when it
  // meets the conflict.
  const auto batch = [] {
    return source_of({statement("UPDATE t SET v = $1 WHERE id = $2::INTEGER", texts({"x", "3"})),
                      statement("UPDATE t SET v = $1 WHERE id = $2::INTEGER", texts({"y", "1"}))});
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In the first case the writer is the very session that saves. The conflict arises there too,
    // because the save does not join the editor's open transaction.
    run(*c.writer, "BEGIN TRANSACTION");
    run(*c.writer, "UPDATE t SET v = 'held' WHERE id = 1");
    const auto started = std::chrono::steady_clock::now();
    Result<std::vector<std::uint64_t>> counts = session_->apply_batch(batch());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
    ASSERT_FALSE(counts) << "the save wrote over a row another transaction holds";
    // A conflict is an expected outcome and must not be reported as an internal error.
    EXPECT_NE(counts.error().kind, ErrorKind::internal) << counts.error().message;
    run(*c.writer, "ROLLBACK");
    EXPECT_EQ(values(), "1=a,2=b,3=c");
    // The same batch goes through once the row is free, so the failed attempt left nothing behind
    // that blocks it.
    ASSERT_TRUE(session_->apply_batch(batch()));
    EXPECT_EQ(values(), "1=y,2=b,3=x");
    // Puts the original values back for the next case.
    ASSERT_TRUE(session_->apply_batch(
        source_of({statement("UPDATE t SET v = 'a' WHERE id = 1", {}), statement("UPDATE t SET v = 'c' WHERE id = 3", {})})));
  }
}

// A statement of a save that runs long is stopped by the grid's cancel at
// once, and the statements before it are not kept.
TEST_F(DuckDbEdits, ACancelStopsARunningSaveAtOnceAndKeepsNoneOfIt) {
  // Long enough to outlast the bound by far, short enough to end without
  // the cancel.
  const char* slow = "UPDATE t SET k = (SELECT sum(a.range * b.range) % 100 FROM range(60000) a, range(60000) b) "
                     "WHERE id = 1";
  // The launch policy forces a separate thread. A deferred call would not start until its result
  // was asked for, and there would be nothing to cancel.
  auto saving = std::async(std::launch::async, [&] {
    return session_->apply_changes(
        "", source_of({statement("UPDATE t SET v = $1 WHERE id = $2::INTEGER", texts({"x", "3"})),
                       statement(slow, {})}));
  });
  // A save still running after 300 ms is taken to be inside the long statement; the first update
  // alone would have ended by then.
  ASSERT_EQ(saving.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  const auto cancelled_at = std::chrono::steady_clock::now();
  // The cancel is repeated every 50 ms until the save ends, so the test does not depend on a
  // single request arriving while a statement runs.
  while (saving.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    ASSERT_TRUE(session_->cancel_for(kNoJob));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::milliseconds(1500));
  Result<void> saved = saving.get();
  ASSERT_FALSE(saved) << "the long statement ran to its end";
  EXPECT_EQ(saved.error().kind, ErrorKind::cancelled) << saved.error().message;
  EXPECT_EQ(saved.error().message, "The changes were cancelled; nothing was saved.");
  // Row 3 is back at "c", although its update had finished before the cancel.
  EXPECT_EQ(values(), "1=a,2=b,3=c");
  // The cancel must not linger: the next save on the same session succeeds.
  EXPECT_TRUE(session_->apply_batch(source_of({statement("UPDATE t SET v = 'z' WHERE id = 2", {})})));
  EXPECT_EQ(values(), "1=a,2=z,3=c");
}

}  // namespace
}  // namespace cv::duckdb
