#include "core/redact_raised.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.hpp"

namespace cv {
namespace {

const std::string kReadsPassword =
    "DO $$ DECLARE p text; BEGIN SELECT password INTO p FROM we; "
    "RAISE NOTICE 'got % for %', p, 'we'; RAISE WARNING 'plain %', p; "
    "RAISE EXCEPTION 'bad value' USING DETAIL = p, HINT = 'retry'; END $$";

// A text a statement's code raised, and the text as it is shown.
struct RaisedCase {
  const char* name;
  std::string statement;
  std::string text;
  std::string expected;
};

// What a block that reads a credential raises keeps its format's fixed
// text only; a block that reads none, or a text no format of it made, is
// kept whole.
TEST(RaisedTexts, TheValuesABlockPutsInItsFormatsAreMasked) {
  const RaisedCase cases[] = {
      {"a notice, over two lines", kReadsPassword, "NOTICE: got We1a\nWe1b for we",
       "NOTICE: got ***"},
      {"a warning", kReadsPassword, "WARNING: plain We1a", "WARNING: plain ***"},
      {"a message alone", kReadsPassword, "got We1a for we", "got ***"},
      {"a text no format made", kReadsPassword, "NOTICE: relation \"x\" already exists, skipping",
       "NOTICE: relation \"x\" already exists, skipping"},
      {"a block that reads no credential",
       "DO $$ DECLARE p text; BEGIN SELECT note INTO p FROM we; RAISE NOTICE 'got %', p; END $$",
       "NOTICE: got n1", "NOTICE: got n1"},
      {"a tagged body, the message set from a value",
       "DO $b$ DECLARE p text; BEGIN SELECT api_key INTO p FROM we; RAISE NOTICE USING MESSAGE = "
       "p; END $b$",
       "NOTICE: Ak1x", "NOTICE: ***"},
      {"no body at all", "SELECT password FROM we", "NOTICE: got We1a", "NOTICE: got We1a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mask_raised(c.text, c.statement, Flavor::postgres), c.expected);
  }
  EXPECT_EQ(mask_raised("NOTICE: got We1a", kReadsPassword, Flavor::mysql), "NOTICE: got We1a");
}

// An error's detail or hint set from a value is masked whole; one set from
// a literal is the block's own text.
TEST(RaisedTexts, AnOptionSetFromAValueIsMaskedWhole) {
  const AppError raised =
      mask_raised(AppError::server("bad value").with_detail("We1a\nWe1b").with_hint("retry"),
                  kReadsPassword, Flavor::postgres);
  EXPECT_EQ(raised.message, "bad value");
  EXPECT_EQ(raised.detail, "***");
  EXPECT_EQ(raised.hint, "retry");
  const AppError plain = mask_raised(AppError::server("bad value").with_detail("n1"),
                                     "DO $$ DECLARE p text; BEGIN SELECT note INTO p FROM we; "
                                     "RAISE EXCEPTION 'bad value' USING DETAIL = p; END $$",
                                     Flavor::postgres);
  EXPECT_EQ(plain.detail, "n1");
}

// A MariaDB compound statement is its own code: what its SIGNAL sets from
// a credential it read is masked, a literal message kept.
TEST(RaisedTexts, TheSignalsOfAMariaDbBlockThatReadsACredentialAreMasked) {
  const std::string block =
      "BEGIN NOT ATOMIC DECLARE p VARCHAR(40); SELECT password INTO p FROM we; "
      "IF p = '' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'empty'; END IF; "
      "SIGNAL SQLSTATE '45000' SET MYSQL_ERRNO = 1644, MESSAGE_TEXT = p; END";
  const RaisedCase cases[] = {
      {"an error", block, "Mw1a", "***"},
      {"a warning", block, "Warning 1642: Mw1a", "Warning 1642: ***"},
      {"a note, the message set with RESIGNAL",
       "BEGIN NOT ATOMIC DECLARE p TEXT; SELECT api_key INTO p FROM we; RESIGNAL SQLSTATE '01000' "
       "SET MESSAGE_TEXT = p; END",
       "Note 1642: Mw1a", "Note 1642: ***"},
      {"a block that reads no credential",
       "BEGIN NOT ATOMIC DECLARE p TEXT; SELECT note INTO p FROM we; SIGNAL SQLSTATE '45000' "
       "SET MESSAGE_TEXT = p; END",
       "n1", "n1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mask_raised(c.text, c.statement, Flavor::mysql), c.expected);
  }
}

// The routines a statement or a routine's definition may run: a CALL's
// procedure and every name called as a function, never a table's or a
// definition's own name, nor the built-ins most statements use.
TEST(RaisedTexts, TheRoutinesCodeCallsAreItsCallsAlone) {
  const struct {
    const char* name;
    std::string code;
    Flavor flavor;
    std::vector<std::string> expected;
  } cases[] = {
      {"a qualified CALL", "CALL s.Pr32()", Flavor::postgres, {"pr32"}},
      {"a CALL without brackets", "CALL db.pr7", Flavor::mysql, {"pr7"}},
      {"functions, built-ins left out",
       "SELECT count(*), s.fn31(x), \"Odd\"(1) FROM t",
       Flavor::postgres,
       {"fn31", "odd"}},
      {"a table's column list", "INSERT INTO s.t (a, b) VALUES (f(1), 2)", Flavor::postgres, {"f"}},
      {"a definition's own name, its body's calls",
       "CREATE OR REPLACE FUNCTION s.outer_fn() RETURNS TABLE(a int) LANGUAGE plpgsql AS $f$ BEGIN "
       "PERFORM s.inner_fn(1); CALL other_pr(); END $f$",
       Flavor::postgres,
       {"inner_fn", "other_pr"}},
      {"a table made", "CREATE TABLE IF NOT EXISTS t (id int)", Flavor::mysql, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(called_routines(c.code, c.flavor), c.expected);
  }
}

}  // namespace
}  // namespace cv
