// The local listener of a route: one accept thread that hands every
// connection to the last hop as a forwarding channel, without waiting for
// the channel to open.
#include "ssh/tunnel.hpp"

#include <cerrno>
#include <mutex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "ssh/internal/fd.hpp"
#include "ssh/internal/os_error.hpp"
#include "ssh/log.hpp"

namespace cv::ssh {

using internal::UniqueFd;

// What the channels' callbacks, which may outlive the handle, leave for it.
struct Refusal {
  // Guards last, which a channel's callback writes while channel_refusal() may be reading it on
  // another thread.
  std::mutex mutex;
  std::optional<AppError> last;
};

// State shared by the handle and its accept thread. start() fills every field run() reads before
// the thread begins, and the destructor touches last_hop only after joining it, so apart from
// finished and the refusal nothing here needs a lock.
struct TunnelHandle::Accept {
  UniqueFd listener;
  UniqueFd stop_fd;
  std::shared_ptr<HopSession> last_hop;
  std::string target_host;
  std::uint16_t target_port = 0;
  std::atomic<bool> finished{false};
  // Held through its own shared_ptr so that each callback can keep a copy and still write to it
  // after this Accept is gone.
  std::shared_ptr<Refusal> refusal = std::make_shared<Refusal>();
  std::thread thread;

  // Body of the accept thread. It sleeps in poll with no timeout until a client connects or the
  // destructor writes to stop_fd, and leaves the loop on a stop or on an error that retrying would
  // not clear.
  void run() {
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {stop_fd.get(), POLLIN, 0}};
    while (true) {
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // The stop is checked before the listener, so a client that arrives together with it is no
      // longer accepted.
      if ((fds[1].revents & POLLIN) != 0) break;
      if (fds[0].revents == 0) continue;
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      // The listener is non-blocking because a client can vanish between poll and accept4. The
      // call then gives EAGAIN and the loop returns to poll, where a blocking accept would sleep
      // without noticing stop_fd.
      const int fd = ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        // Any other failure ends the route; the closed query reports it.
        break;
      }
      // The accepted descriptor is handed to open_forward and not closed in this loop. The
      // callback captures copies instead of this, because it may run after the handle and its
      // Accept have been destroyed.
      last_hop->open_forward(
          target_host, target_port, peer_text(peer), fd,
          [refusal = refusal, hop = last_hop->hop(), host = target_host,
           port = target_port](std::optional<ClientFailure> failure) {
            if (!failure) return;
            ssh_log().warn("ssh tunnel could not open a channel error={}", failure->text);
            // Other failures are only logged. Just a refused channel is kept for
            // channel_refusal(), and a later refusal replaces an earlier one.
            if (failure->category != ClientFailure::Category::channel_open_refused) return;
            std::lock_guard lock(refusal->mutex);
            refusal->last = channel_refused_error(hop, host, port, *failure);
          });
    }
    // The port is closed before the flag is raised, so whoever sees finished as true can rely on
    // the listener being gone.
    listener.reset();
    finished.store(true);
  }

  static std::string peer_text(const sockaddr_storage& peer) {
    char text[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, text, sizeof text);
    } else {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, text, sizeof text);
    }
    return text;
  }
};

TunnelHandle::TunnelHandle(std::vector<std::shared_ptr<HopSession>> hops, SocketAddress local_addr,
                           std::shared_ptr<Accept> accept)
    : hops_(std::move(hops)), local_addr_(local_addr), accept_(std::move(accept)) {}

TunnelHandle::~TunnelHandle() {
  // An eventfd takes writes of exactly eight bytes. Nothing reads the counter back, so stop_fd
  // stays readable and the thread sees the stop even if it was busy outside poll at this moment.
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(accept_->stop_fd.get(), &one, sizeof one);
  // Must come before the resets below, since run() uses last_hop until it returns.
  if (accept_->thread.joinable()) accept_->thread.join();
  // Accept holds a second reference to the last hop. Dropping it first lets the loop below give up
  // the handle's last share of that hop in its turn.
  accept_->last_hop.reset();
  for (auto& hop : hops_) hop.reset();
}

bool TunnelHandle::closed() const {
  if (accept_->finished.load()) return true;
  for (const auto& hop : hops_) {
    if (hop->closed()) return true;
  }
  return false;
}

std::optional<AppError> TunnelHandle::channel_refusal() const {
  // The copy is made under the lock, so the caller gets a value that later refusals cannot change.
  std::lock_guard lock(accept_->refusal->mutex);
  return accept_->refusal->last;
}

void TunnelHandle::release_without_waiting() {
  for (const auto& hop : hops_) hop->release_without_waiting();
}

AppError tunnel_port_error(int os_error) {
  return AppError::network(
             fmt::format("Cannot open the local tunnel port: {}", internal::os_error_text(os_error)))
      .with_action("Check the host, port and that the server is reachable from this machine.");
}

Result<std::unique_ptr<TunnelHandle>> TunnelHandle::start(std::vector<std::shared_ptr<HopSession>> hops,
                                                          std::string target_host,
                                                          std::uint16_t target_port) {
  // Checked first because hops.back() below is undefined on an empty vector.
  if (hops.empty()) return std::unexpected(AppError::internal("An SSH route needs at least one hop."));
  auto accept = std::make_shared<Accept>();
  accept->listener = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!accept->listener) return std::unexpected(tunnel_port_error(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port; getsockname below writes the chosen one back into
  // address.
  address.sin_port = 0;
  if (::bind(accept->listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(accept->listener.get(), SOMAXCONN) != 0) {
    return std::unexpected(tunnel_port_error(errno));
  }
  socklen_t length = sizeof address;
  if (::getsockname(accept->listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(tunnel_port_error(errno));
  }
  // The counter starts at 0, so poll does not report stop_fd until the destructor writes to it.
  accept->stop_fd = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!accept->stop_fd) return std::unexpected(tunnel_port_error(errno));
  accept->last_hop = hops.back();
  accept->target_host = std::move(target_host);
  accept->target_port = target_port;

  auto local = SocketAddress::from_ip_text("127.0.0.1", ntohs(address.sin_port));
  try {
    // Started last, once all that run() reads is in place. A raw pointer is enough because the
    // handle's destructor joins the thread before it gives up accept_.
    accept->thread = std::thread([raw = accept.get()] { raw->run(); });
  } catch (const std::system_error& error) {
    return std::unexpected(tunnel_port_error(error.code().value()));
  }
  // The constructor is private, which std::make_unique could not reach, hence the plain new.
  return std::unique_ptr<TunnelHandle>(new TunnelHandle(std::move(hops), *local, std::move(accept)));
}

Result<std::unique_ptr<TunnelHandle>> open_ssh_route(const SshTunnel& route,
                                                     const std::vector<std::optional<std::string>>& secrets,
                                                     std::shared_ptr<HostKeyStore> store,
                                                     std::string target_host, std::uint16_t target_port,
                                                     std::chrono::seconds hop_timeout,
                                                     std::shared_ptr<const SshClientSettings> settings) {
  // Points into route, which outlives this call, so no hop settings are copied.
  std::vector<const SshHop*> chain;
  for (const auto& jump : route.jumps) chain.push_back(&jump);
  chain.push_back(&route.host);

  std::vector<std::shared_ptr<HopSession>> hops;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    // Taken anew for each hop, so the limits add up: three hops at 10 seconds each may take about
    // 30 seconds in all.
    const auto deadline = std::chrono::steady_clock::now() + hop_timeout;
    // With two hops and one secret, hop 0 gets secrets[0] and hop 1 gets none.
    auto secret = i < secrets.size() ? secrets[i] : std::nullopt;
    auto hop = connect_hop(std::move(secret), settings, *chain[i], store,
                           hops.empty() ? nullptr : hops.back(), deadline);
    if (!hop) {
      // Let go of the later hops first, so each earlier one can end at once;
      // none waits for its server, whose time the failure may have used up.
      for (const auto& opened : hops) opened->release_without_waiting();
      while (!hops.empty()) hops.pop_back();
      return std::unexpected(std::move(hop.error()));
    }
    hops.push_back(std::move(*hop));
  }
  auto tunnel = TunnelHandle::start(std::move(hops), std::move(target_host), target_port);
  if (!tunnel) return std::unexpected(std::move(tunnel.error()));
  return std::move(*tunnel);
}

}  // namespace cv::ssh
