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

// The name at p, bare or quoted, parts joined by "." (blanks around it
// too: public . users); past it and its last part unquoted, or npos. The
// name as written, blanks around its dots left out, is appended to
// `written`.
std::size_t past_name(std::string_view s, std::size_t p, std::string& last,
                      std::string* written = nullptr) {
  for (;;) {
    if (p >= s.size()) return npos;
    const std::size_t begin = p;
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
    if (written != nullptr) written->append(s.substr(begin, p - begin));
    if (const std::size_t dot = gap(s, p); dot < s.size() && s[dot] == '.') {
      if (written != nullptr) *written += '.';
      p = gap(s, dot + 1);
      continue;
    }
    return p;
  }
}

bool is_keyword(std::string_view word, std::initializer_list<std::string_view> uppers) {
  return std::any_of(uppers.begin(), uppers.end(),
                     [&](std::string_view u) { return sql_text::iequals(word, u); });
}

// Past the quoted text, dollar-quoted body or comment at p, whose
// brackets and commas are none of the statement's; p where none starts
// there, npos where it does not close.
std::size_t past_opaque(std::string_view s, std::size_t p, Quoting quoting) {
  const char c = s[p];
  if (c == '\'' || c == '"' || c == '`') return past_quoted(s, p, quoting);
  if (c == '$' && (p == 0 || !is_name_char(s[p - 1]))) {
    if (const std::size_t after = past_dollar_quoted(s, p); after != p) return after;
  }
  if (is_blank(c)) return p;
  return gap(s, p);
}

// The values of the row whose "(" is at `open`, split at its own commas;
// past its ")", or npos when it does not close.
std::size_t row_values(std::string_view s, std::size_t open, Quoting quoting,
                       std::vector<std::pair<std::size_t, std::size_t>>& out) {
  std::size_t depth = 0;
  std::size_t begin = open + 1;
  for (std::size_t p = open + 1; p < s.size();) {
    const char c = s[p];
    if (const std::size_t after = past_opaque(s, p, quoting); after != p) {
      if (after == npos) return npos;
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

// Whether `text` is a number as written: signed (-5, + 5), with a fraction
// or an exponent (12.5, .5, 9.87e3), or hexadecimal (0x4e) or binary (0b1).
bool is_number(std::string_view text) {
  std::size_t k = 0;
  while (k < text.size() && (text[k] == '-' || text[k] == '+' || is_blank(text[k]))) ++k;
  const std::string_view number = text.substr(k);
  const auto digits = [](std::string_view part, auto&& is) {
    return !part.empty() && std::all_of(part.begin(), part.end(),
                                        [&](char c) { return is(static_cast<unsigned char>(c)); });
  };
  if (number.size() > 2 && number[0] == '0' &&
      (number[1] == 'x' || number[1] == 'X' || number[1] == 'b' || number[1] == 'B')) {
    if (k > 0) return false;
    const bool hex = number[1] == 'x' || number[1] == 'X';
    return digits(number.substr(2), [&](unsigned char c) {
      return hex ? std::isxdigit(c) != 0 : c == '0' || c == '1';
    });
  }
  const auto decimal = [](unsigned char c) { return sql_text::is_digit(c); };
  const std::size_t exponent = number.find_first_of("eE");
  const std::string_view mantissa = number.substr(0, exponent);
  const std::size_t point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  const std::string_view fraction = point == npos ? std::string_view() : mantissa.substr(point + 1);
  if (!(digits(whole, decimal) || (whole.empty() && digits(fraction, decimal)))) return false;
  if (!fraction.empty() && !digits(fraction, decimal)) return false;
  if (exponent == npos) return true;
  std::string_view power = number.substr(exponent + 1);
  if (!power.empty() && (power[0] == '-' || power[0] == '+')) power.remove_prefix(1);
  return digits(power, decimal);
}

// Past the parenthesised group at p, or npos where it does not close.
std::size_t past_group(std::string_view s, std::size_t p, Quoting quoting) {
  std::size_t depth = 0;
  for (; p < s.size();) {
    const char c = s[p];
    if (const std::size_t after = past_opaque(s, p, quoting); after != p) {
      if (after == npos) return npos;
      p = after;
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')' && --depth == 0) return p + 1;
    ++p;
  }
  return npos;
}

// Past `name [(list)] AS` at p (a prepared statement's, a WITH query's),
// or npos.
std::size_t past_named_as(std::string_view s, std::size_t p, Quoting quoting) {
  std::string name;
  p = past_name(s, p, name);
  if (p == npos) return npos;
  p = gap(s, p);
  if (p < s.size() && s[p] == '(') {
    p = past_group(s, p, quoting);
    if (p == npos) return npos;
    p = gap(s, p);
  }
  if (!is_keyword(word_at(s, p), {"AS"})) return npos;
  return gap(s, p + 2);
}

// Past what may stand before the INSERT itself and leaves its rows going
// to the table's columns: a WITH list, EXPLAIN with its options, and
// PREPARE name [(types)] AS; npos where one of them does not close.
std::size_t past_lead_in(std::string_view s, std::size_t p, Quoting quoting,
                         std::vector<std::pair<std::size_t, std::size_t>>& bodies) {
  for (int words = 0; words < 8 && p != npos; ++words) {
    const std::string_view word = word_at(s, p);
    if (is_keyword(word, {"EXPLAIN", "ANALYZE", "ANALYSE", "VERBOSE", "EXTENDED", "PARTITIONS"})) {
      p = gap(s, p + word.size());
      if (p < s.size() && s[p] == '(') {
        p = past_group(s, p, quoting);
        if (p == npos) return npos;
        p = gap(s, p);
      }
      // MariaDB's FORMAT=JSON.
      if (p != npos && is_keyword(word_at(s, p), {"FORMAT"})) {
        p = gap(s, p + 6);
        if (p < s.size() && s[p] == '=') p = gap(s, p + 1);
        p = gap(s, p + word_at(s, p).size());
      }
    } else if (is_keyword(word, {"PREPARE"})) {
      p = past_named_as(s, gap(s, p + word.size()), quoting);
    } else if (is_keyword(word, {"WITH"})) {
      p = gap(s, p + word.size());
      if (is_keyword(word_at(s, p), {"RECURSIVE"})) p = gap(s, p + 9);
      // Each query: name [(columns)] AS [[NOT] MATERIALIZED] (query).
      for (;;) {
        p = past_named_as(s, p, quoting);
        if (p == npos) return npos;
        if (is_keyword(word_at(s, p), {"NOT"})) p = gap(s, p + 3);
        if (is_keyword(word_at(s, p), {"MATERIALIZED"})) p = gap(s, p + 12);
        if (p >= s.size() || s[p] != '(') return npos;
        const std::size_t open = p;
        p = past_group(s, p, quoting);
        if (p == npos) return npos;
        bodies.emplace_back(open + 1, p - 1);
        p = gap(s, p);
        if (p >= s.size() || s[p] != ',') break;
        p = gap(s, p + 1);
      }
    } else {
      return p;
    }
  }
  return p;
}

// The items of the select list that starts at p, split at its own commas
// and ending at the clause that follows it (FROM, WHERE, ...) or the
// statement's end; npos where a group does not close.
std::size_t select_list(std::string_view s, std::size_t p, Quoting quoting,
                        std::vector<std::pair<std::size_t, std::size_t>>& out) {
  if (is_keyword(word_at(s, p), {"ALL", "DISTINCT"})) p = gap(s, p + word_at(s, p).size());
  std::size_t begin = p;
  while (p < s.size()) {
    const char c = s[p];
    if (c == '(' || c == '[') {
      const std::size_t after = c == '(' ? past_group(s, p, quoting) : s.find(']', p);
      if (after == npos) return npos;
      p = c == '(' ? after : after + 1;
      continue;
    }
    if (const std::size_t after = past_opaque(s, p, quoting); after != p) {
      if (after == npos) return npos;
      p = after;
      continue;
    }
    if (c == ',' || c == ';' || c == ')') {
      out.emplace_back(begin, p);
      if (c != ',') return p;
      begin = p + 1;
    } else if (is_name_start(c) && (p == 0 || !is_name_char(s[p - 1]))) {
      const std::string_view word = word_at(s, p);
      if (is_keyword(word, {"FROM", "WHERE", "GROUP", "HAVING", "ORDER", "LIMIT", "UNION",
                            "INTERSECT", "EXCEPT", "MINUS", "WINDOW", "INTO", "FOR", "ON",
                            "RETURNING", "OFFSET", "FETCH", "LOCK"})) {
        out.emplace_back(begin, p);
        return p;
      }
      p += word.size();
      continue;
    }
    ++p;
  }
  out.emplace_back(begin, p);
  return p;
}

// Past UNION, INTERSECT, EXCEPT or MINUS [ALL | DISTINCT] and the brackets
// after it, from the clauses that follow a select list at p; npos where
// none comes before the statement's end.
std::size_t next_branch(std::string_view s, std::size_t p, Quoting quoting) {
  while (p < s.size()) {
    const char c = s[p];
    if (const std::size_t after = past_opaque(s, p, quoting); after != p) {
      if (after == npos) return npos;
      p = after;
    } else if (c == '(') {
      p = past_group(s, p, quoting);
    } else if (c == ')' || c == ';') {
      return npos;
    } else if (is_name_start(c) && (p == 0 || !is_name_char(s[p - 1]))) {
      const std::string_view word = word_at(s, p);
      p += word.size();
      if (!is_keyword(word, {"UNION", "INTERSECT", "EXCEPT", "MINUS"})) continue;
      p = gap(s, p);
      if (is_keyword(word_at(s, p), {"ALL", "DISTINCT"})) p = gap(s, p + word_at(s, p).size());
      while (p < s.size() && s[p] == '(') p = gap(s, p + 1);
      return p;
    } else {
      ++p;
    }
  }
  return npos;
}

// The positional rows of `s` read by `quoting`; the bodies of the WITH
// queries before any statement appended to `bodies`.
// With `listed`, an INSERT with a column list is read too, its columns'
// names (quotes left out) put there.
std::optional<PositionalInsert> read_insert(
    std::string_view s, Quoting quoting, std::vector<std::pair<std::size_t, std::size_t>>& bodies,
    std::vector<std::string>* listed = nullptr) {
  std::size_t p = past_lead_in(s, gap(s, 0), quoting, bodies);
  if (p == npos) return std::nullopt;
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
  out.quoting = quoting;
  const std::size_t table_end = past_name(s, p, out.name, &out.table);
  if (table_end == npos || out.name.empty()) return std::nullopt;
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
  // PostgreSQL's OVERRIDING {USER | SYSTEM} VALUE.
  if (is_keyword(word, {"OVERRIDING"})) {
    p = gap(s, p + word.size());
    if (!is_keyword(word_at(s, p), {"USER", "SYSTEM"})) return std::nullopt;
    p = gap(s, p + word_at(s, p).size());
    if (!is_keyword(word_at(s, p), {"VALUE"})) return std::nullopt;
    p = gap(s, p + 5);
    word = word_at(s, p);
  }
  if (listed != nullptr && p < s.size() && s[p] == '(' &&
      !is_keyword(word_at(s, gap(s, p + 1)), {"SELECT"})) {
    std::vector<std::pair<std::size_t, std::size_t>> names;
    const std::size_t after = row_values(s, p, quoting, names);
    if (after == npos) return std::nullopt;
    for (const auto& [begin, end] : names) {
      std::string name;
      if (past_name(s, gap(s, begin), name) == npos) return std::nullopt;
      listed->push_back(std::move(name));
    }
    p = gap(s, after);
    word = word_at(s, p);
  }
  // A query's select list goes to the columns in order as a row does.
  for (std::size_t open = p; open < s.size() && s[open] == '(';) {
    const std::size_t inner = gap(s, open + 1);
    if (!is_keyword(word_at(s, inner), {"SELECT"})) break;
    p = inner;
    word = word_at(s, p);
    open = p;
  }
  // MariaDB's INSERT ... WITH ... SELECT: which of its literals the rows
  // take cannot be told.
  if (is_keyword(word, {"WITH"})) {
    out.rest = p;
    out.unread = true;
    return out;
  }
  if (is_keyword(word, {"SELECT"})) {
    out.rest = p;
    // Each branch of a UNION (INTERSECT, EXCEPT) is a row of its own.
    for (;;) {
      std::vector<std::pair<std::size_t, std::size_t>> values;
      p = select_list(s, gap(s, p + word.size()), quoting, values);
      if (p == npos || values.empty()) return std::nullopt;
      // A star takes its values from what the query reads (a derived
      // table, a WITH query): their places are not the list's.
      for (const auto& [begin, end] : values) {
        std::string_view item = s.substr(begin, end - begin);
        while (!item.empty() && is_blank(item.back())) item.remove_suffix(1);
        if (item.ends_with('*')) out.unread = true;
      }
      out.rows.push_back(std::move(values));
      // A branch in brackets ends at its own ")": (SELECT ...) UNION (SELECT ...).
      while (p < s.size() && (s[p] == ')' || is_blank(s[p]))) ++p;
      p = next_branch(s, p, quoting);
      if (p == npos) return out;
      word = word_at(s, p);
      if (!is_keyword(word, {"SELECT"})) {
        out.unread = true;
        return out;
      }
    }
  }
  if (!is_keyword(word, {"VALUES", "VALUE"})) return std::nullopt;
  p = gap(s, p + word.size());
  for (;;) {
    word = word_at(s, p);
    if (is_keyword(word, {"ROW"})) p = gap(s, p + word.size());
    if (p >= s.size() || s[p] != '(') break;
    std::vector<std::pair<std::size_t, std::size_t>> values;
    const std::size_t after = row_values(s, p, quoting, values);
    if (after == npos) return std::nullopt;
    out.rows.push_back(std::move(values));
    p = gap(s, after);
    if (p >= s.size() || s[p] != ',') break;
    p = gap(s, p + 1);
  }
  if (out.rows.empty()) return std::nullopt;
  return out;
}

// The bodies of the literals in [begin, end) of `s`, read by `quoting`,
// appended to `out`; whether there was any.
bool literal_bodies_in(std::string_view s, std::size_t begin, std::size_t end, Quoting quoting,
                       TextRanges& out) {
  bool literal = false;
  const std::string_view value = s.substr(begin, end - begin);
  for (const bool backslash : {false, true}) {
    if ((quoting == Quoting::standard && backslash) ||
        (quoting == Quoting::backslash && !backslash)) {
      continue;
    }
    for (const LiteralGroup& group : literal_groups(value, backslash)) {
      for (const auto& [from, to] : group.bodies) {
        literal = true;
        if (to > from) out.emplace_back(begin + from, begin + to);
      }
    }
  }
  return literal;
}

// The hexadecimal and binary strings (0x4e, 0b01) in [from, to) of `s`
// outside its literals, appended to `out`.
void hex_numbers(std::string_view s, std::size_t from, std::size_t to, TextRanges& out) {
  for (std::size_t p = from; p < to;) {
    const char c = s[p];
    if (const std::size_t after = past_opaque(s, p, Quoting::either); after != p) {
      p = after == npos ? to : after;
    } else if (is_name_char(c) && (p == 0 || !is_name_char(s[p - 1]))) {
      const std::string_view word = word_at(s.substr(0, to), p);
      if (word.size() > 2 && word[0] == '0' && std::string_view("xXbB").find(word[1]) != npos &&
          is_number(word)) {
        out.emplace_back(p, p + word.size());
      }
      p += word.size();
    } else {
      ++p;
    }
  }
}

}  // namespace

std::optional<PositionalInsert> positional_insert(std::string_view statement, Quoting quoting) {
  std::vector<std::pair<std::size_t, std::size_t>> bodies;
  if (quoting != Quoting::either) return read_insert(statement, quoting, bodies);
  if (auto insert = read_insert(statement, Quoting::standard, bodies)) return insert;
  return read_insert(executable_comments_opened(statement), Quoting::backslash, bodies);
}

std::vector<std::pair<std::size_t, std::size_t>> positional_credential_ranges(
    std::string_view statement, const PositionalInsert& insert,
    const std::optional<std::vector<std::string>>& columns) {
  TextRanges out;
  const auto literal_bodies = [&](std::size_t begin, std::size_t end) {
    return literal_bodies_in(statement, begin, end, insert.quoting, out);
  };
  if (insert.unread &&
      (!columns || std::any_of(columns->begin(), columns->end(), [](const std::string& column) {
        return credential_column_name(column);
      }))) {
    literal_bodies(insert.rest, statement.size());
    hex_numbers(statement, insert.rest, statement.size(), out);
    return merged_ranges(std::move(out));
  }
  for (const auto& row : insert.rows) {
    for (std::size_t k = 0; k < row.size(); ++k) {
      if (columns && (k >= columns->size() || !credential_column_name((*columns)[k]))) continue;
      const auto [begin, end] = row[k];
      if (literal_bodies(begin, end)) continue;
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
      // A bare number given as a credential (a PIN), signed or not, or a
      // hexadecimal string (0x70…); a hexadecimal string inside a call
      // spells text too (CAST(0x70… AS CHAR)).
      if (is_number(statement.substr(from, to - from))) {
        out.emplace_back(from, to);
      } else {
        hex_numbers(statement, from, to, out);
      }
    }
  }
  return merged_ranges(std::move(out));
}

namespace {

// The ranges to mask in `text` read by `quoting`: its positional INSERT's,
// or those of the INSERTs its WITH queries hold (a data-modifying WITH);
// whether any INSERT by position was read.
bool collect_ranges(
    std::string_view text, Quoting quoting,
    const std::function<std::optional<std::vector<std::string>>(const PositionalInsert&)>&
        columns_of,
    std::size_t offset, TextRanges& out, int depth) {
  std::vector<std::pair<std::size_t, std::size_t>> bodies;
  if (const std::optional<PositionalInsert> insert = read_insert(text, quoting, bodies)) {
    for (const auto& [begin, end] :
         positional_credential_ranges(text, *insert, columns_of(*insert)))
      out.emplace_back(offset + begin, offset + end);
    return true;
  }
  bool found = false;
  if (depth < 8) {
    for (const auto& [begin, end] : bodies) {
      found = collect_ranges(text.substr(begin, end - begin), quoting, columns_of, offset + begin,
                             out, depth + 1) ||
              found;
    }
  }
  return found;
}

}  // namespace

std::string mask_positional_credentials(
    std::string_view statement,
    const std::function<std::optional<std::vector<std::string>>(const PositionalInsert&)>&
        columns_of,
    std::vector<std::string>& values) {
  // The dialect's quoting is not known here (nor a MariaDB session's
  // NO_BACKSLASH_ESCAPES): what either reading puts in a credential's place
  // is masked.
  TextRanges ranges;
  bool found = collect_ranges(statement, Quoting::standard, columns_of, 0, ranges, 0);
  found = collect_ranges(executable_comments_opened(statement), Quoting::backslash, columns_of, 0,
                         ranges, 0) ||
          found;
  if (!found) return std::string(statement);
  ranges = merged_ranges(std::move(ranges));
  for (const auto& [begin, end] : ranges) values.emplace_back(statement.substr(begin, end - begin));
  return with_ranges_masked(statement, ranges);
}

std::optional<PreparedRun> prepared_run(std::string_view s) {
  std::size_t p = gap(s, 0);
  if (!is_keyword(word_at(s, p), {"EXECUTE"})) return std::nullopt;
  p = gap(s, p + 7);
  PreparedRun out;
  const std::size_t after = past_name(s, p, out.name);
  if (after == npos || out.name.empty() || is_keyword(out.name, {"IMMEDIATE"})) return std::nullopt;
  p = gap(s, after);
  if (p < s.size() && s[p] == '(') {
    if (row_values(s, p, Quoting::either, out.arguments) == npos) return std::nullopt;
  } else if (is_keyword(word_at(s, p), {"USING"})) {
    // The arguments run to the statement's end, split at their own commas.
    const std::string closed = std::string(s) + ")";
    if (row_values(closed, p + 4, Quoting::either, out.arguments) == npos) return std::nullopt;
    for (auto& [begin, end] : out.arguments) end = std::min(end, s.size());
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> prepared_as(std::string_view s) {
  std::size_t p = gap(s, 0);
  if (!is_keyword(word_at(s, p), {"PREPARE"})) return std::nullopt;
  p = gap(s, p + 7);
  std::string name;
  if (past_name(s, p, name) == npos || name.empty()) return std::nullopt;
  const std::size_t body = past_named_as(s, p, Quoting::standard);
  if (body == npos) return std::nullopt;
  return std::pair(std::move(name), std::string(s.substr(body)));
}

std::string mask_prepared_arguments(
    std::string_view statement, const PreparedRun& run, const std::optional<std::string>& text,
    const std::function<std::optional<std::vector<std::string>>(const PositionalInsert&)>&
        columns_of,
    std::vector<std::string>& values) {
  std::vector<bool> secret(run.arguments.size(), !text.has_value());
  if (text) {
    for (const Quoting quoting : {Quoting::standard, Quoting::backslash}) {
      const std::string read =
          quoting == Quoting::backslash ? executable_comments_opened(*text) : *text;
      std::vector<std::pair<std::size_t, std::size_t>> bodies;
      std::vector<std::string> listed;
      const std::optional<PositionalInsert> insert = read_insert(read, quoting, bodies, &listed);
      if (!insert) continue;
      // The columns it lists take the values in order; only a positional
      // one's are the table's.
      const std::optional<std::vector<std::string>> columns =
          listed.empty() ? columns_of(*insert) : std::optional(listed);
      // Each ? is the next argument, each $n the n-th.
      std::size_t question = 0;
      for (const auto& row : insert->rows) {
        for (std::size_t k = 0; k < row.size(); ++k) {
          std::string_view value =
              std::string_view(read).substr(row[k].first, row[k].second - row[k].first);
          while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
          while (!value.empty() && is_blank(value.back())) value.remove_suffix(1);
          std::size_t argument = npos;
          if (value == "?") {
            argument = question++;
          } else if (value.size() > 1 && value[0] == '$' &&
                     std::all_of(value.begin() + 1, value.end(), [](char c) {
                       return sql_text::is_digit(static_cast<unsigned char>(c));
                     })) {
            argument = static_cast<std::size_t>(std::stoul(std::string(value.substr(1, 6)))) - 1;
          }
          const bool credential = !columns || insert->unread ||
                                  (k < columns->size() && credential_column_name((*columns)[k]));
          if (argument < secret.size() && credential) secret[argument] = true;
        }
      }
    }
  }
  TextRanges ranges;
  for (std::size_t k = 0; k < run.arguments.size(); ++k) {
    if (!secret[k]) continue;
    auto [from, to] = run.arguments[k];
    const bool literal = literal_bodies_in(statement, from, to, Quoting::either, ranges);
    if (literal) continue;
    while (from < to && is_blank(statement[from])) ++from;
    while (to > from && is_blank(statement[to - 1])) --to;
    if (is_number(statement.substr(from, to - from))) ranges.emplace_back(from, to);
  }
  ranges = merged_ranges(std::move(ranges));
  for (const auto& [begin, end] : ranges) values.emplace_back(statement.substr(begin, end - begin));
  return with_ranges_masked(statement, ranges);
}

}  // namespace cv
