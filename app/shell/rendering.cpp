/*
 * Scans a device folder for an entry whose name starts with renderD or card; a folder that cannot
 * be read counts as having none.
 */
#include "app/shell/rendering.hpp"

#include <string>
#include <system_error>

namespace cv::app {

bool has_gpu_node(const std::filesystem::path& dri_dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("renderD", 0) == 0 || name.rfind("card", 0) == 0) return true;
  }
  return false;
}

}  // namespace cv::app
