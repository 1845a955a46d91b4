// Accounts and roles of a server, their privileges, and account changes
// previewed and applied.
#include "app/commands/users.hpp"

#include "app/commands/not_built.hpp"

namespace cv::app {

Result<json::Value> user_accounts(AppState&, const std::string&) { return not_built_yet(); }

Result<json::Value> user_privileges(AppState&, const std::string&, const AccountRef&,
                                    const std::string&) {
  return not_built_yet();
}

Result<json::Value> user_change_preview(AppState&, const std::string&, const UserChange&) {
  return not_built_yet();
}

Result<json::Value> apply_user_change(AppState&, const std::string&, const UserChange&,
                                      const std::optional<Confirmation>&) {
  return not_built_yet();
}

}  // namespace cv::app
