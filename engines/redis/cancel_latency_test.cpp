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
    ASSERT_TRUE(linked_.start(kRoundTrip));
    ConnectRequest request = linked_.through_link();
    request.config.database = "12";
    auto session = RedisSession::open(request);
    ASSERT_TRUE(session) << session.error().message;
    session_ = std::move(*session);
  }
  void TearDown() override {
    if (session_) (void)session_->close();
    session_.reset();
    linked_.stop();
  }

  std::future<Result<StatementResult>> run_long() {
    auto running = std::async(std::launch::async, [this] {
      return session_->execute("BLPOP cv:slow:never 30", {}, 10, 0);
    });
    // The command has crossed the link and blocks on the server.
    std::this_thread::sleep_for(4 * kRoundTrip);
    return running;
  }

  testing::LinkedServer linked_;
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

// The cancel ends the command on a connection of the editor's own; one
// opened in its place keeps the name the user gave it.
TEST_F(SlowLinkCancel, ACancelKeepsTheNameTheUserGaveTheConnection) {
  ASSERT_TRUE(session_->execute("CLIENT SETNAME mine", {}, 10, 0));
  auto running = run_long();
  std::optional<Result<StatementResult>> outcome =
      cv::testing::cancel_and_wait(running, [this] { return session_->cancel(); });
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().kind, ErrorKind::cancelled) << outcome->error().message;
  Result<StatementResult> name = session_->execute("CLIENT GETNAME", {}, 10, 0);
  ASSERT_TRUE(name) << name.error().message;
  ASSERT_TRUE(name->page && !name->page->rows.empty());
  EXPECT_EQ(cell_display_text(name->page->rows[0][0]), "mine");
}

TEST_F(SlowLinkCancel, AServerThatCannotHearStillEndsTheWaitInTime) {
  auto running = run_long();
  // The longest wait for the kill.
  cv::testing::expect_unheard_cancel_ends_within(
      *linked_.link, running, [this] { return session_->cancel(); }, kCancelHearCap);
}

// A server that cannot hear (stopped, or the link cut) is given up a few
// round trips after the cancel: what the kill needs to be heard, not the
// longest wait.
TEST_F(SlowLinkCancel, AServerThatCannotHearIsGivenUpAFewRoundTripsAfterTheCancel) {
  auto running = run_long();
  linked_.link->stall();
  const Clock::time_point cancelled_at = Clock::now();
  ASSERT_TRUE(session_->cancel());
  ASSERT_EQ(running.wait_for(15s), std::future_status::ready);
  const auto took = Clock::now() - cancelled_at;
  Result<StatementResult> ended = running.get();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(is_connection_lost(ended.error())) << ended.error().message;
  // The kill's own connection and its answer, with room for a loaded machine.
  EXPECT_LT(took, 250ms + 4 * kRoundTrip + 300ms);
}

}  // namespace
}  // namespace cv::redis

namespace cv::redis {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A command that finds the editor lost reopens it first; a server that
// accepts but answers nothing (stopped) would hold that reopening, and the
// cancel with it, until the connect time-out.
TEST(RedisReopenCancel, ACancelEndsTheWaitOnTheEditorsReopeningAtOnce) {
  CV_REQUIRE_REDIS();
  testing::OwnServer server;
  ASSERT_TRUE(server.start());
  ConnectRequest request = testing::request_for(server.port());
  request.config.connect_timeout_secs = 10;
  auto opened = RedisSession::open(request);
  ASSERT_TRUE(opened) << opened.error().message;
  std::shared_ptr<RedisSession> session = std::move(*opened);
  ASSERT_TRUE(session->execute("GET cv:reopen:k", {}, 10, 1));
  ASSERT_TRUE(server.pause());
  // The time-out gives the editor up, as the user sees it.
  Result<StatementResult> lost = session->execute("GET cv:reopen:k", {}, 10, 1);
  ASSERT_FALSE(lost);
  ASSERT_TRUE(is_connection_lost(lost.error())) << lost.error().message;

  auto running = std::async(std::launch::async, [&] { return session->execute("GET cv:reopen:k", {}, 10, 1); });
  std::this_thread::sleep_for(500ms);
  const Clock::time_point cancelled_at = Clock::now();
  ASSERT_TRUE(session->cancel());
  const bool ended = running.wait_for(3s) == std::future_status::ready;
  const auto took = Clock::now() - cancelled_at;
  server.resume();
  ASSERT_TRUE(ended) << "the cancel did not end the reopening";
  Result<StatementResult> cancelled = running.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, ErrorKind::cancelled) << cancelled.error().message;
  EXPECT_EQ(cancelled.error().message, "The command was cancelled.");
  EXPECT_LT(took, 1s);
  // The server back, the next command opens the editor again and runs.
  Result<StatementResult> again = session->execute("GET cv:reopen:k", {}, 10, 5);
  EXPECT_TRUE(again) << again.error().message;
  (void)session->close();
}

}  // namespace
}  // namespace cv::redis
