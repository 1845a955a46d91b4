// A cancel across a slow link: the server hears the kill of the editor's
// command a few round trips later, and the command ends as cancelled, the
// session carrying on; a server that cannot hear ends the wait within the
// longer bound. The server is one of the test's own: a command of another
// test holding the shared server's one thread would read as a kill unheard.
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/cell.hpp"
#include "core/engine/cancel_wait.hpp"
#include "core/testing/latency_proxy.hpp"
#include "engines/redis/redis_test_env.hpp"
#include "engines/redis/session.hpp"

namespace cv::redis {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kRoundTrip = 300ms;

class SlowLinkCancel : public ::testing::Test {
 protected:
  void SetUp() override {
    CV_REQUIRE_REDIS();
    server_ = std::make_unique<testing::OwnServer>();
    ASSERT_TRUE(server_->start());
    const ConnectRequest plain = testing::request_for(server_->port());
    proxy_ = std::make_unique<cv::testing::LatencyProxy>(plain.config.host, plain.config.port,
                                                         kRoundTrip);
    ConnectRequest request = plain;
    request.config.port = proxy_->port();
    request.config.database = "12";
    auto session = RedisSession::open(request);
    ASSERT_TRUE(session) << session.error().message;
    session_ = std::move(*session);
  }
  void TearDown() override {
    if (session_) (void)session_->close();
    session_.reset();
    proxy_.reset();
    server_.reset();
  }

  std::future<Result<StatementResult>> run_long() {
    auto running = std::async(std::launch::async, [this] {
      return session_->execute("BLPOP cv:slow:never 30", {}, 10, 0);
    });
    // The command has crossed the link and blocks on the server.
    std::this_thread::sleep_for(4 * kRoundTrip);
    return running;
  }

  std::unique_ptr<testing::OwnServer> server_;
  std::unique_ptr<cv::testing::LatencyProxy> proxy_;
  std::shared_ptr<RedisSession> session_;
};

TEST_F(SlowLinkCancel, ACancelEndsTheCommandAsCancelledAndTheSessionCarriesOn) {
  ASSERT_TRUE(session_->execute("SET cv:slow:kept here", {}, 10, 0));
  auto running = run_long();
  std::optional<Result<StatementResult>> outcome =
      cv::testing::cancel_and_wait(running, [this] { return session_->cancel(); });
  ASSERT_TRUE(outcome);
  const Result<StatementResult>& ended = *outcome;
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind, ErrorKind::cancelled) << ended.error().message;
  // The next command runs at once, on the database the editor was on.
  Result<StatementResult> kept = session_->execute("GET cv:slow:kept", {}, 10, 0);
  ASSERT_TRUE(kept) << kept.error().message;
  ASSERT_TRUE(kept->page && !kept->page->rows.empty());
  EXPECT_EQ(cell_display_text(kept->page->rows[0][0]), "here");
  EXPECT_TRUE(session_->execute("DEL cv:slow:kept", {}, 10, 0));
}

TEST_F(SlowLinkCancel, AServerThatCannotHearStillEndsTheWaitInTime) {
  auto running = run_long();
  // The longest wait for the kill.
  cv::testing::expect_unheard_cancel_ends_within(
      *proxy_, running, [this] { return session_->cancel(); }, kCancelHearCap);
}

}  // namespace
}  // namespace cv::redis
