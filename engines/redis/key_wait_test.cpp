// The key browser's reads and a grid save against a server of the test's
// own stopped with SIGSTOP: it still accepts connections and takes their
// bytes, and answers nothing. A read waits no longer than the statement
// time-out; a cancel ends a read or a save at once, and a cancelled save
// leaves the data as it was once the server runs again.
#include <chrono>
#include <functional>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "core/engine/job_scope.hpp"
#include "core/error.hpp"
#include "engines/redis/redis_test_env.hpp"
#include "engines/redis/session.hpp"

namespace cv::redis {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr const char* kKey = "cv:wait:key";

struct Ended {
  Result<void> outcome;
  Steady::time_point at;
};

std::future<Ended> start(std::function<Result<void>()> work) {
  return std::async(std::launch::async, [work = std::move(work)] {
    const JobScope scope(kNoJob);
    Result<void> outcome = work();
    return Ended{std::move(outcome), Steady::now()};
  });
}

struct Read {
  const char* name;
  std::function<Result<void>(RedisSession&, std::uint32_t)> run;
};

template <class T>
Result<void> done(const Result<T>& result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

const Read kReads[] = {
    {"listing keys",
     [](RedisSession& s, std::uint32_t timeout) {
       ScanRequest request;
       request.database = 0;
       request.count = 100;
       return done(s.scan_within(request, timeout));
     }},
    {"counting keys",
     [](RedisSession& s, std::uint32_t timeout) { return done(s.count_keys_within(0, timeout)); }},
    {"reading a value",
     [](RedisSession& s, std::uint32_t timeout) {
       ValueRequest request;
       request.key = {0, {kKey, false}};
       return done(s.read_value_within(request, timeout));
     }},
};

// A server of the test's own and a session on it with a short connect
// time-out.
class StoppedRedis : public ::testing::Test {
 protected:
  void SetUp() override {
    CV_REQUIRE_REDIS();
    ASSERT_TRUE(server.start());
    ConnectRequest request = testing::request_for(server.port());
    request.config.connect_timeout_secs = 2;
    auto opened = RedisSession::open(request);
    ASSERT_TRUE(opened) << opened.error().message;
    session = *opened;
  }

  // Cancels the work `waiting` runs on the stopped server: it ends as
  // cancelled, within a short bound of the cancel.
  void expect_cancel_ends(std::future<Ended>& waiting, const char* what) {
    ASSERT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "a stopped server answered";
    const auto cancelled_at = Steady::now();
    ASSERT_TRUE(session->cancel_for(kNoJob));
    if (waiting.wait_for(3s) != std::future_status::ready) {
      ADD_FAILURE() << "the cancel did not end " << what;
      ASSERT_TRUE(server.resume());
    }
    Ended ended = waiting.get();
    ASSERT_FALSE(ended.outcome) << "a stopped server answered";
    EXPECT_EQ(ended.outcome.error().kind, ErrorKind::cancelled) << ended.outcome.error().message;
    EXPECT_LT(ended.at - cancelled_at, 1500ms);
  }

  testing::OwnServer server;
  std::shared_ptr<RedisSession> session;
};

using RedisKeyWait = StoppedRedis;
using RedisSaveWait = StoppedRedis;
using RedisEditorWait = StoppedRedis;

TEST_F(RedisKeyWait, AStoppedServerHoldsAKeyReadUntilTheStatementTimeOutOrItsCancel) {
  RedisSession& s = *session;
  ASSERT_TRUE(s.query_value(0, {"SET", kKey, "a value"}));
  constexpr std::uint32_t kTimeoutSecs = 3;

  for (const Read& read : kReads) {
    SCOPED_TRACE(read.name);
    ASSERT_TRUE(server.resume());
    {
      auto warm = read.run(s, kTimeoutSecs);
      ASSERT_TRUE(warm) << warm.error().message;
    }
    ASSERT_TRUE(server.pause());
    const auto started = Steady::now();
    auto timed_out = read.run(s, kTimeoutSecs);
    const auto took = Steady::now() - started;
    ASSERT_FALSE(timed_out) << "a stopped server answered";
    EXPECT_EQ(timed_out.error().kind, ErrorKind::timeout) << timed_out.error().message;
    EXPECT_EQ(timed_out.error().message, "The statement ran longer than 3 s and was stopped.");
    EXPECT_EQ(timed_out.error().action,
              "Narrow the query or raise the statement timeout in Settings.");
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 5000ms);

    // With no time-out, on the connection the last read left.
    ASSERT_TRUE(server.resume());
    {
      auto warm = read.run(s, 0);
      ASSERT_TRUE(warm) << warm.error().message;
    }
    ASSERT_TRUE(server.pause());
    auto waiting = start([&] { return read.run(s, 0); });
    expect_cancel_ends(waiting, "the read");
  }

  ASSERT_TRUE(server.resume());
  for (const Read& read : kReads) {
    SCOPED_TRACE(read.name);
    auto next = read.run(s, kTimeoutSecs);
    EXPECT_TRUE(next) << next.error().message;
  }
}

// The editor's command on a stopped server: the cancel answers at once and
// ends the command at once, although the server cannot take the request to
// stop it; the editor's connection is given up, and the next command opens
// a new one once the server runs again.
TEST_F(RedisEditorWait, ACancelTheStoppedServerCannotTakeEndsTheCommandAtOnce) {
  RedisSession& s = *session;
  ASSERT_TRUE(s.execute("SET " + std::string(kKey) + " editor", {}, 10, 0));
  ASSERT_TRUE(server.pause());
  auto waiting = start([&] { return done(s.execute("GET " + std::string(kKey), {}, 10, 0)); });
  ASSERT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "a stopped server answered";
  const auto cancelled_at = Steady::now();
  ASSERT_TRUE(s.cancel());
  EXPECT_LT(Steady::now() - cancelled_at, 200ms) << "the cancel waited for the stopped server";
  if (waiting.wait_for(3s) != std::future_status::ready) {
    ADD_FAILURE() << "the cancel did not end the command";
    ASSERT_TRUE(server.resume());
  }
  Ended ended = waiting.get();
  ASSERT_FALSE(ended.outcome) << "a stopped server answered";
  EXPECT_EQ(ended.outcome.error().code, kConnectionLostCancelUnansweredCode) << ended.outcome.error().message;
  // The user's cancel, in its own words, not a lost connection's.
  EXPECT_EQ(ended.outcome.error().kind, ErrorKind::cancelled) << ended.outcome.error().message;
  EXPECT_TRUE(ended.outcome.error().message.starts_with("The command was cancelled")) << ended.outcome.error().message;
  EXPECT_LT(ended.at - cancelled_at, 800ms) << "the command waited for a stop the server never took";

  ASSERT_TRUE(server.resume());
  auto next = s.execute("GET " + std::string(kKey), {}, 10, 0);
  ASSERT_TRUE(next) << next.error().message;
}

TEST_F(RedisSaveWait, ACancelEndsASaveOnAStoppedServerAndNoneOfItIsApplied) {
  RedisSession& s = *session;
  ASSERT_TRUE(s.query_value(0, {"SET", kKey, "before"}));
  const auto save = [&](const std::string& value) {
    return s.apply_changes("0", planned_source({PlannedItem(PlannedStatement{
                                    "SET " + std::string(kKey) + " " + value, {}, std::nullopt})}));
  };
  // A save first, so that the cancelled one finds a connection left ready.
  ASSERT_TRUE(save("before"));

  ASSERT_TRUE(server.pause());
  auto waiting = start([&] { return save("after"); });
  expect_cancel_ends(waiting, "the save");

  ASSERT_TRUE(server.resume());
  // The server reads what the save had sent once it runs again.
  std::this_thread::sleep_for(300ms);
  auto value = s.query_text(0, {"GET", kKey});
  ASSERT_TRUE(value) << value.error().message;
  EXPECT_EQ(*value, "before");
  ASSERT_TRUE(save("later"));
  value = s.query_text(0, {"GET", kKey});
  ASSERT_TRUE(value) << value.error().message;
  EXPECT_EQ(*value, "later");
}

}  // namespace
}  // namespace cv::redis
