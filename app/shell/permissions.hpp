// The permission set of a page: what a page may ask of the shell beyond the
// application's own commands. Everything not granted is refused unrun.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cv::app {

// Shell facility requests are named "facility:action" ("dialog:open"); a
// name without ':' is an application command for the command host.
bool is_facility_request(std::string_view command);

class PermissionSet {
 public:
  PermissionSet() = default;
  PermissionSet(std::string name, bool commands, std::vector<std::string> facilities)
      : name_(std::move(name)), commands_(commands), facilities_(std::move(facilities)) {}

  // The set "main" of the main window: the commands, the event stream, the
  // dialogs, the updater, process restart and exit, and opening https links.
  static PermissionSet main();

  const std::string& name() const { return name_; }
  bool allows(std::string_view command) const;
  // The rejection (a plain JSON string) of a request this set refuses.
  std::string refusal(std::string_view command) const;

 private:
  std::string name_;
  bool commands_ = false;
  std::vector<std::string> facilities_;
};

}  // namespace cv::app
