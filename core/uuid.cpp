/*
 * Builds version-4 UUIDs from sixteen kernel-random bytes, as bare hexadecimal or hyphenated text.
 * The hyphenated form is made from the bare one, and an errno from the random source passes up
 * through both unchanged, ready to be turned into an error message.
 */
#include "core/uuid.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

namespace cv {

namespace {

std::expected<void, int> fill_random(std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // The call may return fewer bytes than asked, so the loop resumes at done.
    const ssize_t n = ::getrandom(out + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != ENOSYS) return std::unexpected(errno);
      // Leaves done below size, which leads on to the device.
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (done == size) return {};
  // Kernels without the system call still have the device.
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  while (done < size) {
    const ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A read of 0 bytes sets no errno, so EIO stands in. The code is saved before close can
      // overwrite errno.
      const int code = n < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(code);
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {};
}

}  // namespace

std::expected<std::string, int> random_uuid_hex() {
  std::uint8_t bytes[16];
  if (auto filled = fill_random(bytes, sizeof bytes); !filled) {
    return std::unexpected(filled.error());
  }
  // Fixes the version digit to 4 and the variant bits to 10: FF becomes 4F here and BF in byte 8.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::expected<std::string, int> random_uuid_text() {
  std::expected<std::string, int> hex = random_uuid_hex();
  if (!hex) return hex;
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < hex->size(); ++i) {
    // i counts digits, not output characters, so the hyphens land at indexes 8, 13, 18 and 23.
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back((*hex)[i]);
  }
  return out;
}

AppError random_id_error(std::string_view what, int error) {
  return AppError::internal(fmt::format("no random {}: {}", what, std::generic_category().message(error)));
}

}  // namespace cv
