// Partial export files and their renaming.
#include "core/transfer/partial_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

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
  return PartialFile(target, std::move(*partial));
}

PartialFile::PartialFile(const HeldTarget& target, std::string path)
    : target_(&target), path_(std::move(path)) {}

PartialFile::PartialFile(PartialFile&& other) noexcept
    : target_(other.target_), path_(std::move(other.path_)), done_(std::exchange(other.done_, true)) {}

// By its path: made there, it is found there even when its folder was
// swapped for another since the target was held.
PartialFile::~PartialFile() {
  if (!done_) (void)::unlink(path_.c_str());
}

Result<void> PartialFile::commit() {
  const std::string name = std::filesystem::path(path_).filename().string();
  Result<void> replaced = target_->replace_with(name);
  if (replaced) done_ = true;
  return replaced;
}

}  // namespace cv
