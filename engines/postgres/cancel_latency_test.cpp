// A cancel across a slow link: the server takes the request a few round
// trips later, and the statement's connection, with its transaction, is
// kept; a server that cannot hear ends the wait within the longer bound.
#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>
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
  // A proxy with no delay, for faults of its own, and the session through it.
  void open_through_plain_proxy() {
    proxy_ = std::make_unique<testing::LatencyProxy>(server_.host, server_.port, 0ms);
    ConnectRequest request = pgtest::request_for(server_);
    request.config.host = "127.0.0.1";
    request.config.port = proxy_->port();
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

// A reply trickling in (rows sent before the cancel, a byte every half
// second) cannot end soon even once the server took the request: the wait
// ends within the grace as the user's cancel, the connection closed to end
// it, and the next statement says that, not that the server went.
TEST_F(SlowLinkCancel, ACancelOfAReplyStillTricklingInIsToldAsTheCancel) {
  ASSERT_NO_FATAL_FAILURE(open_through_plain_proxy());
  proxy_->trickle(0, 500ms);
  auto running = std::async(std::launch::async, [this] {
    return session_->execute("SELECT g, repeat('x', 100) FROM generate_series(1, 20000) g", {}, 1000, 0);
  });
  std::this_thread::sleep_for(1500ms);
  const Clock::time_point cancelled_at = Clock::now();
  std::optional<Result<StatementResult>> outcome =
      cv::testing::cancel_and_wait(running, [this] { return session_->cancel(); });
  const auto took = Clock::now() - cancelled_at;
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  const AppError& ended = outcome->error();
  EXPECT_EQ(ended.kind, ErrorKind::cancelled) << ended.message;
  EXPECT_NE(ended.message.find("cancelled"), std::string::npos) << ended.message;
  EXPECT_NE(ended.message.find("connection to the server was closed"), std::string::npos) << ended.message;
  // The session cannot go on on that connection: Reconnect is offered.
  EXPECT_TRUE(is_connection_lost(ended)) << ended.code.value_or("no code");
  EXPECT_LT(took, kCancelGrace + 1500ms);

  Result<StatementResult> next = session_->execute("SELECT 1", {}, 10, 0);
  ASSERT_FALSE(next);
  EXPECT_TRUE(is_connection_lost(next.error())) << next.error().message;
  EXPECT_EQ(next.error().message, "The connection to the server was closed when a statement was cancelled.");
}


// A cancel that closes the connection on a reply still arriving cannot know
// how the statement ended: one run outside a transaction that changes data
// may have committed, and is told so; in a transaction the close rolls it
// back, and a read has nothing to keep.
TEST_F(SlowLinkCancel, ACancelOfAWritesTricklingReplySaysItsChangesMayHaveBeenSaved) {
  struct Case {
    const char* name;
    bool in_transaction;
    bool writes;
    const char* kept;  // the row's value on the server afterwards
  };
  const Case cases[] = {
      {"an UPDATE run on its own", false, true, "after"},
      {"an UPDATE in a transaction", true, true, "before"},
      {"a SELECT", false, false, "before"},
  };
  const std::string closed =
      "The statement was cancelled. Its reply was still arriving, so the connection to the server was closed to "
      "stop it.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string table = pgtest::unique_name("trickled_write");
    admin(fmt::format("CREATE TABLE {} (id int PRIMARY KEY, v text); INSERT INTO {} VALUES (7, 'before')", table,
                      table));
    ASSERT_NO_FATAL_FAILURE(open_through_plain_proxy());
    // The time-out set before the trickle: only the statement's reply drips.
    ASSERT_TRUE(session_->execute("SELECT 1", {}, 10, 0));
    if (c.in_transaction) ASSERT_TRUE(session_->execute("BEGIN", {}, 10, 0));
    // Small answers (the statement's preparation) pass within a chunk; the
    // reply itself takes half a minute.
    proxy_->trickle(0, 200ms, 200);
    const std::string sql =
        c.writes ? fmt::format("UPDATE {} SET v = 'after' WHERE id = 7 RETURNING repeat('y', 30000)", table)
                 : fmt::format("SELECT repeat('y', 30000) FROM {}", table);
    auto running = std::async(std::launch::async, [&] { return session_->execute(sql, {}, 10, 0); });
    std::this_thread::sleep_for(1500ms);
    std::optional<Result<StatementResult>> outcome =
        cv::testing::cancel_and_wait(running, [this] { return session_->cancel(); });
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    const AppError& ended = outcome->error();
    EXPECT_EQ(ended.kind, ErrorKind::cancelled) << ended.message;
    EXPECT_TRUE(is_connection_lost(ended)) << ended.code.value_or("no code");
    if (c.writes && !c.in_transaction) {
      EXPECT_EQ(ended.message,
                closed + " The statement changes data, and its changes may have been saved on the server.");
      EXPECT_EQ(ended.action, std::optional<std::string>("Reconnect and check the data before running the statement "
                                                         "again."));
    } else {
      EXPECT_EQ(ended.message, closed);
      EXPECT_EQ(ended.action, std::optional<std::string>("Reconnect to open a new connection."));
    }
    session_.reset();
    proxy_.reset();
    std::optional<std::string> value;
    for (const Clock::time_point until = Clock::now() + 5s;
         (value = admin_value(fmt::format("SELECT v FROM {} WHERE id = 7", table))) != std::optional<std::string>(c.kept) &&
         Clock::now() < until;) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(value, std::optional<std::string>(c.kept)) << "the words do not match the server's rows";
    admin(fmt::format("DROP TABLE {}", table));
  }
}

}  // namespace
}  // namespace cv::postgres
