// A cancel stops the work it names and nothing else: not the next
// statement on a catalog connection it shares with other callers, however
// late the server acts on the request, and not another caller's connection
// being opened; a page still waiting its turn on the catalog connection
// ends at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/engine/job_scope.hpp"
#include "core/testing/latency_proxy.hpp"
#include "engines/postgres/pg_testing.hpp"
#include "engines/postgres/session.hpp"

namespace cv::postgres {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kHung = 20s;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class CancelReach : public pgtest::PgServerTest {
 protected:
  // Waits until a statement whose text starts with `text` runs on the
  // server.
  void wait_until_running(std::string_view text) {
    const std::string sql =
        "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '" +
        std::string(text) + "%'";
    const Clock::time_point start = Clock::now();
    while (Clock::now() - start < kHung) {
      if (admin_value(sql) != std::optional<std::string>("0")) return;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << text << " never ran";
  }
};

// A job's catalog reads and the explorer's share one connection; the job is
// cancelled again and again, at every moment of its reads, the last ones
// included. The explorer's reads, which run between the job's, never end
// as cancelled.
TEST_F(CancelReach, AJobsCancelNeverStopsTheNextReadOnItsCatalogConnection) {
  std::shared_ptr<PgSession> session = open();
  ASSERT_TRUE(session);
  Result<std::shared_ptr<CatalogConnection>> catalog = session->catalog_client("");
  ASSERT_TRUE(catalog) << catalog.error().message;
  const JobId job = new_job_id();
  std::atomic<bool> done{false};
  std::atomic<int> job_reads{0};
  auto job_side = std::async(std::launch::async, [&] {
    const JobScope scope(job);
    while (!done.load()) {
      (void)(*catalog)->query("SELECT 1");
      ++job_reads;
    }
  });
  std::atomic<int> cancels{0};
  auto cancel_side = std::async(std::launch::async, [&] {
    while (!done.load()) {
      (void)session->cancel_for(job);
      ++cancels;
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::string> failures;
  int reads = 0;
  const Clock::time_point until = Clock::now() + 4s;
  while (Clock::now() < until) {
    Result<TextResult> read = (*catalog)->query("SELECT pg_sleep(0.005)");
    ++reads;
    if (!read) failures.push_back(read.error().message);
    // Lets the job's reads in between.
    std::this_thread::sleep_for(1ms);
  }
  done = true;
  job_side.get();
  cancel_side.get();
  ASSERT_GT(job_reads.load(), 100);
  ASSERT_GT(cancels.load(), 100);
  EXPECT_THAT(failures, ::testing::IsEmpty())
      << failures.size() << " of " << reads << " reads failed";
  // The connection is still the session's, in working order.
  EXPECT_TRUE((*catalog)->query("SELECT 1"));
}

// A grid page queued behind a long catalog read ends as cancelled as soon
// as its cancel comes, without waiting for its turn; the read it waited
// behind, the explorer's, runs to its end.
TEST_F(CancelReach, ACancelEndsAPageStillWaitingItsTurnAtOnce) {
  std::shared_ptr<PgSession> session = open();
  ASSERT_TRUE(session);
  Result<std::shared_ptr<CatalogConnection>> catalog = session->catalog_client("");
  ASSERT_TRUE(catalog) << catalog.error().message;
  auto explorer =
      std::async(std::launch::async, [&] { return (*catalog)->query("SELECT pg_sleep(2.5)"); });
  ASSERT_NO_FATAL_FAILURE(wait_until_running("SELECT pg_sleep(2.5)"));
  auto page = std::async(std::launch::async, [&] {
    return session->query_page_within("", "SELECT 1", {}, CellLimits{}, 30);
  });
  ASSERT_EQ(page.wait_for(300ms), std::future_status::timeout) << "the page did not wait its turn";
  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(session->cancel_for(kNoJob));
  ASSERT_EQ(page.wait_for(kHung), std::future_status::ready);
  EXPECT_LT(seconds_since(start), 0.5) << "the page waited for its turn past the cancel";
  Result<ResultPage> cancelled = page.get();
  ASSERT_FALSE(cancelled) << "the cancelled page ran";
  EXPECT_EQ(cancelled.error().kind, ErrorKind::cancelled) << cancelled.error().message;
  EXPECT_EQ(cancelled.error().message, "The statement was cancelled.");
  Result<TextResult> read = explorer.get();
  EXPECT_TRUE(read) << read.error().message;
  // The next page runs.
  EXPECT_TRUE(session->query_page_within("", "SELECT 1", {}, CellLimits{}, 30));
}

// A relay to the server that holds the first bytes of every connection
// for `hold`: a cancel request, a connection of its own, reaches the server
// that long after it was sent, as over a slow network.
class HoldingRelay {
 public:
  HoldingRelay(const std::string& host, std::uint16_t port, std::chrono::milliseconds hold)
      : hold_(hold) {
    listener_ = cv::testing::loopback_listener(port_);
    ::inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &upstream_.sin_addr);
    upstream_.sin_family = AF_INET;
    upstream_.sin_port = htons(port);
    acceptor_ = std::thread([this] { accept_all(); });
  }
  ~HoldingRelay() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (std::thread& pair : pairs_) pair.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void accept_all() {
    while (!stopping_) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      pairs_.emplace_back([this, client] { relay(client); });
    }
  }
  void relay(int client) {
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(server, reinterpret_cast<const sockaddr*>(&upstream_), sizeof upstream_) != 0) {
      ::close(server);
      ::close(client);
      return;
    }
    bool held = false;
    char buffer[65536];
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    while (!stopping_) {
      if (::poll(fds, 2, 100) < 0) break;
      bool open = true;
      for (int side = 0; side < 2 && open; ++side) {
        if ((fds[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t got = ::read(fds[side].fd, buffer, sizeof buffer);
        if (got <= 0) {
          open = false;
          break;
        }
        if (side == 0 && !held) {
          held = true;
          std::this_thread::sleep_for(hold_);
        }
        open = ::send(fds[1 - side].fd, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) == got;
      }
      if (!open) break;
    }
    ::close(server);
    ::close(client);
  }

  const std::chrono::milliseconds hold_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  sockaddr_in upstream_{};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> pairs_;  // the acceptor's own until it is joined
};

// A request for the server through `relay`.
ConnectRequest through(const HoldingRelay& relay, const pgtest::TestServer& server) {
  ConnectRequest request = pgtest::request_for(server);
  request.config.host = "127.0.0.1";
  request.config.port = relay.port();
  request.config.ssl_mode = SslMode::disable;
  return request;
}

// The editor's cancel is asked for near its statement's end, again and
// again, and reaches the server later than the statement ends; the next
// statement, run at once, is never stopped by it.
TEST_F(CancelReach, AnEditorCancelAtTheLastMomentNeverStopsTheNextStatement) {
  HoldingRelay relay(server_.host, server_.port, 40ms);
  std::shared_ptr<PgSession> session = open(through(relay, server_));
  ASSERT_TRUE(session);
  std::vector<std::string> failures;
  int late_cancels = 0;
  for (int round = 0; round < 24; ++round) {
    // From 10 ms before the first statement's 50 ms end to its end.
    const auto delay = 40ms + std::chrono::milliseconds(round % 12);
    std::atomic<Clock::time_point> asked{Clock::time_point::max()};
    const Clock::time_point started = Clock::now();
    std::thread canceller([&] {
      std::this_thread::sleep_until(started + delay);
      (void)session->cancel_for(kNoJob);
      // Noted once the cancel has taken the statement it stops: a canceller
      // held up on a loaded machine between a note before the call and the
      // call itself asks, in truth, while the next statement runs, and may
      // stop that one.
      asked.store(Clock::now());
    });
    Result<StatementResult> first = session->execute("SELECT pg_sleep(0.05)", {}, 10, 30);
    const Clock::time_point first_ended = Clock::now();
    Result<StatementResult> next = session->execute("SELECT pg_sleep(0.15)", {}, 10, 30);
    canceller.join();
    // A cancel not done before the first statement ended may stop the next.
    if (asked.load() >= first_ended) continue;
    ++late_cancels;
    if (!next) failures.push_back(next.error().message);
  }
  ASSERT_GT(late_cancels, 12);
  EXPECT_THAT(failures, ::testing::IsEmpty())
      << failures.size() << " of " << late_cancels << " statements after a late cancel failed";
}

// A job's cancel reaches the server only after its catalog read has ended
// (the request is held past the wait for its answer) and is dropped there.
// Once a later read completes, that request is forgotten: a cancel of the
// server's own on a read after it stands, the read is not run again.
TEST_F(CancelReach, AStrayCancelTheServerDroppedIsForgottenOnceALaterReadCompletes) {
  HoldingRelay relay(server_.host, server_.port, 1500ms);
  std::shared_ptr<PgSession> session = open(through(relay, server_));
  ASSERT_TRUE(session);
  Result<std::shared_ptr<CatalogConnection>> catalog = session->catalog_client("");
  ASSERT_TRUE(catalog) << catalog.error().message;
  const JobId job = new_job_id();
  auto jobs_read = std::async(std::launch::async, [&] {
    const JobScope scope(job);
    return (*catalog)->query("SELECT pg_sleep(0.3)");
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(session->cancel_for(job));
  Result<TextResult> read = jobs_read.get();
  ASSERT_TRUE(read) << "the held request reached the read: " << read.error().message;
  // The request lands while the connection is idle and is dropped.
  std::this_thread::sleep_for(1500ms);
  Result<TextResult> pid = (*catalog)->query("SELECT pg_backend_pid()::text");
  ASSERT_TRUE(pid) << pid.error().message;
  ASSERT_EQ(pid->rows.size(), 1u);
  ASSERT_TRUE(pid->rows[0].at(0));
  const std::string backend = *pid->rows[0][0];

  auto stopped = std::async(std::launch::async, [&] { return (*catalog)->query("SELECT pg_sleep(4)"); });
  ASSERT_NO_FATAL_FAILURE(wait_until_running("SELECT pg_sleep(4)"));
  admin("SELECT pg_cancel_backend(" + backend + ")");
  const Clock::time_point start = Clock::now();
  Result<TextResult> cancelled = stopped.get();
  ASSERT_FALSE(cancelled) << "the read stopped by the server ran again";
  EXPECT_EQ(cancelled.error().kind, ErrorKind::cancelled) << cancelled.error().message;
  EXPECT_LT(seconds_since(start), 2.0);
}

}  // namespace
}  // namespace cv::postgres
