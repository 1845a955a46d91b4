// Writers and readers of the connection records.
#include "core/records/connection.hpp"

#include <algorithm>

#include "core/catalogue.hpp"
#include "core/json/writer.hpp"

namespace cv {
namespace {

// Properties: a map of strings. Serves the settings reader only, since a map
// of std types is not found by argument-dependent lookup.
json::ReadStatus read_properties(const json::Value& v, std::map<std::string, std::string>& out) {
  // Arrays are refused here, unlike for the records, since a property has no position to go by.
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "a map"));
  // The entries are gathered in a local map, so `out` keeps its old content when one of them
  // fails.
  std::map<std::string, std::string> properties;
  for (const auto& member : v.as_object()) {
    std::string text;
    auto st = json::read_json(member.value, text);
    // The first value that is not a string ends the read with that value's error.
    if (!st) return st;
    // A repeated key keeps its later value.
    properties.insert_or_assign(member.key, std::move(text));
  }
  // The new map replaces the old one; entries already in `out` are not merged in.
  out = std::move(properties);
  return {};
}

}  // namespace

// The enumerator's number is the index into the name table, so the table must list the names in
// the order of the enum, and the value must be one of its enumerators.
std::string_view environment_name(Environment environment) {
  return kEnvironmentNames[static_cast<std::size_t>(environment)];
}

// Relies on the same match between enum order and table order as environment_name.
std::string_view connection_source_app_name(ConnectionSourceApp app) {
  return kConnectionSourceAppNames[static_cast<std::size_t>(app)];
}

void write_json(json::Writer& w, SslMode mode) { w.value(ssl_mode_name(mode)); }

// The accepted names come from a table, so a new mode can be read only once its name is in there.
json::ReadStatus read_json(const json::Value& v, SslMode& out) {
  return json::read_enum(v, kSslModeNames, out);
}

void write_json(json::Writer& w, Environment environment) {
  w.value(environment_name(environment));
}

// Uses the table that environment_name writes from, so both directions share one spelling.
json::ReadStatus read_json(const json::Value& v, Environment& out) {
  return json::read_enum(v, kEnvironmentNames, out);
}

void write_json(json::Writer& w, ConnectionSourceApp app) {
  w.value(connection_source_app_name(app));
}

json::ReadStatus read_json(const json::Value& v, ConnectionSourceApp& out) {
  return json::read_enum(v, kConnectionSourceAppNames, out);
}

void write_json(json::Writer& w, const TlsFiles& files) {
  w.begin_object();
  w.field("ca_file", files.ca_file);
  w.field("client_cert_file", files.client_cert_file);
  w.field("client_key_file", files.client_key_file);
  w.end_object();
}

// Each file may be left out alone and then keeps the value of a fresh TlsFiles.
json::ReadStatus read_json(const json::Value& v, TlsFiles& out) {
  TlsFiles files;
  json::RecordReader r(v, "TlsFiles", 3);
  r.defaulted("ca_file", files.ca_file)
      .defaulted("client_cert_file", files.client_cert_file)
      .defaulted("client_key_file", files.client_key_file);
  return keep(r.finish(), out, std::move(files));
}

void write_json(json::Writer& w, const ConnOptions& options) {
  w.begin_object();
  w.field("keepalive_secs", options.keepalive_secs);
  w.field("connect_retries", options.connect_retries);
  w.field("idle_timeout_mins", options.idle_timeout_mins);
  w.field("pool_size", options.pool_size);
  w.end_object();
}

// A missing setting keeps the default of ConnOptions, so `{}` gives the same record as a fresh
// one.
json::ReadStatus read_json(const json::Value& v, ConnOptions& out) {
  ConnOptions options;
  json::RecordReader r(v, "ConnOptions", 4);
  r.defaulted("keepalive_secs", options.keepalive_secs)
      .defaulted("connect_retries", options.connect_retries)
      .defaulted("idle_timeout_mins", options.idle_timeout_mins)
      .defaulted("pool_size", options.pool_size);
  return keep(r.finish(), out, std::move(options));
}

// The position of the held alternative picks the method name, so kSshAuthMethods must list the
// names in the order of the variant's types.
void write_json(json::Writer& w, const SshAuth& auth) {
  w.begin_object();
  w.field("method", kSshAuthMethods[auth.index()]);
  // Only the private key method has a field of its own; the others are written as the method
  // alone.
  if (const auto* key = std::get_if<SshPrivateKeyAuth>(&auth)) w.field("path", key->path);
  w.end_object();
}

// The method is settled first, because it decides which fields are read next. The case numbers are
// positions in kSshAuthMethods, the same numbers the writer gets from index().
json::ReadStatus read_json(const json::Value& v, SshAuth& out) {
  json::TaggedReader t(v, "SshAuth", "method", kSshAuthMethods);
  auto variant = t.variant();
  if (!variant) return std::unexpected(std::move(variant.error()));
  switch (*variant) {
    case 0:
      // There are no fields to read, but finish still runs so that its status decides the result.
      return keep(t.fields("Password", 0).finish(), out, SshAuth(SshPasswordAuth{}));
    case 1: {
      SshPrivateKeyAuth key;
      // The reader takes up the fields that go with the method, here the one `path`.
      json::RecordReader r = t.fields("PrivateKey", 1);
      r.required("path", key.path);
      return keep(r.finish(), out, SshAuth(std::move(key)));
    }
    // Catches every remaining position, so a method added to the table needs a case of its own or
    // it would be read as the agent.
    default:
      return keep(t.fields("Agent", 0).finish(), out, SshAuth(SshAgentAuth{}));
  }
}

void write_json(json::Writer& w, const SshHop& hop) {
  w.begin_object();
  w.field("host", hop.host);
  w.field("port", hop.port);
  w.field("username", hop.username);
  w.field("auth", hop.auth);
  w.end_object();
}

// All four fields are required, so a hop without a port is refused and no default port is filled
// in. The nested `auth` goes through the SshAuth reader above.
json::ReadStatus read_json(const json::Value& v, SshHop& out) {
  SshHop hop;
  json::RecordReader r(v, "SshHop", 4);
  r.required("host", hop.host)
      .required("port", hop.port)
      .required("username", hop.username)
      .required("auth", hop.auth);
  return keep(r.finish(), out, std::move(hop));
}

void write_json(json::Writer& w, const SshTunnel& tunnel) {
  w.begin_object();
  w.field("host", tunnel.host);
  w.field("jumps", tunnel.jumps);
  w.end_object();
}

json::ReadStatus read_json(const json::Value& v, SshTunnel& out) {
  SshTunnel tunnel;
  json::RecordReader r(v, "SshTunnel", 2);
  // Only the host must be given; without `jumps` the tunnel keeps the value of a fresh record.
  r.required("host", tunnel.host).defaulted("jumps", tunnel.jumps);
  return keep(r.finish(), out, std::move(tunnel));
}

// Passes on to the json reader for optionals, which lets a caller read a tunnel that may be absent
// through a plain named function.
json::ReadStatus read_ssh_tunnel(const json::Value& v, std::optional<SshTunnel>& out) {
  return json::read_json(v, out);
}

// As with SshAuth, the variant's position picks the name, so kAuthMethods and the variant must
// keep the same order. Only the AWS method adds fields.
void write_json(json::Writer& w, const AuthMethod& auth) {
  w.begin_object();
  w.field("method", kAuthMethods[auth.index()]);
  if (const auto* iam = std::get_if<AwsIamAuth>(&auth)) {
    w.field("region", iam->region);
    w.field("profile", iam->profile);
  }
  w.end_object();
}

json::ReadStatus read_json(const json::Value& v, AuthMethod& out) {
  json::TaggedReader t(v, "AuthMethod", "method", kAuthMethods);
  auto variant = t.variant();
  if (!variant) return std::unexpected(std::move(variant.error()));
  switch (*variant) {
    case 0:
      return keep(t.fields("Password", 0).finish(), out, AuthMethod(PasswordAuth{}));
    case 1: {
      AwsIamAuth iam;
      // The count of 2 includes the optional profile; only the region has to be given.
      json::RecordReader r = t.fields("AwsIam", 2);
      r.required("region", iam.region).optional("profile", iam.profile);
      return keep(r.finish(), out, AuthMethod(std::move(iam)));
    }
    case 2:
      return keep(t.fields("AzureAd", 0).finish(), out, AuthMethod(AzureAdAuth{}));
    // The last method is read here, and so would be any method added to the table without its own
    // case.
    default:
      return keep(t.fields("GcpIam", 0).finish(), out, AuthMethod(GcpIamAuth{}));
  }
}

// This text is also what write_stored_conn_config returns, so renaming, moving or adding a key
// changes the stored form of every connection, not only its display.
void write_json(json::Writer& w, const ConnConfig& config) {
  w.begin_object();
  write_engine_field(w, config.engine);
  w.field("host", config.host);
  w.field("port", config.port);
  w.field("database", config.database);
  w.field("username", config.username);
  w.field("ssl_mode", config.ssl_mode);
  w.field("connect_timeout_secs", config.connect_timeout_secs);
  w.field("tls_files", config.tls_files);
  w.field("ssh", config.ssh);
  w.field("read_only", config.read_only);
  w.field("options", config.options);
  w.field("auth", config.auth);
  // An empty map leaves the key out: the stored text is hashed, so this
  // omission is part of the stored format.
  if (!config.properties.empty()) {
    // The map is sorted by key, so the same properties give the same text in whatever order they
    // were set: "b" set before "a" is still written after it.
    w.key("properties").begin_object();
    for (const auto& [key, value] : config.properties) w.key(key).value(value);
    w.end_object();
  }
  w.end_object();
}

json::ReadStatus read_json(const json::Value& v, ConnConfig& out) {
  // Starting from the default record gives the defaulted keys their values;
  // the required ones are all overwritten.
  ConnConfig config;
  // The 13 is made up of seven required fields, five defaulted ones and `properties`, which is
  // fetched separately below. A new field must raise this count and, to keep the array form
  // stable, be read last.
  json::RecordReader r(v, "ConnConfig", 13);
  r.required("engine", config.engine)
      .required("host", config.host)
      .required("port", config.port)
      .required("database", config.database)
      .required("username", config.username)
      .required("ssl_mode", config.ssl_mode)
      .required("connect_timeout_secs", config.connect_timeout_secs)
      .defaulted("tls_files", config.tls_files)
      .defaulted("ssh", config.ssh)
      .defaulted("read_only", config.read_only)
      .defaulted("options", config.options)
      .defaulted("auth", config.auth);
  // The map needs its own reader, so the raw value is fetched. Without the key the map stays
  // empty, which matches the writer leaving out an empty one.
  if (const json::Value* properties = r.raw("properties")) {
    auto st = read_properties(*properties, config.properties);
    // The error is handed to the record reader instead of being returned, so finish reports it
    // like that of any other field.
    if (!st) r.fail(std::move(st.error()));
  }
  return keep(r.finish(), out, std::move(config));
}

// The stored text is exactly what the ConnConfig writer above gives, with nothing added around it.
std::string write_stored_conn_config(const ConnConfig& config) { return json::to_json(config); }

// Writes the key together with the value, so that saved connections and imports use the same
// member name.
void write_conn_config_field(json::Writer& w, const ConnConfig& config) {
  w.field("config", config);
}

void write_environment_field(json::Writer& w, Environment environment) {
  w.field("environment", environment);
}

// Shared by the connection settings and the server info, which both start with the engine.
void write_engine_field(json::Writer& w, EngineKind engine) { w.field("engine", engine); }

// Takes JSON text and fails with the error record, whereas read_conn_config_arg takes a value
// already parsed and fails with a plain string.
Result<ConnConfig> read_conn_config(std::string_view text) {
  return json::from_text<ConnConfig>(text);
}

std::expected<ConnConfig, std::string> read_conn_config_arg(const json::Value& v) {
  return json::from_value<ConnConfig>(v);
}

void write_json(json::Writer& w, const Folder& folder) {
  w.begin_object();
  w.field("id", folder.id);
  w.field("name", folder.name);
  w.end_object();
}

// No secret is written here: has_password and the entries of ssh_secrets are mere yes or no marks.
void write_json(json::Writer& w, const SavedConnection& connection) {
  w.begin_object();
  w.field("id", connection.id);
  w.field("name", connection.name);
  w.field("folder_id", connection.folder_id);
  write_environment_field(w, connection.environment);
  w.field("favorite", connection.favorite);
  write_conn_config_field(w, connection.config);
  w.field("has_password", connection.has_password);
  w.field("created_at", connection.created_at);
  w.field("last_used_at", connection.last_used_at);
  // The array is written by hand, one boolean per entry in order, for example [true,false]. An
  // empty list still gives the key with [].
  w.key("ssh_secrets").begin_array();
  for (bool kept : connection.ssh_secrets) w.value(kept);
  w.end_array();
  w.end_object();
}

void write_json(json::Writer& w, const TlsInfo& tls) {
  w.begin_object();
  w.field("version", tls.version);
  w.field("verified", tls.verified);
  w.field("mode", tls.mode);
  w.end_object();
}

json::ReadStatus read_json(const json::Value& v, TlsInfo& out) {
  TlsInfo tls;
  json::RecordReader r(v, "TlsInfo", 3);
  // The version may be missing or null, but whether the connection was verified and its mode must
  // be stated.
  r.optional("version", tls.version).required("verified", tls.verified).required("mode", tls.mode);
  return keep(r.finish(), out, std::move(tls));
}

void write_json(json::Writer& w, const ServerInfo& info) {
  w.begin_object();
  write_engine_field(w, info.engine);
  w.field("version", info.version);
  w.field("latency_ms", info.latency_ms);
  w.field("tls", info.tls);
  w.field("user", info.user);
  w.field("database", info.database);
  w.field("read_only", info.read_only);
  w.end_object();
}

json::ReadStatus read_json(const json::Value& v, ServerInfo& out) {
  ServerInfo info;
  json::RecordReader r(v, "ServerInfo", 7);
  r.required("engine", info.engine)
      .required("version", info.version)
      .required("latency_ms", info.latency_ms)
      .optional("tls", info.tls)
      .required("user", info.user)
      .required("database", info.database)
      .required("read_only", info.read_only);
  return keep(r.finish(), out, std::move(info));
}

// Unlike SavedConnection this writes the secrets themselves, so the text must be handled as one.
void write_json(json::Writer& w, const ImportSecrets& secrets) {
  w.begin_object();
  w.field("password", secrets.password);
  w.field("ssh", secrets.ssh);
  w.end_object();
}

json::ReadStatus read_json(const json::Value& v, ImportSecrets& out) {
  ImportSecrets secrets;
  json::RecordReader r(v, "ImportSecrets", 2);
  // The password may be absent but the ssh list may not: {"password":"p"} is refused for the
  // missing `ssh`.
  r.optional("password", secrets.password).required("ssh", secrets.ssh);
  return keep(r.finish(), out, std::move(secrets));
}

void write_json(json::Writer& w, const ConnectionImport& connection) {
  w.begin_object();
  w.field("name", connection.name);
  w.field("folder", connection.folder);
  write_environment_field(w, connection.environment);
  w.field("favorite", connection.favorite);
  write_conn_config_field(w, connection.config);
  // Secrets are written only where there are some: an export file never
  // carries the member.
  const auto& secrets = connection.secrets;
  // A list that is empty or holds only empty entries counts as no secret, so its length alone must
  // not be tested.
  const bool any_ssh = std::any_of(secrets.ssh.begin(), secrets.ssh.end(),
                                   [](const auto& secret) { return secret.has_value(); });
  // One secret is enough to write the whole record. With no password and ssh entries [none, some],
  // both entries are written, so the second keeps its place.
  if (secrets.password || any_ssh) w.field("secrets", secrets);
  w.end_object();
}

json::ReadStatus read_json(const json::Value& v, ConnectionImport& out) {
  // The secrets are defaulted to match the writer, which leaves the member out when there are
  // none. Every other key but `folder` is required.
  ConnectionImport connection;
  json::RecordReader r(v, "ConnectionImport", 6);
  r.required("name", connection.name)
      .optional("folder", connection.folder)
      .required("environment", connection.environment)
      .required("favorite", connection.favorite)
      .required("config", connection.config)
      .defaulted("secrets", connection.secrets);
  return keep(r.finish(), out, std::move(connection));
}

// The elements are read by the ConnectionImport reader above, so each must satisfy its rules.
json::ReadStatus read_connection_import_list(const json::Value& v,
                                             std::vector<ConnectionImport>& out) {
  return json::read_json(v, out);
}

// An unknown name fails with the reader's message as a plain string, ready to be put into a
// rejection text.
std::expected<ConnectionSourceApp, std::string> read_connection_source_app(const json::Value& v) {
  return json::from_value<ConnectionSourceApp>(v);
}

}  // namespace cv
