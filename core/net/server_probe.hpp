// What kind of server answers on a port, told from its first bytes. A
// connection pointed at the wrong port fails with the client library's
// words for a broken protocol ("invalid response to SSL negotiation", a lost
// handshake, a timeout); this names what is there instead. Only servers
// whose first reply is cheap to recognise are told apart.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/conn_config.hpp"
#include "core/error.hpp"
#include "core/http/client.hpp"

namespace cv::net {

// `unasked`: a port that sent bytes before it was asked which are none of
// the greetings told here.
enum class ServerKind : std::uint8_t { unknown, postgres, mysql, redis, http, ssh, unasked };

// A server that speaks first: MySQL and MariaDB send their greeting (protocol
// version 10 after the packet header), SSH its version line. An HTTP reply
// sent unasked is told as HTTP; anything else is `unasked` (empty: unknown).
ServerKind kind_of_greeting(std::string_view greeting);

// What a probe found on a port, and whether the port spoke before it was
// asked: only MySQL/MariaDB and SSH servers do, so an HTTP reply that came
// unasked is no HTTP server's either.
struct ProbeAnswer {
  ServerKind kind = ServerKind::unknown;
  bool unasked = false;
};
ProbeAnswer probe_port(const std::string& host, std::uint16_t port, int budget_ms);

// The answer of a server that waits for the client to a probe: PostgreSQL
// answers its SSL request with one byte, an HTTP server a line such as
// "PING" with a status line, Redis with PONG or a refusal.
ServerKind kind_of_reply(std::string_view reply);

// "a MySQL/MariaDB server", "an HTTP server", ...; empty for unknown.
std::string_view server_words(ServerKind kind);

// Connects to host:port, waits briefly for a greeting, else sends the
// probes one connection each and reads the answers. Unknown when nothing
// recognisable answers within `budget_ms`.
ServerKind probe_server(const std::string& host, std::uint16_t port, int budget_ms);

// The error for a connection of `engine_name` whose port (the tunnel's local
// end when there is one) answered as another kind of server than `expected`: "The server at {host}:{port} answered as a
// MySQL/MariaDB server, not PostgreSQL."; for a port that sent something
// unasked that no `expected` server sends, "The server at {host}:{port} does
// not answer as a {engine} server: ..."; none when the port answered as
// expected or could not be told.
std::optional<AppError> other_server_error(const ConnectRequest& request, ServerKind expected,
                                           std::string_view engine_name, int budget_ms = 1500);

// `error`, a failed connect of `request`, or the error naming the kind of
// server that answered instead of `expected`. A refused sign-in came from the
// expected server itself and refused settings never reached one, so those
// are returned as they are; so is any error of a tunnel not opened yet.
AppError with_other_server(const ConnectRequest& request, ServerKind expected, AppError error);

// other_server_error in the engine's own name.
std::optional<AppError> other_server_of_engine(const ConnectRequest& request, ServerKind expected,
                                               int budget_ms = 1500);

// other_server_of_engine for a connect still under way, whose peer has only
// been slow so far. A Redis port is asked once, with the inline PING a
// Redis server answers (a server that speaks first greets on that
// connection too): a Redis server across a slow link is not sent another
// protocol's requests. A port of another kind fails the Redis opening soon
// by itself, and is probed in full then.
std::optional<AppError> other_server_while_waiting(const ConnectRequest& request, ServerKind expected,
                                                   int budget_ms);

// How long a connect runs before its port is probed: a right server has
// answered by then, and a wrong one is named without waiting for the
// connect's own time-out.
inline constexpr int kProbeAfterMs = 1000;

// How long past the connect time-out an open may take to end in its own
// words before the wait for it ends.
inline constexpr std::chrono::milliseconds kConnectEndGrace{300};

// timeout "Timed out connecting to {host}:{port}." of the connection's own
// address.
AppError connect_timed_out(const ConnectRequest& request);

// Runs `open` on a copy of `request` on a thread of its own; when it has not
// ended within kProbeAfterMs, probes the port, and one that answered as
// another kind of server than `expected` ends the wait at once with the error
// naming it (the open goes on to its own time-out and its result is dropped).
// Else the open's result, a failure named by with_other_server. `expected`
// unknown: any kind that can be told is another. With a connect time-out, an
// open not ended by it (and kConnectEndGrace) ends the wait as
// connect_timed_out, the open left to end by itself.
template <class T>
Result<T> open_naming_other_server(const ConnectRequest& request, ServerKind expected,
                                   std::function<Result<T>(const ConnectRequest&)> open);

// ---- implementation details follow ----

template <class T>
Result<T> open_naming_other_server(const ConnectRequest& request, ServerKind expected,
                                   std::function<Result<T>(const ConnectRequest&)> open) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result<T>> result;
    ConnectRequest request;
  };
  auto shared = std::make_shared<Shared>();
  shared->request = request;
  const std::uint32_t timeout_secs = request.config.connect_timeout_secs;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_secs) + kConnectEndGrace;
  // Joined whenever the open's result is taken, so that no thread of a
  // finished connect outlives its caller; left running only when the wait
  // ends early because another kind of server answered.
  // The open keeps the bound of the caller's HTTP calls (a connect's time-out).
  std::thread opener([shared, open = std::move(open), bound = http::CallBound::current()] {
    std::optional<http::CallBound> kept;
    if (bound) kept.emplace(*bound);
    Result<T> result = open(shared->request);
    std::lock_guard lock(shared->mutex);
    shared->result.emplace(std::move(result));
    shared->done.notify_all();
  });
  const auto taken = [&](bool probed) -> Result<T> {
    {
      std::unique_lock lock(shared->mutex);
      const auto ended = [&] { return shared->result.has_value(); };
      if (timeout_secs == 0) {
        shared->done.wait(lock, ended);
      } else if (!shared->done.wait_until(lock, until, ended)) {
        lock.unlock();
        opener.detach();
        return std::unexpected(connect_timed_out(request));
      }
    }
    opener.join();
    Result<T> result = std::move(*shared->result);
    if (result || probed) return result;
    return std::unexpected(with_other_server(request, expected, std::move(result.error())));
  };
  {
    std::unique_lock lock(shared->mutex);
    if (shared->done.wait_for(lock, std::chrono::milliseconds(kProbeAfterMs),
                              [&] { return shared->result.has_value(); })) {
      lock.unlock();
      return taken(false);
    }
  }
  // The probe takes no more than what the connect time-out leaves: the
  // connect as a whole ends on time.
  const int left_ms = timeout_secs == 0 ? 1600 : static_cast<int>(timeout_secs) * 1000 - kProbeAfterMs;
  const int budget_ms = std::min(1500, left_ms - 100);
  if (budget_ms < 200) return taken(true);
  if (std::optional<AppError> other = other_server_while_waiting(request, expected, budget_ms)) {
    opener.detach();
    return std::unexpected(std::move(*other));
  }
  return taken(true);
}

}  // namespace cv::net
