// BigQuery's failures as error records: requests that got no answer, HTTP
// error answers and the reasons the service gives for a failed job.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace cv::bigquery {

// A request that got no complete answer. `description` is the HTTP client's
// text of the failure and its cause; `timed_out` its own timeout;
// `answered` whether the answer had begun (its status and headers came).
// Each of `secrets` (the access token, the key file's secrets) is masked.
AppError map_transport_error(std::string_view description, bool timed_out, bool answered = false,
                             std::span<const std::string> secrets = {});

// A failure the TLS layer's text names (a certificate, TLS), in the words of
// `peer` ("the BigQuery endpoint"): a certificate that is not trusted, or a
// handshake that failed; none for any other failure.
std::optional<AppError> tls_failure(std::string_view peer, std::string_view description);

// The server at the https `url` of the token endpoint (`token_endpoint`) or
// of the BigQuery endpoint answered without TLS. BigQuery's SSL mode cannot
// turn TLS off, so the advice names the address the user can change.
AppError plain_endpoint_error(bool token_endpoint, std::string_view url);

// "host:port" of `url` (the port only when it names one); `url` itself when
// it does not parse.
std::string endpoint_address(std::string_view url);

// The token endpoint at `token_uri` did not answer, in time (kind timeout:
// "Timed out connecting to the Google token endpoint at host:port.") or at
// all (kind network). A time-out in these words is the opening's own answer.
AppError token_endpoint_unanswered(std::string_view token_uri, bool timed_out);
bool is_token_endpoint_timeout(const AppError& error);

// An answer with a status outside 2xx and its body; credentials it echoes
// and each of `secrets` are masked.
AppError map_http_error(int status, std::string_view body, std::span<const std::string> secrets = {});

// A reason from an HTTP error answer (`from_http`, with its status) or from
// a job's error result.
AppError map_reason_error(bool from_http, int status, std::string_view reason,
                          std::string_view message);

}  // namespace cv::bigquery
