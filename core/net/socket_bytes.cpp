// Apart from the client: the kernel's tcp_info with the byte counts is in
// linux/tcp.h, whose names clash with netinet/tcp.h.
#include "core/net/socket_bytes.hpp"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

namespace cv::net {

std::optional<std::uint64_t> socket_bytes_received(int fd) {
  if (fd < 0) return std::nullopt;
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  // The kernel writes back how many bytes it filled in. One with a shorter tcp_info leaves the
  // field at its initial 0, which would read as a real count, so the field must lie wholly within
  // that length.
  if (length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) return std::nullopt;
  return info.tcpi_bytes_received;
}

std::optional<std::chrono::milliseconds> socket_quiet_for(int fd) {
  if (fd < 0) return std::nullopt;
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  // The length is checked up to this field alone, so a kernel too old for the byte count can still
  // answer here.
  if (length < offsetof(tcp_info, tcpi_last_data_recv) + sizeof info.tcpi_last_data_recv) return std::nullopt;
  return std::chrono::milliseconds(info.tcpi_last_data_recv);
}

std::optional<std::uint64_t> socket_unread_bytes(int fd) {
  if (fd < 0) return std::nullopt;
  int unread = 0;
  // A negative count is refused before the cast, which would turn -1 into a huge unsigned number.
  if (::ioctl(fd, FIONREAD, &unread) != 0 || unread < 0) return std::nullopt;
  return static_cast<std::uint64_t>(unread);
}

}  // namespace cv::net
