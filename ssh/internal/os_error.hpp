// Texts of operating-system errors in the one form every SSH message uses.
#pragma once

#include <string>
#include <system_error>

namespace cv::ssh::internal {

// "{description} (os error {number})", e.g. "Connection refused (os error 111)".
std::string os_error_text(int error_number);
std::string os_error_text(const std::error_code& error);

}  // namespace cv::ssh::internal
