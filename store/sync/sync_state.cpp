// The local sync state record and the stamping of local records.
#include "store/sync/sync_state.hpp"

#include <set>

#include "core/json/read.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/records/connection.hpp"
#include "store/local_store.hpp"
#include "store/record_ids.hpp"

namespace cv::store {
namespace {

// The prefixes keep folder and connection ids apart within the one known map: a folder and a
// connection that share the id "x" are held as "f:x" and "c:x". They are part of the stored state.
// With another prefix the kept keys would match nothing, and stamp_local_records would take every
// row for a new one.
constexpr std::string_view kFolderPrefix = "f:";
constexpr std::string_view kConnectionPrefix = "c:";

// Both members are required. The stamp may also come as an array, [5,"d"], which is read by
// position, so the order of the two calls is part of the format.
json::ReadStatus read_stamp(const json::Value& v, Stamp& out) {
  Stamp s;
  json::RecordReader r(v, "Stamp", 2);
  r.required("updated_at", s.updated_at).required("device", s.device);
  return json::keep(r.finish(), out, std::move(s));
}

// Fills a map of its own and moves it to `out` only after every entry has read, so one bad entry
// refuses the whole map and leaves `out` as it was. A repeated key keeps its last entry.
json::ReadStatus read_known(const json::Value& v, std::map<std::string, KnownRecord>& out) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "a map"));
  std::map<std::string, KnownRecord> known;
  for (const auto& member : v.as_object()) {
    const auto& entry = member.value;
    // The order of the tests matters: an entry is indexed only once it is known to be an array of
    // two.
    if (!entry.is_array() || entry.as_array().size() != 2 || !entry.as_array()[0].is_string()) {
      return std::unexpected(json::invalid_type(entry, "a tuple of size 2"));
    }
    KnownRecord record;
    record.hash = entry.as_array()[0].as_string();
    if (auto st = read_stamp(entry.as_array()[1], record.stamp); !st) return st;
    known[member.key] = std::move(record);
  }
  out = std::move(known);
  return {};
}

// A type of its own gives the known map its own read_json overload, which leads the record reader
// to read_known. It only points at the map, which must outlive the read.
struct KnownField {
  std::map<std::string, KnownRecord>* target;
};

json::ReadStatus read_json(const json::Value& v, KnownField& field) { return read_known(v, *field.target); }

std::string key_of(std::string_view prefix, std::string_view id) {
  std::string key(prefix);
  key.append(id);
  return key;
}

}  // namespace

// The name is all that counts as a folder's content, so a rename is the one edit that gives it a
// new stamp.
std::string folder_content_hash(std::string_view name) { return fnv1a_hex(name); }

// Hashes a JSON array, whose quoting keeps neighbouring fields apart: name "ab" with folder "c"
// differs from "a" with "bc". The stamp stays out because the hash decides the stamp. Adding,
// dropping or reordering a field changes the hashes, and connections already known would then
// count as edited.
std::string connection_content_hash(const SyncedConnection& c) {
  std::string text;
  json::Writer w(text);
  w.begin_array();
  w.value(c.name);
  if (c.folder_id) {
    w.value(*c.folder_id);
  } else {
    w.null();
  }
  w.value(environment_name(c.environment));
  w.value(c.favorite);
  // The config arrives as written text, so it goes in raw and not as a quoted string.
  w.raw(write_stored_conn_config(c.config));
  w.end_array();
  return fnv1a_hex(text);
}

// The known map is ordered by key, so equal states give equal text whatever order the entries were
// added in.
std::string write_sync_state(const SyncState& state) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("device_id").value(state.device_id);
  w.key("known").begin_object();
  for (const auto& [key, record] : state.known) {
    w.key(key).begin_array().value(record.hash);
    w.begin_object();
    w.key("updated_at").value(static_cast<long long>(record.stamp.updated_at));
    w.key("device").value(record.stamp.device);
    w.end_object().end_array();
  }
  w.end_object();
  w.key("tombstones");
  write_tombstones(w, state.tombstones);
  w.key("last_synced_at");
  if (state.last_synced_at) {
    w.value(static_cast<long long>(*state.last_synced_at));
  } else {
    w.null();
  }
  w.end_object();
  return out;
}

// Reads into a local state, so `out` is untouched when the answer is false.
bool read_sync_state(const json::Value& value, SyncState& out) {
  SyncState state;
  KnownField known{&state.known};
  json::RecordReader r(value, "SyncState", 4);
  // The calls follow the order in which write_sync_state writes. The array form is read by that
  // order too: ["d",{},[],null] gives device id, known map, tombstones and last sync.
  r.defaulted("device_id", state.device_id);
  // A known member that is present must be a map; missing keeps it empty.
  r.defaulted("known", known);
  r.defaulted("tombstones", state.tombstones);
  r.optional("last_synced_at", state.last_synced_at);
  if (!r.finish()) return false;
  out = std::move(state);
  return true;
}

Result<LoadedSyncState> load_sync_state(LocalStore& store) {
  auto stored = store.kv_get(kSyncStateKey);
  if (!stored) return std::unexpected(std::move(stored.error()));
  LoadedSyncState loaded;
  // A missing entry and one that does not read both end as the default state, whose empty device
  // id leads into the branch below. A record that reads but has an empty id keeps its known map
  // and tombstones and only gains an id.
  if (*stored && !read_sync_state(**stored, loaded.state)) loaded.state = SyncState{};
  if (loaded.state.device_id.empty()) {
    loaded.state.device_id = new_record_id();
    loaded.new_device = true;
    // The id must be stored before anyone stamps with it. Otherwise the next load would make
    // another, and this installation's own stamps would look like those of a different device.
    if (auto saved = save_sync_state(store, loaded.state); !saved) {
      return std::unexpected(std::move(saved.error()));
    }
  }
  return loaded;
}

Result<void> save_sync_state(LocalStore& store, const SyncState& state) {
  return store.kv_set_text(kSyncStateKey, write_sync_state(state));
}

// The values are given by position and must follow the member order of SyncedConnection.
SyncedConnection synced_connection_of(const SavedConnection& row, Stamp stamp) {
  return SyncedConnection{row.id,    row.name,   row.folder_id,   row.environment,
                          row.favorite, row.config, std::move(stamp)};
}

// `state` is only read here. Until its known map is replaced by the result of rebuild_known_map,
// an edited row counts as edited at each call and gets that call's `now`.
StampedRecords stamp_local_records(const SyncState& state, const std::vector<Folder>& folders,
                                   const std::vector<SavedConnection>& connections,
                                   std::int64_t now, std::vector<Tombstone>& tombstones) {
  const Stamp fresh{now, state.device_id};
  const auto add_deletions = [&](std::string_view prefix, TombstoneKind kind,
                                 const std::set<std::string, std::less<>>& present) {
    for (const auto& [key, record] : state.known) {
      if (!key.starts_with(prefix)) continue;
      const std::string id = key.substr(prefix.size());
      if (present.contains(id)) continue;
      bool buried = false;
      // Kind and id must both match, so a buried folder "x" does not hide the deletion of a
      // connection "x". A tombstone already there keeps its earlier time and device.
      for (const auto& t : tombstones) buried = buried || (t.kind == kind && t.id == id);
      if (!buried) tombstones.push_back(Tombstone{kind, id, now, state.device_id});
    }
  };
  // A key that is not known is a new row and a differing hash is an edited one; both get the fresh
  // stamp. A folder known as "Old name" with time 10 and now called "New name" gets 500 when `now`
  // is 500.
  const auto stamp_for = [&](const std::string& key, const std::string& hash) {
    auto found = state.known.find(key);
    if (found != state.known.end() && found->second.hash == hash) return found->second.stamp;
    return fresh;
  };

  StampedRecords out;
  std::set<std::string, std::less<>> folder_ids;
  for (const auto& f : folders) folder_ids.insert(f.id);
  add_deletions(kFolderPrefix, TombstoneKind::folder, folder_ids);
  for (const auto& f : folders) {
    out.folders.push_back(
        SyncedFolder{f.id, f.name, stamp_for(key_of(kFolderPrefix, f.id), folder_content_hash(f.name))});
  }
  std::set<std::string, std::less<>> connection_ids;
  for (const auto& c : connections) connection_ids.insert(c.id);
  add_deletions(kConnectionPrefix, TombstoneKind::connection, connection_ids);
  for (const auto& c : connections) {
    // The fresh stamp only fills the place: the hash does not cover it, and the real one is set
    // once the hash is known.
    SyncedConnection record = synced_connection_of(c, fresh);
    std::string hash = connection_content_hash(record);
    record.stamp = stamp_for(key_of(kConnectionPrefix, c.id), hash);
    out.connection_hashes.emplace(c.id, std::move(hash));
    out.connections.push_back(std::move(record));
  }
  return out;
}

// Keeps only records that are both in the merge and in the store. A merged record without a local
// row must stay out, or the next stamp_local_records would find its key without a row and bury it
// as deleted here. A local row missing from the merge gets no entry and is stamped as new next
// time.
std::map<std::string, KnownRecord> rebuild_known_map(
    const SyncPayload& merged, const std::vector<Folder>& folders,
    const std::vector<SavedConnection>& connections,
    const std::function<std::string(const SyncedConnection&)>& hash_of) {
  std::set<std::string, std::less<>> current;
  for (const auto& f : folders) current.insert(key_of(kFolderPrefix, f.id));
  for (const auto& c : connections) current.insert(key_of(kConnectionPrefix, c.id));
  std::map<std::string, KnownRecord> known;
  for (const auto& f : merged.folders) {
    auto key = key_of(kFolderPrefix, f.id);
    if (current.contains(key)) known[key] = KnownRecord{folder_content_hash(f.name), f.stamp};
  }
  for (const auto& c : merged.connections) {
    auto key = key_of(kConnectionPrefix, c.id);
    if (current.contains(key)) {
      // The hash is that of the merged content, so a row that differs from it counts as edited in
      // the next run.
      known[key] = KnownRecord{hash_of ? hash_of(c) : connection_content_hash(c), c.stamp};
    }
  }
  return known;
}

}  // namespace cv::store
