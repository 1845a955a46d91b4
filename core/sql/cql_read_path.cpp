// Judging the read path of a CQL SELECT from its text and the partition key.
#include "core/sql/cql_read_path.hpp"

#include <fmt/format.h>

#include "core/json/writer.hpp"
#include "core/text.hpp"

namespace cv {

namespace {

constexpr std::string_view kAllowFilteringAdvice =
    "ALLOW FILTERING: Cassandra reads whole partitions and discards rows that do not match. It "
    "can be slow and time out on large tables.";

// `upper` is an upper-case keyword.
bool cql_word_is(std::string_view text, const Token& token, std::string_view upper) {
  // The kind is tested as well as the text, so a quoted name such as "order" is not taken for a
  // keyword.
  return token.kind == TokenKind::word && sql_text::iequals(token_text(text, token), upper);
}

bool cql_symbol_is(std::string_view text, const Token& token, char symbol) {
  const std::string_view t = token_text(text, token);
  return token.kind == TokenKind::symbol && t.size() == 1 && t.front() == symbol;
}

// With blanks and comments gone, the callers can look at a neighbour by index, such as tokens[i +
// 1] after ALLOW. Token text is later read back through `text`, so the same text must be passed
// along with the tokens.
std::vector<Token> significant_cql_tokens(std::string_view text) {
  std::vector<Token> tokens = tokenize_sql(text, Flavor::cql);
  std::erase_if(tokens, [](const Token& token) { return !is_significant(token); });
  return tokens;
}

// The caller asks this only outside parentheses. PER stands for the start of PER PARTITION LIMIT;
// ALLOW ends the clause so that ALLOW FILTERING is not added to the last predicate.
bool ends_where_clause(std::string_view text, const Token& token) {
  if (token.kind == TokenKind::semicolon) return true;
  for (std::string_view word : {"ORDER", "GROUP", "LIMIT", "PER", "ALLOW", "BYPASS"}) {
    if (cql_word_is(text, token, word)) return true;
  }
  return false;
}

ReadAdvice make_advice(std::string_view message, AdviceLevel level, const ObjectRef& table,
                       std::span<const KeyRole> keys) {
  return ReadAdvice{std::string(message), table, std::vector<KeyRole>(keys.begin(), keys.end()),
                    level};
}

}  // namespace

std::string_view advice_level_name(AdviceLevel level) {
  switch (level) {
    case AdviceLevel::good:
      return "good";
    case AdviceLevel::info:
      return "info";
    case AdviceLevel::caution:
      return "caution";
  }
  // Reached only by a value that is none of the three enumerators.
  return "info";
}

void write_json(json::Writer& w, const ReadAdvice& advice) {
  w.begin_object();
  w.field("level", advice_level_name(advice.level));
  w.field("message", advice.message);
  w.field("object", advice.object);
  w.field("keys", advice.keys);
  w.end_object();
}

std::optional<std::string> cql_identifier(std::string_view text, const Token& token) {
  const std::string_view t = token_text(text, token);
  if (token.kind == TokenKind::word) {
    std::string lower(t);
    for (char& c : lower) {
      // Unquoted CQL names ignore case, so folding lets Shop.Orders match a table stored as
      // shop.orders. Bytes outside A to Z stay as they are.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
  }
  if (token.kind == TokenKind::quoted_ident && t.size() >= 2 && t.front() == '"' &&
      t.back() == '"') {
    const std::string_view inner = t.substr(1, t.size() - 2);
    std::string name;
    for (std::size_t i = 0; i < inner.size(); ++i) {
      name += inner[i];
      // A doubled quote stands for one: the first is copied and the second skipped, so "My ""T"""
      // becomes My "T".
      if (inner[i] == '"' && i + 1 < inner.size() && inner[i + 1] == '"') ++i;
    }
    return name;
  }
  return std::nullopt;
}

std::optional<ObjectRef> cql_select_target(std::string_view text,
                                           std::string_view current_keyspace) {
  const std::vector<Token> tokens = significant_cql_tokens(text);
  if (tokens.empty() || !cql_word_is(text, tokens[0], "SELECT")) return std::nullopt;
  std::size_t from = 1;
  while (from < tokens.size() && !cql_word_is(text, tokens[from], "FROM")) ++from;
  // Covers two cases at once: no FROM, where `from` has reached the token count, and a FROM with
  // nothing after it.
  if (from + 1 >= tokens.size()) return std::nullopt;
  const std::optional<std::string> first = cql_identifier(text, tokens[from + 1]);
  if (!first) return std::nullopt;
  ObjectRef table;
  table.kind = ObjectKind::table;
  // A dot after the first name makes that name the keyspace, and the table name follows as the
  // fourth token counted from FROM.
  if (from + 3 < tokens.size() && cql_symbol_is(text, tokens[from + 2], '.')) {
    std::optional<std::string> name = cql_identifier(text, tokens[from + 3]);
    if (!name) return std::nullopt;
    table.database = *first;
    table.name = std::move(*name);
    return table;
  }
  // An unqualified table needs the caller's keyspace, which is used exactly as given, without
  // lower-casing.
  if (current_keyspace.empty()) return std::nullopt;
  table.database = std::string(current_keyspace);
  table.name = *first;
  return table;
}

void record_cql_restriction(std::string_view text, std::span<const Token> predicate,
                            std::vector<CqlRestriction>& out) {
  if (predicate.empty()) return;
  RestrictionClass restriction = RestrictionClass::other;
  for (const Token& token : predicate) {
    if (cql_symbol_is(text, token, '=')) {
      // "<=", ">=" and "!=" come as two symbols.
      bool compound = false;
      // The whole predicate is searched because the other half may stand before the "=". In "a !=
      // 1" the "!" does not stop the outer loop, so the "=" is reached and must not count as
      // equality.
      for (const Token& other : predicate) {
        compound = compound || cql_symbol_is(text, other, '!') || cql_symbol_is(text, other, '<') ||
                   cql_symbol_is(text, other, '>');
      }
      restriction = compound ? RestrictionClass::other : RestrictionClass::equality;
      break;
    }
    if (cql_word_is(text, token, "IN")) {
      restriction = RestrictionClass::in;
      break;
    }
    // Stops with the class still at other. This also settles "<=" and ">=", whose first symbol is
    // met before the "=".
    if (cql_symbol_is(text, token, '<') || cql_symbol_is(text, token, '>') ||
        cql_word_is(text, token, "CONTAINS")) {
      break;
    }
  }

  // Without a leading parenthesis the first token is the column. A call such as token(a, b) > 100
  // is thus recorded under the name token, which analyze_cql_read looks for. A predicate that
  // starts with a value, as in "1 = a", records nothing.
  if (predicate.front().kind != TokenKind::open_paren) {
    if (std::optional<std::string> column = cql_identifier(text, predicate.front())) {
      out.push_back(CqlRestriction{std::move(*column), restriction});
    }
    return;
  }
  // A tuple gives each of its columns the same class: (a, b) IN ((1, 2)) records a and b as in.
  // The first closing parenthesis ends the column list, so the values are not read as columns, and
  // commas give no identifier.
  for (std::size_t i = 1; i < predicate.size(); ++i) {
    if (predicate[i].kind == TokenKind::close_paren) break;
    if (std::optional<std::string> column = cql_identifier(text, predicate[i])) {
      out.push_back(CqlRestriction{std::move(*column), restriction});
    }
  }
}

std::optional<ReadAdvice> analyze_cql_read(std::string_view text, const ObjectRef& table,
                                           std::span<const KeyRole> keys) {
  const std::vector<Token> tokens = significant_cql_tokens(text);
  if (tokens.empty() || !cql_word_is(text, tokens[0], "SELECT")) return std::nullopt;

  bool allow_filtering = false;
  // The whole statement is scanned, as the clause may follow ORDER BY or LIMIT, where the walk
  // over WHERE has already stopped.
  for (std::size_t i = 1; i + 1 < tokens.size(); ++i) {
    allow_filtering = allow_filtering || (cql_word_is(text, tokens[i], "ALLOW") &&
                                          cql_word_is(text, tokens[i + 1], "FILTERING"));
  }

  std::size_t where = 1;
  while (where < tokens.size() && !cql_word_is(text, tokens[where], "WHERE")) ++where;
  if (where >= tokens.size()) {
    if (allow_filtering)
      return make_advice(kAllowFilteringAdvice, AdviceLevel::caution, table, keys);
    return make_advice("Full table scan: without WHERE every partition on every node is read.",
                       AdviceLevel::caution, table, keys);
  }

  std::vector<CqlRestriction> restrictions;
  std::vector<Token> predicate;
  int depth = 0;
  for (std::size_t i = where + 1; i < tokens.size(); ++i) {
    const Token& token = tokens[i];
    // AND and the closing keywords count only outside parentheses, so what stands inside a tuple,
    // a value list or a call stays with its predicate.
    if (depth == 0) {
      if (ends_where_clause(text, token)) break;
      if (cql_word_is(text, token, "AND")) {
        record_cql_restriction(text, predicate, restrictions);
        predicate.clear();
        continue;
      }
    }
    if (token.kind == TokenKind::open_paren) ++depth;
    // The test for zero keeps a stray closing parenthesis from making the depth negative, which
    // would hide later ANDs.
    if (token.kind == TokenKind::close_paren && depth > 0) --depth;
    predicate.push_back(token);
  }
  // The last predicate has no AND behind it, so it is recorded here. An empty one is ignored.
  record_cql_restriction(text, predicate, restrictions);

  bool token_range = false;
  for (const CqlRestriction& r : restrictions) token_range = token_range || r.column == "token";
  // The order of the verdicts is a rule: ALLOW FILTERING outranks a token range, and both outrank
  // the key check. A statement with a = 1 AND b = 2 on key (a, b) is still a caution if it allows
  // filtering.
  if (allow_filtering) return make_advice(kAllowFilteringAdvice, AdviceLevel::caution, table, keys);
  if (token_range) {
    return make_advice("Token range scan: reads the partitions whose token falls in the range.",
                       AdviceLevel::info, table, keys);
  }

  // Both flags start true and can only be cleared, so a key list without a partition column ends
  // as a single-partition read.
  bool all_equal = true;
  bool all_equal_or_in = true;
  std::vector<std::string> partition_columns;
  for (const KeyRole& key : keys) {
    if (key.role != KeyRoleKind::partition) continue;
    partition_columns.push_back(key.column);
    const CqlRestriction* found = nullptr;
    for (const CqlRestriction& r : restrictions) {
      // The first restriction recorded for a column decides; later ones on the same column are not
      // looked at.
      if (r.column == key.column) {
        found = &r;
        break;
      }
    }
    // An unrestricted partition column counts as other and clears both flags. With key (a, b), "a
    // = 1 AND b IN (2, 3)" clears only all_equal and gives the multi-partition advice, while "a =
    // 1" alone falls through to the last one.
    const RestrictionClass restriction = found ? found->restriction : RestrictionClass::other;
    all_equal = all_equal && restriction == RestrictionClass::equality;
    all_equal_or_in = all_equal_or_in && restriction != RestrictionClass::other;
  }
  if (all_equal) {
    return make_advice("Single-partition read. Partition key fully specified, no ALLOW FILTERING.",
                       AdviceLevel::good, table, keys);
  }
  if (all_equal_or_in) {
    return make_advice(
        "Multi-partition read: IN on the partition key queries several partitions, often on "
        "several nodes.",
        AdviceLevel::info, table, keys);
  }
  // Lists the whole partition key in the order of `keys`, not just the columns that lack a
  // restriction.
  return make_advice(
      fmt::format("The partition key ({}) is not fully restricted with = or IN; Cassandra rejects "
                  "this without ALLOW FILTERING or an index.",
                  fmt::join(partition_columns, ", ")),
      AdviceLevel::caution, table, keys);
}

}  // namespace cv
