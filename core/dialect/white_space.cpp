// Unicode White_Space over UTF-8, decoded one character at a time.
#include "core/dialect/white_space.hpp"

#include <cstddef>

namespace cv {

namespace {

struct DecodedUtf8Char {
  char32_t code_point;  // U+FFFD for a malformed sequence
  std::size_t length;   // bytes read, at least 1
};

// Decodes the character that starts at `pos`. Overlong forms and surrogates
// are not worth telling apart here: none of them is white space.
DecodedUtf8Char decode_utf8_char_at(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t length = 0;
  char32_t code_point = 0;
  if (lead < 0x80) return {lead, 1};
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    code_point = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    code_point = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    code_point = lead & 0x07;
  } else {
    return {0xFFFD, 1};
  }
  if (pos + length > text.size()) return {0xFFFD, 1};
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[pos + i]);
    if ((next & 0xC0) != 0x80) return {0xFFFD, 1};
    code_point = (code_point << 6) | (next & 0x3F);
  }
  return {code_point, length};
}

// The start of the character that ends at `end` (exclusive), or end - 1 when
// the bytes before it do not form one well-formed character.
std::size_t start_of_utf8_char_before(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  for (std::size_t back = 0; back < 3 && start > 0; ++back) {
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
    --start;
  }
  if (decode_utf8_char_at(text, start).length == end - start) return start;
  return end - 1;
}

}  // namespace

bool is_unicode_white_space(char32_t code_point) {
  return (code_point >= 0x09 && code_point <= 0x0D) || code_point == 0x20 || code_point == 0x85 ||
         code_point == 0xA0 || code_point == 0x1680 ||
         (code_point >= 0x2000 && code_point <= 0x200A) || code_point == 0x2028 ||
         code_point == 0x2029 || code_point == 0x202F || code_point == 0x205F ||
         code_point == 0x3000;
}

bool contains_unicode_white_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const DecodedUtf8Char decoded = decode_utf8_char_at(text, pos);
    if (is_unicode_white_space(decoded.code_point)) return true;
    pos += decoded.length;
  }
  return false;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const DecodedUtf8Char decoded = decode_utf8_char_at(text, begin);
    if (!is_unicode_white_space(decoded.code_point)) break;
    begin += decoded.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = start_of_utf8_char_before(text, end);
    if (!is_unicode_white_space(decode_utf8_char_at(text, start).code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace cv
