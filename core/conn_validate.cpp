// The settings check: every rule refuses with one fixed sentence, and the
// first failing rule decides.
#include <string>

#include <fmt/format.h>

#include "core/catalogue.hpp"
#include "core/conn_config.hpp"
#include "core/dialect/white_space.hpp"
#include "core/text.hpp"
#include "core/url/whatwg_url.hpp"

namespace cv {
namespace {

// Gives each refusal in this file the same error kind, so the checks differ only in their
// sentence.
std::unexpected<AppError> refuse(std::string_view sentence) {
  return std::unexpected(AppError::invalid_input(sentence));
}

// Decodes the code point at `pos` and advances past it. A byte that does not
// start a well-formed sequence stands for U+FFFD, so malformed text is never
// mistaken for a control character.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
  // Bytes are read as unsigned because plain char may be signed, and a lead byte such as 0xE2
  // would then compare as negative and pass for ASCII.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  // Sequence length, payload bits of the lead byte, smallest code point the
  // length may encode (longer forms are malformed).
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    len = 2;
    cp = lead & 0x1F;
    min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3;
    cp = lead & 0x0F;
    min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4;
    cp = lead & 0x07;
    min = 0x10000;
  }
  // Length 0 means a stray continuation byte or a lead of 0xF8 and up; the other test catches a
  // sequence cut off by the end of the text. Only one byte is consumed, so callers always move
  // forward.
  if (len == 0 || pos + len > s.size()) {
    ++pos;
    return 0xFFFD;
  }
  for (std::size_t i = 1; i < len; ++i) {
    // Only the lead byte is skipped here, so the byte that broke the sequence is decoded in its
    // own right: C3 0A gives U+FFFD and then U+000A, and the line feed is still seen as a control
    // character.
    if ((byte(pos + i) & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    // Each continuation byte adds six bits. For E2 82 AC, cp goes from 0x02 to 0x82 to 0x20AC, the
    // euro sign.
    cp = (cp << 6) | (byte(pos + i) & 0x3F);
  }
  // Refuses overlong forms, values past the Unicode range and surrogates. C0 8A would decode to
  // 0x0A, but that is below the two-byte minimum of 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += len;
  return cp;
}

// Covers C0, DEL and C1 as code points, not bytes: C2 85 decodes to U+0085 and counts, while a
// lone byte 85 decodes to U+FFFD and does not.
bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// The loop header has no increment because next_code_point moves `pos` itself, by at least one
// byte per call, which is what ends the loop.
template <class Pred>
bool any_code_point(std::string_view s, Pred pred) {
  for (std::size_t pos = 0; pos < s.size();) {
    if (pred(next_code_point(s, pos))) return true;
  }
  return false;
}

bool has_control(std::string_view s) { return any_code_point(s, is_control); }

// Counts code points, so a two-byte letter such as C3 A9 is one character. Each byte skipped as
// malformed also counts as one.
std::size_t char_count(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < s.size(); ++count) next_code_point(s, pos);
  return count;
}

std::string_view trim(std::string_view s) { return trim_unicode_white_space(s); }

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// 1 to `max` bytes, each an ASCII letter, digit or one of `extras`.
bool is_simple_name(std::string_view s, std::size_t max, std::string_view extras) {
  if (s.empty() || s.size() > max) return false;
  for (char c : s) {
    if (!is_ascii_alnum(c) && extras.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool is_property_key(std::string_view key) { return is_simple_name(key, 64, "_"); }

// The trimmed value of a property, empty when the property is absent.
std::string_view trimmed_property(const ConnConfig& config, std::string_view key) {
  // The temporary string serves only the lookup. The result views text held by `config`, so it
  // must not outlive the config or a change to that property.
  auto it = config.properties.find(std::string(key));
  return it == config.properties.end() ? std::string_view() : trim(it->second);
}

bool is_password(const AuthMethod& auth) { return std::holds_alternative<PasswordAuth>(auth); }

// An empty region passes, since the loop finds nothing to refuse. Callers that need a region must
// test for one themselves, as check_dynamodb does with `has_region`.
bool is_aws_region(std::string_view region) {
  if (region.size() > 32) return false;
  for (char c : region) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

bool is_ascii_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Empty, or a decimal number that fits an unsigned 32-bit integer with an
// optional leading "+".
bool is_redis_database(std::string_view s) {
  if (s.empty()) return true;
  // Only one sign is dropped. A lone "+" leaves an empty string, which is_ascii_digits refuses,
  // and so are "++1" and "-1".
  if (s.front() == '+') s.remove_prefix(1);
  if (!is_ascii_digits(s)) return false;
  std::uint64_t value = 0;
  for (char c : s) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after every digit keeps `value` far below the 64-bit limit however long the text is.
    // 4294967295 passes and 4294967296 is refused; leading zeros do no harm.
    if (value > 0xFFFFFFFFull) return false;
  }
  return true;
}

// Whether a BigQuery "endpoint" is a base URL: it parses as a URL with the
// scheme http or https (which always have a host) and carries neither a user
// name nor a password.
bool is_http_base_url(std::string_view text) {
  auto url = url::parse(text);
  return url && (url->scheme == "http" || url->scheme == "https") && url->host &&
         url->username.empty() && url->password.empty();
}

}  // namespace

bool is_valid_aws_name(std::string_view text) { return is_simple_name(text, 64, "-_."); }

Result<void> check_host_text(std::string_view text, std::string_view label) {
  // Spaces around the host are tolerated but not removed from the config, as only this local view
  // is trimmed. The 255 limit is in bytes of the trimmed text.
  std::string_view host = trim(text);
  if (host.empty()) return refuse(fmt::format("{} is required.", label));
  if (host.size() > 255 || host.find('/') != std::string_view::npos ||
      any_code_point(host,
                     [](char32_t cp) { return is_unicode_white_space(cp) || is_control(cp); })) {
    return refuse(fmt::format("{} contains characters that are not allowed.", label));
  }
  return {};
}

Result<void> check_contact_points(std::string_view text) {
  if (text.size() > kMaxContactPointsBytes) return refuse("Host contains characters that are not allowed.");
  bool any = false;
  std::size_t at = 0;
  // `<=` allows a last, empty piece after a trailing comma. In "db1, db2," the commas are at 3 and
  // 8, so `at` takes the values 0, 4 and 9; the piece at 9 is empty, and `at` becomes 10 and ends
  // the loop.
  while (at <= text.size()) {
    std::size_t comma = text.find(',', at);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view piece = text.substr(at, comma - at);
    at = comma + 1;
    // The engine skips empty entries, as in "db1, db2,".
    if (trim(piece).empty()) continue;
    CV_TRY(check_host_text(piece, "Host"));
    any = true;
  }
  // Reached for empty text as well as for text made of commas and white space only, such as " , ".
  if (!any) return refuse("Host is required.");
  return {};
}

Result<void> check_dialog_path(std::string_view path, std::string_view label) {
  // The emptiness test must stay ahead of front(), which needs at least one character. Nothing is
  // trimmed or looked up on disk here: the rule judges the text alone, and a leading space fails
  // it.
  if (path.empty() || path.size() > 4096 || has_control(path) || path.front() != '/') {
    return refuse(fmt::format("{} must be chosen with the file dialog (absolute paths).", label));
  }
  return {};
}

// Zero passes for keepalive, retries and idle timeout, which have only an upper limit; the pool
// size alone has a lower one. Both check_bigquery and check_shared end with this check.
Result<void> validate_pool_options(const ConnOptions& options) {
  if (options.keepalive_secs > 7200) return refuse("Keepalive must be at most 7200 seconds.");
  if (options.connect_retries > 10) return refuse("At most 10 connect retries are allowed.");
  if (options.idle_timeout_mins > 1440) return refuse("Idle timeout must be at most 1440 minutes.");
  if (options.pool_size < 1 || options.pool_size > 32) {
    return refuse("Pool size must be between 1 and 32.");
  }
  return {};
}

namespace {

Result<void> check_ssh_hop(const SshHop& hop) {
  CV_TRY(check_host_text(hop.host, "SSH host"));
  if (hop.port == 0) return refuse("SSH port must be between 1 and 65535.");
  // Trimming serves only to detect a blank name. Length and control characters are judged on the
  // full text, so "root" followed by a line feed is refused.
  if (trim(hop.username).empty() || char_count(hop.username) > 128 || has_control(hop.username)) {
    return refuse("Each SSH host needs a username of at most 128 characters.");
  }
  // get_if yields null for the other sign-in kinds, which have no further rule here.
  if (const auto* key = std::get_if<SshPrivateKeyAuth>(&hop.auth)) {
    CV_TRY(check_dialog_path(key->path, "SSH key files"));
  }
  return {};
}

}  // namespace

Result<void> validate_ssh_tunnel(const SshTunnel& tunnel) {
  if (tunnel.jumps.size() > kMaxJumpHosts) {
    return refuse(fmt::format("At most {} jump hosts are supported.", kMaxJumpHosts));
  }
  // Jump hosts are checked in list order and before the tunnel's own host, so the first bad hop
  // determines the sentence shown.
  for (const auto& jump : tunnel.jumps) CV_TRY(check_ssh_hop(jump));
  return check_ssh_hop(tunnel.host);
}

Result<void> check_tls_paths(const TlsFiles& files) {
  for (const auto* path : {&files.ca_file, &files.client_cert_file, &files.client_key_file}) {
    // An unset path is skipped, but one that is set and empty is refused by check_dialog_path. The
    // first star follows the pointer, the second opens the optional.
    if (*path) CV_TRY(check_dialog_path(**path, "Certificate files"));
  }
  // The rule runs one way: a client certificate without a key file is accepted, a key without its
  // certificate is not.
  if (files.client_key_file && !files.client_cert_file) {
    return refuse("Choose the client certificate for this key.");
  }
  return {};
}

namespace {

constexpr std::string_view kTimeoutRange = "Connect timeout must be between 1 and 300 seconds.";

bool timeout_in_range(const ConnConfig& config) {
  return config.connect_timeout_secs >= 1 && config.connect_timeout_secs <= 300;
}

// Runs for every engine before its own rules, so the property values those rules read hold no
// control characters.
Result<void> check_properties(const ConnConfig& config) {
  for (const auto& [key, value] : config.properties) {
    if (!is_property_key(key) || value.size() > 512 || has_control(value)) {
      return refuse(fmt::format("The setting `{}` is not valid.", key));
    }
  }
  return {};
}

// SQLite and DuckDB: the whole check for a local database file.
Result<void> check_local_file(const ConnConfig& config) {
  if (!timeout_in_range(config)) return refuse(kTimeoutRange);
  std::string_view database = trim(config.database);
  if (database.empty()) {
    return refuse("Choose a database file, or enter :memory: for a temporary database.");
  }
  // Only the exact lowercase :memory: skips the path rule; surrounding spaces have already been
  // trimmed off.
  if (database != ":memory:") CV_TRY(check_dialog_path(database, "The database file"));
  if (config.ssh) return refuse("A local database file cannot use an SSH tunnel.");
  return {};
}

// BigQuery: the whole check.
Result<void> check_bigquery(const ConnConfig& config) {
  // The project ID is required, because is_simple_name refuses empty text. Dots and colons let an
  // ID such as example.com:my-project pass.
  if (!is_simple_name(trim(config.database), 128, "-.:_")) {
    return refuse("Enter the Google Cloud project ID, e.g. my-project-123.");
  }
  std::string_view dataset = trimmed_property(config, kPropDataset);
  // Dataset, location, endpoint and key file are optional: an absent property and a blank one both
  // arrive as empty text and skip their rule.
  if (!dataset.empty() && !is_simple_name(dataset, 1024, "_")) {
    return refuse("A dataset name has letters, digits and underscores only.");
  }
  std::string_view location = trimmed_property(config, kPropLocation);
  if (!location.empty() && !is_simple_name(location, 64, "-")) {
    return refuse("Enter a BigQuery location such as US, EU or europe-west1.");
  }
  std::string_view endpoint = trimmed_property(config, kPropEndpoint);
  if (!endpoint.empty() && !is_http_base_url(endpoint)) {
    return refuse("The endpoint is a base URL such as http://localhost:9050.");
  }
  std::string_view key_file = trimmed_property(config, kPropKeyFile);
  if (!key_file.empty()) CV_TRY(check_dialog_path(key_file, "The key file"));
  if (std::holds_alternative<AwsIamAuth>(config.auth) ||
      std::holds_alternative<AzureAdAuth>(config.auth)) {
    return refuse("BigQuery signs in with a service account key or the Google Cloud CLI.");
  }
  // With an endpoint (an emulator) no key file is needed.
  if (is_password(config.auth) && key_file.empty() && endpoint.empty()) {
    return refuse("Choose a service account key file, or sign in with the Google Cloud CLI.");
  }
  if (config.ssh) return refuse("BigQuery is reached over HTTPS; SSH tunnels are not used.");
  CV_TRY(check_tls_paths(config.tls_files));
  if (!timeout_in_range(config)) return refuse(kTimeoutRange);
  // BigQuery returns from here without check_shared, so its host, port and username are not
  // examined.
  return validate_pool_options(config.options);
}

Result<void> check_dynamodb(const ConnConfig& config) {
  std::string_view region = trimmed_property(config, kPropRegion);
  const auto* iam = std::get_if<AwsIamAuth>(&config.auth);
  // An aws_iam sign-in with an empty region passes here; the sign-in rule
  // of the shared steps refuses it.
  bool has_region = !region.empty();
  // The region property wins; the region of the sign-in is used only when the property is absent
  // or blank.
  if (!has_region && iam) {
    region = iam->region;
    has_region = true;
  }
  // `has_region` is needed beside is_aws_region, which accepts empty text and would let a password
  // sign-in without a region through.
  if (!has_region || !is_aws_region(region))
    return refuse("Enter an AWS region such as eu-west-1.");
  // The host is optional for DynamoDB, so it is checked only when something was entered.
  if (!trim(config.host).empty()) CV_TRY(check_host_text(config.host, "Endpoint"));
  // needs_username exempts DynamoDB, so this is where a password sign-in is made to supply a name.
  if (is_password(config.auth) && trim(config.username).empty()) {
    return refuse("Enter an access key ID, or use an AWS CLI profile.");
  }
  return {};
}

Result<void> check_d1(const ConnConfig& config) {
  std::string_view account = trimmed_property(config, kPropAccountId);
  // Starts from the length test and can only turn false, so an absent account ID or one of 31
  // digits fails whatever its characters are.
  bool hex = account.size() == 32;
  for (char c : account) hex = hex && is_hex_digit(c);
  if (!hex) return refuse("Enter the Cloudflare account ID (32 hexadecimal characters).");
  if (trim(config.database).empty()) {
    return refuse("Enter the D1 database ID or name, or load the list with your API token.");
  }
  if (config.ssh) {
    return refuse("Cloudflare D1 is reached through the Cloudflare API, not an SSH tunnel.");
  }
  return {};
}

// Characters that would change the parameters of an Oracle connect string.
Result<void> check_oracle(const ConnConfig& config) {
  const auto unsafe = [](std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '?' || c == '&' || c == '=' || c == '(' || c == ')' || c == '"') return true;
      // Any non-zero length means a space starts at this position, so spaces inside the text are
      // refused, not just the listed punctuation.
      if (sql_text::space_length_at(text, i) != 0) return true;
    }
    return false;
  };
  // The host is passed untrimmed, so this is stricter than check_host_text, which ignores white
  // space at the ends. The service name below is trimmed first.
  if (unsafe(config.host)) return refuse("Host contains characters that are not allowed.");
  // Every connect would refuse it, so a save does too.
  if (sql_text::trim_spaces(config.database).empty()) {
    return refuse("Enter the service name (for example FREEPDB1 or ORCLPDB1).");
  }
  if (unsafe(sql_text::trim_spaces(config.database))) {
    return refuse("The service name contains characters that are not allowed.");
  }
  return {};
}

bool needs_username(EngineKind engine) {
  switch (engine) {
    case EngineKind::redis:
    case EngineKind::valkey:
    case EngineKind::dragonfly:
    case EngineKind::mongodb:
    case EngineKind::dynamodb:
    case EngineKind::cassandra:
    case EngineKind::scylladb:
    case EngineKind::elasticsearch:
    case EngineKind::libsql:
    case EngineKind::d1:
      return false;
    // An engine added later needs a username until it is listed above.
    default:
      return true;
  }
}

bool is_redis_family(EngineKind engine) {
  return engine == EngineKind::redis || engine == EngineKind::valkey ||
         engine == EngineKind::dragonfly;
}

// The rules every engine but the local-file ones and BigQuery ends with.
Result<void> check_shared(const ConnConfig& config) {
  if (config.port == 0) return refuse("Port must be between 1 and 65535.");
  if (needs_username(config.engine) && trim(config.username).empty()) {
    return refuse("Username is required.");
  }
  // Counted on the untrimmed text in characters, not bytes, so 128 accented letters still fit.
  if (char_count(config.username) > 128 || char_count(config.database) > 128) {
    return refuse("Username and database must be at most 128 characters.");
  }
  if (has_control(config.username) || has_control(config.database)) {
    return refuse("Username and database cannot contain control characters.");
  }
  if (!timeout_in_range(config)) return refuse(kTimeoutRange);
  if (is_redis_family(config.engine) && !is_redis_database(trim(config.database))) {
    return refuse("The database is a number such as 0.");
  }
  CV_TRY(check_tls_paths(config.tls_files));
  if (config.ssh) CV_TRY(validate_ssh_tunnel(*config.ssh));
  if (const auto* iam = std::get_if<AwsIamAuth>(&config.auth)) {
    // This refuses the empty region that check_dynamodb lets through. A missing profile is fine,
    // but a profile that is set must be a valid, non-empty name.
    if (!is_valid_aws_name(iam->region) || (iam->profile && !is_valid_aws_name(*iam->profile))) {
      return refuse("Enter an AWS region such as eu-west-1 (and an optional profile name).");
    }
  }
  if (!is_password(config.auth)) {
    if (config.engine == EngineKind::redshift || config.engine == EngineKind::greenplum ||
        config.engine == EngineKind::oracle || config.engine == EngineKind::sqlserver) {
      return refuse(fmt::format("{} connects with a user name and password.",
                                engine_display_name(config.engine)));
    }
    // Applies to every sign-in other than a password, with DynamoDB exempt from the SSL mode rule.
    if (config.ssl_mode == SslMode::disable && config.engine != EngineKind::dynamodb) {
      return refuse(
          "Cloud IAM authentication requires TLS. Choose an SSL mode other than disable.");
    }
  }
  return validate_pool_options(config.options);
}

}  // namespace

// Properties come first, then the rules of the engine. Cases that return skip check_shared; cases
// that break go on to it, so a new engine must choose one of the two.
Result<void> validate_conn_config(const ConnConfig& config) {
  CV_TRY(check_properties(config));
  switch (config.engine) {
    case EngineKind::sqlite:
    case EngineKind::duckdb:
      return check_local_file(config);
    case EngineKind::bigquery:
      return check_bigquery(config);
    case EngineKind::dynamodb:
      CV_TRY(check_dynamodb(config));
      break;
    case EngineKind::cassandra:
    case EngineKind::scylladb:
      // These engines take a comma-separated list of hosts, which check_contact_points splits,
      // applying the host rule to each entry.
      CV_TRY(check_contact_points(config.host));
      break;
    default:
      // The host rule comes before the D1 and Oracle rules, so a blank host is reported ahead of a
      // bad account ID or service name.
      CV_TRY(check_host_text(config.host, "Host"));
      if (config.engine == EngineKind::d1) CV_TRY(check_d1(config));
      if (config.engine == EngineKind::oracle) CV_TRY(check_oracle(config));
      break;
  }
  return check_shared(config);
}

}  // namespace cv
