// How many bytes have come in on a hop's transport, counted outside libssh,
// so that keep-alive answers are seen even when libssh reads them inside
// another call.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace cv::ssh::internal {

class TransportMeter {
 public:
  // The first hop: the kernel's count of bytes received on its TCP socket.
  static TransportMeter tcp(int fd) { return TransportMeter(fd, nullptr); }
  // A later hop: the bytes the previous hop's relay has written towards it.
  static TransportMeter relayed(std::shared_ptr<std::atomic<std::uint64_t>> counter) {
    return TransportMeter(-1, std::move(counter));
  }
  TransportMeter() = default;

  std::uint64_t received() const;

 private:
  TransportMeter(int fd, std::shared_ptr<std::atomic<std::uint64_t>> counter)
      : tcp_fd_(fd), counter_(std::move(counter)) {}

  int tcp_fd_ = -1;
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
};

}  // namespace cv::ssh::internal
