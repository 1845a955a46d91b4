// Opening the store file.
#include "store/local_store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "core/fs/atomic_write.hpp"
#include "store/migrations.hpp"
#include "store/schema.hpp"

namespace cv::store {
namespace {

// SQLite's own per-connection mutex is off: the store's lock serialises all use.
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

// Closing discards a transaction that a failed step left open.
struct ConnectionCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using OwnedConnection = std::unique_ptr<sqlite3, ConnectionCloser>;

// Narrows `file` to kProgramFileMode when it exists with other bits.
void narrow_mode(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      (st.st_mode & 07777) != kProgramFileMode) {
    ::chmod(file.c_str(), kProgramFileMode);
  }
}

// Makes the store file owner-only before SQLite opens it: SQLite gives its
// -wal and -shm files the bits of the database file, whatever the umask, so
// all three hold the history for this user alone. Files of an older version
// made with wider bits are narrowed. A file that cannot be made is left to
// SQLite, which reports it.
void prepare_store_files(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kProgramFileMode);
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != kProgramFileMode) {
      ::fchmod(fd, kProgramFileMode);
    }
    ::close(fd);
  }
  narrow_mode(path + "-wal");
  narrow_mode(path + "-shm");
  narrow_mode(path + "-journal");
}

// A path SQLite reads as a file of its own rather than a URI or memory.
bool names_a_file(const std::string& path) {
  return !path.empty() && path != ":memory:" && !path.starts_with("file:");
}

}  // namespace

Result<std::unique_ptr<LocalStore>> LocalStore::open(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    if (std::error_code made = create_program_folders(parent.string())) {
      return std::unexpected(data_directory_error(made.message()));
    }
  }
  if (names_a_file(path)) prepare_store_files(path);

  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, kOpenFlags, nullptr);
  OwnedConnection db(raw);
  if (rc != SQLITE_OK) return std::unexpected(last_storage_error(db.get()));

  Connection connection(db.get());
  CV_TRY(connection.exec(kConnectionPragmas));
  CV_TRY(migrate(connection));
  return std::unique_ptr<LocalStore>(new LocalStore(db.release()));
}

LocalStore::~LocalStore() { sqlite3_close_v2(db_); }

void LocalStore::discard_open_transaction() {
  if (sqlite3_get_autocommit(db_) == 0) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

}  // namespace cv::store
