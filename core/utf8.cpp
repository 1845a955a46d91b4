/*
 * Checks, counts and encodes UTF-8 by looking at byte patterns, without building decoded text.
 * Validation alternates between skipping a run of ASCII and testing one longer sequence against
 * the length and second-byte range that its lead byte announces. The counting and
 * control-character scans do not validate, so they read malformed input by the same bit tests. No
 * state is kept between calls.
 */
#include "core/utf8.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace cv {

Utf8Lead utf8_lead(unsigned char b) {
  if (b < 0x80) return {1, 0x80, 0xBF};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  // E0 80 AF would spell U+002F in three bytes, so E0 needs a second byte of at least A0. ED A0 80
  // would be the surrogate U+D800, so ED stops at 9F.
  if (b >= 0xE0 && b <= 0xEF) {
    return {3, static_cast<unsigned char>(b == 0xE0 ? 0xA0 : 0x80),
            static_cast<unsigned char>(b == 0xED ? 0x9F : 0xBF)};
  }
  if (b >= 0xF0 && b <= 0xF4) {
    return {4, static_cast<unsigned char>(b == 0xF0 ? 0x90 : 0x80),
            static_cast<unsigned char>(b == 0xF4 ? 0x8F : 0xBF)};
  }
  return {};
}

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // ASCII, most of any text, a word at a time.
    p += ascii_prefix_length(std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)));
    if (p == end) break;
    const unsigned char b = *p;
    const Utf8Lead lead = utf8_lead(b);
    if (lead.length == 0) return false;
    const auto needed = static_cast<std::ptrdiff_t>(lead.length - 1);
    // Must come before p[1] is read. Equality already means a missing byte: E2 82 leaves two bytes
    // while needed is 2, the count after the lead.
    if (end - p <= needed) return false;
    if (p[1] < lead.lower || p[1] > lead.upper) return false;
    for (std::ptrdiff_t i = 2; i <= needed; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += needed + 1;
  }
  return true;
}

std::size_t ascii_prefix_length(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    // Tests the top bit of all eight bytes at once, so byte order is irrelevant. The byte loop
    // below then finds the exact place inside the word.
    if ((word & 0x8080808080808080ull) != 0) break;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC splits into 2, 02 and 2C, giving E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::uint32_t character_position(std::string_view text, std::size_t byte_offset) {
  const std::string_view head = text.substr(0, std::min(byte_offset, text.size()));
  std::uint32_t position = 1;
  for (const char c : head) {
    // Continuation bytes add nothing, so a character counts once, at its lead byte.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++position;
  }
  return position;
}

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace cv
