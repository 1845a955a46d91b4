#include "core/dialect/white_space.hpp"

#include <gtest/gtest.h>

namespace cv {
namespace {

TEST(WhiteSpace, CoversTheUnicodeWhiteSpaceSet) {
  constexpr char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,
                                 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : spaces) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    EXPECT_TRUE(is_unicode_white_space(c));
  }
  constexpr char32_t others[] = {0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x200B, 0x2027, 0xFEFF};
  for (char32_t c : others) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    EXPECT_FALSE(is_unicode_white_space(c));
  }
}

TEST(WhiteSpace, FindsAndTrimsUtf8Spaces) {
  EXPECT_TRUE(contains_unicode_white_space("a b"));
  EXPECT_TRUE(
      contains_unicode_white_space("a\xc2\xa0"
                                   "b"));  // U+00A0
  EXPECT_TRUE(
      contains_unicode_white_space("a\xe3\x80\x80"
                                   "b"));  // U+3000
  EXPECT_FALSE(contains_unicode_white_space("caf\xc3\xa9"));
  EXPECT_FALSE(contains_unicode_white_space(""));
  // A truncated sequence is no space.
  EXPECT_FALSE(contains_unicode_white_space("a\xe3\x80"));
  // U+0145 ends in the byte of U+0085's second half: no space.
  EXPECT_FALSE(contains_unicode_white_space("\xc5\x85"));
  // A broken lead byte is one character of its own; the space after it counts.
  EXPECT_TRUE(contains_unicode_white_space("\xe2\xc2\xa0"));

  EXPECT_EQ(trim_unicode_white_space("  int  "), "int");
  EXPECT_EQ(trim_unicode_white_space("\xe2\x80\xa8int\xc2\xa0\t"), "int");
  EXPECT_EQ(trim_unicode_white_space("a b"), "a b");
  EXPECT_EQ(trim_unicode_white_space(" \t "), "");
  EXPECT_EQ(trim_unicode_white_space("caf\xc3\xa9 "), "caf\xc3\xa9");
  // A stray continuation byte at the end is kept, not read as a space.
  EXPECT_EQ(trim_unicode_white_space(" a\xa0"), "a\xa0");
}

}  // namespace
}  // namespace cv
