// Finding the command-line programs the application runs but does not ship
// (the cloud sign-in tools that hand out access tokens and the database
// client tools that make and restore backups). The search reads
// directory entries and file metadata only and never runs a program.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace cv::cli {

// The folders the cloud tools are looked for in, in priority order: the
// entries of `path_env` (the PATH value; null when unset), "/opt/homebrew/bin",
// "/usr/local/bin", "/usr/bin", "/snap/bin", then "{home}/.local/bin" and
// "{home}/google-cloud-sdk/bin" when `home_env` is set. Only absolute folders
// are kept: an empty or relative PATH entry (or HOME) would name a folder
// relative to the current directory, from which no program is ever run. A
// folder listed twice (compared component by component, so "/usr/bin/" is
// "/usr/bin") is kept at its first place.
std::vector<std::filesystem::path> cli_search_folders(const char* path_env, const char* home_env);

// Every folder joined with `name` that names a regular file (links
// followed), in folder order. Folders, devices, dangling links and
// unreadable paths are skipped; no execute-permission test is made, so a
// non-executable file is a candidate that fails when it is started.
std::vector<std::filesystem::path> find_program_candidates(
    std::span<const std::filesystem::path> folders, std::string_view name);

// The first candidate for `name` in the folders of cli_search_folders with
// this process's PATH and HOME; none when there is none or when `name` is not
// a bare file name.
std::optional<std::filesystem::path> find_cli_program(std::string_view name);

// The "bin" folders inside the sub-folders of `folder` whose names start
// with `prefix` (every sub-folder for an empty prefix), sorted by path. An
// unreadable folder gives none.
std::vector<std::filesystem::path> find_versioned_bin_dirs(const std::filesystem::path& folder,
                                                           std::string_view prefix);

// Where package managers and installers put the PostgreSQL, MySQL and
// MariaDB client tools outside the usual bin folders: seven fixed folders
// (listed whether or not they exist), then the versioned bin folders under
// the Homebrew roots, Postgres.app and /usr/lib/postgresql.
std::vector<std::filesystem::path> backup_tool_extra_dirs();

// The folders a backup tool is looked for in: those of cli_search_folders
// without the cloud SDK folder, then backup_tool_extra_dirs, each folder
// once at its first place.
std::vector<std::filesystem::path> backup_tool_folders(const char* path_env, const char* home_env);

// The version number inside one line of a tool's --version output: the word
// after "Distrib ", else the word after " from ", else the first word that
// starts with an ASCII digit and holds a '.', else the first word that
// starts with a digit; trailing ',', ')' and ';' are stripped. None when the
// line holds no such word.
std::optional<std::string_view> find_version_token(std::string_view line);

}  // namespace cv::cli
