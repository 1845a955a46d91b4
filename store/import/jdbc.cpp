// Reading JDBC and MongoDB URLs into connection parts.
#include "store/import/jdbc.hpp"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/catalogue.hpp"
#include "core/connection_url.hpp"
#include "core/utf8.hpp"
#include "store/import/import_text.hpp"

namespace cv::store {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_off_word(std::string_view v) {
  return v == "0" || v == "no" || v == "off" || v == "false" || v == "disable" || v == "disabled";
}
bool is_on_word(std::string_view v) {
  return v == "1" || v == "yes" || v == "true" || v == "strict" || v == "require" || v == "required" ||
         v == "mandatory";
}

// Host and port of one authority; user information before the last '@'.
void parse_url_authority(std::string_view authority, JdbcUrlParts& parts) {
  authority = authority.substr(0, authority.find(','));
  std::string_view host_part = authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view user_info = authority.substr(0, at);
    parts.user = percent_decode_component(user_info.substr(0, user_info.find(':')));
    host_part = authority.substr(at + 1);
  }
  std::string_view host = host_part;
  std::optional<std::string_view> port_text;
  if (!host_part.empty() && host_part[0] == '[') {
    auto close = host_part.find(']');
    if (close == std::string_view::npos) {
      host = host_part.substr(1);
    } else {
      host = host_part.substr(1, close - 1);
      if (close + 1 < host_part.size() && host_part[close + 1] == ':') port_text = host_part.substr(close + 2);
    }
  } else if (auto colon = host_part.rfind(':'); colon != std::string_view::npos) {
    host = host_part.substr(0, colon);
    port_text = host_part.substr(colon + 1);
  }
  parts.host = percent_decode_component(host);
  parts.port = port_text ? parse_port_text(*port_text) : std::nullopt;
}

// Where the authority ends: at the first ';', '/' or '?', outside the
// parentheses of Connector/J's host forms, whose values may hold them. A
// '(' of a password is no host form.
std::size_t authority_length(std::string_view text) {
  const auto plain = text.find_first_of(";/?");
  const auto at = text.substr(0, plain).rfind('@');
  const std::size_t host_start = at == std::string_view::npos ? 0 : at + 1;
  std::string_view hosts = trim_spaces(text.substr(host_start));
  if (hosts.starts_with('[')) hosts = trim_spaces(hosts.substr(1));
  const bool host_form =
      hosts.starts_with('(') || (hosts.size() >= 8 && ascii_lower(hosts.substr(0, 8)) == "address=");
  if (!host_form) return plain;
  int depth = 0;
  for (std::size_t i = host_start; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      depth = std::max(0, depth - 1);
    } else if (depth == 0 && (c == ';' || c == '/' || c == '?')) {
      return i;
    }
  }
  return std::string_view::npos;
}

// Connector/J's host forms, alone or first in a [list]:
// address=(host=h)(port=p)(key=value)... and (host=h,port=p,key=value).
// Fills host, port and user of the first host and returns its other
// properties as "key=value" pieces joined by '&', which outweigh the URL's
// for that host; nothing when the authority has another form.
std::optional<std::string> parse_address_host(std::string_view authority, JdbcUrlParts& parts) {
  const auto open = authority.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view user_info;
  if (auto at = authority.substr(0, open).rfind('@'); at != std::string_view::npos) {
    user_info = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  std::string_view hosts = trim_spaces(authority);
  if (hosts.starts_with('[')) hosts = trim_spaces(hosts.substr(1));
  if (hosts.size() >= 8 && ascii_lower(hosts.substr(0, 8)) == "address=") {
    hosts = trim_spaces(hosts.substr(8));
  }
  if (!hosts.starts_with('(')) return std::nullopt;
  if (!user_info.empty()) parts.user = percent_decode_component(user_info.substr(0, user_info.find(':')));
  std::string properties;
  while (hosts.starts_with('(')) {
    const auto close = hosts.find(')');
    const std::string_view group = hosts.substr(1, close == std::string_view::npos ? close : close - 1);
    std::size_t start = 0;
    while (start <= group.size()) {
      std::size_t end = group.find(',', start);
      if (end == std::string_view::npos) end = group.size();
      const std::string_view piece = group.substr(start, end - start);
      start = end + 1;
      const auto equals = piece.find('=');
      if (equals == std::string_view::npos) continue;
      const std::string key = ascii_lower(trim_spaces(piece.substr(0, equals)));
      const std::string_view value = trim_spaces(piece.substr(equals + 1));
      if (key == "host") {
        std::string_view host = value;
        if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
        parts.host = percent_decode_component(host);
      } else if (key == "port") {
        parts.port = parse_port_text(value);
      } else {
        if (!properties.empty()) properties += '&';
        properties += fmt::format("{}={}", key, value);
      }
    }
    if (close == std::string_view::npos) break;
    hosts = trim_spaces(hosts.substr(close + 1));
  }
  return properties;
}

bool parse_generic(std::string_view rest, JdbcUrlParts& parts) {
  const auto slashes = rest.find("//");
  if (slashes == std::string_view::npos) return false;
  std::string_view prefix = rest.substr(0, slashes);
  while (!prefix.empty() && prefix.back() == ':') prefix.remove_suffix(1);
  std::string_view after = rest.substr(slashes + 2);
  // The Elasticsearch driver takes the web address itself after its "//".
  if (prefix.empty()) {
    for (std::string_view web : {"http://", "https://"}) {
      if (after.size() > web.size() && ascii_lower(after.substr(0, web.size())) == web) {
        prefix = web.substr(0, web.size() - 3);
        after.remove_prefix(web.size());
        break;
      }
    }
  }
  // https and the "+s" protocols check the server certificate; "+ssc"
  // takes a self-signed one unchecked.
  const std::string protocol = ascii_lower(prefix);
  if (protocol == "https" || (protocol.size() >= 2 && protocol.ends_with("+s"))) {
    parts.ssl_mode = SslMode::verify_full;
  } else if (protocol.size() >= 4 && protocol.ends_with("+ssc")) {
    parts.ssl_mode = SslMode::require;
  }
  const auto authority_end = authority_length(after);
  const std::string_view authority = after.substr(0, authority_end);
  const std::optional<std::string> host_properties = parse_address_host(authority, parts);
  if (!host_properties) parse_url_authority(authority, parts);
  std::string properties;
  if (authority_end != std::string_view::npos) {
    after = after.substr(authority_end);
    const auto path_end = after.find_first_of(";?");
    std::string_view path = after.substr(0, path_end);
    while (!path.empty() && path[0] == '/') path.remove_prefix(1);
    parts.database = percent_decode_component(path.substr(0, path.find('/')));
    if (path_end != std::string_view::npos) properties = after.substr(path_end + 1);
  }
  if (host_properties && !host_properties->empty()) {
    properties += properties.empty() ? *host_properties : "&" + *host_properties;
  }
  // Even with no parameters: the Redshift driver has a TLS default of its own.
  if (!properties.empty() || tls_dialect(parts.scheme, std::nullopt).driver == TlsDriver::redshift) {
    apply_jdbc_properties(properties, "&;", parts, tls_dialect(parts.scheme, std::nullopt));
  }
  return true;
}

// mssql-jdbc's "key=value" pieces between ';': a value in braces is taken
// whole, separators and all, with "}}" standing for '}'. A key without a
// value comes with an empty one, so that a TLS key is not lost unnamed.
// Keys are as written.
std::vector<std::pair<std::string, std::string>> split_sqlserver_properties(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pieces;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find_first_of(";=", at);
    if (end == std::string_view::npos || text[end] == ';') {
      std::string key(trim_spaces(text.substr(at, end == std::string_view::npos ? end : end - at)));
      if (!key.empty()) pieces.emplace_back(std::move(key), std::string());
      at = end == std::string_view::npos ? text.size() : end + 1;
      continue;
    }
    std::string key(trim_spaces(text.substr(at, end - at)));
    at = end + 1;
    while (at < text.size() && text[at] == ' ') ++at;
    std::string value;
    if (at < text.size() && text[at] == '{') {
      ++at;
      while (at < text.size()) {
        if (text[at] == '}') {
          if (at + 1 < text.size() && text[at + 1] == '}') {
            value += '}';
            at += 2;
            continue;
          }
          ++at;
          break;
        }
        value += text[at++];
      }
      const auto next = text.find(';', at);
      at = next == std::string_view::npos ? text.size() : next + 1;
    } else {
      const auto next = text.find(';', at);
      value = trim_spaces(text.substr(at, next == std::string_view::npos ? next : next - at));
      at = next == std::string_view::npos ? text.size() : next + 1;
    }
    pieces.emplace_back(std::move(key), std::move(value));
  }
  return pieces;
}

bool parse_sqlserver_url(std::string_view text, JdbcUrlParts& parts) {
  if (!text.starts_with("//")) return false;
  text.remove_prefix(2);
  const auto semicolon = text.find(';');
  const std::string_view main = text.substr(0, semicolon);
  const auto slash = main.find('/');
  const std::string_view server = main.substr(0, slash);
  const auto colon = server.find(':');
  std::string_view host_part = server.substr(0, colon);
  host_part = host_part.substr(0, host_part.find('\\'));
  const std::string_view port_text = colon == std::string_view::npos ? std::string_view() : server.substr(colon + 1);
  if (!port_text.empty()) {
    parse_url_authority(std::string(host_part) + ":" + std::string(port_text), parts);
  } else {
    parse_url_authority(host_part, parts);
  }
  if (slash != std::string_view::npos) parts.database = percent_decode_component(main.substr(slash + 1));
  const TlsDialect dialect = tls_dialect(parts.scheme, std::nullopt);
  if (semicolon != std::string_view::npos) {
    if (dialect.driver == TlsDriver::mssql) {
      std::string pieces;
      for (const auto& [written, value] : split_sqlserver_properties(text.substr(semicolon + 1))) {
        const std::string key = ascii_lower(written);
        // The server may be named among the properties instead of before them.
        if (key == "servername") {
          if (parts.host.empty()) parts.host = value.substr(0, value.find('\\'));
        } else if (key == "portnumber" || key == "port") {
          if (!parts.port) parts.port = parse_port_text(value);
        } else {
          pieces += fmt::format("{}={}\x01", written, value);
        }
      }
      apply_jdbc_properties(pieces, std::string_view("\x01", 1), parts, dialect);
    } else {
      apply_jdbc_properties(text.substr(semicolon + 1), ";", parts, dialect);
    }
  }
  if (dialect.driver == TlsDriver::mssql && !parts.ssl_mode) {
    parts.ssl_mode = SslMode::verify_full;
    parts.ssl_mode_by_default = true;
  }
  return true;
}

// Oracle Net allows blanks around '=' and the parentheses, and a value in
// double quotes; the descriptor is read with the blanks outside quotes gone.
std::string tns_compact(std::string_view descriptor) {
  std::string out;
  bool quoted = false;
  for (char c : descriptor) {
    if (c == '"') quoted = !quoted;
    if (!quoted && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) continue;
    out += c;
  }
  return out;
}

// The value of the first (KEY=value) of a compacted descriptor, unquoted.
std::optional<std::string> tns_value(std::string_view descriptor, std::string_view key) {
  const std::string upper = sql_text::ascii_upper(descriptor);
  const std::string needle = "(" + std::string(key) + "=";
  const auto at = upper.find(needle);
  if (at == std::string::npos) return std::nullopt;
  const auto start = at + needle.size();
  if (start < descriptor.size() && descriptor[start] == '"') {
    const auto end_quote = descriptor.find('"', start + 1);
    if (end_quote == std::string_view::npos) return std::nullopt;
    return std::string(descriptor.substr(start + 1, end_quote - start - 1));
  }
  const auto close = descriptor.find(')', start);
  if (close == std::string_view::npos) return std::nullopt;
  return trimmed(descriptor.substr(start, close - start));
}

// Whether any address of a compacted descriptor speaks TCPS.
bool tns_any_tcps(std::string_view descriptor) {
  const std::string upper = sql_text::ascii_upper(descriptor);
  for (auto at = upper.find("(PROTOCOL="); at != std::string::npos; at = upper.find("(PROTOCOL=", at + 1)) {
    std::string_view value = std::string_view(upper).substr(at + 10);
    if (value.starts_with('"')) value.remove_prefix(1);
    if (value.starts_with("TCPS") && value.size() > 4 && (value[4] == ')' || value[4] == '"')) return true;
  }
  return false;
}

bool parse_oracle_url(std::string_view text, JdbcUrlParts& parts) {
  const auto at = text.find('@');
  if (at == std::string_view::npos) return false;
  std::string_view address = trim_spaces(text.substr(at + 1));
  if (!address.empty() && address[0] == '(') {
    const std::string compact = tns_compact(address);
    address = compact;
    parts.host = tns_value(address, "HOST").value_or("");
    if (auto port = tns_value(address, "PORT")) parts.port = parse_port_text(*port);
    auto database = tns_value(address, "SERVICE_NAME");
    if (!database) database = tns_value(address, "SID");
    parts.database = database.value_or("");
    if (tns_any_tcps(address)) {
      parts.ssl_mode = SslMode::verify_ca;
      std::string security;
      for (std::string_view key : {"SSL_SERVER_DN_MATCH", "SSL_SERVER_CERT_DN"}) {
        if (auto value = tns_value(address, key)) security += fmt::format("{}={}\x01", key, *value);
      }
      apply_jdbc_properties(security, std::string_view("\x01", 1), parts, {TlsDriver::oracle});
    }
    return true;
  }
  while (address.starts_with("//")) address.remove_prefix(2);
  // The easy-connect form may name its protocol: tcps:// is TLS.
  const bool tcps = address.size() >= 7 && ascii_lower(address.substr(0, 7)) == "tcps://";
  if (tcps) {
    address.remove_prefix(7);
  } else if (address.size() >= 6 && ascii_lower(address.substr(0, 6)) == "tcp://") {
    address.remove_prefix(6);
  }
  if (tcps) parts.ssl_mode = SslMode::verify_ca;
  if (auto query = address.find('?'); query != std::string_view::npos) {
    if (tcps) apply_jdbc_properties(address.substr(query + 1), "&", parts, {TlsDriver::oracle});
    address = address.substr(0, query);
  }
  std::string host_part;
  if (auto slash = address.find('/'); slash != std::string_view::npos) {
    host_part = address.substr(0, slash);
    parts.database = address.substr(slash + 1);
  } else {
    const auto first = address.find(':');
    const auto second = first == std::string_view::npos ? first : address.find(':', first + 1);
    if (second != std::string_view::npos && address.find(':', second + 1) == std::string_view::npos) {
      host_part = address.substr(0, second);
      parts.database = address.substr(second + 1);
    } else {
      host_part = address;
    }
  }
  // A bare single-label name is not taken for a host.
  if (host_part.find(':') != std::string::npos || host_part.find('.') != std::string::npos ||
      host_part == "localhost") {
    parse_url_authority(host_part, parts);
  }
  return true;
}

}  // namespace

std::string percent_decode_component(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  return replace_invalid_utf8(bytes);
}

SslMode tls_switch_mode(std::optional<EngineKind> engine) {
  return engine && reached_over_https(*engine) ? SslMode::verify_full : SslMode::require;
}

TlsDialect tls_dialect(std::string_view scheme, std::optional<EngineKind> engine) {
  std::string name = ascii_lower(scheme);
  // Connector/J's DNS SRV form is the same driver.
  if (name.ends_with("+srv")) name.resize(name.size() - 4);
  if (name == "postgresql" || name == "postgres" || name == "pgsql") return {TlsDriver::pgjdbc};
  if (name == "redshift") return {TlsDriver::redshift};
  if (name == "mysql") return {TlsDriver::connector_j};
  if (name == "mariadb") return {TlsDriver::mariadb};
  if (name == "sqlserver") return {TlsDriver::mssql};
  if (name == "jtds") return {TlsDriver::jtds};
  if (name == "vertica") return {TlsDriver::vertica};
  if (name == "oracle") return {TlsDriver::oracle};
  if (name == "cassandra") return {TlsDriver::cassandra};
  if (name.empty() && engine) {
    switch (*engine) {
      case EngineKind::postgres:
      case EngineKind::cockroachdb:
      case EngineKind::greenplum: return {TlsDriver::pgjdbc};
      case EngineKind::redshift: return {TlsDriver::redshift};
      case EngineKind::mysql: return {TlsDriver::connector_j};
      case EngineKind::mariadb: return {TlsDriver::mariadb};
      case EngineKind::sqlserver: return {TlsDriver::mssql};
      case EngineKind::vertica: return {TlsDriver::vertica};
      case EngineKind::oracle: return {TlsDriver::oracle};
      default: break;
    }
  }
  if (!engine && !name.empty()) engine = engine_from_driver_name(name);
  return {TlsDriver::generic, tls_switch_mode(engine)};
}

namespace {

// The TLS settings of one property list, keys lower-cased, the sslmode
// spellings folded into "sslmode"; the last piece with a key wins.
struct TlsSettings {
  std::vector<std::pair<std::string, std::string>> in_order;
  std::map<std::string, std::string> last;

  const std::string* find(std::string_view key) const {
    auto it = last.find(std::string(key));
    return it == last.end() ? nullptr : &it->second;
  }
  bool on(std::string_view key) const {
    const std::string* value = find(key);
    return value != nullptr && is_on_word(ascii_lower(*value));
  }
  bool off(std::string_view key) const {
    const std::string* value = find(key);
    return value != nullptr && is_off_word(ascii_lower(*value));
  }
  std::optional<SslMode> mode(std::string_view key) const {
    const std::string* value = find(key);
    return value != nullptr ? parse_ssl_mode(*value) : std::nullopt;
  }
};

bool is_tls_key(std::string_view key) {
  static constexpr std::string_view kKeys[] = {
      "ssl", "tls", "usessl", "secure", "encrypt", "requiressl", "sslmode", "trustservercertificate",
      "verifyservercertificate", "disablesslhostnameverification", "sslfactory", "tlsmode",
      "oracle.net.ssl_server_dn_match", "ssl_server_dn_match", "oracle.net.ssl_server_cert_dn",
      "ssl_server_cert_dn", "enablessl", "sslenabled", "hostnameverification"};
  for (auto k : kKeys) {
    if (k == key) return true;
  }
  return false;
}

std::optional<SslMode> stronger(std::optional<SslMode> a, std::optional<SslMode> b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

// The settings as a driver without rules of its own reads them: a switch
// turned off disables, one turned on asks for `switched_on` when nothing
// set a mode, an sslmode word sets that mode, and trusting the server's
// certificate lowers a checked mode to require.
std::optional<SslMode> generic_tls_mode(const TlsSettings& settings, std::optional<SslMode> mode,
                                        SslMode switched_on) {
  for (const auto& [key, value] : settings.in_order) {
    const std::string word = ascii_lower(value);
    if (key == "ssl" || key == "tls" || key == "usessl" || key == "secure" || key == "encrypt" ||
        key == "requiressl" || key == "enablessl" || key == "sslenabled") {
      const std::optional<bool> on = tls_switch_value(value);
      if (on == false) {
        mode = SslMode::disable;
      } else if (on == true && !mode) {
        mode = switched_on;
      }
    } else if (key == "sslmode") {
      if (auto parsed = parse_ssl_mode(value)) mode = parsed;
    } else if (key == "trustservercertificate") {
      if (is_on_word(word) && mode != SslMode::disable) mode = SslMode::require;
    }
  }
  return mode;
}

// The mode pgjdbc's sslmode and ssl ask for, before the socket factory has
// its say.
std::optional<SslMode> pgjdbc_asked_mode(const TlsSettings& s) {
  std::optional<SslMode> result = s.mode("sslmode");
  if (const std::string* ssl = s.find("ssl"); !result && ssl != nullptr) {
    // ssl=false leaves pgjdbc at its default, prefer.
    result = tls_switch_value(*ssl) == false ? SslMode::prefer : SslMode::verify_full;
  }
  return result;
}

bool pgjdbc_checks_nothing(const TlsSettings& s) {
  const std::string* factory = s.find("sslfactory");
  return factory != nullptr && ascii_lower(*factory).ends_with("nonvalidatingfactory");
}

// An sslMode of MariaDB Connector/J 3, whose aliases are its own: true and 1
// check the host (VERIFY_IDENTITY), REQUIRED only trusts; other words as
// every driver spells a mode.
std::optional<SslMode> mariadb_ssl_mode(std::string_view text) {
  struct Alias {
    std::string_view word;
    SslMode mode;
  };
  static constexpr Alias kAliases[] = {
      {"disable", SslMode::disable},   {"disabled", SslMode::disable},     {"0", SslMode::disable},
      {"false", SslMode::disable},     {"trust", SslMode::require},        {"required", SslMode::require},
      {"verify-ca", SslMode::verify_ca}, {"verify_ca", SslMode::verify_ca}, {"verify-full", SslMode::verify_full},
      {"verify_identity", SslMode::verify_full}, {"1", SslMode::verify_full}, {"true", SslMode::verify_full},
  };
  const std::string word = ascii_lower(trim_spaces(text));
  for (const Alias& alias : kAliases) {
    if (alias.word == word) return alias.mode;
  }
  return parse_ssl_mode(text);
}

// The switches (lower-cased) that `driver` reads as true or false; pgjdbc's
// ssl is read by its presence alone and jTDS's by its words.
bool driver_tls_switch(TlsDriver driver, std::string_view key) {
  const auto any_of = [&](std::initializer_list<std::string_view> keys) {
    return std::ranges::find(keys, key) != keys.end();
  };
  switch (driver) {
    case TlsDriver::mariadb: return any_of({"usessl", "trustservercertificate", "disablesslhostnameverification"});
    case TlsDriver::connector_j: return any_of({"usessl", "requiressl", "verifyservercertificate"});
    case TlsDriver::mssql: return any_of({"encrypt", "trustservercertificate"});
    case TlsDriver::vertica: return key == "ssl";
    case TlsDriver::oracle: return any_of({"oracle.net.ssl_server_dn_match", "ssl_server_dn_match"});
    case TlsDriver::cassandra: return any_of({"enablessl", "sslenabled", "hostnameverification"});
    case TlsDriver::generic:
      return any_of({"ssl", "tls", "usessl", "secure", "encrypt", "requiressl", "enablessl", "sslenabled",
                     "trustservercertificate"});
    case TlsDriver::pgjdbc:
    case TlsDriver::redshift:
    case TlsDriver::jtds: return false;
  }
  return false;
}

// A switch that, turned on, checks less of the server.
bool checks_less_when_on(std::string_view key) {
  return key == "trustservercertificate" || key == "disablesslhostnameverification";
}

// Each driver's own documented meaning; nothing when the settings hold none
// of that driver's parameters.
std::optional<SslMode> driver_tls_mode(const TlsSettings& s, TlsDriver driver, std::optional<SslMode> mode) {
  switch (driver) {
    case TlsDriver::generic: return std::nullopt;
    case TlsDriver::pgjdbc: {
      // sslmode decides when ssl is given too; ssl=true alone checks the
      // certificate and the host name; the non-validating factory checks
      // nothing whatever the mode says.
      // ssl needs no value: its presence (?ssl, ?ssl=) asks for TLS.
      std::optional<SslMode> result = pgjdbc_asked_mode(s);
      if (result && pgjdbc_checks_nothing(s)) result = std::min(*result, SslMode::require);
      return result;
    }
    case TlsDriver::redshift: {
      // The Redshift driver speaks TLS unless ssl=false and checks the chain
      // unless its sslmode says more, or its non-validating factory less.
      if (s.off("ssl")) return SslMode::disable;
      SslMode result = std::max(s.mode("sslmode").value_or(SslMode::verify_ca), SslMode::verify_ca);
      if (pgjdbc_checks_nothing(s)) result = SslMode::require;
      return result;
    }
    case TlsDriver::connector_j: {
      // sslMode replaces the legacy switches when it is set.
      if (auto explicit_mode = s.mode("sslmode")) return explicit_mode;
      if (s.off("usessl")) return SslMode::disable;
      if (s.on("verifyservercertificate")) return SslMode::verify_ca;
      if (s.on("requiressl") || s.on("usessl")) return SslMode::require;
      return std::nullopt;
    }
    case TlsDriver::mariadb: {
      std::optional<SslMode> named;
      if (const std::string* text = s.find("sslmode")) {
        named = mariadb_ssl_mode(*text);
      }
      // The 2.x switch checks the certificate and the host unless told not to.
      std::optional<SslMode> legacy;
      if (s.on("usessl")) {
        if (s.on("trustservercertificate")) {
          legacy = SslMode::require;
        } else if (s.on("disablesslhostnameverification")) {
          legacy = SslMode::verify_ca;
        } else {
          legacy = SslMode::verify_full;
        }
      } else if (s.off("usessl")) {
        legacy = SslMode::disable;
      } else if (s.on("trustservercertificate")) {
        legacy = SslMode::require;
      }
      return stronger(named, legacy);
    }
    case TlsDriver::mssql: {
      const std::string* encrypt = s.find("encrypt");
      const std::string word = encrypt != nullptr ? ascii_lower(*encrypt) : std::string();
      if (word == "strict") return SslMode::verify_full;
      if (encrypt != nullptr && (is_off_word(word) || word == "optional")) return SslMode::disable;
      const bool trust = s.on("trustservercertificate");
      if (encrypt != nullptr && is_on_word(word)) return trust ? SslMode::require : SslMode::verify_full;
      if (trust) return SslMode::require;
      return std::nullopt;
    }
    case TlsDriver::jtds: {
      const std::string* ssl = s.find("ssl");
      if (ssl == nullptr) return std::nullopt;
      const std::string word = ascii_lower(*ssl);
      if (word == "off") return SslMode::disable;
      if (word == "request") return SslMode::prefer;
      if (word == "require") return SslMode::require;
      if (word == "authenticate") return SslMode::verify_ca;
      return std::nullopt;
    }
    case TlsDriver::vertica: {
      std::optional<SslMode> legacy;
      if (s.on("ssl")) legacy = SslMode::require;
      if (s.off("ssl")) legacy = SslMode::disable;
      return stronger(s.mode("tlsmode"), legacy);
    }
    case TlsDriver::oracle: {
      // TCPS checks the chain against the wallet; the server's name only
      // when a distinguished-name match is asked for.
      if (!mode || *mode < SslMode::verify_ca) return std::nullopt;
      const std::string* dn = s.find("oracle.net.ssl_server_cert_dn");
      if (dn == nullptr) dn = s.find("ssl_server_cert_dn");
      const std::string* match = s.find("oracle.net.ssl_server_dn_match");
      if (match == nullptr) match = s.find("ssl_server_dn_match");
      const bool match_on = match != nullptr && (is_on_word(ascii_lower(*match)) || ascii_lower(*match) == "on");
      if (match_on || (dn != nullptr && !trim_spaces(*dn).empty())) return SslMode::verify_full;
      return mode;
    }
    case TlsDriver::cassandra: {
      // The JDBC wrapper's enablessl uses the driver's default engine, which
      // checks the chain and, unless hostnameverification=false, the host.
      const std::string* on = s.find("enablessl");
      if (on == nullptr) on = s.find("sslenabled");
      if (on == nullptr) return std::nullopt;
      const std::optional<bool> enabled = tls_switch_value(*on);
      if (enabled == false) return SslMode::disable;
      if (!enabled) return std::nullopt;
      return s.off("hostnameverification") ? SslMode::verify_ca : SslMode::verify_full;
    }
  }
  return std::nullopt;
}

// The URL without its TLS settings whose value the connection URL reader
// would refuse, each of which goes to `unknown` as "key=value": the rest is
// still read. MongoDB keys are read in any case, the others as written.
std::string without_unknown_tls_values(std::string_view text, bool redis, std::vector<std::string>& unknown) {
  const std::size_t question = text.find('?');
  if (question == std::string_view::npos) return std::string(text);
  std::size_t query_end = redis ? text.find('#', question) : std::string_view::npos;
  if (query_end == std::string_view::npos) query_end = text.size();
  std::string out(text.substr(0, question + 1));
  bool first = true;
  std::string_view query = text.substr(question + 1, query_end - question - 1);
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const std::size_t equals = piece.find('=');
    const auto decoded = [](std::string_view part) {
      std::string spaced(part);
      std::replace(spaced.begin(), spaced.end(), '+', ' ');
      return percent_decode_component(spaced);
    };
    const std::string key = decoded(piece.substr(0, equals));
    const std::string value = equals == std::string_view::npos ? std::string() : decoded(piece.substr(equals + 1));
    const std::string folded = redis ? key : ascii_lower(key);
    bool refused = false;
    if (folded == "tls" || folded == "ssl" || (redis && (folded == "secure" || folded == "encrypt"))) {
      refused = !tls_switch_value(value);
    } else if (redis && (folded == "sslmode" || folded == "ssl-mode" || folded == "ssl_mode")) {
      refused = !parse_ssl_mode(value);
    }
    if (refused) {
      unknown.push_back(fmt::format("{}={}", key, value));
    } else {
      if (!first) out += '&';
      out.append(piece);
      first = false;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  out.append(text.substr(query_end));
  return out;
}

// A key given more than once with different values (sslMode=VERIFY_IDENTITY
// &sslMode=DISABLED): which one a driver takes is not documented, so the
// value that makes the stricter mode is kept, and a note says so.
template <class ModeOf>
void keep_stricter_of_repeated_keys(TlsSettings& tls, const ModeOf& mode_of, std::vector<std::string>& notes) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : tls.in_order) {
    if (std::ranges::find(keys, key) == keys.end()) keys.push_back(key);
  }
  for (const std::string& key : keys) {
    std::vector<std::string> values;
    for (const auto& [k, v] : tls.in_order) {
      if (k == key && std::ranges::find(values, v) == values.end()) values.push_back(v);
    }
    if (values.size() < 2) continue;
    // The settings with only `value` for the key, where its last piece stood.
    const auto with_only = [&](const std::string& value) {
      TlsSettings one;
      for (const auto& [k, v] : tls.in_order) {
        if (k != key || v == tls.last[key]) one.in_order.emplace_back(k, k == key ? value : v);
      }
      one.last = tls.last;
      one.last[key] = value;
      return one;
    };
    std::optional<std::size_t> strictest;
    std::optional<SslMode> strictest_mode;
    bool differ = false;
    for (std::size_t i = values.size(); i-- > 0;) {
      const std::optional<SslMode> mode = mode_of(with_only(values[i]));
      if (strictest && mode != strictest_mode) differ = true;
      if (!strictest || (mode && (!strictest_mode || *mode > *strictest_mode))) {
        strictest = i;
        strictest_mode = mode;
      }
    }
    if (!differ) continue;
    std::string listed;
    for (const std::string& value : values) {
      if (!listed.empty()) listed += " and ";
      listed += value.empty() ? std::string("no value") : value;
    }
    tls = with_only(values[*strictest]);
    if (strictest_mode) {
      notes.push_back(fmt::format("it gives {} more than once ({}), so it was imported as the stricter, {}.", key,
                                  listed, ssl_mode_name(*strictest_mode)));
    }
  }
}

bool names_unknown_mode(TlsDriver driver, std::string_view key, const std::string& value) {
  if ((key == "sslmode" || key == "tlsmode") && trim_spaces(value).empty()) return true;
  if (driver == TlsDriver::mssql) {
    const std::string word = ascii_lower(trim_spaces(value));
    return key == "encrypt" && !is_on_word(word) && !is_off_word(word) && word != "optional";
  }
  if (driver == TlsDriver::mariadb) return key == "sslmode" && !mariadb_ssl_mode(value);
  // Connector/J takes only its five sslMode names: true, 1, require and
  // the like fail its connection, so none of them can stand for a mode.
  if (driver == TlsDriver::connector_j && key == "sslmode") {
    const std::string word = ascii_lower(trim_spaces(value));
    for (const std::string_view name : {"disabled", "preferred", "required", "verify_ca", "verify_identity"}) {
      if (word == name) return false;
    }
    return true;
  }
  // pgjdbc (and Redshift's driver after it) takes only libpq's six words:
  // true is none of them there either.
  if ((driver == TlsDriver::pgjdbc || driver == TlsDriver::redshift) && key == "sslmode") {
    const std::string word = ascii_lower(trim_spaces(value));
    for (const std::string_view name : {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"}) {
      if (word == name) return false;
    }
    return true;
  }
  if (parse_ssl_mode(value)) return false;
  switch (driver) {
    case TlsDriver::vertica: return key == "tlsmode";
    case TlsDriver::pgjdbc:
    case TlsDriver::redshift:
    case TlsDriver::connector_j: return key == "sslmode";
    default: return false;
  }
}

// The drivers' certificate files go with the connection; a setting naming
// what this program cannot read (a Java key store, a host-name verifier
// class) is said in the preview, never dropped silently.
bool take_certificate_setting(const std::string& key, std::string_view written_key, const std::string& value,
                              TlsDriver driver, JdbcUrlParts& parts) {
  const auto take = [&](std::optional<std::string>& file) {
    if (!trim_spaces(value).empty()) file = std::string(trim_spaces(value));
    return true;
  };
  // A passphrase's value is never shown: the preview names the key alone.
  const auto unread = [&](std::string_view why) {
    parts.unused_tls.push_back(unused_tls_note(written_key, value, why));
    return true;
  };
  switch (driver) {
    case TlsDriver::pgjdbc:
    case TlsDriver::redshift:
      if (key == "sslrootcert") return take(parts.ca_file);
      if (key == "sslcert") return take(parts.client_cert_file);
      if (key == "sslkey") {
        // The driver reads a PKCS-8 DER or PKCS-12 key; this program reads PEM.
        const std::string lower = ascii_lower(trim_spaces(value));
        if (lower.ends_with(".pk8") || lower.ends_with(".der") || lower.ends_with(".p12") ||
            lower.ends_with(".pfx")) {
          parts.tls_notes.push_back(fmt::format(
              "its client key {} is in the driver's binary form; this program reads PEM keys, so convert it (openssl "
              "pkcs8 -inform DER -in {} -out key.pem, or openssl pkcs12 for .p12) and choose the PEM file.",
              clean_import_text(value, 300), clean_import_text(value, 300)));
        }
        return take(parts.client_key_file);
      }
      if (key == "sslhostnameverifier") {
        return unread("a host-name check of the driver's own that is not used here; the host name is checked as the "
                      "TLS mode says.");
      }
      if (key == "sslpasswordcallback" || key == "sslpassword") {
        return unread("the client key's passphrase, which is not imported; choose a client key without a passphrase.");
      }
      break;
    case TlsDriver::mariadb:
      if (key == "serversslcert") {
        const std::string_view text = trim_spaces(value);
        if (text.starts_with("-----BEGIN") || ascii_lower(text).starts_with("classpath:")) {
          return unread("a certificate this program cannot read from the URL; set the connection's CA file by hand.");
        }
        return take(parts.ca_file);
      }
      if (key == "keystore" || key == "truststore") {
        return unread("a Java key store this program cannot read; set the connection's certificate files by hand.");
      }
      break;
    case TlsDriver::connector_j:
      if (key == "trustcertificatekeystoreurl" || key == "clientcertificatekeystoreurl") {
        return unread("a Java key store this program cannot read; set the connection's certificate files by hand.");
      }
      if (key == "fallbacktosystemtruststore" && is_off_word(ascii_lower(value))) {
        return unread("so only the key store's certificates were trusted; set the connection's CA file to them.");
      }
      break;
    default:
      break;
  }
  // Limits on the TLS versions or ciphers: this program takes what it and the
  // server agree on (TLS 1.2 or later), so the limit is said, not kept.
  static constexpr std::string_view kLimits[] = {"tlsversions", "enabledtlsprotocols", "enabledsslprotocolsuites",
                                                 "enabledsslciphersuites", "sslciphers", "sslprotocol",
                                                 "ssl_cipher", "tlsciphersuites"};
  if (std::ranges::find(kLimits, key) != std::end(kLimits)) {
    return unread("a TLS version or cipher limit that is not imported; the connection takes what the server and "
                  "this program agree on.");
  }
  // Any other TLS setting is named rather than dropped.
  if (key.starts_with("ssl") || key.starts_with("tls") || key.find("ssl") != std::string::npos ||
      key.find("certificate") != std::string::npos) {
    return unread("a TLS setting that is not imported.");
  }
  return false;
}

}  // namespace

void apply_jdbc_properties(std::string_view text, std::string_view separators, JdbcUrlParts& parts,
                           TlsDialect dialect) {
  // The TLS keys given without a value, as written: read as true, or not.
  std::vector<std::string> bare_read;
  std::vector<std::string> bare_unread;
  TlsSettings tls;
  // The settings written in the driver's own spelling: pgjdbc reads its
  // properties by their exact names and passes over an SSLMODE.
  TlsSettings exact_case;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(separators, start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    const auto equals = piece.find('=');
    std::string key = ascii_lower(trim_spaces(piece.substr(0, equals)));
    // A TLS switch may stand alone (pgjdbc's ?ssl); nothing else without a
    // value counts, and what reads as TLS but is no key a driver knows
    // (?ssl#x, ?ssl%3Dtrue) is named.
    if (equals == std::string_view::npos && !is_tls_key(key)) {
      if (key.find("ssl") != std::string::npos || key.find("tls") != std::string::npos) {
        parts.tls_notes.push_back(fmt::format(
            "its URL holds {}, which the driver does not read as a TLS setting; it was not imported.",
            clean_import_text(trim_spaces(piece), 200)));
      }
      continue;
    }
    std::string value =
        equals == std::string_view::npos ? std::string() : percent_decode_component(trim_spaces(piece.substr(equals + 1)));
    if (key == "ssl-mode" || key == "ssl_mode") key = "sslmode";
    // A key without a value reads as true, as MariaDB's driver reads one
    // (its sslMode=true checks the host). Elsewhere that reading is taken
    // only where it checks no less: a bare trustServerCertificate is left
    // unread there. A mode of no value any other driver takes is named
    // below as a mode not known.
    if (trim_spaces(value).empty()) {
      const bool mariadb_mode = dialect.driver == TlsDriver::mariadb && key == "sslmode";
      if (mariadb_mode || driver_tls_switch(dialect.driver, key)) {
        const bool taken =
            mariadb_mode || dialect.driver == TlsDriver::mariadb || !checks_less_when_on(key);
        (taken ? bare_read : bare_unread).emplace_back(trim_spaces(piece.substr(0, equals)));
        if (taken) value = "true";
      }
    }
    // A driver refuses a mode word it does not document (Vertica's four
    // TLSmode words, the sslMode words of pgjdbc, Connector/J and MariaDB's
    // driver, the SQL Server driver's encrypt words) rather than fall back
    // to plain text: such a word is named, and
    // the import checks everything rather than guess at a weaker mode.
    if (names_unknown_mode(dialect.driver, key, value)) {
      parts.unknown_tls.push_back(fmt::format("{}={}", trim_spaces(piece.substr(0, equals)), value));
      continue;
    }
    if (key == "db" || key == "database" || key == "databasename") {
      if (parts.database.empty()) parts.database = value;
    } else if (key == "user" || key == "username") {
      if (parts.user.empty()) parts.user = value;
    } else if (is_tls_key(key)) {
      tls.in_order.emplace_back(key, value);
      tls.last[key] = value;
      if (trim_spaces(piece.substr(0, equals)) == key) {
        exact_case.in_order.emplace_back(key, value);
        exact_case.last[key] = value;
      }
    } else if (take_certificate_setting(key, trim_spaces(piece.substr(0, equals)), value, dialect.driver, parts)) {
      // read into the parts' files or notes
    } else if ((key == "role" || key == "schema" || key == "warehouse") && parts.scheme == "snowflake") {
      parts.properties[key] = value;
    }
  }
  const auto note_bare_keys = [&] {
    const auto listed = [](const std::vector<std::string>& keys, std::string_view suffix) {
      std::string out;
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) out += i + 1 == keys.size() ? " and " : ", ";
        out += clean_import_text(keys[i], 100) + std::string(suffix);
      }
      return out;
    };
    const std::string mode = parts.ssl_mode ? fmt::format(", so it was imported as {}", ssl_mode_name(*parts.ssl_mode))
                                            : std::string();
    if (!bare_read.empty()) {
      parts.tls_notes.push_back(
          dialect.driver == TlsDriver::mariadb
              ? fmt::format("it gives {} without a value, which MariaDB's driver reads as {}{}.", listed(bare_read, ""),
                            listed(bare_read, "=true"), mode)
              : fmt::format("it gives {} without a value, read as {} (as MariaDB's driver reads a key without a "
                            "value){}.",
                            listed(bare_read, ""), listed(bare_read, "=true"), mode));
    }
    if (!bare_unread.empty()) {
      parts.tls_notes.push_back(fmt::format(
          "it gives {} without a value, which only MariaDB's driver reads as true; it was not read so, since that "
          "would check less of the server{}.",
          listed(bare_unread, ""), mode));
    }
  };
  if (!parts.unknown_tls.empty()) {
    parts.ssl_mode = SslMode::verify_full;
    note_bare_keys();
    return;
  }
  if (tls.in_order.empty()) {
    // Redshift's driver checks the chain by default, parameters or none.
    if (dialect.driver == TlsDriver::redshift) parts.ssl_mode = driver_tls_mode(tls, dialect.driver, parts.ssl_mode);
    return;
  }
  if (dialect.driver == TlsDriver::pgjdbc && pgjdbc_checks_nothing(tls)) {
    if (auto asked = pgjdbc_asked_mode(tls); asked && *asked > SslMode::require) {
      parts.tls_notes.push_back(fmt::format(
          "its {} for TLS with {}, but sslfactory=NonValidatingFactory makes the PostgreSQL JDBC driver accept any "
          "certificate, so it was imported as require, which is what that driver did.",
          parts.driver_properties ? "driver properties ask" : "URL asks", ssl_mode_name(*asked)));
    }
  }
  const auto mode_of = [&](const TlsSettings& settings) {
    if (auto mode = driver_tls_mode(settings, dialect.driver, parts.ssl_mode)) return mode;
    return generic_tls_mode(settings, parts.ssl_mode, dialect.switched_on);
  };
  const bool other_spellings = exact_case.in_order.size() != tls.in_order.size();
  const std::optional<SslMode> as_the_driver_reads = other_spellings ? mode_of(exact_case) : std::nullopt;
  keep_stricter_of_repeated_keys(tls, mode_of, parts.tls_notes);
  parts.ssl_mode = mode_of(tls);
  // What pgjdbc ignores counts only where it asks for more than the driver did.
  if (dialect.driver == TlsDriver::pgjdbc && other_spellings) {
    parts.ssl_mode = stronger(parts.ssl_mode, as_the_driver_reads);
  }
  note_bare_keys();
}

std::optional<JdbcUrlParts> parse_jdbc_url(std::string_view url, std::optional<EngineKind> driver_engine) {
  std::string_view text = trim_spaces(url);
  // MariaDB's driver takes jdbc:mysql: URLs too and gives their settings its
  // own meanings (sslMode=true checks the host), not Connector/J's.
  if (driver_engine == EngineKind::mariadb && text.size() > 11 && ascii_lower(text.substr(0, 11)) == "jdbc:mysql:") {
    return parse_jdbc_url("jdbc:mariadb:" + std::string(text.substr(11)), std::nullopt);
  }
  JdbcUrlParts parts;
  // These are no JDBC URLs but the servers' own, read as a pasted URL is
  // (rediss: TLS with the certificate and its name checked); tools write
  // Redis's and MongoDB's behind "jdbc:" too.
  if (text.size() >= 5 && ascii_lower(text.substr(0, 5)) == "jdbc:") {
    const std::string_view rest = text.substr(5);
    if (rest.starts_with("redis://") || rest.starts_with("rediss://") ||
        rest.starts_with("mongodb://") || rest.starts_with("mongodb+srv://")) {
      text = rest;
    } else if (rest.starts_with("redis:redis://") || rest.starts_with("redis:rediss://")) {
      text = rest.substr(6);
    }
  }
  const bool redis = text.starts_with("redis://") || text.starts_with("rediss://");
  if (text.starts_with("mongodb://") || text.starts_with("mongodb+srv://") || redis) {
    // A switch of a value no driver documents keeps the URL read, with
    // every check on, so the import is never weaker than the file asked.
    const std::string readable = without_unknown_tls_values(text, redis, parts.unknown_tls);
    auto parsed = parse_connection_url(readable);
    if (!parsed) return std::nullopt;
    parts.scheme = redis ? "redis" : "mongodb";
    parts.host = parsed->config.host;
    parts.database = parsed->config.database;
    parts.user = parsed->config.username;
    parts.properties = parsed->config.properties;
    parts.ssl_mode = parsed->config.ssl_mode;
    if (!parts.unknown_tls.empty()) parts.ssl_mode = SslMode::verify_full;
    parts.port = parsed->config.port;
    parts.ca_file = parsed->config.tls_files.ca_file;
    parts.client_cert_file = parsed->config.tls_files.client_cert_file;
    parts.client_key_file = parsed->config.tls_files.client_key_file;
    parts.unused_tls = std::move(parsed->unused_tls);
    return parts;
  }
  if (text.size() >= 5 && ascii_lower(text.substr(0, 5)) == "jdbc:") text.remove_prefix(5);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  parts.scheme = ascii_lower(text.substr(0, colon));
  if (parts.scheme == "ch") parts.scheme = "clickhouse";
  if (parts.scheme == "es") parts.scheme = "elasticsearch";
  std::string_view rest = text.substr(colon + 1);
  bool understood = false;
  if (parts.scheme == "jtds") {
    if (rest.starts_with("sqlserver:")) rest.remove_prefix(10);
    understood = parse_sqlserver_url(rest, parts);
  } else if (parts.scheme == "sqlserver") {
    understood = parse_sqlserver_url(rest, parts);
  } else if (parts.scheme == "sqlite" || parts.scheme == "duckdb") {
    if (rest.starts_with("file:")) rest.remove_prefix(5);
    parts.database = rest.substr(0, rest.find('?'));
    understood = true;
  } else if (parts.scheme == "oracle") {
    understood = parse_oracle_url(rest, parts);
  } else if (tls_dialect(parts.scheme, std::nullopt).driver == TlsDriver::pgjdbc && !rest.starts_with("//")) {
    // pgjdbc's short forms, jdbc:postgresql:database and jdbc:postgresql:/,
    // name a database of the local server.
    std::string_view database = rest;
    if (database.starts_with('/')) database.remove_prefix(1);
    understood = parse_generic("//localhost/" + std::string(database), parts);
  } else {
    understood = parse_generic(rest, parts);
  }
  if (!understood) return std::nullopt;
  return parts;
}

void add_tls_mode(ForeignConnection& record, std::optional<SslMode> mode) {
  if (!mode) return;
  if (record.ssl_mode && *record.ssl_mode != *mode) {
    const SslMode stronger_mode = std::max(*record.ssl_mode, *mode);
    record.tls_notes.push_back(fmt::format(
        "its TLS settings disagree ({} and {}), so it was imported as the stronger, {}.",
        ssl_mode_name(*record.ssl_mode), ssl_mode_name(*mode), ssl_mode_name(stronger_mode)));
    record.ssl_mode = stronger_mode;
  } else {
    record.ssl_mode = mode;
  }
}

void take_driver_default_tls(TlsDriver driver, ForeignConnection& record) {
  if (record.ssl_mode || driver != TlsDriver::mssql) return;
  record.ssl_mode = SslMode::verify_full;
  record.tls_notes.emplace_back(
      "no encrypt setting is given, and the SQL Server driver then encrypts and checks the certificate, so it "
      "was imported as verify-full.");
}

namespace {
void take_certificate_file(const std::optional<std::string>& given, std::optional<std::string>& kept,
                           std::string_view what, std::vector<std::string>& notes) {
  if (!given) return;
  if (!kept) {
    kept = given;
  } else if (*kept != *given) {
    notes.push_back(fmt::format("it names two {} files ({} and {}); {}, of the tool's own TLS settings, was kept.",
                                what, clean_import_text(*kept, 300), clean_import_text(*given, 300),
                                clean_import_text(*kept, 300)));
  }
}

void take_certificate_files(const JdbcUrlParts& parts, ForeignConnection& record) {
  take_certificate_file(parts.ca_file, record.ca_file, "CA", record.tls_notes);
  take_certificate_file(parts.client_cert_file, record.client_cert_file, "client certificate", record.tls_notes);
  take_certificate_file(parts.client_key_file, record.client_key_file, "client key", record.tls_notes);
  record.tls_notes.insert(record.tls_notes.end(), parts.tls_notes.begin(), parts.tls_notes.end());
  record.unused_tls.insert(record.unused_tls.end(), parts.unused_tls.begin(), parts.unused_tls.end());
}
}  // namespace

void take_property_tls(const JdbcUrlParts& from_properties, ForeignConnection& record) {
  add_tls_mode(record, from_properties.ssl_mode);
  take_certificate_files(from_properties, record);
  record.unknown_tls.insert(record.unknown_tls.end(), from_properties.unknown_tls.begin(),
                            from_properties.unknown_tls.end());
}

void apply_jdbc_url(const JdbcUrlParts& parts, ForeignConnection& record) {
  if (!record.engine) record.engine = engine_from_driver_name(parts.scheme);
  if (trim_spaces(record.host).empty()) record.host = parts.host;
  if (trim_spaces(record.database).empty()) record.database = parts.database;
  if (trim_spaces(record.username).empty()) record.username = parts.user;
  if (!record.port) record.port = parts.port;
  // Where the tool's own settings and its URL disagree, the stronger wins:
  // an import is never less safe than either asked.
  if (parts.ssl_mode_by_default) {
    take_driver_default_tls(tls_dialect(parts.scheme, record.engine).driver, record);
  } else {
    add_tls_mode(record, parts.ssl_mode);
  }
  for (const auto& [key, value] : parts.properties) record.properties.try_emplace(key, value);
  take_certificate_files(parts, record);
  record.unknown_tls.insert(record.unknown_tls.end(), parts.unknown_tls.begin(), parts.unknown_tls.end());
}

}  // namespace cv::store
