// Plans against the TDS fake: the plan option switched on for one statement
// on the query connection and off again, the plan document found among the
// results, and errors, cancel, the time-out and lost connections on the way.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <set>
#include <thread>

#include "engines/sqlserver/fake_server.hpp"
#include "engines/sqlserver/session.hpp"

namespace cv::sqlserver {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;

// The text is both a script key and the statement sent, so the two must stay equal. It holds a
// bare > where the plan's attributes carry &gt;, which lets the tests see that the entity is
// decoded.
constexpr std::string_view kOrders = "SELECT * FROM orders WHERE total > 100";
// Longer than a cell of a result page.
constexpr std::size_t kWidePlanText = 300000;

// The placeholders take the arguments in the reverse of the parameter order: times lands directly
// under QueryPlan, ahead of the operator, and runtime inside RelOp. With both empty the document
// is a plain estimate.
std::string orders_plan(std::string_view runtime, std::string_view times) {
  return fmt::format(
      "<ShowPlanXML xmlns='http://schemas.microsoft.com/sqlserver/2004/07/showplan'><BatchSequence><Batch><Statements>"
      "<StmtSimple StatementText='SELECT * FROM orders WHERE total &gt; 100' StatementType='SELECT'><QueryPlan>{}"
      "<RelOp NodeId='0' PhysicalOp='Clustered Index Scan' LogicalOp='Clustered Index Scan' EstimateRows='2' "
      "EstimatedTotalSubtreeCost='0.0032'>{}<IndexScan><Object Schema='[dbo]' Table='[orders]' Index='[PK_orders]'/>"
      "<Predicate><ScalarOperator ScalarString='[dbo].[orders].[total]&gt;(100)'/></Predicate></IndexScan></RelOp>"
      "</QueryPlan></StmtSimple></Statements></Batch></BatchSequence></ShowPlanXML>",
      times, runtime);
}

// The text goes through fmt::format, so each literal brace of the JSON is doubled and a single {}
// is a placeholder. The plans are pasted into JSON strings unescaped, which works only while they
// hold no double quote, backslash or line break; hence the single-quoted attributes.
std::string script() {
  const std::string estimated = orders_plan("", "");
  // The figures differ on purpose-bearing points: 1 actual row against 2 estimated, 2 ms for the
  // operator against 3 ms for the query. A value read from the wrong attribute therefore shows in
  // the assertions.
  const std::string actual = orders_plan(
      "<RunTimeInformation><RunTimeCountersPerThread Thread='0' ActualRows='1' ActualExecutions='1' "
      "ActualElapsedms='2'/></RunTimeInformation>",
      "<QueryTimeStats CpuTime='1' ElapsedTime='3'/>");
  // Position matters in two entries. The notes row puts NULL before the cell with the document,
  // and the entry with two statements has its first document between two ordinary results, ahead
  // of the one in actual_plan.
  return fmt::format(R"js({{
  "{}": {{"columns": [["id", "int"], ["total", "money"]], "rows": [[1, "120.5"]], "plan": "{}", "actual_plan": "{}"}},
  "SELECT note FROM notes": {{"columns": [["a", "nvarchar"], ["note", "nvarchar(max)"]],
                             "rows": [[null, "<ShowPlanXML><StmtSimple StatementType='FROM A COLUMN'/></ShowPlanXML>"]]}},
  "SELECT 1; SELECT 2": {{"results": [{{"columns": [["a", "int"]], "rows": [[1]]}},
                                     {{"columns": [["Microsoft SQL Server 2005 XML Showplan", "nvarchar(max)"]],
                                      "rows": [["<ShowPlanXML><StmtSimple StatementType='FIRST'/></ShowPlanXML>"]]}},
                                     {{"columns": [["b", "int"]], "rows": [[2]]}}],
                         "actual_plan": "<ShowPlanXML><StmtSimple StatementType='SECOND'/></ShowPlanXML>"}},
  "SELECT wide": {{"plan": "<ShowPlanXML><StmtSimple StatementType='WIDE' StatementText='{}'/></ShowPlanXML>"}},
  "DELETE FROM orders": {{"count": 3}},
  "SELECT bad": {{"error": {{"number": 208, "class": 16, "state": 1, "message": "Invalid object name 'bad'.", "line": 1}}}},
  "WAITFOR DELAY '00:00:30'": {{"hold": 30, "count": 0}},
  "WAITFOR DELAY '00:00:01'": {{"hold": 1.5, "count": 0}},
  "SELECT cut": {{"columns": [["n", "int"]], "rows": [[1], [2], [3]], "close_after": 1}}
}})js",
                     kOrders, estimated, actual, std::string(kWidePlanText, 'w'));
}

// ASSERT macros cannot be used in a function that returns a value, so a failed open is recorded
// here and null is returned. The caller must check the pointer with ASSERT_TRUE before using it.
std::unique_ptr<SqlServerSession> open_session(const ConnectRequest& request) {
  auto session = SqlServerSession::open(request);
  if (!session) ADD_FAILURE() << session.error().message;
  return session ? std::move(*session) : nullptr;
}

// The batches sent after the session opened, in order.
std::vector<std::string> batches_after_open(const FakeServer& fake) {
  std::vector<std::string> out;
  for (const json::Value& e : fake.log()) {
    // Statements with parameters are logged as rpc and plain ones as batch; both count as sent. An
    // attention has its own marker, so that its place between the statements can be checked too.
    const std::string kind = e.find("event")->as_string();
    if (kind == "batch" || kind == "rpc") out.push_back(e.find("sql")->as_string());
    if (kind == "attention") out.emplace_back("<attention>");
  }
  // The log must already hold both entries, so call this only after a session has opened. Only the
  // first two are dropped: whatever a later login sends would stay in the list.
  out.erase(out.begin(), out.begin() + 2);  // the session SET batch and the version probe
  return out;
}

// Runs an estimate, a measured plan and a plain execute of one statement in one transaction, then
// reads the fake's log to prove the order of the batches and that connection and transaction
// stayed the same.
TEST(SqlServerPlans, EstimatedAndMeasuredPlansSwitchTheOptionForOneStatement) {
  FakeServer fake({}, script());
  auto session = open_session(fake.request());
  ASSERT_TRUE(session);
  // In the user's transaction, which the plan neither ends nor leaves.
  ASSERT_TRUE(session->execute("BEGIN TRANSACTION", {}, 10, 0));

  auto estimated = session->explain(kOrders, {}, false, 0);
  ASSERT_TRUE(estimated) << estimated.error().message;
  EXPECT_FALSE(estimated->analyzed);
  EXPECT_EQ(estimated->plan.label, "Clustered Index Scan");
  // The detail is put together from the Object element with the brackets taken off: [dbo],
  // [orders] and [PK_orders] become "dbo.orders using PK_orders".
  EXPECT_EQ(estimated->plan.detail, "dbo.orders using PK_orders");
  EXPECT_EQ(estimated->plan.rows, 2.0);
  // An estimate has no RunTimeInformation, so the actual count must be absent rather than 0.
  EXPECT_FALSE(estimated->plan.actual_rows);
  // Both values come back with &gt; decoded to >. The predicate keeps its brackets, unlike the
  // detail above.
  EXPECT_EQ(estimated->plan.props,
            (std::vector<std::pair<std::string, std::string>>{{"Statement", std::string(kOrders)},
                                                              {"Predicate", "[dbo].[orders].[total]>(100)"}}));
  EXPECT_TRUE(estimated->raw.starts_with("<ShowPlanXML xmlns="));

  auto measured = session->explain(kOrders, {}, true, 0);
  ASSERT_TRUE(measured) << measured.error().message;
  EXPECT_TRUE(measured->analyzed);
  EXPECT_EQ(measured->plan.actual_rows, 1.0);
  // The operator's time comes from ActualElapsedms, 2, while the execution time of the whole
  // statement comes from ElapsedTime in QueryTimeStats, 3.
  EXPECT_EQ(measured->plan.actual_ms, 2.0);
  EXPECT_EQ(measured->execution_ms, 3.0);

  // Both options are off again: the statement answers its own rows only.
  auto after = session->execute(kOrders, {}, 10, 0);
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->page->rows.size(), 1u);
  EXPECT_TRUE(after->notices.empty());
  // The exact list shows that each option is switched off right after its statement and before the
  // other one is switched on, and that the last execute runs with neither.
  EXPECT_EQ(batches_after_open(fake),
            (std::vector<std::string>{"BEGIN TRANSACTION", "SET SHOWPLAN_XML ON", std::string(kOrders),
                                      "SET SHOWPLAN_XML OFF", "SET STATISTICS XML ON", std::string(kOrders),
                                      "SET STATISTICS XML OFF", std::string(kOrders)}));
  // Collects the transaction descriptor sent with each request. A set of size one means that all
  // of them ran in the same transaction.
  std::set<std::string> descriptors;
  for (const json::Value& e : fake.log()) {
    const json::Value* sql = e.find("sql");
    // The session batch, the version probe and BEGIN TRANSACTION itself go out before the
    // transaction exists, so their descriptors would add a second value. Log entries without sql
    // are passed over.
    if (sql && sql->as_string() != kSessionSetBatch && sql->as_string() != kVersionProbe &&
        sql->as_string() != "BEGIN TRANSACTION") {
      descriptors.insert(e.find("transaction")->as_string());
    }
  }
  EXPECT_EQ(descriptors.size(), 1u);
  // In TDS a descriptor of zero means that no transaction is open. Without this check, a single
  // shared value could also mean that every request ran outside one.
  EXPECT_EQ(descriptors.count("0000000000000000"), 0u);
  EXPECT_EQ(fake.count("login"), 1u);

  // After a page, whose cells are cut, the plan document still comes whole.
  auto wide = session->explain("SELECT wide", {}, false, 0);
  ASSERT_TRUE(wide) << wide.error().message;
  EXPECT_EQ(wide->plan.label, "WIDE");
  // The execute before this one read under the limits of a result page. explain lifts them with
  // kNoLimit before it sends anything; otherwise the 300000 characters would come back cut. With
  // no operator in the plan, label and detail come from StatementType and StatementText.
  EXPECT_EQ(wide->plan.detail->size(), kWidePlanText);
}

// Covers how read_plan_document picks among the texts of a reply: cells are looked at in order,
// and the first that contains the opening of a ShowPlanXML element wins, whichever column or
// result it is in.
TEST(SqlServerPlans, ThePlanDocumentIsTheFirstTextThatHoldsOne) {
  FakeServer fake({}, script());
  auto session = open_session(fake.request());
  ASSERT_TRUE(session);
  struct Case {
    const char* name;
    std::string sql;
    TextParams params;
    bool measured;
    std::string label;
  };
  // No scripted plan contains "Constant Scan": it is the label of the plan the fake answers with
  // when the script gives none. "FIRST" must win over "SECOND", which comes later in the same
  // reply.
  const Case cases[] = {
      {"an estimate of a statement that writes: compiled, not run", "DELETE FROM orders", {}, false, "Constant Scan"},
      {"a measured plan comes after the statement's rows", "SELECT n FROM numbers(3)", {}, true, "Constant Scan"},
      {"a text column holding a document is taken; NULL cells are passed by", "SELECT note FROM notes", {}, true,
       "FROM A COLUMN"},
      {"two statements measured: the first plan", "SELECT 1; SELECT 2", {}, true, "FIRST"},
      {"parameters are bound as texts and NULL", "SELECT @P1, @P2", {std::string("x"), std::nullopt}, true,
       "Constant Scan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = session->explain(c.sql, c.params, c.measured, 0);
    ASSERT_TRUE(plan) << plan.error().message;
    EXPECT_EQ(plan->plan.label, c.label);
  }
  const auto log = fake.log();
  // The parameter case runs last, and explain ends with the batch that switches the option off.
  // The rpc is therefore normally the entry before the last, and the last one only if no
  // switch-off followed.
  const json::Value& bound = log.back().find("event")->as_string() == "rpc" ? log.back() : log[log.size() - 2];
  ASSERT_EQ(bound.find("event")->as_string(), "rpc");
  EXPECT_EQ(bound.find("sql")->as_string(), "SELECT @P1, @P2");
  EXPECT_EQ(bound.find("params")->as_array().size(), 2u);
  // The missing parameter has to arrive as a real NULL, not as an empty text or the word NULL.
  EXPECT_TRUE(bound.find("params")->as_array()[1].is_null());
  EXPECT_EQ(batches_after_open(fake).back(), "SET STATISTICS XML OFF");
}

// After each failure the test compares what was sent and then runs an ordinary statement, whose
// own column and empty notices show that the option is off and the connection was kept.
TEST(SqlServerPlans, ErrorsLeaveBothOptionsOff) {
  // This script is not passed through fmt::format, so its braces are single. The first key is the
  // option batch itself, which makes the server refuse the switch rather than the statement.
  FakeServer fake({}, R"js({
    "SET STATISTICS XML ON": {"error": {"number": 262, "class": 14, "state": 1,
                                        "message": "SHOWPLAN permission denied in database 'master'."}},
    "SELECT noplan": {"plan": "<NotAPlan/>"},
    "SELECT broken": {"plan": "<ShowPlanXML><StmtSimple>"},
    "SELECT bad": {"error": {"number": 208, "class": 16, "state": 1, "message": "Invalid object name 'bad'.", "line": 1}}
  })js");
  auto session = open_session(fake.request());
  ASSERT_TRUE(session);
  struct Case {
    const char* name;
    std::string sql;
    bool measured;
    ErrorKind kind;
    std::string message_start;
    std::vector<std::string> sent;
  };
  // A refused option makes explain return at once, so neither the statement nor a switch-off is
  // sent. In the last two cases the failure is found only after the reply is read: <NotAPlan/>
  // lacks the mark and leaves no document, while the broken text has the mark but fails in the
  // parser. The option is already off by then.
  const Case cases[] = {
      {"the statement fails on the server", "SELECT bad", false, ErrorKind::not_found, "Invalid object name 'bad'.",
       {"SET SHOWPLAN_XML ON", "SELECT bad", "SET SHOWPLAN_XML OFF"}},
      {"the option is refused: nothing more is sent", "SELECT n FROM numbers(1)", true, ErrorKind::permission,
       "SHOWPLAN permission denied in database 'master'.", {"SET STATISTICS XML ON"}},
      {"no text holds a plan", "SELECT noplan", false, ErrorKind::internal, "the server returned no plan",
       {"SET SHOWPLAN_XML ON", "SELECT noplan", "SET SHOWPLAN_XML OFF"}},
      {"the plan cannot be read", "SELECT broken", false, ErrorKind::internal, "unreadable plan: ",
       {"SET SHOWPLAN_XML ON", "SELECT broken", "SET SHOWPLAN_XML OFF"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log grows over the whole test, so its length is taken before each case and only the
    // entries after it are compared.
    const std::size_t before = batches_after_open(fake).size();
    auto plan = session->explain(c.sql, {}, c.measured, 0);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().kind, c.kind);
    EXPECT_TRUE(plan.error().message.starts_with(c.message_start)) << plan.error().message;
    const auto sent = batches_after_open(fake);
    EXPECT_EQ(std::vector<std::string>(sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end()), c.sent);
    // The next statement in the editor returns no plan.
    auto next = session->execute("SELECT n FROM numbers(1)", {}, 10, 0);
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->page->columns.front().name, "n");
    EXPECT_TRUE(next->notices.empty());
  }
  auto bad = session->explain("SELECT bad", {}, false, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "208");
  // Server errors, a missing plan and an unreadable one do not cost the connection: all cases ran
  // on the first login.
  EXPECT_EQ(fake.count("login"), 1u);
}

// The same statement is stopped once by cancel and once by its time-out. Both ways must send the
// attention first, then the switch-off, and keep the connection.
TEST(SqlServerPlans, CancelAndTimeOutStopAMeasuredRunAndTheOptionIsSwitchedOff) {
  FakeServer fake({}, script());
  auto session = open_session(fake.request());
  ASSERT_TRUE(session);
  auto running = std::async(std::launch::async, [&] { return session->explain("WAITFOR DELAY '00:00:30'", {}, true, 0); });
  // Gives the run time to reach its wait. explain clears the cancel flag and drains the waker just
  // before it sends the statement, so a cancel that came earlier would be wiped out.
  std::this_thread::sleep_for(300ms);
  const auto start = Clock::now();
  EXPECT_TRUE(session->cancel());
  auto cancelled = running.get();
  // Far below the 30 seconds the server holds the statement, so a pass means the cancel ended the
  // wait.
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, ErrorKind::cancelled);
  EXPECT_EQ(cancelled.error().message, "The statement was cancelled.");

  // Follows a cancelled run on the same session, so it also shows that the earlier cancel does not
  // leak into this one: the error has to be a time-out.
  auto timed = session->explain("WAITFOR DELAY '00:00:30'", {}, true, 1);
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().kind, ErrorKind::timeout);
  EXPECT_EQ(timed.error().message, "The statement ran longer than 1 s and was stopped.");
  EXPECT_EQ(timed.error().action, "Narrow the query or raise the statement timeout in Settings.");

  // No limit: the run takes as long as it needs.
  auto slow = session->explain("WAITFOR DELAY '00:00:01'", {}, true, 0);
  // The fake holds this reply for 1.5, longer than the 1 s limit of the run before. A limit that
  // carried over would stop it.
  ASSERT_TRUE(slow) << slow.error().message;
  EXPECT_EQ(slow->plan.label, "Constant Scan");

  auto after = session->execute("SELECT n FROM numbers(1)", {}, 10, 0);
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_TRUE(after->notices.empty());
  const std::string wait = "WAITFOR DELAY '00:00:30'";
  // The attention has to be settled before the switch-off goes out, because the connection is
  // still in the reply of the stopped statement until then.
  const std::vector<std::string> stopped = {"SET STATISTICS XML ON", wait, "<attention>", "SET STATISTICS XML OFF"};
  std::vector<std::string> expected = stopped;
  expected.insert(expected.end(), stopped.begin(), stopped.end());
  expected.insert(expected.end(), {"SET STATISTICS XML ON", "WAITFOR DELAY '00:00:01'", "SET STATISTICS XML OFF",
                                   "SELECT n FROM numbers(1)"});
  EXPECT_EQ(batches_after_open(fake), expected);
  EXPECT_EQ(fake.count("login"), 1u);
}

// The fake is told not to acknowledge an attention, so the connection cannot be brought back into
// step and has to be dropped.
TEST(SqlServerPlans, AnUnansweredAttentionGivesTheConnectionUpWithoutASwitchOff) {
  FakeServer fake({"--no-attention-ack"}, script());
  ConnectRequest request = fake.request();
  request.config.connect_timeout_secs = 1;
  auto session = open_session(request);
  ASSERT_TRUE(session);
  auto timed = session->explain("WAITFOR DELAY '00:00:30'", {}, true, 1);
  ASSERT_FALSE(timed);
  // The error is made from the time-out before the attention is settled, so the caller still sees
  // a time-out and not a lost connection.
  EXPECT_EQ(timed.error().kind, ErrorKind::timeout);
  // Nothing follows the attention: once settling has given the connection up, explain finds no
  // query connection and skips the switch-off.
  EXPECT_EQ(batches_after_open(fake),
            (std::vector<std::string>{"SET STATISTICS XML ON", "WAITFOR DELAY '00:00:30'", "<attention>"}));
  // A new connection starts with both options off.
  auto after = session->execute("SELECT n FROM numbers(1)", {}, 10, 0);
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->page->rows.size(), 1u);
  EXPECT_EQ(after->notices, (std::vector<std::string>{std::string(kReopened)}));
  EXPECT_EQ(fake.count("login"), 2u);
}

// The server closes the connection after one of three rows. The execute reports it, and the
// explain that follows opens a new connection by itself instead of failing.
TEST(SqlServerPlans, AfterALostConnectionThePlanOpensANewOne) {
  FakeServer fake({}, script());
  auto session = open_session(fake.request());
  ASSERT_TRUE(session);
  auto cut = session->execute("SELECT cut", {}, 10, 0);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, ErrorKind::network);
  auto plan = session->explain(kOrders, {}, false, 0);
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(plan->plan.label, "Clustered Index Scan");
  EXPECT_EQ(fake.count("login"), 2u);
  // The notice of the reopened connection goes with the next statement.
  auto next = session->execute("SELECT n FROM numbers(1)", {}, 10, 0);
  ASSERT_TRUE(next) << next.error().message;
  // explain has no notices in its result, so the message about the reopened connection must be
  // held back for the next execute and not be lost.
  EXPECT_EQ(next->notices, (std::vector<std::string>{std::string(kReopened)}));
}

// A page of 2 from 5 rows leaves the reply half read. explain has to stop that result before it
// can use the query connection.
TEST(SqlServerPlans, AnOpenResultIsGivenUpFirst) {
  FakeServer fake({}, script());
  auto session = open_session(fake.request());
  ASSERT_TRUE(session);
  auto open = session->execute("SELECT n FROM numbers(5)", {}, 2, 0);
  ASSERT_TRUE(open && open->has_more);
  auto plan = session->explain(kOrders, {}, false, 0);
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(fake.count("attention"), 1u);
  // The rows left over are gone with the stopped result, so asking for more must fail rather than
  // return rows of another reply.
  EXPECT_FALSE(session->fetch_more(1));
}

// Only a measured plan runs the statement, so only that form is checked for writes.
TEST(SqlServerPlans, ReadOnlyConnectionsMeasureNoWrites) {
  FakeServer fake({}, script());
  ConnectRequest request = fake.request();
  request.config.read_only = true;
  auto session = open_session(request);
  ASSERT_TRUE(session);
  auto refused = session->explain("DELETE FROM orders", {}, true, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::permission);
  EXPECT_EQ(refused.error().message, "This connection is read-only.");
  // The refusal comes before the connection is touched: not even the option batch was sent.
  EXPECT_TRUE(batches_after_open(fake).empty());
  // The same DELETE passes as an estimate, because under SHOWPLAN_XML the server compiles the
  // statement without running it.
  auto estimated = session->explain("DELETE FROM orders", {}, false, 0);
  ASSERT_TRUE(estimated) << estimated.error().message;
  EXPECT_EQ(estimated->plan.label, "Constant Scan");
}

}  // namespace
}  // namespace cv::sqlserver
