// The lexer: default rules by first character, overridden per query language.
#include "core/sql/tokenizer.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "core/sql/rest_request.hpp"
#include "core/text.hpp"

namespace cv {
namespace {

constexpr std::size_t npos = static_cast<std::size_t>(-1);

// The lexer's own mark for the opening and closing of a MySQL executable
// comment: stored as a comment, but kept where comments are passed over.
constexpr auto kMarker = static_cast<TokenKind>(0xFF);

// The mysql client reads at most this many bytes of a DELIMITER argument.
constexpr std::size_t kMaxDelimiterBytes = 15;

// A UTF-8 byte-order mark that an editor saved before a script's first line.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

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
enum : std::uint8_t {
  kStartRules = 0,
  kStartWord = 1,
  kStartBlank = 2,
  kStartNumber = 3,
  kStartOpen = 4,       // "(" in every language
  kStartClose = 5,      // ")"
  kStartSemicolon = 6,  // ";"
  kStartSymbol = 7,     // a byte that no rule of any language reads: a symbol of its own
  // Quotes whose rule in this language is the plain one: a string or a
  // quoted name to the same quote, doubled or backslash-escaped inside.
  kStartStringDoubled = 8,
  kStartStringEscaped = 9,
  kStartNameDoubled = 10,
  kStartNameEscaped = 11,
};

// The kinds of kStartOpen to kStartSymbol, in that order.
constexpr TokenKind kOneByteKinds[] = {TokenKind::open_paren, TokenKind::close_paren,
                                       TokenKind::semicolon, TokenKind::symbol};

// The start of "'" and of '"' in a language, as its rules read them.
constexpr std::uint8_t quote_start(Flavor flavor, char quote) {
  switch (flavor) {
    case Flavor::bigquery:
      return kStartRules;  // raw, bytes and triple-quoted strings
    case Flavor::query_dsl:
      return quote == '"' ? kStartStringEscaped : kStartRules;
    case Flavor::mongodb:
    case Flavor::redis:
    case Flavor::cypher:
      return kStartStringEscaped;
    case Flavor::mysql:
      return kStartStringEscaped;
    case Flavor::clickhouse:
      return quote == '"' ? kStartNameEscaped : kStartStringEscaped;
    case Flavor::snowflake:
      return quote == '"' ? kStartNameDoubled : kStartStringEscaped;
    default:
      return quote == '"' ? kStartNameDoubled : kStartStringDoubled;
  }
}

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
      if (c == '(') start = kStartOpen;
      if (c == ')') start = kStartClose;
      if (c == ';') start = kStartSemicolon;
      // Every other byte that no rule below looks at.
      const bool ruled =
          std::string_view("'\"`[-#/$:?@{").find(static_cast<char>(c)) != std::string_view::npos;
      if (start == kStartRules && c < 128 && !letter && !ruled) start = kStartSymbol;
      // MySQL: "*/" may close an executable comment.
      if (flavor == Flavor::mysql && c == '*') start = kStartRules;
      // Letters that may open a prefixed string in this language.
      const bool prefix =
          ((flavor == Flavor::postgres || flavor == Flavor::duckdb || flavor == Flavor::vertica) &&
           (c == 'E' || c == 'e')) ||
          (flavor == Flavor::oracle && (c == 'q' || c == 'Q' || c == 'n' || c == 'N')) ||
          (flavor == Flavor::bigquery && (c == 'r' || c == 'R' || c == 'b' || c == 'B'));
      if (prefix) start = kStartRules;
      if (c == '\'' || c == '"') start = quote_start(flavor, static_cast<char>(c));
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

SqlLexer::SqlLexer(std::string_view script, Flavor flavor, ScriptRules rules)
    : text_(script),
      flavor_(flavor),
      starts_(kStarts[static_cast<std::size_t>(flavor) < kStarts.size()
                          ? static_cast<std::size_t>(flavor)
                          : 0]
                  .data()),
      // In Oracle "#" continues a word (X#1).
      word_class_(flavor == Flavor::oracle ? kOracleIdent : kIdent),
      overrides_(has_overrides(flavor)),
      client_((rules == ScriptRules::client || rules == ScriptRules::client_plain_backslash) &&
              flavor == Flavor::mysql),
      backslash_escapes_(rules != ScriptRules::client_plain_backslash || flavor != Flavor::mysql) {}

// The hot loop of every entry. Words, blanks, numbers and plain punctuation
// are most of any script and no language reads them differently, except the
// letters that open prefixed strings; everything else goes to the rules.
// The text and tables are held in locals so that storing a token does not
// make the compiler reload them.
template <SqlLexer::Keep keep>
std::size_t SqlLexer::fill(Token* out, std::size_t max) {
  const auto* const text = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t n = text_.size();
  const std::uint8_t* const starts = starts_;
  const std::uint8_t word_class = word_class_;
  const bool client = client_;
  const auto scan = [&](std::size_t k, std::uint8_t cls) {
    while (k < n && (kClasses[text[k]] & cls) != 0) ++k;
    return k;
  };

  std::size_t pos = pos_;
  std::size_t count = 0;
  // The client reads a script's byte-order mark as no text: a DELIMITER
  // line after it is still first on its line, and it is sent to no server.
  if (client && pos == 0 && text_.starts_with(kByteOrderMark)) [[unlikely]] {
    pos = kByteOrderMark.size();
    if constexpr (keep == Keep::all) out[count++] = Token{0, pos, TokenKind::space};
  }
  while (count < max && pos < n) {
    if constexpr (keep != Keep::all) {
      // Blanks give no token here, unless they hold a line feed that is
      // asked for: pass over them without dispatching.
      if ((kClasses[text[pos]] & kBlank) != 0) {
        const std::size_t from = pos;
        bool line_feed = false;
        do {
          if constexpr (keep == Keep::significant_and_line_feeds)
            line_feed = line_feed || text[pos] == '\n';
          ++pos;
        } while (pos < n && (kClasses[text[pos]] & kBlank) != 0);
        if (line_feed) {
          out[count++] = Token{from, pos, TokenKind::space};
          continue;
        }
        if (pos >= n) break;
      }
    }
    std::size_t end = pos + 1;
    TokenKind kind;
    const std::uint8_t start = starts[text[pos]];
    // Words first, and the blanks that mostly follow them, ahead of the
    // dispatch on the first byte: the test is well predicted where the
    // dispatch is not.
    if (keep != Keep::significant_and_line_feeds && start == kStartWord) {
      end = scan(end, word_class);
      if (!(client && end - pos == 9 && (text[pos] | 0x20) == 'd')) [[likely]] {
        out[count++] = Token{pos, end, TokenKind::word};
        pos = end;
        if (end < n && (kClasses[text[end]] & kBlank) != 0) {
          pos = scan(end + 1, kBlank);
          if constexpr (keep == Keep::all) {
            if (count < max) {
              out[count++] = Token{end, pos, TokenKind::space};
            } else {
              pos = end;
            }
          }
        }
        continue;
      }
      end = pos + 1;
    }
    // Then punctuation, a token of one byte whose kind the byte gives.
    if (static_cast<unsigned>(start - kStartOpen) <= kStartSymbol - kStartOpen) {
      out[count++] = Token{pos, end, kOneByteKinds[start - kStartOpen]};
      pos = end;
      continue;
    }
    switch (start) {
      case kStartWord:
        end = scan(end, word_class);
        if (client && end - pos == 9 && (text[pos] | 0x20) == 'd') [[unlikely]] {
          const std::size_t line_end = client_command(pos, end, out, count);
          if (line_end != npos) {
            out[count++] = Token{pos, line_end, TokenKind::semicolon};
            pos = line_end;
            pending_ = false;
            // A new delimiter is read by the other loop.
            if (!delimiter_.empty()) {
              pos_ = pos;
              return count;
            }
            continue;
          }
        }
        kind = TokenKind::word;
        break;
      case kStartBlank:
        end = scan(end, kBlank);
        kind = TokenKind::space;
        break;
      case kStartNumber:
        end = scan(end, kNumberPart);
        kind = TokenKind::number;
        break;
      case kStartOpen:
        kind = TokenKind::open_paren;
        break;
      case kStartClose:
        kind = TokenKind::close_paren;
        break;
      case kStartSemicolon:
        kind = TokenKind::semicolon;
        break;
      case kStartSymbol:
        kind = TokenKind::symbol;
        break;
      case kStartStringDoubled:
        end = scan_doubled(end, static_cast<char>(text[pos]));
        kind = TokenKind::string_lit;
        break;
      case kStartStringEscaped:
        end = scan_escaped(end, static_cast<char>(text[pos]));
        kind = TokenKind::string_lit;
        break;
      case kStartNameDoubled:
        end = scan_doubled(end, static_cast<char>(text[pos]));
        kind = TokenKind::quoted_ident;
        break;
      case kStartNameEscaped:
        end = scan_escaped(end, static_cast<char>(text[pos]));
        kind = TokenKind::quoted_ident;
        break;
      default: {
        const Lexeme lexeme = by_rules(pos);
        end = lexeme.end;
        kind = lexeme.kind;
        if (kind == kMarker) [[unlikely]] {
          out[count++] = Token{pos, end, TokenKind::comment};
          pos = end;
          continue;
        }
        break;
      }
    }
    if (keep == Keep::all || (kind != TokenKind::comment && kind != TokenKind::space)) {
      out[count++] = Token{pos, end, kind};
    }
    pos = end;
  }
  pos_ = pos;
  if (client) note_pending(out, count);
  return count;
}

inline bool SqlLexer::delimiter_at(std::size_t pos) const {
  const std::size_t size = delimiter_.size();
  return text_[pos] == delimiter_[0] && text_.size() - pos >= size &&
         std::memcmp(text_.data() + pos, delimiter_.data(), size) == 0;
}

// While a delimiter other than ";" is in force: the delimiter is looked for
// before every token and inside words and numbers, as the mysql client
// finds it in any text outside quotes and comments, and ";" is a symbol.
template <SqlLexer::Keep keep>
std::size_t SqlLexer::fill_custom(Token* out, std::size_t max) {
  const std::size_t n = text_.size();
  std::size_t pos = pos_;
  std::size_t count = 0;
  while (count < max && pos < n) {
    if (delimiter_at(pos)) {
      out[count++] = Token{pos, pos + delimiter_.size(), TokenKind::semicolon};
      pos += delimiter_.size();
      pending_ = false;
      continue;
    }
    std::size_t end;
    TokenKind kind;
    // What the table reads as fill does, the rest by the rules.
    const auto start = starts_[static_cast<unsigned char>(text_[pos])];
    if (start == kStartWord) {
      end = scan_word(pos + 1);
      kind = TokenKind::word;
    } else if (start == kStartBlank) {
      end = scan_class(pos + 1, kBlank);
      kind = TokenKind::space;
    } else if (start == kStartNumber) {
      end = scan_class(pos + 1, kNumberPart);
      kind = TokenKind::number;
    } else if (static_cast<unsigned>(start - kStartOpen) <= kStartSymbol - kStartOpen) {
      end = pos + 1;
      kind = kOneByteKinds[start - kStartOpen];
    } else if (start == kStartStringEscaped) {
      end = scan_escaped(pos + 1, text_[pos]);
      kind = TokenKind::string_lit;
    } else {
      const Lexeme lexeme = by_rules(pos);
      end = lexeme.end;
      kind = lexeme.kind;
    }
    if (kind == kMarker) {
      out[count++] = Token{pos, end, TokenKind::comment};
      pos = end;
      continue;
    }
    if (kind == TokenKind::semicolon) kind = TokenKind::symbol;
    if (kind == TokenKind::word && end - pos == 9) {
      const std::size_t line_end = client_command(pos, end, out, count);
      if (line_end != npos) {
        out[count++] = Token{pos, line_end, TokenKind::semicolon};
        pos = line_end;
        pending_ = false;
        if (delimiter_.empty()) {
          pos_ = pos;
          return count;
        }
        continue;
      }
    }
    // A delimiter whose first byte no word or number holds ends none.
    if ((kind == TokenKind::word || kind == TokenKind::number) && delimiter_in_words_) {
      for (std::size_t k = pos + 1; k < end; ++k) {
        if (delimiter_at(k)) {
          end = k;
          break;
        }
      }
    }
    if (keep == Keep::all || (kind != TokenKind::comment && kind != TokenKind::space)) {
      out[count++] = Token{pos, end, kind};
    }
    pos = end;
  }
  pos_ = pos;
  note_pending(out, count);
  return count;
}

template <SqlLexer::Keep keep>
std::size_t SqlLexer::fill_any(Token* out, std::size_t max) {
  std::size_t count = 0;
  while (count < max && pos_ < text_.size()) {
    count += delimiter_.empty() ? fill<keep>(out + count, max - count)
                                : fill_custom<keep>(out + count, max - count);
  }
  return count;
}


bool is_executable_comment_marker(std::string_view script, const Token& token, Flavor flavor) {
  if (flavor != Flavor::mysql || token.kind != TokenKind::comment) return false;
  const std::string_view t = token_text(script, token);
  return t == "*/" || t.starts_with("/*!") || t.starts_with("/*M!");
}

namespace {

// The last token of `tokens` that a statement is made of: not a blank and
// not a comment, except the marks of an executable comment.
const Token* last_statement_token(std::string_view script, const Token* tokens, std::size_t count) {
  for (std::size_t k = count; k > 0; --k) {
    const Token& t = tokens[k - 1];
    if (is_significant(t) || is_executable_comment_marker(script, t, Flavor::mysql)) return &t;
  }
  return nullptr;
}

}  // namespace

void SqlLexer::note_pending(const Token* out, std::size_t count) {
  if (const Token* last = last_statement_token(text_, out, count)) {
    pending_ = last->kind != TokenKind::semicolon;
  }
}

// A DELIMITER command of the mysql client: the word "delimiter" first on its
// line while no statement is pending, then a blank or the end of the line.
// Sets the delimiter from the next word of the line (quotes taken off) and
// returns where the line ends; npos when the word is no command.
std::size_t SqlLexer::client_command(std::size_t pos, std::size_t word_end, const Token* out,
                                     std::size_t count) {
  const std::size_t n = text_.size();
  if (!sql_text::iequals(text_.substr(pos, word_end - pos), "DELIMITER")) return npos;
  if (word_end < n && text_[word_end] != ' ' && text_[word_end] != '\t' &&
      text_[word_end] != '\r' && text_[word_end] != '\n') {
    return npos;
  }
  std::size_t k = pos;
  while (k > 0 && (text_[k - 1] == ' ' || text_[k - 1] == '\t')) --k;
  if (k > 0 && text_[k - 1] != '\n' && !(k == kByteOrderMark.size() && text_.starts_with(kByteOrderMark))) {
    return npos;
  }
  const Token* last = last_statement_token(text_, out, count);
  if (last != nullptr ? last->kind != TokenKind::semicolon : pending_) return npos;

  std::size_t line_end = text_.find('\n', word_end);
  if (line_end == npos) line_end = n;
  std::size_t a = word_end;
  while (a < line_end && has(static_cast<unsigned char>(text_[a]), kBlank)) ++a;
  std::string_view argument;
  if (a < line_end && (text_[a] == '\'' || text_[a] == '"' || text_[a] == '`')) {
    const std::size_t close = text_.find(text_[a], a + 1);
    if (close == npos || close >= line_end) return npos;
    argument = text_.substr(a + 1, close - a - 1);
  } else {
    std::size_t b = a;
    while (b < line_end && !has(static_cast<unsigned char>(text_[b]), kBlank)) ++b;
    argument = text_.substr(a, b - a);
  }
  // The client refuses an empty argument and a backslash, keeping the
  // delimiter it had; it reads no more than its buffer holds, here cut at
  // a character boundary so that tokens never split a character.
  if (argument.empty() || argument.find('\\') != std::string_view::npos) return line_end;
  if (argument.size() > kMaxDelimiterBytes) {
    std::size_t cut = kMaxDelimiterBytes;
    while (cut > 0 && (static_cast<unsigned char>(argument[cut]) & 0xC0) == 0x80) --cut;
    argument = argument.substr(0, cut);
  }
  if (argument == ";") {
    delimiter_.clear();
  } else {
    delimiter_.assign(argument);
    delimiter_in_words_ = has(static_cast<unsigned char>(delimiter_[0]), word_class_ | kNumberPart);
  }
  return line_end;
}

SqlLexer::Lexeme SqlLexer::by_rules(std::size_t pos) {
  Lexeme lexeme{};
  if (!overrides_ || !flavor_rule(pos, lexeme)) lexeme = default_rule(pos);
  return lexeme;
}

bool SqlLexer::next(Token& out) { return fill_any<Keep::all>(&out, 1) == 1; }

std::size_t SqlLexer::next_batch(Token* out, std::size_t max) { return fill_any<Keep::all>(out, max); }

std::size_t SqlLexer::next_significant_batch(Token* out, std::size_t max, bool line_feeds) {
  return line_feeds ? fill_any<Keep::significant_and_line_feeds>(out, max)
                    : fill_any<Keep::significant>(out, max);
}

namespace {

// A large token list is written once, front to back, into fresh memory;
// with huge pages that costs one page fault per 2 MB instead of 512.
void prefer_huge_pages([[maybe_unused]] void* data, [[maybe_unused]] std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto at = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (at + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = (at + bytes) & ~(kHuge - 1);
  // Only a hint: where the system has no huge pages nothing changes.
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

}  // namespace

namespace {

std::vector<Token> tokenize(std::string_view script, Flavor flavor, ScriptRules rules) {
  constexpr std::size_t kBatch = 512;
  std::vector<Token> tokens;
  // Code has a token every two or three bytes. Reserving for one every two
  // avoids regrowing (and copying) a large list in most scripts; the part
  // never written is never touched, so it costs address space only.
  tokens.reserve(script.size() / 2 + kBatch);
  if (tokens.capacity() * sizeof(Token) >= (std::size_t{8} << 20)) {
    prefer_huge_pages(tokens.data(), tokens.capacity() * sizeof(Token));
  }
  SqlLexer lexer(script, flavor, rules);
  std::size_t count = 0;
  while (true) {
    tokens.resize(count + kBatch);
    const std::size_t got = lexer.next_batch(tokens.data() + count, kBatch);
    count += got;
    if (got < kBatch) break;
  }
  tokens.resize(count);
  return tokens;
}

}  // namespace

std::vector<Token> tokenize_sql(std::string_view script, Flavor flavor) {
  return tokenize(script, flavor, ScriptRules::language);
}

std::vector<Token> tokenize_script(std::string_view script, Flavor flavor) {
  return tokenize(script, flavor, ScriptRules::client);
}

// `pos` is at "/*": the end of the opening of an executable comment ("/*!"
// or "/*M!", and a version of five or six digits), or npos for a plain
// comment.
std::size_t SqlLexer::executable_comment_content(std::size_t pos) const {
  std::size_t k = pos + 2;
  if (text_.substr(k).starts_with("M!")) {
    k += 2;
  } else if (text_.substr(k).starts_with("!")) {
    k += 1;
  } else {
    return npos;
  }
  // A version has five or six digits; fewer belong to the content.
  std::size_t digits = 0;
  while (digits < 6 && k + digits < text_.size() && sql_text::is_digit(text_[k + digits])) ++digits;
  return digits >= 5 ? k + digits : k;
}

std::size_t SqlLexer::scan_word(std::size_t pos) const { return scan_class(pos, word_class_); }

std::size_t SqlLexer::scan_class(std::size_t pos, std::uint8_t cls) const {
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
    if (c == '\\' && backslash_escapes_) {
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

bool SqlLexer::on_request_line(std::size_t pos) const {
  const std::size_t newline = pos == 0 ? std::string_view::npos : text_.rfind('\n', pos - 1);
  const std::size_t begin = newline == std::string_view::npos ? 0 : newline + 1;
  std::size_t end = text_.find('\n', pos);
  if (end == std::string_view::npos) end = text_.size();
  return is_rest_request_line(text_.substr(begin, end - begin));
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
      // A path such as "/*" or "/logs/*" names every index; only a body
      // holds comments.
      if (c == '/' && c1 == '*' && on_request_line(pos)) return take(pos + 1, TokenKind::symbol);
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
        if (f == Flavor::mysql) {
          if (const std::size_t k = executable_comment_content(pos); k != npos) {
            in_executable_comment_ = true;
            return {k, kMarker};
          }
        }
        return {nesting_comments(f) ? scan_nested_comment(pos) : scan_block_comment(pos),
                TokenKind::comment};
      }
      break;
    case '*':
      if (f == Flavor::mysql && in_executable_comment_ && c1 == '/') {
        in_executable_comment_ = false;
        return {pos + 2, kMarker};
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
