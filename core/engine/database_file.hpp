// The rule the local database-file engines share for a connection test.
#pragma once

#include "core/conn_config.hpp"
#include "core/error.hpp"

namespace cv {

// A read-write open creates a missing file, so a Test on a mistyped path
// would leave an empty database behind and report success; only Connect may
// create one. not_found "No database file at {}." for a missing read-write
// file; ":memory:", relative and read-only settings pass (the settings check
// and opening report those).
[[nodiscard]] Result<void> require_database_file(const ConnConfig& config);

}  // namespace cv
