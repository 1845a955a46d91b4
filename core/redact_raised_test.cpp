#include "core/redact_raised.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/error.hpp"

namespace cv {
namespace {

const std::string kReadsPassword =
    "DO $$ DECLARE p text; BEGIN SELECT password INTO p FROM we; "
    "RAISE NOTICE 'got % for %', p, 'we'; RAISE WARNING 'plain %', p; "
    "RAISE EXCEPTION 'bad value' USING DETAIL = p, HINT = 'retry'; END $$";

// What a block that reads a credential raises keeps its format's fixed
// text only; a block that reads none, or a text no format of it made, is
// kept whole.
TEST(RaisedTexts, TheValuesABlockPutsInItsFormatsAreMasked) {
  const struct {
    const char* name;
    std::string statement;
    std::string text;
    std::string expected;
  } cases[] = {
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

}  // namespace
}  // namespace cv
