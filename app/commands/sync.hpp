// The connection sync file and the scripts folder kept in step with the
// folders the user chose.
#pragma once

#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/json/value.hpp"

namespace cv::app {

class AppState;
struct Application;
struct FolderSync;

// `folder` none: no scripts folder.
Result<json::Value> set_scripts_folder(AppState& state, const std::optional<std::string>& folder);
Result<json::Value> scripts_folder_sync(Application& app);
Result<json::Value> scripts_folder_status(FolderSync& sync);
Result<json::Value> sync_configure(AppState& state, FolderSync& sync, const std::string& folder,
                                   const std::optional<std::string>& passphrase);
Result<json::Value> sync_disable(AppState& state, FolderSync& sync);
Result<json::Value> sync_now(Application& app);
Result<json::Value> sync_status(FolderSync& sync);

}  // namespace cv::app
