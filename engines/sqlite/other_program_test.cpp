// A SQLite session marks the files it holds for other programs: another
// instance's guard refuses them while the session lives, even where
// SQLite itself locks nothing (rollback mode between transactions), and
// lets them go once the session closes. The mark keeps every SQLite lock
// of this process and of others working.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/fs/holding_process_test_util.hpp"
#include "core/fs/write_guard.hpp"
#include "engines/sqlite/test_util.hpp"

namespace cv::sqlite::testing {
namespace {

using testing_holders::beside_held_answer;
using testing_holders::guard_answer;
using testing_holders::held_elsewhere_answer;

// The second instance: this binary run again, holding a session on
// CV_HOLD_DATABASE, with CV_HOLD_ATTACH attached, until its input closes.
// ctest never lists it.
TEST(SqliteHoldInChild, HoldsTheDatabase) {
  const char* file = std::getenv("CV_HOLD_DATABASE");
  if (file == nullptr) GTEST_SKIP() << "run by the tests of a second instance only";
  ConnConfig config;
  config.engine = EngineKind::sqlite;
  config.database = file;
  auto session = SqliteSession::open(config);
  ASSERT_TRUE(session) << session.error().message;
  if (const char* attached = std::getenv("CV_HOLD_ATTACH")) {
    auto done = (*session)->execute(std::string("attach '") + attached + "' as side", {}, 10, 0);
    ASSERT_TRUE(done) << done.error().message;
  }
  testing_holders::announce_ready_and_wait();
  ASSERT_TRUE((*session)->close());
}

class HeldByASession : public TempDirTest {
 protected:
  // The one word of a row count read with the sqlite3 shell, or its error.
  static std::string shell(const std::string& file, const std::string& sql) {
    const std::string command = "sqlite3 -batch '" + file + "' '" + sql + "' 2>&1";
    FILE* out = ::popen(command.c_str(), "r");
    if (out == nullptr) return "no shell";
    std::string text;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, out) != nullptr) text += buffer;
    const int status = ::pclose(out);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return status == 0 ? text : "failed: " + text;
  }

  static std::string count_in(SqliteSession& session, const std::string& table) {
    auto result = session.execute("select count(*) from " + table, {}, 10, 0);
    if (!result) return result.error().message;
    if (!result->page || result->page->rows.empty()) return "no rows";
    return cell_text(result->page->rows[0][0]);
  }
};

TEST_F(HeldByASession, AnotherInstanceRefusesItsFilesUntilItCloses) {
  for (const std::string mode : {"delete", "wal"}) {
    SCOPED_TRACE(mode);
    const std::string db = path(mode + ".db");
    const std::string side = path(mode + "-side.db");
    exec_file(db, "pragma journal_mode=" + mode + "; create table t(a); insert into t values (1);");
    exec_file(side, "create table s(b);");
    auto holder = testing_holders::this_binary_again(
        "SqliteHoldInChild.HoldsTheDatabase", {"CV_HOLD_DATABASE=" + db, "CV_HOLD_ATTACH=" + side});
    ASSERT_TRUE(holder->ready()) << holder->output();
    EXPECT_EQ(guard_answer(db), held_elsewhere_answer(db));
    EXPECT_EQ(guard_answer(side), held_elsewhere_answer(side));
    if (mode == "wal") {
      EXPECT_EQ(guard_answer(db + "-wal"), beside_held_answer(db + "-wal", db));
    }
    holder->stop();
    EXPECT_EQ(guard_answer(db), "allowed");
    EXPECT_EQ(guard_answer(side), "allowed");
  }
}

TEST_F(HeldByASession, ItsMarkBlocksNoSqliteLockOfThisOrAnotherProcess) {
  CV_REQUIRE_PROGRAM("sqlite3");
  for (const std::string mode : {"delete", "wal"}) {
    SCOPED_TRACE(mode);
    const std::string db = path(mode + ".db");
    exec_file(db, "pragma journal_mode=" + mode + "; create table t(a); insert into t values (1);");
    auto first = open_session(db);
    auto second = open_session(db);
    ASSERT_TRUE(first && second);
    // Another process writes and reads beside both sessions, which see it.
    EXPECT_EQ(
        shell(db, "begin exclusive; insert into t values (2); commit; select count(*) from t;"),
        "2");
    EXPECT_EQ(count_in(*first, "t"), "2");
    ASSERT_TRUE(first->execute("insert into t values (3)", {}, 10, 0));
    EXPECT_EQ(shell(db, "select count(*) from t;"), "3");

    // A session that goes takes no lock of the other one with it: the
    // other's open transaction still keeps the shell's write out.
    ASSERT_TRUE(second->execute("begin immediate", {}, 10, 0));
    ASSERT_TRUE(second->execute("insert into t values (4)", {}, 10, 0));
    first.reset();
    EXPECT_NE(shell(db, "insert into t values (5);").find("database is locked"), std::string::npos);
    ASSERT_TRUE(second->execute("commit", {}, 10, 0));
    EXPECT_EQ(shell(db, "insert into t values (5); select count(*) from t;"), "5");
  }
}

}  // namespace
}  // namespace cv::sqlite::testing
