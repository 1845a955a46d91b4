// A cancel across a slow link: the server takes the request a few round
// trips later, and the statement's connection, with its transaction, is
// kept; a server that cannot hear ends the wait within the longer bound.
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/engine/cancel_wait.hpp"
#include "core/testing/latency_proxy.hpp"
#include "engines/postgres/pg_testing.hpp"
#include "engines/postgres/session.hpp"

namespace cv::postgres {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kRoundTrip = 300ms;

class SlowLinkCancel : public pgtest::PgServerTest {
 protected:
  void open_through_proxy() {
    proxy_ = std::make_unique<testing::LatencyProxy>(server_.host, server_.port, kRoundTrip);
    ConnectRequest request = pgtest::request_for(server_);
    request.config.host = "127.0.0.1";
    request.config.port = proxy_->port();
    request.config.connect_timeout_secs = 10;
    session_ = open(request);
    ASSERT_TRUE(session_);
  }
  void TearDown() override {
    session_.reset();
    proxy_.reset();
  }

  std::future<Result<StatementResult>> run_long() {
    auto running = std::async(
        std::launch::async, [this] { return session_->execute("SELECT pg_sleep(30)", {}, 10, 0); });
    // The statement has crossed the link and runs on the server.
    std::this_thread::sleep_for(4 * kRoundTrip);
    return running;
  }

  std::unique_ptr<testing::LatencyProxy> proxy_;
  std::shared_ptr<PgSession> session_;
};

TEST_F(SlowLinkCancel, ACancelKeepsTheConnectionAndItsTransaction) {
  open_through_proxy();
  const std::vector<std::int64_t> before = session_->server_process_ids();
  ASSERT_FALSE(before.empty());
  ASSERT_TRUE(session_->execute("BEGIN", {}, 10, 0));
  ASSERT_TRUE(session_->execute("CREATE TEMP TABLE slow_link_kept(x int)", {}, 10, 0));
  ASSERT_TRUE(session_->execute("SAVEPOINT before_sleep", {}, 10, 0));
  auto running = run_long();
  std::optional<Result<StatementResult>> outcome =
      cv::testing::cancel_and_wait(running, [this] { return session_->cancel(); });
  ASSERT_TRUE(outcome);
  const Result<StatementResult>& ended = *outcome;
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind, ErrorKind::cancelled)
      << ended.error().message << " (" << ended.error().code.value_or("no code") << ")";
  // The same backend, in the same transaction: the temporary table made in
  // it is still there once the failed part is rolled back.
  ASSERT_TRUE(session_->execute("ROLLBACK TO SAVEPOINT before_sleep", {}, 10, 0));
  Result<StatementResult> kept =
      session_->execute("SELECT count(*) FROM slow_link_kept", {}, 10, 0);
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(session_->server_process_ids(), before);
  EXPECT_TRUE(session_->execute("ROLLBACK", {}, 10, 0));
}

TEST_F(SlowLinkCancel, AServerThatCannotHearStillEndsTheWaitInTime) {
  open_through_proxy();
  auto running = run_long();
  // The longest wait for the server to take the request and end the
  // statement.
  cv::testing::expect_unheard_cancel_ends_within(
      *proxy_, running, [this] { return session_->cancel(); }, kCancelGrace + kCancelHearCap);
}

}  // namespace
}  // namespace cv::postgres
