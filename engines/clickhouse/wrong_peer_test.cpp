// Connects to a port whose peer speaks first, unasked, as no ClickHouse server does.
#include <gtest/gtest.h>

#include "core/testing/holding_peer.hpp"
#include "engines/clickhouse/factory.hpp"

namespace cv::clickhouse {
namespace {

TEST(ClickHouseFactory, APeerThatSpeaksFirstIsNamedWithinTheConnectTimeOut) {
  cv::testing::expect_wrong_peers_named(ClickHouseFactory(), EngineKind::clickhouse, SslMode::disable,
                                        cv::testing::unasked_peer_cases("ClickHouse", "a ClickHouse", true));
}

}  // namespace
}  // namespace cv::clickhouse
