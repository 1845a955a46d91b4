// Long texts of words drawn at random, for the tests and benchmarks of what
// masking a long text costs. Header-only; only tests and benchmarks include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>

namespace cv::testing {

// `size` bytes of `words`, each followed by a blank or now and then a line
// break, the same for the same seed.
inline std::string text_of_words(std::span<const std::string_view> words, std::size_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string text;
  text.reserve(size + 16);
  while (text.size() < size) {
    text += words[random() % words.size()];
    text += random() % 12 == 0 ? "\n" : " ";
  }
  text.resize(size);
  return text;
}

// A script of the kind a user runs: statements whose literals, LIKE
// patterns, escapes and hexadecimal words start many of the readings an
// echo of a password is looked for in, and no password.
inline constexpr std::string_view kScriptWords[] = {
    "INSERT", "INTO", "orders", "VALUES", "(", "42,", "'Lisbon',", "'%ab%'", "99.50,", "E'\\n',", "NULL", ");",
    "SELECT", "*", "FROM", "t", "WHERE", "x", "=", "'a&b'", "AND", "y", "LIKE", "'x_%'", "--", "note", "0x1f",
    "ZWxhc3Rp", "deadbeef", "\"col\"", "a,b", "U+0041", "&amp;", "\\x41", "1,2,3", "E-s-x"};

inline std::string long_script(std::size_t size, std::uint64_t seed) {
  return text_of_words(kScriptWords, size, seed);
}

}  // namespace cv::testing
