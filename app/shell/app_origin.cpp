// The packaged pages' origin.
#include "app/shell/shell.hpp"

namespace cv::app {

bool is_app_uri(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return false;
  const std::string_view rest = uri.substr(kAppOrigin.size());
  // "corvalith://apple/" and "corvalith://app:1/" name other origins.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace cv::app
