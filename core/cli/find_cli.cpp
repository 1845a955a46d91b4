// The search for external command-line programs.
#include "core/cli/find_cli.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <system_error>

#include "core/dialect/white_space.hpp"
#include "core/url/percent.hpp"

namespace cv::cli {
namespace {

// The components that identify a folder: "." and the empty component a
// trailing separator leaves are dropped, so spellings of one folder compare
// equal; ".." is kept as it is (no file system access).
std::vector<std::string> folder_components(const std::filesystem::path& folder) {
  // Iterating "/usr//bin/." gives "/", "usr", "bin" and ".", and "/usr/bin/" gives the same first
  // three and then an empty part, so both reduce to "/", "usr", "bin".
  std::vector<std::string> out;
  for (const auto& part : folder) {
    const std::string text = part.string();
    if (text.empty() || text == ".") continue;
    out.push_back(text);
  }
  return out;
}

// Keeps `folders` and `seen` in step, one component list for each folder kept, so callers must
// pass the same pair throughout one search list. The first spelling wins: after "/usr/bin/" a
// later "/usr/bin" is dropped and the trailing slash stays in the result.
void add_folder(std::vector<std::filesystem::path>& folders,
                std::vector<std::vector<std::string>>& seen, std::filesystem::path folder) {
  // This one test enforces the absolute-folders rule for PATH entries, HOME and the fixed folders
  // alike.
  if (!folder.is_absolute()) return;
  auto components = folder_components(folder);
  for (const auto& known : seen) {
    if (known == components) return;
  }
  seen.push_back(std::move(components));
  folders.push_back(std::move(folder));
}

void add_general_folders(std::vector<std::filesystem::path>& folders,
                         std::vector<std::vector<std::string>>& seen, const char* path_env,
                         const char* home_env, bool with_cloud_sdk) {
  if (path_env != nullptr) {
    const std::string_view path = path_env;
    std::size_t start = 0;
    // An entry runs from `start` to the next colon or the end. For "/usr/bin:/opt/tools" the colon
    // is at 8, so the second entry starts at 9 and the search for another colon ends the loop. A
    // trailing colon leaves `start` equal to the size, where substr still gives an empty entry,
    // which add_folder drops.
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
    // An empty HOME makes the joined path ".local/bin", which is relative and so dropped by
    // add_folder.
    const std::filesystem::path home = home_env;
    add_folder(folders, seen, home / ".local/bin");
    if (with_cloud_sdk) add_folder(folders, seen, home / "google-cloud-sdk/bin");
  }
}

// The first whitespace-separated word of `text`, if any.
std::optional<std::string_view> first_word(std::string_view text) {
  // Trimming first puts the word at offset 0, so the loop below only has to find its end.
  text = trim_unicode_white_space(text);
  if (text.empty()) return std::nullopt;
  std::size_t end = 0;
  while (end < text.size()) {
    const auto lead = static_cast<unsigned char>(text[end]);
    // The byte length of a UTF-8 character read from its lead byte, so that a multi-byte white
    // space character is tested whole: a lead of 0xE3 takes three bytes. A stray continuation byte
    // counts as one.
    const std::size_t len = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (contains_unicode_white_space(text.substr(end, len))) break;
    end += len;
  }
  // A character cut off at the end of the text can carry `end` past the size, hence the min.
  return text.substr(0, std::min(end, text.size()));
}

// Strips from the end only, so "11.4.2-MariaDB," keeps its inner punctuation. A word made of
// nothing but these characters becomes empty.
std::string_view strip_version_tail(std::string_view word) {
  while (!word.empty() && (word.back() == ',' || word.back() == ')' || word.back() == ';')) {
    word.remove_suffix(1);
  }
  return word;
}

// Looks at the first occurrence of `marker` only; a marker with nothing but white space after it
// counts as no word.
std::optional<std::string_view> word_after(std::string_view line, std::string_view marker) {
  const std::size_t at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  return first_word(line.substr(at + marker.size()));
}

}  // namespace

std::vector<std::filesystem::path> cli_search_folders(const char* path_env, const char* home_env) {
  std::vector<std::filesystem::path> folders;
  std::vector<std::vector<std::string>> seen;
  add_general_folders(folders, seen, path_env, home_env, true);
  return folders;
}

std::vector<std::filesystem::path> find_versioned_bin_dirs(const std::filesystem::path& folder,
                                                           std::string_view prefix) {
  std::vector<std::filesystem::path> out;
  std::error_code error;
  // The error_code overload turns a folder that cannot be opened into an empty result instead of
  // an exception.
  std::filesystem::directory_iterator it(folder, error);
  if (error) return out;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    // The converted name serves the prefix test only; the path returned is built from the entry
    // itself, so its bytes stay as they are on disk.
    const std::string name = url::utf8_with_replacement(it->path().filename().string());
    if (!name.starts_with(prefix)) continue;
    std::filesystem::path bin = it->path() / "bin";
    // status() follows links, so a linked "bin" counts; an entry without a "bin" folder is left
    // out.
    std::error_code status_error;
    if (std::filesystem::is_directory(std::filesystem::status(bin, status_error)) &&
        !status_error) {
      out.push_back(std::move(bin));
    }
  }
  // Directory order is unspecified, so sorting makes the result repeatable. The order is by text,
  // not by version number: "16" comes before "9.6".
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::filesystem::path> backup_tool_extra_dirs() {
  std::vector<std::filesystem::path> out = {
      "/opt/homebrew/opt/libpq/bin",
      "/usr/local/opt/libpq/bin",
      "/opt/homebrew/opt/mysql-client/bin",
      "/usr/local/opt/mysql-client/bin",
      "/opt/homebrew/opt/mariadb/bin",
      "/Applications/Postgres.app/Contents/Versions/latest/bin",
      "/usr/local/mysql/bin",
  };
  // Each call appends its own sorted group, so the order of the calls below is the search
  // priority.
  auto append = [&](const std::filesystem::path& root, std::string_view prefix) {
    for (auto& dir : find_versioned_bin_dirs(root, prefix)) out.push_back(std::move(dir));
  };
  // The root is the outer loop, so everything under "/opt/homebrew/opt" precedes anything under
  // "/usr/local/opt". The "@" in each prefix leaves out unversioned folders.
  for (const char* root : {"/opt/homebrew/opt", "/usr/local/opt"}) {
    for (const char* prefix : {"postgresql@", "libpq@", "mysql-client@", "mysql@", "mariadb@"}) {
      append(root, prefix);
    }
  }
  // The empty prefix takes every entry, so "latest" can turn up here as well as in the fixed list;
  // add_folder drops the repeat in backup_tool_folders.
  append("/Applications/Postgres.app/Contents/Versions", "");
  append("/usr/lib/postgresql", "");
  return out;
}

std::vector<std::filesystem::path> backup_tool_folders(const char* path_env,
                                                       const char* home_env) {
  std::vector<std::filesystem::path> folders;
  std::vector<std::vector<std::string>> seen;
  add_general_folders(folders, seen, path_env, home_env, false);
  // Uses the same `seen` as the general folders, so a tool folder already on PATH keeps its
  // earlier place.
  for (auto& dir : backup_tool_extra_dirs()) add_folder(folders, seen, std::move(dir));
  return folders;
}

std::optional<std::string_view> find_version_token(std::string_view line) {
  // The marker order decides, not the position in the line: "Ver 10.13 Distrib 5.7.44, for Linux"
  // gives "5.7.44" although 10.13 stands first.
  for (std::string_view marker : {std::string_view("Distrib "), std::string_view(" from ")}) {
    if (auto word = word_after(line, marker)) return strip_version_tail(*word);
  }
  std::optional<std::string_view> digit_word;
  std::string_view rest = line;
  while (auto word = first_word(rest)) {
    if (!word->empty() && (*word)[0] >= '0' && (*word)[0] <= '9') {
      // A dotted word wins at once, while the first undotted one is only remembered: in "tool 7)
      // 8.1;" the "7)" is held back and "8.1" is returned.
      if (word->find('.') != std::string_view::npos) return strip_version_tail(*word);
      if (!digit_word) digit_word = *word;
    }
    // Moves past the word just read by pointer difference, which needs first_word to return a view
    // into `rest`, not a copy.
    rest = rest.substr(static_cast<std::size_t>(word->data() + word->size() - rest.data()));
  }
  if (digit_word) return strip_version_tail(*digit_word);
  return std::nullopt;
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
  // Joining a path with an absolute name discards the folder, and a name with a slash could lead
  // out of it, so only a bare file name goes on to the search.
  if (name.empty() || name == "." || name == ".." ||
      name.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  const auto folders = cli_search_folders(std::getenv("PATH"), std::getenv("HOME"));
  auto candidates = find_program_candidates(folders, name);
  if (candidates.empty()) return std::nullopt;
  // Candidates come in folder order, so the front one has the highest priority, whether or not it
  // can be executed.
  return std::move(candidates.front());
}

}  // namespace cv::cli
