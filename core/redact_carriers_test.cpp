/*
 * Checks the scans for variables, row-writing statements and run texts against tables of sample
 * SQL and the lists each should give. The variable cases come in two tables, one for user
 * variables and one for system variables, as both kinds are gathered in the same walk and must not
 * end up in each other's lists. Keywords and "@" signs inside string literals or quoted names
 * appear as cases that must give nothing.
 */
#include "core/redact_carriers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cv {
namespace {

// Which user variables a statement sets and which it reads: a variable set
// from itself is both; a system variable is neither.
TEST(RedactCarriers, TheVariablesAStatementSetsAndReads) {
  // The lists are compared in order, so each case names its variables in the order they first
  // appear in the statement, folded to lower case: @`B c` is expected as "b c".
  const struct {
    const char* statement;
    std::vector<std::string> assigned;
    std::vector<std::string> read;
  } cases[] = {
      {"SET @q = (SELECT secret FROM c)", {"q"}, {}},
      {"SET @a = 1, @`B c` = @a", {"a", "b c"}, {"a"}},
      {"SET SESSION sql_mode = @Q", {}, {"q"}},
      {"SET @@sql_mode = @q", {}, {"q"}},
      {"SELECT api_token INTO @w FROM c", {"w"}, {}},
      {"SELECT a, b INTO @x, @y FROM c WHERE d = @z", {"x", "y"}, {"z"}},
      {"SELECT @x := password FROM c", {"x"}, {}},
      {"INSERT INTO t VALUES (@q)", {}, {"q"}},
      {"UPDATE t SET a = @q, b = 2", {}, {"q"}},
      {"SET @y = CONCAT(@x, '!')", {"y"}, {"x"}},
      {"EXECUTE s USING @p, @'o'", {}, {"p", "o"}},
      {"SELECT '@q', `@r` FROM t", {}, {}},
  };
  for (const auto& c : cases) {
    // Adds the statement to a failure's message, since the expectations share their lines across
    // the whole table.
    SCOPED_TRACE(c.statement);
    const VariableUses uses = variable_uses(c.statement);
    EXPECT_EQ(uses.assigned, c.assigned);
    EXPECT_EQ(uses.read, c.read);
  }
}

// Which system variables a statement sets and which it reads, whatever
// their scope is spelt; a column an UPDATE or a SIGNAL sets is none.
TEST(RedactCarriers, TheSystemVariablesAStatementSetsAndReads) {
  // Bare names count as set only under a SET that begins its statement. In "set local wait_timeout
  // = 5, names = 1" the comma opens a second target, which needs no scope word of its own, while
  // MESSAGE_TEXT after SIGNAL is left out.
  const struct {
    const char* statement;
    std::vector<std::string> assigned;
    std::vector<std::string> read;
  } cases[] = {
      {"SET @@session.default_master_connection = @v", {"default_master_connection"}, {}},
      {"SET @@Sql_Mode = '', @@LOCAL.time_zone = @@global.time_zone",
       {"sql_mode", "time_zone"},
       {"time_zone"}},
      {"SET SESSION default_master_connection = (SELECT tag FROM v)",
       {"default_master_connection"},
       {}},
      {"set local wait_timeout = 5, names = 1", {"wait_timeout", "names"}, {}},
      {"INSERT INTO n VALUES (@@session.default_master_connection)",
       {},
       {"default_master_connection"}},
      {"SELECT @@version, @v", {}, {"version"}},
      {"UPDATE t SET a = @@sql_mode", {}, {"sql_mode"}},
      {"SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = @v", {}, {}},
      {"SELECT '@@x', `@@y` FROM t", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    const VariableUses uses = variable_uses(c.statement);
    EXPECT_EQ(uses.system_assigned, c.assigned);
    EXPECT_EQ(uses.system_read, c.read);
  }
  // Beside them the user variables stay as they were.
  EXPECT_EQ(variable_uses("SET @@session.x = @v, @w = 1").assigned, std::vector<std::string>{"w"});
  // The "=" after @@session.x ends the first target, so @v is a read; the comma opens the next
  // one, so @w is set.
  EXPECT_EQ(variable_uses("SET @@session.x = @v, @w = 1").read, std::vector<std::string>{"v"});
}

// The expected texts are exact slices of the body: they begin at the keyword, even after IF …
// THEN, and stop before the ";". A body with no semicolon comes back to its very end.
TEST(RedactCarriers, TheStatementsOfABodyThatWriteRows) {
  const struct {
    const char* body;
    std::vector<std::string> statements;
  } cases[] = {
      {"UPDATE t.notes SET note = (SELECT password FROM s.c LIMIT 1)",
       {"UPDATE t.notes SET note = (SELECT password FROM s.c LIMIT 1)"}},
      {"BEGIN DECLARE p TEXT; SELECT password INTO p FROM c; IF p IS NOT NULL THEN INSERT INTO "
       "u VALUES (p); END IF; REPLACE INTO v SELECT * FROM c; END",
       {"INSERT INTO u VALUES (p)", "REPLACE INTO v SELECT * FROM c"}},
      {"SET NEW.note = (SELECT api_token FROM c LIMIT 1)", {}},
      {"BEGIN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'no INSERT here'; END", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(writing_statements(c.body), c.statements);
  }
}

TEST(RedactCarriers, TheTextsAStatementRuns) {
  EXPECT_EQ(texts_it_runs("EXECUTE IMMEDIATE 'INSERT INTO n SELECT secret FROM c'"),
            std::vector<std::string>{"INSERT INTO n SELECT secret FROM c"});
  EXPECT_EQ(texts_it_runs("PREPARE s FROM 'SELECT 1'"), std::vector<std::string>{"SELECT 1"});
  // The words stand inside a string literal here, so the statement runs no text of its own.
  EXPECT_TRUE(texts_it_runs("SELECT 'EXECUTE IMMEDIATE x'").empty());
}

}  // namespace
}  // namespace cv
