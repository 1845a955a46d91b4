// Connects to a port whose peer speaks first with something no MariaDB server sends.
#include <gtest/gtest.h>

#include "core/testing/holding_peer.hpp"
#include "engines/mysql/factory.hpp"

namespace cv::mysql {
namespace {

TEST(MySqlFactory, APeerThatSpeaksFirstIsNamedWithinTheConnectTimeOut) {
  cv::testing::expect_wrong_peers_named(MySqlFactory(EngineKind::mariadb), EngineKind::mariadb, SslMode::prefer,
                                        cv::testing::unasked_peer_cases("MariaDB", "a MariaDB", false, true));
}

}  // namespace
}  // namespace cv::mysql
