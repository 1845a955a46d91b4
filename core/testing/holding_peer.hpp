// A loopback peer of the connect tests that is no server of the engine: it
// sends `bytes` to each connection as soon as it is accepted, unasked, one
// byte each `every` (all at once when zero), then holds the connection open
// without reading. Empty bytes: a peer that accepts and says nothing. With
// `once_asked`, it sends them only once the connection's first bytes came
// (a server's answer to what the client says first).
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/engine/engine.hpp"
#include "core/testing/latency_proxy.hpp"

namespace cv::testing {

class HoldingPeer {
 public:
  HoldingPeer(std::string bytes, std::chrono::milliseconds every, bool once_asked = false) {
    fd_ = loopback_listener(port_);
    acceptor_ = std::thread([this, bytes = std::move(bytes), every, once_asked] {
      for (;;) {
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        ++accepted_;
        std::lock_guard lock(mutex_);
        clients_.emplace_back([this, client, bytes, every, once_asked] {
          if (once_asked && !asked(client)) {
            // Nothing was asked.
          } else if (every.count() == 0) {
            (void)::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL);
          } else {
            for (std::size_t i = 0; i < bytes.size() && !stop_; ++i) {
              if (i != 0) std::this_thread::sleep_for(every);
              if (::send(client, &bytes[i], 1, MSG_NOSIGNAL) != 1) break;
            }
          }
          while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
          ::close(client);
        });
      }
    });
  }
  ~HoldingPeer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
    for (std::thread& t : clients_) t.join();
  }
  HoldingPeer(const HoldingPeer&) = delete;
  HoldingPeer& operator=(const HoldingPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // The connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  // Whether the connection's first bytes came before the peer stops.
  bool asked(int client) const {
    pollfd watch{client, POLLIN, 0};
    while (!stop_) {
      if (::poll(&watch, 1, 50) > 0) {
        char first[1024];
        return ::recv(client, first, sizeof first, 0) > 0;
      }
    }
    return false;
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::thread acceptor_;
  std::vector<std::thread> clients_;
};

// What a peer sends unasked in the connect tests: an HTTP reply, and bytes
// of no protocol.
inline const std::string kUnaskedHttpReply =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 18\r\n\r\n<html>hello</html>";
inline const std::string kJunkBytes = std::string("\x9c\x03\xe1\x7f\x00\x42\xd5\x18\xaa\x01\x66\x3b\xf0\x0e\x91\x27", 16);

// A peer that is no server of the engine, and what the connect is to say of it
// after "The server at 127.0.0.1:{port} ".
struct WrongPeerCase {
  const char* name;
  std::string bytes;
  std::chrono::milliseconds every;
  std::string says;
};

// The peers that speak first, unasked, as no server of `engine` does: an HTTP
// reply at once or dripped, and bytes of no protocol. `a_engine` is the name
// with its article ("a MongoDB"); `http_engine` when the engine speaks HTTP
// itself, `greets` when its server speaks first with a greeting.
inline std::vector<WrongPeerCase> unasked_peer_cases(std::string_view engine, std::string_view a_engine,
                                                     bool http_engine = false, bool greets = false) {
  using namespace std::chrono_literals;
  const std::string not_it = fmt::format("does not answer as {} server: ", a_engine);
  const std::string bytes = not_it + (greets ? "what it sent first is not a greeting." : "it sent bytes before it was asked.");
  return {
      {"an HTTP reply sent at once", kUnaskedHttpReply, 0ms,
       http_engine ? not_it + "it sent an HTTP reply before it was asked."
                   : fmt::format("answered as an HTTP server, not {}.", engine)},
      {"bytes of no protocol", kJunkBytes, 0ms, bytes},
      {"an HTTP reply dripped a byte each 0.5 s", kUnaskedHttpReply, 500ms, bytes},
  };
}

// The failure of test_connection (`test`) or of connect to `request`; none
// when it connected.
inline std::optional<AppError> connect_failure(const EngineFactory& factory, const ConnectRequest& request,
                                               bool test) {
  if (test) {
    if (auto r = factory.test_connection(request); !r) return r.error();
  } else {
    if (auto r = factory.connect(request); !r) return r.error();
  }
  return std::nullopt;
}

// Test connection and connect of `engine` with `ssl_mode` to each peer fail
// within the connect time-out of `secs` with the error naming it.
inline void expect_wrong_peers_named(const EngineFactory& factory, EngineKind engine, SslMode ssl_mode,
                                     const std::vector<WrongPeerCase>& cases, std::uint32_t secs = 3) {
  ConnConfig config;
  config.engine = engine;
  config.username = "user";
  config.ssl_mode = ssl_mode;
  for (const WrongPeerCase& c : cases) {
    SCOPED_TRACE(c.name);
    HoldingPeer peer(c.bytes, c.every);
    config.host = "127.0.0.1";
    config.port = peer.port();
    config.connect_timeout_secs = secs;
    for (const bool test : {true, false}) {
      SCOPED_TRACE(test ? "test_connection" : "connect");
      const ConnectRequest request{config, std::string("pw"), {}};
      const auto start = std::chrono::steady_clock::now();
      const std::optional<AppError> error = connect_failure(factory, request, test);
      const auto took = std::chrono::steady_clock::now() - start;
      ASSERT_TRUE(error) << "connected to a peer that is no server";
      EXPECT_EQ(error->kind, ErrorKind::network) << error->message;
      EXPECT_EQ(error->message, fmt::format("The server at 127.0.0.1:{} {}", peer.port(), c.says));
      EXPECT_LT(took, std::chrono::seconds(secs)) << "ended past the connect time-out";
    }
  }
  // A connect named early goes on to its own time-out on a thread of its
  // own; it ends before the test process does.
  std::this_thread::sleep_for(std::chrono::seconds(secs));
}

// The factory's `answers` of a peer that accepts and never says a word (a
// server stopped, or too busy to greet): one connection, given up as
// unanswered within the connect time-out of `secs`, the port never probed
// for another kind of server beside it (test_connection would).
inline void expect_a_silent_peer_unanswered(const EngineFactory& factory, EngineKind engine, std::uint32_t secs = 2) {
  HoldingPeer peer("", std::chrono::milliseconds(0));
  ConnConfig config;
  config.engine = engine;
  config.host = "127.0.0.1";
  config.port = peer.port();
  config.username = "user";
  config.ssl_mode = SslMode::disable;
  config.connect_timeout_secs = secs;
  const auto start = std::chrono::steady_clock::now();
  const Result<void> answer = factory.answers(ConnectRequest{config, std::string("pw"), {}});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(answer) << "a peer that says nothing answered";
  EXPECT_EQ(answer.error().kind, ErrorKind::timeout) << answer.error().message;
  EXPECT_LT(took, std::chrono::seconds(secs) + std::chrono::milliseconds(700)) << "ended past the connect time-out";
  EXPECT_EQ(peer.accepted(), 1);
}

}  // namespace cv::testing
