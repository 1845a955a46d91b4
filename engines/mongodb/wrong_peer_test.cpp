// Connects to a port whose peer speaks first, unasked, as no MongoDB server does.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/testing/holding_peer.hpp"
#include "engines/mongodb/factory.hpp"

namespace cv::mongodb {
namespace {

TEST(MongoFactory, APeerThatSpeaksFirstIsNamedWithinTheConnectTimeOut) {
  cv::testing::expect_wrong_peers_named(MongoFactory(), EngineKind::mongodb, SslMode::prefer,
                                        cv::testing::unasked_peer_cases("MongoDB", "a MongoDB"));
}

// A peer that accepts and says nothing, with TLS tried first or not: the
// connect ends at the connect time-out, told in the program's words.
TEST(MongoFactory, ASilentPeerEndsTheConnectAtTheConnectTimeOut) {
  using namespace std::chrono_literals;
  for (const SslMode mode : {SslMode::prefer, SslMode::disable}) {
    SCOPED_TRACE(mode == SslMode::prefer ? "prefer" : "disable");
    cv::testing::HoldingPeer peer("", 0ms);
    ConnConfig config;
    config.engine = EngineKind::mongodb;
    config.host = "127.0.0.1";
    config.port = peer.port();
    config.ssl_mode = mode;
    config.connect_timeout_secs = 2;
    const auto start = std::chrono::steady_clock::now();
    auto session = MongoFactory().connect(ConnectRequest{config, std::nullopt, {}});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind, ErrorKind::timeout) << session.error().message;
    EXPECT_EQ(session.error().message, fmt::format("Timed out connecting to 127.0.0.1:{}.", peer.port()));
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 2300ms);
  }
}

}  // namespace
}  // namespace cv::mongodb
