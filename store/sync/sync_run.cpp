// The connection sync run.
#include "store/sync/sync_run.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/fs/atomic_write.hpp"
#include "core/fs/held_target.hpp"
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

// Number of SSH secrets a connection can have: one for each jump host and one for the SSH server
// itself. Two jumps give 3, no SSH gives 0.
std::size_t hop_count(const ConnConfig& config) {
  return config.ssh ? config.ssh->jumps.size() + 1 : 0;
}

// What the user can do about a sync file this run could not read. The run
// changed nothing and left the file alone: it is never taken for empty.
// Anybody who shares the folder can put a link at the sync file's name; a
// write through it would land wherever it points.
AppError link_refused(const std::string& file) {
  return AppError::invalid_input(
      fmt::format("The sync file {} is a link, which Corvalith never writes through; nothing was synced.", file));
}

// lstat looks at the name itself where stat would follow it. A missing path counts as no link.
bool is_link(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// The sync file held for its write, refused when its name is (or has
// become) a link.
Result<HeldTarget> hold_sync_file(const std::string& folder, const std::string& file) {
  // The target is taken first and checked afterwards, so the checks cover what will be written.
  // Folders are compared by device and inode because two different path strings can lead to the
  // same directory.
  Result<HeldTarget> held = HeldTarget::hold(file);
  if (!held) return held;
  struct stat at {};
  struct stat chosen {};
  const bool same_folder = ::stat(held->folder().c_str(), &at) == 0 && ::stat(folder.c_str(), &chosen) == 0 &&
                           at.st_dev == chosen.st_dev && at.st_ino == chosen.st_ino;
  if (!same_folder || held->name() != kSyncFileName || is_link(file)) return std::unexpected(link_refused(file));
  return held;
}

// Adds a hint to a failure to read the sync file, unless it already has one. Two branches match
// words in the message, so rewording those errors silently loses the hint. They come before the
// test on the kind because an invalid_input error with those words would otherwise get the advice
// to restore or move the file.
AppError with_next_step(AppError error) {
  if (error.hint) return error;
  const std::string& m = error.message;
  std::string_view hint;
  if (error.code == "sync_passphrase") {
    hint = "Enter the passphrase your other installations use (Change passphrase).";
  } else if (m.find("incomplete (the cloud client") != std::string::npos) {
    hint = "Wait until the cloud drive has finished downloading the file, then press Sync now.";
  } else if (m.find("newer Corvalith") != std::string::npos) {
    hint = "Update Corvalith on this device; until then nothing is synced and the file is left as it is.";
  } else if (error.kind == ErrorKind::invalid_input) {
    hint =
        "Nothing was changed on this device and the file was left as it is. Restore an earlier version of "
        "Corvalith.connections.cvsync from the cloud drive\u2019s history, or move the file out of the folder "
        "and press Sync now to write a new one from the connections on this device.";
  }
  if (hint.empty()) return error;
  return std::move(error).with_hint(hint);
}

// One record's version in a payload: its stamp, or the tombstone that
// deleted it.
struct Version {
  std::optional<Stamp> stamp;
  // Points into the payload that was searched, so that payload must outlive the Version and stay
  // unchanged. Set exactly when `stamp` is empty, which device() relies on.
  const Tombstone* tombstone = nullptr;
  std::string name;
  std::string device() const { return stamp ? stamp->device : tombstone->device; }
};

// Searches the live records before the tombstones; nullopt means that the payload has never heard
// of the id. A tombstone carries no name, so the name stays empty then.
template <class Record>
std::optional<Version> find_version(const SyncPayload& payload, const std::vector<Record>& records,
                                    TombstoneKind kind, std::string_view id) {
  for (const auto& r : records) {
    if (r.id == id) return Version{r.stamp, nullptr, r.name};
  }
  for (const auto& t : payload.tombstones) {
    if (t.kind == kind && t.id == id) return Version{std::nullopt, &t, {}};
  }
  return std::nullopt;
}

std::optional<Version> version_in(const SyncPayload& payload, TombstoneKind kind, std::string_view id) {
  return kind == TombstoneKind::folder ? find_version(payload, payload.folders, kind, id)
                                       : find_version(payload, payload.connections, kind, id);
}

// The other side's answer to what this side met.
NoticeWhat mirrored(NoticeWhat what) {
  switch (what) {
    case NoticeWhat::edit_replaced: return NoticeWhat::edit_won;
    case NoticeWhat::edit_won: return NoticeWhat::edit_replaced;
    case NoticeWhat::edit_deleted: return NoticeWhat::delete_won;
    case NoticeWhat::delete_won: return NoticeWhat::edit_deleted;
    case NoticeWhat::delete_undone: return NoticeWhat::edit_undeleted;
    case NoticeWhat::edit_undeleted: return NoticeWhat::delete_undone;
  }
  // Reached just by a value outside the enumeration; the switch has no default, so that a compiler
  // can warn about a new enumerator left out.
  return what;
}

// Last writer wins, but not in silence: a record changed here and elsewhere
// since the last sync keeps one change, and both sides say which. A change
// is a version whose stamp is not the one known from the last sync, or a
// tombstone the last sync did not hold. This side's sentences go into
// `sentences`; the other side's notice into `notices`, for its next run.
void name_met_changes(const SyncState& state, const std::vector<SyncPayload>& payloads,
                      const SyncPayload& merged, std::string_view own_name, std::int64_t now,
                      std::vector<std::string>& sentences, std::vector<SyncNotice>& notices) {
  const auto known_tombstone = [&](const Tombstone& t) {
    return std::find(state.tombstones.begin(), state.tombstones.end(), t) != state.tombstones.end();
  };
  std::map<std::string, std::string, std::less<>> names;
  // Index 0 is this installation's own payload; the sync file and the conflict copies follow, here
  // and in the loops below.
  for (std::size_t i = 1; i < payloads.size(); ++i) {
    if (!payloads[i].written_by_name.empty()) names[payloads[i].written_by] = payloads[i].written_by_name;
  }
  // Walks just the records known from the last sync, since a record without a common base cannot
  // have been changed on both sides. Keys are "f:" or "c:" followed by the id. Example: the base
  // is {5, d1}, here it is {10, d1}, the file has {12, d2}. Both differ from the base, and if
  // merged holds {12, d2}, this side is told edit_replaced and d2 gets edit_won.
  for (const auto& [key, entry] : state.known) {
    const TombstoneKind kind = key.starts_with("f:") ? TombstoneKind::folder : TombstoneKind::connection;
    const std::string id = key.substr(2);
    const Stamp& base = entry.stamp;
    auto local = version_in(payloads[0], kind, id);
    if (!local) continue;
    // Unchanged here since the last sync, so whatever the others did is an ordinary update.
    if (local->stamp ? *local->stamp == base : known_tombstone(*local->tombstone)) continue;
    std::optional<Version> remote;
    for (std::size_t i = 1; i < payloads.size() && !remote; ++i) {
      auto there = version_in(payloads[i], kind, id);
      if (!there) continue;
      // Passes over a version that is no rival change: the base itself, the very edit held here, a
      // deletion already known, or a deletion of what was deleted here as well.
      if (there->stamp ? (*there->stamp == base || *there->stamp == local->stamp)
                       : (known_tombstone(*there->tombstone) || !local->stamp)) {
        continue;
      }
      // A change stamped by this very device has come back through a file or copy; nobody else is
      // to be told of it.
      if (there->device() == state.device_id) continue;
      remote = std::move(there);
    }
    if (!remote) continue;
    auto kept = version_in(merged, kind, id);
    const bool kept_record = kept && kept->stamp;
    NoticeWhat what;
    if (local->stamp && remote->stamp) {
      // Two edits met, yet the merge kept no record, so neither edit won and there is nothing true
      // to say about them.
      if (!kept_record) continue;
      what = *kept->stamp == *local->stamp ? NoticeWhat::edit_won : NoticeWhat::edit_replaced;
    } else if (local->stamp) {
      what = kept_record ? NoticeWhat::edit_undeleted : NoticeWhat::edit_deleted;
    } else {
      what = kept_record ? NoticeWhat::delete_undone : NoticeWhat::delete_won;
    }
    // Each side is told the record under the name it last saw there.
    const std::string here_name = local->stamp ? local->name : remote->name;
    // At least one side has a stamp, because two deletions were passed over above, so the fallback
    // finds a name where a tombstone has none.
    const std::string there_name = remote->stamp ? remote->name : local->name;
    const std::string other = remote->device();
    auto other_name = names.find(other);
    SyncNotice mine{state.device_id, other, other_name == names.end() ? std::string() : other_name->second,
                    kind, id, here_name, what, now};
    sentences.push_back(notice_sentence(mine));
    notices.push_back(SyncNotice{other, state.device_id, std::string(own_name), kind, id, there_name,
                                 mirrored(what), now});
  }
}

// The notices the file carries on: every payload's, once, except those for
// this installation (told now) and those past the tombstones' retention.
std::vector<SyncNotice> carried_notices(const std::vector<SyncPayload>& payloads,
                                        const std::string& device, std::int64_t now,
                                        std::vector<std::string>& sentences) {
  // Sets, because the same notice can sit in the sync file and in several conflict copies. Their
  // order also makes the returned vector sorted.
  std::set<SyncNotice> kept;
  std::set<SyncNotice> told;
  for (std::size_t i = 1; i < payloads.size(); ++i) {
    for (const auto& n : payloads[i].notices) {
      if (n.at < now - kTombstoneRetentionMs) continue;
      // Notices for this device are told but not kept. The merged list then differs from that in
      // the file, which makes the run write the file without them, so they are not told again.
      if (n.to != device) {
        kept.insert(n);
      } else if (told.insert(n).second) {
        sentences.push_back(notice_sentence(n));
      }
    }
  }
  return {kept.begin(), kept.end()};
}

}  // namespace

bool is_sync_file_name(std::string_view name) { return name == kSyncFileName || is_conflict_copy_name(name); }

std::vector<std::string> list_conflict_copies(const std::string& folder) {
  std::vector<std::string> paths;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return paths;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!is_conflict_copy_name(name)) continue;
    // Links and directories with a matching name are left out. Some file systems report DT_UNKNOWN
    // for every entry, and then lstat decides, again without following a link.
    bool regular = entry->d_type == DT_REG;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      regular = ::lstat(join(folder, name).c_str(), &info) == 0 && S_ISREG(info.st_mode);
    }
    if (regular) paths.push_back(join(folder, name));
  }
  ::closedir(dir);
  // readdir gives no fixed order; sorting lets the copies be merged and reported in the same order
  // on each run.
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Fails for a wrong passphrase alone. With no file yet there is nothing to check against, and a
// file that cannot be read for another reason is left for the sync run to report.
Result<void> check_sync_passphrase(const std::string& folder, std::string_view passphrase) {
  const std::string file = join(folder, kSyncFileName);
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return {};
  std::optional<SyncKey> slot;
  auto opened = decrypt_sync_file(file, passphrase, slot);
  // The key derived for this check is dropped before the result is looked at, so that no return
  // path keeps it.
  forget_key(slot);
  if (!opened && opened.error().code == "sync_passphrase") {
    return std::unexpected(std::move(opened.error()));
  }
  return {};
}

SyncFolderLock::~SyncFolderLock() {
  // Closing the descriptor also releases the flock taken on it.
  if (fd_ >= 0) ::close(fd_);
}

// Locks the folder and not the sync file, so it also works before the first file exists. Where the
// folder cannot be opened or locked, the result is an empty lock and not an error, so the caller
// goes on without exclusion. With no `cancelled` callback it waits until the lock is free.
Result<SyncFolderLock> lock_sync_folder(const std::string& folder, const SyncLockWait& wait) {
  // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor, which would hold
  // the lock beyond this run.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SyncFolderLock();
  SyncFolderLock lock(fd);
  bool told = false;
  for (;;) {
    // Polls without blocking, because a blocking flock would leave no chance to ask `cancelled`
    // between tries.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return SyncFolderLock();
    // The caller hears once that it has to wait, not every 50 ms.
    if (!told) {
      told = true;
      if (wait.waiting) wait.waiting();
    }
    if (wait.cancelled && wait.cancelled()) {
      return std::unexpected(AppError::cancelled(
          "The sync was cancelled while another Corvalith was syncing this folder; nothing was changed."));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Result<SyncReport> sync_connections_file(LocalStore& store, SecretStore& secrets,
                                         const std::string& folder, std::string_view passphrase,
                                         std::optional<SyncKey>& cache,
                                         const SyncKeyParams& new_key_params, std::int64_t now,
                                         std::string_view installation_name,
                                         const SyncFolderLock* locked) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    return std::unexpected(
        AppError::invalid_input(fmt::format("The sync folder {} is not available.", folder)));
  }
  std::optional<SyncFolderLock> own_lock;
  // A caller that already holds the lock must pass it in. flock belongs to the open descriptor, so
  // opening the folder a second time in the same process would wait for the caller's own lock
  // without end.
  if (locked == nullptr) {
    auto taken = lock_sync_folder(folder);
    if (!taken) return std::unexpected(std::move(taken.error()));
    own_lock.emplace(std::move(*taken));
  }
  const std::string file = join(folder, kSyncFileName);
  // Refused before anything is read or changed; hold_sync_file checks again at the write, as the
  // name can change while the run works.
  if (is_link(file)) return std::unexpected(link_refused(file));
  struct stat file_info {};
  const bool file_present = ::stat(file.c_str(), &file_info) == 0;
  if (!file_present) {
    struct stat placeholder {};
    // iCloud Drive leaves ".name.icloud" in place of a file it has not downloaded. Without this
    // check the file would seem absent and the run would write a new one from the local records
    // alone.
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
  // A copy, so that state.tombstones still holds just the deletions known from the last sync.
  // name_met_changes needs that to tell a new deletion from an old one.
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
    // Failure to open the main file ends the run while the store is still untouched.
    auto opened = decrypt_sync_file(file, passphrase, cache);
    if (!opened) return std::unexpected(with_next_step(std::move(opened.error())));
    // Copied before the move below: the original is needed at the end to decide whether the file
    // has to be written.
    remote = *opened;
    payloads.push_back(std::move(*opened));
  }
  SyncReport report;
  std::vector<std::string> copies_read;
  for (const auto& copy : list_conflict_copies(folder)) {
    // A copy may be sealed under another key, so it gets a slot of its own; `cache` must keep the
    // key that seals the merged file.
    std::optional<SyncKey> own_slot;
    auto opened = decrypt_sync_file(copy, passphrase, own_slot);
    forget_key(own_slot);
    if (!opened) {
      // An unreadable copy does not stop the run. It is missing from copies_read and therefore
      // stays in the folder.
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
    // Example: the file has c1 with stamp {12, d2}. The local c1 was just stamped with `now` and
    // would win, but with time 0 it loses. Records that no file or copy mentions keep their new
    // stamp and are added as usual.
    const Stamp stale{0, state.device_id};
    for (auto& f : payloads[0].folders) {
      if (remote_ids.contains({TombstoneKind::folder, f.id})) f.stamp = stale;
    }
    for (auto& c : payloads[0].connections) {
      if (remote_ids.contains({TombstoneKind::connection, c.id})) c.stamp = stale;
    }
  }

  SyncPayload merged = merge_sync_payloads(payloads, state.device_id, now);
  merged.written_by_name = std::string(installation_name);
  // This assignment must come before name_met_changes, which appends to the same vector.
  merged.notices = carried_notices(payloads, state.device_id, now, report.replaced);
  name_met_changes(state, payloads, merged, installation_name, now, report.replaced, merged.notices);
  // Both sources are now mixed, and the comparison with the file's notices further down needs one
  // order.
  std::sort(merged.notices.begin(), merged.notices.end());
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

  // The records the store holds as this run left them: the snapshot, with
  // what the run saved and without what it deleted. The known map is built
  // from these, not from the rows read again at the end: a record another
  // command deleted while the run worked must stay known, so that the next
  // run buries it instead of taking it back from the file.
  std::set<std::string> held_folders;
  std::set<std::string> held_connections;
  for (const auto& f : *folder_rows) held_folders.insert(f.id);
  for (const auto& c : *connection_rows) held_connections.insert(c.id);
  // Pointers into *folder_rows, which must not change while they are used; the connection snapshot
  // below works the same way.
  std::map<std::string, const Folder*> snapshot_folders;
  for (const auto& f : *folder_rows) snapshot_folders[f.id] = &f;
  for (const auto& f : merged.folders) {
    auto found = snapshot_folders.find(f.id);
    // Folders are saved before connections, so that a connection can refer to a folder which
    // arrives in the same run.
    if (found != snapshot_folders.end() && found->second->name == f.name) continue;
    if (auto saved = store.upsert_folder(Folder{f.id, f.name}); !saved) {
      report.warnings.push_back(fmt::format("Folder {}: {}", f.name, saved.error().message));
    } else {
      report.changed = true;
      held_folders.insert(f.id);
    }
  }
  // Read again to include the folders just saved and leave out those that could not be; a
  // connection whose folder is not there is saved without one.
  auto current_folders = store.list_folders();
  if (!current_folders) return std::unexpected(std::move(current_folders.error()));
  std::set<std::string> folder_set;
  for (const auto& f : *current_folders) folder_set.insert(f.id);

  std::map<std::string, const SavedConnection*> snapshot_connections;
  for (const auto& c : *connection_rows) snapshot_connections[c.id] = &c;
  for (const auto& c : merged.connections) {
    auto found = snapshot_connections.find(c.id);
    const SavedConnection* old = found == snapshot_connections.end() ? nullptr : found->second;
    // Content decides, not the stamp, so an equal record is not written again. at() relies on
    // stamping having hashed each connection of the snapshot.
    if (old != nullptr && local_hashes.at(c.id) == merged_hash(c)) continue;
    ConnectionDraft draft;
    draft.id = c.id;
    draft.name = c.name;
    if (c.folder_id && folder_set.contains(*c.folder_id)) draft.folder_id = c.folder_id;
    draft.environment = c.environment;
    draft.favorite = c.favorite;
    draft.config = c.config;
    // The sync file says nothing about secrets, so these flags come from the row already here; a
    // connection new to this device starts with none.
    const bool has_password = old != nullptr && old->has_password;
    std::vector<bool> ssh_flags = old != nullptr ? old->ssh_secrets : std::vector<bool>{};
    // One flag per hop of the incoming settings: new hops start as false, and the flags of removed
    // ones are cut off.
    ssh_flags.resize(hop_count(c.config), false);
    if (auto saved = store.insert_connection(draft, has_password, ssh_flags); !saved) {
      report.warnings.push_back(fmt::format("{}: {}", c.name, saved.error().message));
    } else {
      report.changed = true;
      held_connections.insert(c.id);
    }
  }

  // Connections edited here while this run worked: their deletion by
  // another installation must not drop that edit in silence. They stay, the
  // state keeps their last known version and forgets the deletion, so the
  // next run meets the two and says which was kept.
  std::set<std::string> edited_meanwhile;
  for (const auto& t : merged.tombstones) {
    if (t.kind == TombstoneKind::connection) {
      auto found = snapshot_connections.find(t.id);
      if (found == snapshot_connections.end()) continue;
      // Compares the row as it is now with the snapshot, to notice an edit made during the run.
      // The stamp passed is empty, so the comparison counts on the hash leaving the stamp out.
      auto current = store.get_connection(t.id);
      if (!current && current.error().kind == ErrorKind::not_found) continue;
      if (!current) return std::unexpected(std::move(current.error()));
      if (connection_content_hash(synced_connection_of(*current, {})) != local_hashes.at(t.id)) {
        edited_meanwhile.insert(t.id);
        continue;
      }
      // Secrets go first. If removing one fails, the run stops with the row still there, and the
      // row is what tells how many SSH secrets belong to it.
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
      held_connections.erase(t.id);
    } else if (snapshot_folders.contains(t.id)) {
      if (auto deleted = store.delete_folder(t.id); !deleted) {
        return std::unexpected(std::move(deleted.error()));
      }
      report.changed = true;
      held_folders.erase(t.id);
    }
  }

  std::vector<SyncNotice> remote_notices;
  if (remote) {
    remote_notices = remote->notices;
    std::sort(remote_notices.begin(), remote_notices.end());
  }
  // A run that finds nothing new leaves the file alone, which spares the cloud drive an upload.
  // Copies that were read force a write, because their content must be in the main file before
  // they are removed.
  if (!remote || payload_differs(merged, *remote) || !copies_read.empty() ||
      remote_notices != merged.notices) {
    const std::string plaintext = write_sync_payload(merged);
    // Checked on the plaintext plus the fixed overhead, before any key is derived or the old file
    // touched.
    if (plaintext.size() + kSyncFileOverhead > kMaxSyncFileBytes) {
      return std::unexpected(AppError::invalid_input(
          "The sync file would be larger than 32 MiB, which no installation can read; it was not "
          "written."));
    }
    // A key already in `cache` is used again, so new_key_params matter just for the first file or
    // after the cache was emptied.
    if (!cache) {
      auto key = new_sync_key(passphrase, new_key_params);
      if (!key) return std::unexpected(std::move(key.error()));
      cache = std::move(*key);
    }
    auto sealed = encrypt_sync_file(*cache, plaintext);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    auto held = hold_sync_file(folder, file);
    if (!held) return std::unexpected(std::move(held.error()));
    if (auto written = write_file_atomic(*held, *sealed); !written) {
      return std::unexpected(std::move(written.error()));
    }
    // Only after the merged file is in place. A removal that fails is ignored; such a copy is
    // simply merged again on the next run.
    for (const auto& copy : copies_read) std::filesystem::remove(copy, ec);
    report.wrote_file = true;
  }

  // Rows with nothing but their id filled in: they tell rebuild_known_map what the store holds,
  // while stamps and hashes come from merged and merged_hash.
  std::vector<Folder> final_folders;
  for (const auto& id : held_folders) final_folders.push_back(Folder{id, {}});
  std::vector<SavedConnection> final_connections(held_connections.size());
  std::size_t at = 0;
  for (const auto& id : held_connections) final_connections[at++].id = id;
  // Saved before state.known is replaced, then put back over the rebuilt map.
  std::map<std::string, KnownRecord> known_before;
  for (const auto& id : edited_meanwhile) {
    if (auto found = state.known.find("c:" + id); found != state.known.end()) known_before.insert(*found);
  }
  state.known = rebuild_known_map(merged, final_folders, final_connections, merged_hash);
  for (auto& [key, record] : known_before) state.known[key] = std::move(record);
  state.tombstones = merged.tombstones;
  // Kept in the state, the deletion would count as known and the next run would pass over it.
  // Without it, that run finds a changed record here and a new tombstone there, and reports
  // edit_undeleted or edit_deleted.
  std::erase_if(state.tombstones, [&](const Tombstone& t) {
    return t.kind == TombstoneKind::connection && edited_meanwhile.contains(t.id);
  });
  state.last_synced_at = now;
  // Saved last, so a run that stops earlier leaves the old base in the store and the next run
  // compares against that.
  if (auto saved = save_sync_state(store, state); !saved) return std::unexpected(std::move(saved.error()));

  // Counts the connections in the merged payload, not those changed by this run.
  report.connections = static_cast<std::uint32_t>(merged.connections.size());
  return report;
}

}  // namespace cv::store
