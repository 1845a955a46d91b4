// A cancel stops the work it names and nothing else: not the next
// statement on a catalog connection it shares with other callers, however
// late the server acts on the request, and not another caller's connection
// being opened; a page still waiting its turn on the catalog connection
// ends at once.
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/engine/job_scope.hpp"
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

}  // namespace
}  // namespace cv::postgres
