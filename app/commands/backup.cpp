// Backups and restores through the engines' dump tools or the engine
// itself, the backup plan of a session and the tools found on this machine.
#include "app/commands/backup.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/commands/cancel_relay.hpp"
#include "app/commands/query_support.hpp"
#include "app/commands/settings.hpp"
#include "app/logging.hpp"
#include "app/commands/write_targets.hpp"
#include "app/connector/cloud_token.hpp"
#include "app/connector/connector.hpp"
#include "app/state/app_state.hpp"
#include "app/state/engine_registry.hpp"
#include "app/state/guards.hpp"
#include "core/backup/backup_files.hpp"
#include "core/backup/directory_backup.hpp"
#include "core/backup/dump_end.hpp"
#include "core/backup/script_guard.hpp"
#include "core/backup/tool_command.hpp"
#include "core/backup/tool_sessions.hpp"
#include "core/catalogue.hpp"
#include "core/cell.hpp"
#include "core/product.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/cli/backup_tool.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/file_backup.hpp"
#include "core/fs/user_file.hpp"
#include "core/transfer/partial_file.hpp"
#include "core/schema/create_container_sql.hpp"
#include "core/text.hpp"
#include "core/url/percent.hpp"
#include "core/utf8.hpp"

namespace cv::app {
namespace {

using backup::BackupFamily;

constexpr std::string_view kChooseFile = "Choose a file with the file dialog.";

bool dialog_path(const std::string& path) { return !path.empty() && path.front() == '/'; }

std::optional<std::string> custom_tool_path(const Settings& settings, BackupTool tool) {
  const auto it = settings.backup_tools.find(std::string(backup::backup_tool_name(tool)));
  if (it == settings.backup_tools.end()) return std::nullopt;
  return it->second;
}

const Logger& backup_log() {
  static const Logger logger("corvalith::backup");
  return logger;
}

// The connection as the tools must reach it, read from the store and the
// secret store now, so a password changed since the connect is the one the
// tool gets.
struct BackupConnection {
  backup::ToolConnection connection;
  // A connection of its own to the same server, for the silence watch's
  // probe.
  ConnectRequest probe;
};

// The connect time-out of a probe whose connection has none: a probe must
// end by itself.
constexpr std::uint32_t kProbeConnectTimeoutSecs = 10;
// The shortest silence before a probe, so that a tool is not probed more
// often than this whatever its connection's time-out.
constexpr std::uint32_t kLeastToolSilenceSecs = 3;
// How long past the connect time-out a tool still connecting is waited for.
constexpr std::chrono::seconds kToolConnectGrace{1};

Result<BackupConnection> resolve_backup_connection(const AppState& state,
                                                   const SessionLease& lease) {
  CV_QUERY_ASSIGN(saved, state.load_connection(lease->connection_id()));
  CV_QUERY_ASSIGN(secrets, load_secrets_to_connect(state, saved));
  CV_QUERY_ASSIGN(password, fetch_cloud_token(secrets.password, saved.config));
  const ConnConfig& config = saved.config;
  BackupConnection out;
  backup::ToolConnection& c = out.connection;
  c.engine = config.engine;
  c.host = config.host;
  c.port = config.port;
  c.username = config.username;
  c.password = std::move(password);
  c.ssl_mode = config.ssl_mode;
  c.tls_files = config.tls_files;
  c.connect_timeout_secs = config.connect_timeout_secs;
  c.properties = config.properties;
  if (const auto& tunnel = lease->tunnel()) c.tunnel = tunnel->local_address();
  out.probe = ConnectRequest{config, c.password, c.tunnel};
  if (out.probe.config.connect_timeout_secs == 0) {
    out.probe.config.connect_timeout_secs = kProbeConnectTimeoutSecs;
  }
  return out;
}

// The bound of a watch's own connection on locks: a catalogue another
// session holds keeps it from reading, and it gives up rather than wait
// there (and stay waiting on the server once given up on).
constexpr std::uint32_t kWatchLockTimeoutMs = 1000;

// The request of a watch's own connection.
ConnectRequest watch_request(const BackupConnection& resolved) {
  ConnectRequest request = resolved.probe;
  request.lock_timeout_ms = kWatchLockTimeoutMs;
  return request;
}

// The watch of a tool run: a server that stops answering ends it. The
// probe opens a connection of its own through the same route (a tunnel's
// local end) and asks the least the engine can: it asks again every few
// seconds of a long statement.
cli::SilenceWatch silence_watch(const AppState& state, const BackupConnection& resolved) {
  Result<std::shared_ptr<EngineFactory>> factory =
      find_engine_factory(state.engines(), resolved.probe.config.engine);
  if (!factory) return {};
  // A tool silent for a few seconds gets its server asked, with the whole
  // connect time-out to answer in (a server slow to accept a connection is
  // alive): one that answers (busy with an index, or a lock) lets the tool
  // go on, so the span need not allow for a slow statement, and one that
  // stopped ends the run about the connect time-out after the stop. Later
  // asks of the same silence come every half connect time-out.
  const std::uint32_t connect = resolved.probe.config.connect_timeout_secs;
  const std::uint32_t half = (connect + 1) / 2;
  const std::chrono::seconds limit{std::min<std::uint32_t>(std::max(half, kLeastToolSilenceSecs),
                                                           static_cast<std::uint32_t>(cli::kToolSilenceLimit.count()))};
  // A tool's own connect is bounded by the same time-out, also where the
  // tool takes none (the MySQL-family dump tools); the grace lets one that
  // does say so in its own words first.
  std::optional<std::chrono::milliseconds> connect_bound;
  if (resolved.connection.connect_timeout_secs > 0) {
    connect_bound = std::chrono::seconds{resolved.connection.connect_timeout_secs} + kToolConnectGrace;
  }
  return cli::SilenceWatch{[factory = *factory, request = watch_request(resolved)] { return factory->answers(request); },
                           limit, std::chrono::seconds{kLeastToolSilenceSecs}, connect_bound};
}

// The time-outs of ending a stopped tool's server sessions: at most the
// connection's connect time-out, and together well within the wait of the
// program's end for its stopped jobs (kStopJobsLimit).
constexpr std::uint32_t kEndConnectTimeoutSecs = 3;
constexpr std::chrono::seconds kEndSessionsLimit{3};

// Gives the tools' server sessions a mark of this job's, where the engine
// shows one, so that a stop can end them.
void mark_tool_sessions(BackupConnection& resolved, std::string_view kind) {
  if (backup::marks_tool_sessions(resolved.connection.engine)) {
    resolved.connection.session_mark = backup::new_tool_session_mark(kind);
  }
}

// Notes on the job's record where its tool's marked sessions run, so that a
// start after a kill of the program can end them.
void note_tool_sessions(AppState& state, const std::string& job_id, const std::string& connection_id,
                        const BackupConnection& resolved) {
  if (!resolved.connection.session_mark || !backup::ends_marked_sessions(resolved.connection.engine)) return;
  state.transfers().note_server_sessions(job_id, connection_id, *resolved.connection.session_mark);
}

// The ids the server shows for the sessions named `mark`.
Result<std::vector<std::string>> marked_session_ids(EngineSession& engine, BackupFamily family,
                                                    const std::string& mark) {
  const ParamValue name{mark};
  const std::string sql =
      family == BackupFamily::postgres
          // The pid as it is: a cast to text would be the database's own
          // where it made one (the server's is no cast, but its output).
          ? fmt::format("SELECT pid FROM pg_catalog.pg_stat_activity "
                        "WHERE application_name OPERATOR(pg_catalog.=) CAST({} AS pg_catalog.text) "
                        "AND pid OPERATOR(pg_catalog.<>) pg_catalog.pg_backend_pid()",
                        engine.dialect().placeholder(1))
          : fmt::format("SELECT CAST(IS_USED_LOCK({}) AS CHAR)", engine.dialect().placeholder(1));
  constexpr CellLimits kIdLimits{64, 1};
  CV_QUERY_ASSIGN(page, engine.query_page_within("", sql, Params(&name, 1), kIdLimits, kEndConnectTimeoutSecs));
  std::vector<std::string> ids;
  for (const CellRow& row : page.rows) {
    if (row.empty()) continue;
    if (std::optional<std::string> id = cell_display_text(row.front())) ids.push_back(std::move(*id));
  }
  return ids;
}

// Ends the marked sessions of a stopped tool on a connection of its own;
// none without a mark.
cli::ServerSessionsEnd sessions_end(const AppState& state, const BackupConnection& resolved,
                                    BackupFamily family) {
  if (!resolved.connection.session_mark || !backup::ends_marked_sessions(resolved.connection.engine)) {
    return {};
  }
  Result<std::shared_ptr<EngineFactory>> factory =
      find_engine_factory(state.engines(), resolved.probe.config.engine);
  if (!factory) return {};
  ConnectRequest request = watch_request(resolved);
  request.config.connect_timeout_secs =
      std::min(request.config.connect_timeout_secs, kEndConnectTimeoutSecs);
  return [factory = *factory, request = std::move(request), family,
          mark = *resolved.connection.session_mark]() -> Result<void> {
    Result<std::shared_ptr<EngineSession>> engine = factory->connect(request);
    if (!engine) return std::unexpected(std::move(engine.error()));
    Result<void> ended = backup::end_marked_sessions(**engine, family, mark, kEndSessionsLimit);
    (void)(*engine)->close();
    return ended;
  };
}

// The qualified name read at `at` of a MySQL-family statement (quoted or
// bare parts), in `database` unless it names its own; empty when there is
// none. `at` is left past it.
std::string name_at(std::string_view info, std::size_t& at, std::string_view database) {
  std::string name;
  while (at < info.size()) {
    if (info[at] == '`') {
      const std::size_t end = info.find('`', at + 1);
      if (end == std::string_view::npos) return {};
      name += info.substr(at + 1, end - at - 1);
      at = end + 1;
    } else {
      const std::size_t from = at;
      while (at < info.size() && (std::isalnum(static_cast<unsigned char>(info[at])) != 0 || info[at] == '_' ||
                                  info[at] == '$')) {
        ++at;
      }
      if (at == from) break;
      name += info.substr(from, at - from);
    }
    if (at >= info.size() || info[at] != '.') break;
    name += '.';
    ++at;
  }
  if (name.empty() || name.back() == '.') return {};
  if (name.find('.') == std::string::npos && !database.empty()) name = fmt::format("{}.{}", database, name);
  return name;
}

// What a MySQL-family statement waits for, named from its text: the table
// after its verb (INSERT INTO t, SELECT ... FROM t, CREATE TABLE t), in
// `database` unless it names its own; of a LOCK TABLES of several, which
// the server does not say, each of them. Empty when it names none.
std::string statement_table(std::string_view info, std::string_view database) {
  std::string lower(info.substr(0, std::min<std::size_t>(info.size(), 4096)));
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.starts_with("lock tables ")) {
    std::vector<std::string> names;
    std::size_t at = std::string_view("lock tables ").size();
    while (at < lower.size()) {
      std::string name = name_at(info, at, database);
      if (name.empty()) break;
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
      // Past its alias and lock type, to the next table.
      std::size_t depth = 0;
      while (at < lower.size() && (lower[at] != ',' || depth > 0)) {
        if (lower.compare(at, 2, "/*") == 0) ++depth;
        if (lower.compare(at, 2, "*/") == 0 && depth > 0) --depth;
        ++at;
      }
      ++at;
      while (at < lower.size() && lower[at] == ' ') ++at;
    }
    if (names.size() == 1) return "the table " + names.front();
    if (names.size() > 1) return fmt::format("one of the tables {}", fmt::join(names, ", "));
    return {};
  }
  // The first of the words; of two at one place, the longer.
  std::size_t first = std::string::npos;
  std::size_t at = 0;
  for (std::string_view word : {"update ", " into ", " from ", " table if not exists ", " table if exists ",
                                " table "}) {
    const std::size_t found = lower.find(word);
    if (found == std::string::npos || (first != std::string::npos && found > first)) continue;
    if (found == first && found + word.size() <= at) continue;
    first = found;
    at = found + word.size();
  }
  if (first == std::string::npos) return {};
  const std::string name = name_at(info, at, database);
  return name.empty() ? std::string() : "the table " + name;
}

// The system table a MySQL-family dump tool's read of routines or events
// opens (SHOW FUNCTION STATUS, SHOW CREATE EVENT), which names none; empty
// for any other statement.
std::string dump_system_table(std::string_view info) {
  std::string lower(info.substr(0, std::min<std::size_t>(info.size(), 64)));
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view routine : {"show function ", "show procedure ", "show package ", "show create function ",
                                   "show create procedure ", "show create package "}) {
    if (lower.starts_with(routine)) return "mysql.proc";
  }
  if (lower.starts_with("show events") || lower.starts_with("show create event ")) return "mysql.event";
  return {};
}

// Whether a read failed waiting on a lock (its own bound, or the connect
// time-out of its sign-in's first reads).
bool held_read(const AppError& error) {
  return error.code == std::optional<std::string>("55P03") || error.kind == ErrorKind::timeout;
}

// One look of a tool run's watch, on a connection of its own: `sql`, or
// `fallback_sql` where the server does not take it (an older one), then
// `row_sql` where that found nothing; bound to the session's `named` mark
// or user, and to `database` where given.
Result<ResultPage> watch_read(EngineFactory& factory, const ConnectRequest& request, const ParamValue& named,
                              const std::string* database, const std::string& sql, const std::string& fallback_sql,
                              const std::string& row_sql, CellLimits limits) {
  CV_QUERY_ASSIGN(engine, factory.connect(request));
  std::vector<ParamValue> params{named};
  if (database != nullptr) params.emplace_back(*database);
  const auto read = [&](const std::string& text) {
    return engine->query_page_within("", text, Params(params.data(), params.size()), limits, kEndConnectTimeoutSecs);
  };
  Result<ResultPage> page = read(sql);
  if (!page && !fallback_sql.empty()) page = read(fallback_sql);
  if (page && page->rows.empty() && !row_sql.empty()) {
    if (Result<ResultPage> rows = read(row_sql)) page = std::move(rows);
  }
  (void)engine->close();
  return page;
}

// What a MySQL-family dump tool's session runs: its reads of tables, of
// routines and events in the system tables, its locks and flushes.
constexpr std::string_view kDumpShapes =
    "(p.INFO LIKE 'SELECT /*!40001 SQL_NO_CACHE */ %' OR p.INFO LIKE 'LOCK TABLES %' OR p.INFO LIKE 'SHOW %' "
    "OR p.INFO LIKE 'FLUSH %' OR p.INFO LIKE 'SELECT % FROM INFORMATION_SCHEMA.%')";

// A MySQL-family dump tool's session `p`: named so by its connect
// attributes where the server keeps them, otherwise one that `shapes` says.
std::string dump_session_named(std::string_view shapes) {
  return fmt::format(
      "(EXISTS (SELECT 1 FROM performance_schema.session_connect_attrs a WHERE a.PROCESSLIST_ID = p.ID AND "
      "a.ATTR_NAME = 'program_name' AND a.ATTR_VALUE IN ('mysqldump', 'mariadb-dump')) OR (NOT EXISTS (SELECT 1 "
      "FROM performance_schema.session_connect_attrs a WHERE a.PROCESSLIST_ID = p.ID) AND {}))",
      shapes);
}

// The look of the progress watch at a tool run's server sessions: each
// one's statement (its start, or the server's number for it) and the rows
// it moved, and whether each waits on the tool: done with its statement
// or blocked sending its reply. The PostgreSQL tools' sessions carry the
// run's mark, the MySQL-family client's its user lock; the MySQL-family
// dump tools' show only to a server that keeps the clients' connect
// attributes, and none is seen elsewhere.
cli::ProgressProbe progress_probe(std::shared_ptr<EngineFactory> factory, ConnectRequest request,
                                  BackupFamily family, bool dump, ParamValue named, const std::string& database) {
  const bool pg = family == BackupFamily::postgres;
  std::string sql;
  std::string fallback_sql;
  if (pg) {
    sql =
        "SELECT COALESCE(pg_catalog.string_agg(pg_catalog.concat(a.pid, ':', a.query_start, ':', {}), ',' ORDER BY "
        "a.pid), ''), CAST(COALESCE(pg_catalog.bool_and(a.state OPERATOR(pg_catalog.=) ANY (ARRAY['idle', 'idle in "
        "transaction', 'idle in transaction (aborted)']) OR a.wait_event OPERATOR(pg_catalog.=) 'ClientWrite'), "
        "false) AS pg_catalog.text), CAST(pg_catalog.count(*) AS pg_catalog.text) FROM pg_catalog.pg_stat_activity "
        "a WHERE a.application_name OPERATOR(pg_catalog.=) $1 AND a.pid OPERATOR(pg_catalog.<>) "
        "pg_catalog.pg_backend_pid()";
    // The rows of a COPY show where the server counts them (14 and later).
    fallback_sql = fmt::format(fmt::runtime(sql), "''");
    sql = fmt::format(fmt::runtime(sql),
                      "(SELECT c.tuples_processed FROM pg_catalog.pg_stat_progress_copy c WHERE c.pid "
                      "OPERATOR(pg_catalog.=) a.pid)");
  } else {
    // Where the server keeps no connect attributes, that user's sessions on
    // that database that run what a dump runs, or have waited a while for
    // its next statement (a short reply sent whole leaves the server idle
    // while it trickles on to the tool; the watch's own looks come and go
    // within a moment): a session of another's that is idle, too, never
    // makes a stall, which needs the tool still as well.
    const std::string session =
        dump ? fmt::format("p.ID <> CONNECTION_ID() AND p.USER = ? AND p.DB = ? AND {}",
                           dump_session_named(fmt::format("((p.COMMAND = 'Sleep' AND p.TIME >= 1) OR {})", kDumpShapes)))
             : std::string("p.ID = IS_USED_LOCK(?)");
    constexpr std::string_view kRead =
        "SELECT COALESCE(GROUP_CONCAT(CONCAT({}) ORDER BY p.ID), ''), CAST(COALESCE(MIN({} OR p.STATE IN ('Writing "
        "to net', 'Sending to client')), 0) AS CHAR), CAST(COUNT(*) AS CHAR) FROM information_schema.PROCESSLIST p "
        "WHERE {}";
    sql = fmt::format(kRead, "p.ID, ':', p.QUERY_ID, ':', p.EXAMINED_ROWS", "p.COMMAND = 'Sleep'", session);
    // MySQL numbers no statement there: a session asleep since before the
    // last look has begun none since.
    fallback_sql = fmt::format(kRead, "p.ID, ':', COALESCE(p.INFO, '')",
                               fmt::format("(p.COMMAND = 'Sleep' AND p.TIME >= {})",
                                           std::chrono::ceil<std::chrono::seconds>(cli::kLockAskInterval).count()),
                               session);
  }
  return [factory = std::move(factory), request = std::move(request), sql = std::move(sql),
          fallback_sql = std::move(fallback_sql), named = std::move(named), database, pg,
          dump]() -> Result<std::optional<cli::SessionsLook>> {
    CV_QUERY_ASSIGN(page, watch_read(*factory, request, named, dump && !pg ? &database : nullptr, sql, fallback_sql,
                                     "", CellLimits{65536, 1}));
    if (page.rows.empty() || page.rows.front().size() < 3) return std::optional<cli::SessionsLook>();
    const CellRow& row = page.rows.front();
    if (cell_display_text(row[2]).value_or("0") == "0") return std::optional<cli::SessionsLook>();
    const std::string waits = cell_display_text(row[1]).value_or("");
    return std::optional<cli::SessionsLook>(
        cli::SessionsLook{cell_display_text(row[0]).value_or(""), waits == "true" || waits == "1"});
  };
}

// The lock watch of a tool run: its server session that waits on a lock
// for the statement time-out is told and ends the run. The PostgreSQL tools'
// sessions carry the run's mark (a restore's script sets lock_timeout to 0,
// and pg_restore does too; pg_dump's own bound covers only the tables it
// locks first); the MySQL-family client's its user lock; the MySQL-family
// dump tools run no statement of ours and take no bound of their own, so
// theirs are that user's sessions on that database that run as a dump
// tool. None without a statement time-out.
cli::LockWatch lock_watch(const AppState& state, const BackupConnection& resolved, BackupFamily family,
                          const std::string& database, std::uint32_t timeout_secs, std::string who) {
  const EngineKind engine = resolved.connection.engine;
  const bool mysql_family = engine == EngineKind::mariadb || engine == EngineKind::mysql;
  if (timeout_secs == 0 || (family != BackupFamily::postgres && !mysql_family)) return {};
  const bool dump = who == "The backup";
  if ((!dump || family == BackupFamily::postgres) && !resolved.connection.session_mark) return {};
  Result<std::shared_ptr<EngineFactory>> factory = find_engine_factory(state.engines(), resolved.probe.config.engine);
  if (!factory) return {};
  ConnectRequest request = watch_request(resolved);
  if (!database.empty()) request.config.database = database;
  std::string sql;
  // The same for a row's wait, which shows only to an account with the
  // PROCESS privilege; none for PostgreSQL, whose first read sees both.
  std::string row_sql;
  std::string fallback_sql;
  ParamValue named;
  if (family == BackupFamily::postgres) {
    // Read with every function and operator named in pg_catalog: the
    // target's own would run otherwise.
    // What is waited for, with its kind: a sequence read waits as a table's
    // does; a row's wait (on the holder's transaction) names no relation,
    // so the table its statement writes stands for it.
    sql = fmt::format(
        "SELECT COALESCE((SELECT pg_catalog.concat(CASE WHEN l.granted OR l.locktype OPERATOR(pg_catalog.=) 'tuple' "
        "THEN 'a row of the ' ELSE 'the ' END, "
        "CASE c.relkind WHEN 'S' THEN 'sequence ' WHEN 'v' THEN 'view ' WHEN 'm' THEN 'materialized view ' "
        "ELSE 'table ' END, pg_catalog.quote_ident(n.nspname), '.', pg_catalog.quote_ident(c.relname)) "
        "FROM pg_catalog.pg_locks l JOIN pg_catalog.pg_class c ON c.oid "
        "OPERATOR(pg_catalog.=) l.relation JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) "
        "c.relnamespace WHERE l.pid OPERATOR(pg_catalog.=) a.pid AND (NOT l.granted OR l.locktype "
        "OPERATOR(pg_catalog.=) 'tuple' OR (l.mode OPERATOR(pg_catalog.=) 'RowExclusiveLock' AND c.relkind "
        "OPERATOR(pg_catalog.=) ANY (ARRAY['r', 'p']::pg_catalog.\"char\"[]))) ORDER BY l.granted OR l.locktype "
        "OPERATOR(pg_catalog.=) 'tuple', l.granted LIMIT 1), '') FROM pg_catalog.pg_stat_activity a "
        "WHERE a.application_name OPERATOR(pg_catalog.=) $1 AND a.wait_event_type OPERATOR(pg_catalog.=) 'Lock' "
        "AND a.pid OPERATOR(pg_catalog.<>) pg_catalog.pg_backend_pid() AND pg_catalog.clock_timestamp() "
        "OPERATOR(pg_catalog.-) {} OPERATOR(pg_catalog.>=) pg_catalog.make_interval(secs => {}) "
        "LIMIT 1",
        "{}", timeout_secs);
    // A long COPY that meets a lock only now has not waited the time-out:
    // the wait's own start counts where the server keeps it (14 and later).
    fallback_sql = fmt::format(fmt::runtime(sql), "a.query_start");
    sql = fmt::format(fmt::runtime(sql),
                      "(SELECT pg_catalog.min(w.waitstart) FROM pg_catalog.pg_locks w WHERE w.pid "
                      "OPERATOR(pg_catalog.=) a.pid AND NOT w.granted)");
    named = ParamValue(*resolved.connection.session_mark);
  } else {
    // The dump's sessions: that user's on that database, running what a
    // dump tool runs (its reads of tables, of routines and events in the
    // system tables, its locks and flushes). A server that keeps the
    // clients' connect attributes tells the dump tool by its name; the
    // first read asks for it, the fallback (no access to them) goes by the
    // statements alone.
    const std::string by_name = dump_session_named(kDumpShapes);
    const auto reads = [&](std::string_view dump_session) {
      const std::string session =
          dump ? fmt::format("p.ID <> CONNECTION_ID() AND p.USER = ? AND p.DB = ? AND {}", dump_session)
               : std::string("p.ID = IS_USED_LOCK(?)");
      const std::string read = fmt::format(
          "SELECT COALESCE(p.DB, ''), COALESCE(p.INFO, '') FROM information_schema.PROCESSLIST p WHERE {} AND "
          "p.COMMAND = 'Query' AND p.TIME >= {} AND ",
          session, timeout_secs);
      return std::pair{read + "p.STATE LIKE 'Waiting for%lock%' LIMIT 1",
                       read + fmt::format("EXISTS (SELECT 1 FROM information_schema.INNODB_TRX t WHERE "
                                          "t.trx_mysql_thread_id = p.ID AND t.trx_state = 'LOCK WAIT' AND "
                                          "t.trx_wait_started <= NOW() - INTERVAL {} SECOND) LIMIT 1",
                                          timeout_secs)};
    };
    std::tie(sql, row_sql) = reads(by_name);
    if (dump) fallback_sql = reads(kDumpShapes).first;
    named = ParamValue(dump ? resolved.connection.username : *resolved.connection.session_mark);
  }
  auto probe = [factory = *factory, request, sql = std::move(sql), row_sql = std::move(row_sql),
                fallback_sql = std::move(fallback_sql), named, database,
                pg = family == BackupFamily::postgres,
                dump]() -> Result<std::optional<std::string>> {
    Result<ResultPage> read = watch_read(*factory, request, named, dump && !pg ? &database : nullptr, sql,
                                         fallback_sql, row_sql, CellLimits{4096, 1});
    // A catalogue held elsewhere keeps the look itself from reading what
    // the tool waits for: it is what the tool waits for too.
    if (!read && pg && held_read(read.error())) {
      Result<std::optional<std::string>> held = factory->held_system_table(request);
      if (held && *held) return std::optional<std::string>("the table " + **held);
    }
    CV_QUERY_ASSIGN(page, std::move(read));
    if (page.rows.empty()) return std::optional<std::string>();
    const CellRow& row = page.rows.front();
    std::string table;
    if (pg) {
      // Named with its kind by the read itself.
      if (!row.empty()) table = cell_display_text(row[0]).value_or("");
      return std::optional<std::string>(table.empty() ? std::string("a table") : table);
    }
    if (row.size() >= 2) {
      const std::string info = cell_display_text(row[1]).value_or("");
      table = dump_system_table(info);
      table = table.empty() ? statement_table(info, cell_display_text(row[0]).value_or("")) : "the table " + table;
    }
    return std::optional<std::string>(table.empty() ? std::string("a table") : table);
  };
  return cli::LockWatch{std::move(probe), std::chrono::seconds{timeout_secs}, std::move(who),
                        progress_probe(*factory, std::move(request), family, dump, std::move(named), database)};
}

// Whether a watch of the run stopped its tool: a server that stopped
// answering, a lock waited on, a link that brought no progress.
bool stopped_by_a_watch(const AppError& error) {
  return error.code == cli::kToolSilenceCode || error.code == cli::kToolLockWaitCode ||
         error.code == cli::kToolStalledCode;
}

// The jobs stopped with their server work left running, until the
// program's end asks (take_server_work_left).
struct WorkLeft {
  std::mutex mutex;
  std::set<std::string> job_ids;  // guarded by mutex
};

WorkLeft& work_left() {
  static WorkLeft left;
  return left;
}

// A stopped run's cancel says whether its server work could be ended; the
// job is noted for the program's end when it could not.
void say_work_left(AppError& cancelled, const AppError& ran, const std::string& job_id) {
  if (ran.code != cli::kToolWorkLeftCode) return;
  cancelled.message += " ";
  cancelled.message += cli::kToolWorkMayRun;
  cancelled.code = std::string(cli::kToolWorkLeftCode);
  cancelled.detail = ran.detail;
  std::lock_guard lock(work_left().mutex);
  work_left().job_ids.insert(job_id);
}

// The job registered for the command's life, however the command ends, with
// its flag and reporter in the form the engines and the runner take.
class JobScope {
 public:
  JobScope(AppState& state, std::string job_id, std::string what, std::string left, std::string kind)
      : state_(state),
        job_id_(std::move(job_id)),
        registration_(state_.transfers().register_transfer(job_id_, std::move(what), std::move(left), std::move(kind))) {
    if (!registration_) return;
    job_.cancel = registration_->cancel;
    job_.progress = [reporter = registration_->progress](const cv::TransferProgress& p) {
      reporter->report(TransferProgress{p.rows, p.bytes, p.total_bytes, p.detail});
    };
  }
  JobScope(const JobScope&) = delete;
  JobScope& operator=(const JobScope&) = delete;
  ~JobScope() {
    if (registration_) state_.transfers().finish_transfer(job_id_);
  }
  const JobContext& job() const { return job_; }
  // Why the job was not registered (its id still running), if it was not.
  const AppError* refused() const { return registration_ ? nullptr : &registration_.error(); }

 private:
  AppState& state_;
  const std::string job_id_;
  const Result<TransferRegistration> registration_;
  JobContext job_;
};

std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
}

backup::DumpOptions dump_options(const BackupOptions& o) {
  backup::DumpOptions d;
  d.format = o.format;
  d.content = o.content;
  d.clean = o.clean;
  d.no_owner = o.no_owner;
  d.single_transaction = o.single_transaction;
  d.database = o.database;
  d.schemas = o.schemas;
  d.tables = o.tables;
  d.events = o.events;
  d.routines = o.routines;
  d.triggers = o.triggers;
  d.compress = o.compress;
  return d;
}

BackupTool backup_program(BackupFamily family) {
  switch (family) {
    case BackupFamily::mysql: return BackupTool::mysqldump;
    case BackupFamily::mongodb: return BackupTool::mongodump;
    default: return BackupTool::pg_dump;
  }
}

BackupTool restore_program(BackupFamily family, BackupFormat format) {
  switch (family) {
    case BackupFamily::mysql: return BackupTool::mysql;
    case BackupFamily::mongodb: return BackupTool::mongorestore;
    default: return format == BackupFormat::plain ? BackupTool::psql : BackupTool::pg_restore;
  }
}

struct RunResult {
  std::uint64_t objects = 0;
  std::uint64_t bytes = 0;
  std::optional<std::string> tool;
  std::vector<std::string> warnings;
};

// Finds the family's program, builds its command with `build` (given the
// program found, for a run of its own first) and runs it; the advice of a
// mismatched tool comes first among the warnings.
template <class Build>
Result<RunResult> run_client_tool(const Settings& settings, BackupTool program,
                                  const ServerInfo& info,
                                  const backup::ToolConnection& connection, const JobContext& job,
                                  const cli::SilenceWatch& watch,
                                  const cli::ServerSessionsEnd& end_sessions, const cli::LockWatch& locks,
                                  Build&& build) {
  const auto server = backup::parse_server_version(info.version);
  CV_QUERY_ASSIGN(found, cli::require_tool(custom_tool_path(settings, program), program,
                                           info.engine, server));
  const backup::ToolVersion version = found.tool_version.value_or(backup::ToolVersion{});
  const backup::ClientVersion numbers = backup::client_version(version);
  CV_QUERY_ASSIGN(command, build(backup::ToolFacts{version.major, version.mariadb, numbers.minor,
                                                   numbers.patch, version.word},
                                 found));
  CV_QUERY_ASSIGN(outcome, cli::run_tool(command, found, job, connection.password, watch, end_sessions, locks));
  RunResult out;
  out.objects = outcome.objects;
  out.bytes = outcome.bytes;
  out.tool = outcome.tool;
  if (auto advice = backup::client_tool_advice(program, version, server)) {
    out.warnings.push_back(std::move(*advice));
  }
  out.warnings.insert(out.warnings.end(), outcome.warnings.begin(), outcome.warnings.end());
  return out;
}

// Where a connect failure says it tried: the server as the connection names it.
std::string where_of(const ConnectRequest& request) {
  return fmt::format("{}:{}", request.config.host, request.config.port);
}

// A connection of the command's own that could not be opened (a password
// changed since the session signed in, a server gone), told in the
// program's connect words with a next step; the engine's stay in the
// detail. Any other failure as it is.
AppError own_connect_failed(AppError error, std::string_view who, std::string_view where) {
  if (error.kind != ErrorKind::auth && error.kind != ErrorKind::network && error.kind != ErrorKind::timeout &&
      error.kind != ErrorKind::tls) {
    return error;
  }
  std::string reason = error.message;
  // The engine's own lead names the same place.
  if (const std::string lead = fmt::format("Could not connect to {}: ", where); reason.starts_with(lead)) {
    reason.erase(0, lead.size());
  }
  while (!reason.empty() && (reason.back() == ' ' || reason.back() == '.')) reason.pop_back();
  error.detail = error.detail ? error.message + "\n" + *error.detail : error.message;
  error.message = fmt::format("{} could not connect to {}: {}.", who, where, reason);
  if (error.kind == ErrorKind::auth) {
    error.action = "Check the username and password, then try again.";
  } else if (!error.action) {
    error.action = "Check that the server is running and reachable, then try again.";
  }
  return error;
}

constexpr std::string_view kUnconnectableAction =
    "Check the host, port and that the server is running and reachable from this machine.";

// Whether a connect's words say the server (or what listens before it)
// closed or reset the connection before the sign-in.
bool closed_before_sign_in(std::string_view said) {
  for (std::string_view words : {"closed the connection", "Connection reset", "connection was reset",
                                 "connection ended before"}) {
    if (said.find(words) != std::string_view::npos) return true;
  }
  return false;
}

// The CREATE DATABASE a restore must run first: when `database` names no
// database of the server yet and the family's tools cannot make one
// (PostgreSQL and the MySQL family; MongoDB creates on write). None when it
// exists, or when the name or family is refused later anyway.
Result<std::optional<std::string>> database_to_create(EngineSession& engine,
                                                      const std::string& database) {
  const SqlDialect& dialect = engine.dialect();
  // PostgreSQL's read binds pg_catalog's own relation and operator, whatever
  // the session's search_path puts first.
  const std::optional<std::string> probe =
      dialect.flavor() == Flavor::postgres
          ? std::optional<std::string>(fmt::format(
                "SELECT 1 FROM pg_catalog.pg_database WHERE datname OPERATOR(pg_catalog.=) {}",
                dialect.placeholder(1)))
          : database_exists_query(dialect);
  if (!probe || !backup::check_dump_object_name(database, "The database")) {
    return std::optional<std::string>();
  }
  const ParamValue name(database);
  CV_QUERY_ASSIGN(found, engine.query_page("", *probe, Params(&name, 1), CellLimits{256, 1}));
  if (!found.rows.empty()) return std::optional<std::string>();
  CV_QUERY_ASSIGN(statement,
                  create_container_statement(dialect, ContainerKind::database, database));
  return std::optional<std::string>(std::move(statement));
}

// A server that does not answer the restore's first question of it (a
// stopped one, one that lets no new connection in): the words say which
// step of the restore waited, the engine's how long it did. The session's
// own connection may well go on while each new one is refused or closed
// at once: a connection of the restore's own tells that from a lost
// session, and is then told as the connection that could not be made.
AppError look_up_failed(AppError error, std::string_view database, const AppState& state,
                        const BackupConnection& resolved) {
  if (error.kind != ErrorKind::timeout && error.kind != ErrorKind::network) return error;
  if (error.kind == ErrorKind::network) {
    if (auto factory = find_engine_factory(state.engines(), resolved.probe.config.engine)) {
      Result<std::shared_ptr<EngineSession>> opened = (*factory)->connect(resolved.probe);
      if (opened) {
        (void)(*opened)->close();
      } else if (opened.error().kind == ErrorKind::network) {
        const std::string where = where_of(resolved.probe);
        AppError unconnected = own_connect_failed(std::move(opened.error()), "The restore", where);
        if (closed_before_sign_in(unconnected.detail.value_or(""))) {
          unconnected.message = fmt::format(
              "The restore could not connect to {}: the server closed the connection before the sign-in.", where);
        }
        unconnected.code.reset();
        unconnected.action = std::string(kUnconnectableAction);
        unconnected.message += " Nothing was restored.";
        return unconnected;
      }
    }
  }
  error.message = fmt::format("The restore could not ask the server whether the database {} exists: {} Nothing was "
                              "restored.",
                              database, error.message);
  return error;
}

// A CREATE DATABASE the statement time-out ended (a lock held elsewhere, a
// server that stopped answering) is told as the restore's step, with advice
// for a restore rather than for a query of the user's.
AppError create_step_failed(AppError error, std::string_view database, const Settings& settings) {
  const std::uint32_t timeout_secs = effective_timeout_secs(settings);
  if (error.kind != ErrorKind::timeout || timeout_secs == 0) return error;
  // The server's own words stay as the detail.
  error.detail = error.detail ? error.message + " " + *error.detail : error.message;
  error.message = fmt::format(
      "The restore could not create the database {}: the server did not finish CREATE DATABASE within the "
      "statement timeout of {} s. Nothing was restored.",
      database, timeout_secs);
  // A closed connection keeps its advice to reconnect.
  if (!error.code || !error.code->starts_with(kConnectionLostCode)) {
    error.action =
        "Another session may hold a lock the new database waits for. Try again once it ends, or raise the "
        "statement timeout in Settings.";
  }
  return error;
}

// The tables (views and SQLite's own aside) of the session's database
// `schema`, which a SQLite file restore replaces whole.
Result<std::uint64_t> sqlite_table_count(EngineSession& engine, std::string_view schema) {
  const std::string sql = fmt::format(
      "SELECT count(*) FROM {}.sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'",
      engine.dialect().quote_identifier(schema));
  CV_QUERY_ASSIGN(page, engine.query_page("", sql, {}, CellLimits{64, 1}));
  if (page.rows.empty() || page.rows.front().empty()) return 0;
  const std::optional<std::string> text = cell_display_text(page.rows.front().front());
  return text ? std::strtoull(text->c_str(), nullptr, 10) : 0;
}

// Where a finished backup goes: the chosen path, or the file or folder a
// link there points to, so that the backup is written through the link as
// every other file the user names is; never a FIFO, a device or a socket,
// which the final move would turn into a plain file.
struct BackupTarget {
  std::filesystem::path path;
  bool exists = false;
};

Result<BackupTarget> backup_target(const std::string& chosen, bool folder) {
  CV_TRY(check_user_path(chosen));
  const std::string shown = url::utf8_with_replacement(chosen);
  auto cannot_write = [&](int code) {
    return std::unexpected(
        AppError::storage(fmt::format("Cannot write {}: {}", shown, std::strerror(code))));
  };
  BackupTarget target{std::filesystem::path(chosen), false};
  struct stat info {};
  if (::lstat(chosen.c_str(), &info) != 0) {
    if (errno == ENOENT) return target;
    return cannot_write(errno);
  }
  if (S_ISLNK(info.st_mode)) {
    std::error_code error;
    auto resolved = std::filesystem::weakly_canonical(target.path, error);
    if (!error) target.path = std::move(resolved);
    if (::stat(chosen.c_str(), &info) != 0) {
      // A link to nothing yet: asked about as a link to a file is, and once
      // agreed the backup becomes the file it names (a folder backup makes
      // its folder there).
      if (errno == ENOENT) {
        target.exists = !folder;
        return target;
      }
      return cannot_write(errno);
    }
  }
  target.exists = true;
  if (folder) {
    if (!S_ISDIR(info.st_mode)) {
      return std::unexpected(AppError::invalid_input(fmt::format("{} is not a folder.", shown)));
    }
    return target;
  }
  if (S_ISDIR(info.st_mode)) return cannot_write(EISDIR);
  if (!S_ISREG(info.st_mode)) return std::unexpected(not_a_regular_file(chosen));
  return target;
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat first {};
  struct stat second {};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

struct Companion {
  std::string owner;
  // What the file is to its database ("the write-ahead log").
  std::string_view kind;
};

// What a file the engines keep beside a database is called by its suffix.
std::string_view companion_kind(std::string_view companion) {
  if (companion.ends_with("-shm")) return "the shared-memory file";
  if (companion.ends_with("-journal")) return "the rollback journal";
  return "the write-ahead log";
}

// The open database whose journal, write-ahead log, shared-memory index or
// super-journal `chosen` is; none when it is none of these. Such a file
// holds no backup, whatever its bytes, and changes under a reader.
std::optional<Companion> companion_owner(const GuardedFiles& guarded, const std::filesystem::path& chosen) {
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(chosen, error);
  for (const std::string& file : guarded.database_files) {
    for (const std::string& companion : database_companion_files(file)) {
      if (same_file(companion, chosen)) return Companion{file, companion_kind(companion)};
    }
    std::error_code file_error;
    const std::filesystem::path own = std::filesystem::weakly_canonical(file, file_error);
    if (!error && !file_error && resolved.parent_path() == own.parent_path() &&
        resolved.filename().string().starts_with(own.filename().string() + "-mj")) {
      return Companion{file, "a super-journal"};
    }
  }
  return std::nullopt;
}

// The read of a whole script, which nothing stops half way: the job's
// cancel ends the wait for it at once.
template <class T, class Read>
Result<T> read_unless_cancelled(const JobContext& job, Read read) {
  return unless_cancelled<T>(job.cancel, AppError::cancelled("The restore was cancelled."), std::move(read));
}

// A connection of the restore's own for a look before the tool runs: a
// server that stopped lets the connect wait its whole time-out, which the
// job's cancel ends at once; the connect then ends by itself, and a
// session it opens too late is closed there.
Result<std::shared_ptr<EngineSession>> connect_unless_cancelled(const std::shared_ptr<EngineFactory>& factory,
                                                                ConnectRequest request, const JobContext& job) {
  return read_unless_cancelled<std::shared_ptr<EngineSession>>(
      job, [factory, request = std::move(request), flag = job.cancel]() -> Result<std::shared_ptr<EngineSession>> {
        Result<std::shared_ptr<EngineSession>> opened = factory->connect(request);
        if (opened && flag && flag->load()) {
          (void)(*opened)->close();
          return std::unexpected(AppError::cancelled("The restore was cancelled."));
        }
        return opened;
      });
}

// Where the code a refused statement runs is the database's own, not the
// file's: said, with the object.
std::string held_by_target(const backup::ScriptCommand& found, std::string_view database) {
  if (found.target_object.empty()) return {};
  return fmt::format(" {0} is already in {1}, not made by the file: the restore reads what the file reaches in {1} "
                     "as it reads the file.",
                     found.target_object, database);
}

// What the user can do about a refused statement of a plain script or an
// archive: a materialized view's REFRESH can be left out, and run once its
// function is read.
std::string statement_action(const backup::ScriptCommand& found, bool archive, std::string_view database) {
  if (!found.target_object.empty()) {
    return fmt::format("Read what {0} runs in {1}, then change or drop it there, or restore the file into a new "
                       "database.",
                       found.target_object, database);
  }
  if (!found.event_trigger.empty()) {
    const std::string after = fmt::format("Once you have read the function {}, make the event trigger {} again by "
                                          "hand.",
                                          found.view_function, found.event_trigger);
    if (archive) {
      return fmt::format("To restore all but the event trigger, list the backup with pg_restore --list, take out the "
                         "line of its EVENT TRIGGER {}, and restore it with pg_restore --use-list of that list. {}",
                         found.event_trigger, after);
    }
    return fmt::format("To restore all but the event trigger, take its CREATE EVENT TRIGGER {} statement (and the "
                       "lines that change or comment on it) out of the file and restore it again. {}",
                       found.event_trigger, after);
  }
  if (!found.checked_table.empty() && found.target_object.empty()) {
    const std::string after = fmt::format(
        "then add the check again with ALTER TABLE {0} ADD CONSTRAINT … CHECK (…) NOT VALID once you have read the "
        "function {1}: NOT VALID leaves the rows already restored unchecked.",
        found.checked_table, found.check_function);
    if (archive) {
      return fmt::format("To keep the rows of {0}, write the backup out as a script (pg_restore -f with a new .sql "
                         "file), take the check that calls {1} out of its CREATE TABLE {0}, restore that script, {2}",
                         found.checked_table, found.check_function, after);
    }
    return fmt::format("To keep the rows of {0}, take the check that calls {1} out of the CREATE TABLE {0} statement "
                       "(a generated column's expression alike), restore the file, {2}",
                       found.checked_table, found.check_function, after);
  }
  if (found.view_data.empty()) {
    return archive ? "Restore a backup that does not hold it."
                   : "Remove the statement from the file, then restore it again.";
  }
  const std::string refresh =
      found.view_reads_remote
          ? fmt::format("Once you have checked what {} reads, run REFRESH MATERIALIZED VIEW {} to fill it.",
                        found.view_function, found.view_data)
          : fmt::format("Once you have read the function {}, run REFRESH MATERIALIZED VIEW {} to fill it.",
                        found.view_function, found.view_data);
  if (archive) {
    return fmt::format("To restore all but that view's rows, list the backup with pg_restore --list, take out the "
                       "line of its MATERIALIZED VIEW DATA {}, and restore it with pg_restore --use-list of that "
                       "list. {}",
                       found.view_data, refresh);
  }
  return fmt::format("Take the line REFRESH MATERIALIZED VIEW {} out of the file and restore it again: all but that "
                     "view's rows is restored. {}",
                     found.view_data, refresh);
}

// What the restore tells of an event it made DISABLE: which, why, and how
// to turn it on.
std::string event_made_off(const backup::ScriptCommand& off, std::string_view database) {
  std::string what = off.text;
  const std::string in_event = " in the event " + off.event;
  if (const std::size_t at = what.find(in_event); at != std::string::npos) what.erase(at, in_event.size());
  std::string turned_on;
  if (off.event_enabled_later) {
    // "the event e (enabled by ALTER EVENT e), which runs X": X is what it runs.
    if (const std::size_t at = what.find("), which runs "); at != std::string::npos) what.erase(0, at + 14);
    turned_on = fmt::format(", so the ALTER EVENT at line {} that turns it on was made DISABLE", off.line);
  }
  return fmt::format("The event {0}.{1} was created disabled: it runs statements built as it runs ({2}), which the "
                     "restore cannot check{3}. Enable it with ALTER EVENT {0}.{1} ENABLE once you have read them.",
                     database, off.event, what, turned_on);
}

// The code the database restored into holds, each piece with the name a
// file reaches it by: its functions and procedures, every one a user or
// an extension of the database made (by oid: the server's own are older),
// in pg_catalog too, where a call's resolution may pick one over the
// server's own; its aggregates, operators and casts, as statements that
// name the functions they run. An extension's C code is left out: it is
// the server's own library's; what an extension (or a user since) wrote in
// SQL or another language is read as any function is. An extension's
// function of the server's own compiled code (LANGUAGE internal, which
// ALTER EXTENSION … ADD may have put there) is read as the server's
// functions of that code, by their names. So are the constructors the
// server makes with a range or multirange type, its own code bound to the
// type's name.
constexpr std::string_view kTargetCodeQuery = R"sql(
SELECT pg_catalog.lower(pg_catalog.left(p.proname, 40)),
       CASE WHEN p.prokind OPERATOR(pg_catalog.=) 'a' THEN
         pg_catalog.format(E'CREATE AGGREGATE %I.%I(integer) (SFUNC = %s, STYPE = integer%s%s%s%s);\n', n.nspname,
           p.proname,
                a.aggtransfn::pg_catalog.regproc,
                CASE WHEN a.aggfinalfn OPERATOR(pg_catalog.<>) 0 THEN ', FINALFUNC = ' OPERATOR(pg_catalog.||)
                  a.aggfinalfn::pg_catalog.regproc ELSE '' END,
                CASE WHEN a.aggcombinefn OPERATOR(pg_catalog.<>) 0 THEN ', COMBINEFUNC = ' OPERATOR(pg_catalog.||)
                  a.aggcombinefn::pg_catalog.regproc ELSE '' END,
                CASE WHEN a.aggmtransfn OPERATOR(pg_catalog.<>) 0 THEN ', MSFUNC = ' OPERATOR(pg_catalog.||)
                  a.aggmtransfn::pg_catalog.regproc ELSE '' END,
                CASE WHEN a.aggmfinalfn OPERATOR(pg_catalog.<>) 0 THEN ', MFINALFUNC = ' OPERATOR(pg_catalog.||)
                  a.aggmfinalfn::pg_catalog.regproc ELSE '' END)
       WHEN l.lanname OPERATOR(pg_catalog.=) 'internal'::pg_catalog.name AND member.yes THEN
         pg_catalog.format(E'CREATE OR REPLACE FUNCTION %I.%I() RETURNS integer LANGUAGE sql AS $f$ SELECT %s $f$;\n',
           n.nspname, p.proname,
           (SELECT COALESCE(pg_catalog.string_agg(pg_catalog.format('pg_catalog.%I()', b.proname), ', '),
                                       pg_catalog.format('pg_catalog.%I()', p.prosrc))
            FROM pg_catalog.pg_proc b WHERE b.prosrc OPERATOR(pg_catalog.=) p.prosrc
              AND b.oid OPERATOR(pg_catalog.<) '16384'::pg_catalog.oid))
       ELSE pg_catalog.pg_get_functiondef(p.oid) OPERATOR(pg_catalog.||) E';\n' END
FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) p.pronamespace
JOIN pg_catalog.pg_language l ON l.oid OPERATOR(pg_catalog.=) p.prolang
LEFT JOIN pg_catalog.pg_aggregate a ON a.aggfnoid OPERATOR(pg_catalog.=) p.oid
CROSS JOIN LATERAL (SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_depend d
                                   WHERE d.classid OPERATOR(pg_catalog.=) 'pg_catalog.pg_proc'::pg_catalog.regclass
                                     AND d.objid OPERATOR(pg_catalog.=) p.oid
                                     AND d.deptype OPERATOR(pg_catalog.=) 'e') AS yes) member
WHERE p.prokind OPERATOR(pg_catalog.=) ANY ('{f,p,a}'::pg_catalog."char"[]) AND p.oid OPERATOR(pg_catalog.>=) 16384
  AND NOT (l.lanname OPERATOR(pg_catalog.=) 'c'::pg_catalog.name AND member.yes)
  AND NOT (l.lanname OPERATOR(pg_catalog.=) ANY ('{c,internal}'::pg_catalog.name[])
           AND EXISTS (SELECT 1 FROM pg_catalog.pg_depend d
                       WHERE d.classid OPERATOR(pg_catalog.=) 'pg_catalog.pg_proc'::pg_catalog.regclass
                         AND d.objid OPERATOR(pg_catalog.=) p.oid
                         AND d.deptype OPERATOR(pg_catalog.=) 'i'
                         AND d.refclassid OPERATOR(pg_catalog.=) 'pg_catalog.pg_type'::pg_catalog.regclass
                         AND p.prosrc OPERATOR(pg_catalog.=) ANY ('{range_constructor2,range_constructor3,'
                           'multirange_constructor0,multirange_constructor1,multirange_constructor2}'
                           ::pg_catalog.text[])))
UNION ALL
SELECT '', pg_catalog.format(E'CREATE OPERATOR %s.%s (FUNCTION = %s);\n', n.nspname, o.oprname,
  o.oprcode::pg_catalog.regproc)
FROM pg_catalog.pg_operator o JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) o.oprnamespace
WHERE o.oid OPERATOR(pg_catalog.>=) 16384 AND o.oprcode OPERATOR(pg_catalog.>=) 16384
  AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_depend d WHERE d.classid OPERATOR(pg_catalog.=)
    'pg_catalog.pg_operator'::pg_catalog.regclass
                  AND d.objid OPERATOR(pg_catalog.=) o.oid AND d.deptype OPERATOR(pg_catalog.=) 'e')
UNION ALL
SELECT '', pg_catalog.format(E'CREATE CAST (%s AS %s) WITH FUNCTION %s(%s);\n', c.castsource::pg_catalog.regtype,
  c.casttarget::pg_catalog.regtype,
                  c.castfunc::pg_catalog.regproc, pg_catalog.pg_get_function_identity_arguments(c.castfunc))
FROM pg_catalog.pg_cast c WHERE c.oid OPERATOR(pg_catalog.>=) 16384 AND c.castfunc OPERATOR(pg_catalog.>=) 16384
  AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_depend d WHERE d.classid OPERATOR(pg_catalog.=)
    'pg_catalog.pg_cast'::pg_catalog.regclass
                  AND d.objid OPERATOR(pg_catalog.=) c.oid AND d.deptype OPERATOR(pg_catalog.=) 'e')
)sql";

// What the database restored into already holds of the tables (and views)
// (and composite types, whose typed tables check their rows by them)
// named `names` (or with a column of a domain so named; every table where
// the file may ANALYZE, VACUUM, REINDEX or CLUSTER them all), with their
// partitions, parents and children and the
// tables whose foreign keys reach them: foreign tables with their servers
// (one of another wrapper than file_fdw as one that connects elsewhere:
// its rows go where the wrapper takes them); the defaults of their columns (a
// domain's too), their checks, generated columns and domains' checks (and
// the domains, for a check added to one later),
// triggers, rules and the views' queries; as checks too, what a write into
// one runs besides: the functions and operator classes of its indexes,
// partition key and statistics, and the assignment casts into its
// columns' types; a view the server writes through to its table, as that
// table's child. A child's triggers are written as the parent's too: a
// DELETE, UPDATE or TRUNCATE … CASCADE of the parent fires them. Its
// enabled event triggers (any statement that makes, changes or drops an
// object fires them); disabled triggers too where the file may turn them
// on (`enable` is among the names). Objects are found by name, whatever
// schema holds them.
constexpr std::string_view kTargetObjectsQuery = R"sql(
WITH RECURSIVE named AS (SELECT DISTINCT pg_catalog.unnest(CAST($1 AS pg_catalog.text[])) AS name),
enables AS (SELECT EXISTS (SELECT 1 FROM named WHERE name OPERATOR(pg_catalog.=) 'enable') AS yes),
every AS (SELECT EXISTS (SELECT 1 FROM named WHERE name OPERATOR(pg_catalog.=) ANY
  ('{analyze,analyse,vacuum,reindex,cluster}'::pg_catalog.text[]))
          AS yes),
kin(a, b) AS (
  SELECT inhparent, inhrelid FROM pg_catalog.pg_inherits
  UNION ALL
  SELECT inhrelid, inhparent FROM pg_catalog.pg_inherits
  UNION ALL
  SELECT confrelid, conrelid FROM pg_catalog.pg_constraint WHERE contype OPERATOR(pg_catalog.=) 'f'),
doms(oid) AS (
  SELECT t.oid FROM pg_catalog.pg_type t
  WHERE t.typtype OPERATOR(pg_catalog.=) 'd' AND t.oid OPERATOR(pg_catalog.>=) 16384 AND
    pg_catalog.lower(pg_catalog.left(t.typname, 40)) OPERATOR(pg_catalog.=) ANY (SELECT name FROM named)
  UNION
  SELECT t.oid FROM doms JOIN pg_catalog.pg_type t ON t.typbasetype OPERATOR(pg_catalog.=) doms.oid WHERE t.typtype
    OPERATOR(pg_catalog.=) 'd'),
fam(oid) AS (
  SELECT c.oid FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=)
    c.relnamespace
  WHERE c.relkind OPERATOR(pg_catalog.=) ANY ('{r,p,f,v,m,c}'::pg_catalog."char"[]) AND n.nspname
    OPERATOR(pg_catalog.<>) 'information_schema'
    AND n.nspname OPERATOR(pg_catalog.!~~) 'pg\_%'
    AND (pg_catalog.lower(pg_catalog.left(c.relname, 40)) OPERATOR(pg_catalog.=) ANY (SELECT name FROM named) OR
      (c.relkind OPERATOR(pg_catalog.=) ANY ('{r,p,m}'::pg_catalog."char"[]) AND (SELECT yes FROM every)))
  UNION
  SELECT c.oid FROM doms JOIN pg_catalog.pg_attribute a ON a.atttypid OPERATOR(pg_catalog.=) doms.oid AND a.attnum
    OPERATOR(pg_catalog.>) 0
    AND NOT a.attisdropped
  JOIN pg_catalog.pg_class c ON c.oid OPERATOR(pg_catalog.=) a.attrelid WHERE c.relkind OPERATOR(pg_catalog.=) ANY
    ('{r,p,f,m}'::pg_catalog."char"[])
  UNION
  SELECT kin.b FROM fam JOIN kin ON kin.a OPERATOR(pg_catalog.=) fam.oid),
rels AS (
  SELECT c.oid, c.relkind, pg_catalog.format('%I.%I', n.nspname, c.relname) AS qname, n.nspname
    OPERATOR(pg_catalog.||) '.' OPERATOR(pg_catalog.||) c.relname AS plain
  FROM fam JOIN pg_catalog.pg_class c ON c.oid OPERATOR(pg_catalog.=) fam.oid JOIN pg_catalog.pg_namespace n ON
    n.oid OPERATOR(pg_catalog.=) c.relnamespace),
coltypes(relid, typ) AS (
  SELECT DISTINCT r.oid, a.atttypid FROM rels r
  JOIN pg_catalog.pg_attribute a ON a.attrelid OPERATOR(pg_catalog.=) r.oid AND a.attnum OPERATOR(pg_catalog.>) 0
    AND NOT a.attisdropped
  UNION
  SELECT ct.relid, n.typ FROM coltypes ct JOIN pg_catalog.pg_type t ON t.oid OPERATOR(pg_catalog.=) ct.typ
  CROSS JOIN LATERAL (
    SELECT t.typbasetype WHERE t.typtype OPERATOR(pg_catalog.=) 'd'::pg_catalog."char"
    UNION ALL
    SELECT t.typelem WHERE t.typelem OPERATOR(pg_catalog.<>) '0'::pg_catalog.oid
    UNION ALL
    SELECT a.atttypid FROM pg_catalog.pg_attribute a WHERE t.typrelid OPERATOR(pg_catalog.<>) '0'::pg_catalog.oid
      AND a.attrelid OPERATOR(pg_catalog.=) t.typrelid AND a.attnum OPERATOR(pg_catalog.>) '0'::pg_catalog.int2
      AND NOT a.attisdropped
    UNION ALL
    SELECT g.rngsubtype FROM pg_catalog.pg_range g WHERE g.rngtypid OPERATOR(pg_catalog.=) t.oid
    UNION ALL
    SELECT g.rngtypid FROM pg_catalog.pg_range g WHERE g.rngmultitypid OPERATOR(pg_catalog.=) t.oid) n(typ)
  WHERE ct.typ OPERATOR(pg_catalog.>=) '16384'::pg_catalog.oid),
classes(relid, family) AS (
  SELECT i.indrelid, c.opcfamily FROM rels r JOIN pg_catalog.pg_index i ON i.indrelid OPERATOR(pg_catalog.=) r.oid
  CROSS JOIN LATERAL pg_catalog.unnest(CAST(i.indclass AS pg_catalog.oid[])) oc(oid)
  JOIN pg_catalog.pg_opclass c ON c.oid OPERATOR(pg_catalog.=) oc.oid
  UNION
  SELECT r.oid, c.opcfamily FROM rels r JOIN pg_catalog.pg_constraint k ON k.contype OPERATOR(pg_catalog.=)
    'f'::pg_catalog."char" AND (k.conrelid OPERATOR(pg_catalog.=) r.oid OR k.confrelid OPERATOR(pg_catalog.=) r.oid)
  JOIN pg_catalog.pg_index i ON i.indexrelid OPERATOR(pg_catalog.=) k.conindid
  CROSS JOIN LATERAL pg_catalog.unnest(CAST(i.indclass AS pg_catalog.oid[])) oc(oid)
  JOIN pg_catalog.pg_opclass c ON c.oid OPERATOR(pg_catalog.=) oc.oid
  UNION
  SELECT pt.partrelid, c.opcfamily FROM rels r JOIN pg_catalog.pg_partitioned_table pt ON pt.partrelid
    OPERATOR(pg_catalog.=) r.oid
  CROSS JOIN LATERAL pg_catalog.unnest(CAST(pt.partclass AS pg_catalog.oid[])) oc(oid)
  JOIN pg_catalog.pg_opclass c ON c.oid OPERATOR(pg_catalog.=) oc.oid
  UNION
  SELECT ct.relid, c.opcfamily FROM coltypes ct JOIN pg_catalog.pg_range g ON g.rngtypid OPERATOR(pg_catalog.=) ct.typ
  JOIN pg_catalog.pg_opclass c ON c.oid OPERATOR(pg_catalog.=) g.rngsubopc),
reached(relid, fn) AS (
  SELECT i.indrelid, d.refobjid FROM rels r JOIN pg_catalog.pg_index i ON i.indrelid OPERATOR(pg_catalog.=) r.oid
  JOIN pg_catalog.pg_depend d ON d.classid OPERATOR(pg_catalog.=) 'pg_catalog.pg_class'::pg_catalog.regclass AND
    d.objid OPERATOR(pg_catalog.=) i.indexrelid
    AND d.refclassid OPERATOR(pg_catalog.=) 'pg_catalog.pg_proc'::pg_catalog.regclass
  UNION
  SELECT i.indrelid, o.oprcode FROM rels r JOIN pg_catalog.pg_index i ON i.indrelid OPERATOR(pg_catalog.=) r.oid
  JOIN pg_catalog.pg_depend d ON d.classid OPERATOR(pg_catalog.=) 'pg_catalog.pg_class'::pg_catalog.regclass AND
    d.objid OPERATOR(pg_catalog.=) i.indexrelid
    AND d.refclassid OPERATOR(pg_catalog.=) 'pg_catalog.pg_operator'::pg_catalog.regclass
  JOIN pg_catalog.pg_operator o ON o.oid OPERATOR(pg_catalog.=) d.refobjid
  UNION
  SELECT x.relid, ap.amproc FROM classes x JOIN pg_catalog.pg_amproc ap ON ap.amprocfamily OPERATOR(pg_catalog.=)
    x.family
  UNION
  SELECT x.relid, o.oprcode FROM classes x JOIN pg_catalog.pg_amop ao ON ao.amopfamily OPERATOR(pg_catalog.=)
    x.family
  JOIN pg_catalog.pg_operator o ON o.oid OPERATOR(pg_catalog.=) ao.amopopr
  UNION
  SELECT r.oid, o.oprcode FROM rels r JOIN pg_catalog.pg_constraint k ON (k.conrelid OPERATOR(pg_catalog.=) r.oid OR
    (k.confrelid OPERATOR(pg_catalog.=) r.oid AND k.contype OPERATOR(pg_catalog.=) 'f'::pg_catalog."char"))
  CROSS JOIN LATERAL (SELECT pg_catalog.unnest(k.conexclop) UNION SELECT pg_catalog.unnest(k.conpfeqop)
    UNION SELECT pg_catalog.unnest(k.conppeqop) UNION SELECT pg_catalog.unnest(k.conffeqop)) op(oid)
  JOIN pg_catalog.pg_operator o ON o.oid OPERATOR(pg_catalog.=) op.oid
  UNION
  SELECT ct.relid, CAST(f.fn AS pg_catalog.oid) FROM coltypes ct JOIN pg_catalog.pg_range g ON g.rngtypid
    OPERATOR(pg_catalog.=) ct.typ
  CROSS JOIN LATERAL (VALUES (g.rngcanonical), (g.rngsubdiff)) f(fn)
  UNION
  SELECT r.oid, d.refobjid FROM rels r JOIN pg_catalog.pg_depend d ON d.classid OPERATOR(pg_catalog.=)
    'pg_catalog.pg_class'::pg_catalog.regclass
    AND d.objid OPERATOR(pg_catalog.=) r.oid AND d.refclassid OPERATOR(pg_catalog.=)
      'pg_catalog.pg_proc'::pg_catalog.regclass
  UNION
  SELECT s.stxrelid, d.refobjid FROM rels r JOIN pg_catalog.pg_statistic_ext s ON s.stxrelid OPERATOR(pg_catalog.=)
    r.oid
  JOIN pg_catalog.pg_depend d ON d.classid OPERATOR(pg_catalog.=) 'pg_catalog.pg_statistic_ext'::pg_catalog.regclass
    AND d.objid OPERATOR(pg_catalog.=) s.oid
    AND d.refclassid OPERATOR(pg_catalog.=) 'pg_catalog.pg_proc'::pg_catalog.regclass
  UNION
  SELECT ct.relid, k.castfunc FROM coltypes ct JOIN pg_catalog.pg_cast k ON k.casttarget OPERATOR(pg_catalog.=)
    ct.typ
  WHERE k.castcontext OPERATOR(pg_catalog.=) ANY ('{a,i}'::pg_catalog."char"[]) AND k.castfunc
    OPERATOR(pg_catalog.<>) 0),
defs(k, def, tbl) AS (
  SELECT DISTINCT 0, CASE WHEN w.fdwname OPERATOR(pg_catalog.=) 'file_fdw'
           THEN pg_catalog.format(E'CREATE SERVER %I FOREIGN DATA WRAPPER file_fdw;\n', s.srvname)
           ELSE pg_catalog.format(E'CREATE SERVER %I FOREIGN DATA WRAPPER postgres_fdw OPTIONS (host %L);\n',
             s.srvname,
                       coalesce((SELECT option_value FROM pg_catalog.pg_options_to_table(s.srvoptions)
                                 WHERE option_name OPERATOR(pg_catalog.=) ANY
                                   ('{host,hostaddr,service}'::pg_catalog.text[]) LIMIT 1), s.srvname))
         END, ''
  FROM rels r JOIN pg_catalog.pg_foreign_table f ON f.ftrelid OPERATOR(pg_catalog.=) r.oid
  JOIN pg_catalog.pg_foreign_server s ON s.oid OPERATOR(pg_catalog.=) f.ftserver JOIN
    pg_catalog.pg_foreign_data_wrapper w ON w.oid OPERATOR(pg_catalog.=) s.srvfdw
  UNION ALL
  SELECT 1, pg_catalog.format(E'CREATE FOREIGN TABLE %s (%s) SERVER %I%s;\n', r.qname,
                   (SELECT pg_catalog.string_agg(pg_catalog.format('%I %s', a.attname,
                     pg_catalog.format_type(a.atttypid, a.atttypmod)), ', ')
                    FROM pg_catalog.pg_attribute a WHERE a.attrelid OPERATOR(pg_catalog.=) r.oid AND a.attnum
                      OPERATOR(pg_catalog.>) 0 AND NOT a.attisdropped),
                   s.srvname,
                   CASE WHEN f.ftoptions IS NULL THEN '' ELSE
                     ' OPTIONS (' OPERATOR(pg_catalog.||) (SELECT pg_catalog.string_agg(pg_catalog.format('%I %L',
                       option_name, option_value), ', ')
                                      FROM pg_catalog.pg_options_to_table(f.ftoptions)) OPERATOR(pg_catalog.||) ')'
                                        END), r.plain
  FROM rels r JOIN pg_catalog.pg_foreign_table f ON f.ftrelid OPERATOR(pg_catalog.=) r.oid
  JOIN pg_catalog.pg_foreign_server s ON s.oid OPERATOR(pg_catalog.=) f.ftserver
  UNION ALL
  SELECT 2, pg_catalog.format(E'ALTER TABLE %s INHERIT %s;\n', r.qname, pr.qname), r.plain
  FROM pg_catalog.pg_inherits i JOIN rels r ON r.oid OPERATOR(pg_catalog.=) i.inhrelid JOIN rels pr ON pr.oid
    OPERATOR(pg_catalog.=) i.inhparent
  UNION ALL
  SELECT DISTINCT 2, pg_catalog.format(E'ALTER TABLE %s INHERIT %s;\n', r.qname, b.qname), r.plain
  FROM rels r JOIN pg_catalog.pg_rewrite w ON w.ev_class OPERATOR(pg_catalog.=) r.oid AND w.rulename
    OPERATOR(pg_catalog.=) '_RETURN'
  JOIN pg_catalog.pg_depend d ON d.classid OPERATOR(pg_catalog.=) 'pg_catalog.pg_rewrite'::pg_catalog.regclass AND
    d.objid OPERATOR(pg_catalog.=) w.oid
    AND d.refclassid OPERATOR(pg_catalog.=) 'pg_catalog.pg_class'::pg_catalog.regclass AND d.refobjid
      OPERATOR(pg_catalog.<>) r.oid
  JOIN rels b ON b.oid OPERATOR(pg_catalog.=) d.refobjid
  WHERE r.relkind OPERATOR(pg_catalog.=) 'v' AND pg_catalog.pg_relation_is_updatable(CAST(r.oid AS
    pg_catalog.regclass), false) OPERATOR(pg_catalog.>) 0
  UNION ALL
  SELECT 3, pg_catalog.format(E'ALTER TABLE %s ALTER COLUMN %I SET DEFAULT %s;\n', r.qname, a.attname,
                   pg_catalog.pg_get_expr(d.adbin, d.adrelid)), r.plain
  FROM pg_catalog.pg_attrdef d JOIN rels r ON r.oid OPERATOR(pg_catalog.=) d.adrelid
  JOIN pg_catalog.pg_attribute a ON a.attrelid OPERATOR(pg_catalog.=) d.adrelid AND a.attnum OPERATOR(pg_catalog.=)
    d.adnum WHERE a.attgenerated OPERATOR(pg_catalog.=) ''
  UNION ALL
  SELECT 3, pg_catalog.format(E'ALTER TABLE %s ALTER COLUMN %I SET DEFAULT %s;\n', r.qname, a.attname, dd.expr),
    r.plain
  FROM rels r JOIN pg_catalog.pg_attribute a ON a.attrelid OPERATOR(pg_catalog.=) r.oid AND a.attnum
    OPERATOR(pg_catalog.>) 0 AND NOT a.attisdropped
    AND NOT a.atthasdef
  CROSS JOIN LATERAL (
    WITH RECURSIVE chain(typ, depth) AS (
      SELECT a.atttypid, 0
      UNION ALL
      SELECT t.typbasetype, chain.depth OPERATOR(pg_catalog.+) 1 FROM chain JOIN pg_catalog.pg_type t ON t.oid
        OPERATOR(pg_catalog.=) chain.typ
      WHERE t.typtype OPERATOR(pg_catalog.=) 'd' AND t.typdefaultbin IS NULL AND chain.depth OPERATOR(pg_catalog.<)
        32)
    SELECT pg_catalog.pg_get_expr(t.typdefaultbin, 0) AS expr FROM chain JOIN pg_catalog.pg_type t ON t.oid
      OPERATOR(pg_catalog.=) chain.typ
    WHERE t.typtype OPERATOR(pg_catalog.=) 'd' AND t.typdefaultbin IS NOT NULL LIMIT 1) dd
  UNION ALL
  SELECT 4, pg_catalog.format(E'ALTER TABLE %s ADD CHECK (%s) NOT VALID;\n', r.qname,
    pg_catalog.pg_get_expr(d.adbin, d.adrelid)),
         r.plain
  FROM pg_catalog.pg_attrdef d JOIN rels r ON r.oid OPERATOR(pg_catalog.=) d.adrelid
  JOIN pg_catalog.pg_attribute a ON a.attrelid OPERATOR(pg_catalog.=) d.adrelid AND a.attnum OPERATOR(pg_catalog.=)
    d.adnum WHERE a.attgenerated OPERATOR(pg_catalog.<>) ''
  UNION ALL
  SELECT 4, pg_catalog.format(E'ALTER TABLE %s ADD CHECK (%s) NOT VALID;\n', r.qname,
    pg_catalog.pg_get_expr(c.conbin, c.conrelid)),
         r.plain
  FROM pg_catalog.pg_constraint c JOIN rels r ON r.oid OPERATOR(pg_catalog.=) c.conrelid WHERE c.contype
    OPERATOR(pg_catalog.=) 'c'
  UNION ALL
  SELECT DISTINCT 4, pg_catalog.format(E'ALTER TABLE %s ADD %s NOT VALID;\n', r.qname,
    pg_catalog.pg_get_constraintdef(c.oid)),
         r.plain
  FROM coltypes ct JOIN rels r ON r.oid OPERATOR(pg_catalog.=) ct.relid JOIN pg_catalog.pg_constraint c ON
    c.contypid OPERATOR(pg_catalog.=) ct.typ
  WHERE c.contype OPERATOR(pg_catalog.=) 'c'
  UNION ALL
  SELECT DISTINCT 4, pg_catalog.format(E'ALTER TABLE %s ADD CHECK (NULL::%s IS NULL) NOT VALID;\n', r.qname,
    ct.typ::pg_catalog.regtype),
         r.plain
  FROM coltypes ct JOIN rels r ON r.oid OPERATOR(pg_catalog.=) ct.relid JOIN pg_catalog.pg_type t ON t.oid
    OPERATOR(pg_catalog.=) ct.typ WHERE t.typtype OPERATOR(pg_catalog.=) 'd'
  UNION ALL
  SELECT DISTINCT 4, pg_catalog.format(E'ALTER TABLE %s ADD CHECK (%I.%I()) NOT VALID;\n', r.qname, n.nspname,
    p.proname),
         r.plain
  FROM reached x JOIN rels r ON r.oid OPERATOR(pg_catalog.=) x.relid JOIN pg_catalog.pg_proc p ON p.oid
    OPERATOR(pg_catalog.=) x.fn
  JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) p.pronamespace WHERE x.fn OPERATOR(pg_catalog.>=)
    16384
  UNION ALL
  SELECT 5, pg_catalog.pg_get_triggerdef(t.oid) OPERATOR(pg_catalog.||) E';\n', r.plain
  FROM pg_catalog.pg_trigger t JOIN rels r ON r.oid OPERATOR(pg_catalog.=) t.tgrelid
  WHERE NOT t.tgisinternal AND (t.tgenabled OPERATOR(pg_catalog.<>) 'D' OR (SELECT yes FROM enables))
  UNION ALL
  SELECT 5, pg_catalog.format(E'CREATE TRIGGER %I AFTER DELETE OR UPDATE OR TRUNCATE ON %s FOR EACH STATEMENT EXECUTE FUNCTION %s();\n',
                   t.tgname, pr.qname, t.tgfoid::pg_catalog.regproc), pr.plain
  FROM pg_catalog.pg_constraint k JOIN rels r ON r.oid OPERATOR(pg_catalog.=) k.conrelid JOIN rels pr ON pr.oid
    OPERATOR(pg_catalog.=) k.confrelid
  JOIN pg_catalog.pg_trigger t ON t.tgrelid OPERATOR(pg_catalog.=) r.oid
  WHERE k.contype OPERATOR(pg_catalog.=) 'f' AND k.conrelid OPERATOR(pg_catalog.<>) k.confrelid AND NOT
    t.tgisinternal
    AND (t.tgenabled OPERATOR(pg_catalog.<>) 'D' OR (SELECT yes FROM enables))
  UNION ALL
  SELECT 6, pg_catalog.pg_get_ruledef(w.oid) OPERATOR(pg_catalog.||) E'\n', r.plain
  FROM pg_catalog.pg_rewrite w JOIN rels r ON r.oid OPERATOR(pg_catalog.=) w.ev_class WHERE w.rulename
    OPERATOR(pg_catalog.<>) '_RETURN'
  UNION ALL
  SELECT 7, pg_catalog.format(E'CREATE %sVIEW %s AS %s\n', CASE WHEN r.relkind OPERATOR(pg_catalog.=) 'm' THEN
    'MATERIALIZED ' ELSE '' END, r.qname,
                   pg_catalog.pg_get_viewdef(r.oid)), r.plain
  FROM rels r WHERE r.relkind OPERATOR(pg_catalog.=) ANY ('{v,m}'::pg_catalog."char"[])
  UNION ALL
  SELECT 8, pg_catalog.format(E'CREATE EVENT TRIGGER %I ON %s%s EXECUTE FUNCTION %s();\n', e.evtname, e.evtevent,
                   CASE WHEN e.evttags IS NULL THEN '' ELSE
                     ' WHEN TAG IN (' OPERATOR(pg_catalog.||) (SELECT
                       pg_catalog.string_agg(pg_catalog.quote_literal(t), ', ') FROM pg_catalog.unnest(e.evttags) t)
                         OPERATOR(pg_catalog.||) ')'
                   END, e.evtfoid::pg_catalog.regproc), ''
  FROM pg_catalog.pg_event_trigger e WHERE e.evtenabled OPERATOR(pg_catalog.<>) 'D' OR (SELECT yes FROM enables))
SELECT k, def, tbl FROM defs ORDER BY k
)sql";

// The server's large-object functions a restore writes large objects
// through: pg_restore's client library finds them by their names in
// pg_catalog alone, whatever their arguments (the last one it reads of a
// name is the one it calls), and a script calls them there by name. Any
// function of those names the server did not make runs in their place.
constexpr std::string_view kLargeObjectFunctions[] = {
    "lo_open",  "lo_close",  "lo_creat",      "lo_create", "lo_unlink", "lo_lseek", "lo_lseek64",
    "lo_tell",  "lo_tell64", "lo_truncate", "lo_truncate64", "loread", "lowrite", "lo_put", "lo_from_bytea"};
constexpr std::string_view kLargeObjectStandInsQuery = R"sql(
SELECT n.nspname, p.proname, pg_catalog.pg_get_function_identity_arguments(p.oid)
FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) p.pronamespace
WHERE p.pronamespace OPERATOR(pg_catalog.=) '11'::pg_catalog.oid AND p.oid OPERATOR(pg_catalog.>=) '16384'::pg_catalog.oid
  AND p.proname OPERATOR(pg_catalog.=) ANY (CAST($1 AS pg_catalog.name[]))
ORDER BY 2, 3
)sql";

// A statement, not a function call: nothing of the database's can stand in
// for it.
constexpr std::string_view kPinnedSearchPath = "SET search_path = pg_catalog, pg_temp";
// The reads' plans cost enough for the server to compile them first,
// which takes it seconds for a read of milliseconds.
constexpr std::string_view kNoCompiledPlans = "SET jit = off";

// Functions, operators and casts the database put into pg_catalog itself
// (the server's own have oids below 16384; an extension's are its members):
// an argument of a read whose type matches one of them more closely than
// the server's would call it. Read with no function and every constant
// of the exact type its operator takes, so that nothing stands in here.
constexpr std::string_view kCatalogueStandInsQuery = R"sql(
SELECT kind, name FROM (
SELECT 'function' AS kind, p.proname AS name FROM pg_catalog.pg_proc p
WHERE p.pronamespace OPERATOR(pg_catalog.=) '11'::pg_catalog.oid AND p.oid OPERATOR(pg_catalog.>=) '16384'::pg_catalog.oid
  AND p.proname OPERATOR(pg_catalog.<>) ALL ('{%s}'::pg_catalog.name[])
  AND NOT EXISTS (SELECT FROM pg_catalog.pg_depend d WHERE d.classid OPERATOR(pg_catalog.=) '1255'::pg_catalog.oid
    AND d.objid OPERATOR(pg_catalog.=) p.oid AND d.deptype OPERATOR(pg_catalog.=) 'e'::pg_catalog."char")
UNION ALL
SELECT 'operator', o.oprname FROM pg_catalog.pg_operator o
WHERE o.oprnamespace OPERATOR(pg_catalog.=) '11'::pg_catalog.oid AND o.oid OPERATOR(pg_catalog.>=) '16384'::pg_catalog.oid
  AND NOT EXISTS (SELECT FROM pg_catalog.pg_depend d WHERE d.classid OPERATOR(pg_catalog.=) '2617'::pg_catalog.oid
    AND d.objid OPERATOR(pg_catalog.=) o.oid AND d.deptype OPERATOR(pg_catalog.=) 'e'::pg_catalog."char")
UNION ALL
SELECT 'cast', s.typname FROM pg_catalog.pg_cast c
  JOIN pg_catalog.pg_type s ON s.oid OPERATOR(pg_catalog.=) c.castsource
  JOIN pg_catalog.pg_type r ON r.oid OPERATOR(pg_catalog.=) c.casttarget
WHERE c.oid OPERATOR(pg_catalog.>=) '16384'::pg_catalog.oid
  AND s.typnamespace OPERATOR(pg_catalog.=) '11'::pg_catalog.oid
  AND r.typnamespace OPERATOR(pg_catalog.=) '11'::pg_catalog.oid
  AND NOT EXISTS (SELECT FROM pg_catalog.pg_depend d WHERE d.classid OPERATOR(pg_catalog.=) '2605'::pg_catalog.oid
    AND d.objid OPERATOR(pg_catalog.=) c.oid AND d.deptype OPERATOR(pg_catalog.=) 'e'::pg_catalog."char")
) x ORDER BY 1, 2 LIMIT 20
)sql";

// The names as a text array's literal; names the server could not take
// as text are left out (no object of the database bears one).
std::string text_array_literal(const std::set<std::string>& names) {
  std::string out = "{";
  for (const std::string& name : names) {
    if (!is_valid_utf8(name) || name.find('\0') != std::string::npos) continue;
    if (out.size() > 1) out += ',';
    out += '"';
    for (const char c : name) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

// What the database restored into holds of the names a file uses; none
// where it is made by the restore.
using TargetLook = std::function<Result<backup::TargetObjects>(const std::set<std::string>&)>;

// The rounds of the look at the tables a file reaches, each through the
// code the one before found; code that reaches further is refused.
constexpr int kTargetRounds = 48;

// Looks up, in the database restored into, what a script reaching
// `names` reaches there, through the code it finds, however deep: the
// code once, followed here by the names it uses, and the tables in a
// round for each step from code to a table and on to its code.
// A session of its own, closed once read: none of the program's stays
// open on the database (a DROP DATABASE of it would wait).
Result<backup::TargetObjects> target_objects(const AppState& state, const BackupConnection& resolved,
                                             const JobContext& job, std::string_view database,
                                             std::set<std::string> names) {
  backup::TargetObjects target;
  if (names.empty()) return target;
  CV_QUERY_ASSIGN(factory, find_engine_factory(state.engines(), resolved.probe.config.engine));
  ConnectRequest request = resolved.probe;
  if (!database.empty()) request.config.database = std::string(database);
  Result<std::shared_ptr<EngineSession>> opened = connect_unless_cancelled(factory, request, job);
  if (!opened && opened.error().kind == ErrorKind::cancelled) return std::unexpected(std::move(opened.error()));
  if (!opened) return std::unexpected(own_connect_failed(std::move(opened.error()), "The restore", where_of(request)));
  EngineSession& engine = **opened;
  struct Close {
    EngineSession& engine;
    ~Close() { (void)engine.close(); }
  } close{engine};
  const auto query = [&](std::string_view sql, const ParamValue* param) -> Result<ResultPage> {
    Result<ResultPage> page = [&] {
      const CancelRelay relay(engine, job.cancel);
      return engine.query_page("", sql, param == nullptr ? Params() : Params(param, 1),
                               CellLimits{1u << 26, 1});
    }();
    if (job.cancelled()) return std::unexpected(AppError::cancelled("The restore was cancelled."));
    return page;
  };
  // Code cut short could hide what it runs.
  const auto text_of = [&](const Cell& cell) -> Result<const Cell::Text*> {
    const auto* text = std::get_if<Cell::Text>(&cell.data);
    if (text != nullptr && text->truncated.value_or(false)) {
      return std::unexpected(
          AppError::invalid_input(fmt::format("{} holds a definition longer than 64 MiB, too long "
                                              "for the restore to read what the file reaches "
                                              "there; nothing was restored.",
                                              database)));
    }
    return text;
  };
  // The reads name pg_catalog's functions, operators and types, and run
  // with a search path of pg_catalog alone besides: a schema the
  // database's own search_path puts first, or a closer match elsewhere,
  // holds nothing the restore's reads would run.
  CV_TRY(query(kPinnedSearchPath, nullptr));
  // A server older than 11 knows no such setting, and reads as fast.
  (void)query(kNoCompiledPlans, nullptr);
  {
    // The large-object functions are told apart below, with what they do.
    static const std::string read = [] {
      std::string text(kCatalogueStandInsQuery);
      text.replace(text.find("%s"), 2, fmt::format("{}", fmt::join(kLargeObjectFunctions, ",")));
      return text;
    }();
    CV_QUERY_ASSIGN(page, query(read, nullptr));
    std::vector<std::string> stand_ins;
    for (const CellRow& row : page.rows) {
      if (row.size() < 2) continue;
      const std::string kind = cell_display_text(row[0]).value_or("");
      const std::string name = cell_display_text(row[1]).value_or("");
      stand_ins.push_back(kind == "cast" ? fmt::format("a cast from {}", name) : fmt::format("{} {}", kind, name));
    }
    if (!stand_ins.empty()) {
      return std::unexpected(
          AppError::invalid_input(
              fmt::format("{} holds code of its own in pg_catalog ({}), which would run in place of the server's own "
                          "as the restore reads the database; nothing was restored.",
                          database, fmt::join(stand_ins, ", ")))
              .with_action(fmt::format("Drop it from pg_catalog of {} (the server did not make it), or restore the "
                                       "file into a new database.",
                                       database)));
    }
  }
  const bool writes_large_objects = std::any_of(names.begin(), names.end(), [](const std::string& name) {
    return std::any_of(std::begin(kLargeObjectFunctions), std::end(kLargeObjectFunctions), [&](std::string_view fn) {
      return name == fn || (name.ends_with(fn) && name[name.size() - fn.size() - 1] == '.');
    });
  });
  if (writes_large_objects) {
    std::set<std::string> looked_up;
    for (const std::string_view fn : kLargeObjectFunctions) looked_up.emplace(fn);
    const ParamValue functions(text_array_literal(looked_up));
    CV_QUERY_ASSIGN(page, query(kLargeObjectStandInsQuery, &functions));
    std::vector<std::string> stand_ins;
    for (const CellRow& row : page.rows) {
      if (row.size() < 3) continue;
      stand_ins.push_back(fmt::format("{}.{}({})", cell_display_text(row[0]).value_or(""),
                                      cell_display_text(row[1]).value_or(""), cell_display_text(row[2]).value_or("")));
    }
    if (!stand_ins.empty()) {
      return std::unexpected(
          AppError::invalid_input(
              fmt::format("{} holds {} in pg_catalog beside the server's own large-object functions: the restore "
                          "writes the file's large objects through the functions of those names, so it would run "
                          "{}; nothing was restored.",
                          database, fmt::join(stand_ins, ", "), stand_ins.size() == 1 ? "it" : "them"))
              .with_action(fmt::format("Drop {} from {} (the server did not make {}), or restore the file into a "
                                       "new database.",
                                       stand_ins.size() == 1 ? "it" : "them", database,
                                       stand_ins.size() == 1 ? "it" : "them")));
    }
  }
  std::multimap<std::string, std::string> code;
  std::string always;
  {
    CV_QUERY_ASSIGN(page, query(kTargetCodeQuery, nullptr));
    for (const CellRow& row : page.rows) {
      if (row.size() < 2) continue;
      CV_QUERY_ASSIGN(name, text_of(row[0]));
      CV_QUERY_ASSIGN(def, text_of(row[1]));
      if (def == nullptr) continue;
      // Operators, aggregates and casts run by their symbol or a type:
      // always read, and so the functions they name.
      if (name == nullptr || name->value.empty()) {
        always += def->value;
        continue;
      }
      code.emplace(name->value, def->value);
    }
  }
  names.merge(backup::psql_text_names(always));
  std::set<std::string> followed;
  std::string functions;
  // The functions the names reach, and the names their bodies use, until
  // no new one comes.
  const auto follow = [&] {
    std::vector<std::string> next(names.begin(), names.end());
    while (!next.empty()) {
      const std::string name = std::move(next.back());
      next.pop_back();
      if (!followed.insert(name).second) continue;
      const auto [from, to] = code.equal_range(name);
      for (auto it = from; it != to; ++it) {
        functions += it->second;
        for (const std::string& used : backup::psql_text_names(it->second)) {
          if (names.insert(used).second) next.push_back(used);
        }
      }
    }
  };
  follow();
  for (int round = 0;; ++round) {
    if (round == kTargetRounds) {
      return std::unexpected(
          AppError::invalid_input(fmt::format("What the file reaches in {0} runs code that reaches "
                                              "further than the restore follows ({1} steps "
                                              "from a table to its code and on to another table), "
                                              "too deep to check; nothing was restored.",
                                              database, kTargetRounds))
              .with_action(fmt::format(
                  "Restore the file into a new database, or read the code of {} that its "
                  "tables' triggers, defaults and checks run.",
                  database)));
    }
    const ParamValue param(text_array_literal(names));
    CV_QUERY_ASSIGN(page, query(kTargetObjectsQuery, &param));
    std::string objects;
    std::set<std::string> tables;
    for (const CellRow& row : page.rows) {
      if (row.size() < 3) continue;
      CV_QUERY_ASSIGN(def, text_of(row[1]));
      if (def == nullptr) continue;
      objects += def->value;
      if (const auto* table = std::get_if<Cell::Text>(&row[2].data); table != nullptr && !table->value.empty()) {
        tables.insert(table->value);
      }
    }
    target.definitions = functions + always + objects;
    target.tables.assign(tables.begin(), tables.end());
    const std::size_t before = names.size();
    names.merge(backup::psql_text_names(objects));
    follow();
    if (names.size() == before) break;
  }
  return target;
}

// How the sessions the restore's client opens on `database` read a
// backslash in a quoted string, as the server tells a session of its own
// opened as the client's will be: the MySQL family from the server's own
// sql_mode, PostgreSQL from standard_conforming_strings with the
// database's and the role's settings applied. Not known when the server
// does not say, or the database is yet to be made (PostgreSQL).
backup::ServerBackslash server_backslash(const AppState& state, const BackupConnection& resolved,
                                         const JobContext& job, BackupFamily family, std::string_view database,
                                         bool made_by_restore) {
  using backup::ServerBackslash;
  if (family == BackupFamily::postgres && made_by_restore) return ServerBackslash::unknown;
  auto factory = find_engine_factory(state.engines(), resolved.probe.config.engine);
  if (!factory) return ServerBackslash::unknown;
  ConnectRequest request = resolved.probe;
  if (family == BackupFamily::postgres) request.config.database = std::string(database);
  Result<std::shared_ptr<EngineSession>> opened = connect_unless_cancelled(*factory, std::move(request), job);
  if (!opened) return ServerBackslash::unknown;
  EngineSession& engine = **opened;
  Result<ResultPage> page = [&] {
    const CancelRelay relay(engine, job.cancel);
    return engine.query_page("",
                             family == BackupFamily::postgres ? "SHOW standard_conforming_strings"
                                                              : "SELECT @@GLOBAL.sql_mode",
                             {}, CellLimits{1u << 16, 1});
  }();
  (void)engine.close();
  if (!page || page->rows.empty() || page->rows.front().empty()) return ServerBackslash::unknown;
  const std::optional<std::string> value = cell_display_text(page->rows.front().front());
  if (!value) return ServerBackslash::unknown;
  if (family == BackupFamily::postgres) {
    if (sql_text::iequals(*value, "ON")) return ServerBackslash::plain;
    return sql_text::iequals(*value, "OFF") ? ServerBackslash::escapes : ServerBackslash::unknown;
  }
  const std::string modes = "," + sql_text::ascii_upper(*value) + ",";
  return modes.find(",NO_BACKSLASH_ESCAPES,") != std::string::npos ? ServerBackslash::plain
                                                                    : ServerBackslash::escapes;
}

// A MySQL-family client too old to refuse the commands of a script gets
// none that holds one. (An older psql gets no script at all:
// restore_command refuses it.) Nor does a newer one or a restricted psql,
// nor any client a script that loads a local file: the client would refuse
// either only once it reached it, after the statements before it had run.
// A script it lets pass may hold events that would run statements built
// as they run: `events_off` gets them, to be made DISABLE as it is fed.
// A MySQL-family script let pass gives `objects_made`, the objects its
// statements create.
// `path` is what is read, `chosen` the file as the user named it.
Result<void> refuse_script_commands(BackupTool program, const backup::ToolFacts& facts,
                                    const std::string& path, const std::string& chosen, std::string_view file,
                                    std::string_view database, std::string_view server_version,
                                    const JobContext& job, std::vector<backup::ScriptCommand>& events_off,
                                    std::size_t& objects_made,
                                    const TargetLook& look_at_target,
                                    const std::function<backup::ServerBackslash()>& server_reads) {
  const auto never_runs = [&](const backup::ScriptCommand& found) {
    return std::unexpected(backup::client_command_refused(file, found));
  };
  const auto needed = backup::command_guard_needed(
      program, backup::ClientVersion{facts.major, facts.minor, facts.patch, facts.mariadb});
  if (program == BackupTool::psql) {
    if (needed) return {};
    const backup::ServerBackslash backslash = server_reads();
    auto names = std::make_shared<std::set<std::string>>();
    CV_QUERY_ASSIGN(command, read_unless_cancelled<std::optional<backup::ScriptCommand>>(
                                 job, [path, database = std::string(database), names, backslash] {
                                   return backup::find_psql_command(path, 64 * 1024, database, nullptr,
                                                                    names.get(), backslash);
                                 }));
    // The file read again after what the database holds where it reaches.
    if (!command && look_at_target) {
      CV_QUERY_ASSIGN(target, look_at_target(*names));
      if (!target.definitions.empty()) {
        CV_QUERY_ASSIGN(again, read_unless_cancelled<std::optional<backup::ScriptCommand>>(
                                   job, [path, database = std::string(database), target, backslash] {
                                     return backup::find_psql_command(path, 64 * 1024, database, &target,
                                                                      nullptr, backslash);
                                   }));
        command = std::move(again);
      }
    }
    if (!command) return {};
    if (!command->server_effect.empty()) {
      AppError refused =
          AppError::invalid_input(fmt::format("Line {} of {} {} ({}), which a restore never runs; nothing was "
                                              "restored.{}",
                                              command->line, file, command->server_effect, command->text,
                                              held_by_target(*command, database)))
              .with_action(statement_action(*command, false, database));
      // pg_dump --create makes its own database and connects to it: each
      // of its lines about that database would have to go.
      for (const std::string_view made : {"CREATE DATABASE ", "DROP DATABASE ", "ALTER DATABASE ", "COMMENT … DATABASE ",
                                          "GRANT … DATABASE ", "REVOKE … DATABASE "}) {
        if (!command->text.starts_with(made)) continue;
        const std::string named = command->text.substr(made.size());
        refused.action = fmt::format(
            "If the file was made with pg_dump --create, it makes and connects to its own database {0}: to restore "
            "it into {1}, remove its lines DROP DATABASE {0}, CREATE DATABASE {0}, ALTER DATABASE {0} …, COMMENT ON "
            "DATABASE {0}, GRANT … ON DATABASE {0}, REVOKE … ON DATABASE {0} and "
            "\\connect {0} with the \\unrestrict and \\restrict lines around it (the statements of {0} itself), "
            "then restore it again; or dump the database again "
            "without --create. Else remove the statement from the file, then restore it again.",
            named, database);
      }
      return std::unexpected(std::move(refused));
    }
    return never_runs(*command);
  }
  if (program != BackupTool::mysql) return {};
  backup::ScriptServer server = backup::script_server(server_version);
  server.backslash = server_reads();
  CV_QUERY_ASSIGN(findings, read_unless_cancelled<backup::ScriptFindings>(
                                job, [path, database = std::string(database), server] {
                                  return backup::find_script_findings(path, database, 64 * 1024, server);
                                }));
  const bool loads_local = findings.command && findings.command->local_file;
  const std::optional<backup::ScriptCommand>& statement = findings.statement;
  // From a set the client cannot read in, nothing after it can be read as
  // the server reads it.
  if (!loads_local && statement && !statement->unreadable_charset.empty() &&
      !(findings.command && findings.command->line < statement->line) &&
      !(findings.other_database && findings.other_database->line < statement->line)) {
    const std::string& named = statement->unreadable_charset;
    return std::unexpected(
        AppError::invalid_input(
            fmt::format("Line {} of {} sets the client character set {} ({}), which the restore's client cannot read "
                        "a script in: the server would read what follows in {}, where a character may end in a "
                        "backslash byte, so where its strings end cannot be checked; nothing was restored.",
                        statement->line, file, named, statement->text, named))
            .with_action(fmt::format("Convert the file to UTF-8 (iconv -f {} -t UTF-8) and make its SET NAMES "
                                     "utf8mb4, then restore it again.",
                                     sql_text::ascii_upper(named))));
  }
  // A statement naming another database changes it wherever the restore
  // runs, as a USE of it would (a USE, where there is one, is named: a
  // dump of several databases holds both).
  if (!loads_local && statement && !statement->database.empty() && !findings.other_database) {
    const std::string& named = statement->database;
    return std::unexpected(
        AppError::invalid_input(
            fmt::format("Line {} of {} changes the database {} ({}), so the restore would change {}, not {}; "
                        "nothing was restored.",
                        statement->line, file, named, statement->text, named, database))
            .with_action(fmt::format("Remove the statements that name {} from the file, then restore it into {} "
                                     "again.",
                                     named, database)));
  }
  // A dump of several databases switches to each: restored "into" the one
  // chosen, it would replace the objects of another.
  if (findings.other_database && !loads_local) {
    const std::string_view named = std::string_view(findings.other_database->text).substr(4);
    return std::unexpected(
        AppError::invalid_input(
            fmt::format("Line {} of {} switches to the database {} ({}), so the restore would change {}, not "
                        "{}; nothing was restored.",
                        findings.other_database->line, file, named, findings.other_database->text, named,
                        database))
            .with_action(fmt::format("Restore it into {}, or remove its USE lines to restore it into {}.", named,
                                     database)));
  }
  if (!loads_local && statement && statement->account) {
    return std::unexpected(
        AppError::invalid_input(
            fmt::format("Line {} of {} {} ({}), which a restore of one database never does; nothing was "
                        "restored. A dump made with {} holds such statements, for the {} of the whole server, not "
                        "for a restore into {}.",
                        statement->line, file, statement->server_effect, statement->text,
                        statement->whole_server_dump,
                        statement->whole_server_dump == "--system=servers" ? "remote servers" : "accounts",
                        database))
            .with_action("Remove the statement from the file, then restore it again."));
  }
  // An event the dump makes enabled runs by itself at its time, after the
  // restore: made DISABLE, it waits for the user.
  if (!loads_local && statement && !statement->server_effect.empty() && !statement->event.empty()) {
    std::string effect = statement->server_effect;
    if (const std::size_t at = effect.find(" as the script runs"); at != std::string::npos) {
      effect.replace(at, 19, " as it runs");
    }
    const std::string& event = statement->event;
    return std::unexpected(
        AppError::invalid_input(
            fmt::format("Line {} of {} makes the event {} enabled: the server would run it by itself at its time, "
                        "after the restore, and it {} ({}); nothing was restored.",
                        statement->line, file, event, effect, statement->text))
            .with_action(
                statement->event_enabled_later
                    ? fmt::format("Remove the statement that enables the event {} (line {}) from the file, then "
                                  "restore it again; once you have read what it runs, turn it on with ALTER EVENT "
                                  "{} ENABLE.",
                                  event, statement->line, event)
                    : fmt::format("Make the event {} DISABLE in the file (in its CREATE EVENT at line {}: DISABLE "
                                  "in place of ENABLE, or before its DO), then restore it again: the rest restores "
                                  "and the event stays off. Once you have read what it runs, turn it on with ALTER "
                                  "EVENT {} ENABLE.",
                                  event, statement->line, event)));
  }
  if (!loads_local && statement && !statement->server_effect.empty()) {
    return std::unexpected(
        AppError::invalid_input(fmt::format("Line {} of {} {} ({}), which a restore never runs; nothing was "
                                            "restored.",
                                            statement->line, file, statement->server_effect, statement->text))
            .with_action("Remove the statement from the file, then restore it again."));
  }
  std::optional<backup::ScriptCommand>& found = findings.command;
  if (!found) {
    events_off = std::move(findings.events_off);
    objects_made = findings.objects_made;
    return {};
  }
  if (found->local_file) {
    return std::unexpected(
        AppError::invalid_input(
            fmt::format("Line {} of {} loads a file of this computer ({}), which a restore "
                        "never sends to the server; nothing was restored.",
                        found->line, file, found->text))
            .with_action("Remove the statement from the file, then restore it again."));
  }
  if (!needed) return never_runs(*found);
  return std::unexpected(backup::script_command_error(program, facts.word, chosen, *found, *needed));
}

// Runs between the script's check and what reads it after: a test swaps
// the file there.
std::function<void()>& between_script_reads() {
  static std::function<void()> hook;
  return hook;
}

// The script a restore runs, opened once. Its check, the read of its
// character set and the client's feed each open it again through
// /proc/self/fd, which names the file this handle holds, not what the
// chosen path names by then: a file put in its place meanwhile is never
// read. One written over in place shows in its size or times, looked at
// before the client starts. Where /proc is not there the path is read,
// and a file put in its place is told by its identity instead.
class HeldScript {
 public:
  static Result<HeldScript> open(const std::string& chosen) {
    CV_QUERY_ASSIGN(file, open_user_file_for_reading(chosen));
    HeldScript held(std::move(file), chosen);
    if (::fstat(held.file_.fd(), &held.opened_) != 0) {
      return std::unexpected(AppError::storage(
          fmt::format("Cannot read {}: {}", url::utf8_with_replacement(chosen), std::strerror(errno))));
    }
    const std::string through = fmt::format("/proc/self/fd/{}", held.file_.fd());
    struct stat named {};
    if (::stat(through.c_str(), &named) == 0 && same_file_as(named, held.opened_)) held.reading_ = through;
    return held;
  }

  // What every reader of the script opens.
  const std::string& path() const { return reading_; }

  // The file as it was opened, else the refusal naming it as `file`.
  Result<void> unchanged(std::string_view file) const {
    struct stat now {};
    bool same = ::fstat(file_.fd(), &now) == 0 && same_file_as(now, opened_) && now.st_size == opened_.st_size &&
                now.st_mtim.tv_sec == opened_.st_mtim.tv_sec && now.st_mtim.tv_nsec == opened_.st_mtim.tv_nsec;
    // A name taken from it (another file renamed over it) changes its
    // status time too; a write whose time was set back does alone.
    if (same && now.st_nlink == opened_.st_nlink) {
      same = now.st_ctim.tv_sec == opened_.st_ctim.tv_sec && now.st_ctim.tv_nsec == opened_.st_ctim.tv_nsec;
    }
    struct stat named {};
    if (same && reading_ == chosen_) same = ::stat(chosen_.c_str(), &named) == 0 && same_file_as(named, opened_);
    if (same) return {};
    return std::unexpected(
        AppError::invalid_input(
            fmt::format("{} changed while the restore was checking it; nothing was restored.", file))
            .with_action("Restore it again once nothing writes to it."));
  }

  // `error` naming the file as the user chose it, where a reader named it
  // by its handle.
  AppError named_as_chosen(AppError error) const {
    if (reading_ == chosen_) return error;
    const std::string shown = url::utf8_with_replacement(chosen_);
    const auto rename = [&](std::string& text) {
      for (std::size_t at = text.find(reading_); at != std::string::npos; at = text.find(reading_, at + shown.size())) {
        text.replace(at, reading_.size(), shown);
      }
    };
    rename(error.message);
    if (error.detail) rename(*error.detail);
    if (error.hint) rename(*error.hint);
    return error;
  }

 private:
  HeldScript(UserFileHandle file, std::string chosen)
      : file_(std::move(file)), chosen_(chosen), reading_(std::move(chosen)) {}
  static bool same_file_as(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  }

  UserFileHandle file_;
  std::string chosen_;
  std::string reading_;
  struct stat opened_ {};
};

// What a restore stopped or failed leaves of the database it created: the
// database itself stays (a restore removes nothing), empty when the run was
// one transaction.
std::string created_database_left(std::string_view database, bool one_transaction) {
  return one_transaction
             ? fmt::format("The database {} was created for it and stays, empty.", database)
             : fmt::format("The database {} was created for it and stays, with what was restored "
                           "before that.",
                           database);
}

// A dump that gave up waiting for a table another session holds (its lock
// wait bound, `timeout_secs`, is the statement time-out): told as such, the
// tool's own words in the detail. None for any other failure.
std::optional<AppError> held_table_error(const AppError& ran, std::uint32_t timeout_secs) {
  const std::string said = ran.detail ? ran.message + "\n" + *ran.detail : ran.message;
  // pg_dump bounds its LOCK TABLE with a statement time-out of its own.
  constexpr std::string_view kLock = "Query was: LOCK TABLE ";
  const std::size_t at = said.find(kLock);
  if (timeout_secs == 0 || at == std::string::npos ||
      (said.find("canceling statement due to statement timeout") == std::string::npos &&
       said.find("canceling statement due to lock timeout") == std::string::npos)) {
    return std::nullopt;
  }
  std::string table = "a table";
  const std::size_t from = at + kLock.size();
  const std::size_t end = said.find(" IN ", from);
  if (end != std::string::npos && end > from) table = "the table " + said.substr(from, end - from);
  AppError held = AppError::timeout(fmt::format(
      "The backup waited longer than {} s for {}, which another session holds, and was stopped.", timeout_secs,
      table));
  held.detail = said;
  held.action = "Try again once the other session ends, or raise the statement timeout in Settings.";
  return held;
}

// pg_dump's first reads, before it lifts every bound of its session, wait
// on a catalogue another session holds: bounded as a statement is, so that
// its session never stays waiting there after it is stopped.
void bound_first_reads(backup::ToolCommand& command, std::uint64_t lock_timeout_ms) {
  for (std::string& arg : command.args) {
    if (arg.starts_with("--dbname=")) {
      arg += fmt::format(" options='-c lock_timeout={}'", lock_timeout_ms);
      return;
    }
  }
}

// A pg_dump that gave up on a lock outside its LOCK TABLE (its first reads,
// bounded by bound_first_reads) waited on the server's catalogue: told as
// the lock watch tells a wait, naming the table the server shows held.
std::optional<AppError> held_catalogue_error(const AppState& state, const BackupConnection& resolved,
                                             const AppError& ran, std::uint32_t timeout_secs) {
  const std::string said = ran.detail ? ran.message + "\n" + *ran.detail : ran.message;
  if (timeout_secs == 0 || resolved.connection.engine != EngineKind::postgres ||
      said.find("canceling statement due to lock timeout") == std::string::npos ||
      said.find("Query was: LOCK TABLE ") != std::string::npos) {
    return std::nullopt;
  }
  std::string table = "a table of the server's catalogue";
  if (Result<std::shared_ptr<EngineFactory>> factory =
          find_engine_factory(state.engines(), resolved.probe.config.engine)) {
    Result<std::optional<std::string>> held = (*factory)->held_system_table(watch_request(resolved));
    if (held && *held) table = "the table " + **held;
  }
  AppError error = AppError::timeout(fmt::format(
      "The backup waited longer than {} s for {}, which another session holds, and was stopped.", timeout_secs,
      table));
  error.code = std::string(cli::kToolLockWaitCode);
  error.detail = said;
  error.action = "End that session or wait until it ends, then try again; or raise the statement timeout in Settings.";
  return error;
}

// A tool that could not connect (libpq's "connection to server at ...
// failed: ...", the MySQL-family client's connect errors): told in the
// program's words with a next step, the tool's own in the detail. None for
// any other failure.
std::optional<AppError> connect_failed_error(const AppError& ran, EngineKind engine, std::string_view who,
                                             std::uint32_t connect_timeout_secs, std::string_view where) {
  const std::string said = ran.detail ? ran.message + "\n" + *ran.detail : ran.message;
  const auto line_from = [&](std::size_t at) { return said.substr(at, said.find('\n', at) - at); };
  std::string reason;
  bool unanswered = false;
  bool refused = false;
  bool closed = false;
  if (ran.code == cli::kToolUnansweredCode) {
    // The run's own bound on the tool's connect.
    unanswered = true;
  } else if (engine == EngineKind::postgres || engine == EngineKind::greenplum) {
    const std::size_t lead = said.find("connection to server ");
    const std::size_t failed = lead == std::string::npos ? lead : said.find(" failed: ", lead);
    if (failed == std::string::npos) return std::nullopt;
    reason = line_from(failed + 9);
    if (reason.starts_with("FATAL:")) reason.erase(0, 6);
    reason.erase(0, std::min(reason.size(), reason.find_first_not_of(' ')));
    unanswered = reason.starts_with("timeout expired");
    refused = reason.starts_with("Connection refused");
    if (!refused && !unanswered && closed_before_sign_in(reason)) {
      closed = true;
      reason = "the server closed the connection before the sign-in";
    }
  } else if (engine == EngineKind::mariadb || engine == EngineKind::mysql) {
    // A script's own failure names its line; a connect's does not. The
    // dump tools say "Got error: 1045: "…" when trying to connect".
    std::size_t at = std::string::npos;
    for (std::string_view code : {"ERROR 2002 ", "ERROR 2003 ", "ERROR 2013 ", "ERROR 1044 ", "ERROR 1045 "}) {
      at = std::min(at, said.find(code));
    }
    constexpr std::string_view kDumpLead = "Got error: ";
    constexpr std::string_view kDumpEnd = "\" when trying to connect";
    const std::size_t dump_at = said.find(kDumpLead);
    std::string line;
    if (dump_at != std::string::npos && said.find(kDumpEnd, dump_at) != std::string::npos) {
      line = line_from(dump_at);
      const std::size_t open = line.find(": \"", kDumpLead.size());
      const std::size_t close = line.rfind(kDumpEnd);
      if (open == std::string::npos || close == std::string::npos || close < open + 3) return std::nullopt;
      reason = line.substr(open + 3, close - open - 3);
      line = "ERROR " + line.substr(kDumpLead.size(), 4) + " ";
    } else {
      if (at == std::string::npos) return std::nullopt;
      line = line_from(at);
      const std::size_t colon = line.find("): ");
      if (colon == std::string::npos || line.find(" at line ") != std::string::npos) return std::nullopt;
      reason = line.substr(colon + 3);
    }
    // A lost handshake is a silent server only where the wait timed out;
    // one that closed the connection at once answered with that.
    const bool lost = line.starts_with("ERROR 2013 ");
    const bool timed_out = reason.ends_with("(110)") || reason.ends_with("system error: 110");
    unanswered = timed_out || (lost && reason.find("system error: ") == std::string::npos);
    refused = reason.ends_with("(111)");
    if (lost && !unanswered) {
      closed = true;
      reason = "the server closed the connection before the sign-in";
    }
  } else {
    return std::nullopt;
  }
  // The kind the tool's words gave (authentication, TLS, connection).
  AppError error = ran;
  if (ran.code == cli::kToolUnansweredCode) error.code.reset();
  if (unanswered && connect_timeout_secs > 0) {
    error.kind = ErrorKind::timeout;
    error.message = fmt::format("{} could not connect to {}: the server did not answer within {} s.", who, where,
                                connect_timeout_secs);
    error.action = "Check that the server is running and reachable, then try again.";
  } else if (refused || closed) {
    error.kind = ErrorKind::network;
    error.message = fmt::format("{} could not connect to {}: {}.", who, where,
                                refused ? std::string("the server refused the connection") : reason);
    error.action = std::string(kUnconnectableAction);
  } else {
    while (!reason.empty() && (reason.back() == ' ' || reason.back() == '.')) reason.pop_back();
    error.message = fmt::format("{} could not connect to {}: {}.", who, where, reason);
    if (error.kind == ErrorKind::auth) {
      error.action = "Check the username and password, then try again.";
    } else if (error.kind == ErrorKind::network) {
      error.action = std::string(kUnconnectableAction);
    } else {
      error.action = "Check the connection's settings and that the server lets it in, then try again.";
    }
  }
  error.detail = said;
  return error;
}

// `sentence` after the message of `error`. A tool's message often ends
// without a stop of its own.
void append_sentence(AppError& error, std::string_view sentence) {
  const std::string& m = error.message;
  const bool ended = m.ends_with('.') || m.ends_with('!') || m.ends_with('?') || m.ends_with("…");
  error.message = fmt::format("{}{} {}", error.message, ended ? "" : ".", sentence);
}

// A restore's failure that says what it left of the database it created,
// and how to be rid of it.
AppError with_created_database_left(AppError error, std::string_view database, bool one_transaction) {
  append_sentence(error, created_database_left(database, one_transaction));
  if (!error.action) {
    error.action = fmt::format("Drop the database {} if it is not wanted, or restore into it again.", database);
  }
  return error;
}

// What a script's restore that stopped at a line left in the database:
// the client has already run the statements before it, unless the line
// is that of its first statement (`none_ran`).
std::string stopped_restore_outcome(std::string_view database, bool one_transaction, bool created,
                                    bool none_ran) {
  if (one_transaction) {
    if (!created) return "It ran in one transaction, so nothing of the file was restored.";
    return fmt::format("It ran in one transaction, so nothing of the file was restored. {}",
                       created_database_left(database, true));
  }
  if (none_ran) {
    if (created) {
      return fmt::format("No statement of the file had run before it, so nothing was restored; the database {} "
                         "was created for it and stays, empty.",
                         database);
    }
    return fmt::format("No statement of the file had run before it, so nothing was restored into {}.", database);
  }
  if (created) {
    return fmt::format(
        "The database {} was created for it and keeps what the statements before that line "
        "made.",
        database);
  }
  return fmt::format("The statements before that line have run and their changes stay in {}.",
                     database);
}

// The line number after `prefix` in a client's error, and the text after
// it; none without one.
std::optional<std::pair<std::string_view, std::string_view>> error_line(std::string_view text,
                                                                        std::string_view prefix) {
  const std::size_t at = text.find(prefix);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t end = at + prefix.size();
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  const std::string_view line = text.substr(at + prefix.size(), end - at - prefix.size());
  if (line.empty()) return std::nullopt;
  return std::pair{line, text.substr(end)};
}

AppError stopped_at_line(const AppError& failure, std::string message) {
  AppError error = AppError::make(failure.kind, std::move(message))
                       .with_action("Remove the line from the file, then restore it again.");
  error.detail = failure.detail ? failure.detail : std::optional<std::string>(failure.message);
  return error;
}

// psql, restricted, stops at the first client command of a script and
// says so by its line; the user is told what that means for the database.
std::optional<AppError> refused_psql_command(const AppError& failure, std::string_view file,
                                             std::string_view database, bool one_transaction,
                                             bool created, bool none_ran) {
  const auto found = error_line(failure.message, "psql:<stdin>:");
  if (!found || !(found->second.starts_with(": error: backslash commands are restricted") ||
                  found->second.starts_with(": error: \\unrestrict: wrong key"))) {
    return std::nullopt;
  }
  return stopped_at_line(
      failure, fmt::format("Line {} of {} holds a client command, which psql refused to run; the "
                           "restore stopped there. {}",
                           found->first, file,
                           stopped_restore_outcome(database, one_transaction, created, none_ran)));
}

// The MySQL-family client, run without local files, stops at a LOAD DATA
// LOCAL (or LOAD XML LOCAL) statement, which would send a file of this
// computer to the server; what ran before it stays.
std::optional<AppError> refused_local_file(const AppError& failure, std::string_view file,
                                           std::string_view database, bool created, bool none_ran) {
  const auto found = error_line(failure.message, ") at line ");
  if (!found) return std::nullopt;
  static constexpr std::string_view kRefusals[] = {
      "local infile capability",                         // MariaDB
      "LOAD DATA LOCAL INFILE file request rejected",    // MySQL
      "Loading local data is disabled",                  // MySQL 8
  };
  const bool refused = std::any_of(std::begin(kRefusals), std::end(kRefusals), [&](auto text) {
    return found->second.find(text) != std::string_view::npos;
  });
  if (!refused) return std::nullopt;
  return stopped_at_line(
      failure, fmt::format("Line {} of {} loads a file of this computer (LOCAL INFILE), which "
                           "the client refused to send; the restore stopped there. {}",
                           found->first, file, stopped_restore_outcome(database, false, created, none_ran)));
}

// The MySQL-family client, run in binary mode, takes no client command
// from the script: it stops at the first one its own reading finds (one
// that a reading before it started did not, as where the script changes
// sql_mode by an expression between two quotes); what ran before it stays.
std::optional<AppError> refused_mysql_command(const AppError& failure, std::string_view file,
                                              std::string_view database, bool created, bool none_ran) {
  const auto found = error_line(failure.message, "ERROR at line ");
  if (!found || !found->second.starts_with(": Unknown command '\\")) return std::nullopt;
  return stopped_at_line(
      failure, fmt::format("Line {} of {} holds a client command, which the client refused to run; the restore "
                           "stopped there. {}",
                           found->first, file, stopped_restore_outcome(database, false, created, none_ran)));
}

// A script stopped at a line by a failing statement (one of the server's
// or one the client sent it in binary mode, such as a statement cut off):
// what the statements before it did stays unless it ran as one
// transaction. A database the restore made says so itself.
void say_what_a_failed_line_left(AppError& error, BackupFamily family, std::string_view database,
                                 bool one_transaction, bool none_ran) {
  const std::string_view prefix = family == BackupFamily::mysql ? ") at line " : "psql:<stdin>:";
  if (!error_line(error.message, prefix)) return;
  append_sentence(error, stopped_restore_outcome(database, one_transaction, false, none_ran));
}

// What a pg_restore run that stopped at an item of the archive left in
// `database`, read from the tool's last lines: its --verbose names each
// item as it begins, after the line of its connect. Only when that connect
// is among them is it known that no item began before the one that failed.
std::string stopped_archive_outcome(const AppError& failure, std::string_view database) {
  std::string_view lines = failure.detail ? std::string_view(*failure.detail) : std::string_view();
  bool connected = false;
  int items = 0;
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
    const std::string_view line = lines.substr(0, end);
    lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 1);
    if (!line.starts_with("pg_restore: ")) continue;
    const std::string_view said = line.substr(12);
    if (said.starts_with("error:") || said.starts_with("while PROCESSING TOC") || said.starts_with("from TOC entry")) {
      break;
    }
    if (said.starts_with("connecting to database for restore")) {
      connected = true;
      items = 0;
    }
    for (const std::string_view begins : {"creating ", "processing data for table", "dropping ", "executing "}) {
      if (said.starts_with(begins)) ++items;
    }
  }
  if (connected && items <= 1) {
    return fmt::format("No item of the archive had been restored before it, so nothing was restored into {}.",
                       database);
  }
  return fmt::format("The items of the archive restored before it stay in {}.", database);
}

// What the user can do with a backup that a restore into `engine` (of
// `family`) does not take: where it is restored instead, or what to choose.
std::string restore_elsewhere(const backup::DetectedFormat& detected, const std::string& path,
                              std::string_view engine, BackupFamily family) {
  const std::string_view choice = backup::backup_to_choose(family);
  if (detected.gzip) {
    return fmt::format("Decompress it first (gunzip -k {}) to see what it holds. A restore into {} takes {}.",
                       url::utf8_with_replacement(path), engine, choice);
  }
  switch (detected.format) {
    case BackupFormat::custom:
    case BackupFormat::directory:
    case BackupFormat::tar:
      return fmt::format("Restore it into a PostgreSQL database (pg_restore reads it), or choose {}.", choice);
    case BackupFormat::archive:
      return fmt::format("Restore it into a MongoDB database (mongorestore reads it), or choose {}.", choice);
    case BackupFormat::file:
      return fmt::format("Open it as an SQLite connection, or restore it into an SQLite database; a restore into {} "
                         "takes {}.",
                         engine, choice);
    case BackupFormat::plain:
      return fmt::format("Run it in a SQL editor tab of a connection to a SQL database; a restore into {} takes {}.",
                         engine, choice);
  }
  return fmt::format("Choose {}.", choice);
}

// Whether the client stopped a script at its first statement: none had
// run. `line` is the line the client's error names (psql the last line of
// the statement, the MySQL client its first), so the statement is the
// first when the second starts after that line. A file too long to read
// that far counts as one whose statements before it ran.
bool stopped_at_first_statement(const std::string& path, const AppError& failure, BackupFamily family) {
  auto found = error_line(failure.message, family == BackupFamily::mysql ? ") at line " : "psql:<stdin>:");
  // The client's own refusals carry no error number.
  if (!found && family == BackupFamily::mysql) found = error_line(failure.message, "ERROR at line ");
  if (!found || found->first.size() > 9) return false;
  std::size_t line = 0;
  for (const char digit : found->first) line = line * 10 + static_cast<std::size_t>(digit - '0');
  constexpr std::size_t kMostRead = 16 * 1024 * 1024;
  std::ifstream in(path, std::ios::binary);
  std::string text;
  std::size_t lines_read = 0;
  char buffer[65536];
  while (lines_read < line && text.size() < kMostRead && in.read(buffer, sizeof buffer).gcount() > 0) {
    const std::string_view piece(buffer, static_cast<std::size_t>(in.gcount()));
    lines_read += static_cast<std::size_t>(std::count(piece.begin(), piece.end(), '\n'));
    text.append(piece);
  }
  if (lines_read < line && !in.eof()) return false;
  const std::vector<StatementInfo> statements = analyze_statements_with(
      text, family == BackupFamily::mysql ? Flavor::mysql : Flavor::postgres, &classify_statement, 2);
  if (statements.size() < 2) return true;
  const auto second_starts =
      1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(statements[1].start), '\n'));
  return line < second_starts;
}

// pg_restore read the archive for its end and stopped: the restore never
// began.
AppError archive_cut_short(AppError failure, std::string_view file) {
  if (failure.kind == ErrorKind::cancelled) return failure;
  AppError error = AppError::invalid_input(fmt::format(
                       "{} is cut short or damaged: pg_restore could not read it to its end, so "
                       "nothing was restored.",
                       file))
                       .with_action("Restore a complete copy of the backup.");
  error.detail = failure.detail ? failure.detail : std::optional<std::string>(failure.message);
  return error;
}

// The script of an archive's data section, as pg_restore writes it, handed
// to `take` as it comes: pg_restore writes into a named pipe of a private
// folder that is read here, so its rows are never held whole nor written
// out. Its failure (an archive cut short) ends the reading.
Result<void> read_archive_data(const cli::FoundTool& found, const JobContext& job, BackupFormat format,
                               const std::string& path, std::string_view file,
                               const std::function<bool(std::string_view)>& take) {
  std::string folder = (std::filesystem::temp_directory_path() / "cv-restore-XXXXXX").string();
  const auto cannot = [](int code) {
    return std::unexpected(AppError::storage(fmt::format("Cannot write a temporary file: {}", std::strerror(code))));
  };
  if (::mkdtemp(folder.data()) == nullptr) return cannot(errno);
  const std::string pipe = folder + "/data.sql";
  struct Remove {
    const std::string& folder;
    const std::string& pipe;
    ~Remove() {
      ::unlink(pipe.c_str());
      ::rmdir(folder.c_str());
    }
  } remove{folder, pipe};
  if (::mkfifo(pipe.c_str(), 0600) != 0) return cannot(errno);
  // Held open for writing too, so that the reading never ends before
  // pg_restore opens it; the end of the run says when all is written.
  const int fd = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return cannot(errno);
  struct Close {
    int fd;
    ~Close() {
      if (fd >= 0) ::close(fd);
    }
  } close_pipe{fd};
  int ended[2];
  if (::pipe2(ended, O_CLOEXEC | O_NONBLOCK) != 0) return cannot(errno);
  struct CloseBoth {
    int* fds;
    ~CloseBoth() {
      ::close(fds[0]);
      ::close(fds[1]);
    }
  } close_ended{ended};
  backup::ToolCommand command = backup::archive_schema_command(format, path, pipe);
  std::replace(command.args.begin(), command.args.end(), std::string("--schema-only"),
               std::string("--section=data"));
  std::optional<Result<cli::ToolRunOutcome>> ran;
  std::thread runner;
  try {
    runner = std::thread([&] {
      ran.emplace(cli::run_tool(command, found, job, std::nullopt));
      const char done = 1;
      (void)!::write(ended[1], &done, 1);
    });
  } catch (const std::system_error& error) {
    return cannot(error.code().value());
  }
  bool wanted = true;
  std::vector<char> buffer(64 * 1024);
  // Reads what the pipe holds now: 0 once it is empty, else the error.
  const auto drain = [&]() -> int {
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n > 0) {
        if (wanted) wanted = take(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && errno != EAGAIN ? errno : 0;
    }
  };
  int failed = 0;
  for (;;) {
    pollfd ready[2] = {{fd, POLLIN, 0}, {ended[0], POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      failed = errno;
      break;
    }
    if ((failed = drain()) != 0) break;
    if (ready[1].revents != 0) break;
  }
  // A pipe that cannot be read is closed: pg_restore's next write fails.
  if (failed != 0) {
    ::close(fd);
    close_pipe.fd = -1;
  }
  runner.join();
  if (failed == 0) failed = drain();
  if (!ran->has_value()) return std::unexpected(archive_cut_short(std::move(ran->error()), file));
  if (failed != 0) {
    return std::unexpected(
        AppError::storage(fmt::format("Cannot read a temporary file: {}", std::strerror(failed))));
  }
  return {};
}

// An archive gets the checks of a plain script: pg_restore writes what it
// would run before its table data and after it to private files of ours,
// and its data section is read as it writes it, between the two.
Result<void> refuse_archive_statements(const cli::FoundTool& found, const JobContext& job,
                                       BackupFormat format, const std::string& path,
                                       std::string_view file, std::string_view database, bool clean,
                                       const TargetLook& look_at_target) {
  struct Remove {
    std::vector<std::string> paths;
    ~Remove() {
      for (const std::string& made : paths) ::unlink(made.c_str());
    }
  } remove;
  for (int k = 0; k < 2; ++k) {
    std::string made = (std::filesystem::temp_directory_path() / "cv-restore-XXXXXX").string();
    const int fd = ::mkstemp(made.data());
    if (fd < 0) {
      return std::unexpected(
          AppError::storage(fmt::format("Cannot write a temporary file: {}", std::strerror(errno))));
    }
    ::close(fd);
    remove.paths.push_back(std::move(made));
  }
  const std::string& before = remove.paths[0];
  const std::string& after = remove.paths[1];
  const auto part = [&](std::string_view option, const std::string& out) {
    backup::ToolCommand command = backup::archive_schema_command(format, path, out);
    std::replace(command.args.begin(), command.args.end(), std::string("--schema-only"), std::string(option));
    // The objects a clean restore drops first take with them what the
    // database held of them.
    if (clean && option == "--section=pre-data") {
      command.args.insert(command.args.begin(), {std::string("--clean"), std::string("--if-exists")});
    }
    return command;
  };
  for (const auto& [option, out] : {std::pair{std::string_view("--section=pre-data"), &before},
                                    std::pair{std::string_view("--section=post-data"), &after}}) {
    auto wrote = cli::run_tool(part(option, *out), found, job, std::nullopt);
    if (!wrote) return std::unexpected(archive_cut_short(std::move(wrote.error()), file));
  }
  const backup::ScriptPieces data = [&](const std::function<bool(std::string_view)>& take) {
    return read_archive_data(found, job, format, path, file, take);
  };
  std::set<std::string> names;
  CV_QUERY_ASSIGN(found_statement,
                  backup::find_psql_archive_command(before, data, after, database, nullptr, &names));
  // Read again after what the database holds where the archive reaches.
  if (!found_statement && look_at_target) {
    CV_QUERY_ASSIGN(target, look_at_target(names));
    if (!target.definitions.empty()) {
      CV_QUERY_ASSIGN(again, backup::find_psql_archive_command(before, data, after, database, &target));
      found_statement = std::move(again);
    }
  }
  if (!found_statement) return {};
  const std::string what = found_statement->server_effect.empty()
                               ? fmt::format("holds the command {}", found_statement->text)
                               : fmt::format("holds a statement that {} ({})",
                                             found_statement->server_effect, found_statement->text);
  return std::unexpected(
      AppError::invalid_input(
          fmt::format("{} {}, which a restore never runs; nothing was restored.{}", file, what,
                      held_by_target(*found_statement, database)))
          .with_action(statement_action(*found_statement, true, database)));
}

BackupResult make_result(const std::string& path, BackupFormat format, RunResult&& ran,
                         std::uint64_t bytes, std::chrono::steady_clock::time_point start) {
  BackupResult result;
  result.path = url::utf8_with_replacement(path);
  result.format = format;
  result.objects = ran.objects;
  result.bytes = bytes;
  result.duration_ms = elapsed_ms_since(start);
  result.tool = std::move(ran.tool);
  result.warnings = std::move(ran.warnings);
  return result;
}

// Makes the partial file a dump tool is to write, before it runs: a tool
// creates its output with the umask's bits, readable by every user while
// the dump is written. Owner-only, or as strict as the file it replaces
// where that is stricter; the owner may always write it. The finished file
// takes the replaced file's access on the move.
Result<void> create_private_partial(const HeldTarget& held, const std::string& name) {
  const mode_t mode = (held.existed() ? held.mode() & 0600 : mode_t{0600}) | S_IWUSR;
  const int fd = ::openat(held.folder_fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  auto failed = [&](int code) {
    return std::unexpected(AppError::storage(
        fmt::format("Cannot write {}: {}", url::utf8_with_replacement(held.chosen()), std::strerror(code))));
  };
  if (fd < 0) return failed(errno);
  // The umask may have taken the owner's write away.
  const int code = ::fchmod(fd, mode) == 0 ? 0 : errno;
  ::close(fd);
  if (code != 0) {
    (void)::unlinkat(held.folder_fd(), name.c_str(), 0);
    return failed(code);
  }
  return {};
}

// A tool's words name the partial file the way the tool was led to it,
// through this process's descriptor of the folder; the user knows the
// folder by its path.
void name_folder_by_its_path(AppError& error, const std::filesystem::path& reached, const std::string& folder) {
  const std::string from = reached.string() + "/";
  const std::string to = (folder == "/" ? folder : folder + "/");
  if (from == to) return;
  const auto rewrite = [&](std::string& text) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  };
  rewrite(error.message);
  if (error.detail) rewrite(*error.detail);
}

}  // namespace

// Test hook: `hook` runs between a restored script's check and the reads
// after it (empty: none).
void TEST_between_script_reads(std::function<void()> hook) { between_script_reads() = std::move(hook); }

Result<json::RawJson> backup_database(AppState& state, const std::string& session_id,
                                      const BackupOptions& options, const std::string& path,
                                      const std::string& job_id) {
  if (!dialog_path(path)) return std::unexpected(AppError::invalid_input(kChooseFile));
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  CV_QUERY_ASSIGN(settings, state.load_settings());
  CV_QUERY_ASSIGN(resolved, resolve_backup_connection(state, lease));
  mark_tool_sessions(resolved, "backup");
  const JobScope scope(state, job_id,
                       options.database.empty() ? std::string("A backup")
                                                : fmt::format("A backup of {}", options.database),
                       "no part of its file is kept", "backup");
  if (scope.refused()) return std::unexpected(*scope.refused());
  const JobContext& job = scope.job();
  note_tool_sessions(state, job_id, lease->connection_id(), resolved);

  EngineSession& engine = lease.engine();
  const ServerInfo info = engine.server_info();
  FileBackup* file_backup = engine.file_backup();
  CV_QUERY_ASSIGN(family, backup::backup_family(info.engine));
  const backup::DumpOptions dump = dump_options(options);
  if (auto valid = backup::validate_dump_options(dump, family); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  const auto start = std::chrono::steady_clock::now();
  const std::filesystem::path chosen(path);
  CV_TRY(backup::partial_backup_path(chosen));
  state.transfers().note_target(job_id, path);
  // The tool's own error would name the partial file instead.
  if (auto folder = check_user_target_folder(path); !folder) {
    return std::unexpected(std::move(folder.error()));
  }
  CV_QUERY_ASSIGN(target, backup_target(path, options.format == BackupFormat::directory));
  if (family == BackupFamily::sqlite && file_backup != nullptr && target.exists) {
    const auto own = file_backup->database_file(options.database);
    if (own && same_file(*own, target.path)) {
      return std::unexpected(AppError::invalid_input(fmt::format(
          "{} is the file of the database being backed up. Choose another file.",
          url::utf8_with_replacement(path))).with_code("protected_file"));
    }
  }
  // Its companion files, the other open databases and the program's own
  // files are no place for a backup either.
  if (auto unguarded = check_unguarded_target(path, guarded_files(state, &engine)); !unguarded) {
    return std::unexpected(std::move(unguarded.error()));
  }
  CV_TRY(check_not_sync_file(state, path));
  // A folder that stands there is replaced only when empty, which the move
  // checks; a file only when the user said so.
  if (target.exists && !options.replace && options.format != BackupFormat::directory) {
    return std::unexpected(asked_to_replace(path));
  }
  // From here on the file (or folder) is reached through its folder held
  // open, so one swapped for a link is never written through.
  const GuardedFiles guarded = guarded_files(state, &engine);
  CV_QUERY_ASSIGN(held, HeldTarget::hold(path, options.format == BackupFormat::directory));
  CV_TRY(check_not_sync_file(state, held.file()));
  CV_TRY(check_held_target(held, guarded, options.replace || options.format == BackupFormat::directory));
  recheck_open_databases(state, held, &engine);
  CV_QUERY_ASSIGN(partial_named, backup::partial_backup_path(held.file()));
  // The tool and the engine open the partial file through the held folder:
  // by its path, a folder renamed or a link put there during the backup
  // would take the dump elsewhere.
  const std::filesystem::path partial = held_entry_path(held, partial_named.filename().string());
  // The folder the partial file is made in, which a link at the path leads
  // away from: the next start after a kill looks for it there.
  state.transfers().note_target(job_id, held.file());
  // SQLite's copy too: its engine opens the file by a path it resolves
  // itself, name by name, so only a file made here beforehand keeps the
  // copy in this folder.
  if (options.format != BackupFormat::directory) {
    CV_TRY(create_private_partial(held, partial.filename().string()));
  }

  const std::uint32_t lock_wait_secs = effective_timeout_secs(settings);
  auto run = [&]() -> Result<RunResult> {
    if (family == BackupFamily::sqlite) {
      if (file_backup == nullptr) {
        return std::unexpected(AppError::unsupported("This connection cannot back up itself."));
      }
      CV_QUERY_ASSIGN(bytes, file_backup->backup_to(options.database, partial.string(), job));
      return RunResult{0, bytes, std::nullopt, {}};
    }
    // pg_dump bounds its waits for the tables it locks first (below), not
    // those of the sequences and catalogues it reads later; the
    // MySQL-family dump tools take no bound at all.
    const cli::LockWatch locks = lock_watch(state, resolved, family, options.database, lock_wait_secs, "The backup");
    return run_client_tool(settings, backup_program(family), info, resolved.connection, job,
                           silence_watch(state, resolved), sessions_end(state, resolved, family), locks,
                           [&](const backup::ToolFacts& facts, const cli::FoundTool&) -> Result<backup::ToolCommand> {
                             CV_QUERY_ASSIGN(command, backup::dump_command(family, resolved.connection, facts, dump,
                                                                           partial.string()));
                             // A table another session holds is waited for as long as a
                             // statement would be, not for ever.
                             if (info.engine == EngineKind::postgres && lock_wait_secs > 0) {
                               command.args.push_back(
                                   fmt::format("--lock-wait-timeout={}", std::uint64_t{lock_wait_secs} * 1000));
                               bound_first_reads(command, std::uint64_t{lock_wait_secs} * 1000);
                             }
                             return command;
                           });
  };
  auto ran = run();
  if (!ran) name_folder_by_its_path(ran.error(), partial.parent_path(), held.folder());
  if (ran) {
    // A private backup stays private when replaced.
    if (auto kept = keep_replaced_access(held, partial.filename().string()); !kept) {
      ran = std::unexpected(std::move(kept.error()));
    } else if (auto moved = held.replace_with(partial.filename().string()); !moved) {
      ran = std::unexpected(std::move(moved.error()));
    }
  }
  if (!ran) {
    // A file through the held folder, which the path may no longer name.
    if (options.format == BackupFormat::directory) {
      backup::remove_output_path(partial);
    } else {
      remove_partial_file(held, partial.string());
    }
    if (ran.error().kind == ErrorKind::cancelled) {
      AppError cancelled = AppError::cancelled("The backup was cancelled. The partial file was removed.");
      say_work_left(cancelled, ran.error(), job_id);
      return std::unexpected(std::move(cancelled));
    }
    if (std::optional<AppError> unconnected = connect_failed_error(ran.error(), info.engine, "The backup",
                                                                  resolved.connection.connect_timeout_secs,
                                                                  where_of(resolved.probe))) {
      ran = std::unexpected(std::move(*unconnected));
    } else if (std::optional<AppError> held = held_table_error(ran.error(), lock_wait_secs)) {
      ran = std::unexpected(std::move(*held));
      append_sentence(ran.error(), "The partial file was removed.");
    } else if (std::optional<AppError> catalogue = held_catalogue_error(state, resolved, ran.error(), lock_wait_secs)) {
      ran = std::unexpected(std::move(*catalogue));
      append_sentence(ran.error(), "The partial file was removed.");
    } else if (stopped_by_a_watch(ran.error())) {
      append_sentence(ran.error(), "The partial file was removed.");
    }
    return std::unexpected(std::move(ran.error()));
  }
  const std::uint64_t bytes = std::max(backup::backup_output_size(target.path), ran->bytes);
  return raw_reply(make_result(path, options.format, std::move(*ran), bytes, start));
}

Result<json::RawJson> restore_database(AppState& state, const std::string& session_id,
                                       const RestoreOptions& options, const std::string& path,
                                       const std::string& job_id,
                                       const std::optional<Confirmation>& confirmation) {
  if (!dialog_path(path)) return std::unexpected(AppError::invalid_input(kChooseFile));
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  const std::string target = options.database.empty() ? "main" : options.database;
  EngineSession& engine = lease.engine();
  const ServerInfo info = engine.server_info();
  CV_QUERY_ASSIGN(family, backup::backup_family(info.engine));
  // Only the PostgreSQL tools are told to run the restore in one transaction.
  const bool one_transaction = options.single_transaction && family == BackupFamily::postgres;
  // The job is there before anything waits on the server (a look at its
  // catalogue, a connection still to be opened), so that its cancel ends
  // every wait of the restore, not the tool's only.
  const JobScope scope(state, job_id, fmt::format("A restore into {}", target),
                       restore_stop_leaves(one_transaction, std::nullopt), "restore");
  if (scope.refused()) return std::unexpected(*scope.refused());
  const JobContext& job = scope.job();
  CV_QUERY_ASSIGN(inputs, load_guard_inputs(state, lease->connection_id()));
  const auto& [connection, settings] = inputs;
  CV_QUERY_ASSIGN(resolved, resolve_backup_connection(state, lease));
  mark_tool_sessions(resolved, "restore");

  const std::filesystem::path chosen(path);
  const std::string source = chosen.has_filename()
                                 ? url::utf8_with_replacement(chosen.filename().string())
                                 : url::utf8_with_replacement(path);
  // Nothing had reached the database when the restore stopped: the words
  // of a cancel before the tool ran.
  const auto cancelled_before_start = [&](bool database_made_first) {
    return AppError::cancelled(
        database_made_first
            ? fmt::format("The restore was cancelled before the database {} was created; nothing was restored.",
                          target)
            : fmt::format("The restore was cancelled before it began; nothing was restored into {}.", target));
  };
  if (family != BackupFamily::sqlite || !options.database.empty()) {
    if (auto r = backup::check_dump_object_name(options.database, "The database"); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  // The source is looked at before anything is asked, so that no question
  // is put about one that is refused. A folder, a device or a pipe holds no
  // backup (a PostgreSQL directory backup aside): said as what it is, not
  // as a format it is not.
  const std::string_view engine_name = engine_display_name(info.engine);
  const bool takes_scripts = backup::family_accepts(family, BackupFormat::plain);
  const bool as_script = takes_scripts && options.format == BackupFormat::plain;
  const std::string_view looked_for = as_script                          ? "a SQL script"
                                      : takes_scripts && !options.format ? "a SQL script or backup file"
                                                                         : "a backup file";
  CV_QUERY_ASSIGN(folder, backup::check_restore_source_kind(
                              chosen, family == BackupFamily::postgres && !as_script, looked_for,
                              engine_name));
  // A file kept beside an open database is named as that, whatever its
  // bytes look like now (an emptied write-ahead log, a shared-memory index).
  if (const auto companion = folder ? std::nullopt : companion_owner(guarded_files(state, &engine), chosen)) {
    return std::unexpected(AppError::invalid_input(fmt::format(
        "{} is {} of the open database {}, not a backup. Choose a backup of that database.",
        url::utf8_with_replacement(path), companion->kind,
        url::utf8_with_replacement(companion->owner))).with_code("protected_file"));
  }
  backup::DetectedFormat detected;
  if (folder) {
    // A folder is a directory backup whatever archive format was named.
    CV_QUERY_ASSIGN(found, backup::detect_backup_format(chosen));
    detected = found;
    CV_TRY(backup::check_directory_backup(chosen));
  } else if (options.format) {
    detected.format = *options.format;
    // A format this engine does not take: the refusal names what the file
    // holds, not the format chosen.
    if (!backup::family_accepts(family, detected.format)) {
      CV_QUERY_ASSIGN(found, backup::detect_backup_format(chosen));
      if (found.no_backup.empty() && backup::family_accepts(family, found.format)) {
        return std::unexpected(AppError::invalid_input(fmt::format(
                                   "This file is {}; it cannot be restored as {} into {}.",
                                   backup::detected_format_description(found),
                                   backup::backup_format_description(detected.format), engine_name))
                                   .with_action("Restore it with the format “Detect from the file”."));
      }
      detected = found;
    }
  } else {
    CV_QUERY_ASSIGN(found, backup::detect_backup_format(chosen));
    detected = found;
  }
  if (!detected.no_backup.empty()) {
    return std::unexpected(backup::no_backup_refusal(detected.no_backup, engine_name, family));
  }
  if (!backup::family_accepts(family, detected.format)) {
    AppError refused = AppError::invalid_input(fmt::format(
        "This file is {}; it cannot be restored into {}.", backup::detected_format_description(detected), engine_name));
    // A script is not refused as unreadable: it runs elsewhere. Its own
    // engine's dump is not called foreign to it.
    if (detected.format == BackupFormat::plain && !detected.gzip && family == BackupFamily::sqlite) {
      if (!detected.dumped_from || *detected.dumped_from == BackupFamily::sqlite) {
        const std::string what = backup::detected_format_description(detected);
        refused.message = fmt::format("This file is {}, not a database file; a restore into {} takes a database file.",
                                      detected.dump.empty() ? what : what + " (a SQL script)", engine_name);
      }
      refused.action = "To run this script, open it in a SQL editor tab on this connection and run it there.";
    } else {
      refused.action = restore_elsewhere(detected, path, engine_name, family);
    }
    return std::unexpected(std::move(refused));
  }
  if (!backup::restorable_as_is(detected)) {
    return std::unexpected(AppError::invalid_input(
                               fmt::format("This file is {}; decompress it before restoring it into {}.",
                                           backup::detected_format_description(detected), engine_name))
                               .with_action(fmt::format(
                                   "Decompress it first (gunzip -k {}), then restore the file it gives.",
                                   url::utf8_with_replacement(path))));
  }
  // What pg_restore is told to read: a file the archive its first bytes
  // show.
  BackupFormat load_format = detected.format;
  if (!folder) {
    CV_QUERY_ASSIGN(held, backup::check_restore_source(chosen, detected.format, family, engine_name));
    if (family == BackupFamily::postgres && detected.format != BackupFormat::plain) {
      load_format = held;
    }
  }
  FileBackup* file_backup = engine.file_backup();
  if (family == BackupFamily::sqlite && file_backup != nullptr) {
    if (const auto own = file_backup->database_file(options.database);
        own && same_file(*own, chosen)) {
      return std::unexpected(AppError::invalid_input(fmt::format(
          "{} is the file of the database being restored into. Choose a backup of it.",
          url::utf8_with_replacement(path))));
    }
  }
  if (!folder && detected.format == BackupFormat::plain) {
    CV_TRY(backup::check_script_complete(path, family));
    CV_TRY(backup::check_script_ends_whole(path, family));
  }
  if (!folder && family == BackupFamily::postgres && load_format == BackupFormat::tar) {
    CV_TRY(backup::check_tar_complete(path));
  }
  // A stopped server would hold the look for the connect time-out; the
  // cancel ends it at once.
  Result<std::optional<std::string>> to_create = [&] {
    const CancelRelay relay(engine, job.cancel);
    return database_to_create(engine, options.database);
  }();
  if (job.cancelled()) return std::unexpected(cancelled_before_start(false));
  if (!to_create) return std::unexpected(look_up_failed(std::move(to_create.error()), target, state, resolved));
  const std::optional<std::string>& create_database = *to_create;
  // CREATE DATABASE would commit (MariaDB) or break (PostgreSQL) a
  // transaction the user has open on this session.
  if (create_database && lease->get_tx_state() != TxState::auto_) {
    return std::unexpected(AppError::invalid_input(fmt::format(
        "Commit or roll back the open transaction before the restore creates the database {}.",
        target)));
  }
  WriteCheck check;
  check.writes = true;
  if (create_database) {
    check.reasons.push_back(fmt::format(
        "The database {} does not exist yet: it is created first, then {} is restored into it.",
        target, source));
  } else if (family == BackupFamily::sqlite) {
    // The engine copies the file over the whole database.
    CV_QUERY_ASSIGN(tables, sqlite_table_count(engine, target));
    check.reasons.push_back(fmt::format(
        "Restore {} into {}: everything {} holds now ({}) is replaced by what the file holds, "
        "and this cannot be undone.",
        source, target, target,
        tables == 0 ? std::string("no tables") : fmt::format("{} table{}", tables, tables == 1 ? "" : "s")));
  } else {
    check.reasons.push_back(fmt::format(
        "Restore {} into {}: objects with the same names are replaced or changed, and this "
        "cannot be undone.",
        source, target));
  }
  CV_QUERY_ASSIGN(guard, require_write_confirmation(connection, settings, check, confirmation));
  if (!guard.proceed()) {
    ConfirmRequest request = *guard.needs_confirmation;
    request.title = fmt::format("Restore into {}?", target);
    return json_reply([&](json::Writer& w) {
      w.begin_object();
      w.field("status", "needs_confirmation");
      write_confirm_request_field(w, request);
      w.end_object();
    });
  }

  const auto start = std::chrono::steady_clock::now();
  if (create_database) state.transfers().note_left(job_id, restore_stop_leaves(one_transaction, target));
  note_tool_sessions(state, job_id, lease->connection_id(), resolved);
  // Whatever the run did, the cached structures may be stale now.
  struct DropCache {
    LiveSession& live;
    ~DropCache() { live.schema_cache().clear(); }
  } drop_cache{*lease};

  // The database is made once the script was checked and the command
  // line built, so that a refused restore leaves nothing behind.
  bool created_it = false;
  auto create = [&]() -> Result<void> {
    if (!create_database) return {};
    RunningStatement running(*lease);
    // Bound as every statement of the session is: a lock held elsewhere
    // (on the template, say) would hold the restore for ever. The job's
    // cancel ends the wait too, a stopped server's included.
    Result<StatementResult> made = [&] {
      const CancelRelay relay(engine, job.cancel);
      return engine.execute(*create_database, {}, 1, effective_timeout_secs(settings));
    }();
    if (!made && job.cancelled()) {
      return std::unexpected(AppError::cancelled("The restore was cancelled."));
    }
    if (!made) return std::unexpected(create_step_failed(running.failure(std::move(made.error())), target, settings));
    created_it = true;
    return {};
  };
  // A script is read once: each read after this one is of the same file.
  std::optional<HeldScript> script;
  if (!folder && detected.format == BackupFormat::plain && family != BackupFamily::sqlite) {
    CV_QUERY_ASSIGN(held, HeldScript::open(path));
    script.emplace(std::move(held));
  }
  const std::string& read_path = script ? script->path() : path;
  // Set once the tool's command line is handed over: until then nothing of
  // the file reached the database.
  bool tool_started = false;
  // The events the restore made DISABLE, by name.
  std::vector<std::string> events_disabled;

  Result<RunResult> ran = [&]() -> Result<RunResult> {
    if (family == BackupFamily::sqlite) {
      CV_QUERY_ASSIGN(facility, cannot_restore_itself_error(file_backup));
      tool_started = true;
      CV_QUERY_ASSIGN(restored, facility->restore_from(options.database, path, job));
      return RunResult{restored.objects, restored.bytes, std::nullopt, {}};
    }
    backup::LoadOptions load;
    load.content = options.content;
    load.clean = options.clean;
    load.no_owner = options.no_owner;
    load.single_transaction = options.single_transaction;
    load.database = options.database;
    const BackupTool program = restore_program(family, detected.format);
    std::vector<backup::ScriptCommand> events_off;
    // The client tells nothing of what a script makes: its reading does.
    std::size_t objects_made = 0;
    Result<RunResult> run = run_client_tool(
        settings, program, info, resolved.connection, job, silence_watch(state, resolved),
        sessions_end(state, resolved, family),
        lock_watch(state, resolved, family, options.database, effective_timeout_secs(settings), "The restore"),
        [&](const backup::ToolFacts& facts, const cli::FoundTool& found) -> Result<backup::ToolCommand> {
          // A database the restore makes holds nothing yet.
          TargetLook look_at_target;
          if (family == BackupFamily::postgres && !create_database) {
            look_at_target = [&](const std::set<std::string>& names) {
              return target_objects(state, resolved, job, options.database, names);
            };
          }
          if (detected.format == BackupFormat::plain) {
            CV_TRY(refuse_script_commands(program, facts, read_path, path, source, target, info.version, job,
                                          events_off, objects_made, look_at_target, [&] {
                                            return server_backslash(state, resolved, job, family, options.database,
                                                                    create_database.has_value());
                                          }));
            if (const auto& hook = between_script_reads()) hook();
          }
          CV_QUERY_ASSIGN(command, backup::restore_command(family, resolved.connection, facts, load,
                                                           load_format, detected.gzip, read_path));
          if (script) CV_TRY(script->unchanged(source));
          for (const backup::ScriptCommand& off : events_off) command.edits.push_back(*off.event_off);
          if (program == BackupTool::pg_restore) {
            auto read = cli::run_tool(backup::archive_read_command(load_format, path), found, job,
                                      std::nullopt);
            if (!read) return std::unexpected(archive_cut_short(std::move(read.error()), source));
            CV_TRY(refuse_archive_statements(found, job, load_format, path, source, target, load.clean,
                                             look_at_target));
          }
          CV_TRY(create());
          tool_started = true;
          return command;
        });
    if (!run && script) run = std::unexpected(script->named_as_chosen(std::move(run.error())));
    if (run) {
      // Said first: the user has something to do about them.
      std::vector<std::string> told;
      for (const backup::ScriptCommand& off : events_off) {
        if (std::find(events_disabled.begin(), events_disabled.end(), off.event) != events_disabled.end()) continue;
        events_disabled.push_back(off.event);
        told.push_back(event_made_off(off, target));
      }
      run->warnings.insert(run->warnings.begin(), told.begin(), told.end());
      if (program == BackupTool::mysql) run->objects = std::max<std::uint64_t>(run->objects, objects_made);
    }
    return run;
  }();
  // Whether the database was made: a failure before that left nothing.
  const bool created = create_database && created_it;
  if (!ran) {
    if (ran.error().kind == ErrorKind::cancelled) {
      AppError cancelled =
          !tool_started && !created
              ? cancelled_before_start(create_database.has_value())
              : AppError::cancelled(
                    "The restore was cancelled. Objects restored before that stay unless it ran in one transaction.");
      if (created) cancelled = with_created_database_left(std::move(cancelled), target, one_transaction);
      say_work_left(cancelled, ran.error(), job_id);
      return std::unexpected(std::move(cancelled));
    }
    if (stopped_by_a_watch(ran.error())) {
      // The server rolls back what the tool had not committed once it
      // finds the tool's connection closed.
      append_sentence(ran.error(),
                      one_transaction
                          ? "It ran in one transaction, so nothing of the file was restored."
                          : "Objects restored before that stay.");
      if (created) {
        return std::unexpected(
            with_created_database_left(std::move(ran.error()), target, one_transaction));
      }
      return std::unexpected(std::move(ran.error()));
    }
    if (std::optional<AppError> unconnected = connect_failed_error(ran.error(), info.engine, "The restore",
                                                                  resolved.connection.connect_timeout_secs,
                                                                  where_of(resolved.probe))) {
      append_sentence(*unconnected, "Nothing was restored.");
      if (created) {
        return std::unexpected(with_created_database_left(std::move(*unconnected), target, one_transaction));
      }
      return std::unexpected(std::move(*unconnected));
    }
    // A script stopped at its first statement ran none of it.
    const bool none_ran = detected.format == BackupFormat::plain && !one_transaction &&
                          stopped_at_first_statement(read_path, ran.error(), family);
    if (family == BackupFamily::mysql) {
      if (auto refused = refused_local_file(ran.error(), source, target, created, none_ran)) {
        return std::unexpected(std::move(*refused));
      }
      if (auto refused = refused_mysql_command(ran.error(), source, target, created, none_ran)) {
        return std::unexpected(std::move(*refused));
      }
    }
    if (family == BackupFamily::postgres && detected.format == BackupFormat::plain) {
      if (auto refused = refused_psql_command(ran.error(), source, target,
                                              options.single_transaction, created, none_ran)) {
        return std::unexpected(std::move(*refused));
      }
    }
    if (created) {
      return std::unexpected(with_created_database_left(std::move(ran.error()), target, one_transaction || none_ran));
    }
    if (detected.format == BackupFormat::plain) {
      say_what_a_failed_line_left(ran.error(), family, target, one_transaction, none_ran);
    } else if (family == BackupFamily::postgres && tool_started) {
      append_sentence(ran.error(), one_transaction ? "It ran in one transaction, so nothing of the file was restored."
                                                   : stopped_archive_outcome(ran.error(), target));
      // pg_restore drops every object of the archive before it makes any
      // again: what the failed item and those after it held is gone.
      if (!one_transaction && options.clean) {
        append_sentence(ran.error(),
                        fmt::format("“Drop existing objects first” had dropped the archive's objects in {} before the "
                                    "failure, so the one that failed and those after it are missing or empty there.",
                                    target));
        if (!ran.error().action) {
          ran.error().action = fmt::format(
              "Mend what the error names, then restore again with “In one transaction”, which leaves {} as it was "
              "when an item fails.",
              target);
        }
      }
      if (!ran.error().action) {
        ran.error().action = fmt::format(
            "If {} already holds the archive's objects, restore into an empty database, or with “Drop existing "
            "objects first”; otherwise mend what the error names, then restore again.",
            target);
      }
    }
    return std::unexpected(std::move(ran.error()));
  }
  std::error_code error;
  const std::uint64_t bytes =
      std::filesystem::is_regular_file(std::filesystem::status(chosen, error)) && !error
          ? std::max(backup::backup_output_size(chosen), ran->bytes)
          : ran->bytes;
  const BackupResult result = make_result(path, detected.format, std::move(*ran), bytes, start);
  // The events made DISABLE go with the result, for the job's line.
  std::string value = json::to_json(result);
  if (!events_disabled.empty() && value.ends_with('}')) {
    value.pop_back();
    value += ",\"events_disabled\":" + json::to_json(events_disabled) + "}";
  }
  return json_reply([&](json::Writer& w) {
    w.begin_object();
    w.field("status", "done");
    w.field("value", json::RawJson{std::move(value)});
    w.end_object();
  });
}

Result<json::RawJson> backup_plan(AppState& state, const std::string& session_id) {
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  CV_QUERY_ASSIGN(settings, state.load_settings());
  const ServerInfo info = lease.engine().server_info();
  CV_QUERY_ASSIGN(family, backup::backup_family(info.engine));
  const auto server = backup::parse_server_version(info.version);
  std::vector<BackupToolInfo> tools;
  std::vector<std::string> warnings;
  for (BackupTool tool : backup::family_tools(family)) {
    auto found = cli::discover_tool(custom_tool_path(settings, tool), tool, info.engine, server);
    if (found.tool_version) {
      if (auto advice = backup::client_tool_advice(tool, *found.tool_version, server)) {
        warnings.push_back(std::move(*advice));
      }
    }
    tools.push_back(std::move(found.info));
  }
  std::vector<std::string_view> formats;
  for (BackupFormat format : backup::family_formats(family)) {
    formats.push_back(kBackupFormatNames[static_cast<std::size_t>(format)]);
  }
  return json_reply([&](json::Writer& w) {
    w.begin_object();
    w.field("family", backup::backup_family_name(family));
    w.field("formats", formats);
    w.field("tools", tools);
    w.field("warnings", warnings);
    w.end_object();
  });
}


void end_server_work_left(AppState& state, const std::string& connection_id, EngineKind engine_kind,
                          EngineSession& engine) {
  for (const TransferRegistry::ServerWorkLeft& work : state.transfers().server_work_left_on(connection_id)) {
    Result<BackupFamily> family = backup::backup_family(engine_kind);
    if (!family || !backup::ends_marked_sessions(engine_kind)) continue;
    Result<std::vector<std::string>> running = marked_session_ids(engine, *family, work.mark);
    if (!running) {
      // Asked again at the next connect; the record stays.
      backup_log().warn("the sessions left by {} were not looked up: {}", work.what, running.error().message);
      continue;
    }
    if (running->empty()) {
      // It ended by itself; what it did, the start's notice said it may hold.
      state.transfers().server_work_ended(work.mark);
      continue;
    }
    std::string text;
    if (Result<void> ended = backup::end_marked_sessions(engine, *family, work.mark, kEndSessionsLimit)) {
      text = fmt::format("{} was stopped when {} closed; its server session was ended.", work.what, kProductName);
      state.transfers().server_work_ended(work.mark);
    } else {
      Result<std::vector<std::string>> still = marked_session_ids(engine, *family, work.mark);
      const std::vector<std::string>& ids = still && !still->empty() ? *still : *running;
      text = fmt::format("{} was stopped when {} closed; its server session could not be ended: still running on "
                         "the server, {} {}.",
                         work.what, kProductName, *family == BackupFamily::postgres ? "pid" : "connection id",
                         fmt::join(ids, ", "));
    }
    backup_log().warn("{}", text);
    if (auto noted = add_start_notice(state, text); !noted) {
      backup_log().error("the page will not tell of it: {}", noted.error().message);
    }
  }
}

bool take_server_work_left(const std::string& job_id) {
  std::lock_guard lock(work_left().mutex);
  return work_left().job_ids.erase(job_id) > 0;
}

Result<json::RawJson> backup_tools(AppState& state) {
  CV_QUERY_ASSIGN(settings, state.load_settings());
  std::vector<BackupToolInfo> tools;
  for (BackupTool tool : backup::kBackupTools) {
    tools.push_back(
        cli::discover_tool(custom_tool_path(settings, tool), tool, EngineKind::postgres,
                           std::nullopt)
            .info);
  }
  return raw_reply(tools);
}

}  // namespace cv::app
