// Text forms of the catalog readers.
#include "engines/postgres/catalog/text.hpp"

#include "core/dialect/forms.hpp"
#include "core/dialect/white_space.hpp"

namespace cv::postgres::catalog {
namespace {

// Trims, quotes and shortens UTF-8 text without splitting a character. Trimming walks back from
// the end one character at a time: it finds the lead byte, decodes the code point and asks whether
// that is white space. Finishing a definition builds on the trimming, and cutting uses the same
// continuation-byte test to find a boundary.
bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The code point of the well-formed character text[start, end), or none.
bool decode(std::string_view text, std::size_t start, std::size_t end, char32_t& out) {
  const auto lead = static_cast<unsigned char>(text[start]);
  std::size_t length = 0;
  char32_t cp = 0;
  if (lead < 0x80) {
    length = 1;
    cp = lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    cp = lead & 0x07;
  } else {
    return false;
  }
  // The length announced by the lead byte must fill the range exactly: E2 announces three bytes,
  // so a range of two is refused.
  if (start + length != end) return false;
  for (std::size_t i = start + 1; i < end; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if (!continuation(next)) return false;
    cp = (cp << 6) | (next & 0x3F);
  }
  out = cp;
  return true;
}

}  // namespace

std::string_view trim_end_white_space(std::string_view text) {
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    // A UTF-8 character has at most four bytes, so at most three steps back are taken even through
    // a long run of stray continuation bytes.
    while (start > 0 && text.size() - start < 4 &&
           continuation(static_cast<unsigned char>(text[start]))) {
      --start;
    }
    char32_t cp = 0;
    // Bytes that do not decode count as content and end the trimming.
    if (!decode(text, start, text.size(), cp) || !is_unicode_white_space(cp)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

std::string finish_definition(std::string_view text) {
  std::string out(trim_end_white_space(text));
  out += '\n';
  return out;
}

std::string quote_name(std::string_view name) {
  return needs_quoting_postgres(name) ? quote_identifier_double(name) : std::string(name);
}

std::string cut_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // text[end] is the first byte left out; if it continues a character, that character goes as a
  // whole. "é" (C3 A9) with limit 1 moves end to 0 and leaves just the ellipsis, whose three bytes
  // come on top of the limit.
  std::size_t end = limit;
  while (end > 0 && continuation(static_cast<unsigned char>(text[end]))) --end;
  std::string out(text.substr(0, end));
  out += "\u2026";
  return out;
}

}  // namespace cv::postgres::catalog
