// Dry-run nodes and job stage trees.
#include "engines/bigquery/plan.hpp"

#include <gtest/gtest.h>

namespace cv::bigquery {
namespace {

// Text that does not parse is recorded as a failure but does not stop the test: the caller goes on
// with a default value. ADD_FAILURE is used because the fatal ASSERT macros only work in functions
// returning void.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  if (!v) ADD_FAILURE() << text;
  return v ? *v : json::Value();
}

std::size_t count_nodes(const PlanNode& node) {
  std::size_t n = 1;
  for (const PlanNode& child : node.children) n += count_nodes(child);
  return n;
}

// A node without children has depth 1, so the result counts levels with the root as the first.
std::size_t depth_of(const PlanNode& node) {
  std::size_t deepest = 0;
  for (const PlanNode& child : node.children) deepest = std::max(deepest, depth_of(child));
  return deepest + 1;
}

TEST(BigQueryPlans, DryRunNodes) {
  const PlanNode select = dry_run_plan(parsed(R"({"query": {"statementType": "SELECT",
      "totalBytesProcessed": "1536", "totalBytesProcessedAccuracy": "PRECISE",
      "referencedTables": [{"projectId": "p", "datasetId": "d", "tableId": "t"}, {"datasetId": "d", "tableId": "u"}, {}]}})"));
  EXPECT_EQ(select.label, "SELECT (dry run)");
  EXPECT_EQ(select.detail, "BigQuery: 1.5 KiB processed.");
  EXPECT_EQ(select.props, (std::vector<std::pair<std::string, std::string>>{
                              {"Bytes processed (estimate)", "1536 (1.5 KiB)"},
                              {"totalBytesProcessedAccuracy", "PRECISE"},
                              {"statementType", "SELECT"}}));
  // The third reference is an empty object and still gets its own child, with an empty detail.
  ASSERT_EQ(select.children.size(), 3u);
  EXPECT_EQ(select.children[0].label, "Read table");
  EXPECT_EQ(select.children[0].detail, "p.d.t");
  EXPECT_EQ(select.children[1].detail, "d.u");
  EXPECT_EQ(select.children[2].detail, "");

  // Without a `query` object the byte count beside it is not picked up: the label falls back to
  // QUERY, and detail and properties stay unset.
  const PlanNode bare = dry_run_plan(parsed(R"({"totalBytesProcessed": "5"})"));
  EXPECT_EQ(bare.label, "QUERY (dry run)");
  EXPECT_FALSE(bare.detail);
  EXPECT_TRUE(bare.props.empty());
  EXPECT_TRUE(bare.children.empty());
}

TEST(BigQueryPlans, StagesBecomeATreeUnderTheLastStage) {
  const ExplainResult plan = measured_plan(parsed(R"({"startTime": "1000", "endTime": "1600",
      "query": {"totalBytesProcessed": "2048", "queryPlan": [
        {"id": "0", "name": "S00: Input", "startMs": "1000", "endMs": "1250", "recordsWritten": "3",
         "status": "COMPLETE", "slotMs": 12,
         "steps": [{"kind": "READ", "substeps": ["$1:a", "FROM t"]}, {"kind": "WRITE"}]},
        {"id": "1", "inputStages": ["0"], "startMs": "10", "endMs": "5"}]}})"));
  EXPECT_TRUE(plan.analyzed);
  // 1600 - 1000 from the job's own times, not a sum over stages.
  EXPECT_EQ(plan.execution_ms, 600.0);
  EXPECT_EQ(plan.plan.label, "stage");
  // This stage ends before it starts (5 against 10), and the time reads as 0 instead of -5.
  EXPECT_EQ(plan.plan.actual_ms, 0.0);
  EXPECT_EQ(plan.plan.props.front(), (std::pair<std::string, std::string>{"job", "BigQuery: 2.0 KiB processed."}));
  ASSERT_EQ(plan.plan.children.size(), 1u);
  const PlanNode& input = plan.plan.children[0];
  EXPECT_EQ(input.label, "S00: Input");
  // Only the first substep of a step is shown, so "FROM t" is left out; a step with no substeps
  // shows its kind alone.
  EXPECT_EQ(input.detail, "READ $1:a \u2192 WRITE");
  EXPECT_EQ(input.actual_ms, 250.0);
  EXPECT_EQ(input.actual_rows, 3.0);
  EXPECT_EQ(input.props, (std::vector<std::pair<std::string, std::string>>{
                             {"status", "COMPLETE"}, {"recordsWritten", "3"}, {"slotMs", "12"}}));
  EXPECT_NE(plan.raw.find("\n  \"query\""), std::string::npos);

  for (const char* statistics : {R"({"query": {}})", R"({"query": {"queryPlan": "not a list"}})", R"({"query": {"queryPlan": []}})"}) {
    const ExplainResult none = measured_plan(parsed(statistics));
    EXPECT_EQ(none.plan.detail, "BigQuery returned no stages for this job.") << statistics;
    EXPECT_FALSE(none.execution_ms);
  }
}

TEST(BigQueryPlans, CirclesStopAtTheDepthLimitAndWideGraphsAtTheNodeLimit) {
  const ExplainResult circle = measured_plan(parsed(R"({"query": {"queryPlan": [
      {"id": "a", "inputStages": ["b"]}, {"id": "b", "inputStages": ["a"]}]}})"));
  // One level more than kMaxPlanDepth, because the root stands at depth 0 and the stages go on
  // down to depth 100.
  EXPECT_EQ(depth_of(circle.plan), 101u);
  // The circle makes a single chain of 101 nodes, far under the node limit, and the cut by depth
  // leaves no note.
  EXPECT_TRUE(circle.plan.props.empty());

  // Two stages listing each other twice double at every level.
  const ExplainResult wide = measured_plan(parsed(R"({"query": {"queryPlan": [
      {"id": "a", "inputStages": ["b", "b"]}, {"id": "b", "inputStages": ["a", "a"]}]}})"));
  // Level by level the tree holds 1, 3, 7 nodes and so on, 16383 after 14 levels, so the node
  // limit is met long before the depth limit. The root counts towards it.
  EXPECT_EQ(count_nodes(wide.plan), kMaxPlanNodes);
  ASSERT_FALSE(wide.plan.props.empty());
  EXPECT_EQ(wide.plan.props.front(), (std::pair<std::string, std::string>{"note", "The plan was cut at 10,000 nodes."}));
}

}  // namespace
}  // namespace cv::bigquery
