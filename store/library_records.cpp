// The JSON forms of the history, script and snippet records.
#include "store/library_records.hpp"

#include <utility>

#include "core/json/writer.hpp"

namespace cv::store {
namespace {

// Keeps the record only when every field read.
}  // namespace

// Fields land in a local draft and reach out only through keep, so a failed read can't leave a
// half-filled record behind. No field is marked required, unlike in the two readers below. The 7
// equals the number of fields chained here, and the other readers match in the same way, so change
// both together.
json::ReadStatus read_json(const json::Value& v, ScriptDraft& out) {
  ScriptDraft draft;
  json::RecordReader r(v, "ScriptDraft", 7);
  r.optional("id", draft.id)
      .defaulted("name", draft.name)
      .defaulted("sql", draft.sql)
      .optional("connection_id", draft.connection_id)
      .optional("folder", draft.folder)
      .defaulted("tags", draft.tags)
      .defaulted("pinned", draft.pinned);
  return keep(r.finish(), out, std::move(draft));
}

// Only id may be absent without failing the read.
json::ReadStatus read_json(const json::Value& v, SnippetDraft& out) {
  SnippetDraft draft;
  json::RecordReader r(v, "SnippetDraft", 4);
  r.optional("id", draft.id)
      .required("name", draft.name)
      .required("prefix", draft.prefix)
      .required("body", draft.body);
  return keep(r.finish(), out, std::move(draft));
}

// The filters are optional, but limit has to be given; its range is not checked here.
json::ReadStatus read_json(const json::Value& v, HistoryQuery& out) {
  HistoryQuery query;
  json::RecordReader r(v, "HistoryQuery", 7);
  r.optional("search", query.search)
      .optional("connection_id", query.connection_id)
      .optional("status", query.status)
      .optional("from_ms", query.from_ms)
      .optional("to_ms", query.to_ms)
      .optional("before_id", query.before_id)
      .required("limit", query.limit);
  return keep(r.finish(), out, std::move(query));
}

// Every key is written unconditionally, in this order, whatever the entry's status.
void write_json(json::Writer& w, const HistoryEntry& v) {
  w.begin_object();
  w.field("id", v.id);
  w.field("connection_id", v.connection_id);
  w.field("connection_name", v.connection_name);
  w.field("database", v.database);
  w.field("sql", v.sql);
  w.field("executed_at", v.executed_at);
  w.field("duration_ms", v.duration_ms);
  w.field("status", v.status);
  w.field("rows", v.rows);
  w.field("error", v.error);
  w.end_object();
}

// total is taken from the page as given, not counted from entries.
void write_json(json::Writer& w, const HistoryPage& v) {
  w.begin_object();
  w.field("entries", v.entries);
  w.field("total", v.total);
  w.end_object();
}

}  // namespace cv::store
