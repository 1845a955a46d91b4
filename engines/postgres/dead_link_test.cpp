// The session's own link to the server gone dead (no bytes either way, no
// close the server hears) while new connections still pass, or every link
// cut: a cancel or a time-out ends the wait, its backend is ended from a
// connection the server hears when one can be made, and the words say what
// the server did.
#include <chrono>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/cell.hpp"
#include "core/testing/latency_proxy.hpp"
#include "engines/postgres/pg_testing.hpp"
#include "engines/postgres/session.hpp"

namespace cv::postgres {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class DeadLink : public pgtest::PgServerTest {
 protected:
  void SetUp() override {
    PgServerTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(open_through_proxy());
    marker_ = pgtest::unique_name("dead_link");
  }
  // A new proxy, and the session through it.
  void open_through_proxy() {
    session_.reset();
    proxy_ = std::make_unique<testing::LatencyProxy>(server_.host, server_.port, 0ms);
    ConnectRequest request = pgtest::request_for(server_);
    request.config.host = "127.0.0.1";
    request.config.port = proxy_->port();
    request.config.connect_timeout_secs = 5;
    session_ = open(request);
    ASSERT_TRUE(session_);
  }
  void TearDown() override {
    // Whatever a failed test left running on the server goes too.
    if (!marker_.empty()) {
      (void)admin_value(fmt::format("SELECT count(pg_terminate_backend(pid))::text FROM pg_stat_activity "
                                    "WHERE query LIKE '%{}%' AND pid <> pg_backend_pid()",
                                    marker_));
    }
    session_.reset();
    proxy_.reset();
  }

  // A sleep in the session's transaction, seen running on the server; its
  // backend's process id.
  std::string sleep_in_transaction(std::future<Result<StatementResult>>& running) {
    EXPECT_TRUE(session_->execute("BEGIN", {}, 10, 0));
    running = std::async(std::launch::async, [this] {
      return session_->execute(fmt::format("SELECT pg_sleep(30) AS {}", marker_), {}, 10, 0);
    });
    const std::string seen = fmt::format(
        "SELECT pid::text FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%{}%' "
        "AND pid <> pg_backend_pid()",
        marker_);
    std::optional<std::string> pid;
    for (const Clock::time_point until = Clock::now() + 10s; !(pid = admin_value(seen)) && Clock::now() < until;) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(pid) << "the sleep never ran";
    return pid.value_or("0");
  }
  // The backend's state, "gone" once the server has no such backend.
  std::string state_of(const std::string& pid) {
    return admin_value(fmt::format("SELECT coalesce((SELECT state FROM pg_stat_activity WHERE pid = {}), 'gone')", pid))
        .value_or("null");
  }
  std::string state_settled(const std::string& pid, const std::string& wanted) {
    std::string state;
    for (const Clock::time_point until = Clock::now() + 5s;
         (state = state_of(pid)) != wanted && Clock::now() < until;) {
      std::this_thread::sleep_for(50ms);
    }
    return state;
  }
  // A table of `columns` whose rows, on `event`, are checked at commit by a
  // check that sleeps a second: the COMMIT (a statement's own, outside a
  // transaction) then runs long enough on the server to cut the link while
  // it does. Dropped with drop_slow_at_commit.
  void create_slow_at_commit(const std::string& table, std::string_view columns, std::string_view event) {
    admin(fmt::format(
        "CREATE TABLE {0} ({1}); "
        "CREATE FUNCTION {0}_slow() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN PERFORM pg_sleep(1); RETURN NULL; "
        "END$$; "
        "CREATE CONSTRAINT TRIGGER {0}_at_commit AFTER {2} ON {0} DEFERRABLE INITIALLY DEFERRED "
        "FOR EACH ROW EXECUTE FUNCTION {0}_slow()",
        table, columns, event));
  }
  // Waits for `running`, begun at `start`, over a link cut under it: it
  // must end by the time-out `timeout_secs` and its grace (0: the silence
  // of the connect time-out and its grace), the asks apart and a loaded
  // machine's seconds, as a time-out in the words `message`. Its error;
  // none when it succeeded.
  template <class T>
  std::optional<AppError> given_up(std::future<Result<T>>& running, Clock::time_point start,
                                   std::uint32_t timeout_secs, const std::string& message) {
    if (running.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the wait outlasted its bound";
      proxy_.reset();  // frees the wait
    }
    EXPECT_LT(Clock::now() - start, (timeout_secs > 0 ? std::chrono::seconds(timeout_secs) + 2s : 7s) + 6s);
    Result<T> ended = running.get();
    EXPECT_FALSE(ended) << "it ended in success";
    if (ended) return std::nullopt;
    EXPECT_EQ(ended.error().kind, ErrorKind::timeout) << ended.error().message;
    EXPECT_EQ(ended.error().message, message);
    return ended.error();
  }
  // How many sessions that `which` picks out of pg_stat_activity the server
  // still shows in a transaction, once a few seconds let their ends land.
  std::optional<std::string> transactions_left(std::string_view which) {
    const std::string open_here = fmt::format(
        "SELECT count(*)::text FROM pg_stat_activity WHERE xact_start IS NOT NULL AND pid <> "
        "pg_backend_pid() AND "
        "({})",
        which);
    return admin_settled(open_here, "0", 5s);
  }
  // admin_value of `sql`, read again until it is `want` or `within` has
  // passed: the last one read.
  std::optional<std::string> admin_settled(const std::string& sql, const std::string& want,
                                           Clock::duration within) {
    std::optional<std::string> seen;
    for (const Clock::time_point until = Clock::now() + within;
         (seen = admin_value(sql)) != std::optional<std::string>(want) && Clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
    }
    return seen;
  }
  // A table named from `stem` with the rows (1, 1) and (2, 2), its name.
  std::string two_rows(std::string_view stem) {
    const std::string table = pgtest::unique_name(stem);
    admin(fmt::format(
        "CREATE TABLE {0} (id int PRIMARY KEY, v int); INSERT INTO {0} VALUES (1, 1), (2, 2)",
        table));
    return table;
  }
  // The values of a two_rows table in the order of its keys.
  std::optional<std::string> values_of(const std::string& table) {
    return admin_value(fmt::format("SELECT string_agg(v::text, ',' ORDER BY id) FROM {}", table));
  }
  // Ends the session and its proxy, then drops `table`.
  void drop_with_session(const std::string& table) {
    session_.reset();
    proxy_.reset();
    admin(fmt::format("DROP TABLE {}", table));
  }
  // The backend of the session's kept edit connection, as the server shows
  // it.
  std::optional<std::string> edit_backend() {
    std::string ids;
    for (const std::int64_t id : session_->server_process_ids()) ids += fmt::format(",{}", id);
    return admin_value(
        fmt::format("SELECT pid::text FROM pg_stat_activity WHERE pid IN (0{}) AND "
                    "application_name = 'Corvalith (edit)'",
                    ids));
  }
  // A first batch on `table` opens the edit connection the next one takes
  // again: its backend, the one to look for on the server.
  std::optional<std::string> first_batch_backend(const std::string& table) {
    EXPECT_TRUE(session_->apply_changes(
        "", planned_source(
                {PlannedStatement{fmt::format("DELETE FROM {} WHERE false", table), {}, 0}})));
    return edit_backend();
  }
  // `statements` saved as one batch within `timeout_secs`, on a thread of
  // their own.
  std::future<Result<void>> save_apart(std::vector<PlannedItem> statements,
                                       std::uint32_t timeout_secs) {
    return std::async(std::launch::async, [this, statements = std::move(statements), timeout_secs] {
      return session_->apply_changes_within("", planned_source(statements), timeout_secs);
    });
  }
  // Whether the backend `pid` is seen running a COMMIT slowed by
  // create_slow_at_commit's check, within a few seconds.
  bool commit_seen_running(const std::string& pid) {
    const std::string committing = fmt::format(
        "SELECT count(*)::text FROM pg_stat_activity WHERE pid = {} AND query = 'COMMIT' AND "
        "wait_event = 'PgSleep'",
        pid);
    return admin_settled(committing, "1", 10s) == std::optional<std::string>("1");
  }
  void drop_slow_at_commit(const std::string& table) {
    admin(fmt::format("DROP TABLE {0}; DROP FUNCTION {0}_slow()", table));
  }
  Result<StatementResult> cancelled(std::future<Result<StatementResult>>& running) {
    EXPECT_TRUE(session_->cancel());
    if (running.wait_for(15s) != std::future_status::ready) {
      ADD_FAILURE() << "the cancelled statement did not end";
      proxy_.reset();  // frees the wait
    }
    return running.get();
  }

  std::unique_ptr<testing::LatencyProxy> proxy_;
  std::shared_ptr<PgSession> session_;
  std::string marker_;
};

// The cancel's own connection reaches the server, which stops the statement;
// its error never comes back over the dead link. The backend, left in its
// failed transaction, is ended from a new connection, and the words say so.
TEST_F(DeadLink, ACancelTheServerTookEndsTheBackendAndItsTransaction) {
  std::future<Result<StatementResult>> running;
  const std::string pid = sleep_in_transaction(running);
  proxy_->stall_open();
  const Clock::time_point start = Clock::now();
  Result<StatementResult> ended = cancelled(running);
  EXPECT_LT(Clock::now() - start, 6s) << "the cancel ended the statement late";
  ASSERT_FALSE(ended);
  testing::expect_ended_on_server_at_cancel(ended.error());
  EXPECT_EQ(ended.error().detail,
            std::optional<std::string>("The server stopped the statement when asked to, but its answer did not come "
                                       "back over the connection, so the session was ended on the server and the "
                                       "connection closed."));
  EXPECT_FALSE(ended.error().stop_unreached);
  EXPECT_EQ(state_settled(pid, "gone"), "gone") << "the backend was left holding its transaction";
}

// A write run on its own whose COMMIT the cancel stops, over a link that
// dies under it: its backend, found idle, cannot tell a stopped statement
// from one that had committed, so the words claim neither, and the server
// shows the change was not kept.
TEST_F(DeadLink, ACancelOfAWriteWhoseEndNeverCameClaimsNoFateItCannotSee) {
  const std::string table = pgtest::unique_name("dead_link_cancel_write");
  create_slow_at_commit(table, "id int, v text", "UPDATE");
  admin(fmt::format("INSERT INTO {} VALUES (7, 'before')", table));
  ASSERT_TRUE(session_->execute("SELECT 1", {}, 10, 0));
  const std::string sql = fmt::format("UPDATE {} SET v = 'after' WHERE id = 7", table);
  auto running = std::async(std::launch::async, [&] { return session_->execute(sql, {}, 10, 0); });
  std::string quoted;
  for (const char ch : sql) quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
  std::optional<std::string> pid;
  for (const Clock::time_point until = Clock::now() + 10s;
       !(pid = admin_value(fmt::format("SELECT pid::text FROM pg_stat_activity WHERE query = '{}' AND wait_event = "
                                       "'PgSleep'",
                                       quoted))) &&
       Clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(pid) << "the COMMIT never ran";
  proxy_->stall_open();
  Result<StatementResult> ended = cancelled(running);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind, ErrorKind::cancelled) << ended.error().message;
  EXPECT_EQ(ended.error().message,
            "The statement was cancelled. Its connection to the server had stopped answering, so the session was "
            "ended on the server. The statement changes data, and its changes may have been saved on the server.");
  EXPECT_EQ(ended.error().action,
            std::optional<std::string>("Reconnect and check the data before running the statement again."));
  EXPECT_EQ(state_settled(*pid, "gone"), "gone") << "the backend was left on the server";
  EXPECT_EQ(admin_value(fmt::format("SELECT v FROM {}", table)), std::optional<std::string>("before"));
  session_.reset();
  proxy_.reset();
  drop_slow_at_commit(table);
}

// No link reaches the server, the cancel's own neither: nothing says the
// server heard, and the statement and its transaction are still there.
TEST_F(DeadLink, ACancelThatCannotReachTheServerSaysTheStatementMayRunOn) {
  std::future<Result<StatementResult>> running;
  const std::string pid = sleep_in_transaction(running);
  proxy_->stall();
  const Clock::time_point start = Clock::now();
  Result<StatementResult> ended = cancelled(running);
  EXPECT_LT(Clock::now() - start, 4s) << "the cancel ended the statement late";
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().code, std::optional<std::string>("CONNECTION_LOST_CANCEL_UNANSWERED"));
  EXPECT_EQ(ended.error().message,
            "The request to cancel the statement could not reach the server, so the connection to it was closed.");
  EXPECT_TRUE(ended.error().stop_unreached);
  EXPECT_EQ(state_of(pid), "active") << "what the words leave open is so on the server";
}

// A statement given up at its time-out over a link gone quiet has its
// backend ended from a new connection. Where every link stalls, that one's
// too, the error says the end got no answer, so that its caller does not
// wait on a new connection of its own; where new links pass, the backend
// is ended and the error says nothing of the kind.
TEST_F(DeadLink, AGiveUpWhoseSessionEndGetsNoAnswerSaysSo) {
  struct Case {
    const char* name;
    bool every_link;      // stall(), else stall_open()
    bool in_transaction;  // the editor's statement in a transaction, else an export
  };
  const Case cases[] = {
      {"an export, new links pass", false, false},
      {"an export, every link stalls", true, false},
      {"a statement in a transaction, new links pass", false, true},
      {"a statement in a transaction, every link stalls", true, true},
  };
  const std::string table = pgtest::unique_name("dead_link_end_unanswered");
  admin(fmt::format(
      "CREATE TABLE {} AS SELECT g, md5(g::text) AS v FROM generate_series(1, 300000) g", table));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(open_through_proxy());
    std::promise<void> first_rows;
    bool told = false;
    const RowSink sink = [&](std::span<const ColumnMeta>, std::vector<CellRow>&) -> Result<void> {
      if (!told) first_rows.set_value();
      told = true;
      // Slower than the link: rows keep coming until it stalls.
      std::this_thread::sleep_for(1ms);
      return {};
    };
    if (c.in_transaction) ASSERT_TRUE(session_->execute("BEGIN", {}, 10, 2));
    std::future<Result<void>> running = std::async(std::launch::async, [&]() -> Result<void> {
      if (!c.in_transaction) {
        return session_->stream_rows_within("", fmt::format("SELECT * FROM {}", table), {}, sink,
                                            2);
      }
      first_rows.set_value();
      told = true;
      Result<StatementResult> slept =
          session_->execute(fmt::format("SELECT pg_sleep(30) AS {}", marker_), {}, 10, 2);
      if (!slept) return std::unexpected(std::move(slept.error()));
      return {};
    });
    ASSERT_EQ(first_rows.get_future().wait_for(20s), std::future_status::ready)
        << "nothing started";
    if (c.in_transaction) std::this_thread::sleep_for(300ms);
    if (c.every_link) {
      proxy_->stall();
    } else {
      proxy_->stall_open();
    }
    if (running.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the wait outlasted its bound";
      proxy_.reset();  // frees the wait
    }
    Result<void> ended = running.get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().kind, ErrorKind::timeout) << ended.error().message;
    EXPECT_EQ(ended.error().stop_unreached, c.every_link) << ended.error().message;
    session_.reset();
    proxy_.reset();
  }
  admin(fmt::format("DROP TABLE {}", table));
}

// A COMMIT that ran on the server, its answer lost on the way, then
// cancelled: the backend, found idle out of the transaction, had committed
// it, and the words say so rather than that the end rolled it back.
TEST_F(DeadLink, ACancelOfACommitWhoseAnswerWasLostSaysItCommitted) {
  const std::string table = pgtest::unique_name("dead_link_commit_lost");
  create_slow_at_commit(table, "id int, v text", "UPDATE");
  admin(fmt::format("INSERT INTO {} VALUES (7, 'before')", table));
  ASSERT_TRUE(session_->execute("BEGIN", {}, 10, 5));
  ASSERT_TRUE(
      session_->execute(fmt::format("UPDATE {} SET v = 'after' WHERE id = 7", table), {}, 10, 5));
  auto committing =
      std::async(std::launch::async, [this] { return session_->execute("COMMIT", {}, 10, 5); });
  std::optional<std::string> pid;
  for (const Clock::time_point until = Clock::now() + 10s;
       !(pid = admin_value(
             "SELECT pid::text FROM pg_stat_activity WHERE query = 'COMMIT' AND wait_event = "
             "'PgSleep'")) &&
       Clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(pid) << "the COMMIT never ran";
  // The link dies under the COMMIT, which then ends on the server.
  proxy_->stall_open();
  ASSERT_EQ(state_settled(*pid, "idle"), "idle") << "the COMMIT did not end on the server";
  const Clock::time_point cancelled_at = Clock::now();
  Result<StatementResult> ended = cancelled(committing);
  EXPECT_LT(Clock::now() - cancelled_at, 4s) << "the cancel ended the COMMIT late";
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind, ErrorKind::cancelled) << ended.error().message;
  EXPECT_EQ(ended.error().message, kCommittedBeforeCancelWords);
  EXPECT_EQ(ended.error().detail.value_or("").find("stopped the statement when asked"),
            std::string::npos)
      << *ended.error().detail;
  EXPECT_EQ(admin_value(fmt::format("SELECT v FROM {}", table)),
            std::optional<std::string>("after"));
  EXPECT_EQ(state_settled(*pid, "gone"), "gone") << "the backend was left on the server";
  session_.reset();
  proxy_.reset();
  drop_slow_at_commit(table);
}

// A COMMIT sent into a link gone dead gets no answer: the wait ends at the
// statement time-out, the backend, still in its transaction, is ended from a
// new connection, and the words say the transaction did not commit.
TEST_F(DeadLink, ACommitWhoseLinkStallsEndsAtItsTimeOutWithTheTransactionsFateSettled) {
  const std::string table = pgtest::unique_name("dead_link_rows");
  admin(fmt::format("CREATE TABLE {} (id int)", table));
  ASSERT_TRUE(session_->execute("BEGIN", {}, 10, 2));
  ASSERT_TRUE(session_->execute(fmt::format("INSERT INTO {} VALUES (7)", table), {}, 10, 2));
  const std::optional<std::string> pid = admin_value(fmt::format(
      "SELECT pid::text FROM pg_stat_activity WHERE state = 'idle in transaction' AND query LIKE 'INSERT INTO {}%'",
      table));
  ASSERT_TRUE(pid);
  proxy_->stall_open();
  const Clock::time_point start = Clock::now();
  auto committing = std::async(std::launch::async, [this] { return session_->execute("COMMIT", {}, 10, 2); });
  ASSERT_EQ(committing.wait_for(15s), std::future_status::ready) << "the COMMIT waited past its time-out";
  EXPECT_LT(Clock::now() - start, 7s);
  Result<StatementResult> ended = committing.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind, ErrorKind::timeout) << ended.error().message;
  EXPECT_EQ(ended.error().message,
            "The server did not answer within the statement timeout of 2 s; the connection was closed. Its session "
            "was then ended on the server: the statement had not completed, and its transaction was rolled back.");
  EXPECT_EQ(state_settled(*pid, "gone"), "gone") << "the backend was left in its transaction";
  EXPECT_EQ(admin_value(fmt::format("SELECT count(*)::text FROM {}", table)), std::optional<std::string>("0"));
  admin(fmt::format("DROP TABLE {}", table));
}

// A batch of edits whose COMMIT goes into a link that has just died: the wait
// ends at the statement time-out (the edit connection has no bound of its
// own), the backend, still in the batch's transaction, is ended from a new
// connection, and the words say nothing of the batch was saved.
TEST_F(DeadLink, ABatchWhoseCommitStallsEndsAtItsTimeOutAndSaysWhetherItWasSaved) {
  const std::string table = pgtest::unique_name("dead_link_batch");
  admin(fmt::format("CREATE TABLE {} (id int)", table));
  proxy_->stall_when_sent("COMMIT");
  const Clock::time_point start = Clock::now();
  auto applying = std::async(std::launch::async, [&] {
    return session_->apply_changes_within(
        "", planned_source({PlannedStatement{fmt::format("INSERT INTO {} VALUES (7)", table), {}, 1}}), 2);
  });
  if (applying.wait_for(15s) != std::future_status::ready) {
    ADD_FAILURE() << "the COMMIT waited past its time-out";
    proxy_.reset();  // frees the wait
  }
  EXPECT_LT(Clock::now() - start, 7s);
  Result<void> applied = applying.get();
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind, ErrorKind::timeout) << applied.error().message;
  EXPECT_EQ(applied.error().message,
            "The server did not answer within the statement timeout of 2 s; the connection was closed. Its session "
            "was then ended on the server, which rolled the changes back: nothing of this batch was saved.");
  EXPECT_EQ(transactions_left(fmt::format("query LIKE 'INSERT INTO {}%'", table)),
            std::optional<std::string>("0"))
      << "the batch's transaction was left open";
  EXPECT_EQ(admin_value(fmt::format("SELECT count(*)::text FROM {}", table)), std::optional<std::string>("0"));
  admin(fmt::format("DROP TABLE {}", table));
}

// A batch whose link dies once its COMMIT has gone out, or half way (its
// INSERT held on the way): with a statement time-out (an import's) and with
// none (the grid's Save), the wait ends at the time-out or once the link has
// been silent for the connect time-out and its grace; the backend is ended
// from a new connection, so no transaction and no row lock stays behind the
// dead link, and the words say whether the changes were saved. Where no
// link reaches the server, the words say the COMMIT may have gone through.
TEST_F(DeadLink, ABatchWhoseLinkDiesSaysWhetherItWasSavedAndLeavesNoTransactionOpen) {
  struct Case {
    const char* name;
    std::uint32_t timeout_secs;
    bool at_commit;  // else half way, its INSERT held
    bool every_link;  // every link stalled, new ones too
    const char* message;
    const char* rows;  // on the server afterwards
  };
  const Case cases[] = {
      {"reply of the COMMIT lost, time-out", 2, true, false,
       "The server did not answer within the statement timeout of 2 s; the connection was closed. The changes were "
       "saved on the server; its session was then ended there.",
       "1"},
      {"reply of the COMMIT lost, no time-out", 0, true, false,
       "The server sent nothing for 7 s, and asked over a new connection it shows no statement running for this "
       "session: the request or its answer was lost on the way, so the connection to it was closed. The changes "
       "were saved on the server; its session was then ended there.",
       "1"},
      {"reply of the COMMIT lost, no link reaches the server", 0, true, true,
       "The server sent nothing for 7 s, and a new connection could not reach it to ask whether the statement still "
       "runs, so the connection to it was closed. The statement may still be running on the server until it notices "
       "the connection is gone. The changes may have been saved on the server, or may still be held open there "
       "until it notices the connection is gone.",
       "1"},
      {"half way, time-out", 2, false, false,
       "The server did not answer within the statement timeout of 2 s; the connection was closed. Its session was "
       "then ended on the server, which rolled the changes back: nothing of this batch was saved.",
       "0"},
      {"half way, no time-out", 0, false, false,
       "The server sent nothing for 7 s, and asked over a new connection it shows no statement running for this "
       "session: the request or its answer was lost on the way, so the connection to it was closed. Its session "
       "was then ended on the server, which rolled the changes back: nothing of this batch was saved.",
       "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(open_through_proxy());
    const std::string table = pgtest::unique_name("dead_link_save");
    create_slow_at_commit(table, "id int", "INSERT");
    const std::optional<std::string> pid = first_batch_backend(table);
    ASSERT_TRUE(pid) << "no edit connection";
    const std::string insert = fmt::format("INSERT INTO {} VALUES (7)", table);
    if (!c.at_commit) proxy_->stall_when_sent(insert);
    const Clock::time_point start = Clock::now();
    auto applying = std::async(std::launch::async, [&] {
      const PlannedSource source = planned_source({PlannedStatement{insert, {}, 1}});
      return c.timeout_secs > 0 ? session_->apply_changes_within("", source, c.timeout_secs)
                                : session_->apply_changes("", source);
    });
    if (c.at_commit) {
      ASSERT_TRUE(commit_seen_running(*pid)) << "the COMMIT never ran";
      if (c.every_link) proxy_->stall();
      else proxy_->stall_open();
    }
    const std::optional<AppError> error = given_up(applying, start, c.timeout_secs, c.message);
    ASSERT_TRUE(error);
    // Saving again after a COMMIT that may have gone through writes twice.
    if (std::string_view(c.rows) == "1") {
      EXPECT_EQ(error->action.value_or("").find("ry again"), std::string::npos) << *error->action;
    }
    if (!c.every_link) {
      EXPECT_EQ(state_settled(*pid, "gone"), "gone") << "the batch's session was left on the server";
    }
    EXPECT_EQ(admin_value(fmt::format("SELECT count(*)::text FROM {}", table)), std::optional<std::string>(c.rows));
    session_.reset();
    proxy_.reset();
    drop_slow_at_commit(table);
  }
}

// A batch whose COMMIT ran on the server but whose answer never came back
// ends within its time-out and a few seconds, its session looked at from a
// new connection opened while the COMMIT's wait had its grace: with every
// link silent the look gives up by then, and new connections slow to sign
// in still answer whether the changes were saved.
TEST_F(DeadLink, ABatchWhoseCommitAnswerIsLostEndsWithinItsTimeOutAndAFewSeconds) {
  struct Case {
    const char* name;
    bool every_link;  // stall() once the COMMIT runs; else its answer is held
    std::chrono::milliseconds slow_connects;
    const char* fate;
  };
  const Case cases[] = {
      {"every link silent", true, 0ms,
       " The changes may have been saved on the server, or may still be held open there until it "
       "notices the "
       "connection is gone."},
      {"the answer lost, new connections slow to sign in", false, 2300ms,
       " The changes were saved on the server; its session was then ended there."},
  };
  constexpr std::uint32_t kTimeoutSecs = 2;
  // The time-out and its grace, the look's own second and a loaded
  // machine's: short of the look's patience counted again after the grace.
  constexpr auto kBound = std::chrono::seconds(kTimeoutSecs) + kTimeoutGrace + 2s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Clock::duration> best;
    for (int run = 0; run < 3 && (!best || *best >= kBound); ++run) {
      ASSERT_NO_FATAL_FAILURE(open_through_proxy());
      const std::string table = pgtest::unique_name("dead_link_commit");
      create_slow_at_commit(table, "id int", "INSERT");
      const std::optional<std::string> pid = first_batch_backend(table);
      ASSERT_TRUE(pid) << "no edit connection";
      if (!c.every_link) proxy_->trickle_when_sent("COMMIT", 0ms, true);
      proxy_->slow_connects(c.slow_connects);
      const Clock::time_point start = Clock::now();
      auto applying = save_apart(
          {PlannedStatement{fmt::format("INSERT INTO {} VALUES (7)", table), {}, 1}}, kTimeoutSecs);
      if (c.every_link) {
        ASSERT_TRUE(commit_seen_running(*pid)) << "the COMMIT never ran";
        proxy_->stall();
      }
      const std::optional<AppError> error =
          given_up(applying, start, kTimeoutSecs,
                   fmt::format("The server did not answer within the statement timeout of {} s; "
                               "the connection was closed.{}",
                               kTimeoutSecs, c.fate));
      const Clock::duration took = Clock::now() - start;
      best = std::min(best.value_or(took), took);
      ASSERT_TRUE(error);
      EXPECT_EQ(admin_value(fmt::format("SELECT count(*)::text FROM {}", table)),
                std::optional<std::string>("1"));
      session_.reset();
      proxy_.reset();
      drop_slow_at_commit(table);
    }
    EXPECT_LT(*best, kBound) << std::chrono::duration_cast<std::chrono::milliseconds>(*best).count()
                             << " ms";
  }
}

// With no time-out (the grid's Save) a batch that waits on a row another
// session holds waits past the link's silence: the server, asked apart,
// shows it still at work.
TEST_F(DeadLink, ABatchWaitingOnARowLockOutlastsTheSilence) {
  const std::string table = pgtest::unique_name("dead_link_held");
  admin(fmt::format("CREATE TABLE {} (id int, v text); INSERT INTO {} VALUES (7, 'before')", table, table));
  std::shared_ptr<PgSession> holder = open();
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->execute("BEGIN", {}, 10, 0));
  ASSERT_TRUE(holder->execute(fmt::format("UPDATE {} SET v = 'held' WHERE id = 7", table), {}, 10, 0));
  const Clock::time_point start = Clock::now();
  auto applying = std::async(std::launch::async, [&] {
    return session_->apply_changes(
        "", planned_source({PlannedStatement{fmt::format("UPDATE {} SET v = 'saved' WHERE id = 7", table), {}, 1}}));
  });
  // Past the connect time-out and its grace, and the ask apart.
  ASSERT_EQ(applying.wait_for(10s), std::future_status::timeout) << applying.get().error().message;
  ASSERT_TRUE(holder->execute("COMMIT", {}, 10, 0));
  const Clock::time_point committed = Clock::now();
  // How a late end came, and when, tells which wait held it.
  const bool in_time = applying.wait_for(10s) == std::future_status::ready;
  Result<void> applied = applying.get();
  ASSERT_TRUE(in_time)
      << "the batch ended "
      << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - committed).count()
      << " ms after the COMMIT: " << (applied ? "saved" : applied.error().message);
  EXPECT_TRUE(applied) << applied.error().message;
  EXPECT_GT(Clock::now() - start, 10s);
  EXPECT_EQ(admin_value(fmt::format("SELECT v FROM {}", table)), std::optional<std::string>("saved"));
  holder.reset();
  admin(fmt::format("DROP TABLE {}", table));
}

// An export under a statement time-out: each answer the server sends must
// arrive whole within it, so a reply that trickles in mid-result ends near
// the time-out, in the words a statement's does, with its backend ended;
// a slow link that keeps moving, wide rows slower than the time-out as a
// whole, still runs to the end.
TEST_F(DeadLink, AnExportWhoseReplyTricklesEndsAtItsTimeOutWhileASlowOneRunsOn) {
  struct Case {
    const char* name;
    const char* rows;  // the table's rows, a SELECT
    std::size_t fast;  // server bytes per connection passed before the trickle
    std::chrono::milliseconds gap;
    std::size_t chunk;
    std::optional<std::string> message;  // none: every row arrives
  };
  const Case cases[] = {
      {"a reply that trickles mid-result", "SELECT g, md5(g::text) FROM generate_series(1, 20000) g", 600000, 500ms,
       1, "The server's reply did not end within the statement timeout of 2 s; the connection was closed."},
      {"wide rows over a slow link", "SELECT g, repeat('x', 2000) FROM generate_series(1, 1500) g", 0, 5ms, 4096,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(open_through_proxy());
    const std::string table = pgtest::unique_name("dead_link_export");
    admin(fmt::format("CREATE TABLE {} AS {}", table, c.rows));
    proxy_->trickle(c.fast, c.gap, c.chunk);
    std::size_t received = 0;
    std::optional<std::string> pid;
    const RowSink sink = [&](std::span<const ColumnMeta>, std::vector<CellRow>& rows) -> Result<void> {
      if (!pid) {
        std::string ids;
        for (const std::int64_t id : session_->server_process_ids()) ids += fmt::format(",{}", id);
        pid = admin_value(fmt::format(
            "SELECT pid::text FROM pg_stat_activity WHERE pid IN (0{}) AND application_name = 'Corvalith (export)'",
            ids));
      }
      received += rows.size();
      return {};
    };
    const Clock::time_point start = Clock::now();
    auto exporting = std::async(std::launch::async, [&] {
      return session_->stream_rows_within("", fmt::format("SELECT * FROM {}", table), {}, sink, 2);
    });
    if (exporting.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the export waited past its bound";
      proxy_.reset();  // frees the wait
    }
    const auto took = Clock::now() - start;
    Result<void> exported = exporting.get();
    if (!c.message) {
      EXPECT_TRUE(exported) << exported.error().message;
      EXPECT_EQ(received, 1500u);
      EXPECT_GT(took, 2s) << "the link was not slower than the time-out";
    } else {
      ASSERT_FALSE(exported);
      EXPECT_LT(took, 2s + 2s + 3s);
      EXPECT_EQ(exported.error().kind, ErrorKind::timeout) << exported.error().message;
      EXPECT_EQ(exported.error().message, *c.message);
      ASSERT_TRUE(pid) << "no export connection seen";
      EXPECT_EQ(state_settled(*pid, "gone"), "gone") << "the export's session was left on the server";
    }
    session_.reset();
    proxy_.reset();
    admin(fmt::format("DROP TABLE {}", table));
  }
}

// An export whose link dies while its rows stream, cancelled a moment
// later: its last bytes came too lately for the link to seem dead, yet the
// server never hears the export's connection close. Its backend, idle in
// the export's transaction, is ended from a new connection all the same.
TEST_F(DeadLink, AnExportCancelledJustAfterItsLinkDiedLeavesNoBackend) {
  const std::string table = pgtest::unique_name("dead_link_export_cancel");
  admin(fmt::format(
      "CREATE TABLE {} AS SELECT g, md5(g::text) AS v FROM generate_series(1, 1000000) g", table));
  std::promise<std::string> seen;
  std::future<std::string> pid = seen.get_future();
  bool told = false;
  const RowSink sink = [&](std::span<const ColumnMeta>, std::vector<CellRow>&) -> Result<void> {
    // Slower than the link: rows keep coming until it dies.
    std::this_thread::sleep_for(1ms);
    if (!told) {
      told = true;
      std::string ids;
      for (const std::int64_t id : session_->server_process_ids()) ids += fmt::format(",{}", id);
      seen.set_value(
          admin_value(fmt::format("SELECT pid::text FROM pg_stat_activity WHERE pid IN (0{}) AND "
                                  "application_name = 'Corvalith (export)'",
                                  ids))
              .value_or("0"));
    }
    return {};
  };
  auto exporting = std::async(std::launch::async, [&] {
    return session_->stream_rows("", fmt::format("SELECT * FROM {}", table), {}, sink);
  });
  ASSERT_EQ(pid.wait_for(20s), std::future_status::ready) << "no rows came";
  const std::string backend = pid.get();
  ASSERT_NE(backend, "0") << "no export connection seen";
  proxy_->stall_open();
  std::this_thread::sleep_for(200ms);
  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(session_->cancel());
  if (exporting.wait_for(15s) != std::future_status::ready) {
    ADD_FAILURE() << "the cancelled export did not end";
    proxy_.reset();  // frees the wait
  }
  EXPECT_LT(Clock::now() - start, 3s);
  Result<void> exported = exporting.get();
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error().kind, ErrorKind::cancelled) << exported.error().message;
  EXPECT_EQ(exported.error().message, "The export was cancelled.");
  EXPECT_EQ(state_settled(backend, "gone"), "gone")
      << "the export's session was left on the server";
  session_.reset();
  proxy_.reset();
  admin(fmt::format("DROP TABLE {}", table));
}

// A batch of edits that the server refuses (a key taken twice), whose
// ROLLBACK goes into a link that died just after the refusal came: the
// server hears neither it nor the close, so the batch's session is ended
// from a new connection rather than left holding its transaction, and the
// words say so.
TEST_F(DeadLink, ABatchWhoseRollbackNeverArrivesLeavesNoTransactionOpen) {
  const std::string table = pgtest::unique_name("dead_link_rollback");
  admin(fmt::format(
      "CREATE TABLE {} (id int PRIMARY KEY, v text); INSERT INTO {} VALUES (1, 'before')", table,
      table));
  proxy_->stall_when_sent("ROLLBACK");
  const std::string update = fmt::format("UPDATE {} SET v = 'after' WHERE id = 1", table);
  const std::string taken = fmt::format("INSERT INTO {} VALUES (1, 'again')", table);
  const Clock::time_point start = Clock::now();
  auto applying = std::async(std::launch::async, [&] {
    return session_->apply_changes_within(
        "", planned_source({PlannedStatement{update, {}, 1}, PlannedStatement{taken, {}, 1}}), 30);
  });
  if (applying.wait_for(15s) != std::future_status::ready) {
    ADD_FAILURE() << "the refused batch did not end";
    proxy_.reset();  // frees the wait
  }
  EXPECT_LT(Clock::now() - start, 5s);
  Result<void> applied = applying.get();
  ASSERT_FALSE(applied);
  EXPECT_NE(applied.error().message.find(
                "Its session was then ended on the server, which rolled the changes back: "
                "nothing of this batch was saved."),
            std::string::npos)
      << applied.error().message;
  // Refused, its transaction holds no lock, but the session stays in it
  // until the ROLLBACK comes.
  EXPECT_EQ(transactions_left(
                fmt::format("application_name = 'Corvalith (edit)' AND query LIKE '%{}%'", table)),
            std::optional<std::string>("0"))
      << "the batch's transaction stayed open on the server";
  EXPECT_EQ(admin_value(fmt::format("SELECT v FROM {} WHERE id = 1", table)),
            std::optional<std::string>("before"));
  session_.reset();
  proxy_.reset();
  admin(fmt::format("DROP TABLE {}", table));
}

// A batch whose link dies under a reply, the server never hearing the
// close: a reply that trickles in, or the COMMIT's reply held. The batch
// ends within its time-out and a few seconds, its session is ended from a
// new connection rather than left holding its transaction and row locks,
// and the words say what the server then showed of the changes.
TEST_F(DeadLink, ABatchCutOffUnderAReplyByADyingLinkLeavesNoTransactionOpen) {
  struct Case {
    const char* name;
    const char* needle;             // the link dies from the client's message carrying it
    std::chrono::milliseconds gap;  // the server's bytes one each; 0: none
    const char* fate;
    const char* values;  // the rows' values after it
    // How much longer the connections opened during the batch (the look
    // apart's) take to reach the server.
    std::chrono::milliseconds slow_connects = 0ms;
  };
  const Case cases[] = {
      {"a statement's reply trickles", "777", 300ms,
       "Its session was then ended on the server, which rolled the changes back: nothing of this "
       "batch was saved.",
       "1,2"},
      {"the COMMIT's reply trickles", "COMMIT", 500ms,
       "The changes were saved on the server; its session was then "
       "ended there.",
       "555,777"},
      {"the COMMIT's reply held", "COMMIT", 0ms,
       "The changes were saved on the server; its session was then ended "
       "there.",
       "555,777"},
      {"the COMMIT's reply held, a new connection slow to sign in", "COMMIT", 0ms,
       "The changes were saved on the server; its session was then ended "
       "there.",
       "555,777", 1500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(open_through_proxy());
    const std::string table = two_rows("dead_link_batch");
    // Its last statement is a COMMIT too.
    const std::optional<std::string> pid = first_batch_backend(table);
    ASSERT_TRUE(pid) << "no edit connection";
    proxy_->trickle_when_sent(c.needle, c.gap, true);
    proxy_->slow_connects(c.slow_connects);
    const Clock::time_point start = Clock::now();
    auto applying = save_apart(
        {PlannedStatement{fmt::format("UPDATE {} SET v = 555 WHERE id = 1", table), {}, 1},
         PlannedStatement{fmt::format("UPDATE {} SET v = 777 WHERE id = 2", table), {}, 1}},
        5);
    if (applying.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the batch waited past its bound";
      proxy_.reset();  // frees the wait
    }
    EXPECT_LT(Clock::now() - start, 5s + 2s + 4s);
    Result<void> applied = applying.get();
    ASSERT_FALSE(applied) << "a batch whose link died ended in success";
    EXPECT_TRUE(is_connection_lost(applied.error())) << applied.error().message;
    EXPECT_NE(applied.error().message.find(c.fate), std::string::npos) << applied.error().message;
    EXPECT_EQ(transactions_left(fmt::format("pid = {}", *pid)), std::optional<std::string>("0"))
        << "the batch's transaction stayed open on the server";
    EXPECT_EQ(values_of(table), std::optional<std::string>(c.values));
    drop_with_session(table);
  }
}

// A batch whose every answer trickles in, each within the time-out but
// many of them: the time-out bounds the batch as a whole, not each answer,
// and the batch ends as other losses do, nothing of it saved.
TEST_F(DeadLink, ABatchWhoseAnswersAllTrickleEndsWithinOneTimeOut) {
  const std::string table = two_rows("dead_link_slow_batch");
  std::vector<PlannedItem> updates;
  for (int round = 0; round < 12; ++round) {
    updates.push_back(
        PlannedStatement{fmt::format("UPDATE {} SET v = v + 1 WHERE id = 1", table), {}, 1});
  }
  proxy_->trickle_when_sent("START", 40ms, true);
  // The best of two runs: a loaded machine may slow one.
  std::chrono::steady_clock::duration best = std::chrono::hours(1);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    if (run > 0) {
      ASSERT_NO_FATAL_FAILURE(open_through_proxy());
      proxy_->trickle_when_sent("START", 40ms, true);
    }
    const Clock::time_point start = Clock::now();
    auto applying = std::async(std::launch::async, [&] {
      return session_->apply_changes_within("", planned_source(updates), 2);
    });
    if (applying.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the batch waited past its bound";
      proxy_.reset();  // frees the wait
    }
    best = std::min(best, Clock::now() - start);
    Result<void> applied = applying.get();
    ASSERT_FALSE(applied) << "a batch past its time-out ended in success";
    EXPECT_EQ(applied.error().kind, ErrorKind::timeout) << applied.error().message;
    EXPECT_TRUE(applied.error().message.starts_with(
        "The server's reply did not end within the statement timeout of "
        "2 s; the connection was closed."))
        << applied.error().message;
    EXPECT_NE(applied.error().message.find("nothing of this batch was saved"), std::string::npos)
        << applied.error().message;
    EXPECT_EQ(values_of(table), std::optional<std::string>("1,2"));
    EXPECT_EQ(transactions_left(fmt::format("query LIKE '%{}%'", table)),
              std::optional<std::string>("0"))
        << "the batch's transaction stayed open on the server";
  }
  // The time-out, its grace, the look apart and a loaded machine's seconds.
  EXPECT_LT(best, 2s + 2s + 3s);
  drop_with_session(table);
}

// A statement inside an open transaction whose link dies under its reply,
// trickling in, the server never hearing the close: a COMMIT's (which is
// never executed: its reply to being prepared trickles), and an UPDATE's.
// The wait ends at the time-out and its grace, the session is ended on the
// server, whose transaction rolls back, and the words say so.
TEST_F(DeadLink, AStatementInATransactionWhoseReplyTricklesOverADyingLinkEndsItsSession) {
  struct Case {
    const char* name;
    const char* needle;
    const char* sql;  // {} the table
  };
  const Case cases[] = {
      {"a COMMIT", "COMMIT", "COMMIT"},
      {"an UPDATE", "777", "UPDATE {} SET v = 777 WHERE id = 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(open_through_proxy());
    const std::string table = two_rows("dead_link_tx");
    Result<StatementResult> own = session_->execute("SELECT pg_backend_pid()::text", {}, 10, 5);
    ASSERT_TRUE(own) << own.error().message;
    const std::optional<std::string> pid = cell_display_text(own->page->rows.at(0).at(0));
    ASSERT_TRUE(pid);
    ASSERT_TRUE(session_->execute("BEGIN", {}, 10, 5));
    ASSERT_TRUE(
        session_->execute(fmt::format("UPDATE {} SET v = 555 WHERE id = 1", table), {}, 10, 5));
    proxy_->trickle_when_sent(c.needle, 300ms, true);
    const std::string sql = fmt::format(fmt::runtime(c.sql), table);
    const Clock::time_point start = Clock::now();
    auto running =
        std::async(std::launch::async, [&] { return session_->execute(sql, {}, 10, 5); });
    const std::optional<AppError> error =
        given_up(running, start, 5,
                 "The server's reply did not end within the statement timeout of 5 s; the "
                 "connection was closed. Its "
                 "session was then ended on the server: the statement had not completed, and its "
                 "transaction was "
                 "rolled back.");
    ASSERT_TRUE(error);
    EXPECT_TRUE(is_connection_lost(*error));
    EXPECT_EQ(transactions_left(fmt::format("pid = {}", *pid)), std::optional<std::string>("0"))
        << "the transaction stayed open on the server";
    EXPECT_EQ(values_of(table), std::optional<std::string>("1,2"));
    drop_with_session(table);
  }
}

// Rows of a statement, read page by page as the link dies under them (their
// bytes trickling in, the server never hearing the close): the read ends at
// the time-out and its grace. Inside an open transaction the session is
// ended on the server from a new connection, which rolls the transaction
// back and frees its locks, and the words say so; outside one, a statement
// that changes data is told as possibly saved.
TEST_F(DeadLink, RowsReadOverADyingLinkSayWhatBecameOfTheirTransaction) {
  struct Case {
    const char* name;
    bool in_transaction;  // begun, with a row updated first
    const char* sql;      // {} the table
    const char* fate;     // the words past the time-out's
    const char* values;   // the rows' values after it
  };
  constexpr const char* kSelect = "SELECT g, repeat('x', 100) FROM generate_series(1, 400000) g";
  constexpr const char* kUpdating =
      "WITH changed AS (UPDATE {} SET v = 777 WHERE id = 2 RETURNING v) "
      "SELECT g, repeat('x', 100) FROM changed, generate_series(1, 400000) g";
  constexpr const char* kRolledBack =
      " Its session was then ended on the server: the statement had not completed, and its "
      "transaction was rolled back.";
  const Case cases[] = {
      {"a SELECT's rows after an UPDATE", true, kSelect, kRolledBack, "1,2"},
      {"the rows of a WITH that updates", true, kUpdating, kRolledBack, "1,2"},
      {"the rows of a WITH that updates, outside a transaction", false, kUpdating,
       " The statement changes data, and its changes may have been saved on the server.", "1,777"},
  };
  constexpr std::uint32_t kTimeoutSecs = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(open_through_proxy());
    const std::string table = two_rows("dead_link_rows");
    Result<StatementResult> own =
        session_->execute("SELECT pg_backend_pid()::text", {}, 10, kTimeoutSecs);
    ASSERT_TRUE(own) << own.error().message;
    const std::optional<std::string> pid = cell_display_text(own->page->rows.at(0).at(0));
    ASSERT_TRUE(pid);
    if (c.in_transaction) {
      ASSERT_TRUE(session_->execute("BEGIN", {}, 10, kTimeoutSecs));
      ASSERT_TRUE(session_->execute(fmt::format("UPDATE {} SET v = 555 WHERE id = 1", table), {},
                                    10, kTimeoutSecs));
    }
    Result<StatementResult> first =
        session_->execute(fmt::format(fmt::runtime(c.sql), table), {}, 100, kTimeoutSecs);
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(first->has_more);
    // The links open now, the session's own among them.
    proxy_->trickle_open(300ms, true);
    // The pages already on their way come first; the read that waits on the
    // trickle is the one given up.
    Clock::time_point read_at = Clock::now();
    const Clock::time_point start = read_at;
    auto reading = std::async(std::launch::async, [&]() -> Result<RowsPage> {
      for (;;) {
        read_at = Clock::now();
        Result<RowsPage> next = session_->fetch_more(100000);
        if (!next || !next->has_more) return next;
      }
    });
    if (reading.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the read waited past its bound";
      proxy_.reset();  // frees the wait
    }
    const Result<RowsPage> read = reading.get();
    const Clock::duration last_read = Clock::now() - read_at;
    EXPECT_LT(last_read, std::chrono::seconds(kTimeoutSecs) + 2s + 4s)
        << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()
        << " ms in all";
    ASSERT_FALSE(read) << "rows over a dying link were all read";
    EXPECT_EQ(read.error().kind, ErrorKind::timeout) << read.error().message;
    EXPECT_TRUE(is_connection_lost(read.error()));
    EXPECT_EQ(read.error().message,
              fmt::format("The server's reply did not end within the statement timeout of {} s; "
                          "the connection was closed.{}",
                          kTimeoutSecs, c.fate));
    if (c.in_transaction) {
      EXPECT_EQ(state_settled(*pid, "gone"), "gone") << "the session was left on the server";
      EXPECT_EQ(
          admin_value(fmt::format("SELECT count(*)::text FROM pg_locks WHERE pid = {}", *pid)),
          std::optional<std::string>("0"))
          << "the transaction's locks are still held";
    }
    EXPECT_EQ(transactions_left(fmt::format("pid = {}", *pid)), std::optional<std::string>("0"))
        << "the transaction stayed open on the server";
    EXPECT_EQ(values_of(table), std::optional<std::string>(c.values));
    drop_with_session(table);
  }
}

// A reply whose link stops part way through it (rows read, then nothing,
// the server still sending into the dead link) is given up at the
// time-out's bound as a server that did not answer: it is no reply still
// trickling in over a link that carries, whose close the server hears.
TEST_F(DeadLink, AReplyWhoseLinkStopsPartWayIsToldAsUnansweredNotAsTrickling) {
  // Rows flow all the time the server allows, a millisecond apart.
  constexpr const char* kRows =
      "SELECT g, repeat('x', 1000) FROM generate_series(1, 10000000) g WHERE pg_sleep(0.001) IS "
      "NOT NULL";
  constexpr std::uint32_t kTimeoutSecs = 6;
  ASSERT_TRUE(session_->execute("SELECT 1", {}, 10, kTimeoutSecs));
  const Clock::time_point start = Clock::now();
  auto running = std::async(std::launch::async,
                            [&] { return session_->execute(kRows, {}, 100000, kTimeoutSecs); });
  // The link stops a second before the server's own time-out: its bytes
  // came until just now, and nothing after.
  std::this_thread::sleep_until(start + std::chrono::seconds(kTimeoutSecs - 1));
  ASSERT_EQ(running.wait_for(0ms), std::future_status::timeout) << "the rows all came";
  ASSERT_GT(proxy_->passed_to_clients(), 100000u) << "no rows came before the link stopped";
  proxy_->stall();
  if (running.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "the statement waited past its bound";
    proxy_.reset();  // frees the wait
  }
  const Result<StatementResult> ran = running.get();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(kTimeoutSecs) + 2s + 3s);
  ASSERT_FALSE(ran) << "rows over a stopped link were all read";
  EXPECT_EQ(ran.error().kind, ErrorKind::timeout) << ran.error().message;
  EXPECT_TRUE(is_connection_lost(ran.error()));
  EXPECT_THAT(ran.error().message,
              ::testing::StartsWith(fmt::format("The server did not answer within the statement "
                                                "timeout of {} s; the connection was closed.",
                                                kTimeoutSecs)));
}

// The grid's next page of a run's result with no statement time-out, its
// bytes trickling in over a dying link (never silent): the user's cancel
// answers at once and ends the fetch at once, the connection closed, and
// the server shows the session's statement running no more.
TEST_F(DeadLink, APageOfAResultWithNoTimeOutOverATricklingLinkEndsAtOnceOnItsCancel) {
  constexpr const char* kSelect = "SELECT g, repeat('x', 100) FROM generate_series(1, 400000) g";
  std::optional<Clock::duration> best;
  for (int run = 0; run < 3 && (!best || *best >= 1500ms); ++run) {
    ASSERT_NO_FATAL_FAILURE(open_through_proxy());
    Result<StatementResult> own = session_->execute("SELECT pg_backend_pid()::text", {}, 10, 0);
    ASSERT_TRUE(own) << own.error().message;
    const std::optional<std::string> pid = cell_display_text(own->page->rows.at(0).at(0));
    ASSERT_TRUE(pid);
    Result<StatementResult> first = session_->execute(kSelect, {}, 100, 0);
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(first->has_more);
    proxy_->trickle_open(300ms, true);
    auto reading = std::async(std::launch::async, [&]() -> Result<RowsPage> {
      for (;;) {
        Result<RowsPage> next = session_->fetch_more(100000);
        if (!next || !next->has_more) return next;
      }
    });
    // The pages already on their way are read; the fetch then waits on the
    // trickle.
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(reading.wait_for(0ms), std::future_status::timeout) << "the rows all came";
    const Clock::time_point cancelled_at = Clock::now();
    EXPECT_TRUE(session_->cancel());
    EXPECT_LT(Clock::now() - cancelled_at, 100ms) << "the cancel waited for the server";
    if (reading.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the cancelled fetch waited on";
      proxy_.reset();  // frees the wait
    }
    const Clock::duration took = Clock::now() - cancelled_at;
    const Result<RowsPage> read = reading.get();
    ASSERT_FALSE(read) << "rows over a dying link were all read";
    EXPECT_EQ(read.error().kind, ErrorKind::cancelled) << read.error().message;
    EXPECT_TRUE(is_connection_lost(read.error())) << read.error().message;
    // Outside a transaction nothing of it is held there: the session idles
    // until the server notices the link is gone.
    const std::string state = state_settled(*pid, "idle");
    EXPECT_TRUE(state == "idle" || state == "gone") << state << ": the session's statement ran on";
    best = std::min(best.value_or(took), took);
  }
  ASSERT_TRUE(best);
  // A cancel's own bound and a loaded machine's second.
  EXPECT_LT(*best, 1500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(*best).count()
                           << " ms";
}

// A statement in autocommit whose reply is lost once it has gone out, or
// trickles in: one that changes data says that its changes may have been
// saved, and whether they were where a new connection finds its session
// still there; a read keeps the time-out's own words.
TEST_F(DeadLink, AWriteWhoseReplyIsLostSaysWhetherItsChangesWereSaved) {
  struct Case {
    const char* name;
    bool writes;
    std::uint32_t timeout_secs;
    bool trickle;  // else the session's link dies
    const char* message;
  };
  const Case cases[] = {
      {"an UPDATE whose reply trickles", true, 2, true,
       "The server's reply did not end within the statement timeout of 2 s; the connection was closed. The statement "
       "changes data, and its changes may have been saved on the server."},
      {"an UPDATE whose link dies", true, 2, false,
       "The server did not answer within the statement timeout of 2 s; the connection was closed. The statement had "
       "completed on the server, so its changes were saved; its session was then ended there."},
      {"an UPDATE whose link dies, no time-out", true, 0, false,
       "The server sent nothing for 7 s, and asked over a new connection it shows no statement running for this "
       "session: the request or its answer was lost on the way, so the connection to it was closed. The statement "
       "had completed on the server, so its changes were saved; its session was then ended there."},
      {"a SELECT whose reply trickles", false, 2, true,
       "The server's reply did not end within the statement timeout of 2 s; the connection was closed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(open_through_proxy());
    const std::string table = pgtest::unique_name("dead_link_write");
    create_slow_at_commit(table, "id int, v text", "UPDATE");
    admin(fmt::format("INSERT INTO {} VALUES (7, 'before')", table));
    ASSERT_TRUE(session_->execute("SELECT 1", {}, 10, c.timeout_secs));
    const std::string sql = c.writes ? fmt::format("UPDATE {} SET v = 'after' WHERE id = 7", table)
                                     : fmt::format("SELECT pg_sleep(1)::text, '{}'", table);
    const Clock::time_point start = Clock::now();
    auto running = std::async(std::launch::async, [&] { return session_->execute(sql, {}, 10, c.timeout_secs); });
    std::string quoted;
    for (const char ch : sql) quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
    const std::string sleeping =
        fmt::format("SELECT pid::text FROM pg_stat_activity WHERE query = '{}' AND wait_event = 'PgSleep'", quoted);
    std::optional<std::string> pid;
    for (const Clock::time_point until = Clock::now() + 10s; !(pid = admin_value(sleeping)) && Clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(pid) << "the statement never ran";
    if (c.trickle) {
      proxy_->trickle(0, 500ms);
    } else {
      proxy_->stall_open();
    }
    const std::optional<AppError> error = given_up(running, start, c.timeout_secs, c.message);
    ASSERT_TRUE(error);
    if (c.writes) {
      EXPECT_EQ(admin_value(fmt::format("SELECT v FROM {}", table)), std::optional<std::string>("after"));
      EXPECT_EQ(error->action.value_or("").find("ry again"), std::string::npos) << *error->action;
    }
    if (!c.trickle) {
      EXPECT_EQ(state_settled(*pid, "gone"), "gone") << "the session was left on the server";
    }
    session_.reset();
    proxy_.reset();
    drop_slow_at_commit(table);
  }
}

// A write given up while it was only being prepared (its Parse's answer
// trickling in, so Bind and Execute were never sent), at its time-out or
// by a cancel: it never ran, and the words say nothing of it was saved
// rather than that it may have been.
TEST_F(DeadLink, AWriteGivenUpWhileBeingPreparedSaysNothingOfItWasSaved) {
  struct Case {
    const char* name;
    bool cancel;  // else its time-out ends it
  };
  const Case cases[] = {{"at its time-out", false}, {"by a cancel", true}};
  constexpr std::uint32_t kTimeoutSecs = 2;
  constexpr std::string_view kNeverRan =
      " The statement had only been sent to be prepared and was never run, so nothing of it was "
      "saved.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(open_through_proxy());
    const std::string table = two_rows("dead_link_parse");
    ASSERT_TRUE(session_->execute("SELECT 1", {}, 10, kTimeoutSecs));
    const std::string sql = fmt::format("UPDATE {} SET v = 777 WHERE id = 2", table);
    // Its answer's eleven bytes take longer than the time-out and its grace.
    proxy_->trickle_when_sent(sql, 500ms, true);
    const Clock::time_point start = Clock::now();
    auto running = std::async(std::launch::async,
                              [&] { return session_->execute(sql, {}, 10, kTimeoutSecs); });
    std::optional<AppError> error;
    if (c.cancel) {
      EXPECT_EQ(running.wait_for(1s), std::future_status::timeout) << "the statement did not wait";
      const Result<StatementResult> ended = cancelled(running);
      EXPECT_FALSE(ended) << "it ended in success";
      if (!ended) error = ended.error();
    } else {
      error = given_up(
          running, start, kTimeoutSecs,
          fmt::format("The server's reply did not end within the statement timeout of {} s; the "
                      "connection was closed.{}",
                      kTimeoutSecs, kNeverRan));
    }
    ASSERT_TRUE(error);
    EXPECT_TRUE(is_connection_lost(*error)) << error->message;
    if (c.cancel) {
      EXPECT_EQ(error->kind, ErrorKind::cancelled) << error->message;
      EXPECT_THAT(error->message, ::testing::EndsWith(kNeverRan));
    }
    EXPECT_EQ(error->message.find("may have been saved"), std::string::npos) << error->message;
    EXPECT_EQ(values_of(table), std::optional<std::string>("1,2")) << "the statement ran";
    drop_with_session(table);
  }
}

// With no statement time-out the user chose, a statement may think for as
// long as it likes, but a link that says nothing while its reply is owed
// is not waited on for ever: once it has been silent for the connect
// time-out and a grace, the server is asked over a new connection whether
// the session still runs a statement. Running, the wait goes on; not
// running, or not reachable, the wait ends, in words saying for how long
// the link was silent and what may still run on the server.
TEST_F(DeadLink, ASilentLinkWithNoStatementTimeOutEndsOnceTheServerShowsNothingRunning) {
  struct Case {
    const char* name;
    void (testing::LatencyProxy::*stall)();
    const char* sql;
    std::optional<std::string> message;  // none: the statement completes
  };
  const Case cases[] = {
      {"every link silent", &testing::LatencyProxy::stall, "SELECT 1",
       "The server sent nothing for 7 s, and a new connection could not reach it to ask whether the statement "
       "still runs, so the connection to it was closed. The statement may still be running on the server until it "
       "notices the connection is gone."},
      {"the session's link dead", &testing::LatencyProxy::stall_open, "SELECT 1",
       "The server sent nothing for 7 s, and asked over a new connection it shows no statement running for this "
       "session: the request or its answer was lost on the way, so the connection to it was closed."},
      {"a statement that thinks longer than the silence", nullptr, "SELECT pg_sleep(9)::text", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(open_through_proxy());
    ASSERT_TRUE(session_->execute("SELECT 1", {}, 10, 0));
    if (c.stall) (proxy_.get()->*c.stall)();
    // The connect time-out and its grace.
    testing::expect_silent_link_end([&] { return session_->execute(c.sql, {}, 10, 0); }, [&] { proxy_.reset(); },
                                    c.message, 7s);
  }
}

// A connection the server signed in whose answer was lost on the way
// leaves a session there that the program has no id for: it counts as
// unconfirmed beside the ids the session knows, until the session ends.
TEST_F(DeadLink, AConnectionSignedInWhoseAnswerWasLostCountsAsUnconfirmed) {
  EXPECT_EQ(session_->connections_unconfirmed(), 0u);
  // The catalogue's connection: its start passes, nothing comes back.
  proxy_->trickle_when_sent("Corvalith (catalog)", 0ms, true);
  EXPECT_FALSE(session_->schema_model(std::nullopt, std::string("public")));
  std::string ports;
  for (const std::uint16_t port : proxy_->server_ports()) ports += fmt::format("{}{}", ports.empty() ? "" : ",", port);
  EXPECT_EQ(admin_value(fmt::format("SELECT count(*)::text FROM pg_stat_activity WHERE usename IS NOT NULL AND "
                                    "application_name = 'Corvalith (catalog)' AND client_port IN ({})",
                                    ports)),
            "1");
  EXPECT_EQ(session_->connections_unconfirmed(), 1u);
  // One opened over a link that answers is in no doubt.
  ASSERT_NO_FATAL_FAILURE(open_through_proxy());
  EXPECT_TRUE(session_->schema_model(std::nullopt, std::string("public")));
  EXPECT_EQ(session_->connections_unconfirmed(), 0u);
}

}  // namespace
}  // namespace cv::postgres
