// The plan tree of SQLite's EXPLAIN QUERY PLAN rows, for local sessions and
// for rows that came from a remote SQLite server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/records.hpp"

namespace cv::sqlite {

// One output row: columns 0 (id), 1 (parent, 0 at the top) and 3 (detail).
struct PlanRow {
  std::int64_t id = 0;
  std::int64_t parent = 0;
  std::string detail;
};

// The tree and the indented text (two spaces per level, lines joined by
// "\n"). One top-level row is the plan itself; none or several hang below a
// "QUERY PLAN" node. Rows whose parent is no row never enter the tree and
// are indented one level in the text. Never fails, whatever the ids.
ExplainResult build_query_plan_tree(std::span<const PlanRow> rows);

// The node of one detail text: a head of capitals and "-" is the label and
// the rest the detail ("SCAN t"); any other text is the whole label.
PlanNode plan_node_of(std::string_view detail);

// "EXPLAIN QUERY PLAN {}" around the trimmed statement, its trailing
// semicolons removed.
std::string explain_query_plan_sql(std::string_view sql);

// "SQLite has no EXPLAIN ANALYZE. ...", kind unsupported.
AppError no_explain_analyze_error();

}  // namespace cv::sqlite
