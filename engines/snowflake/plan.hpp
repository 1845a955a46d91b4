// The tree of a Snowflake "EXPLAIN USING JSON" document, whose operations
// name their parents by id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/records.hpp"
#include "core/error.hpp"
#include "core/json/value.hpp"

namespace cv::snowflake {

inline constexpr int kMaxPlanDepth = 200;
// Operations that name each other as parents would otherwise grow the tree
// exponentially before the depth limit ends it.
inline constexpr std::size_t kMaxPlanNodes = 10'000;
inline constexpr std::string_view kPlanCutNote = "The plan was cut at 10,000 nodes.";

// A string's contents, an array's element texts joined with ", ", and the
// compact JSON of anything else.
std::string plan_value_text(const json::Value& value);

// The operation objects of "Operations", its arrays flattened in order.
std::vector<const json::Value*> plan_operations(const json::Value& document);

// The node of the first operation with this integer id and, below the depth
// limit, the operations naming it as parent; nothing when no operation has
// the id. A tree cut at kMaxPlanNodes says so in its root's props.
std::optional<PlanNode> build_plan_node(std::int64_t id, const std::vector<const json::Value*>& operations,
                                        int depth);

// The whole plan of a document: its single root, or a "query" node over the
// roots carrying "GlobalStats"; the raw text is the document indented.
Result<ExplainResult> read_plan(std::string_view text);

// Measured plans live in the vendor's web console, not behind EXPLAIN.
AppError analyze_refused();

}  // namespace cv::snowflake
