// The one translation of client-layer failures into the system's error
// record: the kind, the ORA- code, the server's sentence with the password
// masked, the position of a syntax error and the user's next step.
#pragma once

#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "engines/oracle/client/client.hpp"

namespace cv::oracle {

// Never fails. `secret` (the saved password) is masked in the message when
// it is at least 3 bytes long.
AppError map_oracle_error(const ClientError& error, std::optional<std::string_view> secret);

}  // namespace cv::oracle
