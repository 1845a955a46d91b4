// The MySQL family's table comparison over SHOW CREATE TABLE texts: the
// server writes each column, key and constraint on a line of its own, in a
// form that reads back as the same definition, so a line compares as text
// and the source's line is the statement's body.
#include "core/schema/mysql_table_diff.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/dialect/sql_dialect.hpp"
#include "core/sql/tokenizer.hpp"
#include "core/sql/type_names.hpp"
#include "core/text.hpp"

namespace cv {
namespace {

// Where the quoted text opening at `at` ends (past its closing quote): a
// backquoted name with `` inside, a string with '' or a backslash escape.
std::size_t past_quoted(std::string_view text, std::size_t at) {
  const char quote = text[at];
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (quote == '\'' && text[i] == '\\') {
      ++i;
    } else if (text[i] == quote) {
      if (i + 1 < text.size() && text[i + 1] == quote) {
        ++i;
      } else {
        return i + 1;
      }
    }
  }
  return text.size();
}

// The backquoted name at `at`, unquoted, and where it ends.
std::pair<std::string, std::size_t> backquoted_name(std::string_view text, std::size_t at) {
  if (at >= text.size() || text[at] != '`') return {"", std::string_view::npos};
  const std::size_t end = past_quoted(text, at);
  std::string name;
  for (std::size_t i = at + 1; i + 1 < end; ++i) {
    name += text[i];
    if (text[i] == '`' && text[i + 1] == '`') ++i;
  }
  return {name, end};
}

// A label as SHOW CREATE TABLE writes it ('it''s'), unquoted.
std::string label_text(std::string_view literal) {
  std::string out;
  if (literal.size() < 2) return std::string(literal);
  for (std::size_t i = 1; i + 1 < literal.size(); ++i) {
    if ((literal[i] == '\'' || literal[i] == '\\') && i + 2 < literal.size()) ++i;
    out += literal[i];
  }
  return out;
}

std::string quoted(std::string_view name) { return dialect_for_flavor(Flavor::mysql).quote_identifier(name); }

// The offsets of the words outside quotes equal to `word` (ASCII case ignored).
std::vector<std::size_t> word_positions(std::string_view text, std::string_view word) {
  std::vector<std::size_t> out;
  const auto name_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '`' || c == '\'' || c == '"') {
      i = past_quoted(text, i);
      continue;
    }
    if (name_char(c)) {
      std::size_t end = i;
      while (end < text.size() && name_char(text[end])) ++end;
      if (end - i == word.size() && sql_text::iequals(text.substr(i, end - i), sql_text::ascii_upper(word))) out.push_back(i);
      i = end;
      continue;
    }
    ++i;
  }
  return out;
}

// A column line without its AUTO_INCREMENT, which only a key can carry.
std::string without_auto_increment(std::string line) {
  const std::vector<std::size_t> at = word_positions(line, "AUTO_INCREMENT");
  for (auto it = at.rbegin(); it != at.rend(); ++it) {
    std::size_t from = *it;
    if (from > 0 && line[from - 1] == ' ') --from;
    line.erase(from, *it + 14 - from);
  }
  return line;
}

bool is_generated(std::string_view line) {
  const std::vector<std::size_t> at = word_positions(line, "GENERATED");
  return !at.empty() && std::string_view(line).substr(at.front()).starts_with("GENERATED ALWAYS AS");
}

// A computed column the server computes on each read rather than keeps.
bool is_virtual(std::string_view line) { return is_generated(line) && !word_positions(line, "VIRTUAL").empty(); }

// Whether a key or check line names the column `name` among what it is
// over (a key's columns, a check's expression), not as its own name.
bool part_names_column(std::string_view line, const std::string& name) {
  const std::size_t from = line.starts_with("CONSTRAINT ") ? line.find(" CHECK ") : line.find(" (");
  return from != std::string_view::npos && line.substr(from).find(quoted(name)) != std::string_view::npos;
}

// The sequence a column's default draws from (`db`.`name`, as the server
// writes it), or "".
std::string drawn_sequence(std::string_view line) {
  for (const std::size_t at : word_positions(line, "nextval")) {
    if (at < 8 || line.substr(at - 8, 8) != "DEFAULT " || at + 7 >= line.size() || line[at + 7] != '(') continue;
    const std::size_t close = line.find(')', at);
    if (close != std::string_view::npos) return std::string(line.substr(at + 8, close - at - 8));
  }
  return "";
}

bool has_auto_increment(std::string_view line) { return !word_positions(line, "AUTO_INCREMENT").empty(); }

bool is_not_null(std::string_view line) {
  const std::vector<std::size_t> at = word_positions(line, "NOT");
  return std::any_of(at.begin(), at.end(), [&](std::size_t i) { return line.substr(i).starts_with("NOT NULL"); });
}

bool is_ignored(std::string_view line) { return !word_positions(line, "IGNORED").empty(); }

// A key line without its IGNORED mark.
std::string without_ignored(std::string line) {
  const std::vector<std::size_t> at = word_positions(line, "IGNORED");
  for (auto it = at.rbegin(); it != at.rend(); ++it) {
    const std::size_t from = *it > 0 && line[*it - 1] == ' ' ? *it - 1 : *it;
    line.erase(from, *it + 7 - from);
  }
  return line;
}

// A foreign key line whose referenced table has no database qualifies it
// by `database`: the script may run from a session in another database.
std::string qualified_references(std::string line, const std::string& database) {
  for (const std::size_t at : word_positions(line, "REFERENCES")) {
    const std::size_t name = at + 11;
    const auto [first, end] = backquoted_name(line, name);
    if (end == std::string_view::npos || (end < line.size() && line[end] == '.')) continue;
    line.insert(name, quoted(database) + ".");
    break;
  }
  return line;
}

const MysqlCreateText::Part* find_part(const std::vector<MysqlCreateText::Part>& parts, const std::string& name) {
  const auto it =
      std::find_if(parts.begin(), parts.end(), [&](const MysqlCreateText::Part& p) { return p.name == name; });
  return it == parts.end() ? nullptr : &*it;
}

// The line without the column's name, as a detail shows it.
std::string column_body(const MysqlCreateText::Part& p) {
  const auto [name, end] = backquoted_name(p.line, 0);
  return end == std::string_view::npos ? p.line : std::string(sql_text::trim_spaces(std::string_view(p.line).substr(end)));
}

// A column line's type with its character set and collation: what the
// server's keys over the column depend on.
std::string_view column_type_part(std::string_view body) {
  std::size_t end = body.size();
  for (const std::string_view word : {" NOT NULL", " NULL", " DEFAULT ", " COMMENT ", " AUTO_INCREMENT", " INVISIBLE",
                                      " ON UPDATE ", " GENERATED ", " AS (", " CHECK "}) {
    end = std::min(end, body.find(word));
  }
  return body.substr(0, end);
}

bool is_textual(std::string_view body) {
  const std::string upper = sql_text::ascii_upper(body);
  for (const std::string_view type : {"CHAR", "VARCHAR", "TINYTEXT", "TEXT", "MEDIUMTEXT", "LONGTEXT", "ENUM", "SET"}) {
    if (upper.starts_with(type) && (upper.size() == type.size() || upper[type.size()] == '(' || upper[type.size()] == ' ')) {
      return true;
    }
  }
  return false;
}

std::string options_text(const std::vector<std::pair<std::string, std::string>>& options) {
  std::string out;
  for (const auto& [key, value] : options) {
    if (!out.empty()) out += ' ';
    out += key + "=" + value;
  }
  return out;
}

// The value that sets an option the source does not write back to its
// default.
std::string option_default(const std::string& key) {
  if (key == "COMMENT") return "''";
  // Numbers without a DEFAULT of their own: 0 is the server's "not set".
  // PAGE_CHECKSUM=0 is written back as set, which only DEFAULT clears.
  if (key == "KEY_BLOCK_SIZE" || key == "CHECKSUM" || key == "DELAY_KEY_WRITE" ||
      key == "AVG_ROW_LENGTH" || key == "MAX_ROWS" || key == "MIN_ROWS") {
    return "0";
  }
  return "DEFAULT";
}

// An application-time period as SHOW CREATE TABLE writes it among the
// table's parts: PERIOD FOR `p` (`s`, `e`).
struct MysqlPeriod {
  std::string name;
  std::string start;  // quoted
  std::string end;    // quoted
  std::string line;
};

std::optional<MysqlPeriod> period_of(std::string_view line) {
  if (!line.starts_with("PERIOD FOR `")) return std::nullopt;
  const auto [name, past_name] = backquoted_name(line, 11);
  const std::size_t open =
      line.find("(`", past_name == std::string_view::npos ? line.size() : past_name);
  if (open == std::string_view::npos) return std::nullopt;
  const auto [start, past_start] = backquoted_name(line, open + 1);
  const std::size_t second =
      line.find('`', past_start == std::string_view::npos ? line.size() : past_start);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string end = backquoted_name(line, second).first;
  return MysqlPeriod{name, quoted(start), quoted(end), std::string(line)};
}

std::optional<MysqlPeriod> find_period(const MysqlCreateText& table) {
  for (const std::string& line : table.other) {
    if (auto period = period_of(line)) return period;
  }
  return std::nullopt;
}

bool without_overlaps(std::string_view key_line) {
  return key_line.find(" WITHOUT OVERLAPS)") != std::string_view::npos;
}

}  // namespace

std::optional<MysqlCreateText> parse_mysql_create_table(std::string_view text) {
  std::size_t line_end = text.find('\n');
  if (!text.starts_with("CREATE TABLE ") || line_end == std::string_view::npos || text[line_end - 1] != '(') {
    return std::nullopt;
  }
  MysqlCreateText out;
  std::size_t pos = line_end + 1;
  while (pos < text.size()) {
    line_end = text.find('\n', pos);
    if (line_end == std::string_view::npos) line_end = text.size();
    std::string_view line = text.substr(pos, line_end - pos);
    pos = line_end + 1;
    if (line.starts_with(")")) {
      out.options = std::string(sql_text::trim_spaces(line.substr(1)));
      std::string rest(text.substr(std::min(pos, text.size())));
      std::string_view kept = sql_text::trim_spaces(rest);
      while (kept.ends_with(';')) kept = sql_text::trim_spaces(kept.substr(0, kept.size() - 1));
      if (out.options.ends_with(';') && kept.empty()) out.options.pop_back();
      out.partitioning = std::string(kept);
      return out;
    }
    line = sql_text::trim_spaces(line);
    if (line.ends_with(',')) line.remove_suffix(1);
    const std::string whole(line);
    if (line.starts_with('`')) {
      out.columns.push_back({backquoted_name(line, 0).first, whole});
    } else if (line.starts_with("PRIMARY KEY ")) {
      out.keys.push_back({"PRIMARY", whole});
    } else if (line.starts_with("CONSTRAINT `")) {
      const auto [name, end] = backquoted_name(line, 11);
      const std::string_view kind = end == std::string_view::npos ? "" : sql_text::trim_spaces(line.substr(end));
      if (kind.starts_with("FOREIGN KEY")) {
        out.foreign_keys.push_back({name, whole});
      } else if (kind.starts_with("CHECK")) {
        out.checks.push_back({name, whole});
      } else {
        out.other.push_back(whole);
      }
    } else {
      bool keyed = false;
      for (const std::string_view head : {"KEY `", "UNIQUE KEY `", "FULLTEXT KEY `", "SPATIAL KEY `"}) {
        if (line.starts_with(head)) {
          out.keys.push_back({backquoted_name(line, head.size() - 1).first, whole});
          keyed = true;
          break;
        }
      }
      if (!keyed) out.other.push_back(whole);
    }
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> mysql_table_options(std::string_view options) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string prefix;
  bool bare = false;  // the last option was words without a value (WITH SYSTEM VERSIONING)
  std::size_t pos = sql_text::skip_spaces(options, 0);
  while (pos < options.size()) {
    std::size_t end = pos;
    while (end < options.size() && options[end] != '=' && options[end] != ' ') ++end;
    // An engine's own option is written back as spelt (`page_compressed`).
    std::string key = options[pos] == '`' ? std::string(options.substr(pos, end - pos))
                                          : sql_text::ascii_upper(options.substr(pos, end - pos));
    if (end >= options.size() || options[end] == ' ') {
      // A word of its own (DEFAULT before CHARSET, or a clause without a value).
      if (key == "DEFAULT") {
        prefix = "DEFAULT ";
      } else if (bare) {
        out.back().first += " " + key;
      } else {
        out.emplace_back(prefix + key, "");
        prefix.clear();
      }
      bare = key != "DEFAULT";
      pos = sql_text::skip_spaces(options, end);
      continue;
    }
    std::size_t value_end = end + 1;
    if (value_end < options.size() && options[value_end] == '\'') {
      value_end = past_quoted(options, value_end);
    } else {
      while (value_end < options.size() && options[value_end] != ' ') ++value_end;
    }
    if (key == "CHARSET" || key == "CHARACTER SET") key = "CHARSET";
    if (key == "COLLATE" || key == "CHARSET") prefix.clear();
    bare = false;
    std::string value(options.substr(end + 1, value_end - end - 1));
    if (key != "AUTO_INCREMENT") out.emplace_back(prefix + key, std::move(value));
    prefix.clear();
    pos = sql_text::skip_spaces(options, value_end);
  }
  for (auto& [key, value] : out) {
    if (key == "DEFAULT CHARSET") key = "CHARSET";
    if (key == "DEFAULT COLLATE") key = "COLLATE";
  }
  return out;
}

namespace {

std::string auto_increment_option(std::string_view options) {
  std::size_t pos = 0;
  while ((pos = options.find("AUTO_INCREMENT=", pos)) != std::string_view::npos) {
    if (pos == 0 || options[pos - 1] == ' ') {
      const std::size_t end = options.find(' ', pos);
      return std::string(options.substr(pos, end == std::string_view::npos ? end : end - pos));
    }
    pos += 15;
  }
  return "";
}

std::string option_value(const std::vector<std::pair<std::string, std::string>>& options, std::string_view key) {
  for (const auto& [k, v] : options) {
    if (k == key) return v;
  }
  return "";
}

}  // namespace

namespace {
bool keeps_values(std::string_view old_body, std::string_view new_body);

// A key of plain columns (no prefix, no full-text or spatial kind): it
// stands in the way of no change of an integer column's size.
bool plain_key(std::string_view line) {
  std::size_t at = 0;
  if (line.starts_with("KEY `")) {
    at = 4;
  } else if (line.starts_with("UNIQUE KEY `")) {
    at = 11;
  } else {
    return false;
  }
  const std::size_t open = backquoted_name(line, at).second;
  if (open == std::string_view::npos || open + 1 >= line.size() || line[open + 1] != '(') return false;
  for (std::size_t i = open + 2; i < line.size(); ++i) {
    if (line[i] == '`') {
      i = past_quoted(line, i) - 1;
    } else if (line[i] == '(') {
      return false;
    } else if (line[i] == ')') {
      return true;
    }
  }
  return false;
}

// Where the server lists a key among its table's (it sorts them so
// whenever a key is made): the primary key, unique keys over whole NOT
// NULL columns, over a prefix of them, over columns that may be NULL
// (whole, then a prefix), unique keys kept by hash, the other keys, and
// full-text keys last; within each rank, in the order they were made.
int key_rank(std::string_view line, const MysqlCreateText& table) {
  if (line.starts_with("PRIMARY KEY")) return 0;
  if (line.starts_with("FULLTEXT KEY")) return 7;
  if (!line.starts_with("UNIQUE KEY `")) return 6;
  if (!word_positions(line, "HASH").empty()) return 5;
  const std::size_t open = backquoted_name(line, 11).second;
  if (open == std::string_view::npos || open + 1 >= line.size() || line[open + 1] != '(') return 3;
  bool nullable = false;
  bool prefix = false;
  int depth = 0;
  for (std::size_t i = open + 2; i < line.size() && depth >= 0; ++i) {
    if (line[i] == '`') {
      const auto [column, end] = backquoted_name(line, i);
      if (end == std::string_view::npos) break;
      const MysqlCreateText::Part* c = find_part(table.columns, column);
      if (depth == 0 && (c == nullptr || !is_not_null(c->line))) nullable = true;
      i = end - 1;
    } else if (line[i] == '(') {
      prefix = prefix || depth == 0;
      ++depth;
    } else if (line[i] == ')') {
      --depth;
    }
  }
  return (nullable ? 3 : 1) + (prefix ? 1 : 0);
}
}  // namespace

namespace {

bool made_otherwise(const MysqlCreateText& source, const MysqlCreateText& target,
                    const std::string& foreign_key);
std::vector<std::string> made_for_foreign_kept(
    const MysqlCreateText& source, const MysqlCreateText& target,
    const std::unordered_set<std::string>& foreign_added);
// Whether `index` of `table` may be one the server made for a foreign key
// of it: it bears the key's name, or (a key made unnamed) the key stands
// on it.
bool made_for_foreign(const MysqlCreateText& table, const std::string& index);

// The source's key over `column` alone that the target lacks, for a
// numbering column the target lacks too: the two are added together.
const MysqlCreateText::Part* numbering_key(const MysqlCreateText& source, const MysqlCreateText& target,
                                           const std::string& column) {
  const MysqlCreateText::Part* c = find_part(source.columns, column);
  if (c == nullptr || !has_auto_increment(c->line) || find_part(target.columns, column) != nullptr) return nullptr;
  for (const MysqlCreateText::Part& k : source.keys) {
    if (find_part(target.keys, k.name) != nullptr) continue;
    const std::size_t open = k.line.find(" (");
    if (open == std::string::npos || !(k.line.starts_with("PRIMARY KEY") || k.line.starts_with("UNIQUE KEY") ||
                                       k.line.starts_with("KEY "))) {
      continue;
    }
    const std::string_view rest = std::string_view(k.line).substr(open + 1);
    if (rest.starts_with("(" + quoted(column) + ")")) return &k;
  }
  return nullptr;
}

}  // namespace

void mysql_compare_tables(const std::string& name, const MysqlCreateText& source, const MysqlCreateText& target,
                          const std::string& target_table, const std::string& target_database,
                          std::vector<SchemaDiffItem>& items, std::vector<DiffWarning>& warnings,
                          MysqlScript& script) {
  const auto warn = [&](std::string kind, std::string object, std::string property, std::string text) {
    warnings.push_back(DiffWarning{std::move(kind), name, std::move(object), std::move(property), std::move(text)});
  };
  const auto statement_count = [&] {
    std::size_t n = script.late_drops.size() + script.numbering_drops.size();
    for (const auto& phase : script.phases) n += phase.size();
    return n;
  };
  const std::size_t statements_before = statement_count();
  const auto alter = [&](MysqlPhase phase, std::string_view clause) {
    script.add(phase, fmt::format("ALTER TABLE {} {}", target_table, clause));
  };
  // Items by kind, listed columns first (the target's own last), then
  // constraints, then indexes.
  std::vector<SchemaDiffItem> column_items;
  std::vector<SchemaDiffItem> removed_columns;
  std::vector<SchemaDiffItem> constraint_items;
  std::vector<SchemaDiffItem> index_items;
  std::vector<SchemaDiffItem> table_items;
  const auto push = [&](std::string kind, std::string object, DiffChange change, std::string detail) {
    std::vector<SchemaDiffItem>& list = kind == "column"       ? (change == DiffChange::removed ? removed_columns : column_items)
                                        : kind == "constraint" ? constraint_items
                                        : kind == "index"      ? index_items
                                                               : table_items;
    list.push_back(SchemaDiffItem{name, std::move(kind), std::move(object), change, std::move(detail)});
  };

  // Keys and constraints of a kind: dropped where the source has another
  // or none, added where it has one the target lacks or has otherwise.
  // The server lists keys and checks in the order they were made, so those
  // the source lists after one that differs are made again behind it.
  // The index the server makes for a foreign key bears its name and comes
  // after the others; one the key's addition makes is left to it.
  std::unordered_set<std::string> foreign_names;
  std::unordered_set<std::string> foreign_added;
  for (const MysqlCreateText::Part& s : source.foreign_keys) {
    foreign_names.insert(s.name);
    const MysqlCreateText::Part* t = find_part(target.foreign_keys, s.name);
    if (t == nullptr || t->line != s.line) foreign_added.insert(s.name);
  }
  // A column that stops numbering does so before its key may go; whether
  // one numbers on both sides. A kept one stops in its own restatement; one
  // that goes stops in the statement that drops its key, or just before a
  // column of the source starts numbering, so a refusal before finds it
  // numbering still.
  bool numbered_kept = false;
  const bool numbering_added = std::any_of(source.columns.begin(), source.columns.end(), [&](const auto& s) {
    const MysqlCreateText::Part* t = find_part(target.columns, s.name);
    return has_auto_increment(s.line) && (t == nullptr || !has_auto_increment(t->line));
  });
  for (const MysqlCreateText::Part& t : target.columns) {
    if (!has_auto_increment(t.line)) continue;
    const MysqlCreateText::Part* s = find_part(source.columns, t.name);
    if (s != nullptr && has_auto_increment(s->line)) {
      numbered_kept = true;
    } else if (s == nullptr && numbering_added) {
      alter(MysqlPhase::after_keys, "MODIFY COLUMN " + without_auto_increment(t.line));
    } else if (s == nullptr) {
      script.numbering_drops.push_back(
          {name, target_table, quoted(t.name), "MODIFY COLUMN " + without_auto_increment(t.line)});
    }
  }
  // The columns of either side's primary key that change NULL-ability: the
  // server keeps a primary key's columns NOT NULL while it stands, so they
  // change in the statement that changes the key.
  const auto primary_columns = [&](const MysqlCreateText::Part& key) {
    const MysqlCreateText::Part* wanted = find_part(source.keys, key.name);
    std::vector<std::string> out;
    for (const MysqlCreateText::Part& c : source.columns) {
      const MysqlCreateText::Part* t = find_part(target.columns, c.name);
      if (t == nullptr || is_not_null(c.line) == is_not_null(t->line)) continue;
      const std::string name = quoted(c.name);
      if (key.line.find(name) != std::string::npos || (wanted != nullptr && wanted->line.find(name) != std::string::npos)) {
        out.push_back(c.name);
      }
    }
    return out;
  };
  // The foreign keys both sides have, otherwise.
  std::unordered_set<std::string> foreign_changed;
  for (const MysqlCreateText::Part& t : target.foreign_keys) {
    const MysqlCreateText::Part* s = find_part(source.foreign_keys, t.name);
    if (s != nullptr && s->line != t.line) foreign_changed.insert(t.name);
  }
  // Computed columns that switch between kept and computed on each read:
  // the server makes such a column only anew, which takes the keys and
  // checks over it along, so those are dropped and made with the column.
  // One that other columns are computed from cannot go (the user decides).
  std::unordered_set<std::string> switched;
  for (const MysqlCreateText::Part& s : source.columns) {
    const MysqlCreateText::Part* t = find_part(target.columns, s.name);
    if (t == nullptr || t->line == s.line || !is_generated(s.line) || !is_generated(t->line) ||
        is_virtual(s.line) == is_virtual(t->line)) {
      continue;
    }
    const bool computed_from = std::any_of(target.columns.begin(), target.columns.end(), [&](const auto& c) {
      return c.name != s.name && is_generated(c.line) && column_body(c).find(quoted(s.name)) != std::string::npos;
    });
    if (!computed_from) switched.insert(s.name);
  }
  std::unordered_set<std::string> remade_keys;
  std::unordered_set<std::string> remade_checks;
  for (const std::string& column : switched) {
    for (const auto* parts : {&source.keys, &target.keys}) {
      for (const MysqlCreateText::Part& p : *parts) {
        if (part_names_column(p.line, column)) remade_keys.insert(p.name);
      }
    }
    for (const auto* parts : {&source.checks, &target.checks}) {
      for (const MysqlCreateText::Part& p : *parts) {
        if (part_names_column(p.line, column)) remade_checks.insert(p.name);
      }
    }
  }
  // Keys whose only change is IGNORED, changed in place.
  std::unordered_set<std::string> toggled;
  const auto compare_named = [&](const std::vector<MysqlCreateText::Part>& wanted,
                                 const std::vector<MysqlCreateText::Part>& present, std::string_view kind) {
    const bool foreign = kind == "foreign key";
    const auto unordered = [&](const std::string& name) { return foreign || foreign_names.contains(name); };
    // A unique key is a constraint to the server's catalogue, as the
    // structures list it.
    const auto item_kind = [&](const MysqlCreateText::Part& part) -> std::string {
      return foreign || kind == "check" || part.line.starts_with("UNIQUE KEY") ? "constraint" : "index";
    };
    const auto drop = [&](const MysqlCreateText::Part& part) -> std::string {
      if (foreign) return "DROP FOREIGN KEY " + quoted(part.name);
      if (kind == "check") return "DROP CONSTRAINT " + quoted(part.name);
      return part.name == "PRIMARY" ? "DROP PRIMARY KEY" : "DROP INDEX " + quoted(part.name);
    };
    const auto add = [&](const MysqlCreateText::Part& part) {
      return "ADD " + (foreign ? qualified_references(part.line, target_database) : part.line);
    };
    // What the rows can refuse among the keys' statements runs before the rest.
    const auto refusable = [&](const MysqlCreateText::Part& part) {
      return kind == "check" || part.name == "PRIMARY" || part.line.starts_with("UNIQUE KEY");
    };
    const auto alter_key = [&](std::string_view clause, bool can_refuse) {
      alter(MysqlPhase::keys, clause);
      if (can_refuse) script.refusable.insert(script.phases[static_cast<std::size_t>(MysqlPhase::keys)].back());
    };
    // The keys both sides keep, by the rank the server lists them in (as
    // the source's columns make it).
    const auto rank = [&](const MysqlCreateText::Part& part) { return kind == "key" ? key_rank(part.line, source) : 0; };
    // Those over a computed column made anew go and come with it.
    const auto with_column = [&](const std::string& part) {
      return kind == "key" ? remade_keys.contains(part) : kind == "check" && remade_checks.contains(part);
    };
    std::map<int, std::vector<std::string>> order;
    for (const MysqlCreateText::Part& t : present) {
      if (with_column(t.name)) continue;
      const MysqlCreateText::Part* s = find_part(wanted, t.name);
      if (s != nullptr && s->line == t.line) {
        if (!unordered(t.name)) order[rank(t)].push_back(t.name);
        continue;
      }
      // A numbered column needs a key at every step: the primary key it
      // keeps is exchanged in one statement.
      if (s != nullptr && t.name == "PRIMARY" && numbered_kept) continue;
      // The index named after a changed foreign key changes once that key
      // is gone; one named after a foreign key that stays goes first.
      const bool under_foreign = !foreign && foreign_changed.contains(t.name);
      if (!foreign && !under_foreign && foreign_names.contains(t.name)) {
        if (kind == "key") script.keys_changed.insert(name);
        alter(MysqlPhase::drop_keys, drop(t));
        // Its foreign key's own change does not name it where that stays.
        if (s == nullptr && !foreign_added.contains(t.name))
          push(item_kind(t), t.name, DiffChange::removed, t.line);
        continue;
      }
      // A key that differs only in IGNORED keeps its place and is switched
      // where it stands.
      if (!foreign && !under_foreign && s != nullptr && kind != "check" &&
          without_ignored(s->line) == without_ignored(t.line)) {
        alter(MysqlPhase::keys, fmt::format("ALTER INDEX {} {}", quoted(t.name), is_ignored(s->line) ? "IGNORED" : "NOT IGNORED"));
        toggled.insert(t.name);
        if (!unordered(t.name)) order[rank(*s)].push_back(t.name);
        continue;
      }
      // Any other goes late, a changed one in the statement that makes it
      // anew, so a refusal before finds it standing. The index the server
      // made for a foreign key it drops by itself once a key added before
      // covers its columns (a foreign key renamed, or two exchanging names).
      if (kind == "key") script.keys_changed.insert(name);
      const bool server_made = !foreign && made_for_foreign(target, t.name);
      script.late_drops.push_back(MysqlLateDrop{
          name, target_table, server_made ? "DROP INDEX IF EXISTS " + quoted(t.name) : drop(t),
          t.line, foreign,
          s != nullptr ? fmt::format("ALTER TABLE {} {}", target_table, add(*s)) : "",
          t.name == "PRIMARY" ? primary_columns(t) : std::vector<std::string>{}, under_foreign});
      if (s == nullptr && !foreign_names.contains(t.name)) push(item_kind(t), t.name, DiffChange::removed, t.line);
    }
    // Foreign keys the server lists by name, whatever their order of making.
    // A key made behind those of its rank lands behind them: the kept keys
    // of that rank the source lists after it are made again behind it.
    std::map<int, bool> remake;
    std::map<int, std::size_t> kept;
    std::string previous;
    for (const MysqlCreateText::Part& s : wanted) {
      const std::string before = std::exchange(previous, s.name);
      if (with_column(s.name)) continue;
      const MysqlCreateText::Part* t = find_part(present, s.name);
      const bool same = t != nullptr && (t->line == s.line || toggled.contains(s.name));
      if (same && toggled.contains(s.name)) {
        push(item_kind(s), s.name, DiffChange::changed, fmt::format("{} → {}", t->line, s.line));
      }
      if (same && unordered(s.name)) continue;
      const int r = rank(s);
      const std::vector<std::string>& ranked = order[r];
      if (same && (remake[r] || kept[r] >= ranked.size() || ranked[kept[r]] != s.name)) remake[r] = true;
      if (same) ++kept[r];
      if (same && !remake[r]) continue;
      if (same) {
        push(item_kind(s), s.name, DiffChange::changed,
             before.empty() ? std::string("position: first") : "position: after " + before);
      }
      if (same && kind == "check") {
        alter(MysqlPhase::keys, fmt::format("{}, {}", drop(s), add(s)));
        continue;
      }
      // A key dropped and added as it was lands behind the others of its
      // rank only where the table is built anew; in one statement, so a
      // foreign key it serves (from either end) has it at every step.
      if (same) {
        script.keys_changed.insert(name);
        const std::string clause = fmt::format("{}, {}, FORCE", drop(s), add(s));
        alter_key(clause, refusable(s));
        // The rows met it as it stands: it keeps its place among the keys
        // of its rank whose rows are looked at first.
        if (refusable(s)) script.guarded_keys.emplace_back(target_table, clause);
        continue;
      }
      // The index of a foreign key the script adds is made by itself where
      // the source has it before keys the target keeps, for the key to
      // stand on: the server would make it behind them.
      const bool made_by_key = !foreign && t == nullptr && foreign_added.contains(s.name);
      // So where the server would not make it as the source has it (the
      // foreign key would stand on a key of the target as that goes).
      const bool placed =
          made_by_key && (kept[r] < ranked.size() || made_otherwise(source, target, s.name));
      if (!unordered(s.name) || placed) remake[r] = remake[r] || kept[r] < ranked.size();
      if (t != nullptr && s.name == "PRIMARY" && numbered_kept) {
        script.keys_changed.insert(name);
        std::vector<std::string> carried = primary_columns(*t);
        if (carried.empty()) {
          alter_key(fmt::format("{}, {}", drop(s), add(s)), true);
        } else {
          // Exchanged in the statement that changes those columns.
          alter_key(add(s), true);
          script.late_drops.push_back(MysqlLateDrop{name, target_table, drop(s), t->line, false,
                                                    fmt::format("ALTER TABLE {} {}", target_table, add(s)),
                                                    std::move(carried)});
        }
      } else if (foreign) {
        alter(MysqlPhase::foreign_keys, add(s));
      } else if (!made_by_key || placed) {
        alter_key(add(s), refusable(s));
      }
      if (!foreign && kind != "check" && foreign_added.contains(s.name) && t == nullptr) continue;
      push(item_kind(s), s.name, t == nullptr ? DiffChange::added : DiffChange::changed,
           t == nullptr ? s.line : fmt::format("{} → {}", t->line, s.line));
    }
  };
  // Where the server puts the indexes it made for foreign keys is its own
  // choice, so a different order is named, not changed.
  std::vector<std::string> source_made;
  std::vector<std::string> target_made;
  for (const MysqlCreateText::Part& s : source.keys) {
    const MysqlCreateText::Part* t = find_part(target.keys, s.name);
    if (foreign_names.contains(s.name) && t != nullptr && t->line == s.line) source_made.push_back(s.name);
  }
  for (const MysqlCreateText::Part& t : target.keys) {
    if (std::find(source_made.begin(), source_made.end(), t.name) != source_made.end()) target_made.push_back(t.name);
  }
  if (source_made != target_made) {
    for (const std::string& index : source_made) {
      warn("index", index, "order", fmt::format(
          "{}: the index {} the server made for a foreign key stands elsewhere among those it made ({} on the "
          "source, {} on the target); the server chooses where, so it is left as it is.",
          name, index, fmt::join(source_made, ", "), fmt::join(target_made, ", ")));
    }
  }
  // A key the server made for a foreign key cannot be moved without the
  // foreign key, so one that stands elsewhere among the keys both sides
  // keep as they are (a key added before it lands behind it) is named;
  // those the server made named above already.
  {
    const auto kept = [](const std::vector<MysqlCreateText::Part>& mine,
                         const std::vector<MysqlCreateText::Part>& theirs) {
      std::vector<std::string> out;
      for (const MysqlCreateText::Part& k : mine) {
        const MysqlCreateText::Part* other = find_part(theirs, k.name);
        if (other != nullptr && other->line == k.line) out.push_back(k.name);
      }
      return out;
    };
    const std::vector<std::string> source_kept = kept(source.keys, target.keys);
    const std::vector<std::string> target_kept = kept(target.keys, source.keys);
    std::vector<std::string> moved;
    bool made_moved = false;
    for (std::size_t i = 0; i < std::min(source_kept.size(), target_kept.size()); ++i) {
      if (source_kept[i] == target_kept[i]) continue;
      made_moved = made_moved || foreign_names.contains(source_kept[i]);
      if (source_made != target_made &&
          std::find(source_made.begin(), source_made.end(), source_kept[i]) != source_made.end()) {
        continue;
      }
      moved.push_back(source_kept[i]);
    }
    for (const std::string& index : moved) {
      warn("index", index, "order", made_moved ? fmt::format(
          "{}: the index {} stands elsewhere among the keys ({} on the source, {} on the target), beside one the "
          "server made for a foreign key; the server chooses where, so it is left as it is.",
          name, index, fmt::join(source_kept, ", "), fmt::join(target_kept, ", "))
          // The server lists keys as they were made: only making them again
          // moves one, which rebuilds it over every row.
          : fmt::format("{}: the index {} stands elsewhere among the keys ({} on the source, {} on the target); "
                        "the keys work alike in either order, so it is left as it is. Drop and add the keys to "
                        "order them as the source does.",
                        name, index, fmt::join(source_kept, ", "), fmt::join(target_kept, ", ")));
    }
  }
  compare_named(source.foreign_keys, target.foreign_keys, "foreign key");
  // Unique keys among the constraints, after the foreign keys and before the checks.
  compare_named(source.keys, target.keys, "key");
  compare_named(source.checks, target.checks, "check");
  // Renamed as it stands, such an index is the user's, which the server keeps.
  for (const std::string& index : made_for_foreign_kept(source, target, foreign_added)) {
    alter(MysqlPhase::drop_keys, fmt::format("RENAME INDEX {0} TO {0}", quoted(index)));
  }

  // The table's options; a default character set or collation set before
  // the columns, so the text columns restated below take the new one.
  const auto source_options = mysql_table_options(source.options);
  const auto target_options = mysql_table_options(target.options);
  const bool charset_differs = option_value(source_options, "CHARSET") != option_value(target_options, "CHARSET") ||
                               option_value(source_options, "COLLATE") != option_value(target_options, "COLLATE");
  if (source_options != target_options) {
    const std::size_t warned = warnings.size();
    auto wanted = source_options;
    // The server takes an option's name in any case.
    const auto same_option = [](const std::string& a, const std::string& b) {
      return sql_text::ascii_upper(a) == sql_text::ascii_upper(b);
    };
    for (const auto& [key, value] : target_options) {
      const bool kept = std::any_of(source_options.begin(), source_options.end(),
                                    [&](const auto& o) { return same_option(o.first, key); });
      if (kept) continue;
      if (value.empty()) {
        warn("table", name, "option " + key, fmt::format("{}: the table option {} differs; change it manually.", name, key));
      } else {
        wanted.emplace_back(key, option_default(key));
      }
    }
    std::vector<std::pair<std::string, std::string>> early;
    std::vector<std::pair<std::string, std::string>> late;
    for (auto& option : wanted) {
      const bool changed = std::find(target_options.begin(), target_options.end(), option) == target_options.end();
      if (!changed) continue;
      if (option.second.empty()) {
        warn("table", name, "option " + option.first,
             fmt::format("{}: the table option {} differs; change it manually.", name, option.first));
        continue;
      }
      (option.first == "CHARSET" || option.first == "COLLATE" ? early : late).push_back(option);
    }
    // An option the target writes that no statement clears: the
    // difference is named rather than left without a statement.
    if (early.empty() && late.empty() && warnings.size() == warned) {
      for (const auto& [key, value] : target_options) {
        if (std::find(source_options.begin(), source_options.end(), std::pair{key, value}) !=
            source_options.end()) {
          continue;
        }
        warn("table", name, "option " + key,
             fmt::format("{}: the table option {} differs; change it manually.", name, key));
      }
    }
    if (!early.empty()) {
      // COLLATE alone may name a collation of another set than the one in force.
      alter(MysqlPhase::early_options, fmt::format("DEFAULT CHARSET={} COLLATE={}", option_value(source_options, "CHARSET"),
                                                   option_value(source_options, "COLLATE")));
    }
    // A new engine takes over what the old one wrote implicitly
    // (Aria's PAGE_CHECKSUM=1) as set: what the source lacks is reset once
    // the engine has changed.
    std::vector<std::pair<std::string, std::string>> resets;
    if (option_value(source_options, "ENGINE") != option_value(target_options, "ENGINE")) {
      const auto reset = std::stable_partition(late.begin(), late.end(), [&](const auto& option) {
        return std::any_of(source_options.begin(), source_options.end(),
                           [&](const auto& o) { return same_option(o.first, option.first); });
      });
      resets.assign(reset, late.end());
      late.erase(reset, late.end());
      // TRANSACTIONAL is Aria's own: another engine keeps it as written
      // and refuses to reset it, so it goes while the table is still Aria.
      const auto aria_own = std::find_if(resets.begin(), resets.end(), [](const auto& option) {
        return option.first == "TRANSACTIONAL";
      });
      if (aria_own != resets.end() && option_value(source_options, "ENGINE") != "Aria") {
        alter(MysqlPhase::early_options, options_text({*aria_own}));
        resets.erase(aria_own);
      }
      // A row format or block size the new engine cannot take (InnoDB's
      // strict mode refuses FIXED, and a block size on uncompressed rows)
      // is reset in the engine's own change, which it would fail alone.
      const auto refused =
          std::stable_partition(resets.begin(), resets.end(), [](const auto& option) {
            return option.first != "ROW_FORMAT" && option.first != "KEY_BLOCK_SIZE";
          });
      late.insert(late.end(), refused, resets.end());
      resets.erase(refused, resets.end());
    }
    if (!late.empty()) alter(MysqlPhase::options, options_text(late));
    if (!resets.empty()) alter(MysqlPhase::options, options_text(resets));
    push("table", name, DiffChange::changed,
         fmt::format("options {} → {}", options_text(target_options), options_text(source_options)));
    const std::string engine = option_value(source_options, "ENGINE");
    if (engine != option_value(target_options, "ENGINE") && engine != "InnoDB")
      script.no_foreign_keys.insert(name);
    // Each index keeps the block size it had through a change of engine
    // or of KEY_BLOCK_SIZE, which the server then writes on it: the keys
    // are made again under the table's new options, once every key is
    // the source's.
    const std::string block = option_value(source_options, "KEY_BLOCK_SIZE");
    const std::string old_block = option_value(target_options, "KEY_BLOCK_SIZE");
    if ((!block.empty() || !old_block.empty()) &&
        (block != old_block || engine != option_value(target_options, "ENGINE")) &&
        !source.keys.empty()) {
      std::vector<std::string> clauses;
      for (const MysqlCreateText::Part& k : source.keys) {
        clauses.push_back(k.name == "PRIMARY" ? "DROP PRIMARY KEY"
                                              : "DROP INDEX " + quoted(k.name));
      }
      for (const MysqlCreateText::Part& k : source.keys) clauses.push_back("ADD " + k.line);
      alter(MysqlPhase::drop_late, fmt::format("{}", fmt::join(clauses, ", ")));
    }
  }

  // Columns: each of the source's in order, added or restated where it
  // differs or stands elsewhere, placed after the one before it; so each
  // reaches its place with those before it. The target's own go once
  // everything the rows may refuse has run, so a refused script loses no
  // data (and the server never sees a table left without columns).
  std::vector<std::string> order;
  for (std::size_t i = 0; i < target.columns.size(); ++i) {
    const MysqlCreateText::Part& t = target.columns[i];
    if (find_part(source.columns, t.name) == nullptr) {
      alter(MysqlPhase::drop_columns, "DROP COLUMN " + quoted(t.name));
      push("column", t.name, DiffChange::removed, column_body(t));
      // A column of the source alone, of the same type in the same place,
      // may be this one renamed: its values do not go over.
      if (i < source.columns.size() && find_part(target.columns, source.columns[i].name) == nullptr &&
          column_type_part(column_body(source.columns[i])) == column_type_part(column_body(t))) {
        warn("column", t.name, "rename", fmt::format(
            "{}: column {} of the source stands where the target has {}, of the same type; it may be a rename, but "
            "the script drops {} with its values and adds {} without them.",
            name, source.columns[i].name, t.name, t.name, source.columns[i].name));
      }
    } else {
      order.push_back(t.name);
    }
  }
  bool counter_needed = false;
  for (std::size_t i = 0; i < source.columns.size(); ++i) {
    const MysqlCreateText::Part& s = source.columns[i];
    const MysqlCreateText::Part* t = find_part(target.columns, s.name);
    const std::string place = i == 0 ? "FIRST" : "AFTER " + quoted(source.columns[i - 1].name);
    const bool in_place = i < order.size() && order[i] == s.name;
    const bool restated = charset_differs && is_textual(column_body(s));
    if (t != nullptr && t->line == s.line && in_place && !restated) continue;
    // A column computed on one side only holds values the other does not
    // make: the user decides what becomes of them. So with one the server
    // switches between kept and computed on each read, which it does only
    // anew, that other columns are computed from: it goes only with them.
    const bool one_side = t != nullptr && t->line != s.line && is_generated(s.line) != is_generated(t->line);
    const bool computed_from = t != nullptr && t->line != s.line && is_generated(s.line) && is_generated(t->line) &&
                               is_virtual(s.line) != is_virtual(t->line) && !switched.contains(s.name);
    if (one_side || computed_from) {
      warn("column", s.name, "generation",
           one_side ? fmt::format("{}: column {} is computed differently on the two sides; change it manually.", name,
                                  s.name)
                    : fmt::format("{}: column {} is kept on one side and computed on each read on the other, and "
                                  "other columns are computed from it; change it manually.",
                                  name, s.name));
      push("column", s.name, DiffChange::changed, fmt::format("{} → {}", column_body(*t), column_body(s)));
      if (!in_place) {
        warn("column", s.name, "order",
             fmt::format("{}: column {} stands elsewhere on the source ({}); move it manually.", name, s.name, place));
      }
      order.erase(std::remove(order.begin(), order.end(), s.name), order.end());
      order.insert(order.begin() + static_cast<std::ptrdiff_t>(std::min(i, order.size())), s.name);
      continue;
    }
    // One that switches is made anew with the keys and checks over it; the
    // server lists keys of a rank and checks as they were made, so the
    // kept ones the source lists behind them are made again behind them.
    if (t != nullptr && switched.contains(s.name)) {
      std::vector<std::string> drops;
      for (const MysqlCreateText::Part& k : target.keys) {
        if (!remade_keys.contains(k.name)) continue;
        drops.push_back(k.name == "PRIMARY" ? "DROP PRIMARY KEY" : "DROP INDEX " + quoted(k.name));
      }
      for (const MysqlCreateText::Part& c : target.checks) {
        if (remade_checks.contains(c.name)) drops.push_back("DROP CONSTRAINT " + quoted(c.name));
      }
      drops.push_back("DROP COLUMN " + quoted(t->name));
      alter(MysqlPhase::drop_computed, fmt::format("{}", fmt::join(drops, ", ")));
      std::vector<std::string> adds{fmt::format("ADD COLUMN {} {}", s.line, place)};
      std::unordered_set<int> ranks;
      for (const MysqlCreateText::Part& k : source.keys) {
        const int r = key_rank(k.line, source);
        const MysqlCreateText::Part* old = find_part(target.keys, k.name);
        if (remade_keys.contains(k.name)) {
          adds.push_back("ADD " + k.line);
          ranks.insert(r);
          if (old == nullptr || old->line != k.line) {
            push(k.line.starts_with("UNIQUE KEY") ? "constraint" : "index", k.name,
                 old == nullptr ? DiffChange::added : DiffChange::changed,
                 old == nullptr ? k.line : fmt::format("{} → {}", old->line, k.line));
          }
        } else if (ranks.contains(r) && old != nullptr && old->line == k.line && k.name != "PRIMARY" &&
                   !foreign_names.contains(k.name)) {
          adds.push_back(fmt::format("DROP INDEX {}, ADD {}", quoted(k.name), k.line));
        }
      }
      for (const MysqlCreateText::Part& k : target.keys) {
        if (remade_keys.contains(k.name) && find_part(source.keys, k.name) == nullptr) {
          push(k.line.starts_with("UNIQUE KEY") ? "constraint" : "index", k.name, DiffChange::removed, k.line);
        }
      }
      bool behind = false;
      for (const MysqlCreateText::Part& c : source.checks) {
        const MysqlCreateText::Part* old = find_part(target.checks, c.name);
        if (remade_checks.contains(c.name)) {
          adds.push_back("ADD " + c.line);
          behind = true;
          if (old == nullptr || old->line != c.line) {
            push("constraint", c.name, old == nullptr ? DiffChange::added : DiffChange::changed,
                 old == nullptr ? c.line : fmt::format("{} → {}", old->line, c.line));
          }
        } else if (behind && old != nullptr && old->line == c.line) {
          adds.push_back(fmt::format("DROP CONSTRAINT {}, ADD {}", quoted(c.name), c.line));
        }
      }
      for (const MysqlCreateText::Part& c : target.checks) {
        if (remade_checks.contains(c.name) && find_part(source.checks, c.name) == nullptr) {
          push("constraint", c.name, DiffChange::removed, c.line);
        }
      }
      order.erase(std::remove(order.begin(), order.end(), s.name), order.end());
      alter(MysqlPhase::columns, fmt::format("{}", fmt::join(adds, ", ")));
      script.restated.emplace_back(name, s.name);
      script.retyped.emplace_back(name, s.name);
      order.insert(order.begin() + static_cast<std::ptrdiff_t>(std::min(i, order.size())), s.name);
      push("column", s.name, DiffChange::changed, fmt::format("{} → {} (made anew)", column_body(*t), column_body(s)));
      continue;
    }
    const bool automatic = has_auto_increment(s.line) && (t == nullptr || t->line != s.line);
    const std::string line = automatic ? without_auto_increment(s.line) : s.line;
    // A column computed on each read is recomputed in place, where the
    // server meets no check over it: copied, the rows meet them.
    const bool checked = t != nullptr && t->line != s.line && is_virtual(s.line) &&
                         (!mysql_column_check(s.line).empty() ||
                          std::any_of(source.checks.begin(), source.checks.end(),
                                      [&](const MysqlCreateText::Part& c) { return part_names_column(c.line, s.name); }));
    const std::string copied = checked ? place + ", ALGORITHM=COPY" : place;
    if (t == nullptr || t->line != line || !in_place || restated) {
      alter(MysqlPhase::columns, fmt::format("{} {} {}", t == nullptr ? "ADD COLUMN" : "MODIFY COLUMN", line, copied));
      if (t != nullptr) {
        // As the column stands once the numbering that goes has gone.
        const std::string current =
            has_auto_increment(t->line) && !has_auto_increment(s.line) ? without_auto_increment(t->line) : t->line;
        script.restatements.push_back(MysqlRestatement{
            name, s.name, script.phases[static_cast<std::size_t>(MysqlPhase::columns)].back(),
            fmt::format("MODIFY COLUMN {} {}", line, copied),
            in_place ? "" : fmt::format("MODIFY COLUMN {} {}", current, place)});
      }
      if (t != nullptr && t->line != s.line) script.restated.emplace_back(name, s.name);
      if (t != nullptr && (restated || column_type_part(column_body(*t)) != column_type_part(column_body(s)))) {
        script.retyped.emplace_back(name, s.name);
        if (!restated && keeps_values(column_body(*t), column_body(s))) script.values_kept.emplace_back(name, s.name);
      }
    }
    // A kept column that starts drawing from a sequence draws past the
    // values its rows hold, or the next insert collides with one of them.
    if (const std::string drawn = drawn_sequence(s.line); t != nullptr && !drawn.empty() && drawn != drawn_sequence(t->line)) {
      // SETVAL takes a number as written, so the statement is made first.
      script.add(MysqlPhase::after_keys,
                 fmt::format("SET @cv_drawn = (SELECT CONCAT('DO SETVAL({}, ', MAX({}), ')') FROM {} HAVING MAX({}) IS "
                             "NOT NULL)",
                             drawn, quoted(s.name), target_table, quoted(s.name)));
      script.add(MysqlPhase::after_keys, "PREPARE cv_drawn FROM COALESCE(@cv_drawn, 'DO 0')");
      script.add(MysqlPhase::after_keys, "EXECUTE cv_drawn");
      script.add(MysqlPhase::after_keys, "DEALLOCATE PREPARE cv_drawn");
    }
    // A column added numbering with a key of its own alone, which the
    // target lacks, is added with that key in one statement: the server
    // numbers the rows as it adds them, so they repeat no value.
    const MysqlCreateText::Part* own_key = automatic && t == nullptr ? numbering_key(source, target, s.name) : nullptr;
    auto& keys_phase = script.phases[static_cast<std::size_t>(MysqlPhase::keys)];
    const auto key_statement = own_key == nullptr ? keys_phase.end()
                                                  : std::find(keys_phase.begin(), keys_phase.end(),
                                                              fmt::format("ALTER TABLE {} ADD {}", target_table,
                                                                          own_key->line));
    if (own_key != nullptr && key_statement != keys_phase.end()) {
      script.refusable.erase(*key_statement);
      keys_phase.erase(key_statement);
      script.phases[static_cast<std::size_t>(MysqlPhase::columns)].back() =
          fmt::format("ALTER TABLE {} ADD COLUMN {} {}, ADD {}", target_table, s.line, place, own_key->line);
      counter_needed = true;
    } else if (automatic) {
      // Numbering needs the key, which the keys' phase adds.
      alter(MysqlPhase::after_keys, "MODIFY COLUMN " + s.line);
      if (t == nullptr || !has_auto_increment(t->line)) counter_needed = true;
    }
    order.erase(std::remove(order.begin(), order.end(), s.name), order.end());
    order.insert(order.begin() + static_cast<std::ptrdiff_t>(std::min(i, order.size())), s.name);
    if (t == nullptr) {
      push("column", s.name, DiffChange::added, column_body(s));
    } else if (t->line != s.line || restated) {
      push("column", s.name, DiffChange::changed, fmt::format("{} → {}", column_body(*t), column_body(s)));
    } else {
      push("column", s.name, DiffChange::changed, "position: " + place);
    }
  }
  // A column that starts numbering goes on from where the source's would.
  if (const std::string counter = auto_increment_option(source.options); counter_needed && !counter.empty()) {
    alter(MysqlPhase::after_keys, counter);
  }

  if (source.partitioning != target.partitioning) {
    if (source.partitioning.empty()) {
      alter(MysqlPhase::options, "REMOVE PARTITIONING");
    } else {
      alter(MysqlPhase::options, source.partitioning);
    }
    push("table", name, DiffChange::changed,
         fmt::format("partitioning {} → {}", target.partitioning.empty() ? "none" : target.partitioning,
                     source.partitioning.empty() ? "none" : source.partitioning));
  }

  // An application-time period: its columns are NOT NULL while it
  // stands, so it is made once they are, and goes before they may hold
  // NULL or go. The keys over it go with it; a changed one changes in one
  // statement, which keeps them.
  const std::optional<MysqlPeriod> source_period = find_period(source);
  const std::optional<MysqlPeriod> target_period = find_period(target);
  if (source_period && !target_period) {
    alter(MysqlPhase::columns, "ADD " + source_period->line);
    push("table", name, DiffChange::added, source_period->line);
  } else if (target_period && (!source_period || source_period->line != target_period->line)) {
    std::vector<std::string> clauses;
    if (source_period) {
      clauses.push_back(fmt::format("DROP PERIOD FOR {}, ADD {}", quoted(target_period->name),
                                    source_period->line));
    } else {
      for (const MysqlCreateText::Part& k : target.keys) {
        if (!without_overlaps(k.line)) continue;
        clauses.push_back("DROP INDEX " + quoted(k.name));
        const auto late = std::find_if(script.late_drops.begin(), script.late_drops.end(),
                                       [&](const MysqlLateDrop& d) {
                                         return !d.foreign && d.table == name && d.line == k.line;
                                       });
        if (late == script.late_drops.end()) continue;
        if (!late->addition.empty()) script.add(MysqlPhase::keys, late->addition);
        script.late_drops.erase(late);
      }
      clauses.push_back("DROP PERIOD FOR " + quoted(target_period->name));
    }
    alter(source_period ? MysqlPhase::columns : MysqlPhase::drop_keys,
          fmt::format("{}", fmt::join(clauses, ", ")));
    // The columns it leaves take the NULL-ability the server kept from them.
    for (const std::string& column : {target_period->start, target_period->end}) {
      const auto s =
          std::find_if(source.columns.begin(), source.columns.end(),
                       [&](const MysqlCreateText::Part& c) { return quoted(c.name) == column; });
      if (!source_period || s == source.columns.end() || is_not_null(s->line)) continue;
      if (source_period->start == column || source_period->end == column) continue;
      alter(MysqlPhase::columns, "MODIFY COLUMN " + s->line);
    }
    push("table", name, source_period ? DiffChange::changed : DiffChange::removed,
         source_period ? fmt::format("{} → {}", target_period->line, source_period->line)
                       : target_period->line);
  }
  const auto not_period = [](const std::string& line) { return !period_of(line).has_value(); };
  std::vector<std::string> left;
  std::vector<std::string> right;
  std::copy_if(source.other.begin(), source.other.end(), std::back_inserter(left), not_period);
  std::copy_if(target.other.begin(), target.other.end(), std::back_inserter(right), not_period);
  std::sort(left.begin(), left.end());
  std::sort(right.begin(), right.end());
  if (left != right) {
    push("table", name, DiffChange::changed, "parts not compared");
    warn("table", name, "definition", fmt::format("{}: these parts are not compared; align them manually: source {}; target {}", name,
                                   left.empty() ? "none" : fmt::format("{}", fmt::join(left, ", ")),
                                   right.empty() ? "none" : fmt::format("{}", fmt::join(right, ", "))));
  }
  // The server alters a system-versioned table only when told to keep its
  // history as it stands.
  const auto versioned = [](const std::vector<std::pair<std::string, std::string>>& options) {
    return std::any_of(options.begin(), options.end(), [](const auto& o) { return o.first == "WITH SYSTEM VERSIONING"; });
  };
  if (versioned(target_options) && statement_count() != statements_before) {
    script.versioned_alters = true;
    warn("table", name, "versioning", fmt::format(
        "{}: the target's table is system-versioned, which MariaDB alters only with "
        "system_versioning_alter_history = KEEP: the script sets it for its session, so the table's history rows "
        "stay as they are (a column that goes takes its history with it).",
        name));
  }
  for (auto* list : {&column_items, &removed_columns, &constraint_items, &index_items, &table_items}) {
    for (SchemaDiffItem& item : *list) items.push_back(std::move(item));
  }
}

namespace {

// The columns of a foreign key line, the table it references (with its
// database when it names one) and the referenced columns.
struct ForeignKeyShape {
  std::vector<std::string> columns;
  std::string database;
  std::string table;
  std::vector<std::string> target_columns;
};

std::optional<ForeignKeyShape> foreign_key_shape(std::string_view line) {
  ForeignKeyShape out;
  const auto names = [&](std::size_t at, std::vector<std::string>& into) -> std::size_t {
    if (at >= line.size() || line[at] != '(') return std::string_view::npos;
    ++at;
    while (at < line.size() && line[at] == '`') {
      auto [name, end] = backquoted_name(line, at);
      if (end == std::string_view::npos) return end;
      into.push_back(std::move(name));
      at = end < line.size() && line[end] == ',' ? end + 1 : end;
      while (at < line.size() && line[at] == ' ') ++at;
    }
    return at < line.size() && line[at] == ')' ? at + 1 : std::string_view::npos;
  };
  const std::size_t key = line.find("FOREIGN KEY (");
  if (key == std::string_view::npos) return std::nullopt;
  std::size_t at = names(key + 12, out.columns);
  if (at == std::string_view::npos || !line.substr(at).starts_with(" REFERENCES `")) return std::nullopt;
  auto [first, end] = backquoted_name(line, at + 12);
  if (end == std::string_view::npos) return std::nullopt;
  out.table = std::move(first);
  if (end < line.size() && line[end] == '.') {
    auto [second, after] = backquoted_name(line, end + 1);
    if (after == std::string_view::npos) return std::nullopt;
    out.database = std::move(out.table);
    out.table = std::move(second);
    end = after;
  }
  if (end >= line.size() || line[end] != ' ' || names(end + 1, out.target_columns) == std::string_view::npos) {
    return std::nullopt;
  }
  return out;
}

// Statements that stop the script, with the server's own refusal, where
// the target's rows do not meet a changed foreign key's new form
// (`addition`, "ALTER TABLE … ADD CONSTRAINT `n` FOREIGN KEY …"): run
// before its old form goes, they leave that one standing. None where only
// its actions differ from the old form's, whose rows met the same
// reference.
std::vector<std::string> refusal_guard(const std::string& addition, const MysqlLateDrop& d,
                                       const ForeignKeyShape& old_shape, const std::string& database) {
  const std::size_t at = addition.find(" ADD CONSTRAINT ");
  if (at == std::string::npos) return {};
  const std::optional<ForeignKeyShape> shape = foreign_key_shape(std::string_view(addition).substr(at + 5));
  if (!shape || shape->columns.size() != shape->target_columns.size()) return {};
  const auto home = [&](const std::string& db) { return db.empty() ? database : db; };
  if (shape->columns == old_shape.columns && shape->table == old_shape.table &&
      shape->target_columns == old_shape.target_columns && home(shape->database) == home(old_shape.database)) {
    return {};
  }
  std::vector<std::string> nulls;
  std::vector<std::string> matches;
  for (std::size_t i = 0; i < shape->columns.size(); ++i) {
    const std::string own = d.target_table + "." + quoted(shape->columns[i]);
    nulls.push_back(own + " IS NULL");
    matches.push_back(fmt::format("cv_ref.{} = {}", quoted(shape->target_columns[i]), own));
  }
  const std::string referenced = quoted(home(shape->database)) + "." + quoted(shape->table);
  const std::string name = addition.substr(at + 16, addition.find(" FOREIGN KEY ", at) - at - 16);
  const std::string message = fmt::format("{}: rows refer to rows {} lacks, so foreign key {} cannot change; change "
                                          "those rows first.",
                                          d.table, shape->table, name);
  return mysql_refusal_guard(fmt::format("SELECT 1 FROM {} WHERE NOT ({} OR EXISTS (SELECT 1 FROM {} cv_ref WHERE {}))",
                                         d.target_table, fmt::join(nulls, " OR "), referenced,
                                         fmt::join(matches, " AND ")),
                             message);
}

}  // namespace

std::vector<std::string> mysql_refusal_guard(const std::string& offending, const std::string& message) {
  const SqlDialect& dialect = dialect_for_flavor(Flavor::mysql);
  const std::string refusal = "SIGNAL SQLSTATE '23000' SET MESSAGE_TEXT = " + dialect.string_literal(message);
  return {fmt::format("SET @cv_refusal = IF(EXISTS ({}), {}, 'DO 0')", offending, dialect.string_literal(refusal)),
          "EXECUTE IMMEDIATE @cv_refusal"};
}

std::vector<std::string> mysql_computed_guard(const std::string& table, const DiffRowCheck& check) {
  const SqlDialect& dialect = dialect_for_flavor(Flavor::mysql);
  // A query only warns where the expression fails on a row; the handler
  // hears those warnings, not the notes. Without ERROR_FOR_DIVISION_BY_ZERO
  // a division by zero does not even warn: it is added for the look and
  // the session's own mode set back, whatever happens.
  return {"EXECUTE IMMEDIATE " +
          dialect.string_literal(
              fmt::format("BEGIN NOT ATOMIC DECLARE cv_failed INT DEFAULT 0; DECLARE cv_mode TEXT "
                          "DEFAULT @@SESSION.sql_mode; "
                          "DECLARE EXIT HANDLER FOR SQLEXCEPTION BEGIN SET SESSION sql_mode = "
                          "cv_mode; RESIGNAL; END; "
                          "SET SESSION sql_mode = CONCAT(cv_mode, ',{}'); BEGIN DECLARE CONTINUE "
                          "HANDLER FOR SQLWARNING SET "
                          "cv_failed = 1; DO (SELECT COUNT({}) FROM {}); END; SET SESSION sql_mode "
                          "= cv_mode; IF cv_failed THEN "
                          "SIGNAL SQLSTATE '23000' SET MESSAGE_TEXT = {}; END IF; END",
                          kMysqlFailingMode, check.expression, table,
                          dialect.string_literal(mysql_computed_failure_message(check, ""))))};
}

std::string mysql_computed_failure_message(const DiffRowCheck& check, const std::string& failure) {
  return fmt::format(
      "{}: column {} is computed by an expression that fails on a row of the target{}, so the "
      "script stops before changing anything; change those rows first.",
      check.table, check.column, failure.empty() ? "" : " (" + failure + ")");
}

namespace {

// "foreign key k of d.t" or "foreign keys …", as a sentence names them.
std::string foreign_keys_text(const std::vector<std::string>& keys) {
  return fmt::format("{} {}", keys.size() == 1 ? "foreign key" : "foreign keys",
                     fmt::join(keys, ", "));
}

}  // namespace

void mysql_refuse_unkept_references(
    const std::vector<std::tuple<std::string, MysqlCreateText, MysqlCreateText>>& tables,
    const std::string& target_database, MysqlScript& script, std::vector<DiffWarning>& warnings) {
  const auto engine_of = [&](const std::string& table, bool of_source) {
    const auto kept = std::find_if(tables.begin(), tables.end(),
                                   [&](const auto& k) { return std::get<0>(k) == table; });
    if (kept == tables.end()) return std::string();
    return option_value(
        mysql_table_options(of_source ? std::get<1>(*kept).options : std::get<2>(*kept).options),
        "ENGINE");
  };
  // A kept table that holds no foreign keys on either side: one the script
  // adds to it is refused as badly formed.
  const auto never_held = [&](const std::string& table) {
    const std::string engine = engine_of(table, true);
    const std::string old_engine = engine_of(table, false);
    return !engine.empty() && !old_engine.empty() && sql_text::ascii_upper(engine) != "INNODB" &&
           sql_text::ascii_upper(old_engine) != "INNODB";
  };
  // By the table referred to: "key of table" for each key.
  std::map<std::string, std::vector<std::string>> referring;
  // The keys the script adds to such a table: (table, key) by the table.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> added_to_unheld;
  const auto refers = [&](const std::string& table, const std::string& key, std::string_view line,
                          bool added) {
    const std::optional<ForeignKeyShape> shape = foreign_key_shape(line);
    if (!shape || (!shape->database.empty() && shape->database != target_database)) return;
    if (script.no_foreign_keys.contains(shape->table)) {
      referring[shape->table].push_back(fmt::format("{} of {}", key, table));
    } else if (added && never_held(shape->table)) {
      added_to_unheld[shape->table].emplace_back(table, key);
    }
  };
  for (const auto& [name, source, target] : tables) {
    for (const MysqlCreateText::Part& s : source.foreign_keys) {
      const MysqlCreateText::Part* t = find_part(target.foreign_keys, s.name);
      if (t != nullptr && t->line == s.line) refers(name, s.name, s.line, false);
    }
  }
  // Those the script makes, of new tables too: ALTER TABLE `d`.`t` ADD CONSTRAINT `n` FOREIGN KEY …
  for (const std::string& statement :
       script.phases[static_cast<std::size_t>(MysqlPhase::foreign_keys)]) {
    const std::size_t at = statement.find(" ADD CONSTRAINT `");
    if (!statement.starts_with("ALTER TABLE `") || at == std::string::npos) continue;
    const auto [database, database_end] = backquoted_name(statement, 12);
    if (database_end == std::string::npos || database_end >= statement.size() ||
        statement[database_end] != '.') {
      continue;
    }
    const std::string table = backquoted_name(statement, database_end + 1).first;
    refers(table, backquoted_name(statement, at + 16).first,
           std::string_view(statement).substr(at + 5), true);
  }
  const auto refuse = [&](DiffWarning warning) {
    for (std::string& g : mysql_refusal_guard("SELECT 1", warning.text))
      script.guards.push_back(std::move(g));
    warnings.push_back(std::move(warning));
  };
  for (const auto& [table, keys] : referring) {
    refuse({"table", table, table, "option ENGINE",
            fmt::format(
                "{}: the table becomes {}, which holds no foreign keys, yet {} refers to it on the "
                "source; MariaDB refuses the change while such a key stands, so the script stops "
                "before it changes anything. Drop the key or change the engine manually.",
                table, engine_of(table, true), foreign_keys_text(keys))});
  }
  // Another database's keys stand on the table whatever the script does,
  // which drops none of them.
  for (const std::string& table : script.no_foreign_keys) {
    const auto elsewhere = script.referred_elsewhere.find(table);
    if (elsewhere == script.referred_elsewhere.end() || elsewhere->second.empty()) continue;
    refuse(
        {"table", table, table, "option ENGINE",
         fmt::format(
             "{}: the table becomes {}, which holds no foreign keys, yet {} of another database "
             "refers to it; MariaDB refuses the change while such a key stands, and the script "
             "drops no key of another database, so it stops before it changes anything. Drop the "
             "key or change the engine manually.",
             table, engine_of(table, true), foreign_keys_text(elsewhere->second))});
  }
  for (const auto& [referred, keys] : added_to_unheld) {
    for (const auto& [table, key] : keys) {
      refuse(
          {"constraint", table, key, "references",
           fmt::format(
               "{}: foreign key {} refers to {}, which is {} on both sides and holds no foreign "
               "keys, so MariaDB refuses to add it; the script stops before it changes anything. "
               "Make {} InnoDB or drop the key on the source.",
               table, key, referred, engine_of(referred, true), referred)});
    }
  }
}

namespace {
bool key_leads_with(std::string_view line, const std::vector<std::string>& columns);
}  // namespace

void mysql_refuse_outer_reference_changes(
    const std::vector<std::tuple<std::string, MysqlCreateText, MysqlCreateText>>& tables,
    MysqlScript& script, std::vector<DiffWarning>& warnings) {
  const auto refuse = [&](DiffWarning warning) {
    for (std::string& g : mysql_refusal_guard("SELECT 1", warning.text))
      script.guards.push_back(std::move(g));
    warnings.push_back(std::move(warning));
  };
  const std::string kept =
      "and the script drops no key of another database, so it stops before it changes anything";
  for (const std::string& table : script.dropped) {
    const auto elsewhere = script.referred_elsewhere.find(table);
    if (elsewhere == script.referred_elsewhere.end() || elsewhere->second.empty()) continue;
    refuse({"table", table, table, "presence",
            fmt::format("{}: the table goes, yet {} of another database refers to it; MariaDB "
                        "refuses to drop it "
                        "while such a key stands, {}. Drop the key or the table manually.",
                        table, foreign_keys_text(elsewhere->second), kept)});
  }
  for (const auto& [name, source, target] : tables) {
    // A partitioned table holds no foreign keys, nor may any refer to it.
    const auto elsewhere = script.referred_elsewhere.find(name);
    if (!source.partitioning.empty() && target.partitioning.empty() &&
        elsewhere != script.referred_elsewhere.end() && !elsewhere->second.empty()) {
      refuse({"table", name, name, "partitioning",
              fmt::format(
                  "{}: the table becomes partitioned, yet {} of another database refers to it; "
                  "MariaDB refuses to partition it while such a key stands, {}. Drop the key or "
                  "partition the table manually.",
                  name, foreign_keys_text(elsewhere->second), kept)});
    }
    const auto referred = script.referred_columns.find(name);
    if (referred == script.referred_columns.end()) continue;
    for (const auto& [key, named] : referred->second) {
      // The server reads column names in any case: each as the source
      // spells it, which the script gives the target's.
      std::vector<std::string> columns;
      for (const std::string& c : named) {
        const auto spelt = std::find_if(
            source.columns.begin(), source.columns.end(), [&](const MysqlCreateText::Part& p) {
              return sql_text::ascii_upper(p.name) == sql_text::ascii_upper(c);
            });
        columns.push_back(spelt == source.columns.end() ? c : spelt->name);
      }
      const auto missing = std::find_if(columns.begin(), columns.end(), [&](const std::string& c) {
        return find_part(source.columns, c) == nullptr;
      });
      if (missing != columns.end()) {
        refuse(
            {"column", name, *missing, "presence",
             fmt::format(
                 "{}: column {} goes, yet foreign key {} of another database refers to it; MariaDB "
                 "refuses to drop it while the key stands, {}. Drop the key or the column "
                 "manually.",
                 name, *missing, key, kept)});
        continue;
      }
      const auto retyped = std::find_if(columns.begin(), columns.end(), [&](const std::string& c) {
        return std::find(script.retyped.begin(), script.retyped.end(), std::pair{name, c}) !=
               script.retyped.end();
      });
      if (retyped != columns.end()) {
        refuse({"column", name, *retyped, "type",
                fmt::format("{}: column {} changes its type, character set or collation, yet "
                            "foreign key {} of "
                            "another database refers to it; MariaDB refuses the change while the "
                            "key stands, {}. "
                            "Drop the key or change the column manually.",
                            name, *retyped, key, kept)});
        continue;
      }
      const auto leads = [&](const MysqlCreateText::Part& k) {
        return key_leads_with(k.line, columns);
      };
      if (std::any_of(source.keys.begin(), source.keys.end(), leads)) continue;
      // The server lets a statement replace the key such a key stands on
      // by one over other columns, leaving it on no index and enforced no
      // more: named by the index of the target it stands on now.
      const auto standing = std::find_if(target.keys.begin(), target.keys.end(), leads);
      const std::string index = standing == target.keys.end() ? "" : standing->name;
      const bool kept_index = !index.empty() && find_part(source.keys, index) != nullptr;
      script.unrefused = true;
      refuse(
          {"index", name, index, kept_index ? "definition" : "presence",
           fmt::format(
               "{}: foreign key {} of another database refers to columns {}, over which the "
               "source's "
               "table has no index, so the script would leave the key on none, enforced no more; "
               "the script drops no key of another database, so it stops before it changes "
               "anything. "
               "Keep an index leading with those columns, or change the key manually.",
               name, key, fmt::join(columns, ", "))});
    }
  }
}

void mysql_place_late_drops(const DiffAddress& target_address, MysqlScript& script) {
  auto& columns = script.phases[static_cast<std::size_t>(MysqlPhase::columns)];
  auto& keys = script.phases[static_cast<std::size_t>(MysqlPhase::keys)];
  const auto restated = [&](const std::string& table, const std::string& column) {
    return std::find(script.restated.begin(), script.restated.end(), std::pair{table, column}) != script.restated.end();
  };
  // Takes a late drop's new form out of `list`: its clauses, or "" when it
  // is not there.
  const auto take_addition = [&](std::vector<std::string>& list, const MysqlLateDrop& d) -> std::string {
    const auto found = d.addition.empty() ? list.end() : std::find(list.begin(), list.end(), d.addition);
    if (found == list.end()) return "";
    std::string clauses = found->substr(d.target_table.size() + 13);
    script.refusable.erase(*found);
    list.erase(found);
    return clauses;
  };

  // Keys and checks in the way of a column change (over a column whose
  // type changes, or a primary key over one changing NULL-ability) change
  // in one statement with it, per table, so the rows refusing any of it
  // leave all of it standing. The column's own statement then only moves
  // it, if it moves.
  struct Fused {
    std::string table;
    std::string target_table;
    std::vector<std::string> drops;
    std::vector<std::string> columns;
    std::vector<std::string> additions;
  };
  std::vector<Fused> fused;
  std::vector<const MysqlLateDrop*> rest;
  // A column that goes stops numbering in the first statement that drops
  // a key over it: the clause to put before that drop.
  const auto stop_numbering = [&](const MysqlLateDrop& d) {
    std::string out;
    if (d.foreign) return out;
    for (auto it = script.numbering_drops.begin(); it != script.numbering_drops.end();) {
      if (it->table != d.table || d.line.find(it->column) == std::string::npos) {
        ++it;
        continue;
      }
      out += it->clause + ", ";
      it = script.numbering_drops.erase(it);
    }
    return out;
  };
  for (const MysqlLateDrop& d : script.late_drops) {
    std::vector<std::string> carried = d.foreign || d.under_foreign ? std::vector<std::string>{} : d.carries;
    for (const auto& [table, column] : script.retyped) {
      if (d.foreign || d.under_foreign || table != d.table || d.line.find(quoted(column)) == std::string::npos) continue;
      // Such a key goes after every statement the rows could refuse.
      const bool kept = std::find(script.values_kept.begin(), script.values_kept.end(), std::pair{table, column}) !=
                        script.values_kept.end();
      if (kept && d.addition.empty() && plain_key(d.line)) continue;
      if (std::find(carried.begin(), carried.end(), column) == carried.end()) carried.push_back(column);
    }
    if (carried.empty()) {
      rest.push_back(&d);
      continue;
    }
    auto f = std::find_if(fused.begin(), fused.end(), [&](const Fused& x) { return x.table == d.table; });
    if (f == fused.end()) f = fused.insert(fused.end(), Fused{d.table, d.target_table, {}, {}, {}});
    f->drops.push_back(stop_numbering(d) + d.clause);
    for (std::string& c : carried) {
      if (std::find(f->columns.begin(), f->columns.end(), c) == f->columns.end()) f->columns.push_back(std::move(c));
    }
    if (std::string clauses = take_addition(keys, d); !clauses.empty()) f->additions.push_back(std::move(clauses));
  }
  for (Fused& f : fused) {
    std::vector<std::string> clauses = std::move(f.drops);
    for (const MysqlRestatement& r : script.restatements) {
      if (r.table != f.table || std::find(f.columns.begin(), f.columns.end(), r.column) == f.columns.end()) continue;
      clauses.push_back(r.clause);
      const auto at = std::find(columns.begin(), columns.end(), r.statement);
      if (at == columns.end()) continue;
      if (r.move.empty()) {
        columns.erase(at);
      } else {
        *at = fmt::format("ALTER TABLE {} {}", f.target_table, r.move);
      }
    }
    for (std::string& a : f.additions) clauses.push_back(std::move(a));
    std::string statement = fmt::format("ALTER TABLE {} {}", f.target_table, fmt::join(clauses, ", "));
    script.refusable.insert(statement);
    keys.push_back(std::move(statement));
  }

  // The indexes named after a changed foreign key, by table and name, each
  // dropped in one statement with its new form, or (`apart`) alone, the new
  // form left where it stands among the keys.
  const auto under = [&](const MysqlLateDrop& fk, bool apart) {
    std::vector<std::string> out;
    for (const MysqlLateDrop* d : rest) {
      // DROP INDEX [IF EXISTS] `n` beside DROP FOREIGN KEY `n`.
      std::string_view index = std::string_view(d->clause).substr(11);
      if (index.starts_with("IF EXISTS ")) index.remove_prefix(10);
      if (!d->under_foreign || d->table != fk.table || index != std::string_view(fk.clause).substr(17)) {
        continue;
      }
      std::string clauses = d->clause;
      if (std::string added = apart ? "" : take_addition(keys, *d); !added.empty())
        clauses += ", " + added;
      out.push_back(fmt::format("ALTER TABLE {} {}", d->target_table, clauses));
    }
    return out;
  };
  // Whether the script partitions `table` of the target's database anew.
  const auto partitioned_by_script = [&](const std::string& table) {
    const std::string head = fmt::format("ALTER TABLE {}.{} ", quoted(target_address.database), quoted(table));
    const auto& options = script.phases[static_cast<std::size_t>(MysqlPhase::options)];
    return std::any_of(options.begin(), options.end(), [&](const std::string& o) {
      if (!o.starts_with(head)) return false;
      const std::string_view rest = std::string_view(o).substr(head.size());
      return rest.starts_with("PARTITION BY ") || rest.starts_with("/*!50100 PARTITION BY ") ||
             (rest.starts_with("DROP ") && rest.find(" PARTITION BY ") != std::string_view::npos);
    });
  };
  std::vector<std::string> remade_foreign;
  std::vector<std::string> guards_first;
  // Those made anew among the keys run before those that only go.
  std::unordered_map<const MysqlLateDrop*, std::string> stops;
  for (const bool among_keys : {true, false}) {
    for (const MysqlLateDrop* d : rest) {
      if (d->under_foreign || d->foreign) continue;
      const bool found = !d->addition.empty() && std::find(keys.begin(), keys.end(), d->addition) != keys.end();
      if (found == among_keys) stops[d] = stop_numbering(*d);
    }
  }
  // One whose keys go otherwise (with a foreign key's) stops first.
  auto& first = script.phases[static_cast<std::size_t>(MysqlPhase::drop_foreign_keys)];
  for (const MysqlNumberingDrop& n : script.numbering_drops) {
    first.insert(first.begin(), fmt::format("ALTER TABLE {} {}", n.target_table, n.clause));
  }
  script.numbering_drops.clear();
  for (const MysqlLateDrop* drop : rest) {
    const MysqlLateDrop& d = *drop;
    const std::string statement =
        fmt::format("ALTER TABLE {} {}{}", d.target_table, d.foreign ? "" : stops[drop], d.clause);
    if (d.under_foreign) continue;  // with its foreign key, below
    if (!d.foreign) {
      // One made anew goes in one statement with its drop.
      const auto found = d.addition.empty() ? keys.end() : std::find(keys.begin(), keys.end(), d.addition);
      // A unique key the new partitioning does not cover stands in its
      // way: it goes in the statement that partitions the table, so a
      // refusal of either leaves both as they were.
      auto& options = script.phases[static_cast<std::size_t>(MysqlPhase::options)];
      const std::string partitioning = fmt::format("ALTER TABLE {} ", d.target_table);
      const auto partitioned =
          found != keys.end() || !(d.line.starts_with("PRIMARY KEY") || d.line.starts_with("UNIQUE KEY"))
              ? options.end()
              : std::find_if(options.begin(), options.end(), [&](const std::string& o) {
                  if (!o.starts_with(partitioning)) return false;
                  const std::string_view rest = std::string_view(o).substr(partitioning.size());
                  return rest.starts_with("PARTITION BY ") || rest.starts_with("/*!50100 PARTITION BY ") ||
                         (rest.starts_with("DROP ") && rest.find(" PARTITION BY ") != std::string_view::npos);
                });
      if (partitioned != options.end()) {
        const std::string rest = partitioned->substr(partitioning.size());
        std::string fusion = statement + (rest.starts_with("DROP ") ? ", " : " ") + rest;
        if (script.refusable.erase(*partitioned) > 0) script.refusable.insert(fusion);
        *partitioned = std::move(fusion);
      } else if (found == keys.end()) {
        script.add(MysqlPhase::drop_late, statement);
      } else {
        std::string fusion = fmt::format("{}, {}", statement, found->substr(d.target_table.size() + 13));
        if (script.refusable.erase(*found) > 0) script.refusable.insert(fusion);
        *found = std::move(fusion);
      }
      continue;
    }
    // The server changes no column a foreign key uses, at either end; one
    // of a form not understood goes first, as ever.
    const std::optional<ForeignKeyShape> shape = foreign_key_shape(d.line);
    bool touched = !shape;
    for (const std::string& c : shape ? shape->columns : std::vector<std::string>{}) {
      touched = touched || restated(d.table, c);
    }
    const bool here = shape && (shape->database.empty() || shape->database == target_address.database);
    if (here) {
      for (const std::string& c : shape->target_columns) touched = touched || restated(shape->table, c);
    }
    auto& list = script.phases[static_cast<std::size_t>(MysqlPhase::foreign_keys)];
    const auto found =
        d.addition.empty() ? list.end() : std::find(list.begin(), list.end(), d.addition);
    // Its rows may refuse its new form: they are looked at first, so a
    // refusal finds the old one still standing.
    std::vector<std::string> guards =
        touched || found == list.end() ? std::vector<std::string>{}
                                       : refusal_guard(*found, d, *shape, target_address.database);
    // Nor partitions a table a foreign key refers to: one onto a table the
    // script partitions goes first.
    touched = touched || (here && partitioned_by_script(shape->table));
    // Nor drops an index a foreign key still stands on, at either end: where
    // a table's keys change, its foreign keys that change or go go first,
    // and those that change come back once every key is made.
    touched = touched || script.keys_changed.contains(d.table) ||
              (here && script.keys_changed.contains(shape->table)) ||
              script.no_foreign_keys.contains(d.table) ||
              (here && script.no_foreign_keys.contains(shape->table));
    std::vector<std::string> indexes = under(d, touched);
    if (touched) {
      for (std::string& s : guards) script.guards.push_back(std::move(s));
      script.add(MysqlPhase::drop_foreign_keys, statement);
      for (std::string& s : indexes) script.add(MysqlPhase::drop_keys, std::move(s));
      continue;
    }
    if (found == list.end()) {
      script.add(MysqlPhase::drop_late, statement);
      for (std::string& s : indexes) script.add(MysqlPhase::drop_late, std::move(s));
      continue;
    }
    // A foreign key's name is not free again within the statement that
    // drops it, so it is made just after, past the keys the rows may refuse.
    std::string addition = std::move(*found);
    list.erase(found);
    for (std::string& s : guards) guards_first.push_back(std::move(s));
    remade_foreign.push_back(statement);
    for (std::string& s : indexes) remade_foreign.push_back(std::move(s));
    remade_foreign.push_back(std::move(addition));
  }
  script.late_drops.clear();
  // A key or check whose rows were looked at first, made alone or in one
  // statement with its old form, the rows no longer refuse.
  std::unordered_set<std::string> guarded;
  for (const auto& [table, clause] : script.guarded_keys) {
    const std::string name = backquoted_name(clause, clause.find('`')).first;
    for (const std::string& form : {clause, "DROP INDEX " + quoted(name) + ", " + clause, "DROP PRIMARY KEY, " + clause,
                                    "DROP CONSTRAINT " + quoted(name) + ", " + clause}) {
      guarded.insert(fmt::format("ALTER TABLE {} {}", table, form));
    }
  }
  script.guarded_keys.clear();
  // A table's unique and primary keys sort before its other keys whenever
  // they are made, so those the rows can refuse, checks too, run first;
  // those whose rows were looked at first follow the others the rows may
  // refuse, which then find them as they were.
  const auto refused = std::stable_partition(
      keys.begin(), keys.end(), [&](const std::string& s) { return script.refusable.contains(s); });
  std::stable_partition(keys.begin(), refused,
                        [&](const std::string& s) { return !guarded.contains(s); });
  for (std::string& s : guards_first) script.add(MysqlPhase::foreign_keys, std::move(s));
  for (std::string& s : remade_foreign) script.add(MysqlPhase::foreign_keys, std::move(s));
  // Every primary or unique key must hold the partitioning's columns: a
  // new key the old partitioning does not cover, beside a new partitioning
  // the old key does not, is refused in either order. The partitioning
  // goes at the end of the statement that makes the table's last new key.
  auto& options = script.phases[static_cast<std::size_t>(MysqlPhase::options)];
  for (auto o = options.begin(); o != options.end();) {
    std::size_t name_end = o->starts_with("ALTER TABLE `") ? 12 : std::string::npos;
    while (name_end < o->size() && (*o)[name_end] == '`') {
      name_end = past_quoted(*o, name_end);
      if (name_end < o->size() && (*o)[name_end] == '.') ++name_end;
    }
    const std::string_view rest = name_end >= o->size() || (*o)[name_end] != ' '
                                      ? std::string_view()
                                      : std::string_view(*o).substr(name_end + 1);
    if (!(rest.starts_with("PARTITION BY ") || rest.starts_with("/*!50100 PARTITION BY ") ||
          rest == "REMOVE PARTITIONING")) {
      ++o;
      continue;
    }
    const std::string head = o->substr(0, name_end + 1);
    std::string* maker = nullptr;
    for (const MysqlPhase phase : {MysqlPhase::columns, MysqlPhase::keys, MysqlPhase::after_keys}) {
      for (std::string& statement : script.phases[static_cast<std::size_t>(phase)]) {
        if (statement.starts_with(head) && (statement.find(", ADD PRIMARY KEY ") != std::string::npos ||
                                            statement.find(" ADD PRIMARY KEY ") == head.size() - 1 ||
                                            statement.find("ADD UNIQUE KEY ") != std::string::npos)) {
          maker = &statement;
        }
      }
    }
    if (maker == nullptr) {
      ++o;
      continue;
    }
    *maker += "\n" + std::string(rest);
    o = options.erase(o);
  }
  script.refusable.clear();
  script.keys_changed.clear();
  script.no_foreign_keys.clear();
}

namespace {
std::optional<DiffRowCheck> reference_check(const std::string& name, const MysqlCreateText::Part& fk,
                                            const std::string& target_table, const std::string& target_database);

// Whether each of `columns` keeps the values the target's rows hold (one
// that is on one side only keeps none).
bool columns_keep_values(const MysqlCreateText& source, const MysqlCreateText& target,
                         const std::vector<std::string>& columns) {
  return std::all_of(columns.begin(), columns.end(), [&](const std::string& c) {
    const MysqlCreateText::Part* s = find_part(source.columns, c);
    const MysqlCreateText::Part* t = find_part(target.columns, c);
    return s != nullptr && t != nullptr && !is_generated(t->line) && keeps_values(column_body(*t), column_body(*s));
  });
}
}  // namespace

namespace {

std::optional<std::vector<std::string>> paren_items(std::string_view text, std::size_t open);

// The columns of key line `line` up to its first that is not whole (a
// prefix or an expression); none for a full-text or spatial key.
std::optional<std::vector<std::string>> key_columns(std::string_view line) {
  const std::size_t open = line.find(" (");
  if (open == std::string::npos || sql_text::ascii_upper(line).starts_with("FULLTEXT") ||
      sql_text::ascii_upper(line).starts_with("SPATIAL")) {
    return std::nullopt;
  }
  const std::optional<std::vector<std::string>> items = paren_items(line, open + 1);
  if (!items) return std::nullopt;
  std::vector<std::string> out;
  for (const std::string& item : *items) {
    auto [column, end] = backquoted_name(item, 0);
    if (end != item.size()) break;
    out.push_back(std::move(column));
  }
  return out;
}

bool begins_with(const std::vector<std::string>& columns, const std::vector<std::string>& first) {
  return columns.size() >= first.size() && std::equal(first.begin(), first.end(), columns.begin());
}

// Whether key line `line` can carry a foreign key over `columns`: its
// columns begin with them, whole.
bool key_leads_with(std::string_view line, const std::vector<std::string>& columns) {
  const std::optional<std::vector<std::string>> own = key_columns(line);
  return own && begins_with(*own, columns);
}

// The key of `table` a foreign key over `columns` stands on: the first
// whose columns begin with them, whole; "" for none or the primary key.
std::string foreign_key_index(const MysqlCreateText& table, const std::vector<std::string>& columns) {
  for (const MysqlCreateText::Part& k : table.keys) {
    if (key_leads_with(k.line, columns)) return k.name == "PRIMARY" ? "" : k.name;
  }
  return "";
}

bool made_for_foreign(const MysqlCreateText& table, const std::string& index) {
  if (index == "PRIMARY") return false;
  if (find_part(table.foreign_keys, index) != nullptr) return true;
  return std::any_of(table.foreign_keys.begin(), table.foreign_keys.end(),
                     [&](const MysqlCreateText::Part& f) {
                       const std::optional<ForeignKeyShape> shape = foreign_key_shape(f.line);
                       return shape && foreign_key_index(table, shape->columns) == index;
                     });
}

// Whether the index the server would make for the source's foreign key
// `foreign_key` as the script adds it is not made so: a key of the target
// can carry the key (but one the server made for a foreign key of the
// target over those very columns, which it replaces), or another foreign
// key of the source over those columns and more would replace it by one
// of its own name.
bool made_otherwise(const MysqlCreateText& source, const MysqlCreateText& target,
                    const std::string& foreign_key) {
  const MysqlCreateText::Part* fk = find_part(source.foreign_keys, foreign_key);
  const std::optional<ForeignKeyShape> shape =
      fk != nullptr ? foreign_key_shape(fk->line) : std::nullopt;
  if (!shape) return false;
  const bool carried =
      std::any_of(target.keys.begin(), target.keys.end(), [&](const MysqlCreateText::Part& k) {
        const MysqlCreateText::Part* own = find_part(target.foreign_keys, k.name);
        const std::optional<ForeignKeyShape> made =
            own != nullptr ? foreign_key_shape(own->line) : std::nullopt;
        const bool replaced =
            made && made->columns == shape->columns && key_columns(k.line) == shape->columns;
        return !replaced && key_leads_with(k.line, shape->columns);
      });
  return carried || std::any_of(source.foreign_keys.begin(), source.foreign_keys.end(),
                                [&](const auto& other) {
                                  const std::optional<ForeignKeyShape> wider =
                                      foreign_key_shape(other.line);
                                  return other.name != foreign_key && wider &&
                                         begins_with(wider->columns, shape->columns);
                                });
}

// The indexes both sides keep alike that the server may have made for a
// foreign key of the target (they bear one's name), over columns that a
// key or foreign key the script makes (`foreign_added`: those of the
// source) begins with: the server would replace such an index by the new
// one, or by one of the new foreign key's name.
std::vector<std::string> made_for_foreign_kept(
    const MysqlCreateText& source, const MysqlCreateText& target,
    const std::unordered_set<std::string>& foreign_added) {
  std::vector<std::vector<std::string>> made;
  for (const MysqlCreateText::Part& s : source.keys) {
    const MysqlCreateText::Part* t = find_part(target.keys, s.name);
    if (t != nullptr && t->line == s.line) continue;
    if (std::optional<std::vector<std::string>> columns = key_columns(s.line))
      made.push_back(std::move(*columns));
  }
  for (const MysqlCreateText::Part& s : source.foreign_keys) {
    if (!foreign_added.contains(s.name)) continue;
    if (std::optional<ForeignKeyShape> shape = foreign_key_shape(s.line))
      made.push_back(std::move(shape->columns));
  }
  std::vector<std::string> out;
  for (const MysqlCreateText::Part& t : target.keys) {
    const MysqlCreateText::Part* s = find_part(source.keys, t.name);
    if (s == nullptr || s->line != t.line || !made_for_foreign(target, t.name)) continue;
    const std::optional<std::vector<std::string>> columns = key_columns(t.line);
    if (!columns || columns->empty()) continue;
    if (std::any_of(made.begin(), made.end(),
                    [&](const auto& m) { return begins_with(m, *columns); })) {
      out.push_back(t.name);
    }
  }
  return out;
}

// Whether a key of the target that can carry a foreign key over `columns`
// stands at every step of the script: the source keeps it, or changes it
// in one statement into one that still can. One named after a foreign key
// of the source is dropped and made apart, and one over a column computed
// otherwise goes with that column.
bool key_stays_under(const MysqlCreateText& source, const MysqlCreateText& target,
                     const std::vector<std::string>& columns) {
  const auto recomputed = [&](const MysqlCreateText::Part& key) {
    return std::any_of(target.columns.begin(), target.columns.end(),
                       [&](const MysqlCreateText::Part& c) {
                         const MysqlCreateText::Part* s = find_part(source.columns, c.name);
                         return s != nullptr && s->line != c.line &&
                                (is_generated(c.line) || is_generated(s->line)) &&
                                part_names_column(key.line, c.name);
                       });
  };
  return std::any_of(target.keys.begin(), target.keys.end(), [&](const MysqlCreateText::Part& t) {
    const MysqlCreateText::Part* s = find_part(source.keys, t.name);
    if (s == nullptr || !key_leads_with(t.line, columns) || !key_leads_with(s->line, columns) ||
        recomputed(t)) {
      return false;
    }
    return s->line == t.line || find_part(source.foreign_keys, t.name) == nullptr;
  });
}

}  // namespace

void mysql_rebind_foreign_keys(
    const std::vector<std::tuple<std::string, MysqlCreateText, MysqlCreateText>>& tables,
    const DiffAddress& target_address, MysqlScript& script, std::vector<DiffRowCheck>& checks) {
  const auto restated = [&](const std::string& table, const std::string& column) {
    return std::find(script.restated.begin(), script.restated.end(), std::pair{table, column}) != script.restated.end();
  };
  std::vector<std::pair<MysqlPhase, std::string>> statements;
  for (const auto& [name, source, target] : tables) {
    const std::string table = dialect_for_flavor(Flavor::mysql).table_reference(
        ObjectRef{ObjectKind::table, target_address.database, std::nullopt, name, std::nullopt});
    for (const MysqlCreateText::Part& t : target.foreign_keys) {
      const MysqlCreateText::Part* s = find_part(source.foreign_keys, t.name);
      // A key that differs is dropped and made by the comparison already.
      if (s == nullptr || s->line != t.line) continue;
      const std::optional<ForeignKeyShape> shape = foreign_key_shape(t.line);
      if (!shape) continue;
      bool touched = false;
      for (const std::string& c : shape->columns) touched = touched || restated(name, c);
      const auto parent =
          shape->database.empty() || shape->database == target_address.database
              ? std::find_if(tables.begin(), tables.end(),
                             [&](const auto& k) { return std::get<0>(k) == shape->table; })
              : tables.end();
      if (shape->database.empty() || shape->database == target_address.database) {
        for (const std::string& c : shape->target_columns) touched = touched || restated(shape->table, c);
      }
      // Nor drops every index it stands on, at either end: it goes first and
      // comes back once the keys are made.
      const bool unkeyed =
          !key_stays_under(source, target, shape->columns) ||
          (parent != tables.end() &&
           !key_stays_under(std::get<1>(*parent), std::get<2>(*parent), shape->target_columns));
      if (!touched && !unkeyed) continue;
      // Made again under the columns' new forms, over the same rows, which
      // may not meet it then where their values change (a collation that
      // tells apart what matched): looked for before anything changes.
      bool values_change = !columns_keep_values(source, target, shape->columns);
      values_change =
          values_change ||
          (parent != tables.end() &&
           !columns_keep_values(std::get<1>(*parent), std::get<2>(*parent), shape->target_columns));
      if (auto check = reference_check(name, t, table, target_address.database);
          check && values_change) {
        checks.push_back(std::move(*check));
      }
      // The server made its index when it made the key, and would replace
      // that index by one of the key's name when the key is made again:
      // renamed as it stands, the index is the user's and stays.
      std::string kept_index;
      if (const std::string index = foreign_key_index(target, shape->columns); !index.empty() && index != t.name) {
        kept_index = fmt::format(", RENAME INDEX {0} TO {0}", quoted(index));
      }
      statements.emplace_back(MysqlPhase::drop_foreign_keys,
                              fmt::format("ALTER TABLE {} DROP FOREIGN KEY {}{}", table, quoted(t.name), kept_index));
      statements.emplace_back(MysqlPhase::foreign_keys,
                              fmt::format("ALTER TABLE {} ADD {}", table,
                                          qualified_references(t.line, target_address.database)));
    }
  }
  // Dropped before any other statement runs, the column changes among them.
  for (auto& [phase, statement] : statements) {
    auto& list = script.phases[static_cast<std::size_t>(phase)];
    list.insert(phase == MysqlPhase::drop_foreign_keys ? list.begin() : list.end(), std::move(statement));
  }
}

namespace {

// The parenthesised list opening at `open`, split at its commas outside
// quotes and inner parentheses; none when it does not close.
std::optional<std::vector<std::string>> paren_items(std::string_view text, std::size_t open) {
  if (open >= text.size() || text[open] != '(') return std::nullopt;
  std::vector<std::string> out;
  std::string current;
  int depth = 0;
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '`' || c == '\'') {
      const std::size_t end = past_quoted(text, i);
      current.append(text.substr(i, end - i));
      i = end - 1;
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')' && depth-- == 0) {
      out.push_back(std::string(sql_text::trim_spaces(current)));
      return out;
    }
    if (c == ',' && depth == 0) {
      out.push_back(std::string(sql_text::trim_spaces(current)));
      current.clear();
      continue;
    }
    current += c;
  }
  return std::nullopt;
}

// A key part as a value the rows give: `c`, or LEFT(`c`, n) for a prefix.
std::optional<std::string> key_part_value(std::string_view part) {
  const auto [name, end] = backquoted_name(part, 0);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view rest = sql_text::trim_spaces(part.substr(end));
  for (const std::string_view order : {"DESC", "ASC"}) {
    if (rest.ends_with(order)) rest = sql_text::trim_spaces(rest.substr(0, rest.size() - order.size()));
  }
  if (rest.empty()) return quoted(name);
  if (rest.size() > 2 && rest.front() == '(' && rest.back() == ')') {
    return fmt::format("LEFT({}, {})", quoted(name), rest.substr(1, rest.size() - 2));
  }
  return std::nullopt;
}

std::string lower_case(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

// A column's type as its line writes it after the name: the first word,
// its arguments and UNSIGNED, lower case.
std::string column_type(std::string_view body) {
  std::size_t end = 0;
  while (end < body.size() && body[end] != ' ' && body[end] != '(') ++end;
  if (end < body.size() && body[end] == '(') {
    const std::size_t close = body.find(')', end);
    end = close == std::string_view::npos ? body.size() : close + 1;
  }
  std::string type = lower_case(body.substr(0, end));
  if (sql_text::ascii_upper(body.substr(end)).starts_with(" UNSIGNED")) type += " unsigned";
  return type;
}

// An integer type's size among the five (1 to 5), or 0.
int integer_rank(std::string_view type) {
  const std::string_view word = type.substr(0, type.find_first_of("( "));
  int rank = 0;
  for (const std::string_view name : {"tinyint", "smallint", "mediumint", "int", "bigint"}) {
    ++rank;
    if (word == name) return rank;
  }
  return 0;
}

bool is_integer_type(std::string_view type) { return integer_rank(type) > 0; }

// Whether every value of integer type `old_type` fits `type`.
bool integer_widens(std::string_view old_type, std::string_view type) {
  const int from = integer_rank(old_type);
  const int to = integer_rank(type);
  if (from == 0 || to == 0) return false;
  const bool old_unsigned = old_type.ends_with(" unsigned");
  const bool new_unsigned = type.ends_with(" unsigned");
  if (old_unsigned == new_unsigned) return to >= from;
  return !new_unsigned && to > from;
}

// Whether a column whose line goes from `old_body` to `new_body` keeps the
// values its rows hold (an integer that fits its new type keeps its value).
bool keeps_values(std::string_view old_body, std::string_view new_body) {
  return column_type_part(old_body) == column_type_part(new_body) ||
         (is_integer_type(column_type(old_body)) && is_integer_type(column_type(new_body)));
}

// What each value of `column` (qualified) meets to become the enum of
// `body` (labels as the server writes them), which its rows hold now as
// `old_type`: one of the labels, or an integer numbering one.
std::optional<std::string> enum_fit(const std::string& column, std::string_view body, const std::string& old_type) {
  if (!sql_text::ascii_upper(body).starts_with("ENUM(")) return std::nullopt;
  const auto labels = paren_items(body, 4);
  if (!labels || labels->empty()) return std::nullopt;
  if (is_textual(sql_text::ascii_upper(old_type))) return fmt::format("{} IN ({})", column, fmt::join(*labels, ", "));
  if (is_integer_type(old_type)) return fmt::format("{} BETWEEN 1 AND {}", column, labels->size());
  // A number numbers a label once rounded: a float or double to the
  // nearest even on a half, a decimal away from zero.
  const std::string word = old_type.substr(0, old_type.find_first_of("( "));
  const std::size_t n = labels->size();
  if (word == "float" || word == "double") {
    return fmt::format("{0} > 0.5 AND {0} {1} {2}.5", column, n % 2 == 0 ? "<=" : "<", n);
  }
  if (word == "decimal") return fmt::format("{0} >= 0.5 AND {0} < {1}.5", column, n);
  // Bits number a label as the integer they spell.
  if (word == "bit") return fmt::format("({} + 0) BETWEEN 1 AND {}", column, n);
  return std::nullopt;
}

// What each value of `column` (qualified) meets to become the set of
// `body` from the set of `old_body`: none of the labels the new one lacks.
std::optional<std::string> set_fit(const std::string& column, std::string_view body, std::string_view old_body) {
  if (!sql_text::ascii_upper(body).starts_with("SET(")) return std::nullopt;
  const auto labels = paren_items(body, 3);
  // Text becomes a set where it lists its labels (each as the column's
  // collation compares), apart by commas, with spaces after the last.
  const std::string old_upper = sql_text::ascii_upper(old_body);
  if (labels && !old_upper.starts_with("SET(") && is_textual(old_upper)) {
    std::vector<std::string> patterns;
    for (const std::string& label : *labels) {
      std::string pattern;
      for (const char c : label_text(label)) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 && static_cast<unsigned char>(c) < 0x80) pattern += '\\';
        pattern += c;
      }
      patterns.push_back(std::move(pattern));
    }
    const std::string one = fmt::format("({})", fmt::join(patterns, "|"));
    return fmt::format("{} REGEXP {}", column,
                       dialect_for_flavor(Flavor::mysql).string_literal(fmt::format("^({0}(,{0})*)? *$", one)));
  }
  if (!old_upper.starts_with("SET(")) return std::nullopt;
  const auto old_labels = paren_items(old_body, 3);
  if (!labels || !old_labels) return std::nullopt;
  std::vector<std::string> gone;
  for (const std::string& label : *old_labels) {
    if (std::find(labels->begin(), labels->end(), label) == labels->end()) {
      gone.push_back(fmt::format("FIND_IN_SET({}, {}) = 0", label, column));
    }
  }
  if (gone.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(gone, " AND "));
}

// What each value of `column` (qualified), text or an integer, meets to
// become a day or a time of kind `word`. The server refuses text with
// anything past the day and time it reads (CAST would read the start of
// it), a day or time that does not exist, and a timestamp outside its
// range; it reads digits alone as a day and time packed into a number.
std::optional<std::string> day_or_time_fit(const std::string& column, const std::string& word,
                                           const std::string& old_type) {
  const bool day = word == "date" || word == "datetime" || word == "timestamp";
  if (!day && word != "time") return std::nullopt;
  const std::string old_word = old_type.substr(0, old_type.find_first_of("( "));
  const bool from_text = old_word == "char" || old_word == "varchar" || old_word == "tinytext" || old_word == "text" ||
                         old_word == "mediumtext" || old_word == "longtext";
  // A day and time becomes a timestamp only inside its range.
  const bool from_day = word == "timestamp" && (old_word == "date" || old_word == "datetime");
  if (!from_text && !from_day && !is_integer_type(old_type)) return std::nullopt;
  const std::string cast = day ? "DATETIME(6)" : "TIME(6)";
  std::vector<std::string> conditions;
  if (from_text) {
    static const std::string kDayAndTime =
        "[0-9]{2,4}[[:punct:]][0-9]{1,2}[[:punct:]][0-9]{1,2}"
        "([ T][0-9]{1,2}([[:punct:]][0-9]{1,2}([[:punct:]][0-9]{1,2}([.][0-9]*)?)?)?)?";
    // A fraction follows only the digits that reach the seconds.
    static const std::string kDigits = "[0-9]{6}|[0-9]{8}|([0-9]{12}|[0-9]{14})([.][0-9]*)?";
    static const std::string kTime = "-?([0-9]+ )?[0-9]{1,3}(:[0-9]{1,2}(:[0-9]{1,2})?)?([.][0-9]*)?";
    conditions.push_back(fmt::format("{} REGEXP '^ *({}|{}) *$'", column, kDayAndTime,
                                     day ? kDigits : kTime + "|-?[0-9]+([.][0-9]*)?"));
  }
  conditions.push_back(fmt::format("CAST({} AS {}) IS NOT NULL", column, cast));
  if (word == "timestamp") {
    // Its range, read in the session's time zone as the server stores it
    // (no number past it); the zero day it takes too.
    conditions.push_back(fmt::format("(IFNULL(UNIX_TIMESTAMP(CAST({0} AS {1})) BETWEEN 1 AND 2147483647, FALSE) OR "
                                     "CAST({0} AS {1}) = '0000-00-00 00:00:00')",
                                     column, cast));
  }
  // CAST clamps a time past the type's range to its bounds.
  if (word == "time") {
    conditions.push_back(fmt::format("CAST({} AS {}) NOT IN ('838:59:59.999999', '-838:59:59.999999')", column, cast));
  }
  return fmt::format("{} IS NULL OR ({})", column, fmt::join(conditions, " AND "));
}

// The kind ST_GeometryType names a geometry type's values by, GEOMETRY
// for any; empty for a type that is no geometry.
std::string_view geometry_kind(const std::string& word) {
  static const std::vector<std::pair<std::string_view, std::string_view>> kKinds = {
      {"geometry", "GEOMETRY"},         {"point", "POINT"},
      {"linestring", "LINESTRING"},     {"polygon", "POLYGON"},
      {"multipoint", "MULTIPOINT"},     {"multilinestring", "MULTILINESTRING"},
      {"multipolygon", "MULTIPOLYGON"}, {"geometrycollection", "GEOMETRYCOLLECTION"}};
  for (const auto& [name, kind] : kKinds) {
    if (word == name) return kind;
  }
  return {};
}

// The digits and the digits after the point of a float or double that
// names them (double(10,4)); none for one that does not.
std::optional<std::pair<int, int>> fixed_digits(const std::string& type) {
  const std::string word = type.substr(0, type.find_first_of("( "));
  const std::size_t open = type.find('(');
  const std::size_t comma = type.find(',');
  if ((word != "float" && word != "double") || open == std::string::npos ||
      comma == std::string::npos) {
    return std::nullopt;
  }
  const int precision = std::atoi(type.c_str() + open + 1);
  const int scale = std::atoi(type.c_str() + comma + 1);
  if (precision <= 0 || scale < 0 || scale > precision) return std::nullopt;
  return std::pair{precision, scale};
}

// A float's largest magnitude, as a double.
constexpr std::string_view kFloatLargest = "3.4028234663852886E+38";

// What each value of `column` (qualified) meets to fit `type`, which its
// rows hold now as `old_type`; none where the type is not one the check
// knows.
std::optional<std::string> fit_condition(const std::string& column, const std::string& type,
                                         const std::string& old_type) {
  const std::size_t open = type.find('(');
  const std::string word = type.substr(0, open);
  const bool unsigned_type = type.ends_with(" unsigned");
  const std::string args = open == std::string::npos ? "" : type.substr(open + 1, type.find(')') - open - 1);
  const std::string old_word = old_type.substr(0, old_type.find_first_of("( "));
  // Bytes become a number as text does: only where they spell one.
  const bool from_bytes = old_word == "binary" || old_word == "varbinary" || old_word.ends_with("blob");
  const bool from_text = is_textual(sql_text::ascii_upper(old_type)) || from_bytes;
  const std::string numeric_text =
      from_text ? fmt::format("{} REGEXP '^ *[-+]?([0-9]+[.]?[0-9]*|[.][0-9]+)([eE][-+]?[0-9]+)? *$' AND ", column) : "";
  if (word == "char" || word == "varchar") return fmt::format("CHAR_LENGTH({}) <= {}", column, args);
  if (word == "binary" || word == "varbinary") return fmt::format("LENGTH({}) <= {}", column, args);
  // The server rounds a fraction it has no room for without refusing it:
  // a value that would change so does not fit either.
  const bool fractional = old_word == "decimal" || old_word == "double" || old_word == "float";
  // A day or time becomes the number of its digits (20200101, 101010).
  const bool temporal = old_word == "date" || old_word == "datetime" || old_word == "timestamp" || old_word == "time";
  if (const auto bounds = integer_type_bounds(word + (unsigned_type ? " unsigned" : ""))) {
    const std::string whole =
        from_text ? fmt::format("{} REGEXP '^ *[-+]?[0-9]+ *$' AND ", column) : std::string();
    return fmt::format("{}{} BETWEEN {} AND {}{}", whole, temporal ? "(" + column + " + 0)" : column, bounds->first,
                       bounds->second, fractional ? fmt::format(" AND {0} = ROUND({0})", column) : "");
  }
  if (word == "decimal") {
    const std::size_t comma = args.find(',');
    const int precision = std::atoi(args.c_str());
    const int scale = comma == std::string::npos ? 0 : std::atoi(args.c_str() + comma + 1);
    if (precision <= 0) return std::nullopt;
    // Text is read as a decimal rounded to the scale (away from zero on a
    // half), which may take it past the bound: 999.99 becomes 1000.0.
    const std::string rounded =
        from_text ? fmt::format(" AND ABS(CAST({} AS DECIMAL(65, {}))) < POW(10, {})", column, scale, precision - scale)
                  : "";
    return fmt::format("{}ABS({}) < POW(10, {}){}{}{}", numeric_text, column, precision - scale, rounded,
                       unsigned_type ? fmt::format(" AND {} >= 0", column) : "",
                       fractional ? fmt::format(" AND {0} = ROUND({0}, {1})", column, scale) : "");
  }
  // Text and bytes cut to a smaller kind are refused past its bytes.
  static const std::vector<std::pair<std::string_view, std::string_view>> kLongs = {
      {"tinytext", "255"}, {"text", "65535"}, {"mediumtext", "16777215"},
      {"tinyblob", "255"}, {"blob", "65535"}, {"mediumblob", "16777215"}};
  for (const auto& [name, bytes] : kLongs) {
    if (word == name && from_text) {
      return fmt::format("LENGTH({}) <= {}", column, bytes);
    }
  }
  // A year takes 1901 to 2155, and 0; the server reads 1 to 99 as a year
  // of two digits (2001 to 2069, 1970 to 1999).
  if (word == "year" && is_integer_type(old_type)) {
    return fmt::format("{0} BETWEEN 0 AND 99 OR {0} BETWEEN 1901 AND 2155", column);
  }
  // Text spells a year as a number, rounded ('0000' is the year 0).
  if (word == "year" && from_text) {
    return fmt::format("{0}(ROUND({1}) BETWEEN 0 AND 99 OR ROUND({1}) BETWEEN 1901 AND 2155)",
                       numeric_text, column);
  }
  // A year becomes no day, nor a day or time a year: every value is
  // refused.
  const auto dated = [](const std::string& w) {
    return w == "date" || w == "datetime" || w == "timestamp";
  };
  if ((word == "year" && (dated(old_word) || old_word == "time")) ||
      (old_word == "year" && dated(word))) {
    return fmt::format("{} IS NULL", column);
  }
  // A day and time cut to its day loses the time.
  if (word == "date" && (old_word == "datetime" || old_word == "timestamp")) {
    return fmt::format("{0} IS NULL OR {0} = DATE({0})", column);
  }
  // A day (and time) cut to a time of day loses the day.
  if (word == "time" && (old_word == "date" || old_word == "datetime" || old_word == "timestamp")) {
    return fmt::format("{0} IS NULL OR DATE({0}) = '0000-00-00'", column);
  }
  // Fewer digits of a second cut the rest of them off, in every mode.
  const bool day_and_time = word == "datetime" || word == "timestamp";
  const bool old_day_and_time = old_word == "datetime" || old_word == "timestamp";
  if ((day_and_time && old_day_and_time) || (word == "time" && old_word == "time")) {
    const int digits = open == std::string::npos ? 0 : std::atoi(args.c_str());
    const std::size_t old_open = old_type.find('(');
    const int old_digits =
        old_open == std::string::npos ? 0 : std::atoi(old_type.c_str() + old_open + 1);
    if (digits < old_digits) {
      int step = 1;
      for (int i = digits; i < 6; ++i) step *= 10;
      return fmt::format("{0} IS NULL OR MICROSECOND({0}) MOD {1} = 0", column, step);
    }
  }
  // A float or double of so many digits, so many of them after the point,
  // refuses a number that rounds past them.
  if (const auto digits = fixed_digits(type); digits && (fractional || is_integer_type(old_type))) {
    return fmt::format("{0} IS NULL OR ABS(ROUND({0}, {1})) < POW(10, {2})", column, digits->second,
                       digits->first - digits->second);
  }
  // A double past a float's largest magnitude is refused, not rounded.
  if (type == "float" && old_word == "double") return fmt::format("{0} IS NULL OR ABS({0}) <= {1}", column, kFloatLargest);
  if ((word == "double" || word == "float") && from_text) return numeric_text.substr(0, numeric_text.size() - 5);
  if (auto fits = day_or_time_fit(column, word, old_type)) return fits;
  // A bit field takes a number of as many bits, never a negative one;
  // text spells it in digits, read as a signed integer.
  const bool plain_text =
      is_textual(sql_text::ascii_upper(old_type)) && old_word != "enum" && old_word != "set";
  if (word == "bit" && (is_integer_type(old_type) || old_word == "bit" || plain_text)) {
    const int bits = args.empty() ? 1 : std::atoi(args.c_str());
    if (bits < 1 || bits > 64) return std::nullopt;
    const unsigned long long largest = bits == 64 ? ~0ULL : (1ULL << bits) - 1;
    if (plain_text) {
      return fmt::format(
          "{0} IS NULL OR ({0} REGEXP '^ *[-+]?[0-9]+ *$' AND CAST({0} AS DECIMAL(65, 0)) BETWEEN "
          "0 "
          "AND {1})",
          column, std::min<unsigned long long>(largest, 9223372036854775807ULL));
    }
    return fmt::format("{0} IS NULL OR ({0} + 0) BETWEEN 0 AND {1}", column, largest);
  }
  // The server's own address and identifier types read text and bytes as
  // their casts do.
  if ((word == "inet4" || word == "inet6" || word == "uuid") && from_text) {
    return fmt::format("{0} IS NULL OR CAST({0} AS {1}) IS NOT NULL", column,
                       sql_text::ascii_upper(word));
  }
  // Text, bytes and a wider geometry hold a geometry in the server's own
  // form (its SRID, then the WKB), of the kind the column takes. The
  // geometry functions take no text, only bytes.
  if (const std::string_view kind = geometry_kind(word);
      !kind.empty() && (from_text || !geometry_kind(old_word).empty())) {
    const std::string read =
        fmt::format("ST_GeometryType(ST_GeomFromWKB(CAST(SUBSTRING({}, 5) AS BINARY)))", column);
    if (kind == "GEOMETRY") return fmt::format("{} IS NULL OR {} IS NOT NULL", column, read);
    return fmt::format("{} IS NULL OR IFNULL({} = '{}', FALSE)", column, read, kind);
  }
  return std::nullopt;
}

// Whether the server refuses to cast a value of `old_type` to `type`
// whatever the value: its own address and identifier types take only
// text and bytes, and give only those; its geometries likewise.
bool never_cast(const std::string& old_type, const std::string& type) {
  const auto word = [](const std::string& t) { return t.substr(0, t.find_first_of("( ")); };
  const auto own = [](const std::string& w) { return w == "uuid" || w == "inet4" || w == "inet6"; };
  const auto stringlike = [&](const std::string& t) {
    const std::string w = word(t);
    return is_textual(sql_text::ascii_upper(t)) || w == "binary" || w == "varbinary" || w == "tinyblob" ||
           w == "blob" || w == "mediumblob" || w == "longblob" || w == "json";
  };
  const std::string from = word(old_type);
  const std::string to = word(type);
  if (from == to) return false;
  if ((own(to) && !stringlike(old_type)) || (own(from) && !stringlike(type))) return true;
  // A geometry goes only to and from text, bytes, an enum or a set, and
  // another geometry.
  const auto spatial = [](const std::string& w) { return !geometry_kind(w).empty(); };
  return spatial(from) != spatial(to) && !stringlike(spatial(from) ? type : old_type);
}

// The condition, with no column in it, that the value every kept row gets
// for a column added with a check of its own meets: its default (a
// literal), or what the server gives a NOT NULL column without one. None
// where the column has no check, the check reads other columns, or the
// value is not known.
std::optional<std::string> added_value_meets_check(const MysqlCreateText::Part& column) {
  const std::string check = mysql_column_check(column.line);
  if (check.empty()) return std::nullopt;
  const std::string body = column_body(column);
  const std::string type = column_type(body);
  std::optional<std::string> value;
  const std::size_t given = body.find(" DEFAULT ");
  if (given != std::string::npos) {
    const std::string_view rest = std::string_view(body).substr(given + 9);
    if (rest.starts_with("'")) {
      value = std::string(rest.substr(0, past_quoted(rest, 0)));
    } else {
      const std::string_view word = rest.substr(0, rest.find(' '));
      if (word.empty() || !std::all_of(word.begin(), word.end(), [](char c) {
            return (c >= '0' && c <= '9') || c == '-' || c == '.';
          })) {
        return std::nullopt;
      }
      value = std::string(word);
    }
  } else if (is_not_null(column.line)) {
    const std::string upper = sql_text::ascii_upper(type);
    if (is_textual(upper) || upper.find("TEXT") != std::string::npos || upper.find("BLOB") != std::string::npos) {
      value = "''";
    } else if (is_integer_type(type) || type.starts_with("decimal") || type.starts_with("double") ||
               type.starts_with("float")) {
      value = "0";
    } else {
      return std::nullopt;
    }
  } else {
    return std::nullopt;  // NULL meets any check
  }
  // The check with the column's name given its value.
  std::string met;
  for (std::size_t i = 0; i < check.size();) {
    if (check[i] == '\'' || check[i] == '"') {
      const std::size_t end = past_quoted(check, i);
      met += check.substr(i, end - i);
      i = end;
      continue;
    }
    if (check[i] == '`') {
      const auto [named, end] = backquoted_name(check, i);
      if (end == std::string::npos || named != column.name) return std::nullopt;
      met += "(" + *value + ")";
      i = end;
      continue;
    }
    met += check[i++];
  }
  return met;
}

// A text or byte column retyped within its type (its length, its
// collation) keeps every value its fit check lets through: `value` (a key
// part of it) as it then compares, under the collation it takes. None
// where the values may change otherwise (another type, another character
// set, a collation left to the table).
// The word after `name` (" CHARACTER SET ", " COLLATE ") in a column's
// type part, or, where it names none, after `option` (" CHARSET=") in its
// table's options: what the column takes.
std::string own_clause(std::string_view part, std::string_view options, std::string_view name,
                       std::string_view option) {
  const auto clause = [](std::string_view text, std::string_view word) -> std::string {
    const std::string upper = sql_text::ascii_upper(text);
    const std::size_t at = upper.find(word);
    if (at == std::string::npos) return "";
    const std::size_t from = at + word.size();
    return std::string(text.substr(from, text.find(' ', from) == std::string_view::npos ? std::string_view::npos
                                                                                          : text.find(' ', from) - from));
  };
  std::string named = clause(part, name);
  return named.empty() ? clause(std::string(" ") + std::string(options), option) : named;
}

std::optional<std::string> value_once_retyped(std::string_view old_body, std::string_view new_body,
                                              std::string_view old_options, std::string_view new_options,
                                              const std::string& value, bool across_sets = false) {
  const std::string_view old_part = column_type_part(old_body);
  const std::string_view new_part = column_type_part(new_body);
  const std::string old_type = column_type(old_part);
  const std::string new_type = column_type(new_part);
  const std::string word = old_type.substr(0, old_type.find('('));
  // Bytes read as text, where asked: as CONVERT reads them.
  const bool bytes_read = across_sets && word == "varbinary" && new_type.substr(0, new_type.find('(')) == "varchar";
  if ((word != new_type.substr(0, new_type.find('(')) && !bytes_read) ||
      (word != "char" && word != "varchar" && word != "binary" && word != "varbinary")) {
    return std::nullopt;
  }
  const auto own = own_clause;
  const std::string old_set = bytes_read ? "binary" : own(old_part, old_options, " CHARACTER SET ", " CHARSET=");
  const std::string new_set = own(new_part, new_options, " CHARACTER SET ", " CHARSET=");
  const std::string old_collation = own(old_part, old_options, " COLLATE ", " COLLATE=");
  const std::string new_collation = own(new_part, new_options, " COLLATE ", " COLLATE=");
  // Into another character set, where asked, the text as CONVERT gives it
  // (the retype refuses what the set cannot hold).
  if (old_set != new_set) {
    if (!across_sets || old_set.empty() || new_set.empty() || new_collation.empty()) return std::nullopt;
    return fmt::format("CONVERT({} USING {}) COLLATE {}", value, new_set, new_collation);
  }
  if (old_collation == new_collation) return value;
  if (new_collation.empty()) return std::nullopt;
  return fmt::format("{} COLLATE {}", value, new_collation);
}

// The type a CAST gives for a column of `type` (as column_type writes it),
// where the server converts a value to the column as CAST does: numbers,
// days and times. None for the others.
std::optional<std::string> cast_type(const std::string& type) {
  const std::size_t open = type.find('(');
  const std::string word = type.substr(0, std::min(open, type.find(' ')));
  const std::string args = open == std::string::npos ? "" : type.substr(open, type.find(')') - open + 1);
  if (is_integer_type(type)) return type.ends_with(" unsigned") ? "UNSIGNED" : "SIGNED";
  if (word == "decimal" && !type.ends_with(" unsigned")) return "DECIMAL" + args;
  if (word == "double" && !type.ends_with(" unsigned")) return std::string("DOUBLE");
  if (word == "date") return std::string("DATE");
  if (word == "datetime" || word == "timestamp") return "DATETIME" + args;
  if (word == "time") return "TIME" + args;
  return std::nullopt;
}

// Text the server reads a number or a day from, as CAST reads it.
bool plain_text_type(const std::string& type) {
  const std::string word = type.substr(0, type.find_first_of("( "));
  return word == "char" || word == "varchar" || word == "tinytext" || word == "text" || word == "mediumtext" ||
         word == "longtext";
}

// The literal a column added to the target's rows gives every one of them:
// its default (NULL, a number or a string, cast to its type where that is
// not text), or what the server gives a NOT NULL column without one (a
// day's or a time's zero among them). None where the rows get values of
// their own or the value is not known.
std::optional<std::string> added_value(const MysqlCreateText::Part& column) {
  if (is_generated(column.line) || has_auto_increment(column.line)) return std::nullopt;
  const std::string body = column_body(column);
  const std::string type = column_type(body);
  const std::vector<std::size_t> given = word_positions(body, "DEFAULT");
  if (given.empty()) {
    if (!is_not_null(column.line)) return std::string("NULL");
    if (plain_text_type(type)) return std::string("''");
    if (is_integer_type(type) || type.starts_with("decimal") || type.starts_with("double")) return std::string("0");
    const std::string word = type.substr(0, type.find('('));
    const std::optional<std::string> cast = cast_type(type);
    if (!cast || (word != "date" && word != "datetime" && word != "timestamp" && word != "time")) {
      return std::nullopt;
    }
    return fmt::format("CAST('{}' AS {})",
                       word == "date"   ? "0000-00-00"
                       : word == "time" ? "00:00:00"
                                        : "0000-00-00 00:00:00",
                       *cast);
  }
  const std::string_view rest = std::string_view(body).substr(given.front() + 8);
  std::string literal;
  if (rest.starts_with("'")) {
    literal = std::string(rest.substr(0, past_quoted(rest, 0)));
  } else {
    const std::string_view word = rest.substr(0, rest.find(' '));
    if (sql_text::ascii_upper(word) == "NULL") return std::string("NULL");
    if (word.empty() || !std::all_of(word.begin(), word.end(), [](char c) {
          return (c >= '0' && c <= '9') || c == '-' || c == '.';
        })) {
      return std::nullopt;
    }
    literal = std::string(word);
  }
  if (plain_text_type(type)) return literal;
  const std::optional<std::string> cast = cast_type(type);
  if (!cast) return std::nullopt;
  return fmt::format("CAST({} AS {})", literal, *cast);
}

// Whether the column `name` is computed on both sides, otherwise on each:
// the script computes its values anew.
bool computed_anew(const MysqlCreateText& source, const MysqlCreateText& target, const std::string& name) {
  const MysqlCreateText::Part* s = find_part(source.columns, name);
  const MysqlCreateText::Part* t = find_part(target.columns, name);
  return s != nullptr && t != nullptr && s->line != t->line && is_generated(s->line) && is_generated(t->line);
}

// The text from `start` on with each backquoted name outside strings
// written as `map` gives it (the name unquoted); none where `map` gives
// none or a name does not close.
template <typename Map>
std::optional<std::string> names_mapped(std::string_view text, std::size_t start, const Map& map) {
  std::string out(text.substr(0, start));
  for (std::size_t i = start; i < text.size();) {
    if (text[i] == '\'' || text[i] == '"') {
      const std::size_t end = past_quoted(text, i);
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    if (text[i] != '`') {
      out += text[i++];
      continue;
    }
    const auto [named, end] = backquoted_name(text, i);
    if (end == std::string_view::npos) return std::nullopt;
    const std::optional<std::string> written = map(named);
    if (!written) return std::nullopt;
    out += *written;
    i = end;
  }
  return out;
}

std::optional<std::string> value_after_script(const std::string& name, const MysqlCreateText& source,
                                              const MysqlCreateText& target, const std::string& reference);
std::size_t past_parens(std::string_view text, std::size_t open);

// The value a computed column `s` of the source, computed otherwise on
// the target, gets in a row of the target once the script has run:
// its expression over the other columns' values then, as the column's
// type stores it (text in its character set and collation). `reference`
// reads the column in the row and ends in its name, which the others' are
// read beside. None where a column it reads cannot be told, or its type is
// neither text nor one CAST gives.
// The expression of computed column `s` over the other columns' values
// once the script has run, as recomputed_value reads them; none where one
// cannot be told.
std::optional<std::string> recomputed_expression(const MysqlCreateText::Part& s,
                                                 const MysqlCreateText& source,
                                                 const MysqlCreateText& target,
                                                 const std::string& reference) {
  const std::string own = quoted(s.name);
  if (!reference.ends_with(own)) return std::nullopt;
  const std::string row = reference.substr(0, reference.size() - own.size());
  const std::size_t at = s.line.find("GENERATED ALWAYS AS (");
  if (at == std::string::npos) return std::nullopt;
  const std::size_t open = at + 20;
  const std::size_t close = past_parens(s.line, open);
  if (close == std::string_view::npos) return std::nullopt;
  return names_mapped(std::string_view(s.line).substr(open, close - open), 0,
                      [&](const std::string& column) -> std::optional<std::string> {
                        if (column == s.name) return std::nullopt;
                        const std::optional<std::string> value =
                            value_after_script(column, source, target, row + quoted(column));
                        if (!value) return std::nullopt;
                        return "(" + *value + ")";
                      });
}

std::optional<std::string> recomputed_value(const MysqlCreateText::Part& s,
                                            const MysqlCreateText& source,
                                            const MysqlCreateText& target,
                                            const std::string& reference) {
  const std::string body = column_body(s);
  const std::optional<std::string> type = cast_type(column_type(body));
  const std::string_view part = column_type_part(body);
  const std::string set = own_clause(part, source.options, " CHARACTER SET ", " CHARSET=");
  const std::string collation = own_clause(part, source.options, " COLLATE ", " COLLATE=");
  const bool text = plain_text_type(column_type(body)) && !set.empty() && !collation.empty();
  if (!type && !text) return std::nullopt;
  const std::optional<std::string> computed = recomputed_expression(s, source, target, reference);
  if (!computed) return std::nullopt;
  if (!type) return fmt::format("CONVERT({} USING {}) COLLATE {}", *computed, set, collation);
  return fmt::format("CAST({} AS {})", *computed, *type);
}

// The value a row of the target gives column `name` once the script has
// run, written over `reference` (the target's column as the query reads
// it): the column itself where its values stay, the value the server
// converts it to where the script retypes it (its fit checked first), the
// value every row gets for a column the script adds, the value a column
// computed anew gets from the others. None where that cannot be told
// before the script runs.
std::optional<std::string> value_after_script(const std::string& name, const MysqlCreateText& source,
                                              const MysqlCreateText& target, const std::string& reference) {
  const MysqlCreateText::Part* s = find_part(source.columns, name);
  const MysqlCreateText::Part* t = find_part(target.columns, name);
  if (computed_anew(source, target, name)) return recomputed_value(*s, source, target, reference);
  if (s == nullptr || is_generated(s->line)) return std::nullopt;
  if (t == nullptr) return added_value(*s);
  if (is_generated(t->line)) return std::nullopt;
  const std::string old_body = column_body(*t);
  const std::string new_body = column_body(*s);
  if (keeps_values(old_body, new_body)) return reference;
  if (auto same = value_once_retyped(old_body, new_body, target.options, source.options, reference)) return same;
  const std::string old_type = column_type(old_body);
  const std::string type = column_type(new_body);
  const std::string old_word = old_type.substr(0, old_type.find_first_of("( "));
  // A number becomes the text CAST writes for it (a float its six
  // digits), as ALTER writes it.
  if (plain_text_type(type) && (is_integer_type(old_type) || old_word == "decimal" || old_word == "double" ||
                                old_word == "float")) {
    return fmt::format("CAST({} AS CHAR)", reference);
  }
  const std::optional<std::string> cast = cast_type(type);
  if (!cast) return std::nullopt;
  const bool numeric_source = is_integer_type(old_type) || old_word == "decimal" || old_word == "double" ||
                              old_word == "float";
  const bool day_source = old_word == "date" || old_word == "datetime" || old_word == "timestamp";
  const std::string word = type.substr(0, type.find_first_of("( "));
  const bool to_number = is_integer_type(type) || word == "decimal" || word == "double";
  const bool converts = to_number ? numeric_source || plain_text_type(old_type)
                        : word == "time" ? old_word == "time"
                                         : plain_text_type(old_type) || is_integer_type(old_type) || day_source;
  if (!converts) return std::nullopt;
  return fmt::format("CAST({} AS {})", reference, *cast);
}

// What every row of the target's table `name` (`target_table`, qualified)
// meets for foreign key `fk` to be made over it: its columns NULL, or a
// row of the referenced table holding them.
std::optional<DiffRowCheck> reference_check(const std::string& name, const MysqlCreateText::Part& fk,
                                            const std::string& target_table, const std::string& target_database) {
  const std::string line = qualified_references(fk.line, target_database);
  const std::vector<std::size_t> foreign = word_positions(line, "FOREIGN");
  const std::vector<std::size_t> references = word_positions(line, "REFERENCES");
  if (foreign.empty() || references.empty()) return std::nullopt;
  const auto columns = paren_items(line, line.find('(', foreign.front()));
  const auto [database, database_end] = backquoted_name(line, references.front() + 11);
  if (!columns || database_end == std::string_view::npos || database_end >= line.size() || line[database_end] != '.') {
    return std::nullopt;
  }
  const auto [table, table_end] = backquoted_name(line, database_end + 1);
  if (table_end == std::string_view::npos) return std::nullopt;
  const auto referenced = paren_items(line, line.find('(', table_end));
  if (!referenced || referenced->size() != columns->size()) return std::nullopt;
  std::vector<std::string> nulls;
  std::vector<std::string> matches;
  for (std::size_t i = 0; i < columns->size(); ++i) {
    const std::string own = target_table + "." + (*columns)[i];
    nulls.push_back(own + " IS NULL");
    matches.push_back(fmt::format("cv_ref.{} = {}", (*referenced)[i], own));
  }
  const std::string ref = quoted(database) + "." + quoted(table);
  return DiffRowCheck{name, fk.name, DiffRowCheck::Need::references,
                      fmt::format("{} OR EXISTS (SELECT 1 FROM {} cv_ref WHERE {})", fmt::join(nulls, " OR "), ref,
                                  fmt::join(matches, " AND ")),
                      table};
}

// Where the parenthesis opening at `open` closes (past it), quotes read
// past whole; npos when it does not.
std::size_t past_parens(std::string_view text, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '`' || c == '\'' || c == '"') {
      i = past_quoted(text, i) - 1;
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')' && --depth == 0) return i + 1;
  }
  return std::string_view::npos;
}

// The rows of the target that no partition of the source's RANGE or LIST
// partitioning takes, as a condition on them (the server refuses the
// change with the first); none where every row has one (HASH or KEY, a
// MAXVALUE or DEFAULT partition) or where the partitioning reads a column
// whose values the script changes in a way the target's rows cannot tell.
// A column that only changes its nullability, default or place keeps its
// values (NULLs a NOT NULL refuses are looked for on their own); one
// retyped is read as the value the server converts it to.
std::optional<std::string> rows_without_partition(const MysqlCreateText& source, const MysqlCreateText& target) {
  std::string_view text = source.partitioning;
  if (text.starts_with("/*!")) {
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos || !text.ends_with("*/")) return std::nullopt;
    text = sql_text::trim_spaces(text.substr(space + 1, text.size() - space - 3));
  }
  const std::string upper = sql_text::ascii_upper(text);
  if (!upper.starts_with("PARTITION BY ")) return std::nullopt;
  std::size_t at = sql_text::skip_spaces(upper, 13);
  const bool range = upper.compare(at, 5, "RANGE") == 0;
  if (!range && upper.compare(at, 4, "LIST") != 0) return std::nullopt;
  at = sql_text::skip_spaces(upper, at + (range ? 5 : 4));
  const bool columns = upper.compare(at, 7, "COLUMNS") == 0;
  if (columns) at = sql_text::skip_spaces(upper, at + 7);
  if (at >= text.size() || text[at] != '(') return std::nullopt;
  const std::size_t expression_end = past_parens(text, at);
  if (expression_end == std::string_view::npos) return std::nullopt;
  const std::string_view written = text.substr(at, expression_end - at);
  // Every column it reads is in the target, read as the value the script
  // leaves in it: a retyped column's converted value.
  std::vector<std::string> read;
  std::string expression;
  std::size_t copied = 0;
  for (std::size_t i = written.find('`'); i != std::string_view::npos; i = written.find('`', i)) {
    const auto [name, end] = backquoted_name(written, i);
    if (end == std::string_view::npos) return std::nullopt;
    const MysqlCreateText::Part* s = find_part(source.columns, name);
    const MysqlCreateText::Part* t = find_part(target.columns, name);
    if (s == nullptr || t == nullptr) return std::nullopt;
    std::string value = quoted(name);
    if (s->line != t->line && (is_generated(s->line) || is_generated(t->line))) return std::nullopt;
    if (s->line != t->line && column_type_part(column_body(*s)) != column_type_part(column_body(*t))) {
      const std::optional<std::string> after = value_after_script(name, source, target, value);
      if (!after) return std::nullopt;
      value = "(" + *after + ")";
    }
    expression.append(written.substr(copied, i - copied));
    expression += value;
    copied = end;
    read.push_back(std::move(value));
    i = end;
  }
  expression.append(written.substr(copied));
  if (read.empty()) return std::nullopt;
  // The partitions' value lists (a subpartitioning's clause comes before
  // them and holds none).
  const std::vector<std::size_t> values = word_positions(text.substr(expression_end), "VALUES");
  if (values.empty() || !word_positions(text.substr(expression_end), "DEFAULT").empty() ||
      !word_positions(text.substr(expression_end), "MAXVALUE").empty()) {
    return std::nullopt;
  }
  const bool nulls_listed = !word_positions(text.substr(expression_end), "NULL").empty();
  // A RANGE takes NULL into its first partition.
  if (range && nulls_listed) return std::nullopt;
  std::vector<std::string> lists;
  bool null_item = false;
  for (const std::size_t v : values) {
    std::size_t open = expression_end + v + 6;
    open = sql_text::skip_spaces(upper, open);
    open = upper.find('(', open);
    const std::size_t close = open == std::string::npos ? open : past_parens(text, open);
    if (close == std::string_view::npos) return std::nullopt;
    if (range) {
      lists.emplace_back(text.substr(open + 1, close - open - 2));
      continue;
    }
    // A LIST partition listing NULL takes the rows whose value is NULL; a
    // NULL inside a tuple of several columns is left unforeseen.
    const auto items = paren_items(text, open);
    if (!items) return std::nullopt;
    for (const std::string& item : *items) {
      const std::string_view trimmed = sql_text::trim_spaces(item);
      if (sql_text::ascii_upper(trimmed) == "NULL") {
        null_item = true;
      } else if (!word_positions(trimmed, "NULL").empty()) {
        return std::nullopt;
      } else {
        lists.emplace_back(trimmed);
      }
    }
  }
  if (range) return fmt::format("{} >= ({})", expression, lists.back());
  if (null_item) {
    if (columns && read.size() != 1) return std::nullopt;
    if (lists.empty()) return fmt::format("{} IS NOT NULL", expression);
    return fmt::format("{} IS NOT NULL AND {} NOT IN ({})", expression, expression, fmt::join(lists, ", "));
  }
  std::vector<std::string> nulls;
  for (const std::string& c : read) nulls.push_back(c + " IS NULL");
  return fmt::format("{} NOT IN ({}) OR {}", expression, fmt::join(lists, ", "), fmt::join(nulls, " OR "));
}

std::string parenthesised_after(std::string_view line, std::string_view word);

// What the value `value` a stored column of `type` is computed as (as
// recomputed_value writes it) meets to fit the column; none where CAST
// already gives the type's own range or the check does not know the type.
std::optional<std::string> computed_fit(const std::string& value, const std::string& type) {
  const std::string word = type.substr(0, type.find_first_of("( "));
  if (is_integer_type(type)) {
    // CAST takes a negative value made unsigned, or one past BIGINT's
    // range, round into range with only a note, so the value before it is
    // compared as a decimal, which holds both ranges whole.
    const auto bounds =
        integer_type_bounds(word + (type.ends_with(" unsigned") ? " unsigned" : ""));
    for (const std::string_view kind : {" AS SIGNED)", " AS UNSIGNED)"}) {
      if (!bounds || !value.starts_with("CAST(") || !value.ends_with(kind)) continue;
      return fmt::format("CAST({} AS DECIMAL(65)) BETWEEN {} AND {}",
                         value.substr(5, value.size() - 5 - kind.size()), bounds->first,
                         bounds->second);
    }
    return std::nullopt;
  }
  // A day and time as text reads back as itself; a timestamp has a range
  // of its own.
  if (word == "timestamp") return fit_condition(value, type, "varchar(26)");
  if (plain_text_type(type)) return fit_condition(value, type, "longtext");
  return std::nullopt;
}

// A stored column of a type CAST gives no value of (a year, a float, bits,
// an enum, an unsigned fraction), computed over the rows: the value it is
// computed as (its expression, or as the nearest CAST gives it) and what
// that meets to fit the column, which the server refuses under a strict
// sql_mode and cuts to fit otherwise. None for any other type.
std::optional<std::pair<std::string, std::string>> uncast_computed_fit(
    const MysqlCreateText::Part& s, const MysqlCreateText& source, const MysqlCreateText& target) {
  const std::string body = column_body(s);
  const std::string type = column_type(body);
  const std::string word = type.substr(0, type.find_first_of("( "));
  const bool unsigned_type = type.ends_with(" unsigned");
  const bool plain = type.find('(') == std::string::npos;
  if (!(word == "year" || word == "bit" || word == "enum" || (word == "float" && plain) ||
        (word == "double" && plain && unsigned_type) ||
        (word == "decimal" && unsigned_type && !plain))) {
    return std::nullopt;
  }
  const std::optional<std::string> raw = recomputed_expression(s, source, target, quoted(s.name));
  if (!raw) return std::nullopt;
  if (word == "year") {
    // 1 to 99 are read as years of two digits, 0 as the zero year.
    return std::pair{*raw, fmt::format("{0} BETWEEN 0 AND 99 OR {0} BETWEEN 1901 AND 2155", *raw)};
  }
  if (word == "bit") {
    const int bits =
        type.find('(') == std::string::npos ? 1 : std::atoi(type.c_str() + type.find('(') + 1);
    if (bits < 1 || bits > 64) return std::nullopt;
    const unsigned long long largest = bits == 64 ? ~0ULL : (1ULL << bits) - 1;
    return std::pair{*raw, fmt::format("{} BETWEEN 0 AND {}", *raw, largest)};
  }
  if (word == "enum") {
    // A member by its text, or by its number counted from 1.
    const auto members = paren_items(body, body.find('('));
    if (!members || members->empty()) return std::nullopt;
    return std::pair{
        *raw, fmt::format("{0} IN ({1}) OR ({0} REGEXP '^[0-9]+$' AND {0} BETWEEN 1 AND {2})", *raw,
                          fmt::join(*members, ", "), members->size())};
  }
  const std::string value =
      word == "decimal"
          ? fmt::format("CAST({} AS DECIMAL{})", *raw,
                        type.substr(type.find('('), type.find(')') - type.find('(') + 1))
          : fmt::format("CAST({} AS DOUBLE)", *raw);
  std::vector<std::string> met;
  if (unsigned_type) met.push_back(value + " >= 0");
  if (word == "float") met.push_back(fmt::format("ABS({}) <= {}", value, kFloatLargest));
  return std::pair{value, fmt::format("{}", fmt::join(met, " AND "))};
}

// A stored column computed into JSON or bytes: the server refuses a value
// that is no JSON, or longer than the type holds, as it computes the
// rows. Foreseen where every column it reads keeps what the rows hold.
std::optional<DiffRowCheck> stored_value_fits(const std::string& name,
                                              const MysqlCreateText::Part& s,
                                              const MysqlCreateText& source,
                                              const MysqlCreateText& target) {
  if (!is_generated(s.line) || is_virtual(s.line)) return std::nullopt;
  const std::size_t at = s.line.find("GENERATED ALWAYS AS (");
  const std::string expression =
      at == std::string::npos ? "" : parenthesised_after(std::string_view(s.line).substr(at), "AS");
  if (expression.empty()) return std::nullopt;
  const std::string type = column_type(column_body(s));
  std::string met;
  const bool json = mysql_column_check(s.line) == "(json_valid(" + quoted(s.name) + "))";
  if (json) {
    met = fmt::format("json_valid{}", expression);
  } else if (type.starts_with("binary(") || type.starts_with("varbinary(")) {
    met = fmt::format("LENGTH{} <= {}", expression,
                      type.substr(type.find('(') + 1, type.find(')') - type.find('(') - 1));
  } else if (type == "tinyblob" || type == "blob" || type == "mediumblob") {
    met = fmt::format("LENGTH{} <= {}", expression,
                      type == "tinyblob" ? "255"
                      : type == "blob"   ? "65535"
                                         : "16777215");
  } else {
    return std::nullopt;
  }
  DiffRowCheck check{name, s.name, DiffRowCheck::Need::satisfied, std::move(met)};
  check.of_column = true;
  check.refusal = fmt::format(
      "{}: column {} is computed from rows of the target as values {}, which the server "
      "refuses, so the script fails; change those rows first.",
      name, s.name, json ? "that are not JSON" : "longer than " + type + " holds");
  check.foreseen = std::all_of(
      source.columns.begin(), source.columns.end(), [&](const MysqlCreateText::Part& c) {
        if (c.name == s.name || expression.find(quoted(c.name)) == std::string::npos) return true;
        const MysqlCreateText::Part* d = find_part(target.columns, c.name);
        return d != nullptr && d->line == c.line;
      });
  return check;
}

}  // namespace

std::vector<DiffRowCheck> mysql_row_checks(const std::string& name, const MysqlCreateText& source,
                                           const MysqlCreateText& target, const std::string& target_table,
                                           const std::string& target_database, const MysqlScript* script) {
  std::vector<DiffRowCheck> out;
  // A period made over the rows needs each to start before it ends, and a
  // key without overlaps no two rows of one key whose periods overlap.
  if (const std::optional<MysqlPeriod> period = find_period(source);
      period && (!find_period(target) || find_period(target)->line != period->line)) {
    const auto kept = [&](const std::string& column) {
      return std::any_of(target.columns.begin(), target.columns.end(),
                         [&](const MysqlCreateText::Part& c) { return quoted(c.name) == column; });
    };
    // A column the script adds gives every row one value, known
    // beforehand where it is a constant.
    std::vector<std::string> added;
    bool foreseen = true;
    const auto bound = [&](const std::string& column) {
      if (kept(column)) return column;
      const std::string unquoted = backquoted_name(column, 0).first;
      added.push_back(unquoted);
      const std::optional<std::string> value = value_after_script(unquoted, source, target, column);
      foreseen = foreseen && value.has_value();
      return value ? "(" + *value + ")" : column;
    };
    const std::string start = bound(period->start);
    const std::string end = bound(period->end);
    DiffRowCheck check{name, period->name, DiffRowCheck::Need::satisfied,
                       fmt::format("{} < {}", start, end)};
    check.foreseen = foreseen;
    check.refusal =
        added.empty()
            ? fmt::format(
                  "{}: rows of the target end period {} no later than it starts, so adding it "
                  "fails; change those rows first.",
                  name, period->name)
            : fmt::format(
                  "{}: period {} stands over {} {}, which the script adds to the target's rows "
                  "with one value for all of them, ending the period no later than it starts, so "
                  "adding it fails; give {} that start{} the period before it ends.",
                  name, period->name, added.size() == 1 ? "column" : "columns",
                  fmt::join(added, " and "), added.size() == 1 ? "it a default" : "them defaults",
                  added.size() == 1 ? "s" : "");
    out.push_back(std::move(check));
  }
  for (const MysqlCreateText::Part& k : source.keys) {
    const std::optional<MysqlPeriod> period = find_period(source);
    const MysqlCreateText::Part* t = find_part(target.keys, k.name);
    if (!period || !without_overlaps(k.line) ||
        (t != nullptr && t->line == k.line && find_period(target) &&
         find_period(target)->line == period->line)) {
      continue;
    }
    const auto parts = paren_items(k.line, k.line.find('(', backquoted_name(k.line, 11).second));
    if (!parts) continue;
    std::vector<std::string> same;
    bool foreseen = true;
    const auto held = [&](const std::string& column) {
      const MysqlCreateText::Part* c = find_part(source.columns, backquoted_name(column, 0).first);
      const MysqlCreateText::Part* d = find_part(target.columns, backquoted_name(column, 0).first);
      foreseen = foreseen && c != nullptr && d != nullptr && !is_generated(c->line) &&
                 column_type_part(column_body(*c)) == column_type_part(column_body(*d));
    };
    for (const std::string& part : *parts) {
      if (part.ends_with(" WITHOUT OVERLAPS")) continue;
      const std::string column = quoted(backquoted_name(part, 0).first);
      if (key_part_value(part) != column) foreseen = false;
      held(part);
      same.push_back(fmt::format("cv_o.{0} = {1}.{0}", column, target_table));
    }
    held(period->start);
    held(period->end);
    same.push_back(fmt::format("cv_o.{0} < {1}.{2} AND {1}.{0} < cv_o.{2}", period->start,
                               target_table, period->end));
    DiffRowCheck check{name, k.name, DiffRowCheck::Need::satisfied,
                       fmt::format("(SELECT COUNT(*) FROM {} cv_o WHERE {}) <= 1", target_table,
                                   fmt::join(same, " AND "))};
    check.foreseen = foreseen;
    check.refusal = fmt::format(
        "{}: rows of the target repeat values of key {} over periods that overlap, so adding "
        "it fails; change those rows first.",
        name, k.name);
    out.push_back(std::move(check));
  }
  // A column the script drops takes its values with it; a computed one
  // holds none of its own.
  for (const MysqlCreateText::Part& t : target.columns) {
    if (find_part(source.columns, t.name) == nullptr && !is_generated(t.line)) {
      out.push_back(DiffRowCheck{name, t.name, DiffRowCheck::Need::dropped_column});
    }
  }
  // Rows the new partitioning has no partition for refuse it once the
  // script is half way: looked for before it changes anything.
  if (!source.partitioning.empty() && source.partitioning != target.partitioning) {
    if (std::optional<std::string> unfit = rows_without_partition(source, target)) {
      DiffRowCheck check{name, name, DiffRowCheck::Need::partitioned, fmt::format("NOT ({})", *unfit)};
      check.foreseen = true;
      out.push_back(std::move(check));
    }
  }
  for (const MysqlCreateText::Part& s : source.keys) {
    const MysqlCreateText::Part* t = find_part(target.keys, s.name);
    const bool primary = s.line.starts_with("PRIMARY KEY");
    if (!primary && !s.line.starts_with("UNIQUE KEY")) continue;
    const std::size_t open = s.line.find('(', primary ? 0 : backquoted_name(s.line, 11).second);
    const auto parts = paren_items(s.line, open);
    if (!parts) continue;
    if (!std::all_of(parts->begin(), parts->end(), [](const std::string& p) { return key_part_value(p).has_value(); })) {
      continue;
    }
    // A key both sides have alike is built again over a column collated
    // otherwise, where values once apart may become equal.
    const bool recollated = std::any_of(parts->begin(), parts->end(), [&](const std::string& p) {
      const MysqlCreateText::Part* c = find_part(source.columns, backquoted_name(p, 0).first);
      const MysqlCreateText::Part* d = find_part(target.columns, backquoted_name(p, 0).first);
      const std::string value = *key_part_value(p);
      if (c == nullptr || d == nullptr) return false;
      const auto compared = value_once_retyped(column_body(*d), column_body(*c), target.options, source.options, value);
      return compared && *compared != value;
    });
    // So is one over a column computed anew, whose values may then repeat.
    const bool recomputed = std::any_of(parts->begin(), parts->end(), [&](const std::string& p) {
      return computed_anew(source, target, backquoted_name(p, 0).first);
    });
    if (t != nullptr && t->line == s.line && !recollated && !recomputed) continue;
    // Every part as the source has it, and those the target's rows hold
    // already. A column the script adds NOT NULL with no default of its
    // own, or a constant one, holds one value in every kept row (a
    // numbering one is added plain and numbers only once the key stands):
    // the rows then repeat the key where they repeat its other parts.
    std::vector<std::string> values;
    std::vector<std::string> present;
    std::vector<std::string> held;
    std::vector<std::string> held_present;
    bool added = false;
    bool foreseen = true;
    // A key added with the numbering column it keys: the server numbers
    // the rows.
    bool never_repeats = parts->size() == 1 && numbering_key(source, target, backquoted_name((*parts)[0], 0).first) == &s;
    for (const std::string& part : *parts) {
      std::string value = *key_part_value(part);
      const std::string column = backquoted_name(part, 0).first;
      const MysqlCreateText::Part* c = find_part(source.columns, column);
      const MysqlCreateText::Part* d = find_part(target.columns, column);
      const std::optional<std::string> collated =
          c == nullptr || d == nullptr ? std::nullopt : value_once_retyped(column_body(*d), column_body(*c), target.options,
                                                                             source.options, value, true);
      if (collated) value = *collated;
      if (computed_anew(source, target, column)) {
        const std::optional<std::string> computed =
            value == quoted(column) ? value_after_script(column, source, target, value) : std::nullopt;
        foreseen = foreseen && computed.has_value();
        value = computed.value_or(value);
        values.push_back(value);
        present.push_back(value + " IS NOT NULL");
        held.push_back(value);
        held_present.push_back(value + " IS NOT NULL");
        continue;
      }
      // A column the server converts keeps its key as the converted values
      // compare.
      if (c != nullptr && d != nullptr && !collated && !keeps_values(column_body(*d), column_body(*c)) &&
          value == quoted(column)) {
        if (auto converted = value_after_script(column, source, target, value)) value = *converted;
      }
      values.push_back(value);
      present.push_back(value + " IS NOT NULL");
      if (d == nullptr) {
        const std::size_t given = c == nullptr ? std::string::npos : c->line.find(" DEFAULT ");
        const std::optional<std::string> every = c == nullptr ? std::nullopt : added_value(*c);
        // NULL in every row repeats no key.
        if (!primary && every == "NULL") never_repeats = true;
        const bool constant = c != nullptr && !is_generated(c->line) &&
                              (((primary || is_not_null(c->line)) &&
                                (given == std::string::npos || c->line.find('(', given) == std::string::npos)) ||
                               (every && every != "NULL"));
        added = added || constant;
        foreseen = foreseen && constant;
        if (constant) continue;
      } else if (c == nullptr || (!collated && !keeps_values(column_body(*d), column_body(*c)) &&
                                  value == *key_part_value(part))) {
        // Values the script changes may compare otherwise once changed.
        foreseen = false;
      }
      held.push_back(value);
      held_present.push_back(value + " IS NOT NULL");
    }
    if (never_repeats) continue;
    // A key that stays, over values that cannot be told beforehand, is
    // left to the trial.
    if (t != nullptr && t->line == s.line && !recollated && !foreseen) continue;
    const bool narrowed = foreseen && added;
    DiffRowCheck check{name, s.name, DiffRowCheck::Need::unique,
                       !narrowed ? fmt::format("{}", fmt::join(values, ", "))
                       : held.empty() ? std::string("1")
                                      : fmt::format("{}", fmt::join(held, ", ")),
                       !narrowed ? fmt::format("{}", fmt::join(present, " AND "))
                       : held_present.empty() ? std::string("TRUE")
                                              : fmt::format("{}", fmt::join(held_present, " AND "))};
    check.foreseen = foreseen;
    check.stays = t != nullptr && t->line == s.line && !recollated;
    out.push_back(std::move(check));
  }
  for (const MysqlCreateText::Part& s : source.columns) {
    const MysqlCreateText::Part* t = find_part(target.columns, s.name);
    if (auto stored = stored_value_fits(name, s, source, target);
        stored && (t == nullptr || t->line != s.line)) {
      out.push_back(std::move(*stored));
    }
    // A stored column the script computes over the rows, which the
    // server refuses where its expression fails on one (a query reading
    // it warns instead).
    if (is_generated(s.line) && !is_virtual(s.line) &&
        (t == nullptr || (t->line != s.line && is_generated(t->line)))) {
      const auto uncast = uncast_computed_fit(s, source, target);
      std::optional<std::string> computed =
          uncast ? std::optional(uncast->first)
                 : recomputed_value(s, source, target, quoted(s.name));
      if (computed) {
        DiffRowCheck check{name, s.name, DiffRowCheck::Need::computed, std::move(*computed)};
        check.foreseen = true;
        // CAST gives the widest kind of the type (a BIGINT for any integer,
        // text of any length), which the column may not hold.
        const std::string type = column_type(column_body(s));
        if (auto fits =
                uncast ? std::optional(uncast->second) : computed_fit(check.expression, type)) {
          check.about = std::move(*fits);
          check.refusal = fmt::format(
              "{}: column {} is computed from rows of the target as values that do not fit {}, "
              "which the "
              "server refuses under a strict sql_mode and cuts to fit otherwise, so the script "
              "stops before "
              "changing anything; change those rows first.",
              name, s.name, type);
        }
        out.push_back(std::move(check));
      }
    }
    if (t == nullptr && !is_generated(s.line)) {
      // The server adds a column to the rows without looking at its own
      // check: the value every row gets must meet it.
      if (auto met = added_value_meets_check(s)) {
        DiffRowCheck check{name, s.name, DiffRowCheck::Need::satisfied, std::move(*met)};
        check.foreseen = true;
        out.push_back(std::move(check));
      }
      continue;
    }
    if (t == nullptr || t->line == s.line || is_generated(s.line)) continue;
    const std::string type = column_type(column_body(s));
    const std::string old_type = column_type(column_body(*t));
    // Text becoming JSON keeps its values, which must then be JSON.
    const std::string json = "(json_valid(" + quoted(s.name) + "))";
    if (mysql_column_check(s.line) == json && mysql_column_check(t->line) != json &&
        is_textual(column_body(*t))) {
      DiffRowCheck check{name, s.name, DiffRowCheck::Need::satisfied, json};
      check.foreseen = true;
      out.push_back(std::move(check));
    }
    const std::string column = target_table + "." + quoted(s.name);
    // Text moved to another character set keeps only what that set holds:
    // the server refuses the rest.
    if (plain_text_type(type) && plain_text_type(old_type)) {
      const std::string old_body = column_body(*t);
      const std::string new_body = column_body(s);
      const std::string_view old_part = column_type_part(old_body);
      const std::string_view new_part = column_type_part(new_body);
      const std::string old_set = own_clause(old_part, target.options, " CHARACTER SET ", " CHARSET=");
      const std::string new_set = own_clause(new_part, source.options, " CHARACTER SET ", " CHARSET=");
      if (!old_set.empty() && !new_set.empty() && old_set != new_set && new_set != "utf8mb4") {
        DiffRowCheck check{name, s.name, DiffRowCheck::Need::fits,
                           fmt::format("{0} IS NULL OR BINARY CONVERT(CONVERT({0} USING {1}) USING {2}) = BINARY {0}",
                                       column, new_set, old_set),
                           std::string(new_part)};
        check.foreseen = true;
        out.push_back(std::move(check));
      }
    }
    // Bytes read as text must spell characters of its set, which the
    // server refuses otherwise (0xFF in UTF-8).
    const std::string old_word = old_type.substr(0, old_type.find_first_of("( "));
    if (plain_text_type(type) &&
        (old_word == "binary" || old_word == "varbinary" || old_word.ends_with("blob"))) {
      const std::string new_body = column_body(s);
      const std::string_view new_part = column_type_part(new_body);
      const std::string new_set =
          own_clause(new_part, source.options, " CHARACTER SET ", " CHARSET=");
      if (!new_set.empty() && new_set != "binary") {
        DiffRowCheck check{name, s.name, DiffRowCheck::Need::fits,
                           fmt::format("{0} IS NULL OR BINARY CONVERT({0} USING {1}) = BINARY {0}",
                                       column, new_set),
                           std::string(new_part)};
        check.foreseen = true;
        out.push_back(std::move(check));
      }
    }
    if (type == old_type) continue;
    // A float becomes the text of its six digits: one that text does not
    // give back is changed, not refused.
    if (plain_text_type(type) && old_type.starts_with("float")) {
      out.push_back(DiffRowCheck{name, s.name, DiffRowCheck::Need::keeps,
                                 fmt::format("{0} IS NULL OR CAST(CAST({0} AS CHAR) AS FLOAT) = {0}", column), type});
    }
    // A number becoming a float or double is rounded to the digits the new
    // type keeps, in every mode: one it does not keep whole is changed.
    const std::string new_word = type.substr(0, type.find_first_of("( "));
    if (type == "float" && (old_type.starts_with("double") || is_integer_type(old_type))) {
      // One past a float's range is refused (its own check), not changed.
      out.push_back(DiffRowCheck{name, s.name, DiffRowCheck::Need::keeps,
                                 fmt::format("{0} IS NULL OR ABS({0}) > {1} OR CAST(CAST({0} AS FLOAT) AS DOUBLE) = {0}",
                                             column, kFloatLargest),
                                 type});
    } else if (const auto digits = fixed_digits(type);
               digits && (is_integer_type(old_type) || old_type.starts_with("decimal") ||
                          old_type.starts_with("float") || old_type.starts_with("double"))) {
      // Rounded to its digits after the point (and to a float's own); one
      // past them is refused (its own check), not changed.
      const std::string rounded = fmt::format("ROUND({}, {})", column, digits->second);
      out.push_back(
          DiffRowCheck{name, s.name, DiffRowCheck::Need::keeps,
                       fmt::format("{0} IS NULL OR ABS({1}) >= POW(10, {2}) OR {3} = {0}", column,
                                   rounded, digits->first - digits->second,
                                   new_word == "float"
                                       ? fmt::format("CAST(CAST({} AS FLOAT) AS DOUBLE)", rounded)
                                       : rounded),
                       type});
    } else if (new_word == "double" && old_type.starts_with("bigint")) {
      out.push_back(DiffRowCheck{name, s.name, DiffRowCheck::Need::keeps,
                                 fmt::format("{0} IS NULL OR CAST(CAST({0} AS DOUBLE) AS DECIMAL(65, 0)) = {0}", column),
                                 type});
    }
    // A type the server never casts the column's to fails whatever the
    // rows hold.
    if (never_cast(old_type, type)) {
      DiffRowCheck check{name, s.name, DiffRowCheck::Need::casts, "", type};
      check.foreseen = true;
      out.push_back(std::move(check));
      continue;
    }
    // Read from the values the target holds now, so the script can look
    // before it changes anything.
    if (auto fits = set_fit(column, column_body(s), column_body(*t))) {
      DiffRowCheck check{name, s.name, DiffRowCheck::Need::fits, std::move(*fits),
                         std::string(column_type_part(column_body(s)))};
      check.foreseen = true;
      out.push_back(std::move(check));
    } else if (auto fits = enum_fit(column, column_body(s), old_type)) {
      DiffRowCheck check{name, s.name, DiffRowCheck::Need::fits, std::move(*fits),
                         std::string(column_type_part(column_body(s)))};
      check.foreseen = true;
      out.push_back(std::move(check));
    } else if (auto fits = fit_condition(column, type, old_type)) {
      // Fewer digits of a second are read apart from a timestamp's range,
      // which a day and time must meet too.
      const bool range_unread = new_word == "timestamp" && old_word == "datetime" &&
                                fits->find("UNIX_TIMESTAMP(") == std::string::npos;
      DiffRowCheck check{name, s.name, DiffRowCheck::Need::fits, std::move(*fits), type};
      check.foreseen = !integer_widens(old_type, type);
      out.push_back(std::move(check));
      if (auto range = range_unread ? day_or_time_fit(column, new_word, old_type) : std::nullopt) {
        DiffRowCheck in_range{name, s.name, DiffRowCheck::Need::fits, std::move(*range), type};
        in_range.foreseen = true;
        out.push_back(std::move(in_range));
      }
    }
  }
  for (const MysqlCreateText::Part& s : source.foreign_keys) {
    const MysqlCreateText::Part* t = find_part(target.foreign_keys, s.name);
    const bool remade = script != nullptr && script->remade_constraints.contains(name + "\n" + s.name);
    if (t != nullptr && t->line == s.line && !remade) continue;
    if (auto check = reference_check(name, s, target_table, target_database)) out.push_back(std::move(*check));
  }
  return out;
}

bool mysql_rounds_into(const std::string& type) {
  const std::string word = type.substr(0, type.find_first_of("( "));
  return is_integer_type(type) || word == "decimal" || word == "double" || word == "float";
}

std::string partition_refusal_message(const std::string& table) {
  return fmt::format("{}: rows of the target have no partition in the table's new partitioning, so partitioning "
                     "it fails; add a partition for them, or change those rows first.",
                     table);
}

namespace {
bool mysql_cuts_day(const DiffRowCheck& check) {
  return check.need == DiffRowCheck::Need::fits && check.about.starts_with("time") &&
         !check.about.starts_with("timestamp") && check.expression.ends_with(") = '0000-00-00'");
}

// Fewer digits of a second over values that have more of them.
bool mysql_cuts_fraction(const DiffRowCheck& check) {
  return check.need == DiffRowCheck::Need::fits &&
         check.expression.find(" OR MICROSECOND(") != std::string::npos;
}
}  // namespace

bool mysql_cuts_time_of_day(const DiffRowCheck& check) {
  return (check.need == DiffRowCheck::Need::fits && check.about == "date" &&
          check.expression.find(" = DATE(") != std::string::npos) ||
         mysql_cuts_day(check) || mysql_cuts_fraction(check);
}

std::string mysql_recomputed_message(const DiffRowCheck& check) {
  return check.need == DiffRowCheck::Need::unique
             ? fmt::format("{}: rows of the target would repeat values of key {} once the columns it reads are "
                           "computed by their new expressions, so the script fails; change those rows first.",
                           check.table, check.column)
             : fmt::format("{}: rows of the target would not meet check {} once the columns it reads are computed "
                           "by their new expressions, so the script fails; change those rows first.",
                           check.table, check.column);
}

std::string mysql_unfit_message(const DiffRowCheck& check) {
  if (mysql_cuts_day(check)) {
    return fmt::format("{}: column {} holds days in rows of the target, which MariaDB would drop in any sql_mode "
                       "to make them {}, so the script stops before changing anything; change those rows first.",
                       check.table, check.column, check.about);
  }
  if (mysql_cuts_fraction(check)) {
    return fmt::format(
        "{}: column {} holds fractions of a second in rows of the target that MariaDB would cut in "
        "any sql_mode to make them {}, so the script stops before changing anything; change those "
        "rows first.",
        check.table, check.column, check.about);
  }
  if (mysql_cuts_time_of_day(check)) {
    return fmt::format("{}: column {} holds times of day in rows of the target, which MariaDB would cut in any "
                       "sql_mode to make them {}, so the script stops before changing anything; change those rows "
                       "first.",
                       check.table, check.column, check.about);
  }
  const bool number = mysql_rounds_into(check.about);
  return fmt::format("{}: column {} holds values in rows of the target that {} cannot hold as they are: MariaDB "
                     "would {}, so the script stops before changing anything; change those rows first.",
                     check.table, check.column, check.about,
                     number ? "round those its digits allow and refuse the rest under a strict sql_mode (cut them "
                              "to its bounds without one)"
                            : "refuse them under a strict sql_mode (cut or empty them without one)");
}

void mysql_foresee_references(
    const std::vector<std::tuple<std::string, MysqlCreateText, MysqlCreateText>>& kept,
    const std::string& target_database, const MysqlScript& script, std::vector<DiffRowCheck>& checks) {
  const auto kept_table = [&](const std::string& name) {
    const auto it = std::find_if(kept.begin(), kept.end(), [&](const auto& k) { return std::get<0>(k) == name; });
    return it == kept.end() ? nullptr : &*it;
  };
  // Every column named keeps the values the target holds now.
  const auto values_stay = columns_keep_values;
  for (DiffRowCheck& check : checks) {
    if (check.need != DiffRowCheck::Need::references || check.foreseen) continue;
    const auto* child = kept_table(check.table);
    if (child == nullptr) continue;
    const MysqlCreateText::Part* fk = find_part(std::get<1>(*child).foreign_keys, check.column);
    const std::optional<ForeignKeyShape> shape = fk == nullptr ? std::nullopt : foreign_key_shape(fk->line);
    if (!shape || shape->columns.size() != shape->target_columns.size()) continue;
    // Another database's table keeps its rows whatever the script does.
    const bool outside = !shape->database.empty() && shape->database != target_database;
    // What each row holds in the key's columns once the script has run:
    // kept, converted, or a new column's one value.
    std::vector<std::string> after;
    // The columns at either end computed anew, as table.column: the words
    // name them.
    std::vector<std::string> recomputed;
    for (const std::string& c : shape->columns) {
      const std::string own = fmt::format("{}.{}.{}", quoted(target_database), quoted(check.table), quoted(c));
      std::optional<std::string> value = value_after_script(c, std::get<1>(*child), std::get<2>(*child), own);
      const MysqlCreateText::Part* cs = find_part(std::get<1>(*child).columns, c);
      const MysqlCreateText::Part* ct = find_part(std::get<2>(*child).columns, c);
      if (!value && cs != nullptr && ct != nullptr && !is_generated(ct->line) && !is_generated(cs->line)) {
        value = value_once_retyped(column_body(*ct), column_body(*cs), std::get<2>(*child).options,
                                   std::get<1>(*child).options, own, true);
      }
      if (value && computed_anew(std::get<1>(*child), std::get<2>(*child), c)) {
        recomputed.push_back(check.table + "." + c);
      }
      if (value) after.push_back("(" + *value + ")");
    }
    if (after.size() != shape->columns.size()) continue;
    std::vector<std::string> nulls;
    for (const std::string& value : after) nulls.push_back(value + " IS NULL");
    // Each row's values NULL, or held by a row of the parent in `database`
    // whose columns read `referred`.
    const auto met_over = [&](const std::string& database,
                              const std::vector<std::string>& referred) {
      std::vector<std::string> matches;
      for (std::size_t i = 0; i < after.size(); ++i)
        matches.push_back(fmt::format("{} = {}", referred[i], after[i]));
      check.expression = fmt::format("{} OR EXISTS (SELECT 1 FROM {}.{} cv_ref WHERE {})",
                                     fmt::join(nulls, " OR "), quoted(database),
                                     quoted(shape->table), fmt::join(matches, " AND "));
    };
    if (outside) {
      std::vector<std::string> referred;
      for (const std::string& c : shape->target_columns) referred.push_back("cv_ref." + quoted(c));
      if (!values_stay(std::get<1>(*child), std::get<2>(*child), shape->columns))
        met_over(shape->database, referred);
      check.foreseen = true;
    } else if (const auto* parent = kept_table(shape->table)) {
      // The parent's values as they compare once the script has run: kept,
      // or under the collation a retype within their type gives them.
      std::vector<std::string> referred;
      for (const std::string& c : shape->target_columns) {
        const std::string value = "cv_ref." + quoted(c);
        if (values_stay(std::get<1>(*parent), std::get<2>(*parent), {c})) {
          referred.push_back(value);
          continue;
        }
        const MysqlCreateText::Part* ps = find_part(std::get<1>(*parent).columns, c);
        const MysqlCreateText::Part* pt = find_part(std::get<2>(*parent).columns, c);
        // A column the script adds to the parent holds one value in every
        // row it has now: a key re-pointed at it refuses rows that differ.
        if (ps != nullptr && pt == nullptr) {
          const std::optional<std::string> added = value_after_script(c, std::get<1>(*parent), std::get<2>(*parent), value);
          if (!added) break;
          referred.push_back("(" + *added + ")");
          continue;
        }
        // One computed otherwise holds what its new expression gives.
        if (computed_anew(std::get<1>(*parent), std::get<2>(*parent), c)) {
          const std::optional<std::string> computed =
              value_after_script(c, std::get<1>(*parent), std::get<2>(*parent), value);
          if (!computed) break;
          recomputed.push_back(shape->table + "." + c);
          referred.push_back("(" + *computed + ")");
          continue;
        }
        if (ps == nullptr || pt == nullptr || is_generated(pt->line)) break;
        const auto collated = value_once_retyped(column_body(*pt), column_body(*ps), std::get<2>(*parent).options,
                                                 std::get<1>(*parent).options, value, true);
        if (!collated) break;
        referred.push_back(*collated);
      }
      if (referred.size() != shape->target_columns.size()) continue;
      const bool recollated = !values_stay(std::get<1>(*parent), std::get<2>(*parent), shape->target_columns);
      if (recollated || !values_stay(std::get<1>(*child), std::get<2>(*child), shape->columns)) {
        met_over(target_database, referred);
      }
      // The rows met the key under the old expressions: say which change.
      if (!recomputed.empty()) {
        check.about = fmt::format("{} (once {} {} computed by {} new expression{})", shape->table,
                                  fmt::join(recomputed, ", "), recomputed.size() == 1 ? "is" : "are",
                                  recomputed.size() == 1 ? "its" : "their", recomputed.size() == 1 ? "" : "s");
      }
      check.foreseen = true;
    } else if (script.created.contains(shape->table)) {
      check.expression = fmt::format("{}", fmt::join(nulls, " OR "));
      check.foreseen = true;
    }
  }
}

namespace {

// The parenthesised text after the first `word` outside quotes that one
// follows, parentheses included; "" for none.
std::string parenthesised_after(std::string_view line, std::string_view word) {
  for (const std::size_t at : word_positions(line, word)) {
    std::size_t open = at + word.size();
    while (open < line.size() && line[open] == ' ') ++open;
    if (open >= line.size() || line[open] != '(') continue;
    int depth = 0;
    for (std::size_t i = open; i < line.size(); ++i) {
      if (line[i] == '\'' || line[i] == '"' || line[i] == '`') {
        i = past_quoted(line, i) - 1;
      } else if (line[i] == '(') {
        ++depth;
      } else if (line[i] == ')' && --depth == 0) {
        return std::string(line.substr(open, i + 1 - open));
      }
    }
  }
  return "";
}

}  // namespace

std::string mysql_column_check(std::string_view line) { return parenthesised_after(line, "CHECK"); }

std::optional<std::string> mysql_expression_after(std::string_view expression, const MysqlCreateText& source,
                                                  const MysqlCreateText& target) {
  return names_mapped(expression, 0, [&](const std::string& column) -> std::optional<std::string> {
    const std::optional<std::string> value = value_after_script(column, source, target, quoted(column));
    if (!value || *value == quoted(column)) return value;
    return "(" + *value + ")";
  });
}

bool mysql_reads_recomputed(std::string_view expression, const MysqlCreateText& source,
                            const MysqlCreateText& target) {
  bool reads = false;
  names_mapped(expression, 0, [&](const std::string& column) -> std::optional<std::string> {
    reads = reads || computed_anew(source, target, column);
    return std::string();
  });
  return reads;
}

namespace {

// The line with every backquoted name equal to `from` past `start` spelt `to`.
std::string respelt(const std::string& line, std::size_t start, const std::string& from, const std::string& to) {
  return names_mapped(line, start, [&](const std::string& named) -> std::optional<std::string> {
           return quoted(named == from ? to : named);
         }).value_or(line);
}

// The source's part named as `part` is but for letter case, where neither
// side has a part of the other's spelling.
const MysqlCreateText::Part* spelt_otherwise(const std::vector<MysqlCreateText::Part>& wanted,
                                             const std::vector<MysqlCreateText::Part>& present,
                                             const MysqlCreateText::Part& part) {
  if (find_part(wanted, part.name) != nullptr) return nullptr;
  for (const MysqlCreateText::Part& s : wanted) {
    if (lower_case(s.name) == lower_case(part.name) && find_part(present, s.name) == nullptr) return &s;
  }
  return nullptr;
}

}  // namespace

void mysql_rename_by_case(const std::string& name, const MysqlCreateText& source, MysqlCreateText& target,
                          const std::string& target_table, const std::string& target_database,
                          std::vector<SchemaDiffItem>& items, MysqlScript& script,
                          const MysqlColumnRenamed& parent_renamed) {
  const auto renamed = [&](std::string kind, const std::string& from, const std::string& to) {
    items.push_back(SchemaDiffItem{name, std::move(kind), to, DiffChange::changed, fmt::format("name {} → {}", from, to)});
  };
  // The part's own name in its line, past its head ("KEY ", "CONSTRAINT ").
  const auto own_name = [](MysqlCreateText::Part& part, std::size_t head, const std::string& to) {
    const auto [named, end] = backquoted_name(part.line, head);
    if (end == std::string_view::npos) return;
    part.line = part.line.substr(0, head) + quoted(to) + part.line.substr(end);
    part.name = to;
  };
  // A column keeps its values through RENAME COLUMN; the target's lines
  // then name it as the source spells it.
  for (MysqlCreateText::Part& t : target.columns) {
    const MysqlCreateText::Part* s = spelt_otherwise(source.columns, target.columns, t);
    if (s == nullptr) continue;
    const std::string from = t.name;
    script.add(MysqlPhase::drop_foreign_keys, fmt::format("ALTER TABLE {} RENAME COLUMN {} TO {}", target_table,
                                                          quoted(from), quoted(s->name)));
    renamed("column", from, s->name);
    for (MysqlCreateText::Part& c : target.columns) c.line = respelt(c.line, 0, from, s->name);
    t.name = s->name;
    for (auto* parts : {&target.keys, &target.checks, &target.foreign_keys}) {
      for (MysqlCreateText::Part& part : *parts) {
        const std::size_t open = part.line.find('(');
        if (open == std::string::npos) continue;
        // A foreign key's own columns only, unless it refers to its table.
        const std::size_t close = part.line.find(')', open);
        const bool own_table = part.line.find("REFERENCES `" + name + "`") != std::string::npos;
        const std::string head = respelt(part.line.substr(0, close == std::string::npos ? part.line.size() : close),
                                         open, from, s->name);
        const std::string rest = close == std::string::npos ? "" : part.line.substr(close);
        part.line = head + (parts == &target.foreign_keys && !own_table ? rest : respelt(rest, 0, from, s->name));
      }
    }
  }
  // An index keeps its place through RENAME INDEX.
  for (MysqlCreateText::Part& t : target.keys) {
    if (t.name == "PRIMARY") continue;
    const MysqlCreateText::Part* s = spelt_otherwise(source.keys, target.keys, t);
    if (s == nullptr) continue;
    const std::string from = t.name;
    script.add(MysqlPhase::drop_foreign_keys, fmt::format("ALTER TABLE {} RENAME INDEX {} TO {}", target_table,
                                                          quoted(from), quoted(s->name)));
    renamed(t.line.starts_with("UNIQUE KEY") ? "constraint" : "index", from, s->name);
    own_name(t, t.line.find('`'), s->name);
  }
  // The server renames a referenced column in the foreign keys that refer
  // to it: one that differs only so stays.
  for (MysqlCreateText::Part& t : target.foreign_keys) {
    const std::optional<ForeignKeyShape> old_shape = parent_renamed ? foreign_key_shape(t.line) : std::nullopt;
    if (!old_shape) continue;
    const auto s = std::find_if(source.foreign_keys.begin(), source.foreign_keys.end(),
                                [&](const MysqlCreateText::Part& p) { return lower_case(p.name) == lower_case(t.name); });
    const std::optional<ForeignKeyShape> shape =
        s == source.foreign_keys.end() ? std::nullopt : foreign_key_shape(s->line);
    if (!shape || shape->columns != old_shape->columns || shape->table != old_shape->table ||
        !shape->database.empty() || !old_shape->database.empty() || shape->target_columns.size() != old_shape->target_columns.size()) {
      continue;
    }
    const std::size_t at = t.line.find(" REFERENCES ");
    std::string referred = t.line.substr(at);
    bool follows = true;
    for (std::size_t i = 0; i < shape->target_columns.size() && follows; ++i) {
      const std::string& from = old_shape->target_columns[i];
      const std::string& to = shape->target_columns[i];
      if (from == to) continue;
      follows = lower_case(from) == lower_case(to) && parent_renamed(shape->table, from, to);
      referred = respelt(referred, referred.find('('), from, to);
    }
    if (follows) t.line = t.line.substr(0, at) + referred;
  }
  // Checks and foreign keys have no rename: one alike is made anew under
  // the source's name (the rows meet it already); one that differs goes the
  // way of any changed one, under the name the server finds it by.
  for (MysqlCreateText::Part& t : target.checks) {
    const MysqlCreateText::Part* s = spelt_otherwise(source.checks, target.checks, t);
    if (s == nullptr) continue;
    const std::string from = t.name;
    own_name(t, 11, s->name);
    if (t.line != s->line) continue;
    script.add(MysqlPhase::keys, fmt::format("ALTER TABLE {} DROP CONSTRAINT {}, ADD {}", target_table, quoted(from),
                                             s->line));
    script.remade_constraints.insert(name + "\n" + s->name);
    renamed("constraint", from, s->name);
  }
  for (MysqlCreateText::Part& t : target.foreign_keys) {
    const MysqlCreateText::Part* s = spelt_otherwise(source.foreign_keys, target.foreign_keys, t);
    if (s == nullptr) continue;
    const std::string from = t.name;
    own_name(t, 11, s->name);
    if (t.line != s->line) continue;
    script.add(MysqlPhase::drop_foreign_keys,
               fmt::format("ALTER TABLE {} DROP FOREIGN KEY {}", target_table, quoted(from)));
    script.add(MysqlPhase::foreign_keys, fmt::format("ALTER TABLE {} ADD {}", target_table,
                                                     qualified_references(s->line, target_database)));
    // The server cannot make the two in one statement, and checks the
    // rows as it makes the key again: rows loaded without the checks are
    // looked at first.
    script.remade_constraints.insert(name + "\n" + s->name);
    renamed("constraint", from, s->name);
  }
}

namespace {

// The values of the target's column `t` change as the source's `s` takes
// them in a way only the server's own conversion tells.
bool converted(const MysqlCreateText::Part& s, const MysqlCreateText::Part& t, const MysqlCreateText& source,
               const MysqlCreateText& target) {
  if (is_generated(s.line) || is_generated(t.line)) return false;
  const std::string old_body = column_body(t);
  const std::string new_body = column_body(s);
  return !keeps_values(old_body, new_body) &&
         !value_once_retyped(old_body, new_body, target.options, source.options, "x").has_value();
}

// Whether the checks read from the target's values tell every value a
// retype from `old_body` to `new_body` refuses: those of a number's size,
// a text's length or character set, an enum's or set's labels. The
// server's reading of days and times is its own.
bool exactly_checked(std::string_view old_body, std::string_view new_body) {
  const std::string old_type = column_type(old_body);
  const std::string type = column_type(new_body);
  const std::string word = type.substr(0, type.find_first_of("( "));
  if (word == "date" || word == "datetime" || word == "timestamp" || word == "time") return false;
  // Nor is its reading of a geometry.
  if (!geometry_kind(word).empty()) return false;
  const std::string old_word = old_type.substr(0, old_type.find_first_of("( "));
  if (old_word == word && is_textual(old_body)) return true;
  const std::string column = "`x`";
  return never_cast(old_type, type) || set_fit(column, new_body, old_body) || enum_fit(column, new_body, old_type) ||
         fit_condition(column, type, old_type);
}

// Whether a line (a key, a check, a foreign key or the column's own) names
// the column `name`.
bool names_column(std::string_view line, const std::string& name) {
  return line.find(quoted(name)) != std::string_view::npos;
}

// Whether a check compares a column with a literal of another kind: text
// with a number or a day, a number or a day with a string, which strict
// mode refuses in ALTER where a query only warns.
bool compares_across_kinds(std::string_view line, const MysqlCreateText& table) {
  const std::size_t open = line.find(" CHECK ");
  if (open == std::string_view::npos) return false;
  bool has_string = false;
  bool has_number = false;
  for (std::size_t i = open; i < line.size(); ++i) {
    if (line[i] == '`') {
      i = past_quoted(line, i) - 1;
    } else if (line[i] == '\'') {
      has_string = true;
      i = past_quoted(line, i) - 1;
    } else if (line[i] >= '0' && line[i] <= '9') {
      const char before = line[i - 1];
      has_number = has_number || !(std::isalnum(static_cast<unsigned char>(before)) || before == '_' || before == '$');
    }
  }
  for (const MysqlCreateText::Part& c : table.columns) {
    if (!names_column(line.substr(open), c.name)) continue;
    const std::string type = column_type(column_body(c));
    const std::string word = type.substr(0, type.find_first_of("( "));
    const bool temporal = word == "date" || word == "datetime" || word == "timestamp" || word == "time" || word == "year";
    const bool textual = is_textual(column_body(c));
    if ((has_string && !textual) || (has_number && (textual || temporal))) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> mysql_trial_rows(
    const std::vector<std::tuple<std::string, MysqlCreateText, MysqlCreateText>>& kept,
    const std::string& target_database, const MysqlScript& script, const std::unordered_set<std::string>& taken) {
  std::vector<std::string> out;
  const SqlDialect& dialect = dialect_for_flavor(Flavor::mysql);
  // The copy is a temporary table, which hides a table of its name from
  // the session: its name is one the database holds nothing under.
  std::unordered_set<std::string> names;
  for (const std::string& n : taken) names.insert(lower_case(n));
  for (const auto& k : kept) names.insert(lower_case(std::get<0>(k)));
  for (const std::string& n : script.created) names.insert(lower_case(n));
  std::string trial_name = "cv_trial";
  for (int n = 2; names.contains(trial_name); ++n) trial_name = fmt::format("cv_trial_{}", n);
  const std::string trial = quoted(target_database) + "." + quoted(trial_name);
  const auto kept_table = [&](const std::string& name) -> const std::tuple<std::string, MysqlCreateText,
                                                                           MysqlCreateText>* {
    const auto it = std::find_if(kept.begin(), kept.end(), [&](const auto& k) { return std::get<0>(k) == name; });
    return it == kept.end() ? nullptr : &*it;
  };
  for (const auto& [name, source, target] : kept) {
    if (!source.other.empty() || source.options.find("WITH SYSTEM VERSIONING") != std::string::npos) continue;
    const auto constrained = [&](const std::string& column) {
      for (const auto* parts : {&source.keys, &source.checks, &source.foreign_keys}) {
        for (const MysqlCreateText::Part& p : *parts) {
          const bool unique = p.line.starts_with("PRIMARY KEY") || p.line.starts_with("UNIQUE KEY");
          if ((parts != &source.keys || unique) && names_column(p.line, column)) return true;
        }
      }
      const MysqlCreateText::Part* c = find_part(source.columns, column);
      return c != nullptr && !mysql_column_check(c->line).empty();
    };
    // New columns whose every row's value the server computes (from other
    // columns, a function, numbering), and those it fills as the type's
    // zero where INSERT would refuse the missing value.
    std::unordered_set<std::string> computed;
    std::unordered_set<std::string> zero_filled;
    bool needed = false;
    bool usable = true;
    std::vector<std::string> lines;
    std::vector<std::string> given;
    std::vector<std::string> held;
    for (const MysqlCreateText::Part& s : source.columns) {
      if (!drawn_sequence(s.line).empty() || s.line.find(" ROW START") != std::string::npos ||
          s.line.find(" ROW END") != std::string::npos) {
        usable = false;
        break;
      }
      std::string line = s.line;
      const MysqlCreateText::Part* t = find_part(target.columns, s.name);
      if (t == nullptr) {
        const bool default_given = !word_positions(column_body(s), "DEFAULT").empty();
        if (!is_generated(s.line) && !has_auto_increment(s.line) && !default_given && is_not_null(s.line)) {
          zero_filled.insert(s.name);
          const std::size_t at = line.find(" NOT NULL");
          line.erase(at, 9);
        } else if (!added_value(s).has_value()) {
          computed.insert(s.name);
          // Its type and NOT NULL may refuse what the rows compute.
          needed = true;
        }
      } else {
        if (!is_generated(s.line)) given.push_back(quoted(s.name));
        // A column computed otherwise meets its keys and checks anew.
        needed = needed || (is_generated(s.line) && t->line != s.line && constrained(s.name));
        needed = needed || (converted(s, *t, source, target) &&
                            (constrained(s.name) || !exactly_checked(column_body(*t), column_body(s))));
      }
      lines.push_back(std::move(line));
    }
    // A check made over the rows is evaluated as ALTER evaluates it, which
    // refuses a comparison across kinds (a number with text, a day with a
    // number) that a query only warns of.
    for (const MysqlCreateText::Part& c : source.checks) {
      const MysqlCreateText::Part* t = find_part(target.checks, c.name);
      needed = needed || ((t == nullptr || t->line != c.line) && compares_across_kinds(c.line, source));
    }
    for (const MysqlCreateText::Part& t : target.columns) {
      if (!is_generated(t.line)) held.push_back(quoted(t.name));
    }
    if (!usable || !needed || given.empty()) continue;
    const std::string target_table = quoted(target_database) + "." + quoted(name);
    // The script's own statements for the table, run on a copy of it: the
    // server converts, computes and checks there as it will in the script.
    // What a temporary table cannot hold (partitions, full-text keys, a
    // period and the keys over it) or does not keep (foreign keys) is left
    // out of the copy.
    const bool copied =
        target.partitioning.empty() && !find_period(target) &&
        std::none_of(target.keys.begin(), target.keys.end(), [](const MysqlCreateText::Part& k) {
          return sql_text::ascii_upper(k.line).starts_with("FULLTEXT");
        });
    std::vector<std::string> alters;
    const std::string prefix = "ALTER TABLE " + target_table + " ";
    for (const MysqlPhase phase : {MysqlPhase::drop_foreign_keys, MysqlPhase::drop_keys, MysqlPhase::drop_computed,
                                   MysqlPhase::early_options, MysqlPhase::columns, MysqlPhase::keys,
                                   MysqlPhase::after_keys, MysqlPhase::options, MysqlPhase::drop_late,
                                   MysqlPhase::drop_columns}) {
      for (const std::string& statement : script.phases[static_cast<std::size_t>(phase)]) {
        if (!statement.starts_with(prefix)) continue;
        const std::string clauses = statement.substr(prefix.size());
        bool left_out = false;
        for (const std::string_view word :
             {"FOREIGN", "FULLTEXT", "PARTITION", "PARTITIONING", "PERIOD", "OVERLAPS"}) {
          left_out = left_out || !word_positions(clauses, word).empty();
        }
        if (!left_out) alters.push_back(fmt::format("ALTER TABLE {} {}", trial, clauses));
      }
    }
    std::vector<std::string> body;
    if (copied) {
      body.push_back(fmt::format("CREATE TEMPORARY TABLE {} LIKE {}", trial, target_table));
      body.push_back(fmt::format("INSERT INTO {0} ({1}) SELECT {1} FROM {2}", trial, fmt::join(held, ", "), target_table));
      for (std::string& a : alters) body.push_back(std::move(a));
    } else {
      // The source's columns, keys and checks, the rows put in as INSERT
      // converts them.
      for (const MysqlCreateText::Part& k : source.keys) {
        const std::string upper = sql_text::ascii_upper(k.line);
        if (upper.starts_with("FULLTEXT") || upper.starts_with("SPATIAL") || upper.starts_with("VECTOR") ||
            upper.find(" WITHOUT OVERLAPS") != std::string::npos) {
          continue;
        }
        if (std::any_of(zero_filled.begin(), zero_filled.end(),
                        [&](const std::string& c) { return names_column(k.line, c); })) {
          continue;
        }
        lines.push_back(k.line);
      }
      for (const MysqlCreateText::Part& c : source.checks) lines.push_back(c.line);
      std::string options;
      for (const auto& [key, value] : mysql_table_options(source.options)) {
        const std::string upper = sql_text::ascii_upper(value);
        if (key == "ENGINE" && (upper == "INNODB" || upper == "MYISAM" || upper == "ARIA" || upper == "MEMORY")) {
          options += " ENGINE=" + value;
        } else if (key == "CHARSET") {
          options += " DEFAULT CHARSET=" + value;
        } else if (key == "COLLATE") {
          options += " COLLATE=" + value;
        }
      }
      body.push_back(fmt::format("CREATE TEMPORARY TABLE {} (\n  {}\n){}", trial, fmt::join(lines, ",\n  "), options));
      body.push_back(fmt::format("INSERT INTO {0} ({1}) SELECT {1} FROM {2}", trial, fmt::join(given, ", "), target_table));
    }
    // A foreign key over computed values finds them in the trial's rows.
    for (const MysqlCreateText::Part& f : source.foreign_keys) {
      const MysqlCreateText::Part* old = find_part(target.foreign_keys, f.name);
      if (old != nullptr && old->line == f.line) continue;
      const std::optional<ForeignKeyShape> shape = foreign_key_shape(f.line);
      if (!shape || shape->columns.size() != shape->target_columns.size() || shape->table == name ||
          (!shape->database.empty() && shape->database != target_database) ||
          std::none_of(shape->columns.begin(), shape->columns.end(),
                       [&](const std::string& c) { return computed.contains(c); })) {
        continue;
      }
      std::vector<std::string> nulls;
      std::vector<std::string> matches;
      for (std::size_t i = 0; i < shape->columns.size(); ++i) {
        nulls.push_back(fmt::format("{}.{} IS NULL", trial, quoted(shape->columns[i])));
        matches.push_back(
            fmt::format("cv_ref.{} = {}.{}", quoted(shape->target_columns[i]), trial, quoted(shape->columns[i])));
      }
      std::string offending;
      if (const auto* parent = kept_table(shape->table)) {
        if (!columns_keep_values(std::get<1>(*parent), std::get<2>(*parent), shape->target_columns)) continue;
        offending = fmt::format("SELECT 1 FROM {} WHERE NOT ({} OR EXISTS (SELECT 1 FROM {}.{} cv_ref WHERE {}))",
                                trial, fmt::join(nulls, " OR "), quoted(target_database), quoted(shape->table),
                                fmt::join(matches, " AND "));
      } else if (script.created.contains(shape->table)) {
        offending = fmt::format("SELECT 1 FROM {} WHERE NOT ({})", trial, fmt::join(nulls, " OR "));
      } else {
        continue;
      }
      const std::string message = fmt::format(
          "{}: rows of the target would refer to rows {} lacks, so adding foreign key {} fails; change those rows "
          "first.",
          name, shape->table, f.name);
      body.push_back(fmt::format("IF EXISTS ({}) THEN SIGNAL SQLSTATE '23000' SET MESSAGE_TEXT = {}; END IF",
                                 offending, dialect.string_literal(message)));
    }
    body.push_back(fmt::format("DROP TEMPORARY TABLE {}", trial));
    // In one block whose refusal drops the copy before it is passed on, so
    // the session keeps no copy whatever the rows do.
    out.push_back(fmt::format("DROP TEMPORARY TABLE IF EXISTS {}", trial));
    out.push_back("EXECUTE IMMEDIATE " +
                  dialect.string_literal(fmt::format(
                      "BEGIN NOT ATOMIC DECLARE EXIT HANDLER FOR SQLEXCEPTION BEGIN DROP TEMPORARY TABLE IF EXISTS "
                      "{}; RESIGNAL; END; {}; END",
                      trial, fmt::join(body, "; "))));
  }
  return out;
}

void mysql_new_table(const std::string& name, const MysqlCreateText& source, const std::string& target_table,
                     const std::string& target_database, std::vector<SchemaDiffItem>& items,
                     MysqlScript& script) {
  std::vector<std::string> lines;
  for (const auto& part : source.columns) lines.push_back(part.line);
  for (const auto& part : source.keys) lines.push_back(part.line);
  for (const auto& part : source.checks) lines.push_back(part.line);
  for (const std::string& line : source.other) lines.push_back(line);
  std::string statement = fmt::format("CREATE TABLE {} (\n  {}\n) {}", target_table, fmt::join(lines, ",\n  "),
                                      source.options);
  if (!source.partitioning.empty()) statement += "\n" + source.partitioning;
  script.add(MysqlPhase::create_tables, std::move(statement));
  script.created.insert(name);
  // Keys to other tables once those exist.
  for (const auto& part : source.foreign_keys) {
    script.add(MysqlPhase::foreign_keys,
               fmt::format("ALTER TABLE {} ADD {}", target_table, qualified_references(part.line, target_database)));
  }
  const std::size_t count = source.columns.size();
  items.push_back(SchemaDiffItem{name, "table", name, DiffChange::added,
                                 fmt::format("{} column{}", count, count == 1 ? "" : "s")});
}

}  // namespace cv
