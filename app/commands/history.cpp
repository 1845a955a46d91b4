// The library of the local store: query history, saved scripts and
// snippets. The script commands come with the folder sync, since every
// change of a script schedules a scripts-folder sync.
#include "app/commands/history.hpp"

#include "app/commands/not_built.hpp"
#include "app/state/app_state.hpp"
#include "core/records/settings.hpp"
#include "store/local_store.hpp"

namespace cv::app {

Result<store::HistoryPage> list_history(AppState& state, const store::HistoryQuery& query) {
  return state.with_store([query](store::LocalStore& local) { return local.list_history(query); });
}

Result<void> clear_history(AppState& state, const std::optional<std::string>& connection_id) {
  return state.with_store(
      [connection_id](store::LocalStore& local) { return local.clear_history(connection_id); });
}

Result<void> apply_history_retention(AppState& state) {
  auto settings = state.load_settings();
  if (!settings) return std::unexpected(std::move(settings.error()));
  return state.with_store([entries = settings->history_max_entries,
                           days = settings->history_max_days](store::LocalStore& local) {
    return local.apply_history_retention(entries, days);
  });
}

Result<json::Value> save_script(AppState&, const store::ScriptDraft&) { return not_built_yet(); }

Result<json::Value> list_scripts(AppState&) { return not_built_yet(); }

Result<json::Value> update_script_sql(AppState&, const std::string&, const std::string&,
                                      const std::optional<std::string>&) {
  return not_built_yet();
}

Result<json::Value> delete_script(AppState&, const std::string&) { return not_built_yet(); }

Result<Snippet> save_snippet(AppState& state, const store::SnippetDraft& draft) {
  return state.with_store([draft](store::LocalStore& local) { return local.save_snippet(draft); });
}

Result<std::vector<Snippet>> list_snippets(AppState& state) {
  return state.with_store([](store::LocalStore& local) { return local.list_snippets(); });
}

Result<void> delete_snippet(AppState& state, const std::string& id) {
  return state.with_store([id](store::LocalStore& local) { return local.delete_snippet(id); });
}

}  // namespace cv::app
