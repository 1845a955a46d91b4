/*
 * Drives folder sync and the scripts folder through the application's own commands, with real
 * temporary folders and threads, and judges each step by the command's reply, the status events it
 * sent and the bytes on disk. A test usually sets a folder up with sync_configure, disturbs one
 * thing (the file, the stored passphrase, the folder's lock) and runs again through sync_now,
 * run_connection_sync or a watcher. Replies and events carry the same status JSON, the reply with
 * "ok " before it, so the two can be compared. Run counters in the shared FolderSync tell how
 * often work was done. Tests that need a quiet start call stop_and_wait first, as a watcher may
 * otherwise add a run of its own.
 */
#include "app/sync/folder_sync.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "app/commands/command_test_util.hpp"
#include "core/fs/atomic_write.hpp"
#include "core/records/settings.hpp"
#include "store/local_store.hpp"
#include "store/secret_store.hpp"
#include "store/sync/sync_file.hpp"
#include "store/sync/sync_payload.hpp"

namespace cv::app {
namespace {

using namespace std::chrono_literals;
using testing::CommandFixture;
using testing::TempFolder;
using testing::show;

// The complete status with nothing configured. It is compared as a whole string, so the order of
// the keys counts, and a field added to the status has to be added here too.
constexpr std::string_view kOff =
    R"({"folder":null,"has_passphrase":false,"running":false,"last_synced_at":null,"error":null,"hint":null,"warnings":[],"changed":false,"connections":0,"pending":false,"waiting":null})";

// Gives the text quoted and escaped, ready to be placed in JSON arguments or searched for in a
// reply, where paths appear in the same escaped form.
std::string json_text(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

// Puts a FolderSync with the test's own options in the application before any command runs, so
// counters, watchers and the kept key start fresh in each test.
struct SyncFixture : CommandFixture {
  SyncFixture() {
    app.folder_sync = std::make_shared<FolderSync>(FolderSyncOptions{{8, 1, 1}, 500ms, 200ms});
  }
  // A replaced watcher may still start one run; none may outlive the test.
  ~SyncFixture() { EXPECT_TRUE(app.folder_sync->stop_and_wait(10s)); }
  // Without a passphrase the key is left out of the arguments altogether, while an empty string is
  // sent as typed. The two are refused with different messages, so they must stay apart.
  std::string configure(const std::string& folder, std::optional<std::string> passphrase) {
    std::string args = "{\"folder\":" + json_text(folder);
    if (passphrase) args += ",\"passphrase\":" + json_text(*passphrase);
    args += "}";
    return show(call("sync_configure", args));
  }
  // Collects the sync-status payloads in the order they were sent and skips other events. It
  // returns a copy, so a caller that polls has to call it again to see new ones.
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& [name, payload] : fixture.events.events()) {
      if (name == "sync-status") out.push_back(payload);
    }
    return out;
  }
  // Waits for `count` connection runs in all; true when they came.
  bool await_runs(std::uint32_t count, std::chrono::milliseconds limit = 5s) {
    // The count is a total since this FolderSync was made, so callers add to an earlier reading,
    // as in settled + 1. More runs than asked for also give true; a test that allows no extra run
    // compares the counter itself afterwards.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (app.folder_sync->connection_runs.load() < count) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // Members are destroyed after the destructor's body, so the folder still exists while
  // stop_and_wait lets the last runs end.
  TempFolder sync_folder;
};

TEST(SyncCommands, StatusIsOffUntilConfigured) {
  SyncFixture fx;
  EXPECT_EQ(show(fx.call("sync_status")), "ok " + std::string(kOff));
  // With no folder set, sync_now answers the off status instead of an error.
  EXPECT_EQ(show(fx.call("sync_now")), "ok " + std::string(kOff));
  // The two calls together sent a single event, and it holds the same JSON as the replies without
  // the "ok " before it.
  EXPECT_EQ(fx.statuses(), std::vector<std::string>{std::string(kOff)});
}

// The passphrase is counted in characters and checked before anything is stored.
TEST(SyncCommands, PassphraseLengthAndPresence) {
  // One fixture serves all the cases, so an accepted case leaves its folder and passphrase stored
  // for those that follow.
  SyncFixture fx;
  const std::string folder = fx.sync_folder.path().string();
  const std::string refused =
      R"(rejected {"kind":"invalid_input","code":null,"message":"The sync passphrase must be 8–1024 characters.","detail":null,"hint":null,"action":null,"position":null})";
  struct Case {
    const char* name;
    std::optional<std::string> passphrase;
    bool accepted;
  };
  std::string two_byte_eight;
  // Each of these letters takes two bytes in UTF-8, so the string has 8 characters in 16 bytes.
  for (int i = 0; i < 8; ++i) two_byte_eight += "é";
  const std::vector<Case> cases = {
      {"empty", "", false},
      {"seven", "1234567", false},
      {"eight", "12345678", true},
      {"eight two-byte characters", two_byte_eight, true},
      {"1024", std::string(1024, 'p'), true},
      {"1025", std::string(1025, 'p'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each in a folder of its own: a folder's file accepts only its passphrase.
    TempFolder own;
    const std::string reply = fx.configure(own.path().string(), c.passphrase);
    if (c.accepted) {
      EXPECT_TRUE(reply.starts_with("ok {")) << reply;
    } else {
      EXPECT_EQ(reply, refused);
    }
  }
  // The accepted cases left a passphrase and a folder behind. Both are cleared, since configure
  // without a passphrase falls back on a stored one, and the check for an empty setting below
  // would otherwise read the old folder.
  ASSERT_TRUE(fx.fixture.state->secrets()->remove(store::kSyncPassphraseEntryName));
  ASSERT_TRUE(fx.fixture.state->store()->update_settings([](Settings& s) { s.sync_folder.clear(); }));
  const std::string missing = fx.configure(folder, std::nullopt);
  EXPECT_NE(missing.find("\"message\":\"Enter the sync passphrase.\""), std::string::npos) << missing;
  EXPECT_EQ(fx.fixture.state->store()->read_settings()->sync_folder, "");

  // The passphrase has a valid length here, so only the relative path can be the reason for the
  // refusal.
  const std::string relative = fx.configure("relative/folder", "12345678");
  EXPECT_NE(relative.find("Choose a folder with the folder dialog."), std::string::npos);
  // The secret store is still empty, so the path is refused before the passphrase is stored.
  EXPECT_FALSE(fx.fixture.state->secrets()->get(store::kSyncPassphraseEntryName).value());
}

TEST(SyncCommands, ConfigureRunsDisableKeepsFileAndConnections) {
  SyncFixture fx;
  const std::string folder = fx.sync_folder.path().string();
  const std::string reply = fx.configure(folder, "a long passphrase");
  ASSERT_TRUE(reply.starts_with("ok {")) << reply;
  EXPECT_NE(reply.find("\"sync_folder\":" + json_text(folder)), std::string::npos);
  auto statuses = fx.statuses();
  // A configure that works sends exactly two statuses, one as its run starts and one as it ends.
  // The assertion also guards the two indexes below.
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_NE(statuses[0].find("\"running\":true"), std::string::npos);
  EXPECT_NE(statuses[1].find("\"running\":false"), std::string::npos);
  EXPECT_NE(statuses[1].find("\"error\":null"), std::string::npos) << statuses[1];
  EXPECT_TRUE(std::filesystem::exists(fx.sync_folder.path() / "Corvalith.connections.cvsync"));

  EXPECT_TRUE(show(fx.call("sync_disable")).starts_with("ok {"));
  // Compared whole, so turning sync off also has to clear the time of the last sync and any error
  // from the status.
  EXPECT_EQ(fx.statuses().back(), kOff);
  // Disabling ends sync for this device alone; the file stays for the other devices that use the
  // folder.
  EXPECT_TRUE(std::filesystem::exists(fx.sync_folder.path() / "Corvalith.connections.cvsync"));
  EXPECT_FALSE(fx.fixture.state->secrets()->get(store::kSyncPassphraseEntryName).value());
  // Disabling removed the stored passphrase, so even for the same folder it has to be typed again.
  const std::string again = fx.configure(folder, std::nullopt);
  EXPECT_NE(again.find("Enter the sync passphrase."), std::string::npos) << again;
}

TEST(SyncCommands, RunWithoutPassphraseAndFailedRunKeepTheLastSuccess) {
  SyncFixture fx;
  const std::string folder = fx.sync_folder.path().string();
  ASSERT_TRUE(fx.configure(folder, "a long passphrase").starts_with("ok"));
  // Kept as the reference: the failed runs below must report this same time, neither a newer one
  // nor none.
  const auto first = fx.app.folder_sync->sync_status();
  ASSERT_TRUE(first.last_synced_at);

  // Removed straight from the store and not through sync_disable, so the folder stays set and the
  // run has something to fail on.
  ASSERT_TRUE(fx.fixture.state->secrets()->remove(store::kSyncPassphraseEntryName));
  const SyncStatus missing = run_connection_sync(fx.app);
  EXPECT_FALSE(missing.has_passphrase);
  EXPECT_EQ(missing.error, "Enter the sync passphrase for this device.");
  EXPECT_EQ(missing.last_synced_at, first.last_synced_at);

  // Another passphrase on this device: the file refuses it.
  ASSERT_TRUE(fx.fixture.state->secrets()->set(store::kSyncPassphraseEntryName, "not the same one"));
  // The first run kept its key in memory. It is dropped so that the next run has to start from the
  // passphrase now stored.
  fx.app.folder_sync->forget_sync_key();
  const SyncStatus wrong = run_connection_sync(fx.app);
  EXPECT_TRUE(wrong.has_passphrase);
  EXPECT_EQ(wrong.error,
            "The sync passphrase does not match the one this sync file was written with.");
  EXPECT_EQ(wrong.last_synced_at, first.last_synced_at);
  EXPECT_EQ(wrong.connections, 0u);
}

// The names are sorted because a directory iterator gives no fixed order, and two listings are
// compared as they are.
std::vector<std::string> folder_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Reads the file byte for byte. A file that cannot be opened gives an empty string and no failure,
// so a test that needs real content has to check for that itself.
std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A sync file that cannot be read is an error with a next step, never an
// empty file: the local connections stay and the file is not rewritten,
// however many runs follow.
TEST(SyncRuns, AnUnreadableFileIsAProblemWithANextStepAndChangesNothing) {
  struct Case {
    const char* name;
    // Takes the bytes of a good file and returns those to write in its place.
    std::function<std::string(std::string)> damage;
    std::string error;
    std::string hint_starts;
  };
  // Each kind of damage has its own message. The flip keeps the length and changes the byte 20
  // from the end, and XOR with a nonzero value surely alters it; the index is unsigned, so the
  // file must have at least 20 bytes. Emptying leaves nothing to recognise, while the first 40
  // bytes are still known as the start of a sync file and are reported as an incomplete one.
  const Case cases[] = {
      {"a flipped byte", [](std::string b) { b[b.size() - 20] ^= 0x5a; return b; },
       "The sync file cannot be read: it is damaged or incomplete, or was changed outside Corvalith.",
       "Nothing was changed on this device and the file was left as it is. Restore an earlier version"},
      {"emptied", [](std::string) { return std::string(); },
       "The sync file cannot be read: it is not a Corvalith sync file.",
       "Nothing was changed on this device and the file was left as it is."},
      {"cut short", [](std::string b) { return b.substr(0, 40); },
       "The sync file cannot be read: it is incomplete (the cloud client may still be downloading it).",
       "Wait until the cloud drive has finished downloading the file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncFixture fx;
    const std::string folder = fx.sync_folder.path().string();
    // Two local folders give the run something to lose: were the damaged file taken for an empty
    // one, they could be deleted to match it.
    for (const char* name : {"One", "Two"}) {
      ASSERT_TRUE(show(fx.call("create_folder", std::string(R"({"name":")") + name + "\"}")).starts_with("ok"));
    }
    ASSERT_TRUE(fx.configure(folder, "a long passphrase").starts_with("ok"));
    const auto file = fx.sync_folder.path() / "Corvalith.connections.cvsync";
    const std::string damaged = c.damage(read_bytes(file));
    {
      // The block closes the stream, so the damaged bytes are on disk before the first run reads
      // them.
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << damaged;
    }
    // The second run shows that the first failure left nothing behind that would let a later one
    // succeed or rewrite the file.
    for (int run = 0; run < 2; ++run) {
      const SyncStatus status = run_connection_sync(fx.app);
      EXPECT_EQ(status.error, c.error);
      ASSERT_TRUE(status.hint);
      EXPECT_TRUE(status.hint->starts_with(c.hint_starts)) << *status.hint;
      EXPECT_EQ(status.connections, 0u);
    }
    // The hint has to reach the events as well as the returned status. The search ends inside the
    // hint's text, as only its beginning is given.
    EXPECT_NE(fx.statuses().back().find("\"hint\":\"" + c.hint_starts), std::string::npos) << fx.statuses().back();
    EXPECT_EQ(read_bytes(file), damaged) << "the file is left as it was";
    EXPECT_EQ(fx.fixture.state->store()->list_folders().value().size(), 2u) << "nothing local is deleted";
  }
}

// The folder's turn held as another installation's run on this machine
// holds it; released at the latest when it goes, whatever fails.
class OtherInstallation {
 public:
  // A flock belongs to the open file description, so this separate open of the folder keeps out
  // the runs in this very process as another process would. LOCK_EX without LOCK_NB blocks until
  // the lock is free. If the open or the lock fails, held_ stays false, which is why each test
  // asserts holds() first.
  explicit OtherInstallation(const std::string& folder)
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX) == 0;
  }
  // A copy would close the same descriptor a second time, so copying is ruled out.
  OtherInstallation(const OtherInstallation&) = delete;
  OtherInstallation& operator=(const OtherInstallation&) = delete;
  ~OtherInstallation() { release(); }
  // Tells whether the constructor got the lock; a later release does not change the answer.
  bool holds() const { return held_; }
  // Closing the descriptor gives up the lock. The exchange leaves -1 behind, so the destructor
  // does nothing after an explicit release and a second call is harmless.
  void release() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  // It is -1 when the open failed or after release.
  int fd_;
  bool held_ = false;
};

// Another installation on this machine has the folder's turn (its lock is
// held here as that process would hold it): the run says what it waits for,
// Cancel ends the wait, and nothing is written; the next run syncs.
TEST(SyncRuns, AWaitForAnotherInstallationsTurnIsToldAndEndsOnCancel) {
  SyncFixture fx;
  const std::string folder = fx.sync_folder.path().string();
  ASSERT_TRUE(fx.configure(folder, "a long passphrase").starts_with("ok"));
  // Only sync_now's own run is asked for while the lock is held.
  ASSERT_TRUE(fx.app.folder_sync->stop_and_wait(10s));
  // Gives the waiting run a change that is not yet in the file, so the status can say pending and
  // the file must differ once a run has gone through.
  ASSERT_TRUE(show(fx.call("create_folder", R"({"name":"Made while waiting"})")).starts_with("ok"));
  const auto file = fx.sync_folder.path() / "Corvalith.connections.cvsync";
  const std::string before = read_bytes(file);
  // Declared before the lock on purpose. Locals go in reverse order, and the future of std::async
  // blocks in its destructor until its thread ends, so the lock has to be released first or a
  // failed assertion would leave the test hanging.
  std::future<std::string> running;
  OtherInstallation other(folder);
  ASSERT_TRUE(other.holds());
  const std::string waiting = "Waiting for another Corvalith to finish syncing this folder\u2026";
  // Looks through all the statuses sent so far, so the message still counts if another status has
  // followed it.
  const auto told = [&] {
    for (const std::string& status : fx.statuses()) {
      if (status.find("\"waiting\":\"" + waiting + "\"") != std::string::npos) return true;
    }
    return false;
  };
  running = std::async(std::launch::async, [&] { return show(fx.call("sync_now")); });
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!told() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(told()) << (fx.statuses().empty() ? "" : fx.statuses().back());
  // The call is still open 200 ms after the message, so the run really waits and has not merely
  // said so.
  EXPECT_EQ(running.wait_for(200ms), std::future_status::timeout) << "the run waits its turn";
  const auto cancelled_at = std::chrono::steady_clock::now();
  EXPECT_EQ(show(fx.call("sync_cancel")), "ok null");
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  // The lock is still held here, so an end within two seconds can only come from the cancel.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 2s);
  // The run answers the status it left, which says it was cancelled; the
  // last sync that worked stays told.
  const std::string reply = running.get();
  EXPECT_NE(reply.find("\"running\":false"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\"waiting\":null"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\"pending\":true"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\"has_passphrase\":true"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\"error\":\"The sync was cancelled while another Corvalith was syncing this "
                       "folder; nothing was changed.\""),
            std::string::npos)
      << reply;
  // This search must find nothing: the time of the configure's sync is still there, so the field
  // is not null.
  EXPECT_EQ(reply.find("\"last_synced_at\":null"), std::string::npos) << reply;
  // substr(3) drops the "ok " of the reply. What is left must equal the last event, so whoever
  // listens to events and whoever made the call see the same state.
  EXPECT_EQ(fx.statuses().back(), reply.substr(3));
  EXPECT_EQ(read_bytes(file), before) << "nothing is written while another run has the folder";
  other.release();

  const std::string next = show(fx.call("sync_now"));
  EXPECT_NE(next.find("\"error\":null"), std::string::npos) << next;
  EXPECT_NE(next.find("\"pending\":false"), std::string::npos) << next;
  // The folder made during the wait is in the file now, so its bytes differ.
  EXPECT_NE(read_bytes(file), before);
}

// The folder changes while a run waits for another installation's turn: the
// watcher's run queues behind it. Cancel ends both, and no run is left waiting.
TEST(SyncRuns, ACancelLeavesNoRunWaitingBehindIt) {
  SyncFixture fx;
  const std::string folder = fx.sync_folder.path().string();
  ASSERT_TRUE(fx.configure(folder, "a long passphrase").starts_with("ok"));
  // A fresh watcher, with nothing of the configure's own write left to tell.
  ASSERT_TRUE(fx.app.folder_sync->stop_and_wait(10s));
  start_folder_watchers(fx.app);
  // Taken with the watcher already running, so a rise above this number means a further background
  // thread: the run the watcher started.
  const int watching = fx.app.folder_sync->background->load();
  const std::uint32_t runs = fx.app.folder_sync->connection_runs.load();
  const auto file = fx.sync_folder.path() / "Corvalith.connections.cvsync";
  const std::string before = read_bytes(file);
  // Before the lock: it is released before the run is waited for.
  std::future<std::string> running;
  OtherInstallation other(folder);
  ASSERT_TRUE(other.holds());
  running = std::async(std::launch::async, [&] { return show(fx.call("sync_now")); });
  // Only the newest status counts here, so an earlier wait that has ended does not pass for the
  // present one.
  const auto waits = [&] {
    const auto statuses = fx.statuses();
    return !statuses.empty() && statuses.back().find("\"waiting\":\"") != std::string::npos;
  };
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!waits() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(waits());
  // Another installation's change of the file, as its cloud client brings it.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), nullptr, 0), 0);
  until = std::chrono::steady_clock::now() + 10s;
  // The cancel may come only when the watcher's run exists, or there would be no second run for it
  // to end.
  while (fx.app.folder_sync->background->load() == watching && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(fx.app.folder_sync->background->load(), watching) << "the watcher started its run";

  EXPECT_EQ(show(fx.call("sync_cancel")), "ok null");
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  const std::string reply = running.get();
  EXPECT_NE(reply.find("\"error\":\"The sync was cancelled"), std::string::npos) << reply;
  // One run for sync_now and one for the watcher. The lock is still held, so the second can be
  // counted only if the cancel reached it as well.
  EXPECT_TRUE(fx.await_runs(runs + 2, 3s)) << "the watcher's run still waits: " << fx.statuses().back();
  // With both runs ended, the last status must not show the state of one that is still waiting.
  const std::string left = fx.statuses().back();
  EXPECT_NE(left.find("\"running\":false"), std::string::npos) << left;
  EXPECT_NE(left.find("\"waiting\":null"), std::string::npos) << left;
  EXPECT_NE(left.find("\"error\":\"The sync was cancelled"), std::string::npos) << left;
  EXPECT_EQ(read_bytes(file), before);
  other.release();

  // A change after the cancel is synced as any other.
  ASSERT_TRUE(show(fx.call("create_folder", R"({"name":"Made after the cancel"})")).starts_with("ok"));
  const std::string next = show(fx.call("sync_now"));
  EXPECT_NE(next.find("\"error\":null"), std::string::npos) << next;
  EXPECT_NE(read_bytes(file), before);
}

// The folder changes after the user cancelled a wait, while another
// installation still has the folder's turn: the watcher's new run waits
// too, and says that it is the watcher's run, not the one cancelled.
TEST(SyncRuns, AWatchersRunAfterACancelSaysItIsTheWatchers) {
  SyncFixture fx;
  const std::string folder = fx.sync_folder.path().string();
  ASSERT_TRUE(fx.configure(folder, "a long passphrase").starts_with("ok"));
  ASSERT_TRUE(fx.app.folder_sync->stop_and_wait(10s));
  start_folder_watchers(fx.app);
  const auto file = fx.sync_folder.path() / "Corvalith.connections.cvsync";
  OtherInstallation other(folder);
  ASSERT_TRUE(other.holds());
  // The key and both quotes belong to the search, so the text must match from end to end and the
  // user's message cannot be taken for the watcher's.
  const auto waiting_with = [&](const std::string& text) {
    const auto statuses = fx.statuses();
    return !statuses.empty() && statuses.back().find("\"waiting\":\"" + text + "\"") != std::string::npos;
  };
  const std::string users = "Waiting for another Corvalith to finish syncing this folder\u2026";
  const std::string watchers =
      "A change in the sync folder is waiting for another Corvalith to finish syncing this folder\u2026";
  std::future<std::string> running = std::async(std::launch::async, [&] { return show(fx.call("sync_now")); });
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!waiting_with(users) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(waiting_with(users)) << fx.statuses().back();
  EXPECT_EQ(show(fx.call("sync_cancel")), "ok null");
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  running.get();
  // Read once the cancelled run has answered, so the next run counted is the watcher's.
  const std::uint32_t runs = fx.app.folder_sync->connection_runs.load();

  // Another installation's change of the file, after the cancel.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), nullptr, 0), 0);
  until = std::chrono::steady_clock::now() + 10s;
  while (!waiting_with(watchers) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(waiting_with(watchers)) << fx.statuses().back();
  // The first cancel did not keep this run from waiting, and the lock is still held, so it needs a
  // cancel of its own to end.
  EXPECT_EQ(show(fx.call("sync_cancel")), "ok null");
  EXPECT_TRUE(fx.await_runs(runs + 1, 3s)) << "the watcher's run still waits: " << fx.statuses().back();
  other.release();
}

// Turning sync off, or choosing another folder, while a run waits for
// another installation's turn on the old folder: neither waits for that
// turn, and the status after it names the new folder (or none), which the
// change synced.
TEST(SyncRuns, AFolderChangeDoesNotWaitForTheOldFoldersTurn) {
  for (const bool turn_off : {true, false}) {
    SCOPED_TRACE(turn_off ? "sync_disable" : "sync_configure");
    // Each round has a fixture of its own, as the first one ends with sync turned off.
    SyncFixture fx;
    TempFolder other_folder;
    const std::string folder = fx.sync_folder.path().string();
    const std::string next = other_folder.path().string();
    ASSERT_TRUE(fx.configure(folder, "a long passphrase").starts_with("ok"));
    // No watcher is left, so the run started below is the one that waits on the old folder.
    ASSERT_TRUE(fx.app.folder_sync->stop_and_wait(10s));
    OtherInstallation other(folder);
    ASSERT_TRUE(other.holds());
    std::future<std::string> running = std::async(std::launch::async, [&] { return show(fx.call("sync_now")); });
    const auto waits = [&] {
      const auto statuses = fx.statuses();
      return !statuses.empty() && statuses.back().find("\"waiting\":\"") != std::string::npos;
    };
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!waits() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(waits());

    // The change gets its own thread so that the test can give up on it after a time limit and not
    // block along with it.
    std::future<std::string> changing = std::async(std::launch::async, [&] {
      return turn_off ? show(fx.call("sync_disable")) : fx.configure(next, "a long passphrase");
    });
    const bool answered = changing.wait_for(5s) == std::future_status::ready;
    // Never left hanging past the test: the cancel ends any wait.
    if (!answered) fx.call("sync_cancel");
    EXPECT_TRUE(answered) << "the change waited for the old folder's turn";
    const std::string reply = changing.get();
    EXPECT_TRUE(reply.starts_with("ok ")) << reply;
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
    // The waiting run ends although nobody cancelled it, and its error names the change of folder
    // as the reason.
    EXPECT_NE(running.get().find("\"error\":\"The sync folder was changed while this sync waited"), std::string::npos);

    const std::string status = show(fx.call("sync_status"));
    // The old run ends while the change is being made. If its last status came after that of the
    // change, listeners would be shown a folder that is no longer set.
    EXPECT_EQ(fx.statuses().back(), status.substr(3)) << "the old folder's status is not sent after the change";
    if (turn_off) {
      EXPECT_EQ(status, "ok " + std::string(kOff));
    } else {
      EXPECT_NE(status.find("\"folder\":" + json_text(next)), std::string::npos) << status;
      EXPECT_NE(status.find("\"error\":null"), std::string::npos) << status;
      // Time and error together show that configure synced the new folder itself, while the old
      // folder was still locked.
      EXPECT_EQ(status.find("\"last_synced_at\":null"), std::string::npos) << status;
      EXPECT_TRUE(std::filesystem::exists(other_folder.path() / "Corvalith.connections.cvsync"));
    }
    other.release();
  }
}

// Sync turned on while another installation has the folder's turn, and the
// wait cancelled: the folder stays set, with its passphrase, and the status
// says it has not synced yet.
TEST(SyncRuns, AFirstSyncCancelledWhileWaitingLeavesTheFolderSetButNotSynced) {
  SyncFixture fx;
  const std::string folder = fx.sync_folder.path().string();
  std::future<std::string> configuring;
  OtherInstallation other(folder);
  ASSERT_TRUE(other.holds());
  // Configure runs its first sync before it answers, so with the folder locked the call stays open
  // and needs a thread.
  configuring = std::async(std::launch::async, [&] { return fx.configure(folder, "a long passphrase"); });
  const auto until = std::chrono::steady_clock::now() + 10s;
  const auto waits = [&] {
    const auto statuses = fx.statuses();
    return !statuses.empty() && statuses.back().find("\"waiting\":\"") != std::string::npos;
  };
  while (!waits() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(waits());
  EXPECT_EQ(show(fx.call("sync_cancel")), "ok null");
  ASSERT_EQ(configuring.wait_for(10s), std::future_status::ready);
  const std::string reply = configuring.get();
  // Configure answers ok although its sync was cancelled: the settings were saved, and the
  // cancelled sync is told by the status alone.
  EXPECT_TRUE(reply.starts_with("ok ")) << reply;
  EXPECT_NE(reply.find("\"sync_folder\":" + json_text(folder)), std::string::npos) << reply;
  const std::string status = show(fx.call("sync_status"));
  EXPECT_NE(status.find("\"folder\":" + json_text(folder)), std::string::npos) << status;
  EXPECT_NE(status.find("\"has_passphrase\":true"), std::string::npos) << status;
  EXPECT_NE(status.find("\"last_synced_at\":null"), std::string::npos) << status;
  // The text differs from that of a cancel after an earlier success, because here there is no last
  // sync to fall back on.
  EXPECT_NE(status.find("\"error\":\"This folder is set for sync but has not synced yet: the sync was "
                        "cancelled while another Corvalith was syncing it. Nothing was changed.\""),
            std::string::npos)
      << status;
  EXPECT_FALSE(std::filesystem::exists(fx.sync_folder.path() / "Corvalith.connections.cvsync"));
  other.release();
  // The folder and the passphrase are already stored, so a plain sync_now completes the setup once
  // the lock is free.
  const std::string next = show(fx.call("sync_now"));
  EXPECT_NE(next.find("\"error\":null"), std::string::npos) << next;
  EXPECT_TRUE(std::filesystem::exists(fx.sync_folder.path() / "Corvalith.connections.cvsync"));
}

// A passphrase the folder's existing file refuses never turns sync on: the
// folder keeps its bytes, the setting and the stored passphrase stay as they were.
TEST(SyncCommands, PassphraseTheFileRefusesLeavesSyncOffAndTheFolderUntouched) {
  const std::string refused =
      R"(rejected {"kind":"auth","code":"sync_passphrase","message":"The sync passphrase does not match the one this sync file was written with.","detail":null,"hint":null,"action":null,"position":null})";
  struct Case {
    const char* name;
    std::optional<std::string> typed;   // given to sync_configure
    std::optional<std::string> stored;  // already in the secret store
  };
  // The second case types nothing, so the stored passphrase is tried. In the third the right one
  // is stored and a wrong one typed, and the refusal must not overwrite it.
  const std::vector<Case> cases = {
      {"typed", "not the same one", std::nullopt},
      {"stored on this device", std::nullopt, "not the same one"},
      {"typed over the right stored one", "not the same one", "a long passphrase"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncFixture fx;
    const std::string folder = fx.sync_folder.path().string();
    // Writes the file with the right passphrase, then turns sync off, which leaves the file but
    // removes the setting and the stored passphrase.
    ASSERT_TRUE(fx.configure(folder, "a long passphrase").starts_with("ok"));
    ASSERT_TRUE(show(fx.call("sync_disable")).starts_with("ok"));
    const auto file = fx.sync_folder.path() / "Corvalith.connections.cvsync";
    const std::string before = read_bytes(file);
    // The names are compared besides the bytes, so a temporary or extra file left in the folder
    // would show too.
    const auto names_before = folder_names(fx.sync_folder.path());
    ASSERT_FALSE(before.empty());
    if (c.stored) {
      ASSERT_TRUE(fx.fixture.state->secrets()->set(store::kSyncPassphraseEntryName, *c.stored));
    }

    EXPECT_EQ(fx.configure(folder, c.typed), refused);
    EXPECT_EQ(read_bytes(file), before);
    EXPECT_EQ(folder_names(fx.sync_folder.path()), names_before);
    EXPECT_EQ(fx.fixture.state->store()->read_settings()->sync_folder, "");
    // Compared as optionals: where nothing was stored before, the refused attempt must not have
    // added an entry.
    EXPECT_EQ(fx.fixture.state->secrets()->get(store::kSyncPassphraseEntryName).value(), c.stored);
    EXPECT_EQ(fx.statuses().back(), kOff);

    // The passphrase the file was written with still turns it on.
    EXPECT_TRUE(fx.configure(folder, "a long passphrase").starts_with("ok"));
    EXPECT_EQ(fx.app.folder_sync->sync_status().error, std::nullopt);
  }
}

TEST(FolderWatchers, BurstGivesOneRunAndOwnWritesEndTheChain) {
  SyncFixture fx;
  const std::string folder = fx.sync_folder.path().string();
  ASSERT_TRUE(fx.configure(folder, "a long passphrase").starts_with("ok"));
  const std::uint32_t after_configure = fx.app.folder_sync->connection_runs.load();
  // The configure run's own write may wake the watcher once; that run
  // writes nothing, so nothing follows it.
  std::this_thread::sleep_for(1500ms);
  const std::uint32_t settled = fx.app.folder_sync->connection_runs.load();
  // One extra run is allowed for but not required, as the configure's own write may or may not
  // wake the watcher. The counts below start from this settled value.
  EXPECT_LE(settled, after_configure + 1);

  const std::string file = (fx.sync_folder.path() / "Corvalith.connections.cvsync").string();
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    // The same bytes are written each time, so the run they wake finds nothing new to write and
    // cannot wake the watcher again.
    ASSERT_TRUE(write_file_atomic(file, bytes));
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(fx.await_runs(settled + 1));
  // Four sleeps of 100 ms come before the fifth write, so it starts 400 ms in at the earliest. A
  // run that needs about 500 ms of quiet after it cannot end before 900 ms, while one started by
  // the first write would.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms) << "the run waits for a quiet moment";
  std::this_thread::sleep_for(1500ms);
  // After further time to settle, the five writes still count as a single run.
  EXPECT_EQ(fx.app.folder_sync->connection_runs.load(), settled + 1);

  // Other names in the folder wake nothing; a cloud placeholder does.
  std::ofstream(fx.sync_folder.path() / "notes.txt") << "x";
  std::ofstream(fx.sync_folder.path() / ".hidden.tmp") << "x";
  std::this_thread::sleep_for(1000ms);
  // Neither the unrelated name nor the hidden one raised the counter, so the placeholder written
  // next accounts for the run after it.
  EXPECT_EQ(fx.app.folder_sync->connection_runs.load(), settled + 1);
  std::ofstream(fx.sync_folder.path() / ".Corvalith.connections.cvsync.icloud") << "x";
  EXPECT_TRUE(fx.await_runs(settled + 2));
}

// A saved change goes out by itself, as a change in the folder does; until
// it is in the file the status says a change is waiting.
TEST(SyncRuns, ALocalChangeIsPendingUntilARunWritesIt) {
  SyncFixture fx;
  const std::string folder = fx.sync_folder.path().string();
  ASSERT_TRUE(fx.configure(folder, "a long passphrase").starts_with("ok"));
  EXPECT_FALSE(fx.app.folder_sync->sync_status().pending);
  // Connects a saved change to a sync request. It is set after the configure, so requests through
  // this hook come only from the folder made below. It refers to the fixture, whose destructor
  // waits for the background runs to end.
  fx.app.folder_sync->connection_sync_requested = [&fx] { request_connection_sync(fx.app); };
  // The number of events so far is also the index of the first one that create_folder will send.
  const std::size_t before = fx.statuses().size();

  ASSERT_TRUE(show(fx.call("create_folder", R"({"name":"Team"})")).starts_with("ok"));
  const auto statuses = fx.statuses();
  ASSERT_GT(statuses.size(), before);
  EXPECT_NE(statuses[before].find("\"pending\":true"), std::string::npos) << statuses[before];

  const auto file_holds_team = [&] {
    // Decrypting fills the slot with the key, which is wiped as soon as the payload has been read.
    // If the file cannot be read at that moment the lambda gives false and the loop tries again.
    std::optional<store::SyncKey> slot;
    auto payload = store::decrypt_sync_file(folder + "/Corvalith.connections.cvsync", "a long passphrase", slot);
    store::forget_key(slot);
    return payload && payload->folders.size() == 1 && payload->folders[0].name == "Team";
  };
  const auto until = std::chrono::steady_clock::now() + 10s;
  // Both conditions are waited for, as the file can hold the change shortly before the status
  // stops calling it pending.
  while (!(file_holds_team() && !fx.app.folder_sync->sync_status().pending) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(file_holds_team()) << "the change reached the file without Sync now";
  EXPECT_FALSE(fx.app.folder_sync->sync_status().pending);
  EXPECT_NE(fx.statuses().back().find("\"pending\":false"), std::string::npos) << fx.statuses().back();
}

TEST(FolderWatchers, MissingFolderIsNoWatcherAndTheStatusSaysWhy) {
  SyncFixture fx;
  const std::string folder = fx.sync_folder.path().string();
  ASSERT_TRUE(fx.configure(folder, "a long passphrase").starts_with("ok"));
  std::filesystem::remove_all(fx.sync_folder.path());
  // Starting watchers on a folder that is gone must not fail; it leaves the pointer empty, and the
  // reason is told by the next run.
  start_folder_watchers(fx.app);
  {
    // The pointer is shared with background threads, so it is read under its lock, and the block
    // gives the lock back before the run below.
    std::lock_guard lock(fx.app.folder_sync->sync_watcher_lock);
    EXPECT_FALSE(fx.app.folder_sync->sync_watcher);
  }
  const SyncStatus status = run_connection_sync(fx.app);
  EXPECT_EQ(status.error, "The sync folder " + folder + " is not available.");
  // Puts the folder back before the fixture goes, as its TempFolder still names this path.
  std::filesystem::create_directories(fx.sync_folder.path());
}

TEST(ScriptsRequests, RequestsWithinTheDelayGiveOneRun) {
  SyncFixture fx;
  for (int i = 0; i < 3; ++i) request_scripts_folder_sync(fx.app);
  // Every requested run has ended once no background thread is left.
  ASSERT_TRUE(fx.app.folder_sync->stop_and_wait(30s));
  // Three requests in quick succession are merged into one run, which is counted even though no
  // scripts folder is set.
  EXPECT_EQ(fx.app.folder_sync->scripts_runs.load(), 1u);
  EXPECT_EQ(show(fx.call("scripts_folder_status")), R"(ok {"folder":null,"report":null,"error":null})");
}

}  // namespace
}  // namespace cv::app

namespace cv::app {
namespace {

// A secret store whose bus has gone: every call fails as the keyring's would.
class DeadKeyring final : public store::SecretStore {
 public:
  Result<std::optional<std::string>> get(std::string_view) override { return std::unexpected(dead()); }
  Result<void> set(std::string_view, std::string_view) override { return std::unexpected(dead()); }
  Result<void> remove(std::string_view) override { return std::unexpected(dead()); }
  store::SecretStoreStatus status() override { return {false, "Secret Service", dead().message}; }

 private:
  // One source for the error, so the failing calls and the status give the same message.
  static AppError dead() { return store::keychain_error("The name is not activatable"); }
};

TEST(SyncRuns, DeadKeyringIsAKeychainErrorAndTheKeyIsWiped) {
  SyncFixture fx;
  const std::string folder = fx.sync_folder.path().string();
  ASSERT_TRUE(fx.configure(folder, "a long passphrase").starts_with("ok"));
  {
    // The lock is held just for this look at the key, and is free again before the run that has to
    // work with it.
    std::lock_guard lock(fx.app.folder_sync->key_lock);
    ASSERT_TRUE(fx.app.folder_sync->key) << "the first run keeps its key";
  }
  // Shares the store, clock and event sink with the fixture; only the secret store is exchanged,
  // so the folder is still set and the run gets as far as the keyring.
  auto dead = std::make_shared<AppState>(fx.fixture.state->store(), std::make_shared<DeadKeyring>(), nullptr,
                                         AppStateOptions{fx.fixture.clock, fx.fixture.events.sink(), std::nullopt});
  // Uses the same FolderSync, so the key kept by the first run is the one that has to disappear.
  Application app{dead, fx.app.folder_sync, fx.app.compares};
  const SyncStatus status = run_connection_sync(app);
  // A keyring that cannot be asked is not the same as a missing entry: the passphrase still counts
  // as present, and the error tells what failed.
  EXPECT_TRUE(status.has_passphrase);
  EXPECT_EQ(status.error, "Secret Service error: The name is not activatable");
  std::lock_guard lock(fx.app.folder_sync->key_lock);
  EXPECT_FALSE(fx.app.folder_sync->key);
}

TEST(ScriptsFolderCommands, ChoosingAndTurningOff) {
  SyncFixture fx;
  TempFolder scripts;
  const std::string folder = scripts.path().string();
  const std::string on = show(fx.call("set_scripts_folder", "{\"folder\":" + json_text(folder) + "}"));
  ASSERT_TRUE(on.starts_with("ok {")) << on;
  EXPECT_NE(on.find("\"scripts_folder\":" + json_text(folder)), std::string::npos);
  const std::string status = show(fx.call("scripts_folder_status"));
  EXPECT_NE(status.find("\"report\":{\"folder\":"), std::string::npos) << status;

  // An empty string is refused like a relative path; turning the folder off takes a JSON null, as
  // below.
  for (const std::string& bad : {std::string(""), std::string("relative/path")}) {
    const std::string reply = show(fx.call("set_scripts_folder", "{\"folder\":" + json_text(bad) + "}"));
    EXPECT_NE(reply.find("Choose a folder with the folder dialog."), std::string::npos) << reply;
  }
  const std::string file = (scripts.path() / "file.txt").string();
  std::ofstream(file) << "x";
  const std::string not_folder = show(fx.call("set_scripts_folder", "{\"folder\":" + json_text(file) + "}"));
  EXPECT_NE(not_folder.find(file + " is not a folder."), std::string::npos) << not_folder;
  // The three refusals changed nothing, so the folder chosen first is still set.
  EXPECT_EQ(fx.fixture.state->store()->read_settings()->scripts_folder, folder);

  ASSERT_TRUE(show(fx.call("set_scripts_folder", "{\"folder\":null}")).starts_with("ok {"));
  EXPECT_EQ(fx.fixture.state->store()->read_settings()->scripts_folder, "");
  // Turning off also empties the stored index, so a folder chosen later does not start from the
  // entries of this one.
  EXPECT_EQ(fx.fixture.state->store()->kv_get(store::kScriptsFolderIndexKey).value(), json::Value::object());
  EXPECT_EQ(fx.fixture.events.events().back(),
            (std::pair<std::string, std::string>{"scripts-folder", R"({"folder":null,"report":null,"error":null})"}));
  // Declared last, so the lock is released before the fixture's destructor stops the background
  // work.
  std::lock_guard lock(fx.app.folder_sync->scripts_watcher_lock);
  EXPECT_FALSE(fx.app.folder_sync->scripts_watcher);
}

TEST(FolderWatchers, ScriptsFolderChangesWakeUnlessHidden) {
  SyncFixture fx;
  TempFolder scripts;
  ASSERT_TRUE(show(fx.call("set_scripts_folder", "{\"folder\":" + json_text(scripts.path().string()) + "}"))
                  .starts_with("ok"));
  const auto runs = [&] { return fx.app.folder_sync->scripts_runs.load(); };
  // Returns whether at least that many runs were counted within five seconds; the count is a
  // total, not an increase.
  const auto await_scripts_runs = [&](std::uint32_t count) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (runs() < count && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    return runs() >= count;
  };
  const std::uint32_t start = runs();
  std::this_thread::sleep_for(1000ms);
  const std::uint32_t settled = runs();
  // Choosing the folder may lead to one late run, so the checks below count from the settled
  // value.
  EXPECT_LE(settled, start + 1);

  std::filesystem::create_directories(scripts.path() / ".git" / "objects");
  // The file's own name is not hidden, but it lies below a hidden folder, which has to be enough
  // for it to be ignored.
  std::ofstream(scripts.path() / ".git" / "objects" / "x.sql") << "x";
  std::ofstream(scripts.path() / ".hidden.sql") << "x";
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(runs(), settled) << "hidden entries wake nothing";

  // A folder made after the watch began is watched as well.
  std::filesystem::create_directories(scripts.path() / "team" / "daily");
  // Gives the watcher a moment to take up the two new folders before a file appears in the inner
  // one.
  std::this_thread::sleep_for(100ms);
  std::ofstream(scripts.path() / "team" / "daily" / "report.sql") << "select 1;";
  ASSERT_TRUE(await_scripts_runs(settled + 1));
  // The run awaited above may have been woken by the new folders before the file was there, so a
  // later run gets time to import it.
  std::this_thread::sleep_for(1200ms);
  bool imported = false;
  const auto scripts_now = fx.fixture.state->store()->list_scripts();
  ASSERT_TRUE(scripts_now);
  for (const auto& s : *scripts_now) {
    // The script takes its name from the file without .sql, and its folder is the path below the
    // scripts folder: team/daily/report.sql becomes report in team/daily.
    imported = imported || (s.name == "report" && s.folder == "team/daily");
  }
  EXPECT_TRUE(imported);
}

}  // namespace
}  // namespace cv::app
