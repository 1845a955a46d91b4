// UTF-8 checks and encoding shared by every module that reads bytes from a
// server, a file or a peer.
#pragma once

#include <string>
#include <string_view>

namespace cv {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF,
// no sequence cut short.
bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 form of a code point (which must be a Unicode scalar value).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace cv
