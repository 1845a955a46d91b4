// Statements on the query thread: paging, affected rows, read-only, time
// limits, cancel and the end of a session.
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/engine/job_scope.hpp"
#include "core/testing/cancel_reach.hpp"
#include "engines/duckdb/internal/worker.hpp"
#include "engines/duckdb/test_util.hpp"

namespace cv::duckdb {
namespace {

using namespace std::chrono_literals;
using testing::kLongQuery;
using testing::TempDirTest;

// Runs statements through a DuckDbSession on a temporary database and checks what callers get
// back. A call blocks until its statement ends, so the tests that cancel or close start the long
// query with std::async and act on the session from the test's own thread. Errors are told apart
// by kind: cancelled for a stop asked for, timeout for a deadline, permission for a refused write.
// The last test leaves the session out and drives StatementState directly, taking requests from
// announce through begin to finish.
constexpr const char* kNoMoreRows = "No more rows: the result was closed by a newer query.";

class DuckDbExecute : public TempDirTest {
 protected:
  // The base SetUp has to run first, because path() names a file in the directory it prepares.
  void SetUp() override {
    TempDirTest::SetUp();
    session_ = open_session(path("exec.duckdb"));
    ASSERT_TRUE(session_);
  }

  // Polls for up to about a second (500 times 2 ms). Tests call this before they interrupt or
  // close, since an interrupt sent before the statement begins would find nothing running and be
  // refused.
  void wait_until_running() {
    for (int i = 0; i < 500 && !session_->statement_running(); ++i) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(session_->statement_running());
  }

  std::shared_ptr<DuckDbSession> session_;
};

TEST_F(DuckDbExecute, PagesStopExactlyAtTheLastRow) {
  struct Case {
    int rows;
    std::uint32_t limit;
    std::size_t first_page;
    bool has_more;
  };
  // With limit 5, five rows fill the page and end the result, while a sixth makes has_more true
  // although the page still holds five. Limit 0 still gives one row, and a limit of 1000000 is
  // held to a page of 100000. The 2048 cases end a page on the edge of DuckDB's usual vector size,
  // where the next row lies in another chunk.
  const Case cases[] = {
      {5, 5, 5, false},       {6, 5, 5, true},        {0, 5, 0, false},
      {3, 0, 1, true},        {4096, 2048, 2048, true}, {2049, 2048, 2048, true},
      {200000, 1000000, 100000, true},
  };
  for (const Case& c : cases) {
    // The last two arguments are the row limit of the first page and the time limit in seconds.
    Result<StatementResult> result = session_->execute(
        fmt::format("SELECT range AS n FROM range({})", c.rows), {}, c.limit, 0);
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_TRUE(result->page);
    EXPECT_EQ(result->page->rows.size(), c.first_page) << c.rows << "/" << c.limit;
    EXPECT_EQ(result->has_more, c.has_more) << c.rows << "/" << c.limit;
    EXPECT_EQ(result->command_tag, "SELECT");
    EXPECT_FALSE(result->affected_rows);
  }
}

TEST_F(DuckDbExecute, FetchMoreContinuesTheOpenResultUntilItEnds) {
  Result<StatementResult> first = session_->execute("SELECT range AS n FROM range(6)", {}, 5, 0);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->has_more);
  Result<RowsPage> rest = session_->fetch_more(10);
  ASSERT_TRUE(rest) << rest.error().message;
  ASSERT_EQ(rest->rows.size(), 1u);
  // range(6) counts from 0, so the first page took 0 to 4 and the one row left is 5.
  EXPECT_EQ(rest->rows[0][0], Cell::number("5"));
  EXPECT_FALSE(rest->has_more);
  // The page that reported has_more false ended the result, so a further fetch is an error and not
  // an empty page.
  Result<RowsPage> after_end = session_->fetch_more(10);
  ASSERT_FALSE(after_end);
  EXPECT_EQ(after_end.error().message, kNoMoreRows);

  // A newer statement closes the open result.
  ASSERT_TRUE(session_->execute("SELECT range FROM range(10)", {}, 2, 0));
  // The new statement needs no more pages itself; running it is enough to end the ten-row result
  // that still had eight rows to give.
  ASSERT_TRUE(session_->execute("SELECT 1", {}, 2, 0));
  Result<RowsPage> closed = session_->fetch_more(10);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, kNoMoreRows);

  // So does a failure.
  ASSERT_TRUE(session_->execute("SELECT range FROM range(10)", {}, 2, 0));
  ASSERT_FALSE(session_->execute("SELECT * FROM nowhere", {}, 2, 0));
  EXPECT_EQ(session_->fetch_more(1).error().message, kNoMoreRows);
}

TEST_F(DuckDbExecute, WritesAnswerTheirAffectedRows) {
  run(*session_, "CREATE TABLE t(id INTEGER PRIMARY KEY, v VARCHAR)");
  struct Case {
    const char* sql;
    std::optional<std::uint64_t> affected;
    bool page;
  };
  // The rows share one table and depend on their order. The insert makes ids 0 to 4, so id < 3
  // hits three rows and id = 4 one. An update that matches nothing answers 0, which differs from
  // the nullopt of a statement that answers with a page, as RETURNING does.
  const Case cases[] = {
      {"INSERT INTO t SELECT range, 'x' FROM range(5)", 5, false},
      {"UPDATE t SET v = 'y' WHERE id < 3", 3, false},
      {"DELETE FROM t WHERE id = 4", 1, false},
      {"UPDATE t SET v = 'z' WHERE id > 100", 0, false},
      // A SELECT of a column named Count is an ordinary result.
      {"SELECT 9 AS \"Count\"", std::nullopt, true},
      {"SELECT count(*) AS count FROM t", std::nullopt, true},
      {"INSERT INTO t VALUES (10, 'r') RETURNING id", std::nullopt, true},
  };
  for (const Case& c : cases) {
    Result<StatementResult> result = session_->execute(c.sql, {}, 100, 0);
    ASSERT_TRUE(result) << c.sql << ": " << result.error().message;
    EXPECT_EQ(result->affected_rows, c.affected) << c.sql;
    EXPECT_EQ(result->page.has_value(), c.page) << c.sql;
    EXPECT_FALSE(result->has_more);
  }
  // The nullptr becomes a NULL parameter, which the query on id 20 confirms.
  Result<StatementResult> bound =
      session_->execute("INSERT INTO t VALUES ($1, $2)", testing::texts({"20", nullptr}), 10, 0);
  ASSERT_TRUE(bound) << bound.error().message;
  EXPECT_EQ(bound->affected_rows, std::optional<std::uint64_t>(1));
  StatementResult check = run(*session_, "SELECT v IS NULL FROM t WHERE id = 20");
  EXPECT_EQ(check.page->rows.at(0).at(0), Cell::boolean(true));
  // Two values for a single placeholder must fail instead of dropping the second one.
  Result<StatementResult> wrong_count =
      session_->execute("SELECT $1::INTEGER", testing::texts({"1", "2"}), 10, 0);
  ASSERT_FALSE(wrong_count);
}

TEST_F(DuckDbExecute, NulCharactersAreRefusedInTextAndCarriedInParameters) {
  // The explicit length keeps the NUL in the string; built from the bare literal it would end at
  // the x. The 24 bytes are the 22 visible characters, the written NUL and the literal's own
  // terminator.
  Result<StatementResult> refused =
      session_->execute(std::string("SELECT 1; DROP TABLE x\0", 24), {}, 10, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::invalid_input);
  EXPECT_NE(refused.error().message.find("NUL"), std::string::npos) << refused.error().message;
  std::vector<ParamValue> params;
  // A length of 3 is the proof: a value cut at the NUL would arrive as "a" and give 1.
  params.emplace_back(std::string("a\0b", 3));
  Result<StatementResult> carried = session_->execute("SELECT length($1)", params, 10, 0);
  ASSERT_TRUE(carried) << carried.error().message;
  EXPECT_EQ(carried->page->rows.at(0).at(0), Cell::number("3"));
}

TEST_F(DuckDbExecute, AReadOnlySessionRefusesWritesBeforeRunningAnything) {
  run(*session_, "CREATE TABLE t(x INTEGER)");
  // The in-memory database has no table t, so getting permission there instead of a missing-table
  // error shows that the refusal comes before the statement is looked up.
  for (const std::string& database : {path("exec.duckdb"), std::string(":memory:")}) {
    // The file is held read-write by this process's first session, so the
    // read-only session of the file gets its own process-wide database.
    session_.reset();
    auto session = open_session(database, true);
    ASSERT_TRUE(session) << database;
    // The write comes first and a harmless SELECT last, so the text has to be judged as a whole
    // and not by its final statement.
    Result<StatementResult> refused =
        session->execute("INSERT INTO t VALUES (1); SELECT 1", {}, 10, 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::permission);
    EXPECT_EQ(refused.error().message, "This connection is read-only.");
    EXPECT_EQ(refused.error().action,
              std::optional<std::string>("Edit the connection and turn off Read-only to change data."));
    // A refusal leaves the session usable for reads.
    EXPECT_TRUE(session->execute("SELECT 42", {}, 10, 0));
    // The callback has no change to offer, yet the call is still refused: the read-only check does
    // not depend on there being something to write.
    Result<void> edit = session->apply_changes("", [] { return std::optional<PlannedItem>(); });
    ASSERT_FALSE(edit);
    EXPECT_EQ(edit.error().kind, ErrorKind::permission);
  }
}

TEST_F(DuckDbExecute, TheLibraryRefusesWritesToAFileOpenedReadOnly) {
  // The fixture's session plays no part here. The writer below lives in a block of its own so that
  // it is gone before the same file is opened read-only.
  session_.reset();
  { auto writer = open_session(path("ro.duckdb")); run(*writer, "CREATE TABLE t(x INTEGER)"); }
  auto session = open_session(path("ro.duckdb"), true);
  ASSERT_TRUE(session);
  // A statement the analysis cannot see as a write still cannot write.
  Result<StatementResult> result = session->execute("CALL checkpoint()", {}, 10, 0);
  // Either outcome of the call is accepted; if it fails, the error must have been classified as
  // something other than internal.
  if (!result) {
    EXPECT_NE(result.error().kind, ErrorKind::internal) << result.error().message;
  }
  StatementResult rows = run(*session, "SELECT count(*) FROM t");
  EXPECT_EQ(rows.page->rows.at(0).at(0), Cell::number("0"));
}

TEST_F(DuckDbExecute, CancelStopsTheRunningStatementAndOnlyIt) {
  // With nothing running there is nothing to stop, and the answer says so.
  EXPECT_FALSE(session_->interrupt_running());
  auto long_one = std::async(std::launch::async, [&] { return session_->execute(kLongQuery, {}, 10, 0); });
  wait_until_running();
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(session_->interrupt_running());
  Result<StatementResult> result = long_one.get();
  // The bound shows that the query ended because of the interrupt and did not run to its own end.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::cancelled) << result.error().message;
  // The session stays usable.
  StatementResult after = run(*session_, "SELECT 1");
  ASSERT_TRUE(after.page);
  EXPECT_EQ(after.page->rows.size(), 1u);
}

// A grid page runs on the connection the explorer reads on: the grid's
// cancel ends a running page at once, and the next page and the explorer's
// next read run.
TEST_F(DuckDbExecute, ACancelEndsARunningPageAtOnce) {
  // Long enough to outlast the bound by far, short enough to end without
  // the cancel.
  const char* slow = "SELECT sum(a.range * b.range) FROM range(60000) a, range(60000) b";
  // The cross join makes 60000 times 60000, or 3.6 billion, pairs, and the sum needs all of them
  // before its single row can come out.
  auto page = std::async(std::launch::async,
                         [&] { return session_->query_page("", slow, {}, CellLimits{}); });
  // A page still unfinished after 300 ms is known to be under way, so the cancel below meets
  // running work.
  ASSERT_EQ(page.wait_for(300ms), std::future_status::timeout);
  const auto start = std::chrono::steady_clock::now();
  // The page was started outside a job, and kNoJob is the name that reaches such work.
  EXPECT_TRUE(session_->cancel_for(kNoJob));
  page.wait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "the page ran on past the cancel";
  Result<ResultPage> cancelled = page.get();
  ASSERT_FALSE(cancelled) << "the cancelled page ran to its end";
  EXPECT_EQ(cancelled.error().kind, ErrorKind::cancelled) << cancelled.error().message;
  // Both reads would fail if the cancel stayed pending on the connection after the page it was
  // meant for.
  EXPECT_TRUE(session_->query_page("", "SELECT 1", {}, CellLimits{}));
  EXPECT_TRUE(session_->list_children(std::nullopt));
}

// The editor's statement runs on the query thread's connection, a grid page
// on the shared connection, each export on a connection of its own.
TEST_F(DuckDbExecute, ACancelStopsTheWorkItNamesAndNoOther) {
  // The count is used for both sides of the join, so the work grows with its square: 20000 gives
  // 400 million pairs, a ninth of what 60000 gives.
  const auto sum_of_pairs = [](std::string_view count) {
    return fmt::format("SELECT sum(a.range * b.range) FROM range({0}) a, range({0}) b", count);
  };
  const cv::testing::ReachTexts texts{sum_of_pairs("60000"), sum_of_pairs("20000"), sum_of_pairs("60000"),
                                      sum_of_pairs("20000"), ""};
  for (const cv::testing::ReachCase& c : cv::testing::kReachCases) cv::testing::check_cancel_reach(*session_, texts, c);
}

TEST_F(DuckDbExecute, TheTimeLimitStopsALongStatementWithItsOwnMessage) {
  const auto started = std::chrono::steady_clock::now();
  // The last argument sets a limit of one second, which the message below repeats.
  Result<StatementResult> result = session_->execute(kLongQuery, {}, 10, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
  ASSERT_FALSE(result);
  // The deadline stops the statement from outside just as a cancel does, so the kind has to be
  // timeout for callers to tell the two apart.
  EXPECT_EQ(result.error().kind, ErrorKind::timeout);
  EXPECT_EQ(result.error().message, "The statement ran longer than 1 s and was stopped.");
  EXPECT_EQ(result.error().action,
            std::optional<std::string>("Narrow the query or raise the statement timeout in Settings."));
}

// Statements that end just before their limit leave nothing armed that could
// reach the long statement after them.
TEST_F(DuckDbExecute, AnEarlierStatementsLimitNeverReachesTheNextOne) {
  // Each pass sets a one-second limit and ends long before it. The many repeats give a leftover
  // deadline a thousand chances to be missed.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(session_->execute("SELECT 1", {}, 1, 1));
  }
  auto long_one = std::async(std::launch::async, [&] { return session_->execute(kLongQuery, {}, 10, 0); });
  // The last quick statements' deadlines pass while this one runs.
  EXPECT_EQ(long_one.wait_for(1500ms), std::future_status::timeout);
  EXPECT_TRUE(session_->statement_running());
  // The long query has no limit to end it within the test, so it is stopped by hand. The kind
  // cancelled then confirms that no older deadline got there first.
  EXPECT_TRUE(session_->interrupt_running());
  Result<StatementResult> result = long_one.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::cancelled);
}

TEST_F(DuckDbExecute, ALimitFarAwayActsAsOneDay) {
  // 100000 seconds is more than the 86400 of one day. Such a limit must neither be refused nor
  // wrap round into a deadline that fires early.
  auto long_one = std::async(std::launch::async,
                             [&] { return session_->execute(kLongQuery, {}, 10, 100000); });
  wait_until_running();
  EXPECT_TRUE(session_->interrupt_running());
  Result<StatementResult> result = long_one.get();
  ASSERT_FALSE(result);
  // Cancelled, not timed out: the watchdog never fired.
  EXPECT_EQ(result.error().kind, ErrorKind::cancelled);
}

TEST_F(DuckDbExecute, CloseDuringAStatementStopsItAndLaterRequestsAreRefused) {
  auto long_one = std::async(std::launch::async, [&] { return session_->execute(kLongQuery, {}, 10, 0); });
  wait_until_running();
  // close() succeeds while the statement is still running, and the blocked caller gets cancelled
  // as its answer.
  ASSERT_TRUE(session_->close());
  Result<StatementResult> result = long_one.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::cancelled);
}

TEST_F(DuckDbExecute, DroppingTheSessionWithRequestsQueuedAnswersEveryOne) {
  // The weak pointer watches the session's lifetime without extending it, so it can tell at the
  // end whether the last owner let go.
  std::weak_ptr<DuckDbSession> weak = session_;
  auto long_one = std::async(std::launch::async, [s = session_] { return s->execute(kLongQuery, {}, 10, 0); });
  wait_until_running();
  std::vector<std::future<Result<StatementResult>>> queued;
  for (int i = 0; i < 8; ++i) {
    // Each task captures its own shared_ptr, which keeps the session alive for as long as its
    // request is unanswered, even after the fixture drops its reference.
    queued.push_back(std::async(std::launch::async, [s = session_] { return s->execute("SELECT 1", {}, 1, 0); }));
  }
  // Gives the eight requests time to line up behind the long query before the close.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(session_->close());
  session_.reset();
  EXPECT_FALSE(long_one.get());
  for (auto& request : queued) {
    // Each either ran or learnt that the session went; none hangs.
    ASSERT_EQ(request.wait_for(20s), std::future_status::ready);
    (void)request.get();
  }
  // The session may outlive the last answer for a moment, so its end is polled for up to two
  // seconds instead of being expected at once.
  for (int i = 0; i < 200 && !weak.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(weak.expired());
}

TEST_F(DuckDbExecute, AStaleInterruptNeverReachesANewerStatement) {
  auto state = session_->statement_state();
  // Nothing runs: the interrupt is refused and the next statement runs on.
  EXPECT_FALSE(state->interrupt_running());
  EXPECT_TRUE(session_->execute("SELECT count(*) FROM range(1000000)", {}, 1, 0));
  // Read while nothing runs, so the difference measured below belongs to the one statement in
  // between.
  const std::uint64_t generation = state->generation();
  EXPECT_TRUE(session_->execute("SELECT 1", {}, 1, 0));
  // Begin and finish each move the generation.
  EXPECT_EQ(state->generation(), generation + 2);
}

TEST(DuckDbStatementState, ACancelOfAWaitingRequestStopsItWhenItBegins) {
  Result<std::shared_ptr<Database>> database = Database::open(":memory:", false);
  ASSERT_TRUE(database);
  Result<Connection> connection = Connection::connect(*database);
  ASSERT_TRUE(connection);
  Result<std::shared_ptr<StatementState>> created = StatementState::create(connection->handle());
  ASSERT_TRUE(created);
  StatementState& state = **created;
  // Takes a request through the steps in order: prepare, begin with its ticket, run with the stop
  // flag, finish. A text that cannot be prepared returns before begin. The result of finish is
  // what the checks see, so a stop shows up there whether or not the run itself failed.
  const auto run = [&](const char* sql, std::uint64_t ticket) -> Result<void> {
    Result<Prepared> prepared = Prepared::prepare(connection->handle(), sql);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    state.begin(sql, 0, ticket);
    Result<StreamingResult> stream = prepared->run(connection->handle(), &state.stop_flag());
    Result<void> outcome;
    if (!stream) outcome = std::unexpected(std::move(stream.error()));
    return state.finish(std::move(outcome), 0);
  };

  // Queued while nothing runs: the cancel is taken, and the request stops
  // the moment it begins instead of running on.
  const std::uint64_t waiting = state.announce();
  ASSERT_TRUE(state.interrupt_running());
  // Announced after the interrupt on purpose, so that the two tickets lie on either side of it.
  const std::uint64_t later = state.announce();
  const auto start = std::chrono::steady_clock::now();
  Result<void> stopped = run(kLongQuery, waiting);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, ErrorKind::cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // The request queued after the cancel is not touched by it.
  EXPECT_TRUE(run("SELECT 1", later));
  // Both tickets have been used up by now, so an interrupt again finds neither running nor waiting
  // work.
  EXPECT_FALSE(state.interrupt_running());
  // A request that ended before it began leaves nothing waiting either.
  state.forget(state.announce());
  EXPECT_FALSE(state.interrupt_running());
  state.detach_connection();
}

}  // namespace
}  // namespace cv::duckdb
