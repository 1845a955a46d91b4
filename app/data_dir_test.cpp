// Resolution of the user's data directory.
#include "app/data_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "app/state/state_test_util.hpp"
#include "core/fs/fs_test_util.hpp"

namespace cv::app {
namespace {

std::string account_home() {
  const passwd* entry = getpwuid(getuid());
  return entry && entry->pw_dir ? entry->pw_dir : "";
}

TEST(UserDataDir, FollowsXdgThenHomeThenTheAccount) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string expected;
  };
  const Case cases[] = {
      {"absolute XDG_DATA_HOME", {{"XDG_DATA_HOME", "/srv/data"}, {"HOME", "/home/u"}}, "/srv/data"},
      {"relative XDG_DATA_HOME is ignored", {{"XDG_DATA_HOME", "rel/data"}, {"HOME", "/home/u"}},
       "/home/u/.local/share"},
      {"empty XDG_DATA_HOME", {{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share"},
      {"HOME only", {{"HOME", "/home/u"}}, "/home/u/.local/share"},
      {"empty HOME falls back to the account", {{"HOME", ""}}, account_home() + "/.local/share"},
      {"nothing set", {}, account_home() + "/.local/share"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = user_data_dir([&](const char* name) -> const char* {
      auto found = c.env.find(name);
      return found == c.env.end() ? nullptr : found->second.c_str();
    });
    ASSERT_TRUE(dir.has_value());
    EXPECT_EQ(dir->string(), c.expected);
  }
}

unsigned mode_of(const std::filesystem::path& path) { return fs_testing::mode_of(path.string()); }

// The data folder holds the history: it is the user's alone whatever the
// umask, and one an older version made wider is narrowed.
TEST(PrepareDataDir, TheFolderIsOwnerOnlyWhateverTheUmask) {
  fs_testing::ScopedUmask umask(0);
  testing::TempFolder folder;
  const auto data_dir = folder.path() / "share" / "app.corvalith.desktop";
  ASSERT_TRUE(prepare_data_dir(data_dir).has_value());
  EXPECT_EQ(mode_of(folder.path() / "share"), 0700u);
  EXPECT_EQ(mode_of(data_dir), 0700u);

  ASSERT_EQ(::chmod(data_dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((folder.path() / "share").c_str(), 0755), 0);
  ASSERT_TRUE(prepare_data_dir(data_dir).has_value());
  EXPECT_EQ(mode_of(data_dir), 0700u);
  EXPECT_EQ(mode_of(folder.path() / "share"), 0755u) << "a folder above it is not ours to change";

  std::ofstream(folder.path() / "taken") << "x";
  auto refused = prepare_data_dir(folder.path() / "taken" / "app");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::storage);
  EXPECT_EQ(refused.error().message, "Cannot create data directory: Not a directory");
}

// One process at a time holds a data folder; the tools it starts never
// hold it after it lets go.
TEST(DataFolderLock, OneHolderAtATimeAndNoChildKeepsIt) {
  testing::TempFolder folder;
  const auto data_dir = folder.path() / "share" / "app.corvalith.desktop";
  auto first = DataFolderLock::take(data_dir);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_TRUE(first->held());
  EXPECT_EQ(mode_of(data_dir), 0700u) << "taking the lock makes the folder as a start does";

  // flock belongs to the open file: a second take, here or in another
  // process, finds it held.
  auto second = DataFolderLock::take(data_dir);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->held());

  // The pipe's end closes with the child's exec: the read returns once the
  // child runs the tool, with what it did not close by then.
  int exec_seen[2];
  ASSERT_EQ(::pipe2(exec_seen, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "5", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(exec_seen[1]);
  char byte;
  ASSERT_EQ(::read(exec_seen[0], &byte, 1), 0);
  ::close(exec_seen[0]);
  *first = DataFolderLock();
  auto again = DataFolderLock::take(data_dir);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->held()) << "a tool started while the lock was held still holds it";

  std::ofstream(folder.path() / "file") << "x";
  auto refused = DataFolderLock::take(folder.path() / "file" / "app");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::storage);
}

}  // namespace
}  // namespace cv::app
