// Backups and restores through the engines' dump tools or the engine
// itself, the backup plan of a session and the tools found on this machine.
#pragma once

#include <optional>
#include <string>

#include "app/commands/payloads.hpp"
#include "core/error.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/records/guarded.hpp"

namespace cv::app {

class AppState;

Result<json::RawJson> backup_database(AppState& state, const std::string& session_id,
                                    const BackupOptions& options, const std::string& path,
                                    const std::string& job_id);
Result<json::RawJson> restore_database(AppState& state, const std::string& session_id,
                                     const RestoreOptions& options, const std::string& path,
                                     const std::string& job_id,
                                     const std::optional<Confirmation>& confirmation);
Result<json::RawJson> backup_plan(AppState& state, const std::string& session_id);
Result<json::RawJson> backup_tools(AppState& state);

}  // namespace cv::app
