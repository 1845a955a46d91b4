// Building the application: the data directory and store on a first start,
// the commands answering through the real dispatcher, and a store that
// cannot be opened.
#include "app/setup.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "app/state/state_test_util.hpp"

namespace cv::app {
namespace {

TEST(Setup, AFirstStartCreatesTheDirectoryAndStoreButNoKnownHosts) {
  testing::TempFolder folder;
  const auto data_dir = folder.path() / "new" / "app.corvalith.desktop";
  auto running = setup_app({.data_dir = data_dir, .identifier = "app.corvalith.desktop",
                            .memory_secrets = true, .emit = {}});
  ASSERT_TRUE(running.has_value()) << running.error().message;
  EXPECT_TRUE(std::filesystem::exists(data_dir / "corvalith.db"));
  EXPECT_FALSE(std::filesystem::exists(data_dir / "known_hosts"));
  ASSERT_NE(running->app->state, nullptr);
  ASSERT_NE(running->app->folder_sync, nullptr);
  ASSERT_NE(running->app->compares, nullptr);

  // The commands reach the state that was built.
  std::promise<std::pair<bool, std::string>> answer;
  running->dispatcher->call("ai_set_key", R"({"provider":"openai","key":"k"})",
                            [&](bool ok, std::string json) { answer.set_value({ok, json}); });
  EXPECT_EQ(answer.get_future().get(), std::make_pair(true, std::string("null")));
  auto stored = running->app->state->secrets()->get("ai:openai");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, "k");
}

TEST(Setup, AStoreThatCannotBeOpenedFailsWithItsMessage) {
  testing::TempFolder folder;
  // A file where the directory would go.
  std::ofstream(folder.path() / "taken") << "x";
  auto running = setup_app({.data_dir = folder.path() / "taken" / "dir",
                            .identifier = "app.corvalith.desktop",
                            .memory_secrets = true,
                            .emit = {}});
  ASSERT_FALSE(running.has_value());
  EXPECT_TRUE(running.error().message.starts_with("Cannot create data directory: "))
      << running.error().message;
}

}  // namespace
}  // namespace cv::app
