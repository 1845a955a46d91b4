// The check every command makes before it writes a file the user chose:
// never over a file of a database open here, never into the program's own
// data folder, and over an existing file only when the user agreed.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine_kind.hpp"
#include "core/error.hpp"
#include "core/fs/held_target.hpp"
#include "core/fs/write_guard.hpp"
#include "core/sql/split_statements.hpp"

namespace cv {
class EngineSession;
}

namespace cv::app {

class AppState;

// The files of the databases open in `state` (their saved file paths, every
// file a live session holds, attached ones included, and the file `session`
// reports when given) and its data folder.
GuardedFiles guarded_files(const AppState& state, EngineSession* session = nullptr);

// The database file a saved SQLite or DuckDB connection opens, by the path
// it was saved with; none for another engine, an in-memory database or a
// connection that is gone.
std::optional<std::string> connection_database_file(const AppState& state, const std::string& connection_id);

// Refuses (invalid_input, code "protected_file") a path that reaches the
// sync file every device reads, or one of its conflict copies, in the sync
// folder of the settings.
[[nodiscard]] Result<void> check_not_sync_file(const AppState& state, const std::string& path);

// check_chosen_write_target against guarded_files and check_not_sync_file: a guarded file is
// refused (code "protected_file"), an existing one without `replace` too
// (code "file_exists", which the screens answer with their question).
[[nodiscard]] Result<void> check_write_target(const AppState& state, const std::string& path,
                                              bool replace, EngineSession* session = nullptr);

// check_write_target, then the file held for the write (HeldTarget), and
// the held file checked again (check_not_sync_file too): the write goes to
// what was checked or nowhere.
[[nodiscard]] Result<HeldTarget> hold_write_target(const AppState& state, const std::string& path,
                                                   bool replace, EngineSession* session = nullptr);

// A file a statement of the editor names to write or to open: what COPY ...
// TO writes, the folder EXPORT DATABASE fills, the file ATTACH opens, the
// file or folder a DuckDB setting (SET or PRAGMA) has the engine write to,
// the folder DuckDB's logs go into (enable_logging), the folder a COPY ...
// TO with an overwrite option empties first.
struct StatementFile {
  enum class Use { writes, fills_folder, attaches, logs_into, empties_folder };
  std::string path;
  Use use = Use::writes;
  // The path is an expression (a function call, a variable, a parameter)
  // known only once the engine runs it; `path` is empty then.
  bool computed = false;
};

// The local files a SQLite or DuckDB statement names as literal strings, in
// the order they come; a relative path as the engine reads it (from the
// program's working folder), a "file://" one as its path, one of another
// scheme (s3:// and the like) not at all. Other flavours name none.
std::vector<StatementFile> statement_files(std::string_view statement, Flavor flavor);

// Refuses (invalid_input, code "protected_file") a statement of `sql` (cut
// at `statements`) that would write a guarded file or the sync file, or
// attach a file of the data folder, the sync file or a file an engine keeps
// beside an open database (an open database itself may be attached): the engine would
// overwrite it or open it to change. Nothing is written or opened. Logs
// asked into a path that is a file (not a folder) are refused too (code
// "not_a_folder"): the engine cannot log there and fails later.
[[nodiscard]] Result<void> check_statement_files(const AppState& state, std::string_view sql,
                                                 std::span<const StatementInfo> statements,
                                                 Flavor flavor, EngineSession* session = nullptr);

// The files the ATTACH statements of `sql` name, held from construction to
// destruction as files a session is opening (AppState::note_opening_file):
// the engine has a database open from the moment it reads it, before its
// session names it among its own files. Other flavours name none.
class AttachingFiles {
 public:
  AttachingFiles(const AppState& state, std::string_view sql, std::span<const StatementInfo> statements,
                 Flavor flavor);
  ~AttachingFiles();
  AttachingFiles(const AttachingFiles&) = delete;
  AttachingFiles& operator=(const AttachingFiles&) = delete;

 private:
  const AppState& state_;
  std::vector<std::string> files_;
};

// file_exists_error for `path`, with the entry there kept until the answer:
// an agreement to replace (a call with `replace`) is refused with
// target_changed when the entry has changed since (a file swapped for a
// link above all). For a link the message reads "{path} already exists: it
// is a link to {file}." and the detail is {file}, the file the write would
// reach (links and ".." resolved); a `replace` over a link is taken only
// after this question about that same link.
AppError asked_to_replace(const std::string& path);

// The held file against the guarded files and the user's answer, for a
// command that made its own checks of the chosen path first.
[[nodiscard]] Result<void> check_held_target(const HeldTarget& target, const GuardedFiles& guarded,
                                             bool replace);

// Has `target` judged again against the files of the databases open in
// `state` (and `session`'s own, as at the start) right before it replaces
// the file, with the words of the first check: a session may open or
// attach the file while a long write runs. `state` outlives the target.
void recheck_open_databases(const AppState& state, HeldTarget& target, EngineSession* session = nullptr);

// Tests only: runs `hook` with the chosen path each time a write command's
// check has passed, before anything is written (none: nothing runs).
void set_checked_target_hook(std::function<void(const std::string&)> hook);
void run_checked_target_hook(const std::string& path);

}  // namespace cv::app
