/*
 * Builds a query string from pairs: form_urlencoded writes the separators itself and sends names
 * and values through append_encoded, so a & inside a value becomes %26.
 */
#include "core/url/form_urlencoded.hpp"

namespace cv::url {
namespace {

void append_encoded(std::string& out, std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    // Unsigned, so b >> 4 stays an index into kHex for bytes from 0x80 up.
    const auto b = static_cast<unsigned char>(c);
    const bool kept = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                      b == '*' || b == '-' || b == '.' || b == '_';
    if (kept) {
      out += c;
    } else if (b == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0f];
    }
  }
}

}  // namespace

std::string form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    append_encoded(out, name);
    out += '=';
    append_encoded(out, value);
  }
  return out;
}

}  // namespace cv::url
