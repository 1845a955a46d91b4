// The held write target: one folder descriptor from the check to the write.
#include "core/fs/held_target.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/buffered_file.hpp"

#include "core/fs/write_guard.hpp"
#include "core/url/percent.hpp"

namespace cv {
namespace {

AppError cannot_write(std::string_view path, int code) {
  return AppError::storage(fmt::format("Cannot write {}: {}", url::utf8_with_replacement(path),
                                       IoError::from_errno(code).message));
}

// Whether the regular file `name` of the folder `folder` begins with
// `magic`.
bool begins_with(int folder, const std::string& name, std::string_view magic) {
  const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  std::string head(magic.size(), '\0');
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  const ssize_t n = regular ? ::pread(fd, head.data(), head.size(), 0) : -1;
  ::close(fd);
  return n == static_cast<ssize_t>(magic.size()) && head == magic;
}

// What a SQLite or DuckDB database left beside the file a write replaces,
// that opening the new file would play into it (a stale write-ahead log
// makes it the old database again): SQLite's -wal (with its -shm) and hot
// -journal by their own headers, DuckDB's .wal beside either file read as
// a DuckDB database. A file of another kind by such a name is not one.
std::vector<std::string> stale_logs(int folder, const std::string& name, const std::string& replacement) {
  static constexpr std::string_view kWalMagics[] = {std::string_view("\x37\x7f\x06\x82", 4),
                                                    std::string_view("\x37\x7f\x06\x83", 4)};
  static constexpr std::string_view kJournalMagic("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8);
  std::vector<std::string> out;
  const std::string wal = name + "-wal";
  if (begins_with(folder, wal, kWalMagics[0]) || begins_with(folder, wal, kWalMagics[1])) {
    out.push_back(wal);
    struct stat info {};
    if (::fstatat(folder, (name + "-shm").c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)) {
      out.push_back(name + "-shm");
    }
  }
  if (begins_with(folder, name + "-journal", kJournalMagic)) out.push_back(name + "-journal");
  const auto duck = [&](const std::string& file) {
    const int fd = ::openat(folder, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    char head[12] = {};
    const bool is = ::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
                    std::string_view(head + 8, 4) == "DUCK";
    ::close(fd);
    return is;
  };
  struct stat info {};
  if (::fstatat(folder, (name + ".wal").c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
      (duck(name) || duck(replacement))) {
    out.push_back(name + ".wal");
  }
  // A link by a log's name beside a database makes the new file unopenable
  // (SQLite refuses a log it would reach through a link): the link goes,
  // what it names stays as it is.
  static constexpr std::string_view kSqliteHead("SQLite format 3\0", 16);
  const bool sqlite = begins_with(folder, name, kSqliteHead) || begins_with(folder, replacement, kSqliteHead);
  for (const std::string_view suffix : {"-wal", "-shm", "-journal", ".wal"}) {
    const std::string log = name + std::string(suffix);
    const bool of_database = suffix == ".wal" ? duck(name) || duck(replacement) : sqlite;
    if (of_database && std::find(out.begin(), out.end(), log) == out.end() &&
        ::fstatat(folder, log.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
      out.push_back(log);
    }
  }
  return out;
}

struct FolderAndName {
  std::string folder;
  std::string name;
};

// The folder a path's last name is in, and that name, trailing slashes
// dropped; none for a path that names no entry of a folder.
std::optional<FolderAndName> split_folder_and_name(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  if (path.empty() || path == "/") return std::nullopt;
  const std::size_t slash = path.rfind('/');
  FolderAndName out{slash == std::string_view::npos ? std::string(".")
                    : slash == 0                    ? std::string("/")
                                                    : std::string(path.substr(0, slash)),
                    std::string(slash == std::string_view::npos ? path : path.substr(slash + 1))};
  if (out.name == "." || out.name == "..") return std::nullopt;
  return out;
}

// The text of the link `name` in the folder `folder_fd` (an empty name:
// the link `folder_fd` itself, opened with O_PATH); EINVAL when the entry
// is no link (any more).
std::expected<std::string, int> link_text(int folder_fd, const std::string& name) {
  std::string text(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(folder_fd, name.c_str(), text.data(), text.size());
    if (n < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

}  // namespace

std::int64_t change_time_ns(const struct stat& info) {
  return static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec;
}

AppError target_changed_error(std::string_view path) {
  return AppError::invalid_input(
             fmt::format("{} changed after it was checked (it is now a link, another file or a folder), so "
                         "nothing was written. Choose the file again.",
                         url::utf8_with_replacement(path)))
      .with_code("target_changed");
}

Result<HeldTarget> HeldTarget::hold(std::string_view path, bool folder_allowed) {
  CV_TRY(check_user_path(path));
  const std::optional<FolderAndName> chosen = split_folder_and_name(path);
  if (!chosen) return std::unexpected(AppError::invalid_input("The file has no parent folder."));
  // The entry is looked at once, through its folder, and that look is what
  // the write goes to: a second lookup by path could meet a link swapped in
  // between and lead elsewhere.
  UserFileHandle chosen_folder(::open(chosen->folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (chosen_folder.fd() < 0) return std::unexpected(cannot_write(path, errno));
  HeldTarget held;
  held.chosen_ = std::string(path);
  struct stat entry {};
  if (::fstatat(chosen_folder.fd(), chosen->name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return std::unexpected(cannot_write(path, errno));
    CV_TRY(held.take(std::move(chosen_folder), chosen->folder, chosen->name, folder_allowed));
    // One appeared since the look: held as nothing, it would be unasked about.
    if (held.existed_) return std::unexpected(target_changed_error(path));
    return held;
  }
  held.chosen_entry_ = {true, S_ISLNK(entry.st_mode), entry.st_dev, entry.st_ino, {}, 0};
  if (!held.chosen_entry_.link) {
    CV_TRY(held.take(std::move(chosen_folder), chosen->folder, chosen->name, folder_allowed));
    // Swapped since the look: the held entry is another one than it saw.
    if (held.chosen_entry_.device != held.device_ || held.chosen_entry_.inode != held.inode_) {
      return std::unexpected(target_changed_error(path));
    }
    return held;
  }

  // Held open from here to the write, the link keeps its inode number to
  // itself: a new link made in its place is told apart by it.
  UserFileHandle link(
      ::openat(chosen_folder.fd(), chosen->name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (link.fd() < 0 && errno != ENOENT) return std::unexpected(cannot_write(path, errno));
  struct stat pinned {};
  if (link.fd() < 0 || ::fstat(link.fd(), &pinned) != 0 || !S_ISLNK(pinned.st_mode) ||
      pinned.st_dev != entry.st_dev || pinned.st_ino != entry.st_ino) {
    return std::unexpected(target_changed_error(path));
  }
  held.chosen_entry_.link_changed_ns = change_time_ns(pinned);
  std::expected<std::string, int> text = link_text(link.fd(), "");
  if (!text) return std::unexpected(text.error() == EINVAL || text.error() == ENOENT ? target_changed_error(path)
                                                                                     : cannot_write(path, text.error()));
  held.chosen_entry_.points_to = *text;
  const std::string next = text->starts_with('/') ? *text : chosen->folder + "/" + *text;
  std::expected<std::string, int> resolved = follow_file_links(next);
  if (!resolved) return std::unexpected(cannot_write(path, resolved.error()));
  const std::optional<FolderAndName> reached = split_folder_and_name(*resolved);
  if (!reached) return std::unexpected(AppError::invalid_input("The file has no parent folder."));
  UserFileHandle reached_folder(::open(reached->folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (reached_folder.fd() < 0) return std::unexpected(cannot_write(path, errno));
  CV_TRY(held.take(std::move(reached_folder), reached->folder, reached->name, folder_allowed));
  held.chosen_folder_handle_ = std::move(chosen_folder);
  held.chosen_name_ = chosen->name;
  held.chosen_link_ = std::move(link);
  // The link still stands, unchanged, where it was read: the file reached
  // is the one it names.
  CV_TRY(held.chosen_link_unchanged());
  return held;
}

Result<void> HeldTarget::chosen_link_unchanged() const {
  if (!chosen_entry_.link) return {};
  // A link's text never changes: the same link, not renamed since, names
  // what it named when held.
  struct stat again {};
  const int fd = chosen_folder_handle_.fd();
  if (::fstatat(fd, chosen_name_.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISLNK(again.st_mode) || again.st_dev != chosen_entry_.device ||
      again.st_ino != chosen_entry_.inode ||
      change_time_ns(again) != chosen_entry_.link_changed_ns) {
    return std::unexpected(target_changed_error(chosen_));
  }
  return {};
}

Result<void> HeldTarget::take(UserFileHandle handle, std::string folder, std::string name, bool folder_allowed) {
  folder_ = std::move(folder);
  name_ = std::move(name);
  folder_handle_ = std::move(handle);
  const int fd = folder_handle_.fd();
  struct stat folder_info {};
  if (::fstat(fd, &folder_info) != 0) return std::unexpected(cannot_write(chosen_, errno));
  folder_device_ = folder_info.st_dev;
  folder_inode_ = folder_info.st_ino;

  struct stat info {};
  if (::fstatat(fd, name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return std::unexpected(cannot_write(chosen_, errno));
    return {};
  }
  // The link was swapped in while the chain was followed.
  if (S_ISLNK(info.st_mode)) return std::unexpected(target_changed_error(chosen_));
  if (S_ISDIR(info.st_mode)) {
    if (!folder_allowed) return std::unexpected(cannot_write(chosen_, EISDIR));
    is_folder_ = true;
  } else if (!S_ISREG(info.st_mode)) {
    return std::unexpected(not_a_regular_file(chosen_));
  }
  existed_ = true;
  device_ = info.st_dev;
  inode_ = info.st_ino;
  mode_ = info.st_mode & 07777;
  return {};
}

std::optional<FileIdentity> HeldTarget::identity() const {
  if (!existed_) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(device_), static_cast<std::uint64_t>(inode_)};
}

std::string HeldTarget::file() const {
  return folder_ == "/" ? "/" + name_ : folder_ + "/" + name_;
}

Result<void> HeldTarget::unchanged() const {
  CV_TRY(chosen_link_unchanged());
  struct stat folder_info {};
  if (::stat(folder_.c_str(), &folder_info) != 0 || folder_info.st_dev != folder_device_ ||
      folder_info.st_ino != folder_inode_) {
    return std::unexpected(target_changed_error(chosen_));
  }
  struct stat info {};
  if (::fstatat(folder_fd(), name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(cannot_write(chosen_, errno));
  }
  if (!existed_) {
    if (S_ISREG(info.st_mode)) return std::unexpected(file_exists_error(chosen_));
    return std::unexpected(target_changed_error(chosen_));
  }
  if (S_ISLNK(info.st_mode) || info.st_dev != device_ || info.st_ino != inode_) {
    return std::unexpected(target_changed_error(chosen_));
  }
  return {};
}

Result<void> HeldTarget::free_to_replace() const {
  CV_TRY(unchanged());
  if (own_sessions_check_) CV_TRY(own_sessions_check_(*this));
  return check_not_open_elsewhere(chosen_, file());
}

Result<void> HeldTarget::move_into_place(const std::string& from) const {
  const auto failed = [&](int code) -> Result<void> {
    if (code == EEXIST) CV_TRY(unchanged());
    return std::unexpected(code == EEXIST ? target_changed_error(chosen_)
                                          : cannot_write(chosen_, code));
  };
  // Renamed without a look between the last check and the move, which
  // another program could use: a file that exists is swapped with the new
  // one, and one that did not is made only if still absent. Afterwards the
  // file moved aside must be the held one, and a link that led here must
  // still stand, or the swap is undone: then nothing was written.
  struct stat made {};
  if (::fstatat(folder_fd(), from.c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0) return failed(errno);
  const bool swap = existed_ && !is_folder_;
  const unsigned flags = swap ? RENAME_EXCHANGE : existed_ ? 0U : RENAME_NOREPLACE;
  if (flags != 0 &&
      ::renameat2(folder_fd(), from.c_str(), folder_fd(), name_.c_str(), flags) != 0) {
    // A file system that cannot swap or refuse takes the plain rename.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return failed(errno);
    if (::renameat(folder_fd(), from.c_str(), folder_fd(), name_.c_str()) != 0)
      return failed(errno);
    return chosen_link_unchanged();
  }
  if (flags == 0 && ::renameat(folder_fd(), from.c_str(), folder_fd(), name_.c_str()) != 0)
    return failed(errno);
  if (swap) {
    struct stat aside {};
    const bool held_aside =
        ::fstatat(folder_fd(), from.c_str(), &aside, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(aside.st_mode) && aside.st_dev == device_ && aside.st_ino == inode_;
    if (!held_aside || !chosen_link_unchanged()) return undo_exchange(from, made);
    // The replaced file, which the rename would have dropped.
    if (::unlinkat(folder_fd(), from.c_str(), 0) != 0)
      return std::unexpected(cannot_write(chosen_, errno));
    return {};
  }
  if (!chosen_link_unchanged()) {
    // Taken back only while it is still the one put there.
    struct stat placed {};
    if (::fstatat(folder_fd(), name_.c_str(), &placed, AT_SYMLINK_NOFOLLOW) == 0 &&
        placed.st_dev == made.st_dev && placed.st_ino == made.st_ino) {
      (void)::renameat2(folder_fd(), name_.c_str(), folder_fd(), from.c_str(), RENAME_NOREPLACE);
    }
    return std::unexpected(target_changed_error(chosen_));
  }
  return {};
}

Result<void> HeldTarget::undo_exchange(const std::string& from, const struct stat& made) const {
  // Another program may exchange the name as well, so a swap back can hand
  // over something else than what went there (the user's own file, moved
  // under the name by the other side's swap). Each swap back is checked,
  // and repeated until the file made is back at `from`, which the caller
  // removes as its own: then nothing was written.
  constexpr int kSwapsBack = 1000;
  const int folder = folder_fd();
  struct stat back {};
  for (int swap = 0; swap < kSwapsBack; ++swap) {
    if (::renameat2(folder, from.c_str(), folder, name_.c_str(), RENAME_EXCHANGE) != 0) {
      if (errno == EINTR) continue;
      // A file system that cannot swap, or the name gone: moved back only
      // where nothing stands, and never over what another program put there.
      if (::renameat2(folder, from.c_str(), folder, name_.c_str(), RENAME_NOREPLACE) != 0 &&
          errno != EEXIST && errno != ENOENT) {
        return std::unexpected(cannot_write(chosen_, errno));
      }
    }
    if (::fstatat(folder, from.c_str(), &back, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return std::unexpected(cannot_write(chosen_, errno));
      break;
    }
    if (back.st_dev == made.st_dev && back.st_ino == made.st_ino) {
      return std::unexpected(target_changed_error(chosen_));
    }
    // Paced after the first tries, so swaps in step with the other side's
    // are broken up, and a short run of its swaps ends meanwhile.
    if (swap < kSwapsBack / 10) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  // What stands at `from` is not the file made, so the caller must not
  // remove it: it is kept under a name of its own, which the error gives.
  const std::string kept = fmt::format(".{}.kept-{}-{}", name_, ::getpid(), back.st_ino);
  const bool moved = ::renameat2(folder, from.c_str(), folder, kept.c_str(), RENAME_NOREPLACE) == 0;
  return std::unexpected(
      AppError::storage(
          fmt::format("{} changed while it was written, and what stood there could not be put back "
                      "for certain.{}",
                      url::utf8_with_replacement(chosen_),
                      moved ? fmt::format(" What was moved away from it is kept as {}.",
                                          url::utf8_with_replacement(
                                              (folder_ == "/" ? "/" : folder_ + "/") + kept))
                            : std::string()))
          .with_code("target_changed"));
}

Result<void> HeldTarget::replace_with(std::string_view entry) const {
  CV_TRY(free_to_replace());
  const std::string from(entry);
  if (is_folder_ && ::unlinkat(folder_fd(), name_.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return std::unexpected(AppError::storage(
        fmt::format("{} is a folder that is not empty: {}", url::utf8_with_replacement(chosen_),
                    IoError::from_errno(errno).message)));
  }
  // The logs of the database replaced are set aside first and put back if
  // the file cannot be replaced: the old file keeps them until the new one
  // is in place, and the new one never meets them.
  std::vector<std::pair<std::string, std::string>> aside;
  const auto put_back = [&] {
    for (const auto& [log, moved] : aside) ::renameat(folder_fd(), moved.c_str(), folder_fd(), log.c_str());
  };
  if (!is_folder_) {
    for (const std::string& log : stale_logs(folder_fd(), name_, from)) {
      const std::string moved = fmt::format(".{}.replaced-{}", log, ::getpid());
      if (::renameat(folder_fd(), log.c_str(), folder_fd(), moved.c_str()) != 0) {
        const int code = errno;
        put_back();
        return std::unexpected(cannot_write(chosen_, code));
      }
      aside.emplace_back(log, moved);
    }
  }
  if (Result<void> moved = move_into_place(from); !moved) {
    put_back();
    return moved;
  }
  // Without this the rename itself may be lost in a crash, leaving the old
  // file; the new one is already in place when it fails.
  while (::fsync(folder_fd()) != 0) {
    if (errno != EINTR) return std::unexpected(cannot_write(chosen_, errno));
  }
  for (const auto& [log, moved] : aside) ::unlinkat(folder_fd(), moved.c_str(), 0);
  return {};
}

}  // namespace cv
