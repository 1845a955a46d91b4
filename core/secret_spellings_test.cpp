// The automaton's matches held to a plain search of each pattern at every
// place, on texts drawn at random from a few bytes, some of which no
// pattern holds (where the scan skips ahead).
#include "core/secret_spellings.hpp"

#include "core/redact.hpp"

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

// A piece of a saved password that reads as ordinary text on its own (a
// plain number, words of letters, each word whole) is kept where no copy of
// a password is beside it: the user's own numbers and words stay. A piece
// that cuts a word, mixes words and digits, sits in a longer word, or
// follows or precedes a server's cut, and any piece beside a whole copy or
// a concatenation that spells one, is masked, in what the history keeps and
// what the assistant is sent alike.
TEST(SavedSecretPieces, OrdinaryTextThatIsAPieceStaysAloneAndIsMaskedBesideTheSecret) {
  const std::vector<std::string> saved = {"cv-pw-2128418300", "cv-ssh-test-password", "cv-user-1290612520"};
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"SELECT 2128418300 AS n", "SELECT 2128418300 AS n"},
      {"SELECT 'test-password' AS n", "SELECT 'test-password' AS n"},
      {"SELECT 'Test-Password' AS n", "SELECT 'Test-Password' AS n"},
      {"ECHO 1290612520", "ECHO 1290612520"},
      {"SELECT * FROM t WHERE id IN (2128418300, 1290612520)", "SELECT * FROM t WHERE id IN (2128418300, 1290612520)"},
      // Masked.
      {"SELECT 'sh-test-passwor' AS n", "SELECT '***' AS n"},
      {"SET user-1290612520 1", "SET *** 1"},
      {"SELECT 'pw-2128418300'", "SELECT '***'"},
      {"SELECT 21284183001, x2128418300", "SELECT ***1, x***"},
      {"SELECT 'cv-pw-2128418300', 2128418300", "SELECT '***', ***"},
      {"SELECT 'cv-pw-' || '2128418300', 2128418300", "SELECT '***' || '***', ***"},
      {"SELECT 'cv-pw-' || 2128418300", "SELECT 'cv-pw-' || ***"},
      {"SELECT CONCAT('CV-PW', '-', 2128418300)", "SELECT CONCAT('CV-PW', '-', ***)"},
      {"SELECT concat('cv-ssh-', 'test-password')", "SELECT concat('***', '***')"},
      {"SELECT 'cv-ssh' AS a, 'test-password' AS b", "SELECT 'cv-ssh' AS a, '***' AS b"},
      {"LINE 1: ...2128418300 garbage", "LINE 1: ...*** garbage"},
      {"near 'test-password...' at line 1", "near '***...' at line 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mask_saved_secrets(c.text, saved), c.expected);
    EXPECT_EQ(redact_statement_run(c.text, std::nullopt, saved).statement, c.expected);
  }
}

}  // namespace
}  // namespace cv
