/*
 * Runs scripts through the statement splitter and compares the pieces, their classification, their
 * UTF-16 positions, their parameter counts and their JSON form with expected values. Most tests
 * are tables of SplitCase rows: check() hands a row to statements(), which turns the byte ranges
 * from analyze_statements back into text, so a wrong cut shows as a wrong string. The later tests
 * look at StatementInfo directly. Two of them pass their own classifier, which records what it is
 * given in g_seen; a test that reads g_seen has to clear it first.
 */
#include "core/sql/split_statements.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/writer.hpp"

namespace cv {
namespace {

// Keeps only the text between start and end, so the tables built on it say nothing about positions
// in UTF-16, kinds or parameters; those have tests of their own.
std::vector<std::string> statements(std::string_view script, Flavor flavor) {
  std::vector<std::string> out;
  for (const StatementInfo& s : analyze_statements(script, flavor)) {
    // start and end are byte offsets, and substr takes a length, hence the subtraction. In "SELECT
    // 1; SELECT 2" the second statement has start 10 and end 18, so 8 bytes are copied. from and
    // to would pick the wrong bytes as soon as a script holds a character outside ASCII.
    out.emplace_back(script.substr(s.start, s.end - s.start));
  }
  return out;
}

// One row of a table. Rows are written as brace lists without field names, so the order of the
// fields is part of every row, and a new field belongs at the end.
struct SplitCase {
  const char* name;
  Flavor flavor;
  std::string script;
  // The exact text of the statements in script order, without the separators that ended them. An
  // empty list means that the script holds no statement at all.
  std::vector<std::string> expected;
};

void check(const SplitCase& c) {
  // Adds the row's name to a failure message. A whole table runs through the same EXPECT_EQ below,
  // so the line number alone would not tell which row failed.
  SCOPED_TRACE(c.name);
  // Compares the number of statements, their order and every byte of their text, including white
  // space and comments inside a statement. EXPECT rather than ASSERT records the failure and lets
  // the rows after it run.
  EXPECT_EQ(statements(c.script, c.flavor), c.expected);
}

// Separators that every SQL language shares, and the ones that are not.
TEST(SplitStatements, CutsAtSemicolonsOutsideLiterals) {
  // Pairs of rows give nearly the same text to two languages. In 'a\'; SELECT 2 the backslash is
  // plain text for Postgres, so the string closes at the next quote and the ";" cuts; in MySQL \'
  // is an escaped quote, and the string runs on to the next one. Likewise "SELECT (1; 2)" is one
  // statement for Postgres but two for SQLite. A change to the shared lexing has to keep both
  // sides of such a pair.
  const SplitCase cases[] = {
      {"two statements", Flavor::postgres, "SELECT 1; SELECT 2", {"SELECT 1", "SELECT 2"}},
      {"empty statements vanish", Flavor::postgres, "SELECT 1;;", {"SELECT 1"}},
      {"comments only", Flavor::postgres, "-- a\n/* b */\n", {}},
      {"empty script", Flavor::postgres, "", {}},
      {"comments stay out of the range", Flavor::postgres, "/* lead */ SELECT 1 -- tail\n;",
       {"SELECT 1"}},
      {"inner comment stays in", Flavor::postgres, "SELECT /* ; */ 1", {"SELECT /* ; */ 1"}},
      {"string", Flavor::postgres, "SELECT ';'; SELECT 2", {"SELECT ';'", "SELECT 2"}},
      {"quoted identifier", Flavor::postgres, "SELECT \"a;b\" FROM t", {"SELECT \"a;b\" FROM t"}},
      {"dollar-quoted body", Flavor::postgres,
       "CREATE FUNCTION f() RETURNS int AS $body$ BEGIN RETURN 1; END; $body$ LANGUAGE plpgsql; SELECT f()",
       {"CREATE FUNCTION f() RETURNS int AS $body$ BEGIN RETURN 1; END; $body$ LANGUAGE plpgsql",
        "SELECT f()"}},
      {"nested comment", Flavor::postgres, "SELECT 1 /* a /* ; */ ; */ + 2; SELECT 3",
       {"SELECT 1 /* a /* ; */ ; */ + 2", "SELECT 3"}},
      // As psql reads it: the server then refuses the whole text, and nothing after the ";" runs alone.
      {"brackets hold the cut", Flavor::postgres, "SELECT (1; 2)", {"SELECT (1; 2)"}},
      {"brackets do not matter elsewhere", Flavor::sqlite, "SELECT (1; 2)", {"SELECT (1", "2)"}},
      {"mysql backslash escape", Flavor::mysql, "SELECT 'a\\';b'; SELECT 2", {"SELECT 'a\\';b'", "SELECT 2"}},
      {"postgres has no backslash escape", Flavor::postgres, "SELECT 'a\\'; SELECT 2",
       {"SELECT 'a\\'", "SELECT 2"}},
      {"mysql hash comment", Flavor::mysql, "SELECT 1 # ; x\n; SELECT 2", {"SELECT 1", "SELECT 2"}},
      {"unterminated string runs to the end", Flavor::postgres, "SELECT 'a; SELECT 2", {"SELECT 'a; SELECT 2"}},
  };
  // An unclosed string takes in everything up to the end of the script, ";" included, and still
  // gives one statement instead of an error. A second ";" with nothing before it gives no entry,
  // so callers get no empty ranges.
  for (const auto& c : cases) check(c);
}

// A ";" inside the body of a routine belongs to the routine, so the cut has to wait for the END
// that closes the outermost BEGIN. The same words outside a CREATE of a routine may be a
// transaction, which does split.
TEST(SplitStatements, KeepsRoutineBodiesWhole) {
  // The definer row read as nesting: BEGIN 1, IF 2, END IF 1, CASE 2, END CASE 1, WHILE 2, END
  // WHILE 1, END 0, and only then does the ";" cut. If the IF after END counted as a new block,
  // the depth would not get back to 0 and "SELECT 9" would be swallowed. The SQLite row needs the
  // END of a CASE expression paired with its CASE, or the trigger would end before its DELETE.
  const SplitCase cases[] = {
      {"mysql procedure", Flavor::mysql,
       "CREATE PROCEDURE p() BEGIN SELECT 1; SELECT 2; END; SELECT 3",
       {"CREATE PROCEDURE p() BEGIN SELECT 1; SELECT 2; END", "SELECT 3"}},
      {"mysql bare block splits", Flavor::mysql, "BEGIN SELECT 1; SELECT 2; END; SELECT 3",
       {"BEGIN SELECT 1", "SELECT 2", "END", "SELECT 3"}},
      {"mysql definer, END IF and END CASE", Flavor::mysql,
       "CREATE DEFINER=`root`@`%` FUNCTION f(x int) RETURNS int BEGIN IF x > 0 THEN RETURN 1; END IF; "
       "CASE x WHEN 1 THEN RETURN 2; END CASE; WHILE x > 0 DO SET x = x - 1; END WHILE; RETURN 0; END; SELECT 9",
       {"CREATE DEFINER=`root`@`%` FUNCTION f(x int) RETURNS int BEGIN IF x > 0 THEN RETURN 1; END IF; "
        "CASE x WHEN 1 THEN RETURN 2; END CASE; WHILE x > 0 DO SET x = x - 1; END WHILE; RETURN 0; END",
        "SELECT 9"}},
      {"mysql trigger", Flavor::mysql,
       "CREATE TRIGGER t BEFORE INSERT ON x FOR EACH ROW BEGIN SET NEW.a = 1; END; SELECT 1",
       {"CREATE TRIGGER t BEFORE INSERT ON x FOR EACH ROW BEGIN SET NEW.a = 1; END", "SELECT 1"}},
      {"mysql table is no routine", Flavor::mysql, "CREATE TABLE begin_t (a int); SELECT 1",
       {"CREATE TABLE begin_t (a int)", "SELECT 1"}},
      {"sqlite trigger", Flavor::sqlite,
       "CREATE TEMP TRIGGER tr AFTER INSERT ON t BEGIN UPDATE u SET n = CASE WHEN 1 THEN 2 END; "
       "DELETE FROM v; END; SELECT 1",
       {"CREATE TEMP TRIGGER tr AFTER INSERT ON t BEGIN UPDATE u SET n = CASE WHEN 1 THEN 2 END; "
        "DELETE FROM v; END",
        "SELECT 1"}},
      {"sqlite bare BEGIN splits", Flavor::sqlite, "BEGIN; SELECT 1; COMMIT", {"BEGIN", "SELECT 1", "COMMIT"}},
  };
  for (const auto& c : cases) check(c);
}

// psql's rule: a CREATE FUNCTION or PROCEDURE with a standard body holds
// its ";" between BEGIN and END, a CASE inside counting as a block too;
// BEGIN and END inside parentheses, or in any other statement, count for
// nothing.
TEST(SplitStatements, PostgresStandardBodiesStayWhole) {
  // In the row with a CASE inside the body the depth goes BEGIN 1, CASE 2, END 1, END 0, so the
  // cut comes after the second END. Without counting CASE, the first END would close the body and
  // "SELECT 3" would be cut off from it. In the next row no BEGIN came first, so CASE opens
  // nothing and the statement ends at the first ";".
  const SplitCase cases[] = {
      {"function with begin atomic", Flavor::postgres,
       "CREATE FUNCTION f(a int) RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT a + 1; SELECT 2; END; SELECT f(1)",
       {"CREATE FUNCTION f(a int) RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT a + 1; SELECT 2; END",
        "SELECT f(1)"}},
      {"or replace procedure, any case", Flavor::postgres,
       "create or replace procedure p() language sql begin atomic insert into t values (1); end;\nCALL p()",
       {"create or replace procedure p() language sql begin atomic insert into t values (1); end", "CALL p()"}},
      {"case inside the body", Flavor::postgres,
       "CREATE FUNCTION f(a int) RETURNS int BEGIN ATOMIC SELECT CASE WHEN a > 0 THEN 1 ELSE 2 END; "
       "SELECT 3; END; SELECT 4",
       {"CREATE FUNCTION f(a int) RETURNS int BEGIN ATOMIC SELECT CASE WHEN a > 0 THEN 1 ELSE 2 END; "
        "SELECT 3; END",
        "SELECT 4"}},
      {"case outside a body opens nothing", Flavor::postgres,
       "CREATE FUNCTION f(a int) RETURNS int RETURN CASE WHEN a > 0 THEN 1 END; SELECT 2",
       {"CREATE FUNCTION f(a int) RETURNS int RETURN CASE WHEN a > 0 THEN 1 END", "SELECT 2"}},
      {"words in parentheses count for nothing", Flavor::postgres,
       "CREATE FUNCTION f(\"x\" int, begin int) RETURNS int LANGUAGE sql RETURN 1; SELECT 2",
       {"CREATE FUNCTION f(\"x\" int, begin int) RETURNS int LANGUAGE sql RETURN 1", "SELECT 2"}},
      {"dollar-quoted bodies as before", Flavor::postgres,
       "CREATE FUNCTION f() RETURNS int AS $$ BEGIN RETURN 1; END $$ LANGUAGE plpgsql; SELECT 1",
       {"CREATE FUNCTION f() RETURNS int AS $$ BEGIN RETURN 1; END $$ LANGUAGE plpgsql", "SELECT 1"}},
      {"a transaction is no block", Flavor::postgres, "BEGIN; SELECT 1; END; SELECT 2",
       {"BEGIN", "SELECT 1", "END", "SELECT 2"}},
      {"other CREATE statements", Flavor::postgres,
       "CREATE TABLE t (a int); CREATE OR REPLACE VIEW v AS SELECT CASE WHEN true THEN 1 END; BEGIN; END",
       {"CREATE TABLE t (a int)", "CREATE OR REPLACE VIEW v AS SELECT CASE WHEN true THEN 1 END", "BEGIN",
        "END"}},
      {"trigger calling a function", Flavor::postgres,
       "CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW EXECUTE FUNCTION f(); BEGIN; COMMIT",
       {"CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW EXECUTE FUNCTION f()", "BEGIN", "COMMIT"}},
      {"only the first words decide", Flavor::postgres,
       "SELECT 'a' AS create, 1 AS function BEGIN; SELECT 2",
       {"SELECT 'a' AS create, 1 AS function BEGIN", "SELECT 2"}},
      {"each statement starts afresh", Flavor::postgres,
       "CREATE FUNCTION f() RETURNS int BEGIN ATOMIC SELECT 1; END; BEGIN; SELECT 2; COMMIT",
       {"CREATE FUNCTION f() RETURNS int BEGIN ATOMIC SELECT 1; END", "BEGIN", "SELECT 2", "COMMIT"}},
      // psql's rule: a ";" inside brackets ends nothing, as in a rule of several actions.
      {"a rule of several actions", Flavor::postgres,
       "CREATE RULE r AS ON INSERT TO a DO ALSO (INSERT INTO b VALUES (NEW.v); INSERT INTO b VALUES (NEW.v * 10));"
       " SELECT 1",
       {"CREATE RULE r AS ON INSERT TO a DO ALSO (INSERT INTO b VALUES (NEW.v); INSERT INTO b VALUES (NEW.v * 10))",
        "SELECT 1"}},
      {"an instead rule with a condition", Flavor::postgres,
       "create rule r as on update to a where old.v > 0 do instead (update b set v = 1; delete from c); select 2",
       {"create rule r as on update to a where old.v > 0 do instead (update b set v = 1; delete from c)",
        "select 2"}},
      {"brackets close before the cut", Flavor::postgres, "SELECT (1); SELECT ((2)); SELECT 3",
       {"SELECT (1)", "SELECT ((2))", "SELECT 3"}},
  };
  // Whatever a statement has learnt about itself must be gone when the next one starts. After a
  // CREATE FUNCTION with a body, a plain "BEGIN;" has to be a transaction again; if the routine
  // flag or the depth were carried over, "BEGIN", "SELECT 2" and "COMMIT" would come out as one
  // statement.
  for (const auto& c : cases) check(c);
}

// Scripts in the mysql client's form: DELIMITER lines are never sent, and
// the statements between them end at the delimiter in force, which is
// taken off, whatever ";" they hold.
TEST(SplitStatements, MySqlDelimiterLines) {
  // Whether a DELIMITER line counts depends on what stands before it. After "SELECT 1" with no ";"
  // the statement is still pending, so the line is part of its text, "$$" does not come into force
  // and the later ";" cuts. After "BEGIN SELECT 1;" the line is recognised although the block is
  // open: it ends the procedure there, and "$$" is the delimiter from then on.
  const SplitCase cases[] = {
      {"routine between delimiter lines", Flavor::mysql,
       "DELIMITER $$\nCREATE PROCEDURE p() BEGIN SELECT 1; SELECT 2; END$$\nDELIMITER ;\nCALL p();",
       {"CREATE PROCEDURE p() BEGIN SELECT 1; SELECT 2; END", "CALL p()"}},
      {"dump style", Flavor::mysql,
       "DELIMITER ;;\nCREATE DEFINER=`root`@`localhost` FUNCTION `f`() RETURNS int\nBEGIN\n  RETURN 1;\nEND ;;\n"
       "DELIMITER ;\nSELECT f();",
       {"CREATE DEFINER=`root`@`localhost` FUNCTION `f`() RETURNS int\nBEGIN\n  RETURN 1;\nEND", "SELECT f()"}},
      {"inner semicolons of plain statements stay", Flavor::mysql, "DELIMITER //\nSELECT 1; SELECT 2//\nSELECT 3//",
       {"SELECT 1; SELECT 2", "SELECT 3"}},
      {"blocks do not matter under a delimiter", Flavor::mysql,
       "DELIMITER $$\nBEGIN NOT ATOMIC SELECT 1$$\nSELECT 2$$",
       {"BEGIN NOT ATOMIC SELECT 1", "SELECT 2"}},
      {"delimiter inside a word", Flavor::mysql, "delimiter $$\nSELECT 1 AS a$$SELECT 2$$",
       {"SELECT 1 AS a", "SELECT 2"}},
      {"pending statement: a plain line", Flavor::mysql, "SELECT 1\nDELIMITER $$\nSELECT 2;",
       {"SELECT 1\nDELIMITER $$\nSELECT 2"}},
      {"a delimiter line ends an open block", Flavor::mysql,
       "CREATE PROCEDURE p() BEGIN SELECT 1;\nDELIMITER $$\nSELECT 2$$",
       {"CREATE PROCEDURE p() BEGIN SELECT 1", "SELECT 2"}},
      {"last statement without its delimiter", Flavor::mysql, "DELIMITER $$\nSELECT 1$$\nSELECT 2",
       {"SELECT 1", "SELECT 2"}},
      {"a line of its own only", Flavor::mysql, "DELIMITER $$", {}},
      {"a byte-order mark before the first delimiter line", Flavor::mysql,
       "\xEF\xBB\xBF" "DELIMITER $$\nSELECT 1; SELECT 2$$\nDELIMITER ;\nSELECT 3;",
       {"SELECT 1; SELECT 2", "SELECT 3"}},
      {"a byte-order mark before a plain statement", Flavor::mysql, "\xEF\xBB\xBF" "SELECT 1; SELECT 2",
       {"SELECT 1", "SELECT 2"}},
  };
  // The byte-order mark stands in a literal of its own because a hex escape in C++ takes in every
  // hex digit that follows. Written in one literal, "\xBF" followed by "DELIMITER" would read on
  // through the D and the E. The mark must neither hide the first DELIMITER line nor show up in
  // the range of the first statement.
  for (const auto& c : cases) check(c);
}

// What a text kept whole by a custom delimiter does is what any of its
// statements does.
TEST(SplitStatements, ClassifiesEveryStatementOfADelimitedText) {
  // The custom delimiter keeps "SELECT 1; DROP TABLE t" as one entry. Its kind comes from the
  // first statement, select, while writes and destructive come from the DROP behind it. Judged by
  // its first words alone, the entry would pass for a harmless read.
  const auto hidden = analyze_statements("DELIMITER $$\nSELECT 1; DROP TABLE t$$\nSELECT 2$$", Flavor::mysql);
  // ASSERT rather than EXPECT, since the lines below index the vector; with fewer entries than
  // expected the test must stop here instead of reading past the end. The other tests that index a
  // result do the same.
  ASSERT_EQ(hidden.size(), 2u);
  EXPECT_EQ(hidden[0].kind, StatementKind::select);
  EXPECT_TRUE(hidden[0].writes);
  EXPECT_EQ(hidden[0].destructive, DestructiveReason::drop);
  // The DROP counts for its own entry only: "SELECT 2", cut by the next "$$", is a read again.
  EXPECT_FALSE(hidden[1].writes);

  // The counterpart: several statements in one entry are no reason to call it a write. With reads
  // only, writes stays false and destructive stays empty.
  const auto reads = analyze_statements("DELIMITER //\nSELECT 1; SELECT 2//", Flavor::mysql);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_FALSE(reads[0].writes);
  EXPECT_EQ(reads[0].destructive, std::nullopt);
}

// Executable comments are statement text: kept in the range, and a
// statement made only of them is one.
TEST(SplitStatements, MySqlExecutableComments) {
  const SplitCase cases[] = {
      {"partitioning stays in", Flavor::mysql,
       "CREATE TABLE t1 (a INT) /*!50100 PARTITION BY HASH (a) PARTITIONS 5 */; SELECT 1",
       {"CREATE TABLE t1 (a INT) /*!50100 PARTITION BY HASH (a) PARTITIONS 5 */", "SELECT 1"}},
      {"statement made of one", Flavor::mysql, "/*!40101 SET NAMES utf8mb4 */;\n/*!40103 SET TIME_ZONE='+00:00' */;",
       {"/*!40101 SET NAMES utf8mb4 */", "/*!40103 SET TIME_ZONE='+00:00' */"}},
      {"empty one", Flavor::mysql, "/*!*/;\nSELECT 2", {"/*!*/", "SELECT 2"}},
      {"mariadb form", Flavor::mysql, "select 1 /*M!100100 +1 */; select 2", {"select 1 /*M!100100 +1 */", "select 2"}},
      {"a ; inside cuts, as the client does", Flavor::mysql, "/*!40101 SET @a=1; SET @b=2 */;",
       {"/*!40101 SET @a=1", "SET @b=2 */"}},
      {"plain comments still stay out", Flavor::mysql, "/* lead */ SELECT 1 /* tail */;", {"SELECT 1"}},
      {"dump trigger", Flavor::mysql,
       "DELIMITER ;;\n/*!50003 CREATE*/ /*!50017 DEFINER=`root`@`localhost`*/ /*!50003 TRIGGER tr BEFORE INSERT ON t "
       "FOR EACH ROW BEGIN SET NEW.a = 1; END */;;\nDELIMITER ;",
       {"/*!50003 CREATE*/ /*!50017 DEFINER=`root`@`localhost`*/ /*!50003 TRIGGER tr BEFORE INSERT ON t FOR EACH ROW "
        "BEGIN SET NEW.a = 1; END */"}},
      {"dump trigger without delimiter lines", Flavor::mysql,
       "/*!50003 CREATE*/ /*!50017 DEFINER=`root`@`localhost`*/ /*!50003 TRIGGER tr BEFORE INSERT ON t "
       "FOR EACH ROW BEGIN SET NEW.a = 1; END */; SELECT 1",
       {"/*!50003 CREATE*/ /*!50017 DEFINER=`root`@`localhost`*/ /*!50003 TRIGGER tr BEFORE INSERT ON t FOR EACH ROW "
        "BEGIN SET NEW.a = 1; END */",
        "SELECT 1"}},
  };
  // In the dump trigger rows CREATE, DEFINER and TRIGGER stand in three separate comments. Without
  // DELIMITER lines, the words have to be read across those comments as one CREATE TRIGGER, or the
  // ";" after "SET NEW.a = 1" would split the body.
  for (const auto& c : cases) check(c);
}

// The guards read what the server runs.
TEST(SplitStatements, ClassifiesTheContentOfExecutableComments) {
  // Skipped like a plain comment, this script would give no statement at all, and the DROP would
  // go unnoticed. It has to be classified just as if the words stood outside the comment.
  const auto drop = analyze_statements("/*!50001 DROP TABLE x */;", Flavor::mysql);
  ASSERT_EQ(drop.size(), 1u);
  EXPECT_EQ(drop[0].kind, StatementKind::drop);
  EXPECT_EQ(drop[0].destructive, DestructiveReason::drop);
  EXPECT_TRUE(drop[0].writes);

  const auto names = analyze_statements("/*!40101 SET NAMES utf8mb4 */", Flavor::mysql);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].kind, StatementKind::set);
  EXPECT_FALSE(names[0].writes);

  // An executable comment with nothing in it is still an entry, as its text is sent. It has no
  // words to classify, so the kind is other, and writes is false even though a fresh StatementInfo
  // starts with writes set to true.
  const auto empty = analyze_statements("/*!*/", Flavor::mysql);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].kind, StatementKind::other);
  EXPECT_FALSE(empty[0].writes);
  EXPECT_EQ(empty[0].destructive, std::nullopt);

  // A placeholder inside an executable comment takes a value as well. If it were missed, the count
  // would be 0 and a caller would supply one value too few.
  const auto parameter = analyze_statements("SELECT 1 /*!50000 + ? */", Flavor::mysql);
  ASSERT_EQ(parameter.size(), 1u);
  EXPECT_EQ(parameter[0].param_count, 1u);
}

// Blocks of MySQL and MariaDB: routines of every spelling, compound
// statements outside them, and BEGIN and END as plain names.
TEST(SplitStatements, MySqlBlocks) {
  // BEGIN, END, IF, CASE, FOR and REPEAT are block words in some places and names, functions or
  // expressions in others. In "THEN IF(1, 2, 3) ELSE" the IF is a function, in "THEN IF (SELECT 1)
  // THEN" it is a statement: the space before the bracket decides nothing, what follows the
  // closing bracket tells them apart. Names are as tricky: "DECLARE end INT;" and "RETURN end;"
  // must not close the body, while the bare "END;" after them must.
  const SplitCase cases[] = {
      {"END FOR closes no routine", Flavor::mysql,
       "CREATE PROCEDURE p() BEGIN FOR i IN 1..3 DO SELECT i; END FOR; SELECT 0; END; SELECT 9",
       {"CREATE PROCEDURE p() BEGIN FOR i IN 1..3 DO SELECT i; END FOR; SELECT 0; END", "SELECT 9"}},
      {"unquoted definer", Flavor::mysql,
       "CREATE DEFINER=root@localhost PROCEDURE p() BEGIN SELECT 1; END; SELECT 2",
       {"CREATE DEFINER=root@localhost PROCEDURE p() BEGIN SELECT 1; END", "SELECT 2"}},
      {"definer current_user", Flavor::mysql,
       "CREATE DEFINER = CURRENT_USER TRIGGER t BEFORE INSERT ON x FOR EACH ROW BEGIN SET NEW.a = 1; END; SELECT 2",
       {"CREATE DEFINER = CURRENT_USER TRIGGER t BEFORE INSERT ON x FOR EACH ROW BEGIN SET NEW.a = 1; END",
        "SELECT 2"}},
      {"definer current_role()", Flavor::mysql,
       "CREATE OR REPLACE DEFINER=current_role() FUNCTION f() RETURNS int BEGIN RETURN 1; END; SELECT 2",
       {"CREATE OR REPLACE DEFINER=current_role() FUNCTION f() RETURNS int BEGIN RETURN 1; END", "SELECT 2"}},
      {"definer with a dotted host", Flavor::mysql,
       "CREATE DEFINER=u@127.0.0.1 EVENT e ON SCHEDULE EVERY 1 DAY DO BEGIN DELETE FROM t; END; SELECT 2",
       {"CREATE DEFINER=u@127.0.0.1 EVENT e ON SCHEDULE EVERY 1 DAY DO BEGIN DELETE FROM t; END", "SELECT 2"}},
      {"a view is no routine", Flavor::mysql, "CREATE DEFINER=root@localhost VIEW v AS SELECT 1; SELECT 2",
       {"CREATE DEFINER=root@localhost VIEW v AS SELECT 1", "SELECT 2"}},
      {"begin not atomic", Flavor::mysql,
       "BEGIN NOT ATOMIC DECLARE x INT DEFAULT 1; IF x THEN SELECT 1; END IF; SELECT 2; END; SELECT 3",
       {"BEGIN NOT ATOMIC DECLARE x INT DEFAULT 1; IF x THEN SELECT 1; END IF; SELECT 2; END", "SELECT 3"}},
      {"top-level if", Flavor::mysql,
       "IF (SELECT 1) = 1 THEN SELECT 'a'; ELSE IF 2 THEN SELECT 'b'; END IF; END IF; SELECT 3",
       {"IF (SELECT 1) = 1 THEN SELECT 'a'; ELSE IF 2 THEN SELECT 'b'; END IF; END IF", "SELECT 3"}},
      {"top-level loops", Flavor::mysql,
       "FOR i IN 1..2 DO SELECT i; END FOR; WHILE 0 DO SELECT 1; END WHILE; "
       "REPEAT SELECT 1; UNTIL 1 END REPEAT; lbl: LOOP LEAVE lbl; END LOOP lbl; SELECT 9",
       {"FOR i IN 1..2 DO SELECT i; END FOR", "WHILE 0 DO SELECT 1; END WHILE",
        "REPEAT SELECT 1; UNTIL 1 END REPEAT", "lbl: LOOP LEAVE lbl; END LOOP lbl", "SELECT 9"}},
      {"top-level case statements", Flavor::mysql,
       "CASE WHEN 1 THEN DELETE FROM t1; END CASE; CASE @a WHEN 1 THEN SELECT CASE WHEN 1 THEN 2 END; "
       "CASE WHEN 2 THEN SELECT 3; END CASE; ELSE SELECT 4; END CASE; SELECT 5",
       {"CASE WHEN 1 THEN DELETE FROM t1; END CASE",
        "CASE @a WHEN 1 THEN SELECT CASE WHEN 1 THEN 2 END; CASE WHEN 2 THEN SELECT 3; END CASE; ELSE SELECT 4; "
        "END CASE",
        "SELECT 5"}},
      {"case statement and expression in a block", Flavor::mysql,
       "BEGIN NOT ATOMIC CASE 1 WHEN 1 THEN SELECT CASE WHEN 1 THEN 2 END, 3; END CASE; SELECT 4; END; SELECT 5",
       {"BEGIN NOT ATOMIC CASE 1 WHEN 1 THEN SELECT CASE WHEN 1 THEN 2 END, 3; END CASE; SELECT 4; END",
        "SELECT 5"}},
      {"if function inside a block", Flavor::mysql,
       "BEGIN NOT ATOMIC SET @a = IF(1, 2, 3); SELECT @a; END; SELECT 1",
       {"BEGIN NOT ATOMIC SET @a = IF(1, 2, 3); SELECT @a; END", "SELECT 1"}},
      {"a transaction is no block", Flavor::mysql, "BEGIN; SELECT 1; COMMIT", {"BEGIN", "SELECT 1", "COMMIT"}},
      {"if and repeat functions right after then and else", Flavor::mysql,
       "BEGIN NOT ATOMIC SELECT CASE WHEN 1 THEN IF(1, 2, 3) ELSE REPEAT('x', 2) END; SELECT 4; END; SELECT 5",
       {"BEGIN NOT ATOMIC SELECT CASE WHEN 1 THEN IF(1, 2, 3) ELSE REPEAT('x', 2) END; SELECT 4; END",
        "SELECT 5"}},
      {"functions after then and else in a top-level if", Flavor::mysql,
       "IF 1 THEN SELECT CASE WHEN 0 THEN REPEAT ('x', 2) ELSE IF(0, 'a', (SELECT 'b')) END; END IF; SELECT 5",
       {"IF 1 THEN SELECT CASE WHEN 0 THEN REPEAT ('x', 2) ELSE IF(0, 'a', (SELECT 'b')) END; END IF",
        "SELECT 5"}},
      {"an if statement after then, its condition in brackets", Flavor::mysql,
       "IF 1 THEN IF (SELECT 1) THEN SELECT 2; END IF; END IF; SELECT 3",
       {"IF 1 THEN IF (SELECT 1) THEN SELECT 2; END IF; END IF", "SELECT 3"}},
      {"labelled compound statement", Flavor::mysql, "main: BEGIN NOT ATOMIC SELECT 1; END main; SELECT 2",
       {"main: BEGIN NOT ATOMIC SELECT 1; END main", "SELECT 2"}},
      {"block words after the first open nothing", Flavor::mysql,
       "SELECT IF(1, 2, 3) FROM t WHERE a = 1 FOR UPDATE; DO 1; SELECT 2",
       {"SELECT IF(1, 2, 3) FROM t WHERE a = 1 FOR UPDATE", "DO 1", "SELECT 2"}},
      {"assignment is no label", Flavor::mysql, "SET @a := 1; LOOP_X: SELECT 1; SELECT 2",
       {"SET @a := 1", "LOOP_X: SELECT 1", "SELECT 2"}},
      {"xa end and backup stage end", Flavor::mysql, "XA START 'x'; XA END 'x'; BACKUP STAGE END; SELECT 1",
       {"XA START 'x'", "XA END 'x'", "BACKUP STAGE END", "SELECT 1"}},
      {"parameters named begin and end", Flavor::mysql,
       "CREATE PROCEDURE p(IN begin INT, IN end INT) BEGIN SELECT begin, end; SELECT t.end FROM t WHERE end > 1; "
       "SET @end = end; END; SELECT 2",
       {"CREATE PROCEDURE p(IN begin INT, IN end INT) BEGIN SELECT begin, end; SELECT t.end FROM t WHERE end > 1; "
        "SET @end = end; END",
        "SELECT 2"}},
      {"variables named begin and end", Flavor::mysql,
       "CREATE FUNCTION f() RETURNS int BEGIN DECLARE begin INT DEFAULT 1; DECLARE end INT; "
       "SET end = begin + 1; RETURN end; END; SELECT f()",
       {"CREATE FUNCTION f() RETURNS int BEGIN DECLARE begin INT DEFAULT 1; DECLARE end INT; "
        "SET end = begin + 1; RETURN end; END",
        "SELECT f()"}},
      {"a column named end in a plain statement", Flavor::mysql, "SELECT begin, end FROM t; SELECT 2",
       {"SELECT begin, end FROM t", "SELECT 2"}},
      {"labelled nested blocks", Flavor::mysql,
       "CREATE PROCEDURE p() outer_block: BEGIN inner_block: BEGIN SELECT 1; END inner_block; "
       "LEAVE outer_block; END outer_block; SELECT 2",
       {"CREATE PROCEDURE p() outer_block: BEGIN inner_block: BEGIN SELECT 1; END inner_block; "
        "LEAVE outer_block; END outer_block",
        "SELECT 2"}},
  };
  // A CASE statement ends with END CASE, a CASE expression with END alone, and they nest. For the
  // row with both in a block the depth goes BEGIN 1, CASE 2, CASE 3, END 2, END CASE 1, END 0. At
  // the top level a block word opens a block only as the statement's first word or right after a
  // label: "FOR UPDATE" at the end of a SELECT must not hold back the next ";".
  for (const auto& c : cases) check(c);
}

// Two rules meet here. A module such as a procedure or trigger runs to the next GO line or the end
// of the script, so its ";" are kept, the last one included. Other statements split at ";" unless
// a BEGIN block is open.
TEST(SplitStatements, SqlServerBatchesAndBlocks) {
  // GO has to be alone on its line, apart from white space and a "--" comment after it. "GO 2" and
  // "SELECT 1 go" are therefore ordinary text, and the statement runs on over them. "BEGIN TRAN"
  // looks like the start of a block but has no END; taken as one, it would swallow the UPDATE and
  // the COMMIT.
  const SplitCase cases[] = {
      {"procedure runs to GO", Flavor::sqlserver,
       "CREATE PROCEDURE p AS\nSELECT 1;\nSELECT 2;\nGO\nSELECT 3",
       {"CREATE PROCEDURE p AS\nSELECT 1;\nSELECT 2;", "SELECT 3"}},
      {"GO with a comment", Flavor::sqlserver, "CREATE OR ALTER PROC p AS SELECT 1;\n  go -- done\nSELECT 2",
       {"CREATE OR ALTER PROC p AS SELECT 1;", "SELECT 2"}},
      {"GO 2 is no separator", Flavor::sqlserver, "CREATE PROC p AS SELECT 1;\nGO 2\nSELECT 3",
       {"CREATE PROC p AS SELECT 1;\nGO 2\nSELECT 3"}},
      {"GO inside a line is a word", Flavor::sqlserver, "SELECT 1 go\nSELECT 2", {"SELECT 1 go\nSELECT 2"}},
      {"transaction statements", Flavor::sqlserver, "BEGIN TRAN; UPDATE t SET a = 1; COMMIT",
       {"BEGIN TRAN", "UPDATE t SET a = 1", "COMMIT"}},
      {"blocks hold their semicolons", Flavor::sqlserver,
       "IF 1 = 1 BEGIN SELECT 1; SELECT CASE WHEN 1 = 1 THEN 2 END; END; SELECT 3",
       {"IF 1 = 1 BEGIN SELECT 1; SELECT CASE WHEN 1 = 1 THEN 2 END; END", "SELECT 3"}},
      {"try and catch", Flavor::sqlserver,
       "BEGIN TRY SELECT 1; END TRY BEGIN CATCH SELECT 2; END CATCH; SELECT 3",
       {"BEGIN TRY SELECT 1; END TRY BEGIN CATCH SELECT 2; END CATCH", "SELECT 3"}},
      {"trigger body", Flavor::sqlserver, "ALTER TRIGGER tr ON t AFTER INSERT AS SELECT 1; SELECT 2",
       {"ALTER TRIGGER tr ON t AFTER INSERT AS SELECT 1; SELECT 2"}},
      {"GO after a plain statement", Flavor::sqlserver, "SELECT 1\nGO\nSELECT 2\nGO", {"SELECT 1", "SELECT 2"}},
  };
  for (const auto& c : cases) check(c);
}

// A block or a stored unit holds every ";" up to a line with only "/", and the ";" after its last
// END stays in the text. Without the slash the rest of the script belongs to the block, even a
// plain SELECT, because END does not finish it here.
TEST(SplitStatements, OracleBlocksRunToSlash) {
  // The slash line may have white space around it, as in "  /  ", but nothing else. In "SELECT
  // 4\n/ 2 FROM dual" the slash starts a line and is still a division, since "2" follows it.
  const SplitCase cases[] = {
      {"block and slash", Flavor::oracle, "BEGIN NULL; END;\n/\nSELECT 1 FROM dual",
       {"BEGIN NULL; END;", "SELECT 1 FROM dual"}},
      {"no slash: one statement", Flavor::oracle, "BEGIN NULL; END;\nSELECT 1 FROM dual",
       {"BEGIN NULL; END;\nSELECT 1 FROM dual"}},
      {"package with editionable", Flavor::oracle,
       "CREATE OR REPLACE EDITIONABLE PACKAGE BODY p AS PROCEDURE x IS BEGIN NULL; END; END;\n/\nSELECT 2 FROM dual",
       {"CREATE OR REPLACE EDITIONABLE PACKAGE BODY p AS PROCEDURE x IS BEGIN NULL; END; END;",
        "SELECT 2 FROM dual"}},
      {"declare block", Flavor::oracle, "DECLARE x NUMBER; BEGIN x := 1; END;\n  /  \n",
       {"DECLARE x NUMBER; BEGIN x := 1; END;"}},
      {"plain statements split at ;", Flavor::oracle, "SELECT 1 FROM dual; SELECT 2 FROM dual",
       {"SELECT 1 FROM dual", "SELECT 2 FROM dual"}},
      {"division is no separator", Flavor::oracle, "SELECT 4\n/ 2 FROM dual", {"SELECT 4\n/ 2 FROM dual"}},
  };
  for (const auto& c : cases) check(c);
}

// Languages with scripting blocks, each with its own way to tell a block from a transaction or an
// expression that uses the same words.
TEST(SplitStatements, ScriptLanguages) {
  // In Snowflake "BEGIN;" is a transaction, while DECLARE or a BEGIN with statements behind it
  // opens a block. There END CASE has to close one level: BEGIN 1, CASE 2, END CASE 1, END 0. If
  // the CASE after END opened a level again, the last END would leave one open and "SELECT 2"
  // would be lost in the block.
  const SplitCase cases[] = {
      {"snowflake declare block", Flavor::snowflake,
       "DECLARE x INT; BEGIN x := 1; IF (x > 0) THEN x := 2; END IF; RETURN x; END; SELECT 1",
       {"DECLARE x INT; BEGIN x := 1; IF (x > 0) THEN x := 2; END IF; RETURN x; END", "SELECT 1"}},
      {"snowflake transaction", Flavor::snowflake, "BEGIN; INSERT INTO t VALUES (1); COMMIT",
       {"BEGIN", "INSERT INTO t VALUES (1)", "COMMIT"}},
      {"snowflake END CASE closes once", Flavor::snowflake,
       "BEGIN CASE (v) WHEN 1 THEN RETURN 'a'; END CASE; END; SELECT 2",
       {"BEGIN CASE (v) WHEN 1 THEN RETURN 'a'; END CASE; END", "SELECT 2"}},
      {"snowflake $$ body", Flavor::snowflake, "CREATE PROCEDURE p() AS $$ a; b $$; CALL p()",
       {"CREATE PROCEDURE p() AS $$ a; b $$", "CALL p()"}},
      {"bigquery script with variables", Flavor::bigquery, "DECLARE x INT64; SET x = 1; SELECT x",
       {"DECLARE x INT64; SET x = 1; SELECT x"}},
      {"bigquery transaction", Flavor::bigquery, "BEGIN TRANSACTION; INSERT INTO t VALUES (1); COMMIT; SELECT 1",
       {"BEGIN TRANSACTION; INSERT INTO t VALUES (1); COMMIT", "SELECT 1"}},
      {"bigquery blocks", Flavor::bigquery,
       "IF x THEN SELECT 1; ELSE SELECT 2; END IF; LOOP SELECT 3; END LOOP; SELECT 4",
       {"IF x THEN SELECT 1; ELSE SELECT 2; END IF", "LOOP SELECT 3; END LOOP", "SELECT 4"}},
      {"bigquery nested CASE expressions", Flavor::bigquery,
       "SELECT CASE WHEN a THEN CASE WHEN b THEN 1 END END FROM t; SELECT 2",
       {"SELECT CASE WHEN a THEN CASE WHEN b THEN 1 END END FROM t", "SELECT 2"}},
      {"bigquery IF function is no block", Flavor::bigquery, "SELECT IF(a, 1, 2); SELECT 3",
       {"SELECT IF(a, 1, 2)", "SELECT 3"}},
      {"bigquery temporary function", Flavor::bigquery, "CREATE TEMP FUNCTION f() AS (1); SELECT f()",
       {"CREATE TEMP FUNCTION f() AS (1); SELECT f()"}},
      {"cql batch", Flavor::cql,
       "BEGIN UNLOGGED BATCH INSERT INTO t (a) VALUES (1); INSERT INTO t (a) VALUES (2); APPLY BATCH; SELECT * FROM t",
       {"BEGIN UNLOGGED BATCH INSERT INTO t (a) VALUES (1); INSERT INTO t (a) VALUES (2); APPLY BATCH",
        "SELECT * FROM t"}},
  };
  // BigQuery keeps statements together where later ones need the earlier: a DECLARE or a temporary
  // function holds the rest of the script, and a transaction runs up to its COMMIT. Split apart,
  // "SELECT x" would lose its variable and "SELECT f()" its function. In CQL the batch is held
  // until APPLY BATCH, as there is no END to wait for.
  for (const auto& c : cases) check(c);
}

// Here line ends, brackets or request lines separate the commands, and ";" separates in the
// MongoDB rows only.
TEST(SplitStatements, LanguagesThatAreNotSql) {
  // A MongoDB line goes on when a bracket is open, when it ends in an operator or when the next
  // line starts with ".", so a line feed cuts only where none of these holds. A Redis command ends
  // at its line feed unless a quote is open, and the carriage return before the feed stays out of
  // the range.
  const SplitCase cases[] = {
      {"redis lines", Flavor::redis, "SET a 1\r\nGET a\n", {"SET a 1", "GET a"}},
      {"redis ; is no separator", Flavor::redis, "SET a 1; GET a", {"SET a 1; GET a"}},
      {"redis quoted newline", Flavor::redis, "SET a \"x\ny\"\nGET a", {"SET a \"x\ny\"", "GET a"}},
      {"mongodb continued line", Flavor::mongodb, "db.c.find({a: 1})\n  .limit(5)\ndb.d.find()",
       {"db.c.find({a: 1})\n  .limit(5)", "db.d.find()"}},
      {"mongodb line ending in an operator", Flavor::mongodb, "var a = 1 +\n  2\ndb.c.find()",
       {"var a = 1 +\n  2", "db.c.find()"}},
      {"mongodb open brackets", Flavor::mongodb, "db.c.find({\n  a: 1\n})\ndb.d.drop()",
       {"db.c.find({\n  a: 1\n})", "db.d.drop()"}},
      {"mongodb semicolon", Flavor::mongodb, "db.a.find(); db.b.find({x: ';'})",
       {"db.a.find()", "db.b.find({x: ';'})"}},
      {"query dsl requests", Flavor::query_dsl,
       "GET /_cat/indices\nPOST /i/_search\n{\n  \"query\": {\"match_all\": {}}\n}\n",
       {"GET /_cat/indices", "POST /i/_search\n{\n  \"query\": {\"match_all\": {}}\n}"}},
      {"query dsl ; never splits", Flavor::query_dsl, "GET /a; GET /b", {"GET /a; GET /b"}},
      {"query dsl wildcard path and tab-separated request lines", Flavor::query_dsl,
       "DELETE /*\nDELETE\t/logs/*\nGET\t/x", {"DELETE /*", "DELETE\t/logs/*", "GET\t/x"}},
      {"query dsl method inside a body", Flavor::query_dsl, "POST /i/_doc\n{\n\"a\":\nDELETE x\n}",
       {"POST /i/_doc\n{\n\"a\":\nDELETE x\n}"}},
      {"query dsl method alone is no request", Flavor::query_dsl, "GET /a\nGET", {"GET /a\nGET"}},
  };
  for (const auto& c : cases) check(c);
}

// Checks both kinds of position on one script, since they agree only as long as the text is ASCII.
TEST(SplitStatements, CountsPositionsInUtf16) {
  // "é" is one unit, the emoji two.
  const std::string script = "SELECT '\xC3\xA9\xF0\x9F\x98\x80'; SELECT 2";
  const auto s = analyze_statements(script, Flavor::postgres);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].start, 0u);
  // Bytes: 8 up to and including the opening quote, 2 for the accented letter, 4 for the emoji and
  // 1 for the closing quote give 15.
  EXPECT_EQ(s[0].end, 15u);
  EXPECT_EQ(s[0].from, 0u);
  // The same text in UTF-16 units: 8 + 1 + 2 + 1 = 12.
  EXPECT_EQ(s[0].to, 12u);
  EXPECT_EQ(s[1].start, 17u);
  // Two characters, the ";" and the space, lie between the statements, so from is 12 + 2 = 14 and
  // start is 15 + 2 = 17. The difference of 3 from the first statement carries over to everything
  // behind it.
  EXPECT_EQ(s[1].from, 14u);
  EXPECT_EQ(s[1].to, 22u);
}

TEST(SplitStatements, Utf16OffsetRestartsForEarlierOffsets) {
  // The literal is split before "b" because b is a hex digit and would be read as part of the
  // escape. The text has 6 bytes and 4 units: 1 for "a", 2 for the emoji and 1 for "b".
  Utf16Offset cursor("a\xF0\x9F\x98\x80" "b");
  EXPECT_EQ(cursor.position(6), 4u);
  // Goes back behind the last offset, so counting has to start again from 0. Going on from the 4
  // units already counted would give a wrong position.
  EXPECT_EQ(cursor.position(1), 1u);
  // Continues from byte 1 across the four bytes of the emoji: 1 + 2 = 3 units.
  EXPECT_EQ(cursor.position(5), 3u);
}

// The count is the largest of three numbers: the highest numbered placeholder, the distinct names
// and the anonymous ones. They are not added up: "?, ?, ?, $2" has three anonymous ones and a
// highest number of 2, which gives 3 and not 5.
TEST(SplitStatements, CountsParameters) {
  struct ParamCase {
    const char* name;
    Flavor flavor;
    std::string script;
    std::uint32_t count;
    bool has_params;
  };
  // The highest number counts even with gaps, so "$3" alone takes 3 values, as values are bound by
  // position. For SQL Server "@p1" and "@p3" are numbered placeholders, whereas "@id" is a
  // variable and counts for nothing. The number in ":99999999999" does not fit the 32-bit count,
  // so that placeholder counts as a single anonymous one.
  const ParamCase cases[] = {
      {"numbered repeat", Flavor::postgres, "SELECT $1, $2, $2", 2, true},
      {"highest number counts", Flavor::postgres, "SELECT $3", 3, true},
      {"anonymous", Flavor::mysql, "SELECT ?, ?, ?", 3, true},
      {"bigquery named", Flavor::bigquery, "SELECT @a, @b, @a", 2, true},
      {"sqlserver numbered", Flavor::sqlserver, "SELECT @p1, @p3", 3, true},
      {"sqlserver variables are no parameters", Flavor::sqlserver, "SELECT @id", 0, false},
      {"oracle numbered", Flavor::oracle, "SELECT :2 FROM dual", 2, true},
      {"sqlite named are anonymous", Flavor::sqlite, "SELECT :a, @b, ?1, :a", 4, true},
      {"sqlite dollar names are named", Flavor::sqlite, "SELECT $a, $a, $b", 2, true},
      {"clickhouse named", Flavor::clickhouse, "SELECT {id:UInt32}, {id:UInt32}, {n:String}", 2, true},
      {"cypher named and numbered", Flavor::cypher, "MATCH (n {id: $id}) RETURN $id, $2", 2, true},
      {"largest of the three", Flavor::duckdb, "SELECT ?, ?, ?, $2", 3, true},
      {"no parameters", Flavor::postgres, "SELECT '$1', \"?\"", 0, false},
      {"number too large is anonymous", Flavor::oracle, "SELECT :99999999999 FROM dual", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = analyze_statements(c.script, c.flavor);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].param_count, c.count);
    EXPECT_EQ(s[0].has_params, c.has_params);
  }
}

// The classifier sees the statement's significant tokens and nothing else.
std::vector<std::string> g_seen;
// A plain function with a global list, because StatementClassifier is a function pointer and a
// lambda with captures does not convert to one. The "|" after each token keeps token borders
// visible, so "a" and "FROM" cannot pass for one word.
StatementClass recording_classifier(std::string_view script, std::span<const Token> tokens, Flavor) {
  std::string joined;
  for (const Token& t : tokens) joined += std::string(token_text(script, t)) + "|";
  g_seen.push_back(joined);
  // Fixed values that do not follow from the script: no ordinary SELECT truncates anything.
  // Finding them in the result shows that the given classifier was asked and its answer copied.
  return StatementClass{false, StatementKind::select, DestructiveReason::truncate};
}

TEST(SplitStatements, GivesTheClassifierTheSignificantTokens) {
  g_seen.clear();
  // The script has two comments, a line feed and an empty statement between the two ";". None of
  // them may reach the classifier, so exactly two calls are expected, not three.
  const auto s = analyze_statements_with("SELECT /* c */ a -- x\n FROM t; ;  SELECT 2", Flavor::postgres,
                                         &recording_classifier);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(g_seen, (std::vector<std::string>{"SELECT|a|FROM|t|", "SELECT|2|"}));
  EXPECT_FALSE(s[0].writes);
  EXPECT_EQ(s[0].kind, StatementKind::select);
  EXPECT_EQ(s[0].destructive, DestructiveReason::truncate);
}

TEST(SplitStatements, StopsAtTheLimit) {
  g_seen.clear();
  const auto s = analyze_statements_with("SELECT 1; SELECT 2; SELECT 3", Flavor::postgres, &recording_classifier, 2);
  EXPECT_EQ(s.size(), 2u);
  // The limit also stops the work, not just the list: the classifier must not have been called for
  // the third statement.
  EXPECT_EQ(g_seen.size(), 2u);
}

TEST(SplitStatements, WritesTheEditorForm) {
  // The numbers differ from field to field, so two swapped fields would show in the text. start
  // and end are set as well, to prove that 4 and 9 do not appear in the output.
  StatementInfo info;
  info.start = 4;
  info.end = 9;
  info.from = 3;
  info.to = 8;
  info.param_count = 2;
  info.kind = StatementKind::delete_;
  info.destructive = DestructiveReason::delete_without_where;
  info.writes = true;
  info.has_params = true;
  EXPECT_EQ(json::to_json(info),
            "{\"from\":3,\"to\":8,\"kind\":\"delete\",\"writes\":true,\"destructive\":\"delete_without_where\","
            "\"has_params\":true,\"param_count\":2}");
  // Without a reason the key "destructive" is still written, with null as its value, so a reader
  // finds the same keys in every object.
  info.destructive.reset();
  info.kind = StatementKind::select;
  info.writes = false;
  info.has_params = false;
  info.param_count = 0;
  EXPECT_EQ(json::to_json(info),
            "{\"from\":3,\"to\":8,\"kind\":\"select\",\"writes\":false,\"destructive\":null,"
            "\"has_params\":false,\"param_count\":0}");
}

// The direct form of a reply of many statements is the writer's, byte for
// byte, for every kind and reason and the largest numbers.
TEST(SplitStatements, AppendsTheEditorFormDirectly) {
  StatementInfo info;
  for (int kind = 0; kind < kStatementKindCount; ++kind) {
    // Starts at -1, which stands for no reason at all, so the null form is compared for every kind
    // too. The casts rely on both enums being numbered from 0 up to their count without gaps.
    for (int reason = -1; reason < kDestructiveReasonCount; ++reason) {
      info.kind = static_cast<StatementKind>(kind);
      info.destructive = reason < 0 ? std::nullopt : std::optional(static_cast<DestructiveReason>(reason));
      // The flags and numbers are derived from the loop counters only to vary them; they need not
      // make sense together. For kind 0 and reason 0 both flags are true and param_count is 1; for
      // reason -1 both are false and param_count is 0.
      info.writes = (kind + reason) % 2 == 0;
      info.has_params = reason % 3 == 0;
      info.from = static_cast<std::uint32_t>(kind * 1000);
      // The largest 32-bit value, with ten digits, to test the longest number the direct form has
      // to write.
      info.to = 4294967295u;
      info.param_count = static_cast<std::uint32_t>(reason + 1);
      std::string direct;
      append_json(direct, info);
      // The writer's text is the reference. A key, its order or an escape changed in only one of
      // the two functions fails here.
      EXPECT_EQ(direct, json::to_json(info));
    }
  }
}

TEST(SplitStatements, VisitsWhatTheAnalysisLists) {
  const std::string script =
      "DELIMITER $$\nCREATE PROCEDURE p() BEGIN SELECT 1; END$$\nDELIMITER ;\n/*!40101 SET NAMES utf8 */;"
      "DELETE FROM t; SELECT ?";
  std::vector<StatementInfo> visited;
  visit_statements(script, Flavor::mysql, [&](const StatementInfo& info) { visited.push_back(info); });
  // The comparison covers every field, byte offsets included, through the defaulted operator==.
  // The visitor runs with its default classifier and limit, which therefore have to match those of
  // analyze_statements.
  EXPECT_EQ(visited, analyze_statements(script, Flavor::mysql));
  // The procedure, the executable comment, the DELETE and the SELECT make four; the DELIMITER
  // lines are not statements. The fixed number also keeps the comparison above from passing on two
  // empty lists.
  EXPECT_EQ(visited.size(), 4u);
}

}  // namespace
}  // namespace cv
