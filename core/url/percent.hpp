// Byte-level helpers shared by the URL parser and the connection-URL reader:
// percent-decoding and reading bytes as UTF-8 with replacement.
#pragma once

#include <string>
#include <string_view>

namespace cv::url {

// The value of one hexadecimal digit (either case), or -1.
int hex_digit_value(char c);

// Each "%" followed by two hexadecimal digits becomes that byte; any other
// "%" stays as it is. The result may not be valid UTF-8.
std::string percent_decode(std::string_view text);

// The bytes read as UTF-8, each maximal ill-formed subsequence replaced by
// U+FFFD, so the result is always valid UTF-8. No byte-order mark is removed.
std::string utf8_with_replacement(std::string_view bytes);

// Whether every byte is below 0x80.
bool is_ascii(std::string_view text);

// Every byte but ALPHA, DIGIT and -._~ as %XX (upper-case hex), for URL
// parts and form values.
std::string percent_encode(std::string_view text);

}  // namespace cv::url
