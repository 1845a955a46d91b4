/*
 * Checks that firing a cancel ends both a TCP connect that would go on waiting and a wait on a
 * watched socket. The first test fires from a second thread while the main one sits in tcp_connect
 * against a listener with a full queue. The second fires with a watch held or already released,
 * then polls the socket for end of file.
 */
#include "core/net/connect_cancel.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "core/net/tcp_connect.hpp"

namespace cv::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A listener on loopback whose queue is full: a connect to it waits, its
// SYN unanswered.
struct FullListener {
  FullListener() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    // The port stays 0, so bind picks a free one and getsockname reads it back.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    // Backlog 0 still leaves room for one connection on Linux; this one takes it and is never
    // accepted, so the next connect waits.
    filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~FullListener() {
    ::close(filler);
    ::close(listener);
  }
  int listener = -1;
  int filler = -1;
  std::uint16_t port = 0;
};

TEST(ConnectCancel, EndsAConnectThatWaitsAtOnce) {
  const FullListener full;
  ConnectCancel cancel;
  const Clock::time_point start = Clock::now();
  std::thread firing([&] {
    std::this_thread::sleep_for(300ms);
    cancel.fire();
  });
  const TcpResult result = tcp_connect("127.0.0.1", full.port, Clock::now() + 10s, &cancel);
  const auto took = Clock::now() - start;
  // Joined before the assertions: an early return from one would destroy a joinable thread and
  // terminate the process.
  firing.join();
  const auto* failed = std::get_if<TcpFailed>(&result);
  ASSERT_NE(failed, nullptr) << "the connect did not fail";
  EXPECT_EQ(failed->error_number, ECANCELED);
  // At least 300 ms shows the connect was really waiting; under 1 s, against a 10 s deadline,
  // shows the fire ended it.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 1s);

  // One fired already never starts.
  const TcpResult again = tcp_connect("127.0.0.1", full.port, Clock::now() + 10s, &cancel);
  ASSERT_TRUE(std::holds_alternative<TcpFailed>(again));
  EXPECT_EQ(std::get<TcpFailed>(again).error_number, ECANCELED);
}

// A watched socket is shut down by the fire, so that a wait on it (a
// handshake's read) ends; one no longer watched is left alone.
TEST(ConnectCancel, ShutsDownTheSocketsItWatches) {
  struct Case {
    const char* name;
    bool watched_at_fire;
    bool ended;
  };
  const Case cases[] = {
      {"watched", true, true},
      {"watch released", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ConnectCancel cancel;
    {
      ConnectCancel::Watch watch = cancel.watch(pair[0]);
      if (c.watched_at_fire) cancel.fire();
    }
    if (!c.watched_at_fire) cancel.fire();
    // Nothing is written to the pair, so only a shutdown makes this end readable; otherwise poll
    // returns 0 after 200 ms.
    pollfd entry{pair[0], POLLIN, 0};
    EXPECT_EQ(::poll(&entry, 1, 200) > 0, c.ended);
    ::close(pair[0]);
    ::close(pair[1]);
  }
}

}  // namespace
}  // namespace cv::net
