// Query plans of shell statements: the explain reply turned into the
// engine-neutral plan tree. Pure over reply documents.
#pragma once

#include <optional>
#include <string>

#include "core/engine/records.hpp"
#include "engines/mongodb/value.hpp"

namespace cv::mongodb {

// The plan of a planner reply, an aggregation's stages or a sharded reply;
// none when the reply has no plan it knows.
std::optional<PlanNode> summarize_explain(const Document& reply, bool analyze);
// Relaxed Extended JSON, two spaces per level.
std::string raw_explain_text(const Document& reply);

}  // namespace cv::mongodb
