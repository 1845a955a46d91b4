// Closing the sessions of a page that went away.
#include "app/shell/page_sessions.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

namespace cv::app {
namespace {

// Records every call and answers none.
class RecordingHost final : public CommandHost {
 public:
  // The reply is dropped, so a test passes only if page_gone and late replies do their work
  // without waiting for the host.
  void call(std::string command, std::string args_json, Reply) override {
    std::lock_guard lock(mutex);
    calls.push_back(command + " " + args_json);
  }
  // Empties the record as it reads it, so each expectation sees just the calls made since the one
  // before.
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }

  std::mutex mutex;
  std::vector<std::string> calls;
};

class PageSessionsTest : public ::testing::Test {
 protected:
  // Runs `command` for `page` and answers it with `reply_json`.
  void answered(const std::string& page, std::string_view command, std::string_view args, bool ok,
                std::string reply_json) {
    // The lambda holds this local by reference, which works because the reply runs before the
    // function returns.
    bool delivered = false;
    Reply reply = pages.track(page, command, args, [&](bool, std::string) { delivered = true; });
    // The answer is given straight to the wrapped reply and the command never reaches the host.
    // What the host records is therefore only the disconnects that PageSessions sends itself.
    reply(ok, std::move(reply_json));
    // Holds for every command, page and outcome: wrapping must not swallow the caller's reply.
    EXPECT_TRUE(delivered);
  }

  // Declared before pages, which is initialised from it; members are built in the order they are
  // declared.
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  PageSessions pages{host};
};

TEST_F(PageSessionsTest, APageThatGoesClosesTheSessionsItStillHolds) {
  answered("a", "connect", R"({"connectionId":"c1"})", true, R"({"session_id":"s1","connection":{}})");
  answered("a", "connect", R"({"connectionId":"c2"})", true, R"({"session_id":"s2"})");
  // A failed connect records nothing, even though this answer carries a session_id.
  answered("a", "connect", R"({"connectionId":"c3"})", false, R"({"kind":"auth","session_id":"s9"})");
  answered("b", "reconnect", R"({"sessionId":"s3","connectionId":"c1"})", true, R"({"session_id":"s3"})");
  // Takes s2 off the page's list, so the page's end below must not disconnect it again.
  answered("a", "disconnect", R"({"sessionId":"s2"})", true, "null");
  // Only connect and reconnect record sessions: s7 in the answer to another command is left alone.
  answered("a", "run_sql", R"({"sessionId":"s1"})", true, R"({"session_id":"s7"})");
  answered("", "connect", R"({"connectionId":"c1"})", true, R"({"session_id":"nobody"})");

  // What a crash notice counts before the page's sessions are closed.
  EXPECT_EQ(pages.held("a"), (std::vector<std::string>{"s1"}));
  EXPECT_EQ(pages.held("b"), (std::vector<std::string>{"s3"}));
  pages.page_gone("a");
  EXPECT_EQ(host->taken(), (std::vector<std::string>{R"(disconnect {"sessionId":"s1"})"}));
  EXPECT_TRUE(pages.held("a").empty());
  // The first call took the sessions with it, so a repeat finds none to disconnect.
  pages.page_gone("a");
  EXPECT_TRUE(host->taken().empty());
  pages.page_gone("b");
  EXPECT_EQ(host->taken(), (std::vector<std::string>{R"(disconnect {"sessionId":"s3"})"}));
  // A page that never opened anything is marked gone without a call to the host.
  pages.page_gone("unknown");
  EXPECT_TRUE(host->taken().empty());
}

TEST_F(PageSessionsTest, ASessionOpenedAfterItsPageWentIsClosedAtOnce) {
  // The reply is kept back to stand for a connect still running when its page goes.
  Reply late = pages.track("a", "connect", R"({"connectionId":"c1"})", [](bool, std::string) {});
  pages.page_gone("a");
  // No session is known yet, so there is nothing to disconnect until the connect is answered.
  EXPECT_TRUE(host->taken().empty());
  // The page is already in the gone record, so s1 is disconnected and not stored.
  late(true, R"({"session_id":"s1"})");
  EXPECT_EQ(host->taken(), (std::vector<std::string>{R"(disconnect {"sessionId":"s1"})"}));
}

TEST_F(PageSessionsTest, AReconnectMovesTheSessionToThePageThatMadeIt) {
  answered("a", "connect", "{}", true, R"({"session_id":"s1"})");
  // The answer names the same s1, which moves it from page a to page b.
  answered("b", "reconnect", R"({"sessionId":"s1"})", true, R"({"session_id":"s1"})");
  pages.page_gone("a");
  // Page a no longer holds s1; closing it here would cut off page b.
  EXPECT_TRUE(host->taken().empty());
  pages.page_gone("b");
  EXPECT_EQ(host->taken(), (std::vector<std::string>{R"(disconnect {"sessionId":"s1"})"}));
}

// The explorer of a connection and each of its query tabs hold a session
// apiece: the user opened the connection once.
TEST_F(PageSessionsTest, ThePageCountsTheConnectionsItOpenedNotTheirSessions) {
  answered("a", "connect", R"({"connectionId":"c1"})", true, R"({"session_id":"browse"})");
  answered("a", "connect", R"({"connectionId":"c1","database":null})", true,
           R"({"session_id":"tab1"})");
  answered("a", "connect", R"({"connectionId":"c1","database":"other"})", true,
           R"({"session_id":"tab2"})");
  // Three sessions, browse, tab1 and tab2, all name c1 and count once. The database in the
  // arguments plays no part.
  EXPECT_EQ(pages.connections_held("a"), 1u);
  answered("a", "connect", R"({"connectionId":"c2"})", true, R"({"session_id":"c2s"})");
  answered("b", "connect", R"({"connectionId":"c3"})", true, R"({"session_id":"other page"})");
  // c1 and c2 make 2; c3 belongs to page b and is not counted here.
  EXPECT_EQ(pages.connections_held("a"), 2u);
  answered("a", "disconnect", R"({"sessionId":"c2s"})", true, "null");
  answered("a", "disconnect", R"({"sessionId":"browse"})", true, "null");
  // c2 went with its only session, while c1 stays because tab1 and tab2 are still held.
  EXPECT_EQ(pages.connections_held("a"), 1u);
  // A reconnect keeps the connection it names.
  answered("b", "reconnect", R"({"sessionId":"tab1","connectionId":"c1"})", true,
           R"({"session_id":"tab1"})");
  // tab1 moved to page b, but tab2 still holds c1 for page a.
  EXPECT_EQ(pages.connections_held("a"), 1u);
  // Page b now has c3 and, through tab1, c1. A connection held by two pages counts for each of
  // them.
  EXPECT_EQ(pages.connections_held("b"), 2u);
  answered("a", "disconnect", R"({"sessionId":"tab2"})", true, "null");
  // Page a keeps an entry with an empty set, while the unknown page below has no entry; both count
  // 0.
  EXPECT_EQ(pages.connections_held("a"), 0u);
  EXPECT_EQ(pages.connections_held("unknown"), 0u);
}

// Browser mode tells the next page what went with a page: what it closed
// is known only as it goes.
TEST_F(PageSessionsTest, APageThatGoesSaysWhatItClosed) {
  answered("a", "connect", R"({"connectionId":"c1"})", true, R"({"session_id":"s1"})");
  answered("a", "connect", R"({"connectionId":"c1","database":"other"})", true, R"({"session_id":"s2"})");
  answered("a", "connect", R"({"connectionId":"c2"})", true, R"({"session_id":"s3"})");
  answered("b", "connect", R"({"connectionId":"c3"})", true, R"({"session_id":"s4"})");
  const PageSessions::Closed closed = pages.page_gone("a");
  // The ids come from a std::set, so they are in sorted order whatever order they were opened in.
  EXPECT_EQ(closed.sessions, (std::vector<std::string>{"s1", "s2", "s3"}));
  EXPECT_EQ(closed.connections, 2u);
  // s4 had an open transaction but belongs to page b, so only s2 counts.
  EXPECT_EQ(transactions_among(closed.sessions, {"s4", "s2"}), 1u);
  // With 2 connections and 1 transaction the text says "1 open transaction", since "its" would not
  // tell which connection is meant.
  EXPECT_EQ(page_left_notice(closed.connections, transactions_among(closed.sessions, {"s4", "s2"})),
            "The page that was open before went away (it was reloaded, closed or stopped). Its 2 connections were "
            "closed, and 1 open transaction was rolled back; connect again to go on.");
  // A second end of the same page reports nothing, and so yields no notice.
  const PageSessions::Closed again = pages.page_gone("a");
  EXPECT_TRUE(again.sessions.empty());
  EXPECT_EQ(again.connections, 0u);
  EXPECT_EQ(page_left_notice(again.connections, 0), "");
  EXPECT_EQ(page_left_notice(1, 1),
            "The page that was open before went away (it was reloaded, closed or stopped). Its connection was "
            "closed, and its open transaction was rolled back; connect again to go on.");
}

// The first case has text although nothing was closed: a crash is told in any event. The others
// cover singular and plural of both counts.
TEST(PageCrashNotice, SaysWhatTheReloadClosed) {
  // [connections, open transactions, text]
  const std::vector<std::tuple<std::size_t, std::size_t, std::string>> cases = {
      {0, 0, "The window's page stopped unexpectedly and was loaded again."},
      {1, 0, "The window's page stopped unexpectedly and was loaded again. Its connection was closed; connect again "
             "to go on."},
      {1, 1, "The window's page stopped unexpectedly and was loaded again. Its connection was closed, and its open "
             "transaction was rolled back; connect again to go on."},
      {3, 1, "The window's page stopped unexpectedly and was loaded again. Its 3 connections were closed, and 1 open "
             "transaction was rolled back; connect again to go on."},
      {3, 2, "The window's page stopped unexpectedly and was loaded again. Its 3 connections were closed, and 2 open "
             "transactions were rolled back; connect again to go on."},
  };
  for (const auto& [connections, transactions, text] : cases) {
    // The counts are printed on failure, to tell which row of the table did not match.
    EXPECT_EQ(page_crash_notice(connections, transactions), text)
        << connections << " " << transactions;
  }
}

// A reload of the page's own closes its sessions as a crash does; one that
// closed nothing has nothing to say.
TEST(PageReloadNotice, SaysWhatTheReloadClosedAndNothingWhenItClosedNothing) {
  // The first row is where this differs from the crash notice: with no connection closed the text
  // is empty.
  const std::vector<std::tuple<std::size_t, std::size_t, std::string>> cases = {
      {0, 0, ""},
      {1, 0, "The window's page was loaded again. Its connection was closed; connect again to go on."},
      {1, 1, "The window's page was loaded again. Its connection was closed, and its open transaction was rolled "
             "back; connect again to go on."},
      {2, 2, "The window's page was loaded again. Its 2 connections were closed, and 2 open transactions were "
             "rolled back; connect again to go on."},
  };
  for (const auto& [connections, transactions, text] : cases) {
    EXPECT_EQ(page_reload_notice(connections, transactions), text) << connections << " " << transactions;
  }
}

}  // namespace
}  // namespace cv::app
