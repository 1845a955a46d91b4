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


// A session that keeps one open result the way the engines do: a statement
// opens it, fetch_more reads it, a release gives it up.
class ResultSession : public FakeSession {
 public:
  Result<StatementResult> execute(std::string_view, Params, std::uint32_t, std::uint32_t) override {
    if (fail_next) {
      open = false;
      return std::unexpected(*std::exchange(fail_next, std::nullopt));
    }
    open = true;
    StatementResult result;
    result.has_more = true;
    return result;
  }
  Result<RowsPage> fetch_more(std::uint32_t) override {
    if (!open) return std::unexpected(AppError::invalid_input("No more rows: the result was closed by a newer query."));
    if (fail_next) {
      open = false;
      return std::unexpected(*std::exchange(fail_next, std::nullopt));
    }
    return RowsPage{{}, true, 0};
  }
  bool release_result() override {
    ++releases;
    return std::exchange(open, false);
  }

  bool open = false;
  int releases = 0;
  // The next statement or page read fails so, closing the open result as the engines' do.
  std::optional<AppError> fail_next;
};

// An open result nobody reads is let go once its session has been idle for
// the connection's limit, or for ten minutes without one; Load more then
// says so until the statement runs again.
TEST(ReleaseIdleResults, AnUnreadResultIsReleasedAfterTheIdleLimit) {
  constexpr std::chrono::milliseconds kPastLimit{1};
  StateFixture f;
  auto no_limit = std::make_shared<ResultSession>();
  auto three_minutes = std::make_shared<ResultSession>();
  f.add("no-limit", 0, no_limit);
  f.add("three-minutes", 3, three_minutes);
  for (const char* id : {"no-limit", "three-minutes"}) {
    auto lease = f.state->get_session(id);
    ASSERT_TRUE(lease);
    // A transaction keeps the session from the closer, not its result from release.
    (*lease)->set_tx_state(TxState::open);
    ASSERT_TRUE(lease->engine().execute("select", {}, 1, 0));
  }

  f.clock->advance(3 * kMinute);
  EXPECT_EQ(release_idle_results(*f.state), 0u);
  f.clock->advance(kPastLimit);
  EXPECT_EQ(close_idle_sessions(*f.state).size(), 0u);
  EXPECT_EQ(release_idle_results(*f.state), 1u);
  EXPECT_FALSE(three_minutes->open);
  EXPECT_TRUE(no_limit->open);

  f.clock->advance(7 * kMinute - kPastLimit);
  EXPECT_EQ(release_idle_results(*f.state), 0u);
  f.clock->advance(kPastLimit);
  EXPECT_EQ(release_idle_results(*f.state), 1u);
  EXPECT_FALSE(no_limit->open);
  // Released once per idle stretch, not at every pass.
  f.clock->advance(kMinute);
  EXPECT_EQ(release_idle_results(*f.state), 0u);
  EXPECT_EQ(no_limit->releases, 1);
  EXPECT_EQ(three_minutes->releases, 1);

  auto lease = f.state->get_session("no-limit");
  ASSERT_TRUE(lease);
  for (int i = 0; i < 2; ++i) {
    auto more = lease->engine().fetch_more(10);
    ASSERT_FALSE(more);
    EXPECT_EQ(more.error().message, "The rest of this result was released; run the statement again to read more.");
    EXPECT_EQ(more.error().kind, ErrorKind::invalid_input);
  }
  ASSERT_TRUE(lease->engine().execute("select", {}, 1, 0));
  EXPECT_TRUE(lease->engine().fetch_more(10));
}

TEST(ReleaseIdleResults, ASessionInUseOrWithoutAResultKeepsItsState) {
  StateFixture f;
  auto busy = std::make_shared<ResultSession>();
  auto empty = std::make_shared<ResultSession>();
  f.add("busy", 0, busy);
  f.add("empty", 0, empty);
  auto lease = f.state->get_session("busy");
  ASSERT_TRUE(lease);
  ASSERT_TRUE(lease->engine().execute("select", {}, 1, 0));
  f.clock->advance(11 * kMinute);
  EXPECT_EQ(release_idle_results(*f.state), 0u);
  EXPECT_TRUE(busy->open);
  EXPECT_EQ(busy->releases, 0);
  // Nothing was open: the answer is that nothing has run, not that a result was released.
  EXPECT_EQ(empty->releases, 1);
  auto other = f.state->get_session("empty");
  ASSERT_TRUE(other);
  auto more = other->engine().fetch_more(10);
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().message, "No more rows: no query has run here yet, so there is no result to read more of.");
}

// Load more on a session where nothing has run yet says there is no result,
// not that a newer query closed one; once a statement ran the usual answers
// come back.
TEST(ClosedResults, LoadMoreBeforeAnyQuerySaysThereIsNoResult) {
  StateFixture f;
  auto engine = std::make_shared<ResultSession>();
  f.add("s", 0, engine);
  auto lease = f.state->get_session("s");
  ASSERT_TRUE(lease);
  for (int i = 0; i < 2; ++i) {
    auto more = lease->engine().fetch_more(10);
    ASSERT_FALSE(more);
    EXPECT_EQ(more.error().message, "No more rows: no query has run here yet, so there is no result to read more of.");
    EXPECT_EQ(more.error().kind, ErrorKind::invalid_input);
  }
  ASSERT_TRUE(lease->engine().execute("select", {}, 1, 0));
  EXPECT_TRUE(lease->engine().fetch_more(10));
  engine->open = false;
  EXPECT_EQ(lease->engine().fetch_more(10).error().message, "No more rows: the result was closed by a newer query.");
}

// A result closed by a time-out, a cancel or a lost connection is not said
// to be closed by a newer query, which never ran; one a newer statement
// closed still is, a failed one too.
TEST(ClosedResults, LoadMoreSaysWhatClosedTheResult) {
  struct Case {
    const char* name;
    bool on_fetch;  // the failure ends a page read, not the statement
    AppError failure;
    const char* said;
  };
  const Case cases[] = {
      {"a statement's time-out", false, AppError::timeout("The server did not answer within the statement timeout of 6 s."),
       "No more rows: the result was closed by the time-out."},
      {"a page read's time-out", true, AppError::timeout("The server did not answer within the statement timeout of 6 s."),
       "No more rows: the result was closed by the time-out."},
      {"a cancel of a page read", true, AppError::cancelled("canceling statement due to user request"),
       "No more rows: the result was closed by the cancel."},
      {"a lost connection", false, AppError::network("server closed the connection unexpectedly"),
       "No more rows: the result was closed with the lost connection."},
      {"a newer statement that failed", false, AppError::syntax("syntax error at or near \"selec\""),
       "No more rows: the result was closed by a newer query."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StateFixture f;
    auto engine = std::make_shared<ResultSession>();
    f.add("s", 0, engine);
    auto lease = f.state->get_session("s");
    ASSERT_TRUE(lease);
    ASSERT_TRUE(lease->engine().execute("select", {}, 1, 0));
    engine->fail_next = c.failure;
    if (c.on_fetch) {
      EXPECT_FALSE(lease->engine().fetch_more(10));
    } else {
      EXPECT_FALSE(lease->engine().execute("select", {}, 1, 0));
    }
    auto more = lease->engine().fetch_more(10);
    ASSERT_FALSE(more);
    EXPECT_EQ(more.error().message, c.said);
    EXPECT_EQ(more.error().kind, ErrorKind::invalid_input);
    // The next statement's result reads on, and once it is closed by one after it, that is said again.
    ASSERT_TRUE(lease->engine().execute("select", {}, 1, 0));
    EXPECT_TRUE(lease->engine().fetch_more(10));
    engine->open = false;
    EXPECT_EQ(lease->engine().fetch_more(10).error().message, "No more rows: the result was closed by a newer query.");
  }
}

}  // namespace
}  // namespace cv::app
