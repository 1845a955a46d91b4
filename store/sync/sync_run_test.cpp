#include "store/sync/sync_run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <utility>
#include <fstream>

#include "core/fs/atomic_write.hpp"
#include "core/records/connection.hpp"
#include "store/secret_store.hpp"
#include "store/store_ops_test_util.hpp"
#include "store/sync/sync_payload.hpp"
#include "store/sync/sync_state.hpp"

namespace cv::store {
namespace {

using testing::StoreFixture;
using testing::TempDir;

constexpr SyncKeyParams kTestParams{8, 1, 1};
constexpr std::string_view kPassphrase = "shared passphrase";

// One installation: its own store, secret store and key cache.
struct Installation {
  StoreFixture fixture;
  MemorySecretStore secrets;
  std::optional<SyncKey> cache;
  std::string name;  // how the others name this installation

  Result<SyncReport> sync(const TempDir& folder, std::int64_t now,
                          std::string_view passphrase = kPassphrase) {
    return sync_connections_file(*fixture.store, secrets, folder.path().string(), passphrase,
                                 cache, kTestParams, now, name);
  }
  LocalStore& store() { return *fixture.store; }
  std::vector<SavedConnection> connections() { return store().list_connections().value(); }
  SavedConnection add(std::string id, std::string name, bool password = false, std::size_t hops = 0) {
    ConnectionDraft draft = testing::connection_draft(std::move(name));
    draft.id = std::move(id);
    std::vector<bool> flags;
    if (hops > 0) {
      SshTunnel tunnel;
      tunnel.host = SshHop{"jump.test", 22, "u", SshAuth{}};
      tunnel.jumps.assign(hops - 1, tunnel.host);
      draft.config.ssh = tunnel;
      flags.assign(hops, true);
    }
    auto saved = store().insert_connection(draft, password, flags);
    EXPECT_TRUE(saved) << saved.error().message;
    return saved.value_or(SavedConnection{});
  }
};

std::string sync_file(const TempDir& folder) { return folder.file(kSyncFileName); }

TEST(SyncRun, FirstRunWritesTheFileAndTheSecondChangesNothing) {
  TempDir folder;
  Installation a;
  a.add("c1", "Main");
  auto first = a.sync(folder, 1000);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->wrote_file);
  EXPECT_FALSE(first->changed);
  EXPECT_EQ(first->connections, 1u);
  EXPECT_TRUE(std::filesystem::exists(sync_file(folder)));
  auto state = load_sync_state(a.store());
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->state.known.contains("c:c1"));
  EXPECT_EQ(state->state.known.at("c:c1").stamp, (Stamp{1000, state->state.device_id}));

  const auto written = std::filesystem::last_write_time(sync_file(folder));
  auto second = a.sync(folder, 2000);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_FALSE(second->wrote_file);
  EXPECT_FALSE(second->changed);
  EXPECT_EQ(std::filesystem::last_write_time(sync_file(folder)), written);
  EXPECT_EQ(load_sync_state(a.store())->state.last_synced_at, 2000);
}

TEST(SyncRun, TwoInstallationsShareEditsAndDeletionsButNoSecrets) {
  TempDir folder;
  Installation a;
  Installation b;
  a.add("c1", "Main", /*password=*/true, /*hops=*/1);
  ASSERT_TRUE(a.secrets.set("c1", "db-password-1"));
  ASSERT_TRUE(a.sync(folder, 1000));

  auto joined = b.sync(folder, 1100);
  ASSERT_TRUE(joined) << joined.error().message;
  EXPECT_TRUE(joined->changed);
  ASSERT_EQ(b.connections().size(), 1u);
  EXPECT_EQ(b.connections()[0].name, "Main");
  EXPECT_FALSE(b.connections()[0].has_password);
  EXPECT_EQ(b.connections()[0].ssh_secrets, std::vector<bool>{false});

  ConnectionDraft edit = testing::connection_draft("Main (edited)");
  edit.id = "c1";
  edit.config = b.connections()[0].config;
  ASSERT_TRUE(b.store().insert_connection(edit, false, {false}));
  ASSERT_TRUE(b.sync(folder, 1200));
  auto seen = a.sync(folder, 1300);
  ASSERT_TRUE(seen) << seen.error().message;
  EXPECT_TRUE(seen->changed);
  EXPECT_EQ(a.connections()[0].name, "Main (edited)");
  EXPECT_TRUE(a.connections()[0].has_password) << "a local password stays with the edited row";

  // Deleted on B: gone on A with its password and every SSH entry.
  ASSERT_TRUE(a.secrets.set(ssh_secret_name("c1", 0), "hop-secret"));
  ASSERT_TRUE(b.store().delete_connection("c1"));
  ASSERT_TRUE(b.sync(folder, 1400));
  auto deleted = a.sync(folder, 1500);
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_TRUE(deleted->changed);
  EXPECT_TRUE(a.connections().empty());
  EXPECT_FALSE(a.secrets.get("c1").value());
  EXPECT_FALSE(a.secrets.get(ssh_secret_name("c1", 0)).value());

  // No secret reaches the folder: the payload holds settings only.
  std::optional<SyncKey> cache;
  auto payload = decrypt_sync_file(sync_file(folder), kPassphrase, cache);
  ASSERT_TRUE(payload);
  EXPECT_EQ(write_sync_payload(*payload).find("db-password-1"), std::string::npos);
}

// Both sides edit the same connection between two syncs: the newer edit is
// kept, the run that merges them names the connection and whose edit went,
// and the other side's next run says it too, naming this installation when
// the file knows its name.
TEST(SyncRun, AnEditReplacedByAnotherInstallationIsNamedOnBothSides) {
  struct Case {
    const char* name;
    std::int64_t b_at;  // when B writes its edit
    std::int64_t a_at;  // when A merges its own edit with B's
    std::string kept;
    std::string said_on_a;
    std::string said_on_b;
  };
  const Case cases[] = {
      {"A's edit is newer", 1200, 1300, "Main (A)",
       "\u201cMain (A)\u201d was edited on another installation too: that edit was replaced by the newer one made "
       "here.",
       "\u201cMain (B)\u201d was edited on the installation \u201cnorth\u201d too: the edit made here was replaced "
       "by the newer one made there."},
      {"B's edit is newer", 1400, 1300, "Main (B)",
       "\u201cMain (A)\u201d was edited on another installation too: the edit made here was replaced by the newer "
       "one made there.",
       "\u201cMain (B)\u201d was edited on the installation \u201cnorth\u201d too: that edit was replaced by the "
       "newer one made here."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    Installation a;
    a.name = "north";
    Installation b;
    a.add("c1", "Main");
    ASSERT_TRUE(a.sync(folder, 1000));
    ASSERT_TRUE(b.sync(folder, 1100));
    const auto rename = [](Installation& side, std::string name) {
      ConnectionDraft edit = testing::connection_draft(std::move(name));
      edit.id = "c1";
      edit.config = side.connections()[0].config;
      ASSERT_TRUE(side.store().insert_connection(edit, false, {}));
    };
    rename(b, "Main (B)");
    auto written = b.sync(folder, c.b_at);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_TRUE(written->replaced.empty()) << "B's run met no other edit";
    rename(a, "Main (A)");
    auto merged = a.sync(folder, c.a_at);
    ASSERT_TRUE(merged) << merged.error().message;
    EXPECT_EQ(a.connections()[0].name, c.kept);
    EXPECT_EQ(merged->replaced, std::vector<std::string>{c.said_on_a});
    EXPECT_TRUE(merged->warnings.empty());
    auto told = b.sync(folder, 1500);
    ASSERT_TRUE(told) << told.error().message;
    EXPECT_EQ(b.connections()[0].name, c.kept);
    EXPECT_EQ(told->replaced, std::vector<std::string>{c.said_on_b});
    // Once told, the next runs of either side have nothing to say.
    for (Installation* side : {&a, &b, &a}) {
      auto again = side->sync(folder, 2000);
      ASSERT_TRUE(again);
      EXPECT_TRUE(again->replaced.empty()) << again->replaced.front();
    }
  }
}

// A deletion on one side and an edit on the other between two syncs: one
// beats the other by time, and both sides say which.
TEST(SyncRun, ADeletionMeetingAnEditIsNamedOnBothSides) {
  struct Case {
    const char* name;
    bool a_deletes;     // else B deletes and A edits
    std::int64_t b_at;  // B's run, first to write
    std::int64_t a_at;  // A's run, which meets B's change
    bool kept;
    std::string said_on_a;
    std::string said_on_b;
  };
  const Case cases[] = {
      {"A deletes after B's edit", true, 1200, 1300, false,
       "\u201cMain (B)\u201d was edited on another installation, but the deletion made here won: that edit was "
       "dropped.",
       "\u201cMain (B)\u201d was deleted on another installation: the deletion won and the edit made here was "
       "dropped."},
      {"A deletes before B's edit", true, 1400, 1300, true,
       "\u201cMain (B)\u201d was deleted here, but edited later on another installation: it was kept with that "
       "edit.",
       "\u201cMain (B)\u201d was deleted on another installation, but edited later here: it was kept with the edit "
       "made here."},
      {"A edits after B's deletion", false, 1200, 1300, true,
       "\u201cMain (A)\u201d was deleted on another installation, but edited later here: it was kept with the edit "
       "made here.",
       "\u201cMain (A)\u201d was deleted here, but edited later on another installation: it was kept with that "
       "edit."},
      {"A edits before B's deletion", false, 1400, 1300, false,
       "\u201cMain (A)\u201d was deleted on another installation: the deletion won and the edit made here was "
       "dropped.",
       "\u201cMain (A)\u201d was edited on another installation, but the deletion made here won: that edit was "
       "dropped."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    Installation a;
    Installation b;
    a.add("c1", "Main");
    ASSERT_TRUE(a.sync(folder, 1000));
    ASSERT_TRUE(b.sync(folder, 1100));
    Installation& deleter = c.a_deletes ? a : b;
    Installation& editor = c.a_deletes ? b : a;
    ConnectionDraft edit = testing::connection_draft(c.a_deletes ? "Main (B)" : "Main (A)");
    edit.id = "c1";
    edit.config = editor.connections()[0].config;
    ASSERT_TRUE(editor.store().insert_connection(edit, false, {}));
    ASSERT_TRUE(deleter.store().delete_connection("c1"));
    auto first = b.sync(folder, c.b_at);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_TRUE(first->replaced.empty());
    auto met = a.sync(folder, c.a_at);
    ASSERT_TRUE(met) << met.error().message;
    EXPECT_EQ(met->replaced, std::vector<std::string>{c.said_on_a});
    auto told = b.sync(folder, 1500);
    ASSERT_TRUE(told) << told.error().message;
    EXPECT_EQ(told->replaced, std::vector<std::string>{c.said_on_b});
    EXPECT_EQ(a.connections().size(), c.kept ? 1u : 0u);
    EXPECT_EQ(b.connections().size(), c.kept ? 1u : 0u);
  }
}

// A secret store that runs `during` once, on its first removal: a run
// removes secrets while it applies deletions, so this is another command
// changing the store while the run works.
class MidRunSecretStore final : public SecretStore {
 public:
  MemorySecretStore inner;
  std::function<void()> during;

  Result<std::optional<std::string>> get(std::string_view name) override { return inner.get(name); }
  Result<void> set(std::string_view name, std::string_view value) override { return inner.set(name, value); }
  Result<void> remove(std::string_view name) override {
    if (auto once = std::exchange(during, nullptr)) once();
    return inner.remove(name);
  }
  SecretStoreStatus status() override { return inner.status(); }
};

// A connection deleted here while a run applies another installation's
// changes is deleted everywhere by the next run, not brought back from the
// file that still holds it.
TEST(SyncRun, ADeletionWhileARunWorksIsNotUndone) {
  TempDir folder;
  Installation a;
  Installation b;
  a.add("c1", "Kept");
  a.add("c2", "Deleted while the run works");
  a.add("c3", "Deleted elsewhere");
  ASSERT_TRUE(a.sync(folder, 1000));
  ASSERT_TRUE(b.sync(folder, 1100));
  ASSERT_TRUE(b.store().delete_connection("c3"));
  ASSERT_TRUE(b.sync(folder, 1200));

  MidRunSecretStore secrets;
  secrets.during = [&] { ASSERT_TRUE(a.store().delete_connection("c2")); };
  auto run = sync_connections_file(a.store(), secrets, folder.path().string(), kPassphrase, a.cache,
                                   kTestParams, 1300);
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_TRUE(run->changed) << "the run applied the deletion of c3";
  ASSERT_FALSE(secrets.during) << "the deletion of c2 happened while the run worked";

  ASSERT_TRUE(a.sync(folder, 1400));
  ASSERT_TRUE(b.sync(folder, 1500));
  ASSERT_TRUE(a.sync(folder, 1600));
  for (Installation* side : {&a, &b}) {
    std::vector<std::string> names;
    for (const auto& c : side->connections()) names.push_back(c.name);
    EXPECT_EQ(names, std::vector<std::string>{"Kept"});
  }
}

// A connection edited here while a run applies its deletion by another
// installation keeps the edit, and the next runs of both sides bring it
// back there and say that the deletion was undone.
TEST(SyncRun, AnEditWhileARunAppliesADeletionIsKeptAndNamed) {
  TempDir folder;
  Installation a;
  Installation b;
  a.add("c1", "First");
  a.add("c2", "Second");
  ASSERT_TRUE(a.sync(folder, 1000));
  ASSERT_TRUE(b.sync(folder, 1100));
  ASSERT_TRUE(b.store().delete_connection("c1"));
  ASSERT_TRUE(b.store().delete_connection("c2"));
  ASSERT_TRUE(b.sync(folder, 1200));

  MidRunSecretStore secrets;
  secrets.during = [&] {
    ConnectionDraft edit = testing::connection_draft("Second (edited meanwhile)");
    edit.id = "c2";
    edit.config = a.connections()[1].config;
    ASSERT_TRUE(a.store().insert_connection(edit, false, {}));
  };
  auto run = sync_connections_file(a.store(), secrets, folder.path().string(), kPassphrase, a.cache,
                                   kTestParams, 1300);
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_FALSE(secrets.during) << "the edit happened while the run worked";
  ASSERT_EQ(a.connections().size(), 1u);
  EXPECT_EQ(a.connections()[0].name, "Second (edited meanwhile)");

  auto met = a.sync(folder, 1400);
  ASSERT_TRUE(met) << met.error().message;
  EXPECT_EQ(met->replaced,
            std::vector<std::string>{"\u201cSecond (edited meanwhile)\u201d was deleted on another installation, but "
                                     "edited later here: it was kept with the edit made here."});
  auto told = b.sync(folder, 1500);
  ASSERT_TRUE(told) << told.error().message;
  EXPECT_EQ(told->replaced,
            std::vector<std::string>{"\u201cSecond (edited meanwhile)\u201d was deleted here, but edited later on "
                                     "another installation: it was kept with that edit."});
  ASSERT_EQ(b.connections().size(), 1u);
  EXPECT_EQ(b.connections()[0].name, "Second (edited meanwhile)");
}

// Two installations on one machine whose runs overlap: the second waits
// for the first instead of writing between its read and its write, so
// neither one's change is overwritten while it counts it as synced.
TEST(SyncRun, OverlappingRunsOnOneMachineTakeTurns) {
  TempDir folder;
  Installation a;
  Installation b;
  a.add("c0", "Deleted by B");
  a.add("c1", "Renamed by B");
  a.add("c2", "Renamed by A");
  ASSERT_TRUE(a.sync(folder, 1000));
  ASSERT_TRUE(b.sync(folder, 1100));
  ASSERT_TRUE(b.store().delete_connection("c0"));
  ASSERT_TRUE(b.sync(folder, 1200));
  const auto rename = [](Installation& side, const std::string& id, std::string name) {
    for (const auto& c : side.connections()) {
      if (c.id != id) continue;
      ConnectionDraft edit = testing::connection_draft(std::move(name));
      edit.id = id;
      edit.config = c.config;
      ASSERT_TRUE(side.store().insert_connection(edit, false, {}));
    }
  };
  rename(a, "c2", "A's name");
  rename(b, "c1", "B's name");

  // B's run starts while A's works (A removes c0's secrets after it read
  // the file and before it writes it).
  std::thread b_run;
  std::atomic<bool> b_done{false};
  MidRunSecretStore secrets;
  secrets.during = [&] {
    b_run = std::thread([&] {
      EXPECT_TRUE(b.sync(folder, 1400));
      b_done = true;
    });
    for (int i = 0; i < 30 && !b_done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  auto run = sync_connections_file(a.store(), secrets, folder.path().string(), kPassphrase, a.cache,
                                   kTestParams, 1300);
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_TRUE(b_run.joinable());
  b_run.join();

  ASSERT_TRUE(a.sync(folder, 1500));
  ASSERT_TRUE(b.sync(folder, 1600));
  for (Installation* side : {&a, &b}) {
    std::vector<std::string> names;
    for (const auto& c : side->connections()) names.push_back(c.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"A's name", "B's name"}));
  }
}

TEST(SyncRun, FailuresChangeNothingStored) {
  TempDir folder;
  Installation a;
  Installation b;
  a.add("c1", "Main");
  ASSERT_TRUE(a.sync(folder, 1000));
  b.add("c2", "Mine");

  auto wrong = b.sync(folder, 1100, "another passphrase");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, "sync_passphrase");
  EXPECT_EQ(b.connections().size(), 1u);

  TempDir other;
  std::ofstream(other.file("Corvalith.connections.cvsync"), std::ios::binary) << "CVSYNC-cut";
  auto cut = b.sync(other, 1200);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message,
            "The sync file cannot be read: it is incomplete (the cloud client may still be "
            "downloading it).");
  EXPECT_EQ(b.connections().size(), 1u);

  const std::string gone = folder.file("missing");
  auto missing = sync_connections_file(b.store(), b.secrets, gone, kPassphrase, b.cache,
                                       kTestParams, 1300);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "The sync folder " + gone + " is not available.");

  TempDir icloud;
  std::ofstream(icloud.file(".Corvalith.connections.cvsync.icloud")) << "";
  auto placeholder = b.sync(icloud, 1400);
  ASSERT_FALSE(placeholder);
  EXPECT_TRUE(placeholder.error().message.starts_with("The sync file is in iCloud Drive"));
}

// A link at the sync file's name, placed by anybody who shares the folder,
// is never written through: a dangling one would make a file wherever it
// points, outside the folder. The run refuses and the link stays a link.
TEST(SyncRun, TheSyncFileIsNotWrittenThroughALink) {
  TempDir folder;
  TempDir outside;
  Installation a;
  a.add("c1", "Main");
  const std::string target = outside.file("made_by_link");
  std::filesystem::create_symlink(target, sync_file(folder));
  auto run = a.sync(folder, 1000);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message,
            "The sync file " + sync_file(folder) +
                " is a link, which Corvalith never writes through; nothing was synced.");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target)));
  EXPECT_TRUE(std::filesystem::is_symlink(sync_file(folder)));
  EXPECT_EQ(a.connections().size(), 1u);
}

TEST(SyncRun, ConflictCopiesAreMergedThenRemoved) {
  TempDir folder;
  Installation a;
  Installation b;
  a.add("c1", "Main");
  ASSERT_TRUE(a.sync(folder, 1000));
  ASSERT_TRUE(b.sync(folder, 1001));
  // B's next file lands beside A's as a cloud client's conflict copy.
  b.add("c2", "From B");
  ASSERT_TRUE(b.sync(folder, 1100));
  const std::string copy = folder.file("Corvalith.connections (conflict 1).cvsync");
  std::filesystem::rename(sync_file(folder), copy);
  std::filesystem::create_directory(folder.file("Corvalith.connections 2.cvsync"));
  a.add("c3", "From A");
  ASSERT_TRUE(a.sync(folder, 1150));  // A rewrites the main file; the copy is read as well
  EXPECT_FALSE(std::filesystem::exists(copy));
  EXPECT_TRUE(std::filesystem::is_directory(folder.file("Corvalith.connections 2.cvsync")));
  EXPECT_EQ(a.connections().size(), 3u);

  // A copy written with another passphrase is only a warning and stays.
  Installation c;
  TempDir elsewhere;
  c.add("c9", "Other");
  ASSERT_TRUE(c.sync(elsewhere, 1200, "different passphrase"));
  std::filesystem::copy_file(sync_file(elsewhere), folder.file("Corvalith.connections 3.cvsync"));
  auto warned = a.sync(folder, 1300);
  ASSERT_TRUE(warned) << warned.error().message;
  ASSERT_EQ(warned->warnings.size(), 1u);
  EXPECT_EQ(warned->warnings[0],
            "Corvalith.connections 3.cvsync: The sync passphrase does not match the one this sync "
            "file was written with.");
  EXPECT_FALSE(warned->wrote_file);
  EXPECT_TRUE(std::filesystem::exists(folder.file("Corvalith.connections 3.cvsync")));
}

TEST(SyncRun, AnotherSideReplacingTheFileBetweenRunsIsMerged) {
  TempDir folder;
  Installation a;
  Installation b;
  a.add("c1", "Main");
  ASSERT_TRUE(a.sync(folder, 1000));
  ASSERT_TRUE(b.sync(folder, 1001));
  // The other side writes its own file in one step, as a cloud client would.
  b.add("c2", "Second");
  ASSERT_TRUE(b.sync(folder, 1100));
  a.add("c3", "Third");
  auto merged = a.sync(folder, 1200);
  ASSERT_TRUE(merged) << merged.error().message;
  EXPECT_EQ(merged->connections, 3u);
  ASSERT_TRUE(b.sync(folder, 1300));
  EXPECT_EQ(b.connections().size(), 3u);
}

TEST(SyncRun, LostSyncStateLetsRemoteDeletionsWin) {
  TempDir folder;
  Installation a;
  Installation b;
  a.add("c1", "Main");
  ASSERT_TRUE(a.sync(folder, 1000));
  ASSERT_TRUE(b.sync(folder, 1001));
  ASSERT_TRUE(a.store().delete_connection("c1"));
  ASSERT_TRUE(a.sync(folder, 1100));
  // B loses its sync state: its stale copy of c1 must not come back.
  ASSERT_TRUE(b.store().kv_set(kSyncStateKey, json::Value::array()));
  auto run = b.sync(folder, 1200);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_TRUE(b.connections().empty());
  EXPECT_EQ(run->connections, 0u);
}

// A folder that refuses the write, read-only or full: the run fails, the old
// file stays whole and no temporary file is left beside it.
TEST(SyncRun, ReadOnlyAndFullFoldersKeepTheOldFileWhole) {
  CV_REQUIRE_PRIVATE_MOUNTS();
  TempDir folder;
  testing::TmpfsMount mount(folder.path(), 256);
  ASSERT_EQ(mount.error(), "");
  Installation a;
  a.add("c1", "Main");
  ASSERT_TRUE(a.sync(folder, 1000));
  const std::string before = testing::read_bytes(sync_file(folder));
  const auto only_the_file = [&] {
    std::size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
      entries += entry.path().filename() == "filler" ? 0 : 1;
    }
    return entries == 1;
  };

  a.add("c2", "More");
  ASSERT_TRUE(mount.set_read_only(true));
  auto read_only = a.sync(folder, 1100);
  ASSERT_TRUE(mount.set_read_only(false));
  ASSERT_FALSE(read_only);
  EXPECT_EQ(read_only.error().kind, ErrorKind::storage);
  EXPECT_TRUE(read_only.error().message.starts_with("Cannot write " + sync_file(folder) + ": "))
      << read_only.error().message;
  EXPECT_EQ(testing::read_bytes(sync_file(folder)), before);
  EXPECT_TRUE(only_the_file());

  {
    std::ofstream filler(folder.file("filler"), std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size())) {
    }
  }
  auto full = a.sync(folder, 1200);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, ErrorKind::storage);
  EXPECT_EQ(testing::read_bytes(sync_file(folder)), before);
  EXPECT_TRUE(only_the_file());

  std::filesystem::remove(folder.file("filler"));
  auto after = a.sync(folder, 1300);
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->connections, 2u);
}

TEST(SyncRun, ConflictCopyListingIgnoresOtherNames) {
  TempDir folder;
  for (const char* name : {"Corvalith.connections.cvsync", "Corvalith.connections (2).cvsync",
                           "corvalith.connections (3).cvsync", "Corvalith.connections 4.txt"}) {
    std::ofstream(folder.file(name)) << "x";
  }
  std::filesystem::create_directory(folder.file("Corvalith.connections 5.cvsync"));
  std::filesystem::create_symlink(folder.file("Corvalith.connections (2).cvsync"),
                                  folder.file("Corvalith.connections 6.cvsync"));
  EXPECT_EQ(list_conflict_copies(folder.path().string()),
            std::vector<std::string>{folder.file("Corvalith.connections (2).cvsync")});
}

}  // namespace
}  // namespace cv::store
