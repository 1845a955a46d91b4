// Resolution of the user's data directory.
#include "app/data_dir.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <map>
#include <string>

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

}  // namespace
}  // namespace cv::app
