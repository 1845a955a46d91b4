/*
 * Small scanners that take a text and a position and return the position after a piece of it, or
 * the word beside it. They keep no state, so callers chain them by passing one result as the next
 * start. The comment and quote readers also serve executable_comments_opened, which walks a copy
 * of the statement. An unclosed comment runs to the end of the text, whereas an unclosed quote
 * gives npos, which callers must check before using it as a position.
 */
#include "core/statement_lexing.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace cv::statement_lexing {

// The cast matters where char is signed: a non-ASCII byte would be negative there and fail the
// 0x80 test.
bool is_name_char(char c) {
  const auto b = static_cast<unsigned char>(c);
  return sql_text::is_letter(b) || sql_text::is_digit(b) || c == '_' || c == '$' || b >= 0x80;
}

bool is_name_start(char c) {
  const auto b = static_cast<unsigned char>(c);
  return sql_text::is_letter(b) || c == '_' || b >= 0x80;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// p must be inside the text, since s[p] is read.
std::size_t past_comment(std::string_view s, std::size_t p) {
  if (s.compare(p, 2, "--") == 0 || s[p] == '#') {
    const std::size_t end = s.find('\n', p);
    return end == npos ? s.size() : end + 1;
  }
  if (s.compare(p, 2, "/*") == 0) {
    const std::size_t end = s.find("*/", p + 2);
    return end == npos ? s.size() : end + 2;
  }
  return p;
}

std::size_t gap(std::string_view s, std::size_t p) {
  while (p < s.size()) {
    if (is_blank(s[p])) {
      ++p;
    } else if (const std::size_t after = past_comment(s, p); after > p) {
      p = after;
    } else {
      break;
    }
  }
  return p;
}

// The E counts as a prefix only when no name character stands before it, so the quote in nameE'x'
// is read as a plain one.
std::size_t past_quoted(std::string_view s, std::size_t p, Quoting quoting) {
  // E'' escapes by the standard rules too.
  const bool escaped = p > 0 && (s[p - 1] == 'E' || s[p - 1] == 'e') && s[p] == '\'' &&
                       (p == 1 || !is_name_char(s[p - 2]));
  std::size_t furthest = 0;
  // One pass per reading, standard first. For 'a\' b' the standard pass ends at 4 and the
  // backslash pass at 7, so Quoting::either returns 7. If a pass that runs finds no end, the
  // result is npos.
  for (const bool backslash : {false, true}) {
    if ((quoting == Quoting::standard && backslash) ||
        (quoting == Quoting::backslash && !backslash))
      continue;
    const bool escapes = backslash || escaped;
    std::size_t end = npos;
    for (std::size_t q = p + 1; q < s.size(); ++q) {
      if (escapes && s[q] == '\\') {
        ++q;
      } else if (s[q] == s[p]) {
        if (q + 1 < s.size() && s[q + 1] == s[p]) {
          ++q;
          continue;
        }
        end = q + 1;
        break;
      }
    }
    if (end == npos) return npos;
    furthest = std::max(furthest, end);
  }
  return furthest;
}

std::string executable_comments_opened(std::string_view s) {
  std::string out(s);
  bool inside = false;
  for (std::size_t p = 0; p < out.size();) {
    const char c = out[p];
    if (c == '\'' || c == '"' || c == '`') {
      const std::size_t after = past_quoted(out, p, Quoting::backslash);
      if (after == npos) break;
      p = after;
    } else if (inside && out.compare(p, 2, "*/") == 0) {
      out[p] = out[p + 1] = ' ';
      inside = false;
      // This has to be tested before past_comment, which would skip the whole executable comment
      // as an ordinary one.
      p += 2;
    } else if (!inside && (out.compare(p, 3, "/*!") == 0 || out.compare(p, 4, "/*M!") == 0)) {
      std::size_t e = p + (out[p + 2] == '!' ? 3 : 4);
      while (e < out.size() && sql_text::is_digit(static_cast<unsigned char>(out[e]))) ++e;
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(p),
                out.begin() + static_cast<std::ptrdiff_t>(e), ' ');
      inside = true;
      p = e;
    } else if (const std::size_t after = past_comment(out, p); after > p) {
      p = after;
    } else {
      ++p;
    }
  }
  return out;
}

std::size_t past_dollar_quoted(std::string_view s, std::size_t p) {
  std::size_t q = p + 1;
  while (q < s.size() && is_name_char(s[q]) && s[q] != '$') ++q;
  // A tag may be empty but may not start with a digit, so "$1$" opens nothing and a parameter such
  // as "$1" is left alone.
  if (q >= s.size() || s[q] != '$' || (q > p + 1 && !is_name_start(s[p + 1]))) return p;
  const std::string_view tag = s.substr(p, q + 1 - p);
  const std::size_t close = s.find(tag, q + 1);
  return close == npos ? npos : close + tag.size();
}

std::string_view word_at(std::string_view s, std::size_t p) {
  std::size_t e = p;
  while (e < s.size() && is_name_char(s[e])) ++e;
  return s.substr(p, e - p);
}

// Skips blanks but not comments. Even an empty result points into `s`, so a caller can turn its
// data() into an offset and step back another word.
std::string_view word_before(std::string_view s, std::size_t p) {
  while (p > 0 && is_blank(s[p - 1])) --p;
  std::size_t b = p;
  while (b > 0 && is_name_char(s[b - 1])) --b;
  return s.substr(b, p - b);
}

}  // namespace cv::statement_lexing
