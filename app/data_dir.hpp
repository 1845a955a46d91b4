// Where the application keeps its files: the application identifier under
// the user's data directory.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <utility>

#include "core/error.hpp"

namespace cv::app {

// Reads an environment variable; nullptr when it is not set.
using EnvLookup = std::function<const char*(const char* name)>;

// XDG_DATA_HOME when it is an absolute path, otherwise ".local/share" under
// the home directory: HOME when set and not empty, else the home directory
// of the user's account entry. Fails (kind storage) when there is no home.
Result<std::filesystem::path> user_data_dir(const EnvLookup& env);

// user_data_dir joined with `identifier`, from the process environment.
Result<std::filesystem::path> app_data_dir(std::string_view identifier);

// Makes the data folder and its missing ancestors owner-only (0700) whatever
// the umask, and narrows the data folder itself to 0700 when an older
// version left it wider: it holds the history and the known hosts. Fails
// (kind storage) with "Cannot create data directory: {system error}" when a
// folder cannot be made; a folder that refuses new bits is kept as it is.
[[nodiscard]] Result<void> prepare_data_dir(const std::filesystem::path& dir);

// The data folder held by one running program: another process on the same
// folder (a window on another session bus, a browser-mode core) would write
// its own tabs and drafts over this one's. An advisory lock on a file in the
// folder, released by the kernel when the process ends or restarts itself.
class DataFolderLock {
 public:
  DataFolderLock() = default;
  DataFolderLock(DataFolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DataFolderLock& operator=(DataFolderLock&& other) noexcept;
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;
  ~DataFolderLock();

  // Makes the folder (as prepare_data_dir) and takes its lock. Answers a
  // lock that holds nothing when another process has it.
  [[nodiscard]] static Result<DataFolderLock> take(const std::filesystem::path& dir);
  bool held() const { return fd_ >= 0; }

 private:
  explicit DataFolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The words for a start that finds its data folder held by another process.
inline constexpr std::string_view kDataFolderBusy =
    "Corvalith is already running on this data folder, in another session or in browser mode. "
    "Close it, then start Corvalith again.";

}  // namespace cv::app
