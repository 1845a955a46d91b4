// Validation replies and search profiles as plan trees.
#include "engines/elasticsearch/plans.hpp"

#include <gtest/gtest.h>
#include "engines/elasticsearch/test_json.hpp"

namespace cv::elasticsearch {
namespace {

// Covers both outcomes: a valid reply becomes a root with one node per explanation, a refused one
// becomes an invalid_input error.
TEST(ValidationPlan, IndexNodesOrTheClustersError) {
  Result<ExplainResult> plan = validation_plan(parse(
      R"({"valid":true,"explanations":[{"index":"orders","valid":true,"explanation":"+status:paid"},{"valid":true}]})"));
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(plan->plan.label, "Query");
  EXPECT_EQ(plan->plan.detail, "not run");
  ASSERT_EQ(plan->plan.children.size(), 2u);
  EXPECT_EQ(plan->plan.children[0].detail, "orders");
  EXPECT_EQ(plan->plan.children[0].props,
            (std::vector<std::pair<std::string, std::string>>{{"Lucene query", "+status:paid"}}));
  // The second explanation names no index; it still gets its node, only without a detail.
  EXPECT_FALSE(plan->plan.children[1].detail);
  // A validation does not run the query, so the plan must not claim measured figures.
  EXPECT_FALSE(plan->analyzed);
  EXPECT_NE(plan->raw.find("\n  \"valid\": true"), std::string::npos);

  // In the first case the error stands in the second explanation, so the search has to go past the
  // one without it. The second case has no explanations and falls back to the fixed message.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"valid":false,"explanations":[{"index":"o","valid":false},{"index":"o","error":"unknown query [x]"}]})",
       "unknown query [x]"},
      {R"({"valid":false})", "The query is not valid."},
  };
  for (const auto& [body, message] : refused) {
    Result<ExplainResult> failed = validation_plan(parse(body));
    ASSERT_FALSE(failed) << body;
    EXPECT_EQ(failed.error().kind, ErrorKind::invalid_input);
    EXPECT_EQ(failed.error().message, message);
  }
  // Without a "valid" member the reply is not a refusal, and an empty list still makes a plan.
  EXPECT_TRUE(validation_plan(parse(R"({"explanations":[]})")));
}

// The first shard has one node of each kind, two of them with a nested child; the second has only
// a query without type or time, to check the fallbacks.
TEST(ProfilePlan, SearchShardsQueriesCollectorsAndAggregations) {
  Result<ExplainResult> plan = profile_plan(parse(R"({"took":8,"hits":{"total":{"value":120}},"profile":{"shards":[
      {"id":"[n][orders][0]","searches":[{"query":[{"type":"BooleanQuery","description":"+a","time_in_nanos":2500000,
        "children":[{"type":"TermQuery","time_in_nanos":1000}]}],
        "collector":[{"name":"TopDocs","reason":"search_top_hits","time_in_nanos":500000,"children":[{"name":"Inner"}]}]}],
       "aggregations":[{"type":"TermsAggregator","time_in_nanos":1000000}]},
      {"searches":[{"query":[{"description":"untyped"}]}]}]}})"));
  ASSERT_TRUE(plan) << plan.error().message;
  const PlanNode& root = plan->plan;
  EXPECT_EQ(root.label, "Search");
  EXPECT_EQ(root.detail, "2 shard(s)");
  EXPECT_EQ(root.actual_ms, 8.0);
  EXPECT_EQ(root.actual_rows, 120.0);
  // Equal to "took", while the first shard alone sums to 4 ms: the two figures come from different
  // places.
  EXPECT_EQ(plan->execution_ms, 8.0);
  EXPECT_TRUE(plan->analyzed);
  ASSERT_EQ(root.children.size(), 2u);
  const PlanNode& shard = root.children[0];
  EXPECT_EQ(shard.detail, "[n][orders][0]");
  ASSERT_EQ(shard.children.size(), 3u);
  EXPECT_EQ(shard.children[0].label, "BooleanQuery");
  EXPECT_EQ(shard.children[0].children[0].label, "TermQuery");
  EXPECT_EQ(shard.children[1].label, "Collector: TopDocs");
  EXPECT_EQ(shard.children[1].children[0].label, "Collector: Inner");
  // The reason is appended last, so it is looked for at the end of the properties.
  EXPECT_EQ(shard.children[1].props.back(), (std::pair<std::string, std::string>{"reason", "search_top_hits"}));
  EXPECT_EQ(shard.children[2].label, "Aggregation: TermsAggregator");
  // 2.5 + 0.5 + 1.0 from the direct children; the nested TermQuery's 0.001 ms must not be added
  // again.
  EXPECT_DOUBLE_EQ(*shard.actual_ms, 4.0);
  EXPECT_EQ(root.children[1].children[0].label, "?");
  // Its only child has no time, so the sum is 0 and not unset.
  EXPECT_EQ(root.children[1].actual_ms, 0.0);
  EXPECT_FALSE(root.children[1].detail);
  // The raw text begins with the shards, which shows that it holds the profile alone and not the
  // whole reply.
  EXPECT_TRUE(plan->raw.starts_with("{\n  \"shards\": ["));
}

// Three ways to lack a profile: no such member, shards that are an object instead of an array, and
// a reply that is not an object at all.
TEST(ProfilePlan, AReplyWithoutProfileIsRefused) {
  for (const char* body : {R"({"took":1})", R"({"profile":{"shards":{}}})", "[]"}) {
    Result<ExplainResult> plan = profile_plan(parse(body));
    ASSERT_FALSE(plan) << body;
    EXPECT_EQ(plan.error().message, "the response has no profile");
    EXPECT_EQ(plan.error().kind, ErrorKind::internal);
  }
}

// Only "score" and "match" survive: the others are a counter, a zero, a number given as text and a
// negative. The 42 ns of "match" stay listed although they round to 0.000.
TEST(BreakdownProps, TimingsInMillisecondsWithoutCountersOrZeros) {
  EXPECT_EQ(breakdown_props(parse(R"({"score":1234567,"score_count":5,"advance":0,"match":42,"x":"7","neg":-3})")),
            (std::vector<std::pair<std::string, std::string>>{{"score", "1.235 ms"}, {"match", "0.000 ms"}}));
  EXPECT_TRUE(breakdown_props(parse("[1]")).empty());
}

}  // namespace
}  // namespace cv::elasticsearch
