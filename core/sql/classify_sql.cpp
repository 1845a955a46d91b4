// Classification of SQL statements (every SQL dialect, PartiQL and CQL):
// the leading word gives the kind, a few dialect words are read apart, and
// the verbs in the statement decide whether it writes and whether a DELETE
// or UPDATE runs without WHERE.
#include <array>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "core/sql/classify.hpp"
#include "core/sql/internal/text.hpp"
#include "core/sql/token_helpers.hpp"

namespace cv {
namespace {

using sql_text::iequals;

// The statement's significant tokens with the script they point into.
struct Tokens {
  std::string_view script;
  std::span<const Token> list;

  std::size_t size() const { return list.size(); }
  std::string_view text(std::size_t i) const { return token_text(script, list[i]); }
  TokenKind kind(std::size_t i) const { return list[i].kind; }

  // Token i is the word `upper`, ignoring case; false past the end.
  bool word(std::size_t i, std::string_view upper) const {
    return i < list.size() && list[i].kind == TokenKind::word && iequals(text(i), upper);
  }
  bool word_in(std::size_t i, std::initializer_list<std::string_view> uppers) const {
    for (std::string_view u : uppers) {
      if (word(i, u)) return true;
    }
    return false;
  }
  bool symbol(std::size_t i, char c) const {
    return i < list.size() && list[i].kind == TokenKind::symbol && text(i).size() == 1 &&
           text(i)[0] == c;
  }
};

std::string leading_word(const Tokens& t) {
  if (t.size() == 0 || t.kind(0) != TokenKind::word) return {};
  return sql_text::ascii_upper(t.text(0));
}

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

// --- Statements that run another statement --------------------------------

// Whether the "(" at `i` opens an option list (EXPLAIN (ANALYZE, BUFFERS))
// rather than a parenthesised query.
bool is_option_list(const Tokens& t, std::size_t i) {
  if (i + 1 >= t.size() || t.kind(i + 1) != TokenKind::word) return false;
  switch (keyword_statement_kind(t.text(i + 1))) {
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
bool is_read_only_switch(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kNames = {"DEFAULT_TRANSACTION_READ_ONLY",
                                                             "TRANSACTION_READ_ONLY",
                                                             "TX_READ_ONLY",
                                                             "READ_ONLY",
                                                             "SUPER_READ_ONLY",
                                                             "READONLY"};
  for (std::string_view n : kNames) {
    if (iequals(name, n)) return true;
  }
  return false;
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
    if (!is_read_only_switch(t.text(i)) || is_user_variable(t, i)) continue;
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
      if (setting && !is_read_only_switch(*setting)) continue;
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

// Statements that change the server or may lift a read-only switch, which
// the kind alone (set, transaction, select) would let pass as reads.
bool lifts_read_only(const Tokens& t, std::string_view lead, StatementKind kind) {
  if (kind == StatementKind::set || kind == StatementKind::transaction) {
    for (std::size_t i = 0; i + 1 < t.size(); ++i) {
      if (t.word(i, "READ") && t.word(i + 1, "WRITE")) return true;
    }
  }
  if (lead == "SET") {
    if (t.word_in(1, {"GLOBAL", "PERSIST", "PERSIST_ONLY", "PASSWORD"})) return true;
    if (t.word(1, "CLUSTER") && t.word(2, "SETTING")) return true;
    if (t.word(1, "DEFAULT") && t.word(2, "ROLE")) return true;
    if (assignments_lift(t, 1, t.size())) return true;
  }
  if (lead == "RESET") {
    for (std::size_t i = 1; i < t.size(); ++i) {
      if (t.kind(i) == TokenKind::word && is_read_only_switch(t.text(i))) return true;
    }
  }
  return calls_set_config_on_switch(t);
}

// --- The rules ---------------------------------------------------------------

std::optional<StatementClass> cql_shell_word(std::string_view lead) {
  if (lead == "LIST") return StatementClass{false, StatementKind::show, std::nullopt};
  if (lead == "BEGIN") return StatementClass{true, StatementKind::merge, std::nullopt};
  for (std::string_view w : {"CONSISTENCY", "SERIAL", "PAGING", "EXPAND", "TRACING"}) {
    if (lead == w) return StatementClass{false, StatementKind::set, std::nullopt};
  }
  return std::nullopt;
}

StatementKind dialect_kind(const Tokens& t, std::string_view lead, StatementKind kind,
                           Flavor flavor) {
  switch (flavor) {
    case Flavor::sqlserver:
      if (lead == "END") return StatementKind::other;
      if (lead == "SAVE") return StatementKind::transaction;
      if (lead == "BEGIN") {
        return t.word_in(1, {"TRAN", "TRANSACTION", "DISTRIBUTED"}) ? kind : StatementKind::other;
      }
      return kind;
    case Flavor::oracle:
      if (lead == "BEGIN" || lead == "DECLARE") return StatementKind::call;
      if (lead == "SET" && t.word(1, "TRANSACTION")) return StatementKind::transaction;
      return kind;
    case Flavor::snowflake:
      if (lead == "DECLARE") return StatementKind::call;
      if (lead == "BEGIN" && t.size() > 1 && t.kind(1) == TokenKind::word &&
          !t.word_in(1, {"WORK", "NAME", "TRANSACTION"})) {
        return StatementKind::call;
      }
      return kind;
    case Flavor::bigquery:
      for (std::string_view w : {"IF", "FOR", "LOOP", "BEGIN", "WHILE", "REPEAT", "DECLARE"}) {
        if (lead == w) return StatementKind::call;
      }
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

bool any_word_at_depth_zero(const Tokens& t, std::string_view upper) {
  int depth = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    depth += paren_delta(t, i);
    if (depth == 0 && t.word(i, upper)) return true;
  }
  return false;
}

// The first DELETE or UPDATE (at a verb position, or the main verb after a
// WITH clause) that has no WHERE of its own: none at its own parenthesis
// level after it, before the ")" that closes the group holding it. One pass:
// the verbs still waiting for a WHERE are kept per open group.
std::optional<DestructiveReason> unfiltered_change(const Tokens& t,
                                                   std::optional<std::size_t> cte_verb) {
  std::vector<std::size_t> waiting;       // verb positions, innermost group last
  std::vector<std::size_t> group_starts;  // where each open group's verbs begin in `waiting`
  std::optional<std::size_t> first;
  auto settle = [&](std::size_t from) {
    for (std::size_t k = from; k < waiting.size(); ++k) {
      if (!first || waiting[k] < *first) first = waiting[k];
    }
    waiting.resize(from);
  };
  for (std::size_t n = 0; n < t.size(); ++n) {
    const std::size_t group = group_starts.empty() ? 0 : group_starts.back();
    if (t.kind(n) == TokenKind::open_paren) {
      group_starts.push_back(waiting.size());
    } else if (t.kind(n) == TokenKind::close_paren) {
      settle(group);
      if (!group_starts.empty()) group_starts.pop_back();
    } else if (t.word(n, "WHERE")) {
      waiting.resize(group);
    } else if ((t.word(n, "DELETE") || t.word(n, "UPDATE")) &&
               (cte_verb == n || is_verb_position(t.script, t.list, n))) {
      waiting.push_back(n);
    }
  }
  settle(0);
  if (!first) return std::nullopt;
  return t.word(*first, "DELETE") ? DestructiveReason::delete_without_where
                                  : DestructiveReason::update_without_where;
}

StatementClass classify_plain(const Tokens& t, Flavor flavor) {
  const std::string lead = leading_word(t);
  if (flavor == Flavor::cql) {
    if (auto shell = cql_shell_word(lead)) return *shell;
  }
  StatementKind kind = dialect_kind(t, lead, keyword_statement_kind(lead), flavor);

  std::optional<std::size_t> cte_verb;
  if (lead == "WITH") {
    cte_verb = cte_main_verb(t);
    kind = cte_verb ? keyword_statement_kind(t.text(*cte_verb)) : StatementKind::select;
  }

  bool verb_writes = false;
  for (std::size_t n = 0; n < t.size() && !verb_writes; ++n) {
    verb_writes = is_verb_position(t.script, t.list, n) &&
                  t.word_in(n, {"MERGE", "DELETE", "UPDATE", "INSERT"});
  }

  bool writes = true;
  switch (kind) {
    case StatementKind::select:
      writes = verb_writes || any_word_at_depth_zero(t, "INTO") || lifts_read_only(t, lead, kind);
      break;
    case StatementKind::transaction:
    case StatementKind::set:
    case StatementKind::show:
    case StatementKind::use:
    case StatementKind::explain:
      writes = verb_writes || lifts_read_only(t, lead, kind);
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
  } else if (kind == StatementKind::alter && any_word_at_depth_zero(t, "DROP")) {
    destructive = DestructiveReason::alter_drop;
  } else {
    destructive = unfiltered_change(t, cte_verb);
  }
  return StatementClass{writes, kind, destructive};
}

}  // namespace

StatementClass classify_sql(std::string_view script, std::span<const Token> tokens, Flavor flavor) {
  // Statements that run the statement they wrap are classified as that
  // statement: EXPLAIN ANALYZE keeps the kind explain, SET STATEMENT ... FOR
  // takes the kind of the statement it runs.
  bool explained = false;
  bool lifted = false;
  for (;;) {
    const Tokens t{script, tokens};
    const std::string lead = leading_word(t);
    if (lead == "EXPLAIN" || lead == "DESCRIBE" || lead == "DESC") {
      const ExplainPrefix p = explain_prefix(t);
      if (!p.runs || p.rest >= t.size())
        return StatementClass{lifted, StatementKind::explain, std::nullopt};
      tokens = tokens.subspan(p.rest);
      explained = true;
      continue;
    }
    if (lead == "SET" && t.word(1, "STATEMENT")) {
      std::size_t run = 0;
      int depth = 0;
      for (std::size_t i = 2; i < t.size() && run == 0; ++i) {
        depth += paren_delta(t, i);
        if (depth == 0 && t.word(i, "FOR")) run = i;
      }
      if (run != 0 && run + 1 < t.size()) {
        lifted = lifted || assignments_lift(t, 2, run);
        tokens = tokens.subspan(run + 1);
        continue;
      }
    }
    break;
  }
  StatementClass result = classify_plain(Tokens{script, tokens}, flavor);
  if (explained) result.kind = StatementKind::explain;
  result.writes = result.writes || lifted;
  return result;
}

}  // namespace cv
