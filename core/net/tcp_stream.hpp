// A plain TCP stream with the shape of TlsStream (reads and writes bounded
// by a deadline, interrupt() from another thread), so a wire-protocol driver
// runs over either.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/net/tcp_connect.hpp"

namespace cv::net {

class TcpStream {
 public:
  using Clock = std::chrono::steady_clock;
  using Deadline = Clock::time_point;

  // Takes over a connected socket; it is switched to non-blocking mode.
  explicit TcpStream(UniqueFd fd);
  TcpStream(TcpStream&&) noexcept = default;
  TcpStream& operator=(TcpStream&&) noexcept = default;

  // At least one byte, at most buffer.size(); 0 at the end of the stream.
  // Errors: timeout "Timed out waiting for the server."; network "Network
  // error: {reason}". After an error every call fails with network "The
  // connection is closed.".
  [[nodiscard]] Result<std::size_t> read_some(std::span<char> buffer, Deadline deadline);
  // Errors as read_some, with timeout "Timed out sending to the server.".
  [[nodiscard]] Result<void> write_all(std::string_view bytes, Deadline deadline);
  void close();
  // Shuts the socket down so a blocked read or write returns at once.
  void interrupt();
  int native_fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  bool broken_ = false;
};

}  // namespace cv::net
