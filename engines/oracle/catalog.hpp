// The explorer side of an Oracle session: the object tree one level at a
// time, the search of relations by name, summaries, structures and
// definitions. Each call runs as one catalog task on a catalog connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog_rows.hpp"
#include "core/engine/records.hpp"
#include "engines/oracle/session.hpp"

namespace cv::oracle {

inline constexpr std::string_view kSchemaFilter = "(u.oracle_maintained = 'N' OR u.username = USER)";

ObjectKind oracle_object_kind(std::string_view type_text);
AppError schema_required_error();
// "{} no longer exists." with the object's qualified name.
AppError oracle_object_gone_error(const ObjectRef& object);
// The dictionary's kind, row estimate and comment of a table, view or
// materialized view.
struct RelationSummary {
  ObjectKind kind = ObjectKind::table;
  ObjectSummary summary;
};
Result<RelationSummary> read_object_summary(Connection& connection, const ObjectRef& object);
ObjectNode relation_node(const CatalogRow& row, const std::string& database);
// The relation listing with `table_expression` in its FROM clause; callers
// append conditions starting with " AND".
std::string relation_listing(std::string_view table_expression);
// Unicode lower case of UTF-8 text.
std::string unicode_lower(std::string_view text);

Result<std::vector<ObjectNode>> oracle_list_children(OracleSession& session, const std::optional<ObjectRef>& parent);
Result<std::vector<ObjectNode>> oracle_search_objects(OracleSession& session, std::string_view text,
                                                      std::uint32_t limit);
Result<ObjectSummary> oracle_object_summary(OracleSession& session, const ObjectRef& object);
Result<TableStructure> oracle_describe_object(OracleSession& session, const ObjectRef& object);
Result<std::string> oracle_object_definition(OracleSession& session, const ObjectRef& object);
// Every table, view and materialized view of the schema (the connected
// user's when none) with its columns, and the schema's foreign keys.
// Foreign keys both ways, recorded dependencies both ways and triggers of a
// table, view or materialized view; empty lists for other kinds.
Result<ObjectDependencies> oracle_object_dependencies(OracleSession& session, const ObjectRef& object);
Result<SchemaModel> oracle_schema_model(OracleSession& session, const std::optional<std::string>& schema);

}  // namespace cv::oracle
