// Resolution of the user's data directory.
#include "app/data_dir.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/fs/atomic_write.hpp"

namespace cv::app {
namespace {

// Finds the base folder for application data, makes the data folder private to its owner and holds
// it with a file lock. The base comes from the environment, with the account entry read here as
// the last resort; an empty path means that no home was found. DataFolderLock::take prepares the
// folder first, because the lock file lives in it, and the lock lasts as long as the returned
// object keeps its descriptor.
std::filesystem::path account_home() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return {};
  }
  return found->pw_dir;
}

}  // namespace

Result<std::filesystem::path> user_data_dir(const EnvLookup& env) {
  // A relative or empty XDG_DATA_HOME is passed over: with "data" there and HOME=/home/user the
  // answer is /home/user/.local/share.
  if (const char* xdg = env("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  std::filesystem::path home;
  if (const char* h = env("HOME"); h != nullptr && h[0] != '\0') {
    home = h;
  } else {
    home = account_home();
  }
  if (home.empty()) {
    return std::unexpected(AppError::storage("Cannot find the home directory for the application data."));
  }
  return home / ".local" / "share";
}

Result<std::filesystem::path> app_data_dir(std::string_view identifier) {
  auto base = user_data_dir([](const char* name) { return std::getenv(name); });
  if (!base) return std::unexpected(std::move(base.error()));
  return *base / std::string(identifier);
}

Result<void> prepare_data_dir(const std::filesystem::path& dir) {
  auto failed = [](const std::error_code& error) {
    return std::unexpected(
        AppError::storage(fmt::format("Cannot create data directory: {}", error.message())));
  };
  if (std::error_code made = create_program_folders(dir.string())) return failed(made);
  // Narrowing is best effort: a file system without permission bits (or a
  // folder of another owner) refuses it, and that must not stop the start.
  struct stat st {};
  // The mask includes the set-id and sticky bits, so a folder with 02700 is reset too.
  if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & 07777) != kProgramFolderMode &&
      st.st_uid == ::geteuid()) {
    ::chmod(dir.c_str(), kProgramFolderMode);
  }
  return {};
}

DataFolderLock& DataFolderLock::operator=(DataFolderLock&& other) noexcept {
  // Without this check a self-move would close the descriptor it is about to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DataFolderLock::~DataFolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<DataFolderLock> DataFolderLock::take(const std::filesystem::path& dir) {
  CV_TRY(prepare_data_dir(dir));
  const std::filesystem::path file = dir / "instance.lock";
  // Close-on-exec: the tools the program starts must not hold the folder
  // after it ends, and a restart (an exec of itself) takes it anew.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return std::unexpected(AppError::storage(
        fmt::format("Cannot open {}: {}", file.string(), std::error_code(errno, std::system_category()).message())));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // close may change errno, so the reason is kept first.
    const int error = errno;
    ::close(fd);
    // Not an error: callers must ask held(). The lock belongs to the opened file, so a second take
    // in the same process also ends here.
    if (error == EWOULDBLOCK) return DataFolderLock();
    return std::unexpected(AppError::storage(
        fmt::format("Cannot lock {}: {}", file.string(), std::error_code(error, std::system_category()).message())));
  }
  return DataFolderLock(fd);
}

}  // namespace cv::app
