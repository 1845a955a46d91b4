// Every failure of the MongoDB client or server as one AppError with the
// engine's sentence, kind and next step. Server codes are mapped by one
// table; client errors by their domain and code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "engines/mongodb/value.hpp"

namespace cv::mongodb {

inline constexpr std::string_view kAuthAction =
    "Check the username and password. The saved password was not changed.";
inline constexpr std::string_view kNetworkAction =
    "Check the host, port and that the server is reachable from this machine.";
inline constexpr std::string_view kTlsAction = "Check the SSL mode and the server certificate.";
inline constexpr std::string_view kTimeoutAction =
    "The server did not answer in time. Try again or raise the timeout.";
inline constexpr std::string_view kValidationAction =
    "The document does not match the collection's validation rules.";
inline constexpr std::string_view kUnreadableReply = "Could not read the server's reply.";
// A reply the connection cut short (a reset, a stall given up on), whose
// length the client library then read as nonsense.
inline constexpr std::string_view kReplyCutShort =
    "Network error: the connection to the server ended in the middle of its reply.";

// A whole number of a reply: Int32 and Int64 as they are, a Double
// truncated and saturated (NaN as 0); none for other types.
std::optional<std::int64_t> integer_value(const Value& value);
std::optional<std::int64_t> integer_field(const Document& document, std::string_view name);

// A failure reported inside a reply: ok 0, writeErrors, writeConcernError.
std::optional<AppError> check_command_reply(const Document& reply);
AppError map_server_error(std::int32_t code, const std::optional<std::string>& code_name,
                          std::string_view message);

// A client error: its domain and code (error API 2), its message, the
// server reply that came with it, if any, and what the checked connection
// met on its way (a lost session, a deadline run out), which the client
// reports only as a broken connection and which then is the error.
struct ClientError {
  std::uint32_t domain = 0;
  std::uint32_t code = 0;
  std::string message;
  Document reply;
  std::optional<AppError> stream_failure;
};
AppError map_client_error(const ClientError& error);

}  // namespace cv::mongodb
