// The schema of the local store file: the connection settings applied at
// every open and the migration steps by user_version. The texts are part of
// the file format; a released step never changes, a new schema is a new step.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace cv::store {

// The file's name in the application data directory.
inline constexpr std::string_view kStoreFileName = "corvalith.db";

// Run as one batch right after the file is opened.
inline constexpr std::string_view kConnectionPragmas =
    "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON; "
    "PRAGMA busy_timeout = 2000;";

struct MigrationStep {
  // The user_version the step leaves behind.
  std::int64_t version;
  // The step's statements, each ending in its own semicolon.
  std::string_view sql;
};

// Applied in order to every file whose user_version is below a step's version.
extern const std::array<MigrationStep, 3> kStoreMigrations;

// The schema this build writes; a file at this version or above is not migrated.
inline constexpr std::int64_t kCurrentSchemaVersion = 3;

// The columns every connection query selects, in the order the row reader
// reads them by position.
inline constexpr std::string_view kConnectionColumns =
    "id, name, folder_id, environment, favorite, config, has_password, created_at, "
    "last_used_at, ssh_secrets";

}  // namespace cv::store
