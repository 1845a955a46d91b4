// The connection sync file and the scripts folder kept in step with the
// folders the user chose.
#include "app/commands/sync.hpp"

#include <openssl/crypto.h>

#include "app/command_adapter.hpp"
#include "app/state/app_state.hpp"
#include "app/state/command_checks.hpp"
#include "app/sync/folder_sync.hpp"
#include "core/utf8.hpp"
#include "store/local_store.hpp"
#include "store/secret_store.hpp"
#include "store/sync/scripts_folder.hpp"
#include "store/sync/sync_run.hpp"

namespace cv::app {
namespace {

// Both limits are inclusive and count Unicode code points, not bytes.
constexpr std::size_t kMinPassphraseChars = 8;
constexpr std::size_t kMaxPassphraseChars = 1024;

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so each character counts
// once, at its lead byte: "né€" is 1 + 2 + 3 = 6 bytes and gives 3. The text is not validated
// here.
std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char byte : text) count += (byte & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

// `field` picks which folder setting is written, so both features share one update path. An empty
// `folder` is how either one is turned off.
Result<Settings> set_folder_setting(AppState& state, std::string Settings::*field, std::string folder) {
  return state.with_store([field, folder](store::LocalStore& local) {
    return local.update_settings([&](Settings& s) { s.*field = folder; });
  });
}

}  // namespace

Result<Settings> set_scripts_folder(Application& app, const std::optional<std::string>& folder) {
  std::string chosen;
  // With no folder given, `chosen` stays empty and the grant check is skipped.
  if (folder) {
    auto checked = check_folder_grant(*folder);
    if (!checked) return std::unexpected(std::move(checked.error()));
    chosen = std::move(*checked);
  }
  auto saved = set_folder_setting(*app.state, &Settings::scripts_folder, chosen);
  if (!saved) return saved;
  // Only turning the folder off empties the stored index; a move from one folder to another leaves
  // it alone here.
  if (chosen.empty()) {
    auto reset = app.state->with_store([](store::LocalStore& local) {
      return local.kv_set(store::kScriptsFolderIndexKey, json::Value::object());
    });
    if (!reset) return std::unexpected(std::move(reset.error()));
  }
  // Neither call is handed the folder, so the setting has to be saved before them.
  start_folder_watchers(app);
  run_scripts_folder_sync(app);
  return saved;
}

Result<json::RawJson> scripts_folder_sync(Application& app) {
  return json::RawJson{write_scripts_folder_status(run_scripts_folder_sync(app))};
}

// Reports the status already held and starts no run, unlike scripts_folder_sync.
Result<json::RawJson> scripts_folder_status(FolderSync& sync) {
  return json::RawJson{write_scripts_folder_status(sync.scripts_status())};
}

// Everything that can refuse the request comes before the folder setting is saved, so a bad folder
// or passphrase leaves the earlier folder in place.
Result<Settings> sync_configure(Application& app, const std::string& folder,
                                const std::optional<std::string>& passphrase) {
  auto checked = check_folder_grant(folder);
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto secrets = app.state->secrets();
  if (passphrase) {
    const std::size_t chars = scalar_count(*passphrase);
    // Eight "é" pass although they take 16 bytes; seven ASCII letters do not.
    if (chars < kMinPassphraseChars || chars > kMaxPassphraseChars) {
      return std::unexpected(
          AppError::invalid_input("The sync passphrase must be 8–1024 characters."));
    }
    // A passphrase the folder's file refuses would turn sync on only to fail.
    auto opens = run_blocking([&] { return store::check_sync_passphrase(*checked, *passphrase); });
    if (!opens) return std::unexpected(std::move(opens.error()));
    // Stored only once the check has passed, so a refused passphrase does not overwrite the
    // earlier entry.
    auto stored = run_blocking([&] { return secrets->set(store::kSyncPassphraseEntryName, *passphrase); });
    if (!stored) return std::unexpected(std::move(stored.error()));
    // Masked in open sessions from now on.
    app.state->known_secrets()->keep(*passphrase);
  } else {
    auto existing = run_blocking([&] { return secrets->get(store::kSyncPassphraseEntryName); });
    if (!existing) return std::unexpected(std::move(existing.error()));
    // The outer result tells a failed lookup; an empty optional inside it means that no passphrase
    // was ever stored or that sync_disable removed it.
    if (!*existing) return std::unexpected(AppError::invalid_input("Enter the sync passphrase."));
    auto opens = run_blocking([&] { return store::check_sync_passphrase(*checked, **existing); });
    // Wiped before `opens` is looked at, so the plain text is cleared on the failure path too.
    OPENSSL_cleanse((*existing)->data(), (*existing)->size());
    if (!opens) return std::unexpected(std::move(opens.error()));
  }
  // The passphrase may just have changed, so a key held from before must not reach the run below.
  app.folder_sync->forget_sync_key();
  auto saved = set_folder_setting(*app.state, &Settings::sync_folder, *checked);
  if (!saved) return saved;
  app.folder_sync->folder_changes.fetch_add(1);
  start_folder_watchers(app);
  run_connection_sync(app);
  return saved;
}

// The passphrase goes first: if the secret store fails to remove it, the call ends with the folder
// setting unchanged.
Result<Settings> sync_disable(Application& app) {
  app.folder_sync->clear_replaced_edits();
  auto secrets = app.state->secrets();
  auto removed = run_blocking([&] { return secrets->remove(store::kSyncPassphraseEntryName); });
  if (!removed) return std::unexpected(std::move(removed.error()));
  app.folder_sync->forget_sync_key();
  auto saved = set_folder_setting(*app.state, &Settings::sync_folder, "");
  if (!saved) return saved;
  app.folder_sync->folder_changes.fetch_add(1);
  start_folder_watchers(app);
  run_connection_sync(app);
  return saved;
}

Result<json::RawJson> sync_now(Application& app) {
  app.folder_sync->clear_replaced_edits();
  return json::RawJson{write_sync_status(run_connection_sync(app))};
}

// Only raises a counter and returns at once, without waiting for the run to notice.
Result<void> sync_cancel(FolderSync& sync) {
  sync.connection_cancels.fetch_add(1);
  return {};
}

Result<json::RawJson> sync_status(FolderSync& sync) {
  return json::RawJson{write_sync_status(sync.sync_status())};
}

}  // namespace cv::app
