// A file the user chose to write, held from its check to its write. The
// chosen path's folder is opened once and the entry there looked at without
// following it; a link found there is followed once, from that folder, and
// the folder of the file it reaches is opened then. Every later look and
// write goes through the held folder's descriptor without following a
// link. What the hold saw at the chosen name is kept, so a caller compares
// the entry the write will go to, not a later look at the path, with what
// the user was asked about. A file swapped for a link (or for another file,
// or its folder for another folder) after the check is never written
// through: the write is refused and what the link names stays as it was.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/fs/user_file.hpp"
#include "core/fs/write_guard.hpp"

namespace cv {

// invalid_input "{path} changed after it was checked (it is now a link,
// another file or a folder), so nothing was written. Choose the file
// again." with code "target_changed".
AppError target_changed_error(std::string_view path);

// The entry at the chosen name itself when the target was held, a link
// not followed.
struct ChosenEntry {
  bool exists = false;
  bool link = false;
  dev_t device = 0;
  ino_t inode = 0;
  // A link's text.
  std::string points_to;
  // A link's change time in nanoseconds: a link renamed away and back keeps
  // its inode, never this.
  std::int64_t link_changed_ns = 0;
};

// The change time of `info` in nanoseconds.
std::int64_t change_time_ns(const struct stat& info);

class HeldTarget {
 public:
  // Holds the file `path` reaches; with `folder_allowed` a folder there is
  // held too (a backup in folder form), replaced only when empty. Errors:
  // those of check_user_path; invalid_input "The file has no parent
  // folder."; storage "Cannot write {path}: {system error}" for a folder
  // that cannot be opened or an entry that cannot be read, EISDIR's text
  // for a folder; not_a_regular_file; target_changed_error when the link
  // at the chosen name changed while it was followed.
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
  // The held file or folder itself, when one stood there.
  std::optional<FileIdentity> identity() const;
  // What stood at the chosen name: the held file itself, or the link that
  // led to it.
  const ChosenEntry& chosen_entry() const { return chosen_entry_; }

  // The held folder is still the one the path names, and the entry in it
  // still what was held: the same file, or still none; where a link led
  // there, that very link still stands at the chosen name.
  // Errors: invalid_input "{path} changed after it was checked (it is now a
  // link, another file or a folder), so nothing was written. Choose the
  // file again." with code "target_changed"; file_exists_error when a
  // regular file appeared where none was.
  [[nodiscard]] Result<void> unchanged() const;

  // unchanged(), the check given to check_own_sessions_with (if any), and
  // no other program holds the file open as a database
  // (check_not_open_elsewhere, naming the chosen path): one may have opened
  // it since the write was checked, and would go on writing into a file no
  // longer there. Asked right before the file is replaced or emptied.
  [[nodiscard]] Result<void> free_to_replace() const;

  // The check of the files this program's own sessions hold, which only the
  // caller can gather: free_to_replace() asks it again, since a session may
  // open or attach the file while a long write runs. Whatever it refers to
  // must outlive the target.
  using OwnSessionsCheck = std::function<Result<void>(const HeldTarget&)>;
  void check_own_sessions_with(OwnSessionsCheck check) { own_sessions_check_ = std::move(check); }

  // Puts `entry` (a file or folder already made in the held folder) in the
  // target's place once free_to_replace() holds; never through a link, since
  // a rename replaces the entry itself. An existing file is swapped with
  // `entry` in one step and the swap undone when what it moved aside is not
  // the held file, or a link that led here no longer stands; a missing one
  // is made only while still missing. The folder is flushed after. Errors:
  // those of free_to_replace(), target_changed_error for a swap undone;
  // storage "Cannot write {path}: {system error}".
  [[nodiscard]] Result<void> replace_with(std::string_view entry) const;

 private:
  HeldTarget() = default;
  // Moves the entry `from` of the held folder to the held name, and back
  // when the target turns out changed at that moment.
  [[nodiscard]] Result<void> move_into_place(const std::string& from) const;
  // After an exchange moved something else than the held file aside to
  // `from` (or a link that led here changed), swaps back until the file
  // `made` is at `from` again: target_changed_error. Where that cannot be
  // made certain, what stands at `from` is kept under a name of its own,
  // which the storage error (code target_changed) gives.
  [[nodiscard]] Result<void> undo_exchange(const std::string& from, const struct stat& made) const;
  // Where a link stood at the chosen name, it still does: the one held.
  [[nodiscard]] Result<void> chosen_link_unchanged() const;
  // Takes `handle` (the folder `folder`) as the held folder and the entry
  // `name` in it as the target, as it stands now.
  [[nodiscard]] Result<void> take(UserFileHandle handle, std::string folder, std::string name,
                                  bool folder_allowed);

  std::string chosen_;
  // Where a link stood at the chosen name: its folder, its name there, and
  // the link itself held open, so no new link made in its place can take
  // its inode number.
  UserFileHandle chosen_folder_handle_;
  std::string chosen_name_;
  UserFileHandle chosen_link_;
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
  ChosenEntry chosen_entry_;
  OwnSessionsCheck own_sessions_check_;
};

}  // namespace cv
