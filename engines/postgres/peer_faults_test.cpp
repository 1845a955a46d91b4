// A server that stops answering, cannot hear a cancel or breaks the
// protocol: every wait ends within the statement time-out and a small
// grace, a cancel ends the statement at once, and a reply the exchange does
// not allow ends the session as lost (later calls fail at once) instead of
// being taken for the next answer. The stopped server is a spare server of
// the test's own under SIGSTOP; the broken replies come from the protocol
// fake.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <iterator>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/cell.hpp"
#include "core/engine/activity_monitor.hpp"
#include "core/engine/job_scope.hpp"
#include "core/testing/latency_proxy.hpp"
#include "core/testing/service_test_env.hpp"
#include "engines/postgres/connect.hpp"
#include "engines/postgres/connection.hpp"
#include "engines/postgres/factory.hpp"
#include "engines/postgres/internal/pq.hpp"
#include "engines/postgres/pg_testing.hpp"
#include "engines/postgres/session.hpp"

namespace cv::postgres {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pgtest::FakePgServer;
using pgtest::SpareServer;

// Longer than any bound the engine keeps in these tests; a call still
// running then would have waited for ever.
constexpr auto kHung = 20s;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Waits for `call` (started with std::async) at most `limit`; `release`
// lets a hung call end so that the test can go on to its failure.
template <class T, class Release>
bool ended_within(std::future<T>& call, std::chrono::seconds limit, Release release) {
  if (call.wait_for(limit) == std::future_status::ready) return true;
  release();
  call.wait();
  return false;
}

// `code` tells which loss: a statement that may have run (the default),
// one never sent, or one given up after an unanswered cancel.
void expect_lost(const AppError& error, std::string_view code = kConnectionLostCode) {
  EXPECT_EQ(error.code, std::optional<std::string>(std::string(code))) << error.message;
  EXPECT_EQ(error.action, std::optional<std::string>("Reconnect to open a new connection."));
}

// The next statement of a lost session fails at once, as lost.
void expect_next_statement_lost(PgSession& session) {
  const Clock::time_point start = Clock::now();
  Result<StatementResult> next = session.execute("SELECT 1", {}, 10, 30);
  ASSERT_FALSE(next) << "the lost session ran a statement";
  expect_lost(next.error(), kConnectionLostUnsentCode);
  EXPECT_EQ(next.error().message, "The connection to the server was lost.");
  EXPECT_LT(seconds_since(start), 1.0);
}

// ---- broken replies (the protocol fake) ---------------------------------------

// The fake with the probe, the settings and "SELECT 1" answered, and
// `sql` answered with three rows and `fault` (none when empty).
std::unique_ptr<FakePgServer> start_fake(const std::string& sql, const std::string& fault) {
  std::vector<FakePgServer::Answer> answers = pgtest::probe_answers(
      "PostgreSQL 15.4 on x86_64-pc-linux-gnu, compiled by gcc (Debian 12.2.0-14) 12.2.0, 64-bit");
  for (const char* set : {"SET statement_timeout = 1000", "SET statement_timeout = 30000",
                          "SET statement_timeout = 0"}) {
    answers.push_back({set, {}, {}, "SET"});
  }
  answers.push_back({"SELECT 1", {"?column?"}, {{std::string("1")}}, "SELECT 1"});
  answers.push_back(
      {sql, {"n"}, {{std::string("1")}, {std::string("2")}, {std::string("3")}}, "SELECT 3"});
  std::vector<FakePgServer::Fault> faults;
  if (!fault.empty()) faults.push_back({sql, fault});
  return std::make_unique<FakePgServer>(answers, false, faults);
}

std::shared_ptr<PgSession> open_fake(const FakePgServer& fake) {
  Result<std::shared_ptr<PgSession>> session = PgSession::open(fake.request(EngineKind::postgres));
  EXPECT_TRUE(session) << (session ? "" : session.error().message);
  return session ? *session : nullptr;
}

// A message of the wrong type inside the rows, or a reply cut short, is the
// end of the session: the rows already read are not passed off as the
// whole result, and nothing after it is taken for the next answer. A reply
// that comes again once the statement is complete, at once or only when
// the next request goes out, ends the session at the latest with the next
// statement, which never shows the stale answer.
struct BrokenReplyCase {
  const char* fault;
  // The statement's own reply is whole: it may show its rows.
  bool reply_whole;
};

void check_broken_reply(const BrokenReplyCase& c) {
  std::unique_ptr<FakePgServer> fake = start_fake("SELECT broken", c.fault);
  std::shared_ptr<PgSession> session = open_fake(*fake);
  ASSERT_TRUE(session);
  Result<StatementResult> broken = session->execute("SELECT broken", {}, 100, 30);
  if (broken) {
    ASSERT_TRUE(c.reply_whole) << "rows of a broken reply were shown as the result";
    ASSERT_TRUE(broken->page);
    EXPECT_EQ(broken->page->rows.size(), 3u);
    Result<StatementResult> next = session->execute("SELECT 1", {}, 10, 30);
    ASSERT_FALSE(next) << "the session went on after an answer nobody asked for";
    // The answer nobody asked for is seen before the next statement leaves
    // or while it waits for its own, whichever comes first.
    EXPECT_TRUE(is_connection_lost(next.error())) << next.error().message;
  } else {
    expect_lost(broken.error());
  }
  expect_next_statement_lost(*session);
}

TEST(BrokenReply, EndsTheSessionAsLost) {
  const BrokenReplyCase cases[] = {
      {"ready_mid_rows", false},      {"complete_mid_rows", false}, {"row_cut_short_close", false},
      {"reply_twice", true},          {"reply_twice_late", true},
  };
  for (const BrokenReplyCase& c : cases) {
    SCOPED_TRACE(c.fault);
    check_broken_reply(c);
  }
}

// A server that stops answering within a statement, or in the middle of a
// row, is given up after the statement time-out and the grace.
TEST(SilentServer, TheStatementEndsAfterItsTimeOut) {
  for (const char* fault : {"silent", "row_cut_short"}) {
    SCOPED_TRACE(fault);
    std::unique_ptr<FakePgServer> fake = start_fake("SELECT hang", fault);
    std::shared_ptr<PgSession> session = open_fake(*fake);
    ASSERT_TRUE(session);
    const Clock::time_point start = Clock::now();
    auto call = std::async(std::launch::async,
                           [&] { return session->execute("SELECT hang", {}, 100, 1); });
    ASSERT_TRUE(ended_within(call, kHung, [&] { fake.reset(); }))
        << "the statement outlived its time-out";
    Result<StatementResult> hung = call.get();
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().kind, ErrorKind::timeout);
    expect_lost(hung.error());
    EXPECT_EQ(hung.error().message,
              "The server did not answer within the statement timeout of 1 s; the connection was closed.");
    EXPECT_GE(seconds_since(start), 2.5);
    EXPECT_LT(seconds_since(start), 6.0);
    expect_next_statement_lost(*session);
  }
}

// A reply that trickles in, never silent for long, is held to the
// statement time-out and its grace as a whole.
TEST(TricklingServer, TheStatementEndsAfterItsTimeOut) {
  // A Run and a grid page alike: the message names the time-out set.
  struct Case {
    const char* name;
    std::function<Result<void>(PgSession&)> call;
  };
  const Case cases[] = {
      {"run", [](PgSession& s) -> Result<void> {
         CV_TRY(s.execute("SELECT trickle", {}, 100, 1));
         return {};
       }},
      {"grid page", [](PgSession& s) -> Result<void> {
         CV_TRY(s.query_page_within("", "SELECT trickle", {}, CellLimits{1024, 8}, 1));
         return {};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<FakePgServer> fake = start_fake("SELECT trickle", "trickle");
    std::shared_ptr<PgSession> session = open_fake(*fake);
    ASSERT_TRUE(session);
    const Clock::time_point start = Clock::now();
    auto call = std::async(std::launch::async, [&] { return c.call(*session); });
    ASSERT_TRUE(ended_within(call, kHung, [&] { fake.reset(); }))
        << "the statement outlived its time-out";
    Result<void> trickled = call.get();
    ASSERT_FALSE(trickled) << "a reply that took past the time-out ended as a success";
    EXPECT_EQ(trickled.error().kind, ErrorKind::timeout);
    expect_lost(trickled.error());
    EXPECT_EQ(trickled.error().message,
              "The server's reply did not end within the statement timeout of 1 s; the connection was closed.");
    EXPECT_GE(seconds_since(start), 2.5);
    EXPECT_LT(seconds_since(start), 6.0);
    if (std::string_view(c.name) == "run") expect_next_statement_lost(*session);
  }
}

// A grid page whose reply trickles in ends at once on a cancel, whichever
// cancel reaches it: the session's whole one or that of the editor and the
// grid; a job's cancel leaves it be.
TEST(TricklingServer, ACancelEndsAGridPageAtOnce) {
  struct Case {
    const char* name;
    std::function<Result<void>(PgSession&)> cancel;
  };
  const Case cases[] = {
      {"the session's cancel", [](PgSession& s) { return s.cancel(); }},
      {"the grid's cancel", [](PgSession& s) { return s.cancel_for(kNoJob); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<FakePgServer> fake = start_fake("SELECT trickle", "trickle");
    std::shared_ptr<PgSession> session = open_fake(*fake);
    ASSERT_TRUE(session);
    auto call = std::async(std::launch::async, [&] {
      return session->query_page_within("", "SELECT trickle", {}, CellLimits{1024, 8}, 30);
    });
    const Clock::time_point sent = Clock::now();
    while (fake->statements().back() != "SELECT trickle" && Clock::now() - sent < kHung) {
      std::this_thread::sleep_for(10ms);
    }
    // The reply has begun to trickle in.
    std::this_thread::sleep_for(700ms);
    ASSERT_EQ(call.wait_for(0s), std::future_status::timeout);
    EXPECT_TRUE(session->cancel_for(new_job_id()));
    EXPECT_EQ(call.wait_for(600ms), std::future_status::timeout) << "a job's cancel ended the page";
    const Clock::time_point start = Clock::now();
    EXPECT_TRUE(c.cancel(*session));
    ASSERT_TRUE(ended_within(call, kHung, [&] { fake.reset(); })) << "the cancel ended nothing";
    EXPECT_LT(seconds_since(start), 1.0) << "the page waited on past the cancel";
    Result<ResultPage> cancelled = call.get();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, ErrorKind::cancelled) << cancelled.error().message;
    // The session's own connection is untouched.
    EXPECT_TRUE(session->execute("SELECT 1", {}, 10, 30));
  }
}

// The probe of a new session waits no longer than the connect time-out
// and its grace.
TEST(SilentServer, TheProbeOfANewSessionEndsAfterTheConnectTimeOut) {
  std::unique_ptr<FakePgServer> fake = start_fake("SELECT pg_catalog.version()", "silent");
  ConnectRequest request = fake->request(EngineKind::postgres);
  request.config.connect_timeout_secs = 1;
  const Clock::time_point start = Clock::now();
  auto call = std::async(std::launch::async, [&] { return PgSession::open(request); });
  ASSERT_TRUE(ended_within(call, kHung, [&] { fake.reset(); })) << "the probe never ended";
  Result<std::shared_ptr<PgSession>> opened = call.get();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, ErrorKind::timeout);
  EXPECT_LT(seconds_since(start), 6.0);
}

// A server that takes the cancel request but never ends the statement: the
// statement is given up a short while after the cancel.
TEST(SilentServer, ACancelTheServerDoesNotActOnEndsTheStatement) {
  std::unique_ptr<FakePgServer> fake = start_fake("SELECT hang", "silent");
  std::shared_ptr<PgSession> session = open_fake(*fake);
  ASSERT_TRUE(session);
  auto call = std::async(std::launch::async,
                         [&] { return session->execute("SELECT hang", {}, 100, 0); });
  // The statement has reached the server.
  const Clock::time_point sent = Clock::now();
  while (fake->statements().back() != "SELECT hang" && Clock::now() - sent < kHung) {
    std::this_thread::sleep_for(10ms);
  }
  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(session->cancel());
  ASSERT_TRUE(ended_within(call, kHung, [&] { fake.reset(); })) << "the cancel ended nothing";
  Result<StatementResult> cancelled = call.get();
  ASSERT_FALSE(cancelled);
  expect_lost(cancelled.error(), kConnectionLostCancelUnansweredCode);
  EXPECT_LT(seconds_since(start), std::chrono::duration<double>(kCancelGrace).count() + 2.0);
  expect_next_statement_lost(*session);
}

// ---- a stopped server (SIGSTOP) -------------------------------------------------

class StoppedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("CV_PG_SPARE") == nullptr) {
      CV_SKIP_OR_FAIL("CV_PG_SPARE is not set (run the tests through scripts/services.sh)");
    }
    server_ = SpareServer::start();
    ASSERT_TRUE(server_) << "the spare PostgreSQL server did not start";
    Result<std::shared_ptr<PgSession>> opened = PgSession::open(server_->request());
    ASSERT_TRUE(opened) << opened.error().message;
    session_ = *opened;
  }
  void TearDown() override {
    if (server_) server_->thaw();
    session_.reset();
    server_.reset();
  }

  // The first value `sql` reads on a connection of its own, once the
  // server runs again ("?" when it cannot be read).
  std::string value_after_thaw(const char* sql) {
    Result<OpenedConnection> watcher =
        open_pg_connection(server_->request(), "postgres", ConnectPurpose::edit);
    EXPECT_TRUE(watcher) << watcher.error().message;
    if (!watcher) return "?";
    const pq::Result value(PQexec(watcher->connection->raw(), sql));
    EXPECT_EQ(PQresultStatus(value.get()), PGRES_TUPLES_OK) << sql;
    return PQresultStatus(value.get()) == PGRES_TUPLES_OK ? PQgetvalue(value.get(), 0, 0) : "?";
  }

  // Waits until a statement whose text starts with `text` runs on the
  // server, seen from a connection of its own.
  void wait_until_running(std::string_view text) {
    Result<OpenedConnection> watcher =
        open_pg_connection(server_->request(), "postgres", ConnectPurpose::edit);
    ASSERT_TRUE(watcher) << watcher.error().message;
    const std::string sql = fmt::format(
        "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '{}%'", text);
    const Clock::time_point start = Clock::now();
    while (Clock::now() - start < kHung) {
      // The server is still running here: a blocking call does.
      const pq::Result counted(PQexec(watcher->connection->raw(), sql.c_str()));
      ASSERT_EQ(PQresultStatus(counted.get()), PGRES_TUPLES_OK);
      if (std::string_view(PQgetvalue(counted.get(), 0, 0)) != "0") return;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << text << " never ran";
  }

  // How many waits on `relation` are left, seen from `holder`, whose lock
  // would end a wait left behind: given up to 1.5 s to reach none.
  static std::string waits_left(PgConnection& holder, std::string_view relation) {
    const std::string waiting = fmt::format(
        "SELECT count(*) FROM pg_catalog.pg_locks WHERE relation = '{}'::pg_catalog.regclass AND NOT granted", relation);
    std::string left = "?";
    for (const Clock::time_point until = Clock::now() + 1500ms; Clock::now() < until;) {
      const pq::Result counted(PQexec(holder.raw(), waiting.c_str()));
      if (PQresultStatus(counted.get()) != PGRES_TUPLES_OK) break;
      left = PQgetvalue(counted.get(), 0, 0);
      if (left == "0") break;
      std::this_thread::sleep_for(20ms);
    }
    return left;
  }

  // A connection of its own that holds `table` ACCESS EXCLUSIVE in an open
  // transaction (null: the test failed).
  std::unique_ptr<PgConnection> holding(std::string_view table) {
    Result<OpenedConnection> opened = open_pg_connection(server_->request(), "postgres", ConnectPurpose::edit);
    EXPECT_TRUE(opened) << opened.error().message;
    if (!opened) return nullptr;
    EXPECT_TRUE(opened->connection->run_simple(fmt::format("BEGIN; LOCK TABLE {} IN ACCESS EXCLUSIVE MODE", table)));
    return std::move(opened->connection);
  }

  ConnectRequest request_with_connect_timeout(std::uint32_t seconds) const {
    ConnectRequest request = server_->request();
    request.config.connect_timeout_secs = seconds;
    return request;
  }

  // A session of its own whose connect time-out is `seconds` (null: none
  // opened, the test failed).
  std::shared_ptr<PgSession> open_with_connect_timeout(std::uint32_t seconds) {
    const ConnectRequest request = request_with_connect_timeout(seconds);
    Result<std::shared_ptr<PgSession>> opened = PgSession::open(request);
    EXPECT_TRUE(opened) << opened.error().message;
    return opened ? *opened : nullptr;
  }

  // Runs `call` on a thread of its own; one that outlives kHung fails the
  // test, and the server is let go so that it can end.
  template <class Call>
  auto bounded(Call call) -> decltype(call()) {
    auto running = std::async(std::launch::async, std::move(call));
    EXPECT_TRUE(ended_within(running, kHung, [&] { server_->thaw(); }))
        << "the call waited for the stopped server";
    return running.get();
  }

  // Starts a result far larger than the first page and the socket's
  // buffers.
  void start_large_result(std::uint32_t timeout_secs) {
    Result<StatementResult> first = session_->execute(
        "SELECT g, repeat('x', 200) FROM generate_series(1, 10000000) g", {}, 100, timeout_secs);
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(first->has_more);
  }

  std::unique_ptr<SpareServer> server_;
  std::shared_ptr<PgSession> session_;
};

TEST_F(StoppedServer, AStatementEndsAfterItsTimeOut) {
  server_->freeze();
  const Clock::time_point start = Clock::now();
  Result<StatementResult> hung = bounded([&] { return session_->execute("SELECT 1", {}, 10, 2); });
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().kind, ErrorKind::timeout);
  // What went unanswered is the time-out set ahead of the statement, so the
  // statement itself never left.
  expect_lost(hung.error(), kConnectionLostUnsentCode);
  EXPECT_LT(seconds_since(start), 7.0);
  expect_next_statement_lost(*session_);
}

// Only the session's own server process stops, the server answering every
// other connection: the time-out set ahead of the statement goes
// unanswered, so the statement never left, and the process seen idle from
// another connection is no sign that it ran.
TEST_F(StoppedServer, AStatementItsStoppedProcessNeverReadIsNotSaidToHaveRun) {
  ASSERT_TRUE(session_->execute("CREATE TABLE stopped_t (id int PRIMARY KEY, v text)", {}, 10, 0));
  ASSERT_TRUE(session_->execute("INSERT INTO stopped_t VALUES (1, 'before')", {}, 10, 0));
  Result<StatementResult> own = session_->execute("SELECT pg_backend_pid()", {}, 10, 0);
  ASSERT_TRUE(own) << own.error().message;
  const std::optional<std::string> pid = cell_display_text(own->page->rows.at(0).at(0));
  ASSERT_TRUE(pid);
  server_->freeze_process(static_cast<pid_t>(std::stol(*pid)));
  Result<StatementResult> hung =
      bounded([&] { return session_->execute("UPDATE stopped_t SET v = 'after' WHERE id = 1", {}, 10, 2); });
  ASSERT_FALSE(hung);
  expect_lost(hung.error(), kConnectionLostUnsentCode);
  EXPECT_EQ(hung.error().message.find("had completed"), std::string::npos) << hung.error().message;
  EXPECT_NE(hung.error().message.find("The statement had not been sent, so it did not run"), std::string::npos)
      << hung.error().message;
  server_->thaw();
  EXPECT_EQ(value_after_thaw("SELECT v FROM stopped_t WHERE id = 1"), "before");
}

// The same statement run again into the stopped process: its text is the
// backend's last one, but the state the server shows is older than the
// send, so the process never read it, and the words say it did not run.
TEST_F(StoppedServer, AStatementRunAgainIntoItsStoppedProcessIsNotSaidToHaveRun) {
  struct Case {
    const char* name;
    const char* sql;
    const char* fate;
  };
  const Case cases[] = {
      {"an UPDATE", "UPDATE stopped_again SET v = v + 1 WHERE id = 1",
       "The statement had not reached the server, so nothing of it was saved; its session is being ended there."},
      {"a SELECT", "SELECT v FROM stopped_again WHERE id = 1",
       "The statement had not reached the server, so it did not run; its session is being ended there, leaving no "
       "transaction open."},
  };
  ASSERT_TRUE(
      session_->execute("CREATE TABLE stopped_again (id int PRIMARY KEY, v int)", {}, 10, 0));
  ASSERT_TRUE(session_->execute("INSERT INTO stopped_again VALUES (1, 0)", {}, 10, 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<StatementResult> own = session_->execute("SELECT pg_backend_pid()", {}, 10, 2);
    ASSERT_TRUE(own) << own.error().message;
    ASSERT_TRUE(session_->execute(c.sql, {}, 10, 2));
    const std::optional<std::string> pid = cell_display_text(own->page->rows.at(0).at(0));
    ASSERT_TRUE(pid);
    server_->freeze_process(static_cast<pid_t>(std::stol(*pid)));
    const Clock::time_point start = Clock::now();
    Result<StatementResult> hung = bounded([&] { return session_->execute(c.sql, {}, 10, 2); });
    ASSERT_FALSE(hung);
    // The time-out and its grace, and the look apart.
    EXPECT_LT(seconds_since(start), 2.0 + 2.0 + 4.0);
    EXPECT_EQ(hung.error().message.find("had completed"), std::string::npos)
        << hung.error().message;
    EXPECT_EQ(
        hung.error().message,
        fmt::format(
            "The server did not answer within the statement timeout of 2 s; the connection was "
            "closed. {}",
            c.fate));
    server_->thaw();
    // Once the process runs again it ends without reading the statement.
    EXPECT_EQ(value_after_thaw("SELECT v FROM stopped_again WHERE id = 1"), "1");
    Result<std::shared_ptr<PgSession>> opened = PgSession::open(server_->request());
    ASSERT_TRUE(opened) << opened.error().message;
    session_ = *opened;
  }
}

// Only the session's own server process stops: the server takes the
// cancel, but the process reads neither it nor the end of its session. The
// cancel answers at once and the statement's wait ends a few hundred
// milliseconds later; the words claim no stop the server never made and no
// end of the session that has not happened yet: the session is being ended
// where it ends once its process runs again, and, for a write, nothing of
// it was saved, which the server shows once the process runs again. A grid
// save into its stopped edit process ends the same way.
TEST_F(StoppedServer, ACancelItsStoppedProcessNeverReadIsNotSaidToHaveStoppedIt) {
  struct Case {
    const char* name;
    const char* sql;  // {} is the table; none: a grid save
    const char* fate;
  };
  const Case cases[] = {
      {"a SELECT", "SELECT v FROM {} WHERE id = 1", ""},
      {"an UPDATE", "UPDATE {} SET v = 'after' WHERE id = 1",
       " The statement had not reached the server, so nothing of it was saved; its session is being ended there."},
      {"a grid save", nullptr, ""},
  };
  // The best of the runs from the cancel to the statement's end.
  double best = 60.0;
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    const std::string table = fmt::format("stopped_cancel_{}", k);
    Result<std::shared_ptr<PgSession>> opened = PgSession::open(server_->request());
    ASSERT_TRUE(opened) << opened.error().message;
    std::shared_ptr<PgSession> session = *opened;
    ASSERT_TRUE(session->execute(fmt::format("CREATE TABLE {} (id int PRIMARY KEY, v text)", table), {}, 10, 0));
    ASSERT_TRUE(session->execute(fmt::format("INSERT INTO {} VALUES (1, 'before'), (2, 'kept')", table), {}, 10, 0));
    const bool grid = c.sql == nullptr;
    // A first save leaves the edit connection the next one takes again.
    if (grid) {
      ASSERT_TRUE(session->apply_changes(
          "", planned_source({PlannedStatement{fmt::format("DELETE FROM {} WHERE false", table), {}, 0}})));
    }
    Result<StatementResult> own = session->execute(
        grid ? "SELECT pid FROM pg_stat_activity WHERE application_name = 'Corvalith (edit)' AND state = 'idle'"
             : "SELECT pg_backend_pid()",
        {}, 10, 0);
    ASSERT_TRUE(own && own->page && own->page->rows.size() == 1) << "no server process to stop";
    const std::optional<std::string> pid = cell_display_text(own->page->rows.at(0).at(0));
    ASSERT_TRUE(pid);
    server_->freeze_process(static_cast<pid_t>(std::stol(*pid)));
    std::future<std::optional<AppError>> call = std::async(std::launch::async, [&]() -> std::optional<AppError> {
      if (grid) {
        Result<void> saved = session->apply_changes(
            "", planned_source({PlannedStatement{fmt::format("UPDATE {} SET v = 'after' WHERE id = 1", table), {}, 1},
                                PlannedStatement{fmt::format("DELETE FROM {} WHERE id = 2", table), {}, 1}}));
        return saved ? std::nullopt : std::optional(saved.error());
      }
      Result<StatementResult> ran = session->execute(fmt::format(fmt::runtime(c.sql), table), {}, 10, 0);
      return ran ? std::nullopt : std::optional(ran.error());
    });
    // The statement is on its way to the stopped process.
    EXPECT_EQ(call.wait_for(300ms), std::future_status::timeout);
    const Clock::time_point start = Clock::now();
    EXPECT_TRUE(grid ? session->cancel_for(kNoJob) : session->cancel());
    EXPECT_LT(seconds_since(start), 0.2) << "cancel waited for the stopped process";
    ASSERT_TRUE(ended_within(call, kHung, [&] { server_->thaw(); })) << "the cancel ended nothing";
    best = std::min(best, seconds_since(start));
    const std::optional<AppError> cancelled = call.get();
    ASSERT_TRUE(cancelled) << "the statement ran past its stopped process";
    const std::string said = cancelled->message + " " + cancelled->detail.value_or("");
    EXPECT_EQ(said.find("stopped the statement when asked to"), std::string::npos) << said;
    EXPECT_EQ(said.find("was then ended"), std::string::npos) << said;
    if (grid) {
      EXPECT_EQ(cancelled->code, std::optional<std::string>(std::string(kConnectionLostCancelUnansweredCode)));
      EXPECT_NE(said.find("Its session is being ended on the server, which rolls the changes back: nothing of this "
                          "batch was saved."),
                std::string::npos)
          << said;
    } else {
      EXPECT_EQ(cancelled->kind, ErrorKind::cancelled) << said;
      EXPECT_EQ(cancelled->message, std::string(kBeingEndedAtCancelWords) + c.fate);
      EXPECT_NE(said.find("the session's server process ended neither the statement nor the session when told to "
                          "(it may be stopped), so the session is being ended on the server, where it ends once "
                          "that process runs again"),
                std::string::npos)
          << said;
    }
    server_->thaw();
    Result<OpenedConnection> watcher = open_pg_connection(server_->request(), "postgres", ConnectPurpose::edit);
    ASSERT_TRUE(watcher) << watcher.error().message;
    const std::string left = fmt::format("SELECT count(*) FROM pg_stat_activity WHERE pid = {}", *pid);
    std::string count = "?";
    for (const Clock::time_point until = Clock::now() + 5s; Clock::now() < until && count != "0";) {
      const pq::Result counted(PQexec(watcher->connection->raw(), left.c_str()));
      ASSERT_EQ(PQresultStatus(counted.get()), PGRES_TUPLES_OK);
      count = PQgetvalue(counted.get(), 0, 0);
      if (count != "0") std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(count, "0") << "the session's process outlived its end";
    const pq::Result value(PQexec(watcher->connection->raw(),
                                  fmt::format("SELECT string_agg(v, ',' ORDER BY id) FROM {}", table).c_str()));
    ASSERT_EQ(PQresultStatus(value.get()), PGRES_TUPLES_OK);
    EXPECT_STREQ(PQgetvalue(value.get(), 0, 0), "before,kept");
    // The session goes on: a grid save opens a new edit connection.
    if (grid) {
      EXPECT_TRUE(session->apply_changes(
          "", planned_source({PlannedStatement{fmt::format("UPDATE {} SET v = 'again' WHERE id = 1", table), {}, 1}})));
    }
  }
  // The server's taking of the cancel and as long again, then the look apart
  // that ends the session, counted from its answer: not the whole grace.
  EXPECT_LT(best, 1.0);
}

// The server stops while rows stream: the pages already sent arrive, then
// the wait for the next rows ends.
TEST_F(StoppedServer, RowsThatStopComingEndAfterTheTimeOut) {
  ASSERT_NO_FATAL_FAILURE(start_large_result(3));
  server_->freeze();
  const Clock::time_point start = Clock::now();
  Result<RowsPage> rows = bounded([&]() -> Result<RowsPage> {
    for (int page = 0; page < 1000; ++page) {
      Result<RowsPage> next = session_->fetch_more(100000);
      if (!next || !next->has_more) return next;
    }
    return std::unexpected(AppError::internal("the stopped server sent rows without end"));
  });
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().kind, ErrorKind::timeout) << rows.error().message;
  expect_lost(rows.error());
  EXPECT_LT(seconds_since(start), 9.0);
  expect_next_statement_lost(*session_);
}

// The next statement gives up the open result of the one before; with the
// server stopped, that ends too, and the session is lost.
TEST_F(StoppedServer, AnOpenResultIsGivenUpWithoutTheServer) {
  ASSERT_NO_FATAL_FAILURE(start_large_result(0));
  server_->freeze();
  const Clock::time_point start = Clock::now();
  Result<StatementResult> next = bounded([&] { return session_->execute("SELECT 1", {}, 10, 0); });
  ASSERT_FALSE(next);
  expect_lost(next.error(), kConnectionLostUnsentCode);
  EXPECT_LT(seconds_since(start), 8.0);
}

// cancel answers at once, and the statement it was meant for ends at once
// too: the stopped server does not take the request, so nothing will end
// the statement and the connection is given up.
TEST_F(StoppedServer, ACancelEndsTheStatementAtOnce) {
  auto call = std::async(std::launch::async,
                         [&] { return session_->execute("SELECT pg_sleep(60)", {}, 10, 0); });
  ASSERT_NO_FATAL_FAILURE(wait_until_running("SELECT pg_sleep(60)"));
  server_->freeze();
  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(bounded([&] { return session_->cancel(); }));
  EXPECT_LT(seconds_since(start), 0.2) << "cancel waited for the stopped server";
  ASSERT_TRUE(ended_within(call, kHung, [&] { server_->thaw(); })) << "the cancel ended nothing";
  Result<StatementResult> cancelled = call.get();
  ASSERT_FALSE(cancelled);
  expect_lost(cancelled.error(), kConnectionLostCancelUnansweredCode);
  EXPECT_LT(seconds_since(start), 0.8) << "the statement waited for a cancel the server never took";
  expect_next_statement_lost(*session_);
}

// An export streams on a connection of its own, through a cursor or row by
// row; cancel gives it up at once.
TEST_F(StoppedServer, ACancelEndsAnExportAtOnce) {
  struct Case {
    const char* sql;
    // How the statement shows on the server while it runs.
    const char* running;
  };
  const Case cases[] = {
      {"SELECT pg_sleep(60)", "FETCH FORWARD"},
      {"EXPLAIN ANALYZE SELECT pg_sleep(60)", "EXPLAIN ANALYZE"},
  };
  const RowSink sink = [](std::span<const ColumnMeta>, std::vector<CellRow>&) -> Result<void> {
    return {};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto call = std::async(std::launch::async,
                           [&] { return session_->stream_rows("", c.sql, {}, sink); });
    ASSERT_NO_FATAL_FAILURE(wait_until_running(c.running));
    server_->freeze();
    const Clock::time_point start = Clock::now();
    EXPECT_TRUE(bounded([&] { return session_->cancel(); }));
    ASSERT_TRUE(ended_within(call, kHung, [&] { server_->thaw(); })) << "the export never ended";
    EXPECT_FALSE(call.get());
    EXPECT_LT(seconds_since(start), 2.0);
    server_->thaw();
  }
}

// An export or a compare reads for the user: a server that stops while
// it streams is given up once silent for the statement time-out, not the
// program's minute, in words naming that time-out; with none it waits on.
TEST_F(StoppedServer, AStreamThatStopsEndsAfterTheStatementTimeOut) {
  struct Case {
    const char* what;
    const char* sql;
    // Rows arrive before the server stops.
    bool rows_first;
  };
  const Case cases[] = {
      {"mid-stream", "SELECT g, repeat('x', 200) FROM generate_series(1, 10000000) g", true},
      {"before the first row", "SELECT pg_sleep(60)", false},
  };
  constexpr std::uint32_t kTimeoutSecs = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::promise<void> first_rows;
    std::atomic<bool> seen{false};
    const RowSink sink = [&](std::span<const ColumnMeta>, std::vector<CellRow>&) -> Result<void> {
      if (!seen.exchange(true)) first_rows.set_value();
      return {};
    };
    auto call = std::async(std::launch::async, [&] {
      return session_->stream_rows_within("", c.sql, {}, sink, kTimeoutSecs);
    });
    if (c.rows_first) {
      ASSERT_EQ(first_rows.get_future().wait_for(kHung), std::future_status::ready) << "no rows came";
    } else {
      ASSERT_NO_FATAL_FAILURE(wait_until_running("FETCH FORWARD"));
    }
    server_->freeze();
    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(ended_within(call, kHung, [&] { server_->thaw(); })) << "the stream waited on";
    Result<void> ended = call.get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().kind, ErrorKind::timeout) << ended.error().message;
    EXPECT_THAT(ended.error().message, ::testing::HasSubstr("statement timeout of 2 s"));
    EXPECT_LT(seconds_since(start),
              kTimeoutSecs + std::chrono::duration<double>(kTimeoutGrace).count() + 1.5);
    server_->thaw();
  }
}

// A server that stops before an export's own connection is open: the
// cancel, sent again and again as the transfer's relay sends it, ends the
// open rather than the connect time-out.
TEST_F(StoppedServer, ACancelEndsAnExportWhoseConnectionIsOpening) {
  const RowSink sink = [](std::span<const ColumnMeta>, std::vector<CellRow>&) -> Result<void> {
    return {};
  };
  server_->freeze();
  auto call = std::async(std::launch::async,
                         [&] { return session_->stream_rows("", "SELECT 1", {}, sink); });
  std::this_thread::sleep_for(300ms);
  const Clock::time_point start = Clock::now();
  auto relay = std::async(std::launch::async, [&] {
    while (call.wait_for(100ms) != std::future_status::ready && seconds_since(start) < 20.0) {
      (void)session_->cancel();
    }
  });
  ASSERT_TRUE(ended_within(call, kHung, [&] { server_->thaw(); })) << "the export never ended";
  relay.wait();
  Result<void> ended = call.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind, ErrorKind::cancelled) << ended.error().message;
  EXPECT_LT(seconds_since(start), 2.0);
  server_->thaw();
}

// A grid page that opens a catalog connection to a server stopped meanwhile
// ends on a cancel, not at the connect time-out.
TEST_F(StoppedServer, ACancelEndsAGridPageWhoseConnectionIsOpening) {
  server_->freeze();
  auto call = std::async(std::launch::async, [&] {
    return session_->query_page_within("", "SELECT 1", {}, CellLimits{}, 30);
  });
  std::this_thread::sleep_for(300ms);
  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(bounded([&] { return session_->cancel_for(kNoJob); }));
  ASSERT_TRUE(ended_within(call, kHung, [&] { server_->thaw(); })) << "the page never ended";
  Result<ResultPage> ended = call.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind, ErrorKind::cancelled) << ended.error().message;
  EXPECT_LT(seconds_since(start), 1.0);
  server_->thaw();
}

// A cancel of a job's catalog read that the server takes only after the
// read ended (its postmaster, which takes cancel requests, is stopped
// meanwhile) does not stop the explorer's next read: that read answers.
TEST_F(StoppedServer, ACancelTheServerTakesLateLeavesTheNextCatalogReadAnswering) {
  Result<std::shared_ptr<CatalogConnection>> catalog = session_->catalog_client("");
  ASSERT_TRUE(catalog) << catalog.error().message;
  const JobId job = new_job_id();
  auto job_read = std::async(std::launch::async, [&] {
    const JobScope scope(job);
    return (*catalog)->query("SELECT pg_sleep(0.5)");
  });
  ASSERT_NO_FATAL_FAILURE(wait_until_running("SELECT pg_sleep(0.5)"));
  server_->freeze_postmaster();
  auto cancel = std::async(std::launch::async, [&] { return session_->cancel_for(job); });
  ASSERT_TRUE(ended_within(job_read, kHung, [&] { server_->thaw(); }));
  (void)job_read.get();
  // The explorer asks for its connection anew, as it does for each read:
  // one the cancel gave up (the request was not taken in time) is not
  // handed out again, and a new one opens once the postmaster runs.
  auto next = std::async(std::launch::async, [&]() -> Result<TextResult> {
    Result<std::shared_ptr<CatalogConnection>> explorer = session_->catalog_client("");
    if (!explorer) return std::unexpected(std::move(explorer.error()));
    return (*explorer)->query("SELECT 7 FROM pg_sleep(1.5)");
  });
  std::this_thread::sleep_for(400ms);
  // The request reaches the server now, while the next read runs.
  server_->thaw();
  ASSERT_TRUE(ended_within(next, kHung, [] {}));
  Result<TextResult> read = next.get();
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_EQ(read->rows.size(), 1u);
  EXPECT_EQ(read->rows[0][0], std::optional<std::string>("7"));
  EXPECT_TRUE(cancel.get());
}

// A job's catalog read (a look at a held table, a transfer's look at its
// table) whose server stopped mid-wait ends soon after the cancel: the
// request the stopped server cannot take is not waited out.
TEST_F(StoppedServer, ACancelEndsAJobsCatalogReadOnAStoppedServerAtOnce) {
  Result<std::shared_ptr<CatalogConnection>> catalog = session_->catalog_client("");
  ASSERT_TRUE(catalog) << catalog.error().message;
  const JobId job = new_job_id();
  auto job_read = std::async(std::launch::async, [&] {
    const JobScope scope(job);
    return (*catalog)->query("SELECT pg_sleep(30)");
  });
  ASSERT_NO_FATAL_FAILURE(wait_until_running("SELECT pg_sleep(30)"));
  server_->freeze();
  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(bounded([&] { return session_->cancel_for(job); }));
  EXPECT_LT(seconds_since(start), 0.2) << "cancel waited for the stopped server";
  ASSERT_TRUE(ended_within(job_read, kHung, [&] { server_->thaw(); })) << "the cancel ended nothing";
  EXPECT_LT(seconds_since(start), 0.8) << "the read waited for a cancel the server never took";
  EXPECT_FALSE(job_read.get()) << "a stopped server answered";
  server_->thaw();
}

// A catalog read with no statement time-out that waits on a table another
// session holds is given up at its limit in words that say so and name the
// table, not as a server that did not answer: asked apart, the server
// answers. Its wait on the server ends with it, before the lock goes.
TEST_F(StoppedServer, AReadWaitingOnAHeldTableIsNotToldAsASilentServer) {
  session_->TEST_set_catalog_wait_limit(2s);
  Result<OpenedConnection> holder = open_pg_connection(server_->request(), "postgres", ConnectPurpose::edit);
  ASSERT_TRUE(holder) << holder.error().message;
  ASSERT_TRUE(holder->connection->run_simple("DROP TABLE IF EXISTS held_look; CREATE TABLE held_look (id int)"));
  ASSERT_TRUE(holder->connection->run_simple("BEGIN; LOCK TABLE held_look IN ACCESS EXCLUSIVE MODE"));
  const ObjectRef table{ObjectKind::table, "postgres", "public", "held_look", std::nullopt};
  const Clock::time_point start = Clock::now();
  Result<TableStructure> described = bounded([&] { return session_->describe_object(table); });
  const double took = seconds_since(start);
  EXPECT_EQ(waits_left(*holder->connection, "held_look"), "0") << "the read still waits on the server";
  ASSERT_TRUE(holder->connection->run_simple("ROLLBACK; DROP TABLE held_look"));
  ASSERT_FALSE(described) << "the held table was read";
  EXPECT_EQ(described.error().kind, ErrorKind::timeout) << described.error().message;
  EXPECT_EQ(described.error().message,
            "The read waited 2 s for the table public.held_look, which another session holds, and was stopped; the "
            "connection to the server was closed.");
  EXPECT_EQ(described.error().action, "End that session or wait until it ends, then try again.");
  EXPECT_LT(took, 6.0);
}

// A session opened while another session holds a table of the catalogue
// that its first read needs: the server let the connection in, so that
// wait is told naming the table, not as a server that did not answer, and
// the session's backend does not wait on there once the open has ended.
TEST_F(StoppedServer, AnOpenWhoseFirstReadWaitsOnAHeldCatalogueTableNamesIt) {
  constexpr std::uint32_t kConnectSecs = 2;
  const std::unique_ptr<PgConnection> holder = holding("pg_catalog.pg_proc");
  ASSERT_TRUE(holder);
  const ConnectRequest request = request_with_connect_timeout(kConnectSecs);
  const Clock::time_point start = Clock::now();
  Result<std::shared_ptr<PgSession>> opened = bounded([&] { return PgSession::open(request); });
  const double took = seconds_since(start);
  EXPECT_EQ(waits_left(*holder, "pg_catalog.pg_proc"), "0") << "the open's read still waits on the server";
  ASSERT_TRUE(holder->run_simple("ROLLBACK"));
  ASSERT_FALSE(opened) << "the session opened past the held catalogue";
  EXPECT_EQ(opened.error().kind, ErrorKind::timeout) << opened.error().message;
  EXPECT_EQ(opened.error().message,
            fmt::format("The server at {}:{} let the connection in, but its first read waited {} s for the table "
                        "pg_catalog.pg_proc, which another session holds, and was stopped.",
                        request.config.host, request.config.port, kConnectSecs));
  EXPECT_EQ(opened.error().action, "End the session that holds it or wait until it ends, then try again.");
  EXPECT_LT(took, kConnectSecs + 4.0);
}

// A sign-in the server took but never finished: a new session's start-up
// waits to read pg_class, which another session holds, or the link stalls
// once the start-up message is on it. The open and test_connection end at
// the connect time-out saying what is known, that the server accepted the
// connection and did not finish the sign-in, and guess at no cause: no
// other new connection could sign in to tell which it is.
TEST_F(StoppedServer, AnOpenWhoseSignInTheServerNeverFinishesSaysOnlyThat) {
  constexpr std::uint32_t kConnectSecs = 2;
  struct Case {
    const char* name;
    bool held_pg_class;  // else the link stalls at the start-up message
  };
  const Case cases[] = {{"pg_class held", true}, {"the link stalled after the start-up message", false}};
  const std::shared_ptr<EngineFactory> factory = make_postgres_factory(EngineKind::postgres);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<PgConnection> holder = c.held_pg_class ? holding("pg_catalog.pg_class") : nullptr;
    if (c.held_pg_class) ASSERT_TRUE(holder);
    ConnectRequest request = request_with_connect_timeout(kConnectSecs);
    std::unique_ptr<testing::LatencyProxy> proxy;
    if (!c.held_pg_class) {
      proxy = std::make_unique<testing::LatencyProxy>(request.config.host, request.config.port, 0ms);
      request.config.host = "127.0.0.1";
      request.config.port = proxy->port();
    }
    const std::pair<const char*, std::function<Result<void>()>> calls[] = {
        {"open", [&]() -> Result<void> {
           CV_TRY(PgSession::open(request));
           return {};
         }},
        {"test_connection", [&]() -> Result<void> {
           CV_TRY(factory->test_connection(request));
           return {};
         }},
    };
    for (const auto& [name, call] : calls) {
      SCOPED_TRACE(name);
      // The start-up message names the user; the question whether to speak
      // TLS before it does not.
      if (proxy) proxy->stall_when_sent("user");
      const Clock::time_point start = Clock::now();
      Result<void> opened = bounded(call);
      const double took = seconds_since(start);
      ASSERT_FALSE(opened) << "the session opened past the stalled sign-in";
      EXPECT_EQ(opened.error().kind, ErrorKind::timeout) << opened.error().message;
      EXPECT_EQ(opened.error().message,
                fmt::format("Timed out connecting to {}:{}: the server accepted the connection but did not finish "
                            "the sign-in within the connect timeout of {} s.",
                            request.config.host, request.config.port, kConnectSecs));
      EXPECT_EQ(opened.error().action, "The server did not answer in time. Try again or raise the timeout.");
      EXPECT_LT(took, kConnectSecs + 4.0);
    }
    if (holder) ASSERT_TRUE(holder->run_simple("ROLLBACK"));
  }
}

// Two callers open the session's first catalog connection while the server
// is stopped; a cancel of one ends that one's wait at once, and the other,
// the explorer's, opens its connection once the server runs again.
TEST_F(StoppedServer, ACancelStopsOnlyItsOwnCallersConnectionBeingOpened) {
  struct Case {
    const char* name;
    // The work cancelled; true when it ended as cancelled.
    std::function<bool(PgSession&, JobId)> work;
    std::function<Result<void>(PgSession&, JobId)> cancel;
  };
  const Case cases[] = {
      {"a grid page and the grid's cancel",
       [](PgSession& s, JobId) {
         Result<ResultPage> page = s.query_page_within("", "SELECT 1", {}, CellLimits{}, 30);
         return !page && page.error().kind == ErrorKind::cancelled;
       },
       [](PgSession& s, JobId) { return s.cancel_for(kNoJob); }},
      {"a job's catalog read and the job's cancel",
       [](PgSession& s, JobId job) {
         const JobScope scope(job);
         Result<std::vector<ObjectNode>> nodes = s.list_children(std::nullopt);
         return !nodes && nodes.error().kind == ErrorKind::cancelled;
       },
       [](PgSession& s, JobId job) { return s.cancel_for(job); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::shared_ptr<PgSession>> opened = PgSession::open(server_->request());
    ASSERT_TRUE(opened) << opened.error().message;
    PgSession& session = **opened;
    const JobId job = new_job_id();
    server_->freeze();
    auto explorer = std::async(std::launch::async, [&] { return session.list_children(std::nullopt); });
    auto work = std::async(std::launch::async, [&] { return c.work(session, job); });
    std::this_thread::sleep_for(300ms);
    const Clock::time_point start = Clock::now();
    EXPECT_TRUE(c.cancel(session, job));
    ASSERT_TRUE(ended_within(work, kHung, [&] { server_->thaw(); })) << "the cancel ended nothing";
    EXPECT_LT(seconds_since(start), 1.0);
    EXPECT_TRUE(work.get()) << "the cancelled work did not end as cancelled";
    EXPECT_EQ(explorer.wait_for(200ms), std::future_status::timeout)
        << "the cancel ended the explorer's wait too";
    server_->thaw();
    ASSERT_TRUE(ended_within(explorer, kHung, [] {}));
    Result<std::vector<ObjectNode>> nodes = explorer.get();
    EXPECT_TRUE(nodes) << nodes.error().message;
  }
}

// A catalog connection keeps its own limit (60 s and the grace, shortened
// here).
TEST_F(StoppedServer, ACatalogReadEndsAfterItsLimit) {
  session_->TEST_set_catalog_wait_limit(2s);
  ASSERT_TRUE(session_->list_children(std::nullopt));
  server_->freeze();
  const Clock::time_point start = Clock::now();
  Result<std::vector<ObjectNode>> nodes =
      bounded([&] { return session_->list_children(std::nullopt); });
  ASSERT_FALSE(nodes);
  EXPECT_EQ(nodes.error().kind, ErrorKind::timeout) << nodes.error().message;
  EXPECT_LT(seconds_since(start), 6.0);
}

// The explorer's reads on a server that stops are held to the connect
// time-out and the grace, not to the catalog's own long limit: each one,
// on the connection already open or on a new one.
TEST_F(StoppedServer, CatalogReadsEndWithinTheConnectTimeOut) {
  const std::shared_ptr<PgSession> opened = open_with_connect_timeout(2);
  ASSERT_TRUE(opened);
  PgSession& session = *opened;
  ASSERT_TRUE(session.list_children(std::nullopt));
  struct Case {
    const char* name;
    std::function<bool(PgSession&)> call;
  };
  const Case cases[] = {
      {"list_children", [](PgSession& s) { return s.list_children(std::nullopt).has_value(); }},
      {"search_objects", [](PgSession& s) { return s.search_objects("pg_", 10).has_value(); }},
      {"schema_model",
       [](PgSession& s) { return s.schema_model(std::nullopt, std::string("public")).has_value(); }},
  };
  server_->freeze();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(bounded([&] { return c.call(session); })) << "a stopped server answered";
    // Connect time-out, grace, and the client library's own retries.
    EXPECT_LT(seconds_since(start), 12.0);
  }
}

// A grid page is a statement the user asked for: a slow one is held to the
// statement time-out, or to none when none is set, not to the explorer's
// short bound (the connect time-out and the grace, 4 s here).
TEST_F(StoppedServer, ASlowGridPageAnswersWithinTheStatementTimeOut) {
  const std::shared_ptr<PgSession> opened = open_with_connect_timeout(2);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(opened->list_children(std::nullopt));
  for (const std::uint32_t timeout_secs : {10U, 0U}) {
    SCOPED_TRACE(timeout_secs);
    Result<ResultPage> page = bounded([&] {
      return opened->query_page_within("", "SELECT 7 AS n FROM pg_sleep(5.5)", {}, CellLimits{}, timeout_secs);
    });
    ASSERT_TRUE(page) << page.error().message;
    ASSERT_EQ(page->rows.size(), 1U);
  }
}

// The server ends a grid page at the user's statement time-out too, none
// included, not at the catalog connection's minute; the explorer's reads on
// that connection keep their minute.
TEST_F(StoppedServer, AGridPageRunsUnderTheStatementTimeOutOnTheServer) {
  struct Case {
    std::uint32_t timeout_secs;
    const char* on_server;
  };
  const Case cases[] = {{0, "0"}, {90, "90s"}, {6, "6s"}, {60, "1min"}};
  Result<std::shared_ptr<CatalogConnection>> catalog = session_->catalog_client("");
  ASSERT_TRUE(catalog) << catalog.error().message;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout_secs);
    Result<ResultPage> page = session_->query_page_within(
        "", "SELECT current_setting('statement_timeout')", {}, CellLimits{}, c.timeout_secs);
    ASSERT_TRUE(page) << page.error().message;
    ASSERT_EQ(page->rows.size(), 1U);
    EXPECT_EQ(cell_display_text(page->rows[0][0]), std::optional<std::string>(c.on_server));
    Result<TextResult> explorer = (*catalog)->query("SELECT current_setting('statement_timeout')");
    ASSERT_TRUE(explorer) << explorer.error().message;
    ASSERT_EQ(explorer->rows.size(), 1U);
    EXPECT_EQ(explorer->rows[0][0], std::optional<std::string>("1min"));
  }
}

// A run of grid pages under one time-out sets it on the server once, and
// the explorer's next read sets the minute back once: no SET and SET back
// around every page.
TEST_F(StoppedServer, ARunOfGridPagesSetsItsTimeOutOnce) {
  Result<std::shared_ptr<CatalogConnection>> catalog = session_->catalog_client("");
  ASSERT_TRUE(catalog) << catalog.error().message;
  constexpr const char* kSetting = "SELECT current_setting('statement_timeout')";
  // None: an explorer read.
  const auto read = [&](std::optional<std::uint32_t> page_timeout) -> Result<std::string> {
    if (!page_timeout) {
      Result<TextResult> explorer = (*catalog)->query(kSetting);
      if (!explorer) return std::unexpected(std::move(explorer.error()));
      if (explorer->rows.size() != 1 || !explorer->rows[0][0]) return std::string("(no row)");
      return *explorer->rows[0][0];
    }
    Result<ResultPage> page = session_->query_page_within("", kSetting, {}, CellLimits{}, *page_timeout);
    if (!page) return std::unexpected(std::move(page.error()));
    if (page->rows.size() != 1) return std::string("(no row)");
    return cell_display_text(page->rows[0][0]).value_or("(null)");
  };
  // What a page and an explorer read cost without a SET.
  std::uint64_t before = (*catalog)->round_trips();
  ASSERT_TRUE(read(60));
  const std::uint64_t page_cost = (*catalog)->round_trips() - before;
  before = (*catalog)->round_trips();
  ASSERT_TRUE(read(std::nullopt));
  const std::uint64_t explorer_cost = (*catalog)->round_trips() - before;
  struct Step {
    const char* what;
    std::optional<std::uint32_t> page_timeout;
    std::uint64_t sets;
    const char* on_server;
  };
  const Step steps[] = {
      {"the first page of 6 s", 6, 1, "6s"},          {"the next page of 6 s", 6, 0, "6s"},
      {"a page of 6 s again", 6, 0, "6s"},            {"a page with none", 0, 1, "0"},
      {"the next page with none", 0, 0, "0"},         {"an explorer read", std::nullopt, 1, "1min"},
      {"the next explorer read", std::nullopt, 0, "1min"}, {"a page of 60 s", 60, 0, "1min"},
      {"a page of 9 s", 9, 1, "9s"},                  {"a page of 60 s after it", 60, 1, "1min"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    before = (*catalog)->round_trips();
    Result<std::string> setting = read(step.page_timeout);
    ASSERT_TRUE(setting) << setting.error().message;
    EXPECT_EQ(*setting, step.on_server);
    const std::uint64_t cost = step.page_timeout ? page_cost : explorer_cost;
    EXPECT_EQ((*catalog)->round_trips() - before, cost + step.sets);
  }
}

// A grid page on a stopped server waits out the statement time-out and
// the grace, and says so, not the explorer's short bound; the program's own
// look at the catalogue (a monitor's, a restore's check), which no
// time-out of the user's holds, keeps the explorer's bound: the connect
// time-out and the grace.
TEST_F(StoppedServer, AGridPageOnAStoppedServerEndsAfterItsOwnBound) {
  const std::shared_ptr<PgSession> opened = open_with_connect_timeout(1);
  ASSERT_TRUE(opened);
  PgSession& session = *opened;
  // The explorer's bound is 3 s here (1 s and the grace).
  session.TEST_set_catalog_wait_limit(5s);
  struct Case {
    // None: the program's own read.
    std::optional<std::uint32_t> timeout_secs;
    double at_least;
    double below;
    std::string message;
  };
  const Case cases[] = {
      {6, 6.0, 11.0, "The server did not answer within the statement timeout of 6 s; the connection was closed."},
      {std::nullopt, 2.5, 7.0,
       "The server did not answer within the connect timeout of 1 s; the connection to it was closed."},
  };
  const auto read = [&](const Case& c, const char* sql) {
    return c.timeout_secs ? session.query_page_within("", sql, {}, CellLimits{}, *c.timeout_secs)
                          : session.query_page("", sql, {}, CellLimits{});
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout_secs.value_or(0));
    server_->thaw();
    // The page's catalog connection is open before the server stops.
    ASSERT_TRUE(read(c, "SELECT 1"));
    server_->freeze();
    const Clock::time_point start = Clock::now();
    Result<ResultPage> page = bounded([&] { return read(c, "SELECT 2"); });
    const double waited = seconds_since(start);
    ASSERT_FALSE(page) << "a stopped server answered";
    EXPECT_EQ(page.error().kind, ErrorKind::timeout) << page.error().message;
    EXPECT_EQ(page.error().message, c.message);
    EXPECT_GE(waited, c.at_least);
    EXPECT_LT(waited, c.below);
  }
}

// The monitor's reads have no statement time-out: on a stopped server they
// end soon after the connect time-out, in words that name it.
TEST_F(StoppedServer, AMonitorReadNamesTheConnectTimeOutItWasBoundBy) {
  const std::shared_ptr<PgSession> opened = open_with_connect_timeout(1);
  ASSERT_TRUE(opened);
  ActivityMonitor* monitor = opened->monitor();
  ASSERT_NE(monitor, nullptr);
  ASSERT_TRUE(monitor->snapshot(5));
  server_->freeze();
  const Clock::time_point start = Clock::now();
  Result<MonitorSnapshot> snapshot = bounded([&] { return monitor->snapshot(5); });
  const double waited = seconds_since(start);
  server_->thaw();
  ASSERT_FALSE(snapshot) << "a stopped server answered";
  EXPECT_EQ(snapshot.error().kind, ErrorKind::timeout) << snapshot.error().message;
  EXPECT_EQ(snapshot.error().message,
            "The server did not answer within the connect timeout of 1 s; the connection to it was closed.");
  EXPECT_LT(waited, 7.0);
  EXPECT_TRUE(monitor->snapshot(5)) << "the monitor did not read again once the server answered";
}

// An export whose server stops mid-stream ends after the browsing bound of
// silence (here the connect time-out and the grace), with no cancel.
TEST_F(StoppedServer, AnExportWhoseServerStopsEndsAfterItsSilence) {
  const std::shared_ptr<PgSession> opened = open_with_connect_timeout(2);
  ASSERT_TRUE(opened);
  PgSession& session = *opened;
  // A browsing wait's limit, shortened from its minute.
  session.TEST_set_catalog_wait_limit(4s);
  std::atomic<bool> streaming{false};
  const RowSink sink = [&](std::span<const ColumnMeta>, std::vector<CellRow>&) -> Result<void> {
    streaming = true;
    std::this_thread::sleep_for(1ms);
    return {};
  };
  auto call = std::async(std::launch::async, [&] {
    return session.stream_rows("", "SELECT generate_series(1, 200000000) AS g", {}, sink);
  });
  const Clock::time_point waiting = Clock::now();
  while (!streaming && Clock::now() - waiting < kHung) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(streaming) << "the export sent no rows";
  server_->freeze();
  const Clock::time_point start = Clock::now();
  ASSERT_TRUE(ended_within(call, kHung, [&] {
    server_->thaw();
    (void)session.cancel();
  })) << "the export never ended";
  Result<void> exported = call.get();
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error().kind, ErrorKind::timeout) << exported.error().message;
  EXPECT_LT(seconds_since(start), 12.0);
}

// A batch of edits whose edit connection's server process stops: it ends
// after the statement time-out and its grace, in words that name the
// time-out the user set, and nothing of it is saved.
TEST_F(StoppedServer, AnEditBatchIntoItsStoppedProcessNamesTheTimeOutTheUserSet) {
  struct Case {
    std::uint32_t timeout_secs;
    std::vector<PlannedItem> statements;
  };
  const Case cases[] = {
      {2, {PlannedStatement{"UPDATE stopped_edit SET v = 2 WHERE id = 1", {}, 1}}},
      {5,
       {PlannedStatement{"UPDATE stopped_edit SET v = 2 WHERE id = 1", {}, 1},
        PlannedStatement{"DELETE FROM stopped_edit WHERE id = 2", {}, 1}}},
  };
  ASSERT_TRUE(
      session_->execute("CREATE TABLE stopped_edit (id int PRIMARY KEY, v int)", {}, 10, 0));
  ASSERT_TRUE(session_->execute("INSERT INTO stopped_edit VALUES (1, 1), (2, 2)", {}, 10, 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} statement(s) within {} s", c.statements.size(), c.timeout_secs));
    // A first batch leaves the edit connection the next one takes again.
    ASSERT_TRUE(session_->apply_changes(
        "", planned_source({PlannedStatement{"DELETE FROM stopped_edit WHERE false", {}, 0}})));
    Result<StatementResult> edit = session_->execute(
        "SELECT pid::text FROM pg_stat_activity WHERE application_name = 'Corvalith (edit)' AND state = 'idle'",
        {}, 10, 0);
    ASSERT_TRUE(edit && edit->page && edit->page->rows.size() == 1) << "no edit connection";
    const std::optional<std::string> pid = cell_display_text(edit->page->rows.at(0).at(0));
    ASSERT_TRUE(pid);
    server_->freeze_process(static_cast<pid_t>(std::stol(*pid)));
    const Clock::time_point start = Clock::now();
    Result<void> applied =
        bounded([&] { return session_->apply_changes_within("", planned_source(c.statements), c.timeout_secs); });
    EXPECT_LT(seconds_since(start), c.timeout_secs + 7.0);
    ASSERT_FALSE(applied);
    EXPECT_TRUE(applied.error().message.starts_with(
        fmt::format("The server did not answer within the statement timeout of {} s; the connection was closed.",
                    c.timeout_secs)))
        << applied.error().message;
    EXPECT_NE(applied.error().message.find("nothing of this batch was saved"), std::string::npos)
        << applied.error().message;
    server_->thaw();
    EXPECT_EQ(value_after_thaw("SELECT string_agg(v::text, ',' ORDER BY id) FROM stopped_edit"), "1,2");
  }
}

}  // namespace
}  // namespace cv::postgres
