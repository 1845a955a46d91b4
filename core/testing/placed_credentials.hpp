// Credential commands of every engine placed where a statement only quotes
// them (a string literal, a concatenation, a comment, a dollar quote, a
// quoted name), beside prose that holds a credential's words and no secret.
// Each case carries the text exactly as masking must leave it: the secret's
// bytes replaced by the mask, every other byte kept, so a judge can hold a
// masking path both to "no secret gets through" and to "nothing else goes".
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace cv::testing {

struct PlacedCase {
  std::string name;      // the command, the place and the prose used
  std::string text;      // as typed
  std::string expected;  // the text with each secret's bytes masked
  std::string secret;    // empty for a case of prose alone
};

namespace placed_grammar {

// {S} stands for the secret; every other byte is no secret.
inline constexpr std::string_view kCommands[] = {
    // PostgreSQL.
    "ALTER ROLE bob PASSWORD '{S}'",
    "CREATE ROLE bob LOGIN PASSWORD '{S}' VALID UNTIL 'infinity'",
    "ALTER USER bob WITH PASSWORD '{S}'",
    // MariaDB.
    "CREATE USER bob IDENTIFIED BY '{S}'",
    "ALTER USER 'bob'@'%' IDENTIFIED BY '{S}'",
    "SET PASSWORD FOR bob = PASSWORD('{S}')",
    "SET PASSWORD = '{S}'",
    "GRANT ALL ON shop.* TO bob IDENTIFIED BY '{S}'",
    // Redis.
    "AUTH {S}",
    "AUTH bob {S}",
    "HELLO 3 AUTH bob {S}",
    "HELLO 3 AUTH bob {S} SETNAME app",
    "CONFIG SET requirepass {S}",
    "MIGRATE cache 6379 k 0 5000 AUTH {S}",
    "MIGRATE cache 6379 k 0 5000 AUTH2 bob {S} KEYS a",
    "ACL SETUSER bob on >{S} ~* +@all",
    "CONFIG SET requirepass \"{B}\"",
    "CONFIG SET masterauth '{B}'",
    // MongoDB.
    "db.createUser({user: 'bob', pwd: '{S}', roles: []})",
    "db.updateUser('bob', {pwd: '{S}'})",
    "db.createUser({user: \"bob\", pwd: \"{S}\", roles: []})",
    "db.changeUserPassword('bob', '{S}')",
    // Connection URLs.
    "postgres://bob:{S}@db:5432/app",
    "mysql://bob:{S}@db/shop",
    "mongodb://bob:{S}@db/app",
    "redis://bob:{S}@cache:6379/0",
};

// Text that holds a credential's words and no secret. None ends in a
// credential keyword: a literal that does and is joined to another is a
// statement built at run time, whose joined value is masked.
inline constexpr std::string_view kProse[] = {
    "auth failed",
    "AUTH failed for user bob",
    "AUTH failed for user bob at 10:02",
    "password reset link sent",
    "Password reset link sent to bob",
    "identified by the clerk",
    "the parcel was identified by the clerk at noon",
    "HELLO 3 was refused",
    "CONFIG SET failed for maxmemory",
    "wrong password for user bob",
    "no password given for user bob",
};

// Whole statements whose secret sits where no command is quoted: a
// secret's name quoted alone and its value joined to it, a key in a file
// URI, a placeholder a format or RAISE fills with it. {S} stands for the
// secret, {B} for one with blanks inside. Those without either hold a
// credential's word and nothing secret and come back byte for byte.
inline constexpr std::string_view kJoined[] = {
    "ATTACH DATABASE 'file:/data/e.db?key={S}' AS a",
    "ATTACH 'file:e.db?mode=rw&hexkey={S}' AS a",
    "ATTACH 'file:e.db?textkey={S}&mode=ro' AS a",
    "ATTACH 'file:e.db?mode=ro&keyring=main' AS a",
    "SET app:conf \"requirepass {S}\"",
    "SET app:conf 'masterauth {S}'",
    "SELECT 'requirepass {S}' AS line",
    "SET app:note \"requirepass is not set on this replica\"",
    "SET app:note \"masterauth was refused\"",
    "SELECT '{\"user\":\"u\",\"pass\":\"{S}\"}'",
    "SELECT '{\"pass\": \"{S}\", \"n\": 1}'::jsonb",
    "SELECT 'pw={S}'",
    "SELECT 1 /* pw={S} */",
    "SELECT 'host=h pw={S} port=5432'",
    "SELECT '{\"pass\": true}', 'pass' AS result",
    "SELECT a.pw = b.pw FROM a, b WHERE a.pw==b.pw",
    "INSERT INTO nosuch.users(name,password) VALUES ('bob','{S}')",
    "INSERT INTO users (id, \"password\", note) VALUES (1, '{S}', 'x'), (2, '{S}', 'y')",
    "INSERT INTO `users` (`password`) VALUE (\"{S}\")",
    "INSERT INTO users SET name = 'bob', password = '{S}'",
    "INSERT INTO users (name, password_hint) VALUES ('bob', 'first pet')",
    "SELECT md5('{S}' || 'bob')",
    "SELECT CONCAT('Authorization: Bearer ', '{S}')",
    "SELECT md5('hello world'), md5(name || 'salt') FROM t",
    "SELECT 'PASSWORD' || ' ' || '{S}'",
    "SELECT 'password' || '{S}' AS line",
    "SELECT 'password: ' || '{S}' AS m",
    "SELECT 'pwd: ' + '{S}'",
    "SELECT 'pwd' || '=' || '{S}'",
    "SELECT CONCAT('password', ' ', '{S}') AS line",
    "SELECT CONCAT('password', ': ', '{S}')",
    "SELECT 'password' + ' ' + '{S}' AS line",
    "SELECT 'PASSWORD' || ' ' || quote_literal('{S}')",
    "SELECT CONCAT('password', ' reset link sent'), 'x'",
    "SELECT 'password' || ' reset link sent' AS m",
    "SELECT 'password' AS word, 'other' AS next",
    // A placeholder after a credential word: its argument is the secret;
    // the placeholder and the format's text stay.
    "DO $$BEGIN RAISE EXCEPTION 'Authorization: Basic %', encode('{S}','base64'); END$$",
    "DO $$BEGIN RAISE NOTICE 'Authorization: Bearer %', '{S}'; END$$",
    "DO $$BEGIN RAISE NOTICE 'password: %', '{S}'; END$$",
    "SELECT format('Authorization: Basic %s', encode(convert_to('{S}', 'UTF8'), 'base64'))",
    "SELECT format('ALTER ROLE u PASSWORD %L', '{S}')",
    "SELECT format('CREATE USER u IDENTIFIED BY %s', '{S}') AS sql",
    "SELECT format('ALTER ROLE %I PASSWORD %L', 'advu', '{S}')",
    "SELECT 'Authorization: Basic %' AS header, 'no secret' AS note",
    // The value joined to a credential statement's text: its quotes, the
    // calls around it and the literals beside it stay.
    "SELECT 'ALTER ROLE u PASSWORD ' || quote_literal('{S}')",
    "SELECT CONCAT('ALTER USER x IDENTIFIED BY ', QUOTE('{S}'))",
    "SELECT concat('CREATE USER u2 PASSWORD ', '''{S}''')",
    "CHANGE MASTER TO MASTER_HOST='h', MASTER_PASSWORD='{S}'",
    "CHANGE MASTER TO MASTER_PASSWORD = \"{S}\", MASTER_PORT = 3306",
    "UPDATE users SET password = '{S}' WHERE id=1",
    "SET password = '{S}'",
    "ALTER USER u IDENTIFIED BY \"{S}\"",
    "SELECT 'IDENTIFIED BY {S}' AS note",
    "SELECT $q$ ALTER ROLE bob PASSWORD '{S}' $q$\nSELECT $q$ Password reset link sent to bob $q$",
    "SELECT CONCAT('ran: ', 'ALTER USER bob WITH PASSWORD ''{S}''', '.')",
    // A quoted value with blanks inside, masked whole.
    "SET app:conf \"requirepass \\\"{B}\\\"\"",
    "SET app:conf 'requirepass \"{B}\"'",
    "SELECT 'password' || ' ' || '\"{B}\"'",
    "SELECT 'password \"{B}\"' AS line",
    "SELECT 'password: \"{B}\"' AS line",
    "SELECT CONCAT('password', ' ''{B}''') AS line",
};

// How a place quotes what it holds.
enum class Quoting { single, double_quotes, backtick, none };

struct Place {
  std::string_view text;  // {C} stands for the command or the prose
  Quoting quoting;
};

inline constexpr Place kPlaces[] = {
    {"SELECT '{C}'", Quoting::single},
    {"INSERT INTO log (line) VALUES ('{C}')", Quoting::single},
    {"INSERT INTO log VALUES (1, '{C}');", Quoting::single},
    {"SELECT 'ran: ' || '{C}' || '.' AS line", Quoting::single},
    {"SELECT CONCAT('ran: ', '{C}') AS line", Quoting::single},
    {"SELECT CONCAT('ran: ', '{C}', '.') AS line", Quoting::single},
    {"SELECT N'ran: ' + N'{C}' + N'.' AS line", Quoting::single},
    {"UPDATE jobs SET note = 'was: {C}' WHERE id = 7", Quoting::single},
    {"SELECT 1; -- {C}\nSELECT 2;", Quoting::none},
    {"SELECT 1 /* {C} */ FROM t", Quoting::none},
    {"SELECT $${C}$$ AS line", Quoting::none},
    {"SELECT $q$ {C} $q$", Quoting::none},
    {"DO $do$ BEGIN RAISE NOTICE '{C}'; END $do$", Quoting::single},
    {"SELECT 1 AS \"{C}\"", Quoting::double_quotes},
    {"SELECT 1 AS `{C}`", Quoting::backtick},
};

// `text` as the place quotes it: its quote doubled inside.
inline std::string quoted_for(Quoting quoting, std::string_view text) {
  const char quote = quoting == Quoting::single ? '\'' : quoting == Quoting::double_quotes ? '"' : '`';
  std::string out;
  for (char c : text) {
    out += c;
    if (quoting != Quoting::none && c == quote) out += c;
  }
  return out;
}

inline std::string placed(const Place& place, std::string_view text) {
  std::string out(place.text);
  out.replace(out.find("{C}"), 3, quoted_for(place.quoting, text));
  return out;
}

// `command` with {S} and {B} replaced by `secret`.
inline std::string with_secret(std::string_view command, std::string_view secret) {
  std::string out(command);
  for (std::string_view mark : {"{S}", "{B}"}) {
    for (std::size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + secret.size())) {
      out.replace(at, 3, secret);
    }
  }
  return out;
}

// The secret of a case: with blanks inside where the text holds {B}.
inline std::string secret_for(std::string_view command, std::string secret) {
  if (command.find("{B}") != std::string_view::npos) secret.insert(secret.size() / 2, " and ");
  return secret;
}

}  // namespace placed_grammar

// `count` cases drawn with `seed`: each command in turn, in a place drawn
// for it, with prose before or after it in a place of its own; and each
// prose alone in every place, which masking must leave byte for byte.
inline std::vector<PlacedCase> placed_credential_cases(std::uint64_t seed, std::size_t count) {
  using namespace placed_grammar;
  std::mt19937_64 random(seed);
  std::vector<PlacedCase> out;
  for (std::string_view prose : kProse) {
    for (const Place& place : kPlaces) {
      const std::string text = placed(place, prose);
      out.push_back({fmt::format("prose \"{}\" in {}", prose, place.text), text, text, {}});
    }
  }
  for (std::string_view joined : kJoined) {
    if (joined.find("{S}") == std::string_view::npos && joined.find("{B}") == std::string_view::npos) {
      out.push_back({fmt::format("joined \"{}\"", joined), std::string(joined), std::string(joined), {}});
      continue;
    }
    const std::string secret = secret_for(joined, fmt::format("Sq{}j{}Zw", seed % 97, out.size()));
    out.push_back({fmt::format("joined \"{}\"", joined), with_secret(joined, secret), with_secret(joined, "***"), secret});
  }
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view command = kCommands[i % std::size(kCommands)];
    const Place& place = kPlaces[random() % std::size(kPlaces)];
    const std::string secret = secret_for(command, fmt::format("Sq{}x{}Zw", seed % 97, i));
    PlacedCase c;
    c.name = fmt::format("{} in {}", command, place.text);
    c.text = placed(place, with_secret(command, secret));
    c.expected = placed(place, with_secret(command, "***"));
    c.secret = secret;
    // Prose in a statement of its own before or after, or none.
    const auto beside = random() % 3;
    if (beside != 2) {
      const std::string_view prose = kProse[random() % std::size(kProse)];
      const Place& prose_place = kPlaces[random() % std::size(kPlaces)];
      const std::string other = placed(prose_place, prose);
      c.text = beside == 0 ? other + "\n" + c.text : c.text + "\n" + other;
      c.expected = beside == 0 ? other + "\n" + c.expected : c.expected + "\n" + other;
      c.name += fmt::format(" {} \"{}\" in {}", beside == 0 ? "after" : "before", prose, prose_place.text);
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace cv::testing
