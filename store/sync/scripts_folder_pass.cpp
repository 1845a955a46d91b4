#include "store/sync/scripts_folder.hpp"

namespace cv::store {

Result<ScriptsFolderReport> sync_scripts_folder(LocalStore&, const std::string&, std::int64_t) {
  return std::unexpected(AppError::unsupported("The scripts folder is not available in this build yet."));
}

}  // namespace cv::store
