// The service's error replies as the program's errors, and which of them
// are worth another attempt after a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json/value.hpp"

namespace cv::dynamodb {

// The code is the last part of "__type" (after its last '#'), else
// "HTTP {status}"; the code picks kind and action.
AppError error_from_reply(long http_status, std::string_view body);

// A 2xx reply that is not JSON: kind server, "DynamoDB returned invalid
// JSON: {message}".
AppError invalid_json_error(std::string_view message);

// "statement {n}: {Code} {Message}" for every reason whose Code is not
// "None"; elements are numbered from 1, counting each one.
std::vector<std::string> cancellation_reason_lines(const json::Value& reasons);

// Throttling, capacity and server-side failures, and 5xx replies without a
// JSON error type.
bool is_retryable(const AppError& error);

inline constexpr int kMaxAttempts = 5;

// The wait before the attempt after `failed_attempt` (numbered from 1), or
// none when the error is returned as it stands. `wall_clock_nanos` is the
// nanosecond part of the wall clock (negative before 1970), the jitter's
// source, so the wait lies between the base and twice the base.
std::optional<std::chrono::milliseconds> retry_wait(const AppError& error, int failed_attempt,
                                                    std::int64_t wall_clock_nanos);

}  // namespace cv::dynamodb
