// The JSON envelope around every reply of the Snowflake REST endpoints.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/conn_config.hpp"
#include "core/error.hpp"
#include "core/json/value.hpp"

namespace cv::snowflake {

struct Envelope {
  long http_status = 0;
  std::optional<json::Value> data;
  bool success = false;
  std::optional<std::string> code;
  std::optional<std::string> message;
};

// A statement still running: the caller polls for its result.
bool is_running_code(const std::optional<std::string>& code);

// "Unexpected answer from Snowflake (HTTP {status} {phrase})."; kind auth
// for 401 and 403, else server.
AppError unexpected_answer(long http_status);

// The reply as an envelope when it succeeded or reports a running statement;
// the service's error when it reports failure; "Unexpected answer" with the
// status when the body is no envelope at all.
Result<Envelope> read_envelope(long http_status, std::string_view body, const ConnConfig& settings,
                               std::span<const std::string> secrets);

}  // namespace cv::snowflake
