// TLS to the fake through stunnel (Debian stunnel4) with certificates made
// for the run: any certificate for require, the chain and the name for
// verify-full, a foreign CA refused.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engines/mongodb/mongo_test_env.hpp"
#include "engines/mongodb/session.hpp"
#include "engines/mongodb/tls_front.hpp"
#include "engines/mongodb/tls_probe.hpp"

namespace cv::mongodb {
namespace {

using testing::TlsFront;

// One loopback port that speaks TLS and plain, as a server set to accept both
// does: a connection whose first byte starts a TLS record goes to the TLS
// front, any other to the plain fake. A listener that never answers stands
// for a server that waits silently through a TLS hello.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    ::close(fd_);
    for (std::thread& t : pumps_) t.join();
  }
  std::uint16_t port() const { return port_; }

  void split(std::uint16_t tls_port, std::uint16_t plain_port) {
    acceptor_ = std::thread([this, tls_port, plain_port] {
      for (;;) {
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        pumps_.emplace_back([this, client, tls_port, plain_port] { pump(client, tls_port, plain_port); });
      }
    });
  }

  // Every connection gets `text` a byte at a time, one each `every`, as a
  // slow link to another service would bring it.
  void drip(std::string text, std::chrono::milliseconds every) {
    acceptor_ = std::thread([this, text = std::move(text), every] {
      for (;;) {
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        pumps_.emplace_back([this, client, text, every] {
          for (std::size_t i = 0; i < text.size() && !stop_; ++i) {
            std::this_thread::sleep_for(every);
            if (::send(client, &text[i], 1, MSG_NOSIGNAL) != 1) break;
          }
          while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
          ::close(client);
        });
      }
    });
  }

 private:
  static int dial(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  void pump(int client, std::uint16_t tls_port, std::uint16_t plain_port) {
    unsigned char first = 0;
    pollfd wait{client, POLLIN, 0};
    const int server = ::poll(&wait, 1, 5000) == 1 && ::recv(client, &first, 1, MSG_PEEK) == 1
                           ? dial(first == 0x16 ? tls_port : plain_port)
                           : -1;
    char buffer[16384];
    while (server >= 0 && !stop_) {
      pollfd both[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(both, 2, 200) < 0) break;
      bool closed = false;
      for (int side = 0; side < 2; ++side) {
        if (!(both[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::recv(both[side].fd, buffer, sizeof buffer, 0);
        if (n <= 0 || ::send(both[1 - side].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) closed = true;
      }
      if (closed) break;
    }
    if (server >= 0) ::close(server);
    ::close(client);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> pumps_;  // touched by the acceptor until it is joined
};

TEST(MongoTls, ModesThroughStunnel) {
  testing::FakeMongo fake;
  TlsFront front(fake.port());
  ASSERT_TRUE(front.ok()) << "openssl and stunnel4 are needed";
  ConnectRequest base = fake.request();
  base.config.port = front.port();

  ConnectRequest require = base;
  require.config.ssl_mode = SslMode::require;
  auto any = Session::open(require);
  ASSERT_TRUE(any.has_value()) << any.error().message;
  ASSERT_TRUE((*any)->server_info().tls.has_value());
  EXPECT_FALSE((*any)->server_info().tls->verified);

  ConnectRequest full = base;
  full.config.ssl_mode = SslMode::verify_full;
  full.config.tls_files.ca_file = front.file("ca.crt");
  auto verified = Session::open(full);
  ASSERT_TRUE(verified.has_value()) << verified.error().message;
  EXPECT_TRUE((*verified)->server_info().tls->verified);
  auto works = (*verified)->execute("db.t.insertOne({ _id: 1 })", {}, 10, 5);
  EXPECT_TRUE(works.has_value()) << works.error().message;

  ConnectRequest foreign = full;
  foreign.config.tls_files.ca_file = front.file("other.crt");
  foreign.config.connect_timeout_secs = 2;
  auto refused = Session::open(foreign);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::tls) << refused.error().message;

  ConnectRequest plain = base;  // TLS off against a TLS port
  plain.config.connect_timeout_secs = 2;
  EXPECT_FALSE(Session::open(plain).has_value());
}

// prefer takes TLS where the server speaks it and plain where it does not,
// within the connect time-out; the other TLS modes name a plain server.
TEST(MongoTls, PreferFallsBackToPlainAndTheOtherModesNameAPlainServer) {
  testing::FakeMongo fake;
  TlsFront front(fake.port());
  ASSERT_TRUE(front.ok()) << "openssl and stunnel4 are needed";
  struct Case {
    const char* name;
    bool through_tls;
    SslMode mode;
    bool tls;            // connects over TLS; false: in plain
    bool refused;        // fails with the sentence instead
  };
  const Case cases[] = {
      {"prefer on the plain server", false, SslMode::prefer, false, false},
      {"prefer on the TLS front", true, SslMode::prefer, true, false},
      {"require on the plain server", false, SslMode::require, false, true},
      {"verify-full on the plain server", false, SslMode::verify_full, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectRequest request = fake.request();
    if (c.through_tls) request.config.port = front.port();
    request.config.ssl_mode = c.mode;
    request.config.tls_files.ca_file = front.file("ca.crt");
    request.config.connect_timeout_secs = 3;
    // The time shown is compared with the time measured around the open; a loaded machine can stretch what
    // lies outside the open's own clock, so the closest of a few opens counts.
    auto started = std::chrono::steady_clock::now();
    auto session = Session::open(request);
    auto took = std::chrono::steady_clock::now() - started;
    const auto shown_covers = [&] {
      const auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
      return (*session)->server_info().latency_ms + 50 >= static_cast<std::uint64_t>(took_ms);
    };
    for (int attempt = 1; attempt < 3 && session.has_value() && !shown_covers(); ++attempt) {
      started = std::chrono::steady_clock::now();
      session = Session::open(request);
      took = std::chrono::steady_clock::now() - started;
    }
    EXPECT_LT(took, std::chrono::milliseconds(3500));
    if (c.refused) {
      ASSERT_FALSE(session.has_value());
      EXPECT_EQ(session.error().kind, ErrorKind::tls);
      EXPECT_EQ(session.error().message, "The server on " + request.config.host + ":" +
                                             std::to_string(request.config.port) +
                                             " does not use TLS; choose SSL mode Disable.");
      continue;
    }
    ASSERT_TRUE(session.has_value()) << session.error().message;
    EXPECT_EQ((*session)->server_info().tls.has_value(), c.tls);
    // The time shown for the connection is the whole of it, a refused TLS attempt included.
    const auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    EXPECT_GE((*session)->server_info().latency_ms + 50, static_cast<std::uint64_t>(took_ms));
    auto works = (*session)->execute("db.t.find({})", {}, 10, 5);
    EXPECT_TRUE(works.has_value()) << works.error().message;
  }
}

// A peer that drips another service's reply ends the connect at the connect
// time-out, whatever the SSL mode: the probe and every attempt after it
// share the one bound.
TEST(MongoTls, APeerThatDripsEndsTheConnectAtTheConnectTimeOut) {
  testing::FakeMongo fake;
  for (const SslMode mode : {SslMode::prefer, SslMode::disable, SslMode::require}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Listener dripping;
    dripping.drip("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\n", std::chrono::milliseconds(500));
    ConnectRequest request = fake.request();
    request.config.port = dripping.port();
    request.config.ssl_mode = mode;
    request.config.connect_timeout_secs = 2;
    // The best of a few connects counts: a loaded machine can stretch one.
    std::chrono::steady_clock::duration took = std::chrono::hours(1);
    for (int attempt = 0; attempt < 3 && took >= std::chrono::milliseconds(2400); ++attempt) {
      const auto started = std::chrono::steady_clock::now();
      auto session = Session::open(request);
      took = std::min(took, std::chrono::steady_clock::now() - started);
      ASSERT_FALSE(session.has_value());
    }
    EXPECT_LT(took, std::chrono::milliseconds(2400));
  }
}

// The probe before the TLS attempt: a TLS answer, a plain server that drops
// the hello at once, and a port that stays silent.
class MongoTlsPorts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(front.ok()) << "openssl and stunnel4 are needed";
    both.split(front.port(), fake.port());
  }

  testing::FakeMongo fake;
  TlsFront front{fake.port()};
  Listener both;  // TLS and plain on one port
};

TEST_F(MongoTlsPorts, ProbeTellsTlsFromPlainAndSilence) {
  Listener silent;
  struct Case {
    const char* name;
    std::uint16_t port;
    TlsAnswer answer;
  };
  const Case cases[] = {
      {"the TLS front", front.port(), TlsAnswer::tls},
      {"TLS and plain on one port", both.port(), TlsAnswer::tls},
      {"the plain fake", fake.port(), TlsAnswer::plain},
      {"a silent port", silent.port(), TlsAnswer::unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    EXPECT_EQ(probe_tls("127.0.0.1", c.port, until), c.answer);
  }
}

// prefer finds a plain server without waiting out the TLS share of the
// time-out, and a port that takes both still gets TLS.
TEST_F(MongoTlsPorts, PreferFindsAPlainServerAtOnceAndKeepsTlsWhereBothAreSpoken) {
  struct Case {
    const char* name;
    std::uint16_t port;
    bool tls;
  };
  const Case cases[] = {
      {"the plain fake", fake.port(), false},
      {"TLS and plain on one port", both.port(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectRequest request = fake.request();
    request.config.port = c.port;
    request.config.ssl_mode = SslMode::prefer;
    // TLS alone would get 3 s of these 9 before plain is tried.
    request.config.connect_timeout_secs = 9;
    const auto started = std::chrono::steady_clock::now();
    auto session = Session::open(request);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(session.has_value()) << session.error().message;
    EXPECT_EQ((*session)->server_info().tls.has_value(), c.tls);
    EXPECT_LT(took, std::chrono::milliseconds(2000));
    auto works = (*session)->execute("db.t.find({})", {}, 10, 5);
    EXPECT_TRUE(works.has_value()) << works.error().message;
  }
}

}  // namespace
}  // namespace cv::mongodb
