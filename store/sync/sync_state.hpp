// What this installation remembers about its connection sync, under the kv
// key "sync:state": its device id, the known map (each synced folder and
// connection as it was after the last sync: content hash and stamp), the
// tombstones still in force and the time of the last completed sync. With
// the known map a run tells edited and deleted records apart from unchanged
// ones without any change tracking elsewhere.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "store/sync/sync_payload.hpp"

namespace cv {
struct Folder;
struct SavedConnection;
}  // namespace cv

namespace cv::store {

class LocalStore;

inline constexpr std::string_view kSyncStateKey = "sync:state";

struct KnownRecord {
  std::string hash;
  Stamp stamp;

  bool operator==(const KnownRecord&) const = default;
};

struct SyncState {
  std::string device_id;
  // "f:{folder id}" and "c:{connection id}", in byte order.
  std::map<std::string, KnownRecord> known;
  std::vector<Tombstone> tombstones;
  std::optional<std::int64_t> last_synced_at;

  bool operator==(const SyncState&) const = default;
};

struct LoadedSyncState {
  SyncState state;
  // The load made a new device id: the record was missing or unreadable.
  bool new_device = false;
};

// Reads the record (a shape that does not read gives the default state) and
// gives it a new device id, saved at once, when it has none. A stored text
// that is not JSON, and store failures, fail the load.
Result<LoadedSyncState> load_sync_state(LocalStore& store);
[[nodiscard]] Result<void> save_sync_state(LocalStore& store, const SyncState& state);

// The record's JSON text and its reader (for tests and the loader).
std::string write_sync_state(const SyncState& state);
// False when the value breaks the record's rules.
bool read_sync_state(const json::Value& value, SyncState& out);

std::string folder_content_hash(std::string_view name);
// Over [name, folder_id or null, environment, favorite, stored config].
std::string connection_content_hash(const SyncedConnection& connection);

struct StampedRecords {
  std::vector<SyncedFolder> folders;
  std::vector<SyncedConnection> connections;
  // The content hash of each local connection by id, so a run hashes each
  // record once.
  std::map<std::string, std::string, std::less<>> connection_hashes;
};

// Gives every local row its stamp: the known one when its content hash is
// unchanged, else (now, this device). Known ids gone from the store become
// tombstones appended to `tombstones` unless one of that kind and id is
// there already.
StampedRecords stamp_local_records(const SyncState& state, const std::vector<Folder>& folders,
                                   const std::vector<SavedConnection>& connections,
                                   std::int64_t now, std::vector<Tombstone>& tombstones);

// The known map after a run: each merged record whose row is in the store.
// `hash_of` gives a merged connection's content hash (the run reuses the
// ones it has); connection_content_hash when absent.
std::map<std::string, KnownRecord> rebuild_known_map(
    const SyncPayload& merged, const std::vector<Folder>& folders,
    const std::vector<SavedConnection>& connections,
    const std::function<std::string(const SyncedConnection&)>& hash_of = {});

SyncedConnection synced_connection_of(const SavedConnection& row, Stamp stamp);

}  // namespace cv::store
