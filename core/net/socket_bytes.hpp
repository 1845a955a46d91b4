// How many bytes a TCP socket has received, as the kernel counts them: a
// wait can tell a server that answers slowly from one that says nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace cv::net {

// None for a socket that is not TCP (a Unix socket) or cannot be asked.
std::optional<std::uint64_t> socket_bytes_received(int fd);
// How long ago the socket last received data, as the kernel counts it;
// none as above.
std::optional<std::chrono::milliseconds> socket_quiet_for(int fd);
// How many received bytes wait in the socket unread; none when it cannot
// be asked.
std::optional<std::uint64_t> socket_unread_bytes(int fd);

}  // namespace cv::net
