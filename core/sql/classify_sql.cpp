// Classification of SQL statements (every SQL dialect, PartiQL and CQL):
// the leading word gives the kind, a few dialect words are read apart, and
// the verbs in the statement decide whether it writes and whether a DELETE
// or UPDATE runs without WHERE.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstddef>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/sql/classify.hpp"
#include "core/sql/internal/keywords.hpp"
#include "core/text.hpp"
#include "core/sql/token_helpers.hpp"

namespace cv {
namespace {

using sql_keywords::id;
using sql_keywords::is_one_of;
using sql_keywords::Keyword;
using sql_keywords::Kw;
using sql_text::iequals;

// The statement's significant tokens with the script they point into.
// Words are compared as keywords: each test looks the word up once instead
// of comparing it with every spelling.
struct Tokens {
  std::string_view script;
  std::span<const Token> list;
  // MySQL and MariaDB: || is OR and && is AND (unless PIPES_AS_CONCAT).
  bool logic_pipes = false;

  std::size_t size() const { return list.size(); }
  std::string_view text(std::size_t i) const { return i < list.size() ? token_text(script, list[i]) : std::string_view(); }
  // Past the end: a blank, which no significant token is, so a reading
  // that runs off an unfinished statement stops there.
  TokenKind kind(std::size_t i) const { return i < list.size() ? list[i].kind : TokenKind::space; }

  // The keyword that token i spells; none for other words, other tokens and
  // past the end.
  Keyword code(std::size_t i) const {
    return i < list.size() && list[i].kind == TokenKind::word
               ? sql_keywords::lookup_in(script, list[i].start, list[i].end)
               : sql_keywords::none;
  }

  // Token i is the word `keyword`, ignoring case; false past the end.
  bool word(std::size_t i, Kw keyword) const { return code(i) == keyword.value; }
  bool word_in(std::size_t i, std::initializer_list<Kw> keywords) const {
    return is_one_of(code(i), keywords);
  }
  bool symbol(std::size_t i, char c) const {
    return i < list.size() && list[i].kind == TokenKind::symbol &&
           list[i].end - list[i].start == 1 && script[list[i].start] == c;
  }
};


// A depth counter over parentheses only; brackets and braces do not count.
int paren_delta(const Tokens& t, std::size_t i) {
  if (t.kind(i) == TokenKind::open_paren) return 1;
  if (t.kind(i) == TokenKind::close_paren) return -1;
  return 0;
}

// The value of a one-token literal as written: a word or number as it
// stands, a string without its quotes. None for other tokens and for
// prefixed strings.
std::optional<std::string_view> literal_value(const Tokens& t, std::size_t i) {
  if (i >= t.size()) return std::nullopt;
  const std::string_view text = t.text(i);
  switch (t.kind(i)) {
    case TokenKind::word:
    case TokenKind::number:
      return text;
    case TokenKind::string_lit: {
      if (text.size() < 2) return std::nullopt;
      const char q = text.front();
      if ((q != '\'' && q != '"' && q != '`') || text.back() != q) return std::nullopt;
      return text.substr(1, text.size() - 2);
    }
    default:
      return std::nullopt;
  }
}

bool all_digits(std::string_view v) {
  if (v.empty()) return false;
  for (char c : v) {
    if (!sql_text::is_digit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool spells_true(std::string_view v) {
  if (iequals(v, "ON") || iequals(v, "TRUE") || iequals(v, "YES")) return true;
  return all_digits(v) && v.find_first_not_of('0') != std::string_view::npos;
}

bool spells_false(std::string_view v) {
  if (iequals(v, "OFF") || iequals(v, "FALSE") || iequals(v, "NO")) return true;
  return all_digits(v) && v.find_first_not_of('0') == std::string_view::npos;
}

// Two names equal but for the case of their ASCII letters.
bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (sql_text::ascii_upper(a[i]) != sql_text::ascii_upper(b[i])) return false;
  }
  return true;
}

// --- Statements that run another statement --------------------------------

// Whether the "(" at `i` opens an option list (EXPLAIN (ANALYZE, BUFFERS))
// rather than a parenthesised query.
bool is_option_list(const Tokens& t, std::size_t i) {
  if (i + 1 >= t.size() || t.kind(i + 1) != TokenKind::word) return false;
  switch (sql_keywords::statement_kind_of(t.code(i + 1))) {
    case StatementKind::select:
    case StatementKind::insert:
    case StatementKind::update:
    case StatementKind::delete_:
    case StatementKind::merge:
      return false;
    default:
      return true;
  }
}

// Reads the option list opened at `i`; sets `analyze` when it asks to run
// the statement (ANALYZE without a false value). Returns the position after
// the closing ")".
std::size_t read_explain_options(const Tokens& t, std::size_t i, bool& analyze) {
  int depth = 0;
  for (std::size_t j = i; j < t.size(); ++j) {
    depth += paren_delta(t, j);
    if (depth == 0) return j + 1;
    if (depth != 1 || !t.word_in(j, {"ANALYZE", "ANALYSE"})) continue;
    const bool bare =
        j + 1 >= t.size() || t.symbol(j + 1, ',') || t.kind(j + 1) == TokenKind::close_paren;
    const std::optional<std::string_view> value = bare ? std::nullopt : literal_value(t, j + 1);
    if (bare || !value || !spells_false(*value)) analyze = true;
  }
  return t.size();
}

struct ExplainPrefix {
  bool runs = false;     // the explained statement is executed
  std::size_t rest = 0;  // where the explained statement starts
};

// EXPLAIN [ANALYZE | ANALYSE] [VERBOSE] [FORMAT = x] [(options)] statement,
// the forms of every dialect in any order.
ExplainPrefix explain_prefix(const Tokens& t) {
  ExplainPrefix p;
  std::size_t i = 1;
  while (i < t.size()) {
    if (t.word_in(i, {"ANALYZE", "ANALYSE"})) {
      p.runs = true;
      ++i;
    } else if (t.word_in(i, {"VERBOSE", "EXTENDED", "PARTITIONS"})) {
      ++i;
    } else if (t.word(i, "FORMAT") && t.symbol(i + 1, '=') && i + 2 < t.size() &&
               t.kind(i + 2) == TokenKind::word) {
      i += 3;
    } else if (t.kind(i) == TokenKind::open_paren && is_option_list(t, i)) {
      i = read_explain_options(t, i, p.runs);
    } else {
      break;
    }
  }
  p.rest = i;
  return p;
}

// --- Read-only switches -----------------------------------------------------

// Session settings whose true value keeps a connection from writing.
bool is_read_only_switch(Keyword name) {
  return is_one_of(name, {"DEFAULT_TRANSACTION_READ_ONLY", "TRANSACTION_READ_ONLY", "TX_READ_ONLY",
                       "READ_ONLY", "SUPER_READ_ONLY", "READONLY"});
}

// A name written as a MySQL user variable (@name) is no setting.
bool is_user_variable(const Tokens& t, std::size_t i) {
  return i >= 1 && t.symbol(i - 1, '@') && !(i >= 2 && t.symbol(i - 2, '@'));
}

// The value of an assignment [begin, ...) keeps the switch on only when it
// is one literal that spells true; DEFAULT, expressions and every false
// spelling may turn it off.
bool value_keeps_switch_on(const Tokens& t, std::size_t begin, std::size_t end) {
  const bool alone = begin < end && (begin + 1 == end || t.symbol(begin + 1, ','));
  const std::optional<std::string_view> value = alone ? literal_value(t, begin) : std::nullopt;
  return value && spells_true(*value);
}

// Whether the assignments in [begin, end) of a SET statement change the
// server (GLOBAL or PERSIST scope) or turn a read-only switch off.
bool assignments_lift(const Tokens& t, std::size_t begin, std::size_t end) {
  int depth = 0;
  for (std::size_t i = begin; i < end; ++i) {
    depth += paren_delta(t, i);
    if (depth != 0 || t.kind(i) != TokenKind::word) continue;
    if (t.word_in(i, {"GLOBAL", "PERSIST", "PERSIST_ONLY"})) {
      const bool scope =
          (i >= 1 && (t.word(i - 1, "SET") || t.symbol(i - 1, ','))) ||
          (i >= 2 && t.symbol(i - 1, '@') && t.symbol(i - 2, '@') && t.symbol(i + 1, '.'));
      if (scope) return true;
      continue;
    }
    if (!is_read_only_switch(t.code(i)) || is_user_variable(t, i)) continue;
    std::size_t value = 0;
    if (t.symbol(i + 1, '=') || t.word(i + 1, "TO")) {
      value = i + 2;
    } else if (t.symbol(i + 1, ':') && t.symbol(i + 2, '=')) {
      value = i + 3;
    } else {
      continue;
    }
    if (!value_keeps_switch_on(t, value, end)) return true;
  }
  return false;
}

// set_config('default_transaction_read_only', 'off', ...) inside a query.
// Only a call whose name and value are plain literals can be seen to leave
// the switches alone; any other call counts as lifting them.
bool calls_set_config_on_switch(const Tokens& t) {
  for (std::size_t i = 0; i + 1 < t.size(); ++i) {
    if (!t.word(i, "SET_CONFIG") || t.kind(i + 1) != TokenKind::open_paren) continue;
    const std::size_t name = i + 2;
    const std::size_t value = i + 4;
    if (name < t.size() && t.kind(name) == TokenKind::string_lit && t.symbol(name + 1, ',')) {
      const std::optional<std::string_view> setting = literal_value(t, name);
      if (setting && !is_read_only_switch(sql_keywords::lookup(*setting))) continue;
      const bool value_alone =
          t.symbol(value + 1, ',') ||
          (value + 1 < t.size() && t.kind(value + 1) == TokenKind::close_paren);
      const std::optional<std::string_view> v =
          value_alone ? literal_value(t, value) : std::nullopt;
      if (v && spells_true(*v)) continue;
    }
    return true;
  }
  return false;
}

// --- A WHERE that holds for every row ---------------------------------------

// The value of a condition made of literals alone, as far as it can be told
// without reading a row: yes or no, or unknown (a column, a function, NULL,
// an operator not read here).
enum class Truth : std::uint8_t { no, yes, unknown };

bool word_spells(const Tokens& t, std::size_t i, std::string_view upper) {
  return i < t.size() && t.kind(i) == TokenKind::word && iequals(t.text(i), upper);
}

// Reads a condition as the server would evaluate it where it can be told
// without reading a row: literals, comparisons, IN, BETWEEN, IS, LIKE,
// arithmetic, casts and a few functions are folded. A condition that names
// no column, parameter or query holds for every row or for none, so one
// whose value is not folded counts as holding; a column compared with
// itself holds wherever it is not NULL.
class ConstantCondition {
 public:
  // `end_word`, when given, also ends the condition (THEN, WHEN).
  ConstantCondition(const Tokens& t, std::size_t i, std::string_view end_word = {})
      : t_(t), i_(i), limit_(std::min(t.size(), i + kMaxTokens)), end_word_(end_word) {}

  // The condition is the tokens up to `stop` (one part of a longer one).
  void set_stop(std::size_t stop) {
    stop_ = stop;
    limit_ = std::min(limit_, stop);
  }

  // The tokens [begin, end) name the table whose rows the condition is
  // judged over: a subquery of that table's own rows is read.
  void set_target(std::size_t begin, std::size_t end) {
    target_begin_ = begin;
    target_end_ = end;
  }

  // Where the reading stopped.
  std::size_t position() const { return i_; }

  // Yes when the whole condition holds for every row (or every row where
  // what it compares is not NULL) and ends where a WHERE clause ends; no
  // when it holds for none; unknown otherwise.
  Truth read_clause() {
    const std::size_t start = i_;
    const Truth truth = read_once();
    if (!logic_pipes_ || truth == Truth::yes) return truth;
    // A session with PIPES_AS_CONCAT joins texts with ||: asked about when
    // either reading holds for every row.
    const std::size_t end = i_;
    const bool ok = ok_;
    i_ = start;
    ok_ = true;
    depth_ = 0;
    logic_pipes_ = false;
    if (read_once() == Truth::yes) return Truth::yes;
    i_ = end;
    ok_ = ok;
    return truth;
  }

 private:
  Truth read_once() {
    const Value value = disjunction();
    if (!ok_ || !at_clause_end()) return Truth::unknown;
    const std::optional<bool> b = truth_of(value);
    if (b) return *b ? Truth::yes : Truth::no;
    if (value.kind == Kind::null) return Truth::no;
    if (value.everywhere || value.maybe_everywhere) return Truth::yes;
    // Reads no column and is not known false: the same for every row.
    return value.row_free ? Truth::yes : Truth::unknown;
  }

 public:

  // Reads one expression (for a USING of a type change): whether it ends
  // at `end` with a value that is the same for every row, whatever the
  // row holds.
  bool expression_is_constant(std::size_t end) {
    const Value value = disjunction();
    if (!ok_ || i_ != end) return false;
    return value.kind != Kind::unknown || value.row_free;
  }

 private:
  static constexpr int kMaxDepth = 32;
  // A constant condition is short; a longer one is not read, so each WHERE
  // costs a bounded reading.
  static constexpr std::size_t kMaxTokens = 256;
  static constexpr std::size_t kNoSpan = std::numeric_limits<std::size_t>::max();

  enum class Kind : std::uint8_t { null, boolean, number, text, unknown };

  struct Value {
    Kind kind = Kind::unknown;
    bool boolean = false;
    double number = 0;
    // The number is a double's approximation of what the server computes
    // exactly (a decimal literal, an integer past 2^53): its order with a
    // value close by is not known.
    bool inexact = false;
    std::string text;
    // Reads no column, parameter or query: the same for every row.
    bool row_free = true;
    // Gives the same value for the same input (no call of a function not
    // known here, which may be volatile).
    bool pure = true;
    // Unknown, but true for every row where what it reads is not NULL
    // (a = a).
    bool everywhere = false;
    // Unknown, and may be true for every row: a constant not known false
    // joined by OR to a filter.
    bool maybe_everywhere = false;
    // Unknown, but never below nought where not NULL (a length).
    bool non_negative = false;
    // x IS [NOT] NULL of a pure x: the tokens of x, and whether NOT.
    std::size_t null_test_begin = kNoSpan;
    std::size_t null_test_end = kNoSpan;
    bool null_test_not = false;
    // The tokens it was read from, and for NOT x the tokens of x.
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t negated_begin = kNoSpan;
    std::size_t negated_end = kNoSpan;
    // The tokens of an expression it always equals (a + 0 is a).
    std::size_t same_begin = kNoSpan;
    std::size_t same_end = kNoSpan;
  };

  // `v` as the value of a longer expression that leaves it as it is.
  static Value unchanged(const Value& v) {
    Value u = v;
    if (u.same_begin == kNoSpan) {
      u.same_begin = v.begin;
      u.same_end = v.end;
    }
    return u;
  }
  static std::size_t same_from(const Value& v) { return v.same_begin == kNoSpan ? v.begin : v.same_begin; }
  static std::size_t same_to(const Value& v) { return v.same_begin == kNoSpan ? v.end : v.same_end; }

  static Value known_bool(bool b) {
    Value v;
    v.kind = Kind::boolean;
    v.boolean = b;
    return v;
  }
  static constexpr double kExactLimit = 9007199254740992.0;  // 2^53

  static Value known_number(double n, bool inexact = false) {
    Value v;
    v.kind = Kind::number;
    v.number = n;
    v.inexact = inexact || !(std::fabs(n) < kExactLimit);
    return v;
  }
  static Value known_text(std::string s) {
    Value v;
    v.kind = Kind::text;
    v.text = std::move(s);
    return v;
  }
  static Value null_value() {
    Value v;
    v.kind = Kind::null;
    return v;
  }
  // An unknown value made of `a` and `b`.
  static Value unknown_of(const Value& a, const Value& b) {
    Value v;
    v.row_free = a.row_free && b.row_free;
    v.pure = a.pure && b.pure;
    return v;
  }

  // A value as a condition: none when not known.
  static std::optional<bool> truth_of(const Value& v) {
    if (v.kind == Kind::boolean) return v.boolean;
    if (v.kind == Kind::number) {
      // A tiny double may stand for an exact nought, or nought for a tiny
      // decimal.
      if (v.inexact && std::fabs(v.number) < 1e-6) return std::nullopt;
      return v.number != 0;
    }
    return std::nullopt;
  }

  // A constant that is not known false, whose value is the same for every
  // row; or a value that may hold for every row already.
  static bool may_hold_everywhere(const Value& v) {
    return v.maybe_everywhere || v.everywhere ||
           (v.row_free && (v.kind == Kind::unknown || v.kind == Kind::text || truth_of(v) == true));
  }

  bool at_clause_end() const {
    if (i_ == stop_) return true;
    if (i_ >= limit_) return i_ >= t_.size();
    if (t_.kind(i_) == TokenKind::close_paren || t_.kind(i_) == TokenKind::semicolon) return true;
    // A comma ends the WHERE of one of a ClickHouse ALTER's commands.
    if (t_.symbol(i_, ',')) return true;
    if (!end_word_.empty() && word_spells(t_, i_, end_word_)) return true;
    for (std::string_view word : {"RETURNING", "ORDER", "LIMIT", "GROUP", "HAVING", "WINDOW",
                                  "OFFSET", "FETCH", "FOR", "UNION", "EXCEPT", "INTERSECT",
                                  "OPTION", "SETTINGS"}) {
      if (word_spells(t_, i_, word)) return true;
    }
    return false;
  }

  Value fail() {
    ok_ = false;
    return Value{};
  }

  bool enter() {
    if (!ok_ || i_ >= limit_ || ++depth_ > kMaxDepth) {
      ok_ = false;
      return false;
    }
    return true;
  }

  Value spanned(Value v, std::size_t begin) const {
    v.begin = begin;
    v.end = i_;
    return v;
  }

  // The tokens [b, e) with one pair of enclosing parentheses removed.
  void strip_parens(std::size_t& b, std::size_t& e) const {
    while (e - b >= 2 && t_.kind(b) == TokenKind::open_paren && t_.kind(e - 1) == TokenKind::close_paren) {
      int depth = 0;
      bool whole = true;
      for (std::size_t k = b; k + 1 < e; ++k) {
        depth += paren_delta(t_, k);
        if (depth == 0) {
          whole = false;
          break;
        }
      }
      if (!whole) return;
      ++b;
      --e;
    }
  }

  bool same_tokens(std::size_t a, std::size_t a_end, std::size_t b, std::size_t b_end) const {
    strip_parens(a, a_end);
    strip_parens(b, b_end);
    if (a_end - a != b_end - b || a == a_end) return false;
    for (std::size_t k = 0; a + k < a_end; ++k) {
      if (t_.kind(a + k) != t_.kind(b + k)) return false;
      const std::string_view x = t_.text(a + k);
      const std::string_view y = t_.text(b + k);
      const bool exact = t_.kind(a + k) == TokenKind::quoted_ident || t_.kind(a + k) == TokenKind::string_lit;
      if (exact ? x != y : !same_ignoring_case(x, y)) return false;
    }
    return true;
  }

  // Two reads of one pure expression that depends on the row.
  bool same_expression(const Value& a, const Value& b) const {
    return a.kind == Kind::unknown && b.kind == Kind::unknown && a.pure && b.pure && !a.row_free &&
           same_tokens(same_from(a), same_to(a), same_from(b), same_to(b));
  }

  // A query of the target's own rows at the group opened at `open`:
  // SELECT [DISTINCT] <names, constants or *> FROM <the target> [[AS]
  // alias], nothing more; the span of what it selects.
  struct OwnRows {
    std::size_t list_begin;
    std::size_t list_end;
    std::size_t end;  // past the group
  };
  std::optional<OwnRows> own_rows_query(std::size_t open) const {
    if (target_begin_ == kNoSpan || open >= limit_ || t_.kind(open) != TokenKind::open_paren) {
      return std::nullopt;
    }
    std::size_t j = open + 1;
    if (!word_spells(t_, j, "SELECT")) return std::nullopt;
    ++j;
    if (word_spells(t_, j, "DISTINCT") || word_spells(t_, j, "ALL")) ++j;
    const std::size_t list_begin = j;
    for (; j < limit_ && !word_spells(t_, j, "FROM"); ++j) {
      const TokenKind kind = t_.kind(j);
      if (kind != TokenKind::word && kind != TokenKind::quoted_ident && kind != TokenKind::number &&
          kind != TokenKind::string_lit && !t_.symbol(j, ',') && !t_.symbol(j, '.') && !t_.symbol(j, '*')) {
        return std::nullopt;
      }
    }
    if (j >= limit_) return std::nullopt;
    const std::size_t list_end = j;
    const std::size_t name_begin = ++j;
    const auto part = [&](std::size_t n) {
      return n < limit_ && (t_.kind(n) == TokenKind::word || t_.kind(n) == TokenKind::quoted_ident);
    };
    if (!part(j)) return std::nullopt;
    ++j;
    while (t_.symbol(j, '.') && part(j + 1)) j += 2;
    if (!same_tokens(name_begin, j, target_begin_, target_end_)) return std::nullopt;
    if (word_spells(t_, j, "AS")) ++j;
    if (part(j) && j + 1 < limit_ && t_.kind(j + 1) == TokenKind::close_paren) ++j;
    if (j >= limit_ || t_.kind(j) != TokenKind::close_paren) return std::nullopt;
    return OwnRows{list_begin, list_end, j + 1};
  }

  // `value` IN / = ANY a query of the target's own rows that selects that
  // very column: true wherever the column is not NULL.
  std::optional<Value> own_column_in(const Value& value) {
    if (value.kind != Kind::unknown || !value.pure || value.row_free) return std::nullopt;
    const std::optional<OwnRows> rows = own_rows_query(i_);
    if (!rows || !same_tokens(rows->list_begin, rows->list_end, same_from(value), same_to(value))) {
      return std::nullopt;
    }
    i_ = rows->end;
    Value v = unknown_of(value, value);
    v.everywhere = true;
    return v;
  }

  static bool negation_of(const Value& n, const Value& x, const ConstantCondition& c) {
    return n.negated_begin != kNoSpan && x.kind == Kind::unknown && x.pure && n.pure &&
           c.same_tokens(n.negated_begin, n.negated_end, x.begin, x.end);
  }

  // --- Logic -----------------------------------------------------------------

  Value disjunction() {
    const std::size_t begin = i_;
    Value value = conjunction();
    while (ok_ && (word_spells(t_, i_, "OR") || logic_pipes_at('|'))) {
      i_ += word_spells(t_, i_, "OR") ? 1 : 2;
      const Value next = conjunction();
      value = spanned(either(value, next), begin);
    }
    return value;
  }

  Value either(const Value& a, const Value& b) const {
    const std::optional<bool> x = truth_of(a);
    const std::optional<bool> y = truth_of(b);
    if (x == true || y == true) return known_bool(true);
    if (x == false && y == false) return known_bool(false);
    // x IS NULL OR x IS NOT NULL: true for every row.
    if (a.null_test_begin != kNoSpan && b.null_test_begin != kNoSpan && a.null_test_not != b.null_test_not &&
        same_tokens(a.null_test_begin, a.null_test_end, b.null_test_begin, b.null_test_end)) {
      return known_bool(true);
    }
    if (a.everywhere || b.everywhere || negation_of(a, b, *this) || negation_of(b, a, *this)) {
      Value v = unknown_of(a, b);
      v.everywhere = true;
      return v;
    }
    if (x == false) return b;
    if (y == false) return a;
    if (a.kind == Kind::null && b.kind == Kind::null) return null_value();
    Value v = unknown_of(a, b);
    v.maybe_everywhere = may_hold_everywhere(a) || may_hold_everywhere(b);
    return v;
  }

  bool logic_pipes_at(char c) const {
    return logic_pipes_ && t_.symbol(i_, c) && t_.symbol(i_ + 1, c) && t_.list[i_].end == t_.list[i_ + 1].start;
  }

  Value conjunction() {
    const std::size_t begin = i_;
    Value value = negation();
    while (ok_ && (word_spells(t_, i_, "AND") || logic_pipes_at('&'))) {
      i_ += word_spells(t_, i_, "AND") ? 1 : 2;
      const Value next = negation();
      value = spanned(both(value, next), begin);
    }
    return value;
  }

  static Value both(const Value& a, const Value& b) {
    const std::optional<bool> x = truth_of(a);
    const std::optional<bool> y = truth_of(b);
    if (x == false || y == false) return known_bool(false);
    if (x == true && y == true) return known_bool(true);
    const bool a_holds = x == true || a.everywhere;
    const bool b_holds = y == true || b.everywhere;
    if (a_holds && b_holds) {
      Value v = unknown_of(a, b);
      v.everywhere = true;
      return v;
    }
    if (x == true) return b;
    if (y == true) return a;
    if (a.kind == Kind::null && b.kind == Kind::null) return null_value();
    Value v = unknown_of(a, b);
    v.maybe_everywhere = may_hold_everywhere(a) && may_hold_everywhere(b);
    return v;
  }

  Value negation() {
    if (!word_spells(t_, i_, "NOT") || word_spells(t_, i_ + 1, "EXISTS")) return predicate();
    const std::size_t begin = i_;
    if (!enter()) return Value{};
    ++i_;
    const Value inner = negation();
    --depth_;
    Value v;
    if (const std::optional<bool> b = truth_of(inner)) {
      v = known_bool(!*b);
    } else if (inner.kind == Kind::null) {
      v = null_value();
    } else if (inner.everywhere) {
      // False wherever it is not NULL: true for no row.
      v = known_bool(false);
    } else {
      v = unknown_of(inner, inner);
      v.negated_begin = inner.begin;
      v.negated_end = inner.end;
    }
    return spanned(v, begin);
  }

  // --- Comparisons ------------------------------------------------------------

  // The comparison operator at the reading point, its one-byte symbols
  // written together; empty (and nothing read) when there is none.
  std::string_view comparison() {
    std::size_t j = i_;
    std::uint64_t end = 0;
    while (j < limit_ && t_.kind(j) == TokenKind::symbol && j - i_ < 3 &&
           (j == i_ || t_.list[j].start == end)) {
      const char c = t_.text(j).front();
      if (c != '<' && c != '>' && c != '=' && c != '!') break;
      end = t_.list[j].end;
      ++j;
    }
    if (j == i_) return {};
    const std::string_view op =
        t_.script.substr(t_.list[i_].start, t_.list[j - 1].end - t_.list[i_].start);
    i_ = j;
    return op;
  }

  // An operator not folded here (~, !~, &, |, ^, #, @>, ->, ...) at the
  // reading point, read over; false (and nothing read) when there is none.
  bool other_operator() {
    const auto adjacent = [&](std::size_t j) {
      return j < limit_ && t_.kind(j) == TokenKind::symbol && t_.list[j - 1].end == t_.list[j].start;
    };
    if (i_ >= limit_ || t_.kind(i_) != TokenKind::symbol) return false;
    const char c = t_.text(i_).front();
    const bool starts = std::string_view("~@#&|^").find(c) != std::string_view::npos ||
                        ((c == '!' || c == '-') && adjacent(i_ + 1) &&
                         std::string_view("~>").find(t_.text(i_ + 1).front()) != std::string_view::npos);
    if (!starts || t_.symbol(i_, '|') || (logic_pipes_ && t_.symbol(i_, '&') && t_.symbol(i_ + 1, '&'))) {
      return false;
    }
    std::size_t j = i_ + 1;
    while (adjacent(j) && std::string_view("~!@#&|^<>=*-?").find(t_.text(j).front()) != std::string_view::npos) ++j;
    i_ = j;
    return true;
  }

  static std::optional<bool> order_holds(std::string_view op, int order) {
    if (op == "=" || op == "==" || op == "<=>") return order == 0;
    if (op == "<>" || op == "!=") return order != 0;
    if (op == "<") return order < 0;
    if (op == ">") return order > 0;
    if (op == "<=") return order <= 0;
    if (op == ">=") return order >= 0;
    return std::nullopt;
  }

  static bool simple_text(std::string_view s, bool upper) {
    for (unsigned char c : s) {
      const bool letter = upper ? (c >= 'A' && c <= 'Z') : (c >= 'a' && c <= 'z');
      if (!letter && !sql_text::is_digit(c)) return false;
    }
    return true;
  }

  static std::optional<double> number_in_text(std::string_view s) {
    s = sql_text::trim_spaces(s);
    if (s.empty() || s.size() > 40) return std::nullopt;
    if (!sql_text::is_number_text(s, false)) return std::nullopt;
    const std::string copy(s);
    char* stop = nullptr;
    const double n = std::strtod(copy.c_str(), &stop);
    if (stop != copy.c_str() + copy.size()) return std::nullopt;
    return n;
  }

  // A whole number as written: no exponent, only noughts after the point.
  static bool whole_number_text(std::string_view s) {
    s = sql_text::trim_spaces(s);
    if (s.find_first_of("eExX") != std::string_view::npos) return false;
    const std::size_t point = s.find('.');
    return point == std::string_view::npos ||
           s.find_first_not_of('0', point + 1) == std::string_view::npos;
  }

  // The order of two known values (<0, 0, >0); none where the server's
  // collation or conversions could order them otherwise.
  static std::optional<int> order_of(const Value& a, const Value& b) {
    bool inexact = a.inexact || b.inexact;
    const auto as_number = [&inexact](const Value& v) -> std::optional<double> {
      if (v.kind == Kind::number) return v.number;
      if (v.kind == Kind::boolean) return v.boolean ? 1.0 : 0.0;
      if (v.kind == Kind::text) {
        const std::optional<double> n = number_in_text(v.text);
        if (n && (!whole_number_text(v.text) || !(std::fabs(*n) < kExactLimit))) inexact = true;
        return n;
      }
      return std::nullopt;
    };
    const auto sign = [](double d) { return d < 0 ? -1 : d > 0 ? 1 : 0; };
    if (a.kind == Kind::text && b.kind == Kind::text) {
      if (a.text == b.text) return 0;
      if (sql_text::ascii_upper(a.text) == sql_text::ascii_upper(b.text)) return std::nullopt;
      const bool same_case = (simple_text(a.text, false) && simple_text(b.text, false)) ||
                             (simple_text(a.text, true) && simple_text(b.text, true));
      if (!same_case) return std::nullopt;
      return sign(static_cast<double>(a.text.compare(b.text)));
    }
    if (a.kind == Kind::boolean && b.kind == Kind::boolean) return static_cast<int>(a.boolean) - static_cast<int>(b.boolean);
    if (a.kind == Kind::text || b.kind == Kind::text) {
      if (a.kind == Kind::boolean || b.kind == Kind::boolean) return std::nullopt;
    }
    const std::optional<double> x = as_number(a);
    const std::optional<double> y = as_number(b);
    if (!x || !y) return std::nullopt;
    if (inexact) {
      // Doubles close together may be equal, or apart, in exact arithmetic.
      const double scale = std::max({std::fabs(*x), std::fabs(*y), 1.0});
      if (!(std::fabs(*x - *y) > scale * 1e-9)) return std::nullopt;
    }
    return sign(*x - *y);
  }

  // A value never below nought (`a`, or `b` with the operator turned)
  // against a number at or below nought: true wherever it is not NULL, or
  // false.
  static std::optional<Value> against_non_negative(std::string_view op, const Value& a, const Value& b) {
    if (b.non_negative && a.kind == Kind::number) {
      const std::string_view turned = op == "<" ? ">" : op == ">" ? "<" : op == "<=" ? ">=" : op == ">=" ? "<=" : op;
      return against_non_negative(turned, b, a);
    }
    if (!a.non_negative || a.kind != Kind::unknown || b.kind != Kind::number || b.inexact) return std::nullopt;
    const double n = b.number;
    if ((op == ">=" && n <= 0) || (op == ">" && n < 0) || ((op == "<>" || op == "!=") && n < 0)) {
      Value v = unknown_of(a, b);
      v.everywhere = true;
      return v;
    }
    if ((op == "<" && n <= 0) || (op == "<=" && n < 0) || (op == "=" && n < 0)) return known_bool(false);
    return std::nullopt;
  }

  // `op` of a and b; `null_safe` for <=>, IS and IS NOT DISTINCT FROM.
  Value compare(std::string_view op, const Value& a, const Value& b, bool null_safe) const {
    if (same_expression(a, b)) {
      const std::optional<bool> holds = order_holds(op, 0);
      if (!holds) return unknown_of(a, b);
      if (!*holds) return known_bool(false);
      if (null_safe) return known_bool(true);
      Value v = unknown_of(a, b);
      v.everywhere = true;
      return v;
    }
    if (a.kind == Kind::null || b.kind == Kind::null) {
      if (!null_safe) return a.kind == Kind::unknown || b.kind == Kind::unknown ? unknown_of(a, b) : null_value();
      if (a.kind == Kind::null && b.kind == Kind::null) return known_bool(order_holds(op, 0).value_or(false));
      if (a.kind == Kind::unknown || b.kind == Kind::unknown) return unknown_of(a, b);
      return known_bool(!order_holds(op, 0).value_or(true));
    }
    if (const std::optional<Value> bound = against_non_negative(op, a, b)) return *bound;
    if (a.kind == Kind::unknown || b.kind == Kind::unknown) return unknown_of(a, b);
    const std::optional<int> order = order_of(a, b);
    const std::optional<bool> holds = order ? order_holds(op, *order) : std::nullopt;
    return holds ? known_bool(*holds) : unknown_of(a, b);
  }

  static Value inverted(const Value& v) {
    if (const std::optional<bool> b = truth_of(v)) return known_bool(!*b);
    if (v.kind == Kind::null) return v;
    Value u = v;
    u.everywhere = false;
    u.maybe_everywhere = false;
    return u;
  }

  Value predicate() {
    const std::size_t begin = i_;
    Value value = additive();
    while (ok_ && i_ < limit_) {
      const std::size_t at = i_;
      if (other_operator()) {
        const Value right = additive();
        value = spanned(unknown_of(value, right), begin);
        continue;
      }
      const std::string_view op = comparison();
      if (!op.empty()) {
        if (!order_holds(op, 0)) return fail();
        const bool any =
            word_spells(t_, i_, "ANY") || word_spells(t_, i_, "SOME") || word_spells(t_, i_, "ALL");
        if (any) ++i_;
        if (any && op == "=" && !word_spells(t_, i_ - 1, "ALL")) {
          if (const std::optional<Value> own = own_column_in(value)) {
            value = spanned(*own, begin);
            continue;
          }
        }
        const Value right = additive();
        value = spanned(any ? unknown_of(value, right) : compare(op, value, right, op == "<=>"), begin);
        continue;
      }
      if (word_spells(t_, i_, "IS")) {
        ++i_;
        const bool negated = word_spells(t_, i_, "NOT");
        if (negated) ++i_;
        Value result;
        if (word_spells(t_, i_, "NULL") || word_spells(t_, i_, "UNKNOWN")) {
          ++i_;
          result = value.kind == Kind::unknown ? unknown_of(value, value)
                                               : known_bool(value.kind == Kind::null);
          if (value.kind == Kind::unknown && negated) {
            // x IS NOT NULL holds where x is not NULL.
            result.everywhere = true;
          }
        } else if (word_spells(t_, i_, "TRUE") || word_spells(t_, i_, "FALSE")) {
          const bool want = word_spells(t_, i_, "TRUE");
          ++i_;
          const std::optional<bool> b = truth_of(value);
          if (b) {
            result = known_bool(*b == want);
          } else if (value.kind == Kind::null) {
            result = known_bool(false);
          } else {
            result = unknown_of(value, value);
            result.everywhere = want && value.everywhere;
            result.maybe_everywhere = want && value.maybe_everywhere;
          }
        } else {
          if (word_spells(t_, i_, "DISTINCT") && word_spells(t_, i_ + 1, "FROM")) {
            i_ += 2;
            const Value right = additive();
            result = inverted(compare("=", value, right, true));
          } else {
            const Value right = additive();
            result = compare("=", value, right, true);
          }
        }
        const bool null_test = value.kind == Kind::unknown && value.pure && !value.row_free &&
                               (word_spells(t_, i_ - 1, "NULL") || word_spells(t_, i_ - 1, "UNKNOWN"));
        const std::size_t tested_begin = same_from(value);
        const std::size_t tested_end = same_to(value);
        value = spanned(negated ? inverted(result) : result, begin);
        if (null_test) {
          value.null_test_begin = tested_begin;
          value.null_test_end = tested_end;
          value.null_test_not = negated;
        }
        continue;
      }
      const bool negated = word_spells(t_, i_, "NOT");
      const std::size_t word = negated ? i_ + 1 : i_;
      if (word_spells(t_, word, "IN")) {
        i_ = word + 1;
        const Value result = in_list(value);
        value = spanned(negated ? inverted(result) : result, begin);
        continue;
      }
      if (word_spells(t_, word, "BETWEEN")) {
        i_ = word + 1;
        if (word_spells(t_, i_, "SYMMETRIC") || word_spells(t_, i_, "ASYMMETRIC")) return fail();
        const Value low = additive();
        if (!word_spells(t_, i_, "AND")) return fail();
        ++i_;
        const Value high = additive();
        const Value result = both(compare(">=", value, low, false), compare("<=", value, high, false));
        value = spanned(negated ? inverted(result) : result, begin);
        continue;
      }
      if (word_spells(t_, word, "GLOB")) {
        i_ = word + 1;
        const Value pattern = additive();
        const Value result = pattern_match(value, pattern, '*', "*?[");
        value = spanned(negated ? inverted(result) : result, begin);
        continue;
      }
      if (word_spells(t_, word, "LIKE") || word_spells(t_, word, "ILIKE")) {
        i_ = word + 1;
        const Value pattern = additive();
        const Value result = pattern_match(value, pattern, '%', "%_\\");
        value = spanned(negated ? inverted(result) : result, begin);
        continue;
      }
      i_ = at;
      break;
    }
    return value;
  }

  Value in_list(const Value& value) {
    if (t_.kind(i_) != TokenKind::open_paren) return fail();
    if (starts_query(i_ + 1)) {
      if (const std::optional<Value> own = own_column_in(value)) return *own;
      const bool constants = exists_of_constants(i_);
      skip_group();
      return unknown_of(value, constants ? Value{} : not_row_free());
    }
    ++i_;
    Value result = known_bool(false);
    for (;;) {
      const Value item = additive();
      if (!ok_) return Value{};
      result = either(result, compare("=", value, item, false));
      if (t_.symbol(i_, ',')) {
        ++i_;
        continue;
      }
      break;
    }
    if (t_.kind(i_) != TokenKind::close_paren) return fail();
    ++i_;
    return result;
  }

  // LIKE (`any` '%', `wild` "%_\\") or GLOB (`any` '*', `wild` "*?["): a
  // pattern of `any` alone matches any text; one without wildcards is
  // equality (for GLOB as written, case counting).
  Value pattern_match(const Value& value, const Value& pattern, char any, std::string_view wild) const {
    if (pattern.kind == Kind::text && pattern.text.find_first_not_of(any) == std::string::npos &&
        !pattern.text.empty()) {
      if (value.kind == Kind::null) return null_value();
      if (value.kind != Kind::unknown) return known_bool(true);
      Value v = unknown_of(value, pattern);
      v.everywhere = true;
      return v;
    }
    if (pattern.kind == Kind::text && value.kind == Kind::text && pattern.text.find_first_of(wild) == std::string::npos) {
      return any == '*' ? known_bool(value.text == pattern.text) : compare("=", value, pattern, false);
    }
    if (value.kind == Kind::null || pattern.kind == Kind::null) return null_value();
    return unknown_of(value, pattern);
  }

  // --- Arithmetic -------------------------------------------------------------

  Value additive() {
    const std::size_t begin = i_;
    Value value = multiplicative();
    while (ok_ && i_ < limit_) {
      const bool concat = !logic_pipes_ && t_.symbol(i_, '|') && t_.symbol(i_ + 1, '|') &&
                          t_.list[i_].end == t_.list[i_ + 1].start;
      const bool plus = t_.symbol(i_, '+');
      const bool minus = t_.symbol(i_, '-') && !(t_.symbol(i_ + 1, '>') && t_.list[i_].end == t_.list[i_ + 1].start);
      if (!concat && !plus && !minus) break;
      i_ += concat ? 2 : 1;
      const Value right = multiplicative();
      Value v;
      if (value.kind == Kind::null || right.kind == Kind::null) {
        v = value.kind == Kind::unknown || right.kind == Kind::unknown ? unknown_of(value, right) : null_value();
      } else if (minus && same_expression(value, right)) {
        // a - a is nought wherever a is not NULL.
        v = known_number(0);
      } else if (!concat && value.kind == Kind::number && right.kind == Kind::number) {
        v = known_number(plus ? value.number + right.number : value.number - right.number,
                         value.inexact || right.inexact);
      } else if (value.kind == Kind::unknown && (concat ? right.kind == Kind::text && right.text.empty()
                                                        : right.kind == Kind::number && right.number == 0)) {
        // a + 0, a - 0 and a || '' are a.
        v = unchanged(value);
      } else if (right.kind == Kind::unknown && !minus &&
                 (concat ? value.kind == Kind::text && value.text.empty()
                         : value.kind == Kind::number && value.number == 0)) {
        v = unchanged(right);
      } else {
        v = unknown_of(value, right);
      }
      value = spanned(v, begin);
    }
    return value;
  }

  Value multiplicative() {
    const std::size_t begin = i_;
    Value value = unary();
    while (ok_ && i_ < limit_ && (t_.symbol(i_, '*') || t_.symbol(i_, '/') || t_.symbol(i_, '%'))) {
      const bool times = t_.symbol(i_, '*');
      const bool divides = t_.symbol(i_, '/');
      ++i_;
      const Value right = unary();
      Value v;
      const auto zero = [](const Value& x) { return x.kind == Kind::number && !x.inexact && x.number == 0; };
      if (value.kind == Kind::null || right.kind == Kind::null) {
        v = null_value();
      } else if (times && value.kind == Kind::number && right.kind == Kind::number) {
        v = known_number(value.number * right.number, value.inexact || right.inexact);
      } else if (times && (zero(value) || zero(right))) {
        // Nought times anything not NULL.
        v = known_number(0);
      } else if ((times || divides) && value.kind == Kind::unknown && right.kind == Kind::number &&
                 right.number == 1) {
        // a * 1 and a / 1 are a.
        v = unchanged(value);
      } else if (times && right.kind == Kind::unknown && value.kind == Kind::number && value.number == 1) {
        v = unchanged(right);
      } else {
        v = unknown_of(value, right);
      }
      value = spanned(v, begin);
    }
    return value;
  }

  Value unary() {
    const std::size_t begin = i_;
    if (t_.symbol(i_, '-') || t_.symbol(i_, '+')) {
      const bool minus = t_.symbol(i_, '-');
      if (!enter()) return Value{};
      ++i_;
      Value inner = unary();
      --depth_;
      if (inner.kind == Kind::number && minus) inner.number = -inner.number;
      else if (inner.kind != Kind::number && inner.kind != Kind::null) inner = unknown_of(inner, inner);
      return spanned(inner, begin);
    }
    return postfix();
  }

  // A type name after :: or CAST's AS, as one upper-cased word; its length
  // in parentheses is `size`.
  std::optional<std::string> type_name(std::optional<double>& size) {
    if (i_ >= limit_ || t_.kind(i_) != TokenKind::word) return std::nullopt;
    std::string name = sql_text::ascii_upper(t_.text(i_));
    ++i_;
    while (i_ < limit_ && (word_spells(t_, i_, "PRECISION") || word_spells(t_, i_, "VARYING"))) ++i_;
    if (i_ < limit_ && t_.kind(i_) == TokenKind::open_paren) {
      if (i_ + 1 < limit_ && t_.kind(i_ + 1) == TokenKind::number) size = number_in_text(t_.text(i_ + 1));
      skip_group();
    }
    while (t_.symbol(i_, '[') && t_.symbol(i_ + 1, ']')) i_ += 2;
    return name;
  }

  static Value cast(const Value& v, const std::string& type, std::optional<double> size) {
    if (v.kind == Kind::null || v.kind == Kind::unknown) return v;
    const auto is = [&](std::initializer_list<std::string_view> names) {
      return std::find(names.begin(), names.end(), std::string_view(type)) != names.end();
    };
    if (is({"INT", "INTEGER", "INT2", "INT4", "INT8", "SMALLINT", "BIGINT", "TINYINT", "SIGNED",
            "UNSIGNED", "NUMERIC", "DECIMAL", "REAL", "FLOAT", "FLOAT4", "FLOAT8", "DOUBLE"})) {
      const bool whole = !is({"NUMERIC", "DECIMAL", "REAL", "FLOAT", "FLOAT4", "FLOAT8", "DOUBLE"});
      std::optional<double> n;
      if (v.kind == Kind::number) n = v.number;
      if (v.kind == Kind::boolean) n = v.boolean ? 1 : 0;
      if (v.kind == Kind::text) n = number_in_text(v.text);
      if (!n) return unknown_of(v, v);
      return known_number(whole ? std::round(*n) : *n,
                          v.inexact || (v.kind == Kind::text && !whole_number_text(v.text)));
    }
    if (is({"BOOL", "BOOLEAN"})) {
      if (v.kind == Kind::boolean) return v;
      if (v.kind == Kind::number) return known_bool(v.number != 0);
      const std::string word = sql_text::ascii_upper(sql_text::trim_spaces(v.text));
      for (std::string_view yes : {"T", "TRUE", "Y", "YES", "ON", "1"}) {
        if (word == yes) return known_bool(true);
      }
      for (std::string_view no : {"F", "FALSE", "N", "NO", "OFF", "0"}) {
        if (word == no) return known_bool(false);
      }
      return unknown_of(v, v);
    }
    if (is({"TEXT", "VARCHAR", "CHAR", "CHARACTER", "STRING", "NVARCHAR", "NCHAR", "BPCHAR"})) {
      if (v.kind == Kind::text) {
        if (size && static_cast<double>(v.text.size()) > *size) return unknown_of(v, v);
        return v;
      }
      if (v.kind == Kind::number && !v.inexact && v.number == std::round(v.number)) {
        return known_text(std::to_string(static_cast<long long>(v.number)));
      }
      return unknown_of(v, v);
    }
    return unknown_of(v, v);
  }

  Value postfix() {
    const std::size_t begin = i_;
    Value value = primary();
    while (ok_ && t_.symbol(i_, ':') && t_.symbol(i_ + 1, ':') && t_.list[i_].end == t_.list[i_ + 1].start) {
      i_ += 2;
      std::optional<double> size;
      const std::optional<std::string> type = type_name(size);
      if (!type) return fail();
      value = spanned(cast(value, *type, size), begin);
    }
    if (ok_ && word_spells(t_, i_, "COLLATE")) {
      ++i_;
      if (i_ >= limit_ || (t_.kind(i_) != TokenKind::word && t_.kind(i_) != TokenKind::quoted_ident)) return fail();
      ++i_;
      if (value.kind == Kind::text) value = unknown_of(value, value);
      value = spanned(value, begin);
    }
    return value;
  }

  // --- Operands ---------------------------------------------------------------

  static Value not_row_free() {
    Value v;
    v.row_free = false;
    v.pure = false;
    return v;
  }

  bool starts_query(std::size_t j) const {
    return word_spells(t_, j, "SELECT") || word_spells(t_, j, "VALUES") || word_spells(t_, j, "WITH") ||
           word_spells(t_, j, "TABLE");
  }

  // Past the group opened at i_ (parentheses or brackets), within the
  // bound of one reading.
  void skip_group() {
    int depth = 0;
    for (; i_ < limit_; ++i_) {
      if (t_.kind(i_) == TokenKind::open_paren || t_.symbol(i_, '[')) ++depth;
      if (t_.kind(i_) == TokenKind::close_paren || t_.symbol(i_, ']')) --depth;
      if (depth == 0) {
        ++i_;
        return;
      }
    }
    ok_ = false;
  }

  // EXISTS (SELECT [constants [FROM DUAL]]) and EXISTS (VALUES (constants)):
  // there is always a row.
  bool exists_of_constants(std::size_t open) const {
    std::size_t j = open + 1;
    const bool values = word_spells(t_, j, "VALUES");
    if (!values && !word_spells(t_, j, "SELECT")) return false;
    ++j;
    bool operand = true;
    for (; j < limit_; ++j) {
      const TokenKind kind = t_.kind(j);
      if (kind == TokenKind::close_paren && !values) break;
      if (values && (kind == TokenKind::open_paren || kind == TokenKind::close_paren)) {
        if (kind == TokenKind::close_paren && t_.kind(j + 1) == TokenKind::close_paren) {
          ++j;
          break;
        }
        continue;
      }
      const bool constant = kind == TokenKind::number || kind == TokenKind::string_lit ||
                            word_spells(t_, j, "NULL") || word_spells(t_, j, "TRUE") ||
                            word_spells(t_, j, "FALSE");
      if (!values && word_spells(t_, j, "FROM")) {
        if (!word_spells(t_, j + 1, "DUAL") || t_.kind(j + 2) != TokenKind::close_paren) return false;
        j += 2;
        break;
      }
      if (operand ? !constant : !t_.symbol(j, ',')) return false;
      operand = !operand;
    }
    return j < limit_ && (values ? !operand : true) && t_.kind(j) == TokenKind::close_paren;
  }

  Value primary() {
    const std::size_t begin = i_;
    if (!enter()) return Value{};
    Value value = operand();
    --depth_;
    return spanned(value, begin);
  }

  Value operand() {
    const TokenKind kind = t_.kind(i_);
    const std::string_view text = t_.text(i_);
    if (kind == TokenKind::open_paren) {
      if (starts_query(i_ + 1)) {
        // A query of constants alone gives the same value for every row.
        const bool constants = exists_of_constants(i_);
        skip_group();
        return constants ? Value{} : not_row_free();
      }
      ++i_;
      Value inner = disjunction();
      if (ok_ && t_.symbol(i_, ',')) {
        // A row of values: not folded, but two reads of one row compare.
        Value row = unknown_of(inner, inner);
        while (ok_ && t_.symbol(i_, ',')) {
          ++i_;
          row = unknown_of(row, disjunction());
        }
        inner = row;
      }
      if (!ok_ || i_ >= limit_ || t_.kind(i_) != TokenKind::close_paren) return fail();
      ++i_;
      return inner;
    }
    if (kind == TokenKind::number) {
      ++i_;
      const std::optional<double> n = number_in_text(text);
      if (n) return known_number(*n, !whole_number_text(text));
      return Value{};
    }
    if (kind == TokenKind::string_lit) {
      ++i_;
      if (text.size() < 2 || text.front() != '\'' || text.back() != '\'') return Value{};
      std::string content;
      const std::string_view inner = text.substr(1, text.size() - 2);
      for (std::size_t k = 0; k < inner.size(); ++k) {
        if (inner[k] == '\\') return Value{};
        content += inner[k];
        if (inner[k] == '\'' && k + 1 < inner.size() && inner[k + 1] == '\'') ++k;
      }
      return known_text(std::move(content));
    }
    if (kind == TokenKind::param) {
      ++i_;
      Value v;
      v.row_free = false;
      return v;
    }
    if (kind == TokenKind::quoted_ident) return column();
    if (kind != TokenKind::word) return fail();
    const bool call = i_ + 1 < t_.size() && t_.kind(i_ + 1) == TokenKind::open_paren;
    if (word_spells(t_, i_, "TRUE") || word_spells(t_, i_, "FALSE")) {
      const bool b = word_spells(t_, i_, "TRUE");
      ++i_;
      return known_bool(b);
    }
    if (word_spells(t_, i_, "NULL") || word_spells(t_, i_, "UNKNOWN")) {
      ++i_;
      return null_value();
    }
    if (word_spells(t_, i_, "EXISTS") || (word_spells(t_, i_, "NOT") && word_spells(t_, i_ + 1, "EXISTS"))) {
      const bool negated = word_spells(t_, i_, "NOT");
      i_ += negated ? 2 : 1;
      if (t_.kind(i_) != TokenKind::open_paren) return fail();
      // The target's own rows: there is one wherever a row is judged.
      const bool always = exists_of_constants(i_) || own_rows_query(i_).has_value();
      skip_group();
      if (!always) return not_row_free();
      return known_bool(!negated);
    }
    if (word_spells(t_, i_, "CASE")) return case_expression();
    if (word_spells(t_, i_, "ARRAY") && t_.symbol(i_ + 1, '[')) {
      ++i_;
      const std::size_t open = i_;
      skip_group();
      Value v;
      for (std::size_t k = open + 1; k + 1 < i_; ++k) {
        const TokenKind e = t_.kind(k);
        if (e != TokenKind::number && e != TokenKind::string_lit && !t_.symbol(k, ',')) v.row_free = false;
      }
      return v;
    }
    if (word_spells(t_, i_, "CAST") && call) {
      i_ += 2;
      const Value inner = disjunction();
      if (!ok_ || !word_spells(t_, i_, "AS")) return fail();
      ++i_;
      std::optional<double> size;
      const std::optional<std::string> type = type_name(size);
      if (!type || t_.kind(i_) != TokenKind::close_paren) return fail();
      ++i_;
      return cast(inner, *type, size);
    }
    if (call) return function_call();
    // The clock and the session's user: the same for every row of one
    // statement.
    const auto spells_one = [&](std::size_t j, std::initializer_list<std::string_view> words) {
      return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return word_spells(t_, j, w); });
    };
    if (spells_one(i_, {"CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "LOCALTIME", "LOCALTIMESTAMP",
                        "CURRENT_USER", "SESSION_USER"})) {
      ++i_;
      Value v;
      v.pure = false;
      return v;
    }
    // A typed literal (DATE '2000-01-01'): not folded, but reads no column.
    if (spells_one(i_, {"DATE", "TIME", "TIMESTAMP", "INTERVAL"}) && i_ + 1 < limit_ &&
        t_.kind(i_ + 1) == TokenKind::string_lit) {
      i_ += 2;
      return Value{};
    }
    return column();
  }

  Value column() {
    const auto part = [&](std::size_t n) {
      return n < limit_ && (t_.kind(n) == TokenKind::word || t_.kind(n) == TokenKind::quoted_ident);
    };
    ++i_;
    while (t_.symbol(i_, '.') && part(i_ + 1)) i_ += 2;
    Value v;
    v.row_free = false;
    return v;
  }

  // CASE ... END, read over: its value is not folded.
  Value case_expression() {
    int level = 0;
    for (; i_ < limit_; ++i_) {
      if (word_spells(t_, i_, "CASE")) ++level;
      if (word_spells(t_, i_, "END") && --level == 0) {
        ++i_;
        return not_row_free();
      }
    }
    return fail();
  }

  Value function_call() {
    const std::string name = sql_text::ascii_upper(t_.text(i_));
    const std::size_t open = i_ + 1;
    i_ += 2;
    std::vector<Value> args;
    bool read = true;
    if (t_.kind(i_) != TokenKind::close_paren) {
      for (;;) {
        args.push_back(disjunction());
        if (!ok_) break;
        if (t_.symbol(i_, ',')) {
          ++i_;
          continue;
        }
        break;
      }
    }
    if (!ok_ || t_.kind(i_) != TokenKind::close_paren) {
      // Arguments written another way (FROM, AS, a keyword): read over.
      ok_ = true;
      read = false;
      i_ = open;
      skip_group();
      if (!ok_) return Value{};
    } else {
      ++i_;
    }
    if (!read) return not_row_free();
    Value v;
    bool null_argument = false;
    for (const Value& a : args) {
      v.row_free = v.row_free && a.row_free;
      v.pure = v.pure && a.pure;
      null_argument = null_argument || a.kind == Kind::null;
    }
    // These give NULL for a NULL argument.
    const bool strict = name == "LENGTH" || name == "CHAR_LENGTH" || name == "CHARACTER_LENGTH" ||
                        name == "LEN" || name == "LOWER" || name == "UPPER" || name == "LCASE" ||
                        name == "UCASE" || name == "ABS" || name == "SUBSTR" || name == "SUBSTRING" ||
                        name == "LEFT";
    if (strict && null_argument) return null_value();
    const auto known = [](const Value& a) { return a.kind != Kind::unknown; };
    if ((name == "COALESCE" || name == "IFNULL" || name == "NVL") && !args.empty()) {
      for (const Value& a : args) {
        if (a.kind == Kind::null) continue;
        if (known(a)) return a;
        return v;
      }
      return null_value();
    }
    if (name == "NULLIF" && args.size() == 2) {
      const Value equal = compare("=", args[0], args[1], false);
      if (truth_of(equal) == true || (args[0].kind == Kind::unknown && equal.everywhere)) return null_value();
      if (truth_of(equal) == false) return args[0];
      return v;
    }
    if ((name == "LENGTH" || name == "CHAR_LENGTH" || name == "CHARACTER_LENGTH" || name == "LEN") &&
        args.size() == 1 && args[0].kind == Kind::text) {
      double n = 0;
      for (unsigned char c : args[0].text) n += (c & 0xC0) != 0x80 ? 1 : 0;
      return known_number(n);
    }
    if ((name == "LOWER" || name == "UPPER" || name == "LCASE" || name == "UCASE") && args.size() == 1) {
      if (args[0].kind == Kind::text) {
        std::string s = args[0].text;
        const bool up = name == "UPPER" || name == "UCASE";
        for (char& c : s) {
          if (up && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
          if (!up && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return known_text(std::move(s));
      }
      return args[0].kind == Kind::null ? null_value() : v;
    }
    if ((name == "LENGTH" || name == "CHAR_LENGTH" || name == "CHARACTER_LENGTH" || name == "LEN" ||
         name == "OCTET_LENGTH" || name == "ABS") &&
        args.size() == 1 && args[0].kind == Kind::unknown) {
      v.non_negative = true;
    }
    if (name == "ABS" && args.size() == 1 && args[0].kind == Kind::number) {
      return known_number(std::fabs(args[0].number), args[0].inexact);
    }
    // A substring of length nought is empty whatever the text.
    if ((name == "SUBSTR" || name == "SUBSTRING") && args.size() == 3 && args[2].kind == Kind::number &&
        args[2].number <= 0) {
      return known_text("");
    }
    if (name == "LEFT" && args.size() == 2 && args[1].kind == Kind::number && args[1].number <= 0) return known_text("");
    const bool deterministic = name == "COALESCE" || name == "IFNULL" || name == "NVL" || name == "NULLIF" ||
                               name == "LENGTH" || name == "CHAR_LENGTH" || name == "LOWER" || name == "UPPER" ||
                               name == "ABS" || name == "TRIM" || name == "SUBSTR" || name == "SUBSTRING" ||
                               name == "ROW";
    if (!deterministic) v.pure = false;
    return v;
  }

  const Tokens& t_;
  std::size_t i_;
  std::size_t limit_;
  std::string_view end_word_;
  std::size_t target_begin_ = kNoSpan;
  std::size_t target_end_ = kNoSpan;
  std::size_t stop_ = kNoSpan;
  bool ok_ = true;
  int depth_ = 0;
  bool logic_pipes_ = t_.logic_pipes;
};

std::optional<std::string> present_type_text(std::string_view table, std::string_view column);

// Whether a condition is seen to pick rows rather than take them all: a
// column compared with a constant (=, IN, BETWEEN, LIKE, a range, IS NULL),
// two different columns compared, and AND, OR and NOT of those, where the
// comparisons joined by OR on one column do not together cover every value.
// Anything else (an expression over a column, CASE, a subquery, a function
// not known here, a constant) may hold for every row: such a condition is
// not counted as picking rows, whatever it would turn out to hold.
class SelectiveCondition {
 public:
  // `end_word`, when given, also ends the condition (WHEN, THEN).
  SelectiveCondition(const Tokens& t, std::size_t begin, std::string_view end_word = {})
      : t_(t), begin_(begin), end_word_(end_word) {}

  // The table is joined to itself (DELETE ... USING the same table, a
  // MERGE whose source reads it): a column compared with a column of the
  // same name may be the same column of the same row.
  void set_self_join(bool self) { self_join_ = self; }
  // The names (alias or table) that qualify the changed table's columns;
  // when given, a comparison counts only when it reads a column so
  // qualified (a MERGE's ON, where the source's columns pick nothing of
  // the target).
  void set_target_names(std::vector<std::string_view> names) { target_names_ = std::move(names); }
  // The statement changes one table and joins no other: a name qualified
  // by anything but that table (a variable of the block it runs in) is
  // one value for every row.
  void set_single_table(std::vector<std::string_view> names) { single_table_ = std::move(names); }
  // The names (alias or table) of the other tables a DELETE ... USING or
  // an UPDATE ... FROM joins: a comparison of their columns alone ties no
  // row of the changed table, which it takes whole wherever it holds.
  void set_source_names(std::vector<std::string_view> names) { source_names_ = std::move(names); }
  // The changed table as written: a bound that lies past every value of a
  // number or time type ('infinity') is a plain text to a column of a text
  // type there.
  void set_table(std::string_view written) { table_ = written; }

  // Where the condition ends: a ")" closing a group it is in, ";", a
  // comma or a word that ends a clause at its own level.
  std::size_t end() {
    int depth = 0;
    std::size_t i = begin_;
    for (; i < t_.size() && i - begin_ < kMaxTokens; ++i) {
      const TokenKind kind = t_.kind(i);
      if (kind == TokenKind::open_paren) {
        ++depth;
        continue;
      }
      if (kind == TokenKind::close_paren) {
        if (--depth < 0) return i;
        continue;
      }
      if (depth != 0) continue;
      if (kind == TokenKind::semicolon || t_.symbol(i, ',')) return i;
      if (!end_word_.empty() && word_spells(t_, i, end_word_)) return i;
      for (std::string_view word : {"RETURNING", "ORDER", "LIMIT", "GROUP", "HAVING", "WINDOW", "OFFSET",
                                    "FETCH", "FOR", "UNION", "EXCEPT", "INTERSECT", "OPTION", "SETTINGS"}) {
        if (word_spells(t_, i, word)) return i;
      }
    }
    return i < t_.size() ? kNoEnd : i;
  }

  bool selective() {
    const std::size_t e = end();
    if (e == kNoEnd || e == begin_) return false;
    const Judged j = disjunction(begin_, e, false);
    return j.kind == Judged::Kind::none || j.kind == Judged::Kind::rows;
  }

 private:
  static constexpr std::size_t kMaxTokens = 8192;
  static constexpr std::size_t kNoEnd = std::numeric_limits<std::size_t>::max();
  static constexpr double kInf = std::numeric_limits<double>::infinity();
  // A bound past this may lie beyond every value of the column's type.
  static constexpr double kPlainBound = 2147483647.0;

  // A set of numbers, as intervals.
  struct Interval {
    double low;
    bool low_open;
    double high;
    bool high_open;
  };
  // One comparison: the column it reads (its key) and what it takes.
  struct Atom {
    enum class Shape : std::uint8_t {
      numbers,  // the intervals below, over whole-number bounds
      bounded,  // a few values (=, IN, LIKE 'x%', IS NULL)
      open,     // a range or the values but some: with another on the same column it may cover all
    };
    std::string key;
    Shape shape = Shape::open;
    std::vector<Interval> intervals;
    double floor = -kInf;  // the least value the column's expression takes (0 for a length)
  };
  struct Judged {
    enum class Kind : std::uint8_t { unknown, always, none, rows };
    Kind kind = Kind::unknown;
    std::vector<Atom> atoms;  // for rows: every row taken satisfies one of them
  };
  static Judged unknown() { return {}; }
  static Judged constant(bool holds) { return {holds ? Judged::Kind::always : Judged::Kind::none, {}}; }
  static Judged rows(Atom atom) {
    Judged j{Judged::Kind::rows, {}};
    j.atoms.push_back(std::move(atom));
    return j;
  }

  bool or_at(std::size_t i) const {
    return word_spells(t_, i, "OR") || (t_.logic_pipes && pair_at(i, '|'));
  }
  bool and_at(std::size_t i) const {
    return word_spells(t_, i, "AND") || (t_.logic_pipes && pair_at(i, '&'));
  }
  bool pair_at(std::size_t i, char c) const {
    return t_.symbol(i, c) && t_.symbol(i + 1, c) && t_.list[i].end == t_.list[i + 1].start;
  }

  // The parts of [b, e) at its own level split where `at` finds a joining
  // word; none when the text is not whole (a group left open, XOR).
  template <class At>
  std::optional<std::vector<std::pair<std::size_t, std::size_t>>> split(std::size_t b, std::size_t e, At at,
                                                                     bool skip_between) const {
    std::vector<std::pair<std::size_t, std::size_t>> parts;
    int depth = 0;
    std::size_t start = b;
    bool between = false;
    for (std::size_t i = b; i < e; ++i) {
      depth += paren_delta(t_, i);
      if (depth < 0) return std::nullopt;
      if (depth != 0) continue;
      if (word_spells(t_, i, "XOR")) return std::nullopt;
      if (skip_between && word_spells(t_, i, "BETWEEN")) between = true;
      if (!at(i)) continue;
      if (between && word_spells(t_, i, "AND")) {
        between = false;
        continue;
      }
      parts.emplace_back(start, i);
      start = i + (word_spells(t_, i, "OR") || word_spells(t_, i, "AND") ? 1 : 2);
      i = start - 1;
    }
    if (depth != 0) return std::nullopt;
    parts.emplace_back(start, e);
    for (const auto& [pb, pe] : parts) {
      if (pb >= pe) return std::nullopt;
    }
    return parts;
  }

  // Rows taken by every part (AND, or OR under NOT): those of the part that
  // takes the fewest kinds of rows.
  static Judged all_of(std::vector<Judged> parts) {
    Judged best = constant(true);
    bool unknown_part = false;
    for (Judged& p : parts) {
      if (p.kind == Judged::Kind::none) return constant(false);
      if (p.kind == Judged::Kind::unknown) unknown_part = true;
      if (p.kind == Judged::Kind::rows && (best.kind != Judged::Kind::rows || p.atoms.size() < best.atoms.size())) {
        best = std::move(p);
      }
    }
    if (best.kind == Judged::Kind::rows) return best;
    return unknown_part ? unknown() : constant(true);
  }

  // Rows taken by any part (OR, or AND under NOT): each part must pick
  // rows, and those on one column must not cover all its values.
  Judged any_of(std::vector<Judged> parts) const {
    Judged out = constant(false);
    for (Judged& p : parts) {
      if (p.kind == Judged::Kind::none) continue;
      if (p.kind != Judged::Kind::rows) return unknown();
      out.kind = Judged::Kind::rows;
      for (Atom& a : p.atoms) out.atoms.push_back(std::move(a));
    }
    if (out.kind != Judged::Kind::rows) return out;
    std::map<std::string_view, std::vector<const Atom*>> by_column;
    for (const Atom& a : out.atoms) by_column[a.key].push_back(&a);
    for (const auto& [key, same] : by_column) {
      if (covers(same)) return unknown();
    }
    return out;
  }

  // Whether comparisons on one column may together take every value of it.
  static bool covers(const std::vector<const Atom*>& atoms) {
    bool numbers = true;
    bool open = false;
    for (const Atom* a : atoms) {
      numbers = numbers && a->shape == Atom::Shape::numbers;
      open = open || a->shape == Atom::Shape::open;
    }
    if (!numbers) return open && atoms.size() > 1;
    // Whole-number bounds: as ranges of whole numbers, sorted, the values
    // taken reach from the least the column holds past every bound.
    std::vector<std::pair<double, double>> ranges;
    for (const Atom* a : atoms) {
      for (const Interval& iv : a->intervals) {
        const double low = iv.low_open ? iv.low + 1 : iv.low;
        const double high = iv.high_open ? iv.high - 1 : iv.high;
        if (low <= high) ranges.emplace_back(low, high);
      }
    }
    std::sort(ranges.begin(), ranges.end());
    double next = atoms.front()->floor;  // the least value not yet taken
    for (const auto& [low, high] : ranges) {
      if (low > next) return false;
      next = std::max(next, high + 1);
    }
    return next == kInf;
  }

  Judged disjunction(std::size_t b, std::size_t e, bool negated) {
    if (++depth_ > kMaxDepth) return unknown();
    const auto parts = split(b, e, [&](std::size_t i) { return or_at(i); }, false);
    Judged out = unknown();
    if (parts) {
      std::vector<Judged> judged;
      for (const auto& [pb, pe] : *parts) {
        judged.push_back(conjunction(pb, pe, negated));
        // One part not seen to pick rows leaves the whole taking them all.
        const Judged::Kind kind = judged.back().kind;
        if (!negated && (kind == Judged::Kind::unknown || kind == Judged::Kind::always)) break;
      }
      out = negated ? all_of(std::move(judged)) : any_of(std::move(judged));
    }
    --depth_;
    return out;
  }

  Judged conjunction(std::size_t b, std::size_t e, bool negated) {
    const auto parts = split(b, e, [&](std::size_t i) { return and_at(i); }, true);
    if (!parts) return unknown();
    std::vector<Judged> judged;
    for (const auto& [pb, pe] : *parts) {
      // Each part on its own first: a comparison that takes every value
      // picks nothing out.
      Judged one = unit(pb, pe, negated);
      if (one.kind == Judged::Kind::rows) {
        std::vector<Judged> alone;
        alone.push_back(std::move(one));
        one = any_of(std::move(alone));
      }
      judged.push_back(std::move(one));
    }
    return negated ? any_of(std::move(judged)) : all_of(std::move(judged));
  }

  // The group [b, e) is one pair of parentheses around the whole.
  bool wrapped(std::size_t b, std::size_t e) const {
    if (e - b < 2 || t_.kind(b) != TokenKind::open_paren || t_.kind(e - 1) != TokenKind::close_paren) return false;
    int depth = 0;
    for (std::size_t k = b; k + 1 < e; ++k) {
      depth += paren_delta(t_, k);
      if (depth == 0) return false;
    }
    return true;
  }

  Judged unit(std::size_t b, std::size_t e, bool negated) {
    if (word_spells(t_, b, "NOT") || (t_.logic_pipes && t_.symbol(b, '!') && !t_.symbol(b + 1, '='))) {
      if (++depth_ > kMaxDepth) return unknown();
      Judged j = unit(b + 1, e, !negated);
      --depth_;
      return j;
    }
    if (wrapped(b, e)) return disjunction(b + 1, e - 1, negated);
    if (e - b == 1) {
      // A constant alone: NULL and nought hold for no row.
      if (word_spells(t_, b, "NULL") || word_spells(t_, b, "UNKNOWN")) return constant(false);
      if (word_spells(t_, b, "FALSE") || (t_.kind(b) == TokenKind::number && t_.text(b) == "0")) {
        return constant(negated);
      }
      if (word_spells(t_, b, "TRUE")) return constant(!negated);
    }
    // WHERE CURRENT OF a cursor: the one row it stands on.
    if (!negated && e - b == 3 && word_spells(t_, b, "CURRENT") && word_spells(t_, b + 1, "OF")) {
      Atom a;
      a.key = "\x01cursor";
      a.shape = Atom::Shape::bounded;
      return rows(std::move(a));
    }
    if (!negated && word_spells(t_, b, "EXISTS") && wrapped(b + 1, e) && correlated(b + 2, e - 1)) {
      Atom a;
      a.key = "\x01exists" + std::to_string(b);
      a.shape = Atom::Shape::bounded;
      return rows(std::move(a));
    }
    Judged j = comparison(b, e, negated);
    if (j.kind == Judged::Kind::unknown && !negated) {
      // A part not read as a comparison that holds for no row takes none.
      ConstantCondition part(t_, b);
      part.set_stop(e);
      if (part.read_clause() == Truth::no) return constant(false);
    }
    return j;
  }

  // Whether the query [b, e) names neither the changed table nor its alias
  // and reads no table the statement's WITH makes: what it gives does not
  // follow from the changed table's rows.
  bool reads_only_others(std::size_t b, std::size_t e) const {
    if (single_table_.empty() || (word_spells(t_, 0, "WITH") && !with_reads_only_others())) return false;
    bool from = false;
    for (std::size_t k = b; k < e; ++k) {
      from = from || word_spells(t_, k, "FROM");
      if (t_.kind(k) != TokenKind::word && t_.kind(k) != TokenKind::quoted_ident) continue;
      for (std::string_view own : single_table_) {
        if (folded(own) == folded(t_.text(k))) return false;
      }
    }
    return from;
  }

  // Whether the WITH clause before the changed table's verb names neither
  // it nor its alias: the tables it makes do not follow from its rows.
  bool with_reads_only_others() const {
    int depth = 0;
    for (std::size_t k = 1; k < t_.size(); ++k) {
      depth += paren_delta(t_, k);
      if (depth == 0 && (word_spells(t_, k, "DELETE") || word_spells(t_, k, "UPDATE"))) return true;
      if (t_.kind(k) != TokenKind::word && t_.kind(k) != TokenKind::quoted_ident) continue;
      for (std::string_view own : single_table_) {
        if (folded(own) == folded(t_.text(k))) return false;
      }
    }
    return false;
  }

  // Whether the query [b, e) reads one other table and ties it to the
  // changed one by an equality of their columns (SELECT 1 FROM o WHERE
  // o.id = t.id): it holds for the changed table's rows that match.
  bool correlated(std::size_t b, std::size_t e) const {
    if (single_table_.empty() || !word_spells(t_, b, "SELECT") || word_spells(t_, 0, "WITH")) return false;
    std::size_t from = b;
    int depth = 0;
    for (; from < e; ++from) {
      depth += paren_delta(t_, from);
      if (depth == 0 && word_spells(t_, from, "FROM")) break;
    }
    if (from >= e) return false;
    std::size_t k = from + 1;
    if (k >= e || (t_.kind(k) != TokenKind::word && t_.kind(k) != TokenKind::quoted_ident)) return false;
    while (k + 2 < e && t_.symbol(k + 1, '.')) k += 2;
    std::vector<std::string> other = {folded(t_.text(k))};
    for (std::string_view own : single_table_) {
      if (folded(own) == other.front()) return false;
    }
    ++k;
    if (word_spells(t_, k, "AS")) ++k;
    if (k < e && (t_.kind(k) == TokenKind::word || t_.kind(k) == TokenKind::quoted_ident) &&
        !word_spells(t_, k, "WHERE")) {
      other.push_back(folded(t_.text(k)));
      ++k;
    }
    if (!word_spells(t_, k, "WHERE")) return false;
    const auto names = [&](std::size_t n, const std::vector<std::string>& list) {
      return std::find(list.begin(), list.end(), folded(t_.text(n))) != list.end();
    };
    std::vector<std::string> own;
    for (std::string_view n : single_table_) own.push_back(folded(n));
    depth = 0;
    std::size_t start = k + 1;
    for (std::size_t n = k + 1; n <= e; ++n) {
      if (n < e) {
        depth += paren_delta(t_, n);
        if (depth != 0) continue;
        if (or_at(n) || word_spells(t_, n, "XOR")) return false;
        if (!and_at(n)) continue;
      }
      // One part: q.c = r.d, one name of each side.
      if (n - start == 7 && t_.symbol(start + 1, '.') && t_.symbol(start + 3, '=') && t_.symbol(start + 5, '.') &&
          ((names(start, own) && names(start + 4, other)) || (names(start, other) && names(start + 4, own)))) {
        return true;
      }
      start = n + 1;
    }
    return false;
  }

  // --- Operands ---------------------------------------------------------------

  struct Operand {
    enum class Kind : std::uint8_t { column, constant };
    Kind kind;
    std::size_t begin;
    std::size_t end;
    std::string key;        // a column's name, as the server folds it
    std::string qualifier;  // the name before it, if any
    double floor = -kInf;   // the least value (a length: 0)
    // A constant that is one number or one plain text, as written.
    std::optional<double> number;
    bool whole = false;
    std::optional<std::string> text;
    bool prefixed = false;  // a literal with a prefix (x'00', E'..', N'..')
    // 'infinity', '-infinity' or 'NaN', cast or not: a value past every
    // other of a number or time type (NaN sorts above every number).
    bool endless = false;
  };

  static bool spells_endless(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    const std::string upper = sql_text::ascii_upper(text);
    return upper == "INFINITY" || upper == "INF" || upper == "NAN";
  }

  // A date or time bound at or past the end of what the time types hold:
  // below it (`lower`, as in ts > '4713-01-01 BC' or dt > '0001-01-01') or
  // above it (ts < '294276-01-01') lies every value the column can have.
  static bool past_every_time(std::string_view text, bool lower) {
    std::size_t k = 0;
    while (k < text.size() && text[k] == ' ') ++k;
    const std::size_t from = k;
    while (k < text.size() && sql_text::is_digit(static_cast<unsigned char>(text[k]))) ++k;
    const std::size_t digits = k - from;
    if (digits < 4 || k >= text.size() || text[k] != '-') return false;
    const std::string upper = sql_text::ascii_upper(text);
    if (upper.find(" BC") != std::string::npos) return lower;
    const double year = std::strtod(std::string(text.substr(from, digits)).c_str(), nullptr);
    return lower ? year <= 1 : year >= 10000;
  }

  static bool is_reserved(std::string_view upper) {
    static constexpr std::string_view kWords[] = {
        "NOT",      "NULL",    "TRUE",     "FALSE",   "UNKNOWN",  "CASE",  "WHEN",  "THEN", "ELSE", "END",
        "EXISTS",   "SELECT",  "ARRAY",    "ROW",     "ANY",      "ALL",   "SOME",  "AND",  "OR",   "XOR",
        "IS",       "IN",      "LIKE",     "ILIKE",   "GLOB",     "BETWEEN", "INTERVAL", "VALUES",
        "CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "LOCALTIME", "LOCALTIMESTAMP", "CURRENT_USER",
        "SESSION_USER", "DEFAULT", "DISTINCT", "CAST", "REGEXP", "RLIKE", "SIMILAR", "ESCAPE", "COLLATE",
        "OVERLAPS", "WITH"};
    return std::find(std::begin(kWords), std::end(kWords), upper) != std::end(kWords);
  }

  // A name with its quotes removed and its case folded: "a" and a may be
  // one column, and taking two names for one only asks once too often.
  static std::string folded(std::string_view name) {
    if (name.size() >= 2 && (name.front() == '"' || name.front() == '`' || name.front() == '[')) {
      name = name.substr(1, name.size() - 2);
    }
    return sql_text::ascii_upper(name);
  }

  bool cast_at(std::size_t i) const {
    return t_.symbol(i, ':') && t_.symbol(i + 1, ':') && t_.list[i].end == t_.list[i + 1].start;
  }

  // Past a type name after "::": words, a size in parentheses, [].
  std::size_t past_type(std::size_t i, std::size_t e) const {
    if (i >= e || t_.kind(i) != TokenKind::word) return kNoEnd;
    ++i;
    while (i < e && t_.kind(i) == TokenKind::word && !is_operator_word(i)) ++i;
    if (i < e && t_.kind(i) == TokenKind::open_paren) {
      ++i;
      while (i < e && (t_.kind(i) == TokenKind::number || t_.symbol(i, ','))) ++i;
      if (i >= e || t_.kind(i) != TokenKind::close_paren) return kNoEnd;
      ++i;
    }
    while (i + 1 < e && t_.symbol(i, '[') && t_.symbol(i + 1, ']')) i += 2;
    return i;
  }

  bool is_operator_word(std::size_t i) const {
    for (std::string_view w : {"IS", "IN", "NOT", "LIKE", "ILIKE", "GLOB", "BETWEEN", "AND", "OR", "XOR",
                               "REGEXP", "RLIKE", "SIMILAR", "COLLATE", "ESCAPE", "ISNULL", "NOTNULL"}) {
      if (word_spells(t_, i, w)) return true;
    }
    return false;
  }

  // A column at i: a (qualified) name, or a length, case change or trim of
  // one, with casts after it.
  std::optional<Operand> column_at(std::size_t i, std::size_t e) const {
    const auto name = [&](std::size_t n) {
      return n < e && ((t_.kind(n) == TokenKind::word && !t_.text(n).starts_with('@') &&
                        !t_.text(n).starts_with('$') && !is_reserved(sql_text::ascii_upper(t_.text(n)))) ||
                       t_.kind(n) == TokenKind::quoted_ident);
    };
    Operand o{Operand::Kind::column, i, i, {}, {}};
    if (word_spells(t_, i, "CAST") && i + 1 < e && t_.kind(i + 1) == TokenKind::open_paren) {
      std::optional<Operand> inner = column_at(i + 2, e);
      if (!inner || !word_spells(t_, inner->end, "AS")) return std::nullopt;
      const std::size_t past = past_type(inner->end + 1, e);
      if (past == kNoEnd || past >= e || t_.kind(past) != TokenKind::close_paren) return std::nullopt;
      o = *inner;
      o.begin = i;
      o.end = past + 1;
      o.floor = -kInf;
      return o;
    }
    if (i < e && t_.kind(i) == TokenKind::word && i + 1 < e && t_.kind(i + 1) == TokenKind::open_paren) {
      const std::string fn = sql_text::ascii_upper(t_.text(i));
      const bool length = fn == "LENGTH" || fn == "CHAR_LENGTH" || fn == "CHARACTER_LENGTH" || fn == "LEN" ||
                          fn == "OCTET_LENGTH";
      const bool text = fn == "LOWER" || fn == "UPPER" || fn == "LCASE" || fn == "UCASE" || fn == "TRIM" ||
                        fn == "TOSTRING";
      if (!length && !text) return std::nullopt;
      std::optional<Operand> inner = column_at(i + 2, e);
      if (!inner || inner->end >= e || t_.kind(inner->end) != TokenKind::close_paren) return std::nullopt;
      o = *inner;
      o.begin = i;
      o.end = inner->end + 1;
      // Every length is 0 just where the text is empty.
      o.key = (length ? std::string("LENGTH") : fn) + "(" + inner->key + ")";
      o.floor = length ? 0 : -kInf;
    } else {
      if (!name(i)) return std::nullopt;
      std::size_t j = i + 1;
      std::vector<std::string> parts = {folded(t_.text(i))};
      while (j + 1 < e && t_.symbol(j, '.') && name(j + 1)) {
        parts.push_back(folded(t_.text(j + 1)));
        j += 2;
      }
      if (j < e && t_.kind(j) == TokenKind::open_paren) return std::nullopt;
      o.end = j;
      o.key = parts.back();
      if (parts.size() > 1) o.qualifier = parts[parts.size() - 2];
    }
    while (cast_at(o.end)) {
      const std::size_t past = past_type(o.end + 2, e);
      if (past == kNoEnd) return std::nullopt;
      o.end = past;
    }
    // c AT TIME ZONE 'zone': the same instant, shown in another zone.
    if (o.end + 3 < e && word_spells(t_, o.end, "AT") && word_spells(t_, o.end + 1, "TIME") &&
        word_spells(t_, o.end + 2, "ZONE") && t_.kind(o.end + 3) == TokenKind::string_lit) {
      o.end += 4;
    }
    return o;
  }

  // A constant at i: the same for every row (literals, parameters, the
  // clock, arithmetic of those).
  std::optional<Operand> constant_at(std::size_t i, std::size_t e, int level = 0) const {
    if (level > 8 || i >= e) return std::nullopt;
    Operand o{Operand::Kind::constant, i, i, {}, {}};
    std::size_t j = i;
    bool minus = false;
    while (j < e && (t_.symbol(j, '-') || t_.symbol(j, '+'))) {
      minus = minus != t_.symbol(j, '-');
      ++j;
    }
    const TokenKind kind = t_.kind(j);
    const std::string upper = kind == TokenKind::word ? sql_text::ascii_upper(t_.text(j)) : std::string();
    if (kind == TokenKind::number) {
      const std::string_view text = t_.text(j);
      char* stop = nullptr;
      const std::string copy(text);
      const double n = std::strtod(copy.c_str(), &stop);
      if (stop != nullptr && *stop == '\0') {
        o.number = minus ? -n : n;
        o.whole = copy.find_first_not_of("0123456789") == std::string::npos && std::fabs(n) < 9007199254740992.0;
      }
      ++j;
    } else if (j != i) {
      // A sign before another constant (+CAST(? AS INTEGER)).
      std::optional<Operand> inner = constant_at(j, e, level + 1);
      if (!inner) return std::nullopt;
      inner->begin = i;
      inner->number.reset();
      return inner;
    } else if (kind == TokenKind::string_lit) {
      const std::string_view text = t_.text(j);
      if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
        o.text = std::string(text.substr(1, text.size() - 2));
        o.endless = spells_endless(*o.text);
      } else {
        o.prefixed = true;
      }
      ++j;
    } else if (kind == TokenKind::param || t_.symbol(j, '?') ||
               (kind == TokenKind::word && t_.text(j).starts_with('@') && !t_.text(j).starts_with("@@"))) {
      ++j;
    } else if (kind == TokenKind::open_paren && word_spells(t_, j + 1, "SELECT")) {
      // (SELECT constants): one value for every row.
      std::size_t k = j + 2;
      for (; k < e && (t_.kind(k) == TokenKind::number || t_.kind(k) == TokenKind::string_lit); ++k) {
        if (!t_.symbol(k + 1, ',')) {
          ++k;
          break;
        }
        ++k;
      }
      if (k >= e || k == j + 2 || t_.kind(k) != TokenKind::close_paren) return std::nullopt;
      j = k + 1;
    } else if (upper == "TRUE" || upper == "FALSE") {
      ++j;
    } else if ((upper == "DATE" || upper == "TIME" || upper == "TIMESTAMP" || upper == "INTERVAL") && j + 1 < e &&
               (t_.kind(j + 1) == TokenKind::string_lit || (upper == "INTERVAL" && t_.kind(j + 1) == TokenKind::number))) {
      const std::string_view literal = t_.text(j + 1);
      o.endless = literal.size() >= 2 && spells_endless(literal.substr(1, literal.size() - 2));
      j += 2;
      if (upper == "INTERVAL") {
        static constexpr std::string_view kUnits[] = {"SECOND", "MINUTE", "HOUR", "DAY", "WEEK", "MONTH",
                                                      "QUARTER", "YEAR", "SECONDS", "MINUTES", "HOURS",
                                                      "DAYS", "WEEKS", "MONTHS", "YEARS"};
        if (j < e && t_.kind(j) == TokenKind::word &&
            std::find(std::begin(kUnits), std::end(kUnits), sql_text::ascii_upper(t_.text(j))) != std::end(kUnits)) {
          ++j;
        }
      }
    } else if (upper == "CURRENT_DATE" || upper == "CURRENT_TIMESTAMP" || upper == "LOCALTIMESTAMP" ||
               upper == "CURRENT_TIME" || upper == "LOCALTIME") {
      ++j;
      if (j < e && t_.kind(j) == TokenKind::open_paren) {
        if (j + 1 >= e || t_.kind(j + 1) != TokenKind::close_paren) return std::nullopt;
        j += 2;
      }
    } else if (upper == "CAST" && j + 1 < e && t_.kind(j + 1) == TokenKind::open_paren) {
      const std::optional<Operand> inner = constant_at(j + 2, e, level + 1);
      if (!inner || !word_spells(t_, inner->end, "AS")) return std::nullopt;
      const std::size_t past = past_type(inner->end + 1, e);
      if (past == kNoEnd || past >= e || t_.kind(past) != TokenKind::close_paren) return std::nullopt;
      o.prefixed = inner->prefixed;
      o.endless = inner->endless;
      j = past + 1;
    } else if (upper == "CASE") {
      // CASE over constants alone: one value for every row.
      int nested = 0;
      std::size_t k = j;
      for (; k < e; ++k) {
        if (word_spells(t_, k, "CASE")) ++nested;
        if (word_spells(t_, k, "END") && --nested == 0) break;
        const TokenKind inner = t_.kind(k);
        if (inner == TokenKind::word) {
          static constexpr std::string_view kWords[] = {"CASE", "WHEN", "THEN", "ELSE", "CAST", "AS",
                                                        "NULL", "TRUE", "FALSE"};
          const std::string w = sql_text::ascii_upper(t_.text(k));
          const bool type_word = k > j && word_spells(t_, k - 1, "AS");
          if (!type_word && std::find(std::begin(kWords), std::end(kWords), w) == std::end(kWords)) return std::nullopt;
        } else if (inner == TokenKind::quoted_ident) {
          return std::nullopt;
        }
      }
      if (k >= e) return std::nullopt;
      o.prefixed = true;
      j = k + 1;
    } else if (t_.symbol(j, '{')) {
      // A named placeholder ({p1:String}).
      std::size_t k = j + 1;
      while (k < e && (t_.kind(k) == TokenKind::word || t_.symbol(k, ':'))) ++k;
      if (k >= e || !t_.symbol(k, '}') || k == j + 1) return std::nullopt;
      j = k + 1;
    } else if (kind == TokenKind::word && j + 1 < e && t_.kind(j + 1) == TokenKind::open_paren) {
      static constexpr std::string_view kClock[] = {"NOW", "CURDATE", "CURTIME", "SYSDATE", "UTC_TIMESTAMP",
                                                    "UTC_DATE", "DATE", "DATETIME", "STRFTIME", "TO_DATE",
                                                    "TO_TIMESTAMP", "UNIXEPOCH", "JULIANDAY", "UNIX_TIMESTAMP",
                                                    "FROM_UNIXTIME", "DATE_SUB", "DATE_ADD", "LOWER", "UPPER",
                                                    "CONCAT", "TODAY", "GETDATE", "STR_TO_DATE", "UNHEX", "SUBSTR",
                                                    "SUBSTRING", "FROM_BASE64", "DECODE", "TO_NUMBER"};
      if (std::find(std::begin(kClock), std::end(kClock), upper) == std::end(kClock)) return std::nullopt;
      std::size_t k = j + 2;
      if (k < e && t_.kind(k) != TokenKind::close_paren) {
        for (;;) {
          const std::optional<Operand> arg = constant_at(k, e, level + 1);
          if (!arg) return std::nullopt;
          k = arg->end;
          if (k < e && t_.symbol(k, ',')) {
            ++k;
            continue;
          }
          break;
        }
      }
      if (k >= e || t_.kind(k) != TokenKind::close_paren) return std::nullopt;
      j = k + 1;
    } else if (kind == TokenKind::open_paren) {
      std::optional<Operand> inner = constant_at(j + 1, e, level + 1);
      if (!inner || inner->end >= e || t_.kind(inner->end) != TokenKind::close_paren) return std::nullopt;
      o = *inner;
      o.begin = i;
      j = inner->end + 1;
    } else {
      return std::nullopt;
    }
    o.end = j;
    while (cast_at(o.end)) {
      const std::size_t past = past_type(o.end + 2, e);
      if (past == kNoEnd) return std::nullopt;
      o.end = past;
      o.number.reset();
      o.text.reset();
    }
    // Arithmetic of constants is a constant, folded no further.
    const auto arithmetic = [&](std::size_t k) {
      if (t_.symbol(k, '+') || t_.symbol(k, '-') || t_.symbol(k, '*') || t_.symbol(k, '/') || t_.symbol(k, '%')) {
        return 1;
      }
      if (!t_.logic_pipes && pair_at(k, '|')) return 2;
      return 0;
    };
    while (o.end < e) {
      const int width = arithmetic(o.end);
      if (width == 0) break;
      const std::optional<Operand> next = constant_at(o.end + static_cast<std::size_t>(width), e, level + 1);
      if (!next) return std::nullopt;
      o.end = next->end;
      o.number.reset();
      o.text.reset();
      o.prefixed = o.prefixed || next->prefixed;
    }
    return o;
  }

  std::optional<Operand> operand_at(std::size_t i, std::size_t e) const {
    if (auto c = constant_at(i, e)) return c;
    std::optional<Operand> column = column_at(i, e);
    if (column && !single_table_.empty() && !column->qualifier.empty()) {
      bool own = false;
      for (std::string_view n : single_table_) own = own || folded(n) == column->qualifier;
      if (!own) column->kind = Operand::Kind::constant;
    }
    return column;
  }

  // --- Comparisons ------------------------------------------------------------

  // The comparison operator at i, its symbols written together.
  std::string comparison_op(std::size_t& i, std::size_t e) const {
    std::string op;
    std::size_t j = i;
    while (j < e && t_.kind(j) == TokenKind::symbol && op.size() < 3 &&
           (j == i || t_.list[j - 1].end == t_.list[j].start)) {
      const char c = t_.text(j).front();
      if (c != '<' && c != '>' && c != '=' && c != '!' && c != '~' && c != '*') break;
      if (c == '*' && op != "~" && op != "!~") break;
      op += c;
      ++j;
    }
    i = j;
    return op;
  }

  bool from_source(const Operand& column) const {
    // With other tables joined, a bare column may be any of theirs: the
    // guard cannot see it pick the changed table's rows.
    if (column.qualifier.empty()) return !source_names_.empty();
    for (std::string_view n : source_names_) {
      if (folded(n) == column.qualifier) return true;
    }
    return false;
  }

  bool is_target(const Operand& column) const {
    if (from_source(column)) return false;
    if (target_names_.empty()) return true;
    if (column.qualifier.empty()) return false;
    for (std::string_view n : target_names_) {
      if (folded(n) == column.qualifier) return true;
    }
    return false;
  }

  // The column is of a text type in the changed table, as the session's
  // server tells; false where it cannot tell.
  bool holds_text(const Operand& column) const {
    if (table_.empty() || column.end <= column.begin || column.key.find('(') != std::string::npos) return false;
    const std::optional<std::string> type = present_type_text(table_, t_.text(column.end - 1));
    if (!type) return false;
    const std::string upper = sql_text::ascii_upper(*type);
    return upper.find("CHAR") != std::string::npos || upper.find("TEXT") != std::string::npos;
  }

  // A column compared with a constant: which of its values are taken.
  Judged against_constant(const Operand& column, std::string op, const Operand& value) const {
    if (!is_target(column)) return unknown();
    Atom a;
    a.key = column.key;
    a.floor = column.floor;
    const bool whole = value.number && value.whole && std::fabs(*value.number) < kPlainBound;
    const bool equal = op == "=" || op == "==" || op == "<=>";
    if (equal || op == "<>" || op == "!=") {
      if (!equal) {
        // Every value but infinity or NaN: every finite one.
        if (value.endless) return unknown();
        a.shape = Atom::Shape::open;
        if (whole) {
          a.shape = Atom::Shape::numbers;
          a.intervals = {{-kInf, true, *value.number, true}, {*value.number, true, kInf, true}};
        }
        return rows(std::move(a));
      }
      a.shape = Atom::Shape::bounded;
      if (whole) {
        a.shape = Atom::Shape::numbers;
        a.intervals = {{*value.number, false, *value.number, false}};
      }
      Judged taken = rows(std::move(a));
      // An empty text is the value of length 0: with length(v) > 0 it
      // takes every value of v.
      if (value.text && value.text->empty() && !value.prefixed && !value.number &&
          column.key.find('(') == std::string::npos) {
        Atom empty;
        empty.key = "LENGTH(" + column.key + ")";
        empty.shape = Atom::Shape::numbers;
        empty.intervals = {{0, false, 0, false}};
        empty.floor = 0;
        taken.atoms.push_back(std::move(empty));
      }
      return taken;
    }
    if (op != "<" && op != ">" && op != "<=" && op != ">=") return unknown();
    // A bound beyond what the column's type holds, an empty text below
    // every other, a blob or other prefixed literal (SQLite sorts a blob
    // after every text): the range may take every value.
    if (value.prefixed || (value.endless && !holds_text(column))) return unknown();
    if (value.number && !(std::fabs(*value.number) < kPlainBound)) return unknown();
    if (value.text && value.text->empty()) return unknown();
    const bool lower = op == ">" || op == ">=";
    if (value.text && past_every_time(*value.text, lower) && !holds_text(column)) return unknown();
    if (value.number && lower && column.floor != -kInf && *value.number < column.floor) return unknown();
    if (!whole) {
      a.shape = Atom::Shape::open;
      return rows(std::move(a));
    }
    a.shape = Atom::Shape::numbers;
    const double n = *value.number;
    if (lower) {
      a.intervals = {{n, op == ">", kInf, true}};
    } else {
      a.intervals = {{-kInf, true, n, op == "<"}};
    }
    return rows(std::move(a));
  }

  static std::string flipped(const std::string& op) {
    if (op == "<") return ">";
    if (op == ">") return "<";
    if (op == "<=") return ">=";
    if (op == ">=") return "<=";
    return op;
  }
  static std::string negated_op(const std::string& op) {
    if (op == "=" || op == "==") return "<>";
    if (op == "<>" || op == "!=") return "=";
    if (op == "<") return ">=";
    if (op == ">") return "<=";
    if (op == "<=") return ">";
    if (op == ">=") return "<";
    return {};
  }

  // A pattern that takes only some texts: a character that is no wildcard.
  static bool pattern_picks(std::string_view pattern, bool glob) {
    const std::string_view wild = glob ? "*?[]^" : "%_";
    for (char c : pattern) {
      if (wild.find(c) == std::string_view::npos && c != '\\') return true;
    }
    return false;
  }
  // A regular expression of letters, digits and blanks alone.
  static bool plain_regex(std::string_view pattern) {
    if (pattern.empty()) return false;
    for (char c : pattern) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                         c == '-' || c == '_';
      if (!plain) return false;
    }
    return true;
  }

  Judged comparison(std::size_t b, std::size_t e, bool negated) {
    std::optional<Operand> left = operand_at(b, e);
    if (!left) return unknown();
    std::size_t i = left->end;
    if (i == e) {
      // A column alone (a boolean flag): its true rows, or its false ones.
      if (left->kind != Operand::Kind::column || !is_target(*left)) return unknown();
      Atom a;
      a.key = left->key;
      a.shape = Atom::Shape::open;
      return rows(std::move(a));
    }
    // Postfix and word operators.
    bool not_word = false;
    if (word_spells(t_, i, "ISNULL") || word_spells(t_, i, "NOTNULL")) {
      if (i + 1 != e || left->kind != Operand::Kind::column) return unknown();
      return null_test(*left, word_spells(t_, i, "NOTNULL") != negated);
    }
    if (word_spells(t_, i, "IS")) {
      ++i;
      if (word_spells(t_, i, "NOT")) {
        not_word = true;
        ++i;
      }
      const bool flip = not_word != negated;
      if (word_spells(t_, i, "NULL") && i + 1 == e) {
        if (left->kind != Operand::Kind::column) return unknown();
        return null_test(*left, flip);
      }
      if ((word_spells(t_, i, "TRUE") || word_spells(t_, i, "FALSE") || word_spells(t_, i, "UNKNOWN")) &&
          i + 1 == e) {
        if (left->kind != Operand::Kind::column || !is_target(*left)) return unknown();
        Atom a;
        a.key = left->key;
        a.shape = Atom::Shape::open;
        return rows(std::move(a));
      }
      if (word_spells(t_, i, "DISTINCT") && word_spells(t_, i + 1, "FROM")) {
        return compared(*left, "<>", i + 2, e, negated != not_word);
      }
      // SQLite: a IS b is a = b that also matches NULLs.
      return compared(*left, "=", i, e, flip);
    }
    if (word_spells(t_, i, "NOT")) {
      not_word = true;
      ++i;
    }
    const bool flip = not_word != negated;
    if (word_spells(t_, i, "IN")) return in_list(*left, i + 1, e, flip);
    if (word_spells(t_, i, "BETWEEN")) return between(*left, i + 1, e, flip);
    const bool like = word_spells(t_, i, "LIKE") || word_spells(t_, i, "ILIKE");
    const bool glob = word_spells(t_, i, "GLOB");
    if (like || glob || word_spells(t_, i, "REGEXP") || word_spells(t_, i, "RLIKE")) {
      if (left->kind != Operand::Kind::column || !is_target(*left)) return unknown();
      const std::optional<Operand> pattern = constant_at(i + 1, e);
      if (!pattern || !pattern->text || pattern->end != e) return unknown();
      const bool picks = like || glob ? pattern_picks(*pattern->text, glob) : plain_regex(*pattern->text);
      if (!picks) return flip ? rows_of(*left, Atom::Shape::open) : unknown();
      return rows_of(*left, flip ? Atom::Shape::open : Atom::Shape::bounded);
    }
    if (not_word) return unknown();
    std::string op = comparison_op(i, e);
    if (op.empty()) return unknown();
    if (op == "~" || op == "~*" || op == "!~" || op == "!~*") {
      if (left->kind != Operand::Kind::column || !is_target(*left)) return unknown();
      const std::optional<Operand> pattern = constant_at(i, e);
      if (!pattern || !pattern->text || pattern->end != e || !plain_regex(*pattern->text)) return unknown();
      const bool off = op.starts_with('!') != negated;
      return rows_of(*left, off ? Atom::Shape::open : Atom::Shape::bounded);
    }
    return compared(*left, op, i, e, negated);
  }

  Judged rows_of(const Operand& column, Atom::Shape shape) const {
    if (from_source(column)) return unknown();
    Atom a;
    a.key = column.key;
    a.shape = shape;
    return rows(std::move(a));
  }

  // x IS NULL takes a few rows; x IS NOT NULL takes every row where x has
  // a value, as x = x does.
  Judged null_test(const Operand& column, bool not_null) const {
    if (not_null || !is_target(column)) return unknown();
    Atom a;
    a.key = column.key + "\x01null";
    a.shape = Atom::Shape::bounded;
    return rows(std::move(a));
  }

  Judged compared(const Operand& left, std::string op, std::size_t i, std::size_t e, bool negated) {
    if (word_spells(t_, i, "NULL") && i + 1 == e && left.kind == Operand::Kind::column) {
      // a <=> NULL is a IS NULL; any other comparison with NULL holds for
      // no row, and neither does its negation.
      if (op == "<=>") return null_test(left, negated);
      return constant(false);
    }
    // c = ANY (ARRAY[constants]) or ANY ('{...}'): a few values, as IN.
    if (op == "=" && !negated && left.kind == Operand::Kind::column && (word_spells(t_, i, "ANY") || word_spells(t_, i, "SOME")) &&
        wrapped(i + 1, e) && any_of_constants(i + 2, e - 1)) {
      return rows_of(left, Atom::Shape::bounded);
    }
    std::optional<Operand> right = operand_at(i, e);
    // A column of the other side offset by a number other than 0
    // (t.id = t2.id + 1): the table joined to itself meets other rows.
    bool offset = false;
    if (right && right->kind == Operand::Kind::column && right->end + 2 == e &&
        (t_.symbol(right->end, '+') || t_.symbol(right->end, '-')) && t_.kind(right->end + 1) == TokenKind::number &&
        t_.text(right->end + 1).find_first_not_of("0.") != std::string_view::npos && !negated && op == "=") {
      offset = true;
      right->end = e;
    }
    if (!right || right->end != e) return unknown();
    if (negated) {
      op = negated_op(op == "<=>" ? "=" : op);
      if (op.empty()) return unknown();
    }
    if (left.kind == Operand::Kind::column && right->kind == Operand::Kind::constant) {
      return against_constant(left, op, *right);
    }
    if (left.kind == Operand::Kind::constant && right->kind == Operand::Kind::column) {
      return against_constant(*right, flipped(op), left);
    }
    if (left.kind != Operand::Kind::column || right->kind != Operand::Kind::column) return unknown();
    // Two columns: the same one of the same row holds wherever it has a
    // value.
    // In a statement over one table two names alike are one column.
    const bool same_name = left.key == right->key;
    if (same_name && !(offset && self_join_) && (self_join_ || !single_table_.empty() || left.qualifier.empty() || right->qualifier.empty() ||
                      left.qualifier == right->qualifier)) {
      return unknown();
    }
    if (left.floor != -kInf || right->floor != -kInf) return unknown();
    if (!target_names_.empty() && is_target(left) == is_target(*right)) return unknown();
    if (from_source(left) && from_source(*right)) return unknown();
    // Joined to a source that may be anything (or the table itself), only
    // an equality is seen to pick rows: a range may take every one.
    const bool equality = op == "=" || op == "==" || op == "<=>";
    if (!equality && (self_join_ || !target_names_.empty())) return unknown();
    Atom a;
    a.key = std::min(left.key, right->key) + "\x01" + std::max(left.key, right->key);
    a.shape = op == "=" || op == "==" || op == "<=>" ? Atom::Shape::bounded : Atom::Shape::open;
    if (op != "=" && op != "==" && op != "<=>" && op != "<>" && op != "!=" && op != "<" && op != ">" &&
        op != "<=" && op != ">=") {
      return unknown();
    }
    return rows(std::move(a));
  }

  // ARRAY[constants] or one string literal, filling [b, e).
  bool any_of_constants(std::size_t b, std::size_t e) const {
    if (e == b + 1 && t_.kind(b) == TokenKind::string_lit) return true;
    // '{1,2}'::int[]: the literal cast to an array type.
    if (t_.kind(b) == TokenKind::string_lit && cast_at(b + 1) && past_type(b + 3, e) == e) return true;
    if (!word_spells(t_, b, "ARRAY") || !t_.symbol(b + 1, '[') || e < b + 3 || !t_.symbol(e - 1, ']')) return false;
    for (std::size_t k = b + 2; k < e - 1;) {
      const std::optional<Operand> item = constant_at(k, e - 1);
      if (!item) return false;
      k = item->end;
      if (k < e - 1 && !t_.symbol(k, ',')) return false;
      if (k < e - 1) ++k;
    }
    return true;
  }

  // x [NOT] IN (constants).
  Judged in_list(const Operand& column, std::size_t i, std::size_t e, bool negated) const {
    if (column.kind != Operand::Kind::column || !is_target(column)) return unknown();
    if (i >= e || t_.kind(i) != TokenKind::open_paren || t_.kind(e - 1) != TokenKind::close_paren) return unknown();
    std::vector<double> numbers;
    bool all_whole = true;
    std::size_t k = i + 1;
    if (constant_at(i, e) && constant_at(i, e)->end == e) {
      // IN (SELECT constant): one value.
      Atom a;
      a.key = column.key;
      a.shape = negated ? Atom::Shape::open : Atom::Shape::bounded;
      return rows(std::move(a));
    }
    // IN (SELECT ... FROM another table): the rows whose value it holds.
    if (!negated && word_spells(t_, i + 1, "SELECT") && wrapped(i, e) && reads_only_others(i + 1, e - 1)) {
      return rows_of(column, Atom::Shape::bounded);
    }
    for (;;) {
      const std::optional<Operand> item = constant_at(k, e - 1);
      if (!item) return unknown();
      if (item->number && item->whole && std::fabs(*item->number) < kPlainBound) {
        numbers.push_back(*item->number);
      } else {
        all_whole = false;
      }
      k = item->end;
      if (k < e - 1 && t_.symbol(k, ',')) {
        ++k;
        continue;
      }
      break;
    }
    if (k != e - 1) return unknown();
    Atom a;
    a.key = column.key;
    a.floor = column.floor;
    if (!all_whole) {
      a.shape = negated ? Atom::Shape::open : Atom::Shape::bounded;
      return rows(std::move(a));
    }
    a.shape = Atom::Shape::numbers;
    std::sort(numbers.begin(), numbers.end());
    if (!negated) {
      for (double n : numbers) a.intervals.push_back({n, false, n, false});
    } else {
      double low = -kInf;
      for (double n : numbers) {
        a.intervals.push_back({low, true, n, true});
        low = n;
      }
      a.intervals.push_back({low, true, kInf, true});
    }
    return rows(std::move(a));
  }

  // x [NOT] BETWEEN [SYMMETRIC] a AND b.
  Judged between(const Operand& column, std::size_t i, std::size_t e, bool negated) const {
    if (column.kind != Operand::Kind::column || !is_target(column)) return unknown();
    bool symmetric = false;
    if (word_spells(t_, i, "SYMMETRIC") || word_spells(t_, i, "ASYMMETRIC")) {
      symmetric = word_spells(t_, i, "SYMMETRIC");
      ++i;
    }
    const std::optional<Operand> low = constant_at(i, e);
    if (!low || !word_spells(t_, low->end, "AND")) return unknown();
    const std::optional<Operand> high = constant_at(low->end + 1, e);
    if (!high || high->end != e) return unknown();
    const auto whole = [](const Operand& o) { return o.number && o.whole && std::fabs(*o.number) < kPlainBound; };
    if (!whole(*low) || !whole(*high)) {
      // Bounds not read as numbers: a range that may stretch over every
      // value, or (NOT) every value but an empty range.
      if (negated || low->prefixed || high->prefixed || low->endless || high->endless ||
          (low->text && past_every_time(*low->text, true)) || (high->text && past_every_time(*high->text, false)) ||
          (low->number && !whole(*low)) ||
          (high->number && !whole(*high)) || (low->text && low->text->empty())) {
        return unknown();
      }
      return rows_of(column, Atom::Shape::open);
    }
    double lo = *low->number;
    double hi = *high->number;
    if (symmetric && lo > hi) std::swap(lo, hi);
    Atom a;
    a.key = column.key;
    a.floor = column.floor;
    a.shape = Atom::Shape::numbers;
    if (!negated) {
      if (lo > hi) return constant(false);
      a.intervals = {{lo, false, hi, false}};
    } else {
      if (lo > hi) return unknown();
      a.intervals = {{-kInf, true, lo, true}, {hi, true, kInf, true}};
    }
    return rows(std::move(a));
  }

  const Tokens& t_;
  std::size_t begin_;
  std::string_view end_word_;
  bool self_join_ = false;
  std::vector<std::string_view> target_names_;
  std::vector<std::string_view> source_names_;
  std::string_view table_;
  std::vector<std::string_view> single_table_;
  int depth_ = 0;
  static constexpr int kMaxDepth = 64;
};

// The table a DELETE or UPDATE at `verb` changes, as the tokens of its
// (qualified) name; none where it is written another way.
std::optional<std::pair<std::size_t, std::size_t>> changed_table(const Tokens& t, std::size_t verb) {
  if (verb >= t.size()) return std::nullopt;
  std::size_t j = verb + 1;
  const auto skip = [&](std::initializer_list<std::string_view> words) {
    for (bool again = true; again;) {
      again = false;
      for (std::string_view w : words) {
        if (word_spells(t, j, w)) {
          ++j;
          again = true;
        }
      }
    }
  };
  const auto part = [&](std::size_t n) {
    return n < t.size() && (t.kind(n) == TokenKind::word || t.kind(n) == TokenKind::quoted_ident);
  };
  if (word_spells(t, verb, "DELETE")) {
    skip({"LOW_PRIORITY", "QUICK", "IGNORE"});
    if (word_spells(t, j, "FROM")) {
      ++j;
    } else {
      // MySQL's DELETE t[.*] [, u[.*]] FROM ...: the first table it empties.
      if (!part(j)) return std::nullopt;
      std::size_t k = j + 1;
      while (t.symbol(k, '.') && part(k + 1)) k += 2;
      if (t.symbol(k, '.') && t.symbol(k + 1, '*')) k += 2;
      if (!word_spells(t, k, "FROM") && !t.symbol(k, ',')) return std::nullopt;
    }
  } else if (!word_spells(t, verb, "UPDATE")) {
    return std::nullopt;
  } else {
    skip({"LOW_PRIORITY", "IGNORE"});
    if (word_spells(t, j, "OR")) j += 2;
  }
  skip({"ONLY"});
  if (!part(j)) return std::nullopt;
  const std::size_t begin = j++;
  while (t.symbol(j, '.') && part(j + 1)) j += 2;
  return std::pair{begin, j};
}

std::string_view bare_name(const Tokens& t, std::size_t i);
std::optional<std::size_t> past_name(const Tokens& t, std::size_t i);

// Whether a word of [b, e) names the table whose name ends at `name`:
// the table joined to itself, or read by the source of its change.
bool names_table(const Tokens& t, std::size_t b, std::size_t e, std::size_t name) {
  const std::string_view table = bare_name(t, name);
  for (std::size_t k = b; k < e && k < t.size(); ++k) {
    if ((t.kind(k) == TokenKind::word || t.kind(k) == TokenKind::quoted_ident) &&
        same_ignoring_case(bare_name(t, k), table)) {
      return true;
    }
  }
  return false;
}

bool names_one_of(const Tokens& t, std::size_t m, const std::vector<std::string_view>& names) {
  return std::any_of(names.begin(), names.end(), [&](std::string_view name) {
    return same_ignoring_case(bare_name(t, m), name) || same_ignoring_case(t.text(m), name);
  });
}

// [b, e) as q.c = r.d (each name may have more parts before it): the
// positions of q and r.
std::optional<std::pair<std::size_t, std::size_t>> equal_columns(const Tokens& t, std::size_t b, std::size_t e) {
  const auto part = [&](std::size_t n) {
    return n < e && (t.kind(n) == TokenKind::word || t.kind(n) == TokenKind::quoted_ident);
  };
  const auto column = [&](std::size_t k) -> std::optional<std::pair<std::size_t, std::size_t>> {
    if (!part(k)) return std::nullopt;
    std::size_t last = k;
    std::size_t qualifier = e;
    while (t.symbol(last + 1, '.') && part(last + 2)) {
      qualifier = last;
      last += 2;
    }
    if (qualifier == e) return std::nullopt;
    return std::pair{qualifier, last + 1};
  };
  const auto left = column(b);
  if (!left || !t.symbol(left->second, '=') || t.symbol(left->second + 1, '=')) return std::nullopt;
  const auto right = column(left->second + 1);
  if (!right || right->second != e) return std::nullopt;
  return std::pair{left->first, right->first};
}

// Whether the ON at `on` (its condition ends before `stop`, a JOIN or a
// clause of its own level) ties the table of `names` to another: an
// equality of a column of each, not undone by an OR. One that compares
// the table with itself ties nothing.
bool on_ties(const Tokens& t, std::size_t on, std::size_t stop, const std::vector<std::string_view>& names) {
  static constexpr std::string_view kEnds[] = {"JOIN", "ON", "INNER", "LEFT", "RIGHT", "FULL", "CROSS", "NATURAL",
                                               "STRAIGHT_JOIN", "WHERE", "SET", "ORDER", "LIMIT", "RETURNING",
                                               "USING"};
  int depth = 0;
  std::size_t start = on + 1;
  bool tied = false;
  for (std::size_t n = on + 1; n <= stop && n <= t.size(); ++n) {
    const bool end = n == stop || n == t.size() ||
                     (depth == 0 && (t.symbol(n, ',') || t.kind(n) == TokenKind::semicolon ||
                                     std::any_of(std::begin(kEnds), std::end(kEnds),
                                                 [&](std::string_view w) { return word_spells(t, n, w); })));
    if (!end) {
      depth += paren_delta(t, n);
      if (depth < 0) break;
      if (depth != 0) continue;
      if (word_spells(t, n, "OR") || word_spells(t, n, "XOR") || (t.symbol(n, '|') && t.symbol(n + 1, '|'))) {
        return false;
      }
      if (!word_spells(t, n, "AND")) continue;
    }
    if (const auto sides = equal_columns(t, start, n)) {
      tied = tied || names_one_of(t, sides->first, names) != names_one_of(t, sides->second, names);
    }
    if (end) break;
    start = n + 1;
  }
  return tied;
}

// t [INNER] JOIN o USING (id), the USING at `n`: ties t, of `names`, to o.
bool join_using_ties(const Tokens& t, std::size_t n, const std::vector<std::string_view>& names) {
  if (!word_spells(t, n, "USING") || n + 1 >= t.size() || t.kind(n + 1) != TokenKind::open_paren || n < 3) {
    return false;
  }
  const auto part = [&](std::size_t k) {
    return k < t.size() && (t.kind(k) == TokenKind::word || t.kind(k) == TokenKind::quoted_ident);
  };
  const auto joins = [&](std::size_t k) { return word_spells(t, k, "JOIN") || word_spells(t, k, "STRAIGHT_JOIN"); };
  // Back over the joined table's alias and its name's parts.
  std::size_t p = n - 1;
  if (!part(p)) return false;
  if (p >= 2 && word_spells(t, p - 1, "AS")) {
    p -= 2;
  } else if (p >= 1 && part(p - 1) && !joins(p - 1)) {
    p -= 1;
  }
  while (p >= 2 && t.symbol(p - 1, '.') && part(p - 2)) p -= 2;
  if (p < 2 || !joins(p - 1)) return false;
  std::size_t left = p - 2;
  if (word_spells(t, p - 1, "JOIN") && left > 0 && word_spells(t, left, "INNER")) --left;
  if (word_spells(t, left, "LEFT") || word_spells(t, left, "RIGHT") || word_spells(t, left, "FULL") ||
      word_spells(t, left, "OUTER") || word_spells(t, left, "NATURAL") || word_spells(t, left, "CROSS")) {
    return false;
  }
  // The table before the join, by its name or alias.
  return names_one_of(t, left, names);
}

std::string name_key(std::string_view written);

// The tables a multi-table DELETE or UPDATE lists before `end`, each as
// its table's bare name and the name (alias or table) that stands for it,
// both folded to lower case.
struct JoinedNames {
  std::vector<std::pair<std::string, std::string>> items;
  // The table a name stands for: its alias's table, else the name itself.
  std::string table_of(std::string_view name) const {
    std::string key = name_key(name);
    for (const auto& [table, alias] : items) {
      if (alias == key) return table;
    }
    return key;
  }
};

bool is_join_word(const Tokens& t, std::size_t k) {
  static constexpr std::string_view kWords[] = {"ON",    "USING", "JOIN",  "INNER", "LEFT",  "RIGHT",
                                                "CROSS", "NATURAL", "STRAIGHT_JOIN", "SET", "WHERE", "FROM",
                                                "ORDER", "LIMIT", "FULL",  "OUTER", "AS"};
  return t.kind(k) == TokenKind::word &&
         std::any_of(std::begin(kWords), std::end(kWords), [&](std::string_view w) { return word_spells(t, k, w); });
}

JoinedNames joined_names(const Tokens& t, std::size_t verb, std::size_t end) {
  JoinedNames joined;
  // Where the tables read are listed: a DELETE's after its USING (not a
  // join's column list) or else after its FROM; an UPDATE's after the verb.
  std::size_t begin = verb + 1;
  if (word_spells(t, verb, "DELETE")) {
    std::size_t from = 0;
    std::size_t using_at = 0;
    int level = 0;
    for (std::size_t k = verb + 1; k < end && k < t.size(); ++k) {
      level += paren_delta(t, k);
      if (level != 0) continue;
      if (from == 0 && word_spells(t, k, "FROM")) from = k;
      if (using_at == 0 && word_spells(t, k, "USING") && t.kind(k + 1) != TokenKind::open_paren) using_at = k;
    }
    if (from == 0) return joined;
    begin = (using_at != 0 ? using_at : from) + 1;
  }
  int depth = 0;
  for (std::size_t k = begin; k < end && k < t.size(); ++k) {
    depth += paren_delta(t, k);
    if (depth != 0 || (t.kind(k) != TokenKind::word && t.kind(k) != TokenKind::quoted_ident) || is_join_word(t, k)) {
      continue;
    }
    const bool listed = k == begin || word_spells(t, k - 1, "FROM") || word_spells(t, k - 1, "JOIN") ||
                        word_spells(t, k - 1, "STRAIGHT_JOIN") || word_spells(t, k - 1, "USING") ||
                        word_spells(t, k - 1, "LOW_PRIORITY") || word_spells(t, k - 1, "IGNORE") ||
                        word_spells(t, k - 1, "QUICK") || t.symbol(k - 1, ',');
    if (!listed) continue;
    const std::optional<std::size_t> name_end = past_name(t, k);
    if (!name_end) continue;
    // A column list's name (USING (id)) or a target named before FROM is
    // read as a table of no alias.
    std::size_t alias = *name_end;
    if (word_spells(t, alias, "AS")) ++alias;
    const std::string table = name_key(bare_name(t, *name_end - 1));
    const bool aliased = alias < end && (t.kind(alias) == TokenKind::word || t.kind(alias) == TokenKind::quoted_ident) &&
                         !is_join_word(t, alias);
    joined.items.emplace_back(table, aliased ? name_key(bare_name(t, alias)) : table);
    k = aliased ? alias : *name_end - 1;
  }
  return joined;
}

// Whether an inner join of a MySQL or MariaDB multi-table DELETE or UPDATE
// (at `verb`) ties the changed table's rows to another table's, so that
// only the rows that meet one go: an ON equality of a column of each, or
// offset (a.id = b.id + 1) where the other is the table itself; a USING
// or NATURAL join with another table. An outer or cross join, a comma
// join, an OR, or a table tied to itself column for column ties nothing.
bool join_ties_rows(const Tokens& t, std::size_t verb) {
  const auto table = changed_table(t, verb);
  if (!table) return false;
  const bool update = word_spells(t, verb, "UPDATE");
  std::size_t end = t.size();
  int depth = 0;
  for (std::size_t k = verb + 1; k < t.size(); ++k) {
    depth += paren_delta(t, k);
    if (depth != 0) continue;
    if (word_spells(t, k, "WHERE") || word_spells(t, k, "ORDER") || word_spells(t, k, "LIMIT") ||
        (update && word_spells(t, k, "SET"))) {
      end = k;
      break;
    }
    if (word_spells(t, k, "LEFT") || word_spells(t, k, "RIGHT") || word_spells(t, k, "FULL") ||
        word_spells(t, k, "OUTER") || word_spells(t, k, "CROSS")) {
      return false;
    }
  }
  const JoinedNames joined = joined_names(t, verb, end);
  const std::string target = name_key(bare_name(t, table->second - 1));
  const std::string real = joined.table_of(target);
  // The names that stand for the changed table's rows.
  std::vector<std::string> own = {target};
  if (target == real) {
    // The table named by itself: its alias, where it has one.
    for (const auto& [name, alias] : joined.items) {
      if (name == real && alias != real) own.push_back(alias);
    }
    if (std::count_if(joined.items.begin(), joined.items.end(), [&](const auto& i) { return i.first == real; }) > 1) {
      own = {target};
    }
  }
  const auto is_own = [&](std::string_view name) {
    return std::find(own.begin(), own.end(), name_key(name)) != own.end();
  };
  // q.c as written at k: its qualifier and column, folded; none otherwise.
  const auto column_at = [&](std::size_t k, std::size_t e) -> std::optional<std::pair<std::string, std::string>> {
    if (k + 2 >= e || !t.symbol(k + 1, '.')) return std::nullopt;
    std::size_t last = k + 2;
    std::size_t qualifier = k;
    while (last + 2 < e && t.symbol(last + 1, '.')) {
      qualifier = last;
      last += 2;
    }
    if (t.kind(last) != TokenKind::word && t.kind(last) != TokenKind::quoted_ident) return std::nullopt;
    return std::pair{name_key(bare_name(t, qualifier)), name_key(bare_name(t, last))};
  };
  // [b, e) as q.c = r.d, either side maybe offset by + or - a number.
  const auto conjunct_ties = [&](std::size_t b, std::size_t e) {
    std::size_t eq = b;
    while (eq < e && !t.symbol(eq, '=')) ++eq;
    if (eq >= e) return false;
    const auto side = [&](std::size_t from, std::size_t to, bool& offset) -> std::optional<std::pair<std::string, std::string>> {
      std::size_t stop = to;
      if (to >= from + 2 && (t.symbol(to - 2, '+') || t.symbol(to - 2, '-')) && t.kind(to - 1) == TokenKind::number) {
        offset = t.text(to - 1).find_first_not_of("0.") != std::string_view::npos;
        stop = to - 2;
      }
      const auto column = column_at(from, stop);
      std::size_t last = from;
      while (last + 2 < stop && t.symbol(last + 1, '.')) last += 2;
      if (!column || last + 1 != stop) return std::nullopt;
      return column;
    };
    bool offset = false;
    const auto left = side(b, eq, offset);
    const auto right = side(eq + 1, e, offset);
    if (!left || !right) return false;
    const bool left_own = is_own(left->first);
    const bool right_own = is_own(right->first);
    if (left_own == right_own) return false;
    const std::string& other = left_own ? right->first : left->first;
    return joined.table_of(other) != real || left->second != right->second || offset;
  };
  depth = 0;
  for (std::size_t k = verb + 1; k < end; ++k) {
    depth += paren_delta(t, k);
    if (depth != 0) continue;
    if (word_spells(t, k, "ON")) {
      // Its conjuncts, up to the next join or the end.
      bool tied = false;
      std::size_t start = k + 1;
      int level = 0;
      for (std::size_t n = k + 1; n <= end; ++n) {
        const bool stop = n == end || (level == 0 && (t.symbol(n, ',') || word_spells(t, n, "JOIN") ||
                                                       word_spells(t, n, "STRAIGHT_JOIN") ||
                                                       word_spells(t, n, "INNER") || word_spells(t, n, "NATURAL")));
        if (!stop) {
          level += paren_delta(t, n);
          if (level != 0) continue;
          if (word_spells(t, n, "OR") || word_spells(t, n, "XOR") || (t.symbol(n, '|') && t.symbol(n + 1, '|'))) {
            tied = false;
            break;
          }
          if (!word_spells(t, n, "AND") && !(t.symbol(n, '&') && t.symbol(n + 1, '&'))) continue;
        }
        tied = tied || conjunct_ties(start, n);
        if (stop) break;
        start = t.symbol(n, '&') ? n + 2 : n + 1;
      }
      if (tied) return true;
    }
    if (word_spells(t, k, "USING") && t.kind(k + 1) == TokenKind::open_paren && k > 0) {
      // The joined table before USING: by its alias or name.
      const std::string joined_table = joined.table_of(bare_name(t, k - 1));
      if (joined_table != real && join_using_ties(t, k, {bare_name(t, table->second - 1)})) return true;
      std::vector<std::string_view> names;
      for (const std::string& n : own) names.push_back(n);
      if (joined_table != real && join_using_ties(t, k, names)) return true;
    }
    if (word_spells(t, k, "NATURAL")) {
      std::size_t j = k + 1;
      if (word_spells(t, j, "INNER")) ++j;
      const std::optional<std::size_t> e = word_spells(t, j, "JOIN") ? past_name(t, j + 1) : std::nullopt;
      if (e && name_key(bare_name(t, *e - 1)) != real) return true;
    }
  }
  return false;
}

// Whether the WHERE at `where` filters: it holds for no row, or it is seen
// to pick rows. One that holds for every row, or that is not seen to pick
// any, leaves the statement taking every row as without one.
// `verb`, when given, is the DELETE or UPDATE the WHERE filters.
bool where_filters(const Tokens& t, std::size_t where,
                   std::size_t verb = std::numeric_limits<std::size_t>::max()) {
  const std::size_t i = where + 1;
  if (i >= t.size()) return false;
  const TokenKind kind = t.kind(i);
  const auto table = changed_table(t, verb);
  if (kind == TokenKind::number || kind == TokenKind::string_lit || kind == TokenKind::word ||
      kind == TokenKind::quoted_ident || kind == TokenKind::open_paren || t.symbol(i, '-') || t.symbol(i, '+')) {
    ConstantCondition condition(t, i);
    if (table) condition.set_target(table->first, table->second);
    const Truth truth = condition.read_clause();
    if (truth == Truth::no) return true;
    if (truth == Truth::yes) return false;
  }
  SelectiveCondition picks(t, i);
  if (table && table->second > table->first) {
    picks.set_table(t.script.substr(t.list[table->first].start,
                                    t.list[table->second - 1].end - t.list[table->first].start));
  }
  // MySQL's DELETE t FROM t, o names the table it empties before the
  // tables it reads, where it stands again: that is not the table joined
  // to itself.
  std::size_t reads_from = table ? table->second : 0;
  if (table && word_spells(t, verb, "DELETE")) {
    bool listed = true;
    for (std::size_t n = verb + 1; n < table->first; ++n) listed = listed && !word_spells(t, n, "FROM");
    std::size_t from = table->second;
    while (listed && from < where && !word_spells(t, from, "FROM")) ++from;
    for (std::size_t n = from + 1; listed && n < where; ++n) {
      if (same_ignoring_case(bare_name(t, n), bare_name(t, table->second - 1))) {
        reads_from = n + 1;
        break;
      }
    }
  }
  // DELETE ... USING or UPDATE ... FROM the same table again, or a form
  // whose table is not read here. An UPDATE's SET names no table it reads.
  bool self_join = !table;
  int level = 0;
  for (std::size_t n = reads_from; table && !self_join && n < where; ++n) {
    if (level == 0 && word_spells(t, verb, "UPDATE") && word_spells(t, n, "SET")) {
      while (n + 1 < where && !(level == 0 && word_spells(t, n + 1, "FROM"))) level += paren_delta(t, ++n);
      continue;
    }
    level += paren_delta(t, n);
    self_join = names_table(t, n, n + 1, table->second - 1);
  }
  // MySQL's DELETE a FROM t a, t b or UPDATE t a, t b: the table listed
  // twice under two aliases is joined to itself.
  if (table && !self_join && t.logic_pipes) {
    const JoinedNames joined = joined_names(t, verb, where);
    const std::string_view target = bare_name(t, table->second - 1);
    const std::string real = joined.table_of(target);
    self_join = std::count_if(joined.items.begin(), joined.items.end(),
                              [&](const auto& item) { return item.first == real; }) >= 2;
  }
  picks.set_self_join(self_join);
  if (table) {
    // The table and its alias, with nothing else joined before the WHERE.
    std::size_t k = table->second;
    if (word_spells(t, k, "AS")) ++k;
    std::vector<std::string_view> names = {t.text(table->second - 1)};
    if (k < where && (t.kind(k) == TokenKind::word || t.kind(k) == TokenKind::quoted_ident) &&
        !word_spells(t, k, "SET") && !word_spells(t, k, "WHERE") && !word_spells(t, k, "USING") &&
        !word_spells(t, k, "FROM")) {
      names.push_back(t.text(k));
    }
    bool joined = false;
    // The names of what DELETE ... USING or UPDATE ... FROM joins, other
    // than the changed table's, where no ON ties them to it.
    std::vector<std::string_view> sources;
    bool tied = false;
    // MySQL's UPDATE t, o SET ...: the commas before SET join tables.
    bool past_set = false;
    int depth = 0;
    for (std::size_t n = table->second; n < where; ++n) {
      past_set = past_set || (depth == 0 && word_spells(t, n, "SET"));
      joined = joined || word_spells(t, n, "USING") || word_spells(t, n, "FROM") || word_spells(t, n, "JOIN") ||
               word_spells(t, n, "STRAIGHT_JOIN") ||
               (t.symbol(n, ',') && (word_spells(t, verb, "DELETE") || (depth == 0 && !past_set)));
      depth += paren_delta(t, n);
      if (!joined || depth != 0 || (t.kind(n) != TokenKind::word && t.kind(n) != TokenKind::quoted_ident)) continue;
      static constexpr std::string_view kJoinWords[] = {"USING", "FROM", "AS", "ONLY", "LATERAL", "JOIN",
                                                        "INNER", "CROSS", "LEFT", "RIGHT", "FULL", "OUTER",
                                                        "NATURAL", "STRAIGHT_JOIN"};
      // An ON ties the changed table to what is joined only when it names
      // it (MariaDB's DELETE t FROM t JOIN o ON t.id = o.id); one between
      // two joined tables leaves every row of it.
      if (word_spells(t, n, "ON")) tied = tied || on_ties(t, n, where, names);
      // t JOIN o USING (id) ties them; DELETE ... USING (SELECT ...) s does not.
      tied = tied || join_using_ties(t, n, names);
      // t NATURAL JOIN o ties t to o by the columns they share.
      if (word_spells(t, n, "NATURAL")) {
        std::size_t joined = n + 1;
        if (word_spells(t, joined, "INNER")) ++joined;
        const std::optional<std::size_t> end = word_spells(t, joined, "JOIN") ? past_name(t, joined + 1) : std::nullopt;
        tied = tied || (end && !same_ignoring_case(bare_name(t, *end - 1), bare_name(t, table->second - 1)));
      }
      if (std::any_of(std::begin(kJoinWords), std::end(kJoinWords),
                      [&](std::string_view w) { return word_spells(t, n, w); }) ||
          same_ignoring_case(bare_name(t, n), bare_name(t, table->second - 1)) ||
          (names.size() > 1 && same_ignoring_case(t.text(n), names[1]))) {
        continue;
      }
      // A schema's name before its table's is no table joined; nor is the
      // table MariaDB's DELETE a FROM t a names by its alias.
      if (t.symbol(n + 1, '.')) continue;
      const std::size_t alias = word_spells(t, n + 1, "AS") ? n + 2 : n + 1;
      if (alias < where && (t.kind(alias) == TokenKind::word || t.kind(alias) == TokenKind::quoted_ident) &&
          same_ignoring_case(bare_name(t, alias), bare_name(t, table->second - 1))) {
        continue;
      }
      sources.push_back(bare_name(t, n));
    }
    if (!joined) picks.set_single_table(std::move(names));
    if (joined && !tied) picks.set_source_names(std::move(sources));
  }
  return picks.selective();
}

// A ClickHouse mutation (ALTER TABLE t DELETE / UPDATE ... WHERE) whose
// WHERE holds for every row, or that has none: the DELETE or UPDATE at the
// start of one of the ALTER's commands, which follow the table's name (and
// ON CLUSTER) and each comma at the top level. A DELETE anywhere else (a
// time-to-live action) is no mutation.
std::optional<std::size_t> clickhouse_unfiltered_mutation(const Tokens& t) {
  if (!word_spells(t, 1, "TABLE")) return std::nullopt;
  std::size_t i = 2;
  const auto name_part = [&](std::size_t n) {
    return n < t.size() && (t.kind(n) == TokenKind::word || t.kind(n) == TokenKind::quoted_ident ||
                            t.kind(n) == TokenKind::string_lit);
  };
  if (word_spells(t, i, "IF") && word_spells(t, i + 1, "EXISTS")) i += 2;
  if (!name_part(i)) return std::nullopt;
  ++i;
  while (t.symbol(i, '.') && name_part(i + 1)) i += 2;
  if (word_spells(t, i, "ON") && word_spells(t, i + 1, "CLUSTER") && name_part(i + 2)) i += 3;
  // Whether the command starting at `verb` has a WHERE that filters, before
  // the next command (ClickHouse asks for one; without it nothing filters).
  const auto filtered = [&](std::size_t verb) {
    int depth = 0;
    for (std::size_t j = verb + 1; j < t.size(); ++j) {
      depth += paren_delta(t, j);
      if (depth != 0) continue;
      if (t.symbol(j, ',') && (word_spells(t, j + 1, "DELETE") || word_spells(t, j + 1, "UPDATE")))
        return false;
      if (word_spells(t, j, "WHERE")) return where_filters(t, j);
    }
    return false;
  };
  int depth = 0;
  for (std::size_t start = i; start < t.size(); ++start) {
    if (start > i) {
      depth += paren_delta(t, start - 1);
      if (depth != 0 || !t.symbol(start - 1, ',')) continue;
    }
    if ((word_spells(t, start, "DELETE") || word_spells(t, start, "UPDATE")) && !filtered(start))
      return start;
  }
  return std::nullopt;
}

// A name of words or quoted names joined by "." from `i`: the position past
// it, or none.
std::optional<std::size_t> past_name(const Tokens& t, std::size_t i) {
  const auto part = [&](std::size_t n) {
    return n < t.size() && (t.kind(n) == TokenKind::word || t.kind(n) == TokenKind::quoted_ident);
  };
  if (!part(i)) return std::nullopt;
  ++i;
  while (t.symbol(i, '.') && part(i + 1)) i += 2;
  return i;
}

// A name as the server compares it: quotes removed, case ignored.
std::string_view bare_name(const Tokens& t, std::size_t i) {
  const std::string_view text = t.text(i);
  if (t.kind(i) == TokenKind::quoted_ident && text.size() >= 2) return text.substr(1, text.size() - 2);
  return text;
}

// CREATE OR REPLACE [TRANSIENT] TABLE: a table of that name is dropped
// first, with its rows.
bool replaces_table(const Tokens& t) {
  std::size_t i = 1;
  if (!word_spells(t, i, "OR") || !word_spells(t, i + 1, "REPLACE")) return false;
  i += 2;
  if (word_spells(t, i, "TRANSIENT")) ++i;
  // MariaDB keeps a sequence in a table: replacing one drops a table of
  // that name, or restarts the sequence.
  return word_spells(t, i, "TABLE") || word_spells(t, i, "SEQUENCE");
}

// ALTER TABLE ... TRUNCATE PARTITION: the partitions' rows go.
bool truncates_partition(const Tokens& t) {
  int depth = 0;
  for (std::size_t i = 1; i + 1 < t.size(); ++i) {
    depth += paren_delta(t, i);
    if (depth == 0 && word_spells(t, i, "TRUNCATE") && word_spells(t, i + 1, "PARTITION")) return true;
  }
  return false;
}

// ALTER IGNORE TABLE: the rows the rebuilt table cannot hold (those that
// repeat a new unique key, fit no partition, or fail a new type) are
// deleted instead of failing the statement. Only commands that never make
// a row fail (a plain index, a column, a name or a comment) keep them all.
bool alter_ignore_drops_rows(const Tokens& t) {
  std::size_t i = 1;
  if (word_spells(t, i, "ONLINE")) ++i;
  if (!word_spells(t, i, "IGNORE")) return false;
  if (!word_spells(t, i + 1, "TABLE")) return true;
  const std::optional<std::size_t> name_end = past_name(t, i + 2);
  if (!name_end) return true;
  bool command_start = true;
  int depth = 0;
  for (std::size_t k = *name_end; k < t.size(); ++k) {
    if (depth == 0 && t.kind(k) == TokenKind::semicolon) break;
    if (command_start) {
      command_start = false;
      if (word_spells(t, k, "ADD")) {
        std::size_t n = k + 1;
        for (std::string_view w : {"UNIQUE", "PRIMARY", "CONSTRAINT", "PARTITION", "CHECK", "FOREIGN", "PERIOD",
                                   "SYSTEM"}) {
          if (word_spells(t, n, w)) return true;
        }
      } else if (!word_spells(t, k, "RENAME") && !word_spells(t, k, "COMMENT") && !word_spells(t, k, "ALGORITHM") &&
                 !word_spells(t, k, "LOCK") && !word_spells(t, k, "DROP")) {
        return true;
      }
    }
    depth += paren_delta(t, k);
    if (depth == 0 && t.symbol(k, ',')) command_start = true;
  }
  return false;
}

// An engine that keeps every row it is given. Another one (BLACKHOLE keeps
// none, FEDERATED and CONNECT keep them elsewhere, MEMORY loses them on a
// restart) given to a table with rows is asked about.
bool engine_keeps_rows(std::string_view engine) {
  for (std::string_view e : {"INNODB", "MYISAM", "ARIA", "ARCHIVE", "ROCKSDB", "COLUMNSTORE", "TOKUDB", "XTRADB"}) {
    if (iequals(engine, e)) return true;
  }
  return false;
}

// ALTER TABLE ... ENGINE [=] x with an engine not known to keep the rows,
// or ... EXCHANGE PARTITION p WITH TABLE u: the table's rows go elsewhere.
bool alter_moves_rows_out(const Tokens& t) {
  int depth = 0;
  for (std::size_t i = 1; i + 1 < t.size(); ++i) {
    depth += paren_delta(t, i);
    if (depth != 0) continue;
    if (word_spells(t, i, "EXCHANGE") && word_spells(t, i + 1, "PARTITION")) return true;
    if (!word_spells(t, i, "ENGINE")) continue;
    std::size_t k = i + 1;
    if (t.symbol(k, '=')) ++k;
    if (k >= t.size()) return true;
    std::string_view engine = bare_name(t, k);
    if (t.kind(k) == TokenKind::string_lit && engine.size() >= 2) engine = engine.substr(1, engine.size() - 2);
    if (!engine_keeps_rows(engine)) return true;
  }
  return false;
}

// lo_unlink of anything but a literal object id: called over a query, it
// removes every large object the query reads.
bool unlinks_objects_by_query(const Tokens& t) {
  for (std::size_t i = 0; i + 1 < t.size(); ++i) {
    if (!word_spells(t, i, "LO_UNLINK") || t.kind(i + 1) != TokenKind::open_paren) continue;
    std::size_t k = i + 2;
    while (k < t.size() && (t.symbol(k, '+') || t.kind(k) == TokenKind::open_paren)) ++k;
    if (k >= t.size() || t.kind(k) != TokenKind::number) return true;
    ++k;
    if (t.symbol(k, ':') && t.symbol(k + 1, ':')) k = k + 3;
    while (k < t.size() && t.kind(k) == TokenKind::close_paren) ++k;
    if (k < t.size() && (t.kind(k) != TokenKind::semicolon && !t.symbol(k, ',') && !word_spells(t, k, "AS") &&
                         t.kind(k) != TokenKind::word)) {
      return true;
    }
    // lo_unlink(1) FROM ...: one object, whatever the query.
  }
  return false;
}

// ALTER TABLE ... DISCARD [PARTITION ...] TABLESPACE: the data file goes.
bool discards_tablespace(const Tokens& t) {
  int depth = 0;
  bool discard = false;
  for (std::size_t i = 1; i < t.size(); ++i) {
    depth += paren_delta(t, i);
    if (depth != 0) continue;
    if (word_spells(t, i, "DISCARD")) discard = true;
    if (t.symbol(i, ',')) discard = false;
    if (discard && word_spells(t, i, "TABLESPACE")) return true;
  }
  return false;
}

// Whether [b, e) is the column itself or a plain cast of it (c, (c),
// c::int, CAST(c AS int)): the value converted, not replaced.
bool keeps_column(const Tokens& t, std::size_t b, std::size_t e, std::string_view column, int depth) {
  if (depth > 8 || b >= e) return false;
  if (t.kind(b) == TokenKind::open_paren && t.kind(e - 1) == TokenKind::close_paren) {
    int level = 0;
    bool whole = true;
    for (std::size_t k = b; k + 1 < e; ++k) {
      level += paren_delta(t, k);
      if (level == 0) whole = false;
    }
    if (whole) return keeps_column(t, b + 1, e - 1, column, depth + 1);
  }
  // The type of a cast: words, a size, [].
  const auto type_from = [&](std::size_t k, std::size_t stop) {
    if (k >= stop || t.kind(k) != TokenKind::word) return false;
    for (; k < stop; ++k) {
      const TokenKind kind = t.kind(k);
      if (kind != TokenKind::word && kind != TokenKind::quoted_ident && kind != TokenKind::number &&
          kind != TokenKind::open_paren && kind != TokenKind::close_paren && !t.symbol(k, ',') &&
          !t.symbol(k, '[') && !t.symbol(k, ']') && !t.symbol(k, '.')) {
        return false;
      }
    }
    return true;
  };
  // to_json(c) and to_jsonb(c) hold the value as JSON; ARRAY[c] as the
  // one element of an array.
  if ((word_spells(t, b, "TO_JSON") || word_spells(t, b, "TO_JSONB")) && b + 1 < e &&
      t.kind(b + 1) == TokenKind::open_paren && t.kind(e - 1) == TokenKind::close_paren) {
    int level = 0;
    for (std::size_t k = b + 1; k + 1 < e; ++k) {
      level += paren_delta(t, k);
      if (level == 0) return false;
    }
    return keeps_column(t, b + 2, e - 1, column, depth + 1);
  }
  if (word_spells(t, b, "ARRAY") && t.symbol(b + 1, '[') && t.symbol(e - 1, ']')) {
    int level = 0;
    for (std::size_t k = b + 2; k + 1 < e; ++k) {
      if (t.symbol(k, '[')) ++level;
      if (t.symbol(k, ']')) --level;
      level += paren_delta(t, k);
      if (level == 0 && t.symbol(k, ',')) return false;
    }
    return keeps_column(t, b + 2, e - 1, column, depth + 1);
  }
  if (word_spells(t, b, "CAST") && b + 1 < e && t.kind(b + 1) == TokenKind::open_paren &&
      t.kind(e - 1) == TokenKind::close_paren) {
    int level = 0;
    for (std::size_t k = b + 2; k + 1 < e; ++k) {
      level += paren_delta(t, k);
      if (level == 0 && word_spells(t, k, "AS")) {
        return keeps_column(t, b + 2, k, column, depth + 1) && type_from(k + 1, e - 1);
      }
    }
    return false;
  }
  // c AT TIME ZONE 'zone' gives the same instant in another form.
  if (e - b == 5 && word_spells(t, b + 1, "AT") && word_spells(t, b + 2, "TIME") && word_spells(t, b + 3, "ZONE") &&
      t.kind(b + 4) == TokenKind::string_lit) {
    return keeps_column(t, b, b + 1, column, depth + 1);
  }
  // The last "::" at this level: what stands before it is cast.
  int level = 0;
  for (std::size_t k = e; k-- > b + 1;) {
    level += paren_delta(t, k);
    if (level == 0 && t.symbol(k, ':') && t.symbol(k - 1, ':') && t.list[k - 1].end == t.list[k].start) {
      return type_from(k + 1, e) && keeps_column(t, b, k - 1, column, depth + 1);
    }
  }
  if (e - b != 1 || (t.kind(b) != TokenKind::word && t.kind(b) != TokenKind::quoted_ident)) return false;
  return same_ignoring_case(bare_name(t, b), column);
}

// A type as written at `k` (character varying(20), numeric(10, 2)): its
// words, one spelling of each, and the sizes after them.
struct SizedType {
  std::string base;
  std::vector<std::string_view> sizes;
};
SizedType sized_type_at(const Tokens& t, std::size_t k, std::size_t e) {
  SizedType type;
  for (; k < e && t.kind(k) == TokenKind::word; ++k) {
    if (!type.base.empty()) type.base += ' ';
    type.base += sql_text::ascii_upper(t.text(k));
  }
  if (type.base == "CHARACTER VARYING" || type.base == "CHAR VARYING") type.base = "VARCHAR";
  if (type.base == "CHARACTER" || type.base == "BPCHAR") type.base = "CHAR";
  if (type.base == "DECIMAL") type.base = "NUMERIC";
  if (k < e && t.kind(k) == TokenKind::open_paren) {
    for (++k; k < e && t.kind(k) != TokenKind::close_paren; ++k) {
      if (t.kind(k) == TokenKind::number) type.sizes.push_back(t.text(k));
    }
  }
  return type;
}

// Whether [b, e), a type change's USING to the type at [type_b, type_e),
// casts to a size that cuts what the new type keeps (USING v::varchar(3)
// of a text column): the values are cut, not converted. A cast to a sized
// string or bit type cuts even at the new type's own size, where the
// change without it refuses a longer value.
bool casts_to_a_smaller_size(const Tokens& t, std::size_t b, std::size_t e, std::size_t type_b, std::size_t type_e,
                             const std::optional<std::pair<std::string, double>>& present = std::nullopt) {
  const SizedType target = sized_type_at(t, type_b, type_e);
  const auto cuts_at_its_size = [](const std::string& base) {
    return base == "VARCHAR" || base == "CHAR" || base == "BIT" || base == "BIT VARYING" || base == "VARBIT" ||
           base == "NCHAR" || base == "NVARCHAR";
  };
  for (std::size_t j = b; j < e; ++j) {
    std::size_t at = 0;
    if (j + 1 < e && t.symbol(j, ':') && t.symbol(j + 1, ':') && t.list[j].end == t.list[j + 1].start) at = j + 2;
    if (word_spells(t, j, "AS")) at = j + 1;
    if (at == 0) continue;
    const SizedType cast = sized_type_at(t, at, e);
    if (cast.sizes.empty()) continue;
    // A string no longer than the cast's size now: nothing to cut.
    if (present && cuts_at_its_size(cast.base) && present->first == cast.base && cast.sizes.size() == 1 &&
        present->second <= std::strtod(std::string(cast.sizes[0]).c_str(), nullptr)) {
      continue;
    }
    if (cast.base != target.base || cast.sizes.size() != target.sizes.size()) return true;
    for (std::size_t n = 0; n < cast.sizes.size(); ++n) {
      const double cast_size = std::strtod(std::string(cast.sizes[n]).c_str(), nullptr);
      const double target_size = std::strtod(std::string(target.sizes[n]).c_str(), nullptr);
      if (cast_size < target_size || (cast_size == target_size && cuts_at_its_size(cast.base))) return true;
    }
  }
  return false;
}

// ALTER [COLUMN] c [SET DATA] TYPE x USING e, one of an ALTER TABLE's
// commands, where e is not c or a plain cast of it: every value of c
// becomes what e gives, which may keep nothing of it.
std::optional<std::pair<std::string, double>> present_string_type(std::string_view table, std::string_view column);
bool made_empty_by_script(std::string_view table);
std::optional<std::string_view> altered_table(const Tokens& t);

bool type_change_replaces_values(const Tokens& t) {
  const std::optional<std::string_view> table = altered_table(t);
  if (table && made_empty_by_script(*table)) return false;
  int depth = 0;
  for (std::size_t i = 1; i < t.size(); ++i) {
    depth += paren_delta(t, i);
    if (depth != 0 || !t.word(i, "ALTER")) continue;
    std::size_t c = i + 1;
    if (word_spells(t, c, "COLUMN")) ++c;
    if (c >= t.size() || (t.kind(c) != TokenKind::word && t.kind(c) != TokenKind::quoted_ident))
      continue;
    std::size_t k = c + 1;
    if (word_spells(t, k, "SET") && word_spells(t, k + 1, "DATA")) k += 2;
    if (!word_spells(t, k, "TYPE")) continue;
    // The USING of this command, before the comma that ends it.
    int level = 0;
    std::size_t using_at = 0;
    std::size_t end = t.size();
    for (std::size_t j = k + 1; j < t.size(); ++j) {
      level += paren_delta(t, j);
      if (level < 0 || (level == 0 && (t.symbol(j, ',') || t.kind(j) == TokenKind::semicolon))) {
        end = j;
        break;
      }
      if (level == 0 && using_at == 0 && word_spells(t, j, "USING")) using_at = j;
    }
    if (using_at == 0) continue;
    if (!keeps_column(t, using_at + 1, end, bare_name(t, c), 0)) return true;
    if (casts_to_a_smaller_size(t, using_at + 1, end, k + 1, using_at,
                                table ? present_string_type(*table, t.text(c)) : std::nullopt)) {
      return true;
    }
  }
  return false;
}

}  // namespace

// What the statements of the script classified so far made or set.
struct ColumnTypeSource::Script {
  struct Column {
    std::string name;
    std::string type;
  };
  struct Table {
    std::string name;
    std::vector<Column> columns;
    // Rows may have been put in it since it was made.
    bool filled = false;
    // A temporary table: the bare name (or pg_temp's) reaches it.
    bool temporary = false;
    // Its rows are its own: no engine keeps them elsewhere (another
    // server's table, the tables a MERGE table unites), and no table of
    // the user's was tied to it since (a foreign key, inheritance, a
    // partition attached or exchanged).
    bool own_rows = true;
  };
  // Names compare with their case (MySQL and MariaDB table names may).
  bool keeps_case = false;
  // Code the script made whose body deletes or changes rows: run when a
  // later statement names `name` (a function or procedure called, a table
  // a trigger or rule fires on).
  struct Code {
    std::string name;
    DestructiveReason reason;
    // Run by statements that do not name it: a function replaced under
    // the triggers and views that call it, an event trigger fired by DDL.
    bool reached_unnamed = false;
    bool fires_on_ddl = false;
  };
  std::vector<Code> code;
  // The statements the script prepared (PREPARE name ...) and the text
  // each runs, none where it is built at run time.
  struct Prepared {
    std::string name;
    std::optional<std::string> text;
  };
  std::vector<Prepared> prepared;
  // Names of every function and procedure the script made.
  std::vector<std::string> routines;
  // Objects other than tables the script made where none was, as
  // "KIND:name" (an index or trigger of MySQL with "@table").
  std::vector<std::string> objects;
  std::vector<Table> tables;
  struct Added {
    std::string table;
    Column column;
  };
  std::vector<Added> added;
  std::vector<std::pair<std::string, std::string>> domains;
  // The sql_mode the script set: whether it is strict, or none when the
  // script set one that cannot be read.
  bool mode_set = false;
  std::optional<bool> strict;
  // The script moved its names elsewhere (a search path set, USE): an
  // unqualified name may no longer reach what the script made.
  bool names_moved = false;
  // The schema (PostgreSQL) or database (MySQL) an unqualified name is
  // made in and reaches now, as a name key; none where it cannot be told.
  // Asked of the server at the first need unless the script set it first.
  std::optional<std::string> current;
  bool current_settled = false;
  // The path a SET LOCAL replaced, back at the transaction's end; whether
  // the open transaction moved the names (a rollback undoes that too).
  std::optional<std::optional<std::string>> before_local;
  bool moved_in_transaction = false;
  // Schemas the script made, and whether only objects it made in them
  // depend on them.
  std::vector<std::pair<std::string, bool>> schemas;
};

struct ColumnTypeSourceAccess {
  static ColumnTypeSource::Script& script(const ColumnTypeSource& s) { return *s.script_; }
  static const ColumnTypeSource::Lookup& lookup(const ColumnTypeSource& s) { return s.lookup_; }
  static const ColumnTypeSource::Catalogue& catalogue(const ColumnTypeSource& s) { return s.catalogue_; }
};

namespace {

// The column types a type change is judged against, while a
// ColumnTypeSource lives on this thread.
thread_local const ColumnTypeSource* type_source = nullptr;

// Calls `ask` with the source taken off the thread: a lookup may classify
// statements of its own.
template <class F>
auto without_source(F&& ask) {
  const ColumnTypeSource* kept = type_source;
  type_source = nullptr;
  auto answer = ask(*kept);
  type_source = kept;
  return answer;
}

// A name as written ("S"."t", `db`.t, s.T) as the server compares it:
// quotes removed and, unquoted, folded to lower case.
std::string name_key(std::string_view written) {
  std::string key;
  bool quoted = false;
  char quote = 0;
  for (char c : written) {
    if (quoted) {
      if (c == quote) {
        quoted = false;
      } else {
        key += c;
      }
    } else if (c == '"' || c == '`' || c == '[') {
      quoted = true;
      quote = c == '[' ? ']' : c;
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      key += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return key;
}

// Whether two name keys may be one table: alike, or alike in their last
// part where one of them names no schema.
bool same_table(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const std::size_t da = a.rfind('.');
  const std::size_t db = b.rfind('.');
  if (da != std::string_view::npos && db != std::string_view::npos) return false;
  const std::string_view la = da == std::string_view::npos ? a : a.substr(da + 1);
  const std::string_view lb = db == std::string_view::npos ? b : b.substr(db + 1);
  return la == lb;
}

// What a type keeps of a value, as far as a change between two types can
// round or cut it.
struct TypeHold {
  enum class Family : std::uint8_t { integer, exact, floating, date, timestamp, time, money, one_byte, text, other };
  Family family = Family::other;
  long long length = -1;  // text: its characters (-1: any number of them)
  int bits = 0;        // integer: its width; floating: its mantissa's
  int precision = -1;  // exact: its digits (-1: any number of them)
  int scale = -1;      // exact: its digits after the point (-1: any)
  int fraction = 0;    // timestamp and time: the digits of a second
};

// A type as written or as a server shows it ("numeric(10, 3)", "int(11)
// unsigned", "timestamp(0) with time zone", "DOUBLE PRECISION"), read with
// the defaults of `flavor` where it gives no size.
TypeHold type_hold(std::string_view text, Flavor flavor) {
  // PostgreSQL's "char", quoted: one byte of each value.
  {
    std::string_view name = text;
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (flavor == Flavor::postgres && name.ends_with("\"char\"") &&
        (name.size() == 6 || name[name.size() - 7] == '.')) {
      TypeHold one;
      one.family = TypeHold::Family::one_byte;
      return one;
    }
  }
  std::vector<std::string> words;
  std::vector<int> sizes;
  bool in_sizes = false;
  bool sized = false;
  for (std::size_t k = 0; k < text.size();) {
    const char c = text[k];
    if (c == '[') return {};  // an array: its elements are not read here
    if (c == '(') {
      in_sizes = !sized;
      sized = true;
      ++k;
    } else if (c == ')') {
      in_sizes = false;
      ++k;
    } else if (sql_text::is_digit(static_cast<unsigned char>(c))) {
      int n = 0;
      for (; k < text.size() && sql_text::is_digit(static_cast<unsigned char>(text[k])); ++k) {
        n = std::min(n * 10 + (text[k] - '0'), 1000);
      }
      if (in_sizes) sizes.push_back(n);
    } else if (sql_text::is_letter(static_cast<unsigned char>(c)) || c == '_') {
      const std::size_t from = k;
      while (k < text.size() && (sql_text::is_letter(static_cast<unsigned char>(text[k])) || text[k] == '_' ||
                                 sql_text::is_digit(static_cast<unsigned char>(text[k])))) {
        ++k;
      }
      // pg_catalog.int4: the name after the schema.
      if (k < text.size() && text[k] == '.') {
        ++k;
        continue;
      }
      if (!in_sizes) words.push_back(sql_text::ascii_upper(text.substr(from, k - from)));
    } else {
      ++k;
    }
  }
  if (words.empty()) return {};
  const std::string& w = words.front();
  const bool mysql = flavor == Flavor::mysql;
  TypeHold h;
  const auto integer = [&](int bits) {
    h.family = TypeHold::Family::integer;
    h.bits = bits;
  };
  const auto floating = [&](int bits) {
    h.family = TypeHold::Family::floating;
    h.bits = bits;
  };
  if (w == "TINYINT" || w == "INT1") {
    integer(8);
  } else if (w == "SMALLINT" || w == "INT2" || w == "SMALLSERIAL") {
    integer(16);
  } else if (w == "MEDIUMINT" || w == "INT3") {
    integer(24);
  } else if (w == "INT" || w == "INTEGER" || w == "INT4" || w == "SERIAL" || w == "SIGNED" || w == "UNSIGNED") {
    integer(32);
  } else if (w == "BIGINT" || w == "INT8" || w == "BIGSERIAL") {
    integer(64);
  } else if (w == "NUMERIC" || w == "DECIMAL" || w == "DEC" || w == "FIXED") {
    h.family = TypeHold::Family::exact;
    if (!sizes.empty()) {
      h.precision = sizes[0];
      h.scale = sizes.size() > 1 ? sizes[1] : 0;
    } else if (mysql) {
      h.precision = 10;
      h.scale = 0;
    } else if (flavor == Flavor::duckdb) {
      h.precision = 18;
      h.scale = 3;
    }
  } else if (w == "REAL") {
    floating(mysql ? 53 : 24);
  } else if (w == "FLOAT4") {
    floating(24);
  } else if (w == "FLOAT8" || w == "DOUBLE") {
    floating(53);
  } else if (w == "FLOAT") {
    floating(!sizes.empty() ? (sizes[0] <= 24 ? 24 : 53) : (flavor == Flavor::postgres ? 53 : 24));
  } else if (w == "BOOL" || w == "BOOLEAN") {
    if (mysql) integer(8);
  } else if (w == "MONEY" && flavor == Flavor::postgres) {
    h.family = TypeHold::Family::money;
  } else if (mysql && (w == "VARCHAR" || w == "CHAR" || w == "VARBINARY" || w == "BINARY" ||
                       w == "NVARCHAR" || w == "NCHAR" || w == "CHARACTER")) {
    h.family = TypeHold::Family::text;
    h.length = !sizes.empty() ? sizes[0] : (w == "VARCHAR" || w == "VARBINARY" ? -1 : 1);
  } else if (mysql && (w == "TINYTEXT" || w == "TINYBLOB")) {
    h.family = TypeHold::Family::text;
    h.length = 255;
  } else if (mysql && (w == "TEXT" || w == "BLOB")) {
    h.family = TypeHold::Family::text;
    h.length = !sizes.empty() ? sizes[0] : 65535;
  } else if (mysql && (w == "MEDIUMTEXT" || w == "MEDIUMBLOB")) {
    h.family = TypeHold::Family::text;
    h.length = 16777215;
  } else if (mysql && (w == "LONGTEXT" || w == "LONGBLOB")) {
    h.family = TypeHold::Family::text;
    h.length = -1;
  } else if (w == "DATE") {
    h.family = TypeHold::Family::date;
  } else if (w == "TIMESTAMP" || w == "TIMESTAMPTZ" || w == "DATETIME" || w == "TIME" || w == "TIMETZ") {
    h.family = w == "TIME" || w == "TIMETZ" ? TypeHold::Family::time : TypeHold::Family::timestamp;
    h.fraction = !sizes.empty() ? sizes[0] : (mysql ? 0 : 6);
  }
  return h;
}

// Whether a value of type `from` changed to type `to` is rounded or cut
// where the server converts it rather than refusing it: a fraction, the
// time of day or of a second, digits of precision.
// `clamps`: the server cuts a value too long or too large for the new type
// to fit instead of refusing it (MySQL and MariaDB out of strict mode).
bool rounds_or_cuts(const TypeHold& from, const TypeHold& to, bool clamps = false) {
  using F = TypeHold::Family;
  // The digits before the point an integer of these bits may need.
  const auto whole_digits = [](int bits) { return bits <= 8 ? 3 : bits <= 16 ? 5 : bits <= 24 ? 8 : bits <= 32 ? 10 : 19; };
  switch (to.family) {
    case F::integer:
      if (clamps && from.family == F::integer && from.bits > to.bits) return true;
      if (clamps && from.family == F::exact &&
          (from.precision < 0 || from.precision - std::max(from.scale, 0) >= whole_digits(to.bits))) {
        return true;
      }
      return (from.family == F::exact && from.scale != 0) || from.family == F::floating || from.family == F::money;
    case F::exact:
      if (clamps && to.precision >= 0) {
        const int room = to.precision - std::max(to.scale, 0);
        if (from.family == F::exact && (from.precision < 0 || from.precision - std::max(from.scale, 0) > room)) {
          return true;
        }
        if (from.family == F::integer && whole_digits(from.bits) > room) return true;
      }
      if (to.scale < 0) return false;
      if (from.family == F::exact) return from.scale < 0 || from.scale > to.scale;
      return from.family == F::floating;
    case F::money:
      return (from.family == F::exact && (from.scale < 0 || from.scale > 2)) || from.family == F::floating;
    case F::one_byte:
      return from.family != F::one_byte;
    case F::text:
      return clamps && to.length >= 0 && (from.family != F::text || from.length < 0 || from.length > to.length);
    case F::floating: {
      if (from.family == F::floating || from.family == F::integer) return from.bits > to.bits;
      const int digits = to.bits <= 24 ? 6 : 15;
      return from.family == F::exact && (from.precision < 0 || from.precision > digits);
    }
    case F::date:
      return from.family == F::timestamp;
    case F::timestamp:
      return from.family == F::timestamp && from.fraction > to.fraction;
    case F::time:
      return from.family == F::timestamp || (from.family == F::time && from.fraction > to.fraction);
    case F::other:
      return false;
  }
  return false;
}

// Whether some column's values are rounded or cut by a change to `to`:
// where the column's type is not known, any of these may be it.
bool rounds_or_cuts_some_type(const TypeHold& to, bool clamps = false) {
  TypeHold any_number;
  any_number.family = TypeHold::Family::exact;
  TypeHold wide_float;
  wide_float.family = TypeHold::Family::floating;
  wide_float.bits = 53;
  TypeHold wide_int;
  wide_int.family = TypeHold::Family::integer;
  wide_int.bits = 64;
  TypeHold fine_time;
  fine_time.family = TypeHold::Family::timestamp;
  fine_time.fraction = 6;
  TypeHold any_text;
  any_text.family = TypeHold::Family::text;
  for (const TypeHold& from : {any_number, wide_float, wide_int, fine_time, any_text}) {
    if (rounds_or_cuts(from, to, clamps)) return true;
  }
  return false;
}

// Where a type written at `k` ends, before `e`: its words (double
// precision, timestamp with time zone, int unsigned) and one size.
std::size_t past_type_words(const Tokens& t, std::size_t k, std::size_t e) {
  if (k >= e || (t.kind(k) != TokenKind::word && t.kind(k) != TokenKind::quoted_ident)) return k;
  static constexpr std::string_view kMore[] = {"PRECISION", "VARYING", "WITH", "WITHOUT", "TIME",
                                               "ZONE",      "LOCAL",   "UNSIGNED", "SIGNED", "ZEROFILL"};
  bool sized = false;
  for (++k; k < e;) {
    if (!sized && t.kind(k) == TokenKind::open_paren) {
      int level = 0;
      std::size_t j = k;
      for (; j < e; ++j) {
        level += paren_delta(t, j);
        if (level == 0) break;
      }
      if (j >= e) return e;
      k = j + 1;
      sized = true;
    } else if (std::any_of(std::begin(kMore), std::end(kMore), [&](std::string_view w) { return word_spells(t, k, w); })) {
      ++k;
    } else if (t.symbol(k, '.') && k + 1 < e &&
               (t.kind(k + 1) == TokenKind::word || t.kind(k + 1) == TokenKind::quoted_ident) && !sized) {
      k += 2;  // pg_catalog.int4, pg_catalog."timestamp"
    } else {
      break;
    }
  }
  return k;
}

std::string_view written(const Tokens& t, std::size_t b, std::size_t e) {
  if (b >= e || e > t.size()) return {};
  return t.script.substr(t.list[b].start, t.list[e - 1].end - t.list[b].start);
}

// A type as written, a domain read as the type it is made over: one the
// script made, or one the catalogue knows.
std::string resolved_text(std::string_view text, Flavor flavor, int depth = 0) {
  // Types of the server's own that no domain shadows in practice: asking
  // the catalogue about them costs a round trip and tells nothing.
  static constexpr std::string_view kBuiltIn[] = {"TEXT", "VARCHAR", "BOOLEAN", "BOOL", "JSON", "JSONB", "UUID",
                                                  "BYTEA", "XML", "INET", "CIDR", "INTERVAL", "CHAR", "BPCHAR",
                                                  "NAME", "OID", "TIMETZ"};
  const std::string upper = sql_text::ascii_upper(text);
  if (type_hold(text, flavor).family != TypeHold::Family::other || type_source == nullptr || depth > 4 ||
      text.find_first_of("( ") != std::string_view::npos ||
      std::find(std::begin(kBuiltIn), std::end(kBuiltIn), upper) != std::end(kBuiltIn)) {
    return std::string(text);
  }
  const std::string key = name_key(text);
  for (const auto& [name, base] : ColumnTypeSourceAccess::script(*type_source).domains) {
    if (same_table(name, key)) return resolved_text(base, flavor, depth + 1);
  }
  const std::optional<std::string> base = without_source([&](const ColumnTypeSource& source) {
    const auto& ask = ColumnTypeSourceAccess::catalogue(source).domain_base;
    return ask ? ask(text) : std::optional<std::string>();
  });
  return base ? resolved_text(*base, flavor, depth + 1) : std::string(text);
}

TypeHold resolved_type(std::string_view text, Flavor flavor) { return type_hold(resolved_text(text, flavor), flavor); }

// A sized string type as written or shown (varchar(10), character
// varying(10), char(5)): its spelling as a cast writes it and its size.
std::optional<std::pair<std::string, double>> sized_string(std::string_view text) {
  const std::size_t open = text.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  std::string base = sql_text::ascii_upper(text.substr(0, open));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  if (base == "CHARACTER VARYING" || base == "CHAR VARYING") base = "VARCHAR";
  if (base == "CHARACTER" || base == "BPCHAR") base = "CHAR";
  if (base != "VARCHAR" && base != "CHAR" && base != "BIT" && base != "BIT VARYING" && base != "VARBIT") {
    return std::nullopt;
  }
  const std::string rest(text.substr(open + 1));
  char* stop = nullptr;
  const double size = std::strtod(rest.c_str(), &stop);
  if (stop == nullptr || *stop != ')') return std::nullopt;
  return std::pair{std::move(base), size};
}

// A name as written, as a table the script made is keyed: quotes removed
// and, where the server folds names, unquoted parts folded to lower case.
std::string made_key(std::string_view written, bool keeps_case) {
  if (!keeps_case) return name_key(written);
  std::string key;
  char quote = 0;
  for (char c : written) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        key += c;
      }
    } else if (c == '"' || c == '`' || c == '[') {
      quote = c == '[' ? ']' : c;
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      key += c;
    }
  }
  return key;
}

// Whether token i is one of `words`, ignoring case.
bool spells_one_of(const Tokens& t, std::size_t i, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return word_spells(t, i, w); });
}

// Whether a name as written names its schema or database: a "." outside
// quotes.
bool names_its_place(std::string_view written) {
  char quote = 0;
  for (char c : written) {
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '`' || c == '[') {
      quote = c == '[' ? ']' : c;
    } else if (c == '.') {
      return true;
    }
  }
  return false;
}

// Where the script's unqualified names are now, asked of the server the
// first time.
const std::optional<std::string>& current_place(ColumnTypeSource::Script& facts) {
  if (!facts.current_settled) {
    facts.current_settled = true;
    facts.current = without_source([](const ColumnTypeSource& source) {
      const auto& ask = ColumnTypeSourceAccess::catalogue(source).current_schema;
      return ask ? ask() : std::optional<std::string>();
    });
  }
  return facts.current;
}

// A name as written as its key with the schema or database it reaches now
// where it names none; the bare key where that cannot be told.
std::string placed_key(std::string_view written, ColumnTypeSource::Script& facts) {
  std::string key = made_key(written, facts.keeps_case);
  if (names_its_place(written)) return key;
  const std::optional<std::string>& current = current_place(facts);
  return current ? *current + "." + key : key;
}

// Whether an unqualified name may reach another place than the one the
// script's objects were keyed in: the names moved where it cannot tell.
bool place_unknown_after_move(std::string_view written, ColumnTypeSource::Script& facts) {
  return !names_its_place(written) && !current_place(facts) && facts.names_moved;
}

// Whether a name as written reaches the table the script made: the same
// name with the same schema or database written (none where none was), or
// a temporary table by its bare name or pg_temp's. A name that may reach
// another table of that name (in another schema or database, of another
// case) is not the script's table.
bool reaches_made(const ColumnTypeSource::Script::Table& made, std::string_view written,
                  ColumnTypeSource::Script& facts) {
  const std::string key = made_key(written, facts.keeps_case);
  if (!made.temporary) return !place_unknown_after_move(written, facts) && placed_key(written, facts) == made.name;
  // A MySQL temporary table belongs to a database too.
  if (facts.keeps_case && facts.names_moved && !names_its_place(written)) return false;
  if (key == made.name) return true;
  const std::size_t dot = made.name.rfind('.');
  const std::string_view bare = dot == std::string::npos ? std::string_view(made.name) : std::string_view(made.name).substr(dot + 1);
  return key == bare || key == "pg_temp." + std::string(bare);
}

// The table the script made that a name as written reaches, the last made
// first; none where it reaches none.
const ColumnTypeSource::Script::Table* made_table(std::string_view written) {
  if (type_source == nullptr) return nullptr;
  ColumnTypeSource::Script& script = ColumnTypeSourceAccess::script(*type_source);
  for (auto made = script.tables.rbegin(); made != script.tables.rend(); ++made) {
    if (reaches_made(*made, written, script)) return &*made;
  }
  return nullptr;
}

// A table the script made and has put no rows in since: a change of its
// columns loses nothing.
bool made_empty_by_script(std::string_view table) {
  const ColumnTypeSource::Script::Table* made = made_table(table);
  return made != nullptr && !made->filled;
}

// The type a column has now: as the script made or added it, else as the
// catalogue shows it.
std::optional<TypeHold> present_column_type(std::string_view table, std::string_view column, Flavor flavor) {
  if (type_source == nullptr) return std::nullopt;
  const ColumnTypeSource::Script& script = ColumnTypeSourceAccess::script(*type_source);
  const std::string key = name_key(table);
  const std::string name = name_key(column);
  if (const auto* made = made_table(table)) {
    for (const auto& c : made->columns) {
      if (c.name == name) return resolved_type(c.type, flavor);
    }
  }
  for (const auto& a : script.added) {
    if (same_table(a.table, key) && a.column.name == name) return resolved_type(a.column.type, flavor);
  }
  const std::optional<std::string> found = without_source([&](const ColumnTypeSource& source) {
    const auto& ask = ColumnTypeSourceAccess::lookup(source);
    return ask ? ask(table, column) : std::optional<std::string>();
  });
  if (!found) return std::nullopt;
  return resolved_type(*found, flavor);
}

// The table an ALTER TABLE changes, as written.
std::optional<std::string_view> altered_table(const Tokens& t) {
  std::size_t i = 1;
  while (word_spells(t, i, "ONLINE") || word_spells(t, i, "IGNORE")) ++i;
  if (!word_spells(t, i, "TABLE")) return std::nullopt;
  ++i;
  if (word_spells(t, i, "IF") && word_spells(t, i + 1, "EXISTS")) i += 2;
  if (word_spells(t, i, "ONLY")) ++i;
  const std::optional<std::size_t> named = past_name(t, i);
  if (!named) return std::nullopt;
  return written(t, i, *named);
}

// A column's present type where it is a sized string (varchar(10)): its
// spelling as a cast would write it and its size.
std::optional<std::string> present_type_text(std::string_view table, std::string_view column);

std::optional<std::pair<std::string, double>> present_string_type(std::string_view table, std::string_view column) {
  const std::optional<std::string> text = present_type_text(table, column);
  if (!text) return std::nullopt;
  return sized_string(*text);
}

// A column's present type as written or shown: as the script made or added
// it, else as the catalogue shows it.
std::optional<std::string> present_type_text(std::string_view table, std::string_view column) {
  if (type_source == nullptr) return std::nullopt;
  std::optional<std::string> text;
  const ColumnTypeSource::Script& script = ColumnTypeSourceAccess::script(*type_source);
  const std::string key = name_key(table);
  const std::string name = name_key(column);
  if (const auto* made = made_table(table)) {
    for (const auto& c : made->columns) {
      if (c.name == name) text = c.type;
    }
  }
  for (const auto& a : script.added) {
    if (same_table(a.table, key) && a.column.name == name) text = a.column.type;
  }
  if (!text) {
    text = without_source([&](const ColumnTypeSource& source) {
      const auto& ask = ColumnTypeSourceAccess::lookup(source);
      return ask ? ask(table, column) : std::optional<std::string>();
    });
  }
  return text;
}

// An ENUM or SET type as written or shown (enum('a','b')): whether it is a
// SET, and its members; none for another type or a list not read here.
std::optional<std::pair<bool, std::vector<std::string>>> enum_members(std::string_view text) {
  std::size_t at = text.find_first_not_of(" \t\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  text.remove_prefix(at);
  bool is_set = false;
  if (text.size() >= 4 && iequals(text.substr(0, 4), "ENUM")) {
    text.remove_prefix(4);
  } else if (text.size() >= 3 && iequals(text.substr(0, 3), "SET")) {
    is_set = true;
    text.remove_prefix(3);
  } else {
    return std::nullopt;
  }
  at = text.find_first_not_of(" \t\r\n");
  if (at == std::string_view::npos || text[at] != '(') return std::nullopt;
  std::vector<std::string> members;
  for (std::size_t i = at + 1; i < text.size();) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',') {
      ++i;
    } else if (c == ')') {
      return std::pair{is_set, std::move(members)};
    } else if (c == '\'' || c == '"') {
      std::string member;
      std::size_t j = i + 1;
      for (; j < text.size(); ++j) {
        if (text[j] == '\\' && j + 1 < text.size()) {
          member += text[++j];
        } else if (text[j] == c && j + 1 < text.size() && text[j + 1] == c) {
          member += c;
          ++j;
        } else if (text[j] == c) {
          break;
        } else {
          member += text[j];
        }
      }
      if (j >= text.size()) return std::nullopt;
      members.push_back(std::move(member));
      i = j + 1;
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Out of strict mode a value that is no member of a new ENUM or SET becomes
// '': a change to one keeps every value only from an ENUM or SET whose
// members it all keeps (compared as written, case and all).
bool enum_change_loses_values(std::string_view table, std::string_view column, std::string_view type) {
  const auto to = enum_members(type);
  if (!to) return false;
  const std::optional<std::string> now = present_type_text(table, column);
  const auto from = now ? enum_members(*now) : std::nullopt;
  if (!from || from->first != to->first) return true;
  return std::any_of(from->second.begin(), from->second.end(), [&](const std::string& member) {
    return std::find(to->second.begin(), to->second.end(), member) == to->second.end();
  });
}

bool mode_is_strict(std::string_view mode) {
  const std::string upper = sql_text::ascii_upper(mode);
  return upper.find("STRICT_TRANS_TABLES") != std::string::npos ||
         upper.find("STRICT_ALL_TABLES") != std::string::npos || upper.find("TRADITIONAL") != std::string::npos;
}

// The sql_mode one statement runs under (SET STATEMENT sql_mode = ... FOR),
// while it is classified: whether it is strict, none where it cannot be
// read.
thread_local std::optional<std::optional<bool>> statement_mode;

// The session sql_mode the assignments of a SET in [begin, end) give, the
// last one counting: whether it is strict, none where the value cannot be
// read; nothing where none sets the session's mode.
std::optional<std::optional<bool>> mode_assigned(const Tokens& t, std::size_t begin, std::size_t end) {
  std::optional<std::optional<bool>> assigned;
  int level = 0;
  for (std::size_t k = begin; k < end && k < t.size(); ++k) {
    level += paren_delta(t, k);
    if (level != 0) continue;
    const std::string_view w = t.text(k);
    const bool mode = iequals(w, "SQL_MODE") || iequals(w, "@@SQL_MODE") || iequals(w, "@@SESSION.SQL_MODE") ||
                      iequals(w, "@@LOCAL.SQL_MODE") ||
                      ((iequals(w, "@@SESSION") || iequals(w, "@@LOCAL")) && t.symbol(k + 1, '.') &&
                       iequals(t.text(k + 2), "SQL_MODE"));
    if (!mode) continue;
    if (k > 1 && (word_spells(t, k - 1, "GLOBAL") || word_spells(t, k - 1, "PERSIST"))) continue;
    std::size_t v = k + 1;
    if (t.symbol(v, '.')) v += 2;
    if (t.symbol(v, '=') || (t.symbol(v, ':') && t.symbol(v + 1, '='))) v += t.symbol(v, '=') ? 1 : 2;
    const bool plain = t.kind(v) == TokenKind::string_lit && (v + 1 >= end || t.symbol(v + 1, ','));
    assigned = plain ? std::optional<bool>(mode_is_strict(t.text(v))) : std::nullopt;
  }
  return assigned;
}

// Whether the MySQL or MariaDB session refuses a value a change cannot
// hold: by the sql_mode the script set, else the session's. Without a
// source it is taken as the servers' default, strict.
bool session_strict() {
  if (statement_mode) return statement_mode->value_or(false);
  if (type_source == nullptr) return true;
  ColumnTypeSource::Script& script = ColumnTypeSourceAccess::script(*type_source);
  if (script.mode_set) return script.strict.value_or(false);
  const std::optional<std::string> mode = without_source([&](const ColumnTypeSource& source) {
    const auto& ask = ColumnTypeSourceAccess::catalogue(source).session_mode;
    return ask ? ask() : std::optional<std::string>("STRICT_TRANS_TABLES");
  });
  // A mode that cannot be read may be any.
  script.mode_set = true;
  script.strict = mode ? std::optional<bool>(mode_is_strict(*mode)) : std::nullopt;
  return script.strict.value_or(false);
}

// A character set (or a collation's) that holds every character.
bool holds_every_character(std::string_view name) {
  std::string set = sql_text::ascii_upper(name);
  std::erase_if(set, [](char c) { return c == '\'' || c == '"' || c == '`'; });
  return set.starts_with("UTF8MB4") || set.starts_with("UTF16") || set.starts_with("UTF32") || set == "BINARY";
}

// MySQL's CONVERT TO CHARACTER SET x, or a MODIFY or CHANGE that gives its
// column CHARACTER SET x or a COLLATE of x, where x cannot hold every
// character: out of strict mode each character it lacks becomes '?'.
bool converts_to_smaller_character_set(const Tokens& t, std::size_t from) {
  int depth = 0;
  bool changes_column = false;
  for (std::size_t k = from; k < t.size(); ++k) {
    depth += paren_delta(t, k);
    if (depth != 0) continue;
    if (t.symbol(k, ',')) {
      changes_column = false;
      continue;
    }
    if (word_spells(t, k, "MODIFY") || word_spells(t, k, "CHANGE") ||
        (word_spells(t, k, "CONVERT") && word_spells(t, k + 1, "TO"))) {
      changes_column = true;
    }
    if (!changes_column) continue;
    std::size_t name = 0;
    if ((word_spells(t, k, "CHARACTER") && word_spells(t, k + 1, "SET")) ) {
      name = k + 2;
    } else if (word_spells(t, k, "CHARSET") || word_spells(t, k, "COLLATE")) {
      name = k + 1;
    }
    if (name == 0) continue;
    if (t.symbol(name, '=')) ++name;
    if (name < t.size() && !word_spells(t, name, "DEFAULT") && !holds_every_character(t.text(name))) return true;
  }
  return false;
}

// ALTER TABLE ... ALTER c [SET DATA] TYPE x [USING plain cast of c], or
// MySQL's MODIFY c x / CHANGE c d x: a change to a type that rounds or cuts
// the column's values (numeric(10,3) to numeric(10,0) or int, timestamp to
// date or timestamp(0), double precision to real), judged against the
// column's present type where a ColumnTypeSource gives it, and otherwise
// against any type it may have.
bool type_change_narrows(const Tokens& t, Flavor flavor) {
  if (flavor != Flavor::postgres && flavor != Flavor::mysql && flavor != Flavor::duckdb) return false;
  std::size_t i = 1;
  while (word_spells(t, i, "ONLINE") || word_spells(t, i, "IGNORE")) ++i;
  if (!word_spells(t, i, "TABLE")) return false;
  ++i;
  if (word_spells(t, i, "IF") && word_spells(t, i + 1, "EXISTS")) i += 2;
  if (word_spells(t, i, "ONLY")) ++i;
  const std::optional<std::size_t> named = past_name(t, i);
  if (!named) return false;
  const std::string_view table = written(t, i, *named);
  if (made_empty_by_script(table)) return false;
  const auto present_type = [&](std::size_t column) -> std::optional<TypeHold> {
    return present_column_type(table, t.text(column), flavor);
  };
  const bool clamps = flavor == Flavor::mysql && !session_strict();
  if (clamps && converts_to_smaller_character_set(t, *named)) return true;
  const auto column_part = [&](std::size_t n) {
    return n < t.size() && (t.kind(n) == TokenKind::word || t.kind(n) == TokenKind::quoted_ident);
  };
  int depth = 0;
  for (std::size_t n = *named; n < t.size(); ++n) {
    depth += paren_delta(t, n);
    if (depth != 0) continue;
    std::size_t column = 0;
    std::size_t type_at = 0;
    if (flavor == Flavor::mysql && (word_spells(t, n, "MODIFY") || word_spells(t, n, "CHANGE"))) {
      std::size_t c = n + 1;
      if (word_spells(t, c, "COLUMN")) ++c;
      if (word_spells(t, c, "IF") && word_spells(t, c + 1, "EXISTS")) c += 2;
      if (!column_part(c)) continue;
      column = c;
      type_at = word_spells(t, n, "CHANGE") ? c + 2 : c + 1;
      if (!column_part(type_at - 1)) continue;
    } else if (flavor != Flavor::mysql && word_spells(t, n, "ALTER")) {
      std::size_t c = n + 1;
      if (word_spells(t, c, "COLUMN")) ++c;
      if (!column_part(c)) continue;
      std::size_t k = c + 1;
      if (word_spells(t, k, "SET") && word_spells(t, k + 1, "DATA")) k += 2;
      if (!word_spells(t, k, "TYPE")) continue;
      column = c;
      type_at = k + 1;
    } else {
      continue;
    }
    // The command's end: the comma or ";" at its level.
    std::size_t end = t.size();
    std::size_t using_at = 0;
    int level = 0;
    for (std::size_t j = type_at; j < t.size(); ++j) {
      level += paren_delta(t, j);
      if (level < 0) {
        end = j;
        break;
      }
      if (level == 0 && (t.symbol(j, ',') || t.kind(j) == TokenKind::semicolon)) {
        end = j;
        break;
      }
      if (level == 0 && using_at == 0 && word_spells(t, j, "USING")) using_at = j;
    }
    if (clamps && enum_change_loses_values(table, t.text(column), written(t, type_at, end))) return true;
    // The type the value passes through: each cast of a USING that keeps
    // the column (one that does not is asked about on its own), then the
    // new type.
    std::vector<std::pair<std::size_t, std::size_t>> steps;
    if (using_at != 0) {
      if (!keeps_column(t, using_at + 1, end, bare_name(t, column), 0)) continue;
      for (std::size_t j = using_at + 1; j < end; ++j) {
        std::size_t at = 0;
        if (j + 1 < end && t.symbol(j, ':') && t.symbol(j + 1, ':') && t.list[j].end == t.list[j + 1].start) {
          at = j + 2;
        }
        if (word_spells(t, j, "AS")) at = j + 1;
        if (at != 0) steps.emplace_back(at, past_type_words(t, at, end));
      }
    }
    steps.emplace_back(type_at, past_type_words(t, type_at, using_at != 0 ? using_at : end));
    std::optional<TypeHold> from = present_type(column);
    for (std::size_t step = 0; step < steps.size(); ++step) {
      const auto [b, e] = steps[step];
      // A cast to a domain over a sized string cuts a longer value to fit.
      if (step + 1 < steps.size() && flavor == Flavor::postgres) {
        const std::string base = resolved_text(written(t, b, e), flavor);
        if (base != written(t, b, e)) {
          if (const auto cut = sized_string(base)) {
            const auto now = step == 0 ? present_string_type(table, t.text(column)) : std::nullopt;
            if (!now || now->first != cut->first || now->second > cut->second) return true;
          }
        }
      }
      const TypeHold to = resolved_type(written(t, b, e), flavor);
      if (from ? rounds_or_cuts(*from, to, clamps) : rounds_or_cuts_some_type(to, clamps)) return true;
      from = to;
    }
    n = end > n ? end - 1 : n;
    depth = 0;
  }
  return false;
}

// A MERGE (at `merge`) whose ON is not seen to pick target rows: it holds
// for every pair, reads no target column, compares a column with itself, or
// joins the target to a source that reads the target. The first WHEN
// MATCHED clause that then deletes or changes every matched row (no AND, or
// an AND not seen to pick rows) gives the reason.
std::optional<DestructiveReason> merge_of_every_row(const Tokens& t, std::size_t merge) {
  std::size_t i = merge + 1;
  if (word_spells(t, i, "INTO")) ++i;
  const std::size_t target = i;
  const std::optional<std::size_t> target_end = past_name(t, target);
  if (!target_end) return std::nullopt;
  i = *target_end;
  const auto alias = [&](std::size_t& n) -> std::optional<std::size_t> {
    if (word_spells(t, n, "AS")) ++n;
    if (n < t.size() && (t.kind(n) == TokenKind::word || t.kind(n) == TokenKind::quoted_ident) &&
        !word_spells(t, n, "USING") && !word_spells(t, n, "ON")) {
      return n++;
    }
    return std::nullopt;
  };
  const std::optional<std::size_t> target_alias = alias(i);
  if (!word_spells(t, i, "USING")) return std::nullopt;
  // The ON at the source's own level; without one nothing is seen to pick
  // rows.
  std::size_t on = 0;
  int level = 0;
  for (std::size_t j = i + 1; j < t.size(); ++j) {
    level += paren_delta(t, j);
    if (level == 0 && word_spells(t, j, "ON")) {
      on = j + 1;
      break;
    }
  }
  if (on == 0) on = i + 1;
  // The source reads the target itself (named, or in a WITH before the
  // MERGE): its rows match the target's own.
  const bool source_reads_target =
      names_table(t, 0, merge, *target_end - 1) || names_table(t, *target_end, on - 1, *target_end - 1);
  std::vector<std::string_view> target_names = {t.text(*target_end - 1)};
  if (target_alias) target_names.push_back(t.text(*target_alias));
  // A condition that picks target rows by a target column; one that holds
  // for no pair matches nothing.
  const auto picks_rows = [&](std::size_t at, std::string_view end_word, std::size_t* end) {
    const Truth truth = ConstantCondition(t, at, end_word).read_clause();
    SelectiveCondition picks(t, at, end_word);
    picks.set_self_join(source_reads_target);
    picks.set_target_names(target_names);
    if (end != nullptr) *end = picks.end();
    if (truth == Truth::no) return true;
    return truth != Truth::yes && picks.selective();
  };
  const bool every_row = !word_spells(t, on - 1, "ON") || !picks_rows(on, "WHEN", nullptr);
  if (!every_row) return std::nullopt;
  int depth = 0;
  for (std::size_t j = on; j < t.size(); ++j) {
    depth += paren_delta(t, j);
    if (depth != 0 || !word_spells(t, j, "WHEN") || !word_spells(t, j + 1, "MATCHED")) continue;
    std::size_t k = j + 2;
    if (word_spells(t, k, "AND")) {
      std::size_t end = 0;
      if (picks_rows(k + 1, "THEN", &end)) continue;
      // A condition too long to read: what it does is not seen.
      if (end >= t.size()) return DestructiveReason::delete_without_where;
      k = end;
    }
    if (!word_spells(t, k, "THEN")) continue;
    if (word_spells(t, k + 1, "DELETE")) return DestructiveReason::delete_without_where;
    if (word_spells(t, k + 1, "UPDATE")) return DestructiveReason::update_without_where;
  }
  return std::nullopt;
}

// REPLACE ... SELECT from the table it writes, and INSERT ... SELECT from
// it with ON DUPLICATE KEY UPDATE or ON CONFLICT ... DO UPDATE: every row
// the source reads meets itself, so each row of the table is written again
// (REPLACE deletes it first). A source or an update whose WHERE (or LIMIT)
// picks rows changes only those.
bool rewrites_own_rows(const Tokens& t) {
  const bool replace = word_spells(t, 0, "REPLACE");
  if (!replace && !word_spells(t, 0, "INSERT")) return false;
  std::size_t i = 1;
  while (word_spells(t, i, "LOW_PRIORITY") || word_spells(t, i, "DELAYED") || word_spells(t, i, "HIGH_PRIORITY") ||
         word_spells(t, i, "IGNORE") || word_spells(t, i, "INTO")) {
    ++i;
  }
  const std::optional<std::size_t> name_end = past_name(t, i);
  if (!name_end) return false;
  const std::string_view table = bare_name(t, *name_end - 1);
  std::size_t source = 0;
  std::size_t upsert = t.size();
  int depth = 0;
  int source_depth = 0;
  for (std::size_t k = *name_end; k < t.size(); ++k) {
    depth += paren_delta(t, k);
    if (source == 0 && depth <= 1 && word_spells(t, k, "VALUES")) return false;
    if (source == 0 && depth <= 1 && word_spells(t, k, "SELECT")) {
      source = k;
      source_depth = depth;
    }
    if (depth == 0 && word_spells(t, k, "ON") &&
        (word_spells(t, k + 1, "DUPLICATE") || word_spells(t, k + 1, "CONFLICT"))) {
      upsert = k;
      break;
    }
  }
  if (source == 0) return false;
  // An INSERT changes rows only through its update.
  std::size_t update = t.size();
  if (!replace) {
    if (upsert == t.size()) return false;
    for (std::size_t k = upsert + 1; k < t.size(); ++k) {
      if (word_spells(t, k, "UPDATE")) {
        update = k;
        break;
      }
      if (word_spells(t, k, "NOTHING")) return false;
    }
    if (update == t.size()) return false;
  }
  // The source reads the table: its name after FROM, JOIN or "," (its
  // schema's before it), not a column's qualifier.
  bool reads_table = false;
  depth = source_depth;
  for (std::size_t k = source + 1; k < upsert; ++k) {
    depth += paren_delta(t, k);
    if ((t.kind(k) != TokenKind::word && t.kind(k) != TokenKind::quoted_ident) || t.symbol(k + 1, '.')) continue;
    if (!same_ignoring_case(bare_name(t, k), table)) continue;
    std::size_t before = k - 1;
    while (before > source + 1 && t.symbol(before, '.')) before -= 2;
    reads_table = reads_table || word_spells(t, before, "FROM") || word_spells(t, before, "JOIN") ||
                  t.symbol(before, ',');
  }
  if (!reads_table) return false;
  // The source's WHERE read up to the upsert clause.
  const Tokens before_upsert{t.script, t.list.subspan(0, upsert), t.logic_pipes};
  depth = source_depth;
  for (std::size_t k = source + 1; k < upsert; ++k) {
    depth += paren_delta(t, k);
    if (depth != source_depth) continue;
    if (word_spells(t, k, "LIMIT") || (word_spells(t, k, "WHERE") && where_filters(before_upsert, k))) return false;
  }
  depth = 0;
  for (std::size_t k = update; k < t.size(); ++k) {
    depth += paren_delta(t, k);
    if (depth == 0 && word_spells(t, k, "WHERE") && where_filters(t, k)) return false;
  }
  return true;
}

// What one walk over a statement finds for the rules below; each field
// answers one of the questions the rules ask of every statement.
struct Findings {
  // A MERGE, DELETE, UPDATE or INSERT where a main verb may stand.
  bool verb_writes = false;
  // INTO, DROP outside parentheses.
  bool into_at_top = false;
  bool drop_at_top = false;
  // READ followed by WRITE.
  bool read_write = false;
  // SET_CONFIG followed by "(".
  bool set_config_call = false;
  // A read-only switch named after the first token.
  bool names_switch = false;
  // The first DELETE or UPDATE (at a verb position, or the main verb after
  // a WITH clause) that has no WHERE of its own: none at its own
  // parenthesis level after it, before the ")" that closes the group
  // holding it.
  std::optional<std::size_t> unfiltered;
};

// A stack kept in place while it is small, so a walk allocates nothing for
// ordinary nesting.
class LevelStack {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t& back() { return size_ <= kInline ? inline_[size_ - 1] : spill_.back(); }
  void push(std::size_t value) {
    if (size_ < kInline) {
      inline_[size_] = value;
    } else {
      spill_.push_back(value);
    }
    ++size_;
  }
  void pop() {
    if (size_ > kInline) spill_.pop_back();
    --size_;
  }
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t k = 0; k < size_ && k < kInline; ++k) f(inline_[k]);
    for (std::size_t v : spill_) f(v);
  }

 private:
  static constexpr std::size_t kInline = 16;
  std::array<std::size_t, kInline> inline_;
  std::vector<std::size_t> spill_;
  std::size_t size_ = 0;
};

// `lead` is t.code(0).
Findings find(const Tokens& t, Keyword lead, std::optional<std::size_t> cte_verb) {
  // Every keyword read below, and the two that make a verb position; a word
  // of another length is none of them and needs no lookup.
  static constexpr sql_keywords::Prefilter kRead = {"INTO",
                                                    "DROP",
                                                    "WHERE",
                                                    "DELETE",
                                                    "UPDATE",
                                                    "MERGE",
                                                    "INSERT",
                                                    "READ",
                                                    "SET_CONFIG",
                                                    "DEFAULT_TRANSACTION_READ_ONLY",
                                                    "TRANSACTION_READ_ONLY",
                                                    "TX_READ_ONLY",
                                                    "READ_ONLY",
                                                    "SUPER_READ_ONLY",
                                                    "READONLY",
                                                    "EXPLAIN",
                                                    "ANALYZE"};
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  Findings f;
  int depth = 0;
  // The first DELETE or UPDATE still waiting for a WHERE in each open group
  // (kNone: none); `outside` stands for the level outside every group.
  // Verbs come in increasing position, so the first one waiting is the
  // least.
  std::size_t outside = kNone;
  LevelStack groups;
  std::size_t first = kNone;
  const auto settle = [&](std::size_t verb) {
    if (verb < first) first = verb;
  };
  // The keyword of the previous token, for verb positions.
  Keyword previous = sql_keywords::none;
  // MariaDB's ANALYZE FORMAT=JSON runs the statement after it, as ANALYZE
  // does.
  const auto after_analyze_format = [&](std::size_t n) {
    return n == 4 && lead == id("ANALYZE") && word_spells(t, 1, "FORMAT") && t.symbol(2, '=');
  };
  const auto verb_position = [&](std::size_t n) {
    return n == 0 || t.kind(n - 1) == TokenKind::open_paren || (n == 1 && lead == id("EXPLAIN")) ||
           previous == id("ANALYZE") || after_analyze_format(n);
  };
  const std::size_t count = t.size();
  const Token* const tokens = t.list.data();
  const Token* const end = tokens + count;
  for (const Token* p = tokens; p != end; ++p) {
    const Token& token = *p;
    Keyword word = sql_keywords::none;
    if (token.kind == TokenKind::word) {
      if (kRead.may_be(t.script, token.start, token.end)) {
        word = sql_keywords::lookup_in(t.script, token.start, token.end);
      }
    } else if (token.kind == TokenKind::open_paren) {
      ++depth;
      groups.push(kNone);
    } else if (token.kind == TokenKind::close_paren) {
      --depth;
      if (groups.empty()) {
        settle(outside);
        outside = kNone;
      } else {
        settle(groups.back());
        groups.pop();
      }
    }
    if (word != sql_keywords::none) {
      const auto n = static_cast<std::size_t>(p - tokens);
      std::size_t& waiting = groups.empty() ? outside : groups.back();
      switch (word) {
        case id("INTO"):
          f.into_at_top = f.into_at_top || depth == 0;
          break;
        case id("DROP"):
          f.drop_at_top = f.drop_at_top || depth == 0;
          break;
        case id("WHERE"):
          if (waiting != kNone && where_filters(t, n, waiting)) waiting = kNone;
          break;
        case id("DELETE"):
        case id("UPDATE"): {
          const bool verb = verb_position(n);
          f.verb_writes = f.verb_writes || verb;
          if ((verb || cte_verb == n) && waiting == kNone) waiting = n;
          break;
        }
        case id("MERGE"):
        case id("INSERT"):
          f.verb_writes = f.verb_writes || verb_position(n);
          break;
        case id("READ"):
          f.read_write = f.read_write || t.word(n + 1, "WRITE");
          break;
        case id("SET_CONFIG"):
          f.set_config_call =
              f.set_config_call || (n + 1 < count && t.kind(n + 1) == TokenKind::open_paren);
          break;
        default:
          f.names_switch = f.names_switch || (n >= 1 && is_read_only_switch(word));
          break;
      }
    }
    previous = word;
  }
  settle(outside);
  groups.for_each(settle);
  if (first != kNone) f.unfiltered = first;
  return f;
}

// Statements that change the server or may lift a read-only switch, which
// the kind alone (set, transaction, select) would let pass as reads.
bool lifts_read_only(const Tokens& t, const Findings& f, Keyword lead, StatementKind kind) {
  if ((kind == StatementKind::set || kind == StatementKind::transaction) && f.read_write)
    return true;
  if (lead == id("SET")) {
    if (t.word_in(1, {"GLOBAL", "PERSIST", "PERSIST_ONLY", "PASSWORD"})) return true;
    if (t.word(1, "CLUSTER") && t.word(2, "SETTING")) return true;
    if (t.word(1, "DEFAULT") && t.word(2, "ROLE")) return true;
    if (assignments_lift(t, 1, t.size())) return true;
  }
  if (lead == id("RESET") && f.names_switch) return true;
  return f.set_config_call && calls_set_config_on_switch(t);
}

// --- The rules ---------------------------------------------------------------

std::optional<StatementClass> cql_shell_word(Keyword lead) {
  if (lead == id("LIST")) return StatementClass{false, StatementKind::show, std::nullopt};
  if (lead == id("BEGIN")) return StatementClass{true, StatementKind::merge, std::nullopt};
  if (is_one_of(lead, {"CONSISTENCY", "SERIAL", "PAGING", "EXPAND", "TRACING"})) {
    return StatementClass{false, StatementKind::set, std::nullopt};
  }
  return std::nullopt;
}

StatementKind dialect_kind(const Tokens& t, Keyword lead, StatementKind kind, Flavor flavor) {
  switch (flavor) {
    case Flavor::sqlserver:
      if (lead == id("END")) return StatementKind::other;
      if (lead == id("SAVE")) return StatementKind::transaction;
      if (lead == id("BEGIN")) {
        return t.word_in(1, {"TRAN", "TRANSACTION", "DISTRIBUTED"}) ? kind : StatementKind::other;
      }
      return kind;
    case Flavor::oracle:
      if (lead == id("BEGIN") || lead == id("DECLARE")) return StatementKind::call;
      if (lead == id("SET") && t.word(1, "TRANSACTION")) return StatementKind::transaction;
      return kind;
    case Flavor::snowflake:
      if (lead == id("DECLARE")) return StatementKind::call;
      if (lead == id("BEGIN") && t.size() > 1 && t.kind(1) == TokenKind::word &&
          !t.word_in(1, {"WORK", "NAME", "TRANSACTION"})) {
        return StatementKind::call;
      }
      return kind;
    case Flavor::bigquery:
      if (is_one_of(lead, {"IF", "FOR", "LOOP", "BEGIN", "WHILE", "REPEAT", "DECLARE"}))
        return StatementKind::call;
      return kind;
    default:
      return kind;
  }
}

// The main verb after a WITH clause: the first word at depth 0 that starts
// a query or a change. None when the clause is not followed by one.
std::optional<std::size_t> cte_main_verb(const Tokens& t) {
  int depth = 0;
  for (std::size_t i = 1; i < t.size(); ++i) {
    depth += paren_delta(t, i);
    if (depth == 0 &&
        t.word_in(i, {"TABLE", "MERGE", "DELETE", "INSERT", "SELECT", "UPDATE", "VALUES"})) {
      return i;
    }
  }
  return std::nullopt;
}

// `lead` is t.code(0).
StatementClass classify_plain(const Tokens& t, Keyword lead, Flavor flavor) {
  if (flavor == Flavor::cql) {
    if (auto shell = cql_shell_word(lead)) return *shell;
  }
  StatementKind kind = dialect_kind(t, lead, sql_keywords::statement_kind_of(lead), flavor);

  std::optional<std::size_t> cte_verb;
  if (lead == id("WITH")) {
    cte_verb = cte_main_verb(t);
    kind = cte_verb ? sql_keywords::statement_kind_of(t.code(*cte_verb)) : StatementKind::select;
  }

  const Findings f = find(t, lead, cte_verb);
  bool writes = true;
  switch (kind) {
    case StatementKind::select:
      writes = f.verb_writes || f.into_at_top || lifts_read_only(t, f, lead, kind);
      break;
    case StatementKind::transaction:
    case StatementKind::set:
    case StatementKind::show:
    case StatementKind::use:
    case StatementKind::explain:
      writes = f.verb_writes || lifts_read_only(t, f, lead, kind);
      break;
    default:
      writes = true;
      break;
  }

  std::optional<DestructiveReason> destructive;
  if (kind == StatementKind::drop) {
    destructive = DestructiveReason::drop;
  } else if (kind == StatementKind::truncate) {
    destructive = DestructiveReason::truncate;
  } else if (kind == StatementKind::alter && f.drop_at_top) {
    destructive = DestructiveReason::alter_drop;
  } else if (kind == StatementKind::alter && lead == id("ALTER") && truncates_partition(t)) {
    destructive = DestructiveReason::truncate;
  } else if (kind == StatementKind::alter && lead == id("ALTER") && alter_ignore_drops_rows(t)) {
    destructive = DestructiveReason::drop_duplicates;
  } else if (kind == StatementKind::alter && lead == id("ALTER") && alter_moves_rows_out(t)) {
    destructive = DestructiveReason::rows_moved_out;
  } else if (f.unfiltered && !(flavor == Flavor::mysql && join_ties_rows(t, *f.unfiltered))) {
    destructive = t.word(*f.unfiltered, "DELETE") ? DestructiveReason::delete_without_where
                                                  : DestructiveReason::update_without_where;
  } else if (kind == StatementKind::alter && flavor == Flavor::clickhouse) {
    if (const std::optional<std::size_t> verb = clickhouse_unfiltered_mutation(t)) {
      destructive = word_spells(t, *verb, "DELETE") ? DestructiveReason::delete_without_where
                                                    : DestructiveReason::update_without_where;
    }
  } else if (kind == StatementKind::create && lead == id("CREATE") && replaces_table(t)) {
    destructive = DestructiveReason::replace_table;
  } else if (kind == StatementKind::alter && lead == id("ALTER") && discards_tablespace(t)) {
    destructive = DestructiveReason::discard_tablespace;
  } else if (kind == StatementKind::alter && lead == id("ALTER") && type_change_replaces_values(t)) {
    destructive = DestructiveReason::alter_rewrite;
  } else if (kind == StatementKind::alter && lead == id("ALTER") && type_change_narrows(t, flavor)) {
    destructive = DestructiveReason::alter_narrows;
  } else if (kind == StatementKind::merge) {
    destructive = merge_of_every_row(t, cte_verb ? *cte_verb : 0);
  } else if (rewrites_own_rows(t)) {
    destructive = DestructiveReason::update_without_where;
  }
  if (!destructive && unlinks_objects_by_query(t)) {
    writes = true;
    destructive = DestructiveReason::unlink_objects;
  }
  return StatementClass{writes, kind, destructive};
}

// --- Statements run from a text -------------------------------------------
//
// A DO block, EXECUTE of a string, EXECUTE IMMEDIATE and PREPARE run a
// statement the server reads from a text; where the text is written out in
// the statement, what it runs is judged as if it had been typed.

// How deep texts inside texts are read.
constexpr int kMaxTextDepth = 4;

// SET STATEMENT ... FOR s: the position of s's first token.
std::optional<std::size_t> statement_after_set_statement(const Tokens& t) {
  int level = 0;
  for (std::size_t i = 2; i < t.size(); ++i) {
    level += paren_delta(t, i);
    if (level == 0 && t.word(i, "FOR")) {
      if (i + 1 < t.size()) return i + 1;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

StatementClass classify_at(std::string_view script, std::span<const Token> tokens, Flavor flavor,
                           int depth);

}  // namespace

std::optional<std::string> string_content(std::string_view text, Flavor flavor) {
  if (text.size() < 2) return std::nullopt;
  if (text.front() == '$') {
    const std::size_t close = text.find('$', 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view tag = text.substr(0, close + 1);
    if (text.size() < 2 * tag.size() || !text.ends_with(tag)) return std::nullopt;
    return std::string(text.substr(tag.size(), text.size() - 2 * tag.size()));
  }
  bool backslash = flavor == Flavor::mysql;
  std::size_t q = 0;
  while (q < text.size() && text[q] != '\'' && text[q] != '"') {
    if (text[q] == 'E' || text[q] == 'e') backslash = true;
    ++q;
  }
  if (text.size() - q < 2 || text.back() != text[q]) return std::nullopt;
  const char quote = text[q];
  const std::string_view inner = text.substr(q + 1, text.size() - q - 2);
  std::string out;
  out.reserve(inner.size());
  const auto hex = [](char c) -> int {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const char c = inner[i];
    if (i + 1 < inner.size() && c == quote && inner[i + 1] == quote) {
      out += inner[++i];
    } else if (i + 1 < inner.size() && backslash && c == '\\') {
      // The escapes the server reads, so that `\x20` or `\n` between
      // words splits them as the statement that runs has them split.
      const char e = inner[++i];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += flavor == Flavor::mysql ? 'f' : '\f'; break;
        case 'Z': out += flavor == Flavor::mysql ? '\x1a' : 'Z'; break;
        case '%': case '_':
          if (flavor == Flavor::mysql) out += '\\';
          out += e;
          break;
        case 'x':
          if (flavor != Flavor::mysql && i + 1 < inner.size() && hex(inner[i + 1]) >= 0) {
            int value = hex(inner[++i]);
            if (i + 1 < inner.size() && hex(inner[i + 1]) >= 0) value = value * 16 + hex(inner[++i]);
            out += static_cast<char>(value);
          } else {
            out += e;
          }
          break;
        default:
          if (flavor != Flavor::mysql && e >= '0' && e <= '7') {
            int value = e - '0';
            for (int n = 0; n < 2 && i + 1 < inner.size() && inner[i + 1] >= '0' && inner[i + 1] <= '7'; ++n) {
              value = value * 8 + (inner[++i] - '0');
            }
            out += static_cast<char>(value & 0xFF);
          } else if (flavor == Flavor::mysql && e == '0') {
            out += '\0';
          } else {
            out += e;
          }
      }
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// The name an operand not made of literals stands for in a text built of
// them: a word no object of the user's is named, so that a call of it is
// known for a call of code whose name is built when the text runs.
constexpr std::string_view kBuiltName = "cv_built_name";

// The text an expression of literals builds: strings joined by || or +,
// format() filled as the server fills it, CONCAT()'s arguments. Any other
// operand (a variable, a call) stands as one name, so "'DELETE FROM ' || t"
// reads "DELETE FROM cv_built_name". Reading stops at the first token that
// continues no such expression.
class TextExpression {
 public:
  TextExpression(const Tokens& t, Flavor flavor) : t_(t), flavor_(flavor) {}

  // The text built from the expression at `i`; none when no literal is in
  // it or it cannot be built as the server builds it.
  std::optional<std::string> read(std::size_t i) {
    i_ = i;
    expression();
    if (!literal_ || unbuilt_) return std::nullopt;
    return std::move(out_);
  }

  // After read: whether what the text begins with is no literal, so that
  // even the kind of statement it holds is known only at run time.
  bool begins_unknown() const { return !literal_ || unbuilt_ || begins_unknown_; }
  // After read: whether literals alone built the text, and where reading
  // stopped.
  bool literals_only() const { return literal_ && !unbuilt_ && !unknown_; }
  std::size_t end() const { return i_; }

 private:
  static constexpr int kMaxDepth = 32;

  // One argument of format(): its text, whether literals alone make it,
  // whether it is NULL.
  struct Piece {
    std::string text;
    bool known = false;
    bool begins_unknown = false;
    bool null = false;
  };

  bool concatenation() {
    if (t_.symbol(i_, '+')) {
      ++i_;
      return true;
    }
    if (t_.symbol(i_, '|') && t_.symbol(i_ + 1, '|') &&
        t_.list[i_].end == t_.list[i_ + 1].start) {
      i_ += 2;
      return true;
    }
    return false;
  }

  void expression() {
    if (++depth_ > kMaxDepth) {
      unbuilt_ = true;
      return;
    }
    while (operand() && concatenation()) {
    }
    --depth_;
  }

  // Past the ")" that closes the "(" at i_.
  void skip_group() {
    int depth = 0;
    for (; i_ < t_.size(); ++i_) {
      depth += paren_delta(t_, i_);
      if (depth == 0) {
        ++i_;
        return;
      }
    }
  }

  void add_unknown() {
    if (sql_text::trim_spaces(out_).empty()) begins_unknown_ = true;
    unknown_ = true;
    out_ += ' ';
    out_ += kBuiltName;
    out_ += ' ';
  }

  // The expression at i_ read on its own, as format() takes an argument.
  Piece argument() {
    Piece piece;
    if (word_spells(t_, i_, "NULL") && (t_.symbol(i_ + 1, ',') || t_.kind(i_ + 1) == TokenKind::close_paren)) {
      ++i_;
      piece.null = true;
      piece.known = true;
      return piece;
    }
    const std::size_t sign = t_.symbol(i_, '-') ? 1 : 0;
    if (t_.kind(i_ + sign) == TokenKind::number &&
        (t_.symbol(i_ + sign + 1, ',') || t_.kind(i_ + sign + 1) == TokenKind::close_paren)) {
      piece.text = std::string(sign != 0 ? "-" : "") + std::string(t_.text(i_ + sign));
      i_ += sign + 1;
      piece.known = true;
      return piece;
    }
    std::string out = std::move(out_);
    const bool literal = literal_, unknown = unknown_, begins = begins_unknown_;
    out_.clear();
    literal_ = unknown_ = begins_unknown_ = false;
    expression();
    piece.text = std::move(out_);
    piece.known = literal_ && !unknown_;
    piece.begins_unknown = begins_unknown_ || !literal_;
    out_ = std::move(out);
    literal_ = literal;
    unknown_ = unknown || !piece.known;
    begins_unknown_ = begins;
    return piece;
  }

  // format(text, args...) after its "(": the text filled as the server
  // fills it: %s, %I, %L and %% with positions (%2$s), the flag "-" and
  // widths (%10s, %*s, %*1$s); the next argument follows the last one
  // taken. A placeholder that cannot be filled leaves the text unbuilt.
  bool fill_format() {
    const Piece format = argument();
    std::vector<Piece> args;
    while (!unbuilt_ && t_.symbol(i_, ',')) {
      ++i_;
      if (word_spells(t_, i_, "VARIADIC")) unbuilt_ = true;
      args.push_back(argument());
    }
    if (unbuilt_ || t_.kind(i_) != TokenKind::close_paren) return false;
    ++i_;
    if (!format.known || format.null) {
      unbuilt_ = true;
      return true;
    }
    literal_ = true;
    const std::string_view f = format.text;
    std::size_t next = 0;  // the argument taken next, from 0
    const auto number = [&](std::size_t& at) -> std::optional<std::size_t> {
      std::size_t value = 0;
      const std::size_t from = at;
      while (at < f.size() && f[at] >= '0' && f[at] <= '9' && value < 100000) value = value * 10 + (f[at++] - '0');
      return at > from ? std::optional(value) : std::nullopt;
    };
    for (std::size_t k = 0; k < f.size(); ++k) {
      if (f[k] != '%') {
        out_ += f[k];
        continue;
      }
      if (++k >= f.size()) return unbuilt_ = true;
      if (f[k] == '%') {
        out_ += '%';
        continue;
      }
      std::optional<std::size_t> position;
      std::size_t at = k;
      if (const auto n = number(at); n && at < f.size() && f[at] == '$') {
        if (*n == 0) return unbuilt_ = true;
        position = *n;
        k = at + 1;
      }
      bool left = false;
      while (k < f.size() && f[k] == '-') {
        left = true;
        ++k;
      }
      std::optional<long long> width;
      if (k < f.size() && f[k] == '*') {
        ++k;
        at = k;
        const auto n = number(at);
        if (n && at < f.size() && f[at] == '$') {
          if (*n == 0) return unbuilt_ = true;
          next = *n - 1;
          k = at + 1;
        }
        if (next >= args.size() || !args[next].known) return unbuilt_ = true;
        const Piece& given = args[next++];
        if (!given.null) {
          const std::string_view w = sql_text::trim_spaces(given.text);
          long long v = 0;
          std::size_t j = w.starts_with('-') || w.starts_with('+') ? 1 : 0;
          if (j >= w.size()) return unbuilt_ = true;
          for (; j < w.size(); ++j) {
            if (w[j] < '0' || w[j] > '9' || v > 100000) return unbuilt_ = true;
            v = v * 10 + (w[j] - '0');
          }
          width = w.starts_with('-') ? -v : v;
        }
      } else {
        at = k;
        if (const auto n = number(at)) {
          width = static_cast<long long>(*n);
          k = at;
        }
      }
      if (k >= f.size() || (f[k] != 's' && f[k] != 'I' && f[k] != 'L')) return unbuilt_ = true;
      if (position) next = *position - 1;
      if (next >= args.size()) return unbuilt_ = true;
      const Piece& value = args[next++];
      std::string filled;
      bool unknown = false;
      if (f[k] == 's') {
        if (!value.known) {
          if (value.begins_unknown && sql_text::trim_spaces(out_).empty()) begins_unknown_ = true;
          unknown_ = true;
        }
        filled = value.text;
      } else if (f[k] == 'I') {
        if (value.null) return unbuilt_ = true;
        if (!value.known) {
          unknown = true;
        } else {
          filled = quoted_name(value.text);
        }
      } else if (value.null) {
        filled = "NULL";
      } else {
        filled = value.known ? quoted_text(value.text) : "''";
      }
      if (width && !unknown) {
        const long long w = *width < 0 ? -*width : *width;
        const bool pad_right = left || *width < 0;
        const std::size_t size = utf8_length(filled);
        if (static_cast<long long>(size) < w) {
          const std::string pad(static_cast<std::size_t>(w) - size, ' ');
          filled = pad_right ? filled + pad : pad + filled;
        }
      }
      if (unknown) {
        add_unknown();
      } else {
        out_ += filled;
      }
    }
    return true;
  }

  static std::size_t utf8_length(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
      return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
  }

  // quote_ident: a name of lower-case letters, digits and "_" stays bare
  // (a keyword too, which can only make the text read as more words).
  static std::string quoted_name(std::string_view name) {
    const bool bare = !name.empty() && !(name[0] >= '0' && name[0] <= '9') &&
                      std::all_of(name.begin(), name.end(), [](char c) {
                        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                               (static_cast<unsigned char>(c) & 0x80) != 0;
                      });
    if (bare) return std::string(name);
    std::string out = "\"";
    for (const char c : name) {
      out += c;
      if (c == '"') out += '"';
    }
    return out + '"';
  }

  // quote_literal: quotes doubled, and with a backslash an E'' text with
  // backslashes doubled.
  static std::string quoted_text(std::string_view text) {
    const bool escapes = text.find('\\') != std::string_view::npos;
    std::string out = escapes ? "E'" : "'";
    for (const char c : text) {
      out += c;
      if (c == '\'' || c == '\\') out += c;
    }
    return out + '\'';
  }

  bool operand() {
    if (i_ >= t_.size()) return false;
    const TokenKind kind = t_.kind(i_);
    if (kind == TokenKind::string_lit) {
      std::optional<std::string> text = string_content(t_.text(i_), flavor_);
      if (!text) return false;
      out_ += *text;
      literal_ = true;
      ++i_;
      return true;
    }
    if (kind == TokenKind::open_paren) {
      ++i_;
      expression();
      if (i_ >= t_.size() || t_.kind(i_) != TokenKind::close_paren) return false;
      ++i_;
      return true;
    }
    const bool call = kind == TokenKind::word && i_ + 1 < t_.size() &&
                      t_.kind(i_ + 1) == TokenKind::open_paren;
    // MySQL's FORMAT() writes a number.
    if (call && flavor_ != Flavor::mysql && word_spells(t_, i_, "FORMAT")) {
      i_ += 2;
      return fill_format();
    }
    if (call && word_spells(t_, i_, "CONCAT")) {
      i_ += 2;
      expression();
      while (t_.symbol(i_, ',')) {
        ++i_;
        expression();
      }
      int depth = 1;
      for (; i_ < t_.size() && depth > 0; ++i_) depth += paren_delta(t_, i_);
      return depth == 0;
    }
    if (kind == TokenKind::word || kind == TokenKind::param || kind == TokenKind::number ||
        kind == TokenKind::quoted_ident) {
      add_unknown();
      ++i_;
      if (call) skip_group();
      return true;
    }
    // A MySQL variable: @name, @@name, @@session.name.
    if (t_.symbol(i_, '@')) {
      std::size_t k = i_ + (t_.symbol(i_ + 1, '@') ? 2 : 1);
      if (t_.kind(k) != TokenKind::word && t_.kind(k) != TokenKind::quoted_ident &&
          t_.kind(k) != TokenKind::string_lit) {
        return false;
      }
      while (t_.symbol(k + 1, '.') && t_.kind(k + 2) == TokenKind::word) k += 2;
      add_unknown();
      i_ = k + 1;
      return true;
    }
    return false;
  }

  const Tokens& t_;
  Flavor flavor_;
  std::size_t i_ = 0;
  std::string out_;
  bool literal_ = false;
  bool begins_unknown_ = false;
  // An operand not made of literals is in the text.
  bool unknown_ = false;
  // The text cannot be built as the server builds it.
  bool unbuilt_ = false;
  int depth_ = 0;
};

// Whether a built text calls code by a name (or in a schema) an operand not
// made of literals gives: which code runs is known only then.
bool calls_built_name(const std::string& text, Flavor flavor) {
  std::vector<Token> significant;
  for (const Token& token : tokenize_sql(text, flavor)) {
    if (is_significant(token)) significant.push_back(token);
  }
  const Tokens t{text, significant, flavor == Flavor::mysql};
  for (std::size_t k = 0; k < t.size(); ++k) {
    if (t.kind(k) != TokenKind::word || t.text(k) != kBuiltName) continue;
    std::size_t first = k;
    while (first >= 2 && t.symbol(first - 1, '.') &&
           (t.kind(first - 2) == TokenKind::word || t.kind(first - 2) == TokenKind::quoted_ident)) {
      first -= 2;
    }
    std::size_t last = k;
    while (t.symbol(last + 1, '.') &&
           (t.kind(last + 2) == TokenKind::word || t.kind(last + 2) == TokenKind::quoted_ident)) {
      last += 2;
    }
    if (t.kind(last + 1) == TokenKind::open_paren || (first > 0 && word_spells(t, first - 1, "CALL"))) return true;
  }
  return false;
}

// Where the text a statement runs starts: after EXECUTE [IMMEDIATE] or
// PREPARE name FROM, at token `k`; 0 where none starts there.
std::size_t run_text_start(const Tokens& t, std::size_t k) {
  if (word_spells(t, k, "EXECUTE")) return word_spells(t, k + 1, "IMMEDIATE") ? k + 2 : k + 1;
  if (!word_spells(t, k, "PREPARE") || word_spells(t, k + 1, "TRANSACTION")) return 0;
  int level = 0;
  for (std::size_t i = k + 2; i < t.size(); ++i) {
    level += paren_delta(t, i);
    if (level != 0) continue;
    if (t.kind(i) == TokenKind::semicolon || t.word(i, "AS")) return 0;
    if (t.word(i, "FROM")) return i + 1;
  }
  return 0;
}

}  // namespace

std::vector<std::string> texts_run(std::string_view script, std::span<const Token> tokens, Flavor flavor) {
  const Tokens t{script, tokens, flavor == Flavor::mysql};
  std::vector<std::string> texts;
  for (std::size_t k = 0; k < t.size(); ++k) {
    const std::size_t start = run_text_start(t, k);
    if (start == 0) continue;
    TextExpression reader(t, flavor);
    if (std::optional<std::string> text = reader.read(start)) texts.push_back(std::move(*text));
  }
  return texts;
}

namespace {

// The first destructive reason among the statements of `text`, each
// classified as typed; `writes`, when given, is set when one of them writes.
struct StraightRun;
std::optional<DestructiveReason> text_destructive(const std::string& text, Flavor flavor,
                                                  int depth, bool block, bool* writes = nullptr,
                                                  StraightRun* run = nullptr);

// DECLARE CONTINUE | EXIT | UNDO HANDLER FOR ... at `s` (MySQL and MariaDB):
// the handler's statement follows its conditions.
bool declares_handler(const Tokens& t, std::size_t s) {
  return word_spells(t, s + 2, "HANDLER") && word_spells(t, s + 3, "FOR");
}

// Past a handler's conditions (SQLSTATE [VALUE] 'x', SQLWARNING, NOT FOUND,
// SQLEXCEPTION, an error number or a condition's name, between commas).
std::size_t past_handler_conditions(const Tokens& t, std::size_t s) {
  std::size_t k = s + 4;
  while (k < t.size()) {
    if (word_spells(t, k, "SQLSTATE")) {
      k += word_spells(t, k + 1, "VALUE") ? 3 : 2;
    } else if (word_spells(t, k, "NOT") && word_spells(t, k + 1, "FOUND")) {
      k += 2;
    } else {
      ++k;
    }
    if (!t.symbol(k, ',')) return k;
    ++k;
  }
  return k;
}

// The statements of a block run on its own (a DO block, a MariaDB compound
// statement) in a straight run: until a branch, a loop or a jump comes, and
// where no handler may catch an error and go on, each runs after the one
// before, so what one made is the run's own for those after it.
struct StraightRun {
  bool on = true;
};

bool drops_only_made_objects(const Tokens& t, Flavor flavor);
bool empties_only_made_tables(const Tokens& t);
void note_statement(std::string_view script, std::span<const Token> tokens, Flavor flavor);

// Whether a statement's reason comes only from objects the run made: a DROP
// of them, a TRUNCATE or DELETE of tables it made.
bool removes_only_made(const Tokens& t, std::optional<DestructiveReason> reason, Flavor flavor) {
  return (reason == DestructiveReason::drop && drops_only_made_objects(t, flavor)) ||
         ((reason == DestructiveReason::truncate || reason == DestructiveReason::delete_without_where ||
           reason == DestructiveReason::alter_drop) &&
          empties_only_made_tables(t));
}

// Whether a body holds a handler that may catch an error and go on: an
// EXCEPTION clause, a DECLARE ... HANDLER.
bool body_catches_errors(const Tokens& t, std::size_t b, std::size_t e) {
  for (std::size_t k = b; k < e && k < t.size(); ++k) {
    if (word_spells(t, k, "EXCEPTION") || (word_spells(t, k, "HANDLER") && word_spells(t, k + 1, "FOR"))) return true;
  }
  return false;
}

// The first destructive reason among the statements of a procedural block's
// body (PL/pgSQL): each statement is read after the words that open a block
// or a branch (BEGIN, DECLARE, IF ... THEN, FOR ... LOOP, a <<label>>).
// Along a straight run, one that removes only what the run made before it
// is no reason, and each is noted for those after it.
std::optional<DestructiveReason> block_statement_destructive(const Tokens& t, Flavor flavor,
                                                             int depth, StraightRun* run = nullptr) {
  std::size_t s = 0;
  bool branches = false;
  const auto past_first = [&](std::size_t from, std::string_view word) -> std::size_t {
    int level = 0;
    for (std::size_t j = from; j < t.size(); ++j) {
      level += paren_delta(t, j);
      if (level == 0 && word_spells(t, j, word)) return j + 1;
    }
    return t.size();
  };
  const bool mysql = flavor == Flavor::mysql;
  while (s < t.size()) {
    if (mysql && word_spells(t, s, "DECLARE") && declares_handler(t, s)) {
      s = past_handler_conditions(t, s);
    } else if (mysql && word_spells(t, s, "BEGIN") && word_spells(t, s + 1, "NOT") &&
               word_spells(t, s + 2, "ATOMIC")) {
      s += 3;
    } else if (t.word_in(s, {"BEGIN", "DECLARE"})) {
      ++s;
    } else if (t.word_in(s, {"ELSE", "LOOP", "THEN"}) || word_spells(t, s, "EXCEPTION") ||
               (mysql && word_spells(t, s, "REPEAT"))) {
      branches = true;
      ++s;
    } else if (t.word_in(s, {"IF", "WHEN", "CASE"}) || word_spells(t, s, "ELSIF") ||
               word_spells(t, s, "ELSEIF")) {
      branches = true;
      s = past_first(s + 1, "THEN");
    } else if (t.word_in(s, {"FOR", "WHILE", "FOREACH"})) {
      // MariaDB's loops run their body after DO, PL/pgSQL's after LOOP.
      branches = true;
      const std::size_t body = past_first(s + 1, mysql ? "DO" : "LOOP");
      // PL/pgSQL's FOR ... IN runs its query (or EXECUTE's text) first.
      if (!mysql && word_spells(t, s, "FOR")) {
        const std::size_t in = past_first(s + 1, "IN");
        if (in + 1 < body) {
          const std::optional<DestructiveReason> reason =
              classify_at(t.script, t.list.subspan(in, body - 1 - in), flavor, depth + 1).destructive;
          if (reason) return reason;
        }
      }
      s = body;
    } else if (!mysql && word_spells(t, s, "RETURN") && word_spells(t, s + 1, "QUERY")) {
      // RETURN QUERY runs its query (or EXECUTE's text) and goes on.
      s += 2;
    } else if (!mysql && word_spells(t, s, "OPEN") && s + 2 < t.size()) {
      // OPEN c [[NO] SCROLL] FOR runs its query (or EXECUTE's text).
      const std::size_t query = past_first(s + 1, "FOR");
      if (query >= t.size()) break;
      branches = true;
      s = query;
    } else if (t.symbol(s, '<') && t.symbol(s + 1, '<') && t.symbol(s + 3, '>') &&
               t.symbol(s + 4, '>')) {
      branches = true;
      s += 5;
    } else if (mysql && s + 1 < t.size() && t.symbol(s + 1, ':') &&
               (t.kind(s) == TokenKind::word || t.kind(s) == TokenKind::quoted_ident)) {
      // A label before a block or a loop.
      branches = true;
      s += 2;
    } else {
      break;
    }
  }
  // A jump, or the end of a branch or a loop, ends the straight run too.
  if (run != nullptr && (branches || spells_one_of(t, s, {"EXIT", "CONTINUE", "LEAVE", "ITERATE", "RETURN",
                                                         "GOTO", "UNTIL"}) ||
                         (word_spells(t, s, "END") && s + 1 < t.size()))) {
    run->on = false;
  }
  if (s >= t.size()) return std::nullopt;
  const std::span<const Token> statement = t.list.subspan(s);
  // A text written out in full that the straight run executes runs there
  // in order too: what it makes is the run's own for those after it.
  if (run != nullptr && run->on && depth + 1 < kMaxTextDepth && word_spells(t, s, "EXECUTE")) {
    const Tokens executed{t.script, statement, t.logic_pipes};
    const bool immediate = word_spells(executed, 1, "IMMEDIATE");
    if (flavor == Flavor::postgres || immediate) {
      TextExpression reader(executed, flavor);
      const std::optional<std::string> text = reader.read(immediate ? 2 : 1);
      if (text && reader.literals_only() && reader.end() == executed.size()) {
        return text_destructive(*text, flavor, depth + 1, true, nullptr, run);
      }
    }
  }
  std::optional<DestructiveReason> reason = classify_at(t.script, statement, flavor, depth + 1).destructive;
  // A block's own END ends no transaction.
  if (run != nullptr && run->on && !word_spells(t, s, "END")) {
    if (removes_only_made(Tokens{t.script, statement, t.logic_pipes}, reason, flavor)) reason.reset();
    note_statement(t.script, statement, flavor);
  }
  return reason;
}

std::optional<DestructiveReason> text_destructive(const std::string& text, Flavor flavor,
                                                  int depth, bool block, bool* writes, StraightRun* run) {
  std::vector<Token> significant;
  for (const Token& token : tokenize_sql(text, flavor)) {
    if (is_significant(token)) significant.push_back(token);
  }
  const std::span<const Token> all(significant);
  if (run != nullptr && body_catches_errors(Tokens{text, all, flavor == Flavor::mysql}, 0, all.size())) run->on = false;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= all.size(); ++i) {
    if (i < all.size() && all[i].kind != TokenKind::semicolon) continue;
    if (i > from) {
      const std::span<const Token> statement = all.subspan(from, i - from);
      std::optional<DestructiveReason> reason;
      if (block) {
        reason = block_statement_destructive(Tokens{text, statement, flavor == Flavor::mysql}, flavor, depth, run);
      } else {
        const StatementClass inner = classify_at(text, statement, flavor, depth + 1);
        reason = inner.destructive;
        if (writes != nullptr) *writes = *writes || inner.writes;
      }
      if (reason) return reason;
    }
    from = i + 1;
  }
  return std::nullopt;
}

// What the statement runs from a text, when it is one that does and the
// text is written in it: the first destructive reason there.
std::optional<DestructiveReason> run_text_destructive(const Tokens& t, Keyword lead,
                                                      Flavor flavor, int depth) {
  if (depth >= kMaxTextDepth) return std::nullopt;
  if (lead == id("DO") && flavor == Flavor::postgres) {
    for (std::size_t i = 1; i < t.size(); ++i) {
      if (t.kind(i) != TokenKind::string_lit) continue;
      const std::optional<std::string> body = string_content(t.text(i), flavor);
      if (!body) return std::nullopt;
      // A DO typed on its own runs its body now, in order.
      StraightRun run;
      return text_destructive(*body, flavor, depth, true, nullptr, depth == 0 ? &run : nullptr);
    }
    return std::nullopt;
  }
  std::size_t expression = 0;
  // Whether the text is always one to run: a text built at run time is
  // then asked about. A PostgreSQL EXECUTE outside a block runs a prepared
  // statement by name, and SQL Server's EXEC mostly calls a procedure.
  bool runs_text = true;
  if (lead == id("EXECUTE") || lead == id("EXEC")) {
    if (word_spells(t, 1, "IMMEDIATE")) {
      expression = 2;
    } else if (flavor == Flavor::postgres || flavor == Flavor::sqlserver) {
      expression = 1;
      runs_text = flavor == Flavor::postgres && depth > 0;
    }
  } else if (word_spells(t, 0, "PREPARE") && !t.word(1, "TRANSACTION")) {
    int level = 0;
    for (std::size_t i = 2; i < t.size() && expression == 0; ++i) {
      level += paren_delta(t, i);
      if (level != 0) continue;
      if (t.word(i, "AS")) {
        return i + 1 < t.size()
                   ? classify_at(t.script, t.list.subspan(i + 1), flavor, depth + 1).destructive
                   : std::nullopt;
      }
      if (t.word(i, "FROM")) expression = i + 1;
    }
  }
  if (expression == 0) return std::nullopt;
  TextExpression reader(t, flavor);
  const std::optional<std::string> text = reader.read(expression);
  if (runs_text && (reader.begins_unknown() || (text && calls_built_name(*text, flavor)))) {
    return DestructiveReason::dynamic_statement;
  }
  return text ? text_destructive(*text, flavor, depth, false) : std::nullopt;
}

// dblink_exec(connection, statement) and dblink(connection, statement)
// run their statement on the other end (often the same database): a
// statement written out there is judged as typed. The statement is the
// last text argument; the connection comes before it.
void judge_dblink_statements(const Tokens& t, Flavor flavor, int depth, StatementClass& result) {
  if (depth >= kMaxTextDepth) return;
  for (std::size_t i = 0; i + 1 < t.size(); ++i) {
    if (t.kind(i + 1) != TokenKind::open_paren ||
        !(word_spells(t, i, "DBLINK_EXEC") || word_spells(t, i, "DBLINK"))) {
      continue;
    }
    std::optional<std::string> statement;
    int level = 0;
    for (std::size_t j = i + 1; j < t.size(); ++j) {
      level += paren_delta(t, j);
      if (level == 0) break;
      const bool starts_argument =
          (j == i + 1) || (level == 1 && t.symbol(j, ','));
      if (!starts_argument) continue;
      TextExpression reader(t, flavor);
      if (std::optional<std::string> text = reader.read(j + 1)) statement = std::move(text);
    }
    if (!statement) continue;
    bool writes = false;
    const std::optional<DestructiveReason> reason =
        text_destructive(*statement, flavor, depth, false, &writes);
    result.writes = result.writes || writes;
    if (reason && !result.destructive) result.destructive = reason;
  }
}

std::optional<DestructiveReason> inline_body_destructive(const Tokens& t, std::size_t b, std::size_t e, Flavor flavor,
                                                         StraightRun* run = nullptr);

// A MariaDB compound statement run on its own, outside any routine: BEGIN
// NOT ATOMIC, IF, a loop, each maybe after a label. Its body runs at once.
bool opens_compound(const Tokens& t) {
  std::size_t s = 0;
  if (t.size() > 2 && t.symbol(1, ':') && (t.kind(0) == TokenKind::word || t.kind(0) == TokenKind::quoted_ident)) {
    s = 2;
    if (word_spells(t, s, "BEGIN")) return true;
  }
  if (word_spells(t, s, "BEGIN")) return word_spells(t, s + 1, "NOT") && word_spells(t, s + 2, "ATOMIC");
  return word_spells(t, s, "IF") || word_spells(t, s, "WHILE") || word_spells(t, s, "LOOP") ||
         word_spells(t, s, "REPEAT") || word_spells(t, s, "FOR") || (s == 0 && word_spells(t, s, "CASE"));
}

// Whether a token's text holds `upper_word`, compared without case, looked
// for in place (every statement of every run is looked through).
bool mentions(std::string_view text, std::string_view upper_word) {
  return std::search(text.begin(), text.end(), upper_word.begin(), upper_word.end(), [](char a, char b) {
           return (a >= 'a' && a <= 'z' ? static_cast<char>(a - 'a' + 'A') : a) == b;
         }) != text.end();
}

StatementClass classify_at(std::string_view script, std::span<const Token> tokens, Flavor flavor,
                           int depth) {
  if (tokens.empty()) return StatementClass{};
  if (flavor == Flavor::mysql) {
    const Tokens t{script, tokens, true};
    if (opens_compound(t)) {
      // Each statement of the body is judged as if typed; what it may
      // change is not told apart from what it reads. A mode the body sets
      // holds for the statements after it there, and the server keeps it
      // after the block: the body is judged as out of strict mode.
      const std::optional<std::optional<bool>> kept = statement_mode;
      if (!statement_mode && std::any_of(tokens.begin(), tokens.end(), [&](const Token& token) {
            return mentions(token_text(script, token), "SQL_MODE");
          })) {
        statement_mode = std::optional<bool>();
      }
      StraightRun run;
      const std::optional<DestructiveReason> reason =
          depth < kMaxTextDepth ? inline_body_destructive(t, 0, t.size(), flavor, depth == 0 ? &run : nullptr)
                                : std::optional(DestructiveReason::unread_script);
      statement_mode = kept;
      return StatementClass{true, StatementKind::other, reason};
    }
  }
  // Statements that run the statement they wrap are classified as that
  // statement: EXPLAIN ANALYZE keeps the kind explain, SET STATEMENT ... FOR
  // takes the kind of the statement it runs.
  bool explained = false;
  bool lifted = false;
  for (;;) {
    const Tokens t{script, tokens, flavor == Flavor::mysql};
    const Keyword lead = t.code(0);
    if (is_one_of(lead, {"EXPLAIN", "DESCRIBE", "DESC"})) {
      const ExplainPrefix p = explain_prefix(t);
      if (!p.runs || p.rest >= t.size())
        return StatementClass{lifted, StatementKind::explain, std::nullopt};
      tokens = tokens.subspan(p.rest);
      explained = true;
      continue;
    }
    if (lead == id("SET") && t.word(1, "STATEMENT")) {
      if (const std::optional<std::size_t> run = statement_after_set_statement(t)) {
        lifted = lifted || assignments_lift(t, 2, *run - 1);
        // The statement runs under the sql_mode its SET gives.
        if (flavor == Flavor::mysql) {
          if (const auto mode = mode_assigned(t, 2, *run - 1)) {
            const auto kept = statement_mode;
            statement_mode = *mode;
            StatementClass inner = classify_at(script, tokens.subspan(*run), flavor, depth);
            statement_mode = kept;
            if (explained) inner.kind = StatementKind::explain;
            inner.writes = inner.writes || lifted;
            return inner;
          }
        }
        tokens = tokens.subspan(*run);
        continue;
      }
    }
    StatementClass result = classify_plain(t, lead, flavor);
    if (!result.destructive) result.destructive = run_text_destructive(t, lead, flavor, depth);
    if (flavor == Flavor::postgres) judge_dblink_statements(t, flavor, depth, result);
    if (explained) result.kind = StatementKind::explain;
    result.writes = result.writes || lifted;
    return result;
  }
}

// --- Versioned comments -------------------------------------------------------
//
// "/*!50100 ... */" and "/*M!100100 ... */" are code to a server of at least
// that version and a comment to an older one (MySQL reads no "M!" at all).
// The server's version is not known here, so both readings are judged.

// The length of the version after an executable comment's opening at
// `pos` ("/*!" or "/*M!"): five or six digits, else 0.
std::size_t version_digits(std::string_view text, std::size_t pos) {
  std::size_t k = pos + 2;
  if (text.substr(k).starts_with("M!")) {
    k += 2;
  } else if (text.substr(k).starts_with("!")) {
    k += 1;
  } else {
    return 0;
  }
  std::size_t digits = 0;
  while (digits < 6 && k + digits < text.size() && sql_text::is_digit(text[k + digits])) ++digits;
  return digits >= 5 ? digits : 0;
}

// Where the statement's text starts: at a versioned comment's opening just
// before its first token, else at that token.
std::size_t statement_start(std::string_view script, std::size_t first) {
  std::size_t p = first;
  while (p > 0 && (script[p - 1] == ' ' || script[p - 1] == '\t' || script[p - 1] == '\n' ||
                   script[p - 1] == '\r')) {
    --p;
  }
  std::size_t d = p;
  while (d > 0 && p - d < 6 && sql_text::is_digit(script[d - 1])) --d;
  for (std::size_t opening : {d >= 3 ? d - 3 : std::string_view::npos,
                              d >= 4 ? d - 4 : std::string_view::npos}) {
    if (opening != std::string_view::npos && script.substr(opening, 2) == "/*" &&
        version_digits(script, opening) == p - d) {
      return opening;
    }
  }
  return first;
}

thread_local std::optional<VersionedCommentServer::Known> comment_server;

// Whether the versioned comment opening at `pos` is code to `server`; none
// where how it reads the version is not known (six digits on MySQL).
std::optional<bool> comment_runs(const VersionedCommentServer::Known& server, std::string_view text,
                                 std::size_t pos) {
  const bool mariadb_only = text.substr(pos + 2).starts_with("M!");
  if (mariadb_only && !server.mariadb) return false;
  const std::size_t digits = version_digits(text, pos);
  if (digits == 0) return true;
  std::uint32_t number = 0;
  const std::size_t start = pos + (mariadb_only ? 4 : 3);
  for (std::size_t k = 0; k < digits; ++k) number = number * 10 + static_cast<std::uint32_t>(text[start + k] - '0');
  // MariaDB skips the five-digit versions of MySQL 5.7 and later, which
  // mark MySQL's own syntax.
  if (server.mariadb && !mariadb_only && digits == 5) return number < 50700;
  if (!server.mariadb && digits == 6) return std::nullopt;
  return number <= server.version;
}

// The statement as a server reads it that runs the versioned comments
// `runs` says it runs (none: not known) and skips the others. None when no
// comment is skipped, or one cannot be told.
template <class Runs>
std::optional<StatementClass> reading_by(std::string_view script, std::span<const Token> tokens,
                                         Runs runs) {
  const std::size_t start = statement_start(script, tokens.front().start);
  const std::string_view text = script.substr(start, tokens.back().end - start);
  if (text.find("/*!") == std::string_view::npos && text.find("/*M!") == std::string_view::npos) {
    return std::nullopt;
  }
  std::vector<Token> kept;
  bool inside = false;
  bool any = false;
  for (const Token& token : tokenize_sql(text, Flavor::mysql)) {
    if (is_executable_comment_marker(text, token, Flavor::mysql)) {
      if (token_text(text, token) == "*/") {
        inside = false;
        continue;
      }
      const std::optional<bool> code = runs(text, token.start);
      if (!code) return std::nullopt;
      inside = !*code;
      any = any || inside;
      continue;
    }
    if (is_significant(token) && !inside) kept.push_back(token);
  }
  if (!any) return std::nullopt;
  if (kept.empty()) return StatementClass{false, StatementKind::other, std::nullopt};
  return classify_at(text, kept, Flavor::mysql, 0);
}

}  // namespace

VersionedCommentServer::VersionedCommentServer(std::string_view version_text)
    : previous_(comment_server) {
  // "MariaDB 10.11.19": the first run of digits and dots.
  const std::size_t at = version_text.find_first_of("0123456789");
  std::optional<Known> known;
  if (at != std::string_view::npos) {
    std::uint32_t parts[3] = {0, 0, 0};
    std::size_t part = 0;
    bool digits = false;
    for (std::size_t k = at; k < version_text.size() && part < 3; ++k) {
      const char c = version_text[k];
      if (sql_text::is_digit(static_cast<unsigned char>(c))) {
        parts[part] = std::min<std::uint32_t>(parts[part] * 10 + static_cast<std::uint32_t>(c - '0'), 99);
        digits = true;
      } else if (c == '.' && digits) {
        ++part;
        digits = false;
      } else {
        break;
      }
    }
    if (part >= 1) {
      known = Known{sql_text::ascii_upper(version_text).find("MARIADB") != std::string::npos,
                    parts[0] * 10000 + parts[1] * 100 + parts[2]};
    }
  }
  comment_server = known;
}

VersionedCommentServer::~VersionedCommentServer() { comment_server = previous_; }

ColumnTypeSource::ColumnTypeSource(Lookup lookup, Catalogue catalogue)
    : lookup_(std::move(lookup)),
      catalogue_(std::move(catalogue)),
      script_(std::make_unique<Script>()),
      previous_(type_source) {
  type_source = this;
}

ColumnTypeSource::~ColumnTypeSource() { type_source = previous_; }

namespace {

// The columns a CREATE TABLE's list at `open` defines, as name and type.
std::vector<ColumnTypeSource::Script::Column> defined_columns(const Tokens& t, std::size_t open, bool& whole) {
  std::vector<ColumnTypeSource::Script::Column> columns;
  whole = true;
  std::size_t start = open + 1;
  int level = 0;
  for (std::size_t k = open; k < t.size(); ++k) {
    level += paren_delta(t, k);
    const bool ends = level == 0 || (level == 1 && t.symbol(k, ','));
    if (!ends) continue;
    if (start < k && (t.kind(start) == TokenKind::word || t.kind(start) == TokenKind::quoted_ident)) {
      static constexpr std::string_view kNotColumns[] = {"CONSTRAINT", "PRIMARY", "UNIQUE", "CHECK", "FOREIGN",
                                                         "EXCLUDE", "KEY", "INDEX", "FULLTEXT", "SPATIAL",
                                                         "PERIOD"};
      const bool constraint = t.kind(start) == TokenKind::word &&
                              std::any_of(std::begin(kNotColumns), std::end(kNotColumns),
                                          [&](std::string_view w) { return word_spells(t, start, w); });
      if (t.kind(start) == TokenKind::word && word_spells(t, start, "LIKE")) whole = false;
      if (!constraint && !word_spells(t, start, "LIKE")) {
        const std::size_t type_end = past_type_words(t, start + 1, k);
        columns.push_back({name_key(t.text(start)), std::string(written(t, start + 1, type_end))});
      }
    }
    start = k + 1;
    if (level == 0) break;
  }
  return columns;
}

// A table renamed from `from` to `to` (as written): a table the script
// made keeps what is known of it under its new name, in its schema; any
// other that held the new name before is no longer reached by it, so the
// name reaches the user's table when it was theirs.
void note_rename(ColumnTypeSource::Script& facts, std::string_view from, std::string_view to) {
  // MySQL moves the table to the database the new name reaches; PostgreSQL
  // keeps it in its schema.
  std::string new_key = facts.keeps_case ? placed_key(to, facts) : made_key(to, facts.keeps_case);
  std::optional<ColumnTypeSource::Script::Table> moved;
  for (auto made = facts.tables.rbegin(); made != facts.tables.rend(); ++made) {
    if (!reaches_made(*made, from, facts)) continue;
    moved = *made;
    const std::size_t dot = made->name.rfind('.');
    if (dot != std::string::npos && new_key.find('.') == std::string::npos) {
      new_key = made->name.substr(0, dot + 1) + new_key;
    }
    break;
  }
  const std::string from_key = made_key(from, facts.keeps_case);
  std::erase_if(facts.tables, [&](const auto& x) {
    return same_table(x.name, from_key) || same_table(x.name, new_key) || reaches_made(x, from, facts);
  });
  if (moved) {
    moved->name = new_key;
    facts.tables.push_back(std::move(*moved));
  }
}

// The first destructive reason among the statements of a body written out
// in [b, e): each is read as a block's statement is.
std::optional<DestructiveReason> inline_body_destructive(const Tokens& t, std::size_t b, std::size_t e, Flavor flavor,
                                                         StraightRun* run) {
  if (run != nullptr && body_catches_errors(t, b, e)) run->on = false;
  std::size_t from = b;
  for (std::size_t k = b; k <= e && k <= t.size(); ++k) {
    if (k < e && k < t.size() && t.kind(k) != TokenKind::semicolon) continue;
    std::size_t start = from;
    while (start < k && t.kind(start) == TokenKind::open_paren) ++start;
    if (start < k) {
      const Tokens piece{t.script, t.list.subspan(start, k - start), t.logic_pipes};
      if (const auto reason = block_statement_destructive(piece, flavor, 1, run)) return reason;
    }
    from = k + 1;
  }
  return std::nullopt;
}

// The first destructive reason of a routine's body at or after `from`: a
// string (AS $$...$$, AS '...') read as a block, else the body written out.
std::optional<DestructiveReason> routine_body_destructive(const Tokens& t, std::size_t from, Flavor flavor) {
  for (std::size_t k = from; k + 1 < t.size(); ++k) {
    if (!word_spells(t, k, "AS") || t.kind(k + 1) != TokenKind::string_lit) continue;
    const std::optional<std::string> body = string_content(t.text(k + 1), flavor);
    if (!body) return DestructiveReason::unread_script;
    return text_destructive(*body, flavor, 1, true);
  }
  // Past the characteristics (RETURNS x, LANGUAGE SQL, MODIFIES SQL DATA):
  // to the word that opens the body.
  static constexpr std::string_view kBodyStarts[] = {"BEGIN", "DELETE",  "UPDATE",  "INSERT", "REPLACE",
                                                     "TRUNCATE", "DROP", "ALTER", "MERGE", "CALL", "WITH",
                                                     "RETURN", "EXECUTE", "PREPARE", "DO", "SELECT"};
  std::size_t body = from;
  while (body < t.size() &&
         !std::any_of(std::begin(kBodyStarts), std::end(kBodyStarts),
                      [&](std::string_view w) { return word_spells(t, body, w); }) ||
         (body > 0 && word_spells(t, body - 1, "RETURNS"))) {
    ++body;
  }
  if (word_spells(t, body, "BEGIN") && word_spells(t, body + 1, "ATOMIC")) body += 2;
  return inline_body_destructive(t, body, t.size(), flavor);
}

// Past MySQL's DEFINER = user@host (however the account is quoted and
// split into tokens) at `i`: the word that names what is made.
std::size_t past_definer(const Tokens& t, std::size_t i) {
  if (!word_spells(t, i, "DEFINER")) return i;
  static constexpr std::string_view kMade[] = {"FUNCTION", "PROCEDURE", "TRIGGER", "EVENT",
                                               "VIEW",     "AGGREGATE", "SQL"};
  for (std::size_t k = i + 1; k < t.size() && k < i + 12; ++k) {
    if (std::any_of(std::begin(kMade), std::end(kMade), [&](std::string_view w) { return word_spells(t, k, w); })) {
      return k;
    }
  }
  return i;
}

// The key of the object a CREATE (`dropping` false) or DROP statement
// names, its kind's word at `i`: "KIND:schema.name" (the schema it is made
// in or reaches where it names none, when that is known), an index of
// MySQL's with "@table", a PostgreSQL routine with its arguments as
// written ("FUNCTION:public.g()"; none written when dropped by its name
// alone), a schema as "SCHEMA:name"; none for a table, for an object that
// may have been there before (OR REPLACE, IF NOT EXISTS) and for a kind
// not told apart (a PostgreSQL trigger, named per table). `end`, when
// given, is set past the name.
std::optional<std::string> object_key(const Tokens& t, std::size_t i, Flavor flavor, ColumnTypeSource::Script& facts,
                                      bool dropping, std::size_t* end = nullptr) {
  const bool keeps_case = facts.keeps_case;
  if (word_spells(t, i, "OR")) return std::nullopt;
  if (!dropping) i = past_definer(t, i);
  if (word_spells(t, i, "UNIQUE")) ++i;
  std::string kind;
  if (word_spells(t, i, "MATERIALIZED") && word_spells(t, i + 1, "VIEW")) {
    kind = "VIEW";
    i += 2;
  } else {
    static constexpr std::string_view kKinds[] = {"INDEX",    "VIEW",      "SEQUENCE", "TYPE",
                                                  "DOMAIN",   "EVENT",     "TRIGGER",  "FUNCTION",
                                                  "PROCEDURE", "SCHEMA",   "DATABASE"};
    for (std::string_view k : kKinds) {
      if (word_spells(t, i, k)) kind = k;
    }
    if (kind.empty()) return std::nullopt;
    // MySQL's schema is its database.
    if (kind == "DATABASE" && flavor == Flavor::mysql) kind = "SCHEMA";
    if ((kind == "TRIGGER" && flavor != Flavor::mysql) || kind == "DATABASE" ||
        (kind == "SCHEMA" && flavor != Flavor::postgres && flavor != Flavor::mysql)) {
      return std::nullopt;
    }
    ++i;
  }
  if (kind == "INDEX" && word_spells(t, i, "CONCURRENTLY")) ++i;
  if (!dropping && word_spells(t, i, "IF")) return std::nullopt;
  if (dropping && word_spells(t, i, "IF") && word_spells(t, i + 1, "EXISTS")) i += 2;
  if (kind == "INDEX" && word_spells(t, i, "ON")) return std::nullopt;
  const std::optional<std::size_t> name_end = past_name(t, i);
  if (!name_end) return std::nullopt;
  const std::string_view name = written(t, i, *name_end);
  std::string key = kind + ":";
  std::size_t k = *name_end;
  if (kind == "SCHEMA") {
    key += made_key(name, keeps_case);
  } else if (kind == "INDEX" && flavor == Flavor::postgres && !names_its_place(name)) {
    // An index is made in its table's schema.
    if (dropping) {
      key += placed_key(name, facts);
    } else {
      std::size_t on = k;
      while (on < t.size() && !word_spells(t, on, "ON")) ++on;
      if (word_spells(t, on + 1, "ONLY")) ++on;
      const std::optional<std::size_t> table_end = past_name(t, on + 1);
      if (!table_end) return std::nullopt;
      const std::string table = placed_key(written(t, on + 1, *table_end), facts);
      const std::size_t dot = table.rfind('.');
      key += (dot == std::string::npos ? std::string() : table.substr(0, dot + 1)) + made_key(name, keeps_case);
    }
  } else {
    key += placed_key(name, facts);
  }
  if ((kind == "FUNCTION" || kind == "PROCEDURE") && flavor == Flavor::postgres) {
    // Overloads differ by their arguments: a DROP names the one it removes,
    // or, by its name alone, the only one there is.
    if (t.kind(k) == TokenKind::open_paren) {
      std::size_t close = k;
      for (int level = 0; close < t.size(); ++close) {
        level += paren_delta(t, close);
        if (level == 0) break;
      }
      if (close >= t.size()) return std::nullopt;
      key += name_key(written(t, k, close + 1));
      k = close + 1;
    } else if (!dropping) {
      return std::nullopt;
    }
    if (!dropping) {
      if (end != nullptr) *end = k;
      return key;
    }
  }
  if (kind == "INDEX" && flavor == Flavor::mysql) {
    while (k < t.size() && !word_spells(t, k, "ON")) ++k;
    const std::optional<std::size_t> table_end = past_name(t, k + 1);
    if (!table_end) return std::nullopt;
    key += "@" + placed_key(written(t, k + 1, *table_end), facts);
    if (dropping) k = *table_end;
  }
  if (end != nullptr) *end = k;
  return key;
}

// A DROP of objects every one of which the script made, where none was
// before: the run's own, not the user's. A CASCADE reaches further than the
// names, except from a table, an index or a view.
bool drops_only_made_objects(const Tokens& t, Flavor flavor) {
  if (type_source == nullptr || !word_spells(t, 0, "DROP")) return false;
  ColumnTypeSource::Script& facts = ColumnTypeSourceAccess::script(*type_source);
  std::size_t i = 1;
  if (word_spells(t, i, "TEMPORARY")) ++i;
  if (word_spells(t, i, "TABLE")) {
    std::size_t k = i + 1;
    if (word_spells(t, k, "IF") && word_spells(t, k + 1, "EXISTS")) k += 2;
    for (;;) {
      const std::optional<std::size_t> name_end = past_name(t, k);
      if (!name_end) return false;
      const std::string_view name = written(t, k, *name_end);
      if (!std::any_of(facts.tables.begin(), facts.tables.end(),
                       [&](const auto& made) { return reaches_made(made, name, facts); })) {
        return false;
      }
      k = *name_end;
      if (!t.symbol(k, ',')) break;
      ++k;
    }
    return k >= t.size() || ((word_spells(t, k, "CASCADE") || word_spells(t, k, "RESTRICT")) && k + 1 == t.size());
  }
  std::size_t end = 0;
  const std::optional<std::string> key = object_key(t, i, flavor, facts, true, &end);
  if (!key) return false;
  // A PostgreSQL routine dropped by its name alone is the only one of that
  // name: the server refuses the DROP where there are more.
  const bool by_name_alone = flavor == Flavor::postgres && (key->starts_with("FUNCTION:") || key->starts_with("PROCEDURE:")) &&
                             key->find('(') == std::string::npos;
  if (std::none_of(facts.objects.begin(), facts.objects.end(), [&](const std::string& made) {
        return made == *key || (by_name_alone && made.starts_with(*key + "("));
      })) {
    return false;
  }
  if (key->starts_with("SCHEMA:")) {
    // A schema the script made holds only what it made there, unless
    // something else came to depend on it.
    const std::string name = key->substr(7);
    const bool clean = std::any_of(facts.schemas.begin(), facts.schemas.end(),
                                   [&](const auto& made) { return made.first == name && made.second; });
    // MySQL drops a database with all it holds, as CASCADE does.
    if (end >= t.size()) return flavor != Flavor::mysql || clean;
    return end + 1 == t.size() && (word_spells(t, end, "RESTRICT") || (clean && word_spells(t, end, "CASCADE")));
  }
  if (!current_place(facts) && facts.names_moved && key->find('.') == std::string::npos) return false;
  if (end >= t.size()) return true;
  const bool reaches_no_further = key->starts_with("INDEX:") || key->starts_with("VIEW:");
  return end + 1 == t.size() && (word_spells(t, end, "RESTRICT") || (reaches_no_further && word_spells(t, end, "CASCADE")));
}

// A TRUNCATE (no CASCADE) or a DELETE without WHERE of tables every one of
// which the script made and that keep only their own rows: what goes was
// put there by the script.
bool empties_only_made_tables(const Tokens& t) {
  if (type_source == nullptr) return false;
  ColumnTypeSource::Script& facts = ColumnTypeSourceAccess::script(*type_source);
  std::size_t k = 1;
  if (word_spells(t, 0, "TRUNCATE")) {
    if (word_spells(t, k, "TABLE")) ++k;
  } else if (word_spells(t, 0, "DELETE") && word_spells(t, 1, "FROM")) {
    k = 2;
  } else if (word_spells(t, 0, "ALTER") && word_spells(t, 1, "TABLE")) {
    // A column dropped from a table the run made holds only the run's rows.
    k = 2;
  } else {
    return false;
  }
  const bool altering = word_spells(t, 0, "ALTER");
  const bool truncate = word_spells(t, 0, "TRUNCATE");
  for (;;) {
    if (word_spells(t, k, "ONLY")) ++k;
    if (altering && word_spells(t, k, "IF") && word_spells(t, k + 1, "EXISTS")) k += 2;
    if (altering && word_spells(t, k, "ONLY")) ++k;
    const std::optional<std::size_t> name_end = past_name(t, k);
    if (!name_end) return false;
    const std::string_view name = written(t, k, *name_end);
    if (!std::any_of(facts.tables.begin(), facts.tables.end(), [&](const auto& made) {
          return made.own_rows && reaches_made(made, name, facts);
        })) {
      return false;
    }
    k = *name_end;
    if (!truncate || !t.symbol(k, ',')) break;
    ++k;
  }
  if (altering) {
    for (; k < t.size(); ++k) {
      if (word_spells(t, k, "CASCADE")) return false;
    }
    return true;
  }
  if (!truncate) return k >= t.size();
  while (k < t.size()) {
    if (spells_one_of(t, k, {"RESTART", "CONTINUE"}) && word_spells(t, k + 1, "IDENTITY")) {
      k += 2;
    } else if (word_spells(t, k, "RESTRICT")) {
      ++k;
    } else {
      return false;
    }
  }
  return true;
}

// A routine whose LANGUAGE is not SQL or PL/pgSQL (PL/Python, C...): its
// body cannot be read here.
bool in_unread_language(const Tokens& t, std::size_t from) {
  for (std::size_t k = from; k + 1 < t.size(); ++k) {
    if (!word_spells(t, k, "LANGUAGE")) continue;
    std::string language(t.text(k + 1));
    std::erase_if(language, [](char c) { return c == '\'' || c == '"'; });
    language = sql_text::ascii_upper(language);
    return language != "SQL" && language != "PLPGSQL";
  }
  return false;
}

// The reason of code the script made that the tokens from `from` on name.
std::optional<DestructiveReason> names_made_code(const Tokens& t, std::size_t from,
                                                 const ColumnTypeSource::Script& facts) {
  for (std::size_t k = from; k < t.size(); ++k) {
    const TokenKind kind = t.kind(k);
    for (const auto& code : facts.code) {
      if (code.name.empty()) continue;
      if ((kind == TokenKind::word || kind == TokenKind::quoted_ident) && same_ignoring_case(bare_name(t, k), code.name)) {
        return code.reason;
      }
      if (kind == TokenKind::string_lit &&
          sql_text::ascii_upper(t.text(k)).find(sql_text::ascii_upper(code.name)) != std::string::npos) {
        return code.reason;
      }
    }
  }
  return std::nullopt;
}

// CREATE [OR REPLACE] ... FUNCTION | PROCEDURE | TRIGGER | RULE (the word
// after CREATE at `i`): code whose body deletes or changes rows, noted
// with the name that runs it.
void note_code(const Tokens& t, std::size_t i, Flavor flavor, ColumnTypeSource::Script& facts) {
  if (word_spells(t, i, "OR") && word_spells(t, i + 1, "REPLACE")) i += 2;
  i = past_definer(t, i);
  if (word_spells(t, i, "CONSTRAINT") || word_spells(t, i, "AGGREGATE")) ++i;
  const bool replaces = word_spells(t, 1, "OR") && word_spells(t, 2, "REPLACE");
  const bool routine = word_spells(t, i, "FUNCTION") || word_spells(t, i, "PROCEDURE");
  const bool trigger = word_spells(t, i, "TRIGGER");
  const bool rule = word_spells(t, i, "RULE");
  if (word_spells(t, i, "EVENT") && word_spells(t, i + 1, "TRIGGER") && flavor == Flavor::postgres) {
    // It fires on the DDL after it: judged by the function it runs, which
    // is unseen unless the script made it.
    for (std::size_t k = i + 2; k + 2 < t.size(); ++k) {
      if (!word_spells(t, k, "EXECUTE") || !(word_spells(t, k + 1, "FUNCTION") || word_spells(t, k + 1, "PROCEDURE"))) {
        continue;
      }
      const std::optional<std::size_t> called = past_name(t, k + 2);
      if (!called) break;
      const std::string_view fn = bare_name(t, *called - 1);
      std::optional<DestructiveReason> reason = DestructiveReason::unseen_script;
      for (const auto& made : facts.routines) {
        if (same_ignoring_case(made, fn)) reason.reset();
      }
      for (const auto& made : facts.code) {
        if (same_ignoring_case(made.name, fn)) reason = made.reason;
      }
      if (reason) facts.code.push_back({std::string(), *reason, false, true});
      break;
    }
    return;
  }
  if (!routine && !trigger && !rule) return;
  std::size_t n = i + 1;
  if (word_spells(t, n, "IF") && word_spells(t, n + 1, "NOT") && word_spells(t, n + 2, "EXISTS")) n += 3;
  const std::optional<std::size_t> name_end = past_name(t, n);
  if (!name_end) return;
  const std::string name(bare_name(t, *name_end - 1));
  if (routine) {
    // Past the parameter list: the characteristics hold no statement.
    std::size_t body = *name_end;
    if (body < t.size() && t.kind(body) == TokenKind::open_paren) {
      int level = 0;
      for (; body < t.size(); ++body) {
        level += paren_delta(t, body);
        if (level == 0) break;
      }
      ++body;
    }
    facts.routines.push_back(name);
    std::optional<DestructiveReason> reason = routine_body_destructive(t, body, flavor);
    if (!reason && flavor == Flavor::postgres && in_unread_language(t, body)) reason = DestructiveReason::unread_script;
    if (!reason) reason = names_made_code(t, body, facts);
    // A body replaced by another is judged as the new one.
    std::erase_if(facts.code, [&](const auto& c) { return same_ignoring_case(c.name, name); });
    if (!reason) return;
    // One replaced where it was already there may be called by the
    // triggers, views and defaults that use it, which no statement names.
    bool was_there = false;
    if (replaces) {
      const std::string_view written_name = written(t, n, *name_end);
      const std::optional<bool> there = without_source([&](const ColumnTypeSource& source) {
        const auto& ask = ColumnTypeSourceAccess::catalogue(source).routine_exists;
        return ask ? ask(written_name) : std::optional<bool>();
      });
      was_there = there.value_or(true);
    }
    facts.code.push_back({name, *reason, was_there});
    return;
  }
  // The table it fires on: after ON (a trigger), after TO (a rule).
  std::optional<std::string> table;
  std::size_t k = *name_end;
  for (; k < t.size(); ++k) {
    if ((trigger && word_spells(t, k, "ON")) || (rule && word_spells(t, k, "TO"))) {
      const std::optional<std::size_t> table_end = past_name(t, k + 1);
      if (table_end) table = std::string(bare_name(t, *table_end - 1));
      k = table_end.value_or(k + 1);
      break;
    }
  }
  if (!table) return;
  std::optional<DestructiveReason> reason;
  for (; k < t.size() && !reason; ++k) {
    if (trigger && word_spells(t, k, "EXECUTE") &&
        (word_spells(t, k + 1, "FUNCTION") || word_spells(t, k + 1, "PROCEDURE"))) {
      // The function it runs: one the script made is judged by its body.
      const std::optional<std::size_t> called = past_name(t, k + 2);
      if (!called) break;
      const std::string_view fn = bare_name(t, *called - 1);
      for (const auto& made : facts.code) {
        if (same_ignoring_case(made.name, fn)) reason = made.reason;
      }
      break;
    }
    if (trigger && (word_spells(t, k, "ROW") || word_spells(t, k, "STATEMENT")) && k > 1 &&
        word_spells(t, k - 1, "EACH") && !word_spells(t, k + 1, "EXECUTE") && !word_spells(t, k + 1, "WHEN")) {
      std::size_t body = k + 1;
      if (word_spells(t, body, "FOLLOWS") || word_spells(t, body, "PRECEDES")) body += 2;
      reason = inline_body_destructive(t, body, t.size(), flavor);
      break;
    }
    if (rule && word_spells(t, k, "DO")) {
      std::size_t body = k + 1;
      if (word_spells(t, body, "ALSO") || word_spells(t, body, "INSTEAD")) ++body;
      reason = inline_body_destructive(t, body, t.size(), flavor);
      break;
    }
  }
  // A body that calls code the script made runs that code.
  if (!reason) reason = names_made_code(t, k, facts);
  if (reason) facts.code.push_back({*table, *reason});
}

// The text a PREPARE runs when executed: PostgreSQL's statement after AS,
// or MySQL's one string after FROM; none where it is built at run time.
std::optional<std::string> prepared_text(const Tokens& t) {
  int level = 0;
  for (std::size_t k = 2; k < t.size(); ++k) {
    level += paren_delta(t, k);
    if (level != 0) continue;
    if (word_spells(t, k, "AS") && k + 1 < t.size()) {
      const std::size_t from = t.list[k + 1].start;
      return std::string(t.script.substr(from, t.list.back().end - from));
    }
    if (word_spells(t, k, "FROM")) {
      if (k + 2 != t.size() || t.kind(k + 1) != TokenKind::string_lit) return std::nullopt;
      return string_content(t.text(k + 1), t.logic_pipes ? Flavor::mysql : Flavor::postgres);
    }
  }
  return std::nullopt;
}

// The one schema a search path value at `v` names: a name or a string
// holding one; none for a list, DEFAULT or "$user".
std::optional<std::string> one_schema(const Tokens& t, std::size_t v) {
  if (t.kind(v) == TokenKind::string_lit) {
    const std::optional<std::string> text = string_content(t.text(v), Flavor::postgres);
    if (!text || text->empty() || text->find_first_of(", \t\"$") != std::string::npos) return std::nullopt;
    return text;
  }
  if (t.kind(v) == TokenKind::quoted_ident) {
    std::string key = name_key(t.text(v));
    if (key.empty() || key.find('$') != std::string::npos) return std::nullopt;
    return key;
  }
  if (t.kind(v) != TokenKind::word || word_spells(t, v, "DEFAULT")) return std::nullopt;
  return name_key(t.text(v));
}

// At a PostgreSQL transaction's end a SET LOCAL's path is undone; a
// rollback undoes every path the transaction set, which is then not
// followed.
void note_transaction_end(const Tokens& t, ColumnTypeSource::Script& facts) {
  if (word_spells(t, 0, "BEGIN") || word_spells(t, 0, "START")) {
    facts.moved_in_transaction = false;
    return;
  }
  const bool commits = word_spells(t, 0, "COMMIT") || word_spells(t, 0, "END");
  const bool rolls_back = word_spells(t, 0, "ROLLBACK") || word_spells(t, 0, "ABORT");
  if (rolls_back && facts.moved_in_transaction) {
    facts.current_settled = true;
    facts.current.reset();
    facts.names_moved = true;
    facts.before_local.reset();
  } else if ((commits || rolls_back) && facts.before_local) {
    facts.current = *facts.before_local;
    facts.before_local.reset();
  }
  if (commits || (rolls_back && !word_spells(t, 1, "TO"))) facts.moved_in_transaction = false;
}

// Whether a table made by the CREATE TABLE whose name ends at `from` keeps
// its rows itself: no engine of MySQL's that keeps them elsewhere (another
// server's table, a MERGE table's, a CONNECT table's file).
bool keeps_own_rows(const Tokens& t, std::size_t from) {
  for (std::size_t k = from; k < t.size(); ++k) {
    if (spells_one_of(t, k, {"UNION", "CONNECTION", "SERVER"})) return false;
    if (!word_spells(t, k, "ENGINE")) continue;
    std::size_t v = t.symbol(k + 1, '=') ? k + 2 : k + 1;
    std::string engine = sql_text::ascii_upper(name_key(t.text(v)));
    if (engine != "INNODB" && engine != "MYISAM" && engine != "ARIA" && engine != "MEMORY" && engine != "HEAP") {
      return false;
    }
  }
  return true;
}

// A schema the script made stays its own while only its statements making
// objects there, dropping them or reading and writing rows name it; any
// other (a trigger on another table calling its function, a column given
// its type) may make objects elsewhere depend on it, and so may names moved
// into it.
void note_schema_uses(const Tokens& t, ColumnTypeSource::Script& facts, bool moves) {
  static constexpr std::string_view kRowsOnly[] = {"INSERT", "UPDATE", "DELETE", "SELECT", "COPY",
                                                   "TRUNCATE", "DROP", "COMMENT", "ANALYZE"};
  const bool rows_only = std::any_of(std::begin(kRowsOnly), std::end(kRowsOnly),
                                     [&](std::string_view w) { return word_spells(t, 0, w); });
  // What a CREATE makes: its name's key, placed.
  std::optional<std::string> made;
  if (word_spells(t, 0, "CREATE")) {
    std::size_t i = 1;
    if (word_spells(t, i, "OR") && word_spells(t, i + 1, "REPLACE")) i += 2;
    while (spells_one_of(t, i, {"UNLOGGED", "UNIQUE", "MATERIALIZED", "TEMP", "TEMPORARY"})) ++i;
    static constexpr std::string_view kMade[] = {"TABLE", "VIEW", "SEQUENCE", "TYPE", "DOMAIN", "FUNCTION",
                                                 "PROCEDURE", "INDEX"};
    const bool index = word_spells(t, i, "INDEX");
    if (std::any_of(std::begin(kMade), std::end(kMade), [&](std::string_view w) { return word_spells(t, i, w); })) {
      std::size_t n = i + 1;
      if (word_spells(t, n, "CONCURRENTLY")) ++n;
      if (word_spells(t, n, "IF") && word_spells(t, n + 1, "NOT") && word_spells(t, n + 2, "EXISTS")) n += 3;
      if (index) {
        while (n < t.size() && !word_spells(t, n, "ON")) ++n;
        ++n;
        if (word_spells(t, n, "ONLY")) ++n;
      }
      if (const std::optional<std::size_t> end = past_name(t, n)) made = placed_key(written(t, n, *end), facts);
    }
  }
  // MySQL, after a USE: a bare name may reach a database the script made.
  const bool bare_may_reach = facts.keeps_case && facts.names_moved;
  for (auto& [name, clean] : facts.schemas) {
    if (!clean) continue;
    if (moves) {
      clean = false;
      continue;
    }
    bool named = false;
    for (std::size_t k = 0; k < t.size() && !named; ++k) {
      named = (t.kind(k) == TokenKind::word || t.kind(k) == TokenKind::quoted_ident) &&
              made_key(t.text(k), facts.keeps_case) == name;
    }
    if ((!named && !bare_may_reach) || rows_only || (made && made->starts_with(name + "."))) continue;
    // Its own CREATE SCHEMA names it too, and USE moves nothing into it.
    if (word_spells(t, 0, "CREATE") && (word_spells(t, 1, "SCHEMA") || word_spells(t, 1, "DATABASE"))) continue;
    if (word_spells(t, 0, "USE")) continue;
    clean = false;
  }
}

// Notes what a statement makes or sets for the statements after it.
void note_statement(std::string_view script, std::span<const Token> tokens, Flavor flavor) {
  if (type_source == nullptr || tokens.empty()) return;
  ColumnTypeSource::Script& facts = ColumnTypeSourceAccess::script(*type_source);
  const Tokens t{script, tokens, flavor == Flavor::mysql};
  std::size_t i = 1;
  facts.keeps_case = flavor == Flavor::mysql;
  // A mode or a search path set where it cannot be followed (inside a
  // block, built as a string for EXECUTE) is taken as the weaker: out of
  // strict mode, and names that may reach elsewhere.
  const bool plain_set = word_spells(t, 0, "SET") && !word_spells(t, 1, "STATEMENT");
  bool path_named = false;
  for (std::size_t k = 0; k < t.size(); ++k) {
    const std::string_view text = t.text(k);
    if (flavor == Flavor::mysql && !plain_set && mentions(text, "SQL_MODE")) {
      facts.mode_set = true;
      facts.strict.reset();
    }
    path_named = path_named || mentions(text, "SEARCH_PATH");
  }
  if (!facts.schemas.empty()) note_schema_uses(t, facts, path_named);
  if (flavor == Flavor::postgres) note_transaction_end(t, facts);
  if (path_named || (word_spells(t, 0, "SET") && word_spells(t, 1, "SCHEMA"))) {
    // The names resolve in the one schema a plain SET names; where the path
    // cannot be followed, anywhere.
    std::optional<std::string> to;
    bool local = false;
    std::size_t v = 1;
    if (flavor == Flavor::postgres && word_spells(t, 0, "SET")) {
      if (word_spells(t, v, "SESSION")) {
        ++v;
      } else if (word_spells(t, v, "LOCAL")) {
        local = true;
        ++v;
      }
      if (word_spells(t, v, "SCHEMA")) {
        ++v;
      } else if (word_spells(t, v, "SEARCH_PATH") && (word_spells(t, v + 1, "TO") || t.symbol(v + 1, '='))) {
        v += 2;
      } else {
        v = t.size();
      }
      if (v + 1 == t.size()) to = one_schema(t, v);
    }
    if (local && !facts.before_local) facts.before_local = current_place(facts);
    facts.current_settled = true;
    facts.current = to;
    facts.names_moved = true;
    facts.moved_in_transaction = true;
  }
  if (word_spells(t, 0, "USE")) {
    const std::optional<std::size_t> name_end = past_name(t, 1);
    facts.current_settled = true;
    facts.current = name_end && *name_end == t.size() && flavor == Flavor::mysql
                        ? std::optional<std::string>(made_key(written(t, 1, *name_end), facts.keeps_case))
                        : std::nullopt;
    facts.names_moved = true;
  }
  if (word_spells(t, 0, "PREPARE") && !word_spells(t, 1, "TRANSACTION") && t.size() > 1) {
    const std::string name = name_key(t.text(1));
    std::erase_if(facts.prepared, [&](const auto& p) { return p.name == name; });
    facts.prepared.push_back({name, prepared_text(t)});
    return;
  }
  if (word_spells(t, 0, "DEALLOCATE") || (word_spells(t, 0, "DROP") && word_spells(t, 1, "PREPARE"))) {
    std::size_t at = word_spells(t, 1, "PREPARE") ? 2 : 1;
    if (word_spells(t, at, "PREPARE")) ++at;
    const std::string name = name_key(t.text(at));
    std::erase_if(facts.prepared, [&](const auto& p) { return p.name == name; });
    return;
  }
  if (word_spells(t, 0, "CREATE")) {
    bool temporary = false;
    while (word_spells(t, i, "GLOBAL") || word_spells(t, i, "LOCAL") || word_spells(t, i, "TEMP") ||
           word_spells(t, i, "TEMPORARY") || word_spells(t, i, "UNLOGGED")) {
      temporary = temporary || word_spells(t, i, "TEMP") || word_spells(t, i, "TEMPORARY");
      ++i;
    }
    if (const std::optional<std::string> made = object_key(t, i, flavor, facts, false)) {
      facts.objects.push_back(*made);
      if (made->starts_with("SCHEMA:")) facts.schemas.emplace_back(made->substr(7), true);
    }
    note_code(t, i, flavor, facts);
    if (word_spells(t, i, "DOMAIN")) {
      const std::optional<std::size_t> name_end = past_name(t, i + 1);
      if (!name_end) return;
      std::size_t k = *name_end;
      if (word_spells(t, k, "AS")) ++k;
      const std::size_t type_end = past_type_words(t, k, t.size());
      if (type_end > k) facts.domains.emplace_back(name_key(written(t, i + 1, *name_end)), std::string(written(t, k, type_end)));
      return;
    }
    if (!word_spells(t, i, "TABLE")) return;
    ++i;
    bool if_not_exists = false;
    if (word_spells(t, i, "IF") && word_spells(t, i + 1, "NOT") && word_spells(t, i + 2, "EXISTS")) {
      if_not_exists = true;
      i += 3;
    }
    const std::optional<std::size_t> name_end = past_name(t, i);
    if (!name_end) return;
    const std::string_view table = written(t, i, *name_end);
    if (if_not_exists) {
      // A table already there stays the user's, with its rows.
      const std::optional<bool> there = without_source([&](const ColumnTypeSource& source) {
        const auto& ask = ColumnTypeSourceAccess::catalogue(source).table_exists;
        return ask ? ask(table) : std::optional<bool>();
      });
      if (!there || *there) return;
    }
    ColumnTypeSource::Script::Table made;
    made.name = temporary ? made_key(table, facts.keeps_case) : placed_key(table, facts);
    made.temporary = temporary;
    made.own_rows = keeps_own_rows(t, *name_end);
    bool whole = true;
    if (t.kind(*name_end) == TokenKind::open_paren) made.columns = defined_columns(t, *name_end, whole);
    for (std::size_t k = *name_end; k < t.size(); ++k) {
      if (word_spells(t, k, "AS") || word_spells(t, k, "SELECT")) made.filled = true;
    }
    std::erase_if(facts.tables, [&](const auto& x) { return x.name == made.name; });
    facts.tables.push_back(std::move(made));
    return;
  }
  if (word_spells(t, 0, "RENAME") && word_spells(t, 1, "TABLE")) {
    // RENAME TABLE a TO b, c TO d: in order.
    for (std::size_t k = 2; k < t.size();) {
      const std::optional<std::size_t> from_end = past_name(t, k);
      if (!from_end || !word_spells(t, *from_end, "TO")) return;
      const std::optional<std::size_t> to_end = past_name(t, *from_end + 1);
      if (!to_end) return;
      note_rename(facts, written(t, k, *from_end), written(t, *from_end + 1, *to_end));
      if (!t.symbol(*to_end, ',')) return;
      k = *to_end + 1;
    }
    return;
  }
  if (word_spells(t, 0, "SET") && flavor == Flavor::mysql) {
    // SET STATEMENT ... FOR: the mode is the one statement's; what it makes
    // stays.
    if (word_spells(t, 1, "STATEMENT")) {
      if (const std::optional<std::size_t> run = statement_after_set_statement(t)) {
        note_statement(script, tokens.subspan(*run), flavor);
      }
      return;
    }
    if (const auto mode = mode_assigned(t, 1, t.size())) {
      facts.mode_set = true;
      facts.strict = *mode;
    }
    return;
  }
  if (word_spells(t, 0, "ALTER") && word_spells(t, 1, "TABLE")) {
    // A table tied to another (a foreign key, inheritance, a partition
    // attached or exchanged) may empty or fill the other through it.
    for (std::size_t k = 2; k < t.size(); ++k) {
      if (spells_one_of(t, k, {"REFERENCES", "INHERIT", "ATTACH", "EXCHANGE"})) {
        for (auto& made : facts.tables) made.own_rows = false;
        break;
      }
    }
    i = 2;
    if (word_spells(t, i, "IF") && word_spells(t, i + 1, "EXISTS")) i += 2;
    if (word_spells(t, i, "ONLY")) ++i;
    const std::optional<std::size_t> name_end = past_name(t, i);
    if (!name_end) return;
    const std::string table = name_key(written(t, i, *name_end));
    int level = 0;
    for (std::size_t k = *name_end; k < t.size(); ++k) {
      level += paren_delta(t, k);
      if (level == 0 && word_spells(t, k, "RENAME")) {
        // RENAME [TO | AS] b; not a column's, an index's or a constraint's.
        std::size_t to = k + 1;
        if (word_spells(t, to, "TO") || word_spells(t, to, "AS")) ++to;
        if (word_spells(t, k + 1, "COLUMN") || word_spells(t, k + 1, "INDEX") || word_spells(t, k + 1, "KEY") ||
            word_spells(t, k + 1, "CONSTRAINT")) {
          continue;
        }
        const std::optional<std::size_t> to_end = past_name(t, to);
        if (!to_end || (to_end == to + 1 && word_spells(t, to + 1, "TO"))) continue;
        note_rename(facts, written(t, i, *name_end), written(t, to, *to_end));
        continue;
      }
      if (level != 0 || !word_spells(t, k, "ADD")) continue;
      std::size_t c = k + 1;
      if (word_spells(t, c, "COLUMN")) ++c;
      if (word_spells(t, c, "IF") && word_spells(t, c + 1, "NOT") && word_spells(t, c + 2, "EXISTS")) {
        // A column already there keeps its values.
        continue;
      }
      if (c >= t.size() || (t.kind(c) != TokenKind::word && t.kind(c) != TokenKind::quoted_ident)) continue;
      static constexpr std::string_view kNotColumns[] = {"CONSTRAINT", "PRIMARY", "UNIQUE", "CHECK", "FOREIGN",
                                                         "EXCLUDE", "KEY", "INDEX", "PARTITION", "FULLTEXT",
                                                         "SPATIAL"};
      if (t.kind(c) == TokenKind::word && std::any_of(std::begin(kNotColumns), std::end(kNotColumns),
                                                      [&](std::string_view w) { return word_spells(t, c, w); })) {
        continue;
      }
      const std::size_t type_end = past_type_words(t, c + 1, t.size());
      if (type_end > c + 1) facts.added.push_back({table, {name_key(t.text(c)), std::string(written(t, c + 1, type_end))}});
    }
    return;
  }
  // A statement that names a table the script made may put rows in it;
  // one that drops it leaves no table.
  if (facts.tables.empty()) return;
  const bool drops = word_spells(t, 0, "DROP") && word_spells(t, 1, "TABLE");
  if (word_spells(t, 0, "COMMENT") || word_spells(t, 0, "GRANT") || word_spells(t, 0, "REVOKE") ||
      (word_spells(t, 0, "CREATE") && !drops)) {
    return;
  }
  for (std::size_t k = 0; k < t.size(); ++k) {
    if (t.kind(k) != TokenKind::word && t.kind(k) != TokenKind::quoted_ident) continue;
    const std::string key = name_key(t.text(k));
    for (auto& made : facts.tables) {
      std::string_view last = made.name;
      if (const std::size_t dot = last.rfind('.'); dot != std::string_view::npos) last = last.substr(dot + 1);
      if (last == key) made.filled = !word_spells(t, 0, "TRUNCATE");
    }
    if (drops) {
      std::erase_if(facts.tables, [&](const auto& x) { return same_table(x.name, key); });
    }
  }
}

StatementClass classify_sql_statement(std::string_view script, std::span<const Token> tokens, Flavor flavor);

// Code the script made that this statement may run: it names a routine
// the script made (called, or named in a text it runs), or a table a
// trigger or rule the script made fires on. An event, which runs by
// itself, is judged by its body as it is made.
std::optional<DestructiveReason> runs_made_code(std::string_view script, std::span<const Token> tokens,
                                                Flavor flavor) {
  const Tokens t{script, tokens, flavor == Flavor::mysql};
  if (word_spells(t, 0, "CREATE")) {
    std::size_t i = 1;
    if (word_spells(t, i, "OR") && word_spells(t, i + 1, "REPLACE")) i += 2;
    i = past_definer(t, i);
    if (word_spells(t, i, "EVENT")) {
      for (std::size_t k = i + 1; k < t.size(); ++k) {
        if (word_spells(t, k, "DO")) return inline_body_destructive(t, k + 1, t.size(), flavor);
      }
    }
  }
  if (type_source == nullptr) return std::nullopt;
  const ColumnTypeSource::Script& facts = ColumnTypeSourceAccess::script(*type_source);
  if (facts.code.empty()) return std::nullopt;
  // An event trigger fires on the DDL after it, its own kind aside.
  const bool event_trigger = word_spells(t, 1, "EVENT") && word_spells(t, 2, "TRIGGER");
  if (!event_trigger && (word_spells(t, 0, "CREATE") || word_spells(t, 0, "ALTER") || word_spells(t, 0, "DROP") ||
                         word_spells(t, 0, "COMMENT") || word_spells(t, 0, "GRANT") || word_spells(t, 0, "REVOKE") ||
                         word_spells(t, 0, "SECURITY") || word_spells(t, 0, "IMPORT") ||
                         word_spells(t, 0, "REFRESH"))) {
    for (const auto& code : facts.code) {
      if (code.fires_on_ddl) return code.reason;
    }
  }
  // Code made, dropped or granted by name is not run; neither is any by
  // the statements that run no query.
  if (word_spells(t, 0, "DROP") || word_spells(t, 0, "COMMENT") || word_spells(t, 0, "GRANT") ||
      word_spells(t, 0, "REVOKE") ||
      (word_spells(t, 0, "CREATE") &&
       std::any_of(t.list.begin(), t.list.begin() + std::min<std::size_t>(t.size(), 6), [&](const Token& token) {
         const std::string_view w = token_text(script, token);
         return iequals(w, "FUNCTION") || iequals(w, "PROCEDURE") || iequals(w, "TRIGGER") || iequals(w, "RULE");
       }))) {
    return std::nullopt;
  }
  if (const auto named = names_made_code(t, 0, facts)) return named;
  static constexpr std::string_view kNoQuery[] = {"BEGIN", "START",    "COMMIT", "END",  "ROLLBACK",   "SAVEPOINT",
                                                  "RELEASE", "SET",    "SHOW",   "USE",  "DEALLOCATE", "DISCARD",
                                                  "LISTEN", "UNLISTEN", "RESET"};
  if (std::any_of(std::begin(kNoQuery), std::end(kNoQuery), [&](std::string_view w) { return word_spells(t, 0, w); })) {
    return std::nullopt;
  }
  for (const auto& code : facts.code) {
    if (code.reached_unnamed) return code.reason;
  }
  return std::nullopt;
}

// EXECUTE of a statement the script did not prepare: one an earlier run
// prepared on the session. PostgreSQL tells its text, which is judged;
// MariaDB does not, so it is asked about.
std::optional<DestructiveReason> runs_earlier_prepared(std::string_view script, std::span<const Token> tokens,
                                                       Flavor flavor) {
  if (const Tokens whole{script, tokens, flavor == Flavor::mysql};
      !tokens.empty() && (word_spells(whole, 0, "EXPLAIN") || word_spells(whole, 0, "ANALYZE"))) {
    // EXPLAIN ANALYZE EXECUTE runs it; MariaDB's ANALYZE does too.
    ExplainPrefix p = explain_prefix(whole);
    p.runs = p.runs || word_spells(whole, 0, "ANALYZE");
    if (!p.runs || p.rest >= tokens.size()) return std::nullopt;
    tokens = tokens.subspan(p.rest);
  }
  const Tokens t{script, tokens, flavor == Flavor::mysql};
  if ((flavor != Flavor::postgres && flavor != Flavor::mysql) || !word_spells(t, 0, "EXECUTE") ||
      word_spells(t, 1, "IMMEDIATE") || (t.kind(1) != TokenKind::word && t.kind(1) != TokenKind::quoted_ident)) {
    return std::nullopt;
  }
  const std::string name = name_key(t.text(1));
  if (type_source == nullptr) return DestructiveReason::dynamic_statement;
  const ColumnTypeSource::Script& facts = ColumnTypeSourceAccess::script(*type_source);
  // One this script prepared runs the text it gave, judged as it stands
  // now (a mode set since may make it cut values).
  const auto own = std::find_if(facts.prepared.begin(), facts.prepared.end(),
                                [&](const auto& p) { return p.name == name; });
  if (own != facts.prepared.end()) {
    if (!own->text) return DestructiveReason::dynamic_statement;
    bool writes = false;
    return text_destructive(*own->text, flavor, 1, false, &writes);
  }
  const std::optional<std::optional<std::string>> text = without_source([&](const ColumnTypeSource& source) {
    const auto& ask = ColumnTypeSourceAccess::catalogue(source).prepared_text;
    return ask ? ask(name) : std::optional<std::optional<std::string>>();
  });
  if (!text) return DestructiveReason::dynamic_statement;
  // None is prepared under the name: the server refuses the statement.
  if (!*text) return std::nullopt;
  bool writes = false;
  return text_destructive(**text, flavor, 1, false, &writes);
}

}  // namespace

StatementClass classify_sql(std::string_view script, std::span<const Token> tokens, Flavor flavor) {
  StatementClass result = classify_sql_statement(script, tokens, flavor);
  // What the run made itself holds nothing of the user's; code it reaches
  // (a trigger on it, an event trigger) is judged all the same.
  if (removes_only_made(Tokens{script, tokens, flavor == Flavor::mysql}, result.destructive, flavor)) {
    result.destructive.reset();
  }
  // MariaDB's EXECUTE IMMEDIATE of a text written out in full runs it as
  // typed: what it makes is the run's own, and what it drops of that too.
  if (const Tokens t{script, tokens, true};
      flavor == Flavor::mysql && word_spells(t, 0, "EXECUTE") && word_spells(t, 1, "IMMEDIATE")) {
    TextExpression reader(t, flavor);
    const std::optional<std::string> text = reader.read(2);
    if (text && reader.literals_only() && reader.end() == t.size()) {
      StraightRun run;
      result.destructive = text_destructive(*text, flavor, 1, true, nullptr, &run);
    }
  }
  if (!result.destructive) result.destructive = runs_made_code(script, tokens, flavor);
  if (!result.destructive) result.destructive = runs_earlier_prepared(script, tokens, flavor);
  // A PREPARE only keeps its statement: that is judged where it is run.
  if (const Tokens t{script, tokens, flavor == Flavor::mysql};
      (flavor == Flavor::postgres || flavor == Flavor::mysql) && word_spells(t, 0, "PREPARE") &&
      !word_spells(t, 1, "TRANSACTION") && t.size() > 2) {
    result.destructive.reset();
  }
  note_statement(script, tokens, flavor);
  return result;
}

PreparedChange prepared_change(std::string_view statement, Flavor flavor) {
  std::vector<Token> significant;
  for (const Token& token : tokenize_sql(statement, flavor)) {
    if (is_significant(token) && token.kind != TokenKind::semicolon) significant.push_back(token);
  }
  const Tokens t{statement, significant, flavor == Flavor::mysql};
  PreparedChange change;
  if (t.size() < 2) return change;
  if (word_spells(t, 0, "PREPARE") && !word_spells(t, 1, "TRANSACTION")) {
    change.kind = PreparedChange::Kind::prepare;
    change.name = name_key(t.text(1));
    change.text = prepared_text(t);
    return change;
  }
  if (word_spells(t, 0, "DEALLOCATE") || (word_spells(t, 0, "DROP") && word_spells(t, 1, "PREPARE"))) {
    std::size_t at = word_spells(t, 1, "PREPARE") ? 2 : 1;
    if (word_spells(t, at, "PREPARE")) ++at;
    change.kind = PreparedChange::Kind::drop;
    change.name = name_key(t.text(at));
    return change;
  }
  if (word_spells(t, 0, "EXECUTE") && !word_spells(t, 1, "IMMEDIATE")) {
    change.kind = PreparedChange::Kind::run;
    change.name = name_key(t.text(1));
    return change;
  }
  // A procedure may prepare statements that outlive it, and so may a block
  // or a text run: any word of these in it may.
  for (std::size_t k = 0; k < t.size(); ++k) {
    if (mentions(t.text(k), "PREPARE") || mentions(t.text(k), "CALL") || mentions(t.text(k), "EXECUTE")) {
      change.kind = PreparedChange::Kind::any;
      return change;
    }
  }
  return change;
}

namespace {

StatementClass classify_sql_statement(std::string_view script, std::span<const Token> tokens, Flavor flavor) {
  StatementClass result = classify_at(script, tokens, flavor, 0);
  if (flavor != Flavor::mysql || tokens.empty()) return result;
  if (comment_server) {
    bool unknown = false;
    const std::optional<StatementClass> read =
        reading_by(script, tokens, [&](std::string_view text, std::size_t pos) {
          const std::optional<bool> code = comment_runs(*comment_server, text, pos);
          unknown = unknown || !code;
          return code;
        });
    if (!unknown) return read ? *read : result;
  }
  // As a server older than every versioned comment reads it.
  const auto older_runs = [](std::string_view text, std::size_t pos) -> std::optional<bool> {
    return version_digits(text, pos) == 0;
  };
  if (const std::optional<StatementClass> older = reading_by(script, tokens, older_runs)) {
    result.writes = result.writes || older->writes;
    if (!result.destructive && older->destructive) {
      result.kind = older->kind;
      result.destructive = older->destructive;
    }
  }
  return result;
}

}  // namespace

}  // namespace cv
