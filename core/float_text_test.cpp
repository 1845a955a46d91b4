/*
 * Checks the text of doubles and floats in two ways: against strings written out by hand, and
 * against a slower layout that always starts from scientific digits. Below 2^53 for a double and
 * 2^24 for a float, the code under test uses fixed notation, so there the comparison sets two
 * different routes against each other. Both sides take their digits from std::to_chars, so it is
 * the hand-written tables that pin the digits themselves. The tests share no state and can run in
 * any order.
 */
#include "core/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace cv {
namespace {

TEST(DoubleText, ShortestPositionalDigits) {
  struct Case {
    const char* name;
    double value;
    std::string text;
  } cases[] = {
      {"whole number has no fraction", 1.0, "1"},
      {"shortest round trip", 0.1, "0.1"},
      {"widened float keeps its digits", static_cast<double>(0.1f), "0.10000000149011612"},
      {"large power of ten without exponent", 1e21, "1000000000000000000000"},
      {"largest powers of ten keep their shortest digits", 1e300, ("1" + std::string(300, '0'))},
      {"largest finite", std::numeric_limits<double>::max(), ("17976931348623157" + std::string(292, '0'))},
      {"fraction of a large value", 123456.789, "123456.789"},
      {"smallest subnormal", 5e-324, ("0." + std::string(323, '0') + "5")},
      {"negative zero", -0.0, "-0"},
      {"small power of ten without exponent", 1e-7, "0.0000001"},
      {"negative", -2.5, "-2.5"},
      {"not a number", std::nan(""), "NaN"},
      {"positive infinity", std::numeric_limits<double>::infinity(), "inf"},
      {"negative infinity", -std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(double_text(c.value), c.text);
  }
}

// The layout as the library's own string functions build it, one step at
// a time: the yardstick the one-buffer writer is held to.
template <typename Floating>
std::string reference_text(Floating value) {
  // The special values must leave before the parsing below, which relies on an 'e': "inf" has
  // none, so its exponent would read as 0 and the result would be "i.nf".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string sci(buf, r.ptr);
  const std::size_t e_at = sci.find('e');
  std::string mantissa = sci.substr(0, e_at);
  const int exponent = std::atoi(sci.substr(e_at + 1).c_str());
  std::string out;
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.erase(0, 1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // The number of digits before the point. 1e-7 gives -6, so six zeros follow "0."; 1e21 gives 22
  // with one digit, so 21 zeros are appended; 123456.789 gives 6, which splits its nine digits
  // into 123456 and 789.
  const int whole = exponent + 1;
  if (whole <= 0) return out + "0." + std::string(static_cast<std::size_t>(-whole), '0') + digits;
  if (static_cast<std::size_t>(whole) >= digits.size()) {
    return out + digits + std::string(static_cast<std::size_t>(whole) - digits.size(), '0');
  }
  return out + digits.substr(0, static_cast<std::size_t>(whole)) + "." + digits.substr(static_cast<std::size_t>(whole));
}

// Every bit pattern is as likely, so each exponent (denormals, NaN payloads,
// both infinities) is met; and values near the digit-count edges.
TEST(DoubleText, SameTextAsTheStepwiseLayoutOverASeededSample) {
  // The fixed seed makes the sequence the same on each run, so a mismatch can be reproduced.
  std::mt19937_64 random(20261231);
  for (int i = 0; i < 100000; ++i) {
    const std::uint64_t bits = random();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    ASSERT_EQ(double_text(d), reference_text(d)) << std::hexfloat << d;
    // The upper half of the same draw serves as the float's bit pattern, so one random number
    // tests both widths.
    const auto half = static_cast<std::uint32_t>(bits >> 32);
    float f;
    std::memcpy(&f, &half, sizeof f);
    ASSERT_EQ(float_text(f), reference_text(f)) << std::hexfloat << f;
  }
  // The range runs past both ends of a double: 1e-330 underflows to zero and 1e310 overflows to
  // infinity, so those results are compared too.
  for (int e = -330; e <= 310; ++e) {
    for (const double m : {1.0, 9.999999999999998, 1.2345678901234567, 5.0}) {
      const double d = m * std::pow(10.0, e);
      ASSERT_EQ(double_text(d), reference_text(d)) << std::hexfloat << d;
      ASSERT_EQ(double_text(-d), reference_text(-d)) << std::hexfloat << d;
      ASSERT_EQ(float_text(static_cast<float>(d)), reference_text(static_cast<float>(d))) << d;
    }
  }
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; it rounds to 2^53, the first value
  // that double_text no longer writes in fixed notation.
  for (const double d : {std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min(),
                         std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest(),
                         std::nextafter(0.0, 1.0), 9007199254740993.0, 1e23, -0.0, 0.0}) {
    EXPECT_EQ(double_text(d), reference_text(d)) << std::hexfloat << d;
  }
}

// A 32-bit float is written from its own digits, at the edges of its range too.
TEST(FloatText, ShortestPositionalDigitsOfTheFloat) {
  struct Case {
    const char* name;
    float value;
    std::string text;
  } cases[] = {
      {"one tenth", 0.1f, "0.1"},
      {"smallest subnormal", 1e-45f, "0.000000000000000000000000000000000000000000001"},
      {"largest finite, its shortest digits", 3.4028235e38f, "340282350000000000000000000000000000000"},
      {"large value, not the widened double's digits", 1e20f, "100000000000000000000"},
      {"negative zero", -0.0f, "-0"},
      {"not a number", std::nanf(""), "NaN"},
      {"negative infinity", -std::numeric_limits<float>::infinity(), "-inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing text and not numbers tells -0 from 0 and lets NaN be checked, since NaN never
    // equals itself.
    EXPECT_EQ(float_text(c.value), c.text);
  }
}

}  // namespace
}  // namespace cv
