// Browsing a session's objects: the tree, search, dependencies, the schema
// model, generated statements, names, key roles, DDL and structure.
#pragma once

#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/json/writer.hpp"
#include "core/records/library.hpp"
#include "core/records/object_ref.hpp"

namespace cv::app {

class AppState;

// `parent` none: the top level of the tree.
Result<json::RawJson> list_children(AppState& state, const std::string& session_id,
                                  const std::optional<ObjectRef>& parent);
// Gives 50 matches at most, and the reply does not say whether there were more.
Result<json::RawJson> search_objects(AppState& state, const std::string& session_id,
                                   const std::string& query);
// The reply holds both directions: `uses` for what the object needs, `used_by` for what needs it.
Result<json::RawJson> object_dependencies(AppState& state, const std::string& session_id,
                                        const ObjectRef& object);
Result<json::RawJson> schema_model(AppState& state, const std::string& session_id,
                                 const std::optional<std::string>& database,
                                 const std::optional<std::string>& schema);
// Reads the table's structure first. For a table without a row identity, the kinds other than
// select use the columns that can stand in for a key.
Result<json::RawJson> generate_sql(AppState& state, const std::string& session_id,
                                 const ObjectRef& object, SqlTemplate kind);
// Needs an open session but asks the server nothing: the session's dialect builds the name.
Result<json::RawJson> qualified_name(AppState& state, const std::string& session_id,
                                   const ObjectRef& object);
Result<json::RawJson> key_roles(AppState& state, const std::string& session_id,
                              const ObjectRef& object);
// Runs under the user's statement time-out on every engine, unlike list_children, which sets none
// for PostgreSQL and MySQL flavors.
Result<json::RawJson> table_ddl(AppState& state, const std::string& session_id,
                              const ObjectRef& object);
// Not a pure read: the fresh structure also replaces the one the grid works with.
Result<json::RawJson> table_structure(AppState& state, const std::string& session_id,
                                    const ObjectRef& object);

}  // namespace cv::app
