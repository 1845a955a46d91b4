// Bringing a store file to the current schema by its user_version.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.hpp"
#include "store/schema.hpp"

namespace cv::store {

class Connection;

// The batch that applies one step: "BEGIN; {sql}; PRAGMA user_version = {n};
// COMMIT;". The step's text ends in its own semicolon, so the batch holds an
// empty statement before the PRAGMA, which the batch runner skips.
std::string migration_batch(const MigrationStep& step);

// The file's user_version. A negative value fails with the storage error.
Result<std::int64_t> read_schema_version(Connection& db);

// Runs every step above the file's version, in order, each in a transaction
// of its own. The first failing step ends the run with "Local storage error:
// {}" and leaves its transaction open, for the caller to discard by closing
// the connection: the file then stays at the last version that committed.
// A file at the current version or above is left as it is (no downgrade).
[[nodiscard]] Result<void> migrate(Connection& db);

}  // namespace cv::store
