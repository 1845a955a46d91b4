// DuckDB's JSON plans (EXPLAIN (FORMAT JSON)) and profiles (EXPLAIN
// (ANALYZE, FORMAT JSON)) as plan trees.
#pragma once

#include <string>
#include <string_view>

#include "core/engine/records.hpp"
#include "core/error.hpp"

namespace cv::duckdb {

// The statement trimmed, its trailing semicolons removed, in the EXPLAIN
// form of the analyze flag.
std::string explain_sql(std::string_view sql, bool analyze);

// The plan of the joined output text: a JSON array of operators without
// analyze, DuckDB's profile object with it. "unreadable plan: {}" when the
// text is no JSON, "empty plan" without an operator, both kind internal.
Result<ExplainResult> build_explain_result(std::string_view output, bool analyze);

}  // namespace cv::duckdb
