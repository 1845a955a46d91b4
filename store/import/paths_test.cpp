#include "store/import/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace cv::store {
namespace {

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(ImportSearchRoots, OnlyAbsoluteFoldersCount) {
  {
    ScopedEnv env;
    env.set("HOME", "relative/home");
    auto roots = import_search_roots();
    ASSERT_FALSE(roots);
    EXPECT_EQ(roots.error().message, "Your home folder could not be found.");
    env.set("HOME", nullptr);
    EXPECT_FALSE(import_search_roots());
  }
  ScopedEnv env;
  env.set("HOME", "/home/ann");
  env.set("XDG_CONFIG_HOME", "relative");
  env.set("XDG_DATA_HOME", "/data");
  env.set("APPDATA", "");
  auto roots = import_search_roots();
  ASSERT_TRUE(roots);
  EXPECT_EQ(roots->home, "/home/ann");
  EXPECT_EQ(roots->xdg_config_home, std::nullopt);
  EXPECT_EQ(roots->xdg_data_home, "/data");
  EXPECT_EQ(roots->app_data, std::nullopt);
  EXPECT_EQ(windows_roaming_folder(*roots), "/home/ann/AppData/Roaming");
}

TEST(PathMacros, ExpansionAndKeyFiles) {
  struct Case {
    const char* text;
    std::optional<std::string> project;
    const char* expanded;
  };
  const Case cases[] = {
      {"~/db/app.sqlite", std::nullopt, "/h/db/app.sqlite"},
      {"~\\db", std::nullopt, "/h/db"},
      {"~user/db", std::nullopt, "~user/db"},
      {"a/$USER_HOME$/b/$USER_HOME$", std::nullopt, "a//h/b//h"},
      {"$user_home$/x", std::nullopt, "$user_home$/x"},
      {"$PROJECT_DIR$/certs/ca.pem", "/p", "/p/certs/ca.pem"},
      {"$PROJECT_DIR$/certs/ca.pem", std::nullopt, "$PROJECT_DIR$/certs/ca.pem"},
      {"  /tmp/a\x01.db  ", std::nullopt, "/tmp/a.db"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_path_macros("/h", c.text, c.project), c.expanded) << c.text;

  EXPECT_EQ(resolve_ssh_key_path("/h", " id_rsa "), "/h/.ssh/id_rsa");
  EXPECT_EQ(resolve_ssh_key_path("/h", "/keys/id_rsa"), "/keys/id_rsa");
  EXPECT_EQ(resolve_ssh_key_path("/h", "$USER_HOME$/keys/id_rsa"), "/h/keys/id_rsa");
  EXPECT_EQ(resolve_ssh_key_path("/h", ""), "");
}

}  // namespace
}  // namespace cv::store
