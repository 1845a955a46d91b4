#include "engines/oracle/number.hpp"

#include <algorithm>

namespace cv::oracle {

std::optional<std::string> oracle_number_text(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > 21) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char head = byte(0);
  if (bytes.size() == 1) {
    if (head == 0x80) return "0";
    if (head == 0x00) return "-inf";
    return std::nullopt;
  }
  if (bytes.size() == 2 && head == 0xFF && byte(1) == 101) return "inf";
  const bool positive = (head & 0x80) != 0;
  std::size_t end = bytes.size();
  // A negative number with fewer than twenty digits ends with the byte 102.
  if (!positive && byte(end - 1) == 102) --end;
  if (end < 2) return std::nullopt;
  // The exponent counts base-100 digits before the point, less one. Written
  // without temporaries: every NUMBER cell of an export comes through here.
  const int exponent = positive ? static_cast<int>(head) - 193 : 62 - static_cast<int>(head);
  char digits[40];
  int n = 0;
  for (std::size_t i = 1; i < end; ++i) {
    const int d = positive ? static_cast<int>(byte(i)) - 1 : 101 - static_cast<int>(byte(i));
    if (d < 0 || d > 99) return std::nullopt;
    digits[n++] = static_cast<char>('0' + d / 10);
    digits[n++] = static_cast<char>('0' + d % 10);
  }
  int last = n;  // past the last significant digit
  while (last > 0 && digits[last - 1] == '0') --last;
  const int point = 2 * (exponent + 1);
  std::string out;
  out.reserve(static_cast<std::size_t>(std::max(point, 0) + n + 4));
  if (!positive && last > 0) out.push_back('-');
  if (point <= 0) {
    out += "0";
    if (last > 0) {
      out.push_back('.');
      out.append(static_cast<std::size_t>(-point), '0');
      out.append(digits, static_cast<std::size_t>(last));
    }
    return out;
  }
  int first = 0;  // leading zeros of the whole part are dropped
  while (first < point && first < n && digits[first] == '0') ++first;
  if (first >= point) {
    out.push_back('0');
  } else {
    out.append(digits + first, static_cast<std::size_t>(std::min(point, n) - first));
    if (point > n) out.append(static_cast<std::size_t>(point - n), '0');
  }
  if (last > point) {
    out.push_back('.');
    out.append(digits + point, static_cast<std::size_t>(last - point));
  }
  return out;
}

}  // namespace cv::oracle
