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

// The test server's plain request on database 3, through `proxy`.
ConnectRequest on_database_3_through(const cv::testing::LatencyProxy& proxy, std::uint32_t connect_timeout_secs) {
  ConnectRequest request = testing::plain_request();
  request.config.port = proxy.port();
  request.config.database = "3";
  request.config.connect_timeout_secs = connect_timeout_secs;
  return request;
}

TEST(SlowLinkConnect, ALinkOfAFifthOfTheTimeOutConnects) {
  CV_REQUIRE_REDIS();
  const ConnectRequest plain = testing::plain_request();
  cv::testing::LatencyProxy proxy(plain.config.host, plain.config.port, 800ms);
  const ConnectRequest request = on_database_3_through(proxy, 4);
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

// A Redis server slow to answer is still a Redis server: the check of what
// answers on the port, made while the connect waits, asks it once with
// Redis's own inline PING and sends it no other protocol's requests.
TEST(SlowLinkConnect, ASlowServerIsAskedOnceWhatItIs) {
  CV_REQUIRE_REDIS();
  const ConnectRequest plain = testing::plain_request();
  // Every answer comes well after the second the connect waits before it
  // looks at the port.
  cv::testing::LatencyProxy proxy(plain.config.host, plain.config.port, 1500ms);
  RedisFactory factory(EngineKind::redis);
  auto session = factory.connect(on_database_3_through(proxy, 10));
  ASSERT_TRUE(session) << session.error().message;
  (void)(*session)->close();
  const std::string ssl_request("\x00\x00\x00\x08\x04\xd2\x16\x2f", 8);
  std::size_t pings = 0;
  std::size_t silent = 0;
  const std::vector<std::string> openings = proxy.openings();
  for (const std::string& opening : openings) {
    EXPECT_NE(opening, ssl_request) << "a PostgreSQL SSL request went to the Redis server";
    if (opening.empty()) ++silent;
    if (opening == "PING\r\n\r\n") ++pings;
  }
  EXPECT_LE(pings, 1u);
  EXPECT_EQ(silent, 0u) << "a connection was opened only to wait for a greeting";
  // The session's own and at most the one probe.
  EXPECT_LE(openings.size(), 2u);
}

}  // namespace
}  // namespace cv::redis
