// Byte-level text helpers: ASCII case rules and Unicode white space over
// UTF-8 without a decoding library.
#pragma once

#include <charconv>
#include <optional>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cv::sql_text {

inline constexpr char ascii_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

inline std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

// `upper` must already be upper case; `text` is compared ignoring ASCII case.
inline constexpr bool iequals(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ascii_upper(text[i]) != upper[i]) return false;
  }
  return true;
}

inline constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline constexpr bool is_letter(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// An optional sign, digits, then (unless `whole`) an optional fraction and
// exponent: a number as SQL and the MongoDB shell read it.
inline constexpr bool is_number_text(std::string_view text, bool whole) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  const std::size_t digits = i;
  while (i < text.size() && is_digit(static_cast<unsigned char>(text[i]))) ++i;
  if (i == digits) return false;
  if (!whole) {
    if (i < text.size() && text[i] == '.') {
      ++i;
      while (i < text.size() && is_digit(static_cast<unsigned char>(text[i]))) ++i;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
      ++i;
      if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
      const std::size_t exponent = i;
      while (i < text.size() && is_digit(static_cast<unsigned char>(text[i]))) ++i;
      if (i == exponent) return false;
    }
  }
  return i == text.size();
}

// "-0", "-0.0", "-0e5": a literal that SQL reads as an exact zero negated,
// which is zero, so a float's negative zero must go as a text.
inline constexpr bool is_negative_zero(std::string_view number) {
  if (!number.starts_with('-')) return false;
  for (char c : number.substr(1)) {
    if (c == 'e' || c == 'E') break;
    if (c != '0' && c != '.') return false;
  }
  return true;
}

// White_Space of Unicode: the code points a "trim" removes.
inline constexpr bool is_unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// The length of the white-space character starting at `pos`, 0 when the
// character there is not white space (or `pos` is at the end).
inline std::size_t space_length_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return is_unicode_space(b0) ? 1 : 0;
  const std::size_t rest = text.size() - pos;
  if (b0 == 0xC2 && rest >= 2) {
    const auto b1 = static_cast<unsigned char>(text[pos + 1]);
    return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
  }
  if ((b0 == 0xE1 || b0 == 0xE2 || b0 == 0xE3) && rest >= 3) {
    const auto b1 = static_cast<unsigned char>(text[pos + 1]);
    const auto b2 = static_cast<unsigned char>(text[pos + 2]);
    if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return 0;
    const std::uint32_t cp = ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
    return is_unicode_space(cp) ? 3 : 0;
  }
  return 0;
}

// The length of the white-space character that ends just before `pos`, 0
// when that character is not white space (or `pos` is 0).
inline std::size_t space_length_before(std::string_view text, std::size_t pos) {
  if (pos == 0 || pos > text.size()) return 0;
  const auto last = static_cast<unsigned char>(text[pos - 1]);
  if (last < 0x80) return is_unicode_space(last) ? 1 : 0;
  for (std::size_t len = 2; len <= 3 && len <= pos; ++len) {
    if (space_length_at(text, pos - len) == len) return len;
  }
  return 0;
}

// The offset of the first character that is not white space (the length
// when the whole text is white space).
inline std::size_t skip_spaces(std::string_view text, std::size_t pos) {
  while (std::size_t len = space_length_at(text, pos)) pos += len;
  return pos;
}

// The text with white space removed at both ends.
inline std::string_view trim_spaces(std::string_view text) {
  std::size_t begin = skip_spaces(text, 0);
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t len = space_length_before(text, end);
    if (len == 0) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

// The offset of the first white-space character at or after `pos`, or the
// length of the text.
inline std::size_t find_space(std::string_view text, std::size_t pos) {
  while (pos < text.size() && space_length_at(text, pos) == 0) ++pos;
  return pos;
}

// Decimal digits with an optional leading "+", whole and within T.
template <class T>
std::optional<T> unsigned_decimal(std::string_view digits) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  T value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace cv::sql_text
