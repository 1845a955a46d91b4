// Reading shell values: the JavaScript-like literals of the MongoDB shell
// (objects, arrays, quoted strings, numbers, regular expressions, comments),
// the constructor calls such as ObjectId('...') or NumberLong(5), and
// Extended JSON objects such as { $oid: '...' }. Nothing but literal values
// is accepted. Errors have kind syntax and the 1-based character position
// of the fault in the whole text. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "engines/mongodb/value.hpp"

namespace cv::mongodb {

// The deepest nesting read; the top value has depth 0.
inline constexpr int kMaxValueDepth = 100;

// A text being read and the byte offset of the next unread character,
// always on a character boundary. It borrows the text.
struct LiteralCursor {
  std::string_view text;
  std::size_t offset = 0;
  bool at_end() const { return offset >= text.size(); }
};

// A syntax error at the character that starts at `offset` (past the end:
// the end).
AppError syntax_error_at(std::string_view text, std::size_t offset, std::string_view message);

// One value and nothing after it but blanks.
Result<Value> parse_shell_value(std::string_view text);
// The filter, projection or sort box (`what` names it): blank gives an
// empty document; any value but a document is refused.
Result<Document> parse_document_arg(std::string_view text, std::string_view what);

// One value at `depth`, the cursor just past it (blanks after it stay).
Result<Value> parse_value(LiteralCursor& cursor, int depth);
// Skips white space, line comments and block comments.
void skip_blank(LiteralCursor& cursor);
// Skips blanks, then consumes `c` when it comes next.
bool eat_char(LiteralCursor& cursor, char c);
// The next character (a code point), consumed; none at the end.
std::optional<char32_t> next_char(LiteralCursor& cursor);
// Skips blanks and reads an identifier; none leaves the cursor after the
// blanks.
std::optional<std::string> read_identifier(LiteralCursor& cursor);
Result<std::string> parse_string(LiteralCursor& cursor);
Result<Document> parse_object(LiteralCursor& cursor, int depth);

// A value that starts with a word: keywords and constructor calls.
Result<Value> parse_word_value(LiteralCursor& cursor, int depth);
// Milliseconds since the epoch of an ISO 8601 text (a day, or a date-time
// with or without a zone, UTC when none); none when it does not read.
std::optional<std::int64_t> parse_iso_date(std::string_view text);

// A decimal floating-point text (a point may open or close the digits) or
// inf, infinity and nan in any letter case, with an optional sign.
std::optional<double> parse_double_text(std::string_view text);

// The positioned error for U+0000 where the wire encoding ends names.
inline constexpr std::string_view kNulInNameMessage =
    "U+0000 cannot stand in a field name or a regular expression.";

}  // namespace cv::mongodb
