// Partial export files and their renaming.
#include "core/transfer/partial_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "core/fs/atomic_write.hpp"
#include "core/url/percent.hpp"

namespace cv {

Result<std::string> partial_backup_path(std::string_view chosen) {
  const std::filesystem::path path{std::string(chosen)};
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(AppError::invalid_input("Choose a file name for the backup."));
  }
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const long long ns = std::max<long long>(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  return (path.parent_path() / fmt::format(".{}.{}-{}.partial", name, ::getpid(), ns)).string();
}

Result<PartialFile> PartialFile::start(const HeldTarget& target) {
  Result<std::string> partial = partial_backup_path(target.file());
  if (!partial) return std::unexpected(std::move(partial.error()));
  return PartialFile(target, held_entry_path(target, std::filesystem::path(*partial).filename().string()));
}

std::string held_entry_path(const HeldTarget& target, std::string_view entry) {
  // By this process's number, not "self": a tool started for the write
  // resolves the path in its own /proc otherwise. The folder the path
  // reaches must be the held one (a /proc of another process space is not).
  const std::string held_folder = fmt::format("/proc/{}/fd/{}", ::getpid(), target.folder_fd());
  struct stat reached {};
  struct stat held {};
  if (target.folder_fd() >= 0 && ::stat(held_folder.c_str(), &reached) == 0 && S_ISDIR(reached.st_mode) &&
      ::fstat(target.folder_fd(), &held) == 0 && reached.st_dev == held.st_dev && reached.st_ino == held.st_ino) {
    return held_folder + "/" + std::string(entry);
  }
  return (std::filesystem::path(target.folder()) / std::string(entry)).string();
}

PartialFile::PartialFile(const HeldTarget& target, std::string path)
    : target_(&target), path_(std::move(path)) {}

PartialFile::PartialFile(PartialFile&& other) noexcept
    : target_(other.target_), path_(std::move(other.path_)), done_(std::exchange(other.done_, true)) {}

Result<void> keep_replaced_access(const HeldTarget& target, std::string_view entry) {
  if (!target.existed()) return {};
  // A folder swapped since it was held may hold the entry instead.
  CV_TRY(target.unchanged());
  struct stat old {};
  // Gone or swapped since it was held: the replace refuses it.
  if (::fstatat(target.folder_fd(), target.name().c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) return {};
  const std::string name(entry);
  const int fd = ::openat(target.folder_fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  auto failed = [&](int code) {
    return std::unexpected(AppError::storage(
        fmt::format("Cannot write {}: {}", url::utf8_with_replacement(target.chosen()), std::strerror(code))));
  };
  if (fd < 0) return failed(errno);
  struct stat now {};
  Result<void> out;
  if (::fstat(fd, &now) != 0) {
    out = failed(errno);
  } else if ((now.st_mode & S_IFMT) == (old.st_mode & S_IFMT)) {
    if (const int code = copy_replaced_access(fd, old); code != 0) out = failed(code);
  }
  ::close(fd);
  return out;
}

void remove_partial_file(const HeldTarget& target, const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  (void)::unlinkat(target.folder_fd(), name.c_str(), 0);
  (void)::unlink(path.c_str());
}

// Through the held folder too: when the path names another folder since
// (one swapped in mid-export), the partial file is still found where it
// was made.
PartialFile::~PartialFile() {
  if (!done_) remove_partial_file(*target_, path_);
}

Result<void> PartialFile::commit() {
  const std::string name = std::filesystem::path(path_).filename().string();
  CV_TRY(keep_replaced_access(*target_, name));
  Result<void> replaced = target_->replace_with(name);
  if (replaced) done_ = true;
  return replaced;
}

}  // namespace cv
