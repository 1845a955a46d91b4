// Browsing a session's objects: the tree, search, dependencies, the schema
// model, generated statements, names, key roles, DDL and structure.
#include "app/commands/explorer.hpp"

#include "app/commands/not_built.hpp"

namespace cv::app {

Result<json::Value> list_children(AppState&, const std::string&, const std::optional<ObjectRef>&) {
  return not_built_yet();
}

Result<json::Value> search_objects(AppState&, const std::string&, const std::string&) {
  return not_built_yet();
}

Result<json::Value> object_dependencies(AppState&, const std::string&, const ObjectRef&) {
  return not_built_yet();
}

Result<json::Value> schema_model(AppState&, const std::string&, const std::optional<std::string>&,
                                 const std::optional<std::string>&) {
  return not_built_yet();
}

Result<json::Value> generate_sql(AppState&, const std::string&, const ObjectRef&, SqlTemplate) {
  return not_built_yet();
}

Result<json::Value> qualified_name(AppState&, const std::string&, const ObjectRef&) {
  return not_built_yet();
}

Result<json::Value> key_roles(AppState&, const std::string&, const ObjectRef&) {
  return not_built_yet();
}

Result<json::Value> table_ddl(AppState&, const std::string&, const ObjectRef&) {
  return not_built_yet();
}

Result<json::Value> table_structure(AppState&, const std::string&, const ObjectRef&) {
  return not_built_yet();
}

}  // namespace cv::app
