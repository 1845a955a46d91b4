// The session against a server that misbehaves: one that stops answering
// (the spare server of the test services, stopped with SIGSTOP) must not
// hold a statement past its time-out nor a cancel for long, and bytes the
// session connection never asked for (injected by a proxy in front of the
// shared server) must lose the session rather than shift its answers.
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/engine/job_scope.hpp"
#include "core/engine/read_timeout.hpp"
#include "core/testing/service_test_env.hpp"
#include "core/testing/stopped_process.hpp"
#include "engines/mysql/mariadb_test_env.hpp"
#include "engines/mysql/session.hpp"

namespace cv::mysql {
namespace {

using Clock = std::chrono::steady_clock;

// A MariaDB server of the test's own, started by the spare script; it can
// be stopped and continued with signals, and goes with the object.
class SpareServer {
 public:
  static std::unique_ptr<SpareServer> start() {
    FILE* pipe = ::popen("bash \"$CV_MARIADB_SPARE\" start", "r");
    if (pipe == nullptr) return nullptr;
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    if (::pclose(pipe) != 0) return nullptr;
    std::unique_ptr<SpareServer> server(new SpareServer);
    std::istringstream words(out);
    words >> server->dir_ >> server->port_;
    std::ifstream pid_file(server->dir_ + "/mysqld.pid");
    pid_file >> server->pid_;
    if (server->dir_.empty() || server->port_ == 0 || server->pid_ <= 0) return nullptr;
    return server;
  }
  ~SpareServer() {
    resume();
    const std::string line = "bash \"$CV_MARIADB_SPARE\" stop '" + dir_ + "' >/dev/null";
    (void)std::system(line.c_str());
  }
  SpareServer(const SpareServer&) = delete;
  SpareServer& operator=(const SpareServer&) = delete;

  // Returns once every thread of the server has stopped: on a loaded
  // machine a thread may take a while to act on the signal.
  void pause() {
    ::kill(pid_, SIGSTOP);
    const pid_t stopped[] = {pid_};
    EXPECT_TRUE(cv::testing::wait_all_threads_stopped(stopped)) << "the spare server did not stop";
  }
  void resume() { ::kill(pid_, SIGCONT); }

  ConnectRequest request() const {
    ConnectRequest request;
    request.config.engine = EngineKind::mariadb;
    request.config.host = "127.0.0.1";
    request.config.port = port_;
    request.config.username = "cv_spare";
    request.config.database = "mysql";
    request.config.ssl_mode = SslMode::disable;
    request.config.connect_timeout_secs = 10;
    return request;
  }

 private:
  SpareServer() = default;
  std::string dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// Waits for `call` at most `limit`; a call still waiting then fails the
// test, and `release` (continuing the server) lets it return.
template <class T>
std::optional<T> within(std::future<T>& call, std::chrono::seconds limit,
                        const std::function<void()>& release) {
  if (call.wait_for(limit) == std::future_status::ready) return call.get();
  ADD_FAILURE() << "still waiting after " << limit.count() << " s";
  release();
  call.wait();
  return std::nullopt;
}

// The session's next statement fails at once as lost, and as never sent.
void expect_session_lost_at_once(MySqlSession& session) {
  const auto started = Clock::now();
  auto next = session.execute("SELECT 1", {}, 10, 2);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().code, kConnectionLostUnsentCode);
  EXPECT_EQ(next.error().action, "Reconnect to open a new connection.");
}

// Starts an export of the rows of the sequence table `rows` on `session`
// (held to the statement time-out `timeout_secs`) and waits until its first
// rows came: its outcome then, none (invalid) when no row came within 30 s.
// `on_rows` is called as each batch of rows is handed over.
std::future<Result<void>> export_once_rows_come(MySqlSession& session, const std::string& rows,
                                                std::uint32_t timeout_secs = 0,
                                                std::function<void()> on_rows = {}) {
  auto rows_came = std::make_shared<std::atomic<bool>>(false);
  const RowSink sink = [rows_came, on_rows](std::span<const ColumnMeta>, std::vector<CellRow>& batch) -> Result<void> {
    if (on_rows && !batch.empty()) on_rows();
    *rows_came = true;
    return {};
  };
  const std::string sql = "SELECT seq, REPEAT('x', 100) FROM " + rows;
  auto call = std::async(std::launch::async, [&session, sql, sink, timeout_secs] {
    return session.stream_rows_within("", sql, {}, sink, timeout_secs);
  });
  const auto waiting_since = Clock::now();
  while (!*rows_came && Clock::now() - waiting_since < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!*rows_came) {
    call.wait();
    return {};
  }
  return call;
}

class StoppedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::cv::mysql::testing::env_text("CV_MARIADB_SPARE").empty()) {
      CV_SKIP_OR_FAIL("CV_MARIADB_SPARE is not set (run through scripts/services.sh)");
    }
    server_ = SpareServer::start();
    ASSERT_TRUE(server_) << "the spare MariaDB server did not start";
    auto session = MySqlSession::open(server_->request());
    ASSERT_TRUE(session) << session.error().message;
    session_ = std::move(*session);
  }
  void TearDown() override {
    if (server_) server_->resume();
    if (session_) (void)session_->close();
    session_.reset();
    server_.reset();
  }

  void expect_lost_at_once() { expect_session_lost_at_once(*session_); }

  std::unique_ptr<SpareServer> server_;
  std::shared_ptr<MySqlSession> session_;
};

// The statement time-out is kept by the client: a server that stops
// answering gets the time-out and a few seconds, then the session is lost.
TEST_F(StoppedServer, AStatementEndsSoonAfterItsTimeout) {
  ASSERT_TRUE(session_->execute("SELECT 1", {}, 10, 2));
  server_->pause();
  const auto started = Clock::now();
  auto call = std::async(std::launch::async, [&] { return session_->execute("SELECT 2", {}, 10, 2); });
  auto outcome = within(call, std::chrono::seconds(30), [&] { server_->resume(); });
  ASSERT_TRUE(outcome);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().kind, ErrorKind::timeout);
  EXPECT_EQ(outcome->error().code, kConnectionLostCode);
  EXPECT_EQ(outcome->error().message,
            "The server did not answer within the statement timeout of 2 s; the connection was closed.");
  expect_lost_at_once();
}

// A look the user waits on (a row count, a table's structure or
// definition) given up at their time-out on a server that stopped answering
// says so once: its detail does not repeat the message.
TEST_F(StoppedServer, AReadGivenUpAtTheUsersTimeOutSaysSoOnce) {
  ObjectRef table;
  table.kind = ObjectKind::table;
  table.database = "mysql";
  table.name = "user";
  struct Case {
    const char* name;
    std::function<std::optional<AppError>()> read;
  };
  const auto failure = [](const auto& result) -> std::optional<AppError> {
    if (result) return std::nullopt;
    return result.error();
  };
  const Case cases[] = {
      {"a count in a command's time-out",
       [&] {
         const ReadTimeoutScope scope(2);
         return failure(session_->query_page("", "SELECT COUNT(*) FROM mysql.user", {}, CellLimits{}));
       }},
      {"a table's structure", [&] { return failure(session_->describe_object_within(table, 2)); }},
      {"a table's definition in a command's time-out",
       [&] {
         const ReadTimeoutScope scope(2);
         return failure(session_->object_definition(table));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->resume();
    ASSERT_FALSE(c.read()) << "the running server refused the read";
    server_->pause();
    auto call = std::async(std::launch::async, c.read);
    auto outcome = within(call, std::chrono::seconds(30), [&] { server_->resume(); });
    server_->resume();
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(outcome->has_value()) << "a stopped server answered";
    const AppError& error = **outcome;
    EXPECT_FALSE(error.message.empty());
    EXPECT_NE(error.detail.value_or(""), error.message) << "the sentence twice: " << error.message;
  }
}

// The time-out is the same bound whether the session still has to set it
// (its SET goes unanswered first) or set it for a statement before: once,
// with its grace and the stop of the statement, never twice.
TEST_F(StoppedServer, AStatementEndsOnceItsTimeOutIsOverWhicheverStatementWaits) {
  constexpr std::uint32_t kTimeout = 3;
  struct Case {
    const char* name;
    bool set_before;
  };
  const Case cases[] = {{"the time-out set by a statement before", true}, {"the time-out set first", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->resume();
    auto opened = MySqlSession::open(server_->request());
    ASSERT_TRUE(opened) << opened.error().message;
    std::shared_ptr<MySqlSession> session = std::move(*opened);
    if (c.set_before) ASSERT_TRUE(session->execute("SELECT 1", {}, 10, kTimeout));
    server_->pause();
    const auto started = Clock::now();
    auto call = std::async(std::launch::async, [&] { return session->execute("SELECT 2", {}, 10, kTimeout); });
    auto outcome = within(call, std::chrono::seconds(30), [&] { server_->resume(); });
    const auto waited = Clock::now() - started;
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().kind, ErrorKind::timeout) << outcome->error().message;
    EXPECT_LT(waited, std::chrono::seconds(kTimeout) + std::chrono::seconds(3))
        << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
    server_->resume();
    (void)session->close();
  }
}

// A page read of an open result waits no longer than its statement would.
TEST_F(StoppedServer, APageOfAnOpenResultEndsSoonAfterTheTimeout) {
  auto first = session_->execute("SELECT seq, REPEAT('x', 100) FROM seq_1_to_10000000", {}, 10, 2);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(first->has_more);
  server_->pause();
  // What the server wrote before it stopped still comes; then the wait.
  std::optional<AppError> failure;
  for (int page = 0; page < 1000 && !failure; ++page) {
    const auto started = Clock::now();
    auto call = std::async(std::launch::async, [&] { return session_->fetch_more(100000); });
    auto outcome = within(call, std::chrono::seconds(30), [&] { server_->resume(); });
    ASSERT_TRUE(outcome);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
    if (!*outcome) failure = outcome->error();
  }
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, ErrorKind::timeout);
  EXPECT_EQ(failure->code, kConnectionLostCode);
  expect_lost_at_once();
}

// A cancel the stopped server cannot hear answers at once and ends the wait
// at once too: the kill is given up after a short bound and the session
// connection broken off.
TEST_F(StoppedServer, CancelEndsTheWaitAndLosesTheSession) {
  ASSERT_TRUE(session_->execute("SELECT 1", {}, 10, 0));
  server_->pause();
  auto call = std::async(std::launch::async, [&] { return session_->execute("SELECT 2", {}, 10, 0); });
  const auto waiting_since = Clock::now();
  while (!session_->TEST_running() && Clock::now() - waiting_since < std::chrono::seconds(30)) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(session_->TEST_running()) << "the statement never started its wait";
  const auto started = Clock::now();
  auto cancelled = std::async(std::launch::async, [&] { return session_->cancel(); });
  // The cancel answers before the server is tried: the stop goes on after it.
  EXPECT_EQ(cancelled.wait_for(std::chrono::milliseconds(300)), std::future_status::ready)
      << "the cancel waited on the stopped server";
  auto outcome = within(call, std::chrono::seconds(30), [&] { server_->resume(); });
  ASSERT_TRUE(outcome);
  // The kill the server does not take is not waited for long.
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(800));
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().kind, ErrorKind::network);
  // The server did not act on the cancel: the statement may still complete.
  EXPECT_EQ(outcome->error().code, kConnectionLostCancelUnansweredCode);
  EXPECT_EQ(outcome->error().message,
            "The request to cancel the statement could not reach the server, so the connection to it was closed.");
  EXPECT_TRUE(outcome->error().stop_unreached);
  // The kill got no answer: the server may never have been asked.
  EXPECT_EQ(outcome->error().detail, "The server did not answer the request to stop the statement, so the connection "
                                     "was closed; it may still be running the statement.");
  auto cancel_outcome = within(cancelled, std::chrono::seconds(30), [&] { server_->resume(); });
  ASSERT_TRUE(cancel_outcome);
  EXPECT_TRUE(*cancel_outcome);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
  expect_lost_at_once();
}

// A batch of changes (an import's) waiting on the server when it stops
// ends at once on cancel: the kill the server cannot hear is not waited
// for, the connection is closed, and the words say so.
TEST_F(StoppedServer, CancelEndsABatchOfChangesAtOnce) {
  std::vector<PlannedStatement> planned = {PlannedStatement{"DO SLEEP(30)", {}, std::nullopt}};
  std::size_t next = 0;
  const PlannedSource source = [&]() -> std::optional<PlannedItem> {
    if (next == planned.size()) return std::nullopt;
    return planned[next++];
  };
  auto call = std::async(std::launch::async, [&] { return session_->apply_changes_within("", source, 20); });
  // The statement is sent and waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  server_->pause();
  ASSERT_EQ(call.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  const auto started = Clock::now();
  ASSERT_TRUE(session_->cancel());
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(300)) << "the cancel waited on the stopped server";
  auto outcome = within(call, std::chrono::seconds(40), [&] { server_->resume(); });
  const auto waited = Clock::now() - started;
  server_->resume();
  ASSERT_TRUE(outcome);
  EXPECT_LT(waited, std::chrono::milliseconds(1500)) << "the batch waited on past the cancel";
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().kind, ErrorKind::cancelled) << outcome->error().message;
  // The stopped server heard neither the stop nor the end of the session.
  EXPECT_EQ(outcome->error().message,
            "The changes were cancelled; the server did not answer the request to stop them, so the connection to it "
            "was closed. Nothing of this batch was saved; its transaction may stay open on the server, holding the "
            "rows it changed, until the server notices the connection is gone.");
  // The session saves the next batch once the server answers again.
  planned = {PlannedStatement{"DO 1", {}, std::nullopt}};
  next = 0;
  auto again = session_->apply_changes_within("", source, 20);
  EXPECT_TRUE(again) << again.error().message;
}

// An export whose server stops in the middle of the rows ends as soon as it
// is cancelled: its connection is broken off, the stopped server unasked.
TEST_F(StoppedServer, CancelEndsAStalledExportAtOnce) {
  auto call = export_once_rows_come(*session_, "seq_1_to_1000000");
  ASSERT_TRUE(call.valid()) << "the export never handed rows over";
  server_->pause();
  // What the server wrote before it stopped is read meanwhile; then the wait.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto started = Clock::now();
  ASSERT_TRUE(session_->cancel());
  auto outcome = within(call, std::chrono::seconds(5), [&] { server_->resume(); });
  ASSERT_TRUE(outcome);
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(1500));
  EXPECT_FALSE(*outcome);
}

// An export whose server stops in the middle of the rows, with no cancel,
// ends once the server has been silent for the pooled connections' limit
// (the connect time-out and the grace), not up to twice that, and its words
// tell the silence there was: the rows read after the stop and the server
// asked apart whether it still runs the statement add to the limit.
TEST_F(StoppedServer, AStalledExportEndsAfterItsSilenceLimit) {
  ConnectRequest request = server_->request();
  request.config.connect_timeout_secs = 1;
  auto opened = MySqlSession::open(request);
  ASSERT_TRUE(opened) << opened.error().message;
  std::shared_ptr<MySqlSession> session = std::move(*opened);
  auto last_rows = std::make_shared<std::atomic<Clock::rep>>(0);
  auto call = export_once_rows_come(*session, "seq_1_to_100000000", 0, [last_rows] {
    last_rows->store(Clock::now().time_since_epoch().count());
  });
  ASSERT_TRUE(call.valid()) << "the export never handed rows over";
  // Rows flow for a while first, as they do in a long export.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  server_->pause();
  const auto started = Clock::now();
  auto outcome = within(call, std::chrono::seconds(30), [&] {
    server_->resume();
    (void)session->cancel();
  });
  ASSERT_TRUE(outcome);
  const auto ended = Clock::now();
  const double waited = std::chrono::duration<double>(ended - started).count();
  // 1 s and the 3 s grace of silence; twice that before.
  EXPECT_LT(waited, 6.5);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().kind, ErrorKind::timeout) << outcome->error().message;
  const double silent =
      std::chrono::duration<double>(ended - Clock::time_point(Clock::duration(last_rows->load()))).count();
  int told = 0;
  ASSERT_EQ(std::sscanf(outcome->error().message.c_str(), "The server did not answer for %d s.", &told), 1)
      << outcome->error().message;
  EXPECT_GE(told, 4);
  EXPECT_GE(told, static_cast<int>(std::floor(silent))) << "silent for " << silent << " s";
  EXPECT_LE(told, static_cast<int>(std::ceil(silent))) << "silent for " << silent << " s";
  (void)session->close();
}

// An export or a compare with a statement time-out is held to it when the
// server stops mid-stream: given up once silent that long, shorter or
// longer than the pooled connections' limit (the connect time-out and the
// grace, 4 s here), in words naming it.
TEST_F(StoppedServer, AStalledStreamEndsAfterTheStatementTimeOut) {
  struct Case {
    std::uint32_t timeout_secs;
    double at_least;
    double below;
  };
  const Case cases[] = {{2, 1.5, 4.5}, {7, 6.5, 10.0}};
  ConnectRequest request = server_->request();
  request.config.connect_timeout_secs = 1;
  auto opened = MySqlSession::open(request);
  ASSERT_TRUE(opened) << opened.error().message;
  std::shared_ptr<MySqlSession> session = std::move(*opened);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout_secs);
    auto call = export_once_rows_come(*session, "seq_1_to_100000000", c.timeout_secs);
    ASSERT_TRUE(call.valid()) << "the export never handed rows over";
    std::this_thread::sleep_for(std::chrono::seconds(1));
    server_->pause();
    const auto started = Clock::now();
    auto outcome = within(call, std::chrono::seconds(30), [&] {
      server_->resume();
      (void)session->cancel();
    });
    const double waited = std::chrono::duration<double>(Clock::now() - started).count();
    server_->resume();
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome) << "a stopped server's stream ended well";
    EXPECT_EQ(outcome->error().kind, ErrorKind::timeout) << outcome->error().message;
    EXPECT_EQ(outcome->error().message,
              fmt::format("The server did not answer within the statement timeout of {} s; the "
                          "connection was closed.",
                          c.timeout_secs));
    EXPECT_GE(waited, c.at_least);
    EXPECT_LT(waited, c.below);
  }
  (void)session->close();
}

// A grid page with a statement time-out is held to it, silence included,
// not to the pooled connections' short limit (the connect time-out and the
// grace, 4 s here): a slow page answers, and a stopped server's page ends
// after the time-out it names.
TEST_F(StoppedServer, AGridPageWaitsAsLongAsItsStatementTimeOut) {
  ConnectRequest request = server_->request();
  request.config.connect_timeout_secs = 1;
  auto opened = MySqlSession::open(request);
  ASSERT_TRUE(opened) << opened.error().message;
  std::shared_ptr<MySqlSession> session = std::move(*opened);
  {
    auto call = std::async(std::launch::async, [&] {
      return session->query_page_within("", "SELECT 7 AS n FROM (SELECT SLEEP(5.5)) AS slept", {}, CellLimits{}, 10);
    });
    auto outcome = within(call, std::chrono::seconds(30), [&] { server_->resume(); });
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(*outcome) << (*outcome).error().message;
    EXPECT_EQ((*outcome)->rows.size(), 1U);
  }
  // The pool keeps this page's connection for the next one.
  ASSERT_TRUE(session->query_page_within("", "SELECT 1", {}, CellLimits{}, 6));
  server_->pause();
  const auto started = Clock::now();
  auto call = std::async(std::launch::async,
                         [&] { return session->query_page_within("", "SELECT 2", {}, CellLimits{}, 6); });
  auto outcome = within(call, std::chrono::seconds(30), [&] { server_->resume(); });
  const double waited = std::chrono::duration<double>(Clock::now() - started).count();
  server_->resume();
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome) << "a stopped server answered";
  EXPECT_EQ(outcome->error().kind, ErrorKind::timeout) << outcome->error().message;
  EXPECT_EQ(outcome->error().message,
            "The server did not answer within the statement timeout of 6 s; the connection was closed.");
  EXPECT_GE(waited, 6.0);
  EXPECT_LT(waited, 11.0);
  (void)session->close();
}

// A grid page follows the user's statement time-out exactly, on the server
// too: none for 0, not the catalog connection's minute; the program's own
// reads keep the minute. A page with none is not cut by the pooled
// connections' short silence limit (the connect time-out and the grace,
// 4 s here) either.
TEST_F(StoppedServer, AGridPageFollowsItsStatementTimeOutExactly) {
  ConnectRequest request = server_->request();
  request.config.connect_timeout_secs = 1;
  auto opened = MySqlSession::open(request);
  ASSERT_TRUE(opened) << opened.error().message;
  std::shared_ptr<MySqlSession> session = std::move(*opened);
  constexpr const char* kLimit = "SELECT @@max_statement_time";
  const auto limit_of = [](const Result<ResultPage>& page) -> std::string {
    if (!page) return "error: " + page.error().message;
    if (page->rows.size() != 1) return "(no row)";
    return cell_display_text(page->rows[0][0]).value_or("(null)");
  };
  struct Case {
    std::uint32_t timeout_secs;
    const char* on_server;
  };
  const Case cases[] = {{0, "0.000000"}, {90, "90.000000"}, {6, "6.000000"}, {60, "60.000000"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout_secs);
    EXPECT_EQ(limit_of(session->query_page_within("", kLimit, {}, CellLimits{}, c.timeout_secs)), c.on_server);
    EXPECT_EQ(limit_of(session->query_page("", kLimit, {}, CellLimits{})), "60.000000");
  }
  auto call = std::async(std::launch::async, [&] {
    return session->query_page_within("", "SELECT 7 AS n FROM (SELECT SLEEP(5.5)) AS slept", {}, CellLimits{}, 0);
  });
  auto outcome = within(call, std::chrono::seconds(30), [&] { server_->resume(); });
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(*outcome) << (*outcome).error().message;
  EXPECT_EQ((*outcome)->rows.size(), 1U);
  (void)session->close();
}

// A cancel also ends an export, a grid page or a batch of edits whose
// connection to the stopped server is still being opened: nothing of it is
// registered with the server yet.
TEST_F(StoppedServer, CancelEndsAnExportAPageOrABatchWhoseConnectionIsOpening) {
  const auto no_rows = [](std::span<const ColumnMeta>, std::vector<CellRow>&) -> Result<void> { return {}; };
  struct Case {
    const char* name;
    std::function<Result<void>()> call;
  };
  const Case cases[] = {
      {"an export", [&] { return session_->stream_rows("", "SELECT 1", {}, no_rows); }},
      {"a grid page",
       [&]() -> Result<void> {
         CV_TRY(session_->query_page_within("", "SELECT 1", {}, CellLimits{}, 30));
         return {};
       }},
      {"a batch of edits",
       [&] {
         return session_->apply_changes_within(
             "", planned_source({PlannedStatement{"DO 1", {}, std::nullopt}}), 30);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->pause();
    auto call = std::async(std::launch::async, c.call);
    // The work is waiting on its connection's greeting by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto started = Clock::now();
    ASSERT_TRUE(session_->cancel());
    auto outcome = within(call, std::chrono::seconds(30), [&] { server_->resume(); });
    server_->resume();
    ASSERT_TRUE(outcome);
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(1500));
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().kind, ErrorKind::cancelled) << outcome->error().message;
    // The session itself is untouched.
    auto next = session_->execute("SELECT 1", {}, 10, 2);
    EXPECT_TRUE(next) << next.error().message;
  }
}

// The catalogue, grid pages, exports and edits run on pooled connections
// with no statement time-out: a stopped server gets the connect time-out and
// a few seconds, whether the pool kept a connection or opens a new one
// (whose setup statements wait on the server too), then the call fails as
// timed out and its connection is dropped; the session itself goes on once
// the server does.
TEST_F(StoppedServer, PooledCallsEndSoonAfterTheConnectTimeout) {
  ConnectRequest request = server_->request();
  request.config.connect_timeout_secs = 3;
  const auto no_rows = [](std::span<const ColumnMeta>, std::vector<CellRow>&) -> Result<void> { return {}; };
  struct Case {
    const char* name;
    std::function<Result<void>(MySqlSession&)> call;
  };
  const Case cases[] = {
      {"object tree", [&](MySqlSession& session) -> Result<void> {
         CV_TRY(session.list_children(std::nullopt));
         return {};
       }},
      {"grid page", [&](MySqlSession& session) -> Result<void> {
         CV_TRY(session.query_page("", "SELECT 1", {}, CellLimits{}));
         return {};
       }},
      {"export", [&](MySqlSession& session) -> Result<void> {
         return session.stream_rows("", "SELECT 1", {}, no_rows);
       }},
      {"edit", [&](MySqlSession& session) -> Result<void> {
         return session.apply_changes("", planned_source({PlannedStatement{"DO 1", {}, std::nullopt}}));
       }},
  };
  for (const Case& c : cases) {
    for (const bool kept : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (kept ? " on a kept connection" : " on a new connection"));
      auto opened = MySqlSession::open(request);
      ASSERT_TRUE(opened) << opened.error().message;
      std::shared_ptr<MySqlSession> session = std::move(*opened);
      if (kept) {
        // The pool keeps the connection of this first call for the next one.
        Result<void> warm = c.call(*session);
        ASSERT_TRUE(warm) << warm.error().message;
      }
      server_->pause();
      const auto started = Clock::now();
      auto call = std::async(std::launch::async, [&] { return c.call(*session); });
      auto outcome = within(call, std::chrono::seconds(30), [&] { server_->resume(); });
      const auto took = Clock::now() - started;
      server_->resume();
      ASSERT_TRUE(outcome);
      EXPECT_LT(took, std::chrono::seconds(9));
      ASSERT_FALSE(*outcome);
      EXPECT_EQ(outcome->error().kind, ErrorKind::timeout) << outcome->error().message;
      const double waited = std::chrono::duration<double>(took).count();
      int told = 0;
      if (kept && (std::string_view(c.name) == "export" || std::string_view(c.name) == "edit")) {
        // The export and the edit (which may wait on a row lock as long as
        // the server does) ask the server apart whether it still runs the
        // statement before they give up: the words tell the silence there was.
        ASSERT_EQ(std::sscanf(outcome->error().message.c_str(), "The server did not answer for %d s.", &told), 1)
            << outcome->error().message;
        EXPECT_GE(told, 6);
        EXPECT_GE(told, static_cast<int>(std::floor(waited))) << "after " << waited << " s";
        EXPECT_LE(told, static_cast<int>(std::ceil(waited))) << "after " << waited << " s";
      } else {
        EXPECT_EQ(outcome->error().message,
                  kept ? "The server did not answer for 6 s." : "Timed out connecting to 127.0.0.1:" +
                                                                    std::to_string(request.config.port) + ".")
            << "after " << waited << " s";
      }
      Result<void> again = c.call(*session);
      EXPECT_TRUE(again) << again.error().message;
      (void)session->close();
    }
  }
}

// The monitor's reads have no statement time-out: a stopped server ends
// them soon after the connect time-out, in words that name it.
TEST_F(StoppedServer, AMonitorReadNamesTheConnectTimeOutItWasBoundBy) {
  ConnectRequest request = server_->request();
  request.config.connect_timeout_secs = 3;
  auto opened = MySqlSession::open(request);
  ASSERT_TRUE(opened) << opened.error().message;
  std::shared_ptr<MySqlSession> session = std::move(*opened);
  ASSERT_TRUE(session->snapshot(5));
  server_->pause();
  const auto started = Clock::now();
  auto call = std::async(std::launch::async, [&] { return session->snapshot(5); });
  auto outcome = within(call, std::chrono::seconds(30), [&] { server_->resume(); });
  const auto took = Clock::now() - started;
  server_->resume();
  ASSERT_TRUE(outcome);
  EXPECT_LT(took, std::chrono::seconds(8));
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().kind, ErrorKind::timeout) << outcome->error().message;
  EXPECT_EQ(outcome->error().message, "The server did not answer within the connect timeout of 3 s.");
  EXPECT_TRUE(session->snapshot(5)) << "the monitor did not read again once the server answered";
  (void)session->close();
}

// Calls that find every connection of the pool being opened wait for one,
// but each within its own connect time-out from when it began: queued
// behind the others' openings on a stopped server, none waits for theirs
// to time out first.
TEST_F(StoppedServer, QueuedConnectsEndAtTheirOwnConnectTimeout) {
  ConnectRequest request = server_->request();
  request.config.connect_timeout_secs = 3;
  request.config.options.pool_size = 2;
  auto opened = MySqlSession::open(request);
  ASSERT_TRUE(opened) << opened.error().message;
  std::shared_ptr<MySqlSession> session = std::move(*opened);
  server_->pause();
  const auto started = Clock::now();
  std::vector<std::future<std::pair<Result<std::vector<ObjectNode>>, Clock::duration>>> calls;
  for (int i = 0; i < 5; ++i) {
    calls.push_back(std::async(std::launch::async, [&session, started] {
      auto listed = session->list_children(std::nullopt);
      return std::make_pair(std::move(listed), Clock::now() - started);
    }));
  }
  for (auto& call : calls) {
    auto outcome = within(call, std::chrono::seconds(30), [&] { server_->resume(); });
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(outcome->first);
    EXPECT_EQ(outcome->first.error().message,
              "Timed out connecting to 127.0.0.1:" + std::to_string(request.config.port) + ".");
    EXPECT_LT(outcome->second, std::chrono::milliseconds(4500))
        << "ended after " << std::chrono::duration_cast<std::chrono::milliseconds>(outcome->second).count()
        << " ms";
  }
  server_->resume();
  (void)session->close();
}

// ---- bytes nobody asked for ------------------------------------------------------

// A TCP proxy in front of the shared server. Connection 0 (the session
// connection, the first one a session opens) can be given bytes of the
// proxy's own or have the server's next reply cut short.
class Proxy {
 public:
  Proxy(std::string host, std::uint16_t port) : host_(std::move(host)), port_(port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    listen_port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~Proxy() {
    drip_ms_ = 0;
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (auto& pair : pairs_) {
      ::shutdown(pair->client, SHUT_RDWR);
      ::shutdown(pair->server, SHUT_RDWR);
    }
    for (auto& pair : pairs_) {
      pair->up.join();
      pair->down.join();
      ::close(pair->client);
      ::close(pair->server);
    }
    ::close(listener_);
  }

  std::uint16_t port() const { return listen_port_; }

  // Writes `bytes` to the session connection's client and returns once
  // they have reached it.
  void inject(const std::string& bytes) {
    Pair& pair = first();
    {
      std::lock_guard lock(pair.write_mutex);
      ASSERT_EQ(::send(pair.client, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(bytes.size()));
    }
    int unsent = 1;
    while (unsent > 0) {
      ASSERT_EQ(::ioctl(pair.client, SIOCOUTQ, &unsent), 0);
      if (unsent > 0) std::this_thread::yield();
    }
  }
  // The server's next bytes on the session connection reach the client
  // only `kept` of them; the rest and all later ones are dropped, and with
  // `close` the client's side is shut.
  void cut_next_reply(std::size_t kept, bool close) {
    Pair& pair = first();
    pair.cut_kept = kept;
    pair.cut_close = close;
    pair.cut.store(true);
  }
  // From now on the server's bytes reach the client of every connection
  // one at a time, `gap` apart: a server that answers, slowly.
  void drip(std::chrono::milliseconds gap) { drip_ms_.store(static_cast<int>(gap.count())); }
  // The server's next bytes on the session connection reach the client
  // behind `bytes`, in one write, as if the server had said them first.
  void prefix_next_reply(std::string bytes) {
    Pair& pair = first();
    std::lock_guard lock(pair.write_mutex);
    pair.prefix = std::move(bytes);
  }
  // From now on the server's bytes reach the client `held` late on every
  // connection open now and `fresh` late on every one opened later: a live
  // server slow to answer, as on a loaded machine.
  void delay(std::chrono::milliseconds held, std::chrono::milliseconds fresh) {
    fresh_delay_ms_.store(static_cast<int>(fresh.count()));
    std::lock_guard lock(mutex_);
    for (auto& pair : pairs_) pair->delay_ms.store(static_cast<int>(held.count()));
  }

 private:
  struct Pair {
    int client = -1;
    int server = -1;
    std::thread up;
    std::thread down;
    std::mutex write_mutex;
    std::atomic<bool> cut{false};
    std::string prefix;  // guarded by write_mutex
    std::size_t cut_kept = 0;
    bool cut_close = false;
    bool dropping = false;
    const std::atomic<int>* drip_ms = nullptr;
    std::atomic<int> delay_ms{0};
  };

  Pair& first() {
    std::lock_guard lock(mutex_);
    return *pairs_.front();
  }

  void accept_loop() {
    while (!stopping_) {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      const int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port_);
      ::inet_pton(AF_INET, host_ == "localhost" ? "127.0.0.1" : host_.c_str(), &address.sin_addr);
      if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      auto pair = std::make_unique<Pair>();
      pair->client = client;
      pair->server = server;
      pair->drip_ms = &drip_ms_;
      pair->delay_ms.store(fresh_delay_ms_.load());
      // Listed before its bytes flow: a session signed in through it may
      // look for it at once.
      Pair* p = pair.get();
      std::lock_guard lock(mutex_);
      p->up = std::thread([p] { pump(p->client, p->server, nullptr); });
      p->down = std::thread([p] { pump(p->server, p->client, p); });
      pairs_.push_back(std::move(pair));
    }
  }

  // Copies `from` to `to`; the server-to-client direction heeds a cut.
  static void pump(int from, int to, Pair* downstream) {
    char buffer[65536];
    while (true) {
      const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      std::size_t length = static_cast<std::size_t>(n);
      if (downstream != nullptr) {
        if (downstream->dropping) continue;
        if (const int late = downstream->delay_ms.load(); late > 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(late));
        }
        if (downstream->cut.load()) {
          length = std::min(length, downstream->cut_kept);
          downstream->dropping = true;
        }
        std::lock_guard lock(downstream->write_mutex);
        if (!downstream->prefix.empty()) {
          downstream->prefix.append(buffer, length);
          const bool sent = ::send(to, downstream->prefix.data(), downstream->prefix.size(), MSG_NOSIGNAL) >= 0;
          downstream->prefix.clear();
          if (!sent) break;
          continue;
        }
        if (const int gap = downstream->drip_ms->load(); gap > 0) {
          bool sent = true;
          for (std::size_t i = 0; i < length && sent; ++i) {
            sent = ::send(to, buffer + i, 1, MSG_NOSIGNAL) >= 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(gap));
          }
          if (!sent) break;
          continue;
        }
        if (::send(to, buffer, length, MSG_NOSIGNAL) < 0) break;
        if (downstream->dropping && downstream->cut_close) ::shutdown(to, SHUT_RDWR);
        continue;
      }
      if (::send(to, buffer, length, MSG_NOSIGNAL) < 0) break;
    }
    ::shutdown(to, SHUT_WR);
  }

  std::string host_;
  std::uint16_t port_;
  int listener_ = -1;
  std::uint16_t listen_port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Pair>> pairs_;
  std::atomic<int> drip_ms_{0};
  std::atomic<int> fresh_delay_ms_{0};
};

class UnaskedBytes : public ::testing::Test {
 protected:
  void SetUp() override {
    CV_REQUIRE_MARIADB(env);
    env_ = *env;
  }
  void TearDown() override { close(); }

  // A new session through a new proxy, its first statement run.
  void open(std::uint32_t connect_timeout_secs = 10) {
    close();
    proxy_ = std::make_unique<Proxy>(env_.host, env_.port);
    ConnectRequest request = testing::mariadb_request(env_);
    request.config.host = "127.0.0.1";
    request.config.port = proxy_->port();
    request.config.connect_timeout_secs = connect_timeout_secs;
    auto session = MySqlSession::open(request);
    ASSERT_TRUE(session) << session.error().message;
    session_ = std::move(*session);
    auto first = session_->execute("SELECT 1", {}, 10, 5);
    ASSERT_TRUE(first) << first.error().message;
  }
  void close() {
    if (session_) (void)session_->close();
    session_.reset();
    proxy_.reset();
  }

  void expect_lost_at_once() { expect_session_lost_at_once(*session_); }

  testing::MariaDbEnv env_;
  std::unique_ptr<Proxy> proxy_;
  std::shared_ptr<MySqlSession> session_;
};

std::string packet(std::uint8_t sequence, const std::string& payload) {
  std::string out;
  out.push_back(static_cast<char>(payload.size() & 0xff));
  out.push_back(static_cast<char>((payload.size() >> 8) & 0xff));
  out.push_back(static_cast<char>((payload.size() >> 16) & 0xff));
  out.push_back(static_cast<char>(sequence));
  return out + payload;
}

// Read as the reply of the next statement, any of these would answer it
// with something the server never said, and shift every later answer by one.
TEST_F(UnaskedBytes, APacketOnTheIdleConnectionLosesTheSession) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::string ok("\x00\x00\x00\x02\x00\x00\x00", 7);
  const std::string error = std::string("\xff\x28\x04#42000", 9) + "You have an error";
  const Case cases[] = {
      {"an OK packet", packet(1, ok)},
      {"an error packet", packet(1, error)},
      {"a result's column count", packet(1, std::string("\x01", 1))},
      {"half a packet header", std::string("\x05\x00", 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(open());
    proxy_->inject(c.bytes);
    auto shifted = session_->execute("SELECT 2", {}, 10, 5);
    ASSERT_FALSE(shifted) << "answered with " << (shifted->page ? shifted->page->rows.size() : 0) << " rows";
    // Bytes seen before the statement went keep it unsent; seen after, it may have run.
    EXPECT_TRUE(is_connection_lost(shifted.error())) << shifted.error().code.value_or("none");
    EXPECT_EQ(shifted.error().kind, ErrorKind::network);
    expect_lost_at_once();
  }
}

// A packet before the reply, or the reply twice: read whole, the first
// answer would be taken as the statement's and the rest as the next one's.
TEST_F(UnaskedBytes, AReplyWithBytesBehindItLosesTheSession) {
  struct Case {
    const char* name;
    std::string before;
  };
  const std::string ok("\x00\x00\x00\x02\x00\x00\x00", 7);
  const Case cases[] = {
      {"an OK packet before a result", packet(1, ok)},
      {"an error packet before a result", packet(1, std::string("\xff\x28\x04#42000", 9) + "You have an error")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(open());
    proxy_->prefix_next_reply(c.before);
    auto shifted = session_->execute("SELECT 2", {}, 10, 5);
    ASSERT_FALSE(shifted && shifted->page) << "answered with " << shifted->page->rows.size() << " rows";
    if (shifted) {
      ADD_FAILURE() << "the packet before the result was taken as the statement's answer";
      continue;
    }
    EXPECT_EQ(shifted.error().code, kConnectionLostCode) << shifted.error().message;
    expect_lost_at_once();
  }
}

// A reply cut short: with the socket closed the session is lost at once;
// left open, the wait ends at the time-out and the session is lost.
TEST_F(UnaskedBytes, AReplyCutShortLosesTheSession) {
  struct Case {
    const char* name;
    bool close;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"then closed", true, ErrorKind::network},
      {"then silent", false, ErrorKind::timeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(open());
    // The header of the reply's first packet and one byte of it.
    proxy_->cut_next_reply(5, c.close);
    const auto started = Clock::now();
    auto call = std::async(std::launch::async, [&] { return session_->execute("SELECT 2", {}, 10, 1); });
    auto outcome = within(call, std::chrono::seconds(30), [&] { proxy_.reset(); });
    ASSERT_TRUE(outcome);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
    ASSERT_FALSE(*outcome);
    // The reply cut short is that of the time limit sent ahead of the
    // statement: closed, the statement is known not to have left; silent,
    // the time-out gave it up without knowing which.
    EXPECT_EQ(outcome->error().code, std::string(c.close ? kConnectionLostUnsentCode : kConnectionLostCode));
    EXPECT_EQ(outcome->error().kind, c.kind);
    expect_lost_at_once();
  }
}

// A grid page whose server answers its own time-out late (a loaded
// machine: the reply comes after the client's bound, and a new connection
// opens slowly too) is still told in the time-out's words: the server,
// asked apart, answers and the statement is stopped there.
TEST_F(UnaskedBytes, ALatePageAtItsTimeOutOnALiveServerIsToldAsTheTimeOut) {
  ASSERT_NO_FATAL_FAILURE(open());
  // A catalog connection opened before the delay, which the page reuses.
  auto warm = session_->query_page_within("", "SELECT 1", {}, CellLimits{}, 30);
  ASSERT_TRUE(warm) << warm.error().message;
  proxy_->delay(std::chrono::milliseconds(1200), std::chrono::milliseconds(250));
  const auto started = Clock::now();
  auto call = std::async(std::launch::async, [&] {
    return session_->query_page_within("", "SELECT SLEEP(20) AS s", {}, CellLimits{}, 2);
  });
  auto outcome = within(call, std::chrono::seconds(30), [&] { proxy_->delay({}, {}); });
  ASSERT_TRUE(outcome);
  const auto took = Clock::now() - started;
  ASSERT_FALSE(*outcome) << "the page answered";
  EXPECT_EQ(outcome->error().kind, ErrorKind::timeout);
  EXPECT_EQ(outcome->error().message, "The statement ran longer than 2 s and was stopped.");
  EXPECT_EQ(outcome->error().action, "Narrow the query or raise the statement timeout in Settings.");
  EXPECT_LT(took, std::chrono::milliseconds(6500));
}

// ---- a reply that trickles in ----------------------------------------------------

// The shared server behind the proxy, its replies dripped one byte each
// half second once drip() is called.
class TricklingServer : public UnaskedBytes {
 protected:
  // A page first, so that the pool keeps a catalog connection opened and
  // reset before the bytes start to drip.
  void open_and_drip() {
    ASSERT_NO_FATAL_FAILURE(open());
    auto warm = session_->query_page_within("", "SELECT 1", {}, CellLimits{}, 30);
    ASSERT_TRUE(warm) << warm.error().message;
    proxy_->drip(std::chrono::milliseconds(500));
  }
  static constexpr const char* kWide = "SELECT REPEAT('x', 4000) AS wide";
};

// A page whose reply trickles in ends at its time-out and a grace, in the
// program's words and with the time-out the user set, not as a server that
// said nothing.
TEST_F(TricklingServer, AGridPageEndsAfterItsTimeOut) {
  ASSERT_NO_FATAL_FAILURE(open_and_drip());
  const auto started = Clock::now();
  auto call = std::async(std::launch::async,
                         [&] { return session_->query_page_within("", kWide, {}, CellLimits{}, 2); });
  auto outcome = within(call, std::chrono::seconds(30), [&] { proxy_->drip(std::chrono::milliseconds(0)); });
  ASSERT_TRUE(outcome);
  const auto took = Clock::now() - started;
  ASSERT_FALSE(*outcome) << "a reply that took past the time-out ended as a success";
  EXPECT_EQ(outcome->error().kind, ErrorKind::timeout);
  EXPECT_EQ(outcome->error().message,
            "The server's reply did not end within the statement timeout of 2 s; the connection was closed.");
  EXPECT_GE(took, std::chrono::milliseconds(2500));
  EXPECT_LT(took, std::chrono::seconds(6));
}

// A statement whose reply trickles in ends soon after its time-out, and is
// told as a reply that did not end, not as a server that said nothing.
TEST_F(TricklingServer, AStatementEndsAfterItsTimeOut) {
  ASSERT_NO_FATAL_FAILURE(open_and_drip());
  const auto started = Clock::now();
  // The session's first statement ran with this time-out: nothing is set first.
  auto call = std::async(std::launch::async, [&] { return session_->execute(kWide, {}, 10, 5); });
  auto outcome = within(call, std::chrono::seconds(40), [&] { proxy_->drip(std::chrono::milliseconds(0)); });
  ASSERT_TRUE(outcome);
  const auto took = Clock::now() - started;
  ASSERT_FALSE(*outcome) << "a reply that took past the time-out ended as a success";
  EXPECT_EQ(outcome->error().kind, ErrorKind::timeout);
  EXPECT_EQ(outcome->error().message,
            "The server's reply did not end within the statement timeout of 5 s; the connection was closed.");
  EXPECT_LT(took, std::chrono::seconds(10));
}

// The explorer's, the structure view's and the activity monitor's reads
// trickling in end as a whole at the connect time-out and a few seconds,
// as a silent server's do, rather than when the last byte comes.
TEST_F(TricklingServer, MetadataReadsEndAtTheirBound) {
  ObjectRef table;
  table.database = "mysql";
  table.name = "user";
  struct Case {
    const char* name;
    std::function<Result<void>(MySqlSession&)> call;
  };
  const Case cases[] = {
      {"object tree", [](MySqlSession& s) -> Result<void> {
         CV_TRY(s.list_children(std::nullopt));
         return {};
       }},
      {"table structure", [&table](MySqlSession& s) -> Result<void> {
         CV_TRY(s.describe_object(table));
         return {};
       }},
      {"activity snapshot", [](MySqlSession& s) -> Result<void> {
         CV_TRY(s.snapshot(10));
         return {};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(open(2));
    // The call once whole, so that its connection is kept for the drip.
    Result<void> warm = c.call(*session_);
    ASSERT_TRUE(warm) << warm.error().message;
    proxy_->drip(std::chrono::milliseconds(500));
    const auto started = Clock::now();
    auto call = std::async(std::launch::async, [&] { return c.call(*session_); });
    auto outcome = within(call, std::chrono::seconds(40), [&] { proxy_->drip(std::chrono::milliseconds(0)); });
    ASSERT_TRUE(outcome);
    const auto took = Clock::now() - started;
    ASSERT_FALSE(*outcome) << "a reply that trickled past the bound ended as a success";
    EXPECT_EQ(outcome->error().kind, ErrorKind::timeout) << outcome->error().message;
    EXPECT_EQ(outcome->error().message, "The server's reply did not end within 6 s; the connection to it was closed.");
    EXPECT_GE(took, std::chrono::milliseconds(5500));
    EXPECT_LT(took, std::chrono::seconds(9));
  }
}

// A page whose reply trickles in ends at once on the session's cancel or
// the grid's, and a job's cancel leaves it be.
TEST_F(TricklingServer, ACancelEndsAGridPageAtOnce) {
  struct Case {
    const char* name;
    std::function<Result<void>(MySqlSession&)> cancel;
  };
  const Case cases[] = {
      {"the session's cancel", [](MySqlSession& s) { return s.cancel(); }},
      {"the grid's cancel", [](MySqlSession& s) { return s.cancel_for(kNoJob); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(open_and_drip());
    auto call = std::async(std::launch::async,
                           [&] { return session_->query_page_within("", kWide, {}, CellLimits{}, 30); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_EQ(call.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_TRUE(session_->cancel_for(new_job_id()));
    EXPECT_EQ(call.wait_for(std::chrono::milliseconds(600)), std::future_status::timeout)
        << "a job's cancel ended the page";
    const auto started = Clock::now();
    EXPECT_TRUE(c.cancel(*session_));
    auto outcome = within(call, std::chrono::seconds(30), [&] { proxy_->drip(std::chrono::milliseconds(0)); });
    ASSERT_TRUE(outcome);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(1)) << "the page waited on past the cancel";
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().kind, ErrorKind::cancelled) << outcome->error().message;
  }
}

}  // namespace
}  // namespace cv::mysql
