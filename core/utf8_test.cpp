#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cv {
namespace {

TEST(Utf8, ValidatesStrictly) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"empty", "", true},
      {"ascii", "select 1", true},
      {"two bytes", "caf\xc3\xa9", true},
      {"three bytes", "\xe2\x82\xac", true},
      {"four bytes", "\xf0\x9f\x98\x80", true},
      {"last scalar", "\xf4\x8f\xbf\xbf", true},
      {"overlong two", "\xc0\xaf", false},
      {"overlong three", "\xe0\x80\xaf", false},
      {"overlong four", "\xf0\x80\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"past U+10FFFF", "\xf4\x90\x80\x80", false},
      {"lead byte F5", "\xf5\x80\x80\x80", false},
      {"lone continuation", "a\x80", false},
      {"cut short", "\xe2\x82", false},
      {"bad continuation", "\xe2\x28\xa1", false},
      {"NUL inside", std::string("a\0b", 3), true},
  };
  // ASCII is read a word at a time: each case also after and before runs
  // that end inside, at and past such a word.
  for (std::size_t lead : {0u, 1u, 7u, 8u, 9u, 16u, 23u}) {
    const std::string run(lead, 'a');
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(lead));
      EXPECT_EQ(is_valid_utf8(run + c.bytes), c.valid);
      EXPECT_EQ(is_valid_utf8(run + c.bytes + run), c.valid);
    }
  }
}

TEST(Utf8, EncodesEveryLength) {
  std::string out;
  for (char32_t cp : {U'A', U'\u00e9', U'\u20ac', U'\U0001F600', U'\U0010FFFF'}) append_utf8(out, cp);
  EXPECT_EQ(out, "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf");
  EXPECT_TRUE(is_valid_utf8(out));
}

// Error positions count characters, so a multi-byte character before the
// place counts once, whatever its length.
// The ASCII head is read a word at a time: a first non-ASCII byte on
// either side of a word's edge, or in the bytes after the last whole word.
TEST(Utf8, TheAsciiPrefixEndsAtTheFirstOtherByte) {
  struct Case {
    std::string text;
    std::size_t expected;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"abcdefgh", 8},
      {"abcdefghijklmnopq", 17},
      {"\xC3\xA9" "abcdefgh", 0},
      {"abcdefg\xC3\xA9", 7},
      {"abcdefgh\xC3\xA9", 8},
      {"abcdefghijklmno\x80", 15},
      {"abcdefghijklmnopq\xFF", 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ascii_prefix_length(c.text), c.expected);
  }
}

TEST(Utf8, CharacterPositionsCountCodePoints) {
  struct Case {
    const char* name;
    std::string_view text;
    std::size_t offset;
    std::uint32_t position;
  };
  const Case cases[] = {
      {"the first byte", "select", 0, 1},
      {"ASCII", "select 1 form t", 9, 10},
      {"after a two-byte character", "select 'caf\xc3\xa9' form", 14, 14},
      {"after a four-byte character", "\xf0\x9f\x98\x80 x", 5, 3},
      {"past the end", "ab", 10, 3},
      {"empty text", "", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(character_position(c.text, c.offset), c.position);
  }
}

}  // namespace
}  // namespace cv
