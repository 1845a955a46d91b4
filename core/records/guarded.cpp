// Writers and readers of the confirmation records and guarded replies.
#include "core/records/guarded.hpp"

namespace cv {

void write_json(json::Writer& w, const Confirmation& v) {
  w.begin_object().field("acknowledged", v.acknowledged).field("typed_name", v.typed_name);
  w.end_object();
}

// Fills a local Confirmation and moves it into `out` after finish() reports success, so a refused
// input leaves the caller's object as it was.
json::ReadStatus read_json(const json::Value& v, Confirmation& out) {
  Confirmation answer;
  // The 2 is the element count of the array form: `[true]` is refused with "invalid length 1,
  // expected struct Confirmation with 2 elements", although typed_name may be absent in the object
  // form.
  json::RecordReader r(v, "Confirmation", 2);
  r.required("acknowledged", answer.acknowledged).optional("typed_name", answer.typed_name);
  auto st = r.finish();
  if (!st) return st;
  out = std::move(answer);
  return {};
}

// Keys go out in call order, and the tests compare the whole text, so moving a line here changes
// the expected JSON.
void write_json(json::Writer& w, const ConfirmRequest& v) {
  w.begin_object();
  w.field("title", v.title);
  w.field("reasons", v.reasons);
  w.field("require_typed_name", v.require_typed_name);
  w.field("destructive", v.destructive);
  w.field("connection_name", v.connection_name);
  // The helper supplies both the key and the name of the environment, for example
  // `"environment":"Production"`.
  write_environment_field(w, v.environment);
  w.end_object();
}

void write_confirm_request_field(json::Writer& w, const ConfirmRequest& v) {
  w.field("request", v);
}

void write_json(json::Writer& w, const ApplyResult& v) {
  w.begin_object();
  w.field("inserted", v.inserted);
  w.field("updated", v.updated);
  w.field("deleted", v.deleted);
  w.field("duration_ms", v.duration_ms);
  w.end_object();
}

std::string write_apply_outcome_json(const Guarded<ApplyResult>& v) { return json::to_json(v); }

void write_json(json::Writer& w, const SessionOption& v) {
  w.begin_object();
  w.field("name", v.name);
  w.field("label", v.label);
  w.field("value", v.value);
  w.field("choices", v.choices);
  w.end_object();
}

// The brackets are written outside the loop, so an empty span still gives `[]`.
std::string write_session_options_json(std::span<const SessionOption> options) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& option : options) write_json(w, option);
  w.end_array();
  return out;
}

std::string write_string_list_json(std::span<const std::string> items) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  // value() does the quoting and escaping: `app"db` comes out as `"app\"db"`.
  for (const auto& item : items) w.value(item);
  w.end_array();
  return out;
}

}  // namespace cv
