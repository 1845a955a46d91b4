// The activity monitor and query plans of a DuckDB session.
#include "engines/duckdb/monitor.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "engines/duckdb/explain.hpp"
#include "engines/duckdb/test_util.hpp"

namespace cv::duckdb {
namespace {

using namespace std::chrono_literals;
using testing::TempDirTest;

// Exercises the activity monitor through a real session on a fresh database file, and the plan
// parser on fixed JSON. Each fixture test gets its own session, so tables made in one test do not
// show in another. The busy case runs a long statement on a second thread while the test thread
// takes snapshots and cancels it. The size checks depend on a checkpoint, because table sizes
// count blocks that are on disk.
class DuckDbMonitor : public TempDirTest {
 protected:
  // The base class is set up before path() is used. A failed assertion here makes GoogleTest skip
  // the test body, so the tests can use session_ without checking it.
  void SetUp() override {
    TempDirTest::SetUp();
    session_ = open_session(path("m.duckdb"));
    ASSERT_TRUE(session_);
  }
  std::shared_ptr<DuckDbSession> session_;
};

TEST_F(DuckDbMonitor, TheQueryEditorIsTheOneProcess) {
  ASSERT_EQ(session_->monitor(), session_.get());
  // A limit of 0 would mark a running statement as long at once, so the zero expected below shows
  // that idleness is what counts.
  Result<MonitorSnapshot> idle = session_->snapshot(0);
  ASSERT_TRUE(idle);
  ASSERT_EQ(idle->processes.size(), 1u);
  EXPECT_EQ(idle->processes[0].pid, 1);
  EXPECT_EQ(idle->processes[0].user, std::optional<std::string>("Query editor"));
  EXPECT_EQ(idle->processes[0].client, std::optional<std::string>("Corvalith (embedded)"));
  // The database takes its name from the file: m.duckdb becomes "m".
  EXPECT_EQ(idle->processes[0].database, std::optional<std::string>("m"));
  EXPECT_EQ(idle->processes[0].state, std::optional<std::string>("idle"));
  EXPECT_FALSE(idle->processes[0].duration_ms);
  EXPECT_FALSE(idle->processes[0].active);
  EXPECT_EQ(idle->active_queries, std::optional<std::int64_t>(0));
  EXPECT_EQ(idle->long_running, std::optional<std::int64_t>(0));
  EXPECT_EQ(idle->version, "DuckDB v1.4.4");

  // Cancelling an idle session is no error; the false value says that there was nothing to stop.
  Result<bool> idle_cancel = session_->kill_process(1, false);
  ASSERT_TRUE(idle_cancel);
  EXPECT_FALSE(*idle_cancel);
  Result<bool> other = session_->kill_process(2, false);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "There is no process 2.");
  Result<bool> terminate = session_->kill_process(1, true);
  ASSERT_FALSE(terminate);
  EXPECT_EQ(terminate.error().kind, ErrorKind::unsupported);
  EXPECT_EQ(terminate.error().message,
            "DuckDB runs inside Corvalith, so there is no connection to end. Cancel the statement instead.");
}

TEST_F(DuckDbMonitor, ARunningStatementShowsAndCanBeCancelled) {
  // The spaces push the text past the 4000 byte limit without changing what the statement does, so
  // that the snapshot has to cut it.
  const std::string padding(10000, ' ');
  const std::string sql = std::string(testing::kLongQuery) + padding;
  // The lambda borrows sql, which must outlive the task. It is declared before the future, and a
  // future from std::async waits for its task when destroyed.
  auto long_one = std::async(std::launch::async, [&] { return session_->execute(sql, {}, 10, 0); });
  // Polls for the start of the statement, giving up after 500 waits of 2 ms, about one second.
  for (int i = 0; i < 500 && !session_->statement_running(); ++i) std::this_thread::sleep_for(2ms);
  // The limit is compared in whole seconds, so the statement must run for more than 1 s to count
  // as long in the snapshot that follows.
  std::this_thread::sleep_for(1100ms);
  Result<MonitorSnapshot> busy = session_->snapshot(1);
  ASSERT_TRUE(busy);
  const ProcessInfo& p = busy->processes.at(0);
  EXPECT_EQ(p.state, std::optional<std::string>("active"));
  EXPECT_TRUE(p.active);
  EXPECT_GE(p.duration_ms.value_or(0), 1000);
  EXPECT_EQ(busy->long_running, std::optional<std::int64_t>(1));
  ASSERT_TRUE(p.query);
  // The ellipsis is added after the cut, so its bytes come on top of the 4000.
  EXPECT_LE(p.query->size(), 4000u + std::string("\u2026").size());
  EXPECT_TRUE(p.query->ends_with("\u2026"));
  // The same statement is not long against a limit of 60 s.
  Result<MonitorSnapshot> high = session_->snapshot(60);
  EXPECT_EQ(high->long_running, std::optional<std::int64_t>(0));
  Result<bool> cancelled = session_->kill_process(1, false);
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(*cancelled);
  // The cancel reaches the caller of execute as an error of kind cancelled, not as an empty
  // result.
  Result<StatementResult> result = long_one.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::cancelled);
}

TEST_F(DuckDbMonitor, SettingsAndLargestTables) {
  // The search ignores case: "THREAD" finds names that contain "thread".
  Result<std::vector<ServerSetting>> threads = session_->server_settings(std::string("THREAD"));
  ASSERT_TRUE(threads) << threads.error().message;
  ASSERT_FALSE(threads->empty());
  for (const ServerSetting& s : *threads) EXPECT_NE(s.name.find("thread"), std::string::npos) << s.name;
  EXPECT_TRUE(std::is_sorted(threads->begin(), threads->end(),
                             [](const ServerSetting& a, const ServerSetting& b) { return a.name < b.name; }));
  Result<std::vector<ServerSetting>> all = session_->server_settings(std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_GT(all->size(), threads->size());

  // The tables differ widely, 200000 rows with a text column against 10 rows, so the order does
  // not hang on details of storage.
  run(*session_, "CREATE TABLE big AS SELECT range AS x, repeat('v', 100) AS v FROM range(200000)");
  run(*session_, "CREATE TABLE small AS SELECT range AS x FROM range(10)");
  // The checkpoint writes the tables to the file; before that their blocks need not be persistent
  // and big could report 0 bytes.
  run(*session_, "CHECKPOINT");
  Result<std::vector<TableSizeEntry>> largest = session_->largest_tables("", 10);
  ASSERT_TRUE(largest) << largest.error().message;
  ASSERT_EQ(largest->size(), 2u);
  EXPECT_EQ(largest->at(0).object.name, "big");
  EXPECT_GT(largest->at(0).total_bytes, 0);
  EXPECT_EQ(largest->at(0).rows, std::optional<std::int64_t>(200000));
  // The limit of 1 must still choose big, and naming the database gives the same table as the
  // empty name above.
  Result<std::vector<TableSizeEntry>> one = session_->largest_tables("m", 1);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->at(0).object.name, "big");

  // An in-memory table is listed too, but it has no blocks on disk, so its size is 0.
  auto memory = open_session(":memory:");
  run(*memory, "CREATE TABLE a AS SELECT range FROM range(1000)");
  Result<std::vector<TableSizeEntry>> in_memory = memory->largest_tables("", 10);
  ASSERT_TRUE(in_memory) << in_memory.error().message;
  ASSERT_EQ(in_memory->size(), 1u);
  EXPECT_EQ(in_memory->at(0).total_bytes, 0);
}

TEST_F(DuckDbMonitor, PlansAndProfiles) {
  run(*session_, "CREATE TABLE t AS SELECT range AS x FROM range(1000)");
  // The trailing semicolons and spaces must go before the text is put behind EXPLAIN.
  Result<ExplainResult> plan = session_->explain("SELECT x FROM t WHERE x > 5 ;; ", {}, false, 0);
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_FALSE(plan->analyzed);
  EXPECT_FALSE(plan->plan.label.empty());
  EXPECT_FALSE(plan->raw.empty());
  Result<ExplainResult> analyzed = session_->explain("SELECT count(*) FROM t", {}, true, 0);
  ASSERT_TRUE(analyzed) << analyzed.error().message;
  EXPECT_TRUE(analyzed->analyzed);
  EXPECT_TRUE(analyzed->execution_ms.has_value());
}

TEST(DuckDbExplain, TheJsonBecomesAPlanTree) {
  EXPECT_EQ(explain_sql("  SELECT 1;; ", false), "EXPLAIN (FORMAT JSON) SELECT 1");
  // The final semicolon is stripped, but the space before it ends the stripping, so the first
  // semicolon and the space stay.
  EXPECT_EQ(explain_sql("SELECT 1; ;", true), "EXPLAIN (ANALYZE, FORMAT JSON) SELECT 1; ");

  // The node's name is trimmed, "Table" becomes the detail and "~1000" the number 1000. The
  // remaining entries become props in their order, with an array joined by commas.
  Result<ExplainResult> plan = build_explain_result(
      R"([{"name": " SEQ_SCAN ", "children": [], "extra_info": {"Table": "t",
          "Estimated Cardinality": "~1000", "Projections": ["a", "b"], "Filters": "x>5"}}])",
      false);
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(plan->plan.label, "SEQ_SCAN");
  EXPECT_EQ(plan->plan.detail, std::optional<std::string>("t"));
  EXPECT_EQ(plan->plan.rows, std::optional<double>(1000));
  EXPECT_EQ(plan->plan.props, (std::vector<std::pair<std::string, std::string>>{
                                  {"Projections", "a, b"}, {"Filters", "x>5"}}));

  // Times arrive in seconds and are shown in milliseconds: 0.002 becomes 2 and a latency of 0.5
  // becomes 500. A root without a name but with two children is labelled "query", and
  // operator_type serves as the label where operator_name is absent.
  Result<ExplainResult> profile = build_explain_result(
      R"({"latency": 0.5, "children": [{"operator_name": "A", "operator_timing": 0.002,
          "operator_cardinality": 3}, {"operator_type": "B"}]})",
      true);
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->plan.label, "query");
  ASSERT_EQ(profile->plan.children.size(), 2u);
  EXPECT_EQ(profile->plan.children[0].label, "A");
  EXPECT_EQ(profile->plan.children[0].actual_ms, std::optional<double>(2));
  EXPECT_EQ(profile->plan.children[0].actual_rows, std::optional<double>(3));
  EXPECT_EQ(profile->plan.children[1].label, "B");
  EXPECT_EQ(profile->execution_ms, std::optional<double>(500));

  // A nameless root with a single child is dropped, and the child becomes the top of the plan.
  Result<ExplainResult> single = build_explain_result(R"({"children": [{"name": "ONLY"}]})", true);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->plan.label, "ONLY");

  // Valid JSON without a node and text that is no JSON are told apart by their messages.
  Result<ExplainResult> empty = build_explain_result("[]", false);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "empty plan");
  Result<ExplainResult> garbage = build_explain_result("not json", false);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind, ErrorKind::internal);
  EXPECT_TRUE(garbage.error().message.starts_with("unreadable plan: "));
}

}  // namespace
}  // namespace cv::duckdb
