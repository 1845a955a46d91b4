#include "core/sql/split_statements.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/writer.hpp"

namespace cv {
namespace {

std::vector<std::string> statements(std::string_view script, Flavor flavor) {
  std::vector<std::string> out;
  for (const StatementInfo& s : analyze_statements(script, flavor)) {
    out.emplace_back(script.substr(s.start, s.end - s.start));
  }
  return out;
}

struct SplitCase {
  const char* name;
  Flavor flavor;
  std::string script;
  std::vector<std::string> expected;
};

void check(const SplitCase& c) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(statements(c.script, c.flavor), c.expected);
}

// Separators that every SQL language shares, and the ones that are not.
TEST(SplitStatements, CutsAtSemicolonsOutsideLiterals) {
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
      {"brackets do not matter", Flavor::postgres, "SELECT (1; 2)", {"SELECT (1", "2)"}},
      {"mysql backslash escape", Flavor::mysql, "SELECT 'a\\';b'; SELECT 2", {"SELECT 'a\\';b'", "SELECT 2"}},
      {"postgres has no backslash escape", Flavor::postgres, "SELECT 'a\\'; SELECT 2",
       {"SELECT 'a\\'", "SELECT 2"}},
      {"mysql hash comment", Flavor::mysql, "SELECT 1 # ; x\n; SELECT 2", {"SELECT 1", "SELECT 2"}},
      {"unterminated string runs to the end", Flavor::postgres, "SELECT 'a; SELECT 2", {"SELECT 'a; SELECT 2"}},
  };
  for (const auto& c : cases) check(c);
}

TEST(SplitStatements, KeepsRoutineBodiesWhole) {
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

TEST(SplitStatements, SqlServerBatchesAndBlocks) {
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

TEST(SplitStatements, OracleBlocksRunToSlash) {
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

TEST(SplitStatements, ScriptLanguages) {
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
  for (const auto& c : cases) check(c);
}

TEST(SplitStatements, LanguagesThatAreNotSql) {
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
      {"query dsl method inside a body", Flavor::query_dsl, "POST /i/_doc\n{\n\"a\":\nDELETE x\n}",
       {"POST /i/_doc\n{\n\"a\":\nDELETE x\n}"}},
      {"query dsl method alone is no request", Flavor::query_dsl, "GET /a\nGET", {"GET /a\nGET"}},
  };
  for (const auto& c : cases) check(c);
}

TEST(SplitStatements, CountsPositionsInUtf16) {
  // "é" is one unit, the emoji two.
  const std::string script = "SELECT '\xC3\xA9\xF0\x9F\x98\x80'; SELECT 2";
  const auto s = analyze_statements(script, Flavor::postgres);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].start, 0u);
  EXPECT_EQ(s[0].end, 15u);
  EXPECT_EQ(s[0].from, 0u);
  EXPECT_EQ(s[0].to, 12u);
  EXPECT_EQ(s[1].start, 17u);
  EXPECT_EQ(s[1].from, 14u);
  EXPECT_EQ(s[1].to, 22u);
}

TEST(SplitStatements, Utf16OffsetRestartsForEarlierOffsets) {
  Utf16Offset cursor("a\xF0\x9F\x98\x80" "b");
  EXPECT_EQ(cursor.position(6), 4u);
  EXPECT_EQ(cursor.position(1), 1u);
  EXPECT_EQ(cursor.position(5), 3u);
}

TEST(SplitStatements, CountsParameters) {
  struct ParamCase {
    const char* name;
    Flavor flavor;
    std::string script;
    std::uint32_t count;
    bool has_params;
  };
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
StatementClass recording_classifier(std::string_view script, std::span<const Token> tokens, Flavor) {
  std::string joined;
  for (const Token& t : tokens) joined += std::string(token_text(script, t)) + "|";
  g_seen.push_back(joined);
  return StatementClass{false, StatementKind::select, DestructiveReason::truncate};
}

TEST(SplitStatements, GivesTheClassifierTheSignificantTokens) {
  g_seen.clear();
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
  EXPECT_EQ(g_seen.size(), 2u);
}

TEST(SplitStatements, WritesTheEditorForm) {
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
  info.destructive.reset();
  info.kind = StatementKind::select;
  info.writes = false;
  info.has_params = false;
  info.param_count = 0;
  EXPECT_EQ(json::to_json(info),
            "{\"from\":3,\"to\":8,\"kind\":\"select\",\"writes\":false,\"destructive\":null,"
            "\"has_params\":false,\"param_count\":0}");
}

}  // namespace
}  // namespace cv
