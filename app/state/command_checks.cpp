// Shared command checks and messages.
#include "app/state/command_checks.hpp"

#include <cmath>
#include <optional>
#include <variant>
#include <system_error>

#include <fmt/format.h>

#include "core/conn_config.hpp"
#include "core/engine/engine.hpp"
#include "core/json/value.hpp"
#include "core/records/compare_request.hpp"
#include "core/text.hpp"
#include "core/url/percent.hpp"
#include "core/utf8.hpp"

namespace cv::app {
namespace {

// The components of a path as the watchers compare them: a leading "/" for
// an absolute path, then the names between slashes, without empty names and
// without "." except at the start of a relative path.
std::vector<std::string_view> path_components(std::string_view path) {
  // The views point into `path`, which must outlive the result. "/a//./b/" gives "/", "a", "b";
  // "./a" keeps its "." and gives ".", "a". A ".." is kept as a name, not resolved.
  std::vector<std::string_view> parts;
  if (path.starts_with('/')) parts.emplace_back("/");
  std::size_t pos = 0;
  // After the last name `pos` is size + 1, which ends the loop; an empty path makes one pass and
  // adds nothing.
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(pos, end - pos);
    if (!name.empty() && (name != "." || (parts.empty() && pos == 0))) parts.push_back(name);
    pos = end + 1;
  }
  return parts;
}

bool is_plain_name(std::string_view name) { return name != "/" && name != "." && name != ".."; }

// Whether `message` holds `word` (lower case) in any ASCII case.
bool mentions_word(std::string_view message, std::string_view word) {
  // The match is on a substring, so "passwords" also mentions "password". Bytes outside A to Z
  // stay as they are.
  std::string lowered(message);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered.find(word) != std::string::npos;
}

constexpr std::string_view kSyncFileName = "Corvalith.connections";

bool is_sync_file_name(std::string_view name) {
  // A name that the replacement would alter is turned down before any comparison.
  if (url::utf8_with_replacement(name) != name) return false;
  // A prefix is enough, so "Corvalith.connections.tmp" counts as well.
  if (name.starts_with(kSyncFileName)) return true;
  // Also takes the hidden form that iCloud uses as a placeholder, such as
  // ".Corvalith.connections.icloud".
  return name.starts_with('.') && name.find(kSyncFileName) != std::string_view::npos &&
         name.ends_with("icloud");
}

// The components of `path` below `folder`, or none when it is not inside.
std::optional<std::vector<std::string_view>> below(const std::vector<std::string_view>& path,
                                                   const std::vector<std::string_view>& folder) {
  // Nullopt means outside; the folder itself gives an empty list, which still counts as inside.
  if (path.size() < folder.size()) return std::nullopt;
  for (std::size_t i = 0; i < folder.size(); ++i) {
    // Whole components are compared, so "/ab" is not taken to be inside "/a".
    if (path[i] != folder[i]) return std::nullopt;
  }
  return std::vector<std::string_view>(path.begin() + static_cast<std::ptrdiff_t>(folder.size()),
                                       path.end());
}

}  // namespace

// The null that stands for a missing view becomes an error here, so a successful result never
// holds a null pointer. The two checks after this one keep the same rule.
Result<KeyBrowser*> require_key_browser(EngineSession& session) {
  if (KeyBrowser* view = session.key_browser()) return view;
  return std::unexpected(AppError::unsupported("This connection has no key browser."));
}

Result<DocumentStore*> require_documents(EngineSession& session) {
  if (DocumentStore* view = session.documents()) return view;
  return std::unexpected(AppError::unsupported("This connection has no document collections."));
}

Result<ActivityMonitor*> require_monitor(EngineSession& session) {
  if (ActivityMonitor* view = session.monitor()) return view;
  return std::unexpected(AppError::unsupported("Monitoring is not available for this engine."));
}

Result<void> validate_compare_options(const DataCompareOptions& options) {
  if (options.max_examples > kMaxCompareExamples) {
    return std::unexpected(AppError::invalid_input(
        fmt::format("Keep at most {} differing rows.", kMaxCompareExamples)));
  }
  // NaN compares false with everything and would slip past the sign test alone, hence the finite
  // check.
  if (!std::isfinite(options.float_tolerance) || options.float_tolerance < 0.0) {
    return std::unexpected(
        AppError::invalid_input("The tolerance must be zero or a positive number."));
  }
  return {};
}

Result<std::string> check_folder_grant(std::string_view path) {
  const std::string_view trimmed = sql_text::trim_spaces(path);
  bool has_parent = false;
  for (std::string_view part : path_components(trimmed)) {
    // Stays false for a path that names only the root, such as "/" or "//.", and such a path is
    // refused below.
    if (is_plain_name(part) || part == "..") has_parent = true;
  }
  // Length in bytes and control characters are judged on the path as given, before trimming; the
  // other two conditions use the trimmed text.
  if (path.size() > 4096 || has_control_character(path) || !trimmed.starts_with('/') ||
      !has_parent) {
    return std::unexpected(AppError::invalid_input("Choose a folder with the folder dialog."));
  }
  // The error_code overload reports a failed lookup without throwing. It follows symbolic links,
  // so a link to a folder passes, while a missing path gets the "is not a folder" answer.
  std::error_code error;
  const auto status = std::filesystem::status(std::filesystem::path(trimmed), error);
  if (error || !std::filesystem::is_directory(status)) {
    return std::unexpected(AppError::invalid_input(fmt::format("{} is not a folder.", trimmed)));
  }
  return std::string(trimmed);
}

bool signs_in_with_password(const ConnConfig& config) {
  if (!std::holds_alternative<PasswordAuth>(config.auth)) return false;
  // A missing property and a blank one both read as empty. The view points into `config`.
  const auto property = [&config](std::string_view key) -> std::string_view {
    const auto it = config.properties.find(std::string(key));
    return it == config.properties.end() ? std::string_view() : sql_text::trim_spaces(it->second);
  };
  const bool has_username = !sql_text::trim_spaces(config.username).empty();
  // The servers of these families take a client certificate as the sign-in.
  const Flavor flavor = flavor_for_kind(config.engine);
  const std::optional<std::string>& client_cert = config.tls_files.client_cert_file;
  // A path of spaces alone does not count as a certificate.
  if ((flavor == Flavor::postgres || flavor == Flavor::mysql) && client_cert &&
      !sql_text::trim_spaces(*client_cert).empty()) {
    return false;
  }
  // The certificate test has already run, so the cases below only decide by engine. An engine
  // without a case of its own falls to the default and counts as signing in with a password, even
  // when its username is empty.
  switch (config.engine) {
    case EngineKind::sqlite:
    case EngineKind::duckdb:
    case EngineKind::bigquery:
    case EngineKind::libsql:
    case EngineKind::d1:
    case EngineKind::dynamodb:
      return false;
    case EngineKind::snowflake:
      // A private key file takes the place of the password.
      return property("private_key_file").empty();
    case EngineKind::elasticsearch:
      return has_username;
    case EngineKind::mongodb: {
      // The driver's mechanism names are case-sensitive; an unknown one is
      // refused before any sign-in.
      const std::string_view mechanism = property("auth_mechanism");
      return has_username && mechanism != "MONGODB-X509" && mechanism != "MONGODB-OIDC";
    }
    default:
      return true;
  }
}

// Nothing here looks up whether a password is stored: call it only when none is, since the new
// message says so.
AppError explain_missing_password(AppError error, const ConnConfig& config) {
  if (!signs_in_with_password(config)) return error;
  // A server that asks for a client certificate wants no password.
  if (mentions_word(error.message, "certificate")) return error;
  // An auth error qualifies whatever its text; an error of another kind must mention a password to
  // be rewritten.
  if (error.kind != ErrorKind::auth && !mentions_word(error.message, "password")) return error;
  // The original message moves into the detail, so what the server said is still there to read.
  AppError rewritten = AppError::make(error.kind, "No password is saved for this connection.")
                           .with_detail(error.message)
                           .with_action("Edit the connection and enter its password.");
  // Code, hint and position are carried over by hand because the rewritten error starts fresh from
  // kind and message. `error` is this function's own copy, so its strings can be moved out.
  rewritten.code = std::move(error.code);
  rewritten.hint = std::move(error.hint);
  rewritten.position = error.position;
  return rewritten;
}

// Anything but an array gives an empty list, and items without a string in `field` are skipped.
// Order and duplicates are kept.
std::vector<std::string> collect_model_names(const json::Value& list, std::string_view field) {
  std::vector<std::string> names;
  if (!list.is_array()) return names;
  for (const json::Value& item : list.as_array()) {
    if (!item.is_object()) continue;
    const json::Value* name = item.find(field);
    if (name != nullptr && name->is_string()) names.push_back(name->as_string());
  }
  return names;
}

std::string_view nothing_imported_message() {
  return "Nothing was imported. Fix the rows below, or choose to skip invalid rows.";
}

bool sync_folder_filter(const FolderWatchEvent& event) {
  if (event.access_only) return false;
  for (const std::filesystem::path& path : event.paths) {
    const auto parts = path_components(path.native());
    // Only the last component is tested, so the folder it lies in does not matter, and one
    // matching path is enough for the whole event.
    if (!parts.empty() && is_plain_name(parts.back()) && is_sync_file_name(parts.back())) {
      return true;
    }
  }
  return false;
}

bool scripts_folder_filter(const FolderWatchEvent& event, const std::filesystem::path& folder,
                           const std::filesystem::path& canonical_folder) {
  if (event.access_only) return false;
  // An event may spell the folder as configured or with its links resolved, so each path is tried
  // against both.
  const auto configured = path_components(folder.native());
  const auto canonical = path_components(canonical_folder.native());
  for (const std::filesystem::path& path : event.paths) {
    const auto parts = path_components(path.native());
    auto inside = below(parts, configured);
    if (!inside) inside = below(parts, canonical);
    if (!inside) continue;
    bool hidden = false;
    // One dot name at any depth below the folder hides the path: with the folder "/s",
    // "/s/.git/config" is ignored and "/s/a.sql" counts. Dots in the folder's own path play no
    // part. An event on the folder itself has nothing below it, so it counts too.
    for (std::string_view part : *inside) hidden = hidden || part.starts_with('.');
    if (!hidden) return true;
  }
  return false;
}

}  // namespace cv::app
