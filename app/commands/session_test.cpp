// Closing a live session, through the command table.
#include "app/commands/session.hpp"

#include <gtest/gtest.h>

#include "app/commands/command_test_util.hpp"

namespace cv::app {
namespace {

using testing::CommandFixture;

TEST(Disconnect, RemovesAndClosesTheSessionAndIgnoresAnUnknownId) {
  CommandFixture commands;
  auto engine = std::make_shared<testing::FakeSession>();
  commands.fixture.add("s1", 0, engine);
  EXPECT_EQ(commands.call("disconnect", R"({"sessionId":"s1"})").json, "null");
  EXPECT_EQ(commands.fixture.state->session_count(), 0u);
  // The fake's close fails; the user is not told.
  EXPECT_EQ(engine->close_calls.load(), 1);
  EXPECT_EQ(commands.call("disconnect", R"({"sessionId":"s1"})").json, "null");
  EXPECT_EQ(engine->close_calls.load(), 1);
  EXPECT_EQ(commands.call("disconnect", R"({"sessionId":"never"})").json, "null");
}

TEST(Disconnect, ACommandStillHoldingTheSessionFinishesOnIt) {
  CommandFixture commands;
  commands.fixture.add("s1", 0);
  auto lease = commands.fixture.state->get_session("s1");
  ASSERT_TRUE(lease.has_value());
  EXPECT_EQ(commands.call("disconnect", R"({"sessionId":"s1"})").json, "null");
  EXPECT_FALSE(commands.fixture.state->get_session("s1").has_value());
  EXPECT_EQ((*lease)->connection_id(), "conn-s1");
}

}  // namespace
}  // namespace cv::app
