// Merging versions of the synced folders and connections: per record, the
// version with the greatest (updated_at, device) stamp is taken whole; a
// tombstone beats every version of its record that is not newer than the
// deletion, and stays in force for 90 days.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/sync/sync_payload.hpp"

namespace cv::store {

inline constexpr std::int64_t kTombstoneRetentionMs = 7'776'000'000;

// `payloads` in priority order (local first, then the file, then conflict
// copies): on a complete tie the earlier one wins.
SyncPayload merge_sync_payloads(const std::vector<SyncPayload>& payloads,
                                std::string_view device_id, std::int64_t now);
// Folders and connections by id, tombstones by kind and id; stable.
void normalize_sync_payload(SyncPayload& payload);
// Over [folders, connections, tombstones] as written; 16 hex digits.
std::string payload_content_hash(const SyncPayload& payload);
// Whether the file holds other content than the merged payload, whatever
// its order, writer and time.
bool payload_differs(const SyncPayload& merged, const SyncPayload& file);

}  // namespace cv::store
