// The folders other tools' files are looked for in, and how a path written
// by another tool becomes a path on this machine.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace cv::store {

enum class ImportPlatform : std::uint8_t { macos, windows, linux_family };

struct ImportRoots {
  std::string home;  // absolute
  std::optional<std::string> app_data;
  std::optional<std::string> local_app_data;
  std::optional<std::string> xdg_config_home;
  std::optional<std::string> xdg_data_home;
  ImportPlatform platform = ImportPlatform::linux_family;
};

// From HOME, APPDATA, LOCALAPPDATA, XDG_CONFIG_HOME and XDG_DATA_HOME; a
// variable counts only when set to an absolute path. invalid_input "Your
// home folder could not be found." without an absolute HOME.
Result<ImportRoots> import_search_roots();

std::string windows_roaming_folder(const ImportRoots& roots);

// "a" joined with "b" by one '/'.
std::string join_path(std::string_view a, std::string_view b);

// The last component of a path, and the folder holding it.
std::string base_name(std::string_view path);
std::string parent_folder(std::string_view path);

// The names in a folder ("." and ".." left out), at most the first `limit`
// in the order the system lists them; empty when it cannot be listed.
std::vector<std::string> list_folder_names(const std::string& folder, std::size_t limit);

// Cleans the text, puts in $USER_HOME$ (and $PROJECT_DIR$ when a project
// folder is given) and resolves a leading "~/" or "~\".
std::string expand_path_macros(std::string_view home, std::string_view text,
                               const std::optional<std::string>& project = std::nullopt);
// A bare file name names a key in the user's .ssh folder; anything else
// goes through expand_path_macros.
std::string resolve_ssh_key_path(std::string_view home, std::string_view text);

}  // namespace cv::store
