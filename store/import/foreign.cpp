// Records read from other tools, their shared helpers and their
// normalisation into import candidates.
#include "store/import/foreign.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>

#include "core/catalogue.hpp"
#include "store/import/import_text.hpp"

namespace cv::store {
namespace {

struct EngineName {
  std::string_view fragment;
  std::optional<EngineKind> engine;
};

// Order matters: the more specific product names stand before the names
// they contain.
constexpr std::array<EngineName, 33> kEngineNames = {{
    {"redshift", EngineKind::redshift},       {"greenplum", EngineKind::greenplum},
    {"greengage", EngineKind::greenplum},     {"cloudberry", EngineKind::greenplum},
    {"libsql", std::nullopt},                 {"cockroach", EngineKind::cockroachdb},
    {"mariadb", EngineKind::mariadb},         {"singlestore", EngineKind::singlestore},
    {"memsql", EngineKind::singlestore},      {"mysql", EngineKind::mysql},
    {"postgre", EngineKind::postgres},        {"pgsql", EngineKind::postgres},
    {"sqlserver", EngineKind::sqlserver},     {"sql server", EngineKind::sqlserver},
    {"mssql", EngineKind::sqlserver},         {"jtds", EngineKind::sqlserver},
    {"oracle", EngineKind::oracle},           {"clickhouse", EngineKind::clickhouse},
    {"duckdb", EngineKind::duckdb},           {"sqlite", EngineKind::sqlite},
    {"snowflake", EngineKind::snowflake},     {"vertica", EngineKind::vertica},
    {"valkey", EngineKind::valkey},           {"dragonfly", EngineKind::dragonfly},
    {"redis", EngineKind::redis},             {"mongo", EngineKind::mongodb},
    {"dynamo", EngineKind::dynamodb},         {"scylla", EngineKind::scylladb},
    {"cassandra", EngineKind::cassandra},     {"elastic", EngineKind::elasticsearch},
    {"opensearch", EngineKind::elasticsearch}, {"neo4j", EngineKind::neo4j},
    // Keeps the table's size a fixed count; never matches a lower-cased text.
    {"\x01", std::nullopt},
}};

bool is_file_engine(EngineKind engine) {
  return engine == EngineKind::sqlite || engine == EngineKind::duckdb;
}

std::string match_key_text(const ConnectionMatchKey& key) {
  std::string text = fmt::format("{}\x1f{}\x1f{}\x1f{}\x1f{}", static_cast<int>(key.engine), key.host,
                                 key.port, key.database, key.username);
  for (const RouteHopKey& hop : key.route) {
    text += fmt::format("\x1e{}\x1f{}\x1f{}", hop.host, hop.port, hop.username);
  }
  return text;
}

RouteHopKey route_hop_key(const SshHop& hop) {
  return RouteHopKey{ascii_lower(trim_spaces(hop.host)), hop.port, trimmed(hop.username)};
}

std::vector<SshHop*> route_hops(ConnConfig& config) {
  std::vector<SshHop*> hops;
  if (!config.ssh) return hops;
  for (SshHop& jump : config.ssh->jumps) hops.push_back(&jump);
  hops.push_back(&config.ssh->host);
  return hops;
}

// The empty usernames that keep a connection from validating, for the
// preview to ask for; nothing when typing them would not be enough (another
// setting is wrong too). A tool may keep them where its file does not say,
// as DBeaver keeps SSH users in its credentials file.
std::vector<std::string> missing_entries(const ConnConfig& config) {
  static constexpr std::string_view kTyped = "typed";
  ConnConfig filled = config;
  std::vector<std::string> missing;
  const std::vector<SshHop*> hops = route_hops(filled);
  for (std::size_t i = 0; i < hops.size(); ++i) {
    if (!trim_spaces(hops[i]->username).empty()) continue;
    hops[i]->username = kTyped;
    missing.push_back(fmt::format("ssh_username:{}", i));
  }
  const bool no_username = trim_spaces(filled.username).empty();
  if (no_username) filled.username = kTyped;
  if (!validate_conn_config(filled)) return {};
  if (no_username) {
    filled.username = config.username;
    if (!validate_conn_config(filled)) missing.insert(missing.begin(), "username");
  }
  return missing;
}

}  // namespace

void add_import_note(ForeignImport& collector, std::string_view name, std::string_view reason) {
  std::string cleaned = clean_import_text(name, 200);
  if (cleaned.empty()) cleaned = "(unnamed)";
  collector.skipped.push_back(fmt::format("{}: {}", cleaned, reason));
}

SslMode unknown_tls_setting(ForeignConnection& record, std::string setting) {
  record.unknown_tls.push_back(std::move(setting));
  return SslMode::verify_full;
}

namespace {
// A member's value as the file wrote it; empty for a blank text or a
// value that is no single one.
std::string written_value(const DocValue& value) {
  switch (value.kind) {
    case DocValue::Kind::string: return trimmed(value.text);
    case DocValue::Kind::boolean: return value.flag ? "true" : "false";
    case DocValue::Kind::integer:
      if (value.integer >= INT64_MIN && value.integer <= INT64_MAX) {
        return fmt::format("{}", static_cast<std::int64_t>(value.integer));
      }
      return "(a number)";
    case DocValue::Kind::real: return fmt::format("{}", value.real);
    case DocValue::Kind::array:
      return std::ranges::all_of(value.items, [](const DocValue& item) { return written_value(item).empty(); })
                 ? std::string()
                 : "(a list)";
    case DocValue::Kind::dict: return value.members.empty() ? std::string() : "(a dictionary)";
    default: return "(a value)";
  }
}
}  // namespace

void note_unused_tls_members(const DocValue& settings, std::span<const std::string_view> used, bool all,
                             ForeignConnection& record) {
  if (!settings.is_dict()) return;
  for (const auto& [key, value] : settings.members) {
    const std::string lower = ascii_lower(key);
    if (!all && lower.find("ssl") == std::string::npos && lower.find("tls") == std::string::npos) continue;
    if (std::ranges::any_of(used, [&](std::string_view name) { return ascii_lower(name) == lower; })) continue;
    const std::string text = written_value(value);
    if (text.empty()) continue;
    record.unused_tls.push_back(unused_tls_note(key, text));
  }
}

void checked_against_its_ca(ForeignConnection& record) {
  if (record.ssl_mode != SslMode::require || !record.ca_file || !record.engine) return;
  if (require_with_ca_checks_chain(*record.engine)) record.ssl_mode = SslMode::verify_ca;
}

std::optional<EngineKind> engine_from_driver_name(std::string_view text) {
  const std::string lower = ascii_lower(text);
  for (const auto& entry : kEngineNames) {
    if (lower.find(entry.fragment) != std::string::npos) return entry.engine;
  }
  return std::nullopt;
}

std::optional<Environment> environment_from_label(std::string_view text) {
  const std::string label = ascii_lower(trim_spaces(text));
  if (label == "local") return Environment::local;
  if (label == "dev" || label == "development") return Environment::development;
  if (label == "qa" || label == "uat" || label == "test" || label == "testing" || label == "stage" ||
      label == "staging") {
    return Environment::staging;
  }
  if (label == "prod" || label == "live" || label == "production") return Environment::production;
  return std::nullopt;
}

std::optional<SshHop> build_ssh_hop(std::string_view host, std::optional<std::uint16_t> port,
                                    std::string_view username,
                                    const std::optional<std::string>& key_path, bool agent) {
  SshHop hop;
  hop.host = clean_import_text(host, 255);
  if (hop.host.empty()) return std::nullopt;
  if (key_path && !key_path->empty()) {
    hop.auth = SshPrivateKeyAuth{*key_path};
  } else if (agent) {
    hop.auth = SshAgentAuth{};
  } else {
    hop.auth = SshPasswordAuth{};
  }
  hop.username = clean_import_text(username, 128);
  hop.port = port && *port != 0 ? *port : 22;
  return hop;
}

SourcePreview finish_foreign_import(ForeignImport collector, ConnectionSourceApp app) {
  SourcePreview preview;
  preview.app = app;
  const std::size_t held = collector.connections.size();
  const std::size_t looked_at = std::min(held, kMaxForeignConnections);
  std::vector<std::string> notes;
  for (std::size_t i = 0; i < looked_at; ++i) {
    ForeignConnection& record = collector.connections[i];
    std::string name = clean_import_text(record.name, 200);
    if (!record.engine) {
      const std::string type = clean_import_text(record.type_text, 64);
      const std::string reason =
          type.empty() ? "The database type is unknown" : fmt::format("{} is not supported", type);
      notes.push_back(fmt::format("{}: {}.", name.empty() ? "(unnamed)" : name, reason));
      continue;
    }
    for (const std::string& setting : record.unknown_tls) {
      // The mode said is the one the connection takes: an unknown setting
      // counts as the strictest reading of itself, and others of the file
      // (Beekeeper's "reject unauthorized" off) may still lower it.
      preview.notes.push_back(fmt::format("{}: the TLS setting {} is not known here, so it was imported as {}.",
                                          name.empty() ? "(unnamed)" : name, clean_import_text(setting, 200),
                                          ssl_mode_name(record.ssl_mode.value_or(SslMode::verify_full))));
    }
    for (const std::string& note : record.tls_notes) {
      preview.notes.push_back(fmt::format("{}: {}", name.empty() ? "(unnamed)" : name, note));
    }
    const EngineKind engine = *record.engine;
    ConnConfig config;
    config.engine = engine;
    config.host = clean_import_text(record.host, 255);
    const auto default_port = engine_info(engine).default_port;
    config.port = record.port && *record.port != 0 ? *record.port : default_port.value_or(0);
    if (engine == EngineKind::neo4j && config.port == 7687) {
      config.port = record.ssl_mode == SslMode::disable ? 7474 : 7473;
    }
    TlsFiles tls{record.ca_file, record.client_cert_file, record.client_key_file};
    if (is_file_engine(engine)) {
      config.host.clear();
      config.port = 0;
      record.ssh.reset();
      record.jumps.clear();
      tls = TlsFiles{};
    } else if (config.host.empty()) {
      config.host = "localhost";
    }
    config.database = clean_import_text(record.database, 4096);
    config.username = clean_import_text(record.username, 4096);
    // A file that does not say keeps the wire engines' usual prefer; an HTTPS
    // engine's token or password waits for a checked certificate.
    config.ssl_mode = record.ssl_mode.value_or(reached_over_https(engine) ? SslMode::verify_full
                                                                          : SslMode::prefer);
    config.connect_timeout_secs = 10;
    config.tls_files = std::move(tls);
    // A database file has no TLS to take.
    for (const std::string& note : record.unused_tls) {
      preview.notes.push_back(fmt::format("{}: {}", name.empty() ? "(unnamed)" : name,
                                          is_file_engine(engine)
                                              ? note
                                              : with_tls_mode_taken(note, config.ssl_mode, config.tls_files)));
    }
    if (record.ssh) config.ssh = SshTunnel{*record.ssh, record.jumps};
    config.read_only = record.read_only;
    config.options = ConnOptions{};
    config.auth = PasswordAuth{};
    config.properties = std::move(record.properties);
    if (name.empty()) {
      name = config.database.empty()
                 ? fmt::format("{}:{}", config.host, config.port)
                 : fmt::format("{}:{}/{}", config.host, config.port, config.database);
    }
    ImportCandidate candidate;
    if (auto checked = validate_conn_config(config); !checked) {
      candidate.problem = checked.error().message;
      candidate.missing = missing_entries(config);
    }
    std::string folder = record.folder ? clean_import_text(*record.folder, 200) : std::string();
    candidate.connection.name = std::move(name);
    if (!folder.empty()) candidate.connection.folder = std::move(folder);
    candidate.connection.environment = record.environment;
    candidate.connection.favorite = false;
    candidate.connection.config = std::move(config);
    candidate.connection.secrets.password = std::move(record.password);
    candidate.connection.secrets.ssh = std::move(record.ssh_secrets);
    preview.connections.push_back(std::move(candidate));
  }
  preview.skipped = std::move(collector.skipped);
  for (auto& note : notes) preview.skipped.push_back(std::move(note));
  if (held > kMaxForeignConnections) {
    preview.skipped.push_back(fmt::format("{} more connections: at most {} are read from one file.",
                                          held - kMaxForeignConnections, kMaxForeignConnections));
  }
  return preview;
}

ConnectionMatchKey connection_match_key(const ConnConfig& config) {
  ConnectionMatchKey key{config.engine, ascii_lower(trim_spaces(config.host)), config.port,
                         trimmed(config.database), trimmed(config.username), {}};
  if (config.ssh) {
    for (const SshHop& jump : config.ssh->jumps) key.route.push_back(route_hop_key(jump));
    key.route.push_back(route_hop_key(config.ssh->host));
  }
  return key;
}

void mark_already_saved(std::vector<ImportCandidate>& candidates,
                        std::span<const SavedConnection> saved) {
  std::unordered_map<std::string, std::string_view> first_by_key;
  first_by_key.reserve(saved.size());
  for (const auto& connection : saved) {
    first_by_key.try_emplace(match_key_text(connection_match_key(connection.config)), connection.name);
  }
  for (auto& candidate : candidates) {
    auto found = first_by_key.find(match_key_text(connection_match_key(candidate.connection.config)));
    if (found == first_by_key.end()) {
      candidate.duplicate_of.reset();
    } else {
      candidate.duplicate_of = std::string(found->second);
    }
  }
}

}  // namespace cv::store
