// The library of the local store: query history, saved scripts and
// snippets.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/commands/payloads.hpp"
#include "core/error.hpp"
#include "core/json/value.hpp"
#include "core/records/library.hpp"
#include "store/library_records.hpp"

namespace cv::app {

class AppState;

Result<store::HistoryPage> list_history(AppState& state, const store::HistoryQuery& query);
// `connection_id` none: every connection's history.
Result<void> clear_history(AppState& state, const std::optional<std::string>& connection_id);
Result<void> apply_history_retention(AppState& state);

Result<json::Value> save_script(AppState& state, const store::ScriptDraft& draft);
Result<json::Value> list_scripts(AppState& state);
Result<json::Value> update_script_sql(AppState& state, const std::string& id,
                                      const std::string& sql,
                                      const std::optional<std::string>& base);
Result<json::Value> delete_script(AppState& state, const std::string& id);

Result<Snippet> save_snippet(AppState& state, const store::SnippetDraft& draft);
Result<std::vector<Snippet>> list_snippets(AppState& state);
Result<void> delete_snippet(AppState& state, const std::string& id);

}  // namespace cv::app
