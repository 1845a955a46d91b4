// Saved connections, folders and favourites, testing an unsaved connection,
// connection files of this and other tools, and trusting an SSH host key.
#include "app/commands/connections.hpp"

#include <fmt/format.h>

#include "app/commands/query_support.hpp"
#include "app/commands/write_targets.hpp"
#include "app/connector/connector.hpp"
#include "app/state/app_state.hpp"
#include "core/engine/database_file.hpp"
#include "core/engine/engine.hpp"
#include "core/http/client.hpp"
#include "core/json/writer.hpp"
#include "ssh/host_key_store.hpp"
#include "store/local_store.hpp"
#include "store/record_ids.hpp"
#include "store/import/detect.hpp"
#include "store/import/export_file.hpp"
#include "store/import/foreign.hpp"
#include "store/import/paths.hpp"
#include "store/import/read_source.hpp"
#include "store/import/save.hpp"
#include "store/secret_store.hpp"
#include "store/store_errors.hpp"

namespace cv::app {
namespace {

constexpr std::size_t kMaxImportedAtOnce = 5000;

// Files are chosen in the shell's dialogs, which give absolute paths only.
Result<void> check_dialog_path(const std::string& path) {
  if (path.empty() || path[0] != '/') {
    return std::unexpected(AppError::invalid_input("Choose a file with the file dialog."));
  }
  return {};
}

std::size_t hop_count(const ConnConfig& config) {
  return config.ssh ? config.ssh->jumps.size() + 1 : 0;
}

// A copied connection's secret: set where the source has one, clear where
// it has none.
PasswordChange copied_secret(const std::optional<std::string>& secret) {
  if (secret) return PasswordChange{PasswordChange::Set{*secret}};
  return PasswordChange{PasswordChange::Clear{}};
}

// Applies one change to one entry; answers whether an entry exists after it.
Result<bool> apply_password_change(const AppState& state, const std::string& name,
                                   const PasswordChange& change, bool existing) {
  if (std::holds_alternative<PasswordChange::Keep>(change.change)) return existing;
  const auto* set = std::get_if<PasswordChange::Set>(&change.change);
  if (set != nullptr && !set->value.empty()) {
    CV_TRY(run_blocking([secrets = state.secrets(), name, value = set->value] {
      return secrets->set(name, value);
    }));
    return true;
  }
  // With no entry there is nothing to delete, so a machine without a secret
  // store can still save a connection that has no password.
  if (!existing) return false;
  CV_TRY(run_blocking([secrets = state.secrets(), name] { return secrets->remove(name); }));
  return false;
}

// The row write would refuse a folder id that names no folder only after
// the secrets were changed; a refusal in words, ahead of them.
Result<void> check_folder_exists(const AppState& state,
                                 const std::optional<std::string>& folder_id) {
  if (!folder_id) return {};
  auto folders = state.with_store([](store::LocalStore& local) { return local.list_folders(); });
  if (!folders) return std::unexpected(std::move(folders.error()));
  for (const Folder& folder : *folders) {
    if (folder.id == *folder_id) return {};
  }
  // Another computer's sync may have deleted it while the form was open.
  return std::unexpected(
      AppError::invalid_input(
          "The folder chosen for this connection no longer exists; it may have been deleted on another computer "
          "and synced here.")
          .with_action("Choose another folder, or none, then save again."));
}

// Where a save starts from: the id and the secret flags the last save left.
struct SaveBase {
  std::string id;
  bool has_password = false;
  std::vector<bool> ssh_flags;
};

// The secret changes, then the row. `created` collects the entries this
// save stored where the row records none, for the clean-up of a failed save.
Result<SavedConnection> write_secrets_and_row(const AppState& state, const ConnectionDraft& draft,
                                              const SaveBase& base,
                                              std::vector<std::string>& created) {
  auto apply = [&](const std::string& name, const PasswordChange& change,
                   bool existing) -> Result<bool> {
    auto exists = apply_password_change(state, name, change, existing);
    if (exists && *exists && !existing) created.push_back(name);
    return exists;
  };

  auto has_password = apply(base.id, draft.password, base.has_password);
  if (!has_password) return std::unexpected(std::move(has_password.error()));

  const std::size_t hops = hop_count(draft.config);
  const PasswordChange keep{PasswordChange::Keep{}};
  const PasswordChange clear{PasswordChange::Clear{}};
  std::vector<bool> flags;
  for (std::size_t hop = 0; hop < hops; ++hop) {
    const PasswordChange& change = hop < draft.ssh_secrets.size() ? draft.ssh_secrets[hop] : keep;
    const bool existing = hop < base.ssh_flags.size() && base.ssh_flags[hop];
    auto exists = apply(store::ssh_secret_name(base.id, hop), change, existing);
    if (!exists) return std::unexpected(std::move(exists.error()));
    flags.push_back(*exists);
  }
  // Hops the route no longer has lose their entries; once the row forgets
  // them nothing could reach them again. A hop without one has nothing to
  // delete, so a machine without a secret store can still shorten a route.
  for (std::size_t hop = hops; hop < base.ssh_flags.size(); ++hop) {
    if (!base.ssh_flags[hop]) continue;
    CV_TRY(apply(store::ssh_secret_name(base.id, hop), clear, true));
  }

  ConnectionDraft row = draft;
  row.id = base.id;
  return state.with_store([row = std::move(row), has_password = *has_password,
                           flags = std::move(flags)](store::LocalStore& local) {
    return local.insert_connection(row, has_password, flags);
  });
}

// A token sent in a request header: one holding a control character (a
// pasted line break) could never be sent, so it is refused before it is
// kept, not at each connect.
Result<void> check_header_token(const ConnectionDraft& draft) {
  if (draft.config.engine != EngineKind::d1 && draft.config.engine != EngineKind::libsql) return {};
  const auto* set = std::get_if<PasswordChange::Set>(&draft.password.change);
  if (set == nullptr || http::header_value_sendable(set->value)) return {};
  return std::unexpected(AppError::invalid_input(
      "The API token holds a control character (a line break, for one), which no request can "
      "carry. Enter the token again without it."));
}

// The password and SSH secrets `draft` sets, of the hops its route has.
std::vector<std::string> secrets_set_by(const ConnectionDraft& draft) {
  std::vector<std::string> out;
  const auto add = [&](const PasswordChange& change) {
    if (const auto* set = std::get_if<PasswordChange::Set>(&change.change)) out.push_back(set->value);
  };
  add(draft.password);
  for (std::size_t hop = 0; hop < hop_count(draft.config) && hop < draft.ssh_secrets.size(); ++hop) {
    add(draft.ssh_secrets[hop]);
  }
  return out;
}

// The body of save_connection and duplicate_connection.
Result<SavedConnection> save_connection_draft(const AppState& state, const ConnectionDraft& draft) {
  CV_TRY(validate_conn_config(draft.config));
  CV_TRY(check_header_token(draft));
  CV_TRY(store::check_record_name(draft.name, "Connection"));
  SaveBase base;
  if (draft.id) {
    // A save never re-creates a deleted connection.
    auto saved = state.load_connection(*draft.id);
    if (!saved) return std::unexpected(std::move(saved.error()));
    base = SaveBase{saved->id, saved->has_password, saved->ssh_secrets};
  } else {
    base.id = store::new_record_id();
  }
  CV_TRY(check_folder_exists(state, draft.folder_id));
  // Sessions already open mask what it is saved with from now on too (its
  // own and every other connection's), ahead of the write: a save that
  // fails part way may still have stored some of it.
  state.known_secrets()->add_saved(base.id, secrets_set_by(draft));

  std::vector<std::string> created;
  auto saved = write_secrets_and_row(state, draft, base, created);
  if (!saved && !created.empty()) {
    // No row records these entries (a new connection has no row at all), so
    // neither connecting nor deleting would ever reach them again; the
    // save's own error is the answer, not a clean-up failure.
    (void)run_blocking([secrets = state.secrets(), created = std::move(created)]() -> Result<void> {
      for (const auto& name : created) (void)secrets->remove(name);
      return {};
    });
  }
  return saved;
}

}  // namespace

void write_json(json::Writer& w, const ConnectionList& list) {
  w.begin_object();
  w.field("connections", list.connections);
  w.field("folders", list.folders);
  w.end_object();
}

Result<HeldSecrets> stored_secrets(AppState& state, const std::string& id) {
  auto connection = state.load_connection(id);
  if (!connection) return std::unexpected(std::move(connection.error()));
  return held_secrets(state, *connection);
}

void write_json(json::Writer& w, const HeldSecrets& held) {
  w.begin_object();
  w.field("password", held.password);
  w.field("ssh", held.ssh);
  w.end_object();
}

Result<ServerInfo> test_connection(AppState& state, const ConnectionDraft& draft) {
  if (draft.config.engine == EngineKind::sqlite || draft.config.engine == EngineKind::duckdb) {
    CV_TRY(require_database_file(draft.config));
  }
  auto secrets = load_draft_secrets(state, draft);
  if (!secrets) return std::unexpected(std::move(secrets.error()));
  auto established = establish_connection(state, draft.config, *secrets);
  if (!established) return std::unexpected(std::move(established.error()));
  ServerInfo info = established->session->server_info();
  // The test's answer is the server's information; a failing close does not
  // change it. The route ends with `established`, before the reply.
  (void)established->session->close();
  return info;
}

Result<std::vector<std::string>> draft_databases(AppState& state, const ConnectionDraft& draft) {
  auto secrets = load_draft_secrets(state, draft);
  if (!secrets) return std::unexpected(std::move(secrets.error()));
  auto factory = find_engine_factory(state.engines(), draft.config.engine);
  if (!factory) return std::unexpected(std::move(factory.error()));
  return (*factory)->list_databases(
      ConnectRequest{draft.config, std::move(secrets->password), std::nullopt});
}

Result<SavedConnection> save_connection(AppState& state, const ConnectionDraft& draft) {
  return save_connection_draft(state, draft);
}

Result<SavedConnection> duplicate_connection(AppState& state, const std::string& id) {
  auto source = state.load_connection(id);
  if (!source) return std::unexpected(std::move(source.error()));
  auto secrets = load_connection_secrets(state, *source);
  if (!secrets) return std::unexpected(std::move(secrets.error()));

  ConnectionDraft copy;
  copy.name = fmt::format("{} copy", source->name);
  copy.folder_id = source->folder_id;
  copy.environment = source->environment;
  copy.favorite = false;
  copy.config = source->config;
  copy.password = copied_secret(secrets->password);
  for (const auto& secret : secrets->ssh) copy.ssh_secrets.push_back(copied_secret(secret));
  return save_connection_draft(state, copy);
}

Result<void> delete_connection(AppState& state, const std::string& id) {
  auto saved = state.load_connection(id);
  if (!saved) return std::unexpected(std::move(saved.error()));
  // Only the entries the row records (a failed save takes back those it
  // stored without recording them), so a connection without secrets is
  // deleted on a machine without a secret store. An entry that cannot be
  // deleted keeps the row, so no secret is left behind unreachable.
  std::vector<std::string> names;
  if (saved->has_password) names.push_back(saved->id);
  for (std::size_t hop = 0; hop < saved->ssh_secrets.size(); ++hop) {
    if (saved->ssh_secrets[hop]) names.push_back(store::ssh_secret_name(saved->id, hop));
  }
  CV_TRY(run_blocking([secrets = state.secrets(), names = std::move(names)]() -> Result<void> {
    for (const auto& name : names) CV_TRY(secrets->remove(name));
    return {};
  }));
  return state.with_store([id](store::LocalStore& local) { return local.delete_connection(id); });
}

Result<ConnectionList> list_connections(AppState& state) {
  return state.with_store([](store::LocalStore& local) -> Result<ConnectionList> {
    // The folders are read only once the connections were.
    auto connections = local.list_connections();
    if (!connections) return std::unexpected(std::move(connections.error()));
    auto folders = local.list_folders();
    if (!folders) return std::unexpected(std::move(folders.error()));
    return ConnectionList{std::move(*connections), std::move(*folders)};
  });
}

Result<Folder> create_folder(AppState& state, const std::string& name) {
  return state.with_store([name](store::LocalStore& local) { return local.create_folder(name); });
}

Result<void> rename_folder(AppState& state, const std::string& id, const std::string& name) {
  return state.with_store(
      [id, name](store::LocalStore& local) { return local.rename_folder(id, name); });
}

Result<void> delete_folder(AppState& state, const std::string& id) {
  return state.with_store([id](store::LocalStore& local) { return local.delete_folder(id); });
}

Result<void> set_favorite(AppState& state, const std::string& id, bool favorite) {
  return state.with_store(
      [id, favorite](store::LocalStore& local) { return local.set_favorite(id, favorite); });
}

Result<std::uint32_t> export_connections(AppState& state, const std::string& path,
                                       const std::optional<std::vector<std::string>>& ids,
                                       const std::optional<bool>& replace) {
  CV_TRY(check_dialog_path(path));
  CV_QUERY_ASSIGN(held, hold_write_target(state, path, replace.value_or(false)));
  auto target = std::make_shared<HeldTarget>(std::move(held));
  return state.with_store([target, ids](store::LocalStore& local) {
    return store::write_connection_export(local, *target, ids);
  });
}

Result<ImportSummary> import_connections(AppState& state, const std::string& path) {
  CV_TRY(check_dialog_path(path));
  return run_file_work(
      [store = state.store(), path] { return store::import_connection_export(*store, path); });
}

Result<std::vector<DetectedSource>> detect_connection_sources() {
  return run_blocking([]() -> Result<std::vector<DetectedSource>> {
    auto roots = store::import_search_roots();
    if (!roots) return std::unexpected(std::move(roots.error()));
    return store::find_connection_sources(*roots);
  });
}

Result<ConnectionSourceRead> read_connection_source(AppState& state, ConnectionSourceApp app,
                                           const std::string& path,
                                           const std::optional<std::string>& password) {
  CV_TRY(check_dialog_path(path));
  return run_file_work([store = state.store(), app, path, password]() -> Result<store::SourcePreview> {
    auto roots = store::import_search_roots();
    if (!roots) return std::unexpected(std::move(roots.error()));
    auto read = store::read_foreign_connections(app, path, password, *roots);
    if (!read) return std::unexpected(std::move(read.error()));
    auto saved = store->list_connections();
    if (!saved) return std::unexpected(std::move(saved.error()));
    store::mark_already_saved(read->connections, *saved);
    return read;
  });
}

Result<ImportSummary> import_connection_list(AppState& state,
                                           const std::vector<ConnectionImport>& connections) {
  if (connections.size() > kMaxImportedAtOnce) {
    return std::unexpected(AppError::invalid_input(
        fmt::format("At most {} connections can be imported at once.", kMaxImportedAtOnce)));
  }
  auto imported = run_blocking([store = state.store(), secrets = state.secrets(), connections] {
    return store::save_connection_imports(*store, connections, *secrets);
  });
  // The open sessions mask the passwords the import saved from now on.
  if (imported) remember_saved_connection_secrets(state, true);
  return imported;
}

Result<void> trust_host_key(AppState& state, const std::string& host, std::uint16_t port,
                            const std::string& fingerprint) {
  return run_blocking([store = state.host_keys(), host, port, fingerprint] {
    return ssh::save_trusted_host_key(*store, host, port, fingerprint);
  });
}

Result<void> forget_host_key(AppState& state, const std::string& host, std::uint16_t port) {
  return run_blocking(
      [store = state.host_keys(), host, port] { return ssh::forget_host_key(*store, host, port); });
}

}  // namespace cv::app
