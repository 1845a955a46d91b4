// The set-up of a table data compare, checked before any row is read:
// which columns pair up between source and target, which form the row key,
// which are compared and which a sync may write. The plan fixes the column
// order of every row the merge and the sync statements handle: key columns
// first, in key order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/engine/records.hpp"
#include "core/error.hpp"
#include "core/records/compare_request.hpp"
#include "core/records/library.hpp"

namespace cv {

class SqlDialect;

// K: the key columns lead the plan's columns.
std::size_t plan_key_count(const ComparePlan& plan);
// Source and target names of the compared columns, in plan order.
std::vector<std::string> plan_source_columns(const ComparePlan& plan);
std::vector<std::string> plan_target_columns(const ComparePlan& plan);

// "integer", "bool", "number", "binary", "text", "time", "timestamp",
// "date", "json", or the lower-case base name of any other type.
std::string type_class(std::string_view declared_type);

// Checks the set-up; every failure is invalid_input (an internal one for a
// key column that lost its pair, which cannot happen with a sound plan).
Result<ComparePlan> build_compare_plan(const TableStructure& source, const SqlDialect& source_dialect,
                                       const TableStructure& target, const SqlDialect& target_dialect,
                                       const DataCompareOptions& options);

}  // namespace cv
