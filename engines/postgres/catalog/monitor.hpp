// The activity monitor of PostgreSQL-family servers: what the server's
// sessions run and wait for, their locks, connection slots and replication
// (Greenplum: the segment array), the settings, the largest tables, and
// cancelling or ending another session. Every statement runs on a catalog
// connection; nothing but kill_process changes the server.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/activity_monitor.hpp"
#include "engines/postgres/catalog/client.hpp"

namespace cv::postgres::catalog {

// The longest statement text a snapshot keeps, in bytes, before "…".
inline constexpr std::size_t kMonitorQueryBytes = 4000;

// Fills active_queries, long_running and blocked from the processes.
void count_processes(MonitorSnapshot& snapshot, std::uint32_t long_running_secs);

// CockroachDB: each awaited (lock key, pid) blocks on the key's holder.
struct AwaitedLock {
  std::string key;
  std::int64_t pid = 0;
};
void mark_cockroach_blocking(std::vector<ProcessInfo>& processes,
                             std::span<const AwaitedLock> awaited,
                             std::span<const std::pair<std::string, std::int64_t>> holders);
// Redshift: a lock not granted waits on every other session's granted lock
// of the same object.
void mark_redshift_blocking(std::vector<ProcessInfo>& processes, std::span<const LockInfo> locks);
// Redshift session rows (pid, user, database, running, duration, query),
// the monitor's own session left out.
Result<std::vector<ProcessInfo>> read_redshift_session_rows(std::span<const TextRow> rows,
                                                            std::int64_t own_pid);

// The statements that depend on the server (exposed for tests).
std::string pg_sessions_statement(bool legacy_server);
std::string cockroach_ranges_statement(std::string_view database);

class PgActivityMonitor final : public ActivityMonitor {
 public:
  // `source` must outlive the view.
  explicit PgActivityMonitor(CatalogSource& source) : source_(source) {}

  Result<MonitorSnapshot> snapshot(std::uint32_t long_running_secs) override;
  Result<std::vector<ServerSetting>> server_settings(
      const std::optional<std::string>& search) override;
  Result<std::vector<TableSizeEntry>> largest_tables(std::string_view database,
                                                     std::uint32_t limit) override;
  Result<bool> kill_process(std::int64_t pid, bool terminate) override;

 private:
  CatalogSource& source_;
};

}  // namespace cv::postgres::catalog
