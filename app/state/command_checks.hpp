// Checks and messages that several command families share, so the same
// refusal reads the same everywhere: the optional views of a session, the
// folder argument of a folder dialog, the data-compare options, the missing
// password rewrite, model names from a provider's reply, the import summary
// and the event filters of the folder watchers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace cv {
struct ConnConfig;
class EngineSession;
class KeyBrowser;
class DocumentStore;
class ActivityMonitor;
struct DataCompareOptions;
namespace json {
class Value;
}
}  // namespace cv

namespace cv::app {

// The session's view, never null, or unsupported "This connection has no
// key browser." / "This connection has no document collections." /
// "Monitoring is not available for this engine.". The view lives as long as
// the session.
Result<KeyBrowser*> require_key_browser(EngineSession& session);
Result<DocumentStore*> require_documents(EngineSession& session);
Result<ActivityMonitor*> require_monitor(EngineSession& session);

// The largest max_examples a data compare accepts.
inline constexpr std::uint32_t kMaxCompareExamples = 10000;

// invalid_input "Keep at most 10000 differing rows." above the limit, else
// "The tolerance must be zero or a positive number." for a tolerance that is
// negative, infinite or NaN.
[[nodiscard]] Result<void> validate_compare_options(const DataCompareOptions& options);

// The trimmed folder path the user picked, or invalid_input: "Choose a
// folder with the folder dialog." for a text over 4096 bytes, one with a
// control character, an empty or relative path or the root itself; "{} is
// not a folder." when the path (links followed) is missing or no directory.
Result<std::string> check_folder_grant(std::string_view path);

// Whether the connection signs in with the saved password: false for a cloud
// identity, a file engine, BigQuery, a Snowflake key pair, the API token of
// libSQL and D1, DynamoDB's access key, an Elasticsearch API key (no
// username), MongoDB without a username or with a certificate or token
// mechanism, and a client certificate of the PostgreSQL and MySQL families.
bool signs_in_with_password(const ConnConfig& config);

// For a connection without a saved password whose sign-in failed: when the
// connection signs in with a password, an auth error, or one whose message
// mentions "password" in any ASCII case, becomes "No password is saved for
// this connection." with the former message as detail and the action "Edit
// the connection and enter its password."; kind, code, hint and position are
// kept. Other errors, one whose message names a certificate, and every error
// of another sign-in come back unchanged.
AppError explain_missing_password(AppError error, const ConnConfig& config);

// The string `field` of each object element of the array `list`, in order;
// other elements are skipped, and a value that is no array gives none.
std::vector<std::string> collect_model_names(const json::Value& list, std::string_view field);

// The import answer when no row was imported and invalid rows were not skipped.
std::string_view nothing_imported_message();

// One change a folder watcher reports. Watcher errors never reach the filters.
struct FolderWatchEvent {
  bool access_only = false;  // only opened or read something
  std::vector<std::filesystem::path> paths;
};

// Whether the sync-folder worker must wake: some path's last component is
// a UTF-8 name that begins with "Corvalith.connections", or a hidden
// cloud-drive placeholder of one (begins with ".", contains
// "Corvalith.connections", ends with "icloud").
bool sync_folder_filter(const FolderWatchEvent& event);

// Whether the scripts-folder worker must wake: some path lies inside the
// folder (as configured, or else its canonical form) and no component below
// the folder begins with ".".
bool scripts_folder_filter(const FolderWatchEvent& event, const std::filesystem::path& folder,
                           const std::filesystem::path& canonical_folder);

}  // namespace cv::app
