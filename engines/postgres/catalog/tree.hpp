// The explorer of PostgreSQL-family servers: the children of one tree node
// (databases, schemas, relations and groups, indexes and triggers, group
// members), the search of tables and views by name, and the schema model
// of a database or schema. Everything is read from the system catalogs at
// the moment of the call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/records.hpp"
#include "core/error.hpp"
#include "core/records/object_ref.hpp"
#include "engines/postgres/catalog/client.hpp"

namespace cv::postgres::catalog {

// The text that hides partitions in listings: by the pre-10 flag and, on
// older servers, the Greenplum family.
std::string_view partition_filter(ServerFamily family, bool legacy_server);

// The children of `parent` (none: the databases of the server).
Result<std::vector<ObjectNode>> list_tree_children(CatalogSource& source,
                                                   const std::optional<ObjectRef>& parent);

// Tables and views of the session's database whose names contain `text`,
// shortest names first.
Result<std::vector<ObjectNode>> search_relations(CatalogSource& source, std::string_view text,
                                                 std::uint32_t limit);

// The tables, columns and foreign keys of `database` (empty: the session's)
// or of one schema; capped at 2000 tables and 40000 columns.
Result<SchemaModel> read_schema_model(CatalogSource& source, std::string_view database,
                                      const std::optional<std::string>& schema);

}  // namespace cv::postgres::catalog
