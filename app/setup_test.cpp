// Building the application: the data directory and store on a first start,
// the commands answering through the real dispatcher, and a store that
// cannot be opened.
#include "app/setup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/commands/settings.hpp"
#include "app/state/app_state.hpp"
#include "app/state/state_test_util.hpp"
#include "app/sync/folder_sync.hpp"

namespace cv::app {
namespace {

// The application set up in `data_dir` with secrets in memory, its
// "sync-status" events kept, and calls through its dispatcher.
struct SyncingApp {
  std::mutex events_lock;
  std::vector<std::string> statuses;  // guarded by events_lock
  std::unique_ptr<RunningApp> running = std::make_unique<RunningApp>();

  explicit SyncingApp(const std::filesystem::path& data_dir) {
    auto made = setup_app({.data_dir = data_dir, .identifier = "app.corvalith.desktop", .memory_secrets = true,
                           .emit = [this](std::string_view event, std::string payload) {
                             std::lock_guard lock(events_lock);
                             if (event == "sync-status") statuses.push_back(std::move(payload));
                           }});
    if (made) *running = std::move(*made);
    else ADD_FAILURE() << made.error().message;
  }
  SyncingApp(const SyncingApp&) = delete;
  SyncingApp& operator=(const SyncingApp&) = delete;

  std::future<std::string> call(const char* command, std::string args) {
    auto answer = std::make_shared<std::promise<std::string>>();
    running->dispatcher->call(command, std::move(args), [answer](bool ok, std::string json) {
      answer->set_value((ok ? "ok " : "error ") + json);
    });
    return answer->get_future();
  }
  // Sync turned on for `folder`: "ok …" or "error …".
  std::string configure(const std::filesystem::path& folder) {
    return call("sync_configure", fmt::format(R"({{"folder":"{}","passphrase":"a long passphrase"}})", folder.string()))
        .get();
  }
  std::ptrdiff_t count(std::string_view words) {
    std::lock_guard lock(events_lock);
    return std::ranges::count_if(statuses, [&](const std::string& s) { return s.find(words) != std::string::npos; });
  }
  bool last_says(std::string_view words) {
    std::lock_guard lock(events_lock);
    return !statuses.empty() && statuses.back().find(words) != std::string::npos;
  }
};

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

// Closing the program while a sync waits for another program's turn at the
// folder: the wait ends as cancelled and the close is not held by it.
TEST(Setup, AClosingProgramIsNotHeldByASyncWaitingForTheFolder) {
  using namespace std::chrono_literals;
  testing::TempFolder folder;
  const auto sync_folder = folder.path() / "sync";
  std::filesystem::create_directories(sync_folder);
  SyncingApp syncing(folder.path() / "data");
  ASSERT_TRUE(syncing.running->dispatcher);
  auto& running = syncing.running;
  const auto call = [&](const char* command, std::string args) { return syncing.call(command, std::move(args)); };
  const std::string configured = syncing.configure(sync_folder);
  ASSERT_TRUE(configured.starts_with("ok")) << configured;

  // Another program has the folder's turn.
  const int held = ::open(sync_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  auto waiting_run = call("sync_now", "{}");
  const auto waits = [&] { return syncing.last_says("\"waiting\":\""); };
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!waits() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(waits());

  const auto closing_at = std::chrono::steady_clock::now();
  auto closed = std::async(std::launch::async, [&] { running.reset(); });
  const bool ended = closed.wait_for(5s) == std::future_status::ready;
  ::close(held);  // lets a held close go on, so the test itself ends
  ASSERT_TRUE(ended) << "the close waited for the folder's lock";
  EXPECT_LT(std::chrono::steady_clock::now() - closing_at, 3s);
  ASSERT_EQ(waiting_run.wait_for(0s), std::future_status::ready);
  const std::string reply = waiting_run.get();
  EXPECT_NE(reply.find("was cancelled"), std::string::npos) << reply;
}

// The close leaves no thread of the folder sync running, so none runs on
// into the process's exit: not the watchers' waits, not the run a change
// the sync itself wrote into the folder started. Closed again and again, at
// once after a sync that waited for another program's turn at the folder.
TEST(Setup, NoThreadOfTheFolderSyncOutlivesTheClose) {
  using namespace std::chrono_literals;
  testing::TempFolder folder;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // A new folder each time: the first run writes its sync file.
    const auto sync_folder = folder.path() / fmt::format("sync{}", round);
    std::filesystem::create_directories(sync_folder);
    SyncingApp syncing(folder.path() / fmt::format("data{}", round));
    ASSERT_TRUE(syncing.running->dispatcher);
    auto& running = syncing.running;
    const std::string configured = syncing.configure(sync_folder);
    ASSERT_TRUE(configured.starts_with("ok")) << configured;
    const int held = ::open(sync_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    auto synced = syncing.call("sync_now", "{}");
    const auto count = [&](std::string_view words) { return syncing.count(words); };
    auto until = std::chrono::steady_clock::now() + 10s;
    while (count("\"waiting\":\"") == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    ::close(held);
    ASSERT_EQ(synced.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(synced.get().starts_with("ok")) << "the sync did not run";
    // The file it wrote starts a run of the folder's watcher after its quiet
    // period; the close comes while that run works, or as it begins.
    const auto runs = count("\"running\":true");
    until = std::chrono::steady_clock::now() + 10s;
    while (count("\"running\":true") == runs && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_GT(count("\"running\":true"), runs) << "the watcher started no run";
    const std::shared_ptr<std::atomic<int>> background = running->app->folder_sync->background;
    running.reset();
    EXPECT_EQ(background->load(), 0) << "threads of the folder sync still run after the close";
  }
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
