// A TCP connection within one deadline: system resolver, every address in
// the resolver's order. Shared by the SSH hops and the wire-protocol drivers.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

namespace cv::net {

using Deadline = std::chrono::steady_clock::time_point;

// An owned file descriptor, closed when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept;
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct TcpTimedOut {};
// The errno of the last address tried; 0 when the name resolved to none.
struct TcpFailed {
  int error_number = 0;
};

using TcpResult = std::variant<UniqueFd, TcpTimedOut, TcpFailed>;

class ConnectCancel;

// A connected, non-blocking socket with TCP no-delay on (a failure to set it
// is ignored). A `cancel` that fires ends the resolution's and the
// connect's wait at once with TcpFailed{ECANCELED}.
TcpResult tcp_connect(const std::string& host, std::uint16_t port, Deadline deadline,
                      const ConnectCancel* cancel = nullptr);

// TCP keepalive with `idle_secs` before the first probe; 0 leaves the
// socket alone. Failures are ignored: keepalive is a comfort, not a need.
void set_tcp_keepalive(int fd, std::uint32_t idle_secs);

// Milliseconds left until `deadline`, at least 0, at most `cap_ms`.
int remaining_ms(Deadline deadline, int cap_ms);

}  // namespace cv::net
