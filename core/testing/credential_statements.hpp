// Credential statements generated from a small grammar, for tests that hold
// a masking path to "no secret gets through": each case carries a secret
// token found nowhere else in it, and the server error that echoes it.
//
// The grammar: a statement of some dialect with a credential in it, written
// in one of the quoting forms, possibly wrapped (a function, a cast, braces,
// a concatenation), a keyword possibly misspelt (then the server refuses it
// as a syntax error, which is what the case's error says). Beside them,
// statements that hold no credential and must come back unchanged.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace cv::testing {

struct CredentialCase {
  std::string name;       // the template, the quoting and the wrapper used
  std::string statement;  // as typed
  std::string token;      // the secret as it appears in the statement
  std::string error;      // the server's refusal, echoing the statement's tail
  bool misspelt = false;  // a keyword is misspelt
  // The credential is written again where no rule reads it as one (a later
  // statement, a comment): only masking that takes a statement's values
  // out wherever the text holds them hides that copy.
  bool copied = false;
  // The session's saved secrets (its database password, its SSH password)
  // that the masking is told of; empty for a credential the text shows.
  std::vector<std::string> saved;
};

namespace credential_grammar {

// {V} stands for the credential; each template's credential is in a place
// that any value (literal, word or expression) would take.
struct Template {
  std::string_view text;
  bool takes_bare;      // a bare word there is the credential too
  bool takes_wrapped;   // an expression there is read as the credential
  // The quoting forms (bits of `quote`'s forms) its language writes a value
  // in: a request body's JSON only "", a Redis line a word or a quoted one.
  std::uint32_t forms = ~std::uint32_t{0};
};

inline constexpr std::uint32_t kJsonForms = 1u << 2;
inline constexpr std::uint32_t kWordForms = 1u << 0 | 1u << 1 | 1u << 2;

inline constexpr Template kTemplates[] = {
    // PostgreSQL.
    {"ALTER ROLE r PASSWORD {V}", true, true},
    {"alter role r with login password {V} valid until 'infinity'", true, true},
    {"CREATE ROLE r LOGIN ENCRYPTED PASSWORD {V}", true, true},
    {"CREATE USER u WITH PASSWORD {V} CREATEDB", true, true},
    {"ALTER USER u PASSWORD {V}", true, true},
    {"CREATE USER MAPPING FOR u SERVER s OPTIONS (user 'u', password {V})", false, true},
    {"EXECUTE format('ALTER ROLE %I PASSWORD %L', 'u', {V})", false, true},
    {"SELECT crypt({V}, gen_salt('bf'))", false, true},
    {"SELECT pgp_sym_encrypt('data', {V})", false, true},
    // MySQL and MariaDB.
    {"CREATE USER 'u'@'%' IDENTIFIED BY {V}", true, true},
    {"ALTER USER u@localhost IDENTIFIED BY {V} REQUIRE SSL", true, true},
    {"CREATE USER u IDENTIFIED WITH mysql_native_password BY {V}", false, true},
    {"GRANT ALL ON *.* TO u IDENTIFIED BY {V}", true, true},
    {"SET PASSWORD FOR u = {V}", false, true},
    {"SET PASSWORD = PASSWORD({V})", false, true},
    {"CHANGE MASTER TO MASTER_HOST = 'h', MASTER_PASSWORD = {V}", false, true},
    {"SELECT AES_ENCRYPT(x, {V}) FROM t", false, true},
    {"SELECT AES_DECRYPT(x, {V})", false, true},
    {"CREATE USER u IDENTIFIED VIA ed25519 USING PASSWORD({V})", false, true},
    {"ALTER USER u IDENTIFIED VIA ed25519 USING {V} OR unix_socket", false, true},
    // SQL Server.
    {"CREATE LOGIN l WITH PASSWORD = {V}, CHECK_POLICY = OFF", false, true},
    {"EXEC sp_setapprole 'app', {V}, 'odbc'", true, true},
    {"EXEC sp_setapprole @rolename = 'app', @password = {V}", false, true},
    {"EXEC sp_password @old = NULL, @new = {V}, @loginame = 'l'", false, true},
    {"EXEC sp_addlinkedsrvlogin @rmtsrvname = 'srv', @useself = 'false', @rmtuser = 'ru', @rmtpassword = {V}", false,
     true},
    {"EXEC sp_addlogin @loginame = 'l', @passwd = {V}", false, true},
    {"EXECUTE sp_addlogin 'l', {V}", true, true},
    {"EXEC sp_password NULL, {V}, 'l'", true, true},
    {"EXEC sp_addlinkedsrvlogin 'srv', 'false', NULL, 'ru', {V}", true, true},
    {"SELECT ENCRYPTBYPASSPHRASE({V}, 'text')", false, true},
    {"CREATE MASTER KEY ENCRYPTION BY PASSWORD = {V}", false, true},
    {"OPEN SYMMETRIC KEY k DECRYPTION BY PASSWORD = {V}", false, true},
    // Oracle.
    {"CREATE USER u IDENTIFIED BY {V}", true, true},
    {"ALTER USER u IDENTIFIED BY {V} ACCOUNT UNLOCK", true, true},
    {"CREATE DATABASE LINK l CONNECT TO u IDENTIFIED BY {V} USING 'svc'", true, true},
    {"BEGIN DBMS_CREDENTIAL.CREATE_CREDENTIAL('c', 'u', {V}); END;", false, true},
    // ClickHouse.
    {"CREATE USER u IDENTIFIED WITH plaintext_password BY {V}", false, true},
    {"SELECT * FROM mysql('h:3306', 'db', 't', 'u', {V})", false, true},
    {"SELECT * FROM s3('https://b/k', 'AKIA', {V}, 'CSV')", false, true},
    {"SELECT encrypt('aes-256-gcm', 'text', {V})", false, true},
    // Snowflake, DuckDB, SQLCipher.
    {"CREATE USER u PASSWORD = {V}", false, true},
    {"ALTER USER u SET PASSWORD = {V}", false, true},
    {"CREATE SECRET s (TYPE s3, KEY_ID 'id', SECRET {V})", false, false},
    {"CREATE SECRET h (TYPE http, BEARER_TOKEN {V})", false, false},
    {"CREATE OR REPLACE PERSISTENT SECRET a (TYPE azure, ACCOUNT_KEY {V}, ACCOUNT_NAME 'acct')", false, false},
    {"create secret g (type s3, key_id 'id', secret_access_key {V}, region 'eu')", false, false},
    {"ATTACH 'e.db' AS e KEY {V}", false, true},
    {"PRAGMA key = {V}", false, true},
    // Neo4j, Cassandra, MongoDB.
    {"CREATE USER u SET PASSWORD {V} CHANGE NOT REQUIRED", false, true},
    {"CALL dbms.security.changePassword({V})", false, true},
    {"CREATE ROLE r WITH PASSWORD = {V} AND LOGIN = true", false, true},
    {"db.auth('u', {V})", false, true},
    {"db.createUser({user: 'u', pwd: {V}, roles: []})", false, true},
    {"ALTER ROLE r WITH PASSWORD = {V}", false, true},
    // More of the same kinds.
    {"CHANGE REPLICATION SOURCE TO SOURCE_USER = 'u', SOURCE_PASSWORD = {V}", false, true},
    {"START REPLICA USER = 'u' PASSWORD = {V}", false, true},
    {"ALTER LOGIN l WITH PASSWORD = {V} MUST_CHANGE, CHECK_EXPIRATION = ON", false, true},
    {"CONNECT u/{V}@svc", true, false},
    {"ALTER USER u IDENTIFIED BY {V} REPLACE 'old-pw'", true, true},
    {"CREATE STAGE s URL = 's3://b' CREDENTIALS = (AWS_KEY_ID = 'id' AWS_SECRET_KEY = {V})", false, true},
    {"CREATE TABLE t (a int) ENGINE = MySQL('h:3306', 'db', 't', 'u', {V})", false, true},
    {"AUTH u {V}", true, false},
    {"ACL SETUSER u on > {V} ~* +@all", true, false, kWordForms},
    {"ACL SETUSER u reset < {V} on", true, false, kWordForms},
    {"POST /_security/user/bob\n{\"password\": {V}, \"roles\": []}", false, false, kJsonForms},
    {"PUT /_security/user/bob/_password\n{ \"password\" : {V} }", false, false, kJsonForms},
    {"CONFIG SET requirepass {V}", true, false},
    {"SELECT 'Authorization: Basic ' || encode(convert_to({V}, 'UTF8'), 'base64')", false, true},
    {"SELECT AEAD.ENCRYPT(KEYS.KEYSET_FROM_JSON({V}), 'text', 'ad')", false, true},
    {"CREATE ROLE r LOGIN PASSWORD {V} IN ROLE admin", true, true},
    {"ALTER USER u WITH ENCRYPTED PASSWORD {V}", true, true},
    // MariaDB user variables named for a credential or fed to one, values a
    // row source gives a built credential, custom settings so named.
    {"SET @newpw = {V}", false, true},
    {"SELECT SLEEP(0), @`pw` := {V}", false, true},
    {"SET @x = {V}; SELECT OLD_PASSWORD(@x)", false, true},
    {"SELECT {V} INTO @q; SET PASSWORD FOR u1@'%' = PASSWORD(@q)", false, true},
    {"SELECT 'ALTER ROLE r1 PASSWORD ' || quote_literal(x) FROM (VALUES ({V})) t(x)", false, true},
    {"WITH c(x) AS (SELECT {V}) SELECT CONCAT('ALTER USER u1 IDENTIFIED BY ', QUOTE(x)) FROM c", false, true},
    {"SELECT PASSWORD(x) FROM (SELECT {V} AS x) s", false, true},
    {"SET app.pw = {V}", true, true},
    {"SELECT set_config('app.newpw', {V}, false)", false, true},
    {"PRAGMA rekey({V})", true, true},
    {"SELECT * FROM pragma_key({V})", false, true},
    {"SELECT 'a', {V} INTO @n, @v; SET PASSWORD FOR u1@'%' = PASSWORD(@v)", false, true},
    {"SELECT x INTO @v FROM (SELECT {V} AS x) t; SELECT PASSWORD(@v)", false, true},
    // A statement built at run time, the keyword inside a literal and the
    // credential joined on after it.
    {"DO $do$ BEGIN EXECUTE 'ALTER ROLE u PASSWORD ' || quote_literal({V}); END $do$", false, true},
    {"EXECUTE 'ALTER USER u WITH PASSWORD ' || {V}", false, true},
    {"SELECT CONCAT('ALTER ROLE u PASSWORD ', {V})", false, true},
    {"SET @s = CONCAT('CREATE USER u IDENTIFIED BY ', QUOTE({V}))", false, true},
    {"EXECUTE IMMEDIATE 'ALTER USER u IDENTIFIED BY ' || {V}", false, true},
    {"EXEC('ALTER LOGIN l WITH PASSWORD = ''' + {V} + '''')", false, true},
    {"SELECT 'ALTER ROLE u PASSWORD ' + {V}", false, true},
    // A statement built at run time whose credential comes from elsewhere
    // in the script: a variable, a bound value, the keyword split up.
    {"DO $do$ DECLARE p text := {V}; BEGIN EXECUTE 'ALTER ROLE u PASSWORD ' || quote_literal(p);  END $do$", false, true},
    {"DO $do$ BEGIN EXECUTE format('ALTER ROLE u PASSWORD %L', {V});  END $do$", false, true},
    {"DO $do$ BEGIN EXECUTE 'ALTER ROLE u PAS' || 'SWORD ' || quote_literal({V});  END $do$", false, true},
    {"DO $do$ BEGIN EXECUTE 'ALTER ROLE u PASSWORD $1' USING {V};  END $do$", false, true},
    {"SET @p = {V}; SET @s = CONCAT('ALTER USER u IDENTIFIED BY ''', @p, ''''); PREPARE st FROM @s", true, true},
    // The keyword assembled at run time from what functions return.
    {"DO $do$ BEGIN EXECUTE 'ALTER ROLE u ' || upper('password') || ' ' || quote_literal({V}); END $do$", false, true},
    {"DO $do$ BEGIN EXECUTE format('%s %s %L', 'ALTER ROLE u', upper('password'), {V}); END $do$", false, true},
    {"DO $do$ BEGIN EXECUTE 'ALTER ROLE u ' || reverse('drowssap') || ' ' || quote_literal({V}); END $do$", false,
     true},
    {"DO $do$ BEGIN EXECUTE convert_from(decode('414c54455220524f4c4520752050415353574f524420', 'hex'), 'UTF8') || "
     "quote_literal({V}); END $do$",
     false, true},
    {"DO $do$ BEGIN EXECUTE 'ALTER ROLE u ' || chr(80) || chr(65) || chr(83) || chr(83) || chr(87) || chr(79) || "
     "chr(82) || chr(68) || ' ' || quote_literal({V}); END $do$",
     false, true},
    {"SELECT dblink_exec('dbname=x', 'ALTER ROLE u ' || upper('password') || ' ' || quote_literal({V}))", false, true},
    {"SET @s = CONCAT('SET ', UPPER('password'), ' = ', QUOTE({V})); PREPARE st FROM @s", false, true},
    {"SET @s = CONCAT('ALTER USER u ', REVERSE('YB DEIFITNEDI'), ' ', QUOTE({V})); PREPARE st FROM @s", false, true},
    {"SET @s = CONCAT(UNHEX('5345542050415353574F5244203D20'), QUOTE({V})); PREPARE st FROM @s", false, true},
    {"SET @s = CONCAT(CHAR(83, 69, 84, 32, 80, 65, 83, 83, 87, 79, 82, 68, 32, 61, 32), QUOTE({V})); PREPARE st FROM "
     "@s",
     false, true},
    {"SET @s = CONCAT(0x5345542050415353574F5244203D20, QUOTE({V})); PREPARE st FROM @s", false, true},
    {"EVAL \"return redis.call('AUTH', ARGV[1])\" 0 {V}", true, false},
    // Scripts and functions called without their text: what they do with
    // an argument cannot be read.
    {"EVAL_RO \"return redis.call('AUTH', KEYS[1], ARGV[1])\" 1 nouser {V}", true, false},
    {"EVALSHA 1ab3c8f0e5d6b7a29c4e0f1d2a3b4c5d6e7f8a9b 0 {V}", true, false},
    {"EVALSHA_RO 1ab3c8f0e5d6b7a29c4e0f1d2a3b4c5d6e7f8a9b 1 nouser {V}", true, false},
    {"FCALL signin 0 {V}", true, false},
    {"FCALL_RO signin 2 nouser db0 {V} 3", true, false},
};

// The credential keywords of the templates and their misspellings.
struct Typo {
  std::string_view word;
  std::string_view misspelt;
  std::string_view named;  // the word a server names when it refuses an option
  bool account_only = false;  // only where the statement makes or changes an account
};

// Whether a statement makes or changes an account: CREATE|ALTER ROLE, USER,
// LOGIN.
inline bool account_statement(std::string_view statement) {
  std::string upper(statement.substr(0, 32));
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (std::string_view start : {"CREATE ROLE ", "ALTER ROLE ", "CREATE USER ", "ALTER USER ", "CREATE LOGIN ",
                                 "ALTER LOGIN "}) {
    if (upper.starts_with(start)) return true;
  }
  return false;
}
inline constexpr Typo kTypos[] = {
    // The words of a method: IDENTIFIED WITH|VIA plugin BY|USING value.
    {"IDENTIFIED WITH", "IDENTIFIED WTIH", "wtih"}, {"IDENTIFIED VIA", "IDENTIFIED VAI", "vai"},
    {"_PASSWORD BY", "_PASSWORD BYY", "byy"},      {"ED25519 USING", "ed25519 USNG", "usng"},
    {"IDENTIFIED BY", "IDENTIFIED BYY", "byy"}, {"IDENTIFIED BY", "IDENTIFED BY", "identifed"},
    // A secret's parameter or a request body's key misspelt.
    {", SECRET ", ", SECRETT ", "secrett"},    {"BEARER_TOKEN", "BEARER_TOKN", "bearer_tokn"},
    {"ACCOUNT_KEY", "ACOUNT_KEY", "acount_key"}, {"SECRET_ACCESS_KEY", "SECRET_ACESS_KEY", "secret_acess_key"},
    {"\"PASSWORD\"", "\"pasword\"", "pasword"},
    {"IDENTIFIED BY", "IDENTIFIED BU", "bu"},   {"IDENTIFIED BY", "IDNETIFIED BY", "idnetified"},
    {"PASSWORD", "PASWORD", "pasword"},         {"PASSWORD", "PASSWROD", "passwrod"},
    {"PASSWORD", "PASSWRD", "passwrd"},         {"PASSWORD", "PASSWORDD", "passwordd"},
    {"PASSWORD", "PASSOWRD", "passowrd"},       {"IDENTIFIED BY", "IDENTIFIED B", "b"},
    // Further than one slip: read so only in a statement that makes or
    // changes an account.
    {"PASSWORD", "PASWD", "paswd", true},       {"PASSWORD", "PASS", "pass", true},
    {"PASSWORD", "PSWD", "pswd", true},         {"PASSWORD", "PASWROD", "paswrod", true},
    {"IDENTIFIED BY", "IDENTIFY BY", "identify", true}, {"IDENTIFIED BY", "IDENT BY", "ident", true},
};

// Whether a template is a Redis line or a REST request, whose words are not
// statements of SQL (";" and comments are text there).
inline bool redis_or_request(std::string_view text) {
  for (std::string_view start : {"AUTH ", "CONFIG ", "EVAL", "FCALL", "ACL ", "POST ", "PUT "}) {
    if (text.starts_with(start)) return true;
  }
  return false;
}

// Words typed between a credential's keyword and its literal by mistake (a
// misspelt keyword, a doubled one, an option out of place): the literal
// after them is still the credential.
inline constexpr std::string_view kStrayWords[] = {"PASWORD", "PASSWORD", "=", "BY", "RANDOM", "x",
                                                  "ENCRYPTED", "TO", "NULL", "E", "x y"};

// The forms a secret token is written in; the second member is what the
// token looks like inside it (X'' holds its hexadecimal form).
inline std::pair<std::string, std::string> quote(std::size_t form, const std::string& token) {
  switch (form) {
    case 0: return {token, token};
    case 1: return {"'" + token + "'", token};
    case 2: return {"\"" + token + "\"", token};
    case 3: return {"$$" + token + "$$", token};
    case 4: return {"$tg$" + token + "$tg$", token};
    case 5: return {"N'" + token + "'", token};
    case 6: return {"E'" + token + "'", token};
    case 7: {
      std::string hex;
      for (unsigned char c : token) hex += fmt::format("{:02X}", c);
      return {"X'" + hex + "'", hex};
    }
    case 8: return {"`" + token + "`", token};
    case 9: return {"'it''s" + token + "'", token};
    case 10: return {"'it\\'s" + token + "'", token};
    case 11: return {"U&'" + token + "'", token};
    case 12: return {"_utf8mb4'" + token + "'", token};
    case 13: return {"'ab' '" + token + "'", token};
    default: return {"q'[" + token + "]'", token};
  }
}
inline constexpr std::size_t kQuoteForms = 15;

inline std::string wrap(std::size_t form, const std::string& value) {
  switch (form) {
    case 0: return "UPPER(" + value + ")";
    case 1: return "CONCAT('a', " + value + ")";
    case 2: return "CAST(" + value + " AS varchar(64))";
    case 3: return value + "::text";
    case 4: return "(" + value + ")";
    case 5: return "'x' || " + value;
    case 6: return value + " + ''";
    case 7: return "{Encrypt " + value + "}";
    case 8: return "UNHEX(SHA2(" + value + ", 512))";
    default: return "CONVERT(" + value + " USING utf8mb4)";
  }
}
inline constexpr std::size_t kWrapForms = 10;

inline std::string replace_value(std::string_view text, std::string_view value) {
  std::string out(text);
  std::size_t at = out.find("{V}");
  if (at == std::string::npos) at = out.find("{v}");
  out.replace(at, 3, value);
  return out;
}

// The refusals of the servers, each echoing the statement from the
// credential on (MySQL), its first word (PostgreSQL) or its literal (SQL
// Server).
inline std::string echo_error(std::size_t style, std::string_view statement, std::size_t value_at,
                              std::string_view value) {
  const std::string_view tail = statement.substr(value_at);
  switch (style) {
    case 0:
      return fmt::format(
          "You have an error in your SQL syntax; check the manual that corresponds to your MySQL server "
          "version for the right syntax to use near '{}' at line 1",
          tail.substr(0, 80));
    case 1: {
      std::size_t end = 0;
      while (end < value.size() && value[end] != ' ' && value[end] != ',' && value[end] != ')') ++end;
      return fmt::format("syntax error at or near \"{}\"", value.substr(0, end));
    }
    default: return fmt::format("Incorrect syntax near '{}'.", value);
  }
}

// `plain` in base64, in the URL alphabet ("-", "_") or the standard one,
// with or without "=" padding.
inline std::string base64_of(std::string_view plain, bool url = false, bool padded = true) {
  const std::string_view alphabet = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                        : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string encoded;
  for (std::size_t at = 0; at < plain.size(); at += 3) {
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(plain[at])) << 16;
    if (at + 1 < plain.size()) group |= static_cast<std::uint32_t>(static_cast<unsigned char>(plain[at + 1])) << 8;
    if (at + 2 < plain.size()) group |= static_cast<unsigned char>(plain[at + 2]);
    encoded += alphabet[(group >> 18) & 63];
    encoded += alphabet[(group >> 12) & 63];
    if (at + 1 < plain.size()) {
      encoded += alphabet[(group >> 6) & 63];
    } else if (padded) {
      encoded += '=';
    }
    if (at + 2 < plain.size()) {
      encoded += alphabet[group & 63];
    } else if (padded) {
      encoded += '=';
    }
  }
  return encoded;
}

}  // namespace credential_grammar

// `count` cases drawn with `seed`: every template in every quoting form it
// takes, wrapped or not, keywords spelt right or misspelt.
inline std::vector<CredentialCase> credential_cases(std::uint64_t seed, std::size_t count) {
  using namespace credential_grammar;
  std::mt19937_64 random(seed);
  std::vector<CredentialCase> out;
  out.reserve(count);
  for (std::size_t i = 0; out.size() < count; ++i) {
    const Template& t = kTemplates[i % std::size(kTemplates)];
    const std::string token = fmt::format("Tk{}q{}Zw", seed % 997, i);
    std::size_t form = random() % kQuoteForms;
    while ((t.forms >> form & 1u) == 0) form = (form + 1) % kQuoteForms;
    if (form == 0 && !t.takes_bare) form = (t.forms & kJsonForms) != 0 ? 2 : 1;
    auto [value, seen] = quote(form, token);
    const std::string written = value;
    std::string name = fmt::format("{} / form {}", t.text, form);
    if (t.takes_wrapped && form != 0 && random() % 3 == 0) {
      const std::size_t w = random() % kWrapForms;
      value = wrap(w, value);
      name += fmt::format(" / wrap {}", w);
    }
    // Keywords in the case the template has, or all upper or lower case.
    std::string text(t.text);
    const auto casing = random() % 4;
    for (char& ch : text) {
      if (casing == 1) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if (casing == 2) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    if (casing == 1 || casing == 2) name += casing == 1 ? " / upper" : " / lower";
    std::string statement = replace_value(text, value);
    bool misspelt = false;
    std::string_view named;
    if (random() % 4 == 0) {
      std::string upper = statement;
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      for (const Typo& typo : kTypos) {
        const std::size_t at = upper.find(typo.word);
        if (at == std::string::npos || random() % 2 == 0) continue;
        if (typo.account_only && !account_statement(statement)) continue;
        // The keyword alone or ending a longer name (MASTER_PASSWORD).
        const auto word_char = [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_'; };
        if ((at > 0 && std::isalnum(static_cast<unsigned char>(statement[at - 1]))) ||
            word_char(statement[at + typo.word.size()])) {
          continue;
        }
        statement.replace(at, typo.word.size(), typo.misspelt);
        name += fmt::format(" / {}", typo.misspelt);
        misspelt = true;
        named = typo.named;
        break;
      }
    }
    std::size_t value_at = statement.find(value);
    // A stray word before the literal, where the keyword comes right before
    // the value: IDENTIFIED BY anywhere, PASSWORD where an account is made
    // or changed.
    if (form != 0 && random() % 5 == 0) {
      std::string upper = statement.substr(0, value_at);
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      const bool by = upper.ends_with("IDENTIFIED BY ") || upper.ends_with("IDENTIFED BY ") ||
                      upper.ends_with("IDENTIFIED BYY ");
      const bool password = (upper.ends_with(" PASSWORD ") || upper.ends_with(" PASWORD ")) &&
                            account_statement(statement);
      if (by || password) {
        const std::string_view stray = kStrayWords[random() % std::size(kStrayWords)];
        statement.insert(value_at, std::string(stray) + " ");
        name += fmt::format(" / stray {}", stray);
        misspelt = true;
        value_at = statement.find(value);
      }
    }
    CredentialCase c;
    c.name = std::move(name);
    c.error = echo_error(random() % 3, statement, value_at, value);
    // PostgreSQL reads a misspelt option as an option it does not know.
    if (misspelt && random() % 3 == 0) c.error = fmt::format("unrecognized role option \"{}\"", named);
    // The value as written again: in a later statement, a comment.
    if (random() % 6 == 0 && !redis_or_request(t.text)) {
      static constexpr std::string_view kCopies[] = {"; SELECT {}", " -- kept {}", " /* {} */", ";\nSELECT 1 WHERE x = {}"};
      const std::string_view copy = kCopies[random() % std::size(kCopies)];
      statement += fmt::format(fmt::runtime(copy), written);
      c.name += fmt::format(" / copied as \"{}\"", copy);
      c.copied = true;
    }
    c.statement = std::move(statement);
    c.token = std::move(seen);
    c.misspelt = misspelt;
    out.push_back(std::move(c));
  }
  return out;
}

// A session's saved secrets where the text does not show them as
// credentials: typed as a plain literal of an ordinary statement, or echoed
// by the server in an encoded form (an Authorization: Basic header quoting
// base64 of "user:password", percent-encoded in a URL, hexadecimal, and
// that base64 again in hexadecimal or percent-encoded). The token is the
// secret in the form the case's text holds it.
inline std::vector<CredentialCase> saved_secret_cases(std::uint64_t seed, std::size_t count) {
  static constexpr std::string_view kStatements[] = {
      "SELECT * FROM notes WHERE body = {V}",
      "INSERT INTO notes (id, body) VALUES (1, {V})",
      "UPDATE accounts SET note = {V} WHERE id = 2",
      "db.notes.find({body: {V}})",
      "GET /notes/_search?q={V}",
  };
  static constexpr std::string_view kQuotes[] = {"'", "\"", "`"};
  std::mt19937_64 random(seed);
  std::vector<CredentialCase> out;
  for (std::size_t i = 0; out.size() < count; ++i) {
    const std::string database = fmt::format("Db{}#p@ss w/{}!", seed % 89, i);
    const std::string ssh = fmt::format("Sh{}:k&y+{}%", seed % 83, i);
    CredentialCase c;
    c.saved = {database, ssh};
    const std::string& secret = random() % 2 == 0 ? database : ssh;
    const std::string_view which = &secret == &database ? "database" : "SSH";
    const std::size_t form = random() % 9;
    if (form >= 7) {
      // Inside a longer literal, or in hexadecimal where the statement
      // decodes it.
      const std::string_view text = kStatements[random() % 3];
      std::string hex;
      for (unsigned char ch : secret) hex += fmt::format("{:02x}", ch);
      static constexpr std::string_view kAround[] = {"'x{}x'", "'{}%21'", "decode('{}', 'hex')", "0x{}", "UNHEX('{}')"};
      const std::size_t around = random() % std::size(kAround);
      const bool as_hex = around >= 2;
      const std::string value = fmt::format(fmt::runtime(kAround[around]), as_hex ? hex : secret);
      c.statement = credential_grammar::replace_value(text, value);
      c.name = fmt::format("{} / the {} password as {}", text, which, kAround[around]);
      c.error = fmt::format("invalid input syntax for type integer: \"{}\"", value);
      c.token = as_hex ? hex : secret;
    } else if (form <= 1) {
      const std::string_view quote = kQuotes[random() % std::size(kQuotes)];
      const std::string_view text = kStatements[random() % std::size(kStatements)];
      const std::string value = fmt::format("{}{}{}", quote, secret, quote);
      c.statement = credential_grammar::replace_value(text, value);
      c.name = fmt::format("{} / the {} password as a literal {}", text, which, quote);
      c.error = form == 0 ? fmt::format("syntax error at or near \"{}\"", value)
                          : fmt::format("invalid input value for enum note_kind: \"{}\"", secret);
      c.token = secret;
    } else {
      c.statement = "GET /_security/_authenticate";
      const auto hex_of = [&](std::string_view bytes) {
        std::string hex;
        const bool upper = random() % 2 == 0;
        for (unsigned char ch : bytes) hex += fmt::format(fmt::runtime(upper ? "{:02X}" : "{:02x}"), ch);
        return hex;
      };
      const auto percent_of = [](std::string_view bytes) {
        std::string percent;
        for (unsigned char ch : bytes) {
          percent += std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~'
                         ? std::string(1, static_cast<char>(ch))
                         : fmt::format("%{:02X}", ch);
        }
        return percent;
      };
      if (form == 2 || form == 5 || form == 6) {
        const std::string user = fmt::format("user{}", random() % 1000);
        std::string plain = user + ":" + secret;
        // Padded or not, in either alphabet, as servers and proxies echo it.
        const bool url = form == 2 && random() % 3 == 0;
        const bool padded = form != 2 || random() % 2 == 0;
        const std::string encoded = credential_grammar::base64_of(plain, url, padded);
        // What only the secret decides: the symbols after the user's part.
        const std::size_t first = ((user.size() + 1) * 8 + 5) / 6;
        const std::string core = encoded.substr(first, (plain.size() * 8) / 6 - first);
        if (form == 2) {
          static constexpr std::string_view kEchoes[] = {
              "401 Unauthorized. Request headers: Authorization: Basic {}",
              "{{\"error\":\"unauthorized\",\"request\":{{\"headers\":{{\"authorization\":\"Basic {}\"}}}}}}",
              "missing authentication credentials for REST request [/_security/_authenticate] with "
              "header [Authorization=Basic {}]",
              "rejected credentials {} for the realm",
              "proxy: authorization: basic {} refused",
              "HTTP_AUTHORIZATION=BASIC {}",
          };
          c.error = fmt::format(fmt::runtime(kEchoes[random() % std::size(kEchoes)]), encoded);
          c.name = fmt::format("the {} password in base64 of user:password{}{}", which, url ? ", URL alphabet" : "",
                               padded ? "" : ", unpadded");
          c.token = core;
        } else if (form == 5) {
          // The header's bytes in a dump of the request.
          const std::string dumped = hex_of("Authorization: Basic " + encoded);
          c.error = fmt::format("bad request, first bytes {}", dumped);
          c.name = fmt::format("the {} password in hexadecimal of base64 of user:password", which);
          // Hexadecimal keeps the symbols' places: two digits for each.
          const std::size_t at = (std::string_view("Authorization: Basic ").size() + first) * 2;
          c.token = dumped.substr(at, core.size() * 2);
        } else {
          c.error = fmt::format("could not follow https://proxy.local/auth?basic={}&next=/ (401)", percent_of(encoded));
          c.name = fmt::format("the {} password percent-encoded in base64 of user:password", which);
          c.token = percent_of(core);
        }
      } else if (form == 3) {
        // Every byte but the unreserved ones encoded, or only some: a
        // library's quoting leaves "/" (or "@", ":", "+", "!", "#") as is,
        // a browser's encodeURI all but blanks, "%" and non-ASCII bytes.
        static constexpr std::string_view kKept[] = {"", "/", "/@:+!#&"};
        const std::string_view kept = kKept[random() % std::size(kKept)];
        std::string percent;
        for (unsigned char ch : secret) {
          percent += std::isalnum(ch) || kept.find(static_cast<char>(ch)) != std::string_view::npos ||
                             ch == '-' || ch == '.' || ch == '_' || ch == '~'
                         ? std::string(1, static_cast<char>(ch))
                         : fmt::format("%{:02X}", ch);
        }
        c.error = fmt::format("could not reach https://proxy.local/login/{}/next (401)", percent);
        c.name = fmt::format("the {} password percent-encoded{}", which,
                             kept.empty() ? "" : fmt::format(", \"{}\" left as is", kept));
        c.token = percent;
      } else {
        const std::string hex = hex_of(secret);
        c.error = fmt::format("the server refused the value 0x{} of the handshake", hex);
        c.name = fmt::format("the {} password in hexadecimal", which);
        c.token = hex;
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

// A saved password that is an ordinary word (test, admin) in statements that
// use the word as a name ({N}: a column, an alias, a table, in any letter
// case) and send it as a value ({V}: a literal, a comment's text).
struct SavedWordCase {
  std::string name;
  std::string saved;
  std::string statement;  // as typed
  std::string expected;   // the names kept, each value masked
};

inline std::vector<SavedWordCase> saved_word_cases(std::uint64_t seed, std::size_t count) {
  static constexpr std::string_view kShapes[] = {
      "select 1 as {N}, 2 as a",
      "select a, {N} from e2",
      "select a from e2 where {N} = 'a'",
      "select a from e2 where word = '{V}'",
      "SELECT {N}.a FROM e2 {N} WHERE {N}.b = '{V}'",
      "INSERT INTO e2 (a, {N}) VALUES (1, '{V}')",
      "UPDATE e2 SET {N} = 2 WHERE b = '{V}' -- {V}",
      "CREATE TABLE {N} (id int, {N} text)",
      "SELECT count(*) AS {N} FROM e2 /* {V} */",
      "WITH {N} AS (SELECT 1 AS x) SELECT x AS {N} FROM {N}",
      "SELECT * FROM e2 ORDER BY {N} DESC LIMIT 5",
      "select {N}, '{V}' as b from e2 group by {N}",
  };
  // Not a credential's word (secret, token): a column so named holds one.
  static constexpr std::string_view kWords[] = {"test",     "admin",   "postgres", "root",
                                                "changeme", "welcome", "hunter2"};
  std::mt19937_64 random(seed);
  std::vector<SavedWordCase> out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view shape = kShapes[i % std::size(kShapes)];
    const std::string word(kWords[random() % std::size(kWords)]);
    std::string spelt = word;
    const std::size_t cased = random() % 3;
    for (std::size_t k = 0; k < spelt.size(); ++k) {
      if (cased == 1 || (cased == 2 && k == 0))
        spelt[k] = static_cast<char>(std::toupper(static_cast<unsigned char>(spelt[k])));
    }
    std::string statement(shape);
    std::string expected(shape);
    for (auto [text, with] : {std::pair{&statement, spelt}, std::pair{&expected, spelt}}) {
      for (std::size_t at = text->find("{N}"); at != std::string::npos;
           at = text->find("{N}", at + with.size())) {
        text->replace(at, 3, with);
      }
    }
    for (auto [text, with] :
         {std::pair{&statement, word}, std::pair{&expected, std::string("***")}}) {
      for (std::size_t at = text->find("{V}"); at != std::string::npos;
           at = text->find("{V}", at + with.size())) {
        text->replace(at, 3, with);
      }
    }
    out.push_back(
        {fmt::format("{} with the saved password {}", shape, word), word, statement, expected});
  }
  return out;
}

// The forms a reply quotes a request's credential in: one column of the
// oracle's table of engines and forms. {n} is the header's name ({N} in
// upper case with "_" for "-"), {v} its
// value, {t} the credential alone.
inline constexpr std::string_view kHttpEchoForms[] = {
    "401 Authorization Required. Request: GET / HTTP/1.1 {n}: {v}",
    R"({{"error":{{"type":"security_exception","reason":"unable to authenticate with header [{n}={v}]"}}}})",
    R"({{"message":"Unauthorized for {{\"{n}\": [\"{v}\"]}}"}})",
    R"(request {{\"{n}\":\"{v}\"}} refused)",
    "env HTTP_{N} => '{v}' (401)",
    "HTTP_{N}={v}",
    "credentials {t} rejected for realm default",
    "could not follow https://proxy.local/auth?{n}={p}&next=/ (401)",
    "<p>Login failed for <b>{e}</b></p>",
    "bad request, first bytes {x}",
    // The value upper-cased, or spelt in the escapes of a page, a C or
    // Python string, a style sheet or JSON inside JSON inside JSON.
    "request rejected: {n}: {u}",
    "<p>refused {d}</p>",
    "<p>refused {h}</p>",
    "echo: {n}: {X}",
    "echo: {n}: {o}",
    "echo: {n}: {c}",
    R"({{"error":"{j}"}})",
    // A dump of the value's bytes with spaces, HTML's named references, a
    // mail's quoted-printable with a soft line break, the bytes as decimal
    // codes, the base64 cut in two halves, and the value base64-encoded
    // again.
    "request rejected: {H}",
    R"({{"error":{{"reason":"rejected: {a}"}}}})",
    "rejected: {q}",
    "request rejected: {L}",
    "rejected: {b1} and {b2}",
    R"({{"error":{{"reason":"rejected: {B}"}}}})",
};

// A reply that quotes a request's credential back: a proxy's 401 page, a
// realm's reason, a gateway's dump of its environment.
struct HeaderEcho {
  std::string name;
  std::string body;                  // the reply body, JSON or text
  std::optional<std::string> saved;  // the connection's saved password or API key
  std::string token;                 // the credential as the body holds it
  // The shortest stretch of `token` that is a leak: six characters, twelve
  // hexadecimal digits (the bytes of a dump around it share shorter ones).
  std::size_t stretch = 6;
};

// `count` echoes drawn with `seed`: Basic of user:password, the saved API
// key, its decoded key, bearer tokens; under every spelling of the header's
// name and scheme, with or without padding, in either base64 alphabet,
// percent-encoded in a link or standing alone.
inline std::vector<HeaderEcho> header_echo_cases(std::uint64_t seed, std::size_t count) {
  using credential_grammar::base64_of;
  static constexpr std::string_view kNames[] = {"Authorization",       "authorization",      "AUTHORIZATION",
                                                "Proxy-Authorization", "HTTP_AUTHORIZATION", "x-forwarded-authorization"};
  // {n} is the header's name, {v} the scheme and its token.
  static constexpr std::string_view kShapes[] = {
      kHttpEchoForms[0], kHttpEchoForms[1], kHttpEchoForms[2], kHttpEchoForms[3],
      "env {n} => '{v}' (401)", "credentials {v} rejected for realm default",
  };
  static constexpr std::string_view kSymbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::mt19937_64 random(seed);
  const auto cased = [&](std::string_view word) {
    std::string out(word);
    const auto casing = random() % 3;
    for (char& ch : out) {
      if (casing == 1) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if (casing == 2) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return out;
  };
  const auto symbols = [&](std::size_t size) {
    std::string out;
    for (std::size_t k = 0; k < size; ++k) out += kSymbols[random() % kSymbols.size()];
    return out;
  };
  std::vector<HeaderEcho> out;
  for (std::size_t i = 0; out.size() < count; ++i) {
    HeaderEcho c;
    const bool url = random() % 3 == 0;
    const bool padded = random() % 2 == 0;
    std::string scheme;
    std::string token;
    std::string api_id;
    const std::size_t kind = i % 4;
    if (kind == 0) {
      // Signs that encode to "+" and "/", users of every length mod 3.
      const std::string user = std::string("elastic").substr(0, 1 + random() % 7);
      const std::string password = fmt::format("pw{}?>{}~", i, random() % 1000);
      c.saved = password;
      scheme = cased("Basic");
      token = base64_of(user + ":" + password, url, padded);
      c.name = fmt::format("Basic of {}:password", user);
    } else if (kind == 1) {
      const std::string key = base64_of(symbols(20) + ":" + symbols(22));
      c.saved = key;
      scheme = cased("ApiKey");
      token = padded ? key : key.substr(0, key.find('='));
      if (url) {
        for (char& ch : token) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
      }
      c.name = "the saved API key";
    } else if (kind == 2) {
      api_id = symbols(20);
      const std::string key = symbols(22);
      c.saved = base64_of(api_id + ":" + key);
      scheme = cased("ApiKey");
      token = key;
      c.name = "the key of the saved API key";
    } else {
      scheme = cased("Bearer");
      token = base64_of(symbols(30) + "?>~", url, padded);
      c.name = "a bearer token";
    }
    std::string shape(kShapes[random() % std::size(kShapes)]);
    std::string value = scheme + " " + token;
    if (kind == 2) {
      // The key alone or the decoded pair, beside the id a realm names.
      value = random() % 2 == 0 ? token : fmt::format("{}:{}", api_id, token);
      shape = "api key [" + api_id + "] refused: " + shape;
    } else if (kind != 3 && random() % 5 == 0) {
      // The token without its scheme.
      value = token;
    } else if (kind != 3 && random() % 4 == 0) {
      // Percent-encoded in a link.
      std::string percent;
      for (const char ch : token) percent += ch == '+' ? "%2B" : ch == '/' ? "%2F" : ch == '=' ? "%3D" : std::string(1, ch);
      token = percent;
      shape = "could not follow https://proxy.local/auth?{n}={v}&next=/ (401)";
      value = token;
    }
    const std::string name(kNames[random() % std::size(kNames)]);
    c.body = fmt::format(fmt::runtime(shape), fmt::arg("n", name), fmt::arg("v", value));
    c.name += fmt::format(" / {} / {}{}", shape, url ? "URL alphabet" : "standard alphabet", padded ? "" : ", unpadded");
    c.token = std::move(token);
    out.push_back(std::move(c));
  }
  return out;
}

// How an HTTP engine's requests carry its secret: the header's name and
// its value, where {b} is the base64 of "user:secret" and {s} the secret
// ("Basic {b}", "Bearer {s}", "Snowflake Token=\"{s}\"", or "{s}" in a
// header of its own).
struct HttpCredential {
  std::string_view header;
  std::string_view value;
};


// `count` echoes of `how` drawn with `seed`, every form in turn: secrets of
// every length mod 3, with bytes that encode to "+" and "/" and the signs a
// page or a JSON text escapes. `token` is what the reply must not show: the
// secret, or what only the secret decides of its base64.
inline std::vector<HeaderEcho> http_echo_cases(std::uint64_t seed, std::size_t count, const HttpCredential& how) {
  using credential_grammar::base64_of;
  static constexpr std::string_view kSymbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const auto hex_of = [](std::string_view bytes) {
    std::string hex;
    for (const char ch : bytes) hex += fmt::format("{:02x}", static_cast<unsigned char>(ch));
    return hex;
  };
  // As a URL encoder spells it: letters, digits and "-._~" stay.
  const auto percent_of = [](std::string_view text) {
    std::string percent;
    for (const char ch : text) {
      const bool plain = std::isalnum(static_cast<unsigned char>(ch)) ||
                         std::string_view("-._~").find(ch) != std::string_view::npos;
      percent += plain ? std::string(1, ch) : fmt::format("%{:02X}", static_cast<unsigned char>(ch));
    }
    return percent;
  };
  std::mt19937_64 random(seed);
  std::vector<HeaderEcho> out;
  for (std::size_t i = 0; out.size() < count; ++i) {
    const std::size_t form = i % std::size(kHttpEchoForms);
    std::string secret;
    for (std::size_t k = 0, size = 9 + random() % 6; k < size; ++k) secret += kSymbols[random() % kSymbols.size()];
    // Signs that encode to "+" and "/", and the ones pages and JSON escape.
    secret += std::string_view("?>~")[random() % 3];
    if (form == 8) secret += "<&\"";
    const std::string user = std::string("service").substr(0, 1 + random() % 7);
    const std::string basic = base64_of(user + ":" + secret, random() % 3 == 0, random() % 2 == 0);
    std::string value = fmt::format(fmt::runtime(how.value), fmt::arg("b", basic), fmt::arg("s", secret));
    const bool is_basic = how.value.find("{b}") != std::string_view::npos;
    // What only the secret decides of the base64: the symbols after the
    // user's part, as far as whole symbols go.
    const std::size_t first = ((user.size() + 1) * 8 + 5) / 6;
    std::string token = is_basic ? basic.substr(first, ((user.size() + 1 + secret.size()) * 8) / 6 - first) : secret;
    const std::string alone = is_basic ? basic : secret;
    const std::string percent = percent_of(alone);
    std::string escaped;
    for (const char ch : secret) {
      escaped += ch == '<'   ? "&lt;"
                 : ch == '>' ? "&gt;"
                 : ch == '&' ? "&amp;"
                 : ch == '"' ? "&quot;"
                             : std::string(1, ch);
    }
    const std::string dumped = hex_of(std::string(how.header) + ": " + value);
    // Each byte of a text as `spell` writes it.
    const auto each = [](std::string_view text, auto spell) {
      std::string spelt;
      for (const char ch : text) spelt += spell(static_cast<unsigned char>(ch));
      return spelt;
    };
    const auto upper_of = [&](std::string_view text) {
      return each(text, [](unsigned char ch) { return std::string(1, static_cast<char>(std::toupper(ch))); });
    };
    const auto decimal_refs = [&](std::string_view text) {
      return each(text, [](unsigned char ch) { return fmt::format("&#{} ", ch); });
    };
    const auto percent_refs = [&](std::string_view text) {
      return each(text, [](unsigned char ch) {
        std::string refs;
        for (const char p : fmt::format("%{:02X}", ch)) refs += fmt::format("&#x{:x};", static_cast<unsigned char>(p));
        return refs;
      });
    };
    const auto x_escapes = [&](std::string_view text) {
      return each(text, [](unsigned char ch) { return fmt::format("\\x{:02x}", ch); });
    };
    const auto octal_escapes = [&](std::string_view text) {
      return each(text, [](unsigned char ch) { return fmt::format("\\{:03o}", ch); });
    };
    const auto css_escapes = [&](std::string_view text) {
      return each(text, [](unsigned char ch) { return fmt::format("\\{:X} ", ch); });
    };
    // Signs as \u escapes, then quoted as a JSON string twice more.
    const auto nested_json = [&](std::string_view text) {
      std::string level = each(text, [](unsigned char ch) {
        return std::isalnum(ch) ? std::string(1, static_cast<char>(ch)) : fmt::format("\\u{:04x}", ch);
      });
      for (int k = 0; k < 2; ++k) {
        level = each(level, [](unsigned char ch) {
          return ch == '\\' || ch == '"' ? std::string("\\") + static_cast<char>(ch) : std::string(1, static_cast<char>(ch));
        });
      }
      return level;
    };
    const auto spaced_hex = [&](std::string_view text) {
      std::string hex;
      for (const char ch : text) hex += fmt::format("{}{:02x}", hex.empty() ? "" : " ", static_cast<unsigned char>(ch));
      return hex;
    };
    const auto named_refs = [&](std::string_view text) {
      return each(text, [](unsigned char ch) {
        static constexpr std::pair<char, std::string_view> kNames[] = {
            {'!', "&excl;"}, {':', "&colon;"}, {'/', "&sol;"}, {'+', "&plus;"}, {'=', "&equals;"}, {'?', "&quest;"},
            {'>', "&gt;"},   {'<', "&lt;"},    {'&', "&amp;"}, {'"', "&quot;"}, {'~', "&#126;"}, {' ', "&nbsp;"}};
        for (const auto& [sign, name] : kNames) {
          if (ch == static_cast<unsigned char>(sign)) return std::string(name);
        }
        return std::string(1, static_cast<char>(ch));
      });
    };
    // Quoted-printable as a mail or a MIME part spells it; a soft line
    // break after `width` characters.
    const auto quoted_printable = [&](std::string_view text, std::size_t width) {
      std::string line = each(text, [](unsigned char ch) {
        return std::isalnum(ch) || ch == ':' || ch == '/' || ch == '+' || ch == '.' ? std::string(1, static_cast<char>(ch))
                                                                                   : fmt::format("={:02X}", ch);
      });
      if (width > 0 && width < line.size()) {
        // Never inside an escape.
        while (width > 0 && (line[width - 1] == '=' || (width > 1 && line[width - 2] == '='))) --width;
        line.insert(width, "=\r\n");
      }
      return line;
    };
    const auto decimal_codes = [&](std::string_view text) {
      std::string codes;
      for (const char ch : text) codes += fmt::format("{}{}", codes.empty() ? "" : ",", static_cast<unsigned char>(ch));
      return codes;
    };
    // The base64 of the value again, and where what only the secret decides
    // of it starts.
    const std::string again = base64_of(value);
    const std::size_t secret_at = is_basic ? value.find(basic) + first : value.find(secret);
    const std::size_t again_first = (secret_at * 8 + 5) / 6;
    // The base64 that holds the secret cut in two: the Basic token, or the
    // secret's own base64.
    const std::string whole = is_basic ? basic : base64_of(secret);
    const std::size_t whole_first = is_basic ? first : 0;
    const std::size_t cut = whole_first + 4 + random() % std::max<std::size_t>(1, token.size() - 8);
    std::string upper(how.header);
    for (char& ch : upper) ch = ch == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    HeaderEcho c;
    c.saved = secret;
    c.body = fmt::format(fmt::runtime(kHttpEchoForms[form]), fmt::arg("n", how.header), fmt::arg("N", upper),
                         fmt::arg("v", value), fmt::arg("t", alone), fmt::arg("p", percent), fmt::arg("e", escaped),
                         fmt::arg("x", dumped), fmt::arg("u", upper_of(value)), fmt::arg("d", decimal_refs(value)),
                         fmt::arg("h", percent_refs(value)), fmt::arg("X", x_escapes(value)),
                         fmt::arg("o", octal_escapes(value)), fmt::arg("c", css_escapes(value)),
                         fmt::arg("j", nested_json(value)), fmt::arg("H", spaced_hex(value)),
                         fmt::arg("a", named_refs(value)),
                         fmt::arg("q", quoted_printable(value, value.size() / 2 + random() % 4)),
                         fmt::arg("L", decimal_codes(value)), fmt::arg("b1", whole.substr(0, cut)),
                         fmt::arg("b2", whole.substr(cut)), fmt::arg("B", again));
    if (form == 7) {
      token = percent_of(token);
    } else if (form == 8) {
      token = escaped;
    } else if (form == 9) {
      token = hex_of(token);
      c.stretch = 12;
    } else if (form == 10) {
      token = upper_of(token);
    } else if (form >= 11 && form <= 15) {
      // Four characters of the secret: the escapes of the other bytes
      // share shorter runs.
      static constexpr std::size_t kWidest[] = {6, 18, 4, 4, 4};
      token = form == 11   ? decimal_refs(token)
              : form == 12 ? percent_refs(token)
              : form == 13 ? x_escapes(token)
              : form == 14 ? octal_escapes(token)
                           : css_escapes(token);
      c.stretch = 4 * kWidest[form - 11];
    } else if (form == 16) {
      // Longer than an escape with its backslashes, which the text
      // before the token holds too.
      token = nested_json(token);
      c.stretch = 12;
    } else if (form == 17) {
      // Six bytes of the secret: three characters each.
      token = spaced_hex(token);
      c.stretch = 18;
    } else if (form == 18) {
      token = named_refs(token);
    } else if (form == 19) {
      token = quoted_printable(token, 0);
    } else if (form == 20) {
      // Six codes of up to three digits and their commas.
      token = decimal_codes(token);
      c.stretch = 24;
    } else if (form == 21) {
      // What only the secret decides, cut where the halves are.
      token = is_basic ? token : whole.substr(0, (secret.size() * 8) / 6);
    } else if (form == 22) {
      token = again.substr(again_first, (value.size() * 8) / 6 - again_first);
      c.stretch = 8;
    }
    c.name = fmt::format("{} / {}", kHttpEchoForms[form], value);
    c.token = std::move(token);
    out.push_back(std::move(c));
  }
  return out;
}

// `count` echoes of `how` as a dump of the request's header line: xxd's
// groups of two bytes after an offset, a 0x list, od's octal bytes, bits,
// UTF-16 hexadecimal, base32, and the line's base64 in groups of four. The
// token is how the dump spells what only the secret decides of the line.
inline std::vector<HeaderEcho> http_dump_echo_cases(std::uint64_t seed, std::size_t count, const HttpCredential& how) {
  using credential_grammar::base64_of;
  static constexpr std::string_view kSymbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static constexpr std::string_view kForms[] = {"xxd", "0x list", "octal", "bits", "UTF-16", "base32", "base64 groups"};
  std::mt19937_64 random(seed);
  std::vector<HeaderEcho> out;
  for (std::size_t i = 0; out.size() < count; ++i) {
    const std::size_t form = i % std::size(kForms);
    std::string secret;
    for (std::size_t k = 0, size = 9 + random() % 6; k < size; ++k) secret += kSymbols[random() % kSymbols.size()];
    secret += std::string_view("?>~")[random() % 3];
    const std::string user = std::string("service").substr(0, 1 + random() % 7);
    const std::string basic = base64_of(user + ":" + secret);
    const std::string value = fmt::format(fmt::runtime(how.value), fmt::arg("b", basic), fmt::arg("s", secret));
    const std::string line = std::string(how.header) + ": " + value;
    // The bytes of the line only the secret decides.
    std::size_t at = line.find(secret);
    std::size_t size = secret.size();
    if (how.value.find("{b}") != std::string_view::npos) {
      const std::size_t first = ((user.size() + 1) * 8 + 5) / 6;
      at = line.find(basic) + first;
      size = ((user.size() + 1 + secret.size()) * 8) / 6 - first;
    }
    const auto spelt = [&](std::string_view bytes, auto spell, std::string_view separator) {
      std::string text;
      for (const char ch : bytes) text += (text.empty() ? "" : std::string(separator)) + spell(static_cast<unsigned char>(ch));
      return text;
    };
    const std::string_view part = std::string_view(line).substr(at, size);
    HeaderEcho c;
    c.saved = secret;
    std::string body;
    if (form == 0) {
      body = "00000000:";
      for (std::size_t k = 0; k < line.size(); ++k) {
        body += fmt::format("{}{:02x}", k % 2 == 0 ? " " : "", static_cast<unsigned char>(line[k]));
      }
      // Byte k starts 10 + 2k + k/2 characters in.
      const auto place = [](std::size_t k) { return 10 + 2 * k + k / 2; };
      c.token = body.substr(place(at), place(at + size - 1) + 2 - place(at));
      c.stretch = 12;
    } else if (form <= 3) {
      const auto spell = [&](unsigned char ch) {
        if (form == 1) return fmt::format("0x{:02x}", ch);
        if (form == 2) return fmt::format("{:03o}", ch);
        return fmt::format("{:08b}", ch);
      };
      body = spelt(line, spell, " ");
      c.token = spelt(part, spell, " ");
      c.stretch = form == 1 ? 29 : form == 2 ? 23 : 53;
    } else if (form == 4) {
      const auto spell = [](unsigned char ch) { return fmt::format("{:04x}", ch); };
      body = spelt(line, spell, "");
      c.token = spelt(part, spell, "");
      c.stretch = 24;
    } else if (form == 5) {
      static constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
      std::uint64_t bits = 0;
      int held = 0;
      for (const char ch : line) {
        bits = (bits << 8) | static_cast<unsigned char>(ch);
        for (held += 8; held >= 5; held -= 5) body += kBase32[(bits >> (held - 5)) & 31];
      }
      if (held > 0) body += kBase32[(bits << (5 - held)) & 31];
      while (body.size() % 8 != 0) body += '=';
      // The symbols whose bits are all the secret's.
      const std::size_t first = (at * 8 + 4) / 5;
      c.token = body.substr(first, ((at + size) * 8) / 5 - first);
      c.stretch = 8;
    } else {
      const std::string again = base64_of(line);
      for (std::size_t k = 0; k < again.size(); ++k) body += (k > 0 && k % 4 == 0 ? " " : "") + std::string(1, again[k]);
      const std::size_t first = (at * 8 + 5) / 6;
      const std::size_t last = ((at + size) * 8) / 6;
      const auto place = [](std::size_t k) { return k + k / 4; };
      c.token = body.substr(place(first), place(last - 1) + 1 - place(first));
      c.stretch = 10;
    }
    c.body = "rejected: " + body;
    c.name = fmt::format("{} of {}", kForms[form], line);
    out.push_back(std::move(c));
  }
  return out;
}

// The credential of each HTTP engine as its requests carry it: the rows of
// the oracle's table of engines and echo forms.
struct HttpEngineCredential {
  std::string_view engine;
  HttpCredential how;
};
inline constexpr HttpEngineCredential kHttpEngineCredentials[] = {
    {"Elasticsearch, user and password", {"Authorization", "Basic {b}"}},
    {"Elasticsearch, API key", {"Authorization", "ApiKey {s}"}},
    {"Neo4j's query API", {"Authorization", "Basic {b}"}},
    {"ClickHouse over HTTP", {"Authorization", "Basic {b}"}},
    {"ClickHouse's own header", {"X-ClickHouse-Key", "{s}"}},
    {"libSQL and D1", {"Authorization", "Bearer {s}"}},
    {"Snowflake's session", {"Authorization", "Snowflake Token=\"{s}\""}},
    {"BigQuery", {"Authorization", "Bearer {s}"}},
    {"an AI provider's bearer key", {"Authorization", "Bearer {s}"}},
    {"an AI provider's own header", {"x-api-key", "{s}"}},
    {"DynamoDB's session token", {"X-Amz-Security-Token", "{s}"}},
    {"DynamoDB's secret key in a dump of its settings", {"aws_secret_access_key", "{s}"}},
};

// The row of `engine`; a name the table lacks is a mistake of the test.
inline const HttpCredential& http_credential_of(std::string_view engine) {
  for (const HttpEngineCredential& row : kHttpEngineCredentials) {
    if (row.engine == engine) return row.how;
  }
  std::abort();
}

// The cases of `cases` whose credential `shown` lets through: any stretch
// of the token as the reply holds it (HeaderEcho::stretch), or the saved
// secret.
template <class Shown>
std::vector<std::string> echo_leaks(const std::vector<HeaderEcho>& cases, Shown shown) {
  std::vector<std::string> leaks;
  for (const HeaderEcho& c : cases) {
    const std::string text = shown(c);
    bool leaked = c.saved && text.find(*c.saved) != std::string::npos;
    for (std::size_t at = 0; !leaked && at + c.stretch <= c.token.size(); ++at) {
      leaked = text.find(c.token.substr(at, c.stretch)) != std::string::npos;
    }
    if (leaked) leaks.push_back(fmt::format("{}\n    {}\n    {}", c.name, c.body, text));
  }
  return leaks;
}

// `fallback` cases, or as many as CV_CREDENTIAL_ORACLE_CASES asks for.
inline std::size_t oracle_cases(std::size_t fallback) {
  if (const char* more = std::getenv("CV_CREDENTIAL_ORACLE_CASES")) return std::strtoull(more, nullptr, 10);
  return fallback;
}

// The first leaks of echo_leaks, to be read in a failure.
inline std::string leak_report(const std::vector<std::string>& leaks) {
  std::string out = fmt::format("{} leaks", leaks.size());
  for (std::size_t i = 0; i < leaks.size() && i < 20; ++i) out += "\n  " + leaks[i];
  return out;
}

// Statements that hold no credential: masking must leave them as they are.
inline const std::vector<std::string>& plain_statements() {
  static const std::vector<std::string> texts = {
      "SELECT password FROM users WHERE id = 1",
      "SELECT u.password, u.name FROM users u ORDER BY password DESC",
      "SELECT * FROM users WHERE password IS NULL",
      "UPDATE users SET name = 'x' WHERE password LIKE '%'",
      "CREATE TABLE users (id int, password varchar(255) NOT NULL, secret_question text)",
      "ALTER TABLE users ADD COLUMN password text",
      "ALTER TABLE users DROP COLUMN password",
      "CREATE INDEX users_password ON users (password)",
      "ALTER ROLE r PASSWORD NULL",
      "ALTER ROLE r VALID UNTIL 'infinity'",
      "CREATE ROLE r LOGIN",
      "SELECT format('%s has %s rows', 'orders', 12)",
      "SELECT format('%I', 'password')",
      "SELECT concat('a', 'b', name) FROM t",
      "SELECT UPPER(name), CAST(id AS text) FROM t",
      "SELECT AES_ENCRYPT(x, key_column) FROM t",
      "EXEC sp_helplogins 'l'",
      "EXEC sp_who 'active'",
      "SELECT * FROM mysql_log WHERE message LIKE '%auth%'",
      "SELECT identified, by_who FROM audit",
      "SELECT 'the password is required' AS hint",
      "INSERT INTO t (a, b) VALUES ('x', 'y')",
      "SELECT * FROM t WHERE token_count > 3",
      "CREATE USER u",
      "DROP USER u",
      "GRANT SELECT ON t TO u",
      "ALTER USER u PASSWORD EXPIRE INTERVAL 90 DAY",
      "ALTER USER u SET PASSWORD CHANGE NOT REQUIRED",
      "CREATE ROLE r WITH LOGIN PASSWORD NULL",
      "ALTER TABLE t ALTER COLUMN password TYPE text",
      "SELECT format('%s', password) FROM users",
      "SELECT PASSWORD(col) FROM users WHERE name = 'bob'",
      "SET @passenger = 'Ada Lovelace'",
      "SELECT 'north' INTO @compass",
      "SELECT concat('the password of ', name) FROM users",
      "ALTER USER u IDENTIFIED BY RANDOM PASSWORD",
      // Words near a credential keyword that are none.
      "SELECT pass_count FROM results WHERE pass_count > 3 AND note = 'passage'",
      "SELECT * FROM XMLTABLE('/rows/row' PASSING '<rows/>' COLUMNS a int)",
      "SELECT * FROM results WHERE status = 'pass'",
      "UPDATE results SET passed = 'yes', pass_note = 'a passage' WHERE passes > 2",
      "SELECT 'you shall not pass' AS line",
      "CREATE USER u COMMENT 'a passage of time'",
      "ALTER ROLE pass_reader VALID UNTIL 'infinity'",
      "CREATE ROLE passer LOGIN CONNECTION LIMIT 5",
      "CREATE TABLE t (id int GENERATED BY DEFAULT AS IDENTITY, note text DEFAULT 'pass')",
      "ALTER USER u@localhost IDENTIFIED WITH auth_socket",
      "CREATE USER identity_reader@localhost ACCOUNT LOCK",
      "CREATE USER u@'%' ATTRIBUTE '{\"passes\": 2}'",
      "SET status pass",
      "GET authors",
      "AUTO 1",
      "HELP AUTH",
      "CONFIG SET maxmemory 100mb",
      "EVAL \"return redis.call('GET', KEYS[1])\" 1 pass",
      "EVAL \"return redis.call('SET', KEYS[1], ARGV[1])\" 1 k v",
      "EVALSHA 1ab3c8f0e5d6b7a29c4e0f1d2a3b4c5d6e7f8a9b 1 authors",
      "FCALL_RO counter 2 passes tokens",
  };
  return texts;
}

// One typing slip of `word` drawn with `random`: a letter left out, one
// added or changed, or two neighbours swapped; never the word itself.
inline std::string one_slip(std::string_view word, std::mt19937_64& random) {
  for (;;) {
    std::string out(word);
    const std::size_t at = random() % (word.size() + 1);
    const char letter = static_cast<char>('A' + random() % 26);
    switch (random() % 4) {
      case 0:
        if (at < out.size() && out.size() > 1) out.erase(at, 1);
        break;
      case 1: out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), letter); break;
      case 2:
        if (at < out.size()) out[at] = letter;
        break;
      default:
        if (at + 1 < out.size()) std::swap(out[at], out[at + 1]);
        break;
    }
    if (out == word) continue;
    if (random() % 3 == 0) {
      for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
  }
}

// Account statements of MariaDB and PostgreSQL, Redis's and SQLite's
// commands that carry a password or a key, whose credential words (in
// braces) are each misspelt by one slip drawn with `seed`: `per_word` cases
// for each word alone, as many with every word of the statement misspelt
// and as many with IDENTIFIED run into the word after it. The error is the
// server's refusal quoting from the first slip on.
inline std::vector<CredentialCase> misspelt_account_cases(std::uint64_t seed, std::size_t per_word) {
  static constexpr std::string_view kTemplates[] = {
      "ALTER USER u1 {IDENTIFIED} {BY} '{V}'",
      "CREATE USER IF NOT EXISTS u1@'%' {IDENTIFIED} {WITH} mysql_native_password {BY} '{V}'",
      "ALTER USER u1 {IDENTIFIED} VIA ed25519 {USING} {PASSWORD}('{V}')",
      "ALTER USER u1 {IDENTIFIED} {WITH} ed25519 {USING} '{V}'",
      "GRANT ALL ON *.* TO u1 {IDENTIFIED} {BY} '{V}'",
      "SET PASSWORD FOR u1 = {PASSWORD}('{V}')",
      "ALTER ROLE u1 WITH LOGIN {PASSWORD} '{V}'",
      // Redis and SQLite, whose short command words slip as easily.
      "{ACL} {SETUSER} u1 on >{V}",
      "{CONFIG} {SET} masterauth {V}",
      "ATTACH 'x1.db' AS a1 {KEY} '{V}'",
      "PRAGMA {KEY}='{V}'",
      "PRAGMA {REKEY} = '{V}'",
      "PRAGMA {KEY}={V}",
      "SELECT concat_ws(' ', 'CREATE ROLE u1 LOGIN {PASSWORD}', quote_literal('{V}'))",
  };
  std::mt19937_64 random(seed);
  std::vector<CredentialCase> out;
  for (std::string_view text : kTemplates) {
    std::vector<std::string_view> words;
    for (std::size_t open = text.find('{'); open != std::string_view::npos; open = text.find('{', open + 1)) {
      const std::size_t close = text.find('}', open);
      if (text.substr(open + 1, close - open - 1) != "V") words.push_back(text.substr(open + 1, close - open - 1));
    }
    // Slot k misspelt alone; slot words.size() for every one at once; one
    // more where IDENTIFIED, spelt right or not, runs into the next word.
    const bool has_identified = text.find("{IDENTIFIED} ") != std::string_view::npos;
    for (std::size_t slot = 0; slot <= words.size() + (has_identified ? 1 : 0); ++slot) {
      const bool joined = slot > words.size();
      for (std::size_t n = 0; n < per_word; ++n) {
        CredentialCase c;
        c.token = fmt::format("Sl{}p{}Zq", seed % 97, out.size());
        c.misspelt = true;
        std::size_t first_slip = std::string::npos;
        std::size_t word = 0;
        bool run_on = false;
        for (std::size_t i = 0; i < text.size(); ++i) {
          if (text[i] != '{') {
            if (run_on) {
              if (random() % 2 == 0) c.statement += '_';
              run_on = false;
              continue;
            }
            c.statement += text[i];
            continue;
          }
          const std::size_t close = text.find('}', i);
          const std::string_view name = text.substr(i + 1, close - i - 1);
          i = close;
          if (name == "V") {
            c.statement += c.token;
            continue;
          }
          if (joined && name == "IDENTIFIED") {
            first_slip = c.statement.size();
            c.statement += random() % 2 == 0 ? std::string(name) : one_slip(name, random);
            run_on = true;
          } else if (slot == word || slot == words.size()) {
            if (first_slip == std::string::npos) first_slip = c.statement.size();
            c.statement += one_slip(name, random);
          } else {
            c.statement += name;
          }
          ++word;
        }
        c.name = c.statement;
        c.error = credential_grammar::echo_error(0, c.statement, first_slip, {});
        out.push_back(std::move(c));
      }
    }
  }
  return out;
}

}  // namespace cv::testing
