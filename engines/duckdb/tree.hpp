// The explorer's reads of a DuckDB catalog: the children of a tree node,
// the tables and views whose name contains a text, and a table's estimated
// row count. Databases (the opened one and every ATTACH) hold schemas;
// schemas hold tables, views and the "sequences" and "functions" groups.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/engine/records.hpp"
#include "core/error.hpp"
#include "engines/duckdb/catalog.hpp"

namespace cv::duckdb {

inline constexpr std::uint32_t kMaxSearchResults = 1000;

// The root: the databases, `current_database` first. A database: its
// schemas, main first, information_schema and pg_catalog hidden. A schema:
// its tables, its views, then the groups that have members. A table: its
// indexes. A group: its sequences or functions. Anything else: nothing.
Result<std::vector<ObjectNode>> read_children(CatalogExecutor& executor,
                                              const std::optional<ObjectRef>& parent,
                                              std::string_view current_database);

// Tables and views of every database whose name contains `text` (case
// ignored), shorter names first, at most min(limit, 1000).
Result<std::vector<ObjectNode>> search_catalog(CatalogExecutor& executor, std::string_view text,
                                               std::uint32_t limit);

// The table's stored row estimate; none for a view.
Result<ObjectSummary> read_object_summary(CatalogExecutor& executor, const ObjectRef& object);

}  // namespace cv::duckdb
