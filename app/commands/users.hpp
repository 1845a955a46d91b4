// Accounts and roles of a server, their privileges, and account changes
// previewed and applied.
#pragma once

#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/json/value.hpp"
#include "core/records/account_change.hpp"
#include "core/records/guarded.hpp"

namespace cv::app {

// Each command takes the shared state and a session id and answers ready-made JSON or an error.
// The same UserChange can be previewed first and then applied.
class AppState;

Result<json::RawJson> user_accounts(AppState& state, const std::string& session_id);
Result<json::RawJson> user_privileges(AppState& state, const std::string& session_id,
                                    const AccountRef& account, const std::string& database);
Result<json::RawJson> user_change_preview(AppState& state, const std::string& session_id,
                                        const UserChange& change);
// A change the guard holds back answers a needs_confirmation request and does not run; the caller
// sends the same change again with its Confirmation.
Result<json::RawJson> apply_user_change(AppState& state, const std::string& session_id,
                                      const UserChange& change,
                                      const std::optional<Confirmation>& confirmation);

}  // namespace cv::app
