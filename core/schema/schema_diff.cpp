// The schema comparison: tables matched by exact name, their columns,
// constraints and indexes compared in a comparable form, and every fix
// collected as a SchemaChange in the group that decides its place in the
// script.
#include "core/schema/schema_diff.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <array>
#include <functional>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/dialect/sql_dialect.hpp"
#include "core/json/writer.hpp"
#include "core/schema/column_sql.hpp"
#include "core/schema/mysql_table_diff.hpp"
#include "core/schema/schema_change_sql.hpp"
#include "core/sql/tokenizer.hpp"
#include "core/sql/type_names.hpp"
#include "core/text.hpp"

namespace cv {
namespace {

// Whether a MySQL-family statement holds a ";" outside its quotes and
// comments (a compound body), where the client would cut it.
bool has_inner_semicolon(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'' || c == '"' || c == '`') {
      for (++i; i < text.size(); ++i) {
        if (text[i] == '\\' && c != '`') {
          ++i;
        } else if (text[i] == c) {
          if (i + 1 < text.size() && text[i + 1] == c) {
            ++i;
          } else {
            break;
          }
        }
      }
    } else if (c == '#' || (c == '-' && text.substr(i).starts_with("-- "))) {
      i = std::min(text.find('\n', i), text.size());
    } else if (c == '/' && text.substr(i).starts_with("/*")) {
      const std::size_t end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? text.size() : end + 1;
    } else if (c == ';' && text.find_first_not_of(" \t\r\n", i + 1) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

using TableLookup = std::unordered_map<std::string, const DiffTable*>;

// PostgreSQL: an ALTER TABLE made the table's alone, not its children's.
void only_table(std::string& statement) {
  static constexpr std::string_view kAlterTable = "ALTER TABLE ";
  if (statement.starts_with(kAlterTable)) statement.insert(kAlterTable.size(), "ONLY ");
}

struct Alteration {
  SchemaChange change;
  const TableStructure* target = nullptr;
  // PostgreSQL: the change is the table's alone (ALTER TABLE ONLY), not
  // its children's as well.
  bool only = false;
};

// A key or index to add: its change, with the words the builders do not
// write (PostgreSQL's NULLS NOT DISTINCT, MATCH FULL, DEFERRABLE, NOT VALID,
// NO INHERIT) put into the statement, or a statement of its own where no
// change describes it (an exclusion constraint).
struct KeyAddition {
  KeyAddition(SchemaChange c) : change(std::move(c)) {}  // NOLINT: plain changes are the usual case
  SchemaChange change;
  std::string inner;   // after the key's first word
  std::string suffix;  // after the whole statement
  std::string set_columns;  // after ON DELETE SET NULL / SET DEFAULT: the columns it sets
  std::optional<std::string> statement;
};

// The groups of the script, each in the order found.
struct ScriptGroups {
  std::vector<SchemaChange> dependent_drops;  // run first, last entry first
  std::vector<SchemaChange> drops;
  std::vector<SchemaChange> additions;
  // PostgreSQL: defaults of a table's own on columns whose type changes
  // with its parents', dropped before the parents' retype would cast them.
  std::vector<Alteration> inherited_default_drops;
  std::vector<Alteration> alterations;
  std::vector<std::string> cql_table_scripts;
  std::vector<KeyAddition> key_additions;
  // CQL: static columns added (their ADD carries STATIC), indexes as their
  // definitions give them, and the materialized views dropped before
  // anything else and created after everything else.
  std::vector<SchemaChange> cql_static_additions;
  std::vector<std::string> cql_index_scripts;
  std::vector<std::string> cql_view_drops;
  std::vector<std::string> cql_view_creations;
  // CQL user-defined types: dropped after the tables and columns that used
  // them, created (and given new fields) before any table or column needs them.
  std::vector<std::string> cql_type_drops;
  std::vector<std::string> cql_type_creations;
  // Sequences a default draws from, created before any table takes them,
  // and handed to their owning columns once those exist.
  std::vector<std::string> sequences;
  std::vector<std::string> sequence_owners;
  // Identity columns that the created or added column leaves BY DEFAULT,
  // or numbered from another start or by another step, and columns that
  // become identity columns once their default is gone.
  std::vector<std::string> identity_kinds;
  // Identity taken off columns before their default or nullability changes.
  std::vector<std::string> identity_drops;
  // Indexes made from their definitions, as no index change describes them.
  std::vector<std::string> index_scripts;
  // PostgreSQL, by new table: what follows its columns (INHERITS, PARTITION
  // BY), the new tables it inherits from, which must exist first, and the
  // partitions made right after it; then partitions of tables that stay.
  std::unordered_map<std::string, std::string> table_clauses;
  std::unordered_map<std::string, std::vector<std::string>> new_parents;
  std::unordered_map<std::string, std::vector<std::string>> table_partitions;
  // ... and the defaults and nullability it holds of its own on columns it
  // inherits, set on it alone before its own children copy them.
  std::unordered_map<std::string, std::vector<SchemaChange>> table_settings;
  std::vector<std::string> partition_creations;
  // PostgreSQL: the names of the primary keys of the tables made.
  std::unordered_map<std::string, std::string> primary_key_names;
  // ... and what follows their column lists (INCLUDE, WITH, deferral).
  std::unordered_map<std::string, std::string> primary_key_tails;
  // MySQL family: the tables compared through their CREATE TABLE texts.
  MysqlScript mysql;
  // Objects beside the tables: those made after the tables (triggers,
  // views, comments) are dropped before anything else, those made before
  // them (types, domains, functions) dropped after everything else.
  std::vector<std::string> object_drops_first;
  // Tries of what is made again, run before the script's first change.
  std::vector<std::string> object_trials;
  std::vector<std::string> objects_before_tables;
  std::vector<std::string> objects_after_tables;
  std::vector<std::string> object_drops_last;
};

struct ConstraintEntry {
  std::string name;
  std::string signature;
  std::string detail;
  KeyAddition change;
};

// The side's tables; PostgreSQL's foreign tables, which the objects beside
// the tables carry (`foreign`), are not among them.
std::vector<const DiffTable*> tables_of_kind_table(std::span<const DiffTable> side,
                                                   const std::unordered_set<std::string>& foreign) {
  std::vector<const DiffTable*> out;
  for (const DiffTable& t : side) {
    if (t.structure.object.kind == ObjectKind::table && !foreign.contains(t.structure.object.name)) {
      out.push_back(&t);
    }
  }
  return out;
}

std::unordered_set<std::string> foreign_table_names(std::span<const DiffObject> objects) {
  std::unordered_set<std::string> out;
  for (const DiffObject& o : objects) {
    if (o.kind == "foreign table") out.insert(o.name);
  }
  return out;
}

// The first table of each name wins, as a later duplicate could never be
// addressed apart from it.
TableLookup tables_by_name(const std::vector<const DiffTable*>& tables) {
  TableLookup out;
  for (const DiffTable* t : tables) out.emplace(t->structure.object.name, t);
  return out;
}

ObjectRef table_address(const DiffAddress& side, const std::string& name) {
  ObjectRef r;
  r.kind = ObjectKind::table;
  r.database = side.database;
  r.schema = side.schema;
  r.name = name;
  return r;
}

ColumnDef column_def(const StructureColumn& c) {
  ColumnDef d;
  d.name = c.name;
  d.data_type = c.data_type;
  d.nullable = c.nullable;
  d.identity = c.identity;
  if (!c.identity) d.default_value = c.default_value;
  // A computed column's default, where its engine reports one, is its expression.
  if (c.generation_expression) {
    d.generation_expression = c.generation_expression;
    d.generation_stored = c.generation_stored;
    d.default_value.reset();
  }
  return d;
}

// How a computed column reads in a detail: its expression and whether it is stored.
std::string computation_text(const StructureColumn& c) {
  if (!c.generation_expression) return "none";
  return fmt::format("{}{}", *c.generation_expression, c.generation_stored ? " stored" : "");
}

bool same_computation(const StructureColumn& c, const StructureColumn& d) {
  if (!c.generation_expression || !d.generation_expression) {
    return !c.generation_expression && !d.generation_expression;
  }
  return c.generation_stored == d.generation_stored &&
         normalize_sql_text(*c.generation_expression) == normalize_sql_text(*d.generation_expression);
}

std::string_view identity_kind_text(const StructureColumn& c) {
  if (!c.identity) return "none";
  return c.identity_always ? "ALWAYS" : "BY DEFAULT";
}

// The bounds a sequence of the column's type has unless told otherwise.
std::pair<std::int64_t, std::int64_t> type_bounds(const StructureColumn& c, bool down) {
  const std::string type = normalize_sql_text(c.data_type);
  std::int64_t top = std::numeric_limits<std::int64_t>::max();
  if (type == "smallint") top = std::numeric_limits<std::int16_t>::max();
  if (type == "integer") top = std::numeric_limits<std::int32_t>::max();
  return down ? std::pair{-top - 1, std::int64_t{-1}} : std::pair{std::int64_t{1}, top};
}

// A PostgreSQL type as compared without the collation the column adds.
std::string without_collation(const std::string& type) {
  const std::string text = normalize_sql_text(type);
  return text.substr(0, text.find(" collate "));
}

bool numbers_down(const StructureColumn& c) { return c.identity_increment && *c.identity_increment < 0; }

// The bounds the column's numbering keeps: those the engine reports, else
// those of its type.
std::pair<std::int64_t, std::int64_t> numbering_bounds(const StructureColumn& c) {
  const auto [low, high] = type_bounds(c, numbers_down(c));
  return {c.identity_min.value_or(low), c.identity_max.value_or(high)};
}

// How the numbering goes as sequence options, when the engine says and it
// is not the usual one upwards from 1 by 1 within the type, without
// cycling. Counting down is never the usual one, even from -1 by -1: an
// identity made without options counts up.
std::optional<std::string> identity_numbering(const StructureColumn& c) {
  if (!c.identity_start || !c.identity_increment) return std::nullopt;
  const bool down = numbers_down(c);
  const auto usual = type_bounds(c, down);
  const auto bounds = numbering_bounds(c);
  const bool usual_bounds = bounds == usual;
  if (!down && *c.identity_start == 1 && *c.identity_increment == 1 && usual_bounds && !c.identity_cycle) {
    return std::nullopt;
  }
  std::string text = fmt::format("START WITH {} INCREMENT BY {}", *c.identity_start, *c.identity_increment);
  if (!usual_bounds) text += fmt::format(" MINVALUE {} MAXVALUE {}", bounds.first, bounds.second);
  if (c.identity_cycle) text += " CYCLE";
  return text;
}

std::string numbering_text(const StructureColumn& c) {
  return identity_numbering(c).value_or("START WITH 1 INCREMENT BY 1");
}

bool same_numbering(const StructureColumn& c, const StructureColumn& d) {
  if (!c.identity_start || !c.identity_increment || !d.identity_start || !d.identity_increment) return true;
  return identity_numbering(c) == identity_numbering(d);
}

// An index as its definition gives it, without its name and table: the
// words between CREATE and INDEX (UNIQUE, SQL Server's kind) and all that
// follows the table (method, keys with their order, INCLUDE, predicate).
struct IndexForm {
  std::string head;
  std::string tail;
  bool operator==(const IndexForm& other) const {
    return normalize_sql_text(head) == normalize_sql_text(other.head) &&
           normalize_sql_text(tail) == normalize_sql_text(other.tail);
  }
};

std::optional<IndexForm> sql_index_form(const SqlDialect& dialect, const TableStructure& s,
                                        const IndexInfo& i) {
  const std::string_view definition = i.definition;
  constexpr std::string_view kCreate = "CREATE ";
  if (!definition.starts_with(kCreate)) return std::nullopt;
  const std::size_t index_word = definition.find("INDEX ");
  if (index_word == std::string_view::npos || index_word < kCreate.size()) return std::nullopt;
  const std::size_t on = definition.find(" ON ", index_word);
  if (on == std::string_view::npos) return std::nullopt;
  std::size_t tail = std::string_view::npos;
  if (dialect.flavor() == Flavor::postgres) {
    tail = definition.find(" USING ", on);
  } else if (dialect.flavor() == Flavor::sqlserver || dialect.flavor() == Flavor::mysql) {
    // MySQL's keys carry their prefix lengths and order, FULLTEXT and
    // SPATIAL their kind, in the same form.
    const std::string table = " ON " + dialect.qualified_name(s.object);
    if (definition.substr(on).starts_with(table)) tail = on + table.size();
  }
  if (tail == std::string_view::npos) return std::nullopt;
  return IndexForm{std::string(sql_text::trim_spaces(
                       definition.substr(kCreate.size(), index_word - kCreate.size()))),
                   std::string(definition.substr(tail))};
}

// Two partition bounds that bind the same values: the server writes a
// bound's number quoted for some key types (bigint) and bare for others.
bool same_bound(const std::string& a, const std::string& b) {
  const auto meaning = [](const std::string& bound) {
    std::string out;
    for (std::size_t at = 0; at < bound.size(); ++at) {
      const std::size_t end = bound[at] == '\'' ? bound.find('\'', at + 1) : std::string::npos;
      if (end == std::string::npos) {
        out += bound[at];
        continue;
      }
      const std::string_view inside = std::string_view(bound).substr(at + 1, end - at - 1);
      const std::string_view digits = inside.starts_with('-') ? inside.substr(1) : inside;
      const bool number =
          !digits.empty() &&
          std::all_of(digits.begin(), digits.end(),
                      [](char ch) { return (ch >= '0' && ch <= '9') || ch == '.'; }) &&
          digits.front() != '.' && digits.back() != '.' &&
          std::count(digits.begin(), digits.end(), '.') < 2;
      out += number ? std::string(inside) : bound.substr(at, end + 1 - at);
      at = end;
    }
    return out;
  };
  return a == b || meaning(a) == meaning(b);
}

// The keys of a PostgreSQL unique index as a query groups rows by them
// (`expression`) and the rows it holds (`about`), from the tail of its
// definition (" USING method (keys) INCLUDE (...) NULLS NOT DISTINCT WHERE
// (...)"); none where a key names an operator class, whose equality a
// query's grouping may not share.
std::optional<std::pair<std::string, std::string>> unique_index_rows(std::string_view tail) {
  const std::size_t open = tail.find('(');
  if (open == std::string_view::npos || !tail.starts_with(" USING ")) return std::nullopt;
  std::vector<std::string> keys;
  std::string key;
  int depth = 0;
  bool quoted = false;
  char quote = 0;
  std::size_t close = std::string_view::npos;
  for (std::size_t at = open + 1; at < tail.size() && close == std::string_view::npos; ++at) {
    const char ch = tail[at];
    if (quoted) {
      quoted = ch != quote;
    } else if (ch == '\'' || ch == '"') {
      quoted = true;
      quote = ch;
    } else if (ch == '(') {
      ++depth;
    } else if (ch == ')' && depth == 0) {
      close = at;
      continue;
    } else if (ch == ')') {
      --depth;
    } else if (ch == ',' && depth == 0) {
      keys.push_back(std::move(key));
      key.clear();
      continue;
    }
    key += ch;
  }
  if (close == std::string_view::npos) return std::nullopt;
  keys.push_back(std::move(key));
  std::vector<std::string> present;
  for (std::string& k : keys) {
    k = std::string(sql_text::trim_spaces(k));
    for (std::string_view order : {" NULLS FIRST", " NULLS LAST", " DESC", " ASC"}) {
      if (k.ends_with(order)) k.resize(k.size() - order.size());
    }
    // A key is a column, a call or a parenthesised expression, with
    // perhaps its collation: anything after it at the top is a class.
    int level = 0;
    bool in_quote = false;
    char q = 0;
    for (std::size_t at = 0; at < k.size(); ++at) {
      const char ch = k[at];
      if (in_quote) {
        in_quote = ch != q;
      } else if (ch == '\'' || ch == '"') {
        in_quote = true;
        q = ch;
      } else if (ch == '(') {
        ++level;
      } else if (ch == ')') {
        --level;
      } else if (ch == ' ' && level == 0 && k.compare(at, 9, " COLLATE ") != 0) {
        return std::nullopt;
      } else if (ch == ' ' && level == 0) {
        break;
      }
    }
    present.push_back(fmt::format("({}) IS NOT NULL", k));
  }
  const std::string_view rest = tail.substr(close + 1);
  std::vector<std::string> held;
  if (const std::size_t where = rest.find(" WHERE "); where != std::string_view::npos) {
    held.push_back(std::string(rest.substr(where + 7)));
  }
  if (rest.find(" NULLS NOT DISTINCT") == std::string_view::npos) {
    for (std::string& p : present) held.push_back(std::move(p));
  }
  return std::pair{
      fmt::format("{}", fmt::join(keys, ", ")),
      held.empty() ? std::string("TRUE") : fmt::format("{}", fmt::join(held, " AND "))};
}

// Whether create_index would make the same index: ascending keys in the
// engine's usual method and kind, nothing included, no predicate.
bool plain_index_form(const SqlDialect& dialect, const IndexInfo& i, const IndexForm& form) {
  std::vector<std::string> keys;
  for (const std::string& column : i.columns) keys.push_back(dialect.quote_if_needed(column));
  const std::string key_list = fmt::format("({})", fmt::join(keys, ", "));
  const std::string head = normalize_sql_text(form.head);
  if (dialect.flavor() == Flavor::postgres) {
    return (head.empty() || head == "unique") && form.tail == " USING btree " + key_list;
  }
  if (dialect.flavor() == Flavor::mysql) return (head.empty() || head == "unique") && form.tail == " " + key_list;
  return (head == "nonclustered" || head == "unique nonclustered") && form.tail == " " + key_list;
}

// The sequence of a default `nextval('…'::regclass)` that lives in the
// side's own schema; each side draws from its own sequence of that name.
const StructureColumn::DefaultSequence* own_sequence(const StructureColumn& c,
                                                     const DiffAddress& side) {
  if (c.identity || !c.default_sequence || !c.default_value || !side.schema ||
      c.default_sequence->schema != *side.schema) {
    return nullptr;
  }
  const std::string text = normalize_sql_text(*c.default_value);
  constexpr std::string_view kStart = "nextval('";
  constexpr std::string_view kEnd = "'::regclass)";
  const bool plain = text.starts_with(kStart) && text.ends_with(kEnd) &&
                     text.find_first_of("()", kStart.size()) == text.size() - 1;
  return plain ? &*c.default_sequence : nullptr;
}

// The number after `word` (" MINVALUE ") in a sequence's options, as
// CREATE SEQUENCE takes them.
std::optional<long long> sequence_option(std::string_view options, std::string_view word) {
  const std::size_t at = options.find(word);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string number(
      options.substr(at + word.size(), options.find(' ', at + word.size()) - at - word.size()));
  char* end = nullptr;
  const long long value = std::strtoll(number.c_str(), &end, 10);
  if (number.empty() || end != number.c_str() + number.size()) return std::nullopt;
  return value;
}

// How a default compares: one drawing from a sequence of the side's own
// schema by that sequence's name, any other by its normalized text.
std::optional<std::string> comparable_default(const StructureColumn& c, const DiffAddress& side) {
  if (const auto* sequence = own_sequence(c, side)) return "nextval " + sequence->name;
  if (!c.default_value) return std::nullopt;
  return normalize_sql_text(*c.default_value);
}

// The serial type that makes the same column: a NOT NULL integer owning a
// sequence of the name the server gives a serial column's sequence.
std::optional<std::string> serial_type(const std::string& table, const StructureColumn& c,
                                       const DiffAddress& side) {
  const auto* sequence = own_sequence(c, side);
  if (sequence == nullptr || !sequence->owned || c.nullable ||
      sequence->name != fmt::format("{}_{}_seq", table, c.name)) {
    return std::nullopt;
  }
  const std::string type = normalize_sql_text(c.data_type);
  if (type == "integer") return "serial";
  if (type == "bigint") return "bigserial";
  if (type == "smallint") return "smallserial";
  return std::nullopt;
}

const IndexInfo* first_primary_index(const TableStructure& s) {
  for (const IndexInfo& i : s.indexes) {
    if (i.primary) return &i;
  }
  return nullptr;
}

// How an optional text reads in a constraint signature: None, or
// Some("…") with quotes, backslashes and control characters escaped.
std::string optional_text_form(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(\"";
  for (const char ch : *text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  return out + "\")";
}

bool same_address(const std::string& database, const std::optional<std::string>& schema,
                  const DiffAddress& side) {
  return database == side.database && schema == side.schema;
}

std::string check_expression_text(std::string_view definition) {
  std::string_view text = sql_text::trim_spaces(definition);
  while (text.starts_with("CHECK")) text.remove_prefix(5);
  return std::string(sql_text::trim_spaces(text));
}

// Where the parenthesis opening at `open` closes, past strings and quoted
// names; npos when it does not.
std::size_t closing_paren(std::string_view text, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'' || c == '"') {
      const std::size_t end = text.find(c, i + 1);
      if (end == std::string_view::npos) return std::string_view::npos;
      i = end;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

// Whether the text holds only the given upper-case words (or nothing).
bool only_words(std::string_view text, std::initializer_list<std::string_view> words) {
  std::size_t pos = sql_text::skip_spaces(text, 0);
  while (pos < text.size()) {
    const std::size_t end = sql_text::find_space(text, pos);
    const std::string_view word = text.substr(pos, end - pos);
    if (std::find(words.begin(), words.end(), word) == words.end()) return false;
    pos = sql_text::skip_spaces(text, end);
  }
  return true;
}

// A key's definition split where PostgreSQL writes it: the part the change
// describes and the words after its last parenthesis that no change
// carries. Nothing is split from a definition of another form.
struct KeyModifiers {
  std::string body;
  std::string inner;
  std::string suffix;
  std::string set_columns{};
};

KeyModifiers check_modifiers(std::string_view expression) {
  KeyModifiers out{std::string(expression), "", ""};
  if (!expression.starts_with('(')) return out;
  const std::size_t close = closing_paren(expression, 0);
  if (close == std::string_view::npos || close + 1 == expression.size()) return out;
  const std::string_view rest = expression.substr(close + 1);
  if (!only_words(rest, {"NOT", "VALID", "NO", "INHERIT"})) return out;
  out.body = std::string(expression.substr(0, close + 1));
  out.suffix = std::string(sql_text::trim_spaces(rest));
  return out;
}

bool only_deferral_words(std::string_view text) {
  return only_words(text, {"DEFERRABLE", "NOT", "INITIALLY", "DEFERRED", "IMMEDIATE", "VALID"});
}

// A PostgreSQL key's definition past its column list: the columns it only
// carries (INCLUDE), its index's storage options (WITH) and its deferral,
// as the server writes them and in the order it takes them; how many
// columns the list keys. None when anything else follows.
struct KeyTail {
  std::size_t keyed = 0;
  std::string text;
};

// The storage options of the index behind a key, which the key's own
// definition leaves out: "WITH (fillfactor='40')" from its CREATE INDEX.
// The options follow the column list, or NULLS NOT DISTINCT after it.
std::string index_storage_options(std::string_view index_definition) {
  std::size_t at = index_definition.rfind(") WITH (");
  if (at != std::string_view::npos) {
    at += 2;
  } else if (at = index_definition.rfind(") NULLS NOT DISTINCT WITH ("); at != std::string_view::npos) {
    at += 21;
  } else {
    return {};
  }
  const std::size_t shut = closing_paren(index_definition, at + 5);
  if (shut == std::string_view::npos) return {};
  const std::string_view after = index_definition.substr(shut + 1);
  if (!after.empty() && !after.starts_with(" TABLESPACE ")) return {};
  return std::string(index_definition.substr(at, shut + 1 - at));
}

std::optional<KeyTail> key_tail(std::string_view definition, std::string_view index_definition) {
  const std::size_t open = definition.find('(');
  const std::size_t close = open == std::string_view::npos ? open : closing_paren(definition, open);
  if (close == std::string_view::npos) return std::nullopt;
  KeyTail out;
  // The list names plain columns only: each name is one word or quoted name.
  for (const Token& token : tokenize_sql(definition.substr(open + 1, close - open - 1), Flavor::postgres)) {
    if (token.kind == TokenKind::word || token.kind == TokenKind::quoted_ident) ++out.keyed;
  }
  std::string_view rest = sql_text::trim_spaces(definition.substr(close + 1));
  std::vector<std::string> parts;
  if (rest.starts_with("INCLUDE (")) {
    const std::size_t shut = closing_paren(rest, 8);
    if (shut == std::string_view::npos) return std::nullopt;
    parts.emplace_back(rest.substr(0, shut + 1));
    rest = sql_text::trim_spaces(rest.substr(shut + 1));
  }
  if (!only_deferral_words(rest)) return std::nullopt;
  if (std::string options = index_storage_options(index_definition); !options.empty()) {
    parts.push_back(std::move(options));
  }
  if (!rest.empty()) parts.emplace_back(rest);
  out.text = fmt::format("{}", fmt::join(parts, " "));
  return out;
}

// The index's leading columns the key's list names; the others it carries.
std::vector<std::string> keyed_columns(const IndexInfo& index, const std::optional<KeyTail>& tail) {
  if (!tail || tail->keyed == 0 || tail->keyed >= index.columns.size()) return index.columns;
  return {index.columns.begin(), index.columns.begin() + static_cast<std::ptrdiff_t>(tail->keyed)};
}

KeyModifiers unique_modifiers(std::string_view definition, std::string_view index_definition) {
  KeyModifiers out;
  constexpr std::string_view kNulls = "UNIQUE NULLS NOT DISTINCT (";
  if (definition.starts_with(kNulls)) out.inner = "NULLS NOT DISTINCT";
  if (!definition.starts_with("UNIQUE")) return out;
  const std::optional<KeyTail> tail = key_tail(definition, index_definition);
  if (!tail) return {};
  out.suffix = tail->text;
  return out;
}

// A PostgreSQL primary key's definition, read past its column list.
std::optional<KeyTail> primary_key_tail(const TableStructure& s, const IndexInfo& primary) {
  for (const ConstraintInfo& c : s.constraints) {
    if (c.kind == ConstraintKind::primary_key && c.name == primary.name && c.definition.starts_with("PRIMARY KEY")) {
      return key_tail(c.definition, primary.definition);
    }
  }
  return std::nullopt;
}

// How a PostgreSQL primary key compares and reads: "(id) INCLUDE (v)".
std::string pg_key_text(const TableStructure& s, const IndexInfo& primary) {
  const std::optional<KeyTail> tail = primary_key_tail(s, primary);
  std::string text = fmt::format("({})", fmt::join(keyed_columns(primary, tail), ", "));
  if (tail && !tail->text.empty()) text += " " + tail->text;
  return text;
}

// Where the column list after REFERENCES and the table's name closes in a
// foreign key's definition; npos when it does not.
std::size_t references_end(std::string_view definition) {
  const std::size_t references = definition.find(" REFERENCES ");
  if (references == std::string_view::npos) return references;
  for (std::size_t i = references + 12; i < definition.size(); ++i) {
    if (definition[i] == '"') {
      // A quoted name may hold a parenthesis.
      for (++i; i < definition.size(); ++i) {
        if (definition[i] == '"' && i + 1 < definition.size() && definition[i + 1] == '"') {
          ++i;
        } else if (definition[i] == '"') {
          break;
        }
      }
    } else if (definition[i] == '(') {
      return closing_paren(definition, i);
    }
  }
  return std::string_view::npos;
}

KeyModifiers foreign_key_modifiers(std::string_view definition) {
  KeyModifiers out;
  const std::size_t close = references_end(definition);
  if (!definition.starts_with("FOREIGN KEY") || close == std::string_view::npos) return out;
  std::string rest(definition.substr(close + 1));
  if (const std::size_t match = rest.find(" MATCH FULL"); match != std::string::npos) {
    out.inner = "MATCH FULL";
    rest.erase(match, 11);
  }
  for (const std::string_view action : {" ON UPDATE ", " ON DELETE "}) {
    const std::size_t at = rest.find(action);
    if (at == std::string::npos) continue;
    std::size_t end = at + action.size();
    for (const std::string_view rule : {"SET NULL", "SET DEFAULT", "CASCADE", "RESTRICT", "NO ACTION"}) {
      if (std::string_view(rest).substr(end).starts_with(rule)) {
        end += rule.size();
        // ON DELETE SET NULL (a) sets only the columns it names.
        const std::size_t open = end + 1;
        if (rule.starts_with("SET") && open < rest.size() && rest[end] == ' ' && rest[open] == '(') {
          const std::size_t shut = closing_paren(rest, open);
          if (shut == std::string::npos) return {};
          out.set_columns = rest.substr(open, shut + 1 - open);
          end = shut + 1;
        }
        break;
      }
    }
    rest.erase(at, end - at);
  }
  if (!only_deferral_words(rest)) return {};
  out.suffix = std::string(sql_text::trim_spaces(rest));
  return out;
}

std::string with_modifiers(std::string text, const KeyModifiers& m) {
  if (!m.inner.empty()) text += " " + m.inner;
  if (!m.suffix.empty()) text += " " + m.suffix;
  return text;
}

// The comparable form of one named constraint, how it reads in a detail,
// and the addition that makes it on the target; none for primary keys and
// constraints whose details the structure does not carry.
struct ConstraintForm {
  std::string signature;
  std::string detail;
  KeyAddition change;
};

std::optional<ConstraintForm> constraint_signature(const TableStructure& s, const std::string& name,
                                                   const ObjectRef& table, const DiffAddress& own_side,
                                                   const DiffAddress& target_side) {
  const auto constraint = std::find_if(s.constraints.begin(), s.constraints.end(),
                                       [&](const ConstraintInfo& c) { return c.name == name; });
  if (constraint == s.constraints.end()) return std::nullopt;
  switch (constraint->kind) {
    case ConstraintKind::foreign_key: {
      const auto fk = std::find_if(s.foreign_keys.begin(), s.foreign_keys.end(),
                                   [&](const ForeignKeyInfo& f) { return f.name == name; });
      if (fk == s.foreign_keys.end()) return std::nullopt;
      ObjectRef referenced = fk->target;
      // A reference within the side's own schema points at the target's
      // table of that name, so equal keys on both sides compare equal.
      if (same_address(referenced.database, referenced.schema, own_side)) {
        referenced = table_address(target_side, fk->target.name);
      }
      // One elsewhere keeps its schema: a key onto o.p is not one onto the
      // compared schema's p.
      const std::string where = same_address(referenced.database, referenced.schema, target_side)
                                    ? std::string()
                                    : fmt::format("{}.{}.", referenced.database, referenced.schema.value_or(""));
      const std::string shown = same_address(referenced.database, referenced.schema, target_side)
                                    ? referenced.name
                                    : fmt::format("{}.{}", referenced.schema.value_or(referenced.database),
                                                  referenced.name);
      const KeyModifiers modifiers = foreign_key_modifiers(constraint->definition);
      std::string signature = with_modifiers(
          fmt::format("fk ({}) -> {}{} ({}) {}{} {}", fmt::join(fk->columns, ","), where, referenced.name,
                      fmt::join(fk->target_columns, ","), optional_text_form(fk->on_delete), modifiers.set_columns,
                      optional_text_form(fk->on_update)),
          modifiers);
      std::string detail = fmt::format("({}) → {} ({})", fmt::join(fk->columns, ", "), shown,
                                       fmt::join(fk->target_columns, ", "));
      if (fk->on_delete) {
        detail += " ON DELETE " + *fk->on_delete;
        if (!modifiers.set_columns.empty()) detail += " " + modifiers.set_columns;
      }
      if (fk->on_update) detail += " ON UPDATE " + *fk->on_update;
      KeyAddition change{SchemaChange{SchemaChange::AddForeignKey{
          table, name, fk->columns, referenced, fk->target_columns, fk->on_delete, fk->on_update}}};
      change.inner = modifiers.inner;
      change.suffix = modifiers.suffix;
      change.set_columns = modifiers.set_columns;
      return ConstraintForm{std::move(signature), with_modifiers(std::move(detail), modifiers),
                            std::move(change)};
    }
    case ConstraintKind::check: {
      const KeyModifiers modifiers = check_modifiers(check_expression_text(constraint->definition));
      std::string signature = with_modifiers("check " + normalize_sql_text(modifiers.body), modifiers);
      KeyAddition change{SchemaChange{SchemaChange::AddCheck{table, name, modifiers.body}}};
      change.suffix = modifiers.suffix;
      return ConstraintForm{signature, signature, std::move(change)};
    }
    case ConstraintKind::unique: {
      const auto index = std::find_if(s.indexes.begin(), s.indexes.end(),
                                      [&](const IndexInfo& i) { return i.name == name; });
      if (index == s.indexes.end()) return std::nullopt;
      const KeyModifiers modifiers = unique_modifiers(constraint->definition, index->definition);
      const std::vector<std::string> keyed =
          constraint->definition.starts_with("UNIQUE") ? keyed_columns(*index, key_tail(constraint->definition, index->definition))
                                                       : index->columns;
      std::string signature = with_modifiers(fmt::format("unique ({})", fmt::join(keyed, ",")), modifiers);
      KeyAddition change{SchemaChange{SchemaChange::AddUnique{table, name, keyed}}};
      change.inner = modifiers.inner;
      change.suffix = modifiers.suffix;
      return ConstraintForm{signature, signature, std::move(change)};
    }
    case ConstraintKind::exclusion: {
      // Made from its definition, which names nothing of the source's own
      // schema once the side's texts are re-addressed.
      if (!constraint->definition.starts_with("EXCLUDE")) return std::nullopt;
      KeyAddition change{SchemaChange{SchemaChange::AddCheck{table, name, ""}}};
      change.statement = fmt::format("ALTER TABLE {} ADD CONSTRAINT {} {}",
                                     dialect_for_flavor(Flavor::postgres).table_reference(table),
                                     dialect_for_flavor(Flavor::postgres).quote_identifier(name),
                                     constraint->definition);
      std::string signature = normalize_sql_text(constraint->definition);
      return ConstraintForm{signature, constraint->definition, std::move(change)};
    }
    case ConstraintKind::primary_key:
      return std::nullopt;
  }
  return std::nullopt;
}

bool is_constraint_name(const TableStructure& s, const std::string& name) {
  return std::any_of(s.constraints.begin(), s.constraints.end(),
                     [&](const ConstraintInfo& c) { return c.name == name; });
}

// Indexes that stand for themselves: not the primary key and not the index
// behind a constraint of the same name (compared as that constraint).
std::vector<const IndexInfo*> comparable_indexes(const TableStructure& s) {
  std::vector<const IndexInfo*> out;
  for (const IndexInfo& i : s.indexes) {
    if (!i.primary && !is_constraint_name(s, i.name)) out.push_back(&i);
  }
  return out;
}

SchemaChange create_index(const ObjectRef& table, const IndexInfo& index) {
  SchemaChange::CreateIndex c;
  c.table = table;
  c.name = index.name;
  for (const std::string& column : index.columns) c.columns.push_back(IndexColumn{column, false});
  c.unique = index.unique;
  return SchemaChange{std::move(c)};
}

ConstraintKind constraint_kind_of(const TableStructure& s, const std::string& name) {
  for (const ConstraintInfo& c : s.constraints) {
    if (c.name == name) return c.kind;
  }
  return ConstraintKind::check;
}

// A quoted name without its quotes, the closing quote written twice inside
// read once.
std::string unquoted_name(std::string_view text, char close) {
  std::string name;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    name += text[i];
    if (text[i] == close && text[i + 1] == close) ++i;
  }
  return name;
}

// Whether a SQL Server check expression names the column, bracketed or
// bare; names compare without regard to ASCII case, as the server's usual
// collations do.
bool sqlserver_mentions(std::string_view expression, std::string_view column) {
  const std::string wanted = sql_text::ascii_upper(column);
  for (const Token& token : tokenize_sql(expression, Flavor::sqlserver)) {
    const std::string_view text = token_text(expression, token);
    std::string name;
    if (token.kind == TokenKind::quoted_ident && text.size() >= 2) {
      name = unquoted_name(text, text.front() == '[' ? ']' : text.front());
    } else if (token.kind == TokenKind::word) {
      name = std::string(text);
    } else {
      continue;
    }
    if (sql_text::iequals(name, wanted)) return true;
  }
  return false;
}

bool is_static_column(const StructureColumn& c) { return c.comment == "static"; }

// A CQL index as its definition gives it after the table: "(target)", and
// for a custom index its class and options. None when the definition is not
// in the form the engine writes.
struct CqlIndexForm {
  bool custom = false;
  std::string rest;
  bool operator==(const CqlIndexForm&) const = default;
};

std::optional<CqlIndexForm> cql_index_form(const SqlDialect& dialect, const TableStructure& s,
                                           const IndexInfo& index) {
  const std::string on = fmt::format(" {} ON {}.{} (", dialect.quote_if_needed(index.name),
                                     dialect.quote_if_needed(s.object.database),
                                     dialect.quote_if_needed(s.object.name));
  for (const bool custom : {false, true}) {
    const std::string prefix = (custom ? "CREATE CUSTOM INDEX" : "CREATE INDEX") + on;
    if (index.definition.starts_with(prefix)) {
      return CqlIndexForm{custom, index.definition.substr(prefix.size() - 1)};
    }
  }
  return std::nullopt;
}

bool is_cql_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The end of the name (bare, or quoted with its doubled quotes) that
// starts at `at`.
std::size_t name_end(std::string_view text, std::size_t at) {
  if (at < text.size() && text[at] == '"') {
    std::size_t end = at + 1;
    while (end < text.size()) {
      if (text[end] == '"' && end + 1 < text.size() && text[end + 1] == '"') {
        end += 2;
      } else if (text[end++] == '"') {
        break;
      }
    }
    return end;
  }
  while (at < text.size() && is_cql_name_char(text[at])) ++at;
  return at;
}

// A PostgreSQL object constant's text ('s.f(s.e)' of a regprocedure, an
// operator's argument types too) with every name qualified by `own`
// ("schema.") qualified by `to_name` instead; `named` collects those names.
std::string constant_requalified(const std::string& text, const std::string& own, const std::string& to_name,
                                 std::vector<std::string>* named) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const bool starts_name = text[i] == '"' || is_cql_name_char(text[i]);
    const bool after_dot = i > 0 && text[i - 1] == '.';
    if (starts_name && !after_dot && text.compare(i, own.size(), own) == 0) {
      out += to_name + ".";
      i += own.size();
      std::size_t stop = i;
      while (stop < text.size() && (is_cql_name_char(text[stop]) || text[stop] == '"')) ++stop;
      if (named != nullptr) named->push_back(text.substr(i, stop - i));
      continue;
    }
    if (text[i] == '"' || is_cql_name_char(text[i])) {
      // A quoted name is copied whole: nothing inside it is a qualifier.
      const std::size_t end = name_end(text, i);
      out.append(text, i, end - i);
      i = end;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Where a name stands in a PostgreSQL text, read token by token: a
// qualified name whose first part is the schema's name is an object of the
// schema only where an object's name goes (after FROM, JOIN, ON of a
// trigger or index, a cast, a type's place, a call); elsewhere `x.y` is a
// column of a table, an alias or a PL/pgSQL variable that happens to be
// spelt like the schema, and stays as it is.
class PgNamePlace {
 public:
  // Reads one token: a word (lower case) or quoted name, or punctuation.
  void word(std::string w, bool quoted) {
    const bool bare = !quoted;
    // A routine's or an operator's name, up to its argument types.
    routine_ = kRoutineWords.contains(previous_) || (routine_ && (previous_ == "." || previous_.empty()));
    if (bare && (w == "select" || w == "delete")) levels_.back().from_list = false;
    if (bare && w == "from") {
      const bool relation = !levels_.back().call && previous_ != "distinct";
      levels_.back().from_list = relation;
      from_ = relation;
    } else {
      from_ = false;
    }
    if (bare && kListEnds.contains(w)) levels_.back().from_list = false;
    before_ = std::move(previous_);
    previous_ = std::move(w);
    previous_word_ = bare ? !kExpressionWords.contains(previous_) : true;
    name_just_read_ = true;
  }
  void punctuation(char c, bool double_colon = false) {
    if (c == '(') {
      // A join tree's parentheses hold relations as the FROM list does.
      const bool relations = from_ || previous_ == "join" || (previous_ == "," && levels_.back().from_list) ||
                             (previous_ == "(" && levels_.back().from_list);
      levels_.push_back({name_just_read_ && previous_word_ && !kRelationWords.contains(previous_) && !routine_,
                         relations, routine_});
      routine_ = false;
    } else if (c == ')') {
      if (levels_.size() > 1) levels_.pop_back();
    } else if (c == ';') {
      levels_.assign(1, Level{});
    }
    // An operator's name is punctuation.
    if (c != '(' && c != '.' && !routine_operator_chars(c)) routine_ = false;
    before_ = std::move(previous_);
    previous_ = double_colon ? "::" : std::string(1, c);
    previous_word_ = false;
    name_just_read_ = false;
    from_ = false;
  }
  // Whether a name `x.y` read now (its first part the schema's) names an
  // object: `after` is the text just past `y`.
  bool object_name(std::string_view after) const {
    const std::size_t at = sql_text::skip_spaces(after, 0);
    const std::string_view next = after.substr(at);
    if (next.starts_with('(') || next.starts_with('.') || starts_word(next, "%rowtype")) return true;
    const std::string& p = previous_;
    // A text that starts with it is a type or an object's name.
    if (p.empty()) return true;
    if (p == ".") return false;
    if (p == "(" && levels_.back().from_list) return true;
    // The argument types of a routine or an operator.
    if (levels_.back().arguments && (p == "(" || p == "," || p == "in" || p == "out" || p == "inout" ||
                                     p == "variadic")) {
      return true;
    }
    if (p == "::" || kRelationWords.contains(p) || from_) return true;
    if (p == "," && levels_.back().from_list) return true;
    if (p == "on") {
      if (next.empty() || next.starts_with(';')) return true;
      for (const std::string_view w : {"using", "for", "to", "as", "referencing", "from", "deferrable", "not",
                                       "initially", "is", "with", "rename", "execute", "do"}) {
        if (starts_word(next, w)) return true;
      }
      return false;
    }
    if (p == "=" && kOptionWords.contains(before_)) return true;
    // A type after the name it is given: a parameter, a field, a variable.
    return previous_word_ && !previous_.empty() && previous_ != "," && is_cql_name_char(previous_.back());
  }

 private:
  static bool starts_word(std::string_view text, std::string_view w) {
    if (text.size() < w.size()) return false;
    for (std::size_t i = 0; i < w.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(text[i])) != w[i]) return false;
    }
    return text.size() == w.size() || !is_cql_name_char(text[w.size()]);
  }
  static bool routine_operator_chars(char c) {
    return std::string_view("+-*/<>=~!@#%^&|`?").find(c) != std::string_view::npos;
  }
  struct Level {
    bool call = false;       // the parentheses of a call (extract(... FROM ...))
    bool from_list = false;  // a comma here parts relations
    bool arguments = false;  // a routine's or an operator's argument types
  };
  inline static const std::unordered_set<std::string> kRoutineWords = {"function", "procedure", "aggregate",
                                                                       "operator", "routine"};
  inline static const std::unordered_set<std::string> kRelationWords = {
      "join", "into", "update", "table", "only", "references", "returns", "setof", "as", "type", "domain", "view",
      "sequence", "index", "function", "procedure", "of", "using", "to", "partition", "inherit", "collate",
      "statistics", "lateral", "trigger", "operator", "aggregate"};
  inline static const std::unordered_set<std::string> kOptionWords = {"subtype", "collation", "canonical",
                                                                      "subtype_diff", "multirange_type_name", "sfunc", "stype", "finalfunc", "combinefunc", "serialfunc",
      "deserialfunc", "msfunc", "minvfunc", "mstype", "mfinalfunc", "sortop", "procedure", "function", "restrict",
      "join", "commutator", "negator", "leftarg", "rightarg", "element", "input", "output", "receive", "send"};
  inline static const std::unordered_set<std::string> kListEnds = {
      "where", "group", "having", "window", "order", "limit", "offset", "union", "intersect", "except", "fetch",
      "for", "returning", "into", "loop", "then"};
  inline static const std::unordered_set<std::string> kExpressionWords = {
      "select", "where", "and", "or", "not", "then", "else", "when", "case", "return", "by", "in", "is", "like",
      "ilike", "similar", "between", "having", "distinct", "all", "any", "some", "values", "on", "end", "asc",
      "desc", "nulls", "with", "limit", "offset", "perform", "raise", "if", "elsif", "while", "exit", "continue",
      "foreach", "array", "over", "filter", "returning", "exists", "begin", "loop", "do", "set", "from", "new",
      "old", "null", "true", "false", "default", "check", "unique", "primary", "key", "row", "group", "order",
      "escape", "isnull", "notnull", "collate", "notice", "exception", "info", "warning", "log", "debug", "strict",
      "execute", "query", "next", "slice", "declare", "constant", "alias", "for", "leading", "trailing", "both",
      "at", "zone", "interval", "cast", "within", "generated", "always", "stored", "coalesce", "greatest",
      "least", "nullif", "like", "not", "overlaps", "union", "intersect", "except", "rows", "range", "groups",
      "preceding", "following", "current", "unbounded", "language", "immutable", "stable", "volatile"};
  std::vector<Level> levels_{Level{}};
  std::string previous_;
  std::string before_;
  bool previous_word_ = false;
  bool name_just_read_ = false;
  bool from_ = false;
  // A text may be a routine's or an operator's signature alone
  // ("f(s.t)", "###(s.e, s.e)").
  bool routine_ = true;
};

// A text (a CQL view's or type's CREATE statement, a PostgreSQL type,
// default or key definition) with each name qualified by the keyspace or
// schema `from` qualified by `to` instead, without a final semicolon.
// Strings, quoted names and comments are read past whole, so nothing inside
// them changes. `plain` quotes `to` only where it must be; `named` collects
// the names so re-addressed.
// MySQL family: whether the name at [start, end), which a "." follows at
// `dot`, stands where a database does: the first of three parts, before a
// routine's arguments, or naming a table, view, routine, event or trigger
// after the word that takes one. A table's or alias's name before its
// column (`s1`.`id`) is none, nor is the second part of a name.
bool mysql_database_position(std::string_view text, std::size_t start, std::size_t dot) {
  const auto name_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$' ||
           static_cast<unsigned char>(c) >= 0x80;
  };
  std::size_t before = start;
  while (before > 0 && std::isspace(static_cast<unsigned char>(text[before - 1])) != 0) --before;
  if (before > 0 && text[before - 1] == '.') return false;
  // What follows the dot: a name, then a second dot or an opening paren.
  std::size_t at = sql_text::skip_spaces(text, dot + 1);
  if (at < text.size() && text[at] == '`') {
    for (++at; at < text.size(); ++at) {
      if (text[at] == '`' && at + 1 < text.size() && text[at + 1] == '`') {
        ++at;
      } else if (text[at] == '`') {
        ++at;
        break;
      }
    }
  } else {
    while (at < text.size() && name_char(text[at])) ++at;
  }
  const std::size_t after = sql_text::skip_spaces(text, at);
  if (after < text.size() && (text[after] == '.' || text[after] == '(')) return true;
  // The word before, read back over a list's commas to the clause that
  // holds it.
  int depth = 0;
  bool listed = false;
  for (std::size_t i = before; i > 0;) {
    const char c = text[i - 1];
    if (c == ')') {
      ++depth;
      --i;
      continue;
    }
    if (c == '(') {
      // Inside parens: a join list after FROM, or an expression's.
      if (depth == 0) {
        listed = true;
      } else {
        --depth;
      }
      --i;
      continue;
    }
    if (depth > 0 || std::isspace(static_cast<unsigned char>(c)) != 0) {
      --i;
      continue;
    }
    if (c == ',') {
      listed = true;
      --i;
      continue;
    }
    if (!name_char(c)) {
      if (!listed) return false;
      --i;
      continue;
    }
    std::size_t from = i;
    while (from > 0 && name_char(text[from - 1])) --from;
    const std::string word = sql_text::ascii_upper(text.substr(from, i - from));
    if (word == "FROM" || word == "JOIN") return true;
    // A sequence's functions take it first.
    if ((word == "NEXTVAL" || word == "LASTVAL" || word == "SETVAL") && i < before && text[i] == '(') return true;
    if (!listed) {
      if (word == "ON") {
        return sql_text::ascii_upper(text.substr(after)).starts_with("FOR ");
      }
      for (const char* taker : {"INTO", "UPDATE", "TABLE", "VIEW", "FUNCTION", "PROCEDURE", "EVENT", "TRIGGER",
                                "CALL", "EXISTS", "REFERENCES", "TABLES", "LIKE", "FOR", "SEQUENCE", "TO",
                                "TRUNCATE"}) {
        if (word == taker) return true;
      }
      return false;
    }
    // In a list: a clause word other than FROM ends it.
    for (const char* clause : {"SELECT", "WHERE", "SET", "ON", "BY", "VALUES", "HAVING", "RETURN", "AS", "USING",
                               "AND", "OR", "WHEN", "THEN", "ELSE", "IN"}) {
      if (word == clause) return false;
    }
    i = from;
  }
  return false;
}

std::string cql_requalified(const SqlDialect& dialect, std::string_view text,
                            const std::string& from, const std::string& to, bool plain = false,
                            std::vector<std::string>* named = nullptr) {
  std::string out;
  std::size_t i = 0;
  const auto skip_to = [&](std::string_view end) {
    const std::size_t at = text.find(end, i);
    const std::size_t stop = at == std::string_view::npos ? text.size() : at + end.size();
    out.append(text.substr(i, stop - i));
    i = stop;
  };
  const bool postgres = dialect.flavor() == Flavor::postgres;
  PgNamePlace place;
  while (i < text.size()) {
    const char c = text[i];
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("--") || rest.starts_with("//")) {
      skip_to("\n");
    } else if (rest.starts_with("/*")) {
      i += 2;
      out += "/*";
      skip_to("*/");
    } else if (rest.starts_with("$$")) {
      i += 2;
      out += "$$";
      skip_to("$$");
    } else if (c == '\'' || c == '"' || c == '`' || is_cql_name_char(c)) {
      std::size_t end = i + 1;
      std::string name;
      if (c == '\'' || c == '"' || c == '`') {
        while (end < text.size()) {
          if (text[end] == c && end + 1 < text.size() && text[end + 1] == c) {
            name += c;
            end += 2;
          } else if (text[end] == c) {
            ++end;
            break;
          } else {
            name += text[end++];
          }
        }
      } else {
        while (end < text.size() && is_cql_name_char(text[end])) ++end;
        for (std::size_t k = i; k < end; ++k) {
          name += (text[k] >= 'A' && text[k] <= 'Z') ? static_cast<char>(text[k] - 'A' + 'a') : text[k];
        }
      }
      // A PostgreSQL object constant ('s.t'::regclass and the like) names
      // the side's own objects by its schema as any reference does.
      if (c == '\'' && text.substr(end).starts_with("::reg")) {
        const std::string own = dialect.quote_if_needed(from) + ".";
        const bool namespace_itself = text.substr(end).starts_with("::regnamespace") && name == dialect.quote_if_needed(from);
        std::string moved = namespace_itself ? dialect.quote_if_needed(to)
                                             : constant_requalified(name, own, dialect.quote_if_needed(to), named);
        if (moved != name || namespace_itself) {
          out += '\'';
          for (const char m : moved) {
            out += m;
            if (m == '\'') out += '\'';
          }
          out += '\'';
          i = end;
          continue;
        }
      }
      const std::size_t next = sql_text::skip_spaces(text, end);
      bool qualifies = c != '\'' && name == from && next < text.size() && text[next] == '.' &&
                       (dialect.flavor() != Flavor::mysql || mysql_database_position(text, i, next));
      if (qualifies && postgres) {
        const std::size_t part = sql_text::skip_spaces(text, next + 1);
        const bool named_part = part < text.size() && (text[part] == '"' || is_cql_name_char(text[part]));
        // `x.*` is every column of x; an operator's name is an object's.
        qualifies = named_part ? place.object_name(text.substr(name_end(text, part)))
                               : part < text.size() && text[part] != '*';
      }
      if (c == '\'') {
        place.punctuation('\'');
      } else {
        place.word(name, c == '"' || c == '`');
      }
      if (qualifies && named != nullptr) {
        const std::size_t start = sql_text::skip_spaces(text, next + 1);
        std::size_t stop = start;
        while (stop < text.size() && (is_cql_name_char(text[stop]) || text[stop] == '"')) ++stop;
        named->emplace_back(text.substr(start, stop - start));
      }
      const std::string to_name = plain && !(dialect.flavor() == Flavor::mysql && c == '`')
                                      ? dialect.quote_if_needed(to)
                                      : dialect.quote_identifier(to);
      out += qualifies ? to_name : std::string(text.substr(i, end - i));
      i = end;
    } else if (c == ':' && rest.starts_with("::")) {
      place.punctuation(':', true);
      out += "::";
      i += 2;
    } else {
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') place.punctuation(c);
      out += c;
      ++i;
    }
  }
  std::string_view kept = sql_text::trim_spaces(out);
  while (kept.ends_with(';')) kept = sql_text::trim_spaces(kept.substr(0, kept.size() - 1));
  return std::string(kept);
}

// The first entry of each name among a side's objects of one kind.
std::vector<const DiffTable*> objects_of_kind(std::span<const DiffTable> side, ObjectKind kind) {
  std::vector<const DiffTable*> out;
  std::unordered_set<std::string> seen;
  for (const DiffTable& t : side) {
    if (t.structure.object.kind == kind && seen.insert(t.structure.object.name).second) {
      out.push_back(&t);
    }
  }
  return out;
}

// The fields of a CREATE TYPE statement as their "name type" texts as
// written, in order; none when the text has no parenthesised field list.
std::optional<std::vector<std::string>> cql_type_fields(std::string_view definition) {
  const std::size_t open = definition.find('(');
  const std::size_t close = definition.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  std::vector<std::string> out;
  int depth = 0;
  bool quoted = false;
  std::size_t start = open + 1;
  for (std::size_t i = start; i <= close; ++i) {
    const char c = definition[i];
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    if (c == '<' || c == '(') ++depth;
    if (c == '>' || (c == ')' && i < close)) --depth;
    if ((c == ',' && depth == 0) || i == close) {
      const std::string_view field = sql_text::trim_spaces(definition.substr(start, i - start));
      if (!field.empty()) out.emplace_back(field);
      start = i + 1;
    }
  }
  return out;
}

// Whether a type text names the type `name` (ASCII case ignored): a column
// of frozen<address> uses the type address.
bool mentions_type(std::string_view text, const std::string& name) {
  const std::string lower = normalize_sql_text(text);
  const std::string wanted = normalize_sql_text(name);
  for (std::size_t at = lower.find(wanted); at != std::string::npos;
       at = lower.find(wanted, at + 1)) {
    const std::size_t end = at + wanted.size();
    const bool starts = at == 0 || !is_cql_name_char(lower[at - 1]);
    const bool ends = end == lower.size() || !is_cql_name_char(lower[end]);
    if (starts && ends) return true;
  }
  return false;
}

bool names_any(const std::vector<std::string>& columns, const std::vector<std::string>& names) {
  return std::any_of(columns.begin(), columns.end(), [&](const std::string& c) {
    return std::find(names.begin(), names.end(), c) != names.end();
  });
}

// The column names of a Snowflake key definition "UNIQUE (A, "b c")", as
// the structure writes it.
std::vector<std::string> snowflake_key_columns(std::string_view definition) {
  std::vector<std::string> out;
  bool inside = false;
  for (const Token& token : tokenize_sql(definition, Flavor::snowflake)) {
    const std::string_view text = token_text(definition, token);
    if (token.kind == TokenKind::open_paren) inside = true;
    if (!inside) continue;
    if (token.kind == TokenKind::close_paren) break;
    if (token.kind == TokenKind::word) out.emplace_back(text);
    if (token.kind == TokenKind::quoted_ident && text.size() >= 2) out.push_back(unquoted_name(text, '"'));
  }
  return out;
}

// Snowflake keeps no indexes, so a unique key is compared through an index
// of its name made from its definition, as engines with indexes report one.
std::vector<DiffTable> with_unique_key_indexes(std::span<const DiffTable> side) {
  std::vector<DiffTable> out(side.begin(), side.end());
  for (DiffTable& t : out) {
    for (const ConstraintInfo& c : t.structure.constraints) {
      if (c.kind != ConstraintKind::unique) continue;
      const bool indexed = std::any_of(t.structure.indexes.begin(), t.structure.indexes.end(),
                                       [&](const IndexInfo& i) { return i.name == c.name; });
      if (indexed) continue;
      IndexInfo index;
      index.name = c.name;
      index.unique = true;
      index.columns = snowflake_key_columns(c.definition);
      t.structure.indexes.push_back(std::move(index));
    }
  }
  return out;
}

// A PostgreSQL side with the names its texts qualify by `from` (its types,
// domains, functions and tables) qualified by `to`: the target's own, so
// the script never reaches into the source's schema and equal definitions
// compare equal. The names found in columns, checks and indexes, by table,
// are what the comparison cannot look into.
std::vector<DiffTable> readdressed(const SqlDialect& dialect, std::span<const DiffTable> side,
                                   const std::string& from, const std::string& to,
                                   std::vector<std::pair<std::string, std::vector<std::string>>>* used) {
  std::vector<DiffTable> out(side.begin(), side.end());
  for (DiffTable& t : out) {
    std::vector<std::string> names;
    const auto move = [&](std::string& text, bool counted) {
      if (text.empty()) return;
      std::vector<std::string> found;
      text = cql_requalified(dialect, text, from, to, true, &found);
      if (counted) names.insert(names.end(), found.begin(), found.end());
    };
    for (StructureColumn& c : t.structure.columns) {
      move(c.data_type, true);
      if (c.default_value) move(*c.default_value, true);
      if (c.generation_expression) move(*c.generation_expression, true);
    }
    for (ConstraintInfo& c : t.structure.constraints) move(c.definition, c.kind != ConstraintKind::foreign_key);
    for (IndexInfo& i : t.structure.indexes) move(i.definition, false);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    if (used != nullptr && !names.empty()) used->emplace_back(t.structure.object.name, std::move(names));
  }
  return out;
}

// A PostgreSQL side's objects with the names they are known by (a
// routine's or operator's signature, which names the schema's own types by
// the schema) qualified by `to` in place of `from`, so the same routine is
// one object on both sides.
std::vector<DiffObject> objects_readdressed(const SqlDialect& dialect, std::span<const DiffObject> side,
                                            const std::string& from, const std::string& to) {
  const auto moved = [&](std::string& name) {
    if (name.find('(') != std::string::npos) name = cql_requalified(dialect, name, from, to, true);
  };
  std::vector<DiffObject> out(side.begin(), side.end());
  for (DiffObject& o : out) {
    moved(o.name);
    for (DiffObject::Use& u : o.used_by) moved(u.name);
    // An owner names its object as the object itself is named.
    if (const std::size_t cut = o.of.find('\n'); cut != std::string::npos) {
      std::string owned = o.of.substr(cut + 1);
      moved(owned);
      o.of = o.of.substr(0, cut + 1) + owned;
    }
  }
  return out;
}

class Comparison {
 public:
  Comparison(const SqlDialect& dialect, const DiffAddress& source_address,
             const DiffAddress& target_address)
      : dialect_(dialect), source_address_(source_address), target_address_(target_address) {}

  void plan_cql_views(std::span<const DiffTable> source, std::span<const DiffTable> target);
  void plan_cql_types(std::span<const DiffTable> source, std::span<const DiffTable> target);
  Result<void> new_table(const DiffTable& s);
  void table_on_both_sides(const DiffTable& s, const DiffTable& t);
  void sqlserver_unbind_incoming_keys(const std::vector<const DiffTable*>& target_tables,
                                      const TableLookup& source_lookup);
  void dropped_tables(const std::vector<const DiffTable*>& target_tables,
                      const TableLookup& source_lookup);
  void keep_held_elsewhere(const DiffTable& t);
  void warn(std::string kind, std::string table, std::string name, std::string property, std::string text) {
    diff_.warnings.push_back(DiffWarning{std::move(kind), std::move(table), std::move(name), std::move(property),
                                         std::move(text)});
  }
  // PostgreSQL: a source table whose name the target gives a partition of
  // a table in another schema is not made, nor is anything of it.
  void leave_for_partition_elsewhere(const std::string& table) {
    unmade_relations_.insert(table);
    warn("table", table, table, "presence", fmt::format(
        "{0}: {0} is a table of its own in the source and, in the target, a partition of a table in another "
        "schema; detach it there and change it manually.", table));
  }
  void set_source_lookup(const TableLookup* lookup) { source_lookup_ = lookup; }
  void set_target_lookup(const TableLookup* lookup) { target_lookup_ = lookup; }
  // The names of the target's tables, views and other objects.
  void set_target_names(std::unordered_set<std::string> names) { target_names_ = std::move(names); }
  void set_target_sequences(std::span<const DiffObject> objects) {
    for (const DiffObject& o : objects) {
      if (o.kind == "sequence" && o.table.empty()) target_sequences_.emplace(o.name, &o);
    }
  }
  void own_partitions_elsewhere(std::span<const DiffTable> source,
                                std::span<const DiffObject> target);
  void compare_objects(std::span<const DiffObject> source, std::span<const DiffObject> target,
                       std::span<const DiffTable> source_tables, std::span<const DiffTable> target_tables);
  void release_views(std::span<const DiffObject> source, std::span<const DiffObject> target);
  bool same_definition(const DiffObject& source, const DiffObject& target) const {
    const auto moved = [&](const std::string& text, const std::string& own) {
      return cql_requalified(dialect_, text, own, target_address_.schema.value_or(target_address_.database), true);
    };
    return compared_definition(moved(source.definition, source_address_.schema.value_or(source_address_.database))) ==
           compared_definition(moved(target.definition, target_address_.schema.value_or(target_address_.database)));
  }
  // MariaDB keeps a routine's, trigger's and event's body as written and
  // writes its views and sequences in its own form, so the texts compare
  // whole, case and blanks included; others re-spell what they store.
  std::string compared_definition(std::string text) const {
    return dialect_.flavor() == Flavor::mysql ? text : normalize_sql_text(text);
  }
  // The number after a word of a sequence's definition (" minvalue 1 ").
  static std::optional<long long> sequence_bound(const std::string& text, std::string_view word) {
    const std::size_t at = text.find(std::string(" ") + std::string(word) + " ");
    if (at == std::string::npos) return std::nullopt;
    const char* from = text.c_str() + at + word.size() + 2;
    char* end = nullptr;
    const long long value = std::strtoll(from, &end, 10);
    return end == from ? std::nullopt : std::optional<long long>(value);
  }
  // Whether a changed object is dropped and made from the source's: where
  // nothing holds the target's.
  static bool replaced(const DiffObject& source, const DiffObject& target) {
    return target.replace && !source.create.empty() && !target.drop.empty();
  }
  // A MariaDB sequence the target has drawn past the bounds the source
  // gives it has no value to give next, or starts again over values it
  // gave out (it goes on from where it is): said by sequence.
  void sequence_position(const DiffObject& source, const DiffObject& target) {
    const auto low = sequence_bound(source.definition, "minvalue");
    const auto high = sequence_bound(source.definition, "maxvalue");
    if (!low || !high || target.position.empty()) return;
    const auto outside = [&](const std::string& text) -> std::optional<long long> {
      char* end = nullptr;
      const long long value = std::strtoll(text.c_str(), &end, 10);
      if (end == text.c_str() || (value >= *low && value <= *high)) return std::nullopt;
      return value;
    };
    const std::optional<long long> reached = outside(target.position);
    // One the source has drawn past them as well behaves alike.
    if (!reached || (!source.position.empty() && outside(source.position))) return;
    const long long position = *reached;
    const bool cycles = source.definition.find(" nocycle") == std::string::npos;
    warn("sequence", "", source.name, "value", fmt::format(
        "{0}: the target's sequence {0} has reached {1}, outside the source's bounds ({2} to {3}), so once the script "
        "has run its next value {4}.",
        source.name, position, *low, *high,
        cycles ? "starts again from the start, over values it gave out" : "fails"));
  }
  std::string retyped_rows(const DiffTable& s, const DiffTable& t, const ObjectRef& address) const;
  void check_rows(const std::string& table, const std::string& column, DiffRowCheck::Need need,
                  std::string expression = "", std::string about = "") {
    diff_.row_checks.push_back(
        DiffRowCheck{table, column, need, std::move(expression), std::move(about)});
  }
  void push_cql_items() {
    for (SchemaDiffItem& item : cql_items_) diff_.items.push_back(std::move(item));
  }
  Result<SchemaDiff> finish();

 private:
  void push(std::string table, std::string kind, std::string name, DiffChange change,
            std::string detail) {
    diff_.items.push_back(SchemaDiffItem{std::move(table), std::move(kind), std::move(name), change,
                                         std::move(detail)});
  }
  void compare_columns(const DiffTable& s, const DiffTable& t, const ObjectRef& address);
  std::vector<const DiffTable*> children_of(const std::string& table, bool source) const;
  void alter_parent_column(const DiffTable& s, const DiffTable& t, const StructureColumn& d,
                           SchemaChange::AlterColumn alter);
  void drop_default_before_parents(const DiffTable& t, const ObjectRef& address,
                                   const std::string& column, SchemaChange::AlterColumn& alter);
  void keep_below(const std::string& table, const StructureColumn& c, bool nullability,
                  bool default_value);
  struct Reached {
    bool nullable = true;
    std::optional<std::string> default_value;  // comparable, as comparable_default gives it
    bool nullability_forced = false;
    bool default_forced = false;
  };
  void keep_partitions(const DiffTable& s, const DiffTable& t);
  void warn_reach_elsewhere(const DiffTable& t, const std::string& column, std::string_view property,
                            std::string_view change, std::string_view kind = "column");
  void warn_kept_elsewhere(const ObjectRef& child, const std::string& table,
                           const std::string& column, std::string_view property,
                           std::string_view wanted);
  bool has_counterpart(const DiffTable& s, const ObjectRef& child) const;
  void name_kept_elsewhere(const DiffTable& s, const DiffTable& t, const StructureColumn& c,
                           bool nullability, bool default_value);
  void keep_children_elsewhere(const DiffTable& s, const DiffTable& t);
  void name_children_only_in_source(const DiffTable& s, const DiffTable* t);
  void compare_beside_objects(const DiffTable& s, const DiffTable* t);
  void name_children_only_in_target(const DiffTable& s, const DiffTable& t);
  std::optional<std::string> matching_schema(const std::optional<std::string>& schema) const;
  std::optional<ObjectRef> partition_home(const ObjectRef& partition) const;
  std::optional<ObjectRef> parent_home(const ObjectRef& parent) const;
  bool lacks_table_elsewhere(const ObjectRef& home) const;
  bool parents_told(const TableStructure& table) const;
  void check_retyped_rows(const std::string& table, const StructureColumn& c,
                          const std::optional<ObjectRef>& elsewhere);
  void retype_elsewhere(const DiffTable& t, const StructureColumn& c);
  void keep_partitions_below(const DiffTable& s, const DiffTable& t, const std::string& column,
                             const std::vector<TableStructure::Partition>& source,
                             const std::vector<TableStructure::Partition>* target, const Reached& parent);
  void warn_column_order(const DiffTable& s, const DiffTable& t);
  ColumnDef target_column(const std::string& table, const StructureColumn& c);
  std::string target_sequence(const std::string& name) const;
  // A source table's CREATE TABLE text with the names it qualifies by the
  // source's database (a default drawing from its sequence) qualified by
  // the target's, so the target never reaches into the source.
  std::string mysql_source_text(const DiffTable& s) const {
    if (source_address_.database == target_address_.database) return s.definition;
    return cql_requalified(dialect_, s.definition, source_address_.database, target_address_.database);
  }
  void compare_drawn_sequence(const std::string& table, const StructureColumn& c, const StructureColumn& d,
                              std::vector<std::string>& parts);
  void leave_sequences(std::span<const DiffObject> source, std::span<const DiffObject> target,
                       std::span<const DiffTable> source_tables, std::span<const DiffTable> target_tables,
                       std::unordered_set<std::string>& drawn, std::unordered_set<std::string>& owners);
  std::vector<std::string> onto_sequence_bounds(const std::string& name, std::string_view had,
                                                std::string_view wanted);
  void align_sequence(const std::string& name, std::string_view had, const std::string& wanted);
  std::optional<std::string> target_sequence_options(const std::string& name) const;
  std::optional<std::string> sequence_default(const std::string& table, const StructureColumn& c,
                                              bool kept_rows = false);
  void set_identity_kind(const ObjectRef& table, const std::string& column, bool always);
  void set_numbering(const ObjectRef& table, const StructureColumn& c, bool restart);
  void continue_numbering(const ObjectRef& table, const StructureColumn& c);
  std::vector<std::string> compare_identity(const StructureColumn& c, const StructureColumn& d,
                                            const ObjectRef& address);
  void compare_constraints(const DiffTable& s, const DiffTable& t, const ObjectRef& address);
  void move_primary_key(const DiffTable& s, const DiffTable& t);
  void rename_primary_key(const ObjectRef& address, const std::string& from, const std::string& to);
  void claim_from_default(const std::string& table, const TableStructure& target, const TableStructure::Partition& p);
  static const DiffTable::RefusedBound* refused_bound(const DiffTable& t,
                                                      const std::string& divided,
                                                      const std::string& bound);
  void warn_overlap(const std::string& table, const std::string& divided, const std::string& name,
                    const std::string& bound, const DiffTable::RefusedBound& refused,
                    const std::vector<TableStructure::Partition>& held);
  void rebind_foreign_keys();
  void compare_indexes(const DiffTable& s, const DiffTable& t, const ObjectRef& address);
  void new_table_lineage(const DiffTable& s, const ObjectRef& address);
  void compare_lineage(const DiffTable& s, const DiffTable& t, const ObjectRef& address);
  std::vector<std::string> partition_statements(const std::string& table, const TableStructure::Partition& p,
                                                const ObjectRef& parent, const DiffTable& source);
  void compare_divided(const std::string& table, const TableStructure::Partition& p, const DiffTable& s,
                       const DiffTable& t);
  void name_divided(const std::string& table, const std::string& partition, const DiffTable& side,
                    std::string_view where);
  std::string lineage_name(const ObjectRef& table, const DiffAddress& side) const;
  Result<void> emit_additions(std::vector<std::string>& statements);
  void name_primary_key(std::string& create_statement, const SchemaChange::CreateTable& create,
                        const std::string& key_name) const;
  std::string index_detail(const TableStructure& s, const IndexInfo& i) const;
  bool made_from_definition(const TableStructure& s, const IndexInfo& i) const;
  void sqlserver_unbind_columns(const DiffTable& s, const DiffTable& t, const ObjectRef& address);
  bool sqlserver_constraint_touches(const TableStructure& t, const ConstraintInfo& k,
                                    const std::vector<std::string>& columns) const;
  std::vector<std::string> primary_key_columns(const TableStructure& s) const;
  std::string key_text(const DiffTable& t) const;
  bool same_index(const DiffTable& s, const IndexInfo& i, const DiffTable& t, const IndexInfo& j) const;
  void add_index(const DiffTable& s, const IndexInfo& i, const ObjectRef& address);
  bool cql_drop_in_the_way(const DiffTable& t, const std::string& column);
  bool held_by_views(const DiffTable& t, const std::string& column, const std::string& property);
  bool held_by_retyped_base(const DiffTable& s, const DiffTable& t, const std::string& column,
                            const std::string& property);
  bool held_by_partition_key(const DiffTable& s, const DiffTable& t, const std::string& column,
                             const std::string& property);
  std::vector<std::string> views_holding(const DiffTable& t, const std::string& column) const;
  bool released(const DiffObject::Use& use, std::span<const DiffTable> target_tables) const;
  bool rebuild_collation(const DiffObject& source, const DiffObject& target,
                         std::span<const DiffTable> target_tables, std::vector<std::string>& before,
                         std::vector<std::string>& after);
  Result<void> emit(const SchemaChange& change, const TableStructure* target,
                    std::vector<std::string>& statements);

  const SqlDialect& dialect_;
  const DiffAddress& source_address_;
  const DiffAddress& target_address_;
  ScriptGroups groups_;
  // MySQL family: the tables on both sides, by their CREATE TABLE texts.
  std::vector<std::tuple<std::string, MysqlCreateText, MysqlCreateText>> mysql_kept_;
  std::unordered_set<std::string> created_sequences_;
  // PostgreSQL: the target's sequences given the source's options.
  std::unordered_set<std::string> aligned_sequences_;
  std::unordered_map<std::string, const DiffObject*> target_sequences_;
  const TableLookup* source_lookup_ = nullptr;
  const TableLookup* target_lookup_ = nullptr;
  std::unordered_set<std::string> target_names_;
  // Tables of the target that stay as partitions the source has, not dropped.
  std::unordered_set<std::string> kept_as_partitions_;
  bool inherited_check(const DiffTable& s, const std::string& name) const;
  // CQL: the target's views that stay, by the table they are built on, and
  // the items of types and views, after those of the tables.
  std::unordered_map<std::string, std::vector<std::string>> kept_views_;
  // PostgreSQL: the target's views the script drops before the tables'
  // changes (made again after them, or gone), which hold no column.
  std::unordered_set<std::string> released_views_;
  // PostgreSQL: the source's foreign tables and views the script cannot
  // make, by name.
  std::unordered_set<std::string> unmade_relations_;
  // PostgreSQL: the partitions of other schemas the script makes, as the
  // script names them.
  std::unordered_set<std::string> made_elsewhere_;
  // PostgreSQL: the views both sides have otherwise that the script
  // leaves as they are, by name.
  std::unordered_set<std::string> held_views_;
  void find_unmade_relations(std::span<const DiffObject> source, std::span<const DiffObject> target);
  const std::string* unmade_read_by(const DiffObject& o) const;
  void refresh_computed(const DiffObject& o, const DiffObject& t, std::span<const DiffTable> target_tables,
                        std::vector<std::string>& group);
  static bool server_missing_for(const DiffObject& o, std::span<const DiffObject> target);
  // PostgreSQL: the target's columns ("table\ncolumn") the script drops
  // or retypes, and the objects ("kind\nname") it drops, which then no
  // longer hold what they use.
  std::unordered_set<std::string> dropped_columns_;
  std::unordered_set<std::string> retyped_columns_;
  // PostgreSQL: the tables on both sides, and the keys and unique indexes
  // the script drops (table, then name), which foreign keys may stand on.
  std::vector<std::pair<const DiffTable*, const DiffTable*>> kept_tables_;
  std::unordered_set<std::string> dropped_keys_;
  std::unordered_set<std::string> dropped_objects_;
  std::vector<SchemaDiffItem> cql_items_;
  SchemaDiff diff_;
};

// The source's column as the target gets it: a serial column stays serial,
// and a default drawing from a sequence of the source's schema draws from
// the target's sequence of that name, never from the source's.
ColumnDef Comparison::target_column(const std::string& table, const StructureColumn& c) {
  ColumnDef d = column_def(c);
  if (std::optional<std::string> serial = serial_type(table, c, source_address_)) {
    d.data_type = std::move(*serial);
    d.default_value.reset();
  } else if (std::optional<std::string> drawn = sequence_default(table, c)) {
    d.default_value = std::move(drawn);
  }
  return d;
}

std::string Comparison::target_sequence(const std::string& name) const {
  return target_address_.schema ? fmt::format("{}.{}", dialect_.quote_identifier(*target_address_.schema),
                                              dialect_.quote_identifier(name))
                                : dialect_.quote_identifier(name);
}

// A sequence both sides' columns draw from by one name: its options and
// whether the column owns it, which the defaults' texts do not show. Set
// once the tables are as the source's.
void Comparison::compare_drawn_sequence(const std::string& table, const StructureColumn& c, const StructureColumn& d,
                                        std::vector<std::string>& parts) {
  const auto* mine = own_sequence(c, source_address_);
  const auto* theirs = own_sequence(d, target_address_);
  if (mine == nullptr || theirs == nullptr || mine->name != theirs->name) return;
  const std::string qualified = target_sequence(mine->name);
  if (!mine->options.empty() && !theirs->options.empty() && mine->options != theirs->options) {
    parts.push_back(fmt::format("sequence {}: {} → {}", mine->name, theirs->options, mine->options));
    align_sequence(mine->name, theirs->options, mine->options);
  }
  // Another owner than this column, or none, is the sequence's own compare.
  if (mine->owned && !theirs->owned) {
    parts.push_back(fmt::format("sequence {} owned by the column", mine->name));
    groups_.sequence_owners.push_back(
        fmt::format("ALTER SEQUENCE {} OWNED BY {}.{}", qualified,
                    dialect_.table_reference(table_address(target_address_, table)),
                    dialect_.quote_identifier(c.name)));
  }
}

// The target's sequence `name` (options `had`) given the source's options
// (`wanted`), once the tables are as the source's; once, however many
// columns draw from it.
void Comparison::align_sequence(const std::string& name, std::string_view had,
                                const std::string& wanted) {
  if (!aligned_sequences_.insert(name).second) return;
  for (std::string& statement : onto_sequence_bounds(name, had, wanted)) {
    groups_.sequence_owners.push_back(std::move(statement));
  }
  groups_.sequence_owners.push_back(fmt::format("ALTER SEQUENCE {} {}{}", target_sequence(name),
                                                wanted,
                                                wanted.ends_with(" CYCLE") ? "" : " NO CYCLE"));
}

// The options of the target's sequence `name` as a column's read them
// ("AS integer INCREMENT BY 1 ... CACHE 1", " CYCLE" where it cycles), from
// its definition; none where the target has no such sequence.
std::optional<std::string> Comparison::target_sequence_options(const std::string& name) const {
  const auto found = target_sequences_.find(name);
  if (found == target_sequences_.end()) return std::nullopt;
  std::string_view text = found->second->definition;
  const std::size_t step = text.find(" INCREMENT BY ");
  const std::size_t type = step == std::string_view::npos ? step : text.rfind(" AS ", step);
  if (type == std::string_view::npos) return std::nullopt;
  text.remove_prefix(type + 1);
  if (text.ends_with(" NO CYCLE")) text.remove_suffix(9);
  return std::string(text);
}

// ALTER SEQUENCE refuses bounds the sequence's value lies outside of: what
// moves the target's sequence `name` (options `had`) within the source's
// (`wanted`) first. Where the bounds fall beside the old ones, they are
// widened over both, so the value may be set on the new bound. A sequence
// nothing has drawn from starts at the source's start; one the bound passes
// by values not yet given out goes on from the bound; one that has given
// out the bound already is left at its end, as the user is told now, since
// its next value fails (or a cycling one gives its values again).
std::vector<std::string> Comparison::onto_sequence_bounds(const std::string& name, std::string_view had,
                                                          std::string_view wanted) {
  const auto step = sequence_option(wanted, " INCREMENT BY ");
  const auto low = sequence_option(wanted, " MINVALUE ");
  const auto high = sequence_option(wanted, " MAXVALUE ");
  const auto start = sequence_option(wanted, " START WITH ");
  const auto old_low = sequence_option(had, " MINVALUE ");
  const auto old_high = sequence_option(had, " MAXVALUE ");
  if (!step || !low || !high || !start || !old_low || !old_high || (*low <= *old_low && *high >= *old_high)) {
    return {};
  }
  const std::string qualified = target_sequence(name);
  std::vector<std::string> out;
  if (*low < *old_low || *high > *old_high) {
    // The wider of the two types holds both ranges.
    const auto type_of = [](std::string_view options) {
      const std::size_t end = options.find(" INCREMENT BY ");
      const std::size_t at = options.rfind("AS ", end);
      return at == std::string_view::npos || end == std::string_view::npos
                 ? std::string()
                 : std::string(options.substr(at + 3, end - at - 3));
    };
    static const std::vector<std::string> kWidths = {"smallint", "integer", "bigint"};
    const auto width = [&](const std::string& type) { return std::find(kWidths.begin(), kWidths.end(), type); };
    const std::string old_type = type_of(had);
    const std::string new_type = type_of(wanted);
    const bool retyped = width(new_type) != kWidths.end() && width(old_type) != kWidths.end() &&
                         width(new_type) > width(old_type);
    out.push_back(fmt::format("ALTER SEQUENCE {}{} MINVALUE {} MAXVALUE {}", qualified,
                              retyped ? " AS " + new_type : std::string(), std::min(*low, *old_low),
                              std::max(*high, *old_high)));
  }
  const bool down = *step < 0;
  out.push_back(fmt::format(
      "SELECT setval({0}, CASE WHEN NOT is_called THEN {1} WHEN last_value < {2} THEN {2} ELSE {3} END, is_called "
      "AND last_value {4} {5}) FROM {6} WHERE last_value < {2} OR last_value > {3}",
      dialect_.string_literal(qualified), *start, *low, *high, down ? "<" : ">", down ? *low : *high, qualified));
  const auto found = target_sequences_.find(name);
  if (found == target_sequences_.end() || !found->second->drawn_from) return out;
  const std::string& given = found->second->position;
  char* end = nullptr;
  const long long reached = std::strtoll(given.c_str(), &end, 10);
  if (end == given.c_str() || *end != '\0') return out;
  const bool past = down ? reached <= *low && *low > *old_low : reached >= *high && *high < *old_high;
  if (!past) return out;
  const bool cycles = wanted.ends_with(" CYCLE") && !wanted.ends_with(" NO CYCLE");
  warn("sequence", "", name, "value", fmt::format(
      "{0}: the target's sequence {0} has given out {1} already, and the source's {2} is {3}: the script leaves it "
      "at that bound, so its next value {4}. Restart it (ALTER SEQUENCE ... RESTART) once no row keeps the values "
      "it gave, or keep the target's bound.",
      name, reached, down ? "MINVALUE" : "MAXVALUE", down ? *low : *high,
      cycles ? fmt::format("starts again from {}, over values it gave out", down ? *high : *low) : "fails"));
  return out;
}

// The sequences of the target's schema only its columns draw from, which
// the source lacks: once the script has made those columns the source's
// (their default or the column dropped, a column becoming an identity)
// they are left to themselves, so they go, one item each. An owner is let
// go first, as a dropped column or table would take the sequence along. One
// whose column becomes an identity goes before the identity is made, which
// would otherwise take another name than the source's. One something else
// uses (said where a single column draws from it) is kept, and said so.
// Without the objects read, only a sequence a column owns is known not to
// be one the source keeps apart. One the source keeps that a column
// becoming an identity owns is let go of. The objects' compare leaves
// those sequences (`drawn`) and owners (`owners`) alone.
void Comparison::leave_sequences(std::span<const DiffObject> source, std::span<const DiffObject> target,
                                 std::span<const DiffTable> source_tables, std::span<const DiffTable> target_tables,
                                 std::unordered_set<std::string>& drawn, std::unordered_set<std::string>& owners) {
  if (dialect_.flavor() != Flavor::postgres || !target_address_.schema) return;
  const bool objects_read = !source.empty() || !target.empty();
  const auto becomes_identity = [&](const std::string& table, const std::string& column) {
    return std::any_of(source_tables.begin(), source_tables.end(), [&](const DiffTable& t) {
      return t.structure.object.name == table &&
             std::any_of(t.structure.columns.begin(), t.structure.columns.end(),
                         [&](const StructureColumn& c) { return c.name == column && c.identity; });
    });
  };
  const auto find = [](std::span<const DiffObject> side, std::string_view kind, const std::string& name) {
    const auto at = std::find_if(side.begin(), side.end(),
                                 [&](const DiffObject& o) { return o.kind == kind && o.name == name; });
    return at == side.end() ? nullptr : &*at;
  };
  struct Left {
    std::string table;  // the first column drawing from it
    std::string column;
    std::string qualified;
    int drawing = 0;
    bool owned = false;
    bool before_identity = false;
    bool used_elsewhere = false;
  };
  std::vector<std::string> names;
  std::unordered_map<std::string, Left> left;
  // Sequences the source keeps that a column becoming an identity owns.
  struct Owner {
    std::string table;
    std::string column;
    std::string sequence;
    bool used_elsewhere = false;
  };
  std::vector<Owner> kept_owners;
  for (const DiffTable& t : target_tables) {
    for (const StructureColumn& c : t.structure.columns) {
      if (!c.default_sequence || c.default_sequence->schema != *target_address_.schema) continue;
      if (drawn.contains(c.default_sequence->name)) {
        if (c.default_sequence->owned && becomes_identity(t.structure.object.name, c.name)) {
          kept_owners.push_back({t.structure.object.name, c.name, c.default_sequence->name,
                                 c.default_sequence->used_elsewhere});
        }
        continue;
      }
      const StructureColumn::DefaultSequence& sequence = *c.default_sequence;
      const bool identity = becomes_identity(t.structure.object.name, c.name);
      if (objects_read ? find(source, "sequence", sequence.name) != nullptr : !sequence.owned) {
        if (identity && sequence.owned) {
          kept_owners.push_back({t.structure.object.name, c.name, sequence.name, sequence.used_elsewhere});
        }
        continue;
      }
      auto [at, fresh] = left.try_emplace(sequence.name);
      Left& l = at->second;
      if (fresh) {
        names.push_back(sequence.name);
        l.table = t.structure.object.name;
        l.column = c.name;
        l.qualified = target_sequence(sequence.name);
      }
      ++l.drawing;
      l.owned = l.owned || sequence.owned;
      l.used_elsewhere = l.used_elsewhere || sequence.used_elsewhere;
      l.before_identity = l.before_identity || identity;
    }
  }
  const auto still_used = [&](const std::string& table, const std::string& column, const std::string& sequence) {
    warn("sequence", "", sequence, "owner", fmt::format(
        "{}: sequence {} of column {} is still used elsewhere in the target, so it is kept; drop it manually once "
        "nothing uses it.",
        table, target_sequence(sequence), column));
  };
  // The identity's own would otherwise take another name than the source's.
  // One the source has the column own beside its identity is given back
  // once the identity is made.
  for (const Owner& o : kept_owners) {
    if (o.used_elsewhere) still_used(o.table, o.column, o.sequence);
    groups_.object_drops_first.push_back(
        fmt::format("ALTER SEQUENCE {} OWNED BY NONE", target_sequence(o.sequence)));
    owners.insert(o.sequence);
    const DiffObject* mine = find(source, "sequence owner", o.sequence);
    const DiffObject* theirs = find(target, "sequence owner", o.sequence);
    if (mine != nullptr && theirs != nullptr && mine->definition == theirs->definition) {
      groups_.identity_kinds.push_back(
          fmt::format("ALTER SEQUENCE {} OWNED BY {}.{}", target_sequence(o.sequence),
                      dialect_.table_reference(table_address(target_address_, o.table)),
                      dialect_.quote_identifier(o.column)));
    }
  }
  for (const std::string& name : names) {
    drawn.insert(name);
    owners.insert(name);
    const Left& l = left.at(name);
    // Owned by a column still, a kept one would go with the column, or be
    // the sequence the server names for it in place of an identity's own.
    if (l.owned || find(target, "sequence owner", name) != nullptr) {
      groups_.object_drops_first.push_back(fmt::format("ALTER SEQUENCE {} OWNED BY NONE", l.qualified));
    }
    if (l.used_elsewhere && l.drawing == 1) {
      still_used(l.table, l.column, name);
      continue;
    }
    push(name, "sequence", name, DiffChange::removed, "");
    dropped_objects_.insert("sequence\n" + name);
    const std::string drop = "DROP SEQUENCE " + l.qualified;
    if (l.before_identity) {
      groups_.identity_kinds.insert(groups_.identity_kinds.begin(), drop);
    } else {
      groups_.object_drops_last.push_back(drop);
    }
  }
}

// The default drawing from the target's sequence, which the script creates
// first (and hands to the column when the source's column owns its own).
std::optional<std::string> Comparison::sequence_default(const std::string& table,
                                                        const StructureColumn& c, bool kept_rows) {
  const auto* sequence = own_sequence(c, source_address_);
  if (sequence == nullptr) return std::nullopt;
  const std::string qualified = target_sequence(sequence->name);
  if (created_sequences_.insert(qualified).second) {
    // Made as the source's is; where its options are not known, a
    // column's own sequence counts in the column's type, as the server
    // makes it for a serial column.
    const std::string type = normalize_sql_text(c.data_type);
    const bool narrow = sequence->owned && (type == "integer" || type == "smallint");
    std::string options = sequence->options;
    if (options.empty() && narrow) options = "AS " + type;
    groups_.sequences.push_back(fmt::format("CREATE SEQUENCE IF NOT EXISTS {}{}", qualified,
                                            options.empty() ? std::string() : " " + options));
    // One the target has already, which the CREATE leaves as it is (drawn
    // from by another column, or by none), takes the source's options.
    const std::optional<std::string> had = target_sequence_options(sequence->name);
    if (had && !sequence->options.empty() && *had != sequence->options &&
        !aligned_sequences_.contains(sequence->name)) {
      push(sequence->name, "sequence", sequence->name, DiffChange::changed,
           fmt::format("{} → {}", *had, sequence->options));
      align_sequence(sequence->name, *had, sequence->options);
    }
  }
  // A column of a table that keeps its rows draws past the values they hold,
  // or the next insert collides with one of them. A sequence other columns
  // draw from may be further already: it is only ever moved on, never back;
  // one counting down goes on below them.
  if (kept_rows) {
    const std::string column = dialect_.quote_identifier(c.name);
    const std::string reference = dialect_.table_reference(table_address(target_address_, table));
    const auto step = sequence_option(sequence->options, " INCREMENT BY ");
    const bool down = step && *step < 0;
    groups_.sequence_owners.push_back(fmt::format(
        "SELECT setval({0}, {1}({2})) FROM {3} HAVING {1}({2}) {4} AND {1}({2}) {5} (SELECT CASE WHEN is_called "
        "THEN last_value ELSE last_value {6} 1 END FROM {7})",
        dialect_.string_literal(qualified), down ? "min" : "max", column, reference, down ? "<= -1" : ">= 1",
        down ? "<" : ">", down ? "+" : "-", qualified));
  }
  if (sequence->owned) {
    groups_.sequence_owners.push_back(
        fmt::format("ALTER SEQUENCE {} OWNED BY {}.{}", qualified,
                    dialect_.table_reference(table_address(target_address_, table)),
                    dialect_.quote_identifier(c.name)));
  }
  return fmt::format("nextval({}::regclass)", dialect_.string_literal(qualified));
}

// The column builders write every identity column BY DEFAULT; an ALWAYS one
// is turned so once it exists.
void Comparison::set_identity_kind(const ObjectRef& table, const std::string& column, bool always) {
  groups_.identity_kinds.push_back(fmt::format("ALTER TABLE {} ALTER COLUMN {} SET GENERATED {}",
                                               dialect_.table_reference(table),
                                               dialect_.quote_identifier(column),
                                               always ? "ALWAYS" : "BY DEFAULT"));
}

// An identity column created here starts at 1 by 1: the source's numbering
// is set, and a new column restarts from it.
void Comparison::set_numbering(const ObjectRef& table, const StructureColumn& c, bool restart) {
  if (dialect_.flavor() != Flavor::postgres || !c.identity_start || !c.identity_increment) return;
  const auto [low, high] = numbering_bounds(c);
  // The bounds come before the start, which must lie within them: a
  // column counting down from an ascending one needs both.
  groups_.identity_kinds.push_back(fmt::format(
      "ALTER TABLE {} ALTER COLUMN {} SET INCREMENT BY {} SET MINVALUE {} SET MAXVALUE {} SET {}CYCLE "
      "SET START WITH {}{}",
      dialect_.table_reference(table), dialect_.quote_identifier(c.name), *c.identity_increment, low, high,
      c.identity_cycle ? "" : "NO ", *c.identity_start, restart ? " RESTART" : ""));
}

// An identity given to a column of a table that may hold rows numbers from
// its start, where those rows' values may already be: the next value goes
// past them, or the first insert would collide with a kept row.
// A row past the numbering's bound leaves it at that bound, where its next
// value fails (or a cycling one starts again over the rows' values), as
// the user is told now, since the sequence refuses a value past its bounds.
void Comparison::continue_numbering(const ObjectRef& table, const StructureColumn& c) {
  if (dialect_.flavor() != Flavor::postgres) return;
  const bool down = c.identity_increment && *c.identity_increment < 0;
  const std::string column = dialect_.quote_identifier(c.name);
  const char* furthest = down ? "min" : "max";
  const auto [low, high] = numbering_bounds(c);
  const std::int64_t bound = down ? low : high;
  const bool bounded = std::pair{low, high} != type_bounds(c, down);
  const std::string reached = fmt::format("{}({})", furthest, column);
  groups_.identity_kinds.push_back(fmt::format(
      "SELECT setval(pg_get_serial_sequence({}, {}), {}) FROM {} HAVING {} {} {}",
      dialect_.string_literal(dialect_.table_reference(table)), dialect_.string_literal(c.name),
      bounded ? fmt::format("{}({}, {})", down ? "greatest" : "least", reached, bound) : reached,
      dialect_.table_reference(table), reached,
      down ? "<=" : ">=", c.identity_start.value_or(down ? -1 : 1)));
  if (!bounded) return;
  const std::string& name = table.name;
  check_rows(
      name, c.name, DiffRowCheck::Need::numbered,
      fmt::format("{} {} {}", column, down ? ">=" : "<=", bound),
      fmt::format("{0}: rows of the target hold values of identity column {1} past the source's "
                  "{2} {3}, so "
                  "the script leaves its numbering at that bound and its next value {4}. Change "
                  "those rows, "
                  "or keep the target's bound.",
                  name, c.name, down ? "MINVALUE" : "MAXVALUE", bound,
                  c.identity_cycle ? fmt::format("starts again from {}, over values the rows hold",
                                                 down ? high : low)
                                   : "fails"));
}

// PostgreSQL identity: whether the column numbers itself, how (ALWAYS or BY
// DEFAULT) and from where by which step. The detail parts of what differs;
// the statements go where they can run: identity off before the column's
// default and nullability change, on once the default is gone.
std::vector<std::string> Comparison::compare_identity(const StructureColumn& c,
                                                      const StructureColumn& d,
                                                      const ObjectRef& address) {
  std::vector<std::string> parts;
  const std::string column = dialect_.quote_identifier(c.name);
  if (c.identity != d.identity) {
    parts.push_back(fmt::format("identity {} → {}", identity_kind_text(d), identity_kind_text(c)));
    if (c.identity) {
      const std::optional<std::string> numbering = identity_numbering(c);
      groups_.identity_kinds.push_back(fmt::format(
          "ALTER TABLE {} ALTER COLUMN {} ADD GENERATED {} AS IDENTITY{}",
          dialect_.table_reference(address), column, c.identity_always ? "ALWAYS" : "BY DEFAULT",
          numbering ? fmt::format(" ({})", *numbering) : std::string()));
      continue_numbering(address, c);
    } else {
      groups_.identity_drops.push_back(fmt::format("ALTER TABLE {} ALTER COLUMN {} DROP IDENTITY",
                                                   dialect_.table_reference(address), column));
    }
    return parts;
  }
  if (!c.identity) return parts;
  if (c.identity_always != d.identity_always) {
    parts.push_back(fmt::format("identity {} → {}", identity_kind_text(d), identity_kind_text(c)));
    set_identity_kind(address, c.name, c.identity_always);
  }
  if (!same_numbering(c, d)) {
    parts.push_back(fmt::format("identity {} → {}", numbering_text(d), numbering_text(c)));
    // Numbered anew from the source's start, then past the rows it holds.
    set_numbering(address, c, true);
    continue_numbering(address, c);
  }
  return parts;
}

Result<void> Comparison::new_table(const DiffTable& s) {
  const std::string& name = s.structure.object.name;
  const ObjectRef address = table_address(target_address_, name);
  if (dialect_.flavor() == Flavor::mysql) {
    if (const auto text = parse_mysql_create_table(mysql_source_text(s))) {
      mysql_new_table(name, *text, dialect_.table_reference(address), target_address_.database, diff_.items,
                      groups_.mysql);
      return {};
    }
  }
  push(name, "table", name, DiffChange::added,
       fmt::format("{} column{}", s.structure.columns.size(),
                   s.structure.columns.size() == 1 ? "" : "s"));
  std::vector<ColumnDef> columns;
  // The parents give these columns; where one is left out, the table holds
  // them as its own instead.
  const bool inherited_given = !s.structure.inherits.empty() && parents_told(s.structure);
  for (const StructureColumn& c : s.structure.columns) {
    if (c.inherited && inherited_given) continue;
    columns.push_back(target_column(name, c));
    if (c.identity_always) set_identity_kind(address, c.name, true);
    if (c.identity && identity_numbering(c)) set_numbering(address, c, true);
  }
  if (!s.key_roles.empty()) {
    std::vector<std::string> static_columns;
    for (const StructureColumn& c : s.structure.columns) {
      if (c.comment == "static") static_columns.push_back(c.name);
    }
    auto created = cql_create_table(dialect_, address, columns, static_columns, s.key_roles);
    if (!created) return std::unexpected(std::move(created.error()));
    groups_.cql_table_scripts.push_back(std::move(*created));
  } else {
    groups_.additions.push_back(SchemaChange{
        SchemaChange::CreateTable{address, std::move(columns), primary_key_columns(s.structure)}});
  }
  new_table_lineage(s, address);
  // The key is made under the source's name: the server's own choice
  // shifts when another relation holds its usual name.
  if (dialect_.flavor() == Flavor::postgres && s.key_roles.empty()) {
    if (const IndexInfo* primary = first_primary_index(s.structure)) {
      groups_.primary_key_names[name] = primary->name;
      if (const auto tail = primary_key_tail(s.structure, *primary)) groups_.primary_key_tails[name] = tail->text;
    }
  }
  for (const ConstraintInfo& c : s.structure.constraints) {
    // A check of a parent comes with the inheritance.
    if (c.kind == ConstraintKind::check && inherited_check(s, c.name)) continue;
    auto entry = constraint_signature(s.structure, c.name, address, source_address_, target_address_);
    if (entry) groups_.key_additions.push_back(std::move(entry->change));
  }
  for (const IndexInfo& i : s.structure.indexes) {
    if (i.primary || is_constraint_name(s.structure, i.name)) continue;
    if (i.columns.empty() && !made_from_definition(s.structure, i)) {
      warn("index", name, i.name, "definition",
           fmt::format("{}: expression index {} must be created manually.", name, i.name));
      continue;
    }
    add_index(s, i, address);
  }
  return {};
}

void Comparison::table_on_both_sides(const DiffTable& s, const DiffTable& t) {
  const std::string& name = s.structure.object.name;
  if (dialect_.flavor() == Flavor::mysql) {
    const auto source_text = parse_mysql_create_table(mysql_source_text(s));
    auto target_text = parse_mysql_create_table(t.definition);
    if (source_text && target_text) {
      const std::string target_table = dialect_.table_reference(table_address(target_address_, name));
      // A column of another table both sides have, spelt otherwise only by
      // case on the two: its table's compare renames it.
      const auto parent_renamed = [&](const std::string& table, const std::string& from, const std::string& to) {
        const auto ps = source_lookup_ == nullptr ? TableLookup::const_iterator{} : source_lookup_->find(table);
        const auto pt = target_lookup_ == nullptr ? TableLookup::const_iterator{} : target_lookup_->find(table);
        if (source_lookup_ == nullptr || target_lookup_ == nullptr || ps == source_lookup_->end() ||
            pt == target_lookup_->end()) {
          return false;
        }
        const auto parent_source = parse_mysql_create_table(mysql_source_text(*ps->second));
        const auto parent_target = parse_mysql_create_table(pt->second->definition);
        const auto has = [](const std::optional<MysqlCreateText>& text, const std::string& column) {
          return text && std::any_of(text->columns.begin(), text->columns.end(),
                                     [&](const MysqlCreateText::Part& c) { return c.name == column; });
        };
        return has(parent_source, to) && !has(parent_source, from) && has(parent_target, from) &&
               !has(parent_target, to);
      };
      mysql_rename_by_case(name, *source_text, *target_text, target_table, target_address_.database, diff_.items,
                           groups_.mysql, parent_renamed);
      mysql_compare_tables(name, *source_text, *target_text, target_table, target_address_.database, diff_.items,
                           diff_.warnings, groups_.mysql);
      // A check added over the rows fails where one does not meet it.
      for (const MysqlCreateText::Part& c : source_text->checks) {
        const auto d = std::find_if(target_text->checks.begin(), target_text->checks.end(),
                                    [&](const MysqlCreateText::Part& x) { return x.name == c.name; });
        const std::size_t at = c.line.find(" CHECK ");
        const bool remade = groups_.mysql.remade_constraints.contains(name + "\n" + c.name);
        // One that stays meets the values of the columns computed anew.
        const bool recomputed = d != target_text->checks.end() && d->line == c.line && !remade &&
                                at != std::string::npos &&
                                mysql_reads_recomputed(c.line.substr(at + 7), *source_text, *target_text);
        if (recomputed) {
          if (const auto after = mysql_expression_after(c.line.substr(at + 7), *source_text, *target_text)) {
            check_rows(name, c.name, DiffRowCheck::Need::satisfied, *after);
            diff_.row_checks.back().foreseen = true;
            diff_.row_checks.back().stays = true;
          }
          continue;
        }
        if ((d == target_text->checks.end() || d->line != c.line || remade) && at != std::string::npos) {
          const auto after = mysql_expression_after(c.line.substr(at + 7), *source_text, *target_text);
          check_rows(name, c.name, DiffRowCheck::Need::satisfied, after.value_or(c.line.substr(at + 7)));
          diff_.row_checks.back().foreseen = after.has_value();
          if (after) groups_.mysql.guarded_keys.emplace_back(target_table, "ADD " + c.line);
        }
      }
      // A column's own check is made without a look at the rows, which then
      // refuse every change: those that fail it are looked for first.
      for (const MysqlCreateText::Part& c : source_text->columns) {
        const auto d = std::find_if(target_text->columns.begin(), target_text->columns.end(),
                                    [&](const MysqlCreateText::Part& x) { return x.name == c.name; });
        const std::string check = mysql_column_check(c.line);
        if (d == target_text->columns.end() || check.empty()) continue;
        if (mysql_column_check(d->line) == check && !mysql_reads_recomputed(check, *source_text, *target_text)) {
          continue;
        }
        const auto after = mysql_expression_after(check, *source_text, *target_text);
        if (!after) continue;
        check_rows(name, c.name, DiffRowCheck::Need::satisfied, *after);
        diff_.row_checks.back().foreseen = true;
        diff_.row_checks.back().stays = mysql_column_check(d->line) == check;
      }
      // A column made NOT NULL fails over the NULLs it holds.
      for (const MysqlCreateText::Part& c : source_text->columns) {
        const auto d = std::find_if(target_text->columns.begin(), target_text->columns.end(),
                                    [&](const MysqlCreateText::Part& x) { return x.name == c.name; });
        if (d != target_text->columns.end() && c.line.find(" NOT NULL") != std::string::npos &&
            d->line.find(" NOT NULL") == std::string::npos) {
          check_rows(name, c.name, DiffRowCheck::Need::no_nulls);
        }
        // A day or a time added NOT NULL without a default gives the rows
        // its zero, which a mode may refuse: the lookup says which.
        const std::string body =
            c.line.substr(std::min(c.line.size(), dialect_.quote_identifier(c.name).size() + 1));
        const std::string type = sql_text::ascii_upper(body.substr(0, body.find_first_of(" (")));
        if (d == target_text->columns.end() && c.line.find(" NOT NULL") != std::string::npos &&
            c.line.find(" DEFAULT ") == std::string::npos &&
            c.line.find(" GENERATED ") == std::string::npos &&
            (type == "DATE" || type == "DATETIME" || type == "TIMESTAMP" || type == "TIME" ||
             type == "YEAR")) {
          diff_.row_checks.push_back(
              DiffRowCheck{name, c.name, DiffRowCheck::Need::no_rows, "", body});
        }
      }
      for (DiffRowCheck& check : mysql_row_checks(name, *source_text, *target_text, target_table,
                                                   target_address_.database, &groups_.mysql)) {
        // Its repeats are looked for before anything changes.
        const auto key = std::find_if(source_text->keys.begin(), source_text->keys.end(),
                                      [&](const MysqlCreateText::Part& k) { return k.name == check.column; });
        if (check.need == DiffRowCheck::Need::unique && check.foreseen && key != source_text->keys.end()) {
          groups_.mysql.guarded_keys.emplace_back(target_table, "ADD " + key->line);
        }
        diff_.row_checks.push_back(std::move(check));
      }
      if (!t.referred_from.empty()) groups_.mysql.referred_elsewhere[name] = t.referred_from;
      if (!t.referred_columns.empty()) groups_.mysql.referred_columns[name] = t.referred_columns;
      mysql_kept_.emplace_back(name, std::move(*source_text), std::move(*target_text));
      return;
    }
  }
  const std::string source_key = key_text(s);
  const std::string target_key = key_text(t);
  if (source_key != target_key) {
    if (!t.key_roles.empty()) {
      warn("table", name, name, "primary_key", fmt::format(
          "{}: the primary key differs ({} vs {}). CQL cannot change a primary key: create a new "
          "table and copy the rows.",
          name, source_key, target_key));
      return;
    }
    if (dialect_.flavor() == Flavor::postgres) {
      move_primary_key(s, t);
    } else {
      warn("table", name, name, "primary_key",
           fmt::format("{}: the primary key differs ({} vs {}); change it manually.", name, source_key, target_key));
    }
  }
  const ObjectRef address = table_address(target_address_, name);
  if (dialect_.flavor() == Flavor::postgres && source_key == target_key) {
    const IndexInfo* wanted = first_primary_index(s.structure);
    const IndexInfo* present = first_primary_index(t.structure);
    if (wanted != nullptr && present != nullptr && wanted->name != present->name) {
      push(name, "primary key", wanted->name, DiffChange::changed, fmt::format("name {} → {}", present->name, wanted->name));
      rename_primary_key(address, present->name, wanted->name);
    }
  }
  if (dialect_.flavor() == Flavor::postgres) kept_tables_.emplace_back(&s, &t);
  compare_columns(s, t, address);
  if (dialect_.flavor() == Flavor::postgres) {
    compare_lineage(s, t, address);
    name_children_only_in_source(s, &t);
    name_children_only_in_target(s, t);
    compare_beside_objects(s, &t);
  }
  compare_constraints(s, t, address);
  compare_indexes(s, t, address);
  if (dialect_.flavor() == Flavor::sqlserver) sqlserver_unbind_columns(s, t, address);
}

// Snowflake keeps no indexes: its primary key is a constraint whose columns
// the structure gives, in key order, as the row identity.
std::vector<std::string> Comparison::primary_key_columns(const TableStructure& s) const {
  if (const IndexInfo* primary = first_primary_index(s)) {
    if (dialect_.flavor() == Flavor::postgres) return keyed_columns(*primary, primary_key_tail(s, *primary));
    return primary->columns;
  }
  const bool keyed = std::any_of(s.constraints.begin(), s.constraints.end(), [](const ConstraintInfo& c) {
    return c.kind == ConstraintKind::primary_key;
  });
  if (dialect_.flavor() == Flavor::snowflake && keyed) return s.row_identity;
  return {};
}

std::string Comparison::key_text(const DiffTable& t) const {
  const IndexInfo* primary = first_primary_index(t.structure);
  if (dialect_.flavor() == Flavor::postgres && t.key_roles.empty() && primary != nullptr) {
    return pg_key_text(t.structure, *primary);
  }
  if (!t.key_roles.empty() || primary != nullptr) return primary_key_text(t);
  return fmt::format("{}", fmt::join(primary_key_columns(t.structure), ", "));
}

bool Comparison::sqlserver_constraint_touches(const TableStructure& t, const ConstraintInfo& k,
                                              const std::vector<std::string>& columns) const {
  switch (k.kind) {
    case ConstraintKind::check:
      return std::any_of(columns.begin(), columns.end(),
                         [&](const std::string& c) { return sqlserver_mentions(k.definition, c); });
    case ConstraintKind::unique:
      for (const IndexInfo& i : t.indexes) {
        if (i.name == k.name) return names_any(i.columns, columns);
      }
      return false;
    case ConstraintKind::foreign_key:
      for (const ForeignKeyInfo& f : t.foreign_keys) {
        if (f.name == k.name) return names_any(f.columns, columns);
      }
      return false;
    default:
      return false;
  }
}

// SQL Server refuses to drop or alter a column while a check, unique key,
// foreign key or index is bound to it, and to give it a new type while a
// default is. Those of the target that the comparison keeps are dropped
// before and made again after; a default of a dropped column goes first
// (one of a retyped column is the builder's). A primary key column is left
// to the user, as the key cannot be changed here.
void Comparison::sqlserver_unbind_columns(const DiffTable& s, const DiffTable& t,
                                          const ObjectRef& address) {
  const std::string& table = s.structure.object.name;
  const IndexInfo* primary = first_primary_index(t.structure);
  std::vector<std::string> altered;
  std::vector<std::string> dropped;
  for (const StructureColumn& d : t.structure.columns) {
    const auto c = std::find_if(s.structure.columns.begin(), s.structure.columns.end(),
                                [&](const StructureColumn& x) { return x.name == d.name; });
    const bool gone = c == s.structure.columns.end();
    const bool retyped = !gone && normalize_sql_text(c->data_type) != normalize_sql_text(d.data_type);
    if (!gone && !retyped && c->nullable == d.nullable) continue;
    if ((gone || retyped) && primary != nullptr &&
        std::find(primary->columns.begin(), primary->columns.end(), d.name) != primary->columns.end()) {
      warn("column", table, d.name, "type", fmt::format(
          "{}: {} is in the primary key, which SQL Server must drop before the column changes. "
          "Change it manually.",
          table, d.name));
      std::erase_if(groups_.alterations, [&](const Alteration& a) {
        const auto* alter = std::get_if<SchemaChange::AlterColumn>(&a.change.change);
        return alter != nullptr && alter->table.name == table && alter->column == d.name;
      });
      std::erase_if(groups_.drops, [&](const SchemaChange& change) {
        const auto* drop = std::get_if<SchemaChange::DropColumn>(&change.change);
        return drop != nullptr && drop->table.name == table && drop->column == d.name;
      });
      continue;
    }
    if (gone) {
      dropped.push_back(d.name);
      if (d.default_value) {
        groups_.dependent_drops.push_back(SchemaChange{SchemaChange::AlterColumn{
            address, d.name, std::nullopt, std::nullopt, DefaultChange{DefaultChange::Drop{}}}});
      }
    } else {
      altered.push_back(d.name);
    }
  }
  if (altered.empty() && dropped.empty()) return;
  std::vector<std::string> affected = altered;
  affected.insert(affected.end(), dropped.begin(), dropped.end());
  for (const ConstraintInfo& k : t.structure.constraints) {
    if (!sqlserver_constraint_touches(t.structure, k, affected)) continue;
    auto source = constraint_signature(s.structure, k.name, address, source_address_, target_address_);
    auto target = constraint_signature(t.structure, k.name, address, target_address_, target_address_);
    // One only the target has is already dropped first.
    if (!source || !target) continue;
    if (source->signature != target->signature) {
      // A changed one is dropped with the columns; it must go before them.
      if (!sqlserver_constraint_touches(t.structure, k, dropped)) continue;
      const auto drop = std::find_if(groups_.drops.begin(), groups_.drops.end(), [&](const SchemaChange& c) {
        const auto* d = std::get_if<SchemaChange::DropConstraint>(&c.change);
        return d != nullptr && d->table.name == table && d->name == k.name;
      });
      if (drop == groups_.drops.end()) continue;
      groups_.dependent_drops.push_back(std::move(*drop));
      groups_.drops.erase(drop);
      continue;
    }
    groups_.dependent_drops.push_back(SchemaChange{SchemaChange::DropConstraint{address, k.name, k.kind}});
    groups_.key_additions.push_back(std::move(source->change));
  }
  const std::vector<const IndexInfo*> source_indexes = comparable_indexes(s.structure);
  for (const IndexInfo* j : comparable_indexes(t.structure)) {
    if (!names_any(j->columns, altered)) continue;
    const auto i = std::find_if(source_indexes.begin(), source_indexes.end(),
                                [&](const IndexInfo* x) { return x->name == j->name; });
    // Indexes the comparison drops anyway are left to it.
    if (i == source_indexes.end() || !same_index(s, **i, t, *j)) continue;
    groups_.dependent_drops.push_back(SchemaChange{SchemaChange::DropIndex{address, j->name}});
    add_index(s, **i, address);
  }
}

void Comparison::compare_columns(const DiffTable& s, const DiffTable& t, const ObjectRef& address) {
  const std::string& table = s.structure.object.name;
  const auto& target_columns = t.structure.columns;
  for (const StructureColumn& c : s.structure.columns) {
    const auto d = std::find_if(target_columns.begin(), target_columns.end(),
                                [&](const StructureColumn& x) { return x.name == c.name; });
    if (d == target_columns.end()) {
      push(table, "column", c.name, DiffChange::added, c.data_type);
      // A column the source's child only inherits comes with its parent's
      // addition; added to the child too, it would be the child's own.
      if (dialect_.flavor() == Flavor::postgres && c.inherited) continue;
      // The MySQL family gives each row a number's, a text's or bytes' own
      // default (0, '', an enum's first label), which no mode refuses; a
      // day's zero one a mode may.
      const bool own_default = dialect_.flavor() == Flavor::mysql && (is_number_type(c.data_type) ||
                                                                      is_text_type(c.data_type) ||
                                                                      is_binary_type(c.data_type));
      if (!c.nullable && !c.default_value && !c.identity && !c.generation_expression &&
          dialect_.flavor() != Flavor::postgres) {
        if (!own_default)
          diff_.row_checks.push_back(
              DiffRowCheck{table, c.name, DiffRowCheck::Need::no_rows, "", c.data_type});
      } else if (dialect_.flavor() == Flavor::postgres && !c.identity && !c.generation_expression) {
        // The rows take the default through the column's type, a domain's
        // constraints included; without one of the column's, the domain's
        // own (or NULL). The target's server judges it, as the script will
        // make the type. The column's collation refuses no value, and is no
        // part of a cast's type.
        DiffRowCheck check{table, c.name, DiffRowCheck::Need::added, c.default_value.value_or(""),
                           c.data_type};
        check.added_type = c.data_type.substr(0, c.data_type.rfind(" COLLATE "));
        check.not_null = !c.nullable;
        diff_.row_checks.push_back(std::move(check));
      }
      warn_reach_elsewhere(t, c.name, "presence", "its addition");
      SchemaChange add{SchemaChange::AddColumn{address, target_column(table, c)}};
      if (!s.key_roles.empty() && is_static_column(c)) {
        groups_.cql_static_additions.push_back(std::move(add));
      } else {
        groups_.additions.push_back(std::move(add));
      }
      if (c.identity_always) set_identity_kind(address, c.name, true);
      if (c.identity && identity_numbering(c)) {
        set_numbering(address, c, true);
        continue_numbering(address, c);
      }
      continue;
    }
    // A computed column is made from its expression; one computed otherwise
    // on the target, or not at all, cannot be altered into it.
    if (!same_computation(c, *d)) {
      push(table, "column", c.name, DiffChange::changed,
           fmt::format("computed {} → {}", computation_text(*d), computation_text(c)));
      warn("column", table, c.name, "generation", fmt::format(
          "{}: column {} is computed differently on the two sides; change it manually.", table, c.name));
      continue;
    }
    const bool computed = c.generation_expression.has_value();
    std::vector<std::string> parts;
    if (dialect_.flavor() == Flavor::postgres) {
      parts = compare_identity(c, *d, address);
    } else if (c.identity && d->identity && c.identity_always != d->identity_always) {
      parts.push_back(fmt::format("identity {} → {}", identity_kind_text(*d), identity_kind_text(c)));
      set_identity_kind(address, c.name, c.identity_always);
    } else if (c.identity != d->identity && s.key_roles.empty()) {
      parts.push_back(fmt::format("identity {} → {}", identity_kind_text(*d), identity_kind_text(c)));
      warn("column", table, c.name, "identity", fmt::format(
          "{}: column {} numbers itself on one side only; change it manually.", table, c.name));
    }
    if (!t.key_roles.empty() && is_static_column(c) != is_static_column(*d)) {
      push(table, "column", c.name, DiffChange::changed, is_static_column(c) ? "static" : "not static");
      warn("column", table, c.name, "static", fmt::format(
          "{}: column {} is static on one side only. CQL cannot make a column static or regular: "
          "drop it and add it again (its values are lost).",
          table, c.name));
    }
    if (dialect_.flavor() == Flavor::postgres && !computed) compare_drawn_sequence(table, c, *d, parts);
    const bool type_changed = normalize_sql_text(c.data_type) != normalize_sql_text(d->data_type);
    const bool null_changed = c.nullable != d->nullable;
    // A column becoming an identity column first loses the default it had.
    const bool becomes_identity =
        c.identity && !d->identity && d->default_value && dialect_.flavor() == Flavor::postgres;
    const bool default_changed =
        !computed && (c.identity ? becomes_identity
                                 : comparable_default(c, source_address_) !=
                                       comparable_default(*d, target_address_));
    if (!type_changed && !null_changed && !default_changed) {
      if (!parts.empty()) {
        push(table, "column", c.name, DiffChange::changed, fmt::format("{}", fmt::join(parts, ", ")));
      }
      continue;
    }
    if (type_changed) parts.push_back(fmt::format("type {} → {}", d->data_type, c.data_type));
    if (null_changed) parts.emplace_back(c.nullable ? "nullable" : "not null");
    if (default_changed) {
      parts.push_back(fmt::format("default {} → {}", d->default_value.value_or("none"),
                                  c.default_value.value_or("none")));
    }
    push(table, "column", c.name, DiffChange::changed, fmt::format("{}", fmt::join(parts, ", ")));
    SchemaChange::AlterColumn alter;
    alter.table = address;
    alter.column = c.name;
    const std::string retype_property =
        without_collation(c.data_type) == without_collation(d->data_type) ? "collation" : "type";
    if (type_changed && (held_by_views(t, c.name, retype_property) ||
                         held_by_partition_key(s, t, c.name, retype_property) ||
                         (computed && held_by_retyped_base(s, t, c.name, retype_property)))) {
      alter.data_type.reset();
      if (!null_changed && !default_changed) continue;
    }
    bool retyped_with_parents = false;
    if (type_changed) {
      // One the table only inherits changes with its parents' type, and the
      // server refuses it on the table itself.
      const auto kept_parent = [&](const ObjectRef& parent) {
        return same_address(parent.database, parent.schema, source_address_) &&
               target_lookup_ != nullptr && target_lookup_->contains(parent.name);
      };
      const bool parents_retype =
          dialect_.flavor() == Flavor::postgres && c.inherited && d->inherited &&
          !s.structure.inherits.empty() &&
          std::all_of(s.structure.inherits.begin(), s.structure.inherits.end(), kept_parent);
      if (!parents_retype) alter.data_type = c.data_type;
      retyped_columns_.insert(table + '\n' + c.name);
      retyped_with_parents = parents_retype;
    }
    if (type_changed && dialect_.flavor() == Flavor::postgres)
      check_retyped_rows(table, c, std::nullopt);
    if (null_changed) alter.nullable = c.nullable;
    if (null_changed && !c.nullable) check_rows(table, c.name, DiffRowCheck::Need::no_nulls);
    if (default_changed) {
      std::optional<std::string> drawn = sequence_default(table, c, true);
      alter.default_change = c.default_value && !c.identity
                                 ? DefaultChange{DefaultChange::Set{drawn.value_or(*c.default_value)}}
                                 : DefaultChange{DefaultChange::Drop{}};
    }
    if (retyped_with_parents && d->default_value && alter.default_change)
      drop_default_before_parents(t, address, c.name, alter);
    if (!alter.data_type && !alter.nullable && !alter.default_change) continue;
    if (alter.data_type) retype_elsewhere(t, c);
    if (dialect_.flavor() == Flavor::postgres && (null_changed || default_changed) &&
        (!children_of(table, false).empty() || !children_of(table, true).empty() ||
         !t.children_elsewhere.empty())) {
      // The parent's statement checks its own rows alone.
      for (DiffRowCheck& check : diff_.row_checks) {
        if (check.need == DiffRowCheck::Need::no_nulls && check.table == table && check.column == c.name) {
          check.only = true;
        }
      }
      const bool nullability = alter.nullable.has_value();
      const bool default_value = alter.default_change.has_value();
      alter_parent_column(s, t, *d, std::move(alter));
      name_kept_elsewhere(s, t, c, nullability, default_value);
      continue;
    }
    groups_.alterations.push_back(Alteration{SchemaChange{std::move(alter)}, &t.structure});
  }
  for (const StructureColumn& d : target_columns) {
    const bool in_source = std::any_of(s.structure.columns.begin(), s.structure.columns.end(),
                                       [&](const StructureColumn& x) { return x.name == d.name; });
    if (in_source) continue;
    push(table, "column", d.name, DiffChange::removed, d.data_type);
    if (cql_drop_in_the_way(t, d.name) || held_by_views(t, d.name, "presence") ||
        held_by_partition_key(s, t, d.name, "presence")) {
      continue;
    }
    dropped_columns_.insert(table + '\n' + d.name);
    // One the table only inherits goes with its parent's, and the server
    // refuses to drop it from the table alone.
    if (d.inherited && dialect_.flavor() == Flavor::postgres) continue;
    warn_reach_elsewhere(t, d.name, "presence", "its drop");
    groups_.drops.push_back(SchemaChange{SchemaChange::DropColumn{address, d.name}});
    // Its values go with it, as a dropped table's rows do; a computed
    // one holds none of its own.
    if (dialect_.flavor() == Flavor::postgres && !d.generated) {
      diff_.row_checks.push_back(DiffRowCheck{table, d.name, DiffRowCheck::Need::dropped_column});
    }
  }
  if (dialect_.flavor() == Flavor::postgres) {
    warn_column_order(s, t);
    keep_partitions(s, t);
    keep_children_elsewhere(s, t);
  }
}

// A partitioned table's nullability and default reach its partitions, down
// the tree, whatever they hold of their own (the server refuses ONLY for
// nullability there): each partition the script leaves otherwise than the
// source's takes the source's after its parent's statement, which reaches
// its own partitions in turn. A new partition is made with its parent's.
void Comparison::keep_partitions(const DiffTable& s, const DiffTable& t) {
  if (!s.structure.partition_key || s.structure.partition_key != t.structure.partition_key) return;
  for (const StructureColumn& c : s.structure.columns) {
    if (c.identity || c.generation_expression) continue;
    const auto d = std::find_if(t.structure.columns.begin(), t.structure.columns.end(),
                                [&](const StructureColumn& x) { return x.name == c.name; });
    const std::optional<std::string> wanted = comparable_default(c, source_address_);
    const bool added = d == t.structure.columns.end();
    Reached parent{c.nullable, wanted, added || d->nullable != c.nullable,
                   added || comparable_default(*d, target_address_) != wanted};
    keep_partitions_below(s, t, c.name, s.structure.partitions, &t.structure.partitions, parent);
  }
}

void Comparison::keep_partitions_below(const DiffTable& s, const DiffTable& t, const std::string& column,
                                       const std::vector<TableStructure::Partition>& source,
                                       const std::vector<TableStructure::Partition>* target,
                                       const Reached& parent) {
  const auto column_of = [&](const std::vector<StructureColumn>* columns) -> const StructureColumn* {
    if (columns == nullptr) return nullptr;
    const auto found = std::find_if(columns->begin(), columns->end(),
                                    [&](const StructureColumn& x) { return x.name == column; });
    return found == columns->end() ? nullptr : &*found;
  };
  const auto columns_in = [](const DiffTable& side, const std::string& name) -> const std::vector<StructureColumn>* {
    const auto found = side.partition_columns.find(name);
    return found == side.partition_columns.end() ? nullptr : &found->second;
  };
  for (const TableStructure::Partition& p : source) {
    const std::string& name = p.object.name;
    const StructureColumn* own = column_of(columns_in(s, name));
    if (own == nullptr || own->generated) continue;
    const auto kept = target == nullptr ? nullptr : [&]() -> const TableStructure::Partition* {
      const auto found = std::find_if(target->begin(), target->end(),
                                      [&](const TableStructure::Partition& q) { return q.object.name == name; });
      return found == target->end() ? nullptr : &*found;
    }();
    // A plain table of the target attached as the partition keeps its own.
    const DiffTable* attached =
        kept != nullptr || target_lookup_ == nullptr || !target_lookup_->contains(name) ? nullptr
                                                                                        : target_lookup_->at(name);
    const StructureColumn* had = kept != nullptr    ? column_of(columns_in(t, name))
                                 : attached != nullptr ? column_of(&attached->structure.columns)
                                                       : nullptr;
    if (had == nullptr && (kept != nullptr || attached != nullptr)) continue;
    // Neither kept nor attached, it is made with its parent's settings; one
    // divided again whose partitions were not read is not made, nor one
    // whose schema on the target cannot be told.
    const std::optional<ObjectRef> home = partition_home(p.object);
    if (had == nullptr && ((p.partitioned && !s.divided.contains(name)) || !home)) continue;
    Reached here = parent;
    if (had != nullptr) {
      if (!parent.nullability_forced) here.nullable = had->nullable;
      if (!parent.default_forced) here.default_value = comparable_default(*had, target_address_);
    } else {
      here.nullability_forced = true;
      here.default_forced = true;
    }
    const std::optional<std::string> wanted = comparable_default(*own, source_address_);
    // One living in another schema is changed there.
    const ObjectRef& lives = kept != nullptr ? kept->object : home ? *home : p.object;
    const bool elsewhere =
        attached == nullptr && !same_address(lives.database, lives.schema, target_address_);
    const std::string shown = elsewhere ? fmt::format("{}.{}", lives.schema.value_or(""), name) : name;
    SchemaChange::AlterColumn alter{elsewhere ? lives : table_address(target_address_, name), column, std::nullopt,
                                    std::nullopt, std::nullopt};
    if (here.nullable != own->nullable) {
      alter.nullable = own->nullable;
      if (had != nullptr && had->nullable != own->nullable) {
        push(shown, "column", column, DiffChange::changed, own->nullable ? "nullable" : "not null");
      }
      // A partition made by the script holds no rows yet.
      if (!own->nullable && had != nullptr) {
        check_rows(shown, column, DiffRowCheck::Need::no_nulls);
        if (elsewhere) diff_.row_checks.back().elsewhere = lives;
      }
      here.nullable = own->nullable;
      here.nullability_forced = true;
    }
    // A default of the partition's own the script leaves is set with the
    // objects beside the tables; one the parent's statement overwrote, or
    // a new partition's, is set here.
    if (here.default_forced && here.default_value != wanted) {
      const std::optional<std::string> drawn = sequence_default(name, *own);
      alter.default_change = own->default_value ? DefaultChange{DefaultChange::Set{drawn.value_or(*own->default_value)}}
                                                : DefaultChange{DefaultChange::Drop{}};
      here.default_value = wanted;
    }
    if (alter.nullable || alter.default_change) {
      groups_.alterations.push_back(Alteration{SchemaChange{std::move(alter)}, nullptr, false});
    }
    if (!p.partitioned) continue;
    const auto source_below = s.divided.find(name);
    if (source_below == s.divided.end()) continue;
    const auto target_below = t.divided.find(name);
    if (kept != nullptr) {
      // Divided otherwise, or on one side only, its partitions are named.
      if (!kept->partitioned || target_below == t.divided.end() ||
          target_below->second.partition_key != source_below->second.partition_key) {
        continue;
      }
      keep_partitions_below(s, t, column, source_below->second.partitions, &target_below->second.partitions, here);
    } else if (attached == nullptr) {
      keep_partitions_below(s, t, column, source_below->second.partitions, nullptr, here);
    }
  }
}

// A PostgreSQL change to a parent's column that the server carries to the
// children, named on each child of another schema it reaches: the
// comparison reads none of them, and the server may refuse it there.
void Comparison::warn_reach_elsewhere(const DiffTable& t, const std::string& column, std::string_view property,
                                      std::string_view change, std::string_view kind) {
  const std::string& table = t.structure.object.name;
  for (const ObjectRef& child : t.children_elsewhere) {
    const std::string name = fmt::format("{}.{}", child.schema.value_or(""), child.name);
    warn(std::string(kind), name, column, std::string(property), fmt::format(
        "{}: {} {} of {} inherits from it outside the compared schema, so {} reaches that table too; "
        "check it there.", table, kind, column, name, change));
  }
}

// A PostgreSQL parent's nullability or default the script changes on the
// parent alone (its child keeps its own), named on a child of another
// schema whose counterpart in the source cannot be told.
void Comparison::warn_kept_elsewhere(const ObjectRef& child, const std::string& table,
                                     const std::string& column, std::string_view property,
                                     std::string_view wanted) {
  const std::string name = fmt::format("{}.{}", child.schema.value_or(""), child.name);
  warn("column", name, column, std::string(property),
       fmt::format("{}: column {} of {} inherits from it outside the compared schema; the script "
                   "changes its {} ({}) on {} alone, so {} keeps its own: set it there as the "
                   "source's child has it.",
                   table, column, name, property, wanted, table, name));
}

// The source's child answering to the target's child `child` of another
// schema: the one of the same schema and name, where the sides are two
// databases told apart; none otherwise.
bool Comparison::has_counterpart(const DiffTable& s, const ObjectRef& child) const {
  return matching_schema(child.schema) &&
         std::any_of(
             s.children_elsewhere.begin(), s.children_elsewhere.end(),
             [&](const ObjectRef& x) { return x.schema == child.schema && x.name == child.name; });
}

// The parent's statement leaves its children their own nullability and
// default: each child of another schema without a counterpart in the
// source is named, as the comparison cannot tell what it should hold.
void Comparison::name_kept_elsewhere(const DiffTable& s, const DiffTable& t,
                                     const StructureColumn& c, bool nullability,
                                     bool default_value) {
  for (const ObjectRef& child : t.children_elsewhere) {
    if (has_counterpart(s, child)) continue;
    const std::string& table = t.structure.object.name;
    if (nullability) {
      warn_kept_elsewhere(child, table, c.name, "nullability",
                          c.nullable ? "nullable" : "NOT NULL");
    }
    if (default_value)
      warn_kept_elsewhere(child, table, c.name, "default", c.default_value.value_or("none"));
  }
}

// A child of another schema with a counterpart in the source takes that
// one's nullability and default of each column it shares with the parent,
// on itself alone, whether the parent's change reached them or not.
void Comparison::keep_children_elsewhere(const DiffTable& s, const DiffTable& t) {
  const auto columns_of = [](const DiffTable& side, const std::string& child) {
    const auto found = side.children_columns.find(child);
    return found == side.children_columns.end() ? nullptr : &found->second;
  };
  for (const ObjectRef& child : t.children_elsewhere) {
    if (!has_counterpart(s, child)) continue;
    const std::string name = fmt::format("{}.{}", child.schema.value_or(""), child.name);
    const std::vector<StructureColumn>* wanted = columns_of(s, name);
    const std::vector<StructureColumn>* held = columns_of(t, name);
    if (wanted == nullptr || held == nullptr) continue;
    for (const StructureColumn& own : *wanted) {
      const auto had = std::find_if(held->begin(), held->end(),
                                    [&](const StructureColumn& x) { return x.name == own.name; });
      if (had == held->end() || had->generated || own.generated) continue;
      SchemaChange::AlterColumn alter{child, own.name, std::nullopt, std::nullopt, std::nullopt};
      if (had->nullable != own.nullable) {
        alter.nullable = own.nullable;
        push(name, "column", own.name, DiffChange::changed, own.nullable ? "nullable" : "not null");
        if (!own.nullable) {
          check_rows(name, own.name, DiffRowCheck::Need::no_nulls);
          diff_.row_checks.back().only = true;
          diff_.row_checks.back().elsewhere = child;
        }
      }
      if (comparable_default(*had, target_address_) != comparable_default(own, source_address_)) {
        alter.default_change = own.default_value
                                   ? DefaultChange{DefaultChange::Set{*own.default_value}}
                                   : DefaultChange{DefaultChange::Drop{}};
        push(name, "column", own.name, DiffChange::changed,
             fmt::format("default {} → {}", had->default_value.value_or("none"),
                         own.default_value.value_or("none")));
      }
      if (alter.nullable || alter.default_change) {
        groups_.alterations.push_back(Alteration{SchemaChange{std::move(alter)}, nullptr, true});
      }
    }
  }
}

// The source's children of other schemas that the target's table (none
// for a new one) lacks, of that schema and name: the comparison reads
// none of them, so it cannot make them, and names each.
void Comparison::name_children_only_in_source(const DiffTable& s, const DiffTable* t) {
  const std::string& table = s.structure.object.name;
  for (const ObjectRef& child : s.children_elsewhere) {
    const auto alike = [&](const ObjectRef& x) {
      return x.schema == child.schema && x.name == child.name;
    };
    if (t != nullptr &&
        std::any_of(t->children_elsewhere.begin(), t->children_elsewhere.end(), alike)) {
      continue;
    }
    const std::string name = fmt::format("{}.{}", child.schema.value_or(""), child.name);
    warn("table", name, name, "presence",
         fmt::format("{}: table {} of another schema inherits from it in the source only; the "
                     "comparison does not read that schema, so the script makes no such child "
                     "of {}: create it manually.",
                     table, name, table));
  }
}

// The target's children of other schemas that the source's table lacks:
// the compared table reads their rows, and the script leaves them.
void Comparison::name_children_only_in_target(const DiffTable& s, const DiffTable& t) {
  const std::string& table = t.structure.object.name;
  for (const ObjectRef& child : t.children_elsewhere) {
    const auto alike = [&](const ObjectRef& x) { return x.schema == child.schema && x.name == child.name; };
    if (std::any_of(s.children_elsewhere.begin(), s.children_elsewhere.end(), alike)) continue;
    const std::string name = fmt::format("{}.{}", child.schema.value_or(""), child.name);
    warn("table", name, name, "presence",
         fmt::format("{}: table {} of another schema inherits from it in the target only, so {} reads its "
                     "rows there; the script leaves it: detach or drop it manually.",
                     table, name, table));
  }
}

// What the partitions and children of other schemas under a table hold of
// their own (checks, indexes, triggers) is not changed by the script,
// though the table's rows pass through it: each that differs from the
// target's relation of that name (none for a new table) is named.
void Comparison::compare_beside_objects(const DiffTable& s, const DiffTable* t) {
  using Object = DiffTable::BesideObject;
  static const std::vector<Object> none;
  const std::vector<Object>& theirs = t == nullptr ? none : t->beside_objects;
  // The target's relation of that name, which a warning names.
  const auto answering = [&](const std::string& relation) -> std::optional<ObjectRef> {
    if (t == nullptr) return std::nullopt;
    for (const Object& o : theirs) {
      if (o.relation.name == relation) return o.relation;
    }
    for (const ObjectRef& c : t->children_elsewhere) {
      if (c.name == relation) return c;
    }
    for (const DiffTable::PartitionOwner& p : t->partition_owners) {
      if (p.partition.name == relation) return p.partition;
    }
    return std::nullopt;
  };
  const auto same = [](const Object& a, const Object& b) {
    return a.relation.name == b.relation.name && a.kind == b.kind && a.name == b.name;
  };
  const auto named = [&](const Object& o, const ObjectRef& on, std::string_view property, const std::string& said) {
    const std::string relation = fmt::format("{}.{}", on.schema.value_or(""), on.name);
    const std::string_view what = o.kind == "constraint" ? "check" : std::string_view(o.kind);
    warn(o.kind, relation, o.name, std::string(property),
         fmt::format("{}: its own {} {} (under {}, outside the compared schema) {}.", relation, what, o.name,
                     s.structure.object.name, said));
  };
  for (const Object& o : s.beside_objects) {
    const auto found = std::find_if(theirs.begin(), theirs.end(), [&](const Object& x) { return same(o, x); });
    const std::optional<ObjectRef> on = answering(o.relation.name);
    if (found == theirs.end()) {
      named(o, on.value_or(o.relation), "presence",
            on ? "is only in the source; the script leaves it out, so make it manually"
               : "is not made with the table; make it manually");
    } else if (found->definition != o.definition) {
      named(o, found->relation, "definition",
            fmt::format("differs: {} in the source, {} in the target; the script leaves it, so change it manually",
                        o.definition, found->definition));
    }
  }
  for (const Object& o : theirs) {
    if (std::any_of(s.beside_objects.begin(), s.beside_objects.end(), [&](const Object& x) { return same(o, x); })) {
      continue;
    }
    named(o, o.relation, "presence", "is only in the target; the script leaves it, so drop it manually");
  }
}

// PostgreSQL: the target's schema answering to a schema of the source
// other than the compared one: the one spelt alike, where the two sides
// are databases told apart and the target holds it. Within one database
// it is the source's own, which the script must not touch.
std::optional<std::string> Comparison::matching_schema(
    const std::optional<std::string>& schema) const {
  if (!schema || schema == source_address_.schema || schema == target_address_.schema)
    return std::nullopt;
  if (source_address_.identity.empty() || target_address_.identity.empty() ||
      source_address_.identity == target_address_.identity) {
    return std::nullopt;
  }
  const std::vector<std::string>& held = target_address_.schemas;
  if (std::find(held.begin(), held.end(), *schema) == held.end()) return std::nullopt;
  return schema;
}

// Where the target's partition answering to the source's is made: in the
// target's schema for one of the compared schema, in the matching schema
// for one living elsewhere; none where that cannot be told.
std::optional<ObjectRef> Comparison::partition_home(const ObjectRef& partition) const {
  ObjectRef home = table_address(target_address_, partition.name);
  if (same_address(partition.database, partition.schema, source_address_)) return home;
  const std::optional<std::string> schema = matching_schema(partition.schema);
  if (!schema) return std::nullopt;
  home.schema = schema;
  return home;
}

// The target's table answering to a parent a new table inherits from: the
// target's own of its name for one of the compared schema; within one
// database the parent itself, which both sides share; across databases
// told apart the one of the matching schema. None where that cannot be
// told (a side unread, the target lacking the schema, or the schema being
// the target's compared one, whose tables answer to the source's own).
std::optional<ObjectRef> Comparison::parent_home(const ObjectRef& parent) const {
  if (same_address(parent.database, parent.schema, source_address_)) return partition_home(parent);
  if (!source_address_.identity.empty() && source_address_.identity == target_address_.identity &&
      parent.schema != target_address_.schema) {
    return parent;
  }
  std::optional<ObjectRef> home = partition_home(parent);
  if (home && lacks_table_elsewhere(*home)) return std::nullopt;
  return home;
}

// PostgreSQL: whether the target, across databases told apart, holds no
// table at `home` (a relation of another schema than its compared one)
// that a new table could inherit from; unread, it is taken to hold one.
bool Comparison::lacks_table_elsewhere(const ObjectRef& home) const {
  if (!target_address_.relations_read) return false;
  const auto found = target_address_.relations.find({home.schema.value_or(""), home.name});
  return found == target_address_.relations.end() || (found->second != "r" && found->second != "p");
}

bool Comparison::parents_told(const TableStructure& table) const {
  return std::all_of(table.inherits.begin(), table.inherits.end(),
                     [&](const ObjectRef& parent) { return parent_home(parent).has_value(); });
}

// PostgreSQL retypes through the cast the statement writes, which the
// target's values may refuse. Bounded text is assigned instead, which
// refuses a value longer than its length (trailing blanks aside).
void Comparison::check_retyped_rows(const std::string& table, const StructureColumn& c,
                                    const std::optional<ObjectRef>& elsewhere) {
  const std::string name = dialect_.quote_identifier(c.name);
  std::vector<DiffRowCheck> checks;
  if (const std::optional<std::size_t> length = bounded_text_length(c.data_type)) {
    checks.push_back(DiffRowCheck{
        table, c.name, DiffRowCheck::Need::fits,
        fmt::format("char_length(rtrim({}::text, ' ')) <= {}", name, *length), c.data_type});
  } else {
    checks.push_back(DiffRowCheck{table, c.name, DiffRowCheck::Need::casts,
                                  fmt::format("{}::{}", name, c.data_type), c.data_type});
    checks.push_back(DiffRowCheck{
        table, c.name, DiffRowCheck::Need::keeps,
        fmt::format("{0}::{1} IS NOT DISTINCT FROM {0}", name, c.data_type), c.data_type});
  }
  for (DiffRowCheck& check : checks) {
    check.elsewhere = elsewhere;
    diff_.row_checks.push_back(std::move(check));
  }
}

// A parent's type change reaches its children and partitions of other
// schemas, whose rows (and own defaults) the server converts as it does
// the parent's.
void Comparison::retype_elsewhere(const DiffTable& t, const StructureColumn& c) {
  warn_reach_elsewhere(t, c.name, "type", "its type change");
  // Another schema's foreign key onto the column is made again over its
  // new type, which its own column may not match; a column of another
  // schema of the table's row type makes the server refuse every retype.
  std::vector<std::string> keys;
  std::vector<std::string> typed;
  for (const DiffTable::HeldElsewhere& h : t.held_elsewhere) {
    if (h.what.starts_with("column ")) typed.push_back(h.what);
    if (h.index.empty()) continue;
    const auto index = std::find_if(t.structure.indexes.begin(), t.structure.indexes.end(),
                                    [&](const IndexInfo& i) { return i.name == h.index; });
    if (index != t.structure.indexes.end() &&
        std::find(index->columns.begin(), index->columns.end(), c.name) != index->columns.end()) {
      keys.push_back(h.what);
    }
  }
  const std::string& name = t.structure.object.name;
  if (!keys.empty()) {
    warn("column", name, c.name, "type",
         fmt::format("{}: {} of other schemas {} to column {}, which the script makes {}; the server makes "
                     "that key again over the new type and refuses it where the referring column's type "
                     "does not go with it, and the script changes nothing of other schemas: check them first.",
                     name, fmt::join(keys, ", "), keys.size() == 1 ? "refers" : "refer", c.name, c.data_type));
  }
  if (!typed.empty()) {
    warn("column", name, c.name, "type",
         fmt::format("{}: {} of other schemas {} of its row type, so PostgreSQL changes the type of none of "
                     "its columns and the script fails there: change {} first.",
                     name, fmt::join(typed, ", "), typed.size() == 1 ? "is" : "are",
                     typed.size() == 1 ? "it" : "them"));
  }
  for (const ObjectRef& child : t.children_elsewhere) {
    check_retyped_rows(fmt::format("{}.{}", child.schema.value_or(""), child.name), c, child);
  }
  for (const TableStructure::Partition& p : t.structure.partitions) {
    if (same_address(p.object.database, p.object.schema, target_address_)) continue;
    check_retyped_rows(fmt::format("{}.{}", p.object.schema.value_or(""), p.object.name), c,
                       p.object);
  }
  // The server reads each check of the tables below again over the new
  // type, and then their rows against it; the target's server tells.
  const std::string& table = t.structure.object.name;
  if (dialect_.flavor() == Flavor::postgres &&
      (!t.structure.partitions.empty() || !t.children_elsewhere.empty() ||
       !children_of(table, false).empty())) {
    diff_.row_checks.push_back(DiffRowCheck{
        table, c.name, DiffRowCheck::Need::checked,
        fmt::format("{}::{}", dialect_.quote_identifier(c.name), c.data_type), c.data_type});
  }
}

// PostgreSQL: the target's rows of a table as its retypes leave them,
// where the script changes the type of any of its columns (a FROM item),
// so what is made after them is proved over the values they get; "" where
// it changes none.
std::string Comparison::retyped_rows(const DiffTable& s, const DiffTable& t,
                                     const ObjectRef& address) const {
  if (dialect_.flavor() != Flavor::postgres) return "";
  const std::string& table = s.structure.object.name;
  std::vector<std::string> columns;
  bool retyped = false;
  for (const StructureColumn& c : t.structure.columns) {
    const std::string name = dialect_.quote_identifier(c.name);
    const auto mine = std::find_if(s.structure.columns.begin(), s.structure.columns.end(),
                                   [&](const StructureColumn& x) { return x.name == c.name; });
    if (mine == s.structure.columns.end() || !retyped_columns_.contains(table + '\n' + c.name)) {
      columns.push_back(name);
      continue;
    }
    columns.push_back(fmt::format("{0}::{1} AS {0}", name, mine->data_type));
    retyped = true;
  }
  if (!retyped) return "";
  return fmt::format("(SELECT {} FROM {}) cv_row", fmt::join(columns, ", "),
                     dialect_.table_reference(address));
}

// PostgreSQL: the tables of one side that inherit from `table` (not as
// its partitions), by name.
std::vector<const DiffTable*> Comparison::children_of(const std::string& table, bool source) const {
  const TableLookup* lookup = source ? source_lookup_ : target_lookup_;
  const DiffAddress& side = source ? source_address_ : target_address_;
  std::vector<const DiffTable*> out;
  if (lookup == nullptr) return out;
  for (const auto& [name, held] : *lookup) {
    const auto& parents = held->structure.inherits;
    if (std::any_of(parents.begin(), parents.end(), [&](const ObjectRef& parent) {
          return parent.name == table && same_address(parent.database, parent.schema, side);
        })) {
      out.push_back(held);
    }
  }
  std::sort(out.begin(), out.end(), [](const DiffTable* a, const DiffTable* b) {
    return a->structure.object.name < b->structure.object.name;
  });
  return out;
}

// The server casts a table's own default with the column as its parents'
// retype reaches it, and refuses where no cast takes the old default to
// the new type: it goes before, on the table alone, and the source's is
// set after. Where children follow the table's own statement, it drops
// the default again for them.
void Comparison::drop_default_before_parents(const DiffTable& t, const ObjectRef& address,
                                             const std::string& column,
                                             SchemaChange::AlterColumn& alter) {
  const std::string& table = t.structure.object.name;
  SchemaChange::AlterColumn drop{address, column, std::nullopt, std::nullopt,
                                 DefaultChange{DefaultChange::Drop{}}};
  groups_.inherited_default_drops.push_back(
      Alteration{SchemaChange{std::move(drop)}, nullptr, true});
  const bool dropped = alter.default_change &&
                       std::holds_alternative<DefaultChange::Drop>(alter.default_change->change);
  if (dropped && children_of(table, false).empty() && children_of(table, true).empty() &&
      t.children_elsewhere.empty()) {
    alter.default_change.reset();
  }
}

// A parent's default and nullability are its own, as its children's are
// compared on their own: set ONLY on it, where the server recursing would
// overwrite the children's. The type changes down the tree, as the server
// demands.
void Comparison::alter_parent_column(const DiffTable& s, const DiffTable& t,
                                     const StructureColumn& d, SchemaChange::AlterColumn alter) {
  SchemaChange::AlterColumn own{alter.table, alter.column, std::nullopt, alter.nullable,
                                std::move(alter.default_change)};
  alter.nullable.reset();
  alter.default_change.reset();
  // The server casts the old default to the new type, which it may refuse.
  if (alter.data_type && own.default_change && d.default_value) {
    SchemaChange::AlterColumn drop{alter.table, alter.column, std::nullopt, std::nullopt,
                                   DefaultChange{DefaultChange::Drop{}}};
    groups_.alterations.push_back(Alteration{SchemaChange{std::move(drop)}, &t.structure, true});
  }
  if (alter.data_type)
    groups_.alterations.push_back(Alteration{SchemaChange{std::move(alter)}, &t.structure});
  const bool nullability = own.nullable.has_value();
  const bool default_value = own.default_change.has_value();
  groups_.alterations.push_back(Alteration{SchemaChange{std::move(own)}, &t.structure, true});
  const auto c = std::find_if(s.structure.columns.begin(), s.structure.columns.end(),
                              [&](const StructureColumn& x) { return x.name == d.name; });
  if (c != s.structure.columns.end())
    keep_below(s.structure.object.name, *c, nullability, default_value);
}

// Below a parent changed ONLY, the children only the source has were made
// (before the alterations) with the target parent's settings of the
// column: they take the source's own, and so do theirs.
void Comparison::keep_below(const std::string& table, const StructureColumn& c, bool nullability,
                            bool default_value) {
  for (const DiffTable* child : children_of(table, true)) {
    const std::string& name = child->structure.object.name;
    if (target_lookup_ != nullptr && target_lookup_->contains(name)) continue;
    const auto column =
        std::find_if(child->structure.columns.begin(), child->structure.columns.end(),
                     [&](const StructureColumn& x) { return x.name == c.name; });
    if (column == child->structure.columns.end()) continue;
    SchemaChange::AlterColumn own{table_address(target_address_, name), c.name, std::nullopt,
                                  std::nullopt, std::nullopt};
    if (nullability) own.nullable = column->nullable;
    if (default_value) {
      const std::optional<std::string> drawn = sequence_default(name, *column);
      own.default_change =
          column->default_value && !column->identity
              ? DefaultChange{DefaultChange::Set{drawn.value_or(*column->default_value)}}
              : DefaultChange{DefaultChange::Drop{}};
    }
    groups_.alterations.push_back(Alteration{SchemaChange{std::move(own)}, nullptr, true});
    keep_below(name, *column, nullability, default_value);
  }
}

// PostgreSQL adds a column after the others and cannot move one, so the
// order the script leaves (kept columns as the target has them, then the
// added ones) may still differ from the source's.
void Comparison::warn_column_order(const DiffTable& s, const DiffTable& t) {
  const auto has = [](const std::vector<StructureColumn>& columns, const std::string& name) {
    return std::any_of(columns.begin(), columns.end(), [&](const StructureColumn& x) { return x.name == name; });
  };
  std::vector<std::string> wanted;
  std::vector<std::string> left;
  for (const StructureColumn& c : s.structure.columns) wanted.push_back(c.name);
  for (const StructureColumn& d : t.structure.columns) {
    if (has(s.structure.columns, d.name)) left.push_back(d.name);
  }
  // The script adds a computed column after the others, once the
  // columns it is computed from are as the alterations leave them.
  for (const bool computed : {false, true}) {
    for (const StructureColumn& c : s.structure.columns) {
      if (!has(t.structure.columns, c.name) && c.generation_expression.has_value() == computed) left.push_back(c.name);
    }
  }
  if (wanted == left) return;
  warn("table", s.structure.object.name, s.structure.object.name, "order", fmt::format(
      "{}: the column order differs (source: {}; target after the script: {}); PostgreSQL cannot move a "
      "column: recreate the table to change the order.",
      s.structure.object.name, fmt::join(wanted, ", "), fmt::join(left, ", ")));
}

void Comparison::compare_constraints(const DiffTable& s, const DiffTable& t,
                                     const ObjectRef& address) {
  const std::string& table = s.structure.object.name;
  std::vector<ConstraintEntry> source_entries;
  for (const ConstraintInfo& c : s.structure.constraints) {
    auto entry = constraint_signature(s.structure, c.name, address, source_address_, target_address_);
    if (entry) {
      source_entries.push_back({c.name, std::move(entry->signature), std::move(entry->detail), std::move(entry->change)});
    }
  }
  std::vector<ConstraintEntry> target_entries;
  for (const ConstraintInfo& c : t.structure.constraints) {
    auto entry = constraint_signature(t.structure, c.name, address, target_address_, target_address_);
    if (entry) {
      target_entries.push_back({c.name, std::move(entry->signature), std::move(entry->detail), std::move(entry->change)});
    }
  }
  auto find_entry = [](const std::vector<ConstraintEntry>& entries, const std::string& name) {
    return std::find_if(entries.begin(), entries.end(),
                        [&](const ConstraintEntry& e) { return e.name == name; });
  };
  for (const ConstraintEntry& entry : source_entries) {
    const auto found = find_entry(target_entries, entry.name);
    if (found != target_entries.end() && found->signature == entry.signature) continue;
    const bool changed = found != target_entries.end();
    push(table, "constraint", entry.name, changed ? DiffChange::changed : DiffChange::added,
         entry.detail);
    if (changed) {
      // Before the table's columns go: a column's drop takes the
      // constraints over it, which would then be missing.
      const auto column_drop = std::find_if(groups_.drops.begin(), groups_.drops.end(), [&](const SchemaChange& c) {
        const auto* drop = std::get_if<SchemaChange::DropColumn>(&c.change);
        return drop != nullptr && drop->table == address;
      });
      groups_.drops.insert(column_drop, SchemaChange{SchemaChange::DropConstraint{
          address, entry.name, constraint_kind_of(s.structure, entry.name)}});
      dropped_keys_.insert(table + '\n' + entry.name);
    }
    // A check is proved over the rows as it is added, unless NOT VALID.
    const auto* check = std::get_if<SchemaChange::AddCheck>(&entry.change.change.change);
    if (check != nullptr && entry.change.suffix.find("NO INHERIT") == std::string::npos) {
      warn_reach_elsewhere(t, entry.name, "presence", "its addition", "constraint");
    }
    if (check != nullptr && entry.change.suffix.find("NOT VALID") == std::string::npos) {
      check_rows(table, entry.name, DiffRowCheck::Need::satisfied, check->expression);
      diff_.row_checks.back().over = retyped_rows(s, t, address);
    }
    // A unique key is proved over the rows too: NULLs repeat freely unless
    // NULLS NOT DISTINCT.
    if (const auto* unique = std::get_if<SchemaChange::AddUnique>(&entry.change.change.change)) {
      std::vector<std::string> parts;
      std::vector<std::string> present;
      for (const std::string& c : unique->columns) {
        parts.push_back(dialect_.quote_identifier(c));
        present.push_back(parts.back() + " IS NOT NULL");
      }
      const bool nulls_alike = entry.change.inner.find("NULLS NOT DISTINCT") != std::string::npos;
      diff_.row_checks.push_back(DiffRowCheck{table, entry.name, DiffRowCheck::Need::unique,
                                              fmt::format("{}", fmt::join(parts, ", ")),
                                              nulls_alike ? "TRUE" : fmt::format("{}", fmt::join(present, " AND "))});
    }
    // So is a foreign key: each row, unless a part of it is NULL, finds its
    // row in the table referred to.
    const auto* fk = std::get_if<SchemaChange::AddForeignKey>(&entry.change.change.change);
    if (fk != nullptr && entry.change.suffix.find("NOT VALID") == std::string::npos &&
        fk->columns.size() == fk->target_columns.size()) {
      const std::string own = dialect_.table_reference(fk->table);
      std::vector<std::string> nulls;
      std::vector<std::string> matches;
      for (std::size_t i = 0; i < fk->columns.size(); ++i) {
        const std::string column = own + "." + dialect_.quote_identifier(fk->columns[i]);
        nulls.push_back(column + " IS NULL");
        matches.push_back(fmt::format("cv_ref.{} = {}", dialect_.quote_identifier(fk->target_columns[i]), column));
      }
      // MATCH FULL lets a row off only where all its parts are NULL.
      const bool full = entry.change.suffix.find("MATCH FULL") != std::string::npos ||
                        entry.detail.find("MATCH FULL") != std::string::npos;
      diff_.row_checks.push_back(DiffRowCheck{
          table, entry.name, DiffRowCheck::Need::references,
          fmt::format("({}) OR EXISTS (SELECT 1 FROM {} cv_ref WHERE {})",
                      fmt::join(nulls, full ? " AND " : " OR "),
                      dialect_.table_reference(fk->target), fmt::join(matches, " AND ")),
          // One of another schema is told from the schema's own of its name.
          same_address(fk->target.database, fk->target.schema, target_address_)
              ? fk->target.name
              : fmt::format("{}.{}", fk->target.schema.value_or(fk->target.database),
                            fk->target.name)});
    }
    groups_.key_additions.push_back(entry.change);
  }
  for (const ConstraintEntry& entry : target_entries) {
    if (find_entry(source_entries, entry.name) != source_entries.end()) continue;
    push(table, "constraint", entry.name, DiffChange::removed, entry.detail);
    if (constraint_kind_of(t.structure, entry.name) == ConstraintKind::check) {
      warn_reach_elsewhere(t, entry.name, "presence", "its drop", "constraint");
    }
    groups_.dependent_drops.push_back(SchemaChange{SchemaChange::DropConstraint{
        address, entry.name, constraint_kind_of(t.structure, entry.name)}});
    dropped_keys_.insert(table + '\n' + entry.name);
  }
}

// A PostgreSQL primary key on other columns, or on one side only, is
// moved: the target's goes with the drops, once the foreign keys on it
// stand aside, and the source's comes with the keys, over rows that must
// not repeat its values.
// A PostgreSQL primary key on the same columns under another name takes
// the source's name, once the keys are there.
void Comparison::rename_primary_key(const ObjectRef& address, const std::string& from, const std::string& to) {
  KeyAddition rename{SchemaChange{SchemaChange::AddCheck{address, to, ""}}};
  rename.statement = fmt::format("ALTER TABLE {} RENAME CONSTRAINT {} TO {}", dialect_.table_reference(address),
                                 dialect_.quote_identifier(from), dialect_.quote_identifier(to));
  groups_.key_additions.push_back(std::move(rename));
}

void Comparison::move_primary_key(const DiffTable& s, const DiffTable& t) {
  const std::string& table = s.structure.object.name;
  const ObjectRef address = table_address(target_address_, table);
  const IndexInfo* wanted = first_primary_index(s.structure);
  const IndexInfo* present = first_primary_index(t.structure);
  if (wanted == nullptr && present == nullptr) return;
  push(table, "primary key", wanted != nullptr ? wanted->name : present->name,
       wanted == nullptr    ? DiffChange::removed
       : present == nullptr ? DiffChange::added
                            : DiffChange::changed,
       fmt::format("{} → {}", present != nullptr ? pg_key_text(t.structure, *present) : "none",
                   wanted != nullptr ? pg_key_text(s.structure, *wanted) : "none"));
  if (present != nullptr) {
    groups_.drops.push_back(
        SchemaChange{SchemaChange::DropConstraint{address, present->name, ConstraintKind::primary_key}});
    dropped_keys_.insert(table + '\n' + present->name);
  }
  if (wanted == nullptr) return;
  std::vector<std::string> parts;
  std::vector<std::string> filled;
  const std::optional<KeyTail> tail = primary_key_tail(s.structure, *wanted);
  for (const std::string& c : keyed_columns(*wanted, tail)) {
    parts.push_back(dialect_.quote_identifier(c));
    filled.push_back(parts.back() + " IS NOT NULL");
  }
  diff_.row_checks.push_back(DiffRowCheck{table, wanted->name, DiffRowCheck::Need::unique,
                                          fmt::format("{}", fmt::join(parts, ", ")),
                                          fmt::format("{}", fmt::join(filled, " AND "))});
  KeyAddition add{SchemaChange{SchemaChange::AddCheck{address, wanted->name, ""}}};
  add.statement = fmt::format("ALTER TABLE {} ADD CONSTRAINT {} PRIMARY KEY ({})", dialect_.table_reference(address),
                              dialect_.quote_identifier(wanted->name), fmt::join(parts, ", "));
  if (tail && !tail->text.empty()) *add.statement += " " + tail->text;
  groups_.key_additions.push_back(std::move(add));
}

// PostgreSQL: a foreign key both sides have alike, on columns the script
// retypes or on a key of its table the script drops, stands aside while
// they change: dropped before and added again after the keys.
void Comparison::rebind_foreign_keys() {
  const auto target_table = [&](const std::string& name) -> const TableStructure* {
    for (const auto& [s, t] : kept_tables_) {
      if (t->structure.object.name == name) return &t->structure;
    }
    return nullptr;
  };
  for (const auto& [s, t] : kept_tables_) {
    const std::string& table = t->structure.object.name;
    const ObjectRef address = table_address(target_address_, table);
    for (const ForeignKeyInfo& f : t->structure.foreign_keys) {
      const auto wanted = constraint_signature(s->structure, f.name, address, source_address_, target_address_);
      const auto present = constraint_signature(t->structure, f.name, address, target_address_, target_address_);
      if (!wanted || !present || wanted->signature != present->signature) continue;
      const bool own_schema = same_address(f.target.database, f.target.schema, target_address_);
      const auto retyped = [&](const std::string& on, const std::vector<std::string>& columns) {
        return std::any_of(columns.begin(), columns.end(),
                           [&](const std::string& c) { return retyped_columns_.contains(on + '\n' + c); });
      };
      bool aside = retyped(table, f.columns) || (own_schema && retyped(f.target.name, f.target_columns));
      if (const TableStructure* referenced = own_schema ? target_table(f.target.name) : nullptr) {
        const std::set<std::string> wanted_columns(f.target_columns.begin(), f.target_columns.end());
        for (const IndexInfo& i : referenced->indexes) {
          // The key leads with the columns referred to; those it only
          // carries (INCLUDE) follow, and retyping one rebuilds it too.
          const std::size_t keyed = std::min(wanted_columns.size(), i.columns.size());
          const bool the_key = (i.unique || i.primary) &&
                               std::set<std::string>(i.columns.begin(), i.columns.begin() +
                                                                            static_cast<std::ptrdiff_t>(keyed)) ==
                                   wanted_columns;
          if (the_key && (dropped_keys_.contains(f.target.name + '\n' + i.name) || retyped(f.target.name, i.columns))) {
            aside = true;
          }
        }
      }
      if (!aside) continue;
      groups_.dependent_drops.push_back(
          SchemaChange{SchemaChange::DropConstraint{address, f.name, ConstraintKind::foreign_key}});
      groups_.key_additions.push_back(wanted->change);
    }
  }
}

void Comparison::compare_indexes(const DiffTable& s, const DiffTable& t, const ObjectRef& address) {
  const std::string& table = s.structure.object.name;
  const std::vector<const IndexInfo*> source_indexes = comparable_indexes(s.structure);
  const std::vector<const IndexInfo*> target_indexes = comparable_indexes(t.structure);
  auto find_index = [](const std::vector<const IndexInfo*>& indexes, const std::string& name) {
    return std::find_if(indexes.begin(), indexes.end(),
                        [&](const IndexInfo* i) { return i->name == name; });
  };
  for (const IndexInfo* i : source_indexes) {
    const auto found = find_index(target_indexes, i->name);
    const IndexInfo* j = found == target_indexes.end() ? nullptr : *found;
    if (j != nullptr && same_index(s, *i, t, *j)) continue;
    if (i->columns.empty() && !made_from_definition(s.structure, *i)) {
      warn("index", table, i->name, "definition",
           fmt::format("{}: expression index {} must be compared manually.", table, i->name));
      continue;
    }
    push(table, "index", i->name, j == nullptr ? DiffChange::added : DiffChange::changed,
         index_detail(s.structure, *i));
    if (j != nullptr) {
      groups_.dependent_drops.push_back(SchemaChange{SchemaChange::DropIndex{address, i->name}});
      dropped_keys_.insert(table + '\n' + i->name);
    }
    add_index(s, *i, address);
  }
  for (const IndexInfo* j : target_indexes) {
    if (find_index(source_indexes, j->name) != source_indexes.end()) continue;
    push(table, "index", j->name, DiffChange::removed, index_detail(t.structure, *j));
    groups_.dependent_drops.push_back(SchemaChange{SchemaChange::DropIndex{address, j->name}});
    dropped_keys_.insert(table + '\n' + j->name);
  }
}

// A PostgreSQL index, expressions included, is compared and made whole
// from its definition.
bool Comparison::made_from_definition(const TableStructure& s, const IndexInfo& i) const {
  return dialect_.flavor() == Flavor::postgres && sql_index_form(dialect_, s, i).has_value();
}

// An index in a detail: its columns, or on PostgreSQL, where it is more than
// a plain index of them, its form (kind, method, keys, INCLUDE, WHERE).
std::string Comparison::index_detail(const TableStructure& s, const IndexInfo& i) const {
  if (dialect_.flavor() == Flavor::postgres) {
    if (const auto form = sql_index_form(dialect_, s, i); form && !plain_index_form(dialect_, i, *form)) {
      return fmt::format("{}{}", form->head.empty() ? "" : form->head + " ", sql_text::trim_spaces(form->tail));
    }
  }
  return fmt::format("({})", fmt::join(i.columns, ", "));
}

// A CQL index is compared and created as its definition gives it, so a
// collection index (KEYS, VALUES, ENTRIES, FULL) or a custom one keeps its
// form; any other index by its columns and unique flag.
bool Comparison::same_index(const DiffTable& s, const IndexInfo& i, const DiffTable& t,
                            const IndexInfo& j) const {
  if (!s.key_roles.empty() && !t.key_roles.empty()) {
    const auto source_form = cql_index_form(dialect_, s.structure, i);
    const auto target_form = cql_index_form(dialect_, t.structure, j);
    if (source_form && target_form) return source_form == target_form;
  }
  const auto source_form = sql_index_form(dialect_, s.structure, i);
  const auto target_form = sql_index_form(dialect_, t.structure, j);
  if (source_form && target_form && !(*source_form == *target_form)) return false;
  return j.unique == i.unique && j.columns == i.columns;
}

void Comparison::add_index(const DiffTable& s, const IndexInfo& i, const ObjectRef& address) {
  // A unique index is proved over the rows as it is made.
  if (const auto form = sql_index_form(dialect_, s.structure, i);
      form && i.unique && !i.primary && dialect_.flavor() == Flavor::postgres) {
    if (auto rows = unique_index_rows(form->tail)) {
      DiffRowCheck check{s.structure.object.name, i.name, DiffRowCheck::Need::unique,
                         std::move(rows->first), std::move(rows->second)};
      check.of_index = true;
      diff_.row_checks.push_back(std::move(check));
    }
  }
  if (!s.key_roles.empty()) {
    // A ScyllaDB local index keeps its target as a JSON object of key parts.
    if (!i.columns.empty() && i.columns.front().starts_with('{')) {
      warn("index", s.structure.object.name, i.name, "definition",
           fmt::format("{}: index {} must be created manually.", s.structure.object.name, i.name));
      return;
    }
    if (const auto form = cql_index_form(dialect_, s.structure, i)) {
      groups_.cql_index_scripts.push_back(fmt::format(
          "CREATE {}INDEX {} ON {} {}", form->custom ? "CUSTOM " : "",
          dialect_.quote_identifier(i.name), dialect_.table_reference(address), form->rest));
      return;
    }
  }
  // A partial index, descending keys, included columns or another method
  // make another index than the plain one: it is made as defined.
  if (const auto form = sql_index_form(dialect_, s.structure, i);
      form && !plain_index_form(dialect_, i, *form)) {
    groups_.index_scripts.push_back(fmt::format(
        "CREATE {}INDEX {} ON {}{}", form->head.empty() ? "" : form->head + " ",
        dialect_.quote_identifier(i.name), dialect_.table_reference(address), form->tail));
    return;
  }
  groups_.key_additions.push_back(create_index(address, i));
}

// PostgreSQL refuses to change the type of, or drop, a column of a table
// that views are built on; the change is left to the user while they stay.
std::vector<std::string> Comparison::views_holding(const DiffTable& t, const std::string& column) const {
  const auto found = t.column_views.find(column);
  if (dialect_.flavor() != Flavor::postgres || found == t.column_views.end()) return {};
  std::vector<std::string> views;
  for (const std::string& v : found->second) {
    if (!v.starts_with("view ") || !released_views_.contains(v.substr(5))) views.push_back(v);
  }
  return views;
}

// A PostgreSQL column in the target's partition key, where the sides are
// divided otherwise: the script leaves the partitioning to the user, and
// PostgreSQL neither retypes nor drops such a column, so it stays too.
bool Comparison::held_by_partition_key(const DiffTable& s, const DiffTable& t, const std::string& column,
                                       const std::string& property) {
  const std::optional<std::string>& key = t.structure.partition_key;
  if (dialect_.flavor() != Flavor::postgres || !key || s.structure.partition_key == key) return false;
  bool named = false;
  for (std::size_t i = 0; i < key->size() && !named;) {
    const char c = (*key)[i];
    std::string word;
    if (c == '"') {
      std::size_t end = i + 1;
      while (end < key->size()) {
        if ((*key)[end] == '"' && end + 1 < key->size() && (*key)[end + 1] == '"') {
          word += '"';
          end += 2;
        } else if ((*key)[end] == '"') {
          ++end;
          break;
        } else {
          word += (*key)[end++];
        }
      }
      i = end;
    } else if (c == '_' || std::isalnum(static_cast<unsigned char>(c)) != 0 || static_cast<unsigned char>(c) >= 0x80) {
      while (i < key->size() && ((*key)[i] == '_' || (*key)[i] == '$' ||
                                 std::isalnum(static_cast<unsigned char>((*key)[i])) != 0 ||
                                 static_cast<unsigned char>((*key)[i]) >= 0x80)) {
        word += (*key)[i++];
      }
    } else {
      ++i;
      continue;
    }
    named = word == column;
  }
  if (!named) return false;
  warn("column", t.structure.object.name, column, property, fmt::format(
      "{}: column {} is in the target's partition key, which the script leaves as it is, so it cannot {} it; "
      "change it with the partitioning.",
      t.structure.object.name, column, property == "presence" ? "drop" : "change"));
  return true;
}

bool Comparison::held_by_views(const DiffTable& t, const std::string& column, const std::string& property) {
  const std::vector<std::string> views = views_holding(t, column);
  if (views.empty()) return false;
  const bool one = views.size() == 1;
  warn("column", t.structure.object.name, column, property,
       fmt::format("{}: {} {} column {}, and PostgreSQL cannot {} under {}: drop {}, change the "
                   "column, and create {} again.",
                   t.structure.object.name, fmt::join(views, ", "), one ? "uses" : "use", column,
                   property == "presence"    ? "drop it"
                   : property == "collation" ? "change its collation"
                                             : "change its type",
                   one ? "it" : "them", one ? "it" : "them", one ? "it" : "them"));
  return true;
}

// PostgreSQL retypes a generated column by casting its expression over
// the columns it reads as they stand, and refuses to retype those while it
// is there: one computed from a column whose type changes keeps its own.
bool Comparison::held_by_retyped_base(const DiffTable& s, const DiffTable& t,
                                      const std::string& column, const std::string& property) {
  const std::string user = "generated column " + column;
  std::vector<std::string> bases;
  for (const auto& [base, users] : t.column_views) {
    if (std::find(users.begin(), users.end(), user) == users.end()) continue;
    const auto find = [&](const TableStructure& side) {
      return std::find_if(side.columns.begin(), side.columns.end(),
                          [&](const StructureColumn& x) { return x.name == base; });
    };
    const auto was = find(t.structure);
    const auto wanted = find(s.structure);
    if (was != t.structure.columns.end() && wanted != s.structure.columns.end() &&
        normalize_sql_text(was->data_type) != normalize_sql_text(wanted->data_type)) {
      bases.push_back(base);
    }
  }
  if (bases.empty()) return false;
  const std::string& table = t.structure.object.name;
  warn("column", table, column, property,
       fmt::format("{}: generated column {} is computed from {} {}, whose type cannot change while "
                   "it stands, so it keeps its own type too: drop it, change {}, and add it again.",
                   table, column, bases.size() == 1 ? "column" : "columns", fmt::join(bases, ", "),
                   bases.size() == 1 ? "that column" : "those columns"));
  return true;
}

// Cassandra refuses to drop a column of a table that materialized views
// are built on; the drop is left to the user while such views stay.
bool Comparison::cql_drop_in_the_way(const DiffTable& t, const std::string& column) {
  const auto kept = kept_views_.find(t.structure.object.name);
  if (t.key_roles.empty() || kept == kept_views_.end()) return false;
  warn("column", t.structure.object.name, column, "presence", fmt::format(
      "{}: CQL cannot drop column {} while materialized views are built on the table ({}): drop "
      "the views, drop the column, and create the views again.",
      t.structure.object.name, column, fmt::join(kept->second, ", ")));
  return true;
}

// Views hold no rows of their own, so a changed one is dropped and created
// again from its source definition; their statements frame the script, as
// a view stands in the way of its table's drops and needs its columns.
void Comparison::plan_cql_views(std::span<const DiffTable> source,
                                std::span<const DiffTable> target) {
  const std::vector<const DiffTable*> source_views =
      objects_of_kind(source, ObjectKind::materialized_view);
  const std::vector<const DiffTable*> target_views =
      objects_of_kind(target, ObjectKind::materialized_view);
  const TableLookup target_lookup = tables_by_name(target_views);
  const TableLookup source_lookup = tables_by_name(source_views);
  const auto drop = [&](const std::string& name) {
    groups_.cql_view_drops.push_back(fmt::format(
        "DROP MATERIALIZED VIEW {}", dialect_.table_reference(table_address(target_address_, name))));
  };
  for (const DiffTable* v : source_views) {
    const std::string& name = v->structure.object.name;
    const std::size_t count = v->structure.columns.size();
    const std::string detail = fmt::format("{} column{}", count, count == 1 ? "" : "s");
    const std::string wanted =
        cql_requalified(dialect_, v->definition, source_address_.database, target_address_.database);
    const auto found = target_lookup.find(name);
    if (found != target_lookup.end()) {
      const DiffTable& t = *found->second;
      const std::string present = cql_requalified(dialect_, t.definition, target_address_.database,
                                                  target_address_.database);
      if (normalize_sql_text(wanted) == normalize_sql_text(present)) {
        kept_views_[t.base_table].push_back(name);
        continue;
      }
      cql_items_.push_back({v->base_table, "materialized view", name, DiffChange::changed, detail});
      drop(name);
    } else {
      cql_items_.push_back({v->base_table, "materialized view", name, DiffChange::added, detail});
    }
    if (wanted.empty()) {
      warn("view", "", name, "definition",
           fmt::format("{}: materialized view {} must be created manually.", v->base_table, name));
    } else {
      groups_.cql_view_creations.push_back(wanted);
    }
  }
  for (const DiffTable* t : target_views) {
    const std::string& name = t->structure.object.name;
    if (source_lookup.contains(name)) continue;
    cql_items_.push_back({t->base_table, "materialized view", name, DiffChange::removed, ""});
    drop(name);
  }
}

// Tables only the target has are dropped referencing tables first: a table
// that another dropped table's foreign key points at goes after it, so the
// engine never refuses a drop for a key that is about to go anyway. A cycle
// of keys keeps the target's order.
// PostgreSQL refuses to drop a table that another schema's foreign key or
// view stands on, and the script changes nothing of other schemas: the
// table stays, with what the dump shows of it.
void Comparison::keep_held_elsewhere(const DiffTable& t) {
  const std::string& name = t.structure.object.name;
  std::vector<std::string> holders;
  for (const DiffTable::HeldElsewhere& h : t.held_elsewhere) holders.push_back(h.what);
  warn("table", name, name, "presence",
       fmt::format("{}: the target's table {} is needed by {} of other schemas, so the script "
                   "cannot drop it and leaves it; "
                   "drop those first, then compare again.",
                   name, name, fmt::join(holders, ", ")));
  std::unordered_set<std::string> named;
  for (const ConstraintInfo& c : t.structure.constraints) {
    if (!named.insert(c.name).second) continue;
    warn("constraint", name, c.name, "presence",
         fmt::format("{}: constraint {} stays with the table the script leaves.", name, c.name));
  }
  for (const IndexInfo& i : t.structure.indexes) {
    if (!named.insert(i.name).second) continue;
    warn("index", name, i.name, "presence",
         fmt::format("{}: index {} stays with the table the script leaves.", name, i.name));
  }
}

void Comparison::dropped_tables(const std::vector<const DiffTable*>& target_tables,
                                const TableLookup& source_lookup) {
  std::vector<const DiffTable*> dropped;
  std::unordered_set<std::string> seen;
  for (const DiffTable* t : target_tables) {
    const std::string& name = t->structure.object.name;
    if (source_lookup.contains(name) || kept_as_partitions_.contains(name) || !seen.insert(name).second) continue;
    push(name, "table", name, DiffChange::removed, "");
    // A PostgreSQL parent goes only with its children, and those of other
    // schemas are not the comparison's to drop.
    if (!t->children_elsewhere.empty()) {
      std::vector<std::string> children;
      for (const ObjectRef& c : t->children_elsewhere) children.push_back(fmt::format("{}.{}", c.schema.value_or(""), c.name));
      warn("table", name, name, "presence", fmt::format(
          "{}: the target's table {} has children in other schemas ({}), which it cannot be dropped without; "
          "the script leaves it: drop them and it manually.", name, name, fmt::join(children, ", ")));
      continue;
    }
    if (dialect_.flavor() == Flavor::postgres && !t->held_elsewhere.empty()) {
      keep_held_elsewhere(*t);
      continue;
    }
    if (dialect_.flavor() == Flavor::postgres || dialect_.flavor() == Flavor::mysql) {
      diff_.row_checks.push_back(DiffRowCheck{name, name, DiffRowCheck::Need::dropped});
    }
    if (dialect_.flavor() == Flavor::mysql) {
      groups_.mysql.dropped.insert(name);
      if (!t->referred_from.empty()) groups_.mysql.referred_elsewhere[name] = t->referred_from;
    }
    dropped.push_back(t);
  }
  auto references = [&](const DiffTable& from, const DiffTable& to) {
    const std::string& to_name = to.structure.object.name;
    return std::any_of(from.structure.foreign_keys.begin(), from.structure.foreign_keys.end(),
                       [&](const ForeignKeyInfo& fk) {
                         return fk.target.name == to_name &&
                                same_address(fk.target.database, fk.target.schema, target_address_) &&
                                from.structure.object.name != to_name;
                       });
  };
  std::vector<const DiffTable*> ordered;
  std::vector<bool> placed(dropped.size(), false);
  while (ordered.size() < dropped.size()) {
    bool progressed = false;
    for (std::size_t i = 0; i < dropped.size(); ++i) {
      if (placed[i]) continue;
      bool still_referenced = false;
      for (std::size_t k = 0; k < dropped.size() && !still_referenced; ++k) {
        still_referenced = !placed[k] && k != i && references(*dropped[k], *dropped[i]);
      }
      if (still_referenced) continue;
      placed[i] = true;
      ordered.push_back(dropped[i]);
      progressed = true;
    }
    if (progressed) continue;
    for (std::size_t i = 0; i < dropped.size(); ++i) {
      if (!placed[i]) {
        placed[i] = true;
        ordered.push_back(dropped[i]);
      }
    }
  }
  for (const DiffTable* t : ordered) {
    if (dialect_.flavor() == Flavor::mysql) {
      if (const auto text = parse_mysql_create_table(t->definition)) {
        const std::string& name = t->structure.object.name;
        const auto options = mysql_table_options(text->options);
        if (std::any_of(options.begin(), options.end(), [](const auto& o) { return o.first == "WITH SYSTEM VERSIONING"; })) {
          warn("table", name, name, "history", fmt::format(
              "{}: the target's table is system-versioned; the script drops it with all its history rows.", name));
        }
        const std::string table = dialect_.table_reference(table_address(target_address_, name));
        // Their foreign keys go with the target's other keys that go, after
        // every statement the rows could refuse (first where they hold a
        // column or key that changes).
        for (const MysqlCreateText::Part& fk : text->foreign_keys) {
          groups_.mysql.late_drops.push_back(
              MysqlLateDrop{name, table, "DROP FOREIGN KEY " + dialect_.quote_identifier(fk.name), fk.line, true});
        }
      }
    }
    // PostgreSQL: its foreign keys to the tables the script keeps go with
    // the other foreign keys, before the keys they stand on may go. A
    // partition's come from its parent.
    const std::string& name = t->structure.object.name;
    const bool partition = std::any_of(target_tables.begin(), target_tables.end(), [&](const DiffTable* p) {
      return std::any_of(p->structure.partitions.begin(), p->structure.partitions.end(),
                         [&](const TableStructure::Partition& x) { return x.object.name == name; });
    });
    if (dialect_.flavor() == Flavor::postgres && !partition) {
      for (const ForeignKeyInfo& fk : t->structure.foreign_keys) {
        if (fk.name.empty() || !source_lookup.contains(fk.target.name) ||
            !same_address(fk.target.database, fk.target.schema, target_address_)) {
          continue;
        }
        groups_.drops.push_back(SchemaChange{SchemaChange::DropConstraint{
            table_address(target_address_, name), fk.name, ConstraintKind::foreign_key}});
      }
    }
    groups_.drops.push_back(SchemaChange{
        SchemaChange::DropTable{table_address(target_address_, t->structure.object.name), false}});
  }
}

// The columns of a table on both sides that SQL Server must alter or drop:
// gone from the source, or of another type or nullability there. Key
// columns are left out, as they stay as they are (with a warning).
std::vector<std::string> sqlserver_changed_columns(const TableStructure& s, const TableStructure& t) {
  const IndexInfo* primary = first_primary_index(t);
  std::vector<std::string> out;
  for (const StructureColumn& d : t.columns) {
    if (primary != nullptr &&
        std::find(primary->columns.begin(), primary->columns.end(), d.name) != primary->columns.end()) {
      continue;
    }
    const auto c = std::find_if(s.columns.begin(), s.columns.end(),
                                [&](const StructureColumn& x) { return x.name == d.name; });
    if (c == s.columns.end() || c->nullable != d.nullable ||
        normalize_sql_text(c->data_type) != normalize_sql_text(d.data_type)) {
      out.push_back(d.name);
    }
  }
  return out;
}

// A foreign key, of this or another table, that points at a column SQL
// Server is to alter or drop holds that column as well: it is dropped
// first of all and, when the source keeps it unchanged, made again last.
void Comparison::sqlserver_unbind_incoming_keys(const std::vector<const DiffTable*>& target_tables,
                                                const TableLookup& source_lookup) {
  for (const DiffTable* referenced : target_tables) {
    const std::string& name = referenced->structure.object.name;
    const auto source = source_lookup.find(name);
    if (source == source_lookup.end()) continue;
    const std::vector<std::string> changed =
        sqlserver_changed_columns(source->second->structure, referenced->structure);
    if (changed.empty()) continue;
    for (const DiffTable* holder : target_tables) {
      const std::string& holder_name = holder->structure.object.name;
      const ObjectRef address = table_address(target_address_, holder_name);
      for (const ForeignKeyInfo& f : holder->structure.foreign_keys) {
        if (f.target.name != name || !same_address(f.target.database, f.target.schema, target_address_) ||
            !names_any(f.target_columns, changed)) {
          continue;
        }
        const auto is_drop = [&](const SchemaChange& c) {
          const auto* d = std::get_if<SchemaChange::DropConstraint>(&c.change);
          return d != nullptr && d->table.name == holder_name && d->name == f.name;
        };
        std::erase_if(groups_.drops, is_drop);
        std::erase_if(groups_.dependent_drops, is_drop);
        groups_.dependent_drops.push_back(
            SchemaChange{SchemaChange::DropConstraint{address, f.name, ConstraintKind::foreign_key}});
        const bool added_again = std::any_of(
            groups_.key_additions.begin(), groups_.key_additions.end(), [&](const KeyAddition& c) {
              const auto* a = std::get_if<SchemaChange::AddForeignKey>(&c.change.change);
              return a != nullptr && a->table.name == holder_name && a->name == f.name;
            });
        const auto kept = source_lookup.find(holder_name);
        if (added_again || kept == source_lookup.end()) continue;
        auto again = constraint_signature(kept->second->structure, f.name, address, source_address_,
                                          target_address_);
        if (again) groups_.key_additions.push_back(std::move(again->change));
      }
    }
  }
}

// The words no change carries, where PostgreSQL takes them: NULLS NOT
// DISTINCT after UNIQUE, MATCH FULL before the referential actions, the
// columns ON DELETE sets after its action, the rest at the end.
void with_key_modifiers(std::string& statement, const KeyAddition& k) {
  if (!k.set_columns.empty()) {
    const std::size_t references = statement.find(" REFERENCES ");
    for (const std::string_view action : {" ON DELETE SET NULL", " ON DELETE SET DEFAULT"}) {
      const std::size_t at = statement.find(action, references == std::string::npos ? 0 : references);
      if (at != std::string::npos) statement.insert(at + action.size(), " " + k.set_columns);
    }
  }
  if (!k.inner.empty()) {
    if (std::holds_alternative<SchemaChange::AddUnique>(k.change.change)) {
      const std::size_t at = statement.find(" UNIQUE ");
      if (at != std::string::npos) statement.insert(at + 7, " " + k.inner);
    } else {
      const std::size_t references = statement.find(" REFERENCES ");
      std::size_t at = std::string::npos;
      for (const std::string_view action : {" ON DELETE ", " ON UPDATE "}) {
        at = std::min(at, statement.find(action, references));
      }
      statement.insert(at == std::string::npos ? statement.size() : at, " " + k.inner);
    }
  }
  if (!k.suffix.empty()) statement += " " + k.suffix;
}

// The kind and name of what a change is about; no name for the table itself.
std::pair<std::string, std::string> change_subject(const SchemaChange& change) {
  return std::visit(
      [](const auto& c) -> std::pair<std::string, std::string> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, SchemaChange::AddColumn>) {
          return {"column", c.column.name};
        } else if constexpr (std::is_same_v<C, SchemaChange::DropColumn> ||
                             std::is_same_v<C, SchemaChange::AlterColumn> ||
                             std::is_same_v<C, SchemaChange::RenameColumn>) {
          return {"column", c.column};
        } else if constexpr (std::is_same_v<C, SchemaChange::CreateIndex> || std::is_same_v<C, SchemaChange::DropIndex>) {
          return {"index", c.name};
        } else if constexpr (std::is_same_v<C, SchemaChange::AddForeignKey> ||
                             std::is_same_v<C, SchemaChange::AddUnique> || std::is_same_v<C, SchemaChange::AddCheck> ||
                             std::is_same_v<C, SchemaChange::DropConstraint>) {
          return {"constraint", c.name};
        } else {
          return {"table", ""};
        }
      },
      change.change);
}

std::string_view changed_table_name(const SchemaChange& change) {
  return std::visit([](const auto& c) -> std::string_view { return c.table.name; }, change.change);
}

Result<void> Comparison::emit(const SchemaChange& change, const TableStructure* target,
                              std::vector<std::string>& statements) {
  auto built = build_schema_change(dialect_, change, target, nullptr);
  if (built) {
    for (std::string& s : *built) statements.push_back(std::move(s));
    return {};
  }
  if (built.error().kind != ErrorKind::unsupported) return std::unexpected(std::move(built.error()));
  std::string_view message = built.error().message;
  while (message.ends_with('.')) message.remove_suffix(1);
  const auto [kind, name] = change_subject(change);
  const std::string table(changed_table_name(change));
  warn(kind, table, name.empty() ? table : name, "definition",
       fmt::format("{}: {} Change it manually.", table, message));
  return {};
}

// A type only the source has is created; one the target has with fewer
// fields gets the rest added, the only change CQL makes to a type; any other
// difference, and a type the target still uses, is left to the user.
void Comparison::plan_cql_types(std::span<const DiffTable> source,
                                std::span<const DiffTable> target) {
  const std::vector<const DiffTable*> source_types = objects_of_kind(source, ObjectKind::type);
  const std::vector<const DiffTable*> target_types = objects_of_kind(target, ObjectKind::type);
  const TableLookup target_lookup = tables_by_name(target_types);
  const TableLookup source_lookup = tables_by_name(source_types);
  std::vector<std::pair<std::string, std::string>> created;  // name, statement
  for (const DiffTable* u : source_types) {
    const std::string& name = u->structure.object.name;
    const auto fields = cql_type_fields(u->definition);
    const std::string detail = fmt::format("{} fields", fields ? fields->size() : 0);
    const auto found = target_lookup.find(name);
    if (found == target_lookup.end()) {
      cql_items_.push_back({name, "type", name, DiffChange::added, detail});
      const std::string wanted = cql_requalified(dialect_, u->definition, source_address_.database,
                                                 target_address_.database);
      if (!fields || wanted.empty()) {
        warn("type", "", name, "definition", fmt::format("{}: type {} must be created manually.", name, name));
      } else {
        created.emplace_back(name, wanted);
      }
      continue;
    }
    const auto present = cql_type_fields(found->second->definition);
    const auto same_fields = [](const std::string& a, const std::string& b) {
      return normalize_sql_text(a) == normalize_sql_text(b);
    };
    if (fields && present && std::equal(fields->begin(), fields->end(), present->begin(),
                                        present->end(), same_fields)) {
      continue;
    }
    cql_items_.push_back({name, "type", name, DiffChange::changed, detail});
    const bool grows = fields && present && present->size() < fields->size() &&
                       std::equal(present->begin(), present->end(), fields->begin(), same_fields);
    if (!grows) {
      warn("type", "", name, "definition", fmt::format(
          "{}: the fields of type {} differ. CQL only adds fields to a type: change it manually.",
          name, name));
      continue;
    }
    for (std::size_t i = present->size(); i < fields->size(); ++i) {
      created.emplace_back(name, fmt::format("ALTER TYPE {} ADD {}",
                                             dialect_.table_reference(table_address(target_address_, name)),
                                             (*fields)[i]));
    }
  }
  // A type is created after the new types its fields use.
  std::vector<bool> placed(created.size(), false);
  for (std::size_t round = 0; round < created.size(); ++round) {
    for (std::size_t i = 0; i < created.size(); ++i) {
      if (placed[i]) continue;
      bool waits = false;
      for (std::size_t k = 0; k < created.size() && !waits; ++k) {
        waits = !placed[k] && k != i && created[k].first != created[i].first &&
                mentions_type(created[i].second, created[k].first);
      }
      if (waits && round + 1 < created.size()) continue;
      placed[i] = true;
      groups_.cql_type_creations.push_back(created[i].second);
    }
  }
  // What of the target stays and could still use a type the source lacks:
  // columns the source keeps, every column of a table whose key differs,
  // and the types that stay.
  std::vector<std::string> staying;
  const auto source_tables = tables_by_name(objects_of_kind(source, ObjectKind::table));
  for (const DiffTable* t : objects_of_kind(target, ObjectKind::table)) {
    const auto s = source_tables.find(t->structure.object.name);
    if (s == source_tables.end()) continue;
    const bool key_differs = primary_key_text(*s->second) != primary_key_text(*t);
    for (const StructureColumn& c : t->structure.columns) {
      const auto& kept = s->second->structure.columns;
      if (key_differs || std::any_of(kept.begin(), kept.end(), [&](const StructureColumn& x) {
            return x.name == c.name;
          })) {
        staying.push_back(c.data_type);
      }
    }
  }
  for (const DiffTable* u : target_types) {
    if (source_lookup.contains(u->structure.object.name)) staying.push_back(u->definition);
  }
  for (const DiffTable* u : target_types) {
    const std::string& name = u->structure.object.name;
    if (source_lookup.contains(name)) continue;
    cql_items_.push_back({name, "type", name, DiffChange::removed, ""});
    if (std::any_of(staying.begin(), staying.end(),
                    [&](const std::string& text) { return mentions_type(text, name); })) {
      warn("type", "", name, "presence", fmt::format(
          "{}: type {} is still used in the target; drop it manually once nothing uses it.", name,
          name));
      continue;
    }
    groups_.cql_type_drops.push_back(fmt::format(
        "DROP TYPE {}", dialect_.table_reference(table_address(target_address_, name))));
  }
}

// A parent or partition as a side names it: bare in the side's own schema,
// qualified elsewhere.
std::string Comparison::lineage_name(const ObjectRef& table, const DiffAddress& side) const {
  if (same_address(table.database, table.schema, side)) return table.name;
  return dialect_.qualified_name(table);
}

bool Comparison::inherited_check(const DiffTable& s, const std::string& name) const {
  if (source_lookup_ == nullptr) return false;
  for (const ObjectRef& parent : s.structure.inherits) {
    // One left out gives the table none: its checks are the table's own;
    // one made beside gives those the catalogue says it holds only from a parent.
    if (!same_address(parent.database, parent.schema, source_address_)) {
      if (parent_home(parent) &&
          std::find(s.inherited_checks.begin(), s.inherited_checks.end(), name) != s.inherited_checks.end()) {
        return true;
      }
      continue;
    }
    const auto found = source_lookup_->find(parent.name);
    if (found == source_lookup_->end()) continue;
    const auto& constraints = found->second->structure.constraints;
    if (std::any_of(constraints.begin(), constraints.end(), [&](const ConstraintInfo& k) { return k.name == name; })) {
      return true;
    }
  }
  return false;
}

// The partition made as the source has it, on the target; one divided
// again with its partitioning, then its own partitions, down the tree.
// None, with a warning, where the source's partitions of it were not read.
std::vector<std::string> Comparison::partition_statements(const std::string& table,
                                                          const TableStructure::Partition& p,
                                                          const ObjectRef& parent, const DiffTable& source) {
  const auto divided = source.divided.find(p.object.name);
  if (p.partitioned && (divided == source.divided.end() || !divided->second.partition_key)) {
    warn("partition", table, p.object.name, "definition", fmt::format(
        "{}: partition {} is partitioned again; create it and its partitions manually.", table, p.object.name));
    unmade_relations_.insert(p.object.name);
    return {};
  }
  const std::optional<ObjectRef> home = partition_home(p.object);
  if (!home) {
    const std::string name = fmt::format("{}.{}", p.object.schema.value_or(""), p.object.name);
    warn("partition", table, name, "presence",
         fmt::format("{}: partition {} ({}) lives in schema {} outside the compared schema, and "
                     "which schema of the target answers to it cannot be told; create it manually.",
                     table, name, p.bound, p.object.schema.value_or("")));
    if (p.partitioned) name_divided(table, p.object.name, source, "source");
    return {};
  }
  const ObjectRef& partition = *home;
  if (!same_address(partition.database, partition.schema, target_address_)) {
    // The script changes nothing of other schemas, so a relation of the
    // partition's name there stays in the way.
    const auto held = target_address_.relations.find({partition.schema.value_or(""), partition.name});
    if (held != target_address_.relations.end()) {
      const std::string name = fmt::format("{}.{}", partition.schema.value_or(""), partition.name);
      warn("partition", table, name, "presence",
           fmt::format("{}: partition {} ({}) of the source lives in schema {} outside the compared schema, "
                       "where the target holds {} already (not as this partition), which the script leaves; "
                       "attach it or make the partition manually.",
                       table, name, p.bound, partition.schema.value_or(""), name));
      unmade_relations_.insert(p.object.name);
      if (p.partitioned) name_divided(table, p.object.name, source, "source");
      return {};
    }
    made_elsewhere_.insert(dialect_.table_reference(partition));
  }
  std::vector<std::string> out{fmt::format("CREATE TABLE {} PARTITION OF {} {}", dialect_.table_reference(partition),
                                           dialect_.table_reference(parent), p.bound)};
  if (!p.partitioned) return out;
  out.front() += " PARTITION BY " + *divided->second.partition_key;
  for (const TableStructure::Partition& below : divided->second.partitions) {
    std::vector<std::string> more = partition_statements(table, below, partition, source);
    out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return out;
}

// The partitions of a partition divided again that one side alone has,
// down the tree, each named where its parent is left to the user.
void Comparison::name_divided(const std::string& table, const std::string& partition, const DiffTable& side,
                              std::string_view where) {
  const auto divided = side.divided.find(partition);
  if (divided == side.divided.end()) return;
  for (const TableStructure::Partition& below : divided->second.partitions) {
    // The script does not make it, so nothing of it (an owner, a comment)
    // is set on the target either.
    if (where == "source") unmade_relations_.insert(below.object.name);
    warn("partition", partition, below.object.name, "presence", fmt::format(
        "{}: partition {} ({}) of {} is only in the {}; change it with {} manually.", table, below.object.name,
        below.bound, partition, where, partition));
    if (below.partitioned) name_divided(table, below.object.name, side, where);
  }
}

// A partition divided again on both sides: its partitioning and its own
// partitions compare as the table's do; a missing one is made.
void Comparison::compare_divided(const std::string& table, const TableStructure::Partition& p, const DiffTable& s,
                                 const DiffTable& t) {
  const auto mine = s.divided.find(p.object.name);
  const auto theirs = t.divided.find(p.object.name);
  if (mine == s.divided.end() || theirs == t.divided.end()) {
    warn("partition", table, p.object.name, "partitioning", fmt::format(
        "{}: partition {} is divided again on both sides, and its partitions were not read; compare them manually.",
        table, p.object.name));
    return;
  }
  const TableStructure& source = mine->second;
  const TableStructure& target = theirs->second;
  if (source.partition_key != target.partition_key) {
    warn("partition", table, p.object.name, "partitioning", fmt::format(
        "{}: partition {} is partitioned otherwise ({} vs {}); change it and its partitions manually.", table,
        p.object.name, source.partition_key.value_or("none"), target.partition_key.value_or("none")));
    name_divided(table, p.object.name, s, "source");
    name_divided(table, p.object.name, t, "target");
    return;
  }
  const ObjectRef address = table_address(target_address_, p.object.name);
  for (const TableStructure::Partition& below : source.partitions) {
    const auto other = std::find_if(target.partitions.begin(), target.partitions.end(),
                                    [&](const TableStructure::Partition& x) { return x.object.name == below.object.name; });
    if (const DiffTable::RefusedBound* refused = refused_bound(t, p.object.name, below.bound);
        other == target.partitions.end() && refused != nullptr) {
      unmade_relations_.insert(below.object.name);
      warn_overlap(table, p.object.name, below.object.name, below.bound, *refused,
                   target.partitions);
      if (below.partitioned) name_divided(table, below.object.name, s, "source");
    } else if (other == target.partitions.end()) {
      std::vector<std::string> made = partition_statements(table, below, address, s);
      if (made.empty()) continue;
      push(table, "table", below.object.name, DiffChange::added, fmt::format("partition of {} {}", p.object.name, below.bound));
      claim_from_default(p.object.name, target, below);
      for (std::string& statement : made) groups_.partition_creations.push_back(std::move(statement));
    } else if (!same_bound(other->bound, below.bound)) {
      warn("partition", table, below.object.name, "bound", fmt::format(
          "{}: partition {} of {} differs ({} vs {}); change it manually.", table, below.object.name, p.object.name,
          below.bound, other->bound));
    } else if (other->partitioned != below.partitioned) {
      warn("partition", table, below.object.name, "partitioning", fmt::format(
          "{}: partition {} of {} is divided into partitions of its own in the {} only; change it and its "
          "partitions manually.", table, below.object.name, p.object.name, below.partitioned ? "source" : "target"));
      name_divided(table, below.object.name, below.partitioned ? s : t, below.partitioned ? "source" : "target");
    } else if (below.partitioned) {
      compare_divided(table, below, s, t);
    }
  }
  for (const TableStructure::Partition& below : target.partitions) {
    if (std::any_of(source.partitions.begin(), source.partitions.end(),
                    [&](const TableStructure::Partition& x) { return x.object.name == below.object.name; })) {
      continue;
    }
    warn("partition", p.object.name, below.object.name, "presence", fmt::format(
        "{}: partition {} ({}) of {} is only in the target; detach or drop it manually.", table, below.object.name,
        below.bound, p.object.name));
    if (below.partitioned) name_divided(table, below.object.name, t, "target");
  }
}

// The bounds the target's server refuses for a new partition of
// `divided` (the table or a partition of it divided again), if it does.
const DiffTable::RefusedBound* Comparison::refused_bound(const DiffTable& t,
                                                         const std::string& divided,
                                                         const std::string& bound) {
  const auto of = t.refused_bounds.find(divided);
  if (of == t.refused_bounds.end()) return nullptr;
  const auto found = of->second.find(bound);
  return found == of->second.end() ? nullptr : &found->second;
}

// A new partition of `divided` the script leaves out, as the target's
// server refuses its bounds beside `holder`, one of `held` (named by its
// schema where it lives outside the target's).
void Comparison::warn_overlap(const std::string& table, const std::string& divided,
                              const std::string& name, const std::string& bound,
                              const DiffTable::RefusedBound& refused,
                              const std::vector<TableStructure::Partition>& held) {
  std::string holder = refused.holder;
  const auto found = std::find_if(
      held.begin(), held.end(),
      [&](const TableStructure::Partition& x) { return x.object.name == refused.holder; });
  if (found != held.end() &&
      !same_address(found->object.database, found->object.schema, target_address_)) {
    holder = fmt::format("{}.{}", found->object.schema.value_or(""), found->object.name);
  }
  warn("partition", divided, name, "presence",
       fmt::format(
           "{}: partition {} ({}) of the source overlaps partition {} of the target, which holds "
           "part of those bounds ({}); move it or its rows manually.",
           table, name, bound, holder, refused.refusal));
}

// A new PostgreSQL table inherits and is divided as the source's is.
void Comparison::new_table_lineage(const DiffTable& s, const ObjectRef& address) {
  const TableStructure& structure = s.structure;
  const std::string& name = structure.object.name;
  std::string clause;
  std::vector<std::string> parents;
  for (const ObjectRef& parent : structure.inherits) {
    const std::optional<ObjectRef> home = parent_home(parent);
    if (!home && partition_home(parent)) {
      const std::string shown = fmt::format("{}.{}", parent.schema.value_or(""), parent.name);
      warn("table", name, name, "inherits",
           fmt::format("{}: it inherits from {}, which the target lacks in schema {} outside the compared "
                       "schema; the script makes {} without it, holding the columns it inherits as its own: "
                       "make {} there and {} inherit from it manually.",
                       name, shown, parent.schema.value_or(""), name, shown, name));
      continue;
    }
    if (!home) {
      const std::string shown = fmt::format("{}.{}", parent.schema.value_or(""), parent.name);
      warn("table", name, name, "inherits",
           fmt::format("{}: it inherits from {}, which lives in schema {} outside the compared "
                       "schema, and which table of the target answers to it cannot be told; the "
                       "script makes {} without it, holding the columns it inherits as its own: "
                       "make it inherit manually.",
                       name, shown, parent.schema.value_or(""), name));
      continue;
    }
    parents.push_back(dialect_.table_reference(*home));
    if (same_address(parent.database, parent.schema, source_address_)) {
      groups_.new_parents[name].push_back(parent.name);
    }
  }
  if (!parents.empty()) clause += fmt::format(" INHERITS ({})", fmt::join(parents, ", "));
  if (structure.partition_key) clause += " PARTITION BY " + *structure.partition_key;
  if (!clause.empty()) groups_.table_clauses[name] = std::move(clause);
  // Columns held as the table's own carry their settings already.
  const bool inherited_given = parents_told(structure);
  for (const StructureColumn& c : structure.columns) {
    if (!c.inherited || !inherited_given || c.identity || c.generation_expression ||
        source_lookup_ == nullptr) {
      continue;
    }
    // What the column copies from its first parent of the schema that has it.
    const StructureColumn* copied = nullptr;
    for (const ObjectRef& parent : structure.inherits) {
      const auto held = source_lookup_->find(parent.name);
      if (copied != nullptr || !same_address(parent.database, parent.schema, source_address_) ||
          held == source_lookup_->end()) {
        continue;
      }
      const auto& columns = held->second->structure.columns;
      const auto found = std::find_if(columns.begin(), columns.end(),
                                      [&](const StructureColumn& x) { return x.name == c.name; });
      if (found != columns.end()) copied = &*found;
    }
    if (copied == nullptr) continue;
    SchemaChange::AlterColumn own{address, c.name, std::nullopt, std::nullopt, std::nullopt};
    if (c.nullable != copied->nullable) own.nullable = c.nullable;
    if (comparable_default(c, source_address_) != comparable_default(*copied, source_address_)) {
      const ColumnDef made = target_column(name, c);
      own.default_change = made.default_value ? DefaultChange{DefaultChange::Set{*made.default_value}}
                                              : DefaultChange{DefaultChange::Drop{}};
    }
    if (own.nullable || own.default_change) groups_.table_settings[name].push_back(SchemaChange{std::move(own)});
  }
  for (const TableStructure::Partition& p : structure.partitions) {
    for (std::string& statement : partition_statements(name, p, address, s)) {
      groups_.table_partitions[name].push_back(std::move(statement));
    }
  }
  name_children_only_in_source(s, nullptr);
  compare_beside_objects(s, nullptr);
}

// How tables that stay are divided and what they inherit cannot be changed
// in place; a missing partition is made, every other difference named.
// A PostgreSQL partition added beside the target's default partition
// fails where the default holds rows of its bounds: those rows are asked
// for, where the bounds of a one-column key read as a condition.
void Comparison::claim_from_default(const std::string& table, const TableStructure& target,
                                    const TableStructure::Partition& p) {
  const auto fallback = std::find_if(target.partitions.begin(), target.partitions.end(),
                                     [](const TableStructure::Partition& x) { return x.bound == "DEFAULT"; });
  if (fallback == target.partitions.end() || !target.partition_key) return;
  const std::string& key = *target.partition_key;
  const std::size_t open = key.find('(');
  if (open == std::string::npos || !key.ends_with(")")) return;
  const std::string method = std::string(sql_text::trim_spaces(std::string_view(key).substr(0, open)));
  const std::string column = key.substr(open + 1, key.size() - open - 2);
  if (column.find(',') != std::string::npos) return;
  std::string condition;
  if (method == "LIST" && p.bound.starts_with("FOR VALUES IN (") && p.bound.ends_with(")")) {
    condition = fmt::format("({}) IN {}", column, p.bound.substr(14));
  } else if (method == "RANGE" && p.bound.starts_with("FOR VALUES FROM (") && p.bound.ends_with(")")) {
    const std::size_t to = p.bound.rfind(") TO (");
    if (to == std::string::npos) return;
    const std::string low = p.bound.substr(17, to - 17);
    const std::string high = p.bound.substr(to + 6, p.bound.size() - to - 7);
    std::vector<std::string> parts;
    if (low != "MINVALUE") parts.push_back(fmt::format("({}) >= {}", column, low));
    if (high != "MAXVALUE") parts.push_back(fmt::format("({}) < {}", column, high));
    if (parts.empty()) parts.emplace_back("true");
    condition = fmt::format("{}", fmt::join(parts, " AND "));
  } else {
    return;
  }
  DiffRowCheck check{fallback->object.name, p.object.name, DiffRowCheck::Need::claimed,
                     std::move(condition), table};
  // A default partition of another schema holds the rows there.
  if (!same_address(fallback->object.database, fallback->object.schema, target_address_)) {
    check.table = fmt::format("{}.{}", fallback->object.schema.value_or(""), fallback->object.name);
    check.elsewhere = fallback->object;
  }
  diff_.row_checks.push_back(std::move(check));
}

void Comparison::compare_lineage(const DiffTable& s, const DiffTable& t, const ObjectRef& address) {
  const std::string& table = s.structure.object.name;
  const TableStructure& source = s.structure;
  const TableStructure& target = t.structure;
  if (source.partition_key != target.partition_key) {
    warn("table", table, table, "partitioning", fmt::format("{}: the partitioning differs ({} vs {}); change it manually.", table,
                                         source.partition_key.value_or("none"),
                                         target.partition_key.value_or("none")));
    // The script makes none of the source's partitions then, so nothing
    // of them (an owner, a comment) is set on the target either.
    const std::function<void(const std::string&, const std::vector<TableStructure::Partition>&)> unmade =
        [&](const std::string& parent, const std::vector<TableStructure::Partition>& partitions) {
          for (const TableStructure::Partition& p : partitions) {
            unmade_relations_.insert(p.object.name);
            // One of another schema is named by it.
            const std::string name =
                same_address(p.object.database, p.object.schema, source_address_)
                    ? p.object.name
                    : fmt::format("{}.{}", p.object.schema.value_or(""), p.object.name);
            warn("partition", parent, name, "presence",
                 fmt::format("{}: partition {} ({}) of {} is only in the source; change it with "
                             "{} manually.",
                             table, name, p.bound, parent, table));
            const auto divided = s.divided.find(p.object.name);
            if (p.partitioned && divided != s.divided.end()) unmade(p.object.name, divided->second.partitions);
          }
        };
    unmade(table, source.partitions);
  } else {
    // A partition answers to the target's of its name in the schema that
    // answers to its own, never to one of that name elsewhere.
    const auto answers = [&](const TableStructure::Partition& p,
                             const TableStructure::Partition& x) {
      const std::optional<ObjectRef> home = partition_home(p.object);
      // Untold, only the same table answers: one schema and name of one database.
      if (!home) return x.object.name == p.object.name && x.object.schema == p.object.schema;
      return x.object.name == home->name && x.object.schema == home->schema;
    };
    const auto counterpart = [&](const TableStructure::Partition& p) {
      return std::find_if(target.partitions.begin(), target.partitions.end(),
                          [&](const TableStructure::Partition& x) { return answers(p, x); });
    };
    const auto in_source = [&](const TableStructure::Partition& x) {
      return std::any_of(source.partitions.begin(), source.partitions.end(),
                         [&](const TableStructure::Partition& p) { return answers(p, x); });
    };
    const auto target_name = [&](const TableStructure::Partition& x) {
      if (same_address(x.object.database, x.object.schema, target_address_)) return x.object.name;
      return fmt::format("{}.{}", x.object.schema.value_or(""), x.object.name);
    };
    for (const TableStructure::Partition& p : source.partitions) {
      const auto other = counterpart(p);
      const bool compared = same_address(p.object.database, p.object.schema, source_address_);
      const auto plain = target_lookup_ != nullptr && compared ? target_lookup_->find(p.object.name)
                                                               : TableLookup::const_iterator{};
      // A partition of the target the source lacks holding the same bounds
      // refuses the new one as overlapping, as does one whose bounds the
      // target's server finds overlapping them in part.
      const auto holder = std::find_if(target.partitions.begin(), target.partitions.end(),
                                       [&](const TableStructure::Partition& x) {
                                         return same_bound(x.bound, p.bound) && !in_source(x);
                                       });
      const DiffTable::RefusedBound* refused =
          holder == target.partitions.end() ? refused_bound(t, table, p.bound) : nullptr;
      if (other == target.partitions.end() &&
          (holder != target.partitions.end() || refused != nullptr)) {
        unmade_relations_.insert(p.object.name);
        // A plain table of its name stays, as it would be attached.
        if (target_lookup_ != nullptr && compared && plain != target_lookup_->end()) {
          kept_as_partitions_.insert(p.object.name);
        }
        const std::string name =
            compared ? p.object.name
                     : fmt::format("{}.{}", p.object.schema.value_or(""), p.object.name);
        if (refused != nullptr) {
          warn_overlap(table, table, name, p.bound, *refused, target.partitions);
        } else {
          warn("partition", table, name, "presence",
               fmt::format("{}: partition {} ({}) of the source is held in the target by partition "
                           "{}, which takes those bounds; move it or its rows manually.",
                           table, name, p.bound, target_name(*holder)));
        }
        if (p.partitioned) name_divided(table, p.object.name, s, "source");
      } else if (other == target.partitions.end() && target_lookup_ != nullptr && compared &&
                 plain != target_lookup_->end()) {
        // The target holds a plain table of the partition's name: attached
        // it keeps its rows, where the columns already fit the parent's.
        kept_as_partitions_.insert(p.object.name);
        const auto same_columns = [&](const TableStructure& a, const TableStructure& b) {
          return a.columns.size() == b.columns.size() &&
                 std::all_of(a.columns.begin(), a.columns.end(), [&](const StructureColumn& c) {
                   return std::any_of(b.columns.begin(), b.columns.end(), [&](const StructureColumn& d) {
                     return d.name == c.name && d.data_type == c.data_type && d.nullable == c.nullable;
                   });
                 });
        };
        if (p.partitioned || !same_columns(source, plain->second->structure)) {
          warn("partition", table, p.object.name, "presence", fmt::format(
              "{}: {} is a table of its own in the target and a partition ({}) in the source; attach it "
              "manually.", table, p.object.name, p.bound));
        } else {
          push(table, "table", p.object.name, DiffChange::changed, "attached as partition " + p.bound);
          groups_.partition_creations.push_back(fmt::format(
              "ALTER TABLE {} ATTACH PARTITION {} {}", dialect_.table_reference(address),
              dialect_.table_reference(table_address(target_address_, p.object.name)), p.bound));
        }
      } else if (other == target.partitions.end()) {
        // The target may hold it as a partition of another table.
        std::string elsewhere;
        if (target_lookup_ != nullptr) {
          for (const auto& [name, held] : *target_lookup_) {
            const auto& parts = held->structure.partitions;
            if (name != table && std::any_of(parts.begin(), parts.end(), [&](const TableStructure::Partition& x) {
                  return x.object.name == p.object.name;
                })) {
              elsewhere = name;
            }
          }
        }
        if (!elsewhere.empty()) {
          warn("partition", table, p.object.name, "presence", fmt::format(
              "{}: {} is a partition of {} in the target and of {} ({}) in the source; detach it from {} and attach "
              "it manually.", table, p.object.name, elsewhere, table, p.bound, elsewhere));
        } else if (std::vector<std::string> made = partition_statements(table, p, address, s); !made.empty()) {
          push(table, "table", p.object.name, DiffChange::added, "partition " + p.bound);
          claim_from_default(table, target, p);
          for (std::string& statement : made) groups_.partition_creations.push_back(std::move(statement));
        }
      } else {
        if (!same_bound(other->bound, p.bound)) {
          warn("partition", table, p.object.name, "bound", fmt::format("{}: partition {} differs ({} vs {}); change it manually.", table,
                                               p.object.name, p.bound, other->bound));
        }
        // Divided again on one side only, it is changed by hand; on both,
        // its own partitions compare too.
        if (other->partitioned != p.partitioned) {
          warn("partition", table, p.object.name, "partitioning",
               fmt::format("{}: partition {} is divided into partitions of its own in the {} only; change it and its "
                           "partitions manually.",
                           table, p.object.name, p.partitioned ? "source" : "target"));
          name_divided(table, p.object.name, p.partitioned ? s : t, p.partitioned ? "source" : "target");
        } else if (p.partitioned && other->bound == p.bound) {
          compare_divided(table, p, s, t);
        }
      }
    }
    for (const TableStructure::Partition& p : target.partitions) {
      if (in_source(p)) continue;
      const std::string name = target_name(p);
      warn("partition", table, name, "presence",
           fmt::format("{}: partition {} ({}) is only in the target; detach or drop it manually.",
                       table, name, p.bound));
      if (p.partitioned) name_divided(table, p.object.name, t, "target");
    }
  }
  std::vector<std::string> source_parents;
  std::vector<std::string> target_parents;
  for (const ObjectRef& parent : source.inherits) source_parents.push_back(lineage_name(parent, source_address_));
  for (const ObjectRef& parent : target.inherits) target_parents.push_back(lineage_name(parent, target_address_));
  if (source_parents != target_parents) {
    warn("table", table, table, "inherits", fmt::format("{}: the tables it inherits from differ ({} vs {}); change it manually.",
                                         table, source_parents.empty() ? "none" : fmt::format("{}", fmt::join(source_parents, ", ")),
                                         target_parents.empty() ? "none" : fmt::format("{}", fmt::join(target_parents, ", "))));
    return;
  }
  for (const StructureColumn& c : source.columns) {
    const auto d = std::find_if(target.columns.begin(), target.columns.end(),
                                [&](const StructureColumn& x) { return x.name == c.name; });
    if (d != target.columns.end() && d->inherited != c.inherited) {
      warn("column", table, c.name, "inherited", fmt::format("{}: column {} is {} in the source but {} in the target; change it manually.",
                                           table, c.name, c.inherited ? "inherited only" : "the table's own",
                                           d->inherited ? "inherited only" : "the table's own"));
    }
  }
}

// Writes the key's name into the CREATE TABLE, whose last item is the key.
void Comparison::name_primary_key(std::string& create_statement, const SchemaChange::CreateTable& create,
                                  const std::string& key_name) const {
  const Result<std::string> columns = quoted_column_list(dialect_, create.primary_key);
  if (create.primary_key.empty() || !columns) return;
  const std::string key = fmt::format("\n  PRIMARY KEY ({})\n)", *columns);
  if (!create_statement.ends_with(key)) return;
  create_statement.insert(create_statement.size() - key.size() + 3,
                          fmt::format("CONSTRAINT {} ", dialect_.quote_identifier(key_name)));
  if (const auto tail = groups_.primary_key_tails.find(create.table.name);
      tail != groups_.primary_key_tails.end() && !tail->second.empty()) {
    create_statement.insert(create_statement.size() - 2, " " + tail->second);
  }
}

// New tables and columns, each new table after the new tables it inherits
// from, with its INHERITS or PARTITION BY clause and then its partitions.
Result<void> Comparison::emit_additions(std::vector<std::string>& statements) {
  std::unordered_set<std::string> waiting;
  for (const SchemaChange& c : groups_.additions) {
    if (const auto* create = std::get_if<SchemaChange::CreateTable>(&c.change)) waiting.insert(create->table.name);
  }
  std::vector<const SchemaChange*> queue;
  for (const SchemaChange& c : groups_.additions) queue.push_back(&c);
  bool forced = false;
  while (!queue.empty()) {
    std::vector<const SchemaChange*> later;
    for (const SchemaChange* c : queue) {
      const auto* create = std::get_if<SchemaChange::CreateTable>(&c->change);
      const std::string name = create != nullptr ? create->table.name : std::string();
      if (create != nullptr && !forced) {
        const auto& parents = groups_.new_parents[name];
        if (std::any_of(parents.begin(), parents.end(),
                        [&](const std::string& p) { return p != name && waiting.contains(p); })) {
          later.push_back(c);
          continue;
        }
      }
      const std::size_t first = statements.size();
      if (create != nullptr && create->columns.empty() && dialect_.flavor() == Flavor::postgres) {
        // PostgreSQL keeps tables without columns of their own (markers,
        // parents, children whose columns all come from their parents).
        statements.push_back(fmt::format("CREATE TABLE {} ()", dialect_.table_reference(create->table)));
      } else if (auto done = emit(*c, nullptr, statements); !done) {
        return std::unexpected(done.error());
      }
      if (create == nullptr) continue;
      waiting.erase(name);
      if (const auto key = groups_.primary_key_names.find(name);
          key != groups_.primary_key_names.end() && first < statements.size()) {
        name_primary_key(statements[first], *create, key->second);
      }
      if (const auto clause = groups_.table_clauses.find(name);
          clause != groups_.table_clauses.end() && first < statements.size()) {
        statements[first] += clause->second;
      }
      for (const SchemaChange& setting : groups_.table_settings[name]) {
        const std::size_t at = statements.size();
        if (auto done = emit(setting, nullptr, statements); !done) return std::unexpected(done.error());
        for (std::size_t i = at; i < statements.size(); ++i) only_table(statements[i]);
      }
      for (const std::string& p : groups_.table_partitions[name]) statements.push_back(p);
    }
    // Parents always come before: only a cycle, which no server allows, leaves the queue as it was.
    forced = later.size() == queue.size();
    queue = std::move(later);
  }
  for (const std::string& p : groups_.partition_creations) statements.push_back(p);
  return {};
}

// The MySQL family fires the triggers of one table, timing and event in
// the order they stand in, and a trigger made joins the end. The source's
// triggers that stand in the same form on the target but must be made again
// so that each such group ends in the source's order (all of the group,
// once the kept ones and those made would stand otherwise), by name.
std::unordered_set<std::string> mysql_triggers_out_of_order(
    std::span<const DiffObject> source, std::span<const DiffObject> target,
    const std::function<bool(const DiffObject&, const DiffObject&)>& same) {
  const auto group_of = [](const DiffObject& o) {
    // The definition opens with the timing and the event.
    std::string out = o.table;
    std::size_t pos = 0;
    for (int word = 0; word < 2; ++word) {
      pos = sql_text::skip_spaces(o.definition, pos);
      const std::size_t end = sql_text::find_space(o.definition, pos);
      out += '\n' + o.definition.substr(pos, end - pos);
      pos = end;
    }
    return out;
  };
  std::vector<std::string> groups;
  std::unordered_map<std::string, std::vector<const DiffObject*>> wanted;
  std::unordered_map<std::string, std::vector<const DiffObject*>> present;
  for (const DiffObject& o : source) {
    if (o.kind != "trigger") continue;
    auto& list = wanted[group_of(o)];
    if (list.empty()) groups.push_back(group_of(o));
    list.push_back(&o);
  }
  for (const DiffObject& o : target) {
    if (o.kind == "trigger") present[group_of(o)].push_back(&o);
  }
  std::unordered_set<std::string> out;
  for (const std::string& group : groups) {
    const std::vector<const DiffObject*>& s = wanted[group];
    const std::vector<const DiffObject*>& t = present[group];
    const auto kept = [&](const DiffObject* o, const std::vector<const DiffObject*>& other) {
      return std::any_of(other.begin(), other.end(),
                         [&](const DiffObject* x) { return x->name == o->name && (same(*o, *x) || same(*x, *o)); });
    };
    std::vector<std::string> ends;
    for (const DiffObject* o : t) {
      if (kept(o, s)) ends.push_back(o->name);
    }
    for (const DiffObject* o : s) {
      if (!kept(o, t)) ends.push_back(o->name);
    }
    std::vector<std::string> order;
    for (const DiffObject* o : s) order.push_back(o->name);
    if (ends == order) continue;
    for (const DiffObject* o : s) {
      if (kept(o, t)) out.insert(o->name);
    }
  }
  return out;
}

// Objects beside the tables compare by their definitions, each side's own
// schema (or database) read as the target's. One only the source has is
// made, one only the target has dropped, and a changed one dropped and
// made again where nothing else depends on it; the rest is named.
void Comparison::release_views(std::span<const DiffObject> source, std::span<const DiffObject> target) {
  find_unmade_relations(source, target);
  for (const DiffObject& t : target) {
    if (t.kind != "view" && t.kind != "materialized view") continue;
    const auto o = std::find_if(source.begin(), source.end(),
                                [&](const DiffObject& x) { return x.kind == t.kind && x.name == t.name; });
    const bool dropped = o == source.end() ? !t.drop.empty()
                                           : !same_definition(*o, t) && replaced(*o, t) && unmade_read_by(*o) == nullptr;
    if (dropped) released_views_.insert(t.name);
  }
}

// A foreign server belongs to the database, not the schema: a foreign
// table on one the target's database lacks cannot be made there.
bool Comparison::server_missing_for(const DiffObject& o, std::span<const DiffObject> target) {
  if (o.kind != "foreign table" || o.server.empty()) return false;
  return std::none_of(target.begin(), target.end(),
                      [&](const DiffObject& x) { return x.kind == "foreign server" && x.name == o.server; });
}

// The source's foreign tables the script cannot make (their server is
// missing), its partitions of tables elsewhere, and the views only the
// source has that read them or such views: what is built on them waits
// with them.
void Comparison::find_unmade_relations(std::span<const DiffObject> source, std::span<const DiffObject> target) {
  const auto on_target = [&](const DiffObject& o) {
    return std::any_of(target.begin(), target.end(), [&](const DiffObject& x) {
      return x.kind == o.kind && x.table == o.table && x.name == o.name;
    });
  };
  for (const DiffObject& o : source) {
    if (!o.create.empty() && server_missing_for(o, target) && !on_target(o)) unmade_relations_.insert(o.name);
    // A PostgreSQL partition of a table in another schema is left to the
    // user, and so is everything of it.
    if (o.kind == "partition" && o.create.empty() && !on_target(o)) unmade_relations_.insert(o.name);
  }
  for (bool grew = !unmade_relations_.empty(); grew;) {
    grew = false;
    for (const DiffObject& o : source) {
      if (!on_target(o) && unmade_read_by(o) != nullptr) grew = unmade_relations_.insert(o.name).second || grew;
    }
  }
  // A view both sides have otherwise that the script leaves as it is
  // holds back the changed views that read it, which would be made over
  // the target's.
  for (bool grew = true; grew;) {
    grew = false;
    for (const DiffObject& o : source) {
      if ((o.kind != "view" && o.kind != "materialized view") || held_views_.contains(o.name)) continue;
      const auto t = std::find_if(target.begin(), target.end(),
                                  [&](const DiffObject& x) { return x.kind == o.kind && x.name == o.name; });
      if (t == target.end() || same_definition(o, *t)) continue;
      // A MariaDB view is replaced in place, where it stands.
      const bool in_place = dialect_.flavor() == Flavor::mysql && !o.change.empty() && o.state.empty() &&
                            o.shape.empty() && t->shape.empty();
      if ((!replaced(o, *t) && !in_place) || unmade_read_by(o) != nullptr) {
        grew = held_views_.insert(o.name).second || grew;
      }
    }
  }
}

// The relation the script cannot make that a view reads, if any.
const std::string* Comparison::unmade_read_by(const DiffObject& o) const {
  if (o.kind != "view" && o.kind != "materialized view") return nullptr;
  for (const std::string& r : o.reads) {
    if (r != o.name && (unmade_relations_.contains(r) || held_views_.contains(r))) return &r;
  }
  return nullptr;
}

// PostgreSQL: the owner of a partition of another schema, which the
// schema's owners leave out, is set where the script makes the partition
// or the target's answering one is owned otherwise. Nothing is said where
// the objects (and so the target's roles) were not read.
void Comparison::own_partitions_elsewhere(std::span<const DiffTable> source,
                                          std::span<const DiffObject> target) {
  if (dialect_.flavor() != Flavor::postgres || target.empty() || target_lookup_ == nullptr) return;
  for (const DiffTable& s : source) {
    const std::string& table = s.structure.object.name;
    const auto kept = target_lookup_->find(table);
    for (const DiffTable::PartitionOwner& owner : s.partition_owners) {
      const std::optional<ObjectRef> home = partition_home(owner.partition);
      if (!home) continue;
      const std::string reference = dialect_.table_reference(*home);
      const DiffTable::PartitionOwner* had = nullptr;
      if (kept != target_lookup_->end()) {
        for (const DiffTable::PartitionOwner& o : kept->second->partition_owners) {
          if (o.partition.schema == home->schema && o.partition.name == home->name) had = &o;
        }
      }
      const bool made = made_elsewhere_.contains(reference);
      if (!made && (had == nullptr || had->role == owner.role)) continue;
      if (had != nullptr) {
        push(table, "owner", reference, DiffChange::changed,
             fmt::format("{} → {}", had->role, owner.role));
      }
      const std::string shown = fmt::format("{}.{}", home->schema.value_or(""), home->name);
      const bool role_missing = std::none_of(
          target.begin(), target.end(),
          [&](const DiffObject& x) { return x.kind == "role" && x.name == owner.role; });
      if (role_missing) {
        warn("partition", table, shown, "owner",
             fmt::format("{}: partition {} is owned by role {} in the source, which the target's "
                         "server lacks; create the "
                         "role, then give it the partition.",
                         table, shown, owner.role));
        continue;
      }
      groups_.objects_after_tables.push_back(fmt::format("ALTER TABLE {} OWNER TO {}", reference,
                                                         dialect_.quote_identifier(owner.role)));
    }
  }
}

void Comparison::compare_objects(std::span<const DiffObject> source, std::span<const DiffObject> target,
                                 std::span<const DiffTable> source_tables,
                                 std::span<const DiffTable> target_tables) {
  const std::string from = source_address_.schema.value_or(source_address_.database);
  const std::string to = target_address_.schema.value_or(target_address_.database);
  const auto moved = [&](const std::string& text, const std::string& own) {
    // A MariaDB object made from its side's own database (a trigger as
    // written) is made from the target's.
    if (dialect_.flavor() == Flavor::mysql && text == "USE " + dialect_.quote_identifier(own)) {
      return "USE " + dialect_.quote_identifier(to);
    }
    return cql_requalified(dialect_, text, own, to, true);
  };
  // A sequence the source's columns draw from is the tables' business, and
  // so is its owner where the source's drawing column owns it; any other
  // owner (another column, or none) is compared here. One the script
  // leaves behind goes with its owner (see leave_sequences).
  std::unordered_set<std::string> drawn;
  std::unordered_set<std::string> owner_in_tables;
  for (const DiffTable& t : source_tables) {
    for (const StructureColumn& c : t.structure.columns) {
      if (!c.default_sequence) continue;
      drawn.insert(c.default_sequence->name);
      if (c.default_sequence->owned) owner_in_tables.insert(c.default_sequence->name);
    }
  }
  leave_sequences(source, target, source_tables, target_tables, drawn, owner_in_tables);
  const auto type_of = [](std::span<const DiffTable> side, const std::string& table,
                          const std::string& column) -> std::optional<std::string> {
    for (const DiffTable& t : side) {
      if (t.structure.object.name != table) continue;
      for (const StructureColumn& c : t.structure.columns) {
        if (c.name == column) return c.data_type;
      }
    }
    return std::nullopt;
  };
  const auto retyped = [&](const std::string& table, const std::string& column) {
    const std::optional<std::string> a = type_of(source_tables, table, column);
    const std::optional<std::string> b = type_of(target_tables, table, column);
    return a && b && normalize_sql_text(moved(*a, from)) != normalize_sql_text(moved(*b, to));
  };
  const auto key = [](const DiffObject& o) { return o.kind + '\n' + o.table + '\n' + o.name; };
  // A foreign server belongs to the database, not the schema: it is only
  // looked up, for the foreign tables made on the target.
  const auto compared = [&](const DiffObject& o) {
    return !(o.kind == "sequence" && drawn.contains(o.name)) &&
           !(o.kind == "sequence owner" && owner_in_tables.contains(o.name)) &&
           o.kind != "foreign server" && o.kind != "role" && o.kind != "server tablespace";
  };
  // A tablespace is the server's: one the target's server lacks (where its
  // tablespaces were read) cannot take a relation.
  const auto first_line = [](const std::string& text) { return text.substr(0, text.find('\n')); };
  const bool tablespaces_read = std::any_of(target.begin(), target.end(), [](const DiffObject& x) {
    return x.kind == "server tablespace";
  });
  const auto tablespace_missing = [&](const DiffObject& o) {
    return o.kind == "tablespace" && tablespaces_read &&
           std::none_of(target.begin(), target.end(), [&](const DiffObject& x) {
             return x.kind == "server tablespace" && x.name == first_line(o.definition);
           });
  };
  const auto server_missing = [&](const DiffObject& o) { return server_missing_for(o, target); };
  std::unordered_map<std::string, const DiffObject*> target_by_key;
  for (const DiffObject& o : target) target_by_key.emplace(key(o), &o);
  const std::unordered_set<std::string>& unmade_tables = unmade_relations_;
  const auto unmade_read = [&](const DiffObject& o) { return unmade_read_by(o); };
  std::unordered_set<std::string> source_keys;
  const auto label = [](const DiffObject& o) {
    return !o.of.empty()         ? fmt::format("the owner of {} {}", o.of.substr(0, o.of.find('\n')), o.name)
           : o.table.empty()       ? fmt::format("{} {}", o.kind, o.name)
           : o.kind == "comment" ? fmt::format("the comment on {}{}", o.table, o.name.empty() ? "" : "." + o.name)
                                 : fmt::format("{} {} of table {}", o.kind, o.name, o.table);
  };
  // What an item says changed: for an owner, a grant or a tablespace, the
  // property each side has ("none" or the default where one has nothing);
  // for anything else `plain`.
  const auto detail = [&](const DiffObject* o, const DiffObject* t, std::string_view plain) {
    const DiffObject& any = o != nullptr ? *o : *t;
    const auto side = [&](const DiffObject* x, std::string_view missing) {
      if (x == nullptr) return std::string(missing);
      return !x->of.empty() ? x->server : first_line(moved(x->definition, x == o ? from : to));
    };
    if (!any.of.empty()) return fmt::format("owner {} → {}", side(t, "none"), side(o, "none"));
    if (any.kind == "tablespace") return fmt::format("tablespace {} → {}", side(t, "default"), side(o, "default"));
    if (any.kind == "grant" || any.kind == "column grant") {
      return fmt::format("privileges {} → {}", side(t, "default"), side(o, "default"));
    }
    return std::string(plain);
  };
  // A PostgreSQL view is made with the source's triggers, rules, grants
  // and column defaults on it: those are the view's business once it is
  // made.
  std::unordered_set<std::string> made_views;
  std::unordered_set<std::string> made_objects;
  std::vector<const DiffObject*> added_routines;
  const auto carried_by_view = [&](const DiffObject& o) {
    return (o.kind == "trigger" || o.kind == "rule" || o.kind == "grant" || o.kind == "column grant" ||
            o.kind == "default") &&
           made_views.contains(o.table);
  };
  const auto make = [&](const DiffObject& o) {
    if (dialect_.flavor() == Flavor::postgres && (o.kind == "view" || o.kind == "materialized view")) {
      made_views.insert(o.name);
    }
    made_objects.insert(o.kind + '\n' + o.name);
    auto& group = o.after_tables ? groups_.objects_after_tables : groups_.objects_before_tables;
    for (const std::string& statement : o.create) group.push_back(moved(statement, from));
  };
  // One made again in the target's place is defined by whom the target's
  // was, as a PostgreSQL view made again keeps its owner.
  const auto in_place_of = [](const DiffObject& o, const DiffObject& t) {
    DiffObject made = o;
    if (t.owner.empty()) return made;
    for (auto* statements : {&made.create, &made.trial}) {
      for (std::string& statement : *statements) {
        if (statement.starts_with("CREATE ")) statement.insert(7, "DEFINER=" + t.owner + " ");
      }
    }
    return made;
  };
  // A routine is tried under a name neither side's routines take (the
  // server compares routine names ignoring case), so the trial neither
  // meets a user's routine nor drops one.
  std::string trial_name = "cv_script_trial";
  const auto taken = [&](const std::string& name) {
    for (const auto side : {source, target}) {
      for (const DiffObject& x : side) {
        if ((x.kind == "function" || x.kind == "procedure") &&
            sql_text::ascii_upper(x.name) == sql_text::ascii_upper(name)) {
          return true;
        }
      }
    }
    return false;
  };
  for (int n = 2; taken(trial_name); ++n) trial_name = fmt::format("cv_script_trial_{}", n);
  const auto trial_named = [&](std::string statement) {
    const std::string written = dialect_.quote_identifier("cv_script_trial");
    const std::string own = dialect_.quote_identifier(trial_name);
    if (const std::size_t at = statement.find(written); at != std::string::npos) statement.replace(at, written.size(), own);
    return statement;
  };
  const auto drop = [&](const DiffObject& o) {
    dropped_objects_.insert(o.kind + '\n' + o.name);
    (o.after_tables ? groups_.object_drops_first : groups_.object_drops_last).push_back(moved(o.drop, to));
  };
  // What others are built on comes first: types before the domains and
  // routines that take them, tables' objects last; drops run the other way.
  // The other kinds follow, then owners (a sequence's after its table's,
  // which carries the sequences its columns own), then a sequence's column
  // (which must have its table's owner), and comments on all of them last.
  const auto ordered = [](std::span<const DiffObject> side) {
    static const std::vector<std::string> kRank = {"collation", "type", "domain", "sequence", "function", "procedure",
                                                   "aggregate", "operator", "conversion", "text search dictionary",
                                                   "text search configuration", "foreign table",
                                                   "view", "materialized view", "trigger", "event", "index",
                                                   "statistics"};
    static const std::vector<std::string> kLast = {"owner", "sequence owner", "comment"};
    std::vector<const DiffObject*> out;
    for (const DiffObject& o : side) out.push_back(&o);
    const auto rank = [&](const DiffObject* o) {
      const auto last = std::find(kLast.begin(), kLast.end(), o->kind);
      if (last != kLast.end()) {
        const bool of_sequence = o->kind == "owner" && o->of.starts_with("sequence\n");
        return 2 * (static_cast<std::ptrdiff_t>(kRank.size() + 1) + (last - kLast.begin())) + (of_sequence ? 1 : 0);
      }
      return 2 * (std::find(kRank.begin(), kRank.end(), o->kind) - kRank.begin());
    };
    std::stable_sort(out.begin(), out.end(), [&](const DiffObject* a, const DiffObject* b) { return rank(a) < rank(b); });
    // A view comes after the views it reads.
    const auto is_view = [](const DiffObject* o) { return o->kind == "view" || o->kind == "materialized view"; };
    const auto first = std::find_if(out.begin(), out.end(), is_view);
    const auto last = std::find_if_not(first, out.end(), is_view);
    std::vector<const DiffObject*> views(first, last);
    std::vector<const DiffObject*> placed;
    std::unordered_set<std::string> done;
    const std::function<void(const DiffObject*)> place = [&](const DiffObject* v) {
      if (!done.insert(v->name).second) return;
      for (const std::string& r : v->reads) {
        const auto read = std::find_if(views.begin(), views.end(), [&](const DiffObject* x) { return x->name == r; });
        if (read != views.end()) place(*read);
      }
      placed.push_back(v);
    };
    for (const DiffObject* v : views) place(v);
    std::copy(placed.begin(), placed.end(), first);
    // A domain whose default or check calls a routine of the side, or that
    // is over such a domain (a type made of one too), comes after the
    // routines.
    const auto is_routine = [](const DiffObject* o) {
      return o->kind == "function" || o->kind == "procedure";
    };
    // `name` as a word of `definition`, a routine's followed by its arguments.
    const auto names = [](const std::string& definition, const std::string& name, bool routine) {
      const auto word = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
      };
      for (std::size_t at = definition.find(name); at != std::string::npos;
           at = definition.find(name, at + 1)) {
        const std::size_t end = at + name.size();
        const bool ends = routine ? end < definition.size() && definition[end] == '('
                                  : end == definition.size() || !word(definition[end]);
        if ((at == 0 || !word(definition[at - 1])) && ends) return true;
      }
      return false;
    };
    // A type or domain comes after the types and domains it is made of (a
    // composite's attribute of a domain, a domain over a composite or over
    // another domain) and a domain after the sequence its default draws
    // from. The word after CREATE TYPE/DOMAIN is its own name.
    const auto is_type = [](const DiffObject* o) {
      return o->kind == "type" || o->kind == "domain";
    };
    const auto in_block = [&](const DiffObject* o) { return is_type(o) || o->kind == "sequence"; };
    const auto types_first = std::find_if(out.begin(), out.end(), in_block);
    const auto types_last = std::find_if_not(types_first, out.end(), in_block);
    const std::vector<const DiffObject*> types(types_first, types_last);
    std::vector<const DiffObject*> built;
    std::unordered_set<const DiffObject*> building;
    const std::function<void(const DiffObject*)> build = [&](const DiffObject* t) {
      if (!building.insert(t).second) return;
      const std::size_t body = t->definition.find(" AS ");
      const std::string made_of =
          body == std::string::npos ? std::string() : t->definition.substr(body);
      for (const DiffObject* other : types) {
        if (other != t && names(made_of, other->name, false)) build(other);
      }
      built.push_back(t);
    };
    for (const DiffObject* t : types) build(t);
    std::copy(built.begin(), built.end(), types_first);
    std::vector<std::pair<std::string, bool>> later;
    for (const DiffObject* r : out) {
      if (is_routine(r)) later.emplace_back(r->name.substr(0, r->name.find('(')), true);
    }
    std::vector<const DiffObject*> moved_domains;
    for (bool more = !later.empty(); more;) {
      more = false;
      for (const DiffObject* d : out) {
        if (!is_type(d) ||
            std::find(moved_domains.begin(), moved_domains.end(), d) != moved_domains.end()) {
          continue;
        }
        // A type is moved only for a domain it is made of.
        if (std::none_of(later.begin(), later.end(), [&](const auto& used) {
              return (d->kind == "domain" || !used.second) &&
                     names(d->definition, used.first, used.second);
            })) {
          continue;
        }
        moved_domains.push_back(d);
        later.emplace_back(d->name, false);
        more = true;
      }
    }
    if (!moved_domains.empty()) {
      std::erase_if(out, [&](const DiffObject* o) {
        return std::find(moved_domains.begin(), moved_domains.end(), o) != moved_domains.end();
      });
      // In the order found, so a domain over another follows it.
      const auto after = std::find_if(out.rbegin(), out.rend(), is_routine).base();
      out.insert(after, moved_domains.begin(), moved_domains.end());
    }
    return out;
  };
  const auto same_definition = [&](const DiffObject& o, const DiffObject& t) {
    return compared_definition(moved(o.definition, from)) == compared_definition(moved(t.definition, to));
  };
  // A PostgreSQL routine replaced in place keeps its parameters (names,
  // modes and defaults) and its result: its definition's first line and
  // its RETURNS line.
  const auto same_routine_head = [&](const DiffObject& o, const DiffObject& t) {
    const auto head = [](const std::string& definition) {
      std::size_t end = definition.find('\n');
      if (end != std::string::npos && definition.compare(end + 1, 9, " RETURNS ") == 0) {
        end = definition.find('\n', end + 1);
      }
      return definition.substr(0, end);
    };
    return normalize_sql_text(moved(head(o.definition), from)) == normalize_sql_text(moved(head(t.definition), to));
  };
  const auto same_shape = [&](const DiffObject& o, const DiffObject& t) {
    return normalize_sql_text(moved(o.shape, from)) == normalize_sql_text(moved(t.shape, to));
  };
  const std::unordered_set<std::string> reordered =
      dialect_.flavor() == Flavor::mysql ? mysql_triggers_out_of_order(source, target, same_definition)
                                         : std::unordered_set<std::string>{};
  // A routine the source has under other parameter names takes the place
  // of the target's, which goes first; one something uses (a default, a
  // check, a view) the server keeps, so the script keeps it and says why.
  std::unordered_map<std::string, const DiffObject*> held_routines;
  std::unordered_set<std::string> holding;
  for (const DiffObject& o : source) {
    if ((o.kind != "function" && o.kind != "procedure") || o.shape.empty() || target_by_key.contains(key(o))) continue;
    for (const DiffObject& t : target) {
      if (t.kind != o.kind || t.used_by.empty() || !same_shape(o, t)) continue;
      const bool in_source = std::any_of(source.begin(), source.end(), [&](const DiffObject& x) { return key(x) == key(t); });
      if (in_source) continue;
      held_routines[key(o)] = &t;
      holding.insert(key(t));
    }
  }
  for (const DiffObject* listed : ordered(source)) {
    const DiffObject& o = *listed;
    if (!compared(o) || !source_keys.insert(key(o)).second) continue;
    const std::string table = o.table.empty() ? o.name : o.table;
    const auto found = target_by_key.find(key(o));
    if (tablespace_missing(o) && (found == target_by_key.end() || !same_definition(o, *found->second))) {
      const DiffObject* there = found == target_by_key.end() ? nullptr : found->second;
      push(table, o.kind, o.name, there == nullptr ? DiffChange::added : DiffChange::changed, detail(&o, there, ""));
      warn(o.kind, o.table, o.name, "definition", fmt::format(
          "{}: {} is in tablespace {} in the source, which the target's server lacks; create the tablespace, then "
          "move it there.", table, o.name.empty() ? o.table : o.name, first_line(o.definition)));
      continue;
    }
    // An owner comes with its object: set where the script makes the
    // object (a table the tables' script makes included), in place where
    // both sides have it.
    if (!o.of.empty()) {
      const bool there = found != target_by_key.end();
      const bool differs = there && !same_definition(o, *found->second);
      const bool made = made_objects.contains(o.of);
      const bool set = !there ? (o.of.starts_with("table\n") ? !unmade_tables.contains(o.table) : made)
                              : differs || (made && !o.of.starts_with("table\n"));
      if (differs) push(table, o.kind, o.name, DiffChange::changed, detail(&o, found->second, "definition"));
      const bool role_missing = set && !o.server.empty() &&
                                std::none_of(target.begin(), target.end(),
                                             [&](const DiffObject& x) { return x.kind == "role" && x.name == o.server; });
      if (role_missing) {
        warn(o.kind, o.table, o.name, "definition", fmt::format(
            "{}: {} is role {} in the source, which the target's server lacks; create the role, then give it the "
            "object.", table, label(o), o.server));
      } else if (set) {
        make(o);
      }
      continue;
    }
    if (carried_by_view(o)) {
      if (found == target_by_key.end()) {
        push(table, o.kind, o.name, DiffChange::added, "");
      } else if (!same_definition(o, *found->second)) {
        push(table, o.kind, o.name, DiffChange::changed, "definition");
      }
      continue;
    }
    // A MariaDB view whose name the target's table holds: the table and
    // its rows stay.
    if (found == target_by_key.end() && dialect_.flavor() == Flavor::mysql && o.kind == "view" &&
        target_lookup_ != nullptr && target_lookup_->contains(o.name)) {
      warn(o.kind, "", o.name, "presence", fmt::format(
          "{0}: view {0} is only in the source, and the target has a table of that name, which the script keeps; "
          "make the view manually.", o.name));
      continue;
    }
    if (found == target_by_key.end()) {
      push(table, o.kind, o.name, DiffChange::added, detail(&o, nullptr, ""));
      if (const auto held = held_routines.find(key(o)); held != held_routines.end()) {
        std::vector<std::string> users;
        for (const DiffObject::Use& u : held->second->used_by) users.push_back(u.kind + " " + u.name);
        warn(o.kind, "", o.name, "definition", fmt::format(
            "{}: the target's {} {} takes the same arguments under other parameter names, and {} uses it, so the "
            "server would not drop it; the script keeps it. Drop what uses it and make the source's, or rename the "
            "parameters manually.", o.name, o.kind, held->second->name, fmt::join(users, ", ")));
        continue;
      }
      if ((o.kind == "function" || o.kind == "procedure") && !o.shape.empty()) added_routines.push_back(&o);
      if (o.create.empty()) {
        warn(o.kind, o.table, o.name, "presence",
             fmt::format("{}: {} is only in the source; create it manually.", table, label(o)));
      } else if (server_missing(o)) {
        warn(o.kind, o.table, o.name, "presence", fmt::format(
            "{}: {} is on server {}, which the target's database lacks; create the server, then the table.",
            table, label(o), o.server));
      } else if (const std::string* read = unmade_read(o)) {
        warn(o.kind, o.table, o.name, "presence", fmt::format(
            "{}: {} reads {}, which the script cannot make; create it once that is made.", table, label(o), *read));
      } else if (unmade_tables.contains(o.table)) {
        warn(o.kind, o.table, o.name, "presence",
             fmt::format("{}: {} waits for {}; set it once that is made.", table, label(o), o.table));
      } else {
        make(o);
      }
      continue;
    }
    const DiffObject& t = *found->second;
    if (dialect_.flavor() == Flavor::mysql && o.kind == "sequence") sequence_position(o, t);
    if (!o.owner.empty() && !t.owner.empty() && o.owner != t.owner) {
      warn(o.kind, o.table, o.name, "definer", fmt::format(
          "{}: {} is defined by {} in the source and by {} in the target; the script keeps the target's, so change "
          "it manually if the source's is wanted.", table, label(o), o.owner, t.owner));
    }
    const bool same = same_definition(o, t);
    if (o.kind == "trigger" && reordered.contains(o.name) && same) {
      push(table, o.kind, o.name, DiffChange::changed, "order");
      drop(t);
      make(in_place_of(o, t));
      continue;
    }
    if (same && o.state == t.state) {
      // A column the tables' script retypes takes its type's storage.
      if (o.kind == "column options" && retyped(o.table, o.name)) make(o);
      continue;
    }
    if (same) {
      push(table, o.kind, o.name, DiffChange::changed, "state");
      auto& group = o.after_tables ? groups_.objects_after_tables : groups_.objects_before_tables;
      for (const std::string& statement : o.change) group.push_back(moved(statement, from));
      continue;
    }
    push(table, o.kind, o.name, DiffChange::changed, detail(&o, &t, "definition"));
    std::vector<std::string> before;
    std::vector<std::string> after;
    // A view nothing holds is made again instead, as the views under a
    // changed column are.
    const bool in_place = dialect_.flavor() != Flavor::postgres ||
                          (o.kind == "view" ? !replaced(o, t) && !o.shape.empty()
                           : o.kind == "function" || o.kind == "procedure" ? same_routine_head(o, t)
                                                                           : true);
    if (!o.change.empty() && o.state.empty() && same_shape(o, t) && in_place) {
      auto& group = o.after_tables ? groups_.objects_after_tables : groups_.objects_before_tables;
      if (dialect_.flavor() == Flavor::postgres && o.kind == "sequence") {
        for (std::string& statement : onto_sequence_bounds(o.name, t.definition, o.definition)) {
          group.push_back(std::move(statement));
        }
      }
      for (std::string statement : o.change) {
        // A MariaDB view replaced in place keeps the target's definer,
        // which follows its algorithm.
        static constexpr std::string_view kReplaced = "CREATE OR REPLACE ALGORITHM=";
        const std::size_t algorithm_end =
            statement.starts_with(kReplaced) ? statement.find(' ', kReplaced.size()) : std::string::npos;
        if (dialect_.flavor() == Flavor::mysql && o.kind == "view" && !t.owner.empty() &&
            algorithm_end != std::string::npos) {
          statement.insert(algorithm_end + 1, "DEFINER=" + t.owner + " ");
        }
        group.push_back(moved(statement, from));
      }
      if (dialect_.flavor() == Flavor::postgres) refresh_computed(o, t, target_tables, group);
      if (!o.restart.empty() && !t.drawn_from) group.push_back(moved(o.restart, from));
      if (!o.restart.empty() && t.drawn_from) {
        warn(o.kind, o.table, o.name, "value", fmt::format(
            "{}: the target's {} has given out values already, so it goes on from where it is rather than from the "
            "source's start.", table, label(o)));
      }
    } else if (replaced(o, t) && !server_missing(o) && unmade_read(o) == nullptr &&
               (t.kind == "collation" || std::all_of(t.used_by.begin(), t.used_by.end(), [&](const auto& u) {
                  return released(u, target_tables);
                }))) {
      // What is made before the tables goes before its new self is made.
      if (o.after_tables) {
        drop(t);
      } else {
        dropped_objects_.insert(t.kind + '\n' + t.name);
        groups_.objects_before_tables.push_back(moved(t.drop, to));
      }
      const DiffObject made = in_place_of(o, t);
      make(made);
      auto& group = o.after_tables ? groups_.objects_after_tables : groups_.objects_before_tables;
      for (const std::string& statement : t.kept) group.push_back(moved(statement, to));
      for (const std::string& statement : made.trial) {
        groups_.object_trials.push_back(trial_named(moved(statement, from)));
      }
    } else if (o.kind == "collation" && rebuild_collation(o, t, target_tables, before, after)) {
      for (std::string& statement : before) groups_.objects_before_tables.push_back(std::move(statement));
      groups_.objects_before_tables.push_back(moved(t.drop, to));
      make(o);
      for (std::string& statement : after) groups_.objects_before_tables.push_back(std::move(statement));
    } else {
      warn(o.kind, o.table, o.name, "definition",
           fmt::format("{}: {} is defined otherwise on the two sides; change it manually.", table, label(o)));
    }
  }
  // A collation goes once nothing uses it, which is known once every other
  // drop is: it then goes last of all.
  std::vector<const DiffObject*> used_collations;
  for (const DiffObject* listed : ordered(target)) {
    const DiffObject& t = *listed;
    // An owner goes with its object.
    if (!compared(t) || source_keys.contains(key(t)) || !t.of.empty()) continue;
    const std::string table = t.table.empty() ? t.name : t.table;
    push(table, t.kind, t.name, DiffChange::removed, detail(nullptr, &t, ""));
    if (holding.contains(key(t))) continue;
    // The view's drop takes it; the view is made without it.
    if (carried_by_view(t)) continue;
    const bool on_dropped_view = dropped_objects_.contains("view\n" + t.table) ||
                                 dropped_objects_.contains("materialized view\n" + t.table);
    if (on_dropped_view && (t.kind == "grant" || t.kind == "column grant" || t.kind == "default")) continue;
    // A routine the source makes under other parameter names takes the
    // place of this one: the server refuses to make it while this stands.
    const bool displaced = !t.shape.empty() && !t.after_tables &&
                           std::any_of(added_routines.begin(), added_routines.end(), [&](const DiffObject* o) {
                             return o->kind == t.kind && same_shape(*o, t);
                           });
    // A MariaDB view whose name the source gives a table goes before the
    // table is made (a view holds no rows).
    const bool table_in_its_place = dialect_.flavor() == Flavor::mysql && t.kind == "view" &&
                                    source_lookup_ != nullptr && source_lookup_->contains(t.name);
    if ((displaced || table_in_its_place) && !t.drop.empty()) {
      dropped_objects_.insert(t.kind + '\n' + t.name);
      groups_.objects_before_tables.insert(groups_.objects_before_tables.begin(), moved(t.drop, to));
    } else if (t.drop.empty()) {
      warn(t.kind, t.table, t.name, "presence",
           fmt::format("{}: {} is only in the target; drop it manually.", table, label(t)));
    } else if (t.kind == "collation" && !t.used_by.empty()) {
      used_collations.push_back(&t);
    } else {
      drop(t);
    }
  }
  for (const DiffObject* t : used_collations) {
    std::vector<std::string> users;
    for (const DiffObject::Use& u : t->used_by) {
      if (!released(u, target_tables)) users.push_back(u.table.empty() ? u.kind + " " + u.name
                                                                        : fmt::format("{} {}.{}", u.kind, u.table, u.name));
    }
    if (users.empty()) {
      dropped_objects_.insert(t->kind + '\n' + t->name);
      groups_.object_drops_last.insert(groups_.object_drops_last.begin(), moved(t->drop, to));
      continue;
    }
    warn(t->kind, "", t->name, "presence", fmt::format(
        "{}: collation {} is only in the target, and what the script keeps still uses it ({}); drop it manually "
        "once nothing does.",
        t->name, t->name, fmt::join(users, ", ")));
  }
}

// Whether the target's object stops using what it uses once the script has
// run: a column dropped or retyped, or its table dropped; an index whose
// table is dropped; a view, domain, type or other object dropped.
// A routine whose body is replaced in place leaves what the target holds
// of its old results as it was: an index on an expression keeps the old
// values (and answers queries wrongly), a stored computed column its rows,
// a check passes rows that now break it. Each is brought up to date right
// after the new body, in the script's transaction: the index is rebuilt
// (REINDEX), the column's rows that no longer hold what it computes are
// computed again (an UPDATE of just those rows, which fires their update
// triggers), and the check is made again, which tests every row and fails
// the script where one breaks it. What the script drops anyway is left.
void Comparison::refresh_computed(const DiffObject& o, const DiffObject& t, std::span<const DiffTable> target_tables,
                                  std::vector<std::string>& group) {
  if ((o.kind != "function" && o.kind != "procedure") || same_definition(o, t)) return;
  for (const std::string& entry : t.stale) {
    std::vector<std::string> parts;
    for (std::size_t at = 0; at <= entry.size();) {
      const std::size_t end = std::min(entry.find('\x01', at), entry.size());
      parts.push_back(entry.substr(at, end - at));
      at = end + 1;
    }
    if (parts.size() != 4) continue;
    const std::string& kind = parts[0];
    const std::string& table = parts[1];
    const std::string& name = parts[2];
    if (source_lookup_ == nullptr) continue;
    const auto source_table = source_lookup_->find(table);
    const bool on_target = std::any_of(target_tables.begin(), target_tables.end(),
                                       [&](const DiffTable& x) { return x.structure.object.name == table; });
    // A partition's own index (of its parent's) stays while the tables'
    // script has not run, which it has where the routine comes after it.
    const bool partition = std::any_of(target_tables.begin(), target_tables.end(), [&](const DiffTable& x) {
      return std::any_of(x.structure.partitions.begin(), x.structure.partitions.end(),
                         [&](const TableStructure::Partition& p) { return p.object.name == table; });
    });
    const bool kept_table = source_table != source_lookup_->end() && on_target;
    if (!kept_table && !(kind == "index" && partition && !o.after_tables)) continue;
    if (kind == "index") {
      // One the source lacks is dropped by the tables' script.
      const auto& indexes = kept_table ? source_table->second->structure.indexes : std::vector<IndexInfo>{};
      if (kept_table &&
          std::none_of(indexes.begin(), indexes.end(), [&](const IndexInfo& i) { return i.name == name; })) {
        continue;
      }
      warn("index", table, name, "contents", fmt::format(
          "{}: index {} holds values of {}, whose body the script replaces; the script rebuilds the index after it "
          "(REINDEX).", table, name, o.name));
    } else if (kind == "column") {
      warn("column", table, name, "generation", fmt::format(
          "{}: column {} is computed by {}, whose body the script replaces; the script computes it again in the "
          "rows whose value changes (an UPDATE of those rows, which fires their update triggers).", table, name,
          o.name));
    } else {
      warn("constraint", table, name, "rows_maybe", fmt::format(
          "{}: check {} calls {}, whose body the script replaces; the script makes the check again, which tests "
          "every row: if a row breaks it, the script fails and changes nothing, so change those rows first.", table,
          name, o.name));
    }
    group.push_back(parts[3]);
  }
}

bool Comparison::released(const DiffObject::Use& u, std::span<const DiffTable> target_tables) const {
  const auto table_dropped = [&](const std::string& name) {
    const bool on_target = std::any_of(target_tables.begin(), target_tables.end(), [&](const DiffTable& t) {
      return t.structure.object.kind == ObjectKind::table && t.structure.object.name == name;
    });
    return on_target && source_lookup_ != nullptr && !source_lookup_->contains(name);
  };
  const std::string column = u.table + '\n' + u.name;
  if (u.kind == "column") {
    return table_dropped(u.table) || dropped_columns_.contains(column) || retyped_columns_.contains(column);
  }
  if (u.kind == "index") return table_dropped(u.table);
  if (u.kind == "view" || u.kind == "materialized view") {
    return released_views_.contains(u.name) || dropped_objects_.contains(u.kind + '\n' + u.name);
  }
  return u.table.empty() && dropped_objects_.contains(u.kind + '\n' + u.name);
}

// A collation defined otherwise on the target, and used there only by the
// tables' columns (and the indexes built on them) and by views the script
// makes again, is made again: in the script's one transaction those columns
// take the database's default collation meanwhile (`before`), and the new
// collation once it is made (`after`). A column a view holds, one of a
// table in a partitioning or inheritance, a domain, a type, an index of its
// own collation or anything else using it keeps the difference for the
// user.
bool Comparison::rebuild_collation(const DiffObject& source, const DiffObject& target,
                                   std::span<const DiffTable> target_tables, std::vector<std::string>& before,
                                   std::vector<std::string>& after) {
  if (dialect_.flavor() != Flavor::postgres || source.create.empty() || target.drop.empty() ||
      !target_address_.schema) {
    return false;
  }
  const auto in_lineage = [&](const TableStructure& t) {
    return !t.inherits.empty() || t.partition_key || !t.partitions.empty() ||
           std::any_of(target_tables.begin(), target_tables.end(), [&](const DiffTable& x) {
             return std::any_of(x.structure.partitions.begin(), x.structure.partitions.end(),
                                [&](const TableStructure::Partition& p) { return p.object.name == t.object.name; });
           });
  };
  std::vector<std::pair<const DiffTable*, const StructureColumn*>> columns;
  for (const DiffObject::Use& u : target.used_by) {
    if ((u.kind == "view" || u.kind == "materialized view") && released(u, target_tables)) continue;
    if (u.kind != "column") return false;
    if (dropped_columns_.contains(u.table + '\n' + u.name)) continue;
    const auto table = std::find_if(target_tables.begin(), target_tables.end(), [&](const DiffTable& x) {
      return x.structure.object.kind == ObjectKind::table && x.structure.object.name == u.table;
    });
    if (table == target_tables.end()) return false;
    if (source_lookup_ != nullptr && !source_lookup_->contains(u.table)) continue;
    const auto column = std::find_if(table->structure.columns.begin(), table->structure.columns.end(),
                                     [&](const StructureColumn& c) { return c.name == u.name; });
    if (column == table->structure.columns.end() || column->data_type.rfind(" COLLATE ") == std::string::npos ||
        in_lineage(table->structure) || !views_holding(*table, u.name).empty()) {
      return false;
    }
    columns.emplace_back(&*table, &*column);
  }
  const std::string collation = target_sequence(source.name);
  for (const auto& [table, column] : columns) {
    const std::string& name = table->structure.object.name;
    const std::string type = column->data_type.substr(0, column->data_type.rfind(" COLLATE "));
    const std::string alter = fmt::format("ALTER TABLE {} ALTER COLUMN {} TYPE {} COLLATE ",
                                          dialect_.table_reference(table_address(target_address_, name)),
                                          dialect_.quote_identifier(column->name), type);
    before.push_back(alter + "pg_catalog.\"default\"");
    after.push_back(alter + collation);
    // The indexes and checks over the column are made again under the new
    // collation, which the rows may not meet.
    const auto& s = table->structure;
    const bool keyed = std::any_of(s.indexes.begin(), s.indexes.end(), [&](const IndexInfo& i) {
      return i.unique && (i.columns.empty() ||
                          std::find(i.columns.begin(), i.columns.end(), column->name) != i.columns.end());
    });
    const bool checked = std::any_of(s.constraints.begin(), s.constraints.end(), [](const ConstraintInfo& k) {
      return k.kind == ConstraintKind::check || k.kind == ConstraintKind::exclusion;
    });
    if (keyed || checked) {
      warn("column", name, column->name, "rows_maybe", fmt::format(
          "{}: column {} takes collation {} as the source defines it, under which the target's rows may repeat a "
          "key's values or fail a check; if the script fails, change those rows first.",
          name, column->name, source.name));
    }
  }
  return true;
}

Result<SchemaDiff> Comparison::finish() {
  mysql_refuse_unkept_references(mysql_kept_, target_address_.database, groups_.mysql,
                                 diff_.warnings);
  mysql_refuse_outer_reference_changes(mysql_kept_, groups_.mysql, diff_.warnings);
  if (!mysql_kept_.empty()) mysql_rebind_foreign_keys(mysql_kept_, target_address_, groups_.mysql, diff_.row_checks);
  mysql_place_late_drops(target_address_, groups_.mysql);
  // MySQL-family DDL is not transactional: what goes goes only after every
  // statement the rows could refuse.
  const bool late_drops = dialect_.flavor() == Flavor::mysql;
  std::vector<std::string> statements;
  const auto object_drops = [&] {
    for (auto it = groups_.object_drops_first.rbegin(); it != groups_.object_drops_first.rend(); ++it) {
      statements.push_back(std::move(*it));
    }
    groups_.object_drops_first.clear();
  };
  if (!late_drops) object_drops();
  for (std::string& s : groups_.cql_view_drops) statements.push_back(std::move(s));
  // PostgreSQL: foreign keys go before the keys and indexes they stand on.
  const bool keys_first = dialect_.flavor() == Flavor::postgres;
  if (keys_first) rebind_foreign_keys();
  const auto foreign_key_drop = [&](const SchemaChange& c) {
    const auto* drop = std::get_if<SchemaChange::DropConstraint>(&c.change);
    return keys_first && drop != nullptr && drop->kind == ConstraintKind::foreign_key;
  };
  for (auto it = groups_.dependent_drops.rbegin(); it != groups_.dependent_drops.rend(); ++it) {
    if (!foreign_key_drop(*it)) continue;
    if (auto done = emit(*it, nullptr, statements); !done) return std::unexpected(done.error());
  }
  for (const SchemaChange& c : groups_.drops) {
    if (!foreign_key_drop(c)) continue;
    if (auto done = emit(c, nullptr, statements); !done) return std::unexpected(done.error());
  }
  for (auto it = groups_.dependent_drops.rbegin(); it != groups_.dependent_drops.rend(); ++it) {
    if (foreign_key_drop(*it)) continue;
    if (auto done = emit(*it, nullptr, statements); !done) return std::unexpected(done.error());
  }
  const auto mysql_phase = [&](MysqlPhase phase) {
    for (std::string& s : groups_.mysql.phases[static_cast<std::size_t>(phase)]) statements.push_back(std::move(s));
  };
  // MySQL family: a refusal the rows give that the compare foresees from
  // what the target holds now stops the script before its first change,
  // so a refused script leaves the target as it was.
  std::vector<std::string> guards;
  // A guard for what the server rounds rather than refuse: kept even
  // before a lone statement.
  bool mode_bound = groups_.mysql.unrefused;
  if (dialect_.flavor() == Flavor::mysql) {
    mysql_foresee_references(mysql_kept_, target_address_.database, groups_.mysql, diff_.row_checks);
  }
  for (const DiffRowCheck& check : dialect_.flavor() == Flavor::mysql ? diff_.row_checks : std::vector<DiffRowCheck>{}) {
    const std::string table = dialect_.table_reference(table_address(target_address_, check.table));
    std::string offending;
    std::string message;
    if (check.need == DiffRowCheck::Need::unique && check.foreseen) {
      offending = fmt::format("SELECT 1 FROM {} WHERE {} GROUP BY {} HAVING COUNT(*) > 1", table, check.about,
                              check.expression);
      message = fmt::format("{}: rows of the target repeat values of key {}, so adding it fails; change those rows "
                            "first.",
                            check.table, check.column);
    } else if (check.need == DiffRowCheck::Need::no_nulls) {
      offending = fmt::format("SELECT 1 FROM {} WHERE {} IS NULL", table, dialect_.quote_identifier(check.column));
      message = fmt::format("{}: column {} holds NULL in rows of the target, so making it NOT NULL fails; fill those "
                            "rows first.",
                            check.table, check.column);
    } else if (check.need == DiffRowCheck::Need::fits && check.foreseen) {
      offending = fmt::format("SELECT 1 FROM {} WHERE NOT ({})", table, check.expression);
      message = mysql_unfit_message(check);
      // A number the server rounds rather than refuse, in every mode.
      mode_bound = mode_bound || mysql_rounds_into(check.about) || mysql_cuts_time_of_day(check);
    } else if (check.need == DiffRowCheck::Need::references && check.foreseen) {
      offending = fmt::format("SELECT 1 FROM {} WHERE NOT ({})", table, check.expression);
      message = fmt::format("{}: rows of the target refer to rows {} lacks, so adding foreign key {} fails; change "
                            "those rows first.",
                            check.table, check.about, check.column);
    } else if (check.need == DiffRowCheck::Need::casts && check.foreseen) {
      offending = "SELECT 1";
      message = fmt::format("{}: column {} cannot become {}: MariaDB casts no value of its type to it, so changing "
                            "its type fails; drop and add the column, or change it manually.",
                            check.table, check.column, check.about);
    } else if (check.need == DiffRowCheck::Need::partitioned) {
      offending = fmt::format("SELECT 1 FROM {} WHERE NOT ({})", table, check.expression);
      message = partition_refusal_message(check.table);
    } else if (check.need == DiffRowCheck::Need::satisfied && check.foreseen) {
      offending = fmt::format("SELECT 1 FROM {} WHERE NOT ({})", table, check.expression);
      message = !check.refusal.empty()
                    ? check.refusal
                    : fmt::format(
                          "{}: rows of the target do not meet check {}, so adding it "
                          "fails; change those rows first.",
                          check.table, check.column);
    } else if (check.need == DiffRowCheck::Need::computed && check.foreseen) {
      // Without a strict sql_mode the server stores what it can of a value
      // rather than refuse it: kept even before a lone statement.
      mode_bound = true;
      for (std::string& g : mysql_computed_guard(table, check)) guards.push_back(std::move(g));
      if (check.about.empty()) continue;
      offending = fmt::format("SELECT 1 FROM {} WHERE NOT ({})", table, check.about);
      message = check.refusal;
    } else {
      continue;
    }
    if (check.stays) message = mysql_recomputed_message(check);
    for (std::string& g : mysql_refusal_guard(offending, message)) guards.push_back(std::move(g));
  }
  // The trial copies the rows of every table it tries: only where the
  // script has statements a refusal could come between.
  std::vector<std::string> trial;
  std::size_t trial_at = guards.size();
  if (dialect_.flavor() == Flavor::mysql) {
    trial = mysql_trial_rows(mysql_kept_, target_address_.database, groups_.mysql, target_names_);
  }
  for (std::string& s : groups_.object_trials) guards.push_back(std::move(s));
  for (std::string& s : groups_.mysql.guards) guards.push_back(std::move(s));
  for (const MysqlPhase phase :
       {MysqlPhase::drop_foreign_keys, MysqlPhase::drop_keys, MysqlPhase::drop_computed}) {
    mysql_phase(phase);
  }
  const auto table_drops = [&]() -> Result<void> {
    for (const SchemaChange& c : groups_.drops) {
      if (foreign_key_drop(c)) continue;
      if (auto done = emit(c, nullptr, statements); !done) return std::unexpected(done.error());
    }
    return {};
  };
  if (!late_drops) CV_TRY(table_drops());
  // MySQL family: sequences come before the tables whose defaults draw
  // from them.
  if (late_drops) {
    for (std::string& s : groups_.objects_before_tables) statements.push_back(std::move(s));
    groups_.objects_before_tables.clear();
  }
  for (const MysqlPhase phase : {MysqlPhase::early_options, MysqlPhase::create_tables, MysqlPhase::columns,
                                 MysqlPhase::keys, MysqlPhase::after_keys, MysqlPhase::options}) {
    mysql_phase(phase);
  }
  for (std::string& s : groups_.identity_drops) statements.push_back(std::move(s));
  for (std::string& s : groups_.cql_type_drops) statements.push_back(std::move(s));
  for (std::string& s : groups_.cql_type_creations) statements.push_back(std::move(s));
  // A sequence a column draws from is made before the objects, as a
  // domain's default may draw from it too.
  for (const std::string& s : groups_.sequences) statements.push_back(s);
  for (std::string& s : groups_.objects_before_tables) statements.push_back(std::move(s));
  // PostgreSQL: a generated column added to a kept table is computed from
  // its columns as the alterations leave them.
  std::vector<SchemaChange> computed_additions;
  if (dialect_.flavor() == Flavor::postgres) {
    const auto computed = [](const SchemaChange& c) {
      const auto* add = std::get_if<SchemaChange::AddColumn>(&c.change);
      return add != nullptr && add->column.generation_expression.has_value();
    };
    std::vector<SchemaChange> others;
    for (SchemaChange& c : groups_.additions) (computed(c) ? computed_additions : others).push_back(std::move(c));
    groups_.additions = std::move(others);
  }
  if (auto done = emit_additions(statements); !done) return std::unexpected(done.error());
  for (const SchemaChange& c : groups_.cql_static_additions) {
    const std::size_t first = statements.size();
    if (auto done = emit(c, nullptr, statements); !done) return std::unexpected(done.error());
    for (std::size_t i = first; i < statements.size(); ++i) statements[i] += " STATIC";
  }
  for (const Alteration& a : groups_.inherited_default_drops) {
    const std::size_t first = statements.size();
    if (auto done = emit(a.change, a.target, statements); !done)
      return std::unexpected(done.error());
    for (std::size_t i = first; a.only && i < statements.size(); ++i) only_table(statements[i]);
  }
  for (const Alteration& a : groups_.alterations) {
    const std::size_t first = statements.size();
    if (auto done = emit(a.change, a.target, statements); !done) {
      return std::unexpected(done.error());
    }
    for (std::size_t i = first; a.only && i < statements.size(); ++i) only_table(statements[i]);
  }
  for (const SchemaChange& c : computed_additions) {
    if (auto done = emit(c, nullptr, statements); !done) return std::unexpected(done.error());
  }
  for (const std::string& s : groups_.cql_table_scripts) statements.push_back(s);
  for (std::string& s : groups_.index_scripts) statements.push_back(std::move(s));
  // Keys after indexes, and foreign keys after the keys they may point at.
  std::stable_partition(groups_.key_additions.begin(), groups_.key_additions.end(), [](const KeyAddition& k) {
    return !std::holds_alternative<SchemaChange::AddForeignKey>(k.change.change);
  });
  for (const KeyAddition& k : groups_.key_additions) {
    if (k.statement) {
      statements.push_back(*k.statement);
      continue;
    }
    const std::size_t first = statements.size();
    if (auto done = emit(k.change, nullptr, statements); !done) return std::unexpected(done.error());
    for (std::size_t i = first; i < statements.size(); ++i) with_key_modifiers(statements[i], k);
  }
  mysql_phase(MysqlPhase::foreign_keys);
  mysql_phase(MysqlPhase::drop_late);
  // Before the tables, which take their triggers with them.
  object_drops();
  mysql_phase(MysqlPhase::drop_columns);
  if (late_drops) CV_TRY(table_drops());
  for (std::string& s : groups_.cql_index_scripts) statements.push_back(std::move(s));
  for (std::string& s : groups_.cql_view_creations) statements.push_back(std::move(s));
  for (const std::string& s : groups_.sequence_owners) statements.push_back(s);
  for (const std::string& s : groups_.identity_kinds) statements.push_back(s);
  for (std::string& s : groups_.objects_after_tables) statements.push_back(std::move(s));
  for (auto it = groups_.object_drops_last.rbegin(); it != groups_.object_drops_last.rend(); ++it) {
    statements.push_back(std::move(*it));
  }
  // The session's own setting comes back at the end, so the user's later
  // ALTERs of versioned tables are refused as before.
  if (groups_.mysql.versioned_alters) {
    guards.insert(guards.begin(), {"SET @cv_versioning_history = @@SESSION.system_versioning_alter_history",
                                   "SET SESSION system_versioning_alter_history = KEEP"});
    trial_at += 2;
    statements.push_back("SET SESSION system_versioning_alter_history = @cv_versioning_history");
  }
  // A lone statement the rows refuse changes nothing before its refusal:
  // it needs only the guards for what the server would take rather than
  // refuse, not the trial.
  const bool several = statements.size() > 1 || groups_.mysql.versioned_alters;
  if (several) {
    guards.insert(guards.begin() + static_cast<std::ptrdiff_t>(trial_at),
                  std::make_move_iterator(trial.begin()), std::make_move_iterator(trial.end()));
  }
  if (several || mode_bound) {
    statements.insert(statements.begin(), std::make_move_iterator(guards.begin()),
                      std::make_move_iterator(guards.end()));
  }
  if (dialect_.flavor() == Flavor::mysql) {
    // The engine's client ends a statement at every ";" outside quotes: a
    // routine's, trigger's or event's body of several statements is
    // written between DELIMITER lines, which the editor reads too.
    for (std::string& statement : statements) {
      if (has_inner_semicolon(statement)) statement = "DELIMITER ;;\n" + statement + ";;\nDELIMITER ";
    }
  }
  if (!statements.empty()) diff_.sql = schema_change_script(statements);
  return std::move(diff_);
}

}  // namespace

std::string_view diff_change_name(DiffChange change) {
  static constexpr std::array<std::string_view, 3> kNames = {"added", "removed", "changed"};
  return kNames[static_cast<std::size_t>(change)];
}

void write_json(json::Writer& w, const SchemaDiffItem& item) {
  w.begin_object()
      .field("table", item.table)
      .field("kind", item.kind)
      .field("name", item.name)
      .field("change", diff_change_name(item.change))
      .field("detail", item.detail)
      .end_object();
}

std::string normalize_sql_text(std::string_view text) {
  // Keywords and white space are the server's spelling; what stands inside
  // quotes is a value or a name and is compared as written: 'X' is not 'x',
  // "Foo" not foo, and a dollar-quoted body keeps its every blank.
  const auto is_word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
  };
  std::string out;
  out.reserve(text.size());
  bool blank = false;
  std::size_t pos = sql_text::skip_spaces(text, 0);
  while (pos < text.size()) {
    if (const std::size_t after = sql_text::skip_spaces(text, pos); after != pos) {
      blank = true;
      pos = after;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    const char c = text[pos];
    std::size_t end = pos + 1;
    if (c == '\'' || c == '"' || c == '`') {
      while (end < text.size() && text[end] != c) ++end;
      end = std::min(end + 1, text.size());
    } else if (c == '$' && (pos == 0 || !is_word(text[pos - 1]))) {
      std::size_t tag_end = pos + 1;
      while (tag_end < text.size() && is_word(text[tag_end]) && !(text[tag_end] >= '0' && text[tag_end] <= '9' && tag_end == pos + 1)) {
        ++tag_end;
      }
      if (tag_end < text.size() && text[tag_end] == '$') {
        const std::string_view tag = text.substr(pos, tag_end + 1 - pos);
        const std::size_t close = text.find(tag, tag_end + 1);
        end = close == std::string_view::npos ? text.size() : close + tag.size();
      }
    }
    if (end > pos + 1) {
      out.append(text.substr(pos, end - pos));
    } else {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    pos = end;
  }
  return out;
}

std::string primary_key_text(const DiffTable& table) {
  if (!table.key_roles.empty()) {
    std::vector<std::string> partition;
    std::string clustering;
    for (const KeyRole& k : table.key_roles) {
      if (k.role == KeyRoleKind::partition) {
        partition.push_back(k.column);
      } else {
        clustering += fmt::format(", {}{}", k.column, k.descending ? " desc" : "");
      }
    }
    return fmt::format("({}){}", fmt::join(partition, ", "), clustering);
  }
  const IndexInfo* primary = first_primary_index(table.structure);
  return primary ? fmt::format("{}", fmt::join(primary->columns, ", ")) : std::string();
}

namespace {
Result<SchemaDiff> compare_all(const SqlDialect& dialect, std::span<const DiffTable> source,
                               std::span<const DiffTable> target, const DiffAddress& source_address,
                               const DiffAddress& target_address, std::span<const DiffObject> source_objects,
                               std::span<const DiffObject> target_objects, bool with_objects);
}  // namespace

Result<SchemaDiff> compare_schema_models(const SqlDialect& dialect,
                                         std::span<const DiffTable> source,
                                         std::span<const DiffTable> target,
                                         const DiffAddress& source_address,
                                         const DiffAddress& target_address) {
  return compare_all(dialect, source, target, source_address, target_address, {}, {}, false);
}

Result<SchemaDiff> compare_schema_models(const SqlDialect& dialect,
                                         std::span<const DiffTable> source,
                                         std::span<const DiffTable> target,
                                         const DiffAddress& source_address,
                                         const DiffAddress& target_address,
                                         std::span<const DiffObject> source_objects,
                                         std::span<const DiffObject> target_objects) {
  return compare_all(dialect, source, target, source_address, target_address, source_objects, target_objects,
                     true);
}

namespace {

Result<SchemaDiff> compare_all(const SqlDialect& dialect, std::span<const DiffTable> source,
                               std::span<const DiffTable> target, const DiffAddress& source_address,
                               const DiffAddress& target_address, std::span<const DiffObject> source_objects,
                               std::span<const DiffObject> target_objects, bool with_objects) {
  std::vector<DiffTable> keyed_source;
  std::vector<DiffTable> keyed_target;
  std::vector<DiffObject> named_source_objects;
  std::vector<DiffObject> named_target_objects;
  std::vector<std::pair<std::string, std::vector<std::string>>> schema_names;
  if (dialect.flavor() == Flavor::snowflake) {
    keyed_source = with_unique_key_indexes(source);
    keyed_target = with_unique_key_indexes(target);
    source = keyed_source;
    target = keyed_target;
  } else if (dialect.flavor() == Flavor::postgres && source_address.schema && target_address.schema) {
    keyed_source = readdressed(dialect, source, *source_address.schema, *target_address.schema, &schema_names);
    keyed_target = readdressed(dialect, target, *target_address.schema, *target_address.schema, nullptr);
    source = keyed_source;
    target = keyed_target;
    named_source_objects = objects_readdressed(dialect, source_objects, *source_address.schema,
                                               *target_address.schema);
    named_target_objects = objects_readdressed(dialect, target_objects, *target_address.schema,
                                               *target_address.schema);
    source_objects = named_source_objects;
    target_objects = named_target_objects;
  }
  const std::vector<const DiffTable*> source_tables = tables_of_kind_table(source, foreign_table_names(source_objects));
  const std::vector<const DiffTable*> target_tables = tables_of_kind_table(target, foreign_table_names(target_objects));
  const TableLookup source_lookup = tables_by_name(source_tables);
  const TableLookup target_lookup = tables_by_name(target_tables);
  Comparison comparison(dialect, source_address, target_address);
  comparison.set_source_lookup(&source_lookup);
  comparison.set_target_lookup(&target_lookup);
  std::unordered_set<std::string> target_names;
  for (const DiffTable& t : target) target_names.insert(t.structure.object.name);
  for (const DiffObject& o : target_objects) target_names.insert(o.name);
  comparison.set_target_names(std::move(target_names));
  // Without the objects beside the tables, what the tables use of them is
  // named instead.
  for (const auto& [table, names] : with_objects ? decltype(schema_names){} : schema_names) {
    comparison.warn("table", table, table, "uses", fmt::format(
        "{}: uses {} of schema {}; types, domains and functions are not compared, and the script uses "
        "the target schema's own of those names: make sure they match (enum labels, domain checks, "
        "function bodies).",
        table, fmt::join(names, ", "), *source_address.schema));
  }
  // Views are among the objects read, where those are.
  if (dialect.flavor() != Flavor::cql && !with_objects) {
    const auto views = [](std::span<const DiffTable> side) {
      std::vector<std::string> out;
      for (const DiffTable& t : side) {
        const ObjectKind kind = t.structure.object.kind;
        if (kind == ObjectKind::view || kind == ObjectKind::materialized_view) out.push_back(t.structure.object.name);
      }
      return out;
    };
    const std::vector<std::string> source_views = views(source);
    const std::vector<std::string> target_views = views(target);
    if (!source_views.empty() || !target_views.empty()) {
      // Views on one side only differ by their presence.
      const bool shared = std::any_of(source_views.begin(), source_views.end(), [&](const std::string& v) {
        return std::find(target_views.begin(), target_views.end(), v) != target_views.end();
      });
      comparison.warn("view", "", fmt::format("{}", fmt::join(source_views.empty() ? target_views : source_views, ",")),
                      shared ? "definition" : "presence", fmt::format(
          "Views are not compared (source: {}; target: {}): compare and change them manually.",
          source_views.empty() ? "none" : fmt::format("{}", fmt::join(source_views, ", ")),
          target_views.empty() ? "none" : fmt::format("{}", fmt::join(target_views, ", "))));
    }
  }
  if (dialect.flavor() == Flavor::cql) {
    comparison.plan_cql_types(source, target);
    comparison.plan_cql_views(source, target);
  }
  comparison.release_views(source_objects, target_objects);
  comparison.set_target_sequences(target_objects);
  std::unordered_set<std::string> compared;
  for (const DiffTable* listed : source_tables) {
    const std::string& name = listed->structure.object.name;
    // A name listed twice is compared once, through its first table.
    if (!compared.insert(name).second) continue;
    const auto s = source_lookup.find(name);
    if (s == source_lookup.end()) return std::unexpected(AppError::internal("source table vanished"));
    const auto t = target_lookup.find(name);
    // A partition of the target stands where the source has a table of its
    // own: its parent's compare names it, and making it again would fail.
    const bool target_partition = std::any_of(target_tables.begin(), target_tables.end(), [&](const DiffTable* o) {
      return std::any_of(o->structure.partitions.begin(), o->structure.partitions.end(),
                         [&](const TableStructure::Partition& p) {
                           return p.object.name == name &&
                                  same_address(p.object.database, p.object.schema, target_address);
                         });
    });
    if (t == target_lookup.end() && target_partition) continue;
    if (t == target_lookup.end() && std::any_of(target_objects.begin(), target_objects.end(), [&](const DiffObject& o) {
          return o.kind == "partition" && o.name == name;
        })) {
      comparison.leave_for_partition_elsewhere(name);
      continue;
    }
    if (t == target_lookup.end()) {
      if (auto added = comparison.new_table(*s->second); !added) {
        return std::unexpected(std::move(added.error()));
      }
    } else {
      comparison.table_on_both_sides(*s->second, *t->second);
    }
  }
  if (dialect.flavor() == Flavor::sqlserver) {
    comparison.sqlserver_unbind_incoming_keys(target_tables, source_lookup);
  }
  // The MySQL family: a table the source has as a view is not dropped for
  // a view the script cannot make; its rows stay and the user is told.
  std::vector<const DiffTable*> droppable = target_tables;
  if (dialect.flavor() == Flavor::mysql) {
    std::erase_if(droppable, [&](const DiffTable* t) {
      const std::string& name = t->structure.object.name;
      if (source_lookup.contains(name)) return false;
      const bool view = std::any_of(source.begin(), source.end(), [&](const DiffTable& s) {
        const ObjectKind kind = s.structure.object.kind;
        return s.structure.object.name == name &&
               (kind == ObjectKind::view || kind == ObjectKind::materialized_view);
      });
      if (view) {
        comparison.warn("table", name, name, "presence", fmt::format(
            "{0} is a table in the target and a view in the source; change it manually.", name));
      }
      return view;
    });
  }
  comparison.dropped_tables(droppable, source_lookup);
  comparison.push_cql_items();
  comparison.compare_objects(source_objects, target_objects, source, target);
  comparison.own_partitions_elsewhere(source, target_objects);
  return comparison.finish();
}

}  // namespace

void write_json(json::Writer& w, const DiffWarning& warning) {
  w.begin_object()
      .field("kind", warning.kind)
      .field("table", warning.table)
      .field("name", warning.name)
      .field("property", warning.property)
      .end_object();
}

std::vector<std::string> warning_texts(const SchemaDiff& diff) {
  std::vector<std::string> out;
  out.reserve(diff.warnings.size());
  for (const DiffWarning& w : diff.warnings) out.push_back(w.text);
  return out;
}

}  // namespace cv
