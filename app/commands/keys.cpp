// The key browser of a session: scan, count, open and write keys, and the
// command console.
//
// Replies: keys_scan a scan page, keys_value a value page, keys_count a bare
// number; keys_write and keys_console {"status":"needs_confirmation",...} or
// {"status":"done","value":...} (null, or the console's output).
#include "app/commands/keys.hpp"

#include <chrono>

#include <fmt/format.h>

#include "app/commands/query_support.hpp"
#include "app/state/app_state.hpp"
#include "app/state/command_checks.hpp"
#include "app/state/live_session.hpp"
#include "app/state/transfers.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/redact.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/key_browser.hpp"
#include "core/sql/split_statements.hpp"
#include "core/sql/statement_utils.hpp"
#include "core/sql/tx_effect.hpp"

namespace cv::app {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Turns each key command into calls on the session's key browser and writes the result as reply
// JSON. Each function leases the session and ends with the error of the first step that fails. The
// reads run through while_running, so that a cancel can reach them; the two commands that can
// change keys pass the write confirmation before they send their command. The console alone also
// tracks the transaction state and records history.
constexpr std::size_t kMaxConsoleLineBytes = 1u << 20;

// {"status":"done","value":...}; no value writes null.
json::RawJson done_reply(const ConsoleOutput* value) {
  json::RawJson reply;
  json::Writer w(reply.text);
  w.begin_object().field("status", "done").key("value");
  // keys_write has no output to hand back and passes null; the console passes what it ran,
  // including an error reply of the server.
  if (value != nullptr) {
    write_json(w, *value);
  } else {
    w.null();
  }
  w.end_object();
  return reply;
}

// A key read known as running, so that cancel_query reaches it as it does
// a statement.
template <class Read>
auto while_running(const LiveSession& live, Read&& read) -> decltype(read()) {
  // Has to exist before read() starts and until failure() has taken the error: the read counts as
  // running for just this object's lifetime, and the error that leaves here is the one failure()
  // returns.
  RunningStatement running(live);
  auto result = read();
  if (!result) return std::unexpected(running.failure(std::move(result.error())));
  return result;
}

}  // namespace

// The lease stays in scope to the end because `keys` is obtained from its engine. A session
// without a key browser is refused before the settings are loaded.
Result<json::RawJson> keys_scan(AppState& state, const std::string& session_id, const ScanRequest& request) {
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  CV_QUERY_ASSIGN(keys, require_key_browser(lease.engine()));
  CV_QUERY_ASSIGN(settings, state.load_settings());
  const std::uint32_t timeout = effective_timeout_secs(settings);
  CV_QUERY_ASSIGN(page, while_running(*lease, [&] { return keys->scan(request, timeout); }));
  return raw_reply(page);
}

Result<json::RawJson> keys_count(AppState& state, const std::string& session_id, std::uint32_t database) {
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  CV_QUERY_ASSIGN(keys, require_key_browser(lease.engine()));
  CV_QUERY_ASSIGN(settings, state.load_settings());
  const std::uint32_t timeout = effective_timeout_secs(settings);
  // The time-out comes from the settings loaded for this call, so a changed limit applies from the
  // next read on.
  CV_QUERY_ASSIGN(count, while_running(*lease, [&] { return keys->count_keys(database, timeout); }));
  return raw_reply(count);
}

Result<json::RawJson> keys_value(AppState& state, const std::string& session_id, const ValueRequest& request) {
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  CV_QUERY_ASSIGN(keys, require_key_browser(lease.engine()));
  CV_QUERY_ASSIGN(settings, state.load_settings());
  const std::uint32_t timeout = effective_timeout_secs(settings);
  CV_QUERY_ASSIGN(page, while_running(*lease, [&] { return keys->read_value(request, timeout); }));
  return raw_reply(page);
}

Result<json::RawJson> keys_write(AppState& state, const std::string& session_id, const KeyWrite& write,
                                 const std::optional<Confirmation>& confirmation) {
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  CV_QUERY_ASSIGN(inputs, load_guard_inputs(state, lease->connection_id()));
  const auto& [connection, settings] = inputs;
  WriteCheck check;
  // Each edit counts as a write, whatever its kind. That is enough for a read-only connection to
  // refuse it and for a production one to ask.
  check.writes = true;
  // A delete is the one edit that adds a reason of its own, such as "Deletes the key k from
  // database 15."; the others reach the guard with no reasons.
  if (std::holds_alternative<KeyEdit::Delete>(write.edit.edit)) {
    check.reasons.push_back(
        fmt::format("Deletes the key {} from database {}.", write.key.key.text, write.key.database));
  }
  CV_QUERY_ASSIGN(guard, require_write_confirmation(connection, settings, check, confirmation));
  // The question is a successful reply, not an error. Nothing has been sent yet, and the caller
  // repeats the same write with the answer in `confirmation`.
  if (!guard.proceed()) return needs_confirmation_reply(*guard.needs_confirmation);
  CV_QUERY_ASSIGN(keys, require_key_browser(lease.engine()));
  auto written = keys->write_key(write);
  if (!written) return std::unexpected(std::move(written.error()));
  return done_reply(nullptr);
}

Result<json::RawJson> keys_console(AppState& state, const std::string& session_id, const std::string& line,
                                   const std::optional<Confirmation>& confirmation) {
  // Counts bytes and comes before the session lookup: 1048576 bytes pass, 1048577 are refused even
  // when the session id is unknown.
  if (line.size() > kMaxConsoleLineBytes) {
    return std::unexpected(AppError::invalid_input("Console lines are limited to 1 MB."));
  }
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  EngineSession& engine = lease.engine();
  const SqlDialect& dialect = engine.dialect();
  CV_QUERY_ASSIGN(inputs, load_guard_inputs(state, lease->connection_id()));
  const auto& [connection, settings] = inputs;
  // The guard's looks at the keys share the command's time-out; one the
  // server did not answer ends the command unsent.
  ServerLooks looks(effective_timeout_secs(settings));
  // `looks` is passed by address so that a look left unanswered while the line is examined shows
  // up in the check that follows.
  const std::vector<StatementInfo> statements = session_statements(engine, line, &looks);
  if (looks.unanswered()) return std::unexpected(*looks.unanswered());
  if (statements.empty()) return std::unexpected(AppError::invalid_input("Type a command."));
  if (statements.size() > 1) return std::unexpected(AppError::invalid_input("Run one command at a time."));
  CV_QUERY_ASSIGN(guard,
                  require_write_confirmation(connection, settings,
                                             statement_danger_reasons(statements, line, dialect.flavor()), confirmation));
  if (!guard.proceed()) return needs_confirmation_reply(*guard.needs_confirmation);

  const std::string_view text = statement_text(line, statements.front());
  // Started after the guard, so the duration in the history leaves out the time its looks took.
  const auto start = SteadyClock::now();
  CV_QUERY_ASSIGN(keys, require_key_browser(engine));
  Result<ConsoleOutput> output;
  {
    RunningStatement running(*lease);
    output = keys->run_console(text, effective_timeout_secs(settings));
    // Masked here, before the error is copied into the history and moved into the reply, so both
    // carry the masked text.
    if (!output) output = std::unexpected(mask_statement_values(running.failure(std::move(output.error())), text, lease->saved_secrets()));
  }
  // A command the server refused is still a successful result with `error` set. Its text may echo
  // the line and is masked as well; ordinary output stays as it came.
  if (output && output->error) output->text = mask_statement_values(output->text, text, lease->saved_secrets());
  // Counts as a success only if the call worked and the server's reply was no error, so a refused
  // EXEC leaves the session's transaction open.
  track_transaction(*lease, dialect, text, output && !output->error);
  {
    HistoryRecorder history(state, connection, settings, engine.server_info().database, dialect.flavor(),
                            lease->saved_secrets());
    // Starts as a success without a row count; either kind of failure replaces it. An error reply
    // is thus recorded as an error although the caller receives it as "done".
    Result<std::optional<std::int64_t>> outcome = std::optional<std::int64_t>();
    if (!output) {
      outcome = std::unexpected(output.error());
    } else if (output->error) {
      outcome = std::unexpected(AppError::invalid_input(output->text));
    }
    history.record(text, elapsed_ms(start), outcome);
  }
  // Moves the error out, which is why the history has to be recorded first.
  if (!output) return std::unexpected(std::move(output.error()));
  return done_reply(&*output);
}

}  // namespace cv::app
