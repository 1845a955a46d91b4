/*
 * Answers the activity monitor with fixed SQL over the V$ views and the segment catalog, run on a
 * connection from the session's catalog pool. The entry points hand a lambda to in_catalog_task,
 * which carries its typed result or its error back out. Rows are read by column position, so a
 * select list and the row indexes used with it must change together. A refused read of sessions,
 * settings or a serial number becomes one permission message, while a failed lock query only
 * leaves a note in the snapshot.
 */
#include "engines/oracle/monitor.hpp"

#include <fmt/format.h>

#include "core/sql/grid_filter.hpp"
#include "engines/oracle/catalog.hpp"
#include "engines/oracle/catalog_query.hpp"

namespace cv::oracle {

namespace {

// SYS_CONTEXT removes the catalog connection that runs this query; the session's own query
// connection has another SID and is skipped in oracle_snapshot. last_call_et counts seconds, hence
// the factor 1000 for duration_ms. The left join keeps sessions that run no SQL. Active sessions
// sort first, so the 500-row cap drops inactive ones before them.
constexpr std::string_view kSessionsSql =
    "SELECT s.sid, s.username, s.schemaname, s.machine || NVL2(s.program, ' \u00b7 ' || s.program, ''), s.status, "
    "s.last_call_et * 1000, q.sql_text, s.event, s.blocking_session, s.wait_class FROM v$session s LEFT JOIN v$sql q "
    "ON q.sql_id = s.sql_id AND q.child_number = s.sql_child_number WHERE s.type = 'USER' AND s.sid <> "
    "SYS_CONTEXT('USERENV', 'SID') ORDER BY CASE s.status WHEN 'ACTIVE' THEN 0 ELSE 1 END, s.last_call_et DESC FETCH "
    "FIRST 500 ROWS ONLY";
constexpr std::string_view kConnectionsSql =
    "SELECT (SELECT COUNT(*) FROM v$session WHERE type = 'USER'), (SELECT TO_NUMBER(value) FROM v$parameter WHERE "
    "name = 'sessions') FROM DUAL";
// A request above 0 marks a waiting session; sorting by it first keeps the waiters when the row
// cap cuts the list.
constexpr std::string_view kLocksSql =
    "SELECT l.sid, l.type, l.lmode, l.request, o.owner || '.' || o.object_name FROM v$lock l LEFT JOIN all_objects o "
    "ON l.type = 'TM' AND o.object_id = l.id1 WHERE l.type IN ('TM', 'TX') AND l.sid <> SYS_CONTEXT('USERENV', "
    "'SID') ORDER BY l.request DESC, l.sid FETCH FIRST 500 ROWS ONLY";
// The doubled backslash is a single one in the SQL and has to match the escape character that
// escape_like_pattern writes into the pattern.
constexpr std::string_view kSettingsSql =
    "SELECT name, value, description, CASE isdefault WHEN 'TRUE' THEN 'Default' ELSE 'Changed' END FROM v$parameter "
    "WHERE name LIKE :1 ESCAPE '\\' ORDER BY name";
constexpr std::string_view kLargestSql =
    "SELECT t.owner, t.table_name, NVL((SELECT SUM(s.bytes) FROM user_segments s WHERE  s.segment_name = "
    "t.table_name), 0), NVL((SELECT SUM(s.bytes) FROM user_segments s JOIN all_indexes i ON i.index_name = "
    "s.segment_name WHERE  i.table_owner = t.owner AND i.table_name = t.table_name), 0), t.num_rows FROM all_tables "
    "t WHERE t.owner = USER ORDER BY 3 + 4 DESC FETCH FIRST :1 ROWS ONLY";
constexpr std::size_t kQueryTextLimit = 4000;

// Missing V$ privileges read as the one thing to ask a DBA for.
AppError monitoring_error(AppError error) {
  // Oracle reports a view the user may not read as one that does not exist, so not_found counts as
  // a missing privilege here. The new error replaces the old one whole, including its code.
  if (error.kind != ErrorKind::permission && error.kind != ErrorKind::not_found) return error;
  return AppError::permission("Monitoring reads the V$ views, which need SELECT_CATALOG_ROLE.")
      .with_action("Ask a DBA to grant SELECT_CATALOG_ROLE to this user.");
}

// Bytes outside A to Z stay as they are, so UTF-8 text survives. It turns the status 'ACTIVE' into
// the "active" that oracle_snapshot compares with.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string capped_query(std::string text) {
  if (text.size() <= kQueryTextLimit) return text;
  // The limit counts bytes, so the cut may fall inside a UTF-8 character. The loop steps back
  // while the first byte to be dropped is a continuation byte: with 3999 letters and a two-byte
  // character, it moves from 4000 to 3999 and drops that character whole. The ellipsis is added on
  // top of the limit.
  std::size_t at = kQueryTextLimit;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  text.resize(at);
  return text + "\u2026";
}

// run_catalog_task passes on only success or an error, so the value travels through a local that
// the wrapper lambda fills. Callers name T explicitly, because it cannot be deduced from a lambda.
// The lambdas capture locals by reference, so the work must finish before run_catalog_task
// returns.
template <class T>
Result<T> in_catalog_task(OracleSession& session, const std::function<Result<T>(Connection&)>& work) {
  std::optional<T> out;
  Result<void> done = run_catalog_task(*session.pool(), [&](Connection& c) -> Result<void> {
    Result<T> r = work(c);
    if (!r) return std::unexpected(std::move(r.error()));
    out = std::move(*r);
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  // Filled whenever the work succeeded; this relies on run_catalog_task reporting success only
  // after it ran the work.
  return std::move(*out);
}

}  // namespace

std::string_view oracle_lock_mode(std::optional<std::int64_t> mode) {
  switch (mode.value_or(0)) {
    case 1: return "NULL";
    case 2: return "ROW SHARE";
    case 3: return "ROW EXCLUSIVE";
    case 4: return "SHARE";
    case 5: return "SHARE ROW EXCLUSIVE";
    case 6: return "EXCLUSIVE";
    default: return "NONE";
  }
}

Result<MonitorSnapshot> oracle_snapshot(OracleSession& session, std::uint32_t long_running_secs) {
  const std::string version = session.server_info().version;
  const std::int64_t own_sid = session.own_sid();
  return in_catalog_task<MonitorSnapshot>(session, [&](Connection& c) -> Result<MonitorSnapshot> {
    MonitorSnapshot snap;
    snap.version = version;
    Result<std::vector<CatalogRow>> sessions = oracle_catalog_rows(c, kSessionsSql);
    if (!sessions) return std::unexpected(monitoring_error(std::move(sessions.error())));
    for (const CatalogRow& row : *sessions) {
      const std::optional<std::int64_t> sid = row_int(row, 0);
      // The SQL cannot leave out this session, since it runs on a different connection.
      if (sid && *sid == own_sid) continue;
      ProcessInfo p;
      p.pid = sid.value_or(0);
      p.user = row_text(row, 1);
      p.database = row_text(row, 2);
      p.client = row_text(row, 3);
      if (std::optional<std::string> state = row_text(row, 4)) p.state = ascii_lower(*state);
      p.duration_ms = row_int(row, 5);
      if (std::optional<std::string> query = row_text(row, 6)) p.query = capped_query(*query);
      // A null wait class compares unequal to "Idle", so such a session keeps its event. An idle
      // wait, such as waiting for the next client message, is neither shown as a wait nor counted
      // as activity, even when the status is ACTIVE.
      const bool idle = row_text(row, 9) == std::optional<std::string>("Idle");
      if (!idle) p.wait = row_text(row, 7);
      if (std::optional<std::int64_t> blocker = row_int(row, 8)) p.blocked_by.push_back(*blocker);
      p.active = p.state == std::optional<std::string>("active") && !idle;
      snap.processes.push_back(std::move(p));
    }
    Result<std::optional<CatalogRow>> usage = oracle_catalog_row(c, kConnectionsSql);
    if (!usage) return std::unexpected(std::move(usage.error()));
    if (*usage) {
      const std::optional<std::int64_t> used = row_int(**usage, 0);
      const std::optional<std::int64_t> max = row_int(**usage, 1);
      // Both numbers are needed; if either is null or unreadable, the usage stays unset instead of
      // showing a false zero.
      if (used && max) snap.connections = ConnectionUsage{*used, *max};
    }
    Result<std::vector<CatalogRow>> locks = oracle_catalog_rows(c, kLocksSql);
    if (!locks) {
      // Locks are optional: the sessions already read are still returned, with the reason listed
      // as unavailable.
      snap.unavailable.push_back(fmt::format("Locks: {}", locks.error().message));
    } else {
      for (const CatalogRow& row : *locks) {
        LockInfo lock;
        lock.pid = row_int(row, 0).value_or(0);
        lock.lock_type = row_text_or_empty(row, 1);
        const std::optional<std::int64_t> request = row_int(row, 3);
        // A waiting row shows the mode it asks for, a held one the mode it has. With lmode 3 and
        // request 6 the mode is "EXCLUSIVE" and granted is false; with lmode 3 and request 0 it is
        // "ROW EXCLUSIVE" and granted.
        lock.mode = std::string(oracle_lock_mode(request && *request > 0 ? request : row_int(row, 2)));
        lock.granted = !request || *request == 0;
        lock.object = row_text(row, 4);
        snap.locks.push_back(std::move(lock));
      }
    }
    // Counted over the processes kept above, so the own session and rows past the cap are not
    // included. A session is long running only if it is also active, but blocked also counts
    // inactive ones.
    std::int64_t active = 0, long_running = 0, blocked = 0;
    for (const ProcessInfo& p : snap.processes) {
      active += p.active;
      long_running += p.active && is_long_running(p.duration_ms, long_running_secs);
      blocked += !p.blocked_by.empty();
    }
    snap.active_queries = active;
    snap.long_running = long_running;
    snap.blocked = blocked;
    return snap;
  });
}

Result<std::vector<ServerSetting>> oracle_server_settings(OracleSession& session,
                                                          const std::optional<std::string>& search) {
  // Parameter names are lower case and LIKE is case-sensitive, so the search is lowered first.
  // "SGA" becomes "%sga%", and no search becomes "%%", which matches every name.
  const std::string pattern = fmt::format("%{}%", escape_like_pattern(unicode_lower(search.value_or(""))));
  return in_catalog_task<std::vector<ServerSetting>>(session, [&](Connection& c) -> Result<std::vector<ServerSetting>> {
    Result<std::vector<CatalogRow>> rows = oracle_catalog_rows(c, kSettingsSql, {pattern});
    if (!rows) return std::unexpected(monitoring_error(std::move(rows.error())));
    std::vector<ServerSetting> out;
    for (const CatalogRow& row : *rows) {
      ServerSetting s;
      s.name = row_text_or_empty(row, 0);
      s.value = row_text_or_empty(row, 1);
      s.category = row_text(row, 3);
      s.description = row_text(row, 2);
      out.push_back(std::move(s));
    }
    return out;
  });
}

Result<std::vector<TableSizeEntry>> oracle_largest_tables(OracleSession& session, std::uint32_t limit) {
  const std::string database = session.server_info().database;
  // A limit of 0 becomes 1 and 5000 becomes 1000.
  const std::uint32_t n = std::clamp<std::uint32_t>(limit, 1, 1000);
  return in_catalog_task<std::vector<TableSizeEntry>>(session, [&](Connection& c) -> Result<std::vector<TableSizeEntry>> {
    Result<std::vector<CatalogRow>> rows = oracle_catalog_rows(c, kLargestSql, {std::to_string(n)});
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<TableSizeEntry> out;
    for (const CatalogRow& row : *rows) {
      TableSizeEntry e;
      e.object = ObjectRef{ObjectKind::table, database, row_text(row, 0), row_text_or_empty(row, 1), std::nullopt};
      e.table_bytes = row_int(row, 2).value_or(0);
      e.index_bytes = row_int(row, 3).value_or(0);
      e.total_bytes = e.table_bytes + e.index_bytes;
      // num_rows comes from optimizer statistics, so it is an estimate and stays empty for a table
      // without them.
      e.rows = row_int(row, 4);
      out.push_back(std::move(e));
    }
    return out;
  });
}

Result<bool> oracle_kill_process(OracleSession& session, std::int64_t pid, bool terminate) {
  // Refused before a catalog connection is taken, so nothing reaches the server.
  if (pid == session.own_sid()) {
    return std::unexpected(AppError::invalid_input("This is Corvalith's own query connection; use Cancel in the editor."));
  }
  return in_catalog_task<bool>(session, [&](Connection& c) -> Result<bool> {
    // Oracle reuses SIDs, so the serial number is needed to name one particular session.
    Result<std::optional<CatalogRow>> serial = oracle_catalog_row(c, "SELECT serial# FROM v$session WHERE sid = :1",
                                                                  {std::to_string(pid)});
    if (!serial) return std::unexpected(monitoring_error(std::move(serial.error())));
    const std::optional<std::int64_t> number = *serial ? row_int(**serial, 0) : std::nullopt;
    if (!number) return std::unexpected(AppError::not_found("The session has already ended."));
    // ALTER SYSTEM takes no bind variables, so the numbers are formatted into the text; both are
    // integers. KILL SESSION ends the whole session, CANCEL SQL only its current statement.
    const std::string sql = terminate ? fmt::format("ALTER SYSTEM KILL SESSION '{},{}' IMMEDIATE", pid, *number)
                                      : fmt::format("ALTER SYSTEM CANCEL SQL '{},{}'", pid, *number);
    Result<void> done = oracle_run(c, sql);
    if (!done) return std::unexpected(std::move(done.error()));
    return true;
  });
}

}  // namespace cv::oracle
