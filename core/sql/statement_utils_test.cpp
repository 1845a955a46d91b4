/*
 * Checks the statement utilities on short scripts with known answers: the command word, the bounds
 * of the first statement, slicing by offsets and literal masking. Tables of cases run in a loop
 * under SCOPED_TRACE, so a failure names its script. The tests share no state, and the flavour
 * varies where languages quote or comment differently.
 */
#include "core/sql/statement_utils.hpp"

#include <gtest/gtest.h>

namespace cv {
namespace {

TEST(LeadingKeyword, TakesTheFirstStatementsFirstRun) {
  struct Case {
    const char* script;
    const char* expected;
  };
  // The odd rows fix the edges: U+00A0 ends the word as a blank does, empty statements ahead of
  // the first real one are passed over, and bytes outside ASCII stay as they are.
  const Case cases[] = {
      {"-- note\nselect 1", "SELECT"},
      {"", ""},
      {"/* only */ -- comments\n", ""},
      {"with x as (select 1) select * from x", "WITH"},
      {"SELECT*FROM t", "SELECT*FROM"},
      {"(select 1)", "(SELECT"},
      {"  insert\u00A0into t", "INSERT"},
      {"; ; update t set a = 1", "UPDATE"},
      {"caf\xC3\xA9 x", "CAF\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(leading_keyword(c.script, Flavor::postgres), c.expected);
  }
}

// A MySQL statement in an executable comment is named by its first word
// inside, as is the one after a DELIMITER line.
TEST(LeadingKeyword, LooksInsideExecutableComments) {
  EXPECT_EQ(leading_keyword("/*!40101 SET NAMES utf8mb4 */", Flavor::mysql), "SET");
  EXPECT_EQ(leading_keyword("DELIMITER $$\n/*M!100100 select 1 */$$", Flavor::mysql), "SELECT");
  EXPECT_EQ(leading_keyword("/*!*/", Flavor::mysql), "/*!*/");
}

TEST(FirstStatement, CoversOnlyTheFirst) {
  const std::string script = "SELECT 1; SELECT 2";
  const auto first = first_statement(script, Flavor::postgres);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(statement_text(script, *first), "SELECT 1");
  EXPECT_EQ(first_statement("-- nothing", Flavor::postgres), std::nullopt);
}

TEST(StatementText, SlicesByOffsets) {
  const std::string script = "SELECT 1; SELECT 2";
  // The first statement, its semicolon and the blank take bytes 0 to 9; 18 is the script's length,
  // as the end is exclusive.
  EXPECT_EQ(statement_text(script, 10, 18), "SELECT 2");
  EXPECT_EQ(statement_text(script, 3, 3), "");
}

TEST(MaskLiterals, ReplacesEveryStringLiteral) {
  struct Case {
    Flavor flavor;
    const char* script;
    const char* expected;
  };
  // An unclosed quote is masked to the end of the script. Double quotes hold a name in PostgreSQL
  // but a string in MySQL, and in q'[it's]' only ]' closes the literal.
  const Case cases[] = {
      {Flavor::postgres, "WHERE name = 'Bob' AND note = $$x$$", "WHERE name = '\xE2\x80\xA6' AND note = '\xE2\x80\xA6'"},
      {Flavor::postgres, "'abc", "'\xE2\x80\xA6'"},
      {Flavor::postgres, "SELECT \"Bob\", 42, x /* 'c' */ -- 'd'", "SELECT \"Bob\", 42, x /* 'c' */ -- 'd'"},
      {Flavor::postgres, "E'a\\'b'", "'\xE2\x80\xA6'"},
      {Flavor::mysql, "WHERE a = \"Bob\"", "WHERE a = '\xE2\x80\xA6'"},
      {Flavor::oracle, "q'[it's]'", "'\xE2\x80\xA6'"},
      {Flavor::bigquery, "r'''x'''", "'\xE2\x80\xA6'"},
      {Flavor::postgres, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(mask_literals(c.script, c.flavor), c.expected);
  }
}

}  // namespace
}  // namespace cv
