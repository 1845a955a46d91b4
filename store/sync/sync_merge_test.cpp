/*
 * Builds small payloads in memory, merges them and checks which version of each record survives,
 * with what stamp, and which tombstones remain. The helpers fill in only the fields that matter to
 * the merge, so each case reads as a list of names, times and devices. Payload order matters in
 * the cases, because the earlier payload wins a complete tie. The final test covers
 * payload_differs, which decides on content alone.
 */
#include "store/sync/sync_merge.hpp"

#include <gtest/gtest.h>

namespace cv::store {
namespace {

// Small times such as 5 or 6 are therefore within the retention time, and a negative one lies
// beyond it.
constexpr std::int64_t kNow = kTombstoneRetentionMs;  // the retention limit is 0

SyncedConnection connection(std::string id, std::string name, std::int64_t at, std::string device,
                            std::optional<std::string> folder = std::nullopt) {
  SyncedConnection c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.folder_id = std::move(folder);
  c.stamp = {at, std::move(device)};
  return c;
}

SyncPayload payload(std::vector<SyncedConnection> connections, std::vector<Tombstone> tombstones = {},
                    std::vector<SyncedFolder> folders = {}) {
  SyncPayload p;
  p.folders = std::move(folders);
  p.connections = std::move(connections);
  p.tombstones = std::move(tombstones);
  return p;
}

// The parameters follow the order of a stamp, time then device, so a deletion can be read against
// the edit beside it.
Tombstone buried(std::string id, std::int64_t at, std::string device,
                 TombstoneKind kind = TombstoneKind::connection) {
  return Tombstone{kind, std::move(id), at, std::move(device)};
}

// One connection in two versions, or a version and a deletion: which
// survives, by stamp order (time, then device as bytes, then the earlier
// payload).
TEST(SyncMerge, TiesAndDeletions) {
  struct Case {
    const char* name;
    std::vector<SyncPayload> payloads;
    const char* survivor;  // the name that survives, or null for none
    bool tombstone_kept;
  };
  // In the last pair with a record, the connection has time -5 and the limit is 0. A deletion at 0
  // is still in force and buries it; one at -1 has expired, so the connection stays although the
  // deletion is the newer of the two.
  const std::vector<Case> cases = {
      {"later edit wins", {payload({connection("c", "local", 5, "a")}), payload({connection("c", "remote", 6, "a")})},
       "remote", false},
      {"equal time, greater device", {payload({connection("c", "local", 5, "b")}), payload({connection("c", "remote", 5, "a")})},
       "local", false},
      {"device prefix is smaller", {payload({connection("c", "local", 5, "a")}), payload({connection("c", "remote", 5, "ab")})},
       "remote", false},
      {"complete tie keeps the local version", {payload({connection("c", "local", 5, "a")}), payload({connection("c", "remote", 5, "a")})},
       "local", false},
      {"edit after the deletion survives", {payload({connection("c", "edited", 7, "a")}), payload({}, {buried("c", 6, "b")})},
       "edited", false},
      {"deletion at the same time with a greater device wins", {payload({connection("c", "x", 6, "a")}), payload({}, {buried("c", 6, "b")})},
       nullptr, true},
      {"deletion at the same time with an equal device wins", {payload({connection("c", "x", 6, "a")}), payload({}, {buried("c", 6, "a")})},
       nullptr, true},
      {"deletion at the same time with a smaller device loses", {payload({connection("c", "x", 6, "b")}), payload({}, {buried("c", 6, "a")})},
       "x", false},
      {"tombstone at the retention limit stays",
       {payload({connection("c", "old", -5, "a")}), payload({}, {buried("c", kNow - kTombstoneRetentionMs, "b")})},
       nullptr, true},
      {"tombstone a millisecond older is dropped",
       {payload({connection("c", "old", -5, "a")}), payload({}, {buried("c", kNow - kTombstoneRetentionMs - 1, "b")})},
       "old", false},
      {"tombstone without a record stays", {payload({}), payload({}, {buried("c", 5, "b")})}, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SyncPayload merged = merge_sync_payloads(c.payloads, "me", kNow);
    EXPECT_EQ(merged.written_by, "me");
    EXPECT_EQ(merged.written_at, kNow);
    if (c.survivor == nullptr) {
      EXPECT_TRUE(merged.connections.empty());
    } else {
      // Stops the test here if the list is empty, since the next check reads its first element.
      ASSERT_EQ(merged.connections.size(), 1u);
      EXPECT_EQ(merged.connections[0].name, c.survivor);
    }
    // A tombstone is kept when it buried its record or never had one, and goes when the record
    // outlived it.
    EXPECT_EQ(merged.tombstones.size(), c.tombstone_kept ? 1u : 0u);
  }
}

TEST(SyncMerge, LaterTombstoneWinsAndGreaterDeviceBreaksTies) {
  auto merged = merge_sync_payloads(
      {payload({}, {buried("c", 5, "z")}), payload({}, {buried("c", 6, "a"), buried("d", 6, "a")}),
       payload({}, {buried("d", 6, "b")})},
      "me", kNow);
  ASSERT_EQ(merged.tombstones.size(), 2u);
  // Time is compared first: 6 beats 5 although device "z" is greater than "a".
  EXPECT_EQ(merged.tombstones[0], buried("c", 6, "a"));
  // Both deletions are at 6, so the greater device "b" decides, even though it comes in the later
  // payload.
  EXPECT_EQ(merged.tombstones[1], buried("d", 6, "b"));
}

TEST(SyncMerge, ConnectionOfADeletedFolderSurvivesWithoutAFolder) {
  auto merged = merge_sync_payloads(
      {payload({connection("c", "kept", 5, "a", "f")}, {}, {SyncedFolder{"f", "Work", {5, "a"}}}),
       payload({}, {buried("f", 6, "b", TombstoneKind::folder)})},
      "me", kNow);
  // The folder's stamp is 5 and its deletion 6, so the folder goes and the connection loses its
  // reference to it.
  EXPECT_TRUE(merged.folders.empty());
  ASSERT_EQ(merged.connections.size(), 1u);
  EXPECT_FALSE(merged.connections[0].folder_id);
  EXPECT_EQ(merged.connections[0].stamp, (Stamp{kNow, "me"})) << "leaving the folder is a change of its own";

  // The installation that still has it in the folder, the folder back by a
  // later rename there, takes the folder-less version: the two must not tie.
  auto there = merge_sync_payloads(
      {payload({connection("c", "kept", 5, "a", "f")}, {}, {SyncedFolder{"f", "Work again", {7, "a"}}}),
       merged},
      "a", kNow + 1);
  // The rename at 7 is newer than the deletion at 6 that the merged payload carries, so the folder
  // is kept here.
  ASSERT_EQ(there.folders.size(), 1u);
  ASSERT_EQ(there.connections.size(), 1u);
  // The version without a folder has the stamp (kNow, "me") and beats (5, "a"). Under its old
  // stamp it would have tied, and the local version, still in the folder, would have won.
  EXPECT_FALSE(there.connections[0].folder_id);
}

// Tombstones are looked up by kind and id together: the folder deletion at 9 removes the folder
// "x" but leaves the connection "x", although that too is older than 9.
TEST(SyncMerge, FolderAndConnectionMayShareAnId) {
  auto merged = merge_sync_payloads(
      {payload({connection("x", "conn", 5, "a")}, {buried("x", 9, "a", TombstoneKind::folder)},
               {SyncedFolder{"x", "Folder", {5, "a"}}})},
      "me", kNow);
  EXPECT_TRUE(merged.folders.empty());
  EXPECT_EQ(merged.connections.size(), 1u);
}

TEST(SyncMerge, OrderWriterAndTimeDoNotMakeADifference) {
  SyncPayload merged = merge_sync_payloads(
      {payload({connection("b", "B", 1, "a"), connection("a", "A", 1, "a")})}, "me", kNow);
  // The input has "b" first; the merge answers its records sorted by id.
  EXPECT_EQ(merged.connections[0].id, "a");
  SyncPayload file = payload({connection("b", "B", 1, "a"), connection("a", "A", 1, "a")});
  file.written_by = "other";
  file.written_at = 3;
  EXPECT_FALSE(payload_differs(merged, file));
  // The stamp stays the same, so this shows that the content itself is compared and not just the
  // stamps.
  file.connections[0].name = "B2";
  EXPECT_TRUE(payload_differs(merged, file));
}

}  // namespace
}  // namespace cv::store
