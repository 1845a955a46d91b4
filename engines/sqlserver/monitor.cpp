#include "engines/sqlserver/monitor.hpp"

#include <fmt/format.h>

#include "core/catalog_rows.hpp"
#include "core/sql/display.hpp"
#include "core/sql/grid_filter.hpp"

namespace cv::sqlserver {

namespace {

constexpr std::string_view kNoServerState = "Other sessions and locks need the VIEW SERVER STATE permission.";

ProcessInfo process_of(const TextRow& row) {
  ProcessInfo p;
  p.pid = row_int(row, 0).value_or(0);
  p.user = row_text(row, 1);
  p.database = row_text(row, 2);
  p.client = row_text(row, 3);
  p.state = row_text(row, 4);
  p.duration_ms = row_int(row, 5);
  p.query = truncate_display_text(row_text(row, 6));
  p.wait = row_text(row, 7);
  if (std::optional<std::int64_t> blocker = row_int(row, 8)) p.blocked_by.push_back(*blocker);
  p.active = row_bool(row, 9);
  return p;
}

LockInfo lock_of(const TextRow& row) {
  LockInfo l;
  l.pid = row_int(row, 0).value_or(0);
  l.lock_type = row_text_or_empty(row, 1);
  l.mode = row_text_or_empty(row, 2);
  l.granted = row_bool(row, 3);
  l.object = row_text(row, 4);
  return l;
}

// Used sessions and the limit: the configured "user connections" when set,
// else the server's maximum.
std::optional<ConnectionUsage> usage_of(const std::vector<TextRow>& rows) {
  if (rows.empty()) return std::nullopt;
  const std::optional<std::int64_t> used = row_int(rows.front(), 0);
  if (!used) return std::nullopt;
  std::optional<std::int64_t> max = row_int(rows.front(), 1);
  if (!max || *max <= 0) max = row_int(rows.front(), 2);
  if (!max) return std::nullopt;
  return ConnectionUsage{*used, *max};
}

}  // namespace

Result<MonitorSnapshot> SqlServerMonitor::snapshot(std::uint32_t long_running_secs) {
  MonitorSnapshot out;
  out.can_cancel = false;
  CV_TRY(session_.with_pooled_connection("", [&](const SqlServerSession::CatalogRunner& run) -> Result<void> {
    auto permitted = run(kMonitorPermission, {});
    if (!permitted) return std::unexpected(std::move(permitted.error()));
    if (permitted->empty() || !row_bool(permitted->front(), 0)) out.unavailable.emplace_back(kNoServerState);

    auto sessions = run(kMonitorSessions, {});
    if (!sessions) return std::unexpected(std::move(sessions.error()));
    std::int64_t active = 0;
    std::int64_t long_running = 0;
    std::int64_t blocked = 0;
    for (const TextRow& row : *sessions) {
      // The editor's own connection is not the user's to see or end here.
      if (row_int(row, 0) == session_.query_spid()) continue;
      ProcessInfo p = process_of(row);
      active += p.active ? 1 : 0;
      long_running += p.active && is_long_running(p.duration_ms, long_running_secs) ? 1 : 0;
      blocked += p.blocked_by.empty() ? 0 : 1;
      out.processes.push_back(std::move(p));
    }
    out.active_queries = active;
    out.long_running = long_running;
    out.blocked = blocked;

    auto counts = run(kMonitorConnections, {});
    if (!counts) return std::unexpected(std::move(counts.error()));
    out.connections = usage_of(*counts);

    if (auto locks = run(kMonitorLocks, {})) {
      for (const TextRow& row : *locks) out.locks.push_back(lock_of(row));
    } else {
      out.unavailable.push_back(fmt::format("Locks: {}", locks.error().message));
    }
    return {};
  }));
  out.version = session_.server_info().version;
  return out;
}

Result<std::vector<ServerSetting>> SqlServerMonitor::server_settings(const std::optional<std::string>& search) {
  const std::string pattern = fmt::format("%{}%", escape_like_pattern(search.value_or("")));
  auto rows = session_.catalog_rows("", kMonitorSettings, {pattern});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<ServerSetting> settings;
  settings.reserve(rows->size());
  for (const TextRow& row : *rows) {
    ServerSetting s;
    s.name = row_text_or_empty(row, 0);
    s.value = row_text_or_empty(row, 1);
    s.description = row_text(row, 2);
    s.category = row_bool(row, 3) ? "Advanced" : "General";
    settings.push_back(std::move(s));
  }
  return settings;
}

Result<std::vector<TableSizeEntry>> SqlServerMonitor::largest_tables(std::string_view database, std::uint32_t limit) {
  const std::string target = database.empty() ? session_.server_info().database : std::string(database);
  auto rows = session_.catalog_rows(target, kMonitorLargestTables, {std::to_string(limit)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<TableSizeEntry> tables;
  tables.reserve(rows->size());
  for (const TextRow& row : *rows) {
    TableSizeEntry t;
    t.object.kind = ObjectKind::table;
    t.object.database = target;
    t.object.schema = row_text(row, 0);
    t.object.name = row_text_or_empty(row, 1);
    t.total_bytes = row_int(row, 2).value_or(0);
    t.table_bytes = row_int(row, 3).value_or(0);
    t.index_bytes = row_int(row, 4).value_or(0);
    t.rows = row_int(row, 5);
    tables.push_back(std::move(t));
  }
  return tables;
}

Result<bool> SqlServerMonitor::kill_process(std::int64_t pid, bool terminate) {
  if (!terminate) {
    return std::unexpected(
        AppError::unsupported("SQL Server cannot cancel another session's statement. End the session instead."));
  }
  if (pid == session_.query_spid()) {
    return std::unexpected(
        AppError::invalid_input("This is Corvalith's own query connection; use Cancel in the editor."));
  }
  CV_TRY(session_.catalog_rows("", fmt::format("KILL {}", pid)));
  return true;
}

}  // namespace cv::sqlserver
