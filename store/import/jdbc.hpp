// Host, port, database, user and TLS intent from the JDBC URLs of the
// common drivers and from MongoDB URLs, without any driver. A URL of any
// other shape yields nothing; a password in a URL is never taken.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/conn_config.hpp"
#include "store/import/foreign.hpp"

namespace cv::store {

struct JdbcUrlParts {
  std::string scheme;  // lower case; "ch" and "es" read as clickhouse and elasticsearch
  std::string host;
  std::string database;
  std::string user;
  std::map<std::string, std::string> properties;
  std::optional<std::uint16_t> port;
  std::optional<SslMode> ssl_mode;
  // `ssl_mode` is what the driver does when the URL sets nothing, so a mode
  // of the tool's own settings outweighs it.
  bool ssl_mode_by_default = false;
  // Why the mode is not the one a setting of the URL named, for the preview.
  std::vector<std::string> tls_notes;
  // Its TLS settings the connection does not use (unused_tls_note).
  std::vector<std::string> unused_tls;
  // Read from a tool's driver properties, not from a URL: notes say so.
  bool driver_properties = false;
  // TLS settings ("key=value") whose value is not known here: the mode is
  // verify-full then, and the preview names each.
  std::vector<std::string> unknown_tls;
  // Certificate files the URL names, as the driver reads them.
  std::optional<std::string> ca_file;
  std::optional<std::string> client_cert_file;
  std::optional<std::string> client_key_file;
};

std::optional<JdbcUrlParts> parse_jdbc_url(std::string_view url, std::optional<EngineKind> driver_engine = std::nullopt);
// Fills what the record lacks: the engine from the scheme, blank host,
// database and user, a missing port and TLS mode, and new property keys. A
// TLS mode the record has gives way to a stronger one of the URL.
void apply_jdbc_url(const JdbcUrlParts& parts, ForeignConnection& record);
// A tool's driver properties beside its URL: their mode joins the record's
// as `add_tls_mode` does; their certificate files fill what the record
// lacks; their notes go with it.
void take_property_tls(const JdbcUrlParts& from_properties, ForeignConnection& record);
// Another setting's mode joins the record's: the stronger wins, and a
// disagreement is noted for the preview.
void add_tls_mode(ForeignConnection& record, std::optional<SslMode> mode);

// Each '%' and two hexadecimal digits becomes that byte; invalid UTF-8 in
// the result is replaced by U+FFFD.
std::string percent_decode_component(std::string_view text);
// The mode that a TLS switch turned on (ssl=true) asks of `engine` when its
// driver's own meaning is not known: the drivers of engines reached over
// HTTPS (and Neo4j) check the certificate then, so verify-full; otherwise
// require.
SslMode tls_switch_mode(std::optional<EngineKind> engine);

// Whose meaning the TLS properties of a connection have. Each JDBC driver
// gives its own parameters its own meaning (pgjdbc's ssl=true checks the
// host name, Connector/J's useSSL=true does not), so a mode is read by the
// driver's rules; `generic` covers drivers without rules of their own.
enum class TlsDriver : std::uint8_t { generic, pgjdbc, redshift, connector_j, mariadb, mssql, jtds, vertica, oracle, cassandra };
struct TlsDialect {
  TlsDriver driver = TlsDriver::generic;
  SslMode switched_on = SslMode::require;  // generic drivers: what ssl=true means
};
// The driver of a JDBC scheme ("postgresql", "mariadb"); with no scheme, or
// a scheme without rules, the driver the tools use for `engine`.
TlsDialect tls_dialect(std::string_view scheme, std::optional<EngineKind> engine);
// What the driver does when no setting names a mode, for a record that has
// none (mssql-jdbc 10.2 and later encrypts and checks the certificate);
// the preview is told.
void take_driver_default_tls(TlsDriver driver, ForeignConnection& record);

// Applies the "key=value" pieces between the separators: database, user,
// the TLS settings read by `dialect` (a mode already in `parts`, such as
// one from an https protocol, counts as one more setting) and, for
// Snowflake, role, schema and warehouse.
void apply_jdbc_properties(std::string_view text, std::string_view separators, JdbcUrlParts& parts,
                           TlsDialect dialect);

}  // namespace cv::store
