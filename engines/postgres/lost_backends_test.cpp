// A connection of the session lost to its link while the server never
// heard it close (the link closed or reset towards the program only): its
// backend stays among the session's server process ids after the call that
// used it ended, so that whoever ends the session's backends from another
// connection ends that one too. A connection closed in order is not listed.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/net/tcp_connect.hpp"
#include "core/testing/latency_proxy.hpp"
#include "engines/postgres/pg_testing.hpp"
#include "engines/postgres/session.hpp"

namespace cv::postgres {
namespace {

using namespace std::chrono_literals;

// A proxy in front of the server whose cut() ends every connection open
// then towards the program only, by an orderly close or a reset: the
// server's side stays open, silent, until the proxy goes.
class CuttingLink {
 public:
  CuttingLink(std::string host, std::uint16_t port)
      : host_(host == "localhost" ? "127.0.0.1" : std::move(host)), port_(port) {
    listener_ = testing::loopback_listener(listen_port_);
    acceptor_ = std::thread([this] {
      while (!stopping_) {
        pollfd readable{listener_, POLLIN, 0};
        if (::poll(&readable, 1, 20) <= 0) continue;
        const int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0) continue;
        std::lock_guard lock(mutex_);
        links_.emplace_back([this, client, index = links_.size()] { pass(client, index); });
      }
    });
  }
  ~CuttingLink() {
    stopping_ = true;
    acceptor_.join();
    for (std::thread& link : links_) link.join();
    ::close(listener_);
  }
  CuttingLink(const CuttingLink&) = delete;
  CuttingLink& operator=(const CuttingLink&) = delete;

  std::uint16_t port() const { return listen_port_; }
  void cut(bool reset) {
    std::lock_guard lock(mutex_);
    reset_ = reset;
    cut_below_ = links_.size();
  }
  // The ports the server sees this proxy's open connections come from, as
  // a list for IN (...).
  std::string server_ports() {
    std::lock_guard lock(mutex_);
    std::string out = "0";
    for (const std::uint16_t p : from_ports_) out += fmt::format(",{}", p);
    return out;
  }

 private:
  void pass(int client, std::size_t index) {
    net::TcpResult connected = net::tcp_connect(host_, port_, std::chrono::steady_clock::now() + 5s);
    if (auto* fd = std::get_if<net::UniqueFd>(&connected)) {
      const int server = fd->get();
      // Whole writes: the requests the program sends are small.
      ::fcntl(server, F_SETFL, ::fcntl(server, F_GETFL) & ~O_NONBLOCK);
      sockaddr_in address{};
      socklen_t length = sizeof address;
      ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);
      {
        std::lock_guard lock(mutex_);
        from_ports_.push_back(ntohs(address.sin_port));
      }
      char buffer[65536];
      while (!stopping_) {
        if (index < cut_below_.load()) {
          if (client >= 0) {
            if (reset_.load()) {
              const linger abort{1, 0};
              ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            }
            ::close(client);
            client = -1;
          }
          std::this_thread::sleep_for(10ms);
          continue;
        }
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (::poll(fds, 2, 10) <= 0) continue;
        bool open = true;
        for (int side = 0; side < 2 && open; ++side) {
          if ((fds[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
          const ssize_t n = ::recv(fds[side].fd, buffer, sizeof buffer, 0);
          open = n > 0 && ::send(fds[1 - side].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
        }
        if (!open) break;
      }
      // Once closed, its port may be another test's next connection.
      std::lock_guard lock(mutex_);
      std::erase(from_ports_, ntohs(address.sin_port));
    }
    if (client >= 0) ::close(client);
  }

  std::string host_;
  std::uint16_t port_;
  int listener_ = -1;
  std::uint16_t listen_port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> cut_below_{0};
  std::atomic<bool> reset_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> links_;         // guarded by mutex_
  std::vector<std::uint16_t> from_ports_;  // open ones; guarded by mutex_
};

class DeadLinkLostBackends : public pgtest::PgServerTest {
 protected:
  void SetUp() override {
    PgServerTest::SetUp();
    if (IsSkipped()) return;
    table_ = pgtest::unique_name("lost_backends");
    // More rows than the sockets between the server and the program hold,
    // so that the export's backend is still writing when its link goes.
    admin(fmt::format("CREATE TABLE {} AS SELECT g, repeat('x', 1000) AS v FROM generate_series(1, 40000) g", table_));
  }
  void TearDown() override {
    if (link_) {
      (void)admin_value(fmt::format("SELECT count(pg_terminate_backend(pid))::text FROM pg_stat_activity "
                                    "WHERE client_port IN ({})",
                                    link_->server_ports()));
    }
    session_.reset();
    link_.reset();
    if (!table_.empty()) admin(fmt::format("DROP TABLE IF EXISTS {}", table_));
  }
  // The export's backend on the server, through the link; none when the
  // server shows none.
  std::optional<std::string> export_backend() {
    return admin_value(fmt::format("SELECT pid::text FROM pg_stat_activity WHERE client_port IN ({}) AND "
                                   "application_name = 'Corvalith (export)'",
                                   link_->server_ports()));
  }

  std::string table_;
  std::unique_ptr<CuttingLink> link_;
  std::shared_ptr<PgSession> session_;
};

TEST_F(DeadLinkLostBackends, AnExportWhoseLinkIsCutStaysListedAndOneClosedInOrderDoesNot) {
  struct Case {
    const char* name;
    std::optional<bool> cut_reset;  // none: the link stays
  };
  const Case cases[] = {
      {"the link stays", std::nullopt},
      {"the link closes towards the program", false},
      {"the link resets towards the program", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session_.reset();
    link_ = std::make_unique<CuttingLink>(server_.host, server_.port);
    ConnectRequest request = pgtest::request_for(server_);
    request.config.host = "127.0.0.1";
    request.config.port = link_->port();
    request.config.connect_timeout_secs = 5;
    session_ = open(request);
    ASSERT_TRUE(session_);
    std::optional<std::string> pid;
    const RowSink sink = [&](std::span<const ColumnMeta>, std::vector<CellRow>&) -> Result<void> {
      if (pid) return {};
      pid = export_backend();
      if (c.cut_reset) link_->cut(*c.cut_reset);
      return {};
    };
    const Result<void> exported =
        session_->stream_rows_each_within("", fmt::format("SELECT * FROM {}", table_), {}, sink, 5);
    ASSERT_TRUE(pid) << "no export connection seen on the server";
    std::vector<std::string> ids;
    for (const std::int64_t id : session_->server_process_ids()) ids.push_back(std::to_string(id));
    if (!c.cut_reset) {
      EXPECT_TRUE(exported) << exported.error().message;
      EXPECT_THAT(ids, ::testing::Not(::testing::Contains(*pid)));
      continue;
    }
    ASSERT_FALSE(exported);
    EXPECT_TRUE(is_connection_lost(exported.error())) << exported.error().message;
    // The server never heard the close: the backend is still there.
    EXPECT_EQ(export_backend(), pid);
    EXPECT_THAT(ids, ::testing::Contains(*pid));
  }
}

}  // namespace
}  // namespace cv::postgres
