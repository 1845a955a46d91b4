// Connects to a port whose peer speaks first with something no MariaDB server sends.
#include <gtest/gtest.h>

#include <chrono>

#include "core/testing/holding_peer.hpp"
#include "engines/mysql/factory.hpp"
#include "engines/mysql/session.hpp"

namespace cv::mysql {
namespace {

TEST(MySqlFactory, APeerThatSpeaksFirstIsNamedWithinTheConnectTimeOut) {
  cv::testing::expect_wrong_peers_named(MySqlFactory(EngineKind::mariadb), EngineKind::mariadb, SslMode::prefer,
                                        cv::testing::unasked_peer_cases("MariaDB", "a MariaDB", false, true));
}

// Without the probe of the port (a session's own open), bytes that are no
// greeting are told as such at once, not as a greeting that ran out of time.
TEST(MySqlSessionOpen, BytesThatAreNoGreetingAreNotATimeOut) {
  using namespace std::chrono_literals;
  for (const std::string& bytes : {cv::testing::kUnaskedHttpReply, cv::testing::kJunkBytes}) {
    cv::testing::HoldingPeer peer(bytes, 0ms);
    ConnectRequest request;
    request.config.engine = EngineKind::mariadb;
    request.config.host = "127.0.0.1";
    request.config.port = peer.port();
    request.config.username = "user";
    request.config.ssl_mode = SslMode::disable;
    request.config.connect_timeout_secs = 3;
    const auto start = std::chrono::steady_clock::now();
    auto session = MySqlSession::open(request);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind, ErrorKind::network) << session.error().message;
    EXPECT_EQ(session.error().message,
              "The server did not send a MySQL or MariaDB greeting: the connection ended before one arrived whole.");
    EXPECT_LT(took, 2s);
  }
}

// The silence watch of a tool run asks this every few seconds of a long
// statement: a server that says nothing is one connection, given up in time.
TEST(MySqlFactory, AServerThatSaysNothingIsUnansweredOnOneConnection) {
  cv::testing::expect_a_silent_peer_unanswered(MySqlFactory(EngineKind::mariadb), EngineKind::mariadb);
}

}  // namespace
}  // namespace cv::mysql
