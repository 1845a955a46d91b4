// A cancel across a slow link: the server hears the kill a few round trips
// later, and the session's connection, with its open transaction, is kept;
// a server that cannot hear ends the wait within the longer bound.
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/cell.hpp"
#include "core/engine/cancel_wait.hpp"
#include "core/testing/latency_proxy.hpp"
#include "engines/mysql/mariadb_test_env.hpp"
#include "engines/mysql/session.hpp"

namespace cv::mysql {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kRoundTrip = 300ms;

class SlowLinkCancel : public ::testing::Test {
 protected:
  void SetUp() override {
    CV_REQUIRE_MARIADB(env);
    proxy_ = std::make_unique<cv::testing::LatencyProxy>(env->host, env->port, kRoundTrip);
    ConnectRequest request = testing::mariadb_request(*env);
    request.config.host = "127.0.0.1";
    request.config.port = proxy_->port();
    auto session = MySqlSession::open(request);
    ASSERT_TRUE(session) << session.error().message;
    session_ = std::move(*session);
  }
  void TearDown() override {
    if (session_) (void)session_->close();
    session_.reset();
    proxy_.reset();
  }

  std::optional<std::string> value(std::string_view sql) {
    Result<StatementResult> result = session_->execute(sql, {}, 10, 0);
    if (!result) {
      ADD_FAILURE() << sql << ": " << result.error().message;
      return std::nullopt;
    }
    if (!result->page || result->page->rows.empty()) return std::nullopt;
    return cell_display_text(result->page->rows[0][0]);
  }

  std::future<Result<StatementResult>> run_long() {
    auto running = std::async(std::launch::async,
                              [this] { return session_->execute("SELECT SLEEP(30)", {}, 10, 0); });
    // The statement has crossed the link and runs on the server.
    std::this_thread::sleep_for(4 * kRoundTrip);
    return running;
  }

  std::unique_ptr<cv::testing::LatencyProxy> proxy_;
  std::shared_ptr<MySqlSession> session_;
};

TEST_F(SlowLinkCancel, ACancelKeepsTheConnectionAndItsTransaction) {
  const std::optional<std::string> id = value("SELECT CONNECTION_ID()");
  ASSERT_TRUE(id);
  ASSERT_TRUE(session_->execute("BEGIN", {}, 10, 0));
  ASSERT_EQ(value("SELECT @@in_transaction"), "1");
  auto running = run_long();
  std::optional<Result<StatementResult>> outcome =
      cv::testing::cancel_and_wait(running, [this] { return session_->cancel(); });
  ASSERT_TRUE(outcome);
  const Result<StatementResult>& ended = *outcome;
  // MariaDB ends a killed SLEEP with its result or with the kill's error;
  // either way the connection stays.
  if (!ended) {
    EXPECT_FALSE(is_connection_lost(ended.error())) << ended.error().message;
  }
  EXPECT_EQ(value("SELECT CONNECTION_ID()"), id);
  EXPECT_EQ(value("SELECT @@in_transaction"), "1");
  EXPECT_TRUE(session_->execute("ROLLBACK", {}, 10, 0));
}

TEST_F(SlowLinkCancel, AServerThatCannotHearStillEndsTheWaitInTime) {
  auto running = run_long();
  // The longest wait for the kill.
  cv::testing::expect_unheard_cancel_ends_within(
      *proxy_, running, [this] { return session_->cancel(); }, kCancelHearCap);
}

}  // namespace
}  // namespace cv::mysql
