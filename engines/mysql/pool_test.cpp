// The connection pool with real connections: reuse after reset, waiting
// when exhausted, idle expiry, broken connections, disconnect.
#include "engines/mysql/internal/pool.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engines/mysql/connect.hpp"
#include "engines/mysql/mariadb_test_env.hpp"
#include "engines/mysql/session.hpp"

namespace cv::mysql {
namespace {

class MariaDbPool : public ::testing::Test {
 protected:
  void SetUp() override {
    CV_REQUIRE_MARIADB(env);
    env_ = *env;
  }

  std::shared_ptr<Pool> make_pool(std::size_t size, SslMode ssl = SslMode::disable) {
    const ClientOptions options = mysql_client_options(testing::mariadb_request(env_), ssl,
                                                       {"SET @setup = 'ran'"}, false);
    return Pool::make(
        [this, options](std::optional<Pool::Clock::time_point>,
                        bool&) -> Result<std::unique_ptr<Connection>> {
          ++opened_;
          auto c = Connection::open(options);
          if (!c) return std::unexpected(std::move(c.error().error));
          return std::move(*c);
        },
        size);
  }

  std::string first_text(Connection& c, const char* sql) {
    auto row = c.query_first(sql);
    EXPECT_TRUE(row && *row);
    return mysql_cell_text(**row, 0).value_or("NULL");
  }

  testing::MariaDbEnv env_;
  std::atomic<int> opened_{0};
};

TEST_F(MariaDbPool, ReusesAConnectionAfterResettingIt) {
  auto pool = make_pool(2);
  std::uint32_t id = 0;
  {
    auto c = pool->acquire();
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(first_text(**c, "SELECT @setup"), "ran");
    ASSERT_TRUE((*c)->execute("SET @left = 'behind'"));
    ASSERT_TRUE((*c)->execute("SET SESSION sql_mode = 'ANSI'"));
    id = (*c)->connection_id();
  }
  EXPECT_EQ(pool->idle_count(), 1u);
  auto again = pool->acquire();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->connection_id(), id);
  EXPECT_EQ(first_text(**again, "SELECT @left"), "NULL");
  EXPECT_EQ(first_text(**again, "SELECT @setup"), "ran");
  EXPECT_EQ(first_text(**again, "SELECT @@SESSION.sql_mode = @@GLOBAL.sql_mode"), "1");
  EXPECT_EQ(opened_, 1);
}

// A question that must reach the server takes an idle connection only if
// its socket heard from the server within the trusted quiet; an older one
// may sit on a link gone dead, and is closed and named instead.
TEST_F(MariaDbPool, AnAskThatMustBeHeardTakesNoConnectionQuietForLong) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::chrono::milliseconds idle;
    bool reused;
  };
  for (const Case& c : {Case{"just given back", 0ms, true}, Case{"quiet past the bound", 700ms, false}}) {
    SCOPED_TRACE(c.name);
    auto pool = make_pool(2);
    opened_ = 0;
    std::uint32_t id = 0;
    {
      auto first = pool->acquire();
      ASSERT_TRUE(first) << first.error().message;
      id = (*first)->connection_id();
    }
    std::this_thread::sleep_for(c.idle);
    std::vector<std::uint32_t> dropped;
    auto live = pool->acquire_live(Pool::Clock::now() + 5s, AppError::timeout("late"), 400ms, &dropped);
    ASSERT_TRUE(live) << live.error().message;
    EXPECT_EQ((*live)->connection_id() == id, c.reused);
    EXPECT_EQ(opened_, c.reused ? 1 : 2);
    EXPECT_EQ(dropped, c.reused ? std::vector<std::uint32_t>{} : std::vector<std::uint32_t>{id});
    EXPECT_EQ(pool->idle_count(), 0u);
    EXPECT_EQ(first_text(**live, "SELECT 1"), "1");
  }
}

TEST_F(MariaDbPool, WaitsForAConnectionWhenAllAreInUse) {
  auto pool = make_pool(1);
  auto held = pool->acquire();
  ASSERT_TRUE(held);
  std::promise<void> started;
  auto waiting = std::async(std::launch::async, [&] {
    started.set_value();
    return pool->acquire();
  });
  started.get_future().wait();
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  const std::uint32_t id = (*held)->connection_id();
  { auto released = std::move(*held); }
  auto second = waiting.get();
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ((*second)->connection_id(), id);
  EXPECT_EQ(opened_, 1);
}

TEST_F(MariaDbPool, ClosesConnectionsIdleForAMinute) {
  auto pool = make_pool(2);
  auto now = Pool::Clock::now();
  pool->TEST_set_clock([&] { return now; });
  { auto c = pool->acquire(); }
  EXPECT_EQ(pool->idle_count(), 1u);
  now += std::chrono::seconds(59);
  { auto c = pool->acquire(); }
  EXPECT_EQ(pool->idle_count(), 1u);
  EXPECT_EQ(opened_, 1);
  now += std::chrono::seconds(61);
  auto c = pool->acquire();
  ASSERT_TRUE(c);
  EXPECT_EQ(opened_, 2);
  EXPECT_EQ(pool->idle_count(), 0u);
}

TEST_F(MariaDbPool, DropsBrokenConnectionsAndRefusesAfterDisconnect) {
  auto pool = make_pool(2);
  {
    auto c = pool->acquire();
    ASSERT_TRUE(c);
    auto stream = (*c)->run("SELECT seq FROM mysql.seq_1_to_100000");
    ASSERT_TRUE(stream);
    ASSERT_TRUE(*(*stream)->next());
    // Left before its end: the connection is shut and not reused.
  }
  EXPECT_EQ(pool->idle_count(), 0u);
  { auto c = pool->acquire(); }
  EXPECT_EQ(opened_, 2);
  pool->disconnect();
  EXPECT_EQ(pool->idle_count(), 0u);
  auto refused = pool->acquire();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Pool was disconnected");
}

// A server restart ends every idle connection; the next catalog call must
// not be the one that finds out. A live idle connection, TLS included, is
// still reused.
TEST_F(MariaDbPool, ReplacesAnIdleConnectionTheServerEnded) {
  for (SslMode ssl : {SslMode::disable, SslMode::require}) {
    SCOPED_TRACE(ssl == SslMode::disable ? "plain" : "TLS");
    opened_ = 0;
    auto pool = make_pool(2, ssl);
    std::uint32_t id = 0;
    {
      auto c = pool->acquire();
      ASSERT_TRUE(c) << c.error().message;
      id = (*c)->connection_id();
    }
    {
      auto c = pool->acquire();
      ASSERT_TRUE(c);
      EXPECT_EQ((*c)->connection_id(), id);
    }
    EXPECT_EQ(opened_, 1);
    auto admin = testing::open_in(env_, "");
    ASSERT_TRUE(admin) << admin.error().message;
    auto killed = (*admin)->execute(fmt::format("KILL {}", id), {}, 10, 0);
    ASSERT_TRUE(killed) << killed.error().message;
    (void)(*admin)->close();
    // The server closes the socket a moment after the KILL.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      auto probe = testing::open_in(env_, "");
      ASSERT_TRUE(probe);
      auto listed = (*probe)->execute(
          fmt::format("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = {}", id), {},
          10, 0);
      (void)(*probe)->close();
      ASSERT_TRUE(listed);
      if (cell_display_text(listed->page->rows.at(0).at(0)) == "0") break;
    }
    auto replaced = pool->acquire();
    ASSERT_TRUE(replaced) << replaced.error().message;
    EXPECT_NE((*replaced)->connection_id(), id);
    EXPECT_EQ(first_text(**replaced, "SELECT @setup"), "ran");
    EXPECT_EQ(opened_, 2);
  }
}

TEST_F(MariaDbPool, DiscardedConnectionsFreeTheirPlace) {
  auto pool = make_pool(1);
  auto c = pool->acquire();
  ASSERT_TRUE(c);
  c->discard();
  auto next = pool->acquire();
  ASSERT_TRUE(next);
  EXPECT_EQ(opened_, 2);
}

// The pool lists the server's ids of its connections, idle or taken, and
// of those a wait limit gave up (over a link gone dead the server keeps
// them); one closed otherwise is gone from the server, and not listed.
TEST_F(MariaDbPool, ListsItsConnectionsAndThoseAWaitLimitGaveUp) {
  using namespace std::chrono_literals;
  enum class End : std::uint8_t { whole, unfinished_read, silent };
  struct Case {
    const char* name;
    End end;
    bool discarded;
    bool listed;
  };
  const Case cases[] = {
      {"given back", End::whole, false, true},
      {"discarded", End::whole, true, false},
      {"its read left unfinished, given back", End::unfinished_read, false, false},
      {"given up by the silence limit, given back", End::silent, false, true},
      {"given up by the silence limit, discarded", End::silent, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = make_pool(2);
    {
      auto first = pool->acquire();
      ASSERT_TRUE(first) << first.error().message;
    }
    // The idle one, taken again, and a new one.
    auto taken = pool->acquire();
    ASSERT_TRUE(taken) << taken.error().message;
    auto other = pool->acquire();
    ASSERT_TRUE(other) << other.error().message;
    const std::uint32_t kept = (*taken)->connection_id();
    const std::uint32_t id = (*other)->connection_id();
    const auto sorted = [](std::vector<std::uint32_t> ids) {
      std::sort(ids.begin(), ids.end());
      return ids;
    };
    const std::vector<std::uint32_t> both = sorted({kept, id});
    EXPECT_EQ(sorted(pool->connection_ids()), both);
    if (c.end == End::unfinished_read) {
      auto stream = (*other)->run("SELECT seq FROM mysql.seq_1_to_100000");
      ASSERT_TRUE(stream) << stream.error().message;
      ASSERT_TRUE(*(*stream)->next());
    } else if (c.end == End::silent) {
      // A statement that keeps the server silent past the limit.
      other->limit_waits(300ms, AppError::timeout("silent"));
      EXPECT_FALSE((*other)->execute("SELECT SLEEP(3)"));
    }
    EXPECT_EQ((*other)->broken(), c.end != End::whole);
    if (c.discarded) {
      other->discard();
    } else {
      auto back = std::move(*other);
    }
    EXPECT_EQ(sorted(pool->connection_ids()), c.listed ? both : std::vector<std::uint32_t>{kept});
  }
}

// A connection the pool began to open counts as unconfirmed while it
// opens, and after it failed where the server may have signed it in all
// the same (a link that went silent or was cut, a stop); a refusal or a
// connection opened counts no more.
TEST(PoolOpenings, CountThoseThatNeverToldTheirId) {
  struct Case {
    const char* name;
    std::optional<ErrorKind> failure;  // none: the opening is held, then fails as a time-out
    std::size_t after;
  };
  const Case cases[] = {{"still opening, then given up", std::nullopt, 1},
                        {"timed out", ErrorKind::timeout, 1},
                        {"link cut", ErrorKind::network, 1},
                        {"stopped", ErrorKind::cancelled, 1},
                        {"refused the sign-in", ErrorKind::auth, 0},
                        {"refused over TLS", ErrorKind::tls, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto pool = Pool::make(
        [&, released](std::optional<Pool::Clock::time_point>,
                      bool&) -> Result<std::unique_ptr<Connection>> {
          if (!c.failure) {
            entered.set_value();
            released.wait();
            return std::unexpected(AppError::timeout("held"));
          }
          return std::unexpected(AppError::make(*c.failure, "failed"));
        },
        2);
    EXPECT_EQ(pool->unconfirmed(), 0u);
    std::future<bool> opening = std::async(std::launch::async, [&] { return bool(pool->acquire()); });
    if (!c.failure) {
      entered.get_future().wait();
      EXPECT_EQ(pool->unconfirmed(), 1u);
      release.set_value();
    }
    EXPECT_FALSE(opening.get());
    EXPECT_EQ(pool->unconfirmed(), c.after);
  }
}

// SingleStore's paths, run against MariaDB under the test hook.
class SingleStorePaths : public MariaDbPool {};

TEST_F(SingleStorePaths, TheClientTimerStopsALongStatement) {
  auto session = MySqlSession::open(testing::mariadb_request(env_));
  ASSERT_TRUE(session);
  (*session)->TEST_set_flavour(MySqlFlavour::singlestore);
  const auto started = std::chrono::steady_clock::now();
  auto slow = (*session)->execute("SELECT SLEEP(10)", {}, 10, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, ErrorKind::timeout);
  EXPECT_EQ(slow.error().message, "The statement ran longer than 1 s and was stopped.");
  EXPECT_EQ(slow.error().action, "Narrow the query or raise the statement timeout in Settings.");
  auto quick = (*session)->execute("SELECT 1", {}, 10, 5);
  ASSERT_TRUE(quick) << quick.error().message;
}

// The client's timer ran out and the server did not answer its stop in
// time: nobody asked for a stop, so the time-out is told as the time-out.
TEST_F(SingleStorePaths, AStopTheServerDoesNotAnswerStillReadsAsTheTimeout) {
  auto session = MySqlSession::open(testing::mariadb_request(env_));
  ASSERT_TRUE(session);
  (*session)->TEST_set_flavour(MySqlFlavour::singlestore);
  (*session)->TEST_delay_statement_kills(std::chrono::seconds(3));
  auto slow = (*session)->execute("SELECT SLEEP(1.8)", {}, 10, 1);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, ErrorKind::timeout);
  EXPECT_EQ(slow.error().message, "The statement ran longer than 1 s and was stopped.");
  EXPECT_EQ(slow.error().action, "Narrow the query or raise the statement timeout in Settings.");
  // The late kill finds nothing of the next statement.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  (*session)->TEST_delay_statement_kills(std::chrono::milliseconds(0));
  auto quick = (*session)->execute("SELECT 1", {}, 10, 5);
  ASSERT_TRUE(quick) << quick.error().message;
}

TEST_F(SingleStorePaths, PagesAndExportsRefuseWrites) {
  auto session = MySqlSession::open(testing::mariadb_request(env_));
  ASSERT_TRUE(session);
  (*session)->TEST_set_flavour(MySqlFlavour::singlestore);
  auto page = (*session)->query_page("", "UPDATE nowhere SET x = 1", {}, CellLimits{});
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().kind, ErrorKind::permission);
  EXPECT_EQ(page.error().message, "This connection is read-only.");
  EXPECT_TRUE((*session)->query_page("", "SELECT 1", {}, CellLimits{}));
}

}  // namespace
}  // namespace cv::mysql
