// Plan trees from EXPLAIN QUERY PLAN rows.
#include "engines/sqlite/explain.hpp"

#include <gtest/gtest.h>

namespace cv::sqlite {
namespace {

// White space is trimmed once, before the semicolons are removed. In the second text the last
// semicolon goes, then the space behind the first one stops the removal, so "; " stays. A
// semicolon inside quotes is not the last character and is kept.
TEST(ExplainQueryPlanSql, OnlyTrailingSemicolonsGo) {
  EXPECT_EQ(explain_query_plan_sql("  SELECT 1;;  "), "EXPLAIN QUERY PLAN SELECT 1");
  EXPECT_EQ(explain_query_plan_sql("SELECT 1; ;"), "EXPLAIN QUERY PLAN SELECT 1; ");
  EXPECT_EQ(explain_query_plan_sql("SELECT ';'"), "EXPLAIN QUERY PLAN SELECT ';'");
}

TEST(PlanNodeOf, HeadWordsOfCapitalsBecomeLabels) {
  struct Case {
    const char* detail;
    const char* label;
    std::optional<std::string> rest;
  };
  // Only the text before the first space decides. "2" is no word of capitals, so "2 rows" stays
  // whole. With a leading space the head is empty, which passes the check for capitals and gives
  // an empty label. A rest of only spaces counts as no detail.
  const Case cases[] = {
      {"SCAN t", "SCAN", "t"},
      {"USE TEMP B-TREE FOR ORDER BY", "USE", "TEMP B-TREE FOR ORDER BY"},
      {"CO-ROUTINE sub", "CO-ROUTINE", "sub"},
      {"SCAN", "SCAN", std::nullopt},
      {"SCAN  ", "SCAN", std::nullopt},
      {"scan t", "scan t", std::nullopt},
      {"2 rows", "2 rows", std::nullopt},
      {" leading space", "", "leading space"},
      {"", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    const PlanNode node = plan_node_of(c.detail);
    EXPECT_EQ(node.label, c.label);
    EXPECT_EQ(node.detail, c.rest);
    EXPECT_TRUE(node.props.empty());
    EXPECT_FALSE(node.cost.has_value());
  }
}

TEST(BuildQueryPlanTree, OneRootIsThePlan) {
  const PlanRow rows[] = {{2, 0, "SCAN t"}};
  const ExplainResult result = build_query_plan_tree(rows);
  EXPECT_EQ(result.plan.label, "SCAN");
  EXPECT_EQ(result.plan.detail, "t");
  EXPECT_TRUE(result.plan.children.empty());
  EXPECT_EQ(result.raw, "SCAN t");
  EXPECT_FALSE(result.analyzed);
  EXPECT_FALSE(result.planning_ms.has_value());
  EXPECT_FALSE(result.execution_ms.has_value());
}

TEST(BuildQueryPlanTree, SeveralRootsHangBelowQueryPlan) {
  // Both rows have parent 0. The extra "QUERY PLAN" node exists only in the tree; the raw text has
  // no line for it.
  const PlanRow rows[] = {{3, 0, "SCAN a"}, {5, 0, "SEARCH b USING INDEX ib (y=?)"}};
  const ExplainResult result = build_query_plan_tree(rows);
  EXPECT_EQ(result.plan.label, "QUERY PLAN");
  EXPECT_EQ(result.plan.detail, std::nullopt);
  ASSERT_EQ(result.plan.children.size(), 2u);
  EXPECT_EQ(result.plan.children[0].label, "SCAN");
  EXPECT_EQ(result.plan.children[0].detail, "a");
  EXPECT_EQ(result.plan.children[1].label, "SEARCH");
  EXPECT_EQ(result.plan.children[1].detail, "b USING INDEX ib (y=?)");
  EXPECT_EQ(result.raw, "SCAN a\nSEARCH b USING INDEX ib (y=?)");
}

TEST(BuildQueryPlanTree, NestingAndIndentation) {
  // Each row is id, parent, detail. C goes from parent 4 to 2 to 0, two steps, so it is indented
  // by four spaces. B and D share parent 2 and keep their row order.
  const PlanRow rows[] = {{2, 0, "A"}, {4, 2, "B"}, {6, 4, "C"}, {7, 2, "D"}};
  const ExplainResult result = build_query_plan_tree(rows);
  EXPECT_EQ(result.raw, "A\n  B\n    C\n  D");
  EXPECT_EQ(result.plan.label, "A");
  ASSERT_EQ(result.plan.children.size(), 2u);
  EXPECT_EQ(result.plan.children[0].label, "B");
  ASSERT_EQ(result.plan.children[0].children.size(), 1u);
  EXPECT_EQ(result.plan.children[0].children[0].label, "C");
  EXPECT_EQ(result.plan.children[1].label, "D");
}

TEST(BuildQueryPlanTree, OrphansStayOutOfTheTreeButNotTheText) {
  // No row has id 7. The text walk counts a level before it looks the parent up, so X gets one
  // level, two spaces. The tree is built from parent 0 downwards and never asks for 7.
  const PlanRow rows[] = {{2, 0, "SCAN t"}, {9, 7, "X"}};
  const ExplainResult result = build_query_plan_tree(rows);
  EXPECT_EQ(result.raw, "SCAN t\n  X");
  EXPECT_EQ(result.plan.label, "SCAN");
  EXPECT_TRUE(result.plan.children.empty());
}

TEST(BuildQueryPlanTree, NoRows) {
  // Zero roots take the same path as several, so the plan is an empty "QUERY PLAN" node.
  const ExplainResult result = build_query_plan_tree({});
  EXPECT_EQ(result.raw, "");
  EXPECT_EQ(result.plan.label, "QUERY PLAN");
  EXPECT_TRUE(result.plan.children.empty());
}

// Rows from a remote server may point at each other; the walk still ends
// and such rows never reach the tree.
TEST(BuildQueryPlanTree, ParentLoopsEnd) {
  // X and Y are each other's parent and Z is its own. The text walk stops after as many steps as
  // there are rows, here 4, which gives 4 levels or 8 spaces. None of the three can be reached
  // from parent 0, so SCAN t is the only root.
  const PlanRow rows[] = {{1, 2, "X"}, {2, 1, "Y"}, {3, 3, "Z"}, {4, 0, "SCAN t"}};
  const ExplainResult result = build_query_plan_tree(rows);
  EXPECT_EQ(result.plan.label, "SCAN");
  EXPECT_TRUE(result.plan.children.empty());
  EXPECT_EQ(result.raw, std::string(8, ' ') + "X\n" + std::string(8, ' ') + "Y\n" +
                            std::string(8, ' ') + "Z\nSCAN t");
}

}  // namespace
}  // namespace cv::sqlite
