// The few lexical rules the readers of statements' names and rows share:
// words, blanks, comments and quoted text, read so that an unknown
// dialect's quoting (doubled quotes or backslash escapes) is covered both
// ways.
#pragma once

#include <cstddef>
#include <string>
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
// How quoted text is read: by the standard rules (doubled quotes, and
// backslash escapes only in E''), by the MySQL family's (backslash escapes
// everywhere), or both, taking the further end.
enum class Quoting { either, standard, backslash };

// Past the quoted text at p (s[p] its quote) read by `quoting`; npos when it
// does not close (by either reading, for Quoting::either).
std::size_t past_quoted(std::string_view s, std::size_t p, Quoting quoting = Quoting::either);
// Past the dollar-quoted body at p ($$ or $tag$); p where p opens none,
// npos where it does not close.
std::size_t past_dollar_quoted(std::string_view s, std::size_t p);
// `s` with the openers (/*! and /*M! with their version) and closers of
// the MySQL family's executable comments blanked, the bytes between kept
// at their places: the server runs what they hold as statement text.
std::string executable_comments_opened(std::string_view s);
// The word at p.
std::string_view word_at(std::string_view s, std::size_t p);
// The word that ends before the blanks before p.
std::string_view word_before(std::string_view s, std::size_t p);

}  // namespace cv::statement_lexing
