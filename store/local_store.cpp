// Opening the store file.
#include "store/local_store.hpp"

#include <sqlite3.h>

#include <filesystem>
#include <system_error>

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

}  // namespace

Result<std::unique_ptr<LocalStore>> LocalStore::open(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(data_directory_error(ec.message()));
  }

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
