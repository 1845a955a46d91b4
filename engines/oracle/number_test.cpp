/*
 * Checks oracle_number_text on hand-built byte strings, with one table of values that must decode
 * to exact text and one of malformed input that must give none. Both tables build their input with
 * the bytes helper and name each case in the failure trace.
 */
#include "engines/oracle/number.hpp"

#include <gtest/gtest.h>

namespace cv::oracle {
namespace {

// Takes ints because values such as 0xC1 do not fit a signed char without a cast. Appending byte
// by byte also keeps a zero byte, which would end a string literal.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// The internal form: an exponent byte (0xC1 + e for positives, 0x3E - e for
// negatives) and base-100 digits stored as d+1 (positives) or 101-d
// (negatives, closed by 102 when short).
TEST(OracleNumberText, DecodesTheInternalForm) {
  // Two cases traced: C1 0D 33 has exponent 0, so the point follows two digits; the bytes give 12
  // and 50, and "1250" becomes "12.5". BF 0B has exponent -2, so two zeros follow the point before
  // the 1 of digit 10.
  struct Case {
    const char* name;
    std::string bytes;
    const char* text;
  } cases[] = {
      {"zero", bytes({0x80}), "0"},
      {"one", bytes({0xC1, 0x02}), "1"},
      {"hundred keeps its zeros", bytes({0xC2, 0x02}), "100"},
      {"forty-two", bytes({0xC1, 0x2B}), "42"},
      {"half has a leading zero", bytes({0xC0, 0x33}), "0.5"},
      {"12.5", bytes({0xC1, 0x0D, 0x33}), "12.5"},
      {"0.001 keeps its place zeros", bytes({0xBF, 0x0B}), "0.001"},
      {"minus one", bytes({0x3E, 0x64, 0x66}), "-1"},
      {"minus 12.5", bytes({0x3E, 0x59, 0x33, 0x66}), "-12.5"},
      {"twenty digits, no terminator", bytes({0x3E, 0x64, 0x64, 0x64, 0x64, 0x64, 0x64, 0x64, 0x64, 0x64, 0x64,
                                              0x64, 0x64, 0x64, 0x64, 0x64, 0x64, 0x64, 0x64, 0x64, 0x64}),
       "-1.01010101010101010101010101010101010101"},
      {"a billion", bytes({0xC5, 0x0B}), "1000000000"},
      {"38 nines exactly", bytes({0xD3, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100,
                                  100, 100, 100, 100, 100}),
       "99999999999999999999999999999999999999"},
      {"far below one", bytes({0xAE, 0x02}), "0.00000000000000000000000000000000000001"},
      {"positive infinity", bytes({0xFF, 0x65}), "inf"},
      {"negative infinity", bytes({0x00}), "-inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(oracle_number_text(c.bytes), std::optional<std::string>(c.text));
  }
}

// In the negative case the last byte is not 102, so nothing is stripped and 0x66 is read as a
// digit: 101 - 102 is -1, which is refused.
TEST(OracleNumberText, RefusesBytesThatAreNoNumber) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"a lone exponent byte", bytes({0xC1})},
      {"a digit byte past 100", bytes({0xC1, 0x70})},
      {"a digit byte of zero", bytes({0xC1, 0x00})},
      {"negative digit past range", bytes({0x3E, 0x66, 0x01})},
      {"longer than 21 bytes", std::string(22, '\x02')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(oracle_number_text(c.bytes), std::nullopt);
  }
}

}  // namespace
}  // namespace cv::oracle
