// The idle-session closer: what a pass closes and announces, closes that
// hang, and the timer on the manual clock.
#include "app/state/idle_closer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>

#include "app/state/state_test_util.hpp"

namespace cv::app {
namespace {

using testing::FakeSession;
using testing::StateFixture;

constexpr std::chrono::milliseconds kMinute{60'000};

std::string closed_event(const std::string& id) {
  return "{\"session_id\":\"" + id + "\",\"reason\":\"idle\"}";
}

std::shared_ptr<FakeSession> closing_session() {
  auto engine = std::make_shared<FakeSession>();
  engine->closed = std::make_shared<std::latch>(1);
  return engine;
}

TEST(CloseIdleSessions, ClosesEachIdleSessionThenAnnouncesIt) {
  StateFixture f;
  auto a = closing_session();
  auto b = closing_session();
  auto kept = closing_session();
  f.add("a", 1, a);
  f.add("b", 2, b);
  f.add("kept", 0, kept);
  f.clock->advance(2 * kMinute + std::chrono::milliseconds(1));

  std::vector<std::string> ids = close_idle_sessions(*f.state);
  std::vector<std::string> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"a", "b"}));
  a->closed->wait();
  b->closed->wait();
  EXPECT_EQ(kept->close_calls.load(), 0);

  auto events = f.events.events();
  ASSERT_EQ(events.size(), 2u);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(events[i].first, "session-closed");
    EXPECT_EQ(events[i].second, closed_event(ids[i]));
  }
  EXPECT_FALSE(f.state->get_session("a").has_value());
  EXPECT_TRUE(f.state->get_session("kept").has_value());
}

TEST(CloseIdleSessions, APassWithNothingIdleDoesNothing) {
  StateFixture f;
  EXPECT_TRUE(close_idle_sessions(*f.state).empty());
  f.add("fresh", 1);
  f.clock->advance(kMinute);
  EXPECT_TRUE(close_idle_sessions(*f.state).empty());
  EXPECT_TRUE(f.events.events().empty());
}

// A close that never returns must hold up neither the other closes of the
// pass nor its announcements.
TEST(CloseIdleSessions, AHangingCloseDoesNotStallThePass) {
  StateFixture f;
  auto stuck = closing_session();
  stuck->release = std::make_shared<std::latch>(1);
  auto other = closing_session();
  f.add("stuck", 1, stuck);
  f.add("other", 1, other);
  f.clock->advance(2 * kMinute);

  EXPECT_EQ(close_idle_sessions(*f.state).size(), 2u);
  other->closed->wait();
  EXPECT_EQ(f.events.events().size(), 2u);
  EXPECT_EQ(stuck->close_calls.load(), 0);
  stuck->release->count_down();
  stuck->closed->wait();
  EXPECT_EQ(stuck->close_calls.load(), 1);
}

TEST(CloseIdleSessions, ATransactionProtectsTheSessionUntilItEnds) {
  for (TxState state : {TxState::open, TxState::failed}) {
    SCOPED_TRACE(tx_state_name(state));
    StateFixture f;
    auto live = f.add("s1", 1);
    live->set_tx_state(state);
    f.clock->advance(24 * 60 * kMinute);
    EXPECT_TRUE(close_idle_sessions(*f.state).empty());
    live->set_tx_state(TxState::auto_);
    EXPECT_EQ(close_idle_sessions(*f.state), (std::vector<std::string>{"s1"}));
  }
}

TEST(CloseIdleSessions, AClockSetBackWaitsUntilTheLimitPassesAgain) {
  StateFixture f;
  auto live = f.add("s1", 1);
  const std::int64_t last_use = live->last_used_ms();
  f.clock->set_wall_ms(last_use - 10 * 60'000);
  EXPECT_TRUE(close_idle_sessions(*f.state).empty());
  f.clock->set_wall_ms(last_use + 60'000);
  EXPECT_TRUE(close_idle_sessions(*f.state).empty());
  f.clock->set_wall_ms(last_use + 60'001);
  EXPECT_EQ(close_idle_sessions(*f.state).size(), 1u);
}

// The first pass runs at once; then one pass per 30 s tick, and ticks missed
// while time jumped run back to back.
TEST(IdleCloser, PassesRunOnAThirtySecondGrid) {
  StateFixture f;
  auto engine = std::make_shared<FakeSession>();
  std::atomic<int> closes_started{0};
  auto starter = [&](std::shared_ptr<EngineSession> session) {
    EXPECT_EQ(session, engine);
    closes_started.fetch_add(1);
  };
  f.add("s1", 1, engine);

  IdleCloser closer(f.state, starter);
  // Sleep 1 has the start as deadline (the first pass); sleep 2 waits for 30 s.
  ASSERT_TRUE(f.clock->wait_for_sleeps(2));
  EXPECT_EQ(f.state->session_count(), 1u);

  // 60 s at once: the passes at 30 s and 60 s run back to back; the session
  // is exactly at its limit and stays.
  f.clock->advance(kMinute);
  ASSERT_TRUE(f.clock->wait_for_sleeps(4));
  EXPECT_EQ(f.state->session_count(), 1u);
  EXPECT_TRUE(f.events.events().empty());

  f.clock->advance(std::chrono::seconds(29));
  EXPECT_EQ(f.clock->sleeps_started(), 4);
  EXPECT_EQ(f.state->session_count(), 1u);
  f.clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(f.clock->wait_for_sleeps(5));
  EXPECT_EQ(f.state->session_count(), 0u);
  auto events = f.events.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second, closed_event("s1"));
  EXPECT_EQ(closes_started.load(), 1);
}

}  // namespace
}  // namespace cv::app
