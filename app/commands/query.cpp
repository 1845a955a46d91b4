// Running the editor's text, paging, cancel, transactions, plans, query
// advice and the session's own options.
//
// Replies:
// - run_sql: {"status":"needs_confirmation","request":{...}} or
//   {"status":"done","value":{"outcomes":[{"index","from","to","result","error"}...],
//   "has_more","tx_state"}}; "result" is {"columns","rows","has_more","command",
//   "affected","duration_ms","notices"} (null for the failed statement), "error"
//   the error reply object (null for a statement that ran). A failed statement
//   ends the run: later statements get no outcome. The error's position counts
//   within the statement; "from" and "to" place it in the script.
// - fetch_more: {"rows","has_more","duration_ms"}.
// - cancel_query: true when a statement was running or a run of the
//   session was accepted and not yet ended, else false.
// - transaction: the state name after the action.
// - explain: {"plan","raw","analyzed","planning_ms","execution_ms"}.
// - query_analysis: [{"level","message","object","keys"}...].
// - session_options, set_session_option: [{"name","label","value","choices"}...].
#include "app/commands/query.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "app/commands/guard_server_code.hpp"
#include "app/commands/positional_columns.hpp"
#include "app/commands/query_support.hpp"
#include "app/commands/write_targets.hpp"
#include "app/state/app_state.hpp"
#include "app/state/engine_registry.hpp"
#include "app/state/transfers.hpp"
#include "core/cell.hpp"
#include "core/dialect/sql_dialect.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/read_timeout.hpp"
#include "core/records/guarded.hpp"
#include "core/records/pages.hpp"
#include "core/redact.hpp"
#include "core/sql/classify.hpp"
#include "core/sql/cql_read_path.hpp"
#include "core/sql/statement_utils.hpp"
#include "core/sql/tx_effect.hpp"
#include "core/statement_names.hpp"
#include "core/text.hpp"

namespace cv::app {
namespace {

using SteadyClock = std::chrono::steady_clock;

AppError too_large_for_editor() {
  return AppError::invalid_input("Scripts larger than 8 MB cannot be run from the editor.");
}

// One statement's place in the script and how it ended.
struct Outcome {
  std::uint32_t index = 0;
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  std::optional<StatementResult> result;
  std::uint64_t duration_ms = 0;
  std::optional<AppError> error;
};

void write_outcome(json::Writer& w, const Outcome& outcome) {
  w.begin_object();
  w.field("index", outcome.index);
  w.field("from", outcome.from);
  w.field("to", outcome.to);
  w.key("result");
  if (outcome.result) {
    const StatementResult& r = *outcome.result;
    static const ResultPage kNoPage;
    const ResultPage& page = r.page ? *r.page : kNoPage;
    w.begin_object();
    write_columns_field(w, page.columns);
    write_rows_field(w, page.rows);
    w.field("has_more", r.has_more);
    w.field("command", r.command_tag);
    w.field("affected", r.affected_rows);
    w.field("duration_ms", outcome.duration_ms);
    w.field("notices", r.notices);
    w.end_object();
  } else {
    w.null();
  }
  w.key("error");
  if (outcome.error) {
    w.raw(serialize_error_reply(*outcome.error));
  } else {
    w.null();
  }
  w.end_object();
}

// The row count a history entry keeps for a statement that ran.
// The rows a statement returned, when it returned some: a server may also
// report the changes of an earlier write for a read.
std::optional<std::int64_t> history_rows(const StatementResult& result) {
  if (result.page) return static_cast<std::int64_t>(result.page->rows.size());
  if (result.affected_rows) return static_cast<std::int64_t>(*result.affected_rows);
  return std::nullopt;
}

// A result's column names are the server's echo of what was selected
// (PASSWORD('pw'), 0x<hex of a password>): where the statement's history
// entry had anything taken out, each name is masked the same way, but for
// a saved password the statement gives as a bare name (an alias, a
// column), which is no echo.
void mask_column_names(StatementResult& result, std::string_view statement,
                       std::span<const std::string> secrets, std::span<const std::string> saved,
                       Flavor flavor) {
  if (!result.page || result.page->columns.empty()) return;
  const std::string kept =
      redact_statement_run(mask_saved_secrets_in_statement(statement, secrets, saved), std::nullopt,
                           std::nullopt, flavor)
          .statement;
  if (kept == statement) return;
  for (ColumnMeta& column : result.page->columns) {
    const bool saved_name = std::ranges::any_of(saved, [&](const std::string& secret) {
      return sql_text::iequals(column.name, sql_text::ascii_upper(secret));
    });
    if (saved_name && bare_name_of(statement, column.name)) continue;
    column.name = redact_statement_run(mask_statement_values(column.name, statement, secrets),
                                       std::nullopt, std::nullopt, flavor)
                      .statement;
  }
}

// DDL typed in the editor would otherwise leave stale structures cached.
bool changes_structure(const StatementInfo& info) {
  switch (info.kind) {
    case StatementKind::create:
    case StatementKind::alter:
    case StatementKind::drop:
      return true;
    case StatementKind::other:
      return info.writes;
    default:
      return false;
  }
}

// A statement that found the session's own connection gone: a transaction
// open on it went with it, so the state is auto again (nothing is left to
// commit or roll back, and the idle closer may close the session), and the
// message says what was lost. `before` is the state the statement ran in;
// `commits`: the statement was a COMMIT, which may have reached the server
// and committed there.
// A statement that may have reached the server is never sent again on
// its own, so its loss says that it may have run.
constexpr std::string_view kLostWhileRunning =
    "The connection was lost while the statement ran; it may have completed on the server.";

// `said`, words that end with the connection's close, saying the open
// transaction went with it (the interface reads those words so), then `more`.
std::string with_transaction(std::string said, std::string_view more) {
  if (said.ends_with('.')) said.pop_back();
  return fmt::format("{}, and the open transaction with it.{}", said, more);
}

// `writes`: the statement may change data, so a MySQL or MariaDB one whose
// reply was lost once sent outside a transaction says its changes may have
// been saved (the server commits each such statement as it ends).
AppError note_connection_lost(LiveSession& live, AppError error, TxState before, bool commits = false,
                              bool writes = false) {
  if (!is_connection_lost(error)) return error;
  live.set_tx_state(TxState::auto_);
  // A cancel that got no end back leaves the statement, for all the program
  // knows, running on the server; the engine's own words say how far the
  // request got, where it can tell.
  // So does one the engine marked so, whose code may since say that the
  // statement was never sent (a step before it took the cancel: a look at
  // the session's place); a time-out keeps its own words.
  const bool cancel_unanswered = error.code == kConnectionLostCancelUnansweredCode ||
                                 (error.stop_unreached && error.kind != ErrorKind::timeout);
  const std::string unanswered =
      error.message == "The connection to the server was lost."
          ? "The statement did not end when it was cancelled, so the connection to the server was closed."
          : error.message;
  if (before == TxState::auto_) {
    if (cancel_unanswered) {
      // A Redis command's own words say what the server may still do with it.
      if (live.engine().dialect().flavor() != Flavor::redis) {
        error.message =
            unanswered +
            (is_lost_before_sending(error)
                 ? " The statement had not been sent, so it did not run."
                 : " The statement may still be running on the server, or may have completed.");
      }
      return error;
    }
    // A time-out keeps its own words, which name the limit; so does a Redis
    // command, whose words tell a read, which changed nothing, from a write.
    if (!is_lost_before_sending(error) && error.kind == ErrorKind::network &&
        live.engine().dialect().flavor() != Flavor::redis) {
      error.message = std::string(kLostWhileRunning);
    }
    if (writes && error.kind == ErrorKind::timeout && !is_lost_before_sending(error) &&
        live.engine().dialect().flavor() == Flavor::mysql) {
      error.message += " The statement changes data, and its changes may have been saved on the server.";
      error.action = "Reconnect and check the data before running the statement again.";
    }
    return error;
  }
  // A wait given up at the statement time-out keeps its words, which name
  // the limit; unless the engine settled what became of the transaction
  // (it ended the session on the server and saw how it stood), nobody knows.
  if (error.kind == ErrorKind::timeout) {
    constexpr std::string_view kClosed = "was closed.";
    const std::size_t closed = error.message.find(kClosed);
    if (closed != std::string::npos) {
      const std::size_t end = closed + kClosed.size();
      constexpr std::string_view kCommitUnknown =
          " The transaction may have committed on the server, or may still be open there until the server notices "
          "the connection is gone.";
      const std::string_view engine_more =
          end < error.message.size() ? std::string_view(error.message).substr(end) : std::string_view();
      // The engine's "may still be running", said of a COMMIT, is a
      // transaction that may have committed; words that settled it stay.
      const std::string_view more =
          commits && (engine_more.empty() || engine_more.find("may still be running") != std::string_view::npos)
              ? kCommitUnknown
          : !engine_more.empty() ? engine_more
                                 : " The server may still hold the transaction open, with its locks, until it "
                                   "notices the connection is gone.";
      error.message = with_transaction(error.message.substr(0, end), more);
      return error;
    }
  }
  // A cancel the program ended by closing the connection (its reply still
  // arriving): PostgreSQL rolls back a transaction whose connection closes.
  // One whose end never came back leaves its session in the transaction
  // (the statement still running, or failed with its locks held) until the
  // server notices the connection gone, which a stalled link may hide, or
  // until the session is ended there from another connection.
  // The engine saw how the transaction stood when it ended the session.
  if (error.kind == ErrorKind::cancelled && (error.message == kCommittedBeforeCancelWords ||
                                             error.message == kCommitUnknownAtCancelWords)) {
    return error;
  }
  const Flavor flavor = live.engine().dialect().flavor();
  const bool postgres = flavor == Flavor::postgres;
  // The engine's words for a cancel after which it ended the session on
  // the server from another connection (or is ending it: its process may
  // be stopped), the session's own link having gone quiet.
  const bool being_ended = postgres && error.message == kBeingEndedAtCancelWords;
  const bool ended_by_cancel =
      error.kind == ErrorKind::cancelled &&
      (flavor == Flavor::mysql || (postgres && (error.message == kEndedAtCancelWords || being_ended)));
  const bool closed_by_cancel = error.kind == ErrorKind::cancelled && postgres && !ended_by_cancel;
  AppError worded =
      closed_by_cancel && commits
          ? AppError::cancelled(
                "The statement was cancelled. Its reply was still arriving, so the connection to "
                "the "
                "server was closed to stop it: the COMMIT may have completed before that, or the "
                "server rolled the transaction back.")
      : closed_by_cancel ? AppError::cancelled(
                               "The statement was cancelled. Its reply was still arriving, so the "
                               "connection to the "
                               "server was closed to stop it; the server rolled back the open "
                               "transaction's changes.")
      : ended_by_cancel && being_ended
          ? AppError::cancelled(fmt::format(
                "{}, which rolls back the open transaction's changes.",
                kBeingEndedAtCancelWords.substr(0, kBeingEndedAtCancelWords.size() - 1)))
      : ended_by_cancel && postgres
          ? AppError::cancelled(
                "The statement was cancelled. Its connection to the server had stopped answering, "
                "so "
                "the session was ended on the server, which rolled back the open transaction's "
                "changes.")
      : ended_by_cancel
          ? AppError::cancelled(
                "The statement was cancelled. Its connection to the server had stopped answering, "
                "so "
                "the session was ended on the server, which rolled back the open transaction's "
                "changes; a table that cannot roll back, such as a MyISAM table, keeps its own.")
      : cancel_unanswered && (postgres || flavor == Flavor::mysql) && is_lost_before_sending(error)
          ? AppError::network(with_transaction(unanswered,
                                               " The statement had not been sent, so it did not "
                                               "run; the transaction may still be open "
                                               "on the server, holding its locks, until the server "
                                               "notices the connection is gone."))
      : cancel_unanswered && (postgres || flavor == Flavor::mysql)
          ? AppError::network(
                with_transaction(unanswered,
                                 " The statement may still be running on the server, and "
                                 "the transaction may still be open there, holding its "
                                 "locks, until the server notices the connection is gone."))
      : commits && !is_lost_before_sending(error)
          ? AppError::network(
                "The connection to the server was lost during the COMMIT, and the open transaction "
                "with it: it may have committed on the server, or not.")
          : AppError::network(
                "The connection to the server was lost, and the open transaction with it.");
  worded.code = std::move(error.code);
  worded.detail = std::move(error.detail);
  worded.action = std::move(error.action);
  return worded;
}

// Whether `statement` commits the open transaction.
bool commits_transaction(std::string_view statement, Flavor flavor) {
  const std::string word = leading_keyword(statement, flavor);
  return word == "COMMIT" || (flavor == Flavor::postgres && word == "END");
}

// The steps a run takes before its statements (the tab's database, the
// transaction of manual commit): when they lose the connection none of the
// statements was sent, so running them on a new connection is safe.
AppError before_statements(AppError error) {
  return is_connection_lost(error) ? lost_before_sending(std::move(error)) : std::move(error);
}

bool engine_has_transactions(const AppState& state, EngineKind kind) {
  auto factory = find_engine_factory(state.engines(), kind);
  return factory && (*factory)->capabilities().transactions;
}

// Whether a MariaDB session is in `database` already, as the server tells
// another connection: a USE would end what its last statement left for the
// next to ask (ROW_COUNT()). Where that cannot be told (the session's own
// connection broken off, no answer within a second), it is not.
bool already_in(EngineSession& engine, const std::string& database) {
  if (engine.dialect().flavor() != Flavor::mysql) return false;
  // The session connection's id comes first.
  const std::vector<std::int64_t> ids = engine.server_process_ids();
  if (ids.empty()) return false;
  const ReadTimeoutScope within(1);
  Result<ResultPage> page =
      engine.query_page("", fmt::format("SELECT DB FROM information_schema.PROCESSLIST WHERE ID = {}", ids.front()),
                        {}, CellLimits{});
  if (!page || page->rows.size() != 1 || page->rows.front().empty() || page->rows.front().front().is_null()) {
    return false;
  }
  return cell_display_text(page->rows.front().front()) == database;
}

// The tab's database and schema, made the session's before its statements
// run; a statement never runs on another database than the one the tab names.
Result<void> enter_place(SessionLease& lease, const std::optional<std::string>& database,
                         const std::optional<std::string>& schema) {
  const bool to_database = database && !database->empty();
  const bool to_schema = schema && !schema->empty();
  if (!to_database && !to_schema) return {};
  RunningStatement running(*lease);
  const TxState before = lease->get_tx_state();
  Result<void> entered =
      to_database && !already_in(lease.engine(), *database) ? lease.engine().use_database(*database) : Result<void>{};
  if (entered && to_schema) entered = lease.engine().use_schema(*schema);
  if (!entered) {
    return std::unexpected(note_connection_lost(
        *lease, before_statements(running.failure(std::move(entered.error()))), before));
  }
  return {};
}

// The code on the server the statements reach, read before they are judged;
// a read that loses the connection fails the run as lost before any of its
// statements was sent.
Result<void> read_server_code(SessionLease& lease, WriteCheck& check, std::string_view sql,
                              std::span<const StatementInfo> statements, const std::optional<std::string>& database,
                              const std::optional<std::string>& schema, const Settings& settings) {
  RunningStatement running(*lease);
  const TxState before = lease->get_tx_state();
  Result<void> read = add_server_code_reasons(check, lease.engine(), sql, statements, database.value_or(""),
                                              schema.value_or(""), effective_timeout_secs(settings),
                                              before != TxState::auto_, lease->transaction_unstarted());
  if (!read) {
    return std::unexpected(note_connection_lost(*lease, before_statements(running.failure(std::move(read.error()))),
                                                before));
  }
  // A cancel told it took while the code was read holds for the run.
  if (running.cancel_answered()) return std::unexpected(AppError::cancelled("The statement was cancelled."));
  return {};
}

}  // namespace

Result<json::RawJson> run_sql(AppState& state, const std::string& session_id, const std::string& sql,
                            const std::vector<ParamValue>& params,
                            const std::optional<Confirmation>& confirmation,
                            const std::optional<std::string>& database,
                            const std::optional<std::string>& schema) {
  if (sql.size() > kMaxEditorTextBytes) return std::unexpected(too_large_for_editor());
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  CV_QUERY_ASSIGN(inputs, load_guard_inputs(state, lease->connection_id()));
  const auto& [connection, settings] = inputs;
  EngineSession& engine = lease.engine();
  const SqlDialect& dialect = engine.dialect();
  const Flavor flavor = dialect.flavor();
  // The program's own looks before the first statement (the types of the
  // columns it names, the code it runs on the server) are waited for as
  // the statement is: the two end within its time-out, not one each.
  // PostgreSQL's engine holds its statements to the scope as its reads.
  std::optional<ReadTimeoutScope> first_statement;
  if (flavor == Flavor::postgres) first_statement.emplace(effective_timeout_secs(settings));

  // Versioned comments are read as this server reads them, a type change
  // against the column's type there.
  const VersionedCommentServer comments(engine.server_info().version);
  ServerLooks looks(effective_timeout_secs(settings));
  const std::vector<StatementInfo> statements = [&] {
    ColumnTypeSource::Catalogue catalogue = session_catalogue(engine, database.value_or(""), schema.value_or(""), true);
    if (flavor == Flavor::mysql) catalogue.prepared_text = remembered_prepared(*lease);
    // Read there, they would take the snapshot of a transaction that has
    // run nothing yet: a statement they run is then one that cannot be told.
    if (lease->transaction_unstarted()) catalogue.prepared_text = nullptr;
    const ColumnTypeSource types(column_type_lookup(engine, database.value_or(""), schema.value_or("")),
                                 std::move(catalogue));
    const RedisCommandNames commands(redis_command_lookup(engine, &looks), redis_key_probe(engine, &looks));
    return analyze_statements(sql, flavor);
  }();
  if (looks.unanswered()) return std::unexpected(*looks.unanswered());
  // A file the engine would write over is refused, asked or not.
  CV_TRY(check_statement_files(state, sql, statements, flavor, &engine));
  const AttachingFiles attaching(state, sql, statements, flavor);
  WriteCheck check = statement_danger_reasons(statements, sql, flavor);
  // Code kept on the server that the statements run is read only where its
  // answer can change the guard's: a question not yet answered, or a
  // read-only or production connection.
  const bool production = connection.environment == Environment::production;
  const bool answered = confirmation && confirmation->acknowledged;
  std::vector<Outcome> outcomes;
  const auto reply = [&] {
    const bool has_more = !outcomes.empty() && outcomes.back().result && outcomes.back().result->has_more;
    const TxState tx = lease->get_tx_state();
    return json_reply([&](json::Writer& w) {
      w.begin_object();
      w.field("status", "done");
      w.key("value").begin_object();
      w.key("outcomes").begin_array();
      for (const Outcome& outcome : outcomes) write_outcome(w, outcome);
      w.end_array();
      w.field("has_more", has_more);
      w.field("tx_state", tx_state_name(tx));
      w.end_object();
      w.end_object();
    });
  };
  if (connection.config.read_only || production || (settings.confirm_destructive && !answered)) {
    // The MariaDB engine's words of a read given what is left of the run's
    // time-out name the time-out the user set.
    std::optional<ReadTimeoutScope> within;
    if (flavor == Flavor::mysql) within.emplace(effective_timeout_secs(settings));
    Result<void> read = read_server_code(lease, check, sql, statements, database, schema, settings);
    // A cancel that lands while the code is read ends the run as the cancel
    // of its first statement, which never started, as any cancel ends one;
    // so does a connection the cancel lost then (the server did not take
    // it).
    const CancelFlag run_cancel = accepted_run_cancel();
    const bool cancel_lost =
        !read && run_cancel && run_cancel->load() && is_connection_lost(read.error());
    if (!read && (read.error().kind == ErrorKind::cancelled || cancel_lost) &&
        !statements.empty()) {
      outcomes.push_back(Outcome{0, statements.front().from, statements.front().to, std::nullopt, 0,
                                 std::move(read.error())});
      return reply();
    }
    CV_TRY(read);
  }
  CV_QUERY_ASSIGN(guard, require_write_confirmation(connection, settings, check, confirmation));
  if (!guard.proceed()) return needs_confirmation_reply(*guard.needs_confirmation);

  if (!statements.empty()) {
    CV_TRY(enter_place(lease, database, schema));
    // What the run may prepare again is no longer known until it has run.
    forget_prepared(*lease, sql, statements, flavor);
    const std::uint32_t row_limit = effective_row_limit(settings);
    const std::uint32_t timeout_secs = effective_timeout_secs(settings);
    // A script may set a value in one statement and send it as a
    // credential in another: each statement is masked with every value the
    // whole script's masking takes out.
    const std::vector<std::string> saved = lease->saved_secrets();
    const std::vector<std::string> secrets = statement_values(sql, saved);
    HistoryRecorder history(state, connection, settings,
                            database.value_or(engine.server_info().database), flavor, secrets,
                            saved);
    // Read before the statements run: they would end the open result.
    const bool reads_place = flavor == Flavor::postgres && needs_session_place(sql, flavor);
    PositionalColumns positional(engine, database.value_or(engine.server_info().database),
                                 reads_place ? session_search_path(engine) : std::nullopt);
    positional.set_prepared_lookup(remembered_prepared(*lease));

    // Manual-commit mode opens the transaction the statements then run in.
    const bool opens_itself =
        transaction_effect(statement_text(sql, statements.front()), flavor) == TxEffect::begin;
    if (settings.manual_commit && !opens_itself && lease->get_tx_state() == TxState::auto_ &&
        engine_has_transactions(state, engine.server_info().engine)) {
      RunningStatement running(*lease);
      auto begun = engine.execute(dialect.begin_statement(), {}, row_limit, timeout_secs);
      if (!begun) {
        return std::unexpected(note_connection_lost(
            *lease, before_statements(running.failure(std::move(begun.error()))), TxState::auto_));
      }
      lease->set_tx_state(TxState::open);
      if (flavor == Flavor::postgres) lease->mark_transaction_unstarted();
    }

    bool structure_changed = false;
    // `info` is statement i's own analysis, or that of one statement of its
    // text when a client command made several one.
    auto finish_part = [&](std::size_t i, const StatementInfo& info, Result<StatementResult> result,
                           std::uint64_t duration_ms) {
      const std::string_view text = statement_text(sql, info);
      const TxState before = lease->get_tx_state();
      track_transaction(*lease, dialect, text, result.has_value());
      if (!result && result.error().transaction_lost) lease->set_tx_state(TxState::auto_);
      if (!result) {
        result = std::unexpected(
            note_connection_lost(*lease, std::move(result.error()), before, commits_transaction(text, flavor),
                                 info.writes));
      }
      Outcome outcome{static_cast<std::uint32_t>(i), info.from, info.to, std::nullopt, duration_ms,
                      std::nullopt};
      std::vector<std::string> values = secrets;
      const std::string kept = positional.masked(text, values);
      if (reads_place) lease->set_search_path(positional.search_path());
      if (result) {
        remember_prepared(*lease, text, flavor);
        history.record(kept, duration_ms, history_rows(*result));
        mask_column_names(*result, text, secrets, saved, flavor);
        // A warning of any statement may quote a value another statement of
        // the run sent as a credential ('pw' + 0 after IDENTIFIED BY 'pw').
        for (std::string& notice : result->notices) notice = mask_saved_secrets(notice, secrets);
        structure_changed = structure_changed || changes_structure(info);
        outcome.result = std::move(*result);
      } else {
        // A server may quote the statement whole in its error, or echo a
        // value of it where it points elsewhere.
        outcome.error = mask_statement_values(std::move(result.error()), text, values);
        history.record(kept, duration_ms, std::unexpected(*outcome.error));
      }
      const bool ok = !outcome.error;
      outcomes.push_back(std::move(outcome));
      return ok;
    };
    auto finish = [&](std::size_t i, Result<StatementResult> result, std::uint64_t duration_ms) {
      return finish_part(i, statements[i], std::move(result), duration_ms);
    };

    bool handled = false;
    if (statements.size() > 1 && params.empty()) {
      RunningStatement running(*lease);
      const auto start = SteadyClock::now();
      auto script = engine.run_script(sql, row_limit, timeout_secs);
      const std::uint64_t duration_ms = elapsed_ms(start);
      if (!script) {
        // The script went as one request: no statement has an outcome of its
        // own, and its error may echo any of them.
        handled = true;
        finish(0, std::unexpected(mask_statement_values(running.failure(std::move(script.error())), sql, secrets)),
               duration_ms);
      } else if (*script) {
        handled = true;
        // The engine ran them as one request; each outcome carries its time.
        std::vector<StatementResult>& results = **script;
        for (std::size_t i = 0; i < results.size() && i < statements.size(); ++i) {
          if (!finish(i, std::move(results[i]), duration_ms)) break;
        }
      }
    }
    if (!handled) {
      const std::vector<ParamValue> no_params;
      for (std::size_t i = 0; i < statements.size(); ++i) {
        if (i > 0) first_statement.reset();
        const std::string_view text = statement_text(sql, statements[i]);
        const std::vector<ParamValue>& given =
            statements.size() == 1 || statements[i].has_params ? params : no_params;
        RunningStatement running(*lease);
        const auto start = SteadyClock::now();
        // A text that only a client command (MySQL's DELIMITER) made one
        // statement goes to the server as it is, where the engine can, and
        // each of its statements shows what it did.
        // So goes a CALL, whose procedure may answer with several result
        // sets, and an EXECUTE, whose prepared statement may be a CALL.
        const std::string lead = given.empty() ? leading_keyword(text, flavor) : std::string();
        const bool call = lead == "CALL" || lead == "EXECUTE";
        if (given.empty() && (call || text.find(';') != std::string_view::npos)) {
          std::vector<StatementInfo> parts = analyze_statements(text, flavor);
          if (parts.size() > 1 || (call && parts.size() == 1)) {
            auto answered = engine.execute_several(text, row_limit, timeout_secs);
            const std::uint64_t duration_ms = elapsed_ms(start);
            if (!answered || *answered) {
              if (!answered) {
                finish(i, std::unexpected(running.failure(std::move(answered.error()))), duration_ms);
                break;
              }
              SeveralResults& several = **answered;
              for (StatementInfo& part : parts) {
                part.start += statements[i].start;
                part.end += statements[i].start;
                part.from += statements[i].from;
                part.to += statements[i].from;
              }
              // A statement may answer more than once (a CALL): each result
              // shows under the statement that produced it.
              auto part_of = [&](std::size_t k) -> const StatementInfo& {
                const std::size_t part = k < several.statement_of.size() ? several.statement_of[k] : k;
                return parts[std::min(part, parts.size() - 1)];
              };
              for (std::size_t k = 0; k < several.results.size(); ++k) {
                (void)finish_part(i, part_of(k), std::move(several.results[k]), duration_ms);
              }
              if (several.failure) {
                (void)finish_part(i, part_of(several.results.size()),
                                  std::unexpected(running.failure(std::move(*several.failure))), duration_ms);
                break;
              }
              continue;
            }
          }
        }
        auto result = engine.execute(text, given, row_limit, timeout_secs);
        const std::uint64_t duration_ms = elapsed_ms(start);
        if (!result) result = std::unexpected(running.failure(std::move(result.error())));
        if (!finish(i, std::move(result), duration_ms)) break;
      }
    }
    if (structure_changed) lease->schema_cache().clear();
  }

  return reply();
}

Result<json::RawJson> fetch_more(AppState& state, const std::string& session_id,
                               std::uint32_t limit) {
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  RunningStatement running(*lease);
  auto page = lease.engine().fetch_more(std::clamp<std::uint32_t>(limit, 1, 100000));
  if (!page) {
    return std::unexpected(note_connection_lost(*lease, running.failure(std::move(page.error())),
                                                lease->get_tx_state()));
  }
  return json_reply([&](json::Writer& w) {
    w.begin_object();
    write_rows_field(w, page->rows);
    w.field("has_more", page->has_more);
    w.field("duration_ms", page->duration_ms);
    w.end_object();
  });
}

Result<json::RawJson> cancel_query(AppState& state, const std::string& session_id) {
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  const std::optional<std::uint64_t> running = note_cancel(*lease);
  // A run accepted and not yet running its statement keeps the cancel.
  const bool kept = cancel_accepted_runs(session_id);
  // The engine is asked even when nothing is known to run: a statement may
  // be just starting. The editor's and the grid's work is what it reaches;
  // a job on the session has its own cancel.
  CV_TRY(lease.engine().cancel_for(kNoJob));
  // A cancel that reaches the server before the statement does is lost: the
  // engine may still be preparing it, or the server not yet reading it. So
  // while the statement it was meant for runs, the cancel is sent again, for
  // a few seconds at most, beside the answer rather than before it.
  if (running) {
    std::thread([live = lease.shared(), statement = *running] {
      auto wait = std::chrono::milliseconds(50);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(wait);
        if (!still_running(*live, statement)) return;
        (void)live->engine().cancel_for(kNoJob);
        wait = std::min(wait * 2, std::chrono::milliseconds(800));
      }
    }).detach();
  }
  return raw_reply(json::Value(running.has_value() || kept));
}

Result<json::RawJson> transaction(AppState& state, const std::string& session_id, TxAction action) {
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  CV_QUERY_ASSIGN(settings, state.load_settings());
  EngineSession& engine = lease.engine();
  const SqlDialect& dialect = engine.dialect();
  const std::string_view statement = action == TxAction::begin    ? dialect.begin_statement()
                                     : action == TxAction::commit ? dialect.commit_statement()
                                                                  : dialect.rollback_statement();
  RunningStatement running(*lease);
  const TxState before = lease->get_tx_state();
  auto done = engine.execute(statement, {}, effective_row_limit(settings),
                             effective_timeout_secs(settings));
  if (action == TxAction::begin) {
    if (done) lease->set_tx_state(TxState::open);
    if (done && before == TxState::auto_ && dialect.flavor() == Flavor::postgres) lease->mark_transaction_unstarted();
  } else {
    // Whatever the server said, the transaction is over on its side.
    lease->set_tx_state(TxState::auto_);
  }
  if (!done) {
    AppError failed =
        note_connection_lost(*lease, running.failure(std::move(done.error())), before, action == TxAction::commit);
    // A commit that may have reached the server may have committed: the
    // transaction is not simply gone.
    if (action == TxAction::commit && is_connection_lost(failed) && !is_lost_before_sending(failed) &&
        failed.kind == ErrorKind::network) {
      failed.message = std::string(kLostWhileRunning);
    }
    return std::unexpected(std::move(failed));
  }
  return raw_reply(json::Value(std::string(tx_state_name(lease->get_tx_state()))));
}

Result<json::RawJson> explain(AppState& state, const std::string& session_id, const std::string& sql,
                            const std::vector<ParamValue>& params, bool analyze,
                            const std::optional<std::string>& database,
                            const std::optional<std::string>& schema) {
  if (sql.size() > kMaxEditorTextBytes) return std::unexpected(too_large_for_editor());
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  CV_QUERY_ASSIGN(settings, state.load_settings());
  EngineSession& engine = lease.engine();
  // The looks before a measured plan and the plan end within one time-out,
  // as a run's do.
  std::optional<ReadTimeoutScope> within;
  if (engine.dialect().flavor() == Flavor::postgres)
    within.emplace(effective_timeout_secs(settings));
  if (analyze) {
    // Measuring a plan runs the statement, so it passes the write guard;
    // there is no way to ask here, so whatever would ask is refused.
    const std::vector<StatementInfo> statements = session_statements(engine, sql);
    CV_TRY(check_statement_files(state, sql, statements, engine.dialect().flavor(), &engine));
    WriteCheck check = statement_danger_reasons(statements, sql, engine.dialect().flavor());
    CV_TRY(read_server_code(lease, check, sql, statements, database, schema, settings));
    if (check.writes || !check.reasons.empty()) {
      CV_QUERY_ASSIGN(connection, state.load_connection(lease->connection_id()));
      CV_QUERY_ASSIGN(guard, require_write_confirmation(connection, settings, check, std::nullopt));
      if (!guard.proceed()) {
        return std::unexpected(AppError::permission(
            "Measuring this plan runs the statement. Run it from the editor, where it can be "
            "confirmed."));
      }
    }
  }
  CV_TRY(enter_place(lease, database, schema));
  RunningStatement running(*lease);
  const TxState before = lease->get_tx_state();
  auto plan = engine.explain(sql, params, analyze, effective_timeout_secs(settings));
  if (!plan) {
    return std::unexpected(note_connection_lost(
        *lease, mask_statement_values(running.failure(std::move(plan.error())), sql, lease->saved_secrets()), before));
  }
  return json_reply([&](json::Writer& w) {
    w.begin_object();
    const bool has_root = !plan->plan.label.empty() || !plan->plan.children.empty();
    w.key("plan");
    if (has_root) {
      write_json(w, plan->plan);
    } else {
      w.null();
    }
    w.field("raw", plan->raw);
    w.field("analyzed", plan->analyzed);
    w.field("planning_ms", plan->planning_ms);
    w.field("execution_ms", plan->execution_ms);
    w.end_object();
  });
}

Result<json::RawJson> query_analysis(AppState& state, const std::string& session_id,
                                   const std::string& sql) {
  if (sql.size() > kMaxEditorTextBytes) return std::unexpected(too_large_for_editor());
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  EngineSession& engine = lease.engine();
  std::vector<ReadAdvice> advice;
  if (engine.dialect().flavor() == Flavor::cql) {
    // A later USE is not seen: the keyspace is the one the session opened on.
    const std::string& keyspace = engine.server_info().database;
    for (const StatementInfo& info : analyze_statements(sql, Flavor::cql)) {
      const std::string_view text = statement_text(sql, info);
      std::optional<ObjectRef> target = cql_select_target(text, keyspace);
      if (!target) continue;
      CV_QUERY_ASSIGN(roles, engine.key_roles(*target));
      if (auto read = analyze_cql_read(text, *target, roles)) advice.push_back(std::move(*read));
    }
  }
  return json_reply([&](json::Writer& w) { write_json(w, advice); });
}

Result<json::RawJson> session_options(AppState& state, const std::string& session_id) {
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  const std::vector<SessionOption> options = lease.engine().session_options();
  return json_reply([&](json::Writer& w) { write_json(w, options); });
}

Result<json::RawJson> set_session_option(AppState& state, const std::string& session_id,
                                       const std::string& name, const std::string& value) {
  CV_QUERY_ASSIGN(lease, state.get_session(session_id));
  EngineSession& engine = lease.engine();
  CV_TRY(engine.set_session_option(name, json::Value(value)));
  // The list is read again so the reply shows what the engine now holds.
  const std::vector<SessionOption> options = engine.session_options();
  return json_reply([&](json::Writer& w) { write_json(w, options); });
}

}  // namespace cv::app
