// The statement timer on a connection of its own, without a query thread.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "engines/sqlite/internal/access.hpp"
#include "engines/sqlite/internal/worker.hpp"

namespace cv::sqlite {
namespace {

constexpr const char* kEndlessQuery =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT max(x) FROM c";

Connection memory_connection() {
  Result<Connection> connection = open_database(":memory:", kOpenReadWrite);
  EXPECT_TRUE(connection);
  return std::move(*connection);
}

Result<void> run_endless(sqlite3* db) {
  Result<Statement> statement = Statement::prepare(db, kEndlessQuery);
  if (!statement) return std::unexpected(statement.error());
  return statement->run_to_end();
}

TEST(StatementTimer, ArmingRaisesTheGenerationAndCancelNeedsAnArmedStatement) {
  Connection connection = memory_connection();
  StatementTimer timer(connection.handle());
  EXPECT_EQ(timer.generation(), 0u);
  EXPECT_FALSE(timer.interrupt_running());
  ASSERT_TRUE(timer.arm(0));
  EXPECT_EQ(timer.generation(), 1u);
  EXPECT_TRUE(timer.armed());
  Result<int> ok = timer.disarm(Result<int>(5), 3);
  EXPECT_EQ(ok, Result<int>(5));
  EXPECT_FALSE(timer.armed());
  EXPECT_FALSE(timer.interrupt_running());
}

// SQLite forgets an interrupt that arrives before a statement's first step;
// the timer's stop flag still stops it.
TEST(StatementTimer, ACancelBeforeTheFirstStepIsNotLost) {
  Connection connection = memory_connection();
  StatementTimer timer(connection.handle());
  ASSERT_TRUE(timer.arm(0));
  EXPECT_TRUE(timer.interrupt_running());
  Result<void> result = timer.disarm(run_endless(connection.handle()), 0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::cancelled);
  // The next arming starts clean.
  ASSERT_TRUE(timer.arm(0));
  Result<Statement> quick = Statement::prepare(connection.handle(), "SELECT 1");
  ASSERT_TRUE(quick);
  EXPECT_TRUE(timer.disarm(quick->run_to_end(), 0));
}

// A cancel that comes while a request waits in the queue (announced, not
// armed) stops that request once it runs, and only the requests announced
// before it.
TEST(StatementTimer, ACancelOfAWaitingRequestStopsItWhenItStarts) {
  Connection connection = memory_connection();
  StatementTimer timer(connection.handle());
  const std::uint64_t waiting = timer.announce();
  EXPECT_TRUE(timer.interrupt_running());
  const std::uint64_t later = timer.announce();

  ASSERT_TRUE(timer.arm(0, waiting));
  Result<void> result = timer.disarm(run_endless(connection.handle()), 0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::cancelled);

  ASSERT_TRUE(timer.arm(0, later));
  Result<Statement> quick = Statement::prepare(connection.handle(), "SELECT 1");
  ASSERT_TRUE(quick);
  EXPECT_TRUE(timer.disarm(quick->run_to_end(), 0));
  // Nothing waits now, so a cancel has nothing to stop.
  EXPECT_FALSE(timer.interrupt_running());

  // A request that ended before it was armed leaves nothing waiting either.
  timer.forget(timer.announce());
  EXPECT_FALSE(timer.interrupt_running());
}

TEST(StatementTimer, TheWatchdogTurnsItsInterruptIntoATimeout) {
  Connection connection = memory_connection();
  StatementTimer timer(connection.handle());
  // Several armings reuse the one watchdog.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(timer.arm(60));
    EXPECT_TRUE(timer.disarm(Result<void>{}, 60));
  }
  ASSERT_TRUE(timer.arm(1));
  Result<void> result = timer.disarm(run_endless(connection.handle()), 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), StatementTimer::timeout_error(1));
  EXPECT_EQ(result.error().code, std::nullopt);
  timer.detach_connection();
  EXPECT_FALSE(timer.interrupt_running());
}

TEST(StatementTimer, AnInterruptByCancelStaysCancelled) {
  Result<void> interrupted = std::unexpected(AppError::cancelled("interrupted"));
  Connection connection = memory_connection();
  StatementTimer timer(connection.handle());
  ASSERT_TRUE(timer.arm(5));
  Result<void> result = timer.disarm(interrupted, 5);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::cancelled);
}

}  // namespace
}  // namespace cv::sqlite
