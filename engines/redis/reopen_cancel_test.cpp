// A cancel while a connection of the session opens, the editor's anew after
// the one it had was lost or a page's: the opening waits on a server that
// takes no connection (its SYN unanswered) or on a TLS handshake that gets
// no answer, for up to the connect time-out, and the cancel ends that wait
// at once, whether the editor's reopening follows the command that met the
// loss or comes before the next.
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/cell.hpp"
#include "core/testing/latency_proxy.hpp"
#include "engines/redis/redis_test_env.hpp"
#include "engines/redis/session.hpp"

namespace cv::redis {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Long beside the cancel, so that a wait that runs it out shows, and within
// the wait of cancel_and_wait.
constexpr std::uint32_t kConnectTimeout = 10;

enum class Stall { connect, handshake };

struct Case {
  const char* name;
  bool tls;
  Stall stall;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class RedisLostLinkReopen : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    CV_REQUIRE_REDIS();
    const Case& c = GetParam();
    const char* port = std::getenv(c.tls ? "CV_REDIS_TLS_PORT" : "CV_REDIS_PORT");
    if (port == nullptr) CV_SKIP_OR_FAIL("no Redis TLS test server (CV_REDIS_TLS_PORT is not set)");
    proxy_ = std::make_unique<cv::testing::LatencyProxy>("127.0.0.1", static_cast<std::uint16_t>(std::atoi(port)),
                                                         0ms);
    ConnectRequest request = testing::request_for(proxy_->port());
    request.config.connect_timeout_secs = kConnectTimeout;
    if (c.tls) request.config.ssl_mode = SslMode::require;
    auto session = RedisSession::open(request);
    ASSERT_TRUE(session) << session.error().message;
    session_ = std::move(*session);
    ASSERT_TRUE(session_->execute("PING", {}, 10, 0));
  }
  void TearDown() override {
    if (session_) (void)session_->close();
    session_.reset();
    proxy_.reset();
  }

  // Loses the editor's connection, and from then on every new one waits as
  // the case says.
  void lose_the_link() {
    if (GetParam().stall == Stall::connect) {
      proxy_->hold_connects();
    } else {
      proxy_->stall();
    }
    proxy_->cut_open();
  }

  // Runs a command, cancels it once it has waited a while, and expects the
  // cancel to end it at once: told as the loss the command met, or as
  // cancelled where the loss came before it.
  enum class Told { lost, cancelled };
  void expect_cancel_ends_the_reopening(const char* when, Told told) {
    SCOPED_TRACE(when);
    auto running = std::async(std::launch::async, [this] { return session_->execute("GET cv:reopen", {}, 10, 0); });
    ASSERT_EQ(running.wait_for(500ms), std::future_status::timeout) << "the command did not wait on the reopening";
    const auto [outcome, took] = cancel_while(running);
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_LT(took, 1s) << outcome->error().message;
    if (told == Told::lost) {
      EXPECT_TRUE(is_connection_lost(outcome->error())) << outcome->error().message;
    } else {
      EXPECT_EQ(outcome->error().kind, ErrorKind::cancelled) << outcome->error().message;
    }
  }

  // Cancels what `running` waits on; its outcome (none when it never
  // ended, past the connect time-out) and how long it took after the cancel.
  template <class T>
  std::pair<std::optional<Result<T>>, Clock::duration> cancel_while(std::future<Result<T>>& running) {
    const Clock::time_point cancelled = Clock::now();
    std::optional<Result<T>> outcome = cv::testing::cancel_and_wait(running, [this] { return session_->cancel(); });
    return {std::move(outcome), Clock::now() - cancelled};
  }

  std::unique_ptr<cv::testing::LatencyProxy> proxy_;
  std::shared_ptr<RedisSession> session_;
};

TEST_P(RedisLostLinkReopen, ACancelEndsTheReopeningAfterALostConnectionAtOnce) {
  lose_the_link();
  // The command meets the closed connection, and the editor is opened anew
  // at once; then the next command opens it again first.
  expect_cancel_ends_the_reopening("after the command that met the loss", Told::lost);
  expect_cancel_ends_the_reopening("before the next command", Told::cancelled);
}

// A page's read opens a connection of its own; its cancel ends the wait on
// that opening at once as it does the wait on the read.
TEST_P(RedisLostLinkReopen, ACancelEndsTheOpeningOfAPagesConnectionAtOnce) {
  lose_the_link();
  auto running = std::async(std::launch::async, [this] {
    return session_->query_page("0", "SCAN 0", {}, CellLimits{4096, 32});
  });
  ASSERT_EQ(running.wait_for(500ms), std::future_status::timeout) << "the page did not wait on its connection";
  const auto [outcome, took] = cancel_while(running);
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().kind, ErrorKind::cancelled) << outcome->error().message;
  EXPECT_LT(took, 1s) << outcome->error().message;
}

const Case kCases[] = {
    {"PlainConnectUnanswered", false, Stall::connect},
    {"TlsConnectUnanswered", true, Stall::connect},
    {"TlsHandshakeUnanswered", true, Stall::handshake},
};

INSTANTIATE_TEST_SUITE_P(Stalls, RedisLostLinkReopen, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cv::redis
