// The guard over the program's own files and the open databases' files.
#include "core/fs/write_guard.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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
std::optional<fs::path> companion_base_path(const fs::path& path) {
  const std::string name = path.filename().string();
  for (std::string_view suffix : kCompanionSuffixes) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      fs::path base = path.parent_path() / name.substr(0, name.size() - suffix.size());
      if (file_id(base)) return base;
    }
  }
  const std::size_t mark = name.rfind(kSuperJournalMark);
  if (mark != std::string::npos && mark > 0) {
    fs::path base = path.parent_path() / name.substr(0, mark);
    if (file_id(base)) return base;
  }
  return std::nullopt;
}

std::optional<FileId> companion_base(const fs::path& path) {
  const std::optional<fs::path> base = companion_base_path(path);
  return base ? file_id(*base) : std::nullopt;
}

AppError guarded_error(std::string text) {
  return AppError::invalid_input(std::move(text)).with_code("protected_file");
}

// ---- databases other programs hold ---------------------------------------

// SQLite locks the 512 bytes from 1 GiB on; a mark takes the byte after.
constexpr off_t kSqliteLockStart = 1073741824;
constexpr off_t kSqliteLockBytes = 512;
constexpr off_t kMarkByte = kSqliteLockStart + kSqliteLockBytes;
// How many locks of this process one look steps past.
constexpr int kOwnLocksLookedPast = 16;

// Whether the file open as `fd` begins as a SQLite or DuckDB database does.
bool reads_as_database(int fd) {
  char head[16] = {};
  const ssize_t n = ::pread(fd, head, sizeof head, 0);
  if (n < static_cast<ssize_t>(sizeof head)) return false;
  const std::string_view text(head, sizeof head);
  return text == std::string_view("SQLite format 3\0", 16) || text.substr(8, 4) == "DUCK";
}

// Whether a process other than this one has the file `info` names open, as
// /proc shows the processes this user may look at: a program can hold a
// database without any lock (SQLite in rollback mode between transactions).
bool open_in_another_process(const struct stat& info) {
  DIR* processes = ::opendir("/proc");
  if (processes == nullptr) return false;
  const std::string self = std::to_string(::getpid());
  bool found = false;
  while (!found) {
    const dirent* process = ::readdir(processes);
    if (process == nullptr) break;
    const std::string_view pid(process->d_name);
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        pid == self) {
      continue;
    }
    const std::string fd_folder = fmt::format("/proc/{}/fd", pid);
    DIR* fds = ::opendir(fd_folder.c_str());
    if (fds == nullptr) continue;
    while (const dirent* fd = ::readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      struct stat opened {};
      if (::fstatat(::dirfd(fds), fd->d_name, &opened, 0) == 0 && opened.st_dev == info.st_dev &&
          opened.st_ino == info.st_ino) {
        found = true;
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(processes);
  return found;
}

using FileKey = std::pair<std::uint64_t, std::uint64_t>;

FileKey key_of(const struct stat& info) {
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

int open_for_locks(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

// The descriptors this process keeps on database files: those of the
// marks, and those a dropped mark or a look at a file's locks opened that
// stay open while another descriptor of the process (a connection's) is
// open on the file.
class OwnDescriptors {
 public:
  // Never destroyed: a session may drop its mark while the process ends.
  static OwnDescriptors& instance() {
    static OwnDescriptors* const own = new OwnDescriptors;
    return *own;
  }

  std::optional<FileIdentity> take_mark(const std::string& path) {
    std::lock_guard lock(mutex_);
    close_unshared_kept();
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
      if (auto found = marked_.find(key_of(info)); found != marked_.end()) {
        ++found->second.marks;
        return identity(found->first);
      }
    }
    int fd = -1;
    FileKey key;
    if (auto kept = kept_fd(info)) {
      fd = *kept;
      key = key_of(info);
      std::erase_if(kept_, [&](const auto& entry) { return entry.second == fd; });
    } else {
      fd = open_for_locks(path);
      if (fd < 0) return std::nullopt;
      if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        let_go(fd, key_of(info));
        return std::nullopt;
      }
      key = key_of(info);
      // The name reached another file between the two looks.
      if (auto found = marked_.find(key); found != marked_.end()) {
        ++found->second.marks;
        let_go(fd, key);
        return identity(key);
      }
    }
    struct flock mark {};
    mark.l_type = F_RDLCK;
    mark.l_whence = SEEK_SET;
    mark.l_start = kMarkByte;
    mark.l_len = 1;
    if (::fcntl(fd, F_OFD_SETLK, &mark) != 0) {
      let_go(fd, key);
      return std::nullopt;
    }
    marked_[key] = Marked{fd, 1};
    return identity(key);
  }

  void drop_mark(const FileIdentity& identity) {
    std::lock_guard lock(mutex_);
    const auto found = marked_.find({identity.device, identity.inode});
    if (found != marked_.end() && --found->second.marks == 0) {
      const int fd = found->second.fd;
      const FileKey key = found->first;
      marked_.erase(found);
      // Other programs see it go now, whenever the descriptor closes.
      struct flock mark {};
      mark.l_type = F_UNLCK;
      mark.l_whence = SEEK_SET;
      mark.l_start = kMarkByte;
      mark.l_len = 1;
      ::fcntl(fd, F_OFD_SETLK, &mark);
      let_go(fd, key);
    }
    close_unshared_kept();
  }

  // Whether a process other than this one holds the database file
  // `database` open, by the locks it keeps on it and on its -shm. A file
  // this process marks is its own sessions' and not judged here.
  bool held_elsewhere(const fs::path& database) {
    std::lock_guard lock(mutex_);
    close_unshared_kept();
    struct stat info {};
    if (::stat(database.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    if (marked_.contains(key_of(info))) return false;
    return locked_elsewhere(database.string(), kSqliteLockStart, kMarkByte + 1) ||
           locked_elsewhere(database.string() + "-shm", 0, -1) || held_unlocked_elsewhere(database.string(), info);
  }

 private:
  struct Marked {
    int fd = -1;
    std::size_t marks = 0;
  };

  static FileIdentity identity(const FileKey& key) { return FileIdentity{key.first, key.second}; }

  std::optional<int> kept_fd(const struct stat& info) const {
    if (info.st_ino == 0) return std::nullopt;
    for (const auto& [key, fd] : kept_) {
      if (key == key_of(info)) return fd;
    }
    return std::nullopt;
  }

  // What `look` finds of the regular file `path` (`info`) through a
  // descriptor on it: a kept one where there is one, since closing one would
  // drop this process's own locks on the file; false where none opens.
  template <class Look>
  bool looked_at(const std::string& path, const struct stat& info, Look look) {
    std::optional<int> fd = kept_fd(info);
    const bool opened = !fd;
    if (opened) {
      const int fresh = open_for_locks(path);
      if (fresh < 0) return false;
      fd = fresh;
    }
    struct stat opened_info {};
    const bool found = ::fstat(*fd, &opened_info) == 0 && S_ISREG(opened_info.st_mode) && look(*fd, opened_info);
    if (opened) let_go(*fd, key_of(opened_info));
    return found;
  }

  // Whether another process has the database `path` (`info`) open, lock or
  // none.
  bool held_unlocked_elsewhere(const std::string& path, const struct stat& info) {
    return looked_at(path, info,
                     [&](int fd, const struct stat& opened) {
                       return key_of(opened) == key_of(info) && reads_as_database(fd);
                     }) &&
           open_in_another_process(info);
  }

  // Whether another process holds a lock on bytes [start, end) of the
  // regular file `path` (`end` -1: to the end of the file).
  bool locked_elsewhere(const std::string& path, off_t start, off_t end) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    return looked_at(path, info, [&](int fd, const struct stat&) {
      int looks = kOwnLocksLookedPast;
      return locked_by_another(fd, start, end, looks);
    });
  }

  // Locks of this process are stepped past, up to `looks` of them; another
  // process's lock on the very bytes one of them covers is not seen.
  static bool locked_by_another(int fd, off_t start, off_t end, int& looks) {
    if (looks-- <= 0 || (end >= 0 && start >= end)) return false;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = start;
    probe.l_len = end < 0 ? 0 : end - start;
    if (::fcntl(fd, F_OFD_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) return false;
    // An open-file-description lock reads -1: never this process's, whose
    // own marks are not looked at.
    if (probe.l_pid != ::getpid()) return true;
    if (locked_by_another(fd, start, probe.l_start, looks)) return true;
    return probe.l_len != 0 && locked_by_another(fd, probe.l_start + probe.l_len, end, looks);
  }

  // Closes `fd` unless another descriptor of the process is open on the
  // file, whose locks the close would drop; it is kept till then.
  void let_go(int fd, const FileKey& key) {
    if (shared_by_others(fd, key)) {
      kept_.emplace_back(key, fd);
    } else {
      ::close(fd);
    }
  }

  void close_unshared_kept() {
    std::erase_if(kept_, [&](const std::pair<FileKey, int>& entry) {
      if (shared_by_others(entry.second, entry.first)) return false;
      ::close(entry.second);
      return true;
    });
  }

  // Whether a descriptor of the process other than its marks' and kept
  // ones (which carry no locks a close would drop) is open on the file.
  // When that cannot be read, it is taken as open.
  bool shared_by_others(int fd, const FileKey& key) const {
    if (key.second == 0) return false;
    DIR* const folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) return true;
    bool shared = false;
    while (const dirent* entry = ::readdir(folder)) {
      char* end = nullptr;
      const long number = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0') continue;
      const int other = static_cast<int>(number);
      if (other == fd || other == ::dirfd(folder) || own_fd(other)) continue;
      struct stat info {};
      if (::fstatat(::dirfd(folder), entry->d_name, &info, 0) == 0 && key_of(info) == key) {
        shared = true;
        break;
      }
    }
    ::closedir(folder);
    return shared;
  }

  bool own_fd(int fd) const {
    return std::ranges::any_of(marked_, [&](const auto& entry) { return entry.second.fd == fd; }) ||
           std::ranges::any_of(kept_, [&](const auto& entry) { return entry.second == fd; });
  }

  std::mutex mutex_;  // guards everything below
  std::map<FileKey, Marked> marked_;
  std::vector<std::pair<FileKey, int>> kept_;
};

AppError in_use_error(std::string text) {
  return AppError::invalid_input(std::move(text)).with_code("file_in_use");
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
  return check_not_open_elsewhere(path, target.string());
}

Result<void> check_not_open_elsewhere(std::string_view path, const std::string& file) {
  const std::string shown = url::utf8_with_replacement(path);
  // Another program's database, or a log or index beside one (which DuckDB
  // locks too).
  OwnDescriptors& own = OwnDescriptors::instance();
  if (const std::optional<fs::path> base = companion_base_path(file); base && own.held_elsewhere(*base)) {
    return std::unexpected(in_use_error(fmt::format(
        "{} belongs to the database {}, which another program has open, so nothing was written. "
        "Close it there or choose another file.",
        shown, url::utf8_with_replacement(base->string()))));
  }
  if (own.held_elsewhere(file)) {
    return std::unexpected(in_use_error(fmt::format(
        "{} is open as a database in another program, so nothing was written. Close it there or "
        "choose another file.",
        shown)));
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

DatabaseFileMark DatabaseFileMark::take(const std::string& path) {
  const std::optional<FileIdentity> identity = OwnDescriptors::instance().take_mark(path);
  return identity ? DatabaseFileMark(*identity) : DatabaseFileMark();
}

DatabaseFileMark::~DatabaseFileMark() { drop(); }

DatabaseFileMark::DatabaseFileMark(DatabaseFileMark&& other) noexcept
    : identity_(std::exchange(other.identity_, std::nullopt)) {}

DatabaseFileMark& DatabaseFileMark::operator=(DatabaseFileMark&& other) noexcept {
  if (this != &other) {
    drop();
    identity_ = std::exchange(other.identity_, std::nullopt);
  }
  return *this;
}

void DatabaseFileMark::drop() {
  if (identity_) OwnDescriptors::instance().drop_mark(*std::exchange(identity_, std::nullopt));
}

}  // namespace cv
