// Resolution runs on a thread of its own so that a stuck resolver cannot
// outlive the deadline; connects are non-blocking and polled.
#include "core/net/tcp_connect.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/net/connect_cancel.hpp"

namespace cv::net {
namespace {

// The two vectors run in step: lengths[i] belongs to addresses[i], since connect() needs the real
// size and not that of sockaddr_storage.
struct Resolved {
  std::vector<sockaddr_storage> addresses;
  std::vector<socklen_t> lengths;
};

// Owned jointly by the waiting caller and the detached thread, so it outlives whichever leaves
// first. `result` is read only once `done` is set, both under `mutex`.
struct Resolution {
  std::mutex mutex;
  std::condition_variable done_signal;
  bool done = false;
  Resolved result;
};

// How often a resolution's wait looks at its cancel.
constexpr auto kCancelLook = std::chrono::milliseconds(10);

// Empty when the deadline passes or the cancel fires first; the thread then
// finishes alone.
std::optional<Resolved> resolve(const std::string& host, std::uint16_t port, Deadline deadline,
                                const ConnectCancel* cancel) {
  auto shared = std::make_shared<Resolution>();
  // Host and port are captured by copy because the caller may have returned while getaddrinfo
  // still runs.
  std::thread([shared, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a fixed socket type the resolver would list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    Resolved resolved;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) == 0) {
      for (addrinfo* at = list; at != nullptr; at = at->ai_next) {
        sockaddr_storage address{};
        std::memcpy(&address, at->ai_addr, at->ai_addrlen);
        resolved.addresses.push_back(address);
        resolved.lengths.push_back(at->ai_addrlen);
      }
      ::freeaddrinfo(list);
    }
    // The lock is taken only after the lookup, so a slow resolver never keeps the waiter from its
    // deadline. A failed lookup also sets `done`, with an empty list.
    std::lock_guard lock(shared->mutex);
    shared->result = std::move(resolved);
    shared->done = true;
    shared->done_signal.notify_all();
  }).detach();
  std::unique_lock lock(shared->mutex);
  while (!shared->done) {
    if (cancel != nullptr && cancel->fired()) return std::nullopt;
    // With a cancel the wait is cut into slices: 500 ms before the deadline it wakes after 10 ms,
    // finds neither `done` nor the deadline reached, and looks at the cancel again.
    const Deadline until = cancel != nullptr ? std::min(deadline, std::chrono::steady_clock::now() + kCancelLook)
                                             : deadline;
    if (!shared->done_signal.wait_until(lock, until, [&] { return shared->done; }) &&
        std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
  }
  return std::move(shared->result);
}

}  // namespace

UniqueFd::UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(std::exchange(other.fd_, -1));
  return *this;
}

// The caller now has to close the descriptor; this object is left empty.
int UniqueFd::release() { return std::exchange(fd_, -1); }

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Part milliseconds are dropped, so 0.4 ms left already counts as 0, which callers take as timed
// out. With a cap of 1000, 2500 ms left gives 1000 and 300 gives 300.
int remaining_ms(Deadline deadline, int cap_ms) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() < cap_ms ? static_cast<int>(left.count()) : cap_ms;
}

TcpResult tcp_connect(const std::string& host, std::uint16_t port, Deadline deadline,
                      const ConnectCancel* cancel) {
  const auto cancelled = [cancel] { return cancel != nullptr && cancel->fired(); };
  auto resolved = resolve(host, port, deadline, cancel);
  // An empty resolution means either cancel or deadline, so the cancel is asked first to tell them
  // apart.
  if (cancelled()) return TcpFailed{ECANCELED};
  if (!resolved) return TcpTimedOut{};
  if (resolved->addresses.empty()) return TcpFailed{0};

  int last_failure = 0;
  // Addresses share the one deadline: a refused one passes on to the next, but running out of time
  // ends the whole call. Each `continue` closes that attempt's socket through UniqueFd.
  for (std::size_t i = 0; i < resolved->addresses.size(); ++i) {
    if (cancelled()) return TcpFailed{ECANCELED};
    const auto* address = reinterpret_cast<const sockaddr*>(&resolved->addresses[i]);
    UniqueFd fd(::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!fd) {
      last_failure = errno;
      continue;
    }
    int error = 0;
    if (::connect(fd.get(), address, resolved->lengths[i]) != 0) {
      // A non-blocking connect normally reports EINPROGRESS; its outcome comes later through poll.
      if (errno != EINPROGRESS) {
        last_failure = errno;
        continue;
      }
      while (true) {
        // Without a descriptor to wait on, the cancel is looked at often.
        const bool signalled = cancel != nullptr && cancel->signal_fd() >= 0;
        // The cap only bounds one poll, not the connect: a poll that ends with nothing ready loops
        // and measures the time left afresh.
        const int wait = remaining_ms(deadline, cancel != nullptr && !signalled ? 10 : 1000);
        if (wait == 0) return TcpTimedOut{};
        // A negative descriptor is left out of the poll.
        pollfd entries[2] = {{fd.get(), POLLOUT, 0}, {signalled ? cancel->signal_fd() : -1, POLLIN, 0}};
        const int ready = ::poll(entries, 2, wait);
        if (cancelled()) return TcpFailed{ECANCELED};
        if (ready < 0 && errno != EINTR) {
          error = errno;
          break;
        }
        // Any event ends the wait, as a failed connect wakes the poll too. SO_ERROR then tells
        // which it was, 0 meaning connected.
        if (ready > 0 && entries[0].revents != 0) {
          socklen_t length = sizeof error;
          if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
          break;
        }
      }
    }
    if (error != 0) {
      last_failure = error;
      continue;
    }
    // Without no-delay small requests only wait longer.
    const int on = 1;
    (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
  }
  return TcpFailed{last_failure};
}

void set_tcp_keepalive(int fd, std::uint32_t idle_secs) {
  if (idle_secs == 0) return;
  const int on = 1;
  const int idle = static_cast<int>(idle_secs);
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
}

}  // namespace cv::net
