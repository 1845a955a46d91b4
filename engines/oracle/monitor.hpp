// The activity monitor of an Oracle session: sessions, locks, parameters,
// the user's largest tables and ending another session, all on catalog
// connections.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/engine/activity_monitor.hpp"
#include "engines/oracle/session.hpp"

namespace cv::oracle {

Result<MonitorSnapshot> oracle_snapshot(OracleSession& session, std::uint32_t long_running_secs);
Result<std::vector<ServerSetting>> oracle_server_settings(OracleSession& session, const std::optional<std::string>& search);
Result<std::vector<TableSizeEntry>> oracle_largest_tables(OracleSession& session, std::uint32_t limit);
Result<bool> oracle_kill_process(OracleSession& session, std::int64_t pid, bool terminate);

// The name of an Oracle lock mode number ("NONE" for none or an unknown one).
std::string_view oracle_lock_mode(std::optional<std::int64_t> mode);

}  // namespace cv::oracle
