// The search for external command-line programs.
#include "app/cli/find_cli.hpp"

#include <cstdlib>
#include <string>
#include <system_error>

namespace cv::app {
namespace {

// The components that identify a folder: "." and the empty component a
// trailing separator leaves are dropped, so spellings of one folder compare
// equal; ".." is kept as it is (no file system access).
std::vector<std::string> folder_components(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  for (const auto& part : folder) {
    const std::string text = part.string();
    if (text.empty() || text == ".") continue;
    out.push_back(text);
  }
  return out;
}

void add_folder(std::vector<std::filesystem::path>& folders,
                std::vector<std::vector<std::string>>& seen, std::filesystem::path folder) {
  if (!folder.is_absolute()) return;
  auto components = folder_components(folder);
  for (const auto& known : seen) {
    if (known == components) return;
  }
  seen.push_back(std::move(components));
  folders.push_back(std::move(folder));
}

}  // namespace

std::vector<std::filesystem::path> cli_search_folders(const char* path_env, const char* home_env) {
  std::vector<std::filesystem::path> folders;
  std::vector<std::vector<std::string>> seen;
  if (path_env != nullptr) {
    const std::string_view path = path_env;
    std::size_t start = 0;
    while (true) {
      const std::size_t colon = path.find(':', start);
      add_folder(folders, seen,
                 std::filesystem::path(path.substr(start, colon == std::string_view::npos
                                                              ? std::string_view::npos
                                                              : colon - start)));
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
  }
  for (const char* fixed : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/snap/bin"}) {
    add_folder(folders, seen, fixed);
  }
  if (home_env != nullptr) {
    const std::filesystem::path home = home_env;
    add_folder(folders, seen, home / ".local/bin");
    add_folder(folders, seen, home / "google-cloud-sdk/bin");
  }
  return folders;
}

std::vector<std::filesystem::path> find_program_candidates(
    std::span<const std::filesystem::path> folders, std::string_view name) {
  std::vector<std::filesystem::path> out;
  for (const auto& folder : folders) {
    std::filesystem::path candidate = folder / name;
    std::error_code error;
    // status() follows links; a dangling link or an unreadable path is an error.
    if (std::filesystem::is_regular_file(std::filesystem::status(candidate, error)) && !error) {
      out.push_back(std::move(candidate));
    }
  }
  return out;
}

std::optional<std::filesystem::path> find_cli_program(std::string_view name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  const auto folders = cli_search_folders(std::getenv("PATH"), std::getenv("HOME"));
  auto candidates = find_program_candidates(folders, name);
  if (candidates.empty()) return std::nullopt;
  return std::move(candidates.front());
}

}  // namespace cv::app
