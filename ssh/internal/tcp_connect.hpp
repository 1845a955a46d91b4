// The first hop's TCP connection, through core's connect with the SSH
// module's own texts for failures.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include "core/net/tcp_connect.hpp"
#include "ssh/internal/fd.hpp"

namespace cv::ssh::internal {

using Deadline = std::chrono::steady_clock::time_point;

struct TcpTimedOut {};
// The failure of the last address tried, or "could not resolve to any
// address" when the name has none.
struct TcpFailed {
  std::string text;
};

using TcpResult = std::variant<UniqueFd, TcpTimedOut, TcpFailed>;

// A connected, non-blocking socket with TCP no-delay on.
TcpResult tcp_connect(const std::string& host, std::uint16_t port, Deadline deadline);

using cv::net::remaining_ms;

}  // namespace cv::ssh::internal
