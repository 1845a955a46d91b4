// The size-bounded file read shared by the early TLS file check and the TLS
// configuration, which word their failures differently.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace cv::tls_internal {

struct FileReadFailure {
  enum class Kind : std::uint8_t { os, too_large };
  Kind kind = Kind::os;
  // The system's reason for Kind::os.
  std::string reason;
};

// The whole file, never more than `limit` bytes: a regular file whose size is
// above the limit is not read; anything else (a device, a pipe, a file that
// grew) is cut off one byte past it and reported too large.
std::expected<std::string, FileReadFailure> read_bounded_file(std::string_view path,
                                                             std::uint64_t limit);

// strerror text, thread-safe.
std::string os_reason(int err);

}  // namespace cv::tls_internal
