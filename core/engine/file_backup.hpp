// The in-engine backup view of a session: copies one database of the
// session to a file of the engine's own format, or replaces it from one.
// Engines that back up through an external tool do not offer it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/engine/job_context.hpp"
#include "core/error.hpp"

namespace cv {

// What a restore copied: its bytes and the objects (tables, views,
// triggers, indexes) the database holds after it.
struct FileRestore {
  std::uint64_t bytes = 0;
  std::uint64_t objects = 0;
};

// Valid as long as the session reference it came from. Both operations
// block until the copy ends, poll the job's cancel flag between steps
// (kind cancelled, "The transfer was cancelled.") and report progress to
// the job.
class FileBackup {
 public:
  virtual ~FileBackup() = default;

  // Copies database `database` of the session ("" for the engine's default)
  // into the file at `path`, replacing what the file held. A file already
  // at `path` is only opened, never made again where the path leads once
  // opening starts. Returns the bytes copied. After a failure or a cancel
  // the caller deals with the file.
  virtual Result<std::uint64_t> backup_to(std::string_view database, std::string_view path,
                                          const JobContext& job) = 0;
  // Replaces the content of database `database` of the session with the
  // file at `path`. A failure or a cancel leaves the database as it was;
  // so does a file that defines nothing, which is refused.
  virtual Result<FileRestore> restore_from(std::string_view database, std::string_view path,
                                             const JobContext& job) = 0;
  // The file that holds database `database`; none when it has no file of
  // its own (in memory, temporary) or the engine cannot tell.
  virtual std::optional<std::string> database_file(std::string_view /*database*/) {
    return std::nullopt;
  }
};

}  // namespace cv
