// The settings record and the interface's own state entries, kept in the
// local store's key-value table under "ui:" and the interface's key.
#include "app/commands/settings.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/connector/connector.hpp"
#include "app/logging.hpp"
#include "core/product.hpp"
#include "app/state/app_state.hpp"
#include "core/catalogue.hpp"
#include "core/json/writer.hpp"
#include "core/records/connection.hpp"
#include "core/redact.hpp"
#include "store/local_store.hpp"
#include "store/secret_store.hpp"
#include "store/ui_state_seal.hpp"

namespace cv::app {
namespace {

std::string ui_state_key(const std::string& key) { return "ui:" + key; }

// The saved secrets of the connection whose tabs `key` holds, which a user
// may type into a statement as they are: none for any other entry, or when
// they cannot be read (the text is then masked by the detector alone).
std::vector<std::string> saved_secrets_for(const AppState& state, const std::string& key) {
  constexpr std::string_view kWorkspace = "workspace:";
  if (!key.starts_with(kWorkspace)) return {};
  auto connection = state.load_connection(key.substr(kWorkspace.size()));
  if (!connection || (!connection->has_password && connection->ssh_secrets.empty())) return {};
  auto secrets = load_connection_secrets(state, *connection);
  if (!secrets) return {};
  std::vector<std::string> out;
  if (secrets->password) out.push_back(*secrets->password);
  for (const std::optional<std::string>& hop : secrets->ssh) {
    if (hop) out.push_back(*hop);
  }
  return out;
}

// The query language of the connection whose tabs `key` holds: the stored
// credential shapes of its engine are masked in their text. None for any
// other entry, or a connection no longer saved (every engine's then).
std::optional<Flavor> engine_for(const AppState& state, const std::string& key) {
  constexpr std::string_view kWorkspace = "workspace:";
  if (!key.starts_with(kWorkspace)) return std::nullopt;
  auto connection = state.load_connection(key.substr(kWorkspace.size()));
  if (!connection) return std::nullopt;
  return flavor_for_kind(connection->config.engine);
}

// A text masked as the history keeps a statement.
std::string masked_text(std::string_view text, std::span<const std::string> saved,
                        std::optional<Flavor> engine) {
  return redact_statement_run(mask_saved_secrets_in_statement(text, saved, saved), std::nullopt,
                              std::nullopt, engine)
      .statement;
}

// What is stored for a value whose texts hold credentials: sealed under the
// data folder's key, or with them masked where no key can be had (no
// secret store, a failing one) or the sealed form would not fit.
json::Value value_to_keep(store::LocalStore& local, store::SecretStore& secrets, const std::string& entry,
                          const json::Value& value, const std::vector<store::SecretString>& found) {
  auto key = store::ui_state_seal_key(local, secrets, true);
  if (key && *key) {
    auto sealed = store::sealed_value(value, found, **key, entry);
    if (sealed && json::to_json(*sealed).size() <= store::kMaxKvValueBytes) return std::move(*sealed);
  }
  return store::masked_value(value, found);
}

}  // namespace

Result<Settings> get_settings(AppState& state) { return state.load_settings(); }

Result<Settings> save_settings(AppState& state, const Settings& settings) {
  return state.with_store(
      [settings](store::LocalStore& local) { return local.write_settings(settings); });
}

Result<json::Value> get_ui_state(AppState& state, const std::string& key) {
  return state.with_store([entry = ui_state_key(key), secrets = state.secrets()](
                              store::LocalStore& local) -> Result<json::Value> {
    auto stored = local.kv_get(entry);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored) return json::Value();
    if (!store::holds_sealed(**stored)) return std::move(**stored);
    // Without the key (a keyring reset, no secret store now) each sealed
    // text comes back masked and flagged.
    auto seal_key = store::ui_state_seal_key(local, *secrets, false);
    const store::SealKey* usable = seal_key && *seal_key ? &**seal_key : nullptr;
    return store::opened_value(**stored, usable, entry);
  });
}

namespace {

constexpr std::string_view kWorkspacePrefix = "workspace:";

struct NotKept {
  std::mutex mutex;
  std::map<std::string, std::string> failures;  // guarded by mutex
};

NotKept& not_kept() {
  static NotKept kept;
  return kept;
}

const Logger& settings_log() {
  static const Logger logger("corvalith::ui_state");
  return logger;
}

Result<void> store_ui_state(AppState& state, const std::string& key, const json::Value& value);

}  // namespace

Result<void> set_ui_state(AppState& state, const std::string& key, const json::Value& value) {
  Result<void> stored = store_ui_state(state, key, value);
  if (!key.starts_with(kWorkspacePrefix)) return stored;
  std::lock_guard lock(not_kept().mutex);
  if (stored) {
    if (not_kept().failures.erase(key) > 0) settings_log().info("the tabs of {} are kept again", key);
  } else {
    if (!not_kept().failures.contains(key)) {
      settings_log().error("the tabs of {} could not be kept: {}", key, stored.error().message);
    }
    not_kept().failures.insert_or_assign(key, stored.error().message);
  }
  return stored;
}

std::vector<std::pair<std::string, std::string>> workspaces_not_kept() {
  std::lock_guard lock(not_kept().mutex);
  return {not_kept().failures.begin(), not_kept().failures.end()};
}

std::string workspaces_not_kept_notice(AppState& state) {
  std::vector<std::string> names;
  std::string reason;
  for (const auto& [key, failure] : workspaces_not_kept()) {
    const std::string id = key.substr(kWorkspacePrefix.size());
    if (id == "none") {
      names.emplace_back("tabs of no connection");
    } else if (auto connection = state.load_connection(id)) {
      names.push_back(fmt::format("tabs of {}", connection->name));
    } else {
      names.push_back(fmt::format("tabs of connection {}", id));
    }
    reason = failure;
  }
  if (names.empty()) return {};
  const bool full = reason.find("full") != std::string::npos || reason.find("No space") != std::string::npos;
  return fmt::format("Text typed in the editor {} could not be kept when {} closed: {}", fmt::join(names, ", "),
                     kProductName, full ? "the disk of the data folder was full." : reason);
}

namespace {

Result<void> store_ui_state(AppState& state, const std::string& key, const json::Value& value) {
  const std::vector<std::string> saved = saved_secrets_for(state, key);
  const std::optional<Flavor> engine = engine_for(state, key);
  const std::vector<store::SecretString> found = store::secret_strings(
      value, [&saved, engine](std::string_view text) { return masked_text(text, saved, engine); });
  if (found.empty()) {
    return state.with_store([entry = ui_state_key(key), &value](store::LocalStore& local) {
      return local.kv_set(entry, value);
    });
  }
  return state.with_store([entry = ui_state_key(key), &value, &found, secrets = state.secrets()](
                              store::LocalStore& local) -> Result<void> {
    return local.kv_set(entry, value_to_keep(local, *secrets, entry, value, found));
  });
}

}  // namespace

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
