// The thread behind a HopSession: it owns the libssh session once the hop is
// authenticated and relays every forwarding channel opened on it, with the
// keep-alives of the client settings. All libssh calls on the session happen
// on this thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <libssh/libssh.h>

#include "core/conn_config.hpp"
#include "ssh/hop.hpp"
#include "ssh/hop_errors.hpp"
#include "ssh/internal/fd.hpp"
#include "ssh/internal/transport_meter.hpp"

namespace cv::ssh::internal {

inline constexpr std::chrono::seconds kReleaseGrace{2};

// Hop threads that have not ended yet, released or not.
std::size_t running_session_threads();

// Ends a session that runs on a duplicate of `transport` (still open): with
// `disconnect` it says goodbye first. libssh closes the duplicate itself
// when the connection fails, but only forgets it on a disconnect; it is
// closed here when it still holds the transport's socket.
void free_session(ssh_session session, bool disconnect, int transport);

class SessionCore : public std::enable_shared_from_this<SessionCore> {
 public:
  // Takes ownership of the connected, authenticated, non-blocking `session`
  // and of `transport`, the original of the duplicate the session runs on.
  SessionCore(ssh_session session, UniqueFd transport, TransportMeter meter, SshHop hop,
              std::shared_ptr<const SshClientSettings> settings, std::shared_ptr<HopSession> previous);
  SessionCore(const SessionCore&) = delete;
  SessionCore& operator=(const SessionCore&) = delete;
  ~SessionCore();

  // Starts the thread; false when it could not be started.
  bool start();

  // The last HopSession is gone. Waits up to `grace` for the relayed
  // channels to end and joins the thread; past that the thread goes on alone
  // until they do.
  void release(std::chrono::milliseconds grace);

  bool closed() const { return closed_.load(); }
  const SshHop& hop() const { return hop_; }

  void open_forward(std::string host, std::uint16_t port, std::string originator, int local_fd,
                    std::function<void(std::optional<ClientFailure>)> on_open,
                    std::shared_ptr<std::atomic<std::uint64_t>> delivered);

 private:
  struct Request {
    std::string host;
    std::uint16_t port = 0;
    std::string originator;
    UniqueFd fd;
    std::function<void(std::optional<ClientFailure>)> on_open;
    std::shared_ptr<std::atomic<std::uint64_t>> delivered;
  };
  struct Bridge;

  void run(std::shared_ptr<SessionCore> self);
  void wake();

  ssh_session session_;
  UniqueFd transport_;
  const TransportMeter meter_;
  const SshHop hop_;
  const std::shared_ptr<const SshClientSettings> settings_;
  std::shared_ptr<HopSession> previous_;  // touched by the thread only once started
  UniqueFd wake_fd_;
  std::thread thread_;
  std::atomic<bool> closed_{false};

  // Guards the requests, the release flag and the thread's last word.
  std::mutex mutex_;
  std::condition_variable stopping_signal_;
  std::vector<Request> requests_;
  bool released_ = false;
  bool stopping_ = false;
};

}  // namespace cv::ssh::internal
