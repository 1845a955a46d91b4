// Cancels of pages (a grid read, a job's read) on a live server, against
// commands that block their own client only (XREAD BLOCK), so that what a
// cancel stops shows by itself: the page it names ends at once, every other
// caller's work runs to its end, and the next call runs.
#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "core/engine/job_scope.hpp"
#include "engines/redis/redis_test_env.hpp"
#include "engines/redis/session.hpp"

namespace cv::redis {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// A database of the shared server that these tests alone use.
constexpr const char* kDatabase = "11";
constexpr CellLimits kLimits{4096, 32};

std::shared_ptr<RedisSession> open_on_own_database() {
  ConnectRequest request = testing::plain_request();
  request.config.database = kDatabase;
  auto session = RedisSession::open(request);
  EXPECT_TRUE(session) << session.error().message;
  return session ? *session : nullptr;
}

// A read that waits `ms` on the server for a stream nobody writes.
std::string blocking_read(int ms) { return "XREAD BLOCK " + std::to_string(ms) + " STREAMS cv:page:never $"; }

// How many clients on the tests' database the server reports blocked in XREAD.
int blocked_readers(RedisSession& session) {
  auto clients = session.query_text(0, {"CLIENT", "LIST"});
  if (!clients) return -1;
  int count = 0;
  std::string_view text = *clients;
  const std::string db = std::string(" db=") + kDatabase + " ";
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (line.find(db) != std::string_view::npos && line.find("cmd=xread") != std::string_view::npos &&
        line.find("flags=b") != std::string_view::npos) {
      ++count;
    }
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return count;
}

bool wait_for_blocked_readers(RedisSession& session, int count) {
  for (int i = 0; i < 300; ++i) {
    if (blocked_readers(session) >= count) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

struct Timed {
  Result<ResultPage> page;
  Steady::time_point ended;
};

std::future<Timed> start_page(RedisSession& session, const std::string& sql, JobId job = kNoJob) {
  return std::async(std::launch::async, [&session, sql, job] {
    const JobScope scope(job);
    Result<ResultPage> page = session.query_page(kDatabase, sql, {}, kLimits);
    return Timed{std::move(page), Steady::now()};
  });
}

TEST(RedisPageCancel, ACancelEndsARunningPageAtOnceWhileTheExplorerAndTheNextPageRun) {
  CV_REQUIRE_REDIS();
  auto session = open_on_own_database();
  ASSERT_TRUE(session);
  const auto started = Steady::now();
  auto page = start_page(*session, blocking_read(6000));
  ASSERT_TRUE(wait_for_blocked_readers(*session, 1));

  // The explorer's read does not queue behind the page.
  const auto asked = Steady::now();
  auto children = session->list_children(std::nullopt);
  ASSERT_TRUE(children) << children.error().message;
  EXPECT_LT(Steady::now() - asked, 1500ms);

  const auto cancelled_at = Steady::now();
  ASSERT_TRUE(session->cancel_for(kNoJob));
  Timed ended = page.get();
  ASSERT_FALSE(ended.page) << "the page ran to its end";
  EXPECT_EQ(ended.page.error().kind, ErrorKind::cancelled) << ended.page.error().message;
  EXPECT_LT(ended.ended - cancelled_at, 1500ms);
  EXPECT_LT(ended.ended - started, 5s);

  auto next = session->query_page(kDatabase, "PING", {}, kLimits);
  ASSERT_TRUE(next) << next.error().message;
  ASSERT_EQ(next->rows.size(), 1u);
  EXPECT_EQ(cell_display_text(next->rows[0][0]).value_or(""), "PONG");
}

// Who runs what while one job's cancel comes, and whether it stops them.
TEST(RedisPageCancel, AJobsCancelStopsThatJobsPageAndNoOtherWork) {
  CV_REQUIRE_REDIS();
  auto session = open_on_own_database();
  ASSERT_TRUE(session);
  const JobId cancelled_job = new_job_id();
  const JobId other_job = new_job_id();
  auto own = start_page(*session, blocking_read(6000), cancelled_job);
  auto others = start_page(*session, blocking_read(1500), other_job);
  auto grid = start_page(*session, blocking_read(1500));
  auto editor = std::async(std::launch::async, [&] { return session->execute(blocking_read(1500), {}, 10, 0); });
  ASSERT_TRUE(wait_for_blocked_readers(*session, 4));

  const auto cancelled_at = Steady::now();
  ASSERT_TRUE(session->cancel_for(cancelled_job));
  Timed stopped = own.get();
  ASSERT_FALSE(stopped.page) << "the job's page ran to its end";
  EXPECT_EQ(stopped.page.error().kind, ErrorKind::cancelled) << stopped.page.error().message;
  EXPECT_LT(stopped.ended - cancelled_at, 1200ms);

  Timed other_page = others.get();
  EXPECT_TRUE(other_page.page) << "another job's page: " << other_page.page.error().message;
  Timed grid_page = grid.get();
  EXPECT_TRUE(grid_page.page) << "the grid's page: " << grid_page.page.error().message;
  auto statement = editor.get();
  EXPECT_TRUE(statement) << "the editor's command: " << statement.error().message;
}

}  // namespace
}  // namespace cv::redis
