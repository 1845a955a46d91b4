// How long a grid save of libSQL or D1 may wait: a service that takes the
// request and says nothing ends the save at the statement time-out, a cancel
// ends it at once, and the words say whether the changes may have been saved.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <chrono>
#include <future>
#include <thread>

#include "engines/sqlite_http/factory.hpp"
#include "engines/sqlite_http/test_util.hpp"

namespace cv::sqlite_http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Can run again on a database that already has the table: both rows go back to their first values.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, name TEXT);"
    "INSERT OR REPLACE INTO t VALUES (1, 'one'), (2, 'two');";

class SaveWaitTest : public testing::FakeTest {
 protected:
  // Starts the fake service for the kind and connects to it. A failed connect is recorded with
  // EXPECT, because ASSERT cannot be used in a function that returns a value; the caller gets null
  // and must check it.
  std::shared_ptr<EngineSession> open(EngineKind kind) {
    if (kind == EngineKind::d1) {
      start("d1", std::string(kSchema),
            {"--token", "cf-token", "--database", "main=" + std::string(testing::kDatabaseId)});
    } else {
      start("libsql", std::string(kSchema));
    }
    Result<std::shared_ptr<EngineSession>> session =
        kind == EngineKind::d1 ? D1Factory().connect(request(kind, "cf-token")) : LibsqlFactory().connect(request(kind));
    EXPECT_TRUE(session) << (session ? "" : session.error().message);
    return session ? *session : nullptr;
  }

  // The number of requests the fake has taken whose body holds `text`.
  std::size_t requests_holding(std::string_view text) {
    std::size_t count = 0;
    const json::Value requests = fake_->requests();
    for (const json::Value& r : requests.as_array()) {
      if (r.find("body")->as_string().find(text) != std::string::npos) ++count;
    }
    return count;
  }

  // Polls every 20 ms for at most 10 s until the fake has recorded enough matching requests.
  void wait_for_request(std::string_view text, std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (requests_holding(text) < count && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_GE(requests_holding(text), count) << "the fake never took the request";
  }
};

// Saves one update that must match exactly one row. The source hands out the statement on its
// first call and nullopt afterwards, which ends the plan.
Result<void> save(EngineSession& session, std::uint32_t timeout_secs) {
  PlannedStatement update;
  update.sql = "UPDATE t SET name = 'changed' WHERE id = 1";
  update.expected_rows = 1;
  bool given = false;
  PlannedSource source = [&]() -> std::optional<PlannedItem> {
    if (given) return std::nullopt;
    given = true;
    return PlannedItem(update);
  };
  return session.apply_changes_within("main", source, timeout_secs);
}

// One way for a save to be stopped, with the outcome the user should read. The script is answered
// in order: an empty entry lets a request through and a stall holds it, so an empty entry followed
// by a stall passes the batch and stops at the COMMIT.
struct Case {
  const char* name;
  EngineKind kind;
  const char* script;      // the fake's answers to the save's requests
  // Used only by the cancel cases, which wait for the stalled_nth request containing this text.
  const char* stalled_at;  // text of the request the service takes and sits on
  std::size_t stalled_nth;
  bool cancel;
  const char* message;
  const char* action_part;
};

// libSQL saves in two requests: the batch in an open transaction, then its
// COMMIT. Only a wait at the COMMIT leaves the outcome unknown.
const Case kCases[] = {
    {"libSQL, silent at the batch", EngineKind::libsql, R"([{"stall": 20}])", "BEGIN IMMEDIATE", 1, false,
     "The save ran longer than 2 s and was stopped; nothing was committed.", "rolls back"},
    {"libSQL, cancelled at the batch", EngineKind::libsql, R"([{"stall": 20}])", "BEGIN IMMEDIATE", 1, true,
     "The save was cancelled; nothing was committed.", "rolls back"},
    {"libSQL, silent at the COMMIT", EngineKind::libsql, R"([{}, {"stall": 20}])", "COMMIT", 1, false,
     "The save ran longer than 2 s and was stopped while the server committed it: the changes may or may "
     "not have been saved.",
     "Reload the table"},
    {"libSQL, cancelled at the COMMIT", EngineKind::libsql, R"([{}, {"stall": 20}])", "COMMIT", 1, true,
     "The save was cancelled while the server committed it: the changes may or may not have been saved.",
     "Reload the table"},
    {"D1, silent", EngineKind::d1, R"([{"stall": 20}])", "changed", 1, false,
     "The save ran longer than 2 s and was stopped: the changes may or may not have been saved (the service "
     "may have run them).",
     "Reload the table"},
    {"D1, cancelled", EngineKind::d1, R"([{"stall": 20}])", "changed", 1, true,
     "The save was cancelled: the changes may or may not have been saved (the service may have run them).",
     "Reload the table"},
};

TEST_F(SaveWaitTest, ASaveEndsAtTheStatementTimeoutOrAtOnceOnCancel) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<EngineSession> session = open(c.kind);
    ASSERT_TRUE(session);
    // Shows that the session works before any stall is scripted, so a later failure belongs to the
    // save.
    ASSERT_TRUE(session->execute("SELECT 1", {}, 10, 2));
    // This calls the fake's own reset, whereas fake_.reset() at the end of the loop drops the fake
    // itself.
    fake_->reset();
    fake_->script(c.script);
    const auto started = std::chrono::steady_clock::now();
    // The save blocks until it is stopped, so it runs on another thread while this one cancels it
    // or measures the time.
    std::future<Result<void>> saving = std::async(std::launch::async, [&] { return save(*session, 2); });
    Result<void> saved;
    if (c.cancel) {
      // Cancelling earlier could stop the save before it reaches the stage under test; at the
      // COMMIT that would change the expected message.
      wait_for_request(c.stalled_at, c.stalled_nth);
      const auto cancelled_at = std::chrono::steady_clock::now();
      ASSERT_TRUE(session->cancel());
      ASSERT_EQ(saving.wait_for(10s), std::future_status::ready) << "the cancel did not end the save";
      // One second is well under the 2 s statement time-out, so a save that merely ran into its
      // limit would tend to miss this bound.
      EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 1s);
      saved = saving.get();
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().kind, ErrorKind::cancelled);
    } else {
      ASSERT_EQ(saving.wait_for(15s), std::future_status::ready) << "the save did not end";
      // The limit is 2 s, and the rest is slack for slow machines. For libSQL it also covers the
      // batch and the COMMIT together. The longer wait above only bounds a save that hangs.
      EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
      saved = saving.get();
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().kind, ErrorKind::timeout);
    }
    // The message is compared whole, because its wording tells the user whether the changes may
    // have been saved; the action needs only to contain the given part.
    EXPECT_EQ(saved.error().message, c.message);
    EXPECT_THAT(saved.error().action.value_or(""), HasSubstr(c.action_part));
    // The session goes first, while the service it talks to is still there. Each case then starts
    // with a new fake.
    session.reset();
    fake_.reset();
  }
}

}  // namespace
}  // namespace cv::sqlite_http
