// The settings record and the interface's own state entries.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json/value.hpp"
#include "core/records/settings.hpp"

namespace cv::app {

class AppState;

Result<Settings> get_settings(AppState& state);
// Answers the record as stored, after normalisation.
Result<Settings> save_settings(AppState& state, const Settings& settings);
// The value stored under `key`, null when none. A text that was sealed
// comes back as it was given; one whose key is gone comes back masked, its
// object marked "secretsMasked": true.
Result<json::Value> get_ui_state(AppState& state, const std::string& key);
// Stores `value` under `key`. A string in it that holds a credential (one
// the history would mask, or a saved secret of the connection whose tabs a
// "workspace:<connection id>" entry holds) is never written in the clear:
// it is sealed under the data folder's key in the secret store, or, where
// no key can be had, stored masked and marked as get_ui_state marks it.
// A value without one is stored as given.
Result<void> set_ui_state(AppState& state, const std::string& key, const json::Value& value);

// The "workspace:" entries whose newest write failed (a full disk under the
// data folder), each with the failure: what their tabs hold lives only on
// the page, and is lost when the program ends.
std::vector<std::pair<std::string, std::string>> workspaces_not_kept();
// The end's words for those, empty when every workspace was kept.
std::string workspaces_not_kept_notice(AppState& state);

// What the page says once at its next start (a job the program's end
// stopped, a page that crashed), under the interface state "start_notices":
// a list of texts, which the page empties once it has shown them.
inline constexpr std::string_view kStartNoticesKey = "start_notices";
Result<void> add_start_notice(AppState& state, std::string text);

}  // namespace cv::app
