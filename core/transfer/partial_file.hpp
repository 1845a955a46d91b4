// Exports write a partial file beside the chosen one and rename it over the
// chosen path only when the whole file is written, so a failed or cancelled
// export leaves an older file at the path untouched.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/fs/held_target.hpp"

namespace cv {

// The chosen path with its file name replaced by ".{name}.{pid}-{ns}.partial"
// (ns: nanoseconds since the epoch, 0 before it), in the same folder.
// Errors: invalid_input "Choose a file name for the backup." when the path
// ends in no name ("/", "..", a trailing slash).
Result<std::string> partial_backup_path(std::string_view chosen);

// `entry` in the held folder as a path that goes through the folder's
// descriptor (/proc/{pid}/fd/{fd}/{entry}), so a folder renamed or a link
// put at the chosen path meanwhile never leads an open of it elsewhere; a
// program this one starts reaches it the same way, through this process's
// descriptor. Without /proc, the held folder's path.
std::string held_entry_path(const HeldTarget& target, std::string_view entry);

// Gives `entry` (a file or folder made in the held folder) the permission
// bits and, where the user may set it, the group of the file or folder it
// is to replace, so a private file stays private; nothing for a target
// that did not exist. Errors: storage "Cannot write {chosen}: {system
// error}" when the bits cannot be set.
[[nodiscard]] Result<void> keep_replaced_access(const HeldTarget& target, std::string_view entry);

// Removes the partial file at `path` (named as partial_backup_path names
// it, so no one else's) from the held folder, which may no longer be the
// folder the path names, and from the path, where it was made when the
// folder was swapped before it; failures are ignored.
void remove_partial_file(const HeldTarget& target, const std::string& path);

// The partial file beside a held target: named as partial_backup_path names
// it in the held folder, and put in the target's place (through the held
// folder, HeldTarget::replace_with, with the replaced file's access) only
// on commit. Dropped uncommitted it removes only the partial file, from
// the held folder. The target outlives it.
class PartialFile {
 public:
  static Result<PartialFile> start(const HeldTarget& target);
  PartialFile(PartialFile&& other) noexcept;
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  PartialFile& operator=(PartialFile&&) = delete;
  ~PartialFile();

  // The path the writer opens: the partial file's name in the held folder
  // reached through the folder's descriptor (/proc/self/fd/{fd}/{name}),
  // whatever folder the chosen path names by then. Not for messages.
  const std::string& path() const { return path_; }
  // Errors: those of keep_replaced_access and HeldTarget::replace_with;
  // the partial file is removed.
  [[nodiscard]] Result<void> commit();

 private:
  PartialFile(const HeldTarget& target, std::string path);

  const HeldTarget* target_;
  std::string path_;
  bool done_ = false;
};

}  // namespace cv
