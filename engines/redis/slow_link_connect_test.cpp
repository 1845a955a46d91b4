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

// A browsing connection opens with its database and its name in one write:
// the connect, that write and the count are three round trips, where a
// fourth was spent before.
TEST(SlowLinkConnect, ABrowsingConnectionSelectsAndNamesInOneRoundTrip) {
  CV_REQUIRE_REDIS();
  const ConnectRequest plain = testing::plain_request();
  constexpr auto kTrip = 1500ms;
  cv::testing::LatencyProxy proxy(plain.config.host, plain.config.port, kTrip);
  ConnectRequest request = plain;
  request.config.port = proxy.port();
  request.config.connect_timeout_secs = 10;
  RedisFactory factory(EngineKind::redis);
  auto session = factory.connect(request);
  ASSERT_TRUE(session) << session.error().message;
  auto* redis = dynamic_cast<RedisSession*>(session->get());
  ASSERT_NE(redis, nullptr);
  const auto start = std::chrono::steady_clock::now();
  auto counted = redis->count_keys(5, 30);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(counted) << counted.error().message;
  EXPECT_LT(took, 3 * kTrip + kTrip / 2) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  // The connection is named as every browsing connection is, on database 5.
  auto listed = redis->execute("CLIENT LIST", {}, 30, 0);
  ASSERT_TRUE(listed && listed->page && !listed->page->rows.empty()) << (listed ? "" : listed.error().message);
  bool named = false;
  for (const auto& row : listed->page->rows) {
    for (const auto& cell : row) {
      const std::string line = cell_display_text(cell).value_or("");
      if (line.find(" db=5 ") != std::string::npos &&
          line.find(" name=" + std::string(kBrowsingClientName) + " ") != std::string::npos) named = true;
    }
  }
  EXPECT_TRUE(named) << "no browsing connection on db 5 carries the program's name";
  (void)(*session)->close();
}

}  // namespace
}  // namespace cv::redis
