// Kept apart because <linux/tcp.h>, which has the byte counters, clashes
// with <netinet/tcp.h>.
#include "ssh/internal/transport_meter.hpp"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace cv::ssh::internal {

std::uint64_t TransportMeter::received() const {
  if (counter_) return counter_->load();
  if (tcp_fd_ < 0) return 0;
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(tcp_fd_, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
  return info.tcpi_bytes_received;
}

}  // namespace cv::ssh::internal
