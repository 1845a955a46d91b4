// Neo4j plans as plan trees and counters as summaries and affected counts.
#include "engines/neo4j/plans.hpp"

#include <gtest/gtest.h>

namespace cv::neo4j {
namespace {

json::Value parsed(std::string_view text) { return *json::parse(text); }

TEST(Neo4jPlans, ProfiledNodesCarryMeasuredFigures) {
  const json::Value plan = parsed(R"({
      "operatorType":"NodeByLabelScan@neo4j",
      "arguments":{"Details":"n:Person","EstimatedRows":12.5,"Memory":{"$type":"Integer","_value":1024},
                   "Order":null,"batch-size":128},
      "identifiers":["n",3,"m"],
      "dbHits":11,"pageCacheHits":2.0,"pageCacheMisses":0,"time":2500000,"records":7,
      "children":[{"operatorType":"Argument","time":0},4]})");
  const PlanNode profiled = plan_node_from_json(plan, true);
  EXPECT_EQ(profiled.label, "NodeByLabelScan");
  EXPECT_EQ(profiled.detail, "n:Person");
  EXPECT_EQ(profiled.rows, 12.5);
  EXPECT_EQ(profiled.cost, 11.0);
  EXPECT_EQ(profiled.actual_ms, 2.5);
  EXPECT_EQ(profiled.actual_rows, 7.0);
  EXPECT_EQ(profiled.loops, std::nullopt);
  const std::vector<std::pair<std::string, std::string>> props = {
      {"DB hits", "11"}, {"Page cache hits", "2"}, {"Page cache misses", "0"},
      {"Memory", "1024"}, {"batch-size", "128"}, {"Identifiers", "n, m"}};
  EXPECT_EQ(profiled.props, props);
  ASSERT_EQ(profiled.children.size(), 2u);
  EXPECT_EQ(profiled.children[0].label, "Argument");
  EXPECT_EQ(profiled.children[0].actual_ms, std::nullopt);
  EXPECT_EQ(profiled.children[1].label, "Operator");

  const PlanNode explained = plan_node_from_json(plan, false);
  EXPECT_EQ(explained.cost, std::nullopt);
  EXPECT_EQ(explained.actual_ms, std::nullopt);
  EXPECT_EQ(explained.actual_rows, std::nullopt);
  EXPECT_EQ(explained.props.front().first, "Memory");
}

TEST(Neo4jPlans, OperatorNamesAndEstimatesFallBack) {
  struct Case {
    std::string plan;
    std::string label;
    std::optional<double> rows;
  };
  const Case cases[] = {
      {R"({"operatorType":"ProduceResults"})", "ProduceResults", std::nullopt},
      {R"({"operatorType":7})", "Operator", std::nullopt},
      {R"({"arguments":{"EstimatedRows":"many"}})", "Operator", std::nullopt},
      {R"({"arguments":{"EstimatedRows":"3"}})", "Operator", 3.0},
      {R"({"arguments":{"EstimatedRows":"nan"}})", "Operator", std::nullopt},
      {R"({"arguments":{"EstimatedRows":"inf"}})", "Operator", std::nullopt},
      {R"({"arguments":{"EstimatedRows":"-Infinity"}})", "Operator", std::nullopt},
      {"[]", "Operator", std::nullopt},
  };
  for (const Case& c : cases) {
    const PlanNode node = plan_node_from_json(parsed(c.plan), false);
    EXPECT_EQ(node.label, c.label) << c.plan;
    EXPECT_EQ(node.rows, c.rows) << c.plan;
  }
  EXPECT_EQ(plan_node_from_json(parsed(R"({"identifiers":[1]})"), false).props,
            (std::vector<std::pair<std::string, std::string>>{{"Identifiers", ""}}));
  EXPECT_EQ(plan_argument_text(parsed(R"({"a":{"x":1}})"), "a"), R"({"x":1})");
  EXPECT_EQ(plan_argument_text(parsed(R"({"a":{"_value":null}})"), "a"), std::nullopt);
}

TEST(Neo4jPlans, CountersGiveSummaryAndAffectedCount) {
  struct Case {
    std::string counters;
    std::optional<std::string> summary;
    std::optional<std::uint64_t> affected;
  };
  const Case cases[] = {
      {R"({"containsUpdates":true,"nodesCreated":3,"propertiesSet":6,"labelsAdded":3})",
       "3 nodes created, 6 properties set, 3 labels added", 9},
      {R"({"containsUpdates":false,"nodesCreated":2})", "2 nodes created", std::nullopt},
      {R"({"containsSystemUpdates":true,"systemUpdates":1})", "1 system update", 1},
      {R"({"containsUpdates":true,"nodesCreated":0,"propertiesSet":0})", std::nullopt, 0},
      {R"({"containsUpdates":true,"nodesDeleted":-1,"propertiesSet":1.5,"relationshipsCreated":2})",
       "2 relationships created", 2},
      {R"({"containsUpdates":"true","nodesCreated":1})", "1 node created", std::nullopt},
      {"3", std::nullopt, std::nullopt},
      // Counts past 64 bits in sum stop at the largest count rather than wrap.
      {R"({"containsUpdates":true,"nodesCreated":18446744073709551615,"nodesDeleted":1})",
       "18446744073709551615 nodes created, 1 node deleted", UINT64_MAX},
      {R"({"containsUpdates":true,"nodesCreated":9223372036854775808,"propertiesSet":9223372036854775808})",
       "9223372036854775808 nodes created, 9223372036854775808 properties set", UINT64_MAX},
  };
  for (const Case& c : cases) {
    const std::optional<json::Value> counters = parsed(c.counters);
    EXPECT_EQ(counters_summary(counters), c.summary) << c.counters;
    EXPECT_EQ(counters_affected(counters), c.affected) << c.counters;
  }
  EXPECT_EQ(counters_summary(std::nullopt), std::nullopt);
  EXPECT_EQ(counters_affected(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace cv::neo4j
