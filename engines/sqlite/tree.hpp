// The explorer's reads of a SQLite catalog: the children of a tree node, the
// tables and views whose name contains a text, and a table's estimated row
// count. A schema ("main", "temp", an attachment) is a node of kind database
// and travels in ObjectRef::database; ObjectRef::schema stays absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/engine/records.hpp"
#include "core/error.hpp"
#include "engines/sqlite/catalog.hpp"

namespace cv::sqlite {

// Every schema can list at most this many search results.
inline constexpr std::uint32_t kSearchLimitPerSchema = 1000;

// The root (no parent): the schemas. A database: its tables, then its views,
// each by name. A table: its own indexes, then its triggers (the automatic
// indexes of PRIMARY KEY and UNIQUE left out). Anything else: nothing.
Result<std::vector<ObjectNode>> read_children(CatalogExecutor& executor,
                                              const std::optional<ObjectRef>& parent);

// Tables and views whose name contains `text` (LIKE, ASCII case ignored),
// schema after schema, shorter names first, at most 1000 per schema and
// `limit` in all.
Result<std::vector<ObjectNode>> search_catalog(CatalogExecutor& executor, std::string_view text,
                                               std::uint32_t limit);

// The object's estimated row count from sqlite_stat1. Never fails.
ObjectSummary read_object_summary(CatalogExecutor& executor, const ObjectRef& object);

}  // namespace cv::sqlite
