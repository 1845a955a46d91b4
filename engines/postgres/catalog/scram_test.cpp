// SASLprep, NFKC and the SCRAM-SHA-256 verifier. Expected verifiers were
// computed independently (PBKDF2 and HMAC of another implementation) for
// the salt of the RFC 7677 example.
#include "engines/postgres/catalog/scram.hpp"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "engines/postgres/catalog/saslprep.hpp"

namespace cv::postgres::catalog {
namespace {

// Checks password preparation, normalisation and the finished verifier strings against fixed
// expectations. The decoder here turns base64 text into bytes, both to build the fixed salt shared
// by the known-answer test and to measure the parts of freshly made verifiers. Text that cannot be
// decoded comes back empty, so a malformed part shows up as a wrong length.
std::vector<unsigned char> base64_decode(std::string_view text) {
  std::vector<unsigned char> out(text.size());
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return {};
  // The 24 characters of the salt below decode to 18 bytes; two closing '=' take off 2 and leave
  // the 16 real ones.
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;
  out.resize(size);
  return out;
}

const std::vector<unsigned char> kSalt = base64_decode("W22ZaJ0SNY7soEsUEjb6gQ==");

// An expected nullopt means that saslprep refuses the input, which differs from returning it
// unchanged.
TEST(Saslprep, PreparesAsPostgresDoes) {
  struct Case {
    const char* name;
    std::string_view input;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"plain ASCII", "pencil", "pencil"},
      {"ASCII is never checked, even control characters", "a\x07z", "a\x07z"},
      {"soft hyphen maps to nothing", "I\u00ADX", "IX"},
      {"compatibility character", "\u00AA", "a"},
      {"roman numeral nine", "\u2168", "IX"},
      {"no-break space becomes a space", "\u00A0x", " x"},
      {"right-to-left text alone", "\u0627\u0628", "\u0627\u0628"},
      {"right-to-left text must end right-to-left",
       "\u0627"
       "1",
       std::nullopt},
      {"left-to-right and right-to-left mixed", "a\u0627", std::nullopt},
      {"nothing left after mapping", "\u00AD", std::nullopt},
      {"private use", "x\uE000", std::nullopt},
      {"unassigned in Unicode 3.2", "\u0221", std::nullopt},
      {"not UTF-8", "\xC3\x28", std::nullopt},
      {"overlong form", "\xC0\xAF", std::nullopt},
  };
  for (const Case& c : cases) {
    // All cases share one EXPECT, so the trace is what tells a failing case from the others.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(saslprep(c.input), c.expected);
  }
}

TEST(Nfkc, ComposesAndDecomposes) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  // Covers compatibility forms, composition, mark order and Hangul. In U+1E9B U+0323 the long s
  // becomes a plain s, the dot below sorts ahead of the dot above, and all three then compose to
  // U+1E69. For q no composed letter exists, so only the order of the marks changes.
  const Case cases[] = {
      {"\uFB01", "fi"},
      {"\u212B", "\u00C5"},
      {"e\u0301", "\u00E9"},
      {"\u1100\u1161\u11A8", "\uAC01"},
      {"\uFF71", "\u30A2"},
      {"\u2460", "1"},
      {"a\u0323\u0307", "\u1EA1\u0307"},
      {"\u1E9B\u0323", "\u1E69"},
      {"q\u0307\u0323", "q\u0323\u0307"},
      {"\u0B47\u0B3E", "\u0B4B"},
      {"\uD55C\uAD6D\uC5B4", "\uD55C\uAD6D\uC5B4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(nfkc(c.input), std::string(c.expected));
  }
}

TEST(ScramVerifier, MatchesKnownVerifiers) {
  EXPECT_EQ(
      scram_sha256_verifier_with_salt("pencil", kSalt, 4096),
      "SCRAM-SHA-256$4096:W22ZaJ0SNY7soEsUEjb6gQ==$WG5d8oPm3OtcPnkdi4Uo7BkeZkBFzpcXkuLmtbsT4qY=:"
      "wfPLwcE6nTWhTAmQ7tl2KeoiWGPlZqQxSrmfPwDl2dU=");
  const std::string prepared =
      "SCRAM-SHA-256$4096:W22ZaJ0SNY7soEsUEjb6gQ==$jm4XkHvFe7q0xZ4vmAKJUiTKPr1F+7MXnYyksTUVeBE=:"
      "EqXM4c5+I7lQ5vHl5Ngu2rY8DBMM1XjG0dY6GEjwLx0=";
  // Both spellings have to give one verifier, which shows that the soft hyphen is dropped before
  // the key is derived and not after.
  EXPECT_EQ(scram_sha256_verifier_with_salt("IX", kSalt, 4096), prepared);
  EXPECT_EQ(scram_sha256_verifier_with_salt("I\u00ADX", kSalt, 4096), prepared);
}

TEST(ScramVerifier, HasTheStoredFormAndANewSaltEachTime) {
  for (std::string_view password : {std::string_view("secret"), std::string_view("")}) {
    SCOPED_TRACE(password);
    Result<std::string> first = scram_sha256_verifier(password);
    Result<std::string> second = scram_sha256_verifier(password);
    ASSERT_TRUE(first && second);
    // The password is the same in both calls, so only the salt can make the two strings differ.
    EXPECT_NE(*first, *second);
    ASSERT_TRUE(first->starts_with("SCRAM-SHA-256$4096:"));
    // The prefix checked above is 19 characters long: 13 for the mechanism, then '$', four digits
    // and ':'. What remains is salt, '$', stored key, ':', server key. Base64 uses neither
    // separator, so the first match of each is the right one.
    const std::string_view rest = std::string_view(*first).substr(19);
    const std::size_t dollar = rest.find('$');
    const std::size_t colon = rest.find(':');
    ASSERT_NE(dollar, std::string_view::npos);
    ASSERT_NE(colon, std::string_view::npos);
    EXPECT_EQ(base64_decode(rest.substr(0, dollar)).size(), 16u);
    EXPECT_EQ(base64_decode(rest.substr(dollar + 1, colon - dollar - 1)).size(), 32u);
    EXPECT_EQ(base64_decode(rest.substr(colon + 1)).size(), 32u);
  }
}

}  // namespace
}  // namespace cv::postgres::catalog
