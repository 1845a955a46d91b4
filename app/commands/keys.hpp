// The key browser of a session: scan, count, open and write keys, and the
// command console.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/json/value.hpp"
#include "core/records/grid.hpp"
#include "core/records/guarded.hpp"
#include "core/records/keys.hpp"

namespace cv::app {

// Declares the key commands, which find their session by id and return finished reply JSON or an
// error. The two that can change keys also take a confirmation and may answer with a question
// instead of acting.
class AppState;

Result<json::RawJson> keys_scan(AppState& state, const std::string& session_id,
                              const ScanRequest& request);
Result<json::RawJson> keys_count(AppState& state, const std::string& session_id,
                               std::uint32_t database);
Result<json::RawJson> keys_value(AppState& state, const std::string& session_id,
                               const ValueRequest& request);
// When a confirmation is needed, the reply is still a success; send the same write again with the
// answer.
Result<json::RawJson> keys_write(AppState& state, const std::string& session_id,
                               const KeyWrite& write,
                               const std::optional<Confirmation>& confirmation);
// `line` holds one command of at most 1048576 bytes.
Result<json::RawJson> keys_console(AppState& state, const std::string& session_id,
                                 const std::string& line,
                                 const std::optional<Confirmation>& confirmation);

}  // namespace cv::app
