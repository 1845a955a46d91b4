// Resolution of the user's data directory.
#include "app/data_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace cv::app {
namespace {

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

}  // namespace cv::app
