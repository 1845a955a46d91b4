// The activity monitor of a DuckDB session. The database runs inside this
// process, so the one "process" is the session's query editor: its running
// statement, the database's settings and largest tables, and a cancel that
// can stop the statement but never end a connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/activity_monitor.hpp"
#include "core/records/connection.hpp"
#include "engines/duckdb/catalog.hpp"

namespace cv::duckdb {

inline constexpr std::size_t kMonitorQueryBytes = 4000;

// What the query thread runs now: its text and start, none when idle.
using RunningStatement = std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>>;

MonitorSnapshot monitor_snapshot(const ServerInfo& server, const RunningStatement& running,
                                 std::uint32_t long_running_secs,
                                 std::chrono::steady_clock::time_point now);

Result<std::vector<ServerSetting>> read_server_settings(CatalogExecutor& executor,
                                                        const std::optional<std::string>& search);

Result<std::vector<TableSizeEntry>> read_largest_tables(CatalogExecutor& executor,
                                                        const std::string& database,
                                                        std::uint32_t limit);

// The refusal of every pid but 1, and of ending the session.
[[nodiscard]] Result<void> check_kill_request(std::int64_t pid, bool terminate);

}  // namespace cv::duckdb
