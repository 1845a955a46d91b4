// The session's main and catalog connections against the protocol fake:
// the version probe, pages and fetches, row counts, the time-out and the
// user's cancel, autocommit around transactions, explain and close.
#include "engines/vertica/session.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "engines/vertica/test_util.hpp"

namespace cv::vertica {
namespace {

using namespace std::chrono_literals;

// The fake, scripted, answering the password "pw".
class SessionFake : public testing::FakeServer {
 public:
  // The default script is empty, so a test that passes none relies on the fake's built-in answers,
  // such as the rows it makes up for numbers(n).
  explicit SessionFake(const std::string& script_json = "{}") : FakeServer({"--password", "pw"}, script_json) {}
  std::vector<std::string> queries() const { return texts("query"); }
  std::size_t count(std::string_view key) const { return entries(key).size(); }
};

// The ASSERT macros cannot be used in a function that returns a value, so a failed open is
// recorded with ADD_FAILURE and null is returned. A caller must therefore check the pointer with
// ASSERT_TRUE before it uses the session.
std::unique_ptr<VerticaSession> open_session(const SessionFake& fake) {
  auto session = VerticaSession::open(fake.request());
  if (!session) ADD_FAILURE() << session.error().message;
  return session ? std::move(*session) : nullptr;
}

TEST(VerticaSession, TheProbeFillsTheServerInfo) {
  SessionFake fake;
  auto session = open_session(fake);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->server_info().version, "Vertica 24.1.0-0");
  EXPECT_EQ(session->server_info().user, "dbadmin");
  EXPECT_EQ(session->server_info().database, "VMart");
  EXPECT_FALSE(session->server_info().tls);
  // With no statement running, cancel() reports false and sends nothing, which the fake's count of
  // zero cancel requests confirms.
  EXPECT_EQ(session->cancel(), false);
  EXPECT_EQ(fake.count("cancel"), 0u);
  Result<std::vector<SessionOption>> option = session->set_session_option("serial_consistency");
  ASSERT_FALSE(option);
  EXPECT_EQ(option.error().message, "This connection has no setting `serial_consistency`.");
}

TEST(VerticaSession, PagesFetchesAndRowCounts) {
  SessionFake fake(R"js({
    "INSERT INTO t SELECT 1": {"columns": [["OUTPUT", 6]], "rows": [["3"]]},
    "SELECT 3 AS output": {"columns": [["output", 6]], "rows": [["3"]]},
    "SELECT noisy": {"columns": [["x", 6]], "rows": [["1"]], "notice": "careful"}
  })js");
  auto session = open_session(fake);
  ASSERT_TRUE(session);
  // The third argument is the page size and the fourth the time-out in seconds. A page size of 0
  // still yields one row, so four of the five rows are left and has_more is true. The fetch of 0
  // rows below likewise brings one row, the value 1, since the numbers start at 0.
  Result<StatementResult> one = session->execute("SELECT n FROM numbers(5)", {}, 0, 0);
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(one->page->rows.size(), 1u);
  EXPECT_TRUE(one->has_more);
  Result<RowsPage> second = session->fetch_more(0);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->rows.size(), 1u);
  EXPECT_EQ(second->rows[0][0], Cell::number("1"));

  // A result of 1000 rows read in pages of 500 is used up by the second page, which must already
  // say that nothing follows. A third fetch then finds no open result and fails instead of
  // returning an empty page.
  Result<StatementResult> half = session->execute("SELECT n FROM numbers(1000)", {}, 500, 0);
  ASSERT_TRUE(half);
  EXPECT_EQ(half->page->rows.size(), 500u);
  EXPECT_TRUE(half->has_more);
  Result<RowsPage> rest = session->fetch_more(500);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->rows.size(), 500u);
  EXPECT_FALSE(rest->has_more);
  Result<RowsPage> none = session->fetch_more(500);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "No more rows: the result was closed by a newer query.");
  // The result is exactly as long as the page. To report has_more as false, the session has to
  // look past the 500th row instead of inferring more rows from a full page.
  Result<StatementResult> exact = session->execute("SELECT n FROM numbers(500)", {}, 500, 0);
  ASSERT_TRUE(exact);
  EXPECT_FALSE(exact->has_more);

  // The server answers an INSERT with a one-cell result. The session must turn that cell into
  // affected_rows, here 3, and return no page.
  Result<StatementResult> inserted = session->execute("INSERT INTO t SELECT 1", {}, 100, 0);
  ASSERT_TRUE(inserted) << inserted.error().message;
  EXPECT_EQ(inserted->affected_rows, 3u);
  EXPECT_FALSE(inserted->page);
  EXPECT_EQ(inserted->command_tag, "INSERT");
  // A SELECT whose single cell also holds 3 under a column named output remains an ordinary page
  // and gets no affected-row count.
  Result<StatementResult> selected = session->execute("SELECT 3 AS output", {}, 100, 0);
  ASSERT_TRUE(selected);
  EXPECT_FALSE(selected->affected_rows);
  ASSERT_TRUE(selected->page);

  // A notice belongs to the statement that raised it, so the quiet statement after it must start
  // with an empty list.
  Result<StatementResult> noisy = session->execute("SELECT noisy", {}, 100, 0);
  ASSERT_TRUE(noisy);
  EXPECT_EQ(noisy->notices, std::vector<std::string>{"WARNING: careful"});
  Result<StatementResult> quiet = session->execute("SELECT n FROM numbers(1)", {}, 100, 0);
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->notices.empty());
}

TEST(VerticaSession, AnUnreadResultIsCancelledAndDrainedBeforeTheNextStatement) {
  SessionFake fake;
  auto session = open_session(fake);
  ASSERT_TRUE(session);
  // Ten of 5000 rows are read, so the result is still open when the next statement starts. The
  // session must stop it with one cancel request and read away what is left, or the old rows would
  // be taken for the new answer.
  ASSERT_TRUE(session->execute("SELECT n FROM numbers(5000)", {}, 10, 0));
  Result<StatementResult> next = session->execute("SELECT n FROM numbers(2)", {}, 10, 0);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->page->rows.size(), 2u);
  EXPECT_EQ(fake.count("cancel"), 1u);
  // The old result is gone with the new statement.
  EXPECT_FALSE(session->fetch_more(10));
}

TEST(VerticaSession, TheEditorRunsOnAfterACopyFromLocalIsRefused) {
  // The scripted reply asks the client for a local file. After the refusal the connection must be
  // back in step, which the next statement shows by getting its own two rows.
  SessionFake fake(R"js({"COPY t FROM LOCAL '/tmp/data.csv'": {"copy_local": "verify"}})js");
  auto session = open_session(fake);
  ASSERT_TRUE(session);
  Result<StatementResult> copy = session->execute("COPY t FROM LOCAL '/tmp/data.csv'", {}, 10, 0);
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().kind, ErrorKind::unsupported);
  EXPECT_EQ(copy.error().message, "COPY … FROM LOCAL is not supported; load files with Import instead.");
  Result<StatementResult> next = session->execute("SELECT n FROM numbers(2)", {}, 10, 0);
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->page->rows.size(), 2u);
}

TEST(VerticaSession, TheTimeOutAndTheUsersCancelStopAStatementWithTheirOwnErrors) {
  SessionFake fake(R"js({"SELECT sleep(30)": {"hold": 30, "columns": [["x", 6]], "rows": [["1"]]}})js");
  auto session = open_session(fake);
  ASSERT_TRUE(session);
  const auto start = std::chrono::steady_clock::now();
  Result<StatementResult> slow = session->execute("SELECT sleep(30)", {}, 10, 1);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, ErrorKind::timeout);
  EXPECT_EQ(slow.error().message, "The statement ran longer than 1 s and was stopped.");
  EXPECT_EQ(slow.error().action, "Narrow the query or raise the statement timeout in Settings.");
  // The one-second time-out plus the grace of 1.5 s after a cancel gives about 2.5 s at worst, so
  // 5 s leaves room for a slow machine and still proves that the held reply was not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // execute() blocks until the statement ends, so it runs on another thread while this one
  // cancels. The time-out of 0 switches the guard's own limit off, which leaves the user's cancel
  // as the reason for the stop.
  auto held = std::async(std::launch::async, [&] { return session->execute("SELECT sleep(30)", {}, 10, 0); });
  // A cancel sent before the statement counts as running would return false, so this polls for up
  // to 200 times 5 ms, one second. The further pause of 200 ms gives the query time to reach the
  // fake.
  for (int i = 0; i < 200 && !session->statement_running(); ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(session->cancel(), true);
  Result<StatementResult> cancelled = held.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, ErrorKind::cancelled);
  // A cancelled statement must not cost the user the connection.
  EXPECT_TRUE(session->execute("SELECT n FROM numbers(1)", {}, 10, 0));
}

TEST(VerticaSession, AutocommitIsSwitchedOffForATransactionAndBackOnAfterIt) {
  SessionFake fake;
  auto session = open_session(fake);
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->execute("BEGIN", {}, 10, 0));
  EXPECT_TRUE(session->in_transaction());
  // The second BEGIN goes to the server as it is but must not switch autocommit again, so the
  // expected list holds a single OFF.
  ASSERT_TRUE(session->execute("BEGIN", {}, 10, 0));
  ASSERT_TRUE(session->execute("SELECT n FROM numbers(1)", {}, 10, 0));
  ASSERT_TRUE(session->execute("COMMIT", {}, 10, 0));
  EXPECT_FALSE(session->in_transaction());
  std::vector<std::string> settings;
  // The probe's queries and the SELECT are filtered out, which leaves the order under test:
  // autocommit goes off before the first BEGIN and comes back on after COMMIT.
  for (const std::string& q : fake.queries()) {
    if (q.starts_with("SET SESSION AUTOCOMMIT") || q == "BEGIN" || q == "COMMIT") settings.push_back(q);
  }
  const std::vector<std::string> expected = {"SET SESSION AUTOCOMMIT TO OFF", "BEGIN", "BEGIN", "COMMIT",
                                             "SET SESSION AUTOCOMMIT TO ON"};
  EXPECT_EQ(settings, expected);
}

TEST(VerticaSession, ExplainRefusesWhatItCannotPlanAndReadsThePlanText) {
  SessionFake fake(R"js({"EXPLAIN SELECT 1": {"columns": [["QUERY PLAN", 9]], "rows": [["Access Path:"], [null], ["+-SELECT"]]}})js");
  auto session = open_session(fake);
  ASSERT_TRUE(session);
  // The script knows the exact text EXPLAIN SELECT 1, so the answer arrives only if the leading
  // blanks, both semicolons and the line break are stripped first. The null row in the plan is
  // skipped and leaves no blank line in raw.
  Result<ExplainResult> plan = session->explain("  SELECT 1;;\n", {}, false, 0);
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(plan->raw, "Access Path:\n+-SELECT");
  Result<ExplainResult> measured = session->explain("SELECT 1", {}, true, 0);
  ASSERT_FALSE(measured);
  EXPECT_EQ(measured.error().message,
            "Vertica measures a run with PROFILE; its counters are in v_monitor.execution_engine_profiles.");
  Result<ExplainResult> bound = session->explain("SELECT ?", {std::string("1")}, false, 0);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().kind, ErrorKind::unsupported);
}

TEST(VerticaSession, TheCatalogConnectionIsReusedReopenedAndClosedOnce) {
  SessionFake fake;
  auto session = open_session(fake);
  ASSERT_TRUE(session);
  {
    Result<VerticaSession::CatalogLease> lease = session->acquire_catalog_connection();
    ASSERT_TRUE(lease) << lease.error().message;
    ASSERT_TRUE(query_all(lease->connection(), "SELECT n FROM numbers(2)", {}));
  }
  {
    Result<VerticaSession::CatalogLease> again = session->acquire_catalog_connection();
    ASSERT_TRUE(again);
    // Marking the connection lost stands in for a dropped link. The next acquire must replace it
    // instead of handing it out again.
    again->connection().mark_lost();
  }
  Result<VerticaSession::CatalogLease> reopened = session->acquire_catalog_connection();
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(reopened->connection().lost());
  // Assigning an error destroys the lease held in the result, which gives the connection back
  // before close().
  reopened = std::unexpected(AppError::internal("released"));
  // Three start-ups are the main connection, the first catalog connection and its replacement. The
  // second lease adds none, because it reuses the first catalog connection.
  EXPECT_EQ(fake.count("startup"), 3u);
  session->close();
  session->close();
  // The goodbyes reach the fake on its own time, so this polls for up to 100 times 20 ms, two
  // seconds. Two are expected, from the main and the reopened catalog connection; the lost one
  // sends none, and the second close() adds none.
  for (int i = 0; i < 100 && fake.count("terminate") < 2; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fake.count("terminate"), 2u);
}

}  // namespace
}  // namespace cv::vertica
