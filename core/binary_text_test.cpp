// Binary text as the key browser's users type it.
#include "core/binary_text.hpp"

#include <gtest/gtest.h>

namespace cv {
namespace {

// Each row goes through unescape_binary_text once. `expected` is read as bytes or as an error
// message, depending on `ok`.
TEST(UnescapeBinaryText, BytesAndRefusals) {
  struct Case {
    std::string_view text;
    std::string expected;  // the bytes, or the error message
    bool ok;
  };
  // The C++ literals double each backslash, so "a\\x41" is the typed text a\x41. The zero byte row
  // passes a length of 2, because a plain literal would end at its NUL.
  const Case cases[] = {
      {"a\\x41", "aA", true},
      {"\\\\", "\\", true},
      {"\\x00\\xfF", std::string("\0\xFF", 2), true},
      {"é", "\xC3\xA9", true},
      {"", "", true},
      {"a\\", "A backslash starts \\xNN or \\\\ in binary text.", false},
      {"\\q", "A backslash starts \\xNN or \\\\ in binary text.", false},
      {"\\x4g", "Escaped bytes are written as \\xNN.", false},
      {"\\x4", "Escaped bytes are written as \\xNN.", false},
      {"\\x", "Escaped bytes are written as \\xNN.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto bytes = unescape_binary_text(c.text);
    // Asserted, not expected: reading the value of a failed result below would be undefined.
    ASSERT_EQ(bytes.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*bytes, c.expected);
    } else {
      EXPECT_EQ(bytes.error().kind, ErrorKind::invalid_input);
      EXPECT_EQ(bytes.error().message, c.expected);
    }
  }
}

}  // namespace
}  // namespace cv
