/*
 * Runs cut_text_cell over one table of texts, byte limits and json flags, and compares each
 * returned cell with the expected one.
 */
#include "core/cut_text.hpp"

#include <gtest/gtest.h>

namespace cv {
namespace {

TEST(CutTextCell, CutsOnACharacterBoundary) {
  struct Case {
    const char* name;
    std::string text;
    // Counted in bytes: "ab\xC3\xA9" has four, so a limit of 3 falls inside the last character and
    // the cut moves back to 2.
    std::uint64_t limit;
    bool json;
    Cell cell;
  } cases[] = {
      {"exactly the limit stays whole", "abcd", 4, false, Cell::text("abcd")},
      {"one past the limit is cut", "abcde", 4, false, Cell::text("abcd", true)},
      {"cut inside a two-byte character drops it", "ab\xC3\xA9", 3, false, Cell::text("ab", true)},
      {"cut inside a four-byte character drops it", "a\xF0\x9F\x98\x80", 4, false, Cell::text("a", true)},
      {"json keeps its kind", "[1,2,3]", 3, true, Cell::json("[1,", true)},
      {"no limit", std::string(1000, 'x'), UINT64_MAX, false, Cell::text(std::string(1000, 'x'))},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cut_text_cell(c.text, c.limit, c.json), c.cell);
  }
}

}  // namespace
}  // namespace cv
