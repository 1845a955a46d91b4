// The temporary-file-and-rename write, and the in-place write that a file
// the user chose falls back to when its folder cannot take a temporary file.
#include "core/fs/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/buffered_file.hpp"
#include "core/fs/held_target.hpp"
#include "core/fs/user_file.hpp"
#include "core/fs/write_guard.hpp"
#include "core/uuid.hpp"
#include "core/url/percent.hpp"

namespace cv {
namespace {

// The longest file name Linux file systems take, in bytes.
constexpr std::size_t kNameMax = 255;
// ".", ".", 32 hex digits and ".tmp" around the target's name.
constexpr std::size_t kTempNameOverhead = 38;
constexpr std::size_t kMaxWriteChunk = std::size_t{1} << 30;

// An errno of a failed step.
template <class T>
using SysResult = std::expected<T, int>;

AppError write_error(std::string_view path, int code) {
  return AppError::storage(fmt::format("Cannot write {}: {}", url::utf8_with_replacement(path),
                                       IoError::from_errno(code).message));
}

// The part before the last name, "/" included; empty for a bare name.
std::string_view folder_prefix(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash + 1);
}

// ".{name}.{uuid}.tmp". A name too long to leave room for the rest is cut
// on a character boundary, so a long but valid target name still works.
std::string temp_name(std::string_view name, std::string_view uuid) {
  std::string shown = url::utf8_with_replacement(name);
  if (shown.size() + kTempNameOverhead > kNameMax) {
    std::size_t cut = kNameMax - kTempNameOverhead;
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
    shown.resize(cut);
  }
  return fmt::format(".{}.{}.tmp", shown, uuid);
}

SysResult<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), std::min(bytes.size(), kMaxWriteChunk));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return std::unexpected(EIO);  // a write that takes nothing would spin
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

SysResult<void> sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  return {};
}

// Writes, flushes and closes `fd`; the descriptor is closed whatever fails.
SysResult<void> write_sync_close(int fd, std::string_view bytes) {
  SysResult<void> done = write_all(fd, bytes);
  if (done) done = sync_fd(fd);
  // Linux releases the descriptor even when close reports an error, so it
  // is never retried; its error still means the data may not be on disk.
  if (::close(fd) != 0 && done) done = std::unexpected(errno);
  return done;
}

mode_t new_file_mode(const AtomicWriteOptions& options) {
  if (options.program_file) return kProgramFileMode;
  return options.private_file ? 0600 : 0644;
}

// The file is emptied only once it is known to be a regular file: a FIFO
// or a device swapped in after the first look is refused (ENXIO for a
// FIFO without a reader, else by its type) without being written.
Result<void> write_in_place(const HeldTarget& target, std::string_view bytes,
                            const AtomicWriteOptions& options) {
  const std::string_view path = target.chosen();
  CV_TRY(target.unchanged());
  // Never through a link swapped in since the target was held, and opened
  // without emptying it: the file is emptied only once the descriptor is
  // known to be the held file, whatever the name reached by then.
  const int fd = ::openat(target.folder_fd(), target.name().c_str(),
                          O_WRONLY | (target.existed() ? 0 : O_CREAT | O_EXCL) | O_NONBLOCK | O_NOCTTY |
                              O_NOFOLLOW | O_CLOEXEC,
                          new_file_mode(options));
  if (fd < 0) {
    const int failed = errno;
    if (failed == ELOOP || failed == EEXIST || failed == ENOENT) CV_TRY(target.unchanged());
    return std::unexpected(write_error(path, failed));
  }
  struct stat st {};
  int code = 0;
  const std::optional<FileIdentity> held = target.identity();
  if (::fstat(fd, &st) != 0) {
    code = errno;
  } else if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(not_a_regular_file(path));
  } else if (held && (held->device != static_cast<std::uint64_t>(st.st_dev) ||
                      held->inode != static_cast<std::uint64_t>(st.st_ino))) {
    ::close(fd);
    return std::unexpected(target_changed_error(path));
  } else if (auto free = target.free_to_replace(); !free) {
    ::close(fd);
    return std::unexpected(std::move(free.error()));
  } else if (::ftruncate(fd, 0) != 0) {
    code = errno;
  } else if (const int flags = ::fcntl(fd, F_GETFL);
             flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    code = errno;
  }
  if (code != 0) {
    ::close(fd);
    return std::unexpected(write_error(path, code));
  }
  SysResult<void> written = write_sync_close(fd, bytes);
  if (!written) return std::unexpected(write_error(path, written.error()));
  return {};
}

// Whether a failure to create the temporary file means the folder refuses
// new entries, while the file itself may still be writable.
bool folder_refuses_new_files(int code) { return code == EACCES || code == EPERM; }

}  // namespace

int copy_replaced_access(int fd, const struct stat& old) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) return errno;
  // A group the process may not give fails, and the file keeps its own.
  if (now.st_gid != old.st_gid) (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
  return ::fchmod(fd, old.st_mode & 0777) == 0 ? 0 : errno;
}

std::error_code create_program_folders(std::string_view folder) {
  std::string path(folder);
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  if (path.empty()) return {};
  // From the top down, so each folder made gets the bits before a child is
  // made in it. chmod gives back what the umask took away; where it cannot
  // (a file system without permission bits) the folder is no wider than
  // asked, so that is no failure.
  std::size_t from = path.starts_with('/') ? 1 : 0;
  for (;;) {
    const std::size_t slash = path.find('/', from);
    const std::string prefix = path.substr(0, slash);
    if (::mkdir(prefix.c_str(), kProgramFolderMode) == 0) {
      ::chmod(prefix.c_str(), kProgramFolderMode);
    } else if (errno == EEXIST) {
      struct stat st {};
      if (::stat(prefix.c_str(), &st) != 0) return {errno, std::generic_category()};
      if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    } else {
      return {errno, std::generic_category()};
    }
    if (slash == std::string::npos) return {};
    from = slash + 1;
  }
}

Result<void> write_file_atomic(std::string_view path, std::string_view bytes,
                               const AtomicWriteOptions& options) {
  CV_TRY(check_user_path(path));
  if (options.program_file) {
    SysResult<std::string> resolved = follow_file_links(std::string(path));
    if (!resolved) return std::unexpected(write_error(path, resolved.error()));
    std::string_view trimmed = *resolved;
    while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.remove_suffix(1);
    const std::string_view prefix = folder_prefix(trimmed);
    if (!prefix.empty()) {
      if (std::error_code made = create_program_folders(prefix); made) {
        return std::unexpected(write_error(path, made.value()));
      }
    }
  }
  Result<HeldTarget> target = HeldTarget::hold(path);
  if (!target) return std::unexpected(std::move(target.error()));
  return write_file_atomic(*target, bytes, options);
}

Result<void> write_file_atomic(const HeldTarget& target, std::string_view bytes,
                               const AtomicWriteOptions& options) {
  const std::string_view path = target.chosen();
  // The replacement takes over the permission bits of the file it replaces.
  const bool exists = target.existed();

  SysResult<std::string> uuid = random_uuid_hex();
  if (!uuid) return std::unexpected(write_error(path, uuid.error()));
  const std::string temp = temp_name(target.name(), *uuid);

  // Created owner-only when a file's bits are copied in afterwards, so its
  // content is never readable more widely than the file it replaces.
  const int fd = ::openat(target.folder_fd(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          exists ? mode_t{0600} : new_file_mode(options));
  if (fd < 0) {
    const int code = errno;
    if (options.allow_in_place && !options.program_file && folder_refuses_new_files(code)) {
      return write_in_place(target, bytes, options);
    }
    return std::unexpected(write_error(path, code));
  }

  // A program file gets its bits whatever the umask and whatever an older
  // copy had; a replaced file of the user's its bits and its group, before
  // any byte is written.
  int code = 0;
  if (options.program_file) {
    code = ::fchmod(fd, kProgramFileMode) == 0 ? 0 : errno;
  } else if (exists) {
    struct stat old {};
    // Gone since it was held: the held bits, and the rename refuses it.
    if (::fstatat(target.folder_fd(), target.name().c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(old.st_mode)) {
      old = {};
      old.st_mode = target.mode();
      old.st_gid = static_cast<gid_t>(-1);
    }
    code = copy_replaced_access(fd, old);
  }
  SysResult<void> written;
  if (code != 0) {
    written = std::unexpected(code);
    ::close(fd);
  } else {
    written = write_sync_close(fd, bytes);
  }
  if (!written) {
    ::unlinkat(target.folder_fd(), temp.c_str(), 0);
    return std::unexpected(write_error(path, written.error()));
  }
  if (auto replaced = target.replace_with(temp); !replaced) {
    // A rename that happened leaves no temporary file to remove.
    ::unlinkat(target.folder_fd(), temp.c_str(), 0);
    return replaced;
  }
  return {};
}

}  // namespace cv
