// A DuckDB session's files, seen from another instance: DuckDB locks the
// file it opens, so the other instance's guard refuses it and its log
// while the session lives and lets them go once it closes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/fs/holding_process_test_util.hpp"
#include "core/fs/write_guard.hpp"
#include "engines/duckdb/test_util.hpp"

namespace cv::duckdb::testing {
namespace {

using testing_holders::beside_held_answer;
using testing_holders::guard_answer;
using testing_holders::held_elsewhere_answer;

// The second instance: this binary run again, holding a session on
// CV_HOLD_DATABASE, with CV_HOLD_ATTACH attached, until its input closes.
// ctest never lists it.
class DuckDbHoldInChild : public TempDirTest {};

TEST_F(DuckDbHoldInChild, HoldsTheDatabase) {
  const char* file = std::getenv("CV_HOLD_DATABASE");
  const char* attached = std::getenv("CV_HOLD_ATTACH");
  if (file == nullptr || attached == nullptr)
    GTEST_SKIP() << "run by the tests of a second instance only";
  auto session = DuckDbSession::open(config_for(file));
  ASSERT_TRUE(session) << session.error().message;
  no_extension_installs(**session);
  // A log that stays beside the file while it is open.
  for (const std::string& sql : std::vector<std::string>{
           "SET checkpoint_threshold = '1GB'", "CREATE TABLE t(a INTEGER)",
           "INSERT INTO t VALUES (1)", std::string("ATTACH '") + attached + "' AS side"}) {
    auto done = (*session)->execute(sql, {}, 10, 0);
    ASSERT_TRUE(done) << sql << ": " << done.error().message;
  }
  testing_holders::announce_ready_and_wait();
  ASSERT_TRUE((*session)->close());
}

class DuckDbHeldElsewhere : public TempDirTest {};

TEST_F(DuckDbHeldElsewhere, AnotherInstanceRefusesItsFilesUntilItCloses) {
  const std::string db = path("held.duckdb");
  const std::string side = path("side.duckdb");
  auto holder = testing_holders::this_binary_again(
      "DuckDbHoldInChild.HoldsTheDatabase", {"CV_HOLD_DATABASE=" + db, "CV_HOLD_ATTACH=" + side});
  ASSERT_TRUE(holder->ready()) << holder->output();
  ASSERT_TRUE(std::filesystem::exists(db + ".wal"));
  EXPECT_EQ(guard_answer(db), held_elsewhere_answer(db));
  EXPECT_EQ(guard_answer(side), held_elsewhere_answer(side));
  EXPECT_EQ(guard_answer(db + ".wal"), beside_held_answer(db + ".wal", db));
  holder->stop();
  EXPECT_EQ(guard_answer(db), "allowed");
  EXPECT_EQ(guard_answer(side), "allowed");
}

}  // namespace
}  // namespace cv::duckdb::testing
