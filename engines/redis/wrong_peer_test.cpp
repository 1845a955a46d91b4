// Connects to a port whose peer speaks first, unasked, as no Redis server does.
#include <gtest/gtest.h>

#include "core/testing/holding_peer.hpp"
#include "engines/redis/factory.hpp"

namespace cv::redis {
namespace {

TEST(RedisFactory, APeerThatSpeaksFirstIsNamedWithinTheConnectTimeOut) {
  cv::testing::expect_wrong_peers_named(RedisFactory(EngineKind::redis), EngineKind::redis, SslMode::disable,
                                        cv::testing::unasked_peer_cases("Redis", "a Redis"));
}

}  // namespace
}  // namespace cv::redis
