// DBeaver data-sources.json.
#include <fmt/format.h>

#include "store/import/import_text.hpp"
#include "store/import/jdbc.hpp"
#include "store/import/readers.hpp"

namespace cv::store {
namespace {

AppError not_dbeaver() { return AppError::invalid_input("This is not a DBeaver data-sources.json file."); }

std::optional<std::string> first_path_of_keys(const DocValue& object, std::initializer_list<std::string_view> keys,
                                              const std::string& home) {
  for (auto key : keys) {
    const std::string value = text_member(object, key);
    if (!value.empty()) return expand_path_macros(home, value);
  }
  return std::nullopt;
}

void apply_ssh_handler(const DocValue& handler, const DocValue* properties, const std::string& home,
                       ForeignConnection& record) {
  static const DocValue kEmpty{DocValue::Kind::dict};
  const DocValue& p = properties != nullptr ? *properties : kEmpty;
  const std::string auth_type = sql_text::ascii_upper(text_member(p, "authType"));
  std::optional<std::string> key_path;
  if (auth_type == "PUBLIC_KEY") key_path = resolve_ssh_key_path(home, text_member(p, "keyPath"));
  std::string user = text_member(handler, "user");
  if (user.empty()) user = text_member(p, "user");
  if (user.empty()) user = text_member(p, "username");
  record.ssh = build_ssh_hop(text_member(p, "host"), port_member(p, "port"), user, key_path, auth_type == "AGENT");
}

// The handler's mode when it names none: what the engine's driver does with
// TLS on (`switched_on`), unless "ssl.verify.server" says otherwise. True
// when the handler says outright not to check the server.
bool apply_ssl_handler(const DocValue* properties, const std::string& home, ForeignConnection& record,
                       TlsDriver driver, SslMode switched_on, std::optional<SslMode>& handler_mode) {
  if (properties == nullptr) {
    handler_mode = switched_on;
    record.ca_file.reset();
    record.client_cert_file.reset();
    record.client_key_file.reset();
    return false;
  }
  const DocValue& p = *properties;
  std::optional<SslMode> mode;
  for (auto key : {"sslMode", "ssl.mode", "sslmode"}) {
    const std::string text = text_member(p, key);
    if (text.empty()) continue;
    mode = parse_ssl_mode(trim_spaces(text));
    if (!mode) mode = unknown_tls_setting(record, fmt::format("{}={}", key, text));
    break;
  }
  if (!mode) {
    if (json_flag_field(p, "ssl.verify.server")) {
      mode = SslMode::verify_full;
    } else {
      mode = p.member("ssl.verify.server") != nullptr ? SslMode::require : switched_on;
    }
  }
  record.ca_file = first_path_of_keys(p, {"caCertPath", "ssl.ca", "ssl.ca.cert", "sslrootcert"}, home);
  record.client_cert_file = first_path_of_keys(p, {"clientCertPath", "ssl.cert", "ssl.client.cert", "sslcert"}, home);
  record.client_key_file = first_path_of_keys(p, {"clientKeyPath", "ssl.key", "ssl.client.key", "sslkey"}, home);
  // The handler hands its factory to the PostgreSQL driver, whose
  // non-validating one accepts any certificate whatever the mode says.
  const std::string factory = text_member(p, "ssl.factory");
  const bool checks_nothing =
      driver == TlsDriver::pgjdbc && ascii_lower(factory).ends_with("nonvalidatingfactory");
  if (checks_nothing && *mode > SslMode::require) {
    record.tls_notes.push_back(fmt::format(
        "its SSL settings ask for TLS with {}, but ssl.factory={} makes the PostgreSQL JDBC driver accept any "
        "certificate, so it was imported as require, which is what that driver did.",
        ssl_mode_name(*mode), clean_import_text(factory, 200)));
    mode = SslMode::require;
  }
  handler_mode = mode;
  // What else the handler sets (a cipher list, a key's passphrase) is
  // named, never dropped unseen.
  static constexpr std::string_view kUsed[] = {
      "sslMode",   "ssl.mode",       "sslmode",         "ssl.verify.server", "ssl.require",    "caCertPath",
      "ssl.ca",    "ssl.ca.cert",    "sslrootcert",     "clientCertPath",    "ssl.cert",       "ssl.client.cert",
      "sslcert",   "clientKeyPath",  "ssl.key",         "ssl.client.key",    "sslkey"};
  std::vector<std::string_view> used(std::begin(kUsed), std::end(kUsed));
  if (checks_nothing) used.push_back("ssl.factory");
  note_unused_tls_members(p, used, true, record);
  return checks_nothing || (p.member("ssl.verify.server") != nullptr && !json_flag_field(p, "ssl.verify.server"));
}

// The drivers whose TLS settings an SSL handler's id names: "postgre_ssl"
// is read by the PostgreSQL drivers, "mysql_ssl" by MySQL's and MariaDB's.
// None for a handler whose driver the id does not tell.
std::optional<int> ssl_handler_family(std::string_view id) {
  const std::string prefix = ascii_lower(id.substr(0, id.size() - 3));
  if (prefix == "postgre_" || prefix == "postgres_" || prefix == "postgresql_") return 0;
  if (prefix == "mysql_" || prefix == "mariadb_") return 1;
  return std::nullopt;
}

std::optional<int> driver_family(TlsDriver driver) {
  switch (driver) {
    case TlsDriver::pgjdbc:
    case TlsDriver::redshift:
      return 0;
    case TlsDriver::connector_j:
    case TlsDriver::mariadb:
      return 1;
    default:
      return std::nullopt;
  }
}

struct SslHandler {
  std::string_view id;
  const DocValue* properties;
};

// The connection's driver reads only its own handler; another driver's is
// named and left out. Where no handler is the driver's own, or which
// driver a handler serves is unknown, the strongest of them is taken (and
// the others named), so the import is never weaker than the file asked.
// True when the handler taken says outright not to check the server.
bool apply_ssl_handlers(const std::vector<SslHandler>& handlers, const std::string& home,
                        ForeignConnection& record, TlsDriver driver, SslMode switched_on,
                        std::optional<SslMode>& handler_mode) {
  const std::optional<int> own = driver_family(driver);
  std::vector<SslHandler> used;
  std::vector<SslHandler> foreign;
  for (const SslHandler& h : handlers) {
    const std::optional<int> family = ssl_handler_family(h.id);
    (own && family && *family != *own ? foreign : used).push_back(h);
  }
  // With no handler of its own driver, the others are read rather than
  // lost.
  const bool none_own = used.empty();
  for (const SslHandler& h : foreign) {
    record.tls_notes.push_back(fmt::format(
        "{} holds another driver's TLS settings, {}", clean_import_text(h.id, 100),
        none_own ? "and no handler of this connection's driver is given, so they were imported."
                 : "which this connection's driver does not read; they were not imported."));
  }
  if (none_own) used = std::move(foreign);
  if (used.empty()) return false;
  std::vector<SslMode> modes;
  std::size_t strongest = 0;
  for (const SslHandler& h : used) {
    ForeignConnection scratch;
    std::optional<SslMode> mode;
    apply_ssl_handler(h.properties, home, scratch, driver, switched_on, mode);
    modes.push_back(mode.value_or(switched_on));
    if (modes.back() > modes[strongest]) strongest = modes.size() - 1;
  }
  for (std::size_t i = 0; i < used.size(); ++i) {
    if (modes[i] == modes[strongest]) continue;
    record.tls_notes.push_back(
        fmt::format("its TLS handlers disagree ({} asks for {}, {} for {}), so it was imported as "
                    "the stronger, {}.",
                    clean_import_text(used[i].id, 100), ssl_mode_name(modes[i]),
                    clean_import_text(used[strongest].id, 100), ssl_mode_name(modes[strongest]),
                    ssl_mode_name(modes[strongest])));
  }
  return apply_ssl_handler(used[strongest].properties, home, record, driver, switched_on,
                           handler_mode);
}

ForeignConnection read_connection(const std::string& id, const DocValue& c, const std::string& home) {
  static const DocValue kNoConfiguration{DocValue::Kind::dict};
  const DocValue* configuration = c.member("configuration");
  const bool has_configuration = configuration != nullptr && configuration->is_dict();
  const DocValue& g = has_configuration ? *configuration : kNoConfiguration;

  ForeignConnection record;
  record.name = text_member(c, "name");
  if (record.name.empty()) record.name = id;
  const std::string driver = text_member(c, "driver");
  const std::string provider = text_member(c, "provider");
  record.engine = engine_from_driver_name(driver);
  if (!record.engine) record.engine = engine_from_driver_name(provider);
  record.type_text = provider.empty() ? driver : provider;
  record.host = text_member(g, "host");
  record.port = port_member(g, "port");
  const bool file_engine = record.engine == EngineKind::sqlite || record.engine == EngineKind::duckdb;
  if (file_engine) {
    const DocValue* database = g.member("database");
    record.database = database != nullptr && database->is_string() ? expand_path_macros(home, database->text) : "";
  } else {
    record.database = text_member(g, "database");
  }
  record.username = text_member(g, "user");
  if (const DocValue* folder = c.member("folder"); folder != nullptr && folder->is_string()) {
    record.folder = join_folder_segments(trim_spaces(folder->text));
  }
  record.environment = environment_from_label(text_member(g, "type")).value_or(Environment::local);
  record.read_only = json_flag_field(c, "read-only") || (has_configuration && json_flag_field(g, "read-only"));

  const bool jtds = ascii_lower(driver).find("jtds") != std::string::npos;
  const TlsDialect dialect = tls_dialect(jtds ? "jtds" : "", record.engine);
  // The PostgreSQL handler turns pgjdbc's ssl on, which checks the host too;
  // the MySQL handler's "verify server certificate" box starts checked, so a
  // handler that leaves it unset checks the server as one that sets it.
  const bool mysql_family = dialect.driver == TlsDriver::connector_j || dialect.driver == TlsDriver::mariadb;
  const SslMode switched_on = dialect.driver == TlsDriver::pgjdbc || mysql_family
                                  ? SslMode::verify_full
                                  : tls_switch_mode(record.engine);
  std::optional<SslMode> handler_mode;
  std::vector<SslHandler> ssl_handlers;
  if (const DocValue* handlers = g.member("handlers"); handlers != nullptr && handlers->is_dict()) {
    for (const auto& [handler_id, handler] : handlers->members) {
      if (!handler.is_dict() || !json_flag_field(handler, "enabled")) continue;
      const DocValue* properties = handler.member("properties");
      if (properties != nullptr && !properties->is_dict()) properties = nullptr;
      if (handler_id == "ssh_tunnel") {
        apply_ssh_handler(handler, properties, home, record);
      } else if (handler_id.size() >= 3 && handler_id.ends_with("ssl")) {
        ssl_handlers.push_back({handler_id, properties});
      }
    }
  }
  const bool told_not_to_check =
      apply_ssl_handlers(ssl_handlers, home, record, dialect.driver, switched_on, handler_mode);
  // The driver properties are read all at once, since a driver weighs one
  // setting against another; where they and the SSL handler disagree, the
  // stronger wins.
  JdbcUrlParts from_properties;
  from_properties.driver_properties = true;
  if (const DocValue* properties = g.member("properties"); properties != nullptr && properties->is_dict()) {
    std::string pieces;
    for (const auto& [key, value] : properties->members) {
      if (value.is_string()) pieces += fmt::format("{}={}\x01", key, value.text);
    }
    apply_jdbc_properties(pieces, std::string_view("\x01", 1), from_properties, dialect);
  }
  record.ssl_mode = handler_mode;
  take_property_tls(from_properties, record);

  const std::string url = text_member(g, "url");
  if (!url.empty()) {
    if (auto parts = parse_jdbc_url(url, record.engine)) apply_jdbc_url(*parts, record);
  }
  take_driver_default_tls(dialect.driver, record);
  // A CA given with TLS required is there to check the server against.
  if (!told_not_to_check) checked_against_its_ca(record);
  return record;
}

}  // namespace

bool is_dbeaver_data_sources_name(std::string_view name) {
  if (name.size() < 12 || !name.starts_with("data-sources")) return false;
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && ascii_lower(name.substr(dot + 1)) == "json";
}

Result<void> read_dbeaver_data_sources(std::string_view bytes, const std::string& home, ForeignImport& collector) {
  auto root = read_document_value(bytes);
  if (!root || !root->is_dict()) return std::unexpected(not_dbeaver());
  const DocValue* connections = root->member("connections");
  if (connections == nullptr || !connections->is_dict()) return std::unexpected(not_dbeaver());
  for (const auto& [id, connection] : connections->members) {
    if (!connection.is_dict()) continue;
    collector.connections.push_back(read_connection(id, connection, home));
  }
  return {};
}

}  // namespace cv::store
