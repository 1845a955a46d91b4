// Online backup and restore.
#include "engines/sqlite/backup.hpp"

#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <fstream>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/dialect/forms.hpp"
#include "core/dialect/white_space.hpp"
#include "core/url/percent.hpp"
#include "engines/sqlite/internal/access.hpp"

namespace cv::sqlite {
namespace {

constexpr int kCopyBusyTimeoutMs = 5000;

std::uint64_t non_negative(int value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

void report_progress(sqlite3_backup* backup, std::uint64_t page_size, const JobContext& job) {
  const int total = sqlite3_backup_pagecount(backup);
  const std::uint64_t done = non_negative(total - sqlite3_backup_remaining(backup));
  TransferProgress progress;
  progress.bytes = done * page_size;
  progress.total_bytes = non_negative(total) * page_size;
  progress.detail = fmt::format("Page {} of {}", done, non_negative(total));
  job.report(progress);
}

// Ends the online backup whatever happened; an unfinished copy is rolled
// back in the destination.
struct BackupGuard {
  sqlite3_backup* backup;
  ~BackupGuard() {
    if (backup != nullptr) sqlite3_backup_finish(backup);
  }
};

Result<Connection> open_copy_connection(const std::string& path, int flags) {
  Result<Connection> connection = open_database(path, flags);
  if (!connection) return connection;
  CV_TRY(set_busy_timeout(connection->handle(), kCopyBusyTimeoutMs));
  return connection;
}

Result<std::uint64_t> copy(sqlite3* from, const std::string& from_name, sqlite3* to,
                           const std::string& to_name, std::uint64_t page_size,
                           const JobContext& job, const BackupPacing& pacing) {
  sqlite3_backup* backup = sqlite3_backup_init(to, to_name.c_str(), from, from_name.c_str());
  if (backup == nullptr) return std::unexpected(connection_error(to, sqlite3_extended_errcode(to)));
  BackupGuard guard{backup};
  return run_backup_steps(backup, to, page_size, job, pacing);
}

}  // namespace

std::string backup_database_name(std::string_view database) {
  if (trim_unicode_white_space(database).empty()) return "main";
  return std::string(database);
}

Result<std::uint64_t> sqlite_page_size(sqlite3* db, std::string_view database) {
  Result<CatalogRow> row =
      query_one_row(db, fmt::format("PRAGMA {}.page_size", quote_identifier_double(database)));
  if (!row) return std::unexpected(std::move(row.error()));
  const std::optional<std::int64_t> size = row_int(*row, 0);
  if (!size || *size < 1) return 0;
  return static_cast<std::uint64_t>(*size);
}

Result<std::uint64_t> run_backup_steps(sqlite3_backup* backup, sqlite3* destination,
                                       std::uint64_t page_size, const JobContext& job,
                                       const BackupPacing& pacing) {
  std::optional<std::chrono::steady_clock::time_point> waiting_since;
  while (true) {
    if (job.cancelled()) return std::unexpected(AppError::cancelled("The transfer was cancelled."));
    const int rc = sqlite3_backup_step(backup, pacing.pages_per_step);
    const int primary = rc & 0xff;
    if (rc == SQLITE_OK) {
      report_progress(backup, page_size, job);
      waiting_since.reset();
      continue;
    }
    if (rc == SQLITE_DONE) {
      report_progress(backup, page_size, job);
      return non_negative(sqlite3_backup_pagecount(backup)) * page_size;
    }
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
      report_progress(backup, page_size, job);
      const auto now = std::chrono::steady_clock::now();
      if (!waiting_since) waiting_since = now;
      if (now - *waiting_since > pacing.lock_wait_limit) {
        return std::unexpected(
            AppError::timeout("The database stayed locked by another connection.")
                .with_action("Commit or roll back open transactions, then try again."));
      }
      std::this_thread::sleep_for(pacing.busy_pause);
      continue;
    }
    return std::unexpected(connection_error(destination, rc));
  }
}

Result<std::uint64_t> backup_database(sqlite3* source, std::string_view database,
                                      const std::string& path, const JobContext& job,
                                      const BackupPacing& pacing) {
  const std::string name = backup_database_name(database);
  Result<std::uint64_t> page_size = sqlite_page_size(source, name);
  if (!page_size) return page_size;
  // SQLite follows the links of the path by their text, name by name, so a
  // folder swapped for a link while it opens would lead it elsewhere: a
  // file already there is only opened, and where the path then leads to no
  // file the copy fails instead of making one in the other folder.
  const bool made_ready = ::access(path.c_str(), F_OK) == 0;
  Result<Connection> destination = open_copy_connection(
      path, made_ready ? kOpenReadWrite & ~SQLITE_OPEN_CREATE : kOpenReadWrite);
  if (!destination) return std::unexpected(std::move(destination.error()));
  // SQLite opens a journal beside the copy by the path it resolved at the
  // start, which a folder renamed meanwhile no longer names; a copy that
  // fails is thrown away whole, so it needs none.
  Result<CatalogRow> journal = query_one_row(destination->handle(), "PRAGMA main.journal_mode = OFF");
  if (!journal) return std::unexpected(std::move(journal.error()));
  return copy(source, name, destination->handle(), "main", *page_size, job, pacing);
}

namespace {

std::uint32_t big_endian(std::string_view bytes) {
  std::uint32_t value = 0;
  for (const char c : bytes) value = (value << 8) | static_cast<unsigned char>(c);
  return value;
}

AppError cut_or_damaged(const std::string& path, const std::string& why) {
  return AppError::invalid_input(fmt::format("{} {}, so nothing was changed.",
                                             std::filesystem::path(path).filename().string(), why))
      .with_action("Restore a complete copy of the backup.");
}

// A copy cut short (a download broken off, a disk that filled) reads as a
// database until a page past its end is needed: the size its header
// gives (when the header says that size holds) against the file's own.
Result<void> check_source_length(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string header(100, '\0');
  if (!in.read(header.data(), static_cast<std::streamsize>(header.size()))) return {};
  if (!header.starts_with(std::string_view("SQLite format 3\0", 16))) return {};
  std::uint64_t page_size = big_endian(std::string_view(header).substr(16, 2));
  if (page_size == 1) page_size = 65536;
  const std::uint64_t pages = big_endian(std::string_view(header).substr(28, 4));
  const bool size_valid = header.substr(24, 4) == header.substr(92, 4) && pages > 0;
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error || page_size < 512 || !size_valid || pages * page_size <= size) return {};
  return std::unexpected(cut_or_damaged(
      path, fmt::format("is cut short: a SQLite database of {} bytes ({} pages of {}) of which the file holds {}",
                        pages * page_size, pages, page_size, size)));
}

// A damaged copy reads as a database until the damage.
Result<void> check_source_sound(sqlite3* db, const std::string& path) {
  Result<CatalogRow> checked = query_one_row(db, "PRAGMA main.quick_check(1)");
  if (!checked) {
    return std::unexpected(
        cut_or_damaged(path, fmt::format("is a damaged SQLite database ({})", checked.error().message)));
  }
  const std::string verdict = row_text_or_empty(*checked, 0);
  if (verdict != "ok") {
    return std::unexpected(cut_or_damaged(path, fmt::format("is a damaged SQLite database ({})", verdict)));
  }
  return {};
}

// The source read as it stands where no log beside it holds pages of its
// own: a read-only opening of a database in WAL mode would otherwise leave
// -wal and -shm files beside the user's backup. Anything else, a missing
// file among them, is opened as before, for its own words.
Result<Connection> open_source_untouched(const std::string& path) {
  std::error_code error;
  const bool alone = std::filesystem::is_regular_file(path, error) &&
                     !std::filesystem::exists(path + "-wal", error) && !error &&
                     !std::filesystem::exists(path + "-journal", error) && !error;
  if (alone) {
    std::string uri = "file:";
    for (const char c : path) uri += c == '/' ? std::string(1, c) : url::percent_encode(std::string_view(&c, 1));
    Result<Connection> untouched = open_copy_connection(uri + "?immutable=1", kOpenReadOnly);
    if (untouched) return untouched;
  }
  return open_copy_connection(path, kOpenReadOnlyLiteral);
}

}  // namespace

Result<RestoreSource> open_restore_source(const std::string& path) {
  Result<Connection> connection = open_source_untouched(path);
  if (!connection) return std::unexpected(std::move(connection.error()));
  CV_TRY(check_source_length(path));
  // Reading the catalog makes SQLite read the header: a file that is no
  // database fails here, before the session's database is touched.
  // SQLite's own entries (sqlite_sequence, sqlite_stat1, autoindexes)
  // come along with the objects they serve and are not counted.
  Result<CatalogRow> probe = query_one_row(
      connection->handle(),
      "SELECT count(*), coalesce(sum(type IN ('table', 'view', 'trigger')), 0) "
      "FROM sqlite_master WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
  // A sound header over damaged pages fails as the catalog is read.
  if (!probe && probe.error().message.find("malformed") != std::string::npos) {
    return std::unexpected(
        cut_or_damaged(path, fmt::format("is a damaged SQLite database ({})", probe.error().message)));
  }
  if (!probe) return std::unexpected(std::move(probe.error()));
  Result<std::uint64_t> page_size = sqlite_page_size(connection->handle(), "main");
  if (!page_size) return std::unexpected(std::move(page_size.error()));
  CV_TRY(check_source_sound(connection->handle(), path));
  auto count = [&](std::size_t column) {
    const std::optional<std::int64_t> value = row_int(*probe, column);
    return value && *value > 0 ? static_cast<std::uint64_t>(*value) : std::uint64_t{0};
  };
  return RestoreSource{std::move(*connection), *page_size, count(0), count(1),
                       std::filesystem::path(path).filename().string()};
}

Result<std::uint64_t> restore_database(RestoreSource& source, sqlite3* destination,
                                       std::string_view database, const JobContext& job,
                                       const BackupPacing& pacing) {
  // Copying a database that defines nothing would only empty the target.
  if (source.definitions == 0) {
    return std::unexpected(AppError::invalid_input(fmt::format(
        "{} is a SQLite database with no tables, views or triggers; restoring it would empty {}. "
        "Nothing was changed.",
        source.name, backup_database_name(database))));
  }
  const std::string name = backup_database_name(database);
  Result<CatalogRow> mode =
      query_one_row(destination, fmt::format("PRAGMA {}.journal_mode", quote_identifier_double(name)));
  if (!mode) return std::unexpected(std::move(mode.error()));
  Result<std::uint64_t> target_page_size = sqlite_page_size(destination, name);
  if (!target_page_size) return target_page_size;
  // A database in WAL mode takes only pages of its own size (SQLite answers
  // "readonly" otherwise): the source goes through a copy of that page size.
  if (row_text_or_empty(*mode, 0) == "wal" && *target_page_size > 0 && *target_page_size != source.page_size) {
    // In a folder of its own that only this user may enter: a name in the
    // shared temporary folder could be taken by another user first.
    std::string folder = (std::filesystem::temp_directory_path() / "corvalith-restore-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) {
      return std::unexpected(AppError::storage(
          fmt::format("A copy of the backup at the database's page size could not be made: {}.",
                      std::generic_category().message(errno))));
    }
    struct Removed {
      std::filesystem::path folder;
      ~Removed() {
        std::error_code error;
        std::filesystem::remove_all(folder, error);
      }
    } removed{folder};
    Result<Connection> resized = open_copy_connection((removed.folder / "resized.db").string(), kOpenReadWrite);
    if (!resized) return std::unexpected(std::move(resized.error()));
    CV_TRY(copy(source.connection.handle(), "main", resized->handle(), "main", source.page_size, job, pacing));
    // The copy keeps the backup's journal mode, and a database in WAL mode
    // keeps its page size through a VACUUM.
    CV_TRY(exec_batch(resized->handle(), fmt::format("PRAGMA main.journal_mode = DELETE; "
                                                     "PRAGMA main.page_size = {}; VACUUM",
                                                     *target_page_size)));
    Result<std::uint64_t> resized_page_size = sqlite_page_size(resized->handle(), "main");
    if (!resized_page_size) return resized_page_size;
    if (*resized_page_size != *target_page_size) {
      return std::unexpected(AppError::storage(fmt::format(
          "A copy of the backup at the database's page size could not be made: it kept pages of {} bytes, "
          "and {} takes only pages of {} bytes while in WAL mode. Nothing was changed.",
          *resized_page_size, name, *target_page_size)));
    }
    return copy(resized->handle(), "main", destination, name, *target_page_size, job, pacing);
  }
  return copy(source.connection.handle(), "main", destination, name, source.page_size, job, pacing);
}

}  // namespace cv::sqlite
