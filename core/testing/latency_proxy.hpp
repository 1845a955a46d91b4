// For engine tests: a TCP proxy on 127.0.0.1 in front of one server that
// makes it seem far away. Each connection to the server costs a round trip
// before its first byte goes on, and every chunk, either way, is held half a
// round trip: a distant server or one behind an SSH hop. stall() then holds
// every byte of every connection, those opened later included (a cancel's
// own): a server that cannot hear.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.hpp"

namespace cv::testing {

// A listening socket on 127.0.0.1 at a port the system chooses; `port`
// takes that port.
inline int loopback_listener(std::uint16_t& port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 64);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return listener;
}

class LatencyProxy {
 public:
  LatencyProxy(std::string host, std::uint16_t port, std::chrono::milliseconds round_trip)
      : host_(host == "localhost" ? "127.0.0.1" : std::move(host)),
        port_(port),
        round_trip_(round_trip) {
    listener_ = loopback_listener(listen_port_);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~LatencyProxy() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (std::thread& link : links_) link.join();
    ::close(listener_);
    if (filler_ >= 0) ::close(filler_);
  }
  LatencyProxy(const LatencyProxy&) = delete;
  LatencyProxy& operator=(const LatencyProxy&) = delete;

  std::uint16_t port() const { return listen_port_; }
  // The first chunk each connection sent, in the order they came (empty for
  // one that sent nothing yet).
  std::vector<std::string> openings() const {
    std::lock_guard lock(openings_mutex_);
    return openings_;
  }
  // The local ports of the connections to the server, one for each
  // connection that reached it, by which the server's own lists show them.
  std::vector<std::uint16_t> server_ports() const {
    std::lock_guard lock(openings_mutex_);
    return server_ports_;
  }
  // The bytes the servers sent that have reached their clients, over all
  // connections: how far a reply has come, whatever the machine's speed.
  std::size_t passed_to_clients() const { return passed_to_clients_.load(); }
  // From now on nothing passes, either way, on any connection.
  void stall() { stalled_ = true; }
  // Whether every connection stalls now (stall(), or a needle sent).
  bool stalled() const { return stalled_.load(); }
  // From now on nothing passes, either way, on the connections open now,
  // and the server never hears them close; those opened later pass (a
  // cancel's own, a new session's): one link gone dead.
  void stall_open() {
    std::lock_guard lock(openings_mutex_);
    stalled_below_ = openings_.size();
  }
  // The same, and nothing more is taken from either side of them, so that
  // a server writing to one fills its buffers and blocks, as it does over a
  // link gone dead (stall_open takes the bytes and holds them).
  void block_open() {
    std::lock_guard lock(openings_mutex_);
    stalled_below_ = openings_.size();
    blocked_below_ = openings_.size();
  }
  // The same for one connection only, the `index`th accepted (from 0), as
  // openings() lists them.
  void stall_link(std::size_t index) { stalled_link_ = index; }
  // The same for the first connection whose client sends `needle` from now
  // on, from that chunk on (the chunk held too): a request sent into a link
  // that has just died.
  void stall_when_sent(std::string needle) {
    std::lock_guard lock(openings_mutex_);
    stall_needle_ = std::move(needle);
    stall_all_at_needle_ = false;
  }
  // The same, but from that chunk on every connection stalls, those opened
  // later too, as stall() does: a request sent as the whole route died.
  void stall_all_when_sent(std::string needle) {
    std::lock_guard lock(openings_mutex_);
    stall_needle_ = std::move(needle);
    stall_all_at_needle_ = true;
  }
  // The same for the first connection whose client sends `needle` from now
  // on, but that chunk passes, as what the client sends after it does: from
  // then on its server's bytes pass one every `gap`, none with 0 (a link
  // dying under a reply). With `hold_close` the client's close never
  // reaches the server either, which keeps the session open. With
  // `passes_server_close` and no bytes passing (a gap of 0), the server's
  // close still reaches the client, its replies lost: a session ended on
  // the server that the client hears of.
  void trickle_when_sent(std::string needle, std::chrono::milliseconds gap, bool hold_close,
                         bool passes_server_close = false) {
    std::lock_guard lock(openings_mutex_);
    dying_needle_ = std::move(needle);
    dying_gap_ms_ = gap.count();
    dying_holds_close_ = hold_close;
    dying_passes_server_close_ = passes_server_close;
  }
  // The same for the connections open now, from now on, whatever their
  // client sends: a link dying under rows still on their way. Those opened
  // later pass (a cancel's own, a new session's).
  void trickle_open(std::chrono::milliseconds gap, bool hold_close) {
    std::lock_guard lock(openings_mutex_);
    dying_gap_ms_ = gap.count();
    dying_holds_close_ = hold_close;
    dying_below_ = openings_.size();
  }
  // From now on, past the first `fast` bytes a server has sent on its
  // connection, its bytes pass `chunk` at a time, one chunk every `gap`:
  // replies that trickle in, never silent for long (or, with larger
  // chunks, a slow but steady link). The server's bytes are still taken
  // as they come, so it sees its replies sent.
  void trickle(std::size_t fast, std::chrono::milliseconds gap, std::size_t chunk = 1) {
    trickle_chunk_ = std::max<std::size_t>(chunk, 1);
    trickle_after_ = fast;
    trickle_gap_ms_ = gap.count();
  }
  // From now on each new connection is closed as soon as it is accepted
  // (with `reset`, by a reset rather than an orderly close); the ones open
  // already go on.
  enum class AtAccept { pass, close, reset };
  void at_accept(AtAccept what) { at_accept_ = what; }
  // From now on each new connection waits `delay` more before it reaches
  // the server: a sign-in slowed down (a loaded machine, a password's
  // rounds), which still ends.
  void slow_connects(std::chrono::milliseconds delay) { connect_delay_ms_ = delay.count(); }
  // From now on no new connection is taken and the listening queue is kept
  // full, so that a connect waits unanswered (its SYN dropped), as towards
  // a host gone from the network; the ones open already go on.
  void hold_connects() {
    holding_ = true;
    ::listen(listener_, 0);
    // One connection waits in the queue, which is then full.
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(listen_port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  // Closes the connections open now, the client's side at once (it reads
  // their end), the server's after: a server gone under them.
  void cut_open() {
    std::lock_guard lock(openings_mutex_);
    cut_below_ = openings_.size();
    for (const int client : clients_) {
      if (client >= 0) ::shutdown(client, SHUT_RDWR);
    }
  }

  // Resets the connections open now, both ways: the client reads a reset
  // (a middlebox or a peer that dropped the link), not an orderly close.
  void reset_open() {
    std::lock_guard lock(openings_mutex_);
    reset_below_ = openings_.size();
  }
  // The first connection that sends bytes holding `needle` is reset as
  // reset_open resets one, those bytes not passed on.
  void reset_when_sent(std::string needle) {
    std::lock_guard lock(openings_mutex_);
    reset_needle_ = std::move(needle);
  }
  // The first connection that sends bytes holding `needle` is shut on the
  // client's side only, those bytes not passed on: the client reads its
  // end, while the server's side stays open and silent until the proxy
  // goes, its session kept there, as behind a middlebox that dropped the
  // route.
  void half_close_when_sent(std::string needle) {
    std::lock_guard lock(openings_mutex_);
    half_close_needle_ = std::move(needle);
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Chunk {
    Clock::time_point due;
    std::string bytes;
  };

  void accept_loop() {
    while (!stopping_) {
      if (holding_) {
        sleep_unless_stopping(std::chrono::milliseconds(20));
        continue;
      }
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 50) <= 0 || holding_) continue;
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      if (const AtAccept what = at_accept_.load(); what != AtAccept::pass) {
        if (what == AtAccept::reset) {
          const linger abort{1, 0};
          ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        ::close(client);
        continue;
      }
      std::size_t index = 0;
      {
        std::lock_guard opened(openings_mutex_);
        openings_.emplace_back();
        clients_.push_back(client);
        index = openings_.size() - 1;
      }
      std::lock_guard lock(mutex_);
      links_.emplace_back([this, client, index] { link(client, index); });
    }
  }

  void link(int client, std::size_t index) {
    // The connect's own round trip, as on a real link.
    sleep_unless_stopping(round_trip_ + std::chrono::milliseconds(connect_delay_ms_.load()));
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    ::inet_pton(AF_INET, host_.c_str(), &address.sin_addr);
    if (stopping_ ||
        ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close_client(client, index);
      ::close(server);
      return;
    }
    sockaddr_in local{};
    socklen_t local_size = sizeof local;
    if (::getsockname(server, reinterpret_cast<sockaddr*>(&local), &local_size) == 0) {
      std::lock_guard lock(openings_mutex_);
      server_ports_.push_back(ntohs(local.sin_port));
    }
    std::thread up([this, client, server, index] { pass(client, server, index, index); });
    pass(server, client, index, std::nullopt, true);
    up.join();
    close_client(client, index);
    ::close(server);
  }

  // Closed once cut_open can no longer reach it.
  void close_client(int client, std::size_t index) {
    std::lock_guard lock(openings_mutex_);
    clients_[index] = -1;
    ::close(client);
  }

  // Copies `from` to `to`, each chunk half a round trip late; ends when the
  // proxy goes, or once `from` closed and everything it sent has gone on.
  // `downstream`: the server's side, which trickle() slows.
  void pass(int from, int to, std::size_t link_index, std::optional<std::size_t> opening = std::nullopt,
            bool downstream = false) {
    const auto dying = [&] {
      return link_index == dying_link_.load() || link_index < dying_below_.load();
    };
    const auto stalled = [&] {
      return stalled_.load() || link_index < stalled_below_.load() ||
             link_index == stalled_link_.load() ||
             (downstream && dying() && dying_gap_ms_.load() == 0);
    };
    std::deque<Chunk> held;
    bool from_open = true;
    char buffer[65536];
    std::size_t sent = 0;
    Clock::time_point next_drip = Clock::now();
    // Whether only one byte at a time may pass now.
    const auto dripping = [&] {
      return downstream &&
             ((trickle_gap_ms_.load() > 0 && sent >= trickle_after_.load()) || dying());
    };
    while (!stopping_) {
      if (link_index < reset_below_.load() || link_index == reset_link_.load()) {
        // Closed with no lingering once both directions stop (in link), the
        // client's side goes with a reset; nothing is shut before, which
        // would send the client an orderly end first.
        const linger abort{1, 0};
        ::setsockopt(downstream ? to : from, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        return;
      }
      if (link_index < cut_below_.load()) {
        ::shutdown(downstream ? to : from, SHUT_RDWR);
        ::shutdown(downstream ? from : to, SHUT_RDWR);
        return;
      }
      int wait_ms = 50;
      if (!held.empty() && !stalled()) {
        const Clock::time_point due = dripping() ? std::max(held.front().due, next_drip) : held.front().due;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now());
        wait_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 50));
      }
      if (link_index < blocked_below_.load() || link_index == blocked_link_.load()) {
        sleep_unless_stopping(std::chrono::milliseconds(50));
        continue;
      }
      pollfd readable{from, POLLIN, 0};
      if (::poll(&readable, from_open ? 1 : 0, wait_ms) > 0 && from_open) {
        const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
        if (n <= 0) {
          from_open = false;
        } else {
          if (!downstream) {
            std::lock_guard lock(openings_mutex_);
            if (opening) {
              openings_[*opening].assign(buffer, static_cast<std::size_t>(n));
              opening.reset();
            }
            if (!stall_needle_.empty() &&
                std::string_view(buffer, static_cast<std::size_t>(n)).find(stall_needle_) != std::string_view::npos) {
              if (stall_all_at_needle_) {
                stalled_ = true;
              } else {
                stalled_link_ = link_index;
              }
              stall_needle_.clear();
            }
            if (!reset_needle_.empty() &&
                std::string_view(buffer, static_cast<std::size_t>(n)).find(reset_needle_) !=
                    std::string_view::npos) {
              reset_link_ = link_index;
              reset_needle_.clear();
              continue;
            }
            if (!half_close_needle_.empty() &&
                std::string_view(buffer, static_cast<std::size_t>(n)).find(half_close_needle_) !=
                    std::string_view::npos) {
              half_close_needle_.clear();
              blocked_link_ = link_index;
              ::shutdown(from, SHUT_RDWR);
              continue;
            }
            if (!dying_needle_.empty() &&
                std::string_view(buffer, static_cast<std::size_t>(n)).find(dying_needle_) !=
                    std::string_view::npos) {
              dying_link_ = link_index;
              dying_needle_.clear();
            }
          }
          held.push_back(
              {Clock::now() + round_trip_ / 2, std::string(buffer, static_cast<std::size_t>(n))});
        }
      }
      while (!stalled() && !held.empty() && held.front().due <= Clock::now()) {
        std::string& bytes = held.front().bytes;
        std::size_t out = bytes.size();
        if (dripping()) {
          if (Clock::now() < next_drip) break;
          out = dying() ? 1 : std::min(out, trickle_chunk_.load());
          next_drip = Clock::now() + std::chrono::milliseconds(dying() ? dying_gap_ms_.load()
                                                                       : trickle_gap_ms_.load());
        } else if (downstream && trickle_gap_ms_.load() > 0 && !dying()) {
          out = std::min(out, trickle_after_.load() - sent);
        }
        if (::send(to, bytes.data(), out, MSG_NOSIGNAL) < 0) {
          from_open = false;
          held.clear();
          break;
        }
        sent += out;
        if (downstream) passed_to_clients_ += out;
        if (out == bytes.size()) {
          held.pop_front();
        } else {
          bytes.erase(0, out);
        }
      }
      if (!from_open && downstream && dying() && dying_passes_server_close_.load()) {
        ::shutdown(to, SHUT_WR);
        return;
      }
      if (!from_open && held.empty() && !stalled()) {
        // The server never hears the client's close, as over a dead link.
        if (!downstream && dying() && dying_holds_close_.load()) continue;
        ::shutdown(to, SHUT_WR);
        return;
      }
    }
  }

  void sleep_unless_stopping(std::chrono::milliseconds span) {
    const Clock::time_point until = Clock::now() + span;
    while (!stopping_ && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  std::string host_;
  std::uint16_t port_;
  std::chrono::milliseconds round_trip_;
  int listener_ = -1;
  std::uint16_t listen_port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> stalled_{false};
  std::atomic<std::size_t> passed_to_clients_{0};
  // The connections with an index below it are stalled.
  std::atomic<std::size_t> stalled_below_{0};
  // Those below it are taken nothing from either.
  std::atomic<std::size_t> blocked_below_{0};
  // The one half_close_when_sent shut, taken nothing from either.
  std::atomic<std::size_t> blocked_link_{SIZE_MAX};
  std::atomic<std::size_t> stalled_link_{SIZE_MAX};
  std::atomic<std::size_t> trickle_after_{0};
  std::atomic<std::size_t> trickle_chunk_{1};
  std::atomic<std::int64_t> trickle_gap_ms_{0};
  std::atomic<AtAccept> at_accept_{AtAccept::pass};
  std::atomic<bool> holding_{false};
  std::atomic<std::int64_t> connect_delay_ms_{0};
  int filler_ = -1;
  // The connections with an index below it are closed.
  std::atomic<std::size_t> cut_below_{0};
  // Those below it are reset, and the one reset_when_sent chose.
  std::atomic<std::size_t> reset_below_{0};
  std::atomic<std::size_t> reset_link_{SIZE_MAX};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> links_;
  // Apart from mutex_, which the end holds while it joins the links.
  mutable std::mutex openings_mutex_;
  std::vector<std::string> openings_;
  std::vector<std::uint16_t> server_ports_;
  // Each connection's client side while it is open, -1 once closed.
  std::vector<int> clients_;
  std::string stall_needle_;  // guarded by openings_mutex_, as the next four
  bool stall_all_at_needle_ = false;
  std::string dying_needle_;
  std::string reset_needle_;
  std::string half_close_needle_;
  // The connection trickle_when_sent chose, its gap and whether it holds
  // the client's close (trickle_open's too).
  std::atomic<std::size_t> dying_link_{SIZE_MAX};
  // The connections with an index below it die as that one does.
  std::atomic<std::size_t> dying_below_{0};
  std::atomic<std::int64_t> dying_gap_ms_{0};
  std::atomic<bool> dying_holds_close_{false};
  std::atomic<bool> dying_passes_server_close_{false};
};

// Cancels the statement `running` waits on and returns its outcome; the
// cancel itself answers at once, whatever the link.
template <class T, class Cancel>
std::optional<Result<T>> cancel_and_wait(std::future<Result<T>>& running, Cancel cancel) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point cancelled_at = Clock::now();
  EXPECT_TRUE(cancel());
  EXPECT_LT(Clock::now() - cancelled_at, std::chrono::milliseconds(100))
      << "the cancel waited for the server";
  if (running.wait_for(std::chrono::seconds(15)) != std::future_status::ready) {
    ADD_FAILURE() << "the cancelled statement did not end";
    return std::nullopt;
  }
  return running.get();
}

// Stalls the link under the statement `running` waits on, cancels it, and
// checks that the wait ends as a lost connection within `bound` of the
// cancel (and a little for a loaded machine).
template <class T, class Cancel>
void expect_unheard_cancel_ends_within(LatencyProxy& proxy, std::future<Result<T>>& running,
                                       Cancel cancel, std::chrono::milliseconds bound) {
  using Clock = std::chrono::steady_clock;
  proxy.stall();
  const Clock::time_point cancelled_at = Clock::now();
  ASSERT_TRUE(cancel());
  ASSERT_EQ(running.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  const auto took = Clock::now() - cancelled_at;
  Result<T> ended = running.get();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(is_connection_lost(ended.error())) << ended.error().message;
  EXPECT_LT(took, bound + std::chrono::milliseconds(1500));
}

// Checks that `ended` tells a cancel after which the session, its link
// gone quiet, was ended on the server from another connection.
inline void expect_ended_on_server_at_cancel(const AppError& ended) {
  EXPECT_EQ(ended.kind, ErrorKind::cancelled) << ended.message;
  EXPECT_EQ(ended.code, std::optional<std::string>("CONNECTION_LOST"));
  EXPECT_EQ(ended.message,
            "The statement was cancelled. Its connection to the server had stopped answering, so the session was "
            "ended on the server.");
}

// Runs `run` (answering a Result) on a thread of its own over a link that
// may have gone silent, `free` ending the wait should it outlast 20 s (a
// failure added), and checks how it ended: with no `message`, in success;
// else as a lost connection of kind timeout, in those words, given up
// after the link's silence and its ask apart: at least `silence` after the
// start and within `silence` and a few seconds more.
template <class Run, class Free>
void expect_silent_link_end(Run run, Free free, const std::optional<std::string>& message,
                            std::chrono::milliseconds silence) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  auto running = std::async(std::launch::async, std::move(run));
  if (running.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the wait on a silent link did not end";
    free();
  }
  const auto took = Clock::now() - start;
  auto ended = running.get();
  if (!message) {
    EXPECT_TRUE(ended) << ended.error().message;
    return;
  }
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind, ErrorKind::timeout) << ended.error().message;
  EXPECT_EQ(ended.error().code, std::optional<std::string>("CONNECTION_LOST"));
  EXPECT_EQ(ended.error().message, *message);
  // The ask apart and a loaded machine's second.
  EXPECT_GE(took, silence - std::chrono::milliseconds(100));
  EXPECT_LT(took, silence + std::chrono::seconds(6));
}

}  // namespace cv::testing
