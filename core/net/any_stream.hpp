// A connected byte stream that is plain TCP or TLS over TCP, for the
// wire-protocol drivers: what sits above it never asks which.
#pragma once

#include <poll.h>

#include <variant>

#include "core/net/tcp_stream.hpp"
#include "core/tls/tls_stream.hpp"

namespace cv::net {

struct AnyStream {
  std::variant<TcpStream, TlsStream> stream;

  Result<std::size_t> read_some(std::span<char> buffer, Deadline deadline) {
    return std::visit([&](auto& s) { return s.read_some(buffer, deadline); }, stream);
  }
  Result<void> write_all(std::string_view bytes, Deadline deadline) {
    return std::visit([&](auto& s) { return s.write_all(bytes, deadline); }, stream);
  }
  void interrupt() {
    std::visit([](auto& s) { s.interrupt(); }, stream);
  }
  bool is_tls() const { return std::holds_alternative<TlsStream>(stream); }
  // Whether a read would not wait: bytes, or the peer's close, are there.
  // A strict request/response driver asks between requests, when the peer
  // owes it nothing.
  bool input_waiting() const {
    if (const auto* tls = std::get_if<TlsStream>(&stream)) return tls->input_waiting();
    const int fd = std::get<TcpStream>(stream).native_fd();
    if (fd < 0) return false;
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0;
  }
  // Ends the stream: TLS with a close_notify sent within a second.
  void close() {
    if (auto* tls = std::get_if<TlsStream>(&stream)) {
      tls->close(TlsStream::Clock::now() + std::chrono::seconds(1));
    } else {
      std::get<TcpStream>(stream).close();
    }
  }
};

}  // namespace cv::net
