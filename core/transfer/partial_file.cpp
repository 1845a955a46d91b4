// Partial export files and their renaming.
#include "core/transfer/partial_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "core/redact.hpp"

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

std::string export_destination(const std::string& chosen) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(chosen, ec)) return chosen;
  const auto resolved = std::filesystem::weakly_canonical(chosen, ec);
  return ec ? chosen : resolved.string();
}

Result<void> finish_partial_file(const std::string& partial, const std::string& destination) {
  if (std::rename(partial.c_str(), destination.c_str()) != 0) {
    const int code = errno;
    return std::unexpected(AppError::storage(
        redact_secrets(fmt::format("Cannot write {}: {}", destination, std::strerror(code)))));
  }
  return {};
}

void remove_partial_file(const std::string& partial) { (void)::unlink(partial.c_str()); }

}  // namespace cv
