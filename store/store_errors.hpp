// The local store's error records and its shared record-name check, so every
// store operation reports a failing database, a broken stored JSON value and
// a bad display name in the same words.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace cv::json {
struct ReadError;
}

namespace cv::store {

// Storage error "Local storage error: {}" with the SQLite layer's text.
AppError storage_error(std::string_view sqlite_text);

// Storage error "Cannot create data directory: {}" with the system's text.
AppError data_directory_error(std::string_view os_text);

// Internal error "storage lock poisoned": an earlier operation stopped
// half-way while it held the store's lock.
AppError storage_lock_poisoned();

// Storage error "Local storage data is invalid: {}" for a stored JSON value
// that cannot be encoded or decoded. The text is the JSON layer's own, which
// names what was expected and, for parsed text, the line and column.
AppError store_data_error(std::string_view json_error_text);
// The same for a record reader's failure, with its place appended.
AppError store_data_error(const json::ReadError& error);
// The same for a failed parse (the parser's message already ends in its place).
AppError store_data_error(const AppError& parse_error);

// Trims Unicode white space at both ends of `name` and returns the rest when
// it holds 1 to 200 characters (Unicode scalar values); otherwise the
// invalid_input error "{label} name must be 1–200 characters.". Labels in use:
// "Connection", "Folder", "Script", "Snippet".
Result<std::string> check_record_name(std::string_view name, std::string_view label);

}  // namespace cv::store
