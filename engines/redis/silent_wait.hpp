// The editor's wait with no statement time-out: a link silent for the
// silence bound is asked about over a new connection, and the wait lasts
// only while the server shows the command it waits on still running.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "engines/redis/client.hpp"

namespace cv::redis {

// What a new connection showed of a client whose link fell silent.
enum class ClientSeen : std::uint8_t {
  unreached,  // no answer within the ask's bound
  running,    // blocked in a command, a script keeping the server busy, or
              // an answer that cannot tell
  idle,       // waiting for nothing, or gone: its request or answer was lost
};

// How a line of CLIENT LIST shows its client; an empty one is a client gone.
ClientSeen client_line_seen(std::string_view line);

// Opens a connection with `settings` and asks the server about the client
// `id` (none: only whether the server answers), its answer due by
// `deadline`. A client seen idle is killed there, so that a request still
// on its way never runs.
ClientSeen ask_about_client(ClientSettings settings, std::optional<std::int64_t> id, Deadline deadline);

// Watches one wait on `connection` from a thread of its own. Once the
// connection has received nothing for `silence` (counted from the watch's
// start and from each answer), `ask` runs on a thread of its own, an answer
// later than `ask_bound` counting as unreached. While the command runs the
// silence starts over; else the watch interrupts the connection and keeps
// what it saw. `ask` must hold nothing the watch's owner may free: it may
// outlive the watch.
class SilenceWatch {
 public:
  using Ask = std::function<ClientSeen()>;

  SilenceWatch(std::shared_ptr<Connection> connection, std::chrono::milliseconds silence,
               std::chrono::milliseconds ask_bound, Ask ask);
  // Stops the watch at once, an ask under way included.
  ~SilenceWatch();
  SilenceWatch(const SilenceWatch&) = delete;
  SilenceWatch& operator=(const SilenceWatch&) = delete;

  // Stops the watch; what it saw when it gave the wait up (unreached or
  // idle), none when it did not.
  std::optional<ClientSeen> stop();

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool stopped = false;                // guarded by mutex
    std::uint64_t round = 0;             // guarded by mutex: the ask an answer is for
    std::optional<ClientSeen> answer;    // guarded by mutex
    std::optional<ClientSeen> gave_up;   // guarded by mutex
  };
  static void watch(const std::shared_ptr<State>& state, const std::shared_ptr<Connection>& connection,
                    std::chrono::milliseconds silence, std::chrono::milliseconds ask_bound, const Ask& ask);

  const std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;  // last: it starts once the rest is built
};

}  // namespace cv::redis
