// Plan trees from EXPLAIN USING JSON documents.
#include "engines/snowflake/plan.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace cv::snowflake {
namespace {

// A failed read is recorded as a test failure and yields an empty node, so the caller's checks go
// on without touching a missing value.
PlanNode plan_of(std::string_view text) {
  auto result = read_plan(text);
  EXPECT_TRUE(result.has_value()) << text;
  return result ? result->plan : PlanNode{};
}

using Props = std::vector<std::pair<std::string, std::string>>;

// Members without the outer braces, so that tests can put others beside them. fmt inserts an
// argument as it stands, so only the braces of the format strings are doubled.
constexpr std::string_view kTwoOperations = R"("Operations":[[
  {"id":0,"operation":"Result"},
  {"id":1,"operation":"TableScan","objects":["DB.S.T"],"partitionsAssigned":3,"partitionsTotal":10,"parentOperators":[0]}
]])";

TEST(SnowflakePlan, OperationsHangBelowTheParentsTheyName) {
  const PlanNode root = plan_of(fmt::format("{{{}}}", kTwoOperations));
  EXPECT_EQ(root.label, "Result");
  ASSERT_EQ(root.children.size(), 1u);
  const PlanNode& scan = root.children[0];
  EXPECT_EQ(scan.label, "TableScan");
  EXPECT_EQ(scan.detail, "DB.S.T");
  EXPECT_EQ(scan.rows, 3.0);
  EXPECT_EQ(scan.cost, std::nullopt);
  // partitionsAssigned fills the row count and stays in the props as well, while id, objects,
  // operation and parentOperators are left out.
  EXPECT_EQ(scan.props, (Props{{"partitionsAssigned", "3"}, {"partitionsTotal", "10"}}));
  EXPECT_TRUE(scan.children.empty());

  const PlanNode stats = plan_of(fmt::format(R"({{"GlobalStats":{{"partitionsTotal":10}},{}}})", kTwoOperations));
  EXPECT_EQ(stats.label, "query");
  EXPECT_EQ(stats.props, (Props{{"partitionsTotal", "10"}}));
  ASSERT_EQ(stats.children.size(), 1u);
  EXPECT_EQ(stats.children[0].label, "Result");

  // An empty GlobalStats counts as none, so the single root is the plan itself.
  const PlanNode empty_stats = plan_of(fmt::format(R"({{"GlobalStats":{{}},{}}})", kTwoOperations));
  EXPECT_EQ(empty_stats.label, "Result");
}

TEST(SnowflakePlan, SeveralRootsGoBelowAQueryNodeInListOrder) {
  // The roots come from two groups and keep list order, not id order: 4 stands before 2. The float
  // id and the missing id name no operation, and the orphan has a parent list, so it is no root.
  const PlanNode root = plan_of(R"({"Operations":[[{"id":4,"operation":"A"}],[{"id":2,"operation":"B","parentOperators":[]},
    {"id":1.0,"operation":"float id"},{"operation":"no id"},{"id":3,"operation":"orphan","parentOperators":[99]}]]})");
  EXPECT_EQ(root.label, "query");
  ASSERT_EQ(root.children.size(), 2u);
  EXPECT_EQ(root.children[0].label, "A");
  EXPECT_EQ(root.children[1].label, "B");
  EXPECT_TRUE(plan_of(R"({"Operations":[]})").children.empty());
  EXPECT_EQ(plan_of("{}").label, "query");
}

TEST(SnowflakePlan, ValuesReadAsText) {
  struct Case {
    std::string json;
    std::string text;
  };
  const Case cases[] = {
      {R"("x")", "x"},         {R"(["A","B"])", "A, B"}, {"[]", ""},         {R"([1,["a",null]])", "1, a, null"},
      {"5", "5"},              {"1.5", "1.5"},           {"true", "true"},   {"null", "null"},
      {R"({"a":[1]})", R"({"a":[1]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(plan_value_text(*json::parse(c.json)), c.text) << c.json;

  // Without an "operation" member the label falls back to the word itself, and a non-string
  // "objects" is shown as its JSON text.
  const PlanNode node = plan_of(R"({"Operations":[[{"id":0,"objects":5,"partitionsAssigned":"7"}]]})");
  EXPECT_EQ(node.label, "operation");
  EXPECT_EQ(node.detail, "5");
  EXPECT_EQ(node.rows, std::nullopt);
  EXPECT_EQ(node.props, (Props{{"partitionsAssigned", "7"}}));
}

// Counts levels, so a leaf has depth 1.
std::size_t depth_of(const PlanNode& node) {
  std::size_t deepest = 0;
  for (const PlanNode& c : node.children) deepest = std::max(deepest, depth_of(c));
  return deepest + 1;
}

std::size_t count_of(const PlanNode& node) {
  std::size_t n = 1;
  for (const PlanNode& c : node.children) n += count_of(c);
  return n;
}

TEST(SnowflakePlan, CyclesStopAtTheDepthLimit) {
  // Operation 1 names itself as parent, so it repeats below itself. The root sits at depth 0 and
  // the loop fills depths 1 to 200, one node each, which makes 201 for both counts.
  const PlanNode root = plan_of(
      R"({"Operations":[[{"id":0,"operation":"Root"},{"id":1,"operation":"Loop","parentOperators":[0,1]}]]})");
  EXPECT_EQ(root.label, "Root");
  EXPECT_EQ(depth_of(root), static_cast<std::size_t>(kMaxPlanDepth) + 1);
  EXPECT_EQ(count_of(root), static_cast<std::size_t>(kMaxPlanDepth) + 1);
  EXPECT_TRUE(root.props.empty());

  // Operation 1 has only itself as parent, so nothing leads from the root to it.
  const PlanNode alone = plan_of(R"({"Operations":[[{"id":0,"operation":"Root"},{"id":1,"parentOperators":[1]}]]})");
  EXPECT_TRUE(alone.children.empty());

  // The document needs a name of its own because the pointers in `ops` lead into it.
  const auto doc = *json::parse(R"({"Operations":[[{"id":1,"parentOperators":[1]}]]})");
  const auto ops = plan_operations(doc);
  EXPECT_EQ(build_plan_node(7, ops, 0), std::nullopt);
  // The depths 195 to 200 hold one node each, hence six.
  EXPECT_EQ(count_of(*build_plan_node(1, ops, 195)), 6u);
}

TEST(SnowflakePlan, OperationsNamingEachOtherAreCutAtTheNodeLimit) {
  // Two operations below the root that each name both of them as parents
  // double at every level.
  const PlanNode root = plan_of(R"({"Operations":[[{"id":0,"operation":"Root"},
    {"id":1,"parentOperators":[0,1,2]},{"id":2,"parentOperators":[0,1,2]}]]})");
  // The count is exact because the limit is tested before a node is counted. The root has no props
  // but the note, since "id" and "operation" are not copied.
  EXPECT_EQ(count_of(root), kMaxPlanNodes);
  EXPECT_EQ(root.props, (Props{{"note", "The plan was cut at 10,000 nodes."}}));
}

TEST(SnowflakePlan, RawTextIsIndentedAndBadDocumentsAreRefused) {
  const auto result = read_plan(R"({"Operations":[[{"id":0}]]})");
  ASSERT_TRUE(result.has_value());
  // The line break and the two spaces show that the raw text was written anew with indentation, as
  // the input has neither.
  EXPECT_NE(result->raw.find("\n  \"Operations\""), std::string::npos) << result->raw;
  EXPECT_FALSE(result->analyzed);

  const auto bad = read_plan("{\"Operations\":");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, ErrorKind::internal);
  EXPECT_TRUE(bad.error().message.starts_with("unreadable plan: ")) << bad.error().message;

  const AppError refused = analyze_refused();
  EXPECT_EQ(refused.kind, ErrorKind::unsupported);
  EXPECT_EQ(refused.message, "Snowflake shows measured plans in the Query Profile of Snowsight, not through EXPLAIN.");
}

}  // namespace
}  // namespace cv::snowflake
