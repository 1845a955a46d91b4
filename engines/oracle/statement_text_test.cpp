/*
 * Runs a table of statements through normalize_oracle_statement and compares each result with the
 * exact text expected. The cases pair plain SQL, which loses one semicolon, with calls, blocks and
 * CREATE statements of stored units, which keep theirs. Others cover slashes, empty input, a
 * leading comment and table or column names that merely begin with a unit keyword.
 */
#include "engines/oracle/statement_text.hpp"

#include <gtest/gtest.h>

namespace cv::oracle {
namespace {

// What goes to the server: one statement without its semicolon, PL/SQL
// units with theirs, never a closing slash line.
TEST(NormalizeOracleStatement, SendsWhatTheServerAccepts) {
  // A new rule is covered by adding a row; text is the input and sent the exact result, white
  // space included.
  struct Case {
    const char* name;
    const char* text;
    const char* sent;
  } cases[] = {
      {"query loses its semicolon", "SELECT 1 FROM dual;", "SELECT 1 FROM dual"},
      {"trailing white space and semicolon", "INSERT INTO t VALUES (1);  \n", "INSERT INTO t VALUES (1)"},
      {"white space before the semicolon", "DELETE FROM t ;", "DELETE FROM t"},
      {"only one semicolon goes", "SELECT 1 FROM dual;;", "SELECT 1 FROM dual;"},
      {"block keeps its semicolon, loses the slash", "BEGIN\n  NULL;\nEND;\n/\n", "BEGIN\n  NULL;\nEND;"},
      {"declare block", "declare x number; begin null; end;", "declare x number; begin null; end;"},
      {"call keeps its text", "CALL p();", "CALL p();"},
      {"procedure", "CREATE OR REPLACE PROCEDURE p AS BEGIN NULL; END;",
       "CREATE OR REPLACE PROCEDURE p AS BEGIN NULL; END;"},
      {"editionable function", "create or replace editionable function f return number is begin return 1; end;",
       "create or replace editionable function f return number is begin return 1; end;"},
      {"package body", "CREATE PACKAGE BODY pk AS END;", "CREATE PACKAGE BODY pk AS END;"},
      {"trigger", "CREATE TRIGGER tr BEFORE INSERT ON t BEGIN NULL; END;",
       "CREATE TRIGGER tr BEFORE INSERT ON t BEGIN NULL; END;"},
      {"type body", "CREATE TYPE BODY ty AS END;", "CREATE TYPE BODY ty AS END;"},
      // A table whose column names hold the unit words is a plain statement.
      {"table with a TYPE_CODE column", "CREATE TABLE t (type_code NUMBER);", "CREATE TABLE t (type_code NUMBER)"},
      {"table named function_log", "CREATE TABLE function_log (a NUMBER);", "CREATE TABLE function_log (a NUMBER)"},
      {"view selecting a procedure column", "CREATE VIEW v AS SELECT procedure_name FROM t;",
       "CREATE VIEW v AS SELECT procedure_name FROM t"},
      {"leading comment before a block", "-- note\nBEGIN NULL; END;", "-- note\nBEGIN NULL; END;"},
      {"slash alone", " /\n", ""},
      {"empty", "", ""},
      {"a slash after a query", "SELECT 1 FROM dual\n/", "SELECT 1 FROM dual"},
  };
  for (const Case& c : cases) {
    // The cases share one assertion, so the trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    // The result is a string_view, so this compares characters and not pointers. A mismatch
    // doesn't end the loop, and the remaining rows still run.
    EXPECT_EQ(normalize_oracle_statement(c.text), c.sent);
  }
}

}  // namespace
}  // namespace cv::oracle
