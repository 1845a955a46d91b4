/*
 * Runs split_command_words over tables of command lines and compares what comes back with the
 * expected words or the expected error. One table holds lines that split, the other lines whose
 * quoting is broken, and a trace names the row that failed. Both tests check which kind of result
 * they hold before reading it, because a Result carries either the words or an error.
 */
#include "core/sql/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cv {
namespace {

using Words = std::vector<std::string>;

// The lines pass through C++ escaping first, so "a\\x41b" reaches the function as a\x41b and
// becomes aAb. Lines without an argument succeed with an empty list.
TEST(SplitCommandWords, SplitsLikeTheShell) {
  struct Case {
    const char* name;
    std::string line;
    Words expected;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"blanks", " \t\r\n\f", {}},
      {"plain words", "  GET   key\tvalue ", {"GET", "key", "value"}},
      {"double quotes", "SET key \"hello world\"", {"SET", "key", "hello world"}},
      {"empty quoted argument", "SET key \"\"", {"SET", "key", ""}},
      {"hex escape", "SET \"a\\x41b\" 1", {"SET", "aAb", "1"}},
      {"hex escape with a plus", "\"\\x+f\"", {"\x0f"}},
      {"control escapes", "\"\\a\\b\\n\\r\\t\"", {"\a\b\n\r\t"}},
      {"other escapes give the character", "\"\\\"\\\\\\q\"", {"\"\\q"}},
      {"single quote escape", "'it\\'s'", {"it's"}},
      {"single quotes are literal", "'a\\nb'", {"a\\nb"}},
      {"quotes inside an argument", "ab\"c d\"e", {"abc de"}},
      {"vertical tab is ordinary", "a\vb", {"a\vb"}},
      {"any byte", "\"\\xff\"", {"\xff"}},
      {"quote at the end", "SET k 'v'", {"SET", "k", "v"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto words = split_command_words(c.line);
    ASSERT_TRUE(words.has_value()) << words.error().message;
    EXPECT_EQ(*words, c.expected);
  }
}

// Which message wins matters as much as the failure: an incomplete \x is reported as a bad escape
// even where a quote follows. In the last row the valid word ok is lost along with the broken one.
TEST(SplitCommandWords, RefusesBrokenQuoting) {
  struct Case {
    const char* line;
    const char* message;
  };
  const Case cases[] = {
      {"\"\\xZZ\"", "Write escaped bytes as \\xHH."},
      {"\"\\x4\"", "Write escaped bytes as \\xHH."},
      {"\"abc\"def", "A closing quote must be followed by a space."},
      {"'abc'def", "A closing quote must be followed by a space."},
      {"\"abc", "A quoted argument is not closed."},
      {"'abc", "A quoted argument is not closed."},
      {"\"abc\\", "A quoted argument is not closed."},
      {"ok \"x", "A quoted argument is not closed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto words = split_command_words(c.line);
    ASSERT_FALSE(words.has_value());
    EXPECT_EQ(words.error().kind, ErrorKind::invalid_input);
    EXPECT_EQ(words.error().message, c.message);
  }
}

}  // namespace
}  // namespace cv
