/*
 * Judges a statement by its tokens alone, in two passes. The first looks for the activity view's
 * name and answers false without it. The second keeps a stack of the open brackets, so that a
 * query column is judged by the brackets around it, while application_name counts wherever it
 * stands as a column.
 */
#include "core/redact_activity.hpp"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "core/sql/token_helpers.hpp"
#include "core/sql/tokenizer.hpp"

namespace cv {
namespace {

bool word_among(std::string_view statement, const Token& token,
                std::initializer_list<std::string_view> words) {
  return token.kind == TokenKind::word &&
         std::any_of(words.begin(), words.end(),
                     [&](std::string_view word) { return token_is_word(statement, token, word); });
}

}  // namespace

bool reads_activity_carrier(std::string_view statement, Flavor flavor) {
  if (flavor != Flavor::postgres) return false;
  std::vector<Token> tokens = tokenize_sql(statement, flavor);
  // The looks at tokens[n - 1] and tokens[n + 1] below need neighbours that are significant
  // tokens.
  std::erase_if(tokens, [](const Token& token) { return !is_significant(token); });
  if (std::none_of(tokens.begin(), tokens.end(), [&](const Token& token) {
        return word_among(statement, token, {"pg_stat_activity", "pg_stat_get_activity"});
      })) {
    return false;
  }
  // For each open bracket, whether it holds a function's arguments: a word
  // before it that is no keyword opening a list or a query. A cast hands the
  // text on whole.
  std::vector<bool> calls;
  for (std::size_t n = 0; n < tokens.size(); ++n) {
    const Token& token = tokens[n];
    if (token.kind == TokenKind::open_paren) {
      const bool call =
          n > 0 && tokens[n - 1].kind == TokenKind::word &&
          !word_among(statement, tokens[n - 1],
                      {"CAST",   "IN",   "EXISTS", "ANY",       "ALL",    "SOME", "VALUES",
                       "AS",     "ON",   "USING",  "AND",       "OR",     "NOT",  "WHERE",
                       "SELECT", "FROM", "JOIN",   "LATERAL",   "WHEN",   "THEN", "ELSE",
                       "CASE",   "BY",   "HAVING", "LIKE",      "ILIKE",  "IS",   "RETURNING",
                       "SET",    "WITH", "UNION",  "INTERSECT", "EXCEPT", "ROW"});
      calls.push_back(call);
      continue;
    }
    if (token.kind == TokenKind::close_paren) {
      // A closing bracket with no partner is passed over, since pop_back on an empty vector is
      // undefined.
      if (!calls.empty()) calls.pop_back();
      continue;
    }
    // A function of that name is no column.
    if (n + 1 < tokens.size() && tokens[n + 1].kind == TokenKind::open_paren) continue;
    if (word_among(statement, token, {"application_name"})) return true;
    // Any enclosing call counts, not just the nearest bracket. In substr((query), 26) the stack at
    // query is [true, false], which is a carrier; in cast(query as int) it is [false], so the scan
    // goes on.
    if (word_among(statement, token, {"query"}) &&
        std::find(calls.begin(), calls.end(), true) != calls.end()) {
      return true;
    }
  }
  return false;
}

}  // namespace cv
