// The SQL Server activity monitor: sessions with their requests, waits and
// blockers, locks, connection counts, the configuration, the largest tables,
// and ending a session (KILL). Each operation runs on one pooled connection;
// the session's query connection is neither listed nor ended.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/activity_monitor.hpp"
#include "engines/sqlserver/session.hpp"

namespace cv::sqlserver {

// Passing NULL as the securable asks about the server itself. A 0 and an empty result both end as
// a note in the snapshot, not as a failure.
inline constexpr std::string_view kMonitorPermission = "SELECT HAS_PERMS_BY_NAME(NULL, NULL, 'VIEW SERVER STATE')";
// The LEFT JOIN keeps sessions without a request, which fall back to their own database, status
// and last start time. Blocker 0 becomes null. @@SPID leaves out only the connection running this
// statement, so the query connection still comes back as a row and has to be dropped by its id.
// Sessions with a request sort first, longest first, so TOP 500 cuts the idle ones first.
inline constexpr std::string_view kMonitorSessions =
    "SELECT TOP 500 s.session_id, s.login_name, DB_NAME(COALESCE(r.database_id, s.database_id)), s.host_name + "
    "COALESCE(' · ' + NULLIF(s.program_name, ''), ''), COALESCE(r.status, s.status), DATEDIFF_BIG(millisecond, "
    "COALESCE(r.start_time, s.last_request_start_time), SYSDATETIME()), t.text, r.wait_type, "
    "NULLIF(r.blocking_session_id, 0), CASE WHEN r.session_id IS NOT NULL AND r.status NOT IN ('sleeping', "
    "'background') THEN 1 ELSE 0 END FROM sys.dm_exec_sessions s LEFT JOIN sys.dm_exec_requests r ON r.session_id = "
    "s.session_id OUTER APPLY sys.dm_exec_sql_text(r.sql_handle) t WHERE s.is_user_process = 1 AND s.session_id <> "
    "@@SPID ORDER BY CASE WHEN r.session_id IS NULL THEN 1 ELSE 0 END, 6 DESC";
// A 'user connections' value of 0 sets no limit, which is why @@MAX_CONNECTIONS is fetched beside
// it.
inline constexpr std::string_view kMonitorConnections =
    "SELECT (SELECT COUNT(*) FROM sys.dm_exec_sessions WHERE is_user_process = 1), CAST((SELECT value_in_use FROM "
    "sys.configurations WHERE name = 'user connections') AS int), @@MAX_CONNECTIONS";
// Names are looked up only for OBJECT locks, where the entity id is an object id; other locks give
// null. Descending status puts WAIT before GRANT, so waiting locks survive the cut at 200 rows.
inline constexpr std::string_view kMonitorLocks =
    "SELECT TOP 200 l.request_session_id, l.resource_type, l.request_mode, CASE WHEN l.request_status = 'GRANT' THEN "
    "1 ELSE 0 END, CASE WHEN l.resource_type = 'OBJECT' THEN OBJECT_SCHEMA_NAME(l.resource_associated_entity_id, "
    "l.resource_database_id) + '.' + OBJECT_NAME(l.resource_associated_entity_id, l.resource_database_id) END FROM "
    "sys.dm_tran_locks l WHERE l.resource_type <> 'DATABASE' AND l.request_session_id <> @@SPID ORDER BY "
    "l.request_status DESC, l.request_session_id";
// @P1 is a LIKE pattern whose wildcards must be escaped with a backslash: a search for max_ is
// sent as %max\_%.
inline constexpr std::string_view kMonitorSettings =
    "SELECT name, CAST(value_in_use AS nvarchar(64)), CAST(description AS nvarchar(4000)), is_advanced FROM "
    "sys.configurations WHERE name LIKE @P1 ESCAPE '\\' ORDER BY name";
// Index ids 0 and 1 are the heap or clustered index. Rows are summed there alone, since every
// further index would count them again.
inline constexpr std::string_view kMonitorLargestTables =
    "SELECT TOP (CAST(@P1 AS int)) OBJECT_SCHEMA_NAME(s.object_id), OBJECT_NAME(s.object_id), SUM(s.used_page_count) "
    "* 8192, SUM(CASE WHEN s.index_id IN (0, 1) THEN s.used_page_count ELSE 0 END) * 8192, SUM(CASE WHEN s.index_id "
    "> 1 THEN s.used_page_count ELSE 0 END) * 8192, SUM(CASE WHEN s.index_id IN (0, 1) THEN s.row_count ELSE 0 END) "
    "FROM sys.dm_db_partition_stats s JOIN sys.objects o ON o.object_id = s.object_id WHERE o.type = 'U' AND "
    "o.is_ms_shipped = 0 GROUP BY s.object_id ORDER BY 3 DESC";

// Process ids are the server's session ids (@@SPID).
class SqlServerMonitor final : public ActivityMonitor {
 public:
  explicit SqlServerMonitor(SqlServerSession& session) : session_(session) {}

  Result<MonitorSnapshot> snapshot(std::uint32_t long_running_secs) override;
  Result<std::vector<ServerSetting>> server_settings(const std::optional<std::string>& search) override;
  Result<std::vector<TableSizeEntry>> largest_tables(std::string_view database, std::uint32_t limit) override;
  // Only ends sessions: another session's statement cannot be cancelled.
  Result<bool> kill_process(std::int64_t pid, bool terminate) override;

 private:
  // Not owned; the session must outlive the monitor.
  SqlServerSession& session_;
};

}  // namespace cv::sqlserver
