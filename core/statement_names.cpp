#include "core/statement_names.hpp"

#include <algorithm>
#include <initializer_list>

#include "core/redact_statements.hpp"
#include "core/statement_lexing.hpp"
#include "core/text.hpp"

namespace cv {

using namespace statement_lexing;


bool opens_naming_statement(std::string_view text) {
  std::size_t p = 0;
  while (p < text.size()) {
    if (is_blank(text[p]) || text[p] == '(') {
      ++p;
    } else if (const std::size_t after = past_comment(text, p); after > p) {
      p = after;
    } else {
      break;
    }
  }
  std::size_t e = p;
  while (e < text.size() && is_name_char(text[e])) ++e;
  const std::string_view word = text.substr(p, e - p);
  for (std::string_view verb :
       {"SELECT", "WITH",   "INSERT",  "UPDATE",   "DELETE",   "CREATE",  "ALTER",   "DROP",
        "TABLE",  "VALUES", "EXPLAIN", "SHOW",     "DESCRIBE", "DESC",    "COMMENT", "GRANT",
        "REVOKE", "MERGE",  "REPLACE", "TRUNCATE", "CALL",     "ANALYZE", "UPSERT"}) {
    if (sql_text::iequals(word, verb)) return true;
  }
  return false;
}

std::vector<std::pair<std::size_t, std::size_t>> bare_names(std::string_view statement) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  if (!opens_naming_statement(statement)) return out;
  const std::string_view s = statement;
  std::size_t p = 0;
  while (p < s.size()) {
    const char c = s[p];
    if (c == '\'' || c == '"' || c == '`') {
      p = std::min(past_quoted(s, p), s.size());
    } else if (const std::size_t after = past_comment(s, p); after > p) {
      p = after;
    } else if (c == '$' && (p == 0 || !is_name_char(s[p - 1]))) {
      const std::size_t end = std::min(past_dollar_quoted(s, p), s.size());
      p = end > p ? end : p + 1;
    } else if (is_name_char(c)) {
      std::size_t e = p;
      while (e < s.size() && is_name_char(s[e])) ++e;
      // A literal's prefix (E'', U&'', _latin1'') is part of the literal.
      const bool prefix = e < s.size() && (s[e] == '\'' || s[e] == '"' ||
                                           (s[e] == '&' && e + 1 < s.size() && s[e + 1] == '\''));
      const std::string_view before = word_before(s, p);
      const bool value_place =
          credential_keyword(before) ||
          (sql_text::iequals(before, "BY") &&
           credential_keyword(word_before(s, static_cast<std::size_t>(before.data() - s.data()))));
      if (is_name_start(c) && !prefix && !value_place) out.emplace_back(p, e);
      p = e;
    } else {
      ++p;
    }
  }
  return out;
}

bool bare_name_of(std::string_view statement, std::string_view name) {
  if (name.empty()) return false;
  const std::string upper = sql_text::ascii_upper(name);
  const auto names = bare_names(statement);
  return std::any_of(names.begin(), names.end(), [&](const auto& range) {
    return sql_text::iequals(statement.substr(range.first, range.second - range.first), upper);
  });
}

}  // namespace cv
