// The settings record and the interface's own state entries, kept in the
// local store's key-value table under "ui:" and the interface's key.
#include "app/commands/settings.hpp"

#include "app/state/app_state.hpp"
#include "store/local_store.hpp"

namespace cv::app {
namespace {

std::string ui_state_key(const std::string& key) { return "ui:" + key; }

}  // namespace

Result<Settings> get_settings(AppState& state) { return state.load_settings(); }

Result<Settings> save_settings(AppState& state, const Settings& settings) {
  return state.with_store(
      [settings](store::LocalStore& local) { return local.write_settings(settings); });
}

Result<json::Value> get_ui_state(AppState& state, const std::string& key) {
  auto stored = state.with_store(
      [key = ui_state_key(key)](store::LocalStore& local) { return local.kv_get(key); });
  if (!stored) return std::unexpected(std::move(stored.error()));
  return stored->value_or(json::Value());
}

Result<void> set_ui_state(AppState& state, const std::string& key, const json::Value& value) {
  return state.with_store([key = ui_state_key(key), value](store::LocalStore& local) {
    return local.kv_set(key, value);
  });
}

Result<void> add_start_notice(AppState& state, std::string text) {
  return state.with_store([key = ui_state_key(std::string(kStartNoticesKey)),
                           text = std::move(text)](store::LocalStore& local) -> Result<void> {
    auto stored = local.kv_get(key);
    if (!stored) return std::unexpected(std::move(stored.error()));
    std::vector<json::Value> notices;
    // Anything but a list there is not ours to keep.
    if (*stored && (*stored)->is_array()) notices = (*stored)->as_array();
    notices.emplace_back(std::move(text));
    return local.kv_set(key, json::Value::array(std::move(notices)));
  });
}

}  // namespace cv::app
