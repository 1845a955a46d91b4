// The files of the open databases and the data folder, gathered for the
// check of a chosen file.
#include "app/commands/write_targets.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "app/state/app_state.hpp"
#include "core/dialect/white_space.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/file_backup.hpp"
#include "core/records/settings.hpp"
#include "core/url/percent.hpp"
#include "store/sync/sync_run.hpp"

namespace cv::app {

GuardedFiles guarded_files(const AppState& state, EngineSession* session) {
  GuardedFiles guarded;
  if (state.data_dir() && !state.data_dir()->empty()) guarded.folders.push_back(*state.data_dir());
  if (session != nullptr && session->file_backup() != nullptr) {
    if (auto own = session->file_backup()->database_file("")) {
      guarded.database_files.push_back(std::move(*own));
    }
  }
  // A database attached to any session is destroyed by a write as surely
  // as the one it was opened on.
  for (HeldDatabaseFile& file : state.open_database_files()) {
    guarded.database_files.push_back(file.path);
    guarded.held_files.push_back(std::move(file));
  }
  for (const std::string& id : state.open_connection_ids()) {
    auto saved = state.load_connection(id);
    // A connection deleted since its session opened has no path to read.
    if (!saved) continue;
    const EngineKind engine = saved->config.engine;
    if (engine != EngineKind::sqlite && engine != EngineKind::duckdb) continue;
    const std::string file(trim_unicode_white_space(saved->config.database));
    // ":memory:" and the like have no file.
    if (std::filesystem::path(file).is_absolute()) guarded.database_files.push_back(file);
  }
  return guarded;
}

namespace {

// The entry at a path the user was asked about, links not followed: the
// answer that comes back is about that entry only.
struct AskedEntry {
  bool link = false;
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const AskedEntry&) const = default;
};

std::optional<AskedEntry> entry_at(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return AskedEntry{S_ISLNK(info.st_mode), info.st_dev, info.st_ino};
}

// Questions asked and not answered yet, by path; the oldest go first.
constexpr std::size_t kAskedKept = 256;
std::mutex asked_mutex;
std::map<std::string, std::optional<AskedEntry>> asked;  // guarded by asked_mutex

}  // namespace

AppError asked_to_replace(const std::string& path) {
  std::optional<AskedEntry> entry = entry_at(path);
  std::lock_guard lock(asked_mutex);
  if (asked.size() >= kAskedKept && !asked.contains(path)) asked.erase(asked.begin());
  asked[path] = entry;
  return file_exists_error(path);
}

Result<void> check_not_sync_file(const AppState& state, const std::string& path) {
  const Result<Settings> settings = state.load_settings();
  if (!settings || settings->sync_folder.empty()) return {};
  // The file a link at the path ends at is the one written.
  const std::expected<std::string, int> followed = follow_file_links(path);
  std::error_code error;
  const std::filesystem::path file = std::filesystem::absolute(followed ? *followed : path, error);
  if (error || !store::is_sync_file_name(file.filename().string())) return {};
  const std::filesystem::path folder = file.parent_path();
  struct stat at {};
  struct stat synced {};
  const bool same = ::stat(folder.c_str(), &at) == 0 && ::stat(settings->sync_folder.c_str(), &synced) == 0
                        ? at.st_dev == synced.st_dev && at.st_ino == synced.st_ino
                        : folder.lexically_normal() == std::filesystem::path(settings->sync_folder).lexically_normal();
  if (!same) return {};
  return std::unexpected(
      AppError::invalid_input(fmt::format("{} is the sync file that every device syncs its connections through. "
                                          "Choose another file.",
                                          url::utf8_with_replacement(path)))
          .with_code("protected_file"));
}

Result<void> check_write_target(const AppState& state, const std::string& path, bool replace,
                                EngineSession* session) {
  CV_TRY(check_not_sync_file(state, path));
  Result<void> checked = check_chosen_write_target(path, guarded_files(state, session), replace);
  if (!checked && checked.error().code == "file_exists") return std::unexpected(asked_to_replace(path));
  return checked;
}

Result<void> check_held_target(const HeldTarget& target, const GuardedFiles& guarded, bool replace) {
  // The chosen path was judged before it was held; a link swapped in
  // between would have had the other file judged.
  CV_TRY(check_unguarded_target(target.file(), guarded));
  if (!replace && target.existed()) return std::unexpected(asked_to_replace(target.chosen()));
  if (replace) {
    std::optional<std::optional<AskedEntry>> question;
    {
      std::lock_guard lock(asked_mutex);
      if (auto it = asked.find(target.chosen()); it != asked.end()) {
        question = it->second;
        asked.erase(it);
      }
    }
    // A file swapped for a link (or another file) while the user was asked;
    // one that went writes nothing over anybody's file.
    const std::optional<AskedEntry> now = entry_at(target.chosen());
    if (question && now && *question != now) return std::unexpected(target_changed_error(target.chosen()));
  }
  run_checked_target_hook(target.chosen());
  return {};
}

Result<HeldTarget> hold_write_target(const AppState& state, const std::string& path, bool replace,
                                     EngineSession* session) {
  const GuardedFiles guarded = guarded_files(state, session);
  CV_TRY(check_not_sync_file(state, path));
  Result<void> checked = check_chosen_write_target(path, guarded, replace);
  if (!checked && checked.error().code == "file_exists") return std::unexpected(asked_to_replace(path));
  CV_TRY(checked);
  Result<HeldTarget> held = HeldTarget::hold(path);
  if (!held) return held;
  CV_TRY(check_not_sync_file(state, held->file()));
  CV_TRY(check_held_target(*held, guarded, replace));
  return held;
}

namespace {
std::function<void(const std::string&)>& checked_target_hook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}
}  // namespace

void set_checked_target_hook(std::function<void(const std::string&)> hook) {
  checked_target_hook() = std::move(hook);
}

void run_checked_target_hook(const std::string& path) {
  if (checked_target_hook()) checked_target_hook()(path);
}

}  // namespace cv::app
