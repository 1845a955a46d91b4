// Activity snapshots, settings, largest tables and ending sessions of
// PostgreSQL, Greenplum, CockroachDB and Redshift servers.
#include "engines/postgres/catalog/monitor.hpp"

#include <fmt/format.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <set>

#include "core/dialect/forms.hpp"
#include "core/sql/grid_filter.hpp"
#include "engines/postgres/connect.hpp"
#include "engines/postgres/catalog/rows.hpp"
#include "engines/postgres/catalog/text.hpp"

namespace cv::postgres::catalog {
namespace {

// Answers what a server is doing, how it is set up and which tables are largest, and cancels or
// ends sessions. A snapshot picks one reader by server family; that reader fills the process list
// first, then the locks, and for PostgreSQL and Greenplum also the replication state. The sessions
// must be readable or the call fails, while a failed later part leaves a line in `unavailable` and
// the rest stands. Blocking sessions come from the server or are worked out from the lock rows,
// and the totals are counted last, since they depend on that.
constexpr std::int64_t kMonitorRows = 500;

std::optional<std::string> cut_query(std::optional<std::string> query) {
  if (!query) return query;
  return cut_text(*query, kMonitorQueryBytes);
}

// The returned condition is put into two statements, the connection count and the session list, so
// that both count the same kind of session. Servers before 10 have no backend_type column, and
// `true` keeps the WHERE clause valid there.
std::string session_filter(bool legacy_server) {
  return legacy_server ? "true" : "backend_type = 'client backend'";
}

// ---- PostgreSQL and Greenplum ---------------------------------------------------

Result<std::vector<ProcessInfo>> read_pg_sessions(const TextResult& result) {
  std::vector<ProcessInfo> out;
  for (const TextRow& row : result.rows) {
    // The positions follow the select list of pg_sessions_statement, so the two must change
    // together. One unreadable number fails the whole list; a session is never dropped silently.
    Result<std::int64_t> pid = int_at(row, 0);
    Result<std::optional<std::int64_t>> duration = opt_int_at(row, 5);
    Result<std::vector<std::int64_t>> blockers = opt_int_array_at(row, 8);
    if (!pid || !duration || !blockers) return std::unexpected(unreadable_answer());
    ProcessInfo process;
    process.pid = *pid;
    process.user = opt_text_at(row, 1);
    process.database = opt_text_at(row, 2);
    process.client = opt_text_at(row, 3);
    process.state = opt_text_at(row, 4);
    // Other states, `idle in transaction` among them, are not active and so never count as long
    // running, however long they last.
    process.active = process.state == "active";
    process.duration_ms = *duration;
    std::optional<std::string> query = opt_text_at(row, 6);
    // The server's stand-in for a statement the user may not see.
    if (query == "<insufficient privilege>") query.reset();
    process.query = cut_query(std::move(query));
    process.wait = opt_text_at(row, 7);
    process.blocked_by = std::move(*blockers);
    // Which of them are this program's is known by their process ids (the
    // session marks them): another instance, another user's perhaps, names
    // its connections the same.
    out.push_back(std::move(process));
  }
  return out;
}

Result<std::vector<LockInfo>> read_pg_locks(const TextResult& result) {
  std::vector<LockInfo> out;
  for (const TextRow& row : result.rows) {
    // The fifth cell is null for locks that are not on a relation, so it is read as optional while
    // the other four are required.
    Result<std::int64_t> pid = int_at(row, 0);
    Result<std::string> type = text_at(row, 1);
    Result<std::string> mode = text_at(row, 2);
    Result<bool> granted = bool_at(row, 3);
    if (!pid || !type || !mode || !granted) return std::unexpected(unreadable_answer());
    out.push_back(
        LockInfo{*pid, std::move(*type), std::move(*mode), *granted, opt_text_at(row, 4)});
  }
  return out;
}

Result<ReplicationInfo> read_segments(const TextRow& row) {
  // The counts stand in the order of the names unpacked below. The row 4, 3, 4, 4, 1 with no
  // segment down reads `3 of 4 primary segments up · 4 of 4 mirrors up · 1 not in sync`.
  std::array<std::int64_t, 5> counts{};
  for (std::size_t i = 0; i < counts.size(); ++i) {
    Result<std::int64_t> value = int_at(row, i);
    if (!value) return std::unexpected(std::move(value.error()));
    counts[i] = *value;
  }
  const auto [primaries, primaries_up, mirrors, mirrors_up, out_of_sync] = counts;
  std::string summary = fmt::format("{} of {} primary segments up", primaries_up, primaries);
  if (mirrors > 0) summary += fmt::format(" \u00b7 {} of {} mirrors up", mirrors_up, mirrors);
  if (out_of_sync > 0) summary += fmt::format(" \u00b7 {} not in sync", out_of_sync);
  // The aggregate skips nulls and is itself null when no segment is down, in which case this part
  // is left out.
  if (const std::optional<std::string> down = opt_text_at(row, 5))
    summary += fmt::format(" \u00b7 down: {}", *down);
  // The mirrors take the place that holds the replica count for PostgreSQL. No lag is known here.
  return ReplicationInfo{"coordinator", std::nullopt, mirrors, std::move(summary)};
}

Result<ReplicationInfo> read_replication(const TextRow& row) {
  Result<bool> standby = bool_at(row, 0);
  Result<std::optional<double>> replay_age = opt_float_at(row, 1);
  Result<std::int64_t> replicas = int_at(row, 2);
  Result<std::optional<double>> lag = opt_float_at(row, 3);
  if (!standby || !replay_age || !replicas || !lag) return std::unexpected(unreadable_answer());
  // A standby reports the age of the last transaction it replayed, which also grows while the
  // primary has nothing to send. A primary reports the largest lag among its replicas, or none
  // when there are no replicas.
  if (*standby) return ReplicationInfo{"replica", *replay_age, *replicas, "recovering"};
  return ReplicationInfo{"primary", *lag, *replicas, opt_text_at(row, 4)};
}

// A part of the picture that failed: its line, and no data.
template <class T>
std::optional<T> optional_part(Result<T> part, std::string_view label,
                               std::vector<std::string>& unavailable) {
  if (part) return std::move(*part);
  unavailable.push_back(fmt::format("{}: {}", label, part.error().message));
  return std::nullopt;
}

Result<MonitorSnapshot> pg_snapshot(CatalogClient& client, ServerFamily family,
                                    bool legacy_server) {
  MonitorSnapshot out;
  const std::string filter = session_filter(legacy_server);
  // This count includes the monitor's own session, which the session list below leaves out, so the
  // two numbers can differ without any error.
  Result<TextRow> connections =
      client.query_one(fmt::format("SELECT (SELECT count(*) FROM pg_stat_activity WHERE {}), "
                                   "current_setting('max_connections')::int8",
                                   filter));
  if (!connections) return std::unexpected(std::move(connections.error()));
  Result<std::int64_t> used = int_at(*connections, 0);
  Result<std::int64_t> max = int_at(*connections, 1);
  if (!used || !max) return std::unexpected(unreadable_answer());
  out.connections = ConnectionUsage{*used, *max};

  // Bound as the limit of the session query. The lock queries and the CockroachDB session query
  // have the same 500 written in their text, so a change of the constant does not reach them.
  const std::array<TextValue, 1> limit = {int_param(kMonitorRows)};
  Result<TextResult> sessions = client.query(pg_sessions_statement(legacy_server), limit);
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  Result<std::vector<ProcessInfo>> processes = read_pg_sessions(*sessions);
  if (!processes) return std::unexpected(std::move(processes.error()));
  out.processes = std::move(*processes);

  // Waiting locks are kept whatever their type, granted ones only for relations, transactions and
  // tuples. Plain read locks on pg_ relations are left out, as any catalog query takes them. Locks
  // without a database, such as those on transaction ids, pass the database test. False sorts
  // before true, so waiting locks come first and are the last to fall to the limit.
  Result<TextResult> locks_answer = client.query(
      "SELECT l.pid::int8, l.locktype, l.mode, l.granted, CASE WHEN l.relation IS NOT NULL THEN "
      "l.relation::regclass::text END FROM pg_locks l WHERE l.pid IS NOT NULL AND l.pid <> "
      "pg_backend_pid() AND "
      "(l.database IS NULL OR l.database = (SELECT oid FROM pg_database WHERE datname = "
      "current_database())) AND "
      "(NOT l.granted OR l.locktype IN ('relation', 'transactionid', 'tuple')) AND NOT (l.locktype "
      "= 'relation' AND "
      "l.mode = 'AccessShareLock' AND l.granted AND l.relation::regclass::text LIKE 'pg\\_%') "
      "ORDER BY l.granted, "
      "l.pid LIMIT 500");
  Result<std::vector<LockInfo>> locks =
      locks_answer ? read_pg_locks(*locks_answer)
                   : Result<std::vector<LockInfo>>(std::unexpected(locks_answer.error()));
  if (std::optional<std::vector<LockInfo>> kept =
          optional_part(std::move(locks), "Locks", out.unavailable)) {
    out.locks = std::move(*kept);
  }

  if (family == ServerFamily::greenplum) {
    // Content ids below zero belong to the coordinator and are not counted. A primary counts as
    // out of sync only when a mirror with the same content id exists, so a cluster without mirrors
    // does not report all its segments.
    Result<TextRow> row = client.query_one(
        "SELECT count(*) FILTER (WHERE role = 'p'), count(*) FILTER (WHERE role = 'p' AND status = "
        "'u'), count(*) "
        "FILTER (WHERE role = 'm'), count(*) FILTER (WHERE role = 'm' AND status = 'u'), count(*) "
        "FILTER (WHERE role "
        "= 'p' AND mode <> 's' AND EXISTS (SELECT 1 FROM gp_segment_configuration m WHERE "
        "m.content = g.content AND "
        "m.role = 'm')), string_agg(CASE WHEN status = 'd' THEN 'seg' || content || ' ' || "
        "hostname || ':' || port "
        "END, ', ') FROM gp_segment_configuration g WHERE content >= 0");
    Result<ReplicationInfo> segments =
        row ? read_segments(*row) : Result<ReplicationInfo>(std::unexpected(row.error()));
    out.replication = optional_part(std::move(segments), "Segments", out.unavailable);
  } else {
    // The second cell is null on a primary because its CASE has no ELSE, and the lag is null
    // without replicas; read_replication accepts both as absent.
    Result<TextRow> row = client.query_one(
        "SELECT pg_is_in_recovery(), CASE WHEN pg_is_in_recovery() THEN extract(epoch FROM now() - "
        "pg_last_xact_replay_timestamp())::float8 END, (SELECT count(*) FROM pg_stat_replication), "
        "(SELECT "
        "max(extract(epoch FROM replay_lag))::float8 FROM pg_stat_replication), (SELECT "
        "string_agg(DISTINCT state, "
        "', ') FROM pg_stat_replication)");
    Result<ReplicationInfo> replication =
        row ? read_replication(*row) : Result<ReplicationInfo>(std::unexpected(row.error()));
    out.replication = optional_part(std::move(replication), "Replication", out.unavailable);
  }

  for (const ProcessInfo& process : out.processes) {
    if (!process.query && process.state) {
      out.unavailable.emplace_back(
          "Query text of other roles' sessions needs the pg_read_all_stats role.");
      break;
    }
  }
  return out;
}

// ---- CockroachDB --------------------------------------------------------------------

Result<MonitorSnapshot> cockroach_snapshot(CatalogClient& client) {
  MonitorSnapshot out;
  // The outer join keeps sessions that run nothing; they get the state `idle` and no query text,
  // and their duration counts from the session's start. Running queries sort first, so when there
  // are more than 500 rows the idle sessions are cut before them.
  Result<TextResult> sessions = client.query(
      "SELECT s.pg_backend_pid::int8, s.user_name, q.database, s.client_address, CASE WHEN "
      "q.query_id IS NULL THEN "
      "'idle' ELSE coalesce(q.phase, 'executing') END, (extract(epoch FROM now() - "
      "coalesce(q.start, "
      "s.session_start)) * 1000)::int8, q.query, s.kv_txn::text FROM "
      "crdb_internal.cluster_sessions s LEFT JOIN "
      "crdb_internal.cluster_queries q ON q.session_id = s.session_id WHERE s.status = 'ACTIVE' "
      "AND "
      "s.pg_backend_pid <> pg_backend_pid() AND s.application_name NOT LIKE '$ internal%' ORDER BY "
      "q.query_id IS "
      "NULL, q.start LIMIT 500");
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  // Maps a transaction id to the process id of its session. Lock rows name only the transaction,
  // so this map is the one way to tell whose lock it is.
  std::map<std::string, std::int64_t> transactions;
  for (const TextRow& row : sessions->rows) {
    Result<std::int64_t> pid = int_at(row, 0);
    Result<std::optional<std::int64_t>> duration = opt_int_at(row, 5);
    if (!pid || !duration) return std::unexpected(unreadable_answer());
    ProcessInfo process;
    process.pid = *pid;
    process.user = opt_text_at(row, 1);
    process.database = opt_text_at(row, 2);
    process.client = opt_text_at(row, 3);
    process.state = opt_text_at(row, 4);
    // The state is the phase of the query here, so anything other than idle is active, unlike
    // PostgreSQL, where just one state name is.
    process.active = process.state != "idle";
    process.duration_ms = *duration;
    process.query = cut_query(opt_text_at(row, 6));
    if (const std::optional<std::string> txn = opt_text_at(row, 7)) transactions[*txn] = *pid;
    out.processes.push_back(std::move(process));
  }

  Result<TextResult> locks = client.query(
      "SELECT txn_id::text, lock_key_pretty, lock_strength, granted, schema_name || '.' || "
      "table_name, durability "
      "FROM crdb_internal.cluster_locks WHERE txn_id IS NOT NULL ORDER BY granted, lock_key LIMIT "
      "500");
  // The sessions already read are still returned, with no blocking marked.
  if (!locks) {
    out.unavailable.push_back(fmt::format("Locks: {}", locks.error().message));
    return out;
  }
  std::vector<LockInfo> lock_list;
  std::vector<std::pair<std::string, std::int64_t>> holders;
  std::vector<AwaitedLock> awaited;
  for (const TextRow& row : locks->rows) {
    const std::optional<std::string> txn = opt_text_at(row, 0);
    if (!txn) continue;
    const auto owner = transactions.find(*txn);
    // A lock whose transaction belongs to no listed session is skipped. That covers the monitor's
    // own session, which the query leaves out, and sessions beyond the row limit.
    if (owner == transactions.end()) continue;
    Result<std::string> key = text_at(row, 1);
    Result<bool> granted = bool_at(row, 3);
    // The rows gathered so far are still local and are given up with this one, so the lock list is
    // either complete for the listed sessions or absent.
    if (!key || !granted) {
      out.unavailable.push_back(fmt::format("Locks: {}", unreadable_answer().message));
      return out;
    }
    if (*granted) {
      holders.emplace_back(*key, owner->second);
    } else {
      awaited.push_back(AwaitedLock{*key, owner->second});
    }
    // The durability of the lock is shown as its type, or `row` where the server gives none.
    lock_list.push_back(LockInfo{owner->second, opt_text_at(row, 5).value_or("row"),
                                 opt_text_at(row, 2).value_or(""), *granted, opt_text_at(row, 4)});
  }
  out.locks = std::move(lock_list);
  // Needs the finished process list, since it writes blocked_by and wait into its entries.
  mark_cockroach_blocking(out.processes, awaited, holders);
  return out;
}

// ---- Redshift ---------------------------------------------------------------------------

Result<MonitorSnapshot> redshift_snapshot(CatalogClient& client) {
  MonitorSnapshot out;
  // The process id is read first because the later statements do not exclude this session; its
  // rows are skipped while reading both sessions and locks.
  Result<TextRow> own = client.query_one("SELECT pg_backend_pid()");
  if (!own) return std::unexpected(std::move(own.error()));
  Result<std::int64_t> own_pid = int_at(*own, 0);
  // Process ids are 32 bits wide. A value outside that range means the answer was not a process
  // id.
  if (!own_pid || *own_pid < std::numeric_limits<std::int32_t>::min() ||
      *own_pid > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(unreadable_answer());
  }
  const std::array<TextValue, 1> limit = {int_param(kMonitorRows)};
  // An idle session reports the time since it started, a running one the time of its query.
  // stv_recents counts in microseconds, so 3000000 becomes 3000 milliseconds. The fourth column is
  // true for running sessions and sorts them first, the longest on top.
  Result<TextResult> sessions = client.query(
      "SELECT s.process::int8, trim(s.user_name)::varchar(128), trim(s.db_name)::varchar(128), "
      "r.pid IS NOT NULL, "
      "(CASE WHEN r.pid IS NULL THEN datediff(ms, s.starttime, getdate()) ELSE r.duration / 1000 "
      "END)::int8, "
      "trim(r.query)::varchar(600) FROM stv_sessions s LEFT JOIN stv_recents r ON r.pid = "
      "s.process AND r.status = "
      "'Running' ORDER BY 4 DESC, 5 DESC LIMIT $1",
      limit);
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  Result<std::vector<ProcessInfo>> processes = read_redshift_session_rows(sessions->rows, *own_pid);
  if (!processes) return std::unexpected(std::move(processes.error()));
  out.processes = std::move(*processes);

  // Wrapped in a function so that a failure of either query, or of any row, comes back as one
  // error and becomes a single line in `unavailable`.
  auto read_locks = [&]() -> Result<std::vector<LockInfo>> {
    Result<TextResult> locks = client.query(
        "SELECT pid::int8, lockable_object_type::varchar(64), lock_mode::varchar(64), granted, "
        "relation::int8 FROM "
        "svv_transactions ORDER BY granted, pid LIMIT 500");
    if (!locks) return std::unexpected(std::move(locks.error()));
    struct Row {
      std::int64_t pid;
      std::optional<std::string> type;
      std::optional<std::string> mode;
      bool granted;
      std::optional<std::int64_t> relation;
    };
    // The rows are held back because they carry oids only; names are looked up afterwards in one
    // query for all of them. The set names each oid once, however many locks it has.
    std::vector<Row> kept;
    std::set<std::int64_t> relations;
    for (const TextRow& row : locks->rows) {
      Result<std::int64_t> pid = int_at(row, 0);
      Result<bool> granted = bool_at(row, 3);
      Result<std::optional<std::int64_t>> relation = opt_int_at(row, 4);
      if (!pid || !granted || !relation) return std::unexpected(unreadable_answer());
      if (*pid == *own_pid) continue;
      if (*relation) relations.insert(**relation);
      kept.push_back(Row{*pid, opt_text_at(row, 1), opt_text_at(row, 2), *granted, *relation});
    }
    std::map<std::int64_t, std::string> names;
    // Without any relation the list would be `IN ()`, which is a syntax error, so the query is
    // skipped.
    if (!relations.empty()) {
      // The oids are numbers read from the server, never request text.
      Result<TextResult> answer =
          client.query(fmt::format("SELECT c.oid::int8, n.nspname::text || '.' || c.relname::text "
                                   "FROM pg_class c JOIN pg_namespace n ON "
                                   "n.oid = c.relnamespace WHERE c.oid IN ({})",
                                   fmt::join(relations, ", ")));
      if (!answer) return std::unexpected(std::move(answer.error()));
      for (const TextRow& row : answer->rows) {
        Result<std::int64_t> oid = int_at(row, 0);
        Result<std::string> name = text_at(row, 1);
        if (!oid || !name) return std::unexpected(unreadable_answer());
        names[*oid] = std::move(*name);
      }
    }
    std::vector<LockInfo> out_locks;
    for (Row& row : kept) {
      std::optional<std::string> object;
      if (row.relation) {
        const auto name = names.find(*row.relation);
        // An oid without a name is shown as its number, so a lock on relation 100203 reads
        // `100203`. The text also serves as the key when blocking sessions are matched below.
        object = name != names.end() ? name->second : fmt::format("{}", *row.relation);
      }
      out_locks.push_back(LockInfo{row.pid, row.type.value_or("relation"), row.mode.value_or(""),
                                   row.granted, std::move(object)});
    }
    return out_locks;
  };
  Result<std::vector<LockInfo>> locks = read_locks();
  if (!locks) {
    out.unavailable.push_back(fmt::format("Locks: {}", locks.error().message));
    return out;
  }
  out.locks = std::move(*locks);
  // Works on the finished lock list, because sessions are matched by the object names put in
  // above.
  mark_redshift_blocking(out.processes, out.locks);
  return out;
}

// ---- settings ---------------------------------------------------------------------------

std::optional<std::string> like_pattern(const std::optional<std::string>& search) {
  // A null pattern is passed on as a null parameter, and the `$1::text IS NULL` test in the
  // statements then keeps all settings. The search `work` becomes `%work%`, a match anywhere in
  // the name.
  if (!search) return std::nullopt;
  return fmt::format("%{}%", escape_like_pattern(*search));
}

// The C library's Unicode case mapping; ASCII only where the C.UTF-8
// locale is missing.
char32_t lower_code_point(char32_t cp) {
  // Created on the first call and kept for the life of the process, so the cost of loading the
  // locale is paid once. A null result is remembered as well and selects the ASCII branch from
  // then on.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (utf8 != static_cast<locale_t>(nullptr)) {
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
  }
  return cp >= U'A' && cp <= U'Z' ? cp + 0x20 : cp;
}

// The text's code points in lower case; a malformed byte stands for itself.
std::u32string lower_utf32(std::string_view text) {
  std::u32string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    // The high bits of the first byte tell the length of the sequence: 110 starts two bytes, 1110
    // three, and what remains is taken as four.
    std::size_t length = lead < 0x80             ? 1
                         : (lead & 0xE0) == 0xC0 ? 2
                         : (lead & 0xF0) == 0xE0 ? 3
                                                 : 4;
    // A continuation byte in the lead position would fall into the four-byte case and swallow the
    // characters after it.
    if (lead >= 0x80 && (lead & 0xC0) == 0x80) length = 1;
    // A sequence cut off by the end of the text is read byte by byte, which keeps the loop below
    // within the text.
    if (pos + length > text.size()) length = 1;
    // The mask removes the length bits and each following byte adds six more. The bytes C3 A9 give
    // 0x03, then 0x03 * 64 + 0x29 = 0xE9.
    char32_t cp = length == 1   ? lead
                  : length == 2 ? lead & 0x1F
                  : length == 3 ? lead & 0x0F
                                : lead & 0x07;
    for (std::size_t i = 1; i < length; ++i)
      cp = (cp << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
    out.push_back(lower_code_point(cp));
    pos += length;
  }
  return out;
}

}  // namespace

// Expects blocked_by to be filled already, so it must run after the blocking sessions are marked.
// The totals cover the listed sessions, which the row limit may have cut short. `blocked` counts
// sessions that wait, not those that hold them up.
void count_processes(MonitorSnapshot& snapshot, std::uint32_t long_running_secs) {
  std::int64_t active = 0;
  std::int64_t long_running = 0;
  std::int64_t blocked = 0;
  for (const ProcessInfo& process : snapshot.processes) {
    if (process.active) ++active;
    if (process.active && is_long_running(process.duration_ms, long_running_secs)) ++long_running;
    if (!process.blocked_by.empty()) ++blocked;
  }
  snapshot.active_queries = active;
  snapshot.long_running = long_running;
  snapshot.blocked = blocked;
}

// Pairs each awaited key with one holder. If process 7 waits for a key that 3 and then 5 are
// listed as holding, 7 gets blocked_by {5} and the wait `lock`. A session waiting for two keys of
// the same holder gets that holder twice, as entries are appended without comparing.
void mark_cockroach_blocking(std::vector<ProcessInfo>& processes,
                             std::span<const AwaitedLock> awaited,
                             std::span<const std::pair<std::string, std::int64_t>> holders) {
  for (const AwaitedLock& wait : awaited) {
    const std::pair<std::string, std::int64_t>* holder = nullptr;
    for (const auto& entry : holders) {
      if (entry.first == wait.key) holder = &entry;  // the last granted row wins
    }
    auto process = std::find_if(processes.begin(), processes.end(),
                                [&](const ProcessInfo& p) { return p.pid == wait.pid; });
    // Without a known holder the session keeps its wait as it was, so it does not show as blocked
    // by nobody.
    if (holder == nullptr || process == processes.end()) continue;
    process->blocked_by.push_back(holder->second);
    process->wait = "lock";
  }
}

// Unlike the CockroachDB rule, this adds every other session with a granted lock on the same
// object, once for each such lock; the modes are not compared. If 11 waits for public.t while 12
// and 13 hold locks on it, 11 gets {12, 13}.
void mark_redshift_blocking(std::vector<ProcessInfo>& processes, std::span<const LockInfo> locks) {
  for (const LockInfo& waiting : locks) {
    if (waiting.granted) continue;
    auto process = std::find_if(processes.begin(), processes.end(),
                                [&](const ProcessInfo& p) { return p.pid == waiting.pid; });
    if (process == processes.end()) continue;
    for (const LockInfo& held : locks) {
      // A session can hold one lock on a table and wait for a stronger one, so its own granted
      // locks are passed over.
      if (held.granted && held.pid != waiting.pid && held.object == waiting.object) {
        process->blocked_by.push_back(held.pid);
      }
    }
    // Set even when no holder was found, because the ungranted lock alone shows that the session
    // waits.
    process->wait = "lock";
  }
}

Result<std::vector<ProcessInfo>> read_redshift_session_rows(std::span<const TextRow> rows,
                                                            std::int64_t own_pid) {
  std::vector<ProcessInfo> out;
  for (const TextRow& row : rows) {
    Result<std::int64_t> pid = int_at(row, 0);
    if (!pid) return std::unexpected(std::move(pid.error()));
    // Skipped before the other cells are read, so nothing in the monitor's own row but its process
    // id can fail the list. The limit was applied by the server before this, so the list may be
    // one shorter than the limit.
    if (*pid == own_pid) continue;
    Result<bool> running = bool_at(row, 3);
    Result<std::optional<std::int64_t>> duration = opt_int_at(row, 4);
    if (!running || !duration) return std::unexpected(unreadable_answer());
    ProcessInfo process;
    process.pid = *pid;
    process.state = *running ? "running" : "idle";
    process.active = *running;
    process.user = opt_text_at(row, 1);
    process.database = opt_text_at(row, 2);
    process.duration_ms = *duration;
    process.query = cut_query(opt_text_at(row, 5));
    out.push_back(std::move(process));
  }
  return out;
}

// Both forms give the same nine columns in the order read_pg_sessions expects; only the wait, the
// blockers and the filter are filled in by version. Joining the event type and name with || gives
// null when there is no wait. The older form returns a typed NULL in place of the blockers.
// Durations are turned from seconds into milliseconds, so 2.5 becomes 2500.
std::string pg_sessions_statement(bool legacy_server) {
  return fmt::format(
      "SELECT pid::int8, usename::text, datname::text, client_addr::text, state, (extract(epoch "
      "FROM now() - "
      "coalesce(query_start, backend_start)) * 1000)::int8, query, {}, {} FROM "
      "pg_stat_activity "
      "WHERE {} AND pid "
      "<> pg_backend_pid() ORDER BY state = 'active' DESC, query_start NULLS LAST LIMIT $1",
      legacy_server ? "CASE WHEN waiting THEN coalesce(waiting_reason, 'lock') END"
                    : "wait_event_type || ': ' || wait_event",
      legacy_server ? "NULL::int8[]"
                    : "(SELECT array_agg(b::int8) FROM unnest(pg_blocking_pids(pid)) b)",
      session_filter(legacy_server));
}

// A database name cannot be bound as a parameter in SHOW RANGES, so it is quoted as an identifier
// and written into the text. The $1 that remains is the row limit. Grouping adds up all ranges of
// a table, and the row estimate is null when the server has no statistics for it.
std::string cockroach_ranges_statement(std::string_view database) {
  return fmt::format(
      "SELECT r.schema_name, r.table_name, sum(r.range_size)::int8, (SELECT "
      "max(s.estimated_row_count)::int8 FROM "
      "crdb_internal.table_row_statistics s WHERE s.table_id = r.table_id) FROM [SHOW RANGES FROM "
      "DATABASE {} WITH "
      "TABLES, DETAILS] r GROUP BY r.schema_name, r.table_name, r.table_id ORDER BY 3 DESC LIMIT "
      "$1",
      quote_identifier_double(database));
}

Result<MonitorSnapshot> PgActivityMonitor::snapshot(std::uint32_t long_running_secs) {
  Result<std::shared_ptr<CatalogClient>> client = source_.client("");
  if (!client) return std::unexpected(std::move(client.error()));
  Result<MonitorSnapshot> out;
  // The default branch passes the family on, because pg_snapshot asks Greenplum for its segments
  // and other servers for their replication.
  switch (source_.family()) {
    case ServerFamily::cockroachdb:
      out = cockroach_snapshot(**client);
      break;
    case ServerFamily::redshift:
      out = redshift_snapshot(**client);
      break;
    default:
      out = pg_snapshot(**client, source_.family(), source_.legacy_server());
      break;
  }
  if (!out) return out;
  out->version = source_.server_info().version;
  // Comes after the family's reader has marked the blocked sessions; any earlier and `blocked`
  // would miss them.
  count_processes(*out, long_running_secs);
  return out;
}

Result<std::vector<ServerSetting>> PgActivityMonitor::server_settings(
    const std::optional<std::string>& search) {
  Result<std::shared_ptr<CatalogClient>> client = source_.client("");
  if (!client) return std::unexpected(std::move(client.error()));
  std::vector<ServerSetting> out;
  const ServerFamily family = source_.family();
  if (family == ServerFamily::redshift) {
    // SHOW ALL takes no WHERE clause, so the search is applied here, row by row, instead of by the
    // server.
    Result<std::vector<TextResult>> answers = (*client)->simple_query("SHOW ALL");
    if (!answers) return std::unexpected(std::move(answers.error()));
    const std::optional<std::u32string> needle =
        search ? std::optional(lower_utf32(*search)) : std::nullopt;
    for (const TextResult& answer : *answers) {
      for (const TextRow& row : answer.rows) {
        const std::optional<std::string> name = opt_text_at(row, 0);
        if (!name) continue;
        // Both sides are in lower case, which makes this a substring match without regard to case,
        // like the ILIKE of the other families. Here % and _ need no escaping.
        if (needle && lower_utf32(*name).find(*needle) == std::u32string::npos) continue;
        out.push_back(ServerSetting{*name, opt_text_at(row, 1).value_or(""), std::nullopt,
                                    std::nullopt, opt_text_at(row, 2)});
      }
    }
    return out;
  }
  const std::array<TextValue, 1> params = {like_pattern(search)};
  const bool cockroach = family == ServerFamily::cockroachdb;
  Result<TextResult> result =
      (*client)->query(cockroach ? "SELECT variable, value, setting_type, description FROM [SHOW "
                                   "CLUSTER SETTINGS] WHERE $1::text IS "
                                   "NULL OR variable ILIKE $1 ORDER BY variable"
                                 : "SELECT name, setting, unit, category, short_desc FROM "
                                   "pg_settings WHERE $1::text IS NULL OR name "
                                   "ILIKE $1 ORDER BY category, name",
                       params);
  if (!result) return std::unexpected(std::move(result.error()));
  for (const TextRow& row : result->rows) {
    Result<std::string> name = text_at(row, 0);
    Result<std::string> value = text_at(row, 1);
    if (!name || !value) return std::unexpected(unreadable_answer());
    ServerSetting setting{std::move(*name), std::move(*value), std::nullopt, std::nullopt,
                          std::nullopt};
    if (cockroach) {
      // The part before the first dot serves as the category: `sql.defaults.distsql` falls under
      // `sql`. For a name without a dot, find returns npos and substr keeps the whole name.
      setting.category = setting.name.substr(0, setting.name.find('.'));
      setting.description = opt_text_at(row, 3);
    } else {
      setting.unit = opt_text_at(row, 2);
      setting.category = opt_text_at(row, 3);
      setting.description = opt_text_at(row, 4);
    }
    out.push_back(std::move(setting));
  }
  return out;
}

Result<std::vector<TableSizeEntry>> PgActivityMonitor::largest_tables(std::string_view database,
                                                                      std::uint32_t limit) {
  // The limit is kept between 1 and 1000: 0 becomes 1, 20 stays 20 and 5000 becomes 1000. The
  // minimum is taken in 64 bits, the type the parameter needs.
  const std::int64_t effective = limit == 0 ? 1 : std::min<std::int64_t>(limit, 1000);
  // Each returned entry carries this name, and the CockroachDB statement needs it as well, so an
  // omitted database is replaced by the connection's own.
  const std::string name =
      database.empty() ? source_.server_info().database : std::string(database);
  Result<std::shared_ptr<CatalogClient>> client = source_.client(database);
  if (!client) return std::unexpected(std::move(client.error()));
  const std::array<TextValue, 1> params = {int_param(effective)};
  const ServerFamily family = source_.family();
  // Each statement takes the limit as its one parameter, but the column layouts differ: four
  // columns for CockroachDB and Redshift, seven for the others. In the last statement a
  // partitioned table starts its own tree and the recursion descends only from partitioned tables,
  // so children by plain inheritance are not added. Two partitions of 8192 and 16384 bytes give
  // their parent 24576.
  std::string sql;
  if (family == ServerFamily::cockroachdb) {
    sql = cockroach_ranges_statement(name);
  } else if (family == ServerFamily::redshift) {
    sql =
        "SELECT trim(\"schema\")::varchar(128), trim(\"table\")::varchar(128), size::int8, "
        "tbl_rows::int8 FROM "
        "svv_table_info ORDER BY size DESC LIMIT $1";
  } else {
    // A partitioned table stores nothing itself: it counts what its
    // partitions hold, down the tree, as the table's structure does.
    sql =
        "WITH RECURSIVE tree(root, oid) AS (SELECT c.oid, c.oid FROM pg_class c WHERE c.relkind = "
        "'p' UNION ALL SELECT t.root, i.inhrelid FROM pg_inherits i JOIN tree t ON i.inhparent = "
        "t.oid JOIN pg_class p ON p.oid = t.oid AND p.relkind = 'p'), partitioned(root, total, "
        "heap, indexes) AS (SELECT root, sum(pg_total_relation_size(oid))::int8, "
        "sum(pg_relation_size(oid))::int8, sum(pg_indexes_size(oid))::int8 FROM tree GROUP BY root) "
        "SELECT n.nspname::text, c.relname::text, c.relkind::text, COALESCE(s.total, "
        "pg_total_relation_size(c.oid)), COALESCE(s.heap, pg_relation_size(c.oid), 0), "
        "COALESCE(s.indexes, pg_indexes_size(c.oid), 0), c.reltuples::int8 FROM pg_class c JOIN "
        "pg_namespace n ON n.oid = c.relnamespace LEFT JOIN partitioned s ON s.root = c.oid WHERE "
        "c.relkind IN ('r', 'm', 'p') AND n.nspname NOT LIKE 'pg\\_%' AND n.nspname <> "
        "'information_schema' ORDER BY 4 DESC NULLS LAST LIMIT $1";
  }
  Result<TextResult> result = (*client)->query(sql, params);
  if (!result) return std::unexpected(std::move(result.error()));
  std::vector<TableSizeEntry> out;
  for (const TextRow& row : result->rows) {
    Result<std::string> schema = text_at(row, 0);
    Result<std::string> table = text_at(row, 1);
    if (!schema || !table) return std::unexpected(unreadable_answer());
    TableSizeEntry entry;
    entry.object =
        ObjectRef{ObjectKind::table, name, std::move(*schema), std::move(*table), std::nullopt};
    if (family == ServerFamily::cockroachdb || family == ServerFamily::redshift) {
      Result<std::optional<std::int64_t>> size = opt_int_at(row, 2);
      Result<std::optional<std::int64_t>> rows = opt_int_at(row, 3);
      if (!size || !rows) return std::unexpected(unreadable_answer());
      // Redshift reports sizes in blocks of one megabyte, so 3 becomes 3145728 bytes, and a
      // missing size counts as 0. CockroachDB already gives bytes, and there a missing size fails
      // the call below.
      const std::int64_t bytes =
          family == ServerFamily::redshift ? size->value_or(0) * 1048576 : size->value_or(0);
      if (family == ServerFamily::cockroachdb && !*size)
        return std::unexpected(unreadable_answer());
      entry.total_bytes = bytes;
      // Neither of these servers splits the size into table and indexes, so the total stands for
      // the table and index_bytes is not set.
      entry.table_bytes = bytes;
      entry.rows = *rows;
    } else {
      Result<std::optional<std::int64_t>> total = opt_int_at(row, 3);
      if (!total || !*total) continue;  // a row without a total size is left out
      Result<std::int64_t> table_bytes = int_at(row, 4);
      Result<std::int64_t> index_bytes = int_at(row, 5);
      Result<std::optional<std::int64_t>> rows = opt_int_at(row, 6);
      if (!table_bytes || !index_bytes || !rows) return std::unexpected(unreadable_answer());
      // Ordinary and partitioned tables both stay tables; only this kind needs another object
      // type.
      if (opt_text_at(row, 2) == "m") entry.object.kind = ObjectKind::materialized_view;
      entry.total_bytes = **total;
      entry.table_bytes = *table_bytes;
      entry.index_bytes = *index_bytes;
      // A negative estimate means the table was never analyzed, so the row count stays absent and
      // does not show as a number.
      if (*rows && **rows >= 0) entry.rows = **rows;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// With `terminate` the session itself is ended, otherwise just its running query is cancelled.
// False means that nothing was cancelled or signalled, which is an answer and not an error.
Result<bool> PgActivityMonitor::kill_process(std::int64_t pid, bool terminate) {
  Result<std::shared_ptr<CatalogClient>> client = source_.client("");
  if (!client) return std::unexpected(std::move(client.error()));
  if (source_.family() == ServerFamily::cockroachdb) {
    const std::array<TextValue, 1> params = {int_param(pid)};
    // CockroachDB cancels by its own session and query ids, so the process id is first turned into
    // those. The outer join still finds a session that runs nothing.
    Result<std::optional<TextRow>> row = (*client)->query_opt(
        "SELECT s.session_id, q.query_id FROM crdb_internal.cluster_sessions s LEFT JOIN "
        "crdb_internal.cluster_queries "
        "q ON q.session_id = s.session_id WHERE s.pg_backend_pid = $1 AND s.status = 'ACTIVE' "
        "LIMIT 1",
        params);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(AppError::not_found("The session has already ended."));
    Result<std::string> session = text_at(**row, 0);
    if (!session) return std::unexpected(std::move(session.error()));
    // Handled before the query id is looked at, so that an idle session can be ended too.
    if (terminate) {
      const std::array<TextValue, 1> id = {*session};
      Result<TextResult> done = (*client)->query("CANCEL SESSION $1", id);
      if (!done) return std::unexpected(std::move(done.error()));
      return true;
    }
    const std::optional<std::string> query = opt_text_at(**row, 1);
    // The session is there but runs no query, so there is nothing to cancel.
    if (!query) return false;
    const std::array<TextValue, 1> id = {*query};
    // The query may finish between the lookup and this statement. IF EXISTS keeps that from being
    // an error, and the call reports true in that case as well.
    Result<TextResult> done = (*client)->query("CANCEL QUERY IF EXISTS $1", id);
    if (!done) return std::unexpected(std::move(done.error()));
    return true;
  }
  // The server functions take a 32-bit process id. A larger value is refused here with a clear
  // message, before it is bound as a parameter.
  if (pid < std::numeric_limits<std::int32_t>::min() ||
      pid > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(AppError::invalid_input("Not a PostgreSQL process id."));
  }
  const std::array<TextValue, 1> params = {int_param(pid)};
  Result<TextRow> row = (*client)->query_one(
      terminate ? "SELECT pg_terminate_backend($1)" : "SELECT pg_cancel_backend($1)", params);
  if (!row) return std::unexpected(std::move(row.error()));
  // The function's own result is passed on; the server returns false when it could not send the
  // signal, for instance because the process is already gone.
  return bool_at(*row, 0);
}

}  // namespace cv::postgres::catalog
