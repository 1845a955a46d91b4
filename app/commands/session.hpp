// Opening, replacing and closing the live session of a saved connection.
#pragma once

#include <string>

#include "core/error.hpp"
#include "core/json/value.hpp"

namespace cv::app {

class AppState;

Result<json::Value> connect(AppState& state, const std::string& connection_id);
Result<json::Value> reconnect(AppState& state, const std::string& session_id,
                              const std::string& connection_id);
// Removes the session and closes it; an id without a session is no error.
Result<void> disconnect(AppState& state, const std::string& session_id);

}  // namespace cv::app
