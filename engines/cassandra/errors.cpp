/*
 * Maps client failures to AppError in two separate ways. A failed statement arrives already sorted
 * into a category, and server answers are split further by protocol code. A failed connection
 * offers only its text, so it is sorted by the words found in it, where the order of the tests
 * decides.
 */
#include "engines/cassandra/errors.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace cv::cassandra {
namespace {

constexpr std::string_view kReplicaTimeout =
    "The replicas did not answer within the server timeout. Narrow the query to fewer partitions.";
constexpr std::string_view kUnavailable =
    "Not enough replicas are up for this consistency level. Lower the consistency or check the cluster.";

// Replaces the action only when there is one to set, so an empty text leaves the error's existing
// action in place.
AppError with(AppError e, std::string_view action) {
  if (!action.empty()) e.action = std::string(action);
  return e;
}

AppError server_answer(std::int32_t code, std::string_view message) {
  namespace c = server_code;
  switch (code) {
    case c::syntax_error: return AppError::syntax(message);
    case c::invalid: case c::already_exists: case c::config_error: return AppError::invalid_input(message);
    case c::bad_credentials: return with(AppError::auth(message), standard_action(ErrorKind::auth));
    case c::unauthorized: return AppError::permission(message);
    case c::read_timeout: case c::write_timeout: return with(AppError::timeout(message), kReplicaTimeout);
    case c::unavailable: return with(AppError::server(message), kUnavailable);
    // Codes without a case of their own, such as overloaded, unprepared or an unknown 0x4321, keep
    // the server's message under the server kind.
    default: return AppError::server(message);
  }
}

}  // namespace

AppError cql_execution_error(const CqlFailure& f) {
  using C = CqlFailure::Category;
  switch (f.category) {
    case C::bad_statement: return AppError::invalid_input(f.description);
    case C::no_node:
      return AppError::with_kind_hint(ErrorKind::network,
                                      fmt::format("No node could run the statement: {}", f.description));
    // Uses the server's own message; the client's longer description of the failure is dropped
    // here.
    case C::server_answer: return server_answer(f.code, f.server_message);
    case C::client_timeout:
      return AppError::with_kind_hint(
          ErrorKind::timeout,
          fmt::format("The statement did not finish within {} s and was abandoned.",
                      std::chrono::duration_cast<std::chrono::seconds>(f.timeout).count()));
    case C::other: break;
  }
  return AppError::server(f.description);
}

AppError cql_connect_error(std::string_view description, bool keyspace_switch) {
  // Matching ignores ASCII case only, so upper-casing both sides is enough.
  const std::string upper = sql_text::ascii_upper(description);
  // Words passed in must be upper case, because they are searched for in the upper-cased text.
  auto has = [&](std::string_view word) { return upper.find(word) != std::string::npos; };
  // Credential words are tested first and win over both later tests: "certificate rejected for
  // username x" is an auth error, not a TLS one, and so is a failed keyspace switch whose text
  // mentions authentication.
  if (has("AUTHENTICATION") || has("BAD CREDENTIALS") || has("USERNAME")) {
    return AppError::with_kind_hint(ErrorKind::auth, fmt::format("Authentication failed: {}", description));
  }
  // Comes before the TLS test, so once the session has opened, a text that mentions TLS still
  // counts as a keyspace problem.
  if (keyspace_switch) {
    return AppError::not_found(fmt::format("The keyspace does not exist or cannot be used: {}", description));
  }
  if (has("TLS") || has("CERTIFICATE")) return AppError::with_kind_hint(ErrorKind::tls, description);
  return AppError::with_kind_hint(ErrorKind::network, fmt::format("Could not connect: {}", description));
}

}  // namespace cv::cassandra
