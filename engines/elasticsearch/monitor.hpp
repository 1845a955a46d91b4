// The cluster's activity as the monitor shows it: search, bulk, reindex and
// by-query tasks as processes (their number as the pid), open HTTP
// connections, cluster health as replication, settings by search and the
// largest indices. A task number is per node: every row is labelled with its
// node-qualified task id, and a number two nodes show in one snapshot gets
// a process id of its own drawn from that id, so that each row can be
// cancelled.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/activity_monitor.hpp"
#include "core/json/value.hpp"
#include "engines/elasticsearch/catalog.hpp"

namespace cv::elasticsearch {

inline constexpr std::size_t kMonitorQueryBytes = 4000;
inline constexpr std::size_t kMaxSettings = 2000;
inline constexpr std::string_view kMonitoredActions = "*search*,*bulk*,*reindex*,*by_query*,*msearch*";

// The number after the last ":" of a task id; 0 when it is none.
std::int64_t task_number(std::string_view task_id);
// The index list a task description names after "indices[".
std::optional<std::string> description_indices(std::string_view description);

struct TaskRows {
  std::vector<ProcessInfo> rows;
  std::int64_t long_running = 0;
  // pid to full task id.
  std::map<std::int64_t, std::string> ids;
};
// The process id of a task whose number another node shows too: 2^52 and
// up, above any task number, and the same for the same id in every snapshot.
std::int64_t shared_number_pid(std::string_view task_id);
TaskRows task_rows(const json::Value& reply, std::uint64_t threshold_ms);

std::int64_t open_http_connections(const json::Value& reply);
ReplicationInfo cluster_replication(const json::Value& health);
std::vector<ServerSetting> settings_rows(const json::Value& reply, const std::optional<std::string>& search);
std::vector<TableSizeEntry> largest_index_rows(std::vector<CatIndexRow> rows, std::string_view database,
                                               std::uint32_t limit);
// What a cancel reply says kept the task from being stopped: the reason of
// its first node failure (a node that could not act on the cancel) or task
// failure; none when it names neither.
std::optional<std::string> cancel_failure(const json::Value& reply);
// Whether a cancel reply says the task was cancelled: a node answered and
// nothing failed.
bool cancel_accepted(const json::Value& reply);

}  // namespace cv::elasticsearch
