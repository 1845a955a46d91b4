// Turning rows of the store's tables into records.
#pragma once

#include "core/error.hpp"
#include "core/records/connection.hpp"

namespace cv::store {

class Statement;

// Reads the current row of a query that selects kConnectionColumns. A
// `config` text that is not a valid ConnConfig fails with the storage error
// naming column 5 and carrying the parser's message, as does any column
// that is missing or holds another SQLite type. Lenient on purpose in two
// places: an `environment` other than "Development", "Staging" or
// "Production" reads as Local, and an `ssh_secrets` text that is not a JSON
// array of booleans reads as no hops.
Result<SavedConnection> read_connection_row(const Statement& row);

}  // namespace cv::store
