// The size-bounded file read shared by the early TLS file check and the TLS
// configuration, which word their failures differently.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace cv::tls_internal {

struct FileReadFailure {
  enum class Kind : std::uint8_t { os, too_large, not_regular };
  Kind kind = Kind::os;
  // The system's reason for Kind::os.
  std::string reason;
};

// The whole file, never more than `limit` bytes: a regular file whose size is
// above the limit is not read, one that grew is cut off one byte past it and
// reported too large; anything else (a device, a pipe) is not_regular,
// opened as every file the user names is (open_user_file_fd).
std::expected<std::string, FileReadFailure> read_bounded_file(std::string_view path,
                                                             std::uint64_t limit);

// strerror text, thread-safe.
std::string os_reason(int err);

}  // namespace cv::tls_internal
