// Resolution of the user's data directory.
#include "app/data_dir.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace
}  // namespace cv::app
