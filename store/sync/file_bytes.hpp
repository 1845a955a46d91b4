// Reading a whole file with the system's own error, for the messages that
// quote it.
#pragma once

#include <string>

namespace cv::store {

// The bytes of the regular file at `path` in `out`, opened as every file
// the user names is (open_user_file_fd); 0, or the errno of the step that
// failed.
int read_file_bytes(const std::string& path, std::string& out);

}  // namespace cv::store
