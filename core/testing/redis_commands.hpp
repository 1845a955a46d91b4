// Redis command lines generated from the shapes their keys, fields and
// passwords take, for tests that hold the masking to "the credential is
// gone and every other byte stays": a value under a key or field named for
// a credential, a password given to a command that signs in or sets one,
// each written bare, in "" (with escapes) or in ''. Beside them the same
// commands under ordinary keys, whose lines come back whole.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/testing/credential_columns.hpp"

namespace cv::testing {

namespace redis_commands {

// {k} is the key, {f} a hash field, {v} the value. `field`: the credential
// is named by the field ({f}), else by the key ({k}).
struct Form {
  std::string_view text;
  bool field = false;
};

inline constexpr Form kValueForms[] = {
    {"SET {k} {v}"},
    {"SET {k} {v} EX 60"},
    {"SET {k} {v} NX GET"},
    {"SETNX {k} {v}"},
    {"GETSET {k} {v}"},
    {"SETEX {k} 60 {v}"},
    {"PSETEX {k} 6000 {v}"},
    {"SETRANGE {k} 0 {v}"},
    {"APPEND {k} {v}"},
    {"MSET app:a 1 {k} {v}"},
    {"MSETNX {k} {v} app:b 2"},
    {"HSET {k} svc {v}"},
    {"HMSET {k} a {v} b {v}"},
    {"EVAL \"return redis.call('SET', KEYS[1], ARGV[1])\" 1 {k} {v}"},
    {"HSET user:7 name bob {f} {v}", true},
    {"HMSET h a 1 {f} {v}", true},
    {"HSETNX h {f} {v}", true},
};

// The shapes of a key around a name: alone, after a prefix of segments,
// before a suffix segment, inside a hash tag. A name is never followed by
// ":" or "=" here: "password:x" reads as a key and its value in any text.
inline constexpr std::string_view kKeyShapes[] = {
    "{n}",       "app:{n}", "user:{id}:{n}", "svc.{n}",
    "{n}.cache", "svc-{n}", "{tenant}:{n}",  "cache:{id}:{n}.old"};

// Commands that take a password or a user's password rule, {v} the value.
// The masked form of each differs from the line only in its value, but for
// a script's argument read inside the script, which the masking hides too.
struct PasswordForm {
  std::string_view text;
  std::string_view masked_script = {};  // the script as masked, when it is one
  // The value is glued to a sign (>pw, #hash), which a quote cannot open.
  bool bare_only = false;
};
inline constexpr PasswordForm kPasswordForms[] = {
    {"AUTH {v}"},
    {"AUTH app {v}"},
    {"HELLO 3 AUTH app {v} SETNAME me"},
    {"MIGRATE h 6379 k 0 5000 COPY AUTH {v}"},
    {"MIGRATE h 6379 \"\" 0 5000 AUTH2 repl {v} KEYS a b"},
    {"CONFIG SET requirepass {v}"},
    {"CONFIG SET masterauth {v}"},
    {"CONFIG SET maxmemory 1gb masterauth {v}"},
    {"ACL SETUSER u on >{v} ~* +@all", {}, true},
    {"ACL SETUSER u reset <{v} on", {}, true},
    {"ACL SETUSER u on #{v}", {}, true},
    {"ACL SETUSER u on > {v}"},
    {"EVAL \"redis.call('CONFIG','SET','requirepass',ARGV[1])\" 0 {v}",
     "EVAL \"redis.call('CONFIG','SET','requirepass',***)\" 0 {v}"},
    {"EVAL \"return redis.call('CONFIG', 'SET', 'masterauth', ARGV[1])\" 0 {v}",
     "EVAL \"return redis.call('CONFIG', 'SET', 'masterauth', ***)\" 0 {v}"},
    {"EVAL \"return redis.call('AUTH', KEYS[1], ARGV[1])\" 1 app {v}",
     "EVAL \"return redis.call('AUTH', KEYS[1], ***)\" 1 *** {v}"},
};

// Names of no credential: plain words, and names that tell of one.
inline constexpr std::string_view kOrdinaryNames[] = {
    "counter",   "name",        "email",          "visits",    "greeting",
    "last_seen", "token_count", "pwd_changed_at", "passenger", "compass"};

// A value written as the command line takes it, and the line's masked
// form of it: bare, "" with a blank or an escaped quote or byte, ''.
struct Written {
  std::string text;
  std::string masked;
};
inline Written written(std::size_t form, const std::string& token) {
  switch (form) {
    case 0:
      return {token, "***"};
    case 1:
      return {"\"" + token + " Jx\"", "\"***\""};
    case 2:
      return {"\"" + token + "\\\"Jx\"", "\"***\""};
    case 3:
      return {"\"" + token + "\\x41\\n\"", "\"***\""};
    case 4:
      return {"'" + token + " Jx'", "'***'"};
    default:
      return {"'" + token + "'", "'***'"};
  }
}
inline constexpr std::size_t kWrittenForms = 6;

inline std::string command_word_case(std::string line, std::mt19937_64& random) {
  const std::size_t end = line.find(' ');
  const int how = static_cast<int>(random() % 3);
  for (std::size_t i = 0; i < end && i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (how == 1) line[i] = static_cast<char>(std::tolower(c));
    if (how == 2 && i > 0) line[i] = static_cast<char>(std::tolower(c));
  }
  return line;
}

inline std::string filled(std::string_view text, std::string_view key, std::string_view field,
                          std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("{k}")) {
      out += key;
    } else if (rest.starts_with("{f}")) {
      out += field;
    } else if (rest.starts_with("{v}")) {
      out += value;
    } else {
      out.push_back(text[i]);
      continue;
    }
    i += 2;
  }
  return out;
}

inline std::string key_of(std::string_view shape, std::string_view name, std::size_t id) {
  std::string key;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const std::string_view rest = shape.substr(i);
    if (rest.starts_with("{n}")) {
      key += name;
      i += 2;
    } else if (rest.starts_with("{id}")) {
      key += std::to_string(id);
      i += 3;
    } else if (rest.starts_with("{tenant}")) {
      key += "{t7}";
      i += 7;
    } else {
      key.push_back(shape[i]);
    }
  }
  return key;
}

}  // namespace redis_commands

// `count` command lines, every form in turn: a value under a key or field
// named for a credential (by the name rules of credential_columns), or a
// password, which the masked line holds as *** while every other byte
// stays; with `ordinary`, the same commands under keys and fields of no
// credential, which come back whole. The case's secret is a token found
// nowhere else in the line.
inline std::vector<ColumnCase> redis_command_cases(std::uint64_t seed, std::size_t count,
                                                   bool ordinary) {
  using namespace redis_commands;
  std::mt19937_64 random(seed);
  std::vector<ColumnCase> out;
  const std::size_t value_forms = std::size(kValueForms);
  const std::size_t forms = value_forms + (ordinary ? 0 : std::size(kPasswordForms));
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t form = i % forms;
    const std::string token = fmt::format("{}{}r{}Qz", ordinary ? "Keep" : "Kx", seed % 89, i);
    const std::size_t written_form = random() % kWrittenForms;
    if (form >= value_forms) {
      const PasswordForm& password = kPasswordForms[form - value_forms];
      const Written value = written(password.bare_only ? 0 : written_form, token);
      const std::string line = command_word_case(filled(password.text, {}, {}, value.text), random);
      // The command word's case as generated, the rest as the form masks it.
      const std::string_view masked_form =
          password.masked_script.empty() ? password.text : password.masked_script;
      std::string expected = filled(masked_form, {}, {}, value.masked);
      expected.replace(0, line.find(' '), line.substr(0, line.find(' ')));
      out.push_back(
          {fmt::format("{} with {}", password.text, value.text), line, token, std::move(expected)});
      continue;
    }
    const Written value = written(written_form, token);
    const Form& shape = kValueForms[form];
    std::string name;
    if (ordinary) {
      name = kOrdinaryNames[random() % std::size(kOrdinaryNames)];
    } else {
      name =
          std::string(
              credential_columns::kPrefixes[random() % std::size(credential_columns::kPrefixes)]) +
          std::string(
              credential_columns::kWords[random() % std::size(credential_columns::kWords)]) +
          std::string(
              credential_columns::kSuffixes[random() % std::size(credential_columns::kSuffixes)]);
      name = credential_columns::spelt(std::move(name), random);
    }
    const std::string key =
        shape.field ? std::string("h:") + std::to_string(i)
                    : key_of(kKeyShapes[random() % std::size(kKeyShapes)], name, i % 97);
    const std::string field = shape.field ? name : "svc";
    const std::string line = command_word_case(filled(shape.text, key, field, value.text), random);
    std::string expected = filled(shape.text, key, field, ordinary ? value.text : value.masked);
    expected.replace(0, line.find(' '), line.substr(0, line.find(' ')));
    out.push_back({fmt::format("{} with {}", shape.text, shape.field ? field : key), line,
                   ordinary ? std::string() : token, ordinary ? line : std::move(expected)});
  }
  return out;
}

}  // namespace cv::testing
