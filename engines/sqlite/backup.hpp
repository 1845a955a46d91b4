// Page copies with SQLite's online backup: the loop that copies a started
// backup step by step with progress, cancel and a bounded wait for locks,
// and the two copies of the session (to a file, from a file).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/engine/job_context.hpp"
#include "core/error.hpp"
#include "engines/sqlite/internal/access.hpp"

struct sqlite3;
struct sqlite3_backup;

namespace cv::sqlite {

// How the copy proceeds; the defaults are the product's.
struct BackupPacing {
  int pages_per_step = 256;
  // An unbroken run of busy or locked steps fails after this long.
  std::chrono::milliseconds lock_wait_limit{30000};
  std::chrono::milliseconds busy_pause{50};
};

// The page size of database `database` of the connection ("PRAGMA
// "{}".page_size"); 0 when SQLite reports less than 1.
Result<std::uint64_t> sqlite_page_size(sqlite3* db, std::string_view database);

// Copies a started backup to its end. Before every step the job's cancel
// flag is read ("The transfer was cancelled.", kind cancelled); after every
// step the job gets "Page {} of {}" with bytes and total bytes. Busy or
// locked steps are retried after a pause until the lock wait limit passes
// ("The database stayed locked by another connection.", kind timeout).
// Returns the source's page count times the page size.
Result<std::uint64_t> run_backup_steps(sqlite3_backup* backup, sqlite3* destination,
                                       std::uint64_t page_size, const JobContext& job,
                                       const BackupPacing& pacing = {});

// Copies database `database` of `source` into the file at `path` (its main
// database, replacing what it held).
Result<std::uint64_t> backup_database(sqlite3* source, std::string_view database,
                                      const std::string& path, const JobContext& job,
                                      const BackupPacing& pacing = {});

// The file a restore reads: opened read-only (the path taken literally),
// checked to be a SQLite database, with the page size of its main database.
struct RestoreSource {
  Connection connection;
  std::uint64_t page_size = 0;
  // What it defines beside SQLite's own entries: every table, view,
  // trigger and index, and the tables, views and triggers alone.
  std::uint64_t objects = 0;
  std::uint64_t definitions = 0;
  // The file's name, for messages.
  std::string name;
};
Result<RestoreSource> open_restore_source(const std::string& path);

// Copies the source's main database into database `database` of
// `destination`, replacing its content.
Result<std::uint64_t> restore_database(RestoreSource& source, sqlite3* destination,
                                       std::string_view database, const JobContext& job,
                                       const BackupPacing& pacing = {});

// "" and white space mean "main"; any other name is used as it stands.
std::string backup_database_name(std::string_view database);

}  // namespace cv::sqlite
