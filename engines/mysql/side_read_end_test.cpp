// A read on a pooled connection (an export, a compare's read, a grid page)
// that ends half way, by a cancel or by its own sink giving up, leaves
// nothing on the server: a statement blocked writing rows its client no
// longer reads would otherwise hold its table's metadata lock until the
// server's write time-out, a minute later.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/engine/job_scope.hpp"
#include "engines/mysql/connect.hpp"
#include "engines/mysql/internal/client.hpp"
#include "engines/mysql/mariadb_test_env.hpp"
#include "engines/mysql/session.hpp"

namespace cv::mysql {
namespace {

using Clock = std::chrono::steady_clock;
using testing::ScratchDatabase;

// Tens of MB of rows: far more than the sockets' buffers hold.
constexpr const char* kRead = "SELECT id, pad FROM big ORDER BY id";

class SideReadEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    CV_REQUIRE_MARIADB(env);
    env_ = *env;
    db_ = std::make_unique<ScratchDatabase>(env_, "sideend");
    db_->run_in({"CREATE TABLE big (id INT PRIMARY KEY, pad VARCHAR(300)) ENGINE=InnoDB",
                 "INSERT INTO big SELECT seq, REPEAT('x', 250) FROM seq_1_to_300000"});
    auto session = testing::open_in(env_, db_->name());
    ASSERT_TRUE(session) << session.error().message;
    session_ = std::move(*session);
    auto watcher = testing::open_in(env_, db_->name());
    ASSERT_TRUE(watcher) << watcher.error().message;
    watcher_ = std::move(*watcher);
  }
  void TearDown() override {
    if (session_) (void)session_->close();
    if (watcher_) (void)watcher_->close();
  }

  // The statements of the read still on the server, killed or not.
  std::string left_there() {
    auto rows = watcher_->execute(
        fmt::format("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO = '{}' AND DB = '{}' AND ID <> CONNECTION_ID()",
                    kRead, db_->name()),
        {}, 10, 0);
    return rows ? cell_display_text(rows->page->rows[0][0]).value_or("?") : "error: " + rows.error().message;
  }

  testing::MariaDbEnv env_;
  std::unique_ptr<ScratchDatabase> db_;
  std::shared_ptr<MySqlSession> session_;
  std::shared_ptr<MySqlSession> watcher_;
};

TEST_F(SideReadEnd, NothingOfAReadEndedHalfWayStaysOnTheServer) {
  enum class End { sink_gives_up, job_cancelled };
  struct Case {
    const char* name;
    bool page;
    End end;
  };
  const Case cases[] = {
      {"an export whose sink gives up, as a job's own cancel between batches does", false, End::sink_gives_up},
      {"an export cancelled by its job", false, End::job_cancelled},
      {"a grid page cancelled", true, End::job_cancelled},
  };
  int altered_count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const JobId job = c.page ? kNoJob : new_job_id();
    std::atomic<int> batches{0};
    const RowSink sink = [&](std::span<const ColumnMeta>, std::vector<CellRow>&) -> Result<void> {
      ++batches;
      if (c.end == End::sink_gives_up && batches.load() == 20) return std::unexpected(AppError::cancelled("stop"));
      // Slow enough that the server is still writing when the end comes.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return {};
    };
    auto read = std::async(std::launch::async, [&]() -> Result<void> {
      const JobScope scope(job);
      if (!c.page) return session_->stream_rows_within("", kRead, {}, sink, 0);
      auto page = session_->query_page_within("", kRead, {}, CellLimits{}, 0);
      if (!page) return std::unexpected(std::move(page.error()));
      return {};
    });
    if (c.end == End::job_cancelled) {
      // The page's rows are not seen as they come: its statement is.
      const auto seen_by = Clock::now() + std::chrono::seconds(20);
      while (Clock::now() < seen_by && (c.page ? left_there() != "1" : batches.load() < 20)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (c.page) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ASSERT_TRUE(session_->cancel_for(job));
    }
    ASSERT_EQ(read.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto ended = Clock::now();
    const Result<void> outcome = read.get();
    ASSERT_FALSE(outcome) << "the read ran to its end";
    EXPECT_EQ(outcome.error().kind, ErrorKind::cancelled) << outcome.error().message;
    while (left_there() != "0" && Clock::now() - ended < std::chrono::seconds(2)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(left_there(), "0") << "the ended read's SELECT is still on the server";
    // Its metadata lock went with it.
    ASSERT_TRUE(watcher_->execute("SET SESSION lock_wait_timeout = 3", {}, 10, 0));
    auto altered = watcher_->execute(fmt::format("ALTER TABLE big COMMENT = 'after {}'", ++altered_count), {}, 10, 0);
    EXPECT_TRUE(altered) << altered.error().message;
    // The next case starts with nothing left over, whatever this one left.
    const auto gone_by = Clock::now() + std::chrono::seconds(90);
    while (left_there() != "0" && Clock::now() < gone_by) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// A connection broken off half way through a reply is reset when it
// closes, so the server's write fails at once even when no KILL reaches the
// server (a pool with no room, a server reached through a tunnel): ended
// with a FIN, the server stays blocked writing to a peer that reads nothing.
TEST_F(SideReadEnd, AConnectionBrokenOffHalfWayIsResetSoTheServerStopsWriting) {
  ConnectRequest request = testing::mariadb_request(env_);
  request.config.database = db_->name();
  struct Case {
    const char* name;
    bool interrupted;  // from another thread, as a cancel does; else its result is dropped
  };
  const Case cases[] = {{"a result dropped half way", false}, {"a wait interrupted", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = Connection::open(mysql_client_options(request, SslMode::disable, {}, false));
    ASSERT_TRUE(opened) << opened.error().error.message;
    std::unique_ptr<Connection> connection = std::move(*opened);
    {
      auto stream = connection->run(kRead);
      ASSERT_TRUE(stream) << stream.error().message;
      auto first = (*stream)->next();
      ASSERT_TRUE(first && *first);
      // The server fills the sockets' buffers and blocks on its write.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ASSERT_EQ(left_there(), "1");
      if (c.interrupted) {
        connection->interrupt(Interruption::cancelled);
        Result<bool> more = true;
        while (more && *more) more = (*stream)->next();
        EXPECT_FALSE(more) << "the rows read to their end";
      }
    }
    connection.reset();
    const auto closed = Clock::now();
    while (left_there() != "0" && Clock::now() - closed < std::chrono::seconds(2)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(left_there(), "0") << "the server still writes to the closed connection";
    const auto gone_by = Clock::now() + std::chrono::seconds(90);
    while (left_there() != "0" && Clock::now() < gone_by) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// A read whose rows had all reached the client when the cancel came (the
// server was done with it; only their reading was left, as with a grid
// page of small rows) still ends as cancelled, and hands no row on after
// the cancel: the cancel was answered as taken.
TEST_F(SideReadEnd, AReadCancelledAfterItsLastRowCameEndsAsCancelled) {
  // Far less than the sockets' buffers hold, read slowly.
  const std::string sql = "SELECT seq, seq * 7 FROM seq_1_to_30000";
  const JobId job = new_job_id();
  std::atomic<int> batches{0};
  std::atomic<bool> cancelled{false};
  std::atomic<int> after_cancel{0};
  const RowSink sink = [&](std::span<const ColumnMeta>, std::vector<CellRow>& batch) -> Result<void> {
    if (batch.empty()) return {};
    if (cancelled.load()) ++after_cancel;
    ++batches;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return {};
  };
  auto read = std::async(std::launch::async, [&]() -> Result<void> {
    const JobScope scope(job);
    return session_->stream_rows_within("", sql, {}, sink, 0);
  });
  const auto seen_by = Clock::now() + std::chrono::seconds(20);
  while (batches.load() == 0 && Clock::now() < seen_by) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GT(batches.load(), 0) << "no row came";
  // The server has sent the whole result: nothing of it runs there now.
  const auto running = [&] {
    auto rows = watcher_->execute(
        fmt::format("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO = '{}'", sql), {}, 10, 0);
    return rows ? cell_display_text(rows->page->rows[0][0]).value_or("?") : "error: " + rows.error().message;
  };
  while (running() != "0" && Clock::now() < seen_by) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(running(), "0");
  ASSERT_LT(batches.load(), 10) << "the rows were read before the cancel could come";
  ASSERT_TRUE(session_->cancel_for(job));
  cancelled = true;
  const Result<void> outcome = read.get();
  ASSERT_FALSE(outcome) << "the read ended well after its cancel was taken";
  EXPECT_EQ(outcome.error().kind, ErrorKind::cancelled) << outcome.error().message;
  // One batch may have been on its way as the cancel came.
  EXPECT_LE(after_cancel.load(), 1);
}

}  // namespace
}  // namespace cv::mysql
