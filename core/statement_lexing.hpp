// The few lexical rules the readers of statements' names and rows share:
// words, blanks, comments and quoted text, read so that an unknown
// dialect's quoting (doubled quotes or backslash escapes) is covered both
// ways.
#pragma once

#include <cstddef>
#include <string_view>

namespace cv::statement_lexing {

inline constexpr std::size_t npos = std::string_view::npos;

// Letters, digits, "_", "$" and every byte of a non-ASCII character.
bool is_name_char(char c);
// A letter, "_" or a non-ASCII byte: where a name (not a number) starts.
bool is_name_start(char c);
bool is_blank(char c);

// Past the comment at p (--, #, /* */), or p where none opens; one that
// does not close runs to the end.
std::size_t past_comment(std::string_view s, std::size_t p);
// Past the blanks and comments at p.
std::size_t gap(std::string_view s, std::size_t p);
// Past the quoted text at p (s[p] its quote), doubled quotes read by both
// readings and backslash escapes by one: the further of the two ends; npos
// when either does not close.
std::size_t past_quoted(std::string_view s, std::size_t p);
// Past the dollar-quoted body at p ($$ or $tag$); p where p opens none,
// npos where it does not close.
std::size_t past_dollar_quoted(std::string_view s, std::size_t p);
// The word at p.
std::string_view word_at(std::string_view s, std::size_t p);
// The word that ends before the blanks before p.
std::string_view word_before(std::string_view s, std::size_t p);

}  // namespace cv::statement_lexing
