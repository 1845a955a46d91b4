/*
 * Turns the body of a REST reply into an Envelope or an AppError. read_envelope parses the text,
 * envelope_of picks the four members out of an object or a four-element array, and the success
 * flag and the code then decide the outcome. A body that is no JSON and one of the wrong shape
 * both end in unexpected_answer, which words the HTTP status. A well-formed failure goes to
 * snowflake_error together with the secrets.
 */
#include "engines/snowflake/envelope.hpp"

#include <fmt/format.h>

#include <set>

#include "core/http/client.hpp"
#include "core/redact.hpp"
#include "core/url/percent.hpp"
#include "engines/snowflake/endpoint.hpp"

namespace cv::snowflake {

namespace {

// A null member counts as absent: the service writes "code": null on success.
bool read_text(const json::Value* v, std::optional<std::string>& out) {
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->as_string();
  return true;
}

// Absent or null leaves `out` at the caller's default, so a reply without "success" counts as
// failed. The string "true" is a shape error.
bool read_flag(const json::Value* v, bool& out) {
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_bool()) return false;
  out = v->as_bool();
  return true;
}

std::optional<Envelope> envelope_of(const json::Value& reply) {
  const json::Value* data = nullptr;
  const json::Value* success = nullptr;
  const json::Value* code = nullptr;
  const json::Value* message = nullptr;
  if (reply.is_object()) {
    std::set<std::string_view> seen;
    for (const json::Member& m : reply.as_object()) {
      // With a repeated key it would be unclear which value counts, so {"code":"1","code":"2"} is
      // no envelope.
      if (!seen.insert(m.key).second) return std::nullopt;
    }
    data = reply.find("data");
    success = reply.find("success");
    code = reply.find("code");
    message = reply.find("message");
  } else if (reply.is_array() && reply.as_array().size() == 4) {
    const auto& items = reply.as_array();
    // The array form goes by position: data, success, code, message. [null,true,null] has three
    // items and is refused.
    data = &items[0];
    success = &items[1];
    code = &items[2];
    message = &items[3];
  } else {
    return std::nullopt;
  }
  Envelope e;
  if (!read_flag(success, e.success) || !read_text(code, e.code) || !read_text(message, e.message)) {
    return std::nullopt;
  }
  // A JSON null stays nullopt, so callers have one kind of absence to test.
  if (data != nullptr && !data->is_null()) e.data = *data;
  return e;
}

// The shared table has no 2xx phrases: its callers only ever show failures.
std::string_view status_phrase(long status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    default: break;
  }
  const std::string_view phrase = http::reason_phrase(status);
  return phrase.empty() ? "<unknown status code>" : phrase;
}

}  // namespace

AppError unexpected_answer(long http_status) {
  const std::string_view phrase = status_phrase(http_status);
  const std::string message =
      fmt::format("Unexpected answer from Snowflake (HTTP {} {}).", http_status, phrase);
  if (http_status == 401 || http_status == 403) {
    AppError e = AppError::make(ErrorKind::auth, message);
    e.action = "Check the username and password. The saved password was not changed.";
    return e;
  }
  return AppError::make(ErrorKind::server, message);
}

bool is_running_code(const std::optional<std::string>& code) {
  return code && (*code == "333333" || *code == "333334");
}

Result<Envelope> read_envelope(long http_status, std::string_view body, const ConnConfig& settings,
                               std::span<const std::string> secrets) {
  // Bad bytes are replaced before parsing, so a stray one inside the message does not cost the
  // caller the service's own words.
  auto reply = json::parse(url::utf8_with_replacement(body));
  if (!reply) return std::unexpected(unexpected_answer(http_status));
  auto envelope = envelope_of(*reply);
  if (!envelope) return std::unexpected(unexpected_answer(http_status));
  envelope->http_status = http_status;
  // A running statement arrives with success false, so its code has to be tested before the reply
  // is taken as a failure. The HTTP status plays no part: a 500 with success true is an envelope.
  if (envelope->success || is_running_code(envelope->code)) return std::move(*envelope);
  return std::unexpected(snowflake_error(settings, secrets, envelope->code, envelope->message));
}

}  // namespace cv::snowflake
