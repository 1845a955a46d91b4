// The quoting and literal forms that several dialects share, and the one
// identifier check that the keyword-based dialects run with their own
// character classes and reserved words.
//
// Every replacement runs over the whole text in the order given, so a
// backslash added by a later step is never doubled again.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace cv {

// Between double quotes, every `"` written twice.
std::string quote_identifier_double(std::string_view name);
// Between backticks, every backtick written twice.
std::string quote_identifier_backtick(std::string_view name);
// Backslashes doubled, then every backtick preceded by a backslash; the
// result between backticks.
std::string quote_identifier_backtick_escaped(std::string_view name);
// Between "[" and "]", every "]" written twice.
std::string quote_identifier_bracket(std::string_view name);
// A JSON string literal: `"` and `\` escaped, \b \f \n \r \t, other
// characters below U+0020 as \u00xx (lower-case hex), the rest unchanged.
std::string quote_identifier_json(std::string_view text);
// A key-store argument in double quotes: backslashes doubled, `"` preceded
// by a backslash, line feed and carriage return written as \n and \r and
// every other control byte (below 0x20, and 0x7f) as \xhh, so that no
// quoted argument spans two lines of a console or a command file.
std::string quote_identifier_redis(std::string_view text);

// Between single quotes, every single quote written twice.
std::string string_literal_single(std::string_view text);
// Backslashes doubled, then single quotes doubled; between single quotes.
std::string string_literal_backslash(std::string_view text);
// Backslashes doubled, then every single quote preceded by a backslash;
// between single quotes.
std::string string_literal_backslash_quote(std::string_view text);
// As string_literal_backslash_quote, with every control character escaped
// as well (\n, \r, \t, \xhh below 0x20 and for 0x7f, \u00hh for U+0080 to
// U+009F), since a raw control character would not make a valid literal.
std::string string_literal_bigquery(std::string_view text);

// The two character classes and the reserved words of a keyword-based
// identifier check. Bytes of non-ASCII characters belong to no class.
struct IdentifierRules {
  bool (*first)(char c);
  bool (*other)(char c);
  // Lower case, in ascending order.
  std::span<const std::string_view> reserved;
};

// The longest word a reserved list may hold.
inline constexpr std::size_t kLongestReservedWord = 32;

// Whether a reserved list is usable by is_reserved_word: lower case, in
// strictly ascending order, no word empty or longer than kLongestReservedWord.
constexpr bool is_valid_reserved_list(std::span<const std::string_view> words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i].empty() || words[i].size() > kLongestReservedWord) return false;
    for (char c : words[i]) {
      if (c >= 'A' && c <= 'Z') return false;
    }
    if (i > 0 && !(words[i - 1] < words[i])) return false;
  }
  return true;
}

// Whether the name equals one of the words, ignoring ASCII case only.
bool is_reserved_word(std::string_view name, std::span<const std::string_view> reserved);

// An empty name, a character outside its class (the first character checked
// against `first`, the others against `other`) or a reserved word needs quoting.
bool needs_quoting_by_rules(std::string_view name, const IdentifierRules& rules);

// The PostgreSQL check: a lower-case ASCII letter or "_" first, then
// lower-case ASCII letters, digits, "_" and "$", and no reserved word.
// Also the check of Redshift, DuckDB and the SQLite dialects.
bool needs_quoting_postgres(std::string_view name);

// Character classes of the identifier checks and small matching helpers of
// the dialects.
namespace dialect_text {
constexpr bool lower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool upper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool letter(char c) { return lower(c) || upper(c); }

// Whether the text equals one of the words exactly.
inline bool equals_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (text == word) return true;
  }
  return false;
}

// Whether the two texts are equal when ASCII letters are compared without case.
constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (upper(x)) x = static_cast<char>(x - 'A' + 'a');
    if (upper(y)) y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Whether the text begins with one of the prefixes.
inline bool starts_with_any(std::string_view text,
                            std::initializer_list<std::string_view> prefixes) {
  for (std::string_view prefix : prefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace dialect_text

}  // namespace cv
