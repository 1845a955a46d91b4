// Texts made at random with saved secrets in every encoding an echo may
// write them in, at random places among a script's words: the masking that
// searches each reading only where it differs from the text is held to the
// slow one that searches every reading whole.
#include "core/redact.hpp"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/testing/word_texts.hpp"

namespace cv {

void TEST_redact_whole_readings(bool on);

namespace {

const std::vector<std::string> kSecrets = {"Es!pw9-Lg7aZ3kQ9x", "ssh-Pa55:w\xC3\xB6rd", "p@ss w0rd&<x>\"q"};

std::string each_byte(std::string_view secret, std::string_view format, std::string_view between = {}) {
  std::string out;
  for (std::size_t k = 0; k < secret.size(); ++k) {
    if (k > 0) out += between;
    out += fmt::format(fmt::runtime(format), static_cast<unsigned char>(secret[k]));
  }
  return out;
}

std::string each_character(std::string_view secret, std::string_view between) {
  std::string out;
  for (std::size_t k = 0; k < secret.size();) {
    std::size_t length = 1;
    while (k + length < secret.size() && (static_cast<unsigned char>(secret[k + length]) & 0xC0) == 0x80) ++length;
    if (k > 0) out += between;
    out += secret.substr(k, length);
    k += length;
  }
  return out;
}

std::string upper(std::string text) {
  for (char& c : text) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
  return text;
}

// The secret as one of the encodings, picked by `kind`.
std::string encoded(std::string_view secret, std::size_t kind) {
  switch (kind % 25) {
    case 0: return std::string(secret);
    case 1: return "Basic " + base64_encode("ann:" + std::string(secret));
    case 2: return base64_encode(secret);
    case 3: return each_byte(secret, "{:02x}");
    case 4: return each_byte(secret, "{:02X}", " ");
    case 5: return each_byte(secret, "%{:02X}");
    case 6: return each_byte(secret, "%25{:02X}");
    case 7: return each_byte(secret, "&#x{:02x};");
    case 8: return each_byte(secret, "\\x{:02x}");
    case 9: return each_byte(secret, "\\{:03o}");
    case 10: return each_byte(secret, "{}", ",");
    case 11: return each_character(secret, " ");
    case 12: return each_character(secret, "-");
    case 13: return upper(std::string(secret));
    case 14: return "'" + each_character(secret, "', '") + "'";
    // A token quoted in a URL, its signs and padding escaped, after a short
    // run its padding ends.
    case 15: {
      std::string token;
      for (const char c : base64_encode("ann:" + std::string(secret))) {
        token += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
      }
      return "ab=" + token;
    }
    // Characters written apart right after a word, and before one.
    case 16: return "x" + each_character(secret, " ") + "y";
    case 17: return "E'" + each_byte(secret, "\\x{:02x}") + "'";
    case 18: return each_character(secret, "-") + "-z";
    // Runs that start just where a reading's entry lets one: od's fields,
    // UTF-16 words after a run of an odd count of bytes, an assembler's
    // bytes, byte escapes past ASCII, characters apart before a word.
    case 19: {
      std::string fields = "0000000";
      for (const char c : secret) {
        const auto byte = static_cast<unsigned char>(c);
        fields += byte < 0x80 ? fmt::format("   {}", c) : fmt::format(" {:03o}", byte);
      }
      return fields;
    }
    case 20: return "4a 4b 4c, " + each_byte(secret, "{:02x}00", " ");
    case 21: return each_byte(secret, "{:02X}h", " ");
    case 22: return each_byte(secret, "\\x{:02X}");
    case 23: return each_character(secret, " ") + " zz";
    default: return "0x" + each_byte(secret, "{:02x}") + " " + base64_encode(base64_encode(secret));
  }
}

TEST(MaskReadings, TheReadingsSearchedWhereTheyDifferFindWhatTheWholeReadingsDo) {
  for (std::uint64_t seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 random(seed);
    std::string text = testing::long_script(6 * 1024, seed);
    // A few copies, so that a copy's masks stay among the first a reading
    // follows on from.
    for (int copy = 0; copy < 6; ++copy) {
      const std::string& secret = kSecrets[random() % kSecrets.size()];
      std::size_t at = random() % text.size();
      while (at > 0 && text[at - 1] != ' ' && text[at - 1] != '\n') --at;
      text.insert(at, encoded(secret, random()) + " ");
    }
    const std::string fast = mask_saved_secrets(text, kSecrets);
    TEST_redact_whole_readings(true);
    const std::string slow = mask_saved_secrets(text, kSecrets);
    TEST_redact_whole_readings(false);
    EXPECT_EQ(fast, slow) << text;
    for (const std::string& secret : kSecrets) EXPECT_EQ(fast.find(secret), std::string::npos) << fast;
  }
}

}  // namespace
}  // namespace cv
