// A batch of edits whose COMMIT goes into a link that has just died (no
// bytes either way, no close the server hears): the wait ends in time, and
// the words never say the changes were rolled back unless that was seen.
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/testing/latency_proxy.hpp"
#include "engines/mysql/mariadb_test_env.hpp"
#include "engines/mysql/session.hpp"

namespace cv::mysql {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(MariaDbDeadLink, ABatchWhoseCommitStallsSaysItsChangesMayHaveBeenSaved) {
  CV_REQUIRE_MARIADB(env);
  testing::ScratchDatabase db(*env, "deadlink");
  db.run_in({"CREATE TABLE t (id INT PRIMARY KEY) ENGINE=InnoDB"});
  cv::testing::LatencyProxy proxy(env->host, env->port, 0ms);
  ConnectRequest request = testing::mariadb_request(*env);
  request.config.host = "127.0.0.1";
  request.config.port = proxy.port();
  request.config.database = db.name();
  auto session = MySqlSession::open(request);
  ASSERT_TRUE(session) << session.error().message;
  proxy.stall_when_sent("COMMIT");
  const Clock::time_point start = Clock::now();
  auto applying = std::async(std::launch::async, [&] {
    return (*session)->apply_changes_within("", planned_source({PlannedStatement{"INSERT INTO t VALUES (7)", {}, 1}}),
                                            2);
  });
  // The COMMIT is left its answer up to the connection's silence limit
  // (the connect time-out and a grace), not stopped half way.
  ASSERT_EQ(applying.wait_for(40s), std::future_status::ready) << "the COMMIT waited on";
  EXPECT_LT(Clock::now() - start, 20s);
  Result<void> applied = applying.get();
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind, ErrorKind::timeout) << applied.error().message;
  EXPECT_TRUE(applied.error().message.starts_with("The server did not answer for "));
  EXPECT_TRUE(applied.error().message.ends_with(
      " s. The changes may have been saved on the server: read the table again before saving again."))
      << applied.error().message;
  (void)(*session)->close();
}

}  // namespace
}  // namespace cv::mysql
