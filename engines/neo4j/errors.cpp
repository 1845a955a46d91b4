/*
 * Turns Neo4j failures into AppError records. A status code picks its kind from a table of
 * substrings, and for auth and timeout that kind also picks the action text. Server messages and
 * transport descriptions are masked with the client's password before they are split or searched,
 * so message, detail and position come from masked text. The read-only check works on statement
 * text instead, and the expiry rewrite takes an error that is already built.
 */
#include "engines/neo4j/errors.hpp"

#include <fmt/format.h>

#include "core/redact.hpp"
#include "core/sql/split_statements.hpp"
#include "core/text.hpp"

namespace cv::neo4j {

namespace {

constexpr std::string_view kAuthAction = "Check the username and password. The saved password was not changed.";
constexpr std::string_view kTimeoutAction = "The server did not answer in time. Try again or raise the timeout.";
constexpr std::string_view kNetworkAction =
    "Check the host, the HTTP port (7474) and that Neo4j is reachable from this machine.";

std::string masked(const QueryApiClient& client, std::string_view text) {
  return redact_secrets_with_saved(text, client.password);
}

// The last marker in the line counts, so "(offset: 1) then (offset: 5)" gives 6. A missing ')' is
// tolerated: the cut then runs to the end of the line.
std::optional<std::uint32_t> offset_position(std::string_view line) {
  constexpr std::string_view kMarker = "(offset: ";
  const std::size_t at = line.rfind(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + kMarker.size());
  rest = rest.substr(0, rest.find(')'));
  const auto offset = sql_text::unsigned_decimal<std::uint32_t>(sql_text::trim_spaces(rest));
  // UINT32_MAX is refused because the + 1 below would wrap it to 0.
  if (!offset || *offset == UINT32_MAX) return std::nullopt;
  return *offset + 1;
}

}  // namespace

ErrorKind status_code_kind(std::string_view code) {
  struct Rule {
    std::initializer_list<std::string_view> parts;
    ErrorKind kind;
  };
  // The first row with a matching part wins, so row order matters when a code holds parts of two
  // rows. The match is case-sensitive.
  static const Rule kRules[] = {
      {{"Security.Unauthorized", "Security.AuthenticationRateLimit"}, ErrorKind::auth},
      {{"Security.Forbidden", "AccessMode"}, ErrorKind::permission},
      {{"SyntaxError", "ArgumentError", "TypeError"}, ErrorKind::syntax},
      {{"ConstraintValidationFailed", "Schema.Constraint"}, ErrorKind::constraint},
      {{"DatabaseNotFound", "EntityNotFound", "Request.Invalid"}, ErrorKind::not_found},
      {{"Terminated"}, ErrorKind::cancelled},
      {{"TransactionTimedOut"}, ErrorKind::timeout},
      {{"ParameterMissing"}, ErrorKind::invalid_input},
  };
  for (const Rule& rule : kRules) {
    for (std::string_view part : rule.parts) {
      if (code.find(part) != std::string_view::npos) return rule.kind;
    }
  }
  return ErrorKind::server;
}

AppError neo4j_error(const QueryApiClient& client, std::string_view code, std::string_view message) {
  const ErrorKind kind = status_code_kind(code);
  const std::string text = masked(client, message);
  const std::size_t feed = text.find('\n');
  // A view into text, so text has to stay alive and unchanged while first is in use. Without a
  // line break the count is npos and the view covers everything.
  const std::string_view first = std::string_view(text).substr(0, feed);
  AppError error = AppError::make(kind, first);
  error.code = std::string(code);
  // A message ending in its only line break gets an empty detail, not an absent one.
  if (feed != std::string::npos) error.detail = redact_secrets(std::string_view(text).substr(feed + 1));
  error.position = offset_position(first);
  if (kind == ErrorKind::auth) error.action = std::string(kAuthAction);
  if (kind == ErrorKind::timeout) error.action = std::string(kTimeoutAction);
  return error;
}

AppError transport_error(const QueryApiClient& client, const TransportFailure& failure) {
  const std::string description = masked(client, failure.description);
  // The flag is tested before the wording, so a time-out that mentions a certificate stays a
  // timeout.
  if (failure.timed_out) {
    AppError error = AppError::make(ErrorKind::timeout, fmt::format("Neo4j did not answer in time: {}", description));
    error.action = std::string(kTimeoutAction);
    return error;
  }
  const bool tls = description.find("certificate") != std::string::npos ||
                   description.find("tls") != std::string::npos || description.find("TLS") != std::string::npos;
  AppError error = AppError::make(tls ? ErrorKind::tls : ErrorKind::network,
                                  fmt::format("Network error: {}", description));
  error.action = std::string(kNetworkAction);
  return error;
}

std::optional<AppError> refuse_writes_on_read_only(bool read_only, std::string_view statements) {
  if (!read_only) return std::nullopt;
  // One writing statement refuses the whole text, even when reads come before it.
  for (const StatementInfo& info : analyze_statements(statements, Flavor::cypher)) {
    if (info.writes) {
      AppError error = AppError::permission("This connection is read-only.");
      error.action = "Edit the connection and turn off Read-only to make changes.";
      return error;
    }
  }
  return std::nullopt;
}

AppError transaction_expired_error(AppError error) {
  // Other kinds pass through untouched. A not_found error is replaced outright, which drops its
  // code, detail and position.
  if (error.kind != ErrorKind::not_found) return error;
  return AppError::not_found(
      "The transaction is no longer open: it timed out on the server or failed, and was rolled back.");
}

}  // namespace cv::neo4j
