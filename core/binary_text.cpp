// Binary values typed as text.
#include "core/binary_text.hpp"

#include "core/url/percent.hpp"

namespace cv {

// Copies the text, turning a double backslash into one and \xNN into the byte it names, so "a\x41"
// gives "aA". The first bad escape fails the whole text.
Result<std::string> unescape_binary_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (i + 1 < text.size() && next == '\\') {
      out.push_back('\\');
      ++i;
    } else if (i + 1 < text.size() && next == 'x') {
      // A digit past the end counts as -1, so a cut-off "\x4" is refused like a wrong digit.
      const int high = i + 2 < text.size() ? url::hex_digit_value(text[i + 2]) : -1;
      const int low = i + 3 < text.size() ? url::hex_digit_value(text[i + 3]) : -1;
      if (high < 0 || low < 0) {
        return std::unexpected(AppError::invalid_input("Escaped bytes are written as \\xNN."));
      }
      out.push_back(static_cast<char>(high * 16 + low));
      // Skips "x" and both digits; the loop's own step passes the backslash.
      i += 3;
    } else {
      return std::unexpected(
          AppError::invalid_input("A backslash starts \\xNN or \\\\ in binary text."));
    }
  }
  return out;
}

}  // namespace cv
