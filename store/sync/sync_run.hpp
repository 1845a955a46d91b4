// One connection sync: the local folders and connections, the sync file and
// any conflict copies a cloud drive left beside it are merged, the result is
// applied to the store, the file is rewritten when its content must change,
// and the sync state is saved. Secrets never travel: a connection that
// arrives has no password; one deleted elsewhere loses its secrets here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "store/sync/sync_file.hpp"

namespace cv::store {

class LocalStore;
class SecretStore;

struct SyncReport {
  std::vector<std::string> warnings;
  // One sentence per folder or connection changed here and elsewhere since
  // the last sync, saying whose change was kept: met in this run, or told
  // by the other installation's run through the file.
  std::vector<std::string> replaced;
  std::uint32_t connections = 0;
  bool changed = false;  // the local store was changed
  bool wrote_file = false;

  bool operator==(const SyncReport&) const = default;
};

// The turn of one run among the installations on this machine that share
// a sync folder: one run writing between another's read and write would
// have its changes overwritten while it counts them as synced. Released
// with the object. Where the folder cannot be locked the runs go on
// unlocked, as across machines, where the cloud drive's conflict copies
// take this part.
class SyncFolderLock {
 public:
  SyncFolderLock() = default;
  explicit SyncFolderLock(int fd) : fd_(fd) {}
  SyncFolderLock(SyncFolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  SyncFolderLock& operator=(SyncFolderLock&&) = delete;
  SyncFolderLock(const SyncFolderLock&) = delete;
  ~SyncFolderLock();

 private:
  int fd_ = -1;
};

// What a run does while another process holds the folder's lock.
struct SyncLockWait {
  // Called once, as soon as the lock is found taken.
  std::function<void()> waiting;
  // Asked while waiting; true ends the wait.
  std::function<bool()> cancelled;
};

// Takes the folder's lock, waiting as long as another process holds it.
// Errors: cancelled "The sync was cancelled while another Corvalith was
// syncing this folder; nothing was changed." once `wait.cancelled` says so.
Result<SyncFolderLock> lock_sync_folder(const std::string& folder, const SyncLockWait& wait = {});

// Blocks. `cache` is the run's key slot: read, filled or replaced, and left
// as the next run should find it. `now` stamps everything the run changes.
// `installation_name` (a host name, say) lets other installations name this
// one when they tell of a change that met one of theirs. `locked`: the
// caller holds the folder's lock already; else the run takes it, waiting.
Result<SyncReport> sync_connections_file(LocalStore& store, SecretStore& secrets,
                                         const std::string& folder, std::string_view passphrase,
                                         std::optional<SyncKey>& cache,
                                         const SyncKeyParams& new_key_params, std::int64_t now,
                                         std::string_view installation_name = {},
                                         const SyncFolderLock* locked = nullptr);

// Blocks. Refuses a passphrase that does not open the folder's sync file
// (auth, code "sync_passphrase") before it is kept anywhere; a folder
// without a file, or a file damaged for every passphrase, is no refusal:
// the run reports those. Nothing in the folder is written.
Result<void> check_sync_passphrase(const std::string& folder, std::string_view passphrase);

// Whether `name` is that of a file sync keeps in its folder: the sync file
// or one of its conflict copies ("Corvalith.connections*.cvsync").
bool is_sync_file_name(std::string_view name);

// The regular files (links not followed) named "Corvalith.connections*.cvsync"
// other than the sync file itself, sorted by name; none when the folder
// cannot be listed.
std::vector<std::string> list_conflict_copies(const std::string& folder);

}  // namespace cv::store
