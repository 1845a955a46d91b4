// Neo4j query plans as the shared plan tree, and update counters as the
// statement's summary and affected count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/engine/records.hpp"
#include "core/json/value.hpp"

namespace cv::neo4j {

// `profiled`: the plan came from PROFILE, so it carries measured figures.
PlanNode plan_node_from_json(const json::Value& plan, bool profiled);

// An argument's text, read through "_value" when tagged; none for null.
std::optional<std::string> plan_argument_text(const json::Value& arguments, std::string_view key);

// "3 nodes created, 6 properties set"; none when nothing counted.
std::optional<std::string> counters_summary(const std::optional<json::Value>& counters);
// Nodes, relationships, properties and system updates changed; none when
// the server says the statement changed nothing.
std::optional<std::uint64_t> counters_affected(const std::optional<json::Value>& counters);

}  // namespace cv::neo4j
