// SQL Server's showplan XML as the plan tree the explain command shows: one
// node per operator (RelOp) with its estimates, the measured rows, runs and
// times of an actual plan, the object and index it reads and its predicates.
#pragma once

#include <string>
#include <string_view>

#include "core/engine/records.hpp"
#include "core/error.hpp"

namespace cv::sqlserver {

// Operators nested deeper than this make the document unreadable: the server
// itself refuses plans far shallower, and the tree is walked recursively.
inline constexpr std::size_t kMaxPlanDepth = 1000;

// The plan of a showplan document, read in one pass without building a
// document tree. `raw` keeps the text as given; `analyzed` is the caller's
// flag. A document without statements and operators answers an empty plan
// node (empty label, no children). An XML fault answers kind internal,
// "unreadable plan: {}" with the XML reader's description.
Result<ExplainResult> parse_showplan_xml(std::string xml, bool analyzed);

// A Schema, Table or Index attribute without the brackets at its ends:
// "[dbo]" reads as dbo.
std::string_view showplan_name_attribute(std::string_view value);

}  // namespace cv::sqlserver
