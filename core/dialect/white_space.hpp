// The Unicode White_Space set over UTF-8 text: what the quoting checks of the
// key-store and search dialects and the type-name helpers call white space.
#pragma once

#include <string_view>

namespace cv {

// U+0009 to U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000.
bool is_unicode_white_space(char32_t code_point);

// Whether the text holds a white-space character. A byte that does not begin
// a well-formed UTF-8 sequence is read as a character of its own that is not
// white space.
bool contains_unicode_white_space(std::string_view text);

// The text without white space at either end.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace cv
