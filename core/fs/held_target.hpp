// A file the user chose to write, held from its check to its write. A link
// at the chosen path is followed once, when the file is held; the folder of
// the file it reaches is opened then, and every later look and write goes
// through that folder's descriptor without following a link. A file swapped
// for a link (or for another file, or its folder for another folder) after
// the check is never written through: the write is refused and what the
// link names stays as it was.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/fs/user_file.hpp"

namespace cv {

// invalid_input "{path} changed after it was checked (it is now a link,
// another file or a folder), so nothing was written. Choose the file
// again." with code "target_changed".
AppError target_changed_error(std::string_view path);

class HeldTarget {
 public:
  // Holds the file `path` reaches; with `folder_allowed` a folder there is
  // held too (a backup in folder form), replaced only when empty. Errors:
  // those of check_user_path; invalid_input "The file has no parent
  // folder."; storage "Cannot write {path}: {system error}" for a folder
  // that cannot be opened or an entry that cannot be read, EISDIR's text
  // for a folder; not_a_regular_file.
  static Result<HeldTarget> hold(std::string_view path, bool folder_allowed = false);

  const std::string& chosen() const { return chosen_; }
  // The held folder and the name in it.
  const std::string& folder() const { return folder_; }
  const std::string& name() const { return name_; }
  // folder()/name(): the file as a path, for tools that take one.
  std::string file() const;
  int folder_fd() const { return folder_.empty() ? -1 : folder_handle_.fd(); }
  // A regular file (or an allowed folder) stood there when held, with
  // these permission bits.
  bool existed() const { return existed_; }
  mode_t mode() const { return mode_; }

  // The held folder is still the one the path names, and the entry in it
  // still what was held: the same file, or still none.
  // Errors: invalid_input "{path} changed after it was checked (it is now a
  // link, another file or a folder), so nothing was written. Choose the
  // file again." with code "target_changed"; file_exists_error when a
  // regular file appeared where none was.
  [[nodiscard]] Result<void> unchanged() const;

  // Puts `entry` (a file or folder already made in the held folder) in the
  // target's place once unchanged() holds; never through a link, since a
  // rename replaces the entry itself. The folder is flushed after. Errors:
  // those of unchanged(); storage "Cannot write {path}: {system error}".
  [[nodiscard]] Result<void> replace_with(std::string_view entry) const;

 private:
  HeldTarget() = default;

  std::string chosen_;
  std::string folder_;
  std::string name_;
  UserFileHandle folder_handle_;
  bool existed_ = false;
  bool is_folder_ = false;
  dev_t folder_device_ = 0;
  ino_t folder_inode_ = 0;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  mode_t mode_ = 0;
};

}  // namespace cv
