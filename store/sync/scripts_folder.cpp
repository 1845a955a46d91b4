// The scripts-folder report and index forms.
#include "store/sync/scripts_folder.hpp"

#include "core/json/writer.hpp"

namespace cv::store {

// The lists hold different things: conflicts the names of the saved copies, changed_ids script
// ids, and skipped lines of the form "what: reason".
void write_json(json::Writer& w, const ScriptsFolderReport& r) {
  w.begin_object();
  w.field("folder", r.folder);
  w.field("files", r.files);
  w.field("imported", r.imported);
  w.field("updated", r.updated);
  w.field("removed", r.removed);
  w.field("written", r.written);
  w.field("deleted_files", r.deleted_files);
  w.field("conflicts", r.conflicts);
  w.field("skipped", r.skipped);
  w.field("changed_ids", r.changed_ids);
  w.field("at", r.at);
  w.end_object();
}

// All five members are asked for as required; len and mtime matter as much as the hashes, since a
// pass uses them to decide whether to read a file again.
json::ReadStatus read_json(const json::Value& v, ScriptsFolderEntry& out) {
  ScriptsFolderEntry e;
  json::RecordReader r(v, "Entry", 5);
  r.required("path", e.path).required("file", e.file).required("script", e.script);
  r.required("len", e.len).required("mtime", e.mtime);
  return json::keep(r.finish(), out, std::move(e));
}

// All or nothing: the first bad entry ends the read and `out` keeps what it had, because the
// entries are gathered in a local map and moved over at the end.
json::ReadStatus read_scripts_folder_index(const json::Value& v,
                                           std::map<std::string, ScriptsFolderEntry>& out) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "a map"));
  std::map<std::string, ScriptsFolderEntry> entries;
  for (const auto& member : v.as_object()) {
    ScriptsFolderEntry entry;
    if (auto st = read_json(member.value, entry); !st) return st;
    // If an id occurs twice, the later entry replaces the earlier one.
    entries[member.key] = std::move(entry);
  }
  out = std::move(entries);
  return {};
}

}  // namespace cv::store
