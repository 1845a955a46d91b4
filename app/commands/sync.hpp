// The connection sync file and the scripts folder kept in step with the
// folders the user chose.
#pragma once

#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/json/writer.hpp"
#include "core/records/settings.hpp"

namespace cv::app {

struct Application;
struct FolderSync;

// `folder` none: no scripts folder. Answers the saved settings.
Result<Settings> set_scripts_folder(Application& app, const std::optional<std::string>& folder);
Result<json::RawJson> scripts_folder_sync(Application& app);
Result<json::RawJson> scripts_folder_status(FolderSync& sync);
// `passphrase` none: keep the stored one. Answers the saved settings; the
// run's outcome arrives as a status.
Result<Settings> sync_configure(Application& app, const std::string& folder,
                                const std::optional<std::string>& passphrase);
Result<Settings> sync_disable(Application& app);
Result<json::RawJson> sync_now(Application& app);
Result<json::RawJson> sync_status(FolderSync& sync);
// Ends the wait of a running connection sync for another installation's
// turn on the folder; that run then changes nothing. Nothing else is
// stopped: a run that has its turn goes on to its end.
Result<void> sync_cancel(FolderSync& sync);

}  // namespace cv::app
