// Connections to a Redis-family server: plain TCP or TLS, AUTH and the
// client's name at set-up, one command or a pipeline (plain or as one
// MULTI/EXEC) at a time per caller. Many threads may send on one connection:
// writes go out under one lock and replies are handed back in the order the
// requests were written. A connection that fails fails every waiter and stays
// broken; its owner forgets it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/conn_config.hpp"
#include "core/tls/tls_config.hpp"
#include "engines/redis/resp.hpp"

namespace cv::net {
class ConnectCancel;
}  // namespace cv::net

namespace cv::redis {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
using Words = std::vector<std::string>;

inline constexpr std::string_view kClientLibraryName = "Corvalith";
inline constexpr std::string_view kClientLibraryVersion = "0.3.2";

// A failure of the protocol client, as map_redis_error reads it.
struct Failure {
  enum class Type : std::uint8_t {
    server,      // a coded error reply: code word and detail
    exec_abort,  // the server aborted a MULTI/EXEC
    conversion,  // the reply did not fit the shape asked for
    protocol,    // the reply stream was malformed
    io,          // the connection itself failed
    tls,         // the TLS handshake or layer failed
    auth,        // authentication failed
    client,      // the request could not be made
  };
  enum class Io : std::uint8_t { none, timed_out, refused, reset, eof, other };

  Type type = Type::client;
  std::string code;
  std::optional<std::string> detail;
  std::string description;
  Io io = Io::none;
  // The request never left: the connection was found broken or closed
  // before it was written.
  bool unsent = false;

  static Failure from_reply(const Reply& error);
  static Failure conversion_failure(std::string description);
  static Failure io_failure(Io io, std::string description);
};

// A coded error reply of the server (the connection is fine).
bool is_server_error(const Failure& failure);
// The connection itself is unusable: input/output failure, time-out, or a
// malformed stream (which leaves it out of step).
bool is_connection_failure(const Failure& failure);

template <class T>
using Outcome = std::expected<T, Failure>;

struct ClientSettings {
  ConnectRequest request;  // its configured host is the TLS server name
  std::string host;
  std::uint16_t port = 0;
  std::optional<TlsConfig> tls;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::chrono::seconds connect_timeout{10};
  // How long the opening waits for its answers once the link is made, when
  // longer than the connect time-out: a server running a script answers
  // nobody until its busy time is up, then says BUSY.
  std::chrono::milliseconds answer_timeout{0};
  // Whether the connection tells the server the client library's name: one
  // opened only to send a single command at once (a kill) saves the round trip.
  bool report_library = true;
};

class Connection {
 public:
  // Connects, authenticates and reports the client library, all within the
  // connect time-out. A refused username is retried with the password alone
  // (servers before ACL users take only a password). With SSL mode prefer a
  // server that does not speak TLS is connected to in plain; the other TLS
  // modes refuse it with tls "The server on {host}:{port} does not use TLS;
  // choose SSL mode Disable.". `created`, when given, is handed the
  // connection as soon as its stream is set up, before it authenticates,
  // so that another thread can interrupt the rest of the opening.
  // `introduction` goes in the same write as the library report (a round
  // trip less across a slow link); its replies, one per command, are put in
  // `answers`, a refusal among them left to the caller.
  // A `cancel` that fires ends the opening at any step, the TCP connect and
  // TLS handshake included; it must outlive the call.
  using Created = std::function<void(const std::shared_ptr<Connection>&)>;
  static Outcome<std::shared_ptr<Connection>> open(const ClientSettings& settings, const Created& created = {},
                                                   const std::vector<Words>& introduction = {},
                                                   std::vector<Reply>* answers = nullptr,
                                                   net::ConnectCancel* cancel = nullptr);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One command; an error reply comes back as a Reply of kind error.
  // Reading limits of one reply: the head of each long string, and how many
  // items of a top-level list are kept.
  struct Keep {
    std::optional<std::uint64_t> bulk;
    std::optional<std::uint64_t> items;
  };
  Outcome<Reply> send(const Words& words, Deadline deadline, Keep keep = {});
  // One command; an error reply is a Failure.
  Outcome<Reply> command(const Words& words, Deadline deadline);
  // Several commands in one write, one reply each (error replies included).
  // With `atomic` they run between MULTI and EXEC and the replies are EXEC's;
  // EXEC is written once the rest is queued, so that a wait ended before
  // then runs none of them.
  Outcome<std::vector<Reply>> pipeline(const std::vector<Words>& commands, Deadline deadline,
                                       bool atomic);

  // Wakes a blocked read or write from another thread; the connection is
  // broken afterwards.
  void interrupt();
  bool broken() const;
  // A connection kept for later: false when it is broken or, with no
  // request outstanding, the server closed it or sent bytes nobody asked
  // for (it is broken from then on). Nothing is sent.
  bool sound_for_reuse();
  // Whether the connection runs over TLS.
  bool tls() const;
  // How long ago the connection last received a byte, as the kernel counts
  // it; none when it cannot tell. Any thread may ask.
  std::optional<std::chrono::milliseconds> quiet_for() const;

  struct Stream;

 private:
  explicit Connection(std::unique_ptr<Stream> stream);
  Outcome<std::vector<Reply>> exchange(const std::vector<Words>& commands, Deadline deadline, Keep keep);
  void fail_all(const Failure& failure);
  // With no request outstanding the server owes nothing: bytes that came
  // anyway (or its close) are the failure. Called under both locks.
  std::optional<Failure> stray_input();

  std::unique_ptr<Stream> stream_;
  RespReader reader_;
  Deadline read_deadline_{};
  // What the stream said when the reader's source failed.
  std::optional<Failure> stream_failure_;

  std::mutex write_mutex_;
  // Written under write_mutex_; a reader looks whether a later request went
  // out after its own.
  std::atomic<std::uint64_t> next_ticket_ = 0;

  mutable std::mutex read_mutex_;
  std::condition_variable turn_;
  std::uint64_t serving_ = 0;
  std::optional<Failure> broken_;
};

// No time limit (a time-out of 0).
inline Deadline no_deadline() { return Deadline::max(); }
inline Deadline deadline_after(std::uint32_t secs) {
  return secs == 0 ? no_deadline() : Clock::now() + std::chrono::seconds(secs);
}

}  // namespace cv::redis
