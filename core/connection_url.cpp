// The three forms of connection URL: MongoDB host lists, local database
// files, and general URLs read by the WHATWG URL parser.
#include "core/connection_url.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/catalogue.hpp"
#include "core/dialect/white_space.hpp"
#include "core/json/writer.hpp"
#include "core/records/connection.hpp"
#include "core/text.hpp"
#include "core/url/percent.hpp"
#include "core/url/whatwg_url.hpp"

namespace cv {
namespace {

// Turns a pasted connection URL into a connection config, a separate password, a suggested name
// and notes about TLS settings that were not taken over. parse_connection_url trims the text and
// picks one of three readers by scheme; each one fills a ConnConfig, has it checked by
// validate_conn_config and only then moves it into the result. TLS keys that a reader does not
// take are gathered as unfinished notes during the query loop, and url_notes completes them later,
// because the wording depends on the TLS mode finally chosen. The functions keep no state between
// calls, and input they reject comes back as an error value.
std::unexpected<AppError> fail(std::string_view message) {
  return std::unexpected(AppError::invalid_input(message));
}

constexpr std::string_view kNoHost = "The URL has no host.";

// ---- decoding ----

std::string decode_keep_plus(std::string_view component) {
  // Percent-decoding can yield any bytes, so the result is passed through a UTF-8 repair before it
  // is stored as text.
  return url::utf8_with_replacement(url::percent_decode(component));
}

std::string decode_plus_as_space(std::string_view component) {
  std::string text(component);
  // The swap must come before percent-decoding: "a+b%2Bc" becomes "a b%2Bc" and then "a b+c". Done
  // the other way round, an escaped plus would turn into a space too.
  std::replace(text.begin(), text.end(), '+', ' ');
  return decode_keep_plus(text);
}

// One query parameter, already decoded on both sides.
struct QueryPair {
  std::string key;
  std::string value;
};

// Pieces split at "&" (empty ones skipped), each at its first "="; a piece
// without "=" is a key with an empty value.
std::vector<QueryPair> split_query(std::string_view query) {
  std::vector<QueryPair> pairs;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    // The rest is taken before the empty-piece check, so the continue below still moves forward.
    // "a=1&&b" gives ("a", "1") and ("b", "").
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    // Decoding comes after the splitting, so an escaped "%26" or "%3D" stays part of its key or
    // value. Order and duplicates are kept; the callers decide what a repeated key means.
    pairs.push_back({decode_plus_as_space(key), decode_plus_as_space(value)});
  }
  return pairs;
}

// Changes only A to Z, whatever the locale; bytes of multi-byte UTF-8 characters pass through
// untouched.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// True for empty text as well, so callers have to test for emptiness themselves. parse_mongodb
// counts on this to catch "host:" as a bad port.
bool is_ascii_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal unsigned 32-bit number with an optional leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !is_ascii_digits(text)) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps the 64-bit value from ever wrapping, however long the text
    // is: 4294967295 is accepted, 4294967296 is not.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Makes an empty string and a missing one the same, so "user:@host" yields no password, not an
// empty one.
std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// Gives "app@db1" for database "app" on host "db1", and just "db1" without a database.
std::string suggest_name(const std::string& database, std::string_view host) {
  return database.empty() ? std::string(host) : fmt::format("{}@{}", database, host);
}

// ---- MongoDB form ----

bool mongodb_true_like(std::string_view value) {
  std::string v = ascii_lower(value);
  return v == "1" || v == "yes" || v == "true";
}

// Whether a query key (lower case) is a TLS setting: one the reader does
// not take is named, never dropped unseen.
bool names_tls(std::string_view key) {
  // Substring matching is deliberately broad: "sslcrl" and "verifypeer" both count. The readers
  // ask this last, after the keys they do take, so a broad hit only produces a note.
  for (const std::string_view part : {"ssl", "tls", "cert", "verif", "insecure", "validat"}) {
    if (key.find(part) != std::string_view::npos) return true;
  }
  return false;
}

// Splits the text by hand, since a list such as "h1:27017,h2:27017" does not fit a URL with one
// host and one port. `rest` starts after "://". For "ann:p@ss@h1:27018/app?tls=true" the query is
// cut off first, then the path "app", and the authority left over yields user "ann", password
// "p@ss" and host "h1:27018".
Result<ParsedConnectionUrl> parse_mongodb(std::string_view rest, bool srv) {
  std::size_t question = rest.find('?');
  std::string_view query =
      question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);
  // Cutting the query off before looking for "/" keeps a slash inside a parameter value from being
  // read as the start of the path. When there is no "?", the position is npos and substr keeps
  // everything.
  std::string_view before_query = rest.substr(0, question);
  std::size_t slash = before_query.find('/');
  std::string_view path =
      slash == std::string_view::npos ? std::string_view() : before_query.substr(slash + 1);
  std::string_view authority = before_query.substr(0, slash);

  // The last "@" ends the user information, so a password may hold "@".
  std::size_t at = authority.rfind('@');
  std::string_view hosts = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view user;
  std::optional<std::string_view> password;
  if (at != std::string_view::npos) {
    std::string_view user_info = authority.substr(0, at);
    // The first colon ends the user name, so a password may contain further colons.
    std::size_t colon = user_info.find(':');
    user = user_info.substr(0, colon);
    if (colon != std::string_view::npos) password = user_info.substr(colon + 1);
  }
  if (hosts.empty()) return fail(kNoHost);

  ConnConfig config;
  config.engine = EngineKind::mongodb;
  config.port = 27017;
  // A list of several hosts is kept whole, ports and all.
  config.host = std::string(hosts);
  // Only a single host has its port split off. The digits test leaves a bracketed IPv6 address
  // alone: in "[::1]" the last colon is followed by "1]", so the host stays whole with port 27017,
  // while "[::1]:27018" splits into "[::1]" and 27018.
  std::size_t colon = hosts.rfind(':');
  if (hosts.find(',') == std::string_view::npos && colon != std::string_view::npos &&
      is_ascii_digits(hosts.substr(colon + 1))) {
    std::string_view port_text = hosts.substr(colon + 1);
    auto port = parse_u32(port_text);
    // An empty port passes the digits test above and is refused here, as are numbers over 65535.
    if (port_text.empty() || !port || *port > 65535) return fail("The port is not valid.");
    config.host = std::string(hosts.substr(0, colon));
    config.port = static_cast<std::uint16_t>(*port);
  }

  config.connect_timeout_secs = 10;
  // Of two switches that disagree (ssl=true&tls=false) the one asking for
  // TLS wins, so a URL never connects less safely than one of its keys asked.
  std::optional<bool> switched;
  bool insecure = false;
  std::vector<std::string> unused;
  if (srv) config.properties["srv"] = "true";
  for (auto& [raw_key, value] : split_query(query)) {
    // Keys are compared in lower case, but raw_key is kept so that messages and notes show the
    // user's own spelling.
    std::string key = ascii_lower(raw_key);
    if (key == "tls" || key == "ssl") {
      auto on = tls_switch_value(value);
      if (!on) return fail(fmt::format("Unknown {} value `{}`.", raw_key, value));
      // Once true, this stays true, and it stays unset if no switch appears. The unset state
      // matters below, where the scheme supplies the default.
      switched = switched.value_or(false) || *on;
    } else if (key == "tlsinsecure" || key == "tlsallowinvalidcertificates") {
      if (mongodb_true_like(value)) insecure = true;
    } else if (key == "connecttimeoutms") {
      auto ms = parse_u32(value);
      if (!ms) return fail("connectTimeoutMS must be a number.");
      // Milliseconds are rounded up to whole seconds: 1500 gives 2, and 0 is lifted to 1 on the
      // next line. The sum is done in 64 bits because adding 999 to a value near the 32-bit limit
      // would wrap.
      std::uint64_t secs = (std::uint64_t{*ms} + 999) / 1000;
      config.connect_timeout_secs = static_cast<std::uint32_t>(std::max<std::uint64_t>(secs, 1));
    } else if (key == "authsource") {
      config.properties["auth_source"] = value;
    } else if (key == "replicaset") {
      config.properties["replica_set"] = value;
    } else if (key == "authmechanism") {
      config.properties["auth_mechanism"] = value;
    } else if (key == "readpreference") {
      config.properties["read_preference"] = value;
    } else if (key == "directconnection") {
      config.properties["direct_connection"] = value;
    } else if (names_tls(key)) {
      unused.push_back(unused_tls_note(raw_key, value));
    }
  }
  if (switched == false) {
    config.ssl_mode = SslMode::disable;
  } else if (insecure) {
    config.ssl_mode = SslMode::require;
  } else {
    config.ssl_mode = switched.value_or(srv) ? SslMode::verify_full : SslMode::disable;
  }
  config.database = decode_keep_plus(path);
  config.username = decode_keep_plus(user);
  CV_TRY(validate_conn_config(config));

  ParsedConnectionUrl parsed;
  // This view points into config.host, so the name has to be built before config is moved below.
  // For several hosts the first is used with its port, giving for instance "app@h1:27017".
  std::string_view first_host = std::string_view(config.host).substr(0, config.host.find(','));
  parsed.name_suggestion = suggest_name(config.database, first_host);
  if (password) parsed.password = non_empty(decode_keep_plus(*password));
  parsed.config = std::move(config);
  parsed.unused_tls = std::move(unused);
  return parsed;
}

// ---- file form ----

// The last component of a path as a file name: empty and "." components do
// not count, and a path ending in ".." or made of nothing else has none.
std::optional<std::string_view> file_name(std::string_view path) {
  // Walks all components and remembers the last that counts: "/data/app.db" gives "app.db" and
  // "/data/./" gives "data". The result is a view into `path` and lives only as long as that text.
  std::optional<std::string_view> last;
  while (true) {
    std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (last == "..") return std::nullopt;
  return last;
}

Result<ParsedConnectionUrl> parse_file(EngineKind engine, std::string_view rest) {
  ConnConfig config;
  config.engine = engine;
  config.host.clear();
  config.port = 0;
  config.database = decode_keep_plus(rest);
  CV_TRY(validate_conn_config(config));

  ParsedConnectionUrl parsed;
  // If the path has no usable last component, the whole path serves as the name. The text is
  // copied here, before config is moved.
  parsed.name_suggestion = std::string(file_name(config.database).value_or(config.database));
  parsed.config = std::move(config);
  return parsed;
}

// ---- general form ----

struct SchemeRow {
  std::string_view scheme;
  EngineKind engine;
  bool tls;  // TLS on unless the query turns it off
  bool scheme_names_tls = false;  // rediss, bolt+s: no parameter turns TLS off
};

// MongoDB, SQLite and DuckDB URLs have forms of their own and are not here.
constexpr SchemeRow kSchemes[] = {
    {"postgres", EngineKind::postgres, true},     {"postgresql", EngineKind::postgres, true},
    {"cockroach", EngineKind::cockroachdb, true}, {"cockroachdb", EngineKind::cockroachdb, true},
    {"redshift", EngineKind::redshift, true},     {"greenplum", EngineKind::greenplum, true},
    {"cloudberry", EngineKind::greenplum, true},  {"mysql", EngineKind::mysql, true},
    {"mariadb", EngineKind::mariadb, true},       {"sqlserver", EngineKind::sqlserver, true},
    {"mssql", EngineKind::sqlserver, true},       {"oracle", EngineKind::oracle, true},
    {"clickhouse", EngineKind::clickhouse, true}, {"snowflake", EngineKind::snowflake, true},
    {"vertica", EngineKind::vertica, true},       {"redis", EngineKind::redis, false},
    {"rediss", EngineKind::redis, true, true},          {"valkey", EngineKind::valkey, false},
    {"valkeys", EngineKind::valkey, true, true},        {"dragonfly", EngineKind::dragonfly, false},
    {"dragonflys", EngineKind::dragonfly, true, true},  {"neo4j", EngineKind::neo4j, false},
    {"bolt", EngineKind::neo4j, false},           {"neo4j+s", EngineKind::neo4j, true, true},
    {"bolt+s", EngineKind::neo4j, true, true},          {"neo4j+ssc", EngineKind::neo4j, true, true},
    {"bolt+ssc", EngineKind::neo4j, true, true},        {"libsql", EngineKind::libsql, true},
};

// Compares exactly against the lower-case rows, which works because the WHATWG parser lower-cases
// the scheme. The pointer refers to the constant table, so it stays valid.
const SchemeRow* find_scheme(std::string_view scheme) {
  for (const auto& row : kSchemes) {
    if (row.scheme == scheme) return &row;
  }
  return nullptr;
}

bool general_true_like(std::string_view value) {
  std::string v = ascii_lower(value);
  return v == "1" || v == "yes" || v == "true" || v == "strict" || v == "mandatory";
}

// Reads URLs with a single host. The order of the later steps matters: the query is read in full,
// then the TLS mode is settled, and only then the port, since the default ports of Neo4j and
// libSQL depend on that mode.
Result<ParsedConnectionUrl> parse_general(std::string_view text) {
  auto url = url::parse(text);
  if (!url) return fail("This is not a valid connection URL.");
  const SchemeRow* row = find_scheme(url->scheme);
  if (!row) return fail(fmt::format("Unsupported URL scheme `{}`.", url->scheme));
  // "postgres:///db" has an empty host, which is no host to connect to.
  if (!url->host || url->host->text.empty()) return fail(kNoHost);

  ConnConfig config;
  config.engine = row->engine;
  config.host = url->hostname();

  std::string path = url->path();
  std::string_view database = path;
  while (database.starts_with('/')) database.remove_prefix(1);
  // In this form a plus means a space in the database, user name and password too, so a literal
  // plus has to be written as "%2B".
  config.database = decode_plus_as_space(database);
  bool redis_family = row->engine == EngineKind::redis || row->engine == EngineKind::valkey ||
                      row->engine == EngineKind::dragonfly;
  if (redis_family && config.database.empty()) config.database = "0";
  // A Snowflake path holds the database and then the schema: "/SALES/PUBLIC" gives database
  // "SALES" and schema property "PUBLIC". With "/SALES/" the slash is dropped and no schema is
  // set.
  if (row->engine == EngineKind::snowflake) {
    std::size_t slash = config.database.find('/');
    if (slash != std::string::npos) {
      std::string schema = config.database.substr(slash + 1);
      config.database.resize(slash);
      if (!schema.empty()) config.properties["schema"] = std::move(schema);
    }
  }

  // Of two switches that disagree the one asking for TLS wins, an explicit
  // sslmode decides over the switches (as pgjdbc reads ssl with sslmode),
  // and a scheme that names TLS (rediss, bolt+s) keeps it whatever a
  // parameter says: a URL never connects less safely than it asked.
  std::optional<bool> switched;
  std::optional<SslMode> named_mode;
  // A "+ssc" scheme starts out accepting any certificate. A trustServerCertificate parameter
  // assigns this flag outright, so it can also switch it back off.
  bool trust = url->scheme.ends_with("+ssc");
  config.connect_timeout_secs = 10;
  std::optional<std::string> auth_token;
  std::vector<std::string> unused;
  // The last parameter that asked for no TLS, which a scheme naming TLS
  // overrules.
  std::optional<std::pair<std::string, std::string>> asked_plain;
  // Unlike in the MongoDB form, keys are matched here with their case. A spelling such as
  // "SSLMode" misses the branches for known keys and ends up as a note through names_tls.
  for (auto& [key, value] : split_query(url->query.value_or(""))) {
    if (key == "sslmode" || key == "ssl-mode" || key == "ssl_mode") {
      auto mode = parse_ssl_mode(value);
      if (!mode) return fail(fmt::format("Unknown sslmode `{}`.", value));
      named_mode = *mode;
      if (*mode == SslMode::disable) asked_plain.emplace(key, value);
    } else if (key == "tls" || key == "ssl" || key == "secure" || key == "encrypt") {
      auto on = tls_switch_value(value);
      if (!on) return fail(fmt::format("Unknown {} value `{}`.", key, value));
      switched = switched.value_or(false) || *on;
      if (!*on) asked_plain.emplace(key, value);
    } else if (key == "trustServerCertificate" || key == "trustservercertificate") {
      trust = general_true_like(value);
    } else if (key == "sslrootcert" || key == "ssl-ca") {
      config.tls_files.ca_file = value;
    } else if (key == "sslcert" || key == "ssl-cert") {
      config.tls_files.client_cert_file = value;
    } else if (key == "sslkey" || key == "ssl-key") {
      config.tls_files.client_key_file = value;
    } else if (key == "connect_timeout") {
      auto secs = parse_u32(value);
      if (!secs) return fail("connect_timeout must be a number.");
      config.connect_timeout_secs = *secs;
    } else if (key == "authToken") {
      auth_token = value;
    } else if (key == "role" || key == "account" || key == "warehouse") {
      config.properties[key] = value;
    } else if (names_tls(ascii_lower(key))) {
      unused.push_back(unused_tls_note(key, value));
    }
  }

  // The mode used when TLS is on but no sslmode sets it: full checking, or require when any
  // certificate is to be accepted.
  const SslMode checked = trust ? SslMode::require : SslMode::verify_full;
  if (named_mode) {
    // Trust lowers the two verifying modes to require and leaves weaker ones as they are. The
    // comparison relies on SslMode being declared from weakest to strictest, as does
    // with_tls_mode_taken.
    config.ssl_mode = trust ? std::min(*named_mode, SslMode::require) : *named_mode;
  } else {
    config.ssl_mode = switched.value_or(row->tls) ? checked : SslMode::disable;
  }
  if (row->scheme_names_tls && config.ssl_mode == SslMode::disable) {
    config.ssl_mode = checked;
    if (asked_plain) {
      unused.push_back(unused_tls_note(asked_plain->first, asked_plain->second,
                                       fmt::format("which a {}:// URL overrules: it always uses TLS.", url->scheme)));
    }
  }
  // Unless told to trust any certificate, a CA file under require is
  // checked against, as the engine's own client does.
  if (!trust && config.ssl_mode == SslMode::require && config.tls_files.ca_file &&
      !config.tls_files.ca_file->empty() && require_with_ca_checks_chain(row->engine)) {
    config.ssl_mode = SslMode::verify_ca;
  }

  std::optional<std::uint16_t> catalogue_port = engine_info(row->engine).default_port;
  if (row->engine == EngineKind::neo4j && (!url->port || *url->port == 7687)) {
    // The engine speaks Neo4j's HTTP interface, so the Bolt port gives way to
    // the HTTP or HTTPS one.
    config.port = config.ssl_mode == SslMode::disable ? 7474 : 7473;
  } else if (row->engine == EngineKind::libsql && !url->port) {
    config.port = config.ssl_mode == SslMode::disable ? 8080 : catalogue_port.value_or(0);
  } else {
    // Port 0 stands for an engine whose catalogue entry has no default port.
    config.port = url->port ? *url->port : catalogue_port.value_or(0);
  }

  config.username = decode_plus_as_space(url->username);
  CV_TRY(validate_conn_config(config));

  ParsedConnectionUrl parsed;
  // authToken takes the place of the URL's password whenever the key is present. An empty
  // "authToken=" gives no password at all; it does not fall back to the one in the URL.
  parsed.password = auth_token ? non_empty(std::move(*auth_token))
                               : non_empty(decode_plus_as_space(url->password));
  parsed.name_suggestion = suggest_name(config.database, config.host);
  parsed.config = std::move(config);
  parsed.unused_tls = std::move(unused);
  return parsed;
}

// Lower-cases the scheme itself because it runs on raw text, before any URL parser has normalised
// it.
std::optional<EngineKind> file_engine(std::string_view scheme) {
  std::string lower = ascii_lower(scheme);
  if (lower == "sqlite" || lower == "sqlite3") return EngineKind::sqlite;
  if (lower == "duckdb") return EngineKind::duckdb;
  return std::nullopt;
}

// The length of the UTF-8 sequence starting with `lead`; 1 for a stray byte.
std::size_t sequence_length(unsigned char lead) {
  // Covers ASCII as well as stray continuation bytes (0x80 to 0xBF), so a walk over malformed text
  // still advances by at least one byte.
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// Recognises the ASCII controls, DEL, and U+0080 to U+009F, which UTF-8 writes as 0xC2 followed by
// 0x80 to 0x9F. `length` must not reach past the end of the text, since the second byte is read on
// the strength of it.
bool is_control_at(std::string_view text, std::size_t pos, std::size_t length) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (length == 1) return b0 < 0x20 || b0 == 0x7F;
  if (length == 2 && b0 == 0xC2) {
    const auto b1 = static_cast<unsigned char>(text[pos + 1]);
    return b1 >= 0x80 && b1 <= 0x9F;
  }
  return false;
}

}  // namespace

// Prepares outside text for a one-line message: trims it, drops control characters and cuts it to
// `limit` characters. Line breaks are removed, not replaced, so the words on either side join up.
std::string clean_import_text(std::string_view text, std::size_t limit) {
  const std::string_view inner = sql_text::trim_spaces(text);
  std::string out;
  // A UTF-8 character takes up to four bytes, hence the factor; the limit counts characters, not
  // bytes.
  out.reserve(std::min(inner.size(), limit * 4));
  std::size_t kept = 0;
  for (std::size_t pos = 0; pos < inner.size() && kept < limit;) {
    std::size_t length = sequence_length(static_cast<unsigned char>(inner[pos]));
    // A sequence cut short at the end of the text is clipped to the bytes that exist, which keeps
    // is_control_at within bounds.
    length = std::min(length, inner.size() - pos);
    if (!is_control_at(inner, pos, length)) {
      out.append(inner.substr(pos, length));
      // Only kept characters count towards the limit: "a", a tab and "b" with a limit of 2 give
      // "ab".
      ++kept;
    }
    pos += length;
  }
  return out;
}

bool tls_key_is_secret(std::string_view key) {
  // The tools spell their secrets every way (KeyPass, sslpasswd, PKCS12Pass,
  // Pin, Token, Credential): a key that may hold one is named without its
  // value, which costs nothing where it held none.
  const std::string lower = ascii_lower(key);
  // Matching parts of words errs towards hiding: "sslPinning" contains "pin", so its value is left
  // out as well.
  for (std::string_view part : {"pass", "pwd", "secret", "token", "pin", "cred"}) {
    if (lower.find(part) != std::string::npos) return true;
  }
  return false;
}

// Builds the first half of a note, such as "it sets sslcrl=x, a TLS setting that is not imported."
// url_notes relies on the opening words "it sets " and with_tls_mode_taken on the final full stop,
// so change these together. A reason passed in `why` replaces the built-in ones, but a secret
// value stays hidden either way.
std::string unused_tls_note(std::string_view key, std::string_view value, std::string_view why) {
  // A key written inline under any name is a secret too.
  const bool secret = tls_key_is_secret(key) || value.find("PRIVATE KEY") != std::string_view::npos;
  if (why.empty()) {
    const std::string lower = ascii_lower(key);
    // Tells a key's passphrase from a key store's password: "tlsCertificateKeyFilePassword" gets
    // the passphrase advice, while "sslKeyStorePassword" falls to the general secret wording.
    if (secret && lower.find("key") != std::string::npos && lower.find("store") == std::string::npos) {
      why = "the client key's passphrase, which is not imported; choose a client key without a passphrase.";
    } else if (secret) {
      why = "a TLS secret that is not imported; its value is not shown.";
    } else if (lower.find("cipher") != std::string::npos || lower.find("protocol") != std::string::npos ||
               lower.find("version") != std::string::npos) {
      why = "a TLS version or cipher limit that is not imported; the connection takes what the server and this "
            "program agree on.";
    } else {
      why = "a TLS setting that is not imported.";
    }
  }
  const std::string setting = secret ? clean_import_text(key, 100)
                                     : fmt::format("{}={}", clean_import_text(key, 100), clean_import_text(value, 200));
  return fmt::format("it sets {}, {}", setting, why);
}

// Completes a note with what the connection will actually do, so `mode` and `files` must be the
// final ones. The closing full stop is taken off first so that the sentence can run on.
std::string with_tls_mode_taken(std::string_view note, SslMode mode, const TlsFiles& files) {
  std::string_view said = note;
  if (said.ends_with('.')) said.remove_suffix(1);
  std::string_view checks;
  // There is no default label: a new SslMode needs its own case, or the sentence is left with a
  // gap where `checks` goes.
  switch (mode) {
    case SslMode::disable: checks = "does not use TLS"; break;
    case SslMode::prefer: checks = "uses TLS when the server offers it and checks no certificate"; break;
    case SslMode::require: checks = "uses TLS and checks no certificate"; break;
    case SslMode::verify_ca: checks = "checks the certificate's chain but not the host name"; break;
    case SslMode::verify_full: checks = "checks the certificate and the host name"; break;
  }
  std::vector<std::string> with;
  // Files are named only where the mode makes use of them: the CA file from verify_ca upwards, the
  // client certificate from require upwards.
  if (mode >= SslMode::verify_ca && files.ca_file && !files.ca_file->empty()) {
    with.push_back(fmt::format("the CA file {}", clean_import_text(*files.ca_file, 300)));
  }
  if (mode >= SslMode::require && files.client_cert_file && !files.client_cert_file->empty()) {
    with.push_back(fmt::format("the client certificate {}", clean_import_text(*files.client_cert_file, 300)));
  }
  const std::string taken =
      with.empty() ? std::string(ssl_mode_name(mode))
                   : fmt::format("{}, with {}", ssl_mode_name(mode), fmt::join(with, " and "));
  // A note that already gives advice after a semicolon takes a sentence of
  // its own.
  const bool advised = said.find(';') != std::string_view::npos;
  return fmt::format("{}{} connection {} ({}).", said, advised ? ". The" : "; the", checks, taken);
}

// Says for which engines a CA file turns require into a check of the certificate chain;
// parse_general then raises the mode to verify_ca. An engine not listed keeps plain require, so a
// new one has to be added here to get the check.
bool require_with_ca_checks_chain(EngineKind engine) {
  switch (engine) {
    case EngineKind::postgres:
    case EngineKind::cockroachdb:
    case EngineKind::redshift:
    case EngineKind::greenplum:
    case EngineKind::mysql:
    case EngineKind::mariadb:
    case EngineKind::singlestore:
    case EngineKind::redis:
    case EngineKind::valkey:
    case EngineKind::dragonfly:
    case EngineKind::mongodb:
    case EngineKind::sqlserver:
      return true;
    default:
      return false;
  }
}

// The MongoDB and file forms are recognised by prefix before the URL parser sees the text, because
// their contents do not follow its rules. The offsets 14 and 10 are the lengths of the two MongoDB
// prefixes. Text without "://" also goes to parse_general, which reports the error.
Result<ParsedConnectionUrl> parse_connection_url(std::string_view text) {
  text = trim_unicode_white_space(text);
  if (text.starts_with("mongodb+srv://")) return parse_mongodb(text.substr(14), true);
  if (text.starts_with("mongodb://")) return parse_mongodb(text.substr(10), false);
  std::size_t sep = text.find("://");
  if (sep != std::string_view::npos) {
    if (auto engine = file_engine(text.substr(0, sep))) {
      return parse_file(*engine, text.substr(sep + 3));
    }
  }
  return parse_general(text);
}

std::vector<std::string> url_notes(const ParsedConnectionUrl& parsed) {
  std::vector<std::string> notes;
  for (const std::string& note : parsed.unused_tls) {
    std::string_view said = note;
    // Drops just "it " (three characters), so that "it sets X" reads "The URL sets X" once the new
    // subject is put in front.
    if (said.starts_with("it sets ")) said.remove_prefix(3);
    notes.push_back("The URL " + with_tls_mode_taken(said, parsed.config.ssl_mode, parsed.config.tls_files));
  }
  return notes;
}

void write_json(json::Writer& w, const ParsedConnectionUrl& parsed) {
  w.begin_object();
  w.field("config", parsed.config);
  w.field("password", parsed.password);
  w.field("name_suggestion", parsed.name_suggestion);
  // The notes are worded at this point from unused_tls and the config's TLS mode; the raw
  // unused_tls list is not written.
  w.field("notes", url_notes(parsed));
  w.end_object();
}

}  // namespace cv
