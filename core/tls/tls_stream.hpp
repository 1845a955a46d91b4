// TLS over a connected TCP socket for the wire-protocol drivers written here
// (Redis, Cassandra, Vertica): the client handshake with the checks of a
// TlsConfig, then reads and writes, each bounded by a deadline.
//
// A stream is used by one thread at a time; interrupt() is the one call that
// another thread may make, to wake a blocked read or write (cancel).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/conn_config.hpp"
#include "core/error.hpp"
#include "core/tls/tls_config.hpp"

namespace cv {

class TlsStream {
 public:
  using Clock = std::chrono::steady_clock;
  using Deadline = Clock::time_point;

  // Runs the client handshake over `fd`, a connected stream socket that the
  // stream takes over: it is switched to non-blocking mode, and closed when
  // the handshake fails and when the stream is destroyed.
  //
  // `server_name` is the host the user configured, never the local end of an
  // SSH tunnel: it is sent as SNI when it is a DNS name, and under verify-full
  // the certificate must be valid for it (a DNS name or an IP address).
  // Errors:
  // - tls "`{name}` is not a valid TLS server name." when it is neither;
  // - timeout "Timed out during the TLS handshake." when the deadline passes;
  // - tls "TLS handshake failed: {reason}" for a refused certificate, an
  //   alert, or the server closing the socket.
  static Result<TlsStream> connect(const TlsConfig& config, int fd, std::string_view server_name,
                                   Deadline deadline);
  // The same with the configured host of `request`, also when the socket
  // reaches the server through the request's tunnel.
  static Result<TlsStream> connect(const TlsConfig& config, int fd, const ConnectRequest& request,
                                   Deadline deadline);

  // The handshake's records carried inside another protocol's messages (TDS
  // puts them in PRELOGIN packets): `exchange` sends the client's bytes in one
  // message and answers the payload of the server's next one, empty when the
  // server closed. Once the handshake is done, records go on the socket
  // itself. TLS 1.2 at most: such carriers cannot take 1.3's last flight.
  // Errors as connect; the exchange's own are returned unchanged.
  using HandshakeExchange = std::function<Result<std::string>(std::string_view client_bytes)>;
  static Result<TlsStream> connect_wrapped(const TlsConfig& config, int fd, std::string_view server_name,
                                           const HandshakeExchange& exchange);

  TlsStream(TlsStream&&) noexcept;
  TlsStream& operator=(TlsStream&&) noexcept;
  // Closes the socket without a close_notify.
  ~TlsStream();

  // Reads what is available, at least one byte, at most buffer.size(); 0 when
  // the server ended the TLS session with close_notify. Errors: timeout
  // "Timed out waiting for the server."; network "The server closed the
  // connection." (end of stream without close_notify) or "Network error:
  // {reason}"; tls "TLS error: {reason}". After an error the stream is
  // unusable and every call fails with network "The connection is closed.".
  [[nodiscard]] Result<std::size_t> read_some(std::span<char> buffer, Deadline deadline);

  // Writes all of `bytes`. Errors as read_some, with timeout "Timed out
  // sending to the server.".
  [[nodiscard]] Result<void> write_all(std::string_view bytes, Deadline deadline);

  // Sends close_notify (as far as the deadline allows, without waiting for
  // the server's) and closes the socket.
  void close(Deadline deadline);

  // Shuts the socket down so a read or write blocked in another thread
  // returns at once; the stream is unusable afterwards.
  void interrupt();

  // Whether decrypted bytes wait inside the stream, so a poll of the socket
  // would not show them.
  bool has_buffered() const;
  // Whether a read would not wait for application data: decrypted bytes
  // are there, a record of them (or the peer's close, or a failure) has
  // come. Records that carry none, such as the session tickets a TLS 1.3
  // server sends after the handshake, are taken in on the way.
  bool input_waiting() const;

  // The negotiated protocol as OpenSSL names it ("TLSv1.3") and cipher suite.
  std::string protocol_version() const;
  std::string cipher() const;
  // Whether the server certificate was checked (verify-ca and verify-full)
  // and passed.
  bool verified() const;
  // The socket, -1 once closed.
  int native_fd() const;

 private:
  struct Impl;
  explicit TlsStream(std::unique_ptr<Impl> impl);
  static Result<std::unique_ptr<Impl>> prepare(const TlsConfig& config, int fd, std::string_view server_name);

  std::unique_ptr<Impl> impl_;
};

// Whether a failed handshake shows a server that does not speak TLS: its
// answer to the ClientHello was no TLS record (OpenSSL's "wrong version
// number", "packet length too long", "record layer failure") or it closed or
// reset the connection right after the hello. A server that stays silent (Redis waits
// for the rest of what it takes for a command) is not recognised here.
bool is_plain_server_failure(const AppError& error);

// Whether a TLS library's reason text (OpenSSL's, as libcurl passes it on)
// is one of the record-layer complaints above.
bool is_plain_server_reason(std::string_view reason);

// tls "The server on {host}:{port} does not use TLS; choose SSL mode Disable."
AppError plain_server_error(std::string_view host, std::uint16_t port);

// Whether `name` can be a TLS server name: a DNS name (labels of 1 to 63
// letters, digits, "-" and "_", not starting or ending with "-", at most 253
// bytes, an optional final dot, a last label that is not all digits) or an
// IPv4 or IPv6 address.
bool is_valid_tls_server_name(std::string_view name);

}  // namespace cv
