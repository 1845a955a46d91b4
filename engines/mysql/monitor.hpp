// The activity monitor of MySQL sessions: the row readers and SQL texts
// behind ActivityMonitor, pure so that every flavour's forms can be checked
// without its server.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/activity_monitor.hpp"
#include "engines/mysql/flavour.hpp"
#include "engines/mysql/values.hpp"

namespace cv::mysql {

// Statement texts in a process row are cut to this many bytes plus "…".
inline constexpr std::size_t kQueryTextLimit = 4000;

// The text cut to at most `limit` bytes on a character boundary, with "…"
// appended when it was cut.
std::string cut_query_text(std::string text, std::size_t limit = kQueryTextLimit);

// A row of the process list query (ID, USER, HOST, DB, COMMAND, TIME,
// STATE, INFO).
ProcessInfo process_from_row(const Row& row);

// Whether a grant line gives PROCESS (or all privileges) on *.*.
bool grants_process_privilege(std::span<const std::string> grant_lines);

// Appends each blocking pid to blocked_by of the first process with the
// waiting pid; pairs for processes not listed are dropped.
void apply_lock_waits(std::vector<ProcessInfo>& processes,
                      std::span<const std::pair<std::int64_t, std::int64_t>> waits);

// Fills active_queries, long_running (duration at least the threshold)
// and blocked from the processes.
void count_activity(MonitorSnapshot& snapshot, std::uint32_t long_running_secs);

LockInfo lock_from_row(const Row& row);

// A replica's replication record from its status row, the columns looked
// up by name (ASCII case ignored).
ReplicationInfo replica_info(std::span<const ColumnDesc> columns, const Row& row);

// The statements of the flavour; none where the flavour has no such table.
std::optional<std::string_view> lock_waits_query(MySqlFlavour flavour);
std::optional<std::string_view> locks_query(MySqlFlavour flavour);
std::string server_settings_query(MySqlFlavour flavour);

// The pattern of a settings search: "%" without a text, else "%{}%" around
// the escaped text.
std::string settings_pattern(const std::optional<std::string>& search);

}  // namespace cv::mysql
