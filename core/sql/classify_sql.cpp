// Classification of SQL statements (every SQL dialect, PartiQL and CQL):
// the leading word gives the kind, a few dialect words are read apart, and
// the verbs in the statement decide whether it writes and whether a DELETE
// or UPDATE runs without WHERE.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstddef>
#include <initializer_list>
#include <limits>
#include <optional>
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

  std::size_t size() const { return list.size(); }
  std::string_view text(std::size_t i) const { return token_text(script, list[i]); }
  TokenKind kind(std::size_t i) const { return list[i].kind; }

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

// Reads OR / AND / NOT / parentheses over literal comparisons from `i`;
// `ok` turns false at anything else, which ends the reading.
class ConstantCondition {
 public:
  // `end_word`, when given, also ends the condition (THEN, WHEN).
  ConstantCondition(const Tokens& t, std::size_t i, std::string_view end_word = {})
      : t_(t), i_(i), limit_(std::min(t.size(), i + kMaxTokens)), end_word_(end_word) {}

  // Where the reading stopped.
  std::size_t position() const { return i_; }

  // The value of the whole condition when it is constant and ends where a
  // WHERE clause ends; unknown otherwise.
  Truth read_clause() {
    const Truth value = any();
    return ok_ && at_clause_end() ? value : Truth::unknown;
  }

 private:
  static constexpr int kMaxDepth = 32;
  // A constant condition is short; a longer one is not read, so each WHERE
  // costs a bounded reading.
  static constexpr std::size_t kMaxTokens = 64;

  bool at_clause_end() const {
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

  // Operands joined by OR (`conjunction` false) or AND: OR holds when one
  // holds, AND fails when one fails; otherwise unknown unless all agree.
  Truth any() { return joined(false); }

  Truth joined(bool conjunction) {
    const Truth absorbing = conjunction ? Truth::no : Truth::yes;
    Truth value = conjunction ? negated() : joined(true);
    while (ok_ && word_spells(t_, i_, conjunction ? "AND" : "OR")) {
      ++i_;
      const Truth next = conjunction ? negated() : joined(true);
      if (value == absorbing || next == absorbing) {
        value = absorbing;
      } else if (value == Truth::unknown || next == Truth::unknown) {
        value = Truth::unknown;
      }
    }
    return value;
  }

  Truth negated() {
    if (i_ >= limit_ || !word_spells(t_, i_, "NOT")) return primary();
    ++i_;
    const Truth value = negated();
    if (value == Truth::unknown) return value;
    return value == Truth::yes ? Truth::no : Truth::yes;
  }

  Truth primary() {
    if (!ok_ || i_ >= limit_ || ++depth_ > kMaxDepth) return fail();
    if (t_.kind(i_) == TokenKind::open_paren) {
      ++i_;
      const Truth value = any();
      if (!ok_ || i_ >= limit_ || t_.kind(i_) != TokenKind::close_paren) return fail();
      ++i_;
      --depth_;
      return value;
    }
    const std::optional<Literal> left = literal();
    if (!left) {
      --depth_;
      if (const std::optional<Truth> self = column_with_itself()) return *self;
      if (exists_of_constants()) return Truth::yes;
      return unknown_operand();
    }
    const std::string_view op = comparison();
    --depth_;
    if (op.empty()) return left->truth;
    const std::optional<Literal> right = literal();
    if (!right) return fail();
    if (left->null || right->null) return Truth::unknown;
    if (left->kind == TokenKind::number && right->kind == TokenKind::number) {
      const std::optional<int> order = compare_numbers(left->text, right->text);
      if (!order) return Truth::unknown;
      const std::optional<Truth> value = comparison_truth(op, *order);
      return value ? *value : fail();
    }
    if (left->kind != right->kind || left->text != right->text) return Truth::unknown;
    const std::optional<Truth> value = comparison_truth(op, 0);
    return value ? *value : fail();
  }

  // The value of `op` between two operands whose order is `order` (<0, 0,
  // >0); none for an operator not read here.
  static std::optional<Truth> comparison_truth(std::string_view op, int order) {
    const auto truth = [](bool b) { return b ? Truth::yes : Truth::no; };
    if (op == "=" || op == "==" || op == "<=>") return truth(order == 0);
    if (op == "<>" || op == "!=") return truth(order != 0);
    if (op == "<") return truth(order < 0);
    if (op == ">") return truth(order > 0);
    if (op == "<=") return truth(order <= 0);
    if (op == ">=") return truth(order >= 0);
    return std::nullopt;
  }

  // Digits with at most one ".": the integer part without leading zeros and
  // the fraction without trailing ones; none for another spelling.
  static std::optional<std::pair<std::string_view, std::string_view>> decimal_parts(
      std::string_view text) {
    const std::size_t dot = text.find('.');
    std::string_view whole = text.substr(0, dot);
    std::string_view fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    if (whole.empty() && fraction.empty()) return std::nullopt;
    if ((!whole.empty() && !all_digits(whole)) || (!fraction.empty() && !all_digits(fraction)))
      return std::nullopt;
    while (!whole.empty() && whole.front() == '0') whole.remove_prefix(1);
    while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
    return std::pair{whole, fraction};
  }

  // The order of two unsigned decimal numbers, exactly; none when either is
  // not one (an exponent, a hexadecimal number).
  static std::optional<int> compare_numbers(std::string_view a, std::string_view b) {
    const auto x = decimal_parts(a);
    const auto y = decimal_parts(b);
    if (!x || !y) return std::nullopt;
    if (x->first.size() != y->first.size()) return x->first.size() < y->first.size() ? -1 : 1;
    if (const int c = x->first.compare(y->first); c != 0) return c < 0 ? -1 : 1;
    const int c = x->second.compare(y->second);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }

  // A column name (words or quoted names joined by "."), not a call: the
  // position past it, or none with nothing read.
  std::optional<std::size_t> column_name(std::size_t j) const {
    const auto part = [&](std::size_t n) {
      return n < limit_ && (t_.kind(n) == TokenKind::word || t_.kind(n) == TokenKind::quoted_ident);
    };
    if (!part(j)) return std::nullopt;
    ++j;
    while (t_.symbol(j, '.') && part(j + 1)) j += 2;
    if (j < t_.size() && t_.kind(j) == TokenKind::open_paren) return std::nullopt;
    return j;
  }

  bool same_name(std::size_t a, std::size_t a_end, std::size_t b, std::size_t b_end) const {
    if (a_end - a != b_end - b) return false;
    for (std::size_t k = 0; a + k < a_end; ++k) {
      const std::string_view x = t_.text(a + k);
      const std::string_view y = t_.text(b + k);
      const bool quoted = t_.kind(a + k) == TokenKind::quoted_ident && t_.kind(b + k) == TokenKind::quoted_ident;
      if (quoted ? x != y : !same_ignoring_case(x, y)) return false;
    }
    return true;
  }

  // A column compared with itself (a = a): it holds for every row where
  // the column is not NULL with = <= >=, for none with < > <>. None, and
  // nothing read, for anything else.
  std::optional<Truth> column_with_itself() {
    const std::size_t start = i_;
    const std::optional<std::size_t> left_end = column_name(start);
    if (!left_end) return std::nullopt;
    i_ = *left_end;
    const std::string_view op = comparison();
    const std::size_t right = i_;
    const std::optional<std::size_t> right_end = op.empty() ? std::nullopt : column_name(right);
    if (right_end && same_name(start, *left_end, right, *right_end)) {
      i_ = *right_end;
      const bool alone = i_ >= t_.size() || t_.kind(i_) == TokenKind::close_paren ||
                         word_spells(t_, i_, "AND") || word_spells(t_, i_, "OR") ||
                         (i_ < limit_ && at_clause_end());
      const std::optional<Truth> value = comparison_truth(op, 0);
      if (alone && value) return value;
    }
    i_ = start;
    return std::nullopt;
  }

  // EXISTS (SELECT of constants alone): there is always that one row.
  bool exists_of_constants() {
    if (!word_spells(t_, i_, "EXISTS") || i_ + 2 >= limit_ ||
        t_.kind(i_ + 1) != TokenKind::open_paren || !word_spells(t_, i_ + 2, "SELECT")) {
      return false;
    }
    std::size_t j = i_ + 3;
    bool value = true;
    for (; j < limit_; ++j) {
      const TokenKind kind = t_.kind(j);
      if (kind == TokenKind::close_paren) break;
      const bool constant = kind == TokenKind::number || kind == TokenKind::string_lit ||
                            word_spells(t_, j, "NULL") || word_spells(t_, j, "TRUE") ||
                            word_spells(t_, j, "FALSE");
      if (value ? !constant : !t_.symbol(j, ',')) return false;
      value = !value;
    }
    if (j >= limit_ || value) return false;
    i_ = j + 1;
    return true;
  }

  struct Literal {
    TokenKind kind;
    std::string_view text;  // as written; TRUE and FALSE upper-cased
    bool null = false;
    Truth truth = Truth::unknown;  // the literal standing alone as a condition
  };

  std::optional<Literal> literal() {
    if (i_ >= limit_) return std::nullopt;
    const TokenKind kind = t_.kind(i_);
    const std::string_view text = t_.text(i_);
    Literal lit{kind, text};
    if (kind == TokenKind::number) {
      if (all_digits(text)) {
        lit.truth = text.find_first_not_of('0') == std::string_view::npos ? Truth::no : Truth::yes;
      }
    } else if (kind == TokenKind::string_lit) {
      if (text.size() < 2 || text.front() != '\'' || text.back() != '\'') return std::nullopt;
    } else if (word_spells(t_, i_, "TRUE") || word_spells(t_, i_, "FALSE")) {
      const bool yes = word_spells(t_, i_, "TRUE");
      lit.text = yes ? "TRUE" : "FALSE";
      lit.truth = yes ? Truth::yes : Truth::no;
    } else if (word_spells(t_, i_, "NULL")) {
      lit.null = true;
    } else {
      return std::nullopt;
    }
    ++i_;
    return lit;
  }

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

  // An operand that reads something else (a column, a call): passed over up
  // to the AND or OR that ends it, its value unknown. `x OR TRUE` still
  // holds for every row.
  Truth unknown_operand() {
    const std::size_t start = i_;
    int depth = 0;
    while (i_ < limit_) {
      const TokenKind kind = t_.kind(i_);
      if (kind == TokenKind::open_paren) {
        ++depth;
      } else if (kind == TokenKind::close_paren) {
        if (depth == 0) break;
        --depth;
      } else if (depth == 0 && (word_spells(t_, i_, "AND") || word_spells(t_, i_, "OR") ||
                                at_clause_end())) {
        break;
      }
      ++i_;
    }
    return i_ == start ? fail() : Truth::unknown;
  }

  Truth fail() {
    ok_ = false;
    return Truth::unknown;
  }

  const Tokens& t_;
  std::size_t i_;
  std::size_t limit_;
  std::string_view end_word_;
  bool ok_ = true;
  int depth_ = 0;
};

// Whether the condition of the WHERE at `where` is a constant truth: such a
// WHERE filters nothing, as if there were none.
bool where_is_always_true(const Tokens& t, std::size_t where) {
  const std::size_t i = where + 1;
  if (i >= t.size()) return false;
  const TokenKind kind = t.kind(i);
  if (kind != TokenKind::number && kind != TokenKind::string_lit && kind != TokenKind::word &&
      kind != TokenKind::quoted_ident && kind != TokenKind::open_paren) {
    return false;
  }
  return ConstantCondition(t, i).read_clause() == Truth::yes;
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
      if (word_spells(t, j, "WHERE")) return !where_is_always_true(t, j);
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
  return word_spells(t, i, "TABLE");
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

// ALTER [COLUMN] c [SET DATA] TYPE x USING e, one of an ALTER TABLE's
// commands, where e does not read c: every value of c becomes what e
// gives.
bool type_change_replaces_values(const Tokens& t) {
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
    const std::string_view column = bare_name(t, c);
    bool reads_column = false;
    for (std::size_t j = using_at + 1; j < end && !reads_column; ++j) {
      const TokenKind kind = t.kind(j);
      reads_column = (kind == TokenKind::word || kind == TokenKind::quoted_ident) &&
                     same_ignoring_case(bare_name(t, j), column);
    }
    if (!reads_column && using_at + 1 < end) return true;
  }
  return false;
}

// A MERGE (at `merge`) whose every target row is matched: its ON holds for
// every pair, or it joins the table to itself on one column (k.a = s.a).
// The first WHEN MATCHED clause that then deletes or changes every matched
// row (no AND, or an AND that always holds) gives the reason.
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
  ++i;
  std::optional<std::size_t> source;
  if (i < t.size() && t.kind(i) == TokenKind::open_paren) {
    int depth = 0;
    for (; i < t.size(); ++i) {
      depth += paren_delta(t, i);
      if (depth == 0) break;
    }
    ++i;
  } else {
    const std::optional<std::size_t> source_end = past_name(t, i);
    if (!source_end) return std::nullopt;
    source = *source_end - 1;
    i = *source_end;
  }
  const std::optional<std::size_t> source_alias = alias(i);
  if (!word_spells(t, i, "ON")) return std::nullopt;
  const std::size_t on = i + 1;
  bool every_row = ConstantCondition(t, on, "WHEN").read_clause() == Truth::yes;
  if (!every_row && source && same_ignoring_case(bare_name(t, *source), bare_name(t, *target_end - 1))) {
    // q1.c = q2.c, the two names being the target's and the source's.
    const auto qualifier = [&](std::optional<std::size_t> a, std::size_t table) {
      return a ? bare_name(t, *a) : bare_name(t, table);
    };
    const std::string_view left = qualifier(target_alias, *target_end - 1);
    const std::string_view right = qualifier(source_alias, *source);
    const auto names = [&](std::size_t n, std::string_view q) {
      return n + 2 < t.size() && same_ignoring_case(bare_name(t, n), q) && t.symbol(n + 1, '.');
    };
    if (on + 6 < t.size() && t.symbol(on + 3, '=') && word_spells(t, on + 7, "WHEN") &&
        same_ignoring_case(bare_name(t, on + 2), bare_name(t, on + 6)) && !same_ignoring_case(left, right) &&
        ((names(on, left) && names(on + 4, right)) || (names(on, right) && names(on + 4, left)))) {
      every_row = true;
    }
  }
  if (!every_row) return std::nullopt;
  int depth = 0;
  for (std::size_t j = on; j < t.size(); ++j) {
    depth += paren_delta(t, j);
    if (depth != 0 || !word_spells(t, j, "WHEN") || !word_spells(t, j + 1, "MATCHED")) continue;
    std::size_t k = j + 2;
    if (word_spells(t, k, "AND")) {
      ConstantCondition condition(t, k + 1, "THEN");
      if (condition.read_clause() != Truth::yes) continue;
      k = condition.position();
    }
    if (!word_spells(t, k, "THEN")) continue;
    if (word_spells(t, k + 1, "DELETE")) return DestructiveReason::delete_without_where;
    if (word_spells(t, k + 1, "UPDATE")) return DestructiveReason::update_without_where;
  }
  return std::nullopt;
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
          if (!where_is_always_true(t, n)) waiting = kNone;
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
  } else if (f.unfiltered) {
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
  } else if (kind == StatementKind::merge) {
    destructive = merge_of_every_row(t, cte_verb ? *cte_verb : 0);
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

StatementClass classify_at(std::string_view script, std::span<const Token> tokens, Flavor flavor,
                           int depth);

// What a string literal holds: quotes, prefixes and dollar tags removed,
// doubled quotes and (where the language has them) backslash escapes read.
// None for an unterminated literal.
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
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const char c = inner[i];
    if (i + 1 < inner.size() && ((backslash && c == '\\') || (c == quote && inner[i + 1] == quote))) {
      out += inner[++i];
    } else {
      out += c;
    }
  }
  return out;
}

// The text an expression of literals builds: strings joined by || or +,
// format()'s format string, CONCAT()'s arguments. Any other operand (a
// variable, a call) stands as one name, so "'DELETE FROM ' || t" reads
// "DELETE FROM x". Reading stops at the first token that continues no such
// expression.
class TextExpression {
 public:
  TextExpression(const Tokens& t, Flavor flavor) : t_(t), flavor_(flavor) {}

  // The text built from the expression at `i`; none when no literal is in it.
  std::optional<std::string> read(std::size_t i) {
    i_ = i;
    expression();
    if (!literal_) return std::nullopt;
    return std::move(out_);
  }

  // After read: whether what the text begins with is no literal, so that
  // even the kind of statement it holds is known only at run time.
  bool begins_unknown() const { return !literal_ || begins_unknown_; }

 private:
  static constexpr int kMaxDepth = 32;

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
    if (++depth_ > kMaxDepth) return;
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
    if (call && (word_spells(t_, i_, "FORMAT") || word_spells(t_, i_, "CONCAT"))) {
      const bool every_argument = word_spells(t_, i_, "CONCAT");
      i_ += 2;
      expression();
      while (every_argument && t_.symbol(i_, ',')) {
        ++i_;
        expression();
      }
      // format()'s arguments fill its placeholders; they are left as written.
      int depth = 1;
      for (; i_ < t_.size() && depth > 0; ++i_) depth += paren_delta(t_, i_);
      return depth == 0;
    }
    if (kind == TokenKind::word || kind == TokenKind::param || kind == TokenKind::number ||
        kind == TokenKind::quoted_ident) {
      if (sql_text::trim_spaces(out_).empty()) begins_unknown_ = true;
      out_ += " x ";
      ++i_;
      if (call) skip_group();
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
  int depth_ = 0;
};

// The first destructive reason among the statements of `text`, each
// classified as typed; `writes`, when given, is set when one of them writes.
std::optional<DestructiveReason> text_destructive(const std::string& text, Flavor flavor,
                                                  int depth, bool block, bool* writes = nullptr);

// The first destructive reason among the statements of a procedural block's
// body (PL/pgSQL): each statement is read after the words that open a block
// or a branch (BEGIN, DECLARE, IF ... THEN, FOR ... LOOP, a <<label>>).
std::optional<DestructiveReason> block_statement_destructive(const Tokens& t, Flavor flavor,
                                                             int depth) {
  std::size_t s = 0;
  const auto past_first = [&](std::size_t from, std::string_view word) -> std::size_t {
    int level = 0;
    for (std::size_t j = from; j < t.size(); ++j) {
      level += paren_delta(t, j);
      if (level == 0 && word_spells(t, j, word)) return j + 1;
    }
    return t.size();
  };
  while (s < t.size()) {
    if (t.word_in(s, {"BEGIN", "DECLARE", "ELSE", "LOOP", "THEN"}) ||
        word_spells(t, s, "EXCEPTION")) {
      ++s;
    } else if (t.word_in(s, {"IF", "WHEN", "CASE"}) || word_spells(t, s, "ELSIF") ||
               word_spells(t, s, "ELSEIF")) {
      s = past_first(s + 1, "THEN");
    } else if (t.word_in(s, {"FOR", "WHILE", "FOREACH"})) {
      s = past_first(s + 1, "LOOP");
    } else if (t.symbol(s, '<') && t.symbol(s + 1, '<') && t.symbol(s + 3, '>') &&
               t.symbol(s + 4, '>')) {
      s += 5;
    } else {
      break;
    }
  }
  if (s >= t.size()) return std::nullopt;
  return classify_at(t.script, t.list.subspan(s), flavor, depth + 1).destructive;
}

std::optional<DestructiveReason> text_destructive(const std::string& text, Flavor flavor,
                                                  int depth, bool block, bool* writes) {
  std::vector<Token> significant;
  for (const Token& token : tokenize_sql(text, flavor)) {
    if (is_significant(token)) significant.push_back(token);
  }
  const std::span<const Token> all(significant);
  std::size_t from = 0;
  for (std::size_t i = 0; i <= all.size(); ++i) {
    if (i < all.size() && all[i].kind != TokenKind::semicolon) continue;
    if (i > from) {
      const std::span<const Token> statement = all.subspan(from, i - from);
      std::optional<DestructiveReason> reason;
      if (block) {
        reason = block_statement_destructive(Tokens{text, statement}, flavor, depth);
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
      return body ? text_destructive(*body, flavor, depth, true) : std::nullopt;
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
  if (runs_text && reader.begins_unknown()) return DestructiveReason::dynamic_statement;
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

StatementClass classify_at(std::string_view script, std::span<const Token> tokens, Flavor flavor,
                           int depth) {
  if (tokens.empty()) return StatementClass{};
  // Statements that run the statement they wrap are classified as that
  // statement: EXPLAIN ANALYZE keeps the kind explain, SET STATEMENT ... FOR
  // takes the kind of the statement it runs.
  bool explained = false;
  bool lifted = false;
  for (;;) {
    const Tokens t{script, tokens};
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
      std::size_t run = 0;
      int level = 0;
      for (std::size_t i = 2; i < t.size() && run == 0; ++i) {
        level += paren_delta(t, i);
        if (level == 0 && t.word(i, "FOR")) run = i;
      }
      if (run != 0 && run + 1 < t.size()) {
        lifted = lifted || assignments_lift(t, 2, run);
        tokens = tokens.subspan(run + 1);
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

// The statement as a server older than its versioned comments reads it:
// what lies inside them left out. None when it has none.
std::optional<StatementClass> reading_without_versioned(std::string_view script,
                                                        std::span<const Token> tokens) {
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
      const bool closing = token_text(text, token) == "*/";
      inside = !closing && version_digits(text, token.start) != 0;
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

StatementClass classify_sql(std::string_view script, std::span<const Token> tokens, Flavor flavor) {
  StatementClass result = classify_at(script, tokens, flavor, 0);
  if (flavor != Flavor::mysql || tokens.empty()) return result;
  if (const std::optional<StatementClass> older = reading_without_versioned(script, tokens)) {
    result.writes = result.writes || older->writes;
    if (!result.destructive && older->destructive) {
      result.kind = older->kind;
      result.destructive = older->destructive;
    }
  }
  return result;
}

}  // namespace cv
