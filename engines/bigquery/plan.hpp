// BigQuery job stages as plan trees.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/records.hpp"
#include "core/json/value.hpp"

namespace cv::bigquery {

inline constexpr std::size_t kMaxPlanNodes = 10000;
inline constexpr unsigned kMaxPlanDepth = 100;

// A string's characters, or the compact JSON of any other value.
std::string value_text(const json::Value& value);
std::vector<std::pair<std::string, std::string>> stage_properties(const json::Value& stage);

// The node of the first stage whose id reads as `id`, with the stages it
// reads below it; `budget` counts the nodes still allowed and is spent as
// nodes are made.
std::optional<PlanNode> stage_plan_node(const std::string& id, std::span<const json::Value> stages,
                                        unsigned depth, std::size_t& budget);

// The plan of a dry run's job resource.
PlanNode dry_run_plan(const json::Value& statistics);
// The plan of a finished job's statistics.
ExplainResult measured_plan(const json::Value& statistics);

}  // namespace cv::bigquery
