// The JSON forms of the connection records: connection settings with their
// SSH routes and sign-in methods, saved connections and folders, server and
// TLS information, and the connections of export files and imported lists.
//
// Writers always write every key of a record, null for an absent value, in
// the order of the record's fields; the one exception is an empty
// "properties" map of the settings, which is left out. Readers take members in any order, skip
// unknown keys and, for records read from JSON text (stored settings, export
// files), refuse a repeated key. Value ranges are not checked here: that is
// validate_conn_config's job.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/conn_config.hpp"
#include "core/engine_kind.hpp"
#include "core/error.hpp"
#include "core/json/read.hpp"

namespace cv {

namespace json {
class Writer;
}

// How the user marked a connection; "Production" is treated apart by the
// write guards. Wire names, capitalised exactly so; never reorder.
enum class Environment : std::uint8_t {
  local = 0,
  development = 1,
  staging = 2,
  production = 3,
};
inline constexpr std::array<std::string_view, 4> kEnvironmentNames = {"Local", "Development",
                                                                      "Staging", "Production"};
std::string_view environment_name(Environment environment);

// The other database tools whose connection lists can be imported.
enum class ConnectionSourceApp : std::uint8_t {
  tableplus = 0,
  dbeaver = 1,
  sequel_ace = 2,
  sequel_pro = 3,
  datagrip = 4,
  navicat = 5,
  beekeeper = 6,
};
inline constexpr std::array<std::string_view, 7> kConnectionSourceAppNames = {
    "tableplus", "dbeaver", "sequel_ace", "sequel_pro", "datagrip", "navicat", "beekeeper",
};
std::string_view connection_source_app_name(ConnectionSourceApp app);

struct Folder {
  std::string id;
  std::string name;

  bool operator==(const Folder&) const = default;
};

// A saved connection as the connection list and the session information
// show it.
struct SavedConnection {
  std::string id;
  std::string name;
  std::optional<std::string> folder_id;  // none: outside all folders
  Environment environment = Environment::local;
  bool favorite = false;
  ConnConfig config;
  bool has_password = false;                 // a password is kept in the secret store
  std::int64_t created_at = 0;               // ms since the epoch
  std::optional<std::int64_t> last_used_at;  // none: never opened
  // One flag per hop of config.ssh in chain order: a secret is kept for it.
  std::vector<bool> ssh_secrets;

  bool operator==(const SavedConnection&) const = default;
};

struct TlsInfo {
  std::optional<std::string> version;  // none when the server reports none
  bool verified = false;
  SslMode mode = SslMode::disable;

  bool operator==(const TlsInfo&) const = default;
};

// What a server reported when a session was opened.
struct ServerInfo {
  EngineKind engine = EngineKind::postgres;
  std::string version;
  std::uint64_t latency_ms = 0;
  std::optional<TlsInfo> tls;  // none without TLS
  std::string user;
  std::string database;
  bool read_only = false;

  bool operator==(const ServerInfo&) const = default;
};

// The secrets that travel with an imported connection.
struct ImportSecrets {
  std::optional<std::string> password;
  // One entry per hop in chain order; none where the hop has no secret.
  std::vector<std::optional<std::string>> ssh;

  bool operator==(const ImportSecrets&) const = default;
};

// One connection of an export file or of an imported connection list.
struct ConnectionImport {
  std::string name;
  std::optional<std::string> folder;  // the folder's name
  Environment environment = Environment::local;
  bool favorite = false;
  ConnConfig config;
  ImportSecrets secrets;  // missing on reading: no password, no hop secrets

  bool operator==(const ConnectionImport&) const = default;
};

// Name enumerations.
void write_json(json::Writer& w, SslMode mode);
json::ReadStatus read_json(const json::Value& v, SslMode& out);
void write_json(json::Writer& w, Environment environment);
json::ReadStatus read_json(const json::Value& v, Environment& out);
void write_json(json::Writer& w, ConnectionSourceApp app);
json::ReadStatus read_json(const json::Value& v, ConnectionSourceApp& out);

// The nested records of the settings. TlsFiles {"ca_file", "client_cert_file",
// "client_key_file"}, each string or null, each defaulting to none;
// ConnOptions {"keepalive_secs", "connect_retries", "idle_timeout_mins",
// "pool_size"}, each defaulting to its ConnOptions value.
void write_json(json::Writer& w, const TlsFiles& files);
json::ReadStatus read_json(const json::Value& v, TlsFiles& out);
void write_json(json::Writer& w, const ConnOptions& options);
json::ReadStatus read_json(const json::Value& v, ConnOptions& out);

// Tagged by "method": {"method": "password"}, {"method": "private_key",
// "path": ...}, {"method": "agent"}. Keys of other variants are skipped.
void write_json(json::Writer& w, const SshAuth& auth);
json::ReadStatus read_json(const json::Value& v, SshAuth& out);

// {"host", "port", "username", "auth"}, all required. write_json is the hop
// writer of the settings writer, compact or indented as the writer is.
void write_json(json::Writer& w, const SshHop& hop);
json::ReadStatus read_json(const json::Value& v, SshHop& out);
inline void write_ssh_hop(json::Writer& w, const SshHop& hop) { write_json(w, hop); }

// {"host": hop, "jumps": [hops]}; "jumps" may be missing (no jump hosts) but
// not null.
void write_json(json::Writer& w, const SshTunnel& tunnel);
json::ReadStatus read_json(const json::Value& v, SshTunnel& out);
// The "ssh" value of the settings: null gives no route.
json::ReadStatus read_ssh_tunnel(const json::Value& v, std::optional<SshTunnel>& out);

// Tagged by "method": "password", "aws_iam" (with "region", required, and
// "profile", string or null), "azure_ad", "gcp_iam". The writer always
// writes "profile" for aws_iam.
void write_json(json::Writer& w, const AuthMethod& auth);
json::ReadStatus read_json(const json::Value& v, AuthMethod& out);

// The 13 keys in field order. "engine" to "connect_timeout_secs" are
// required; a missing "tls_files" means no files, a missing or null "ssh" no
// route, a missing "read_only" false, a missing "options" the defaults 60,
// 0, 0, 4, a missing "auth" the password method, a missing "properties" none.
// Properties must be an object of strings; a key repeated in it keeps its
// later value. The writer writes the 13 keys, leaving out "properties" when
// the map is empty.
void write_json(json::Writer& w, const ConnConfig& config);
json::ReadStatus read_json(const json::Value& v, ConnConfig& out);

// The compact stored text of a ConnConfig (local store column, sync records,
// change hash): fixed key order, written nulls, no white space, so equal
// records give identical bytes.
std::string write_stored_conn_config(const ConnConfig& config);
// Writes the key "config" and the record into an object being written.
void write_conn_config_field(json::Writer& w, const ConnConfig& config);
// Writes the key "environment" and the name.
void write_environment_field(json::Writer& w, Environment environment);
// Writes the key "engine" and the kind's name.
void write_engine_field(json::Writer& w, EngineKind engine);

// Reads stored settings text; a failure is an invalid_input error
// "{message} at line {} column {}".
Result<ConnConfig> read_conn_config(std::string_view text);
// Reads a command-argument value; a failure is the reading message.
std::expected<ConnConfig, std::string> read_conn_config_arg(const json::Value& v);

// {"id", "name"}.
void write_json(json::Writer& w, const Folder& folder);
inline void write_folder(json::Writer& w, const Folder& folder) { write_json(w, folder); }

// {"id", "name", "folder_id", "environment", "favorite", "config",
// "has_password", "created_at", "last_used_at", "ssh_secrets"}.
void write_json(json::Writer& w, const SavedConnection& connection);
inline void write_saved_connection(json::Writer& w, const SavedConnection& connection) {
  write_json(w, connection);
}

// {"version", "verified", "mode"}.
void write_json(json::Writer& w, const TlsInfo& tls);
json::ReadStatus read_json(const json::Value& v, TlsInfo& out);

// {"engine", "version", "latency_ms", "tls", "user", "database", "read_only"}.
void write_json(json::Writer& w, const ServerInfo& info);
json::ReadStatus read_json(const json::Value& v, ServerInfo& out);
inline void write_server_info(json::Writer& w, const ServerInfo& info) { write_json(w, info); }

// {"password", "ssh"}: "password" optional, "ssh" required.
void write_json(json::Writer& w, const ImportSecrets& secrets);
json::ReadStatus read_json(const json::Value& v, ImportSecrets& out);

// {"name", "folder", "environment", "favorite", "config", "secrets"}:
// "folder" optional, "secrets" defaulting to no secrets, the rest required.
// The first bad value in the object's order fails the reading, ahead of a
// missing required key.
void write_json(json::Writer& w, const ConnectionImport& connection);
json::ReadStatus read_json(const json::Value& v, ConnectionImport& out);

// The "connections" array of an export file, in file order.
json::ReadStatus read_connection_import_list(const json::Value& v,
                                             std::vector<ConnectionImport>& out);

// The "app" argument of reading another tool's connection file.
std::expected<ConnectionSourceApp, std::string> read_connection_source_app(const json::Value& v);

}  // namespace cv
