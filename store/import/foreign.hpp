// One connection as another tool's file describes it, the collector every
// reader fills, and the normalisation that turns the collected records into
// the preview the user picks from.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/conn_config.hpp"
#include "core/connection_url.hpp"
#include "core/records/connection.hpp"
#include "core/records/connection_draft.hpp"
#include "store/import/document.hpp"

namespace cv::store {

using SourcePreview = ConnectionSourceRead;
using ImportCandidate = FoundConnection;

// A connection before normalisation; readers fill what the tool provides.
struct ForeignConnection {
  std::string name;
  std::string type_text;  // the tool's name of the database type, for notes
  std::string host;
  std::string database;  // the file path for SQLite and DuckDB
  std::string username;
  std::vector<SshHop> jumps;  // passed before `ssh`
  std::vector<std::optional<std::string>> ssh_secrets;  // by hop index
  std::optional<std::string> password;
  std::optional<std::string> ca_file;
  std::optional<std::string> client_cert_file;
  std::optional<std::string> client_key_file;
  std::optional<SshHop> ssh;  // none: no tunnel (jumps are then ignored)
  std::optional<std::string> folder;  // levels joined with " / "
  std::map<std::string, std::string> properties;
  std::optional<std::uint16_t> port;
  bool read_only = false;
  Environment environment = Environment::local;
  std::optional<SslMode> ssl_mode;
  std::optional<EngineKind> engine;
  // TLS settings of the file this build does not know, as the file wrote them.
  std::vector<std::string> unknown_tls;
  // Why the mode is not the one a setting of the file named, for the preview.
  std::vector<std::string> tls_notes;
  // The file's TLS settings the connection does not use (unused_tls_note):
  // the preview adds the mode the connection took to each.
  std::vector<std::string> unused_tls;
};

struct ForeignImport {
  std::vector<ForeignConnection> connections;
  std::vector<std::string> skipped;
};

// At most this many connections of one read are offered.
inline constexpr std::size_t kMaxForeignConnections = 5000;

// Appends "{name}: {reason}", the name cleaned to 200 characters or
// "(unnamed)".
void add_import_note(ForeignImport& collector, std::string_view name, std::string_view reason);
std::optional<EngineKind> engine_from_driver_name(std::string_view text);
// A TLS setting this build does not know (`setting`, as the file wrote it,
// "mode=X"): verify-full, so the import is never weaker than what it may have
// asked, and the setting is named in the preview's notes.
SslMode unknown_tls_setting(ForeignConnection& record, std::string setting);
// Notes, for the preview, each member of `settings` (a tool's TLS fields)
// that holds a value and is none of `used` (compared in any letter case);
// `all` takes every member, else only those whose key holds "ssl" or
// "tls".
void note_unused_tls_members(const DocValue& settings, std::span<const std::string_view> used, bool all,
                             ForeignConnection& record);
// Require with a CA file imports as verify-ca where the engine's own
// client checks against it (require_with_ca_checks_chain).
void checked_against_its_ca(ForeignConnection& record);
std::optional<Environment> environment_from_label(std::string_view text);
// No hop for a blank host; a private key when a key path is given, else
// the agent when `agent`, else a password; port 22 when none or 0.
std::optional<SshHop> build_ssh_hop(std::string_view host, std::optional<std::uint16_t> port,
                                    std::string_view username,
                                    const std::optional<std::string>& key_path, bool agent);

// The preview of the collected records: defaults, length limits, the
// settings check as each candidate's problem, and the cap of 5,000.
SourcePreview finish_foreign_import(ForeignImport collector, ConnectionSourceApp app);

// One SSH hop of a connection's route, as connections are compared.
struct RouteHopKey {
  std::string host;  // trimmed, ASCII lower case
  std::uint16_t port;
  std::string username;  // trimmed
  bool operator==(const RouteHopKey&) const = default;
};

// The comparison key of a connection's settings. The same address reached
// through another route is another connection.
struct ConnectionMatchKey {
  EngineKind engine;
  std::string host;  // trimmed, ASCII lower case
  std::uint16_t port;
  std::string database;  // trimmed
  std::string username;  // trimmed
  // The SSH hops in the order they are passed (jump hosts, then the host
  // that forwards); empty for a direct connection.
  std::vector<RouteHopKey> route;
  bool operator==(const ConnectionMatchKey&) const = default;
};
ConnectionMatchKey connection_match_key(const ConnConfig& config);
// Marks each candidate with the first saved connection (in the given order)
// of the same key.
void mark_already_saved(std::vector<ImportCandidate>& candidates,
                        std::span<const SavedConnection> saved);

}  // namespace cv::store
