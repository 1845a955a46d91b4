// Two installations sharing one sync folder, driven through random sequences
// of saves, renames, moves, favourites, deletions and folder changes with
// runs at random moments. Once both are quiet they must hold the same
// folders and connections, and every change that lost against the other
// side's must have been named on both sides.
//
// Each seed is printed; CV_SYNC_RANDOM_SEEDS=<n> runs n more seeds and
// CV_SYNC_RANDOM_SEED=<s> runs just seed s.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/commands/command_test_util.hpp"
#include "app/sync/folder_sync.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/records/connection_draft.hpp"
#include "store/local_store.hpp"
#include "store/store_ops_test_util.hpp"
#include "store/sync/sync_file.hpp"
#include "store/sync/sync_payload.hpp"

namespace cv::app {
namespace {

using namespace std::chrono_literals;
using testing::CommandFixture;
using testing::TempFolder;

constexpr std::string_view kPassphrase = "two installations";

std::string json_text(std::string_view text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

// The seeds of one run of the suite: a fixed set in CI, more on demand.
std::vector<std::uint32_t> seeds(std::uint32_t fixed) {
  if (const char* one = std::getenv("CV_SYNC_RANDOM_SEED")) {
    return {static_cast<std::uint32_t>(std::strtoul(one, nullptr, 10))};
  }
  std::uint32_t count = fixed;
  if (const char* more = std::getenv("CV_SYNC_RANDOM_SEEDS")) {
    count += static_cast<std::uint32_t>(std::strtoul(more, nullptr, 10));
  }
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = 0; i < count; ++i) out.push_back(1000 + i * 7919);
  return out;
}

// One installation: its own data, secret store and folder-sync state.
struct Installation : CommandFixture {
  Installation(std::string name, bool background) {
    FolderSyncOptions options{{8, 1, 1}, 100ms, 200ms, 100ms, std::move(name)};
    app.folder_sync = std::make_shared<FolderSync>(options);
    if (background) {
      app.folder_sync->connection_sync_requested = [this] { request_connection_sync(app); };
    }
  }
  ~Installation() { EXPECT_TRUE(app.folder_sync->stop_and_wait(20s)); }

  json::Value ok(std::string_view command, const std::string& args) {
    CommandOutcome outcome = call(command, args);
    EXPECT_TRUE(outcome.ok) << command << " " << args << ": " << outcome.json;
    auto value = json::parse(outcome.json);
    return value ? std::move(*value) : json::Value();
  }
  store::LocalStore& store() { return *fixture.state->store(); }
  std::vector<SavedConnection> connections() { return store().list_connections().value(); }
  std::vector<Folder> folders() { return store().list_folders().value(); }
  std::optional<SavedConnection> connection(const std::string& id) {
    for (auto& c : connections()) {
      if (c.id == id) return c;
    }
    return std::nullopt;
  }
  std::optional<Folder> folder(const std::string& id) {
    for (auto& f : folders()) {
      if (f.id == id) return f;
    }
    return std::nullopt;
  }
  // Every sentence a published status carried.
  std::vector<std::string> said() {
    std::vector<std::string> out;
    for (const auto& [name, payload] : fixture.events.events()) {
      if (name != "sync-status") continue;
      auto status = json::parse(payload);
      if (!status) continue;
      const json::Value* warnings = status->find("warnings");
      if (warnings == nullptr || !warnings->is_array()) continue;
      for (const auto& w : warnings->as_array()) out.push_back(w.as_string());
    }
    return out;
  }
};

// What the test knows of every change: its record, its value and the
// changes it was made on top of (the value the installation held then).
struct Change {
  std::string key;  // "c:" or "f:" with the record id
  int side = 0;
  bool deletion = false;
  std::string value;   // the record's value after it; empty for a deletion
  std::string parent;  // the value the installation held before it
};

struct Script {
  std::mt19937 rng;
  std::vector<Change> changes;
  std::map<std::string, std::string> labels;  // key to "c3" / "f2"
  int next_label = 0;
  int next_version = 0;

  explicit Script(std::uint32_t seed) : rng(seed) {}
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
  std::string version(const std::string& label) { return fmt::format("{} v{}", label, ++next_version); }
};

// A connection's value as the test compares it: name and favourite. Its
// folder may change without an edit, when a folder is deleted.
std::string value_of(const SavedConnection& c) { return c.name + (c.favorite ? " *" : ""); }

ConnectionDraft draft_of(const SavedConnection& c) {
  ConnectionDraft d;
  d.id = c.id;
  d.name = c.name;
  d.folder_id = c.folder_id;
  d.environment = c.environment;
  d.favorite = c.favorite;
  d.config = c.config;
  return d;
}

std::string draft_args(const ConnectionDraft& d) { return R"({"draft":)" + json::to_json(d) + "}"; }

// One random change on `side`, told to the script.
// A save of a connection into a folder the other side's sync deleted since
// it was read is refused, as the form's save would be: no change then.
bool saved_unless_its_folder_went(Installation& in, const ConnectionDraft& d, json::Value& saved) {
  const CommandOutcome outcome = in.call("save_connection", draft_args(d));
  if (!outcome.ok && d.folder_id && !in.folder(*d.folder_id) &&
      outcome.json.find("The folder chosen for this connection no longer exists") != std::string::npos) {
    return false;
  }
  EXPECT_TRUE(outcome.ok) << "save_connection " << draft_args(d) << ": " << outcome.json;
  auto value = json::parse(outcome.json);
  saved = value ? std::move(*value) : json::Value();
  return outcome.ok;
}

void change_something(Script& s, Installation& in, int side) {
  auto conns = in.connections();
  auto folders = in.folders();
  const auto any_folder = [&]() -> std::optional<std::string> {
    if (folders.empty() || s.pick(3) == 0) return std::nullopt;
    return folders[static_cast<std::size_t>(s.pick(static_cast<int>(folders.size())))].id;
  };
  const int what = s.pick(10);
  if (what <= 1 || conns.empty()) {
    const std::string label = fmt::format("c{}", ++s.next_label);
    ConnectionDraft d = store::testing::connection_draft(s.version(label));
    d.folder_id = any_folder();
    json::Value saved;
    if (!saved_unless_its_folder_went(in, d, saved)) return;
    const json::Value* id = saved.find("id");
    if (id == nullptr) return;
    const std::string key = "c:" + id->as_string();
    s.labels[key] = label;
    s.changes.push_back({key, side, false, d.name, ""});
    return;
  }
  const SavedConnection& c = conns[static_cast<std::size_t>(s.pick(static_cast<int>(conns.size())))];
  const std::string key = "c:" + c.id;
  if (what == 2 && folders.size() < 4) {
    const std::string label = fmt::format("f{}", ++s.next_label);
    json::Value made = in.ok("create_folder", R"({"name":)" + json_text(s.version(label)) + "}");
    const json::Value* id = made.find("id");
    if (id == nullptr) return;
    s.labels["f:" + id->as_string()] = label;
    s.changes.push_back({"f:" + id->as_string(), side, false, made.find("name")->as_string(), ""});
    return;
  }
  if ((what == 3 || what == 4) && !folders.empty()) {
    const Folder& f = folders[static_cast<std::size_t>(s.pick(static_cast<int>(folders.size())))];
    const std::string fkey = "f:" + f.id;
    if (what == 3) {
      const std::string name = s.version(s.labels[fkey]);
      in.ok("rename_folder", R"({"id":)" + json_text(f.id) + R"(,"name":)" + json_text(name) + "}");
      s.changes.push_back({fkey, side, false, name, f.name});
    } else {
      in.ok("delete_folder", R"({"id":)" + json_text(f.id) + "}");
      s.changes.push_back({fkey, side, true, "", f.name});
      // Its connections leave it: a change of theirs that can meet another.
      for (const auto& inside : conns) {
        if (inside.folder_id != f.id) continue;
        s.changes.push_back({"c:" + inside.id, side, false, value_of(inside), value_of(inside)});
      }
    }
    return;
  }
  switch (what) {
    case 5: {
      in.ok("set_favorite", R"({"id":)" + json_text(c.id) + R"(,"favorite":)" + (c.favorite ? "false" : "true") + "}");
      SavedConnection after = c;
      after.favorite = !c.favorite;
      s.changes.push_back({key, side, false, value_of(after), value_of(c)});
      return;
    }
    case 6:
      in.ok("delete_connection", R"({"id":)" + json_text(c.id) + "}");
      s.changes.push_back({key, side, true, "", value_of(c)});
      return;
    default: {
      ConnectionDraft d = draft_of(c);
      d.name = s.version(s.labels[key]);
      if (what == 7) d.folder_id = any_folder();
      json::Value saved;
      if (!saved_unless_its_folder_went(in, d, saved)) return;
      SavedConnection after = c;
      after.name = d.name;
      s.changes.push_back({key, side, false, value_of(after), value_of(c)});
      return;
    }
  }
}

// Folders by id and name, connections by id, name and favourite: what both
// installations must agree on.
std::map<std::string, std::string> holdings(Installation& in) {
  std::map<std::string, std::string> out;
  for (const auto& f : in.folders()) out["f:" + f.id] = f.name;
  for (const auto& c : in.connections()) {
    out["c:" + c.id] = value_of(c) + " in " + c.folder_id.value_or("-");
  }
  return out;
}

std::string value_held(Installation& in, const std::string& key) {
  if (key.starts_with("f:")) {
    auto f = in.folder(key.substr(2));
    return f ? f->name : "";
  }
  auto c = in.connection(key.substr(2));
  return c ? value_of(*c) : "";
}

void expect_agree(Installation& a, Installation& b, std::uint32_t seed) {
  EXPECT_EQ(holdings(a), holdings(b)) << "seed " << seed;
  // The file holds what both hold.
  std::optional<store::SyncKey> slot;
  const std::string folder = *a.app.folder_sync->sync_status().folder;
  auto file = store::decrypt_sync_file(folder + "/" + std::string(store::kSyncFileName), kPassphrase, slot);
  store::forget_key(slot);
  ASSERT_TRUE(file) << file.error().message;
  std::set<std::string> in_file;
  for (const auto& f : file->folders) in_file.insert("f:" + f.id);
  for (const auto& c : file->connections) in_file.insert("c:" + c.id);
  std::set<std::string> held;
  for (const auto& [key, value] : holdings(a)) held.insert(key);
  EXPECT_EQ(in_file, held) << "seed " << seed;
  for (Installation* side : {&a, &b}) {
    const SyncStatus status = side->app.folder_sync->sync_status();
    EXPECT_FALSE(status.pending) << "seed " << seed;
    EXPECT_FALSE(status.error) << "seed " << seed << ": " << *status.error;
  }
}

void configure(Installation& in, const std::string& folder) {
  in.ok("sync_configure", R"({"folder":)" + json_text(folder) + R"(,"passphrase":)" + json_text(kPassphrase) + "}");
}

// Runs are made by the test, one at a time, so it knows on top of which
// value every change was made: a change lost unless the record's final
// value was made on top of it (or is its own).
TEST(SyncRandom, TwoInstallationsAgreeAndNameEveryLostChange) {
  for (const std::uint32_t seed : seeds(6)) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::printf("two-installation sync, seed %u\n", seed);
    TempFolder shared;
    Installation a("north", false);
    Installation b("south", false);
    Installation* sides[] = {&a, &b};
    configure(a, shared.path().string());
    configure(b, shared.path().string());
    // Only the test starts runs here.
    ASSERT_TRUE(a.app.folder_sync->stop_and_wait(10s));
    ASSERT_TRUE(b.app.folder_sync->stop_and_wait(10s));
    Script s(seed);
    for (int step = 0; step < 40; ++step) {
      const int side = s.pick(2);
      if (s.pick(3) == 0) {
        run_connection_sync(sides[side]->app);
      } else {
        change_something(s, *sides[side], side);
      }
    }
    for (int round = 0; round < 3; ++round) {
      run_connection_sync(a.app);
      run_connection_sync(b.app);
    }
    expect_agree(a, b, seed);

    // A change's history: the value it was made on top of, and that value's.
    std::map<std::string, std::vector<std::size_t>> by_value;  // key + value to changes
    for (std::size_t i = 0; i < s.changes.size(); ++i) {
      if (!s.changes[i].deletion) by_value[s.changes[i].key + "=" + s.changes[i].value].push_back(i);
    }
    std::map<std::size_t, std::set<std::size_t>> history;
    for (std::size_t i = 0; i < s.changes.size(); ++i) {
      std::set<std::size_t>& h = history[i];
      const Change& c = s.changes[i];
      if (c.parent.empty()) continue;
      for (std::size_t p : by_value[c.key + "=" + c.parent]) {
        if (p >= i) continue;
        h.insert(p);
        h.insert(history[p].begin(), history[p].end());
      }
    }
    const auto said_a = a.said();
    const auto said_b = b.said();
    const auto named = [](const std::vector<std::string>& said, const std::string& label) {
      const std::string mark = "\u201c" + label + " v";
      return std::any_of(said.begin(), said.end(), [&](const std::string& w) { return w.find(mark) != std::string::npos; });
    };
    std::set<std::string> keys;
    for (const auto& c : s.changes) keys.insert(c.key);
    for (const std::string& key : keys) {
      const std::string final_value = value_held(a, key);
      std::set<std::size_t> kept;
      for (std::size_t i = 0; i < s.changes.size(); ++i) {
        const Change& c = s.changes[i];
        if (c.key != key) continue;
        if (final_value.empty() ? c.deletion : (!c.deletion && c.value == final_value)) {
          kept.insert(i);
          kept.insert(history[i].begin(), history[i].end());
        }
      }
      for (std::size_t i = 0; i < s.changes.size(); ++i) {
        const Change& c = s.changes[i];
        if (c.key != key || kept.contains(i)) continue;
        const std::string& label = s.labels[key];
        EXPECT_TRUE(named(said_a, label) && named(said_b, label))
            << "seed " << seed << ": change " << i << " of " << label << " on "
            << (c.side == 0 ? "north" : "south") << (c.deletion ? " (deletion)" : " to " + c.value)
            << " was lost; final \"" << final_value << "\"; north said " << said_a.size()
            << " things, south " << said_b.size();
      }
    }
  }
}

// Nothing but the installations' own triggers starts runs: every local
// change schedules one, the other side's write wakes its watcher, and
// changes land while runs work. Once quiet, both agree, nothing is
// pending, and a record only one side touched ends as that side left it.
TEST(SyncRandom, BackgroundRunsWriteEveryChangeAndLoseNone) {
  for (const std::uint32_t seed : seeds(2)) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::printf("two-installation background sync, seed %u\n", seed);
    TempFolder shared;
    Installation a("north", true);
    Installation b("south", true);
    Installation* sides[] = {&a, &b};
    configure(a, shared.path().string());
    configure(b, shared.path().string());
    Script s(seed);
    std::map<std::string, std::set<int>> touched;
    std::map<std::string, std::string> last_value;
    for (int step = 0; step < 30; ++step) {
      const int side = s.pick(2);
      const std::size_t before = s.changes.size();
      change_something(s, *sides[side], side);
      for (std::size_t i = before; i < s.changes.size(); ++i) {
        touched[s.changes[i].key].insert(side);
        last_value[s.changes[i].key] = s.changes[i].value;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(s.pick(4) * 60));
    }
    // Quiet: no run working or waiting and nothing pending on either side
    // for a while longer than a watcher's quiet period and a change's delay.
    const auto quiet_since = [&] {
      for (Installation* side : sides) {
        const SyncStatus st = side->app.folder_sync->sync_status();
        if (st.running || st.pending || side->app.folder_sync->connections_pending.load()) return false;
      }
      return true;
    };
    const auto until = std::chrono::steady_clock::now() + 30s;
    int calm = 0;
    while (calm < 15 && std::chrono::steady_clock::now() < until) {
      calm = quiet_since() ? calm + 1 : 0;
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_GE(calm, 15) << "seed " << seed << ": the installations never became quiet";
    expect_agree(a, b, seed);
    for (const auto& [key, who] : touched) {
      if (who.size() != 1) continue;
      // A folder deleted by the other side clears a connection's folder,
      // which is no edit of its name or favourite.
      EXPECT_EQ(value_held(a, key), last_value[key])
          << "seed " << seed << ": " << s.labels[key] << " was changed on one side only";
    }
  }
}

}  // namespace
}  // namespace cv::app
