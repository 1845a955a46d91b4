// A DuckDB session's files, seen from another instance: DuckDB locks the
// file it opens, so the other instance's guard refuses it and its log
// while the session lives and lets them go once it closes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <vector>
#include <string>

#include "core/fs/holding_process_test_util.hpp"
#include "core/fs/write_guard.hpp"
#include "engines/duckdb/test_util.hpp"

namespace cv::duckdb::testing {
namespace {

// The second instance: this binary run again, holding a session on
// CV_HOLD_DATABASE, with CV_HOLD_ATTACH attached, until its input closes.
// ctest never lists it.
class DuckDbHoldInChild : public TempDirTest {};

TEST_F(DuckDbHoldInChild, HoldsTheDatabase) {
  const char* file = std::getenv("CV_HOLD_DATABASE");
  const char* attached = std::getenv("CV_HOLD_ATTACH");
  if (file == nullptr || attached == nullptr) GTEST_SKIP() << "run by the tests of a second instance only";
  auto session = DuckDbSession::open(config_for(file));
  ASSERT_TRUE(session) << session.error().message;
  no_extension_installs(**session);
  // A log that stays beside the file while it is open.
  for (const std::string& sql : std::vector<std::string>{"SET checkpoint_threshold = '1GB'", "CREATE TABLE t(a INTEGER)",
                                "INSERT INTO t VALUES (1)",
                                std::string("ATTACH '") + attached + "' AS side"}) {
    auto done = (*session)->execute(sql, {}, 10, 0);
    ASSERT_TRUE(done) << sql << ": " << done.error().message;
  }
  std::cout << "\nready" << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  ASSERT_TRUE((*session)->close());
}

class DuckDbHeldElsewhere : public TempDirTest {
 protected:
  static std::string judged(const std::string& path) {
    const Result<void> judged = check_unguarded_target(path, GuardedFiles{});
    if (judged) return "allowed";
    return judged.error().code.value_or("") + ": " + judged.error().message;
  }
};

TEST_F(DuckDbHeldElsewhere, AnotherInstanceRefusesItsFilesUntilItCloses) {
  const std::string db = path("held.duckdb");
  const std::string side = path("side.duckdb");
  auto holder = testing_holders::this_binary_again("DuckDbHoldInChild.HoldsTheDatabase",
                                                   {"CV_HOLD_DATABASE=" + db, "CV_HOLD_ATTACH=" + side});
  ASSERT_TRUE(holder->ready()) << holder->output();
  ASSERT_TRUE(std::filesystem::exists(db + ".wal"));
  const std::string words = " is open as a database in another program, so nothing was written. Close it "
                            "there or choose another file.";
  EXPECT_EQ(judged(db), "file_in_use: " + db + words);
  EXPECT_EQ(judged(side), "file_in_use: " + side + words);
  EXPECT_EQ(judged(db + ".wal"), "file_in_use: " + db + ".wal belongs to the database " + db +
                                     ", which another program has open, so nothing was written. Close it "
                                     "there or choose another file.");
  holder->stop();
  EXPECT_EQ(judged(db), "allowed");
  EXPECT_EQ(judged(side), "allowed");
}

}  // namespace
}  // namespace cv::duckdb::testing
