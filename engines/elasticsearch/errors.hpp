// How the cluster's answers and the transport's failures become the
// program's errors, and how names go into request paths.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/http/client.hpp"
#include "core/json/value.hpp"

namespace cv::elasticsearch {

// A reply body: JSON when it parses as JSON, else its text (an empty body
// is an empty text).
struct EsReply {
  bool is_json = false;
  json::Value value;  // null unless is_json
  std::string text;   // empty when is_json

  static EsReply parse(std::string body);
  // The JSON value, or null for a text reply.
  const json::Value& json_or_null() const;
};

// A non-success status with its reply. The message comes from the error
// body ("error"."reason", the first root cause of a failed search phase, a
// security layer's "message", or the text of a non-JSON body); the kind and
// the next step from the status. `secret` is masked in server words.
AppError map_error_reply(long status, const EsReply& reply, const std::optional<std::string>& secret);

// A failed exchange. A time-out of a request with its own limit says so;
// one while connecting names the connect time-out; one of a request that
// the cluster left silent for `stall_secs` (0: no such limit) says that;
// one that came before the request's own limit (or of a request with none),
// how long the request ran: `waited`.
AppError map_transport_error(const http::Failure& failure, std::uint32_t timeout_secs,
                             std::uint32_t connect_timeout_secs,
                             const std::optional<std::string>& secret, std::uint32_t stall_secs = 0,
                             std::optional<std::chrono::milliseconds> waited = std::nullopt);

// The cancelled error of an editor request.
// How a time-out of a connect begins: nothing was sent.
inline constexpr std::string_view kConnectTimedOut = "Could not connect within";

// `error` of a request that writes: a time-out after it was sent says the
// write may be applied.
AppError unsettled_write_error(AppError error);

AppError cancelled_error(bool stopped_on_cluster);
// A cancelled request whose stop got no answer from the cluster.
AppError cancel_unreached_error();
// A cancelled request whose stop was sent to the cluster and has not yet
// been answered: whether it arrived is not known.
AppError cancel_asked_error();
// A cancelled request whose stop the cluster answered with a failure, for
// `reason` (its words, kept as the detail).
AppError cancel_refused_error(std::string_view reason);

// Index names, document ids and task ids as path segments: letters, digits
// and "*,-._" stay, every other byte is percent-encoded.
std::string encode_path_segment(std::string_view text);

// The Authorization header: Basic of a non-blank username, else ApiKey of
// the saved secret, else none.
std::optional<std::string> authorization_header(std::string_view username,
                                                const std::optional<std::string>& password);

// Whether `method` is an HTTP method token (RFC 9110 tchar).
bool is_method_token(std::string_view method);

// Every credential `text` echoes masked whole, `secret` in every form a
// reply may spell it in (redact_secrets_with_saved).
std::string mask_secret(std::string_view text, const std::optional<std::string>& secret);

}  // namespace cv::elasticsearch
