// One connection to a Vertica server: the dial (through the SSH tunnel's
// local end when there is one), the TLS request, the start-up and the
// password exchange, and the only two ways to read and write it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/conn_config.hpp"
#include "core/error.hpp"
#include "core/net/any_stream.hpp"
#include "core/tls/tls_config.hpp"
#include "engines/vertica/protocol.hpp"

namespace cv::vertica {

inline constexpr std::string_view kClientVersion = "0.3.2";

enum class ConnectionRole : std::uint8_t { main = 0, catalog = 1, export_rows = 2, edit = 3 };

// The settings every connection of a session is opened with.
struct ConnectParams {
  ConnectRequest request;
  // Present exactly when the SSL mode is not disable.
  std::optional<TlsConfig> tls;
};

// The TCP stream (TLS when the mode asks and the server agrees) and the
// negotiated TLS version.
struct Transport {
  net::AnyStream stream;
  std::optional<std::string> tls_version;
};
// Connects by `deadline`: the TCP connect and the TLS handshake share it.
Result<Transport> connect_transport(const ConnectParams& params, std::chrono::steady_clock::time_point deadline);
// When a connect begun now must end: the connect time-out (at least 1 s).
std::chrono::steady_clock::time_point connect_deadline(const ConnectParams& params);

class VerticaConnection {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens, authenticates and, for read-only connections and the catalog and
  // export roles, makes the session's transactions read-only. Each read and
  // write waits on the server no longer than the connect time-out and a few
  // seconds, then fails as timeout and loses the connection: for good on the
  // catalog, export and edit roles, which carry no statement time-out, and
  // until unlimit_waits() on the main one.
  static Result<std::unique_ptr<VerticaConnection>> open(const ConnectParams& params, ConnectionRole role,
                                                         bool autocommit);

  // The next message that is neither a ParameterStatus nor a Notice (those
  // are recorded on the way).
  Result<BackendMessage> read_message();
  Result<void> write_and_flush(std::string_view bytes);
  // Before a request: nothing may be waiting but reports the server sends
  // on its own (ParameterStatus, Notice), which are taken in. A reply that
  // nobody asked for, or an error, loses the connection: read on, every
  // later statement would take the answer of the one before.
  [[nodiscard]] Result<void> expect_idle();
  // Loses the connection over a reply that breaks the protocol: the lost
  // error, `what` as its detail.
  AppError refuse_reply(std::string_view what);
  // Ends a wait on the server from another thread: the stream is shut, the
  // blocked read or write fails and the connection is lost. Safe to call
  // while the owner reads or writes.
  void abandon();
  // Waits are bounded by the statement's guard from now on, not by the
  // connect time-out.
  void unlimit_waits() { wait_limit_.reset(); }

  const std::optional<std::string>& tls_version() const { return tls_version_; }
  std::vector<std::string>& notices() { return notices_; }
  msg::KeyData key_data() const { return key_data_; }
  std::uint32_t protocol_version() const { return protocol_version_; }
  bool complex_types() const { return complex_types_; }
  bool in_result() const { return in_result_; }
  // `columns`: how many values each row of the open result carries.
  void set_in_result(bool value, std::size_t columns = 0) {
    in_result_ = value;
    result_columns_ = value ? columns : 0;
  }
  std::size_t result_columns() const { return result_columns_; }
  bool lost() const { return lost_; }
  void mark_lost() { lost_ = true; }
  // Ends the stream without a goodbye.
  void shut_down();

 private:
  explicit VerticaConnection(Transport transport)
      : stream_(std::move(transport.stream)), tls_version_(std::move(transport.tls_version)) {}
  // Until when the next read or write may wait.
  Clock::time_point wait_deadline() const;
  // A failed read or write in the words of what ended it; loses the
  // connection.
  AppError io_failed(const AppError& error);
  // Reads until `n` bytes wait in the buffer.
  Result<void> fill(std::size_t n);
  // One whole message, ParameterStatus and Notice included (recorded too).
  Result<BackendMessage> read_any();
  Result<void> flush_buffer();

  net::AnyStream stream_;
  std::optional<std::string> tls_version_;
  std::vector<std::string> notices_;
  msg::KeyData key_data_;
  std::uint32_t protocol_version_ = 0;
  bool complex_types_ = false;
  bool in_result_ = false;
  std::size_t result_columns_ = 0;
  bool lost_ = false;
  // A read met bytes that are no Vertica message (an absurd length, an
  // unknown message): another kind of server, when it is the first reply.
  bool garbled_ = false;
  // Set by abandon(), from any thread.
  std::atomic<bool> abandoned_{false};

  std::string read_buffer_;
  std::size_t read_at_ = 0;
  std::string write_buffer_;
  // The reads and writes of the start-up are bounded as a whole; later
  // ones each by wait_limit_ when it is set.
  std::optional<Clock::time_point> deadline_;
  std::optional<std::chrono::seconds> wait_limit_;
};

// network, code CONNECTION_LOST, "The connection to the server was lost."
// with the action "Reconnect to run statements again.".
AppError lost_connection_error();
AppError unexpected_reply_error(std::string_view text);

// The twelve start-up pairs of a connection of `role`.
std::vector<std::pair<std::string, std::string>> startup_parameters(const ConnectParams& params,
                                                                    ConnectionRole role, bool autocommit);

}  // namespace cv::vertica
