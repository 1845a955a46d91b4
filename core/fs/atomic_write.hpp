// Replacing a file in one step: the bytes go to a temporary file beside the
// target, which is flushed to disk and renamed over it, so a reader sees the
// complete old file or the complete new one, never a mixture.
//
// Safe to call from any thread; calls on different targets do not interact,
// and two calls on one target leave one of the two contents whole.
#pragma once

#include <sys/stat.h>

#include <string_view>
#include <system_error>

#include "core/error.hpp"

namespace cv {

class HeldTarget;

// The permission bits of the files and folders the program keeps for itself
// (its store, logs, window state, known hosts), set exactly whatever the
// umask: they hold history and other secrets no other user may read.
inline constexpr unsigned kProgramFileMode = 0600;
inline constexpr unsigned kProgramFolderMode = 0700;

// Creates `folder` and each missing ancestor with kProgramFolderMode, whatever
// the umask; folders that exist already are left as they are. Answers the
// error of the step that failed (a component that is not a folder gives
// "Not a directory"), or an empty code.
std::error_code create_program_folders(std::string_view folder);

// Gives the open file or folder `fd` the group of `old` where the process
// may set it (a group of its own; any group for root), then its permission
// bits; the group first, as a change of group may clear mode bits. Answers
// 0, or the errno of the failed change of bits.
int copy_replaced_access(int fd, const struct stat& old);

struct AtomicWriteOptions {
  // A file that does not exist yet is created with the permission bits 0600
  // instead of 0644 (both before the umask). An existing file keeps its own.
  bool private_file = false;
  // One of the program's own files: missing folders on the way are created
  // as by create_program_folders, and the file gets kProgramFileMode
  // exactly, also when it existed with other bits. Never written in place.
  bool program_file = false;
  // Only for a file the user chose: when no temporary file can be made in
  // its folder (a folder the user may not write), the file is written in
  // place instead. The program's own files never set this, so they are only
  // ever replaced whole.
  bool allow_in_place = false;
};

// Writes `bytes` to `path`. A symbolic link at `path` is followed to the
// file it names (through any chain of links), which is replaced while the
// link stays. The temporary file ".{name}.{32 hex digits}.tmp" gets the
// replaced file's permission bits; it is written in full, flushed with
// fsync and closed, renamed over the target, and the folder is flushed
// too. A step that fails up to the rename removes the temporary file and
// leaves the target as it was; a failure to flush the folder is reported
// with the new file already in place. An in-place write (see
// `allow_in_place`) is flushed as well, but a failure part-way leaves the
// file as far as it was written.
//
// A target that exists and is not a regular file (a FIFO, a socket, a
// device) is refused, never replaced; a folder fails with the system's
// is-a-directory text.
//
// Errors: invalid_input "The file has no parent folder." for an empty path
// or the root, the path errors of check_user_path and "{path} is not a
// regular file."; storage "Cannot write {path}: {system error}" for any
// failed step, close included.
[[nodiscard]] Result<void> write_file_atomic(std::string_view path, std::string_view bytes,
                                             const AtomicWriteOptions& options = {});

// The same into a target held since its check: the temporary file is made
// in the held folder and renamed over the name there, never through a link
// swapped in since; a target that changed, or that another program has
// opened as a database since, is refused as HeldTarget::free_to_replace
// says, right before the rename (or, in place, before the file is emptied),
// and left as it is.
[[nodiscard]] Result<void> write_file_atomic(const HeldTarget& target, std::string_view bytes,
                                             const AtomicWriteOptions& options = {});

}  // namespace cv
