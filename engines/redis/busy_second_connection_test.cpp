// The key browser's two reads sent together while another client runs a
// long script: one takes the session's idle connection, the other opens a
// new one, whose answers the busy server holds until its busy time is up.
// Both end with the server's BUSY, neither as a server that did not answer
// within the connect time-out.
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/testing/latency_proxy.hpp"
#include "engines/redis/redis_test_env.hpp"
#include "engines/redis/session.hpp"

namespace cv::redis {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

TEST(RedisBusySecondConnection, AReadOnANewConnectionBesideAScriptEndsWithTheServersBusy) {
  CV_REQUIRE_REDIS();
  // A server of the test's own: the script holds it for everyone.
  testing::OwnServer server;
  ASSERT_TRUE(server.start());
  constexpr std::chrono::seconds kScript{8};
  const std::string script = fmt::format(
      "EVAL \"local function now() local t = redis.call('TIME') return t[1] * 1000 + t[2] / 1000 end "
      "local s = now() while now() - s < {} do end return 'done'\" 0",
      std::chrono::milliseconds(kScript).count());
  ConnectRequest request = testing::request_for(server.port());
  // Far shorter than the server's busy time (5 s).
  request.config.connect_timeout_secs = 1;
  auto browsing = RedisSession::open(request);
  ASSERT_TRUE(browsing) << browsing.error().message;
  auto scripted = RedisSession::open(testing::request_for(server.port()));
  ASSERT_TRUE(scripted) << scripted.error().message;
  // One idle browsing connection, as after the browser's first look.
  ASSERT_TRUE((*browsing)->count_keys_within(0, 0));

  auto running = std::async(std::launch::async, [&] { return (*scripted)->execute(script, {}, 10, 30); });
  std::this_thread::sleep_for(500ms);
  const Steady::time_point start = Steady::now();
  auto scanned = std::async(std::launch::async, [&] {
    ScanRequest scan;
    scan.database = 0;
    scan.count = 500;
    return (*browsing)->scan_within(scan, 0);
  });
  auto counted = std::async(std::launch::async, [&] { return (*browsing)->count_keys_within(0, 0); });
  ASSERT_EQ(scanned.wait_for(kScript + 10s), std::future_status::ready) << "the scan beside a script did not end";
  ASSERT_EQ(counted.wait_for(kScript + 10s), std::future_status::ready) << "the count beside a script did not end";
  const auto took = Steady::now() - start;
  const Result<ScanPage> scan = scanned.get();
  const Result<std::uint64_t> count = counted.get();
  ASSERT_FALSE(scan) << "a busy server answered the scan";
  ASSERT_FALSE(count) << "a busy server answered the count";
  for (const AppError* error : {&scan.error(), &count.error()}) {
    EXPECT_EQ(error->kind, ErrorKind::server) << error->message;
    EXPECT_EQ(error->code, std::optional<std::string>("BUSY")) << error->message;
  }
  EXPECT_LT(took, kScript) << "the reads waited for the script's end, not its BUSY";
  auto ended = running.get();
  EXPECT_TRUE(ended) << ended.error().message;
  // The script over, the same reads answer.
  EXPECT_TRUE((*browsing)->count_keys_within(0, 0));
  (void)(*browsing)->close();
  (void)(*scripted)->close();
}

// A new connection that never gets an answer (every link to the server
// silent) is given up once a busy server would have said BUSY; the words
// point to the connect time-out that bounds it, not to a statement
// time-out there is none of.
TEST(RedisBusySecondConnection, ANewConnectionThatGetsNoAnswerNamesTheConnectTimeOut) {
  CV_REQUIRE_REDIS();
  testing::OwnServer server;
  ASSERT_TRUE(server.start());
  cv::testing::LatencyProxy link("127.0.0.1", server.port(), 0ms);
  ConnectRequest request = testing::request_for(link.port());
  request.config.connect_timeout_secs = 1;
  auto session = RedisSession::open(request);
  ASSERT_TRUE(session) << session.error().message;
  link.stall();
  const Steady::time_point start = Steady::now();
  auto counted = std::async(std::launch::async, [&] { return (*session)->count_keys_within(0, 0); });
  ASSERT_EQ(counted.wait_for(20s), std::future_status::ready) << "the count on a silent server did not end";
  const auto took = Steady::now() - start;
  const Result<std::uint64_t> count = counted.get();
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().kind, ErrorKind::timeout) << count.error().message;
  EXPECT_EQ(count.error().action,
            std::optional<std::string>(
                "Check that the server is running and reachable, or raise the connect timeout of the connection (1 s)."));
  // The server's busy time (5 s), its second to say so and a loaded
  // machine's moment.
  EXPECT_LT(took, 9s);
  (void)(*session)->close();
}

}  // namespace
}  // namespace cv::redis
