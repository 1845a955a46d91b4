// Saved connections, folders and favourites, testing an unsaved connection,
// connection files of this and other tools, and trusting an SSH host key.
#include "app/commands/connections.hpp"

#include "app/commands/not_built.hpp"
#include "app/state/app_state.hpp"
#include "core/json/writer.hpp"
#include "ssh/host_key_store.hpp"
#include "store/local_store.hpp"

namespace cv::app {

void write_json(json::Writer& w, const ConnectionList& list) {
  w.begin_object();
  w.field("connections", list.connections);
  w.field("folders", list.folders);
  w.end_object();
}

Result<json::Value> test_connection(AppState&, const ConnectionDraft&) { return not_built_yet(); }

Result<json::Value> draft_databases(AppState&, const ConnectionDraft&) { return not_built_yet(); }

Result<json::Value> save_connection(AppState&, const ConnectionDraft&) { return not_built_yet(); }

Result<json::Value> duplicate_connection(AppState&, const std::string&) { return not_built_yet(); }

Result<json::Value> delete_connection(AppState&, const std::string&) { return not_built_yet(); }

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

Result<json::Value> export_connections(AppState&, const std::string&,
                                       const std::optional<std::vector<std::string>>&) {
  return not_built_yet();
}

Result<json::Value> import_connections(AppState&, const std::string&) { return not_built_yet(); }

Result<json::Value> detect_connection_sources() { return not_built_yet(); }

Result<json::Value> read_connection_source(AppState&, ConnectionSourceApp, const std::string&,
                                           const std::optional<std::string>&) {
  return not_built_yet();
}

Result<json::Value> import_connection_list(AppState&, const std::vector<ConnectionImport>&) {
  return not_built_yet();
}

Result<void> trust_host_key(AppState& state, const std::string& host, std::uint16_t port,
                            const std::string& fingerprint) {
  return run_blocking([store = state.host_keys(), host, port, fingerprint] {
    return ssh::save_trusted_host_key(*store, host, port, fingerprint);
  });
}

}  // namespace cv::app
