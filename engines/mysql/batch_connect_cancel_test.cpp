// A batch of edits whose connection is still being opened ends at once on
// its own cancel: the grid's Save and an account change (the editor's
// cancel), an import's batch and a compare's checked apply (their job's
// cancel). The link to the
// server takes the connect and then either brings no greeting back or
// stalls once the client signs in; the connect time-out is far off. An
// account change's connection, once open, hangs in its setting too.
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/cell.hpp"
#include "core/engine/job_scope.hpp"
#include "core/testing/latency_proxy.hpp"
#include "engines/mysql/mariadb_test_env.hpp"
#include "engines/mysql/session.hpp"

namespace cv::mysql {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far past the cancel's bound: a cancel that waits for the connect shows.
constexpr std::uint32_t kConnectTimeoutSecs = 15;
constexpr auto kCancelBound = 2s;

enum class Stall : std::uint8_t { no_greeting, at_sign_in };

struct LinkCase {
  const char* name;
  Stall stall;
};

constexpr LinkCase kLinks[] = {
    {"a server that takes the connect and never greets", Stall::no_greeting},
    {"a link that stalls as the client signs in", Stall::at_sign_in},
};

enum class Writes : std::uint8_t { batch, checked_batch, account_change };

struct PathCase {
  const char* name;
  // Runs under a job of its own, which its cancel names; else the editor's
  // and the grid's cancel (kNoJob) reaches it.
  bool job;
  // The compare's apply reads its rows again first, in the batch; an
  // account change runs its statements on the edit connection, no batch.
  Writes writes;
  const char* message;
};

constexpr const char* kNothingSaved = "The changes were cancelled; nothing was saved.";

constexpr PathCase kPaths[] = {
    {"a grid save", false, Writes::batch, kNothingSaved},
    {"an import's batch", true, Writes::batch, kNothingSaved},
    {"a compare's checked apply", true, Writes::checked_batch, kNothingSaved},
    {"an account change", false, Writes::account_change,
     "The account change was cancelled; nothing was changed."},
};

struct Ended {
  Result<void> outcome;
  Clock::duration after_cancel;
};

// A session's request that reaches the server through `proxy`.
ConnectRequest through(const testing::MariaDbEnv& env, const cv::testing::LatencyProxy& proxy,
                       std::uint32_t connect_timeout_secs) {
  ConnectRequest request = testing::mariadb_request(env);
  request.config.host = "127.0.0.1";
  request.config.port = proxy.port();
  request.config.connect_timeout_secs = connect_timeout_secs;
  return request;
}

// One batch on a new session through its own proxy, cancelled once its
// connection waits on the stalled link: none when it never got there.
std::optional<Ended> cancel_while_connecting(const testing::MariaDbEnv& env, const LinkCase& link,
                                             const PathCase& path) {
  cv::testing::LatencyProxy proxy(env.host, env.port, 0ms);
  ConnectRequest request = testing::mariadb_request(env);
  request.config.host = "127.0.0.1";
  request.config.port = proxy.port();
  request.config.connect_timeout_secs = kConnectTimeoutSecs;
  auto opened = MySqlSession::open(request);
  if (!opened) {
    ADD_FAILURE() << opened.error().message;
    return std::nullopt;
  }
  std::shared_ptr<MySqlSession> session = std::move(*opened);
  const std::size_t links_before = proxy.openings().size();
  if (link.stall == Stall::no_greeting) {
    proxy.stall();
  } else {
    // The handshake answer names the user: it is held, as is all after it.
    proxy.stall_all_when_sent(env.user);
  }
  const JobId job = path.job ? new_job_id() : kNoJob;
  bool checked = false;
  auto call = std::async(std::launch::async, [&]() -> Result<void> {
    const JobScope scope(job);
    const PlannedSource source = planned_source({PlannedStatement{"DO 1", {}, std::nullopt}});
    if (path.writes == Writes::account_change)
      return session->apply_statements("", std::vector<std::string>{"DO 1"}, 0);
    if (path.writes == Writes::batch) return session->apply_changes_within("", source, 30);
    const EngineSession::BatchCheck check =
        [&](const EngineSession::BatchRead& read) -> Result<void> {
      checked = true;
      auto rows = read("SELECT 1", {});
      if (!rows) return std::unexpected(std::move(rows.error()));
      return {};
    };
    return session->apply_changes_checked("", check, source, 30);
  });
  // The batch's connection is on the link, and waits there.
  const auto reached = [&] {
    const std::vector<std::string> links = proxy.openings();
    if (links.size() <= links_before) return false;
    return link.stall == Stall::no_greeting || links.back().find(env.user) != std::string::npos;
  };
  for (const auto until = Clock::now() + 10s; !reached() && Clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);
  if (!reached() || call.wait_for(0ms) == std::future_status::ready) {
    ADD_FAILURE() << "the batch did not wait on its connection";
    call.wait();
    (void)session->close();
    return std::nullopt;
  }
  const auto cancelled_at = Clock::now();
  EXPECT_TRUE(session->cancel_for(job));
  EXPECT_LT(Clock::now() - cancelled_at, 300ms) << "the cancel waited on the link";
  const bool ended =
      call.wait_for(std::chrono::seconds(kConnectTimeoutSecs + 10)) == std::future_status::ready;
  const Clock::duration after_cancel = Clock::now() - cancelled_at;
  if (!ended) {
    ADD_FAILURE() << "the batch never ended";
    return std::nullopt;
  }
  EXPECT_FALSE(checked) << "the check ran without a connection";
  (void)session->close();
  return Ended{call.get(), after_cancel};
}

TEST(BatchConnectCancel, ACancelEndsABatchWhoseConnectionIsOpeningAtOnce) {
  CV_REQUIRE_MARIADB(env);
  for (const LinkCase& link : kLinks) {
    for (const PathCase& path : kPaths) {
      SCOPED_TRACE(std::string(path.name) + " over " + link.name);
      // The best of a few runs: a loaded machine may hold one up.
      std::optional<Ended> best;
      for (int run = 0; run < 3 && (!best || best->after_cancel >= kCancelBound); ++run) {
        std::optional<Ended> ended = cancel_while_connecting(*env, link, path);
        if (!ended) return;
        if (!best || ended->after_cancel < best->after_cancel) best = std::move(ended);
      }
      EXPECT_LT(best->after_cancel, kCancelBound)
          << "ended "
          << std::chrono::duration_cast<std::chrono::milliseconds>(best->after_cancel).count()
          << " ms after the cancel";
      ASSERT_FALSE(best->outcome);
      EXPECT_EQ(best->outcome.error().kind, ErrorKind::cancelled) << best->outcome.error().message;
      EXPECT_EQ(best->outcome.error().message, path.message);
    }
  }
}

// Uncancelled, an account change whose connection opens over a link that
// never answers ends at the connect time-out and its grace, in its words.
TEST(BatchConnectCancel, AnAccountChangeWhoseConnectionNeverOpensEndsAtTheConnectTimeOut) {
  CV_REQUIRE_MARIADB(env);
  constexpr std::uint32_t kShortConnectSecs = 2;
  for (const LinkCase& link : kLinks) {
    SCOPED_TRACE(link.name);
    cv::testing::LatencyProxy proxy(env->host, env->port, 0ms);
    auto opened = MySqlSession::open(through(*env, proxy, kShortConnectSecs));
    ASSERT_TRUE(opened) << opened.error().message;
    std::shared_ptr<MySqlSession> session = std::move(*opened);
    if (link.stall == Stall::no_greeting) {
      proxy.stall();
    } else {
      proxy.stall_all_when_sent(env->user);
    }
    const Clock::time_point start = Clock::now();
    auto call = std::async(std::launch::async, [&] {
      return session->apply_statements("", std::vector<std::string>{"DO 1"}, 0);
    });
    ASSERT_EQ(call.wait_for(30s), std::future_status::ready) << "the change never ended";
    const Clock::duration took = Clock::now() - start;
    const Result<void> applied = call.get();
    EXPECT_LT(took, std::chrono::seconds(kShortConnectSecs) + 4s)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    ASSERT_FALSE(applied) << "a change whose connection never opened ended in success";
    EXPECT_EQ(applied.error().kind, ErrorKind::timeout) << applied.error().message;
    // Nothing of the change left the program, and the words say so.
    EXPECT_THAT(
        applied.error().message,
        ::testing::StartsWith(fmt::format("Timed out connecting to 127.0.0.1:{}", proxy.port())));
    EXPECT_THAT(applied.error().message, ::testing::EndsWith(". The account change was not made."));
    (void)session->close();
  }
}

// An account change readies its connection, once open, with a setting of
// its own: a server that takes that statement and answers it byte by byte,
// or not at all, ends the change at the connect time-out, or at once on
// its cancel, in words that say so, the account not changed.
TEST(BatchConnectCancel,
     AnAccountChangeWhoseConnectionHangsInItsSettingEndsOnItsCancelOrAtTheConnectTimeOut) {
  CV_REQUIRE_MARIADB(env);
  // The setting is the statement that names this mode.
  constexpr std::string_view kSetting = "NO_BACKSLASH_ESCAPES";
  constexpr std::uint32_t kShortConnectSecs = 2;
  struct Case {
    const char* name;
    bool cancel;
    bool trickle;  // else the link stalls
  };
  const Case cases[] = {{"its answer trickling in", false, true},
                        {"its answer trickling in, cancelled", true, true},
                        {"its link stalled, cancelled", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string account = fmt::format("cv_hang_{}_{}", ::getpid(), c.cancel ? 1 : 0);
    std::optional<Clock::duration> best;
    for (int run = 0; run < 3; ++run) {
      cv::testing::LatencyProxy proxy(env->host, env->port, 0ms);
      ConnectRequest request = testing::mariadb_request(*env);
      request.config.host = "127.0.0.1";
      request.config.port = proxy.port();
      request.config.connect_timeout_secs = c.cancel ? kConnectTimeoutSecs : kShortConnectSecs;
      auto opened = MySqlSession::open(request);
      ASSERT_TRUE(opened) << opened.error().message;
      std::shared_ptr<MySqlSession> session = std::move(*opened);
      // A byte a second never falls silent for the silence limit.
      if (c.trickle) {
        proxy.trickle_when_sent(std::string(kSetting), 1s, false);
      } else {
        proxy.stall_all_when_sent(std::string(kSetting));
      }
      const std::size_t links_before = proxy.openings().size();
      const Clock::time_point start = Clock::now();
      auto call = std::async(std::launch::async, [&] {
        return session->apply_statements(
            "", std::vector<std::string>{fmt::format("CREATE USER '{}'@'localhost'", account)}, 0);
      });
      Clock::time_point from = start;
      if (c.cancel) {
        // The change's connection is open, and its setting waits on the link.
        for (const auto until = Clock::now() + 10s;
             proxy.openings().size() <= links_before && Clock::now() < until;)
          std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(1500ms);
        ASSERT_EQ(call.wait_for(0ms), std::future_status::timeout) << "the change did not wait";
        from = Clock::now();
        EXPECT_TRUE(session->cancel());
        EXPECT_LT(Clock::now() - from, 300ms) << "the cancel waited on the link";
      }
      ASSERT_EQ(call.wait_for(std::chrono::seconds(kConnectTimeoutSecs + 30)),
                std::future_status::ready)
          << "the change never ended";
      const Clock::duration took = Clock::now() - from;
      const Result<void> applied = call.get();
      ASSERT_FALSE(applied) << "a change whose connection hung in its setting ended in success";
      if (c.cancel) {
        EXPECT_EQ(applied.error().kind, ErrorKind::cancelled) << applied.error().message;
        EXPECT_EQ(applied.error().message,
                  "The account change was cancelled; nothing was changed.");
      } else {
        EXPECT_EQ(applied.error().kind, ErrorKind::timeout) << applied.error().message;
        EXPECT_EQ(
            applied.error().message,
            fmt::format(
                "Timed out connecting to 127.0.0.1:{}: the server did not answer the connection's "
                "settings in time. The account change was not made.",
                proxy.port()));
      }
      (void)session->close();
      best = std::min(best.value_or(took), took);
      if (*best < (c.cancel ? kCancelBound : std::chrono::seconds(kShortConnectSecs) + 2s)) break;
    }
    EXPECT_LT(*best, c.cancel ? kCancelBound : std::chrono::seconds(kShortConnectSecs) + 2s)
        << std::chrono::duration_cast<std::chrono::milliseconds>(*best).count() << " ms";
    // The server has no such account: the change never ran.
    auto direct = MySqlSession::open(testing::mariadb_request(*env));
    ASSERT_TRUE(direct) << direct.error().message;
    auto found = (*direct)->execute(
        fmt::format("SELECT COUNT(*) FROM mysql.user WHERE user = '{}'", account), {}, 10, 10);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(cell_display_text(found->page->rows.at(0).at(0)), std::optional<std::string>("0"));
    (void)(*direct)->execute(fmt::format("DROP USER IF EXISTS '{}'@'localhost'", account), {}, 10,
                             10);
    (void)(*direct)->close();
  }
}

// How many accounts named `account` the server holds, read apart.
int accounts_named(const testing::MariaDbEnv& env, const std::string& account) {
  auto direct = MySqlSession::open(testing::mariadb_request(env));
  if (!direct) {
    ADD_FAILURE() << direct.error().message;
    return -1;
  }
  auto found = (*direct)->execute(
      fmt::format("SELECT COUNT(*) FROM mysql.user WHERE user = '{}'", account), {}, 10, 10);
  (void)(*direct)->execute(fmt::format("DROP USER IF EXISTS '{}'@'%'", account), {}, 10, 10);
  (void)(*direct)->close();
  if (!found) {
    ADD_FAILURE() << found.error().message;
    return -1;
  }
  return std::stoi(cell_display_text(found->page->rows.at(0).at(0)).value_or("-1"));
}

// An account change whose link stalls waits the statement time-out and
// its grace, and its words say what the server may have done: before the
// change's statement got there nothing was made; once it got there the
// account may exist, and making it again would fail on it.
TEST(BatchConnectCancel, AnAccountChangeWhoseLinkStallsSaysWhetherTheServerMayHaveMadeIt) {
  CV_REQUIRE_MARIADB(env);
  constexpr std::uint32_t kShortConnectSecs = 2;
  constexpr std::uint32_t kStatementSecs = 6;
  constexpr std::string_view kMayBeMade = " The account change may have been made on the server.";
  enum class At : std::uint8_t { setting, statement_held, reply };
  struct Case {
    const char* name;
    At at;
    int made;  // accounts the server then holds
  };
  const Case cases[] = {
      {"stalled as the connection's setting is sent", At::setting, 0},
      {"stalled as the change's statement is sent, which never arrives", At::statement_held, 0},
      {"stalled once the statement arrived, its answer lost", At::reply, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string account = fmt::format("cv_stall_{}_{}", ::getpid(), static_cast<int>(c.at));
    cv::testing::LatencyProxy proxy(env->host, env->port, 0ms);
    auto opened = MySqlSession::open(through(*env, proxy, kShortConnectSecs));
    ASSERT_TRUE(opened) << opened.error().message;
    std::shared_ptr<MySqlSession> session = std::move(*opened);
    if (c.at == At::setting) proxy.stall_all_when_sent("NO_BACKSLASH_ESCAPES");
    if (c.at == At::statement_held) proxy.stall_when_sent("CREATE USER");
    if (c.at == At::reply) proxy.trickle_when_sent("CREATE USER", 0ms, true);
    const Clock::time_point start = Clock::now();
    auto call = std::async(std::launch::async, [&] {
      return session->apply_statements(
          "",
          std::vector<std::string>{fmt::format("CREATE USER '{}'@'%' IDENTIFIED BY 'p1' WITH "
                                               "MAX_QUERIES_PER_HOUR 5 MAX_USER_CONNECTIONS 3",
                                               account)},
          kStatementSecs);
    });
    ASSERT_EQ(call.wait_for(60s), std::future_status::ready) << "the change never ended";
    const Clock::duration took = Clock::now() - start;
    const Result<void> applied = call.get();
    (void)session->close();
    EXPECT_EQ(accounts_named(*env, account), c.made);
    ASSERT_FALSE(applied) << "a change over a stalled link ended in success";
    const AppError& error = applied.error();
    EXPECT_EQ(error.kind, ErrorKind::timeout) << error.message;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    if (c.at == At::setting) {
      EXPECT_EQ(error.message,
                fmt::format("Timed out connecting to 127.0.0.1:{}: the server did not answer the "
                            "connection's settings in time. The account change was not made.",
                            proxy.port()));
      EXPECT_LT(took, std::chrono::seconds(kShortConnectSecs) + 4s) << ms << " ms";
      continue;
    }
    EXPECT_EQ(error.message,
              fmt::format("The server did not answer within the statement timeout of {} s; the "
                          "connection was closed.{}",
                          kStatementSecs, kMayBeMade));
    EXPECT_EQ(error.code, std::optional<std::string>(std::string(kConnectionLostCode)));
    EXPECT_NE(error.action.value_or("").find("Read the accounts again"), std::string::npos)
        << error.action.value_or("");
    // The statement time-out, far past the connect time-out, is waited
    // out, and not much more.
    EXPECT_GE(took, std::chrono::seconds(kStatementSecs)) << ms << " ms";
    EXPECT_LT(took, std::chrono::seconds(kStatementSecs) + 8s) << ms << " ms";
  }
}

}  // namespace
}  // namespace cv::mysql
