// Server activity, settings, table sizes and process kills of MySQL
// sessions, read on catalog connections. Reads that the server refuses
// become notes of the snapshot instead of failing it.
#include "engines/mysql/monitor.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/sql/grid_filter.hpp"
#include "engines/mysql/catalog.hpp"
#include "engines/mysql/internal/client.hpp"
#include "engines/mysql/internal/pool.hpp"
#include "engines/mysql/session.hpp"

namespace cv::mysql {
namespace {

// Three bytes long in UTF-8, so a text cut by cut_query_text can end up to three bytes longer than
// its limit.
constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kSingleStoreLocks = "SingleStore does not expose row locks or lock waits.";

// Changes only the bytes a to z, whatever the locale, so bytes of multi-byte characters pass
// through untouched.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The sizes are compared first because std::equal reads as many characters from `b` as `a` has;
// without that check a shorter `b` would be read past its end.
bool equals_ascii_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Finds a cell by column name, for results whose column order and set differ between servers. The
// first match wins, and a result without such a column gives nullopt, which lets replica_info try
// an older name.
std::optional<std::string> column_text(std::span<const ColumnDesc> columns, const Row& row,
                                       std::string_view name) {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (equals_ascii_ci(columns[i].name, name)) return mysql_cell_text(row, i);
  }
  return std::nullopt;
}

// Accepts a number only when it takes up the whole text: "12.5" gives 12.5, while "12s", an empty
// text or a value out of range gives nullopt. from_chars also reads "inf" and "nan", so a caller
// that needs a finite number checks for it.
std::optional<double> parse_double(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  double value = 0;
  const char* end = text->data() + text->size();
  const auto r = std::from_chars(text->data(), end, value);
  if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
  return value;
}

// process_from_row reads these columns by position, so the two must change together. The
// comparison with 'Sleep' sorts as 0 or 1, which puts working sessions first and the
// longest-running at the top; the cut at 500 therefore drops sleeping ones first. The monitor's
// own connection is left out.
constexpr std::string_view kProcessListQuery =
    "SELECT ID, USER, HOST, DB, COMMAND, TIME, STATE, INFO FROM information_schema.PROCESSLIST "
    "WHERE ID <> CONNECTION_ID() ORDER BY COMMAND = 'Sleep', TIME DESC LIMIT 500";

}  // namespace

// The limit counts bytes, and a text of exactly that size stays whole. The cut goes through
// utf8_prefix rather than straight to `limit`, which could fall inside a multi-byte character.
std::string cut_query_text(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  text.resize(utf8_prefix(text, limit).size());
  text += kEllipsis;
  return text;
}

// Expects the column order of kProcessListQuery. A cell that cannot be read leaves its optional
// field unset, and a missing id becomes 0.
ProcessInfo process_from_row(const Row& row) {
  ProcessInfo p;
  p.pid = catalog_cell_int(row, 0).value_or(0);
  p.user = mysql_cell_text(row, 1);
  p.client = mysql_cell_text(row, 2);
  p.database = mysql_cell_text(row, 3);
  const std::optional<std::string> command = mysql_cell_text(row, 4);
  const std::optional<std::string> state = mysql_cell_text(row, 6);
  // Command and state are joined when both say something, as in "Query · Sending data"; with a
  // null or empty state the command stands alone.
  if (state && !state->empty()) {
    p.state = fmt::format("{} \u00b7 {}", command.value_or(""), *state);
  } else {
    p.state = command.value_or("");
  }
  // The server counts in whole seconds, the field in milliseconds: a TIME of 7 becomes 7000.
  if (const std::optional<std::int64_t> secs = catalog_cell_int(row, 5)) p.duration_ms = *secs * 1000;
  if (std::optional<std::string> info = mysql_cell_text(row, 7)) p.query = cut_query_text(std::move(*info));
  // Sleeping clients, server daemons and binlog senders are connected for long stretches without
  // running a user's statement, so counting them as active would inflate the active and
  // long-running totals. A row with no command counts as active.
  p.active = !(command == std::optional<std::string>("Sleep") || command == std::optional<std::string>("Daemon") ||
               command == std::optional<std::string>("Binlog Dump") ||
               command == std::optional<std::string>("Binlog Dump GTID"));
  return p;
}

// Takes the text lines of SHOW GRANTS. PROCESS is a global privilege, so only lines granted on *.*
// count: "GRANT SELECT, PROCESS ON *.* TO ..." gives true, while ALL PRIVILEGES on a single
// database is passed over. Upper-casing the line first makes the search independent of the
// server's spelling.
bool grants_process_privilege(std::span<const std::string> grant_lines) {
  for (const std::string& line : grant_lines) {
    const std::string upper = ascii_upper(line);
    if (upper.find(" ON *.*") == std::string::npos) continue;
    if (upper.find("ALL PRIVILEGES") != std::string::npos || upper.find("PROCESS") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Each pair is (waiting, blocking) in process ids. The pairs (12, 7) and (12, 9) leave process 12
// blocked by 7 and 9. A waiter that is not in the list, for instance one cut off by the query's
// row limit, is skipped; a blocker is recorded whether listed or not, and a repeated pair is
// recorded again.
void apply_lock_waits(std::vector<ProcessInfo>& processes,
                      std::span<const std::pair<std::int64_t, std::int64_t>> waits) {
  for (const auto& [waiting, blocking] : waits) {
    auto it = std::find_if(processes.begin(), processes.end(),
                           [&](const ProcessInfo& p) { return p.pid == waiting; });
    if (it != processes.end()) it->blocked_by.push_back(blocking);
  }
}

// Reads the blocked_by lists, so it has to run after apply_lock_waits. Long-running is a subset of
// active: a connection asleep for hours is in neither count. Blocked is counted separately,
// whether or not the process is active.
void count_activity(MonitorSnapshot& snapshot, std::uint32_t long_running_secs) {
  std::int64_t active = 0, long_running = 0, blocked = 0;
  for (const ProcessInfo& p : snapshot.processes) {
    if (p.active) {
      ++active;
      if (is_long_running(p.duration_ms, long_running_secs)) ++long_running;
    }
    if (!p.blocked_by.empty()) ++blocked;
  }
  snapshot.active_queries = active;
  snapshot.long_running = long_running;
  snapshot.blocked = blocked;
}

// Relies on the column order that both statements of locks_query share. Anything but the exact
// word GRANTED, a null included, counts as not granted.
LockInfo lock_from_row(const Row& row) {
  LockInfo lock;
  lock.pid = catalog_cell_int(row, 0).value_or(0);
  lock.lock_type = mysql_cell_text(row, 1).value_or("");
  lock.mode = mysql_cell_text(row, 2).value_or("");
  lock.granted = mysql_cell_text(row, 3) == std::optional<std::string>("GRANTED");
  lock.object = mysql_cell_text(row, 4);
  return lock;
}

// Newer servers renamed these columns from master and slave to source and replica, so the new name
// is tried first and the old one second. A null lag falls through both lookups and stays unset,
// which keeps an unknown lag apart from a lag of 0.
ReplicationInfo replica_info(std::span<const ColumnDesc> columns, const Row& row) {
  ReplicationInfo info;
  info.role = "replica";
  std::optional<std::string> lag = column_text(columns, row, "Seconds_Behind_Source");
  if (!lag) lag = column_text(columns, row, "Seconds_Behind_Master");
  info.lag_secs = parse_double(lag);
  // parse_double lets "inf" and "nan" through; neither is a usable lag.
  if (info.lag_secs && !std::isfinite(*info.lag_secs)) info.lag_secs.reset();
  std::optional<std::string> io = column_text(columns, row, "Replica_IO_Running");
  if (!io) io = column_text(columns, row, "Slave_IO_Running");
  if (io) info.state = fmt::format("IO thread {}", *io);
  return info;
}

// Both statements return the waiting process first and the blocking one second, the order
// apply_lock_waits expects. The joins are needed because the lock tables name threads or
// transactions, whose ids differ from the process ids of the process list. nullopt means the
// flavour has no such statement.
std::optional<std::string_view> lock_waits_query(MySqlFlavour flavour) {
  switch (flavour) {
    case MySqlFlavour::mysql:
      return "SELECT r.PROCESSLIST_ID, b.PROCESSLIST_ID FROM performance_schema.data_lock_waits w "
             "JOIN performance_schema.threads r ON r.THREAD_ID = w.REQUESTING_THREAD_ID JOIN "
             "performance_schema.threads b ON b.THREAD_ID = w.BLOCKING_THREAD_ID";
    case MySqlFlavour::mariadb:
      return "SELECT r.trx_mysql_thread_id, b.trx_mysql_thread_id FROM "
             "information_schema.INNODB_LOCK_WAITS w JOIN information_schema.INNODB_TRX r ON r.trx_id "
             "= w.requesting_trx_id JOIN information_schema.INNODB_TRX b ON b.trx_id = "
             "w.blocking_trx_id";
    case MySqlFlavour::singlestore:
      return std::nullopt;
  }
  return std::nullopt;
}

// The MySQL statement sorts waiting locks ahead of granted ones, so the limit of 500 cuts granted
// ones first. MariaDB's lock table has no status column, so the status is worked out: a lock that
// appears as the requested one in a lock wait is WAITING, any other is GRANTED. That yields the
// same words lock_from_row tests for.
std::optional<std::string_view> locks_query(MySqlFlavour flavour) {
  switch (flavour) {
    case MySqlFlavour::mysql:
      return "SELECT t.PROCESSLIST_ID, l.LOCK_TYPE, l.LOCK_MODE, l.LOCK_STATUS, "
             "CONCAT(l.OBJECT_SCHEMA, '.', l.OBJECT_NAME) FROM performance_schema.data_locks l JOIN "
             "performance_schema.threads t ON t.THREAD_ID = l.THREAD_ID ORDER BY l.LOCK_STATUS = "
             "'GRANTED', t.PROCESSLIST_ID LIMIT 500";
    case MySqlFlavour::mariadb:
      return "SELECT x.trx_mysql_thread_id, l.lock_type, l.lock_mode, IF(EXISTS (SELECT 1 FROM "
             "information_schema.INNODB_LOCK_WAITS w WHERE w.requested_lock_id = l.lock_id), "
             "'WAITING', 'GRANTED'), l.lock_table FROM information_schema.INNODB_LOCKS l JOIN "
             "information_schema.INNODB_TRX x ON x.trx_id = l.lock_trx_id LIMIT 500";
    case MySqlFlavour::singlestore:
      return std::nullopt;
  }
  return std::nullopt;
}

// The table name comes from a fixed pair, so formatting it in is harmless to the statement; the
// search pattern stays a bound parameter. Lower-casing both sides makes the match ignore case
// whatever the collation.
std::string server_settings_query(MySqlFlavour flavour) {
  const std::string_view table = flavour == MySqlFlavour::mysql ? "performance_schema.global_variables"
                                                               : "information_schema.GLOBAL_VARIABLES";
  return fmt::format(
      "SELECT LOWER(VARIABLE_NAME), VARIABLE_VALUE FROM {} WHERE LOWER(VARIABLE_NAME) LIKE LOWER(?) "
      "ORDER BY 1",
      table);
}

// The search text is escaped before the wildcards are put round it, so the two outer % signs keep
// their meaning. No search gives a lone %, which matches every name.
std::string settings_pattern(const std::optional<std::string>& search) {
  if (!search) return "%";
  return fmt::format("%{}%", escape_like_pattern(*search));
}

// Failing to connect, or to read the connection counts or the process list, fails the whole
// snapshot. Grants, lock waits, locks and replication are optional: their failures add a line to
// `unavailable` and the rest goes on.
Result<MonitorSnapshot> MySqlSession::snapshot(std::uint32_t long_running_secs) {
  auto connection = take_catalog_connection();
  if (!connection) return std::unexpected(std::move(connection.error()));
  // The monitor's reads have no statement time-out: a silent server is told
  // by the setting that bounds them, the connect time-out.
  if (const std::uint32_t connect_secs = resolved_.config.connect_timeout_secs; connect_secs > 0) {
    AppError silent = AppError::timeout(
        fmt::format("The server did not answer within the connect timeout of {} s.", connect_secs));
    silent.action = "Try again; check that the server is running and reachable.";
    connection->limit_waits(silence_limit(), std::move(silent));
  }
  // Refers into the pooled connection, so it is valid only while `connection` lives; every return
  // hands that back.
  Connection& c = **connection;
  MonitorSnapshot snapshot;
  snapshot.version = info_.version;

  auto threads = c.query_first("SHOW GLOBAL STATUS LIKE 'Threads_connected'");
  if (!threads) return std::unexpected(std::move(threads.error()));
  auto max = c.query_first("SELECT @@max_connections");
  if (!max) return std::unexpected(std::move(max.error()));
  // SHOW STATUS answers with name and value, hence cell 1, while the SELECT has a single cell 0.
  // Usage is set only when both numbers are there, never half filled.
  if (*threads && *max) {
    const std::optional<std::int64_t> used = catalog_cell_int(**threads, 1);
    const std::optional<std::int64_t> limit = catalog_cell_int(**max, 0);
    if (used && limit) snapshot.connections = ConnectionUsage{*used, *limit};
  }

  auto processes = c.query_rows(kProcessListQuery);
  if (!processes) return std::unexpected(std::move(processes.error()));
  for (const Row& row : *processes) snapshot.processes.push_back(process_from_row(row));

  // A refused SHOW GRANTS leaves this false, so the note appears whenever the privilege could not
  // be confirmed.
  bool has_process = false;
  if (auto grants = c.query_rows("SHOW GRANTS")) {
    std::vector<std::string> lines;
    for (const Row& row : *grants) lines.push_back(mysql_cell_text(row, 0).value_or(""));
    has_process = grants_process_privilege(lines);
  }
  if (!has_process) snapshot.unavailable.emplace_back("Other users' sessions need the PROCESS privilege.");

  // Turns a flavour without a statement into an error, so that case and a read refused by the
  // server take the same path and both end as notes.
  const auto flavour_read = [&](std::optional<std::string_view> query) -> Result<std::vector<Row>> {
    if (!query) return std::unexpected(AppError::unsupported(kSingleStoreLocks));
    return c.query_rows(*query);
  };
  auto waits = flavour_read(lock_waits_query(flavour_));
  if (!waits) {
    snapshot.unavailable.push_back(fmt::format("Lock waits: {}", waits.error().message));
  } else {
    std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
    for (const Row& row : *waits) {
      const std::optional<std::int64_t> waiting = catalog_cell_int(row, 0);
      const std::optional<std::int64_t> blocking = catalog_cell_int(row, 1);
      if (waiting && blocking) pairs.emplace_back(*waiting, *blocking);
    }
    apply_lock_waits(snapshot.processes, pairs);
  }
  auto locks = flavour_read(locks_query(flavour_));
  if (!locks) {
    snapshot.unavailable.push_back(fmt::format("Locks: {}", locks.error().message));
  } else {
    for (const Row& row : *locks) snapshot.locks.push_back(lock_from_row(row));
  }

  if (flavour_ != MySqlFlavour::singlestore) {
    // Tries the newer statement name, then the older one. An error from the first is dropped,
    // since a server may just not know that name; an error from the second is returned. A
    // statement that runs settles the matter even with no rows.
    const auto status_row = [&](std::string_view first, std::string_view second)
        -> Result<std::pair<std::vector<ColumnDesc>, std::optional<Row>>> {
      for (std::string_view query : {first, second}) {
        auto stream = c.run(query);
        if (!stream) {
          if (query == second) return std::unexpected(std::move(stream.error()));
          continue;
        }
        std::vector<ColumnDesc> columns = (*stream)->columns();
        std::optional<Row> row;
        auto more = (*stream)->next();
        if (!more) return std::unexpected(std::move(more.error()));
        if (*more) row = (*stream)->values();
        // Only the first row is kept, but the rest must be read off the connection before it can
        // carry the next statement.
        CV_TRY((*stream)->drain());
        return std::make_pair(std::move(columns), std::move(row));
      }
      return std::unexpected(AppError::internal("unreachable"));
    };
    auto replica = status_row("SHOW REPLICA STATUS", "SHOW SLAVE STATUS");
    if (!replica) {
      snapshot.unavailable.push_back(fmt::format("Replication: {}", replica.error().message));
    } else if (replica->second) {
      snapshot.replication = replica_info(replica->first, *replica->second);
    } else {
      // An empty replica status means this server follows no other, so it is reported as a primary
      // with the number of replicas it lists, possibly 0. A server that follows another and also
      // feeds replicas is reported as a replica.
      auto replicas = c.query_rows("SHOW REPLICAS");
      if (!replicas) replicas = c.query_rows("SHOW SLAVE HOSTS");
      if (!replicas) {
        snapshot.unavailable.push_back(fmt::format("Replication: {}", replicas.error().message));
      } else {
        ReplicationInfo primary;
        primary.role = "primary";
        primary.replicas = static_cast<std::int64_t>(replicas->size());
        snapshot.replication = std::move(primary);
      }
    }
  }
  // Comes last because the blocked count depends on the lock waits applied above.
  count_activity(snapshot, long_running_secs);
  return snapshot;
}

Result<std::vector<ServerSetting>> MySqlSession::server_settings(const std::optional<std::string>& search) {
  auto connection = take_catalog_connection();
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto rows = (*connection)->query_rows(server_settings_query(flavour_), {settings_pattern(search)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<ServerSetting> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    ServerSetting setting;
    setting.name = mysql_cell_text(row, 0).value_or("");
    setting.value = mysql_cell_text(row, 1).value_or("");
    out.push_back(std::move(setting));
  }
  return out;
}

// An empty `database` means the session's own. BINARY makes the name match exactly, case included.
Result<std::vector<TableSizeEntry>> MySqlSession::largest_tables(std::string_view database,
                                                                 std::uint32_t limit) {
  auto connection = take_catalog_connection();
  if (!connection) return std::unexpected(std::move(connection.error()));
  const std::string name = database.empty() ? info_.database : std::string(database);
  // A limit of 0 becomes 1 and one of 5000 becomes 1000, so the query always has a bounded,
  // non-zero row count.
  const std::int64_t bounded = std::clamp<std::uint32_t>(limit, 1, 1000);
  auto rows = (*connection)->query_rows(
      "SELECT TABLE_NAME, DATA_LENGTH, INDEX_LENGTH, TABLE_ROWS FROM information_schema.TABLES WHERE "
      "TABLE_SCHEMA = BINARY ? AND TABLE_TYPE = 'BASE TABLE' ORDER BY DATA_LENGTH + INDEX_LENGTH DESC LIMIT ?",
      {name, BindParam::integer(bounded)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<TableSizeEntry> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    TableSizeEntry entry;
    entry.object.kind = ObjectKind::table;
    entry.object.database = name;
    entry.object.name = mysql_cell_text(row, 0).value_or("");
    entry.table_bytes = catalog_cell_int(row, 1).value_or(0);
    entry.index_bytes = catalog_cell_int(row, 2).value_or(0);
    entry.total_bytes = entry.table_bytes + entry.index_bytes;
    // Left unset when the server gives no count, unlike the sizes, which fall back to 0.
    entry.rows = catalog_cell_int(row, 3);
    out.push_back(std::move(entry));
  }
  return out;
}

// KILL QUERY stops only the running statement; KILL CONNECTION, used for `terminate`, ends the
// session too. Returns false when the process no longer exists, which can happen between the
// snapshot and the kill, and an error for any other failure.
Result<bool> MySqlSession::kill_process(std::int64_t pid, bool terminate) {
  if (pid < 0) return std::unexpected(AppError::invalid_input("Not a MySQL process id."));
  auto connection = take_catalog_connection();
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto killed = (*connection)->execute(fmt::format("{} {}", terminate ? "KILL CONNECTION" : "KILL QUERY", pid));
  if (!killed) {
    // Error codes are kept as text, so the server's number is formatted before comparing.
    if (killed.error().code == fmt::format("{}", kErUnknownThread)) return false;
    return std::unexpected(std::move(killed.error()));
  }
  return true;
}

}  // namespace cv::mysql
