// Small text forms of the catalog readers: white space at the end of a
// server's text, the ending of a definition, and quoted names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cv::postgres::catalog {

// The text without Unicode white space (line feeds included) at its end.
std::string_view trim_end_white_space(std::string_view text);

// A definition ends with exactly one line feed: trailing white space goes,
// one line feed is appended.
std::string finish_definition(std::string_view text);

// A name unchanged when PostgreSQL reads it bare, else in double quotes
// with inner double quotes doubled.
std::string quote_name(std::string_view name);

// At most `limit` bytes, cut back to a UTF-8 character boundary, with "…"
// appended when anything was cut.
std::string cut_text(std::string_view text, std::size_t limit);

}  // namespace cv::postgres::catalog
