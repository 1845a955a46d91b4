// Server activity: the monitor snapshot, server settings, the largest
// tables, and ending another session's statement or process.
#include "app/commands/monitor.hpp"

#include "app/commands/not_built.hpp"

namespace cv::app {

Result<json::Value> monitor_snapshot(AppState&, const std::string&, std::uint32_t) {
  return not_built_yet();
}

Result<json::Value> server_settings(AppState&, const std::string&,
                                    const std::optional<std::string>&) {
  return not_built_yet();
}

Result<json::Value> largest_tables(AppState&, const std::string&, const std::string&,
                                   std::uint32_t) {
  return not_built_yet();
}

Result<json::Value> kill_process(AppState&, const std::string&, std::int64_t,
                                 const std::optional<std::string>&, bool,
                                 const std::optional<Confirmation>&) {
  return not_built_yet();
}

}  // namespace cv::app
