#include "core/sql/pretty.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/sql/split_statements.hpp"
#include "core/sql/statement_utils.hpp"
#include "core/testing/growth_timer.hpp"
#include "core/text.hpp"

namespace cv {
namespace {

struct Case {
  const char* name;
  Flavor flavor;
  const char* script;
  const char* expected;
};

TEST(PrettyPrint, LaysOutClausesAndStatements) {
  const Case cases[] = {
      {"empty script", Flavor::postgres, "", "\n"},
      {"BETWEEN keeps its AND", Flavor::postgres, "select a,b from t where x between 1 and 2 and y=3",
       "SELECT a, b\nFROM t\nWHERE x BETWEEN 1 AND 2 AND y = 3\n"},
      {"AND and OR start indented lines", Flavor::postgres, "select 1 from t where a=1 and b=2 or c=3",
       "SELECT 1\nFROM t\nWHERE a = 1\n  AND b = 2\n  OR c = 3\n"},
      {"three-word join", Flavor::postgres, "select * from a left outer join b on a.id=b.id",
       "SELECT *\nFROM a\nLEFT OUTER JOIN b ON a.id = b.id\n"},
      {"sub-query on its own line", Flavor::postgres, "select * from (select 1) s",
       "SELECT *\nFROM (\n  SELECT 1) s\n"},
      {"IS NULL stays on the line", Flavor::postgres, "update t set a=1 where b is null",
       "UPDATE t\nSET a = 1\nWHERE b IS NULL\n"},
      {"names keep their case", Flavor::postgres, "select Count(x), \"MixedCase\", 'lower' from T",
       "SELECT Count(x), \"MixedCase\", 'lower'\nFROM T\n"},
      {"casts and qualified names stay together", Flavor::postgres, "select t.col::int from s.t",
       "SELECT t.col::int\nFROM s.t\n"},
      {"statements are separated by an empty line", Flavor::postgres, "select 1;select 2;",
       "SELECT 1;\n\nSELECT 2;\n"},
      {"line comment ends its line", Flavor::postgres, "select 1 -- one\nfrom t",
       "SELECT 1 -- one\nFROM t\n"},
      {"line comment at the start", Flavor::postgres, "-- note\nselect 1", "-- note\nSELECT 1\n"},
      {"hash comment", Flavor::mysql, "select 1 # one\n, 2", "SELECT 1 # one\n, 2\n"},
      {"double-slash comment", Flavor::snowflake, "select 1 // one\nfrom t", "SELECT 1 // one\nFROM t\n"},
      {"block comment stays inline", Flavor::postgres, "select /* c */ 1", "SELECT /* c */ 1\n"},
      {"insert", Flavor::postgres, "insert into t(a,b) values(1,'x') returning a",
       "INSERT INTO t (a, b)\nVALUES (1, 'x')\nRETURNING a\n"},
      {"group and order", Flavor::postgres, "select a, count(*) from t group by a order by 2 desc limit 5",
       "SELECT a, count(*)\nFROM t\nGROUP BY a\nORDER BY 2 DESC\nLIMIT 5\n"},
      {"indentation follows depth", Flavor::postgres, "select * from t where a in (select b from u where c=1)",
       "SELECT *\nFROM t\nWHERE a IN (\n  SELECT b\n  FROM u\n  WHERE c = 1)\n"},
      {"extra close is harmless", Flavor::postgres, "select 1)) from t", "SELECT 1))\nFROM t\n"},
      {"trailing semicolon kept", Flavor::postgres, "select 1 ;  ", "SELECT 1;\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pretty_print_sql(c.script, c.flavor), c.expected);
  }
}

// Formatting never changes what a statement does: MariaDB and MySQL read a
// blank between a function's name and its "(" as another statement (they
// refused "count (*)" once the formatter wrote it), and operators of several
// symbols must stay whole.
TEST(PrettyPrint, KeepsWhatTheServerReads) {
  const Case cases[] = {
      {"calls keep their parenthesis", Flavor::mysql, "select count(*),max(x),now() from t",
       "SELECT count(*), max(x), now()\nFROM t\n"},
      {"a blank before a parenthesis stays", Flavor::mysql, "select count (*) from t (a)",
       "SELECT count (*)\nFROM t (a)\n"},
      {"quoted names too", Flavor::mysql, "select `f`(1), `g` (2)", "SELECT `f`(1), `g` (2)\n"},
      {"keywords before a parenthesis", Flavor::mysql, "insert into t(a) values(1)",
       "INSERT INTO t(a)\nVALUES(1)\n"},
      {"calls elsewhere read as written", Flavor::postgres,
       "select coalesce (a, 1), f (x) from generate_series (1, 3) where b in (1)",
       "SELECT coalesce(a, 1), f(x)\nFROM generate_series(1, 3)\nWHERE b IN (1)\n"},
      {"a column list is no call", Flavor::postgres,
       "create table if not exists t(a int references u(a)); create view v(a) as select 1",
       "CREATE TABLE if NOT EXISTS t (a int REFERENCES u (a));\n\nCREATE VIEW v (a) AS\nSELECT 1\n"},
      {"operators stay whole", Flavor::mysql,
       "select a<=b as c, a<>b as d, a!=b as e, a<=>b as f, j->>'$.x' as g, @v:=1 as h, @@sql_mode from t",
       "SELECT a <= b AS c, a <> b AS d, a != b AS e, a <=> b AS f, j ->> '$.x' AS g, @v:= 1 AS h, @@sql_mode\n"
       "FROM t\n"},
      {"casts stay whole", Flavor::postgres, "select a::int, b||c, x>=1", "SELECT a::int, b || c, x >= 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pretty_print_sql(c.script, c.flavor), c.expected);
  }
}

// Where two tokens touch, each language draws the boundary its own way: a
// blank put there changed "1e-3" into "1e - 3", "X'1F'" into a column X
// and a string, and on MariaDB "2--1" into "2 -- 1", a comment, so that a
// formatted DELETE removed another row. Such places keep touching, and two
// minus signs stay apart.
TEST(PrettyPrint, KeepsTouchingWhatTheLexerMightReadAsOne) {
  const Case cases[] = {
      {"signed exponents", Flavor::mysql, "select 1e-3,1.5E+2, .5e-1,1-1.e+2 as v",
       "SELECT 1e-3, 1.5E+2, .5e-1, 1 - 1.e+2 AS v\n"},
      {"a hexadecimal number is no exponent", Flavor::mysql, "select 0x1e-1 as v", "SELECT 0x1e - 1 AS v\n"},
      {"string prefixes", Flavor::mysql, "select X'1F',b'101',N'abc',_utf8mb4'a',_latin1 'b'",
       "SELECT X'1F', b'101', N'abc', _utf8mb4'a', _latin1 'b'\n"},
      {"escapes of a string and of a name", Flavor::postgres, "select U&'d\\0061t', u&\"x\", E'a\\tb'",
       "SELECT U&'d\\0061t', u&\"x\", E'a\\tb'\n"},
      {"two minus signs on MariaDB", Flavor::mysql, "delete from t where a = 2--1",
       "DELETE FROM t\nWHERE a = 2 - - 1\n"},
      {"and in an assignment", Flavor::mysql, "update t set b=b--1", "UPDATE t\nSET b = b - - 1\n"},
      {"a number touching a word", Flavor::sqlite, "select 7or 2 as v, 0o17", "SELECT 7OR 2 AS v, 0o17\n"},
      {"SQLite's named parameters", Flavor::sqlite, "select #p+:q as v, @r", "SELECT #p + :q AS v, @r\n"},
      {"the MySQL family's NULL", Flavor::mysql, "select \\N,1", "SELECT \\N, 1\n"},
      {"a number ending in a point", Flavor::sqlite, "select 1. as v", "SELECT 1. AS v\n"},
      {"a point keeps its blanks", Flavor::mysql, "select 1 .5, t. a, t.b", "SELECT 1 .5, t. a, t.b\n"},
      {"strings joined across a line feed", Flavor::postgres, "select 'a'\n'b', 'c' 'd'",
       "SELECT 'a'\n'b', 'c' 'd'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pretty_print_sql(c.script, c.flavor), c.expected);
  }
}

// Format leaves a listed word as written where it names something: MariaDB
// on Linux tells tables and aliases apart by case, and most engines show a
// column under the name it was spelt with ("select 1 as status" must keep
// its column "status"). The same words stay keywords where they are ones.
TEST(PrettyPrint, KeepsTheCaseOfWordsUsedAsNames) {
  const Case cases[] = {
      {"a table named after a keyword", Flavor::mysql, "select * from full", "SELECT *\nFROM full\n"},
      {"qualified names and a join", Flavor::postgres, "select full.view from t1 full join full on full.id=t1.id",
       "SELECT full.view\nFROM t1\nFULL JOIN full ON full.id = t1.id\n"},
      {"no FULL JOIN in the MySQL family: an alias", Flavor::mysql,
       "select full.id from view full join full view on full.id=view.id",
       "SELECT full.id\nFROM view full\nJOIN full view ON full.id = view.id\n"},
      {"aliases after AS", Flavor::mysql, "select 1 as status, 2 as view, 3 as select, 4 as key",
       "SELECT 1 AS status, 2 AS view, 3 AS select, 4 AS key\n"},
      {"aliases without AS", Flavor::mysql, "select a full, b view from t view, u as v",
       "SELECT a full, b view\nFROM t view, u AS v\n"},
      {"columns of a select list", Flavor::postgres, "select view, key, offset, full, end, ilike from t",
       "SELECT view, key, offset, full, end, ilike\nFROM t\n"},
      {"negated operators stay keywords", Flavor::postgres,
       "select a from t where b not in (1) and c not like 'x' and d not between 1 and 2",
       "SELECT a\nFROM t\nWHERE b NOT IN (1)\n  AND c NOT LIKE 'x'\n  AND d NOT BETWEEN 1 AND 2\n"},
      {"columns in conditions and ordering", Flavor::postgres,
       "select a from t where view = 1 and not full or key in (1) group by offset order by view desc",
       "SELECT a\nFROM t\nWHERE view = 1\n  AND NOT full\n  OR key IN (1)\nGROUP BY offset\nORDER BY view DESC\n"},
      {"calls named after join words", Flavor::mysql, "select left(name,2) as l, right from t",
       "SELECT left(name, 2) AS l, right\nFROM t\n"},
      {"insert and update", Flavor::mysql, "insert into view (full, offset) values (1, default)",
       "INSERT INTO view (full, offset)\nVALUES (1, DEFAULT)\n"},
      {"update", Flavor::postgres, "update full set view = 1, offset = 2 where key = 3 returning view",
       "UPDATE full\nSET view = 1, offset = 2\nWHERE key = 3\nRETURNING view\n"},
      {"delete and drop", Flavor::mysql, "delete from full where view is null; drop table if exists full, view",
       "DELETE FROM full\nWHERE view IS NULL;\n\nDROP TABLE if EXISTS full, view\n"},
      {"a table definition", Flavor::postgres,
       "create table view (full int not null default 0, key int primary key, constraint c unique (full))",
       "CREATE TABLE view (full int NOT NULL DEFAULT 0, key int PRIMARY KEY, CONSTRAINT c UNIQUE (full))\n"},
      {"KEY is reserved in a MySQL table definition", Flavor::mysql,
       "create table t (full int, key k (full), index (full))",
       "CREATE TABLE t (full int, KEY k (full), INDEX (full))\n"},
      {"altering columns", Flavor::postgres, "alter table full add column view int, drop column key",
       "ALTER TABLE full ADD COLUMN view int, DROP COLUMN key\n"},
      {"what ALTER TABLE and DROP name", Flavor::mysql,
       "alter table full add view int, change full nulls int, modify window int, drop key k, add primary key (view);"
       " drop view full; drop table view; alter view window as select 1",
       "ALTER TABLE full ADD view int, change full nulls int, modify window int, DROP KEY k, ADD PRIMARY KEY (view);"
       "\n\nDROP VIEW full;\n\nDROP TABLE view;\n\nALTER VIEW window AS\nSELECT 1\n"},
      {"described tables", Flavor::mysql, "describe view; explain select view from full",
       "describe view;\n\nexplain\nSELECT view\nFROM full\n"},
      {"a common table expression", Flavor::postgres, "with full as (select 1) select * from full",
       "WITH full AS (\n  SELECT 1)\nSELECT *\nFROM full\n"},
      {"renaming and describing", Flavor::mysql, "rename table a to view; desc full",
       "rename TABLE a TO view;\n\nDESC full\n"},
      {"referential actions stay keywords", Flavor::postgres,
       "create table t (a int references u (a) on delete set null on update set default)",
       "CREATE TABLE t (a int REFERENCES u (a) ON DELETE\n  SET NULL ON\n  UPDATE\n  SET DEFAULT)\n"},
      {"conflict actions stay keywords", Flavor::postgres,
       "insert into t values (1) on conflict (a) do update set b = 1",
       "INSERT INTO t\nVALUES (1)\nON CONFLICT (a) DO\nUPDATE\nSET b = 1\n"},
      {"an interval literal and a column named interval", Flavor::postgres,
       "select interval '1 day', interval from t", "SELECT INTERVAL '1 day', interval\nFROM t\n"},
      {"a view is created as a select", Flavor::mysql, "create view full as select view from t",
       "CREATE VIEW full AS\nSELECT view\nFROM t\n"},
      {"LATERAL before a sub-query, a table named lateral", Flavor::postgres,
       "select * from t, lateral (select 1) s join lateral on true",
       "SELECT *\nFROM t, LATERAL (\n  SELECT 1) s\nJOIN lateral ON TRUE\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pretty_print_sql(c.script, c.flavor), c.expected);
  }
}

// The MySQL family and SQLite name the result column of an unaliased
// select item after its spelling: formatted, "select concat(a,'a') from t"
// gave a column "concat(a, 'a')", which a procedure's cursor or a client
// reading by name no longer found. There such an item keeps its text at
// every depth; an aliased one, and every item on PostgreSQL (which names
// columns by function or "?column?"), is laid out as usual.
TEST(PrettyPrint, KeepsTheSpellingThatNamesAResultColumn) {
  const Case cases[] = {
      {"unaliased items", Flavor::mysql, "select concat(a,'a'), a  +  1, count( * ) from t",
       "SELECT concat(a,'a'), a  +  1, count( * )\nFROM t\n"},
      {"aliased items are laid out", Flavor::mysql, "select a+1 as x, b from t", "SELECT a + 1 AS x, b\nFROM t\n"},
      {"an alias without AS keeps its item too", Flavor::mysql, "select a+1 x from t", "SELECT a+1 x\nFROM t\n"},
      {"keywords keep their case in the item", Flavor::sqlite, "select a is not null, case when a then 1 end from t",
       "SELECT a is not null, case when a then 1 end\nFROM t\n"},
      {"comments and line feeds inside the item", Flavor::mysql, "select 1 /*c*/ + 2, a -- c\n+ 1",
       "SELECT 1 /*c*/ + 2, a -- c\n+ 1\n"},
      {"SQLite's name takes in the comments after the item", Flavor::sqlite, "select 7--2\n, 8 /*c*/ from t",
       "SELECT 7--2\n, 8 /*c*/\nFROM t\n"},
      {"GROUP without BY is part of the item", Flavor::mysql,
       "select percentile_disc(0.5) within group(order by b)  over () from t group by a",
       "SELECT percentile_disc(0.5) within group(order by b)  over ()\nFROM t\nGROUP BY a\n"},
      {"modifiers are laid out, the items kept", Flavor::mysql, "select distinct a+1 from t",
       "SELECT DISTINCT a+1\nFROM t\n"},
      {"a derived table", Flavor::mysql, "select * from (select a+1 from t where b=1) s",
       "SELECT *\nFROM (\n  SELECT a+1\n  FROM t\n  WHERE b = 1) s\n"},
      {"a procedure's body", Flavor::mysql, "create procedure p() begin select concat(a,'a') from t; end",
       "CREATE procedure p() BEGIN\nSELECT concat(a,'a')\nFROM t;\n\nEND\n"},
      {"a row of VALUES names columns", Flavor::mysql, "values (1+2, 'x')", "VALUES (1+2, 'x')\n"},
      {"the rows of an INSERT name nothing", Flavor::mysql, "insert into t values (1+2, default)",
       "INSERT INTO t\nVALUES (1 + 2, DEFAULT)\n"},
      {"RETURNING items", Flavor::sqlite, "insert into t values (1) returning a+1, b as c",
       "INSERT INTO t\nVALUES (1)\nRETURNING a+1, b AS c\n"},
      {"PostgreSQL lays every item out", Flavor::postgres, "select concat(a,'a'), a  +  1 from t",
       "SELECT concat(a, 'a'), a + 1\nFROM t\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pretty_print_sql(c.script, c.flavor), c.expected);
  }
}

// Sub-queries nested `levels` deep.
std::string nested_selects(std::size_t levels) {
  std::string script;
  for (std::size_t i = 0; i < levels; ++i) script += "select a, b from (";
  script += "select 1";
  for (std::size_t i = 0; i < levels; ++i) script += ") s where x = 1";
  return script;
}

// The statements the editor's run path cuts from a script, each as its
// tokens, words in upper case: what two texts must agree on for the run
// path to send the same statements (up to layout).
std::vector<std::string> run_path_statements(std::string_view script, Flavor flavor) {
  std::vector<std::string> out;
  for (const StatementInfo& info : analyze_statements(script, flavor)) {
    const std::string_view text = statement_text(script, info);
    std::string tokens;
    for (const Token& token : tokenize_sql(text, flavor)) {
      if (token.kind == TokenKind::space) continue;
      std::string piece(token_text(text, token));
      if (token.kind == TokenKind::word) piece = sql_text::ascii_upper(piece);
      tokens += piece + "\x01";
    }
    out.push_back(tokens);
  }
  return out;
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    lines.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// Procedures, functions and triggers are written between DELIMITER lines.
// Format joined "DELIMITER //" with the next statement and wrote
// "DELIMITER;", so that the body's statements ran one by one: a procedure
// meant to delete rows deleted them at once. The lines stay as written and
// the text between them is cut by the delimiter in force.
TEST(PrettyPrint, KeepsDelimiterLinesAndWhatTheyHoldTogether) {
  const char* const scripts[] = {
      "DELIMITER //\nCREATE PROCEDURE purge_old() BEGIN DELETE FROM orders WHERE id < 3; END//\nDELIMITER ;\n"
      "CALL purge_old();",
      "delimiter $$\ncreate function f(x int) returns int deterministic\nbegin\n  declare y int default 1;\n"
      "  set y = x + 1;\n  return y;\nend $$\ndelimiter ;\nselect f(1);",
      "DELIMITER ;;\nCREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW BEGIN\n  IF NEW.b = 0 THEN SET NEW.b = 1; "
      "END IF;\nEND ;;\nDELIMITER ;\nINSERT INTO t VALUES (1, 0);",
      "/*!50003 SET @saved_sql_mode = @@sql_mode */ ;\nDELIMITER ;;\n/*!50003 CREATE*/ /*!50017 DEFINER=`root`@`%`*/ "
      "/*!50003 TRIGGER tr AFTER DELETE ON t FOR EACH ROW insert into log values (OLD.a) */;;\nDELIMITER ;\n",
      "DELIMITER |\nCREATE EVENT e ON SCHEDULE EVERY 1 DAY DO BEGIN UPDATE t SET a = a + 1; DELETE FROM u; END|\n"
      "DELIMITER ;\nSELECT 1;",
      "delimiter //\nselect 1; select 2//\nselect 3 //\ndelimiter ;\nselect 4;",
      "-- routines\nDELIMITER //   \r\nCREATE PROCEDURE p() SELECT 1//\r\nDELIMITER ;\r\n",
  };
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    const std::string pretty = pretty_print_sql(script, Flavor::mysql);
    EXPECT_EQ(run_path_statements(pretty, Flavor::mysql), run_path_statements(script, Flavor::mysql)) << pretty;
    // Every DELIMITER line is a line of its own, as written.
    std::vector<std::string> written;
    for (std::string line : lines_of(script)) {
      while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
      if (line.starts_with("DELIMITER") || line.starts_with("delimiter")) written.push_back(line);
    }
    std::vector<std::string> formatted;
    for (const std::string& line : lines_of(pretty)) {
      if (line.starts_with("DELIMITER") || line.starts_with("delimiter")) formatted.push_back(line);
    }
    EXPECT_EQ(formatted, written) << pretty;
  }
  EXPECT_EQ(pretty_print_sql("DELIMITER //\ncreate procedure p() begin delete from t where id<3; select 1; end//\n"
                             "DELIMITER ;\ncall p();",
                             Flavor::mysql),
            "DELIMITER //\n\nCREATE procedure p() BEGIN\nDELETE FROM t\nWHERE id < 3;\nSELECT 1;\nend//\n\n"
            "DELIMITER ;\n\ncall p();\n");
}

// A quote's end depends on the session: a backslash escapes under MariaDB's
// default but not under NO_BACKSLASH_ESCAPES, and in PostgreSQL only with
// standard_conforming_strings off. Format read 'C:\' by one rule only and
// respaced the text of the next string ("x--1 /* y */  z" was stored as
// "x - - 1 /* y */ z"). A statement with such a quote is kept as written,
// and so is every statement after it, whose start that quote decides; the
// statements before it are laid out, and E'' and U&'' strings (one reading
// in every mode) are no reason to keep anything.
TEST(PrettyPrint, KeepsStatementsWhoseQuotesTheSessionReads) {
  struct Mode {
    const char* name;
    Flavor flavor;
    const char* statement;
    // Whether the run path's own reading closes every quote of the
    // statement, so that the next statement is one of its own.
    bool closes = true;
  };
  const Mode kept[] = {
      {"backslash before a quote", Flavor::mysql, "INSERT INTO p VALUES ('C:\\', 'x--1 /* y */  z')", false},
      {"escaped quote", Flavor::mysql, "insert into p values ('it\\'s',  'a  b')"},
      {"double quotes", Flavor::mysql, "select \"a\\\"  b\" ,  \"c\""},
      {"standard strings", Flavor::postgres, "insert into p values ('C:\\', 'x--1 /* y */  z')"},
      {"vertica", Flavor::vertica, "select 'a\\',  'b  c'"},
  };
  for (const Mode& m : kept) {
    SCOPED_TRACE(m.name);
    const std::string script = std::string("select  1;\n") + m.statement + ";\nselect  2;";
    const std::string pretty = pretty_print_sql(script, m.flavor);
    EXPECT_EQ(run_path_statements(pretty, m.flavor), run_path_statements(script, m.flavor));
    // The final line feed is added unless a quote is open at the end, where it would join the text.
    EXPECT_EQ(pretty, std::string("SELECT 1;\n\n") + m.statement + ";\nselect  2;" + (m.closes ? "\n" : ""));
  }
  // Without backslash escapes the first statement below holds "a; select ...": laying out what
  // the default reading takes for a second statement would change that text.
  const Mode whole[] = {
      {"a cut inside the quote", Flavor::mysql,
       "INSERT INTO p VALUES ('C:\\', 'a; select 1 from dual where 1 = 1 -- ');"},
      {"standard strings off", Flavor::postgres, "INSERT INTO p VALUES ('x\\'; select 1 from t where a = 1 -- ');"},
  };
  for (const Mode& m : whole) {
    SCOPED_TRACE(m.name);
    const std::string script = std::string("select  1;\n") + m.statement;
    EXPECT_EQ(pretty_print_sql(script, m.flavor), std::string("SELECT 1;\n\n") + m.statement + "\n");
  }
  const Mode laid_out[] = {
      {"escape strings", Flavor::postgres, "select E'a\\'b',  'c'"},
      {"unicode strings", Flavor::postgres, "select U&'d\\0061t',  'c'"},
      {"dollar quotes", Flavor::postgres, "select $$a\\$$,  'c'"},
      {"sqlite", Flavor::sqlite, "select 'a\\',  'c'"},
      {"backticks", Flavor::mysql, "select `a\\`,  'c'"},
  };
  for (const Mode& m : laid_out) {
    SCOPED_TRACE(m.name);
    EXPECT_EQ(pretty_print_sql(m.statement, m.flavor).find("  "), std::string::npos);
  }
}

// The rows of a COPY from the client are data, up to the line "\.": blanks,
// tabs and empty lines are values there. What follows is laid out again.
// A line of psql's own commands stays a line of its own.
TEST(PrettyPrint, KeepsTheDataOfACopyAsWritten) {
  const std::string data = "1\tO'Brien  and\tx\n\n2\t\\N\t-- no comment\n\\.";
  const std::string script = "\\restrict  k1\ncopy  public.t (a, b, c) from stdin;\n" + data +
                             "\nselect  1;\n  \\connect  other\nselect 2;\ncopy t from STDIN;\n3\t4\n";
  EXPECT_EQ(pretty_print_sql(script, Flavor::postgres),
            "\\restrict  k1\ncopy public.t(a, b, c)\nFROM stdin;\n" + data +
                "\n\nSELECT 1;\n\n\\connect  other\nSELECT 2;\n\ncopy t\nFROM STDIN;\n3\t4\n");
}

// A line that ends a batch ends it only alone on its line: laid out after
// the statement before it ("GO BEGIN TRAN"), it joined two batches, and
// every statement from there on was written as it was.
TEST(PrettyPrint, KeepsBatchLinesAloneAndLaysOutTheBatchesAround) {
  const Case cases[] = {
      {"GO between batches", Flavor::sqlserver, "select a from t\nGO\nselect b from u\ngo\n",
       "SELECT a\nFROM t\nGO\nSELECT b\nFROM u\ngo\n"},
      {"GO after a procedure's END", Flavor::sqlserver,
       "CREATE PROCEDURE p AS BEGIN select a from t where x = @p1; end;\nGO\nBEGIN TRAN; update t set a = 1; commit;",
       "CREATE PROCEDURE p AS BEGIN\nSELECT a\nFROM t\nWHERE x = @p1;\n\nEND;\n\nGO\nBEGIN TRAN;\n\nUPDATE t\nSET a = 1;"
       "\n\nCOMMIT;\n"},
      {"GO with a comment after it", Flavor::sqlserver, "select 1\n  GO  -- next\nselect 2",
       "SELECT 1\nGO\n-- next\nSELECT 2\n"},
      {"a column named go", Flavor::sqlserver, "select go from t", "SELECT go\nFROM t\n"},
      {"slash after a statement without a semicolon", Flavor::oracle, "select 1 from dual\n/\nselect 2 from dual;",
       "SELECT 1\nFROM dual\n/\nSELECT 2\nFROM dual;\n"},
      {"slash after a block", Flavor::oracle, "begin update t set a = 1; end;\n/\nselect 2 from dual\n/\n",
       "BEGIN\nUPDATE t\nSET a = 1;\n\nEND;\n\n/\nSELECT 2\nFROM dual\n/\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pretty = pretty_print_sql(c.script, c.flavor);
    EXPECT_EQ(pretty, c.expected);
    EXPECT_EQ(run_path_statements(pretty, c.flavor), run_path_statements(c.script, c.flavor));
    EXPECT_EQ(pretty_print_sql(pretty, c.flavor), pretty);
  }
}

// Where the layout would change what the run path sends, the text keeps its
// own: a word "delimiter" that no line starts is no command, and would be
// one at the start of the line Format gives it.
TEST(PrettyPrint, NeverChangesWhatTheRunPathSends) {
  const Case cases[] = {
      {"a statement named delimiter", Flavor::mysql, "select 1; delimiter //\nselect 2//",
       "select 1; delimiter //\nselect 2//"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pretty = pretty_print_sql(c.script, c.flavor);
    EXPECT_EQ(run_path_statements(pretty, c.flavor), run_path_statements(c.script, c.flavor));
    EXPECT_EQ(pretty, c.expected);
  }
}

// Indenting every line by its depth made deep nesting grow with the square
// of its depth (90 KB of nested selects gave 100 MB): eight times the
// nesting now gives eight times the output and about eight times the time,
// far from the 64 times of the square, however loaded the machine. Times
// are this thread's CPU time (a busy machine stretches wall time unevenly)
// over 100 ms or more of runs.
TEST(PrettyPrint, DeepNestingStaysLinearInSizeAndTime) {
  constexpr std::size_t kLevels = 1500;
  const std::string small = nested_selects(kLevels);
  const std::string large = nested_selects(8 * kLevels);
  const std::string small_out = pretty_print_sql(small, Flavor::postgres);
  const std::string large_out = pretty_print_sql(large, Flavor::postgres);

  EXPECT_LT(small_out.size(), 5 * small.size());
  const double size_ratio = static_cast<double>(large_out.size()) / static_cast<double>(small_out.size());
  EXPECT_LT(size_ratio, 8.8) << small_out.size() << " then " << large_out.size();
  const cv::testing::Growth growth = cv::testing::timed_growth(
      [&] { EXPECT_EQ(pretty_print_sql(small, Flavor::postgres).size(), small_out.size()); },
      [&] { EXPECT_EQ(pretty_print_sql(large, Flavor::postgres).size(), large_out.size()); }, 24,
      cv::testing::thread_cpu_seconds);
  EXPECT_LT(growth.ratio(), 24) << growth.small << " s then " << growth.large << " s";

  // Indentation stops at 16 levels of two blanks.
  std::size_t widest = 0;
  for (std::size_t at = 0; at < large_out.size();) {
    const std::size_t end = std::min(large_out.find('\n', at), large_out.size());
    const std::size_t text = large_out.find_first_not_of(' ', at);
    widest = std::max(widest, std::min(text, end) - at);
    at = end + 1;
  }
  EXPECT_EQ(widest, 32u);
  EXPECT_NE(large_out.find("\n" + std::string(32, ' ') + "SELECT a, b\n"), std::string::npos);
}


// Seeded scripts of pieces that reach every rule the layout has and the
// run check reads (phrases, names, glued tokens, calls, COPY data, psql
// lines, delimiters, batch lines, strings that join), in random case and
// with random blanks. Their output is pinned in a file: a change meant to
// make Format faster must give every byte of it. One script per seed and
// flavor, so a failure names the text to rerun.
std::vector<std::string_view> pin_pieces(Flavor flavor) {
  std::vector<std::string_view> out = {
      "select a.id, b.name n, count(*) as total from orders a left outer join customers b on a.cid = b.id",
      "where a.x between 1 and 2 and b.note <> 'it''s; fine' or not a.y is null",
      "group by a.id order by n desc limit 5 offset 2;",
      "insert into t (a, b) values (1, 'x'), (2, 1e-3), (3, .5);",
      "update t set status = 1, full = 2 where t.view = 3 returning id, status;",
      "delete from \"Quoted Table\" where k in (select k from u union all select k from v);",
      "select 1 as select, x recall, call_me from t;",
      "call proc(1, 'a');",
      "execute stmt using @v;",
      "-- a line comment; with a semicolon\n",
      "/* block */ select @v, @@sql_mode, :p, $1, ?, #p from t where a->>'k' <= 2;",
      "with recursive r as (select 1 union select n + 1 from r) select * from r;",
      "create table t (id int primary key, k int references u (id) on delete cascade, unique (k));",
      "alter table t add column c int, drop constraint k, alter column d set default 0;",
      "select case when a then 'x' else 'y' end, cast(b as text), interval '1 day' from t cross join u;",
      "select 'a'\n'b', U&'\\0041', x'1F', 7or 1;",
  };
  switch (flavor) {
    case Flavor::postgres:
      out.push_back("copy t (a, b) from stdin;\n1\t2\n3\t4\n\\.\n");
      out.push_back("\\connect db\n");
      out.push_back("select E'a\\'b', 'C:\\';");
      out.push_back("create function f() returns int as $b$ begin return 1; end; $b$ language plpgsql;");
      break;
    case Flavor::mysql:
      out.push_back("delimiter //\ncreate procedure p() begin select 1; end//\ndelimiter ;\n");
      out.push_back("/*!40101 set names utf8mb4 */;");
      out.push_back("select count (*), sum(a) from `t` where b = 'a\\'b';");
      out.push_back("select a, b from t values (1, 2);");
      break;
    case Flavor::sqlserver:
      out.push_back("create procedure p as begin select [a]]b] from #tmp where x = @p1; end;\ngo\n");
      out.push_back("begin tran; update t set a = 1; commit;");
      out.push_back("exec p 1;");
      break;
    case Flavor::oracle:
      out.push_back("begin update t set a = q'[it's]'; commit; end;\n/\n");
      out.push_back("select * from dual where a = :1\n/\n");
      break;
    default:
      out.push_back("select a from t returning b;");
      break;
  }
  return out;
}

std::string pinned_sample() {
  constexpr int kSeeds = 25;
  const Flavor flavors[] = {Flavor::postgres, Flavor::mysql,  Flavor::sqlserver,
                            Flavor::oracle,   Flavor::sqlite, Flavor::duckdb};
  std::string sample;
  for (const Flavor flavor : flavors) {
    const std::vector<std::string_view> pieces = pin_pieces(flavor);
    for (int seed = 1; seed <= kSeeds; ++seed) {
      // The engine's raw numbers, the same on every library (distributions
      // are not).
      std::mt19937 random(static_cast<unsigned>(seed * 131 + static_cast<int>(flavor)));
      std::string script;
      for (int n = 0; n < 10; ++n) {
        std::string piece(pieces[random() % pieces.size()]);
        const unsigned casing = random() % 3;
        for (char& c : piece) {
          if (casing == 1) c = sql_text::ascii_upper(c);
          if (casing == 2 && random() % 4 == 0) c = sql_text::ascii_upper(c);
        }
        for (const char c : piece) {
          if (c == ' ') {
            static constexpr std::string_view kBlanks[] = {" ", " ", " ", "\n", "\t", "  ", ""};
            script += kBlanks[random() % std::size(kBlanks)];
          } else {
            script += c;
          }
        }
        script += random() % 2 ? "\n" : " ";
      }
      sample += "==== flavor " + std::to_string(static_cast<int>(flavor)) + " seed " + std::to_string(seed) +
                "\n" + script + "\n---- formatted\n" + pretty_print_sql(script, flavor);
    }
  }
  return sample;
}

TEST(PrettyPrint, SeededScriptsFormatAsPinned) {
  const char* source = std::getenv("CV_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::string path = std::string(source) + "/tests/format_corpus/pretty_seeded.expected";
  const std::string sample = pinned_sample();
  if (const char* update = std::getenv("CV_UPDATE_PRETTY_PIN"); update != nullptr && *update != '\0') {
    std::ofstream(path, std::ios::binary) << sample;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  const std::string pinned{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (pinned == sample) return;
  // Name the first script whose output moved.
  const auto [differs, unused] = std::mismatch(pinned.begin(), pinned.end(), sample.begin(), sample.end());
  const std::size_t at = static_cast<std::size_t>(differs - pinned.begin());
  const std::size_t found = sample.rfind("==== flavor", at);
  const std::size_t header = found == std::string::npos ? 0 : found;
  FAIL() << "the output differs from the pinned one at byte " << at << ", in:\n"
         << sample.substr(header, at - header + 200);
}
}  // namespace
}  // namespace cv
