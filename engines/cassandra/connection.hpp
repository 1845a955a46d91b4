// One connection to a CQL node, shared by every request of a session: each
// request gets its own stream id and waits for its answer while the others
// go on. Whoever waits reads the socket for everybody; an abandoned request
// keeps its id until its late answer arrives and is dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/conn_config.hpp"
#include "core/error.hpp"
#include "core/net/any_stream.hpp"
#include "core/tls/tls_config.hpp"
#include "engines/cassandra/protocol.hpp"

namespace cv::cassandra {

inline constexpr std::string_view kDriverName = "Corvalith CQL";
inline constexpr std::string_view kDriverVersion = "0.3.2";

struct ContactPoint {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const ContactPoint&) const = default;
};

// The pieces of a host text ("db1, db2:9043, [::1]:9050") as hosts and
// ports, `port` for pieces without one.
std::vector<ContactPoint> contact_points(std::string_view hosts, std::uint16_t port);

// What every connection of a session is opened with.
struct ConnectSettings {
  ConnectRequest request;
  std::optional<TlsConfig> tls;  // absent for SSL mode disable
};

// How a request failed without an answer.
struct RequestFailure {
  // busy: every stream id is taken; the connection itself is sound.
  enum class Kind : std::uint8_t { timed_out, cancelled, lost, busy };
  Kind kind = Kind::lost;
  std::string text;
};
template <class T>
using Answer = std::expected<T, RequestFailure>;

class CqlConnection {
 public:
  using Clock = std::chrono::steady_clock;

  // Dials the first contact point that opens (the tunnel's local end when
  // there is one), runs STARTUP and the password exchange, then USE of
  // `keyspace` (already quoted as CQL wants it) when one is given.
  static Result<std::unique_ptr<CqlConnection>> open(const ConnectSettings& settings,
                                                     const std::optional<std::string>& keyspace);
  ~CqlConnection();

  // Sends the frame `build` makes for the stream id it is given and waits
  // for its answer until `deadline`, or until `cancel` turns true. A frame
  // the server stopped sending halfway (nothing more for a while when a
  // request gives up) and a frame nobody asked for (a stream with no
  // request waiting, a second answer, an event: none is registered for)
  // break the connection, so no answer can land on the wrong request.
  // A request given up on while the connection brought nothing since it
  // was sent asks the node for a heartbeat (OPTIONS, about a second): a
  // node that does not answer it breaks the connection and the request
  // fails as lost; a node that does keeps it, and the late answer is
  // dropped when it comes.
  Answer<Frame> request(const std::function<std::string(std::int16_t)>& build, Clock::time_point deadline,
                        const std::atomic<bool>* cancel = nullptr) {
    return exchange(build, deadline, cancel, true);
  }

  // Why the connection is of no further use, once it is not: the transport
  // failed, the server closed it, or it sent a frame it should not have.
  std::optional<std::string> broken() const;
  // Requests still waiting for an answer, abandoned ones included.
  std::size_t streams_in_use() const;
  void shut_down();

 private:
  struct Pending {
    bool done = false;
    bool abandoned = false;
    std::optional<Frame> frame;
  };

  explicit CqlConnection(net::AnyStream stream) : stream_(std::move(stream)) {}
  // request(), with the heartbeat after a silent give-up only when
  // `heartbeat`: not for the heartbeat itself, nor for the handshake, whose
  // connection is dropped when it fails anyway.
  Answer<Frame> exchange(const std::function<std::string(std::int16_t)>& build, Clock::time_point deadline,
                         const std::atomic<bool>* cancel, bool heartbeat);
  // Whether the node answers OPTIONS within the heartbeat bound.
  bool answers_heartbeat();
  int native_fd() const;
  // One read of whatever is waiting, handed to the requests it answers.
  void read_once(Clock::time_point deadline);
  void fail_locked(std::string why);

  net::AnyStream stream_;
  mutable std::mutex mutex_;
  std::condition_variable answered_;
  std::map<std::int16_t, std::shared_ptr<Pending>> pending_;
  // Ids go round, so an answer arriving late, or twice, finds its stream
  // empty rather than a newer request on it.
  std::int16_t next_stream_ = 0;
  Clock::time_point last_input_ = Clock::now();
  bool reading_ = false;
  std::optional<std::string> broken_;
  FrameReader reader_;
  // Reads and writes of a TLS stream must not overlap.
  std::mutex io_;
};

}  // namespace cv::cassandra
