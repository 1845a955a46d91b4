// Saved connections, folders and favourites, testing an unsaved connection,
// connection files of this and other tools, and trusting an SSH host key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/connector/connector.hpp"
#include "core/error.hpp"
#include "core/json/value.hpp"
#include "core/records/connection.hpp"
#include "core/records/connection_draft.hpp"

namespace cv::json {
class Writer;
}

namespace cv::app {

class AppState;

// The reply of list_connections: {"connections","folders"}.
struct ConnectionList {
  std::vector<SavedConnection> connections;  // by name without regard to case
  std::vector<Folder> folders;               // by position, then name
};
void write_json(json::Writer& w, const ConnectionList& list);

// Opens a session for the draft's settings as connect would (secrets typed
// into the draft, or the saved ones for keep), closes it again and answers
// what the server reported. Nothing is stored or left open.
Result<ServerInfo> test_connection(AppState& state, const ConnectionDraft& draft);
// The databases the draft's settings reach, straight from the engine: no
// settings check, TLS check, cloud token, SSH route or retry.
Result<std::vector<std::string>> draft_databases(AppState& state, const ConnectionDraft& draft);

// Stores the draft and its secret changes and answers the row read back.
// Everything that can refuse the save (settings, name, a connection id that
// no longer exists, a folder that does not exist) is checked before the
// secret store is touched, so a refused save changes no secret. When a step
// fails after the save stored entries the row did not record (every entry
// of a new connection), they are deleted again; changes to entries the row
// records stay as made before the failure. The secret store is called only
// for an entry to store or one the row records, so a connection without
// secrets is saved, shortened, duplicated and deleted without it.
Result<SavedConnection> save_connection(AppState& state, const ConnectionDraft& draft);
// Which secrets the record of connection `id` says are kept the keychain
// still holds: {"password": bool, "ssh": [bool per hop]}, so the form says
// "saved" only of what a connect will find.
Result<HeldSecrets> stored_secrets(AppState& state, const std::string& id);
void write_json(json::Writer& w, const HeldSecrets& held);
// Saves a copy named "{} copy", not a favourite, with copies of its secrets.
Result<SavedConnection> duplicate_connection(AppState& state, const std::string& id);
// Deletes the password entry and the hop entries the row records, in that
// order, then the row. The first secret-store failure stops it, leaving the
// row. Live sessions of the connection keep working.
Result<void> delete_connection(AppState& state, const std::string& id);

Result<ConnectionList> list_connections(AppState& state);
Result<Folder> create_folder(AppState& state, const std::string& name);
// An id that names no folder or connection changes nothing and is no error.
Result<void> rename_folder(AppState& state, const std::string& id, const std::string& name);
Result<void> delete_folder(AppState& state, const std::string& id);
Result<void> set_favorite(AppState& state, const std::string& id, bool favorite);
// The connection export file: the chosen connections (all when `ids` is
// none), without secrets, answering how many were written; and an import
// of such a file, every record a new connection without secrets.
// `replace`: the user agreed to replace an existing file (check_write_target).
Result<std::uint32_t> export_connections(AppState& state, const std::string& path,
                                         const std::optional<std::vector<std::string>>& ids,
                                         const std::optional<bool>& replace);
Result<ImportSummary> import_connections(AppState& state, const std::string& path);
// Other tools' connection files found on this machine.
Result<std::vector<DetectedSource>> detect_connection_sources();
// The connections of another tool's file, secrets included, each marked
// with the saved connection it repeats. Saves nothing.
Result<ConnectionSourceRead> read_connection_source(AppState& state, ConnectionSourceApp app,
                                                    const std::string& path,
                                                    const std::optional<std::string>& password);
// Saves the confirmed records with their secrets in the system secret
// store; at most 5,000 at once.
Result<ImportSummary> import_connection_list(AppState& state,
                                             const std::vector<ConnectionImport>& connections);
// Appends the key a refused hop showed for `host` and `port` in this run to
// the program's known_hosts, when its fingerprint is `fingerprint`; a key
// that differed from the program's entry replaces it.
Result<void> trust_host_key(AppState& state, const std::string& host, std::uint16_t port,
                            const std::string& fingerprint);
// Removes the entries of `host` and `port` from the program's known_hosts.
Result<void> forget_host_key(AppState& state, const std::string& host, std::uint16_t port);

}  // namespace cv::app
