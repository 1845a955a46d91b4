// Layout rules of the pretty printer, applied in one pass over the tokens.
#include "core/sql/pretty.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "core/text.hpp"
#include "core/sql/split_statements.hpp"
#include "core/sql/statement_utils.hpp"
#include "core/sql/tokenizer.hpp"

namespace cv {
namespace {

using sql_text::iequals;

// Sorted, for binary search.
constexpr std::array<std::string_view, 86> kKeywords = {
    "ADD",      "ALL",       "ALTER",     "AND",        "ANY",     "AS",        "ASC",       "BEGIN",
    "BETWEEN",  "BY",        "CASE",      "CAST",       "COLUMN",  "COMMIT",    "CONFLICT",  "CONSTRAINT",
    "CREATE",   "CROSS",     "DEFAULT",   "DELETE",     "DESC",    "DISTINCT",  "DO",        "DROP",
    "ELSE",     "END",       "EXCEPT",    "EXISTS",     "FALSE",   "FETCH",     "FOR",       "FOREIGN",
    "FROM",     "FULL",      "GROUP",     "HAVING",     "ILIKE",   "IN",        "INDEX",     "INNER",
    "INSERT",   "INTERSECT", "INTERVAL",  "INTO",       "IS",      "JOIN",      "KEY",       "LATERAL",
    "LEFT",     "LIKE",      "LIMIT",     "NATURAL",    "NOT",     "NOTHING",   "NULL",      "NULLS",
    "OFFSET",   "ON",        "OR",        "ORDER",      "OUTER",   "OVER",      "PARTITION", "PRIMARY",
    "RECURSIVE", "REFERENCES", "RETURNING", "RIGHT",    "ROLLBACK", "SELECT",   "SET",       "TABLE",
    "THEN",     "TO",        "TRUE",      "TRUNCATE",   "UNION",   "UNIQUE",    "UPDATE",    "USING",
    "VALUES",   "VIEW",      "WHEN",      "WHERE",      "WINDOW",  "WITH",
};

static_assert(std::is_sorted(kKeywords.begin(), kKeywords.end()));

struct Phrase {
  std::string_view text;
  bool starts_line;
};

constexpr std::array<Phrase, 34> kPhrases = {{
    {"SET", true},           {"FROM", true},           {"WITH", true},           {"JOIN", true},
    {"WHERE", true},         {"LIMIT", true},          {"UNION", true},          {"SELECT", true},
    {"HAVING", true},        {"OFFSET", true},         {"EXCEPT", true},         {"VALUES", true},
    {"WINDOW", true},        {"UPDATE", true},         {"IS NOT", false},        {"IS NULL", false},
    {"GROUP BY", true},      {"ORDER BY", true},       {"NOT NULL", false},      {"UNION ALL", true},
    {"INTERSECT", true},     {"RETURNING", true},      {"LEFT JOIN", true},      {"FULL JOIN", true},
    {"INNER JOIN", true},    {"RIGHT JOIN", true},     {"CROSS JOIN", true},     {"INSERT INTO", true},
    {"DELETE FROM", true},   {"ON CONFLICT", true},    {"NATURAL JOIN", true},   {"LEFT OUTER JOIN", true},
    {"FULL OUTER JOIN", true}, {"RIGHT OUTER JOIN", true},
}};

// Where the keywords of each first letter start in kKeywords, and after
// the last one where Z's end: every word of the script is looked up.
constexpr std::array<std::uint8_t, 27> kKeywordsByLetter = [] {
  std::array<std::uint8_t, 27> starts{};
  std::size_t k = 0;
  for (std::size_t letter = 0; letter < 26; ++letter) {
    starts[letter] = static_cast<std::uint8_t>(k);
    while (k < kKeywords.size() && kKeywords[k][0] == static_cast<char>('A' + letter)) ++k;
  }
  starts[26] = static_cast<std::uint8_t>(k);
  return starts;
}();
static_assert(kKeywordsByLetter[26] == kKeywords.size());

// Equal texts, the lengths and the last letters compared before the rest:
// most words asked for are in no list.
inline bool same_word(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || a.back() == b.back()) && a == b;
}

// A one-byte text, compared without a call: asked of most symbols.
inline bool is_char(std::string_view text, char c) { return text.size() == 1 && text[0] == c; }

// The index of `upper` in kKeywords; kNoKeyword for a word that is none.
constexpr std::size_t kNoKeyword = kKeywords.size();
std::size_t keyword_index(std::string_view upper) {
  if (upper.empty() || upper[0] < 'A' || upper[0] > 'Z') return kNoKeyword;
  const std::size_t letter = static_cast<std::size_t>(upper[0] - 'A');
  for (std::size_t k = kKeywordsByLetter[letter]; k < kKeywordsByLetter[letter + 1]; ++k) {
    if (same_word(kKeywords[k], upper)) return k;
  }
  return kNoKeyword;
}

bool is_keyword(std::string_view upper) { return keyword_index(upper) != kNoKeyword; }

const Phrase* find_phrase(std::string_view upper) {
  for (const Phrase& p : kPhrases) {
    if (same_word(p.text, upper)) return &p;
  }
  return nullptr;
}

// Every word of a phrase is a keyword, so a word that is none opens no
// phrase and the printer looks for none after it, and each word of a phrase
// is marked with its keyword.
constexpr bool phrases_are_keywords() {
  for (const Phrase& p : kPhrases) {
    for (std::string_view rest = p.text; !rest.empty();) {
      const std::size_t space = rest.find(' ');
      if (!std::binary_search(kKeywords.begin(), kKeywords.end(), rest.substr(0, space))) return false;
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    }
  }
  return true;
}
static_assert(phrases_are_keywords());

// Whether a phrase of several words opens with `upper`.
constexpr bool opens_longer_phrase(std::string_view upper) {
  for (const Phrase& p : kPhrases) {
    if (p.text.size() > upper.size() && p.text[upper.size()] == ' ' && p.text[0] == upper[0] &&
        p.text.starts_with(upper))
      return true;
  }
  return false;
}

// Per keyword, what the printer asks of every one it writes: the phrase
// that is the keyword alone (kPhrases.size() for none), and whether a
// phrase of several words opens with it.
struct KeywordPhrases {
  std::array<std::uint8_t, kKeywords.size()> alone{};
  std::array<bool, kKeywords.size()> opens_longer{};
};
constexpr KeywordPhrases kKeywordPhrases = [] {
  KeywordPhrases table;
  for (std::size_t k = 0; k < kKeywords.size(); ++k) {
    table.alone[k] = static_cast<std::uint8_t>(kPhrases.size());
    for (std::size_t p = 0; p < kPhrases.size(); ++p) {
      if (kPhrases[p].text == kKeywords[k]) table.alone[k] = static_cast<std::uint8_t>(p);
    }
    table.opens_longer[k] = opens_longer_phrase(kKeywords[k]);
  }
  return table;
}();

constexpr std::size_t kMaxIndentLevels = 16;

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The printer's own kind for the data lines that follow a COPY from the
// client, written as they are.
constexpr auto kClientData = static_cast<TokenKind>(0xFE);
// And for a line of psql's own commands ("\connect db", "\restrict key"),
// which end at the line's end.
constexpr auto kClientLine = static_cast<TokenKind>(0xFD);
// And for a line that ends a batch (SQL Server's GO, Oracle's "/"), which
// the client reads only alone on its line.
constexpr auto kBatchLine = static_cast<TokenKind>(0xFC);

// Asked for most words of a script: the first letters are compared before
// the whole words.
// A token's text. Every token lies within the text it was read from, so
// the range is not checked again (the check kept the call out of line).
[[gnu::always_inline]] inline std::string_view piece_of(std::string_view text, const Token& token) {
  return std::string_view(text.data() + token.start, token.end - token.start);
}

// Inlined, the lists are constants the compiler compares against directly.
[[gnu::always_inline]] inline bool one_of(std::string_view upper, std::initializer_list<std::string_view> words) {
  for (const std::string_view word : words) {
    if (word.size() == upper.size() && !word.empty() && word[0] == upper[0] && word == upper) return true;
  }
  return false;
}

// The clause a word belongs to, as far as the name rules need it: a word
// after a select item or a table may be its alias without AS.
enum class Clause : std::uint8_t { other, select, from };

class Printer {
 public:
  // `kept` holds offsets of the script, sorted: a statement that covers
  // one is written as it is.
  Printer(std::string_view script, Flavor flavor, const std::vector<Token>& tokens,
          const std::vector<std::uint64_t>& kept, bool keep_all)
      : script_(script), flavor_(flavor), tokens_(tokens), keyword_(tokens_.size(), 0),
        kept_until_(tokens_.size(), kNone) {
    out_.reserve(script.size() + script.size() / 4);
    if (flavor_ == Flavor::mysql || flavor_ == Flavor::sqlite) find_named_items();
    keep_statements(kept, keep_all);
  }

  std::string run() {
    for (std::size_t i = 0; i < tokens_.size();) i = kept_until_[i] == kNone ? print(i) : print_kept(i);
    // Data to the end of the text: every line of it counts, blank or not.
    if (!tokens_.empty() && tokens_.back().kind == kClientData) {
      if (!out_.ends_with('\n')) out_ += '\n';
      return std::move(out_);
    }
    // A quote that the end of the text may leave open would take in
    // whatever came after it.
    if (!tokens_.empty() && tokens_.back().end == script_.size() && open_at_end(tokens_.back()))
      return std::move(out_);
    trim_trailing_white_space();
    const std::string_view input = sql_text::trim_spaces(script_);
    if (!out_.empty() && !out_.ends_with(';') && input.ends_with(';')) out_ += ';';
    out_ += '\n';
    return std::move(out_);
  }

 private:
  [[gnu::always_inline]] std::string_view text(std::size_t i) const { return piece_of(script_, tokens_[i]); }
  [[gnu::always_inline]] bool is_word(std::size_t i) const {
    return i < tokens_.size() && tokens_[i].kind == TokenKind::word;
  }

  // Whether a line feed after the last token would become part of it.
  bool open_at_end(const Token& last) const {
    if (last.kind != TokenKind::string_lit && last.kind != TokenKind::quoted_ident &&
        last.kind != TokenKind::comment)
      return false;
    const std::string tail = std::string(script_.substr(last.start)) + '\n';
    SqlLexer lexer(tail, flavor_);
    Token first;
    return lexer.next(first) && first.end == tail.size();
  }

  // Whether the token at k ends a statement for the server: the
  // delimiter, and ";" between delimiters that keep several together.
  bool ends_statement(std::size_t k) const {
    return tokens_[k].kind == TokenKind::semicolon || tokens_[k].kind == kClientData || is_symbol(k, ';');
  }
  bool in_statement(std::size_t k) const {
    return is_significant(tokens_[k]) || is_executable_comment_marker(script_, tokens_[k], flavor_);
  }

  // Statements whose text the server may read otherwise than this lexer
  // does are written as they are: what a quote holds and where it ends
  // depends on a setting of the session (a backslash in MariaDB and MySQL
  // unless NO_BACKSLASH_ESCAPES, in PostgreSQL with
  // standard_conforming_strings off), which the text alone does not tell.
  // So are the statements that cover an offset of `kept`. Every statement
  // after a setting-dependent one is kept too: where that quote ends for
  // the server decides where the next statements begin ("'C:\', 'a; b'"
  // is one statement without backslash escapes, two with them).
  void keep_statements(const std::vector<std::uint64_t>& kept, bool keep_all) {
    std::size_t first = kNone;
    std::size_t last = kNone;
    bool keep = false;
    // `kept` is sorted.
    auto close = [&] {
      if (first != kNone && !keep) {
        const auto at = std::lower_bound(kept.begin(), kept.end(), tokens_[first].start);
        keep = at != kept.end() && *at < tokens_[last].end;
      }
      if (first != kNone && keep) kept_until_[first] = last;
      first = last = kNone;
      keep = false;
    };
    for (std::size_t k = 0; k < tokens_.size(); ++k) {
      const TokenKind kind = tokens_[k].kind;
      if (kind == TokenKind::semicolon || kind == kClientData || kind == kClientLine || kind == kBatchLine) {
        close();
        continue;
      }
      if (!in_statement(k)) continue;
      if (first == kNone) {
        first = k;
        keep = keep_all;
      }
      last = k;
      if (setting_dependent(k)) {
        // From this statement on, the text stays as written, blanks between
        // statements included.
        std::size_t end = tokens_.size();
        while (end > first + 1 && tokens_[end - 1].kind == TokenKind::space) --end;
        kept_until_[first] = end - 1;
        return;
      }
    }
    close();
  }

  bool setting_dependent(std::size_t k) const {
    const TokenKind kind = tokens_[k].kind;
    if (kind != TokenKind::string_lit && kind != TokenKind::quoted_ident) return false;
    const std::string_view t = text(k);
    if (t.find('\\') == std::string_view::npos) return false;
    if (flavor_ == Flavor::mysql) return t.front() == '\'' || t.front() == '"';
    if (flavor_ != Flavor::postgres && flavor_ != Flavor::vertica) return false;
    // A Unicode string (U&'...') takes no backslash escapes in either mode.
    const bool unicode = k >= 2 && tokens_[k - 1].end == tokens_[k].start && is_char(text(k - 1), '&') &&
                         tokens_[k - 2].end == tokens_[k - 1].start && iequals(text(k - 2), "U");
    return t.front() == '\'' && !unicode;
  }

  // Items kept as written. The MySQL family and SQLite name the result
  // column of an unaliased select item, VALUES row entry (MySQL family) or
  // RETURNING item after its exact spelling, blanks, comments and case
  // included; a client, a view, a derived table or a procedure's cursor
  // reads the column by that name. So such an item keeps its text, at every
  // depth; an item that ends with "AS alias" is laid out as usual.
  void find_named_items() {
    closing_.assign(tokens_.size(), kNone);
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < tokens_.size(); ++i) {
      if (tokens_[i].kind == TokenKind::open_paren) open.push_back(i);
      if (tokens_[i].kind == TokenKind::close_paren && !open.empty()) {
        closing_[open.back()] = i;
        open.pop_back();
      }
    }
    for (std::size_t i = 0; i < tokens_.size(); ++i) {
      if (!is_word(i)) continue;
      const std::string_view word = text(i);
      // Only the words below open a list; most words are none of them, so
      // they are looked at before the token in front.
      const bool select = iequals(word, "SELECT");
      const bool returning = !select && iequals(word, "RETURNING");
      const bool values = flavor_ == Flavor::mysql && (iequals(word, "VALUES") || iequals(word, "VALUE"));
      if (!(select || returning || values) || is_symbol(before(i), '.')) continue;
      if (select) {
        std::size_t first = after(i);
        while (is_word(first) && select_modifier(sql_text::ascii_upper(text(first)))) first = after(first);
        keep_unaliased_items(first, false);
      } else if (returning) {
        keep_unaliased_items(after(i), false);
      } else if (is_kind(after(i), TokenKind::open_paren) && !fills_table(before(i))) {
        // The first row names the columns.
        keep_unaliased_items(after(after(i)), true);
      }
    }
  }

  static bool select_modifier(std::string_view upper) {
    return one_of(upper, {"ALL", "DISTINCT", "DISTINCTROW", "HIGH_PRIORITY", "STRAIGHT_JOIN", "SQL_SMALL_RESULT",
                          "SQL_BIG_RESULT", "SQL_BUFFER_RESULT", "SQL_CACHE", "SQL_NO_CACHE", "SQL_CALC_FOUND_ROWS"});
  }

  // VALUES after a table or its column list: the rows of an INSERT, which
  // name nothing.
  bool fills_table(std::size_t prev) const {
    if (is_kind(prev, TokenKind::close_paren) || is_kind(prev, TokenKind::quoted_ident)) return true;
    return is_word(prev) && !is_keyword(sql_text::ascii_upper(text(prev)));
  }

  // Marks the items of the list that starts at `first`: they end at a comma
  // outside brackets, and the list at ";", an unmatched ")" or, outside a
  // row, the keyword of the next clause. Bracketed parts are stepped over
  // whole, so every token is read by one list only. Judging an item
  // unaliased when it has an alias only leaves its blanks alone; the other
  // way round would rename a column, so only "AS" counts as an alias.
  void keep_unaliased_items(std::size_t first, bool row) {
    std::size_t start = kNone;
    std::size_t last = kNone;
    std::size_t before_last = kNone;
    // SQLite's name runs on to the next token, over comments after the item.
    auto close_item = [&](std::size_t stop) {
      if (start != kNone && !(is_word(before_last) && iequals(text(before_last), "AS")))
        kept_until_[start] = std::min(stop, tokens_.size()) - 1;
      start = last = before_last = kNone;
    };
    std::size_t k = first;
    for (; k < tokens_.size(); k = after(k)) {
      const TokenKind kind = tokens_[k].kind;
      if (is_symbol(k, ',')) {
        close_item(k);
        continue;
      }
      if (ends_statement(k) || kind == TokenKind::close_paren || (!row && opens_clause(k))) break;
      if (start == kNone) start = k;
      before_last = last;
      if (kind == TokenKind::open_paren) k = closing_[k] == kNone ? tokens_.size() - 1 : closing_[k];
      last = k;
    }
    close_item(k);
  }

  // Whether the word at k opens the clause after a select list. GROUP and
  // ORDER do so only before BY: "within group (order by x)" is part of an
  // item.
  bool opens_clause(std::size_t k) const {
    if (!is_word(k) || is_symbol(before(k), '.')) return false;
    const std::string word = sql_text::ascii_upper(text(k));
    if (one_of(word, {"GROUP", "ORDER"})) return word_upper(after(k)) == "BY";
    return one_of(word, {"FROM", "INTO", "WHERE", "HAVING", "LIMIT", "UNION", "EXCEPT", "INTERSECT", "WINDOW", "FOR",
                         "LOCK", "PROCEDURE", "OFFSET", "FETCH"});
  }

  // Lays the kept item at `first` out as usual, for the state that what follows
  // depends on (brackets, clauses, keywords), then puts its written text in
  // place of the layout, after the blanks that lead to it.
  std::size_t print_kept(std::size_t first) {
    const std::size_t mark = out_.size();
    const std::size_t last = kept_until_[first];
    std::size_t next = first;
    while (next <= last) next = print(next);
    std::size_t lead = std::min(mark, out_.size());
    while (lead < out_.size() && (out_[lead] == ' ' || out_[lead] == '\n')) ++lead;
    out_.resize(lead);
    // A quote left open at the end of the text holds its blanks.
    const std::string_view kept = script_.substr(tokens_[first].start, tokens_[next - 1].end - tokens_[first].start);
    out_ += tokens_[next - 1].kind == TokenKind::comment ? sql_text::trim_spaces(kept) : kept;
    at_line_start_ = false;
    // A line comment ends at the line feed: whatever follows goes below.
    if (tokens_[next - 1].kind == TokenKind::comment) {
      const std::string_view comment = text(next - 1);
      if (comment.starts_with("--") || comment.starts_with("#") || comment.starts_with("//")) new_line();
    }
    return next;
  }

  // Returns the index of the next token to print.
  std::size_t print(std::size_t i) {
    const Token& token = tokens_[i];
    if (token.kind != TokenKind::comment && !statement_started_) {
      statement_started_ = true;
      verb_ = token.kind == TokenKind::word ? sql_text::ascii_upper(text(i)) : std::string();
      verb_index_ = i;
    }
    if (token.kind == kClientLine || token.kind == kBatchLine) {
      print_own_line(i);
      return i + 1;
    }
    if (token.kind == kClientData) {
      // Read by the client as it stands, up to its end line.
      out_ += text(i);
      if (i + 1 < tokens_.size()) out_ += "\n\n";
      end_statement();
      return i + 1;
    }
    switch (token.kind) {
      case TokenKind::word:
        return print_word(i);
      case TokenKind::comment: {
        const std::string_view comment = sql_text::trim_spaces(text(i));
        append(i, comment);
        at_line_start_ = false;
        // A line comment ends at the line feed: whatever follows goes below.
        if (comment.starts_with("--") || comment.starts_with("#") || comment.starts_with("//")) new_line();
        return i + 1;
      }
      case TokenKind::semicolon:
        print_delimiter(i);
        end_statement();
        return i + 1;
      case TokenKind::open_paren:
        if (call_paren(i)) {
          trim_trailing_spaces();
          out_ += '(';
        } else {
          append(i, "(");
        }
        ++depth_;
        clauses_.push_back(Clause::other);
        if (is_word(i + 1) && (iequals(text(i + 1), "SELECT") || iequals(text(i + 1), "WITH"))) {
          out_ += '\n';
          indent();
          at_line_start_ = true;
        } else {
          at_line_start_ = false;
        }
        return i + 1;
      case TokenKind::close_paren:
        if (depth_ > 0) --depth_;
        if (clauses_.size() > 1) clauses_.pop_back();
        trim_trailing_spaces();
        out_ += ')';
        at_line_start_ = false;
        return i + 1;
      case TokenKind::symbol:
        if (is_char(text(i), ';')) {
          // Ends a statement among several that a delimiter keeps together.
          trim_trailing_spaces();
          out_ += ';';
          at_line_start_ = false;
          new_line();
          clauses_.assign(1, Clause::other);
          statement_started_ = false;
          return i + 1;
        }
        [[fallthrough]];
      default:
        // PostgreSQL joins two strings into one only across a line feed.
        if (token.kind == TokenKind::string_lit && i > 0 && tokens_[i - 1].kind == TokenKind::string_lit &&
            script_.substr(tokens_[i - 1].end, token.start - tokens_[i - 1].end).find('\n') != std::string_view::npos)
          new_line();
        append_token(i, text(i));
        at_line_start_ = false;
        return i + 1;
    }
  }

  // A client's line, alone on its line as the client reads it.
  void print_own_line(std::size_t i) {
    trim_trailing_spaces();
    if (!out_.empty() && !out_.ends_with('\n')) out_ += '\n';
    out_ += sql_text::trim_spaces(text(i));
    out_ += '\n';
    at_line_start_ = true;
    if (tokens_[i].kind == kBatchLine) end_statement();
  }

  void end_statement() {
    depth_ = 0;
    at_line_start_ = true;
    clauses_.assign(1, Clause::other);
    statement_started_ = false;
  }

  // A ";", a delimiter that a DELIMITER line set, or that line itself.
  void print_delimiter(std::size_t i) {
    const std::string_view written = text(i);
    trim_trailing_spaces();
    if (is_char(written, ';')) {
      out_ += ';';
      // The data that follows a COPY from the client starts on this line.
      if (i + 1 < tokens_.size() && tokens_[i + 1].kind == kClientData) return;
      out_ += "\n\n";
      return;
    }
    if (client_command(written)) {
      // The client reads the command only first on its line, and all the
      // line is its argument.
      if (!out_.empty() && !out_.ends_with('\n')) out_ += '\n';
      out_ += sql_text::trim_spaces(written);
      out_ += "\n\n";
      return;
    }
    // The delimiter keeps the blank it had before it.
    if (!out_.empty() && !out_.ends_with('\n') && i > 0 && tokens_[i - 1].end != tokens_[i].start) out_ += ' ';
    out_ += written;
    out_ += "\n\n";
  }

  static bool client_command(std::string_view written) {
    constexpr std::string_view kCommand = "DELIMITER";
    return written.size() >= kCommand.size() && iequals(written.substr(0, kCommand.size()), kCommand) &&
           (written.size() == kCommand.size() || written[kCommand.size()] == ' ' ||
            written[kCommand.size()] == '\t' || written[kCommand.size()] == '\r');
  }

  // Whether the "(" at i opens the argument list of a call, which keeps it
  // beside the name: the MySQL family reads "count (*)" as something else
  // (without IGNORE_SPACE), so there the text keeps the blank it had, and
  // elsewhere a name that is no keyword takes its "(" directly.
  bool call_paren(std::size_t i) const {
    if (i == 0 || at_line_start_) return false;
    const Token& before = tokens_[i - 1];
    if (before.kind != TokenKind::word && before.kind != TokenKind::quoted_ident) return false;
    if (flavor_ == Flavor::mysql) return before.end == tokens_[i].start;
    if (before.kind != TokenKind::word || is_keyword(sql_text::ascii_upper(text(i - 1)))) return false;
    // A table's column list is no call: "INSERT INTO t (a, b)".
    if (i < 2 || !is_word(i - 2)) return true;
    const std::string_view named = text(i - 2);
    return !(iequals(named, "INTO") || iequals(named, "TABLE") || iequals(named, "EXISTS") ||
             iequals(named, "VIEW") || iequals(named, "REFERENCES"));
  }

  // Operators of several symbols ("<=", "->>", ":=") stay whole, and so
  // does a MySQL variable ("@v", "@@sql_mode").
  bool joins_previous(std::size_t i) const {
    if (i == 0 || tokens_[i - 1].end != tokens_[i].start) return false;
    const Token& before = tokens_[i - 1];
    if (before.kind != TokenKind::symbol) return false;
    // Two minus signs that touch are no comment only on the MySQL family,
    // and there only until a blank follows them: they stay apart.
    if (is_char(text(i - 1), '-') && is_char(text(i), '-')) return false;
    return tokens_[i].kind == TokenKind::symbol || is_char(text(i - 1), '@');
  }

  // Whether the token at i must keep touching the one before, as it did in
  // the text. Where a name, a number or a quoted piece meets another one, or
  // a prefix symbol its name, each language draws the token boundary its own
  // way ("1e-3", "X'1F'", "7OR", "U&'a'", SQLite's "#p"), and a blank there
  // can change a value into a different one, or an error into a result.
  // Asked twice of most words (for the line and for the blank before it):
  // the last answer is kept.
  bool glued(std::size_t i) const {
    if (i != glued_at_) {
      glued_at_ = i;
      glued_was_ = reads_glued(i);
    }
    return glued_was_;
  }
  bool reads_glued(std::size_t i) const {
    if (i == 0 || i >= tokens_.size() || tokens_[i - 1].end != tokens_[i].start) return false;
    const TokenKind left = tokens_[i - 1].kind;
    const TokenKind right = tokens_[i].kind;
    if (solid(left) && solid(right)) return true;
    // "U&" before a quoted piece: the prefix of a string or name with escapes.
    if (left == TokenKind::word && iequals(text(i - 1), "U") && is_symbol(i, '&') && i + 1 < tokens_.size() &&
        tokens_[i].end == tokens_[i + 1].start &&
        (tokens_[i + 1].kind == TokenKind::string_lit || tokens_[i + 1].kind == TokenKind::quoted_ident))
      return true;
    // An exponent's sign: the lexer ends a number at "1e" or "1.5E".
    if (left == TokenKind::number && exponent_open(i - 1) && is_sign(i) && touches_number(i + 1)) return true;
    if (left == TokenKind::symbol && is_sign(i - 1) && right == TokenKind::number && i >= 2 &&
        tokens_[i - 2].end == tokens_[i - 1].start && tokens_[i - 2].kind == TokenKind::number &&
        exponent_open(i - 2))
      return true;
    // "U&'...'", "@v", "#p", ":p", "$p", "?1": a symbol that opens a name;
    // "\N", the MySQL family's NULL.
    if (left == TokenKind::symbol && solid(right)) {
      const std::string_view symbol = text(i - 1);
      if (is_char(symbol, '&'))
        return i >= 2 && tokens_[i - 2].end == tokens_[i - 1].start && iequals(text(i - 2), "U");
      return symbol.size() == 1 && std::string_view("@#:$?\\").find(symbol[0]) != std::string_view::npos;
    }
    return false;
  }

  static bool solid(TokenKind kind) {
    return kind == TokenKind::word || kind == TokenKind::number || kind == TokenKind::string_lit ||
           kind == TokenKind::quoted_ident || kind == TokenKind::param;
  }
  [[gnu::always_inline]] bool point(std::size_t i) const { return is_symbol(i, '.') || is_symbol(i, ':'); }
  bool is_sign(std::size_t i) const {
    return i < tokens_.size() && tokens_[i].kind == TokenKind::symbol &&
           (is_char(text(i), '-') || is_char(text(i), '+'));
  }
  // A decimal number whose exponent lacks its digits: "1e", "1.5E".
  bool exponent_open(std::size_t i) const {
    const std::string_view number = text(i);
    if (number.size() < 2 || (number.back() != 'e' && number.back() != 'E')) return false;
    return !(number.size() > 2 && number[0] == '0' && (number[1] == 'x' || number[1] == 'X'));
  }
  bool touches_number(std::size_t i) const {
    return i < tokens_.size() && tokens_[i].kind == TokenKind::number && tokens_[i - 1].end == tokens_[i].start;
  }

  std::size_t print_word(std::size_t i) {
    const std::string first = sql_text::ascii_upper(text(i));
    const std::size_t keyword_at = keyword_index(first);
    const bool keyword = keyword_at != kNoKeyword;
    if (keyword && used_as_name(i, first)) {
      append_token(i, text(i));
      at_line_start_ = false;
      return i + 1;
    }
    // The longest phrase of up to three consecutive words, else the word.
    std::size_t words = 1;
    const Phrase* phrase = nullptr;
    const bool longer = keyword && kKeywordPhrases.opens_longer[keyword_at];
    for (std::size_t n = 3; longer && n >= 2 && !phrase; --n) {
      if (!is_word(i + n - 1) || !is_word(i + 1)) continue;
      joined_.clear();
      for (std::size_t k = 0; k < n; ++k) {
        if (k > 0) joined_ += ' ';
        joined_ += sql_text::ascii_upper(text(i + k));
      }
      phrase = find_phrase(joined_);
      if (phrase) words = n;
    }
    if (!phrase) {
      joined_ = first;
      if (keyword && kKeywordPhrases.alone[keyword_at] < kPhrases.size())
        phrase = &kPhrases[kKeywordPhrases.alone[keyword_at]];
    }

    const bool and_or = words == 1 && (std::string_view(joined_) == "AND" || std::string_view(joined_) == "OR");
    if (glued(i)) {
      // Stays where it is, beside what it touches.
    } else if (phrase && phrase->starts_line) {
      new_line();
    } else if (and_or && !between_before(i)) {
      const bool was_empty = out_.empty();
      new_line();
      if (!was_empty) out_ += "  ";
    }

    if (keyword) {
      append_token(i, joined_);
      // Each word of a phrase is a keyword too (the phrases are made so).
      keyword_[i] = static_cast<std::uint8_t>(keyword_at + 1);
      std::string_view rest(joined_);
      for (std::size_t k = 1; k < words; ++k) {
        rest.remove_prefix(rest.find(' ') + 1);
        keyword_[i + k] = static_cast<std::uint8_t>(keyword_index(rest.substr(0, rest.find(' '))) + 1);
      }
      if (phrase && phrase->starts_line) clauses_.back() = clause_of(joined_);
    } else {
      append_token(i, text(i));
      words = 1;
    }
    at_line_start_ = false;
    return i + words;
  }

  // Name rules. A listed word is upper-cased only where it works as a
  // keyword. Where a name may stand (after FROM, AS or a dot, at the start
  // of an operand or a list item, after a select item or a table) only the
  // keywords that can open that place are; any other word keeps the case it
  // was written in, since the MySQL family tells table names and aliases
  // apart by case and most engines show a column as it was spelt.

  std::size_t before(std::size_t i) const {
    while (i > 0) {
      if (tokens_[--i].kind != TokenKind::comment) return i;
    }
    return kNone;
  }
  std::size_t after(std::size_t i) const {
    while (++i < tokens_.size()) {
      if (tokens_[i].kind != TokenKind::comment) return i;
    }
    return kNone;
  }
  // Asked several times of every token: kept inline.
  [[gnu::always_inline]] bool is_symbol(std::size_t i, char c) const {
    return i != kNone && tokens_[i].kind == TokenKind::symbol && text(i)[0] == c;
  }
  [[gnu::always_inline]] bool is_kind(std::size_t i, TokenKind kind) const {
    return i != kNone && tokens_[i].kind == kind;
  }
  // The upper-cased text of a word written as a keyword; empty otherwise.
  std::string_view keyword_text(std::size_t i) const {
    if (i == kNone || tokens_[i].kind != TokenKind::word || !keyword_[i]) return {};
    return kKeywords[keyword_[i] - 1];
  }
  std::string_view verb() const { return verb_; }
  std::string word_upper(std::size_t i) const {
    return is_kind(i, TokenKind::word) ? sql_text::ascii_upper(text(i)) : std::string();
  }

  static Clause clause_of(std::string_view phrase) {
    if (phrase == "SELECT") return Clause::select;
    if (phrase == "FROM" || phrase == "DELETE FROM" || phrase.ends_with("JOIN")) return Clause::from;
    return Clause::other;
  }

  bool used_as_name(std::size_t i, std::string_view word) const {
    const std::size_t prev = before(i);
    const std::size_t next = after(i);
    // Either side of a qualified name: "full.id", "t.view".
    if (is_symbol(prev, '.') || is_symbol(next, '.')) return true;
    const std::string_view lead = keyword_text(prev);
    // An alias: "AS status". Some engines take any word there.
    if (lead == "AS") return !(one_of(word, {"SELECT", "WITH", "VALUES", "TABLE", "NOT", "ON"}) && continues(next));
    // Reserved by every engine: never a bare name.
    if (one_of(word, {"NULL", "TRUE", "FALSE", "DEFAULT"})) return false;
    if (introduces_name(prev, lead)) return !keyword_after_name_word(prev, lead, word, next);
    // The MySQL family has no FULL JOIN: there "t full join u" aliases t.
    if (word == "FULL" && flavor_ == Flavor::mysql) return true;
    if (one_of(word, {"FULL", "LEFT", "RIGHT", "INNER", "CROSS", "NATURAL", "OUTER"})) return !joins(word, next);
    if (starts_operand(prev, lead)) return !keyword_as_operand(word, lead, next);
    // An alias without AS after a select item or a table.
    const Clause clause = clauses_.back();
    if ((clause == Clause::select || clause == Clause::from) && ends_operand(prev)) return !follows_operand(word);
    return false;
  }

  // Whether the token at i goes on with the statement (a word "AS select"
  // names a column only at the end of an item).
  bool continues(std::size_t i) const {
    if (i == kNone) return false;
    const TokenKind kind = tokens_[i].kind;
    return kind != TokenKind::semicolon && kind != TokenKind::close_paren && !is_symbol(i, ',');
  }

  // A keyword after which a table, column or other object is named.
  bool introduces_name(std::size_t prev, std::string_view lead) const {
    if (one_of(lead, {"FROM", "JOIN", "INTO", "TABLE", "VIEW", "INDEX", "COLUMN", "REFERENCES", "TRUNCATE",
                      "CONSTRAINT", "EXISTS", "TO", "USING", "WITH", "RECURSIVE"}))
      return true;
    // "UPDATE t", "ON DUPLICATE KEY UPDATE c", but not "ON UPDATE SET NULL",
    // "DO UPDATE SET" or "FOR UPDATE".
    if (lead == "UPDATE") return !one_of(keyword_text(before(prev)), {"ON", "DO", "FOR"});
    // The rest is asked only of the statement's first word and in ALTER.
    if (prev != verb_index_ && verb() != "ALTER") return false;
    const std::string plain = unlisted_word(prev);
    // "DESCRIBE t", "DROP TABLE t", "ALTER TABLE t ADD c int, CHANGE c d int, MODIFY d int".
    if (prev == verb_index_ && one_of(plain.empty() ? lead : plain, {"DESC", "DESCRIBE", "EXPLAIN", "DROP", "ALTER"}))
      return true;
    if (verb() != "ALTER") return false;
    if (one_of(lead, {"ADD", "DROP", "ALTER"}) || one_of(plain, {"CHANGE", "MODIFY"})) return true;
    // CHANGE names the column twice: its old and its new name.
    return is_kind(prev, TokenKind::word) && !keyword_[prev] && unlisted_word(before(prev)) == "CHANGE";
  }

  // The upper-cased text of a word that is not in the keyword list; empty
  // for anything else.
  std::string unlisted_word(std::size_t i) const {
    std::string upper = word_upper(i);
    return is_keyword(upper) ? std::string() : upper;
  }

  bool keyword_after_name_word(std::size_t prev, std::string_view lead, std::string_view word,
                               std::size_t next) const {
    // What a statement or an ALTER TABLE action names: "DROP VIEW v",
    // "ALTER TABLE t ADD PRIMARY KEY", "EXPLAIN SELECT".
    if (prev == verb_index_) {
      if (one_of(verb(), {"DROP", "ALTER"})) return one_of(word, {"TABLE", "VIEW", "INDEX"});
      if (one_of(verb(), {"DESC", "DESCRIBE", "EXPLAIN"}))
        return one_of(word, {"SELECT", "INSERT", "UPDATE", "DELETE", "WITH", "VALUES"});
    }
    if (verb() == "ALTER" && one_of(lead, {"ADD", "DROP", "ALTER"}) &&
        one_of(word, {"COLUMN", "CONSTRAINT", "PRIMARY", "FOREIGN", "UNIQUE", "INDEX", "KEY", "PARTITION", "NOT"}))
      return true;
    if (word == "TABLE") return one_of(lead, {"INTO", "TRUNCATE"});  // LOAD DATA ... INTO TABLE t
    if (word == "ON") return one_of(lead, {"INDEX", "UPDATE"});      // CREATE INDEX ON t, GRANT UPDATE ON t
    if (word == "RECURSIVE") return lead == "WITH";
    if (word == "LATERAL") return one_of(lead, {"FROM", "JOIN"}) && lateral_follows(next);
    return false;
  }

  // LATERAL before a sub-query or a call, not a table of that name.
  bool lateral_follows(std::size_t next) const {
    if (is_kind(next, TokenKind::open_paren)) return true;
    return is_kind(next, TokenKind::word) && is_kind(after(next), TokenKind::open_paren);
  }

  bool joins(std::string_view word, std::size_t next) const {
    const std::string then_text = word_upper(next);
    const std::string_view then = then_text;
    if (one_of(then, {"JOIN", "OUTER", "APPLY", "SEMI", "ANTI", "ASOF"})) return true;
    return word == "NATURAL" && one_of(then, {"LEFT", "RIGHT", "FULL", "INNER", "CROSS"});
  }

  // Whether an operand (a column, a value, an expression) may start after
  // prev: after an operator, a comma, "(" or a keyword such as WHERE.
  bool starts_operand(std::size_t prev, std::string_view lead) const {
    if (prev == kNone) return false;
    const TokenKind kind = tokens_[prev].kind;
    if (kind == TokenKind::open_paren) return true;
    if (kind == TokenKind::symbol) return !is_symbol(prev, '.') && !wildcard(prev);
    return one_of(lead, {"SELECT", "DISTINCT", "ALL", "BY", "SET", "WHERE", "AND", "OR", "NOT", "ON", "WHEN",
                         "THEN", "ELSE", "CASE", "HAVING", "RETURNING", "IS", "IN", "LIKE", "ILIKE", "BETWEEN",
                         "LIMIT", "OFFSET"});
  }

  // "*" standing for all columns rather than multiplying.
  bool wildcard(std::size_t i) const {
    if (!is_symbol(i, '*')) return false;
    const std::size_t prev = before(i);
    if (prev == kNone || is_kind(prev, TokenKind::open_paren) || is_symbol(prev, ',') || is_symbol(prev, '.'))
      return true;
    return one_of(keyword_text(prev), {"SELECT", "DISTINCT", "ALL"});
  }

  // The keywords that may open an operand or a list item.
  bool keyword_as_operand(std::string_view word, std::string_view lead, std::size_t next) const {
    if (one_of(word, {"NOT", "CASE", "WHEN", "ALL", "DISTINCT", "SELECT", "WITH", "VALUES", "TABLE", "IS", "AND",
                      "OR", "FROM", "CONSTRAINT", "PRIMARY", "FOREIGN", "UNIQUE", "PARTITION"}))
      return true;
    // "NOT IN", "NOT LIKE"; elsewhere "ilike" may name a column.
    if (one_of(word, {"IN", "LIKE", "ILIKE", "BETWEEN"})) return lead == "NOT";
    if (one_of(word, {"ORDER", "GROUP"})) return word_upper(next) == "BY";
    if (word == "EXISTS" && lead == "NOT") return true;  // IF NOT EXISTS
    if (one_of(word, {"CAST", "EXISTS", "ANY"})) return is_kind(next, TokenKind::open_paren);
    if (word == "LATERAL") return lateral_follows(next);
    if (word == "INTERVAL") return interval_follows(next);
    // Reserved there: "KEY k (a)" in a MySQL table's definition.
    if (flavor_ == Flavor::mysql && one_of(word, {"KEY", "INDEX"})) return true;
    // Referential actions, rule events and MERGE actions.
    if (lead == "ON") return one_of(word, {"DELETE", "UPDATE", "INSERT", "COMMIT"});
    if (lead == "THEN") return one_of(word, {"UPDATE", "INSERT", "DELETE"});
    // "ALTER TABLE t ADD ..., DROP ..."; "GRANT SELECT, UPDATE ON t".
    if (verb() == "ALTER") return one_of(word, {"ADD", "DROP", "ALTER"});
    if (verb() == "GRANT" || verb() == "REVOKE")
      return one_of(word, {"INSERT", "UPDATE", "DELETE", "TRUNCATE", "REFERENCES", "CREATE", "ALTER", "DROP", "INDEX"});
    return false;
  }

  // An interval literal: "INTERVAL '1 day'", "INTERVAL 3 DAY", "INTERVAL n DAY".
  bool interval_follows(std::size_t next) const {
    if (next == kNone) return false;
    const TokenKind kind = tokens_[next].kind;
    if (kind == TokenKind::string_lit || kind == TokenKind::number || kind == TokenKind::param ||
        kind == TokenKind::open_paren)
      return true;
    return kind == TokenKind::word && !is_keyword(word_upper(next));
  }

  // Whether an operand ends at prev: a name, a literal, ")".
  bool ends_operand(std::size_t prev) const {
    if (prev == kNone) return false;
    switch (tokens_[prev].kind) {
      case TokenKind::word:
        return !keyword_[prev] || one_of(keyword_text(prev), {"NULL", "TRUE", "FALSE", "END"});
      case TokenKind::quoted_ident:
      case TokenKind::string_lit:
      case TokenKind::number:
      case TokenKind::param:
      case TokenKind::close_paren:
        return true;
      default:
        return false;
    }
  }

  // The keywords that may follow a select item or a table.
  static bool follows_operand(std::string_view word) {
    return one_of(word, {"AS", "FROM", "INTO", "WHERE", "GROUP", "ORDER", "LIMIT", "OFFSET", "FETCH", "UNION",
                         "EXCEPT", "INTERSECT", "WINDOW", "HAVING", "ON", "USING", "JOIN", "FOR", "SET", "VALUES",
                         "SELECT", "WITH", "PARTITION", "RETURNING", "IS", "IN", "NOT", "LIKE", "ILIKE", "BETWEEN",
                         "AND", "OR", "OVER", "ASC", "DESC", "NULLS", "THEN", "WHEN", "ELSE", "END", "INDEX", "KEY",
                         "LATERAL"});
  }

  // BETWEEN among the four tokens before i: its AND stays on the line.
  bool between_before(std::size_t i) const {
    for (std::size_t k = i; k > 0 && i - k < 4; --k) {
      if (is_word(k - 1) && iequals(text(k - 1), "BETWEEN")) return true;
    }
    return false;
  }

  void append_token(std::size_t i, std::string_view piece) {
    if (!joins_previous(i)) return append(i, piece);
    trim_trailing_spaces();
    out_ += piece;
  }

  // `i` is the token that `piece` writes.
  void append(std::size_t i, std::string_view piece) {
    if (needs_space(i, piece)) out_ += ' ';
    out_ += piece;
  }

  bool needs_space(std::size_t i, std::string_view piece) const {
    if (at_line_start_ || out_.empty()) return false;
    if (glued(i)) return false;
    const char last = out_.back();
    if (last == '\n' || last == ' ' || last == '(') return false;
    // A "." or ":" beside a name or a number keeps the blanks it had: "1 .5"
    // is no "1.5", "a : b" no "a:b".
    if (i > 0 && ((point(i) && (solid(tokens_[i - 1].kind) || tokens_[i - 1].kind == TokenKind::close_paren)) ||
                  (point(i - 1) && solid(tokens_[i].kind))))
      return tokens_[i - 1].end != tokens_[i].start;
    if (!piece.empty() && (piece[0] == ',' || piece[0] == ')')) return false;
    return true;
  }

  void new_line() {
    if (out_.empty() || at_line_start_) return;
    trim_trailing_spaces();
    out_ += '\n';
    indent();
    at_line_start_ = true;
  }

  // Deep nesting stops indenting further: every line costing its depth in
  // blanks would make the text grow with the square of the nesting.
  void indent() { out_.append(2 * std::min(depth_, kMaxIndentLevels), ' '); }

  void trim_trailing_spaces() {
    while (!out_.empty() && out_.back() == ' ') out_.pop_back();
  }

  void trim_trailing_white_space() {
    while (std::size_t len = sql_text::space_length_before(out_, out_.size())) out_.resize(out_.size() - len);
  }

  std::string_view script_;
  Flavor flavor_;
  const std::vector<Token>& tokens_;
  std::string out_;
  std::string joined_;
  std::size_t depth_ = 0;
  bool at_line_start_ = false;
  // Per token: 1 + its index in kKeywords where it was written as a
  // keyword, 0 elsewhere.
  std::vector<std::uint8_t> keyword_;
  // Per token: the last token of the item kept as written that starts
  // there; kNone where none starts.
  std::vector<std::size_t> kept_until_;
  // Per "(": the index of its ")"; kNone for none (and for other tokens).
  std::vector<std::size_t> closing_;
  // The clause of each open bracket level, the outermost first.
  std::vector<Clause> clauses_{Clause::other};
  mutable std::size_t glued_at_ = kNone;
  mutable bool glued_was_ = false;
  // The first word of the statement being written, upper-cased.
  std::string verb_;
  std::size_t verb_index_ = kNone;
  bool statement_started_ = false;
};

// The tokens of a text, read a few at a time: no list of tokens is built
// for a statement that is read once.
class TokenFeed {
 public:
  TokenFeed(std::string_view text, Flavor flavor, ScriptRules rules = ScriptRules::language)
      : lexer_(text, flavor, rules) {}
  bool next(Token& out) {
    if (at_ == count_) {
      if (count_ < kBatch && count_ != 0) return false;
      count_ = lexer_.next_batch(batch_.data(), kBatch);
      at_ = 0;
      if (count_ == 0) return false;
    }
    out = batch_[at_++];
    return true;
  }

 private:
  static constexpr std::size_t kBatch = 64;
  SqlLexer lexer_;
  std::array<Token, kBatch> batch_;
  std::size_t count_ = 0;
  std::size_t at_ = 0;
};

// Whether only blanks stand before `pos` on its line.
bool starts_line(std::string_view script, std::size_t pos) {
  while (pos > 0 && (script[pos - 1] == ' ' || script[pos - 1] == '\t')) --pos;
  return pos == 0 || script[pos - 1] == '\n';
}

// The tokens the printer walks, blanks left out: the script as the
// client reads it, where the data that follows a PostgreSQL COPY ... FROM
// STDIN (up to its "\." line) is one piece.
std::vector<Token> read_script(std::string_view script, Flavor flavor) {
  std::vector<Token> tokens;
  tokens.reserve(script.size() / 4 + 16);
  const bool copies = flavor == Flavor::postgres;
  std::size_t from = 0;
  while (from < script.size()) {
    TokenFeed lexer(script.substr(from), flavor, ScriptRules::client);
    // Where the statement being read stands: 0 nothing yet, 1 after COPY,
    // 2 after its FROM, 3 FROM STDIN seen.
    int copy = 0;
    bool first = true;
    std::size_t data = kNone;
    bool restart = false;
    Token token;
    while (lexer.next(token)) {
      token.start += from;
      token.end += from;
      if (token.kind == TokenKind::space) continue;
      if (copies && token.kind == TokenKind::symbol && script[token.start] == '\\' && starts_line(script, token.start)) {
        // A psql command: the rest of the line is its arguments.
        std::size_t stop = script.find('\n', token.start);
        if (stop == std::string_view::npos) stop = script.size();
        tokens.push_back(Token{token.start, stop, kClientLine});
        from = stop;
        data = kNone;
        restart = true;
        break;
      }
      if (ends_batch(script, token, flavor)) token.kind = kBatchLine;
      tokens.push_back(token);
      if (!copies || token.kind == TokenKind::comment) continue;
      if (token.kind == TokenKind::semicolon) {
        if (copy == 3) {
          data = token.end;
          break;
        }
        copy = 0;
        first = true;
        continue;
      }
      const std::string_view word = token.kind == TokenKind::word ? token_text(script, token) : std::string_view();
      if (first) copy = iequals(word, "COPY") ? 1 : 0;
      else if (copy == 1 && iequals(word, "FROM")) copy = 2;
      else if (copy == 2) copy = iequals(word, "STDIN") ? 3 : 1;
      first = false;
    }
    if (restart) continue;
    if (data == kNone) break;
    // The data begins on the next line and ends with a line "\." or with
    // the text.
    std::size_t line = script.find('\n', data);
    std::size_t end = script.size();
    while (line != std::string_view::npos) {
      const std::size_t start = line + 1;
      std::size_t stop = script.find('\n', start);
      if (stop == std::string_view::npos) stop = script.size();
      std::string_view content = script.substr(start, stop - start);
      if (content.ends_with('\r')) content.remove_suffix(1);
      if (content == "\\.") {
        end = stop;
        break;
      }
      line = stop == script.size() ? std::string_view::npos : stop;
    }
    if (end > data) tokens.push_back(Token{data, end, kClientData});
    from = end;
  }
  return tokens;
}

// Where the run path's run stops for sure, read along the written
// statement's tokens: PostgreSQL refuses a COPY from the client there and a
// line of psql's commands.
class RunEnd {
 public:
  RunEnd(std::string_view statement, Flavor flavor) : statement_(statement), reads_(flavor == Flavor::postgres) {}
  bool wanted() const { return reads_ && !found_; }
  bool found() const { return found_; }
  void read(const Token& t) {
    if (!wanted() || !is_significant(t)) return;
    const std::string_view word = token_text(statement_, t);
    if (is_char(word, '\\') && starts_line(statement_, t.start)) found_ = true;
    copy_ = copy_ || iequals(word, "COPY");
    if (copy_ && iequals(before_, "FROM") && iequals(word, "STDIN")) found_ = true;
    before_ = word;
  }

 private:
  std::string_view statement_;
  bool reads_;
  bool found_ = false;
  bool copy_ = false;
  std::string_view before_;
};

struct StatementCheck {
  bool alike;
  bool ends_run;
};

// Whether a statement of the run path reads alike in both texts: the same
// tokens (a keyword in either case), and alike where the blank between two
// tokens counts (before a call's "(" in the MySQL family, between two
// strings that PostgreSQL joins only across a line feed). The written
// statement's tokens also tell whether the run ends at it, so it is lexed
// once for both.
StatementCheck check_statement(std::string_view a, std::string_view b, Flavor flavor) {
  // Both texts are lexed side by side.
  TokenFeed la(a, flavor);
  TokenFeed lb(b, flavor);
  RunEnd run_end(a, flavor);
  const auto next_token = [](TokenFeed& feed, Token& out, RunEnd* end) {
    while (feed.next(out)) {
      if (end != nullptr) end->read(out);
      if (out.kind != TokenKind::space) return true;
    }
    return false;
  };
  // The rest of the written statement, read only for where the run ends.
  const auto differ = [&] {
    Token rest;
    while (run_end.wanted() && next_token(la, rest, &run_end)) {
    }
    return StatementCheck{false, run_end.found()};
  };
  Token x;
  Token y;
  Token previous_a;
  Token previous_b;
  const Token* pa = nullptr;
  const Token* pb = nullptr;
  auto gap = [](std::string_view text, const Token* prev, const Token& next) {
    if (prev->end == next.start) return 0;
    return text.substr(prev->end, next.start - prev->end).find('\n') == std::string_view::npos ? 1 : 2;
  };
  for (;;) {
    const bool more_a = next_token(la, x, &run_end);
    const bool more_b = next_token(lb, y, nullptr);
    if (!more_a || !more_b) return more_a || more_b ? differ() : StatementCheck{true, run_end.found()};
    if (x.kind != y.kind) return differ();
    const std::string_view xs = piece_of(a, x);
    const std::string_view ys = piece_of(b, y);
    if (x.kind == TokenKind::comment) {
      if (sql_text::trim_spaces(xs) != sql_text::trim_spaces(ys)) return differ();
    } else if (xs != ys && !(x.kind == TokenKind::word && iequals(xs, ys) && is_keyword(sql_text::ascii_upper(xs)))) {
      return differ();
    }
    if (pa != nullptr) {
      const bool call = flavor == Flavor::mysql && x.kind == TokenKind::open_paren &&
                        (pa->kind == TokenKind::word || pa->kind == TokenKind::quoted_ident ||
                         pa->kind == TokenKind::string_lit);
      const bool strings = x.kind == TokenKind::string_lit && pa->kind == TokenKind::string_lit;
      if ((call || strings) && gap(a, pa, x) != gap(b, pb, y)) return differ();
    }
    previous_a = x;
    previous_b = y;
    pa = &previous_a;
    pb = &previous_b;
  }
}

// Whether CALL or EXECUTE occurs in `text`, in any case. Every statement
// of both texts is asked, so eight bytes are read at once: each of the
// words holds an L or an X, rare letters in SQL, and only beside those is
// the word itself compared.
bool holds_call_word(std::string_view text) {
  const auto word_at = [text](std::size_t at) {
    return (at + 4 <= text.size() && iequals(text.substr(at, 4), "CALL")) ||
           (at + 7 <= text.size() && iequals(text.substr(at, 7), "EXECUTE"));
  };
  // A byte that is an L or an X, in either case: CALL has its L at 2 and 3,
  // EXECUTE its X at 1.
  const auto check_near = [&](std::size_t at) {
    const char letter = static_cast<char>(text[at] | 0x20);
    if (letter == 'l') return (at >= 2 && word_at(at - 2)) || (at >= 3 && word_at(at - 3));
    if (letter == 'x') return at >= 1 && word_at(at - 1);
    return false;
  };
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::size_t at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, text.data() + at, 8);
    const std::uint64_t folded = chunk | (0x20 * kOnes);
    const std::uint64_t l = folded ^ (static_cast<std::uint64_t>('l') * kOnes);
    const std::uint64_t x = folded ^ (static_cast<std::uint64_t>('x') * kOnes);
    // A zero byte in either marks a candidate (a byte above one may be
    // marked too, which only costs a comparison).
    if ((((l - kOnes) & ~l) | ((x - kOnes) & ~x)) & kHigh) {
      for (std::size_t k = at; k < at + 8; ++k) {
        if (check_near(k)) return true;
      }
    }
  }
  for (; at < text.size(); ++at) {
    if (check_near(at)) return true;
  }
  return false;
}

struct Difference {
  // The cut differs: the run path would send other statements.
  bool cut = false;
  // Offsets in the written text of the statements that would reach the
  // server otherwise.
  std::vector<std::uint64_t> statements;
};

// What the editor's run path would send differently for the formatted
// text than for the written one. It sends statement by statement, each as
// the run path's split cuts it, and stops at the first that fails.
// The check needs where each statement starts and ends, not what it does.
StatementClass unclassified(std::string_view, std::span<const Token>, Flavor) { return StatementClass{}; }

std::vector<StatementInfo> run_path_statements(std::string_view script, Flavor flavor) {
  return analyze_statements_with(script, flavor, &unclassified);
}

// `a` is the written text's statements, read once for every round.
Difference run_difference(std::string_view written, const std::vector<StatementInfo>& a,
                          std::string_view formatted, Flavor flavor) {
  const std::vector<StatementInfo> b = run_path_statements(formatted, flavor);
  Difference difference;
  for (std::size_t k = 0; k < a.size() && k < b.size(); ++k) {
    const std::string_view x = statement_text(written, a[k]);
    const std::string_view y = statement_text(formatted, b[k]);
    const auto calls = [flavor](std::string_view text) {
      // The leading word is read by splitting the text again: only a text
      // that holds either word at all can lead with it.
      if (!holds_call_word(text)) return false;
      const std::string lead = leading_keyword(text, flavor);
      return lead == "CALL" || lead == "EXECUTE";
    };
    const StatementCheck check = check_statement(x, y, flavor);
    if (!check.alike || calls(x) != calls(y)) difference.statements.push_back(a[k].start);
    if (check.ends_run) return difference;
  }
  difference.cut = a.size() != b.size();
  return difference;
}

}  // namespace

std::string pretty_print_sql(std::string_view script, Flavor flavor) {
  const std::vector<Token> tokens = read_script(script, flavor);
  // Whatever the layout would change in what the editor runs is written as
  // it is: first the statements concerned, then every statement; failing
  // that, the whole text.
  std::vector<std::uint64_t> kept;
  bool keep_all = false;
  const std::vector<StatementInfo> written = run_path_statements(script, flavor);
  for (int round = 0; round < 4; ++round) {
    std::string out = Printer(script, flavor, tokens, kept, keep_all).run();
    Difference difference = run_difference(script, written, out, flavor);
    if (!difference.cut && difference.statements.empty()) return out;
    if (difference.statements.empty() || round == 2) {
      if (keep_all) break;
      keep_all = true;
    }
    kept.insert(kept.end(), difference.statements.begin(), difference.statements.end());
    std::sort(kept.begin(), kept.end());
  }
  return std::string(script);
}

}  // namespace cv
