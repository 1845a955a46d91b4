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

// {n} is the name, {c} the name as a column is written in a query (maybe
// qualified or quoted: u.pwd, "pwd"), {S} the value, {P} a pattern of it
// (masked whole, its wildcard too), {L} the value as a literal in one of the
// forms a dialect reads (E'', N'', U&'', X'', 0x, $q$, _utf8mb4''), {Q} one of
// those that keep their quotes once masked (a pair rule, name = value, masks
// any other whole), {J} the value as a JSON text ('"x"', masked whole).
// Every value stands where the engine reads it as that name's: written into
// it, compared with it, given as its key's.
inline constexpr std::string_view kShapes[] = {
    // MySQL and MariaDB.
    "INSERT INTO t SET id = 1, {n} = {Q}",
    "INSERT INTO t (id, {n}) VALUES (1, {L}), (2, '{S}')",
    "REPLACE INTO t (id, {n}) VALUES (1, {L})",
    "INSERT IGNORE INTO t (id, {n}) VALUES (1, '{S}')",
    "INSERT INTO t (id) VALUES (1) ON DUPLICATE KEY UPDATE {n} = {Q}",
    "UPDATE t SET name = 'bob', {c} = {Q} WHERE id = 1",
    "UPDATE t u SET u.{n} = '{S}'",
    "SELECT * FROM t WHERE {L} = {c}",
    "SELECT * FROM t WHERE {c} <> {L}",
    "SELECT * FROM t WHERE {c} LIKE '{P}'",
    "SELECT * FROM t WHERE {c} = BINARY '{S}'",
    "SELECT * FROM t WHERE {c} = SHA2({Q}, 256)",
    "SELECT * FROM t WHERE SHA1({L}) = {c}",
    "SELECT * FROM t WHERE {c} IN ({L})",
    "SELECT CASE WHEN {c} = {Q} THEN 1 END FROM t",
    "SELECT * FROM t WHERE id = 1 AND `{n}` = '{S}'",
    "SELECT JSON_OBJECT('id', 1, '{n}', {L})",
    "SELECT * FROM t u WHERE {c} REGEXP {L} OR {c} NOT RLIKE {L}",
    "SELECT * FROM t WHERE FIND_IN_SET({L}, {c}) AND LOCATE({L}, {c}) > 0",
    "UPDATE t SET doc = JSON_SET(doc, '$.a', 1, '$.{n}', {L})",
    "SELECT * FROM t WHERE JSON_UNQUOTE(JSON_EXTRACT(doc, '$.{n}')) = {L}",
    "SELECT JSON_VALUE(doc, '$.{n}') AS p, id FROM t WHERE id > 3 AND JSON_VALUE(doc, '$.{n}') = "
    "{L}",
    "SELECT JSON_EXTRACT(doc, '$.{n}') AS p FROM t WHERE JSON_EXTRACT(doc, '$.{n}') = {L}",
    "INSERT INTO t ({n}, id) SELECT {L}, 2 FROM d WHERE k = 'kept'",
    // PostgreSQL.
    "UPDATE t SET ({n}, id) = ({L}, 1)",
    "UPDATE t SET (id, {n}) = ROW(1, '{S}')",
    "INSERT INTO t (id, {n}) VALUES (1, E'{S}')",
    "INSERT INTO t (id, {n}) VALUES (1, $q${S}$q$)",
    "INSERT INTO t (id, {n}) VALUES (1, '{S}') ON CONFLICT (id) DO UPDATE SET {n} = {Q}",
    "SELECT * FROM t WHERE {c} = '{S}'::text",
    "SELECT * FROM t WHERE {c}::text = {L}",
    "SELECT * FROM t WHERE {c}::varchar(40) = {L} OR {c}::text IN ({L})",
    "SELECT * FROM t WHERE {c} = ANY (ARRAY[{Q}])",
    "SELECT * FROM t WHERE {c} = md5({Q})",
    "SELECT * FROM t WHERE {c} = encode(digest({Q}, 'sha256'), 'hex')",
    "SELECT * FROM t WHERE {c} = crypt('{S}', {c})",
    "DO $$ DECLARE {n} CONSTANT text := '{S}'; BEGIN PERFORM 1; END $$",
    "DO $$ DECLARE v text; BEGIN {n} := '{S}'; END $$",
    "SELECT set_config('app.{n}', '{S}', false)",
    "SELECT jsonb_build_object('id', 1, '{n}', {L})",
    "SELECT json_build_object('{n}', '{S}')",
    "SELECT '{\"id\": 1, \"{n}\": \"{S}\"}'::jsonb",
    "SELECT JSON_OBJECT('{n}' VALUE '{S}')",
    "SELECT JSON_OBJECT(KEY '{n}' VALUE {L})",
    "SELECT * FROM t WHERE {c} IS DISTINCT FROM {L} OR {L} IS NOT DISTINCT FROM {c}",
    "SELECT * FROM t WHERE {c} SIMILAR TO {L} OR {c} NOT SIMILAR TO {L}",
    "SELECT * FROM t WHERE {c} ~ {L} OR {c} ~* {L} OR {c} !~ {L}",
    "SELECT * FROM t WHERE {c} NOT BETWEEN {L} AND {L} AND id = 2",
    "SELECT * FROM t WHERE lower({c}) = {L} OR {L} = upper(trim({c}))",
    "SELECT * FROM t WHERE {L}::text = {c} OR CAST({c} AS text) <> {L}::text",
    "UPDATE t SET doc = jsonb_set(doc, '{{n}}', {J})",
    "UPDATE t SET doc = jsonb_set(doc, '{auth,{n}}', {J}, true)",
    "UPDATE t SET attrs = hstore('{n}', {L})",
    "UPDATE t SET attrs = 'a=>1, {n}=>{S}'",
    "UPDATE t SET attrs = attrs || '\"{n}\"=>\"{S}\"'",
    "SELECT * FROM t WHERE doc->>'{n}' = {L} OR doc #>> '{auth,{n}}' LIKE {L}",
    "SELECT * FROM t WHERE {c} IN (SELECT {L} UNION SELECT {L} FROM d WHERE k = 'kept')",
    "SELECT * FROM t WHERE (id, {c}) = (1, {L}) OR ROW({L}, 2) <> ROW({c}, id)",
    "SELECT * FROM t WHERE (name, {c}) IN (('bob', {L}), ('al', {L}))",
    "INSERT INTO t AS x (id, {n}) VALUES (1, {L})",
    "SELECT overlay({c} placing {L} from 1) FROM t WHERE position({L} in {c}) > 0",
    "SELECT name FROM t GROUP BY name HAVING string_agg({c}, ', ') = {L}",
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

// How a query may write a column: as named, qualified, quoted.
inline constexpr std::string_view kColumnSpellings[] = {"{n}", "{n}", "u.{n}", "\"{n}\"",
                                                        "t.\"{n}\""};

// The forms of a literal: as written, with {S} or {H} (the value in
// hexadecimal) in it, and as masked.
struct LiteralForm {
  std::string_view written;
  std::string_view masked;
};
inline constexpr LiteralForm kLiteralForms[] = {
    {"'{S}'", "'***'"},
    {"'{S}'", "'***'"},
    {"E'{S}'", "E'***'"},
    {"N'{S}'", "N'***'"},
    {"X'{H}'", "X'***'"},
    {"0x{H}", "***"},
    {"_utf8mb4'{S}'", "_utf8mb4'***'"},
    {"$q${S}$q$", "$q$***$q$"},
    {"_latin1'{S}'", "_latin1'***'"},
    {"U&'{S}'", "U&'***'"},
    {"u&'{S}'", "u&'***'"},
};

// Ways a statement's words may be parted besides a blank: a line break, a
// comment; a credential keyword of more than one word may be parted so too.
inline constexpr std::string_view kGaps[] = {"\n", "\n  ", " /* c */ ", " -- c\n", "\t"};

// What credential names are made of: a word, a prefix and a suffix,
// written in snake case, in capitals or in camel case.
inline constexpr std::string_view kWords[] = {
    "pwd",        "password",   "pass",        "passwd",     "secret", "token",    "apikey",     "api_key",
    "credential", "passphrase", "pswd",        "auth_token", "private_key", "access_key", "secret_key", "creds",
    "passcode"};
inline constexpr std::string_view kPrefixes[] = {"",  "db_",  "user_", "old_",  "new_", "app_",
                                                 "x", "svc_", "Root",  "admin", "last_"};
inline constexpr std::string_view kSuffixes[] = {"",      "_hash", "1",      "v2",   "_enc", "Hash", "_plain",
                                                 "_old",  "s",     "_digest", "_new", "Enc",  "_hashed", "2"};
// What a name may tell of a credential besides the credential itself: a
// count, a limit, a flag, a date, an algorithm, a version.
inline constexpr std::string_view kAbout[] = {
    "_changed_by", "_count",    "_at",         "_len",        "_type",   "_hint",
    "_policy",     "_id",       "_expires_at", "_updated_at", "_length", "Count",
    "Type",        "_reset_at", "_name",       "_limit",      "_used",   "_set",
    "_algorithm",  "_version",  "_change",     "Version",     "_ttl",    "_scope"};
// Parts before one that ask about a credential or count them.
inline constexpr std::string_view kAsking[] = {"is_", "has_", "num_", "max_", "must_change_"};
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

inline std::string hex(std::string_view text) {
  std::string out;
  for (unsigned char c : text) out += fmt::format("{:02X}", c);
  return out;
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

// `shape` with each {x} replaced by `with`.
inline std::string replaced(std::string shape, std::string_view x, std::string_view with) {
  for (std::size_t at = shape.find(x); at != std::string::npos;
       at = shape.find(x, at + with.size())) {
    shape.replace(at, x.size(), with);
  }
  return shape;
}

// Whether a shape is a command of the key store, whose words blanks alone part.
inline bool command_shape(std::string_view shape) {
  for (std::string_view command :
       {"HSET ", "HMSET ", "HSETNX ", "MSET ", "MSETNX ", "SETEX ", "SET app", "XADD "}) {
    if (shape.starts_with(command)) return true;
  }
  return false;
}

// `shape` with some of its blanks outside quotes made other gaps (`odds` in
// 8 each); none between an "=" and its value's first literal, which a pair
// rule reads as one.
inline std::string with_gaps(std::string_view shape, std::mt19937_64& random, unsigned odds) {
  std::string out;
  bool quoted = false;
  bool after_equals = false;
  for (char c : shape) {
    if (c == '\'') quoted = !quoted;
    if (c == '=') after_equals = true;
    if (c == '\'' || c == '{') after_equals = false;
    if (c == ' ' && !quoted && !after_equals && random() % 8 < odds) {
      out += kGaps[random() % std::size(kGaps)];
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace credential_columns

// `count` cases, every shape in turn: names of credentials, whose value is
// gone from the masked statement while nothing else changes, or with
// `descriptive` names that tell something of a credential or only hold its
// letters, whose statement comes back whole. Columns are qualified or quoted,
// literals written in each form, and the words of a statement parted by line
// breaks and comments, at random.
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
    } else if (random() % 3 == 0) {
      name = std::string(kAsking[random() % std::size(kAsking)]) + name;
    } else {
      name += kAbout[random() % std::size(kAbout)];
    }
    name = spelt(std::move(name), random);
    const std::string value = fmt::format("{}{}v{}Jx", descriptive ? "Keep" : "Qz", seed % 97, i);
    std::string written =
        command_shape(shape) ? std::string(shape) : with_gaps(shape, random, random() % 3);
    written = replaced(written, "{c}", kColumnSpellings[random() % std::size(kColumnSpellings)]);
    std::string masked = written;
    const LiteralForm form = kLiteralForms[random() % std::size(kLiteralForms)];
    const LiteralForm quoted =
        form.masked.find('\'') == std::string_view::npos || form.written.starts_with("$")
            ? kLiteralForms[0]
            : form;
    const bool in_hex = form.written.find("{H}") != std::string_view::npos;
    written = replaced(replaced(written, "{L}", form.written), "{Q}", quoted.written);
    masked = replaced(replaced(masked, "{L}", form.masked), "{Q}", quoted.masked);
    written = replaced(replaced(written, "{J}", "'\"{S}\"'"), "{H}", hex(value));
    masked = replaced(replaced(masked, "{J}", "'***'"), "{H}", "***");
    const std::string statement = fill(written, name, value, value + "%");
    const bool hidden_in_hex = in_hex && statement.find(value) == std::string::npos;
    out.push_back({fmt::format("{} in {}", name, shape), statement,
                   descriptive ? std::string() : (hidden_in_hex ? hex(value) : value),
                   descriptive ? statement : fill(masked, name, "***", "***")});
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
