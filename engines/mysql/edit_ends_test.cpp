// How a batch of grid edits ends before its COMMIT, each way it can: stopped
// at the statement time-out while another session holds its row, given up
// over a link gone dead (at the time-out, at the silence bound, or at a
// cancel the server took), or cancelled while it waits on the row. The
// words always say whether anything was saved, and nothing of the batch is
// left open on the server.
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/cell.hpp"
#include "core/engine/records.hpp"
#include "core/testing/latency_proxy.hpp"
#include "engines/mysql/mariadb_test_env.hpp"
#include "engines/mysql/session.hpp"

namespace cv::mysql {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::EndsWith;
using ::testing::StartsWith;

// The first value of a one-row read on `session`, as text ("" for none).
std::string scalar(MySqlSession& session, std::string_view sql) {
  Result<StatementResult> read = session.execute(sql, {}, 1, 0);
  if (!read || !read->page || read->page->rows.empty() || read->page->rows.front().empty()) return "";
  return cell_display_text(read->page->rows.front().front()).value_or("");
}

constexpr std::string_view kRolledBack =
    "nothing of this batch was saved; a table that cannot roll back, such as a MyISAM table, keeps its own.";

TEST(MariaDbEditEnds, EveryEndBeforeTheCommitSaysNothingWasSavedAndLeavesNothingOpen) {
  CV_REQUIRE_MARIADB(env);
  struct Case {
    const char* name;
    bool row_held;             // else the link dies as the UPDATE goes out
    std::uint32_t timeout_secs;
    bool cancel;               // a second after the wait began
    ErrorKind kind;
    std::vector<std::string> starts;  // any of them
    std::string ends;
  };
  const Case cases[] = {
      {"row held, statement time-out", true, 2, false, ErrorKind::timeout,
       {"The statement waited longer than 2 s for a table or row another session holds and was stopped; ",
        "The statement ran longer than 2 s and was stopped; "},
       std::string(kRolledBack)},
      {"row held, cancelled", true, 30, true, ErrorKind::cancelled,
       {"The changes were cancelled; "},
       std::string(kRolledBack)},
      {"row held, no time-out, cancelled", true, 0, true, ErrorKind::cancelled,
       {"The changes were cancelled; "},
       std::string(kRolledBack)},
      {"link dead, statement time-out", false, 2, false, ErrorKind::timeout,
       {"The server did not answer within the statement timeout of 2 s; the connection was closed. "},
       fmt::format("Its session was then ended on the server, which rolled the changes back: {}", kRolledBack)},
      {"link dead, no time-out", false, 0, false, ErrorKind::timeout,
       {"The server did not answer for "},
       fmt::format("Its session was then ended on the server, which rolled the changes back: {}", kRolledBack)},
      {"link dead, cancelled", false, 0, true, ErrorKind::cancelled,
       {"The changes were cancelled; the server took the request to stop them, but the statement's end did not "
        "come back over its connection, so the connection to it was closed. "},
       fmt::format("Its session was then ended on the server, which rolled the changes back: {}", kRolledBack)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDatabase db(*env, "editends");
    db.run_in({"CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(20)) ENGINE=InnoDB", "INSERT INTO t VALUES (1, 'a')"});
    auto proxy = std::make_unique<cv::testing::LatencyProxy>(env->host, env->port, 0ms);
    ConnectRequest request = testing::mariadb_request(*env);
    request.config.host = "127.0.0.1";
    request.config.port = proxy->port();
    request.config.database = db.name();
    request.config.connect_timeout_secs = 2;
    auto session = MySqlSession::open(request);
    ASSERT_TRUE(session) << session.error().message;
    auto holder = testing::open_in(*env, db.name());
    ASSERT_TRUE(holder) << holder.error().message;
    const std::string holder_id = scalar(**holder, "SELECT CONNECTION_ID()");
    if (c.row_held) {
      ASSERT_TRUE((*holder)->execute("START TRANSACTION", {}, 1, 0));
      ASSERT_TRUE((*holder)->execute("UPDATE t SET v = 'held' WHERE id = 1", {}, 1, 0));
    } else {
      proxy->stall_when_sent("UPDATE");
    }
    auto applying = std::async(std::launch::async, [&] {
      return (*session)->apply_changes_within(
          "",
          planned_source({PlannedStatement{"UPDATE t SET v = ? WHERE id = ?", {json::Value("saved"), json::Value("1")}, 1}}),
          c.timeout_secs);
    });
    if (c.row_held) {
      // The account sees its own sessions' statements, not their lock waits.
      const std::string waiting = fmt::format(
          "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '{}' AND INFO LIKE 'UPDATE t SET v = %'",
          db.name());
      for (const Clock::time_point until = Clock::now() + 5s; scalar(db.admin(), waiting) != "1" && Clock::now() < until;) {
        std::this_thread::sleep_for(20ms);
      }
    }
    if (c.cancel) {
      std::this_thread::sleep_for(1s);
      ASSERT_TRUE((*session)->cancel());
    }
    if (applying.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the batch waited on";
      proxy.reset();  // frees the wait
    }
    Result<void> applied = applying.get();
    // The row let go: a batch whose statement still waited on it would
    // take it now.
    if (c.row_held) ASSERT_TRUE((*holder)->execute("ROLLBACK", {}, 1, 0));
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().kind, c.kind) << applied.error().message;
    bool started = false;
    for (const std::string& start : c.starts) started = started || applied.error().message.starts_with(start);
    EXPECT_TRUE(started) << applied.error().message;
    EXPECT_THAT(applied.error().message, EndsWith(c.ends));
    // What the words say, as the server tells it.
    const std::string open_batches = fmt::format(
        "SELECT COUNT(*) FROM information_schema.INNODB_TRX t JOIN information_schema.PROCESSLIST p ON p.ID = "
        "t.trx_mysql_thread_id WHERE p.DB = '{}' AND p.ID <> {}",
        db.name(), holder_id);
    std::string left;
    for (const Clock::time_point until = Clock::now() + 5s;
         (left = scalar(db.admin(), open_batches)) != "0" && Clock::now() < until;) {
      // The server refreshes what it shows of transactions only once it
      // has not been asked for a tenth of a second.
      std::this_thread::sleep_for(250ms);
    }
    EXPECT_EQ(left, "0") << "the batch's transaction was left open";
    EXPECT_EQ(scalar(db.admin(), fmt::format("SELECT v FROM `{}`.t WHERE id = 1", db.name())), "a");
    (void)(*holder)->close();
    (void)(*session)->close();
  }
}

}  // namespace
}  // namespace cv::mysql
