// Tar archives for the tests of the backup files: the ustar headers
// pg_dump's tar format writes.
#pragma once

#include <cstddef>
#include <string>

#include <fmt/format.h>

namespace cv::backup::testing {

// A ustar header for a member `size` bytes long.
inline std::string tar_header(const std::string& name, std::size_t size) {
  std::string block(512, '\0');
  block.replace(0, name.size(), name);
  block.replace(100, 7, "0000644");
  block.replace(124, 11, fmt::format("{:011o}", size));
  block.replace(136, 11, "00000000000");
  block[156] = '0';
  block.replace(257, 6, std::string("ustar\0", 6));
  block.replace(263, 2, "00");
  block.replace(148, 8, "        ");
  unsigned sum = 0;
  for (const char c : block) sum += static_cast<unsigned char>(c);
  block.replace(148, 7, fmt::format("{:06o}", sum) + '\0');
  return block;
}

}  // namespace cv::backup::testing
