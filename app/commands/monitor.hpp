// Server activity: the monitor snapshot, server settings, the largest
// tables, and ending another session's statement or process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/json/value.hpp"
#include "core/records/guarded.hpp"

namespace cv::app {

// Declares four commands that take the application state and a session id and answer with ready
// JSON, or with an error in the Result.
class AppState;

// By the tests, a threshold of 0 asks the engine for 1 second and 86401 for 86400.
Result<json::RawJson> monitor_snapshot(AppState& state, const std::string& session_id,
                                     std::uint32_t long_running_secs);
Result<json::RawJson> server_settings(AppState& state, const std::string& session_id,
                                    const std::optional<std::string>& search);
Result<json::RawJson> largest_tables(AppState& state, const std::string& session_id,
                                   const std::string& database, std::uint32_t limit);
// Without an acknowledged confirmation the reply is needs_confirmation and nothing is killed.
Result<json::RawJson> kill_process(AppState& state, const std::string& session_id, std::int64_t pid,
                                 const std::optional<std::string>& user, bool terminate,
                                 const std::optional<Confirmation>& confirmation);

}  // namespace cv::app
