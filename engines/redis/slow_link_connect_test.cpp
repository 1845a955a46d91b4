// A connect across a slow link that answers: the introduction goes in a few
// round trips, so a link far slower than the time-out's share connects.
#include <chrono>

#include <gtest/gtest.h>

#include "core/cell.hpp"
#include "core/testing/latency_proxy.hpp"
#include "engines/redis/factory.hpp"
#include "engines/redis/redis_test_env.hpp"
#include "engines/redis/session.hpp"

namespace cv::redis {
namespace {

using namespace std::chrono_literals;

TEST(SlowLinkConnect, ALinkOfAFifthOfTheTimeOutConnects) {
  CV_REQUIRE_REDIS();
  const ConnectRequest plain = testing::plain_request();
  cv::testing::LatencyProxy proxy(plain.config.host, plain.config.port, 800ms);
  ConnectRequest request = plain;
  request.config.port = proxy.port();
  request.config.database = "3";
  request.config.connect_timeout_secs = 4;
  RedisFactory factory(EngineKind::redis);
  const auto start = std::chrono::steady_clock::now();
  auto session = factory.connect(request);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_LT(took, 4s);
  // The session is on the database asked for.
  auto db = (*session)->execute("CLIENT INFO", {}, 10, 0);
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE(db->page && !db->page->rows.empty() && !db->page->rows[0].empty());
  EXPECT_NE(cell_display_text(db->page->rows[0][0]).value_or("").find(" db=3 "), std::string::npos)
      << cell_display_text(db->page->rows[0][0]).value_or("");
  (void)(*session)->close();
}

}  // namespace
}  // namespace cv::redis
