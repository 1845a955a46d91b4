// The guard over the program's own files and the open databases' files.
#include "core/fs/write_guard.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "core/fs/user_file.hpp"
#include "core/url/percent.hpp"

namespace cv {
namespace {

namespace fs = std::filesystem;

// The kernel's own limit on a chain of links.
constexpr int kMaxLinkHops = 40;

constexpr std::string_view kCompanionSuffixes[] = {"-wal", "-shm", "-journal", ".wal"};
constexpr std::string_view kSuperJournalMark = "-mj";

// Links and ".." resolved where the path exists; the missing rest is
// taken as written, which is how the kernel will create it.
fs::path resolved_path(const fs::path& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  if (error) absolute = path;
  fs::path canonical = fs::weakly_canonical(absolute, error);
  return error ? absolute.lexically_normal() : canonical;
}

using FileId = FileIdentity;

std::optional<FileId> file_id(const fs::path& path) { return file_identity(path.string()); }

bool inside(const fs::path& path, const fs::path& folder) {
  const fs::path relative = path.lexically_relative(folder);
  return !relative.empty() && *relative.begin() != "..";
}

// Whether a file of `folder`, at any depth, is the file `id`: a hard link
// elsewhere reaches the same data.
bool holds_file(const fs::path& folder, const FileId& id) {
  std::error_code error;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_symlink(error)) continue;
    if (file_id(it->path()) == id) return true;
  }
  return false;
}

// The file whose companion `path` would be by its name (a log or journal
// beside it), if that file exists.
std::optional<FileId> companion_base(const fs::path& path) {
  const std::string name = path.filename().string();
  for (std::string_view suffix : kCompanionSuffixes) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      if (auto id = file_id(path.parent_path() / name.substr(0, name.size() - suffix.size()))) return id;
    }
  }
  const std::size_t mark = name.rfind(kSuperJournalMark);
  if (mark != std::string::npos && mark > 0) return file_id(path.parent_path() / name.substr(0, mark));
  return std::nullopt;
}

AppError guarded_error(std::string text) {
  return AppError::invalid_input(std::move(text)).with_code("protected_file");
}

}  // namespace

std::optional<FileIdentity> file_identity(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

std::vector<std::string> database_companion_files(std::string_view database_file) {
  std::vector<std::string> out;
  for (std::string_view suffix : kCompanionSuffixes) {
    out.push_back(fmt::format("{}{}", database_file, suffix));
  }
  return out;
}

std::expected<std::string, int> follow_file_links(std::string path) {
  for (int hop = 0;; ++hop) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return path;
      return std::unexpected(errno);
    }
    if (!S_ISLNK(st.st_mode)) return path;
    if (hop == kMaxLinkHops) return std::unexpected(ELOOP);
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    for (;;) {
      const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      // No link there any more: the entry that stands there now is where
      // the chain ends, as if it had been found so.
      if (n < 0 && (errno == EINVAL || errno == ENOENT)) return path;
      if (n < 0) return std::unexpected(errno);
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        break;
      }
      target.resize(target.size() * 2);  // the link changed under us
    }
    // A relative target is read from the link's own folder.
    if (!target.starts_with('/')) {
      const std::size_t slash = path.rfind('/');
      target = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + target;
    }
    path = std::move(target);
  }
}

Result<void> check_unguarded_target(std::string_view path, const GuardedFiles& guarded) {
  return check_unguarded_target(path, guarded, std::nullopt);
}

Result<void> check_unguarded_target(std::string_view path, const GuardedFiles& guarded,
                                    const std::optional<FileIdentity>& held) {
  CV_TRY(check_user_path(path));
  const std::string shown = url::utf8_with_replacement(path);
  auto followed = follow_file_links(std::string(path));
  // A chain of links that cannot be followed is refused by the write
  // itself; what it would reach is judged as far as it goes.
  const fs::path target = resolved_path(followed ? *followed : std::string(path));
  const std::optional<FileId> id = held ? held : file_id(target);

  // A database renamed or linked since it was opened is the same file.
  for (const HeldDatabaseFile& held : guarded.held_files) {
    if (id && held.identity == id) {
      return std::unexpected(guarded_error(fmt::format("{} is the file of the open database {}. Choose another file.",
                                                       shown, url::utf8_with_replacement(held.path))));
    }
  }
  // Its logs move with it (a renamed folder, a file renamed with its -wal)
  // and keep the name its engine gives them beside the new name.
  if (const std::optional<FileId> base = companion_base(target)) {
    for (const HeldDatabaseFile& held : guarded.held_files) {
      if (held.identity == base) {
        return std::unexpected(guarded_error(fmt::format("{} belongs to the open database {}. Choose another file.",
                                                         shown, url::utf8_with_replacement(held.path))));
      }
    }
  }
  // A database file and the files its engine keeps beside it.
  const auto judge = [&](const std::string& database, std::string_view named) -> Result<void> {
    const fs::path file = resolved_path(database);
    const std::string shown_file = url::utf8_with_replacement(database);
    if (target == file || (id && file_id(file) == id)) {
      return std::unexpected(guarded_error(
          fmt::format("{} is the file of {} {}. Choose another file.", shown, named, shown_file)));
    }
    bool companion = target.parent_path() == file.parent_path() &&
                     target.filename().string().starts_with(file.filename().string() +
                                                            std::string(kSuperJournalMark));
    for (const std::string& name : database_companion_files(file.string())) {
      companion = companion || target == fs::path(name) || (id && file_id(name) == id);
    }
    if (companion) {
      return std::unexpected(
          guarded_error(fmt::format("{} belongs to {} {}. Choose another file.", shown, named, shown_file)));
    }
    return {};
  };
  for (const std::string& database : guarded.database_files) CV_TRY(judge(database, "the open database"));
  for (const GuardedFiles::NamedDatabaseFile& database : guarded.named_database_files) {
    CV_TRY(judge(database.path, database.named));
  }
  for (const std::string& folder : guarded.folders) {
    const fs::path own = resolved_path(folder);
    if (inside(target, own) || (id && holds_file(own, *id))) {
      return std::unexpected(guarded_error(
          fmt::format("{} is in Corvalith's own data folder {}. Choose another file.", shown,
                      url::utf8_with_replacement(folder))));
    }
  }
  return {};
}

AppError file_exists_error(std::string_view path) {
  return AppError::invalid_input(
             fmt::format("{} already exists.", url::utf8_with_replacement(path)))
      .with_code("file_exists");
}

Result<void> check_chosen_write_target(std::string_view path, const GuardedFiles& guarded,
                                       bool replace) {
  CV_TRY(check_user_write_target(path));
  CV_TRY(check_unguarded_target(path, guarded));
  if (replace) return {};
  const std::string name(path);
  struct stat info {};
  // A link stands there even where it names no file yet: the write would
  // follow it, so the user is asked about it as about a link to a file.
  if (::lstat(name.c_str(), &info) == 0) return std::unexpected(file_exists_error(path));
  return {};
}

}  // namespace cv
