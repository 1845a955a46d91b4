// The first hop's TCP connection: system resolver, every address in the
// resolver's order, all within one deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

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

// A connected, non-blocking socket with TCP no-delay on (a failure to set it
// is ignored).
TcpResult tcp_connect(const std::string& host, std::uint16_t port, Deadline deadline);

// Milliseconds left until `deadline`, at least 0, at most `cap_ms`.
int remaining_ms(Deadline deadline, int cap_ms);

}  // namespace cv::ssh::internal
