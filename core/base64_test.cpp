/*
 * Checks the decoder against texts under strict and optional padding, with spare bits refused and
 * allowed, and over all byte values. The table runs each text through a helper that returns a
 * string or nothing. The last test encodes with a loop of its own, so it exercises base64_decode
 * without relying on base64_encode.
 */
#include "core/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cv {
namespace {

// Spare bits stay refused by default here, so "QR==" fails under both padding rules.
std::optional<std::string> decode(std::string_view text, bool padding_optional) {
  Base64Rules rules;
  rules.padding_optional = padding_optional;
  auto bytes = base64_decode(text, rules);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

TEST(Base64, DecodesUnderBothPaddingRules) {
  struct Case {
    std::string_view text;
    std::optional<std::string> strict;    // padding required
    std::optional<std::string> lenient;   // padding optional
  };
  // Optional padding also accepts a partial one, as in "QQ=", but never an "=" too many, as in
  // "QUJD=".
  const Case cases[] = {
      {"", "", ""},
      {"QQ==", "A", "A"},
      {"QQ=", std::nullopt, "A"},
      {"QQ", std::nullopt, "A"},
      {"QUI=", "AB", "AB"},
      {"QUI", std::nullopt, "AB"},
      {"QUJD", "ABC", "ABC"},
      {"QUJDRA==", "ABCD", "ABCD"},
      {"QUJDRA", std::nullopt, "ABCD"},
      // Spare bits set in the last symbol.
      {"QR==", std::nullopt, std::nullopt},
      {"QR", std::nullopt, std::nullopt},
      {"QUJ=", std::nullopt, std::nullopt},
      // A lone symbol, padding in the wrong place, too much padding.
      {"Q", std::nullopt, std::nullopt},
      {"Q===", std::nullopt, std::nullopt},
      {"=QQ=", std::nullopt, std::nullopt},
      {"QQ==QQ==", std::nullopt, std::nullopt},
      {"QUJD=", std::nullopt, std::nullopt},
      {"QQ===", std::nullopt, std::nullopt},
      // Characters outside the standard alphabet.
      {"QQ==\n", std::nullopt, std::nullopt},
      {"Q Q=", std::nullopt, std::nullopt},
      {"-_-_", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(decode(c.text, false), c.strict);
    EXPECT_EQ(decode(c.text, true), c.lenient);
  }
}

// "R" is 17, so the two symbols give 0x411; the low four bits are dropped and 0x41 remains.
TEST(Base64, SpareBitsMayBeAllowed) {
  Base64Rules rules;
  rules.refuse_spare_bits = false;
  auto bytes = base64_decode("QR==", rules);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, std::vector<std::uint8_t>{0x41});
}

TEST(Base64, AllByteValuesRoundTrip) {
  // "AAECAwQF...": 0..255 encoded by hand-checked groups.
  std::string text;
  const std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // 256 is 85 groups of three and one byte over, so the text has 344 characters and ends in "==",
  // which covers the padded tail as well.
  std::vector<std::uint8_t> bytes(256);
  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t n = bytes[i] << 16;
    if (i + 1 < bytes.size()) n |= bytes[i + 1] << 8;
    if (i + 2 < bytes.size()) n |= bytes[i + 2];
    text += alphabet[(n >> 18) & 63];
    text += alphabet[(n >> 12) & 63];
    text += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
    text += i + 2 < bytes.size() ? alphabet[n & 63] : '=';
  }
  // Runs under the default rules, so the text must be fully padded with zero spare bits. A refused
  // text yields an empty optional, which does not equal `bytes`.
  EXPECT_EQ(base64_decode(text), bytes);
}

}  // namespace
}  // namespace cv
