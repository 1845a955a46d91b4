// Layout rules of the pretty printer, applied in one pass over the tokens.
#include "core/sql/pretty.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "core/text.hpp"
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

bool is_keyword(std::string_view upper) {
  return std::binary_search(kKeywords.begin(), kKeywords.end(), upper);
}

const Phrase* find_phrase(std::string_view upper) {
  for (const Phrase& p : kPhrases) {
    if (p.text == upper) return &p;
  }
  return nullptr;
}

constexpr std::size_t kMaxIndentLevels = 16;

class Printer {
 public:
  Printer(std::string_view script, Flavor flavor, std::vector<Token> tokens)
      : script_(script), flavor_(flavor), tokens_(std::move(tokens)) {
    out_.reserve(script.size() + script.size() / 4);
  }

  std::string run() {
    for (std::size_t i = 0; i < tokens_.size();) i = print(i);
    trim_trailing_white_space();
    const std::string_view input = sql_text::trim_spaces(script_);
    if (!out_.empty() && !out_.ends_with(';') && input.ends_with(';')) out_ += ';';
    out_ += '\n';
    return std::move(out_);
  }

 private:
  std::string_view text(std::size_t i) const { return token_text(script_, tokens_[i]); }
  bool is_word(std::size_t i) const { return i < tokens_.size() && tokens_[i].kind == TokenKind::word; }

  // Returns the index of the next token to print.
  std::size_t print(std::size_t i) {
    const Token& token = tokens_[i];
    switch (token.kind) {
      case TokenKind::word:
        return print_word(i);
      case TokenKind::comment: {
        const std::string_view comment = sql_text::trim_spaces(text(i));
        append(comment);
        at_line_start_ = false;
        // A line comment ends at the line feed: whatever follows goes below.
        if (comment.starts_with("--") || comment.starts_with("#") || comment.starts_with("//")) new_line();
        return i + 1;
      }
      case TokenKind::semicolon:
        trim_trailing_spaces();
        out_ += ";\n\n";
        depth_ = 0;
        at_line_start_ = true;
        return i + 1;
      case TokenKind::open_paren:
        if (call_paren(i)) {
          trim_trailing_spaces();
          out_ += '(';
        } else {
          append("(");
        }
        ++depth_;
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
        trim_trailing_spaces();
        out_ += ')';
        at_line_start_ = false;
        return i + 1;
      default:
        append_token(i, text(i));
        at_line_start_ = false;
        return i + 1;
    }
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
    return tokens_[i].kind == TokenKind::symbol || text(i - 1) == "@";
  }

  std::size_t print_word(std::size_t i) {
    // The longest phrase of up to three consecutive words, else the word.
    std::size_t words = 1;
    const Phrase* phrase = nullptr;
    for (std::size_t n = 3; n >= 2 && !phrase; --n) {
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
      joined_ = sql_text::ascii_upper(text(i));
      phrase = find_phrase(joined_);
    }

    const bool and_or = words == 1 && (joined_ == "AND" || joined_ == "OR");
    if (phrase && phrase->starts_line) {
      new_line();
    } else if (and_or && !between_before(i)) {
      const bool was_empty = out_.empty();
      new_line();
      if (!was_empty) out_ += "  ";
    }

    const std::string first = sql_text::ascii_upper(text(i));
    if (is_keyword(first)) {
      append_token(i, joined_);
    } else {
      append_token(i, text(i));
      words = 1;
    }
    at_line_start_ = false;
    return i + words;
  }

  // BETWEEN among the four tokens before i: its AND stays on the line.
  bool between_before(std::size_t i) const {
    for (std::size_t k = i; k > 0 && i - k < 4; --k) {
      if (is_word(k - 1) && iequals(text(k - 1), "BETWEEN")) return true;
    }
    return false;
  }

  void append_token(std::size_t i, std::string_view piece) {
    if (!joins_previous(i)) return append(piece);
    trim_trailing_spaces();
    out_ += piece;
  }

  void append(std::string_view piece) {
    if (needs_space(piece)) out_ += ' ';
    out_ += piece;
  }

  bool needs_space(std::string_view piece) const {
    if (at_line_start_ || out_.empty()) return false;
    const char last = out_.back();
    if (last == '\n' || last == ' ' || last == '(' || last == '.' || last == ':') return false;
    if (!piece.empty() && (piece[0] == ',' || piece[0] == '.' || piece[0] == ')' || piece[0] == ':')) return false;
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
  std::vector<Token> tokens_;
  std::string out_;
  std::string joined_;
  std::size_t depth_ = 0;
  bool at_line_start_ = false;
};

}  // namespace

std::string pretty_print_sql(std::string_view script, Flavor flavor) {
  std::vector<Token> tokens = tokenize_sql(script, flavor);
  std::erase_if(tokens, [](const Token& t) { return t.kind == TokenKind::space; });
  return Printer(script, flavor, std::move(tokens)).run();
}

}  // namespace cv
