// Columns, fields and keys named for a credential, generated from the parts
// such names are made of, put into every shape a statement or command writes
// or compares a value in: for tests that hold the masking to "the value is
// gone and every other byte stays". Beside them, names that only tell
// something of a credential (pwd_changed_by, token_count), whose values stay.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace cv::testing {

struct ColumnCase {
  std::string name;       // the column's name and the shape
  std::string statement;  // as typed
  std::string secret;     // the value written or compared; empty where it must stay
  std::string expected;   // the statement as masked
};

namespace credential_columns {

// {n} is the name, {S} the value, {P} a pattern of it (masked whole, its
// wildcard too). Every value stands where the engine reads
// it as that name's: written into it, compared with it, given as its key's.
inline constexpr std::string_view kShapes[] = {
    // MySQL and MariaDB.
    "INSERT INTO t SET id = 1, {n} = '{S}'",
    "INSERT INTO t (id, {n}) VALUES (1, '{S}'), (2, '{S}')",
    "REPLACE INTO t (id, {n}) VALUES (1, '{S}')",
    "INSERT IGNORE INTO t (id, {n}) VALUES (1, '{S}')",
    "INSERT INTO t (id) VALUES (1) ON DUPLICATE KEY UPDATE {n} = '{S}'",
    "UPDATE t SET name = 'bob', {n} = '{S}' WHERE id = 1",
    "UPDATE t u SET u.{n} = '{S}'",
    "SELECT * FROM t WHERE '{S}' = {n}",
    "SELECT * FROM t WHERE {n} <> '{S}'",
    "SELECT * FROM t WHERE {n} LIKE '{P}'",
    "SELECT * FROM t WHERE {n} = BINARY '{S}'",
    "SELECT * FROM t WHERE {n} = SHA2('{S}', 256)",
    "SELECT * FROM t WHERE SHA1('{S}') = {n}",
    "SELECT * FROM t WHERE {n} IN ('{S}')",
    "SELECT CASE WHEN {n} = '{S}' THEN 1 END FROM t",
    "SELECT * FROM t WHERE id = 1 AND `{n}` = '{S}'",
    "SELECT JSON_OBJECT('id', 1, '{n}', '{S}')",
    // PostgreSQL.
    "UPDATE t SET ({n}, id) = ('{S}', 1)",
    "UPDATE t SET (id, {n}) = ROW(1, '{S}')",
    "INSERT INTO t (id, {n}) VALUES (1, E'{S}')",
    "INSERT INTO t (id, {n}) VALUES (1, $q${S}$q$)",
    "INSERT INTO t (id, {n}) VALUES (1, '{S}') ON CONFLICT (id) DO UPDATE SET {n} = '{S}'",
    "SELECT * FROM t WHERE {n} = '{S}'::text",
    "SELECT * FROM t WHERE {n} = ANY (ARRAY['{S}'])",
    "SELECT * FROM t WHERE {n} = md5('{S}')",
    "SELECT * FROM t WHERE {n} = encode(digest('{S}', 'sha256'), 'hex')",
    "SELECT * FROM t WHERE {n} = crypt('{S}', {n})",
    "DO $$ DECLARE {n} CONSTANT text := '{S}'; BEGIN PERFORM 1; END $$",
    "DO $$ DECLARE v text; BEGIN {n} := '{S}'; END $$",
    "SELECT set_config('app.{n}', '{S}', false)",
    "SELECT jsonb_build_object('id', 1, '{n}', '{S}')",
    "SELECT json_build_object('{n}', '{S}')",
    "SELECT '{\"id\": 1, \"{n}\": \"{S}\"}'::jsonb",
    "SELECT JSON_OBJECT('{n}' VALUE '{S}')",
    "SELECT JSON_OBJECT(KEY '{n}' VALUE '{S}')",
    // Redis.
    "HSET h name bob {n} {S}",
    "HMSET h a 1 {n} {S}",
    "HSETNX h {n} {S}",
    "MSET app:a 1 app:{n} {S}",
    "MSETNX app:{n} {S} app:b 2",
    "SETEX app:{n} 60 {S}",
    "SET app:{n} {S} EX 60",
    "XADD s * {n} {S}",
    "XADD s MAXLEN ~ 1000 * id 7 {n} {S}",
};

// What credential names are made of: a word, a prefix and a suffix,
// written in snake case, in capitals or in camel case.
inline constexpr std::string_view kWords[] = {
    "pwd",        "password",   "pass",        "passwd",     "secret", "token",    "apikey",     "api_key",
    "credential", "passphrase", "pswd",        "auth_token", "private_key", "access_key", "secret_key", "creds",
    "passcode"};
inline constexpr std::string_view kPrefixes[] = {"", "db_", "user_", "old_", "new_", "app_", "x", "svc_", "Root", "admin"};
inline constexpr std::string_view kSuffixes[] = {"",      "_hash", "1",      "v2",   "_enc", "Hash", "_plain",
                                                 "_old",  "s",     "_digest", "_new", "Enc",  "_hashed", "2"};
// What a name may tell of a credential besides the credential itself.
inline constexpr std::string_view kAbout[] = {"_changed_by", "_count",  "_at",   "_len",        "_type",
                                              "_hint",       "_policy", "_id",   "_expires_at", "_updated_at",
                                              "_length",     "Count",   "Type",  "_reset_at",   "_name"};
// Words that hold a credential's letters and name none.
inline constexpr std::string_view kLookalikes[] = {"passenger", "compass",  "bypass", "secretary", "tokenizer",
                                                   "credit",    "passport", "keyboard", "trespass_count", "author"};

// snake_case as camelCase: user_api_key_hash as userApiKeyHash.
inline std::string camel(std::string_view name) {
  std::string out;
  bool up = false;
  for (char c : name) {
    if (c == '_') {
      up = !out.empty();
      continue;
    }
    out.push_back(up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    up = false;
  }
  return out;
}

inline std::string upper(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

inline std::string spelt(std::string name, std::mt19937_64& random) {
  switch (random() % 5) {
    case 0: return upper(name);
    case 1: return camel(name);
    default: return name;
  }
}

inline std::string fill(std::string_view shape, std::string_view name, std::string_view value,
                        std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape.substr(i, 3) == "{n}") {
      out += name;
      i += 2;
    } else if (shape.substr(i, 3) == "{S}") {
      out += value;
      i += 2;
    } else if (shape.substr(i, 3) == "{P}") {
      out += pattern;
      i += 2;
    } else {
      out.push_back(shape[i]);
    }
  }
  return out;
}

}  // namespace credential_columns

// `count` cases, every shape in turn: names of credentials, whose value is
// gone from the masked statement while nothing else changes, or with
// `descriptive` names that tell something of a credential or only hold its
// letters, whose statement comes back whole.
inline std::vector<ColumnCase> column_cases(std::uint64_t seed, std::size_t count, bool descriptive) {
  using namespace credential_columns;
  std::mt19937_64 random(seed);
  std::vector<ColumnCase> out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view shape = kShapes[i % std::size(kShapes)];
    // crypt()'s first argument is a password whatever it is compared with.
    if (descriptive && shape.find("crypt(") != std::string_view::npos) continue;
    std::string name = std::string(kPrefixes[random() % std::size(kPrefixes)]) +
                       std::string(kWords[random() % std::size(kWords)]);
    if (!descriptive) {
      name += kSuffixes[random() % std::size(kSuffixes)];
    } else if (random() % 4 == 0) {
      name = std::string(kLookalikes[random() % std::size(kLookalikes)]);
    } else {
      name += kAbout[random() % std::size(kAbout)];
    }
    name = spelt(std::move(name), random);
    const std::string value = fmt::format("{}{}v{}Jx", descriptive ? "Keep" : "Qz", seed % 97, i);
    const std::string statement = fill(shape, name, value, value + "%");
    out.push_back({fmt::format("{} in {}", name, shape), statement, descriptive ? std::string() : value,
                   descriptive ? statement : fill(shape, name, "***", "***")});
  }
  return out;
}

inline std::vector<ColumnCase> credential_column_cases(std::uint64_t seed, std::size_t count) {
  return column_cases(seed, count, false);
}

inline std::vector<ColumnCase> descriptive_column_cases(std::uint64_t seed, std::size_t count) {
  return column_cases(seed, count, true);
}

}  // namespace cv::testing
