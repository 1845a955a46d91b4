#include "core/redact_literals.hpp"

#include <algorithm>
#include <optional>

#include "core/base64.hpp"
#include "core/redact.hpp"
#include "core/redact_statements.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace cv {

namespace {

bool is_ident(char c) {
  const auto b = static_cast<unsigned char>(c);
  return sql_text::is_letter(b) || sql_text::is_digit(b) || c == '_' || b >= 0x80;
}

bool is_word_char(char c) {
  const auto b = static_cast<unsigned char>(c);
  return sql_text::is_letter(b) || sql_text::is_digit(b) || c == '_';
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `count` hex digits at `at`, or nullopt.
std::optional<char32_t> hex_at(std::string_view s, std::size_t at, std::size_t count) {
  if (at + count > s.size()) return std::nullopt;
  char32_t v = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const int d = hex_digit(s[at + k]);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<char32_t>(d);
  }
  return v;
}

// The escape at body[i] == '\\' as the MySQL family reads it.
std::size_t mysql_escape(std::string_view body, std::size_t i, std::string& out) {
  if (i + 1 >= body.size()) {
    out += '\\';
    return 1;
  }
  const char c = body[i + 1];
  switch (c) {
    case '0': out += '\0'; break;
    case 'b': out += '\b'; break;
    case 'n': out += '\n'; break;
    case 'r': out += '\r'; break;
    case 't': out += '\t'; break;
    case 'Z': out += '\x1a'; break;
    // Kept with their backslash, for LIKE.
    case '%':
    case '_': out += '\\'; out += c; break;
    default: out += c; break;
  }
  return 2;
}

// A U&'' body with its doubled quotes already resolved: \XXXX, \+XXXXXX
// and \\ (the default escape character).
std::string unicode_escapes(std::string_view body) {
  std::string out;
  for (std::size_t i = 0; i < body.size();) {
    if (body[i] != '\\' || i + 1 >= body.size()) {
      out += body[i++];
      continue;
    }
    if (body[i + 1] == '\\') {
      out += '\\';
      i += 2;
    } else if (body[i + 1] == '+' && hex_at(body, i + 2, 6)) {
      append_utf8(out, *hex_at(body, i + 2, 6));
      i += 8;
    } else if (const auto v = hex_at(body, i + 1, 4)) {
      append_utf8(out, *v);
      i += 5;
    } else {
      out += body[i++];
    }
  }
  return out;
}

// The word that ends right before `at` (a prefix such as E or U&).
bool prefix_is(std::string_view s, std::size_t at, std::string_view upper) {
  if (at < upper.size()) return false;
  const std::size_t from = at - upper.size();
  if (from > 0 && is_ident(s[from - 1])) return false;
  return sql_text::iequals(s.substr(from, upper.size()), upper);
}

// One pass over the text: literals by `backslash`'s rules, and the words
// and values of the statement text between them.
struct Reader {
  std::string_view s;
  bool backslash;
  std::vector<LiteralGroup> groups;
  // The words outside literals, upper case, up to 64 bytes each.
  std::vector<std::string> words;
  // The bare values after "=" or ":=" that are no call.
  std::vector<std::pair<std::size_t, std::size_t>> assigned;
  // The dollar-quoted bodies that hold no blank, and the tags open.
  std::vector<std::pair<std::size_t, std::size_t>> dollar_values;
  std::vector<std::pair<std::string, std::size_t>> dollar_open;
  // Whether the text builds a connection string with its password.
  bool connection = false;

  void run() {
    const std::size_t n = s.size();
    bool joinable = false;  // a literal stands before, maybe with || or +
    bool after_assign = false;
    std::size_t i = 0;
    while (i < n) {
      const char c = s[i];
      if (is_blank(c)) {
        ++i;
        continue;
      }
      if (c == '-' && i + 1 < n && s[i + 1] == '-') {
        i = std::min(n, s.find('\n', i) == std::string_view::npos ? n : s.find('\n', i));
        continue;
      }
      if (c == '#' && backslash) {
        i = std::min(n, s.find('\n', i) == std::string_view::npos ? n : s.find('\n', i));
        continue;
      }
      if (c == '/' && i + 1 < n && s[i + 1] == '*') {
        const std::size_t close = s.find("*/", i + 2);
        i = close == std::string_view::npos ? n : close + 2;
        continue;
      }
      if (c == '$') {
        // A dollar quote's tag: its body is read as statement text. One
        // opens only where no word runs into it; one that is open closes
        // anywhere.
        std::size_t k = i + 1;
        if (k < n && (sql_text::is_letter(static_cast<unsigned char>(s[k])) || s[k] == '_')) {
          while (k < n && is_ident(s[k])) ++k;
        }
        const std::string tag(s.substr(i, std::min(n, k + 1) - i));
        auto open = std::find_if(dollar_open.begin(), dollar_open.end(), [&](const auto& o) { return o.first == tag; });
        if (k < n && s[k] == '$' && (open != dollar_open.end() || i == 0 || !is_ident(s[i - 1]))) {
          // A body without blanks is a value ($$pw$$), not a block.
          if (open != dollar_open.end()) {
            const std::string_view body = s.substr(open->second, i - open->second);
            if (!body.empty() && std::none_of(body.begin(), body.end(), is_blank)) dollar_values.emplace_back(open->second, i);
            dollar_open.erase(open);
          } else if (dollar_open.size() < 16) {
            // Few tags are open at once in any real text; the bound keeps
            // the search for one linear.
            dollar_open.emplace_back(tag, k + 1);
          }
          i = k + 1;
          joinable = false;
          after_assign = false;
          continue;
        }
      }
      if (c == '\'' || (c == '"' && backslash) || c == '`') {
        read_literal(i, joinable);
        joinable = true;
        after_assign = false;
        continue;
      }
      if (joinable && c == '|' && i + 1 < n && s[i + 1] == '|') {
        i += 2;
        continue;
      }
      if (joinable && c == '+') {
        ++i;
        continue;
      }
      // An E, N, B, X or U& prefix belongs to the literal after it.
      if (i + 1 < n && s[i + 1] == '\'' && (i == 0 || !is_ident(s[i - 1])) &&
          (c == 'E' || c == 'e' || c == 'N' || c == 'n' || c == 'B' || c == 'b' || c == 'X' || c == 'x')) {
        ++i;
        continue;
      }
      if (i + 2 < n && (c == 'U' || c == 'u') && s[i + 1] == '&' && s[i + 2] == '\'' && (i == 0 || !is_ident(s[i - 1]))) {
        i += 2;
        continue;
      }
      joinable = false;
      if (c == ':' && i + 1 < n && s[i + 1] == '=') {
        after_assign = true;
        i += 2;
        continue;
      }
      if (c == '=') {
        after_assign = true;
        ++i;
        continue;
      }
      if (is_ident(c) || c == '@') {
        std::size_t e = i + 1;
        while (e < n && (is_ident(s[e]) || s[e] == '.' || s[e] == '@' || s[e] == '#')) ++e;
        if (after_assign) {
          std::size_t next = e;
          while (next < n && is_blank(s[next])) ++next;
          if (next >= n || s[next] != '(') assigned.emplace_back(i, e);
        }
        words.push_back(sql_text::ascii_upper(s.substr(i, std::min<std::size_t>(e - i, 64))));
        after_assign = false;
        i = e;
        continue;
      }
      if (after_assign && (c == '-' || c == '.') && i + 1 < n && is_ident(s[i + 1])) {
        std::size_t e = i + 1;
        while (e < n && (is_ident(s[e]) || s[e] == '.')) ++e;
        assigned.emplace_back(i, e);
        after_assign = false;
        i = e;
        continue;
      }
      after_assign = false;
      ++i;
    }
  }

  void read_literal(std::size_t& i, bool joined) {
    const std::size_t n = s.size();
    const char quote = s[i];
    const bool unicode = !backslash && quote == '\'' && i >= 1 && s[i - 1] == '&' && prefix_is(s, i - 1, "U");
    const bool escapes = quote != '`' && (backslash || (quote == '\'' && prefix_is(s, i, "E")));
    std::string value;
    std::vector<std::pair<std::size_t, std::size_t>> places;
    std::size_t j = i + 1;
    while (j < n) {
      const std::size_t from = j;
      if (s[j] == quote) {
        if (j + 1 < n && s[j + 1] == quote) {
          value += quote;
          j += 2;
        } else {
          break;
        }
      } else if (escapes && s[j] == '\\') {
        const std::string_view rest = s.substr(0, n);
        j += backslash ? mysql_escape(rest, j, value) : postgres_escape(rest, j, value);
      } else {
        value += s[j++];
      }
      places.resize(value.size(), {from, j});
    }
    if (unicode) value = unicode_escapes(value);
    const std::size_t end = std::min(j, n);
    if (!joined || groups.empty()) groups.emplace_back();
    LiteralGroup& group = groups.back();
    const bool traced = !unicode && group.places.size() == group.value.size();
    group.bodies.emplace_back(i + 1, end);
    group.value += value;
    if (traced) {
      group.places.insert(group.places.end(), places.begin(), places.end());
    } else {
      group.places.clear();
    }
    i = std::min(n, end + 1);
  }
};

// Calls `visit` with each word of `text` (letters, digits and "_") and
// where it ends, until it answers true; whether one did.
template <class Visit>
bool any_word(std::string_view text, Visit visit) {
  for (std::size_t i = 0; i < text.size();) {
    if (!is_word_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t e = i;
    while (e < text.size() && is_word_char(text[e])) ++e;
    if (visit(text.substr(i, e - i), e)) return true;
    i = e;
  }
  return false;
}

bool holds_caseless(std::string_view text, std::string_view upper) {
  if (text.size() < upper.size()) return false;
  for (std::size_t i = 0; i + upper.size() <= text.size(); ++i) {
    if (sql_text::iequals(text.substr(i, upper.size()), upper)) return true;
  }
  return false;
}

// Words that run or build the text of a statement.
bool runs_built_text(const std::vector<std::string>& words) {
  for (const std::string& w : words) {
    for (std::string_view sign :
         {"EXECUTE", "EXEC", "PREPARE", "FORMAT", "SP_EXECUTESQL", "IMMEDIATE", "DBMS_SQL", "DBLINK", "DBLINK_EXEC"}) {
      if (w == sign || w.ends_with("." + std::string(sign))) return true;
    }
  }
  return false;
}

// The credential keywords among the words of `text`, however misspelt (the
// statement is typed, and no server has read it yet): `identified` for
// IDENTIFIED, `password` for any.
void credential_words(std::string_view text, bool& identified, bool& password) {
  if (identified) return;
  any_word(text, [&](std::string_view word, std::size_t) {
    if (credential_keyword(word)) {
      const std::string upper = sql_text::ascii_upper(word.substr(0, 64));
      identified = !upper.starts_with("PAS") && !upper.ends_with("WORD") && !upper.ends_with("PHRASE");
      password = true;
    }
    return identified;
  });
}

// Whether `text` names an account a PASSWORD may be for.
bool names_account(std::string_view text) {
  for (std::string_view account : {"ROLE", "USER", "LOGIN", "SET PASSWORD", "ACCOUNT"}) {
    if (holds_caseless(text, account)) return true;
  }
  return false;
}

// The bytes a text of hex digits spells (an optional \x before them, as a
// bytea's), or none.
std::optional<std::string> hex_text(std::string_view v) {
  if (v.starts_with("\\x") || v.starts_with("\\X")) v.remove_prefix(2);
  if (v.size() < 2 || v.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t k = 0; k < v.size(); k += 2) {
    const int hi = hex_digit(v[k]);
    const int lo = hex_digit(v[k + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// The bytes a base64 text spells, padded or not, or none.
std::optional<std::string> base64_text(std::string_view v) {
  const auto bytes = base64_decode(v, Base64Rules{.padding_optional = true, .refuse_spare_bits = false});
  if (!bytes || bytes->empty()) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// Whether the argument after the literal that ends at `end` is 'base64'
// (decode('…', 'base64')).
bool base64_named_after(std::string_view s, std::size_t end) {
  std::size_t at = end + 1;
  while (at < s.size() && (is_blank(s[at]) || s[at] == ',')) ++at;
  return at + 8 <= s.size() && sql_text::iequals(s.substr(at, 8), "'BASE64'");
}

// The value a call that spells text makes of the literal of `g`, where one
// does, a few calls deep (convert_from(decode('414c…', 'hex'), 'UTF8')):
// REVERSE, UNHEX or DECODE of hex digits, X'…' or a bytea's \x….
std::optional<std::string> folded_literal(std::string_view s, const LiteralGroup& g) {
  if (g.bodies.size() != 1) return std::nullopt;
  const std::size_t quote = g.bodies.front().first - 1;
  std::optional<std::string> value;
  const auto current = [&]() -> const std::string& { return value ? *value : g.value; };
  if (quote > 0 && (s[quote - 1] == 'X' || s[quote - 1] == 'x') && (quote == 1 || !is_ident(s[quote - 2]))) {
    value = hex_text(g.value);
  } else if (g.value.starts_with("\\x")) {
    value = hex_text(g.value);
  }
  std::size_t at = quote;
  while (at > 0 && is_ident(s[at - 1])) --at;
  for (int depth = 0; depth < 4; ++depth) {
    while (at > 0 && is_blank(s[at - 1])) --at;
    if (at == 0 || s[at - 1] != '(') break;
    std::size_t end = at - 1;
    while (end > 0 && is_blank(s[end - 1])) --end;
    std::size_t begin = end;
    while (begin > 0 && is_word_char(s[begin - 1])) --begin;
    if (begin == end) break;
    const std::string_view call = s.substr(begin, end - begin);
    if (sql_text::iequals(call, "REVERSE")) {
      std::string reversed(current().rbegin(), current().rend());
      value = std::move(reversed);
    } else if (sql_text::iequals(call, "FROM_BASE64") ||
               (sql_text::iequals(call, "DECODE") && base64_named_after(s, g.bodies.front().second))) {
      if (auto bytes = base64_text(current())) value = std::move(bytes);
    } else if (sql_text::iequals(call, "UNHEX") || sql_text::iequals(call, "DECODE")) {
      if (auto bytes = hex_text(current())) value = std::move(bytes);
    }
    at = begin;
  }
  return value;
}

// The characters of CHR(n) and CHAR(n, …) calls and the bytes of 0x…
// numbers outside literals, each with where it stands.
std::vector<std::pair<std::size_t, std::string>> coded_texts(std::string_view s,
                                                             const std::vector<LiteralGroup>& groups) {
  std::vector<std::pair<std::size_t, std::string>> pieces;
  std::size_t body = 0;
  const auto in_literal = [&](std::size_t at) {
    while (body < groups.size() && (groups[body].bodies.empty() || groups[body].bodies.back().second < at)) ++body;
    if (body == groups.size()) return false;
    for (const auto& [from, to] : groups[body].bodies) {
      if (from <= at && at < to) return true;
    }
    return false;
  };
  for (std::size_t i = 0; i + 2 < s.size(); ++i) {
    const char c = s[i];
    if (c != '0' && c != 'C' && c != 'c') continue;
    if (i > 0 && is_ident(s[i - 1])) continue;
    if (c == '0') {
      if (s[i + 1] != 'x' && s[i + 1] != 'X') continue;
      std::size_t e = i + 2;
      while (e < s.size() && hex_digit(s[e]) >= 0) ++e;
      if (e < s.size() && is_ident(s[e])) continue;
      if (auto bytes = hex_text(s.substr(i + 2, e - i - 2)); bytes && !in_literal(i)) {
        pieces.emplace_back(i, std::move(*bytes));
      }
      i = e - 1;
      continue;
    }
    std::size_t e = i;
    while (e < s.size() && is_word_char(s[e]) && e - i < 5) ++e;
    const std::string_view call = s.substr(i, e - i);
    if (!sql_text::iequals(call, "CHR") && !sql_text::iequals(call, "CHAR")) continue;
    if (e < s.size() && is_word_char(s[e])) continue;
    while (e < s.size() && is_blank(s[e])) ++e;
    if (e >= s.size() || s[e] != '(' || in_literal(i)) continue;
    std::string chars;
    std::size_t k = e + 1;
    for (;;) {
      while (k < s.size() && is_blank(s[k])) ++k;
      std::uint32_t code = 0;
      std::size_t digits = 0;
      while (k < s.size() && sql_text::is_digit(static_cast<unsigned char>(s[k])) && digits < 8) {
        code = code * 10 + static_cast<std::uint32_t>(s[k++] - '0');
        ++digits;
      }
      if (digits == 0 || code > 0x10FFFF) break;
      append_utf8(chars, static_cast<char32_t>(code));
      while (k < s.size() && is_blank(s[k])) ++k;
      if (k >= s.size() || s[k] != ',') break;
      ++k;
    }
    if (!chars.empty()) pieces.emplace_back(i, std::move(chars));
    i = k - 1;
  }
  return pieces;
}

// Whether `text` makes or changes an account: ALTER or CREATE before ROLE,
// USER or LOGIN, or SET PASSWORD. A script that runs text it builds so may
// assemble the credential's keyword in any way (a variable, a function's
// result), so the account is enough. A GRANT's grantee followed by BY or
// USING (not GRANTED BY) is given a password there (IDENTIFIED BY,
// IDENTIFIED VIA … USING), whatever spells IDENTIFIED.
bool account_change(std::string_view text) {
  std::string_view before;
  bool granted_to = false;
  bool grant = false;
  return any_word(text, [&](std::string_view word, std::size_t) {
    const std::string_view after = std::exchange(before, word);
    if (sql_text::iequals(word, "GRANT")) grant = true;
    if (grant && sql_text::iequals(word, "TO")) granted_to = true;
    if (granted_to && ((sql_text::iequals(word, "BY") && !sql_text::iequals(after, "GRANTED")) ||
                       sql_text::iequals(word, "USING"))) {
      return true;
    }
    if (sql_text::iequals(after, "ALTER") || sql_text::iequals(after, "CREATE")) {
      for (std::string_view kind : {"ROLE", "USER", "LOGIN"}) {
        if (sql_text::iequals(word, kind)) return true;
      }
    }
    return sql_text::iequals(after, "SET") && sql_text::iequals(word, "PASSWORD");
  });
}

// Whether the literals of `s` hold a credential clause: IDENTIFIED, or
// PASSWORD beside the account it is for ('password' alone may be a column's
// name); joined, each alone, or as the calls among them spell text
// (upper('password'), reverse('drowssap'), chr(80) || …).
bool names_credential(std::string_view s, const std::vector<LiteralGroup>& groups) {
  std::string joined;
  std::string spaced;  // a variable may stand between two (' || k || ')
  for (const LiteralGroup& g : groups) {
    joined += g.value;
    spaced += g.value + " ";
  }
  bool identified = false;
  bool password = false;
  if (account_change(spaced)) return true;
  credential_words(joined, identified, password);
  if (identified) return true;
  if (password && names_account(joined)) return true;
  // What calls spell of the text the server builds: where they stand,
  // the literals of the rest read as they are.
  std::vector<std::pair<std::size_t, std::string>> spelt = coded_texts(s, groups);
  for (const LiteralGroup& g : groups) {
    if (g.bodies.empty()) continue;
    std::optional<std::string> value = folded_literal(s, g);
    credential_words(value ? *value : g.value, identified, password);
    if (value) spelt.emplace_back(g.bodies.front().first, std::move(*value));
  }
  if (identified) return true;
  if (password && names_account(joined)) return true;
  if (spelt.empty()) return false;
  std::stable_sort(spelt.begin(), spelt.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string assembled;
  std::size_t next = 0;
  for (const LiteralGroup& g : groups) {
    const std::size_t at = g.bodies.empty() ? 0 : g.bodies.front().first;
    for (; next < spelt.size() && spelt[next].first < at; ++next) assembled += spelt[next].second;
    if (next < spelt.size() && spelt[next].first == at && !g.bodies.empty()) {
      assembled += spelt[next++].second;
    } else {
      assembled += g.value;
    }
  }
  for (; next < spelt.size(); ++next) assembled += spelt[next].second;
  credential_words(assembled, identified, password);
  return identified || (password && names_account(assembled)) || account_change(assembled);
}

// Whether `value` is a piece of a libpq connection string: a key of one
// given a value (host=…, dbname=…) or a postgres:// URI.
bool connection_key(std::string_view word) {
  for (std::string_view key : {"HOST", "HOSTADDR", "PORT", "DBNAME", "USER", "PASSWORD", "PASSFILE", "SERVICE",
                               "SSLMODE", "SSLPASSWORD", "CONNECT_TIMEOUT", "OPTIONS", "APPLICATION_NAME"}) {
    if (sql_text::iequals(word, key)) return true;
  }
  return false;
}

bool connection_piece(std::string_view value) {
  if (holds_caseless(value, "POSTGRES://") || holds_caseless(value, "POSTGRESQL://")) return true;
  return any_word(value, [&](std::string_view word, std::size_t e) {
    while (e < value.size() && is_blank(value[e])) ++e;
    return e < value.size() && value[e] == '=' && connection_key(word);
  });
}

// The values of a connection string's pieces that may be its password,
// each quoted as a connection string may write it ('pw'): a password key's,
// or one whose key another piece spells (a value right after the piece's
// start, or after a word no key is).
void connection_secrets(std::string_view value, std::vector<std::string>& out) {
  for (std::size_t eq = value.find('='); eq != std::string_view::npos; eq = value.find('=', eq + 1)) {
    std::size_t end = eq;
    while (end > 0 && is_blank(value[end - 1])) --end;
    std::size_t begin = end;
    while (begin > 0 && is_word_char(value[begin - 1])) --begin;
    const std::string_view key = value.substr(begin, end - begin);
    if (!key.empty() && connection_key(key) && !credential_keyword(key)) continue;
    std::size_t from = eq + 1;
    while (from < value.size() && is_blank(value[from])) ++from;
    std::size_t to = from;
    if (to < value.size() && value[to] == '\'') {
      to = value.find('\'', from + 1);
      to = to == std::string_view::npos ? value.size() : to + 1;
    } else {
      while (to < value.size() && !is_blank(value[to])) ++to;
    }
    if (to > from && to - from < 256) {
      const std::string_view found = value.substr(from, to - from);
      out.push_back(found.front() == '\'' ? std::string(found) : "'" + std::string(found) + "'");
    }
  }
}

// Whether the literal group `g` of `s` is joined by || to what is no
// literal (a variable, a call's result): pieces joined so are one group.
bool joined_to_other(std::string_view s, const LiteralGroup& g) {
  if (g.bodies.empty()) return false;
  // A literal that does not close ends the text.
  std::size_t after = std::min(g.bodies.back().second + 1, s.size());
  while (after < s.size() && is_blank(s[after])) ++after;
  if (s.substr(after, 2) == "||") return true;
  std::size_t before = g.bodies.front().first - 1;
  while (before > 0 && (is_ident(s[before - 1]) || s[before - 1] == '&')) --before;  // E'…', U&'…'
  while (before > 0 && is_blank(s[before - 1])) --before;
  return before >= 2 && s.substr(before - 2, 2) == "||";
}

// Whether `s`, which calls dblink, builds a connection string that may
// carry a password from pieces: one joined to a variable or a call (which
// may spell the key or the value in any way), a URI joined to anything, or
// pieces that name the password key. Pieces that name no password
// ('dbname=' || 'shop') build none.
bool builds_connection_secret(std::string_view s, const std::vector<std::string>& words,
                              const std::vector<LiteralGroup>& groups) {
  const bool dblink = std::any_of(words.begin(), words.end(), [](const std::string& w) {
    return w.starts_with("DBLINK") || w.find(".DBLINK") != std::string::npos;
  });
  if (!dblink) return false;
  const bool formats = std::any_of(words.begin(), words.end(), [](const std::string& w) {
    return w == "FORMAT" || w == "CONCAT" || w == "CONCAT_WS" || w.ends_with(".FORMAT") || w.ends_with(".CONCAT");
  });
  std::string spaced;
  for (const LiteralGroup& g : groups) spaced += g.value + " ";
  const auto names_password = [](std::string_view text) {
    bool identified = false;
    bool password = false;
    credential_words(text, identified, password);
    return password;
  };
  return std::any_of(groups.begin(), groups.end(), [&](const LiteralGroup& g) {
    if (!connection_piece(g.value)) return false;
    const bool other = joined_to_other(s, g);
    if (!other && g.bodies.size() < 2 && !formats) return false;
    const bool uri = holds_caseless(g.value, "://");
    return other || uri || names_password(g.value) || (formats && names_password(spaced));
  });
}

// Whether a Redis script or library signs in or sets a password.
bool redis_signs_in(std::string_view body) {
  for (std::string_view name : {"AUTH", "SETUSER", "REQUIREPASS", "MASTERAUTH", "MASTERUSER", "HELLO", "MIGRATE"}) {
    if (holds_caseless(body, name)) return true;
  }
  return false;
}

// Whether a literal of a Redis script names a key for a credential
// (redis.call('SET', 'app:password', ARGV[1])), its quotes perhaps escaped
// as the script is written inside "".
bool script_names_credential_key(std::string_view script) {
  for (std::size_t i = 0; i < script.size(); ++i) {
    const char quote = script[i];
    if (quote != '\'' && quote != '"') continue;
    const std::size_t close = script.find(quote, i + 1);
    if (close == std::string_view::npos) return false;
    std::string_view body = script.substr(i + 1, close - i - 1);
    if (body.ends_with('\\')) body.remove_suffix(1);
    if (redis_credential_key(body)) return true;
    i = close;
  }
  return false;
}

// Whether a mask in `script` stands for something other than a literal
// (redis.call('AUTH', ***)): what it hid may have read the arguments.
bool masks_an_expression(std::string_view script) {
  for (std::size_t at = script.find("***"); at != std::string_view::npos; at = script.find("***", at + 3)) {
    if (at == 0 || (script[at - 1] != '\'' && script[at - 1] != '"')) return true;
  }
  return false;
}

// The words of a Redis command line [line, line_end) of `s`: their text as
// spans, the quotes of a quoted word left out.
std::vector<std::pair<std::size_t, std::size_t>> redis_words(std::string_view s, std::size_t line, std::size_t line_end) {
  std::vector<std::pair<std::size_t, std::size_t>> words;
  for (std::size_t i = line; i < line_end;) {
    if (s[i] == ' ' || s[i] == '\t' || s[i] == '\r') {
      ++i;
      continue;
    }
    if (s[i] == '"' || s[i] == '\'') {
      const char q = s[i];
      std::size_t j = i + 1;
      while (j < line_end && s[j] != q) j += (q == '"' && s[j] == '\\') ? 2 : 1;
      words.emplace_back(i + 1, std::min(j, line_end));
      i = std::min(line_end, j + 1);
      continue;
    }
    std::size_t j = i;
    while (j < line_end && s[j] != ' ' && s[j] != '\t' && s[j] != '\r') ++j;
    words.emplace_back(i, j);
    i = j;
  }
  return words;
}

// The number of keys a script or function call names; none when it is no
// number.
std::optional<std::size_t> redis_key_count(std::string_view word) {
  if (word.empty() || word.size() > 9) return std::nullopt;
  std::size_t count = 0;
  for (const char c : word) {
    if (!sql_text::is_digit(static_cast<unsigned char>(c))) return std::nullopt;
    count = count * 10 + static_cast<std::size_t>(c - '0');
  }
  return count;
}

void script_literals(std::string_view s, std::pair<std::size_t, std::size_t> word,
                     std::vector<std::pair<std::size_t, std::size_t>>& out);

// Redis scripts and functions, one command a line, whose arguments may be a
// credential. EVAL script numkeys key... arg... whose script signs in or sets
// a password and reads its keys or arguments: every key and argument. EVALSHA digest and FCALL function
// carry no text to read, so every argument after the keys, and the keys too
// where the text loads a script or library (SCRIPT LOAD, FUNCTION LOAD) that
// signs in, and every word after the key count when it names more keys
// than there are words; a count that is no number is masked with them.
void redis_script_arguments(std::string_view s, std::vector<std::pair<std::size_t, std::size_t>>& out) {
  std::vector<std::vector<std::pair<std::size_t, std::size_t>>> lines;
  for (std::size_t line = 0; line < s.size();) {
    std::size_t line_end = s.find('\n', line);
    if (line_end == std::string_view::npos) line_end = s.size();
    lines.push_back(redis_words(s, line, line_end));
    line = line_end + 1;
  }
  const auto text = [&](const std::pair<std::size_t, std::size_t>& w) { return s.substr(w.first, w.second - w.first); };
  bool loads_sign_in = false;
  for (const auto& words : lines) {
    if (words.size() < 3 || !sql_text::iequals(text(words[1]), "LOAD")) continue;
    if (!sql_text::iequals(text(words[0]), "SCRIPT") && !sql_text::iequals(text(words[0]), "FUNCTION")) continue;
    for (std::size_t k = 2; k < words.size(); ++k) loads_sign_in = loads_sign_in || redis_signs_in(text(words[k]));
  }
  for (const auto& words : lines) {
    if (words.size() >= 2 && redis_signs_in(text(words[1]))) {
      const std::string command = sql_text::ascii_upper(text(words[0]));
      if (command == "EVAL" || command == "EVAL_RO") script_literals(s, words[1], out);
    }
    if (words.size() < 4) continue;
    const std::string command = sql_text::ascii_upper(text(words[0]));
    std::size_t first = words.size();
    if (command == "EVAL" || command == "EVAL_RO") {
      // A script that reads no key and no argument passes none of them on:
      // the words after it are the user's prose ("... 0 do").
      const std::string_view script = text(words[1]);
      const bool reads_them = holds_caseless(script, "ARGV") || holds_caseless(script, "KEYS") ||
                              masks_an_expression(script);
      if (redis_signs_in(script) && reads_them) {
        first = 3;
      } else if (const std::optional<std::size_t> keys = redis_key_count(text(words[2]));
                 keys && holds_caseless(script, "ARGV") && 3 + *keys <= words.size()) {
        // A script that reads its arguments where a key named for a
        // credential is given or written in it may store them under it.
        const bool named =
            std::any_of(words.begin() + 3, words.begin() + 3 + static_cast<std::ptrdiff_t>(*keys),
                        [&](const auto& key) { return redis_credential_key(text(key)); });
        if (named || script_names_credential_key(script)) first = 3 + *keys;
      }
    } else if (command == "EVALSHA" || command == "EVALSHA_RO" || command == "FCALL" || command == "FCALL_RO") {
      const std::optional<std::size_t> keys = redis_key_count(text(words[2]));
      first = !keys ? 2 : (loads_sign_in || 3 + *keys > words.size()) ? 3 : 3 + *keys;
    }
    for (std::size_t k = first; k < words.size(); ++k) {
      if (words[k].second > words[k].first) out.push_back(words[k]);
    }
  }
}

// The string literals inside a Redis script that signs in, [word.first,
// word.second) of `s`: any of them may be the password, passed on through a
// local (local p = 'pw' ... redis.call('AUTH', p)).
// Whether the literal at `at` of a script is assigned to a name: after a
// single "=" (local p = 'x'), or after a "," of the values of one
// (local u, p = 'a', 'b').
bool assigned_literal(std::string_view code, std::size_t at) {
  std::size_t i = at;
  while (i > 0 && (code[i - 1] == ' ' || code[i - 1] == '\t')) --i;
  const auto single_equals = [&](std::size_t k) {
    return code[k] == '=' && (k == 0 || std::string_view("=~<>").find(code[k - 1]) == std::string_view::npos) &&
           (k + 1 >= code.size() || code[k + 1] != '=');
  };
  if (i == 0) return false;
  if (single_equals(i - 1)) return true;
  if (code[i - 1] != ',') return false;
  for (std::size_t k = i - 1; k > 0 && at - k < 512; --k) {
    const char c = code[k - 1];
    if (c == '(' || c == ')' || c == '\n' || c == '{' || c == '[') return false;
    if (single_equals(k - 1)) return true;
  }
  return false;
}

void script_literals(std::string_view s, std::pair<std::size_t, std::size_t> word,
                     std::vector<std::pair<std::size_t, std::size_t>>& out) {
  // Only a value given a name is read: the arguments written in a call are
  // read by the command's own rules.
  const std::string_view code = s.substr(0, word.second);
  std::size_t i = word.first;
  while (i < code.size()) {
    std::string_view close;
    std::size_t body = i;
    if (code[i] == '\\' && i + 1 < code.size() && code[i + 1] == '"') {
      close = "\\\"";
      body = i + 2;
    } else if (code[i] == '\'' || code[i] == '"') {
      close = code.substr(i, 1);
      body = i + 1;
    } else if (code.substr(i, 2) == "[[") {
      close = "]]";
      body = i + 2;
    } else {
      ++i;
      continue;
    }
    std::size_t end = body;
    while (end < code.size() && code.substr(end, close.size()) != close) end += code[end] == '\\' && close.size() == 1 ? 2 : 1;
    end = std::min(end, code.size());
    if (assigned_literal(code.substr(word.first), i - word.first) && end > body) out.emplace_back(body, end);
    i = std::min(code.size(), end + close.size());
  }
}

// Whether the literal body [begin, end) of `text` names an encoding or a
// format a call is given after its first argument (encode(x, 'base64'),
// convert_to(x, 'UTF8')): no value of its own.
bool names_encoding(std::string_view text, std::size_t begin, std::size_t end) {
  std::size_t before = begin;
  if (before > 0) --before;  // the opening quote
  while (before > 0 && is_blank(text[before - 1])) --before;
  if (before == 0 || text[before - 1] != ',') return false;
  const std::string_view body = text.substr(begin, end - begin);
  for (std::string_view name : {"BASE64", "BASE64URL", "BASE32HEX", "HEX", "ESCAPE", "UTF8", "UTF-8", "LATIN1",
                                "SQL_ASCII", "WIN1252", "ASCII"}) {
    if (sql_text::iequals(body, name)) return true;
  }
  return false;
}

// A format string that holds a credential keyword with a placeholder for its
// value ('PASSWORD %', 'password: %s', 'IDENTIFIED BY %L', 'Authorization:
// Basic %'): RAISE, format() and printf-like calls put their argument there,
// so the literals of the arguments after it, up to the statement's end, are
// secrets; an encoding's name among them stays.
// The word that ends before the blanks before `at`, and where it starts.
std::pair<std::string_view, std::size_t> word_before(std::string_view text, std::size_t at) {
  while (at > 0 && is_blank(text[at - 1])) --at;
  std::size_t name = at;
  while (name > 0 && is_word_char(text[name - 1])) --name;
  return {text.substr(name, at - name), name};
}

// Whether the literal whose opening quote is at `quote` is the first
// argument of format(), printf(), sprintf() or FORMATMESSAGE().
bool opens_format_call(std::string_view text, std::size_t quote) {
  std::size_t p = quote;
  while (p > 0 && is_blank(text[p - 1])) --p;
  if (p == 0 || text[p - 1] != '(') return false;
  const std::string_view call = word_before(text, p - 1).first;
  return sql_text::iequals(call, "FORMAT") || sql_text::iequals(call, "PRINTF") ||
         sql_text::iequals(call, "SPRINTF") || sql_text::iequals(call, "FORMATMESSAGE");
}

// Whether the literal whose opening quote is at `quote` is a format a call
// or RAISE fills: a format call's (opens_format_call), or the text of RAISE
// [level].
bool is_format_text(std::string_view text, std::size_t quote) {
  std::size_t p = quote;
  if (p > 0 && (text[p - 1] == 'E' || text[p - 1] == 'e')) --p;
  if (opens_format_call(text, p)) return true;
  auto [word, name] = word_before(text, p);
  for (std::string_view level : {"EXCEPTION", "NOTICE", "WARNING", "INFO", "LOG", "DEBUG"}) {
    if (sql_text::iequals(word, level)) {
      word = word_before(text, name).first;
      break;
    }
  }
  return sql_text::iequals(word, "RAISE");
}

// Whether a format's text puts a credential in a placeholder: after a
// credential keyword anywhere, after an Authorization scheme where a call
// or RAISE fills it (`in_format`).
bool formats_credential(std::string_view value, bool in_format = true) {
  const bool header = in_format && holds_caseless(value, "AUTHORIZATION");
  return any_word(value, [&](std::string_view word, std::size_t e) {
    const bool scheme = (in_format && sql_text::iequals(word, "BEARER")) || (header && sql_text::iequals(word, "BASIC"));
    if (!scheme && !credential_keyword(word)) return false;
    std::size_t p = e;
    while (p < value.size() && value[p] == ' ') ++p;
    if (p + 1 < value.size() && (value[p] == 'B' || value[p] == 'b') && (value[p + 1] == 'Y' || value[p + 1] == 'y')) p += 2;
    while (p < value.size() && (value[p] == ' ' || value[p] == ':' || value[p] == '=')) ++p;
    return p < value.size() && value[p] == '%' && (p + 1 == value.size() || value[p + 1] != '%');
  });
}

// Whether a literal's body is the frame of a credential statement built at
// run time ('ALTER ROLE u PASSWORD ' || quote_literal(pw)): it ends in the
// credential keyword, so its value is joined on after it, and read as a
// statement it holds nothing to mask. It is statement text, no secret.
bool frames_credential(std::string_view body) {
  if (body.find_first_of("'\"\\$`%") != std::string_view::npos) return false;
  std::size_t end = body.size();
  while (end > 0 && is_blank(body[end - 1])) --end;
  std::size_t begin = end;
  while (begin > 0 && is_word_char(body[begin - 1])) --begin;
  const std::string_view last = body.substr(begin, end - begin);
  bool keyword = !last.empty() && credential_keyword(last);
  if (!keyword && sql_text::iequals(last, "BY")) {
    std::size_t e = begin;
    while (e > 0 && is_blank(body[e - 1])) --e;
    std::size_t b = e;
    while (b > 0 && is_word_char(body[b - 1])) --b;
    keyword = credential_keyword(body.substr(b, e - b));
  }
  return keyword && mask_typed_statement_secrets(body) == body;
}

// Whether a literal's body is only the head of an account statement built
// at run time ('ALTER ROLE r ', 'CREATE USER u WITH '): the account's name
// is no secret, and whatever the credential is joined on after it.
bool heads_account_statement(std::string_view body) {
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < body.size();) {
    if (is_blank(body[i])) {
      ++i;
      continue;
    }
    std::size_t e = i;
    while (e < body.size() && !is_blank(body[e])) ++e;
    words.push_back(body.substr(i, e - i));
    i = e;
  }
  if (words.size() < 3 || words.size() > 4) return false;
  if (!sql_text::iequals(words[0], "ALTER") && !sql_text::iequals(words[0], "CREATE")) return false;
  if (!sql_text::iequals(words[1], "ROLE") && !sql_text::iequals(words[1], "USER") &&
      !sql_text::iequals(words[1], "LOGIN"))
    return false;
  if (words.size() == 4 && !sql_text::iequals(words[3], "WITH")) return false;
  const std::string_view name = words[2];
  return !credential_keyword(name) && !sql_text::iequals(name, "WITH") &&
         name.find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_@%.\"`") ==
             std::string_view::npos;
}

void formatted_credential_arguments(std::string_view text, std::vector<std::pair<std::size_t, std::size_t>>& out) {
  if (text.find('%') == std::string_view::npos) return;
  const std::vector<LiteralGroup> groups = literal_groups(text, false);
  for (std::size_t k = 0; k < groups.size(); ++k) {
    if (groups[k].bodies.empty() ||
        !formats_credential(groups[k].value, is_format_text(text, groups[k].bodies.front().first - 1))) {
      continue;
    }
    std::size_t pos = groups[k].bodies.back().second;
    for (std::size_t h = k + 1; h < groups.size() && !groups[h].bodies.empty(); ++h) {
      const std::size_t next = groups[h].bodies.front().first;
      if (text.substr(pos, next > pos ? next - pos : 0).find(';') != std::string_view::npos) break;
      for (const auto& body : groups[h].bodies) {
        if (body.second > body.first && !names_encoding(text, body.first, body.second)) out.push_back(body);
      }
      pos = groups[h].bodies.back().second;
      // The groups passed over are masked already; a format among them has
      // the same arguments after it.
      k = h;
    }
  }
}

}  // namespace

std::size_t postgres_escape(std::string_view body, std::size_t i, std::string& out) {
  if (i + 1 >= body.size()) {
    out += '\\';
    return 1;
  }
  const char c = body[i + 1];
  switch (c) {
    case 'b': out += '\b'; return 2;
    case 'f': out += '\f'; return 2;
    case 'n': out += '\n'; return 2;
    case 'r': out += '\r'; return 2;
    case 't': out += '\t'; return 2;
    default: break;
  }
  if (c >= '0' && c <= '7') {
    std::size_t k = i + 1;
    unsigned v = 0;
    while (k < body.size() && k < i + 4 && body[k] >= '0' && body[k] <= '7') v = v * 8 + static_cast<unsigned>(body[k++] - '0');
    out += static_cast<char>(v & 0xff);
    return k - i;
  }
  if (c == 'x') {
    std::size_t k = i + 2;
    unsigned v = 0;
    while (k < body.size() && k < i + 4 && hex_digit(body[k]) >= 0) v = v * 16 + static_cast<unsigned>(hex_digit(body[k++]));
    if (k == i + 2) {
      out += 'x';
      return 2;
    }
    out += static_cast<char>(v);
    return k - i;
  }
  if (c == 'u' || c == 'U') {
    const std::size_t count = c == 'u' ? 4 : 8;
    if (const auto v = hex_at(body, i + 2, count)) {
      append_utf8(out, *v);
      return 2 + count;
    }
  }
  out += c;
  return 2;
}

// The text of each format call of `text` that puts its credential in a
// placeholder ('ALTER ROLE u PASSWORD %L') and holds no literal of its own:
// the credential is the call's argument, and the text stays.
TextRanges credential_format_texts(std::string_view text) {
  TextRanges out;
  if (!holds_caseless(text, "FORMAT") && !holds_caseless(text, "PRINTF")) return out;
  for (const LiteralGroup& g : literal_groups(text, false)) {
    if (g.bodies.size() != 1 || g.bodies.front().first < 2 || text[g.bodies.front().first - 1] != '\'') continue;
    if (g.value.find_first_of("'\"\\$`") != std::string::npos || !formats_credential(g.value)) continue;
    if (opens_format_call(text, g.bodies.front().first - 1)) out.push_back(g.bodies.front());
  }
  return out;
}

TextRanges formatted_accounts(std::string_view text) {
  TextRanges out;
  if (!holds_caseless(text, "FORMAT") && !holds_caseless(text, "PRINTF")) return out;
  const std::vector<LiteralGroup> groups = literal_groups(text, false);
  std::vector<std::pair<std::size_t, std::size_t>> bodies;
  for (const LiteralGroup& g : groups) bodies.insert(bodies.end(), g.bodies.begin(), g.bodies.end());
  std::sort(bodies.begin(), bodies.end());
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  for (const LiteralGroup& g : groups) {
    if (g.bodies.size() != 1 || g.bodies.front().first < 2 || text[g.bodies.front().first - 1] != '\'') continue;
    if (!opens_format_call(text, g.bodies.front().first - 1)) continue;
    // The arguments after the text, to the call's ")".
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    std::size_t q = g.bodies.front().second + 1;
    while (q < text.size() && blank(text[q])) ++q;
    if (q >= text.size() || text[q] != ',') continue;
    std::size_t begin = ++q;
    int depth = 0;
    bool closed = false;
    while (q < text.size() && !closed && spans.size() < 64) {
      const char c = text[q];
      const auto body = std::lower_bound(bodies.begin(), bodies.end(), std::make_pair(q + 1, std::size_t{0}));
      if ((c == '\'' || c == '"') && body != bodies.end() && body->first == q + 1) {
        q = body->second + 1;
        continue;
      }
      if (c == '(') ++depth;
      if (c == ')' && depth-- == 0) closed = true;
      if ((c == ',' && depth == 0) || closed) {
        spans.emplace_back(begin, q);
        begin = q + 1;
      }
      if (c == ';') break;
      ++q;
    }
    if (!closed) continue;
    std::vector<std::string_view> written;
    for (const auto& [b, e] : spans) written.push_back(text.substr(b, e - b));
    const std::vector<bool> account = formatted_account_arguments(g.value, written);
    for (std::size_t k = 0; k < spans.size(); ++k) {
      if (account[k]) out.push_back(spans[k]);
    }
  }
  return out;
}

bool inside(const TextRanges& spans, std::pair<std::size_t, std::size_t> range) {
  return std::any_of(spans.begin(), spans.end(),
                     [&](const auto& span) { return span.first <= range.first && range.second <= span.second; });
}

std::vector<LiteralGroup> literal_groups(std::string_view text, bool backslash) {
  Reader reader{text, backslash, {}, {}, {}, {}, {}, false};
  reader.run();
  return std::move(reader.groups);
}

namespace {

// The readings of `text` (by each rule of quoting) under which it runs a
// credential statement it builds; each reading's groups hold its
// dollar-quoted values too ($q$pass$q$), in place.
std::vector<Reader> built_credential_readings(std::string_view text) {
  std::vector<Reader> out;
  bool runs = false;
  for (std::string_view sign : {"EXEC", "PREPARE", "FORMAT", "IMMEDIATE", "DBMS_SQL", "DBLINK"}) {
    runs = runs || holds_caseless(text, sign);
  }
  if (!runs) return out;
  for (const bool backslash : {false, true}) {
    Reader reader{text, backslash, {}, {}, {}, {}, {}, false};
    reader.run();
    const bool runs_text = runs_built_text(reader.words);
    if (!runs_text && !holds_caseless(text, "DBLINK")) continue;
    for (const auto& [begin, end] : reader.dollar_values) {
      LiteralGroup group{{{begin, end}}, std::string(text.substr(begin, end - begin)), {}};
      for (std::size_t at = begin; at < end; ++at) group.places.emplace_back(at, at + 1);
      reader.groups.push_back(std::move(group));
    }
    std::stable_sort(reader.groups.begin(), reader.groups.end(), [](const LiteralGroup& a, const LiteralGroup& b) {
      return a.bodies.front().first < b.bodies.front().first;
    });
    reader.connection = builds_connection_secret(text, reader.words, reader.groups);
    if ((runs_text && names_credential(text, reader.groups)) || reader.connection) {
      out.push_back(std::move(reader));
    }
  }
  return out;
}

// Where the statement a literal group's value builds ('ALTER ROLE r
// PASSWORD ''pw''', or a block's code that runs one) holds its secrets, as
// the statement itself would be masked, each stretch where it is written;
// nullopt where the value names no credential keyword (a piece joined on,
// a variable's value: any of them may be the credential) or its bytes
// cannot be traced, and then its bodies are masked whole.
// The same stretches within the group's value.
std::optional<TextRanges> built_statement_value_secrets(const LiteralGroup& g) {
  if (g.places.size() != g.value.size() || g.value.empty()) return std::nullopt;
  const bool keyword = any_word(
      g.value, [](std::string_view word, std::size_t) { return credential_keyword(word); });
  if (!keyword) return std::nullopt;
  TextRanges inner;
  for (const std::string_view secret : typed_statement_secrets(g.value)) {
    const auto begin = static_cast<std::size_t>(secret.data() - g.value.data());
    if (!secret.empty()) inner.emplace_back(begin, begin + secret.size());
  }
  return merged_ranges(std::move(inner));
}

// What follows the last credential keyword of `value` (and a BY after it),
// less the blanks at its ends.
std::string text_after_credential_keyword(std::string_view value) {
  std::size_t after = 0;
  any_word(value, [&](std::string_view word, std::size_t end) {
    if (credential_keyword(word)) after = end;
    return false;
  });
  while (after < value.size() && is_blank(value[after])) ++after;
  if (after + 2 <= value.size() && sql_text::iequals(value.substr(after, 2), "BY") &&
      (after + 2 == value.size() || !is_word_char(value[after + 2]))) {
    after += 2;
  }
  return std::string(sql_text::trim_spaces(value.substr(after)));
}

std::optional<TextRanges> built_statement_secrets(const LiteralGroup& g) {
  const std::optional<TextRanges> inner = built_statement_value_secrets(g);
  if (!inner) return std::nullopt;
  // Each stretch within the bodies it spans, so no quote or || between
  // two pieces goes with it; an empty one (PASSWORD '') hides nothing.
  TextRanges out;
  for (const auto& [begin, end] : *inner) {
    if (end <= begin) continue;
    const std::size_t from = g.places[begin].first;
    const std::size_t to = g.places[end - 1].second;
    for (const auto& [body_begin, body_end] : g.bodies) {
      if (std::max(from, body_begin) < std::min(to, body_end)) {
        out.emplace_back(std::max(from, body_begin), std::min(to, body_end));
      }
    }
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> built_credential_ranges(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  if (holds_caseless(text, "EVAL") || holds_caseless(text, "FCALL")) redis_script_arguments(text, out);
  // A format's text with its credential in a placeholder, and the
  // account's name it is given, hold no secret: the format's other
  // arguments are masked.
  TextRanges kept = credential_format_texts(text);
  if (!kept.empty()) {
    const TextRanges accounts = formatted_accounts(text);
    kept.insert(kept.end(), accounts.begin(), accounts.end());
  }
  std::vector<std::pair<std::size_t, std::size_t>> formatted;
  formatted_credential_arguments(text, formatted);
  for (const auto& body : formatted) {
    if (!inside(kept, body)) out.push_back(body);
  }
  for (const Reader& reader : built_credential_readings(text)) {
    for (const LiteralGroup& g : reader.groups) {
      if (const std::optional<TextRanges> secrets =
              reader.connection ? std::nullopt : built_statement_secrets(g)) {
        out.insert(out.end(), secrets->begin(), secrets->end());
        continue;
      }
      for (const auto& body : g.bodies) {
        const std::string_view written = text.substr(body.first, body.second - body.first);
        // A body of quotes alone ('''') closes the credential's quoting.
        if (body.second > body.first && !inside(kept, body) && !frames_credential(written) &&
            !heads_account_statement(written) &&
            written.find_first_not_of("'\"") != std::string_view::npos) {
          out.push_back(body);
        }
      }
    }
    out.insert(out.end(), reader.assigned.begin(), reader.assigned.end());
  }
  return merged_ranges(std::move(out));
}

std::vector<std::string> built_credential_values(std::string_view text) {
  std::vector<std::string> out;
  std::optional<TextRanges> accounts;
  for (const Reader& reader : built_credential_readings(text)) {
    std::vector<std::string> values;
    if (!accounts) accounts = formatted_accounts(text);
    for (const LiteralGroup& g : reader.groups) {
      if (!g.bodies.empty() && std::all_of(g.bodies.begin(), g.bodies.end(),
                                           [&](const auto& body) { return inside(*accounts, body); })) {
        continue;
      }
      if (const auto inner = reader.connection ? std::nullopt : built_statement_value_secrets(g)) {
        // A built statement's text before its credential is no secret (the
        // account it names); its secrets and what follows the keyword may be.
        for (const auto& [begin, end] : *inner)
          values.push_back(g.value.substr(begin, end - begin));
        if (std::string tail = text_after_credential_keyword(g.value); !tail.empty()) {
          values.push_back(std::move(tail));
        }
        continue;
      }
      if (!reader.connection && heads_account_statement(g.value)) continue;
      values.push_back(g.value);
      if (reader.connection) connection_secrets(g.value, values);
    }
    for (std::string& value : values) {
      if (!value.empty() && std::find(out.begin(), out.end(), value) == out.end()) out.push_back(std::move(value));
    }
  }
  return out;
}

TextRanges merged_ranges(TextRanges ranges) {
  std::sort(ranges.begin(), ranges.end());
  TextRanges merged;
  for (const auto& [begin, end] : ranges) {
    if (!merged.empty() && begin <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, end);
    } else {
      merged.emplace_back(begin, end);
    }
  }
  return merged;
}

std::string with_ranges_masked(std::string_view text, const TextRanges& ranges) {
  if (ranges.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t copied = 0;
  for (const auto& [begin, end] : ranges) {
    out.append(text, copied, begin - copied);
    out.append(kMask);
    copied = end;
  }
  out.append(text, copied);
  return out;
}

}  // namespace cv
