// Browsing a session's objects: the tree, search, dependencies, the schema
// model, generated statements, names, key roles, DDL and structure.
#pragma once

#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/json/value.hpp"
#include "core/records/library.hpp"
#include "core/records/object_ref.hpp"

namespace cv::app {

class AppState;

// `parent` none: the top level of the tree.
Result<json::Value> list_children(AppState& state, const std::string& session_id,
                                  const std::optional<ObjectRef>& parent);
Result<json::Value> search_objects(AppState& state, const std::string& session_id,
                                   const std::string& query);
Result<json::Value> object_dependencies(AppState& state, const std::string& session_id,
                                        const ObjectRef& object);
Result<json::Value> schema_model(AppState& state, const std::string& session_id,
                                 const std::optional<std::string>& database,
                                 const std::optional<std::string>& schema);
Result<json::Value> generate_sql(AppState& state, const std::string& session_id,
                                 const ObjectRef& object, SqlTemplate kind);
Result<json::Value> qualified_name(AppState& state, const std::string& session_id,
                                   const ObjectRef& object);
Result<json::Value> key_roles(AppState& state, const std::string& session_id,
                              const ObjectRef& object);
Result<json::Value> table_ddl(AppState& state, const std::string& session_id,
                              const ObjectRef& object);
Result<json::Value> table_structure(AppState& state, const std::string& session_id,
                                    const ObjectRef& object);

}  // namespace cv::app
