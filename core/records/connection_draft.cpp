// Writers and readers of connection drafts, secret changes and the import
// and connection-source replies.
#include "core/records/connection_draft.hpp"

#include "core/json/writer.hpp"

namespace cv {
void write_json(json::Writer& w, const PasswordChange& v) {
  w.begin_object();
  // The index of the active alternative picks the name: a Set has index 1 and is written as "set".
  // Reordering either the variant or the name table would silently change the meaning of the
  // written text.
  w.field("action", kPasswordChangeActions[v.change.index()]);
  // get_if gives null for Keep and Clear, so "value" appears only beside "set".
  if (const auto* set = std::get_if<PasswordChange::Set>(&v.change)) w.field("value", set->value);
  w.end_object();
}

json::ReadStatus read_json(const json::Value& v, PasswordChange& out) {
  json::TaggedReader t(v, "PasswordChange", "action", kPasswordChangeActions);
  auto variant = t.variant();
  // A missing or unknown action ends the reading here, before any other member is looked at.
  if (!variant) return std::unexpected(std::move(variant.error()));
  // The number is the position of the action in kPasswordChangeActions. Position 2 falls to the
  // default branch, so a fourth action needs its own case or it would be read as Clear.
  switch (*variant) {
    case 0:
      return keep(t.fields("Keep", 0).finish(), out, PasswordChange{PasswordChange::Keep{}});
    case 1: {
      PasswordChange::Set set;
      json::RecordReader r = t.fields("Set", 1);
      r.required("value", set.value);
      return keep(r.finish(), out, PasswordChange{std::move(set)});
    }
    default:
      return keep(t.fields("Clear", 0).finish(), out, PasswordChange{PasswordChange::Clear{}});
  }
}

void write_json(json::Writer& w, const ConnectionDraft& v) {
  w.begin_object();
  w.field("id", v.id);
  w.field("name", v.name);
  w.field("folder_id", v.folder_id);
  write_environment_field(w, v.environment);
  w.field("favorite", v.favorite);
  write_conn_config_field(w, v.config);
  w.field("password", v.password);
  w.field("ssh_secrets", v.ssh_secrets);
  w.end_object();
}

json::ReadStatus read_json(const json::Value& v, ConnectionDraft& out) {
  // Fields are gathered in a local draft, and `out` is reached only through keep, together with
  // the status of finish().
  ConnectionDraft draft;
  // 8 is the number of fields chained below and appears in the length message of the array form,
  // so both change together.
  json::RecordReader r(v, "ConnectionDraft", 8);
  // The order of the chain is also the element order of the array form, and it decides which
  // missing key is reported: {} names "name", since "id" is optional.
  r.optional("id", draft.id)
      .required("name", draft.name)
      .optional("folder_id", draft.folder_id)
      .required("environment", draft.environment)
      .required("favorite", draft.favorite)
      .required("config", draft.config)
      .required("password", draft.password)
      .defaulted("ssh_secrets", draft.ssh_secrets);
  return keep(r.finish(), out, std::move(draft));
}

void write_json(json::Writer& w, const ImportSummary& v) {
  w.begin_object();
  w.field("imported", v.imported);
  w.field("with_password", v.with_password);
  w.field("skipped", v.skipped);
  w.end_object();
}

std::string write_import_summary_json(const ImportSummary& v) { return json::to_json(v); }

void write_json(json::Writer& w, const DetectedSource& v) {
  w.begin_object();
  write_source_app_field(w, v.app);
  w.field("path", v.path);
  w.field("label", v.label);
  w.end_object();
}

void write_json(json::Writer& w, const FoundConnection& v) {
  w.begin_object();
  w.field("connection", v.connection);
  w.field("problem", v.problem);
  w.field("duplicate_of", v.duplicate_of);
  w.field("missing", v.missing);
  w.end_object();
}

void write_json(json::Writer& w, const ConnectionSourceRead& v) {
  w.begin_object();
  write_source_app_field(w, v.app);
  w.field("connections", v.connections);
  w.field("skipped", v.skipped);
  w.field("notes", v.notes);
  w.end_object();
}

void write_source_app_field(json::Writer& w, ConnectionSourceApp app) { w.field("app", app); }

void write_connection_import_list_pretty(json::Writer& w,
                                         std::span<const ConnectionImport> connections) {
  // The brackets are written even without connections, which gives "[]".
  w.begin_array();
  for (const auto& connection : connections) write_json(w, connection);
  w.end_array();
}

std::string write_saved_connection_json(const SavedConnection& v) { return json::to_json(v); }

}  // namespace cv
