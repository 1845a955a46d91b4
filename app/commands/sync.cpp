// The connection sync file and the scripts folder kept in step with the
// folders the user chose.
#include "app/commands/sync.hpp"

#include "app/commands/not_built.hpp"

namespace cv::app {

Result<json::Value> set_scripts_folder(AppState&, const std::optional<std::string>&) {
  return not_built_yet();
}

Result<json::Value> scripts_folder_sync(Application&) { return not_built_yet(); }

Result<json::Value> scripts_folder_status(FolderSync&) { return not_built_yet(); }

Result<json::Value> sync_configure(AppState&, FolderSync&, const std::string&,
                                   const std::optional<std::string>&) {
  return not_built_yet();
}

Result<json::Value> sync_disable(AppState&, FolderSync&) { return not_built_yet(); }

Result<json::Value> sync_now(Application&) { return not_built_yet(); }

Result<json::Value> sync_status(FolderSync&) { return not_built_yet(); }

}  // namespace cv::app
