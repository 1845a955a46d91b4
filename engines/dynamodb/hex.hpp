// Lower-case hex of bytes, for signatures and byte-value heads alike.
#pragma once

#include <cstddef>
#include <string>

namespace cv::dynamodb {

inline std::string lower_hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace cv::dynamodb
