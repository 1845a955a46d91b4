// The structure of an Oracle table, view or materialized view read from the
// data dictionary: columns with their declared types, constraints, foreign
// keys, indexes, the row identity and the segment sizes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/catalog_rows.hpp"
#include "core/engine/records.hpp"
#include "engines/oracle/catalog_query.hpp"

namespace cv::oracle {

// The declared type from a row holding data type, length, precision and
// scale at positions 1 to 4 and char length and char-used at 10 and 11.
std::string oracle_type_text(const CatalogRow& row);

// Foreign keys matching `condition` (which starts after "AND "), one per
// owner and constraint name, columns in key order.
Result<std::vector<ForeignKeyInfo>> read_oracle_foreign_keys(Connection& connection, const std::string& database,
                                                             std::string_view condition, const CatalogBinds& binds);

Result<TableStructure> describe_oracle_object(Connection& connection, const ObjectRef& object);

}  // namespace cv::oracle
