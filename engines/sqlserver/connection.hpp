// One TDS connection to SQL Server: the dial (through the SSH tunnel's local
// end when there is one), PRELOGIN, TLS carried inside PRELOGIN packets, the
// SQL login and the session SET batch; then requests and their replies read
// token by token as the packets arrive. Every wait races the deadline and
// the session's waker, so a cancel from another thread ends it at once.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/conn_config.hpp"
#include "core/error.hpp"
#include "core/net/any_stream.hpp"
#include "core/tls/tls_config.hpp"
#include "engines/sqlserver/errors.hpp"
#include "engines/sqlserver/requests.hpp"
#include "engines/sqlserver/tokens.hpp"

namespace cv::sqlserver {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kSessionSetBatch =
    "SET TEXTSIZE 2147483647; SET ANSI_NULLS ON; SET QUOTED_IDENTIFIER ON; SET ANSI_PADDING ON; SET ANSI_WARNINGS ON; "
    "SET CONCAT_NULL_YIELDS_NULL ON; SET ARITHABORT ON";
inline constexpr auto kHandshakeLimit = std::chrono::seconds(15);

// The settings every connection of a session is opened with.
struct ConnectSettings {
  ConnectRequest request;
  // Present exactly when the SSL mode is not disable.
  std::optional<TlsConfig> tls;
};
Result<std::shared_ptr<const ConnectSettings>> connect_settings(const ConnectRequest& request);

// Wakes a wait from another thread: an eventfd the waits poll with the
// socket. Cheap to signal, drained by the waiter.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  void wake();
  void drain();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// How a wait for the server ended when it did not bring bytes.
enum class Interrupted : std::uint8_t { none, woken, deadline };

class TdsConnection {
 public:
  // Opens and logs in, in `database` when not empty (else the configured
  // one, else the login's default), within connect_timeout_secs.
  static Result<std::unique_ptr<TdsConnection>> open(const ConnectSettings& settings, std::string_view database = {});
  ~TdsConnection();

  // Sending waits on the server (a full socket) until `deadline`.
  Result<void> send_batch(std::string_view sql, Clock::time_point deadline);
  Result<void> send_executesql(std::string_view sql, const std::vector<std::optional<std::string>>& params,
                               Clock::time_point deadline);

  // The next token of the reply being read, none once it ended. Waits end at
  // `deadline` or when `waker` (may be null) is woken: the result is then an
  // error and interrupted() tells which. After another failure the
  // connection is broken: out of step with the server.
  Result<std::optional<Token>> next_token(Clock::time_point deadline, Waker* waker);
  Interrupted interrupted() const { return interrupted_; }
  void set_value_limits(std::uint64_t text_bytes, std::uint64_t binary_bytes) {
    reader_.set_value_limits(text_bytes, binary_bytes);
  }

  // Reads every token of the reply to its end; the first server error, if
  // any, is the result.
  Result<void> finish_reply(Clock::time_point deadline);
  // A batch whose results are all read and dropped.
  Result<void> run_batch(std::string_view sql, Clock::time_point deadline);

  // Sends an Attention and reads until the server acknowledges it; false
  // when the connection had to be given up instead.
  bool stop_running(Clock::time_point deadline);
  // The two halves of stop_running, for an acknowledgement awaited later
  // (the wait ends early, false, when `waker` is woken).
  bool send_attention(Clock::time_point deadline);
  bool await_attention(Clock::time_point deadline, Waker* waker);

  bool broken() const { return broken_; }
  // Outside a reply: nothing came since it ended, not even the server's close.
  bool quiet() const { return input_.size() == input_at_ && !stream_.input_waiting(); }
  bool in_reply() const { return in_reply_; }
  // Bytes held of the reply being read: received and not yet taken as tokens.
  std::size_t buffered_bytes() const { return input_.size() + payload_.size(); }
  const std::string& database() const { return database_; }
  void set_database(std::string name) { database_ = std::move(name); }
  bool in_transaction() const { return transaction_ != TransactionDescriptor{}; }
  const std::optional<std::string>& password() const { return password_; }
  AppError failure(const TdsFailure& f) const { return map_sqlserver_error(f, password_); }
  // Closes the stream; the server ends the session.
  void close();

 private:
  TdsConnection(net::AnyStream stream, std::optional<std::string> password)
      : stream_(std::move(stream)), password_(std::move(password)) {}
  Result<void> login(const ConnectSettings& settings, std::string_view database, Clock::time_point deadline);
  Result<void> send_message(PacketType type, std::string_view payload, Clock::time_point deadline);
  // Before a request: the server owes nothing, so any byte that came (or its
  // close) ends the connection.
  Result<void> expect_quiet();
  // A protocol fault: the connection is out of step and given up.
  std::unexpected<AppError> fault(std::string text);
  void begin_reply();
  // Appends the body of the next packet of the reply to the payload.
  Result<void> read_packet(Clock::time_point deadline, Waker* waker);
  Result<void> fill(std::size_t n, Clock::time_point deadline, Waker* waker);
  void note_env(const EnvChange& change);
  AppError broke(const TdsFailure& f);

  net::AnyStream stream_;
  std::optional<std::string> password_;
  std::uint32_t packet_size_ = kDefaultPacketSize;
  std::string database_;
  TransactionDescriptor transaction_{};
  bool broken_ = false;
  bool in_reply_ = false;     // a request was sent and its reply is not read to the end
  bool last_packet_ = false;  // the reply's final packet has arrived
  bool final_done_ = false;   // the reply's closing DONE was read
  bool logging_in_ = false;   // the reply read is the login's
  bool draining_ = false;     // everything up to an attention's acknowledgement is dropped
  std::uint8_t last_type_ = 0;  // of the packet read last
  Interrupted interrupted_ = Interrupted::none;

  std::string input_;          // bytes from the stream not yet framed
  std::size_t input_at_ = 0;
  std::string payload_;        // reply bytes not yet read as tokens
  std::size_t payload_at_ = 0;
  TokenReader reader_{std::string_view{}};
};

}  // namespace cv::sqlserver
