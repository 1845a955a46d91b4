// A write that fills the disk fails clearly, and the file reopens with what
// was committed before. The disk is a small tmpfs mounted in a private mount
// namespace of a child process, so nothing outside the test sees it.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "engines/duckdb/test_util.hpp"
#include "core/testing/private_tmpfs.hpp"

namespace cv::duckdb {
namespace {

using testing::TempDirTest;

class DuckDbFullDisk : public TempDirTest {};

// Exit codes of the child: 0 passed, others name the step that went wrong.
int fill_and_reopen(const std::string& folder) {
  if (const std::string failed = cv::testing::mount_private_tmpfs(folder, "size=8m"); !failed.empty()) {
    std::fprintf(stderr, "%s\n", failed.c_str());
    return 9;
  }
  const std::string file = folder + "/full.duckdb";
  ConnConfig config;
  config.engine = EngineKind::duckdb;
  config.database = file;
  {
    Result<std::shared_ptr<DuckDbSession>> session = DuckDbSession::open(config);
    if (!session) return 10;
    auto& s = **session;
    if (!s.execute("SET autoinstall_known_extensions = false", {}, 1, 0)) return 11;
    if (!s.execute("CREATE TABLE t AS SELECT range AS id FROM range(1000)", {}, 1, 0)) return 12;
    if (!s.execute("CHECKPOINT", {}, 1, 0)) return 13;
    Result<StatementResult> big = s.execute(
        "CREATE TABLE big AS SELECT md5(range::VARCHAR) || md5((range + 1)::VARCHAR) AS h FROM "
        "range(2000000)",
        {}, 1, 0);
    if (big) return 14;  // the disk did not fill
    std::fprintf(stderr, "the failure: %s\n", big.error().message.c_str());
    if (big.error().kind != ErrorKind::storage) return 15;
    if (big.error().message.empty()) return 16;
    (void)s.close();
  }
  Result<std::shared_ptr<DuckDbSession>> again = DuckDbSession::open(config);
  if (!again) {
    std::fprintf(stderr, "reopen: %s\n", again.error().message.c_str());
    return 20;
  }
  Result<StatementResult> count = (*again)->execute("SELECT count(*) FROM t", {}, 1, 0);
  if (!count || !count->page || count->page->rows.empty()) return 21;
  if (count->page->rows[0][0] != Cell::number("1000")) return 22;
  return 0;
}

TEST_F(DuckDbFullDisk, AFullDiskFailsTheWriteAndKeepsWhatWasCommitted) {
  CV_REQUIRE_PRIVATE_TMPFS();
  const std::string folder = path("disk");
  std::filesystem::create_directory(folder);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(fill_and_reopen(folder));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace cv::duckdb
