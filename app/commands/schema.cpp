// Schema changes previewed and applied, schema diffs between two
// connections, and the migration tables of application frameworks.
#include "app/commands/schema.hpp"

#include "app/commands/not_built.hpp"

namespace cv::app {

Result<json::Value> schema_change_preview(AppState&, const std::string&,
                                          const std::vector<SchemaChange>&) {
  return not_built_yet();
}

Result<json::Value> apply_schema_changes(AppState&, const std::string&,
                                         const std::vector<SchemaChange>&,
                                         const std::optional<Confirmation>&) {
  return not_built_yet();
}

Result<json::Value> schema_diff(AppState&, const DiffSide&, const DiffSide&) {
  return not_built_yet();
}

Result<json::Value> framework_migrations(AppState&, const std::string&, const std::string&,
                                         const std::optional<std::string>&) {
  return not_built_yet();
}

}  // namespace cv::app
