// The schema diff judged by the engines themselves, on the test services'
// PostgreSQL and MariaDB: for each pair of schemas (a catalogue of features
// and seeded random pairs) the diff's script runs on the target, which
// holds rows; then the engine's description of the whole schema (pg_dump
// --schema-only, mariadb-dump with routines, triggers and events) must
// agree on both sides, or each part that still differs must be named by a
// warning about that object and property (its kind, table, name and what of
// it differs); a compare with
// nothing to say must mean the descriptions agree, and a script the rows
// would refuse must be said so before it runs. Pairs run across schemas,
// across databases with one schema name, and across databases with two;
// on MariaDB across databases, and across two servers (the second one of
// the test's own) with one database name.
// CI runs a fixed sample; CV_SCHEMA_DIFF_FULL=1 runs every case in every
// place, CV_SCHEMA_DIFF_SEEDS=N the first N seeds and CV_SCHEMA_DIFF_CASE
// the cases named so.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>

#include <fmt/format.h>

#include "app/commands/query_test_util.hpp"
#include "app/commands/schema_diff_servers_test_util.hpp"
#include "app/state/app_state.hpp"
#include "core/schema/mysql_table_diff.hpp"
#include "core/testing/service_test_env.hpp"

namespace cv::app {
namespace {

using testing::env_text;
using testing::MariaServer;
using testing::NamedWarning;
using testing::picked;
using testing::shared_maria;
using testing::Shell;
using testing::shell;
using testing::SqliteCommands;
using testing::with_other;
using testing::with_side;

// One pair: both sides' statements ({s} is the side's schema or database),
// rows put in the target before the script runs, and the statements run on
// both sides afterwards that must succeed or fail alike.
struct DiffCase {
  std::string name;
  std::string source;
  std::string target;
  std::string target_rows;
  std::vector<std::string> probes;
  // The rows defeat the script: it must fail leaving the target as it was.
  bool script_fails = false;
  // The script can make the target what the source is: no warning may
  // excuse a difference left after it.
  bool must_agree = false;
  // Words the script must not hold (a statement it must not need).
  std::vector<std::string> script_lacks{};
  // The rows refuse the first statement that would change the target: a
  // refused script leaves its whole description as it was.
  bool refused_whole = false;
  // Statements the target's session takes after the script, as the user
  // would go on working in it.
  std::vector<std::string> session_after{};
  // What the first compare's warnings must name, each as "kind table name
  // property"; one written "!..." it must not name.
  std::vector<std::string> first_names{};
  // MariaDB: the script must be refused before its first change, whether
  // the compare foresaw the refusal or not.
  bool refused_first = false;
  // MariaDB: the script runs as the user saves it, through the engine's
  // own client, not the editor.
  bool through_client = false;
  // MariaDB: a refused script is run under sql_mode '', where the server
  // stores what it can of a value rather than refuse it.
  bool loose_mode = false;
  // MariaDB: statements run after the rows, where {s} is the target's
  // database; a database they make is named {s}_x, dropped at the end.
  std::string beside{};
};

// A dump split into statements: at a ";" that ends a line outside strings,
// quoted names and dollar quotes (PostgreSQL), or at the delimiter in force
// (MariaDB's DELIMITER lines). Statements that only set the session up
// are left out.
std::vector<std::string> dump_statements(const std::string& dump, bool mysql) {
  std::vector<std::string> out;
  std::string current;
  // MariaDB: the character set and collation each object is made under
  // (the dump sets them before it), which its statement then carries.
  std::map<std::string, std::string> under;
  static const std::regex client_setting(
      R"(^(/\*!\d+ )?SET (character_set_client|collation_connection)\s*=\s*([^\s*;]+))");
  const auto finish = [&] {
    const std::size_t start = current.find_first_not_of(" \n");
    if (start != std::string::npos) {
      std::string statement = current.substr(start);
      std::smatch setting;
      if (mysql && std::regex_search(statement, setting, client_setting)) under[setting.str(2)] = setting.str(3);
      const bool setup = statement.starts_with("SET ") || statement.starts_with("/*!40") ||
                         std::regex_search(statement, std::regex(R"(^/\*!\d+ SET )"));
      if (!setup && mysql && !statement.starts_with("CREATE TABLE")) {
        statement += fmt::format("\n-- made under {} {}", under["character_set_client"], under["collation_connection"]);
      }
      if (!setup) out.push_back(std::move(statement));
    }
    current.clear();
  };
  if (mysql) {
    std::string delimiter = ";";
    std::istringstream lines(dump);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("DELIMITER ")) {
        delimiter = line.substr(10);
        continue;
      }
      if (line.starts_with("--") || line.empty()) continue;
      current += line + "\n";
      if (line.ends_with(delimiter)) {
        current.erase(current.size() - 1 - delimiter.size());
        finish();
      }
    }
    finish();
    return out;
  }
  std::string dollar;
  char quote = 0;
  for (std::size_t i = 0; i < dump.size(); ++i) {
    const char c = dump[i];
    current += c;
    if (!dollar.empty()) {
      if (dump.compare(i, dollar.size(), dollar) == 0) {
        current += dollar.substr(1);
        i += dollar.size() - 1;
        dollar.clear();
      }
    } else if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '$') {
      static const std::regex tag(R"(^\$[A-Za-z_]*\$)");
      std::smatch m;
      const std::string rest = dump.substr(i, 64);
      if (std::regex_search(rest, m, tag)) {
        dollar = m.str();
        current += dollar.substr(1);
        i += dollar.size() - 1;
      }
    } else if (c == ';' && (i + 1 == dump.size() || dump[i + 1] == '\n')) {
      current.pop_back();
      finish();
    }
  }
  finish();
  return out;
}

// The statements of a dump as they compare: MariaDB keeps a trigger's
// statement as it was written, so its spelling (letter case, quotes,
// spacing) is not compared.
std::vector<std::string> comparable_statements(const std::string& dump, bool mysql) {
  std::vector<std::string> out = dump_statements(dump, mysql);
  if (!mysql) return out;
  for (std::string& statement : out) {
    if (!statement.starts_with("/*!50003 CREATE*/ /*!50003 ")) continue;
    std::string folded;
    for (const char c : statement) {
      if (c == '`') continue;
      if (std::isspace(static_cast<unsigned char>(c))) {
        if (!folded.empty() && folded.back() != ' ') folded += ' ';
        continue;
      }
      folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    statement = std::move(folded);
  }
  return out;
}

bool same_description(const std::string& a, const std::string& b, bool mysql) {
  return comparable_statements(a, mysql) == comparable_statements(b, mysql);
}

// The names a statement's words hold, quotes taken off.
std::vector<std::string> words_of(const std::string& text) {
  static const std::regex word(R"re("((?:[^"]|"")*)"|`((?:[^`]|``)*)`|([^\s.(),;"`]+))re");
  std::vector<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), word), end; it != end; ++it) {
    if ((*it)[1].matched) {
      out.push_back(std::regex_replace((*it)[1].str(), std::regex("\"\""), "\""));
    } else if ((*it)[2].matched) {
      out.push_back(std::regex_replace((*it)[2].str(), std::regex("``"), "`"));
    } else {
      out.push_back((*it)[3].str());
    }
  }
  return out;
}

// What a difference is about, as a warning must name it: the object and
// the property of it that differs. An empty property is settled once both
// dumps are read: the object's presence, or its definition where the
// other side has it too.
struct Subject {
  std::string kind;
  std::string table;
  std::string name;
  std::string property{};
};

std::string after(const std::vector<std::string>& words, const std::string& word, std::size_t skip = 0) {
  for (std::size_t i = 0; i + 1 + skip < words.size(); ++i) {
    if (words[i] == word) return words[i + 1 + skip];
  }
  return "";
}

// The table a statement names after the side's own name (SIDE).
std::string side_object(const std::vector<std::string>& words, std::size_t from = 0) {
  for (std::size_t i = from; i + 1 < words.size(); ++i) {
    if (words[i] == "SIDE") return words[i + 1];
  }
  return "";
}

// A column line of a dump's CREATE TABLE cut into its properties (its
// type, collation, default, nullability, computation and, on MariaDB, its
// other attributes), each with its words as written. Keywords count only
// outside parentheses, strings and quoted names.
std::map<std::string, std::string> column_parts(const std::string& line, bool mysql) {
  static const std::vector<std::pair<std::string, std::string>> kPg = {
      {" COLLATE ", "collation"}, {" DEFAULT ", "default"}, {" NOT NULL", "nullability"},
      {" GENERATED ALWAYS AS (", "generation"}};
  static const std::vector<std::pair<std::string, std::string>> kMaria = {
      {" CHARACTER SET ", "collation"}, {" COLLATE ", "collation"}, {" NOT NULL", "nullability"},
      {" NULL", "nullability"}, {" DEFAULT ", "default"}, {" ON UPDATE ", "on_update"},
      {" INVISIBLE", "visibility"}, {" COMMENT ", "comment"}, {" GENERATED ALWAYS AS (", "generation"},
      {" AUTO_INCREMENT", "identity"}, {" CHECK (", "check"}};
  const auto& keywords = mysql ? kMaria : kPg;
  std::map<std::string, std::string> out;
  const std::size_t start = line.find_first_not_of(' ');
  if (start == std::string::npos) return out;
  // The name, quoted or not.
  std::size_t i = start;
  if (line[i] == '"' || line[i] == '`') {
    const char q = line[i];
    for (++i; i < line.size(); ++i) {
      if (line[i] == q && i + 1 < line.size() && line[i + 1] == q) {
        ++i;
      } else if (line[i] == q) {
        ++i;
        break;
      }
    }
  } else {
    while (i < line.size() && line[i] != ' ') ++i;
  }
  std::string property = "type";
  int depth = 0;
  char quote = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == ' ' && depth == 0) {
      const auto keyword = std::find_if(keywords.begin(), keywords.end(), [&](const auto& k) {
        return line.compare(i, k.first.size(), k.first) == 0 &&
               (i + k.first.size() == line.size() || k.first.back() == ' ' || k.first.back() == '(' ||
                line[i + k.first.size()] == ' ' || line[i + k.first.size()] == ',');
      });
      if (keyword != keywords.end()) {
        property = keyword->second;
        out[property] += keyword->first;
        i += keyword->first.size();
        // An opening parenthesis the keyword holds counts.
        if (keyword->first.back() == '(') ++depth;
        continue;
      }
    }
    out[property] += c;
    ++i;
  }
  return out;
}

// The options of MariaDB's closing line of a CREATE TABLE ("ENGINE=InnoDB
// DEFAULT CHARSET=… COMMENT='…'"), by their keys.
std::map<std::string, std::string> table_option_parts(const std::string& line) {
  std::map<std::string, std::string> out;
  std::size_t i = line.find_first_not_of(") ");
  while (i != std::string::npos && i < line.size()) {
    const std::size_t eq = line.find('=', i);
    if (eq == std::string::npos) break;
    std::string key = line.substr(i, eq - i);
    if (key.starts_with("DEFAULT ")) key = key.substr(8);
    std::size_t end = eq + 1;
    if (end < line.size() && line[end] == '\'') {
      for (++end; end < line.size(); ++end) {
        if (line[end] == '\'' && end + 1 < line.size() && line[end + 1] == '\'') {
          ++end;
        } else if (line[end] == '\'') {
          ++end;
          break;
        }
      }
    } else {
      while (end < line.size() && line[end] != ' ') ++end;
    }
    out[key] = line.substr(eq + 1, end - eq - 1);
    i = line.find_first_not_of(' ', end);
  }
  return out;
}

// The parts of two maps whose texts differ, by key.
std::vector<std::string> differing_parts(const std::map<std::string, std::string>& a,
                                         const std::map<std::string, std::string>& b) {
  std::vector<std::string> out;
  for (const auto& [key, text] : a) {
    const auto other = b.find(key);
    if (other == b.end() || other->second != text) out.push_back(key);
  }
  for (const auto& [key, text] : b) {
    if (!a.contains(key)) out.push_back(key);
  }
  return out;
}

// The subjects of a CREATE TABLE statement's lines that its twin on the
// other side lacks: a column by the property of it that differs (or its
// presence), a constraint or key by its name, the table's partitioning,
// parents and options, else the table.
std::vector<Subject> line_subjects(const std::string& table, const std::string& mine, const std::string& theirs,
                                   bool mysql) {
  const auto lines_of = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.ends_with(',')) line.pop_back();
      out.push_back(line);
    }
    return out;
  };
  const std::vector<std::string> own = lines_of(mine);
  const std::vector<std::string> other = lines_of(theirs);
  const auto trimmed = [](const std::string& line) { return line.substr(std::min(line.find_first_not_of(' '), line.size())); };
  // What a line is: its kind and name, as a line of the other side's of the
  // same object is found.
  const auto subject = [&](const std::string& line) -> Subject {
    const std::vector<std::string> words = words_of(line);
    const std::string bare = trimmed(line);
    if (bare.starts_with("PARTITION") || bare.starts_with("(PARTITION") || bare.starts_with("SUBPARTITION")) {
      return {"table", table, table, "partitioning"};
    }
    if (bare.starts_with("INHERITS")) return {"table", table, table, "inherits"};
    if (!mysql && bare.starts_with("TABLESPACE ")) return {"tablespace", table, "", "definition"};
    if (bare.starts_with("WITH (")) return {"table options", table, "", ""};
    if (bare.starts_with("PRIMARY KEY")) return {"table", table, table, "primary_key"};
    if (words.empty() || bare.starts_with(")")) return {"table", table, table, mysql ? "options" : "definition"};
    if (words[0] == "CONSTRAINT") return {"constraint", table, words.size() > 1 ? words[1] : ""};
    if (mysql && (words[0] == "KEY" || words[0] == "UNIQUE" || words[0] == "FULLTEXT" || words[0] == "SPATIAL")) {
      return {"index", table, after(words, "KEY")};
    }
    if (mysql && (words[0] == "PERIOD" || words[0] == "WITH")) return {"table", table, table, "definition"};
    return {"column", table, words[0]};
  };
  const auto twin_of = [&](const Subject& s) -> const std::string* {
    for (const std::string& o : other) {
      const Subject t = subject(o);
      if (t.kind == s.kind && t.name == s.name && t.property == s.property) return &o;
    }
    return nullptr;
  };
  std::vector<Subject> out;
  for (std::size_t i = 1; i < own.size(); ++i) {
    if (std::find(other.begin(), other.end(), own[i]) != other.end()) continue;
    Subject s = subject(own[i]);
    const std::string* twin = twin_of(s);
    if (!s.property.empty() && s.property != "options") {
      out.push_back(s);
      continue;
    }
    if (twin == nullptr) {
      s.property = s.property.empty() ? "presence" : s.property;
      if (s.property == "options") {
        for (const auto& [key, text] : table_option_parts(own[i])) out.push_back({"table", table, table, "option " + key});
        continue;
      }
      out.push_back(s);
    } else if (s.property == "options") {
      for (const std::string& key : differing_parts(table_option_parts(own[i]), table_option_parts(*twin))) {
        out.push_back({"table", table, table, "option " + key});
      }
    } else if (s.kind == "column") {
      std::vector<std::string> parts = differing_parts(column_parts(own[i], mysql), column_parts(*twin, mysql));
      // A column computed on one side only has no default of its own there.
      if (std::find(parts.begin(), parts.end(), "generation") != parts.end()) parts = {"generation"};
      for (const std::string& part : parts) out.push_back({"column", table, s.name, part});
    } else {
      s.property = "definition";
      out.push_back(s);
    }
  }
  // The same lines in another order: on MariaDB those out of place; on
  // PostgreSQL, which cannot move a column, the table's order.
  std::vector<std::string> a = own;
  std::vector<std::string> b = other;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  if (out.empty() && a == b) {
    for (std::size_t i = 1; i < own.size(); ++i) {
      if (own[i] == other[i]) continue;
      Subject s = subject(own[i]);
      s.property = "order";
      out.push_back(mysql ? s : Subject{"table", table, table, "order"});
    }
  }
  return out;
}

// The subjects of a statement of one side's dump that the other lacks.
std::vector<Subject> statement_subjects(const std::string& statement, const std::vector<std::string>& theirs,
                                        bool mysql) {
  const std::vector<std::string> w = words_of(statement.substr(0, statement.find('\n')));
  const auto starts = [&](std::initializer_list<std::string_view> head) {
    std::size_t i = 0;
    for (const std::string_view h : head) {
      if (i >= w.size() || w[i] != h) return false;
      ++i;
    }
    return true;
  };
  const std::string head = statement.substr(0, statement.find('\n'));
  // A statement the other side has but in another tablespace (its last
  // line, see pg_description): the relation's or key's tablespace.
  static const std::regex placed("\nTABLESPACE [^\n]*$");
  const auto unplaced = [](const std::string& text) { return std::regex_replace(text, placed, ""); };
  if (!mysql && !starts({"CREATE", "TABLE"}) &&
      std::any_of(theirs.begin(), theirs.end(), [&](const std::string& other) {
        return unplaced(other) == unplaced(statement);
      })) {
    const std::vector<std::string> all = words_of(statement);
    if (starts({"CREATE", "MATERIALIZED", "VIEW"})) return {{"tablespace", side_object(w), "", "definition"}};
    if (starts({"CREATE", "INDEX"}) || starts({"CREATE", "UNIQUE", "INDEX"})) {
      return {{"tablespace", side_object(w), after(w, "INDEX"), "definition"}};
    }
    return {{"tablespace", side_object(all), after(all, "CONSTRAINT"), "definition"}};
  }
  if (starts({"CREATE", "TABLE"})) {
    const std::string table = mysql ? w[2] : side_object(w);
    const auto twin = std::find_if(theirs.begin(), theirs.end(), [&](const std::string& other) {
      return other.substr(0, other.find('\n')) == head;
    });
    if (twin == theirs.end()) return {{"table", table, table}};
    return line_subjects(table, statement, *twin, mysql);
  }
  if (mysql) {
    // Triggers compare folded to lower case.
    std::vector<std::string> all = words_of(statement);
    for (std::string& word : all) {
      for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const std::vector<std::string> as_written = words_of(statement);
    const auto named = [&](const std::string& kind) {
      for (std::size_t i = 0; i + 1 < all.size(); ++i) {
        if (all[i] == kind) return as_written[i + 1];
      }
      return std::string();
    };
    if (all.size() > 1 && all[0] == "DO" && all[1] == "SETVAL") return {{"sequence", "", as_written[2], "value"}};
    // A view's statements (its stand-in, its drop and itself) name it.
    if (const auto v = std::find(all.begin(), all.end(), "VIEW"); v != all.end()) {
      std::size_t at = static_cast<std::size_t>(v - all.begin()) + 1;
      if (at + 1 < all.size() && all[at] == "IF" && all[at + 1] == "EXISTS") at += 2;
      if (at < all.size()) return {{"view", "", as_written[at]}};
    }
    for (const char* kind : {"TRIGGER", "PROCEDURE", "FUNCTION", "EVENT", "SEQUENCE"}) {
      const std::string name = named(kind);
      if (name.empty()) continue;
      std::string lower = kind;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return {{lower, lower == "trigger" ? named("ON") : "", name}};
    }
    return {{"schema", "", head, "definition"}};
  }
  if (starts({"CREATE", "INDEX"}) || starts({"CREATE", "UNIQUE", "INDEX"})) {
    return {{"index", side_object(w), after(w, "INDEX")}};
  }
  if (starts({"CREATE", "TRIGGER"}) || starts({"CREATE", "CONSTRAINT", "TRIGGER"})) {
    const std::vector<std::string> all = words_of(statement);
    return {{"trigger", side_object(all, 3), after(w, "TRIGGER")}};
  }
  if (starts({"CREATE", "POLICY"})) return {{"policy", side_object(w), after(w, "POLICY")}};
  // Who owns an object, the object named as the statement names it (an
  // operator family by its method too): an owner only one side's dump
  // holds is that of an object only that side has, judged by the object's
  // own statement.
  if (starts({"ALTER"}) && head.find(" OWNER TO ") != std::string::npos) {
    if (w.size() > 1 && w[1] == "SCHEMA") return {{"owner", "", "schema"}};
    const std::string name = side_object(w);
    const std::string object = head.substr(6, head.find(" OWNER TO ") - 6);
    return {{"owner", w.size() > 1 && w[1] == "TABLE" ? name : "", object}};
  }
  if (starts({"ALTER", "SEQUENCE"}) && after(w, "OWNED") == "BY") return {{"sequence", "", side_object(w), "owner"}};
  for (const auto& [words, kind] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"CREATE", "FUNCTION"}, "function"},
           {{"CREATE", "PROCEDURE"}, "procedure"},
           {{"CREATE", "TYPE"}, "type"},
           {{"CREATE", "DOMAIN"}, "domain"},
           {{"CREATE", "SEQUENCE"}, "sequence"},
           {{"ALTER", "SEQUENCE"}, "sequence"},
           {{"CREATE", "VIEW"}, "view"},
           {{"CREATE", "MATERIALIZED", "VIEW"}, "materialized view"},
           {{"CREATE", "COLLATION"}, "collation"},
           {{"CREATE", "AGGREGATE"}, "aggregate"},
           {{"CREATE", "OPERATOR", "CLASS"}, "operator class"},
           {{"CREATE", "OPERATOR", "FAMILY"}, "operator family"},
           {{"ALTER", "OPERATOR", "FAMILY"}, "operator family"},
           {{"CREATE", "OPERATOR"}, "operator"},
           {{"CREATE", "TEXT", "SEARCH", "CONFIGURATION"}, "text search configuration"},
           {{"ALTER", "TEXT", "SEARCH", "CONFIGURATION"}, "text search configuration"},
           {{"CREATE", "TEXT", "SEARCH", "DICTIONARY"}, "text search dictionary"},
           {{"CREATE", "TEXT", "SEARCH", "PARSER"}, "text search parser"},
           {{"CREATE", "TEXT", "SEARCH", "TEMPLATE"}, "text search template"},
           {{"CREATE", "CONVERSION"}, "conversion"},
           {{"CREATE", "DEFAULT", "CONVERSION"}, "conversion"},
           {{"CREATE", "FOREIGN", "TABLE"}, "foreign table"},
           {{"ALTER", "FOREIGN", "TABLE"}, "foreign table"}}) {
    if (w.size() >= words.size() && std::equal(words.begin(), words.end(), w.begin())) {
      return {{kind, "", side_object(w)}};
    }
  }
  if (starts({"COMMENT", "ON", "SCHEMA"})) return {{"comment", "", "schema"}};
  if (starts({"ALTER", "DEFAULT", "PRIVILEGES"})) return {{"default privileges", "", "schema"}};
  if ((starts({"GRANT"}) || starts({"REVOKE"})) && after(w, "ON") == "SCHEMA") return {{"grant", "", "schema"}};
  if (starts({"GRANT"}) || starts({"REVOKE"})) {
    const std::string table = side_object(w);
    return {{"grant", table, table}};
  }
  if (starts({"COMMENT", "ON"})) {
    const std::string table = side_object(w);
    if (w.size() > 2 && w[2] == "COLUMN") return {{"comment", table, side_object(w, 4)}};
    if (w.size() > 2 && (w[2] == "TABLE" || w[2] == "VIEW" || w[2] == "MATERIALIZED" || w[2] == "FOREIGN")) {
      return {{"comment", table, ""}};
    }
    return {{"comment", "", table}};
  }
  if (starts({"ALTER", "TABLE"})) {
    const std::vector<std::string> all = words_of(statement);
    const std::string table = side_object(all);
    if (const std::string c = after(all, "CONSTRAINT"); !c.empty()) return {{"constraint", table, c}};
    if (const std::string c = after(all, "COLUMN"); !c.empty()) {
      if (after(all, c) == "ADD" && after(all, "ADD") == "GENERATED") return {{"column", table, c, "identity"}};
      if (after(all, c) == "SET" && after(all, "SET") == "DEFAULT") return {{"column", table, c, "default"}};
      if (after(all, c) == "SET" && (after(all, "SET") == "STATISTICS" || after(all, "SET") == "STORAGE" ||
                                     after(all, "SET") == "COMPRESSION")) {
        return {{"column options", table, c}};
      }
      return {{"column", table, c}};
    }
    if (const std::string p = after(all, "PARTITION", 1); !p.empty() && after(all, "ATTACH") == "PARTITION") {
      return {{"partition", table, p}};
    }
    if (const std::string t = after(all, "TRIGGER"); !t.empty()) return {{"trigger", table, t, "definition"}};
    if (after(all, "ROW") == "LEVEL") return {{"row security", table, ""}};
    if (after(all, "REPLICA") == "IDENTITY") return {{"replica identity", table, ""}};
    return {{"table", table, table, "definition"}};
  }
  return {{"schema", "", head, "definition"}};
}

// Whether a warning names the object and the property of it a difference
// is about. A warning that the rows refuse a change names no difference of
// the descriptions.
bool names(const NamedWarning& w, const Subject& s) {
  const auto bare = [](const std::string& name) { return name.substr(0, name.find('(')); };
  const auto table_like = [](const std::string& kind) { return kind == "table" || kind == "partition"; };
  // The owning column of a sequence is its own object beside the tables.
  const bool owner = w.kind == "sequence owner" && s.kind == "sequence" && s.property == "owner";
  const bool kind = w.kind == s.kind || (table_like(w.kind) && table_like(s.kind)) || owner;
  // An owner's subject names its object as the dump's statement does.
  const bool name = w.name == s.name || bare(w.name) == s.name ||
                    (w.kind == "owner" && s.kind == "owner" && bare(s.name).ends_with("." + bare(w.name)));
  // A partition's warning names it under its parent; its own statements
  // name it as a table.
  const bool table = s.table.empty() || w.table.empty() || w.table == s.table ||
                     (table_like(w.kind) && s.kind == "table" && s.table == s.name && w.name == s.name);
  std::string property = w.property;
  if (property.starts_with("option DEFAULT ")) property = "option " + property.substr(15);
  // A child's column inherited only, or its own too, stands among its own
  // columns in the dump on one side alone, and its default with them or
  // set on it apart.
  const bool own_column =
      w.kind == "column" && property == "inherited" && (s.property == "presence" || s.property == "default");
  const bool same_property = property == s.property || own_column ||
                             (owner && (property == "presence" || property == "definition"));
  // An owner's statement names its object by the object's signature: a
  // warning that the object's definition differs names it too.
  std::string object_kind = w.kind;
  for (char& ch : object_kind) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const bool owned_object_named = s.kind == "owner" && w.property == "definition" && !w.name.empty() &&
                                  s.name.starts_with(object_kind + " ") && bare(s.name).ends_with("." + bare(w.name));
  return (kind && name && table && same_property) || owned_object_named;
}

// The object a subject is about, whatever its property.
std::string subject_key(const Subject& s) {
  return s.kind + '\n' + s.table + '\n' + s.name.substr(0, s.name.find('('));
}

// The objects a dump's statements hold, as subjects are keyed.
std::set<std::string> described_objects(const std::vector<std::string>& statements, bool mysql) {
  std::set<std::string> out;
  for (const std::string& statement : statements) {
    // Each statement against no other: a table yields itself, and its
    // columns and constraints below.
    for (const Subject& s : statement_subjects(statement, {}, mysql)) out.insert(subject_key(s));
    if (statement.starts_with("CREATE TABLE")) {
      const std::vector<std::string> w = words_of(statement.substr(0, statement.find('\n')));
      const std::string table = mysql ? w[2] : side_object(w);
      for (const Subject& s : line_subjects(table, statement, "", mysql)) out.insert(subject_key(s));
    }
  }
  return out;
}

// The differences between two dumps that no warning names (the object
// and the property), one a line.
std::string unnamed_differences(const std::string& wanted, const std::string& got,
                                const std::vector<NamedWarning>& warnings, bool mysql) {
  const std::vector<std::string> a = comparable_statements(wanted, mysql);
  const std::vector<std::string> b = comparable_statements(got, mysql);
  const std::set<std::string> in_a = described_objects(a, mysql);
  const std::set<std::string> in_b = described_objects(b, mysql);
  std::string out;
  for (const auto& [mine, theirs, other_objects] :
       {std::tuple{&a, &b, &in_b}, std::tuple{&b, &a, &in_a}}) {
    for (const std::string& statement : *mine) {
      if (std::find(theirs->begin(), theirs->end(), statement) != theirs->end()) continue;
      for (Subject s : statement_subjects(statement, *theirs, mysql)) {
        if (s.property.empty()) s.property = other_objects->contains(subject_key(s)) ? "definition" : "presence";
        if (s.kind == "owner" && s.property == "presence") continue;
        const bool named = std::any_of(warnings.begin(), warnings.end(), [&](const NamedWarning& w) { return names(w, s); });
        if (!named) {
          out += fmt::format("{} {} {} ({}): {}\n", s.kind, s.table, s.name, s.property, statement.substr(0, 300));
        }
      }
    }
  }
  return out;
}

// The rows a dropped table holds, and the values a dropped column holds,
// are said to go before the script runs; an empty one has none to lose.
DiffCase dropped_tables_case() {
  return {"tables_only_in_the_target_with_and_without_rows",
          "create table {s}.t (id int);",
          "create table {s}.t (id int, held text, unset int); create table {s}.gone (id int);"
          "create table {s}.bare (id int);",
          "insert into {s}.gone values (1); insert into {s}.t values (1, 'keep me', null);",
          {},
          false,
          true,
          {},
          false,
          {},
          {"table gone gone rows_lost", "!table bare bare rows_lost", "column t held rows_lost",
           "!column t unset rows_lost"}};
}

const std::vector<DiffCase>& postgres_cases() {
  static const std::vector<DiffCase> cases = {
      {"check_modifiers",
       "create table {s}.t (a int, b int, constraint b_ok check (b <> 13) no inherit);"
       "insert into {s}.t values (-1, 1);"
       "alter table {s}.t add constraint a_pos check (a > 0) not valid;",
       "create table {s}.t (a int, b int);",
       "insert into {s}.t values (-1, 1);",
       {"insert into {s}.t values (2, 13)", "insert into {s}.t values (-5, 1)", "update {s}.t set b = 13"}},
      {"foreign_key_not_valid_deferrable",
       "create table {s}.p (id int primary key);"
       "create table {s}.c (id int, p int);"
       "alter table {s}.c add constraint c_p foreign key (p) references {s}.p (id) "
       "on delete cascade deferrable initially deferred not valid;",
       "create table {s}.p (id int primary key); create table {s}.c (id int, p int);",
       "insert into {s}.c values (1, 99);",
       {"insert into {s}.c values (2, 98)", "update {s}.c set id = 3"}},
      {"identity_numbering",
       "create table {s}.t (id int generated always as identity (start with 100 increment by 5)"
       " primary key, v text);",
       "create table {s}.t (id int generated always as identity primary key, v text);",
       "insert into {s}.t (v) values ('a'), ('b');",
       {"insert into {s}.t (v) values ('x')", "insert into {s}.t (id, v) values (7, 'x')"}},
      {"column_used_by_view",
       "create table {s}.t (a bigint, b text); create view {s}.v as select a from {s}.t;",
       "create table {s}.t (a int, b text, c int); create view {s}.v as select a, c from {s}.t;",
       "insert into {s}.t values (1, 'x', 2);",
       {"insert into {s}.t (a, b) values (5000000000, 'y')"}},
      {"own_types_domains_functions",
       "create type {s}.mood as enum ('sad', 'ok', 'happy');"
       "create domain {s}.posint as int check (value > 0);"
       "create function {s}.twice(x int) returns int language sql immutable as 'select x * 2';"
       "create sequence {s}.ids;"
       "create function {s}.nextid() returns bigint language sql as $$select nextval('{s}.ids')$$;"
       "create table {s}.t (id bigint default {s}.nextid(), m {s}.mood, p {s}.posint, a int,"
       " constraint a_twice check ({s}.twice(a) < 100));",
       "create type {s}.mood as enum ('sad', 'ok');"
       "create domain {s}.posint as int check (value > 0);"
       "create function {s}.twice(x int) returns int language sql immutable as 'select x * 2';"
       "create sequence {s}.ids;"
       "create function {s}.nextid() returns bigint language sql as $$select nextval('{s}.ids')$$;"
       "create table {s}.t (id bigint, a int);",
       "insert into {s}.t values (1, 1);",
       {"insert into {s}.t (m, p, a) values ('happy', 1, 2)", "insert into {s}.t (a) values (70)"}},
      {"index_kinds",
       "create table {s}.t (a int, b text, c int);"
       "create index t_partial on {s}.t (a) where a > 0;"
       "create index t_desc on {s}.t (a desc nulls last, c);"
       "create unique index t_lower on {s}.t (lower(b));"
       "create index t_hash on {s}.t using hash (b);"
       "create index t_incl on {s}.t (c) include (b);",
       "create table {s}.t (a int, b text, c int); create index t_partial on {s}.t (a);",
       "insert into {s}.t values (1, 'X', 1);",
       {"insert into {s}.t values (2, 'y', 2)", "insert into {s}.t values (3, 'Y', 3)"}},
      {"quoted_and_case_names",
       "create table {s}.\"Orders\" (\"Id\" int primary key, \"two words\" text not null default 'a b');"
       "create table {s}.orders (id int primary key, \"Orders_Id\" int references {s}.\"Orders\" (\"Id\"));",
       "create table {s}.orders (id int primary key);",
       "insert into {s}.orders values (1);",
       {"insert into {s}.orders values (2, null)", "insert into {s}.\"Orders\" (\"Id\") values (1)"}},
      {"failing_script_leaves_target_whole",
       "create table {s}.t (id int primary key, v int not null);"
       "create table {s}.u (id int);",
       "create table {s}.t (id int primary key, v int);",
       "insert into {s}.t values (1, null);",
       {"insert into {s}.u values (1)"},
       true},
      {"unique_modifiers_and_exclusion",
       "create extension if not exists btree_gist with schema public;"
       "create table {s}.t (a int, b int, r int4range,"
       " constraint a_u unique nulls not distinct (a),"
       " constraint b_u unique (b) deferrable,"
       " constraint r_x exclude using gist (r with &&));",
       "create table {s}.t (a int, b int, r int4range);",
       "insert into {s}.t values (1, 1, '[1,2)');",
       {"insert into {s}.t values (null, 2, '[5,6)')", "insert into {s}.t values (null, 3, '[7,8)')",
        "insert into {s}.t values (9, 9, '[5,7)')"}},
      {"serial_over_identity",
       "create table {s}.t (id serial primary key, v text);",
       "create table {s}.t (id int generated by default as identity primary key, v text);",
       "insert into {s}.t (v) values ('a'), ('b'), ('c');",
       {"insert into {s}.t (v) values ('x')", "update {s}.t set v = 'y'"}},
      {"identity_descending",
       "create table {s}.t (id int generated by default as identity (start with -1 increment by -1)"
       " primary key, v text);",
       "create table {s}.t (id int generated by default as identity primary key, v text);",
       "insert into {s}.t (v) values ('a'), ('b');",
       {"insert into {s}.t (v) values ('x')"}},
      {"columns_and_defaults",
       "create table {s}.t (id int primary key, n numeric(10,2) default 1.5 not null, ts timestamptz default now(),"
       " g int generated always as (id * 2) stored, arr text[] default '{}', j jsonb, u uuid);",
       "create table {s}.t (id int primary key, n numeric(8,2), ts timestamptz, arr text[], old int);",
       "insert into {s}.t (id, n) values (1, 2.5);",
       {"insert into {s}.t (id) values (2)", "update {s}.t set n = null"}},
      {"identity_bounds",
       "create table {s}.t (id int generated always as identity (start with 100 increment by 5"
       " minvalue 50 maxvalue 100000 cycle) primary key, v text);",
       "create table {s}.t (id int generated always as identity primary key, v text);",
       "insert into {s}.t (v) values ('a');",
       {"insert into {s}.t (v) values ('x')"}},
      {"sequence_options",
       "create sequence {s}.ids as integer increment by 3 start with 10 maxvalue 1000 cycle;"
       "create table {s}.t (v text, id int default nextval('{s}.ids'));",
       "create table {s}.t (v text);",
       "insert into {s}.t values ('a');",
       {"insert into {s}.t (v) values ('x')"}},
      {"collations_compared_and_kept",
       "create table {s}.t (id int primary key, a text collate \"C\", b varchar(10) collate \"C\","
       " c text collate \"C\" default 'z');",
       "create table {s}.t (id int primary key, a text, b text);",
       "insert into {s}.t values (1, 'B', 'b');",
       {"insert into {s}.t values (2, 'a', 'a')"}},
      // Found by seed 9: a computed column whose collation changes was
      // retyped with a USING, which the server refuses for one.
      {"computed_column_changing_collation",
       "create table {s}.t (id int primary key, v int, gt text collate \"C\" generated always as ('x' || v::text)"
       " stored, g int generated always as (v * 2) stored);",
       "create table {s}.t (id int primary key, v int, gt text generated always as ('x' || v::text) stored,"
       " g int generated always as (v * 2) stored);",
       "insert into {s}.t (id, v) values (1, 1);",
       {"insert into {s}.t (id, v) values (2, 3)"},
       false,
       true},
      // A partitioned table's columns changing or taking a collation: its
      // partitions follow it.
      {"partitioned_column_changing_collation",
       "create table {s}.pm (a int, c text collate \"C\", d text, e text collate \"POSIX\" default 'e')"
       " partition by range (a);"
       "create table {s}.pm1 partition of {s}.pm for values from (0) to (10);"
       "create table {s}.pm2 partition of {s}.pm for values from (10) to (20);"
       "create table {s}.pn (a text collate \"C\", b text collate \"POSIX\") partition by list (a);"
       "create table {s}.pn1 partition of {s}.pn for values in ('x');",
       "create table {s}.pm (a int, c text, d text collate \"POSIX\") partition by range (a);"
       "create table {s}.pm1 partition of {s}.pm for values from (0) to (10);"
       "create table {s}.pm2 partition of {s}.pm for values from (10) to (20);",
       "insert into {s}.pm values (1, 'a', 'b'), (11, 'B', 'c');",
       {},
       false,
       true},
      {"trigger_and_its_function",
       "create table {s}.t (id int primary key, v int);"
       "create function {s}.set_v() returns trigger language plpgsql as $$begin new.v := 42; return new; end$$;"
       "create trigger t_v before insert on {s}.t for each row execute function {s}.set_v();",
       "create table {s}.t (id int primary key, v int);",
       "insert into {s}.t values (1, 1);",
       {"insert into {s}.t values (2, 1)"}},
      // Found by the seeds: comments on objects beside the tables were
      // neither compared nor made.
      {"comments_on_other_objects",
       "create type {s}.mood as enum ('a', 'b'); create domain {s}.pos as int constraint pos_ok check (value > 0);"
       "create function {s}.twice(x int) returns int language sql immutable as 'select x * 2';"
       "create sequence {s}.counter;"
       "create function {s}.set_v() returns trigger language plpgsql as $$begin new.v := 42; return new; end$$;"
       "create table {s}.t (id int primary key, v int constraint t_v_ok check (v >= 0));"
       "create index t_v on {s}.t (v); create view {s}.w as select id from {s}.t;"
       "create trigger t_set_v before insert on {s}.t for each row execute function {s}.set_v();"
       "comment on type {s}.mood is 'the mood'; comment on domain {s}.pos is 'positive';"
       "comment on constraint pos_ok on domain {s}.pos is 'above zero';"
       "comment on function {s}.twice(int) is 'doubles'; comment on sequence {s}.counter is 'counts';"
       "comment on index {s}.t_v is 'by v'; comment on constraint t_v_ok on {s}.t is 'not negative';"
       "comment on trigger t_set_v on {s}.t is 'sets v'; comment on view {s}.w is 'ids';"
       "create type {s}.pair as (x int, y int); comment on column {s}.pair.x is 'the first';",
       "create type {s}.mood as enum ('a', 'b'); create domain {s}.pos as int constraint pos_ok check (value > 0);"
       "create function {s}.twice(x int) returns int language sql immutable as 'select x * 2';"
       "create sequence {s}.counter;"
       "create table {s}.t (id int primary key, v int constraint t_v_ok check (v >= 0));"
       "create index t_v on {s}.t (v); create view {s}.w as select id from {s}.t;"
       "comment on type {s}.mood is 'another'; comment on function {s}.twice(int) is 'triples';"
       "comment on index {s}.t_v is 'old'; comment on constraint t_v_ok on {s}.t is 'old';"
       "create type {s}.pair as (x int, y int);",
       "insert into {s}.t values (1, 1);",
       {}},
      // Found by the seeds: a trigger made enabled for replicas only, or
      // always, was made plainly enabled; a table's fillfactor was lost.
      {"trigger_states_and_storage_options",
       "create function {s}.set_v() returns trigger language plpgsql as $$begin new.v := 42; return new; end$$;"
       "create table {s}.t (id int primary key, v int) with (fillfactor=70);"
       "create table {s}.u (id int primary key, v int);"
       "create trigger t_a before insert on {s}.t for each row execute function {s}.set_v();"
       "create trigger t_b before update on {s}.t for each row execute function {s}.set_v();"
       "create trigger t_c before delete on {s}.t for each row execute function {s}.set_v();"
       "alter table {s}.t enable replica trigger t_a; alter table {s}.t enable always trigger t_b;"
       "alter table {s}.t disable trigger t_c;",
       "create table {s}.t (id int primary key, v int); create table {s}.u (id int primary key, v int)"
       " with (fillfactor=50, autovacuum_enabled=false);",
       "insert into {s}.t values (1, 1); insert into {s}.u values (1, 1);",
       {}},
      // A trigger or view dropped and made again lost the comment both
      // sides give it.
      {"comments_kept_on_objects_made_again",
       "create function {s}.set_v() returns trigger language plpgsql as $$begin new.v := 42; return new; end$$;"
       "create table {s}.t (id int primary key, v int);"
       "create trigger t_a before insert on {s}.t for each row execute function {s}.set_v();"
       "alter table {s}.t disable trigger t_a; comment on trigger t_a on {s}.t is 'sets v';"
       "create view {s}.w as select id, v from {s}.t; comment on view {s}.w is 'ids';"
       "create index t_v on {s}.t (v) where v > 0; comment on index {s}.t_v is 'by v';"
       "alter table {s}.t add constraint t_ok check (v > 0); comment on constraint t_ok on {s}.t is 'positive';",
       "create function {s}.set_v() returns trigger language plpgsql as $$begin new.v := 42; return new; end$$;"
       "create table {s}.t (id int primary key, v int);"
       "create trigger t_a before insert on {s}.t for each row execute function {s}.set_v();"
       "comment on trigger t_a on {s}.t is 'sets v';"
       "create view {s}.w as select id from {s}.t; comment on view {s}.w is 'ids';"
       "create index t_v on {s}.t (v); comment on index {s}.t_v is 'by v';"
       "alter table {s}.t add constraint t_ok check (v > -1); comment on constraint t_ok on {s}.t is 'positive';",
       "insert into {s}.t values (1, 1);",
       {}},
      // Found by the seeds: a column's storage and statistics target, an
      // identity's cache and a sequence's owning column were neither
      // compared nor made; a column retyped lost its storage; a view made
      // again lost its columns' comments; a sequence owned by a column of a
      // table the script drops went with the table.
      {"column_options_and_sequence_owners",
       "create table {s}.t (id int generated always as identity (start with 10 increment by 2 cache 20)"
       " primary key, a text, b text collate \"C\", c int);"
       "alter table {s}.t alter column a set storage external; alter table {s}.t alter column a set statistics 300;"
       "alter table {s}.t alter column b set storage main; alter table {s}.t alter column c set statistics 50;"
       "create sequence {s}.counter owned by {s}.t.c; create sequence {s}.kept;"
       "create view {s}.w as select id, a from {s}.t; comment on column {s}.w.a is 'the a';"
       "create view {s}.same as select id, a from {s}.t; comment on column {s}.same.a is 'kept';",
       "create table {s}.t (id int generated by default as identity primary key, a text, b text, c int);"
       "alter table {s}.t alter column b set storage main; alter table {s}.t alter column c set statistics 500;"
       "create table {s}.gone (id int); create sequence {s}.counter; create sequence {s}.kept owned by {s}.gone.id;"
       "create view {s}.w as select id from {s}.t; comment on column {s}.w.id is 'old';"
       "create view {s}.same as select id, a, c from {s}.t; comment on column {s}.same.a is 'kept';",
       "insert into {s}.t (a, b, c) values ('x', 'y', 1);",
       {"select nextval('{s}.kept')"}},
      // A sequence one column owns and another draws from: its owner is
      // compared and made, whichever column the target's has.
      {"sequence_owned_by_a_column_it_does_not_default",
       "create table {s}.q (a int, b int); create sequence {s}.qs owned by {s}.q.a;"
       "alter table {s}.q alter b set default nextval('{s}.qs');"
       "create table {s}.g (id int, n int); create sequence {s}.gs owned by {s}.g.id;"
       "alter table {s}.g alter n set default nextval('{s}.gs');"
       "create table {s}.h (id int, n int); create sequence {s}.hs;"
       "alter table {s}.h alter n set default nextval('{s}.hs');",
       "create table {s}.q (a int, b int); create sequence {s}.qs;"
       "alter table {s}.q alter b set default nextval('{s}.qs');"
       "create table {s}.g (id int, n int); create sequence {s}.gs owned by {s}.g.n;"
       "alter table {s}.g alter n set default nextval('{s}.gs');"
       "create table {s}.h (id int, n int); create sequence {s}.hs owned by {s}.h.id;"
       "alter table {s}.h alter n set default nextval('{s}.hs');",
       "insert into {s}.q (a) values (1); insert into {s}.g (id) values (1);",
       {"insert into {s}.q (a) values (2)", "insert into {s}.g (id) values (2)"},
       false,
       true},
      // The serial's sequence goes before the identity is made, which then
      // takes the source's name for its own.
      {"serial_becoming_identity",
       "create table {s}.f (id int generated always as identity primary key, v int);"
       "create table {s}.d (id int generated by default as identity (start with 100 increment by 5)"
       " primary key, v int);",
       "create table {s}.f (id serial primary key, v int); create table {s}.d (id serial primary key, v int);",
       "insert into {s}.f (v) values (1), (2); insert into {s}.d (v) values (1);",
       {"insert into {s}.f (v) values (3)", "insert into {s}.d (v) values (3)"},
       false,
       true},
      // A default the source lacks takes the target's sequence with it, as
      // nothing of the source's draws from it.
      {"sequence_of_a_dropped_default",
       "create table {s}.f (id int primary key, v int); create table {s}.o (id int, n int);",
       "create table {s}.f (id serial primary key, v int); create table {s}.o (id int, n int);"
       "create sequence {s}.o_sq owned by {s}.o.n; alter table {s}.o alter n set default nextval('{s}.o_sq');"
       "create sequence {s}.lone; alter table {s}.o alter id set default nextval('{s}.lone');",
       "insert into {s}.f (v) values (1); insert into {s}.o default values;",
       {"insert into {s}.f values (2, 2)"},
       false,
       true},
      // A sequence a column becoming an identity drew from goes before the
      // identity is made, owned or not, so the identity's takes the name the
      // source's has; one the source keeps apart from its columns is
      // compared as the source's, though only the target's columns draw
      // from it.
      {"sequences_a_column_stops_drawing_from",
       "create table {s}.f (id int generated by default as identity primary key, v int);"
       "create sequence {s}.ks maxvalue 1000 cycle; create table {s}.k (id int, n int);",
       "create sequence {s}.f_id_seq; create table {s}.f (id int not null default nextval('{s}.f_id_seq') "
       "primary key, v int);"
       "create sequence {s}.ks; create table {s}.k (id int default nextval('{s}.ks'), n int);"
       "alter sequence {s}.ks owned by {s}.k.n;",
       "insert into {s}.f (v) values (1); insert into {s}.k (n) values (1);",
       {"insert into {s}.f (v) values (2)", "select nextval('{s}.ks')"},
       false,
       true},
      // A column of a kept table given a default drawing from a sequence
      // that counts down goes on below the rows' values, never onto them.
      {"column_given_a_sequence_counting_down",
       "create sequence {s}.dq increment -1; create table {s}.t (id int default nextval('{s}.dq'), v int);"
       "create sequence {s}.uq increment -1; create table {s}.u (id int default nextval('{s}.uq'), v int);",
       "create sequence {s}.dq increment -1; create table {s}.t (id int, v int);"
       "create sequence {s}.uq increment -1; create table {s}.u (id int, v int);",
       "insert into {s}.t values (1, 1), (-1, 2), (-2, 3); insert into {s}.u values (5, 1);",
       {"insert into {s}.t (v) values (4)", "insert into {s}.u (v) values (2)"},
       false,
       true,
       {},
       false,
       {"insert into {s}.t (v) values (4)", "insert into {s}.u (v) values (2)",
        "do $$ begin if (select count(distinct id) from {s}.t) <> 4 or (select min(id) from {s}.t) <> -3 then "
        "raise exception 'the rows'' values were given again'; end if; end $$"}},
      // A bound raised past the value the target's sequence stands at, which
      // ALTER SEQUENCE refuses, counting up or down.
      {"drawn_sequence_bound_past_its_value",
       "create sequence {s}.s2 minvalue 2 start 5; create table {s}.g (id int default nextval('{s}.s2'));"
       "create sequence {s}.d2 increment -1 maxvalue -3 start -5;"
       "create table {s}.h (id int default nextval('{s}.d2'));",
       "create sequence {s}.s2; create table {s}.g (id int default nextval('{s}.s2'));"
       "create sequence {s}.d2 increment -1; create table {s}.h (id int default nextval('{s}.d2'));",
       "insert into {s}.g default values; insert into {s}.h default values;",
       {"insert into {s}.g default values", "insert into {s}.h default values"},
       false,
       true},
      // Bounds moved past values not given out yet, standing or drawn from:
      // the sequence goes on from the bound (counting down from the top), a
      // fresh one from the source's start, and bounds beside the old ones
      // are reached through both.
      {"sequence_bounds_moved_past_what_was_drawn",
       "create sequence {s}.lo as integer minvalue 2 maxvalue 900;"
       "create sequence {s}.fd increment -1 maxvalue -3 start -5;"
       "create sequence {s}.st minvalue 10 maxvalue 20 start 15;"
       "create sequence {s}.wd as bigint minvalue 100 maxvalue 200;"
       "create sequence {s}.ds minvalue 10 maxvalue 20 start 15;"
       "create table {s}.h (id int default nextval('{s}.ds'));",
       "create sequence {s}.lo; select nextval('{s}.lo');"
       "create sequence {s}.fd increment -1; select nextval('{s}.fd');"
       "create sequence {s}.st;"
       "create sequence {s}.wd as smallint maxvalue 50; select nextval('{s}.wd');"
       "create sequence {s}.ds; create table {s}.h (id int default nextval('{s}.ds'));",
       "",
       {"insert into {s}.h default values", "select nextval('{s}.wd')", "select nextval('{s}.fd')",
        "select nextval('{s}.lo')", "select nextval('{s}.st')"},
       false,
       true,
       {},
       false,
       {},
       {"!sequence  lo value", "!sequence  fd value", "!sequence  st value", "!sequence  wd value",
        "!sequence  ds value", "!sequence  lo definition", "!sequence  fd definition"}},
      // Bounds set below what the target's sequence gave out already, up or
      // down, standing or drawn from: said before the script runs, which
      // leaves the sequence at its end.
      {"sequence_bounds_set_below_what_was_drawn",
       "create sequence {s}.up maxvalue 5; create sequence {s}.dn increment -1 minvalue -5 cycle;"
       "create sequence {s}.ow maxvalue 5; create table {s}.g (id int default nextval('{s}.ow'));",
       "create sequence {s}.up; select setval('{s}.up', 9);"
       "create sequence {s}.dn increment -1 cycle; select setval('{s}.dn', -9);"
       "create sequence {s}.ow; create table {s}.g (id int default nextval('{s}.ow')); select setval('{s}.ow', 5);",
       "",
       {},
       false,
       true,
       {},
       false,
       {},
       {"sequence  up value", "sequence  dn value", "sequence  ow value"}},
      // A column that starts drawing from a sequence the target has already
      // (another column's, or its own serial's) finds it with the target's
      // options, which the script brings to the source's.
      {"sequence_taken_over_keeps_no_target_options",
       "create sequence {s}.a_id_seq as integer increment 5 maxvalue 100000;"
       "create table {s}.a (id int primary key); create table {s}.b (id int primary key default nextval('{s}.a_id_seq'));"
       "create sequence {s}.w_id_seq; create table {s}.w (id int primary key);"
       "create table {s}.x (id int primary key default nextval('{s}.w_id_seq'));"
       "create sequence {s}.t_id_seq as integer increment 2;"
       "create table {s}.t (id int primary key, n int default nextval('{s}.t_id_seq'));",
       "create table {s}.a (id serial primary key); create table {s}.b (id int primary key);"
       "create table {s}.w (id serial primary key); create table {s}.x (id int primary key);"
       "create table {s}.t (id serial primary key, n int);",
       "insert into {s}.a default values; insert into {s}.w default values; insert into {s}.t default values;",
       {"insert into {s}.b default values", "insert into {s}.x default values", "insert into {s}.t (id) values (9)",
        "select nextval('{s}.a_id_seq')", "select nextval('{s}.t_id_seq')"},
       false,
       true},
      // Identity bounds set below what the target's rows hold, rising or
      // falling: said before the script runs, which leaves the numbering
      // at its bound; bounds the rows lie within are not.
      {"identity_bounds_set_below_the_rows",
       "create table {s}.t (id bigint generated always as identity (maxvalue 100) primary key, v text);"
       "create table {s}.u (id bigint generated always as identity (maxvalue 5) primary key, v text);"
       "create table {s}.d (id bigint generated always as identity (increment -1 minvalue -10 maxvalue -1 start -1)"
       " primary key, v text);"
       "create table {s}.w (id int generated by default as identity (maxvalue 1000) primary key, v text);",
       "create table {s}.t (id bigint generated always as identity primary key, v text);"
       "create table {s}.u (id bigint generated always as identity primary key, v text);"
       "create table {s}.d (id bigint generated always as identity (increment -1 minvalue -100 maxvalue -1 start -1)"
       " primary key, v text);"
       "create table {s}.w (id int generated by default as identity primary key, v text);",
       "insert into {s}.t (v) select 'x' from generate_series(1, 150);"
       "insert into {s}.u (v) select 'x' from generate_series(1, 6);"
       "insert into {s}.d (v) select 'x' from generate_series(1, 20);"
       "insert into {s}.w (v) select 'x' from generate_series(1, 3);",
       {},
       false,
       true,
       {},
       false,
       {},
       {"column t id value", "column u id value", "column d id value", "!column w id value"}},
      // A parent's column only in the source reaches the child that only
      // inherits it through the parent's addition, never as the child's own.
      {"parent_column_only_in_the_source",
       "create table {s}.p (id int, a text, z int); create table {s}.c (b int) inherits ({s}.p);"
       "create table {s}.q (id int, z int); create table {s}.d () inherits ({s}.q);",
       "create table {s}.p (id int, a text); create table {s}.c (b int) inherits ({s}.p);"
       "create table {s}.q (id int); create table {s}.d () inherits ({s}.q);",
       "insert into {s}.c values (1, 'x', 2); insert into {s}.d values (1);",
       {"insert into {s}.p values (2, 'y', 3)"},
       false,
       true},
      // A parent's default and nullability are its own: the script changes
      // them on the parent alone, and a child keeps what the source gives
      // it, whether set on the child alone or made with the parent's.
      {"parent_settings_leave_the_childrens_own",
       "create table {s}.p (id int default 1, v text default 'src'); create table {s}.c (x int) inherits ({s}.p);"
       "alter table only {s}.c alter column v set default 'child';"
       "create sequence {s}.sp; create sequence {s}.sc;"
       "create table {s}.pn (id int default nextval('{s}.sp')); create table {s}.cn (x int) inherits ({s}.pn);"
       "alter table only {s}.cn alter column id set default nextval('{s}.sc');"
       "create table {s}.pd (id int default 5, v text); create table {s}.cd (x int) inherits ({s}.pd);"
       "alter table only {s}.cd alter column id drop default;"
       "create table {s}.pk (id int, v text); create table {s}.ck (x int) inherits ({s}.pk);"
       "alter table only {s}.ck alter column v set default 'k';"
       "create table {s}.pz (id int, v text); create table {s}.cz (v text not null, x int) inherits ({s}.pz);",
       "create table {s}.p (id int default 1, v text default 'tgt'); create table {s}.c (x int) inherits ({s}.p);"
       "alter table only {s}.c alter column v set default 'child';"
       "create sequence {s}.sp; create sequence {s}.sc;"
       "create table {s}.pn (id int); create table {s}.cn (x int) inherits ({s}.pn);"
       "create table {s}.pd (id int, v text); create table {s}.cd (x int) inherits ({s}.pd);"
       "create table {s}.pk (id int, v text default 'q'); create table {s}.ck (x int) inherits ({s}.pk);"
       "alter table only {s}.ck alter column v set default 'k';"
       "create table {s}.pz (id int, v text not null); create table {s}.cz (v text not null, x int) inherits ({s}.pz);",
       "insert into {s}.c values (1, 'a', 2); insert into {s}.cn values (1, 2); insert into {s}.cz values (1, 'b', 2);",
       {"insert into {s}.cz (id) values (3)", "insert into {s}.pz (id) values (3)"},
       false,
       true},
      // A column the child only inherits changes type with its parent's.
      {"parent_column_retyped_with_its_child",
       "create table {s}.p (id bigint, v text); create table {s}.c (x int) inherits ({s}.p);",
       "create table {s}.p (id int, v text); create table {s}.c (x int) inherits ({s}.p);",
       "insert into {s}.c values (1, 'a', 2);",
       {"insert into {s}.c (id) values (5000000000)"},
       false,
       true},
      {"parent_settings_reach_the_children_made",
       "create table {s}.p (id int, v text default 'src' not null); create table {s}.c () inherits ({s}.p);"
       "create table {s}.d (x int) inherits ({s}.p); create table {s}.e () inherits ({s}.c);"
       "alter table only {s}.e alter column v drop not null;",
       "create table {s}.p (id int, v text default 'tgt'); create table {s}.d (x int) inherits ({s}.p);",
       "insert into {s}.d values (1, 'a', 2);",
       {"insert into {s}.e (id) values (2)", "insert into {s}.c (id) values (2)", "insert into {s}.e values (2, null)"},
       false,
       true},
      // A partition's own NOT NULL over rows that hold NULL there is said
      // before the script, which then changes nothing.
      {"partition_not_null_over_null_rows",
       "create table {s}.pp (id int, v text) partition by list (id);"
       "create table {s}.pp1 partition of {s}.pp (v not null) for values in (1);"
       "create table {s}.pp2 partition of {s}.pp for values in (2);",
       "create table {s}.pp (id int, v text not null) partition by list (id);"
       "create table {s}.pp1 partition of {s}.pp for values in (1);"
       "create table {s}.pp2 partition of {s}.pp for values in (2);"
       "alter table {s}.pp alter column v drop not null;",
       "insert into {s}.pp values (1, null), (2, null);",
       {},
       true,
       false},
      // A new child keeps the default and nullability it holds of its own on
      // the columns it inherits, and its own new child copies them.
      {"new_child_keeps_its_own_settings",
       "create table {s}.p (id int, v text default 'p'); create table {s}.c (x int) inherits ({s}.p);"
       "alter table only {s}.c alter column v set default 'c'; alter table only {s}.c alter column id set not null;"
       "create table {s}.g () inherits ({s}.c);",
       "create table {s}.p (id int, v text default 'p');",
       "",
       {"insert into {s}.g (x) values (1) returning v", "insert into {s}.c (x) values (1)",
        "insert into {s}.g (id, x) values (1, 1) returning v"},
       false,
       true},
      // A partitioned table's nullability and default reach its partitions,
      // down the tree: those keeping their own in the source keep them.
      {"partitions_keep_their_own_settings",
       "create table {s}.pp (id int, v text, w int default 1) partition by list (id);"
       "create table {s}.pp1 partition of {s}.pp (v not null) for values in (1);"
       "create table {s}.pp2 partition of {s}.pp (w default 5) for values in (2);"
       "create table {s}.pp3 partition of {s}.pp (v not null) for values in (3) partition by list (w);"
       "create table {s}.pp3a partition of {s}.pp3 for values in (1);"
       "create table {s}.pp3b partition of {s}.pp3 (w default 7) for values in (2);"
       "create table {s}.pp4 partition of {s}.pp for values in (4) partition by list (w);"
       "create table {s}.pp4a partition of {s}.pp4 (v not null) for values in (1);"
       "create table {s}.pp4b partition of {s}.pp4 for values in (2);",
       "create table {s}.pp (id int, v text not null, w int default 2) partition by list (id);"
       "create table {s}.pp1 partition of {s}.pp for values in (1);"
       "create table {s}.pp2 partition of {s}.pp (w default 5) for values in (2);"
       "create table {s}.pp3 partition of {s}.pp for values in (3) partition by list (w);"
       "create table {s}.pp3a partition of {s}.pp3 for values in (1);"
       "create table {s}.pp3b partition of {s}.pp3 (w default 7) for values in (2);"
       "create table {s}.pp4 partition of {s}.pp for values in (4) partition by list (w);"
       "create table {s}.pp4a partition of {s}.pp4 for values in (1);"
       "create table {s}.pp4b partition of {s}.pp4 for values in (2);",
       "insert into {s}.pp values (1, 'a', 1), (3, 'b', 1), (4, 'c', 2);",
       {"insert into {s}.pp (id) values (1)", "insert into {s}.pp (id) values (2) returning w",
        "insert into {s}.pp (id, w) values (3, 2) returning v", "insert into {s}.pp (id, w) values (4, 1)",
        "insert into {s}.pp (id, w) values (4, 2) returning w"},
       false,
       true},
      // The other way round: the partitions keep the source's nullability
      // where only theirs differs.
      {"partitions_lose_their_own_not_null",
       "create table {s}.pp (id int, v text) partition by list (id);"
       "create table {s}.pp1 partition of {s}.pp for values in (1);"
       "create table {s}.pp2 partition of {s}.pp for values in (2) partition by list (v);"
       "create table {s}.pp2a partition of {s}.pp2 for values in ('a');"
       "create table {s}.pp2b partition of {s}.pp2 default;",
       "create table {s}.pp (id int, v text) partition by list (id);"
       "create table {s}.pp1 partition of {s}.pp (v not null) for values in (1);"
       "create table {s}.pp2 partition of {s}.pp for values in (2) partition by list (v);"
       "create table {s}.pp2a partition of {s}.pp2 for values in ('a');"
       "create table {s}.pp2b partition of {s}.pp2 (v not null) default;",
       "insert into {s}.pp values (1, 'a'), (2, 'a'), (2, 'b');",
       {"insert into {s}.pp (id) values (1)", "insert into {s}.pp (id) values (2)"},
       false,
       true},
      // A divided partition that loses its own default leaves its own
      // partitions' as they are: those that only copied it take the
      // source's, at every level.
      {"sub_partitions_keep_the_source_default_below_a_partition_losing_its_own",
       "create table {s}.pm (id int, k int, v int default 4) partition by range (id);"
       "create table {s}.pm1 partition of {s}.pm (v default 7) for values from (0) to (100);"
       "create table {s}.pm2 partition of {s}.pm for values from (100) to (200) partition by list (k);"
       "create table {s}.pm2a partition of {s}.pm2 (v default 9) for values in (1, 2);"
       "create table {s}.pm2b partition of {s}.pm2 for values in (3, 4) partition by list (id);"
       "create table {s}.pm2b1 partition of {s}.pm2b default;",
       "create table {s}.pm (id int, k int, v int default 4) partition by range (id);"
       "create table {s}.pm1 partition of {s}.pm (v default 7) for values from (0) to (100);"
       "create table {s}.pm2 partition of {s}.pm (v default 8) for values from (100) to (200) partition by list (k);"
       "create table {s}.pm2a partition of {s}.pm2 (v default 9) for values in (1, 2);"
       "create table {s}.pm2b partition of {s}.pm2 for values in (3, 4) partition by list (id);"
       "create table {s}.pm2b1 partition of {s}.pm2b default;",
       "",
       {"insert into {s}.pm (id, k) values (102, 3) returning v", "insert into {s}.pm (id, k) values (103, 1) "
        "returning v", "insert into {s}.pm (id, k) values (5, 1) returning v"},
       false,
       true},
      // A partition's own default only the target has goes back to the
      // parent's the script gives, not to the one the parent had.
      {"partitions_lose_their_own_default_below_a_changed_parent",
       "create table {s}.pq (id int, v int default 1) partition by list (id);"
       "create table {s}.pq1 partition of {s}.pq for values in (1);"
       "create table {s}.pq2 partition of {s}.pq for values in (2) partition by list (v);"
       "create table {s}.pq2a partition of {s}.pq2 default;",
       "create table {s}.pq (id int, v int default 2) partition by list (id);"
       "create table {s}.pq1 partition of {s}.pq (v default 5) for values in (1);"
       "create table {s}.pq2 partition of {s}.pq (v default 6) for values in (2) partition by list (v);"
       "create table {s}.pq2a partition of {s}.pq2 default;",
       "",
       {"insert into {s}.pq (id) values (1) returning v", "insert into {s}.pq (id) values (2) returning v"},
       false,
       true},
      // A parent's column only in the target goes with the parent's drop:
      // the children that only inherit it cannot drop it alone.
      {"parent_column_only_in_the_target",
       "create table {s}.f_par (id int, a text); create table {s}.f_chi (b int) inherits ({s}.f_par);"
       "create table {s}.p (id int); create table {s}.c () inherits ({s}.p);",
       "create table {s}.f_par (id int, a text, z int); create table {s}.f_chi (b int) inherits ({s}.f_par);"
       "create table {s}.p (id int, q text); create table {s}.c () inherits ({s}.p);",
       "insert into {s}.f_chi values (1, 'x', 5, 2); insert into {s}.c values (1, 'y');",
       {"insert into {s}.f_par values (2, 'y')"},
       false,
       true},
      // A function whose arguments differ is dropped and made from the
      // source's: its comment comes with it, and the old one's goes.
      {"function_made_again_with_its_comment",
       "create function {s}.twice(x int) returns int language sql immutable as 'select x * 2';"
       "comment on function {s}.twice(int) is 'doubles';"
       "create function {s}.half(x int) returns int language sql immutable as 'select x / 2';"
       "comment on function {s}.half(int) is 'halves';",
       "create function {s}.twice(x bigint) returns int language sql immutable as 'select (x * 2)::int';"
       "comment on function {s}.twice(bigint) is 'doubles';"
       "create function {s}.half(x int) returns int language sql immutable as 'select x / 2';"
       "comment on function {s}.half(int) is 'another';",
       "",
       {"select {s}.twice(2)", "select {s}.twice(2::bigint)"}},
      {"not_null_column_added_to_rows",
       "create table {s}.t (id int primary key, v int not null);",
       "create table {s}.t (id int primary key);",
       "insert into {s}.t values (1);",
       {},
       true},
      {"partitions_and_inheritance",
       "create table {s}.m (a int, b int) partition by range (a);"
       "create table {s}.m1 partition of {s}.m for values from (0) to (10);"
       "create table {s}.base (id int, v text); create table {s}.kid (extra int) inherits ({s}.base);",
       "create table {s}.base (id int, v text);",
       "insert into {s}.base values (1, 'x');",
       {"insert into {s}.m values (5, 1)", "insert into {s}.m values (50, 1)"}},
      // A table without columns is still a table: it is kept, made and
      // given columns like any other.
      {"tables_without_columns",
       "create table {s}.t (); create table {s}.u (); create table {s}.w (a int);",
       "create table {s}.t (a int); create table {s}.w ();",
       "insert into {s}.t values (1); insert into {s}.w default values;",
       {"insert into {s}.u default values", "insert into {s}.w values (1)", "insert into {s}.t default values"},
       false,
       true},
      // A table of the target that the source has as a partition is
      // attached with its rows, not dropped and made again empty.
      {"table_that_the_source_has_as_a_partition",
       "create table {s}.p (k int, v int) partition by range (k);"
       "create table {s}.p1 partition of {s}.p for values from (0) to (10);",
       "create table {s}.p (k int, v int) partition by range (k); create table {s}.p1 (k int, v int);",
       "insert into {s}.p1 values (1, 1), (2, 2);",
       {"insert into {s}.p values (5, 1)", "insert into {s}.p values (50, 1)"},
       false,
       true,
       {"DROP TABLE"}},
      // A key's INCLUDE columns are carried, not keyed: ids still may not
      // repeat. Its deferral and storage options are compared and made.
      {"key_include_columns",
       "create table {s}.t (id int, v int, constraint u unique (id) include (v));"
       "create table {s}.k (id int, v int, primary key (id) include (v));"
       "create table {s}.n (id int, v int, primary key (id) include (v));"
       "insert into {s}.t values (1, 1); insert into {s}.k values (1, 1);",
       "create table {s}.t (id int, v int); create table {s}.k (id int, v int, primary key (id));",
       "insert into {s}.t values (1, 1); insert into {s}.k values (1, 1);",
       {"insert into {s}.t values (1, 2)", "insert into {s}.k values (1, 2)", "insert into {s}.k values (2, null)",
        "insert into {s}.n values (1, 1), (1, 2)", "insert into {s}.n values (3, null)"},
       false,
       true},
      {"key_deferral_and_storage",
       "create table {s}.t (id int, b int, primary key (id) deferrable initially deferred,"
       " constraint u unique (b) with (fillfactor = 40));"
       "insert into {s}.t values (1, 1), (2, 2);"
       "create table {s}.f (id int, primary key (id) with (fillfactor = 50));"
       "create table {s}.n (id int, primary key (id) deferrable);",
       "create table {s}.t (id int primary key, b int, constraint u unique (b));"
       "create table {s}.f (id int primary key);",
       "insert into {s}.t values (1, 1), (2, 2);",
       {"update {s}.t set id = 3 - id", "begin; insert into {s}.t values (1, 5); delete from {s}.t where b = 1; commit"},
       false,
       true},
      {"unique_nulls_not_distinct_key_storage",
       "create table {s}.t (id int, c int, constraint u unique nulls not distinct (c) with (fillfactor = 40));"
       "create table {s}.n (id int, c int, constraint nu unique nulls not distinct (c) with (fillfactor = 60)"
       " deferrable);",
       "create table {s}.t (id int, c int, constraint u unique nulls not distinct (c));",
       "insert into {s}.t values (1, 1), (2, null);",
       {"insert into {s}.n values (1, null), (2, null)"},
       false,
       true},
      // The other way round the partition is named, not made again.
      {"partition_that_the_source_has_as_a_table",
       "create table {s}.p (k int, v int) partition by range (k); create table {s}.p1 (k int, v int);",
       "create table {s}.p (k int, v int) partition by range (k);"
       "create table {s}.p1 partition of {s}.p for values from (0) to (10);",
       "insert into {s}.p1 values (1, 1), (2, 2);",
       {},
       false,
       false,
       {"CREATE TABLE", "DROP TABLE"}},
      // The index a table's replica identity uses, made again, is its
      // identity again; the identity's other kinds are set as they are.
      {"replica_identity_over_an_index_made_again",
       "create table {s}.t (a int not null, b int); create unique index i on {s}.t (a) include (b);"
       "alter table {s}.t replica identity using index i;"
       "create table {s}.u (a int not null); create unique index ui on {s}.u (a); alter table {s}.u replica identity full;"
       "create table {s}.w (a int); alter table {s}.w replica identity nothing;"
       "create table {s}.x (a int not null); create unique index xi on {s}.x (a);",
       "create table {s}.t (a int not null, b int); create unique index i on {s}.t (a);"
       "alter table {s}.t replica identity using index i;"
       "create table {s}.u (a int not null); create unique index ui on {s}.u (a); alter table {s}.u replica identity using index ui;"
       "create table {s}.w (a int);"
       "create table {s}.x (a int not null); create unique index xi on {s}.x (a); alter table {s}.x replica identity full;",
       "insert into {s}.t values (1, 1); insert into {s}.u values (1);",
       {},
       false,
       true},
      // A view others read, whose columns stay, is replaced in place.
      {"view_under_a_view_replaced_in_place",
       "create table {s}.t (id int, v text); create view {s}.v0 as select id, v from {s}.t where id > 1;"
       "create view {s}.v1 as select id from {s}.v0; comment on view {s}.v0 is 'kept';",
       "create table {s}.t (id int, v text); create view {s}.v0 as select id, v from {s}.t where id > 0;"
       "create view {s}.v1 as select id from {s}.v0; comment on view {s}.v0 is 'kept';",
       "insert into {s}.t values (1, 'a'), (2, 'b');",
       {"select 1 / (2 - (select count(*) from {s}.v1))::int"},
       false,
       true},
      // A routine's properties change in place; another result is named.
      {"routine_properties_set_in_place",
       "create function {s}.f(x int default 2) returns int language sql stable parallel safe cost 5"
       " set search_path = pg_catalog as 'select x';"
       "create table {s}.t (a int default {s}.f(1));"
       "create procedure {s}.p() language sql security definer as 'select 1';"
       "create function {s}.g() returns bigint language sql as 'select 1';",
       "create function {s}.f(x int default 2) returns int language sql as 'select x';"
       "create table {s}.t (a int default {s}.f(1));"
       "create procedure {s}.p() language sql as 'select 1';"
       "create function {s}.g() returns int language sql as 'select 1';",
       "insert into {s}.t values (1);",
       {},
       false,
       false,
       {},
       false,
       {},
       {"function  g() definition", "!function  f(x integer) definition", "!procedure  p() definition"}},
      // A sequence's options change in place, so the values it gave out
      // are not given again.
      {"sequence_options_set_in_place",
       "create sequence {s}.s increment 5 minvalue -10 start 4 cache 3 cycle;",
       "create sequence {s}.s; select nextval('{s}.s');",
       "",
       {},
       false,
       true},
      // Narrower bounds over the value it has reached: it goes on from the
      // new lower bound.
      {"sequence_bounds_narrowed",
       "create sequence {s}.s as integer minvalue 2 maxvalue 900;",
       "create sequence {s}.s; select nextval('{s}.s');",
       "",
       {"select nextval('{s}.s')"},
       false,
       true,
       {},
       false,
       {},
       {"!sequence  s definition", "!sequence  s value"}},
      // The old default cannot take the new type: it goes first.
      {"retype_whose_default_changes_too",
       "create table {s}.t (id int, c int default 0, d jsonb default '{}', e bigint);",
       "create table {s}.t (id int, c text default 'x', d varchar(5) default 'ab', e text default 'y');",
       "",
       {},
       false,
       true},
      // A partition divided again is made with its own partitions, on a new
      // table and on one that stays.
      {"partitions_divided_again",
       "create table {s}.p (a int, b int) partition by list (a);"
       "create table {s}.c partition of {s}.p for values in (1) partition by list (b);"
       "create table {s}.cc partition of {s}.c for values in (1);"
       "create table {s}.cd partition of {s}.c for values in (2) partition by range (a);"
       "create table {s}.cd1 partition of {s}.cd for values from (0) to (5);"
       "create table {s}.q (a int, b int) partition by list (a);"
       "create table {s}.qc partition of {s}.q for values in (1) partition by list (b);"
       "create table {s}.qcc partition of {s}.qc default;",
       "create table {s}.p (a int, b int) partition by list (a);",
       "insert into {s}.p values (2, 2);",
       {"insert into {s}.p values (1, 1)", "insert into {s}.q values (1, 9)", "insert into {s}.p values (1, 3)"},
       false,
       true},
      // A partition divided again in the source only, or otherwise on the
      // two sides, is left to the user: the script sets nothing of the
      // partitions it does not make.
      {"partition_divided_again_in_the_source_only",
       "create table {s}.p (id int, k int, c text) partition by range (k);"
       "create table {s}.p1 partition of {s}.p for values from (0) to (10) partition by list (c);"
       "create table {s}.p1a partition of {s}.p1 for values in ('a');"
       "create table {s}.p1b partition of {s}.p1 for values in ('b');"
       "comment on table {s}.p1a is 'the a rows';",
       "create table {s}.p (id int, k int, c text) partition by range (k);"
       "create table {s}.p1 partition of {s}.p for values from (0) to (10);",
       "",
       {},
       false,
       false,
       {"OWNER TO"},
       false,
       {},
       {"partition p p1 partitioning", "partition p1 p1a presence"}},
      {"partition_divided_otherwise",
       "create table {s}.p (id int, k int, c text) partition by range (k);"
       "create table {s}.p1 partition of {s}.p for values from (0) to (10) partition by list (c);"
       "create table {s}.p1a partition of {s}.p1 for values in ('a');"
       "create table {s}.p1b partition of {s}.p1 for values in ('b');",
       "create table {s}.p (id int, k int, c text) partition by range (k);"
       "create table {s}.p1 partition of {s}.p for values from (0) to (10) partition by range (id);"
       "create table {s}.p1r partition of {s}.p1 for values from (0) to (5);",
       "",
       {},
       false,
       false,
       {"OWNER TO"},
       false,
       {},
       {"partition p p1 partitioning"}},
      // A function whose body is replaced in place under what holds its
      // results: an index on it is rebuilt, a stored column computed
      // again, a check made again (which the rows may refuse).
      {"function_replaced_under_an_expression_index",
       "create function {s}.f(i int) returns int language sql immutable as 'select i * 2';"
       "create table {s}.t (id int, v int); create index ti on {s}.t ({s}.f(v));",
       "create function {s}.f(i int) returns int language sql immutable as 'select i * 3';"
       "create table {s}.t (id int, v int); create index ti on {s}.t ({s}.f(v));",
       "insert into {s}.t select g, g from generate_series(1, 50) g;",
       {"do $$ declare a int; b int; begin set local enable_seqscan = off; select count(*) into a from {s}.t where "
        "{s}.f(v) = 4; set local enable_seqscan = on; set local enable_indexscan = off; set local enable_bitmapscan "
        "= off; select count(*) into b from {s}.t where {s}.f(v) = 4; if a <> b then raise exception 'index % rows "
        "%', a, b; end if; end $$"},
       false,
       true,
       {},
       false,
       {},
       {"index t ti contents"}},
      {"function_replaced_under_an_index_of_partitions",
       "create function {s}.f(i int) returns int language sql immutable as 'select i * 2';"
       "create table {s}.pt (id int, v int) partition by range (id);"
       "create table {s}.pt1 partition of {s}.pt for values from (0) to (100); create index pti on {s}.pt ({s}.f(v));",
       "create function {s}.f(i int) returns int language sql immutable as 'select i * 3';"
       "create table {s}.pt (id int, v int) partition by range (id);"
       "create table {s}.pt1 partition of {s}.pt for values from (0) to (100); create index pti on {s}.pt ({s}.f(v));",
       "insert into {s}.pt select g, g from generate_series(1, 50) g;",
       {"do $$ declare a int; b int; begin set local enable_seqscan = off; select count(*) into a from {s}.pt where "
        "{s}.f(v) = 4; set local enable_seqscan = on; set local enable_indexscan = off; set local enable_bitmapscan "
        "= off; select count(*) into b from {s}.pt where {s}.f(v) = 4; if a <> b then raise exception 'index % "
        "rows %', a, b; end if; end $$"},
       false,
       true,
       {},
       false,
       {},
       {"index pt1 pt1_f_idx contents"}},
      {"function_replaced_under_a_stored_column",
       "create function {s}.f(i int) returns int language sql immutable as 'select i * 2';"
       "create table {s}.t (id int, v int, g int generated always as ({s}.f(v)) stored);",
       "create function {s}.f(i int) returns int language sql immutable as 'select i * 3';"
       "create table {s}.t (id int, v int, g int generated always as ({s}.f(v)) stored);",
       "insert into {s}.t (id, v) values (1, 1), (2, 0);",
       {"do $$ begin if exists (select 1 from {s}.t where g is distinct from {s}.f(v)) then raise exception "
        "'stale'; end if; end $$"},
       false,
       true,
       {},
       false,
       {},
       {"column t g generation"}},
      {"function_replaced_under_a_check_the_rows_break",
       "create function {s}.f(i int) returns boolean language sql immutable as 'select i > 0';"
       "create table {s}.t (id int, v int, constraint c check ({s}.f(v)));",
       "create function {s}.f(i int) returns boolean language sql immutable as 'select i >= 0';"
       "create table {s}.t (id int, v int, constraint c check ({s}.f(v)));",
       "insert into {s}.t (id, v) values (1, 0);",
       {"do $$ begin if exists (select 1 from {s}.t where not {s}.f(v)) then raise exception 'broken'; end if; "
        "end $$"},
       false,
       false,
       {},
       false,
       {},
       {"constraint t c rows_maybe"}},
      {"function_replaced_under_a_check_the_rows_keep",
       "create function {s}.f(i int) returns boolean language sql immutable as 'select i > 0';"
       "create table {s}.t (id int, v int, constraint c check ({s}.f(v)));",
       "create function {s}.f(i int) returns boolean language sql immutable as 'select i >= 0';"
       "create table {s}.t (id int, v int, constraint c check ({s}.f(v)));",
       "insert into {s}.t (id, v) values (1, 1);",
       {"insert into {s}.t (id, v) values (2, 0)"},
       false,
       true,
       {},
       false,
       {},
       {"constraint t c rows_maybe"}},
      dropped_tables_case(),
      {"table_replaced_by_a_view_of_its_name",
       "create table {s}.t (id int); create view {s}.v as select id from {s}.t;",
       "create table {s}.t (id int); create table {s}.v (id int);",
       "insert into {s}.v values (1);",
       {},
       false,
       true,
       {},
       false,
       {},
       {"table v v rows_lost"}},
      // Row security may hide every row from the compare's connection: the
      // rows it cannot see are said to go too.
      {"table_under_row_security_only_in_the_target",
       "create table {s}.t (id int);",
       "create table {s}.t (id int); create table {s}.secured (id int);"
       "alter table {s}.secured enable row level security;",
       "",
       {},
       false,
       true,
       {},
       false,
       {},
       {"table secured secured rows_lost"}},
      // A generated column keeps its type while the column it is computed
      // from keeps its own; one over columns that stay is retyped.
      {"generated_column_over_a_retyped_column",
       "create table {s}.g (id int, f int, gg int generated always as (f) stored);"
       "create table {s}.g2 (id int, gg int generated always as (id) stored);",
       "create table {s}.g (id int, f text, gg text generated always as (f) stored);"
       "create table {s}.g2 (id int, gg bigint generated always as (id) stored);",
       "insert into {s}.g2 (id) values (1);",
       {"insert into {s}.g2 (id) values (5000000000)"},
       false,
       false,
       {},
       false,
       {},
       {"column g f type", "column g gg type", "!column g2 gg type"}},
      // A routine whose body is parsed when made holds the columns it reads.
      {"column_used_by_an_atomic_body",
       "create table {s}.t (id int primary key, e int, c int, k int);"
       "create function {s}.fa() returns bigint language sql begin atomic select count(e) from {s}.t; end;"
       "create procedure {s}.pa() language sql begin atomic delete from {s}.t where c is null; end;",
       "create table {s}.t (id int primary key, e text, c text, k text);"
       "create function {s}.fa() returns bigint language sql begin atomic select count(e) from {s}.t; end;"
       "create procedure {s}.pa() language sql begin atomic delete from {s}.t where c is null; end;",
       "insert into {s}.t values (1, '1', '2', '3');",
       {"insert into {s}.t (id, k) values (2, 5000000000)"},
       false,
       false,
       {},
       false,
       {},
       {"column t e type", "column t c type", "!column t k type"}},
      // The parent's retype casts a child's own default as it reaches the
      // child: one the source's child lacks or holds otherwise goes first.
      {"parent_retype_over_childrens_own_defaults",
       "create table {s}.base (id int primary key, c int); create table {s}.kid2 () inherits ({s}.base);"
       "create table {s}.kid3 () inherits ({s}.base); alter table only {s}.kid3 alter column c set default 7;",
       "create table {s}.base (id int primary key, c text); create table {s}.kid2 () inherits ({s}.base);"
       "alter table only {s}.kid2 alter column c set default 'xyz';"
       "create table {s}.kid3 () inherits ({s}.base); alter table only {s}.kid3 alter column c set default 'abc';",
       "",
       {"insert into {s}.kid3 (id) values (1)", "insert into {s}.kid2 (id) values (1)"},
       false,
       true},
      // What another schema's foreign keys and views stand on, and the
      // partition keys down a tree, the server refuses to drop or retype:
      // the script leaves them, named, rather than fail.
      {"table_other_schemas_need",
       "create table {s}.t (id int primary key);",
       "create table {s}.t (id int primary key); create table {s}.gone (id int primary key, v text);"
       "create index gone_v on {s}.gone (v); create table {o}.ref (id int, gid int references {s}.gone (id));"
       "create view {o}.v2 as select * from {s}.gone;",
       "insert into {s}.gone values (1, 'a');",
       {},
       false,
       false,
       {"DROP TABLE"},
       false,
       {},
       {"table gone gone presence", "constraint gone gone_pkey presence", "index gone gone_v presence"}},
      {"table_only_another_schemas_view_needs",
       "create table {s}.t (id int primary key);",
       "create table {s}.t (id int primary key); create table {s}.gone (id int);"
       "create view {o}.v2 as select id from {s}.gone;",
       "",
       {},
       false,
       false,
       {"DROP TABLE"},
       false,
       {},
       {"table gone gone presence"}},
      {"keys_other_schemas_need",
       "create table {s}.t (id int, u int, x bigint primary key); create table {o}.ref (id int, tid int, uu int);",
       "create table {s}.t (id int primary key, u int unique, x bigint);"
       "create table {o}.ref (id int, tid int references {s}.t (id), uu int references {s}.t (u));",
       "insert into {s}.t values (1, 2, 3);",
       {},
       false,
       false,
       {},
       false,
       {},
       {"constraint t t_pkey definition", "constraint t t_u_key presence", "column t id nullability"}},
      {"key_column_another_schemas_key_needs",
       "create table {s}.t (id int); create table {o}.ref (uu int);",
       "create table {s}.t (id int, u int unique); create table {o}.ref (uu int references {s}.t (u));",
       "insert into {s}.t values (1, 2);",
       {},
       false,
       false,
       {},
       false,
       {},
       {"column t u presence", "constraint t t_u_key presence"}},
      {"primary_key_renamed_under_another_schemas_key",
       "create table {s}.t (id int, constraint t_pk primary key (id)); create table {o}.ref (tid int);",
       "create table {s}.t (id int primary key); create table {o}.ref (tid int references {s}.t (id));",
       "insert into {s}.t values (1);",
       {},
       false,
       true},
      {"unique_index_another_schemas_key_needs",
       "create table {s}.t (id int, u int); create table {o}.ref (uu int);",
       "create table {s}.t (id int, u int); create unique index tu on {s}.t (u);"
       "create table {o}.ref (uu int references {s}.t (u));",
       "",
       {},
       false,
       false,
       {},
       false,
       {},
       {"index t tu presence"}},
      // Bounds written alike on both sides, so only the key's type differs.
      {"partition_key_retyped",
       "create table {s}.pk (k varchar(10), v int) partition by range (k);"
       "create table {s}.pk1 partition of {s}.pk for values from ('a') to ('m');",
       "create table {s}.pk (k text, v bigint) partition by range (k);"
       "create table {s}.pk1 partition of {s}.pk for values from ('a') to ('m');",
       "insert into {s}.pk values ('b', 2);",
       {},
       false,
       false,
       {},
       false,
       {},
       {"column pk k type", "column pk1 k type"}},
      {"sub_partition_key_retyped",
       "create table {s}.r (id int, code varchar(5)) partition by list (id);"
       "create table {s}.r1 partition of {s}.r for values in (1) partition by list (code);"
       "create table {o}.r11 partition of {s}.r1 for values in ('x');",
       "create table {s}.r (id int, code text) partition by list (id);"
       "create table {s}.r1 partition of {s}.r for values in (1) partition by list (code);"
       "create table {o}.r11 partition of {s}.r1 for values in ('x');",
       "insert into {s}.r values (1, 'x');",
       {},
       false,
       false,
       {},
       false,
       {},
       {"column r code type", "column r1 code type"}},
      {"retypes_and_a_drop_beside_what_other_schemas_bind",
       "create table {s}.t (id int primary key, c int, k int, z int, check (c > 0)); create index ti on {s}.t (c);"
       "create table {s}.pk (k int) partition by range (k); create table {o}.ref (id int, tid int references {s}.t (id));",
       "create table {s}.t (id int primary key, c text, k text, z int, dropme int, check (length(c) > 0));"
       "create index ti on {s}.t (c text_pattern_ops); create table {s}.pk (k bigint) partition by range (k);"
       "create table {s}.gone (id int primary key);"
       "create table {o}.ref (id int, tid int references {s}.t (id), gid int references {s}.gone (id));"
       "create view {o}.v as select dropme from {s}.t; create view {o}.v2 as select * from {s}.gone;",
       "",
       {},
       false,
       false,
       {},
       false,
       {},
       {"table gone gone presence", "column pk k type", "column t dropme presence"}},
      {"partition_key_expression_retyped",
       "create table {s}.e (id int, d date) partition by range ((extract(year from d)));",
       "create table {s}.e (id int, d timestamp) partition by range ((extract(year from d)));",
       "",
       {},
       false,
       false,
       {},
       false,
       {},
       {"column e d type"}},
  };
  return cases;
}

// A foreign key onto another schema's table needs that table, with a unique
// key over the columns it refers to, on the target: where the target's
// database lacks either the server refuses the key, so it is left out and
// named. Only two databases can differ there (within one, that schema is
// the source's own).
const std::vector<DiffCase>& postgres_referred_elsewhere_cases() {
  static const std::vector<DiffCase> cases = {
      {"foreign_key_onto_another_schema_the_target_lacks_the_key_of",
       "create table {o}.items (id int primary key); create table {s}.items (id int primary key);"
       "create table {s}.orders (id int primary key, item_id int references {o}.items (id),"
       " j int references {s}.items (id));",
       "create table {o}.items (id int); create table {s}.items (id int primary key);"
       "create table {s}.orders (id int primary key, item_id int, j int);",
       "insert into {s}.items values (1); insert into {s}.orders values (1, 5, 1);",
       {},
       false,
       false,
       {},
       false,
       {},
       {"constraint orders orders_item_id_fkey presence", "!constraint orders orders_j_fkey presence"}},
      {"foreign_key_onto_another_schema_the_target_holds_another",
       "create table {o}.items (id int primary key, code int);"
       "create table {s}.orders (id int primary key, item_id int, constraint of_item foreign key (item_id)"
       " references {o}.items (id));",
       "create table {o}.items (id int, code int unique);"
       "create table {s}.orders (id int primary key, item_id int, constraint of_item foreign key (item_id)"
       " references {o}.items (code));",
       "",
       {},
       false,
       false,
       {},
       false,
       {},
       {"constraint orders of_item definition"}},
  };
  return cases;
}

const std::vector<DiffCase>& mariadb_cases() {
  static const std::vector<DiffCase> cases = {
      // A view is not made from a table: the target's table and its rows
      // stay, and the compare says so.
      {"table_that_the_source_has_as_a_view",
       "create table {s}.base (id int); create view {s}.v as select id from {s}.base;",
       "create table {s}.base (id int); create table {s}.v (id int);",
       "insert into {s}.v values (1), (2);",
       {},
       false,
       false,
       {"DROP TABLE"},
       false,
       {},
       {"!table v v rows_lost"}},
      // Views compare by the text the server writes back: made where only
      // the source has one (after the views it reads), replaced where they
      // differ, dropped where only the target has one.
      {"views_made_replaced_and_dropped",
       "create table {s}.t (a int, b int); create view {s}.v1 as select a from {s}.t;"
       "create view {s}.v0 as select a from {s}.v1; create view {s}.same as select b from {s}.t with check option;"
       "create algorithm = temptable sql security invoker view {s}.changed as select a, b from {s}.t;",
       "create table {s}.t (a int, b int); create view {s}.same as select b from {s}.t with check option;"
       "create view {s}.changed as select a from {s}.t; create view {s}.gone as select b from {s}.t;",
       "insert into {s}.t values (1, 2);",
       {"select * from {s}.v0", "select * from {s}.gone"},
       false,
       true},
      // A view replaced in place keeps the target's definer, which is named.
      {"view_replaced_under_another_definer",
       "create table {s}.t (a int); create view {s}.v as select a from {s}.t;",
       "create table {s}.t (a int); create definer = 'root'@'localhost' view {s}.v as select a, 1 as b from {s}.t;",
       "",
       {},
       false,
       false,
       {},
       false,
       {},
       {"view  v definer"}},
      // A trigger is made under the character set it was made under.
      {"trigger_made_under_another_character_set",
       "create table {s}.t (a int); set names latin1;"
       "create trigger {s}.tg before insert on {s}.t for each row set new.a = 1; set names utf8mb4;",
       "create table {s}.t (a int); create trigger {s}.tg before insert on {s}.t for each row set new.a = 1;",
       "",
       {"set @cv_latin1 = (select 1 union select 2 from information_schema.triggers where trigger_schema = '{s}'"
        " and trigger_name = 'tg' and character_set_client = 'latin1')"},
       false,
       true},
      {"auto_increment",
       "create table {s}.t (id int auto_increment primary key, v text) auto_increment = 100;",
       "create table {s}.t (id int primary key, v text);",
       "insert into {s}.t values (1, 'a');",
       {"insert into {s}.t (v) values ('x')"}},
      {"constraints",
       "create table {s}.p (id int primary key);"
       "create table {s}.c (id int primary key, p int, q int, constraint c_p foreign key (p) references {s}.p (id)"
       " on delete cascade, constraint q_pos check (q > 0), constraint pq unique (p, q));",
       "create table {s}.p (id int primary key); create table {s}.c (id int primary key, p int, q int);",
       "insert into {s}.p values (1); insert into {s}.c values (1, 1, 1);",
       {"insert into {s}.c values (2, 5, 1)", "insert into {s}.c values (3, 1, -1)", "insert into {s}.c values (4, 1, 1)"}},
{"fulltext_spatial_desc_prefix",
       "create table {s}.t (id int primary key, body text, pt point not null, a varchar(40), b int,"
       " fulltext key t_body (body), spatial key t_pt (pt), key t_ab (a(10), b desc));",
       "create table {s}.t (id int primary key, body text, pt point not null, a varchar(40), b int,"
       " key t_ab (a, b));",
       "insert into {s}.t values (1, 'hello', point(1, 1), 'x', 1);",
       {"insert into {s}.t values (2, 'w', point(2, 2), 'y', 2)"}},
      {"columns_and_defaults",
       "create table {s}.t (id int primary key, n decimal(10,2) not null default 1.5, e enum('a','b','c') default 'a',"
       " ts timestamp not null default current_timestamp on update current_timestamp, g int as (id * 2) stored);",
       "create table {s}.t (id int primary key, n decimal(8,2), e enum('a','b'), old int);",
       "insert into {s}.t (id, n) values (1, 2.5);",
       {"insert into {s}.t (id, e) values (2, 'c')", "update {s}.t set n = null"}},
      {"names_differing_in_case",
       "create table {s}.Orders (id int primary key); create table {s}.orders (id int primary key, n int);",
       "create table {s}.orders (id int primary key);",
       "insert into {s}.orders values (1);",
       {"insert into {s}.orders values (2, 3)", "insert into {s}.Orders values (1)"}},
      {"partitioned",
       "create table {s}.m (a int, b int) partition by range (a) (partition p0 values less than (10),"
       " partition p1 values less than (20));",
       "",
       "",
       {"insert into {s}.m values (50, 1)"}},
      {"column_attributes_and_order",
       "create table {s}.t (id int primary key, c varchar(10) character set utf8mb4 collate utf8mb4_bin"
       " comment 'the c', v int as (id + 1) virtual, h int invisible default 3, b int not null default 0"
       " check (b >= 0), u timestamp null default null on update current_timestamp);",
       "create table {s}.t (id int primary key, b int, c varchar(10), h int, v int as (id + 2) stored,"
       " u timestamp null default null);",
       "insert into {s}.t (id, b) values (1, 1), (2, 2);",
       {"insert into {s}.t (id, c, b) values (3, 'x', -1)", "insert into {s}.t (id, v) values (4, 1)",
        "insert into {s}.t values (5, 'a', 1)", "insert into {s}.t (id, c) values (6, 'xxxxxxxxxxxx')"}},
      {"table_options",
       "create table {s}.t (id int primary key, s varchar(20)) engine=InnoDB row_format=dynamic"
       " comment='orders' default charset=utf8mb4 collate=utf8mb4_unicode_ci;"
       "create table {s}.m (id int primary key) engine=MyISAM;"
       "create table {s}.plain (id int primary key);",
       "create table {s}.t (id int primary key, s varchar(20)) row_format=compact comment='old, it''s';"
       "create table {s}.m (id int primary key) engine=InnoDB;"
       "create table {s}.plain (id int primary key) comment='gone' row_format=compact;",
       "insert into {s}.t values (1, 'é'); insert into {s}.m values (1);",
       {"insert into {s}.t values (2, '😀')"}},
      {"checks_and_reference_rules",
       "create table {s}.p (id int primary key, k int unique);"
       "create table {s}.c (id int primary key, p int, k int, q int,"
       " constraint c_p foreign key (p) references {s}.p (id) on update cascade on delete set null,"
       " constraint c_k foreign key (k) references {s}.p (k) on delete cascade,"
       " constraint q_small check (q < 100));",
       "create table {s}.p (id int primary key, k int unique);"
       "create table {s}.c (id int primary key, p int, k int, q int,"
       " constraint c_p foreign key (p) references {s}.p (id),"
       " constraint q_small check (q < 10), constraint q_gone check (q <> 5));",
       "insert into {s}.p values (1, 1), (2, 2); insert into {s}.c values (1, 1, 1, 1);",
       {"insert into {s}.c values (2, null, null, 50)", "insert into {s}.c values (3, null, null, 5)",
        "insert into {s}.c values (4, 1, 9, 1)"}},
      {"index_comments_and_ignored",
       "create table {s}.t (id int primary key, a int, b int, c varchar(30),"
       " key i_a (a) comment 'by a', key i_b (b) ignored, unique key u_c (c(5)), key i_gone2 (a, b));",
       "create table {s}.t (id int primary key, a int, b int, c varchar(30),"
       " key i_a (a), key i_b (b), key i_gone (c), key i_gone2 (b, a));",
       "insert into {s}.t values (1, 1, 1, 'abcdefg');",
       {"insert into {s}.t values (2, 2, 2, 'qwert1')", "insert into {s}.t values (3, 3, 3, 'qwert2')"}},
      {"names_needing_backquotes",
       "create table {s}.`two words` (`the id` int primary key, `a``b` int default 1, `select` int);"
       "create table {s}.`ref``d` (id int primary key, w int, constraint `fk w` foreign key (w)"
       " references {s}.`two words` (`the id`));",
       "create table {s}.`two words` (`the id` int primary key, `select` int);",
       "insert into {s}.`two words` values (1, 1);",
       {"insert into {s}.`two words` (`the id`) values (2)", "insert into {s}.`ref``d` values (1, 7)"}},
      {"partitioned_in_place",
       "create table {s}.m (a int, b int) partition by list (a) (partition p0 values in (1, 2),"
       " partition p1 values in (3));"
       "create table {s}.h (a int not null, b int, primary key (a)) partition by hash (a) partitions 3;"
       "create table {s}.k (a int not null primary key) partition by key (a) partitions 2;"
       "create table {s}.gone (a int) ;",
       "create table {s}.m (a int, b int);"
       "create table {s}.h (a int not null, b int, primary key (a));"
       "create table {s}.k (a int not null primary key);"
       "create table {s}.gone (a int) partition by hash (a) partitions 2;",
       "insert into {s}.m values (1, 1), (3, 3); insert into {s}.h values (1, 1); insert into {s}.gone values (1);",
       {"insert into {s}.m values (4, 1)", "insert into {s}.m values (2, 1)"}},
      {"computed_on_one_side_only",
       "create table {s}.t (id int primary key, a int, total int as (a * 2) stored, other int);",
       "create table {s}.t (id int primary key, a int, other int, total int);",
       "insert into {s}.t values (1, 1, 5, 7);",
       {"insert into {s}.t (id, a, total) values (2, 1, 9)"}},
      {"primary_keys_changed_and_dropped",
       "create table {s}.t (a int not null, b int not null, v int, primary key (a, b));"
       "create table {s}.u (id int not null, v int);",
       "create table {s}.t (a int not null, b int not null, v int, primary key (a));"
       "create table {s}.u (id int not null auto_increment primary key, v int);",
       "insert into {s}.t values (1, 1, 1); insert into {s}.u (v) values (1);",
       {"insert into {s}.t values (1, 2, 2)", "insert into {s}.u values (1, 2)", "insert into {s}.u (v) values (3)"}},
      {"texts_needing_quotes",
       "create table {s}.t (id int primary key, a varchar(20) default 'it''s, (odd)' comment 'a \\\\ b ''c'' d',"
       " b enum('x,y','z''') default 'z''') comment 'the ''t'' table';",
       "create table {s}.t (id int primary key, a varchar(20), b varchar(5));",
       "insert into {s}.t (id) values (1);",
       {"insert into {s}.t (id) values (2)", "insert into {s}.t (id, b) values (3, 'q')"}},
      {"keyed_columns_widened",
       "create table {s}.p (id bigint primary key);"
       "create table {s}.c (id int primary key, p bigint, constraint c_p foreign key (p) references {s}.p (id));",
       "create table {s}.p (id int primary key);"
       "create table {s}.c (id int primary key, p int, constraint c_p foreign key (p) references {s}.p (id));"
       "create table {s}.gone (id int, p int, constraint gone_p foreign key (p) references {s}.p (id));",
       "insert into {s}.p values (1); insert into {s}.c values (1, 1);",
       {"insert into {s}.p values (5000000000)"}},
      // Found by seed 11: a key added where the source has it before the
      // index the server made for a foreign key lands behind that index.
      {"key_added_before_a_foreign_key_index",
       "create table {s}.p (id int primary key);"
       "create table {s}.c (id int primary key, v int, r int, key c_v (v),"
       " constraint c_r foreign key (r) references {s}.p (id));",
       "create table {s}.p (id int primary key);"
       "create table {s}.c (id int primary key, v int, r int, constraint c_r foreign key (r) references {s}.p (id));",
       "insert into {s}.p values (1); insert into {s}.c values (1, 1, 1);",
       {"insert into {s}.c values (2, 2, 1)"}},
      // Found by seed 125: a NOT NULL column added to rows takes its
      // implicit default, which a check added with it refuses.
      {"check_over_a_column_added_to_rows",
       "create table {s}.t (id int primary key, c bigint not null, constraint c_ok check (c >= 1));",
       "create table {s}.t (id int primary key);",
       "insert into {s}.t values (1);",
       {}},
      {"every_column_replaced",
       "create table {s}.t (nid int primary key, w text);",
       "create table {s}.t (id int primary key, v int);",
       "insert into {s}.t values (1, 1);",
       {"insert into {s}.t values (2, 'x')"}},
      {"triggers_routines_and_events",
       "create table {s}.t (id int primary key, v int);"
       "create trigger {s}.t_v before insert on {s}.t for each row set new.v = 42;"
       "create procedure {s}.p() select 1;"
       "create function {s}.f(x int) returns int deterministic return x * 2;"
       "create event {s}.e on schedule every 1 day starts '2030-01-01 00:00:00' do delete from {s}.t where v < 0;",
       "create table {s}.t (id int primary key, v int);"
       "create function {s}.f(x int) returns int deterministic return x * 3;"
       "create procedure {s}.gone() select 2;",
       "insert into {s}.t values (1, 1);",
       {"insert into {s}.t values (2, 1)"}},
      // A trigger written without its database, as one made in it is.
      {"trigger_written_without_its_database",
       "create table {s}.t (id int primary key, v int); use {s};"
       "create trigger t_v before insert on t for each row set new.v = 42;"
       "create trigger t_w before update on `t` for each row set new.v = new.v + 1;",
       "create table {s}.t (id int primary key, v int); use {s};"
       "create trigger t_w before update on t for each row set new.v = new.v + 2;",
       "insert into {s}.t values (1, 1);",
       {"insert into {s}.t values (2, 1)"},
       false,
       true},
      // Found by seeds 4 and 9: a numeric table option only the target has
      // was reset with a DEFAULT the server refuses.
      {"table_options_only_the_target_has",
       "create table {s}.t (id int primary key) stats_persistent=0 pack_keys=1;"
       "create table {s}.u (id int primary key);",
       "create table {s}.t (id int primary key) stats_auto_recalc=0 stats_sample_pages=10 checksum=1;"
       "create table {s}.u (id int primary key) avg_row_length=100 max_rows=1000 min_rows=10 stats_persistent=1;",
       "insert into {s}.t values (1); insert into {s}.u values (1);",
       {}},
      {"on_update_and_invisible_columns",
       "create table {s}.t (id int primary key, a datetime not null default '2020-01-02 03:04:05' on update"
       " current_timestamp, b timestamp(3) null on update current_timestamp(3), h int invisible default 4,"
       " g int null invisible);",
       "create table {s}.t (id int primary key, a datetime not null default '2020-01-02 03:04:05',"
       " b timestamp(3) null, h int default 4, g int null);",
       "insert into {s}.t (id) values (1);",
       {"insert into {s}.t values (2, '2021-01-01 00:00:00', null)", "insert into {s}.t (id, h) values (3, 1)"}},
      {"not_null_over_nulls",
       "create table {s}.t (id int primary key, v int not null);",
       "create table {s}.t (id int primary key, v int);",
       "insert into {s}.t values (1, null);",
       {},
       true},
      {"auto_increment_in_place",
       "create table {s}.t (id int not null auto_increment, v text, primary key (id)) auto_increment = 500;"
       "create table {s}.u (id bigint not null, w int, primary key (id));",
       "create table {s}.t (v text, id int not null);"
       "create table {s}.u (id bigint not null auto_increment, w int, primary key (id));",
       "insert into {s}.t values ('a', 7); insert into {s}.u (w) values (1);",
       {"insert into {s}.t (v) values ('x')", "insert into {s}.u (w) values (2)"}},
      // Text whose every value reads as a date or time becomes one.
      {"text_retyped_to_dates_it_holds",
       "create table {s}.t (id int primary key, d date, e datetime, w int comment 'n');",
       "create table {s}.t (id int primary key, d varchar(20), e varchar(30), w int);",
       "insert into {s}.t values (1, '2020-01-02', '2020-01-02 03:04:05', 1), (2, null, null, 2);",
       {},
       false,
       true},
      dropped_tables_case(),
      // Keys both sides have alike, listed in another order.
      {"keys_listed_in_another_order",
       "create table {s}.t (id int primary key, a int, b int, key ka (a), key kb (b));",
       "create table {s}.t (id int primary key, a int, b int, key kb (b), key ka (a));",
       "insert into {s}.t values (1, 1, 1);",
       {},
       false,
       false,
       {},
       false,
       {},
       {"index t ka order", "index t kb order"}},
  };
  return cases;
}

// A foreign data wrapper without handler and a server on it, made once
// per database (both sides of a pair may share one). Their names are the
// process's own when a pair is set up (see own_servers).
const std::string kForeignServer =
    "do $$ begin if not exists (select 1 from pg_foreign_data_wrapper where fdwname = 'cvsd_fdw') then "
    "create foreign data wrapper cvsd_fdw; end if; end $$;"
    "create server if not exists cvsd_srv foreign data wrapper cvsd_fdw;";

// The wrapper's and servers' names made this process's own: they live in
// the database beside the schemas, where tests running side by side meet.
std::string own_servers(std::string text) {
  for (const char* name : {"cvsd_fdw", "cvsd_srv", "cvsd_far"}) {
    const std::string own = fmt::format("{}_{}", name, ::getpid());
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + own.size())) {
      text.replace(at, std::string_view(name).size(), own);
    }
  }
  return text;
}

// Seeded pairs of schemas: a source drawn from a menu of features and a
// target made from it by changes of every kind (a part missing, another
// of its own, a type, nullability, default, collation, check, key, index,
// trigger, routine, type, view or comment otherwise), with a row in each
// target table. `{s}` stands for the side's schema or database.
class PairMaker {
 public:
  explicit PairMaker(std::uint64_t seed) : rng_(seed) {}

  bool chance(int percent) { return static_cast<int>(rng_() % 100) < percent; }
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
  int number(int low, int high) { return low + static_cast<int>(rng_() % static_cast<std::uint64_t>(high - low + 1)); }

 private:
  std::mt19937_64 rng_;
};

struct GenColumn {
  std::string name;
  std::size_t type = 0;
  bool nullable = true;
  std::string default_value;  // "" for none
  bool collate = false;
  int check = 0;              // 0 for none, else one more than the lower bound
  bool unique = false;
  std::string comment;
  // Drawn from the second stream (see widen_pair).
  std::string storage;      // PostgreSQL: SET STORAGE …, "" for the type's own
  int statistics = 0;       // PostgreSQL: SET STATISTICS …, 0 for the default
  bool on_update = false;   // MariaDB: ON UPDATE CURRENT_TIMESTAMP
  bool invisible = false;   // MariaDB: INVISIBLE
  // Drawn from the third stream (see widen_pg_kinds).
  bool ci = false;          // PostgreSQL: COLLATE {s}.ci
  std::string compression;  // PostgreSQL: SET COMPRESSION …, "" for the default
};

struct GenTable {
  std::string name;
  bool identity = false;
  std::vector<GenColumn> columns;
  bool references_first = false;
  bool index = false;
  bool index_desc = false;
  bool index_partial = false;   // a WHERE on the index
  bool index_include = false;   // PostgreSQL: INCLUDE (id)
  std::string ref_action;       // what follows the foreign key: actions, DEFERRABLE
  int fillfactor = 0;           // PostgreSQL: WITH (fillfactor=…), 0 for none
  std::string comment;
  // Drawn from the second stream (see widen_pair).
  bool identity_always = false;  // PostgreSQL: GENERATED ALWAYS
  std::string identity_options;  // PostgreSQL: the identity's sequence options
  std::string options;           // MariaDB: table options (STATS_PERSISTENT=… and the like)
  // Drawn from the third stream (see widen_pg_kinds).
  bool ref_match_full = false;   // PostgreSQL: MATCH FULL
  bool ref_set_columns = false;  // PostgreSQL: ON DELETE SET NULL (r)
  bool clustered = false;        // PostgreSQL: CLUSTER ON its primary key
  int v_distinct = 0;            // PostgreSQL: v's n_distinct, 0 for none
  // MariaDB, drawn from its own stream (see widen_maria).
  bool reference_key = false;    // a key of its own over r, which the foreign key then stands on
};

struct GenSchema {
  std::vector<std::string> labels;  // the enum's, empty for none
  int domain = 0;                   // the domain's lower bound, 0 for none
  int twice = 0;                    // the function's factor, 0 for none
  int trigger = 0;                  // the trigger's value, 0 for none
  bool trigger_on = false;
  int sequence = 0;                 // the sequence's step, 0 for none
  bool view = false;
  bool view_wide = false;
  int routine = 0;                  // MariaDB: the procedure's and function's number
  int event = 0;                    // MariaDB: the event's interval in days
  std::string trigger_state;        // PostgreSQL: "disable", "enable replica", "enable always" or ""
  // Comments on objects other than tables and columns, by the object's
  // kind: function, type, domain, sequence, index, constraint, trigger,
  // view; MariaDB: procedure, function, event.
  std::map<std::string, std::string> notes;
  std::vector<GenTable> tables;
  // Drawn from the second stream (see widen_pair).
  std::string sequence_owner;  // PostgreSQL: the column that owns the sequence ("t0.v"), "" for none
  std::string view_note;       // PostgreSQL: the comment on the view's column id
  bool twice_bigint = false;   // PostgreSQL: twice takes bigint instead of int
  // PostgreSQL, drawn from the third stream (see widen_pg_kinds).
  std::string collation;        // the ICU locale of {s}.ci, "" for none
  std::string view_options;     // v0's options ("security_barrier=true"), "" for none
  int partition_default = -1;   // pm1's own default for b, 0 for its parent's, -1 for no table pm
  int aggregate = 0;            // the initial value of aggregate total plus one, 0 for none
  bool aggregate_note = false;
  bool op = false;              // the operator =~=
  bool op_commutes = false;
  std::string text_search;      // the configuration's copy source, "" for none
  bool text_search_email = true;  // whether it maps email addresses
  // PostgreSQL, drawn from the fourth stream (see widen_pg_uses).
  int conversion = 0;           // an index into the conversions' menu plus one, 0 for none
  bool foreign = false;         // the foreign table ft
  bool foreign_extra = false;   // ft's column w
  bool foreign_option = false;  // ft's v names its remote column
  std::string foreign_options;  // ft's own options, "" for none
  std::string foreign_note;     // the comment on ft, "" for none
  bool uses_view = false;       // the view vu over t0, using the aggregate, the operator and a collated column
  // PostgreSQL, drawn from the fifth stream (see widen_pg_more).
  int pm_text = 0;               // pm's text column c: 0 for none, 1 of the default collation, 2 of "C"
  bool foreign_view = false;     // the view vf over ft
  int generated = 0;             // t0's column g computed as v times this, 0 for none
  std::string generated_text;    // t0's column gt computed from v, of this collation ("default" for its type's), "" for none
  std::string policy_roles;      // the roles of t0's policy p0, "" for none
  int policy_bound = 0;
  // MariaDB, drawn from its own stream (see widen_maria).
  std::vector<std::string> chain;  // views each over the one before (the first over t0), by name
  bool chain_k = false;            // the first view's column k, which the others carry on
  bool routine_bin = false;        // the function f1, made under utf8mb4_bin
  bool trigger_bare = false;       // the trigger written from its database, its names bare
  // MariaDB, drawn from a stream of its own (see widen_maria_partitions):
  // the table mp (id, k), its key, k's nullability and its partitioning,
  // and the k of the target's row (-1 for NULL).
  struct MariaPartitioned {
    bool present = false;
    bool keyed = false;     // PRIMARY KEY (id, k), k NOT NULL
    int kind = 0;           // 0 none, 1 HASH, 2 LIST, 3 RANGE
    std::vector<std::vector<int>> lists;  // LIST: each partition's values, -1 for NULL; RANGE: one bound each, 0 for MAXVALUE
    int row = 0;
  } mp;
  // MariaDB, drawn from a stream of its own (see widen_maria_tied): the
  // table mo's engine and options, and the table mt (id, s, e, f, a, fa)
  // with a period, a key without overlaps, stored columns computed into
  // JSON and bytes and an unnamed foreign key to mtp, and the target's row.
  struct MariaTied {
    bool present = false;
    std::string engine;     // mo's ENGINE=… and options
    int period = 0;         // 0 none, 1 over (s, e), 2 over (s, f)
    bool overlaps = false;  // unique (id, p without overlaps)
    std::string json;       // j's expression, "" for none
    int bytes = 0;          // b varbinary(N) computed as a, 0 for none
    std::string
        foreign;      // the foreign key's column and action ("fa on delete cascade"), "" for none
    std::string row;  // the target's row of mt
  } mt;
  // PostgreSQL, drawn from the sixth stream (see widen_pg_owners).
  std::string replica;           // t0's replica identity: "full", "nothing", "index" (t0_ri), "" for the default
  bool replica_include = false;  // t0_ri includes v
  bool pm_divided = false;       // pm's partition pm2, divided again by b into pm2a
  bool pm_divided_more = false;  // and pm2b, its default partition
  int retyped = 0;               // t0's column rt: 0 for none, 1 integer default 0, 2 text default '5', 3 jsonb
  std::string owner;             // the role that owns t0 and the sequence, "" for the user's own
  // PostgreSQL, drawn from the seventh stream (see widen_pg_types).
  bool pair = false;       // composite type pair of domain pos, and domain pairs over pair
  int short_code = 0;      // domain code as varchar(N) default 'abc' (0 for none), and te (no rows)
  bool te_code = false;    // te's column c of code
  int ticket = 0;          // domain ticket as int check (value < N) (0 for none), sequence tickets
  bool t0_ticket = false;  // t0's column tk of ticket, drawing from tickets
  // PostgreSQL, drawn from the eighth stream (see widen_pg_numbering).
  int tn_id = 0;           // tn's id: 0 for no table tn, else an index into tn_ids() plus one
  int nq = 0;              // the sequence nq's options, an index into nq_options() plus one, 0 for none
  std::string nq_owner;    // the column that owns nq ("tn.id", "tn.k"), "" for none
  int tn_stamp = -1;       // tn's column ts as timestamp(N) with a default of six digits, -1 for none
  int inherit = 0;         // 0 none, 1 tp (id, a) with tc (b) inheriting it, 2 tp with z too
  bool tc_own_a = false;   // tc declares a of its own as well
  int tn_bounds = 0;       // tn's identity bounds, an index into tn_bounds() plus one, 0 for the type's
  int tn_rows = 1;         // the rows tn holds on the target, numbered by its id
  // PostgreSQL, drawn from the ninth stream (see widen_pg_lineage).
  int pm_not_null = 0;       // pm's b NOT NULL: 0 none, 1 pm1's own, 2 pm2's own (pm2a inherits it), 3 pm's
  int tp_a = 0;              // tp's a: 0 plain, 1 with default 'p', 2 NOT NULL
  bool tc_a_default = false;  // tc's a has a default of its own, 'c'
  bool tc_elsewhere = false;  // tc lives in the other schema {o}
};

// How tn's id numbers itself, and the sequence nq it may draw from, rising
// or falling, within bounds of their own.
const std::vector<std::string>& tn_ids() {
  static const std::vector<std::string> ids = {
      "id int", "id serial", "id int generated by default as identity",
      "id int generated always as identity", "id int not null default nextval('{s}.nq')"};
  return ids;
}

// Bounds of tn's id where it is an identity, some below what the target's
// rows hold, rising and falling.
const std::vector<std::string>& tn_bounds() {
  static const std::vector<std::string> bounds = {
      " (maxvalue 5)", " (maxvalue 100)", " (increment by -1 minvalue -10 maxvalue -1 start with -1)",
      " (increment by -1 minvalue -100 maxvalue -1 start with -1 cycle)"};
  return bounds;
}

const std::vector<std::string>& nq_options() {
  static const std::vector<std::string> options = {
      "", " minvalue 5", " maxvalue 500", " minvalue 3 maxvalue 90 start 7", " as integer",
      " increment -1", " increment -1 maxvalue -3", " increment -1 minvalue -400 cycle"};
  return options;
}

struct GenType {
  std::string pg;
  std::string maria;
  std::string default_value;
  bool text = false;
  bool number = false;
  bool needs_enum = false;
  bool needs_domain = false;
};

const std::vector<GenType>& gen_types() {
  static const std::vector<GenType> types = {
      {"integer", "int", "7", false, true},
      {"bigint", "bigint", "70", false, true},
      {"text", "text", "'x'", true},
      {"character varying(20)", "varchar(20)", "'y'", true},
      {"numeric(10,2)", "decimal(10,2)", "1.5", false, true},
      {"numeric(12,3)", "decimal(12,3)", "2.5", false, true},
      {"boolean", "tinyint(1)", "true"},
      {"date", "date", "'2020-01-02'"},
      {"timestamp with time zone", "datetime", "'2020-01-02 03:04:05'"},
      {"jsonb", "json", ""},
      {"uuid", "char(36)", ""},
      {"text[]", "enum('a','b','c')", "'{}'"},
      {"{s}.mood", "set('p','q')", "'ok'", false, false, true},
      {"{s}.posint", "smallint", "5", false, true, false, true},
  };
  return types;
}

GenSchema random_schema(PairMaker& r, bool maria) {
  GenSchema g;
  if (!maria && r.chance(60)) g.labels = {"sad", "ok", "happy"};
  if (!maria && r.chance(50)) g.domain = r.number(0, 2);
  if (!maria && r.chance(50)) g.twice = r.number(2, 3);
  g.trigger = r.chance(60) ? r.number(40, 43) : 0;
  if (!maria && r.chance(50)) g.sequence = r.number(1, 3);
  if (maria && r.chance(60)) g.routine = r.number(1, 3);
  if (maria && r.chance(40)) g.event = r.number(1, 3);
  const std::size_t tables = 1 + r.pick(3);
  for (std::size_t t = 0; t < tables; ++t) {
    GenTable table;
    table.name = fmt::format("t{}", t);
    table.identity = r.chance(30);
    table.columns.push_back({"v", 0, true, r.chance(30) ? "3" : ""});
    const std::size_t columns = 1 + r.pick(4);
    for (std::size_t c = 0; c < columns; ++c) {
      GenColumn col;
      col.name = fmt::format("c{}", c);
      col.type = r.pick(gen_types().size());
      const GenType& type = gen_types()[col.type];
      if ((type.needs_enum && g.labels.empty() && !maria) || (type.needs_domain && g.domain == 0 && !maria)) col.type = 2;
      const GenType& chosen = gen_types()[col.type];
      col.nullable = r.chance(70);
      if (!chosen.default_value.empty() && r.chance(50)) col.default_value = chosen.default_value;
      if (!col.nullable && col.default_value.empty() && chosen.default_value.empty()) col.nullable = true;
      col.collate = chosen.text && r.chance(40);
      if (chosen.number && r.chance(30)) col.check = r.number(1, 2);
      col.unique = (col.type == 0 || col.type == 3) && r.chance(20);
      if (r.chance(20)) col.comment = fmt::format("the {}", col.name);
      table.columns.push_back(col);
    }
    table.references_first = t > 0 && r.chance(50);
    table.index = r.chance(40);
    table.index_desc = r.chance(50);
    if (r.chance(25)) table.comment = fmt::format("table {}", t);
    g.tables.push_back(std::move(table));
  }
  g.view = r.chance(40);
  g.view_wide = r.chance(50);
  // Drawn last so the parts above stay as earlier seeds made them.
  static const std::vector<std::string> kStates = {"disable", "enable replica", "enable always"};
  if (!maria && r.chance(30)) g.trigger_state = kStates[r.pick(kStates.size())];
  static const std::vector<std::string> kPgNoted = {"function", "type", "domain", "sequence", "index", "constraint",
                                                    "trigger", "view"};
  static const std::vector<std::string> kMariaNoted = {"procedure", "function", "event"};
  for (const std::string& kind : maria ? kMariaNoted : kPgNoted) {
    if (r.chance(30)) g.notes[kind] = kind + " note";
  }
  static const std::vector<std::string> kActions = {" on delete cascade", " on delete set null on update cascade",
                                                    " on update restrict", " deferrable initially deferred"};
  for (GenTable& t : g.tables) {
    if (t.references_first && r.chance(40)) t.ref_action = kActions[r.pick(kActions.size() - (maria ? 1 : 0))];
    t.index_partial = r.chance(25);
    t.index_include = !maria && r.chance(25);
    if (!maria && r.chance(20)) t.fillfactor = r.number(7, 9) * 10;
  }
  return g;
}

// The target: the source with changes of every kind.
GenSchema changed_schema(PairMaker& r, GenSchema g, bool maria) {
  const auto maybe = [&](int percent) { return r.chance(percent); };
  if (!g.labels.empty() && maybe(30)) g.labels.pop_back();
  if (g.domain != 0 && maybe(25)) g.domain = g.domain == 1 ? 2 : 1;
  if (g.twice != 0 && maybe(25)) g.twice = 0;
  if (g.twice != 0 && maybe(25)) g.twice += 1;
  if (g.trigger != 0 && maybe(30)) g.trigger = maybe(50) ? 0 : g.trigger + 1;
  if (g.sequence != 0 && maybe(30)) g.sequence = maybe(50) ? 0 : g.sequence + 1;
  if (g.routine != 0 && maybe(40)) g.routine = maybe(50) ? 0 : g.routine + 1;
  if (g.event != 0 && maybe(40)) g.event = maybe(50) ? 0 : g.event + 1;
  if (g.view && maybe(30)) g.view = false;
  if (g.view && maybe(30)) g.view_wide = !g.view_wide;
  if (g.trigger != 0 && maybe(30)) g.trigger_state = g.trigger_state.empty() ? "disable" : "";
  for (auto& [kind, text] : g.notes) {
    if (maybe(30)) text = text.empty() ? "" : "other " + text;
  }
  for (const std::string kind : {"function", "trigger", "event"}) {
    if (!g.notes.contains(kind) && maybe(10)) g.notes[kind] = "only target";
  }
  for (GenTable& t : g.tables) {
    if (maybe(15)) t.ref_action = t.ref_action.empty() ? " on delete cascade" : "";
    if (maybe(15)) t.index_partial = !t.index_partial;
    if (!maria && maybe(15)) t.index_include = !t.index_include;
    if (!maria && maybe(15)) t.fillfactor = t.fillfactor == 0 ? 50 : 0;
    if (maybe(10)) t.comment = t.comment.empty() ? "other" : "";
    if (maybe(20)) t.index = !t.index;
    if (maybe(20)) t.references_first = false;
    if (maria && maybe(8)) {
      // Every column but the key replaced.
      for (std::size_t i = 1; i < t.columns.size(); ++i) t.columns[i].name = "old" + t.columns[i].name;
    }
    for (std::size_t i = 1; i < t.columns.size(); ++i) {
      GenColumn& c = t.columns[i];
      if (maybe(10)) c.nullable = !c.nullable;
      if (maybe(10)) c.default_value = c.default_value.empty() ? gen_types()[c.type].default_value : "";
      if (gen_types()[c.type].text && maybe(15)) c.collate = !c.collate;
      if (gen_types()[c.type].number && maybe(15)) c.check = c.check == 0 ? 1 : 0;
      if (maybe(10)) c.unique = false;
      if (maybe(10)) c.comment = c.comment.empty() ? "other" : "";
      // Types that convert either way with the target's row.
      static const std::vector<std::pair<std::size_t, std::size_t>> widen = {{0, 1}, {1, 0}, {2, 3}, {3, 2}, {4, 5}, {5, 4}};
      for (const auto& [from, to] : widen) {
        if (c.type == from && maybe(15)) {
          c.type = to;
          break;
        }
      }
      if (!c.nullable && c.default_value.empty() && gen_types()[c.type].default_value.empty()) c.nullable = true;
    }
    if (t.columns.size() > 2 && maybe(20)) t.columns.erase(t.columns.begin() + 2);
    if (maybe(20)) t.columns.push_back({"extra", 0, true, "1"});
  }
  if (g.tables.size() > 1 && maybe(20)) g.tables.pop_back();
  if (maybe(15)) g.tables.push_back(GenTable{"only_target", false, {{"v", 0}}});
  return g;
}

// Properties past the first generator's, drawn from a stream of their
// own so every earlier seed opens as it did: the source's first, then the
// target takes them by name and changes some.
void widen_pair(PairMaker& r, GenSchema& source, GenSchema& target, bool maria) {
  static const std::vector<std::string> kIdentity = {
      "start with 100 increment by 5", "start with 100 increment by 5 minvalue 50 maxvalue 100000 cycle",
      "increment by -1 start with -1", "minvalue 0 start with 0 cache 10", "maxvalue 1000 cycle"};
  static const std::vector<std::string> kStorage = {"external", "main", "plain", "extended"};
  static const std::vector<std::string> kOptions = {
      "stats_persistent=0", "stats_persistent=1 stats_auto_recalc=0", "stats_sample_pages=10", "pack_keys=1",
      "checksum=1", "max_rows=1000 min_rows=10", "avg_row_length=100", "stats_auto_recalc=1 pack_keys=0"};
  const auto stored = [](const GenColumn& c) {
    const GenType& t = gen_types()[c.type];
    return t.text || t.pg == "jsonb" || t.pg.starts_with("numeric") || t.pg == "text[]";
  };
  // MariaDB takes an invisible column only with a default it writes.
  const auto may_hide = [](const GenColumn& c) {
    const std::string& type = gen_types()[c.type].maria;
    return c.nullable || (!c.default_value.empty() && type != "text" && type != "json");
  };
  const auto draw_column = [&](GenColumn& c) {
    if (maria) {
      c.on_update = gen_types()[c.type].maria == "datetime" && r.chance(50);
      c.invisible = may_hide(c) && r.chance(15);
    } else {
      if (stored(c) && r.chance(25)) c.storage = kStorage[r.pick(kStorage.size())];
      if (r.chance(20)) c.statistics = r.number(1, 5) * 100;
    }
  };
  const auto draw_table = [&](GenTable& t) {
    if (maria) {
      if (r.chance(35)) t.options = kOptions[r.pick(kOptions.size())];
    } else if (t.identity) {
      t.identity_always = r.chance(40);
      if (r.chance(50)) t.identity_options = kIdentity[r.pick(kIdentity.size())];
    }
    for (GenColumn& c : t.columns) draw_column(c);
  };
  for (GenTable& t : source.tables) draw_table(t);
  if (!maria && source.sequence != 0 && r.chance(40)) source.sequence_owner = r.chance(50) ? "t0.v" : "t0.id";
  if (!maria && source.view && r.chance(40)) source.view_note = "the id";

  for (GenTable& t : target.tables) {
    const auto twin = std::find_if(source.tables.begin(), source.tables.end(),
                                   [&](const GenTable& s) { return s.name == t.name; });
    if (twin == source.tables.end()) {
      draw_table(t);
      continue;
    }
    t.identity_always = twin->identity_always;
    t.identity_options = twin->identity_options;
    t.options = twin->options;
    for (GenColumn& c : t.columns) {
      const auto same = std::find_if(twin->columns.begin(), twin->columns.end(),
                                     [&](const GenColumn& s) { return s.name == c.name; });
      if (same == twin->columns.end() || same->type != c.type) {
        draw_column(c);
        continue;
      }
      c.storage = same->storage;
      c.statistics = same->statistics;
      c.on_update = same->on_update;
      c.invisible = same->invisible && may_hide(c);
      if (maria) {
        if (gen_types()[c.type].maria == "datetime" && r.chance(20)) c.on_update = !c.on_update;
        if (may_hide(c) && r.chance(10)) c.invisible = !c.invisible;
      } else {
        if (stored(c) && r.chance(20)) c.storage = kStorage[r.pick(kStorage.size())];
        if (r.chance(15)) c.statistics = c.statistics == 0 ? 1000 : 0;
      }
    }
    if (maria && r.chance(25)) t.options = t.options.empty() ? kOptions[r.pick(kOptions.size())] : "";
    if (!maria && t.identity && r.chance(25)) t.identity_always = !t.identity_always;
    if (!maria && t.identity && r.chance(30)) {
      t.identity_options = t.identity_options.empty() ? kIdentity[r.pick(kIdentity.size())] : "";
    }
  }
  if (!maria && target.sequence != 0) {
    target.sequence_owner = source.sequence_owner;
    if (r.chance(30)) target.sequence_owner = target.sequence_owner.empty() ? "t0.v" : "";
  }
  if (!maria && target.view) {
    target.view_note = source.view_note;
    if (r.chance(30)) target.view_note = target.view_note.empty() ? "other id" : "";
  }
  // A function the target holds with another argument type: dropped there
  // and made from the source's, its comment with it.
  if (!maria && target.twice != 0 && r.chance(15)) target.twice_bigint = true;
}

// MariaDB kinds past the second stream's, drawn from one of their own so
// every earlier seed opens as it did: a chain of views over views whose
// names do not sort as they read each other, a function made under a
// collation of its own, and a key of its own under a table's foreign key
// (so a key made beside it stands in its way). The source's first, then
// the target's from it, changed.
void widen_maria(PairMaker& r, GenSchema& source, GenSchema& target) {
  static const std::vector<std::string> kNames = {"w2", "w0", "w1", "w3"};
  if (!source.tables.empty() && r.chance(50)) {
    const std::size_t first = r.pick(kNames.size());
    const std::size_t length = 1 + r.pick(3);
    for (std::size_t i = 0; i < length; ++i) source.chain.push_back(kNames[(first + i) % kNames.size()]);
    source.chain_k = r.chance(50);
  }
  source.routine_bin = r.chance(25);
  for (GenTable& t : source.tables) t.reference_key = t.references_first && r.chance(50);
  target.chain = source.chain;
  target.chain_k = source.chain_k;
  if (!target.chain.empty() && r.chance(30)) target.chain.pop_back();
  if (!target.chain.empty() && r.chance(30)) target.chain_k = !target.chain_k;
  if (target.tables.empty()) target.chain.clear();
  target.routine_bin = r.chance(30) ? !source.routine_bin : source.routine_bin;
  for (GenTable& t : target.tables) {
    const auto twin = std::find_if(source.tables.begin(), source.tables.end(),
                                   [&](const GenTable& s) { return s.name == t.name; });
    t.reference_key = t.references_first && twin != source.tables.end() && twin->reference_key;
  }
  source.trigger_bare = target.trigger_bare = r.chance(50);
}

// A MariaDB table whose partitioning changes beside its key and the
// nullability of the column it is partitioned by, drawn from a stream of
// its own so every earlier seed opens as it did: HASH, LIST (a partition
// may list NULL) or RANGE (the last may take MAXVALUE), or none; the
// target's row may find no partition in the source's partitioning.
void widen_maria_partitions(PairMaker& r, GenSchema& source, GenSchema& target) {
  const auto draw = [&](GenSchema::MariaPartitioned& m) {
    m.present = true;
    m.kind = static_cast<int>(r.pick(4));
    m.keyed = r.chance(50);
    m.lists.clear();
    const std::size_t parts = 1 + r.pick(3);
    int bound = 0;
    for (std::size_t i = 0; i < parts && m.kind >= 2; ++i) {
      if (m.kind == 3) {
        bound += r.number(3, 8);
        m.lists.push_back({i + 1 == parts && r.chance(30) ? 0 : bound});
        continue;
      }
      std::vector<int> values;
      for (int n = 1 + static_cast<int>(r.pick(3)); n > 0; --n) {
        const int v = r.number(1, 12);
        bool taken = std::find(values.begin(), values.end(), v) != values.end();
        for (const auto& l : m.lists) taken = taken || std::find(l.begin(), l.end(), v) != l.end();
        if (!taken) values.push_back(v);
      }
      if (values.empty()) values.push_back(20 + static_cast<int>(i));
      m.lists.push_back(std::move(values));
    }
    if (m.kind == 2 && r.chance(40)) m.lists.front().push_back(-1);
  };
  if (!r.chance(40)) return;
  draw(source.mp);
  if (r.chance(80)) {
    draw(target.mp);
  } else {
    target.mp = source.mp;
  }
  // The row: one the source's partitions take, or any.
  target.mp.row = r.number(1, 14);
  if (!target.mp.keyed && r.chance(20)) target.mp.row = -1;
  // The target's own partitioning must take its row.
  if (target.mp.kind == 2) {
    bool held = false;
    for (const auto& l : target.mp.lists) held = held || std::find(l.begin(), l.end(), target.mp.row) != l.end();
    if (!held) target.mp.lists.back().push_back(target.mp.row);
  } else if (target.mp.kind == 3 && target.mp.lists.back().front() != 0 &&
             target.mp.row >= target.mp.lists.back().front()) {
    target.mp.lists.back().front() = 0;
  }
}

// MariaDB parts tied to others, drawn from a stream of their own so every
// earlier seed opens as it did: an engine with the options it writes of
// its own, a period and its keys, stored columns the rows may not give a
// value for, and an unnamed foreign key's index.
void widen_maria_tied(PairMaker& r, GenSchema& source, GenSchema& target) {
  static const std::vector<std::string> kEngines = {"engine=InnoDB",
                                                    "engine=InnoDB row_format=dynamic comment='x'",
                                                    "engine=Aria", "engine=MyISAM comment='y'"};
  static const std::vector<std::string> kJson = {"json_object('a', a)", "json_array(a, id)", "a"};
  static const std::vector<std::string> kForeign = {"fa", "fa on delete cascade", "f2"};
  if (!r.chance(50)) return;
  const auto draw = [&](GenSchema::MariaTied& m) {
    m.present = true;
    m.engine = kEngines[r.pick(kEngines.size())];
    m.period = static_cast<int>(r.pick(3));
    m.overlaps = m.period != 0 && r.chance(50);
    m.json = r.chance(50) ? kJson[r.pick(kJson.size())] : "";
    m.bytes = r.chance(40) ? r.number(2, 6) : 0;
    m.foreign = r.chance(60) ? kForeign[r.pick(kForeign.size())] : "";
  };
  draw(source.mt);
  target.mt = source.mt;
  if (r.chance(50)) target.mt.engine = kEngines[r.pick(kEngines.size())];
  if (r.chance(50)) target.mt.period = static_cast<int>(r.pick(3));
  target.mt.overlaps = target.mt.period != 0 && r.chance(50);
  if (r.chance(40)) target.mt.json = r.chance(50) ? kJson[r.pick(kJson.size())] : "";
  if (r.chance(40)) target.mt.bytes = r.chance(70) ? r.number(2, 6) : 0;
  if (r.chance(50)) target.mt.foreign = r.chance(70) ? kForeign[r.pick(kForeign.size())] : "";
  // The row's period may end before it starts; its a may be no JSON, or
  // longer than the bytes hold; it refers to mtp's row or to none.
  const std::string a =
      r.chance(30) ? "{\"k\": 1}" : std::string(static_cast<std::size_t>(r.number(1, 5)), 'q');
  target.mt.row = fmt::format(
      "insert into {{s}}.mt (id, s, e, f, a, fa, f2) values (1, '2020-01-0{}', '2020-01-0{}', "
      "'2020-01-0{}', '{}', 1, {});\n",
      r.number(1, 3), r.number(2, 5), r.number(2, 5), a, r.chance(20) ? "2" : "1");
}

std::string maria_tied_sql(const GenSchema::MariaTied& m) {
  if (!m.present) return "";
  std::string out =
      fmt::format("create table {{s}}.mo (id int primary key, t varchar(10)) {};\n", m.engine);
  out += "create table {s}.mtp (id int primary key);\n";
  std::vector<std::string> parts = {"id int",        "s date", "e date", "f date",
                                    "a varchar(20)", "fa int", "f2 int"};
  if (!m.json.empty()) parts.push_back(fmt::format("j json as ({}) stored", m.json));
  if (m.bytes != 0) parts.push_back(fmt::format("b varbinary({}) as (a) stored", m.bytes));
  if (m.period != 0) parts.push_back(m.period == 1 ? "period for p (s, e)" : "period for p (s, f)");
  if (m.overlaps) parts.push_back("unique (id, p without overlaps)");
  if (!m.foreign.empty()) {
    const std::size_t space = m.foreign.find(' ');
    parts.push_back(fmt::format("foreign key ({}) references {{s}}.mtp (id){}",
                                m.foreign.substr(0, space),
                                space == std::string::npos ? "" : m.foreign.substr(space)));
  }
  return out + fmt::format("create table {{s}}.mt ({});\n", fmt::join(parts, ", "));
}

std::string maria_partitioned_sql(const GenSchema::MariaPartitioned& m) {
  if (!m.present) return "";
  std::string out = fmt::format("create table {{s}}.mp (id int not null, k int{}{})", m.keyed ? " not null" : "",
                                m.keyed ? ", primary key (id, k)" : "");
  if (m.kind == 1) out += " partition by hash (k) partitions 3";
  if (m.kind >= 2) {
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < m.lists.size(); ++i) {
      std::vector<std::string> values;
      for (const int v : m.lists[i]) values.push_back(v == -1 ? "null" : m.kind == 3 && v == 0 ? "maxvalue" : std::to_string(v));
      parts.push_back(fmt::format("partition p{} values {} ({})", i, m.kind == 3 ? "less than" : "in",
                                  fmt::join(values, ", ")));
    }
    out += fmt::format(" partition by {} (k) ({})", m.kind == 3 ? "range" : "list", fmt::join(parts, ", "));
  }
  return out + ";\n";
}

// PostgreSQL kinds past the second stream's, drawn from a third so every
// earlier seed opens as it did: collations the columns use, view options,
// a key's MATCH FULL and the columns its SET NULL sets, compression, a
// partition's own default, an aggregate, an operator, a text search
// configuration, clustering and a column's n_distinct. The source's first,
// then the target's from it, changed.
void widen_pg_kinds(PairMaker& r, GenSchema& source, GenSchema& target) {
  static const std::vector<std::string> kLocales = {"und-u-ks-level2", "und-u-ks-level1"};
  static const std::vector<std::string> kViewOptions = {"security_barrier=true", "check_option=local",
                                                       "security_invoker=true",
                                                       "check_option=cascaded, security_barrier=true"};
  static const std::vector<std::string> kCompressions = {"lz4", "pglz"};
  const auto collatable = [](const GenColumn& c) {
    return gen_types()[c.type].text && !c.collate;
  };
  const auto compressible = [](const GenColumn& c) {
    const std::string& type = gen_types()[c.type].pg;
    return gen_types()[c.type].text || type == "jsonb";
  };
  const auto other = [&](const std::vector<std::string>& menu, const std::string& now) {
    const std::string& drawn = menu[r.pick(menu.size())];
    return drawn == now ? menu[(std::find(menu.begin(), menu.end(), now) - menu.begin() + 1) % menu.size()] : drawn;
  };
  if (r.chance(40)) source.collation = kLocales[r.pick(kLocales.size())];
  if (source.view && r.chance(40)) source.view_options = kViewOptions[r.pick(kViewOptions.size())];
  if (r.chance(35)) source.partition_default = static_cast<int>(r.pick(3)) * 3;
  if (r.chance(30)) source.aggregate = r.number(1, 3);
  source.aggregate_note = source.aggregate != 0 && r.chance(40);
  source.op = r.chance(25);
  source.op_commutes = source.op && r.chance(50);
  if (r.chance(30)) source.text_search = r.chance(50) ? "english" : "simple";
  source.text_search_email = r.chance(70);
  for (GenTable& t : source.tables) {
    t.ref_match_full = t.references_first && r.chance(30);
    t.ref_set_columns = t.ref_action.find("on delete set null") != std::string::npos && r.chance(50);
    for (GenColumn& c : t.columns) {
      c.ci = !source.collation.empty() && collatable(c) && r.chance(40);
      if (compressible(c) && r.chance(20)) c.compression = kCompressions[r.pick(kCompressions.size())];
    }
  }

  if (!source.collation.empty()) {
    target.collation = source.collation;
    if (r.chance(25)) target.collation = other(kLocales, source.collation);
    if (r.chance(15)) target.collation.clear();
  } else if (r.chance(10)) {
    target.collation = kLocales[0];
  }
  if (target.view) {
    target.view_options = source.view ? source.view_options : "";
    if (r.chance(30)) target.view_options = r.chance(30) ? "" : other(kViewOptions, target.view_options);
  }
  target.partition_default = source.partition_default;
  if (r.chance(30)) target.partition_default = target.partition_default == 3 ? 6 : 3;
  if (r.chance(10)) target.partition_default = -1;
  target.aggregate = source.aggregate;
  if (r.chance(25)) target.aggregate = target.aggregate == 0 ? 2 : target.aggregate + 1;
  if (r.chance(15)) target.aggregate = 0;
  target.aggregate_note = target.aggregate != 0 && (r.chance(20) ? !source.aggregate_note : source.aggregate_note);
  target.op = source.op ? !r.chance(15) : r.chance(10);
  target.op_commutes = target.op && (r.chance(20) ? !source.op_commutes : source.op_commutes);
  target.text_search = source.text_search;
  if (r.chance(25)) target.text_search = target.text_search == "english" ? "simple" : "english";
  if (r.chance(15)) target.text_search.clear();
  target.text_search_email = r.chance(20) ? !source.text_search_email : source.text_search_email;
  for (GenTable& t : target.tables) {
    const auto twin = std::find_if(source.tables.begin(), source.tables.end(),
                                   [&](const GenTable& x) { return x.name == t.name; });
    if (twin != source.tables.end()) {
      t.ref_match_full = t.references_first && (r.chance(20) ? !twin->ref_match_full : twin->ref_match_full);
      t.ref_set_columns = t.ref_action.find("on delete set null") != std::string::npos &&
                          (r.chance(20) ? !twin->ref_set_columns : twin->ref_set_columns);
    }
    for (GenColumn& c : t.columns) {
      const GenColumn* same = nullptr;
      if (twin != source.tables.end()) {
        for (const GenColumn& x : twin->columns) {
          if (x.name == c.name && x.type == c.type) same = &x;
        }
      }
      c.ci = same != nullptr && same->ci && !c.collate;
      if (r.chance(15)) c.ci = !c.ci;
      c.ci = c.ci && !target.collation.empty() && collatable(c);
      c.compression = same != nullptr ? same->compression : "";
      if (compressible(c) && r.chance(20)) c.compression = c.compression.empty() ? "lz4" : "";
      if (!compressible(c)) c.compression.clear();
    }
  }
  // Drawn last so the parts above stay as earlier seeds made them.
  for (GenTable& t : source.tables) {
    t.clustered = r.chance(20);
    if (r.chance(15)) t.v_distinct = 100;
  }
  for (GenTable& t : target.tables) {
    const auto twin = std::find_if(source.tables.begin(), source.tables.end(),
                                   [&](const GenTable& x) { return x.name == t.name; });
    t.clustered = twin != source.tables.end() && twin->clustered;
    t.v_distinct = twin != source.tables.end() ? twin->v_distinct : 0;
    if (r.chance(20)) t.clustered = !t.clustered;
    if (r.chance(20)) t.v_distinct = t.v_distinct == 0 ? 50 : 0;
  }
}

// PostgreSQL kinds past the third stream's, drawn from a fourth so every
// earlier seed opens as it did: a conversion, a foreign table, and a view
// that uses the aggregate, the operator and a column of collation ci,
// which stand in the way of their changes. The source's first, then the
// target's from it, changed.
const std::vector<std::string>& gen_conversions() {
  static const std::vector<std::string> conversions = {
      "conversion {s}.conv for 'UTF8' to 'LATIN1' from pg_catalog.utf8_to_iso8859_1",
      "default conversion {s}.conv for 'UTF8' to 'LATIN1' from pg_catalog.utf8_to_iso8859_1",
      "conversion {s}.conv for 'UTF8' to 'WIN1252' from pg_catalog.utf8_to_win"};
  return conversions;
}

void widen_pg_uses(PairMaker& r, GenSchema& source, GenSchema& target) {
  static const std::vector<std::string> kOptions = {"table_name 'remote'", "table_name 'other', schema_name 'x'"};
  const auto conversions = static_cast<int>(gen_conversions().size());
  if (r.chance(40)) source.conversion = r.number(1, conversions);
  source.foreign = r.chance(40);
  source.foreign_extra = r.chance(40);
  source.foreign_option = r.chance(50);
  if (r.chance(50)) source.foreign_options = kOptions[r.pick(kOptions.size())];
  if (r.chance(30)) source.foreign_note = "far";
  source.uses_view = r.chance(40);

  target.conversion = source.conversion;
  if (r.chance(25)) target.conversion = target.conversion % conversions + 1;
  if (r.chance(15)) target.conversion = 0;
  target.foreign = source.foreign ? !r.chance(15) : r.chance(15);
  target.foreign_extra = r.chance(20) ? !source.foreign_extra : source.foreign_extra;
  target.foreign_option = r.chance(20) ? !source.foreign_option : source.foreign_option;
  target.foreign_options = source.foreign_options;
  if (r.chance(25)) target.foreign_options = target.foreign_options.empty() ? kOptions[0] : "";
  target.foreign_note = r.chance(20) ? (source.foreign_note.empty() ? "near" : "") : source.foreign_note;
  target.uses_view = source.uses_view ? !r.chance(15) : r.chance(15);
}

// PostgreSQL kinds past the fourth stream's, drawn from a fifth so every
// earlier seed opens as it did: a text column of the partitioned table pm
// and its collation, a view over the foreign table, computed columns (one
// of a collation of its own) and a policy for some roles. The source's
// first, then the target's from it, changed.
void widen_pg_more(PairMaker& r, GenSchema& source, GenSchema& target) {
  static const std::vector<std::string> kCollations = {"default", "C", "POSIX"};
  static const std::vector<std::string> kRoles = {"public", "pg_monitor", "pg_monitor, pg_read_all_stats"};
  if (source.partition_default >= 0 && r.chance(60)) source.pm_text = r.number(1, 2);
  source.foreign_view = source.foreign && r.chance(50);
  if (r.chance(30)) source.generated = r.number(2, 3);
  if (r.chance(30)) source.generated_text = kCollations[r.pick(kCollations.size())];
  if (r.chance(30)) source.policy_roles = kRoles[r.pick(kRoles.size())];
  source.policy_bound = r.number(0, 2);

  target.pm_text = target.partition_default >= 0 ? source.pm_text : 0;
  if (target.partition_default >= 0 && r.chance(30)) target.pm_text = r.number(0, 2);
  target.foreign_view = target.foreign && (r.chance(20) ? !source.foreign_view : source.foreign_view);
  target.generated = source.generated;
  if (r.chance(25)) target.generated = target.generated == 0 ? 2 : (r.chance(50) ? 0 : target.generated + 1);
  target.generated_text = source.generated_text;
  if (r.chance(25)) target.generated_text = r.chance(30) ? "" : kCollations[r.pick(kCollations.size())];
  target.policy_roles = source.policy_roles;
  if (r.chance(25)) target.policy_roles = r.chance(30) ? "" : kRoles[r.pick(kRoles.size())];
  target.policy_bound = r.chance(20) ? source.policy_bound + 1 : source.policy_bound;
}

// PostgreSQL kinds past the fifth stream's, drawn from a sixth so every
// earlier seed opens as it did: t0's replica identity (over an index that
// may be made again), a partition divided again, a column whose type and
// default change together, and the owner of t0 and of the sequence its
// column may own. The source's first, then the target's from it, changed.
void widen_pg_owners(PairMaker& r, GenSchema& source, GenSchema& target) {
  static const std::vector<std::string> kReplicas = {"full", "nothing", "index"};
  if (r.chance(40)) source.replica = kReplicas[r.pick(kReplicas.size())];
  source.replica_include = r.chance(40);
  source.pm_divided = source.partition_default >= 0 && r.chance(50);
  source.pm_divided_more = r.chance(50);
  if (r.chance(40)) source.retyped = r.number(1, 3);
  if (r.chance(35)) source.owner = "cvsd_r";

  target.replica = source.replica;
  if (r.chance(30)) target.replica = r.chance(30) ? "" : kReplicas[r.pick(kReplicas.size())];
  target.replica_include = r.chance(30) ? !source.replica_include : source.replica_include;
  target.pm_divided = target.partition_default >= 0 && (r.chance(25) ? !source.pm_divided : source.pm_divided);
  target.pm_divided_more = r.chance(20) ? !source.pm_divided_more : source.pm_divided_more;
  target.retyped = source.retyped;
  if (r.chance(40)) target.retyped = r.number(0, 3);
  target.owner = r.chance(30) ? (source.owner.empty() ? "cvsd_r" : "") : source.owner;
}

// PostgreSQL kinds past the sixth stream's, drawn from a seventh so every
// earlier seed opens as it did: types and domains made of one another, a
// domain whose default its base type may refuse on a table without rows,
// and a domain that may refuse the next values of the sequence a column of
// t0 draws from. The source's first, then the target's from it, changed.
void widen_pg_types(PairMaker& r, GenSchema& source, GenSchema& target) {
  source.pair = r.chance(40);
  if (r.chance(40)) source.short_code = r.number(2, 5);
  source.te_code = source.short_code != 0 && r.chance(70);
  if (r.chance(40)) source.ticket = r.number(1, 3);
  source.t0_ticket = source.ticket != 0 && r.chance(70);

  target.pair = r.chance(30) ? !source.pair : source.pair;
  target.short_code = r.chance(30) ? (source.short_code == 0 ? 2 : 0) : source.short_code;
  target.te_code = target.short_code != 0 && (r.chance(40) ? !source.te_code : source.te_code);
  target.ticket = r.chance(30) ? (source.ticket == 0 ? 1 : 0) : source.ticket;
  target.t0_ticket = target.ticket != 0 && (r.chance(40) ? !source.t0_ticket : source.t0_ticket);
}

// PostgreSQL kinds past the seventh stream's, drawn from an eighth so every
// earlier seed opens as it did: a table tn whose id is a plain column, a
// serial, an identity or draws from the sequence nq, nq's bounds and the
// column that owns it, a timestamp of tn's of some fractional precision,
// and a parent tp with a child tc that inherits its columns. The source's
// first, then the target's from it, changed.
void widen_pg_numbering(PairMaker& r, GenSchema& source, GenSchema& target) {
  static const std::vector<std::string> kOwners = {"", "tn.id", "tn.k"};
  const int ids = static_cast<int>(tn_ids().size());
  const int bounds = static_cast<int>(nq_options().size());
  if (r.chance(60)) source.tn_id = r.number(1, ids);
  if (source.tn_id == ids || r.chance(40)) source.nq = r.number(1, bounds);
  if (source.tn_id != 0 && source.nq != 0 && r.chance(40)) source.nq_owner = kOwners[1 + r.pick(2)];
  if (source.tn_id != 0 && r.chance(40)) source.tn_stamp = r.number(0, 6);
  if (r.chance(40)) source.inherit = r.number(1, 2);
  source.tc_own_a = source.inherit != 0 && r.chance(30);

  target.tn_id = r.chance(40) ? r.number(0, ids) : source.tn_id;
  target.nq = r.chance(35) ? r.number(0, bounds) : source.nq;
  if (target.tn_id == ids && target.nq == 0) target.nq = 1;
  target.nq_owner = r.chance(30) ? kOwners[r.pick(kOwners.size())] : source.nq_owner;
  if (target.tn_id == 0 || target.nq == 0) target.nq_owner.clear();
  target.tn_stamp = r.chance(35) ? r.number(-1, 6) : source.tn_stamp;
  if (target.tn_id == 0) target.tn_stamp = -1;
  target.inherit = r.chance(30) ? r.number(0, 2) : source.inherit;
  target.tc_own_a = target.inherit != 0 && (r.chance(25) ? !source.tc_own_a : source.tc_own_a);
  // Drawn last, so the pairs above open as they did.
  const int limits = static_cast<int>(tn_bounds().size());
  if (r.chance(35)) source.tn_bounds = r.number(1, limits);
  target.tn_bounds = r.chance(40) ? r.number(0, limits) : source.tn_bounds;
  if (r.chance(40)) target.tn_rows = r.number(4, 20);
  // No more rows than the target's own bounds number.
  if (target.tn_bounds == 1) target.tn_rows = std::min(target.tn_rows, 5);
  if (target.tn_bounds == 3) target.tn_rows = std::min(target.tn_rows, 10);
}

// How the partitions and children keep settings of their own against their
// parents', drawn from a ninth stream: a partition's own NOT NULL (or one
// a sub-partition only inherits from its divided partition), a parent's
// default and nullability, and a child in another schema.
void widen_pg_lineage(PairMaker& r, GenSchema& source, GenSchema& target) {
  if (source.partition_default >= 0 && r.chance(50)) source.pm_not_null = r.number(1, source.pm_divided ? 3 : 2);
  if (source.pm_not_null == 2 && !source.pm_divided) source.pm_not_null = 3;
  if (source.inherit != 0 && r.chance(50)) source.tp_a = r.number(1, 2);
  source.tc_a_default = source.inherit != 0 && !source.tc_own_a && r.chance(40);
  source.tc_elsewhere = source.inherit != 0 && r.chance(40);

  target.pm_not_null = r.chance(50) ? r.number(0, target.pm_divided ? 3 : 2) : source.pm_not_null;
  if (target.partition_default < 0) target.pm_not_null = 0;
  if (target.pm_not_null == 2 && !target.pm_divided) target.pm_not_null = 3;
  target.tp_a = r.chance(50) ? r.number(0, 2) : source.tp_a;
  target.tc_a_default = target.inherit != 0 && !target.tc_own_a && (r.chance(30) ? !source.tc_a_default
                                                                                 : source.tc_a_default);
  target.tc_elsewhere = target.inherit != 0 && (r.chance(20) ? !source.tc_elsewhere : source.tc_elsewhere);
  if (target.inherit == 0) target.tp_a = 0;
}

std::string pg_schema_sql(const GenSchema& g) {
  std::string out;
  if (g.pair) {
    out +=
        "create domain {s}.pos as int check (value > 0);\n"
        "create type {s}.pair as (a {s}.pos, b int);\n"
        "create domain {s}.pairs as {s}.pair check ((value).a < 50);\n";
  }
  if (g.short_code != 0) {
    out += fmt::format("create domain {{s}}.code as varchar({}) default 'abc';\n", g.short_code);
    out += fmt::format("create table {{s}}.te (id int primary key{});\n",
                       g.te_code ? ", c {s}.code" : "");
  }
  if (g.ticket != 0) {
    out += fmt::format(
        "create sequence {{s}}.tickets; create domain {{s}}.ticket as int check (value < {});\n",
        g.ticket);
  }
  if (!g.owner.empty()) {
    out += fmt::format("do $$begin create role {}; exception when duplicate_object or unique_violation then null; end$$;\n", g.owner);
  }
  if (g.foreign) {
    out += kForeignServer + "\n";
    out += fmt::format("create foreign table {{s}}.ft (id int not null, v text{}{}) server cvsd_srv{};\n",
                       g.foreign_option ? " options (column_name 'remote_v')" : "",
                       g.foreign_extra ? ", w int default 1" : "",
                       g.foreign_options.empty() ? "" : " options (" + g.foreign_options + ")");
    if (!g.foreign_note.empty()) out += fmt::format("comment on foreign table {{s}}.ft is '{}';\n", g.foreign_note);
    if (g.foreign_view) out += "create view {s}.vf as select id, v from {s}.ft;\n";
  }
  if (g.conversion != 0) {
    out += "create " + gen_conversions()[static_cast<std::size_t>(g.conversion - 1)] + ";\n";
  }
  if (!g.collation.empty()) {
    out += fmt::format("create collation {{s}}.ci (provider = icu, locale = '{}', deterministic = false);\n",
                       g.collation);
  }
  if (g.aggregate != 0) {
    out += "create function {s}.add2(a int, b int) returns int language sql immutable as 'select a + b';\n";
    out += fmt::format("create aggregate {{s}}.total(int) (sfunc = {{s}}.add2, stype = int, initcond = '{}');\n",
                       g.aggregate - 1);
    if (g.aggregate_note) out += "comment on aggregate {s}.total(int) is 'sums';\n";
  }
  if (g.op) {
    out += "create function {s}.same_parity(a int, b int) returns boolean language sql immutable as "
           "'select a % 2 = b % 2';\n";
    out += fmt::format("create operator {{s}}.=~= (function = {{s}}.same_parity, leftarg = int, rightarg = int{});\n",
                       g.op_commutes ? ", commutator = operator({s}.=~=)" : "");
  }
  if (!g.text_search.empty()) {
    out += fmt::format("create text search configuration {{s}}.words (copy = pg_catalog.{});\n", g.text_search);
    if (!g.text_search_email) out += "alter text search configuration {s}.words drop mapping for email;\n";
  }
  if (g.partition_default >= 0) {
    out += fmt::format("create table {{s}}.pm (a int, b int default 1{}{}) partition by range (a);\n",
                       g.pm_not_null == 3 ? " not null" : "",
                       g.pm_text == 0 ? "" : g.pm_text == 1 ? ", c text" : ", c text collate \"C\"");
    const std::string pm1_b = fmt::format("{}{}", g.partition_default == 0 ? "" : fmt::format(" default {}", g.partition_default),
                                          g.pm_not_null == 1 ? " not null" : "");
    out += fmt::format("create table {{s}}.pm1 partition of {{s}}.pm{} for values from (0) to (10);\n",
                       pm1_b.empty() ? "" : " (b" + pm1_b + ")");
    if (g.pm_divided) {
      out += fmt::format("create table {{s}}.pm2 partition of {{s}}.pm{} for values from (10) to (20) partition by "
                         "list (b);\ncreate table {{s}}.pm2a partition of {{s}}.pm2 for values in (1);\n",
                         g.pm_not_null == 2 ? " (b not null)" : "");
      if (g.pm_divided_more) out += "create table {s}.pm2b partition of {s}.pm2 default;\n";
    }
  }
  if (!g.labels.empty()) {
    std::vector<std::string> quoted;
    for (const std::string& l : g.labels) quoted.push_back("'" + l + "'");
    out += fmt::format("create type {{s}}.mood as enum ({});\n", fmt::join(quoted, ", "));
  }
  if (g.domain != 0) out += fmt::format("create domain {{s}}.posint as int check (value > {});\n", g.domain - 1);
  if (g.twice != 0) {
    out += fmt::format("create function {{s}}.twice(x {}) returns int language sql immutable as 'select x * {}';\n",
                       g.twice_bigint ? "bigint" : "int", g.twice);
  }
  if (g.trigger != 0) {
    out += fmt::format("create function {{s}}.set_v() returns trigger language plpgsql as $$begin new.v := {}; "
                       "return new; end$$;\n",
                       g.trigger);
  }
  if (g.sequence != 0) out += fmt::format("create sequence {{s}}.counter increment by {};\n", g.sequence);
  const auto note = [&](const std::string& kind, const std::string& target) {
    const auto found = g.notes.find(kind);
    if (found != g.notes.end() && !found->second.empty()) {
      out += fmt::format("comment on {} is '{}';\n", target, found->second);
    }
  };
  if (!g.labels.empty()) note("type", "type {s}.mood");
  if (g.domain != 0) note("domain", "domain {s}.posint");
  if (g.twice != 0) note("function", g.twice_bigint ? "function {s}.twice(bigint)" : "function {s}.twice(int)");
  if (g.sequence != 0) note("sequence", "sequence {s}.counter");
  for (const GenTable& t : g.tables) {
    std::vector<std::string> parts;
    parts.push_back(!t.identity ? "id int primary key"
                                : fmt::format("id int generated {} as identity{} primary key",
                                              t.identity_always ? "always" : "by default",
                                              t.identity_options.empty() ? "" : " (" + t.identity_options + ")"));
    for (const GenColumn& c : t.columns) {
      const GenType& type = gen_types()[c.type];
      std::string col = fmt::format("{} {}", c.name, type.pg);
      if (!c.compression.empty()) col += " compression " + c.compression;
      if (c.collate) col += " collate \"C\"";
      if (c.ci && !c.collate) col += " collate {s}.ci";
      if (!c.default_value.empty()) col += " default " + c.default_value;
      if (!c.nullable) col += " not null";
      if (c.check != 0) {
        col += fmt::format(" constraint {}_{}_ok check ({} >= {})", t.name, c.name, c.name, c.check - 1);
      }
      if (c.unique) col += fmt::format(" constraint {}_{}_u unique", t.name, c.name);
      parts.push_back(col);
    }
    if (t.name == "t0" && g.generated != 0) {
      parts.push_back(fmt::format("g int generated always as (v * {}) stored", g.generated));
    }
    if (t.name == "t0" && g.retyped != 0) {
      static const std::vector<std::string> kRetyped = {"integer default 0", "text default '5'",
                                                        "jsonb default '{}'"};
      parts.push_back("rt " + kRetyped[static_cast<std::size_t>(g.retyped - 1)]);
    }
    if (t.name == "t0" && g.t0_ticket)
      parts.push_back("tk {s}.ticket default nextval('{s}.tickets')");
    if (t.name == "t0" && !g.generated_text.empty()) {
      parts.push_back(fmt::format("gt text{} generated always as ('x' || v::text) stored",
                                  g.generated_text == "default" ? "" : " collate \"" + g.generated_text + "\""));
    }
    if (t.name != "t0" && t.name != "only_target") parts.push_back("r int");
    if (t.references_first) {
      std::string action = t.ref_action;
      if (t.ref_set_columns) {
        const std::size_t at = action.find("on delete set null");
        if (at != std::string::npos) action.insert(at + 18, " (r)");
      }
      parts.push_back(fmt::format("constraint {}_ref foreign key (r) references {{s}}.t0 (id){}{}", t.name,
                                  t.ref_match_full ? " match full" : "", action));
    }
    out += fmt::format("create table {{s}}.{} ({}){};\n", t.name, fmt::join(parts, ", "),
                       t.fillfactor == 0 ? "" : fmt::format(" with (fillfactor={})", t.fillfactor));
    if (t.clustered) out += fmt::format("alter table {{s}}.{0} cluster on {0}_pkey;\n", t.name);
    if (t.name == "t0" && g.replica == "index") {
      out += fmt::format("create unique index t0_ri on {{s}}.t0 (id){};\n"
                         "alter table {{s}}.t0 replica identity using index t0_ri;\n",
                         g.replica_include ? " include (v)" : "");
    } else if (t.name == "t0" && !g.replica.empty()) {
      out += fmt::format("alter table {{s}}.t0 replica identity {};\n", g.replica);
    }
    if (t.name == "t0" && !g.owner.empty()) out += fmt::format("alter table {{s}}.t0 owner to {};\n", g.owner);
    if (t.v_distinct != 0) {
      out += fmt::format("alter table {{s}}.{} alter column v set (n_distinct = {});\n", t.name, t.v_distinct);
    }
    for (const GenColumn& c : t.columns) {
      if (!c.storage.empty()) {
        out += fmt::format("alter table {{s}}.{} alter column {} set storage {};\n", t.name, c.name, c.storage);
      }
      if (c.statistics != 0) {
        out += fmt::format("alter table {{s}}.{} alter column {} set statistics {};\n", t.name, c.name, c.statistics);
      }
    }
    if (t.index) {
      out += fmt::format("create index {}_v on {{s}}.{} (v{}){}{};\n", t.name, t.name, t.index_desc ? " desc" : "",
                         t.index_include ? " include (id)" : "", t.index_partial ? " where v > 0" : "");
      if (t.name == "t0") note("index", "index {s}.t0_v");
    }
    for (const GenColumn& c : t.columns) {
      if (t.name == "t0" && c.check != 0) {
        note("constraint", fmt::format("constraint {}_{}_ok on {{s}}.{}", t.name, c.name, t.name));
        break;
      }
    }
    if (!t.comment.empty()) out += fmt::format("comment on table {{s}}.{} is '{}';\n", t.name, t.comment);
    for (const GenColumn& c : t.columns) {
      if (!c.comment.empty()) out += fmt::format("comment on column {{s}}.{}.{} is '{}';\n", t.name, c.name, c.comment);
    }
    if (t.name == "t0" && !g.policy_roles.empty()) {
      out += fmt::format("create policy p0 on {{s}}.t0 for select to {} using (v > {});\n", g.policy_roles,
                         g.policy_bound);
    }
  }
  if (g.trigger != 0 && !g.tables.empty()) {
    out += "create trigger t0_set_v before insert on {s}.t0 for each row execute function {s}.set_v();\n";
    if (!g.trigger_state.empty()) out += fmt::format("alter table {{s}}.t0 {} trigger t0_set_v;\n", g.trigger_state);
    note("trigger", "trigger t0_set_v on {s}.t0");
  }
  if (g.view && !g.tables.empty()) {
    out += fmt::format("create view {{s}}.v0{} as select id{} from {{s}}.t0;\n",
                       g.view_options.empty() ? "" : " with (" + g.view_options + ")", g.view_wide ? ", v" : "");
    note("view", "view {s}.v0");
    if (!g.view_note.empty()) out += fmt::format("comment on column {{s}}.v0.id is '{}';\n", g.view_note);
  }
  if (!g.owner.empty() && g.sequence != 0) out += fmt::format("alter sequence {{s}}.counter owner to {};\n", g.owner);
  if (!g.sequence_owner.empty() && g.sequence != 0 && !g.tables.empty()) {
    out += fmt::format("alter sequence {{s}}.counter owned by {{s}}.{};\n", g.sequence_owner);
  }
  if (g.nq != 0) out += fmt::format("create sequence {{s}}.nq{};\n", nq_options()[static_cast<std::size_t>(g.nq - 1)]);
  if (g.tn_id != 0) {
    const std::string& id = tn_ids()[static_cast<std::size_t>(g.tn_id - 1)];
    const bool identity = id.ends_with(" as identity");
    out += fmt::format("create table {{s}}.tn ({}{}, k int{});\n", id,
                       identity && g.tn_bounds != 0 ? tn_bounds()[static_cast<std::size_t>(g.tn_bounds - 1)] : "",
                       g.tn_stamp < 0 ? ""
                                      : fmt::format(", ts timestamp({}) default '2020-01-02 03:04:05.678912'",
                                                    g.tn_stamp));
  }
  if (!g.nq_owner.empty()) out += fmt::format("alter sequence {{s}}.nq owned by {{s}}.{};\n", g.nq_owner);
  if (g.inherit != 0) {
    out += fmt::format("create table {{s}}.tp (id int, a text{}{});\n",
                       g.tp_a == 1 ? " default 'p'" : g.tp_a == 2 ? " not null" : "", g.inherit == 2 ? ", z int" : "");
    const std::string tc = g.tc_elsewhere ? "{o}.tc" : "{s}.tc";
    out += fmt::format("create table {} ({}b int) inherits ({{s}}.tp);\n", tc, g.tc_own_a ? "a text, " : "");
    if (g.tc_a_default) out += fmt::format("alter table only {} alter column a set default 'c';\n", tc);
  }
  if (g.uses_view && !g.tables.empty()) {
    std::string collated;
    for (const GenColumn& c : g.tables.front().columns) {
      if (c.ci && !c.collate) collated = ", min(" + c.name + ") as " + c.name;
    }
    out += fmt::format("create view {{s}}.vu as select {}{} from {{s}}.t0 where {};\n",
                       g.aggregate != 0 ? "{s}.total(id) as n" : "count(*) as n", collated,
                       g.op ? "id operator({s}.=~=) 2" : "true");
  }
  return out;
}

std::string maria_schema_sql(const GenSchema& g) {
  std::string out;
  for (const GenTable& t : g.tables) {
    std::vector<std::string> parts;
    parts.push_back(t.identity ? "id int auto_increment primary key" : "id int primary key");
    for (const GenColumn& c : t.columns) {
      const GenType& type = gen_types()[c.type];
      std::string col = fmt::format("`{}` {}", c.name, type.maria);
      if (c.collate) col += " character set utf8mb4 collate utf8mb4_bin";
      col += c.nullable ? " null" : " not null";
      if (!c.default_value.empty() && type.maria != "text" && type.maria != "json") {
        std::string value = c.default_value;
        if (type.maria.starts_with("enum")) value = "'a'";
        if (type.maria.starts_with("set")) value = "'p'";
        col += " default " + value;
      }
      if (c.on_update) col += " on update current_timestamp";
      if (c.invisible) col += " invisible";
      if (!c.comment.empty()) col += fmt::format(" comment '{}'", c.comment);
      parts.push_back(col);
      if (c.check != 0) parts.push_back(fmt::format("constraint {}_{}_ok check (`{}` >= {})", t.name, c.name, c.name, c.check - 1));
      if (c.unique) parts.push_back(fmt::format("unique key {}_{}_u (`{}`)", t.name, c.name, c.name));
    }
    if (t.index) parts.push_back(fmt::format("key {}_v (v{})", t.name, t.index_desc ? " desc" : ""));
    if (t.name != "t0" && t.name != "only_target") parts.push_back("r int");
    if (t.references_first) {
      parts.push_back(fmt::format("constraint {}_ref foreign key (r) references {{s}}.t0 (id){}", t.name, t.ref_action));
    }
    if (t.references_first && t.reference_key) parts.push_back(fmt::format("key {}_rk (r)", t.name));
    out += fmt::format("create table {{s}}.{} ({}){}{};\n", t.name, fmt::join(parts, ", "),
                       t.comment.empty() ? "" : fmt::format(" comment '{}'", t.comment),
                       t.options.empty() ? "" : " " + t.options);
  }
  if (g.trigger != 0 && !g.tables.empty()) {
    const std::string in = g.trigger_bare ? "" : "{s}.";
    out += fmt::format("{}create trigger {}t0_set_v before insert on {}t0 for each row set new.v = {};\n",
                       g.trigger_bare ? "use {s}; " : "", in, in, g.trigger);
  }
  const auto note = [&](const std::string& kind) {
    const auto found = g.notes.find(kind);
    return found == g.notes.end() || found->second.empty() ? std::string()
                                                           : fmt::format(" comment '{}'", found->second);
  };
  if (g.routine != 0) {
    out += fmt::format("create procedure {{s}}.p0(){} select {};\n", note("procedure"), g.routine);
    out += fmt::format("create function {{s}}.f0(x int) returns int deterministic{} return x * {};\n",
                       note("function"), g.routine);
  }
  if (g.event != 0 && !g.tables.empty()) {
    out += fmt::format("create event {{s}}.e0 on schedule every {} day starts '2030-01-01 00:00:00'{} do delete from "
                       "{{s}}.t0 where v < 0;\n",
                       g.event, note("event"));
  }
  for (std::size_t i = 0; i < g.chain.size(); ++i) {
    out += i == 0 ? fmt::format("create view {{s}}.{} as select id, v{} from {{s}}.t0;\n", g.chain[i],
                                g.chain_k ? ", 1 as k" : "")
                  : fmt::format("create view {{s}}.{} as select id, v{} from {{s}}.{};\n", g.chain[i],
                                g.chain_k ? ", k" : "", g.chain[i - 1]);
  }
  out += maria_partitioned_sql(g.mp);
  out += maria_tied_sql(g.mt);
  out += fmt::format("set names utf8mb4 collate {};\n", g.routine_bin ? "utf8mb4_bin" : "utf8mb4_general_ci");
  out += "create function {s}.f1() returns int deterministic return 'a' = 'A';\nset names utf8mb4;\n";
  return out;
}

DiffCase random_case(std::uint64_t seed, bool maria) {
  PairMaker r(seed);
  GenSchema source = random_schema(r, maria);
  GenSchema target = changed_schema(r, source, maria);
  PairMaker more(seed * 0x9E3779B97F4A7C15ull + 0x51);
  widen_pair(more, source, target, maria);
  if (maria) {
    PairMaker own(seed * 0xC2B2AE3D27D4EB4Full + 0x65);
    widen_maria(own, source, target);
    PairMaker partitions(seed * 0xD6E8FEB86659FD93ull + 0x1D);
    widen_maria_partitions(partitions, source, target);
    PairMaker tied(seed * 0xA0761D6478BD642Full + 0x33);
    widen_maria_tied(tied, source, target);
  }
  if (!maria) {
    PairMaker third(seed * 0xD1B54A32D192ED03ull + 0x3C);
    widen_pg_kinds(third, source, target);
    PairMaker fourth(seed * 0x94D049BB133111EBull + 0x7F);
    widen_pg_uses(fourth, source, target);
    PairMaker fifth(seed * 0xBF58476D1CE4E5B9ull + 0x2B);
    widen_pg_more(fifth, source, target);
    PairMaker sixth(seed * 0xC2B2AE3D27D4EB4Full + 0x65);
    widen_pg_owners(sixth, source, target);
    PairMaker seventh(seed * 0x9FB21C651E98DF25ull + 0x47);
    widen_pg_types(seventh, source, target);
    PairMaker eighth(seed * 0xA24BAED4963EE407ull + 0x59);
    widen_pg_numbering(eighth, source, target);
    PairMaker ninth(seed * 0x9E6C63D0676A9A99ull + 0x6B);
    widen_pg_lineage(ninth, source, target);
  }
  DiffCase c;
  c.name = fmt::format("seed {}", seed);
  c.source = maria ? maria_schema_sql(source) : pg_schema_sql(source);
  c.target = maria ? maria_schema_sql(target) : pg_schema_sql(target);
  for (const GenTable& t : target.tables) c.target_rows += fmt::format("insert into {{s}}.{} (id) values (1);\n", t.name);
  if (!maria && target.partition_default >= 0) c.target_rows += "insert into {s}.pm (a) values (1);\n";
  if (maria && target.mt.present)
    c.target_rows += "insert into {s}.mtp values (1);\n" + target.mt.row;
  // tn's id drawn from its numbering where it has one.
  if (!maria && target.tn_id != 0) {
    c.target_rows += target.tn_id == 1 ? "insert into {s}.tn (id, k) values (7, 1);\n"
                                       : fmt::format("insert into {{s}}.tn (k) select 1 from generate_series(1, {});\n",
                                                     target.tn_rows);
  }
  if (!maria && target.inherit != 0) {
    c.target_rows += fmt::format("insert into {}.tc (id, a, b) values (1, 'x', 2);\n",
                                 target.tc_elsewhere ? "{o}" : "{s}");
  }
  if (maria && target.mp.present) {
    c.target_rows += fmt::format("insert into {{s}}.mp values (1, {});\n",
                                 target.mp.row == -1 ? "null" : std::to_string(target.mp.row));
  }
  // The target keeps its rows, so inserts need not behave alike: the
  // descriptions are the judge.
  c.probes = {};
  return c;
}

// The seeds CI runs, and with CV_SCHEMA_DIFF_SEEDS=N the first N; past
// them, seeds kept for the faults they once found.
std::vector<std::uint64_t> diff_seeds(const std::vector<std::uint64_t>& kept = {}) {
  const char* more = std::getenv("CV_SCHEMA_DIFF_SEEDS");
  const std::uint64_t count = more != nullptr ? std::strtoull(more, nullptr, 10) : 20;
  std::vector<std::uint64_t> out;
  for (std::uint64_t seed = 1; seed <= count; ++seed) out.push_back(seed);
  for (const std::uint64_t seed : kept) {
    if (seed > count) out.push_back(seed);
  }
  return out;
}

class SchemaDiffServers : public testing::DiffServersTest {
 protected:
  void TearDown() override {
    DiffServersTest::TearDown();
    if (!spare_dir_.empty()) shell(fmt::format("bash \"$CV_MARIADB_SPARE\" stop '{}'", spare_dir_), "", dir());
  }
  static bool full() { return env_text("CV_SCHEMA_DIFF_FULL") == "1"; }

  // A database of each MariaDB server the pairs run on that is neither
  // side of any pair, where the scripts' sessions stand.
  static std::string maria_elsewhere() { return fmt::format("cvsd_{}_elsewhere", ::getpid()); }

  // A saved connection to the test services' MariaDB server as `user`,
  // its own database `database` (none where empty).
  std::string maria_connection(const std::string& user, const std::optional<std::string>& password,
                               const std::string& database = "") {
    ConnectionDraft draft;
    draft.name = "MariaDB " + user;
    draft.config.engine = EngineKind::mariadb;
    draft.config.host = env_text("CV_MARIADB_HOST");
    draft.config.port = static_cast<std::uint16_t>(std::stoi(env_text("CV_MARIADB_PORT")));
    draft.config.username = user;
    if (!database.empty()) draft.config.database = database;
    draft.config.ssl_mode = SslMode::disable;
    return save(draft, password);
  }

  // Databases of the test's own on the test services' MariaDB server, each
  // made anew with its statements run in it, dropped at the end.
  void maria_databases(const std::vector<std::pair<std::string, std::string>>& made) {
    std::string sql;
    for (const auto& [name, statements] : made) {
      cleanup_.push_back({maria_client(), fmt::format("drop database if exists {};", name)});
      sql += fmt::format("drop database if exists {0}; create database {0}; use {0}; {1}", name, statements);
    }
    setup(maria_client(), sql);
  }

  // The diff from one MariaDB database to another through one connection.
  json::Value maria_diff(const std::string& connection, const std::string& from, const std::string& to) {
    return db.ok("schema_diff", fmt::format(R"({{"source":{{"connection_id":"{0}","database":"{1}","schema":null}},)"
                                            R"("target":{{"connection_id":"{0}","database":"{2}","schema":null}}}})",
                                            connection, from, to));
  }

  // A MariaDB tool's command line for a server: the test services' own, or
  // one of the test's. Its character set is named, not taken from the
  // locale (none set is latin1, which would store the cases' UTF-8 as
  // other text).
  static std::string maria_tool(const std::string& tool, const MariaServer& server = shared_maria()) {
    return fmt::format("MYSQL_PWD='{}' {} --no-defaults --default-character-set=utf8mb4 -h '{}' -P '{}' -u '{}'",
                       server.password, tool,
                       env_text("CV_MARIADB_HOST"), server.port, server.user);
  }
  static std::string maria_client(const MariaServer& server = shared_maria()) {
    return maria_tool("mariadb", server) + " --batch --skip-column-names";
  }

  static std::string texts(const json::Value& list) {
    std::string out;
    for (const json::Value& v : list.as_array()) {
      if (v.is_string()) {
        out += v.as_string() + "\n";
      } else {
        out += v.find("table")->as_string() + " " + v.find("kind")->as_string() + " " +
               v.find("name")->as_string() + " " + v.find("change")->as_string() + ": " +
               v.find("detail")->as_string() + "\n";
      }
    }
    return out;
  }

  // The whole schema as pg_dump writes it, its own name read as SIDE; the
  // column option pg_attver, which newer servers write into every column
  // and change at each retype whatever is set, left out.
  std::string pg_description(const std::string& database, const std::string& schema) {
    const Shell dumped =
        shell(pg_client("pg_dump", database) + " --schema-only -n '\"" + schema + "\"'", "", dir());
    EXPECT_EQ(dumped.rc, 0) << dumped.output;
    std::istringstream lines(dumped.output);
    std::string out;
    // pg_dump says where a relation or a key's index lives by a session
    // setting before it, given where it changes: each such statement takes
    // it as a last line of its own.
    std::string tablespace;
    std::string statement;
    for (std::string line; std::getline(lines, line);) {
      if (statement.empty() && line.starts_with("SET default_tablespace = ")) {
        tablespace = line.substr(25, line.size() - 26);
        if (tablespace == "''") tablespace.clear();
        continue;
      }
      if (line.empty() || line.starts_with("--") || line.starts_with("SET ") || line.starts_with("\\") ||
          line.starts_with("SELECT pg_catalog.set_config")) {
        continue;
      }
      statement += with_name(line, schema) + "\n";
      if (!line.ends_with(";")) continue;
      const bool placed =
          statement.starts_with("CREATE TABLE ") || statement.starts_with("CREATE UNLOGGED TABLE ") ||
          statement.starts_with("CREATE INDEX ") || statement.starts_with("CREATE UNIQUE INDEX ") ||
          statement.starts_with("CREATE MATERIALIZED VIEW ") ||
          (statement.starts_with("ALTER TABLE ") && statement.find(" ADD CONSTRAINT ") != std::string::npos &&
           std::regex_search(statement, std::regex(R"( (PRIMARY KEY|UNIQUE|EXCLUDE) )")));
      if (placed && !tablespace.empty()) statement.insert(statement.size() - 2, "\nTABLESPACE " + tablespace);
      if (statement.find("pg_attver=") != std::string::npos) {
        static const std::regex attver(R"(,? ?pg_attver=[0-9]+)");
        statement = std::regex_replace(statement, attver, "");
        for (std::size_t at = statement.find("(, "); at != std::string::npos; at = statement.find("(, ")) {
          statement.erase(at + 1, 2);
        }
        if (statement.find(" SET ()") != std::string::npos) statement.clear();
      }
      out += statement;
      statement.clear();
    }
    return out + statement;
  }

  // The whole database as mariadb-dump writes it with its routines,
  // triggers and events, its own name read as SIDE; who defined an object
  // and the next AUTO_INCREMENT number and a sequence's next value (which
  // follow the rows) left out.
  std::string maria_description(const MariaServer& server, const std::string& database) {
    const Shell dumped = shell(maria_tool("mariadb-dump", server) +
                                   " --no-data --routines --triggers --events --skip-comments --skip-dump-date"
                                   " --skip-add-drop-table --skip-add-locks --skip-set-charset --skip-tz-utc '" +
                                   database + "'",
                               "", dir());
    EXPECT_EQ(dumped.rc, 0) << dumped.output;
    static const std::regex counter(" AUTO_INCREMENT=[0-9]+");
    // Quoted as the object's sql_mode quotes (ANSI_QUOTES: double quotes).
    static const std::regex definer(
        R"re((/\*!50\d\d\d )?DEFINER=(`[^`]*`|"[^"]*")@(`[^`]*`|"[^"]*")( SQL SECURITY DEFINER)?(\*/)? ?)re");
    static const std::regex drops(R"(/\*!50\d\d\d DROP (PROCEDURE|FUNCTION|EVENT|TRIGGER) IF EXISTS [^;]*)");
    static const std::regex next_value(R"((DO SETVAL\([^,]+), -?[0-9]+, [01]\))");
    std::string text = std::regex_replace(dumped.output, counter, "");
    text = std::regex_replace(text, next_value, "$1)");
    text = std::regex_replace(text, definer, "");
    text = std::regex_replace(text, drops, "");
    return with_name(text, database);
  }

  // What holds a MariaDB database's data: each table's columns and its
  // number of rows.
  std::string maria_holdings(const MariaServer& server, const std::string& database) {
    const Shell tables = shell(maria_client(server), fmt::format(
        "select concat('select ', quote(table_name), ', (select group_concat(column_name order by column_name) "
        "from information_schema.columns where table_schema = ', quote(table_schema), ' and table_name = ', "
        "quote(table_name), '), count(*) from `', table_schema, '`.`', replace(table_name, '`', '``'), '`;') "
        "from information_schema.tables where table_schema = '{}' and table_type = 'BASE TABLE' order by 1;",
        database), dir());
    EXPECT_EQ(tables.rc, 0) << tables.output;
    const Shell counted = shell(maria_client(server), tables.output, dir());
    EXPECT_EQ(counted.rc, 0) << counted.output;
    return counted.output;
  }

  // What of `before` (maria_holdings' lines) `after` no longer holds: a
  // table gone, a column of it gone or its rows otherwise. What was made
  // meanwhile (a table, a column) holds nothing that was there.
  static std::string lost_holdings(const std::string& before, const std::string& after) {
    const auto read = [](const std::string& text) {
      std::map<std::string, std::pair<std::set<std::string>, std::string>> out;
      std::istringstream lines(text);
      for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string table;
        std::string columns;
        std::string rows;
        std::getline(fields, table, '\t');
        std::getline(fields, columns, '\t');
        std::getline(fields, rows, '\t');
        std::set<std::string> names;
        std::istringstream list(columns);
        for (std::string name; std::getline(list, name, ',');) names.insert(name);
        out[table] = {std::move(names), rows};
      }
      return out;
    };
    const auto now = read(after);
    std::string lost;
    for (const auto& [table, held] : read(before)) {
      const auto found = now.find(table);
      if (found == now.end()) {
        lost += table + ": gone\n";
        continue;
      }
      for (const std::string& column : held.first) {
        if (!found->second.first.contains(column)) lost += table + "." + column + ": gone\n";
      }
      if (found->second.second != held.second) lost += table + ": " + held.second + " rows, now " + found->second.second + "\n";
    }
    return lost;
  }

  // The keys, checks, triggers, views and routines of a database, one a
  // line, so a refused script can be seen to have dropped none.
  std::vector<std::string> maria_objects(const MariaServer& server, const std::string& database) {
    const Shell listed = shell(maria_client(server), fmt::format(
        "select concat('index ', table_name, '.', index_name) from information_schema.statistics where table_schema = "
        "'{0}' union select concat(constraint_type, ' ', table_name, '.', constraint_name) from "
        "information_schema.table_constraints where constraint_schema = '{0}' union select concat('trigger ', "
        "trigger_name) from information_schema.triggers where trigger_schema = '{0}' union select concat('view ', "
        "table_name) from information_schema.views where table_schema = '{0}' union select concat(routine_type, ' ', "
        "routine_name) from information_schema.routines where routine_schema = '{0}' union select concat('event ', "
        "event_name) from information_schema.events where event_schema = '{0}';", database), dir());
    EXPECT_EQ(listed.rc, 0) << listed.output;
    std::vector<std::string> out;
    std::istringstream lines(listed.output);
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
  }

  // The schema `other` beside a compared one (`main`), as pg_dump writes
  // it, its own name read as SIDE and the compared one's as MAIN.
  std::string pg_other_description(const std::string& database, const std::string& other, const std::string& main) {
    std::string out = pg_description(database, other);
    for (std::size_t from = out.find(main); from != std::string::npos; from = out.find(main, from + 4)) {
      out.replace(from, main.size(), "MAIN");
    }
    return out;
  }

  // The columns of the tables in schema `other` as the server holds them:
  // type, nullability, default and whether each is the table's own. Unlike
  // its dump, it reads the same whatever their parents elsewhere hold.
  std::string pg_other_columns(const std::string& database, const std::string& other) {
    const Shell read = shell(pg_client("psql", database) + " -At",
                             fmt::format("select c.relname, a.attname, format_type(a.atttypid, a.atttypmod), "
                                         "a.attnotnull, pg_get_expr(d.adbin, d.adrelid), a.attislocal from "
                                         "pg_attribute a join pg_class c on c.oid = a.attrelid join pg_namespace n "
                                         "on n.oid = c.relnamespace left join pg_attrdef d on d.adrelid = c.oid and "
                                         "d.adnum = a.attnum where n.nspname = '{}' and a.attnum > 0 and not "
                                         "a.attisdropped order by 1, 2;",
                                         other),
                             dir());
    EXPECT_EQ(read.rc, 0) << read.output;
    return read.output;
  }

  static std::string with_name(std::string text, const std::string& name) {
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 4)) {
      text.replace(at, name.size(), "SIDE");
    }
    return text;
  }

  // A PostgreSQL schema's name as statements write it: quoted where it
  // holds upper case.
  static std::string in_sql(const std::string& name, bool mysql) {
    const bool lower = std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    return mysql || lower ? name : "\"" + name + "\"";
  }

  // Success or refusal, per probe.
  std::string probe_outcomes(const std::string& client, const std::vector<std::string>& probes, const std::string& side) {
    std::string out;
    for (const std::string& probe : probes) {
      const Shell done = shell(client, with_side(probe, side) + ";", dir());
      out += fmt::format("{}: {}\n", probe, done.rc == 0 ? "ok" : "refused");
    }
    return out;
  }

  // One pair through the diff, the script and both sides' whole
  // descriptions: after the script they agree, or every part that still
  // differs is named by a warning about that object; a compare with
  // nothing to say means the descriptions agree; a script the target's rows
  // refuse is said so before it runs and leaves the target as it was.
  // Whether a PostgreSQL pair has tables in the schema beside its own.
  static bool beside(const DiffCase& c) {
    return c.source.find("{o}") != std::string::npos || c.target.find("{o}") != std::string::npos;
  }

  void check_pair(const DiffCase& c, const Engine& source, const std::string& source_db,
                  const std::optional<std::string>& source_schema, const Engine& target,
                  const std::string& target_db, const std::optional<std::string>& target_schema,
                  const std::string& source_client, const std::string& target_client) {
    SCOPED_TRACE(c.name);
    const bool mysql = !source_schema;
    const std::string s = source_schema.value_or(source_db);
    const std::string t = target_schema.value_or(target_db);
    const auto describe = [&](bool of_source) {
      return mysql ? maria_description(of_source ? source.server : target.server, of_source ? s : t)
                   : pg_description(of_source ? source_db : target_db, of_source ? s : t);
    };
    const std::string before = describe(false);
    const std::string wanted = describe(true);
    // The schema beside the target's is not compared: the script leaves it
    // as it was, or the compare names each of its tables it reaches.
    const std::string other = t + "_o";
    const std::string other_before = !mysql && beside(c) ? pg_other_columns(target_db, other) : "";
    const json::Value first = diff(source, source_db, source_schema, target, target_db, target_schema);
    ASSERT_TRUE(first.find("items") != nullptr) << json::to_json(first);
    const std::string script = first.find("sql")->as_string();
    const std::string first_text = texts(*first.find("items")) + texts(*first.find("warnings"));
    const std::string pair = fmt::format("--- source\n{}--- target\n{}--- script\n{}\n--- first compare\n{}",
                                         with_side(c.source, "SIDE"), with_side(c.target, "SIDE"), script,
                                         first_text);
    if (first_text.empty()) {
      // Nor may it hand the user statements no item names.
      if (mysql) EXPECT_EQ(script, "") << "No differences, yet a script\n" << pair;
      EXPECT_TRUE(same_description(before, wanted, mysql))
          << "No differences, yet the sides differ\n" << pair << "--- source dump\n" << wanted << "--- target dump\n"
          << before;
      // Nor may they behave otherwise through what the dumps leave out.
      EXPECT_EQ(probe_outcomes(source_client, c.probes, in_sql(s, mysql)),
                probe_outcomes(target_client, c.probes, in_sql(t, mysql)))
          << "No differences, yet the sides behave otherwise\n" << pair;
      return;
    }
    std::vector<std::string> properties;
    const std::vector<NamedWarning> first_warnings = named_warnings(first, &properties);
    for (const std::string& wanted_name : c.first_names) {
      const bool absent = wanted_name.starts_with("!");
      // A table of the schema beside is named by that schema, as written.
      const std::string subject = with_other(absent ? wanted_name.substr(1) : wanted_name, other);
      const bool found = std::any_of(first_warnings.begin(), first_warnings.end(), [&](const NamedWarning& w) {
        return fmt::format("{} {} {} {}", w.kind, w.table, w.name, w.property) == subject;
      });
      EXPECT_NE(found, absent) << (absent ? "a warning names " : "no warning names ") << subject << "\n" << pair;
    }
    // A type no cast reaches, one the server never casts to, or one a check
    // below the table cannot be read over refuses whatever the rows hold:
    // said on the column's type.
    const bool rows_refuse =
        std::any_of(first_warnings.begin(), first_warnings.end(), [](const NamedWarning& w) {
          return w.property == "rows" ||
                 (w.property == "type" && (w.text.find("so changing its type fails") != std::string::npos ||
                                           w.text.find(" cannot become ") != std::string::npos));
        });
    if (c.script_fails) EXPECT_TRUE(rows_refuse) << "the compare did not say the rows refuse the script\n" << pair;
    // Nor may it refuse what the rows allow.
    if (mysql && c.must_agree && !c.script_fails) {
      EXPECT_FALSE(rows_refuse) << "the compare says the rows refuse a script they allow\n" << pair;
    }
    // A refusal the compare could only foresee as possible: on PostgreSQL
    // the script either runs or leaves the target as it was.
    const bool rows_may = std::find(properties.begin(), properties.end(), "rows_maybe") != properties.end();
    const bool refused_first = mysql && c.refused_first;
    if (rows_may && mysql && !refused_first) return;
    if (rows_may && !mysql && !script.empty()) {
      if (const std::string errors = run_script(target, script); !errors.empty()) {
        run_script(target, "ROLLBACK");
        EXPECT_TRUE(same_description(describe(false), before, mysql))
            << "a failed script left the target half changed\n" << pair;
        // Only the rows excuse it: a value refused (class 22) or a
        // constraint they break (class 23).
        static const std::regex row_error(R"re("code":"2[23])re");
        EXPECT_TRUE(std::regex_search(errors, row_error)) << "the script failed, not on the rows\n" << errors << pair;
        return;
      }
    }
    if (rows_refuse || refused_first) {
      // MariaDB changes tables statement by statement: the refusal the
      // user was told of must come before anything that holds data goes.
      if (mysql) {
        const std::string held = maria_holdings(target.server, t);
        const std::vector<std::string> objects = maria_objects(target.server, t);
        const Shell ran =
            shell(maria_client(target.server) + " -D " + maria_elsewhere(),
                  (c.loose_mode ? "SET SESSION sql_mode = '';\n" : "") + script, dir());
        EXPECT_NE(ran.rc, 0) << "the script the rows refuse ran\n" << pair;
        EXPECT_EQ(lost_holdings(held, maria_holdings(target.server, t)), "")
            << "the refused script dropped what held data first\n" << ran.output << "\n" << pair;
        const std::string after = describe(false);
        if (c.refused_whole || refused_first) {
          EXPECT_TRUE(same_description(before, after, mysql))
            << "the refused script changed the target before its refusal\n" << ran.output << "\n" << pair
              << "--- target dump before\n" << before << "--- target dump after\n" << after;
        }
        const std::vector<std::string> left = maria_objects(target.server, t);
        for (const std::string& object : objects) {
          EXPECT_NE(std::find(left.begin(), left.end(), object), left.end())
              << "the refused script dropped " << object << " first\n" << ran.output << "\n" << pair;
        }
        return;
      }
      EXPECT_NE(run_script(target, script), "") << pair;
      run_script(target, "ROLLBACK");
      EXPECT_TRUE(same_description(describe(false), before, mysql))
          << "a failed script left the target half changed\n" << pair;
      return;
    }
    for (const std::string& lacking : c.script_lacks) {
      EXPECT_EQ(script.find(lacking), std::string::npos) << "the script holds " << lacking << "\n" << pair;
    }
    // A MariaDB script runs in a session whose database is neither side's:
    // what it makes it makes in the target, and the session is left in its
    // own database.
    if (mysql) {
      ASSERT_EQ(run_script(target, "USE " + maria_elsewhere()), "");
    }
    if (mysql && c.through_client && !script.empty()) {
      const Shell ran = shell(maria_client(target.server) + " -D " + maria_elsewhere(), script, dir());
      ASSERT_EQ(ran.rc, 0) << "the engine's client refuses the saved script\n" << ran.output << "\n" << pair;
    } else if (!script.empty() && !rows_may) {
      const std::string errors = run_script(target, script);
      // A transaction left open would refuse the pairs that follow.
      if (!errors.empty() && !mysql) run_script(target, "ROLLBACK");
      ASSERT_EQ(errors, "") << pair;
      if (mysql) EXPECT_EQ(db.scalar(target.session, "select database()"), maria_elsewhere()) << pair;
    }
    for (const std::string& statement : c.session_after) {
      EXPECT_EQ(run_script(target, with_side(statement, t)), "") << "after the script, the session refuses\n"
                                                                  << statement << "\n" << pair;
    }
    const std::string got = describe(false);
    // What it changes there it makes the source's, or names.
    if (!mysql && beside(c) && pg_other_columns(target_db, other) != other_before &&
        std::none_of(first_warnings.begin(), first_warnings.end(),
                     [&](const NamedWarning& w) { return w.table.starts_with(other + "."); })) {
      EXPECT_EQ(pg_other_description(target_db, other, t),
                pg_other_description(source_db, s + "_o", s))
          << "the script changed " << other << ", yet no warning names its tables\n"
          << pair << "--- before\n"
          << other_before << "--- after\n"
          << pg_other_columns(target_db, other);
    }
    const json::Value second = diff(source, source_db, source_schema, target, target_db, target_schema);
    ASSERT_TRUE(second.find("items") != nullptr) << json::to_json(second);
    const std::string second_text = texts(*second.find("items")) + texts(*second.find("warnings"));
    const bool same = same_description(wanted, got, mysql);
    if (c.must_agree) {
      EXPECT_TRUE(same) << "the script left differences it could have made\n--- second compare\n" << second_text << pair
                        << "--- source dump\n" << wanted << "--- target dump\n" << got;
    }
    if (second_text.empty()) {
      EXPECT_TRUE(same) << "the next compare finds nothing, yet the sides differ\n" << pair << "--- source dump\n"
                        << wanted << "--- target dump\n" << got;
    } else if (same) {
      EXPECT_EQ(texts(*second.find("items")), "") << "the sides agree, yet the next compare finds differences\n"
                                                   << pair;
    } else {
      EXPECT_EQ(unnamed_differences(wanted, got, named_warnings(second, nullptr), mysql), "")
          << "differences no warning names\n--- second compare\n" << second_text << pair << "--- source dump\n"
          << wanted << "--- target dump\n" << got;
    }
    // What the compare leaves to the user may still behave otherwise.
    if (second.find("warnings")->as_array().empty()) {
      EXPECT_EQ(probe_outcomes(source_client, c.probes, in_sql(s, mysql)), probe_outcomes(target_client, c.probes, in_sql(t, mysql)))
          << pair;
    }
  }

  // A PostgreSQL database of the test's own, dropped at the end, and a
  // saved connection and session for it.
  // Where a pair lives: one database with two schemas, two databases with
  // a schema of the same name in each (public, the usual case), or two
  // databases with schemas of different names. On MariaDB, whose databases
  // are its schemas: two databases on one server, or one database name on
  // two servers. PostgreSQL also: one database with two schemas whose names
  // mix upper and lower case, so every name read must be quoted.
  enum class Place : std::uint8_t { two_schemas, same_name, two_names, mixed_case };

  // Where one case of a pair runs: its two sides with their databases and
  // (empty, made for it) schemas.
  struct PgPlace {
    const Engine& source;
    const Engine& target;
    std::string source_db;
    std::string target_db;
    std::string src;
    std::string dst;
  };

  // Each of `count` cases across two schemas of one database, then across
  // two databases of the test's own (named from `prefix`); `prepare` runs
  // first on each of the three databases.
  void pg_across_places(const std::string& prefix, std::size_t count, const std::function<void(const Engine&)>& prepare,
                        const std::function<void(std::size_t, const PgPlace&)>& each) {
    std::optional<ConnectionDraft> draft = testing::test_postgres_draft("PG");
    if (!draft) {
      CV_SKIP_OR_FAIL("no PostgreSQL test server (CV_PG_PORT unset)");
    }
    const Engine local = local_postgres(*draft);
    const std::string first_db = fmt::format("{}_{}_a", prefix, ::getpid());
    const std::string second_db = fmt::format("{}_{}_b", prefix, ::getpid());
    const Engine first = pg_database(*draft, first_db);
    const Engine second = pg_database(*draft, second_db);
    if (prepare) {
      for (const Engine* e : std::initializer_list<const Engine*>{&local, &first, &second}) prepare(*e);
    }
    for (std::size_t i = 0; i < count; ++i) {
      for (const bool one_database : {true, false}) {
        SCOPED_TRACE(one_database ? "across schemas" : "across databases");
        const PgPlace place{one_database ? local : first,
                            one_database ? local : second,
                            one_database ? "postgres" : first_db,
                            one_database ? "postgres" : second_db,
                            fmt::format("{}_{}_{}_src", prefix, ::getpid(), i),
                            fmt::format("{}_{}_{}_dst", prefix, ::getpid(), i)};
        for (const auto& [client, schema] : {std::pair{place.source.client, place.src},
                                             std::pair{place.target.client, place.dst}}) {
          setup(client, fmt::format("drop schema if exists {0} cascade; create schema {0};", schema));
          cleanup_.push_back({client, fmt::format("drop schema if exists {} cascade;", schema)});
        }
        each(i, place);
      }
    }
  }

  // Two databases of the test's own (named from `tag`), compared public
  // to public, as most users compare.
  struct AddedPair {
    std::string source_db;
    std::string target_db;
    Engine source;
    Engine target;
  };
  // `read_only`: the target's connection is made read only.
  std::optional<AddedPair> added_pair(const std::string& tag, bool read_only = false) {
    std::optional<ConnectionDraft> draft = testing::test_postgres_draft("PG");
    // Skipped (or failed under CI) here; the test then stops.
    if (!draft) {
      [] { CV_SKIP_OR_FAIL("no PostgreSQL test server (CV_PG_PORT unset)"); }();
      return std::nullopt;
    }
    const std::string source_db = fmt::format("cvsd_{}_{}_a", ::getpid(), tag);
    const std::string target_db = fmt::format("cvsd_{}_{}_b", ::getpid(), tag);
    ConnectionDraft target = *draft;
    target.config.read_only = read_only;
    return AddedPair{source_db, target_db, pg_database(*draft, source_db),
                     pg_database(target, target_db)};
  }

  // The compare of table t with column `column` on the source to t without
  // it over two rows on the target (none where not `over_rows`), domain d
  // (over `domain`), the functions it may call and the sequence it may
  // draw from made on the source, and on the target too where `both`.
  json::Value added_column_diff(const AddedPair& sides, const std::string& domain, bool both,
                                const std::string& column, bool over_rows = true) {
    const std::string made =
        "create function {s}.neg() returns int language sql as 'select -1';"
        "create function {s}.ok(int) returns boolean language sql as 'select $1 < 3';"
        "create sequence {s}.q;"
        "create domain {s}.inner_d as int check (value > 0); create domain {s}.d as " +
        domain + ";";
    const std::string fresh = "drop schema if exists public cascade; create schema public;";
    setup(sides.source.client,
          fresh + with_side(made + "create table {s}.t (id int primary key, " + column + ");",
                            "public"));
    setup(sides.target.client,
          fresh + with_side((both ? made : "") + "create table {s}.t (id int primary key);" +
                                std::string(over_rows ? "insert into {s}.t values (1), (2);" : ""),
                            "public"));
    return diff(sides.source, sides.source_db, "public", sides.target, sides.target_db, "public");
  }

  // Where a case with a schema beside the compared one runs: two databases
  // (compared schemas of one name or of two), the schema beside in both or
  // in the source's alone; or one database, the schema beside shared.
  struct BesidePlace {
    std::string name;
    bool one_database = false;
    bool one_name = false;
    bool beside_in_target = true;
  };
  // The test services' own database and two of the test's own (named from
  // `tag`), where such cases run.
  struct BesideEngines {
    Engine local;
    std::string first_db;
    std::string second_db;
    Engine first;
    Engine second;
  };
  BesideEngines beside_engines(const ConnectionDraft& draft, const std::string& tag) {
    const std::string first_db = fmt::format("{}_{}_a", tag, ::getpid());
    const std::string second_db = fmt::format("{}_{}_b", tag, ::getpid());
    return {local_postgres(draft), first_db, second_db, pg_database(draft, first_db), pg_database(draft, second_db)};
  }
  // One case's sides in a place, their schemas made anew (named from `tag`
  // and the case's index). In statements {s} is the side's schema, {o} the
  // one beside, {k} the side's own names there ("ks" and "kt" within one
  // database, where both sides share it) and {K} the source's.
  struct BesideSides {
    const Engine& source;
    const Engine& target;
    std::string source_db;
    std::string target_db;
    std::string src;
    std::string dst;
    std::string beside;
    std::string source_k;
    std::string target_k;

    std::string text(std::string sql, const std::string& side, const std::string& k) const {
      for (const auto& [mark, value] : {std::pair{"{k}", k}, std::pair{"{K}", source_k}}) {
        for (std::size_t at = sql.find(mark); at != std::string::npos; at = sql.find(mark, at + value.size())) {
          sql.replace(at, 3, value);
        }
      }
      return with_side(with_other(sql, beside), side);
    }
  };
  BesideSides beside_sides(const BesideEngines& engines, const BesidePlace& place, const std::string& tag,
                           std::size_t i) {
    const std::string prefix = fmt::format("{}_{}_{}", tag, ::getpid(), i);
    BesideSides at{place.one_database ? engines.local : engines.first,
                   place.one_database ? engines.local : engines.second,
                   place.one_database ? "postgres" : engines.first_db,
                   place.one_database ? "postgres" : engines.second_db,
                   prefix + (place.one_name ? "_s" : "_src"),
                   prefix + (place.one_name ? "_s" : "_dst"),
                   prefix + "_o",
                   place.one_database ? "ks" : "k",
                   place.one_database ? "kt" : "k"};
    std::vector<std::pair<const Engine*, std::string>> schemas = {
        {&at.source, at.src}, {&at.source, at.beside}, {&at.target, at.dst}};
    if (!place.one_database && place.beside_in_target) schemas.emplace_back(&at.target, at.beside);
    for (const auto& [side, schema] : schemas) {
      setup(side->client, fmt::format("drop schema if exists {0} cascade; create schema {0};", schema));
      cleanup_.push_back({side->client, fmt::format("drop schema if exists {} cascade;", schema)});
    }
    if (!place.one_database && !place.beside_in_target) {
      setup(at.target.client, fmt::format("drop schema if exists {} cascade;", at.beside));
    }
    return at;
  }

  void run_postgres(const std::vector<DiffCase>& cases, const std::function<std::vector<Place>(std::size_t)>& places);
  void run_mariadb(const std::vector<DiffCase>& cases, const std::function<std::vector<Place>(std::size_t)>& places);

  std::string spare_dir_;  // the folder of the test's own MariaDB server, if one runs
};

TEST_F(SchemaDiffServers, PostgresTargetsBecomeWhatTheSourceIs) {
  run_postgres(postgres_cases(), [](std::size_t i) {
    if (full()) return std::vector<Place>{Place::two_schemas, Place::same_name, Place::two_names, Place::mixed_case};
    return i % 3 == 0 ? std::vector<Place>{Place::two_schemas, Place::two_names}
                      : std::vector<Place>{i % 3 == 1 ? Place::same_name : Place::two_schemas};
  });
}
TEST_F(SchemaDiffServers, PostgresForeignKeysOntoOtherSchemasNeedTheirKeyOnTheTarget) {
  run_postgres(postgres_referred_elsewhere_cases(),
               [](std::size_t) { return std::vector<Place>{Place::same_name, Place::two_names}; });
}
// Names spelt like a schema that are not its (a table, an alias, a
// PL/pgSQL variable) stay as they are when the script moves a view or a
// routine to the target's schema, so the target's behaves as the source's:
// the same answer to the same statement on both sides, after the script.
// The dumps cannot judge these (the name is the schema's on one side only).
TEST_F(SchemaDiffServers, PostgresNamesSpeltLikeTheSchemaStayTheirOwn) {
  std::optional<ConnectionDraft> draft = testing::test_postgres_draft("PG");
  if (!draft) {
    CV_SKIP_OR_FAIL("no PostgreSQL test server (CV_PG_PORT unset)");
  }
  struct Case {
    std::string name;
    std::string source;  // {s} the side's schema, {src} and {dst} the two schemas' names
    std::string target;
    std::string rows;    // run on both sides
    std::string probe;
  };
  const std::vector<Case> cases = {
      {"a table named like the source schema, joined under an alias named like the target's",
       "create table {s}.{src} (id int, v text); create table {s}.other (id int, v text);"
       "create view {s}.w as select {src}.v from {s}.{src} join {s}.other {dst} using (id);",
       "create table {s}.{src} (id int, v text); create table {s}.other (id int, v text);",
       "insert into {s}.{src} values (1, 'from the table'); insert into {s}.other values (1, 'from other');",
       "select v from {s}.w"},
      {"a PL/pgSQL variable named like the source schema",
       "create table {s}.a (id int, v int);"
       "create function {s}.f() returns trigger language plpgsql as $f$declare {src} record; begin {src} := new; "
       "new.v := {src}.id; return new; end$f$;"
       "create trigger tr before insert on {s}.a for each row execute function {s}.f();",
       "create table {s}.a (id int, v int);",
       "",
       "insert into {s}.a (id) values (7) returning id, v"},
      {"an alias named like the source schema",
       "create table {s}.other (id int, v text); create view {s}.w as select {src}.v from {s}.other {src};",
       "create table {s}.other (id int, v text);",
       "insert into {s}.other values (1, 'x');",
       "select v from {s}.w"},
      {"a column of a table named like the source schema in a function's query",
       "create table {s}.{src} (id int, v int);"
       "create function {s}.total() returns bigint language plpgsql as $f$begin return (select sum({src}.v) from "
       "{s}.{src} where {src}.id > 0); end$f$;",
       "create table {s}.{src} (id int, v int);",
       "insert into {s}.{src} values (1, 5), (2, 6);",
       "select {s}.total()"},
  };
  pg_across_places("cvsn", cases.size(), {}, [&](std::size_t i, const PgPlace& at) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto text = [&](const std::string& sql, const std::string& side) {
      std::string out = sql;
      for (const auto& [mark, name] : {std::pair{"{src}", at.src}, std::pair{"{dst}", at.dst}}) {
        for (std::size_t from = out.find(mark); from != std::string::npos; from = out.find(mark, from + name.size())) {
          out.replace(from, std::string_view(mark).size(), name);
        }
      }
      return with_side(out, side);
    };
    setup(at.source.client, text(c.source, at.src) + text(c.rows, at.src));
    setup(at.target.client, text(c.target, at.dst) + text(c.rows, at.dst));
    const json::Value first_compare = diff(at.source, at.source_db, at.src, at.target, at.target_db, at.dst);
    ASSERT_TRUE(first_compare.find("sql") != nullptr) << json::to_json(first_compare);
    const std::string script = first_compare.find("sql")->as_string();
    const std::string errors = run_script(at.target, script);
    if (!errors.empty()) run_script(at.target, "ROLLBACK");
    EXPECT_EQ(errors, "") << script;
    const Shell wanted = shell(at.source.client + " -At", text(c.probe, at.src) + ";", dir());
    const Shell got = shell(at.target.client + " -At", text(c.probe, at.dst) + ";", dir());
    EXPECT_EQ(wanted.rc, 0) << wanted.output;
    EXPECT_EQ(got.rc, 0) << got.output << "\n" << script;
    EXPECT_EQ(got.output, wanted.output) << script;
    const json::Value again = diff(at.source, at.source_db, at.src, at.target, at.target_db, at.dst);
    ASSERT_TRUE(again.find("items") != nullptr) << json::to_json(again);
    EXPECT_EQ(texts(*again.find("items")), "") << script;
  });
}

// Objects of another schema (public) that a view, a default, a check or a
// trigger names keep their schema in the script, so it binds them there
// when it runs with the target's schema first on the path, as the editor
// opens it, even where that schema holds objects spelt alike.
TEST_F(SchemaDiffServers, PostgresNamesOfOtherSchemasKeepTheirSchema) {
  std::optional<ConnectionDraft> draft = testing::test_postgres_draft("PG");
  if (!draft) {
    CV_SKIP_OR_FAIL("no PostgreSQL test server (CV_PG_PORT unset)");
  }
  struct Case {
    std::string name;
    std::string source;  // {s} the side's schema, {p} the name of public's objects
    std::string target;
    std::string probe;
  };
  // Both schemas hold objects spelt like public's, which answer otherwise.
  const std::string alike =
      "create table {s}.{p} (v text); insert into {s}.{p} values ('from the schema');"
      "create function {s}.{p}_f() returns text language sql as $f$select 'from the schema'$f$;"
      "create function {s}.{p}_ok(x int) returns boolean language sql as $f$select true$f$;"
      "create function {s}.{p}_tf() returns trigger language plpgsql as $f$begin new.v := 'from the schema'; "
      "return new; end$f$; create type {s}.{p}_mood as enum ('x');"
      "create table {s}.{p}_k (id int primary key); insert into {s}.{p}_k values (1);";
  const std::vector<Case> cases = {
      {"a view over a table of public", alike + "create view {s}.w as select v from public.{p};", alike,
       "select v from {s}.w"},
      {"a default calling a function of public", alike + "create table {s}.a (id int, v text default public.{p}_f());",
       alike + "create table {s}.a (id int);", "insert into {s}.a (id) values (1) returning v"},
      {"a check calling a function of public", alike + "create table {s}.a (id int, check (public.{p}_ok(id)));",
       alike + "create table {s}.a (id int);", "insert into {s}.a (id) values (-1) returning id"},
      {"a trigger running a function of public",
       alike + "create table {s}.a (id int, v text); create trigger tr before insert on {s}.a for each row "
               "execute function public.{p}_tf();",
       alike + "create table {s}.a (id int, v text);", "insert into {s}.a (id) values (1) returning v"},
      {"columns of a type of public and of arrays of it",
       alike + "create table {s}.a (id int, m public.{p}_mood, ms public.{p}_mood[], n {s}.{p}_mood[]);",
       alike + "create table {s}.a (id int);",
       "insert into {s}.a values (1, 'happy', '{happy}', '{x}') returning m, ms, n"},
      {"a foreign key onto a table of public", alike + "create table {s}.a (id int, k int references public.{p}_k);",
       alike + "create table {s}.a (id int, k int references {s}.{p}_k);",
       "insert into {s}.a values (1, 2) returning k"},
      {"a foreign key onto the schema's own table", alike + "create table {s}.a (id int, k int references {s}.{p}_k);",
       alike + "create table {s}.a (id int, k int references public.{p}_k);",
       "insert into {s}.a values (1, 1) returning k"},
  };
  const std::string p = fmt::format("cvpub_{}", ::getpid());
  const std::string publics = fmt::format(
      "drop table if exists public.{0}; create table public.{0} (v text); insert into public.{0} values "
      "('from public');"
      "create or replace function public.{0}_f() returns text language sql as $f$select 'from public'$f$;"
      "create or replace function public.{0}_ok(x int) returns boolean language sql as $f$select x > 0$f$;"
      "create or replace function public.{0}_tf() returns trigger language plpgsql as $f$begin new.v := "
      "'from public'; return new; end$f$; drop type if exists public.{0}_mood; create type public.{0}_mood as "
      "enum ('happy'); drop table if exists public.{0}_k; create table public.{0}_k (id int primary key); "
      "insert into public.{0}_k values (2);",
      p);
  const std::string no_publics = fmt::format(
      "drop table if exists public.{0}; drop function if exists public.{0}_f(); drop function if exists "
      "public.{0}_ok(int); drop function if exists public.{0}_tf() cascade; drop type if exists public.{0}_mood; "
      "drop table if exists public.{0}_k cascade;",
      p);
  const auto prepare = [&](const Engine& e) {
    setup(e.client, publics);
    cleanup_.push_back({e.client, no_publics});
  };
  pg_across_places("cvpb", cases.size(), prepare, [&](std::size_t i, const PgPlace& at) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto text = [&](std::string sql, const std::string& side) {
      for (std::size_t from = sql.find("{p}"); from != std::string::npos; from = sql.find("{p}", from + p.size())) {
        sql.replace(from, 3, p);
      }
      return with_side(sql, side);
    };
    setup(at.source.client, text(c.source, at.src));
    setup(at.target.client, text(c.target, at.dst));
    const json::Value compare = diff(at.source, at.source_db, at.src, at.target, at.target_db, at.dst);
    ASSERT_TRUE(compare.find("sql") != nullptr) << json::to_json(compare);
    const std::string script = compare.find("sql")->as_string();
    ASSERT_NE(script, "");
    const std::string errors = run_script(at.target, fmt::format("SET search_path TO {}, public;\n", at.dst) + script);
    if (!errors.empty()) run_script(at.target, "ROLLBACK");
    run_script(at.target, "RESET search_path");
    EXPECT_EQ(errors, "") << script;
    const Shell wanted = shell(at.source.client + " -At", text(c.probe, at.src) + ";", dir());
    const Shell got = shell(at.target.client + " -At", text(c.probe, at.dst) + ";", dir());
    EXPECT_EQ(got.rc, wanted.rc) << got.output << "\n" << wanted.output << "\n" << script;
    EXPECT_EQ(got.output, wanted.output) << script;
  });
}

// A compared parent's children in another schema ({o}) are never compared,
// yet what the script does to the parent reaches them: their own settings
// stay as they are, each change the server carries to them is warned on
// them, and a parent they hold is left, not dropped with a failing script.
// The other schema's description is judged as well as the compared one's.
TEST_F(SchemaDiffServers, PostgresChildrenInOtherSchemasKeepTheirOwn) {
  struct Case {
    std::string name;
    std::string source;
    std::string target;
    std::vector<std::string> warned;  // "kind table name property", {o} the other schema
    bool must_agree = true;           // the compared schema agrees after the script
    // A child's rows or own default refuse the change: the script fails and
    // leaves both schemas as they were.
    bool refused = false;
    std::vector<std::string> unwarned{};  // what no warning may name
    std::vector<std::string> made{};  // items ("table kind name change") the second compare lacks
  };
  const std::vector<Case> cases = {
      {"own default and nullability",
       "create table {s}.p (id int, v text default 'src', w int); create table {o}.c (x int) inherits ({s}.p);"
       "alter table only {o}.c alter column v set default 'child'; alter table only {o}.c alter column w set not null;",
       "create table {s}.p (id int, v text default 'tgt', w int not null); create table {o}.c (x int) inherits ({s}.p);"
       "alter table only {o}.c alter column v set default 'child';",
       {}},
      {"nullability set on the parent alone",
       "create table {s}.p (id int, v text not null); create table {o}.c (x int) inherits ({s}.p);"
       "alter table only {o}.c alter column v drop not null;",
       "create table {s}.p (id int, v text); create table {o}.c (x int) inherits ({s}.p);",
       {}},
      {"a type change, an added and a dropped column and a check reach the child",
       "create table {s}.p (id bigint, a int, constraint p_ok check (id > 0)); create table {o}.c (x int) inherits "
       "({s}.p);",
       "create table {s}.p (id int, z int); create table {o}.c (x int) inherits ({s}.p);",
       {"column {o}.c id type", "column {o}.c a presence", "column {o}.c z presence", "constraint {o}.c p_ok presence"},
       true},
      {"a parent only in the target",
       "create table {s}.q (id int); create table {o}.c (id int, x int);",
       "create table {s}.q (id int); create table {s}.p (id int); create table {o}.c (x int) inherits ({s}.p);",
       {"table p p presence"},
       false},
      // The server converts the child's rows and casts its own default as
      // it retypes the parent: said on the child where it refuses.
      {"a type change the child's rows refuse",
       "create table {s}.p (id int, v int); create table {o}.c (x int) inherits ({s}.p);",
       "create table {s}.p (id int, v text); create table {o}.c (x int) inherits ({s}.p);"
       "insert into {s}.p values (1, '1'); insert into {o}.c values (2, 'abc', 0);",
       {"column {o}.c v type", "column {o}.c v rows"},
       false,
       true},
      {"a type change the child's own default refuses",
       "create table {s}.p (id int, v int); create table {o}.c (x int) inherits ({s}.p);",
       "create table {s}.p (id int, v text); create table {o}.c (x int) inherits ({s}.p);"
       "alter table only {o}.c alter column v set default 'abc';",
       {"column {o}.c v type", "column {o}.c v default"},
       false,
       true},
      {"a type change no cast reaches",
       "create table {s}.t (id int, c int);",
       "create table {s}.t (id int, c point);",
       {"column t c type"},
       false,
       true},
      // A partition elsewhere is converted with its parent as a child is.
      {"a type change a partition's own default elsewhere refuses",
       "create table {s}.r (id int, x int) partition by list (id);"
       "create table {o}.r1 partition of {s}.r for values in (1);",
       "create table {s}.r (id int, x text) partition by list (id);"
       "create table {o}.r1 partition of {s}.r for values in (1); alter table only {o}.r1 alter x set default 'zz';",
       {"column {o}.r1 x default"},
       false,
       true},
      {"a new partition over a default partition elsewhere holding its rows",
       "create table {s}.p (id int) partition by range (id);"
       "create table {s}.p1 partition of {s}.p for values from (0) to (10);",
       "create table {s}.p (id int) partition by range (id); create table {o}.pd partition of {s}.p default;"
       "insert into {s}.p values (1), (50);",
       {"partition p p1 rows", "partition p {o}.pd presence"},
       false,
       true},
      // A partition answers to the other side's of its name in its own
      // schema only.
      {"a partition in the compared schema against one of its name elsewhere",
       "create table {s}.p (id int, v text) partition by range (id);"
       "create table {s}.p1 partition of {s}.p for values from (0) to (10); create table {s}.q (id int, n int);",
       "create table {s}.p (id int, v text) partition by range (id);"
       "create table {o}.p1 partition of {s}.p for values from (0) to (10); insert into {s}.p values (1, 'a');"
       "create table {s}.q (id int);",
       {"partition p p1 presence", "partition p {o}.p1 presence"},
       false,
       false,
       {},
       {"q column n added"}},
      {"a partition elsewhere beside a plain table of its name",
       "create table {s}.p (id int, v text) partition by range (id);"
       "create table {s}.p1 partition of {s}.p for values from (0) to (10);",
       "create table {s}.p (id int, v text) partition by range (id);"
       "create table {o}.p1 partition of {s}.p for values from (0) to (10); create table {s}.p1 (z int);"
       "insert into {s}.p1 values (1);",
       {"partition p p1 presence", "partition p {o}.p1 presence"},
       false,
       false,
       {"table p1 p1 rows_lost"}},
      {"a partition elsewhere against one of its name in the compared schema",
       "create table {s}.p (id int) partition by range (id);"
       "create table {o}.p1 partition of {s}.p for values from (0) to (10);",
       "create table {s}.p (id int) partition by range (id);"
       "create table {s}.p1 partition of {s}.p for values from (0) to (10); insert into {s}.p values (1);",
       {"partition p p1 presence"},
       false},
      {"a type change the child's rows and own default take",
       "create table {s}.p (id int, v bigint); create table {o}.c (x int) inherits ({s}.p);"
       "alter table only {o}.c alter column v set default 7;",
       "create table {s}.p (id int, v int); create table {o}.c (x int) inherits ({s}.p);"
       "alter table only {o}.c alter column v set default 7; insert into {o}.c values (1, 2, 3);",
       {"column {o}.c v type"},
       true,
       false,
       {"column {o}.c v rows", "column {o}.c v rows_maybe", "column p v rows"}},
      // Nullability and defaults change on the parent alone, so the child
      // keeps its own, which the source's may not be.
      {"a parent made NOT NULL over a child's rows",
       "create table {s}.p (id int, n int not null); create table {o}.c (x int) inherits ({s}.p);",
       "create table {s}.p (id int, n int); create table {o}.c (x int) inherits ({s}.p);"
       "insert into {o}.c values (1, 2, 3);",
       {"column {o}.c n nullability"}},
      {"a parent's NOT NULL dropped",
       "create table {s}.p (id int, n int); create table {o}.c (x int) inherits ({s}.p);",
       "create table {s}.p (id int, n int not null); create table {o}.c (x int) inherits ({s}.p);",
       {"column {o}.c n nullability"}},
      {"a parent given a default",
       "create table {s}.p (id int, n int default 7); create table {o}.c (x int) inherits ({s}.p);",
       "create table {s}.p (id int, n int); create table {o}.c (x int) inherits ({s}.p);",
       {"column {o}.c n default"}},
      // The parent's own rows decide whether its NOT NULL can be set, not
      // those of a child elsewhere, which the statement does not reach.
      {"a parent made NOT NULL beside a child elsewhere holding NULL",
       "create table {s}.p (id int, n int not null); create table {s}.c () inherits ({s}.p);"
       "create table {o}.c2 () inherits ({s}.p);",
       "create table {s}.p (id int, n int); create table {s}.c () inherits ({s}.p);"
       "create table {o}.c2 () inherits ({s}.p); insert into {s}.p values (1, 1); insert into {s}.c values (2, 2);"
       "insert into {o}.c2 values (3, null);",
       {"column {o}.c2 n nullability"},
       true,
       false,
       {"column p n rows", "column c n rows"}},
      // A partition of the compared schema whose parent lives elsewhere is
      // named and left out of every statement; the rest is made.
      {"a partition of a parent elsewhere",
       "create table {o}.m (id int, n int default 1) partition by range (id);"
       "create table {s}.m1 partition of {o}.m for values from (0) to (10); create table {s}.t (id int);",
       "create table {o}.m (id int, n int default 1) partition by range (id);",
       {"partition  m1 presence"},
       false,
       false,
       {},
       {"t table t added"}},
      {"a partition divided again of a parent elsewhere",
       "create table {o}.m (id int, n int default 1) partition by range (id);"
       "create table {s}.m1 partition of {o}.m for values from (0) to (10) partition by list (n);"
       "create table {s}.m1a partition of {s}.m1 default; create table {s}.t (id int);",
       "create table {o}.m (id int, n int default 1) partition by range (id);",
       {"partition  m1 presence", "partition  m1a presence"},
       false,
       false,
       {},
       {"t table t added"}},
      {"a table the target has as a partition of a parent elsewhere",
       "create table {o}.m (id int) partition by range (id); create table {s}.m1 (id int);"
       "create table {s}.t (id int);",
       "create table {o}.m (id int) partition by range (id);"
       "create table {s}.m1 partition of {o}.m for values from (0) to (10);",
       {"table m1 m1 presence", "partition  m1 presence"},
       false,
       false,
       {},
       {"t table t added"}},
      {"a partition of a parent elsewhere with a default of its own",
       "create table {o}.m (id int, n int default 1) partition by range (id);"
       "create table {s}.m1 partition of {o}.m (n default 4) for values from (0) to (10); create table {s}.t (id int);",
       "create table {o}.m (id int, n int default 1) partition by range (id);",
       {"partition  m1 presence"},
       false,
       false,
       {},
       {"t table t added"}},
      // A partition living elsewhere keeps its own settings where its
      // parent's change reaches it, changed where it lives.
      {"a partition elsewhere keeps its own default",
       "create table {s}.m (id int, v int default 5) partition by range (id);"
       "create table {o}.m1 partition of {s}.m (v default 7) for values from (0) to (10);",
       "create table {s}.m (id int, v int default 3) partition by range (id);"
       "create table {o}.m1 partition of {s}.m (v default 7) for values from (0) to (10);",
       {}},
      {"a partition elsewhere keeps its own NOT NULL",
       "create table {s}.m (id int, k int) partition by range (id);"
       "create table {o}.m1 partition of {s}.m (k not null) for values from (0) to (10);",
       "create table {s}.m (id int, k int not null) partition by range (id);"
       "create table {o}.m1 partition of {s}.m for values from (0) to (10); insert into {s}.m values (1, 1);",
       {},
       true,
       false,
       {"column {o}.m1 k rows", "column m1 k rows"}},
      // What a partition or child elsewhere holds of its own passes the
      // compared table's rows; the script leaves that schema, so each
      // difference is named.
      {"a partition elsewhere with its own check, index and trigger on one side",
       "create function {s}.tf() returns trigger language plpgsql as $$begin new.a := 42; return new; end$$;"
       "create table {s}.p (id int, a int) partition by range (id); create table {o}.p1 partition of {s}.p "
       "(constraint ck check (a > 0)) for values from (0) to (10); create index p1a on {o}.p1 (a);"
       "create trigger pt before insert on {o}.p1 for each row execute function {s}.tf();",
       "create function {s}.tf() returns trigger language plpgsql as $$begin new.a := 42; return new; end$$;"
       "create table {s}.p (id int, a int) partition by range (id); create table {o}.p1 partition of {s}.p "
       "for values from (0) to (10);",
       {"constraint {o}.p1 ck presence", "index {o}.p1 p1a presence", "trigger {o}.p1 pt presence"}},
      {"a child elsewhere whose check and index differ",
       "create table {s}.par (id int, a int); create table {o}.kid (constraint ck check (a > 0), constraint k2 "
       "check (a < 9)) inherits ({s}.par);",
       "create table {s}.par (id int, a int); create table {o}.kid (constraint ck check (a > 1)) inherits ({s}.par);"
       "create index ki on {o}.kid (a);",
       {"constraint {o}.kid ck definition", "constraint {o}.kid k2 presence", "index {o}.kid ki presence"}},
      {"a child elsewhere holding the same of its own on both sides",
       "create table {s}.par (id int, a int); create table {o}.kid (constraint ck check (a > 0)) inherits ({s}.par);"
       "create index ki on {o}.kid (a);",
       "create table {s}.par (id int, a int); create table {o}.kid (constraint ck check (a > 0)) inherits ({s}.par);"
       "create index ki on {o}.kid (a);",
       {},
       true,
       false,
       {"constraint {o}.kid ck definition", "constraint {o}.kid ck presence", "index {o}.kid ki definition",
        "index {o}.kid ki presence"}},
      {"a child elsewhere only in the target",
       "create table {s}.par (a int);",
       "create table {s}.par (a int); create table {o}.kid () inherits ({s}.par); insert into {o}.kid values (1);",
       {"table {o}.kid {o}.kid presence"}},
  };
  pg_across_places("cvoc", cases.size(), nullptr, [&](std::size_t i, const PgPlace& at) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string source_other = at.src + "_o";
    const std::string target_other = at.dst + "_o";
    const auto text = [](const std::string& sql, const std::string& side, const std::string& other) {
      return with_side(with_other(sql, other), side);
    };
    for (const auto& [client, other] : {std::pair{at.source.client, source_other}, std::pair{at.target.client, target_other}}) {
      setup(client, fmt::format("drop schema if exists {0} cascade; create schema {0};", other));
      cleanup_.push_back({client, fmt::format("drop schema if exists {} cascade;", other)});
    }
    setup(at.source.client, text(c.source, at.src, source_other));
    setup(at.target.client, text(c.target, at.dst, target_other));
    // The other schema as each side holds it, the compared one's name read
    // as MAIN.
    const std::string wanted_other = pg_other_description(at.source_db, source_other, at.src);
    const std::string had_other = pg_other_description(at.target_db, target_other, at.dst);
    const json::Value compare = diff(at.source, at.source_db, at.src, at.target, at.target_db, at.dst);
    ASSERT_TRUE(compare.find("sql") != nullptr) << json::to_json(compare);
    const std::string script = compare.find("sql")->as_string();
    std::vector<std::string> named;
    for (const NamedWarning& w : named_warnings(compare, nullptr)) {
      named.push_back(fmt::format("{} {} {} {}", w.kind, w.table, w.name, w.property));
    }
    for (const std::string& w : c.warned) {
      const std::string wanted = text(w, at.dst, target_other);
      EXPECT_NE(std::find(named.begin(), named.end(), wanted), named.end())
          << wanted << " is not warned\n" << fmt::format("{}", fmt::join(named, "\n")) << "\n" << script;
    }
    for (const std::string& w : c.unwarned) {
      const std::string unwanted = text(w, at.dst, target_other);
      EXPECT_EQ(std::find(named.begin(), named.end(), unwanted), named.end())
          << unwanted << " is warned\n" << fmt::format("{}", fmt::join(named, "\n")) << "\n" << script;
    }
    if (c.refused) {
      const std::string had = pg_description(at.target_db, at.dst);
      EXPECT_NE(run_script(at.target, script), "") << "the script the child refuses ran\n" << script;
      run_script(at.target, "ROLLBACK");
      EXPECT_EQ(pg_description(at.target_db, at.dst), had) << script;
      EXPECT_EQ(pg_other_description(at.target_db, target_other, at.dst), had_other) << script;
      return;
    }
    const std::string errors = run_script(at.target, script);
    if (!errors.empty()) run_script(at.target, "ROLLBACK");
    ASSERT_EQ(errors, "") << script;
    if (!c.made.empty()) {
      const json::Value second = diff(at.source, at.source_db, at.src, at.target, at.target_db, at.dst);
      ASSERT_TRUE(second.find("items") != nullptr) << json::to_json(second);
      const std::string left = texts(*second.find("items"));
      for (const std::string& m : c.made) EXPECT_EQ(left.find(m), std::string::npos) << left << "\n" << script;
    }
    const std::string got_other = pg_other_description(at.target_db, target_other, at.dst);
    if (c.warned.empty()) {
      EXPECT_EQ(got_other, wanted_other) << script;
    } else if (!c.must_agree) {
      // What the script leaves is left as it was.
      EXPECT_EQ(got_other, had_other) << script;
    }
    if (c.must_agree) {
      EXPECT_EQ(pg_description(at.target_db, at.dst), pg_description(at.source_db, at.src)) << script;
      const json::Value second = diff(at.source, at.source_db, at.src, at.target, at.target_db, at.dst);
      ASSERT_TRUE(second.find("items") != nullptr) << json::to_json(second);
      EXPECT_EQ(texts(*second.find("items")), "") << script;
    }
  });
}

// What lives in a schema beside the compared one ({o}: a child, a new
// partition) is built in the target's schema of that name where the two
// sides are databases told apart: afterwards the schema beside agrees on
// both sides as the compared one does. Within one database that schema is
// the source's own, and where the target lacks it nothing answers to it:
// each difference is named and the script leaves the schema untouched.
TEST_F(SchemaDiffServers, PostgresWhatLivesInOtherSchemasIsBuiltWhereItsSchemaIsTold) {
  std::optional<ConnectionDraft> draft = testing::test_postgres_draft("PG");
  if (!draft) {
    CV_SKIP_OR_FAIL("no PostgreSQL test server (CV_PG_PORT unset)");
  }
  struct Case {
    std::string name;
    std::string source;  // {s} the side's schema, {o} the schema beside, {k} the side's name of
                         // what lives there
    std::string target;
    // What the compare names where the schema beside cannot be told, each
    // "kind table name property"; {k} the target's name, {K} the source's.
    std::vector<std::string> named;
    // Where it can be told, the target's rows refuse the script.
    bool refused_apart = false;
  };
  const std::vector<Case> cases = {
      {"a parent made NOT NULL over its child's rows",
       "create table {s}.p (id int, n int not null); create table {o}.{k} (x int) inherits ({s}.p);",
       "create table {s}.p (id int, n int); create table {o}.{k} (x int) inherits ({s}.p);insert "
       "into {o}.{k} values (1, 2, 3);",
       {"column {o}.{k} n nullability"}},
      {"a parent's NOT NULL dropped",
       "create table {s}.p (id int, n int); create table {o}.{k} (x int) inherits ({s}.p);",
       "create table {s}.p (id int, n int not null); create table {o}.{k} (x int) inherits ({s}.p);",
       {"column {o}.{k} n nullability"}},
      {"a parent given a default its child took",
       "create table {s}.p (id int, n int default 7); create table {o}.{k} (x int) inherits "
       "({s}.p);",
       "create table {s}.p (id int, n int); create table {o}.{k} (x int) inherits ({s}.p);",
       {"column {o}.{k} n default"}},
      {"a parent's default dropped beside its child's own",
       "create table {s}.p (id int, n int, w int not null); create table {o}.{k} (x int) inherits "
       "({s}.p);alter table only {o}.{k} alter column n set default 5; alter table only {o}.{k} "
       "alter column w drop not null;",
       "create table {s}.p (id int, n int default 7, w int); create table {o}.{k} (x int) inherits "
       "({s}.p);",
       {"column {o}.{k} n default", "column {o}.{k} w nullability"}},
      {"a parent's NOT NULL dropped beside its child's own default",
       "create table {s}.p (id int, a text); create table {o}.{k} (x int) inherits ({s}.p);",
       "create table {s}.p (id int, a text not null); create table {o}.{k} (x int) inherits "
       "({s}.p);alter table only {o}.{k} alter column a set default 'c';",
       {"column {o}.{k} a nullability"}},
      {"a child differing under a parent that agrees",
       "create table {s}.p (id int, n int); create table {o}.{k} (x int) inherits ({s}.p);",
       "create table {s}.p (id int, n int); create table {o}.{k} (x int) inherits ({s}.p);alter "
       "table only {o}.{k} alter column n set default 3; alter table only {o}.{k} alter column id "
       "set not null;",
       {}},
      {"a parent made NOT NULL over its child's NULL",
       "create table {s}.p (id int, n int not null); create table {o}.{k} (x int) inherits ({s}.p);",
       "create table {s}.p (id int, n int); create table {o}.{k} (x int) inherits ({s}.p);insert "
       "into {o}.{k} values (1, null, 3);",
       {"column {o}.{k} n nullability"},
       true},
      {"a new partition beside, with a default of its own",
       "create table {s}.m (id int, v int default 4) partition by range (id);create table "
       "{o}.{k}_m1 partition of {s}.m (v default 9) for values from (0) to (10);create table {s}.t "
       "(id int);",
       "create table {s}.m (id int, v int default 4) partition by range (id);",
       {"partition m {o}.{K}_m1 presence"}},
      {"a new partition beside, divided again",
       "create table {s}.m (id int, v int) partition by range (id);create table {o}.{k}_m1 "
       "partition of {s}.m for values from (0) to (10) partition by list (v);create table "
       "{s}.{k}_m1a partition of {o}.{k}_m1 default;",
       "create table {s}.m (id int, v int) partition by range (id);",
       {"partition m {o}.{K}_m1 presence", "partition {K}_m1 {K}_m1a presence"}},
  };
  const std::vector<BesidePlace> places = {
      {"two databases, one schema name", false, true},
      {"two databases, two schema names", false, false},
      {"two databases, the schema beside in the source only", false, false, false},
      {"one database", true, false}};
  const BesideEngines engines = beside_engines(*draft, "cvot");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    if (!picked(c.name)) continue;
    SCOPED_TRACE(c.name);
    for (const BesidePlace& place : places) {
      SCOPED_TRACE(place.name);
      if (!place.beside_in_target && c.target.find("{o}") != std::string::npos) continue;
      const BesideSides at = beside_sides(engines, place, "cvot", i);
      const Engine& source = at.source;
      const Engine& target = at.target;
      const std::string& source_db = at.source_db;
      const std::string& target_db = at.target_db;
      const std::string& src = at.src;
      const std::string& dst = at.dst;
      const std::string& beside = at.beside;
      const std::string& source_k = at.source_k;
      const std::string& target_k = at.target_k;
      const auto text = [&](const std::string& sql, const std::string& side, const std::string& k) {
        return at.text(sql, side, k);
      };
      setup(source.client, text(c.source, src, source_k));
      setup(target.client, text(c.target, dst, target_k));
      const bool told = !place.one_database && place.beside_in_target;
      const std::string had = pg_description(target_db, dst);
      const std::string had_beside = told ? pg_other_description(target_db, beside, dst) : "";
      // Within one database the schema beside holds the source's own too,
      // which their columns show whatever the target's parents become.
      const auto sources_beside = [&] {
        std::istringstream lines(pg_other_columns(source_db, beside));
        std::string out;
        for (std::string line; std::getline(lines, line);) {
          if (!line.starts_with(target_k)) out += line + "\n";
        }
        return out;
      };
      const std::string shared_beside = place.one_database ? sources_beside() : "";
      const json::Value compare = diff(source, source_db, src, target, target_db, dst);
      ASSERT_TRUE(compare.find("sql") != nullptr) << json::to_json(compare);
      const std::string script = compare.find("sql")->as_string();
      const std::vector<std::string> named = warned_subjects(compare);
      const std::string all_named = fmt::format("{}", fmt::join(named, "\n"));
      for (const std::string& w : c.named) {
        const std::string subject = text(w, dst, target_k);
        const bool found = std::find(named.begin(), named.end(), subject) != named.end();
        EXPECT_EQ(found, !told) << subject
                                << (told ? " is named, though it is built\n" : " is not named\n")
                                << all_named << "\n"
                                << script;
      }
      if (told && c.refused_apart) {
        EXPECT_NE(
            std::find(named.begin(), named.end(), text("column {o}.{k} n rows", dst, target_k)),
            named.end())
            << "the child's rows are not said to refuse the script\n"
            << all_named << "\n"
            << script;
        EXPECT_NE(run_script(target, script), "") << "the script the child's rows refuse ran\n"
                                                  << script;
        run_script(target, "ROLLBACK");
        EXPECT_EQ(pg_description(target_db, dst), had) << script;
        EXPECT_EQ(pg_other_description(target_db, beside, dst), had_beside) << script;
        continue;
      }
      const std::string errors = run_script(target, script);
      if (!errors.empty()) run_script(target, "ROLLBACK");
      ASSERT_EQ(errors, "") << script;
      if (told) {
        EXPECT_EQ(pg_description(target_db, dst), pg_description(source_db, src)) << script;
        EXPECT_EQ(pg_other_description(target_db, beside, dst),
                  pg_other_description(source_db, beside, src))
            << script;
        const json::Value second_compare = diff(source, source_db, src, target, target_db, dst);
        ASSERT_TRUE(second_compare.find("items") != nullptr) << json::to_json(second_compare);
        EXPECT_EQ(texts(*second_compare.find("items")), "") << script;
      } else if (place.one_database) {
        EXPECT_EQ(sources_beside(), shared_beside) << "the script changed the source's tables\n"
                                                    << script;
      }
    }
  }
}

// Across databases whose compared schemas and the schemas beside share
// their names, a partition answers to the other side's of its name in the
// same schema only: one of that name elsewhere is named on both sides, and
// the script touches neither, the rest of the change made.
TEST_F(SchemaDiffServers, PostgresPartitionsAnswerOnlyInTheirOwnSchema) {
  std::optional<ConnectionDraft> draft = testing::test_postgres_draft("PG");
  if (!draft) {
    CV_SKIP_OR_FAIL("no PostgreSQL test server (CV_PG_PORT unset)");
  }
  struct Case {
    std::string name;
    std::string source;  // {s} the compared schema, {o} the one beside
    std::string target;
    std::vector<std::string> named;  // "kind table name property"
  };
  const std::vector<Case> cases = {
      {"the target's partition lives beside",
       "create table {s}.p (id int, v text) partition by range (id);"
       "create table {s}.p1 partition of {s}.p for values from (0) to (10); create table {s}.q (id "
       "int, n int);",
       "create table {s}.p (id int, v text) partition by range (id);"
       "create table {o}.p1 partition of {s}.p for values from (0) to (10); insert into {s}.p "
       "values (1, 'a');"
       "create table {s}.q (id int);",
       {"partition p p1 presence", "partition p {o}.p1 presence"}},
      {"the source's partition lives beside",
       "create table {s}.p (id int) partition by range (id);"
       "create table {o}.p1 partition of {s}.p for values from (0) to (10); create table {s}.q (id "
       "int, n int);",
       "create table {s}.p (id int) partition by range (id);"
       "create table {s}.p1 partition of {s}.p for values from (0) to (10); insert into {s}.p "
       "values (1);"
       "create table {s}.q (id int);",
       {"partition p {o}.p1 presence", "partition p p1 presence"}},
      {"a plain table beside the partition of its name",
       "create table {s}.p (id int, v text) partition by range (id);"
       "create table {s}.p1 partition of {s}.p for values from (0) to (10); create table {s}.q (id "
       "int, n int);",
       "create table {s}.p (id int, v text) partition by range (id);"
       "create table {o}.p1 partition of {s}.p for values from (0) to (10); create table {s}.p1 (z "
       "int);"
       "insert into {s}.p1 values (1); create table {s}.q (id int);",
       {"partition p p1 presence", "partition p {o}.p1 presence"}},
  };
  const std::string first_db = fmt::format("cvpa_{}_a", ::getpid());
  const std::string second_db = fmt::format("cvpa_{}_b", ::getpid());
  const Engine source = pg_database(*draft, first_db);
  const Engine target = pg_database(*draft, second_db);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    if (!picked(c.name)) continue;
    SCOPED_TRACE(c.name);
    const std::string schema = fmt::format("cvpa_{}_{}_s", ::getpid(), i);
    const std::string beside = fmt::format("cvpa_{}_{}_o", ::getpid(), i);
    for (const Engine* side : {&source, &target}) {
      for (const std::string& name : {schema, beside}) {
        setup(side->client,
              fmt::format("drop schema if exists {0} cascade; create schema {0};", name));
        cleanup_.push_back({side->client, fmt::format("drop schema if exists {} cascade;", name)});
      }
    }
    setup(source.client, with_side(with_other(c.source, beside), schema));
    setup(target.client, with_side(with_other(c.target, beside), schema));
    const std::string had_beside = pg_other_description(second_db, beside, schema);
    for (const bool again : {false, true}) {
      SCOPED_TRACE(again ? "second compare" : "first compare");
      const json::Value compare = diff(source, first_db, schema, target, second_db, schema);
      ASSERT_TRUE(compare.find("sql") != nullptr) << json::to_json(compare);
      const std::string script = compare.find("sql")->as_string();
      std::vector<std::string> named;
      for (const NamedWarning& w : named_warnings(compare, nullptr)) {
        named.push_back(fmt::format("{} {} {} {}", w.kind, w.table, w.name, w.property));
      }
      for (const std::string& w : c.named) {
        const std::string subject = with_other(w, beside);
        EXPECT_NE(std::find(named.begin(), named.end(), subject), named.end())
            << subject << " is not named\n"
            << fmt::format("{}", fmt::join(named, "\n")) << "\n"
            << script;
      }
      const std::string errors = run_script(target, script);
      if (!errors.empty()) run_script(target, "ROLLBACK");
      ASSERT_EQ(errors, "") << script;
      EXPECT_EQ(pg_other_description(second_db, beside, schema), had_beside) << script;
      const std::string left = texts(*compare.find("items"));
      if (again) EXPECT_EQ(left.find("q column n"), std::string::npos) << left << "\n" << script;
    }
    // The plain table keeps its row.
    if (c.target.find("(z int)") != std::string::npos) {
      EXPECT_EQ(
          run_script(target,
                     fmt::format("do $$ begin if not exists (select 1 from {}.p1 where z = 1) "
                                 "then raise 'the row is lost'; end if; end $$",
                                 schema)),
          "");
    }
  }
}

// A new table inheriting from a table beside the compared schema ({o})
// hangs on the target under that parent's counterpart: the parent itself
// within one database, the one of that schema across databases told
// apart; where none can be told, the script leaves the parent out, the
// table holding every column as its own, and names it. A child beside
// that only the source's table has is never read, so it is named.
TEST_F(SchemaDiffServers, PostgresLineageBesideTheSchemaAnswersOnTheTarget) {
  std::optional<ConnectionDraft> draft = testing::test_postgres_draft("PG");
  if (!draft) {
    CV_SKIP_OR_FAIL("no PostgreSQL test server (CV_PG_PORT unset)");
  }
  struct Case {
    std::string name;
    std::string source;  // {s} the side's schema, {o} the one beside, {k} the side's names there
    std::string target;
    std::string target_beside;  // run on the target where it holds the schema beside
    std::string child;          // the target's table whose parents are judged, "" none
    std::string parents;        // its parents where the schema beside is told; {K} the source's names
    std::string parents_untold{};
    // Each "kind table name property": named where the schema beside cannot
    // be told, named in every place, named unless the sides are two
    // databases told apart.
    std::vector<std::string> untold{};
    std::vector<std::string> always{};
    std::vector<std::string> unless_apart{};
    bool agrees = true;  // where told, the compared schema agrees after the script
  };
  const std::vector<Case> cases = {
      {"a new child of a parent beside",
       "create table {o}.{k}par (id int, v text default 'x'); create table {s}.c (w int not null) "
       "inherits ({o}.{k}par);",
       "create table {s}.q (id int);", "create table {o}.{k}par (id int, v text default 'x');", "c",
       "{o}.{K}par", "", {"table c c inherits"}},
      {"a new child of the compared schema's parent and of one beside",
       "create table {o}.{k}par (id int); create table {s}.p (v text); create table {s}.c (w int) "
       "inherits ({s}.p, {o}.{k}par);",
       "create table {s}.p (v text);", "create table {o}.{k}par (id int);", "c", "{s}.p, {o}.{K}par",
       "{s}.p", {"table c c inherits"}},
      {"a new child of a new parent of the compared schema",
       "create table {s}.p (id int, v text); create table {s}.c (w int) inherits ({s}.p);",
       "create table {s}.q (id int);", "", "c", "{s}.p", "{s}.p", {}, {"!table c c inherits"}},
      {"a child beside only in the source",
       "create table {s}.p (id int); create table {o}.{k}c (x int) inherits ({s}.p);",
       "create table {s}.p (id int);", "", "", "", "", {}, {"table {o}.{K}c {o}.{K}c presence"}},
      {"a new parent with a child beside",
       "create table {s}.p (id int); create table {o}.{k}c (x int) inherits ({s}.p);",
       "create table {s}.q (id int);", "", "", "", "", {}, {"table {o}.{K}c {o}.{K}c presence"}},
      {"a partition beside of a table partitioned otherwise",
       "create table {s}.m (id int) partition by list (id);"
       "create table {o}.{k}m1 partition of {s}.m for values in (1);",
       "create table {s}.m (id int) partition by range (id);", "", "", "", "", {},
       {"table m m partitioning", "partition m {o}.{K}m1 presence"},
       {},
       false},
      {"a child beside on both sides",
       "create table {s}.p (id int); create table {o}.{k}c (x int) inherits ({s}.p);",
       "create table {s}.p (id int);", "create table {o}.{k}c (x int) inherits ({s}.p);", "", "", "", {},
       {}, {"table {o}.{K}c {o}.{K}c presence"}},
      // Its own checks (one NO INHERIT) are made with it; the parent's come
      // with the inheritance.
      {"a new child of a parent beside with checks of its own",
       "create table {o}.{k}par (id int, v text, constraint par_ok check (id > 0)); create table {s}.c (w int, "
       "constraint k1 check (w > 0), constraint k2 check (w < 100) no inherit) inherits ({o}.{k}par);",
       "create table {s}.q (id int);", "create table {o}.{k}par (id int, v text, constraint par_ok check (id > 0));",
       "c", "{o}.{K}par", "", {"table c c inherits"}},
  };
  const std::vector<BesidePlace> places = {
      {"one database", true, false},
      {"two databases, two schema names", false, false},
      {"two databases, the schema beside in the source only", false, false, false}};
  const BesideEngines engines = beside_engines(*draft, "cvln");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    if (!picked(c.name)) continue;
    SCOPED_TRACE(c.name);
    for (const BesidePlace& place : places) {
      SCOPED_TRACE(place.name);
      const BesideSides at = beside_sides(engines, place, "cvln", i);
      const bool told = place.one_database || place.beside_in_target;
      setup(at.source.client, at.text(c.source, at.src, at.source_k));
      setup(at.target.client, at.text(c.target, at.dst, at.target_k));
      if (told && !c.target_beside.empty()) setup(at.target.client, at.text(c.target_beside, at.dst, at.target_k));
      const json::Value compare = diff(at.source, at.source_db, at.src, at.target, at.target_db, at.dst);
      ASSERT_TRUE(compare.find("sql") != nullptr) << json::to_json(compare);
      const std::string script = compare.find("sql")->as_string();
      const std::vector<std::string> named = warned_subjects(compare);
      const std::string all_named = fmt::format("{}", fmt::join(named, "\n"));
      const auto expect_named = [&](const std::vector<std::string>& list, bool wanted) {
        for (const std::string& w : list) {
          const bool absent = w.starts_with("!");
          const std::string subject = at.text(absent ? w.substr(1) : w, at.dst, at.target_k);
          const bool found = std::find(named.begin(), named.end(), subject) != named.end();
          EXPECT_EQ(found, wanted && !absent) << subject << (found ? " is named\n" : " is not named\n") << all_named
                                              << "\n" << script;
        }
      };
      expect_named(c.untold, !told);
      expect_named(c.always, true);
      expect_named(c.unless_apart, place.one_database || !place.beside_in_target);
      const std::string errors = script.empty() ? "" : run_script(at.target, script);
      if (!errors.empty()) run_script(at.target, "ROLLBACK");
      ASSERT_EQ(errors, "") << script;
      if (!c.child.empty()) {
        // What the catalogue says of the child on one side: {0} its schema, {1} its name.
        const auto of_child = [&](const std::string& database, const std::string& schema, std::string_view query) {
          const Shell read = shell(pg_client("psql", database) + " -At",
                                   fmt::format(fmt::runtime(query), schema, c.child), dir());
          EXPECT_EQ(read.rc, 0) << read.output;
          return read.output;
        };
        const std::string parents =
            "select coalesce(string_agg(n.nspname || '.' || p.relname, ', ' order by i.inhseqno), '') from "
            "pg_inherits i join pg_class k on k.oid = i.inhrelid join pg_namespace kn on kn.oid = k.relnamespace "
            "join pg_class p on p.oid = i.inhparent join pg_namespace n on n.oid = p.relnamespace where "
            "kn.nspname = '{0}' and k.relname = '{1}';";
        const std::string wanted = at.text(told ? c.parents : c.parents_untold, at.dst, at.target_k);
        EXPECT_EQ(of_child(at.target_db, at.dst, parents), wanted + "\n") << script;
        // Whatever it hangs under, it holds the source's columns.
        const std::string columns =
            "select a.attname, format_type(a.atttypid, a.atttypmod), a.attnotnull, pg_get_expr(d.adbin, "
            "d.adrelid) from pg_attribute a join pg_class k on k.oid = a.attrelid join pg_namespace n on n.oid = "
            "k.relnamespace left join pg_attrdef d on d.adrelid = k.oid and d.adnum = a.attnum where n.nspname = "
            "'{0}' and k.relname = '{1}' and a.attnum > 0 and not a.attisdropped order by a.attnum;";
        EXPECT_EQ(of_child(at.target_db, at.dst, columns), of_child(at.source_db, at.src, columns)) << script;
      }
      const json::Value second_compare = diff(at.source, at.source_db, at.src, at.target, at.target_db, at.dst);
      ASSERT_TRUE(second_compare.find("items") != nullptr) << json::to_json(second_compare);
      if (told && c.agrees) {
        EXPECT_EQ(pg_description(at.target_db, at.dst), pg_description(at.source_db, at.src)) << script;
        EXPECT_EQ(texts(*second_compare.find("items")), "") << script;
      } else if (!told) {
        // What the script left out stays named.
        const std::vector<std::string> again = warned_subjects(second_compare);
        for (const std::string& w : c.untold) {
          if (w.starts_with("!")) continue;
          const std::string subject = at.text(w, at.dst, at.target_k);
          EXPECT_NE(std::find(again.begin(), again.end(), subject), again.end())
              << subject << " is not named again\n" << script;
        }
      }
    }
  }
}

TEST_F(SchemaDiffServers, MariaDbTargetsBecomeWhatTheSourceIs) {
  run_mariadb(mariadb_cases(), [](std::size_t i) {
    if (full() || i % 3 == 1) return std::vector<Place>{Place::two_schemas, Place::same_name};
    return std::vector<Place>{Place::two_schemas};
  });
}

TEST_F(SchemaDiffServers, PostgresSeededPairs) {
  // Past the first seeds, those that took a sequence the target had with
  // the target's options, and those whose children kept settings of their
  // own against their parents'.
  const std::vector<std::uint64_t> seeds = diff_seeds({25, 26, 29, 41, 68, 92, 223, 244});
  std::vector<DiffCase> cases;
  for (const std::uint64_t seed : seeds) cases.push_back(random_case(seed, false));
  // Each seed in its own places, wherever it runs.
  run_postgres(cases, [&seeds](std::size_t at) {
    const std::uint64_t i = seeds[at] - 1;
    std::vector<Place> out{i % 3 == 0 ? Place::same_name : i % 3 == 1 ? Place::two_schemas : Place::two_names};
    // Every fourth seed again across schemas of mixed-case names.
    if (i % 4 == 3) out.push_back(Place::mixed_case);
    return out;
  });
}

// Across databases with each side's schema empty: every object of the
// script is made in the target's database, none in the source's.
const std::vector<DiffCase>& mariadb_empty_schema_cases() {
  static const std::vector<DiffCase> cases = {
      {"views_routines_events_and_triggers_with_no_schema",
       "create table {s}.a (x int); create view {s}.zz as select x from {s}.a;"
       "create view {s}.aa as select x + 1 as x from {s}.zz;"
       "create function {s}.f(a int) returns int deterministic return a + 2;"
       "create procedure {s}.p(in a int) select a;"
       "create trigger {s}.tg before insert on {s}.a for each row set new.x = new.x + 1;"
       "create event {s}.e on schedule every 1 day starts '2030-01-01 00:00:00' do delete from {s}.a where x < 0;",
       "create table {s}.a (x int); create view {s}.zz as select x * 5 as x from {s}.a;"
       "create view {s}.aa as select x from {s}.zz;"
       "create function {s}.f(a int) returns int deterministic return a + 1;"
       "create procedure {s}.p(in a int) select a + 1;"
       "create event {s}.e on schedule every 2 day starts '2030-01-01 00:00:00' do delete from {s}.a;",
       "insert into {s}.a values (1);",
       {"select * from {s}.aa", "select {s}.f(1)"},
       false,
       true},
  };
  return cases;
}

TEST_F(SchemaDiffServers, MariaDbEmptySchemaIsTheDatabaseItself) {
  empty_schema_ = true;
  const std::vector<DiffCase>& cases = mariadb_empty_schema_cases();
  run_mariadb(cases, [](std::size_t) { return std::vector<Place>{Place::two_schemas}; });
  // The source is as it was.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string s = fmt::format("cvsd_{}_{}_src", ::getpid(), i);
    const Shell listed = shell(maria_client(), fmt::format(
        "select view_definition from information_schema.views where table_schema = '{0}' and table_name = 'zz' "
        "union all select routine_definition from information_schema.routines where routine_schema = '{0}';", s), dir());
    EXPECT_EQ(listed.output.find("* 5"), std::string::npos) << listed.output;
    EXPECT_EQ(listed.output.find("a + 1"), std::string::npos) << listed.output;
  }
}

// Across databases, a table, an alias or a column's table named like the
// source's database is no database: the bodies moved to the target keep
// reading what they read, and only the database part of a name moves.
TEST_F(SchemaDiffServers, MariaDbBodiesKeepTheirTablesAndAliasesAcrossDatabases) {
  if (env_text("CV_MARIADB_HOST").empty() || env_text("CV_MARIADB_PORT").empty()) {
    CV_SKIP_OR_FAIL("no MariaDB test server");
  }
  ConnectionDraft draft;
  draft.name = "MariaDB";
  draft.config.engine = EngineKind::mariadb;
  draft.config.host = env_text("CV_MARIADB_HOST");
  draft.config.port = static_cast<std::uint16_t>(std::stoi(env_text("CV_MARIADB_PORT")));
  draft.config.username = env_text("CV_MARIADB_USER");
  draft.config.ssl_mode = SslMode::disable;
  Engine e{maria_client(), save(draft, env_text("CV_MARIADB_PASSWORD")), "", shared_maria()};
  e.session = db.open(e.connection);
  const std::string s = fmt::format("cvsd_{}_rn_src", ::getpid());
  const std::string t = fmt::format("cvsd_{}_rn_dst", ::getpid());
  for (const std::string& name : {s, t}) {
    setup(e.client, fmt::format("drop database if exists {0}; create database {0};", name));
    cleanup_.push_back({e.client, fmt::format("drop database if exists {};", name)});
  }
  const auto both = [&](const std::string& side) {
    return fmt::format("create table {0}.{1} (id int); create table {0}.b (x int); create table {0}.a (x int, y int);",
                       side, s);
  };
  setup(e.client, both(s) + fmt::format(
      "create view {0}.v as select {0}.id from {0}.{0} join {0}.{0} as {1} using (id);"
      "create view {0}.w as select {0}.x from {0}.b {0};"
      "create trigger {0}.tr before insert on {0}.a for each row set new.y = (select max({0}.x) from {0}.b {0});",
      s, t));
  setup(e.client, both(t) + fmt::format("insert into {0}.{1} values (1), (2); insert into {0}.b values (5);", t, s));
  const json::Value reply = diff(e, s, std::nullopt, e, t, std::nullopt);
  ASSERT_TRUE(reply.find("sql") != nullptr) << json::to_json(reply);
  const std::string script = reply.find("sql")->as_string();
  ASSERT_EQ(run_script(e, "USE `" + t + "`"), "");
  ASSERT_EQ(run_script(e, script), "") << script;
  const Shell read = shell(e.client, fmt::format("select count(*) from {0}.v; select count(*) from {0}.w;"
                                                 "insert into {0}.a (x) values (1); select y from {0}.a;", t), dir());
  EXPECT_EQ(read.output, "2\n1\n5\n") << script;
}

TEST_F(SchemaDiffServers, MariaDbSeededPairs) {
  std::vector<DiffCase> cases;
  // Re-partitioning beside a change of the key or of the column's
  // nullability (11, 12 and these), once unforeseen.
  for (const std::uint64_t seed : diff_seeds({31, 39, 40})) cases.push_back(random_case(seed, true));
  run_mariadb(cases, [](std::size_t i) { return std::vector<Place>{i % 3 == 0 ? Place::same_name : Place::two_schemas}; });
}

// Scripts the target's rows refuse, beside a column or table that holds
// data and goes: the refusal comes first, so nothing is lost.
const std::vector<DiffCase>& mariadb_refusal_cases() {
  static const std::vector<DiffCase> cases = {
      // Found by seeds 168 and 226: a table and a column made before the
      // refusal hold nothing that was there.
      {"not_null_after_a_table_and_a_column_are_made",
       "create table {s}.t (id int primary key, n text not null, w int); create table {s}.u (id int primary key);",
       "create table {s}.t (id int primary key, n varchar(20));",
       "insert into {s}.t values (1, null);",
       {},
       true},
      {"not_null_beside_a_dropped_column",
       "create table {s}.t (id int primary key, n int not null);",
       "create table {s}.t (id int primary key, n int, old text);",
       "insert into {s}.t values (1, null, 'x');",
       {},
       true},
      {"check_beside_a_dropped_column",
       "create table {s}.t (id int primary key, q int, constraint q_pos check (q > 0));",
       "create table {s}.t (id int primary key, q int, old text);",
       "insert into {s}.t values (1, -1, 'x');",
       {},
       true},
      {"unique_over_duplicates_beside_a_dropped_column",
       "create table {s}.t (id int primary key, n int, unique key n_u (n));",
       "create table {s}.t (id int primary key, n int, old text);",
       "insert into {s}.t values (1, 1, 'x'), (2, 1, 'y');",
       {},
       true},
      {"narrowed_text_beside_a_dropped_column",
       "create table {s}.t (id int primary key, s varchar(3));",
       "create table {s}.t (id int primary key, s varchar(20), old text);",
       "insert into {s}.t values (1, 'abcdef', 'x');",
       {},
       true},
      {"foreign_key_over_orphans_beside_a_dropped_table",
       "create table {s}.p (id int primary key);"
       "create table {s}.c (id int primary key, p int, constraint c_p foreign key (p) references {s}.p (id));",
       "create table {s}.p (id int primary key); create table {s}.c (id int primary key, p int);"
       "create table {s}.gone (id int);",
       "insert into {s}.c values (1, 99); insert into {s}.gone values (1);",
       {},
       true},
      // The key moves to a column the script adds, which holds one value
      // in every kept row until it numbers them: the refusal is checked
      // before the target's column stops numbering.
      {"key_over_an_added_column_beside_numbering_that_goes",
       "create table {s}.w (a int auto_increment primary key, b varchar(10));",
       "create table {s}.w (x int auto_increment primary key, y text);",
       "insert into {s}.w (y) values ('a'), ('b');",
       {},
       true,
       false,
       {},
       true},
  };
  return cases;
}

TEST_F(SchemaDiffServers, MariaDbRefusalsComeBeforeAnyDrop) {
  run_mariadb(mariadb_refusal_cases(), [](std::size_t) { return std::vector<Place>{Place::two_schemas}; });
}

// Refusals the compare foresees from what the target holds, beside
// statements that would run before them (a column that stops numbering,
// comments and defaults restated, keys only the target has): the script
// stops before its first change, so the target's whole description stays.
const std::vector<DiffCase>& mariadb_foreseen_refusal_cases() {
  static const std::vector<DiffCase> cases = {
      // Retypes the server makes by rounding or cutting the values.
      {"retypes_that_round_or_cut_values",
       "create table {s}.t (id int primary key, n decimal(10,1), d date, i int, k decimal(10,1), c int comment 'x');",
       "create table {s}.t (id int primary key, n decimal(10,2), d datetime, i double, k decimal(10,2), c int);",
       "insert into {s}.t values (1, 1.25, '2020-01-01 10:00:00', 2.7, 1.5, 1);",
       {},
       true,
       false,
       {},
       true,
       {},
       {"column t n rows", "column t d rows", "column t i rows", "!column t k rows"}},
      // Bytes read as text under a collation that takes 'a' and 'A' as one.
      {"bytes_to_text_under_a_new_unique_key",
       "create table {s}.t (id int primary key, d varchar(5) collate utf8mb4_general_ci, unique key u (d));",
       "create table {s}.t (id int primary key, d varbinary(5));",
       "insert into {s}.t values (1, 'a'), (2, 'A');",
       {},
       true,
       false,
       {},
       true,
       {},
       {"constraint t u rows"}},
      // Bytes that are no UTF-8 read as UTF-8 text, beside a retype of
      // another table that would come first.
      {"bytes_that_are_no_utf8_to_utf8_text",
       "create table {s}.a1 (id int primary key, n bigint);"
       "create table {s}.t (id int primary key, b varchar(10) character set utf8mb4,"
       " l text character set utf8mb4, k varchar(10) character set utf8mb4);",
       "create table {s}.a1 (id int primary key, n int, old int);"
       "create table {s}.t (id int primary key, b varbinary(10), l blob, k varbinary(10));",
       "insert into {s}.a1 values (1, 1, 1);"
       "insert into {s}.t values (1, 0xFF41, 0xC328, 0xC3A9), (2, 0x41, 0xC3A9, null);",
       {},
       true,
       false,
       {},
       true,
       {},
       {"column t b rows", "column t l rows", "!column t k rows"}},
      {"set_long_text_and_year_cut",
       "create table {s}.t (id int primary key, s set('a','b'), x tinytext, y year, c int comment 'x');",
       "create table {s}.t (id int primary key, s set('a','b','c'), x text, y int, c int);",
       "insert into {s}.t values (1, 'a,c', repeat('x', 300), 1800, 1);",
       {},
       true,
       false,
       {},
       true,
       {},
       {"column t s rows", "column t x rows", "column t y rows"}},
      // A double past a float's range is refused, not rounded; one within
      // it that a float does not keep is rounded.
      {"double_to_float_past_its_range",
       "create table {s}.t (id int primary key, f float, g float, c int comment 'x');",
       "create table {s}.t (id int primary key, f double, g double, c int);",
       "insert into {s}.t values (1, 1e300, 0.1, 1);",
       {},
       true,
       false,
       {},
       true,
       {},
       {"column t f rows", "!column t f value", "column t g value"}},
      // Refusals the types alone foresee, or the value every row gets.
      {"a_type_the_server_never_casts_to",
       "create table {s}.t (id int primary key, a uuid, b inet6, c int comment 'x');",
       "create table {s}.t (id int primary key, a smallint unsigned, b int, c int);",
       "insert into {s}.t values (1, 1, 1, 1);",
       {},
       true,
       false,
       {},
       true,
       {},
       {"column t a type", "column t b type", "!column t a rows", "!column t b rows"}},
      {"a_type_the_server_never_casts_to_over_no_rows",
       "create table {s}.t (id int primary key, a uuid, c int comment 'x');",
       "create table {s}.t (id int primary key, a smallint unsigned, c int);",
       "",
       {},
       true,
       false,
       {},
       true,
       {},
       {"column t a type", "!column t a rows"}},
      {"text_becoming_json_over_values_that_are_not",
       "create table {s}.t (id int primary key, a json, c int comment 'x');",
       "create table {s}.t (id int primary key, a text, c int);",
       "insert into {s}.t values (1, 'tx', 1), (2, '{\"k\": 1}', 2);",
       {},
       true,
       false,
       {},
       true},
      {"json_not_null_added_over_rows",
       "create table {s}.t (id int primary key, b json not null, c int comment 'x');",
       "create table {s}.t (id int primary key, c int);",
       "insert into {s}.t values (1, 1);",
       {},
       true,
       false,
       {},
       true},
      {"column_added_with_a_default_its_own_check_refuses",
       "create table {s}.t (id int primary key, v int default 0 check (v > 0), c int comment 'x');",
       "create table {s}.t (id int primary key, c int);",
       "insert into {s}.t values (1, 1);",
       {},
       true,
       false,
       {},
       true},
      // Two refusals of one column: each is looked for first.
      {"unique_key_over_a_narrowed_column_whose_values_fit_but_repeat",
       "create table {s}.t (id int primary key, b varchar(2), c int comment 'x', unique key u (b));",
       "create table {s}.t (id int primary key, b varchar(5), c int);",
       "insert into {s}.t values (1, 'ab', 1), (2, 'ab', 2);",
       {},
       true,
       false,
       {},
       true},
      // Values equal only under the collation the column takes.
      {"unique_key_over_values_equal_under_the_new_collation",
       "create table {s}.t (id int primary key, b varchar(20) collate utf8mb4_general_ci, c int default 3,"
       " unique key u (b)) default charset = utf8mb4;",
       "create table {s}.t (id int primary key, b varchar(20) collate utf8mb4_bin, c int) default charset = utf8mb4;",
       "insert into {s}.t values (1, 'a', 1), (2, 'A', 2);",
       {},
       true,
       false,
       {},
       true},
      {"primary_key_over_values_equal_under_the_new_collation",
       "create table {s}.t (k varchar(5) collate utf8mb4_general_ci not null, c int default 3, primary key (k))"
       " default charset = utf8mb4;",
       "create table {s}.t (k varchar(5) collate utf8mb4_bin not null, c int, primary key (k))"
       " default charset = utf8mb4;",
       "insert into {s}.t values ('a', 1), ('A', 2);",
       {},
       true,
       false,
       {},
       true},
      {"unique_key_over_a_kept_column_whose_comment_changes",
       "create table {s}.t0 (c0 mediumtext, c1 year default 2020 comment 'c''m', c3 mediumint not null,"
       " unique key t0_u1 (c1), key t0_k0 (c3));",
       "create table {s}.t0 (id int not null auto_increment, c0 mediumtext, c1 year default 2020, c3 mediumint,"
       " primary key (id), key t0_k0 (c3));",
       "insert into {s}.t0 (c0, c1, c3) values ('r0', 2020, 1), ('r1', 2020, 2), ('r2', 2020, 3);",
       {},
       true,
       false,
       {},
       true},
      {"primary_key_over_a_column_added_not_null",
       "create table {s}.t (k int not null, v int comment 'x', primary key (k));",
       "create table {s}.t (id int not null, v int, primary key (id));",
       "insert into {s}.t values (1, 1), (2, 2);",
       {},
       true,
       false,
       {},
       true},
      {"narrowed_text_beside_numbering_that_goes",
       "create table {s}.t (v varchar(3), w int comment 'n');",
       "create table {s}.t (id int not null auto_increment primary key, v varchar(20), w int);",
       "insert into {s}.t (v, w) values ('abcdef', 1);",
       {},
       true,
       false,
       {},
       true},
      {"enum_over_a_number_it_lacks_after_a_unique_key_goes",
       "create table {s}.t0 (id int not null auto_increment primary key, c0 int default 5);"
       "create table {s}.t1 (id int primary key, c5 enum('a','b','c'));",
       "create table {s}.t0 (id int not null auto_increment primary key, c0 int unsigned default 3,"
       " unique key t0_u0 (c0));"
       "create table {s}.t1 (id int primary key, c5 int, key k5 (c5));",
       "insert into {s}.t0 (c0) values (1), (2); insert into {s}.t1 values (1, 7);",
       {},
       true,
       false,
       {},
       true},
      // The server makes a column's own check without reading the rows,
      // which would then refuse every change to them.
      {"column_check_over_a_row_it_refuses",
       "create table {s}.t (id int primary key, v int check (v > 0), w int comment 'n');",
       "create table {s}.t (id int primary key, v int, w int);",
       "insert into {s}.t values (1, -5, 1), (2, 3, 2);",
       {},
       true,
       false,
       {},
       true},
      {"enum_over_a_label_it_lacks_beside_a_comment",
       "create table {s}.t (id int primary key, e enum('a','b') comment 'c', w int comment 'n');",
       "create table {s}.t (id int primary key, e varchar(5), w int, key kw (w));",
       "insert into {s}.t values (1, 'a', 1), (2, 'zz', 2);",
       {},
       true,
       false,
       {},
       true},
      // Text retyped to a date or time over a value that reads as none.
      {"text_retyped_to_a_date_over_a_value_that_is_none",
       "create table {s}.t (id int primary key, d date, w int comment 'n');",
       "create table {s}.t (id int primary key, d varchar(20), w int);",
       "insert into {s}.t values (1, '2020-01-02', 1), (2, 'soon', 2), (3, null, 3);",
       {},
       true,
       false,
       {},
       true},
      {"text_retyped_to_a_datetime_over_a_day_that_is_none",
       "create table {s}.t (id int primary key, e datetime, w int comment 'n');",
       "create table {s}.t (id int primary key, e text, w int);",
       "insert into {s}.t values (1, '2020-01-02 03:04:05', 1), (2, '2020-02-30 00:00:00', 2);",
       {},
       true,
       false,
       {},
       true},
      // A foreign key added over rows that refer to nothing, to a table
      // the target holds already or to one the script makes (empty then).
      {"foreign_key_over_orphans_beside_a_comment",
       "create table {s}.p (id int primary key);"
       "create table {s}.c (id int primary key, p int, w int comment 'n', key c_p (p),"
       " constraint c_p foreign key (p) references {s}.p (id));",
       "create table {s}.p (id int primary key); create table {s}.c (id int primary key, p int, w int);",
       "insert into {s}.p values (1); insert into {s}.c values (1, 1, 1), (2, 99, 2), (3, null, 3);",
       {},
       true,
       false,
       {},
       true},
      {"two_column_foreign_key_over_orphans_beside_a_comment",
       "create table {s}.p (a int, b int, primary key (a, b));"
       "create table {s}.c (id int primary key, x int, y int, w int comment 'n', key c_p (x, y),"
       " constraint c_p foreign key (x, y) references {s}.p (a, b));",
       "create table {s}.p (a int, b int, primary key (a, b));"
       "create table {s}.c (id int primary key, x int, y int, w int);",
       "insert into {s}.p values (1, 1); insert into {s}.c values (1, 1, 1, 1), (2, 1, 2, 2), (3, 5, null, 3);",
       {},
       true,
       false,
       {},
       true},
      {"foreign_key_over_orphans_to_a_table_the_script_makes",
       "create table {s}.p (id int primary key);"
       "create table {s}.c (id int primary key, p int, w int comment 'n', key c_p (p),"
       " constraint c_p foreign key (p) references {s}.p (id));",
       "create table {s}.c (id int primary key, p int, w int);",
       "insert into {s}.c values (1, null, 1), (2, 99, 2);",
       {},
       true,
       false,
       {},
       true},
      // Refusals foreseen from what the rows hold once the script has run:
      // the value every row gets for a new column, a retyped value as the
      // server converts it.
      {"foreign_key_over_a_new_column_whose_default_the_parent_lacks",
       "create table {s}.p (id int primary key, k varchar(5) unique);"
       "create table {s}.c (id int primary key, pid int default 5, w int comment 'n', key pid (pid),"
       " constraint c_p foreign key (pid) references {s}.p (id));",
       "create table {s}.p (id int primary key, k varchar(5) unique); create table {s}.c (id int primary key, w int);",
       "insert into {s}.p values (1, 'a'); insert into {s}.c values (1, 1), (2, 2);",
       {},
       true,
       false,
       {},
       true,
       {},
       {"constraint c c_p rows"}},
      {"foreign_key_over_a_retyped_column_whose_values_the_parent_lacks",
       "create table {s}.p (id int primary key);"
       "create table {s}.c (id int primary key, pid int, w int comment 'n', key pid (pid),"
       " constraint c_p foreign key (pid) references {s}.p (id));",
       "create table {s}.p (id int primary key); create table {s}.c (id int primary key, pid varchar(5), w int,"
       " key pid (pid));",
       "insert into {s}.p values (1); insert into {s}.c values (1, '01', 1), (2, '2', 2);",
       {},
       true,
       false,
       {},
       true},
      {"unique_key_over_a_new_column_whose_default_every_row_gets",
       "create table {s}.t (id int primary key, a varchar(5) comment 'x', c varchar(3) default 'hi', unique key u (c));",
       "create table {s}.t (id int primary key, a varchar(5));",
       "insert into {s}.t values (1, 'p'), (2, 'q');",
       {},
       true,
       false,
       {},
       true,
       {},
       {"constraint t u rows"}},
      {"check_over_a_new_column_every_row_gets_null_in",
       "create table {s}.t (id int primary key, a varchar(5) comment 'x', n int default null, unique key un (n),"
       " constraint ck check (n is not null));",
       "create table {s}.t (id int primary key, a varchar(5));",
       "insert into {s}.t values (1, 'p'), (2, 'q');",
       {},
       true,
       false,
       {},
       true},
      {"check_over_a_column_retyped_by_a_conversion_the_server_makes",
       "create table {s}.t (id int primary key, c2 datetime, w int comment 'n', key k (c2),"
       " constraint ck2 check (c2 is not null));",
       "create table {s}.t (id int primary key, c0 double, c2 smallint unsigned, w int, key k (c2));",
       "insert into {s}.t values (1, 1, null, 1), (2, 2, 300, 2);",
       {},
       true,
       false,
       {},
       true},
      {"day_and_time_retypes_the_server_refuses_after_another_table_changes",
       "create table {s}.a (id int primary key, x int, y int);"
       "create table {s}.t (id int primary key, d date, ts timestamp null, tm time, i date);",
       "create table {s}.a (id int primary key, x int);"
       "create table {s}.t (id int primary key, d varchar(30), ts varchar(30), tm varchar(30), i int);",
       "insert into {s}.a values (1, 1); insert into {s}.t values (1, '2020-01-01x', null, null, null),"
       " (2, null, '1960-01-01', null, null), (3, null, null, '10:61:00', null), (4, null, null, null, 20201340);",
       {},
       true,
       false,
       {},
       true,
       {},
       {"column t d rows", "column t ts rows", "column t tm rows", "column t i rows"}},
      {"unique_key_over_a_column_retyped_to_timestamp",
       "create table {s}.t (id int primary key, c1 timestamp not null default '2000-01-01 00:00:00',"
       " w int comment 'n', unique key u (c1));",
       "create table {s}.t (id int primary key, c1 text not null, w int);",
       "insert into {s}.t values (1, '2020-01-01 10:00:00', 1), (2, '2020-01-01 10:00:00', 2);",
       {},
       true,
       false,
       {},
       true},
      // A float numbers a label once rounded: 0 and 7 number none; text
      // lists a set's labels, and 'q' is none of them.
      {"float_to_enum_and_text_to_set_over_values_they_lack",
       "create table {s}.t (id int primary key, c0 enum('a','b') not null, v set('a','b'));",
       "create table {s}.t (id int primary key, c0 float not null, v varchar(5));",
       "insert into {s}.t values (1, 0, 'a'), (2, 7, 'a,q');",
       {},
       true,
       false,
       {},
       true,
       {},
       {"column t c0 rows", "column t v rows"}},
      // Text of another character set under a foreign key both sides keep:
      // latin1 holds no '日本'.
      {"text_moved_to_a_narrower_character_set_under_a_kept_foreign_key",
       "create table {s}.p (id varchar(20) character set latin1 primary key);"
       "create table {s}.c (id int primary key, pid varchar(20) character set latin1,"
       " constraint c_p foreign key (pid) references {s}.p (id));",
       "create table {s}.p (id varchar(20) character set utf8mb4 primary key);"
       "create table {s}.c (id int primary key, pid varchar(20) character set utf8mb4,"
       " constraint c_p foreign key (pid) references {s}.p (id));",
       "insert into {s}.p values ('日本'); insert into {s}.c values (1, '日本');",
       {},
       true,
       false,
       {},
       true,
       {},
       {"column p id rows", "column c pid rows"}},
      // A float becomes text of its six digits, as the new key sees it.
      {"float_to_text_under_a_new_unique_key_over_values_that_meet",
       "create table {s}.t (id int primary key, f varchar(40), unique key uf (f));",
       "create table {s}.t (id int primary key, f float);",
       "insert into {s}.t values (1, 0.1), (2, 0.1000001);",
       {},
       true,
       false,
       {},
       true,
       {},
       {"constraint t uf rows"}},
      // The server rounds 1.2345 to 1.23 under any sql_mode: a lone ALTER
      // would change the value, so the script stops first, as it said.
      {"decimal_narrowed_over_a_value_it_rounds_in_a_lone_statement",
       "create table {s}.t0 (id int primary key, c0 decimal(4,2));",
       "create table {s}.t0 (id int primary key, c0 decimal(10,4));",
       "insert into {s}.t0 values (1, 1.2345);",
       {},
       true,
       false,
       {},
       true,
       {},
       {"column t0 c0 rows"}},
      // The key a foreign key is re-pointed at is a column the script adds
      // to the parent, 0 in every row it has: the child's 1 finds none.
      {"foreign_key_repointed_at_a_key_the_script_replaces",
       "create table {s}.a (k int primary key, w text);"
       "create table {s}.b (id int primary key, ak int, constraint fb foreign key (ak) references {s}.a (k));",
       "create table {s}.a (id int primary key, v int);"
       "create table {s}.b (id int primary key, ak int, constraint fb foreign key (ak) references {s}.a (id));",
       "insert into {s}.a values (1, 1); insert into {s}.b values (1, 1);",
       {},
       true,
       false,
       {},
       true,
       {},
       {"constraint b fb rows"}},
      // Rows the new partitioning has no partition for: the refusal comes
      // before the column and the key go.
      {"rows_no_new_range_partition_takes",
       "create table {s}.t (id int primary key, v int) partition by range (id) (partition p0 values less than (10), "
       "partition p1 values less than (20));",
       "create table {s}.t (id int primary key, v int, w int, key kw (w));",
       "insert into {s}.t values (1, 1, 1), (25, 1, 1);",
       {},
       true,
       false,
       {},
       true,
       {},
       {"table t t rows"}},
      {"rows_no_new_list_partition_takes",
       "create table {s}.t (id int, v int not null, primary key (id, v)) partition by list columns (v) "
       "(partition p0 values in (1, 2), partition p1 values in (3));",
       "create table {s}.t (id int, v int not null, w int, primary key (id, v));",
       "insert into {s}.t values (1, 1, 1), (2, 7, 1);",
       {},
       true,
       false,
       {},
       true,
       {},
       {"table t t rows"}},
      // The key and the partitioned column's nullability change beside the
      // partitioning: the key must not go (or come) before the refusal.
      {"rows_no_new_partition_takes_while_the_key_goes",
       "create table {s}.t (id int not null, k int) partition by list (k) (partition p0 values in (6), "
       "partition p1 values in (11));",
       "create table {s}.t (id int not null, k int not null, x int, primary key (id, k)) partition by hash (k) "
       "partitions 4;",
       "insert into {s}.t (id, k) values (0, 41);",
       {},
       true,
       false,
       {},
       true,
       {},
       {"table t t rows"}},
      {"rows_no_new_partition_takes_while_the_key_comes",
       "create table {s}.t (id int not null, k int not null, primary key (id, k)) partition by list (k) "
       "(partition p0 values in (3), partition p1 values in (4, 10, 7, 6), partition p2 values in (9));",
       "create table {s}.t (id int not null, k int, x int);",
       "insert into {s}.t (id, k) values (1, 12);",
       {},
       true,
       false,
       {},
       true,
       {},
       {"table t t rows"}},
      // Bytes read as a number: 'zz' is none, beside a table that changes
      // first.
      {"bytes_retyped_to_numbers_over_values_that_are_none",
       "create table {s}.a (id int primary key, n int);"
       "create table {s}.t (id int primary key, c decimal(10,2), v int, w bigint, x double);",
       "create table {s}.a (id int primary key);"
       "create table {s}.t (id int primary key, c blob, v varbinary(10), w binary(4), x tinyblob);",
       "insert into {s}.t values (1, 'zz', null, null, null), (2, null, 'zz', null, null),"
       " (3, null, null, 'zz', null), (4, null, null, null, 'zz'), (5, '12.5', '-7', null, '1e3');",
       {},
       true,
       false,
       {},
       true,
       {},
       {"column t c rows", "column t v rows", "column t w rows", "column t x rows"}},
      // A computed column a foreign key stands on, at either end, computed
      // otherwise: the rows that would no longer find their row are looked
      // for before the key is dropped to change the column.
      {"computed_column_a_foreign_key_refers_to_leaves_rows_without_their_row",
       "create table {s}.t (id int primary key, a int, g int as (a + 10) persistent, unique key ug (g));"
       "create table {s}.c (id int primary key, x int, constraint fc foreign key (x) references {s}.t (g));",
       "create table {s}.t (id int primary key, a int, g int as (a + 1) persistent, unique key ug (g));"
       "create table {s}.c (id int primary key, x int, constraint fc foreign key (x) references {s}.t (g));",
       "insert into {s}.t (id, a) values (1, 1); insert into {s}.c values (1, 2);",
       {},
       true,
       false,
       {},
       true,
       {},
       {"constraint c fc rows"}},
      {"computed_text_column_a_foreign_key_refers_to_leaves_rows_without_their_row",
       "create table {s}.t (id int primary key, a varchar(5), g varchar(10) as (concat(a, '-x')) persistent,"
       " unique key ug (g)) default charset = utf8mb4 collate = utf8mb4_general_ci;"
       "create table {s}.c (id int primary key, x varchar(10), constraint fc foreign key (x) references {s}.t (g))"
       " default charset = utf8mb4 collate = utf8mb4_general_ci;",
       "create table {s}.t (id int primary key, a varchar(5), g varchar(10) as (concat(a, '-y')) persistent,"
       " unique key ug (g)) default charset = utf8mb4 collate = utf8mb4_general_ci;"
       "create table {s}.c (id int primary key, x varchar(10), constraint fc foreign key (x) references {s}.t (g))"
       " default charset = utf8mb4 collate = utf8mb4_general_ci;",
       "insert into {s}.t (id, a) values (1, 'a'), (2, 'b'); insert into {s}.c values (1, null), (2, 'B-Y');",
       {},
       true,
       false,
       {},
       true,
       {},
       {"constraint c fc rows"}},
      {"computed_column_that_refers_by_a_foreign_key_to_rows_the_parent_lacks",
       "create table {s}.p (id int primary key);"
       "create table {s}.c (id int primary key, a int, g int as (a + 5) persistent,"
       " constraint c_g foreign key (g) references {s}.p (id));",
       "create table {s}.p (id int primary key);"
       "create table {s}.c (id int primary key, a int, g int as (a + 2) persistent,"
       " constraint c_g foreign key (g) references {s}.p (id));",
       "insert into {s}.p values (1), (2); insert into {s}.c (id, a) values (1, 0);",
       {},
       true,
       false,
       {},
       true,
       {},
       {"constraint c c_g rows"}},
      // A computed column's new expression gives values its unique key or
      // its check refuses, beside a table that changes first.
      {"computed_column_recomputed_into_repeats_of_its_unique_key",
       "create table {s}.t (id int primary key, a int, g int as (a % 2) persistent, unique key ug (g));"
       "create table {s}.z (id int primary key, b int);",
       "create table {s}.t (id int primary key, a int, g int as (a) persistent, unique key ug (g));"
       "create table {s}.z (id int primary key);",
       "insert into {s}.t (id, a) values (1, 1), (2, 3);",
       {},
       true,
       false,
       {},
       true,
       {},
       {"constraint t ug rows"}},
      {"computed_column_recomputed_into_values_its_check_refuses",
       "create table {s}.t (id int primary key, a int, g int as (a * 100) persistent, constraint cg check (g < 50));"
       "create table {s}.z (id int primary key, b int);",
       "create table {s}.t (id int primary key, a int, g int as (a) persistent, constraint cg check (g < 50));"
       "create table {s}.z (id int primary key);",
       "insert into {s}.t (id, a) values (1, 3);",
       {},
       true,
       false,
       {},
       true,
       {},
       {"constraint t cg rows"}},
      // Alone, the one statement is refused as it stands; the compare says so.
      {"computed_column_alone_recomputed_into_repeats_of_its_unique_key",
       "create table {s}.t (id int primary key, a int, g int as (a % 2) persistent, unique key ug (g));",
       "create table {s}.t (id int primary key, a int, g int as (a) persistent, unique key ug (g));",
       "insert into {s}.t (id, a) values (1, 1), (2, 3);",
       {},
       true,
       false,
       {},
       true,
       {},
       {"constraint t ug rows"}},
      // Text is read as a decimal rounded to the new scale: 999.99 becomes
      // 1000.0, past decimal(4,1); 999.94 stays within it.
      {"text_to_decimal_rounded_past_its_bound",
       "create table {s}.t (id int primary key, v decimal(4,1), w decimal(4,1));",
       "create table {s}.t (id int primary key, v varchar(10), w varchar(10));",
       "insert into {s}.t values (1, '1.25', '999.94'), (2, '999.99', '-999.94');",
       {},
       true,
       false,
       {},
       true,
       {},
       {"column t v rows", "!column t w rows"}},
      // A partition listing NULL takes the NULL rows, not the others.
      {"rows_no_new_list_partition_with_null_takes",
       "create table {s}.t (id int not null, k int) partition by list (k) (partition pn values in (null, 1), "
       "partition p2 values in (2));",
       "create table {s}.t (id int not null, k int, unique key uk (id, k)) partition by list (k) "
       "(partition pn values in (null, 1), partition p2 values in (2, 5));",
       "insert into {s}.t values (1, null), (2, 5);",
       {},
       true,
       false,
       {},
       true,
       {},
       {"table t t rows"}},
  };
  return cases;
}

// A pair whose script the target's rows refuse, beside a column renamed
// (first of all) and a table z that changes too: the refusal must come
// before anything changes.
DiffCase refused_first(std::string name, const std::string& source, const std::string& target, std::string rows) {
  DiffCase c{std::move(name),
             source + "create table {s}.a0 (id int primary key, B int); create table {s}.z (id int primary key, b int);",
             target + "create table {s}.a0 (id int primary key, b int); create table {s}.z (id int primary key);",
             std::move(rows)};
  c.refused_first = true;
  return c;
}

// Refusals that only the server's own conversions and computations tell:
// values a retype converts, values a new column computes per row, rows
// loaded without the checks a constraint made again looks at.
const std::vector<DiffCase>& mariadb_refused_first_cases() {
  static const std::vector<DiffCase> cases = {
      // The server's ALTER converts otherwise than INSERT does: a float
      // keeps six digits as text, so two values become one under the new
      // key, or one meets a check only as ALTER writes it.
      refused_first("float_to_text_under_a_new_unique_key",
                    "create table {s}.t (id int primary key, d varchar(30), unique key u (d));",
                    "create table {s}.t (id int primary key, d float);",
                    "insert into {s}.t values (1, 16777215), (2, 16777216);"),
      refused_first("float_to_text_under_a_new_check",
                    "create table {s}.t (id int primary key, d varchar(30), constraint ck check (d <> '1.1'));",
                    "create table {s}.t (id int primary key, d float);",
                    "insert into {s}.t values (1, 1.1);"),
      // A column computed otherwise gives the rows values its check or
      // unique key refuses.
      refused_first("computed_column_recomputed_over_rows_its_check_refuses",
                    "create table {s}.t (id int primary key, a int, g int as (a - 5) virtual,"
                    " constraint cg check (g > 0));",
                    "create table {s}.t (id int primary key, a int, g int as (a + 1) virtual,"
                    " constraint cg check (g > 0));",
                    "insert into {s}.t (id, a) values (1, 1);"),
      refused_first("computed_column_recomputed_over_rows_its_unique_key_refuses",
                    "create table {s}.t (id int primary key, a int, g int as (a - a) persistent, unique key ug (g));",
                    "create table {s}.t (id int primary key, a int, g int as (a + 1) persistent, unique key ug (g));",
                    "insert into {s}.t (id, a) values (1, 1), (2, 2);"),
      refused_first("computed_column_turned_persistent_over_rows_its_unique_key_refuses",
                    "create table {s}.t (id int primary key, a int, g int as (a - a) persistent, unique key ug (g));",
                    "create table {s}.t (id int primary key, a int, g int as (a + 1) virtual, unique key ug (g));",
                    "insert into {s}.t (id, a) values (1, 1), (2, 2);"),
      // A table of the name a copy of the rows could take.
      refused_first("table_named_as_the_trial_copy",
                    "create table {s}.cv_trial (id int primary key, d double, unique key u (d));",
                    "create table {s}.cv_trial (id int primary key, d datetime);",
                    "insert into {s}.cv_trial values (1, '2020-01-01'), (2, '2020-01-01');"),
      // A check comparing across kinds, which strict mode refuses in ALTER
      // though the rows meet it.
      refused_first("new_check_comparing_a_number_with_text",
                    "create table {s}.t (id int primary key, c double, constraint ck check (c <> 'x'));",
                    "create table {s}.t (id int primary key, c double);",
                    "insert into {s}.t values (1, 2.5);"),
      refused_first("new_check_comparing_a_day_with_a_number",
                    "create table {s}.t (id int primary key, c datetime, constraint ck check (c <> 1));",
                    "create table {s}.t (id int primary key, c datetime);",
                    "insert into {s}.t values (1, '2020-01-01 10:00:00');"),
      // New computed columns under no key whose type refuses what the
      // rows compute.
      refused_first("new_not_null_column_computed_as_null",
                    "create table {s}.w (id int primary key, x int, c int not null default (x + 1));",
                    "create table {s}.w (id int primary key, x int);",
                    "insert into {s}.w values (1, null);"),
      refused_first("new_column_computed_out_of_range",
                    "create table {s}.w (id int primary key, x int, c tinyint default (x * 1000));",
                    "create table {s}.w (id int primary key, x int);",
                    "insert into {s}.w values (1, 5);"),
      refused_first("new_stored_generated_column_out_of_range",
                    "create table {s}.w (id int primary key, x int, g tinyint as (x * 1000) persistent);",
                    "create table {s}.w (id int primary key, x int);",
                    "insert into {s}.w values (1, 5);"),
      refused_first("new_day_column_computed_from_text",
                    "create table {s}.w (id int primary key, x varchar(5), c date default (x));",
                    "create table {s}.w (id int primary key, x varchar(5));",
                    "insert into {s}.w values (1, 'abc');"),
      // A foreign key both sides keep, made again around its columns'
      // change, over rows that match only under the old collation.
      refused_first("kept_foreign_key_over_columns_changing_collation",
                    "create table {s}.p (id varchar(3) collate utf8mb4_bin primary key);"
                    "create table {s}.c (id int primary key, pid varchar(3) collate utf8mb4_bin,"
                    " foreign key (pid) references {s}.p (id));",
                    "create table {s}.p (id varchar(3) collate utf8mb4_general_ci primary key);"
                    "create table {s}.c (id int primary key, pid varchar(3) collate utf8mb4_general_ci,"
                    " foreign key (pid) references {s}.p (id));",
                    "insert into {s}.p values ('abc'); insert into {s}.c values (1, 'ABC');"),
      refused_first("new_foreign_key_over_columns_changing_character_set",
                    "create table {s}.p (id varchar(3) character set latin1 collate latin1_bin primary key);"
                    "create table {s}.c (id int primary key, pid varchar(3) character set latin1 collate latin1_bin,"
                    " foreign key (pid) references {s}.p (id));",
                    "create table {s}.p (id varchar(3) collate utf8mb4_general_ci primary key);"
                    "create table {s}.c (id int primary key, pid varchar(3) collate utf8mb4_general_ci);",
                    "insert into {s}.p values ('abc'); insert into {s}.c values (1, 'ABC');"),
      refused_first("kept_foreign_key_over_columns_changing_character_set",
                    "create table {s}.p (id varchar(3) character set latin1 collate latin1_bin primary key);"
                    "create table {s}.c (id int primary key, pid varchar(3) character set latin1 collate latin1_bin,"
                    " foreign key (pid) references {s}.p (id));",
                    "create table {s}.p (id varchar(3) collate utf8mb4_general_ci primary key);"
                    "create table {s}.c (id int primary key, pid varchar(3) collate utf8mb4_general_ci,"
                    " foreign key (pid) references {s}.p (id));",
                    "insert into {s}.p values ('abc'); insert into {s}.c values (1, 'ABC');"),
      refused_first("foreign_key_renamed_by_case_over_a_row_loaded_without_checks",
                    "create table {s}.p (id int primary key);"
                    "create table {s}.c (y int, key ky (y), constraint FkA foreign key (y) references {s}.p (id));",
                    "create table {s}.p (id int primary key);"
                    "create table {s}.c (y int, key ky (y), constraint fka foreign key (y) references {s}.p (id));",
                    "set foreign_key_checks = 0; insert into {s}.c values (5); set foreign_key_checks = 1;"),
      refused_first("check_renamed_by_case_over_a_row_loaded_without_checks",
                    "create table {s}.t (id int primary key, a int, constraint CK check (a > 0));",
                    "create table {s}.t (id int primary key, a int, constraint ck check (a > 0));",
                    "set check_constraint_checks = 0; insert into {s}.t values (1, -1);"
                    " set check_constraint_checks = 1;"),
      refused_first("unique_key_over_datetimes_retyped_to_double",
                    "create table {s}.t (id int primary key, d double, unique key u (d));",
                    "create table {s}.t (id int primary key, d datetime);",
                    "insert into {s}.t values (1, '2020-01-01 00:00:00'), (2, '2020-01-01 00:00:00');"),
      refused_first("unique_key_over_times_retyped_to_text",
                    "create table {s}.t (id int primary key, d varchar(10), unique key u (d));",
                    "create table {s}.t (id int primary key, d time);",
                    "insert into {s}.t values (1, '10:00'), (2, '10:00');"),
      refused_first("existing_unique_key_over_text_retyped_to_int_that_merges_values",
                    "create table {s}.t (id int primary key, a int, unique key u (a));",
                    "create table {s}.t (id int primary key, a varchar(5), unique key u (a));",
                    "insert into {s}.t values (1, '1'), (2, '01');"),
      refused_first("existing_unique_key_over_text_retyped_to_date_that_merges_values",
                    "create table {s}.t (id int primary key, a date, unique key u (a));",
                    "create table {s}.t (id int primary key, a varchar(12), unique key u (a));",
                    "insert into {s}.t values (1, '2020-1-1'), (2, '2020-01-01');"),
      refused_first("text_retyped_to_time_over_a_day",
                    "create table {s}.t (id int primary key, d time);",
                    "create table {s}.t (id int primary key, d varchar(10));",
                    "insert into {s}.t values (1, '2020-1-1');"),
      refused_first("double_retyped_to_timestamp_after_a_rename",
                    "create table {s}.a (id int primary key, B int); create table {s}.t (id int primary key,"
                    " d timestamp null);",
                    "create table {s}.a (id int primary key, b int); create table {s}.t (id int primary key, d double);",
                    "insert into {s}.t values (1, 2020);"),
      refused_first("double_retyped_to_date",
                    "create table {s}.t (id int primary key, d date);",
                    "create table {s}.t (id int primary key, d double);",
                    "insert into {s}.t values (1, 1.5);"),
      refused_first("decimal_retyped_to_datetime",
                    "create table {s}.t (id int primary key, d datetime);",
                    "create table {s}.t (id int primary key, d decimal(6,2));",
                    "insert into {s}.t values (1, 1.00);"),
      refused_first("double_retyped_to_enum",
                    "create table {s}.t (id int primary key, d enum('a','b'));",
                    "create table {s}.t (id int primary key, d double);",
                    "insert into {s}.t values (1, 7);"),
      refused_first("enum_retyped_to_date",
                    "create table {s}.t (id int primary key, d date);",
                    "create table {s}.t (id int primary key, d enum('2020-01-01','x'));",
                    "insert into {s}.t values (1, 'x');"),
      refused_first("unique_key_over_a_new_column_computed_from_another",
                    "create table {s}.t (id int primary key, a int, c int default (a + 1), unique key u (c));",
                    "create table {s}.t (id int primary key, a int);",
                    "insert into {s}.t values (1, 1), (2, 1);"),
      refused_first("unique_key_over_a_new_generated_column",
                    "create table {s}.t (id int primary key, a int, g int as (a % 2) persistent, unique key u (g));",
                    "create table {s}.t (id int primary key, a int);",
                    "insert into {s}.t values (1, 1), (2, 3);"),
      refused_first("unique_key_over_a_new_column_of_one_computed_default",
                    "create table {s}.t (id int primary key, c varchar(40) default (concat('x','y')),"
                    " unique key u (c));",
                    "create table {s}.t (id int primary key);",
                    "insert into {s}.t values (1), (2);"),
      refused_first("unique_key_over_a_new_column_of_the_current_time",
                    "create table {s}.t (id int primary key, c timestamp not null default current_timestamp,"
                    " unique key u (c));",
                    "create table {s}.t (id int primary key);",
                    "insert into {s}.t values (1), (2);"),
      refused_first("check_over_a_new_column_computed_from_another",
                    "create table {s}.t (id int primary key, a int, c int default (a * 2), constraint ck check (c < 3));",
                    "create table {s}.t (id int primary key, a int);",
                    "insert into {s}.t values (1, 1), (2, 5);"),
      refused_first("foreign_key_over_a_new_column_computed_from_another",
                    "create table {s}.p (id int primary key);"
                    "create table {s}.c (id int primary key, pid int default (id + 10), key pid (pid),"
                    " constraint c_p foreign key (pid) references {s}.p (id));",
                    "create table {s}.p (id int primary key); create table {s}.c (id int primary key);",
                    "insert into {s}.p values (11); insert into {s}.c values (1), (2);"),
      refused_first("foreign_key_the_rows_meet_only_under_the_old_collation",
                    "create table {s}.p (id varchar(3) collate utf8mb4_bin primary key) default charset = utf8mb4;"
                    "create table {s}.c (id int primary key, pid varchar(3) collate utf8mb4_bin, key pid (pid),"
                    " constraint c_p foreign key (pid) references {s}.p (id)) default charset = utf8mb4;",
                    "create table {s}.p (id varchar(3) collate utf8mb4_general_ci primary key)"
                    " default charset = utf8mb4;"
                    "create table {s}.c (id int primary key, pid varchar(3) collate utf8mb4_general_ci)"
                    " default charset = utf8mb4;",
                    "insert into {s}.p values ('abc'); insert into {s}.c values (1, 'ABC');"),
  };
  return cases;
}

TEST_F(SchemaDiffServers, MariaDbRefusalsOnlyTheServerTellsComeFirst) {
  run_mariadb(mariadb_refused_first_cases(), [](std::size_t) { return std::vector<Place>{Place::two_schemas}; });
}

// Names the server takes without regard to letter case, spelt otherwise on
// the two sides: renamed where the definitions agree (the values stay), made
// anew where they differ.
const std::vector<DiffCase>& mariadb_case_only_name_cases() {
  static const std::vector<DiffCase> cases = {
      {"column_index_unique_and_check_names_by_case",
       "create table {s}.t (id int primary key, A int, b int, c int, key K1 (b), unique key U1 (c),"
       " constraint Ck check (A > 0));",
       "create table {s}.t (id int primary key, a int, b int, c int, key k1 (b), unique key u1 (c),"
       " constraint ck check (a > 0));",
       "insert into {s}.t values (1, 5, 1, 1);",
       {},
       false,
       true,
       {"DROP COLUMN"},
       false,
       {"SET @cv_kept = (SELECT 1 UNION SELECT 2 FROM DUAL WHERE NOT EXISTS (SELECT 1 FROM {s}.t WHERE A = 5))"}},
      {"foreign_key_name_by_case",
       "create table {s}.p (id int primary key);"
       "create table {s}.c (id int primary key, pid int, key pk (pid),"
       " constraint FK1 foreign key (pid) references {s}.p (id));",
       "create table {s}.p (id int primary key);"
       "create table {s}.c (id int primary key, pid int, key pk (pid),"
       " constraint fk1 foreign key (pid) references {s}.p (id));",
       "insert into {s}.p values (1); insert into {s}.c values (1, 1);",
       {},
       false,
       true},
      // The server renames the referenced column in the foreign key too.
      {"referenced_column_name_by_case",
       "create table {s}.p (ID int primary key);"
       "create table {s}.c (id int primary key, pid int, foreign key (pid) references {s}.p (ID));",
       "create table {s}.p (id int primary key);"
       "create table {s}.c (id int primary key, pid int, foreign key (pid) references {s}.p (id));",
       "insert into {s}.p values (1); insert into {s}.c values (1, 1);",
       {},
       false,
       true,
       {"DROP FOREIGN KEY"}},
      {"names_by_case_over_other_definitions",
       "create table {s}.t (id int primary key, A bigint, b int, c int, key K1 (b, c), constraint Ck check (A > 1));",
       "create table {s}.t (id int primary key, a int, b int, c int, key k1 (b), constraint ck check (a > 0));",
       "insert into {s}.t values (1, 5, 1, 1);",
       {},
       false,
       true,
       {"DROP COLUMN"},
       false,
       {"SET @cv_kept = (SELECT 1 UNION SELECT 2 FROM DUAL WHERE NOT EXISTS (SELECT 1 FROM {s}.t WHERE A = 5))"}},
  };
  return cases;
}

TEST_F(SchemaDiffServers, MariaDbNamesThatDifferInCaseAreRenamedOrMadeAnew) {
  run_mariadb(mariadb_case_only_name_cases(), [](std::size_t) { return std::vector<Place>{Place::two_schemas}; });
}

// System-versioned tables, which the server alters only when told to keep
// their history: altered where both sides version, named where one does.
const std::vector<DiffCase>& mariadb_versioned_cases() {
  static const std::vector<DiffCase> cases = {
      {"versioned_table_retyped_widened_and_keyed",
       "create table {s}.t (id int primary key, v bigint, w int, key kv (v)) with system versioning;",
       "create table {s}.t (id int primary key, v int) with system versioning;",
       "insert into {s}.t values (1, 1); update {s}.t set v = 2;",
       {},
       false,
       true,
       {},
       false,
       // Refused while the session still keeps history on ALTER.
       {"SET @cv_keeps = (SELECT 1 UNION SELECT 2 FROM DUAL WHERE @@SESSION.system_versioning_alter_history = "
        "'KEEP')"}},
      {"versioned_table_losing_a_column_beside_a_new_table",
       "create table {s}.t (id int primary key) with system versioning; create table {s}.u (id int);",
       "create table {s}.t (id int primary key, old text) with system versioning;",
       "insert into {s}.t values (1, 'x');",
       {},
       false,
       true},
      {"versioning_on_the_source_only",
       "create table {s}.t (id int primary key, v int) with system versioning;",
       "create table {s}.t (id int primary key, v int);",
       "insert into {s}.t values (1, 1);",
       {}},
  };
  return cases;
}

TEST_F(SchemaDiffServers, MariaDbSystemVersionedTablesAreAlteredKeepingTheirHistory) {
  run_mariadb(mariadb_versioned_cases(), [](std::size_t) { return std::vector<Place>{Place::two_schemas}; });
}

// What the same looks pass: JSON text becoming JSON, a column added with
// a default its check takes, a type the server casts from text.
const std::vector<DiffCase>& mariadb_foreseen_passing_cases() {
  static const std::vector<DiffCase> cases = {
      // Bytes that read as numbers become them.
      {"bytes_retyped_to_numbers_they_hold",
       "create table {s}.t (id int primary key, c decimal(10,2), v int, x double);",
       "create table {s}.t (id int primary key, c blob, v varbinary(10), x tinyblob);",
       "insert into {s}.t values (1, '12.5', '-7', '1e3'), (2, null, '3', '.5');",
       {},
       false,
       true},
      // Rows every new partition takes while the key and nullability
      // change: the NULL row goes to the partition listing NULL.
      {"rows_new_partitions_take_while_the_key_changes",
       "create table {s}.t (id int not null, k int) partition by list (k) (partition pn values in (null, 1), "
       "partition p2 values in (2, 5));",
       "create table {s}.t (id int not null, k int not null, primary key (id, k)) partition by hash (k) "
       "partitions 2;",
       "insert into {s}.t values (1, 1), (2, 5);",
       {},
       false,
       true},
      {"keys_the_new_partitioning_does_not_cover_go_with_it",
       "create table {s}.t (id int not null, k int, u int) partition by range (k) (partition p0 values less than (5), "
       "partition p1 values less than maxvalue);",
       "create table {s}.t (id int primary key, k int, u int, unique key uu (u));",
       "insert into {s}.t values (1, 1, 1), (2, 9, 2);",
       {},
       false,
       true},
      {"null_rows_a_partition_listing_null_takes",
       "create table {s}.t (id int not null, k int) partition by list (k) (partition pn values in (null, 1), "
       "partition p2 values in (2));",
       "create table {s}.t (id int not null, k int, primary key (id));",
       "insert into {s}.t values (1, null), (2, 2);",
       {},
       false,
       true},
      {"retypes_and_additions_the_rows_allow",
       "create table {s}.t (id int primary key, a json, v int default 1 check (v > 0), w json not null default '{}',"
       " u uuid, n decimal(10,1), d date);",
       "create table {s}.t (id int primary key, a text, u varchar(40), n decimal(10,2), d datetime);",
       "insert into {s}.t values (1, '{\"k\": 1}', '00000000-0000-0000-0000-000000000001', 1.5,"
       " '2020-01-01 00:00:00');",
       {},
       false,
       true},
      // As ALTER converts them, 1.5 and 1 become 'b' and 'x', which a new
      // unique key takes (INSERT would make both 'x').
      {"double_to_enum_under_a_new_unique_key",
       "create table {s}.t (id int primary key, d enum('x','b'), unique key u (d));",
       "create table {s}.t (id int primary key, d double);",
       "insert into {s}.t values (1, 1.5), (2, 1);",
       {},
       false,
       true},
      // The server reads numbers of two digits as years.
      {"int_to_year_over_two_digit_numbers",
       "create table {s}.t (id int primary key, d year);",
       "create table {s}.t (id int primary key, d int);",
       "insert into {s}.t values (1, 5), (2, 70), (3, 0), (4, 2020);",
       {},
       false,
       true},
      {"set_long_text_and_year_whose_values_fit",
       "create table {s}.t (id int primary key, s set('a','b'), x tinytext, y year);",
       "create table {s}.t (id int primary key, s set('a','b','c'), x text, y int);",
       "insert into {s}.t values (1, 'a,b', repeat('x', 200), 2020);",
       {},
       false,
       true},
      // What the rows hold once the script has run meets the new keys and
      // checks: a retyped value the parent holds, a default it holds, a
      // single row under a new key over a constant.
      {"keys_and_checks_the_rows_meet_once_changed",
       "create table {s}.p (id int primary key);"
       "create table {s}.c (id int primary key, pid int, q int default 1, d datetime, key pid (pid), key q (q),"
       " constraint c_p foreign key (pid) references {s}.p (id), constraint c_q foreign key (q) references {s}.p (id),"
       " constraint cd check (d is not null));"
       "create table {s}.t (id int primary key, c varchar(3) default 'hi', unique key u (c));",
       "create table {s}.p (id int primary key);"
       "create table {s}.c (id int primary key, pid varchar(5), d smallint unsigned, key pid (pid));"
       "create table {s}.t (id int primary key);",
       "insert into {s}.p values (1), (2); insert into {s}.c values (1, '01', 300), (2, ' 2', 20200101);"
       "insert into {s}.t values (1);",
       {},
       false,
       true,
       {},
       false,
       {},
       {"!constraint c c_q rows_maybe", "!constraint c c_p rows_maybe", "!constraint c cd rows_maybe"}},
      // The server turns a day into the number of its digits.
      {"days_retyped_to_numbers",
       "create table {s}.t (id int primary key, d bigint, dt bigint, w int comment 'n');",
       "create table {s}.t (id int primary key, d date, dt datetime, w int);",
       "insert into {s}.t values (1, '2020-01-01', '2020-01-01 10:00:00', 1), (2, '2021-01-01', null, 2);",
       {},
       false,
       true,
       {},
       false,
       {},
       {"!column t d rows", "!column t dt rows"}},
      // The server numbers the rows of a column added with its numbering
      // and its key in one statement.
      {"numbered_column_added_with_its_unique_key_over_rows",
       "create table {s}.t (a varchar(5) comment 'x', c int not null auto_increment, unique key u (c));",
       "create table {s}.t (a varchar(5));",
       "insert into {s}.t values ('p'), ('q');",
       {},
       false,
       true,
       {},
       false,
       {},
       {"!constraint t u rows"}},
      // Values the new types hold: floats rounding to a label's number
      // (2.5 to 2, the even one), text listing labels in any case, order
      // and repeat, text latin1 holds.
      {"floats_texts_and_character_sets_the_new_types_hold",
       "create table {s}.t (id int primary key, c0 enum('a','b') not null, v set('a','b'),"
       " w varchar(10) character set latin1);",
       "create table {s}.t (id int primary key, c0 float not null, v varchar(5), w varchar(10) character set utf8mb4);",
       "insert into {s}.t values (1, 0.9, 'b,a', 'é'), (2, 2.5, 'A', 'x'), (3, 1.5, '', null), (4, 2, 'a,a ', '');",
       {},
       false,
       true,
       {},
       false,
       {},
       {"!column t c0 rows", "!column t v rows", "!column t w rows"}},
      // A float becomes text of its six digits: 0.1000001 is changed to
      // '0.1', which is said; 1.5 comes through as it is.
      {"floats_becoming_text_of_their_six_digits",
       "create table {s}.t (id int primary key, f varchar(40), g varchar(40));",
       "create table {s}.t (id int primary key, f float, g float);",
       "insert into {s}.t values (1, 0.1000001, 1.5), (2, 0.1, null);",
       {},
       false,
       true,
       {},
       false,
       {},
       {"column t f value", "!column t g value"}},
      // Foreign keys re-pointed at a column added to the parent whose one
      // value the children hold, or that they leave NULL.
      {"foreign_key_repointed_at_an_added_key_the_rows_meet",
       "create table {s}.a (k int not null default 7, id int, primary key (k));"
       "create table {s}.b (id int primary key, ak int, constraint fb foreign key (ak) references {s}.a (k));",
       "create table {s}.a (id int primary key);"
       "create table {s}.b (id int primary key, ak int, constraint fb foreign key (ak) references {s}.a (id));",
       "insert into {s}.a values (7); insert into {s}.b values (1, 7), (2, null);",
       {},
       false,
       true,
       {},
       false,
       {},
       {"!constraint b fb rows"}},
      // Rows every new partition takes.
      {"rows_the_new_partitions_take",
       "create table {s}.t (id int primary key, v int) partition by range (id) (partition p0 values less than (10), "
       "partition p1 values less than (20));",
       "create table {s}.t (id int primary key, v int, w int);",
       "insert into {s}.t values (1, 1, 1), (15, 1, 1);",
       {},
       false,
       true,
       {},
       false,
       {},
       {"!table t t rows"}},
  };
  return cases;
}

// Days and times added NOT NULL without a default over rows: the server
// fills them with their zero, which the session's mode here allows, so the
// compare says which value the rows get, not that adding fails.
TEST_F(SchemaDiffServers, MariaDbDaysAddedNotNullOverRowsSayTheValueTheRowsGet) {
  const std::vector<DiffCase> cases = {
      {"days_and_times_added_not_null_over_rows",
       "create table {s}.t (id int primary key, d date not null, e datetime not null, f time not "
       "null);",
       "create table {s}.t (id int primary key);",
       "insert into {s}.t values (1);",
       {},
       false,
       true,
       {},
       false,
       {},
       {"column t d value", "column t e value", "column t f value", "!column t d rows",
        "!column t e rows", "!column t f rows"}},
  };
  run_mariadb(cases, [](std::size_t) { return std::vector<Place>{Place::two_schemas}; });
}

TEST_F(SchemaDiffServers, MariaDbChangesTheRowsAllowRun) {
  run_mariadb(mariadb_foreseen_passing_cases(), [](std::size_t) { return std::vector<Place>{Place::two_schemas}; });
}

TEST_F(SchemaDiffServers, MariaDbForeseenRefusalsChangeNothing) {
  run_mariadb(mariadb_foreseen_refusal_cases(), [](std::size_t) { return std::vector<Place>{Place::two_schemas}; });
}

// Scripts the target's rows refuse, beside keys, checks, triggers, views
// and routines only the target has or has otherwise: the refusal comes
// before any of them goes.
const std::vector<DiffCase>& mariadb_refusal_beside_object_cases() {
  static const std::vector<DiffCase> cases = {
      {"not_null_after_an_index_only_the_target_has",
       "create table {s}.a (id int primary key); create table {s}.b (id int primary key, x int not null);",
       "create table {s}.a (id int primary key, v int, index av (v));"
       "create table {s}.b (id int primary key, x int);",
       "insert into {s}.b values (1, null);",
       {},
       true},
      {"not_null_after_keys_checks_triggers_views_and_routines_only_the_target_has",
       "create table {s}.a (id int primary key, v int); create table {s}.b (id int primary key, x int not null);"
       "create table {s}.c (id int primary key, a int);",
       "create table {s}.a (id int primary key, v int, unique key au (v), constraint v_pos check (v > 0));"
       "create table {s}.b (id int primary key, x int);"
       "create table {s}.c (id int primary key, a int, constraint c_a foreign key (a) references {s}.a (id));"
       "create trigger {s}.a_set before insert on {s}.a for each row set new.v = 7;"
       "create view {s}.av as select id, v from {s}.a;"
       "create procedure {s}.pr() select 1; create function {s}.fn() returns int return 1;",
       "insert into {s}.b values (1, null);",
       {},
       true},
      {"not_null_after_a_check_the_source_has_otherwise",
       "create table {s}.a (id int primary key, v int, w int, constraint a_ok check (w > 0));"
       "create table {s}.b (id int primary key, x int not null);",
       "create table {s}.a (id int primary key, v int, w int, constraint a_ok check (v > 0));"
       "create table {s}.b (id int primary key, x int);",
       "insert into {s}.a values (1, 1, 1); insert into {s}.b values (1, null);",
       {},
       true},
      // The rows repeat a key over a column whose values change, which the
      // script cannot look for first: the foreign key of a table only the
      // target has still stands when the server refuses it.
      {"repeated_key_over_a_retyped_column_beside_a_table_only_the_target_has",
       "create table {s}.p (id int primary key);"
       "create table {s}.t (id int primary key, f int, unique key u (f));",
       "create table {s}.p (id int primary key);"
       "create table {s}.t (id int primary key, f double, unique key u (f, id));"
       "create table {s}.x (id int primary key, p int, key x_p (p),"
       " constraint x_p foreign key (p) references {s}.p (id));",
       "insert into {s}.p values (1); insert into {s}.x values (1, 1); insert into {s}.t values (1, 2), (2, 2);",
       {},
       true,
       false,
       {},
       true},
  };
  return cases;
}

TEST_F(SchemaDiffServers, MariaDbRefusalsComeBeforeKeysAndObjectsGo) {
  run_mariadb(mariadb_refusal_beside_object_cases(), [](std::size_t) { return std::vector<Place>{Place::two_schemas}; });
}

// Scripts the target's rows refuse, beside a key or foreign key the source
// has otherwise: the refusal comes while the target's key still stands, so
// the refused script leaves the target's description as it was.
// A foreign key the source has over more columns than the target's,
// with the index the server makes for it.
const std::string kWidenedKeySource =
    "create table {s}.p (id int primary key, q int, unique key pq (q, id));"
    "create table {s}.c (id int primary key, p int, x int, constraint c_p foreign key (p, x) references {s}.p (q, id));";
const std::string kWidenedKeyTarget =
    "create table {s}.p (id int primary key, q int, unique key pq (q, id));"
    "create table {s}.c (id int primary key, p int, x int, constraint c_p foreign key (p) references {s}.p (id));";

// A child table whose n the source makes NOT NULL, and a row of it with
// a NULL there.
const std::string kNullableChild =
    "create table {s}.p (id int primary key);"
    "create table {s}.c (id int primary key, p int, n int, key c_p (p), constraint c_p foreign key (p) references {s}.p (id));";
const std::string kNullInTheChild = "insert into {s}.p values (1); insert into {s}.c values (1, 1, null);";

const std::vector<DiffCase>& mariadb_refusal_beside_changed_key_cases() {
  static const std::vector<DiffCase> cases = {
      {"not_null_beside_a_changed_index",
       "create table {s}.t (id int primary key, a int, b int not null, key k (a, b));",
       "create table {s}.t (id int primary key, a int, b int, key k (a));",
       "insert into {s}.t values (1, 1, null);",
       {},
       true,
       false,
       {},
       true},
      {"changed_unique_key_over_duplicates",
       "create table {s}.t (id int primary key, a int, b int, unique key u (a), key o (b));",
       "create table {s}.t (id int primary key, a int, b int, unique key u (a, b), key o (b));",
       "insert into {s}.t values (1, 1, 1), (2, 1, 2);",
       {},
       true,
       false,
       {},
       true},
      // A unique key the source has over more columns, whose repeats the
      // script looks for first, changes after a key the rows refuse.
      {"widened_unique_key_beside_a_repeated_key_over_a_retyped_column",
       "create table {s}.a (id int primary key, x int, y int, unique key ua (x, y));"
       "create table {s}.t (id int primary key, f int, unique key u (f));",
       "create table {s}.a (id int primary key, x int, y int, unique key ua (x));"
       "create table {s}.t (id int primary key, f double, unique key u (f, id));",
       "insert into {s}.a values (1, 1, 1), (2, 2, 1); insert into {s}.t values (1, 2), (2, 2);",
       {},
       true,
       false,
       {},
       true},
      {"changed_primary_key_over_duplicates",
       "create table {s}.t (id int not null, a int not null, primary key (a));",
       "create table {s}.t (id int not null, a int not null, primary key (id));",
       "insert into {s}.t values (1, 5), (2, 5);",
       {},
       true,
       false,
       {},
       true},
      {"not_null_beside_a_changed_primary_key",
       "create table {s}.t (id int not null, a int not null, b int not null, primary key (id, a));",
       "create table {s}.t (id int not null, a int not null, b int, primary key (id));",
       "insert into {s}.t values (1, 1, null);",
       {},
       true,
       false,
       {},
       true},
      {"not_null_beside_a_changed_foreign_key",
       "create table {s}.p (id int primary key);"
       "create table {s}.c (id int primary key, p int, n int not null, key c_p (p),"
       " constraint c_p foreign key (p) references {s}.p (id) on delete cascade);",
       kNullableChild,
       kNullInTheChild,
       {},
       true,
       false,
       {},
       true},
      {"not_null_beside_a_primary_key_whose_column_turns_nullable",
       "create table {s}.t (id int not null, a int null, b int not null, primary key (id));",
       "create table {s}.t (id int not null, a int not null, b int, primary key (id, a));",
       "insert into {s}.t values (1, 1, null);",
       {},
       true,
       false,
       {},
       true},
      {"not_null_beside_a_primary_key_whose_column_turns_not_null",
       "create table {s}.t (id int not null, a int not null, b int not null, primary key (id, a));",
       "create table {s}.t (id int not null, a int null, b int, primary key (id));",
       "insert into {s}.t values (1, 1, null);",
       {},
       true,
       false,
       {},
       true},
      {"not_null_beside_an_index_made_ignored",
       "create table {s}.t (id int primary key, a int, b int not null, key k (a) ignored, key l (b));",
       "create table {s}.t (id int primary key, a int, b int, key k (a), key l (b) ignored);",
       "insert into {s}.t values (1, 1, null);",
       {},
       true,
       false,
       {},
       true},
      {"narrowed_column_under_a_changed_index",
       "create table {s}.t (id int primary key, s varchar(3), key k (s, id));",
       "create table {s}.t (id int primary key, s varchar(20), key k (s));",
       "insert into {s}.t values (1, 'abcdef');",
       {},
       true,
       false,
       {},
       true},
      {"not_null_beside_a_key_that_goes_over_a_retyped_column",
       "create table {s}.t (id int primary key, s bigint, b int not null);",
       "create table {s}.t (id int primary key, s int, b int, key k (s));",
       "insert into {s}.t values (1, 1, null);",
       {},
       true,
       false,
       {},
       true},
      {"not_null_beside_a_changed_foreign_key_over_a_changed_index",
       "create table {s}.p (id int primary key);"
       "create table {s}.c (id int primary key, p int, x int, n int not null, key cp (p, x),"
       " constraint c_p foreign key (p) references {s}.p (id) on delete cascade);",
       "create table {s}.p (id int primary key);"
       "create table {s}.c (id int primary key, p int, x int, n int, key cp (p),"
       " constraint c_p foreign key (p) references {s}.p (id));",
       "insert into {s}.p values (1); insert into {s}.c values (1, 1, 1, null);",
       {},
       true,
       false,
       {},
       true},
      {"not_null_beside_a_changed_foreign_key_to_a_changed_primary_key",
       "create table {s}.p (id int not null, q int not null, primary key (q), key pid (id));"
       "create table {s}.c (id int primary key, p int, n int not null, key c_p (p),"
       " constraint c_p foreign key (p) references {s}.p (q));",
       "create table {s}.p (id int not null, q int not null, primary key (id), key pid (id));"
       "create table {s}.c (id int primary key, p int, n int, key c_p (p),"
       " constraint c_p foreign key (p) references {s}.p (id));",
       "insert into {s}.p values (1, 1); insert into {s}.c values (1, 1, null);",
       {},
       true,
       false,
       {},
       true},
      {"not_null_beside_a_changed_foreign_key_and_its_index",
       "create table {s}.p (id int primary key, q int, unique key pq (q, id));"
       "create table {s}.c (id int primary key, p int, x int, n int not null,"
       " constraint c_p foreign key (p, x) references {s}.p (q, id));",
       "create table {s}.p (id int primary key, q int, unique key pq (q, id));"
       "create table {s}.c (id int primary key, p int, x int, n int,"
       " constraint c_p foreign key (p) references {s}.p (id));",
       "insert into {s}.p values (1, 1); insert into {s}.c values (1, 1, 1, null);",
       {},
       true,
       false,
       {},
       true},
      // The rows refuse a changed foreign key's new form: it is tried
      // before the old one goes, which then still stands; one that only
      // changes its actions waits behind it.
      {"changed_foreign_key_over_rows_it_refuses",
       "create table {s}.p (id int primary key, q int, unique key pq (q));"
       "create table {s}.c (id int primary key, p int, key c_p (p),"
       " constraint c_p foreign key (p) references {s}.p (q) on delete set null);"
       "create table {s}.a (id int primary key, p int, key a_p (p),"
       " constraint a_p foreign key (p) references {s}.p (id) on delete cascade);",
       "create table {s}.p (id int primary key, q int, unique key pq (q));"
       "create table {s}.c (id int primary key, p int, key c_p (p),"
       " constraint c_p foreign key (p) references {s}.p (id));"
       "create table {s}.a (id int primary key, p int, key a_p (p),"
       " constraint a_p foreign key (p) references {s}.p (id));",
       "insert into {s}.p values (1, 5), (2, 6); insert into {s}.c values (1, 2); insert into {s}.a values (1, 1);",
       {},
       true,
       false,
       {},
       true},
      {"changed_foreign_key_over_new_columns_the_rows_refuse",
       kWidenedKeySource,
       kWidenedKeyTarget,
       "insert into {s}.p values (1, 1); insert into {s}.c values (1, 1, 7);",
       {},
       true,
       false,
       {},
       true},
      {"not_null_beside_a_foreign_key_over_widened_columns",
       "create table {s}.p (id bigint primary key);"
       "create table {s}.c (id int primary key, p bigint, n int not null, key c_p (p),"
       " constraint c_p foreign key (p) references {s}.p (id));",
       kNullableChild,
       kNullInTheChild,
       {},
       true,
       false,
       {},
       true},
      // The unique key the source lacks is over a column that only grows:
      // it goes after the foreign key the rows refuse, not with the column.
      {"unique_key_over_a_resized_column_beside_a_foreign_key_over_orphans",
       "create table {s}.p (id int primary key); create table {s}.t0 (id int primary key, c0 int);"
       "create table {s}.c (id int primary key, p int, constraint c_p foreign key (p) references {s}.p (id));",
       "create table {s}.p (id int primary key);"
       "create table {s}.t0 (id int primary key, c0 int unsigned, unique key t0_u0 (c0));"
       "create table {s}.c (id int primary key, p int);",
       "insert into {s}.t0 values (1, 1), (2, 2); insert into {s}.c values (1, 99);",
       {},
       true},
      {"unique_over_duplicates_after_an_index_changed_in_another_table",
       "create table {s}.a (id int primary key, v int, w int, key av (v, w));"
       "create table {s}.b (id int primary key, x int, unique key bx (x));",
       "create table {s}.a (id int primary key, v int, w int, key av (v));"
       "create table {s}.b (id int primary key, x int);",
       "insert into {s}.b values (1, 1), (2, 1);",
       {},
       true,
       false,
       {},
       true},
  };
  return cases;
}

TEST_F(SchemaDiffServers, MariaDbRefusalsComeWhileChangedKeysStillStand) {
  run_mariadb(mariadb_refusal_beside_changed_key_cases(),
              [](std::size_t) { return std::vector<Place>{Place::two_schemas}; });
}

// A key, primary key or foreign key the source has otherwise is made
// what the source's is, the rows allowing it.
// A parent of three keys that foreign keys point at, and its rows.
const std::string kForeignKeyParent =
    "create table {s}.p (id int primary key, u int, v int, unique key pu (u), unique key puv (u, "
    "v));";
const std::string kForeignKeyParentRows =
    "insert into {s}.p values (1, 1, 1), (2, 2, 2), (3, 3, 1);";

const std::vector<DiffCase>& mariadb_changed_key_cases() {
  static const std::vector<DiffCase> cases = {
      {"changed_index_primary_and_unique_keys",
       "create table {s}.t (id int not null, a int not null, b int, c int, primary key (a, id),"
       " unique key u (b), key k1 (a, c), key k2 (c), key k3 (b) ignored);",
       "create table {s}.t (id int not null, a int not null, b int, c int, primary key (id),"
       " unique key u (b, c), key k1 (a), key k2 (c), key k3 (b));",
       "insert into {s}.t values (1, 1, 1, 1), (2, 1, 2, 2);",
       {},
       false,
       true},
      {"changed_foreign_key",
       "create table {s}.p (id int primary key, q int, unique key pq (q));"
       "create table {s}.c (id int primary key, p int, key c_p (p),"
       " constraint c_p foreign key (p) references {s}.p (q) on delete set null);",
       "create table {s}.p (id int primary key, q int, unique key pq (q));"
       "create table {s}.c (id int primary key, p int, key c_p (p),"
       " constraint c_p foreign key (p) references {s}.p (id));",
       "insert into {s}.p values (1, 1); insert into {s}.c values (1, 1);",
       {},
       false,
       true},
      // A new primary key the old partitioning does not cover, and a new
      // partitioning the old key does not cover: neither can go alone.
      {"primary_key_and_partitioning_changed_together",
       "create table {s}.r (id int not null, v varchar(10) not null, k tinyint not null, primary key (v, k))"
       " partition by list (k) (partition p0 values in (1, 2), partition p1 values in (3));"
       "create table {s}.z (id int primary key);",
       "create table {s}.r (id int not null, v varchar(10), k int, primary key (id))"
       " partition by hash (id) partitions 2;",
       "insert into {s}.r values (1, 'a', 1), (2, 'c', 1), (3, 'b', 3);",
       {},
       false,
       true},
      {"primary_key_changed_and_partitioning_removed",
       "create table {s}.r (id int not null, v varchar(10) not null, primary key (v));",
       "create table {s}.r (id int not null, v varchar(10) not null, primary key (id))"
       " partition by hash (id) partitions 2;",
       "insert into {s}.r values (1, 'a'), (2, 'c');",
       {},
       false,
       true},
      // The old foreign key stands on the key that changes: it goes first.
      {"changed_foreign_key_to_a_changed_primary_key",
       "create table {s}.p (id int not null, q int not null, primary key (q), key pid (id));"
       "create table {s}.c (id int primary key, p int, key c_p (p),"
       " constraint c_p foreign key (p) references {s}.p (q));",
       "create table {s}.p (id int not null, q int not null, primary key (id), key pid (id));"
       "create table {s}.c (id int primary key, p int, key c_p (p),"
       " constraint c_p foreign key (p) references {s}.p (id));",
       "insert into {s}.p values (1, 1); insert into {s}.c values (1, 1);",
       {},
       false,
       true},
      // Columns changed with the keys in their way, one of them moved too.
      {"primary_key_columns_turning_nullable_and_not_null",
       "create table {s}.t (id int not null, a int null, b int, c int not null, primary key (id, c));",
       "create table {s}.t (id int not null, b int, a int not null, c int, primary key (id, a));",
       "insert into {s}.t values (1, 1, 1, 1), (2, null, 2, 2);",
       {},
       false,
       true},
      {"numbered_primary_key_column_turning_nullable",
       "create table {s}.t (id int not null auto_increment, a int null, primary key (id));",
       "create table {s}.t (id int not null auto_increment, a int not null, primary key (id, a));",
       "insert into {s}.t values (1, 1), (2, 2);",
       {},
       false,
       true},
      {"retyped_columns_under_keys_that_change_or_go",
       "create table {s}.t (id int primary key, s varchar(3), n bigint, m int, key k (s, id), key j (m));",
       "create table {s}.t (id int primary key, n int, s varchar(20), m int, key k (s), key g (n), key j (m) ignored);",
       "insert into {s}.t values (1, 1, 'abc', 1);",
       {},
       false,
       true},
      {"changed_foreign_key_and_its_index",
       kWidenedKeySource,
       kWidenedKeyTarget,
       "insert into {s}.p values (1, 1); insert into {s}.c values (1, 1, 1);",
       {},
       false,
       true},
      // A table only the target has points at a key that goes, or at a
      // column that changes: its foreign key goes before them.
      {"key_a_table_only_the_target_has_points_at_goes",
       "create table {s}.p (id int primary key, u int);",
       "create table {s}.p (id int primary key, u int, unique key pu (u));"
       "create table {s}.x (id int primary key, q int, key x_p (q), constraint x_p foreign key (q) references {s}.p (u));",
       "insert into {s}.p values (1, 1); insert into {s}.x values (1, 1);",
       {},
       false,
       true},
      {"column_a_table_only_the_target_has_points_at_is_retyped",
       "create table {s}.p (id bigint primary key);",
       "create table {s}.p (id int primary key);"
       "create table {s}.x (id int primary key, q int, key x_p (q), constraint x_p foreign key (q) references {s}.p (id));",
       "insert into {s}.p values (1); insert into {s}.x values (1, 1);",
       {},
       false,
       true},
      // The server drops the index it made for the old key once the new
      // one's stands over the same columns.
      {"foreign_key_renamed_over_the_same_columns",
       "create table {s}.p (id int primary key, k int, unique key uk (k));"
       "create table {s}.t (id int primary key, a int, constraint fa foreign key (a) references {s}.p (id));"
       "create table {s}.z (id int primary key, b int);",
       "create table {s}.p (id int primary key, k int, unique key uk (k));"
       "create table {s}.t (id int primary key, a int, constraint fb foreign key (a) references {s}.p (id));"
       "create table {s}.z (id int primary key);",
       "insert into {s}.p values (1, 1); insert into {s}.t values (1, 1);",
       {"insert into {s}.t values (2, 9)"},
       false,
       true},
      // Keys exchanging names: the index one made is gone by the time its
      // own drop comes, once another's covers its columns. The server then
      // lists the indexes it made in an order of its own, which is warned.
      {"foreign_keys_exchanging_their_names",
       "create table {s}.p (id int primary key);"
       "create table {s}.t (id int primary key, a int, b int, constraint fa foreign key (a) references {s}.p (id),"
       " constraint fb foreign key (b) references {s}.p (id));",
       "create table {s}.p (id int primary key);"
       "create table {s}.t (id int primary key, a int, b int, constraint fb foreign key (a) references {s}.p (id),"
       " constraint fa foreign key (b) references {s}.p (id));",
       "insert into {s}.p values (1); insert into {s}.t values (1, 1, 1);",
       {"insert into {s}.t values (2, 9, 1)", "insert into {s}.t values (3, 1, 9)"},
       false,
       false},
      {"foreign_keys_rotating_their_names",
       "create table {s}.p (id int primary key);"
       "create table {s}.t (id int primary key, a int, b int, c int, constraint fa foreign key (a) references {s}.p (id),"
       " constraint fb foreign key (b) references {s}.p (id), constraint fc foreign key (c) references {s}.p (id));",
       "create table {s}.p (id int primary key);"
       "create table {s}.t (id int primary key, a int, b int, c int, constraint fb foreign key (a) references {s}.p (id),"
       " constraint fc foreign key (b) references {s}.p (id), constraint fa foreign key (c) references {s}.p (id));",
       "insert into {s}.p values (1); insert into {s}.t values (1, 1, 1, 1);",
       {"insert into {s}.t values (2, 9, 1, 1)", "insert into {s}.t values (3, 1, 9, 1)",
        "insert into {s}.t values (4, 1, 1, 9)"},
       false,
       false},
      // The server needs an index under every foreign key at every step:
      // one that stays goes aside while the index it stands on gives way,
      // one that changes goes before the indexes change, and the index the
      // server made for one is neither taken over nor renamed by another.
      {"foreign_key_kept_while_the_index_made_for_it_gives_way",
       "create table {s}.p (id int primary key);"
       "create table {s}.t (id int primary key, a int, key k0 (a), constraint fa foreign key (a) "
       "references {s}.p (id));",
       "create table {s}.p (id int primary key);"
       "create table {s}.t (id int primary key, a int, constraint fa foreign key (a) references "
       "{s}.p (id));",
       "insert into {s}.p values (1); insert into {s}.t values (1, 1);",
       {"insert into {s}.t values (2, 9)"},
       false,
       true},
      {"foreign_key_kept_while_keys_over_it_widen_and_turn_unique",
       kForeignKeyParent +
           "create table {s}.t (id int primary key, a int, b int, c int, unique key ka (c), unique "
           "key k0 (a),"
           " key k1 (a, b), constraint fb foreign key (a, b) references {s}.p (u, v),"
           " constraint fa foreign key (b, c) references {s}.p (u, v));",
       kForeignKeyParent +
           "create table {s}.t (id int primary key, a int, b int, c int, key ka (c), unique key kc "
           "(a),"
           " key k0 (b, c), constraint fb foreign key (a, b) references {s}.p (u, v));",
       kForeignKeyParentRows + "insert into {s}.t values (1, 1, 1, 1), (2, 2, 2, 2);",
       {"insert into {s}.t values (5, 1, 2, 3)"},
       false,
       true},
      {"foreign_key_moved_off_an_index_that_goes",
       kForeignKeyParent +
           "create table {s}.t (id int primary key, a int, b int, c int, key kb (b, a), key k0 (b),"
           " constraint fb foreign key (c) references {s}.p (id), constraint f0 foreign key (b) "
           "references {s}.p (u));",
       kForeignKeyParent +
           "create table {s}.t (id int primary key, a int, b int, c int, key kb (b, a), key kc (c),"
           " constraint fb foreign key (b) references {s}.p (id));",
       kForeignKeyParentRows + "insert into {s}.t values (1, 1, 1, 1), (2, 2, 2, 2), (3, 3, 3, 1);",
       {"insert into {s}.t values (5, 1, 9, 1)", "insert into {s}.t values (6, 1, 1, 9)"},
       false,
       true},
      {"foreign_key_added_over_the_index_another_made",
       kForeignKeyParent + "create table {s}.t (id int primary key, a int, b int, constraint fd "
                           "foreign key (a, b) references {s}.p (u, v),"
                           " constraint fa foreign key (a, b) references {s}.p (u, v));",
       kForeignKeyParent + "create table {s}.t (id int primary key, a int, b int, constraint fa "
                           "foreign key (a, b) references {s}.p (u, v));",
       kForeignKeyParentRows + "insert into {s}.t values (1, 1, 1), (2, 3, 1);",
       {"insert into {s}.t values (5, 1, 2)"},
       false,
       true},
      {"foreign_keys_added_sharing_the_index_the_server_makes",
       kForeignKeyParent + "create table {s}.t (id int primary key, b int, c int, constraint fc "
                           "foreign key (b) references {s}.p (u),"
                           " constraint f0 foreign key (b) references {s}.p (id));",
       kForeignKeyParent + "create table {s}.t (id int primary key, b int, c int, constraint fc "
                           "foreign key (c) references {s}.p (id));",
       kForeignKeyParentRows + "insert into {s}.t values (1, 1, 1), (2, 3, 3);",
       {"insert into {s}.t values (5, 9, null)", "insert into {s}.t values (6, null, 9)"},
       false,
       true},
      {"index_a_changed_foreign_key_stands_on_changes",
       "create table {s}.p (id int primary key);"
       "create table {s}.c (id int primary key, p int, x int, key cp (p, x),"
       " constraint c_p foreign key (p) references {s}.p (id) on delete cascade);",
       "create table {s}.p (id int primary key);"
       "create table {s}.c (id int primary key, p int, x int, key cp (p),"
       " constraint c_p foreign key (p) references {s}.p (id));",
       "insert into {s}.p values (1); insert into {s}.c values (1, 1, 1);",
       {},
       false,
       true},
  };
  return cases;
}

TEST_F(SchemaDiffServers, MariaDbChangedKeysBecomeTheSources) {
  run_mariadb(mariadb_changed_key_cases(), [](std::size_t) { return std::vector<Place>{Place::two_schemas}; });
}

// Seeded tables whose foreign keys and the indexes under them change
// together: a child over a parent of three keys, foreign keys over shared
// and overlapping columns, indexes dropped, added, renamed, made unique
// and re-ordered, names exchanged between foreign keys and indexes. The
// server needs an index leading with a foreign key's columns at every
// step, so a script either runs through or is refused before it changes
// anything; a row of odd values may defeat the source's keys.
struct FkShape {
  const char* columns;
  const char* references;
};
constexpr std::array<FkShape, 8> kFkShapes{{{"a", "id"},
                                            {"b", "id"},
                                            {"c", "id"},
                                            {"a", "u"},
                                            {"b", "u"},
                                            {"a, b", "u, v"},
                                            {"b, c", "u, v"},
                                            {"b, a", "u, v"}}};
constexpr std::array<const char*, 9> kIndexColumns{"a",    "b",    "c",    "a, b",   "b, a",
                                                   "a, c", "b, c", "c, b", "a, b, c"};
constexpr std::array<const char*, 4> kFkNames{"fa", "fb", "fc", "fd"};
constexpr std::array<const char*, 7> kIndexNames{"ka", "kb", "kc", "fa", "fb", "fc", "fd"};

struct FkTable {
  struct Key {
    std::string name;
    std::size_t shape = 0;
  };
  struct Index {
    std::string name;
    std::size_t columns = 0;
    bool unique = false;
  };
  std::vector<Key> keys;
  std::vector<Index> indexes;
};

// Each name once on a side: foreign keys first, an index taking one of
// theirs or of another index is named anew.
void distinct_fk_names(FkTable& t) {
  std::set<std::string> taken;
  for (FkTable::Key& k : t.keys) {
    for (std::size_t i = 0; taken.contains(k.name); ++i) k.name = fmt::format("f{}", i);
    taken.insert(k.name);
  }
  for (FkTable::Index& x : t.indexes) {
    for (std::size_t i = 0; taken.contains(x.name); ++i) x.name = fmt::format("k{}", i);
    taken.insert(x.name);
  }
}

FkTable random_fk_table(PairMaker& r) {
  FkTable t;
  for (int i = r.number(1, 3); i > 0; --i) {
    t.keys.push_back({kFkNames[r.pick(kFkNames.size())], r.pick(kFkShapes.size())});
  }
  for (int i = r.number(0, 3); i > 0; --i) {
    t.indexes.push_back({kIndexNames[r.pick(3)], r.pick(kIndexColumns.size()), r.chance(15)});
  }
  distinct_fk_names(t);
  return t;
}

FkTable changed_fk_table(PairMaker& r, FkTable t) {
  std::vector<FkTable::Key> keys;
  for (FkTable::Key k : t.keys) {
    const int roll = r.number(0, 99);
    if (roll < 15) continue;  // dropped
    if (roll < 35) k.shape = r.pick(kFkShapes.size());
    if (roll >= 35 && roll < 60) {
      // Renamed, or exchanging its name with another's.
      const std::string name = kFkNames[r.pick(kFkNames.size())];
      for (FkTable::Key& other : keys) {
        if (other.name == name) other.name = k.name;
      }
      for (FkTable::Key& other : t.keys) {
        if (other.name == name) other.name = k.name;
      }
      k.name = name;
    }
    keys.push_back(k);
  }
  if (r.chance(30)) keys.push_back({kFkNames[r.pick(kFkNames.size())], r.pick(kFkShapes.size())});
  if (r.chance(20)) std::reverse(keys.begin(), keys.end());
  std::vector<FkTable::Index> indexes;
  for (FkTable::Index x : t.indexes) {
    const int roll = r.number(0, 99);
    if (roll < 20) continue;
    if (roll < 40) x.columns = r.pick(kIndexColumns.size());
    // Renamed, perhaps to a foreign key's name of the other side.
    if (roll >= 40 && roll < 60) x.name = kIndexNames[r.pick(kIndexNames.size())];
    if (roll >= 60 && roll < 70) x.unique = !x.unique;
    indexes.push_back(x);
  }
  // An index under a foreign key of the target, named as the server named
  // it or otherwise.
  if (r.chance(40)) {
    const FkTable::Key& k = t.keys[r.pick(t.keys.size())];
    const auto under = std::find(kIndexColumns.begin(), kIndexColumns.end(),
                                 std::string(kFkShapes[k.shape].columns));
    indexes.push_back({r.chance(50) ? k.name : kIndexNames[r.pick(3)],
                       under != kIndexColumns.end()
                           ? static_cast<std::size_t>(under - kIndexColumns.begin())
                           : r.pick(kIndexColumns.size()),
                       false});
  }
  if (r.chance(25))
    indexes.push_back(
        {kIndexNames[r.pick(kIndexNames.size())], r.pick(kIndexColumns.size()), r.chance(15)});
  if (r.chance(20) && indexes.size() > 1) std::swap(indexes.front(), indexes.back());
  t.keys = std::move(keys);
  t.indexes = std::move(indexes);
  distinct_fk_names(t);
  return t;
}

std::string fk_table_sql(const FkTable& t) {
  std::string out =
      "create table {s}.p (id int primary key, u int, v int, unique key pu (u), unique key puv (u, "
      "v));"
      "create table {s}.t (id int primary key, a int, b int, c int";
  for (const FkTable::Index& x : t.indexes) {
    out +=
        fmt::format(", {}key {} ({})", x.unique ? "unique " : "", x.name, kIndexColumns[x.columns]);
  }
  for (const FkTable::Key& k : t.keys) {
    out += fmt::format(", constraint {} foreign key ({}) references {{s}}.p ({})", k.name,
                       kFkShapes[k.shape].columns, kFkShapes[k.shape].references);
  }
  return out + ");";
}

// The values of a row of t (a, b, c; 0 for NULL) and whether a table's
// keys take it beside the rows before it.
using FkRow = std::array<int, 3>;
bool fk_table_takes(const FkTable& t, const FkRow& row, const std::vector<FkRow>& before) {
  const auto values = [](const FkRow& of, std::string_view columns) {
    std::vector<int> out;
    for (const char c : columns) {
      if (c >= 'a' && c <= 'c') out.push_back(of[static_cast<std::size_t>(c - 'a')]);
    }
    return out;
  };
  // The parent's rows (id, u, v): (1, 1, 1), (2, 2, 2), (3, 3, 1).
  const std::set<std::vector<int>> ids{{1}, {2}, {3}};
  const std::set<std::vector<int>> pairs{{1, 1}, {2, 2}, {3, 1}};
  for (const FkTable::Key& k : t.keys) {
    const std::vector<int> v = values(row, kFkShapes[k.shape].columns);
    if (std::find(v.begin(), v.end(), 0) != v.end()) continue;
    if (!(v.size() == 1 ? ids : pairs).contains(v)) return false;
  }
  for (const FkTable::Index& x : t.indexes) {
    if (!x.unique) continue;
    const std::vector<int> v = values(row, kIndexColumns[x.columns]);
    if (std::find(v.begin(), v.end(), 0) != v.end()) continue;
    for (const FkRow& other : before) {
      if (values(other, kIndexColumns[x.columns]) == v) return false;
    }
  }
  return true;
}

DiffCase foreign_key_index_case(std::uint64_t seed) {
  PairMaker r(seed);
  const FkTable target = random_fk_table(r);
  const FkTable source = changed_fk_table(r, target);
  DiffCase c;
  c.name = fmt::format("foreign keys and indexes, seed {}", seed);
  c.source = fk_table_sql(source);
  c.target = fk_table_sql(target);
  c.target_rows = "insert into {s}.p values (1, 1, 1), (2, 2, 2), (3, 3, 1);\n";
  std::vector<FkRow> rows{{1, 1, 1}, {2, 2, 2}, {0, 0, 0}};
  if (r.chance(50)) rows.push_back({r.number(0, 4), r.number(0, 4), r.number(0, 4)});
  std::vector<FkRow> held;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto value = [](int v) { return v == 0 ? std::string("null") : std::to_string(v); };
    c.target_rows += fmt::format("insert into {{s}}.t values ({}, {}, {}, {});\n", i + 1,
                                 value(rows[i][0]), value(rows[i][1]), value(rows[i][2]));
    if (fk_table_takes(target, rows[i], held)) held.push_back(rows[i]);
  }
  std::vector<FkRow> kept;
  for (const FkRow& row : held) {
    c.script_fails = c.script_fails || !fk_table_takes(source, row, kept);
    kept.push_back(row);
  }
  c.refused_whole = true;
  return c;
}

TEST_F(SchemaDiffServers, MariaDbForeignKeysAndTheirIndexesChangeTogether) {
  std::vector<DiffCase> cases;
  // Past the first seeds, those that once failed (an index dropped under a
  // foreign key, an index the server made renamed or left out).
  for (const std::uint64_t seed :
       diff_seeds({21, 23, 27, 32, 35, 45, 46, 50, 52, 53, 55, 56, 58, 62, 87, 160})) {
    cases.push_back(foreign_key_index_case(seed));
  }
  run_mariadb(cases, [](std::size_t) { return std::vector<Place>{Place::two_schemas}; });
}

// Computed columns whose expression or storage changes keep what stands on
// them: their keys (whole and in part), the checks naming them, the foreign
// keys to and from them, the columns computed from them. Once the server
// dropped the column with its keys, or refused the drop half-way.
const std::vector<DiffCase>& mariadb_recomputed_column_cases() {
  static const std::vector<DiffCase> cases = {
      {"computed_columns_recomputed_under_their_keys",
       "create table {s}.t (id int primary key, a int, g int as (a + 1) persistent, h int as (a * 2) virtual,"
       " unique key ug (g), key kh (h), key k2 (a, g), unique key u2 (a, h), key kz (id));",
       "create table {s}.t (id int primary key, a int, g int as (a + 2) persistent, h int as (a * 3) virtual,"
       " unique key ug (g), key kh (h), key k2 (a, g), unique key u2 (a, h), key kz (id));",
       "insert into {s}.t (id, a) values (1, 1), (2, 2);",
       {"insert into {s}.t (id, a) values (3, 5), (4, 5)"},
       false,
       true},
      {"computed_column_turned_virtual_under_its_keys",
       "create table {s}.t (id int primary key, a int, g int as (a + 1) virtual, key kg (g), key k2 (a, g),"
       " key kz (id));",
       "create table {s}.t (id int primary key, a int, g int as (a + 1) persistent, key kg (g), key k2 (a, g),"
       " key kz (id));",
       "insert into {s}.t (id, a) values (1, 1), (2, 2);",
       {},
       false,
       true},
      {"computed_column_turned_persistent_under_a_unique_key_in_part",
       "create table {s}.t (id int primary key, a int, g int as (a + 1) persistent, unique key u2 (a, g));",
       "create table {s}.t (id int primary key, a int, g int as (a + 1) virtual, unique key u2 (a, g));",
       "insert into {s}.t (id, a) values (1, 1), (2, 2);",
       {},
       false,
       true},
      {"computed_column_a_foreign_key_refers_to",
       "create table {s}.p (id int primary key, a int, g int as (a + 1) persistent, key kg (g));"
       "create table {s}.c (id int primary key, tg int, foreign key (tg) references {s}.p (g));",
       "create table {s}.p (id int primary key, a int, g int as (a + 2) persistent, key kg (g));"
       "create table {s}.c (id int primary key, tg int, foreign key (tg) references {s}.p (g));",
       "insert into {s}.p (id, a) values (1, 1); insert into {s}.c values (1, null);",
       {"insert into {s}.c values (2, 99)"},
       false,
       true},
      {"computed_column_a_foreign_key_refers_to_whose_rows_still_find_it",
       "create table {s}.t (id int primary key, a int, g int as (a + 10) persistent, unique key ug (g));"
       "create table {s}.c (id int primary key, x int, constraint fc foreign key (x) references {s}.t (g));",
       "create table {s}.t (id int primary key, a int, g int as (a + 1) persistent, unique key ug (g));"
       "create table {s}.c (id int primary key, x int, constraint fc foreign key (x) references {s}.t (g));",
       "insert into {s}.t (id, a) values (1, 1), (2, 10); insert into {s}.c values (1, 11);",
       {"insert into {s}.c values (2, 99)"},
       false,
       true},
      // Under the column's collation the rows still find it.
      {"computed_text_column_a_foreign_key_refers_to_whose_rows_still_find_it",
       "create table {s}.t (id int primary key, a varchar(5), g varchar(10) as (concat(a, '-y')) persistent,"
       " unique key ug (g)) default charset = utf8mb4 collate = utf8mb4_general_ci;"
       "create table {s}.c (id int primary key, x varchar(10), constraint fc foreign key (x) references {s}.t (g))"
       " default charset = utf8mb4 collate = utf8mb4_general_ci;",
       "create table {s}.t (id int primary key, a varchar(5), g varchar(10) as (concat(a, '-Y')) persistent,"
       " unique key ug (g)) default charset = utf8mb4 collate = utf8mb4_general_ci;"
       "create table {s}.c (id int primary key, x varchar(10), constraint fc foreign key (x) references {s}.t (g))"
       " default charset = utf8mb4 collate = utf8mb4_general_ci;",
       "insert into {s}.t (id, a) values (1, 'a'), (2, 'b'); insert into {s}.c values (1, 'B-Y');",
       {},
       false,
       true},
      {"computed_column_that_refers_by_a_foreign_key",
       "create table {s}.p (id int primary key);"
       "create table {s}.c (id int primary key, a int, g int as (a + 1) persistent,"
       " constraint c_g foreign key (g) references {s}.p (id));",
       "create table {s}.p (id int primary key);"
       "create table {s}.c (id int primary key, a int, g int as (a + 2) persistent,"
       " constraint c_g foreign key (g) references {s}.p (id));",
       "insert into {s}.p values (1), (2); insert into {s}.c (id, a) values (1, 0);",
       {"insert into {s}.c (id, a) values (2, 5)"},
       false,
       true},
      {"computed_column_turned_virtual_whose_foreign_key_goes",
       "create table {s}.p (id int primary key);"
       "create table {s}.c (id int primary key, a int, g int as (a + 1) virtual);",
       "create table {s}.p (id int primary key);"
       "create table {s}.c (id int primary key, a int, g int as (a + 1) persistent,"
       " constraint c_g foreign key (g) references {s}.p (id));",
       "insert into {s}.p values (1), (2); insert into {s}.c (id, a) values (1, 0);",
       {},
       false,
       true},
      {"computed_column_named_by_a_check",
       "create table {s}.t (id int primary key, a int, g int as (a + 1) virtual, constraint cg check (g > 0),"
       " constraint cz check (id > 0));",
       "create table {s}.t (id int primary key, a int, g int as (a + 2) virtual, constraint cg check (g > 0),"
       " constraint cz check (id > 0));",
       "insert into {s}.t (id, a) values (1, 1);",
       {"insert into {s}.t (id, a) values (2, -1)"},
       false,
       true},
      {"computed_column_named_by_a_check_turned_persistent",
       "create table {s}.t (id int primary key, a int, g int as (a + 1) persistent, constraint cg check (g > 0));",
       "create table {s}.t (id int primary key, a int, g int as (a + 1) virtual, constraint cg check (g > 0));",
       "insert into {s}.t (id, a) values (1, 1);",
       {"insert into {s}.t (id, a) values (2, -1)"},
       false,
       true},
      {"computed_column_another_is_computed_from",
       "create table {s}.t (id int primary key, a int, g int as (a + 1) virtual, g2 int as (g * 2) virtual);",
       "create table {s}.t (id int primary key, a int, g int as (a + 2) virtual, g2 int as (g * 2) virtual);",
       "insert into {s}.t (id, a) values (1, 1);",
       {},
       false,
       true},
      // Switched, it would go with the columns computed from it: named.
      {"computed_column_others_are_computed_from_turned_persistent",
       "create table {s}.t (id int primary key, a int, g int as (a + 1) persistent, g2 int as (g * 2) virtual);",
       "create table {s}.t (id int primary key, a int, g int as (a + 1) virtual, g2 int as (g * 2) virtual);",
       "insert into {s}.t (id, a) values (1, 1);",
       {},
       false,
       false,
       {"DROP COLUMN"},
       false,
       {},
       {"column t g generation"}},
      // The foreign key made again stands on the index the column's own
      // key left, under that index's name.
      {"foreign_key_over_a_widened_column_keeps_its_index_name",
       "create table {s}.p (id bigint primary key);"
       "create table {s}.c (id int primary key, pid bigint, foreign key (pid) references {s}.p (id));",
       "create table {s}.p (id int primary key);"
       "create table {s}.c (id int primary key, pid int, foreign key (pid) references {s}.p (id));",
       "insert into {s}.p values (1); insert into {s}.c values (1, 1);",
       {},
       false,
       true},
  };
  return cases;
}

TEST_F(SchemaDiffServers, MariaDbRecomputedColumnsKeepWhatStandsOnThem) {
  run_mariadb(mariadb_recomputed_column_cases(), [](std::size_t) { return std::vector<Place>{Place::two_schemas}; });
}

// Table parts the server ties to others: a period and the keys over it, the
// options an engine takes, stored columns computed into JSON or bytes, and
// the index a foreign key stands on.
const std::vector<DiffCase>& mariadb_tied_part_cases() {
  const auto without_strict_mode = [](DiffCase c) {
    c.name += "_without_a_strict_mode";
    c.loose_mode = true;
    return c;
  };
  // A value past its type's range on one row.
  const DiffCase unfit{
      "stored_column_whose_value_does_not_fit_its_type",
      "create table {s}.m_g (id int primary key, a varchar(10), c int as (cast(a as signed) * "
      "1000000000000) stored);",
      "create table {s}.m_g (id int primary key, a varchar(10));",
      "insert into {s}.m_g values (1, '99999'), (2, '1');",
      {},
      true,
      false,
      {},
      true,
      {},
      {"column m_g c rows"}};
  // CAST makes a negative value unsigned, or one past BIGINT's range
  // signed, with only a note: the widest integers do not fit either.
  const DiffCase negative_unsigned{
      "stored_unsigned_bigint_column_computed_as_a_negative_value",
      "create table {s}.m_g (id int primary key, a int, u bigint unsigned as (a - 10) stored);",
      "create table {s}.m_g (id int primary key, a int);",
      "insert into {s}.m_g values (1, 20), (2, 5);",
      {},
      true,
      false,
      {},
      true,
      {},
      {"column m_g u rows"}};
  const DiffCase past_bigint{
      "stored_bigint_column_computed_past_its_range",
      "create table {s}.m_g (id int primary key, a bigint unsigned, b bigint as (a + 1) stored);",
      "create table {s}.m_g (id int primary key, a bigint unsigned);",
      "insert into {s}.m_g values (1, 1), (2, 9223372036854775807);",
      {},
      true,
      false,
      {},
      true,
      {},
      {"column m_g b rows"}};
  static const std::vector<DiffCase> cases = {
      // The period comes before the key over it, with its columns NOT NULL.
      {"period_added_under_a_key_without_overlaps",
       "create table {s}.m_pe (id int, s date, e date, period for p (s, e), unique (id, p without "
       "overlaps));",
       "create table {s}.m_pe (id int, s date, e date);",
       "insert into {s}.m_pe values (1, '2020-01-01', '2020-02-01'), (1, '2020-02-01', "
       "'2020-03-01');",
       {},
       false,
       true},
      {"period_dropped_with_its_key",
       "create table {s}.m_pe (id int, s date not null, e date not null);",
       "create table {s}.m_pe (id int, s date, e date, period for p (s, e), unique (id, p without "
       "overlaps));",
       "insert into {s}.m_pe values (1, '2020-01-01', '2020-02-01');",
       {},
       false,
       true},
      {"period_over_other_columns",
       "create table {s}.m_pe (id int, s date, e date, f date, period for p (s, f), unique (id, p "
       "without overlaps));",
       "create table {s}.m_pe (id int, s date, e date, f date, period for p (s, e), unique (id, p "
       "without overlaps));",
       "insert into {s}.m_pe values (1, '2020-01-01', '2020-02-01', '2020-03-01');",
       {},
       false,
       true},
      // A temporary table holds no period: the rows are tried on a copy
      // built without it.
      {"period_dropped_beside_a_column_tried_first",
       "create table {s}.p (id int primary key); create table {s}.m_pe (id int, s date, e date,"
       " a varchar(20), fa int, j json as (json_array(a, id)) stored,"
       " foreign key (fa) references {s}.p (id) on delete cascade);",
       "create table {s}.p (id int primary key); create table {s}.m_pe (id int, s date, e date,"
       " a varchar(20), fa int, period for p (s, e), foreign key (fa) references {s}.p (id));",
       "insert into {s}.p values (1);"
       " insert into {s}.m_pe values (1, '2020-01-01', '2020-02-01', 'q', 1);",
       {},
       false,
       true},
      // Rows whose period would end before it starts, or overlap under the
      // key, refuse it before anything changes.
      {"period_the_rows_refuse",
       "create table {s}.m_pe (id int, s date, e date, period for p (s, e));",
       "create table {s}.m_pe (id int, s date, e date, x int);",
       "insert into {s}.m_pe values (1, '2020-02-01', '2020-01-01', 1);",
       {},
       true,
       false,
       {},
       true},
      {"key_without_overlaps_the_rows_refuse",
       "create table {s}.m_pe (id int, s date, e date, period for p (s, e), unique (id, p without "
       "overlaps));",
       "create table {s}.m_pe (id int, s date, e date, x int);",
       "insert into {s}.m_pe values (1, '2020-01-01', '2020-03-01', 1), (1, '2020-02-01', "
       "'2020-04-01', 2);",
       {},
       true,
       false,
       {},
       true},
      // Options the new engine does not take go, so both dumps agree.
      {"aria_table_made_innodb",
       "create table {s}.m_o (id int primary key, t varchar(10) collate utf8mb4_bin) engine=InnoDB"
       " row_format=dynamic comment='x';",
       "create table {s}.m_o (id int primary key, t varchar(10) charset latin1) engine=Aria;",
       "insert into {s}.m_o values (1, 'a');",
       {},
       false,
       true},
      {"aria_table_made_myisam",
       "create table {s}.m_o (id int primary key, t varchar(10) collate utf8mb4_bin) engine=MyISAM "
       "comment='y';",
       "create table {s}.m_o (id int primary key, t varchar(10) charset latin1) engine=Aria;",
       "insert into {s}.m_o values (1, 'a');",
       {},
       false,
       true},
      // TRANSACTIONAL is Aria's own: the new engine refuses to reset it.
      {"transactional_aria_table_made_myisam",
       "create table {s}.m_t (id int primary key) engine=MyISAM;",
       "create table {s}.m_t (id int primary key) engine=Aria transactional=1;",
       "insert into {s}.m_t values (1);",
       {},
       false,
       true},
      {"transactional_aria_table_made_memory",
       "create table {s}.m_u (id int primary key) engine=MEMORY;",
       "create table {s}.m_u (id int primary key) engine=Aria transactional=1 page_checksum=1;",
       "insert into {s}.m_u values (1);",
       {},
       false,
       true},
      {"innodb_table_made_aria",
       "create table {s}.m_o (id int primary key, t varchar(10)) engine=Aria page_checksum=1 "
       "transactional=1;",
       "create table {s}.m_o (id int primary key, t varchar(10)) engine=InnoDB row_format=redundant"
       " comment='z' stats_persistent=1;",
       "insert into {s}.m_o values (1, 'a');",
       {},
       false,
       true},
      // A stored column computed into JSON or bytes the rows do not give:
      // the server refuses it, said before anything changes.
      {"stored_json_column_the_rows_refuse",
       "create table {s}.g (id int primary key, a varchar(20), x int, j json as (a) stored);",
       "create table {s}.g (id int primary key, a varchar(20), x bigint);",
       "insert into {s}.g (id, a, x) values (1, '{\"k\": 1}', 1), (2, 'not json', 2);",
       {},
       true,
       false,
       {},
       true,
       {},
       {"column g j rows", "!constraint g j rows"}},
      {"stored_bytes_column_recomputed_the_rows_refuse",
       "create table {s}.g (id int primary key, a varchar(20), b varbinary(4) as (concat(a, a)) "
       "stored);",
       "create table {s}.g (id int primary key, a varchar(20), b varbinary(4) as (a) stored);",
       "insert into {s}.g (id, a) values (1, 'ab'), (2, 'abcd');",
       {},
       true,
       false,
       {},
       true,
       {},
       {"column g b rows", "!constraint g b rows"}},
      {"stored_json_column_recomputed_over_rows_that_give_json",
       "create table {s}.g (id int primary key, a varchar(20), j json as (json_object('v', a)) "
       "stored,"
       " b blob as (concat(a, a)) stored);",
       "create table {s}.g (id int primary key, a varchar(20), j json as (json_array(a)) stored,"
       " b blob as (a) stored);",
       "insert into {s}.g (id, a) values (1, 'x'), (2, 'y');",
       {},
       false,
       true},
      // A foreign key over other columns: the index the server made for the
      // old one bears its name, and the new one's index takes it.
      {"foreign_key_over_other_columns_keeps_its_index_name",
       "create table {s}.p (id int primary key); create table {s}.c (id int primary key, a int, b "
       "int,"
       " constraint fk foreign key (a) references {s}.p (id));",
       "create table {s}.p (id int primary key); create table {s}.c (id int primary key, a int, b "
       "int,"
       " constraint fk foreign key (b) references {s}.p (id));",
       "insert into {s}.p values (1); insert into {s}.c values (1, 1, 1);",
       {},
       false,
       true},
      {"foreign_key_over_more_columns_keeps_its_index_name",
       "create table {s}.p (id int primary key); create table {s}.q (id int, k int, primary key "
       "(id, k));"
       " create table {s}.c (id int primary key, a int, b int, key kb (b),"
       " constraint fk foreign key (a, b) references {s}.q (id, k));",
       "create table {s}.p (id int primary key); create table {s}.q (id int, k int, primary key "
       "(id, k));"
       " create table {s}.c (id int primary key, a int, b int, key kb (b),"
       " constraint fk foreign key (a) references {s}.p (id) on delete cascade);",
       "",
       {},
       false,
       true},
      // An unnamed foreign key's index bears its first column's name: the
      // server would make it anew under the key's own name as the key
      // changes.
      {"unnamed_foreign_key_changed_keeps_its_index_name",
       "create table {s}.p (id int primary key); create table {s}.c (id int primary key, a int, b "
       "int,"
       " foreign key (a) references {s}.p (id) on delete cascade);",
       "create table {s}.p (id int primary key); create table {s}.c (id int primary key, a int, b "
       "int,"
       " foreign key (a) references {s}.p (id));",
       "insert into {s}.p values (1); insert into {s}.c values (1, 1, 1);",
       {},
       false,
       true},
      {"unnamed_foreign_key_over_another_column",
       "create table {s}.p (id int primary key); create table {s}.c (id int primary key, a int, b "
       "int,"
       " foreign key (b) references {s}.p (id));",
       "create table {s}.p (id int primary key); create table {s}.c (id int primary key, a int, b "
       "int,"
       " foreign key (a) references {s}.p (id));",
       "",
       {},
       false,
       true},
      {"unnamed_foreign_key_named_and_widened",
       "create table {s}.p (id int primary key); create table {s}.p2 (x int, y int, primary key "
       "(x, y));"
       " create table {s}.c (id int primary key, a int, b int,"
       " constraint c_ibfk_1 foreign key (a, b) references {s}.p2 (x, y));",
       "create table {s}.p (id int primary key); create table {s}.p2 (x int, y int, primary key "
       "(x, y));"
       " create table {s}.c (id int primary key, a int, b int, foreign key (a) references {s}.p "
       "(id));",
       "",
       {},
       false,
       true},
      // Columns a period is made over that the script adds give every row
      // one value, which ends no later than it starts: said and refused
      // before anything changes.
      {"period_over_columns_the_script_adds",
       "create table {s}.m_pa (id int primary key, s timestamp(6) not null,"
       " e timestamp(6) not null, period for p (s, e));",
       "create table {s}.m_pa (id int primary key);",
       "insert into {s}.m_pa values (1), (2);",
       {},
       true,
       false,
       {},
       true,
       {},
       {"constraint m_pa p rows"}},
      {"period_over_days_the_script_adds_beside_other_columns",
       "create table {s}.m_pa (id int primary key, s date not null, e date not null, note int,"
       " period for p (s, e));",
       "create table {s}.m_pa (id int primary key, old int);",
       "insert into {s}.m_pa values (1, 1), (2, 2);",
       {},
       true,
       false,
       {},
       true,
       {},
       {"constraint m_pa p rows"}},
      {"period_over_columns_that_replace_every_other",
       "create table {s}.m_pa (a int, s2 date not null, e2 date not null, period for q (s2, e2));",
       "create table {s}.m_pa (b int, s date, e date, period for p (s, e));",
       "insert into {s}.m_pa values (1, '2020-01-01', '2020-02-01');",
       {},
       true,
       false,
       {},
       true,
       {},
       {"constraint m_pa q rows"}},
      // Defaults that start the period before it ends give the rows one.
      {"period_over_added_columns_whose_defaults_make_one",
       "create table {s}.m_pa (id int primary key, s date not null default '2020-01-01',"
       " e date not null default '2030-01-01', period for p (s, e));",
       "create table {s}.m_pa (id int primary key);",
       "insert into {s}.m_pa values (1), (2);",
       {},
       false,
       true},
      // The server leaves the old block size on every index when the
      // engine or the table's KEY_BLOCK_SIZE changes: the keys are made
      // again under the new one.
      {"compressed_innodb_table_made_aria",
       "create table {s}.m_k (id int primary key, v varchar(10), key kv (v)) engine=Aria "
       "transactional=1;",
       "create table {s}.m_k (id int primary key, v varchar(10), key kv (v)) engine=InnoDB"
       " row_format=compressed key_block_size=2;",
       "insert into {s}.m_k values (1, 'a');",
       {},
       false,
       true},
      {"myisam_table_made_compressed_innodb",
       "create table {s}.m_k (id int primary key, v int, key kv (v)) engine=InnoDB "
       "row_format=compressed"
       " key_block_size=8;",
       "create table {s}.m_k (id int primary key, v int, key kv (v)) engine=MyISAM;",
       "insert into {s}.m_k values (1, 1);",
       {},
       false,
       true},
      {"compressed_innodb_table_compressed_otherwise",
       "create table {s}.m_k (id int auto_increment primary key, v varchar(10), w int, key kv (v),"
       " fulltext key fv (v)) engine=InnoDB row_format=compressed key_block_size=8;"
       " create table {s}.m_c (id int primary key, kid int, constraint m_c_k foreign key (kid) "
       "references"
       " {s}.m_k (id)) engine=InnoDB row_format=compressed key_block_size=8;",
       "create table {s}.m_k (id int auto_increment primary key, v varchar(10), key kv (v),"
       " fulltext key fv (v)) engine=InnoDB row_format=compressed key_block_size=2;"
       " create table {s}.m_c (id int primary key, kid int, constraint m_c_k foreign key (kid) "
       "references"
       " {s}.m_k (id)) engine=InnoDB row_format=compressed key_block_size=2;",
       "insert into {s}.m_k (v) values ('a'), ('b'); insert into {s}.m_c values (1, 1);",
       {},
       false,
       true},
      // A row format or block size InnoDB cannot take goes in the change
      // of engine itself.
      {"myisam_table_of_fixed_rows_made_innodb",
       "create table {s}.m_k (id int primary key, x varchar(20)) engine=InnoDB;",
       "create table {s}.m_k (id int primary key, x varchar(20)) engine=MyISAM row_format=fixed;",
       "insert into {s}.m_k values (1, 'a');",
       {},
       false,
       true},
      {"myisam_table_of_fixed_rows_and_a_block_size_made_innodb",
       "create table {s}.m_k (id int primary key, x varchar(20)) engine=InnoDB;",
       "create table {s}.m_k (id int primary key, x varchar(20)) engine=MyISAM row_format=fixed "
       "key_block_size=2;",
       "insert into {s}.m_k values (1, 'a');",
       {},
       false,
       true},
      {"myisam_table_with_a_block_size_made_dynamic_innodb",
       "create table {s}.m_k (id int primary key, x varchar(20)) engine=InnoDB row_format=dynamic;",
       "create table {s}.m_k (id int primary key, x varchar(20)) engine=MyISAM key_block_size=8 "
       "row_format=dynamic;",
       "insert into {s}.m_k values (1, 'a');",
       {},
       false,
       true},
      {"compressed_innodb_table_made_dynamic",
       "create table {s}.m_k (id int primary key, v int, key kv (v)) engine=InnoDB "
       "row_format=dynamic;",
       "create table {s}.m_k (id int primary key, v int, key kv (v)) engine=InnoDB "
       "row_format=compressed"
       " key_block_size=4;",
       "insert into {s}.m_k values (1, 1);",
       {},
       false,
       true},
      // A stored column whose expression fails on a row of the target (a
      // value that is no JSON, a division by zero) is refused by the server
      // as it computes the rows.
      {"stored_column_whose_expression_fails_on_a_row",
       "create table {s}.m_g (id int primary key, j longtext, g json as (json_extract(j, '$.a')) "
       "stored);",
       "create table {s}.m_g (id int primary key, j longtext);",
       "insert into {s}.m_g values (1, '{\"a\": 1}'), (2, 'not json');",
       {},
       true,
       false,
       {},
       true,
       {},
       {"column m_g g rows"}},
      {"stored_column_whose_expression_fails_beside_other_changes",
       "create table {s}.m_g (id int primary key, a int, b int, q int as (a div b) stored,"
       " note int);",
       "create table {s}.m_g (id int primary key, a int, b int, old int);",
       "insert into {s}.m_g values (1, 4, 2, 1), (2, 4, 0, 2);",
       {},
       true,
       false,
       {},
       true,
       {},
       {"column m_g q rows"}},
      // So is one whose value does not fit the column's type (CAST gives
      // the widest of its kind), and under sql_mode '', where the server
      // would cut it to fit, or store NULL where the expression fails,
      // the script stops all the same.
      unfit,
      without_strict_mode(unfit),
      negative_unsigned,
      without_strict_mode(negative_unsigned),
      past_bigint,
      without_strict_mode(past_bigint),
      // The server computes a lone ALTER's rows whole or refuses it whole:
      // after the look at the rows, no copy of them is tried first.
      {"stored_column_added_alone_over_rows_it_fits",
       "create table {s}.m_g (id int primary key, a int, g bigint unsigned as (a * 2) stored);",
       "create table {s}.m_g (id int primary key, a int);",
       "insert into {s}.m_g values (1, 1), (2, 2);",
       {},
       false,
       true,
       {"cv_trial"},
       false,
       {},
       {"!column m_g g rows"}},
      {"stored_text_longer_than_its_type_beside_other_changes_without_a_strict_mode",
       "create table {s}.m_g (id int primary key, a varchar(10),"
       " c varchar(3) as (concat(a, 'xyz')) stored, note int);",
       "create table {s}.m_g (id int primary key, a varchar(10), old int);",
       "insert into {s}.m_g values (1, '', 1), (2, '1', 2);",
       {},
       true,
       false,
       {},
       true,
       {},
       {"column m_g c rows"},
       false,
       false,
       true},
      {"stored_column_whose_expression_fails_on_a_row_without_a_strict_mode",
       "create table {s}.m_g (id int primary key, a int, b int, q int as (a div b) stored);",
       "create table {s}.m_g (id int primary key, a int, b int);",
       "insert into {s}.m_g values (1, 4, 2), (2, 4, 0);",
       {},
       true,
       false,
       {},
       true,
       {},
       {"column m_g q rows"},
       false,
       false,
       true},
      {"stored_column_whose_values_fit_its_type",
       "create table {s}.m_g (id int primary key, a varchar(10),"
       " c int as (cast(a as signed) * 1000) stored, t varchar(4) as (concat(a, 'x')) stored);",
       "create table {s}.m_g (id int primary key, a varchar(10));",
       "insert into {s}.m_g values (1, '999'), (2, null);",
       {},
       false,
       true,
       {},
       false,
       {},
       {"!column m_g c rows", "!column m_g t rows"}},
      {"stored_column_whose_expression_holds_on_every_row",
       "create table {s}.m_g (id int primary key, j longtext, g json as (json_extract(j, '$.a')) "
       "stored);",
       "create table {s}.m_g (id int primary key, j longtext);",
       "insert into {s}.m_g values (1, '{\"a\": 1}'), (2, '[]');",
       {},
       false,
       true,
       {},
       false,
       {},
       {"!column m_g g rows"}},
      // Types CAST gives no value of hold what fits them.
      {"stored_columns_of_types_without_a_cast_whose_values_fit",
       "create table {s}.m_g (id int primary key, a int, d double, v varchar(5), y year as (a) "
       "stored,"
       " f float as (d) stored, b bit(2) as (a mod 4) stored, e enum('a','b') as (v) stored,"
       " u decimal(6,2) unsigned as (d) stored, w double unsigned as (d) stored);",
       "create table {s}.m_g (id int primary key, a int, d double, v varchar(5));",
       "insert into {s}.m_g values (1, 3, 1.5, 'a'), (2, 2000, 2.25, 'B'), (3, null, null, null),"
       " (4, 1, 0, '2');",
       {},
       false,
       true,
       {},
       false,
       {},
       {"!column m_g y rows", "!column m_g f rows", "!column m_g b rows", "!column m_g e rows",
        "!column m_g u rows", "!column m_g w rows"}},
      // An engine's own option keeps the source's spelling.
      {"innodb_table_made_page_compressed",
       "create table {s}.m_k (id int primary key) engine=InnoDB page_compressed=1 "
       "page_compression_level=3;",
       "create table {s}.m_k (id int primary key) engine=InnoDB;",
       "insert into {s}.m_k values (1);",
       {},
       false,
       true},
      {"page_compressed_table_spelt_otherwise",
       "create table {s}.m_k (id int primary key) engine=InnoDB page_compressed=1;",
       "create table {s}.m_k (id int primary key) engine=InnoDB `PAGE_COMPRESSED`=1;",
       "insert into {s}.m_k values (1);",
       {},
       false,
       true},
  };
  // Stored columns of those types computed as a value they do not hold,
  // strict and not.
  static const std::vector<DiffCase> all = [] {
    std::vector<DiffCase> out = cases;
    const struct {
      const char* type;
      const char* from;
      const char* value;
    } unfit[] = {
        {"year", "int", "1800"},
        {"float", "double", "1e300"},
        {"bit(2)", "int", "9"},
        {"enum('a','b')", "varchar(5)", "'c'"},
        {"decimal(6,2) unsigned", "double", "-1.5"},
        {"double unsigned", "double", "-1.5"},
        // CAST to a signed integer wraps what is past BIGINT's range.
        {"int", "bigint unsigned", "18446744073709551615"},
        {"bigint", "bigint unsigned", "18446744073709551615"},
    };
    for (const auto& u : unfit) {
      std::string type = u.type;
      type = type.substr(0, type.find_first_of("( "));
      DiffCase c{
          fmt::format("stored_{}_column_computed_as_a_value_it_does_not_hold", type),
          fmt::format("create table {{s}}.m_g (id int primary key, a {}, g {} as (a) stored);",
                      u.from, u.type),
          fmt::format("create table {{s}}.m_g (id int primary key, a {});", u.from),
          fmt::format("insert into {{s}}.m_g values (1, null), (2, {});", u.value),
          {},
          true,
          false,
          {},
          true,
          {},
          {"column m_g g rows"}};
      out.push_back(c);
      c.name += "_without_a_strict_mode";
      c.loose_mode = true;
      out.push_back(std::move(c));
    }
    return out;
  }();
  return all;
}

TEST_F(SchemaDiffServers, MariaDbTiedPartsBecomeTheSources) {
  run_mariadb(mariadb_tied_part_cases(),
              [](std::size_t) { return std::vector<Place>{Place::two_schemas}; });
}

// An engine that keeps no foreign keys (all but InnoDB): the server refuses
// the change while one stands on the table or refers to it, so those the
// source drops go first; one the source keeps (made there with the checks
// off) stops the script before anything changes.
const std::vector<DiffCase>& mariadb_engine_foreign_key_cases() {
  // The target: c's foreign key to p over a row of each.
  const std::string keyed =
      "create table {s}.p (id int primary key);"
      " create table {s}.c (id int primary key, pid int, constraint fc foreign key (pid)"
      " references {s}.p (id));";
  const std::string rows = "insert into {s}.p values (1); insert into {s}.c values (1, 1);";
  // The source: c's foreign key to p, which is MyISAM, made with the checks off.
  const std::string kept_key_source =
      "set foreign_key_checks = 0;"
      " create table {s}.c (id int primary key, pid int, constraint fc foreign key (pid)"
      " references {s}.p (id));"
      " create table {s}.p (id int primary key) engine=MyISAM;"
      " create table {s}.n (id int primary key);"
      " set foreign_key_checks = 1;";
  // A table of the target that {s}_x.c refers to over `referring` (its
  // columns and key, holding `value`), changed so the key cannot stand: the
  // compare names `named`, and the script stops before its first change.
  const auto outer = [](std::string name, std::string source, std::string target,
                        const std::string& referring, const std::string& value, std::string named) {
    return DiffCase{
        std::move(name),
        std::move(source),
        std::move(target),
        "insert into {s}.t values (1, 'a');",
        {},
        false,
        false,
        {},
        false,
        {},
        {std::move(named)},
        true,
        false,
        false,
        fmt::format("create database {{s}}_x; create table {{s}}_x.c (id int primary key, {});"
                    " insert into {{s}}_x.c values (1, {});",
                    referring, value)};
  };
  // The source's t refers to table `parent` of another database, which
  // the target's then refers to as well.
  const auto foreign_source = [](const std::string& parent) {
    return fmt::format(
        "create table {{e}}.{0} (id int primary key); insert into {{e}}.{0} values (1);"
        " create table {{s}}.t (id int primary key, pid int, constraint fo foreign key (pid) "
        "references {{e}}.{0} (id))"
        " engine=InnoDB;",
        parent);
  };
  static const std::vector<DiffCase> cases = {
      {"child_made_myisam_beside_its_foreign_key_that_goes",
       "create table {s}.p (id int primary key);"
       " create table {s}.c (id int primary key, pid int, note int, key fc (pid)) engine=MyISAM;"
       " create table {s}.n (id int primary key);",
       keyed,
       rows,
       {},
       false,
       true},
      {"child_made_aria_beside_its_foreign_key_that_goes",
       "create table {s}.p (id int primary key);"
       " create table {s}.c (id int primary key, pid int, key fc (pid)) engine=Aria;",
       keyed,
       rows,
       {},
       false,
       true},
      {"parent_made_myisam_beside_a_foreign_key_to_it_that_goes",
       "create table {s}.p (id int primary key) engine=MyISAM;"
       " create table {s}.c (id int primary key, pid int, note int, key fc (pid));",
       keyed,
       rows,
       {},
       false,
       true},
      {"parent_made_myisam_beside_a_referring_table_that_goes",
       "create table {s}.p (id int primary key, note int) engine=MyISAM;",
       keyed,
       rows,
       {},
       false,
       true},
      {"parent_made_myisam_under_a_foreign_key_the_source_keeps",
       kept_key_source,
       keyed,
       rows,
       {},
       false,
       false,
       {},
       false,
       {},
       {"table p p option ENGINE"},
       true},
      // Another database's key stands whatever the script does.
      {"parent_made_myisam_while_another_database_refers_to_it",
       "create table {s}.p (id int primary key) engine=MyISAM;"
       " create table {s}.n (id int primary key);",
       "create table {s}.p (id int primary key);",
       "insert into {s}.p values (1);",
       {},
       false,
       false,
       {},
       false,
       {},
       {"table p p option ENGINE"},
       true,
       false,
       false,
       "create database {s}_x; create table {s}_x.c (id int primary key, pid int,"
       " constraint fx foreign key (pid) references {s}.p (id));"
       " insert into {s}_x.c values (1, 1);"},
      // Nor may the script change what such a key stands on: the columns it
      // refers to and an index over them, or drop their table.
      outer("primary_key_replaced_while_another_database_refers_to_it",
            "create table {s}.a0 (id int primary key, z int); create table {s}.t (id int, v "
            "varchar(20), primary key (v));",
            "create table {s}.a0 (id int primary key); create table {s}.t (id int primary key, v "
            "varchar(20) not null);",
            "tid int, constraint fx foreign key (tid) references {s}.t (id)", "1",
            "index t PRIMARY definition"),
      outer("primary_key_replaced_alone_while_another_database_refers_to_it",
            "create table {s}.t (id int, v varchar(20), primary key (v));",
            "create table {s}.t (id int primary key, v varchar(20) not null);",
            "tid int, constraint fx foreign key (tid) references {s}.t (id)", "1",
            "index t PRIMARY definition"),
      outer("referred_column_retyped_while_another_database_refers_to_it",
            "create table {s}.a0 (id int primary key, z int); create table {s}.t (id bigint "
            "primary key, v "
            "varchar(20));",
            "create table {s}.a0 (id int primary key); create table {s}.t (id int primary key, v "
            "varchar(20));",
            "tid int, constraint fx foreign key (tid) references {s}.t (id)", "1",
            "column t id type"),
      outer("referred_table_dropped_while_another_database_refers_to_it",
            "create table {s}.a0 (id int primary key, z int);",
            "create table {s}.a0 (id int primary key); create table {s}.t (id int primary key, v "
            "varchar(20));",
            "tid int, constraint fx foreign key (tid) references {s}.t (id)", "1",
            "table t t presence"),
      outer("referred_unique_key_dropped_while_another_database_refers_to_it",
            "create table {s}.a0 (id int primary key, z int); create table {s}.t (id int primary "
            "key, v "
            "varchar(20));",
            "create table {s}.a0 (id int primary key); create table {s}.t (id int primary key, v "
            "varchar(20),"
            " unique key uv (v));",
            "tv varchar(20), constraint fx foreign key (tv) references {s}.t (v)", "'a'",
            "index t uv presence"),
      outer("referred_column_dropped_while_another_database_refers_to_it",
            "create table {s}.a0 (id int primary key, z int); create table {s}.t (id int primary "
            "key);",
            "create table {s}.a0 (id int primary key); create table {s}.t (id int primary key, v "
            "varchar(20),"
            " unique key uv (v));",
            "tv varchar(20), constraint fx foreign key (tv) references {s}.t (v)", "'a'",
            "column t v presence"),
      outer("referred_column_given_another_character_set_while_another_database_refers_to_it",
            "create table {s}.a0 (id int primary key, z int); create table {s}.t (id int primary "
            "key, v "
            "varchar(20) character set utf8mb4, unique key uv (v)) default charset=latin1;",
            "create table {s}.a0 (id int primary key); create table {s}.t (id int primary key, v "
            "varchar(20),"
            " unique key uv (v)) default charset=latin1;",
            "tv varchar(20) character set latin1, constraint fx foreign key (tv) references {s}.t "
            "(v)",
            "'a'", "column t v type"),
      // What leaves the key an index and its columns' types runs.
      {"primary_key_widened_while_another_database_refers_to_it",
       "create table {s}.a0 (id int primary key, z int);"
       " create table {s}.t (id int, v varchar(20) not null, note int, primary key (id, v), key kv "
       "(v));",
       "create table {s}.a0 (id int primary key); create table {s}.t (id int primary key, v "
       "varchar(20) not null);",
       "insert into {s}.t values (1, 'a');",
       {},
       false,
       true,
       {},
       false,
       {},
       {"!index t PRIMARY definition"},
       false,
       false,
       false,
       "create database {s}_x; create table {s}_x.c (id int primary key, tid int,"
       " constraint fx foreign key (tid) references {s}.t (id)); insert into {s}_x.c values (1, "
       "1);"},
      // A key to another database's table made on a table that becomes
      // InnoDB for it: the rows are looked at before the engine changes.
      {"foreign_key_to_another_database_added_to_a_myisam_table_over_rows_it_refuses",
       foreign_source("p_refused"),
       "create table {s}.t (id int primary key, pid int) engine=MyISAM;",
       "insert into {s}.t values (1, 1), (2, 5);",
       {},
       true,
       false,
       {},
       true,
       {},
       {"constraint t fo rows"}},
      {"foreign_key_to_another_database_added_to_a_myisam_table_over_rows_it_takes",
       foreign_source("p_taken"),
       "create table {s}.t (id int primary key, pid int) engine=MyISAM;",
       "insert into {s}.t values (1, 1), (2, null);",
       {},
       false,
       true,
       {},
       false,
       {},
       {"!constraint t fo rows"}},
      // A key added to a table that holds none on either side.
      {"foreign_key_added_to_a_table_myisam_on_both_sides",
       kept_key_source,
       "create table {s}.p (id int primary key) engine=MyISAM;"
       " create table {s}.c (id int primary key, pid int, key fc (pid));",
       rows,
       {},
       false,
       false,
       {},
       false,
       {},
       {"constraint c fc references"},
       true},
  };
  return cases;
}

TEST_F(SchemaDiffServers, MariaDbEnginesWithoutForeignKeysChangeOnceNoneStands) {
  run_mariadb(mariadb_engine_foreign_key_cases(),
              [](std::size_t) { return std::vector<Place>{Place::two_schemas}; });
}

// Refusals only a trial of the script would otherwise meet: a table
// partitioned under another database's key to it, and conversions the
// server judges by each value, beside a column of another table that goes.
const std::vector<DiffCase>& mariadb_trial_only_refusal_cases() {
  const std::string referring =
      "create database {s}_x; create table {s}_x.c (id int primary key, tid int,"
      " constraint fx foreign key (tid) references {s}.t (id)); insert into {s}_x.c values (1, 1);";
  const auto partitioned = [&](std::string name, const std::string& partitioning) {
    return DiffCase{std::move(name),
                    "create table {s}.a0 (id int primary key, z int);"
                    " create table {s}.t (id int primary key, v varchar(20)) " +
                        partitioning + ";",
                    "create table {s}.a0 (id int primary key);"
                    " create table {s}.t (id int primary key, v varchar(20), extra int);",
                    "insert into {s}.a0 values (1); insert into {s}.t values (1, 'a', 2);",
                    {},
                    false,
                    false,
                    {},
                    false,
                    {},
                    {"table t t partitioning"},
                    true,
                    false,
                    false,
                    referring};
  };
  // Column v of t becomes `type` over `value`, which it holds as `old_type`:
  // refused when `refused`, else converted.
  const auto converted = [](std::string name, const std::string& old_type, const std::string& type,
                            const std::string& value, bool refused) {
    return DiffCase{
        std::move(name),
        "create table {s}.a0 (id int primary key);"
        " create table {s}.t (id int primary key, v " +
            type + ");",
        "create table {s}.a0 (id int primary key, z int);"
        " create table {s}.t (id int primary key, v " +
            old_type + ");",
        "insert into {s}.a0 values (1, 1); insert into {s}.t values (1, " + value + ");",
        {},
        refused,
        !refused,
        {},
        refused,
        {},
        {std::string(refused ? "" : "!") + "column t v rows"},
        refused};
  };
  static const std::vector<DiffCase> cases = {
      partitioned("table_hashed_while_another_database_refers_to_it",
                  "partition by hash(id) partitions 2"),
      partitioned("table_keyed_while_another_database_refers_to_it",
                  "partition by key(id) partitions 3"),
      converted("day_past_the_timestamp_range", "datetime", "timestamp null", "'2040-01-01'", true),
      converted("day_within_the_timestamp_range", "datetime", "timestamp null",
                "'2020-01-01 10:00:00'", false),
      converted("number_past_the_bits", "int", "bit(8)", "300", true),
      converted("negative_number_into_bits", "int", "bit(8)", "-1", true),
      converted("number_within_the_bits", "int", "bit(8)", "255", false),
      converted("text_that_is_no_geometry", "varchar(40)", "point", "'junk'", true),
      converted("line_into_a_point", "varbinary(100)", "point",
                "ST_GeomFromText('LINESTRING(0 0, 1 1)')", true),
      converted("geometry_into_a_point", "varbinary(100)", "point", "ST_GeomFromText('POINT(1 2)')",
                false),
      converted("text_that_is_no_address", "varchar(40)", "inet4", "'1.2.3'", true),
      converted("text_that_is_an_address", "varchar(40)", "inet4", "'1.2.3.4'", false),
      converted("text_that_is_no_identifier", "varchar(40)", "uuid", "'xyz'", true),
      converted("text_that_is_an_identifier", "varchar(40)", "uuid",
                "'123e4567-e89b-12d3-a456-426655440000'", false),
      // A table the script drops refers to one it partitions: its key goes
      // before the partitioning, which the server refuses while it stands.
      DiffCase{"table_partitioned_while_a_table_the_script_drops_refers_to_it",
               "create table {s}.aa (id int primary key, nc int);"
               " create table {s}.parent (id int primary key) partition by hash(id) partitions 2;",
               "create table {s}.aa (id int primary key);"
               " create table {s}.parent (id int primary key);"
               " create table {s}.child (id int primary key, pid int,"
               " constraint cf foreign key (pid) references {s}.parent (id));",
               "insert into {s}.parent values (1); insert into {s}.child values (1, 1);",
               {},
               false,
               true},
  };
  return cases;
}

TEST_F(SchemaDiffServers, MariaDbRefusalsATrialWouldMeetAreForeseen) {
  run_mariadb(mariadb_trial_only_refusal_cases(),
              [](std::size_t) { return std::vector<Place>{Place::two_schemas}; });
}

// Views over views are made, replaced and dropped after or before those
// they read, however many stand in a chain and whatever their names; z
// changes first, so a view made out of order shows in what already ran.
const std::vector<DiffCase>& mariadb_view_order_cases() {
  static const std::vector<DiffCase> cases = {
      {"three_new_views_in_a_chain",
       "create table {s}.t (id int primary key, a int, n int); create table {s}.z (id int primary key, b int);"
       "create view {s}.v1 as select id, a from {s}.t; create view {s}.v2 as select a from {s}.v1;"
       "create view {s}.v0 as select a from {s}.v2;",
       "create table {s}.t (id int primary key, a int); create table {s}.z (id int primary key);",
       "insert into {s}.z values (1);",
       {"select * from {s}.v0"},
       false,
       true},
      {"three_views_replaced_in_a_chain",
       "create table {s}.t (id int primary key, a int); create table {s}.z (id int primary key, b int);"
       "create view {s}.v1 as select id, a, 1 as k from {s}.t; create view {s}.v2 as select a, k from {s}.v1;"
       "create view {s}.v0 as select a, k from {s}.v2;",
       "create table {s}.t (id int primary key, a int); create table {s}.z (id int primary key);"
       "create view {s}.v1 as select id, a from {s}.t; create view {s}.v2 as select a from {s}.v1;"
       "create view {s}.v0 as select a from {s}.v2;",
       "insert into {s}.z values (1);",
       {"select k from {s}.v0"},
       false,
       true},
      {"new_view_over_a_replaced_view_over_a_new_view",
       "create table {s}.t (id int primary key); create table {s}.z (id int primary key, b int);"
       "create view {s}.v90 as select id from {s}.t; create view {s}.v61 as select id, 1 as k from {s}.v90;"
       "create view {s}.v12 as select k from {s}.v61;",
       "create table {s}.t (id int primary key); create table {s}.z (id int primary key);"
       "create view {s}.v61 as select id from {s}.t;",
       "insert into {s}.z values (1);",
       {"select k from {s}.v12"},
       false,
       true},
      {"view_of_the_target_that_is_a_table_of_the_source",
       "create table {s}.t (a int); create table {s}.w (a int); create table {s}.z (id int primary key, b int);",
       "create table {s}.t (a int); create view {s}.w as select a from {s}.t; create table {s}.z (id int primary key);",
       "insert into {s}.z values (1);",
       {"insert into {s}.w values (1)"},
       false,
       true},
  };
  return cases;
}

TEST_F(SchemaDiffServers, MariaDbViewsComeInTheOrderTheyReadEachOther) {
  run_mariadb(mariadb_view_order_cases(), [](std::size_t i) {
    if (full() || i % 2 == 1) return std::vector<Place>{Place::two_schemas, Place::same_name};
    return std::vector<Place>{Place::two_schemas};
  });
}

// Routines, events and views are made under the character set and
// collation they were made under on the source, which decide how their
// bodies compare text and what their columns hold.
const std::vector<DiffCase>& mariadb_client_setting_cases() {
  static const std::vector<DiffCase> cases = {
      {"function_made_under_another_collation",
       "set names utf8mb4 collate utf8mb4_bin;"
       "create function {s}.g() returns int deterministic return 'a' = 'A';",
       "set names utf8mb4 collate utf8mb4_general_ci;"
       "create function {s}.g() returns int deterministic return 'a' = 'A';",
       "",
       {"select if({s}.g() = 1, 1, (select 1 union select 2))"},
       false,
       true},
      {"procedure_and_event_made_under_another_character_set",
       "set names latin1; create procedure {s}.pr() select 'x';"
       "create event {s}.e on schedule every 1 day starts '2030-01-01 00:00:00' disable do select 'x';",
       "set names utf8mb4; create procedure {s}.pr() select 'x';"
       "create event {s}.e on schedule every 1 day starts '2030-01-01 00:00:00' disable do select 'x';",
       "",
       {},
       false,
       true},
      {"view_made_under_another_character_set",
       "create table {s}.t (id int primary key); set names latin1;"
       "create view {s}.v as select 'x' as s, concat(id) as c from {s}.t;",
       "create table {s}.t (id int primary key); set names utf8mb4;"
       "create view {s}.v as select 'x' as s, concat(id) as c from {s}.t;",
       "",
       {},
       false,
       true},
  };
  return cases;
}

TEST_F(SchemaDiffServers, MariaDbObjectsAreMadeUnderTheirCharacterSet) {
  run_mariadb(mariadb_client_setting_cases(), [](std::size_t i) {
    if (full() || i % 2 == 1) return std::vector<Place>{Place::two_schemas, Place::same_name};
    return std::vector<Place>{Place::two_schemas};
  });
}

// Keys stand as the server orders them (primary, unique, the rest, each in
// the order made): one added ahead of a key a foreign key needs, on either
// end of it, or keys made in another order, come to stand as the source's
// without the foreign key ever lacking its index; z changes first, so a
// statement the server refuses shows in what already ran.
const std::vector<DiffCase>& mariadb_key_order_cases() {
  static const std::vector<DiffCase> cases = {
      {"key_added_to_a_table_with_a_foreign_key",
       "create table {s}.p (id int primary key); create table {s}.z (id int primary key, b int);"
       "create table {s}.t (id int primary key, pid int, d int, key kd (d), foreign key (pid) references {s}.p (id));",
       "create table {s}.p (id int primary key); create table {s}.z (id int primary key);"
       "create table {s}.t (id int primary key, pid int, d int, foreign key (pid) references {s}.p (id));",
       "insert into {s}.p values (1); insert into {s}.z values (1); insert into {s}.t values (1, 1, 1);",
       {},
       false,
       true},
      {"unique_key_added_to_a_table_with_a_named_foreign_key_index",
       "create table {s}.p (id int primary key); create table {s}.z (id int primary key, b int);"
       "create table {s}.t (id int primary key, pid int, d int, key kp (pid), unique key u (d),"
       " foreign key (pid) references {s}.p (id));",
       "create table {s}.p (id int primary key); create table {s}.z (id int primary key);"
       "create table {s}.t (id int primary key, pid int, d int, key kp (pid), foreign key (pid) references {s}.p (id));",
       "insert into {s}.p values (1); insert into {s}.z values (1); insert into {s}.t values (1, 1, 1);",
       {},
       false,
       true},
      {"keys_made_in_another_order",
       "create table {s}.t (id int primary key, a int, b int, key ka (a), key kb (b));",
       "create table {s}.t (id int primary key, a int, b int, key kb (b), key ka (a));",
       "insert into {s}.t values (1, 1, 1);",
       {},
       false,
       true},
      {"parent_keys_made_in_another_order",
       "create table {s}.p (id int primary key, j int, k int, unique key uk (k), unique key uj (j));"
       "create table {s}.c (id int primary key, k int, foreign key (k) references {s}.p (k));",
       "create table {s}.p (id int primary key, j int, k int, unique key uj (j), unique key uk (k));"
       "create table {s}.c (id int primary key, k int, foreign key (k) references {s}.p (k));",
       "insert into {s}.p values (1, 1, 1); insert into {s}.c values (1, 1);",
       {},
       false,
       true},
      {"unique_key_added_ahead_of_a_parent_key",
       "create table {s}.z (id int primary key, q int);"
       "create table {s}.p (id int primary key, j int, k int, unique key uj (j), unique key uk (k));"
       "create table {s}.c (id int primary key, k int, foreign key (k) references {s}.p (k));",
       "create table {s}.z (id int primary key);"
       "create table {s}.p (id int primary key, j int, k int, unique key uk (k));"
       "create table {s}.c (id int primary key, k int, foreign key (k) references {s}.p (k));",
       "insert into {s}.z values (1); insert into {s}.p values (1, 1, 1); insert into {s}.c values (1, 1);",
       {},
       false,
       true},
      // A unique key lands among the unique ones, before every plain key:
      // the plain keys stay where they are.
      {"unique_key_added_before_plain_keys",
       "create table {s}.t (id int primary key, a int, b int, key ka (a), unique key ub (b));",
       "create table {s}.t (id int primary key, a int, b int, key ka (a));",
       "insert into {s}.t values (1, 1, 1);",
       {},
       false,
       true,
       {"DROP INDEX"}},
      // The index of a foreign key the script adds stands where the
      // source has it, before a key the target keeps.
      {"foreign_key_added_ahead_of_a_kept_key",
       "create table {s}.t0 (id int primary key);"
       "create table {s}.t1 (id int primary key, c2 int, ref int, constraint t1_fk foreign key (ref)"
       " references {s}.t0 (id), key k2 (c2));",
       "create table {s}.t0 (id int primary key); create table {s}.t1 (id int primary key, c2 int, key k2 (c2));",
       "insert into {s}.t0 values (1); insert into {s}.t1 values (1, 1);",
       {},
       false,
       true},
      // Unique keys added over columns the script retypes stand in the
      // source's order, not their columns'.
      {"unique_keys_added_over_retyped_columns",
       "create table {s}.t2 (id int primary key, c1 varchar(20), c2 double, unique key t2_c2_k (c2),"
       " unique key t2_c1_k (c1));",
       "create table {s}.t2 (id int primary key, c1 decimal(10,2) not null, c2 json);",
       "insert into {s}.t2 values (1, 1.5, '2');",
       {},
       false,
       true},
  };
  return cases;
}

TEST_F(SchemaDiffServers, MariaDbKeysStandAsTheServerOrdersThem) {
  run_mariadb(mariadb_key_order_cases(), [](std::size_t i) {
    if (full() || i % 2 == 1) return std::vector<Place>{Place::two_schemas, Place::same_name};
    return std::vector<Place>{Place::two_schemas};
  });
}

// Triggers of one table, timing and event fire in the order they stand in:
// the target's come to stand as the source's do.
const std::vector<DiffCase>& mariadb_trigger_order_cases() {
  static const std::vector<DiffCase> cases = {
      {"two_triggers_made_in_the_other_order",
       "create table {s}.t (a int);"
       "create trigger {s}.t2 before insert on {s}.t for each row set new.a = new.a * 10;"
       "create trigger {s}.t1 before insert on {s}.t for each row set new.a = 1;",
       "create table {s}.t (a int);"
       "create trigger {s}.t1 before insert on {s}.t for each row set new.a = 1;"
       "create trigger {s}.t2 before insert on {s}.t for each row set new.a = new.a * 10;",
       "",
       {}},
      {"a_trigger_placed_by_precedes",
       "create table {s}.t (a int);"
       "create trigger {s}.t1 before insert on {s}.t for each row set new.a = 1;"
       "create trigger {s}.t2 before insert on {s}.t for each row precedes t1 set new.a = new.a * 10;",
       "create table {s}.t (a int);"
       "create trigger {s}.t1 before insert on {s}.t for each row set new.a = 1;"
       "create trigger {s}.t2 before insert on {s}.t for each row set new.a = new.a * 10;",
       "",
       {}},
      {"a_new_trigger_before_one_both_keep",
       "create table {s}.t (a int);"
       "create trigger {s}.b before insert on {s}.t for each row set new.a = new.a + 1;"
       "create trigger {s}.a before insert on {s}.t for each row set new.a = new.a * 2;",
       "create table {s}.t (a int);"
       "create trigger {s}.c before insert on {s}.t for each row set new.a = 0;"
       "create trigger {s}.a before insert on {s}.t for each row set new.a = new.a * 2;",
       "",
       {}},
  };
  return cases;
}

// Routines and triggers made again stand as the source's do, made under
// the sql_mode the source's were made under, and by the target's definer;
// a definer that differs is named.
const std::vector<DiffCase>& mariadb_routine_making_cases() {
  static const std::string kByNobody =
      "select (select 1 union select 2 from dual where (select count(*) from information_schema.routines where "
      "routine_schema = '{s}' and definer = 'cvsd_nobody@localhost') + (select count(*) from "
      "information_schema.triggers where trigger_schema = '{s}' and definer = 'cvsd_nobody@localhost') <> 2)";
  static const std::vector<DiffCase> cases = {
      // Bodies the server keeps as written, keywords and names in them
      // spelt in other letter case.
      {"bodies_spelt_in_other_case",
       "create table {s}.t (id int primary key, a varchar(5));"
       "create trigger {s}.tg before insert on {s}.t for each row set new.a = 'A';"
       "create function {s}.f(X int) returns int deterministic return X + 1;"
       "create function {s}.g() returns varchar(5) deterministic return 'A';",
       "create table {s}.t (id int primary key, a varchar(5));"
       "create trigger {s}.tg before insert on {s}.t for each row SET NEW.a = 'A';"
       "create function {s}.f(x int) returns int deterministic return x + 1;"
       "create function {s}.g() returns varchar(5) deterministic RETURN 'A';",
       "",
       {},
       false,
       true},
      {"routines_made_under_ansi_quotes",
       "create table {s}.t (id int primary key); insert into {s}.t values (4);"
       "set sql_mode = 'ANSI_QUOTES'; create procedure {s}.p() select \"id\" from {s}.t;"
       "create function {s}.f() returns int deterministic return 1;"
       "create trigger {s}.tg before insert on {s}.t for each row set new.\"id\" = new.\"id\" + 1;",
       "create table {s}.t (id int primary key); insert into {s}.t values (4);"
       "set sql_mode = ''; create procedure {s}.p() select 'id' from {s}.t;"
       "create function {s}.f() returns int deterministic return 1;"
       "create trigger {s}.tg before insert on {s}.t for each row set new.id = new.id + 2;",
       "",
       {"call {s}.p()", "select {s}.f()"},
       false,
       true},
      {"routines_and_triggers_made_again_by_their_definer",
       "create table {s}.t (id int primary key, v varchar(5));"
       "create definer = 'cvsd_nobody'@'localhost' trigger {s}.tg before insert on {s}.t for each row set new.v = 'a';"
       "create definer = 'cvsd_nobody'@'localhost' function {s}.f() returns int deterministic return 1;",
       "create table {s}.t (id int primary key, v varchar(5));"
       "create definer = 'cvsd_nobody'@'localhost' trigger {s}.tg before insert on {s}.t for each row set new.v = 'b';"
       "create definer = 'cvsd_nobody'@'localhost' function {s}.f() returns int deterministic return 2;",
       "",
       {kByNobody},
       false,
       true},
      {"routines_and_triggers_of_another_definer",
       "create table {s}.t (id int primary key, v varchar(5));"
       "create definer = 'cvsd_nobody'@'localhost' trigger {s}.tg before insert on {s}.t for each row set new.v = 'a';"
       "create definer = 'cvsd_nobody'@'localhost' function {s}.f() returns int deterministic return 1;",
       "create table {s}.t (id int primary key, v varchar(5));"
       "create trigger {s}.tg before insert on {s}.t for each row set new.v = 'a';"
       "create function {s}.f() returns int deterministic return 1;",
       "",
       {kByNobody},
       false,
       true},
      // The user's own routines of the name the script tries routines
      // under stay as they are.
      {"routines_of_the_name_a_trial_would_take",
       "create table {s}.t (id int primary key);"
       "create function {s}.cv_script_trial() returns int deterministic return 7;"
       "create procedure {s}.CV_SCRIPT_TRIAL_2() select 7;"
       "create function {s}.f(a int) returns int deterministic return a + 2;"
       "create procedure {s}.p() select 2;",
       "create table {s}.t (id int primary key);"
       "create function {s}.cv_script_trial() returns int deterministic return 7;"
       "create procedure {s}.CV_SCRIPT_TRIAL_2() select 7;"
       "create function {s}.f(a int) returns int deterministic return a + 1;"
       "create procedure {s}.p() select 1;",
       "",
       {"select {s}.cv_script_trial()", "call {s}.CV_SCRIPT_TRIAL_2()", "select {s}.f(1)"},
       false,
       true},
      // Bodies of several statements, in the script as the user saves it.
      {"bodies_of_several_statements_through_the_client",
       "create table {s}.t (id int primary key, v int);\ndelimiter //\n"
       "create procedure {s}.p(in a int) begin select a; select a + 1; end//\n"
       "create function {s}.g(a int) returns int deterministic begin declare x int; set x = a * 2; return x; end//\n"
       "create trigger {s}.tg before insert on {s}.t for each row begin set new.v = 1; set new.v = new.v + 1; end//\n"
       "create event {s}.e on schedule every 1 day starts '2030-01-01 00:00:00' do begin delete from {s}.t where v < 0;"
       " delete from {s}.t where v > 100; end//\ndelimiter ;\n"
       "create function {s}.f(a int) returns int deterministic return a + 2;",
       "create table {s}.t (id int primary key, v int);\ndelimiter //\n"
       "create procedure {s}.p(in a int) begin select a; end//\ndelimiter ;\n"
       "create function {s}.f(a int) returns int deterministic return a + 1;",
       "insert into {s}.t values (1, 1);",
       {"insert into {s}.t (id) values (2)", "select {s}.g(2)", "call {s}.p(1)"},
       false,
       true,
       {},
       false,
       {},
       {},
       false,
       true},
  };
  return cases;
}

TEST_F(SchemaDiffServers, MariaDbRoutinesAreMadeUnderTheirModeAndDefiner) {
  run_mariadb(mariadb_routine_making_cases(), [](std::size_t) {
    return std::vector<Place>{Place::two_schemas, Place::same_name};
  });
}

TEST_F(SchemaDiffServers, MariaDbTriggersStandInTheSourcesOrder) {
  run_mariadb(mariadb_trigger_order_cases(), [](std::size_t i) {
    return std::vector<Place>{i == 0 ? Place::same_name : Place::two_schemas};
  });
}

// Sequences beside the tables, and defaults that draw from them, which
// must name the target's own.
const std::vector<DiffCase>& mariadb_sequence_cases() {
  static const std::vector<DiffCase> cases = {
      {"sequences_on_one_side_or_otherwise",
       "create sequence {s}.sq start with 10 increment by 5 maxvalue 1000 cycle; create sequence {s}.fresh;"
       "create table {s}.t (id int primary key);",
       "create sequence {s}.sq; create sequence {s}.gone; create table {s}.t (id int primary key);",
       "insert into {s}.t values (1);",
       {"insert into {s}.t values (nextval({s}.sq))", "insert into {s}.t values (nextval({s}.sq) + 1)"}},
      // The target's has given out values past the source's bounds: the
      // sides then draw otherwise, which is named.
      {"sequence_drawn_past_the_sources_maximum",
       "create sequence {s}.sq maxvalue 10; create table {s}.t (id int primary key);",
       "create sequence {s}.sq maxvalue 1000 cache 10; create table {s}.t (id int primary key);",
       "do nextval({s}.sq); do nextval({s}.sq);",
       {"insert into {s}.t values (nextval({s}.sq))"}},
      {"default_drawing_from_the_databases_sequence",
       "create sequence {s}.sq; create table {s}.t (id int primary key default nextval({s}.sq), v int);",
       "create sequence {s}.sq; create table {s}.t (id int primary key, v int);",
       "insert into {s}.t values (1, 1);",
       {"insert into {s}.t (v) values (2)"}},
      // Its comment and engine, which the table's options carry.
      {"sequence_comment_and_engine",
       "create sequence {s}.a comment 'X'; create sequence {s}.b engine=MyISAM; create sequence {s}.c;"
       "create table {s}.t (id int primary key, v int comment 'n');",
       "create sequence {s}.a comment 'x'; create sequence {s}.b; create sequence {s}.c comment 'gone';"
       "create table {s}.t (id int primary key, v int);",
       "do nextval({s}.a);",
       {},
       false,
       true},
  };
  return cases;
}

TEST_F(SchemaDiffServers, MariaDbSequencesAreBuiltWhereTheTargetIs) {
  run_mariadb(mariadb_sequence_cases(), [](std::size_t) { return std::vector<Place>{Place::two_schemas}; });
}

// Objects beside the tables that the script must order, build or name:
// functions whose bodies read new tables, row security and policies.
const std::vector<DiffCase>& postgres_object_cases() {
  static const std::vector<DiffCase> cases = {
      {"sql_function_over_a_new_table",
       "create table {s}.t (id int primary key);"
       "create function {s}.cnt() returns bigint language sql as 'select count(*) from {s}.t';",
       "",
       "",
       {"select {s}.cnt()"}},
      {"atomic_function_over_a_new_table",
       "create table {s}.t (id int primary key);"
       "create function {s}.cnt() returns bigint language sql begin atomic select count(*) from "
       "{s}.t; end;",
       "",
       "",
       {"select {s}.cnt()"}},
      {"row_security_and_policies",
       "create table {s}.t (id int primary key, owner text);"
       "alter table {s}.t enable row level security; alter table {s}.t force row level security;"
       "create policy t_own on {s}.t for select using (owner = current_user);"
       "create policy t_add on {s}.t as restrictive for insert to public with check (id > 0);"
       "create table {s}.u (id int primary key); alter table {s}.u enable row level security;"
       "create policy u_all on {s}.u using (id > 1);",
       "create table {s}.t (id int primary key, owner text);"
       "create table {s}.u (id int primary key);"
       "create policy u_all on {s}.u using (id > 2); create policy u_gone on {s}.u using (true);",
       "insert into {s}.t values (1, 'x');",
       {}},
      {"sequence_a_default_draws_from_with_other_options",
       "create sequence {s}.sq increment 5 maxvalue 10000 cycle;"
       "create table {s}.t (v text, id int default nextval('{s}.sq'));",
       "create sequence {s}.sq; create table {s}.t (v text, id int default nextval('{s}.sq'));",
       "insert into {s}.t (v) values ('a');",
       {}},
      {"sequence_owned_by_the_column_it_numbers_on_the_source_only",
       "create sequence {s}.sq; create table {s}.t (v text, id int default nextval('{s}.sq'));"
       "alter sequence {s}.sq owned by {s}.t.id;"
       "create table {s}.u (id int primary key); create sequence {s}.uq owned by {s}.u.id;",
       "create sequence {s}.sq; create table {s}.t (v text, id int default nextval('{s}.sq'));"
       "create table {s}.u (id int primary key);",
       "insert into {s}.t (v) values ('a');",
       {}},
      {"range_type_with_the_functions_it_brings",
       "create type {s}.fr as range (subtype = float8);"
       "create table {s}.t (id int primary key, r {s}.fr, rs {s}.fr[]);",
       "create table {s}.t (id int primary key);",
       "insert into {s}.t values (1);",
       {"insert into {s}.t values (2, '[1,2)')", "select {s}.fr(1, 2)"}},
      {"rules_statistics_persistence_and_grants",
       "create table {s}.t (id int primary key, a int, b int); create table {s}.log (id int);"
       "create rule t_log as on insert to {s}.t do also insert into {s}.log values (new.id);"
       "create statistics {s}.t_ab (dependencies) on a, b from {s}.t;"
       "alter table {s}.t alter column a set statistics 500; alter table {s}.t replica identity "
       "full;"
       "create unlogged table {s}.u (id int); create materialized view {s}.mv as select id from "
       "{s}.t;"
       "create index mv_id on {s}.mv (id); comment on schema {s} is 'the schema';"
       "grant select on {s}.t to public;",
       "create table {s}.t (id int primary key, a int, b int); create table {s}.log (id int);"
       "create table {s}.u (id int); create materialized view {s}.mv as select id from {s}.t;",
       "insert into {s}.t values (1, 1, 1);",
       {"insert into {s}.t values (2, 2, 2)"}},
      // A view built on other columns of the table does not hold the
      // changed one.
      {"column_changes_beside_a_view_on_other_columns",
       "create table {s}.t (id int primary key, a text collate \"C\", b bigint, c int);"
       "create view {s}.w as select id, c from {s}.t;",
       "create table {s}.t (id int primary key, a text, b int, c int, gone int);"
       "create view {s}.w as select id, c from {s}.t;",
       "insert into {s}.t values (1, 'x', 2, 3, 4);",
       {},
       false,
       true},
      {"trigger_state_changed_in_place",
       "create function {s}.set_v() returns trigger language plpgsql as $$begin new.v := 42; "
       "return new; end$$;"
       "create table {s}.t (id int primary key, v int);"
       "create trigger t_a before insert on {s}.t for each row execute function {s}.set_v();"
       "create trigger t_b before update on {s}.t for each row execute function {s}.set_v();"
       "alter table {s}.t disable trigger t_a; comment on trigger t_a on {s}.t is 'sets v';",
       "create function {s}.set_v() returns trigger language plpgsql as $$begin new.v := 42; "
       "return new; end$$;"
       "create table {s}.t (id int primary key, v int);"
       "create trigger t_a before insert on {s}.t for each row execute function {s}.set_v();"
       "create trigger t_b before update on {s}.t for each row execute function {s}.set_v();"
       "alter table {s}.t enable replica trigger t_b; comment on trigger t_a on {s}.t is 'sets v';",
       "insert into {s}.t values (1, 1);",
       {},
       false,
       true,
       {"DROP TRIGGER"}},
      {"materialized_view_made_again_with_its_indexes",
       "create table {s}.t (id int primary key, a int);"
       "create materialized view {s}.mv as select id, a from {s}.t; create unique index mv_id on "
       "{s}.mv (id);"
       "create index mv_a on {s}.mv (a) where a > 0; create materialized view {s}.kept as select "
       "id from {s}.t;"
       "create index kept_id on {s}.kept (id);",
       "create table {s}.t (id int primary key, a int);"
       "create materialized view {s}.mv as select id from {s}.t; create unique index mv_id on "
       "{s}.mv (id);"
       "create index mv_old on {s}.mv (id); create materialized view {s}.kept as select id from "
       "{s}.t;"
       "create index kept_id on {s}.kept (id desc);",
       "insert into {s}.t values (1, 1);",
       {},
       false,
       true},
      {"range_types_made_again_where_nothing_uses_them",
       "create type {s}.fr as range (subtype = float8); create type {s}.ir as range (subtype = "
       "int4);"
       "create table {s}.t (id int primary key, r {s}.ir);",
       "create type {s}.fr as range (subtype = numeric); create type {s}.ir as range (subtype = "
       "int8);"
       "create table {s}.t (id int primary key, r {s}.ir);",
       "insert into {s}.t values (1, '[1,2)');",
       {"select {s}.fr(1.5, 2)"}},
      {"row_security_only_on_the_target",
       "create table {s}.t (id int primary key);",
       "create table {s}.t (id int primary key); alter table {s}.t enable row level security;"
       "alter table {s}.t force row level security; create policy t_p on {s}.t using (id > 0);",
       "",
       {}},
      // A column moved onto a sequence another table's rows already drew
      // further from: the sequence goes on from where it is, never back.
      {"column_moved_onto_a_sequence_drawn_further",
       "create sequence {s}.shared;"
       "create table {s}.t1 (id int primary key default nextval('{s}.shared'));"
       "create table {s}.t2 (id int primary key default nextval('{s}.shared'));",
       "create sequence {s}.shared;"
       "create table {s}.t1 (id int generated by default as identity primary key);"
       "create table {s}.t2 (id int primary key default nextval('{s}.shared'));",
       "insert into {s}.t1 default values; insert into {s}.t1 default values;"
       "insert into {s}.t2 default values; insert into {s}.t2 default values; insert into {s}.t2 "
       "default values;"
       "insert into {s}.t2 default values; insert into {s}.t2 default values;",
       {"insert into {s}.t2 default values", "insert into {s}.t1 default values"},
       false,
       true},
      // Types and domains made of one another: a composite's attribute of a
      // domain, a domain over that composite, a composite of that domain,
      // and a composite whose domain calls a function of the schema.
      // A sequence only a column the script drops draws from goes too.
      {"sequence_only_a_dropped_column_draws_from",
       "create table {s}.t (id int primary key);",
       "create sequence {s}.left; create table {s}.t (id int primary key, n int default "
       "nextval('{s}.left'));",
       "insert into {s}.t values (1);",
       {},
       false,
       true},
      {"types_and_domains_made_after_what_they_are_made_of",
       "create function {s}.small(int) returns boolean language sql immutable as 'select $1 < 100';"
       "create domain {s}.pos as int check (value > 0); create type {s}.pair as (a {s}.pos, b int);"
       "create domain {s}.pairs as {s}.pair check ((value).a < 50); create type {s}.box as (p "
       "{s}.pairs);"
       "create domain {s}.tiny as int check ({s}.small(value)); create type {s}.bag as (t "
       "{s}.tiny);"
       "create table {s}.t (id int primary key, b {s}.box, g {s}.bag);",
       "create table {s}.t (id int primary key);",
       "insert into {s}.t values (1);",
       {"insert into {s}.t values (2, row(row(row(3, 4))), row(5))",
        "insert into {s}.t values (3, row(row(row(60, 4))), row(5))"},
       false,
       true},
  };
  return cases;
}

// Tables divided by range and by list with a default partition, and
// partitions of both, which take rows from the default's.
const std::string kDefaultPartitioned =
    "create table {s}.pt (id int, k int) partition by range (k); create table {s}.pd partition of {s}.pt default;"
    "create table {s}.lt (id int, c text) partition by list (c); create table {s}.ld partition of {s}.lt default;";
const std::string kNewPartitions =
    "create table {s}.p1 partition of {s}.pt for values from (0) to (10);"
    "create table {s}.l1 partition of {s}.lt for values in ('a', 'b');";

// Changes the target's rows refuse, said before the script runs.
const std::vector<DiffCase>& postgres_refusal_cases() {
  static const std::vector<DiffCase> cases = {
      // No cast between the types: refused over an empty table too.
      {"retype_with_no_cast_at_all",
       "create table {s}.t (id int primary key, v uuid, d date); create table {s}.e (id int primary key, v uuid);",
       "create table {s}.t (id int primary key, v jsonb, d integer); create table {s}.e (id int primary key, v jsonb);",
       "insert into {s}.t values (1, '{}', 1);",
       {},
       true},
      {"foreign_key_over_rows_that_refer_to_nothing",
       "create table {s}.p (id int primary key); create table {s}.c (id int primary key, p int"
       " constraint c_p_fkey references {s}.p);",
       "create table {s}.p (id int primary key); create table {s}.c (id int primary key, p int);",
       "insert into {s}.c values (1, 99), (2, null);",
       {},
       true},
      {"foreign_key_moved_to_a_column_the_rows_do_not_match",
       "create table {s}.p (id int primary key, u int unique);"
       "create table {s}.c (id int primary key, p int constraint c_p_fkey references {s}.p (u));",
       "create table {s}.p (id int primary key, u int unique);"
       "create table {s}.c (id int primary key, p int constraint c_p_fkey references {s}.p (id));",
       "insert into {s}.p values (1, 10); insert into {s}.c values (1, 1);",
       {},
       true},
      {"unique_over_repeated_values",
       "create table {s}.t (id int primary key, n int, m int, constraint n_u unique (n, m));",
       "create table {s}.t (id int primary key, n int, m int);",
       "insert into {s}.t values (1, 1, 1), (2, 1, 1), (3, null, 2), (4, null, 2);",
       {},
       true},
      {"retype_the_rows_refuse",
       "create table {s}.t (id int primary key, v int, d date, b boolean);",
       "create table {s}.t (id int primary key, v text, d text, b text);",
       "insert into {s}.t values (1, '12', '2020-01-02', 'yes'), (2, 'x1', '2020-01-02', 'no');",
       {},
       true},
      // A cast to bounded text cuts a longer value without a word.
      {"narrowed_text_the_rows_do_not_fit",
       "create table {s}.t (id int primary key, s varchar(3), c character(2), k varchar(4));",
       "create table {s}.t (id int primary key, s text, c text, k integer);",
       "insert into {s}.t values (1, 'abc  ', 'ab', 1234), (2, 'abcdef', 'abc', 12345);",
       {},
       true},
      // A domain's NOT NULL or check refuses what the rows get.
      {"not_null_domain_column_added_over_rows",
       "create domain {s}.dn as int not null; create table {s}.t (id int primary key, d {s}.dn);",
       "create domain {s}.dn as int not null; create table {s}.t (id int primary key);",
       "insert into {s}.t values (1);",
       {},
       true},
      {"check_domain_column_added_over_rows_with_a_default_it_refuses",
       "create domain {s}.dp as int check (value > 0); create table {s}.t (id int primary key, d {s}.dp default 0);",
       "create domain {s}.dp as int check (value > 0); create table {s}.t (id int primary key);",
       "insert into {s}.t values (1);",
       {},
       true},
      {"partitions_added_over_rows_of_the_default_partition",
       kDefaultPartitioned + kNewPartitions,
       kDefaultPartitioned,
       "insert into {s}.pt values (1, 5), (2, 50); insert into {s}.lt values (1, 'b'), (2, 'z');",
       {},
       true},
      {"retype_over_values_too_large",
       "create table {s}.t (id int primary key, n numeric(4,1), s smallint);",
       "create table {s}.t (id int primary key, n numeric(10,2), s bigint);",
       "insert into {s}.t values (1, 1.5, 1), (2, 12345.5, 70000);",
       {},
       true},
  };
  return cases;
}

// Refusals that come from the tables below a compared one (partitions
// and children, of the compared schema or the one beside) or beside its
// partitions: a retype a check of theirs refuses, over the new type or
// over their rows, and a new partition whose bounds overlap in part those
// of one the target holds under another name or in another schema, which
// the script leaves out. Beside them, what the server allows still runs.
const std::vector<DiffCase>& postgres_below_table_cases() {
  const auto refused = [](std::string name, std::string source, std::string target, std::string rows,
                          std::vector<std::string> names) {
    return DiffCase{std::move(name), std::move(source), std::move(target), std::move(rows), {}, true, false, {},
                    false, {}, std::move(names)};
  };
  const auto runs = [](std::string name, std::string source, std::string target, std::string rows,
                       std::vector<std::string> names) {
    return DiffCase{std::move(name), std::move(source), std::move(target), std::move(rows), {}, false, false, {},
                    false, {}, std::move(names)};
  };
  const std::string ranged = "create table {s}.pt (k int, v text) partition by range (k);";
  const std::string listed = "create table {s}.pt (k int, v text) partition by list (k);";
  const std::string paired = "create table {s}.pt (a int, b int) partition by range (a, b);";
  const std::string hashed = "create table {s}.pt (k int, v text) partition by hash (k);";
  static const std::vector<DiffCase> cases = {
      refused("retype_a_partitions_check_cannot_read",
              "create table {s}.pt (k int, v int) partition by range (k);"
              "create table {s}.p1 partition of {s}.pt for values from (0) to (10);",
              ranged + "create table {s}.p1 partition of {s}.pt (constraint p1_v check (length(v) < 5)) for values "
                       "from (0) to (10);",
              "insert into {s}.pt values (1, '12');", {"column p1 v type"}),
      refused("retype_a_partitions_check_elsewhere_cannot_read",
              "create table {s}.pt (k int, v int) partition by range (k);"
              "create table {o}.p1 partition of {s}.pt for values from (0) to (10);",
              ranged + "create table {o}.p1 partition of {s}.pt (constraint p1_v check (v <> 'x')) for values "
                       "from (0) to (10);",
              "", {"column {o}.p1 v type"}),
      refused("retype_a_childs_check_elsewhere_cannot_read",
              "create table {s}.t (id int, v int); create table {o}.c () inherits ({s}.t);",
              "create table {s}.t (id int, v text); create table {o}.c (constraint c_v check (v <> 'x')) "
              "inherits ({s}.t);",
              "insert into {o}.c values (1, '5');", {"column {o}.c v type"}),
      // The check reads well over both types; the rows meet it before the
      // cast only.
      refused("retype_a_childs_check_elsewhere_refuses_over_its_rows",
              "create table {s}.t (id int, v int); create table {o}.c () inherits ({s}.t);",
              "create table {s}.t (id int, v text); create table {o}.c (constraint c_v check (v || '' <> '1')) "
              "inherits ({s}.t);",
              "insert into {o}.c values (1, '01');", {"column {o}.c v rows"}),
      refused("retype_a_check_of_a_partition_divided_again_refuses_over_the_rows_below",
              "create table {s}.pt (k int, v int) partition by range (k);"
              "create table {s}.p1 partition of {s}.pt for values from (0) to (10) partition by list (k);"
              "create table {s}.p1a partition of {s}.p1 for values in (1);",
              ranged + "create table {s}.p1 partition of {s}.pt (constraint p1_v check (v || '' <> '1')) for "
                       "values from (0) to (10) partition by list (k);"
                       "create table {s}.p1a partition of {s}.p1 for values in (1);",
              "insert into {s}.pt values (1, '01');", {"column p1 v rows"}),
      runs("retype_below_checks_that_read_and_hold",
           "create table {s}.t (id int, v int); create table {o}.c () inherits ({s}.t);"
           "create table {s}.pt (k int, v int) partition by range (k);"
           "create table {s}.p1 partition of {s}.pt for values from (0) to (10);",
           "create table {s}.t (id int, v text); create table {o}.c (constraint c_v check (v is not null)) "
           "inherits ({s}.t);" + ranged +
               "create table {s}.p1 partition of {s}.pt (constraint p1_v check (v || '' <> '7')) for values "
               "from (0) to (10);",
           "insert into {o}.c values (1, '5'); insert into {s}.pt values (1, '01');",
           {"!column {o}.c v rows", "!column p1 v type", "!column p1 v rows"}),
      // A check of a child the comparison reads is the script's to drop
      // before the retype.
      runs("retype_a_compared_childs_check_goes_first",
           "create table {s}.t (id int, v int); create table {s}.c () inherits ({s}.t);",
           "create table {s}.t (id int, v text); create table {s}.c (constraint c_v check (v <> 'x')) "
           "inherits ({s}.t);",
           "insert into {s}.c values (1, '5');", {"!column c v type", "!column c v rows"}),
      runs("new_range_partition_overlapping_one_of_another_name",
           ranged + "create table {s}.p_a partition of {s}.pt for values from (0) to (100);",
           ranged + "create table {s}.p_b partition of {s}.pt for values from (50) to (150);",
           "insert into {s}.pt values (60, 'x');", {"partition pt p_a presence"}),
      runs("new_range_partition_overlapping_one_elsewhere",
           ranged + "create table {s}.p_a partition of {s}.pt for values from (0) to (100);",
           ranged + "create table {o}.p_b partition of {s}.pt for values from (50) to (150);",
           "", {"partition pt p_a presence"}),
      runs("new_list_partition_sharing_a_value",
           listed + "create table {s}.p_a partition of {s}.pt for values in (1, 2);",
           listed + "create table {s}.p_b partition of {s}.pt for values in (2, 3);", "",
           {"partition pt p_a presence"}),
      runs("new_range_partition_over_two_columns_overlapping",
           paired + "create table {s}.p_a partition of {s}.pt for values from (1, 0) to (2, 0);",
           paired + "create table {s}.p_b partition of {s}.pt for values from (1, 50) to (3, 0);", "",
           {"partition pt p_a presence"}),
      runs("new_range_partition_from_minvalue_overlapping_one_to_maxvalue",
           ranged + "create table {s}.p_a partition of {s}.pt for values from (minvalue) to (10);",
           ranged + "create table {s}.p_b partition of {s}.pt for values from (5) to (maxvalue);", "",
           {"partition pt p_a presence"}),
      runs("new_hash_partition_covering_one_of_a_larger_modulus",
           hashed + "create table {s}.p_a partition of {s}.pt for values with (modulus 2, remainder 0);",
           hashed + "create table {s}.p_b partition of {s}.pt for values with (modulus 4, remainder 2);", "",
           {"partition pt p_a presence"}),
      runs("new_hash_partition_of_a_modulus_that_does_not_divide",
           hashed + "create table {s}.p_a partition of {s}.pt for values with (modulus 3, remainder 0);",
           hashed + "create table {s}.p_b partition of {s}.pt for values with (modulus 4, remainder 1);", "",
           {"partition pt p_a presence"}),
      runs("new_partition_of_a_partition_divided_again_overlapping",
           ranged + "create table {s}.p1 partition of {s}.pt for values from (0) to (10) partition by list (v);"
                    "create table {s}.p1a partition of {s}.p1 for values in ('a', 'b');",
           ranged + "create table {s}.p1 partition of {s}.pt for values from (0) to (10) partition by list (v);"
                    "create table {s}.p1x partition of {s}.p1 for values in ('b', 'c');",
           "", {"partition p1 p1a presence"}),
      // Bounds that only touch are made beside the target's.
      runs("new_range_partition_beside_one_of_another_name",
           ranged + "create table {s}.p_a partition of {s}.pt for values from (0) to (50);",
           ranged + "create table {s}.p_b partition of {s}.pt for values from (50) to (150);",
           "insert into {s}.pt values (60, 'x');", {"!partition pt p_a presence"}),
  };
  return cases;
}

// What the tables use and what is said of them beyond columns and keys:
// collations, views' options, the columns a key's action sets, column
// compression, a partition's own defaults, aggregates, operators and text
// search configurations, with their comments.
const std::vector<DiffCase>& postgres_fidelity_cases() {
  static const std::vector<DiffCase> cases = {
      {"collations_the_columns_use",
       "create collation {s}.ci (provider = icu, locale = 'und-u-ks-level2', deterministic = false);"
       "create collation {s}.phone (provider = icu, locale = 'de-u-co-phonebk');"
       "create table {s}.t (id int primary key, name text collate {s}.ci);"
       "create unique index t_name on {s}.t (name); comment on collation {s}.ci is 'ignores case';",
       "create collation {s}.phone (provider = icu, locale = 'fr');"
       "create collation {s}.gone (provider = libc, locale = 'C');"
       "create table {s}.t (id int primary key, old text collate {s}.gone);",
       "insert into {s}.t values (1, 'x');",
       {"insert into {s}.t values (2, 'Ab')", "insert into {s}.t values (3, 'aB')"},
       false,
       true},
      // A domain or a composite type's attribute collated otherwise is
      // named, as neither can be changed in place.
      {"collations_of_domains_and_types",
       "create collation {s}.ci (provider = icu, locale = 'und-u-ks-level2', deterministic = false);"
       "create domain {s}.name_t as text collate {s}.ci; create domain {s}.c_t as varchar(5) collate \"C\";"
       "create type {s}.pair as (a text collate {s}.ci, b int);",
       "create collation {s}.ci (provider = icu, locale = 'und-u-ks-level2', deterministic = false);"
       "create domain {s}.name_t as text; create domain {s}.c_t as varchar(5);"
       "create type {s}.pair as (a text, b int);",
       "",
       {}},
      {"view_options",
       "create table {s}.t (id int primary key, v int);"
       "create view {s}.pos with (security_barrier = true) as select id, v from {s}.t where v > 0"
       " with local check option;"
       "create view {s}.over as select id, v from {s}.pos;"
       "create view {s}.inv with (security_invoker = true) as select id, v from {s}.t with cascaded check option;"
       "create view {s}.plain as select id from {s}.t;"
       "create view {s}.fresh with (check_option = local) as select id, v from {s}.t where v < 100;",
       "create table {s}.t (id int primary key, v int);"
       "create view {s}.pos as select id, v from {s}.t where v > 0;"
       "create view {s}.over as select id, v from {s}.pos;"
       "create view {s}.inv with (security_barrier = false) as select id, v from {s}.t;"
       "create view {s}.plain with (security_barrier) as select id from {s}.t with check option;",
       "insert into {s}.t values (1, 1);",
       {"insert into {s}.pos values (2, -1)", "insert into {s}.over values (3, -1)",
        "insert into {s}.inv values (4, 1)", "insert into {s}.fresh values (5, 500)"},
       false,
       true},
      {"foreign_key_actions_on_some_columns_and_match_full",
       "create table {s}.p (id int, k int, primary key (id, k));"
       "create table {s}.c (id int primary key, pid int, pk int, qid int, qk int default 0, rid int, rk int, sid int,"
       " sk int, constraint c_some foreign key (pid, pk) references {s}.p (id, k) on delete set null (pid),"
       " constraint c_def foreign key (qid, qk) references {s}.p (id, k) on delete set default (qk),"
       " constraint c_full foreign key (rid, rk) references {s}.p (id, k) match full on delete cascade,"
       " constraint c_both foreign key (sid, sk) references {s}.p (id, k) match full on update cascade"
       " on delete set null (sid, sk));",
       "create table {s}.p (id int, k int, primary key (id, k));"
       "create table {s}.c (id int primary key, pid int, pk int, qid int, qk int default 0, rid int, rk int, sid int,"
       " sk int, constraint c_some foreign key (pid, pk) references {s}.p (id, k) on delete set null,"
       " constraint c_full foreign key (rid, rk) references {s}.p (id, k) on delete cascade,"
       " constraint c_both foreign key (sid, sk) references {s}.p (id, k) on delete set null (sk));",
       "insert into {s}.p values (1, 1), (0, 0); insert into {s}.c (id) values (1);",
       {"insert into {s}.p values (5, 5)", "insert into {s}.c (id, pid, pk) values (5, 5, 5)",
        "delete from {s}.p where id = 5", "select 1 / (select count(*) from {s}.c where id = 5 and pk = 5)",
        "insert into {s}.c (id, rid) values (6, 1)"},
       false,
       true},
      {"column_compression",
       "create table {s}.t (id int primary key, a text compression lz4, b text compression pglz, c text,"
       " d jsonb compression lz4);"
       "create table {s}.fresh (id int primary key, x text compression lz4);",
       "create table {s}.t (id int primary key, a text, b text compression lz4, c text compression lz4, d text);",
       "insert into {s}.t (id) values (1);",
       {},
       false,
       true},
      {"column_attribute_options_and_clustering",
       "create table {s}.t (id int primary key, a int, b int); alter table {s}.t alter column a set (n_distinct = 100);"
       "create index t_a on {s}.t (a); alter table {s}.t cluster on t_a;"
       "create table {s}.u (id int primary key);",
       "create table {s}.t (id int primary key, a int, b int); create index t_a on {s}.t (a);"
       "alter table {s}.t alter column b set (n_distinct_inherited = 5);"
       "create table {s}.u (id int primary key); alter table {s}.u cluster on u_pkey;",
       "insert into {s}.t values (1, 1, 1);",
       {},
       false,
       true},
      {"partitions_own_defaults",
       "create table {s}.m (a int, b int default 1, c text) partition by range (a);"
       "create table {s}.m1 partition of {s}.m (b default 5, c default 'x') for values from (0) to (10);"
       "create table {s}.m2 partition of {s}.m for values from (10) to (20);"
       "create table {s}.m3 partition of {s}.m (b default 7) for values from (20) to (30);",
       "create table {s}.m (a int, b int default 1, c text) partition by range (a);"
       "create table {s}.m1 partition of {s}.m for values from (0) to (10);"
       "create table {s}.m2 partition of {s}.m (b default 9) for values from (10) to (20);",
       "insert into {s}.m (a) values (1), (11);",
       {"insert into {s}.m (a) values (2), (12), (22)",
        "select 1 / (select count(*) from {s}.m where (a, b, c) in ((2, 5, 'x'), (12, 1, null), (22, 7, null)))"},
       false,
       true},
      {"comments_on_objects_of_every_kind",
       "create type {s}.mood as enum ('a', 'b'); create domain {s}.pos as int constraint pos_ok check (value > 0);"
       "create function {s}.twice(x int) returns int language sql immutable as 'select x * 2';"
       "create sequence {s}.counter; create table {s}.t (id int primary key, v int constraint t_v_ok check (v >= 0));"
       "create index t_v on {s}.t (v);"
       "comment on type {s}.mood is 'the mood'; comment on domain {s}.pos is 'positive';"
       "comment on constraint pos_ok on domain {s}.pos is 'above zero';"
       "comment on function {s}.twice(int) is 'doubles'; comment on sequence {s}.counter is 'counts';"
       "comment on index {s}.t_v is 'by v'; comment on constraint t_v_ok on {s}.t is 'not negative';",
       "create type {s}.mood as enum ('a', 'b'); create domain {s}.pos as int constraint pos_ok check (value > 0);"
       "create function {s}.twice(x int) returns int language sql immutable as 'select x * 2';"
       "create sequence {s}.counter; create table {s}.t (id int primary key, v int constraint t_v_ok check (v >= 0));"
       "create index t_v on {s}.t (v);"
       "comment on type {s}.mood is 'another'; comment on function {s}.twice(int) is 'triples';"
       "comment on sequence {s}.counter is 'old';",
       "insert into {s}.t values (1, 1);",
       {},
       false,
       true},
      {"aggregates_operators_and_text_search",
       "create function {s}.add2(a int, b int) returns int language sql immutable as 'select a + b';"
       "create aggregate {s}.total(int) (sfunc = {s}.add2, stype = int, initcond = '0');"
       "create function {s}.sub2(a int, b int) returns int language sql immutable as 'select a - b';"
       "create aggregate {s}.msum(int) (sfunc = {s}.add2, stype = int, initcond = '0', msfunc = {s}.add2,"
       " minvfunc = {s}.sub2, mstype = int, minitcond = '0', parallel = safe);"
       "create function {s}.keep_first(s int, x int) returns int language sql immutable as 'select coalesce(s, x)';"
       "create aggregate {s}.first_of(order by int) (sfunc = {s}.keep_first, stype = int);"
       "create function {s}.same_parity(a int, b int) returns boolean language sql immutable"
       " as 'select a % 2 = b % 2';"
       "create operator {s}.=~= (function = {s}.same_parity, leftarg = int, rightarg = int,"
       " commutator = operator({s}.=~=));"
       "create text search configuration {s}.en (copy = pg_catalog.english);"
       "alter text search configuration {s}.en drop mapping for email;"
       "create text search dictionary {s}.plain (template = pg_catalog.simple, accept = false);"
       "comment on aggregate {s}.total(int) is 'sums'; comment on operator {s}.=~= (int, int) is 'parity';"
       "comment on text search configuration {s}.en is 'english';",
       "create function {s}.add2(a int, b int) returns int language sql immutable as 'select a + b';"
       "create aggregate {s}.total(int) (sfunc = {s}.add2, stype = int, initcond = '10');"
       "create aggregate {s}.gone(int) (sfunc = {s}.add2, stype = int);"
       "create text search configuration {s}.en (copy = pg_catalog.simple);",
       "",
       {"select 1 / ({s}.total(x) - 6) from generate_series(1, 3) x", "select 1 operator({s}.=~=) 3",
        "select 1 / length(to_tsvector('{s}.en', 'a@b.cd'))",
        "select 1 / ({s}.msum(x) over (order by x rows between 1 preceding and current row) - 3) "
        "from generate_series(1, 2) x",
        "select 1 / ({s}.first_of() within group (order by x) - 2) from generate_series(2, 3) x"},
       false,
       true},      // A collation, an aggregate and an operator that columns, an index
      // and views use, each defined otherwise on the target: changed there
      // with what uses them kept.
      {"collations_aggregates_and_operators_changed_while_in_use",
       "create collation {s}.ci (provider = icu, locale = 'und-u-ks-level2', deterministic = false);"
       "comment on collation {s}.ci is 'ignores case';"
       "create table {s}.t (id int primary key, name text collate {s}.ci, other text collate {s}.ci);"
       "create index t_name on {s}.t (name);"
       "create function {s}.add2(a int, b int) returns int language sql immutable as 'select a + b';"
       "create aggregate {s}.total(int) (sfunc = {s}.add2, stype = int, initcond = '0');"
       "create view {s}.sums as select {s}.total(id) as s from {s}.t;"
       "create function {s}.same_parity(a int, b int) returns boolean language sql immutable"
       " as 'select a % 2 = b % 2';"
       "create operator {s}.=~= (function = {s}.same_parity, leftarg = int, rightarg = int, restrict = eqsel,"
       " join = eqjoinsel);"
       "create view {s}.even as select id from {s}.t where id operator({s}.=~=) 2;",
       "create collation {s}.ci (provider = icu, locale = 'und-u-ks-level1', deterministic = false);"
       "comment on collation {s}.ci is 'ignores case';"
       "create table {s}.t (id int primary key, name text collate {s}.ci, other text collate {s}.ci);"
       "create index t_name on {s}.t (name);"
       "create function {s}.add2(a int, b int) returns int language sql immutable as 'select a + b';"
       "create aggregate {s}.total(int) (sfunc = {s}.add2, stype = int, initcond = '10');"
       "create view {s}.sums as select {s}.total(id) as s from {s}.t;"
       "create function {s}.same_parity(a int, b int) returns boolean language sql immutable"
       " as 'select a % 2 = b % 2';"
       "create operator {s}.=~= (function = {s}.same_parity, leftarg = int, rightarg = int);"
       "create view {s}.even as select id from {s}.t where id operator({s}.=~=) 2;",
       "insert into {s}.t values (1, 'a', 'b'), (2, 'B', 'c');",
       {"select 1 / (case when 'a' = 'á' collate {s}.ci then 0 else 1 end)",
        "select 1 / ({s}.total(x) - 6) from generate_series(1, 3) x"},
       false,
       true},
      {"conversions_and_foreign_tables",
       kForeignServer +
           "create conversion {s}.to_latin for 'UTF8' to 'LATIN1' from pg_catalog.utf8_to_iso8859_1;"
           "comment on conversion {s}.to_latin is 'out';"
           "create default conversion {s}.from_latin for 'LATIN1' to 'UTF8' from pg_catalog.iso8859_1_to_utf8;"
           "create conversion {s}.fresh for 'UTF8' to 'WIN1252' from pg_catalog.utf8_to_win;"
           "create foreign table {s}.ft (id int not null, v text options (column_name 'remote_v') default 'x',"
           " w text collate \"C\") server cvsd_srv options (table_name 'remote');"
           "comment on foreign table {s}.ft is 'far'; comment on column {s}.ft.v is 'the v';"
           "create foreign table {s}.fnew (id int) server cvsd_srv;"
           "create table {s}.t (id int primary key);",
       kForeignServer +
           "create conversion {s}.to_latin for 'UTF8' to 'LATIN1' from pg_catalog.utf8_to_iso8859_1;"
           "create conversion {s}.from_latin for 'LATIN1' to 'UTF8' from pg_catalog.iso8859_1_to_utf8;"
           "create conversion {s}.gone for 'UTF8' to 'WIN1251' from pg_catalog.utf8_to_win;"
           "create foreign table {s}.ft (id int, v text) server cvsd_srv;"
           "comment on column {s}.ft.v is 'the v';"
           "create foreign table {s}.fold (id int) server cvsd_srv;"
           "create table {s}.t (id int primary key);",
       "insert into {s}.t values (1);",
       {},
       false,
       true},
      // Found by seed 137: an operator a view of the target's uses was
      // left to the user, though the script drops that view first; an
      // aggregate likewise.
      {"operator_and_aggregate_made_again_once_the_view_over_them_goes",
       "create function {s}.same_parity(a int, b int) returns boolean language sql immutable"
       " as 'select a % 2 = b % 2';"
       "create operator {s}.=~= (function = {s}.same_parity, leftarg = int, rightarg = int);"
       "create function {s}.add2(a int, b int) returns int language sql immutable as 'select a + b';"
       "create function {s}.as_text(s int) returns text language sql immutable as 'select s::text';"
       "create aggregate {s}.total(int) (sfunc = {s}.add2, stype = int);"
       "create table {s}.t (id int primary key);",
       "create function {s}.same_parity(a int, b int) returns boolean language sql immutable"
       " as 'select a % 2 = b % 2';"
       "create operator {s}.=~= (function = {s}.same_parity, leftarg = int, rightarg = int,"
       " commutator = operator({s}.=~=));"
       "create function {s}.add2(a int, b int) returns int language sql immutable as 'select a + b';"
       "create function {s}.as_text(s int) returns text language sql immutable as 'select s::text';"
       "create aggregate {s}.total(int) (sfunc = {s}.add2, stype = int, finalfunc = {s}.as_text);"
       "create table {s}.t (id int primary key);"
       "create view {s}.vu as select {s}.total(id) as n from {s}.t where id operator({s}.=~=) 2;",
       "insert into {s}.t values (1);",
       {},
       false,
       true},
      // Found by seed 1: a foreign table a view of the target's reads was
      // left to the user, though the script drops that view first.
      {"foreign_table_made_again_once_the_view_over_it_goes",
       kForeignServer + "create foreign table {s}.ft (id int not null, v text) server cvsd_srv"
                        " options (table_name 'remote');",
       kForeignServer + "create foreign table {s}.ft (id int not null, v text) server cvsd_srv;"
                        "create view {s}.vf as select id, v from {s}.ft;",
       "",
       {},
       false,
       true},
  };
  return cases;
}

// What the script leaves to the user is named by object and property.
const std::vector<DiffCase>& postgres_named_object_cases() {
  static const std::vector<DiffCase> cases = {
      // The partitioning is left to the user, and with it the target's key
      // columns, which PostgreSQL neither retypes nor drops: the rest runs.
      {"partition_key_columns_stay_with_the_partitioning",
       "create table {s}.t0 (c0 bigint, c1 bigint); create table {s}.t1 (c1 int);",
       "create table {s}.t0 (c0 int, c1 int) partition by range (c0);"
       "create table {s}.t1 (\"C 0\" int, c1 int) partition by list (\"C 0\");",
       "",
       {}},
      // A computed column is added after the others: the order it ends in
      // is said before the script runs.
      {"computed_column_added_after_the_others",
       "create table {s}.t (id int primary key, e int generated always as (id * 2) stored, n int);",
       "create table {s}.t (id int primary key, m int);",
       "insert into {s}.t values (1, 1);",
       {},
       false,
       false,
       {},
       false,
       {},
       {"table t t order"}},
      // The other way round: the source's partitions are left with the
      // partitioning, and so is everything of theirs (an owner, a comment),
      // so the rest of the script runs.
      {"partitions_left_with_the_partitioning_take_their_owners",
       "create table {s}.toparted (id int) partition by range (id);"
       "create table {s}.toparted_1 partition of {s}.toparted for values from (0) to (10);"
       "comment on table {s}.toparted_1 is 'first'; create table {s}.t (id int);",
       "create table {s}.toparted (id int);",
       "insert into {s}.toparted values (1);",
       {},
       false,
       false,
       {"toparted_1"},
       false,
       {},
       {"table toparted toparted partitioning", "partition toparted toparted_1 presence"}},
      {"operator_classes_and_families",
       "create function {s}.cmp(a int, b int) returns int language sql immutable"
       " as 'select case when a < b then 1 when a > b then -1 else 0 end';"
       "create operator class {s}.rev_ops for type int using btree as operator 1 >, operator 2 >=, operator 3 =,"
       " operator 4 <=, operator 5 <, function 1 {s}.cmp(int, int);"
       "create operator family {s}.kept using hash;",
       "create operator family {s}.kept using btree; create operator family {s}.gone using hash;",
       "",
       {}},
      // Collations only the target has, which what the script keeps still
      // uses (a column under a view, a domain): left, and said so; one whose
      // column the script retypes goes.
      {"collations_only_on_the_target_still_in_use",
       "create table {s}.t (id int primary key, name text); create view {s}.w as select id, name from {s}.t;"
       "create domain {s}.d as text; create table {s}.u (id int primary key, n text);",
       "create collation {s}.gone (provider = icu, locale = 'und-u-ks-level2', deterministic = false);"
       "create collation {s}.gone_d (provider = libc, locale = 'C');"
       "create collation {s}.gone_u (provider = libc, locale = 'POSIX');"
       "create table {s}.t (id int primary key, name text collate {s}.gone);"
       "create view {s}.w as select id, name from {s}.t;"
       "create domain {s}.d as text collate {s}.gone_d;"
       "create table {s}.u (id int primary key, n text collate {s}.gone_u);",
       "insert into {s}.t values (1, 'x'); insert into {s}.u values (1, 'y');",
       {}},
      // An aggregate whose result type differs, an operator whose function
      // differs and a collation a domain uses, each in use on the target:
      // named, as none can change in place.
      {"objects_in_use_that_cannot_change_in_place",
       "create function {s}.add2(a int, b int) returns int language sql immutable as 'select a + b';"
       "create function {s}.as_text(s int) returns text language sql immutable as 'select s::text';"
       "create aggregate {s}.total(int) (sfunc = {s}.add2, stype = int, finalfunc = {s}.as_text);"
       "create table {s}.t (id int primary key); create view {s}.sums as select {s}.total(id) as s from {s}.t;"
       "create function {s}.same_parity(a int, b int) returns boolean language sql immutable"
       " as 'select a % 2 = b % 2';"
       "create function {s}.odd_parity(a int, b int) returns boolean language sql immutable"
       " as 'select a % 2 <> b % 2';"
       "create operator {s}.=~= (function = {s}.same_parity, leftarg = int, rightarg = int);"
       "create view {s}.even as select id from {s}.t where id operator({s}.=~=) 2;"
       "create collation {s}.ci (provider = icu, locale = 'und-u-ks-level2', deterministic = false);"
       "create domain {s}.name_t as text collate {s}.ci;",
       "create function {s}.add2(a int, b int) returns int language sql immutable as 'select a + b';"
       "create function {s}.as_text(s int) returns text language sql immutable as 'select s::text';"
       "create aggregate {s}.total(int) (sfunc = {s}.add2, stype = int);"
       "create table {s}.t (id int primary key); create view {s}.sums as select {s}.total(id) as s from {s}.t;"
       "create function {s}.same_parity(a int, b int) returns boolean language sql immutable"
       " as 'select a % 2 = b % 2';"
       "create function {s}.odd_parity(a int, b int) returns boolean language sql immutable"
       " as 'select a % 2 <> b % 2';"
       "create operator {s}.=~= (function = {s}.odd_parity, leftarg = int, rightarg = int);"
       "create view {s}.even as select id from {s}.t where id operator({s}.=~=) 2;"
       "create collation {s}.ci (provider = icu, locale = 'und-u-ks-level1', deterministic = false);"
       "create domain {s}.name_t as text collate {s}.ci;",
       "insert into {s}.t values (1);",
       {}},
      // A foreign table on a server the target's database may lack.
      {"foreign_table_on_a_server_only_the_source_may_have",
       kForeignServer + "create server if not exists cvsd_far foreign data wrapper cvsd_fdw;"
                        "create foreign table {s}.far (id int) server cvsd_far;",
       kForeignServer,
       "",
       {}},
      // Views over such a table, and over such a view, with their comments
      // and options: left out of the script and named, so it runs.
      {"views_over_a_foreign_table_the_target_cannot_have",
       kForeignServer + "create server if not exists cvsd_far foreign data wrapper cvsd_fdw;"
                        "create foreign table {s}.far (id int, v text) server cvsd_far;"
                        "create table {s}.t (id int primary key);"
                        "create view {s}.near as select f.id, f.v from {s}.far f join {s}.t using (id);"
                        "comment on view {s}.near is 'near'; comment on column {s}.near.v is 'the v';"
                        "alter view {s}.near set (security_barrier = true);"
                        "create view {s}.nearer as select id from {s}.near;"
                        "create view {s}.plain as select id from {s}.t;",
       kForeignServer + "create table {s}.t (id int primary key);",
       "insert into {s}.t values (1);",
       {}},
      // A partition's own check, unique index and NOT NULL, beside what its
      // parent gives every partition.
      {"partition_with_checks_indexes_and_not_null_of_its_own",
       "create table {s}.pt (id int, k int, v int) partition by range (k);"
       "create table {s}.p1 partition of {s}.pt for values from (0) to (10);"
       "alter table {s}.p1 add constraint p1ck check (v > 0); create unique index p1ux on {s}.p1 (id);"
       "alter table {s}.p1 alter column v set not null;",
       "create table {s}.pt (id int, k int, v int) partition by range (k);"
       "create table {s}.p1 partition of {s}.pt for values from (0) to (10);",
       "insert into {s}.pt values (1, 1, 1);",
       {}},
      {"partition_made_by_the_script_without_its_own_check",
       "create table {s}.pt (id int, k int, v int) partition by range (k);"
       "create table {s}.p1 partition of {s}.pt for values from (0) to (10);"
       "alter table {s}.p1 add constraint p1ck check (v > 0); alter table {s}.p1 alter column v set not null;",
       "create table {s}.pt (id int, k int, v int) partition by range (k);",
       "",
       {}},
      {"column_grants_schema_grants_and_default_privileges",
       "create table {s}.t (id int primary key, v int); grant select (v) on {s}.t to public;"
       "grant usage on schema {s} to public; alter default privileges in schema {s} grant select on tables to public;",
       "create table {s}.t (id int primary key, v int);",
       "",
       {}},
      {"view_column_defaults_toast_options_and_typed_tables",
       "create table {s}.t (id int primary key, v text) with (toast.autovacuum_enabled = false);"
       "create view {s}.vw as select id, v from {s}.t; alter view {s}.vw alter column v set default 'seven';"
       "create type {s}.ct as (a int, b text); create table {s}.tt of {s}.ct (primary key (a));",
       "create table {s}.t (id int primary key, v text); create view {s}.vw as select id, v from {s}.t;"
       "create type {s}.ct as (a int, b text);",
       "insert into {s}.t values (1, 'x');",
       {}},
      // A column a policy or a trigger's WHEN uses keeps its type while
      // they stand: PostgreSQL refuses the change.
      {"retyped_columns_under_a_policy_and_a_trigger_condition",
       "create table {s}.t (id int primary key, v bigint, w bigint); alter table {s}.t enable row level security;"
       "create policy p on {s}.t using (v > 0);"
       "create function {s}.tf() returns trigger language plpgsql as 'begin return new; end';"
       "create trigger tr before update on {s}.t for each row when (new.w > 0) execute function {s}.tf();",
       "create table {s}.t (id int primary key, v int, w int); alter table {s}.t enable row level security;"
       "create policy p on {s}.t using (v > 0);"
       "create function {s}.tf() returns trigger language plpgsql as 'begin return new; end';"
       "create trigger tr before update on {s}.t for each row when (new.w > 0) execute function {s}.tf();",
       "insert into {s}.t values (1, 1, 1);",
       {}},
      {"grants_on_functions_and_types",
       "create function {s}.f() returns int language sql as 'select 1'; revoke execute on function {s}.f() from public;"
       "create type {s}.e as enum ('a'); revoke usage on type {s}.e from public;",
       "create function {s}.f() returns int language sql as 'select 1'; create type {s}.e as enum ('a');",
       "",
       {}},
  };
  return cases;
}

// Routines and operators whose arguments are the schema's own types: each
// side names those types by its own schema, which must not make two equal
// routines differ (nor a script drop the target's).
const std::vector<DiffCase>& postgres_own_type_signature_cases() {
  static const std::string kRoutines =
      "create domain {s}.d as int; create type {s}.e as enum ('a', 'b');"
      "create table {s}.t (id int primary key);"
      "create function {s}.fd(x {s}.d) returns int language sql as 'select 1';"
      "create function {s}.fd2(x {s}.d, y {s}.d) returns int language sql as 'select 2';"
      "create function {s}.sf(x int, y {s}.d) returns int language sql as 'select 3';"
      "create function {s}.g(x {s}.e) returns text language sql immutable as 'select x::text';"
      "create function {s}.h(r {s}.t) returns int language sql as 'select 4';"
      "create procedure {s}.pr(x {s}.d) language sql as 'select 5';"
      "create function {s}.deq(a {s}.d, b {s}.d) returns boolean language sql immutable as 'select a::int = b::int';"
      "create operator {s}.=== (function = {s}.deq, leftarg = {s}.d, rightarg = {s}.d);"
      "create function {s}.step(s int, x {s}.d) returns int language sql as 'select s + x';"
      "create aggregate {s}.agg({s}.d) (sfunc = {s}.step, stype = int);"
      "comment on function {s}.fd({s}.d) is 'one';";
  static const std::vector<DiffCase> cases = {
      {"equal_routines_over_the_schemas_types", kRoutines, kRoutines, "", {}, false, true,
       {"DROP FUNCTION", "DROP PROCEDURE", "DROP AGGREGATE", "DROP OPERATOR"}},
      {"routines_over_the_schemas_types_made", kRoutines, "", "", {"select {s}.fd(1)", "select {s}.g('a')"}, false,
       true},
  };
  return cases;
}

// Types, domains, functions and collations of another schema that the
// columns, defaults and triggers use, defined otherwise in the other
// database under the same names.
const std::vector<DiffCase>& postgres_used_elsewhere_cases() {
  static const std::string kExt =
      "drop schema if exists cvsd_ext cascade; create schema cvsd_ext;";
  static const std::string kTable =
      "create table {s}.t (id int primary key, m cvsd_ext.mood, p cvsd_ext.pos, d int default cvsd_ext.f(), v int,"
      " s text collate cvsd_ext.coll);"
      "create trigger tr before insert on {s}.t for each row execute function cvsd_ext.tf();";
  // The same on both sides.
  static const std::string kObjects =
      "create type cvsd_ext.mood as enum ('sad', 'happy'); create domain cvsd_ext.pos as int check (value > 0);"
      "create function cvsd_ext.f() returns int language sql immutable as 'select 5';"
      "create function cvsd_ext.tf() returns trigger language plpgsql as 'begin new.v := 42; return new; end';"
      "create collation cvsd_ext.coll (provider = icu, locale = 'und-u-ks-level2', deterministic = false);";
  static const std::vector<DiffCase> cases = {
      {"types_functions_and_collations_of_another_schema_defined_otherwise",
       kExt + "create type cvsd_ext.mood as enum ('sad', 'happy'); create domain cvsd_ext.pos as int check (value > 0);"
              "create function cvsd_ext.f() returns int language sql immutable as 'select 5';"
              "create function cvsd_ext.tf() returns trigger language plpgsql as"
              " 'begin new.v := 42; return new; end';"
              "create collation cvsd_ext.coll (provider = icu, locale = 'und-u-ks-level2', deterministic = false);" +
           kTable,
       kExt + "create type cvsd_ext.mood as enum ('sad'); create domain cvsd_ext.pos as int check (value > 100);"
              "create function cvsd_ext.f() returns int language sql immutable as 'select 6';"
              "create function cvsd_ext.tf() returns trigger language plpgsql as"
              " 'begin new.v := 1; return new; end';"
              "create collation cvsd_ext.coll (provider = icu, locale = 'und-u-ks-level1', deterministic = false);" +
           kTable,
       "",
       {"insert into {s}.t (id, m) values (1, 'happy')", "insert into {s}.t (id, p) values (2, 50)",
        "do $$ begin insert into {s}.t (id) values (3); if (select v from {s}.t where id = 3) <> 42 then"
        " raise 'v'; end if; end $$",
        "do $$ begin insert into {s}.t (id) values (4); if (select d from {s}.t where id = 4) <> 5 then"
        " raise 'd'; end if; end $$"}},
      // A table only the source has uses them: the target has them too,
      // alike or otherwise, though none of its tables uses them yet.
      {"objects_of_another_schema_a_new_table_uses_are_the_targets_too",
       kExt + kObjects + kTable,
       kExt + kObjects + "create table {s}.other (id int);",
       "",
       {"insert into {s}.t (id, m) values (1, 'happy')"},
       false,
       true,
       {},
       false,
       {},
       {"!type  cvsd_ext.mood presence", "!domain  cvsd_ext.pos presence", "!function  cvsd_ext.f() presence",
        "!function  cvsd_ext.tf() presence", "!collation  cvsd_ext.coll presence"}},
      {"objects_of_another_schema_a_new_table_uses_defined_otherwise",
       kExt + kObjects + kTable,
       kExt + "create type cvsd_ext.mood as enum ('sad');" + kObjects.substr(kObjects.find(';') + 1) +
           "create table {s}.other (id int);",
       "",
       {},
       false,
       false,
       {},
       false,
       {},
       {"type  cvsd_ext.mood definition", "!type  cvsd_ext.mood presence", "!function  cvsd_ext.f() presence"}},
  };
  return cases;
}

TEST_F(SchemaDiffServers, PostgresObjectsOfOtherSchemasTheColumnsUseAreCompared) {
  run_postgres(postgres_used_elsewhere_cases(), [](std::size_t) {
    return std::vector<Place>{Place::same_name, Place::two_names};
  });
}

// Names and texts PostgreSQL keeps as written: a quoted role, column,
// index or comment differing from another only in case or blanks is
// another one.
const std::vector<DiffCase>& postgres_exact_name_cases() {
  // Roles belong to the whole server: made once, left for the next run.
  // Another test may make one at the same moment, which the server refuses
  // as a duplicate key rather than a duplicate role.
  static const std::string kRoles =
      "do $$begin create role \"Cvsd_R\"; exception when duplicate_object or unique_violation then null; end$$;"
      "do $$begin create role cvsd_r; exception when duplicate_object or unique_violation then null; end$$;";
  static const std::string kGranted =
      "create table {s}.t (a int); create view {s}.v as select a from {s}.t;"
      "create function {s}.f() returns int language sql as 'select 1'; create sequence {s}.q;"
      "create type {s}.e as enum ('a');";
  const auto grants = [](const std::string& role) {
    return fmt::format("grant select on {{s}}.t to {0}; grant select on {{s}}.v to {0};"
                       "grant execute on function {{s}}.f() to {0}; grant usage on sequence {{s}}.q to {0};"
                       "grant usage on type {{s}}.e to {0};", role);
  };
  // Object constants whose arguments are of the schema's own types.
  static const std::string kOwnArguments =
      "create type {s}.e as enum ('a'); create domain {s}.dm as int;"
      "create function {s}.f({s}.e) returns int language sql as 'select 1';"
      "create function {s}.g({s}.dm) returns int language sql as 'select 1';"
      "create function {s}.fo({s}.e, {s}.e) returns bool language sql as 'select true';"
      "create operator {s}.### (leftarg = {s}.e, rightarg = {s}.e, function = {s}.fo);"
      "create table {s}.u (r regprocedure default '{s}.f({s}.e)'::regprocedure,"
      " o regoperator default '{s}.###({s}.e,{s}.e)'::regoperator);"
      "create view {s}.v as select '{s}.g({s}.dm)'::regprocedure as p;";
  static const std::vector<DiffCase> cases = {
      {"grants_to_roles_differing_in_case", kRoles + kGranted + grants("\"Cvsd_R\""),
       kRoles + kGranted + grants("cvsd_r"), "", {}},
      {"sequence_owned_by_a_column_differing_in_case",
       "create table {s}.t (\"A\" int, a int); create sequence {s}.s owned by {s}.t.\"A\";",
       "create table {s}.t (\"A\" int, a int); create sequence {s}.s owned by {s}.t.a;",
       "",
       {},
       false,
       true},
      {"clustered_on_an_index_differing_in_case",
       "create table {s}.t (a int); create index \"I\" on {s}.t (a); create index i on {s}.t (a);"
       "alter table {s}.t cluster on \"I\";",
       "create table {s}.t (a int); create index \"I\" on {s}.t (a); create index i on {s}.t (a);"
       "alter table {s}.t cluster on i;",
       "",
       {},
       false,
       true},
      {"schema_comment_differing_in_case_and_blanks", "comment on schema {s} is 'X  y';",
       "comment on schema {s} is 'x y';", "", {}},
      {"statistics_comment_changed",
       "create table {s}.t (a int, b int); create statistics {s}.st on a, b from {s}.t;"
       "comment on statistics {s}.st is 'X';",
       "create table {s}.t (a int, b int); create statistics {s}.st on a, b from {s}.t;"
       "comment on statistics {s}.st is 'x';",
       "",
       {},
       false,
       true},
      // Owners: changed on objects both sides have, and set on those the
      // script makes.
      {"owners_of_tables_views_sequences_routines_and_types",
       kRoles + kGranted +
           "create domain {s}.d as int; create table {s}.n (a int); create function {s}.g() returns int language sql"
           " as 'select 2'; alter table {s}.t owner to \"Cvsd_R\"; alter view {s}.v owner to cvsd_r;"
           "alter function {s}.f() owner to cvsd_r; alter sequence {s}.q owner to cvsd_r;"
           "alter type {s}.e owner to cvsd_r; alter domain {s}.d owner to cvsd_r; alter table {s}.n owner to cvsd_r;"
           "alter function {s}.g() owner to \"Cvsd_R\";",
       kRoles + kGranted + "create domain {s}.d as int; alter table {s}.t owner to cvsd_r;",
       "insert into {s}.t values (1);",
       {},
       false,
       true},
      // Object constants naming the side's own objects name them by its
      // schema, as any reference does.
      {"object_constants_of_the_schemas_own_objects",
       "create type {s}.e as enum ('a'); create sequence {s}.s; create function {s}.g() returns int language sql"
       " as 'select 1'; create table {s}.t (a regclass default '{s}.t', b regtype default '{s}.e',"
       " c regproc default '{s}.g', d bigint default currval('{s}.s'), constraint ck check (a <> '{s}.s'::regclass));"
       "create view {s}.v as select '{s}.t'::regclass as r;",
       "create type {s}.e as enum ('a'); create sequence {s}.s; create function {s}.g() returns int language sql"
       " as 'select 1'; create table {s}.t (a regclass default '{s}.t', b regtype default '{s}.e',"
       " c regproc default '{s}.g', d bigint default currval('{s}.s'), constraint ck check (a <> '{s}.s'::regclass));"
       "create view {s}.v as select '{s}.t'::regclass as r;",
       "",
       {}},
      // An object constant's argument types of the schema's own are the
      // target's own too.
      {"object_constants_over_the_schemas_own_argument_types", kOwnArguments, kOwnArguments,
       "",
       {},
       false,
       true},
      // Privileges written out but equal to the owner's own are those of
      // an object never granted anything.
      {"grants_equal_to_the_owners_default",
       kRoles + kGranted +
           "grant select on {s}.t to cvsd_r; revoke select on {s}.t from cvsd_r; create table {s}.t2 (a int);"
           "grant all on {s}.t2 to current_user; grant all on sequence {s}.q to current_user;"
           "grant execute on function {s}.f() to public; grant usage on type {s}.e to public;"
           "grant select (a) on {s}.v to cvsd_r; revoke select (a) on {s}.v from cvsd_r;",
       kRoles + kGranted + "create table {s}.t2 (a int);",
       "",
       {},
       false,
       true},
      {"owners_of_partitioned_tables_partitions_operators_and_statistics",
       kRoles +
           "create table {s}.p (a int) partition by list (a); create table {s}.c partition of {s}.p for values in (1);"
           "alter table {s}.c owner to cvsd_r; create table {s}.p2 (a int) partition by list (a);"
           "alter table {s}.p2 owner to \"Cvsd_R\";"
           "create function {s}.fo(int, int) returns bool language sql as 'select true';"
           "create operator {s}.### (leftarg = int, rightarg = int, function = {s}.fo);"
           "alter operator {s}.### (int, int) owner to cvsd_r;"
           "create table {s}.t (a int, b int); create statistics {s}.st on a, b from {s}.t;"
           "alter statistics {s}.st owner to cvsd_r;",
       kRoles +
           "create table {s}.p (a int) partition by list (a); create table {s}.c partition of {s}.p for values in (1);"
           "create table {s}.p2 (a int) partition by list (a);"
           "create function {s}.fo(int, int) returns bool language sql as 'select true';"
           "create operator {s}.### (leftarg = int, rightarg = int, function = {s}.fo);"
           "create table {s}.t (a int, b int); create statistics {s}.st on a, b from {s}.t;",
       "insert into {s}.p values (1);",
       {},
       false,
       true},
      // A new sequence belongs to its column only once it has the table's
      // owner.
      {"owners_of_new_sequences_owned_by_columns_of_other_roles_tables",
       kRoles +
           "create table {s}.t (a int); alter table {s}.t owner to cvsd_r; create sequence {s}.s;"
           "alter sequence {s}.s owner to cvsd_r; alter sequence {s}.s owned by {s}.t.a;"
           "create table {s}.t2 (a int); create sequence {s}.s2 owned by {s}.t2.a;",
       kRoles + "create table {s}.t (a int); alter table {s}.t owner to cvsd_r;"
                "create table {s}.t2 (a int); alter table {s}.t2 owner to cvsd_r;",
       "",
       {},
       false,
       true},
      // An existing sequence whose owner changes with the column it
      // belongs to: the owner comes first, as the link needs.
      {"owners_of_existing_sequences_owned_by_columns_of_other_roles_tables",
       kRoles +
           "create table {s}.t (a int); alter table {s}.t owner to cvsd_r; create sequence {s}.s;"
           "alter sequence {s}.s owner to cvsd_r; alter sequence {s}.s owned by {s}.t.a;"
           "create table {s}.t2 (a int); alter table {s}.t2 owner to cvsd_r; create sequence {s}.s2;"
           "alter sequence {s}.s2 owner to cvsd_r; alter sequence {s}.s2 owned by {s}.t2.a;"
           "create table {s}.t3 (a int); create sequence {s}.s3 owned by {s}.t3.a;",
       kRoles + "create table {s}.t (a int); alter table {s}.t owner to cvsd_r; create sequence {s}.s;"
                "create table {s}.t2 (a int); create sequence {s}.s2;"
                "create table {s}.t3 (a int); alter table {s}.t3 owner to cvsd_r; create sequence {s}.s3;"
                "alter sequence {s}.s3 owner to cvsd_r; alter sequence {s}.s3 owned by {s}.t3.a;",
       "",
       {},
       false,
       true},
      {"statistics_target_and_a_trigger_disabled_on_a_partition",
       "create table {s}.t (a int, b int); create statistics {s}.st on a, b from {s}.t;"
       "alter statistics {s}.st set statistics 50;"
       "create table {s}.p (a int) partition by list (a); create table {s}.c partition of {s}.p for values in (1);"
       "create function {s}.tf() returns trigger language plpgsql as $$begin new.a := 1; return new; end$$;"
       "create trigger tg before insert on {s}.p for each row execute function {s}.tf();"
       "alter table {s}.c disable trigger tg;",
       "create table {s}.t (a int, b int); create statistics {s}.st on a, b from {s}.t;"
       "create table {s}.p (a int) partition by list (a); create table {s}.c partition of {s}.p for values in (1);"
       "create function {s}.tf() returns trigger language plpgsql as $$begin new.a := 1; return new; end$$;"
       "create trigger tg before insert on {s}.p for each row execute function {s}.tf();",
       "",
       {},
       false,
       true},
      {"statistics_made_with_its_comment",
       "create table {s}.t (a int, b int); create statistics {s}.\"St X\" on a, b from {s}.t;"
       "comment on statistics {s}.\"St X\" is 'x';",
       "create table {s}.t (a int, b int);",
       "",
       {},
       false,
       true},
      // What the script makes again keeps what the source gives it beside
      // its definition.
      {"index_and_statistics_made_again_keep_their_cluster_mark_and_comment",
       "create table {s}.t (a int, b int, c int); create index i on {s}.t (a); alter table {s}.t cluster on i;"
       "create statistics {s}.st on a, b from {s}.t; comment on statistics {s}.st is 'x';",
       "create table {s}.t (a int, b int, c int); create index i on {s}.t (b); alter table {s}.t cluster on i;"
       "create statistics {s}.st on b, c from {s}.t; comment on statistics {s}.st is 'x';",
       "insert into {s}.t values (1, 2, 3);",
       {},
       false,
       true},
      // A routine something uses stays under its parameter names: the
      // server refuses to drop it, and the compare says so first.
      {"routine_parameter_renamed_under_what_uses_it",
       "create function {s}.f(a int) returns int language sql as 'select 1';"
       "create function {s}.g(a int) returns int language sql as 'select 1';"
       "create function {s}.h(a int) returns int language sql immutable as 'select 1';"
       "create table {s}.t (c int default {s}.f(1), constraint t_c_check check ({s}.h(c) = 1));"
       "create view {s}.v as select {s}.g(1) as x;",
       "create function {s}.f(b int) returns int language sql as 'select 1';"
       "create function {s}.g(b int) returns int language sql as 'select 1';"
       "create function {s}.h(b int) returns int language sql immutable as 'select 1';"
       "create table {s}.t (c int default {s}.f(1), constraint t_c_check check ({s}.h(c) = 1));"
       "create view {s}.v as select {s}.g(1) as x;",
       "insert into {s}.t values (1);",
       {},
       false,
       false,
       {"DROP FUNCTION"},
       false,
       {},
       {"function  f(a integer) definition", "function  g(a integer) definition", "function  h(a integer) definition"}},
      {"routine_parameter_named_otherwise_by_case",
       "create function {s}.f(\"X\" int) returns int language sql as 'select 1';"
       "create procedure {s}.p(\"A\" int) language sql as 'select 1';",
       "create function {s}.f(x int) returns int language sql as 'select 1';"
       "create procedure {s}.p(a int) language sql as 'select 1';",
       "",
       {},
       false,
       true},
      {"unique_key_moving_off_a_dropped_column",
       "create table {s}.t (a int, b int, constraint u unique (a));",
       "create table {s}.t (a int, b int, c int, constraint u unique (c));",
       "insert into {s}.t values (1, 1, 1);",
       {},
       false,
       true},
      {"key_dropped_under_a_dropped_tables_foreign_key",
       "create table {s}.t0 (id int, a int);",
       "create table {s}.t0 (id int primary key, a int); create table {s}.t1 (x int references {s}.t0 (id));",
       "insert into {s}.t0 values (1, 1); insert into {s}.t1 values (1);",
       {},
       false,
       true},
      {"key_carried_column_retyped_under_a_foreign_key",
       "create table {s}.t0 (id int, c text, d bigint, primary key (id) include (c, d));"
       "create table {s}.t1 (ref int references {s}.t0 (id));",
       "create table {s}.t0 (id int, c text collate \"C\", d int, primary key (id) include (c, d));"
       "create table {s}.t1 (ref int references {s}.t0 (id));",
       "insert into {s}.t0 values (1, 'a', 1); insert into {s}.t1 values (1);",
       {},
       false,
       true},
      {"column_retyped_under_a_generated_column",
       "create table {s}.t (c bigint, g bigint generated always as (c + 1) stored,"
       " e text collate \"POSIX\", h text generated always as (e || 'X') stored);",
       "create table {s}.t (c int, g bigint generated always as (c + 1) stored,"
       " e text, h text generated always as (e || 'X') stored);",
       "insert into {s}.t (c, e) values (1, 'a');",
       {},
       false,
       false,
       {},
       false,
       {},
       {"column t c type", "column t e collation"}},
      {"generated_column_added_over_a_retyped_column",
       "create table {s}.t (c text, g text generated always as (c || 'X') stored);",
       "create table {s}.t (c date);",
       "insert into {s}.t values ('2020-01-01');",
       {},
       false,
       true},
      {"partition_under_a_parent_differing_in_case",
       "create table {s}.\"P\" (a int) partition by list (a); create table {s}.p (a int) partition by list (a);"
       "create table {s}.c partition of {s}.\"P\" for values in (1);",
       "create table {s}.\"P\" (a int) partition by list (a); create table {s}.p (a int) partition by list (a);"
       "create table {s}.c partition of {s}.p for values in (1);",
       "insert into {s}.c values (1);",
       {},
       false,
       false,
       {},
       false,
       {},
       {"partition P c presence"}},
      {"rule_disabled_or_firing_on_replicas",
       "create table {s}.t (a int); create table {s}.u (a int);"
       "create rule r as on update to {s}.t do also notify t; alter table {s}.t disable rule r;"
       "create rule r2 as on delete to {s}.u do also notify u; alter table {s}.u enable replica rule r2;",
       "create table {s}.t (a int); create table {s}.u (a int);"
       "create rule r as on update to {s}.t do also notify t;"
       "create rule r2 as on delete to {s}.u do also notify u;",
       "",
       {},
       false,
       true},
      // The owners of partitions living beside the schema, which its own
      // owners leave out: set on those the script makes there and changed on
      // those both sides have.
      {"owners_of_partitions_in_the_schema_beside",
       kRoles +
           "create table {s}.\"P\" (id int, k int) partition by range (id);"
           "create table {o}.\"P1\" partition of {s}.\"P\" for values from (0) to (100) partition by list (k);"
           "create table {o}.\"P1a\" partition of {o}.\"P1\" for values in (1);"
           "create table {o}.\"P1b\" partition of {o}.\"P1\" default;"
           "create table {o}.\"P2\" partition of {s}.\"P\" for values from (100) to (200);"
           "alter table {o}.\"P1a\" owner to cvsd_r;"
           "alter table {o}.\"P1\" owner to \"Cvsd_R\"; alter table {o}.\"P2\" owner to cvsd_r;",
       kRoles +
           "create table {s}.\"P\" (id int, k int) partition by range (id);"
           "create table {o}.\"P2\" partition of {s}.\"P\" for values from (100) to (200);",
       "insert into {s}.\"P\" values (150, 1);",
       {"insert into {s}.\"P\" values (1, 1)", "insert into {s}.\"P\" values (2, 2)"}},
  };
  return cases;
}

TEST_F(SchemaDiffServers, PostgresNamesAndTextsCompareAsWritten) {
  run_postgres(postgres_exact_name_cases(), [](std::size_t i) {
    const std::string& name = postgres_exact_name_cases()[i].name;
    if (full() || name.starts_with("grants") || name.starts_with("owners") || name.starts_with("object_constants")) {
      return std::vector<Place>{Place::two_schemas, Place::same_name, Place::two_names, Place::mixed_case};
    }
    return std::vector<Place>{i % 2 == 0 ? Place::two_schemas : Place::two_names};
  });
}

// Where tables, materialized views, indexes and keys keep their data: a
// tablespace of the test's own (pg_dump gives it as a session setting,
// which the descriptions leave out, so the probes ask the catalogue).
TEST_F(SchemaDiffServers, PostgresTablespacesAreCompared) {
  if (env_text("CV_PG_PORT").empty()) CV_SKIP_OR_FAIL("no PostgreSQL test server (CV_PG_PORT unset)");
  const std::string folder =
      env_text("CV_SERVICES_DIR").empty() ? "/tmp/cvsd_tablespace" : env_text("CV_SERVICES_DIR") + "/postgres/cvsd_ts";
  // Made by the server itself, which must own the folder; left for the
  // next run, as roles are. The program reads what COPY writes to it: one
  // that ends first breaks the server's pipe, which fails the COPY.
  setup(pg_client("psql", "postgres") + " -q -v ON_ERROR_STOP=1",
        fmt::format(
            "select 'copy (select 1) to program ''mkdir -p {0} && cat > /dev/null''',"
            " 'create tablespace cvsd_ts location ''{0}'''"
            " where not exists (select 1 from pg_tablespace where spcname = 'cvsd_ts') \\gexec\n",
            folder));
  const std::string placed =
      "select 1 / ((select count(*) from pg_class where reltablespace = (select oid from pg_tablespace where spcname = "
      "'cvsd_ts') and relnamespace = '{s}'::regnamespace and relname in ('t', 't_pkey', 'u_a', 'i', 'm')) - 5)::int";
  const std::vector<DiffCase> cases = {
      {"tablespaces_of_tables_indexes_keys_and_materialized_views",
       "create table {s}.t (id int primary key using index tablespace cvsd_ts, a int,"
       " constraint u_a unique (a) using index tablespace cvsd_ts) tablespace cvsd_ts;"
       "create index i on {s}.t (a) tablespace cvsd_ts;"
       "create materialized view {s}.m tablespace cvsd_ts as select id from {s}.t;"
       "create table {s}.n (id int primary key using index tablespace cvsd_ts) tablespace cvsd_ts;",
       "create table {s}.t (id int primary key, a int, constraint u_a unique (a)); create index i on {s}.t (a);"
       "create materialized view {s}.m as select id from {s}.t;",
       "insert into {s}.t values (1, 1);",
       {placed, "select 1 / ((select count(*) from pg_class where reltablespace <> 0 and relnamespace = "
                "'{s}'::regnamespace and relname in ('n', 'n_pkey')) - 2)::int"}},
      // A materialized view made again over another query stays where it was.
      {"tablespace_of_a_materialized_view_made_again",
       "create table {s}.t (a int, b int); create materialized view {s}.m tablespace cvsd_ts as select a from {s}.t;",
       "create table {s}.t (a int, b int); create materialized view {s}.m tablespace cvsd_ts as select b from {s}.t;",
       "insert into {s}.t values (1, 2);",
       {"select 1 / (select count(*) from pg_class where relname = 'm' and reltablespace <> 0 and relnamespace = "
        "'{s}'::regnamespace)::int"}},
      {"tablespaces_only_the_target_has",
       "create table {s}.t (id int primary key, a int);",
       "create table {s}.t (id int primary key using index tablespace cvsd_ts, a int) tablespace cvsd_ts;",
       "insert into {s}.t values (1, 1);",
       {"select 1 / (select count(*) from pg_class where reltablespace <> 0 and relnamespace = "
        "'{s}'::regnamespace)::int"}},
      // A partitioned table's own is where its new partitions go.
      {"tablespaces_of_partitioned_tables",
       "create table {s}.p (a int) partition by list (a) tablespace cvsd_ts;"
       "create table {s}.q (a int) partition by list (a) tablespace cvsd_ts;"
       "create table {s}.q1 partition of {s}.q for values in (1);"
       "create table {s}.r (a int) partition by list (a);",
       "create table {s}.q (a int) partition by list (a); create table {s}.q1 partition of {s}.q for values in (1);"
       "create table {s}.r (a int) partition by list (a) tablespace cvsd_ts;",
       "insert into {s}.q values (1);",
       {"select 1 / ((select count(*) from pg_class where reltablespace = (select oid from pg_tablespace where spcname "
        "= 'cvsd_ts') and relnamespace = '{s}'::regnamespace and relname in ('p', 'q', 'q1')) - 2)::int",
        "select 1 / (select count(*) from pg_class where relname = 'r' and reltablespace = 0 and relnamespace = "
        "'{s}'::regnamespace)::int",
        "begin; create table {s}.p9 partition of {s}.p for values in (9); select 1 / (select count(*) from pg_class "
        "where relname = 'p9' and reltablespace <> 0 and relnamespace = '{s}'::regnamespace)::int; rollback"}},
  };
  run_postgres(cases, [](std::size_t) { return std::vector<Place>{Place::two_schemas, Place::two_names}; });
}

TEST_F(SchemaDiffServers, PostgresRoutinesOverTheSchemasOwnTypesCompareEqual) {
  run_postgres(postgres_own_type_signature_cases(), [](std::size_t) {
    return std::vector<Place>{Place::two_schemas, Place::mixed_case, Place::two_names};
  });
}

// Keys and the foreign keys on them: a foreign key goes before the key
// it stands on, a key and the columns referring to it change type with the
// foreign key away, and a primary key moves to another column.
const std::vector<DiffCase>& postgres_foreign_key_order_cases() {
  static const std::vector<DiffCase> cases = {
      {"foreign_key_on_a_unique_key_both_only_on_the_target",
       "create table {s}.p (id int primary key); create table {s}.c (id int primary key);",
       "create table {s}.p (id int primary key, u int constraint p_u_key unique);"
       "create table {s}.c (id int primary key, pu int constraint c_pu_fkey references {s}.p (u));",
       "insert into {s}.p values (1, 1); insert into {s}.c values (1, 1);",
       {},
       false,
       true},
      {"key_and_the_column_referring_to_it_retyped",
       "create table {s}.p (id text primary key);"
       "create table {s}.c (id int primary key, p text constraint c_p_fkey references {s}.p);",
       "create table {s}.p (id int primary key);"
       "create table {s}.c (id int primary key, p int constraint c_p_fkey references {s}.p);",
       "insert into {s}.p values (1); insert into {s}.c values (1, 1);",
       {"insert into {s}.c values (2, 'x')", "insert into {s}.p values ('x')"},
       false,
       true},
      {"primary_key_moved_to_another_column",
       "create table {s}.p (id int, u int constraint p_pkey primary key);"
       "create table {s}.c (id int primary key, pu int constraint c_pu_fkey references {s}.p (u));",
       "create table {s}.p (id int constraint p_pkey primary key, u int);"
       "create table {s}.c (id int primary key, pu int constraint c_pu_fkey references {s}.p (id));",
       "insert into {s}.p values (1, 1); insert into {s}.c values (1, 1);",
       {"insert into {s}.p values (null, 2)", "insert into {s}.p values (5, 7)", "insert into {s}.p values (6, 7)"},
       false,
       true},
  };
  return cases;
}

TEST_F(SchemaDiffServers, PostgresForeignKeysStandAsideWhileTheirKeysChange) {
  run_postgres(postgres_foreign_key_order_cases(), [](std::size_t) {
    return std::vector<Place>{Place::two_schemas, Place::mixed_case};
  });
}

TEST_F(SchemaDiffServers, PostgresObjectsLeftToTheUserAreNamed) {
  run_postgres(postgres_named_object_cases(), [](std::size_t) {
    return std::vector<Place>{Place::mixed_case, Place::same_name};
  });
}

TEST_F(SchemaDiffServers, PostgresCollationsOptionsAndOperatorsAreBuilt) {
  run_postgres(postgres_fidelity_cases(), [](std::size_t i) {
    if (full()) return std::vector<Place>{Place::two_schemas, Place::same_name, Place::two_names, Place::mixed_case};
    return std::vector<Place>{Place::mixed_case, i % 2 == 0 ? Place::same_name : Place::two_names};
  });
}

TEST_F(SchemaDiffServers, PostgresRefusalsAreSaidBeforeTheScriptRuns) {
  run_postgres(postgres_refusal_cases(), [](std::size_t) { return std::vector<Place>{Place::two_schemas}; });
}

TEST_F(SchemaDiffServers, PostgresRefusalsBelowTheTableAreSaidBeforeTheScriptRuns) {
  run_postgres(postgres_below_table_cases(), [](std::size_t i) {
    return std::vector<Place>{i % 2 == 0 ? Place::two_schemas : Place::two_names};
  });
}

TEST_F(SchemaDiffServers, PostgresObjectsBesideTheTablesAreBuiltInOrder) {
  run_postgres(postgres_object_cases(), [](std::size_t i) {
    if (full()) return std::vector<Place>{Place::two_schemas, Place::same_name, Place::two_names, Place::mixed_case};
    return std::vector<Place>{i % 3 == 0 ? Place::same_name : i % 3 == 1 ? Place::two_schemas : Place::two_names};
  });
}

// What both sides have stays through the script: what hangs on a view
// made again, the names of keys, an index column's statistics target.
const std::vector<DiffCase>& postgres_kept_cases() {
  static const std::string kView =
      "create table {s}.t0 (c0 int, c1 int, c2 int);"
      "create function {s}.f() returns trigger language plpgsql as $$begin return null; end$$;";
  // Roles belong to the whole server: made once, left for the next run.
  static const std::string kViewOwner =
      "do $$begin create role cvsd_view_owner; exception when duplicate_object or unique_violation then null; end$$;";
  static const std::vector<DiffCase> cases = {
      {"view_made_again_keeps_its_trigger_and_grant",
       kView + "create view {s}.v as select c0, c2 from {s}.t0;"
               "create trigger tr instead of insert on {s}.v for each row execute function {s}.f();"
               "comment on trigger tr on {s}.v is 'swallows'; grant select on {s}.v to public;",
       kView + "create view {s}.v as select c0, c1 from {s}.t0;"
               "create trigger tr instead of insert on {s}.v for each row execute function {s}.f();"
               "comment on trigger tr on {s}.v is 'swallows'; grant select on {s}.v to public;",
       "insert into {s}.t0 values (1, 2, 3);",
       {"insert into {s}.v values (1, 2)"},
       false,
       true},
      {"view_made_again_keeps_its_rule_and_takes_the_sources_trigger",
       kView + "create view {s}.v as select c0, c2 from {s}.t0;"
               "create rule r as on delete to {s}.v do instead nothing;"
               "create trigger tr instead of update on {s}.v for each row execute function {s}.f();",
       kView + "create view {s}.v as select c0, c1 from {s}.t0;"
               "create rule r as on delete to {s}.v do instead nothing;"
               "create trigger tr instead of insert on {s}.v for each row execute function {s}.f();",
       "insert into {s}.t0 values (1, 2, 3);",
       {"delete from {s}.v", "insert into {s}.v values (1, 2)", "update {s}.v set c0 = 5"},
       false,
       true},
      // What hangs on a view beside its definition: its columns' grants and
      // defaults, and its owner (the probes ask for it too).
      {"view_made_again_keeps_its_owner_column_grants_and_defaults",
       kView + kViewOwner + "create view {s}.v as select c0, c2 from {s}.t0; grant update (c0) on {s}.v to public;"
               "alter view {s}.v alter column c0 set default 7; alter view {s}.v owner to cvsd_view_owner;"
               "revoke all on {s}.v from cvsd_view_owner; grant select on {s}.v to cvsd_view_owner;"
               "create materialized view {s}.m as select c0 from {s}.t0 where c0 > 0;"
               "grant select on {s}.m to public; grant select (c0) on {s}.m to cvsd_view_owner;"
               "alter materialized view {s}.m owner to cvsd_view_owner;",
       kView + kViewOwner + "create view {s}.v as select c0, c1 from {s}.t0; grant update (c0) on {s}.v to public;"
               "alter view {s}.v alter column c0 set default 7; alter view {s}.v owner to cvsd_view_owner;"
               "revoke all on {s}.v from cvsd_view_owner; grant select on {s}.v to cvsd_view_owner;"
               "create materialized view {s}.m as select c0 from {s}.t0 where c0 > 1;"
               "grant select on {s}.m to public; grant select (c0) on {s}.m to cvsd_view_owner;"
               "alter materialized view {s}.m owner to cvsd_view_owner;",
       "insert into {s}.t0 values (1, 2, 3);",
       {"select 1 / (count(*) / 2)::int from pg_class where relowner = 'cvsd_view_owner'::regrole and oid in "
        "('{s}.v'::regclass, '{s}.m'::regclass)"},
       false,
       true},
      // A view read by another view is left as it is: the one reading it
      // is left too, not made again over the target's.
      {"view_read_by_a_view_left_as_it_is",
       kView + "create view {s}.v as select c0, c2 from {s}.t0; create view {s}.w as select * from {s}.v;",
       kView + "create view {s}.v as select c0, c1 from {s}.t0; create view {s}.w as select * from {s}.v;",
       "",
       {}},
      // A view column's default on one side only, or set otherwise, is set
      // in place where the view stays.
      {"view_column_defaults_set_in_place",
       kView + "create view {s}.v as select c0, c1 from {s}.t0; alter view {s}.v alter column c0 set default 7;"
               "create view {s}.w as select c0, c1 from {s}.t0; alter view {s}.w alter column c1 set default 2;",
       kView + "create view {s}.v as select c0, c1 from {s}.t0; alter view {s}.v alter column c1 set default 5;"
               "create view {s}.w as select c0, c1 from {s}.t0; alter view {s}.w alter column c1 set default 3;",
       "",
       {},
       false,
       true},
      {"primary_key_named_otherwise",
       "create table {s}.t (id int constraint mypk primary key, u int constraint myuq unique);",
       "create table {s}.t (id int constraint otherpk primary key, u int constraint otheruq unique);",
       "insert into {s}.t values (1, 1);",
       {},
       false,
       true},
      {"table_made_with_its_named_keys",
       "create table {s}.t (id int constraint \"pk \"\"x\"\"\" primary key, u int constraint myuq unique,"
       " c int constraint myck check (c > 0));",
       "",
       "",
       {},
       false,
       true},
      // The server's usual name for a new table's key is taken by another
      // relation (a table here, an index of another table there), so the
      // key must be made under its own name, not renamed from that one.
      {"table_made_with_its_key_where_the_usual_key_name_is_taken",
       "create table {s}.t_pkey (id int); create table {s}.t (id int constraint mypk primary key);"
       "create index w_pkey on {s}.t_pkey (id); create table {s}.w (id int constraint wk primary key);"
       "create table {s}.u (id int primary key);",
       "create table {s}.t_pkey (id int); create index w_pkey on {s}.t_pkey (id);",
       "insert into {s}.t_pkey values (1);",
       {"insert into {s}.t values (1)", "insert into {s}.w values (1)", "insert into {s}.u values (1)"},
       false,
       true},
      // The default partition's rows lie outside the new partitions' bounds.
      {"partitions_added_beside_a_default_partition_holding_other_rows",
       kDefaultPartitioned + kNewPartitions,
       kDefaultPartitioned,
       "insert into {s}.pt values (2, 50); insert into {s}.lt values (2, 'z');",
       {},
       false,
       true},
      {"index_column_statistics_target",
       "create table {s}.t (id int primary key, a int, b int); create index te on {s}.t ((a + b));"
       "alter index {s}.te alter column 1 set statistics 500;",
       "create table {s}.t (id int primary key, a int, b int); create index te on {s}.t ((a + b));",
       "insert into {s}.t values (1, 1, 1);",
       {},
       false,
       true},
  };
  return cases;
}

// Retypes PostgreSQL makes by rounding or cutting the values, which it
// never refuses: each column whose rows would change is named.
TEST_F(SchemaDiffServers, PostgresRetypesThatChangeValuesAreNamed) {
  const std::vector<DiffCase> cases = {
      {"retypes_that_round_or_cut_values",
       "create table {s}.t (id int primary key, n numeric(10,1), d date, i int, k numeric(10,1), w numeric(10,1));",
       "create table {s}.t (id int primary key, n numeric(10,2), d timestamp, i float8, k numeric(10,2),"
       " w numeric(10,2));",
       "insert into {s}.t values (1, 1.25, '2020-01-01 10:00', 2.7, 1.5, null);",
       {},
       false,
       true,
       {},
       false,
       {},
       {"column t n value", "column t d value", "column t i value", "!column t k value", "!column t w value"}},
  };
  run_postgres(cases, [](std::size_t) { return std::vector<Place>{Place::two_schemas}; });
}

// Domains of both sides: dc checks its value, dd is dc with a default dc
// refuses, dn is NOT NULL, dnd NOT NULL with a default, dp takes only
// positive numbers, dr has a default its own check refuses.
const std::string kRefusingDomains =
    "create domain {s}.dc as text check (value <> ''); create domain {s}.dd as {s}.dc default '';"
    "create domain {s}.dn as int not null; create domain {s}.dnd as int not null default 5;"
    "create domain {s}.dp as int check (value > 0); create domain {s}.dr as text default '' check "
    "(value <> '');";

// A column added over the target's rows is warned of only where adding it
// can fail: a nullable one without a default gives every row NULL, whatever
// its collation; a collated one whose default its domain refuses is said to
// fail for certain.
TEST_F(SchemaDiffServers, PostgresColumnsAddedOverRowsAreWarnedOnlyWhereAddingCanFail) {
  const std::vector<DiffCase> cases = {
      {"collated_columns_added_nullable_or_with_a_default",
       "create table {s}.t (id int primary key, v text collate \"C\", w varchar(5) collate "
       "\"POSIX\" not null"
       " default 'x');",
       "create table {s}.t (id int primary key);",
       "insert into {s}.t values (1);",
       {},
       false,
       true,
       {},
       false,
       {},
       {"!column t v rows_maybe", "!column t w rows_maybe", "!column t v rows",
        "!column t w rows"}},
      {"collated_domain_column_added_with_a_default_it_refuses",
       "create domain {s}.dt as text check (value <> ''); create table {s}.t (id int primary key, "
       "d {s}.dt collate"
       " \"C\" default '');",
       "create domain {s}.dt as text check (value <> ''); create table {s}.t (id int primary key);",
       "insert into {s}.t values (1);",
       {},
       true,
       false,
       {},
       false,
       {},
       {"column t d rows", "!column t d rows_maybe"}},
      // Domains that refuse what the rows would get: a check its default
      // fails, a default of an inner domain the inner check fails, NOT NULL
      // with no default, an array's default whose element fails, a column
      // default the domain refuses.
      {"domain_columns_added_over_rows_that_their_domain_refuses",
       kRefusingDomains +
           "create table {s}.t (id int primary key, a {s}.dc default '', b {s}.dd, c {s}.dn,"
           " e {s}.dc[] default array[''], f {s}.dp default 0);",
       kRefusingDomains + "create table {s}.t (id int primary key);",
       "insert into {s}.t values (1);",
       {},
       true,
       false,
       {},
       false,
       {},
       {"column t a rows", "column t b rows", "column t c rows", "column t e rows",
        "column t f rows"}},
      // And those whose rows get what the domain takes: its own default
      // under NOT NULL, a default of the column's that its check takes over
      // the domain's that it refuses, an array of a NOT NULL domain (NULL).
      {"domain_columns_added_over_rows_that_their_domain_takes",
       kRefusingDomains +
           "create table {s}.t (id int primary key, a {s}.dnd, b {s}.dr default 'x', c {s}.dn[],"
           " d {s}.dd default 'y', g {s}.dnd not null);",
       kRefusingDomains + "create table {s}.t (id int primary key);",
       "insert into {s}.t values (1);",
       {},
       false,
       true,
       {},
       false,
       {},
       {"!column t a rows", "!column t b rows", "!column t c rows", "!column t d rows",
        "!column t g rows", "!column t a rows_maybe", "!column t b rows_maybe",
        "!column t c rows_maybe", "!column t d rows_maybe", "!column t g rows_maybe"}},
  };
  run_postgres(cases, [](std::size_t) { return std::vector<Place>{Place::two_schemas}; });
}

// Domains and defaults of every kind for a column added over the target's
// rows: a domain's own default that calls something, that its check
// refuses, that is too long for its base type; a column default that calls
// a function, reads the clock or the current user; a domain only the
// source has, which the script makes; a sequence's next values. Judged by
// the server: the script runs, and fails exactly where the compare said it
// fails; "may" only for a value computed for each row that is not drawn
// from a sequence.
struct AddedDomain {
  std::string definition;  // after "create domain {s}.d as "
  char base;               // i(nteger), t(imestamp), s(tring)
  bool per_row = false;    // its default differs from row to row
};

const std::vector<AddedDomain>& added_domains() {
  static const std::vector<AddedDomain> domains = {
      {"timestamptz default now() check (value < '2000-01-01')", 't'},
      {"int default {s}.neg() check (value > 0)", 'i'},
      {"varchar(2) default 'abc'", 's'},
      {"int check (value > 0)", 'i'},
      {"timestamptz check (value < '2000-01-01')", 't'},
      {"int not null", 'i'},
      {"text check (value <> current_user)", 's'},
      {"int check ({s}.ok(value))", 'i'},
      {"int default 5 check (value > 0)", 'i'},
      {"varchar(5) default 'abc'", 's'},
      {"timestamptz default now() check (value > '2000-01-01')", 't'},
      {"{s}.inner_d default {s}.neg()", 'i'},
      {"int not null default {s}.neg()", 'i'},
      {"timestamptz default clock_timestamp() check (value < '2000-01-01')", 't', true},
      {"int check (value < 2)", 'i'},
      {"int default nextval('{s}.q') check (value < 2)", 'i'},
  };
  return domains;
}

const std::map<char, std::vector<std::string>>& added_defaults() {
  static const std::map<char, std::vector<std::string>> defaults = {
      {'i', {"", "0", "3", "7", "{s}.neg()", "nextval('{s}.q')"}},
      {'t', {"", "now()", "'1990-01-01'"}},
      {'s', {"", "current_user", "'abc'", "'x'"}},
  };
  return defaults;
}

// Judged over two rows and over an empty table, where a default computed
// once (not for each row) is computed as the column is added unless the
// domain's constraints make the server go through the rows instead.
TEST_F(SchemaDiffServers, PostgresColumnsAddedOverRowsFailExactlyWhereWarned) {
  const std::optional<AddedPair> sides = added_pair("ad");
  if (!sides) return;
  std::size_t n = 0;
  for (const AddedDomain& domain : added_domains()) {
    for (const std::string& given : added_defaults().at(domain.base)) {
      // CI: each domain and default once, where and how taken in turn.
      const std::size_t pair = n++;
      for (const bool target_has_it : {true, false}) {
        for (const bool not_null : {false, true}) {
          if (!full() && (target_has_it != (pair % 2 == 0) || not_null != ((pair / 2) % 2 == 1)))
            continue;
          for (const bool over_rows : {true, false}) {
            // CI: an empty table only where the column may hold NULL.
            if (!full() && !over_rows && not_null) continue;
            const std::string column =
                fmt::format("c {{s}}.d{}{}", given.empty() ? "" : " default " + given,
                            not_null ? " not null" : "");
            SCOPED_TRACE(fmt::format("domain {}, column {}, {}, {}", domain.definition, column,
                                     target_has_it ? "both sides have it" : "the source only",
                                     over_rows ? "over rows" : "over an empty table"));
            const json::Value reply =
                added_column_diff(*sides, domain.definition, target_has_it, column, over_rows);
            ASSERT_TRUE(reply.find("sql") != nullptr) << json::to_json(reply);
            const std::string script = reply.find("sql")->as_string();
            std::optional<NamedWarning> warned;
            for (const NamedWarning& w : named_warnings(reply, nullptr)) {
              if (w.kind == "column" && w.table == "t" && w.name == "c" &&
                  (w.property == "rows" || w.property == "rows_maybe")) {
                warned = w;
              }
            }
            const std::string errors = run_script(sides->target, script);
            if (!errors.empty()) run_script(sides->target, "ROLLBACK");
            const std::string told = warned ? warned->property + ": " + warned->text : "nothing";
            if (!warned) {
              EXPECT_EQ(errors, "") << "adding the column fails, unwarned\n" << script;
            } else if (warned->property == "rows_maybe") {
              EXPECT_TRUE(domain.per_row && over_rows) << "hedged where the server knows\n"
                                                       << told << "\n"
                                                       << errors << script;
            } else {
              EXPECT_NE(errors, "") << "warned, yet adding the column runs\n"
                                    << told << "\n"
                                    << script;
              // The warning says what the server says of the value.
              const auto error = json::parse(errors.substr(0, errors.find('\n')));
              const json::Value* message = error ? error->find("message") : nullptr;
              if (message != nullptr && message->is_string() && !not_null) {
                EXPECT_NE(warned->text.find(message->as_string()), std::string::npos)
                    << told << "\n"
                    << errors;
              }
            }
          }
        }
      }
    }
  }
}

// The warning names the value the rows would get: the column's own
// default, or the domain's, as the server computes it; through a read-only
// connection too, where the value is cast (which cuts a text too long).
TEST_F(SchemaDiffServers, PostgresColumnsAddedOverRowsNameTheValueTheRowsGet) {
  struct Case {
    std::string domain;
    std::string column;
    std::string named;
    bool cast_refuses = true;
  };
  const std::vector<Case> cases = {
      {"int check (value > 0)", "c {s}.d default {s}.neg()", "(-1: value for domain "},
      {"int check ({s}.ok(value))", "c {s}.d default 3", "(3: value for domain "},
      {"text check (value <> current_user)", "c {s}.d default current_user",
       "('postgres': value for domain "},
      {"varchar(2) default 'abc'", "c {s}.d", "('abc': value too long", false},
      {"int default {s}.neg() check (value > 0)", "c {s}.d", "(-1: value for domain "},
      {"int not null", "c {s}.d", "(NULL: domain "},
  };
  for (const bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "through a read-only connection"
                           : "through a connection that may write");
    const std::optional<AddedPair> sides = added_pair(read_only ? "avr" : "av", read_only);
    if (!sides) return;
    for (const Case& c : cases) {
      if (read_only && !c.cast_refuses) continue;
      SCOPED_TRACE(c.domain + ", " + c.column);
      const json::Value reply = added_column_diff(*sides, c.domain, true, c.column);
      ASSERT_TRUE(reply.find("warnings") != nullptr) << json::to_json(reply);
      const std::string warned = texts(*reply.find("warnings"));
      EXPECT_NE(warned.find(c.named), std::string::npos) << warned;
      EXPECT_EQ(warned.find("may refuse"), std::string::npos) << warned;
    }
  }
}

TEST_F(SchemaDiffServers, PostgresWhatBothSidesHaveIsKept) {
  run_postgres(postgres_kept_cases(), [](std::size_t) {
    return std::vector<Place>{Place::two_schemas, Place::two_names};
  });
}

// A side that is not there, or that the connection's user cannot see,
// is an error naming it: never a compare that finds nothing, nor a script
// built into a database or schema that is missing.
struct MissingSide {
  std::string name;
  std::string source;  // the database (MariaDB) or schema (PostgreSQL)
  std::string target;
  bool blind = false;  // compared through a user who may see nothing
  std::string named;   // what the error must name
};

// Columns of an extension's type, where the target's database lacks the
// extension: left out of the script (or as the target has them) and named.
TEST_F(SchemaDiffServers, PostgresColumnsOfExtensionsTheTargetLacksAreNamed) {
  const std::vector<DiffCase> cases = {
      {"columns_of_an_extension_type",
       // The extension is the database's: one place's goes before the next.
       "drop extension if exists seg cascade; create extension seg schema {s};"
       "create table {s}.t (id int primary key, s {s}.seg, r {s}.seg[]);"
       "create table {s}.u (id int primary key, s {s}.seg); create table {s}.w (id int primary key, s {s}.seg);",
       "create table {s}.t (id int primary key); create table {s}.w (id int primary key, s text);",
       "insert into {s}.t values (1); insert into {s}.w values (1, 'x');",
       {"insert into {s}.u (id) values (1)"}},
      // What stands on such a column is left out with it, and named: an
      // index, an expression or partial index, a key, a check, a unique.
      {"indexes_and_constraints_over_columns_of_an_extension_type",
       "drop extension if exists seg cascade; create extension seg schema {s};"
       "create table {s}.u (id int primary key, s {s}.seg, v int, constraint uv unique (v, s),"
       " constraint us_ok check (s is not null), constraint uw_ok check (v > 0));"
       "create index ui on {s}.u (s); create index ue on {s}.u ((id + 1)) where s is not null;"
       "create index uk on {s}.u (v); create table {s}.p (s {s}.seg constraint pk primary key, id int);"
       "create table {s}.t (id int primary key, s {s}.seg); create index ts on {s}.t (s);",
       "create table {s}.t (id int primary key);",
       "insert into {s}.t values (1);",
       {"insert into {s}.u (id, v) values (1, 1)", "insert into {s}.u (id, v) values (2, 0)",
        "insert into {s}.p (id) values (1)"}},
  };
  // Across databases only: within one, the extension is the target's too.
  run_postgres(cases, [](std::size_t) { return std::vector<Place>{Place::same_name, Place::two_names}; });
}

// A comment's text is the user's, copied as it is even where it names the
// source's schema, and then compares equal: the next compare is empty. (The
// dump judge reads each side's own schema name out of all text, so this
// pair is judged by the compare alone.)
TEST_F(SchemaDiffServers, PostgresCommentsNamingTheSourceSchemaCompareAsWritten) {
  std::optional<ConnectionDraft> draft = testing::test_postgres_draft("PG");
  if (!draft) {
    CV_SKIP_OR_FAIL("no PostgreSQL test server (CV_PG_PORT unset)");
  }
  const Engine local = local_postgres(*draft);
  const std::string& admin = local.client;
  const std::string s = fmt::format("cvsd_{}_csrc", ::getpid());
  const std::string t = fmt::format("cvsd_{}_cdst", ::getpid());
  // Each on a kind of object the comments are read for.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"table", "comment on table {s}.t is 'see {s}.t';"},
      {"column", "comment on column {s}.t.v is 'copied from {s}.t.v';"},
      {"index", "comment on index {s}.t_v is 'kept like {s}.t_v';"},
      {"constraint", "comment on constraint t_v_check on {s}.t is 'as in {s}.t';"},
  };
  for (const auto& [name, comment] : cases) {
    SCOPED_TRACE(name);
    const std::string table = "create table {s}.t (id int primary key, v int check (v > 0));"
                              "create index t_v on {s}.t (v);";
    setup(admin, fmt::format("drop schema if exists {0} cascade; drop schema if exists {1} cascade;"
                             "create schema {0}; create schema {1};", s, t) +
                     with_side(table + with_side(comment, s), s) + with_side(table, t));
    cleanup_.push_back({admin, fmt::format("drop schema if exists {} cascade; drop schema if exists {} cascade;", s, t)});
    const json::Value first = diff(local, "postgres", s, local, "postgres", t);
    const std::string script = first.find("sql")->as_string();
    ASSERT_NE(script, "") << texts(*first.find("items"));
    ASSERT_EQ(run_script(local, script), "") << script;
    const json::Value second = diff(local, "postgres", s, local, "postgres", t);
    EXPECT_EQ(texts(*second.find("items")) + texts(*second.find("warnings")), "") << script;
  }
}

// PostgreSQL's catalogue shows a schema's objects to every role that may
// use the schema, whatever it may do with them: a role holding no privilege
// on the tables, sequences or functions (and none of the owner's) reads
// either side as the owner does, so the script is the owner's.
TEST_F(SchemaDiffServers, PostgresARoleWithoutPrivilegesOnTheObjectsReadsTheSchemaWhole) {
  std::optional<ConnectionDraft> draft = testing::test_postgres_draft("PG");
  if (!draft) {
    CV_SKIP_OR_FAIL("no PostgreSQL test server (CV_PG_PORT unset)");
  }
  const std::string admin = pg_client("psql", "postgres") + " -q -v ON_ERROR_STOP=1";
  const std::string s = fmt::format("cvsd_{}_usrc", ::getpid());
  const std::string t = fmt::format("cvsd_{}_utgt", ::getpid());
  const std::string user = fmt::format("cvsd_{}_usage", ::getpid());
  const std::string objects =
      "create sequence {s}.sq; create table {s}.t (id int primary key, v int default nextval('{s}.sq'), "
      "w text collate \"C\"); create table {s}.b (id int primary key, v int check (v > 0)); "
      "create index bi on {s}.b (v); create function {s}.f() returns trigger language plpgsql as "
      "$$ begin new.v := 42; return new; end $$; create trigger tr before insert on {s}.t for each row execute "
      "function {s}.f(); create view {s}.vw as select id from {s}.t; create function {s}.g(x int) returns int "
      "language sql as 'select x + 1'; create type {s}.en as enum ('a', 'b'); create table {s}.e (x {s}.en); "
      "comment on table {s}.t is 'hi'; create policy p on {s}.b using (v > 0); "
      "alter table {s}.b enable row level security; revoke all on function {s}.g(int) from public;";
  // The target lacks or differs in one object of each kind.
  const std::string changes =
      "drop trigger tr on {s}.t; create or replace function {s}.g(x int) returns int language sql as "
      "'select x + 2'; alter table {s}.b add column z int; drop index {s}.bi; alter table {s}.b drop constraint "
      "b_v_check; drop policy p on {s}.b; drop view {s}.vw; comment on table {s}.t is 'ho'; drop table {s}.e;";
  setup(admin, fmt::format("drop schema if exists {0} cascade; drop schema if exists {1} cascade;"
                           "drop role if exists {2}; create role {2} login; create schema {0}; create schema {1};"
                           "grant usage on schema {0}, {1} to {2};",
                           s, t, user) +
                   with_side(objects, s) + with_side(objects + changes, t));
  cleanup_.push_back({admin, fmt::format("drop schema if exists {} cascade; drop schema if exists {} cascade;"
                                         "drop role if exists {};", s, t, user)});
  Engine owner{admin, save(*draft, std::nullopt), ""};
  ConnectionDraft as_user = *draft;
  as_user.name = "PG usage";
  as_user.config.username = user;
  Engine limited{admin, save(as_user, std::nullopt), ""};
  const json::Value whole = diff(owner, "postgres", s, owner, "postgres", t);
  const std::string script = whole.find("sql")->as_string();
  for (const char* made : {"CREATE TRIGGER", "CREATE INDEX", "CREATE POLICY", "CREATE VIEW", "DROP COLUMN"}) {
    EXPECT_NE(script.find(made), std::string::npos) << made << "\n" << script;
  }
  for (const bool of_source : {true, false}) {
    SCOPED_TRACE(of_source ? "the source read by the role" : "the target read by the role");
    const json::Value read = of_source ? diff(limited, "postgres", s, owner, "postgres", t)
                                       : diff(owner, "postgres", s, limited, "postgres", t);
    EXPECT_EQ(texts(*read.find("items")), texts(*whole.find("items")));
    EXPECT_EQ(read.find("sql")->as_string(), script);
  }
}

TEST_F(SchemaDiffServers, PostgresMissingOrHiddenSchemasAreErrors) {
  std::optional<ConnectionDraft> draft = testing::test_postgres_draft("PG");
  if (!draft) {
    CV_SKIP_OR_FAIL("no PostgreSQL test server (CV_PG_PORT unset)");
  }
  const std::string admin = pg_client("psql", "postgres") + " -q -v ON_ERROR_STOP=1";
  const std::string kept = fmt::format("cvsd_{}_kept", ::getpid());
  const std::string hidden = fmt::format("cvsd_{}_hidden", ::getpid());
  const std::string blind = fmt::format("cvsd_{}_blind", ::getpid());
  setup(admin, fmt::format("drop schema if exists {0} cascade; drop schema if exists {1} cascade;"
                           "drop role if exists {2}; create role {2} login;"
                           "create schema {0}; create table {0}.t (id int primary key); grant usage on schema {0} to public;"
                           "create schema {1}; create table {1}.t (id int primary key); revoke all on schema {1} from public;",
                           kept, hidden, blind));
  cleanup_.push_back({admin, fmt::format("drop schema if exists {} cascade; drop schema if exists {} cascade;"
                                         "drop role if exists {};", kept, hidden, blind)});
  Engine owner{admin, save(*draft, std::nullopt), ""};
  ConnectionDraft as_blind = *draft;
  as_blind.name = "PG blind";
  as_blind.config.username = blind;
  Engine stranger{admin, save(as_blind, std::nullopt), ""};
  const std::string missing = fmt::format("cvsd_{}_nosuch", ::getpid());
  const std::vector<MissingSide> cases = {
      {"source_schema_missing", missing, kept, false, missing},
      {"target_schema_missing", kept, missing, false, missing},
      {"neither_schema_there", missing, missing + "2", false, missing},
      {"source_schema_the_user_may_not_use", hidden, kept, true, hidden},
      {"target_schema_the_user_may_not_use", kept, hidden, true, hidden},
  };
  for (const MissingSide& c : cases) {
    SCOPED_TRACE(c.name);
    const Engine& e = c.blind ? stranger : owner;
    const CommandOutcome got = db.commands.call(
        "schema_diff", fmt::format(R"({{"source":{{"connection_id":"{0}","database":"postgres","schema":"{1}"}},)"
                                   R"("target":{{"connection_id":"{0}","database":"postgres","schema":"{2}"}}}})",
                                   e.connection, c.source, c.target));
    EXPECT_FALSE(got.ok) << got.json;
    EXPECT_NE(got.json.find(c.named), std::string::npos) << got.json;
  }
}

// Views the same in two databases, written as a user writes them (names
// left to the database in use, spaces and case of their own), compare
// equal whichever database the session reads them from.
TEST_F(SchemaDiffServers, MariaDbTheSameViewInTwoDatabasesIsNoDifference) {
  if (env_text("CV_MARIADB_HOST").empty() || env_text("CV_MARIADB_PORT").empty()) {
    CV_SKIP_OR_FAIL("no MariaDB test server");
  }
  const std::string source = fmt::format("cvsd_{}_vsrc", ::getpid());
  const std::string target = fmt::format("cvsd_{}_vdst", ::getpid());
  const std::string views =
      "create table t (id int primary key, v int); create table u (id int primary key, w int);"
      "create view v1 as select id,v from t;"
      "create view v2 as SELECT t.id, u.w FROM t JOIN u ON u.id = t.id WHERE t.v > 1;"
      "create view v3 as select * from v1 where id in (select id from u);";
  maria_databases({{source, views}, {target, views}});
  // A connection whose own database is one of the two: the server then
  // writes the names of that database's views unqualified.
  const std::string connection =
      maria_connection(env_text("CV_MARIADB_USER"), env_text("CV_MARIADB_PASSWORD"), source);
  for (const auto& [from, to] : {std::pair{source, target}, std::pair{target, source}}) {
    const json::Value reply = maria_diff(connection, from, to);
    ASSERT_TRUE(reply.find("items") != nullptr) << json::to_json(reply);
    EXPECT_EQ(texts(*reply.find("items")), "") << from << " → " << to << "\n" << json::to_json(reply);
  }
}

// Objects written from their database, their names bare (a trigger, a
// view calling the database's own function), are made in the target's and
// read as the source's whatever database the script's session stands in (a
// third one holding tables of those names, the source's, or none), through
// the program and through the engine's client; a session that had a
// database of its own is left in it.
TEST_F(SchemaDiffServers, MariaDbObjectsWrittenBareAreMadeInTheTargetsDatabase) {
  if (env_text("CV_MARIADB_HOST").empty() || env_text("CV_MARIADB_PORT").empty()) {
    CV_SKIP_OR_FAIL("no MariaDB test server");
  }
  const std::string source = fmt::format("cvsd_{}_tsrc", ::getpid());
  const std::string third = fmt::format("cvsd_{}_tthird", ::getpid());
  const std::string tables = "create table q (id int primary key, v int); create table log (id int primary key);";
  maria_databases({{source, tables + "create table r (id int primary key, w int, x int) engine = MyISAM;"
                                     "create trigger qt before insert on q for each row set new.v = 42;"
                                     "create trigger `q t2` after update on `q` for each row set @cv_seen = 1;"
                                     "create function f(x int) returns int return (select count(*) from q) + x;"
                                     "create view vw2 as select f(1) as c, (select count(*) from log) as n;"
                                     "create view vw3 as select f(2) as c;"
                                     "create procedure p() select count(*) from q;"
                                     "create event ev on schedule every 1 hour disable do delete from log;\n"
                                     "delimiter //\ncreate trigger qd before delete on q for each row begin "
                                     "set @cv_gone = old.id; set @cv_seen = 2; end//\ndelimiter ;\n"},
                   {third, tables}});
  struct Way {
    std::string name;
    bool program;          // run as the editor runs it, else through the engine's client
    std::string database;  // the session's own, or none
  };
  const std::vector<Way> ways = {{"the program in a third database", true, third},
                                 {"the program in the source's database", true, source},
                                 {"the program in no database", true, ""},
                                 {"the client in a third database", false, third},
                                 {"the client in the source's database", false, source},
                                 {"the client in no database", false, ""}};
  for (std::size_t i = 0; i < ways.size(); ++i) {
    const Way& way = ways[i];
    SCOPED_TRACE(way.name);
    const std::string target = fmt::format("cvsd_{}_tdst{}", ::getpid(), i);
    // Its vw3 is replaced in place, vw2 made.
    maria_databases({{target, tables + "create table r (id int primary key, w int) engine = MyISAM;"
                                       "create view vw3 as select 0 as c;"}});
    const std::string connection =
        maria_connection(env_text("CV_MARIADB_USER"), env_text("CV_MARIADB_PASSWORD"), way.database);
    const json::Value reply = maria_diff(connection, source, target);
    ASSERT_TRUE(reply.find("sql") != nullptr) << json::to_json(reply);
    const std::string script = reply.find("sql")->as_string();
    if (way.program) {
      const Engine e{maria_client(), connection, db.open(connection)};
      ASSERT_EQ(run_script(e, script), "") << script;
      if (!way.database.empty()) EXPECT_EQ(db.scalar(e.session, "select database()"), way.database) << script;
    } else {
      // As a user saves it and feeds it to the client, a statement after it.
      const Shell ran = shell(maria_client() + (way.database.empty() ? "" : " -D " + way.database),
                              script + "\nselect database();\n", dir());
      ASSERT_EQ(ran.rc, 0) << ran.output << "\n" << script;
      if (!way.database.empty()) EXPECT_TRUE(ran.output.ends_with(way.database + "\n")) << ran.output << "\n" << script;
    }
    const Shell made = shell(maria_client(), fmt::format("select event_object_schema, trigger_name from "
                                                         "information_schema.triggers where event_object_schema in "
                                                         "('{0}', '{1}') union all select table_schema, table_name "
                                                         "from information_schema.views where table_schema in "
                                                         "('{0}', '{1}') order by 1, 2;",
                                                         target, third),
                             dir());
    ASSERT_EQ(made.rc, 0) << made.output;
    EXPECT_EQ(made.output, fmt::format("{0}\tq t2\n{0}\tqd\n{0}\tqt\n{0}\tvw2\n{0}\tvw3\n", target)) << script;
    const std::string wanted = maria_description(shared_maria(), source);
    const std::string got = maria_description(shared_maria(), target);
    EXPECT_TRUE(same_description(wanted, got, true)) << script << "\n--- source dump\n" << wanted
                                                     << "--- target dump\n" << got;
    EXPECT_EQ(texts(*maria_diff(connection, source, target).find("items")), "") << script;
  }
}

// A routine made again is made by the target's definer, which a user
// without the right to name another definer cannot do: the script then
// stops before the target's routine goes, and it stays as it was.
TEST_F(SchemaDiffServers, MariaDbARoutineTheUserCannotMakeAgainStays) {
  if (env_text("CV_MARIADB_HOST").empty() || env_text("CV_MARIADB_PORT").empty()) {
    CV_SKIP_OR_FAIL("no MariaDB test server");
  }
  const std::string client = maria_client();
  const std::string source = fmt::format("cvsd_{}_rsrc", ::getpid());
  const std::string target = fmt::format("cvsd_{}_rdst", ::getpid());
  const std::string user = fmt::format("cvsd_{}_plain", ::getpid());
  setup(client, fmt::format("drop database if exists {0}; create database {0}; create procedure {0}.p() select 2;"
                            "drop database if exists {1}; create database {1}; create procedure {1}.p() select 1;"
                            "create procedure {1}.q() select 1;"
                            "drop user if exists '{2}'@'%'; create user '{2}'@'%' identified by 'cvsd-plain';"
                            "grant all on {0}.* to '{2}'@'%'; grant all on {1}.* to '{2}'@'%';"
                            "grant select on mysql.proc to '{2}'@'%';",
                            source, target, user));
  cleanup_.push_back({client, fmt::format("drop database if exists {}; drop database if exists {};"
                                          "drop user if exists '{}'@'%';", source, target, user)});
  const std::string definers = fmt::format(
      "select routine_name, definer from information_schema.routines where routine_schema = '{}' order by 1;", target);
  const Shell before = shell(client, definers, dir());
  ASSERT_EQ(before.rc, 0) << before.output;
  const json::Value reply = maria_diff(maria_connection(user, std::string("cvsd-plain")), source, target);
  ASSERT_TRUE(reply.find("sql") != nullptr) << json::to_json(reply);
  const std::string script = reply.find("sql")->as_string();
  ASSERT_NE(script.find("DROP PROCEDURE"), std::string::npos) << script;
  const Shell ran = shell(fmt::format("MYSQL_PWD='cvsd-plain' mariadb --no-defaults -h '{}' -P '{}' -u '{}' -D '{}'",
                                      env_text("CV_MARIADB_HOST"), env_text("CV_MARIADB_PORT"), user, target),
                          script, dir());
  EXPECT_NE(ran.rc, 0) << "the script made the routine by another definer\n" << script;
  const Shell after = shell(client, definers, dir());
  ASSERT_EQ(after.rc, 0) << after.output;
  EXPECT_EQ(after.output, before.output) << ran.output << "\n" << script;
}

// What the script checks before it retypes a column to a day or a time,
// judged value by value against the server's own ALTER of a scratch table
// holding that value: the check refuses exactly what the ALTER refuses.
TEST_F(SchemaDiffServers, MariaDbDayAndTimeRetypesAreCheckedAsTheServerConverts) {
  if (env_text("CV_MARIADB_HOST").empty() || env_text("CV_MARIADB_PORT").empty()) {
    CV_SKIP_OR_FAIL("no MariaDB test server");
  }
  struct Retype {
    std::string from;  // as the server writes the column's type
    std::string to;
    std::vector<std::string> values;  // literals
  };
  const std::vector<Retype> retypes = {
      {"varchar(40)", "date",
       {"'2020-01-01'", "'2020-1-1'", "'2020-01-01x'", "'2020-01-01 x'", "'2020-13-01'", "'2020-02-30'", "''",
        "'yesterday'", "'2020-01-01 10:00:00'", "'2020-01-01 25:00:00'", "'20200101'", "'200101'", "'2020/01/01'",
        "' 2020-01-01'", "'2020-01-01 '", "'0000-00-00'", "'2020-00-10'", "'20-01-01'", "'2020-01-01T10:00:00'",
        "'1'", "'000'", "'20200101103000.5'", "'20200101.5'"}},
      {"varchar(40)", "datetime",
       {"'2020-01-01'", "'2020-01-01x'", "'2020-01-01 10:00:00'", "'2020-01-01 10:61:00'", "'2020-01-01 10:00'",
        "'2020-01-01T10:00:00'", "'20200101100000'", "'2020-01-01 10:00:00.123456'", "'2020-01-01 10:00:00 x'",
        "'2020-01-01 10:00:00x'", "'20200101100000.5'", "'200101100000.25'", "'20200101100000.'", "'20200101.5'",
        "'2020010110.5'", "'20200101100000.5x'"}},
      {"varchar(40)", "timestamp NULL",
       {"'2020-01-01'", "'1960-01-01'", "'2020-02-30'", "'yesterday'", "'2038-01-19 03:14:08'", "'2040-01-01'", "'1'",
        "'000'", "'0000-00-00 00:00:00'", "'2020-01-01 10:00:00'", "'{\"k\": 1}'",
        // Digits alone that reach the seconds may carry a fraction; others may not.
        "'20200101103000.5'", "'200101103000.25'", "'20200101103000.'", "'20200101103000.1234567'",
        "' 20200101103000.5 '", "'20200101.5'", "'200101.5'", "'202001011030.5'", "'20200101103000.5x'",
        "'2020-01-01 10:00:00+01:00'", "'0101103000.5'"}},
      {"text", "time",
       {"'10:00:00'", "'10:61:00'", "'x'", "'c d'", "'10:00'", "'10'", "'100000'", "'-10:00:00'", "'838:59:59'",
        "'839:00:00'", "'1 10:00:00'", "'10:00:00.5'", "'2020-01-01 10:00:00'", "'10:00:00x'", "''"}},
      {"int(11)", "date", {"20200101", "20201340", "0", "300", "200101", "1", "99991231"}},
      {"bigint(20)", "datetime", {"20200101", "20201340", "0", "300", "20200101100000", "20200101106100"}},
      {"int(11)", "timestamp NULL", {"20200101", "19600101", "20201340", "20400101"}},
      {"int(11)", "time", {"100000", "106100", "0", "1261", "8385959", "8390000", "-100000"}},
  };
  const std::string client = maria_client();
  const std::string database = fmt::format("cvsd_{}_fit", ::getpid());
  setup(client, fmt::format("drop database if exists {0}; create database {0};\ndelimiter //\n"
                            "create procedure {0}.try_alter(in statement text) begin"
                            " declare continue handler for sqlexception set @cv_ok = 0;"
                            " set @cv_ok = 1; execute immediate statement; end//\ndelimiter ;\n",
                            database));
  cleanup_.push_back({client, fmt::format("drop database if exists {};", database)});
  const std::string table = fmt::format("`{}`.`s`", database);
  for (const Retype& r : retypes) {
    const auto text = [](const std::string& type) {
      return fmt::format("CREATE TABLE `s` (\n  `x` {} DEFAULT NULL\n) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4\n", type);
    };
    const auto source = parse_mysql_create_table(text(r.to));
    const auto target = parse_mysql_create_table(text(r.from));
    ASSERT_TRUE(source && target);
    const std::vector<DiffRowCheck> checks = mysql_row_checks("s", *source, *target, table, database);
    const auto fits = std::find_if(checks.begin(), checks.end(), [](const DiffRowCheck& c) {
      return c.need == DiffRowCheck::Need::fits && c.foreseen;
    });
    ASSERT_NE(fits, checks.end()) << r.from << " -> " << r.to << ": no check first";
    std::string sql;
    for (const std::string& value : r.values) {
      sql += fmt::format("drop table if exists {0}; create table {0} (x {1}); insert into {0} values ({2});"
                         "select not exists (select 1 from {0} where not ({3}));"
                         "call `{4}`.try_alter('alter table {0} modify x {5}'); select @cv_ok;\n",
                         table, r.from, value, fits->expression, database, r.to);
    }
    const Shell ran = shell(client, sql, dir());
    ASSERT_EQ(ran.rc, 0) << ran.output << "\n" << sql;
    std::istringstream lines(ran.output);
    for (const std::string& value : r.values) {
      std::string passes;
      std::string altered;
      ASSERT_TRUE(std::getline(lines, passes) && std::getline(lines, altered)) << ran.output;
      EXPECT_EQ(passes, altered) << r.from << " " << value << " -> " << r.to << ": the check "
                                 << (passes == "1" ? "lets through" : "refuses") << " what the ALTER "
                                 << (altered == "1" ? "takes" : "refuses") << "\n" << fits->expression;
    }
  }
}

// Retypes MariaDB makes by rounding or cutting the target's values, never
// refusing them, are named by column and property before the script runs;
// those the script refuses stop it before it changes anything.
TEST_F(SchemaDiffServers, MariaDbRetypesThatRoundOrCutValuesAreNamed) {
  const std::vector<DiffCase> cases = {
      {"double_to_float_rounds",
       "create table {s}.t (id int primary key, a float, b float);",
       "create table {s}.t (id int primary key, a double, b double);",
       "insert into {s}.t values (1, 1.123456789012, 0.5);",
       {},
       false,
       true,
       {},
       false,
       {},
       {"column t a value", "!column t b value"}},
      // The partitioning's column retyped (and the key changed) in the
      // same script: its rows are read as their new values.
      {"range_over_a_retyped_column_and_a_new_key",
       "create table {s}.t (id int, k bigint not null, primary key (id, k)) partition by range (k)"
       " (partition r1 values less than (10));",
       "create table {s}.t (id int primary key, k int);",
       "insert into {s}.t values (1, 5), (3, 50);",
       {},
       true,
       false,
       {},
       true},
      {"list_columns_over_a_column_retyped_to_text",
       "create table {s}.t (id int, k varchar(5) not null, primary key (id, k)) partition by list columns (k)"
       " (partition p1 values in ('a', 'b'));",
       "create table {s}.t (id int primary key, k int);",
       "insert into {s}.t values (1, 5);",
       {},
       true,
       false,
       {},
       true},
      {"datetime_to_date_cuts_the_time",
       "create table {s}.t (id int primary key, a date);",
       "create table {s}.t (id int primary key, a datetime);",
       "insert into {s}.t values (1, '2020-01-01 13:45:00');",
       {},
       true,
       false,
       {},
       true},
      // MariaDB keeps the time of day and drops the day, in every sql_mode.
      {"datetime_to_time_cuts_the_day",
       "create table {s}.t (id int primary key, a time);",
       "create table {s}.t (id int primary key, a datetime);",
       "insert into {s}.t values (1, '2024-05-05 10:00:00');",
       {},
       true,
       false,
       {},
       true},
      {"date_to_time_cuts_the_day",
       "create table {s}.t (id int primary key, a time(3));",
       "create table {s}.t (id int primary key, a date);",
       "insert into {s}.t values (1, '2024-05-05');",
       {},
       true,
       false,
       {},
       true},
      // Fewer digits of a second cut the rest off, in every sql_mode.
      {"datetime_6_to_datetime_cuts_the_fraction",
       "create table {s}.t (id int primary key, a datetime);",
       "create table {s}.t (id int primary key, a datetime(6));",
       "insert into {s}.t values (1, '2020-01-01 10:00:00.999999');",
       {},
       true,
       false,
       {},
       true},
      {"time_3_to_time_cuts_the_fraction",
       "create table {s}.t (id int primary key, a time);",
       "create table {s}.t (id int primary key, a time(3));",
       "insert into {s}.t values (1, '10:00:00.750');",
       {},
       true,
       false,
       {},
       true},
      {"timestamp_6_to_timestamp_2_cuts_the_fraction",
       "create table {s}.t (id int primary key, a timestamp(2) null);",
       "create table {s}.t (id int primary key, a timestamp(6) null);",
       "insert into {s}.t values (1, '2020-01-01 10:00:00.123456');",
       {},
       true,
       false,
       {},
       true},
      // Fractions the fewer digits still hold are kept: the script runs.
      {"datetime_6_to_datetime_2_over_fractions_it_holds",
       "create table {s}.t (id int primary key, a datetime(2));",
       "create table {s}.t (id int primary key, a datetime(6));",
       "insert into {s}.t values (1, '2020-01-01 10:00:00.120000'), (2, null);",
       {},
       false,
       true},
  };
  run_mariadb(cases, [](std::size_t) { return std::vector<Place>{Place::two_schemas}; });
}

TEST_F(SchemaDiffServers, MariaDbMissingOrHiddenDatabasesAreErrors) {
  if (env_text("CV_MARIADB_HOST").empty() || env_text("CV_MARIADB_PORT").empty()) {
    CV_SKIP_OR_FAIL("no MariaDB test server");
  }
  const std::string client = maria_client();
  const std::string kept = fmt::format("cvsd_{}_kept", ::getpid());
  const std::string open = fmt::format("cvsd_{}_open", ::getpid());
  const std::string blind = fmt::format("cvsd_{}_blind", ::getpid());
  const std::string unread = fmt::format("cvsd_{}_unread", ::getpid());
  // The user sees one database and not the other.
  setup(client, fmt::format("drop database if exists {0}; create database {0};"
                            "create table {0}.t (id int primary key);"
                            "create trigger {0}.tr before insert on {0}.t for each row set new.id = new.id + 1;"
                            "drop database if exists {1}; create database {1};"
                            "drop user if exists '{2}'@'%'; create user '{2}'@'%' identified by 'cvsd-blind';"
                            "grant all on {1}.* to '{2}'@'%';"
                            "create table {1}.keep (id int primary key);"
                            // It sees a third one's tables but may not
                            // read their columns or rows.
                            "drop database if exists {3}; create database {3};"
                            "create table {3}.keep (id int primary key); create table {3}.gone (id int);"
                            "insert into {3}.gone values (1);"
                            "grant create, drop, alter, index, create view, show view on {3}.* to '{2}'@'%';",
                            kept, open, blind, unread));
  cleanup_.push_back({client, fmt::format("drop database if exists {}; drop database if exists {};"
                                          "drop database if exists {}; drop user if exists '{}'@'%';",
                                          kept, open, unread, blind)});
  const std::string owner = maria_connection(env_text("CV_MARIADB_USER"), env_text("CV_MARIADB_PASSWORD"));
  const std::string stranger = maria_connection(blind, "cvsd-blind");
  const std::string missing = fmt::format("cvsd_{}_nosuch", ::getpid());
  const std::vector<MissingSide> cases = {
      {"source_database_missing", missing, kept, false, missing},
      {"target_database_missing", kept, missing, false, missing},
      {"neither_database_there", missing, missing + "2", false, missing},
      {"source_database_the_user_cannot_see", kept, open, true, kept},
      {"target_database_the_user_cannot_see", open, kept, true, kept},
      // Its tables would read as none: an empty side, whose script would
      // make keep again and leave gone unnamed.
      {"target_tables_the_user_may_not_select", open, unread, true, "SELECT privilege on gone, keep"},
      {"source_tables_the_user_may_not_select", unread, open, true, "SELECT privilege on gone, keep"},
  };
  for (const MissingSide& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandOutcome got = db.commands.call(
        "schema_diff", fmt::format(R"({{"source":{{"connection_id":"{0}","database":"{1}","schema":null}},)"
                                   R"("target":{{"connection_id":"{0}","database":"{2}","schema":null}}}})",
                                   c.blind ? stranger : owner, c.source, c.target));
    EXPECT_FALSE(got.ok) << got.json;
    EXPECT_NE(got.json.find(c.named), std::string::npos) << got.json;
  }
  // A schema naming another database than the side's would qualify the
  // script by neither: refused, naming the side.
  const CommandOutcome named = db.commands.call(
      "schema_diff", fmt::format(R"({{"source":{{"connection_id":"{0}","database":"{1}","schema":"{2}"}},)"
                                 R"("target":{{"connection_id":"{0}","database":"{2}","schema":"{2}"}}}})",
                                 owner, kept, open));
  EXPECT_FALSE(named.ok) << named.json;
  EXPECT_NE(named.json.find("no schemas"), std::string::npos) << named.json;
}

// A user sees only what it holds a privilege on, with its current role:
// what it cannot see is never read as missing. The two databases hold the
// same objects of every kind, and only t differs (the source's has w): the
// script adds w and drops or makes nothing, whichever side the limited user
// reads, and each kind it may not see all of is warned, naming the side.
TEST_F(SchemaDiffServers, MariaDbWhatTheUserCannotSeeIsNeverReadAsMissing) {
  if (env_text("CV_MARIADB_HOST").empty() || env_text("CV_MARIADB_PORT").empty()) {
    CV_SKIP_OR_FAIL("no MariaDB test server");
  }
  const std::string client = maria_client();
  const std::string source = fmt::format("cvsd_{}_psrc", ::getpid());
  const std::string target = fmt::format("cvsd_{}_ptgt", ::getpid());
  const std::string user = fmt::format("cvsd_{}_lim", ::getpid());
  const std::string role = fmt::format("cvsd_{}_limr", ::getpid());
  const auto objects = [](const std::string& database, const std::string& more) {
    return fmt::format(
        "drop database if exists {0}; create database {0};"
        "create table {0}.t (id int primary key, v int{1}); create table {0}.b (id int primary key, v int);"
        "insert into {0}.b values (1, 1); create table {0}.d (id int primary key, v int);"
        "create trigger {0}.tr before insert on {0}.t for each row set new.v = 42;"
        "create procedure {0}.pr() select 1; create function {0}.fn() returns int return 1;"
        "create event {0}.ev on schedule every 1 day starts '2030-01-01 00:00:00' disable do select 1;",
        database, more);
  };
  setup(client, objects(source, ", w int") + objects(target, ""));
  const std::string drop_user = fmt::format("drop user if exists '{}'@'%'; drop role if exists {};", user, role);
  cleanup_.push_back({client, fmt::format("drop database if exists {}; drop database if exists {};", source, target) +
                                  drop_user});
  struct Limited {
    std::string name;
    bool source;         // the limited user reads the source, else the target
    std::string grants;  // {0} its database, {1} the user, {2} a role
    std::set<std::string> hidden;
  };
  const std::set<std::string> unseen = {"trigger", "procedure", "function", "event"};
  const std::vector<Limited> cases = {
      {"source_selects_every_table", true, "grant select on {0}.* to {1}", unseen},
      {"target_selects_every_table", false, "grant select on {0}.* to {1}", unseen},
      {"source_runs_routines_it_cannot_read", true, "grant select, execute on {0}.* to {1}", unseen},
      {"source_selects_some_tables_and_columns", true, "grant select on {0}.t to {1}; grant select (id) on {0}.d to {1}",
       {"table", "trigger", "procedure", "function", "event", "column d"}},
      {"target_selects_some_tables_and_columns", false, "grant select on {0}.t to {1}; grant select (id) on {0}.d to {1}",
       {"table", "trigger", "procedure", "function", "event", "column d"}},
      {"source_role_shows_triggers_and_events", true,
       "create role {2}; grant select, trigger, event on {0}.* to {2}; grant {2} to {1}; set default role {2} for {1}",
       {"procedure", "function"}},
      {"source_sees_everything", true, "grant all on {0}.* to {1}; grant select on mysql.proc to {1}", {}},
      {"target_sees_everything", false, "grant all on {0}.* to {1}; grant select on mysql.proc to {1}", {}},
  };
  const std::string owner = maria_connection(env_text("CV_MARIADB_USER"), env_text("CV_MARIADB_PASSWORD"));
  const std::string limited = maria_connection(user, std::string("cvsd-lim"));
  for (const Limited& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string quoted = fmt::format("'{}'@'%'", user);
    std::string grants = fmt::format(fmt::runtime(c.grants), c.source ? source : target, quoted, role);
    setup(client, drop_user + fmt::format("create user {} identified by 'cvsd-lim';", quoted) + grants + ";");
    const json::Value reply = db.ok(
        "schema_diff", fmt::format(R"({{"source":{{"connection_id":"{}","database":"{}","schema":null}},)"
                                   R"("target":{{"connection_id":"{}","database":"{}","schema":null}}}})",
                                   c.source ? limited : owner, source, c.source ? owner : limited, target));
    ASSERT_TRUE(reply.find("sql") != nullptr) << json::to_json(reply);
    const std::string script = reply.find("sql")->as_string();
    EXPECT_NE(script.find("ADD COLUMN `w`"), std::string::npos) << script;
    EXPECT_EQ(script.find("DROP "), std::string::npos) << script;
    EXPECT_EQ(script.find("CREATE "), std::string::npos) << script;
    std::set<std::string> warned;
    for (const NamedWarning& w : named_warnings(reply, nullptr)) {
      if (w.property != "privilege") continue;
      EXPECT_EQ(w.name, c.source ? "source" : "target") << w.text;
      EXPECT_NE(w.text.find(c.source ? source : target), std::string::npos) << w.text;
      warned.insert(w.table.empty() ? w.kind : w.kind + " " + w.table);
    }
    EXPECT_EQ(warned, c.hidden) << json::to_json(reply);
  }
}

// The seeded pairs, one side read by a user of a seeded set of grants. The
// judge, from the owner's view of both databases: no statement drops an
// object or column of the target that the source holds, or makes one the
// target already holds (a replacement, dropped and made again, aside), and
// the kinds the grants hide are exactly those warned for that side. It does
// not judge what the script makes of what both users see (the owner's
// seeded pairs do).
TEST_F(SchemaDiffServers, MariaDbSeededPairsReadByALimitedUser) {
  if (env_text("CV_MARIADB_HOST").empty() || env_text("CV_MARIADB_PORT").empty()) {
    CV_SKIP_OR_FAIL("no MariaDB test server");
  }
  const std::string client = maria_client();
  const std::string user = fmt::format("cvsd_{}_glim", ::getpid());
  const std::string quoted_user = fmt::format("'{}'@'%'", user);
  const std::string drop_user = fmt::format("drop user if exists {};", quoted_user);
  cleanup_.push_back({client, drop_user});
  const std::string owner = maria_connection(env_text("CV_MARIADB_USER"), env_text("CV_MARIADB_PASSWORD"));
  const std::string limited = maria_connection(user, std::string("cvsd-glim"));
  struct Grants {
    std::string grants;  // {0} the database, {1} the user; "" for the tables' own below
    std::set<std::string> hidden;
  };
  const std::set<std::string> every = {"table", "trigger", "procedure", "function", "event"};
  const std::vector<Grants> sets = {
      {"grant select on {0}.* to {1}", {"trigger", "procedure", "function", "event"}},
      {"grant select, trigger, execute on {0}.* to {1}", {"procedure", "function", "event"}},
      {"grant select, event, show view on {0}.* to {1}; grant select on mysql.proc to {1}", {"trigger"}},
      {"", every},
      {"grant all on {0}.* to {1}; grant select on mysql.proc to {1}", {}},
  };
  // Objects of the database as (kind, table, name): its tables, views and
  // sequences ("table"), triggers, routines, events and columns.
  const auto objects_of = [&](const std::string& database) {
    const Shell read = shell(client, fmt::format(
        "select 'table', '', table_name from information_schema.tables where table_schema = '{0}' union all "
        "select 'trigger', '', trigger_name from information_schema.triggers where trigger_schema = '{0}' union all "
        "select lower(routine_type), '', routine_name from information_schema.routines where routine_schema = '{0}' "
        "union all select 'event', '', event_name from information_schema.events where event_schema = '{0}' union all "
        "select 'column', table_name, column_name from information_schema.columns where table_schema = '{0}' "
        "union all select 'base', '', table_name from information_schema.tables where table_schema = '{0}' and "
        "table_type = 'BASE TABLE';",
        database), dir());
    EXPECT_EQ(read.rc, 0) << read.output;
    std::set<std::tuple<std::string, std::string, std::string>> out;
    std::istringstream lines(read.output);
    for (std::string line; std::getline(lines, line);) {
      const std::size_t a = line.find('\t');
      const std::size_t b = line.find('\t', a + 1);
      if (a == std::string::npos || b == std::string::npos) continue;
      out.insert({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
    }
    return out;
  };
  static const std::regex made(
      R"(^(CREATE|DROP)\s+(OR\s+REPLACE\s+)?(?:ALGORITHM\s*=\s*\S+\s+)?(?:DEFINER\s*=\s*\S+\s+)?)"
      R"((?:SQL\s+SECURITY\s+\S+\s+)?(?:TEMPORARY\s+)?(TABLE|VIEW|SEQUENCE|TRIGGER|PROCEDURE|FUNCTION|EVENT)\s+)"
      R"((?:IF\s+(?:NOT\s+)?EXISTS\s+)?(?:`?[^`.\s]+`?\.)?`?([^`\s(]+)`?)",
      std::regex::icase);
  static const std::regex altered(R"(^ALTER\s+(?:ONLINE\s+|IGNORE\s+)?TABLE\s+(?:`[^`]+`\.)?`([^`]+)`)",
                                  std::regex::icase);
  static const std::regex column_change(R"(\b(ADD|DROP)\s+(?:COLUMN\s+)?`([^`]+)`)", std::regex::icase);
  for (const std::uint64_t seed : diff_seeds()) {
    const DiffCase c = random_case(seed, true);
    const bool of_source = seed % 2 == 0;
    const Grants& g = sets[(seed / 2) % sets.size()];
    SCOPED_TRACE(fmt::format("{}, the {} read by: {}", c.name, of_source ? "source" : "target",
                             g.grants.empty() ? "SELECT on two of its tables" : g.grants));
    const std::string src = fmt::format("cvsd_{}_g{}_src", ::getpid(), seed);
    const std::string dst = fmt::format("cvsd_{}_g{}_dst", ::getpid(), seed);
    setup(client, fmt::format("drop database if exists {0}; create database {0};", src) + with_side(c.source, src));
    cleanup_.push_back({client, fmt::format("drop database if exists {};", src)});
    setup(client, fmt::format("drop database if exists {0}; create database {0};", dst) + with_side(c.target, dst));
    cleanup_.push_back({client, fmt::format("drop database if exists {};", dst)});
    shell(client + " --force", with_side(c.target_rows, dst), dir());
    const std::string seen = of_source ? src : dst;
    const auto source_objects = objects_of(src);
    const auto target_objects = objects_of(dst);
    const auto& seen_objects = of_source ? source_objects : target_objects;
    std::set<std::string> hidden = g.hidden;
    std::string grants = fmt::format(fmt::runtime(g.grants), seen, quoted_user);
    if (g.grants.empty()) {
      // SELECT on the first base table, some columns of the second.
      std::vector<std::string> tables;
      for (const auto& [kind, table, name] : seen_objects) {
        if (kind == "base" && seen_objects.contains({"column", name, "id"})) tables.push_back(name);
      }
      grants = "grant usage on *.* to " + quoted_user;
      if (!tables.empty()) grants += fmt::format("; grant select on {}.`{}` to {}", seen, tables[0], quoted_user);
      if (tables.size() > 1) {
        grants += fmt::format("; grant select (id) on {}.`{}` to {}", seen, tables[1], quoted_user);
        hidden.insert("column " + tables[1]);
      }
    }
    setup(client, drop_user + fmt::format("create user {} identified by 'cvsd-glim'; {};", quoted_user, grants));
    const CommandOutcome got = db.commands.call(
        "schema_diff", fmt::format(R"({{"source":{{"connection_id":"{}","database":"{}","schema":null}},)"
                                   R"("target":{{"connection_id":"{}","database":"{}","schema":null}}}})",
                                   of_source ? limited : owner, src, of_source ? owner : limited, dst));
    ASSERT_TRUE(got.ok) << got.json;
    const json::Value value = *json::parse(got.json);
    const std::string script = value.find("sql")->as_string();
    // Each statement's drops and makes, in order.
    std::vector<std::tuple<std::string, std::string, std::string, std::string>> steps;  // verb, kind, table, name
    for (std::size_t at = 0; at < script.size();) {
      std::size_t end = script.find(";\n\n", at);
      if (end == std::string::npos) end = script.size();
      const std::string statement = script.substr(at, end - at);
      at = end + 3;
      std::smatch m;
      if (std::regex_search(statement, m, made)) {
        std::string verb = m[1].str();
        std::string kind = m[3].str();
        for (std::string* w : {&verb, &kind}) {
          for (char& ch : *w) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        }
        if (kind == "view" || kind == "sequence") kind = "table";
        // One made OR REPLACE replaces the target's in place.
        if (m[2].matched) verb = "replace";
        steps.push_back({verb, kind, "", m[4].str()});
      } else if (std::regex_search(statement, m, altered)) {
        const std::string table = m[1].str();
        for (auto it = std::sregex_iterator(statement.begin(), statement.end(), column_change);
             it != std::sregex_iterator(); ++it) {
          std::string verb = (*it)[1].str();
          for (char& ch : verb) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          steps.push_back({verb == "add" ? "create" : "drop", "column", table, (*it)[2].str()});
        }
      }
    }
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const auto& [verb, kind, table, name] = steps[i];
      if (name.starts_with("cv_")) continue;  // the script's own scratch objects
      const auto again = [&](const std::string& other_verb, std::size_t from, std::size_t to) {
        for (std::size_t j = from; j < to; ++j) {
          const auto& [v, k, t, n] = steps[j];
          if (v == other_verb && k == kind && t == table && n == name) return true;
        }
        return false;
      };
      if (verb == "replace") continue;
      if (verb == "drop") {
        EXPECT_FALSE(source_objects.contains({kind, table, name}) && !again("create", i + 1, steps.size()))
            << "drops the target's " << kind << " " << table << " " << name << ", which the source holds\n"
            << script;
      } else {
        EXPECT_FALSE(target_objects.contains({kind, table, name}) && !again("drop", 0, i))
            << "makes the " << kind << " " << table << " " << name << " the target holds\n" << script;
      }
    }
    std::set<std::string> warned;
    const auto& texts = value.find("warnings")->as_array();
    const auto& subjects = value.find("warning_subjects")->as_array();
    for (std::size_t i = 0; i < subjects.size(); ++i) {
      if (subjects[i].find("property")->as_string() != "privilege") continue;
      EXPECT_EQ(subjects[i].find("name")->as_string(), of_source ? "source" : "target") << texts[i].as_string();
      const std::string table = subjects[i].find("table")->as_string();
      warned.insert(subjects[i].find("kind")->as_string() + (table.empty() ? "" : " " + table));
    }
    EXPECT_EQ(warned, hidden) << got.json;
  }
}

void SchemaDiffServers::run_postgres(const std::vector<DiffCase>& cases,
                                     const std::function<std::vector<Place>(std::size_t)>& places) {
  std::optional<ConnectionDraft> draft = testing::test_postgres_draft("PG");
  if (!draft) {
    CV_SKIP_OR_FAIL("no PostgreSQL test server (CV_PG_PORT unset)");
  }
  const std::string admin = pg_client("psql", "postgres") + " -q -v ON_ERROR_STOP=1";
  // The foreign servers pairs make outlive their schemas; the test
  // databases go whole.
  cleanup_.push_back({admin, own_servers("drop server if exists cvsd_srv, cvsd_far cascade;"
                                         "drop foreign data wrapper if exists cvsd_fdw cascade;")});
  Engine local{admin, save(*draft, std::nullopt), ""};
  local.session = db.open(local.connection);
  std::optional<Engine> first;
  std::optional<Engine> second;
  const std::string first_db = fmt::format("cvsd_{}_a", ::getpid());
  const std::string second_db = fmt::format("cvsd_{}_b", ::getpid());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const DiffCase& c = cases[i];
    if (!picked(c.name)) continue;
    for (const Place place : places(i)) {
      const bool one_database = place == Place::two_schemas || place == Place::mixed_case;
      if (!one_database && !first) {
        first = pg_database(*draft, first_db);
        second = pg_database(*draft, second_db);
      }
      const bool same = place == Place::same_name;
      const bool mixed = place == Place::mixed_case;
      const Engine& source = one_database ? local : *first;
      const Engine& target = one_database ? local : *second;
      const std::string source_db = one_database ? "postgres" : first_db;
      const std::string target_db = one_database ? "postgres" : second_db;
      const std::string s = same ? "public" : fmt::format("{}_{}_{}_{}", mixed ? "Cvsd" : "cvsd", ::getpid(), i, mixed ? "Src" : "src");
      const std::string t = same ? "public" : fmt::format("{}_{}_{}_{}", mixed ? "Cvsd" : "cvsd", ::getpid(), i, mixed ? "Dst" : "dst");
      const std::string qs = in_sql(s, false);
      const std::string qt = in_sql(t, false);
      const std::string os = in_sql(s + "_o", false);
      const std::string ot = in_sql(t + "_o", false);
      if (beside(c)) {
        for (const auto& [client, other] : {std::pair{source.client, os}, std::pair{target.client, ot}}) {
          setup(client, fmt::format("drop schema if exists {0} cascade; create schema {0};", other));
          cleanup_.push_back({client, fmt::format("drop schema if exists {} cascade;", other)});
        }
      }
      setup(source.client, fmt::format("drop schema if exists {0} cascade; create schema {0};", qs) +
                               own_servers(with_side(with_other(c.source, os), qs)));
      cleanup_.push_back({source.client, fmt::format("drop schema if exists {} cascade;", qs)});
      setup(target.client, fmt::format("drop schema if exists {0} cascade; create schema {0};", qt) +
                               own_servers(with_side(with_other(c.target, ot), qt)));
      cleanup_.push_back({target.client, fmt::format("drop schema if exists {} cascade;", qt)});
      // Rows the target refuses (a NOT NULL column without a default) are
      // left out.
      shell(pg_client("psql", target_db) + " -q", with_side(with_other(c.target_rows, ot), qt), dir());
      SCOPED_TRACE(same               ? "across databases, one schema name"
                   : mixed            ? "across schemas of mixed-case names"
                   : place == Place::two_names ? "across databases"
                                      : "across schemas");
      check_pair(c, source, source_db, s, target, target_db, t, source.client, target.client);
    }
  }
}

void SchemaDiffServers::run_mariadb(const std::vector<DiffCase>& cases,
                                    const std::function<std::vector<Place>(std::size_t)>& places) {
  const std::string port = env_text("CV_MARIADB_PORT");
  if (env_text("CV_MARIADB_HOST").empty() || port.empty()) {
    CV_SKIP_OR_FAIL("no MariaDB test server");
  }
  const auto engine_on = [&](const MariaServer& server, const std::optional<std::string>& password) {
    ConnectionDraft draft;
    draft.name = "MariaDB " + server.port;
    draft.config.engine = EngineKind::mariadb;
    draft.config.host = env_text("CV_MARIADB_HOST");
    draft.config.port = static_cast<std::uint16_t>(std::stoi(server.port));
    draft.config.username = server.user;
    draft.config.ssl_mode = SslMode::disable;
    Engine e{maria_client(server), save(draft, password), "", server};
    e.session = db.open(e.connection);
    setup(e.client, fmt::format("drop database if exists {0}; create database {0};", maria_elsewhere()));
    cleanup_.push_back({e.client, fmt::format("drop database if exists {};", maria_elsewhere())});
    return e;
  };
  const Engine engine = engine_on(shared_maria(), env_text("CV_MARIADB_PASSWORD"));
  // {e}: the database the scripts' sessions stand in, neither side's.
  const auto elsewhere = [](std::string text) {
    for (std::size_t at = text.find("{e}"); at != std::string::npos; at = text.find("{e}", at)) {
      text.replace(at, 3, maria_elsewhere());
    }
    return text;
  };
  std::optional<Engine> other;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const DiffCase& c = cases[i];
    for (const Place place : places(i)) {
      // One server cannot hold two databases of one name: the target's is
      // then on a server of the test's own.
      const bool same = place == Place::same_name;
      if (same && !other) {
        if (env_text("CV_MARIADB_SPARE").empty()) {
          CV_SKIP_OR_FAIL("CV_MARIADB_SPARE is not set (run through scripts/services.sh)");
        }
        const Shell started = shell("bash \"$CV_MARIADB_SPARE\" start", "", dir());
        std::istringstream words(started.output.substr(started.output.rfind('\n', started.output.size() - 2) + 1));
        std::string spare_dir;
        MariaServer spare{"", "cv_spare", ""};
        words >> spare_dir >> spare.port;
        ASSERT_EQ(started.rc, 0) << started.output;
        ASSERT_FALSE(spare.port.empty()) << started.output;
        spare_dir_ = spare_dir;
        other = engine_on(spare, std::nullopt);
      }
      const Engine& target = same ? *other : engine;
      const std::string s = fmt::format("cvsd_{}_{}_src", ::getpid(), i);
      const std::string t = same ? s : fmt::format("cvsd_{}_{}_dst", ::getpid(), i);
      setup(engine.client, fmt::format("drop database if exists {0}; create database {0};", s) +
                               with_side(elsewhere(c.source), s));
      cleanup_.push_back({engine.client, fmt::format("drop database if exists {};", s)});
      setup(target.client, fmt::format("drop database if exists {0}; create database {0};", t) +
                               with_side(elsewhere(c.target), t));
      cleanup_.push_back({target.client, fmt::format("drop database if exists {};", t)});
      shell(target.client + " --force", with_side(c.target_rows, t), dir());
      if (!c.beside.empty()) {
        cleanup_.push_back({target.client, fmt::format("drop database if exists {}_x;", t)});
        setup(target.client, with_side(c.beside, t));
      }
      SCOPED_TRACE(same ? "across servers, one database name" : "across databases");
      check_pair(c, engine, s, std::nullopt, target, t, std::nullopt, engine.client, target.client);
    }
  }
}


// A PostgreSQL script names schemas only: run on another database of the
// server it stops before it changes anything there, by the editor and by
// the client alike, and runs on its own.
TEST_F(SchemaDiffServers, APostgresScriptRunOnAnotherDatabaseChangesNothingThere) {
  std::optional<ConnectionDraft> draft = testing::test_postgres_draft("PG");
  if (!draft) {
    CV_SKIP_OR_FAIL("no PostgreSQL test server (CV_PG_PORT unset)");
  }
  const std::string prefix = fmt::format("cvsd_{}_wrongdb", ::getpid());
  const Engine source = pg_database(*draft, prefix + "_src");
  const Engine target = pg_database(*draft, prefix + "_dst");
  const Engine other = pg_database(*draft, prefix + "_other");
  setup(source.client, "create table t (id int);");
  for (const Engine* e : {&target, &other}) {
    setup(e->client, "create table t (id int); create table c (id int); insert into c values (1), (2), (3);");
  }
  const json::Value reply = diff(source, prefix + "_src", "public", target, prefix + "_dst", "public");
  const std::string script = reply.find("sql")->as_string();
  ASSERT_NE(script.find("DROP TABLE"), std::string::npos) << script;
  const auto rows_of_c = [&](const Engine& e) {
    return shell(e.client + " -At", "select count(*) from c;", dir()).output;
  };
  // The editor's run on the other database, then its client.
  const std::string refused = run_script(other, script);
  EXPECT_NE(refused.find("This script changes the database " + prefix + "_dst, but this session is on the database " +
                         prefix + "_other; nothing was changed."),
            std::string::npos)
      << refused;
  const Shell by_client = shell(other.client, script, dir());
  EXPECT_NE(by_client.rc, 0) << by_client.output;
  EXPECT_NE(by_client.output.find("nothing was changed"), std::string::npos) << by_client.output;
  EXPECT_EQ(rows_of_c(other), "3\n");
  // On its own database it runs whole.
  const Shell own = shell(target.client, script, dir());
  EXPECT_EQ(own.rc, 0) << own.output << script;
  EXPECT_NE(shell(target.client + " -At", "select count(*) from c;", dir()).rc, 0);
  EXPECT_EQ(rows_of_c(other), "3\n");
}

}  // namespace
}  // namespace cv::app
