/*
 * Turns BigQuery failures into AppError records along two routes. A request without a complete
 * answer goes through map_transport_error, which masks the secrets and then tells time-outs,
 * broken-off answers, TLS failures and network failures apart. An HTTP error answer goes through
 * map_http_error, which picks a reason and a message out of the JSON and hands them to
 * map_reason_error, the function that also takes a job's reason directly. There the reason decides
 * first, then the message text, then the HTTP status. No mutable state is shared, so the order of
 * the tests alone settles the kind.
 */
#include "engines/bigquery/errors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>

#include "core/json/value.hpp"
#include "core/redact.hpp"
#include "core/url/whatwg_url.hpp"
#include "core/text.hpp"

namespace cv::bigquery {
namespace {

constexpr std::string_view kRoleAction =
    "The account needs a BigQuery role on this project or dataset (for example BigQuery Data "
    "Viewer and Job User).";
constexpr std::string_view kQuotaAction =
    "A BigQuery quota was reached; wait a moment and run it again.";
constexpr std::string_view kBillingAction =
    "Enable billing for the project, or choose another billing project.";
// Both the writer (token_endpoint_unanswered) and the recogniser (is_token_endpoint_timeout) use
// this constant, so rewording it keeps them in step.
constexpr std::string_view kTokenTimeoutStart =
    "Timed out connecting to the Google token endpoint at ";

// The views point at string literals, which lets the table be constexpr. An empty action means the
// rule has no advice to give.
struct ReasonRule {
  std::string_view reason;
  ErrorKind kind;
  std::string_view action;
};

// Matched exactly and with case: "NotFound" misses the "notFound" row and is judged by its message
// instead. "invalidQuery" has no row because its kind depends on the message.
constexpr ReasonRule kReasons[] = {
    {"stopped", ErrorKind::cancelled, {}},
    {"timeout", ErrorKind::timeout, "Narrow the query or raise the statement timeout in Settings."},
    {"invalid", ErrorKind::invalid_input, {}},
    {"notFound", ErrorKind::not_found,
     "Check the project, dataset and table names; table names are case-sensitive."},
    {"forbidden", ErrorKind::permission, kRoleAction},
    {"accessDenied", ErrorKind::permission, kRoleAction},
    {"duplicate", ErrorKind::constraint, {}},
    {"quotaExceeded", ErrorKind::server, kQuotaAction},
    {"rateLimitExceeded", ErrorKind::server, kQuotaAction},
    {"billingNotEnabled", ErrorKind::permission, kBillingAction},
    {"billingTierLimitExceeded", ErrorKind::permission, kBillingAction},
};

// Statuses without a case of their own, such as 302, 429 or 502, count as server errors.
ErrorKind status_kind(int status) {
  switch (status) {
    case 400:
      return ErrorKind::invalid_input;
    case 401:
      return ErrorKind::auth;
    case 403:
      return ErrorKind::permission;
    case 404:
      return ErrorKind::not_found;
    case 409:
      return ErrorKind::constraint;
    default:
      return ErrorKind::server;
  }
}

// An empty action leaves the one the error already has.
AppError with_action(AppError e, std::string_view action) {
  if (!action.empty()) e.action = std::string(action);
  return e;
}

bool contains_tls(std::string_view text) {
  // Adding to i rather than subtracting from size() keeps the unsigned arithmetic from wrapping
  // when the text is shorter than three characters.
  for (std::size_t i = 0; i + 3 <= text.size(); ++i) {
    if (sql_text::iequals(text.substr(i, 3), "TLS")) return true;
  }
  return false;
}

// Passes null through, so lookups can be chained without a check at each step: for
// {"error":"gone"} the "error" value is a string, and each member asked of it is null.
const json::Value* member(const json::Value* object, std::string_view key) {
  return object && object->is_object() ? object->find(key) : nullptr;
}

}  // namespace

std::optional<AppError> tls_failure(std::string_view peer, std::string_view description) {
  const std::string text(sql_text::trim_spaces(description));
  // An endpoint whose certificate was refused was reached: saying it could
  // not be would send the user to the network instead of to the CA file.
  if (text.find("certificate") != std::string::npos) {
    return AppError::with_kind_hint(ErrorKind::tls,
                                    fmt::format("The certificate of {} is not trusted: {}", peer, text));
  }
  // Reached only when "certificate" was not found in lower case; "Certificate problem" therefore
  // gets here, names no TLS either and yields nullopt.
  if (contains_tls(text)) {
    return AppError::with_kind_hint(ErrorKind::tls,
                                    fmt::format("The TLS handshake with {} failed: {}", peer, text));
  }
  return std::nullopt;
}

std::string endpoint_address(std::string_view url) {
  std::string address(url);
  if (const std::optional<url::Url> parsed = url::parse(url); parsed && parsed->host) {
    address = parsed->host->text;
    if (parsed->port) address += fmt::format(":{}", *parsed->port);
  }
  return address;
}

AppError token_endpoint_unanswered(std::string_view token_uri, bool timed_out) {
  const std::string address = endpoint_address(token_uri);
  if (timed_out) {
    return AppError::with_kind_hint(ErrorKind::timeout,
                                    fmt::format("{}{}.", kTokenTimeoutStart, address));
  }
  return AppError::with_kind_hint(
      ErrorKind::network,
      fmt::format("The Google token endpoint at {} could not be reached.", address));
}

// The kind alone is not enough: map_transport_error also makes time-outs, with other words.
bool is_token_endpoint_timeout(const AppError& error) {
  return error.kind == ErrorKind::timeout && error.message.starts_with(kTokenTimeoutStart);
}

AppError plain_endpoint_error(bool token_endpoint, std::string_view url) {
  const std::string address = endpoint_address(url);
  AppError e = AppError::make(
      ErrorKind::tls, fmt::format("{} does not use TLS: the server at {} answered without it.",
                                  token_endpoint ? "The Google token endpoint" : "The BigQuery endpoint", address));
  e.action = token_endpoint
                 ? "Check the token_uri in the key file: it must be the HTTPS address of the token endpoint."
                 : "Check the endpoint setting: a server without TLS, such as a local emulator, takes an http:// address.";
  return e;
}

AppError map_transport_error(std::string_view description, bool timed_out, bool answered,
                             std::span<const std::string> secrets) {
  // Masking comes before the branches because each of them puts this text into a message or a
  // detail.
  const std::string text = redact_secrets_with_all(sql_text::trim_spaces(description), secrets);
  // A time-out is said in our words; the HTTP library's stay as the detail.
  if (timed_out) {
    return AppError::with_kind_hint(ErrorKind::timeout, "BigQuery did not answer in time.")
        .with_detail(text);
  }
  // An answer that broke off was no failure to reach the service.
  if (answered) {
    // Only whether tls_failure recognises the text matters here; the error it builds is dropped,
    // so the peer can stay empty.
    const ErrorKind kind = tls_failure("", text) ? ErrorKind::tls : ErrorKind::network;
    return AppError::with_kind_hint(kind, fmt::format("BigQuery's answer could not be read: {}", text));
  }
  if (auto tls = tls_failure("the BigQuery endpoint", text)) return std::move(*tls);
  return AppError::with_kind_hint(ErrorKind::network, fmt::format("BigQuery could not be reached: {}", text));
}

AppError map_reason_error(bool from_http, int status, std::string_view reason,
                          std::string_view message) {
  // Starts as a server error, which is what remains when neither reason, message nor status says
  // more.
  AppError e = AppError::make(ErrorKind::server, message);
  if (!reason.empty()) e.code = std::string(reason);
  if (reason == "invalidQuery") {
    // The service uses this one reason for a bad statement and for a missing object: "Not found:
    // Dataset p:d" becomes not_found, other messages become syntax.
    e.kind = message.starts_with("Not found") ? ErrorKind::not_found : ErrorKind::syntax;
    return e;
  }
  const auto* rule = std::ranges::find(kReasons, reason, &ReasonRule::reason);
  if (rule != std::end(kReasons)) {
    e.kind = rule->kind;
    return with_action(std::move(e), rule->action);
  }
  // For a reason without a rule the message outranks the status: HTTP 500 with reason
  // "backendError" and "table x not found" ends as not_found, not server.
  if (message.find("Syntax error") != std::string_view::npos) {
    e.kind = ErrorKind::syntax;
  } else if (message.find("not found") != std::string_view::npos ||
             message.find("Not found") != std::string_view::npos) {
    e.kind = ErrorKind::not_found;
  } else if (from_http) {
    e.kind = status_kind(status);
    // Of the kinds taken from the status only auth brings advice; a 403 with an unknown reason
    // becomes permission with no action.
    if (e.kind == ErrorKind::auth) e = with_action(std::move(e), standard_action(ErrorKind::auth));
  }
  return e;
}

AppError map_http_error(int status, std::string_view body, std::span<const std::string> secrets) {
  // The pointers below lead into this parsed tree, so it has to live until the error is built.
  auto parsed = json::parse(body);
  const json::Value* error = parsed ? member(&*parsed, "error") : nullptr;
  std::string reason;
  const json::Value* errors = member(error, "errors");
  const json::Value* first_reason = errors && errors->is_array() && !errors->as_array().empty()
                                        ? member(&errors->as_array().front(), "reason")
                                        : nullptr;
  // Only the first entry of "errors" is asked. If its reason is missing or no string, as in
  // {"reason":7}, the "status" text such as "UNAUTHENTICATED" stands in and becomes the code.
  if (first_reason && first_reason->is_string()) {
    reason = first_reason->as_string();
  } else if (const json::Value* s = member(error, "status"); s && s->is_string()) {
    reason = s->as_string();
  }
  if (const json::Value* message = member(error, "message"); message && message->is_string()) {
    return redact_error_with_all(map_reason_error(true, status, reason, message->as_string()), secrets);
  }
  // Without a string message, as with an HTML page from a proxy, nothing of the body is quoted and
  // a reason found above is dropped. The text holds just the status number, so it skips the
  // masking.
  const ErrorKind kind = status_kind(status);
  AppError e = AppError::make(kind, fmt::format("BigQuery answered HTTP {}.", status));
  if (kind == ErrorKind::auth) e.action = std::string(standard_action(ErrorKind::auth));
  return e;
}

}  // namespace cv::bigquery
