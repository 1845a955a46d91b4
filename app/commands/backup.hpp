// Backups and restores through the engines' dump tools or the engine
// itself, the backup plan of a session and the tools found on this machine.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "app/commands/payloads.hpp"
#include "core/engine_kind.hpp"
#include "core/error.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/records/guarded.hpp"

namespace cv {
class EngineSession;
}  // namespace cv

namespace cv::app {

class AppState;

// The path must be missing, a regular file (replaced only with
// options.replace, else invalid_input "{} already exists." with code
// "file_exists") or a link to one, written through; never the SQLite
// database's own file. A directory backup takes a missing or empty folder.
Result<json::RawJson> backup_database(AppState& state, const std::string& session_id,
                                    const BackupOptions& options, const std::string& path,
                                    const std::string& job_id);
// A plain script runs no client command of psql or the MySQL-family
// client: an older client that cannot refuse them gets a script holding
// one refused before anything runs.
Result<json::RawJson> restore_database(AppState& state, const std::string& session_id,
                                     const RestoreOptions& options, const std::string& path,
                                     const std::string& job_id,
                                     const std::optional<Confirmation>& confirmation);
Result<json::RawJson> backup_plan(AppState& state, const std::string& session_id);
Result<json::RawJson> backup_tools(AppState& state);

// Whether the job `job_id`, stopped, left work on its server that could not
// be ended there (its server was not reached); answered once, for what the
// program's end tells of it.
bool take_server_work_left(const std::string& job_id);

// Ends the server sessions that jobs of an earlier run left running on
// `connection_id` (the program was killed while their tool waited), through
// `engine`, a session just opened on it, and says what it found in a notice.
// Sessions that could not be ended are tried again at the next connect.
void end_server_work_left(AppState& state, const std::string& connection_id, EngineKind engine_kind,
                          EngineSession& engine);

}  // namespace cv::app
