// The checks every command makes on a file the user names (SQL files, cell
// files, and the exports, imports and backups that follow them): the path
// is taken only whole, and only a regular file (or a link to one) is read
// or replaced. A FIFO, a socket or a device is refused before any data
// moves, and opening one never waits for a writer or a reader.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace cv {

// An open descriptor, closed with the object.
class UserFileHandle {
 public:
  UserFileHandle() = default;
  explicit UserFileHandle(int fd) : fd_(fd) {}
  ~UserFileHandle();
  UserFileHandle(UserFileHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UserFileHandle& operator=(UserFileHandle&& other) noexcept;
  UserFileHandle(const UserFileHandle&) = delete;
  UserFileHandle& operator=(const UserFileHandle&) = delete;

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A path holding a NUL character would be cut there by every system call,
// naming another file. Errors: invalid_input "The path holds a NUL
// character, so it cannot name a file."
[[nodiscard]] Result<void> check_user_path(std::string_view path);

// invalid_input "{path} is not a regular file."
AppError not_a_regular_file(std::string_view path);

// The size of the regular file at `path` (links followed), from its
// metadata alone, so a file too large to take is refused unopened.
// Errors: those of check_user_path; storage "Cannot read {path}: {system
// error}" (a folder gives the is-a-directory text); not_a_regular_file.
Result<std::uint64_t> user_file_size(std::string_view path);

// Opens the regular file at `path` (links followed) for reading. The open
// does not block on a FIFO or a device, which is then refused; the handle
// reads in blocking mode. Errors: as user_file_size.
Result<UserFileHandle> open_user_file_for_reading(std::string_view path);

// open_user_file_for_reading for callers that speak in the system's error
// numbers: EISDIR for a folder, ENODEV for anything else that is not a
// regular file, EINVAL for a path holding a NUL character.
std::expected<UserFileHandle, int> open_user_file_fd(std::string_view path);

// The bytes of the regular file at `path`, opened as
// open_user_file_for_reading opens it. At most `limit` + 1 bytes are read,
// so a caller tells a file over its limit without reading all of it.
// Errors: as open_user_file_for_reading; storage "Cannot read {path}:
// {system error}" when a read fails.
Result<std::string> read_user_file(std::string_view path, std::uint64_t limit);
// The same in the error numbers of open_user_file_fd.
std::expected<std::string, int> read_user_file_fd(std::string_view path, std::uint64_t limit);

// Whether `path` names a regular file (or a link to one), from its
// metadata alone: the check before a path goes to a library that opens it
// itself. Errors: as user_file_size.
[[nodiscard]] Result<void> check_user_file(std::string_view path);

// Whether `path` may be written: missing (a new file), or a regular file
// or a link to one. Errors: those of check_user_path; not_a_regular_file;
// storage "Cannot write {path}: {system error}" when its metadata cannot
// be read.
[[nodiscard]] Result<void> check_user_write_target(std::string_view path);

// Whether the folder that is to hold a new file (or folder) at `path`
// exists and may be written: checked before a tool or a partial file beside
// `path` is made, so that the error names the chosen path. Errors: those of
// check_user_path; storage "Cannot write {path}: {system error}" for a
// missing folder, one that is no folder, or one that may not be written.
[[nodiscard]] Result<void> check_user_target_folder(std::string_view path);

}  // namespace cv
