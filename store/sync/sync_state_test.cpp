/*
 * Pins down the sync state record and the stamping that relies on it. The record tests go from
 * parsed JSON to a state, from a state to its exact text and back, and through a real store
 * fixture, where the device id must survive a second load. The stamping test needs no store: it
 * builds a known map by hand, runs stamp_local_records over a few rows and checks which stamps are
 * kept, which are fresh and which tombstones are added.
 */
#include "store/sync/sync_state.hpp"

#include <gtest/gtest.h>

#include "core/json/value.hpp"
#include "core/records/connection.hpp"
#include "store/store_ops_test_util.hpp"

namespace cv::store {
namespace {

using testing::StoreFixture;

// How a stored record reads: what is tolerated, and what makes the whole
// record fall back to the default state (and so a new device id).
TEST(SyncStateRecord, ReadingRules) {
  struct Case {
    const char* name;
    const char* text;
    bool reads;
  };
  // Each refused text breaks one rule and otherwise reads, so a failure points at that rule.
  // Missing and unknown members are tolerated; wrong shapes, repeated members and fractional times
  // are not.
  const std::vector<Case> cases = {
      {"every member", R"({"device_id":"d","known":{"f:1":["0123456789abcdef",{"updated_at":5,"device":"d"}]},"tombstones":[],"last_synced_at":7})", true},
      {"stamp as an array", R"({"known":{"c:1":["h",[5,"d"]]}})", true},
      {"members missing", R"({})", true},
      {"unknown member", R"({"device_id":"d","later":1})", true},
      {"the array form", R"(["d",{},[],null])", true},
      {"known as an array", R"({"known":[]})", false},
      {"stamp without device", R"({"known":{"c:1":["h",{"updated_at":5}]}})", false},
      {"entry of three", R"({"known":{"c:1":["h",[5,"d"],1]}})", false},
      {"repeated member", R"({"device_id":"a","device_id":"b"})", false},
      {"fractional time", R"({"last_synced_at":1.5})", false},
      {"tombstone of another kind", R"({"tombstones":[{"kind":"script","id":"s","deleted_at":1,"device":"d"}]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = json::parse(c.text);
    // Every text must parse as JSON, so that a refusal can only come from read_sync_state and not
    // from a slip in the test text.
    ASSERT_TRUE(value) << value.error().message;
    SyncState state;
    EXPECT_EQ(read_sync_state(*value, state), c.reads);
  }
}

TEST(SyncStateRecord, WrittenInMemberOrderAndReadBack) {
  SyncState state;
  state.device_id = "d1";
  // "f:b" is added before "c:a", yet the expected text has "c:a" first, since the map orders by
  // key.
  state.known["f:b"] = {"00000000000000ff", {5, "d1"}};
  state.known["c:a"] = {"0000000000000001", {6, "d2"}};
  state.tombstones.push_back({TombstoneKind::connection, "x", 3, "d1"});
  const std::string text = write_sync_state(state);
  // The whole text is compared, so a change of member order or number form shows up here even if
  // the reader would still accept it.
  EXPECT_EQ(text,
            R"({"device_id":"d1","known":{"c:a":["0000000000000001",{"updated_at":6,"device":"d2"}],"f:b":["00000000000000ff",{"updated_at":5,"device":"d1"}]},"tombstones":[{"kind":"connection","id":"x","deleted_at":3,"device":"d1"}],"last_synced_at":null})");
  SyncState back;
  ASSERT_TRUE(read_sync_state(*json::parse(text), back));
  EXPECT_EQ(back, state);
  EXPECT_EQ(write_sync_state(SyncState{}), R"({"device_id":"","known":{},"tombstones":[],"last_synced_at":null})");
}

TEST(SyncStateRecord, LoadMakesAndKeepsTheDeviceId) {
  StoreFixture fx;
  auto first = load_sync_state(*fx.store);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->new_device);
  EXPECT_TRUE(testing::is_uuid_v4(first->state.device_id));
  // The second load goes through the store again, which shows that the first one saved the id it
  // made.
  auto again = load_sync_state(*fx.store);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->new_device);
  EXPECT_EQ(again->state.device_id, first->state.device_id);

  // A shape that does not read is replaced by a new record; text that is
  // not JSON at all fails the load.
  ASSERT_TRUE(fx.store->kv_set(kSyncStateKey, *json::parse(R"({"known":[]})")));
  auto replaced = load_sync_state(*fx.store);
  ASSERT_TRUE(replaced);
  // The unreadable known map costs the whole record, device id included, so this installation now
  // counts as a new device.
  EXPECT_TRUE(replaced->new_device);
  EXPECT_NE(replaced->state.device_id, first->state.device_id);
  // Written with SQL because kv_set takes a JSON value and could not store this text. The key is
  // spelled out and must match kSyncStateKey.
  fx.raw().exec("UPDATE kv SET value = 'not json' WHERE key = 'sync:state'");
  auto broken = load_sync_state(*fx.store);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with("Local storage data is invalid: "));
}

// One case for each outcome: "f1" is unchanged, "f2" renamed, folder "gone" already buried,
// connection "gone" newly missing, and "c1" differs only in its last use.
TEST(SyncStateStamping, KnownHashesKeepTheirStampsAndGoneRecordsAreBuried) {
  SyncState state;
  state.device_id = "me";
  const Folder kept{"f1", "Work"};
  const Folder renamed{"f2", "New name"};
  state.known["f:f1"] = {folder_content_hash("Work"), {10, "other"}};
  state.known["f:f2"] = {folder_content_hash("Old name"), {10, "other"}};
  state.known["f:gone"] = {folder_content_hash("x"), {10, "other"}};
  // This hash is never compared, because a known connection without a row is buried by its id
  // alone.
  state.known["c:gone"] = {"0000000000000000", {10, "other"}};
  SavedConnection used;
  used.id = "c1";
  used.name = "Main";
  used.last_used_at = 99;
  // The empty stamp does no harm: the hash does not cover it.
  state.known["c:c1"] = {connection_content_hash(synced_connection_of(used, {})), {11, "other"}};
  used.last_used_at = 12345;  // the last use does not travel
  std::vector<Tombstone> tombstones{{TombstoneKind::folder, "gone", 1, "other"}};
  auto stamped = stamp_local_records(state, {kept, renamed}, {used}, 500, tombstones);
  EXPECT_EQ(stamped.folders[0].stamp, (Stamp{10, "other"}));
  EXPECT_EQ(stamped.folders[1].stamp, (Stamp{500, "me"}));
  EXPECT_EQ(stamped.connections[0].stamp, (Stamp{11, "other"}));
  // Asserted, not just expected, because the next line reads the second element.
  ASSERT_EQ(tombstones.size(), 2u) << "no second tombstone for a folder already buried";
  EXPECT_EQ(tombstones[1], (Tombstone{TombstoneKind::connection, "gone", 500, "me"}));
}

}  // namespace
}  // namespace cv::store
