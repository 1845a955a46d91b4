// Cancels of pages (a grid read, a job's read) on a live server, against
// commands that block their own client only (XREAD BLOCK), so that what a
// cancel stops shows by itself: the page it names ends at once, every other
// caller's work runs to its end, and the next call runs. Then a page's wait
// on a server that stopped answering: the statement time-out ends it, as a
// cancel does.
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

// A server stopped with SIGSTOP still accepts connections and takes their
// bytes, and answers nothing. A page waits for it no longer than the
// statement time-out, on the connection the last page left and on one it
// opens (bounded by the connect time-out first), and its cancel ends it at
// once on either; once the server runs again, so does the next page.
TEST(RedisPageWait, AStoppedServerHoldsAPageUntilTheStatementTimeOutOrItsCancel) {
  CV_REQUIRE_REDIS();
  testing::OwnServer server;
  ASSERT_TRUE(server.start());
  ConnectRequest request = testing::request_for(server.port());
  request.config.connect_timeout_secs = 2;
  constexpr std::uint32_t kTimeoutSecs = 3;
  auto session = RedisSession::open(request);
  ASSERT_TRUE(session) << session.error().message;
  RedisSession& s = **session;
  // The cancels' own, whose connect time-out outlasts their bound by far: a
  // page that opens its connection is cancelled in that wait too.
  ConnectRequest patient = request;
  patient.config.connect_timeout_secs = 8;
  auto cancelled_session = RedisSession::open(patient);
  ASSERT_TRUE(cancelled_session) << cancelled_session.error().message;
  const auto warm_page = [&] {
    auto ran = s.query_page_within(kDatabase, "PING", {}, kLimits, kTimeoutSecs);
    ASSERT_TRUE(ran) << ran.error().message;
  };

  struct Case {
    const char* name;
    bool warm;  // the page finds the connection the last page left
    ErrorKind kind;
    const char* message;
    const char* action;
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds below;
  };
  const Case cases[] = {
      {"on the last page's connection", true, ErrorKind::timeout,
       "The statement ran longer than 3 s and was stopped.",
       "Narrow the query or raise the statement timeout in Settings.", 2900ms, 5000ms},
      {"on a connection of its own", false, ErrorKind::timeout, "Timed out waiting for the server.",
       "Check that the server is running and reachable, or raise the connect timeout of the connection (2 s).", 1900ms,
       4000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server.resume());
    if (c.warm) warm_page();
    ASSERT_TRUE(server.pause());
    const auto started = Steady::now();
    auto page = s.query_page_within(kDatabase, "GET cv:page:key", {}, kLimits, kTimeoutSecs);
    const auto took = Steady::now() - started;
    ASSERT_FALSE(page) << "a stopped server answered";
    EXPECT_EQ(page.error().kind, c.kind) << page.error().message;
    EXPECT_EQ(page.error().message, c.message);
    EXPECT_EQ(page.error().action, c.action);
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
  }

  for (const bool warm : {false, true}) {
    SCOPED_TRACE(warm ? "a cancel on the last page's connection" : "a cancel while the page opens its connection");
    ASSERT_TRUE(server.resume());
    if (warm) {
      auto ran = (*cancelled_session)->query_page(kDatabase, "PING", {}, kLimits);
      ASSERT_TRUE(ran) << ran.error().message;
    }
    ASSERT_TRUE(server.pause());
    const auto started = Steady::now();
    auto waiting = start_page(**cancelled_session, "GET cv:page:key");
    ASSERT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
    const auto cancelled_at = Steady::now();
    ASSERT_TRUE((*cancelled_session)->cancel_for(kNoJob));
    Timed ended = waiting.get();
    ASSERT_FALSE(ended.page) << "a stopped server answered";
    EXPECT_EQ(ended.page.error().kind, ErrorKind::cancelled) << ended.page.error().message;
    EXPECT_LT(ended.ended - cancelled_at, 1500ms);
    EXPECT_LT(ended.ended - started, 2500ms);
  }

  ASSERT_TRUE(server.resume());
  auto next = s.query_page_within(kDatabase, "PING", {}, kLimits, kTimeoutSecs);
  ASSERT_TRUE(next) << next.error().message;
  ASSERT_EQ(next->rows.size(), 1u);
  EXPECT_EQ(cell_display_text(next->rows[0][0]).value_or(""), "PONG");
}

// The activity monitor's reads on a stopped server end after the connect
// time-out and a short grace, as the explorer's do, not after the browsing
// minute; a cancel of the session's work ends them at once.
TEST(RedisMonitorWait, AStoppedServerHoldsASnapshotUntilTheConnectTimeOutOrItsCancel) {
  CV_REQUIRE_REDIS();
  testing::OwnServer server;
  ASSERT_TRUE(server.start());
  ConnectRequest request = testing::request_for(server.port());
  request.config.connect_timeout_secs = 2;
  auto session = RedisSession::open(request);
  ASSERT_TRUE(session) << session.error().message;
  RedisSession& s = **session;
  const auto snapshot = [&s] {
    return std::async(std::launch::async, [&s] {
      Result<MonitorSnapshot> snap = s.snapshot(5);
      return std::make_pair(std::move(snap), Steady::now());
    });
  };
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "left to its bound");
    ASSERT_TRUE(server.resume());
    // The monitor's connection is open before the server stops.
    auto warm = s.snapshot(5);
    ASSERT_TRUE(warm) << warm.error().message;
    ASSERT_TRUE(server.pause());
    const auto started = Steady::now();
    auto waiting = snapshot();
    Steady::time_point cancelled_at = started;
    if (cancel) {
      ASSERT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
      cancelled_at = Steady::now();
      ASSERT_TRUE(s.cancel_for(kNoJob));
    }
    if (waiting.wait_for(15s) != std::future_status::ready) {
      ADD_FAILURE() << "the snapshot still waited for the stopped server after 15 s";
      ASSERT_TRUE(server.resume());
    }
    auto [snap, ended] = waiting.get();
    ASSERT_FALSE(snap) << "a stopped server answered";
    if (cancel) {
      EXPECT_EQ(snap.error().kind, ErrorKind::cancelled) << snap.error().message;
      EXPECT_LT(ended - cancelled_at, 1500ms);
    } else {
      EXPECT_EQ(snap.error().kind, ErrorKind::timeout) << snap.error().message;
      EXPECT_GE(ended - started, 1900ms);
      EXPECT_LT(ended - started, 6000ms);
    }
  }
  ASSERT_TRUE(server.resume());
  auto next = s.snapshot(5);
  EXPECT_TRUE(next) << next.error().message;
}

}  // namespace
}  // namespace cv::redis
