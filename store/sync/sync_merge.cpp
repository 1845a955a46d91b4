// Last-writer-wins merge of sync payloads.
#include "store/sync/sync_merge.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "core/json/writer.hpp"

namespace cv::store {
namespace {

// (time, device) pairs: time as signed integers, then device as bytes.
bool greater(std::int64_t at_a, std::string_view device_a, std::int64_t at_b,
             std::string_view device_b) {
  // Stamps are compared and never subtracted, so extreme values cannot overflow.
  if (at_a != at_b) return at_a > at_b;
  // Strictly greater: equal pairs answer false, on which both the tie rule and the burial rule
  // below rely. A prefix is smaller, so "ab" beats "a" at the same time.
  return device_a > device_b;
}

// Replaces a kept record only by one with a strictly greater stamp, so on a tie the record of the
// earlier payload stays. The record is taken whole; fields of two versions are never mixed.
template <class Record>
void keep_newest(std::map<std::string, Record>& kept, const Record& record) {
  auto [it, inserted] = kept.try_emplace(record.id, record);
  if (!inserted && greater(record.stamp.updated_at, record.stamp.device, it->second.stamp.updated_at,
                           it->second.stamp.device)) {
    it->second = record;
  }
}

}  // namespace

void normalize_sync_payload(SyncPayload& payload) {
  std::stable_sort(payload.folders.begin(), payload.folders.end(),
                   [](const auto& a, const auto& b) { return a.id < b.id; });
  std::stable_sort(payload.connections.begin(), payload.connections.end(),
                   [](const auto& a, const auto& b) { return a.id < b.id; });
  std::stable_sort(payload.tombstones.begin(), payload.tombstones.end(),
                   [](const auto& a, const auto& b) {
                     return std::tie(a.kind, a.id) < std::tie(b.kind, b.id);
                   });
}

// All payloads are gathered before anything is removed, so a deletion in the last one also reaches
// a record from the first. The steps after that depend on their order: folders are buried before
// connections are checked for a missing folder, and tombstones are thinned out last, when the
// survivors are known.
SyncPayload merge_sync_payloads(const std::vector<SyncPayload>& payloads,
                                std::string_view device_id, std::int64_t now) {
  std::map<std::pair<TombstoneKind, std::string>, Tombstone> tombstones;
  std::map<std::string, SyncedFolder> folders;
  std::map<std::string, SyncedConnection> connections;
  for (const auto& payload : payloads) {
    for (const auto& t : payload.tombstones) {
      // A tombstone exactly as old as the retention time still counts; one millisecond more and it
      // can no longer bury anything.
      if (t.deleted_at < now - kTombstoneRetentionMs) continue;
      auto [it, inserted] = tombstones.try_emplace({t.kind, t.id}, t);
      if (!inserted && greater(t.deleted_at, t.device, it->second.deleted_at, it->second.device)) {
        it->second = t;
      }
    }
    for (const auto& f : payload.folders) keep_newest(folders, f);
    for (const auto& c : payload.connections) keep_newest(connections, c);
  }
  // A deletion wins over every version that is not newer than it.
  const auto buried = [&](TombstoneKind kind, const std::string& id, const Stamp& stamp) {
    auto found = tombstones.find({kind, id});
    // Not greater includes equal: a record with the same time and device as its deletion is
    // removed.
    return found != tombstones.end() &&
           !greater(stamp.updated_at, stamp.device, found->second.deleted_at, found->second.device);
  };
  std::erase_if(folders, [&](const auto& entry) {
    return buried(TombstoneKind::folder, entry.first, entry.second.stamp);
  });
  std::erase_if(connections, [&](const auto& entry) {
    return buried(TombstoneKind::connection, entry.first, entry.second.stamp);
  });
  for (auto& [id, connection] : connections) {
    // Leaving the folder is a change made here, stamped as one: kept under
    // its old stamp it would tie with the version still in the folder, and
    // each side would keep its own for ever.
    if (connection.folder_id && !folders.contains(*connection.folder_id)) {
      connection.folder_id.reset();
      // This comes after the burial, so the new stamp cannot save a connection from its own
      // tombstone.
      connection.stamp = Stamp{now, std::string(device_id)};
    }
  }
  // A tombstone whose record survived has lost and is dropped. The others stay even without a
  // record, to bury old copies that arrive in a later merge.
  std::erase_if(tombstones, [&](const auto& entry) {
    const auto& [kind, id] = entry.first;
    return kind == TombstoneKind::folder ? folders.contains(id) : connections.contains(id);
  });

  SyncPayload merged;
  merged.written_by = std::string(device_id);
  merged.written_at = now;
  for (auto& [id, f] : folders) merged.folders.push_back(std::move(f));
  for (auto& [id, c] : connections) merged.connections.push_back(std::move(c));
  for (auto& [key, t] : tombstones) merged.tombstones.push_back(std::move(t));
  normalize_sync_payload(merged);
  return merged;
}

// Writer, time and notices are left out. The order of the records does change the hash, so
// payloads must be normalized before their hashes are compared.
std::string payload_content_hash(const SyncPayload& payload) {
  std::string text;
  json::Writer w(text);
  w.begin_array();
  write_sync_folders(w, payload.folders);
  write_sync_connections(w, payload.connections);
  write_tombstones(w, payload.tombstones);
  w.end_array();
  return fnv1a_hex(text);
}

// Only the file's copy is sorted here; merged must already be in normalized order, as
// merge_sync_payloads returns it.
bool payload_differs(const SyncPayload& merged, const SyncPayload& file) {
  SyncPayload copy = file;
  normalize_sync_payload(copy);
  // Equal records write equal text; only a difference needs the hashes.
  if (merged.folders == copy.folders && merged.connections == copy.connections &&
      merged.tombstones == copy.tombstones) {
    return false;
  }
  return payload_content_hash(merged) != payload_content_hash(copy);
}

}  // namespace cv::store
