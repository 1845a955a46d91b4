// The lexer: default rules by first character, overridden per query language.
#include "core/sql/tokenizer.hpp"

#include <array>
#include <cstring>

#include "core/sql/internal/text.hpp"

namespace cv {
namespace {

constexpr std::size_t npos = static_cast<std::size_t>(-1);

enum : std::uint8_t { kBlank = 1, kIdent = 2, kNumberPart = 4, kParamName = 8, kOracleIdent = 16 };

constexpr std::array<std::uint8_t, 256> make_classes() {
  std::array<std::uint8_t, 256> t{};
  for (int c : {' ', '\t', '\n', '\f', '\r'}) t[c] |= kBlank;
  for (int c = 0; c < 256; ++c) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (letter || digit || c == '_' || c == '$' || c >= 128) t[c] |= kIdent | kOracleIdent;
    if (c == '#') t[c] |= kOracleIdent;
    if (digit || c == '.' || c == '_' || c == 'x' || c == 'X' || (c >= 'a' && c <= 'f') ||
        (c >= 'A' && c <= 'F')) {
      t[c] |= kNumberPart;
    }
    if (letter || digit || c == '_') t[c] |= kParamName;
  }
  return t;
}
constexpr std::array<std::uint8_t, 256> kClasses = make_classes();

inline bool has(unsigned char c, std::uint8_t cls) { return (kClasses[c] & cls) != 0; }

// How a token starting with a byte is found: directly, or by the rules.
enum : std::uint8_t { kStartRules = 0, kStartWord = 1, kStartBlank = 2, kStartNumber = 3 };

constexpr std::array<std::array<std::uint8_t, 256>, kFlavorCount> make_starts() {
  std::array<std::array<std::uint8_t, 256>, kFlavorCount> starts{};
  for (int f = 0; f < kFlavorCount; ++f) {
    const auto flavor = static_cast<Flavor>(f);
    for (int c = 0; c < 256; ++c) {
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      std::uint8_t start = kStartRules;
      if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') start = kStartBlank;
      if (c >= '0' && c <= '9') start = kStartNumber;
      if (letter || c == '_' || c >= 128) start = kStartWord;
      // Letters that may open a prefixed string in this language.
      const bool prefix =
          ((flavor == Flavor::postgres || flavor == Flavor::duckdb || flavor == Flavor::vertica) &&
           (c == 'E' || c == 'e')) ||
          (flavor == Flavor::oracle && (c == 'q' || c == 'Q' || c == 'n' || c == 'N')) ||
          (flavor == Flavor::bigquery && (c == 'r' || c == 'R' || c == 'b' || c == 'B'));
      if (prefix) start = kStartRules;
      starts[f][c] = start;
    }
  }
  return starts;
}
constexpr auto kStarts = make_starts();

// Flavours whose ' strings take backslash escapes.
bool escaped_single_quotes(Flavor f) {
  return f == Flavor::snowflake || f == Flavor::mysql || f == Flavor::clickhouse;
}

bool postgres_like(Flavor f) {
  return f == Flavor::postgres || f == Flavor::duckdb || f == Flavor::vertica;
}

// Languages with rules of their own ahead of the default ones.
bool has_overrides(Flavor f) {
  switch (f) {
    case Flavor::sqlite:
    case Flavor::bigquery:
    case Flavor::mongodb:
    case Flavor::redis:
    case Flavor::cql:
    case Flavor::query_dsl:
    case Flavor::cypher:
      return true;
    default:
      return false;
  }
}

bool nesting_comments(Flavor f) { return f == Flavor::sqlserver || postgres_like(f); }

char closing_delimiter(char open) {
  switch (open) {
    case '(': return ')';
    case '<': return '>';
    case '[': return ']';
    case '{': return '}';
    default: return open;
  }
}

}  // namespace

SqlLexer::SqlLexer(std::string_view script, Flavor flavor)
    : text_(script),
      flavor_(flavor),
      starts_(kStarts[static_cast<std::size_t>(flavor) < kStarts.size() ? static_cast<std::size_t>(flavor) : 0]
                  .data()) {}

// Inlined into both entries: the batch loop is the hot path of the splitter.
[[gnu::always_inline]] inline bool SqlLexer::advance(Token& out) {
  const std::size_t n = text_.size();
  const std::size_t pos = pos_;
  if (pos >= n) return false;
  const auto c = static_cast<unsigned char>(text_[pos]);
  Lexeme lexeme{};
  // Words, blanks and numbers are most of any script and no language
  // overrides them, except the letters that open prefixed strings.
  switch (starts_[c]) {
    case kStartWord:
      lexeme = {scan_word(pos + 1), TokenKind::word};
      break;
    case kStartBlank: {
      std::size_t k = pos + 1;
      while (k < n && has(static_cast<unsigned char>(text_[k]), kBlank)) ++k;
      lexeme = {k, TokenKind::space};
      break;
    }
    case kStartNumber: {
      std::size_t k = pos + 1;
      while (k < n && has(static_cast<unsigned char>(text_[k]), kNumberPart)) ++k;
      lexeme = {k, TokenKind::number};
      break;
    }
    default:
      if (!has_overrides(flavor_) || !flavor_rule(pos, lexeme)) lexeme = default_rule(pos);
      break;
  }
  out = Token{pos, lexeme.end, lexeme.kind};
  pos_ = lexeme.end;
  return true;
}

bool SqlLexer::next(Token& out) { return advance(out); }

std::size_t SqlLexer::next_batch(Token* out, std::size_t max) {
  std::size_t count = 0;
  while (count < max && advance(out[count])) ++count;
  return count;
}

std::vector<Token> tokenize_sql(std::string_view script, Flavor flavor) {
  std::vector<Token> tokens;
  // Typical SQL has a token every four or five bytes; one early reserve
  // saves most of the regrowth on large scripts.
  tokens.reserve(script.size() / 4 + 1);
  SqlLexer lexer(script, flavor);
  Token token;
  while (lexer.next(token)) tokens.push_back(token);
  return tokens;
}

std::size_t SqlLexer::scan_word(std::size_t pos) const {
  // In Oracle "#" continues a word (X#1).
  const std::uint8_t cls = flavor_ == Flavor::oracle ? kOracleIdent : kIdent;
  const std::size_t n = text_.size();
  while (pos < n && has(static_cast<unsigned char>(text_[pos]), cls)) ++pos;
  return pos;
}

// `pos` is just after the opening quote.
std::size_t SqlLexer::scan_doubled(std::size_t pos, char quote) const {
  while (true) {
    const std::size_t k = text_.find(quote, pos);
    if (k == npos) return text_.size();
    if (k + 1 < text_.size() && text_[k + 1] == quote) {
      pos = k + 2;
      continue;
    }
    return k + 1;
  }
}

std::size_t SqlLexer::scan_escaped(std::size_t pos, char quote) const {
  const std::size_t n = text_.size();
  while (pos < n) {
    const char c = text_[pos];
    if (c == '\\') {
      pos += 2;
      continue;
    }
    if (c == quote) {
      if (pos + 1 < n && text_[pos + 1] == quote) {
        pos += 2;
        continue;
      }
      return pos + 1;
    }
    ++pos;
  }
  return n;
}

// `pos` is just after "["; "]]" stands for "]".
std::size_t SqlLexer::scan_bracket(std::size_t pos) const { return scan_doubled(pos, ']'); }

std::size_t SqlLexer::scan_line_comment(std::size_t pos) const {
  const std::size_t k = text_.find('\n', pos);
  return k == npos ? text_.size() : k;
}

// `pos` is at "/*".
std::size_t SqlLexer::scan_block_comment(std::size_t pos) const {
  const std::size_t k = text_.find("*/", pos + 2);
  return k == npos ? text_.size() : k + 2;
}

std::size_t SqlLexer::scan_nested_comment(std::size_t pos) const {
  const std::size_t n = text_.size();
  std::size_t depth = 1;
  pos += 2;
  while (pos + 1 < n) {
    if (text_[pos] == '/' && text_[pos + 1] == '*') {
      ++depth;
      pos += 2;
    } else if (text_[pos] == '*' && text_[pos + 1] == '/') {
      pos += 2;
      if (--depth == 0) return pos;
    } else {
      ++pos;
    }
  }
  return n;
}

std::size_t SqlLexer::scan_until_after(std::size_t pos, std::string_view delimiter) const {
  const std::size_t k = text_.find(delimiter, pos);
  return k == npos ? text_.size() : k + delimiter.size();
}

// `pos` is at "$": a $tag$ ... $tag$ body, or a lone "$".
SqlLexer::Lexeme SqlLexer::scan_dollar_quote(std::size_t pos) const {
  std::size_t k = pos + 1;
  while (k < text_.size()) {
    const auto c = static_cast<unsigned char>(text_[k]);
    if (!has(c, kParamName) && c < 128) break;
    ++k;
  }
  const bool tag_starts_with_digit = k > pos + 1 && sql_text::is_digit(text_[pos + 1]);
  if (k >= text_.size() || text_[k] != '$' || tag_starts_with_digit) {
    return {pos + 1, TokenKind::symbol};
  }
  const std::string_view delimiter = text_.substr(pos, k + 1 - pos);
  return {scan_until_after(k + 1, delimiter), TokenKind::string_lit};
}

// `quote_pos` is at the "'" after q: q'<delim>...<close>'.
std::size_t SqlLexer::scan_alternative_quote(std::size_t quote_pos) const {
  const std::size_t n = text_.size();
  if (quote_pos + 1 >= n) return n;
  const char close = closing_delimiter(text_[quote_pos + 1]);
  std::size_t from = quote_pos + 2;
  while (from < n) {
    const std::size_t k = text_.find(close, from);
    if (k == npos || k + 1 >= n) return n;
    if (text_[k + 1] == '\'') return k + 2;
    from = k + 1;
  }
  return n;
}

// `quote_pos` is at the opening quote, after any prefix.
std::size_t SqlLexer::scan_bigquery_string(std::size_t quote_pos) const {
  const std::size_t n = text_.size();
  const char q = text_[quote_pos];
  if (quote_pos + 2 < n && text_[quote_pos + 1] == q && text_[quote_pos + 2] == q) {
    std::size_t pos = quote_pos + 3;
    while (pos < n) {
      const char c = text_[pos];
      if (c == '\\') {
        pos += 2;
      } else if (c == q && pos + 2 < n && text_[pos + 1] == q && text_[pos + 2] == q) {
        return pos + 3;
      } else {
        ++pos;
      }
    }
    return n;
  }
  return scan_escaped(quote_pos + 1, q);
}

// `pos` is at "@": @p1 is a positional parameter, every other name a word.
SqlLexer::Lexeme SqlLexer::scan_sqlserver_name(std::size_t pos) const {
  std::size_t k = pos + 1;
  while (k < text_.size()) {
    const auto c = static_cast<unsigned char>(text_[k]);
    if (c != '@' && !has(c, kIdent)) break;
    ++k;
  }
  const std::size_t taken = k - (pos + 1);
  bool numbered = taken >= 2 && (text_[pos + 1] == 'p' || text_[pos + 1] == 'P');
  for (std::size_t i = pos + 2; numbered && i < k; ++i) numbered = sql_text::is_digit(text_[i]);
  return {k, numbered ? TokenKind::param : TokenKind::word};
}

// `pos` is at "{": {name:Type} up to the first "}", else a lone "{".
SqlLexer::Lexeme SqlLexer::scan_clickhouse_param(std::size_t pos) {
  std::size_t k = pos + 1;
  while (k < text_.size() && has(static_cast<unsigned char>(text_[k]), kParamName)) ++k;
  if (k == pos + 1 || k >= text_.size() || text_[k] != ':') return {pos + 1, TokenKind::symbol};
  // A previous search that started no later and found nothing before k + 1
  // still answers; without this, many unclosed "{a:" would rescan the tail.
  const std::size_t from = k + 1;
  if (brace_search_from_ == npos || brace_search_from_ > from ||
      (brace_found_ != npos && brace_found_ < from)) {
    brace_search_from_ = from;
    brace_found_ = text_.find('}', from);
  }
  if (brace_found_ == npos) return {pos + 1, TokenKind::symbol};
  return {brace_found_ + 1, TokenKind::param};
}

bool SqlLexer::at_line_start(std::size_t pos) {
  std::size_t k = pos;
  while (k > 0 && (text_[k - 1] == ' ' || text_[k - 1] == '\t')) --k;
  if (k > 0 && text_[k - 1] == '\n') return true;
  if (first_content_ == npos) first_content_ = sql_text::skip_spaces(text_, 0);
  return pos <= first_content_;
}

bool SqlLexer::flavor_rule(std::size_t pos, Lexeme& out) {
  const std::size_t n = text_.size();
  const char c = text_[pos];
  const char c1 = pos + 1 < n ? text_[pos + 1] : '\0';
  const char c2 = pos + 2 < n ? text_[pos + 2] : '\0';
  const auto ident_follows = [&] {
    return pos + 1 < n && has(static_cast<unsigned char>(c1), kIdent);
  };
  auto take = [&](std::size_t end, TokenKind kind) {
    out = {end, kind};
    return true;
  };

  switch (flavor_) {
    case Flavor::sqlite:
      if (c == '?') {
        std::size_t k = pos + 1;
        while (k < n && sql_text::is_digit(text_[k])) ++k;
        return take(k, TokenKind::param);
      }
      if ((c == ':' || c == '@' || c == '$') && ident_follows()) {
        std::size_t k = pos + 1;
        while (k < n && has(static_cast<unsigned char>(text_[k]), kIdent)) ++k;
        return take(k, TokenKind::param);
      }
      if (c == '[') return take(scan_bracket(pos + 1), TokenKind::quoted_ident);
      if (c == '`') return take(scan_doubled(pos + 1, '`'), TokenKind::quoted_ident);
      return false;

    case Flavor::bigquery: {
      if (c == '\'' || c == '"') return take(scan_bigquery_string(pos), TokenKind::string_lit);
      const auto is_quote = [](char q) { return q == '\'' || q == '"'; };
      const char u = sql_text::ascii_upper(c);
      const char u1 = sql_text::ascii_upper(c1);
      if ((u == 'R' || u == 'B') && is_quote(c1)) {
        return take(scan_bigquery_string(pos + 1), TokenKind::string_lit);
      }
      if (((u == 'R' && u1 == 'B') || (u == 'B' && u1 == 'R')) && is_quote(c2)) {
        return take(scan_bigquery_string(pos + 2), TokenKind::string_lit);
      }
      if (c == '#') return take(scan_line_comment(pos), TokenKind::comment);
      if (c == '?') return take(pos + 1, TokenKind::param);
      if (c == '@' && c1 == '@') {
        std::size_t k = pos + 2;
        while (k < n && has(static_cast<unsigned char>(text_[k]), kIdent)) ++k;
        return take(k, TokenKind::word);
      }
      if (c == '@' && ident_follows()) {
        std::size_t k = pos + 1;
        while (k < n && has(static_cast<unsigned char>(text_[k]), kIdent)) ++k;
        return take(k, TokenKind::param);
      }
      if (c == '`') return take(scan_escaped(pos + 1, '`'), TokenKind::quoted_ident);
      return false;
    }

    case Flavor::mongodb:
      if (c == '\'' || c == '"' || c == '`') {
        return take(scan_escaped(pos + 1, c), TokenKind::string_lit);
      }
      if (c == '$') {
        std::size_t k = pos + 1;
        while (k < n && has(static_cast<unsigned char>(text_[k]), kIdent)) ++k;
        return take(k, TokenKind::word);
      }
      if (c == '-') return take(pos + 1, TokenKind::symbol);
      if (c == '/' && c1 == '/') return take(scan_line_comment(pos), TokenKind::comment);
      return false;

    case Flavor::redis:
      if (c == '\'' || c == '"') return take(scan_escaped(pos + 1, c), TokenKind::string_lit);
      if (std::strchr("#$-/:?@[{", c) != nullptr && c != '\0') {
        return take(pos + 1, TokenKind::symbol);
      }
      return false;

    case Flavor::cql:
      if (c == '$' && c1 == '$') return take(scan_until_after(pos + 2, "$$"), TokenKind::string_lit);
      if (c == '?') return take(pos + 1, TokenKind::param);
      if (c == '/' && c1 == '/') return take(scan_line_comment(pos), TokenKind::comment);
      return false;

    case Flavor::query_dsl:
      if (c == '"') return take(scan_escaped(pos + 1, '"'), TokenKind::string_lit);
      if (c == '#') {
        if (at_line_start(pos)) return take(scan_line_comment(pos), TokenKind::comment);
        return take(pos + 1, TokenKind::symbol);
      }
      if (c == '/' && c1 == '/') {
        if (at_line_start(pos)) return take(scan_line_comment(pos), TokenKind::comment);
        return take(pos + 1, TokenKind::symbol);
      }
      if (std::strchr("$'-:?@", c) != nullptr && c != '\0') return take(pos + 1, TokenKind::symbol);
      return false;

    case Flavor::cypher:
      if (c == '\'' || c == '"') return take(scan_escaped(pos + 1, c), TokenKind::string_lit);
      if (c == '$' && ident_follows()) {
        std::size_t k = pos + 1;
        while (k < n && has(static_cast<unsigned char>(text_[k]), kIdent)) ++k;
        return take(k, TokenKind::param);
      }
      if (c == '-') return take(pos + 1, TokenKind::symbol);
      if (c == '/' && c1 == '/') return take(scan_line_comment(pos), TokenKind::comment);
      if (c == '`') return take(scan_doubled(pos + 1, '`'), TokenKind::quoted_ident);
      return false;

    default:
      return false;
  }
}

SqlLexer::Lexeme SqlLexer::default_rule(std::size_t pos) {
  const std::size_t n = text_.size();
  const auto c = static_cast<unsigned char>(text_[pos]);
  const char c1 = pos + 1 < n ? text_[pos + 1] : '\0';
  const Flavor f = flavor_;

  if (has(c, kBlank)) {
    std::size_t k = pos + 1;
    while (k < n && has(static_cast<unsigned char>(text_[k]), kBlank)) ++k;
    return {k, TokenKind::space};
  }
  if (sql_text::is_digit(c)) {
    std::size_t k = pos + 1;
    while (k < n && has(static_cast<unsigned char>(text_[k]), kNumberPart)) ++k;
    return {k, TokenKind::number};
  }

  switch (c) {
    case '(': return {pos + 1, TokenKind::open_paren};
    case ')': return {pos + 1, TokenKind::close_paren};
    case ';': return {pos + 1, TokenKind::semicolon};
    case '\'':
      return {escaped_single_quotes(f) ? scan_escaped(pos + 1, '\'') : scan_doubled(pos + 1, '\''),
              TokenKind::string_lit};
    case '"':
      if (f == Flavor::mysql) return {scan_escaped(pos + 1, '"'), TokenKind::string_lit};
      if (f == Flavor::clickhouse) return {scan_escaped(pos + 1, '"'), TokenKind::quoted_ident};
      return {scan_doubled(pos + 1, '"'), TokenKind::quoted_ident};
    case '`':
      if (f == Flavor::mysql) return {scan_doubled(pos + 1, '`'), TokenKind::quoted_ident};
      if (f == Flavor::clickhouse) return {scan_escaped(pos + 1, '`'), TokenKind::quoted_ident};
      break;
    case '[':
      if (f == Flavor::sqlserver) return {scan_bracket(pos + 1), TokenKind::quoted_ident};
      break;
    case '-':
      if (c1 == '-') {
        // MySQL wants a blank after "--", so "1--1" stays arithmetic.
        if (f != Flavor::mysql || pos + 2 >= n ||
            has(static_cast<unsigned char>(text_[pos + 2]), kBlank)) {
          return {scan_line_comment(pos), TokenKind::comment};
        }
      }
      break;
    case '#':
      if (f == Flavor::mysql || f == Flavor::clickhouse) {
        return {scan_line_comment(pos), TokenKind::comment};
      }
      if (f == Flavor::sqlserver) return {scan_word(pos + 1), TokenKind::word};
      break;
    case '/':
      if (c1 == '/' && f == Flavor::snowflake) return {scan_line_comment(pos), TokenKind::comment};
      if (c1 == '*') {
        return {nesting_comments(f) ? scan_nested_comment(pos) : scan_block_comment(pos),
                TokenKind::comment};
      }
      break;
    case '$':
      if (postgres_like(f)) {
        if (sql_text::is_digit(c1)) {
          std::size_t k = pos + 1;
          while (k < n && sql_text::is_digit(text_[k])) ++k;
          return {k, TokenKind::param};
        }
        return scan_dollar_quote(pos);
      }
      if (f == Flavor::snowflake && c1 == '$') {
        return {scan_until_after(pos + 2, "$$"), TokenKind::string_lit};
      }
      break;
    case ':':
      if ((f == Flavor::oracle || f == Flavor::snowflake) && sql_text::is_digit(c1)) {
        std::size_t k = pos + 1;
        while (k < n && sql_text::is_digit(text_[k])) ++k;
        return {k, TokenKind::param};
      }
      break;
    case '?':
      if (f == Flavor::mysql || f == Flavor::duckdb || f == Flavor::snowflake ||
          f == Flavor::vertica || f == Flavor::partiql) {
        return {pos + 1, TokenKind::param};
      }
      break;
    case '@':
      if (f == Flavor::sqlserver) return scan_sqlserver_name(pos);
      break;
    case 'E':
    case 'e':
      if (postgres_like(f) && c1 == '\'') {
        return {scan_escaped(pos + 2, '\''), TokenKind::string_lit};
      }
      break;
    case 'q':
    case 'Q':
      if (f == Flavor::oracle && c1 == '\'') {
        return {scan_alternative_quote(pos + 1), TokenKind::string_lit};
      }
      break;
    case 'n':
    case 'N':
      if (f == Flavor::oracle && (c1 == 'q' || c1 == 'Q') && pos + 2 < n && text_[pos + 2] == '\'') {
        return {scan_alternative_quote(pos + 2), TokenKind::string_lit};
      }
      break;
    case '{':
      if (f == Flavor::clickhouse) return scan_clickhouse_param(pos);
      break;
    default:
      break;
  }

  if (sql_text::is_letter(c) || c == '_' || c >= 128) return {scan_word(pos + 1), TokenKind::word};
  return {pos + 1, TokenKind::symbol};
}

}  // namespace cv
