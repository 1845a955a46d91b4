// Search roots and path helpers of the connection importers.
#include "store/import/paths.hpp"

#include <dirent.h>

#include <cstdlib>

#include "store/import/foreign.hpp"
#include "store/import/import_text.hpp"

namespace cv::store {
namespace {

std::optional<std::string> absolute_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::string(value);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

Result<ImportRoots> import_search_roots() {
  auto home = absolute_variable("HOME");
  if (!home) return std::unexpected(AppError::invalid_input("Your home folder could not be found."));
  ImportRoots roots;
  roots.home = std::move(*home);
  roots.app_data = absolute_variable("APPDATA");
  roots.local_app_data = absolute_variable("LOCALAPPDATA");
  roots.xdg_config_home = absolute_variable("XDG_CONFIG_HOME");
  roots.xdg_data_home = absolute_variable("XDG_DATA_HOME");
  roots.platform = ImportPlatform::linux_family;
  return roots;
}

std::string windows_roaming_folder(const ImportRoots& roots) {
  if (roots.app_data) return *roots.app_data;
  return join_path(join_path(roots.home, "AppData"), "Roaming");
}

std::string join_path(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out += '/';
  out += b;
  return out;
}

std::string base_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string parent_folder(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

std::vector<std::string> list_folder_names(const std::string& folder, std::size_t limit) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (names.size() < limit) {
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

std::string expand_path_macros(std::string_view home, std::string_view text,
                               const std::optional<std::string>& project) {
  std::string out = clean_import_text(text, 4096);
  replace_all(out, "$USER_HOME$", home);
  if (project) replace_all(out, "$PROJECT_DIR$", *project);
  if (out.size() >= 2 && out[0] == '~' && (out[1] == '/' || out[1] == '\\')) {
    return join_path(home, std::string_view(out).substr(2));
  }
  return out;
}

std::string resolve_ssh_key_path(std::string_view home, std::string_view text) {
  const std::string_view name = trim_spaces(text);
  if (!name.empty() && name.find('/') == std::string_view::npos &&
      name.find('\\') == std::string_view::npos && name[0] != '$') {
    return join_path(join_path(home, ".ssh"), name);
  }
  return expand_path_macros(home, name);
}

}  // namespace cv::store
