// Binary values typed as text (the key browser's values): plain characters
// stand for their UTF-8 bytes, \xNN for one byte, \\ for a backslash.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace cv {

// The bytes `text` stands for. Errors (invalid_input): "Escaped bytes are
// written as \xNN." for \x without two hexadecimal digits; "A backslash
// starts \xNN or \\ in binary text." for any other backslash.
Result<std::string> unescape_binary_text(std::string_view text);

}  // namespace cv
