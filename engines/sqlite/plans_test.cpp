// Query plans of a live session.
#include <gtest/gtest.h>

#include "engines/sqlite/session.hpp"
#include "engines/sqlite/test_util.hpp"

namespace cv::sqlite {
namespace {

using testing::TempDirTest;

// Checks what explain returns from a live session: the plan tree with its raw text, and the errors
// for requests it refuses. SetUp gives each test a new session whose only index is on b(y), so the
// expected join plan scans a and searches b. No table has rows until a test inserts one.
class PlansTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    session_ = session_with(
        "CREATE TABLE a(x INTEGER, y INTEGER); CREATE TABLE b(y INTEGER, z);"
        "CREATE INDEX ib ON b(y);");
    ASSERT_TRUE(session_);
  }
  std::shared_ptr<SqliteSession> session_;
};

TEST_F(PlansTest, PlansAJoinWithoutRunningIt) {
  // The two trailing semicolons must not count as a second statement, unlike the second SELECT in
  // Refusals.
  Result<ExplainResult> plan = session_->explain(
      "SELECT * FROM a JOIN b ON a.y = b.y WHERE a.x = ?1;;", testing::texts({"1"}), false, 5);
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_FALSE(plan->analyzed);
  EXPECT_EQ(plan->plan.label, "QUERY PLAN");
  // Two top-level plan rows need a common parent, the QUERY PLAN root; a plan of one row, as
  // below, is its own root.
  ASSERT_EQ(plan->plan.children.size(), 2u);
  EXPECT_EQ(plan->plan.children[0].label, "SCAN");
  EXPECT_EQ(plan->plan.children[0].detail, "a");
  EXPECT_EQ(plan->plan.children[1].label, "SEARCH");
  EXPECT_EQ(plan->plan.children[1].detail, "b USING INDEX ib (y=?)");
  EXPECT_EQ(plan->raw, "SCAN a\nSEARCH b USING INDEX ib (y=?)");

  Result<ExplainResult> single = session_->explain("SELECT * FROM a", {}, false, 0);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->plan.label, "SCAN");
  EXPECT_EQ(single->plan.detail, "a");

  // Explaining a write changes nothing.
  ASSERT_TRUE(session_->explain("DELETE FROM b", {}, false, 0));
  ASSERT_TRUE(session_->execute("INSERT INTO b VALUES (1, 2)", {}, 1, 0));
  ASSERT_TRUE(session_->explain("DELETE FROM b", {}, false, 0));
  // The row inserted above is still there, so the DELETE explained after it was planned and did
  // not run.
  EXPECT_EQ(session_->query_page("main", "SELECT count(*) FROM b", {}, {})->rows[0][0],
            Cell::number("1"));
}

TEST_F(PlansTest, Refusals) {
  Result<ExplainResult> analyze = session_->explain("SELECT 1", {}, true, 0);
  ASSERT_FALSE(analyze);
  EXPECT_EQ(analyze.error().kind, ErrorKind::unsupported);
  EXPECT_EQ(analyze.error().message,
            "SQLite has no EXPLAIN ANALYZE. Run the query to see its time, or use Explain for the "
            "plan.");

  Result<ExplainResult> two = session_->explain("SELECT 1; SELECT 2", {}, false, 0);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(two.error().message, "Multiple statements provided");

  Result<ExplainResult> missing = session_->explain("SELECT * FROM nowhere", {}, false, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
  EXPECT_EQ(missing.error().action, "Check the name and its database.");

  Result<ExplainResult> params = session_->explain("SELECT ?1, ?2", testing::texts({"1"}), false, 0);
  // The text uses ?2, so it needs two values and gets one; the count must match exactly.
  ASSERT_FALSE(params);
  EXPECT_EQ(params.error().message, "Wrong number of parameters passed to query. Got 1, needed 2");
}

}  // namespace
}  // namespace cv::sqlite
