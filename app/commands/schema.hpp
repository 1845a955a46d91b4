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

// The script the changes would run, as one string; runs nothing.
Result<json::RawJson> schema_change_preview(AppState& state, const std::string& session_id,
                                            const std::vector<SchemaChange>& changes);
// Runs the changes' statements in the first change's database after the
// write guard; the schema cache is emptied and the run recorded whether or
// not they all ran. A failure is the engine's error (on the MySQL family it
// tells how many statements stayed applied).
Result<json::RawJson> apply_schema_changes(AppState& state, const std::string& session_id,
                                           const std::vector<SchemaChange>& changes,
                                           const std::optional<Confirmation>& confirmation);
Result<json::Value> schema_diff(AppState& state, const DiffSide& source, const DiffSide& target);
Result<json::Value> framework_migrations(AppState& state, const std::string& session_id,
                                         const std::string& database,
                                         const std::optional<std::string>& schema);

}  // namespace cv::app
