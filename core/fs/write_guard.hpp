// The files no command may write over, whatever path the user names: the
// files of the databases open in the program, with the files their engines
// keep beside them, and everything in the program's own data folder. A
// path is judged by the file it reaches, after links and ".." are
// resolved, and a hard link is known by its inode.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace cv {

// A file itself, whatever names it has: its device and inode.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The file `path` reaches (links followed), if any; nothing is created.
std::optional<FileIdentity> file_identity(const std::string& path);

// A database file a session holds open: the name it was opened under and
// the file that name reached then, which a rename or a new link keeps.
struct HeldDatabaseFile {
  std::string path;
  std::optional<FileIdentity> identity;
};

struct GuardedFiles {
  // Absolute paths of database files; each guards its companions too.
  std::vector<std::string> database_files;
  // Folders whose files are all guarded, at any depth.
  std::vector<std::string> folders;
  // The files the sessions hold, refused under any name they have now.
  std::vector<HeldDatabaseFile> held_files;
  // Database files no session holds that are guarded all the same, as
  // `database_files` are, each with what the refusal calls it ("the
  // compare's source database").
  struct NamedDatabaseFile {
    std::string path;
    std::string named;
  };
  std::vector<NamedDatabaseFile> named_database_files;
};

// The files an engine keeps beside the database file `database_file`:
// SQLite's write-ahead log, shared-memory index and rollback journal, and
// DuckDB's write-ahead log. SQLite's super-journals ("{file}-mj...") have
// names of their own and are caught by prefix.
std::vector<std::string> database_companion_files(std::string_view database_file);

// The file a chain of links at `path` ends at (the last component only;
// the kernel resolves the folders on the way): `path` itself when it names
// no link, the last link's target when that does not exist yet. Errors:
// the system's error number (ELOOP past 40 links).
std::expected<std::string, int> follow_file_links(std::string path);

// Whether `path` may be written as far as the guarded files go. Errors:
// invalid_input "{path} is the file of the open database {file}. Choose
// another file.", "{path} belongs to the open database {file}. Choose
// another file." for a companion (for a named database file, its name in
// place of "the open database"), and "{path} is in Corvalith's own data
// folder {folder}. Choose another file." (code "protected_file" for all
// three). Then a database file another program holds open (its SQLite
// locks, its -shm's, DuckDB's lock on its file, or another Corvalith's
// DatabaseFileMark) is refused, and so is a companion of one:
// invalid_input "{path} is open as a database in another program, so
// nothing was written. Close it there or choose another file." and "{path}
// belongs to the database {file}, which another program has open, so
// nothing was written. Close it there or choose another file." (code
// "file_in_use"). The files this program's own sessions hold are left to
// the checks above. Nothing is read but metadata and locks.
//
// NOTE: a program that holds a database open and takes no lock at that
// moment (SQLite in rollback mode between two transactions, a connection
// opened with locking off) cannot be seen, and such a file is written.
[[nodiscard]] Result<void> check_unguarded_target(std::string_view path,
                                                  const GuardedFiles& guarded);
// The same for a file already held open through its folder: judged by its
// path and by `held`, the file found there when it was held, whatever the
// name reaches at the moment of the check.
[[nodiscard]] Result<void> check_unguarded_target(std::string_view path, const GuardedFiles& guarded,
                                                  const std::optional<FileIdentity>& held);

// The last step of check_unguarded_target alone: `file` (a path with its
// links and ".." resolved) is refused when another program holds it open as
// a database, or the database it belongs to; the refusal names `path`. A
// write checks this again right before its file takes the place of the one
// there: a program may open the file after the first check, while a long
// write runs.
[[nodiscard]] Result<void> check_not_open_elsewhere(std::string_view path, const std::string& file);

// The whole check of a file the user chose to write: check_user_write_target,
// then check_unguarded_target, then an existing file or a link (to a file
// or to nothing yet) is refused unless `replace` says the user agreed: invalid_input
// "{path} already exists." with code "file_exists".
[[nodiscard]] Result<void> check_chosen_write_target(std::string_view path,
                                                     const GuardedFiles& guarded, bool replace);

// invalid_input "{path} already exists." with code "file_exists".
AppError file_exists_error(std::string_view path);

// A sign to other programs that this one holds a database file open: a
// read lock of the open file description (F_OFD_SETLK) on the byte just
// past the 512 bytes from 1 GiB on that SQLite locks. No SQLite connection
// ever locks that byte, and the lock is advisory (reads and writes of the
// byte go on), so it never blocks a connection of this or any other
// process. Another Corvalith's guard sees it with F_OFD_GETLK while any
// mark on the file lives; the lock goes with the last one.
//
// Marks of one file share one descriptor, opened once: closing a
// descriptor drops every lock this process holds on the file, SQLite's
// included, so it is closed only when no other descriptor of the process
// (a SQLite or DuckDB connection) is open on the file; until then it is
// kept, unlocked. Any thread may take or drop a mark.
//
// WARNING: DuckDB locks its whole file itself, and a lock of this kind
// conflicts with that one even in the same process: a DuckDB file is never
// marked.
class DatabaseFileMark {
 public:
  DatabaseFileMark() = default;
  // Marks the file `path` reaches. The mark is empty (and nothing is
  // refused) when the file cannot be opened for reading or the file
  // system keeps no such locks.
  static DatabaseFileMark take(const std::string& path);
  ~DatabaseFileMark();
  DatabaseFileMark(DatabaseFileMark&& other) noexcept;
  DatabaseFileMark& operator=(DatabaseFileMark&& other) noexcept;
  DatabaseFileMark(const DatabaseFileMark&) = delete;
  DatabaseFileMark& operator=(const DatabaseFileMark&) = delete;

  // The marked file; none for an empty mark.
  const std::optional<FileIdentity>& identity() const { return identity_; }

 private:
  explicit DatabaseFileMark(FileIdentity identity) : identity_(identity) {}
  void drop();

  std::optional<FileIdentity> identity_;
};

}  // namespace cv
