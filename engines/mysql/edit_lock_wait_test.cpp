// A grid Save with no statement time-out, held by a row another session
// locks: it waits as long as the server waits for the lock and ends in the
// server's words of the lock, not as a server that did not answer. A
// server of the test's own, whose lock wait timeout is short.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "core/cell.hpp"
#include "core/engine/engine.hpp"
#include "engines/mysql/mariadb_test_env.hpp"
#include "engines/mysql/session.hpp"

namespace cv::mysql {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Hands the command to the shell and returns its standard output, read in pieces of at most 511
// characters. The exit status is dropped and a pipe that does not open gives an empty string, so a
// caller can judge only by the text.
std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  ::pclose(pipe);
  return out;
}

// Owns one server for the object's lifetime. It cannot be copied, since each copy's destructor
// would stop the same server.
class SpareServer {
 public:
  SpareServer() {
    const char* script = std::getenv("CV_MARIADB_SPARE");
    if (script == nullptr) return;
    std::istringstream words(shell(fmt::format("bash '{}' start", script)));
    int port = 0;
    // The script's start answers with a directory and a port, parted by white space. With no
    // output both reads fail, dir_ stays empty and the port stays 0, which the test takes as a
    // failed start.
    words >> dir_ >> port;
    port_ = static_cast<std::uint16_t>(port);
  }
  ~SpareServer() {
    // The shell expands the script's path from the environment it inherits; an empty dir_ leaves
    // nothing to stop.
    if (!dir_.empty()) (void)std::system(fmt::format("bash \"$CV_MARIADB_SPARE\" stop '{}' >/dev/null", dir_).c_str());
  }
  SpareServer(const SpareServer&) = delete;
  SpareServer& operator=(const SpareServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Names no database, because the first session has to create it; the test sets one on its own
  // copy afterwards.
  ConnectRequest request(std::uint32_t connect_timeout_secs) const {
    ConnectRequest request;
    request.config.engine = EngineKind::mariadb;
    request.config.host = "127.0.0.1";
    request.config.port = port_;
    request.config.username = "cv_spare";
    request.config.ssl_mode = SslMode::disable;
    request.config.connect_timeout_secs = connect_timeout_secs;
    return request;
  }

 private:
  std::string dir_;
  std::uint16_t port_ = 0;
};

TEST(MariaDbEditLockWait, ASaveWithNoTimeOutWaitsForTheLockAsLongAsTheServerDoes) {
  if (std::getenv("CV_MARIADB_SPARE") == nullptr) {
    // In CI a missing server fails the test, so that a skip cannot hide it.
    if (testing::in_ci()) FAIL() << "CV_MARIADB_SPARE is not set";
    GTEST_SKIP() << "CV_MARIADB_SPARE is not set (run through scripts/services.sh)";
  }
  // Declared ahead of the sessions and so destroyed after them.
  const SpareServer server;
  ASSERT_GT(server.port(), 0) << "the spare MariaDB server did not start";
  // Well past the silence a session of a 2 s connect time-out gives up on.
  constexpr int kServerLockWait = 12;
  constexpr std::uint32_t kConnectTimeout = 2;
  auto admin = MySqlSession::open(server.request(kConnectTimeout));
  ASSERT_TRUE(admin) << admin.error().message;
  for (const std::string& sql :
       {fmt::format("SET GLOBAL innodb_lock_wait_timeout = {}", kServerLockWait), std::string("CREATE DATABASE w"),
        std::string("CREATE TABLE w.t (id INT PRIMARY KEY, v INT) ENGINE=InnoDB"),
        std::string("INSERT INTO w.t VALUES (1, 1)")}) {
    ASSERT_TRUE((*admin)->execute(sql, {}, 1, 0)) << sql;
  }
  // Opened after the global change, so that their connections take it.
  ConnectRequest request = server.request(kConnectTimeout);
  request.config.database = "w";
  auto holder = MySqlSession::open(request);
  auto saver = MySqlSession::open(request);
  ASSERT_TRUE(holder && saver);
  // Without an open transaction the UPDATE would commit at once and release its row lock.
  ASSERT_TRUE((*holder)->execute("START TRANSACTION", {}, 1, 0));
  ASSERT_TRUE((*holder)->execute("UPDATE t SET v = 5 WHERE id = 1", {}, 1, 0));

  std::vector<PlannedStatement> statements{PlannedStatement{"UPDATE t SET v = 2 WHERE id = 1", {}, 1}};
  std::size_t next = 0;
  // Yields the one statement, then nullopt, which ends the batch's loop and would lead to its
  // COMMIT.
  const PlannedSource source = [&]() -> std::optional<PlannedItem> {
    if (next >= statements.size()) return std::nullopt;
    return PlannedItem(statements[next++]);
  };
  const Clock::time_point start = Clock::now();
  // A time-out of 0 sets neither an alarm nor a batch budget, which leaves the server's lock wait
  // as the limit.
  Result<void> saved = (*saver)->apply_changes_within("w", source, 0);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().message.find("Lock wait timeout exceeded"), std::string::npos) << saved.error().message;
  EXPECT_EQ(saved.error().message.find("did not answer"), std::string::npos) << saved.error().message;
  // Accepts 11.5 s up to 17 s: giving up on the 2 s connect time-out would fall short of it.
  EXPECT_GE(took, std::chrono::seconds(kServerLockWait) - 500ms) << saved.error().message;
  EXPECT_LT(took, std::chrono::seconds(kServerLockWait) + 5s) << saved.error().message;
  (void)(*holder)->execute("ROLLBACK", {}, 1, 0);
  auto value = (*admin)->execute("SELECT v FROM w.t WHERE id = 1", {}, 1, 0);
  ASSERT_TRUE(value && value->page);
  // Still the inserted 1: a 2 would mean the failed save was kept, a 5 that the holder's change
  // was.
  EXPECT_EQ(cell_display_text(value->page->rows.at(0).at(0)), std::optional<std::string>("1"));
}

}  // namespace
}  // namespace cv::mysql
