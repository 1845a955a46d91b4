// The path and file-type checks of files the user names.
#include "core/fs/user_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "core/buffered_file.hpp"
#include "core/url/percent.hpp"

namespace cv {
namespace {

AppError read_error(std::string_view path, int code) {
  return AppError::storage(fmt::format("Cannot read {}: {}", url::utf8_with_replacement(path),
                                       IoError::from_errno(code).message));
}

AppError write_error(std::string_view path, int code) {
  return AppError::storage(fmt::format("Cannot write {}: {}", url::utf8_with_replacement(path),
                                       IoError::from_errno(code).message));
}

// A folder keeps the system's own words; anything else that is not a
// regular file is refused as such.
Result<void> check_readable_type(std::string_view path, const struct stat& info) {
  if (S_ISREG(info.st_mode)) return {};
  if (S_ISDIR(info.st_mode)) return std::unexpected(read_error(path, EISDIR));
  return std::unexpected(not_a_regular_file(path));
}

}  // namespace

UserFileHandle::~UserFileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

UserFileHandle& UserFileHandle::operator=(UserFileHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Result<void> check_user_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(
        AppError::invalid_input("The path holds a NUL character, so it cannot name a file."));
  }
  return {};
}

AppError not_a_regular_file(std::string_view path) {
  return AppError::invalid_input(
      fmt::format("{} is not a regular file.", url::utf8_with_replacement(path)));
}

Result<std::uint64_t> user_file_size(std::string_view path) {
  CV_TRY(check_user_path(path));
  const std::string name(path);
  struct stat info {};
  if (::stat(name.c_str(), &info) != 0) return std::unexpected(read_error(path, errno));
  CV_TRY(check_readable_type(path, info));
  return static_cast<std::uint64_t>(info.st_size);
}

namespace {

// 0 for a regular file, else the error number open_user_file_fd gives.
int type_error(const struct stat& info) {
  if (S_ISREG(info.st_mode)) return 0;
  return S_ISDIR(info.st_mode) ? EISDIR : ENODEV;
}

AppError open_error(std::string_view path, int code) {
  return code == ENODEV ? not_a_regular_file(path) : read_error(path, code);
}

}  // namespace

std::expected<UserFileHandle, int> open_user_file_fd(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::unexpected(EINVAL);
  const std::string name(path);
  // A device is not even opened: opening one may have effects of its own.
  struct stat named {};
  if (::stat(name.c_str(), &named) != 0) return std::unexpected(errno);
  if (const int code = type_error(named); code != 0) return std::unexpected(code);
  // Without O_NONBLOCK opening a FIFO waits for a writer, forever if none
  // comes; O_NOCTTY keeps a terminal device from becoming ours.
  UserFileHandle handle(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (handle.fd() < 0) return std::unexpected(errno);
  // The type is read from the open file, so a file swapped after an
  // earlier look is still caught.
  struct stat info {};
  if (::fstat(handle.fd(), &info) != 0) return std::unexpected(errno);
  if (const int code = type_error(info); code != 0) return std::unexpected(code);
  const int flags = ::fcntl(handle.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(handle.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(errno);
  }
  return handle;
}

Result<UserFileHandle> open_user_file_for_reading(std::string_view path) {
  CV_TRY(check_user_path(path));
  auto handle = open_user_file_fd(path);
  if (handle) return std::move(*handle);
  return std::unexpected(open_error(path, handle.error()));
}

std::expected<std::string, int> read_user_file_fd(std::string_view path, std::uint64_t limit) {
  auto file = open_user_file_fd(path);
  if (!file) return std::unexpected(file.error());
  std::string bytes;
  char buffer[65536];
  while (bytes.size() <= limit) {
    const std::uint64_t room = limit + 1 - bytes.size();
    const ssize_t n =
        ::read(file->fd(), buffer, static_cast<std::size_t>(std::min<std::uint64_t>(room, sizeof buffer)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

Result<std::string> read_user_file(std::string_view path, std::uint64_t limit) {
  CV_TRY(check_user_path(path));
  auto bytes = read_user_file_fd(path, limit);
  if (bytes) return std::move(*bytes);
  return std::unexpected(open_error(path, bytes.error()));
}

Result<void> check_user_file(std::string_view path) {
  CV_TRY(user_file_size(path));
  return {};
}

Result<void> check_user_write_target(std::string_view path) {
  CV_TRY(check_user_path(path));
  const std::string name(path);
  struct stat info {};
  if (::stat(name.c_str(), &info) != 0) {
    // Missing, or a link to nothing yet: the write creates the file.
    if (errno == ENOENT) return {};
    return std::unexpected(write_error(path, errno));
  }
  if (S_ISREG(info.st_mode)) return {};
  if (S_ISDIR(info.st_mode)) return std::unexpected(write_error(path, EISDIR));
  return std::unexpected(not_a_regular_file(path));
}

Result<void> check_user_target_folder(std::string_view path) {
  CV_TRY(check_user_path(path));
  const std::string_view folder_view = path.substr(0, path.find_last_of('/') + 1);
  const std::string folder(folder_view.empty() ? std::string_view(".") : folder_view);
  struct stat info {};
  int code = 0;
  if (::stat(folder.c_str(), &info) != 0) {
    code = errno;
  } else if (!S_ISDIR(info.st_mode)) {
    code = ENOTDIR;
  } else if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    code = errno;
  }
  if (code != 0) return std::unexpected(write_error(path, code));
  return {};
}

}  // namespace cv
