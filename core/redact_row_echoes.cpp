#include "core/redact_row_echoes.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>

#include "core/engine/records.hpp"
#include "core/error.hpp"
#include "core/redact.hpp"
#include "core/redact_copied_places.hpp"
#include "core/redact_literals.hpp"
#include "core/redact_statements.hpp"
#include "core/sql/classify.hpp"
#include "core/sql/statement_utils.hpp"
#include "core/sql/token_helpers.hpp"
#include "core/sql/tokenizer.hpp"
#include "core/text.hpp"

namespace cv {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool is_name_char(char c) {
  const auto b = static_cast<unsigned char>(c);
  return sql_text::is_letter(b) || sql_text::is_digit(b) || c == '_' || b >= 0x80;
}

std::size_t line_end(std::string_view text, std::size_t from) {
  const std::size_t end = text.find('\n', from);
  return end == npos ? text.size() : end;
}

// Whether a column as an echo names it (a name, "a quoted name", an
// expression of an index: lower(password::text)) holds a credential.
bool names_credential(std::string_view column) {
  column = sql_text::trim_spaces(column);
  if (column.size() >= 2 && (column.front() == '"' || column.front() == '`') &&
      column.back() == column.front()) {
    return credential_column_name(column.substr(1, column.size() - 2));
  }
  for (std::size_t i = 0; i < column.size();) {
    if (!is_name_char(column[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < column.size() && is_name_char(column[end])) ++end;
    if (credential_column_name(column.substr(i, end - i))) return true;
    i = end;
  }
  return false;
}

// The columns of a key as an echo lists them, split at the commas outside
// brackets and quotes.
std::vector<std::string_view> listed_columns(std::string_view list) {
  std::vector<std::string_view> out;
  int depth = 0;
  char quote = 0;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const char c = list[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '`') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == ',' && depth == 0) {
      out.push_back(list.substr(begin, i - begin));
      begin = i + 1;
    }
  }
  out.push_back(list.substr(begin));
  return out;
}

// A name as the statement spells it, its quotes taken off.
std::string unquoted_name(std::string_view name) {
  if (name.size() < 2 || (name.front() != '"' && name.front() != '`') ||
      name.back() != name.front()) {
    return std::string(name);
  }
  const char quote = name.front();
  std::string out;
  for (std::size_t i = 1; i + 1 < name.size(); ++i) {
    out += name[i];
    if (name[i] == quote && name[i + 1] == quote) ++i;
  }
  return out;
}

// Whether a key's column holds a credential: by its name, or as one of
// `tables` generated from a credential.
bool column_holds_credential(std::string_view column, std::span<const EchoedTable> tables) {
  if (names_credential(column)) return true;
  const std::string bare = unquoted_name(sql_text::trim_spaces(column));
  return std::any_of(tables.begin(), tables.end(), [&](const EchoedTable& table) {
    return std::find(table.derived.begin(), table.derived.end(), bare) != table.derived.end();
  });
}

// For each column of an echo's list, whether it holds a credential.
std::vector<bool> credential_places(std::string_view list, std::span<const EchoedTable> tables) {
  std::vector<bool> out;
  for (std::string_view column : listed_columns(list)) {
    out.push_back(column_holds_credential(column, tables));
  }
  return out;
}

// `values` split at each `separator`: the server joins a key's or a row's
// values so without quoting them, so a value that holds the separator
// yields more pieces than there are columns.
TextRanges split_values(std::size_t offset, std::string_view values, std::string_view separator) {
  TextRanges out;
  std::size_t begin = 0;
  for (std::size_t at = values.find(separator); at != npos; at = values.find(separator, begin)) {
    out.emplace_back(offset + begin, offset + at);
    begin = at + separator.size();
  }
  out.emplace_back(offset + begin, offset + values.size());
  return out;
}

// The ranges to mask of `values` at [begin, end): the pieces at the places
// `secret` marks where they are as many as the columns, else all of it,
// since which piece is whose cannot be told.
void mask_pieces(std::string_view text, std::size_t begin, std::size_t end,
                 std::string_view separator, const std::vector<bool>& secret, TextRanges& out) {
  if (std::none_of(secret.begin(), secret.end(), [](bool s) { return s; }) || end <= begin) return;
  const TextRanges pieces = split_values(begin, text.substr(begin, end - begin), separator);
  if (pieces.size() != secret.size()) {
    out.emplace_back(begin, end);
    return;
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (secret[i] && pieces[i].second > pieces[i].first) out.push_back(pieces[i]);
  }
}

// Where the values of a PostgreSQL key echo that start at `begin` end: before
// the words after them, the last such (a value may hold them too, and line
// feeds); before the key it conflicts with; else at the last ")".
std::size_t key_values_end(std::string_view text, std::size_t begin) {
  std::size_t end = npos;
  for (std::string_view tail : {") already exists", ") is not present", ") is still referenced"}) {
    const std::size_t at = text.rfind(tail);
    if (at != npos && at >= begin && (end == npos || at > end)) end = at;
  }
  if (end != npos) return end;
  if (const std::size_t at = text.find(") conflicts with ", begin); at != npos) return at;
  if (const std::size_t at = text.rfind(')'); at != npos && at >= begin) return at;
  return text.size();
}

// Where a statement may have copied a credential into any place of a row
// or key: each of `columns` (an echo's list, empty for a whole row's of
// `count` places) that the statement, an INSERT, may have given a value it
// read (copied_places); every one for any other statement.
std::vector<bool> copied_into(std::string_view statement, std::string_view columns,
                              std::size_t count, std::span<const EchoedTable> tables,
                              std::string_view relation = {}) {
  if (statement.empty()) return {true};
  std::vector<std::string> places(count);
  if (!columns.empty()) {
    places.clear();
    for (std::string_view column : listed_columns(columns))
      places.push_back(unquoted_name(sql_text::trim_spaces(column)));
  }
  std::vector<bool> copied = copied_places(statement, places, tables, relation);
  // None told apart: the values are masked as one, as many as they are.
  if (std::all_of(copied.begin(), copied.end(), [](bool place) { return place; })) return {true};
  return copied;
}

class WrittenText;
std::vector<bool> shown_written(std::string_view text, std::size_t begin, std::size_t end,
                                std::size_t count, std::vector<bool> secret,
                                const WrittenText* written);

// PostgreSQL's (columns)=(values) after "Key", "key" or "contains"
// (a partition key's failing row); also (columns) = (values) of a row whose
// columns the user may only partly read. Where `copies`, every value that
// `statement` may have copied (copied_into) but those `written` wrote.
void key_echoes_after(std::string_view text, std::string_view sign,
                      std::span<const EchoedTable> tables, bool copies, TextRanges& out,
                      std::string_view statement, const WrittenText* written) {
  for (std::size_t at = text.find(sign); at != npos; at = text.find(sign, at + 1)) {
    int depth = 0;
    std::size_t open = npos;
    for (std::size_t i = at; i-- > 0;) {
      if (text[i] == ')') ++depth;
      if (text[i] == '(') {
        if (depth == 0) {
          open = i;
          break;
        }
        --depth;
      }
    }
    if (open == npos) continue;
    const std::string_view before = sql_text::trim_spaces(text.substr(0, open));
    const std::string word = sql_text::ascii_upper(
        before.substr(before.size() - std::min<std::size_t>(8, before.size())));
    if (!word.ends_with("KEY") && !word.ends_with("CONTAINS")) continue;
    const std::string_view columns = text.substr(open + 1, at - open - 1);
    const std::size_t begin = at + sign.size();
    const std::size_t end = key_values_end(text, begin);
    const std::vector<bool> secret =
        copies ? shown_written(text, begin, end, listed_columns(columns).size(),
                               copied_into(statement, columns, 0, tables), written)
               : credential_places(columns, tables);
    mask_pieces(text, begin, end, ", ", secret, out);
    at = std::max(at, end == 0 ? 0 : end - 1);
  }
}

void key_echoes(std::string_view text, std::span<const EchoedTable> tables, bool copies,
                TextRanges& out, std::string_view statement, const WrittenText* written = nullptr) {
  // A partition key's row puts blanks around its "=".
  for (std::string_view sign : {")=(", ") = ("}) {
    key_echoes_after(text, sign, tables, copies, out, statement, written);
  }
}

// The tables a whole row of `relation` may be a row of: those named so, or
// all of `tables` where the echo names none.
std::vector<const EchoedTable*> tables_named(std::span<const EchoedTable> tables,
                                             std::string_view relation) {
  std::vector<const EchoedTable*> out;
  for (const EchoedTable& table : tables) {
    if (relation.empty() || table.name == relation) out.push_back(&table);
  }
  return out;
}

// PostgreSQL's Failing row contains (values): each value of a credential
// column, by its place among the table's columns; where `copies`, each
// that `statement` may have copied (copied_into) but those `written` wrote.
void row_echoes(std::string_view text, std::span<const EchoedTable> tables,
                std::string_view relation, bool copies, TextRanges& out, std::string_view statement,
                const WrittenText* written) {
  constexpr std::string_view kRow = "Failing row contains (";
  for (std::size_t at = text.find(kRow); at != npos; at = text.find(kRow, at + 1)) {
    const std::size_t begin = at + kRow.size();
    // A value may hold line feeds: the row ends at the text's last ")".
    const std::size_t stop = text.size();
    // The partly readable form names its columns.
    if (const std::size_t names_end = text.find(") = (", begin); names_end != npos) {
      const std::string_view names = text.substr(begin, names_end - begin);
      const std::size_t values = names_end + 5;
      const std::size_t close = text.rfind(')');
      const std::size_t last = close != npos && close >= values ? close : stop;
      const std::vector<bool> secret =
          copies ? shown_written(text, values, last, listed_columns(names).size(), {true}, written)
                 : credential_places(names, tables);
      mask_pieces(text, values, last, ", ", secret, out);
      continue;
    }
    const std::size_t close = text.rfind(')');
    const std::size_t end = close != npos && close >= begin ? close : stop;
    if (end <= begin) continue;
    const std::size_t count = split_values(begin, text.substr(begin, end - begin), ", ").size();
    if (copies) {
      mask_pieces(text, begin, end, ", ",
                  shown_written(text, begin, end, count,
                                copied_into(statement, {}, count, tables, relation), written),
                  out);
      continue;
    }
    std::vector<bool> secret(count, false);
    bool known = false;
    for (const EchoedTable* table : tables_named(tables, relation)) {
      if (table->columns.size() != count) continue;
      known = true;
      for (std::size_t i = 0; i < count; ++i)
        secret[i] = secret[i] || column_holds_credential(table->columns[i], {table, 1});
    }
    if (!known) {
      out.emplace_back(begin, end);
      continue;
    }
    mask_pieces(text, begin, end, ", ", secret, out);
  }
}

// The name of a key or column as MariaDB quotes it ('k', `db`.`t`.`c`,
// 't.k' of MySQL): its last part.
std::string_view last_name_part(std::string_view name) {
  name = sql_text::trim_spaces(name);
  while (!name.empty() && (name.back() == '\'' || name.back() == '`')) name.remove_suffix(1);
  const std::size_t quote = name.find_last_of("`'.");
  return quote == npos ? name : name.substr(quote + 1);
}

// Each value MariaDB quotes after `opening` up to `closing`, the last such
// (the value may hold it, and line feeds): visit(begin, end, the name after
// it to the line's end).
template <class Visit>
void each_named_value(std::string_view text, std::string_view opening, std::string_view closing,
                      Visit visit) {
  for (std::size_t at = text.find(opening); at != npos; at = text.find(opening, at + 1)) {
    const std::size_t begin = at + opening.size();
    const std::size_t end = text.rfind(closing);
    if (end == npos || end < begin) continue;
    const std::size_t name = end + closing.size();
    visit(begin, end, text.substr(name, line_end(text, name) - name));
    at = end;
  }
}

// MariaDB's Duplicate entry 'values' for key 'name': the key's values joined
// by "-", masked where the key's name or its columns name a credential, and
// whole where `all_keys` and no table has the key, or where `copies`.
void duplicate_echoes(std::string_view text, std::span<const EchoedTable> tables, bool all_keys,
                      bool copies, TextRanges& out) {
  each_named_value(text, "Duplicate entry '", "' for key ",
                   [&](std::size_t begin, std::size_t end, std::string_view key) {
                     const std::string_view name = last_name_part(key);
                     std::vector<bool> secret;
                     bool named = copies || credential_column_name(name);
                     const auto has_key = [&](const EchoedTable& table) {
                       return std::any_of(table.keys.begin(), table.keys.end(),
                                          [&](const auto& k) { return k.first == name; });
                     };
                     if (all_keys && std::none_of(tables.begin(), tables.end(), has_key)) {
                       named = true;
                     }
                     for (const EchoedTable& table : tables) {
                       for (const auto& [key_name, columns] : table.keys) {
                         if (key_name != name) continue;
                         std::vector<bool> own;
                         for (const std::string& column : columns)
                           own.push_back(column_holds_credential(column, {&table, 1}));
                         // Two tables' keys of one name but other columns: masked whole.
                         if (!secret.empty() && secret != own) named = true;
                         secret = std::move(own);
                       }
                     }
                     if (named) {
                       out.emplace_back(begin, end);
                     } else {
                       mask_pieces(text, begin, end, "-", secret, out);
                     }
                   });
}

// MariaDB's Incorrect … value: 'v' for column `db`.`t`.`c` at row n.
void column_value_echoes(std::string_view text, TextRanges& out) {
  each_named_value(text, "value: '", "' for column ",
                   [&](std::size_t begin, std::size_t end, std::string_view name) {
                     if (const std::size_t row = name.rfind(" at row "); row != npos)
                       name = name.substr(0, row);
                     if (credential_column_name(last_name_part(name))) out.emplace_back(begin, end);
                   });
}

// The end of a value quoted after `begin` that runs to the text's last
// `quote` (the value may hold the quote, and line feeds); npos where none.
std::size_t quoted_to_last(std::string_view text, std::size_t begin, char quote) {
  const std::size_t end = text.rfind(quote);
  return end == npos || end < begin ? npos : end;
}

// The value a refused conversion quotes, whatever its column: PostgreSQL's
// invalid input syntax for type integer: "v", invalid input value for enum
// e: "v", date/time field value out of range: "v", value "v" is out of
// range for type integer; MariaDB's Incorrect integer value: 'v' for column
// …, Truncated incorrect DOUBLE value: 'v'.
void cast_echoes(std::string_view text, TextRanges& out) {
  for (std::string_view opening :
       {"invalid input syntax for type ", "invalid input value for enum ",
        "date/time field value out of range"}) {
    for (std::size_t at = text.find(opening); at != npos; at = text.find(opening, at + 1)) {
      const std::size_t colon = text.find(": \"", at + opening.size());
      if (colon == npos) continue;
      const std::size_t begin = colon + 3;
      if (const std::size_t end = quoted_to_last(text, begin, '"'); end != npos) {
        out.emplace_back(begin, end);
      }
    }
  }
  constexpr std::string_view kRange = "\" is out of range for type ";
  for (std::size_t at = text.find("value \""); at != npos; at = text.find("value \"", at + 1)) {
    const std::size_t begin = at + 7;
    const std::size_t end = text.rfind(kRange);
    if (end != npos && end >= begin) out.emplace_back(begin, end);
  }
  for (std::size_t at = text.find("value: '"); at != npos; at = text.find("value: '", at + 1)) {
    const std::size_t begin = at + 8;
    std::size_t end = text.rfind("' for column ");
    if (end == npos || end < begin) end = quoted_to_last(text, begin, '\'');
    if (end != npos) out.emplace_back(begin, end);
  }
}

// What a statement wrote that a refusal of it may quote back: its names,
// its text, and the values of its literals once its secrets are masked (a
// secret it holds is masked in the refusal by its own rule, also where the
// server folds its case), all upper-cased, as PostgreSQL folds a name.
class WrittenText {
 public:
  WrittenText(std::string_view statement, Flavor flavor)
      : text_(sql_text::ascii_upper(statement)),
        masked_(sql_text::ascii_upper(mask_typed_statement_secrets(statement))) {
    for (const Token& token : tokenize_sql(text_, flavor)) {
      if (!is_significant(token)) continue;
      starts_.push_back(token.start);
      ends_.push_back(token.end);
      const std::string_view text = token_text(text_, token);
      if (token.kind == TokenKind::word) names_.emplace_back(text);
      if (token.kind == TokenKind::quoted_ident) names_.push_back(unquoted_name(text));
    }
    for (const Token& token : tokenize_sql(masked_, flavor)) {
      if (token.kind != TokenKind::string_lit) continue;
      if (std::optional<std::string> value = string_content(token_text(masked_, token), flavor)) {
        literals_.push_back(*value);
        add_names_run(*value, flavor, 1);
      }
    }
    std::sort(ends_.begin(), ends_.end());
  }

  // Whether the statement wrote `value`: one of its names or literals; a
  // qualified name (s.t, db.t.c) whose parts after the first are its names,
  // the first being where the server found them; or a stretch of its text
  // from a token on (a syntax error's near '…'), to a token's end or cut
  // off by the server.
  bool wrote(std::string_view value) const {
    constexpr std::size_t kCutStretch = 60;
    const std::string wanted = sql_text::ascii_upper(value);
    if (wanted.empty() || has(names_, wanted) || wrote_literal(value)) return true;
    if (const std::size_t dot = wanted.find('.'); dot != npos) {
      bool named = true;
      for (std::size_t begin = dot + 1; named;) {
        const std::size_t end = std::min(wanted.find('.', begin), wanted.size());
        named = has(names_, wanted.substr(begin, end - begin));
        if (end == wanted.size()) break;
        begin = end + 1;
      }
      if (named) return true;
    }
    for (std::size_t start : starts_) {
      if (text_.compare(start, wanted.size(), wanted) != 0) continue;
      const std::size_t end = start + wanted.size();
      if (wanted.size() >= kCutStretch || std::binary_search(ends_.begin(), ends_.end(), end)) {
        return true;
      }
    }
    return false;
  }

  // Whether `value` is one of the statement's literals as its secrets are
  // masked: a value a conversion refused that the user typed (SELECT
  // 'abc'::int).
  bool wrote_literal(std::string_view value) const {
    return has(literals_, sql_text::ascii_upper(value));
  }

  // Whether `stretch` is a piece of the statement's text as written or as
  // its secrets are masked (a refusal is masked so before it gets here): a
  // syntax error quotes the text from where it stopped reading, inside a
  // literal where PREPARE runs one.
  bool holds(std::string_view stretch) const {
    const std::string wanted = sql_text::ascii_upper(stretch);
    return text_.find(wanted) != npos || masked_.find(wanted) != npos;
  }

 private:
  // The names of a text the statement runs as SQL of its own (a body, what
  // EXECUTE is handed), read with its secrets masked, so that a refusal
  // naming them (role "u" does not exist) keeps its words.
  void add_names_run(std::string_view code, Flavor flavor, int depth) {
    constexpr int kDeepest = 3;
    for (const Token& token : tokenize_sql(code, flavor)) {
      const std::string_view text = token_text(code, token);
      if (token.kind == TokenKind::word) names_.emplace_back(text);
      if (token.kind == TokenKind::quoted_ident) names_.push_back(unquoted_name(text));
      if (token.kind != TokenKind::string_lit || depth == kDeepest) continue;
      if (std::optional<std::string> value = string_content(text, flavor)) {
        add_names_run(*value, flavor, depth + 1);
      }
    }
  }

  static bool has(const std::vector<std::string>& list, std::string_view wanted) {
    return std::find(list.begin(), list.end(), wanted) != list.end();
  }

  std::string text_;
  std::string masked_;
  std::vector<std::string> names_;
  std::vector<std::string> literals_;
  std::vector<std::size_t> starts_;
  std::vector<std::size_t> ends_;
};

// `secret` (one place for all, or one for each of the `count` values of a
// row at [begin, end)) with the values `written` wrote as literals left
// out: a role's name the statement compared with, a constant it wrote.
// One that has a verifier's shape stays masked, however it came there.
std::vector<bool> shown_written(std::string_view text, std::size_t begin, std::size_t end,
                                std::size_t count, std::vector<bool> secret,
                                const WrittenText* written) {
  if (written == nullptr || count == 0) return secret;
  const TextRanges pieces = split_values(begin, text.substr(begin, end - begin), ", ");
  std::vector<bool> places = secret;
  if (places.size() == 1) places.assign(count, places.front());
  if (pieces.size() != count || places.size() != count) return secret;
  bool shown = false;
  for (std::size_t i = 0; i < count; ++i) {
    if (!places[i]) continue;
    std::string value(text.substr(pieces[i].first, pieces[i].second - pieces[i].first));
    // A row's value with a blank, a comma or a quote is quoted, its quotes
    // and backslashes doubled.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      std::string bare;
      for (std::size_t k = 1; k + 1 < value.size(); ++k) {
        if ((value[k] == '"' || value[k] == '\\') && k + 2 < value.size() &&
            value[k + 1] == value[k])
          ++k;
        bare += value[k];
      }
      value = std::move(bare);
    }
    if (written->wrote_literal(value) && mask_postgres_verifiers(value) == value) {
      places[i] = false;
      shown = true;
    }
  }
  // None written: the values stay masked as one, as many as they are.
  return shown ? places : secret;
}

// Where a value quoted from `open` ends: at the next quote that ends a word
// (the text's end, a blank or punctuation after it), so a value may hold
// the quote itself; the text's end where none does.
std::size_t quoted_end(std::string_view text, std::size_t open, char quote) {
  for (std::size_t at = text.find(quote, open + 1); at != npos; at = text.find(quote, at + 1)) {
    const char next = at + 1 < text.size() ? text[at + 1] : ' ';
    if (std::string_view(" \t\r\n,.;:)]!?").find(next) != npos) return at;
  }
  return text.size();
}

// The words MariaDB quotes of its own, which tell where in the statement a
// name was not found (Unknown column 'x' in 'field list').
bool server_clause(std::string_view value) {
  for (std::string_view clause : {"field list", "where clause", "on clause", "having clause",
                                  "order clause", "group statement", "from clause"}) {
    if (value == clause) return true;
  }
  return false;
}

// Whether `value`, quoted at `open` of `text`, is MariaDB's regular
// expression library telling what is wrong with a pattern (Regex error
// 'missing closing parenthesis at offset 1'): its own words, never the
// pattern or the subject, so a pattern read from a credential shows none.
bool regex_library_words(std::string_view text, std::size_t open, std::string_view value) {
  constexpr std::string_view kRegex = "Regex error ";
  if (open < kRegex.size() || text.substr(open - kRegex.size(), kRegex.size()) != kRegex)
    return false;
  constexpr std::string_view kOffset = " at offset ";
  const std::size_t at = value.rfind(kOffset);
  if (at == npos || at + kOffset.size() == value.size()) return false;
  const std::string_view offset = value.substr(at + kOffset.size());
  const std::string_view words = value.substr(0, at);
  // A hash or a piece of one has capitals or digits, and no blank.
  return std::all_of(offset.begin(), offset.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         words.find(' ') != npos &&
         std::none_of(words.begin(), words.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f;
         });
}

// Whether the quote at `open` names a constraint or a key, which the
// server or the table's maker named: no value reaches one (violates unique
// constraint "users_password_key", for key 'k1'); or opens a key's values,
// which the key's own reading masks by its columns (Duplicate entry '…').
// So too a column or a table the refused row was bound for, or whose key
// it names, which the catalogue holds: null value in column "b" of
// relation "t", is not present in table "p", MariaDB's Data truncated for
// column 'e'; and the account a refusal was for, the session's own
// (execute command denied to user 'u'@'%').
bool names_server_object(std::string_view text, std::size_t open) {
  const std::string before = sql_text::ascii_upper(text.substr(0, open));
  for (std::string_view word :
       {"CONSTRAINT ", "FOR KEY ", "INDEX ", "DUPLICATE ENTRY ", "IN COLUMN ", "OF RELATION ",
        "FOR RELATION ", "ON TABLE ", "PRESENT IN TABLE ", "REFERENCED FROM TABLE ", "FOR COLUMN ",
        "DENIED TO USER ", "DENIED FOR USER "}) {
    if (before.ends_with(word)) return true;
  }
  return false;
}

// Every value a refusal of a statement that reads a credential quotes but
// the statement did not write: the credential may have reached any of them
// (relation "…" does not exist of a cast to regclass, unrecognized
// configuration parameter "…", could not open file "…", Truncated
// incorrect INTEGER value: '…'). MariaDB's syntax error quotes a stretch of
// the statement that may hold quotes itself (near '…' at line n).
void quoted_echoes(std::string_view text, const EchoReading& reading, const WrittenText& written,
                   TextRanges& out) {
  const bool mysql = reading.flavor == Flavor::mysql;
  const char quote = mysql ? '\'' : '"';
  const auto keep_or_mask = [&](std::size_t begin, std::size_t end) {
    const std::string_view value = text.substr(begin, end - begin);
    // MariaDB's Column 'b' cannot be null names the column the row was bound for.
    const bool bound_column = mysql && text.substr(end).starts_with("' cannot be null");
    if (!written.wrote(value) && !(mysql && server_clause(value)) &&
        !names_server_object(text, begin - 1) && !bound_column &&
        !(mysql && regex_library_words(text, begin - 1, value))) {
      out.emplace_back(begin, end);
    }
  };
  // PostgreSQL puts some values after a colon unquoted (operator does not
  // exist: …, of a cast to regoper): a last word there that the statement
  // did not write is one; a type's signature (text = integer) has blanks.
  if (!mysql) {
    const std::size_t colon = text.rfind(": ");
    const std::size_t begin = colon == npos ? npos : colon + 2;
    if (begin != npos && begin < text.size() && text.find_first_of(" \t\r\n\"'", begin) == npos) {
      keep_or_mask(begin, text.size());
    }
  }
  constexpr std::string_view kNear = "near '";
  constexpr std::string_view kNearEnd = "' at line ";
  for (std::size_t open = text.find(quote); open != npos; open = text.find(quote, open + 1)) {
    // An apostrophe (doesn't) opens no value.
    if (open > 0 && std::string_view(" \t\r\n(=,:[").find(text[open - 1]) == npos) continue;
    if (mysql && open + 1 >= kNear.size() &&
        text.substr(open + 1 - kNear.size(), kNear.size()) == kNear) {
      if (const std::size_t end = text.rfind(kNearEnd); end != npos && end > open) {
        if (!written.holds(text.substr(open + 1, end - open - 1))) out.emplace_back(open + 1, end);
        open = end;
        continue;
      }
    }
    const std::size_t end = quoted_end(text, open, quote);
    keep_or_mask(open + 1, end);
    if (end == text.size()) break;
    open = end;
  }
}

// The relation a PostgreSQL refusal names: of relation "t".
std::string named_relation(std::string_view text) {
  constexpr std::string_view kRelation = "relation \"";
  const std::size_t at = text.find(kRelation);
  if (at == npos) return {};
  const std::size_t begin = at + kRelation.size();
  const std::size_t end = text.find('"', begin);
  return end == npos ? std::string() : std::string(text.substr(begin, end - begin));
}

bool holds_echo(std::string_view text, const EchoReading& reading) {
  for (std::string_view sign :
       {")=(", ") = (", "Failing row contains (", "Duplicate entry '", "' for column "}) {
    if (text.find(sign) != npos) return true;
  }
  for (std::string_view sign : {": \"", "value \"", "value: '"}) {
    if (reading.casts && text.find(sign) != npos) return true;
  }
  return reading.casts && !reading.statement.empty() &&
         (text.find_first_of("'\"") != npos || text.find(": ") != npos);
}

// Whether a JSON path ('$.password', 'strict $.creds."api_key"',
// '$[0].token') has a step naming a credential key.
bool path_names_credential(std::string_view path) {
  path = sql_text::trim_spaces(path);
  for (std::string_view mode : {"strict ", "lax "}) {
    if (sql_text::ascii_upper(path.substr(0, mode.size())) == sql_text::ascii_upper(mode)) {
      path = sql_text::trim_spaces(path.substr(mode.size()));
    }
  }
  if (!path.starts_with('$')) return false;
  for (std::size_t at = path.find('.'); at != npos; at = path.find('.', at + 1)) {
    std::size_t begin = at + 1;
    while (begin < path.size() && path[begin] == ' ') ++begin;
    std::size_t end = begin;
    if (begin < path.size() && path[begin] == '"') {
      end = path.find('"', begin + 1);
      if (end == npos) return false;
      if (credential_column_name(path.substr(begin + 1, end - begin - 1))) return true;
      at = end;
      continue;
    }
    while (end < path.size() && is_name_char(path[end])) ++end;
    if (end > begin && credential_column_name(path.substr(begin, end - begin))) return true;
  }
  return false;
}

// Whether a string literal of a statement is a credential's name: a JSON
// key (cfg->>'password'), an element of a JSON path ('{auth,token}'), a
// step of a JSON path ('$.auth.token').
bool literal_names_credential(std::string_view literal) {
  const std::size_t open = literal.find('\'');
  if (open == npos || literal.size() < open + 2 || literal.back() != '\'') return false;
  std::string_view body = literal.substr(open + 1, literal.size() - open - 2);
  if (path_names_credential(body)) return true;
  if (body.size() >= 2 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, body.size() - 2);
  }
  for (std::string_view element : listed_columns(body)) {
    const std::string name = unquoted_name(sql_text::trim_spaces(element));
    // A sentence that holds the word ('set password ') names no key.
    if (std::all_of(name.begin(), name.end(), is_name_char) && credential_column_name(name)) {
      return true;
    }
  }
  return false;
}

// Whether token `n` of `tokens` is a word among `words`, case ignored.
bool word_among(std::string_view statement, const std::vector<Token>& tokens, std::size_t n,
                std::initializer_list<std::string_view> words) {
  if (n >= tokens.size() || tokens[n].kind != TokenKind::word) return false;
  for (std::string_view word : words) {
    if (token_is_word(statement, tokens[n], word)) return true;
  }
  return false;
}

// For each of `tokens` (significant ones), whether it names a column the
// statement only writes into: an INSERT's column list, an assignment's
// target after SET or ON DUPLICATE KEY UPDATE.
std::vector<bool> written_names(std::string_view statement, const std::vector<Token>& tokens) {
  std::vector<bool> out(tokens.size(), false);
  const auto word_is = [&](std::size_t n, std::initializer_list<std::string_view> words) {
    return word_among(statement, tokens, n, words);
  };
  const auto is_name = [&](std::size_t n) {
    return n < tokens.size() &&
           (tokens[n].kind == TokenKind::word || tokens[n].kind == TokenKind::quoted_ident);
  };
  const auto is_symbol = [&](std::size_t n, char c) {
    return n < tokens.size() && token_text(statement, tokens[n]) == std::string_view(&c, 1);
  };
  // A qualified name from `n` (a, t.a, `db`.`t`.`a`): the token after it.
  const auto after_name = [&](std::size_t n) {
    while (is_name(n) && is_symbol(n + 1, '.') && is_name(n + 2)) n += 2;
    return is_name(n) ? n + 1 : n;
  };
  for (std::size_t n = 0; n < tokens.size(); ++n) {
    if (word_is(n, {"INSERT", "REPLACE"}) &&
        !(n + 1 < tokens.size() && tokens[n + 1].kind == TokenKind::open_paren)) {
      std::size_t at = n + 1;
      while (word_is(at, {"LOW_PRIORITY", "DELAYED", "HIGH_PRIORITY", "IGNORE", "INTO"})) ++at;
      // MERGE's INSERT names no table: VALUES (…) is what it writes.
      if (word_is(at, {"VALUES", "DEFAULT"})) continue;
      at = after_name(at);
      if (word_is(at, {"AS"})) at = after_name(at + 1);
      if (at >= tokens.size() || tokens[at].kind != TokenKind::open_paren ||
          word_is(at + 1, {"SELECT", "WITH", "VALUES", "TABLE"})) {
        continue;
      }
      for (std::size_t k = at + 1; k < tokens.size() && tokens[k].kind != TokenKind::close_paren;
           ++k) {
        out[k] = true;
      }
      continue;
    }
    const bool assigns = word_is(n, {"SET"}) || (word_is(n, {"UPDATE"}) && word_is(n - 1, {"KEY"}));
    if (!assigns || n == 0) continue;
    // Each target runs from SET or a comma of the clause to its "=".
    int depth = 0;
    bool target = true;
    for (std::size_t k = n + 1; k < tokens.size(); ++k) {
      const Token& token = tokens[k];
      if (token.kind == TokenKind::semicolon) break;
      if (token.kind == TokenKind::open_paren) ++depth;
      if (token.kind == TokenKind::close_paren && --depth < 0) break;
      if (depth == 0 && word_is(k, {"WHERE", "FROM", "RETURNING", "ORDER", "LIMIT"})) break;
      if (depth == 0 && is_symbol(k, ',')) {
        target = true;
        continue;
      }
      if (depth == 0 && is_symbol(k, '=')) {
        target = false;
        continue;
      }
      if (target) out[k] = true;
    }
  }
  return out;
}

// For each of `tokens` (significant ones), whether it is a name whose
// value goes nowhere a refusal could quote it from: where `top` (not a
// body, whose rows go to its caller), an item of a plain SELECT's list as
// it is (SELECT id::int, password FROM t), sent to the client untouched; a
// table's name; or a test that gives a truth value alone (password IS
// NOT NULL, password = 'x', 'x' <> c.password).
std::vector<bool> inert_names(std::string_view statement, const std::vector<Token>& tokens,
                              bool top) {
  std::vector<bool> out(tokens.size(), false);
  const auto word_is = [&](std::size_t n, std::initializer_list<std::string_view> words) {
    return word_among(statement, tokens, n, words);
  };
  const auto is_symbol = [&](std::size_t n, std::string_view symbols) {
    return n < tokens.size() && tokens[n].kind == TokenKind::symbol &&
           symbols.find(token_text(statement, tokens[n])) != npos;
  };
  const auto is_name = [&](std::size_t n) {
    return n < tokens.size() &&
           (tokens[n].kind == TokenKind::word || tokens[n].kind == TokenKind::quoted_ident);
  };
  // Where a compared operand may end: nothing of an expression follows it.
  const auto ends_operand = [&](std::size_t n) {
    return n >= tokens.size() || tokens[n].kind == TokenKind::word ||
           tokens[n].kind == TokenKind::close_paren || tokens[n].kind == TokenKind::semicolon ||
           is_symbol(n, ",");
  };
  // The comparison operator (=, <>, !=, <=, >=, <, >) that ends at `n`, where
  // it starts; that starts at `n`, where it ends. A named argument's "=>" is
  // none.
  const auto comparison_before = [&](std::size_t n) -> std::optional<std::size_t> {
    if (is_symbol(n, "=")) return n > 0 && is_symbol(n - 1, "<>!") ? n - 1 : n;
    if (is_symbol(n, ">") && !(n > 0 && is_symbol(n - 1, "="))) {
      return n > 0 && is_symbol(n - 1, "<") ? n - 1 : n;
    }
    if (is_symbol(n, "<")) return n;
    return std::nullopt;
  };
  const auto comparison_after = [&](std::size_t n) -> std::optional<std::size_t> {
    if (is_symbol(n, "=")) return n + 1;
    if (is_symbol(n, "!") && is_symbol(n + 1, "=")) return n + 2;
    if (is_symbol(n, "<>")) return is_symbol(n + 1, "=>") ? n + 2 : n + 1;
    return std::nullopt;
  };
  // Each statement of the text: plain where it is a SELECT that puts its
  // rows nowhere (no INTO) but to the client.
  for (std::size_t begin = 0; begin < tokens.size();) {
    std::size_t end = begin;
    bool plain = top && word_is(begin, {"SELECT"});
    for (int depth = 0; end < tokens.size(); ++end) {
      if (tokens[end].kind == TokenKind::open_paren) ++depth;
      if (tokens[end].kind == TokenKind::close_paren) --depth;
      if (depth == 0 && tokens[end].kind == TokenKind::semicolon) break;
      if (depth == 0 && word_is(end, {"INTO"})) plain = false;
    }
    int depth = 0;
    // The depth of the FROM list being read (-1: none).
    int from_list = -1;
    for (std::size_t n = begin; n < end; ++n) {
      if (tokens[n].kind == TokenKind::open_paren) ++depth;
      if (tokens[n].kind == TokenKind::close_paren && --depth < from_list) from_list = -1;
      if (word_is(n, {"FROM"})) from_list = depth;
      if (depth == from_list && word_is(n, {"WHERE", "ON", "USING", "GROUP", "HAVING", "WINDOW",
                                            "ORDER", "LIMIT", "OFFSET", "FETCH", "FOR", "UNION",
                                            "INTERSECT", "EXCEPT", "RETURNING", "SET"})) {
        from_list = -1;
      }
      if (!is_name(n) || (n + 1 < end && is_symbol(n + 1, "."))) continue;
      // The name's first part: c.password, s.c.password.
      std::size_t first = n;
      while (first >= begin + 2 && is_symbol(first - 1, ".") && is_name(first - 2)) first -= 2;
      const std::size_t after = n + 1;
      // A table's name (FROM creds, JOIN s.creds c, INSERT INTO creds (…)),
      // not a function's (FROM f(…)).
      const bool from_table = first > begin &&
                              (word_is(first - 1, {"FROM", "JOIN"}) ||
                               (depth == from_list && is_symbol(first - 1, ","))) &&
                              !(after < end && tokens[after].kind == TokenKind::open_paren);
      if (from_table ||
          (first > begin && word_is(first - 1, {"INTO", "UPDATE", "TABLE", "ONLY"}))) {
        out[n] = true;
        continue;
      }
      if (plain && depth == 0 && first > begin &&
          (is_symbol(first - 1, ",") || word_is(first - 1, {"SELECT", "DISTINCT", "ALL"})) &&
          (after == end || is_symbol(after, ",") ||
           word_is(after, {"FROM", "AS", "UNION", "INTERSECT", "EXCEPT", "WHERE", "GROUP", "HAVING",
                           "WINDOW", "ORDER", "LIMIT", "OFFSET", "FETCH", "FOR"}))) {
        out[n] = true;
        continue;
      }
      if (word_is(after, {"IS"}) &&
          (word_is(after + 1, {"NULL"}) ||
           (word_is(after + 1, {"NOT"}) && word_is(after + 2, {"NULL"})))) {
        out[n] = true;
        continue;
      }
      if (const auto literal = comparison_after(after);
          literal && *literal < end && tokens[*literal].kind == TokenKind::string_lit &&
          ends_operand(*literal + 1)) {
        out[n] = first == begin || !is_symbol(first - 1, "|:+-*/%^&~<>=!");
        if (out[n]) continue;
      }
      if (first >= begin + 2 && ends_operand(after)) {
        if (const auto op = comparison_before(first - 1);
            op && *op > begin && tokens[*op - 1].kind == TokenKind::string_lit &&
            (*op - 1 == begin || !is_symbol(*op - 2, "|:+-*/%^&~<>=!"))) {
          out[n] = true;
        }
      }
    }
    begin = end + 1;
  }
  return out;
}

// Whether `statement` names a credential (reads_credential), leaving out
// the names it only writes into where `values_only` and those whose value
// goes nowhere (inert_names) where `handed_on`; dollar-quoted bodies are
// read as statements, `nesting` deep.
bool names_credential_read(std::string_view statement, Flavor flavor, bool values_only,
                           bool handed_on, int nesting) {
  constexpr int kMostNesting = 3;
  std::vector<Token> tokens = tokenize_sql(statement, flavor);
  std::erase_if(tokens, [](const Token& token) { return !is_significant(token); });
  std::vector<bool> written =
      values_only ? written_names(statement, tokens) : std::vector<bool>(tokens.size(), false);
  if (handed_on) {
    const std::vector<bool> inert = inert_names(statement, tokens, nesting == 0);
    for (std::size_t n = 0; n < tokens.size(); ++n) written[n] = written[n] || inert[n];
  }
  for (std::size_t n = 0; n < tokens.size(); ++n) {
    const Token& token = tokens[n];
    const std::string_view text = token_text(statement, token);
    if (token.kind == TokenKind::string_lit) {
      if (literal_names_credential(text)) return true;
      if (!text.starts_with('$') || nesting == kMostNesting) continue;
      const std::optional<std::string> body = string_content(text, flavor);
      if (body && names_credential_read(*body, flavor, values_only, handed_on, nesting + 1)) {
        return true;
      }
      continue;
    }
    if (written[n]) continue;
    if ((token.kind == TokenKind::word && credential_column_name(text)) ||
        (token.kind == TokenKind::quoted_ident && credential_column_name(unquoted_name(text)))) {
      return true;
    }
  }
  return false;
}

// The XML parser's account of what it could not read: for each fault a
// line "line n: " with its words (Couldn't find end of Start Tag …), the
// input's line and a caret under where it stopped. The input's lines are
// masked whole; of the parser's words, those that may be the input's: a
// tag's name it quotes, one the input holds, one that is no prose (digits
// among letters, a capital inside), but a word too short to be a secret.
std::string xml_detail_masked(std::string_view detail) {
  constexpr std::size_t kShortest = 3;
  // The words after which the parser names what it read.
  constexpr std::array<std::string_view, 5> kNaming = {"Start Tag ", "in tag ",
                                                       "mismatch: ", "attribute ", "Attribute "};
  std::vector<std::string_view> lines;
  for (std::size_t begin = 0; begin <= detail.size();) {
    const std::size_t end = line_end(detail, begin);
    lines.push_back(detail.substr(begin, end - begin));
    if (end == detail.size()) break;
    begin = end + 1;
  }
  const auto is_caret = [](std::string_view line) {
    return sql_text::trim_spaces(line).empty() || line.find_first_not_of(" \t^") == npos;
  };
  // "line 12: " where it starts one of the parser's lines.
  const auto words_from = [](std::string_view line) -> std::size_t {
    if (!line.starts_with("line ")) return 0;
    const std::size_t colon = line.find(": ");
    if (colon == npos || colon == 5 ||
        line.substr(5, colon - 5).find_first_not_of("0123456789") != npos) {
      return 0;
    }
    return colon + 2;
  };
  // Letters alone (an apostrophe between them), in one case or
  // capitalised; or a number.
  const auto is_prose = [](std::string_view word) {
    const bool number = word.find_first_not_of("0123456789") == npos;
    bool lower = false;
    bool inner_upper = false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      const auto c = static_cast<unsigned char>(word[i]);
      const bool joint = c == '\'' && i > 0 && i + 1 < word.size();
      if (!std::isalpha(c) && !joint) return number;
      lower = lower || std::islower(c);
      inner_upper = inner_upper || (i > 0 && std::isupper(c));
    }
    return !(lower && inner_upper);
  };
  std::vector<std::string_view> input;
  for (std::string_view line : lines) {
    if (!is_caret(line) && words_from(line) == 0) input.push_back(line);
  }
  const auto in_input = [&](std::string_view word) {
    return std::any_of(input.begin(), input.end(),
                       [&](std::string_view line) { return line.find(word) != npos; });
  };
  std::string out;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    if (n > 0) out += '\n';
    const std::string_view line = lines[n];
    const std::size_t from = words_from(line);
    if (is_caret(line)) {
      out.append(line);
    } else if (from == 0) {
      out.append(kMask);
    } else {
      out.append(line.substr(0, from));
      for (std::size_t at = from; at < line.size();) {
        const std::size_t end = std::min(line.find(' ', at), line.size());
        std::string_view word = line.substr(at, end - at);
        while (!word.empty() && (word.back() == ',' || word.back() == '.' || word.back() == ':'))
          word.remove_suffix(1);
        const bool named =
            std::any_of(kNaming.begin(), kNaming.end(),
                        [&](std::string_view before) { return out.ends_with(before); });
        std::string_view bare = word;
        if (bare.size() >= 2 && bare.front() == '\'' && bare.back() == '\'')
          bare = bare.substr(1, bare.size() - 2);
        const bool masked =
            bare.size() >= kShortest && (in_input(word) || !is_prose(word) || named);
        out.append(masked ? kMask : word);
        out.append(line.substr(at + word.size(), end - at - word.size()));
        if (end < line.size()) out += ' ';
        at = end + 1;
      }
    }
  }
  return out;
}

}  // namespace

EchoedTable echoed_table(const TableStructure& structure) {
  EchoedTable out;
  out.name = structure.object.name;
  for (const StructureColumn& column : structure.columns) out.columns.push_back(column.name);
  for (const IndexInfo& index : structure.indexes) out.keys.emplace_back(index.name, index.columns);
  for (const StructureColumn& column : structure.columns) {
    if (column.generation_expression && names_credential(*column.generation_expression)) {
      out.derived.push_back(column.name);
    }
  }
  return out;
}

namespace {

// mask_row_echoes, where `copier` (a PostgreSQL INSERT the server refused
// itself, not code it ran) tells the places of a row or key it may have
// copied a credential into (copied_places).
std::string echoes_masked(std::string_view text, std::span<const EchoedTable> tables,
                          std::string_view relation, const EchoReading& reading,
                          std::string_view copier) {
  if (!holds_echo(text, reading)) return std::string(text);
  TextRanges ranges;
  // A value the statement wrote itself is the user's to see.
  std::optional<WrittenText> written;
  if (reading.copies && reading.flavor == Flavor::postgres && !reading.statement.empty())
    written.emplace(reading.statement, reading.flavor);
  key_echoes(text, tables, reading.copies, ranges, copier, written ? &*written : nullptr);
  row_echoes(text, tables, relation.empty() ? named_relation(text) : std::string(relation),
             reading.copies, ranges, copier, written ? &*written : nullptr);
  duplicate_echoes(text, tables, reading.all_keys, reading.copies, ranges);
  column_value_echoes(text, ranges);
  if (reading.casts) {
    TextRanges casts;
    cast_echoes(text, casts);
    const bool known = !reading.statement.empty() &&
                       (reading.flavor == Flavor::mysql || reading.flavor == Flavor::postgres);
    if (known) {
      const WrittenText written(reading.statement, reading.flavor);
      // A value the user typed as a literal is theirs to see.
      std::erase_if(casts, [&](const auto& range) {
        return written.wrote_literal(text.substr(range.first, range.second - range.first));
      });
      quoted_echoes(text, reading, written, ranges);
    }
    ranges.insert(ranges.end(), casts.begin(), casts.end());
  }
  if (ranges.empty()) return std::string(text);
  return with_ranges_masked(text, merged_ranges(std::move(ranges)));
}

}  // namespace

std::string mask_row_echoes(std::string_view text, std::span<const EchoedTable> tables,
                            std::string_view relation, EchoReading reading) {
  return echoes_masked(text, tables, relation, reading, {});
}

std::string row_echo_relation(const AppError& error) {
  const bool row = error.message.find("Failing row contains (") != npos ||
                   (error.detail && error.detail->find("Failing row contains (") != npos);
  return row ? named_relation(error.message) : std::string();
}

std::string key_named_alone(const AppError& error) {
  std::string name;
  for (const std::string* text : {&error.message, error.detail ? &*error.detail : &error.message}) {
    each_named_value(
        *text, "Duplicate entry '", "' for key ",
        [&](std::size_t, std::size_t, std::string_view key) { name = last_name_part(key); });
    if (!name.empty()) break;
  }
  return name;
}

bool reads_credential(std::string_view statement, Flavor flavor) {
  return names_credential_read(statement, flavor, false, false, 0);
}

bool reads_credential_value(std::string_view statement, Flavor flavor) {
  return names_credential_read(statement, flavor, true, false, 0);
}

bool hands_credential_on(std::string_view statement, Flavor flavor, bool into_values) {
  return names_credential_read(statement, flavor, into_values, true, 0);
}

bool quotes_key_columns(const AppError& error) {
  const auto quotes = [](std::string_view text) {
    TextRanges ranges;
    key_echoes(text, {}, true, ranges, {});
    return !ranges.empty();
  };
  return quotes(error.message) || (error.detail && quotes(*error.detail));
}

std::vector<std::string> written_tables(std::string_view statement, Flavor flavor) {
  std::vector<Token> tokens = tokenize_sql(statement, flavor);
  std::erase_if(tokens, [](const Token& token) { return !is_significant(token); });
  const auto word_is = [&](std::size_t n, std::initializer_list<std::string_view> words) {
    return word_among(statement, tokens, n, words);
  };
  std::vector<std::string> out;
  for (std::size_t n = 0; n < tokens.size(); ++n) {
    if (!word_is(n, {"INSERT", "REPLACE", "UPDATE", "INTO", "TABLE"})) continue;
    std::size_t at = n + 1;
    while (word_is(at, {"LOW_PRIORITY", "DELAYED", "HIGH_PRIORITY", "IGNORE", "INTO", "TABLE",
                        "ONLY", "IF", "NOT", "EXISTS", "TEMP", "TEMPORARY", "UNLOGGED"})) {
      ++at;
    }
    if (word_is(at, {"SELECT", "VALUES", "SET", "WITH"})) continue;
    // The name's last part: schema.table, `db`.`table`.
    std::string name;
    while (at < tokens.size() &&
           (tokens[at].kind == TokenKind::word || tokens[at].kind == TokenKind::quoted_ident)) {
      name = unquoted_name(token_text(statement, tokens[at]));
      if (at + 2 >= tokens.size() || token_text(statement, tokens[at + 1]) != ".") break;
      at += 2;
    }
    if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end()) {
      out.push_back(std::move(name));
    }
    n = at;
  }
  return out;
}

std::vector<FilledTable> credential_filled_tables(std::string_view statement, Flavor flavor,
                                                  std::span<const std::string> holding) {
  return credential_filled_tables(statement, flavor, holding,
                                  hands_credential_on(statement, flavor, true));
}

std::vector<FilledTable> credential_filled_tables(std::string_view statement, Flavor flavor,
                                                  std::span<const std::string> holding,
                                                  bool hands_on) {
  if (!hands_on && !names_table_of(statement, flavor, holding)) return {};
  // PostgreSQL's SELECT … INTO makes its table, as CREATE TABLE … AS does;
  // a table defined column by column holds what its names tell.
  const std::string lead = leading_keyword(statement, flavor);
  bool selects = false;
  for (const Token& token : tokenize_sql(statement, flavor)) {
    selects = selects || token_is_word(statement, token, "SELECT");
  }
  // Rows given as VALUES hold what was typed, which the statement's own
  // masking hides; UPDATE may assign a credential column's value directly.
  const bool created = lead == "SELECT" || (lead == "CREATE" && selects);
  // MERGE adds what it reads USING a table, a query or not.
  const bool adds =
      (selects && (lead == "INSERT" || lead == "REPLACE" || lead == "WITH")) || lead == "MERGE";
  if (!created && !adds && lead != "UPDATE") return {};
  std::vector<FilledTable> out;
  for (std::string& name : written_tables(statement, flavor)) {
    out.push_back({.name = std::move(name), .created = created});
  }
  return out;
}

bool names_table_of(std::string_view statement, Flavor flavor,
                    std::span<const std::string> tables) {
  if (tables.empty()) return false;
  for (const Token& token : tokenize_sql(statement, flavor)) {
    if (token.kind != TokenKind::word && token.kind != TokenKind::quoted_ident) continue;
    const std::string name = sql_text::ascii_upper(unquoted_name(token_text(statement, token)));
    for (const std::string& table : tables) {
      if (sql_text::ascii_upper(table) == name) return true;
    }
  }
  return false;
}

AppError mask_row_echoes(AppError error, std::span<const EchoedTable> tables, EchoReading reading) {
  const std::string relation = named_relation(error.message);
  // An error of code the statement ran (a trigger's, a function's) may be
  // of a row that code made.
  const std::string_view copier =
      reading.flavor == Flavor::postgres && !error.context ? reading.statement : std::string_view();
  error.message = echoes_masked(error.message, tables, relation, reading, copier);
  if (error.detail && reading.casts && error.message.find("XML") != npos) {
    *error.detail = xml_detail_masked(*error.detail);
  }
  if (error.detail) *error.detail = echoes_masked(*error.detail, tables, relation, reading, copier);
  if (error.hint) *error.hint = echoes_masked(*error.hint, tables, relation, reading, copier);
  return error;
}

}  // namespace cv
