// The permission sets of the packaged pages.
#include "app/shell/permissions.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/json/writer.hpp"

namespace cv::app {

bool is_facility_request(std::string_view command) { return command.find(':') != std::string_view::npos; }

PermissionSet PermissionSet::main() {
  return PermissionSet("main", true,
                       {"dialog:open", "dialog:save", "dialog:folder", "dialog:message", "dialog:confirm",
                        "updater:check", "updater:install", "process:restart", "process:exit",
                        "opener:open_url"});
}

bool PermissionSet::allows(std::string_view command) const {
  // An empty name has no ':' and would pass as an application command, so it is refused here.
  if (!is_facility_request(command)) return commands_ && !command.empty();
  // Whole names are compared: "dialog:open" being granted does not grant "dialog:" or another
  // action of that facility.
  return std::find(facilities_.begin(), facilities_.end(), command) != facilities_.end();
}

std::string PermissionSet::refusal(std::string_view command) const {
  std::string out;
  // Quoting escapes whatever the caller put in the command name, so the result stays one valid
  // JSON string.
  json::append_quoted(out, fmt::format("{} is not allowed by the permission set {}.", command, name_));
  return out;
}

}  // namespace cv::app
