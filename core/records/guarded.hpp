// The confirmation protocol's records (the user's answer and the question a
// guarded command asks), the reply envelope of guarded commands, and the
// small reply writers that many commands share.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/engine/records.hpp"
#include "core/json/read.hpp"
#include "core/json/writer.hpp"
#include "core/records/connection.hpp"

namespace cv {

// The user's answer to a confirmation request.
struct Confirmation {
  bool acknowledged = false;
  std::optional<std::string> typed_name;  // what the user typed into the name box

  bool operator==(const Confirmation&) const = default;
};

// The question a guarded command sends when it needs the user's consent.
struct ConfirmRequest {
  std::string title;
  std::vector<std::string> reasons;  // one line per reason, in the guard's order
  // The exact text to type (the connection's name); none when no typing is needed.
  std::optional<std::string> require_typed_name;
  bool destructive = false;
  std::string connection_name;
  Environment environment = Environment::local;

  bool operator==(const ConfirmRequest&) const = default;
};

// What a batch of grid edits or a compare synchronisation changed.
struct ApplyResult {
  std::uint32_t inserted = 0;
  std::uint32_t updated = 0;
  std::uint32_t deleted = 0;
  std::uint64_t duration_ms = 0;

  bool operator==(const ApplyResult&) const = default;
};

// The reply of a guarded command: the question, when nothing was done, or
// the command's own result.
template <class T>
struct Guarded {
  std::variant<ConfirmRequest, T> outcome;

  static Guarded needs_confirmation(ConfirmRequest request) { return {std::move(request)}; }
  static Guarded done(T value) { return {std::move(value)}; }
};

// {"acknowledged","typed_name"}: acknowledged required, typed_name a string
// or null; the array form takes both.
void write_json(json::Writer& w, const Confirmation& v);
[[nodiscard]] json::ReadStatus read_json(const json::Value& v, Confirmation& out);

// {"title","reasons","require_typed_name","destructive","connection_name",
// "environment"}, all six always, require_typed_name null when not needed.
void write_json(json::Writer& w, const ConfirmRequest& v);
// The key "request" with the request.
void write_confirm_request_field(json::Writer& w, const ConfirmRequest& v);

// {"inserted","updated","deleted","duration_ms"}.
void write_json(json::Writer& w, const ApplyResult& v);

// {"status":"needs_confirmation","request":{...}} or
// {"status":"done","value":<the result>}; exactly two keys, status first.
template <class T>
void write_json(json::Writer& w, const Guarded<T>& v) {
  w.begin_object();
  if (const auto* request = std::get_if<ConfirmRequest>(&v.outcome)) {
    w.field("status", "needs_confirmation");
    write_confirm_request_field(w, *request);
  } else {
    w.field("status", "done");
    w.field("value", std::get<T>(v.outcome));
  }
  w.end_object();
}

// The reply of apply_changes and data_compare_apply.
std::string write_apply_outcome_json(const Guarded<ApplyResult>& v);

// {"name","label","value","choices"}.
void write_json(json::Writer& w, const SessionOption& v);
// The reply of session_options and set_session_option.
std::string write_session_options_json(std::span<const SessionOption> options);

// A JSON array of strings in the order given ("[]" when empty).
std::string write_string_list_json(std::span<const std::string> items);

}  // namespace cv
