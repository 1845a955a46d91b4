// Where the application keeps its files: the application identifier under
// the user's data directory.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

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

}  // namespace cv::app
