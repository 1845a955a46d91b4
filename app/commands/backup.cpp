// Backups and restores through the engines' dump tools or the engine
// itself, the backup plan of a session and the tools found on this machine.
#include "app/commands/backup.hpp"

#include "app/commands/not_built.hpp"

namespace cv::app {

Result<json::Value> backup_database(AppState&, const std::string&, const BackupOptions&,
                                    const std::string&, const std::string&) {
  return not_built_yet();
}

Result<json::Value> restore_database(AppState&, const std::string&, const RestoreOptions&,
                                     const std::string&, const std::string&,
                                     const std::optional<Confirmation>&) {
  return not_built_yet();
}

Result<json::Value> backup_plan(AppState&, const std::string&) { return not_built_yet(); }

Result<json::Value> backup_tools(AppState&) { return not_built_yet(); }

}  // namespace cv::app
