// A connected byte stream that is plain TCP or TLS over TCP, for the
// wire-protocol drivers: what sits above it never asks which.
#pragma once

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
