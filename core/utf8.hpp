// UTF-8 checks and encoding shared by every module that reads bytes from a
// server, a file or a peer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cv {

// What a byte that starts a UTF-8 sequence announces: the sequence's length
// (0 when the byte cannot start one) and the range its second byte must
// fall in, which rules out overlong forms, surrogates and values past
// U+10FFFF without decoding.
struct Utf8Lead {
  std::size_t length = 0;
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
};
Utf8Lead utf8_lead(unsigned char byte);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF,
// no sequence cut short.
bool is_valid_utf8(std::string_view text);

// How many bytes at the start of `text` are ASCII, read eight at a time.
std::size_t ascii_prefix_length(std::string_view text);

// Appends the UTF-8 form of a code point (which must be a Unicode scalar value).
void append_utf8(std::string& out, char32_t code_point);

// The 1-based character (code point) position of the byte at `byte_offset`
// in `text`; an offset at or past the end is the position after the last
// character. The error records count positions this way.
std::uint32_t character_position(std::string_view text, std::size_t byte_offset);

// Whether the text holds a control character: below U+0020, or U+007F to
// U+009F.
bool has_control_character(std::string_view text);

}  // namespace cv
