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
        "REVOKE", "MERGE",  "REPLACE", "TRUNCATE", "CALL",     "ANALYZE", "UPSERT",  "DO"}) {
    if (sql_text::iequals(word, verb)) return true;
  }
  return false;
}

namespace {

// Whether the dollar-quoted text at `p` is the code of a routine or a block
// (CREATE FUNCTION ... AS $$, DO $$, DO LANGUAGE plpgsql $$), not a value.
bool opens_routine_body(std::string_view s, std::size_t p) {
  const std::string_view before = word_before(s, p);
  if (sql_text::iequals(before, "AS") || sql_text::iequals(before, "DO")) return true;
  const auto at = static_cast<std::size_t>(before.data() - s.data());
  return !before.empty() && sql_text::iequals(word_before(s, at), "LANGUAGE") &&
         sql_text::iequals(
             word_before(s, static_cast<std::size_t>(word_before(s, at).data() - s.data())), "DO");
}

// The bare names of s[p, end) into `out`, the quoted names in name places
// into `quoted`.
void scan_names(std::string_view s, std::size_t p, std::size_t end_of_text,
                std::vector<std::pair<std::size_t, std::size_t>>& out,
                std::vector<std::pair<std::size_t, std::size_t>>& quoted) {
  while (p < end_of_text) {
    const char c = s[p];
    if (c == '\'' || c == '"' || c == '`') {
      const std::size_t closed = past_quoted(s, p);
      // An alias (AS "x") or a qualified name's part ("s"."x") is a name
      // in every dialect that reads "" or `` so; elsewhere "x" may be a
      // string.
      if (c != '\'' && closed != npos && closed <= end_of_text && closed >= p + 2) {
        const bool alias = sql_text::iequals(word_before(s, p), "AS");
        const bool qualified =
            (p > 0 && s[p - 1] == '.') || (closed < s.size() && s[closed] == '.');
        if (alias || qualified) quoted.emplace_back(p + 1, closed - 1);
      }
      p = std::min(closed, end_of_text);
    } else if (const std::size_t after = past_comment(s, p); after > p) {
      p = after;
    } else if (c == '$' && (p == 0 || !is_name_char(s[p - 1]))) {
      const std::size_t closed = past_dollar_quoted(s, p);
      const std::size_t end = std::min(closed, end_of_text);
      // A routine's body is code: its bare words are names too.
      if (closed != npos && closed > p && closed <= end_of_text && opens_routine_body(s, p)) {
        const std::size_t tag = s.find('$', p + 1) + 1 - p;
        scan_names(s, p + tag, closed - tag, out, quoted);
      }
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
      if (is_name_start(c) && !prefix && !value_place)
        out.emplace_back(p, std::min(e, end_of_text));
      p = e;
    } else {
      ++p;
    }
  }
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> bare_names(std::string_view statement) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::vector<std::pair<std::size_t, std::size_t>> quoted;
  if (opens_naming_statement(statement)) scan_names(statement, 0, statement.size(), out, quoted);
  return out;
}

std::vector<std::pair<std::size_t, std::size_t>> quoted_names(std::string_view statement) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::vector<std::pair<std::size_t, std::size_t>> quoted;
  if (opens_naming_statement(statement)) scan_names(statement, 0, statement.size(), out, quoted);
  return quoted;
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
