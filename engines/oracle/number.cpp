#include "engines/oracle/number.hpp"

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
  // The exponent counts base-100 digits before the point, less one.
  const int exponent = positive ? static_cast<int>(head) - 193 : 62 - static_cast<int>(head);
  std::string digits;
  for (std::size_t i = 1; i < end; ++i) {
    const int d = positive ? static_cast<int>(byte(i)) - 1 : 101 - static_cast<int>(byte(i));
    if (d < 0 || d > 99) return std::nullopt;
    digits.push_back(static_cast<char>('0' + d / 10));
    digits.push_back(static_cast<char>('0' + d % 10));
  }
  const long point = 2L * (exponent + 1);
  std::string whole;
  std::string fraction;
  if (point <= 0) {
    fraction = std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    whole = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    whole = digits.substr(0, static_cast<std::size_t>(point));
    fraction = digits.substr(static_cast<std::size_t>(point));
  }
  const std::size_t lead = whole.find_first_not_of('0');
  whole = lead == std::string::npos ? "0" : whole.substr(lead);
  const std::size_t last = fraction.find_last_not_of('0');
  fraction = last == std::string::npos ? "" : fraction.substr(0, last + 1);
  std::string out;
  if (!positive && !(whole == "0" && fraction.empty())) out.push_back('-');
  out += whole;
  if (!fraction.empty()) out += "." + fraction;
  return out;
}

}  // namespace cv::oracle
