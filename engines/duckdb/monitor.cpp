// The activity monitor's reads.
#include "engines/duckdb/monitor.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/dialect/sql_dialect.hpp"

namespace cv::duckdb {
namespace {

// Turns the state of an embedded session and its catalog into the records an activity monitor
// shows. The snapshot is built purely from its arguments, so the caller supplies both the running
// statement and the clock reading. The settings and table reads go through the caller's
// CatalogExecutor and hand back the first failed query's error instead of a partial list.
// Statement text is shortened without splitting a UTF-8 character, and table sizes are block
// counts times block size, held at the integer limits on overflow.
std::string cut_query(const std::string& text) {
  if (text.size() <= kMonitorQueryBytes) return text;
  std::size_t cut = kMonitorQueryBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "\u2026";
}

// The builtin reports overflow without undefined behaviour; the signs of the factors then pick the
// limit. Two positive factors that overflow give the maximum, and one negative factor gives the
// minimum.
std::int64_t saturating_product(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) {
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min()
                              : std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

}  // namespace

MonitorSnapshot monitor_snapshot(const ServerInfo& server, const RunningStatement& running,
                                 std::uint32_t long_running_secs,
                                 std::chrono::steady_clock::time_point now) {
  MonitorSnapshot snapshot;
  snapshot.version = server.version;
  ProcessInfo process;
  process.pid = 1;
  process.user = "Query editor";
  process.database = server.database;
  process.client = "Corvalith (embedded)";
  process.active = running.has_value();
  bool long_running = false;
  // The duration and query are set in this branch alone, so an idle process carries neither.
  if (running) {
    const auto elapsed = now - running->second;
    process.state = "active";
    process.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    process.query = cut_query(running->first);
    // Whole seconds are compared and the limit itself counts: 1100 ms is 1 s, long for a limit of
    // 1 but not for 60. With a limit of 0 a statement counts from its start, while an idle session
    // does not.
    long_running = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() >=
                   static_cast<std::int64_t>(long_running_secs);
  } else {
    process.state = "idle";
  }
  snapshot.active_queries = running ? 1 : 0;
  snapshot.long_running = long_running ? 1 : 0;
  snapshot.processes.push_back(std::move(process));
  return snapshot;
}

Result<std::vector<ServerSetting>> read_server_settings(CatalogExecutor& executor,
                                                        const std::optional<std::string>& search) {
  // Without a search text the pattern is "%%", which matches every name.
  const std::string params[] = {fmt::format("%{}%", search.value_or(""))};
  Result<std::vector<CatalogRow>> rows = executor.query(
      "SELECT name, value, description, scope FROM duckdb_settings() WHERE name ILIKE ? ORDER BY name",
      params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<ServerSetting> out;
  for (const CatalogRow& row : *rows) {
    ServerSetting setting;
    setting.name = row_text_or_empty(row, 0);
    setting.value = row_text_or_empty(row, 1);
    // The indexes follow the SELECT list, so reordering its columns means changing them too: 3 is
    // the scope, shown as the category, and 2 the description.
    setting.category = row_text(row, 3);
    setting.description = row_text(row, 2);
    out.push_back(std::move(setting));
  }
  return out;
}

Result<std::vector<TableSizeEntry>> read_largest_tables(CatalogExecutor& executor,
                                                        const std::string& database,
                                                        std::uint32_t limit) {
  const std::string database_param[] = {database};
  Result<std::optional<CatalogRow>> block = catalog_first_row(
      executor, "SELECT block_size::VARCHAR FROM pragma_database_size() WHERE database_name = ?",
      database_param);
  if (!block) return std::unexpected(std::move(block.error()));
  // A missing row or value gives 0, which makes the sizes below 0 instead of failing the read.
  const std::int64_t block_size = *block ? row_int(**block, 0).value_or(0) : 0;

  // The limit is applied to the estimated row counts, before sizes in bytes are known. It also
  // bounds the loop below, which runs one storage query per table.
  const std::string params[] = {database, std::to_string(limit)};
  Result<std::vector<CatalogRow>> tables = executor.query(
      "SELECT schema_name, table_name, estimated_size::VARCHAR FROM duckdb_tables() WHERE "
      "database_name = ? AND NOT temporary ORDER BY estimated_size DESC, table_name LIMIT ?",
      params);
  if (!tables) return std::unexpected(std::move(tables.error()));
  std::vector<TableSizeEntry> out;
  for (const CatalogRow& row : *tables) {
    TableSizeEntry entry;
    entry.object.kind = ObjectKind::table;
    entry.object.database = database;
    entry.object.schema = row_text_or_empty(row, 0);
    entry.object.name = row_text_or_empty(row, 1);
    const SqlDialect& dialect = duckdb_dialect();
    // The function takes the table's name as a string, so the reference is built first and then
    // quoted as a literal. DISTINCT counts a block shared by several segments once, and the filter
    // leaves out segments not yet on disk.
    const std::string sql = fmt::format(
        "SELECT count(DISTINCT block_id) FILTER (WHERE persistent)::VARCHAR FROM pragma_storage_info({})",
        dialect.string_literal(dialect.table_reference(entry.object)));
    Result<std::optional<CatalogRow>> blocks = catalog_first_row(executor, sql, {});
    if (!blocks) return std::unexpected(std::move(blocks.error()));
    const std::int64_t count = *blocks ? row_int(**blocks, 0).value_or(0) : 0;
    // For example, 3 blocks of 262144 bytes give 786432.
    entry.total_bytes = saturating_product(count, block_size);
    entry.table_bytes = entry.total_bytes;
    entry.rows = row_int(row, 2);
    out.push_back(std::move(entry));
  }
  // Larger sizes come first; on equal sizes a known row count goes before an unknown one, then
  // more rows before fewer. The stable sort keeps the query's order for what is still equal.
  std::stable_sort(out.begin(), out.end(), [](const TableSizeEntry& a, const TableSizeEntry& b) {
    if (a.total_bytes != b.total_bytes) return a.total_bytes > b.total_bytes;
    if (a.rows.has_value() != b.rows.has_value()) return a.rows.has_value();
    return a.rows.value_or(0) > b.rows.value_or(0);
  });
  return out;
}

// The pid is checked first, so ending process 2 reports a missing process, not an unsupported
// action. Success means that a cancel may go ahead; nothing is stopped here.
Result<void> check_kill_request(std::int64_t pid, bool terminate) {
  if (pid != 1) return std::unexpected(AppError::invalid_input(fmt::format("There is no process {}.", pid)));
  if (terminate) {
    return std::unexpected(AppError::unsupported(
        "DuckDB runs inside Corvalith, so there is no connection to end. Cancel the statement "
        "instead."));
  }
  return {};
}

}  // namespace cv::duckdb
