// The key-store shell's argument rules.
#include "core/sql/command_line.hpp"

#include <optional>

namespace cv {
namespace {

constexpr std::string_view kNotClosed = "A quoted argument is not closed.";
constexpr std::string_view kBadEscape = "Write escaped bytes as \\xHH.";
constexpr std::string_view kQuoteNeedsSpace = "A closing quote must be followed by a space.";

// Vertical tab is left out on purpose of the tests: "a\vb" stays one argument. The list is spelled
// out, so the result does not depend on the locale.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::optional<int> hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// Two characters read as a hexadecimal byte; "+f" reads as one digit.
std::optional<char> hex_byte(char a, char b) {
  // The second digit is needed in both forms, so it is checked first. "41" gives 4 * 16 + 1 = 65,
  // the letter A, and "+f" gives 15.
  const auto low = hex_value(b);
  if (!low) return std::nullopt;
  if (a == '+') return static_cast<char>(*low);
  const auto high = hex_value(a);
  if (!high) return std::nullopt;
  return static_cast<char>(*high * 16 + *low);
}

}  // namespace

Result<std::vector<std::string>> split_command_words(std::string_view line) {
  std::vector<std::string> words;
  const std::size_t n = line.size();
  std::size_t pos = 0;
  while (true) {
    while (pos < n && is_blank(line[pos])) ++pos;
    // This is the one successful exit. It is reached between arguments, so trailing blanks add no
    // empty word.
    if (pos >= n) return words;

    std::string word;
    // Stays fixed while `pos` moves, which tells an opening quote from a later one. In ab"c d"e
    // the quote comes two characters in, so the loop goes on after it closes and the result is the
    // single word abc de.
    const std::size_t word_start = pos;
    bool done = false;
    while (!done) {
      if (pos >= n) break;
      const char c = line[pos];
      if (is_blank(c)) break;
      if (c != '"' && c != '\'') {
        word += c;
        ++pos;
        continue;
      }
      // A quoted part; one that opens the argument must also close it.
      const bool opens_argument = pos == word_start;
      const char quote = c;
      ++pos;
      bool closed = false;
      while (pos < n) {
        const char q = line[pos];
        if (quote == '"' && q == '\\') {
          if (pos + 1 >= n) return std::unexpected(AppError::invalid_input(kNotClosed));
          const char e = line[pos + 1];
          switch (e) {
            case 'a': word += '\a'; pos += 2; break;
            case 'b': word += '\b'; pos += 2; break;
            case 'n': word += '\n'; pos += 2; break;
            case 'r': word += '\r'; pos += 2; break;
            case 't': word += '\t'; pos += 2; break;
            case 'x': {
              // Both digits must lie inside the line before they are read. A closing quote in the
              // place of the second digit, as in "\x4", is not a hexadecimal digit and fails here.
              const auto byte = pos + 3 < n ? hex_byte(line[pos + 2], line[pos + 3]) : std::nullopt;
              if (!byte) return std::unexpected(AppError::invalid_input(kBadEscape));
              word += *byte;
              pos += 4;
              break;
            }
            default: word += e; pos += 2; break;
          }
          continue;
        }
        // Within single quotes a backslash is special only before a single quote; otherwise it is
        // kept as an ordinary character, so 'a\nb' holds a backslash and an n.
        if (quote == '\'' && q == '\\' && pos + 1 < n && line[pos + 1] == '\'') {
          word += '\'';
          pos += 2;
          continue;
        }
        if (q == quote) {
          closed = true;
          ++pos;
          break;
        }
        word += q;
        ++pos;
      }
      if (!closed) return std::unexpected(AppError::invalid_input(kNotClosed));
      if (opens_argument) {
        if (pos < n && !is_blank(line[pos])) {
          return std::unexpected(AppError::invalid_input(kQuoteNeedsSpace));
        }
        // Ends the argument even when nothing was added to `word`, so "" yields an empty argument
        // instead of vanishing.
        done = true;
      }
    }
    words.push_back(std::move(word));
  }
}

}  // namespace cv
