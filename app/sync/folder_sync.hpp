// The folder-sync state: the watchers of the sync folder and the scripts
// folder, the cached sync key and the two statuses the interface shows.
// Registered once at start-up, it lives as long as the process. The runs
// take the application handle and find their stores through it.
//
// The four named locks ("watcher lock" twice, "sync key lock", "sync status
// lock", "scripts status lock") are held only for a copy or a swap, never
// two at a time and never while an event is sent. Two run locks keep at
// most one connection sync and one scripts-folder sync working at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "store/sync/scripts_folder.hpp"
#include "store/sync/sync_file.hpp"

namespace cv::app {

class AppState;
class FolderWatcher;
struct Application;

// The connection sync as the interface shows it; the off status is the
// default value.
struct SyncStatus {
  std::optional<std::string> folder;
  bool has_passphrase = false;
  bool running = false;
  std::optional<std::int64_t> last_synced_at;
  std::optional<std::string> error;
  // What the user can do about the error, when something can be done.
  std::optional<std::string> hint;
  std::vector<std::string> warnings;
  bool changed = false;
  std::uint32_t connections = 0;
  // A local change of the connections or folders is not in the file yet.
  bool pending = false;
  // What a running sync waits for, when it waits (another installation on
  // this machine syncing the same folder); the run can be cancelled then.
  std::optional<std::string> waiting;

  bool operator==(const SyncStatus&) const = default;
};

struct ScriptsFolderStatus {
  std::optional<std::string> folder;
  std::optional<store::ScriptsFolderReport> report;
  std::optional<std::string> error;

  bool operator==(const ScriptsFolderStatus&) const = default;
};

// Compact JSON with every key, absent values as null.
std::string write_sync_status(const SyncStatus& status);
std::string write_scripts_folder_status(const ScriptsFolderStatus& status);

// What the runs use that tests set apart.
struct FolderSyncOptions {
  store::SyncKeyParams new_key_params = store::kNewSyncKeyParams;
  std::chrono::milliseconds quiet_period{500};
  std::chrono::milliseconds scripts_delay{200};
  // Between a local change and the sync that writes it: a burst of saves
  // gives one run.
  std::chrono::milliseconds connections_delay{500};
  // How other installations name this one; empty: the host name.
  std::string installation_name;
};

struct FolderSync {
  FolderSync();
  explicit FolderSync(FolderSyncOptions o);
  ~FolderSync();

  // Asks for one scripts-folder sync after a change of the saved scripts.
  // Returns at once and never fails; the commands never wait for the sync.
  // Does nothing while no scripts-folder sync is installed.
  void schedule_scripts_sync() const {
    if (scripts_sync_requested) scripts_sync_requested();
  }

  // What schedule_scripts_sync starts. Set once at start-up, before the
  // first command runs, and never changed afterwards; it may be called from
  // any command thread at once and must not block.
  std::function<void()> scripts_sync_requested;

  // After a command changed the saved connections or folders: the status
  // says so at once while sync is on, and one connection sync is asked for
  // (connection_sync_requested). Returns at once and never fails.
  void note_local_change(const AppState& state);

  // What note_local_change starts. Set once at start-up, before the first
  // command runs; must not block.
  std::function<void()> connection_sync_requested;

  SyncStatus sync_status() const;
  ScriptsFolderStatus scripts_status() const;
  // Adds the newly named replaced edits and answers all of them.
  std::vector<std::string> note_replaced_edits(const std::vector<std::string>& named);
  void clear_replaced_edits();
  // Wipes and drops the cached key, so the next run derives it again.
  void forget_sync_key();
  // Store the status, then send "sync-status" / "scripts-folder".
  void publish_sync_status(const AppState& state, SyncStatus status);
  void publish_scripts_status(const AppState& state, ScriptsFolderStatus status);

  const FolderSyncOptions options;

  std::mutex sync_watcher_lock;
  std::unique_ptr<FolderWatcher> sync_watcher;  // guarded by sync_watcher_lock
  std::mutex scripts_watcher_lock;
  std::unique_ptr<FolderWatcher> scripts_watcher;  // guarded by scripts_watcher_lock
  std::mutex connection_run_lock;
  std::mutex scripts_run_lock;
  std::mutex key_lock;
  std::optional<store::SyncKey> key;  // guarded by key_lock
  mutable std::mutex status_lock;
  SyncStatus status;  // guarded by status_lock
  // The replaced edits runs have named, shown with every status until the
  // user syncs by hand or turns sync off: the runs that follow one (the
  // watchers') must not hide it.
  std::vector<std::string> replaced_edits;  // guarded by status_lock
  mutable std::mutex scripts_status_lock;
  ScriptsFolderStatus scripts;  // guarded by scripts_status_lock
  std::atomic<bool> scripts_pending{false};
  // Counts the user's cancels (sync_cancel): a connection run that began
  // before one, whether it waits for the folder or is queued behind the run
  // that does (a watcher's), ends with nothing changed.
  std::atomic<std::uint64_t> connection_cancels{0};
  // Counts the user's changes of the sync folder (sync_configure,
  // sync_disable), made after the new setting is saved: a run waiting for
  // the old folder's turn then ends without a word, and the run that
  // follows the change syncs the new folder (or turns sync off).
  std::atomic<std::uint64_t> folder_changes{0};
  // Set once the program ends: every run waiting for the folder's turn, and
  // every run that would, ends as cancelled, so nothing holds the exit.
  std::atomic<bool> ending{false};
  void end_waits() {
    ending.store(true);
    connection_cancels.fetch_add(1);
  }
  std::atomic<bool> connections_pending{false};
  // Local changes noted, and how many of them the last successful run read.
  std::atomic<std::uint64_t> local_changes{0};
  std::atomic<std::uint64_t> written_changes{0};
  // Runs started and finished, for tests that wait on the watchers.
  std::atomic<std::uint32_t> connection_runs{0};
  std::atomic<std::uint32_t> scripts_runs{0};
  // Threads working for this state that nobody joins (the watchers' waits
  // and the runs they start, delayed scripts runs); shared with them, since
  // the waits outlive the state they only hold weakly.
  const std::shared_ptr<std::atomic<int>> background = std::make_shared<std::atomic<int>>(0);
  // Drops both watchers and waits, at most `limit`, until no such thread is
  // left; false when some still are. For the close, and for tests, which
  // must not end while such a thread still works.
  bool stop_and_wait(std::chrono::milliseconds limit);
};

// Counts one thread in FolderSync::background for its lifetime.
class BackgroundTask {
 public:
  explicit BackgroundTask(std::shared_ptr<std::atomic<int>> count) : count_(std::move(count)) {
    count_->fetch_add(1);
  }
  BackgroundTask(const BackgroundTask&) = delete;
  BackgroundTask& operator=(const BackgroundTask&) = delete;
  BackgroundTask(BackgroundTask&& other) noexcept : count_(std::move(other.count_)) {}
  ~BackgroundTask() {
    if (count_) count_->fetch_sub(1);
  }

 private:
  std::shared_ptr<std::atomic<int>> count_;
};

// Who asked for a connection sync: the user (a command), the sync folder's
// watcher or a change to the local data; a run the user did not ask for
// says so while it waits for another installation's turn, so that it is
// not taken for one the user cancelled.
enum class SyncStarter : std::uint8_t { user, folder_watcher, local_change };

// One connection sync; never fails, every failure is in the status.
// `cancels_seen`: the cancel count when the run was decided on (a watcher
// decides before its thread runs); a cancel after that ends the run too.
SyncStatus run_connection_sync(const Application& app, SyncStarter starter = SyncStarter::user,
                               std::optional<std::uint64_t> cancels_seen = std::nullopt);
// One scripts-folder sync; never fails either.
ScriptsFolderStatus run_scripts_folder_sync(const Application& app);
// A scripts-folder sync about 200 ms from now, unless one is waiting to start.
void request_scripts_folder_sync(const Application& app);
// A connection sync connections_delay from now, unless one is waiting to start.
void request_connection_sync(const Application& app);
// Rebuilds both watchers from the saved settings; problems are logged.
void start_folder_watchers(const Application& app);
// The start-up task: the watchers, one connection sync, one scripts sync.
void start_folder_sync(const Application& app);

}  // namespace cv::app
