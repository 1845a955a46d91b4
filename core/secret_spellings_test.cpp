// The automaton's matches held to a plain search of each pattern at every
// place, on texts drawn at random from a few bytes, some of which no
// pattern holds (where the scan skips ahead).
#include "core/secret_spellings.hpp"

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace cv {
namespace {

using Match = std::tuple<std::size_t, std::size_t, std::size_t>;  // pattern, begin, end

std::vector<Match> plain_matches(std::string_view text, const std::vector<std::string>& patterns, bool overlapping) {
  std::vector<Match> out;
  for (std::size_t p = 0; p < patterns.size(); ++p) {
    if (patterns[p].empty()) continue;
    std::size_t last_end = 0;
    for (std::size_t at = text.find(patterns[p]); at != std::string_view::npos; at = text.find(patterns[p], at + 1)) {
      if (!overlapping && at < last_end) continue;
      last_end = at + patterns[p].size();
      out.emplace_back(p, at, last_end);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PatternAutomaton, FindsEveryMatchAPlainSearchFinds) {
  // "a" to "d" are in the patterns; " ", "-" and "\xFF" in none of them.
  constexpr std::string_view kPatternBytes = "abcd";
  constexpr std::string_view kTextBytes = "abcdab cd-\xFF";
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 random(seed);
    std::vector<std::string> patterns(1 + random() % 5);
    for (std::string& pattern : patterns) {
      // Of one byte now and then, where nothing may be skipped.
      const std::size_t size = seed % 7 == 0 ? 1 : 1 + random() % 6;
      for (std::size_t k = 0; k < size; ++k) pattern.push_back(kPatternBytes[random() % kPatternBytes.size()]);
    }
    std::string text;
    const std::size_t size = random() % 200;
    for (std::size_t k = 0; k < size; ++k) text.push_back(kTextBytes[random() % kTextBytes.size()]);
    const PatternAutomaton automaton(patterns);
    for (const bool overlapping : {false, true}) {
      std::vector<Match> found;
      automaton.each_match(
          text, [&](std::size_t p, std::size_t begin, std::size_t end) { found.emplace_back(p, begin, end); },
          overlapping);
      std::sort(found.begin(), found.end());
      EXPECT_EQ(found, plain_matches(text, patterns, overlapping)) << text << " overlapping " << overlapping;
    }
  }
}

}  // namespace
}  // namespace cv
