// Query plans of searches: the cluster's validation with explanation as a
// plan of rewritten queries per index, and a search profile as a tree of
// timed nodes (search, shards, queries, collectors, aggregations).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/records.hpp"
#include "core/error.hpp"
#include "core/json/value.hpp"

namespace cv::elasticsearch {

// The plan of a validation reply; fails (invalid_input) with the first
// explanation's error when the cluster says the query is not valid.
Result<ExplainResult> validation_plan(const json::Value& reply);
// The plan of a profiled search reply; fails (internal) without a profile.
Result<ExplainResult> profile_plan(const json::Value& reply);

PlanNode profile_plan_node(const json::Value& node, std::string_view name_member, std::string_view prefix);
// The non-zero timings of a breakdown in milliseconds, counters left out.
std::vector<std::pair<std::string, std::string>> breakdown_props(const json::Value& breakdown);

}  // namespace cv::elasticsearch
