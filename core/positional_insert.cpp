#include "core/positional_insert.hpp"

#include <algorithm>
#include <cctype>
#include <initializer_list>

#include "core/redact_literals.hpp"
#include "core/redact_statements.hpp"
#include "core/statement_lexing.hpp"
#include "core/text.hpp"

namespace cv {

namespace {

using namespace statement_lexing;

// The name at p, bare or quoted, parts joined by "."; past it and its last
// part unquoted, or npos.
std::size_t past_name(std::string_view s, std::size_t p, std::string& last) {
  for (;;) {
    if (p >= s.size()) return npos;
    if (s[p] == '"' || s[p] == '`' || s[p] == '[') {
      const char close = s[p] == '[' ? ']' : s[p];
      const std::size_t end = s.find(close, p + 1);
      if (end == npos) return npos;
      last = std::string(s.substr(p + 1, end - p - 1));
      p = end + 1;
    } else {
      const std::string_view word = word_at(s, p);
      if (word.empty()) return npos;
      last = std::string(word);
      p += word.size();
    }
    if (p < s.size() && s[p] == '.') {
      ++p;
      continue;
    }
    return p;
  }
}

bool is_keyword(std::string_view word, std::initializer_list<std::string_view> uppers) {
  return std::any_of(uppers.begin(), uppers.end(),
                     [&](std::string_view u) { return sql_text::iequals(word, u); });
}

// The values of the row whose "(" is at `open`, split at its own commas;
// past its ")", or npos when it does not close.
std::size_t row_values(std::string_view s, std::size_t open,
                       std::vector<std::pair<std::size_t, std::size_t>>& out) {
  std::size_t depth = 0;
  std::size_t begin = open + 1;
  for (std::size_t p = open + 1; p < s.size();) {
    const char c = s[p];
    if (c == '\'' || c == '"' || c == '`') {
      p = past_quoted(s, p);
      if (p == npos) return npos;
      continue;
    }
    if (c == '$' && (p == 0 || !is_name_char(s[p - 1]))) {
      const std::size_t after = past_dollar_quoted(s, p);
      if (after == npos) return npos;
      if (after > p) {
        p = after;
        continue;
      }
    }
    if (const std::size_t after = gap(s, p); after > p && !is_blank(c)) {
      p = after;
      continue;
    }
    if (c == '(' || c == '[') {
      ++depth;
    } else if ((c == ')' || c == ']') && depth > 0) {
      --depth;
    } else if (c == ')' || (c == ',' && depth == 0)) {
      out.emplace_back(begin, p);
      begin = p + 1;
      if (c == ')') return p + 1;
    }
    ++p;
  }
  return npos;
}

}  // namespace

std::optional<PositionalInsert> positional_insert(std::string_view s) {
  std::size_t p = gap(s, 0);
  std::string_view word = word_at(s, p);
  if (!is_keyword(word, {"INSERT", "REPLACE", "UPSERT"})) return std::nullopt;
  p = gap(s, p + word.size());
  // Modifiers, INTO, OR REPLACE.
  for (int words = 0; words < 6; ++words) {
    word = word_at(s, p);
    if (!is_keyword(word, {"INTO", "IGNORE", "LOW_PRIORITY", "DELAYED", "HIGH_PRIORITY", "OR",
                           "REPLACE", "ROLLBACK", "ABORT", "FAIL"})) {
      break;
    }
    p = gap(s, p + word.size());
  }
  PositionalInsert out;
  const std::size_t table_begin = p;
  const std::size_t table_end = past_name(s, p, out.name);
  if (table_end == npos || out.name.empty()) return std::nullopt;
  out.table = s.substr(table_begin, table_end - table_begin);
  p = gap(s, table_end);
  word = word_at(s, p);
  // An alias (INSERT INTO t AS x VALUES).
  if (is_keyword(word, {"AS"})) {
    p = gap(s, p + word.size());
    std::string alias;
    const std::size_t after = past_name(s, p, alias);
    if (after == npos) return std::nullopt;
    p = gap(s, after);
    word = word_at(s, p);
  }
  if (!is_keyword(word, {"VALUES", "VALUE"})) return std::nullopt;
  p = gap(s, p + word.size());
  for (;;) {
    word = word_at(s, p);
    if (is_keyword(word, {"ROW"})) p = gap(s, p + word.size());
    if (p >= s.size() || s[p] != '(') break;
    std::vector<std::pair<std::size_t, std::size_t>> values;
    const std::size_t after = row_values(s, p, values);
    if (after == npos) return std::nullopt;
    out.rows.push_back(std::move(values));
    p = gap(s, after);
    if (p >= s.size() || s[p] != ',') break;
    p = gap(s, p + 1);
  }
  if (out.rows.empty()) return std::nullopt;
  return out;
}

std::vector<std::pair<std::size_t, std::size_t>> positional_credential_ranges(
    std::string_view statement, const PositionalInsert& insert,
    const std::optional<std::vector<std::string>>& columns) {
  TextRanges out;
  for (const auto& row : insert.rows) {
    for (std::size_t k = 0; k < row.size(); ++k) {
      if (columns && (k >= columns->size() || !credential_column_name((*columns)[k]))) continue;
      const auto [begin, end] = row[k];
      const std::string_view value = statement.substr(begin, end - begin);
      bool literal = false;
      for (const bool backslash : {false, true}) {
        for (const LiteralGroup& group : literal_groups(value, backslash)) {
          for (const auto& [from, to] : group.bodies) {
            literal = true;
            if (to > from) out.emplace_back(begin + from, begin + to);
          }
        }
      }
      if (literal) continue;
      std::size_t from = begin;
      std::size_t to = end;
      while (from < to && is_blank(statement[from])) ++from;
      while (to > from && is_blank(statement[to - 1])) --to;
      // A dollar-quoted value ($q$pw$q$), which the literal reading takes
      // for statement text.
      if (from < to && statement[from] == '$') {
        const std::size_t tag_end = statement.find('$', from + 1);
        if (tag_end != npos && tag_end < to) {
          const std::string_view tag = statement.substr(from, tag_end + 1 - from);
          if (to - from >= 2 * tag.size() && statement.substr(to - tag.size(), tag.size()) == tag) {
            if (to - tag.size() > tag_end + 1) out.emplace_back(tag_end + 1, to - tag.size());
            continue;
          }
        }
      }
      if (!columns) continue;
      // A bare number given as a credential (a PIN), or a hexadecimal
      // string (0x70…).
      std::string_view bare = statement.substr(from, to - from);
      if (bare.size() > 2 && bare[0] == '0' && (bare[1] == 'x' || bare[1] == 'X'))
        bare.remove_prefix(2);
      const bool hex = bare.size() < to - from;
      const auto plain = [&](char c) {
        const auto b = static_cast<unsigned char>(c);
        return sql_text::is_digit(b) || (hex && std::isxdigit(b) != 0);
      };
      if (!bare.empty() && std::all_of(bare.begin(), bare.end(), plain)) out.emplace_back(from, to);
    }
  }
  return merged_ranges(std::move(out));
}

std::string mask_positional_credentials(
    std::string_view statement,
    const std::function<std::optional<std::vector<std::string>>(const PositionalInsert&)>&
        columns_of,
    std::vector<std::string>& values) {
  const std::optional<PositionalInsert> insert = positional_insert(statement);
  if (!insert) return std::string(statement);
  const TextRanges ranges = positional_credential_ranges(statement, *insert, columns_of(*insert));
  for (const auto& [begin, end] : ranges) values.emplace_back(statement.substr(begin, end - begin));
  return with_ranges_masked(statement, ranges);
}

}  // namespace cv
