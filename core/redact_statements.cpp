#include "core/redact_statements.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/redact.hpp"
#include "core/redact_literals.hpp"
#include "core/text.hpp"

namespace cv {

// Test hook: turns this pass off, so that the patterns alone can be compared
// with their plain forms.
void TEST_redact_statements(bool on);

namespace {

constexpr std::size_t npos = std::string_view::npos;

std::atomic<bool> g_statements_on{true};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

// Letters, digits, underscore and every byte of a non-ASCII character.
bool is_ident(char c) {
  const auto b = static_cast<unsigned char>(c);
  return sql_text::is_letter(b) || sql_text::is_digit(b) || c == '_' || b >= 0x80;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// An unquoted password of Oracle may also hold $ and #.
bool is_bare_secret(char c) { return is_ident(c) || c == '$' || c == '#'; }

bool upper_is(std::string_view word, std::string_view upper) { return sql_text::iequals(word, upper); }

// Where a bare value whose word ends at `e` ends as the server reads it: a
// value it refuses runs on past the word (pw-x, my(typo) to a blank or ";",
// so the rest is no less the credential. It stops where an expression joins
// on (||, ::, +), at a separator (an account list's ","), at a quote (the
// literal the statement stands in closes there) and at a bracket it did not
// open. Bounded by `limit`.
std::size_t bare_value_end(std::string_view s, std::size_t e, std::size_t limit) {
  int depth = 0;
  for (; e < s.size() && e < limit; ++e) {
    const char c = s[e];
    const char next = e + 1 < s.size() ? s[e + 1] : '\0';
    if (is_blank(c) || c == ';' || c == ',' || c == '+' || c == '\'' || c == '"' || c == '`' ||
        c == '\\')
      break;
    if ((c == '|' && next == '|') || (c == ':' && next == ':')) break;
    if (c == '(') ++depth;
    if (c == ')' && depth-- == 0) break;
  }
  return e;
}

// The two ways a literal or comment can be read when the dialect is unknown.
enum class Reading : std::uint8_t {
  // Doubled quotes, E'' with backslashes, $tag$, q'[]', N'', U&'', nested
  // block comments, -- and // line comments.
  standard,
  // Backslash escapes and doubled quotes in '' and "", flat block comments
  // whose /*! executable form is statement text, -- and # line comments.
  backslash,
};
constexpr Reading kReadings[] = {Reading::standard, Reading::backslash};

struct Literal {
  std::size_t begin = 0;  // its first byte, prefix or introducer included
  std::size_t body_begin = 0;
  std::size_t body_end = 0;
  std::size_t end = 0;
};

// A user name or password of a table function or procedure: which of its
// arguments hold one.
enum class ArgRule : std::uint8_t {
  fixed,    // the indexes listed
  host_db,  // (host, db, user, pw) or (host, db, table, user, pw, ...)
  remote,   // (addr, db.table, user, pw) or (addr, db, table, user, pw)
  object,   // (url, key id, secret[, token], format...) unless NOSIGN
  cluster,  // as object, after a cluster name
  codec,    // (text, key) of two arguments, unless the key names a format
  setting,  // (name, value) where the name is a secret's
  custom,   // (name, value) where the name is a custom setting's named for a credential (app.pw)
  builder,  // (text, values...): the values, when the text holds a credential keyword
  joined,   // (a, b, ...): the parts after one that holds a credential keyword
  redis,    // (command, args...): as the Redis command's line is masked
  pairs,  // (key, value, ...) or (key VALUE value, ...): the values of keys named for a credential
  paths,  // (document, path, value, ...): the values at paths that end in a key named for a
          // credential
};

struct FunctionRule {
  // Lower case; a leading "." means a method (db.auth), otherwise the name
  // may be qualified by a schema or package.
  std::string_view name;
  ArgRule rule;
  std::array<std::int8_t, 2> args;
};

// Functions, table functions, table and database engines, procedures and
// shell helpers that take a secret as a positional argument.
constexpr FunctionRule kFunctions[] = {
    // Neo4j procedures.
    {"dbms.security.createuser", ArgRule::fixed, {1, -1}},
    {"dbms.security.changepassword", ArgRule::fixed, {0, -1}},
    {"dbms.security.changeuserpassword", ArgRule::fixed, {1, -1}},
    {"dbms.changepassword", ArgRule::fixed, {0, -1}},
    // MongoDB shell helpers.
    {".auth", ArgRule::fixed, {1, -1}},
    {".changeuserpassword", ArgRule::fixed, {1, -1}},
    {".adduser", ArgRule::fixed, {1, -1}},
    // ClickHouse table functions and engines.
    {"mysql", ArgRule::host_db, {}},
    {"postgresql", ArgRule::host_db, {}},
    {"materializedmysql", ArgRule::host_db, {}},
    {"materializedpostgresql", ArgRule::host_db, {}},
    {"mongodb", ArgRule::host_db, {}},
    {"remote", ArgRule::remote, {}},
    {"remotesecure", ArgRule::remote, {}},
    {"s3", ArgRule::object, {}},
    {"gcs", ArgRule::object, {}},
    {"cosn", ArgRule::object, {}},
    {"oss", ArgRule::object, {}},
    {"deltalake", ArgRule::object, {}},
    {"hudi", ArgRule::object, {}},
    {"iceberg", ArgRule::object, {}},
    {"icebergs3", ArgRule::object, {}},
    {"s3cluster", ArgRule::cluster, {}},
    {"azureblobstorage", ArgRule::fixed, {4, -1}},
    {"redis", ArgRule::fixed, {4, -1}},
    {"aes_encrypt_mysql", ArgRule::fixed, {2, -1}},
    {"aes_decrypt_mysql", ArgRule::fixed, {2, -1}},
    {"trydecrypt", ArgRule::fixed, {2, -1}},
    // Oracle packages.
    {"dbms_credential.create_credential", ArgRule::fixed, {2, -1}},
    {"dbms_credential.update_credential", ArgRule::fixed, {2, -1}},
    {"dbms_scheduler.create_credential", ArgRule::fixed, {2, -1}},
    {"dbms_cloud.create_credential", ArgRule::fixed, {2, -1}},
    {"utl_http.set_authentication", ArgRule::fixed, {2, -1}},
    {"utl_http.set_wallet", ArgRule::fixed, {1, -1}},
    // SQLite's encryption pragmas called as table-valued functions.
    {"pragma_key", ArgRule::fixed, {0, -1}},
    {"pragma_rekey", ArgRule::fixed, {0, -1}},
    {"pragma_hexkey", ArgRule::fixed, {0, -1}},
    {"pragma_hexrekey", ArgRule::fixed, {0, -1}},
    {"pragma_textkey", ArgRule::fixed, {0, -1}},
    {"pragma_textrekey", ArgRule::fixed, {0, -1}},
    // MySQL and MariaDB.
    {"password", ArgRule::fixed, {0, -1}},
    {"old_password", ArgRule::fixed, {0, -1}},
    {"validate_password_strength", ArgRule::fixed, {0, -1}},
    {"aes_encrypt", ArgRule::fixed, {1, -1}},
    {"aes_decrypt", ArgRule::fixed, {1, -1}},
    {"des_encrypt", ArgRule::fixed, {1, -1}},
    {"des_decrypt", ArgRule::fixed, {1, -1}},
    // PostgreSQL pgcrypto, Snowflake and ClickHouse encrypt(mode, text, key).
    {"crypt", ArgRule::fixed, {0, -1}},
    {"pgp_sym_encrypt", ArgRule::fixed, {1, -1}},
    {"pgp_sym_decrypt", ArgRule::fixed, {1, -1}},
    {"pgp_sym_encrypt_bytea", ArgRule::fixed, {1, -1}},
    {"pgp_sym_decrypt_bytea", ArgRule::fixed, {1, -1}},
    {"encrypt", ArgRule::fixed, {1, 2}},
    {"decrypt", ArgRule::fixed, {1, 2}},
    {"encrypt_iv", ArgRule::fixed, {1, -1}},
    {"decrypt_iv", ArgRule::fixed, {1, -1}},
    {"encrypt_raw", ArgRule::fixed, {1, -1}},
    {"decrypt_raw", ArgRule::fixed, {1, -1}},
    {"hmac", ArgRule::fixed, {1, -1}},
    // SQL Server.
    {"encryptbypassphrase", ArgRule::fixed, {0, -1}},
    {"decryptbypassphrase", ArgRule::fixed, {0, -1}},
    {"pwdencrypt", ArgRule::fixed, {0, -1}},
    {"pwdcompare", ArgRule::fixed, {0, -1}},
    // BigQuery keysets.
    {"aead.encrypt", ArgRule::fixed, {0, -1}},
    {"aead.decrypt_string", ArgRule::fixed, {0, -1}},
    {"aead.decrypt_bytes", ArgRule::fixed, {0, -1}},
    {"deterministic_encrypt", ArgRule::fixed, {0, -1}},
    {"deterministic_decrypt_string", ArgRule::fixed, {0, -1}},
    {"deterministic_decrypt_bytes", ArgRule::fixed, {0, -1}},
    {"keys.keyset_from_json", ArgRule::fixed, {0, -1}},
    {"keys.add_key_from_raw_bytes", ArgRule::fixed, {2, -1}},
    // DuckDB Parquet encryption keys.
    {"add_parquet_key", ArgRule::fixed, {1, -1}},
    // MySQL ENCODE/DECODE(text, key); PostgreSQL's take a format instead.
    {"encode", ArgRule::codec, {1, -1}},
    {"decode", ArgRule::codec, {1, -1}},
    // SQL Server keys opened with their password.
    {"decryptbycert", ArgRule::fixed, {2, -1}},
    {"decryptbyasymkey", ArgRule::fixed, {2, -1}},
    {"signbycert", ArgRule::fixed, {2, -1}},
    {"signbyasymkey", ArgRule::fixed, {2, -1}},
    {"decryptbykeyautocert", ArgRule::fixed, {1, -1}},
    {"decryptbykeyautoasymkey", ArgRule::fixed, {1, -1}},
    // Vertica's object store settings.
    {"aws_set_config", ArgRule::fixed, {1, -1}},
    {"set_config_parameter", ArgRule::setting, {1, -1}},
    // PostgreSQL's custom settings: set_config('app.pw', 'x', false).
    {"set_config", ArgRule::custom, {1, -1}},
    // Statements built at run time: format('ALTER ROLE %I PASSWORD %L', r, pw).
    {"format", ArgRule::builder, {}},
    {"formatmessage", ArgRule::builder, {}},
    {"printf", ArgRule::builder, {}},
    {"sprintf", ArgRule::builder, {}},
    // replace('... IDENTIFIED BY ''X''', 'X', 'pw'), and the MySQL family's
    // insert('... IDENTIFIED BY ''X''', 30, 1, 'pw').
    {"replace", ArgRule::builder, {}},
    {"insert", ArgRule::builder, {}},
    {"concat", ArgRule::joined, {}},
    {"concat_ws", ArgRule::joined, {}},
    // A Redis command run from a Lua script.
    {"redis.call", ArgRule::redis, {}},
    {"redis.pcall", ArgRule::redis, {}},
    // Valkey's name for the same calls.
    {"server.call", ArgRule::redis, {}},
    {"server.pcall", ArgRule::redis, {}},
    // JSON objects built from keys and values.
    {"json_build_object", ArgRule::pairs, {}},
    {"jsonb_build_object", ArgRule::pairs, {}},
    {"json_object", ArgRule::pairs, {}},
    {"object_construct", ArgRule::pairs, {}},
    {"object_construct_keep_null", ArgRule::pairs, {}},
    {"hstore", ArgRule::pairs, {}},
    // JSON documents written at a path: jsonb_set(doc, '{auth,password}', '"x"').
    {"jsonb_set", ArgRule::paths, {}},
    {"jsonb_set_lax", ArgRule::paths, {}},
    {"jsonb_insert", ArgRule::paths, {}},
    {"json_set", ArgRule::paths, {}},
    {"json_insert", ArgRule::paths, {}},
    {"json_replace", ArgRule::paths, {}},
    {"json_modify", ArgRule::paths, {}},
    {"json_array_append", ArgRule::paths, {}},
    {"json_array_insert", ArgRule::paths, {}},
};

// SQL Server system procedures called as EXEC name 'a', 'b'.
struct ProcedureRule {
  std::string_view name;  // upper case
  std::array<std::int8_t, 2> args;
  // Named arguments that hold one besides those named as secrets (@passwd).
  std::array<std::string_view, 2> named = {};
};
constexpr ProcedureRule kProcedures[] = {
    {"SP_ADDLINKEDSRVLOGIN", {4, -1}}, {"SP_ADDLOGIN", {1, -1}},          {"SP_PASSWORD", {0, 1}, {"OLD", "NEW"}},
    {"SP_SETAPPROLE", {1, -1}},        {"SP_ADDAPPROLE", {1, -1}},        {"SP_APPROLEPASSWORD", {1, -1}},
    {"SP_CHANGE_USERS_LOGIN", {3, -1}},
};

// Words that end in these, after an underscore or as the whole word, name a
// secret: client_secret, aws_session_token, aws_secret_access_key.
constexpr std::string_view kKeyEndings[] = {
    "PWD",        "SECRET",     "TOKEN",       "PASSPHRASE", "APIKEY",     "API_KEY",
    "ACCESSKEY",  "ACCESS_KEY", "SECRETKEY",   "SECRET_KEY", "ACCOUNTKEY", "ACCOUNT_KEY",
    "PRIVATEKEY", "PRIVATE_KEY", "MASTERKEY",  "MASTER_KEY", "ENCRYPTION_KEY", "SYMMETRIC_KEY",
};
// Whole words that name a secret.
constexpr std::string_view kKeyWords[] = {
    "SECRET_STRING", "PASSWORD_HASH", "KEY_SOURCE", "IDENTITY_VALUE", "AWSAUTH",
    "GCSAUTH",       "REQUIREPASS",   "MASTERAUTH",    "AWSSESSIONTOKEN",
};

bool ends_with_upper(std::string_view word, std::string_view upper) {
  return word.size() >= upper.size() && upper_is(word.substr(word.size() - upper.size()), upper);
}

bool is_secret_key(std::string_view word) {
  if (word.empty()) return false;
  // Every secret's name ends in one of these letters.
  switch (word.back()) {
    case 'D': case 'd': case 'T': case 't': case 'N': case 'n': case 'E': case 'e':
    case 'Y': case 'y': case 'G': case 'g': case 'H': case 'h': case 'S': case 's':
      break;
    default:
      return false;
  }
  if (ends_with_upper(word, "PASSWORD") || ends_with_upper(word, "PASSWD")) return true;
  for (std::string_view key : kKeyWords) {
    if (upper_is(word, key)) return true;
  }
  for (std::string_view ending : kKeyEndings) {
    if (!ends_with_upper(word, ending)) continue;
    if (word.size() == ending.size() || word[word.size() - ending.size() - 1] == '_') return true;
  }
  return false;
}

// Whether `word` is a secret's name with one slip in its last part
// (SECRETT, BEARER_TOKN, SECRET_ACESS_KEY); endings shorter than five
// letters are left out, as too many words are a slip from them.
bool slip_of_secret_key(std::string_view word) {
  if (word.size() > 64) return false;
  for (std::string_view ending : kKeyEndings) {
    if (ending.size() < 5) continue;
    for (std::size_t size = ending.size() - 1; size <= ending.size() + 1; ++size) {
      if (size > word.size()) break;
      if (size < word.size() && word[word.size() - size - 1] != '_') continue;
      if (one_slip_from(word.substr(word.size() - size), ending)) return true;
    }
  }
  return false;
}

// What a part of a name says of a credential.
enum class PartReading : std::uint8_t { none, credential, about };
// What a whole name says of one: nothing, that it holds one, or something
// told of one (token_limit, has_api_key).
enum class NameReading : std::uint8_t { none, credential, about };

// Credential words, longest first so that a part ending in one is read by
// the whole of it (PASSPHRASE before PASS).
constexpr std::string_view kCredentialWords[] = {
    "ENCRYPTIONKEY", "SYMMETRICKEY", "CREDENTIALS", "PRIVATEKEY", "CREDENTIAL", "PASSPHRASE", "ACCOUNTKEY",
    "SECRETKEY",     "ACCESSKEY",    "MASTERKEY",   "PASSWORDS",  "PASSWORD",   "PASSCODE",   "APIKEY",
    "PASSKEY",       "SECRETS",      "PASSWD",      "SECRET",     "TOKENS",     "TOKEN",      "CREDS",
    "PSWD",          "CRED",         "PASS",        "PWD",        "PW"};
// What every word of kCredentialWords, and every short part, holds.
// Words that are a credential only as a whole part (user_jwt, sshkey), with
// the forms kJoinedForms joined on: inside a word they are other words'
// letters.
constexpr std::string_view kWholeCredentialParts[] = {"JWT", "SSHKEY"};
constexpr std::string_view kCredentialLetters[] = {"PW", "PASS", "PSWD", "SECRET", "TOKEN",
                                                   "CRED", "KEY", "AUTH", "PIN", "JWT"};
// Parts that qualify a following KEY as a secret's (api_key, PRIVATE_KEY_OLD).
constexpr std::string_view kKeyQualifiers[] = {"API",    "ACCESS", "SECRET",     "ACCOUNT",  "PRIVATE",
                                               "MASTER", "SSH",    "ENCRYPTION", "SYMMETRIC"};
// Words that end so and name no credential.
constexpr std::string_view kPlainWords[] = {"COMPASS",  "ENCOMPASS", "BYPASS",    "TRESPASS",
                                            "SURPASS",  "OVERPASS",  "UNDERPASS", "SACRED"};
// Parts after a credential's word that say what the name tells of it, not
// the credential itself (password_hint, token_count, pwd_changed_by): its
// kind or rule, a count, size or limit, a flag or state, a date or time, an
// algorithm or version, who or what it is, where it is sent.
constexpr std::string_view kAboutParts[] = {
    "HINT",      "HINTS",    "TYPE",       "TYPES",    "KIND",      "POLICY",     "POLICIES",
    "RULE",      "RULES",    "SCOPE",      "SCOPES",   "COUNT",     "COUNTS",     "CNT",
    "LEN",       "LENGTH",   "SIZE",       "LIMIT",    "LIMITS",    "QUOTA",      "USED",
    "USAGE",     "ATTEMPTS", "STRENGTH",   "REQUIRED", "ENABLED",   "DISABLED",   "SET",
    "VALID",     "VERIFIED", "LOCKED",     "STATUS",   "STATE",     "FLAG",       "EXPIRY",
    "EXPIRES",   "EXPIRED",  "EXPIRATION", "TTL",      "AT",        "DATE",       "TIME",
    "TIMESTAMP", "AGE",      "CHANGED",    "CHANGE",   "CHANGES",   "UPDATED",    "CREATED",
    "ROTATED",   "ROTATION", "ISSUED",     "RESET",    "ALGORITHM", "ALGORITHMS", "ALGO",
    "SCHEME",    "VERSION",  "VERSIONS",   "NOTE",     "NOTES",     "BY",         "ID",
    "IDS",       "NAME",     "URL",        "URI",      "ENDPOINT"};
// Parts before one that make it a number of credentials (max_tokens).
constexpr std::string_view kCountingParts[] = {"MAX", "MIN", "NUM", "TOTAL", "COUNT"};
// Parts that make a name a question about a credential, a flag
// (is_password_set, has_api_key, must_change_password).
constexpr std::string_view kAskingParts[] = {"IS",      "HAS",      "HAD",   "CAN",   "MUST",
                                             "SHOULD",  "NEED",     "NEEDS", "USE",   "USES",
                                             "REQUIRE", "REQUIRES", "ALLOW", "ALLOWS"};
// What may be joined to a credential's word in one part and keep it one
// (TOKENHASH, PASSWORDS, PWDENC): the forms a stored credential is kept in.
constexpr std::string_view kJoinedForms[] = {
    "HASHES", "HASHED", "HASH", "ENCRYPTED", "ENC", "CRYPT", "DIGEST", "PLAINTEXT", "PLAIN", "CLEAR", "RAW",
    "OLD",    "NEW",    "PREV", "CURRENT",   "CUR", "TMP",   "TEMP",   "TEXT",      "TXT",   "VALUE", "VAL",
    "STR",    "BYTES",  "HEX",  "BASE",      "MD",  "SHA",   "S"};

bool one_of_words(std::string_view word, std::span<const std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Whether `rest` is one or more of kJoinedForms written together (HASHENC).
bool joined_forms(std::string_view rest) {
  if (rest.empty()) return true;
  for (std::string_view form : kJoinedForms) {
    if (rest.starts_with(form) && joined_forms(rest.substr(form.size()))) return true;
  }
  return false;
}

// What the upper-case `part` says: a credential's word with a prefix and
// the forms kJoinedForms joined to it (XTOKENHASH), what is told of one
// (TOKENCOUNT), or nothing (PASSENGER). `after_qualifier`: the part before
// makes a KEY at its start a secret's (API KEYHASH).
PartReading read_part(std::string_view part, bool after_qualifier) {
  if (one_of_words(part, kPlainWords)) return PartReading::none;
  PartReading found = PartReading::none;
  const auto read_rest = [&](std::string_view prefix, std::string_view rest) {
    if (!joined_forms(rest)) {
      for (std::string_view about : kAboutParts) {
        if (rest.starts_with(about)) found = PartReading::about;
      }
      return false;
    }
    if (one_of_words(prefix, kCountingParts) || one_of_words(prefix, kAskingParts)) {
      found = PartReading::about;
      return false;
    }
    return true;
  };
  for (std::string_view word : kCredentialWords) {
    for (std::size_t at = part.find(word); at != npos; at = part.find(word, at + 1)) {
      if (read_rest(part.substr(0, at), part.substr(at + word.size()))) return PartReading::credential;
    }
  }
  if (after_qualifier && part.starts_with("KEY") && read_rest({}, part.substr(3))) return PartReading::credential;
  for (std::string_view word : kWholeCredentialParts) {
    if (part.starts_with(word) && read_rest({}, part.substr(word.size()))) return PartReading::credential;
  }
  if (found == PartReading::none && (part.starts_with("PW") || part.starts_with("PASSW"))) {
    return PartReading::credential;
  }
  return found;
}

// What a name (a user variable's, a column's, a hash field's, a JSON key's)
// says of a credential, by one rule for every engine: its parts are split
// at underscores, digits and lower-to-upper letter changes (a version's "v"
// before digits is no part of a word: secretv2); a part names a credential
// where it holds a credential's word with a prefix and the forms it is
// stored in joined on (xpassphrase1, XTOKENHASH, APP_API_KEYS, pwd_hash,
// api_keyHash; a hash of a credential is as sensitive as the credential), or
// starts as a password's name does (pword, pwnew); a short word as a whole
// part names one only with `short_parts` (key, auth, pin: a key, auth or pin
// column is as often a settings table's key or an auth method).
// The name holds the credential only where nothing after its last
// credential's part says what is told of it (password_hint, token_limit,
// secret_version, password_expires_at: a kind, count, limit, flag, date,
// algorithm or version), and no part asks about it or counts them
// (is_password_set, has_api_key, max_tokens): those values are ordinary
// facts about a credential. A later credential's part names one again
// (password_reset_token). A word that merely holds such letters
// (passenger, compass, sacred) says nothing.
NameReading read_name(std::string_view name, bool short_parts) {
  if (name.empty() || name.size() > 64) return NameReading::none;
  // Every credential's word holds one of these: most names are read no further.
  const std::string upper = sql_text::ascii_upper(name);
  // MariaDB keeps each account's password hash under this name (mysql.user,
  // the JSON of mysql.global_priv), which no credential's word spells.
  if (upper == "AUTHENTICATION_STRING") return NameReading::credential;
  if (std::none_of(std::begin(kCredentialLetters), std::end(kCredentialLetters),
                   [&](std::string_view letters) { return upper.find(letters) != npos; }) &&
      !is_secret_key(name)) {
    return NameReading::none;
  }
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  const auto part_end = [&](std::size_t i) {
    std::size_t e = i + 1;
    while (e < name.size() && letter(name[e]) && !(name[e] >= 'A' && name[e] <= 'Z' && name[e - 1] >= 'a' && name[e - 1] <= 'z')) ++e;
    return e;
  };
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < name.size()) {
    if (!letter(name[i])) {
      ++i;
      continue;
    }
    const std::size_t e = part_end(i);
    std::string part = sql_text::ascii_upper(name.substr(i, e - i));
    i = e;
    if (part.size() > 1 && part.back() == 'V' && e < name.size() && sql_text::is_digit(static_cast<unsigned char>(name[e]))) {
      part.pop_back();
    }
    parts.push_back(std::move(part));
  }
  // The reading of the last credential's word so far: an about part after it
  // takes it back.
  bool credential = false;
  bool seen = false;  // a part named or told of a credential
  bool asked = false;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    const std::string& part = parts[k];
    const bool qualified = k > 0 && std::any_of(std::begin(kKeyQualifiers), std::end(kKeyQualifiers),
                                                 [&](std::string_view q) { return parts[k - 1].ends_with(q); });
    asked = asked || one_of_words(part, kAskingParts) || one_of_words(part, kCountingParts);
    PartReading reading = read_part(part, qualified);
    if (short_parts && (part == "KEY" || part == "AUTH" || part == "PIN")) reading = PartReading::credential;
    seen = seen || reading != PartReading::none;
    if (reading == PartReading::credential) {
      credential = true;
    } else if (one_of_words(part, kAboutParts) || reading == PartReading::about) {
      credential = false;
    }
  }
  const bool about_part = std::any_of(parts.begin(), parts.end(), [](const std::string& part) {
    return one_of_words(part, kAboutParts);
  });
  if (!asked && (credential || (is_secret_key(name) && !about_part)))
    return NameReading::credential;
  return seen || is_secret_key(name) ? NameReading::about : NameReading::none;
}

bool credential_name(std::string_view name, bool short_parts) {
  return read_name(name, short_parts) == NameReading::credential;
}

// Whether a custom setting's name (app.pw, app.newpw) ends in a part
// named as a credential user variable would be.
bool credential_setting_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && credential_name(name.substr(dot + 1), true);
}

// Whether a text (a statement built at run time) names a credential: a
// secret's name or IDENTIFIED among its words.
bool holds_credential_word(std::string_view text, bool slips) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_ident(text[i])) {
      ++i;
      continue;
    }
    std::size_t e = i;
    while (e < text.size() && is_ident(text[e])) ++e;
    const std::string_view word = text.substr(i, e - i);
    if (word.size() <= 64 && (is_secret_key(word) || upper_is(word, "IDENTIFIED") || (slips && credential_keyword(word)))) {
      return true;
    }
    i = e;
  }
  return false;
}

// Whether a piece of a statement joined at run time ends where a value is
// joined on: after a blank, "=", ":", a quote or a bracket ('ALTER ROLE u
// PASSWORD ', 'IDENTIFIED BY '''), or as a keyword alone (UPPER('password')).
// A sentence that only holds the keyword ('password reset link sent') takes
// no value after it.
bool ends_before_value(std::string_view piece) {
  while (!piece.empty() && (piece.back() == ')' || is_blank(piece.back()))) piece.remove_suffix(1);
  // A value masked before ends the piece's credential: what follows is text.
  if (piece.ends_with(kMask)) return false;
  // A quote that closes a value quoted inside the piece ('PASSWORD ''pw''')
  // is no quote a value is joined after, unless what it closes is a
  // credential's name alone (UPPER('password')); one left open is. Quotes
  // written doubled (the piece's own) count once a pair.
  bool closes_value = false;
  if (!piece.empty() && (piece.back() == '\'' || piece.back() == '"')) {
    const char quote = piece.back();
    const std::size_t count = static_cast<std::size_t>(std::count(piece.begin(), piece.end(), quote));
    const bool doubled = piece.find(std::string(2, quote)) != std::string_view::npos;
    closes_value = (doubled ? count / 2 : count) % 2 == 0;
    piece.remove_suffix(1);
  }
  if (piece.empty()) return false;
  const char last = piece.back();
  // A sentence's end ('password reset.') takes no value; a sign that opens
  // one does.
  if (!is_ident(last)) return !closes_value && std::string_view("=:([{,<>/'\"").find(last) != std::string_view::npos;
  std::size_t word = piece.size();
  while (word > 0 && is_ident(piece[word - 1])) --word;
  return word > 0 && (piece[word - 1] == '\'' || piece[word - 1] == '"') && holds_credential_word(piece.substr(word), true);
}

// Whether a quoted piece ends in a credential's keyword ('... PASSWORD',
// '... IDENTIFIED BY', a slip of them where typed ones are read).
bool ends_in_credential_keyword(std::string_view piece, bool slips) {
  while (!piece.empty() && (piece.back() == ')' || is_blank(piece.back()))) piece.remove_suffix(1);
  if (piece.empty() || (piece.back() != '\'' && piece.back() != '"')) return false;
  piece.remove_suffix(1);
  std::size_t b = piece.size();
  while (b > 0 && is_ident(piece[b - 1])) --b;
  const std::string_view word = piece.substr(b);
  if (word.empty() || word.size() > 64) return false;
  if (is_secret_key(word) || upper_is(word, "PASSWORD") || (slips && word.size() >= 6 && credential_keyword(word))) {
    return true;
  }
  std::size_t e = b;
  while (e > 0 && is_blank(piece[e - 1])) --e;
  std::size_t w = e;
  while (w > 0 && is_ident(piece[w - 1])) --w;
  return upper_is(word, "BY") && upper_is(piece.substr(w, e - w), "IDENTIFIED");
}

// Whether an argument a format puts before the credential keyword is one
// plain literal that cannot carry a credential itself.
bool plain_account(std::string_view argument) {
  while (!argument.empty() && is_blank(argument.back())) argument.remove_suffix(1);
  while (!argument.empty() && is_blank(argument.front())) argument.remove_prefix(1);
  if (argument.size() < 2 || (argument.front() != '\'' && argument.front() != '"') ||
      argument.back() != argument.front()) {
    return false;
  }
  const std::string_view body = argument.substr(1, argument.size() - 2);
  return body.find_first_of("'\"\\$`") == std::string_view::npos && !holds_credential_word(body, true);
}

// Words after PASSWORD that are part of the clause, not its value.
// A word no password after IDENTIFIED BY is, written so in prose: "rows
// identified by the order id". Lower case only; a statement's keywords and
// names keep theirs.
bool prose_determiner(std::string_view word) {
  for (std::string_view w : {"the", "a", "an", "its", "their", "his", "her", "this", "that", "these", "those", "our",
                             "your", "my", "each", "every", "which", "whose"}) {
    if (word == w) return true;
  }
  return false;
}

bool is_password_clause_word(std::string_view word) {
  for (std::string_view w : {"NULL", "DEFAULT", "EXPIRE", "HISTORY", "REUSE", "REQUIRE", "CHANGE", "DISABLE",
                             "LOCK", "UNLOCK", "VALID", "FROM", "TO", "FOR", "SET", "AND", "OR", "WITH", "IS",
                             "NOT", "AS", "IN", "LIKE", "ILIKE", "ON", "OFF", "TRUE", "FALSE", "VALUES",
                             "COMMENT", "ATTRIBUTE"}) {
    if (upper_is(word, w)) return true;
  }
  return false;
}

// ClickHouse formats that may stand where a key id or token would.
bool is_format_name(std::string_view word) {
  constexpr std::string_view kFormats[] = {
      "CSV",         "TSV",         "CSVWITHNAMES", "TSVWITHNAMES", "CSVWITHNAMESANDTYPES",
      "TABSEPARATED", "TABSEPARATEDWITHNAMES", "PARQUET", "ORC", "AVRO", "ARROW", "JSON",
      "JSONEACHROW", "JSONLINES",   "NDJSON",       "NATIVE",       "ROWBINARY",
      "PROTOBUF",    "VALUES",      "RAW",          "RAWBLOB",      "LINEASSTRING",
      "TEMPLATE",    "AUTO",        "NOSIGN"};
  for (std::string_view format : kFormats) {
    if (upper_is(word, format)) return true;
  }
  return false;
}

// Whether a literal's body names a hash, a cipher or an encoding
// (digest(x, 'sha256'), encode(x, 'hex'), convert_to(x, 'UTF8')).
bool names_algorithm(std::string_view word) {
  constexpr std::string_view kNames[] = {"MD5",    "SHA",    "SHA1",      "SHA224",    "SHA256", "SHA384", "SHA512",
                                         "SHA-1",  "SHA-256", "SHA-512",  "BF",        "XDES",   "DES",
                                         "HEX",    "BASE64", "BASE64URL", "BASE32HEX", "ESCAPE", "UTF8",   "UTF-8",
                                         "LATIN1", "AES",    "AES-CBC",   "AES-ECB"};
  return std::any_of(std::begin(kNames), std::end(kNames), [&](std::string_view name) { return upper_is(word, name); });
}

// Whether a JSON path's last key names a credential: PostgreSQL's
// '{auth,password}', the SQL standard's '$.auth."pwd"', lax $.tokens[0], or
// a key alone ('password').
bool json_path_names_credential(std::string_view path) {
  while (!path.empty() && is_blank(path.back())) path.remove_suffix(1);
  if (path.size() > 256) return false;
  if (path.starts_with("{") && path.ends_with("}")) {
    path = path.substr(1, path.size() - 2);
    if (const std::size_t comma = path.rfind(','); comma != npos) path.remove_prefix(comma + 1);
  } else {
    while (path.ends_with("]")) {
      const std::size_t open = path.rfind('[');
      if (open == npos) return false;
      path = path.substr(0, open);
    }
    if (const std::size_t dot = path.rfind('.'); dot != npos) path.remove_prefix(dot + 1);
  }
  while (!path.empty() && (is_blank(path.front()) || path.front() == '"' || path.front() == '$'))
    path.remove_prefix(1);
  while (!path.empty() && (is_blank(path.back()) || path.back() == '"')) path.remove_suffix(1);
  return !path.empty() && std::all_of(path.begin(), path.end(), is_ident) &&
         credential_name(path, false);
}

// Whether a word before a bracket is a keyword of the statement, not a call
// (WHERE (a, pwd) = ..., AND (pwd = 'x')).
bool clause_keyword(std::string_view word) {
  for (std::string_view keyword :
       {"WHERE",  "AND",    "OR",    "NOT",      "ON",        "IN",      "VALUES",
        "SELECT", "SET",    "WHEN",  "THEN",     "ELSE",      "HAVING",  "BY",
        "AS",     "FROM",   "JOIN",  "USING",    "RETURNING", "INTO",    "CASE",
        "IF",     "RETURN", "UNION", "DISTINCT", "TABLE",     "LATERAL", "EXISTS"}) {
    if (upper_is(word, keyword)) return true;
  }
  return false;
}

// Whether a call (lower-case name) looks for its literals in the text it is
// handed, or writes them into it: FIND_IN_SET('x', pwd), overlay(pwd
// placing 'x' from 1). Where that text is a credential, they are its parts.
bool searches_its_text(std::string_view name) {
  name.remove_prefix(name.rfind('.') == npos ? 0 : name.rfind('.') + 1);
  for (std::string_view known :
       {"find_in_set",  "locate",         "position",      "instr",           "strpos",
        "charindex",    "patindex",       "contains",      "starts_with",     "startswith",
        "ends_with",    "endswith",       "regexp_like",   "regexp_contains", "regexp_instr",
        "regexp_count", "regexp_replace", "regexp_substr", "replace",         "overlay",
        "strcmp",       "nullif",         "field"}) {
    if (name == known) return true;
  }
  return false;
}

// The fewest slips (a letter missing, added or changed, two neighbours
// swapped) that turn `word` into `upper`, counted up to `bound` + 1.
std::size_t slips_between(std::string_view word, std::string_view upper, std::size_t bound) {
  const std::size_t n = word.size();
  const std::size_t m = upper.size();
  if (n > 64 || m > 64) return bound + 1;
  if ((n > m ? n - m : m - n) > bound) return bound + 1;
  std::array<std::array<std::size_t, 66>, 66> d{};
  for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      const bool same = sql_text::ascii_upper(word[i - 1]) == upper[j - 1];
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (same ? 0 : 1)});
      if (i > 1 && j > 1 && sql_text::ascii_upper(word[i - 1]) == upper[j - 2] &&
          sql_text::ascii_upper(word[i - 2]) == upper[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return std::min(d[n][m], bound + 1);
}

// Whether `word` is `upper` as typed in a hurry: two slips from it, one slip
// from a start of it of at least four letters (PASS, PASSW, IDENTIFY), or,
// for PASSWORD, its letters with some left out (PWD, PASWD).
bool loose_form(std::string_view word, std::string_view upper) {
  const std::size_t n = word.size();
  if (n < 3 || n > upper.size() + 2 || sql_text::ascii_upper(word[0]) != upper[0]) return false;
  if (n >= 5 && slips_between(word, upper, 2) <= 2) return true;
  for (std::size_t k = std::max<std::size_t>(4, n > 0 ? n - 1 : 0); n >= 4 && k <= std::min(upper.size(), n + 1); ++k) {
    if (one_slip_from(word, upper.substr(0, k))) return true;
  }
  if (upper != "PASSWORD" || sql_text::ascii_upper(word.back()) != 'D') return false;
  std::size_t at = 0;
  bool w = false;
  for (const char c : word) {
    const char u = sql_text::ascii_upper(c);
    at = upper.find(u, at);
    if (at == std::string_view::npos) return false;
    w = w || u == 'W';
    ++at;
  }
  return w;
}

class Scanner {
 public:
  // `slips`: the credential keywords are read however misspelt.
  explicit Scanner(std::string_view text, bool slips = false)
      : s_(text), n_(text.size()), budget_(16 * text.size() + (1u << 16)), slips_(slips) {
    dead_quote_.fill(npos);
    dead_q_.fill(npos);
  }

  // The parts to mask, in order, not overlapping and not touching.
  std::vector<std::pair<std::size_t, std::size_t>> secret_ranges();
  // Whether the statement at `start` is CREATE or ALTER of an account.
  bool opens_account_statement(std::size_t start);
  // Whether the statement at `start` makes a secret (CREATE SECRET).
  bool opens_secret_statement(std::size_t start);

 private:
  bool opens_statement(std::size_t start, std::initializer_list<std::string_view> verbs,
                       std::initializer_list<std::string_view> kinds,
                       std::initializer_list<std::string_view> modifiers, bool slipped);
  struct Arg {
    std::size_t begin = 0;  // first significant byte
    std::size_t end = 0;    // the comma or closing bracket
  };

  // One step of scanning work; false once the bound is spent.
  bool tick(std::size_t steps = 1) {
    if (budget_ < steps) {
      budget_ = 0;
      exhausted_ = true;
      return false;
    }
    budget_ -= steps;
    return true;
  }

  char at(std::size_t p) const { return p < n_ ? s_[p] : '\0'; }
  void mask(std::size_t begin, std::size_t end) {
    // A misspelt keyword that ends the text (in a literal of its own) has
    // no value to hide.
    if (slips_ && begin >= n_) return;
    // An empty literal ('' after a keyword) has no characters to hide: a
    // mask put in it would split the doubled quote of a statement built
    // inside another literal ('... PASSWORD '' || quote_literal(...)').
    if (end <= begin && begin > 0 && begin < n_ && (s_[begin] == '\'' || s_[begin] == '"') &&
        s_[begin - 1] == s_[begin]) {
      return;
    }
    ranges_.emplace_back(begin, std::max(begin, end));
  }
  // Whether `word` is `keyword` misspelt, when slips are read.
  bool slip_of(std::string_view word, std::string_view keyword) const {
    return slips_ && one_slip_from(word, keyword);
  }

  std::size_t line_end(std::size_t p);
  std::size_t flat_comment_end(std::size_t p);
  std::size_t nested_comment_end(std::size_t p);
  std::size_t gap(std::size_t p, Reading reading);
  // Past the comment at `p`, or `p` where none starts.
  std::size_t past_comment(std::size_t p, Reading reading) {
    const char c = at(p);
    return c == '-' || c == '/' || c == '#' ? gap(p, reading) : p;
  }
  std::optional<Literal> literal(std::size_t p, Reading reading, std::size_t* open_body = nullptr);
  std::optional<Literal> quoted(std::size_t p, char quote, bool backslash);
  std::optional<Literal> q_quoted(std::size_t p, std::size_t* open_body);
  std::optional<Literal> dollar_quoted(std::size_t p, std::size_t* open_body);
  std::size_t mask_literals(std::size_t p, Reading reading, bool closed_only = false);
  std::size_t mask_value(std::size_t p, bool closed_only = false);
  std::size_t mask_value_or_word(std::size_t p);
  std::size_t mask_value_or_expression(std::size_t p);
  std::size_t mask_value_expression_or_word(std::size_t p);
  std::size_t procedure_args(const ProcedureRule& rule, std::size_t end, Reading reading);
  std::size_t mask_range_literals(std::size_t begin, std::size_t end, Reading reading,
                                  bool closed_only = false, bool keep_columns = false);
  bool named_elsewhere(std::size_t begin, std::size_t end) const;
  std::size_t mask_bracketed(std::size_t open, Reading reading);
  std::size_t mask_expression(std::size_t p, Reading reading, bool bare);
  std::size_t mask_after_stray_words(std::size_t p, Reading reading);
  bool stray_before_literal(std::size_t p, Reading reading);
  std::size_t mask_bare_value(std::size_t p);
  std::pair<std::size_t, std::size_t> statement_and_line_start(std::size_t p);
  bool credential_clause(std::size_t begin);
  bool loose_keyword_at(std::size_t begin, std::string_view word, std::string_view upper);
  std::string_view word_at(std::size_t p) const;
  std::string_view previous_word(std::size_t p) const;
  std::size_t before_gap(std::size_t p) const;
  std::size_t after_word(std::size_t p, Reading reading, std::string_view upper);
  std::vector<Arg> arguments(std::size_t open, Reading reading);

  std::size_t dispatch(std::size_t begin, std::size_t end);
  void variable_credentials();
  std::pair<std::string_view, std::size_t> variable_at(std::size_t sign) const;
  std::size_t variable_assignment(std::size_t sign, std::size_t name_end);
  std::size_t declared_value(std::size_t begin, std::size_t end, Reading reading);
  void quoted_do_bodies();
  void compared_credentials();
  void compared_credentials(Reading reading, std::vector<std::pair<std::size_t, std::string>>& hashed, bool mask_now);
  void command_password_rules();
  std::size_t key_rule(std::size_t begin, std::size_t end);
  std::size_t replace_rule(std::size_t value_end);
  std::size_t identified_rule(std::size_t end);
  std::size_t joined_identified(std::size_t begin, std::size_t end);
  // Slips of the words after IDENTIFIED (WTIH, WIHT, VAI) and of those
  // before a method's value (BYY, BU, USNG, UISNG), when slips are read.
  // VIA and BY are short: only slips of their own length or one letter
  // longer, and never another word that may stand there.
  // WITH is also read two slips off (WHIT, WTIHH) when it keeps its W and
  // its length, give or take a letter: no other word stands there.
  bool method_slip(std::string_view word) const {
    if (upper_is(word, "BY") || upper_is(word, "AS") || upper_is(word, "OR")) return false;
    if (slips_ && word.size() >= 3 && word.size() <= 5 && sql_text::ascii_upper(word[0]) == 'W' &&
        slips_between(word, "WITH", 2) <= 2) {
      return true;
    }
    return slip_of(word, "WITH") || (word.size() == 3 && slip_of(word, "VIA"));
  }
  bool value_word_slip(std::string_view word) const {
    if (word.empty() || upper_is(word, "AS") || upper_is(word, "OR") || upper_is(word, "VIA")) return false;
    return (word.size() >= 4 && slip_of(word, "USING")) || (word.size() <= 3 && slip_of(word, "BY"));
  }
  std::size_t joined_after_keyword(std::size_t p);
  std::size_t quote_piece_end(std::size_t p, Reading reading);
  void row_source_literals(std::size_t head, std::size_t begin, std::size_t end);
  std::pair<std::size_t, std::size_t> from_clause(std::size_t begin, std::size_t end, Reading reading);
  std::size_t joined_after_quoted_name(std::size_t open, std::size_t p);
  void uri_key_values(std::size_t begin, std::size_t end);
  std::size_t quoted_directive_value(std::size_t end);
  void insert_rule(std::size_t end);
  void row_assignment(std::size_t open);
  std::vector<Arg> select_list(std::size_t p, Reading reading);
  void mask_compared_call(std::size_t open, Reading reading);
  enum class QueryStep : std::uint8_t { none, comment, literal, unclosed };
  QueryStep query_step(std::size_t& p, Reading reading, Literal& found);
  void mask_selected_literals(std::size_t open, Reading reading);
  // Whether the bracket at `open` holds a query (SELECT, WITH, VALUES, TABLE).
  bool opens_query(std::size_t open, Reading reading);
  void mask_between(std::size_t p, Reading reading);
  std::size_t mask_compared_operand(std::size_t p, Reading reading);
  std::size_t past_cast(std::size_t p, Reading reading);
  std::size_t distinct_from(std::size_t p, Reading reading);
  void row_comparison(std::size_t open, Reading reading);
  void hstore_values(const Literal& literal);
  std::size_t mask_call_arguments(std::size_t open, Reading reading, int depth);
  std::size_t plugin_chain(std::size_t p, Reading reading);
  std::string call_name(std::size_t begin) const;
  std::size_t function_rule(std::string_view name, std::size_t open);
  std::size_t attach_rule(std::size_t end);
  std::size_t escaped_key_rule(std::size_t open);
  std::size_t procedure_rule(const ProcedureRule& rule, std::size_t end);
  std::size_t pragma_rule(std::size_t end);
  std::size_t connect_rule(std::size_t begin, std::size_t end);
  bool starts_line(std::size_t begin) const;
  // One argument of a Redis command: as written, and its text.
  struct RedisWord {
    std::size_t begin, end;
    std::size_t body_begin, body_end;
  };
  std::string_view redis_text(const RedisWord& w) const { return s_.substr(w.body_begin, w.body_end - w.body_begin); }
  std::size_t redis_rule(std::string_view command, std::size_t begin, std::size_t end);
  std::size_t stretch_close(std::size_t begin, std::size_t stop);
  // How far stretch_close has read, what closes the stretch open there
  // (empty outside one) and where it opened; its last close found.
  std::size_t stretch_at_ = 0;
  std::string_view stretch_closer_;
  std::size_t stretch_open_ = npos;
  // The dollar-quoted body a literal being read stands in, and where it opened.
  std::pair<std::string_view, std::size_t> stretch_outer_{{}, npos};
  std::array<std::size_t, 3> close_cache_{npos, npos, npos};
  bool redis_arguments(std::string_view command, const std::vector<RedisWord>& words);
  // Whether the AUTH a line starts with is written in capitals.
  bool auth_in_capitals_ = true;
  void redis_call(const std::vector<Arg>& args, Reading reading);
  std::optional<Literal> redis_call_literal(const Arg& arg, Reading reading);

  std::string_view s_;
  std::size_t n_;
  std::size_t budget_;
  const bool slips_;
  bool exhausted_ = false;
  std::vector<std::pair<std::size_t, std::size_t>> ranges_;
  // A DO body read as a text of its own is not read for bodies again.
  bool nested_ = false;
  // Once a reading finds a literal or comment that never closes, the rest of
  // the text is inside it for that reading: later ones of the same kind are
  // not looked for again (that keeps many openings linear).
  std::array<std::size_t, 5> dead_quote_{};
  std::array<std::size_t, 256> dead_q_{};
  std::size_t dead_nested_ = npos;
  std::array<std::size_t, 2> dead_call_{npos, npos};
  std::pair<std::size_t, std::size_t> line_cache_{npos, npos};
  // Past the last ";" and the last newline before starts_scanned_.
  std::size_t starts_scanned_ = 0;
  std::size_t last_semicolon_ = 0;
  std::size_t last_newline_ = 0;
  std::pair<std::size_t, bool> statement_clause_{npos, false};
  std::pair<std::size_t, bool> line_clause_{npos, false};
  std::pair<std::size_t, std::size_t> flat_cache_{npos, npos};
  // Where each $tag$ occurs, built on first use.
  std::optional<std::unordered_map<std::string_view, std::vector<std::size_t>>> dollars_;
};

// The newline that ends the line holding p, or the end of the text.
std::size_t Scanner::line_end(std::size_t p) {
  if (line_cache_.first != npos && p >= line_cache_.first && p <= line_cache_.second) return line_cache_.second;
  std::size_t found = s_.find('\n', p);
  if (found == npos) found = n_;
  line_cache_ = {p, found};
  return found;
}

// The end of the flat block comment opened at p, or npos.
std::size_t Scanner::flat_comment_end(std::size_t p) {
  const std::size_t from = p + 2;
  std::size_t found;
  if (flat_cache_.first != npos && from >= flat_cache_.first &&
      (flat_cache_.second == npos || from <= flat_cache_.second)) {
    found = flat_cache_.second;
  } else {
    found = s_.find("*/", from);
    flat_cache_ = {from, found};
  }
  return found == npos ? npos : found + 2;
}

// The end of the nesting block comment opened at p, or npos.
std::size_t Scanner::nested_comment_end(std::size_t p) {
  if (dead_nested_ != npos && p >= dead_nested_) return npos;
  std::size_t depth = 1;
  for (std::size_t i = p + 2; i + 1 < n_; ++i) {
    if (!tick()) return npos;
    if (s_[i] == '/' && s_[i + 1] == '*') {
      ++depth;
      ++i;
    } else if (s_[i] == '*' && s_[i + 1] == '/') {
      ++i;
      if (--depth == 0) return i + 1;
    }
  }
  dead_nested_ = p;
  return npos;
}

// Past the blanks and comments at p. At most 16 comments: a keyword in a
// comment then never reads past the comments of the keyword before it, which
// keeps the work per text linear.
std::size_t Scanner::gap(std::size_t p, Reading reading) {
  const bool standard = reading == Reading::standard;
  for (int comments = 0; comments <= 16; ++comments) {
    while (p < n_ && is_blank(s_[p])) {
      if (!tick()) return p;
      ++p;
    }
    const char c = at(p);
    const char d = at(p + 1);
    if ((c == '-' && d == '-') || (standard && c == '/' && d == '/') || (!standard && c == '#')) {
      p = line_end(p);
    } else if (c == '/' && d == '*') {
      if (!standard && (at(p + 2) == '!' || (at(p + 2) == 'M' && at(p + 3) == '!'))) {
        // MySQL runs what an executable comment holds.
        p += at(p + 2) == '!' ? 3 : 4;
        while (sql_text::is_digit(static_cast<unsigned char>(at(p)))) ++p;
        continue;
      }
      const std::size_t end = standard ? nested_comment_end(p) : flat_comment_end(p);
      if (end == npos) return n_;
      p = end;
    } else if (!standard && c == '*' && d == '/') {
      p += 2;
    } else {
      return p;
    }
  }
  return p;
}

// The quoted text at p: kinds 0..3 are '' and "" without and with backslash
// escapes, 4 a JavaScript template literal. '' right before text of its own that ends in '' is a literal
// written inside another literal ('password=''pw''), and "" so inside a
// quoted name ("pwd: ""pw""").
std::optional<Literal> Scanner::quoted(std::size_t p, char quote, bool backslash) {
  if ((quote == '\'' || quote == '"') && at(p + 1) == quote && at(p + 2) != quote && !is_blank(at(p + 2)) &&
      p + 2 < n_) {
    const std::size_t stop = line_end(p + 2);
    const std::size_t inner = s_.substr(0, stop).find(quote == '"' ? "\"\"" : "''", p + 2);
    // Inside another literal every quote is doubled: a lone one before the
    // closing '' shows this is no such literal ('' ; SELECT 'x''y').
    if (inner != npos && tick(inner - p) && s_.substr(p + 2, inner - p - 2).find(quote) == std::string_view::npos) {
      return Literal{p, p + 2, inner, inner + 2};
    }
  }
  const std::size_t kind = quote == '`' ? 4 : (quote == '"' ? 1 : 0) + (backslash ? 2 : 0);
  if (dead_quote_[kind] != npos && p >= dead_quote_[kind]) return std::nullopt;
  for (std::size_t i = p + 1; i < n_; ++i) {
    if (!tick()) return std::nullopt;
    const char c = s_[i];
    if (backslash && c == '\\') {
      ++i;
    } else if (c == quote) {
      if (at(i + 1) != quote) return Literal{p, p + 1, i, i + 1};
      ++i;
    }
  }
  dead_quote_[kind] = p;
  return std::nullopt;
}

// Oracle's q'[...]', q'{...}', q'!...!' at p (the q).
std::optional<Literal> Scanner::q_quoted(std::size_t p, std::size_t* open_body) {
  const char open = at(p + 2);
  if (p + 2 >= n_ || is_blank(open)) return std::nullopt;
  if (open_body != nullptr) *open_body = p + 3;
  char close = open;
  if (open == '[') close = ']';
  if (open == '{') close = '}';
  if (open == '(') close = ')';
  if (open == '<') close = '>';
  const auto slot = static_cast<unsigned char>(close);
  if (dead_q_[slot] != npos && p >= dead_q_[slot]) return std::nullopt;
  for (std::size_t i = p + 3; i + 1 < n_; ++i) {
    if (!tick()) return std::nullopt;
    if (s_[i] == close && s_[i + 1] == '\'') return Literal{p, p + 3, i, i + 2};
  }
  dead_q_[slot] = p;
  return std::nullopt;
}

// A dollar-quoted body at p: $$...$$ or $tag$...$tag$ (tags case-sensitive).
std::optional<Literal> Scanner::dollar_quoted(std::size_t p, std::size_t* open_body) {
  auto tag_end = [this](std::size_t q) -> std::size_t {
    std::size_t i = q + 1;
    if (i < n_ && sql_text::is_digit(static_cast<unsigned char>(s_[i]))) return npos;
    while (i < n_ && is_ident(s_[i])) ++i;
    return at(i) == '$' ? i : npos;
  };
  const std::size_t close_of_open = tag_end(p);
  if (close_of_open == npos) return std::nullopt;
  if (open_body != nullptr) *open_body = close_of_open + 1;
  if (!dollars_) {
    dollars_.emplace();
    for (std::size_t q = s_.find('$'); q != npos; q = s_.find('$', q + 1)) {
      const std::size_t e = tag_end(q);
      if (e != npos) (*dollars_)[s_.substr(q, e + 1 - q)].push_back(q);
    }
  }
  const std::string_view tag = s_.substr(p, close_of_open + 1 - p);
  const auto& places = (*dollars_)[tag];
  const std::size_t body = close_of_open + 1;
  auto next = std::lower_bound(places.begin(), places.end(), body);
  if (next == places.end()) return std::nullopt;
  return Literal{p, body, *next, *next + tag.size()};
}

// The literal that starts at p, read by `reading`. Where p opens one that
// does not close, `open_body` (when given) is set to where its body begins.
std::optional<Literal> Scanner::literal(std::size_t p, Reading reading, std::size_t* open_body) {
  if (p >= n_) return std::nullopt;
  bool backslash = reading == Reading::backslash;
  const char c = sql_text::ascii_upper(s_[p]);
  std::size_t q = p;
  std::optional<Literal> found;
  if (c == '_') {
    // A MySQL charset introducer: _utf8mb4'x', _latin1 'x'.
    std::size_t e = p + 1;
    while (e < n_ && e - p <= 64 && is_ident(s_[e])) ++e;
    while (e > p + 1 && e - p <= 128 && is_space_or_tab(at(e))) ++e;
    if (e > p + 1 && (at(e) == '\'' || at(e) == '"')) q = e;
  } else if (c == 'E' && at(p + 1) == '\'') {
    backslash = true;
    q = p + 1;
  } else if (c == 'N' && at(p + 1) == '\'') {
    q = p + 1;
  } else if (c == 'N' && sql_text::ascii_upper(at(p + 1)) == 'Q' && at(p + 2) == '\'') {
    found = q_quoted(p + 1, open_body);
    if (found) found->begin = p;
    return found;
  } else if (c == 'Q' && at(p + 1) == '\'') {
    return q_quoted(p, open_body);
  } else if (c == 'U' && at(p + 1) == '&' && at(p + 2) == '\'') {
    q = p + 2;
  } else if (c == '0' && (at(p + 1) == 'x' || at(p + 1) == 'X') && is_hex(at(p + 2)) &&
             (p == 0 || !is_ident(s_[p - 1]))) {
    // MySQL's and SQL Server's hexadecimal string 0x5061: masked whole.
    std::size_t e = p + 2;
    while (e < n_ && is_hex(s_[e])) ++e;
    if (e < n_ && is_ident(s_[e])) return std::nullopt;
    return Literal{p, p, e, e};
  } else if ((c == 'B' || c == 'R' || c == 'X') && (at(p + 1) == '\'' || at(p + 1) == '"')) {
    q = p + 1;  // BigQuery bytes and raw strings, hexadecimal strings
  } else if ((c == 'B' || c == 'R') &&
             (sql_text::ascii_upper(at(p + 1)) == 'B' || sql_text::ascii_upper(at(p + 1)) == 'R') &&
             (at(p + 2) == '\'' || at(p + 2) == '"')) {
    q = p + 2;
  }
  const char quote = s_[q];
  if (quote == '$' && reading == Reading::standard) {
    found = dollar_quoted(q, open_body);
  } else if (quote == '\'' || quote == '"' || (quote == '`' && reading == Reading::backslash)) {
    if (open_body != nullptr) *open_body = q + 1;
    found = quoted(q, quote, backslash || quote == '`');
  } else {
    return std::nullopt;
  }
  if (found) {
    found->begin = p;
    if (open_body != nullptr) *open_body = npos;
  }
  return found;
}

// Masks the value at p as `reading` reads it: its literal and the literals
// joined to it ('a' 'b', 'a' || 'b', 'a' + 'b'); one that does not close
// masks the rest of the text. Where the value ends, or npos without one.
std::size_t Scanner::mask_literals(std::size_t p, Reading reading, bool closed_only) {
  std::size_t end = npos;
  for (;;) {
    std::size_t open_body = npos;
    const std::optional<Literal> found = literal(p, reading, &open_body);
    if (!found) {
      // A tag that never closes after a value closes the dollar quote the
      // value stands in ($q$ PASSWORD 'pw' $q$): nothing joined.
      const bool closing_tag = end != npos && s_[p] == '$';
      if (open_body != npos && !closed_only && !closing_tag) {
        mask(open_body, n_);
        end = n_;
      }
      break;
    }
    mask(found->body_begin, found->body_end);
    end = found->end;
    std::size_t next = gap(end, reading);
    if (at(next) == '+') {
      next = gap(next + 1, reading);
    } else if (at(next) == '|' && at(next + 1) == '|') {
      next = gap(next + 2, reading);
    } else if (next == end) {
      break;  // a quote glued to the literal belongs to the text around it
    } else if (at(next) == '$') {
      // A dollar quote is never joined by standing beside a value: after
      // one ($q$ PASSWORD 'pw' $q$ ... $q$ text $q$) it closes the quote
      // the value stands in.
      break;
    }
    p = next;
  }
  return end;
}

// Masks the value after the blanks and comments at p, by every reading that
// finds one (what one reading cannot close is masked to the end); the
// nearest end (where the scan goes on, so that what another reading reads
// as a statement there is read too), or npos.
std::size_t Scanner::mask_value(std::size_t p, bool closed_only) {
  std::size_t nearest = npos;
  for (Reading reading : kReadings) {
    nearest = std::min(nearest, mask_literals(gap(p, reading), reading, closed_only));
  }
  return nearest;
}

// As mask_value; a bare word there (an Oracle password) is masked too.
std::size_t Scanner::mask_value_or_word(std::size_t p) {
  const std::size_t end = mask_value(p);
  if (end != npos) return end;
  const std::size_t begin = gap(p, Reading::standard);
  std::size_t e = begin;
  while (e < n_ && is_bare_secret(s_[e])) ++e;
  if (e == begin) return npos;
  e = bare_value_end(s_, e, begin + 256);
  mask(begin, e);
  return e;
}

// As mask_value_or_expression; a bare word alone there is masked too.
std::size_t Scanner::mask_value_expression_or_word(std::size_t p) {
  if (const std::size_t valued = mask_value_or_expression(p); valued != npos) return valued;
  return mask_value_or_word(p);
}

// Whether the name quoted at [begin, end) stands again in the statement,
// quoted or bare, outside that range.
bool Scanner::named_elsewhere(std::size_t begin, std::size_t end) const {
  const std::string_view quoted = s_.substr(begin, end - begin);
  const std::string_view name = quoted.substr(1, quoted.size() - 2);
  for (std::size_t at = s_.find(name); at != npos; at = s_.find(name, at + 1)) {
    if (at >= begin && at < end) continue;
    const bool starts = at == 0 || !is_ident(s_[at - 1]);
    const bool ends = at + name.size() >= n_ || !is_ident(s_[at + name.size()]);
    if (starts && ends) return true;
  }
  return false;
}

// Masks every literal that starts in [begin, end) as `reading` reads it; one
// that does not close masks the rest of the text, unless `closed_only`.
// Where the masking ends.
std::size_t Scanner::mask_range_literals(std::size_t begin, std::size_t end, Reading reading,
                                         bool closed_only, bool keep_columns) {
  std::size_t p = begin;
  while (p < end) {
    if (!tick()) return n_;
    const char c = s_[p];
    const bool word_start = is_ident(c) && (p == 0 || !is_ident(s_[p - 1]));
    if (c == '\'' || c == '"' || c == '$' || c == '`' || word_start) {
      std::size_t open_body = npos;
      if (const std::optional<Literal> found = literal(p, reading, &open_body)) {
        const std::string_view body =
            s_.substr(found->body_begin, found->body_end - found->body_begin);
        if (keep_columns && (c == '"' || c == '`') && !body.empty() &&
            std::all_of(body.begin(), body.end(), is_ident) && credential_name(body, false) &&
            (c == '`' || named_elsewhere(found->begin, found->end))) {
          // The credential's column quoted (`pwd`), not a value. A double
          // quote may be either (MySQL's PASSWORD("pw") takes a string,
          // which may be spelt like a name): a column only where the
          // statement names it once more.
        } else {
          mask(found->body_begin, found->body_end);
        }
        p = found->end;
        continue;
      }
      if (open_body != npos) {
        if (closed_only) return p;
        mask(open_body, n_);
        return n_;
      }
      if (word_start) {
        while (p < end && is_ident(s_[p])) ++p;
        continue;
      }
    }
    if (const std::size_t after = past_comment(p, reading); after > p) {
      p = after;
      continue;
    }
    ++p;
  }
  return end;
}

// Masks every literal inside the brackets at `open`, (...) or {...}; past
// the closing bracket, or the end of the text when they do not close.
std::size_t Scanner::mask_bracketed(std::size_t open, Reading reading) {
  const std::vector<Arg> args = arguments(open, reading);
  if (args.empty()) return exhausted_ ? n_ : mask_range_literals(open + 1, n_, reading);
  // A subquery's value is what it selects; what it reads it from or by
  // (WHERE note = 'x') is no credential.
  if (opens_query(open, reading)) {
    mask_selected_literals(open, reading);
  } else {
    for (const Arg& arg : args) mask_range_literals(arg.begin, arg.end, reading);
  }
  const std::size_t close = args.back().end;
  return close >= n_ ? n_ : close + 1;
}

// The value expression after the gap at p, taken whole as a credential:
// operands (a literal and those joined to it, a call, a bracketed
// expression, a bare word when `bare`) joined by || or +, each maybe cast
// (::type). Every literal in it is masked, and a bare word operand when
// `bare`, since a word in a credential's place is the credential. Past its
// end, or npos when p starts none.
std::size_t Scanner::mask_expression(std::size_t p, Reading reading, bool bare) {
  std::size_t end = npos;
  for (int operands = 0; operands < 16; ++operands) {
    const std::size_t q = gap(p, reading);
    std::size_t open_body = npos;
    std::size_t operand_end = npos;
    const char c = at(q);
    if (literal(q, reading, &open_body)) {
      operand_end = mask_literals(q, reading);
    } else if (open_body != npos) {
      mask(open_body, n_);
      return n_;
    } else if (c == '(' || c == '{') {
      operand_end = mask_bracketed(q, reading);
    } else if (is_ident(c) || c == '@') {
      std::size_t e = c == '@' ? q + 1 : q;
      while (e < n_ && e - q <= 256 && is_bare_secret(s_[e])) ++e;
      const std::size_t after = gap(e, reading);
      if (c != '@' && at(after) == '(') {
        operand_end = mask_call_arguments(after, reading, 0);
        if (operand_end == npos) operand_end = mask_bracketed(after, reading);
      } else if (c != '@' && upper_is(s_.substr(q, e - q), "BINARY") && literal(after, reading)) {
        // MySQL's BINARY 'x' is the literal's value byte for byte.
        operand_end = mask_literals(after, reading);
      } else if (bare && c != '@' && !is_password_clause_word(s_.substr(q, e - q))) {
        e = bare_value_end(s_, e, q + 256);
        mask(q, e);
        operand_end = e;
      } else if (operands > 0) {
        operand_end = e;  // a variable or column joined in
      }
    }
    if (operand_end == npos) break;
    end = operand_end;
    if (end >= n_) return end;
    std::size_t r = gap(end, reading);
    while (at(r) == ':' && at(r + 1) == ':') {
      const std::size_t type = gap(r + 2, reading);
      const std::string_view name = word_at(type);
      if (name.empty()) break;
      end = type + name.size();
      r = gap(end, reading);
    }
    if (at(r) == '|' && at(r + 1) == '|') {
      p = r + 2;
    } else if (at(r) == '+') {
      p = r + 1;
    } else {
      break;
    }
  }
  return end;
}

// Words that open a clause of their own after a credential's place: a
// literal after them is that clause's value (VALID UNTIL 'x', COMMENT 'x').
bool opens_other_clause(std::string_view word) {
  for (std::string_view w : {"VALID", "UNTIL", "COMMENT", "ATTRIBUTE", "IN", "ROLE", "ADMIN", "USER", "SYSID",
                             "CONNECTION", "REQUIRE", "ACCOUNT", "WITH", "AND", "OR", "REPLACE", "USING", "DEFAULT",
                             "QUOTA", "PROFILE", "CONTAINER", "TABLESPACE", "TEMPORARY"}) {
    if (upper_is(word, w)) return true;
  }
  return false;
}

// WITH or AND straight before a quoted literal in a credential's place
// (PASSWORD WITH 'pw') opens no clause: those clauses go on with a word, so
// the literal is the value the user meant.
bool Scanner::stray_before_literal(std::size_t p, Reading reading) {
  const std::size_t q = gap(p, reading);
  return at(q) == '\'' || at(q) == '"' || at(q) == '$';
}

// A bare value after a misspelt secret's name and "=" (pasword=x in a
// connection string, where the right name's value the base rules take):
// up to a blank, a quote or a separator. Where it ends, or npos.
std::size_t Scanner::mask_bare_value(std::size_t p) {
  std::size_t e = p;
  while (e < n_ && !is_blank(s_[e]) && s_[e] != ';' && s_[e] != '&' && s_[e] != ',' && s_[e] != '\'' &&
         s_[e] != '"' && s_[e] != ')') {
    ++e;
  }
  if (e == p) return npos;
  mask(p, e);
  return e;
}

// The value after a stray word or two in a credential's place (IDENTIFIED
// BY PASWORD 'pw', PASSWORD ENCRYPTED 'pw', BY = 'pw'): the server refuses
// the statement, but that value is the credential the user meant. Masks
// its literals; where it ends, or npos.
std::size_t Scanner::mask_after_stray_words(std::size_t p, Reading reading) {
  for (int words = 0; words < 2; ++words) {
    const std::size_t q = gap(p, reading);
    if (at(q) == '=') {
      p = q + 1;
    } else {
      const std::string_view word = word_at(q);
      const bool stray = (upper_is(word, "WITH") || upper_is(word, "AND")) && stray_before_literal(q + word.size(), reading);
      if (word.empty() || (opens_other_clause(word) && !stray)) {
        return npos;
      }
      p = q + word.size();
      // A quote right after the word ('IDENTIFIED BY nobody' AS note)
      // closes the text the word stands in, unless the word is a
      // literal's prefix (E'', N'', _utf8mb4'').
      const bool prefix = (word.size() == 1 && std::string_view("EeNnXxBbQq").find(word[0]) != npos) ||
                          word.front() == '_';
      if ((at(p) == '\'' || at(p) == '"') && !prefix) return npos;
    }
    // A literal, a call or a bracketed value there; a bare word may be
    // another stray one.
    if (const std::size_t value_end = mask_expression(p, reading, false); value_end != npos) return value_end;
  }
  return npos;
}

// Where the statement and the line holding p start: after the last ";" and
// the last newline before it, found by one forward pass over the text
// whatever its quoting.
std::pair<std::size_t, std::size_t> Scanner::statement_and_line_start(std::size_t p) {
  if (p < starts_scanned_) {
    std::size_t semicolon = p;
    while (semicolon > 0 && p - semicolon < 4096 && s_[semicolon - 1] != ';') --semicolon;
    std::size_t line = p;
    while (line > 0 && p - line < 4096 && s_[line - 1] != '\n') --line;
    tick(2 * p - semicolon - line);
    return {semicolon, line};
  }
  for (; starts_scanned_ < p; ++starts_scanned_) {
    if (s_[starts_scanned_] == ';') last_semicolon_ = starts_scanned_ + 1;
    if (s_[starts_scanned_] == '\n') last_newline_ = starts_scanned_ + 1;
  }
  return {last_semicolon_, last_newline_};
}

// Whether the word at `begin` stands in a statement that creates or changes
// an account (CREATE ROLE, ALTER USER, CREATE LOGIN, ALTER CURRENT USER),
// where what follows PASSWORD is its value whatever its form. The statement
// starts after a ";" or at the start of a line.
bool Scanner::credential_clause(std::size_t begin) {
  const auto [statement, line] = statement_and_line_start(begin);
  // Every PASSWORD of a statement or line asks about the same start: each
  // start is read once.
  for (auto [start, cache] : {std::pair{statement, &statement_clause_}, std::pair{line, &line_clause_}}) {
    if (cache->first != start) *cache = {start, opens_account_statement(start)};
    if (cache->second) return true;
  }
  return false;
}

// Whether the word at `begin` is `upper` typed in a hurry (loose_form) in
// a statement that makes or changes an account, where no other word is that
// close to a credential keyword; not the account's own name (CREATE ROLE
// pass).
bool Scanner::loose_keyword_at(std::size_t begin, std::string_view word, std::string_view upper) {
  if (!slips_ || !loose_form(word, upper)) return false;
  const std::string_view before = previous_word(begin);
  if (!before.empty() && names_account(before, previous_word(static_cast<std::size_t>(before.data() - s_.data())))) {
    return false;
  }
  return credential_clause(begin);
}

// Whether the statement at `start` is one of `verbs` of one of `kinds`,
// after at most three of `modifiers` (CREATE OR REPLACE ROLE, CREATE
// PERSISTENT SECRET); with `slipped`, verb and kind may be misspelt.
bool Scanner::opens_statement(std::size_t start, std::initializer_list<std::string_view> verbs,
                              std::initializer_list<std::string_view> kinds,
                              std::initializer_list<std::string_view> modifiers, bool slipped) {
  auto one_of = [&](std::string_view word, std::initializer_list<std::string_view> words) {
    for (std::string_view w : words) {
      if (upper_is(word, w) || (slipped && slip_of(word, w))) return true;
    }
    return false;
  };
  std::size_t p = gap(start, Reading::standard);
  const std::string_view verb = word_at(p);
  if (!one_of(verb, verbs)) return false;
  p += verb.size();
  for (int words = 0; words < 4; ++words) {
    p = gap(p, Reading::standard);
    const std::string_view word = word_at(p);
    if (one_of(word, kinds)) return true;
    bool modifier = false;
    for (std::string_view w : modifiers) modifier = modifier || upper_is(word, w);
    if (!modifier) return false;
    p += word.size();
  }
  return false;
}

bool Scanner::opens_secret_statement(std::size_t start) {
  return opens_statement(start, {"CREATE"}, {"SECRET"}, {"OR", "REPLACE", "PERSISTENT", "TEMPORARY", "TEMP"}, true);
}

bool Scanner::opens_account_statement(std::size_t start) {
  return opens_statement(start, {"CREATE", "ALTER"}, {"ROLE", "USER", "LOGIN", "GROUP", "APPLICATION", "CURRENT"},
                         {"OR", "REPLACE", "IF", "NOT", "EXISTS"}, false);
}

// As mask_value; a call, cast or concatenation in the value's place
// (CAST('x' AS text), {Encrypt N'x'}) has its literals masked.
std::size_t Scanner::mask_value_or_expression(std::size_t p) {
  const std::size_t end = mask_value(p);
  if (end != npos) return end;
  std::size_t nearest = npos;
  for (Reading reading : kReadings) nearest = std::min(nearest, mask_expression(p, reading, false));
  return nearest;
}

// The word at p; a longer word is cut after 65 bytes, so no keyword matches it.
std::string_view Scanner::word_at(std::size_t p) const {
  std::size_t e = p;
  while (e < n_ && e - p <= 64 && is_ident(s_[e])) ++e;
  return s_.substr(p, e - p);
}

// The word that ends before the blanks before p (at most 64 bytes back).
std::string_view Scanner::previous_word(std::size_t p) const {
  std::size_t e = p;
  while (e > 0 && p - e < 64 && is_blank(s_[e - 1])) --e;
  std::size_t b = e;
  while (b > 0 && e - b < 64 && is_ident(s_[b - 1])) --b;
  return s_.substr(b, e - b);
}

// Where the blanks and comments before p start (DECLARE /* c */ pwd, a line
// ending in -- c before it); at most four comments back.
std::size_t Scanner::before_gap(std::size_t p) const {
  for (int comments = 0; comments < 4; ++comments) {
    const std::size_t after = p;
    while (p > 0 && is_blank(s_[p - 1])) --p;
    if (p >= 2 && s_[p - 1] == '/' && s_[p - 2] == '*') {
      const std::size_t open = s_.rfind("/*", p - 2);
      if (open == npos) return p;
      p = open;
      continue;
    }
    // A line comment ends at the line break just crossed.
    if (p == 0 || s_.substr(p, after - p).find('\n') == npos) return p;
    const std::size_t line = s_.rfind('\n', p - 1);
    const std::size_t line_begin = line == npos ? 0 : line + 1;
    const std::size_t dash = s_.substr(line_begin, p - line_begin).find("--");
    if (dash == npos) return p;
    p = line_begin + dash;
  }
  return p;
}

// Past `upper` when it is the next word after the gap at p, else npos.
std::size_t Scanner::after_word(std::size_t p, Reading reading, std::string_view upper) {
  const std::size_t q = gap(p, reading);
  const std::string_view word = word_at(q);
  return upper_is(word, upper) ? q + word.size() : npos;
}

// The arguments of the call whose "(" is at `open`, at most 16. A call that
// does not close (or holds a literal that does not) ends with the text; the
// calls after one that did not close are inside it and are not read again.
std::vector<Scanner::Arg> Scanner::arguments(std::size_t open, Reading reading) {
  std::vector<Arg> args;
  std::size_t& dead = dead_call_[reading == Reading::standard ? 0 : 1];
  if (dead != npos && open >= dead) return args;
  auto unclosed = [&](std::size_t begin) {
    dead = open;
    args.push_back({begin, n_});
    return args;
  };
  std::size_t p = open + 1;
  std::size_t begin = gap(p, reading);
  p = begin;
  std::size_t depth = 0;
  while (p < n_ && args.size() < 16) {
    if (!tick()) return {};
    const char c = s_[p];
    const bool template_quote = c == '`' && reading == Reading::backslash;
    if ((c == '\'' || c == '"' || c == '$' || template_quote) || ((p == 0 || !is_ident(s_[p - 1])) && is_ident(c))) {
      std::size_t open_body = npos;
      if (const std::optional<Literal> found = literal(p, reading, &open_body)) {
        p = found->end;
        continue;
      }
      if (open_body != npos) return unclosed(begin);
      while (p < n_ && is_ident(s_[p])) ++p;
      if (c != '$') continue;
    }
    if (c == '-' || c == '/' || c == '#') {
      const std::size_t after = gap(p, reading);
      if (after > p) {
        p = after;
        continue;
      }
    }
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      if (depth == 0) {
        args.push_back({begin, p});
        return args;
      }
      --depth;
    } else if (c == ',' && depth == 0) {
      args.push_back({begin, p});
      begin = gap(p + 1, reading);
      p = begin;
      continue;
    }
    ++p;
  }
  if (exhausted_) return {};
  return args.size() < 16 ? unclosed(begin) : args;
}

std::vector<std::pair<std::size_t, std::size_t>> Scanner::secret_ranges() {
  std::size_t i = 0;
  std::size_t exhausted_at = npos;
  while (i < n_) {
    const auto c = static_cast<unsigned char>(s_[i]);
    if (c == '"') {
      const std::size_t resume = escaped_key_rule(i);
      if (exhausted_) {
        exhausted_at = i;
        break;
      }
      i = resume == npos ? i + 1 : resume;
      continue;
    }
    if (!(sql_text::is_letter(c) || c == '_') || (i > 0 && is_ident(s_[i - 1]))) {
      ++i;
      continue;
    }
    std::size_t e = i;
    while (e < n_ && is_ident(s_[e])) ++e;
    const std::size_t resume = dispatch(i, e);
    if (exhausted_) {
      exhausted_at = e;
      break;
    }
    i = std::max(e, resume == npos ? e : resume);
  }
  if (exhausted_at != npos) mask(exhausted_at, n_);
  if (!exhausted_) variable_credentials();
  if (!exhausted_ && slips_) command_password_rules();
  if (!exhausted_) compared_credentials();
  if (!exhausted_ && !nested_) quoted_do_bodies();
  for (const auto& range : built_credential_ranges(s_)) ranges_.push_back(range);
  return merged_ranges(std::move(ranges_));
}

// DO [LANGUAGE l] 'body' [LANGUAGE l]: a body written as an ordinary
// literal is code as a dollar-quoted one is, with its quotes doubled, or
// as an E'' one with its escapes (\' for a quote). It is read as the code
// the server runs, and what that masks is masked here.
void Scanner::quoted_do_bodies() {
  for (std::size_t p = 0; p + 2 < n_; ++p) {
    if (!tick()) {
      mask(p, n_);
      return;
    }
    if (!upper_is(s_.substr(p, 2), "DO") || (p > 0 && is_ident(s_[p - 1])) || is_ident(s_[p + 2])) continue;
    std::size_t b = p;
    while (b > 0 && is_blank(s_[b - 1])) --b;
    if (b > 0 && s_[b - 1] != ';') continue;
    std::size_t q = gap(p + 2, Reading::standard);
    if (upper_is(word_at(q), "LANGUAGE")) {
      q = gap(q + 8, Reading::standard);
      q = gap(q + word_at(q).size(), Reading::standard);
    }
    const bool escapes = (at(q) == 'E' || at(q) == 'e') && at(q + 1) == '\'';
    if (escapes) ++q;
    if (at(q) != '\'') continue;
    std::string body;
    // Where the text each byte of the body is read from starts and ends.
    std::vector<std::pair<std::size_t, std::size_t>> place;
    std::size_t i = q + 1;
    while (i < n_) {
      const std::size_t from = i;
      if (s_[i] == '\'') {
        if (at(i + 1) != '\'') break;
        body.push_back('\'');
        i += 2;
      } else if (escapes && s_[i] == '\\') {
        const std::size_t before = body.size();
        i += postgres_escape(s_, i, body);
        // An escape that gives no byte (\x with no digit gives one) is
        // read with the byte after it.
        for (std::size_t k = before; k < body.size(); ++k) place.emplace_back(from, std::min(i, n_));
        continue;
      } else {
        body.push_back(s_[i++]);
      }
      place.emplace_back(from, i);
    }
    if (i >= n_) return;
    if (!tick(body.size())) {
      mask(q, n_);
      return;
    }
    Scanner inner(body, slips_);
    inner.nested_ = true;
    for (const auto& [begin, end] : inner.secret_ranges()) {
      if (begin < end && end <= place.size()) ranges_.emplace_back(place[begin].first, place[end - 1].second);
    }
    p = i;
  }
}

// A user variable given as a password (PASSWORD(@x), OLD_PASSWORD(@`x`),
// IDENTIFIED BY @x): the value the script assigned it (SET @x = 'pw',
// @x := CONCAT(...), SELECT 'pw' INTO @x) is the credential, even where the
// server refuses the statement that uses it.
void Scanner::variable_credentials() {
  std::vector<std::string> names;
  for (std::size_t sign = s_.find('@'); sign != npos && names.size() < 8; sign = s_.find('@', sign + 1)) {
    if (!tick()) return;
    if (sign > 0 && (is_ident(s_[sign - 1]) || s_[sign - 1] == '@')) continue;
    const auto [name, name_end] = variable_at(sign);
    if (name.empty()) continue;
    std::size_t b = sign;
    while (b > 0 && is_blank(s_[b - 1])) --b;
    const bool in_call = b > 0 && s_[b - 1] == '(' && at(gap(name_end, Reading::standard)) == ')';
    const std::string_view before = previous_word(in_call ? b - 1 : b);
    const bool password = in_call ? upper_is(before, "PASSWORD") || upper_is(before, "OLD_PASSWORD") ||
                                        slip_of(before, "PASSWORD") || slip_of(before, "OLD_PASSWORD")
                                  : upper_is(before, "USING") ||
                                        (upper_is(before, "BY") && upper_is(previous_word(b - before.size()), "IDENTIFIED"));
    std::string upper = sql_text::ascii_upper(name);
    if (password && std::find(names.begin(), names.end(), upper) == names.end()) names.push_back(std::move(upper));
  }
  for (const std::string& upper : names) {
    for (std::size_t sign = s_.find('@'); sign != npos; sign = s_.find('@', sign + 1)) {
      if (!tick()) return;
      if (sign > 0 && (is_ident(s_[sign - 1]) || s_[sign - 1] == '@')) continue;
      const auto [name, name_end] = variable_at(sign);
      if (upper_is(name, upper)) variable_assignment(sign, name_end);
    }
  }
}

// A literal compared with a column named for a credential (password = 'pw',
// 'pw' = u.password, token IN ('a', 'b'), db_pass <> 'x', "passwd" LIKE
// 'x' without a wildcard) is that credential, as is one a column that the statement hands to
// PASSWORD() or OLD_PASSWORD() equals (SELECT PASSWORD(c) ... WHERE c =
// 'pw'): the server computes the credential of that row's value. Such a
// column unequal to a literal (c <> 'none') says nothing of its value.
// A pass of its own, with a work bound of its own: past the bound the rest
// of the text is masked, as the word rules do.
void Scanner::compared_credentials() {
  const std::size_t saved_budget = budget_;
  budget_ = 16 * n_ + (1u << 16);
  for (Reading reading : kReadings) {
    // The columns handed to PASSWORD(), with the statement they stand in.
    std::vector<std::pair<std::size_t, std::string>> hashed;
    compared_credentials(reading, hashed, false);
    if (!exhausted_) compared_credentials(reading, hashed, true);
  }
  budget_ = saved_budget;
}

// One reading's sweep: the hashed columns collected, or the literals masked.
void Scanner::compared_credentials(Reading reading, std::vector<std::pair<std::size_t, std::string>>& hashed,
                                   bool mask_now) {
  enum class Kind : std::uint8_t { other, literal, column, equal, compare, like, in, call };
  struct Token {
    Kind kind = Kind::other;
    std::size_t begin = 0;
    bool hashed_only = false;  // a column of no credential's name, handed to PASSWORD()
    std::size_t open = npos;   // a call's "("
  };
  // A bracket open at this point: the call it opens (npos for none), so that
  // a call's value is known where it closes (md5('x') = pwd), and whether a
  // credential's column or a path to one stands in it (lower(pwd),
  // JSON_EXTRACT(doc, '$.password')): such a call's value is the credential's.
  struct Bracket {
    std::size_t open = npos;
    std::size_t call = npos;
    bool query = false;
    bool column = false;
    bool path = false;
    // The tokens before the call's name: its value follows them ('x' = lower(pwd)).
    std::pair<Token, Token> prior = {};
  };
  std::vector<Bracket> brackets;
  std::size_t call_open = npos;
  std::size_t call_begin = npos;
  Token two_before;
  Token before;
  std::pair<Token, Token> call_prior;
  std::size_t statement = 0;
  // The dollar-quoted body being read (a DO block, a function): its
  // statements are read as statements; where it closes and ends.
  std::size_t body_close = npos;
  std::size_t body_after = npos;
  std::size_t body_begin = npos;
  const auto is_hashed = [&](std::string_view name) {
    return std::any_of(hashed.begin(), hashed.end(), [&](const auto& entry) {
      return entry.first == statement && upper_is(name, entry.second);
    });
  };
  // The kind of a name that may be a column: the name alone, not a
  // variable, a parameter, a call or a qualifier.
  const auto column_kind = [&](std::string_view name, std::size_t begin, std::size_t end) -> Token {
    const char prefix = begin > 0 ? s_[begin - 1] : '\0';
    if (prefix == '@' || prefix == ':' || prefix == '$' || prefix == '?') return {};
    if (at(gap(end, reading)) == '(' || name.size() > 64) return {};
    if (credential_name(name, false)) return {Kind::column, begin, false};
    if (is_hashed(name)) return {Kind::column, begin, true};
    return {};
  };
  // What a comparison of `column` and a literal shows of the literal; a
  // pattern (LIKE 'pw%') shows what it holds besides its wildcards.
  const auto reveals = [](const Token& column, const Token& op) {
    return column.kind == Kind::column &&
           (op.kind == Kind::equal || ((op.kind == Kind::compare || op.kind == Kind::like) && !column.hashed_only));
  };
  const auto pattern = [&](const Literal& literal) {
    return s_.substr(literal.body_begin, literal.body_end - literal.body_begin).find_first_not_of("%_") == npos;
  };
  std::size_t p = 0;
  while (p < n_) {
    if (!tick()) {
      mask(p, n_);
      return;
    }
    if (p >= body_close) {
      p = body_after;
      body_close = body_after = npos;
      // The body read as text is still a literal to what follows ($q$x$q$ = pwd).
      two_before = {};
      before = {Kind::literal, body_begin};
      continue;
    }
    const char c = s_[p];
    if (is_blank(c)) {
      ++p;
      continue;
    }
    if (const std::size_t after = past_comment(p, reading); after > p) {
      p = after;
      continue;
    }
    Token token{Kind::other, p};
    std::size_t next = p + 1;
    const bool word_start = is_ident(c) && (p == 0 || !is_ident(s_[p - 1]));
    std::size_t open_body = npos;
    std::optional<Literal> found;
    if (c == '\'' || c == '"' || c == '$' || c == '`' || word_start) found = literal(p, reading, &open_body);
    if (!found && open_body != npos) return;  // the rest is inside a literal
    // A dollar quote compared with a credential's column is its value, not
    // a body of statements.
    if (found && s_[found->begin] == '$' && reading == Reading::standard && body_close == npos &&
        !reveals(two_before, before)) {
      body_close = found->body_end;
      body_after = found->end;
      body_begin = found->begin;
      p = found->body_begin;
      two_before = before = {};
      continue;
    }
    if (found) {
      next = found->end;
      token.kind = Kind::literal;
      if (mask_now) hstore_values(*found);
      const std::string_view body =
          s_.substr(found->body_begin, found->body_end - found->body_begin);
      if (s_[found->begin] == '\'' && json_path_names_credential(body)) {
        // data->>'password', data #>> '{auth,pwd}': the credential's value.
        const std::string_view head = s_.substr(0, before_gap(found->begin));
        if (head.ends_with("->") || head.ends_with("->>") || head.ends_with("#>") ||
            head.ends_with("#>>")) {
          token = {Kind::column, found->begin, false};
        } else if (!brackets.empty() && brackets.back().call != npos &&
                   (body.starts_with("$") || body.starts_with("{") ||
                    call_name(brackets.back().call).starts_with("json"))) {
          brackets.back().path = true;
        }
      }
      // A quoted name ("password", `pwd`) may be a column's.
      const char quote = s_[found->begin];
      if (quote == '"' || quote == '`') {
        const std::string_view body = s_.substr(found->body_begin, found->body_end - found->body_begin);
        if (!body.empty() && std::all_of(body.begin(), body.end(), is_ident)) {
          if (const Token column = column_kind(body, found->begin, found->end); column.kind == Kind::column) {
            token = column;
          }
        }
      }
    } else if (c == '[') {
      const std::size_t close = s_.find(']', p + 1);
      if (close != npos && close - p <= 65) {
        next = close + 1;
        token = column_kind(s_.substr(p + 1, close - p - 1), p, next);
        token.begin = p;
      }
    } else if (word_start) {
      const std::string_view word = word_at(p);
      next = p + std::max<std::size_t>(word.size(), 1);
      if (at(next) == '.') {
        // A qualifier (u.password): the column's name follows.
        p = next + 1;
        continue;
      }
      if (upper_is(word, "NOT") && before.kind == Kind::column) {
        // password NOT LIKE 'x', NOT IN (...); a hashed column unequal to a
        // value says nothing of it.
        if (before.hashed_only) before = {};
        p = next;
        continue;
      }
      if (upper_is(word, "BINARY") && reveals(two_before, before)) {
        // MySQL's = BINARY 'x' compares the same value byte for byte.
        p = next;
        continue;
      }
      const std::size_t similar =
          upper_is(word, "SIMILAR") ? after_word(next, reading, "TO") : npos;
      if (upper_is(word, "LIKE") || upper_is(word, "ILIKE") || upper_is(word, "REGEXP") ||
          upper_is(word, "RLIKE")) {
        token.kind = Kind::like;
      } else if (similar != npos) {
        token.kind = Kind::like;
        next = similar;
      } else if (const std::size_t from = distinct_from(next, reading);
                 upper_is(word, "IS") && from != npos) {
        // IS NOT DISTINCT FROM is =, IS DISTINCT FROM is <>, NULLs aside.
        token.kind = after_word(next, reading, "NOT") != npos ? Kind::equal : Kind::compare;
        next = from;
      } else if (upper_is(word, "BETWEEN")) {
        if (mask_now && before.kind == Kind::column && !before.hashed_only)
          mask_between(next, reading);
      } else if (upper_is(word, "IN")) {
        token.kind = Kind::in;
      } else if (!mask_now && (upper_is(word, "PASSWORD") || upper_is(word, "OLD_PASSWORD")) &&
                 (p == 0 || (s_[p - 1] != '.' && s_[p - 1] != '@'))) {
        // PASSWORD(c), PASSWORD(t.c), PASSWORD(`c`): the column it hashes.
        std::size_t q = gap(next, reading);
        if (at(q) == '(') {
          q = gap(q + 1, reading);
          std::string_view name;
          for (int parts = 0; parts < 4; ++parts) {
            const char quote = at(q);
            if (quote == '"' || quote == '`' || quote == '[') {
              const std::size_t close = s_.find(quote == '[' ? ']' : quote, q + 1);
              if (close == npos || close - q > 65) break;
              name = s_.substr(q + 1, close - q - 1);
              q = close + 1;
            } else {
              name = word_at(q);
              if (name.empty() || sql_text::is_digit(static_cast<unsigned char>(name.front()))) break;
              q += name.size();
            }
            if (at(q) != '.') break;
            ++q;
            name = {};
          }
          if (!name.empty() && at(gap(q, reading)) == ')') hashed.emplace_back(statement, sql_text::ascii_upper(name));
        }
      } else {
        token = column_kind(word, p, next);
        if (mask_now && token.kind == Kind::column && !token.hashed_only) {
          if (const std::size_t value = declared_value(p, next, reading); value != npos) mask_value_or_expression(value);
        }
        // A call compared with a credential's column (pwd = md5('x'),
        // token = ANY (ARRAY['a', 'b'])) is handed the credential.
        if (token.kind == Kind::other && word.size() <= 64) {
          if (const std::size_t open = gap(next, reading); at(open) == '(') {
            call_open = open;
            call_begin = p;
            call_prior = {two_before, before};
            if (mask_now && reveals(two_before, before)) mask_compared_call(open, reading);
          }
        }
      }
    } else if (std::string_view("<>=!^~:*").find(c) != std::string_view::npos) {
      while (next < n_ && std::string_view("<>=!^~:*").find(s_[next]) != std::string_view::npos)
        ++next;
      const std::string_view op = s_.substr(p, next - p);
      if (op == "::") {
        // A cast (pwd::text = 'x', 'x'::bytea = pwd) changes no value.
        p = past_cast(next, reading);
        continue;
      }
      // := assigns in PL/pgSQL and MariaDB as = does.
      if (op == "=" || op == "==" || op == "<=>" || op == ":=") {
        token.kind = Kind::equal;
      } else if (op == "<>" || op == "!=" || op == "^=") {
        token.kind = Kind::compare;
      } else if (op == "~" || op == "~*" || op == "!~" || op == "!~*" || op == "~~" ||
                 op == "!~~" || op == "~~*") {
        token.kind = Kind::like;  // PostgreSQL's regular expressions and LIKE
      }
    } else if (c == ';') {
      ++statement;
      brackets.clear();
    } else if (c == '(') {
      const std::string_view first = word_at(gap(p + 1, reading));
      const bool query = upper_is(first, "SELECT") || upper_is(first, "WITH") ||
                         upper_is(first, "VALUES") || upper_is(first, "TABLE");
      if (brackets.size() < 64) {
        const bool call = call_open == p && !clause_keyword(word_at(call_begin));
        brackets.push_back({p, call ? call_begin : npos, query, false, false, call_prior});
      }
      if (mask_now && query && reveals(two_before, before))
        mask_selected_literals(p, reading);  // pwd = (SELECT 'x')
    } else if (c == ')' && !brackets.empty()) {
      const Bracket bracket = brackets.back();
      brackets.pop_back();
      // Read once it closes and a comparison follows, so that each row is
      // read once.
      const std::size_t after = gap(p + 1, reading);
      const bool compared = std::string_view("=<>!").find(at(after)) != std::string_view::npos ||
                            upper_is(word_at(after), "IN") || upper_is(word_at(after), "IS");
      if (mask_now && compared &&
          (bracket.call == npos || upper_is(word_at(bracket.call), "ROW"))) {
        row_comparison(bracket.open, reading);
      }
      if (bracket.call != npos) std::tie(two_before, before) = bracket.prior;
      if (bracket.call != npos && !bracket.query && (bracket.column || bracket.path)) {
        // A call over the column: its value is the credential's.
        token = {Kind::column, bracket.call, false, bracket.open};
        if (mask_now && bracket.column && searches_its_text(call_name(bracket.call))) {
          mask_call_arguments(bracket.open, reading, 0);
        }
      } else if (bracket.call != npos) {
        token = {Kind::call, bracket.call, false, bracket.open};
      }
    }
    if (token.kind == Kind::column && !token.hashed_only && !brackets.empty() &&
        !brackets.back().query) {
      brackets.back().column = true;
    }
    if (mask_now && token.kind == Kind::literal && reveals(two_before, before) &&
        !(before.kind == Kind::like && pattern(*found))) {
      mask_literals(p, reading, true);
    } else if (mask_now && token.kind == Kind::column && two_before.kind == Kind::literal && before.kind != Kind::like &&
               reveals(token, before)) {
      mask_literals(two_before.begin, reading, true);
    } else if (mask_now && token.kind == Kind::column && two_before.kind == Kind::call && before.kind != Kind::like &&
               reveals(token, before)) {
      mask_compared_call(two_before.open, reading);
    } else if (mask_now && c == '(' && before.kind == Kind::in && two_before.kind == Kind::column) {
      // A list of values, or a query whose rows are compared: what it
      // selects (IN (SELECT 'x')), not what it reads them by.
      if (brackets.back().query) {
        mask_selected_literals(p, reading);
      } else {
        const std::vector<Arg> values = arguments(p, reading);
        if (values.empty() && exhausted_) return;
        for (const Arg& value : values) mask_range_literals(value.begin, value.end, reading, true);
      }
    }
    two_before = before;
    before = token;
    p = next;
  }
}

// Masks the literals a call compared with a credential's column is handed
// (md5('pw'), SHA2('pw', 256), ANY (ARRAY['a', 'pw']), CAST('pw' AS
// BINARY)); an argument that only names an algorithm or an encoding
// (digest('pw', 'sha256')) stays, and so do a query's rows.
void Scanner::mask_compared_call(std::size_t open, Reading reading) {
  const std::string_view first = word_at(gap(open + 1, reading));
  if (upper_is(first, "SELECT") || upper_is(first, "WITH") || upper_is(first, "VALUES") || upper_is(first, "TABLE")) {
    mask_selected_literals(open, reading);
    return;
  }
  mask_call_arguments(open, reading, 0);
}

// The values of hstore's text 'k=>v, "k 2"=>"v 2"' whose keys name a
// credential ('a=>1, pwd_hash=>x').
void Scanner::hstore_values(const Literal& literal) {
  const std::size_t end = literal.body_end;
  if (s_.substr(literal.body_begin, end - literal.body_begin).find("=>") == npos) return;
  // One key or value, quoted or bare: [begin, end) of its text, and past it.
  const auto item = [&](std::size_t p) -> std::array<std::size_t, 3> {
    while (p < end && is_blank(s_[p])) ++p;
    if (at(p) == '"') {
      std::size_t q = p + 1;
      while (q < end && s_[q] != '"') q += s_[q] == '\\' ? 2 : 1;
      return {p + 1, std::min(q, end), std::min(q + 1, end)};
    }
    std::size_t q = p;
    while (q < end && !is_blank(s_[q]) && s_[q] != ',' && s_[q] != '=') ++q;
    return {p, q, q};
  };
  std::size_t p = literal.body_begin;
  for (int pairs = 0; pairs < 256 && p < end && tick(); ++pairs) {
    const auto key = item(p);
    std::size_t q = key[2];
    while (q < end && is_blank(s_[q])) ++q;
    if (s_.substr(q, 2) != "=>") return;
    const auto value = item(q + 2);
    const std::string_view name = s_.substr(key[0], key[1] - key[0]);
    if (value[1] > value[0] && credential_name(name, false)) mask(value[0], value[1]);
    p = value[2];
    while (p < end && is_blank(s_[p])) ++p;
    if (at(p) != ',') return;
    ++p;
  }
}

// One step of a walk over a query's text at p: past a comment, or past the
// literal that starts there (`found`); `none` where p starts neither.
Scanner::QueryStep Scanner::query_step(std::size_t& p, Reading reading, Literal& found) {
  if (const std::size_t after = past_comment(p, reading); after > p) {
    p = after;
    return QueryStep::comment;
  }
  const char c = s_[p];
  if (c != '\'' && c != '"' && c != '$' && c != '`' &&
      !(is_ident(c) && (p == 0 || !is_ident(s_[p - 1])))) {
    return QueryStep::none;
  }
  std::size_t open_body = npos;
  if (const std::optional<Literal> literal_at = literal(p, reading, &open_body)) {
    found = *literal_at;
    p = found.end;
    return QueryStep::literal;
  }
  return open_body != npos ? QueryStep::unclosed : QueryStep::none;
}

// Masks the literals a query in the brackets at `open` selects (SELECT 'x',
// SELECT md5('x') UNION SELECT 'y', VALUES ('x')): its rows' values, not
// those it reads them from or by (FROM, WHERE, ORDER BY).
void Scanner::mask_selected_literals(std::size_t open, Reading reading) {
  bool selecting = false;
  std::size_t depth = 0;
  std::size_t p = open + 1;
  while (p < n_) {
    if (!tick()) return;
    const char c = s_[p];
    Literal found;
    const QueryStep step = query_step(p, reading, found);
    if (step == QueryStep::unclosed) return;
    if (step == QueryStep::literal && selecting) mask(found.body_begin, found.body_end);
    if (step != QueryStep::none) continue;
    if (is_ident(c) && !is_ident(s_[p - 1])) {
      const std::string_view word = word_at(p);
      if (depth == 0) {
        if (upper_is(word, "SELECT") || upper_is(word, "VALUES")) {
          selecting = true;
        } else {
          for (std::string_view clause :
               {"FROM", "WHERE", "GROUP", "HAVING", "ORDER", "LIMIT", "WINDOW", "INTO", "OFFSET",
                "FETCH", "WITH", "UNION", "INTERSECT", "EXCEPT"}) {
            if (upper_is(word, clause)) selecting = false;
          }
        }
      }
      p += std::max<std::size_t>(word.size(), 1);
      continue;
    }
    if (c == '(') {
      // The rows of a query it reads from (FROM (SELECT 'pw' AS x) q, a
      // CTE's) are the values it selects from them.
      if (depth == 0 && !selecting && opens_query(p, reading)) mask_selected_literals(p, reading);
      ++depth;
    } else if (c == ')') {
      if (depth == 0) return;
      --depth;
    } else if (c == ';') {
      return;
    }
    ++p;
  }
}

// Masks the two bounds after BETWEEN [SYMMETRIC] at p of a credential's
// column: literals (and those joined to them) or calls handed them.
void Scanner::mask_between(std::size_t p, Reading reading) {
  for (std::string_view modifier : {"SYMMETRIC", "ASYMMETRIC"}) {
    if (const std::size_t after = after_word(p, reading, modifier); after != npos) p = after;
  }
  const std::size_t low = mask_compared_operand(p, reading);
  if (low == npos) return;
  if (const std::size_t high = after_word(low, reading, "AND"); high != npos)
    mask_compared_operand(high, reading);
}

// Masks the operand after the gap at p as a value compared with a
// credential's column: a literal and those joined to it, or a call's
// literals. Past it, or npos where p starts neither.
std::size_t Scanner::mask_compared_operand(std::size_t p, Reading reading) {
  p = gap(p, reading);
  if (literal(p, reading)) return mask_literals(p, reading, true);
  const std::string_view name = word_at(p);
  if (name.empty() || name.size() > 64) return npos;
  const std::size_t open = gap(p + name.size(), reading);
  if (at(open) != '(') return npos;
  const std::vector<Arg> args = arguments(open, reading);
  if (args.empty() || args.back().end >= n_) return npos;
  mask_compared_call(open, reading);
  return args.back().end + 1;
}

// Past a cast's type after "::" at p (text, varchar(64), text[]).
std::size_t Scanner::past_cast(std::size_t p, Reading reading) {
  p = gap(p, reading);
  p += word_at(p).size();
  std::size_t q = gap(p, reading);
  if (at(q) == '(') {
    const std::size_t close = s_.find(')', q);
    if (close != npos && close - q <= 32) p = close + 1;
    q = gap(p, reading);
  }
  while (at(q) == '[' && at(q + 1) == ']') {
    p = q + 2;
    q = gap(p, reading);
  }
  return p;
}

// Past IS [NOT] DISTINCT FROM when its words follow the gap at p (after IS),
// else npos.
std::size_t Scanner::distinct_from(std::size_t p, Reading reading) {
  if (const std::size_t no = after_word(p, reading, "NOT"); no != npos) p = no;
  const std::size_t distinct = after_word(p, reading, "DISTINCT");
  return distinct == npos ? npos : after_word(distinct, reading, "FROM");
}

// A row compared with a row ((id, pwd) = (1, 'x'), ROW(a, pwd) <> ROW(…),
// (id, pwd) IN ((1, 'x'), …), (1, 'x') = (id, pwd)): the literals at the
// places of a credential's column in the other row. `open` is the first
// row's "(".
void Scanner::row_comparison(std::size_t open, Reading reading) {
  const std::vector<Arg> left = arguments(open, reading);
  if (left.size() < 2 || left.back().end >= n_) return;
  std::size_t q = gap(left.back().end + 1, reading);
  bool list = false;
  if (const std::size_t in = after_word(q, reading, "IN"); in != npos) {
    list = true;
    q = gap(in, reading);
  } else if (const std::size_t is = after_word(q, reading, "IS");
             is != npos && distinct_from(is, reading) != npos) {
    q = gap(distinct_from(is, reading), reading);
  } else {
    std::size_t e = q;
    while (e < n_ && std::string_view("<>=!").find(s_[e]) != std::string_view::npos) ++e;
    const std::string_view op = s_.substr(q, e - q);
    if (op != "=" && op != "<>" && op != "!=" && op != "<=>") return;
    q = gap(e, reading);
  }
  if (const std::size_t row = after_word(q, reading, "ROW"); row != npos) q = gap(row, reading);
  if (at(q) != '(') return;
  const auto credential_places = [&](const std::vector<Arg>& row) {
    std::vector<std::size_t> places;
    for (std::size_t i = 0; i < row.size(); ++i) {
      std::string_view name = s_.substr(row[i].begin, row[i].end - row[i].begin);
      while (!name.empty() && is_blank(name.back())) name.remove_suffix(1);
      if (const std::size_t dot = name.rfind('.'); dot != npos) name.remove_prefix(dot + 1);
      if (name.size() >= 2 && (name.front() == '"' || name.front() == '`' || name.front() == '[')) {
        name = name.substr(1, name.size() - 2);
      }
      if (!name.empty() && std::all_of(name.begin(), name.end(), is_ident) &&
          credential_name(name, false)) {
        places.push_back(i);
      }
    }
    return places;
  };
  const auto mask_places = [&](const std::vector<Arg>& row,
                               const std::vector<std::size_t>& places) {
    for (std::size_t i : places) {
      if (i < row.size()) mask_range_literals(row[i].begin, row[i].end, reading, true);
    }
  };
  const std::vector<std::size_t> mine = credential_places(left);
  const std::vector<Arg> right = arguments(q, reading);
  if (right.empty()) return;
  if (!mine.empty() && list && upper_is(word_at(gap(q + 1, reading)), "SELECT")) {
    mask_selected_literals(q, reading);
  } else if (!mine.empty() && list) {
    for (const Arg& row : right) {
      if (at(row.begin) == '(') mask_places(arguments(row.begin, reading), mine);
    }
  } else if (!mine.empty()) {
    mask_places(right, mine);
  } else if (!list) {
    mask_places(left, credential_places(right));
  }
}

// The literals of the call whose "(" is at `open`, but those that only name
// an algorithm or an encoding, in calls nested in it too; past the call, or
// npos where it does not close.
std::size_t Scanner::mask_call_arguments(std::size_t open, Reading reading, int depth) {
  const std::vector<Arg> args = arguments(open, reading);
  if (args.empty() || args.back().end >= n_) return npos;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // A call handed the credential (encode(digest('pw', 'sha256'), 'hex')).
    const std::string_view name = word_at(args[i].begin);
    if (const std::size_t inner = gap(args[i].begin + name.size(), reading);
        depth < 4 && !name.empty() && at(inner) == '(') {
      const std::vector<Arg> inner_args = arguments(inner, reading);
      if (!inner_args.empty() && inner_args.back().end < n_ && gap(inner_args.back().end + 1, reading) == args[i].end) {
        mask_call_arguments(inner, reading, depth + 1);
        continue;
      }
    }
    if (i > 0) {
      std::string_view text = s_.substr(args[i].begin, args[i].end - args[i].begin);
      while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
      if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'' && names_algorithm(text.substr(1, text.size() - 2))) {
        continue;
      }
    }
    if (at(args[i].begin) == '(' && opens_query(args[i].begin, reading)) {
      // CONCAT((SELECT ...), 'x'): the subquery's selected values, and
      // what is joined to it.
      const std::vector<Arg> query = arguments(args[i].begin, reading);
      if (!query.empty() && query.back().end < args[i].end) {
        mask_selected_literals(args[i].begin, reading);
        mask_range_literals(query.back().end + 1, args[i].end, reading, true, true);
        continue;
      }
    }
    mask_range_literals(args[i].begin, args[i].end, reading, true, true);
  }
  return args.back().end + 1;
}

bool Scanner::opens_query(std::size_t open, Reading reading) {
  const std::string_view first = word_at(gap(open + 1, reading));
  return upper_is(first, "SELECT") || upper_is(first, "WITH") || upper_is(first, "VALUES") ||
         upper_is(first, "TABLE");
}

// Where the value starts that a declaration of the name [begin, end)
// gives it: DECLARE pwd text := 'x', DECLARE pwd VARCHAR(64) DEFAULT 'x',
// a later one of a PL/pgSQL DECLARE section (; pwd_hash text = 'x'); npos
// where the name is declared no value, or not declared there.
std::size_t Scanner::declared_value(std::size_t begin, std::size_t end, Reading reading) {
  const std::size_t b = before_gap(begin);
  if (!upper_is(previous_word(b), "DECLARE") && (b == 0 || s_[b - 1] != ';')) return npos;
  std::size_t q = gap(end, reading);
  // The type, in a few words: CONSTANT text, character varying(64), users.pwd%TYPE.
  for (int words = 0; words < 8; ++words) {
    if (at(q) == ':' && at(q + 1) == '=') return q + 2;
    if (at(q) == '=' && at(q + 1) != '=') return q + 1;
    const std::string_view word = word_at(q);
    if (upper_is(word, "DEFAULT")) return q + word.size();
    if (!word.empty()) {
      q += word.size();
    } else if (at(q) == '(') {
      const std::size_t close = s_.find(')', q);
      if (close == npos || close - q > 32) return npos;
      q = close + 1;
    } else if (at(q) == '.' || at(q) == '%') {
      ++q;
    } else {
      return npos;
    }
    q = gap(q, reading);
  }
  return npos;
}

// The name of the user variable whose "@" is at `sign`, bare or quoted
// (@x, @`x`, @'x', @"x"), and where it ends.
std::pair<std::string_view, std::size_t> Scanner::variable_at(std::size_t sign) const {
  const char quote = at(sign + 1);
  if (quote == '`' || quote == '\'' || quote == '"') {
    const std::size_t close = s_.find(quote, sign + 2);
    if (close == npos || close - sign > 66) return {{}, npos};
    return {s_.substr(sign + 2, close - sign - 2), close + 1};
  }
  const std::string_view name = word_at(sign + 1);
  return {name, sign + 1 + name.size()};
}

// Masks what the statement gives the variable at `sign`: the value after
// "=" or ":=", or what a SELECT puts INTO it. Where that ends, or npos.
std::size_t Scanner::variable_assignment(std::size_t sign, std::size_t name_end) {
  const std::size_t p = gap(name_end, Reading::standard);
  if (at(p) == ':' && at(p + 1) == '=') return mask_value_or_expression(p + 2);
  if (at(p) == '=' && at(p + 1) != '=') return mask_value_or_expression(p + 1);
  // SELECT ... INTO @a, @b: the variable may stand later in the list.
  std::size_t first = sign;
  for (int listed = 0; listed < 16 && !upper_is(previous_word(first), "INTO"); ++listed) {
    std::size_t b = first;
    while (b > 0 && is_blank(s_[b - 1])) --b;
    if (b == 0 || s_[b - 1] != ',') return npos;
    --b;
    while (b > 0 && is_blank(s_[b - 1])) --b;
    // The variable before the comma, bare or quoted.
    std::size_t at_sign = b;
    while (at_sign > 0 && b - at_sign <= 66 && s_[at_sign - 1] != '@') --at_sign;
    if (at_sign == 0 || s_[at_sign - 1] != '@' || variable_at(at_sign - 1).second != b) return npos;
    first = at_sign - 1;
  }
  const std::string_view into = previous_word(first);
  if (!upper_is(into, "INTO")) return npos;
  const std::size_t into_at = static_cast<std::size_t>(into.data() - s_.data());
  const std::size_t stop = std::min(n_, s_.find(';', name_end));
  for (Reading reading : kReadings) {
    mask_range_literals(statement_and_line_start(into_at).first, into_at, reading, true);
    // SELECT x INTO @v FROM (SELECT 'pw' AS x) t: the rows it is read from.
    const auto [from, to] = from_clause(name_end, stop, reading);
    if (from < to) mask_range_literals(from, to, reading, true);
  }
  return name_end;
}

// A Redis line whose command is misspelt or unknown (FOO >pw, ACL DRYRUN u
// >pw) still carries a user's password rule as typed: >pw or <pw. Only a
// text of one line that reads as no statement of SQL (no brackets, commas,
// quotes, dots or "=", no SQL verb first) is taken for one.
void Scanner::command_password_rules() {
  std::size_t begin = 0;
  while (begin < n_ && is_blank(s_[begin])) ++begin;
  std::size_t end = n_;
  while (end > begin && is_blank(s_[end - 1])) --end;
  const std::string_view line = s_.substr(begin, end - begin);
  if (line.empty() || line.size() > 4096 || line.find_first_of("\n()[]{},'\"`=;.") != std::string_view::npos) return;
  const std::string_view command = word_at(begin);
  if (command.empty() || command.size() == line.size()) return;
  for (const char c : command) {
    if (!sql_text::is_letter(static_cast<unsigned char>(c))) return;
  }
  static constexpr std::string_view kSqlFirstWords[] = {
      "SELECT", "WITH", "INSERT", "UPDATE", "DELETE", "MERGE", "VALUES", "TABLE", "CALL", "EXEC", "EXECUTE",
      "SHOW", "EXPLAIN", "DESCRIBE", "DESC", "WHERE", "AND", "OR", "NOT", "ON", "HAVING", "WHEN", "THEN", "ELSE",
      "CASE", "SET", "FROM", "JOIN", "MATCH", "RETURN", "LIMIT", "ORDER", "GROUP", "UNION", "IF", "WHILE"};
  for (std::string_view sql : kSqlFirstWords) {
    if (upper_is(command, sql)) return;
  }
  for (std::size_t p = begin + command.size(); p < end; ++p) {
    if (!tick()) return;
    const char sign = s_[p];
    if ((sign != '>' && sign != '<') || !is_blank(s_[p - 1]) || p + 1 >= end) continue;
    const char first = s_[p + 1];
    if (is_blank(first) || first == '>' || first == '<' || first == '=') continue;
    std::size_t e = p + 1;
    while (e < end && !is_blank(s_[e])) ++e;
    mask(p + 1, e);
    p = e;
  }
}

// The rules of the word [begin, end); where the scan goes on (npos: after
// the word; a Redis command's line is read once).
std::size_t Scanner::dispatch(std::size_t begin, std::size_t end) {
  const std::string_view word = s_.substr(begin, end - begin);
  if (word.size() > 64) return npos;
  // A quoted word ("key": ...) is a name; only a secret's name has a value.
  const char before = begin > 0 ? s_[begin - 1] : '\0';
  if ((before == '\'' || before == '"' || before == '`') && at(end) == before) {
    // A header's name too: {'Authorization': 'Basic ...'}.
    // A request body's key as typed in a hurry ("pasword": ...).
    const bool misspelt_key =
        slips_ && word.size() >= 6 && credential_keyword(word) && at(gap(end + 1, Reading::standard)) == ':';
    // "pass" names a password only as a key given a value ({"pass": "x"}).
    const bool pass_key = upper_is(word, "PASS") && at(gap(end + 1, Reading::standard)) == ':' &&
                          at(gap(gap(end + 1, Reading::standard) + 1, Reading::standard)) == before;
    // A user variable's name may be quoted: @`pw` = 'x', @'newpw' := 'x'.
    if (begin >= 2 && s_[begin - 2] == '@' && (begin < 3 || s_[begin - 3] != '@') &&
        credential_name(word, true)) {
      if (const std::size_t valued = variable_assignment(begin - 2, end + 1); valued != npos) return valued;
    }
    // A JSON or document key named for a credential and given a text
    // ({"pwd_hash": "x"}); {"pass": true} says how a check went.
    const std::size_t colon = gap(end + 1, Reading::standard);
    const bool credential_key = at(colon) == ':' && at(colon + 1) != ':' &&
                                at(gap(colon + 1, Reading::standard)) == before && credential_name(word, false);
    // A name that only tells of a credential ("has_api_key": true) has none.
    const bool told = describes_credential(word);
    if (((is_secret_key(word) || misspelt_key) && !told) || upper_is(word, "AUTHORIZATION") ||
        pass_key || credential_key) {
      key_rule(begin, end);
    }
    // JavaScript: db['auth'](...).
    if (begin >= 2 && s_[begin - 2] == '[' && at(end + 1) == ']') {
      std::size_t open = end + 2;
      while (open < n_ && is_blank(s_[open])) ++open;
      if (at(open) == '(') {
        std::string name = "x." + std::string(word);
        for (char& ch : name) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
        function_rule(name, open);
      }
    }
    return npos;
  }
  // psql's \password asks for the password; one typed after the role is it.
  // A word typed alone after it may be the password put where the prompt
  // would take it, so that one is masked too.
  if (before == '\\' && upper_is(word, "PASSWORD") && starts_line(begin - 1)) {
    const std::size_t stop = line_end(end);
    std::size_t first = end;
    while (first < stop && is_space_or_tab(s_[first])) ++first;
    std::size_t value = first;
    while (value < stop && !is_blank(s_[value])) ++value;
    while (value < stop && is_space_or_tab(s_[value])) ++value;
    std::size_t value_end = stop;
    while (value_end > first && is_blank(s_[value_end - 1])) --value_end;
    if (value >= value_end) value = first;
    if (value < value_end) mask(value, value_end);
    return stop;
  }
  std::size_t p = end;
  while (p < n_ && is_blank(s_[p])) ++p;
  if (at(p) == '(') {
    // PASWORD(x) as typed still hashes the credential it is handed.
    std::string name = call_name(begin);
    if (name.find('.') == std::string::npos && slip_of(word, "PASSWORD")) name = "password";
    if (name.find('.') == std::string::npos && slip_of(word, "OLD_PASSWORD")) name = "old_password";
    function_rule(name, p);
  }
  // A misspelt keyword is no keyword to the server, but what follows it is
  // still the credential the user typed (PASWORD 'pw', IDENTIFED BY 'pw').
  if (upper_is(word, "IDENTIFIED") || slip_of(word, "IDENTIFIED")) return identified_rule(end);
  // The word after it typed on (IDENTIFIEDBY, IDENTIFIED_WITH): before the
  // looser reading, which would take the whole word for IDENTIFIED.
  if (const std::size_t joined = joined_identified(begin, end); joined != npos) return joined;
  if (loose_keyword_at(begin, word, "IDENTIFIED")) return identified_rule(end);
  if (upper_is(word, "PRAGMA")) return pragma_rule(end);
  // REPLACE INTO t (...) VALUES (...) writes its rows as INSERT does.
  if (upper_is(word, "INSERT") || upper_is(word, "REPLACE")) insert_rule(end);
  // PostgreSQL's UPDATE t SET (a, pwd) = ('x', 'pw').
  if (upper_is(word, "SET") && at(gap(end, Reading::standard)) == '(') row_assignment(gap(end, Reading::standard));
  // A header built at run time: 'Authorization: Basic ' || encode(…), the
  // token joined on after its scheme.
  if (upper_is(word, "AUTHORIZATION") && at(end) == ':') {
    std::size_t scheme = end + 1;
    while (is_space_or_tab(at(scheme))) ++scheme;
    const std::string_view name = word_at(scheme);
    if (!name.empty() && name.size() <= 16) {
      if (const std::size_t joined = joined_after_keyword(scheme + name.size()); joined != npos) return joined;
    }
  }
  // md5(password || user), how a role's md5 password is made: the first
  // piece is the password; md5 of one text alone hashes anything.
  if (upper_is(word, "MD5") && at(gap(end, Reading::standard)) == '(') {
    const std::size_t first = gap(gap(end, Reading::standard) + 1, Reading::standard);
    if (const std::optional<Literal> piece = literal(first, Reading::standard)) {
      const std::size_t next = gap(piece->end, Reading::standard);
      if (at(next) == '|' && at(next + 1) == '|') mask(piece->body_begin, piece->body_end);
    }
  }
  // Not one that ends a quoted text (set_config('app.credentials', 'x')).
  if (upper_is(word, "CREDENTIALS") && at(end) != '\'' && at(end) != '"') {
    const std::size_t as = after_word(end, Reading::standard, "AS");
    return mask_value(as == npos ? end : as);
  }
  // KEY 'x' is a key only in SQLCipher's ATTACH: elsewhere it names an index
  // ("Duplicate entry 'a' for key 'email_unique'").
  if (upper_is(word, "ATTACH")) return attach_rule(end);
  // ScyllaDB: WITH SALTED HASH = 'x'.
  if (upper_is(word, "HASH") && upper_is(previous_word(begin), "SALTED")) return key_rule(begin, end);
  if (upper_is(word, "CONN") || upper_is(word, "CONNECT")) return connect_rule(begin, end);
  // A slip in a procedure's name (sp_pasword) still passes its arguments.
  for (const ProcedureRule& rule : kProcedures) {
    if (upper_is(word, rule.name) || slip_of(word, rule.name)) return procedure_rule(rule, end);
  }
  // AUTH only where it starts a line: "auth" elsewhere is common prose.
  // A slip of it too, as typed (AUHT); AUTO is a word of its own.
  if ((upper_is(word, "AUTH") || (slip_of(word, "AUTH") && !upper_is(word, "AUTO"))) && starts_line(begin)) {
    auth_in_capitals_ = std::none_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    return redis_rule("AUTH", begin, end);
  }
  // Quoted further into a line, in capitals only: 'ran: AUTH u pw', $$AUTH pw$$.
  if (word == "AUTH" && stretch_close(begin, line_end(end)) != npos) {
    auth_in_capitals_ = false;
    return redis_rule("AUTH", begin, end);
  }
  if (upper_is(word, "REQUIREPASS") || upper_is(word, "MASTERAUTH")) {
    if (const std::size_t quoted = quoted_directive_value(end); quoted != npos) return quoted;
  }
  // A hash's fields named as credential columns are (HSET user:1 password pw).
  if ((upper_is(word, "HSET") || upper_is(word, "HMSET") || upper_is(word, "HSETNX")) && starts_line(begin)) {
    return redis_rule("HSET", begin, end);
  }
  // A stream entry's fields so named (XADD s * pwd pw), a key named so by
  // its last part (MSET app:pwd_hash pw).
  if (upper_is(word, "XADD") && starts_line(begin)) return redis_rule("XADD", begin, end);
  if ((upper_is(word, "MSET") || upper_is(word, "MSETNX")) && starts_line(begin)) return redis_rule("MSET", begin, end);
  if ((upper_is(word, "SETEX") || upper_is(word, "PSETEX")) && starts_line(begin)) return redis_rule("SETEX", begin, end);
  if (upper_is(word, "SETRANGE") && starts_line(begin)) return redis_rule("SETRANGE", begin, end);
  if (upper_is(word, "APPEND") && starts_line(begin)) return redis_rule("APPEND", begin, end);
  // SQL's SET too starts a line: what is no Redis SET is read on.
  if ((upper_is(word, "SET") || upper_is(word, "SETNX") || upper_is(word, "GETSET")) && starts_line(begin)) {
    redis_rule("SET", begin, end);
  }
  static constexpr std::string_view kRedisCommands[] = {"ACL", "CONFIG", "HELLO", "MIGRATE", "SENTINEL"};
  for (std::string_view command : kRedisCommands) {
    // The longer commands misspelt (HELO) still carry their arguments.
    // A shorter one too where it starts a line: the subcommand after it
    // still tells the command from a word of prose (ACLL SETUSER, AC SETUSER).
    if (upper_is(word, command) || (command.size() >= 5 && slip_of(word, command)) ||
        (slip_of(word, command) && starts_line(begin))) {
      return redis_rule(command, begin, end);
    }
  }
  // A user variable named so holds a password (SET @pw = 'x', @pw := 'x').
  if (upper_is(word, "PW") && before == '@') {
    if (const std::size_t valued = key_rule(begin, end); valued != npos) return valued;
  }
  // A custom setting so named: SET app.pw = 'x', ALTER ROLE r SET app.pass TO 'x'.
  if (before == '.' && begin >= 2 && is_ident(s_[begin - 2]) && at(end) != '.' && credential_name(word, true)) {
    std::size_t prefix = begin - 1;
    while (prefix > 0 && is_ident(s_[prefix - 1])) --prefix;
    const std::string_view verb = previous_word(prefix);
    if (upper_is(verb, "SET") || upper_is(verb, "SESSION") || upper_is(verb, "LOCAL")) {
      const std::size_t p = gap(end, Reading::standard);
      if (at(p) == '=') return mask_value_expression_or_word(p + 1);
      if (upper_is(word_at(p), "TO")) return mask_value_expression_or_word(p + 2);
    }
  }
  // Or one named beside it: @pass, @newpw, @pw_new, @mypw.
  if (before == '@' && (begin < 2 || (s_[begin - 2] != '@' && !is_ident(s_[begin - 2]))) &&
      credential_name(word, true)) {
    if (const std::size_t valued = variable_assignment(begin - 1, end); valued != npos) return valued;
  }
  // pw= as a connection string or a note writes a password; pw alone is
  // too short a word to name one.
  if (upper_is(word, "PW") && at(end) == '=' && at(end + 1) != '=' && before != '.' && before != '@') {
    if (const std::size_t valued = key_rule(begin, end); valued != npos) return valued;
    return mask_bare_value(end + 1);
  }
  // Glued to a quote (passworde'x') a slip is more likely another word.
  const bool glued = at(end) == '\'' || at(end) == '"' || at(end) == '`' || at(end) == '$';
  if (describes_credential(word)) return npos;  // max_token = 5, must_change_password = true
  if (is_secret_key(word) || (slips_ && !glued && word.size() >= 6 && credential_keyword(word)) ||
      (!glued && loose_keyword_at(begin, word, "PASSWORD")) ||
      (slips_ && !glued && slip_of_secret_key(word) && !upper_is(previous_word(begin), "SECRET") &&
       opens_secret_statement(statement_and_line_start(begin).first))) {
    return key_rule(begin, end);
  }
  return npos;
}

// A secret's name and its literal: PASSWORD 'x', SECRET 'x', password = 'x',
// "pwd": "x", password => 'x', SET PASSWORD FROM 'a' TO 'b',
// SET PASSWORD FOR account = 'x'.
std::size_t Scanner::key_rule(std::size_t begin, std::size_t end) {
  const char before = begin > 0 ? s_[begin - 1] : '\0';
  std::size_t p = end;
  // $password$ is a dollar-quote tag.
  if (before == '$' && at(p) == '$') return npos;
  // A quoted name ('password', "pwd") needs a separator to have a value.
  const bool quoted_name = (before == '\'' || before == '"' || before == '`') && at(p) == before;
  if (quoted_name) {
    ++p;
    if (const std::size_t joined = joined_after_quoted_name(begin - 1, p); joined != npos) return joined;
  }
  // A name that ends a hyphenated word closing a literal ('cv-ssh-password',
  // 'plain') is the word's, no keyword of a statement built there.
  const bool word_tail =
      before == '-' && begin >= 2 && is_ident(s_[begin - 2]) && (at(end) == '\'' || at(end) == '"');
  if (!quoted_name && !word_tail) {
    if (const std::size_t joined = joined_after_keyword(end); joined != npos) return joined;
  }
  while (p < n_ && is_space_or_tab(s_[p])) ++p;
  // A keyword that ends a quoted text (a sentence: 'wrong password') has
  // no value: the quote after it closes that text.
  if (!quoted_name && at(p) != '=' && at(p) != ':' && stretch_close(begin, line_end(end)) == p) return npos;
  const char c = at(p);
  if (c == '=' || (c == ':' && at(p + 1) != ':')) {
    ++p;
    if (at(p) == '>' || (c == ':' && at(p) == '=')) ++p;
    while (p < n_ && is_space_or_tab(s_[p])) ++p;
    if (c == '=' && at(p) == '{') {
      // An ODBC connection string's braced value, where "}}" is a brace
      // and ";" no end: PWD={p;w}}x}. One that does not close takes the rest.
      std::size_t close = p + 1;
      while (close < n_ && (s_[close] != '}' || at(close + 1) == '}')) close += s_[close] == '}' ? 2 : 1;
      mask(p + 1, std::min(close, n_));
      return std::min(close + 1, n_);
    }
    const std::size_t valued = mask_value_or_expression(p);
    if (valued == npos && slips_ && !is_secret_key(s_.substr(begin, end - begin))) {
      if (const std::size_t bare = mask_bare_value(p); bare != npos) return replace_rule(bare);
    }
    return replace_rule(valued);
  }
  if (quoted_name) return npos;
  // Glued to its value (PASSWORD'x') only where the name starts a word of
  // the statement: in 'sf-secret' the quote after "secret" closes the text.
  const bool glued = at(end) == '\'' || at(end) == '"' || at(end) == '$' || at(end) == '`';
  if (glued && !(before == '\0' || is_blank(before) || before == '(' || before == ',' || before == ';')) return npos;
  // A quote glued to the name may close a text that ends in it ("my
  // secret"), so only a literal that closes is its value.
  const std::size_t value_end = mask_value(end, glued);
  if (value_end != npos) return replace_rule(value_end);
  // Cypher: SET PASSWORD FROM 'old' TO 'new'.
  for (Reading reading : kReadings) {
    if (!upper_is(previous_word(begin), "SET")) break;
    const std::size_t from = after_word(end, reading, "FROM");
    if (from == npos) continue;
    std::size_t old_end = mask_value(from);
    if (old_end == npos) {
      // The old password as a parameter: FROM $old.
      const std::size_t param = gap(from, reading);
      if (at(param) != '$' || !is_ident(at(param + 1))) continue;
      old_end = param + 1 + word_at(param + 1).size();
    }
    const std::size_t to = after_word(old_end, reading, "TO");
    if (to != npos) mask_value_or_expression(to);
  }
  if (const std::size_t f = after_word(end, Reading::standard, "FOR"); f != npos) {
    // The account is a few quoted or bare parts; its "=" comes soon.
    const std::size_t stop = std::min(n_, f + 256);
    for (std::size_t q = f; q < stop; ++q) {
      if (s_[q] == ';' || s_[q] == '\n') break;
      if (s_[q] == '\'' || s_[q] == '"' || s_[q] == '`') {
        const std::size_t close = s_.find(s_[q], q + 1);
        if (close == npos || close >= stop) break;
        q = close;
      } else if (s_[q] == '=') {
        return replace_rule(mask_value_or_expression(q + 1));
      }
    }
  }
  // A call in a secret's place: SECRET UPPER('x'); not the name of what a
  // statement makes (CREATE SECRET s3 (TYPE s3 ...)).
  if (const std::size_t call = gap(end, Reading::standard); is_ident(at(call))) {
    std::size_t e = call;
    while (e < n_ && e - call <= 64 && is_ident(s_[e])) ++e;
    bool named = false;
    for (std::string_view verb : {"CREATE", "REPLACE", "EXISTS", "ALTER", "DROP", "PERSISTENT", "TEMPORARY", "TEMP"}) {
      named = named || upper_is(previous_word(begin), verb);
    }
    if (!named && at(e) == '(') return mask_value_or_expression(end);
  }
  // An account's PASSWORD takes a bare word or an expression too: ALTER ROLE
  // r PASSWORD pw, which the server echoes in its refusal.
  const bool password_word = upper_is(word_at(begin), "PASSWORD") || upper_is(word_at(begin), "PASSWD") ||
                             slip_of(word_at(begin), "PASSWORD") ||
                             loose_keyword_at(begin, word_at(begin), "PASSWORD");
  if (password_word && before != '@' && before != '.' && credential_clause(begin)) {
    std::size_t value_end = npos;
    for (Reading reading : kReadings) {
      value_end = std::min(value_end, mask_expression(end, reading, true));
      value_end = std::min(value_end, mask_after_stray_words(end, reading));
    }
    return value_end;
  }
  return npos;
}

// A statement built from a literal that ends at the credential's keyword,
// the credential joined on after it: 'ALTER ROLE u PASSWORD ' ||
// quote_literal('pw'), CONCAT('... IDENTIFIED BY ', 'pw'), '... PASSWORD =
// ''' + @pw + ''''. Masks what is joined on; where it ends, or npos when no
// literal closes right after the keyword (p is just past it).
std::size_t Scanner::joined_after_keyword(std::size_t p) {
  while (p < n_ && is_space_or_tab(s_[p])) ++p;
  // 'password: ' || 'pw' as 'password=' || 'pw'.
  if (at(p) == '=' || (at(p) == ':' && at(p + 1) != ':' && at(p + 1) != '=')) {
    ++p;
    while (p < n_ && is_space_or_tab(s_[p])) ++p;
  }
  std::size_t close = p;
  char quote = at(p);
  // The value's own opening quote written inside the literal: '' or \'.
  if (quote == '\\' && (at(p + 1) == '\'' || at(p + 1) == '"') && at(p + 2) == at(p + 1)) {
    quote = at(p + 1);
    close = p + 2;
  } else if ((quote == '\'' || quote == '"') && at(p + 1) == quote && at(p + 2) == quote) {
    close = p + 2;
  }
  if (quote != '\'' && quote != '"') return npos;
  std::size_t nearest = npos;
  for (Reading reading : kReadings) {
    std::size_t q = gap(close + 1, reading);
    if (at(q) == '|' && at(q + 1) == '|') {
      q += 2;
    } else if (at(q) == '+' || at(q) == ',') {
      q += 1;
    } else if (q == close + 1 || (at(q) != '\'' && at(q) != '"')) {
      // Only a literal after blanks is joined to it ('a' 'b' in MySQL, and
      // across a line in PostgreSQL); glued on, the quote is an escape.
      continue;
    }
    // The value's own quote joined on first: CONCAT('... BY ', CHAR(39), 'pw', CHAR(39)).
    for (int quotes = 0; quotes < 2; ++quotes) {
      const std::size_t piece_end = quote_piece_end(gap(q, reading), reading);
      if (piece_end == npos) break;
      const std::size_t r = gap(piece_end, reading);
      if (at(r) == '|' && at(r + 1) == '|') {
        q = r + 2;
      } else if (at(r) == '+' || at(r) == ',') {
        q = r + 1;
      } else {
        break;
      }
    }
    const std::size_t value_end = mask_expression(q, reading, true);
    if (value_end != npos && p > 0) row_source_literals(s_.rfind('\'', p - 1), q, value_end);
    nearest = std::min(nearest, value_end == npos ? q : value_end);
  }
  return nearest;
}

// Past a piece at p that spells a lone quote, the one a built statement
// opens its value with: CHAR(39), CHR(39), CHAR(39 USING utf8mb4), 0x27,
// X'27', "'", '''', '\''; npos for any other.
std::size_t Scanner::quote_piece_end(std::size_t p, Reading reading) {
  const auto quote_byte = [](std::string_view hex) {
    return sql_text::iequals(hex, "0X27") || sql_text::iequals(hex, "0X22") || sql_text::iequals(hex, "0X60");
  };
  const auto quote_code = [&](std::string_view code) {
    return code == "39" || code == "34" || code == "96" || quote_byte(code);
  };
  const std::string_view name = word_at(p);
  if (quote_byte(name)) return p + name.size();
  if (upper_is(name, "CHAR") || upper_is(name, "CHR")) {
    std::size_t r = gap(p + name.size(), reading);
    if (at(r) != '(') return npos;
    r = gap(r + 1, reading);
    const std::string_view code = word_at(r);
    if (!quote_code(code)) return npos;
    r = gap(r + code.size(), reading);
    if (upper_is(word_at(r), "USING")) {
      r = gap(r + 5, reading);
      const std::string_view charset = word_at(r);
      if (charset.empty()) return npos;
      r = gap(r + charset.size(), reading);
    }
    return at(r) == ')' ? r + 1 : npos;
  }
  const std::optional<Literal> found = literal(p, reading);
  if (!found) return npos;
  const std::string_view body = s_.substr(found->body_begin, found->body_end - found->body_begin);
  const char quote = s_[found->body_begin - 1];
  const bool prefixed = found->begin + 1 != found->body_begin;
  if (prefixed) {
    // X'27', the byte written in hexadecimal.
    const bool hex = found->begin + 2 == found->body_begin && (at(found->begin) == 'X' || at(found->begin) == 'x');
    return hex && quote_byte("0x" + std::string(body)) ? found->end : npos;
  }
  const bool lone = body.size() == 1 && (body[0] == '\'' || body[0] == '"' || body[0] == '`') && body[0] != quote;
  const bool doubled = body.size() == 2 && body[0] == quote && body[1] == quote;
  const bool escaped = reading == Reading::backslash && body.size() == 2 && body[0] == '\\' &&
                       (body[1] == '\'' || body[1] == '"' || body[1] == '`');
  return lone || doubled || escaped ? found->end : npos;
}

// A credential joined on as a column or a variable (quote_literal(x)) takes
// its value from what the statement reads rows from: FROM unnest(ARRAY['pw'])
// x, (VALUES ('pw')), a CTE, LATERAL, JSON_TABLE. Masks the literals of the
// FROM clause after the value and those of a WITH before `head` (where the
// credential's piece or call starts), when the value [begin, end) holds no
// literal; a WHERE's or ORDER BY's are no row's value.
void Scanner::row_source_literals(std::size_t head, std::size_t begin, std::size_t end) {
  if (head == npos || head >= begin || s_.substr(begin, end - begin).find_first_of("'\"") != npos) return;
  // The statement may start a line of prose that quotes it.
  const auto [statement, line] = statement_and_line_start(head);
  const std::size_t stop = std::min(n_, s_.find(';', end));
  for (Reading reading : kReadings) {
    const auto [from, to] = from_clause(end, stop, reading);
    if (from < to) mask_range_literals(from, to, reading, true);
    for (std::size_t start : {statement, line}) {
      if (head > start && upper_is(word_at(gap(start, reading)), "WITH")) mask_range_literals(start, head, reading, true);
    }
  }
}

// Where the FROM clause of the query that [begin, end) stands in holds its
// sources: from past FROM to the first clause after it (WHERE, GROUP BY,
// ORDER BY, ...) or the query's end, read past literals, comments and
// brackets; empty when no FROM follows.
std::pair<std::size_t, std::size_t> Scanner::from_clause(std::size_t begin, std::size_t end, Reading reading) {
  static constexpr std::string_view kAfterSources[] = {"WHERE",     "GROUP",  "HAVING", "ORDER",   "LIMIT",
                                                       "UNION",     "EXCEPT", "WINDOW", "QUALIFY", "OFFSET",
                                                       "INTERSECT", "FETCH",  "RETURNING"};
  std::size_t from = npos;
  int depth = 0;
  std::size_t p = begin;
  while (p < end) {
    if (!tick()) return {npos, npos};
    const char c = s_[p];
    const bool word_start = is_ident(c) && (p == 0 || !is_ident(s_[p - 1]));
    if (c == '\'' || c == '"' || c == '$' || c == '`' || word_start) {
      std::size_t open_body = npos;
      if (const std::optional<Literal> found = literal(p, reading, &open_body)) {
        p = found->end;
        continue;
      }
      // A literal that does not close holds the rest.
      if (open_body != npos) return {from, from == npos ? npos : n_};
      if (word_start) {
        const std::string_view word = word_at(p);
        if (depth == 0 && from == npos && upper_is(word, "FROM")) {
          from = p + word.size();
        } else if (depth == 0 && from != npos &&
                   std::any_of(std::begin(kAfterSources), std::end(kAfterSources),
                               [&](std::string_view clause) { return upper_is(word, clause); })) {
          return {from, p};
        }
        p += std::max<std::size_t>(word.size(), 1);
        continue;
      }
    }
    if (const std::size_t after = past_comment(p, reading); after > p) {
      p = after;
      continue;
    }
    if (c == '(' || c == '[') ++depth;
    // Before FROM, a bracket that closes is the call the value stands in
    // (or a query around it, whose FROM is read); after it, the bracket
    // the query stands in.
    if ((c == ')' || c == ']') && --depth < 0) {
      if (from != npos) return {from, p};
      depth = 0;
    }
    ++p;
  }
  return {from, from == npos ? npos : end};
}

// A secret's name quoted alone with its value joined on after it:
// 'PASSWORD' || ' ' || 'pw', CONCAT('password', ': ', 'pw'), 'pwd' + '=' +
// @pw. Literals of blanks, "=" and ":" between are separators and stay; a
// sentence joined on (CONCAT('password', ' reset link sent')) is no value.
// `open` is the name's opening quote, p just past its closing one. Masks
// the value; where it ends, or npos.
std::size_t Scanner::joined_after_quoted_name(std::size_t open, std::size_t p) {
  // A comma joins only among CONCAT's arguments.
  std::size_t call = open;
  while (call > 0 && is_blank(s_[call - 1])) --call;
  bool concat = false;
  if (call > 0 && s_[call - 1] == '(') {
    const std::string_view name = previous_word(call - 1);
    concat = upper_is(name, "CONCAT");
  }
  std::size_t nearest = npos;
  for (Reading reading : kReadings) {
    std::size_t q = p;
    for (int pieces = 0; pieces < 8; ++pieces) {
      q = gap(q, reading);
      if (at(q) == '|' && at(q + 1) == '|') {
        q += 2;
      } else if (at(q) == '+' || (concat && at(q) == ',')) {
        q += 1;
      } else {
        break;
      }
      q = gap(q, reading);
      if (const std::optional<Literal> piece = literal(q, reading, nullptr)) {
        const std::string_view body = s_.substr(piece->body_begin, piece->body_end - piece->body_begin);
        if (body.find_first_not_of(" \t=:") == std::string_view::npos) {
          q = piece->end;
          continue;
        }
        // A value quoted whole inside the piece (' "a b"', ' ''a b''') is
        // one value, blanks and all; other words with blanks are prose.
        const std::size_t lead = body.find_first_not_of(" \t=:");
        std::string_view quoted = body.substr(lead);
        while (!quoted.empty() && is_blank(quoted.back())) quoted.remove_suffix(1);
        const std::size_t mark = quoted.starts_with("''") ? 2 : quoted.starts_with('"') ? 1 : 0;
        if (mark != 0 && quoted.size() > 2 * mark && quoted.ends_with(quoted.substr(0, mark)) &&
            quoted.substr(mark, quoted.size() - 2 * mark).find(quoted.substr(0, mark)) == std::string_view::npos) {
          const std::size_t from = piece->body_begin + lead + mark;
          mask(from, from + quoted.size() - 2 * mark);
          nearest = std::min(nearest, piece->end);
          break;
        }
        if (body.find_first_of(" \t\r\n") != std::string_view::npos) break;
      }
      const std::size_t value_end = mask_expression(q, reading, false);
      if (value_end != npos) nearest = std::min(nearest, value_end);
      break;
    }
  }
  return nearest;
}

// A Redis password directive quoted with its value, the way a config line
// is stored: SET k "requirepass pw", 'masterauth pw'. As with AUTH in a
// value, only one bare word before the quote closes is a value; more words
// are a sentence ("requirepass is not set here"). `end` is past the
// directive's name. Masks the value; where it ends, or npos.
std::size_t Scanner::quoted_directive_value(std::size_t end) {
  const std::size_t close = stretch_close(end - 1, line_end(end));
  if (close == npos || !is_space_or_tab(at(end))) return npos;
  std::size_t value = end;
  while (value < close && is_space_or_tab(s_[value])) ++value;
  // A value quoted inside the quoted line ("requirepass \"a b\"", 'masterauth
  // "a b"', 'requirepass ''a b''') is one value, blanks and all.
  std::size_t mark = 0;
  if (value + 1 == close && s_[value] == '\\') {
    // The stretch read without backslash escapes closes at the value's own
    // escaped quote: the line's quote is the one after the value's close.
    const std::string_view escaped = s_.substr(value, 2);
    const std::size_t shut = s_.substr(0, line_end(end)).find(escaped, value + 2);
    if (shut == npos) return npos;
    std::size_t rest = shut + 2;
    while (rest < n_ && is_space_or_tab(s_[rest])) ++rest;
    if (at(rest) != s_[close] || shut == value + 2) return npos;
    mask(value + 2, shut);
    return shut + 2;
  }
  if (value + 1 < close && s_[value] == '\\' && (s_[value + 1] == '"' || s_[value + 1] == '\'')) {
    mark = 2;
  } else if (value < close && (s_[value] == '"' || s_[value] == '\'')) {
    mark = value + 1 < close && s_[value + 1] == s_[value] ? 2 : 1;
  }
  if (mark != 0) {
    const std::size_t shut = s_.substr(0, close).find(s_.substr(value, mark), value + mark);
    if (shut != npos) {
      std::size_t rest = shut + mark;
      while (rest < close && is_space_or_tab(s_[rest])) ++rest;
      if (rest == close && shut > value + mark) {
        mask(value + mark, shut);
        return shut + mark;
      }
    }
  }
  std::size_t value_end = value;
  while (value_end < close && !is_blank(s_[value_end])) ++value_end;
  std::size_t rest = value_end;
  while (rest < close && is_space_or_tab(s_[rest])) ++rest;
  if (value_end == value || rest != close) return npos;
  mask(value, value_end);
  return value_end;
}

// INSERT INTO t (name, password) VALUES ('bob', 'pw'), (…): the value at
// a secret column's place in each row, as SET password = 'pw' masks it.
// `end` is past INSERT; the scan goes on after it either way.
void Scanner::insert_rule(std::size_t end) {
  constexpr Reading kStandard = Reading::standard;
  std::size_t p = end;
  // MySQL's INSERT IGNORE, REPLACE LOW_PRIORITY INTO.
  for (std::string_view modifier : {"LOW_PRIORITY", "DELAYED", "HIGH_PRIORITY", "IGNORE"}) {
    if (const std::size_t after = after_word(p, kStandard, modifier); after != npos) p = after;
  }
  if (const std::size_t into = after_word(p, kStandard, "INTO"); into != npos) p = into;
  p = gap(p, kStandard);
  // The table's name, maybe qualified and quoted.
  for (std::size_t parts = 0; parts < 4; ++parts) {
    if (at(p) == '"' || at(p) == '`' || at(p) == '[') {
      const char close = at(p) == '[' ? ']' : at(p);
      const std::size_t shut = s_.find(close, p + 1);
      if (shut == npos || shut - p > 256) return;
      p = shut + 1;
    } else {
      const std::string_view name = word_at(p);
      if (name.empty()) return;
      p += name.size();
    }
    if (at(p) != '.') break;
    ++p;
  }
  // PostgreSQL's INSERT INTO t AS alias (...).
  if (const std::size_t as = after_word(p, kStandard, "AS"); as != npos) {
    p = gap(as, kStandard);
    p += word_at(p).size();
  }
  p = gap(p, kStandard);
  if (at(p) != '(') return;
  std::vector<std::size_t> secret;
  const std::vector<Arg> columns = arguments(p, kStandard);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    std::string_view column = s_.substr(columns[i].begin, columns[i].end - columns[i].begin);
    while (!column.empty() && is_blank(column.back())) column.remove_suffix(1);
    if (column.size() >= 2 && (column.front() == '"' || column.front() == '`' || column.front() == '[')) {
      column = column.substr(1, column.size() - 2);
    }
    if (credential_name(column, false)) secret.push_back(i);
  }
  // A column list cut short (a text masked from a keyword on) has no rows.
  if (secret.empty() || columns.empty() || columns.back().end >= n_) return;
  std::size_t rows_at = columns.back().end + 1;
  // OVERRIDING SYSTEM VALUE before the rows.
  if (const std::size_t overriding = after_word(rows_at, kStandard, "OVERRIDING");
      overriding != npos) {
    const std::size_t who = gap(overriding, kStandard);
    const std::size_t value = after_word(who + word_at(who).size(), kStandard, "VALUE");
    if (value != npos) rows_at = value;
  }
  if (const std::size_t select = after_word(rows_at, kStandard, "SELECT"); select != npos) {
    // INSERT ... SELECT 1, 'x': the select list in the columns' order.
    for (Reading reading : kReadings) {
      const std::vector<Arg> values = select_list(select, reading);
      for (std::size_t i : secret) {
        if (i < values.size()) mask_range_literals(values[i].begin, values[i].end, reading, true);
      }
    }
    return;
  }
  std::size_t row = after_word(rows_at, kStandard, "VALUES");
  if (row == npos) row = after_word(rows_at, kStandard, "VALUE");
  if (row == npos) return;
  for (std::size_t rows = 0; rows < 1024; ++rows) {
    row = gap(row, kStandard);
    if (at(row) != '(') return;
    std::size_t row_end = npos;
    for (Reading reading : kReadings) {
      const std::vector<Arg> values = arguments(row, reading);
      if (values.empty()) continue;
      for (std::size_t i : secret) {
        if (i < values.size()) mask_range_literals(values[i].begin, values[i].end, reading, true);
      }
      row_end = std::min(row_end, values.back().end + 1);
    }
    if (row_end == npos || row_end >= n_) return;
    row = gap(row_end, kStandard);
    if (at(row) != ',') return;
    ++row;
  }
}

// The items of the select list that starts at p (past SELECT [DISTINCT]):
// up to FROM, a later clause or the statement's end, at most 64.
std::vector<Scanner::Arg> Scanner::select_list(std::size_t p, Reading reading) {
  if (const std::size_t distinct = after_word(p, reading, "DISTINCT"); distinct != npos)
    p = distinct;
  if (const std::size_t all = after_word(p, reading, "ALL"); all != npos) p = all;
  std::vector<Arg> items;
  std::size_t begin = gap(p, reading);
  std::size_t depth = 0;
  p = begin;
  while (p < n_ && items.size() < 64) {
    if (!tick()) return {};
    const char c = s_[p];
    Literal found;
    const QueryStep step = query_step(p, reading, found);
    if (step == QueryStep::unclosed) break;
    if (step != QueryStep::none) continue;
    if (is_ident(c) && !is_ident(s_[p - 1])) {
      const std::string_view word = word_at(p);
      bool ends = false;
      for (std::string_view clause : {"FROM", "WHERE", "GROUP", "HAVING", "ORDER", "LIMIT", "UNION",
                                      "INTERSECT", "EXCEPT", "ON", "RETURNING", "INTO", "WINDOW"}) {
        ends = ends || (depth == 0 && upper_is(word, clause));
      }
      if (ends) break;
      p += std::max<std::size_t>(word.size(), 1);
      continue;
    }
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth == 0) break;
      --depth;
    } else if (c == ';' && depth == 0) {
      break;
    } else if (c == ',' && depth == 0) {
      items.push_back({begin, p});
      begin = gap(p + 1, reading);
      p = begin;
      continue;
    }
    ++p;
  }
  if (p > begin) items.push_back({begin, p});
  return items;
}

// SET (name, password) = ('bob', 'pw') or = ROW(...): the value at a
// secret column's place, as SET password = 'pw' masks it; a query's row
// is no literal written. `open` is the column list's "(".
void Scanner::row_assignment(std::size_t open) {
  constexpr Reading kStandard = Reading::standard;
  const std::vector<Arg> columns = arguments(open, kStandard);
  std::vector<std::size_t> secret;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    std::string_view column = s_.substr(columns[i].begin, columns[i].end - columns[i].begin);
    while (!column.empty() && is_blank(column.back())) column.remove_suffix(1);
    if (column.size() >= 2 && (column.front() == '"' || column.front() == '`')) column = column.substr(1, column.size() - 2);
    if (credential_name(column, false)) secret.push_back(i);
  }
  if (secret.empty() || columns.back().end >= n_) return;
  std::size_t q = gap(columns.back().end + 1, kStandard);
  if (at(q) != '=') return;
  q = gap(q + 1, kStandard);
  if (const std::size_t row = after_word(q, kStandard, "ROW"); row != npos) q = gap(row, kStandard);
  if (at(q) != '(') return;
  const std::string_view first = word_at(gap(q + 1, kStandard));
  if (upper_is(first, "SELECT") || upper_is(first, "WITH") || upper_is(first, "VALUES")) return;
  for (Reading reading : kReadings) {
    const std::vector<Arg> values = arguments(q, reading);
    for (std::size_t i : secret) {
      if (i < values.size()) mask_range_literals(values[i].begin, values[i].end, reading, true);
    }
  }
}

// MySQL's ... 'new' REPLACE 'old', Oracle's ... new REPLACE old.
std::size_t Scanner::replace_rule(std::size_t value_end) {
  if (value_end == npos) return npos;
  const std::size_t replace = after_word(value_end, Reading::standard, "REPLACE");
  if (replace == npos) return value_end;
  const std::size_t old_end = mask_value_or_word(replace);
  return old_end == npos ? value_end : old_end;
}

// IDENTIFIED BY 'x' | x | VALUES 'hash' | PASSWORD 'hash', and IDENTIFIED
// WITH|VIA plugin BY|AS|USING 'x' [OR plugin USING|AS 'y' ...]; comments may
// stand between any two words.
std::size_t Scanner::identified_rule(std::size_t end) {
  std::size_t nearest = npos;
  for (Reading reading : kReadings) {
    const std::size_t q = gap(end, reading);
    const std::string_view word = word_at(q);
    std::size_t done = npos;
    // The keyword's BY in the next piece: CONCAT('... IDENTIFIED ', 'BY ', QUOTE('pw')).
    if (word.empty() && (at(q) == '\'' || at(q) == '"')) {
      std::size_t r = gap(q + 1, reading);
      if (at(r) == '|' && at(r + 1) == '|') {
        r = gap(r + 2, reading);
      } else if (at(r) == ',' || at(r) == '+') {
        r = gap(r + 1, reading);
      } else {
        r = npos;
      }
      if (r != npos && at(r) == at(q)) {
        std::size_t by = r + 1;
        while (by < n_ && is_space_or_tab(s_[by])) ++by;
        if (upper_is(word_at(by), "BY")) {
          if (const std::size_t joined = joined_after_keyword(by + 2); joined != npos) {
            nearest = std::min(nearest, joined);
            continue;
          }
        }
      }
    }
    // A slip of BY (BYY, BU) is read as BY: what follows is the credential.
    const bool by = upper_is(word, "BY") ||
                    (!word.empty() && word.size() <= 3 && slip_of(word, "BY") && !upper_is(word, "AS") &&
                     !upper_is(word, "VIA"));
    if (by) {
      if (const std::size_t joined = joined_after_keyword(q + word.size()); joined != npos) {
        nearest = std::min(nearest, joined);
        continue;
      }
      const std::size_t value = gap(q + word.size(), reading);
      const std::string_view next = word_at(value);
      if (upper_is(next, "VALUES")) {
        done = mask_value(value + next.size());
      } else if (upper_is(next, "PASSWORD")) {
        done = value;  // the key rule masks PASSWORD 'hash'
        // Where no other rule reads it, BY PASSWORD before any value is a
        // stray word.
        if (const std::size_t stray = mask_after_stray_words(value, reading); stray != npos) done = stray;
      } else if (upper_is(next, "RANDOM") || upper_is(next, "EXTERNAL") || upper_is(next, "KEY")) {
        done = value + next.size();
        if (const std::size_t stray = mask_after_stray_words(value, reading); stray != npos) done = stray;
      } else if (prose_determiner(next) && is_blank(at(value + next.size()))) {
        // "rows identified by the order id": a sentence, not a credential.
      } else {
        std::size_t value_end = mask_value(value);
        if (value_end == npos) {
          value_end = mask_expression(value, reading, true);
          if (const std::size_t stray = mask_after_stray_words(value, reading); stray != npos) value_end = stray;
        }
        done = replace_rule(value_end);
        // Oracle keystores: IDENTIFIED BY old SET new.
        if (const std::size_t set = done == npos ? npos : after_word(done, reading, "SET"); set != npos) {
          const std::size_t new_end = mask_value_or_word(set);
          if (new_end != npos) done = new_end;
        }
        // ClickHouse: IDENTIFIED BY 'a', plugin BY 'b'.
        if (const std::size_t comma = done == npos ? npos : gap(done, reading); at(comma) == ',') {
          const std::size_t more = plugin_chain(comma + 1, reading);
          if (more != npos) done = more;
        }
      }
    } else if (upper_is(word, "WITH") || upper_is(word, "VIA") || method_slip(word)) {
      done = plugin_chain(q + word.size(), reading);
    }
    nearest = std::min(nearest, done);
  }
  return nearest;
}

// IDENTIFIED, or a slip of it, run together with the word after it, with
// or without "_" (IDENTIFIEDBY, IDENTIFIED_BY, IDENTIFEDWITH), when slips
// are read: read as the two words. Where the value ends, or npos.
std::size_t Scanner::joined_identified(std::size_t begin, std::size_t end) {
  if (!slips_) return npos;
  // A column of that name being set or compared (identifiedby = 'x').
  std::size_t next = end;
  while (next < n_ && is_blank(s_[next])) ++next;
  if (at(next) == '=') return npos;
  const std::string_view word = s_.substr(begin, end - begin);
  for (std::size_t head = 9; head <= 11 && head + 1 < word.size(); ++head) {
    if (!one_slip_from(word.substr(0, head), "IDENTIFIED")) continue;
    const std::size_t rest = begin + head + (word[head] == '_' ? 1 : 0);
    if (rest >= end) continue;
    if (const std::size_t done = identified_rule(rest); done != npos) return done;
  }
  return npos;
}

// The methods of IDENTIFIED WITH|VIA: plugin [BY|AS|USING value], joined by
// OR (MariaDB) or by commas (ClickHouse); a method may come without a value.
std::size_t Scanner::plugin_chain(std::size_t p, Reading reading) {
  std::size_t done = npos;
  for (int plugins = 0; plugins < 16; ++plugins) {
    std::size_t q = gap(p, reading);
    if (const std::optional<Literal> name = literal(q, reading)) {
      q = name->end;
    } else if (at(q) == '`') {
      const std::size_t close = s_.find('`', q + 1);
      if (close == npos) return done;
      q = close + 1;
    } else {
      const std::string_view name_word = word_at(q);
      if (name_word.empty()) return done;
      // ClickHouse: IDENTIFIED BY 'a', BY 'b'.
      if (!upper_is(name_word, "BY")) q += name_word.size();
    }
    q = gap(q, reading);
    const std::string_view how = word_at(q);
    if (upper_is(how, "OR")) {
      p = q + how.size();
      continue;
    }
    if (at(q) == ',') {
      p = q + 1;
      continue;
    }
    if (!(upper_is(how, "BY") || upper_is(how, "AS") || upper_is(how, "USING") || value_word_slip(how))) return done;
    q += how.size();
    const std::size_t value = gap(q, reading);
    if (upper_is(word_at(value), "PASSWORD")) return value;  // the function rule masks it
    const std::size_t value_end = mask_value_or_expression(value);
    if (value_end == npos) return done;
    done = replace_rule(value_end);
    const std::size_t next = after_word(done, reading, "OR");
    if (next != npos) {
      p = next;
      continue;
    }
    const std::size_t comma = gap(done, reading);
    if (at(comma) != ',') return done;
    p = comma + 1;
  }
  return done;
}

// The lower-case, qualified name of the call whose last word starts at
// `begin` (db.auth, dbms_cloud.create_credential).
std::string Scanner::call_name(std::size_t begin) const {
  std::size_t from = begin;
  while (from > 0 && begin - from < 96 && (is_ident(s_[from - 1]) || s_[from - 1] == '.')) --from;
  std::size_t to = begin;
  while (to < n_ && is_ident(s_[to])) ++to;
  std::string name(s_.substr(from, to - from));
  for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return name;
}

// name(args) with secret arguments; also the password procedures called
// with brackets ({call sp_addlogin(...)}).
std::size_t Scanner::function_rule(std::string_view name, std::size_t open) {
  const FunctionRule* rule = nullptr;
  for (const FunctionRule& candidate : kFunctions) {
    const std::string_view entry = candidate.name;
    if (!name.ends_with(entry)) continue;
    const bool whole = name.size() == entry.size() || entry.front() == '.' ||
                       name[name.size() - entry.size() - 1] == '.';
    if (whole && (rule == nullptr || entry.size() > rule->name.size())) rule = &candidate;
  }
  FunctionRule procedure{};
  if (rule == nullptr) {
    const std::string_view last = name.substr(name.rfind('.') + 1);
    for (const ProcedureRule& candidate : kProcedures) {
      if (upper_is(last, candidate.name)) procedure = {candidate.name, ArgRule::fixed, candidate.args};
    }
    if (procedure.name.empty()) return npos;
    rule = &procedure;
  }
  // Where one reading closes the call and another does not, the other has
  // read a quote of a literal as its end ('it\'s'): its literals that do not
  // close are no sign of the rest of the text being inside one.
  std::array<std::vector<Arg>, 2> readings_args;
  bool some_close = false;
  for (std::size_t r = 0; r < 2; ++r) {
    readings_args[r] = arguments(open, kReadings[r]);
    some_close = some_close || (!readings_args[r].empty() && readings_args[r].back().end < n_);
  }
  for (std::size_t r = 0; r < 2; ++r) {
    const Reading reading = kReadings[r];
    const std::vector<Arg>& args = readings_args[r];
    const bool closed_only = some_close && !args.empty() && args.back().end >= n_;
    const std::size_t count = args.size();
    auto text_of = [&](std::size_t i) {
      std::string_view text = s_.substr(args[i].begin, args[i].end - args[i].begin);
      while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
      if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"')) text = text.substr(1, text.size() - 2);
      return text;
    };
    std::vector<std::size_t> secret;
    switch (rule->rule) {
      case ArgRule::fixed:
        for (std::int8_t i : rule->args) {
          if (i >= 0) secret.push_back(static_cast<std::size_t>(i));
        }
        // MariaDB's ENCRYPT(pw[, salt]) hashes the password it is given
        // first, where Snowflake's ENCRYPT(value, passphrase) takes its
        // secret second: of two, which one is meant cannot be told.
        if (rule->name == "encrypt" && count == 1) secret = {0};
        if (rule->name == "encrypt" && count == 2) secret = {0, 1};
        break;
      case ArgRule::host_db:
        if (count == 4) secret = {3};
        if (count >= 5) secret = {3, 4};
        break;
      case ArgRule::remote:
        if (count >= 4) secret = {text_of(1).find('.') != npos ? 3u : 4u};
        break;
      case ArgRule::object:
      case ArgRule::cluster: {
        const std::size_t shift = rule->rule == ArgRule::cluster ? 1 : 0;
        if (count >= 3 + shift && !is_format_name(text_of(1 + shift))) {
          secret = {2 + shift};
          if (count >= 5 + shift && !is_format_name(text_of(3 + shift))) secret.push_back(3 + shift);
        }
        break;
      }
      case ArgRule::codec: {
        // PostgreSQL's encode and decode take a format; Oracle's DECODE
        // takes three or more values.
        if (count != 2) break;
        bool format = false;
        for (std::string_view f : {"BASE64", "BASE64URL", "BASE32HEX", "HEX", "ESCAPE"}) {
          format = format || upper_is(text_of(1), f);
        }
        if (!format) secret = {1};
        break;
      }
      case ArgRule::setting: {
        const std::string_view setting = count >= 2 ? text_of(0) : std::string_view();
        if (setting.size() > 64) break;  // no setting has a longer name
        const std::string upper = sql_text::ascii_upper(setting);
        bool named = is_secret_key(setting);
        for (std::string_view part : {"AUTH", "CREDENTIAL", "TOKEN", "SECRET", "PASS", "KEY"}) {
          named = named || upper.find(part) != std::string::npos;
        }
        if (named) secret = {1};
        break;
      }
      case ArgRule::custom:
        if (count >= 2 && credential_setting_name(text_of(0))) secret = {1};
        break;
      case ArgRule::builder:
        // A replace() or insert() of a column's value builds no statement.
        if ((rule->name == "replace" || rule->name == "insert") && count > 0 && at(args[0].begin) != '\'' &&
            at(args[0].begin) != '"') {
          break;
        }
        if (count >= 2 && holds_credential_word(text_of(0), slips_)) {
          // The account's name a placeholder before the keyword takes is
          // no secret (format('ALTER ROLE %I PASSWORD %L', 'bob', 'pw')).
          std::vector<std::string_view> written;
          for (std::size_t i = 1; i < count; ++i) written.push_back(s_.substr(args[i].begin, args[i].end - args[i].begin));
          const std::vector<bool> account = formatted_account_arguments(text_of(0), written);
          for (std::size_t i = 1; i < count; ++i) {
            if (!account[i - 1]) secret.push_back(i);
          }
        }
        break;
      case ArgRule::redis:
        redis_call(args, reading);
        break;
      case ArgRule::pairs:
        for (std::size_t i = 0; i + 1 < count; i += 2) {
          const char quote = at(args[i].begin);
          if ((quote == '\'' || quote == '"') && credential_name(text_of(i), false)) secret.push_back(i + 1);
        }
        // The standard's JSON_OBJECT(KEY 'k' VALUE v, 'k' VALUE v): a pair an argument.
        for (std::size_t i = 0; i < count; ++i) {
          std::size_t q = args[i].begin;
          if (const std::size_t key = after_word(q, reading, "KEY"); key != npos) q = gap(key, reading);
          const std::optional<Literal> key = literal(q, reading);
          if (!key || key->end >= args[i].end) continue;
          const std::size_t value = after_word(key->end, reading, "VALUE");
          if (value == npos || value >= args[i].end) continue;
          if (!credential_name(s_.substr(key->body_begin, key->body_end - key->body_begin), false)) continue;
          mask_range_literals(value, args[i].end, reading, closed_only);
        }
        break;
      case ArgRule::paths:
        for (std::size_t i = 1; i + 1 < count; i += 2) {
          if (at(args[i].begin) == '\'' && json_path_names_credential(text_of(i)))
            secret.push_back(i + 1);
        }
        break;
      case ArgRule::joined:
        for (std::size_t i = 0; i + 1 < count; ++i) {
          // concat_ws puts its separator between the keyword's piece and the
          // value: 'ALTER ROLE r PASWORD' ends right before the value.
          const bool separated =
              rule->name == "concat_ws" && i > 0 && account_statement(text_of(i)) &&
              ends_in_credential_keyword(s_.substr(args[i].begin, args[i].end - args[i].begin), slips_);
          if (!separated && (!holds_credential_word(text_of(i), slips_) || !ends_before_value(text_of(i)))) continue;
          for (std::size_t j = i + 1; j < count; ++j) {
            // A literal of quotes alone ('''') closes the value's quoting in
            // the statement built; masking it would hide what ran.
            const char quote = at(args[j].begin);
            const std::string_view body = text_of(j);
            if ((quote == '\'' || quote == '"') && !body.empty() &&
                body.find_first_not_of("'\"") == std::string_view::npos)
              continue;
            secret.push_back(j);
          }
          break;
        }
        break;
    }
    // PASSWORD(x), CONCAT(... IDENTIFIED BY ', QUOTE(x)): x's row source.
    const bool built = rule->rule == ArgRule::joined || rule->name == "password" || rule->name == "old_password";
    for (std::size_t i : secret) {
      if (i >= count) continue;
      mask_range_literals(args[i].begin, args[i].end, reading, closed_only);
      if (built) row_source_literals(open, args[i].begin, args[i].end);
    }
  }
  return npos;
}

// EXEC sp_addlogin 'name', 'password' and the other password procedures.
// An argument runs to the next comma outside brackets and literals (the end
// of the line or statement at the latest), so a credential in braces or a
// call ({Encrypt N'pw'}, CAST('pw' AS sysname)) is masked with its literals.
std::size_t Scanner::procedure_rule(const ProcedureRule& rule, std::size_t end) {
  std::size_t nearest = npos;
  for (Reading reading : kReadings) nearest = std::min(nearest, procedure_args(rule, end, reading));
  return nearest;
}

// The arguments of a password procedure as `reading` reads them.
std::size_t Scanner::procedure_args(const ProcedureRule& rule, std::size_t end, Reading reading) {
  std::size_t p = end;
  for (std::size_t index = 0; index < 16; ++index) {
    p = gap(p, reading);
    bool secret =
        static_cast<std::int8_t>(index) == rule.args[0] || static_cast<std::int8_t>(index) == rule.args[1];
    if (at(p) == '@') {
      // @name = value, a secret by its name.
      const std::string_view name = word_at(p + 1);
      const std::size_t equals = gap(p + 1 + name.size(), reading);
      if (name.empty() || at(equals) != '=') return npos;
      secret = is_secret_key(name) || (slips_ && credential_keyword(name)) || upper_is(name, rule.named[0]) ||
               upper_is(name, rule.named[1]);
      p = gap(equals + 1, reading);
    }
    std::size_t q = p;
    std::size_t depth = 0;
    bool holds_literal = false;
    while (q < n_) {
      if (!tick()) return n_;
      const char c = s_[q];
      const bool word_start = is_ident(c) && (q == 0 || !is_ident(s_[q - 1]));
      if (c == '\'' || c == '"' || c == '$' || c == '`' || word_start) {
        std::size_t open_body = npos;
        if (const std::optional<Literal> found = literal(q, reading, &open_body)) {
          holds_literal = true;
          q = found->end;
          continue;
        }
        if (open_body != npos) {
          if (secret) {
            mask_range_literals(p, q, reading);
            mask(open_body, n_);
          }
          return n_;
        }
        if (word_start) {
          while (q < n_ && is_ident(s_[q])) ++q;
          continue;
        }
      }
      if (c == '(' || c == '{' || c == '[') {
        ++depth;
      } else if (c == ')' || c == '}' || c == ']') {
        if (depth == 0) break;
        --depth;
      } else if (depth == 0 && (c == ',' || c == ';' || c == '\n')) {
        break;
      }
      ++q;
    }
    std::size_t arg_end = q;
    while (arg_end > p && is_blank(s_[arg_end - 1])) --arg_end;
    if (arg_end == p) return npos;
    if (secret) {
      if (holds_literal) {
        mask_range_literals(p, arg_end, reading);
      } else if (at(p) != '`' && !upper_is(s_.substr(p, arg_end - p), "NULL")) {
        // T-SQL takes a bare word as a text argument too.
        mask(p, arg_end);
      }
    }
    p = gap(arg_end, reading);
    if (at(p) != ',') return p;
    ++p;
  }
  return p;
}

// The encryption key a file: URI carries as a parameter
// (file:e.db?mode=rw&key=x, hexkey=, textkey=), in the file literal's body
// [begin, end): each value masked up to the next parameter or fragment.
void Scanner::uri_key_values(std::size_t begin, std::size_t end) {
  const std::string_view body = s_.substr(begin, end - begin);
  if (body.size() < 5 || !sql_text::iequals(body.substr(0, 5), "FILE:")) return;
  std::size_t at_param = body.find('?');
  while (at_param != std::string_view::npos) {
    const std::size_t name = at_param + 1;
    const std::size_t equals = body.find('=', name);
    const std::size_t next = body.find_first_of("&#", name);
    if (equals == std::string_view::npos || (next != std::string_view::npos && next < equals)) {
      at_param = next != std::string_view::npos && body[next] == '&' ? next : std::string_view::npos;
      continue;
    }
    const std::string_view key = body.substr(name, equals - name);
    const std::size_t value_end = next == std::string_view::npos ? body.size() : next;
    if ((sql_text::iequals(key, "KEY") || sql_text::iequals(key, "HEXKEY") || sql_text::iequals(key, "TEXTKEY")) &&
        value_end > equals + 1) {
      mask(begin + equals + 1, begin + value_end);
    }
    at_param = next != std::string_view::npos && body[next] == '&' ? next : std::string_view::npos;
  }
}

// SQLCipher: ATTACH [DATABASE] 'file' AS name KEY 'x' | "x" | x'hex'.
std::size_t Scanner::attach_rule(std::size_t end) {
  constexpr Reading kStandard = Reading::standard;
  std::size_t p = end;
  if (const std::size_t database = after_word(p, kStandard, "DATABASE"); database != npos) p = database;
  p = gap(p, kStandard);
  if (const std::optional<Literal> file = literal(p, kStandard)) {
    uri_key_values(file->body_begin, file->body_end);
    p = file->end;
  } else {
    const std::string_view file_word = word_at(p);
    if (file_word.empty()) return npos;
    p += file_word.size();
  }
  p = after_word(p, kStandard, "AS");
  if (p == npos) return npos;
  p = gap(p, kStandard);
  if (const std::optional<Literal> name = literal(p, kStandard)) {
    p = name->end;
  } else if (at(p) == '`' || at(p) == '[') {
    const std::size_t close = s_.substr(0, std::min(n_, p + 256)).find(at(p) == '`' ? '`' : ']', p + 1);
    if (close == npos) return npos;
    p = close + 1;
  } else {
    const std::string_view name_word = word_at(p);
    if (name_word.empty()) return npos;
    p += name_word.size();
  }
  std::size_t key = after_word(p, kStandard, "KEY");
  if (key == npos && slips_) {
    const std::size_t word = gap(p, kStandard);
    const std::string_view typed = word_at(word);
    if (!typed.empty() && slip_of(typed, "KEY")) key = word + typed.size();
  }
  return key == npos ? npos : mask_value_or_expression(key);
}

// A JSON key written with escapes ("pass\u0077ord": "x"), read as the
// name it stands for. Keys are short: at most 160 bytes are read.
std::size_t Scanner::escaped_key_rule(std::size_t open) {
  std::string name;
  bool escaped = false;
  std::size_t i = open + 1;
  for (; i < n_ && i - open < 160 && s_[i] != '"'; ++i) {
    if (!tick()) return npos;
    if (s_[i] != '\\') {
      name += s_[i];
      continue;
    }
    escaped = true;
    if (at(i + 1) != 'u') {
      name += at(i + 1);
      ++i;
      continue;
    }
    unsigned code = 0;
    for (std::size_t h = i + 2; h < i + 6; ++h) {
      const char c = at(h);
      const int digit = sql_text::is_digit(static_cast<unsigned char>(c)) ? c - '0'
                        : (c >= 'a' && c <= 'f')                          ? c - 'a' + 10
                        : (c >= 'A' && c <= 'F')                          ? c - 'A' + 10
                                                                          : -1;
      if (digit < 0) return npos;
      code = code * 16 + static_cast<unsigned>(digit);
    }
    name += code < 0x80 ? static_cast<char>(code) : '?';
    i += 5;
  }
  if (!escaped || at(i) != '"' || !is_secret_key(name)) return npos;
  std::size_t p = i + 1;
  while (p < n_ && is_blank(s_[p])) ++p;
  if (at(p) != ':') return npos;
  const std::size_t end = mask_value(p + 1);
  return end == npos ? p + 1 : end;
}

// SQLite encryption: PRAGMA [schema.]key|rekey|hexkey|hexrekey = 'x' or ('x').
std::size_t Scanner::pragma_rule(std::size_t end) {
  std::size_t p = gap(end, Reading::standard);
  std::string_view name = word_at(p);
  if (at(p + name.size()) == '.') {
    p += name.size() + 1;
    name = word_at(p);
  }
  bool key = false;
  for (std::string_view pragma : {"KEY", "REKEY", "HEXKEY", "HEXREKEY", "TEXTKEY", "TEXTREKEY"}) {
    key = key || upper_is(name, pragma) || slip_of(name, pragma);
  }
  if (!key) return npos;
  p = gap(p + name.size(), Reading::standard);
  if (at(p) != '=' && at(p) != '(') return npos;
  // SQLite takes a bare word as the value too: PRAGMA key=passphrase.
  return mask_value_expression_or_word(p + 1);
}

// SQL*Plus: CONN[ECT] user/password[@service] at the start of a line.
std::size_t Scanner::connect_rule(std::size_t begin, std::size_t end) {
  if (!starts_line(begin)) return npos;
  std::size_t p = end;
  if (!is_space_or_tab(at(p))) return npos;
  while (is_space_or_tab(at(p))) ++p;
  const std::size_t user = p;
  while (p < n_ && p - user < 128 && !is_blank(s_[p]) && s_[p] != '/' && s_[p] != '@') ++p;
  if (at(p) != '/' || p == user) return npos;
  ++p;
  if (at(p) == '"') return mask_value(p);
  // A password in single quotes may hold blanks: it runs to the service.
  const bool quoted = at(p) == '\'';
  const std::size_t secret = p;
  while (p < n_ && s_[p] != '\n' && (quoted || !is_blank(s_[p])) && s_[p] != '@' && s_[p] != ';') ++p;
  if (p > secret) mask(secret, p);
  return p;
}

// Whether only blanks stand before `begin` on its line (at most 64).
bool Scanner::starts_line(std::size_t begin) const {
  for (std::size_t b = begin; b > 0 && s_[b - 1] != '\n'; --b) {
    if (!is_blank(s_[b - 1]) || begin - b > 64) return false;
  }
  return true;
}

bool is_number(std::string_view word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return sql_text::is_digit(static_cast<unsigned char>(c)); });
}

// Whether a line that starts with `command`, `first`, `second` is that Redis
// command: ACL SETUSER, CONFIG SET, HELLO 3, MIGRATE host 6379, SENTINEL SET
// or SENTINEL CONFIG SET. With `slips`, SETUSER misspelt too.
// CONFIG's SET, misspelt too when slips are read (SETT).
bool config_set_word(std::string_view word, bool slips) {
  return upper_is(word, "SET") || (slips && one_slip_from(word, "SET"));
}

bool redis_form(std::string_view command, std::string_view first, std::string_view second, bool slips) {
  if (command == "AUTH" || command == "HSET" || command == "XADD" || command == "MSET" ||
      command == "SETEX" || command == "SET" || command == "SETRANGE" || command == "APPEND") {
    return true;
  }
  if (command == "ACL") return upper_is(first, "SETUSER") || (slips && one_slip_from(first, "SETUSER"));
  if (command == "CONFIG") return config_set_word(first, slips);
  if (command == "HELLO") return is_number(first);
  if (command == "MIGRATE") return is_number(second);
  return upper_is(first, "SET") || (upper_is(first, "CONFIG") && upper_is(second, "SET"));
}

// Redis: ACL SETUSER u >pw <pw #hash !hash, CONFIG SET requirepass|masterauth
// x, HELLO 3 AUTH u x, MIGRATE ... AUTH x | AUTH2 u x, SENTINEL SET m
// auth-pass x, SENTINEL CONFIG SET sentinel-pass x. The words of one line.
// Where the quoted stretch holding `begin` ('', "", ``, $tag$ or /* */)
// closes before `stop`; npos outside one or when it runs past `stop`. A
// quote glued to a word (didn't) opens nothing, as in prose. The text is
// read once, from its start, as the scan asks about later and later words.
std::size_t Scanner::stretch_close(std::size_t begin, std::size_t stop) {
  // Past `begin` only in a line comment or a dollar quote's tag.
  if (begin < stretch_at_) return npos;
  std::size_t p = stretch_at_;
  std::string_view& closer = stretch_closer_;
  // 0: no closer at q; 1: a doubled quote, one quote of the text; 2: the closer.
  auto closer_at = [&](std::size_t q) {
    if (s_.compare(q, closer.size(), closer) != 0) return 0;
    return closer.size() == 1 && closer[0] != '`' && at(q + 1) == closer[0] ? 1 : 2;
  };
  while (p < begin) {
    if (!tick()) return npos;
    const char c = s_[p];
    const bool glued = p > 1 && is_ident(s_[p - 1]) && is_ident(s_[p - 2]);
    // A dollar-quoted body is the code of a function or DO block: its
    // literals are stretches of their own.
    if (!closer.empty() && closer[0] == '$' && (c == '\'' || c == '"') && !glued) {
      stretch_outer_ = {closer, stretch_open_};
      closer = s_.substr(p, 1);
      stretch_open_ = p++;
      continue;
    }
    if (!closer.empty()) {
      const int found = closer_at(p);
      p += found == 0 ? 1 : found == 1 ? 2 : closer.size();
      if (found == 2) {
        std::tie(closer, stretch_open_) = stretch_outer_;
        stretch_outer_ = {};
      }
      continue;
    }
    if ((c == '\'' || c == '"' || c == '`') && !glued) {
      closer = s_.substr(p, 1);
      stretch_open_ = p;
    } else if (c == '/' && at(p + 1) == '*') {
      closer = "*/";
      stretch_open_ = p++;
    } else if (c == '-' && at(p + 1) == '-') {
      p = line_end(p) - 1;
    } else if (c == '$') {
      std::size_t e = p + 1;
      if (!sql_text::is_digit(static_cast<unsigned char>(at(e)))) {
        while (e < n_ && is_ident(s_[e])) ++e;
      }
      if (at(e) == '$') {
        closer = s_.substr(p, e + 1 - p);
        stretch_open_ = p;
        p = e;
      }
    }
    ++p;
  }
  stretch_at_ = p;
  if (closer.empty() || p > begin) return npos;
  // Words of one stretch and line share its close: each is looked for once.
  if (close_cache_[0] == stretch_open_ && close_cache_[1] == stop && close_cache_[2] > begin) return close_cache_[2];
  std::size_t close = npos;
  for (std::size_t q = begin; q < stop && close == npos; ++q) {
    if (!tick()) return npos;
    const int found = closer_at(q);
    if (found == 2) close = q;
    if (found == 1) ++q;
  }
  close_cache_ = {stretch_open_, stop, close};
  return close;
}

std::size_t Scanner::redis_rule(std::string_view command, std::size_t begin, std::size_t end) {
  std::vector<RedisWord> words;
  std::size_t stop = line_end(end);
  // A command quoted in a literal, a name or a comment ends where that
  // closes: the closing quote is no part of its last word. There more bare
  // words than AUTH takes are a sentence, whatever its case.
  char enclosing = 0;
  if (const std::size_t close = stretch_close(begin, stop); close != npos) {
    stop = close;
    auth_in_capitals_ = false;
    if (stretch_closer_.size() == 1 && (stretch_closer_[0] == '\'' || stretch_closer_[0] == '"')) {
      enclosing = stretch_closer_[0];
    }
  }
  std::size_t p = end;
  for (;;) {
    while (p < stop && (is_space_or_tab(s_[p]) || s_[p] == '\r')) ++p;
    if (p >= stop) break;
    RedisWord w{p, p, p, p};
    const char quote = s_[p];
    // An argument quoted inside the quotes around the command ('CONFIG SET
    // requirepass ''a b''', "SET k \"a b\""): its quote is written doubled
    // or escaped, and its words are one argument.
    const bool inner = enclosing != 0 && p + 1 < stop && s_[p + 1] == enclosing && (quote == enclosing || quote == '\\');
    if (inner) {
      const std::string_view mark = s_.substr(p, 2);
      std::size_t i = s_.substr(0, stop).find(mark, p + 2);
      if (i == npos) i = stop;
      w.body_begin = p + 2;
      w.body_end = i;
      w.end = std::min(stop, i + 2);
    } else if (quote == '"' || quote == '\'') {
      std::size_t i = p + 1;
      while (i < stop && s_[i] != quote) i += (quote == '"' && s_[i] == '\\') ? 2 : 1;
      i = std::min(i, stop);
      w.body_begin = p + 1;
      w.body_end = i;
      w.end = std::min(stop, i + 1);
    } else {
      std::size_t i = p;
      while (i < stop && !is_blank(s_[i])) ++i;
      w.body_end = w.end = i;
    }
    if (!tick(w.end - p + 1)) return npos;
    if (!words.empty() && words.back().end == p) {
      // Glued to the word before, it is part of the same argument: 'it''s'.
      words.back().body_end = w.body_end;
      words.back().end = w.end;
      p = w.end;
      continue;
    }
    words.push_back(w);
    p = w.end;
    // The first two words tell a command from a word of other text; only a
    // command's line is read to its end (once: its words are not read again).
    if (words.size() == 2 && !redis_form(command, redis_text(words[0]), redis_text(words[1]), slips_)) return npos;
  }
  if (!redis_arguments(command, words)) return npos;
  return stop;
}

// Masks the secrets among the arguments of the Redis `command`; false when
// they are too few for it to be that command.
bool Scanner::redis_arguments(std::string_view command, const std::vector<RedisWord>& words) {
  if (words.size() < (command == "AUTH" ? 1u : 2u)) return false;
  auto text = [&](std::size_t i) { return redis_text(words[i]); };
  auto hide = [&](std::size_t i, std::size_t skip = 0) {
    if (i >= words.size()) return;
    mask(std::min(words[i].body_begin + skip, words[i].body_end), words[i].body_end);
  };
  // A name as typed, misspelt too when slips are read (requirepas).
  auto named = [&](std::string_view word, std::string_view upper) {
    return upper_is(word, upper) || (upper.size() >= 8 && slip_of(word, upper));
  };
  // AUTH or AUTH2 with one slip (AUHT, AUTH3), not another option's word.
  auto auth_slip = [&](std::string_view word) {
    return (upper_is(word, "AUTH2") || slip_of(word, "AUTH") || slip_of(word, "AUTH2")) && !upper_is(word, "AUTO") &&
           !upper_is(word, "KEYS") && !upper_is(word, "COPY");
  };
  const std::size_t n = words.size();
  if (command == "ACL" && n >= 2 && redis_form(command, text(0), {}, slips_)) {
    for (std::size_t i = 2; i < n; ++i) {
      const std::string_view rule = text(i);
      const bool sign =
          !rule.empty() && (rule[0] == '>' || rule[0] == '<' || rule[0] == '#' || rule[0] == '!');
      if (sign && rule.size() > 1) hide(i, 1);
      // A blank typed after the sign leaves the password the next word.
      if (sign && rule.size() == 1) hide(++i);
      // PASSWORD pw is no rule, but the word after it is the password meant.
      if (slips_ && (upper_is(rule, "PASSWORD") || slip_of(rule, "PASSWORD"))) hide(++i);
    }
  } else if (command == "CONFIG" && n >= 1 && config_set_word(text(0), slips_)) {
    // Name and value pairs; where they do not pair up, a password with
    // blanks may have been typed as several words: every word after its name.
    const bool paired = n % 2 == 1;
    for (std::size_t i = 1; i < n; i += 2) {
      bool key = false;
      for (std::string_view name : {"REQUIREPASS", "MASTERAUTH", "TLS-KEY-FILE-PASS", "TLS-CLIENT-KEY-FILE-PASS"}) {
        key = key || named(text(i), name);
      }
      if (!key) continue;
      if (paired) {
        hide(i + 1);
        continue;
      }
      for (std::size_t j = i + 1; j < n; ++j) hide(j);
      break;
    }
  } else if (command == "AUTH") {
    // AUTH takes a password, or a user and a password: more bare words
    // after an auth not written in capitals are a sentence (auth failed for
    // bob at host x), while AUTH a b c may be a password with blanks typed
    // bare, and a quoted word is an argument.
    if (n > 2 && !auth_in_capitals_ &&
        std::none_of(words.begin(), words.end(), [](const RedisWord& w) { return w.body_begin != w.begin; })) {
      return false;
    }
    // AUTH secret, AUTH user secret: every word after the user.
    for (std::size_t i = n == 1 ? 0 : 1; i < n; ++i) hide(i);
  } else if (command == "HELLO") {
    for (std::size_t i = 0; i < n; ++i) {
      if (upper_is(text(i), "AUTH")) hide(i + 2);
      // A slip of AUTH (AUHT, AUTH2) is refused, but the words after it are
      // the user and the password as typed.
      if (!upper_is(text(i), "AUTH") && auth_slip(text(i))) hide(i + 2 < n ? i + 2 : i + 1);
    }
  } else if (command == "MIGRATE") {
    for (std::size_t i = 0; i < n && !upper_is(text(i), "KEYS"); ++i) {
      if (upper_is(text(i), "AUTH")) hide(i + 1);
      if (upper_is(text(i), "AUTH2")) hide(i + 2);
      if (!upper_is(text(i), "AUTH") && !upper_is(text(i), "AUTH2") && auth_slip(text(i))) {
        hide(i + 1);
        if (text(i).size() == 5) hide(i + 2);
      }
    }
  } else if (command == "HSET") {
    // The key, then field and value pairs: every value of a hash named for
    // credentials (HSET api_tokens svc x).
    const bool credentials = redis_credential_key(text(0));
    for (std::size_t i = 1; i + 1 < n; i += 2) {
      if (credentials || credential_name(text(i), false)) hide(i + 1);
    }
  } else if (command == "XADD") {
    // The key, the options, the entry's id, then field and value pairs.
    std::size_t i = 1;
    while (i < n) {
      if (upper_is(text(i), "NOMKSTREAM")) {
        i += 1;
      } else if (upper_is(text(i), "MAXLEN") || upper_is(text(i), "MINID")) {
        i += i + 1 < n && (text(i + 1) == "=" || text(i + 1) == "~") ? 3 : 2;
      } else if (upper_is(text(i), "LIMIT")) {
        i += 2;
      } else {
        break;
      }
    }
    for (i += 1; i + 1 < n; i += 2) {
      if (credential_name(text(i), false)) hide(i + 1);
    }
  } else if (command == "MSET" || command == "SETEX" || command == "SET") {
    // Key and value pairs, or one key, its expiry and its value.
    if (command == "SET") {
      // SQL's SET name = value, SET PASSWORD FOR u ...: no "=" or TO in a
      // Redis SET, and only a key named for a credential matters, which no
      // word SQL puts after SET is (NAMES, ROLE, SESSION, TRANSACTION).
      const std::string_view key = text(0);
      // SQL's SET (a, b) = (…) assigns a row.
      if (key.size() < 3 || key.front() == ':' || key.front() == '(' || key.find('=') != npos) return false;
      if (upper_is(key, "PASSWORD") && upper_is(text(1), "FOR")) return false;
      for (std::size_t i = 1; i < n; ++i) {
        if (text(i).starts_with("=") || text(i).starts_with(":=") || upper_is(text(i), "TO")) return false;
      }
      if (redis_credential_key(key)) hide(1);
      return false;
    }
    if (command == "SETEX") {
      if (n >= 3 && redis_credential_key(text(0))) hide(2);
    } else {
      for (std::size_t i = 0; i + 1 < n; i += 2) {
        if (redis_credential_key(text(i))) hide(i + 1);
      }
    }
  } else if (command == "SETRANGE" || command == "APPEND") {
    // SETRANGE key offset value, APPEND key value: a piece of the key's value.
    if (redis_credential_key(text(0))) hide(command == "SETRANGE" ? 2 : 1);
  } else if (command == "SENTINEL" && n >= 1) {
    const bool config = n >= 2 && upper_is(text(0), "CONFIG") && upper_is(text(1), "SET");
    if (config || upper_is(text(0), "SET")) {
      for (std::size_t i = 2; i + 1 < n; ++i) {
        if (named(text(i), "AUTH-PASS") || named(text(i), "SENTINEL-PASS")) hide(i + 1);
      }
    }
  }
  return true;
}

// A literal argument of a script's call, also with its quotes escaped as
// the script itself is written inside "" (redis.call(\"AUTH\", \"pw\"));
// none when the argument is no literal.
std::optional<Literal> Scanner::redis_call_literal(const Arg& arg, Reading reading) {
  std::size_t end = arg.end;
  while (end > arg.begin && is_blank(s_[end - 1])) --end;
  if (end - arg.begin >= 4 && s_[arg.begin] == '\\' &&
      (at(arg.begin + 1) == '"' || at(arg.begin + 1) == '\'') && s_[end - 2] == '\\' &&
      s_[end - 1] == s_[arg.begin + 1]) {
    return Literal{arg.begin, arg.begin + 2, end - 2, end};
  }
  return literal(arg.begin, reading);
}

// A Redis command run from a script: redis.call('AUTH', 'pw'); an argument
// that is a literal is read by its body, any other (KEYS[1] .. 'pw') whole.
void Scanner::redis_call(const std::vector<Arg>& args, Reading reading) {
  if (args.empty()) return;
  const std::optional<Literal> name = redis_call_literal(args[0], reading);
  if (!name) return;
  std::string command = sql_text::ascii_upper(
      s_.substr(name->body_begin, std::min<std::size_t>(name->body_end - name->body_begin, 16)));
  for (std::string_view known : {"AUTH", "ACL", "CONFIG", "HELLO", "MIGRATE", "SENTINEL"}) {
    if (command == known || (known.size() >= 4 && command != "AUTO" && slip_of(command, known))) command = known;
  }
  std::vector<RedisWord> words;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::size_t arg_end = args[i].end;
    while (arg_end > args[i].begin && is_blank(s_[arg_end - 1])) --arg_end;
    const std::optional<Literal> value = redis_call_literal(args[i], reading);
    if (value && value->end == arg_end) {
      words.push_back({value->begin, value->end, value->body_begin, value->body_end});
    } else {
      words.push_back({args[i].begin, arg_end, args[i].begin, arg_end});
    }
  }
  if (words.size() >= 2 && !redis_form(command, redis_text(words[0]), redis_text(words[1]), slips_)) return;
  redis_arguments(command, words);
}

}  // namespace

void TEST_redact_statements(bool on) { g_statements_on.store(on, std::memory_order_relaxed); }

bool describes_credential(std::string_view name) {
  return read_name(name, true) == NameReading::about;
}

namespace {

std::string masked_by_scanner(std::string_view text, bool slips) {
  if (!g_statements_on.load(std::memory_order_relaxed)) return std::string(text);
  return with_ranges_masked(text, Scanner(text, slips).secret_ranges());
}

}  // namespace

bool redis_credential_key(std::string_view key) {
  if (credential_name(key, false)) return true;
  std::size_t segment = 0;
  for (std::size_t i = 0; i <= key.size(); ++i) {
    if (i < key.size() && is_ident(key[i])) continue;
    if (i > segment && i - segment < key.size() &&
        credential_name(key.substr(segment, i - segment), false))
      return true;
    segment = i + 1;
  }
  return false;
}

std::string mask_statement_secrets(std::string_view text) { return masked_by_scanner(text, false); }

std::string mask_typed_statement_secrets(std::string_view text) { return masked_by_scanner(text, true); }

namespace {

std::vector<std::string_view> secrets_by_scanner(std::string_view text, bool slips) {
  std::vector<std::string_view> out;
  if (!g_statements_on.load(std::memory_order_relaxed)) return out;
  for (const auto& [begin, end] : Scanner(text, slips).secret_ranges()) out.push_back(text.substr(begin, end - begin));
  return out;
}

}  // namespace

std::vector<std::string_view> statement_secrets(std::string_view text) { return secrets_by_scanner(text, false); }

std::vector<std::string_view> typed_statement_secrets(std::string_view text) {
  return secrets_by_scanner(text, true);
}

bool credential_column_name(std::string_view name) { return credential_name(name, false); }

bool one_slip_from(std::string_view word, std::string_view upper) {
  const std::size_t n = word.size();
  const std::size_t m = upper.size();
  if (n + 1 < m || n > m + 1) return false;
  auto eq = [&](std::size_t i, std::size_t j) { return sql_text::ascii_upper(word[i]) == upper[j]; };
  std::size_t i = 0;
  while (i < n && i < m && eq(i, i)) ++i;
  if (i == n && i == m) return true;
  auto same_from = [&](std::size_t a, std::size_t b) {
    if (n - a != m - b) return false;
    for (; a < n; ++a, ++b) {
      if (!eq(a, b)) return false;
    }
    return true;
  };
  if (same_from(i + 1, i + 1) || same_from(i + 1, i) || same_from(i, i + 1)) return true;
  return i + 1 < n && i + 1 < m && eq(i, i + 1) && eq(i + 1, i) && same_from(i + 2, i + 2);
}

bool names_account(std::string_view before, std::string_view two_before) {
  bool kind = false;
  for (std::string_view name : {"ROLE", "USER", "LOGIN", "GROUP", "APPLICATION"}) kind = kind || upper_is(before, name);
  if (upper_is(before, "EXISTS")) return true;
  if (!kind) return false;
  for (std::string_view verb : {"CREATE", "ALTER", "CURRENT", "REPLACE", "DROP"}) {
    if (upper_is(two_before, verb)) return true;
  }
  return false;
}

bool loose_credential_keyword(std::string_view word) {
  return loose_form(word, "PASSWORD") || loose_form(word, "IDENTIFIED");
}

bool account_statement(std::string_view text) { return Scanner(text).opens_account_statement(0); }

std::vector<bool> formatted_account_arguments(std::string_view format, std::span<const std::string_view> written) {
  constexpr std::size_t npos = std::string_view::npos;
  const std::size_t arguments = written.size();
  std::vector<bool> before(arguments, false);
  std::size_t keyword = npos;
  for (std::size_t i = 0; i < format.size() && keyword == npos;) {
    if (!is_ident(format[i])) {
      ++i;
      continue;
    }
    std::size_t e = i;
    while (e < format.size() && is_ident(format[e])) ++e;
    if (holds_credential_word(format.substr(i, e - i), true)) keyword = i;
    i = e;
  }
  if (keyword == npos || format.find('{') != std::string_view::npos) return before;
  std::vector<bool> marked(arguments, false);
  std::size_t next = 0;
  const auto digits = [&](std::size_t& p) {
    std::size_t value = 0;
    const std::size_t from = p;
    while (p < format.size() && format[p] >= '0' && format[p] <= '9' && p - from < 6) value = value * 10 + (format[p++] - '0');
    return p > from ? value : npos;
  };
  // The argument a placeholder (or its * width) takes: n$ before it, or
  // the one after the last taken.
  const auto take = [&](std::size_t& p, std::size_t at) {
    const std::size_t mark = p;
    const std::size_t position = digits(p);
    std::size_t k = next;
    if (position != npos && p < format.size() && format[p] == '$' && position > 0) {
      ++p;
      k = position - 1;
    } else {
      p = mark;
    }
    next = k + 1;
    if (k < arguments && !marked[k]) {
      marked[k] = true;
      before[k] = at < keyword;
    } else if (k < arguments && at >= keyword) {
      before[k] = false;
    }
  };
  for (std::size_t p = 0; p < format.size(); ++p) {
    if (format[p] != '%') continue;
    const std::size_t at = p++;
    if (p < format.size() && format[p] == '%') continue;
    // Where the argument is not the width's, its number comes first.
    const std::size_t mark = p;
    const std::size_t position = digits(p);
    const bool numbered = position != npos && p < format.size() && format[p] == '$';
    p = mark;
    std::size_t own = p;
    if (numbered) {
      while (format[own] != '$') ++own;
      ++own;
    }
    std::size_t q = own;
    while (q < format.size() && std::string_view("-+ #0'").find(format[q]) != std::string_view::npos) ++q;
    for (int part = 0; part < 2 && q < format.size(); ++part) {
      if (format[q] == '*') {
        ++q;
        take(q, at);
      } else {
        (void)digits(q);
      }
      if (part == 0 && q < format.size() && format[q] == '.') {
        ++q;
      } else {
        break;
      }
    }
    // A length before the type (%ld, %Lf); PostgreSQL's %L is a type.
    while (q + 1 < format.size() && std::string_view("hlLqjzt").find(format[q]) != std::string_view::npos &&
           sql_text::is_letter(static_cast<unsigned char>(format[q + 1]))) {
      ++q;
    }
    if (q >= format.size() || !sql_text::is_letter(static_cast<unsigned char>(format[q]))) {
      return std::vector<bool>(arguments, false);
    }
    take(p, at);
    p = q;
  }
  // Arguments no placeholder takes are left as secrets.
  for (std::size_t k = 0; k < arguments; ++k) before[k] = before[k] && marked[k] && plain_account(written[k]);
  return before;
}

bool credential_keyword(std::string_view word) {
  if (word.size() > 64) return false;
  const std::size_t underscore = word.rfind('_');
  const std::string_view last = underscore == std::string_view::npos ? word : word.substr(underscore + 1);
  for (std::string_view keyword : {"IDENTIFIED", "PASSWORD", "PASSPHRASE"}) {
    if (one_slip_from(word, keyword) || one_slip_from(last, keyword)) return true;
  }
  return false;
}

}  // namespace cv
