// The Vertica activity monitor: sessions, their locks and waits, the
// configuration parameters, the largest tables, and interrupting a
// statement or closing a session, on the session's catalog connection.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/engine/activity_monitor.hpp"
#include "engines/vertica/session.hpp"

namespace cv::vertica {

// FNV-1a (64-bit) of the session id, masked to 2^53 - 1 so the interface can
// hold it as a number.
std::int64_t session_pid(std::string_view session_id);

Result<MonitorSnapshot> monitor_snapshot(VerticaSession& session, std::uint32_t long_running_secs);
Result<std::vector<ServerSetting>> monitor_settings(VerticaSession& session, const std::optional<std::string>& search);
Result<std::vector<TableSizeEntry>> monitor_largest_tables(VerticaSession& session, std::string_view database,
                                                           std::uint32_t limit);
Result<void> monitor_kill(VerticaSession& session, std::int64_t pid, bool terminate);

}  // namespace cv::vertica
