// Server code a run reaches, read from the catalogue and judged before the
// destructive question is decided.
#include "app/commands/guard_server_code.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "app/commands/query_support.hpp"
#include "core/cell.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/read_timeout.hpp"
#include "core/sql/classify.hpp"
#include "core/sql/statement_utils.hpp"
#include "core/sql/tokenizer.hpp"
#include "core/sql/tx_effect.hpp"

namespace cv::app {
namespace {

// Reads one after another: the run's own names, then the code the bodies
// read so far name. A chain longer than this is asked about.
constexpr int kMaxReads = 5;
// The longest a read on the session's other connection may take before the
// session's own connection reads instead: a server that stopped answering
// must not hold the run past its time-out.
constexpr std::uint32_t kApartReadSecs = 1;
// The texts of bodies nested into (DO blocks, EXECUTE'd strings).
constexpr int kMaxTextDepth = 4;

std::string json_text(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out += c;
    }
  }
  return out + '"';
}

bool same_word(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool word_in(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return same_word(word, w); });
}

// Reserved words: never the name of code or of a relation as written bare,
// so a run of nothing else reads nothing. Aggregates such as count and max
// are not among them: a user's own of that name on another type is found
// along the path before the built-in one fits.
bool reserved(std::string_view word) {
  static const std::unordered_set<std::string_view> kWords{"select", "from", "where", "insert", "into", "values", "update", "set", "delete", "and", "or",
                        "not", "null", "true", "false", "as", "on", "join", "left", "right", "inner", "outer", "full",
                        "cross", "group", "by", "order", "having", "limit", "offset", "begin", "commit", "rollback",
                        "end", "create", "table", "drop", "alter", "is", "in", "case", "when", "then", "else",
                        "distinct", "all", "union", "except", "intersect", "with", "returning", "default", "show",
                        "use", "explain", "analyze", "analyse", "call", "do", "perform", "exists", "between", "like",
                        "asc", "desc", "cast", "any", "some", "array", "row", "using", "natural", "lateral", "only",
                        "start", "transaction", "savepoint", "release", "work", "if", "return", "returns", "language",
                        "declare", "execute", "immediate", "prepare", "deallocate", "function", "procedure",
                        "trigger", "view", "replace", "each", "for", "after", "before", "instead", "of", "to",
                        "loop", "while", "elsif", "elseif", "exception", "raise", "notice", "atomic", "sql", "plpgsql",
                        "int", "integer", "text", "bigint", "varchar", "boolean", "numeric", "event", "schedule",
                        "at", "every", "enable", "disable", "current_timestamp", "current_date",
                        "coalesce", "new", "old", "modifies", "reads", "data",
                        "deterministic", "contains", "security", "definer", "invoker", "volatile", "stable",
                        "immutable", "strict", "leave", "iterate", "repeat", "until", "handler", "continue", "exit",
                        "found", "get", "diagnostics", "open", "close", "fetch", "cursor", "truncate", "merge",
                        "matched", "window", "over", "partition", "filter", "within", "interval", "primary", "key",
                        "references", "unique", "check", "constraint", "index", "temp", "temporary", "language"};
  char lower[24];
  if (word.size() > sizeof lower) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    lower[k] = word[k] >= 'A' && word[k] <= 'Z' ? static_cast<char>(word[k] - 'A' + 'a') : word[k];
  }
  return kWords.contains(std::string_view(lower, word.size()));
}

// Words of that list that PostgreSQL also calls as functions (pg_catalog
// has them): a user's own of the name for another type, along the path,
// is what the server picks, as for sum.
bool function_word(std::string_view word) {
  return word_in(word, {"every", "left", "like", "repeat", "replace", "right", "text"});
}

// A name as the catalogue keeps it: quotes removed and doubled quotes read,
// a bare PostgreSQL name folded to lower case.
std::string catalogue_name(std::string_view written, TokenKind kind, Flavor flavor) {
  std::string name;
  if (kind == TokenKind::quoted_ident && written.size() >= 2) {
    const char quote = written.front();
    for (std::size_t i = 1; i + 1 < written.size(); ++i) {
      name += written[i];
      if (written[i] == quote && i + 2 < written.size() && written[i + 1] == quote) ++i;
    }
    return name;
  }
  for (const char c : written) {
    name += flavor == Flavor::postgres && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return name;
}

// A name the statements write: code called ('c'), a relation read ('r') or
// written ('w'), a MariaDB event enabled ('e'). `via` tells how the run
// reaches it ("calls the function public.g(), which").
// PostgreSQL also: an operator used ('o'), a type cast to ('y').
struct Wanted {
  std::string schema;  // empty: along the search path, or the current database
  std::string name;
  char kind = 'c';
  std::string via;
  // A PostgreSQL call's argument types where each is certain (the oids as
  // the catalogue writes an argument list, "23 25"): the overload that
  // matches them exactly is the one the server runs. For an operator,
  // its operands as the read resolves them (see operand_type).
  std::optional<std::string> args = std::nullopt;
  // The relations whose columns an operand named ("c<name>") may be.
  std::optional<std::string> rels = std::nullopt;
  // The search path a bare name is looked up along where the code that
  // names it set its own (a JSON array of schemas); none: the session's.
  std::optional<std::string> path = std::nullopt;
};

// A wanted name's key: its kind, schema, name, any argument types and path.
std::tuple<char, std::string, std::string> wanted_key(const Wanted& w, std::string name) {
  if (w.args) name += "(" + *w.args + ")";
  if (w.rels) name += *w.rels;
  if (w.path) name += "\x02" + *w.path;
  return {w.kind, w.schema, std::move(name)};
}

struct WantedOid {
  std::string oid;
  std::string via;
  std::optional<std::string> path = std::nullopt;
};

struct Names {
  std::vector<Wanted> names;
  // PostgreSQL DDL, as the words that start each statement (for an event
  // trigger's tag filter).
  std::vector<std::vector<std::string>> ddl;
  std::set<std::tuple<char, std::string, std::string>> known;
  // A statement of the run changed the search path (or the database):
  // the code its later statements call by a bare name is not found along
  // the path the catalogue read uses.
  bool path_switched = false;
  std::vector<std::string> called_after_switch;
  // Reading code kept on the server: the search path its statements run
  // in from this point (a JSON array of schemas, or kAnySchema where it
  // is built when the code runs); none: the session's.
  bool in_code = false;
  bool declaring = false;
  std::optional<std::string> path;
  // PostgreSQL statements an earlier run prepared that this one executes,
  // and the texts of those this run prepares (run only where executed).
  std::vector<std::string> prepared;
  std::map<std::string, std::string> run_prepared;
};

// The statement a PREPARE makes: the text after PREPARE name [(types)] AS;
// none where it has no AS.
std::optional<std::string_view> prepared_body(std::string_view statement, Flavor flavor) {
  int level = 0;
  for (const Token& token : tokenize_sql(statement, flavor)) {
    if (token.kind == TokenKind::open_paren) ++level;
    if (token.kind == TokenKind::close_paren) --level;
    if (level == 0 && token.kind == TokenKind::word && same_word(token_text(statement, token), "as")) {
      return statement.substr(token.end);
    }
  }
  return std::nullopt;
}

// The schema of an operator or a type used after the run moved the search
// path: any schema, as which of them the server resolves to is not known.
constexpr std::string_view kAnySchema = "\x01";
// A function's path as the read writes it where the function's body is
// read along the reading session's own path.
constexpr std::string_view kSessionPath = "\x02";

void add_wanted(Names& out, Wanted wanted) {
  // A qualified name keeps the path too: the code it names runs in it.
  if (out.in_code && out.path && !wanted.path) {
    if (*out.path == kAnySchema && wanted.schema.empty()) wanted.schema = kAnySchema;
    wanted.path = out.path;
  }
  if (!out.in_code && out.path_switched && (wanted.kind == 'o' || wanted.kind == 'b' || wanted.kind == 'y') &&
      wanted.schema.empty()) {
    wanted.schema = kAnySchema;
  }
  if (out.path_switched && wanted.kind == 'c' && wanted.schema.empty() &&
      std::find(out.called_after_switch.begin(), out.called_after_switch.end(), wanted.name) ==
          out.called_after_switch.end()) {
    out.called_after_switch.push_back(wanted.name);
  }
  if (out.known.insert(wanted_key(wanted, wanted.name)).second) out.names.push_back(std::move(wanted));
}

void collect_names(std::string_view text, Flavor flavor, bool all_written, const std::string& via, int depth,
                   Names& out);

// A search path as the server splits its text: names between commas,
// blanks around them dropped, a bare one folded to lower case, a quoted
// one as written. As a JSON array; kAnySchema where it holds a name built
// when the code runs or cannot be split.
std::string path_of_text(std::string_view value) {
  std::string list = "[";
  std::size_t k = 0;
  const auto blank = [&](std::size_t at) {
    return at < value.size() && (value[at] == ' ' || value[at] == '\t' || value[at] == '\n' || value[at] == '\r');
  };
  while (true) {
    while (blank(k)) ++k;
    std::string name;
    if (k < value.size() && value[k] == '"') {
      for (++k;; ++k) {
        if (k >= value.size()) return std::string(kAnySchema);
        if (value[k] == '"') {
          if (k + 1 < value.size() && value[k + 1] == '"') {
            name += '"';
            ++k;
            continue;
          }
          ++k;
          break;
        }
        name += value[k];
      }
    } else {
      while (k < value.size() && value[k] != ',' && !blank(k)) {
        const char c = value[k++];
        name += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      }
    }
    while (blank(k)) ++k;
    if (name.empty() || name.find("cv_built_name") != std::string::npos) return std::string(kAnySchema);
    list += (list.size() > 1 ? "," : "") + json_text(name);
    if (k >= value.size()) break;
    if (value[k] != ',') return std::string(kAnySchema);
    ++k;
  }
  return list + "]";
}

// The path `SET [SESSION | LOCAL] search_path {= | TO} ...` sets, from its
// first word on.
std::string set_statement_path(std::string_view text, std::span<const Token> tokens) {
  std::size_t k = 1;
  if (k < tokens.size() && !same_word(token_text(text, tokens[k]), "search_path")) ++k;
  ++k;
  if (k < tokens.size() && (same_word(token_text(text, tokens[k]), "to") || token_text(text, tokens[k]) == "=")) ++k;
  std::string value;
  for (bool name = true; k < tokens.size(); ++k, name = !name) {
    const Token& token = tokens[k];
    const std::string_view written = token_text(text, token);
    if (!name) {
      if (written != ",") return std::string(kAnySchema);
      value += ',';
      continue;
    }
    std::string one;
    if (token.kind == TokenKind::word && !same_word(written, "default")) {
      one = written;
    } else if (token.kind == TokenKind::quoted_ident) {
      one = written;
    } else if (token.kind == TokenKind::string_lit) {
      // A literal is one name, as if quoted.
      const std::optional<std::string> content = string_content(written, Flavor::postgres);
      if (!content) return std::string(kAnySchema);
      one = "\"";
      for (const char c : *content) one += c == '"' ? std::string("\"\"") : std::string(1, c);
      one += '"';
    } else {
      return std::string(kAnySchema);
    }
    value += one;
  }
  return path_of_text(value);
}

// The path a set_config('search_path', '...', ...) call sets; kAnySchema
// where its setting or value is not a literal.
std::string set_config_path(std::string_view text, std::span<const Token> tokens) {
  for (std::size_t k = 0; k + 4 < tokens.size(); ++k) {
    if (tokens[k].kind != TokenKind::word || !same_word(token_text(text, tokens[k]), "set_config") ||
        tokens[k + 1].kind != TokenKind::open_paren) {
      continue;
    }
    const auto literal = [&](std::size_t at) -> std::optional<std::string> {
      if (at >= tokens.size() || tokens[at].kind != TokenKind::string_lit) return std::nullopt;
      return string_content(token_text(text, tokens[at]), Flavor::postgres);
    };
    const std::optional<std::string> setting = literal(k + 2);
    if (!setting) return std::string(kAnySchema);
    if (!same_word(*setting, "search_path")) continue;
    const std::optional<std::string> value = literal(k + 4);
    if (!value || token_text(text, tokens[k + 3]) != "," || k + 5 >= tokens.size() ||
        token_text(text, tokens[k + 5]) != ",") {
      return std::string(kAnySchema);
    }
    return path_of_text(*value);
  }
  return std::string(kAnySchema);
}

bool operator_char(char c) { return c != '\0' && std::strchr("+-*/<>=~!@#%^&|`?", c) != nullptr; }

// The type a PostgreSQL literal or a literal cast to a keyword type has for
// certain, as its oid; none where it is unknown until resolved ('x', NULL)
// or the argument is anything else.
// The oid of a type name that is a keyword: never a type of the search path.
std::optional<std::string> keyword_type(std::string_view written) {
  static const std::map<std::string_view, std::string_view> kKeywordTypes{
      {"int", "23"},      {"integer", "23"}, {"smallint", "21"}, {"bigint", "20"}, {"boolean", "16"},
      {"numeric", "1700"}, {"decimal", "1700"}, {"real", "700"},  {"varchar", "1043"}};
  std::string name(written);
  for (char& c : name) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  const auto found = kKeywordTypes.find(name);
  if (found == kKeywordTypes.end()) return std::nullopt;
  return std::string(found->second);
}

std::optional<std::string> certain_type(std::string_view text, std::span<const Token> arg) {
  const auto is = [&](std::size_t k, TokenKind kind) { return k < arg.size() && arg[k].kind == kind; };
  const auto sym = [&](std::size_t k, char c) { return is(k, TokenKind::symbol) && text[arg[k].start] == c; };
  std::size_t k = sym(0, '-') || sym(0, '+') ? 1 : 0;
  if (arg.size() >= k + 4 && sym(arg.size() - 3, ':') && sym(arg.size() - 2, ':') &&
      is(arg.size() - 1, TokenKind::word) && arg.size() == k + 4 &&
      (is(k, TokenKind::number) || is(k, TokenKind::string_lit))) {
    return keyword_type(token_text(text, arg.back()));
  }
  if (arg.size() != k + 1) return std::nullopt;
  const std::string_view written = token_text(text, arg[k]);
  if (k == 0 && arg[0].kind == TokenKind::word && word_in(written, {"true", "false"})) return std::string("16");
  if (arg[k].kind != TokenKind::number) return std::nullopt;
  if (!std::all_of(written.begin(), written.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::string("1700");
  }
  std::string_view digits = written;
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  const auto fits = [&](std::string_view most) {
    return digits.size() < most.size() || (digits.size() == most.size() && digits <= most);
  };
  if (fits("2147483647")) return std::string("23");
  if (fits("9223372036854775807")) return std::string("20");
  return std::string("1700");
}

// The argument types of the call whose "(" is token `open`, where each is
// certain: "" for none, else the oids joined by spaces.
std::optional<std::string> call_argument_types(std::string_view text, std::span<const Token> tokens,
                                               std::size_t open) {
  std::string types;
  int level = 0;
  std::size_t from = open + 1;
  for (std::size_t k = open + 1; k < tokens.size(); ++k) {
    if (tokens[k].kind == TokenKind::open_paren) ++level;
    const bool closes = tokens[k].kind == TokenKind::close_paren && level-- == 0;
    const bool comma = level == 0 && tokens[k].kind == TokenKind::symbol && text[tokens[k].start] == ',';
    if (!closes && !comma) continue;
    if (closes && k == open + 1) return types;
    const std::optional<std::string> type = certain_type(text, tokens.subspan(from, k - from));
    if (!type) return std::nullopt;
    types += (types.empty() ? "" : " ") + *type;
    if (closes) return types;
    from = k + 1;
  }
  return std::nullopt;
}

// Where operand types are looked for: the relations a statement reads
// from or writes, and the names that may stand for something else than
// their columns (output names, derived tables). `columns`: a bare name
// may be read as a column of those relations (no WITH nor derived table:
// at any level a name is then a column of one of them, or an output name).
struct OperandScope {
  std::string relations = "[";
  std::set<std::string> aliases;
  bool columns = false;
};

// Words that may start a value (a cast's or a literal's type): not a bound
// of an operand.
bool value_word(std::string_view word) {
  return word_in(word, {"int", "integer", "text", "bigint", "varchar", "boolean", "numeric", "interval", "array",
                        "row", "cast", "null", "true", "false", "end", "current_timestamp", "current_date", "now",
                        "count", "coalesce", "max", "min", "sum", "avg", "new", "old", "exists", "any", "some",
                        "all", "default"});
}

OperandScope operand_scope(std::string_view text, std::span<const Token> tokens) {
  OperandScope scope;
  const auto word = [&](std::size_t k) {
    return k < tokens.size() && tokens[k].kind == TokenKind::word ? token_text(text, tokens[k]) : std::string_view();
  };
  const auto name_at = [&](std::size_t k) {
    return k < tokens.size() && (tokens[k].kind == TokenKind::quoted_ident ||
                                 (tokens[k].kind == TokenKind::word && !reserved(token_text(text, tokens[k]))));
  };
  const auto sym = [&](std::size_t k, char c) {
    return k < tokens.size() && tokens[k].kind == TokenKind::symbol && text[tokens[k].start] == c;
  };
  bool with = false;
  bool in_from = false;
  bool select_list = false;
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    const Token& token = tokens[k];
    const std::string_view w = word(k);
    if (same_word(w, "select")) select_list = true;
    if (word_in(w, {"with", "values", "lateral", "execute", "recursive"})) with = true;
    if (same_word(w, "as") && name_at(k + 1)) {
      scope.aliases.insert(catalogue_name(token_text(text, tokens[k + 1]), tokens[k + 1].kind, Flavor::postgres));
    }
    // An output name written without AS: a name right after a value.
    if (select_list && name_at(k) && k > 0 &&
        (sym(k + 1, ',') || same_word(word(k + 1), "from") || k + 1 == tokens.size() ||
         (k + 1 < tokens.size() && tokens[k + 1].kind == TokenKind::close_paren))) {
      const Token& before = tokens[k - 1];
      const bool after_value = before.kind == TokenKind::close_paren || before.kind == TokenKind::number ||
                               before.kind == TokenKind::string_lit || before.kind == TokenKind::quoted_ident ||
                               (before.kind == TokenKind::word && (!reserved(token_text(text, before)) ||
                                                                   value_word(token_text(text, before))));
      if (after_value) scope.aliases.insert(catalogue_name(token_text(text, token), token.kind, Flavor::postgres));
    }
    if (same_word(w, "from")) select_list = false;
    // DELETE ... USING and MERGE ... USING name relations too; JOIN ...
    // USING its columns.
    const bool using_relation = same_word(w, "using") && !(k + 1 < tokens.size() &&
                                                           tokens[k + 1].kind == TokenKind::open_paren);
    const bool opens = word_in(w, {"from", "join", "update", "into", "only"}) || using_relation ||
                       (in_from && sym(k, ','));
    if (word_in(w, {"from", "join"}) || using_relation) in_from = true;
    if (word_in(w, {"where", "on", "using", "set", "group", "order", "having", "limit", "returning", "values"})) {
      in_from = false;
    }
    if (!opens) continue;
    // A derived table, a function's rows or columns named anew: names that
    // are no relation's columns.
    if (k + 1 < tokens.size() && tokens[k + 1].kind == TokenKind::open_paren && !same_word(w, "into")) with = true;
    if (!name_at(k + 1)) continue;
    std::size_t at = k + 1;
    if (sym(at + 1, '.') && name_at(at + 2)) at += 2;
    if (at + 1 < tokens.size() && tokens[at + 1].kind == TokenKind::open_paren && !same_word(w, "into")) with = true;
    // The schema written picks the table; a bare name is the first along
    // the path.
    const std::string schema =
        at == k + 1 ? "null"
                    : json_text(catalogue_name(token_text(text, tokens[k + 1]), tokens[k + 1].kind, Flavor::postgres));
    scope.relations += fmt::format(
        "{}{{\"s\":{},\"n\":{}}}", scope.relations.size() > 1 ? "," : "", schema,
        json_text(catalogue_name(token_text(text, tokens[at]), tokens[at].kind, Flavor::postgres)));
    // The relation's alias stands for it, not for a column.
    std::size_t alias = at + 1;
    if (same_word(word(alias), "as")) ++alias;
    if (name_at(alias)) {
      scope.aliases.erase(catalogue_name(token_text(text, tokens[alias]), tokens[alias].kind, Flavor::postgres));
      if (alias + 1 < tokens.size() && tokens[alias + 1].kind == TokenKind::open_paren) with = true;
    }
  }
  scope.relations += "]";
  scope.columns = !with;
  return scope;
}

// An operand's type as the catalogue read resolves it: "#oid" where the
// text makes it certain, "t<type>" a type cast to, "c<name>" a column of
// the statement's relations, "u" a literal whose type the other operand
// gives, "" unknown (every operator of the name is then a candidate).
std::size_t array_suffix(std::string_view text, std::span<const Token> tokens, std::size_t last);

std::string operand_type(std::string_view text, std::span<const Token> operand, const OperandScope& scope) {
  if (operand.empty()) return {};
  const auto sym = [&](std::size_t k, char c) {
    return k < operand.size() && operand[k].kind == TokenKind::symbol && text[operand[k].start] == c;
  };
  // value::type[]: the array of the type, resolved by its written name.
  if (const std::size_t suffix = array_suffix(text, operand, operand.size() - 1); suffix > 0) {
    const std::size_t n = operand.size() - suffix;
    if (n >= 4 && sym(n - 3, ':') && sym(n - 2, ':') && operand[n - 1].kind == TokenKind::word) {
      std::string type(token_text(text, operand[n - 1]));
      for (std::size_t k = 0; k < suffix; k += sym(n + k + 1, ']') ? 2 : 3) type += "[]";
      return "t" + type;
    }
    return {};
  }
  const std::size_t n = operand.size();
  // value::schema.type
  if (n >= 6 && sym(n - 5, ':') && sym(n - 4, ':') && sym(n - 2, '.') &&
      (operand[n - 3].kind == TokenKind::word || operand[n - 3].kind == TokenKind::quoted_ident) &&
      (operand[n - 1].kind == TokenKind::word || operand[n - 1].kind == TokenKind::quoted_ident)) {
    return "t" + std::string(text.substr(operand[n - 3].start, operand[n - 1].end - operand[n - 3].start));
  }
  // value::type
  if (n >= 4 && sym(n - 3, ':') && sym(n - 2, ':') && operand[n - 1].kind != TokenKind::symbol) {
    if (const std::optional<std::string> keyword = certain_type(text, operand.subspan(n - 4))) {
      if (n == 4) return "#" + *keyword;
    }
    const Token& type = operand[n - 1];
    if (type.kind != TokenKind::word && type.kind != TokenKind::quoted_ident) return {};
    if (type.kind == TokenKind::word) {
      if (const std::optional<std::string> keyword = keyword_type(token_text(text, type))) return "#" + *keyword;
    }
    return "t" + std::string(token_text(text, type));
  }
  if (n == 3 && sym(1, '.') && (operand[2].kind == TokenKind::word || operand[2].kind == TokenKind::quoted_ident) &&
      (operand[0].kind == TokenKind::word || operand[0].kind == TokenKind::quoted_ident)) {
    if (!scope.columns || (operand[2].kind == TokenKind::word && reserved(token_text(text, operand[2])))) return {};
    const std::string name = catalogue_name(token_text(text, operand[2]), operand[2].kind, Flavor::postgres);
    if (scope.aliases.contains(name)) return {};
    return "c" + name;
  }
  if (n != 1) return {};
  const Token& only = operand[0];
  const std::string_view written = token_text(text, only);
  if (only.kind == TokenKind::number) return "#" + certain_type(text, operand).value_or("");
  if (only.kind == TokenKind::string_lit) {
    return written.front() == '\'' || ((written.front() == 'E' || written.front() == 'e') && written.size() > 1 &&
                                       written[1] == '\'')
               ? "u"
               : "";
  }
  if (only.kind == TokenKind::word && word_in(written, {"true", "false"})) return "#16";
  if (only.kind == TokenKind::word && same_word(written, "null")) return "u";
  if (only.kind == TokenKind::word && (reserved(written) || written.front() == '$' || written.front() == ':')) {
    return {};
  }
  if (only.kind != TokenKind::word && only.kind != TokenKind::quoted_ident) return {};
  const std::string name = catalogue_name(written, only.kind, Flavor::postgres);
  if (!scope.columns || scope.aliases.contains(name)) return {};
  return "c" + name;
}

// The tokens of the array brackets ("[]", "[3]", repeated) ending at token
// `last`; 0 where none end there.
std::size_t array_suffix(std::string_view text, std::span<const Token> tokens, std::size_t last) {
  const auto sym = [&](std::size_t k, char c) {
    return k < tokens.size() && tokens[k].kind == TokenKind::symbol && text[tokens[k].start] == c;
  };
  std::size_t taken = 0;
  while (last >= taken + 1 && sym(last - taken, ']')) {
    if (sym(last - taken - 1, '[')) {
      taken += 2;
    } else if (last >= taken + 2 && tokens[last - taken - 1].kind == TokenKind::number && sym(last - taken - 2, '[')) {
      taken += 3;
    } else {
      break;
    }
  }
  return taken;
}

// PostgreSQL operators a statement uses (written, or implied by the words
// that compare values) and the types it casts to: a user-defined one runs
// its function. Where the operands' types can be read, only the operator
// the server would pick for them counts.
// `assignment`: the token of a PL/pgSQL assignment written with "=".
void operator_and_type_names(std::string_view text, std::span<const Token> tokens, const std::string& via,
                             std::size_t assignment, Names& out) {
  const auto sym = [&](std::size_t k, char c) {
    return k < tokens.size() && tokens[k].kind == TokenKind::symbol && text[tokens[k].start] == c;
  };
  const auto name_at = [&](std::size_t k) {
    return k < tokens.size() && (tokens[k].kind == TokenKind::word || tokens[k].kind == TokenKind::quoted_ident);
  };
  const OperandScope scope = operand_scope(text, tokens);
  const auto add = [&](char kind, std::string schema, std::string name,
                       std::optional<std::string> args = std::nullopt) {
    Wanted wanted{std::move(schema), std::move(name), kind, via, std::move(args)};
    if (wanted.args && wanted.args->find('c') != std::string::npos) wanted.rels = scope.relations;
    add_wanted(out, std::move(wanted));
  };
  // Where an operand ends or starts: an operator of its own binds it
  // otherwise (or a word that is part of a value).
  const auto bound = [&](std::size_t k) {
    if (k >= tokens.size()) return true;
    const Token& t = tokens[k];
    if (t.kind == TokenKind::open_paren || t.kind == TokenKind::close_paren || t.kind == TokenKind::semicolon) {
      return true;
    }
    if (t.kind == TokenKind::symbol) return text[t.start] == ',';
    return t.kind == TokenKind::word && reserved(token_text(text, t)) && !value_word(token_text(text, t));
  };
  // The operand ending at token `last`, where it is one value (a literal,
  // a column, either cast): its type, else "".
  const auto left_of = [&](std::size_t last) -> std::string {
    if (last >= tokens.size()) return {};
    std::size_t from = last - array_suffix(text, tokens, last);
    // value::type or value::schema.type
    const std::size_t type_from = from >= 2 && sym(from - 1, '.') && name_at(from - 2) ? from - 2 : from;
    if (type_from >= 3 && sym(type_from - 1, ':') && sym(type_from - 2, ':')) {
      from = type_from - 3;
      if (from >= 2 && sym(from - 1, '.') && name_at(from - 2)) from -= 2;
      if (tokens[from].kind == TokenKind::close_paren) return {};
    } else if (from >= 2 && sym(from - 1, '.') && name_at(from - 2)) {
      from -= 2;
    }
    if (from > 0 && !bound(from - 1)) return {};
    return operand_type(text, tokens.subspan(from, last + 1 - from), scope);
  };
  // The operand starting at token `first`; `end` is set past it.
  const auto right_of = [&](std::size_t first, std::size_t& end) -> std::string {
    end = first;
    if (first >= tokens.size() || tokens[first].kind == TokenKind::open_paren || tokens[first].kind == TokenKind::symbol) {
      return {};
    }
    std::size_t last = first;
    if (sym(last + 1, '.') && name_at(last + 2)) last += 2;
    if (sym(last + 1, ':') && sym(last + 2, ':') && name_at(last + 3)) {
      last += 3;
      if (sym(last + 1, '.') && name_at(last + 2)) last += 2;
      while (sym(last + 1, '[') && (sym(last + 2, ']') || (last + 2 < tokens.size() &&
                                                            tokens[last + 2].kind == TokenKind::number && sym(last + 3, ']')))) {
        last += sym(last + 2, ']') ? 2 : 3;
      }
    }
    end = last + 1;
    if (!bound(last + 1)) return {};
    return operand_type(text, tokens.subspan(first, last + 1 - first), scope);
  };
  // One side known already rules out the operators that cannot take it.
  const auto pair = [](const std::string& l, const std::string& r) -> std::optional<std::string> {
    if (l.empty() && r.empty()) return std::nullopt;
    return l + "|" + r;
  };
  // The items of an ORDER BY, GROUP BY or DISTINCT list from token k on,
  // each compared with its own kind.
  const auto list_items = [&](std::size_t k) {
    std::vector<std::string> items;
    int level = 0;
    std::size_t from = k;
    for (; k <= tokens.size(); ++k) {
      const bool at_end = k == tokens.size();
      if (!at_end && tokens[k].kind == TokenKind::open_paren) ++level;
      if (!at_end && tokens[k].kind == TokenKind::close_paren && level-- == 0) level = -1;
      const bool stop = at_end || level < 0 || tokens[k].kind == TokenKind::semicolon ||
                        (level == 0 && tokens[k].kind == TokenKind::word &&
                         word_in(token_text(text, tokens[k]),
                                 {"from", "limit", "offset", "fetch", "for", "having", "window", "union",
                                  "intersect", "except", "into", "order", "group", "asc", "desc", "nulls",
                                  "using", "range", "rows", "groups", "where", "returning", "then", "loop"}));
      if (stop || (level == 0 && sym(k, ','))) {
        std::string type = operand_type(text, tokens.subspan(from, k - from), scope);
        // A number names an output column by its place.
        if (k == from + 1 && tokens[from].kind == TokenKind::number) type.clear();
        items.push_back(type);
        // asc/desc/nulls end an item, not the list.
        while (k < tokens.size() && level == 0 && tokens[k].kind == TokenKind::word &&
               word_in(token_text(text, tokens[k]), {"asc", "desc", "nulls", "first", "last"})) {
          ++k;
        }
        if (k < tokens.size() && level == 0 && sym(k, ',')) {
          from = k + 1;
          continue;
        }
        break;
      }
    }
    return items;
  };
  // The type of an IN list's values where each is one literal of one type.
  const auto in_list = [&](std::size_t open) -> std::string {
    std::string type = "u";
    for (std::size_t k = open + 1; k < tokens.size(); k += 2) {
      if (k + 1 >= tokens.size() || !(sym(k + 1, ',') || tokens[k + 1].kind == TokenKind::close_paren)) return {};
      const std::string one = operand_type(text, tokens.subspan(k, 1), scope);
      if (one.empty() || one.front() == 'c') return {};
      if (one != "u") {
        if (type != "u" && type != one) return {};
        type = one;
      }
      if (tokens[k + 1].kind == TokenKind::close_paren) return type;
    }
    return {};
  };
  // The type named from token k on ([schema.]name), as a cast's target.
  const auto type_at = [&](std::size_t k) {
    if (!name_at(k)) return;
    if (sym(k + 1, '.') && name_at(k + 2)) {
      add('y', catalogue_name(token_text(text, tokens[k]), tokens[k].kind, Flavor::postgres),
          catalogue_name(token_text(text, tokens[k + 2]), tokens[k + 2].kind, Flavor::postgres));
    } else {
      add('y', "", catalogue_name(token_text(text, tokens[k]), tokens[k].kind, Flavor::postgres));
    }
  };
  // Values sorted, grouped or compared for the largest: the server uses the
  // comparison of their type's default operator class (the base type's for
  // a domain, the fields' for a row), whatever operators of the type exist.
  // Where the type is not known, every <, > and = counts as well.
  const auto sorted = [&](const std::string& type) {
    add('b', "", "<", type.empty() ? std::nullopt : pair(type, type));
    if (type.empty()) {
      for (const char* op : {"<", ">", "="}) add('o', "", op);
    }
  };
  // Values compared as the one type they resolve to, which is one of
  // theirs (an untyped literal takes the others').
  const auto sorted_as_one = [&](const std::vector<std::string>& items) {
    std::set<std::string> types;
    for (const std::string& item : items) {
      if (item.empty()) return sorted({});
      if (item != "u") types.insert(item);
    }
    if (types.empty()) return sorted(items.empty() ? std::string() : "#25");
    for (const std::string& type : types) sorted(type);
  };
  // The types of the select list of the query before (or after) the set
  // operation at token `at`, on its own level; none where it is not one
  // plain SELECT there.
  const auto select_list = [&](std::size_t at, bool after) -> std::vector<std::string> {
    int level = 0;
    std::size_t k = at;
    while (after ? ++k < tokens.size() : k-- > 0) {
      const TokenKind kind = tokens[k].kind;
      if (kind == (after ? TokenKind::open_paren : TokenKind::close_paren)) ++level;
      if (kind == (after ? TokenKind::close_paren : TokenKind::open_paren) && level-- == 0) return {};
      if (level != 0 || kind != TokenKind::word) continue;
      const std::string_view w = token_text(text, tokens[k]);
      if (word_in(w, {"union", "intersect", "except"})) return {};
      if (!same_word(w, "select")) continue;
      std::size_t from = k + 1;
      if (from < tokens.size() && same_word(token_text(text, tokens[from]), "all")) ++from;
      if (from < tokens.size() && same_word(token_text(text, tokens[from]), "distinct")) return {};
      return list_items(from);
    }
    return {};
  };
  const auto runs_text = std::any_of(tokens.begin(), tokens.end(), [&](const Token& t) {
    return t.kind == TokenKind::word && same_word(token_text(text, t), "execute");
  });
  std::vector<bool> in_cast;  // per open parenthesis: whether CAST( opened it
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    const Token& token = tokens[k];
    const std::string_view written = token_text(text, token);
    if (token.kind == TokenKind::open_paren) {
      in_cast.push_back(k > 0 && tokens[k - 1].kind == TokenKind::word &&
                        word_in(token_text(text, tokens[k - 1]), {"cast", "treat"}));
      continue;
    }
    if (token.kind == TokenKind::close_paren) {
      if (!in_cast.empty()) in_cast.pop_back();
      continue;
    }
    if (token.kind == TokenKind::word) {
      if (same_word(written, "as") && !in_cast.empty() && in_cast.back()) type_at(k + 1);
      // A typed literal: mytype '1'.
      if (k + 1 < tokens.size() && tokens[k + 1].kind == TokenKind::string_lit && !reserved(written)) type_at(k);
      // The value compared sits before NOT BETWEEN, NOT LIKE, NOT IN too.
      const std::size_t before = k >= 1 && same_word(token_text(text, tokens[k - 1]), "not") ? k - 1 : k;
      const std::string compared = before > 0 ? left_of(before - 1) : std::string();
      if (same_word(written, "between")) {
        std::size_t end = k + 1;
        const std::string low = right_of(k + 1, end);
        std::string high;
        if (end < tokens.size() && same_word(token_text(text, tokens[end]), "and")) high = right_of(end + 1, end);
        add('o', "", ">=", pair(compared, low));
        add('o', "", "<=", pair(compared, high));
      } else if (word_in(written, {"like", "ilike"})) {
        const std::string star = same_word(written, "ilike") ? "*" : "";
        std::size_t end = k + 1;
        const std::optional<std::string> args = pair(compared, right_of(k + 1, end));
        add('o', "", "~~" + star, args);
        add('o', "", "!~~" + star, args);
      } else if (same_word(written, "in")) {
        // FOR r IN ...: a loop, no comparison.
        if (k + 1 < tokens.size() && tokens[k + 1].kind == TokenKind::open_paren) {
          const std::optional<std::string> args = pair(compared, in_list(k + 1));
          add('o', "", "=", args);
          add('o', "", "<>", args);
        }
      } else if (same_word(written, "using")) {
        // JOIN ... USING (columns); not EXECUTE ... USING values, nor
        // DELETE/MERGE ... USING a relation.
        if (!runs_text && k + 1 < tokens.size() && tokens[k + 1].kind == TokenKind::open_paren) add('o', "", "=");
      } else if (word_in(written, {"case", "nullif", "any", "some"})) {
        add('o', "", "=");
      } else if (word_in(written, {"order", "group", "distinct"}) ||
                 (same_word(written, "partition") && k + 1 < tokens.size() &&
                  same_word(token_text(text, tokens[k + 1]), "by"))) {
        // A window's partitions are sorted as ORDER BY sorts.
        std::size_t from = k + 1;
        if (from < tokens.size() && same_word(token_text(text, tokens[from]), "by")) ++from;
        std::vector<std::string> items;
        if (same_word(written, "distinct") && from < tokens.size() &&
            word_in(token_text(text, tokens[from]), {"on", "from"})) {
          items.emplace_back();
        } else {
          items = list_items(from);
        }
        if (items.empty()) items.emplace_back();
        for (const std::string& item : items) sorted(item);
      } else if (word_in(written, {"min", "max", "greatest", "least"}) && k + 1 < tokens.size() &&
                 tokens[k + 1].kind == TokenKind::open_paren) {
        sorted_as_one(list_items(k + 2));
      } else if (word_in(written, {"union", "intersect", "except"})) {
        // UNION ALL keeps every row and compares none. Otherwise each
        // column is compared as the type both sides' values resolve to.
        const bool all = k + 1 < tokens.size() && same_word(token_text(text, tokens[k + 1]), "all");
        if (!all || !same_word(written, "union")) {
          const std::vector<std::string> left = select_list(k, false);
          const std::vector<std::string> right = select_list(k, true);
          if (left.empty() || left.size() != right.size()) {
            sorted({});
          } else {
            for (std::size_t c = 0; c < left.size(); ++c) sorted_as_one({left[c], right[c]});
          }
        }
      } else if (word_in(written, {"min", "max", "greatest", "least"})) {
        add('o', "", "<");
        add('o', "", ">");
        add('o', "", "=");
      }
      continue;
    }
    if (token.kind != TokenKind::symbol) continue;
    if (sym(k, ':') && sym(k + 1, ':') && tokens[k + 1].start == token.end) {
      type_at(k + 2);
      ++k;
      continue;
    }
    if (!operator_char(written.front())) continue;
    std::size_t end = k + 1;
    while (end < tokens.size() && tokens[end].kind == TokenKind::symbol && tokens[end].start == tokens[end - 1].end &&
           operator_char(text[tokens[end].start])) {
      ++end;
    }
    std::string op(text.substr(token.start, tokens[end - 1].end - token.start));
    const std::size_t first = k;
    k = end - 1;
    // An assignment (x := 1, a named argument's a := 1) compares nothing.
    if (op == "=" && (first == assignment || (first > 0 && sym(first - 1, ':') && tokens[first - 1].end == token.start))) {
      continue;
    }
    // As the server reads it: a trailing + or - belongs to the next value
    // unless the operator holds one of the characters that keep it.
    std::size_t right = end;
    if (op.find_first_of("~!@#%^&|`?") == std::string::npos) {
      while (op.size() > 1 && (op.back() == '+' || op.back() == '-')) op.pop_back(), right = first + op.size();
    }
    // The server reads != as <>.
    if (op == "!=") op = "<>";
    // SELECT *, t.*, count(*): every column, no operator.
    const bool star = op == "*" && (first == 0 || sym(first - 1, ',') || sym(first - 1, '.') ||
                                    tokens[first - 1].kind == TokenKind::open_paren ||
                                    (tokens[first - 1].kind == TokenKind::word &&
                                     word_in(token_text(text, tokens[first - 1]),
                                             {"select", "distinct", "all", "returning"})));
    if (star) continue;
    // OPERATOR(schema.op) names the schema.
    std::string schema;
    const bool named = first >= 4 && sym(first - 1, '.') && name_at(first - 2) &&
                       tokens[first - 3].kind == TokenKind::open_paren &&
                       same_word(token_text(text, tokens[first - 4]), "operator");
    if (named) schema = catalogue_name(token_text(text, tokens[first - 2]), tokens[first - 2].kind, Flavor::postgres);
    std::optional<std::string> args;
    // Each character was its own token: one operator's are contiguous.
    if (!named && right == end) {
      // With no value before it, the operator is a prefix one.
      const bool prefix = first == 0 || bound(first - 1) || tokens[first - 1].kind == TokenKind::symbol;
      std::size_t past = end;
      const std::string r = right_of(end, past);
      args = pair(prefix && !(first > 0 && tokens[first - 1].kind == TokenKind::close_paren) ? "#0" : left_of(first - 1), r);
    }
    add('o', std::move(schema), std::move(op), std::move(args));
  }
}

// The names of one statement's tokens.
void statement_names(std::string_view text, std::span<const Token> tokens, Flavor flavor, bool writes,
                     const std::string& via, int depth, Names& out) {
  if (tokens.empty()) return;
  const auto word = [&](std::size_t k) -> std::string_view {
    return k < tokens.size() && tokens[k].kind == TokenKind::word ? token_text(text, tokens[k]) : std::string_view();
  };
  const auto symbol = [&](std::size_t k, char c) {
    return k < tokens.size() && tokens[k].kind == TokenKind::symbol && token_text(text, tokens[k]) == std::string_view(&c, 1);
  };
  const std::string_view first = word(0);
  const bool postgres = flavor == Flavor::postgres;
  const auto names_path = [&](std::size_t k) {
    return same_word(word(k), "search_path") ||
           (word_in(word(k), {"session", "local"}) && same_word(word(k + 1), "search_path"));
  };
  const bool sets_path_by_call = postgres && std::any_of(tokens.begin(), tokens.end(), [&](const Token& t) {
    return t.kind == TokenKind::word && same_word(token_text(text, t), "set_config");
  }) && std::any_of(tokens.begin(), tokens.end(), [&](const Token& t) {
    const std::string_view written = token_text(text, t);
    return t.kind != TokenKind::word && written.find("search_path") != std::string_view::npos;
  });
  const bool named_second =
      tokens.size() >= 2 && (tokens[1].kind == TokenKind::word || tokens[1].kind == TokenKind::quoted_ident);
  // A PREPARE runs nothing; its statement is judged where it is executed.
  if (postgres && depth == 0 && same_word(first, "prepare") && named_second && !same_word(word(1), "transaction")) {
    const std::string_view statement(text.data() + tokens.front().start, tokens.back().end - tokens.front().start);
    if (const std::optional<std::string_view> body = prepared_body(statement, flavor)) {
      out.run_prepared[catalogue_name(token_text(text, tokens[1]), tokens[1].kind, flavor)] = std::string(*body);
      return;
    }
  }
  if (postgres && depth == 0 && same_word(first, "execute") && named_second) {
    const std::string name = catalogue_name(token_text(text, tokens[1]), tokens[1].kind, flavor);
    if (const auto made = out.run_prepared.find(name); made != out.run_prepared.end()) {
      const std::string body = made->second;
      collect_names(body, flavor, false, fmt::format("runs the prepared statement {}, which", name), 1, out);
    } else {
      out.prepared.push_back(name);
    }
  }
  if (postgres ? ((same_word(first, "set") && names_path(1)) ||
                  (same_word(first, "reset") && word_in(word(1), {"search_path", "all"})) || sets_path_by_call)
               : same_word(first, "use")) {
    out.path_switched = true;
  }
  // A block's statement comes after the words that open it.
  std::size_t lead = 0;
  while (word_in(word(lead), {"begin", "then", "else", "loop", "atomic"})) ++lead;
  // A PL/pgSQL block's declarations, up to its BEGIN: each starts with the
  // variable's name.
  if (postgres && same_word(word(0), "begin")) out.declaring = false;
  const bool declaration = postgres && out.declaring;
  if (postgres && std::any_of(tokens.begin(), tokens.end(), [&](const Token& t) {
        return t.kind == TokenKind::word && same_word(token_text(text, t), "declare");
      })) {
    out.declaring = true;
  }
  // Code kept on the server that moves its search path: its later bare
  // names are looked up along the new one.
  if (postgres && out.in_code) {
    if (same_word(word(lead), "set") && names_path(lead + 1)) {
      out.path = set_statement_path(text, tokens.subspan(lead));
    } else if (same_word(word(lead), "reset") && word_in(word(lead + 1), {"search_path", "all"})) {
      out.path = std::string(kAnySchema);
    } else if (sets_path_by_call) {
      out.path = set_config_path(text, tokens);
    }
  }
  if (postgres && word_in(word(lead), {"create", "alter", "drop", "comment", "grant", "revoke", "security", "import",
                                       "refresh"})) {
    std::vector<std::string> words;
    for (std::size_t k = lead; k < tokens.size() && k < lead + 6; ++k) {
      if (tokens[k].kind == TokenKind::word) words.emplace_back(token_text(text, tokens[k]));
    }
    out.ddl.push_back(std::move(words));
  }
  // Code named to be dropped, described or granted is not run, nor any by
  // a statement that runs no query. BEGIN and END also open and close a
  // block's body; MariaDB's SET may call a function for its value.
  const bool transaction_only =
      word_in(first, {"begin", "start", "end"}) &&
      (tokens.size() == 1 || word_in(word(1), {"transaction", "work", "isolation", "read", "deferrable"}));
  if (transaction_only || (postgres && same_word(first, "set")) ||
      word_in(first, {"drop", "comment", "grant", "revoke", "deallocate", "commit", "rollback", "savepoint",
                      "release", "show", "use", "reset", "listen", "unlisten", "discard", "abort"}) ||
      (same_word(first, "alter") && word_in(word(1), {"function", "procedure", "routine", "aggregate"}))) {
    return;
  }
  // A plan alone runs nothing; EXPLAIN ANALYZE runs the statement.
  if (same_word(first, "explain") && std::none_of(tokens.begin(), tokens.end(), [&](const Token& t) {
        return t.kind == TokenKind::word && word_in(token_text(text, t), {"analyze", "analyse"});
      })) {
    return;
  }
  const bool creates = same_word(first, "create");
  const bool runs_text = std::any_of(tokens.begin(), tokens.end(), [&](const Token& t) {
    return t.kind == TokenKind::word && word_in(token_text(text, t), {"execute", "prepare", "do", "dblink_exec",
                                                                        "dblink", "function", "procedure"});
  });
  const bool enables_event = !postgres && same_word(first, "alter") && same_word(word(1), "event") &&
                             std::none_of(tokens.begin(), tokens.end(), [&](const Token& t) {
                               return t.kind == TokenKind::word && same_word(token_text(text, t), "disable");
                             });
  // Where the name a CREATE makes starts: after the first word of its kind.
  std::size_t made = tokens.size();
  for (std::size_t k = 1; creates && k < tokens.size() && k < 16; ++k) {
    if (!word_in(word(k), {"function", "procedure", "view", "trigger", "event", "rule", "table", "index",
                           "sequence", "type", "domain", "schema"})) {
      continue;
    }
    made = k + 1;
    if (same_word(word(made), "if") && same_word(word(made + 1), "not") && same_word(word(made + 2), "exists")) {
      made += 3;
    }
    break;
  }
  if (postgres) {
    // A PL/pgSQL assignment: the "=" after a declared variable's type, or
    // after the variable (or its field or element) a statement starts with.
    std::size_t assignment = tokens.size();
    std::size_t at = lead;
    const bool declares = same_word(word(at), "declare");
    if (declares) ++at;
    if (declaration || declares) {
      int level = 0;
      for (std::size_t k = at; k < tokens.size(); ++k) {
        if (tokens[k].kind == TokenKind::open_paren) ++level;
        if (tokens[k].kind == TokenKind::close_paren) --level;
        // A cursor's query, or a default given otherwise, may compare.
        if (level == 0 && (symbol(k, ':') || word_in(word(k), {"for", "is", "cursor", "default"}))) break;
        if (level == 0 && symbol(k, '=')) {
          assignment = k;
          break;
        }
      }
    } else if (at < tokens.size() && (tokens[at].kind == TokenKind::quoted_ident ||
                                      (tokens[at].kind == TokenKind::word && !reserved(word(at))))) {
      ++at;
      while (symbol(at, '.') && at + 1 < tokens.size() &&
             (tokens[at + 1].kind == TokenKind::word || tokens[at + 1].kind == TokenKind::quoted_ident)) {
        at += 2;
      }
      if (symbol(at, '=') && !(at + 1 < tokens.size() && tokens[at + 1].kind == TokenKind::symbol &&
                               tokens[at + 1].start == tokens[at].end)) {
        assignment = at;
      }
    }
    operator_and_type_names(text, tokens, via, assignment, out);
  }
  // A text built of literals (joined, CONCAT(), format()) runs as it is
  // built: the code it calls is reached as its pieces alone do not show.
  bool built_any = false;
  if (runs_text && depth < kMaxTextDepth) {
    for (const std::string& built : texts_run(text, tokens, flavor)) {
      collect_names(built, flavor, writes, via, depth + 1, out);
      built_any = true;
    }
  }
  // The pieces of a text built above set no path of their own.
  const std::optional<std::string> built_path = out.path;
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    const TokenKind kind = tokens[k].kind;
    const std::string_view written = token_text(text, tokens[k]);
    if (kind == TokenKind::string_lit) {
      // A body or a text the statement runs: its names are reached too.
      if (depth < kMaxTextDepth && (runs_text || written.front() == '$')) {
        if (const std::optional<std::string> inner = string_content(written, flavor)) {
          collect_names(*inner, flavor, writes, via, depth + 1, out);
          if (built_any && written.front() != '$') out.path = built_path;
        }
      }
      continue;
    }
    if (kind != TokenKind::word && kind != TokenKind::quoted_ident) continue;
    if (kind == TokenKind::word &&
        (written.empty() || written.front() == '@' || written.front() == '$' || written.front() == ':' ||
         (reserved(written) && !(postgres && k + 1 < tokens.size() && tokens[k + 1].kind == TokenKind::open_paren &&
                                   function_word(written))))) {
      continue;
    }
    // A schema's or database's part of a longer name.
    if (symbol(k + 1, '.')) continue;
    std::string schema;
    std::size_t start = k;
    if (k >= 2 && symbol(k - 1, '.') &&
        (tokens[k - 2].kind == TokenKind::word || tokens[k - 2].kind == TokenKind::quoted_ident)) {
      schema = catalogue_name(token_text(text, tokens[k - 2]), tokens[k - 2].kind, flavor);
      start = k - 2;
      if (start >= 2 && symbol(start - 1, '.')) start -= 2;
    }
    const std::string_view before = start > 0 ? word(start - 1) : std::string_view();
    // The name a CREATE makes is not yet what it will be.
    if (start == made) continue;
    // PL/pgSQL's cursors and the variables a row is fetched or selected
    // into are no relations.
    if (postgres && (word_in(before, {"open", "close", "move", "fetch", "declare"}) ||
                     (declaration && start == lead) ||
                     (word_in(word(lead), {"fetch", "move"}) && word_in(before, {"from", "in", "into"})) ||
                     (same_word(before, "into") && word_in(word(lead), {"select", "execute", "return"})))) {
      continue;
    }
    Wanted wanted{std::move(schema), catalogue_name(written, kind, flavor), 'r', via};
    // A table's column list follows its name after INTO, INSERT (MariaDB's
    // INTO is optional), COPY and REFERENCES: no call.
    const bool column_list = word_in(before, {"into", "insert", "copy", "references"});
    const bool called = !column_list && k + 1 < tokens.size() && tokens[k + 1].kind == TokenKind::open_paren;
    if (called || (!postgres && same_word(before, "call"))) {
      wanted.kind = 'c';
      if (postgres && called) wanted.args = call_argument_types(text, tokens, k + 1);
    } else if (enables_event && same_word(before, "event")) {
      wanted.kind = 'e';
    } else {
      wanted.kind = writes ? 'w' : 'r';
    }
    add_wanted(out, std::move(wanted));
  }
}

// The names of `statements`, the analysed statements of `text`.
void statements_names(std::string_view text, std::span<const StatementInfo> statements, Flavor flavor,
                      bool all_written, const std::string& via, int depth, Names& out) {
  std::vector<Token> significant;
  for (const Token& token : tokenize_sql(text, flavor)) {
    if (is_significant(token)) significant.push_back(token);
  }
  std::size_t next = 0;
  for (const StatementInfo& info : statements) {
    while (next < significant.size() && significant[next].start < info.start) ++next;
    std::size_t end = next;
    while (end < significant.size() && significant[end].end <= info.end) ++end;
    statement_names(text, std::span<const Token>(significant).subspan(next, end - next), flavor, info.writes || all_written,
                    via, depth, out);
    next = end;
  }
}

void collect_names(std::string_view text, Flavor flavor, bool all_written, const std::string& via, int depth,
                   Names& out) {
  statements_names(text, analyze_statements(text, flavor), flavor, all_written, via, depth, out);
}

// `path`: code kept on the server whose statements run along that search
// path (none: the session's).
Names names_of(std::string_view text, Flavor flavor, bool all_written, const std::string& via,
               std::optional<std::string> path = std::nullopt) {
  Names out;
  out.in_code = !via.empty();
  out.path = std::move(path);
  collect_names(text, flavor, all_written, via, 0, out);
  return out;
}

// A statement as the question quotes it: its white space folded, cut.
std::string quoted_statement(std::string_view statement) {
  std::string folded;
  for (const char c : statement) {
    const bool blank = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (blank && (folded.empty() || folded.back() == ' ')) continue;
    folded += blank ? ' ' : c;
  }
  while (!folded.empty() && (folded.back() == ' ' || folded.back() == ';')) folded.pop_back();
  if (folded.size() > 80) {
    std::size_t cut = 77;
    while (cut > 0 && (static_cast<unsigned char>(folded[cut]) & 0xC0) == 0x80) --cut;
    folded = folded.substr(0, cut) + "…";
  }
  return folded;
}

struct Verdict {
  DestructiveReason reason;
  std::string statement;
  // What the question says of it.
  std::string words;
};


// A PL/pgSQL body as a DO block, which the rules read as one.
std::string as_do_block(std::string_view body) {
  std::string tag = "$cv_body$";
  for (int n = 0; body.find(tag) != std::string_view::npos; ++n) tag = fmt::format("$cv_body{}$", n);
  return fmt::format("DO {}{}{}", tag, body, tag);
}

// A body's statement as the question quotes it, past the words that open
// a block or a branch.
std::string quoted_piece(std::string_view piece, Flavor flavor) {
  std::vector<Token> significant;
  for (const Token& token : tokenize_sql(piece, flavor)) {
    if (is_significant(token)) significant.push_back(token);
  }
  std::size_t k = 0;
  while (k < significant.size()) {
    const std::string_view w = token_text(piece, significant[k]);
    if (significant[k].kind == TokenKind::word && word_in(w, {"begin", "then", "else", "loop", "do", "atomic"})) {
      ++k;
    } else if (same_word(w, "not") && k + 1 < significant.size() &&
               same_word(token_text(piece, significant[k + 1]), "atomic")) {
      k += 2;
    } else {
      break;
    }
  }
  return k < significant.size() ? quoted_statement(piece.substr(significant[k].start)) : std::string();
}

// Whether a body's statements remove or change rows: the first reason.
std::optional<DestructiveReason> body_reason(std::string_view text, Flavor flavor, bool block) {
  for (const StatementInfo& info : analyze_statements(block ? as_do_block(text) : std::string(text), flavor)) {
    if (info.destructive) return info.destructive;
  }
  return std::nullopt;
}

// The first statement of a body that removes or changes rows, judged as if
// typed. `block`: a PL/pgSQL body.
std::optional<Verdict> judge_body(std::string_view body, Flavor flavor, bool block) {
  std::string text(body);
  bool compound = block;
  if (flavor == Flavor::mysql) {
    // A routine's BEGIN ... END runs as a compound statement does.
    std::vector<Token> significant;
    for (const Token& token : tokenize_sql(text, flavor)) {
      if (is_significant(token)) significant.push_back(token);
    }
    std::size_t b = 0;
    if (significant.size() > 2 && token_text(text, significant[1]) == ":") b = 2;
    if (b < significant.size() && same_word(token_text(text, significant[b]), "begin") &&
        !(b + 1 < significant.size() && same_word(token_text(text, significant[b + 1]), "not"))) {
      text.insert(significant[b].end, " NOT ATOMIC");
      compound = true;
    }
  }
  const std::optional<DestructiveReason> reason = body_reason(text, flavor, block);
  if (!reason) return std::nullopt;
  if (!compound) {
    for (const StatementInfo& info : analyze_statements(text, flavor)) {
      if (info.destructive) {
        const std::string_view statement = statement_text(text, info);
        return Verdict{*info.destructive, quoted_statement(statement),
                       destructive_reason_words(*info.destructive, statement, flavor)};
      }
    }
  }
  // The statement of the block that does it, each judged in a block of its own.
  std::vector<Token> significant;
  for (const Token& token : tokenize_sql(body, flavor)) {
    if (is_significant(token)) significant.push_back(token);
  }
  std::size_t from = 0;
  for (std::size_t k = 0; k <= significant.size(); ++k) {
    if (k < significant.size() && significant[k].kind != TokenKind::semicolon) continue;
    if (k > from) {
      const std::string_view piece =
          body.substr(significant[from].start, significant[k - 1].end - significant[from].start);
      const std::string alone = block ? std::string(piece) : fmt::format("BEGIN NOT ATOMIC {}; END", piece);
      if (const auto found = body_reason(alone, flavor, block)) {
        return Verdict{*found, quoted_piece(piece, flavor), destructive_reason_words(*found, piece, flavor)};
      }
    }
    from = k + 1;
  }
  return Verdict{*reason, {}, std::string(destructive_reason_text(*reason))};
}

// A PostgreSQL SQL function's standard body as the server shows it
// ("BEGIN ATOMIC ... END", "RETURN expr"): its statements.
std::string sql_body_statements(std::string_view body) {
  std::string_view rest = body;
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n' || rest.front() == '\t')) rest.remove_prefix(1);
  if (rest.size() >= 12 && same_word(rest.substr(0, 5), "begin")) {
    const std::size_t atomic = rest.find_first_not_of(" \n\t", 5);
    if (atomic != std::string_view::npos && rest.size() >= atomic + 6 && same_word(rest.substr(atomic, 6), "atomic")) {
      rest.remove_prefix(atomic + 6);
      while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\n' || rest.back() == '\t')) rest.remove_suffix(1);
      if (rest.size() >= 3 && same_word(rest.substr(rest.size() - 3), "end")) rest.remove_suffix(3);
      return std::string(rest);
    }
  }
  if (rest.size() > 7 && same_word(rest.substr(0, 6), "return")) return "SELECT " + std::string(rest.substr(6));
  return std::string(rest);
}

// A rule's actions, from its definition as the server shows it
// ("CREATE RULE r AS ON INSERT TO t DO ALSO (...)"); empty for NOTHING.
std::string rule_actions(std::string_view definition) {
  std::vector<Token> significant;
  for (const Token& token : tokenize_sql(definition, Flavor::postgres)) {
    if (is_significant(token)) significant.push_back(token);
  }
  int level = 0;
  for (std::size_t k = 0; k < significant.size(); ++k) {
    if (significant[k].kind == TokenKind::open_paren) ++level;
    if (significant[k].kind == TokenKind::close_paren) --level;
    if (level != 0 || significant[k].kind != TokenKind::word ||
        !same_word(token_text(definition, significant[k]), "do")) {
      continue;
    }
    std::size_t a = k + 1;
    if (a < significant.size() && word_in(token_text(definition, significant[a]), {"also", "instead"})) ++a;
    if (a >= significant.size() || same_word(token_text(definition, significant[a]), "nothing")) return {};
    std::string_view actions = definition.substr(significant[a].start);
    while (!actions.empty() && (actions.back() == ';' || actions.back() == ' ' || actions.back() == '\n')) {
      actions.remove_suffix(1);
    }
    if (actions.starts_with('(') && actions.ends_with(')')) actions = actions.substr(1, actions.size() - 2);
    return std::string(actions);
  }
  return {};
}

// A read that lost the connection, ran out of the statement time-out or was
// cancelled: the run ends with that error (none of its statements was sent)
// rather than a question the user could answer only to meet it again.
bool stops_the_run(const AppError& error) {
  return is_connection_lost(error) || error.kind == ErrorKind::timeout || error.kind == ErrorKind::cancelled;
}

// One row of a catalogue read, as text; none for NULL.
struct Row {
  std::vector<std::optional<std::string>> cells;
  std::string at(std::size_t k) const { return k < cells.size() && cells[k] ? *cells[k] : std::string(); }
  bool null(std::size_t k) const { return k >= cells.size() || !cells[k]; }
};

std::vector<Row> rows_of(const std::vector<CellRow>& page);

// The rows of a catalogue read on the session's own connection (where its
// search path and temporary objects are), or the error's text. A value cut
// short is no body: it counts as one that cannot be read. An error that
// stops the run is kept in `lost`.
std::optional<std::vector<Row>> read_rows(EngineSession& engine, const std::string& sql,
                                          const std::vector<ParamValue>& values, std::uint32_t timeout_secs,
                                          std::string& error, std::optional<AppError>& lost,
                                          std::optional<std::string>* code = nullptr) {
  auto read = engine.execute(sql, Params(values), 100000, timeout_secs);
  if (!read) {
    error = read.error().message;
    if (code != nullptr) *code = read.error().code;
    if (stops_the_run(read.error())) lost = std::move(read.error());
    return std::nullopt;
  }
  if (!read->page) return std::vector<Row>{};
  if (read->has_more) {
    error = "the catalogue answered more rows than are read";
    return std::nullopt;
  }
  return rows_of(read->page->rows);
}

// The same on another connection of the session's server (its catalogue
// connection), in `database` ("" the session's): what the session's own
// connection holds for the user (the values of its last statement, the
// state of its open transaction) is left as it was.
std::optional<std::vector<Row>> read_rows_apart(EngineSession& engine, const std::string& database,
                                                const std::string& sql, const std::vector<ParamValue>& values,
                                                std::uint32_t timeout_secs, std::string& error,
                                                std::optional<AppError>& lost) {
  auto read = engine.query_page_within(database, sql, Params(values), CellLimits{}, timeout_secs);
  if (!read) {
    error = read.error().message;
    if (stops_the_run(read.error())) lost = std::move(read.error());
    return std::nullopt;
  }
  return rows_of(read->rows);
}

std::vector<Row> rows_of(const std::vector<CellRow>& page) {
  std::vector<Row> rows;
  for (const auto& cells : page) {
    Row row;
    for (const Cell& cell : cells) {
      if (cell.is_null()) {
        row.cells.emplace_back();
        continue;
      }
      if (const auto* text = std::get_if<Cell::Text>(&cell.data); text != nullptr && text->truncated.value_or(false)) {
        row.cells.emplace_back(std::string("\x01"));
        continue;
      }
      row.cells.push_back(cell_display_text(cell).value_or(""));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}


// Every operator of a catalogue read named in pg_catalog: a search path
// that puts another schema first cannot make the read run its code.
std::string pinned_operators(std::string sql) {
  static constexpr std::pair<std::string_view, std::string_view> kOperators[] = {
      {" = ", " OPERATOR(pg_catalog.=) "},   {" <> ", " OPERATOR(pg_catalog.<>) "},
      {" >= ", " OPERATOR(pg_catalog.>=) "}, {" > ", " OPERATOR(pg_catalog.>) "},
      {" < ", " OPERATOR(pg_catalog.<) "}};
  for (const auto& [plain, pinned] : kOperators) {
    for (std::size_t at = 0; (at = sql.find(plain, at)) != std::string::npos; at += pinned.size()) {
      sql.replace(at, plain.size(), pinned);
    }
  }
  return sql;
}

// The PostgreSQL major version the session's text names ("PostgreSQL
// 16.4"); none for another server of the family.
std::optional<int> postgres_major(std::string_view version) {
  constexpr std::string_view kPrefix = "PostgreSQL ";
  if (!version.starts_with(kPrefix)) return std::nullopt;
  int major = 0;
  bool any = false;
  for (std::size_t k = kPrefix.size(); k < version.size() && version[k] >= '0' && version[k] <= '9'; ++k) {
    major = major * 10 + (version[k] - '0');
    any = true;
  }
  return any ? std::optional<int>(major) : std::nullopt;
}

// `operands`: some operator's operand types are known; `columns`: some
// are columns to look up. The read plans only what it needs (planning is
// most of its cost).
// `sorts`: some values are sorted or grouped ('b').
std::string postgres_read(int major, bool operands, bool columns, bool sorts) {
  const auto in_schema_of = [](std::string_view n) {
    return fmt::format("CASE WHEN w.s IS NULL THEN {0}.nspname = ANY (w.sp) WHEN w.s = pg_catalog.chr(1) THEN true "
                       "ELSE {0}.nspname = w.s::pg_catalog.name END",
                       n);
  };
  const std::string in_schema = in_schema_of("n");
  // An operand's type from what the text shows of it (see operand_type):
  // none where it is unknown.
  const auto operand = [&](std::string_view side) {
    if (!operands) return std::string("NULL::pg_catalog.oid");
    const std::string x = fmt::format("pg_catalog.split_part(w.a, '|', {})", side);
    return fmt::format(
        "CASE WHEN {0} = '' THEN NULL WHEN {0} = 'u' THEN 705::pg_catalog.oid "
        "WHEN pg_catalog.substr({0}, 1, 1) = '#' THEN pg_catalog.substr({0}, 2)::pg_catalog.oid "
        "WHEN pg_catalog.substr({0}, 1, 1) = 't' THEN CASE WHEN w.p IS NULL THEN "
        "pg_catalog.to_regtype(pg_catalog.substr({0}, 2))::pg_catalog.oid END "
        "WHEN {2} AND pg_catalog.substr({0}, 1, 1) = 'c' THEN (SELECT CASE WHEN pg_catalog.count(DISTINCT a4.atttypid) = 1 "
        "THEN pg_catalog.min(a4.atttypid) END FROM pg_catalog.json_to_recordset(w.rel::pg_catalog.json) AS "
        "r4(s pg_catalog.text, n pg_catalog.text) JOIN LATERAL (SELECT c4.oid FROM pg_catalog.pg_class c4 "
        "JOIN pg_catalog.pg_namespace n4 ON n4.oid = c4.relnamespace WHERE c4.relname = r4.n::pg_catalog.name AND "
        "CASE WHEN r4.s IS NOT NULL THEN n4.nspname = r4.s::pg_catalog.name ELSE ({1}) END "
        "ORDER BY pg_catalog.array_position(w.sp, n4.nspname) LIMIT CASE WHEN r4.s IS NOT NULL OR w.s IS NULL "
        "THEN 1 END) c4 ON true JOIN pg_catalog.pg_attribute a4 ON a4.attrelid = c4.oid WHERE "
        "a4.attname = pg_catalog.substr({0}, 2)::pg_catalog.name AND a4.attnum > 0 AND NOT a4.attisdropped) END",
        x, in_schema_of("n4"), columns ? "true" : "false");
  };
  // The function a dependency names: the one itself, or a user-defined
  // operator's.
  const std::string depended_oid =
      "CASE WHEN d.refclassid = 'pg_catalog.pg_operator'::pg_catalog.regclass::pg_catalog.oid THEN (SELECT "
      "o.oprcode::pg_catalog.oid FROM pg_catalog.pg_operator o WHERE o.oid = d.refobjid) ELSE d.refobjid END";
  const std::string depended_function = depended_oid + "::pg_catalog.text";
  const std::string depends_on_code =
      "(d.refclassid = 'pg_catalog.pg_proc'::pg_catalog.regclass::pg_catalog.oid OR (d.refclassid = "
      "'pg_catalog.pg_operator'::pg_catalog.regclass::pg_catalog.oid AND d.refobjid >= 16384::pg_catalog.oid))";
  const std::string not_system = "n.nspname <> ALL (ARRAY['pg_catalog', 'information_schema']::pg_catalog.name[])";
  // Whether a value of the type `from` may be taken where the type `to`
  // is asked for, as the server picks among operators of a name: unless
  // both are plain types (the base type of a domain asked for), neither
  // the other's array, and no implicit cast leads from one to the other.
  const auto reaches = [](std::string_view from, std::string_view to) {
    return fmt::format(
        "NOT EXISTS (SELECT FROM pg_catalog.pg_type s5, pg_catalog.pg_type x5 LEFT JOIN pg_catalog.pg_type b5 ON "
        "x5.typtype = 'd' AND b5.oid = x5.typbasetype WHERE s5.oid = {0} AND x5.oid = {1} AND "
        "s5.typtype = ANY (ARRAY['b', 'c', 'e', 'r', 'm']::pg_catalog.\"char\"[]) AND "
        "COALESCE(b5.typtype, x5.typtype) = ANY (ARRAY['b', 'c', 'e', 'r', 'm']::pg_catalog.\"char\"[]) AND "
        "COALESCE(b5.oid, x5.oid) <> {0} AND NOT (s5.typcategory = 'A' AND "
        "COALESCE(b5.typcategory, x5.typcategory) = 'A') AND NOT EXISTS (SELECT FROM pg_catalog.pg_cast c5 WHERE "
        "c5.castsource = {0} AND (c5.casttarget = x5.oid OR c5.casttarget = b5.oid) AND c5.castcontext = 'i'))",
        from, to);
  };
  const std::string exact =
      !operands ? std::string("WHERE ")
                : "LEFT JOIN LATERAL (SELECT " + operand("1") + " AS l, " + operand("2") +
                      " AS r) t0 ON true "
                      "LEFT JOIN LATERAL (SELECT CASE WHEN t0.l = 705::pg_catalog.oid THEN CASE WHEN t0.r = "
                      "705::pg_catalog.oid THEN 25::pg_catalog.oid ELSE t0.r END ELSE t0.l END AS l, CASE WHEN t0.r = "
                      "705::pg_catalog.oid THEN CASE WHEN t0.l = 705::pg_catalog.oid THEN 25::pg_catalog.oid ELSE "
                      "t0.l END ELSE t0.r END AS r) t ON true "
                      "WHERE (w.a IS NULL OR w.s = pg_catalog.chr(1) OR (t.l IS NULL AND t.r IS NULL) OR (o.oprleft = "
                      "t.l AND o.oprright = t.r) OR (NOT EXISTS (SELECT FROM pg_catalog.pg_operator o3 JOIN "
                      "pg_catalog.pg_namespace n3 ON n3.oid = o3.oprnamespace WHERE o3.oprname = o.oprname AND "
                      "o3.oprleft = t.l AND o3.oprright = t.r AND (" +
                      in_schema_of("n3") + ")) AND (t.l IS NULL OR t0.l = 705::pg_catalog.oid OR " +
                      reaches("t.l", "o.oprleft") + ") AND (t.r IS NULL OR t0.r = 705::pg_catalog.oid OR " +
                      reaches("t.r", "o.oprright") + "))) "
                      "AND (w.k <> 'b' OR t.l IS NULL OR w.s = pg_catalog.chr(1)) AND ";
  // The types whose comparison sorting values ('b') runs: each sorted
  // type, a domain's base type, a row's fields, an array's elements, a
  // range's bounds, over again. The code it runs is that of the btree and
  // hash operator classes of those types (every one where a sorted type is
  // not known) that are not the server's own.
  const std::string sorted_types =
      !sorts ? std::string()
             : "bt AS (SELECT (" + operand("1") + ") AS l FROM w WHERE w.k = 'b'), "
               "cmp (id) AS (SELECT l FROM bt WHERE l IS NOT NULL UNION SELECT x.id FROM cmp JOIN "
               "pg_catalog.pg_type ty ON ty.oid = cmp.id JOIN LATERAL (SELECT ty.typbasetype AS id WHERE ty.typtype = "
               "'d' UNION ALL SELECT ty.typelem WHERE ty.typcategory = 'A' AND ty.typelem <> 0::pg_catalog.oid "
               "UNION ALL SELECT a.atttypid FROM pg_catalog.pg_attribute a WHERE ty.typtype = 'c' AND a.attrelid = "
               "ty.typrelid AND a.attnum > 0 AND NOT a.attisdropped UNION ALL SELECT r.rngsubtype FROM "
               "pg_catalog.pg_range r WHERE r.rngtypid = ty.oid" +
                   std::string(major >= 14 ? " OR r.rngmultitypid = ty.oid" : "") +
                   ") x ON true), "
                   "sop AS (SELECT opc.opcname, opc.opcintype, x.fid FROM pg_catalog.pg_opclass opc JOIN "
                   "pg_catalog.pg_am am ON am.oid = opc.opcmethod JOIN LATERAL (SELECT p.amproc::pg_catalog.oid AS "
                   "fid FROM pg_catalog.pg_amproc p WHERE p.amprocfamily = opc.opcfamily UNION SELECT "
                   "o.oprcode::pg_catalog.oid FROM pg_catalog.pg_amop a JOIN pg_catalog.pg_operator o ON o.oid = "
                   "a.amopopr WHERE a.amopfamily = opc.opcfamily) x ON x.fid >= 16384::pg_catalog.oid WHERE "
                   "am.amname = ANY (ARRAY['btree', 'hash']::pg_catalog.name[]) AND (EXISTS (SELECT FROM bt WHERE "
                   "bt.l IS NULL) OR opc.opcintype IN (SELECT id FROM cmp))), ";
  const std::string sorted_code =
      !sorts ? std::string()
             : "UNION ALL SELECT 's', n.nspname::pg_catalog.text, t.typname::pg_catalog.text, sop.fid, "
               "sop.opcname::pg_catalog.text, NULL FROM sop JOIN pg_catalog.pg_type t ON t.oid = sop.opcintype "
               "JOIN pg_catalog.pg_namespace n ON n.oid = t.typnamespace ";
  const std::string body =
      major >= 14 ? "CASE WHEN p.prosqlbody IS NOT NULL THEN pg_catalog.pg_get_function_sqlbody(p.oid) ELSE "
                    "p.prosrc END"
                  : "p.prosrc";
  // A SQL-standard body was bound when it was made, and is printed with
  // each name qualified that the reading session's path would not find:
  // it is read along that path, never the one the function sets.
  const std::string sql_body_path = major >= 14 ? "CASE WHEN p.prosqlbody IS NOT NULL THEN pg_catalog.chr(2) ELSE "
                                                : "CASE WHEN false THEN NULL ELSE ";
  const std::string kind = major >= 11 ? "p.prokind::pg_catalog.text"
                                       : "CASE WHEN p.proisagg THEN 'a' ELSE 'f' END::pg_catalog.text";
  const std::string aggregate = major >= 11 ? "p.prokind = 'a'" : "p.proisagg";
  return pinned_operators(
      // Each name's schemas to search: the session's path, or a path code
      // set for itself with the catalogue and the temporary schema the
      // server searches besides and, where it names "$user", a schema named
      // after any role (whose the code runs as, a definer's or the
      // caller's, is not followed).
      "WITH RECURSIVE w AS (SELECT x.*, CASE WHEN x.p IS NULL THEN pg_catalog.current_schemas(true) "
      "OPERATOR(pg_catalog.||) $4::pg_catalog.name WHEN x.p = pg_catalog.chr(1) THEN ARRAY(SELECT nspname FROM "
      "pg_catalog.pg_namespace) ELSE ARRAY(SELECT e::pg_catalog.name FROM "
      "pg_catalog.json_array_elements_text(x.p::pg_catalog.json) e UNION ALL SELECT 'pg_catalog' UNION ALL SELECT "
      "nspname FROM pg_catalog.pg_namespace WHERE oid = pg_catalog.pg_my_temp_schema() UNION ALL SELECT rolname FROM "
      "pg_catalog.pg_roles WHERE pg_catalog.strpos(x.p, '\"$user\"') > 0) END AS sp "
      "FROM pg_catalog.json_to_recordset($1::pg_catalog.json) AS x(s pg_catalog.text, "
      "n pg_catalog.text, k pg_catalog.text, a pg_catalog.text, p pg_catalog.text, rel pg_catalog.text)), "
      "o AS (SELECT x::pg_catalog.oid AS id FROM pg_catalog.json_array_elements_text($2::pg_catalog.json) AS x), "
      // Every overload along the path, but where the call's argument types
      // are certain and one matches them exactly: that one, and those whose
      // defaults or variadic list may take the call too.
      "fnn AS (SELECT p.oid AS id FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace "
      "JOIN w ON w.k = 'c' AND p.proname = w.n::pg_catalog.name AND (" + in_schema + ") "
      "WHERE (w.a IS NULL OR p.proargtypes::pg_catalog.text = w.a OR p.pronargdefaults > 0 OR "
      "p.provariadic <> 0::pg_catalog.oid OR NOT EXISTS (SELECT FROM pg_catalog.pg_proc p2 "
      "JOIN pg_catalog.pg_namespace n2 ON n2.oid = p2.pronamespace WHERE p2.proname = p.proname AND "
      "p2.proargtypes::pg_catalog.text = w.a AND (" + in_schema_of("n2") + "))) "
      // One of the same arguments earlier along the path hides it.
      "AND (w.s IS NOT NULL OR NOT EXISTS (SELECT FROM pg_catalog.pg_proc p3 JOIN pg_catalog.pg_namespace n3 ON "
      "n3.oid = p3.pronamespace WHERE p3.proname = p.proname AND p3.proargtypes::pg_catalog.text = "
      "p.proargtypes::pg_catalog.text AND "
      "pg_catalog.array_position(w.sp, n3.nspname) < pg_catalog.array_position(w.sp, n.nspname))) "
      "), fn AS (SELECT id FROM fnn UNION SELECT id FROM o UNION SELECT fid FROM ind), "
      // The tables written, their partitions and children, whose row
      // triggers fire for rows written through the parent, and the tables
      // a foreign key's action writes when a referenced row goes or changes
      // (cycles end where a table is met again).
      "wr AS (SELECT c.oid AS id FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
      "JOIN w ON w.k = 'w' AND c.relname = w.n::pg_catalog.name AND (" + in_schema + ") "
      "UNION SELECT x.child FROM wr JOIN (SELECT i.inhparent AS parent, i.inhrelid AS child FROM "
      "pg_catalog.pg_inherits i UNION ALL SELECT f.confrelid, f.conrelid FROM pg_catalog.pg_constraint f WHERE "
      "f.contype = 'f' AND (f.confdeltype = 'c' OR f.confdeltype = 'n' OR f.confdeltype = 'd' OR "
      "f.confupdtype = 'c' OR f.confupdtype = 'n' OR f.confupdtype = 'd')) x ON x.parent = wr.id), "
      // The types cast to ('e'), those of the written columns ('a'), and,
      // for their domains' checks only ('f'), the named functions'
      // arguments and results and the types named as words (a PL/pgSQL
      // variable's), with the domains' base types and the arrays' elements.
      "ty AS (SELECT t.oid AS id, CASE WHEN w.k = 'y' THEN 'e' ELSE 'f' END::pg_catalog.text AS x "
      "FROM pg_catalog.pg_type t JOIN pg_catalog.pg_namespace n ON n.oid = t.typnamespace JOIN w ON "
      "(w.k = 'y' OR w.k = 'r' OR w.k = 'w') AND t.typname = w.n::pg_catalog.name AND (" + in_schema + ") "
      "UNION SELECT a.atttypid, 'a' FROM pg_catalog.pg_attribute a JOIN wr ON a.attrelid = wr.id "
      "WHERE a.attnum > 0 AND NOT a.attisdropped "
      "UNION SELECT pg_catalog.unnest(p.proargtypes::pg_catalog.oid[] OPERATOR(pg_catalog.||) p.prorettype), 'f' "
      "FROM fnn JOIN pg_catalog.pg_proc p ON p.oid = fnn.id "
      "UNION SELECT CASE WHEN t.typtype = 'd' THEN t.typbasetype ELSE t.typelem END, ty.x FROM ty "
      "JOIN pg_catalog.pg_type t ON t.oid = ty.id WHERE t.typtype = 'd' OR (t.typcategory = 'A' AND "
      "t.typelem <> 0::pg_catalog.oid)), "
      // The tables read or written under row-level security for this user.
      "rl AS (SELECT c.oid AS id FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
      "JOIN w ON (w.k = 'r' OR w.k = 'w') AND c.relname = w.n::pg_catalog.name AND (" + in_schema + ") "
      "WHERE c.relrowsecurity UNION SELECT id FROM wr), "
      // User-defined operators along the path, but those a same-named one
      // of the same operand types earlier on the path hides.
      // Where both operands' types are known and an operator of the name
      // takes exactly them, the server runs that one and no other.
      "opr AS (SELECT n.nspname, o.oprname, o.oprcode::pg_catalog.oid AS fid, o.oprleft, o.oprright "
      "FROM pg_catalog.pg_operator o "
      "JOIN pg_catalog.pg_namespace n ON n.oid = o.oprnamespace JOIN w ON ((w.k = 'o' AND "
      "o.oprname = w.n::pg_catalog.name) OR (w.k = 'b' AND o.oprname = ANY (ARRAY['<', '>', "
      "'=']::pg_catalog.name[]))) AND (" + in_schema + ") "
      + exact + "(o.oid >= 16384::pg_catalog.oid OR "
      "n.nspname <> 'pg_catalog') AND o.oprcode::pg_catalog.oid <> 0::pg_catalog.oid AND (w.s IS NOT NULL OR "
      "w.p IS NOT NULL OR "
      "NOT EXISTS (SELECT FROM pg_catalog.pg_operator o2 JOIN pg_catalog.pg_namespace n2 ON n2.oid = o2.oprnamespace "
      "WHERE o2.oprname = o.oprname AND o2.oprleft = o.oprleft AND o2.oprright = o.oprright AND o2.oid <> o.oid AND "
      "pg_catalog.array_position(pg_catalog.current_schemas(true), n2.nspname) < "
      "pg_catalog.array_position(pg_catalog.current_schemas(true), n.nspname)))), "
      // The types the statements' values may have: those cast to, of the
      // columns they name, the named functions' arguments and results, the
      // operators' operands.
      "seen AS (SELECT id FROM ty UNION SELECT pg_catalog.unnest(p.proargtypes::pg_catalog.oid[]) FROM fnn "
      "JOIN pg_catalog.pg_proc p ON p.oid = fnn.id UNION SELECT p.prorettype FROM fnn JOIN pg_catalog.pg_proc p "
      "ON p.oid = fnn.id UNION SELECT a.atttypid FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n "
      "ON n.oid = c.relnamespace JOIN w ON (w.k = 'r' OR w.k = 'w') AND c.relname = w.n::pg_catalog.name AND (" +
      in_schema + ") JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid WHERE a.attnum > 0 "
      "UNION SELECT oprleft FROM opr UNION SELECT oprright FROM opr), "
      + sorted_types +
      // The operators of the names used (the server's own too) that belong
      // to an operator family a user made: an index searched with one
      // calls the family's support functions, whether or not the planner
      // picks the index.
      "fam AS (SELECT DISTINCT n.nspname, o.oprname, o.oprleft, o.oprright, f.opfname, p.amproc::pg_catalog.oid AS "
      "fid FROM pg_catalog.pg_operator o JOIN pg_catalog.pg_namespace n ON n.oid = o.oprnamespace "
      "JOIN pg_catalog.pg_amop a ON a.amopopr = o.oid AND a.amopfamily >= 16384::pg_catalog.oid "
      "JOIN pg_catalog.pg_opfamily f ON f.oid = a.amopfamily JOIN pg_catalog.pg_amproc p ON p.amprocfamily = f.oid "
      "AND p.amproc::pg_catalog.oid >= 16384::pg_catalog.oid JOIN w ON w.k = 'o' AND o.oprname = "
      "w.n::pg_catalog.name AND (" + in_schema + ") " + exact + "true), "
      "ind (k, s, n, fid, a, b) AS (SELECT 'o'::pg_catalog.text, nspname::pg_catalog.text, "
      "oprname::pg_catalog.text, fid, pg_catalog.format_type(oprleft, NULL), pg_catalog.format_type(oprright, NULL) "
      "FROM opr "
      "UNION ALL SELECT 'm', nspname::pg_catalog.text, oprname::pg_catalog.text, fid, "
      "pg_catalog.format_type(oprleft, NULL), pg_catalog.format_type(oprright, NULL) OPERATOR(pg_catalog.||) "
      "pg_catalog.chr(1) OPERATOR(pg_catalog.||) opfname::pg_catalog.text FROM fam "
      + sorted_code +
      // User-defined casts with a function: to a type cast to, by
      // assignment to a written column's type, and an implicit one where
      // a value of its user-defined type may be met (where exactly, the
      // text does not show).
      "UNION ALL SELECT 'c', NULL, NULL, c.castfunc, "
      "pg_catalog.format_type(c.castsource, NULL), pg_catalog.format_type(c.casttarget, NULL) "
      "FROM pg_catalog.pg_cast c LEFT JOIN ty ON ty.id = c.casttarget WHERE c.castfunc <> 0::pg_catalog.oid AND "
      "c.oid >= 16384::pg_catalog.oid AND (ty.x = 'e' OR (ty.x = 'a' AND c.castcontext = 'a') OR (c.castcontext = 'i' "
      "AND ((c.casttarget < 16384::pg_catalog.oid AND c.castsource < 16384::pg_catalog.oid) OR EXISTS (SELECT FROM "
      "seen WHERE seen.id = CASE WHEN c.casttarget >= 16384::pg_catalog.oid THEN c.casttarget ELSE c.castsource "
      "END)))) "
      // The checks and defaults of the domains among those types.
      "UNION ALL SELECT 'k', n.nspname::pg_catalog.text, t.typname::pg_catalog.text, " + depended_oid +
      ", NULL, NULL FROM ty JOIN pg_catalog.pg_type t ON t.oid = ty.id AND t.typtype = 'd' "
      "JOIN pg_catalog.pg_namespace n ON n.oid = t.typnamespace JOIN (SELECT "
      "'pg_catalog.pg_constraint'::pg_catalog.regclass::pg_catalog.oid AS cls, co.oid AS id, co.contypid AS typ "
      "FROM pg_catalog.pg_constraint co UNION ALL SELECT 'pg_catalog.pg_type'::pg_catalog.regclass::pg_catalog.oid, "
      "t2.oid, t2.oid FROM pg_catalog.pg_type t2 WHERE t2.typtype = 'd') x ON x.typ = t.oid "
      "JOIN pg_catalog.pg_depend d ON d.classid = x.cls AND d.objid = x.id AND " + depends_on_code + " "
      // The row-level security policies that apply to this user.
      "UNION ALL SELECT 'p', n.nspname::pg_catalog.text, c.relname::pg_catalog.text, " + depended_oid +
      ", pol.polname::pg_catalog.text, NULL FROM rl JOIN pg_catalog.pg_class c ON c.oid = rl.id "
      "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace JOIN pg_catalog.pg_policy pol ON pol.polrelid = c.oid "
      "JOIN pg_catalog.pg_depend d ON d.classid = 'pg_catalog.pg_policy'::pg_catalog.regclass::pg_catalog.oid AND "
      "d.objid = pol.oid AND " + depends_on_code + " WHERE c.relrowsecurity AND "
      "pg_catalog.row_security_active(c.oid::pg_catalog.regclass)) "

      "SELECT 'f'::pg_catalog.text, n.nspname::pg_catalog.text, p.proname::pg_catalog.text, p.oid::pg_catalog.text, "
      "pg_catalog.pg_get_function_identity_arguments(p.oid), l.lanname::pg_catalog.text, "
      "CASE WHEN " + aggregate + " THEN (SELECT pg_catalog.concat_ws(' ', a.aggtransfn::pg_catalog.oid, "
      "a.aggfinalfn::pg_catalog.oid) FROM pg_catalog.pg_aggregate a WHERE a.aggfnoid = p.oid) ELSE " + body + " END, "
      "EXISTS (SELECT FROM pg_catalog.pg_depend d WHERE d.classid = 'pg_catalog.pg_proc'::pg_catalog.regclass "
      "AND d.objid = p.oid AND d.deptype = 'e')::pg_catalog.text, " + kind + ", " +
      sql_body_path + "(SELECT pg_catalog.substr(c, 13) FROM pg_catalog.unnest(p.proconfig) c WHERE "
      "pg_catalog.substr(c, 1, 12) = 'search_path=') END "
      "FROM fn JOIN pg_catalog.pg_proc p ON p.oid = fn.id JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace "
      "JOIN pg_catalog.pg_language l ON l.oid = p.prolang WHERE " + not_system + " "
      "UNION ALL SELECT 'v', n.nspname::pg_catalog.text, c.relname::pg_catalog.text, c.oid::pg_catalog.text, NULL, "
      "NULL, pg_catalog.pg_get_viewdef(c.oid), NULL, pg_catalog.max(w.k), NULL FROM pg_catalog.pg_class c "
      "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace JOIN w ON (w.k = 'r' OR w.k = 'w') AND "
      "c.relname = w.n::pg_catalog.name AND (" + in_schema + ") WHERE c.relkind = 'v' AND " + not_system +
      " GROUP BY n.nspname, c.relname, c.oid "
      "UNION ALL SELECT DISTINCT 't', n.nspname::pg_catalog.text, c.relname::pg_catalog.text, "
      "tg.tgfoid::pg_catalog.text, tg.tgname::pg_catalog.text, NULL, NULL, NULL, NULL, NULL FROM pg_catalog.pg_trigger tg "
      "JOIN wr ON wr.id = tg.tgrelid JOIN pg_catalog.pg_class c ON c.oid = tg.tgrelid "
      "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
      "WHERE NOT tg.tgisinternal AND tg.tgenabled <> 'D' "
      "UNION ALL SELECT DISTINCT 'r', n.nspname::pg_catalog.text, c.relname::pg_catalog.text, "
      "r.oid::pg_catalog.text, r.rulename::pg_catalog.text, NULL, pg_catalog.pg_get_ruledef(r.oid), NULL, NULL, NULL "
      "FROM pg_catalog.pg_rewrite r JOIN pg_catalog.pg_class c ON c.oid = r.ev_class "
      "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace JOIN w ON w.k = 'w' AND "
      "c.relname = w.n::pg_catalog.name AND (" + in_schema + ") "
      "WHERE r.rulename <> '_RETURN' AND r.ev_enabled <> 'D' "
      "UNION ALL SELECT DISTINCT 'd', n.nspname::pg_catalog.text, c.relname::pg_catalog.text, " + depended_function +
      ", NULL, NULL, NULL, NULL, NULL, NULL FROM wr JOIN pg_catalog.pg_class c ON c.oid = wr.id "
      "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
      "JOIN (SELECT 'pg_catalog.pg_attrdef'::pg_catalog.regclass::pg_catalog.oid AS cls, ad.oid AS id, "
      "ad.adrelid AS rel FROM pg_catalog.pg_attrdef ad UNION ALL SELECT "
      "'pg_catalog.pg_constraint'::pg_catalog.regclass::pg_catalog.oid, co.oid, co.conrelid "
      "FROM pg_catalog.pg_constraint co) x ON x.rel = c.oid "
      "JOIN pg_catalog.pg_depend d ON d.classid = x.cls AND d.objid = x.id AND " + depends_on_code + " "
      "UNION ALL SELECT DISTINCT k, s, n, fid::pg_catalog.text, a, b, NULL, NULL, NULL, NULL FROM ind "
      "UNION ALL SELECT 'e', NULL, e.evtname::pg_catalog.text, e.evtfoid::pg_catalog.text, NULL, NULL, "
      "pg_catalog.array_to_string(e.evttags, '|'), (e.evttags IS NULL)::pg_catalog.text, NULL, NULL "
      "FROM pg_catalog.pg_event_trigger e WHERE $3::pg_catalog.text = 'y' AND e.evtenabled <> 'D'");
}

// A name as the question shows it: quoted only where it must be.
std::string shown(std::string_view name, const SqlDialect& dialect) {
  return dialect.needs_quoting(name) ? dialect.quote_identifier(name) : std::string(name);
}

std::string ident(std::string_view schema, std::string_view name, const SqlDialect& dialect) {
  return schema.empty() ? shown(name, dialect) : shown(schema, dialect) + "." + shown(name, dialect);
}

// Where a run's reads go. `apart`: on another connection of the server,
// not the session's own; `schemas` then stands for the session's schemas
// (its search path, read where that takes no snapshot). `database`: the
// MariaDB session's current database as the read names it. `ends_failed`:
// a statement of the run ends an aborted transaction, or goes back to a
// savepoint before it failed, after which the rest run.
struct ReadPlace {
  bool apart = false;
  std::string schemas;
  std::string database = "DATABASE()";
  bool ends_failed = false;
  // Read apart, the session's open transaction may hold tables and
  // functions made in it, which are not seen there.
  bool unseen_made = false;
  // The look at the session's place on its own connection ended the run
  // (a cancel, a time-out, the connection lost): nothing more is read.
  std::optional<AppError> lost;
};

// The session's schemas as the PostgreSQL read names them.
constexpr std::string_view kSessionSchemas = "pg_catalog.current_schemas(true)";

// A text as a literal read alike whatever standard_conforming_strings says.
std::string escaped_literal(std::string_view text) {
  std::string literal = "E'";
  for (const char c : text) {
    if (c == '\\' || c == '\'') literal += c;
    literal += c;
  }
  return literal + "'";
}

// Whether a PostgreSQL statement must come first in its transaction
// (SET TRANSACTION, or a transaction_* setting): any statement before it
// in the transaction, a read of the catalogue among them, makes it fail.
bool must_open_transaction(std::string_view statement) {
  std::vector<std::string_view> words;
  for (const Token& token : tokenize_sql(statement, Flavor::postgres)) {
    if (token.kind == TokenKind::space || token.kind == TokenKind::comment) continue;
    if (token.kind != TokenKind::word) break;
    words.push_back(token_text(statement, token));
    if (words.size() == 3) break;
  }
  if (words.size() < 2 || !same_word(words[0], "set")) return false;
  std::size_t k = 1;
  if (word_in(words[k], {"local", "session"}) && words.size() > 2) ++k;
  if (k == 1 && same_word(words[k], "transaction")) return true;
  return word_in(words[k], {"transaction_isolation", "transaction_read_only", "transaction_deferrable"});
}

// The settings that change how the catalogue reads are planned or how
// long they may take, as far as any user may set them. The time-out is the
// run's.
constexpr std::string_view kPlannerSettings[] = {
    "enable_async_append", "enable_bitmapscan", "enable_distinct_reordering", "enable_gathermerge",
    "enable_group_by_reordering", "enable_hashagg", "enable_hashjoin", "enable_incremental_sort",
    "enable_indexonlyscan", "enable_indexscan", "enable_material", "enable_memoize", "enable_mergejoin",
    "enable_nestloop", "enable_parallel_append", "enable_parallel_hash", "enable_partition_pruning",
    "enable_partitionwise_aggregate", "enable_partitionwise_join", "enable_presorted_aggregate",
    "enable_self_join_elimination", "enable_seqscan", "enable_sort", "enable_tidscan", "seq_page_cost",
    "random_page_cost", "cpu_tuple_cost", "cpu_index_tuple_cost", "cpu_operator_cost", "parallel_setup_cost",
    "parallel_tuple_cost", "min_parallel_table_scan_size", "min_parallel_index_scan_size", "effective_cache_size",
    "jit", "jit_above_cost", "jit_inline_above_cost", "jit_optimize_above_cost", "geqo", "geqo_threshold",
    "geqo_effort", "geqo_pool_size", "geqo_generations", "geqo_selection_bias", "geqo_seed",
    "constraint_exclusion", "cursor_tuple_fraction", "from_collapse_limit", "join_collapse_limit",
    "plan_cache_mode", "recursive_worktable_factor", "force_parallel_mode", "debug_parallel_query",
    "max_parallel_workers_per_gather", "work_mem", "hash_mem_multiplier", "statement_timeout"};

// The engine's longest statement time-out.
constexpr std::uint32_t kMaxTimeoutSecs = 86400;

// planner_statement's answer where its look ran out of time.
constexpr std::string_view kRunsTimeOut = "t";

// Those of kPlannerSettings the session holds otherwise than the server's
// own values, with those values; $1 the run's time-out in ms.
const std::string& planner_check() {
  static const std::string check = [] {
    std::string names;
    for (const std::string_view name : kPlannerSettings) names += fmt::format("{}{}", names.empty() ? "" : ",", name);
    return pinned_operators(
        "SELECT s.name, v.value FROM pg_catalog.pg_settings s CROSS JOIN LATERAL (SELECT CASE WHEN s.name = "
        "'statement_timeout' THEN $1::pg_catalog.text ELSE s.boot_val END AS value) v WHERE s.name = ANY ('{" +
        names + "}'::pg_catalog.text[]) AND s.context = 'user' AND s.setting <> v.value");
  }();
  return check;
}

class Reader {
 public:
  Reader(EngineSession& engine, std::string database, std::string schema,
         std::uint32_t timeout_secs, bool in_transaction, ReadPlace place)
      : engine_(engine),
        dialect_(engine.dialect()),
        flavor_(engine.dialect().flavor()),
        database_(std::move(database)),
        schema_(std::move(schema)),
        timeout_secs_(timeout_secs),
        in_transaction_(in_transaction),
        place_(std::move(place)),
        began_(std::chrono::steady_clock::now()),
        lost_(std::move(place_.lost)) {}

  std::vector<std::string> run(Names first) {
    Names names = std::move(first);
    if (!names.prepared.empty() && flavor_ == Flavor::postgres && !read_prepared(names)) return std::move(reasons_);
    std::vector<WantedOid> oids;
    for (int read = 0; read < kMaxReads; ++read) {
      drop_seen(names, oids);
      if (names.names.empty() && oids.empty() && (read > 0 || names.ddl.empty())) return std::move(reasons_);
      Names next;
      std::vector<WantedOid> next_oids;
      const bool ok = flavor_ == Flavor::postgres ? read_postgres(names, oids, next, next_oids)
                                                  : read_mysql(names, next);
      if (!ok) return std::move(reasons_);
      names = std::move(next);
      oids = std::move(next_oids);
    }
    drop_seen(names, oids);
    if (!names.names.empty() || !oids.empty()) {
      const std::string via = !oids.empty() ? oids.front().via : names.names.front().via;
      add(fmt::format("The statements run code kept on the server that calls further code than is followed "
                      "here{}, so what it changes cannot be seen first.",
                      via.empty() ? "" : " (it " + trim_which(via) + ")"));
    }
    return std::move(reasons_);
  }

  // The statements the run executes by name, as the session prepared them:
  // what they call, read and write is looked up as if typed.
  bool read_prepared(Names& names) {
    if (place_.apart) {
      failed("the session's prepared statements are not read before the first query of its open transaction");
      return false;
    }
    std::string wanted = "[";
    for (const std::string& name : names.prepared) wanted += (wanted.size() > 1 ? "," : "") + json_text(name);
    wanted += "]";
    const std::optional<std::vector<Row>> rows = read(
        pinned_operators("SELECT s.name, s.statement FROM pg_catalog.pg_prepared_statements s WHERE s.name = ANY "
                         "(SELECT pg_catalog.json_array_elements_text($1::pg_catalog.json))"),
        {ParamValue(wanted)});
    if (!rows) return false;
    for (const Row& row : *rows) {
      const std::string statement = row.at(1);
      const std::optional<std::string_view> body = prepared_body(statement, flavor_);
      if (!body) continue;
      collect_names(*body, flavor_, false, fmt::format("runs the prepared statement {}, which", row.at(0)), 1, names);
    }
    return true;
  }

  // Whether a run that names only operators and types meets any that are
  // not the server's own: a cheap look before the whole read, so that
  // "1 + 2" or "x::int" costs one small query. None where the look failed
  // (the question that says so is kept).
  std::optional<bool> meets_user_operators_or_types(const Names& names) {
    std::string operators = "[";
    std::string types = "[";
    bool sorts = false;
    for (const Wanted& w : names.names) {
      sorts = sorts || w.kind == 'b';
      if (w.kind == 'b') continue;
      std::string& list = w.kind == 'o' ? operators : types;
      list += (list.size() > 1 ? "," : "") + json_text(w.name);
    }
    operators += "]";
    types += "]";
    const std::optional<std::vector<Row>> rows = read(
        pinned_operators(
            "SELECT (EXISTS (SELECT FROM pg_catalog.pg_operator o WHERE o.oid >= 16384::pg_catalog.oid AND o.oprname = "
            "ANY (ARRAY(SELECT pg_catalog.json_array_elements_text($1::pg_catalog.json)::pg_catalog.name))) OR EXISTS "
            "(SELECT FROM pg_catalog.pg_amop a JOIN pg_catalog.pg_operator o ON o.oid = a.amopopr WHERE "
            "a.amopfamily >= 16384::pg_catalog.oid AND o.oprname = ANY (ARRAY(SELECT "
            "pg_catalog.json_array_elements_text($1::pg_catalog.json)::pg_catalog.name))) OR EXISTS "
            "(SELECT FROM pg_catalog.pg_type t WHERE t.oid >= 16384::pg_catalog.oid AND t.typname = ANY (ARRAY(SELECT "
            "pg_catalog.json_array_elements_text($2::pg_catalog.json)::pg_catalog.name))) OR ($3::pg_catalog.text = "
            "'y' AND EXISTS (SELECT FROM pg_catalog.pg_opclass c JOIN pg_catalog.pg_am a ON a.oid = c.opcmethod WHERE "
            "c.oid >= 16384::pg_catalog.oid AND a.amname = ANY (ARRAY['btree', 'hash']::pg_catalog.name[]))))"
            "::pg_catalog.text"),
        {ParamValue(operators), ParamValue(types), ParamValue(std::string(sorts ? "y" : "n"))});
    if (!rows) return std::nullopt;
    return rows->empty() || rows->front().at(0) != "false";
  }

  // The error of a read that lost the connection, if one did.
  const std::optional<AppError>& lost() const { return lost_; }
  // Whether the server will refuse every statement of the run unread.
  bool refused() const { return refused_; }

  const std::vector<std::string>& reasons() const { return reasons_; }

 private:
  static std::string trim_which(std::string via) {
    if (via.ends_with(", which")) via.resize(via.size() - 7);
    return via;
  }

  void add(std::string reason) {
    if (std::find(reasons_.begin(), reasons_.end(), reason) == reasons_.end()) reasons_.push_back(std::move(reason));
  }

  void harmful(const std::string& reaches, const Verdict& verdict) {
    const std::string runs = verdict.statement.empty() ? "runs a statement" : "runs “" + verdict.statement + "”";
    add(fmt::format("The statements run code kept on the server: it {}, which {}. {}", reaches, runs,
                    verdict.words));
  }

  void unseen(const std::string& reaches, std::string_view why) {
    add(fmt::format("The statements run code kept on the server: it {}, which {}, so what it changes cannot be "
                    "seen first.",
                    reaches, why));
  }

  void drop_seen(Names& names, std::vector<WantedOid>& oids) {
    std::erase_if(names.names, [&](const Wanted& w) {
      return !asked_.insert(wanted_key(w, flavor_ == Flavor::mysql ? lower(w.name) : w.name)).second;
    });
    std::erase_if(oids, [&](const WantedOid& o) { return !asked_oids_.insert(o.oid).second; });
  }

  static std::string lower(std::string text) {
    for (char& c : text) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    return text;
  }

  // The wanted name a row answers; none where the row was not asked by name.
  const Wanted* wanted_for(const Names& names, std::string_view schema, std::string_view name,
                           std::initializer_list<char> kinds) const {
    const Wanted* found = nullptr;
    for (const Wanted& w : names.names) {
      if (std::find(kinds.begin(), kinds.end(), w.kind) == kinds.end()) continue;
      const bool same_name = flavor_ == Flavor::mysql ? same_word(w.name, name) : w.name == name;
      const bool same_schema = w.schema.empty() || (flavor_ == Flavor::mysql ? same_word(w.schema, schema)
                                                                              : w.schema == schema);
      if (!same_name || !same_schema) continue;
      // A name written wins over one that only reads.
      if (found == nullptr || w.kind == 'w') found = &w;
    }
    return found;
  }

  static const Wanted* wanted_of(const Names& names, char kind, std::string_view name) {
    const auto it = std::find_if(names.names.begin(), names.names.end(),
                                 [&](const Wanted& w) { return w.kind == kind && w.name == name; });
    return it != names.names.end() ? &*it : nullptr;
  }

  void judged(const std::string& reaches, std::string_view body, bool block, bool all_written, Names& next,
              std::optional<std::string> path = std::nullopt) {
    if (const std::optional<Verdict> verdict = judge_body(body, flavor_, block)) harmful(reaches, *verdict);
    const Names inner = names_of(body, flavor_, all_written, reaches + ", which", std::move(path));
    for (const Wanted& w : inner.names) add_wanted(next, w);
    for (const auto& d : inner.ddl) next.ddl.push_back(d);
  }

  static bool tag_matches(std::string_view tags, const std::vector<std::vector<std::string>>& ddl) {
    // A tag ("CREATE TABLE") matches DDL that starts with its first word
    // and holds its others among its first words: a near miss asks.
    for (std::size_t from = 0; from <= tags.size();) {
      std::size_t bar = tags.find('|', from);
      if (bar == std::string_view::npos) bar = tags.size();
      const std::string_view tag = tags.substr(from, bar - from);
      std::vector<std::string_view> words;
      for (std::size_t w = 0; w < tag.size();) {
        const std::size_t space = std::min(tag.find(' ', w), tag.size());
        if (space > w) words.push_back(tag.substr(w, space - w));
        w = space + 1;
      }
      for (const auto& statement : ddl) {
        if (words.empty() || statement.empty() || !same_word(words.front(), statement.front())) continue;
        const bool all = std::all_of(words.begin() + 1, words.end(), [&](std::string_view word) {
          return std::any_of(statement.begin() + 1, statement.end(), [&](const std::string& s) { return same_word(s, word); });
        });
        if (all) return true;
      }
      from = bar + 1;
    }
    return false;
  }

  bool read_postgres(const Names& names, const std::vector<WantedOid>& oids, Names& next,
                     std::vector<WantedOid>& next_oids) {
    const std::optional<int> major = postgres_major(engine_.server_info().version);
    if (!major) return false;
    std::string wanted = "[";
    for (const Wanted& w : names.names) {
      wanted += fmt::format("{}{{\"s\":{},\"n\":{},\"k\":\"{}\",\"a\":{},\"p\":{},\"rel\":{}}}",
                            wanted.size() > 1 ? "," : "", w.schema.empty() ? "null" : json_text(w.schema),
                            json_text(w.name), w.kind, w.args ? json_text(*w.args) : "null",
                            w.path ? json_text(*w.path) : "null", w.rels ? json_text(*w.rels) : "null");
    }
    wanted += "]";
    std::string ids = "[";
    for (const WantedOid& o : oids) ids += (ids.size() > 1 ? "," : "") + json_text(o.oid);
    ids += "]";
    const bool ddl = !names.ddl.empty();
    const std::vector<ParamValue> values{ParamValue(wanted), ParamValue(ids), ParamValue(std::string(ddl ? "y" : "n")),
                                         ParamValue(schema_)};
    const bool sorts = std::any_of(names.names.begin(), names.names.end(), [](const Wanted& w) { return w.kind == 'b'; });
    const bool operands = sorts || std::any_of(names.names.begin(), names.names.end(),
                                               [](const Wanted& w) { return w.kind == 'o' && w.args; });
    const bool columns = std::any_of(names.names.begin(), names.names.end(),
                                     [](const Wanted& w) { return (w.kind == 'o' || w.kind == 'b') && w.rels; });
    const std::optional<std::vector<Row>> rows =
        read(postgres_read(*major, operands, columns, sorts), values);
    if (!rows || (place_.apart && !read_unfound(names))) return false;
    // How the functions an operator, a cast, a domain or a policy runs
    // are reached, which the same read answers.
    std::map<std::string, std::pair<std::string, std::optional<std::string>>> indirect;
    for (const Row& row : *rows) {
      const std::string kind = row.at(0);
      const std::string schema = row.at(1);
      const std::string name = row.at(2);
      std::string own;
      std::optional<std::string> path;
      if (kind == "o") {
        const Wanted* w = wanted_of(names, 'o', name);
        if (w != nullptr) path = w->path;
        own = fmt::format("{}{}uses the operator {}.{}({}, {}), which", w != nullptr ? w->via : "",
                          w != nullptr && !w->via.empty() ? " " : "", shown(schema, dialect_), name, row.at(4),
                          row.at(5));
      } else if (kind == "m") {
        const Wanted* w = wanted_of(names, 'o', name);
        if (w != nullptr) path = w->path;
        const std::string right_and_family = row.at(5);
        const std::size_t cut = std::min(right_and_family.find('\x01'), right_and_family.size());
        own = fmt::format("{}{}uses the operator {}.{}({}, {}) of the operator family {}, whose index search",
                          w != nullptr ? w->via : "", w != nullptr && !w->via.empty() ? " " : "",
                          shown(schema, dialect_), name, row.at(4), right_and_family.substr(0, cut),
                          shown(right_and_family.substr(std::min(cut + 1, right_and_family.size())), dialect_));
      } else if (kind == "c") {
        own = fmt::format("uses the cast from {} to {}, which", row.at(4), row.at(5));
      } else if (kind == "s") {
        own = fmt::format("sorts or compares values of {} through the operator class {}, which",
                          ident(schema, name, dialect_), shown(row.at(4), dialect_));
      } else if (kind == "k") {
        own = fmt::format("uses the domain {}, whose check or default", ident(schema, name, dialect_));
      } else if (kind == "p") {
        const Wanted* w = wanted_for(names, schema, name, {'r', 'w'});
        if (w != nullptr) path = w->path;
        own = fmt::format("{}{}reads {}, whose row security policy {}", w != nullptr ? w->via : "",
                          w != nullptr && !w->via.empty() ? " " : "", ident(schema, name, dialect_),
                          shown(row.at(4), dialect_));
      } else {
        continue;
      }
      indirect.emplace(row.at(3), std::make_pair(std::move(own), std::move(path)));
    }
    for (const Row& row : *rows) {
      const std::string kind = row.at(0);
      const std::string schema = row.at(1);
      const std::string name = row.at(2);
      const std::string id = row.at(3);
      const std::string relation = ident(schema, name, dialect_);
      if (kind == "f") {
        if (!judged_oids_.insert(id).second) continue;
        std::string via;
        // The path the code is called in, unless it sets its own.
        std::optional<std::string> path;
        if (const auto it = std::find_if(oids.begin(), oids.end(), [&](const WantedOid& o) { return o.oid == id; });
            it != oids.end()) {
          via = it->via;
          path = it->path;
        } else if (const Wanted* w = wanted_for(names, schema, name, {'c'})) {
          via = w->via;
          path = w->path;
        } else if (const auto found = indirect.find(id); found != indirect.end()) {
          via = found->second.first;
          path = found->second.second;
        }
        if (!row.null(9)) path = row.at(9) == kSessionPath ? std::nullopt : std::optional(path_of_text(row.at(9)));
        const std::string prokind = row.at(8);
        const std::string what = prokind == "p" ? "procedure" : prokind == "a" ? "aggregate" : "function";
        const std::string reaches = fmt::format("{}{}calls the {} {}({})", via, via.empty() ? "" : " ", what, relation,
                                                row.at(4));
        const std::string language = row.at(5);
        const std::string body = row.at(6);
        if (prokind == "a") {
          // An aggregate runs its state and final functions.
          for (std::size_t from = 0; from < body.size();) {
            const std::size_t space = std::min(body.find(' ', from), body.size());
            const std::string part = body.substr(from, space - from);
            if (!part.empty() && part != "0") next_oids.push_back({part, reaches + ", which", path});
            from = space + 1;
          }
          continue;
        }
        if (row.at(7) == "true" && language != "sql" && language != "plpgsql") continue;
        if (body == "\x01") {
          unseen(reaches, "has a body too long to read here");
        } else if (language == "sql") {
          judged(reaches, sql_body_statements(body), false, true, next, path);
        } else if (language == "plpgsql") {
          judged(reaches, body, true, true, next, path);
        } else {
          unseen(reaches, "is written in " + language + ", which cannot be read here");
        }
      } else if (kind == "v") {
        const bool written = row.at(8) == "w";
        if (!judged_oids_.insert("v" + id).second) continue;
        const Wanted* w = wanted_for(names, schema, name, {'r', 'w'});
        const std::string via = w != nullptr ? w->via : std::string();
        const std::string reaches =
            fmt::format("{}{}{} the view {}", via, via.empty() ? "" : " ", written ? "writes" : "reads", relation);
        // Bound when made, and printed for the reading session's path.
        judged(reaches, row.at(6), false, written, next);
      } else if (kind == "t" || kind == "d") {
        const Wanted* w = wanted_for(names, schema, name, {'w'});
        const std::string via = w != nullptr ? w->via : std::string();
        const std::string own = kind == "t" ? fmt::format("writes {}, which fires its trigger {}, which", relation,
                                                          shown(row.at(4), dialect_))
                                            : fmt::format("writes {}, whose column default or check", relation);
        next_oids.push_back({id, fmt::format("{}{}{}", via, via.empty() ? "" : " ", own),
                             w != nullptr ? w->path : std::nullopt});
      } else if (kind == "r") {
        if (!judged_oids_.insert("r" + id).second) continue;
        const Wanted* w = wanted_for(names, schema, name, {'w'});
        const std::string via = w != nullptr ? w->via : std::string();
        const std::string reaches = fmt::format("{}{}writes {}, which fires its rule {}", via, via.empty() ? "" : " ", relation,
                                                shown(row.at(4), dialect_));
        judged(reaches, rule_actions(row.at(6)), false, true, next);
      } else if (kind == "e") {
        if (row.at(7) != "true" && !tag_matches(row.at(6), names.ddl)) continue;
        next_oids.push_back({id, fmt::format("changes the schema, which fires the event trigger {}, which",
                                             shown(name, dialect_))});
      }
    }
    // Each level's own reads come first; a DDL statement in a body is
    // judged against the event triggers on the next.
    next.ddl.clear();
    return true;
  }

  bool read_mysql(const Names& names, Names& next) {
    std::vector<ParamValue> values;
    const auto pairs = [&](std::initializer_list<char> kinds) {
      std::string list;
      for (const Wanted& w : names.names) {
        if (std::find(kinds.begin(), kinds.end(), w.kind) == kinds.end()) continue;
        std::string in = place_.database;
        if (!w.schema.empty() || !database_.empty()) {
          values.emplace_back(w.schema.empty() ? database_ : w.schema);
          in = dialect_.placeholder(values.size());
        }
        values.emplace_back(w.name);
        list += (list.empty() ? "(" : ", (") + in + ", " + dialect_.placeholder(values.size()) + ")";
      }
      return list;
    };
    std::vector<std::string> parts;
    if (const std::string list = pairs({'c'}); !list.empty()) {
      parts.push_back("SELECT 'f', ROUTINE_SCHEMA, ROUTINE_NAME, ROUTINE_TYPE, ROUTINE_DEFINITION FROM "
                      "information_schema.ROUTINES WHERE (ROUTINE_SCHEMA, ROUTINE_NAME) IN (" + list + ")");
    }
    if (const std::string list = pairs({'r', 'w'}); !list.empty()) {
      parts.push_back("SELECT 'v', TABLE_SCHEMA, TABLE_NAME, NULL, VIEW_DEFINITION FROM information_schema.VIEWS "
                      "WHERE (TABLE_SCHEMA, TABLE_NAME) IN (" + list + ")");
    }
    if (const std::string list = pairs({'w'}); !list.empty()) {
      parts.push_back("SELECT 't', EVENT_OBJECT_SCHEMA, EVENT_OBJECT_TABLE, TRIGGER_NAME, ACTION_STATEMENT FROM "
                      "information_schema.TRIGGERS WHERE (EVENT_OBJECT_SCHEMA, EVENT_OBJECT_TABLE) IN (" + list + ")");
    }
    if (const std::string list = pairs({'e'}); !list.empty()) {
      parts.push_back("SELECT 'e', EVENT_SCHEMA, EVENT_NAME, NULL, EVENT_DEFINITION FROM information_schema.EVENTS "
                      "WHERE (EVENT_SCHEMA, EVENT_NAME) IN (" + list + ")");
    }
    if (parts.empty()) return true;
    std::string sql;
    for (const std::string& part : parts) sql += (sql.empty() ? "" : " UNION ALL ") + part;
    const std::optional<std::vector<Row>> rows = read(sql, values);
    if (!rows) return false;
    for (const Row& row : *rows) {
      const std::string kind = row.at(0);
      const std::string schema = row.at(1);
      const std::string name = row.at(2);
      const std::string object = ident(schema, name, dialect_);
      if (!judged_oids_.insert(kind + lower(schema) + "." + lower(name) + "." + row.at(3)).second) continue;
      std::string reaches;
      if (kind == "f") {
        const Wanted* w = wanted_for(names, schema, name, {'c'});
        const std::string via = w != nullptr ? w->via : std::string();
        const std::string what = same_word(row.at(3), "procedure") ? "procedure" : "function";
        reaches = fmt::format("{}{}calls the {} {}", via, via.empty() ? "" : " ", what, object);
      } else if (kind == "v") {
        const Wanted* w = wanted_for(names, schema, name, {'r', 'w'});
        const std::string via = w != nullptr ? w->via : std::string();
        reaches = fmt::format("{}{}{} the view {}", via, via.empty() ? "" : " ",
                              w != nullptr && w->kind == 'w' ? "writes" : "reads", object);
      } else if (kind == "t") {
        const Wanted* w = wanted_for(names, schema, name, {'w'});
        const std::string via = w != nullptr ? w->via : std::string();
        reaches = fmt::format("{}{}writes {}, which fires its trigger {}", via, via.empty() ? "" : " ", object,
                              shown(row.at(3), dialect_));
      } else {
        const Wanted* w = wanted_for(names, schema, name, {'e'});
        const std::string via = w != nullptr ? w->via : std::string();
        reaches = fmt::format("{}{}enables the event {}", via, via.empty() ? "" : " ", object);
      }
      // Another user's routine shows no body to one without the rights.
      if (row.null(4) || row.at(4).empty()) {
        unseen(reaches, "has a body this user cannot read");
      } else if (row.at(4) == "\x01") {
        unseen(reaches, "has a body too long to read here");
      } else {
        judged(reaches, row.at(4), false, true, next);
      }
    }
    return true;
  }

  // Read apart from the session, the tables and functions its open
  // transaction or its temporary schema hold are not seen: a table or
  // function the statements name that is found only among temporary
  // objects (or, where the transaction may have made it, not found) is
  // counted as code that cannot be read.
  bool read_unfound(const Names& names) {
    std::string wanted = "[";
    for (const Wanted& w : names.names) {
      if (w.kind != 'c' && w.kind != 'r' && w.kind != 'w') continue;
      wanted += fmt::format("{}{{\"k\":\"{}\",\"n\":{}}}", wanted.size() > 1 ? "," : "", w.kind, json_text(w.name));
    }
    wanted += "]";
    if (wanted == "[]") return true;
    const std::optional<std::vector<Row>> rows = read(
        pinned_operators(
            "WITH x AS (SELECT x.k, x.n, ARRAY(SELECT n.nspname FROM pg_catalog.pg_class c JOIN "
            "pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE x.k <> 'c' AND c.relname = "
            "x.n::pg_catalog.name UNION ALL SELECT n.nspname FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace "
            "n ON n.oid = p.pronamespace WHERE x.k = 'c' AND p.proname = x.n::pg_catalog.name) AS found FROM "
            "pg_catalog.json_to_recordset($1::pg_catalog.json) AS x(k pg_catalog.text, n pg_catalog.text)) "
            "SELECT DISTINCT k, n FROM x WHERE " +
            std::string(place_.unseen_made ? "NOT EXISTS (SELECT FROM pg_catalog.unnest(x.found) f(s) WHERE f.s "
                                             "OPERATOR(pg_catalog.!~) '^pg_(toast_)?temp_') OR "
                                           : "") +
            "EXISTS (SELECT FROM pg_catalog.unnest(x.found) f(s) WHERE f.s OPERATOR(pg_catalog.~) '^pg_temp_') "
            "ORDER BY 1, 2"),
        {ParamValue(wanted)});
    if (!rows) return false;
    for (const Row& row : *rows) {
      const Wanted* w = wanted_of(names, row.at(0).front(), row.at(1));
      const std::string via = w != nullptr ? w->via : std::string();
      const std::string what = row.at(0) == "c" ? "calls" : row.at(0) == "w" ? "writes" : "reads";
      unseen(fmt::format("{}{}{} {}", via, via.empty() ? "" : " ", what, shown(row.at(1), dialect_)),
             "is found nowhere but in the session's own open transaction or temporary objects, if at all");
    }
    return true;
  }

  // The rows of a read; none, with the question that says so, where it
  // failed. None is kept prepared: the session is left with the statements
  // the user made only.
  std::optional<std::vector<Row>> read(const std::string& sql, const std::vector<ParamValue>& values) {
    std::string error;
    if (lost_) return std::nullopt;
    if (place_.apart && flavor_ == Flavor::mysql) {
      std::optional<AppError> apart_lost;
      const std::uint32_t left = std::min(kApartReadSecs, secs_left());
      std::optional<std::vector<Row>> rows;
      if (left > 0) {
        const ReadTimeoutScope within(left);
        rows = read_rows_apart(engine_, database_, sql, values, left, error, apart_lost);
      }
      if (rows) return rows;
      if (apart_lost && apart_lost->kind == ErrorKind::cancelled) {
        lost_ = std::move(apart_lost);
        return std::nullopt;
      }
      if (left > 0 && !apart_lost) {
        failed(error);
        return std::nullopt;
      }
      // No answer there within its bound: this read and the rest are the
      // session's own, within what is left of the run's time-out, where a
      // server that stopped answering ends the session as lost.
      place_.apart = false;
      fell_back_ = true;
    }
    if (place_.apart) {
      std::string apart = sql;
      for (std::size_t at = 0; (at = apart.find(kSessionSchemas, at)) != std::string::npos;
           at += place_.schemas.size()) {
        apart.replace(at, kSessionSchemas.size(), place_.schemas);
      }
      std::optional<std::vector<Row>> rows =
          read_rows_apart(engine_, database_, apart, values, timeout_secs_, error, lost_);
      if (!rows && !lost_) failed(error);
      return rows;
    }
    const bool postgres = flavor_ == Flavor::postgres;
    // Outside a transaction the look sets nothing past itself.
    if (postgres && !in_transaction_ && !planner_) planner_ = planner_statement();
    if (lost_) return std::nullopt;
    // Where the session plans otherwise, the read runs in a transaction of
    // its own that takes the server's values for its length.
    const bool own = postgres && !in_transaction_ && !planner_->empty();
    // A PostgreSQL read that fails inside the user's open transaction (a
    // time-out on a held catalogue) would abort it, and with it the user's
    // work: the read gets a savepoint of its own.
    const bool guarded = postgres && (in_transaction_ || own);
    if (guarded) {
      auto begun = engine_.execute(own ? "BEGIN" : "SAVEPOINT cv_guard_read", Params(), 1, timeout_secs_);
      if (!begun) {
        if (stops_the_run(begun.error())) {
          lost_ = std::move(begun.error());
        } else if (begun.error().code == "25P02" && !place_.ends_failed) {
          // An aborted transaction: the server refuses each of the
          // statements, and none of them ends it, so none runs any code.
          refused_ = true;
        } else {
          failed("the open transaction takes no statement");
        }
        return std::nullopt;
      }
    }
    if (guarded && !planner_) planner_ = planner_statement(true);
    // What the read's savepoint or transaction sets is undone after it,
    // where the user's values come back.
    const bool planned = guarded && !lost_ && !planner_->empty();
    std::optional<std::vector<Row>> rows;
    if (!lost_ && (!planned || set_planner(error))) {
      rows = read_rows(engine_, sql, values, own_timeout(), error, lost_);
    }
    if (guarded && !(lost_ && is_connection_lost(*lost_))) {
      if (own) {
        (void)engine_.execute("ROLLBACK", Params(), 1, timeout_secs_);
      } else {
        if (!rows || planned) (void)engine_.execute("ROLLBACK TO SAVEPOINT cv_guard_read", Params(), 1, timeout_secs_);
        (void)engine_.execute("RELEASE SAVEPOINT cv_guard_read", Params(), 1, timeout_secs_);
      }
    }
    // A lost connection is the run's own failure: nothing of it was sent.
    if (!rows && !lost_) failed(error);
    return rows;
  }

  // The session's settings that plan or bound a read otherwise than the
  // server's own values do (enable_seqscan = off made each read take
  // seconds), as the statement that gives the server's for the length of
  // the read's transaction; "" where none differ. A look that ran out of
  // time (the session's own statement_timeout) gives the run's time-out.
  // `in_savepoint`: the read's, which a failed look leaves aborted.
  std::string planner_statement(bool in_savepoint = false) {
    std::string error;
    std::optional<AppError> lost;
    const std::optional<std::vector<Row>> rows =
        read_rows(engine_, planner_check(), {ParamValue(timeout_ms())}, timeout_secs_, error, lost);
    const bool timed_out = lost && lost->kind == ErrorKind::timeout;
    // A time-out that closed the connection ends the run in its own words:
    // the statements would meet only a closed connection.
    if (lost && (!timed_out || is_connection_lost(*lost))) lost_ = std::move(lost);
    if (!rows) {
      if (in_savepoint && !lost_) {
        (void)engine_.execute("ROLLBACK TO SAVEPOINT cv_guard_read", Params(), 1, timeout_secs_);
      }
      return timed_out ? std::string(kRunsTimeOut) : std::string();
    }
    std::string set;
    for (const Row& row : *rows) {
      const auto known = std::find(std::begin(kPlannerSettings), std::end(kPlannerSettings), row.at(0));
      if (known == std::end(kPlannerSettings)) continue;
      set += fmt::format("{}pg_catalog.set_config('{}', {}, true)", set.empty() ? "SELECT " : ", ", *known,
                         escaped_literal(row.at(1)));
    }
    return set;
  }

  // Sets what planner_statement read, inside the read's savepoint or
  // transaction.
  bool set_planner(std::string& error) {
    const std::string statement = *planner_ == kRunsTimeOut ? planner_timeout() : *planner_;
    auto set = engine_.execute(statement, Params(), 1, timeout_secs_);
    if (set) return true;
    error = set.error().message;
    if (stops_the_run(set.error())) lost_ = std::move(set.error());
    return false;
  }

  std::string planner_timeout() const {
    return fmt::format("SELECT pg_catalog.set_config('statement_timeout', '{}', true)", timeout_ms());
  }

  // The run's time-out as the engine sets statement_timeout.
  std::string timeout_ms() const {
    return std::to_string(std::uint64_t{std::min(timeout_secs_, kMaxTimeoutSecs)} * 1000);
  }

  // The time-out of a read on the session's own connection: once a read
  // elsewhere got no answer, what is left of the run's.
  std::uint32_t own_timeout() const {
    return fell_back_ && timeout_secs_ > 0 ? std::max<std::uint32_t>(secs_left(), 1) : timeout_secs_;
  }

  // What is left of the run's time-out (none: kApartReadSecs), in whole
  // seconds.
  std::uint32_t secs_left() const {
    if (timeout_secs_ == 0) return kApartReadSecs;
    const auto left = std::chrono::seconds(timeout_secs_) - (std::chrono::steady_clock::now() - began_);
    return static_cast<std::uint32_t>(std::max<long long>(std::chrono::ceil<std::chrono::seconds>(left).count(), 0));
  }

  void failed(const std::string& error) {
    add(fmt::format("The statements may run code kept on the server (functions, triggers, views), which could not "
                    "be read ({}), so what it changes cannot be seen first.",
                    error.empty() ? "no answer" : error));
  }

  EngineSession& engine_;
  const SqlDialect& dialect_;
  Flavor flavor_;
  std::string database_;
  std::string schema_;
  std::uint32_t timeout_secs_;
  bool in_transaction_;
  ReadPlace place_;
  std::chrono::steady_clock::time_point began_;
  bool fell_back_ = false;
  bool refused_ = false;
  std::optional<AppError> lost_;
  std::set<std::tuple<char, std::string, std::string>> asked_;
  std::set<std::string> asked_oids_;
  std::set<std::string> judged_oids_;
  // What planner_statement found: none until the run's first read.
  std::optional<std::string> planner_;
  std::vector<std::string> reasons_;
};

// Where the run's reads go. MariaDB's go to another connection, in the
// session's current database, so that what the session's last statement
// left (FOUND_ROWS(), ROW_COUNT(), LAST_INSERT_ID(), its warnings) is the
// user's still; its DDL commits, so the other connection sees the same
// code. Not once the session's own connection is broken off: the read
// there fails as lost at once, where another would wait on the server.
// PostgreSQL's stay on the session's own connection (its search path,
// temporary objects and prepared statements) but in an open transaction
// that has run nothing yet (`unstarted`) or where the run begins with a
// statement that must open the transaction it is in: a read there would
// take the transaction's snapshot.
ReadPlace read_place(EngineSession& engine, std::string_view sql, std::span<const StatementInfo> statements,
                     bool in_transaction, bool unstarted, std::uint32_t timeout_secs) {
  ReadPlace place;
  const Flavor flavor = engine.dialect().flavor();
  for (const StatementInfo& info : statements) {
    const TxEffect effect = transaction_effect(statement_text(sql, info), flavor);
    place.ends_failed = place.ends_failed || effect == TxEffect::end || effect == TxEffect::rollback_to_savepoint;
  }
  if (flavor == Flavor::mysql) {
    // The session connection's id comes first.
    if (const std::vector<std::int64_t> ids = engine.server_process_ids(); !ids.empty()) {
      place.apart = true;
      place.database = fmt::format("(SELECT DB FROM information_schema.PROCESSLIST WHERE ID = {})", ids.front());
    }
    return place;
  }
  if (!in_transaction || !(unstarted || must_open_transaction(statement_text(sql, statements.front())))) {
    return place;
  }
  // SHOW takes no snapshot: the transaction stays unstarted.
  auto shown = engine.execute("SHOW search_path", Params(), 1, timeout_secs);
  // Its cancel (or a lost connection) is the run's: the session's own
  // connection may be gone with it, which no read apart would tell.
  if (!shown && stops_the_run(shown.error())) {
    place.lost = std::move(shown.error());
    return place;
  }
  std::string path = shown && shown->page && shown->page->rows.size() == 1
                         ? rows_of(shown->page->rows).front().at(0)
                         : std::string();
  path = path.empty() ? std::string(kAnySchema) : path_of_text(path);
  place.apart = true;
  // A transaction that has run nothing has made nothing either.
  place.unseen_made = !unstarted;
  if (path == kAnySchema) {
    place.schemas = "ARRAY(SELECT nspname FROM pg_catalog.pg_namespace)";
    return place;
  }
  // As the server searches it: the catalogue first unless the path places
  // it, "$user" the role's schema, names of no schema left out.
  place.schemas = fmt::format(
      "ARRAY(SELECT n.nspname FROM pg_catalog.json_array_elements_text({}::pg_catalog.json) WITH ORDINALITY AS "
      "e(v, o) JOIN pg_catalog.pg_namespace n ON n.nspname OPERATOR(pg_catalog.=) (CASE WHEN e.v "
      "OPERATOR(pg_catalog.=) '$user' THEN CURRENT_USER::pg_catalog.text ELSE e.v END)::pg_catalog.name ORDER BY "
      "e.o)",
      escaped_literal(path.find("\"pg_catalog\"") != std::string::npos ? path
                      : path == "[]"                                   ? std::string("[\"pg_catalog\"]")
                                                                       : "[\"pg_catalog\"," + path.substr(1)));
  return place;
}

}  // namespace

Result<std::vector<std::string>> server_code_reasons(EngineSession& engine, std::string_view sql,
                                                     std::span<const StatementInfo> statements,
                                                     const std::string& database, const std::string& schema,
                                                     std::uint32_t timeout_secs, bool in_transaction,
                                                     bool unstarted) {
  const Flavor flavor = engine.dialect().flavor();
  if ((flavor != Flavor::postgres && flavor != Flavor::mysql) || statements.empty()) {
    return std::vector<std::string>{};
  }
  if (flavor == Flavor::postgres && !postgres_major(engine.server_info().version)) return std::vector<std::string>{};
  Names names;
  statements_names(sql, statements, flavor, false, "", 0, names);
  if (names.names.empty() && names.ddl.empty() && names.prepared.empty()) return std::vector<std::string>{};
  std::vector<std::string> switched;
  if (!names.called_after_switch.empty()) {
    std::string called;
    for (const std::string& name : names.called_after_switch) {
      called += fmt::format("{}{}()", called.empty() ? "" : ", ", name);
    }
    switched.push_back(fmt::format("The statements change the {} before they call {}, so which code kept on the "
                                   "server runs cannot be read first.",
                                   flavor == Flavor::postgres ? "search path" : "database", called));
  }
  Reader reader(engine, database, schema, timeout_secs, in_transaction,
                read_place(engine, sql, statements, in_transaction, unstarted, timeout_secs));
  const bool operators_and_types_only =
      flavor == Flavor::postgres && names.ddl.empty() && names.prepared.empty() &&
      std::all_of(names.names.begin(), names.names.end(),
                  [](const Wanted& w) { return w.kind == 'o' || w.kind == 'b' || w.kind == 'y'; });
  std::vector<std::string> reasons;
  if (operators_and_types_only) {
    const std::optional<bool> meets = reader.meets_user_operators_or_types(names);
    if (!meets) {
      reasons = reader.reasons();
    } else if (*meets) {
      reasons = reader.run(std::move(names));
    }
  } else {
    reasons = reader.run(std::move(names));
  }
  if (reader.lost()) return std::unexpected(*reader.lost());
  if (reader.refused()) return std::vector<std::string>{};
  reasons.insert(reasons.begin(), switched.begin(), switched.end());
  return reasons;
}

}  // namespace cv::app

namespace cv::app {

Result<void> add_server_code_reasons(WriteCheck& check, EngineSession& engine, std::string_view sql,
                                     std::span<const StatementInfo> statements, const std::string& database,
                                     const std::string& schema, std::uint32_t timeout_secs, bool in_transaction,
                                     bool unstarted) {
  auto reasons =
      server_code_reasons(engine, sql, statements, database, schema, timeout_secs, in_transaction, unstarted);
  if (!reasons) return std::unexpected(std::move(reasons).error());
  for (std::string& reason : *reasons) {
    check.writes = true;
    check.reasons.push_back(std::move(reason));
  }
  return {};
}

}  // namespace cv::app
