// DuckDB failures as error records: the kind and next step follow from the
// error type DuckDB puts before the first colon of its message.
#pragma once

#include <string_view>

#include "core/error.hpp"

namespace cv::duckdb {

// Kind and action by the trimmed text before the first ":" (the whole text
// without one); the message is the whole text. Never fails: an unknown type
// is kind server without an action.
AppError classify_duckdb_error(std::string_view text);

// "This connection is read-only.", kind permission, with the way out.
AppError read_only_error();

}  // namespace cv::duckdb
