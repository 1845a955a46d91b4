// Connects to a port whose peer speaks first, unasked, as no PostgreSQL server does.
#include <gtest/gtest.h>

#include "core/testing/holding_peer.hpp"
#include "engines/postgres/factory.hpp"

namespace cv::postgres {
namespace {

TEST(PgFactory, APeerThatSpeaksFirstIsNamedWithinTheConnectTimeOut) {
  cv::testing::expect_wrong_peers_named(PgFactory(EngineKind::postgres), EngineKind::postgres, SslMode::prefer,
                                        cv::testing::unasked_peer_cases("PostgreSQL", "a PostgreSQL"));
}

// The silence watch of a tool run asks this every few seconds of a long
// statement: a server that says nothing is one connection, given up in time.
TEST(PgFactory, AServerThatSaysNothingIsUnansweredOnOneConnection) {
  cv::testing::expect_a_silent_peer_unanswered(PgFactory(EngineKind::postgres), EngineKind::postgres);
}

}  // namespace
}  // namespace cv::postgres
