// Token tests of the splitter and the classifiers.
#include "core/sql/token_helpers.hpp"

#include <array>

#include "core/sql/internal/keywords.hpp"
#include "core/text.hpp"

namespace cv {

namespace {

using sql_text::iequals;

bool is_one_byte_symbol(std::string_view script, const Token& token, char c) {
  return token.kind == TokenKind::symbol && token.end - token.start == 1 &&
         script[token.start] == c;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Lies below every digit's value, so callers test for a negative result.
  return -1;
}

// Reads `count` hex digits at `pos`; -1 when they are not all there.
long read_hex(std::string_view text, std::size_t pos, std::size_t count) {
  if (pos + count > text.size()) return -1;
  long value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const int digit = hex_value(text[pos + i]);
    if (digit < 0) return -1;
    // Each digit shifts the earlier ones up by four bits: "24" gives 2 * 16 + 4 = 36, the code of
    // "$". Callers ask for at most six digits, so the value fits a long.
    value = value * 16 + digit;
  }
  return value;
}

// The value of a shell string literal (quotes removed, escapes resolved),
// as far as a stage name can match: characters outside ASCII become 0x80
// and decoding stops once the value is longer than `limit`. Empty when the
// token is not a quoted string.
std::string shell_string_value(std::string_view text, std::size_t limit) {
  std::string out;
  if (text.empty()) return out;
  const char quote = text[0];
  if (quote != '"' && quote != '\'' && quote != '`') return out;
  std::string_view body = text.substr(1);
  // An unclosed string has no quote to drop and keeps its whole body. The size test covers a token
  // that is a lone quote, where back() would have nothing to read.
  if (body.size() >= 1 && body.back() == quote) body.remove_suffix(1);
  std::size_t pos = 0;
  // The value may grow one past the limit, which is enough to tell it from any name that fits:
  // with a limit of 6, "$merged" stops at seven characters and cannot equal "$merge".
  while (pos < body.size() && out.size() <= limit) {
    const char c = body[pos];
    // A backslash that ends the body has nothing to escape and is kept as a plain character.
    if (c != '\\' || pos + 1 >= body.size()) {
      out.push_back(static_cast<unsigned char>(c) < 0x80 ? c : '\x80');
      ++pos;
      continue;
    }
    const char e = body[pos + 1];
    // The backslash and the letter are passed before decoding, so after a malformed escape the
    // loop goes on with whatever follows them and always moves forward.
    pos += 2;
    long code = -1;
    if (e == 'x') {
      // "\x24out" becomes "$out" here, so an escaped stage name is still found.
      code = read_hex(body, pos, 2);
      if (code >= 0) pos += 2;
    } else if (e == 'u' && pos < body.size() && body[pos] == '{') {
      const std::size_t close = body.find('}', pos);
      if (close != std::string_view::npos && close > pos + 1 && close - pos - 1 <= 6) {
        code = read_hex(body, pos + 1, close - pos - 1);
        if (code >= 0) pos = close + 1;
      }
    } else if (e == 'u') {
      code = read_hex(body, pos, 4);
      if (code >= 0) pos += 4;
    } else if (e == '\n') {
      continue;  // a line continuation adds nothing
    } else if (e == 'n' || e == 't' || e == 'r' || e == 'b' || e == 'f' || e == 'v' || e == '0') {
      code = 1;  // a control character: never part of a stage name
    } else {
      // Any other escaped character stands for itself: "\$out" gives "$out", and an escaped quote
      // gives the quote.
      code = static_cast<unsigned char>(e);
    }
    if (code < 0) {
      out.push_back('\\');  // a malformed escape: keep it so nothing matches
      continue;
    }
    out.push_back(code < 0x80 ? static_cast<char>(code) : '\x80');
  }
  return out;
}

}  // namespace

// Summed over a token list, the results give the bracket depth. Brackets within strings, comments
// and quoted names do not count, since those tokens have kinds of their own.
int nesting_delta(std::string_view script, const Token& token) {
  switch (token.kind) {
    case TokenKind::open_paren: return 1;
    case TokenKind::close_paren: return -1;
    case TokenKind::symbol:
      if (token.end - token.start != 1) return 0;
      switch (script[token.start]) {
        case '[':
        case '{': return 1;
        case ']':
        case '}': return -1;
        default: return 0;
      }
    default: return 0;
  }
}

bool is_continuation_symbol(std::string_view script, const Token& token) {
  if (token.kind != TokenKind::symbol || token.end - token.start != 1) return false;
  switch (script[token.start]) {
    case '+':
    case ',':
    case '.':
    case ':':
    case '=':
    case '?': return true;
    default: return false;
  }
}

namespace {

// The kind of statement each leading keyword stands for.
struct KindEntry {
  sql_keywords::Kw word;
  StatementKind kind;
};

// The kind rests on the one word given: WITH is select even when an INSERT follows its subqueries.
// Words without a row are other.
constexpr KindEntry kKindTable[] = {
    {"SELECT", StatementKind::select},
    {"VALUES", StatementKind::select},
    {"TABLE", StatementKind::select},
    {"WITH", StatementKind::select},
    {"INSERT", StatementKind::insert},
    {"REPLACE", StatementKind::insert},
    {"COPY", StatementKind::insert},
    {"LOAD", StatementKind::insert},
    {"UPDATE", StatementKind::update},
    {"DELETE", StatementKind::delete_},
    {"MERGE", StatementKind::merge},
    {"UPSERT", StatementKind::merge},
    {"CREATE", StatementKind::create},
    {"ALTER", StatementKind::alter},
    {"RENAME", StatementKind::alter},
    {"VACUUM", StatementKind::alter},
    {"COMMENT", StatementKind::alter},
    {"REINDEX", StatementKind::alter},
    {"CLUSTER", StatementKind::alter},
    {"ANALYZE", StatementKind::alter},
    {"REFRESH", StatementKind::alter},
    {"DROP", StatementKind::drop},
    {"TRUNCATE", StatementKind::truncate},
    {"GRANT", StatementKind::grant},
    {"REVOKE", StatementKind::grant},
    {"BEGIN", StatementKind::transaction},
    {"START", StatementKind::transaction},
    {"ABORT", StatementKind::transaction},
    {"END", StatementKind::transaction},
    {"COMMIT", StatementKind::transaction},
    {"ROLLBACK", StatementKind::transaction},
    {"SAVEPOINT", StatementKind::transaction},
    {"RELEASE", StatementKind::transaction},
    {"SET", StatementKind::set},
    {"RESET", StatementKind::set},
    {"SHOW", StatementKind::show},
    {"EXPLAIN", StatementKind::explain},
    {"DESCRIBE", StatementKind::explain},
    {"DESC", StatementKind::explain},
    {"CALL", StatementKind::call},
    {"EXEC", StatementKind::call},
    {"EXECUTE", StatementKind::call},
    {"DO", StatementKind::call},
    {"USE", StatementKind::use},
};

constexpr std::array<StatementKind, sql_keywords::kCount> make_kinds() {
  std::array<StatementKind, sql_keywords::kCount> kinds{};
  // Needed because value-initialised entries hold 0, which is select: without it, each keyword
  // missing from the table would count as a query.
  kinds.fill(StatementKind::other);
  for (const KindEntry& e : kKindTable) kinds[e.word.value] = e.kind;
  return kinds;
}
// Built at compile time, so finding a kind at run time is a single array read.
constexpr auto kKinds = make_kinds();

}  // namespace

// The index is not checked: `keyword` must be below sql_keywords::kCount.
StatementKind sql_keywords::statement_kind_of(Keyword keyword) { return kKinds[keyword]; }

StatementKind keyword_statement_kind(std::string_view word) {
  return sql_keywords::statement_kind_of(sql_keywords::lookup(word));
}

// The token just before is taken as it comes, so the list must hold no blanks or comments: with
// the blank kept in "EXPLAIN DELETE", DELETE would be token 2 after a space and the answer false.
bool is_verb_position(std::string_view script, std::span<const Token> tokens, std::size_t n) {
  if (n >= tokens.size() || tokens[n].kind != TokenKind::word) return false;
  if (n == 0) return true;
  const Token& before = tokens[n - 1];
  if (before.kind == TokenKind::open_paren) return true;
  // EXPLAIN counts only as the very first token, while ANALYZE below counts anywhere, which covers
  // "EXPLAIN ANALYZE DELETE" with the verb at index 2.
  if (n == 1 && token_is_word(script, tokens[0], "EXPLAIN")) return true;
  return token_is_word(script, before, "ANALYZE");
}

std::optional<std::string> second_word_upper(std::string_view script,
                                             std::span<const Token> tokens) {
  // Blanks count as tokens here too: if they are kept, the second token of "CREATE INDEX" is the
  // space and the result is none.
  if (tokens.size() < 2 || tokens[1].kind != TokenKind::word) return std::nullopt;
  return sql_text::ascii_upper(token_text(script, tokens[1]));
}

bool is_cypher_admin_word(std::string_view upper_word) {
  static constexpr std::array<std::string_view, 16> kWords = {
      "OR",     "USER",   "ROLE",   "TEXT",    "ALIAS",    "INDEX",    "RANGE",     "POINT",
      "SERVER", "LOOKUP", "VECTOR", "CURRENT", "DATABASE", "FULLTEXT", "COMPOSITE", "CONSTRAINT"};
  for (std::string_view w : kWords) {
    // Compares exactly, so the caller upper-cases first, as second_word_upper does; "index" would
    // not match.
    if (upper_word == w) return true;
  }
  return false;
}

bool first_argument_is_empty(std::string_view script, std::span<const Token> tokens,
                             std::size_t open_paren) {
  if (open_paren >= tokens.size()) return false;
  // The argument's content is judged on its significant tokens, so white
  // space and comments inside the braces leave it empty.
  std::array<const Token*, 2> content{};
  std::size_t count = 0;
  int depth = 0;
  for (std::size_t i = open_paren; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    // Counted before the tests below, so the opening parenthesis itself makes the depth 1 and its
    // partner brings it back to 0.
    depth += nesting_delta(script, t);
    if (i > open_paren) {
      if (depth == 0) break;
      // Only a comma at depth 1 ends the argument. In ({a: 1, b: 2}) the comma is at depth 2,
      // inside the document.
      if (depth == 1 && is_one_byte_symbol(script, t, ',')) break;
      if (is_significant(t)) {
        // A third significant token settles it, since an empty document has just two, and the rest
        // of a long argument is not read.
        if (count == content.size()) return false;
        content[count++] = &t;
      }
    }
  }
  if (count == 0) return true;
  return count == 2 && is_one_byte_symbol(script, *content[0], '{') &&
         is_one_byte_symbol(script, *content[1], '}');
}

// Looks at every token whatever its depth or place, so "$out" as an ordinary string value also
// counts. Case matters in both names.
bool has_output_stage(std::string_view script, std::span<const Token> tokens) {
  for (const Token& t : tokens) {
    const std::string_view text = token_text(script, t);
    if (t.kind == TokenKind::string_lit) {
      // 6 is the length of "$merge", the longer name; a lower limit would cut it short and miss
      // it.
      const std::string value = shell_string_value(text, 6);
      if (value == "$out" || value == "$merge") return true;
    } else if (text == "$out" || text == "$merge") {
      return true;
    }
  }
  return false;
}

bool token_is_word(std::string_view script, const Token& token, std::string_view keyword) {
  if (token.kind != TokenKind::word) return false;
  const std::string_view text = token_text(script, token);
  // Equal lengths keep the index below inside `keyword` and rule out prefixes, such as SET against
  // SETTINGS.
  if (text.size() != keyword.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both sides are upper-cased, so `keyword` may be given in either case.
    if (sql_text::ascii_upper(text[i]) != sql_text::ascii_upper(keyword[i])) return false;
  }
  return true;
}

}  // namespace cv
