// The held write target: one folder descriptor from the check to the write.
#include "core/fs/held_target.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/buffered_file.hpp"

#include "core/fs/write_guard.hpp"
#include "core/url/percent.hpp"

namespace cv {
namespace {

AppError cannot_write(std::string_view path, int code) {
  return AppError::storage(fmt::format("Cannot write {}: {}", url::utf8_with_replacement(path),
                                       IoError::from_errno(code).message));
}

}  // namespace

AppError target_changed_error(std::string_view path) {
  return AppError::invalid_input(
             fmt::format("{} changed after it was checked (it is now a link, another file or a folder), so "
                         "nothing was written. Choose the file again.",
                         url::utf8_with_replacement(path)))
      .with_code("target_changed");
}

Result<HeldTarget> HeldTarget::hold(std::string_view path, bool folder_allowed) {
  CV_TRY(check_user_path(path));
  std::expected<std::string, int> resolved = follow_file_links(std::string(path));
  if (!resolved) return std::unexpected(cannot_write(path, resolved.error()));
  std::string_view trimmed = *resolved;
  while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.remove_suffix(1);
  if (trimmed.empty() || trimmed == "/") {
    return std::unexpected(AppError::invalid_input("The file has no parent folder."));
  }
  HeldTarget held;
  held.chosen_ = std::string(path);
  const std::size_t slash = trimmed.rfind('/');
  held.folder_ = slash == std::string_view::npos ? std::string(".")
                 : slash == 0                    ? std::string("/")
                                                 : std::string(trimmed.substr(0, slash));
  held.name_ = std::string(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
  if (held.name_ == "." || held.name_ == "..") {
    return std::unexpected(AppError::invalid_input("The file has no parent folder."));
  }
  const int fd = ::open(held.folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(cannot_write(path, errno));
  held.folder_handle_ = UserFileHandle(fd);
  struct stat folder_info {};
  if (::fstat(fd, &folder_info) != 0) return std::unexpected(cannot_write(path, errno));
  held.folder_device_ = folder_info.st_dev;
  held.folder_inode_ = folder_info.st_ino;

  struct stat info {};
  if (::fstatat(fd, held.name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return std::unexpected(cannot_write(path, errno));
    return held;
  }
  // The link was swapped in while the chain was followed.
  if (S_ISLNK(info.st_mode)) return std::unexpected(target_changed_error(path));
  if (S_ISDIR(info.st_mode)) {
    if (!folder_allowed) return std::unexpected(cannot_write(path, EISDIR));
    held.is_folder_ = true;
  } else if (!S_ISREG(info.st_mode)) {
    return std::unexpected(not_a_regular_file(path));
  }
  held.existed_ = true;
  held.device_ = info.st_dev;
  held.inode_ = info.st_ino;
  held.mode_ = info.st_mode & 07777;
  return held;
}

std::string HeldTarget::file() const {
  return folder_ == "/" ? "/" + name_ : folder_ + "/" + name_;
}

Result<void> HeldTarget::unchanged() const {
  struct stat folder_info {};
  if (::stat(folder_.c_str(), &folder_info) != 0 || folder_info.st_dev != folder_device_ ||
      folder_info.st_ino != folder_inode_) {
    return std::unexpected(target_changed_error(chosen_));
  }
  struct stat info {};
  if (::fstatat(folder_fd(), name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(cannot_write(chosen_, errno));
  }
  if (!existed_) {
    if (S_ISREG(info.st_mode)) return std::unexpected(file_exists_error(chosen_));
    return std::unexpected(target_changed_error(chosen_));
  }
  if (S_ISLNK(info.st_mode) || info.st_dev != device_ || info.st_ino != inode_) {
    return std::unexpected(target_changed_error(chosen_));
  }
  return {};
}

Result<void> HeldTarget::replace_with(std::string_view entry) const {
  CV_TRY(unchanged());
  const std::string from(entry);
  if (is_folder_ && ::unlinkat(folder_fd(), name_.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return std::unexpected(AppError::storage(
        fmt::format("{} is a folder that is not empty: {}", url::utf8_with_replacement(chosen_),
                    IoError::from_errno(errno).message)));
  }
  if (::renameat(folder_fd(), from.c_str(), folder_fd(), name_.c_str()) != 0) {
    return std::unexpected(cannot_write(chosen_, errno));
  }
  // Without this the rename itself may be lost in a crash, leaving the old
  // file; the new one is already in place when it fails.
  while (::fsync(folder_fd()) != 0) {
    if (errno != EINTR) return std::unexpected(cannot_write(chosen_, errno));
  }
  return {};
}

}  // namespace cv
