// The relay loop of one hop: poll on the SSH socket, the local end of every
// channel and a wake-up descriptor; move bytes both ways within the SSH
// windows; end a channel when both directions are done or one fails.
#include "ssh/internal/session_core.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "ssh/internal/tcp_connect.hpp"

// Exported by libssh 0.10 but missing from its public header: sends the
// OpenSSH keep-alive global request with a reply wanted, without waiting.
extern "C" int ssh_send_keepalive(ssh_session session);

namespace cv::ssh::internal {
namespace {

constexpr std::size_t kCopyBuffer = 8192;
constexpr int kMaxPollMs = 1000;
constexpr int kPumpRounds = 64;

using Clock = std::chrono::steady_clock;

std::atomic<std::size_t> running_threads{0};

}  // namespace

std::size_t running_session_threads() { return running_threads.load(); }

void free_session(ssh_session session, bool disconnect, int transport) {
  const int given = ssh_get_fd(session);
  if (disconnect) ssh_disconnect(session);
  ssh_free(session);
  if (given < 0 || given == transport) return;
  // Once libssh closed it, the number may already be another socket's.
  struct stat ours {};
  struct stat theirs {};
  if (::fstat(transport, &ours) == 0 && ::fstat(given, &theirs) == 0 && ours.st_dev == theirs.st_dev &&
      ours.st_ino == theirs.st_ino) {
    ::close(given);
  }
}

struct SessionCore::Bridge {
  UniqueFd fd;
  ssh_channel channel = nullptr;
  std::string host;
  std::uint16_t port = 0;
  std::string originator;
  std::function<void(std::optional<ClientFailure>)> on_open;
  std::shared_ptr<std::atomic<std::uint64_t>> delivered;
  bool open = false;
  bool finished = false;

  // local -> channel
  std::array<char, kCopyBuffer> up{};
  std::size_t up_len = 0;
  std::size_t up_off = 0;
  bool local_eof = false;
  bool eof_sent = false;

  // channel -> local
  std::array<char, kCopyBuffer> down{};
  std::size_t down_len = 0;
  std::size_t down_off = 0;
  bool remote_eof = false;
  bool local_shut = false;

  ~Bridge() {
    if (channel != nullptr) {
      if (open) ssh_channel_close(channel);
      ssh_channel_free(channel);
    }
  }

  // The callback runs before the local socket closes, so whoever reads
  // that close can already learn why the channel did not open.
  void fail_open(const ClientFailure& failure) {
    auto callback = std::move(on_open);
    finished = true;
    if (callback) callback(failure);
    fd.reset();
  }

  // One round of copying in both directions; true when anything moved.
  bool pump() {
    bool progress = false;
    auto fail = [this] {
      finished = true;
      return true;
    };

    if (!local_shut) {
      if (down_off == down_len && !remote_eof) {
        const int n = ssh_channel_read_nonblocking(channel, down.data(), kCopyBuffer, 0);
        if (n > 0) {
          down_len = static_cast<std::size_t>(n);
          down_off = 0;
          progress = true;
        } else if (n == SSH_EOF || (n == 0 && ssh_channel_is_eof(channel))) {
          remote_eof = true;
          progress = true;
        } else if (n < 0) {
          return fail();
        }
      }
      if (down_off < down_len) {
        const ssize_t w = ::send(fd.get(), down.data() + down_off, down_len - down_off,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
          down_off += static_cast<std::size_t>(w);
          if (delivered) delivered->fetch_add(static_cast<std::uint64_t>(w));
          progress = true;
        } else if (w == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          return fail();
        }
      }
      if (remote_eof && down_off == down_len) {
        if (::shutdown(fd.get(), SHUT_WR) != 0 && errno != ENOTCONN) return fail();
        local_shut = true;
        progress = true;
      }
    }

    if (!local_eof && up_off == up_len) {
      const std::uint32_t window = ssh_channel_window_size(channel);
      if (window > 0) {
        const std::size_t want = std::min<std::size_t>(kCopyBuffer, window);
        const ssize_t n = ::recv(fd.get(), up.data(), want, MSG_DONTWAIT);
        if (n > 0) {
          up_len = static_cast<std::size_t>(n);
          up_off = 0;
          progress = true;
        } else if (n == 0) {
          local_eof = true;
          progress = true;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          return fail();
        }
      }
    }
    if (up_off < up_len) {
      const int w = ssh_channel_write(channel, up.data() + up_off,
                                      static_cast<std::uint32_t>(up_len - up_off));
      if (w == SSH_ERROR) return fail();
      if (w > 0) {
        up_off += static_cast<std::size_t>(w);
        progress = true;
      }
    }
    if (local_eof && up_off == up_len && !eof_sent) {
      if (ssh_channel_send_eof(channel) == SSH_ERROR) return fail();
      eof_sent = true;
      progress = true;
    }

    if (local_shut && (eof_sent || ssh_channel_is_closed(channel))) finished = true;
    return progress;
  }

  short local_events() const {
    short events = 0;
    if (!open || finished) return 0;
    if (!local_eof && up_off == up_len && ssh_channel_window_size(channel) > 0) events |= POLLIN;
    if (down_off < down_len) events |= POLLOUT;
    return events;
  }
};

SessionCore::SessionCore(ssh_session session, UniqueFd transport, TransportMeter meter, SshHop hop,
                         std::shared_ptr<const SshClientSettings> settings,
                         std::shared_ptr<HopSession> previous)
    : session_(session),
      transport_(std::move(transport)),
      meter_(std::move(meter)),
      hop_(std::move(hop)),
      settings_(std::move(settings)),
      previous_(std::move(previous)),
      wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

SessionCore::~SessionCore() {
  // The thread frees the session when it ends; a core whose thread never
  // ran still owns it.
  if (session_ != nullptr) free_session(session_, true, transport_.get());
}

bool SessionCore::start() {
  if (!wake_fd_) return false;
  ++running_threads;
  try {
    thread_ = std::thread(&SessionCore::run, this, shared_from_this());
  } catch (const std::system_error&) {
    --running_threads;
    return false;
  }
  return true;
}

void SessionCore::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_.get(), &one, sizeof one);
}

void SessionCore::open_forward(std::string host, std::uint16_t port, std::string originator,
                               int local_fd, std::function<void(std::optional<ClientFailure>)> on_open,
                               std::shared_ptr<std::atomic<std::uint64_t>> delivered) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back({std::move(host), port, std::move(originator), UniqueFd(local_fd), std::move(on_open),
                         std::move(delivered)});
  }
  wake();
}

void SessionCore::release(std::chrono::milliseconds grace) {
  if (!thread_.joinable()) return;
  if (std::this_thread::get_id() == thread_.get_id()) {
    thread_.detach();
    return;
  }
  bool stopping = false;
  {
    std::unique_lock lock(mutex_);
    released_ = true;
    wake();
    stopping = stopping_signal_.wait_for(lock, grace, [&] { return stopping_; });
  }
  if (stopping) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

void SessionCore::run(std::shared_ptr<SessionCore> self) {
  std::vector<std::unique_ptr<Bridge>> bridges;
  ssh_event event = ssh_event_new();
  bool dead = event == nullptr || ssh_event_add_session(event, session_) != SSH_OK;
  std::optional<ClientFailure> death;
  if (dead) {
    death = ClientFailure{ClientFailure::Category::other, "Inconsistent state of the protocol"};
    closed_.store(true);
  }
  // Any byte from the server counts as an answer; the meter counts them
  // below libssh, which may read them inside any of its calls.
  Clock::time_point last_activity = Clock::now();
  std::uint64_t last_received = meter_.received();
  unsigned unanswered = 0;
  auto note_activity = [&] {
    const std::uint64_t received = meter_.received();
    if (received != last_received) {
      last_received = received;
      last_activity = Clock::now();
      unanswered = 0;
    }
  };
  bool released = false;

  auto die = [&](ClientFailure why) {
    dead = true;
    death = std::move(why);
    closed_.store(true);
    for (auto& bridge : bridges) {
      if (!bridge->open) bridge->fail_open(*death);
    }
    bridges.clear();
  };

  while (true) {
    std::uint64_t ignored = 0;
    [[maybe_unused]] const ssize_t drained = ::read(wake_fd_.get(), &ignored, sizeof ignored);
    std::vector<Request> requests;
    {
      std::lock_guard lock(mutex_);
      requests.swap(requests_);
      released = released_;
    }
    for (auto& request : requests) {
      auto bridge = std::make_unique<Bridge>();
      bridge->fd = std::move(request.fd);
      bridge->host = std::move(request.host);
      bridge->port = request.port;
      bridge->originator = std::move(request.originator);
      bridge->on_open = std::move(request.on_open);
      bridge->delivered = std::move(request.delivered);
      if (dead) {
        bridge->fail_open(*death);
        continue;
      }
      bridge->channel = ssh_channel_new(session_);
      if (bridge->channel == nullptr) {
        bridge->fail_open(failure_from_libssh(ssh_get_error(session_)));
        continue;
      }
      bridges.push_back(std::move(bridge));
    }

    if (!dead) {
      ssh_event_dopoll(event, 0);
      for (auto& bridge : bridges) {
        if (bridge->open || bridge->finished) continue;
        const int rc = ssh_channel_open_forward(bridge->channel, bridge->host.c_str(), bridge->port,
                                                bridge->originator.c_str(), 0);
        if (rc == SSH_OK) {
          bridge->open = true;
          if (auto callback = std::move(bridge->on_open)) callback(std::nullopt);
        } else if (rc == SSH_ERROR) {
          bridge->fail_open(failure_from_libssh(ssh_get_error(session_)));
        }
      }
      for (int round = 0; round < kPumpRounds; ++round) {
        bool progress = false;
        for (auto& bridge : bridges) {
          if (bridge->open && !bridge->finished) progress = bridge->pump() || progress;
        }
        if (!progress) break;
      }
      std::erase_if(bridges, [](const auto& bridge) { return bridge->finished; });

      note_activity();
      if ((ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0 ||
          ssh_is_connected(session_) == 0) {
        die(failure_from_libssh(ssh_get_error(session_)));
      } else if (Clock::now() - last_activity >= settings_->keepalive_interval) {
        if (unanswered >= settings_->keepalive_limit) {
          die(ClientFailure{ClientFailure::Category::other, "Keepalive timeout"});
        } else {
          // libssh sends a new request only once the previous one's answer
          // has been collected, which the first call does when it came.
          ssh_send_keepalive(session_);
          ssh_send_keepalive(session_);
          ++unanswered;
          last_activity = Clock::now();
        }
      }
    }

    if (released && bridges.empty()) {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      stopping_signal_.notify_all();
      break;
    }

    std::vector<pollfd> fds;
    fds.push_back({wake_fd_.get(), POLLIN, 0});
    const int ssh_fd = dead ? -1 : ssh_get_fd(session_);
    if (ssh_fd >= 0) {
      short events = POLLIN;
      if ((ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0) events |= POLLOUT;
      fds.push_back({ssh_fd, events, 0});
    }
    for (const auto& bridge : bridges) {
      if (const short events = bridge->local_events(); events != 0) fds.push_back({bridge->fd.get(), events, 0});
    }
    int timeout = -1;
    if (!dead) {
      timeout = remaining_ms(last_activity + settings_->keepalive_interval, kMaxPollMs);
    }
    ::poll(fds.data(), fds.size(), timeout);
  }

  bridges.clear();
  if (event != nullptr) {
    ssh_event_remove_session(event, session_);
    ssh_event_free(event);
  }
  free_session(session_, !dead, transport_.get());
  session_ = nullptr;
  transport_.reset();
  closed_.store(true);
  // The hop before this one may end now; its own thread is joined here.
  previous_.reset();
  self.reset();
  --running_threads;
}

}  // namespace cv::ssh::internal
