// Server activity: the monitor snapshot, server settings, the largest
// tables, and ending another session's statement or process. Every kill is
// confirmed, whatever the settings say.
#include "app/commands/monitor.hpp"

#include <algorithm>
#include <span>

#include "app/commands/query_support.hpp"
#include "app/state/app_state.hpp"
#include "app/state/blocking_pool.hpp"
#include "app/state/engine_registry.hpp"
#include "core/dialect/white_space.hpp"
#include "core/engine/activity_monitor.hpp"
#include "core/engine/engine.hpp"
#include "core/redact.hpp"

namespace cv::app {
namespace {

constexpr std::uint32_t kMaxLongRunningSecs = 86400;
constexpr std::size_t kMaxSearchCharacters = 100;

AppError no_monitoring_error() {
  return AppError::unsupported(redact_secrets("Monitoring is not available for this engine."));
}

Result<ActivityMonitor*> monitor_of(const SessionLease& lease) {
  ActivityMonitor* monitor = lease.engine().monitor();
  if (monitor == nullptr) return std::unexpected(no_monitoring_error());
  return monitor;
}

// Trimmed, then cut to its first characters (not bytes); none when blank.
std::optional<std::string> normalized_search(const std::optional<std::string>& search) {
  if (!search) return std::nullopt;
  const std::string_view trimmed = trim_unicode_white_space(*search);
  if (trimmed.empty()) return std::nullopt;
  std::size_t end = 0;
  for (std::size_t characters = 0; end < trimmed.size() && characters < kMaxSearchCharacters;
       ++characters) {
    ++end;
    while (end < trimmed.size() && (static_cast<unsigned char>(trimmed[end]) & 0xC0) == 0x80) {
      ++end;
    }
  }
  return std::string(trimmed.substr(0, end));
}

// A server's process list shows each session's statement as typed, a
// password in it too: masked as the history keeps a statement, with the
// saved passwords of every session the program holds, since one of them
// may be typed as a literal in any of its sessions.
void mask_statement_texts(MonitorSnapshot& snapshot, std::span<const std::string> saved) {
  for (ProcessInfo& process : snapshot.processes) {
    for (std::optional<std::string>* text : {&process.query, &process.state, &process.wait}) {
      if (!*text || (*text)->empty()) continue;
      const std::vector<std::string> values = statement_values(**text, saved);
      **text = redact_statement_run(mask_saved_secrets_in_statement(**text, values, saved),
                                    std::nullopt, std::nullopt)
                   .statement;
    }
  }
}

template <class T>
Result<json::RawJson> list_reply(const std::vector<T>& items) {
  return json_reply([&](json::Writer& w) {
    w.begin_array();
    for (const T& item : items) write_json(w, item);
    w.end_array();
  });
}

}  // namespace

Result<json::RawJson> monitor_snapshot(AppState& state, const std::string& session_id,
                                       std::uint32_t long_running_secs) {
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  CV_QUERY_ASSIGN(monitor, monitor_of(lease));
  const std::uint32_t bounded =
      std::clamp<std::uint32_t>(long_running_secs, 1, kMaxLongRunningSecs);
  // The snapshot's reads wait on the server as a statement does: a cancel
  // of the session reaches them and says so.
  CV_QUERY_ASSIGN(snapshot, [&]() -> Result<MonitorSnapshot> {
    const RunningStatement running(*lease);
    Result<MonitorSnapshot> read = monitor->snapshot(bounded);
    if (!read) return std::unexpected(running.failure(std::move(read.error())));
    return read;
  }());
  // The program's own sessions on this connection are marked, so that a
  // Terminate is not offered for the session the screen itself stands on.
  const std::vector<std::int64_t> own = state.server_process_ids_of(lease->connection_id());
  for (ProcessInfo& process : snapshot.processes) {
    process.own = process.own || std::find(own.begin(), own.end(), process.pid) != own.end();
  }
  mask_statement_texts(snapshot, state.saved_secrets_of_sessions());
  return json_reply([&](json::Writer& w) { write_json(w, snapshot); });
}

Result<json::RawJson> server_settings(AppState& state, const std::string& session_id,
                                      const std::optional<std::string>& search) {
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  const std::optional<std::string> normalized = normalized_search(search);
  CV_QUERY_ASSIGN(monitor, monitor_of(lease));
  CV_QUERY_ASSIGN(settings, monitor->server_settings(normalized));
  return list_reply(settings);
}

Result<json::RawJson> largest_tables(AppState& state, const std::string& session_id,
                                     const std::string& database, std::uint32_t limit) {
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  CV_QUERY_ASSIGN(monitor, monitor_of(lease));
  CV_QUERY_ASSIGN(tables, monitor->largest_tables(database, limit));
  return list_reply(tables);
}

Result<json::RawJson> kill_process(AppState& state, const std::string& session_id, std::int64_t pid,
                                   const std::optional<std::string>& user, bool terminate,
                                   const std::optional<Confirmation>& confirmation) {
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  CV_QUERY_ASSIGN(connection, state.load_connection(lease->connection_id()));
  std::optional<std::string> label;
  if (ActivityMonitor* shown = lease.engine().monitor()) label = shown->process_label(pid);
  auto factory = find_engine_factory(state.engines(), connection.config.engine);
  const bool transactions = !factory || (*factory)->capabilities().transactions;
  CV_QUERY_ASSIGN(guard, check_confirmation(kill_confirmation_request(connection, pid, user, terminate,
                                                                      label, transactions),
                                            confirmation));
  if (!guard.proceed()) {
    return needs_confirmation_reply(*guard.needs_confirmation);
  }
  CV_QUERY_ASSIGN(monitor, monitor_of(lease));
  CV_QUERY_ASSIGN(killed, monitor->kill_process(pid, terminate));
  return json_reply([&](json::Writer& w) {
    w.begin_object();
    w.field("status", "done");
    w.field("value", killed);
    w.end_object();
  });
}

}  // namespace cv::app
