// The schema diff judged by the engines themselves, on the test services'
// PostgreSQL and MariaDB: for each pair of schemas from a catalogue of
// features the diff's script runs on the target (which holds rows), then
// the engine's own description of both sides (pg_dump --schema-only, SHOW
// CREATE TABLE) must agree, or the next compare must name what differs in
// its warnings (on MariaDB each part that differs, by its table and name);
// and the same inserts and updates succeed or fail alike on both sides.
// Pairs run across schemas and across databases; CI runs every pair one
// way and a sample the other, CV_SCHEMA_DIFF_FULL=1 all of them.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "app/commands/query_test_util.hpp"
#include "app/state/app_state.hpp"
#include "core/testing/service_test_env.hpp"

namespace cv::app {
namespace {

using testing::SqliteCommands;

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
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
};

std::string with_side(std::string text, const std::string& side) {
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
Shell shell(const std::string& command, const std::string& input, const std::filesystem::path& dir) {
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

// The statements of a description, as written (pg_dump ends each with ";"
// at the end of a line).
std::vector<std::string> statements_of(const std::string& description) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end = description.find(";\n"); ; end = description.find(";\n", start)) {
    const std::string statement =
        description.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (statement.find_first_not_of(" \n") != std::string::npos) {
      out.push_back(statement.substr(statement.find_first_not_of(" \n")));
    }
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return out;
}

// The names a statement's words hold, quotes taken off.
std::vector<std::string> words_of(const std::string& text) {
  static const std::regex word(R"re("((?:[^"]|"")*)"|([^\s.(),;"]+))re");
  std::vector<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), word), end; it != end; ++it) {
    out.push_back((*it)[1].matched ? std::regex_replace((*it)[1].str(), std::regex("\"\""), "\"") : (*it)[2].str());
  }
  return out;
}

// The table a statement is about: the name after SIDE that follows TABLE
// [ONLY], ON or OWNED BY, else the first name after SIDE.
std::string table_of(const std::vector<std::string>& words) {
  std::string first;
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] != "SIDE") continue;
    if (first.empty()) first = words[i + 1];
    const std::string before = i > 0 ? words[i - 1] : "";
    if (before == "TABLE" || before == "ONLY" || before == "ON" || before == "BY") return words[i + 1];
  }
  return first;
}

bool contains_folded(std::string text, std::string part) {
  const auto fold = [](std::string& t) {
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  };
  fold(text);
  fold(part);
  return text.find(part) != std::string::npos;
}

// The differences between two descriptions that no warning names: each
// statement on one side only is about a table and a part of it (the column
// or constraint line of a CREATE TABLE that differs, the constraint, index
// or column an ALTER or CREATE INDEX names, else the table), and some
// warning must name both.
std::string unnamed_differences(const std::string& wanted, const std::string& got,
                                const std::vector<std::string>& warnings) {
  const std::vector<std::string> a = statements_of(wanted);
  const std::vector<std::string> b = statements_of(got);
  std::string out;
  const auto check = [&](const std::vector<std::string>& mine, const std::vector<std::string>& theirs) {
    for (const std::string& statement : mine) {
      if (std::find(theirs.begin(), theirs.end(), statement) != theirs.end()) continue;
      const std::vector<std::string> words = words_of(statement);
      const std::string table = table_of(words);
      std::vector<std::string> parts;
      const std::string head = statement.substr(0, statement.find('\n'));
      const auto twin = std::find_if(theirs.begin(), theirs.end(), [&](const std::string& other) {
        return other.substr(0, other.find('\n')) == head && head.starts_with("CREATE TABLE");
      });
      if (twin != theirs.end()) {
        // Lines compare without the comma that only the last one lacks;
        // the same lines in another order are an order that differs.
        const auto lines_of = [](const std::string& text) {
          std::vector<std::string> out;
          std::istringstream lines(text);
          for (std::string line; std::getline(lines, line);) {
            if (line.ends_with(',')) line.pop_back();
            out.push_back(line);
          }
          return out;
        };
        const std::vector<std::string> own_lines = lines_of(statement);
        const std::vector<std::string> other_lines = lines_of(*twin);
        for (const std::string& line : own_lines) {
          if (std::find(other_lines.begin(), other_lines.end(), line) != other_lines.end()) continue;
          const std::vector<std::string> line_words = words_of(line);
          if (line_words.empty()) continue;
          parts.push_back(line_words[0] == "CONSTRAINT" && line_words.size() > 1 ? line_words[1] : line_words[0]);
        }
        if (parts.empty()) parts.push_back("order");
      }
      for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        if (twin != theirs.end()) break;
        if (words[i] == "CONSTRAINT" || words[i] == "INDEX" || words[i] == "COLUMN") parts.push_back(words[i + 1]);
      }
      if (parts.empty()) parts.push_back(table);
      for (const std::string& part : parts) {
        const bool named = std::any_of(warnings.begin(), warnings.end(), [&](const std::string& w) {
          return contains_folded(w, table) && contains_folded(w, part);
        });
        if (!named) out += fmt::format("{} {}: {}\n", table, part, statement);
      }
    }
  };
  check(a, b);
  check(b, a);
  return out;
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
      {"partitions_and_inheritance",
       "create table {s}.m (a int, b int) partition by range (a);"
       "create table {s}.m1 partition of {s}.m for values from (0) to (10);"
       "create table {s}.base (id int, v text); create table {s}.kid (extra int) inherits ({s}.base);",
       "create table {s}.base (id int, v text);",
       "insert into {s}.base values (1, 'x');",
       {"insert into {s}.m values (5, 1)", "insert into {s}.m values (50, 1)"}},
  };
  return cases;
}

const std::vector<DiffCase>& mariadb_cases() {
  static const std::vector<DiffCase> cases = {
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
      {"auto_increment_in_place",
       "create table {s}.t (id int not null auto_increment, v text, primary key (id)) auto_increment = 500;"
       "create table {s}.u (id bigint not null, w int, primary key (id));",
       "create table {s}.t (v text, id int not null);"
       "create table {s}.u (id bigint not null auto_increment, w int, primary key (id));",
       "insert into {s}.t values ('a', 7); insert into {s}.u (w) values (1);",
       {"insert into {s}.t (v) values ('x')", "insert into {s}.u (w) values (2)"}},
  };
  return cases;
}

class SchemaDiffServers : public ::testing::Test {
 protected:
  struct Engine {
    std::string client;     // the engine's own client, reading a script from stdin
    std::string connection;
    std::string session;
  };

  void TearDown() override {
    for (const auto& [client, sql] : cleanup_) shell(client, sql, dir());
  }

  std::filesystem::path dir() { return db.commands.fixture.folder.path(); }

  static bool full() { return env_text("CV_SCHEMA_DIFF_FULL") == "1"; }

  std::string save(const ConnectionDraft& draft, const std::optional<std::string>& password) {
    return db.save_connection(draft, password);
  }

  std::string pg_client(const std::string& tool, const std::string& database) const {
    return fmt::format("{}{} -h '{}' -p '{}' -U postgres -d '{}'", tool, tool == "psql" ? " -X" : "",
                       env_text("CV_PG_HOST").empty() ? "127.0.0.1" : env_text("CV_PG_HOST"),
                       env_text("CV_PG_PORT"), database);
  }

  std::string maria_client() const {
    return fmt::format("MYSQL_PWD='{}' mariadb -h '{}' -P '{}' -u '{}' --batch --skip-column-names",
                       env_text("CV_MARIADB_PASSWORD"), env_text("CV_MARIADB_HOST"),
                       env_text("CV_MARIADB_PORT"), env_text("CV_MARIADB_USER"));
  }

  // Runs set-up statements with the engine's client; fails the test on error.
  void setup(const std::string& client, const std::string& sql) {
    const Shell done = shell(client, sql, dir());
    ASSERT_EQ(done.rc, 0) << sql << "\n" << done.output;
  }

  json::Value diff(const Engine& source, const std::string& source_db, const std::optional<std::string>& source_schema,
                   const Engine& target, const std::string& target_db,
                   const std::optional<std::string>& target_schema) {
    const auto side = [](const Engine& e, const std::string& database, const std::optional<std::string>& schema) {
      return fmt::format(R"({{"connection_id":"{}","database":"{}","schema":{}}})", e.connection, database,
                         schema ? SqliteCommands::quoted(*schema) : "null");
    };
    return db.ok("schema_diff", R"({"source":)" + side(source, source_db, source_schema) + R"(,"target":)" +
                                    side(target, target_db, target_schema) + "}");
  }

  // The errors of a script run as the editor runs it; empty when all ran.
  std::string run_script(const Engine& e, const std::string& sql) {
    json::Value reply =
        db.ok("run_sql", SqliteCommands::run_args(e.session, sql, R"({"acknowledged":true,"typed_name":null})"));
    const json::Value* value = reply.find("value");
    if (value == nullptr) return json::to_json(reply);
    std::string errors;
    for (const auto& outcome : value->find("outcomes")->as_array()) {
      if (!outcome.find("error")->is_null()) errors += json::to_json(*outcome.find("error")) + "\n";
    }
    return errors;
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

  // The description of a side in which its own name reads as SIDE.
  std::string pg_description(const std::string& database, const std::string& schema) {
    const Shell dumped = shell(pg_client("pg_dump", database) + " --schema-only --no-owner -n " + schema, "", dir());
    EXPECT_EQ(dumped.rc, 0) << dumped.output;
    std::istringstream lines(dumped.output);
    std::string out;
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line.starts_with("--") || line.starts_with("SET ") || line.starts_with("\\") ||
          line.starts_with("SELECT pg_catalog.set_config")) {
        continue;
      }
      out += with_name(line, schema) + "\n";
    }
    return out;
  }

  std::string maria_description(const std::string& database) {
    const Shell listed = shell(maria_client(), fmt::format("show full tables from `{}`", database), dir());
    EXPECT_EQ(listed.rc, 0) << listed.output;
    std::istringstream lines(listed.output);
    std::vector<std::string> names;
    std::string query;
    for (std::string line; std::getline(lines, line);) {
      std::string name;
      for (const char c : line.substr(0, line.find('\t'))) name += c == '`' ? "``" : std::string(1, c);
      query += fmt::format("show create table `{}`.`{}`;\n", database, name);
    }
    if (query.empty()) return "";
    const Shell shown = shell(maria_client(), query, dir());
    EXPECT_EQ(shown.rc, 0) << shown.output;
    // The next number an AUTO_INCREMENT hands out follows the rows.
    static const std::regex counter(" AUTO_INCREMENT=[0-9]+");
    return with_name(std::regex_replace(shown.output, counter, ""), database);
  }

  // What one side's SHOW CREATE TABLE texts hold and the other's lack, as
  // the table and the name that part goes by (its first backquoted name;
  // the table's own for its options and partitioning).
  static std::vector<std::pair<std::string, std::string>> maria_differences(const std::string& wanted,
                                                                            const std::string& got) {
    const auto parts = [](const std::string& description) {
      std::map<std::string, std::set<std::string>> out;
      std::istringstream rows(description);
      for (std::string row; std::getline(rows, row);) {
        const std::size_t tab = row.find('\t');
        if (tab == std::string::npos) continue;
        std::set<std::string>& lines = out[row.substr(0, tab)];
        const std::string body = row.substr(tab + 1);
        for (std::size_t at = 0; at <= body.size();) {
          const std::size_t end = std::min(body.find("\\n", at), body.size());
          std::string line = body.substr(at, end - at);
          if (line.ends_with(",")) line.pop_back();
          lines.insert(line);
          at = end + 2;
        }
      }
      return out;
    };
    const auto name_of = [](const std::string& table, const std::string& line) {
      const std::size_t open = line.find('`');
      if (line.starts_with(")") || line.starts_with(" PARTITION") || line.starts_with("(PARTITION") ||
          line.starts_with("CREATE") || line.starts_with("PRIMARY KEY") || open == std::string::npos) {
        return table;
      }
      return line.substr(open + 1, line.find('`', open + 1) - open - 1);
    };
    auto left = parts(wanted);
    auto right = parts(got);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto* side : {&left, &right}) {
      const auto& other = side == &left ? right : left;
      for (const auto& [table, lines] : *side) {
        const auto found = other.find(table);
        for (const std::string& line : lines) {
          if (found == other.end() || !found->second.contains(line)) out.emplace_back(table, name_of(table, line));
        }
      }
    }
    return out;
  }

  static std::string with_name(std::string text, const std::string& name) {
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 4)) {
      text.replace(at, name.size(), "SIDE");
    }
    return text;
  }

  // Success or the first words of the error, per probe.
  std::string probe_outcomes(const std::string& client, const std::vector<std::string>& probes, const std::string& side) {
    std::string out;
    for (const std::string& probe : probes) {
      const Shell done = shell(client, with_side(probe, side) + ";", dir());
      out += fmt::format("{}: {}\n", probe, done.rc == 0 ? "ok" : "refused");
    }
    return out;
  }

  // One pair through the diff, the script and both descriptions.
  void check_pair(const DiffCase& c, const Engine& source, const std::string& source_db,
                  const std::optional<std::string>& source_schema, const Engine& target,
                  const std::string& target_db, const std::optional<std::string>& target_schema,
                  const std::string& source_client, const std::string& target_client) {
    SCOPED_TRACE(c.name);
    const std::string s = source_schema.value_or(source_db);
    const std::string t = target_schema.value_or(target_db);
    const auto describe = [&](bool of_source) {
      return source_schema ? pg_description(of_source ? source_db : target_db, of_source ? s : t)
                           : maria_description(of_source ? s : t);
    };
    const json::Value first = diff(source, source_db, source_schema, target, target_db, target_schema);
    ASSERT_TRUE(first.find("items") != nullptr) << json::to_json(first);
    const std::string script = first.find("sql")->as_string();
    const std::string first_text = texts(*first.find("items")) + texts(*first.find("warnings"));
    const std::string before = describe(false);
    if (c.script_fails) {
      EXPECT_NE(run_script(target, script), "") << script;
      // The editor stops at the failing statement, inside the script's
      // transaction; the user ends it before going on.
      if (source_schema) run_script(target, "ROLLBACK");
      EXPECT_EQ(describe(false), before) << "a failed script left the target half changed\n" << script;
      return;
    }
    if (!script.empty()) {
      const std::string errors = run_script(target, script);
      ASSERT_EQ(errors, "") << first_text << script;
    }
    const std::string wanted = describe(true);
    const std::string got = describe(false);
    const json::Value second = diff(source, source_db, source_schema, target, target_db, target_schema);
    ASSERT_TRUE(second.find("items") != nullptr) << json::to_json(second);
    const std::string second_items = texts(*second.find("items"));
    const std::string second_warnings = texts(*second.find("warnings"));
    if (wanted == got) {
      EXPECT_EQ(second_items, "") << "the sides agree, yet the next compare finds differences\n" << script;
    } else {
      // What the script leaves different must be named: the next compare
      // never reads "No differences", and a warning names each table and
      // part that still differs.
      EXPECT_NE(second_warnings, "") << "the sides still differ, unnamed:\n--- source\n" << wanted
                                     << "--- target\n" << got << "--- script\n" << script
                                     << "--- first compare\n" << first_text << "--- second\n" << second_items;
      if (source_schema) {
        std::vector<std::string> warnings;
        for (const json::Value& w : second.find("warnings")->as_array()) warnings.push_back(w.as_string());
        EXPECT_EQ(unnamed_differences(wanted, got, warnings), "")
            << "differences no warning names\n--- warnings\n" << second_warnings << "--- script\n" << script;
      }
      // On MariaDB each part that still differs, by its table and name.
      if (!source_schema) {
        for (const auto& [table, part] : maria_differences(wanted, got)) {
          EXPECT_TRUE(second_warnings.find(table) != std::string::npos &&
                      second_warnings.find(part) != std::string::npos)
              << "the warnings do not name " << table << " " << part << "\n" << second_warnings << "--- source\n"
              << wanted << "--- target\n" << got << "--- script\n" << script;
        }
      }
    }
    // What the compare leaves to the user may still behave otherwise.
    if (second_warnings.empty()) {
      EXPECT_EQ(probe_outcomes(source_client, c.probes, s), probe_outcomes(target_client, c.probes, t))
          << first_text << script << "--- source\n" << wanted << "--- target\n" << got;
    }
    if (script.empty() && first_text.empty()) {
      EXPECT_EQ(before, wanted) << "No differences, yet the sides differ";
    }
  }

  void run_postgres(const std::vector<DiffCase>& cases);
  void run_mariadb(const std::vector<DiffCase>& cases);

  SqliteCommands db;
  std::vector<std::pair<std::string, std::string>> cleanup_;
};

TEST_F(SchemaDiffServers, PostgresTargetsBecomeWhatTheSourceIs) { run_postgres(postgres_cases()); }
TEST_F(SchemaDiffServers, MariaDbTargetsBecomeWhatTheSourceIs) { run_mariadb(mariadb_cases()); }

void SchemaDiffServers::run_postgres(const std::vector<DiffCase>& cases) {
  std::optional<ConnectionDraft> draft = testing::test_postgres_draft("PG");
  if (!draft) {
    CV_SKIP_OR_FAIL("no PostgreSQL test server (CV_PG_PORT unset)");
  }
  const std::string other_db = fmt::format("cvsd_{}_db", ::getpid());
  const std::string admin = pg_client("psql", "postgres") + " -q -v ON_ERROR_STOP=1";
  setup(admin, fmt::format("drop database if exists {0}; create database {0};", other_db));
  cleanup_.push_back({admin, fmt::format("drop database if exists {} with (force);", other_db)});
  Engine local{admin, save(*draft, std::nullopt), ""};
  local.session = db.open(local.connection);
  ConnectionDraft elsewhere = *draft;
  elsewhere.name = "PG other";
  elsewhere.config.database = other_db;
  const std::string other_client = pg_client("psql", other_db) + " -q -v ON_ERROR_STOP=1";
  Engine other{other_client, save(elsewhere, std::nullopt), ""};
  other.session = db.open(other.connection);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const DiffCase& c = cases[i];
    for (const bool across_databases : {false, true}) {
      if (across_databases && !full() && i % 3 != 0) continue;
      const std::string s = fmt::format("cvsd_{}_{}_src", ::getpid(), i);
      const std::string t = fmt::format("cvsd_{}_{}_dst", ::getpid(), i);
      const Engine& target = across_databases ? other : local;
      const std::string target_db = across_databases ? other_db : "postgres";
      setup(admin, fmt::format("drop schema if exists {0} cascade; create schema {0};", s) + with_side(c.source, s));
      cleanup_.push_back({admin, fmt::format("drop schema if exists {} cascade;", s)});
      setup(target.client, fmt::format("drop schema if exists {0} cascade; create schema {0};", t) +
                               with_side(c.target, t) + with_side(c.target_rows, t));
      cleanup_.push_back({target.client, fmt::format("drop schema if exists {} cascade;", t)});
      SCOPED_TRACE(across_databases ? "across databases" : "across schemas");
      check_pair(c, local, "postgres", s, target, target_db, t, admin, target.client);
    }
  }
}

void SchemaDiffServers::run_mariadb(const std::vector<DiffCase>& cases) {
  const std::string port = env_text("CV_MARIADB_PORT");
  if (env_text("CV_MARIADB_HOST").empty() || port.empty()) {
    CV_SKIP_OR_FAIL("no MariaDB test server");
  }
  ConnectionDraft draft;
  draft.name = "MariaDB";
  draft.config.engine = EngineKind::mariadb;
  draft.config.host = env_text("CV_MARIADB_HOST");
  draft.config.port = static_cast<std::uint16_t>(std::stoi(port));
  draft.config.username = env_text("CV_MARIADB_USER");
  draft.config.ssl_mode = SslMode::disable;
  const std::string client = maria_client();
  Engine engine{client, save(draft, env_text("CV_MARIADB_PASSWORD")), ""};
  engine.session = db.open(engine.connection);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const DiffCase& c = cases[i];
    const std::string s = fmt::format("cvsd_{}_{}_src", ::getpid(), i);
    const std::string t = fmt::format("cvsd_{}_{}_dst", ::getpid(), i);
    setup(client, fmt::format("drop database if exists {0}; create database {0};", s) + with_side(c.source, s));
    cleanup_.push_back({client, fmt::format("drop database if exists {};", s)});
    setup(client, fmt::format("drop database if exists {0}; create database {0};", t) + with_side(c.target, t) +
                      with_side(c.target_rows, t));
    cleanup_.push_back({client, fmt::format("drop database if exists {};", t)});
    check_pair(c, engine, s, std::nullopt, engine, t, std::nullopt, client, client);
  }
}

}  // namespace
}  // namespace cv::app
