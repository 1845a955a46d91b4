// Migration of the store file by user_version.
#include "store/migrations.hpp"

#include <fmt/format.h>

#include "store/local_store_sql.hpp"
#include "store/store_errors.hpp"

namespace cv::store {

std::string migration_batch(const MigrationStep& step) {
  return fmt::format("BEGIN; {}; PRAGMA user_version = {}; COMMIT;", step.sql, step.version);
}

Result<std::int64_t> read_schema_version(Connection& db) {
  auto statement = db.prepare("PRAGMA user_version");
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(storage_error("PRAGMA user_version answered no row"));
  auto version = statement->int64(0);
  if (!version) return std::unexpected(std::move(version.error()));
  // A version of -1 lies below every step, so without this check migrate() would run them all on a
  // file it does not understand.
  if (*version < 0) {
    return std::unexpected(
        storage_error(fmt::format("schema version {} is out of range", *version)));
  }
  return *version;
}

Result<void> migrate(Connection& db) {
  auto version = read_schema_version(db);
  if (!version) return std::unexpected(std::move(version.error()));
  for (const MigrationStep& step : kStoreMigrations) {
    // The version is read once, so steps must be listed in ascending order. A file at 2 skips
    // steps 1 and 2 and runs 3.
    if (step.version <= *version) continue;
    CV_TRY(db.exec(migration_batch(step)));
  }
  return {};
}

}  // namespace cv::store
