// The activity view of a session: what the server is doing now (sessions,
// their statements, locks, lock waits, replication), its settings, its
// largest tables, and ending a statement or a whole server session. The
// monitor commands reach engines only through this interface, and write
// the records below as their replies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/records.hpp"
#include "core/error.hpp"
#include "core/json/writer.hpp"
#include "core/records/object_ref.hpp"

namespace cv {

// Connections in use and the server's maximum.
struct ConnectionUsage {
  std::int64_t used = 0;
  std::int64_t max = 0;
  bool operator==(const ConnectionUsage&) const = default;
};

// The server's part in replication, as the engine names it.
struct ReplicationInfo {
  std::string role;
  // Seconds this server lags behind its source; written as null when absent
  // or not finite.
  std::optional<double> lag_secs;
  std::int64_t replicas = 0;
  std::optional<std::string> state;
  bool operator==(const ReplicationInfo&) const = default;
};

// One server process (session) and what it runs.
struct ProcessInfo {
  std::int64_t pid = 0;  // what kill_process takes
  // The id as the server names it, where the pid alone does not tell the
  // process apart (a task number on one node of several).
  std::optional<std::string> label{};
  std::optional<std::string> user{};
  std::optional<std::string> database{};
  std::optional<std::string> client{};
  std::optional<std::string> state{};
  // Since the current statement (or, when idle, the session) began.
  std::optional<std::int64_t> duration_ms{};
  std::optional<std::string> query{};
  std::optional<std::string> wait{};
  std::vector<std::int64_t> blocked_by{};  // the pids that block this one
  bool active = false;                     // running a statement now
  // One of this program's own sessions: marked by the engine where the
  // server names the client program, and by the monitor command for the
  // sessions the window holds.
  bool own = false;
  bool operator==(const ProcessInfo&) const = default;
};

// One picture of the server's activity. The counts are absent where the
// engine cannot tell; `unavailable` holds one note for each part the server
// did not let the session read, with the server's reason.
struct MonitorSnapshot {
  std::string version;
  std::optional<ConnectionUsage> connections;
  std::optional<std::int64_t> active_queries;
  std::optional<std::int64_t> long_running;
  std::optional<std::int64_t> blocked;
  std::optional<ReplicationInfo> replication;
  std::vector<ProcessInfo> processes;
  std::vector<LockInfo> locks;
  std::vector<std::string> unavailable;
  // Which of kill_process's two forms the server offers, so the screen
  // shows only the actions that can work.
  bool can_cancel = true;
  bool can_terminate = true;
  bool operator==(const MonitorSnapshot&) const = default;
};

// A statement that has run for at least the user's threshold counts as
// long-running; an unknown duration never does.
inline bool is_long_running(const std::optional<std::int64_t>& duration_ms, std::uint32_t long_running_secs) {
  return duration_ms && *duration_ms >= static_cast<std::int64_t>(long_running_secs) * 1000;
}

// One configuration setting of the server.
struct ServerSetting {
  std::string name;
  std::string value;
  std::optional<std::string> unit{};
  std::optional<std::string> category{};
  std::optional<std::string> description{};
  bool operator==(const ServerSetting&) const = default;
};

// One table of the largest-tables list.
struct TableSizeEntry {
  ObjectRef object;
  std::int64_t total_bytes = 0;
  std::int64_t table_bytes = 0;
  std::int64_t index_bytes = 0;
  std::optional<std::int64_t> rows{};  // the server's estimate
  bool operator==(const TableSizeEntry&) const = default;
};

// Valid as long as the session reference it came from; shares the
// session's thread rules (several calls may run at once). Every operation
// blocks until the server answered.
class ActivityMonitor {
 public:
  virtual ~ActivityMonitor() = default;

  // The activity now; processes running for more than
  // `long_running_secs` count as long-running. Parts the server refuses
  // become notes in `unavailable` instead of failing the call.
  virtual Result<MonitorSnapshot> snapshot(std::uint32_t long_running_secs) = 0;
  // The settings whose names contain `search` (all without one), in the
  // engine's order.
  virtual Result<std::vector<ServerSetting>> server_settings(
      const std::optional<std::string>& search) = 0;
  // At most `limit` tables of `database` ("" for the session's own), the
  // largest first.
  virtual Result<std::vector<TableSizeEntry>> largest_tables(std::string_view database,
                                                             std::uint32_t limit) = 0;
  // Cancels the running statement of process `pid`, or ends the process
  // when `terminate`. True when the server accepted it, false when the
  // process no longer exists.
  virtual Result<bool> kill_process(std::int64_t pid, bool terminate) = 0;
  // The label of process `pid` as the last snapshot showed it, for the
  // question before killing it. Default: none.
  virtual std::optional<std::string> process_label(std::int64_t) { return std::nullopt; }
};

// JSON forms of the monitor replies: keys in field order, absent values as
// null, never left out.

inline void write_json(json::Writer& w, const ConnectionUsage& v) {
  w.begin_object().field("used", v.used).field("max", v.max).end_object();
}

inline void write_json(json::Writer& w, const ReplicationInfo& v) {
  w.begin_object().field("role", v.role);
  // The writer turns a non-finite double into null.
  w.field("lag_secs", v.lag_secs);
  w.field("replicas", v.replicas).field("state", v.state).end_object();
}

// A process id the page's numbers cannot hold exactly (Cassandra's 63-bit
// hashes) goes as its digits.
inline void write_process_id(json::Writer& w, std::int64_t pid) {
  constexpr std::int64_t kLargestExact = 9007199254740991;
  if (pid > kLargestExact || pid < -kLargestExact) {
    w.value(std::to_string(pid));
  } else {
    w.value(pid);
  }
}

inline void write_json(json::Writer& w, const ProcessInfo& v) {
  w.begin_object();
  w.key("pid");
  write_process_id(w, v.pid);
  w.field("label", v.label);
  w.field("user", v.user);
  w.field("database", v.database);
  w.field("client", v.client);
  w.field("state", v.state);
  w.field("duration_ms", v.duration_ms);
  w.field("query", v.query);
  w.field("wait", v.wait);
  w.key("blocked_by").begin_array();
  for (std::int64_t pid : v.blocked_by) write_process_id(w, pid);
  w.end_array();
  w.field("active", v.active);
  w.field("own", v.own);
  w.end_object();
}

inline void write_json(json::Writer& w, const MonitorSnapshot& v) {
  w.begin_object();
  w.field("version", v.version);
  w.field("connections", v.connections);
  w.field("active_queries", v.active_queries);
  w.field("long_running", v.long_running);
  w.field("blocked", v.blocked);
  w.field("replication", v.replication);
  w.field("processes", v.processes);
  w.field("locks", v.locks);
  w.field("unavailable", v.unavailable);
  w.field("can_cancel", v.can_cancel);
  w.field("can_terminate", v.can_terminate);
  w.end_object();
}

inline void write_json(json::Writer& w, const ServerSetting& v) {
  w.begin_object();
  w.field("name", v.name);
  w.field("value", v.value);
  w.field("unit", v.unit);
  w.field("category", v.category);
  w.field("description", v.description);
  w.end_object();
}

inline void write_json(json::Writer& w, const TableSizeEntry& v) {
  w.begin_object();
  write_object_ref_field(w, "object", v.object);
  w.field("total_bytes", v.total_bytes);
  w.field("table_bytes", v.table_bytes);
  w.field("index_bytes", v.index_bytes);
  w.field("rows", v.rows);
  w.end_object();
}

}  // namespace cv
