/*
 * Turns failed exchanges with a cluster into errors that say what happened and what to do next,
 * and prepares the path, authorization and method of requests. A reply that arrived is read by
 * EsReply::parse and explained by map_error_reply; a request that got no complete reply goes to
 * map_transport_error. Both mask the connection's secret in the words they pass on.
 * unsettled_write_error works on their result and knows a connect time-out by the words
 * kConnectTimedOut at the start of its message, so that wording is a contract between the
 * functions. The cancel errors differ in how much is known about the stop on the cluster.
 */
#include "engines/elasticsearch/errors.hpp"

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/redact.hpp"
#include "core/text.hpp"
#include "engines/elasticsearch/json_members.hpp"

namespace cv::elasticsearch {

using sql_text::is_digit;
using sql_text::is_letter;
using sql_text::trim_spaces;

namespace {

// Bounds a body that is not JSON, which may be a whole HTML page from a proxy. Reasons taken from
// JSON are not cut.
constexpr std::size_t kTextReasonChars = 500;
constexpr std::string_view kReachAction = "Check the host, port and that the server is reachable.";

// The first `count` characters of a UTF-8 text.
std::string_view first_characters(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t chars = 0; at < text.size() && chars < count; ++chars) {
    // Steps over the lead byte, then over bytes of the form 10xxxxxx, which continue a character.
    // For "éa" and a count of 1, `at` goes from 0 to 1 to 2 and stops before the "a", so the cut
    // does not split a character.
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return text.substr(0, at);
}

// The action is a view, so it must point to text that outlives the rule, as the literals below do.
// An empty action means there is no advice to give.
struct StatusRule {
  ErrorKind kind;
  std::string_view action;
};

// The status decides first and the error type counts just for statuses without a case of their
// own: a 404 stays not_found whatever its type says.
StatusRule status_rule(long status, const std::optional<std::string>& type) {
  switch (status) {
    case 401: return {ErrorKind::auth, "Check the username and password or API key."};
    case 403: return {ErrorKind::permission, "The user lacks the privilege for this request."};
    case 404: return {ErrorKind::not_found, {}};
    case 408:
    case 504:
      return {ErrorKind::timeout, "The server did not answer in time. Try again or raise the timeout."};
    case 409: return {ErrorKind::constraint, {}};
    case 429: return {ErrorKind::server, "The cluster is overloaded; try again in a moment."};
    default: break;
  }
  // Matches parts of the type name, so "parsing_exception" and "x_content_parse_exception" both
  // count as syntax errors. A 400 with some other type is invalid input, and a 500 a server error.
  if (type && (type->find("parsing") != std::string::npos ||
               type->find("x_content") != std::string::npos ||
               type->find("json_parse") != std::string::npos)) {
    return {ErrorKind::syntax, {}};
  }
  return {status == 400 ? ErrorKind::invalid_input : ErrorKind::server, {}};
}

}  // namespace

// The body is moved into `text` after parsing has failed, so a reply holds either a value or a
// text. An empty body counts as not JSON, unlike the body "null", which is JSON with a null value.
EsReply EsReply::parse(std::string body) {
  EsReply reply;
  if (!body.empty()) {
    Result<json::Value> parsed = json::parse(body);
    if (parsed) {
      reply.is_json = true;
      reply.value = std::move(*parsed);
      return reply;
    }
  }
  reply.text = std::move(body);
  return reply;
}

const json::Value& EsReply::json_or_null() const {
  // The function returns a reference, so the null has to outlive the call. In the JSON case the
  // reference is into the reply itself and ends with it.
  static const json::Value kNull;
  return is_json ? value : kNull;
}

std::string mask_secret(std::string_view text, const std::optional<std::string>& secret) {
  return redact_secrets_with_saved(text, secret);
}

// Looks for the most telling reason first and falls back step by step, ending at "The server
// answered N." so that the message is not left empty for want of a reason.
AppError map_error_reply(long status, const EsReply& reply, const std::optional<std::string>& secret) {
  std::string reason;
  std::optional<std::string> type;
  if (!reply.is_json) {
    const std::string_view trimmed = trim_spaces(reply.text);
    reason = trimmed.empty() ? fmt::format("The server answered {}.", status)
                             : std::string(first_characters(trimmed, kTextReasonChars));
  } else {
    const json::Value* error = member(&reply.value, "error");
    const json::Value* root = nullptr;
    if (const json::Value* causes = member(error, "root_cause");
        causes != nullptr && causes->is_array() && !causes->as_array().empty()) {
      root = &causes->as_array().front();
    }
    // The error's own type comes before that of its first root cause, which serves when the error
    // names none.
    if (const std::string* t = text_member(error, "type")) {
      type = *t;
    } else if (const std::string* rt = text_member(root, "type")) {
      type = *rt;
    }
    const std::string* root_reason = text_member(root, "reason");
    // A phase_execution_exception is a wrapper whose own reason says little, such as "all shards
    // failed"; the first root cause says what went wrong. The type stays the wrapper's, so the
    // error's code still names the wrapper.
    if (type && type->ends_with("phase_execution_exception") && root_reason != nullptr) {
      reason = *root_reason;
    } else if (const std::string* r = text_member(error, "reason")) {
      reason = *r;
    } else if (error != nullptr && error->is_string()) {
      reason = error->as_string();
    } else if (const std::string* message = text_member(&reply.value, "message")) {
      reason = *message;
    } else {
      reason = fmt::format("The server answered {}.", status);
    }
  }
  const StatusRule rule = status_rule(status, type);
  AppError error = AppError::make(rule.kind, mask_secret(reason, secret));
  // Left unset when the reply names no type. For a 404 that absence is what tells a missing
  // document from a missing index.
  if (type && !type->empty()) error.code = *type;
  if (!rule.action.empty()) error.action = std::string(rule.action);
  return error;
}

AppError map_transport_error(const http::Failure& failure, std::uint32_t timeout_secs,
                             std::uint32_t connect_timeout_secs,
                             const std::optional<std::string>& secret, std::uint32_t stall_secs,
                             std::optional<std::chrono::milliseconds> waited) {
  // The order of the checks matters: a stalled reply first, then a connect that ran out, then a
  // bound shorter than the request's own, and last the request's own limit. A stall_secs of 0
  // turns the first check off.
  if (failure.kind == http::FailureKind::timeout) {
    // libcurl's words for its low-speed limit, or the client's own wait's.
    if (stall_secs > 0 && (failure.text.starts_with("Operation too slow") ||
                           failure.text.starts_with("The server sent nothing"))) {
      // Until the headers are whole only a finished header line counts as a
      // sign of life, so a reply dripped a byte at a time ends here too: it
      // did not complete, which is all that is known of it.
      if (!failure.headers_arrived) {
        return AppError::timeout(fmt::format("The cluster's reply did not complete within {} s.", stall_secs))
            .with_action("Check the cluster's health, then try again.");
      }
      return AppError::timeout(fmt::format("The cluster sent nothing for {} s.", stall_secs))
          .with_action("Check the cluster's health, then try again.");
    }
    // libcurl names the connect in its words when that is where it ran out.
    const std::string_view text = failure.text;
    const bool connecting =
        !failure.headers_arrived && (text.starts_with("Connection time") || text.starts_with("Failed to connect") ||
                                     text.starts_with("Resolving time"));
    // Without a limit of its own, and with nothing known of the wait, a
    // request can only time out while connecting.
    if (connecting || (timeout_secs == 0 && !waited)) {
      return AppError::timeout(fmt::format("{} {} s.", kConnectTimedOut, connect_timeout_secs))
          .with_action(kReachAction);
    }
    // A bound other than the request's own (a shorter one around it, or the
    // only one of a request without a limit): how long it ran.
    const std::int64_t waited_secs = waited ? (waited->count() + 500) / 1000 : 0;
    if (waited && (timeout_secs == 0 || waited_secs < static_cast<std::int64_t>(timeout_secs))) {
      return AppError::timeout(fmt::format("The request timed out after {} s.", waited_secs))
          .with_action("Check the cluster's health, then try again.");
    }
    // timeout_secs is above 0 here: both ways of having no limit, with and without a known wait,
    // have returned above.
    return AppError::timeout(
               fmt::format("The request ran longer than {} s; the wait for the cluster's answer was stopped.",
                           timeout_secs))
        .with_action("Narrow the query or raise the statement timeout in Settings.");
  }
  if (failure.kind == http::FailureKind::too_large) {
    return AppError::invalid_input(
        "The reply is larger than 256 MB. Ask for fewer documents or fields (size, _source).");
  }
  if (failure.kind == http::FailureKind::cancelled) return cancelled_error(false);
  const std::string masked = mask_secret(failure.text, secret);
  // Certificate and TLS trouble is recognised by the words of the failure.
  const bool tls = masked.find("certificate") != std::string::npos ||
                   masked.find("tls") != std::string::npos || masked.find("TLS") != std::string::npos;
  return AppError::make(tls ? ErrorKind::tls : ErrorKind::network, masked).with_action(kReachAction);
}

// Also covers a 408 or 504 reply, which map_error_reply makes a time-out as well: its advice to
// try again gives way to checking the data first, since repeating a write that went through could
// apply it twice.
AppError unsettled_write_error(AppError error) {
  // A time-out while connecting sent nothing; any other came after the
  // request went out, and the cluster goes on with a write it received.
  if (error.kind != ErrorKind::timeout || error.message.starts_with(kConnectTimedOut)) return error;
  error.detail = "The request was sent: the cluster may have applied it, or may still apply it.";
  return std::move(error).with_action("Check the data before sending the request again.");
}

// With false, the state map_transport_error reports for a request ended on this side, the detail
// repeats the warning next to the headline.
AppError cancelled_error(bool stopped_on_cluster) {
  // The local wait ends before the cluster's stop is known: the headline
  // says so until the cluster confirmed it.
  AppError error = AppError::cancelled(stopped_on_cluster
                                           ? "The request was cancelled."
                                           : "The request was cancelled here; the cluster may still be running it.");
  if (!stopped_on_cluster) {
    error.detail = "The cluster may still finish this request; check before sending it again.";
  }
  return error;
}

AppError cancel_unreached_error() {
  AppError error = AppError::cancelled(
      "The request was cancelled here, but the request to stop it could not reach the cluster: it may still be "
      "running there, or may have completed.");
  error.detail = "The cluster may still finish this request; check before sending it again.";
  // Set here and in none of the other cancel errors, so a caller can tell that the stop request
  // did not get through without reading the message.
  error.stop_unreached = true;
  return error;
}

// For a stop that was still under way when the local wait ended: unlike cancel_unreached_error, it
// does not claim that the cluster was out of reach.
AppError cancel_asked_error() {
  AppError error = AppError::cancelled(
      "The request was cancelled here; stopping it on the cluster had not been done when the "
      "wait ended: it may still be running there, or may have completed.");
  error.detail = "The cluster may still finish this request; check before sending it again.";
  return error;
}

AppError cancel_refused_error(std::string_view reason) {
  AppError error = AppError::cancelled(
      "The request was cancelled here, but the cluster could not stop it on a node: it may still "
      "be running there, "
      "or may have completed.");
  // Quotes the cluster's reason, since here the cluster did answer the stop request.
  error.detail = fmt::format(
      "The cluster said: {}. It may still finish this request; check before sending it again.",
      reason);
  return error;
}

// Works byte by byte, so "é" becomes %C3%A9. "*" and "," stay as they are because index patterns
// and lists such as "logs-*,orders" need them, while "/" becomes %2F, which keeps an id like "a/b"
// within one segment.
std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // A plain char may be negative for bytes above 0x7F, and the shift below would then give an
    // index outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (is_letter(c) || is_digit(c) || c == '*' || c == ',' || c == '-' || c == '.' || c == '_') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// The username picks the scheme: with one, the password belongs to it, and a missing password is
// sent as empty; without one, the password is taken as an API key. For the user " a " and the
// password "b", "a:b" is encoded to "Basic YTpi". With neither, no header is sent.
std::optional<std::string> authorization_header(std::string_view username,
                                                const std::optional<std::string>& password) {
  const std::string_view user = trim_spaces(username);
  if (!user.empty()) {
    return "Basic " + base64_encode(fmt::format("{}:{}", user, password.value_or("")));
  }
  if (password && !password->empty()) return "ApiKey " + *password;
  return std::nullopt;
}

// Accepts any HTTP token and not just the known verbs. Spaces, line breaks and "/" are no token
// characters, so a text like "GET /x" cannot carry a path into the method's place on the request
// line.
bool is_method_token(std::string_view method) {
  if (method.empty()) return false;
  for (const char ch : method) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_letter(c) || is_digit(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(ch) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace cv::elasticsearch
