// The harness of the schema diff judged by the engines themselves: a pair
// of schemas (or MariaDB databases) made on the test services, the diff's
// script run on the target, and both sides' whole descriptions compared;
// shared by the test files that bring their own pairs.
#pragma once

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
#include "app/state/app_state.hpp"
#include "core/schema/mysql_table_diff.hpp"
#include "core/testing/service_test_env.hpp"

namespace cv::app {
namespace {

using testing::SqliteCommands;

inline std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// CV_SCHEMA_DIFF_CASE=name reruns the cases whose names hold it, as a
// failure names its case.
inline bool picked(const std::string& name) {
  const std::string wanted = env_text("CV_SCHEMA_DIFF_CASE");
  return wanted.empty() || name.find(wanted) != std::string::npos;
}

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

// {o}: the schema beside the side's, which the compare never reads.
inline std::string with_other(std::string text, const std::string& other) {
  for (std::size_t at = text.find("{o}"); at != std::string::npos; at = text.find("{o}", at + other.size())) {
    text.replace(at, 3, other);
  }
  return text;
}

inline std::string with_side(std::string text, const std::string& side) {
  for (std::size_t at = text.find("{s}"); at != std::string::npos; at = text.find("{s}", at + side.size())) {
    text.replace(at, 3, side);
  }
  return text;
}

struct Shell {
  int rc = 0;
  std::string output;
};

// A command of the engine's own client, fed `input`; its output and status.
inline Shell shell(const std::string& command, const std::string& input, const std::filesystem::path& dir) {
  const std::filesystem::path in = dir / fmt::format("in_{}.sql", ::getpid());
  std::ofstream(in) << input;
  Shell out;
  FILE* pipe = ::popen(fmt::format("{} < '{}' 2>&1", command, in.string()).c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.output.append(buffer, n);
  out.rc = ::pclose(pipe);
  return out;
}

// A dump split into statements: at a ";" that ends a line outside strings,
// quoted names and dollar quotes (PostgreSQL), or at the delimiter in force
// (MariaDB's DELIMITER lines). Statements that only set the session up
// are left out.
inline std::vector<std::string> dump_statements(const std::string& dump, bool mysql) {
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
      // A routine takes the database's collation it was made in (the dump
      // alters the database around one made in another).
      static const std::regex database_collation(R"(^ALTER DATABASE \S+ (CHARACTER SET \S+ )?COLLATE (\S+))");
      if (mysql && std::regex_search(statement, setting, database_collation)) under["database"] = setting.str(2);
      const bool setup = statement.starts_with("SET ") || statement.starts_with("/*!40") ||
                         statement.starts_with("ALTER DATABASE ") ||
                         std::regex_search(statement, std::regex(R"(^/\*!\d+ SET )"));
      if (!setup && mysql && !statement.starts_with("CREATE TABLE")) {
        statement += fmt::format("\n-- made under {} {}", under["character_set_client"], under["collation_connection"]);
        static const std::regex routine(R"(^CREATE (FUNCTION|PROCEDURE) )");
        if (std::regex_search(statement, routine)) statement += " in a database of " + under["database"];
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
inline std::vector<std::string> comparable_statements(const std::string& dump, bool mysql) {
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

inline bool same_description(const std::string& a, const std::string& b, bool mysql) {
  return comparable_statements(a, mysql) == comparable_statements(b, mysql);
}

// The names a statement's words hold, quotes taken off.
inline std::vector<std::string> words_of(const std::string& text) {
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

inline std::string after(const std::vector<std::string>& words, const std::string& word, std::size_t skip = 0) {
  for (std::size_t i = 0; i + 1 + skip < words.size(); ++i) {
    if (words[i] == word) return words[i + 1 + skip];
  }
  return "";
}

// The table a statement names after the side's own name (SIDE).
inline std::string side_object(const std::vector<std::string>& words, std::size_t from = 0) {
  for (std::size_t i = from; i + 1 < words.size(); ++i) {
    if (words[i] == "SIDE") return words[i + 1];
  }
  return "";
}

// A column line of a dump's CREATE TABLE cut into its properties (its
// type, collation, default, nullability, computation and, on MariaDB, its
// other attributes), each with its words as written. Keywords count only
// outside parentheses, strings and quoted names.
inline std::map<std::string, std::string> column_parts(const std::string& line, bool mysql) {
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
inline std::map<std::string, std::string> table_option_parts(const std::string& line) {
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
inline std::vector<std::string> differing_parts(const std::map<std::string, std::string>& a,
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
inline std::vector<Subject> line_subjects(const std::string& table, const std::string& mine, const std::string& theirs,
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
inline std::vector<Subject> statement_subjects(const std::string& statement, const std::vector<std::string>& theirs,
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

struct NamedWarning {
  std::string kind;
  std::string table;
  std::string name;
  std::string property;
  std::string text;
};

// Whether a warning names the object and the property of it a difference
// is about. A warning that the rows refuse a change names no difference of
// the descriptions.
inline bool names(const NamedWarning& w, const Subject& s) {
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
inline std::string subject_key(const Subject& s) {
  return s.kind + '\n' + s.table + '\n' + s.name.substr(0, s.name.find('('));
}

// The objects a dump's statements hold, as subjects are keyed.
inline std::set<std::string> described_objects(const std::vector<std::string>& statements, bool mysql) {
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
inline std::string unnamed_differences(const std::string& wanted, const std::string& got,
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

// The wrapper's and servers' names made this process's own: they live in
// the database beside the schemas, where tests running side by side meet.
inline std::string own_servers(std::string text) {
  for (const char* name : {"cvsd_fdw", "cvsd_srv", "cvsd_far"}) {
    const std::string own = fmt::format("{}_{}", name, ::getpid());
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + own.size())) {
      text.replace(at, std::string_view(name).size(), own);
    }
  }
  return text;
}

// A MariaDB server: the test services' own, or one of the test's (its
// port, an account without password).
struct MariaServer {
  std::string port;
  std::string user;
  std::string password;
};
inline MariaServer shared_maria() {
  return {env_text("CV_MARIADB_PORT"), env_text("CV_MARIADB_USER"), env_text("CV_MARIADB_PASSWORD")};
}

class SchemaDiffServers : public ::testing::Test {
 protected:
  struct Engine {
    std::string client;     // the engine's own client, reading a script from stdin
    std::string connection;
    std::string session;
    MariaServer server{};   // MariaDB: the server it is on
  };

  void TearDown() override {
    for (auto it = cleanup_.rbegin(); it != cleanup_.rend(); ++it) shell(it->first, it->second, dir());
    if (!spare_dir_.empty()) shell(fmt::format("bash \"$CV_MARIADB_SPARE\" stop '{}'", spare_dir_), "", dir());
  }

  std::filesystem::path dir() { return db.commands.fixture.folder.path(); }

  static bool full() { return env_text("CV_SCHEMA_DIFF_FULL") == "1"; }

  // A database of each MariaDB server the pairs run on that is neither
  // side of any pair, where the scripts' sessions stand.
  static std::string maria_elsewhere() { return fmt::format("cvsd_{}_elsewhere", ::getpid()); }

  std::string save(const ConnectionDraft& draft, const std::optional<std::string>& password) {
    return db.save_connection(draft, password);
  }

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

  std::string pg_client(const std::string& tool, const std::string& database) const {
    return fmt::format("{}{} -h '{}' -p '{}' -U postgres -d '{}'", tool, tool == "psql" ? " -X" : "",
                       env_text("CV_PG_HOST").empty() ? "127.0.0.1" : env_text("CV_PG_HOST"),
                       env_text("CV_PG_PORT"), database);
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

  // Runs set-up statements with the engine's client; fails the test on error.
  void setup(const std::string& client, const std::string& sql) {
    const Shell done = shell(client, sql, dir());
    ASSERT_EQ(done.rc, 0) << sql << "\n" << done.output;
  }

  json::Value diff(const Engine& source, const std::string& source_db, const std::optional<std::string>& source_schema,
                   const Engine& target, const std::string& target_db,
                   const std::optional<std::string>& target_schema) {
    const auto side = [&](const Engine& e, const std::string& database, const std::optional<std::string>& schema) {
      return fmt::format(R"({{"connection_id":"{}","database":"{}","schema":{}}})", e.connection, database,
                         schema ? SqliteCommands::quoted(*schema) : empty_schema_ ? "\"\"" : "null");
    };
    return db.ok("schema_diff", R"({"source":)" + side(source, source_db, source_schema) + R"(,"target":)" +
                                    side(target, target_db, target_schema) + "}");
  }

  // The errors of a script run as the editor runs it; empty when all ran.
  std::string run_script(const Engine& e, const std::string& sql) { return testing::script_errors(db, e.session, sql); }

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

  // The warnings of a compare with what each is about.
  static std::vector<NamedWarning> named_warnings(const json::Value& reply, std::vector<std::string>* properties) {
    std::vector<NamedWarning> out;
    const auto& texts = reply.find("warnings")->as_array();
    const auto& subjects = reply.find("warning_subjects")->as_array();
    EXPECT_EQ(texts.size(), subjects.size());
    for (std::size_t i = 0; i < std::min(texts.size(), subjects.size()); ++i) {
      const json::Value& s = subjects[i];
      out.push_back({s.find("kind")->as_string(), s.find("table")->as_string(), s.find("name")->as_string(),
                     s.find("property")->as_string(), texts[i].as_string()});
      if (properties != nullptr) properties->push_back(s.find("property")->as_string());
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
    // The database's own collation, which the dump leaves out: what its
    // routines take unless it says otherwise.
    const Shell collation = shell(maria_client(server), fmt::format(
        "select default_collation_name from information_schema.schemata where schema_name = '{}';", database), dir());
    EXPECT_EQ(collation.rc, 0) << collation.output;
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
    text = fmt::format("ALTER DATABASE `{}` COLLATE {} ;\n{}", database,
                       collation.output.substr(0, collation.output.find('\n')), text);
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
  Engine pg_database(const ConnectionDraft& draft, const std::string& name) {
    const std::string admin = pg_client("psql", "postgres") + " -q -v ON_ERROR_STOP=1";
    setup(admin, fmt::format("drop database if exists {0}; create database {0};", name));
    cleanup_.push_back({admin, fmt::format("drop database if exists {} with (force);", name)});
    ConnectionDraft elsewhere = draft;
    elsewhere.name = "PG " + name;
    elsewhere.config.database = name;
    Engine e{pg_client("psql", name) + " -q -v ON_ERROR_STOP=1", save(elsewhere, std::nullopt), ""};
    e.session = db.open(e.connection);
    return e;
  }

  // Where a pair lives: one database with two schemas, two databases with
  // a schema of the same name in each (public, the usual case), or two
  // databases with schemas of different names. On MariaDB, whose databases
  // are its schemas: two databases on one server, or one database name on
  // two servers. PostgreSQL also: one database with two schemas whose names
  // mix upper and lower case, so every name read must be quoted.
  enum class Place : std::uint8_t { two_schemas, same_name, two_names, mixed_case };

  // The test services' own database postgres through a saved connection
  // and an open session of it.
  Engine local_postgres(const ConnectionDraft& draft) {
    Engine local{pg_client("psql", "postgres") + " -q -v ON_ERROR_STOP=1", save(draft, std::nullopt), ""};
    local.session = db.open(local.connection);
    return local;
  }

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

  // What a compare's warnings name, each "kind table name property".
  static std::vector<std::string> warned_subjects(const json::Value& compare) {
    std::vector<std::string> named;
    for (const NamedWarning& w : named_warnings(compare, nullptr)) {
      named.push_back(fmt::format("{} {} {} {}", w.kind, w.table, w.name, w.property));
    }
    return named;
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

  SqliteCommands db;
  // MariaDB: each side's schema sent empty, as a request may name none.
  bool empty_schema_ = false;
  std::vector<std::pair<std::string, std::string>> cleanup_;
  std::string spare_dir_;  // the folder of the test's own MariaDB server, if one runs
};

inline void SchemaDiffServers::run_postgres(const std::vector<DiffCase>& cases,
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

inline void SchemaDiffServers::run_mariadb(const std::vector<DiffCase>& cases,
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

}  // namespace
}  // namespace cv::app
