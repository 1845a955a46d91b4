// The sync document's JSON form.
#include "store/sync/sync_payload.hpp"

#include <fmt/format.h>

#include "core/json/writer.hpp"

namespace cv::store {
namespace {

// Folder and connection records come only as objects; the generic record
// reader would also take the array form.
json::ReadStatus require_object(const json::Value& v, std::string_view record) {
  // A default status means success, so callers go on to read the members.
  if (v.is_object()) return {};
  return std::unexpected(json::invalid_type(v, fmt::format("struct {}", record)));
}

// Writes the stamp's two members straight into the object that is open, not as an object of their
// own. It must be called between begin_object and end_object, and the readers below look for the
// same flat names.
void write_stamp(json::Writer& w, const Stamp& stamp) {
  w.key("updated_at").value(static_cast<long long>(stamp.updated_at));
  w.key("device").value(stamp.device);
}

}  // namespace

// 64-bit FNV-1a, for telling contents apart and not for security. Empty input answers the starting
// value itself, cbf29ce484222325.
std::string fnv1a_hex(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // The bytes are taken as unsigned: a signed 0xE9 would be extended to 64 bits and change the
  // upper half of the hash too.
  for (unsigned char byte : bytes) {
    hash ^= byte;
    // The product wraps around modulo 2^64, as the algorithm intends. Multiplying before the XOR
    // would give FNV-1, with other results.
    hash *= 0x100000001b3ULL;
  }
  // Padded with zeros, so that small hash values also have 16 digits.
  return fmt::format("{:016x}", hash);
}

// This text is also what payload_content_hash hashes, as are those of connections and tombstones.
// Reordering or renaming members changes the hash of unchanged records.
void write_sync_folder(json::Writer& w, const SyncedFolder& folder) {
  w.begin_object();
  w.key("id").value(folder.id);
  w.key("name").value(folder.name);
  write_stamp(w, folder.stamp);
  w.end_object();
}

void write_sync_connection(json::Writer& w, const SyncedConnection& connection) {
  w.begin_object();
  w.key("id").value(connection.id);
  w.key("name").value(connection.name);
  // A connection outside any folder gets an explicit null, so the member is there in both cases.
  w.key("folder_id");
  if (connection.folder_id) {
    w.value(*connection.folder_id);
  } else {
    w.null();
  }
  write_environment_field(w, connection.environment);
  w.key("favorite").value(connection.favorite);
  // The config is already JSON text and goes in unquoted and unescaped; it must be one complete
  // JSON value or the whole document breaks.
  w.key("config").raw(write_stored_conn_config(connection.config));
  write_stamp(w, connection.stamp);
  w.end_object();
}

void write_tombstone(json::Writer& w, const Tombstone& tombstone) {
  w.begin_object();
  // The enum's number is the index into the name table, so the table must list the names in the
  // order of the enumerators. Reading uses the same table.
  w.key("kind").value(kTombstoneKindNames[static_cast<std::size_t>(tombstone.kind)]);
  w.key("id").value(tombstone.id);
  w.key("deleted_at").value(static_cast<long long>(tombstone.deleted_at));
  w.key("device").value(tombstone.device);
  w.end_object();
}

// Records are written in the order given. Sorting is left to normalize_sync_payload.
void write_sync_folders(json::Writer& w, const std::vector<SyncedFolder>& folders) {
  w.begin_array();
  for (const auto& folder : folders) write_sync_folder(w, folder);
  w.end_array();
}

void write_sync_connections(json::Writer& w, const std::vector<SyncedConnection>& connections) {
  w.begin_array();
  for (const auto& connection : connections) write_sync_connection(w, connection);
  w.end_array();
}

void write_tombstones(json::Writer& w, const std::vector<Tombstone>& tombstones) {
  w.begin_array();
  for (const auto& tombstone : tombstones) write_tombstone(w, tombstone);
  w.end_array();
}

// The first seven members are written even when their lists are empty, because read_json requires
// them.
std::string write_sync_payload(const SyncPayload& payload) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("format").value(payload.format);
  w.key("version").value(payload.version);
  w.key("written_by").value(payload.written_by);
  w.key("written_at").value(static_cast<long long>(payload.written_at));
  w.key("folders");
  write_sync_folders(w, payload.folders);
  w.key("connections");
  write_sync_connections(w, payload.connections);
  w.key("tombstones");
  write_tombstones(w, payload.tombstones);
  // This and the notices are written only when there is something to say, so a payload without
  // them gives a document with just the seven required members.
  if (!payload.written_by_name.empty()) w.key("written_by_name").value(payload.written_by_name);
  if (!payload.notices.empty()) {
    w.key("notices").begin_array();
    for (const auto& n : payload.notices) {
      w.begin_object();
      w.key("to").value(n.to);
      w.key("from").value(n.from);
      w.key("from_name").value(n.from_name);
      w.key("kind").value(kTombstoneKindNames[static_cast<std::size_t>(n.kind)]);
      w.key("id").value(n.id);
      w.key("name").value(n.name);
      w.key("what").value(kNoticeWhatNames[static_cast<std::size_t>(n.what)]);
      w.key("at").value(static_cast<long long>(n.at));
      w.end_object();
    }
    w.end_array();
  }
  w.end_object();
  return out;
}

json::ReadStatus read_json(const json::Value& v, TombstoneKind& out) {
  return json::read_enum(v, kTombstoneKindNames, out);
}

// There is no check for an object here, unlike for folders and connections, so the array form is
// accepted for tombstones.
json::ReadStatus read_json(const json::Value& v, Tombstone& out) {
  Tombstone t;
  json::RecordReader r(v, "Tombstone", 4);
  r.required("kind", t.kind).required("id", t.id).required("deleted_at", t.deleted_at);
  r.required("device", t.device);
  return json::keep(r.finish(), out, std::move(t));
}

json::ReadStatus read_json(const json::Value& v, SyncedFolder& out) {
  // Must come before the record reader, which would take an array as well.
  if (auto st = require_object(v, "SyncedFolder"); !st) return st;
  SyncedFolder f;
  json::RecordReader r(v, "SyncedFolder", 4);
  r.required("id", f.id).required("name", f.name);
  // The flat members go back into the nested stamp, the reverse of write_stamp.
  r.required("updated_at", f.stamp.updated_at).required("device", f.stamp.device);
  return json::keep(r.finish(), out, std::move(f));
}

json::ReadStatus read_json(const json::Value& v, SyncedConnection& out) {
  if (auto st = require_object(v, "SyncedConnection"); !st) return st;
  SyncedConnection c;
  json::RecordReader r(v, "SyncedConnection", 8);
  // The folder is the one member of a connection that is not required.
  r.required("id", c.id).required("name", c.name).optional("folder_id", c.folder_id);
  r.required("environment", c.environment).required("favorite", c.favorite);
  r.required("config", c.config);
  r.required("updated_at", c.stamp.updated_at).required("device", c.stamp.device);
  return json::keep(r.finish(), out, std::move(c));
}

json::ReadStatus read_json(const json::Value& v, SyncNotice& out) {
  if (auto st = require_object(v, "SyncNotice"); !st) return st;
  SyncNotice n;
  json::RecordReader r(v, "SyncNotice", 8);
  // A notice without the sender's name is still accepted; notice_sentence then speaks of another
  // installation.
  r.required("to", n.to).required("from", n.from).defaulted("from_name", n.from_name);
  r.required("kind", n.kind).required("id", n.id).required("name", n.name);
  r.required("what", n.what).required("at", n.at);
  return json::keep(r.finish(), out, std::move(n));
}

json::ReadStatus read_json(const json::Value& v, NoticeWhat& out) {
  return json::read_enum(v, kNoticeWhatNames, out);
}

// Reads the seven required members first, then the two later additions. Format and version are
// read but not compared with anything: a document with version 2 and these members parses, and
// judging it is left to the caller.
json::ReadStatus read_json(const json::Value& v, SyncPayload& out) {
  SyncPayload p;
  json::RecordReader r(v, "SyncPayload", 7);
  r.required("format", p.format).required("version", p.version);
  r.required("written_by", p.written_by).required("written_at", p.written_at);
  r.required("folders", p.folders).required("connections", p.connections);
  r.required("tombstones", p.tombstones);
  if (auto st = r.finish(); !st) return st;
  // The two members of newer writers; the array form never has them.
  if (v.is_object()) {
    // Members with other names leave the status at success and are passed over. The first of the
    // two that cannot be read ends the reading with its error.
    for (const auto& member : v.as_object()) {
      json::ReadStatus st;
      if (member.key == "written_by_name") {
        st = read_json(member.value, p.written_by_name);
      } else if (member.key == "notices") {
        st = read_json(member.value, p.notices);
      }
      if (!st) return st;
    }
  }
  // The result is assigned only when everything has been read, so on failure out keeps its former
  // value.
  out = std::move(p);
  return {};
}

// The sentence is told from the side of the installation that receives the notice: "here" is the
// reader's, and from_name is the other one. A folder "Work" with edit_deleted and no from_name
// gives: The folder “Work” was deleted on another installation: the deletion won and the edit made
// here was dropped.
std::string notice_sentence(const SyncNotice& n) {
  // Only folders are named as such; a connection appears as its quoted name alone. The escapes are
  // curly quotation marks.
  const std::string subject = n.kind == TombstoneKind::folder
                                  ? fmt::format("The folder \u201c{}\u201d", n.name)
                                  : fmt::format("\u201c{}\u201d", n.name);
  const std::string other = n.from_name.empty()
                                ? std::string("another installation")
                                : fmt::format("the installation \u201c{}\u201d", n.from_name);
  switch (n.what) {
    case NoticeWhat::edit_replaced:
      return fmt::format("{} was edited on {} too: the edit made here was replaced by the newer one made there.",
                         subject, other);
    case NoticeWhat::edit_won:
      return fmt::format("{} was edited on {} too: that edit was replaced by the newer one made here.",
                         subject, other);
    case NoticeWhat::edit_deleted:
      return fmt::format("{} was deleted on {}: the deletion won and the edit made here was dropped.",
                         subject, other);
    case NoticeWhat::delete_won:
      return fmt::format("{} was edited on {}, but the deletion made here won: that edit was dropped.",
                         subject, other);
    case NoticeWhat::delete_undone:
      return fmt::format("{} was deleted here, but edited later on {}: it was kept with that edit.",
                         subject, other);
    case NoticeWhat::edit_undeleted:
      return fmt::format("{} was deleted on {}, but edited later here: it was kept with the edit made here.",
                         subject, other);
  }
  // Reached only if the value matches none of the cases; the subject alone is then the answer.
  return subject;
}

// Malformed JSON and a missing or wrongly typed member end in the same invalid_input error, with
// the parser's own message after the prefix.
Result<SyncPayload> read_sync_payload(std::string_view text) {
  auto parsed = json::from_text<SyncPayload>(text);
  if (!parsed) {
    return std::unexpected(AppError::invalid_input(
        fmt::format("The sync file content is invalid: {}", parsed.error().message)));
  }
  return parsed;
}

}  // namespace cv::store
