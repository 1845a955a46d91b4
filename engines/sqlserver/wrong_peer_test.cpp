// Connects to a port whose peer speaks first, unasked, as no SQL Server server does.
#include <gtest/gtest.h>

#include "core/testing/holding_peer.hpp"
#include "engines/sqlserver/factory.hpp"

namespace cv::sqlserver {
namespace {

TEST(SqlServerFactory, APeerThatSpeaksFirstIsNamedWithinTheConnectTimeOut) {
  cv::testing::expect_wrong_peers_named(SqlServerFactory(), EngineKind::sqlserver, SslMode::prefer,
                                        cv::testing::unasked_peer_cases("SQL Server", "a SQL Server"));
}

}  // namespace
}  // namespace cv::sqlserver
