// Schema changes previewed and applied, schema diffs between two
// connections, and the migration tables of application frameworks.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json/value.hpp"
#include "core/records/compare_request.hpp"
#include "core/records/guarded.hpp"
#include "core/records/schema_change.hpp"

namespace cv::app {

class AppState;

Result<json::Value> schema_change_preview(AppState& state, const std::string& session_id,
                                          const std::vector<SchemaChange>& changes);
Result<json::Value> apply_schema_changes(AppState& state, const std::string& session_id,
                                         const std::vector<SchemaChange>& changes,
                                         const std::optional<Confirmation>& confirmation);
Result<json::Value> schema_diff(AppState& state, const DiffSide& source, const DiffSide& target);
Result<json::Value> framework_migrations(AppState& state, const std::string& session_id,
                                         const std::string& database,
                                         const std::optional<std::string>& schema);

}  // namespace cv::app
