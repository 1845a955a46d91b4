// Byte strings for the codec's tests, written as hexadecimal.
#pragma once

#include <string>
#include <string_view>

namespace cv::sqlserver::testing {

inline std::string hex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

}  // namespace cv::sqlserver::testing
