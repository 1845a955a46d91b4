// The engine's log records, written through the process-wide log under the
// engine's targets ("cv_postgres::..."). Every text is masked first.
#pragma once

#include <string_view>

namespace cv::postgres {

// Debug "postgres connection closed" with the field error, target
// cv_postgres::connect.
void log_connection_closed(std::string_view error);

}  // namespace cv::postgres
