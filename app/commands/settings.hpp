// The settings record and the interface's own state entries.
#pragma once

#include <string>

#include "core/error.hpp"
#include "core/json/value.hpp"
#include "core/records/settings.hpp"

namespace cv::app {

class AppState;

Result<Settings> get_settings(AppState& state);
// Answers the record as stored, after normalisation.
Result<Settings> save_settings(AppState& state, const Settings& settings);
// The value stored under `key`, null when none.
Result<json::Value> get_ui_state(AppState& state, const std::string& key);
Result<void> set_ui_state(AppState& state, const std::string& key, const json::Value& value);

// What the page says once at its next start (a job the program's end
// stopped, a page that crashed), under the interface state "start_notices":
// a list of texts, which the page empties once it has shown them.
inline constexpr std::string_view kStartNoticesKey = "start_notices";
Result<void> add_start_notice(AppState& state, std::string text);

}  // namespace cv::app
