// Building the application: the data directory and store on a first start,
// the commands answering through the real dispatcher, and a store that
// cannot be opened.
#include "app/setup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include <fmt/format.h>

#include "app/commands/settings.hpp"
#include "app/state/app_state.hpp"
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

// A run killed while a backup and a restore ran: the next start says what
// was stopped, as the end's own stop says it, and its partial file is gone.
TEST(Setup, TheStartAfterAnAbruptEndSaysWhichJobsWereStopped) {
  testing::TempFolder folder;
  const auto data_dir = folder.path() / "app.corvalith.desktop";
  const auto target = folder.path() / "sales.dump";
  const pid_t killed = ::fork();
  ASSERT_GE(killed, 0);
  if (killed == 0) {
    TransferRegistry transfers({}, std::make_shared<testing::ManualClock>());
    transfers.keep_records_in(data_dir / "running-jobs");
    transfers.register_transfer("b", "A backup of sales", "no part of its file is kept", "backup");
    transfers.note_target("b", target.string());
    transfers.register_transfer("r", "A restore into restdb", "the database may hold part of it", "restore");
    std::ofstream(folder.path() / fmt::format(".sales.dump.{}-1.partial", ::getpid())) << "part";
    ::_exit(0);
  }
  ASSERT_EQ(::waitpid(killed, nullptr, 0), killed);
  const auto partial = folder.path() / fmt::format(".sales.dump.{}-1.partial", killed);
  ASSERT_TRUE(std::filesystem::exists(partial));

  auto running = setup_app({.data_dir = data_dir, .identifier = "app.corvalith.desktop",
                            .memory_secrets = true, .emit = {}});
  ASSERT_TRUE(running.has_value()) << running.error().message;
  auto stored = get_ui_state(*running->app->state, std::string(kStartNoticesKey));
  ASSERT_TRUE(stored) << stored.error().message;
  std::vector<std::string> texts;
  for (const json::Value& v : stored->as_array()) texts.push_back(v.as_string());
  EXPECT_THAT(texts, ::testing::UnorderedElementsAre(
                         "A backup of sales was stopped when Corvalith closed; no part of its file is kept.",
                         "A restore into restdb was stopped when Corvalith closed; the database may hold part of it."));
  EXPECT_FALSE(std::filesystem::exists(partial));
  // This run keeps its own records there.
  running->app->state->transfers().register_transfer("mine", "An export to x.csv", "", "export");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data_dir / "running-jobs"), {}), 1);
  running->app->state->transfers().finish_transfer("mine");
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
