#include "core/float_text.hpp"

#include <cmath>
#include <limits>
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
    EXPECT_EQ(float_text(c.value), c.text);
  }
}

}  // namespace
}  // namespace cv
