// The connection sync run.
#include "store/sync/sync_run.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/fs/atomic_write.hpp"
#include "core/records/connection.hpp"
#include "core/records/connection_draft.hpp"
#include "store/local_store.hpp"
#include "store/secret_store.hpp"
#include "store/sync/sync_merge.hpp"
#include "store/sync/sync_payload.hpp"
#include "store/sync/sync_state.hpp"

namespace cv::store {
namespace {

constexpr std::string_view kCopyPrefix = "Corvalith.connections";
constexpr std::string_view kCopySuffix = ".cvsync";

std::string join(const std::string& folder, std::string_view name) {
  return (std::filesystem::path(folder) / name).string();
}

bool is_conflict_copy_name(std::string_view name) {
  return name.size() > kSyncFileName.size() && name.starts_with(kCopyPrefix) &&
         name.ends_with(kCopySuffix);
}

std::size_t hop_count(const ConnConfig& config) {
  return config.ssh ? config.ssh->jumps.size() + 1 : 0;
}

// Last writer wins, but not in silence: a connection edited here and
// elsewhere since the last sync keeps one edit, and the report says whose
// edit was replaced. An edit is a version whose stamp is not the one known
// from the last sync.
void name_replaced_edits(const SyncState& state, const std::vector<SyncPayload>& payloads,
                         const SyncPayload& merged, std::vector<std::string>& replaced) {
  std::map<std::string, const SyncedConnection*, std::less<>> local;
  for (const auto& c : payloads[0].connections) local.emplace(c.id, &c);
  for (const auto& c : merged.connections) {
    auto here = local.find(c.id);
    auto known = state.known.find("c:" + c.id);
    if (here == local.end() || known == state.known.end()) continue;
    const Stamp& base = known->second.stamp;
    const Stamp& local_stamp = here->second->stamp;
    if (local_stamp == base) continue;
    bool edited_elsewhere = false;
    for (std::size_t i = 1; i < payloads.size() && !edited_elsewhere; ++i) {
      for (const auto& other : payloads[i].connections) {
        if (other.id == c.id && other.stamp != base && other.stamp != local_stamp) {
          edited_elsewhere = true;
          break;
        }
      }
    }
    if (!edited_elsewhere) continue;
    if (c.stamp == local_stamp) {
      replaced.push_back(fmt::format(
          "\u201c{}\u201d was edited on another installation too: that edit was replaced by the "
          "newer one made here.",
          c.name));
    } else {
      replaced.push_back(fmt::format(
          "\u201c{}\u201d was edited on another installation too: the edit made here was replaced "
          "by the newer one made there.",
          here->second->name));
    }
  }
}

}  // namespace

std::vector<std::string> list_conflict_copies(const std::string& folder) {
  std::vector<std::string> paths;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return paths;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!is_conflict_copy_name(name)) continue;
    bool regular = entry->d_type == DT_REG;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      regular = ::lstat(join(folder, name).c_str(), &info) == 0 && S_ISREG(info.st_mode);
    }
    if (regular) paths.push_back(join(folder, name));
  }
  ::closedir(dir);
  std::sort(paths.begin(), paths.end());
  return paths;
}

Result<void> check_sync_passphrase(const std::string& folder, std::string_view passphrase) {
  const std::string file = join(folder, kSyncFileName);
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return {};
  std::optional<SyncKey> slot;
  auto opened = decrypt_sync_file(file, passphrase, slot);
  forget_key(slot);
  if (!opened && opened.error().code == "sync_passphrase") {
    return std::unexpected(std::move(opened.error()));
  }
  return {};
}

Result<SyncReport> sync_connections_file(LocalStore& store, SecretStore& secrets,
                                         const std::string& folder, std::string_view passphrase,
                                         std::optional<SyncKey>& cache,
                                         const SyncKeyParams& new_key_params, std::int64_t now) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    return std::unexpected(
        AppError::invalid_input(fmt::format("The sync folder {} is not available.", folder)));
  }
  const std::string file = join(folder, kSyncFileName);
  struct stat file_info {};
  const bool file_present = ::stat(file.c_str(), &file_info) == 0;
  if (!file_present) {
    struct stat placeholder {};
    if (::lstat(join(folder, fmt::format(".{}.icloud", kSyncFileName)).c_str(), &placeholder) == 0) {
      return std::unexpected(AppError::invalid_input(
          "The sync file is in iCloud Drive but not downloaded yet. Open the folder in Finder, or "
          "wait a moment."));
    }
  }

  auto loaded = load_sync_state(store);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  SyncState& state = loaded->state;

  auto folder_rows = store.list_folders();
  if (!folder_rows) return std::unexpected(std::move(folder_rows.error()));
  auto connection_rows = store.list_connections();
  if (!connection_rows) return std::unexpected(std::move(connection_rows.error()));
  std::vector<Tombstone> tombstones = state.tombstones;
  StampedRecords stamped = stamp_local_records(state, *folder_rows, *connection_rows, now, tombstones);

  std::map<std::string, std::string, std::less<>> local_hashes = std::move(stamped.connection_hashes);
  SyncPayload local;
  local.written_by = state.device_id;
  local.written_at = now;
  local.folders = std::move(stamped.folders);
  local.connections = std::move(stamped.connections);
  local.tombstones = std::move(tombstones);
  normalize_sync_payload(local);

  std::vector<SyncPayload> payloads;
  payloads.push_back(std::move(local));
  std::optional<SyncPayload> remote;
  if (file_present) {
    auto opened = decrypt_sync_file(file, passphrase, cache);
    if (!opened) return std::unexpected(std::move(opened.error()));
    remote = *opened;
    payloads.push_back(std::move(*opened));
  }
  SyncReport report;
  std::vector<std::string> copies_read;
  for (const auto& copy : list_conflict_copies(folder)) {
    std::optional<SyncKey> own_slot;
    auto opened = decrypt_sync_file(copy, passphrase, own_slot);
    forget_key(own_slot);
    if (!opened) {
      report.warnings.push_back(fmt::format(
          "{}: {}", std::filesystem::path(copy).filename().string(), opened.error().message));
      continue;
    }
    payloads.push_back(std::move(*opened));
    copies_read.push_back(copy);
  }

  // A store whose sync state was lost holds stale copies of what the file
  // knows: they must lose to remote edits and deletions, not win by "now".
  if (loaded->new_device) {
    std::set<std::pair<TombstoneKind, std::string>> remote_ids;
    for (std::size_t i = 1; i < payloads.size(); ++i) {
      for (const auto& f : payloads[i].folders) remote_ids.emplace(TombstoneKind::folder, f.id);
      for (const auto& c : payloads[i].connections) remote_ids.emplace(TombstoneKind::connection, c.id);
      for (const auto& t : payloads[i].tombstones) remote_ids.emplace(t.kind, t.id);
    }
    const Stamp stale{0, state.device_id};
    for (auto& f : payloads[0].folders) {
      if (remote_ids.contains({TombstoneKind::folder, f.id})) f.stamp = stale;
    }
    for (auto& c : payloads[0].connections) {
      if (remote_ids.contains({TombstoneKind::connection, c.id})) c.stamp = stale;
    }
  }

  const SyncPayload merged = merge_sync_payloads(payloads, state.device_id, now);
  name_replaced_edits(state, payloads, merged, report.replaced);
  // A merged record with its local stamp is the local record itself (a
  // complete tie keeps the local version), so its local hash holds.
  std::map<std::string, Stamp, std::less<>> local_stamps;
  for (const auto& c : payloads[0].connections) local_stamps.emplace(c.id, c.stamp);
  const auto merged_hash = [&](const SyncedConnection& c) {
    auto stamp = local_stamps.find(c.id);
    auto hash = local_hashes.find(c.id);
    if (stamp != local_stamps.end() && hash != local_hashes.end() && stamp->second == c.stamp) return hash->second;
    return connection_content_hash(c);
  };

  std::map<std::string, const Folder*> snapshot_folders;
  for (const auto& f : *folder_rows) snapshot_folders[f.id] = &f;
  for (const auto& f : merged.folders) {
    auto found = snapshot_folders.find(f.id);
    if (found != snapshot_folders.end() && found->second->name == f.name) continue;
    if (auto saved = store.upsert_folder(Folder{f.id, f.name}); !saved) {
      report.warnings.push_back(fmt::format("Folder {}: {}", f.name, saved.error().message));
    } else {
      report.changed = true;
    }
  }
  auto current_folders = store.list_folders();
  if (!current_folders) return std::unexpected(std::move(current_folders.error()));
  std::set<std::string> folder_set;
  for (const auto& f : *current_folders) folder_set.insert(f.id);

  std::map<std::string, const SavedConnection*> snapshot_connections;
  for (const auto& c : *connection_rows) snapshot_connections[c.id] = &c;
  for (const auto& c : merged.connections) {
    auto found = snapshot_connections.find(c.id);
    const SavedConnection* old = found == snapshot_connections.end() ? nullptr : found->second;
    if (old != nullptr && local_hashes.at(c.id) == merged_hash(c)) continue;
    ConnectionDraft draft;
    draft.id = c.id;
    draft.name = c.name;
    if (c.folder_id && folder_set.contains(*c.folder_id)) draft.folder_id = c.folder_id;
    draft.environment = c.environment;
    draft.favorite = c.favorite;
    draft.config = c.config;
    const bool has_password = old != nullptr && old->has_password;
    std::vector<bool> ssh_flags = old != nullptr ? old->ssh_secrets : std::vector<bool>{};
    ssh_flags.resize(hop_count(c.config), false);
    if (auto saved = store.insert_connection(draft, has_password, ssh_flags); !saved) {
      report.warnings.push_back(fmt::format("{}: {}", c.name, saved.error().message));
    } else {
      report.changed = true;
    }
  }

  for (const auto& t : merged.tombstones) {
    if (t.kind == TombstoneKind::connection) {
      auto found = snapshot_connections.find(t.id);
      if (found == snapshot_connections.end()) continue;
      if (auto removed = secrets.remove(t.id); !removed) return std::unexpected(std::move(removed.error()));
      for (std::size_t hop = 0; hop < found->second->ssh_secrets.size(); ++hop) {
        if (auto removed = secrets.remove(ssh_secret_name(t.id, hop)); !removed) {
          return std::unexpected(std::move(removed.error()));
        }
      }
      if (auto deleted = store.delete_connection(t.id); !deleted) {
        return std::unexpected(std::move(deleted.error()));
      }
      report.changed = true;
    } else if (snapshot_folders.contains(t.id)) {
      if (auto deleted = store.delete_folder(t.id); !deleted) {
        return std::unexpected(std::move(deleted.error()));
      }
      report.changed = true;
    }
  }

  if (!remote || payload_differs(merged, *remote) || !copies_read.empty()) {
    const std::string plaintext = write_sync_payload(merged);
    if (plaintext.size() + kSyncFileOverhead > kMaxSyncFileBytes) {
      return std::unexpected(AppError::invalid_input(
          "The sync file would be larger than 32 MiB, which no installation can read; it was not "
          "written."));
    }
    if (!cache) {
      auto key = new_sync_key(passphrase, new_key_params);
      if (!key) return std::unexpected(std::move(key.error()));
      cache = std::move(*key);
    }
    auto sealed = encrypt_sync_file(*cache, plaintext);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    if (auto written = write_file_atomic(file, *sealed); !written) {
      return std::unexpected(std::move(written.error()));
    }
    for (const auto& copy : copies_read) std::filesystem::remove(copy, ec);
    report.wrote_file = true;
  }

  // A run that changed nothing has its snapshot still: a row another command
  // changed meanwhile is found by the next run's stamping either way.
  std::vector<Folder> final_folders = std::move(*current_folders);
  std::vector<SavedConnection> final_connections = std::move(*connection_rows);
  if (report.changed) {
    auto folders_now = store.list_folders();
    if (!folders_now) return std::unexpected(std::move(folders_now.error()));
    auto connections_now = store.list_connections();
    if (!connections_now) return std::unexpected(std::move(connections_now.error()));
    final_folders = std::move(*folders_now);
    final_connections = std::move(*connections_now);
  }
  state.known = rebuild_known_map(merged, final_folders, final_connections, merged_hash);
  state.tombstones = merged.tombstones;
  state.last_synced_at = now;
  if (auto saved = save_sync_state(store, state); !saved) return std::unexpected(std::move(saved.error()));

  report.connections = static_cast<std::uint32_t>(merged.connections.size());
  return report;
}

}  // namespace cv::store
