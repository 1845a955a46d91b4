// Explorer nodes, foreign keys and the missing-object error built from
// Snowflake catalog rows.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/records.hpp"
#include "core/error.hpp"

namespace cv::snowflake {

using CatalogRow = std::vector<std::optional<std::string>>;

// A row of TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE, ROW_COUNT, COMMENT.
ObjectNode table_row_node(std::string_view database, const CatalogRow& row);

// The rows of one foreign key of a SHOW ... KEYS result, with its column
// names; at least one row.
struct KeyRowGroup {
  std::vector<std::string> column_names;
  std::vector<CatalogRow> rows;
};
std::vector<ForeignKeyInfo> foreign_keys_from_rows(std::string_view database,
                                                   const std::vector<KeyRowGroup>& groups);

AppError object_gone_error(const ObjectRef& ref);

}  // namespace cv::snowflake
