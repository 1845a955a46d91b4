// Small text helpers of the connection importers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace cv::store {

using sql_text::trim_spaces;

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

inline std::string trimmed(std::string_view text) { return std::string(trim_spaces(text)); }

// A decimal port with an optional leading '+', at most 65535; none for
// anything else.
inline std::optional<std::uint16_t> parse_port_text(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// The note of a connection through a local socket.
inline constexpr std::string_view kSocketNote = "connects through a local socket, which Corvalith does not support.";

// The segments of a folder path written with '/', blank ones dropped and
// the others kept as written, joined with " / ".
inline std::string join_folder_segments(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view segment = path.substr(start, slash - start);
    if (!trim_spaces(segment).empty()) {
      if (!out.empty()) out += " / ";
      out += segment;
    }
    start = slash + 1;
  }
  return out;
}

// The text with each invalid UTF-8 sequence replaced by U+FFFD.
inline std::string replace_invalid_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t pos = 0; pos < bytes.size();) {
    const auto lead = static_cast<unsigned char>(bytes[pos]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (lead >= 0x80 && pos + length <= bytes.size() && is_valid_utf8(bytes.substr(pos, length))) {
      out.append(bytes.substr(pos, length));
      pos += length;
    } else if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++pos;
    } else {
      out.append("\xEF\xBF\xBD");
      ++pos;
    }
  }
  return out;
}

}  // namespace cv::store
