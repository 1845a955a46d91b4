/*
 * Reads Vertica's v_monitor tables over the session's catalog connection and turns the rows into a
 * snapshot of sessions and locks, a list of configuration parameters or the largest tables. It
 * also interrupts or closes a session. The queries run under a lease that is held until the
 * function returns. Callers know a session by a number hashed from its id, so the snapshot hands
 * out numbers and the kill path reads the sessions again to find the id behind one. Locks reach
 * their sessions through the transaction id.
 */
#include "engines/vertica/monitor.hpp"

#include <fmt/format.h>

#include "core/catalog_rows.hpp"
#include "core/sql/grid_filter.hpp"

namespace cv::vertica {

namespace {

// Readers take these columns by position, 0 for the session id up to 6 for the statement, so a
// reordered list breaks both the snapshot and the kill path. False sorts before true, which puts
// sessions with a statement ahead of the empty ones.
constexpr std::string_view kSessions =
    "SELECT session_id, user_name, client_hostname, transaction_id, statement_id, DATEDIFF('millisecond', "
    "statement_start, CLOCK_TIMESTAMP()), current_statement FROM v_monitor.sessions WHERE session_id <> "
    "CURRENT_SESSION() ORDER BY current_statement = '', statement_start";
// Locks still waited for come first, so the 500-row limit drops granted ones before it drops a
// wait.
constexpr std::string_view kLocks =
    "SELECT transaction_id, object_name, lock_mode, lock_scope, grant_timestamp IS NOT NULL FROM v_monitor.locks "
    "ORDER BY grant_timestamp IS NOT NULL, transaction_id LIMIT 500";
constexpr std::string_view kMaxSessions =
    "SELECT MAX(current_value) FROM v_monitor.configuration_parameters WHERE parameter_name = 'MaxClientSessions'";
// Bounds the process list alone; the connection count and the lock owners are worked out from the
// whole session result.
constexpr std::size_t kMaxProcesses = 500;
constexpr std::size_t kQueryBytes = 4000;

std::string cut_query(std::string text) {
  if (text.size() <= kQueryBytes) return text;
  // A byte of the form 10xxxxxx continues a UTF-8 character, so the cut moves back to that
  // character's first byte. With a three-byte character at 3999 to 4001, byte 4000 is a
  // continuation and the text ends after 3999 bytes; the ellipsis is added on top of the limit.
  std::size_t at = kQueryBytes;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  text.resize(at);
  return text + "…";
}

std::optional<std::string> text_or_none(const TextRowValues& row, std::size_t i) { return row_text(row, i); }

}  // namespace

std::int64_t session_pid(std::string_view session_id) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (char c : session_id) {
    // The unsigned cast keeps bytes above 0x7F from sign-extending into the upper bits and
    // changing the hash.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  return static_cast<std::int64_t>(hash & 9007199254740991ull);
}

// A failed session query fails the snapshot, whereas a failed lock query is noted as unavailable
// and a failed limit query just leaves the connection usage unset.
Result<MonitorSnapshot> monitor_snapshot(VerticaSession& session, std::uint32_t long_running_secs) {
  Result<VerticaSession::CatalogLease> lease = session.acquire_catalog_connection();
  if (!lease) return std::unexpected(std::move(lease.error()));
  VerticaConnection& c = lease->connection();
  Result<std::vector<TextRowValues>> sessions = query_all(c, kSessions, {});
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  MonitorSnapshot snapshot;
  snapshot.version = session.server_info().version;
  std::vector<TextRowValues> locks;
  if (Result<std::vector<TextRowValues>> read = query_all(c, kLocks, {})) {
    locks = std::move(*read);
  } else {
    snapshot.unavailable.push_back(fmt::format("Locks: {}", read.error().message));
  }
  if (Result<std::vector<TextRowValues>> max = query_all(c, kMaxSessions, {}); max && !max->empty()) {
    if (std::optional<std::int64_t> limit = row_int(max->front(), 0)) {
      // kSessions leaves out the session that runs it, hence the one added: four rows mean five
      // connections in use.
      snapshot.connections = ConnectionUsage{static_cast<std::int64_t>(sessions->size()) + 1, *limit};
    }
  }
  for (const TextRowValues& lock : locks) {
    const std::string transaction = row_text_or_empty(lock, 0);
    const TextRowValues* owner = nullptr;
    for (const TextRowValues& s : *sessions) {
      if (s.size() >= 4 && s[3] && *s[3] == transaction) {
        owner = &s;
        break;
      }
    }
    // Without an owner there is no session id to hash into a pid, so the lock is dropped.
    if (owner == nullptr) continue;
    LockInfo info;
    info.pid = session_pid(row_text_or_empty(*owner, 0));
    info.lock_type = row_text_or_empty(lock, 3);
    info.mode = row_text_or_empty(lock, 2);
    info.object = text_or_none(lock, 1);
    info.granted = row_bool(lock, 4);
    snapshot.locks.push_back(std::move(info));
  }
  std::int64_t active = 0;
  std::int64_t long_running = 0;
  std::int64_t blocked = 0;
  for (std::size_t i = 0; i < sessions->size() && i < kMaxProcesses; ++i) {
    const TextRowValues& row = (*sessions)[i];
    const bool has_statement = row.size() == 7 && row[6] && !row[6]->empty();
    ProcessInfo process;
    process.pid = session_pid(row_text_or_empty(row, 0));
    process.user = text_or_none(row, 1);
    process.database = session.server_info().database;
    process.client = text_or_none(row, 2);
    // A running statement decides first; without one, a transaction id tells an open transaction
    // from a plain idle session.
    process.state = has_statement ? "active" : row.size() > 3 && row[3] ? "idle in transaction" : "idle";
    if (has_statement) {
      process.duration_ms = row_int(row, 5);
      process.query = cut_query(*row[6]);
    }
    process.active = has_statement;
    // The pointers refer into snapshot.locks, which must not grow while they are in use; this loop
    // appends to processes alone.
    std::vector<const LockInfo*> waiting;
    for (const LockInfo& lock : snapshot.locks) {
      if (lock.pid == process.pid && !lock.granted) waiting.push_back(&lock);
    }
    if (!waiting.empty()) {
      process.wait = fmt::format("Lock: {} {}", waiting.front()->mode, waiting.front()->object.value_or(""));
      for (const LockInfo& lock : snapshot.locks) {
        if (!lock.granted || lock.pid == process.pid) continue;
        for (const LockInfo* w : waiting) {
          // Blockers are found by object: a granted lock of another session on an object this one
          // waits for. The break adds a lock once even when several waits name that object.
          if (w->object == lock.object) {
            process.blocked_by.push_back(lock.pid);
            break;
          }
        }
      }
    }
    active += process.active ? 1 : 0;
    if (process.active && is_long_running(process.duration_ms, long_running_secs)) ++long_running;
    blocked += process.blocked_by.empty() ? 0 : 1;
    snapshot.processes.push_back(std::move(process));
  }
  snapshot.active_queries = active;
  snapshot.long_running = long_running;
  snapshot.blocked = blocked;
  return snapshot;
}

Result<std::vector<ServerSetting>> monitor_settings(VerticaSession& session, const std::optional<std::string>& search) {
  Result<VerticaSession::CatalogLease> lease = session.acquire_catalog_connection();
  if (!lease) return std::unexpected(std::move(lease.error()));
  // With no search text only the wildcards remain, so the pattern matches any name.
  const std::string pattern = fmt::format("%{}%", escape_like_pattern(search.value_or("")));
  Result<std::vector<TextRowValues>> rows = query_all(
      lease->connection(),
      "SELECT parameter_name, MAX(current_value), MAX(groups), MAX(description) FROM v_monitor.configuration_parameters "
      "WHERE parameter_name ILIKE ? ESCAPE '\\' GROUP BY parameter_name ORDER BY parameter_name LIMIT 2000",
      {pattern});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<ServerSetting> settings;
  for (const TextRowValues& row : *rows) {
    ServerSetting s;
    s.name = row_text_or_empty(row, 0);
    s.value = row_text_or_empty(row, 1);
    if (std::string category = row_text_or_empty(row, 2); !category.empty()) s.category = category;
    if (std::string description = row_text_or_empty(row, 3); !description.empty()) s.description = description;
    settings.push_back(std::move(s));
  }
  return settings;
}

Result<std::vector<TableSizeEntry>> monitor_largest_tables(VerticaSession& session, std::string_view database,
                                                           std::uint32_t limit) {
  Result<VerticaSession::CatalogLease> lease = session.acquire_catalog_connection();
  if (!lease) return std::unexpected(std::move(lease.error()));
  // The limit goes into the SQL text, so it is brought into range first: 0 becomes 1 and 5000
  // becomes 1000.
  limit = std::clamp<std::uint32_t>(limit, 1, 1000);
  const std::string target = database.empty() ? session.server_info().database : std::string(database);
  Result<std::vector<TextRowValues>> rows = query_all(
      lease->connection(),
      fmt::format("SELECT anchor_table_schema, anchor_table_name, SUM(used_bytes)::INT, SUM(row_count)::INT FROM "
                  "v_monitor.projection_storage GROUP BY 1, 2 ORDER BY 3 DESC LIMIT {}",
                  limit),
      {});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<TableSizeEntry> tables;
  for (const TextRowValues& row : *rows) {
    TableSizeEntry entry;
    entry.object.kind = ObjectKind::table;
    entry.object.database = target;
    entry.object.schema = row_text_or_empty(row, 0);
    entry.object.name = row_text_or_empty(row, 1);
    entry.total_bytes = row_int(row, 2).value_or(0);
    entry.table_bytes = entry.total_bytes;
    entry.rows = row_int(row, 3);
    tables.push_back(std::move(entry));
  }
  return tables;
}

Result<void> monitor_kill(VerticaSession& session, std::int64_t pid, bool terminate) {
  Result<VerticaSession::CatalogLease> lease = session.acquire_catalog_connection();
  if (!lease) return std::unexpected(std::move(lease.error()));
  VerticaConnection& c = lease->connection();
  // The hash cannot be turned back into a session id, so the sessions are read again and their ids
  // hashed until one matches.
  Result<std::vector<TextRowValues>> sessions = query_all(c, kSessions, {});
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  const TextRowValues* target = nullptr;
  for (const TextRowValues& row : *sessions) {
    if (session_pid(row_text_or_empty(row, 0)) == pid) {
      target = &row;
      break;
    }
  }
  if (target == nullptr) return std::unexpected(AppError::not_found("The session has ended."));
  const std::string id = row_text_or_empty(*target, 0);
  if (terminate) {
    CV_TRY(query_all(c, "SELECT CLOSE_SESSION(?)", {id}));
    return {};
  }
  // A session that runs nothing has nothing to interrupt.
  if (target->size() <= 4 || !(*target)[4]) return {};
  CV_TRY(query_all(c, "SELECT INTERRUPT_STATEMENT(?, ?::INT)", {id, *(*target)[4]}));
  return {};
}

}  // namespace cv::vertica
