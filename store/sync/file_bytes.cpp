/*
 * Reads a whole file into the caller's string, emptied first so a failure leaves no old bytes.
 */
#include "store/sync/file_bytes.hpp"

#include <cstdint>

#include "core/fs/user_file.hpp"

namespace cv::store {

int read_file_bytes(const std::string& path, std::string& out) {
  out.clear();
  auto bytes = read_user_file_fd(path, UINT64_MAX - 1);
  if (!bytes) return bytes.error();
  out = std::move(*bytes);
  return 0;
}

}  // namespace cv::store
