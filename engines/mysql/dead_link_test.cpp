// A batch of edits whose COMMIT goes into a link that has just died (no
// bytes either way, no close the server hears): the wait ends in time, and
// the words never say the changes were rolled back unless that was seen.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/cell.hpp"
#include "core/engine/read_timeout.hpp"
#include "core/engine/records.hpp"
#include "core/testing/latency_proxy.hpp"
#include "engines/mysql/mariadb_test_env.hpp"
#include "engines/mysql/session.hpp"

namespace cv::mysql {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A session of the test server through `proxy`, on `database` when one is
// named, with its connect time-out when one is given.
Result<std::shared_ptr<MySqlSession>> open_through(const testing::MariaDbEnv& env,
                                                   const cv::testing::LatencyProxy& proxy, std::string database = {},
                                                   std::uint32_t connect_timeout_secs = 0) {
  ConnectRequest request = testing::mariadb_request(env);
  request.config.host = "127.0.0.1";
  request.config.port = proxy.port();
  if (!database.empty()) request.config.database = std::move(database);
  if (connect_timeout_secs > 0) request.config.connect_timeout_secs = connect_timeout_secs;
  return MySqlSession::open(request);
}

// The first value of a one-row read on `session`, as text ("" for none).
std::string scalar(MySqlSession& session, std::string_view sql) {
  Result<StatementResult> read = session.execute(sql, {}, 1, 0);
  if (!read || !read->page || read->page->rows.empty() || read->page->rows.front().empty()) return "";
  return cell_display_text(read->page->rows.front().front()).value_or("");
}

// The open transactions of sessions on `db`'s database, once none is left
// or `within` has passed.
std::string open_batches_within(testing::ScratchDatabase& db, std::chrono::milliseconds within) {
  const std::string look = fmt::format(
      "SELECT COUNT(*) FROM information_schema.INNODB_TRX t JOIN information_schema.PROCESSLIST p ON p.ID = "
      "t.trx_mysql_thread_id WHERE p.DB = '{}'",
      db.name());
  std::string open_batches;
  for (const Clock::time_point until = Clock::now() + within;
       (open_batches = scalar(db.admin(), look)) != "0" && Clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  return open_batches;
}

// The grid's next page of a run's result, its bytes trickling in over a
// dying link (never silent): under the run's statement time-out the fetch
// ends at it and its grace; with none, the user's cancel answers at once
// and ends the fetch at once. Either way the connection is closed and the
// server shows the statement no more.
TEST(MariaDbDeadLink, APageOfAResultOverATricklingLinkEndsAtItsTimeOutOrAtOnceOnItsCancel) {
  CV_REQUIRE_MARIADB(env);
  struct Case {
    const char* name;
    std::uint32_t timeout_secs;  // none: cancelled
  };
  const Case cases[] = {{"under a time-out of 3 s", 3}, {"with no time-out, cancelled", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::chrono::milliseconds bound = c.timeout_secs > 0
                                                ? std::chrono::seconds(c.timeout_secs) + 3s
                                                : std::chrono::milliseconds(1500);
    std::optional<Clock::duration> best;
    for (int run = 0; run < 3 && (!best || *best >= bound); ++run) {
      testing::ScratchDatabase db(*env, "deadlink_page");
      cv::testing::LatencyProxy proxy(env->host, env->port, 0ms);
      auto opened = open_through(*env, proxy, db.name());
      ASSERT_TRUE(opened) << opened.error().message;
      std::shared_ptr<MySqlSession> session = std::move(*opened);
      const std::string id = scalar(*session, "SELECT CONNECTION_ID()");
      Result<StatementResult> first = session->execute(
          "SELECT seq, REPEAT('x', 100) FROM seq_1_to_400000", {}, 100, c.timeout_secs);
      ASSERT_TRUE(first) << first.error().message;
      ASSERT_TRUE(first->has_more);
      proxy.trickle_open(300ms, true);
      const Clock::time_point start = Clock::now();
      auto reading = std::async(std::launch::async, [&]() -> Result<RowsPage> {
        for (;;) {
          Result<RowsPage> next = session->fetch_more(100000);
          if (!next || !next->has_more) return next;
        }
      });
      Clock::time_point from = start;
      if (c.timeout_secs == 0) {
        // The pages already on their way are read; the fetch then waits on
        // the trickle.
        std::this_thread::sleep_for(1500ms);
        ASSERT_EQ(reading.wait_for(0ms), std::future_status::timeout) << "the rows all came";
        from = Clock::now();
        EXPECT_TRUE(session->cancel());
        EXPECT_LT(Clock::now() - from, 100ms) << "the cancel waited for the server";
      }
      ASSERT_EQ(reading.wait_for(60s), std::future_status::ready) << "the fetch waited on";
      const Clock::duration took = Clock::now() - from;
      const Result<RowsPage> read = reading.get();
      ASSERT_FALSE(read) << "rows over a dying link were all read";
      if (c.timeout_secs > 0) {
        EXPECT_EQ(read.error().kind, ErrorKind::timeout) << read.error().message;
      } else {
        EXPECT_TRUE(read.error().kind == ErrorKind::cancelled ||
                    read.error().kind == ErrorKind::network)
            << read.error().message;
      }
      EXPECT_TRUE(is_connection_lost(read.error())) << read.error().message;
      best = std::min(best.value_or(took), took);
      (void)session->close();
      // The server ends the statement's connection too, once it has heard.
      auto admin = MySqlSession::open(testing::mariadb_request(*env));
      ASSERT_TRUE(admin) << admin.error().message;
      std::string left;
      for (const Clock::time_point until = Clock::now() + 10s;
           (left = scalar(
                **admin,
                fmt::format("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = {} "
                            "AND COMMAND = 'Query'",
                            id))) != "0" &&
           Clock::now() < until;)
        std::this_thread::sleep_for(50ms);
      EXPECT_EQ(left, "0") << "the statement ran on on the server";
      (void)(*admin)->close();
    }
    ASSERT_TRUE(best);
    EXPECT_LT(*best, bound) << std::chrono::duration_cast<std::chrono::milliseconds>(*best).count()
                            << " ms";
  }
}

// The COMMIT is held to the statement time-out and a grace as any
// statement is, not to the connection's longer silence limit; given up,
// the batch's session is ended from another connection, and what it showed
// then says whether the changes were saved.
TEST(MariaDbDeadLink, ABatchWhoseCommitStallsEndsAtItsTimeOutAndSaysWhetherItWasSaved) {
  CV_REQUIRE_MARIADB(env);
  testing::ScratchDatabase db(*env, "deadlink");
  db.run_in({"CREATE TABLE t (id INT PRIMARY KEY) ENGINE=InnoDB"});
  cv::testing::LatencyProxy proxy(env->host, env->port, 0ms);
  auto session = open_through(*env, proxy, db.name());
  ASSERT_TRUE(session) << session.error().message;
  proxy.stall_when_sent("COMMIT");
  const Clock::time_point start = Clock::now();
  auto applying = std::async(std::launch::async, [&] {
    return (*session)->apply_changes_within("", planned_source({PlannedStatement{"INSERT INTO t VALUES (7)", {}, 1}}),
                                            2);
  });
  ASSERT_EQ(applying.wait_for(40s), std::future_status::ready) << "the COMMIT waited on";
  // The time-out, its grace, the ask apart and a loaded machine's second.
  EXPECT_LT(Clock::now() - start, 7s);
  Result<void> applied = applying.get();
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind, ErrorKind::timeout) << applied.error().message;
  EXPECT_EQ(applied.error().message,
            "The server did not answer within the statement timeout of 2 s; the connection was closed. Its session "
            "was then ended on the server, which rolled the changes back: nothing of this batch was saved; a table "
            "that cannot roll back, such as a MyISAM table, keeps its own.");
  // What the words say, as the server tells it.
  EXPECT_EQ(open_batches_within(db, 5s), "0") << "the batch's transaction was left open";
  EXPECT_EQ(scalar(db.admin(), fmt::format("SELECT COUNT(*) FROM `{}`.t", db.name())), "0");
  (void)(*session)->close();
}

// A job's cancel that its statements' source sees first (the batch asks it
// for the next statement as the link dies, before the cancel reaches the
// batch itself) ends the batch within a cancel's bound too: its
// transaction is rolled back or, over the dead link, its session ended from
// a new connection, not left to a reset that waits out the silence limit.
TEST(MariaDbDeadLink, ABatchWhoseSourceAnswersTheCancelEndsAtOnceAndLeavesNoTransaction) {
  CV_REQUIRE_MARIADB(env);
  struct Case {
    const char* name;
    bool dies;
    const char* message;
  };
  const Case cases[] = {
      {"the link lives", false, "The transfer was cancelled."},
      {"the link dies as the source is asked", true,
       "The transfer was cancelled. Its session was then ended on the server, which rolled the changes back: nothing "
       "of this batch was saved; a table that cannot roll back, such as a MyISAM table, keeps its own."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDatabase db(*env, "deadlink_source");
    db.run_in({"CREATE TABLE t (id INT PRIMARY KEY) ENGINE=InnoDB"});
    cv::testing::LatencyProxy proxy(env->host, env->port, 0ms);
    auto session = open_through(*env, proxy, db.name());
    ASSERT_TRUE(session) << session.error().message;
    int asked = 0;
    Clock::time_point cancelled_at;
    const PlannedSource statements = [&]() -> std::optional<PlannedItem> {
      if (asked++ == 0) return PlannedItem(PlannedStatement{"INSERT INTO t VALUES (7)", {}, 1});
      if (c.dies) proxy.stall_open();
      cancelled_at = Clock::now();
      return PlannedItem(std::unexpected(AppError::cancelled("The transfer was cancelled.")));
    };
    auto applying =
        std::async(std::launch::async, [&] { return (*session)->apply_changes_within("", statements, 30); });
    ASSERT_EQ(applying.wait_for(60s), std::future_status::ready) << "the cancelled batch waited on";
    // The rollback's bound, the end apart and a loaded machine's second.
    EXPECT_LT(Clock::now() - cancelled_at, 3s);
    Result<void> applied = applying.get();
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().kind, ErrorKind::cancelled) << applied.error().message;
    EXPECT_EQ(applied.error().message, c.message);
    // What the words say, as the server tells it.
    EXPECT_EQ(open_batches_within(db, 3s), "0") << "the batch's transaction was left open";
    EXPECT_EQ(scalar(db.admin(), fmt::format("SELECT COUNT(*) FROM `{}`.t", db.name())), "0");
    (void)(*session)->close();
  }
}

// With no statement time-out the user chose, a statement may think for as
// long as it likes, but a link that says nothing while its reply is owed
// is not waited on for ever: once it has been silent for the connect
// time-out and a grace, the server is asked over a new connection whether
// the session still runs a statement. Running, the wait goes on; not
// running, or not reachable, the wait ends, in words saying for how long
// the link was silent and what may still run on the server.
TEST(MariaDbDeadLink, ASilentLinkWithNoStatementTimeOutEndsOnceTheServerShowsNothingRunning) {
  CV_REQUIRE_MARIADB(env);
  struct Case {
    const char* name;
    void (cv::testing::LatencyProxy::*stall)();
    const char* sql;
    std::optional<std::string> message;  // none: the statement completes
    // What each new connection's sign-in takes from then on: a loaded
    // machine's, within the connect time-out.
    std::chrono::milliseconds sign_in = 0ms;
  };
  const Case cases[] = {
      {"every link silent", &cv::testing::LatencyProxy::stall, "SELECT 1",
       "The server sent nothing for 7 s, and a new connection could not reach it to ask whether the statement "
       "still runs, so the connection to it was closed. The statement may still be running on the server until it "
       "notices the connection is gone."},
      {"the session's link dead", &cv::testing::LatencyProxy::stall_open, "SELECT 1",
       "The server sent nothing for 7 s, and asked over a new connection it shows no statement running for this "
       "session: the request or its answer was lost on the way, so the connection to it was closed."},
      {"a statement that thinks longer than the silence", nullptr, "SELECT SLEEP(9)", std::nullopt},
      {"a statement that thinks longer than the silence, sign-ins slow", nullptr, "SELECT SLEEP(9)",
       std::nullopt, 1500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto proxy = std::make_unique<cv::testing::LatencyProxy>(env->host, env->port, 0ms);
    auto session = open_through(*env, *proxy, "", 4);
    ASSERT_TRUE(session) << session.error().message;
    ASSERT_TRUE((*session)->execute("SELECT 1", {}, 10, 0));
    if (c.stall) ((*proxy).*c.stall)();
    proxy->slow_connects(c.sign_in);
    // The connect time-out and its grace.
    cv::testing::expect_silent_link_end([&] { return (*session)->execute(c.sql, {}, 10, 0); }, [&] { proxy.reset(); },
                                        c.message, 7s);
    (void)(*session)->close();
  }
}

// The same for a statement the user runs with no time-out: its answer,
// one long row, blocks the server on the dead link, and the wait ends once
// the link has been silent for the silence limit, in words that say the
// answer was lost on the way.
TEST(MariaDbDeadLink, AnAnswerCutOffByADeadLinkEndsOnceTheLinkIsSilent) {
  CV_REQUIRE_MARIADB(env);
  auto proxy = std::make_unique<cv::testing::LatencyProxy>(env->host, env->port, 0ms);
  auto session = open_through(*env, *proxy, "", 4);
  ASSERT_TRUE(session) << session.error().message;
  ASSERT_EQ(scalar(**session, "SELECT @@max_allowed_packet >= 16000000"), "1");
  auto reading = std::async(std::launch::async,
                            [&] { return (*session)->execute("SELECT SLEEP(1), REPEAT('x', 15000000)", {}, 10, 0); });
  // Asked; the answer comes once the link has died.
  std::this_thread::sleep_for(400ms);
  proxy->block_open();
  cv::testing::expect_silent_link_end(
      [&] { return reading.get(); }, [&] { proxy.reset(); },
      "The server sent nothing for 7 s, though asked over a new connection it shows this session's statement sending "
      "its answer: the answer was lost on the way, so the connection to it was closed. The statement ends on the "
      "server once the server notices the connection is gone.",
      7s - 400ms);
  (void)(*session)->close();
}

// An export whose rows the link stops carrying part-way, with no statement
// time-out: the server shows the statement blocked sending them, and would
// keep it so until its own write time-out (a minute); the wait ends once
// the link has been silent for the silence limit (the connect time-out and
// its grace), as it does for a server that stopped.
TEST(MariaDbDeadLink, AnExportCutOffByADeadLinkEndsOnceTheLinkIsSilent) {
  CV_REQUIRE_MARIADB(env);
  auto proxy = std::make_unique<cv::testing::LatencyProxy>(env->host, env->port, 0ms);
  auto session = open_through(*env, *proxy, "", 4);
  ASSERT_TRUE(session) << session.error().message;
  auto rows = std::make_shared<std::atomic<std::uint64_t>>(0);
  const RowSink sink = [rows](std::span<const ColumnMeta>, std::vector<CellRow>& batch) -> Result<void> {
    rows->fetch_add(batch.size());
    return {};
  };
  auto reading = std::async(std::launch::async, [&] {
    return (*session)->stream_rows_within("", "SELECT seq, REPEAT('x', 200) FROM mysql.seq_1_to_100000000", {}, sink,
                                          0);
  });
  // Rows on their way when the link dies.
  for (const Clock::time_point until = Clock::now() + 20s; rows->load() < 10000 && Clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(rows->load(), 10000u) << "the rows never came";
  // The session's connection, then the export's.
  const std::vector<std::int64_t> reading_ids = (*session)->server_process_ids();
  ASSERT_EQ(reading_ids.size(), 2u);
  proxy->block_open();
  const Clock::time_point died = Clock::now();
  const bool ended = reading.wait_for(40s) == std::future_status::ready;
  const auto took = Clock::now() - died;
  if (!ended) proxy.reset();
  ASSERT_TRUE(ended) << "the wait on a dead link did not end";
  Result<void> read = reading.get();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, ErrorKind::timeout) << read.error().message;
  EXPECT_TRUE(read.error().message.starts_with("The server did not answer for ")) << read.error().message;
  // The silence limit, the ask apart and a loaded machine's seconds; the
  // server's write time-out, a minute, before.
  EXPECT_LT(took, 7s + 6s) << read.error().message;
  // Its connection is still the session's work on the server, whose end
  // over the dead link the server may never hear: whoever ends the
  // session's connections there ends it too.
  EXPECT_THAT((*session)->server_process_ids(), ::testing::Contains(reading_ids.back()));
  (void)(*session)->close();
}

// Waits for `reading`, begun at `start` over `proxy`'s stopped link, and
// checks that it failed as the lost link does, of kind timeout, in
// `message`, at the time-out `timeout_secs` and within `slack` past it.
template <class T>
void expect_given_up_as_lost(std::future<Result<T>>& reading,
                             std::unique_ptr<cv::testing::LatencyProxy>& proxy,
                             Clock::time_point start, const std::string& message,
                             std::uint32_t timeout_secs, std::chrono::seconds slack) {
  const bool ended = reading.wait_for(40s) == std::future_status::ready;
  const auto took = Clock::now() - start;
  if (!ended) proxy.reset();  // frees the wait
  ASSERT_TRUE(ended) << "the read waited on";
  const Result<T> read = reading.get();
  ASSERT_FALSE(read) << "a read over a stopped link ended as a success";
  EXPECT_EQ(read.error().kind, ErrorKind::timeout) << read.error().message;
  EXPECT_EQ(read.error().code, std::optional<std::string>(std::string(kConnectionLostCode)))
      << read.error().message;
  EXPECT_EQ(read.error().message, message);
  EXPECT_GE(took, std::chrono::seconds(timeout_secs));
  EXPECT_LT(took, std::chrono::seconds(timeout_secs) + slack)
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

// A grid page or an export whose link stops delivering part way through
// the rows, once the server has sent them all and finished the statement:
// given up at the time-out, it is told as rows the link lost, under the
// lost-link code, not as a statement that ran long (whose stop and
// narrowing would not help) nor as a server that sent nothing.
TEST(MariaDbDeadLink, RowsTheLinkStopsDeliveringPartWayAreToldAsLostOnTheWay) {
  CV_REQUIRE_MARIADB(env);
  constexpr std::uint32_t kTimeoutSecs = 6;
  // Some 2 s of rows on the server, half a kilobyte each: the link can
  // stop among them, and the server finishes long before the time-out.
  static constexpr std::string_view kRows =
      "SELECT seq, REPEAT('x', 500) FROM mysql.seq_1_to_2000 WHERE SLEEP(0.001) = 0";
  struct Case {
    const char* name;
    std::size_t stall_after;  // bytes of the reply passed first
    std::function<Result<void>(MySqlSession&)> read;
  };
  const Case cases[] = {
      {"a grid page", 100000,
       [](MySqlSession& session) -> Result<void> {
         CV_TRY(session.query_page_within("", kRows, {}, CellLimits{}, kTimeoutSecs));
         return {};
       }},
      {"an export", 300000,
       [](MySqlSession& session) {
         return session.stream_rows_within(
             "", kRows, {}, [](auto, auto&) { return Result<void>(); }, kTimeoutSecs);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto proxy = std::make_unique<cv::testing::LatencyProxy>(env->host, env->port, 0ms);
    auto session = open_through(*env, *proxy);
    ASSERT_TRUE(session) << session.error().message;
    const std::size_t before = proxy->passed_to_clients();
    const Clock::time_point start = Clock::now();
    auto reading = std::async(std::launch::async, [&] { return c.read(**session); });
    for (const Clock::time_point until = start + 10s;
         proxy->passed_to_clients() < before + c.stall_after && Clock::now() < until;) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_GE(proxy->passed_to_clients(), before + c.stall_after) << "the rows never came";
    ASSERT_EQ(reading.wait_for(0ms), std::future_status::timeout) << "the rows all came";
    proxy->stall_open();
    // The time-out, its grace, the ask apart and a loaded machine's second.
    expect_given_up_as_lost(
        reading, proxy, start,
        fmt::format("The rows stopped coming part way: nothing more arrived within the "
                    "statement timeout of {} s, though asked over a new connection the "
                    "server shows the statement finished. The link to the server stopped "
                    "delivering the rows, so the connection to it was closed.",
                    kTimeoutSecs),
        kTimeoutSecs, 5s);
    (void)(*session)->close();
  }
}

// The accounts, read under the user's statement time-out over a link that
// stops (before the read's first question, or as it asks for the accounts
// themselves), end at the time-out and its grace in the time-out's words,
// under the lost-link code, not at the catalogue's longer silence limit;
// and a list the link cut off is no list a refusal shrank.
TEST(MariaDbDeadLink, AnAccountsReadOverAStoppedLinkEndsAtTheStatementTimeOut) {
  CV_REQUIRE_MARIADB(env);
  constexpr std::uint32_t kTimeoutSecs = 6;
  struct Case {
    const char* name;
    bool at_accounts;
  };
  const Case cases[] = {{"the link stopped before the read", false},
                        {"the link stops as the accounts are asked for", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto proxy = std::make_unique<cv::testing::LatencyProxy>(env->host, env->port, 0ms);
    auto session = open_through(*env, *proxy, "", 5);
    ASSERT_TRUE(session) << session.error().message;
    // A first read, whose connection the pool keeps for the next.
    const Result<AccountListing> first = (*session)->list_accounts();
    ASSERT_TRUE(first) << first.error().message;
    if (c.at_accounts) {
      proxy->stall_when_sent("mysql.user");
    } else {
      proxy->stall_open();
    }
    const Clock::time_point start = Clock::now();
    auto reading = std::async(std::launch::async, [&] {
      const ReadTimeoutScope within(kTimeoutSecs);
      return (*session)->list_accounts();
    });
    expect_given_up_as_lost(reading, proxy, start,
                            fmt::format("The server did not answer within the statement timeout of "
                                        "{} s; the connection was closed.",
                                        kTimeoutSecs),
                            kTimeoutSecs, 4s);
    (void)(*session)->close();
  }
}

// A compare's read holds each batch of rows to the statement time-out: one
// cut off there is told as a server that stopped answering when nothing
// came, and as a reply that did not end when it still trickled in, so
// that whoever reads the words can tell a link gone silent from a slow one.
// The session of a silent one is ended from a new connection; where that
// one gets no answer either, the error says so.
TEST(MariaDbDeadLink, ABatchOfRowsCutOffAtTheTimeOutSaysWhetherTheReplyStillCame) {
  CV_REQUIRE_MARIADB(env);
  testing::ScratchDatabase db(*env, "deadlink_rows");
  db.run_in({"CREATE TABLE t (id INT PRIMARY KEY, v TEXT) ENGINE=InnoDB",
             "INSERT INTO t SELECT seq, REPEAT('x', 1000) FROM seq_1_to_20000"});
  enum class Link : std::uint8_t { all_silent, open_silent, trickles };
  struct Case {
    const char* name;
    Link link;
    const char* message;
    bool stop_unreached;
  };
  const Case cases[] = {
      {"every link silent", Link::all_silent,
       "The server did not answer within the statement timeout of 2 s; the connection was closed.",
       true},
      {"the read's link silent, new ones pass", Link::open_silent,
       "The server did not answer within the statement timeout of 2 s; the connection was closed.",
       false},
      {"the reply trickling", Link::trickles,
       "The server's reply did not end within the statement timeout of 2 s; the connection was "
       "closed.",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::testing::LatencyProxy proxy(env->host, env->port, 0ms);
    auto session = open_through(*env, proxy, db.name());
    ASSERT_TRUE(session) << session.error().message;
    bool first = true;
    const RowSink sink = [&](std::span<const ColumnMeta>, std::vector<CellRow>&) -> Result<void> {
      if (std::exchange(first, false)) {
        if (c.link == Link::trickles) {
          proxy.trickle(0, 100ms, 2000);
        } else if (c.link == Link::open_silent) {
          proxy.stall_open();
        } else {
          proxy.stall();
        }
      }
      return {};
    };
    const Clock::time_point start = Clock::now();
    auto reading = std::async(std::launch::async, [&] {
      return (*session)->stream_rows_each_within(db.name(), "SELECT id, v FROM t ORDER BY id", {}, sink, 2);
    });
    ASSERT_EQ(reading.wait_for(30s), std::future_status::ready) << "the read waited on";
    EXPECT_LT(Clock::now() - start, 15s);
    Result<void> read = reading.get();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, ErrorKind::timeout) << read.error().message;
    EXPECT_EQ(read.error().code, std::optional<std::string>("CONNECTION_LOST"));
    EXPECT_EQ(read.error().message, c.message);
    EXPECT_EQ(read.error().stop_unreached, c.stop_unreached);
    (void)(*session)->close();
  }
}

// The shortest of up to three runs of `run`, each over a proxy and a
// session (connect time-out 5 s) of its own, ending at the first within
// `within`: a loaded machine may slow one. None once a run measured
// nothing.
std::optional<Clock::duration> best_run(
    const testing::MariaDbEnv& env, const std::string& database, Clock::duration within,
    const std::function<std::optional<Clock::duration>(cv::testing::LatencyProxy&, MySqlSession&)>&
        run) {
  std::optional<Clock::duration> best;
  for (int tried = 0; tried < 3 && (!best || *best >= within); ++tried) {
    cv::testing::LatencyProxy proxy(env.host, env.port, 0ms);
    auto session = open_through(env, proxy, database, 5);
    if (!session) {
      ADD_FAILURE() << session.error().message;
      break;
    }
    const std::optional<Clock::duration> took = run(proxy, **session);
    (void)(*session)->close();
    if (!took) break;
    best = std::min(best.value_or(*took), *took);
  }
  return best;
}

// How long `read` took on a thread of its own, with its outcome; none
// when it did not end within 30 s.
std::optional<std::pair<Clock::duration, Result<void>>> timed(
    const std::function<Result<void>()>& read) {
  const Clock::time_point start = Clock::now();
  auto reading = std::async(std::launch::async, read);
  if (reading.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "the read waited on";
    return std::nullopt;
  }
  const Clock::duration took = Clock::now() - start;
  return std::pair{took, reading.get()};
}

// A compare's read over a route gone dead, new connections too, ends soon
// after its time-out: the end of its session on the server, made ready
// beside the wait once the link fell quiet, knows by then that no new
// connection is answered, rather than trying one only after the give-up.
// A server that thinks for most of the time-out before its first rows
// (quiet, but alive) still answers the read whole.
TEST(MariaDbDeadLink, ACompareReadOverADeadRouteEndsSoonAfterItsTimeOut) {
  CV_REQUIRE_MARIADB(env);
  testing::ScratchDatabase db(*env, "deadlink_route");
  db.run_in({"CREATE TABLE t (id INT PRIMARY KEY, v TEXT) ENGINE=InnoDB",
             "INSERT INTO t SELECT seq, REPEAT('x', 1000) FROM seq_1_to_20000"});
  struct Case {
    const char* name;
    const char* sql;
    bool stalls;  // every link, at the first rows
  };
  const Case cases[] = {
      {"every link stalls", "SELECT id, v FROM t ORDER BY id", true},
      {"the server thinks 1.5 s first",
       "SELECT id, v FROM t WHERE SLEEP(IF(id = 1, 1.5, 0)) = 0 ORDER BY id", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Clock::duration> best = best_run(
        *env, db.name(), 3500ms,
        [&](cv::testing::LatencyProxy& proxy,
            MySqlSession& session) -> std::optional<Clock::duration> {
          bool first = true;
          std::size_t rows = 0;
          const RowSink sink = [&](std::span<const ColumnMeta>,
                                   std::vector<CellRow>& batch) -> Result<void> {
            if (std::exchange(first, false) && c.stalls) proxy.stall();
            rows += batch.size();
            return {};
          };
          auto ended =
              timed([&] { return session.stream_rows_each_within(db.name(), c.sql, {}, sink, 2); });
          if (!ended) return std::nullopt;
          const Result<void>& read = ended->second;
          if (!c.stalls) {
            EXPECT_TRUE(read) << read.error().message;
            EXPECT_EQ(rows, 20000u);
            return std::nullopt;
          }
          EXPECT_FALSE(read);
          if (read) return std::nullopt;
          EXPECT_EQ(read.error().kind, ErrorKind::timeout) << read.error().message;
          EXPECT_TRUE(read.error().stop_unreached) << read.error().message;
          return ended->first;
        });
    // The time-out, and the new connection's bound (2 s) counted from half
    // of it; trying that connection only after the give-up took 4 s and more.
    if (best) {
      EXPECT_LT(*best, 3500ms);
    }
  }
}

// The same for a grid page and an export given up over a route gone dead
// as their statement was sent: the server, which answered no connection
// made ready beside the wait, is not asked to stop the statement on yet
// another one after the give-up, so the wait ends soon after the time-out,
// and says the stop got no answer.
TEST(MariaDbDeadLink, APageOrAnExportOverADeadRouteEndsSoonAfterItsTimeOut) {
  CV_REQUIRE_MARIADB(env);
  testing::ScratchDatabase db(*env, "deadlink_page");
  db.run_in({"CREATE TABLE t (id INT PRIMARY KEY, v TEXT) ENGINE=InnoDB",
             "INSERT INTO t VALUES (1, 'a'), (2, 'b')"});
  constexpr std::string_view kRead = "SELECT id, v FROM t /* dead route */ ORDER BY id";
  struct Case {
    const char* name;
    std::function<Result<void>(MySqlSession&)> read;
  };
  const Case cases[] = {
      {"a page",
       [&](MySqlSession& session) -> Result<void> {
         CV_TRY(session.query_page_within(db.name(), kRead, {}, CellLimits{}, 2));
         return {};
       }},
      {"an export",
       [&](MySqlSession& session) {
         return session.stream_rows_within(
             db.name(), kRead, {}, [](auto, auto&) { return Result<void>(); }, 2);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Clock::duration> best =
        best_run(*env, db.name(), 3500ms,
                 [&](cv::testing::LatencyProxy& proxy,
                     MySqlSession& session) -> std::optional<Clock::duration> {
                   // A read of the pool's first, so that the read's
                   // connection is one heard from lately.
                   if (!session.query_page_within(db.name(), "SELECT 1", {}, CellLimits{}, 5)) {
                     ADD_FAILURE() << "the first read failed";
                     return std::nullopt;
                   }
                   proxy.stall_all_when_sent(std::string(kRead));
                   auto ended = timed([&] { return c.read(session); });
                   if (!ended) return std::nullopt;
                   const Result<void>& read = ended->second;
                   EXPECT_FALSE(read);
                   if (read) return std::nullopt;
                   EXPECT_EQ(read.error().kind, ErrorKind::timeout) << read.error().message;
                   // The stop got no answer: the statement may run on there.
                   EXPECT_TRUE(read.error().stop_unreached) << read.error().message;
                   return ended->first;
                 });
    // The time-out, its half second, and what is left of the ready
    // connection's bound (2 s, from half the time-out); the stop tried on a
    // new connection after the give-up took 4.5 s and more.
    ASSERT_TRUE(best);
    EXPECT_LT(*best, 3500ms);
  }
}

// A cancel's KILL goes over a pooled connection heard from lately; when
// that one died with the session's link (the same route gone dead), the
// KILL it cannot carry goes again from a connection opened for it, which
// the server hears: the sleep is stopped and the session ended there, and
// the words say the server heard, not that it could not be reached.
TEST(MariaDbDeadLink, AKillThePooledConnectionCannotCarryGoesAgainFromANewOne) {
  CV_REQUIRE_MARIADB(env);
  testing::ScratchDatabase db(*env, "deadlink_kill");
  cv::testing::LatencyProxy proxy(env->host, env->port, 0ms);
  auto session = open_through(*env, proxy);
  ASSERT_TRUE(session) << session.error().message;
  const std::string sleeping = fmt::format(
      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = {} AND INFO LIKE '%SLEEP(30)%'",
      (*session)->session_connection_id());
  auto running = std::async(std::launch::async, [&] { return (*session)->execute("SELECT SLEEP(30)", {}, 10, 0); });
  std::string seen;
  for (const Clock::time_point until = Clock::now() + 10s;
       (seen = scalar(db.admin(), sleeping)) != "1" && Clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(seen, "1") << "the sleep never ran";
  // A read of the pool's, just before both links die together.
  ASSERT_TRUE((*session)->query_page("", "SELECT 1", {}, CellLimits{}));
  proxy.stall_open();
  ASSERT_TRUE((*session)->cancel());
  ASSERT_EQ(running.wait_for(15s), std::future_status::ready) << "the cancelled sleep did not end";
  Result<StatementResult> ended = running.get();
  ASSERT_FALSE(ended);
  cv::testing::expect_ended_on_server_at_cancel(ended.error());
  // What the words say, as the server tells it.
  for (const Clock::time_point until = Clock::now() + 5s;
       (seen = scalar(db.admin(), sleeping)) != "0" && Clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(seen, "0") << "the sleep was left on the server";
  (void)(*session)->close();
}

}  // namespace
}  // namespace cv::mysql

namespace cv::mysql {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A cancel whose kill finds the session idle, its answer still trickling in:
// the statement may have ended before the kill came. One that commits itself
// and changes data may have saved its changes, and is told so; a transaction
// the session's end rolls back, and a read, keep their words.
TEST(MariaDbDeadLink, ACancelThatFindsTheStatementEndedSaysAWritesChangesMayHaveBeenSaved) {
  CV_REQUIRE_MARIADB(env);
  struct Case {
    const char* name;
    bool in_transaction;
    bool writes;
    const char* rows;  // rows of id 70 on the server afterwards
  };
  const Case cases[] = {
      {"an INSERT run on its own", false, true, "1"},
      {"an INSERT in a transaction", true, true, "0"},
      {"a SELECT", false, false, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDatabase db(*env, "cancelfate");
    db.run_in({"CREATE TABLE t (id INT PRIMARY KEY, v TEXT) ENGINE=InnoDB"});
    cv::testing::LatencyProxy proxy(env->host, env->port, 0ms);
    auto session = open_through(*env, proxy, db.name());
    ASSERT_TRUE(session) << session.error().message;
    if (c.in_transaction) ASSERT_TRUE((*session)->execute("BEGIN", {}, 10, 0));
    // The kill's own connection stays under the fast share; the answer of
    // the session's statement does not.
    proxy.trickle(60000, 500ms);
    const std::string sql = c.writes ? "INSERT INTO t VALUES (70, 'x') RETURNING id, REPEAT('y', 200000)"
                                     : "SELECT REPEAT('y', 200000)";
    auto running = std::async(std::launch::async, [&] { return (*session)->execute(sql, {}, 10, 0); });
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE((*session)->cancel());
    ASSERT_EQ(running.wait_for(15s), std::future_status::ready) << "the cancelled statement did not end";
    Result<StatementResult> ended = running.get();
    ASSERT_FALSE(ended);
    const AppError& error = ended.error();
    EXPECT_EQ(error.kind, ErrorKind::cancelled) << error.message;
    const std::string words =
        "The statement was cancelled. Its connection to the server had stopped answering, so the session was ended "
        "on the server.";
    if (c.writes && !c.in_transaction) {
      EXPECT_EQ(error.message, words + " The statement changes data, and its changes may have been saved on the "
                                       "server.");
      EXPECT_EQ(error.action,
                std::optional<std::string>("Reconnect and check the data before running the statement again."));
      EXPECT_EQ(error.detail.value_or("").find("stopped the statement"), std::string::npos) << *error.detail;
    } else {
      EXPECT_EQ(error.message, words);
    }
    (void)(*session)->close();
    std::string rows;
    for (const Clock::time_point until = Clock::now() + 5s;
         (rows = scalar(db.admin(), "SELECT COUNT(*) FROM t WHERE id = 70")) != c.rows && Clock::now() < until;) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(rows, c.rows) << "the words do not match the server's rows";
  }
}


// A read on a connection apart (a page, the code a statement's check reads)
// is closed at the cancel, and its statement stopped on the server from
// another: the words say whether that stop reached the server.
TEST(MariaDbDeadLink, ACancelledReadApartSaysWhetherItsStopReachedTheServer) {
  CV_REQUIRE_MARIADB(env);
  struct Case {
    const char* name;
    bool stalled;  // every connection, the stop's own too
    const char* message;
  };
  const Case cases[] = {
      {"a server that hears", false, "The statement was cancelled."},
      {"no link reaches the server", true,
       "The request to cancel the statement could not reach the server, so the connection to it was closed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto proxy = std::make_unique<cv::testing::LatencyProxy>(env->host, env->port, 0ms);
    auto session = open_through(*env, *proxy, "", 5);
    ASSERT_TRUE(session) << session.error().message;
    ASSERT_TRUE((*session)->query_page_within("", "SELECT 1", {}, CellLimits{}, 5));
    const std::string marker = fmt::format("cv_apart_{}", c.stalled ? "stalled" : "heard");
    auto reading = std::async(std::launch::async, [&] {
      return (*session)->query_page_within("", fmt::format("SELECT SLEEP(20) AS {}", marker), {}, CellLimits{}, 30);
    });
    std::this_thread::sleep_for(500ms);
    if (c.stalled) proxy->stall();
    const Clock::time_point cancelled_at = Clock::now();
    ASSERT_TRUE((*session)->cancel());
    ASSERT_EQ(reading.wait_for(10s), std::future_status::ready) << "the cancelled read did not end";
    EXPECT_LT(Clock::now() - cancelled_at, 2s);
    Result<ResultPage> read = reading.get();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, ErrorKind::cancelled) << read.error().message;
    EXPECT_EQ(read.error().message, c.message);
    EXPECT_EQ(read.error().stop_unreached, c.stalled);
    // A stop that reached the server ended the statement there.
    if (!c.stalled) {
      auto admin = MySqlSession::open(testing::mariadb_request(*env));
      ASSERT_TRUE(admin) << admin.error().message;
      std::string left;
      for (const Clock::time_point until = Clock::now() + 5s;
           (left = scalar(**admin,
                          fmt::format("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE '%{}%' "
                                      "AND ID <> CONNECTION_ID()",
                                      marker))) != "0" &&
           Clock::now() < until;) {
        std::this_thread::sleep_for(50ms);
      }
      EXPECT_EQ(left, "0") << "the read still runs on the server";
      (void)(*admin)->close();
    }
    // The links closed, the server ends what they left.
    proxy.reset();
    (void)(*session)->close();
  }
}

// A statement inside a transaction whose reply is lost (the link dies as it
// is sent, its close never reaches the server) ends with the session's own
// connection ended on the server, not another of its connections: a
// transaction left there would hold its row locks. What the server showed of
// the session then says whether the transaction was committed or rolled back.
TEST(MariaDbDeadLink,
     AReplyLostInATransactionEndsTheSessionOnTheServerAndSaysHowTheTransactionEnded) {
  CV_REQUIRE_MARIADB(env);
  struct Case {
    const char* name;
    const char* sql;
    bool cancel;  // else the time-out ends the wait
    ErrorKind kind;
    std::string message;
    const char* v;  // the row's value afterwards
  };
  const std::string timed_out =
      "The server did not answer within the statement timeout of 2 s; the connection was "
      "closed.";
  const Case cases[] = {
      {"an UPDATE, at its time-out", "UPDATE t SET v = v + 5 WHERE id = 2", false,
       ErrorKind::timeout,
       timed_out + " Its session was then ended on the server, which rolled back the open "
                   "transaction's changes; a "
                   "table that cannot roll back, such as a MyISAM table, keeps its own.",
       "0"},
      {"the COMMIT, at its time-out", "COMMIT", false, ErrorKind::timeout,
       timed_out + " The statement had completed on the server, leaving no transaction open: the "
                   "transaction was "
                   "committed; its session was then ended there.",
       "1"},
      {"the COMMIT, cancelled", "COMMIT", true, ErrorKind::cancelled,
       std::string(kCommittedBeforeCancelWords), "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDatabase db(*env, "lostintx");
    db.run_in({"CREATE TABLE t (id INT PRIMARY KEY, v INT) ENGINE=InnoDB",
               "INSERT INTO t VALUES (1, 0), (2, 0)"});
    cv::testing::LatencyProxy proxy(env->host, env->port, 0ms);
    auto session = open_through(*env, proxy, db.name());
    ASSERT_TRUE(session) << session.error().message;
    ASSERT_TRUE((*session)->execute("BEGIN", {}, 10, 2));
    ASSERT_TRUE((*session)->execute("UPDATE t SET v = v + 1 WHERE id = 1", {}, 10, 2));
    proxy.trickle_when_sent(c.sql, 0ms, true);
    const Clock::time_point start = Clock::now();
    auto running =
        std::async(std::launch::async, [&] { return (*session)->execute(c.sql, {}, 10, 2); });
    Clock::time_point cancelled_at = start;
    if (c.cancel) {
      std::this_thread::sleep_for(1000ms);
      cancelled_at = Clock::now();
      ASSERT_TRUE((*session)->cancel());
    }
    ASSERT_EQ(running.wait_for(40s), std::future_status::ready) << "the statement waited on";
    // The time-out and its grace, the kill and the session's end apart, and
    // a loaded machine's second; a cancel ends the wait within its bounds.
    EXPECT_LT(Clock::now() - (c.cancel ? cancelled_at : start), c.cancel ? 4s : 7s);
    Result<StatementResult> ended = running.get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().kind, c.kind) << ended.error().message;
    EXPECT_EQ(ended.error().message, c.message);
    // What the words say, as the server tells it: no transaction left, and
    // the row another client may now write.
    EXPECT_EQ(open_batches_within(db, 5s), "0") << "the session's transaction was left open";
    EXPECT_EQ(scalar(db.admin(), fmt::format("SELECT v FROM `{}`.t WHERE id = 1", db.name())), c.v);
    EXPECT_TRUE(db.admin().execute(fmt::format("UPDATE `{}`.t SET v = v WHERE id = 2", db.name()),
                                   {}, 10, 3));
    (void)(*session)->close();
  }
}

// A batch whose every answer trickles in: many of them, each within the
// time-out, or one past it that still arrives whole while the stop sent to
// the server for it is held up on its way (a loaded machine), the batch
// given up by then. The time-out bounds the batch as a whole, not each
// statement, and the batch ends as other losses do, nothing of it saved,
// in the words of a reply cut off: no statement was stopped on the server.
TEST(MariaDbDeadLink, ABatchWhoseAnswersAllTrickleEndsWithinOneTimeOut) {
  CV_REQUIRE_MARIADB(env);
  testing::ScratchDatabase db(*env, "slowbatch");
  db.run_in(
      {"CREATE TABLE t (id INT PRIMARY KEY, v INT) ENGINE=InnoDB", "INSERT INTO t VALUES (1, 0)"});
  std::vector<PlannedItem> updates;
  for (int round = 0; round < 40; ++round) {
    updates.push_back(PlannedStatement{"UPDATE t SET v = v + 1 WHERE id = 1", {}, 1});
  }
  struct Case {
    const char* name;
    std::chrono::milliseconds gap;  // between the bytes of every answer
    std::chrono::milliseconds stop_delay;
  };
  // An UPDATE's answer is some 50 bytes: 1.5 s at 30 ms a byte; at 60 ms,
  // 3 s, the first one ending past the time-out but before the batch's
  // bound (the time-out and a grace of 3 s) gives the batch up, and its
  // stop going out only after that.
  const Case cases[] = {
      {"each answer within the time-out", 30ms, 0ms},
      {"an answer past the time-out, arriving whole before its stop", 60ms, 3000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The best of two runs: a loaded machine may slow one.
    Clock::duration best = std::chrono::hours(1);
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      cv::testing::LatencyProxy proxy(env->host, env->port, 0ms);
      auto session = open_through(*env, proxy, db.name());
      ASSERT_TRUE(session) << session.error().message;
      (*session)->TEST_delay_overdue_stops(c.stop_delay);
      proxy.trickle_when_sent("START TRANSACTION", c.gap, true);
      const Clock::time_point start = Clock::now();
      auto applying = std::async(std::launch::async, [&] {
        return (*session)->apply_changes_within("", planned_source(updates), 2);
      });
      ASSERT_EQ(applying.wait_for(60s), std::future_status::ready) << "the batch waited on";
      best = std::min(best, Clock::now() - start);
      Result<void> applied = applying.get();
      ASSERT_FALSE(applied) << "a batch past its time-out ended in success";
      EXPECT_EQ(applied.error().kind, ErrorKind::timeout) << applied.error().message;
      EXPECT_EQ(
          applied.error().message,
          "The server's reply did not end within the statement timeout of 2 s; the connection "
          "was closed. Its "
          "session was then ended on the server, which rolled the changes back: nothing of "
          "this batch was saved; "
          "a table that cannot roll back, such as a MyISAM table, keeps its own.");
      EXPECT_EQ(open_batches_within(db, 5s), "0") << "the batch's transaction was left open";
      EXPECT_EQ(scalar(db.admin(), fmt::format("SELECT v FROM `{}`.t", db.name())), "0");
      (void)(*session)->close();
    }
    // The time-out, its grace, the session's end apart and a loaded
    // machine's seconds.
    EXPECT_LT(best, 2s + 3s + 3s);
  }
}

// A batch whose COMMIT ran on the server, its answer lost on the way, then
// cancelled: the words say the changes were saved, as the server showed the
// batch's session when the cancel ended it, whichever came first of that
// end and the COMMIT's own failure.
TEST(MariaDbDeadLink, ACancelOfABatchWhoseCommitAnswerWasLostSaysTheChangesWereSaved) {
  CV_REQUIRE_MARIADB(env);
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    testing::ScratchDatabase db(*env, "lostcommit");
    db.run_in({"CREATE TABLE t (id INT PRIMARY KEY, v INT) ENGINE=InnoDB",
               "INSERT INTO t VALUES (1, 0)"});
    cv::testing::LatencyProxy proxy(env->host, env->port, 0ms);
    auto session = open_through(*env, proxy, db.name());
    ASSERT_TRUE(session) << session.error().message;
    // The server's end of the session reaches the client, as over a link
    // that lost only the COMMIT's answer.
    proxy.trickle_when_sent("COMMIT", 0ms, true, true);
    auto applying = std::async(std::launch::async, [&] {
      return (*session)->apply_changes_within(
          "", planned_source({PlannedStatement{"UPDATE t SET v = 5551 WHERE id = 1", {}, 1}}), 5);
    });
    std::this_thread::sleep_for(1000ms);
    const Clock::time_point cancelled_at = Clock::now();
    ASSERT_TRUE((*session)->cancel());
    ASSERT_EQ(applying.wait_for(20s), std::future_status::ready) << "the cancelled batch waited on";
    EXPECT_LT(Clock::now() - cancelled_at, 4s);
    Result<void> applied = applying.get();
    ASSERT_FALSE(applied) << "a batch whose COMMIT got no answer ended in success";
    EXPECT_NE(applied.error().message.find("The changes were saved on the server"),
              std::string::npos)
        << applied.error().message;
    EXPECT_EQ(scalar(db.admin(), fmt::format("SELECT v FROM `{}`.t", db.name())), "5551");
    EXPECT_EQ(open_batches_within(db, 5s), "0") << "the batch's session was left open";
    (void)(*session)->close();
  }
}

// A link reset while the session waits on its answer is the connection
// lost, with TLS on or off: a TLS connection whose handshake completed long
// before does not send the user to the SSL settings.
TEST(MariaDbDeadLink, AResetMidReadIsALostConnectionWithOrWithoutTls) {
  CV_REQUIRE_MARIADB(env);
  struct Read {
    const char* name;
    std::function<Result<void>(MySqlSession&)> run;
  };
  const Read reads[] = {
      {"a statement",
       [](MySqlSession& session) -> Result<void> {
         CV_TRY(session.execute("SELECT SLEEP(3), 1", {}, 10, 0));
         return {};
       }},
      {"an export",
       [](MySqlSession& session) {
         return session.stream_rows_within(
             "", "SELECT SLEEP(1), seq FROM mysql.seq_1_to_3", {},
             [](auto, auto&) { return Result<void>(); }, 0);
       }},
  };
  for (const Read& read : reads) {
    std::optional<AppError> without_tls;
    for (const SslMode mode : {SslMode::disable, SslMode::prefer, SslMode::require}) {
      SCOPED_TRACE(fmt::format("{}, ssl mode {}", read.name, static_cast<int>(mode)));
      cv::testing::LatencyProxy proxy(env->host, env->port, 0ms);
      ConnectRequest request = testing::mariadb_request(*env, mode);
      request.config.host = "127.0.0.1";
      request.config.port = proxy.port();
      auto session = MySqlSession::open(request);
      ASSERT_TRUE(session) << session.error().message;
      const std::string cipher =
          scalar(**session,
                 "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
                 "WHERE VARIABLE_NAME = 'Ssl_cipher'");
      ASSERT_EQ(cipher.empty(), mode == SslMode::disable) << cipher;
      auto reading = std::async(std::launch::async, [&] { return read.run(**session); });
      std::this_thread::sleep_for(400ms);
      proxy.reset_open();
      const Result<void> ended = reading.get();
      (void)(*session)->close();
      ASSERT_FALSE(ended);
      const AppError& error = ended.error();
      EXPECT_EQ(error.kind, ErrorKind::network) << error.message;
      EXPECT_THAT(error.message, ::testing::Not(::testing::HasSubstr("TLS")));
      if (!without_tls) {
        without_tls = error;
        continue;
      }
      // Told as the same reset without TLS is: the same code (the lost
      // connection's, which offers Reconnect, where that one has it) and step.
      EXPECT_EQ(error.code, without_tls->code) << error.message;
      EXPECT_EQ(error.action, without_tls->action) << error.message;
      EXPECT_EQ(error.message.substr(0, 30), without_tls->message.substr(0, 30));
    }
  }
}

}  // namespace
}  // namespace cv::mysql
