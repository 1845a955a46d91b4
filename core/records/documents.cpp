// Writer and reader of document edits.
#include "core/records/documents.hpp"

#include <utility>

#include "core/json/writer.hpp"

namespace cv {

void write_json(json::Writer& w, const DocumentChange& v) {
  w.begin_object();
  // The variant's index picks the tag, so Insert, Replace and Delete must keep the order of
  // kDocumentChangeOps: a Delete has index 2 and writes "delete".
  w.field("op", kDocumentChangeOps[v.change.index()]);
  if (const auto* insert = std::get_if<DocumentChange::Insert>(&v.change)) {
    w.field("text", insert->text);
  } else if (const auto* replace = std::get_if<DocumentChange::Replace>(&v.change)) {
    w.field("key", replace->key);
    w.field("text", replace->text);
  } else if (const auto* remove = std::get_if<DocumentChange::Delete>(&v.change)) {
    w.field("key", remove->key);
    w.field("label", remove->label);
  }
  w.end_object();
}

json::ReadStatus read_json(const json::Value& v, DocumentChange& out) {
  json::TaggedReader tagged(v, "DocumentChange", "op", kDocumentChangeOps);
  auto variant = tagged.variant();
  if (!variant) return std::unexpected(std::move(variant.error()));
  DocumentChange change;
  json::ReadStatus st;
  switch (*variant) {
    case 0: {
      DocumentChange::Insert insert;
      // The count covers the variant's own keys without the tag: the array form ["insert","t"] has
      // one element after "insert".
      json::RecordReader r = tagged.fields("Insert", 1);
      r.required("text", insert.text);
      st = r.finish();
      change.change = std::move(insert);
      break;
    }
    case 1: {
      DocumentChange::Replace replace;
      json::RecordReader r = tagged.fields("Replace", 2);
      // The call order is also the element order of the array form, so ["replace","k","t"] gives
      // key "k" and text "t".
      r.required("key", replace.key).required("text", replace.text);
      st = r.finish();
      change.change = std::move(replace);
      break;
    }
    // Index 2, "delete", lands here; a fourth op in the table would too unless it gets its own
    // case.
    default: {
      DocumentChange::Delete remove;
      json::RecordReader r = tagged.fields("Delete", 2);
      r.required("key", remove.key).required("label", remove.label);
      st = r.finish();
      change.change = std::move(remove);
      break;
    }
  }
  // A failed read ends here, before `out` is touched; the half-filled `change` is dropped.
  if (!st) return st;
  out = std::move(change);
  return {};
}

std::expected<DocumentChange, std::string> read_document_change(const json::Value& v) {
  return json::from_value<DocumentChange>(v);
}

}  // namespace cv
