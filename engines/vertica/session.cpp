/*
 * Runs a user's statements on one main connection and keeps page reads, exports and edits away
 * from it on connections of their own. execute() leaves an unfinished result in main_.open_result,
 * and fetch_more() continues it until the next execute() closes it. Statement and page waits on
 * the main connection lie between watch_main() and unwatch_main(), which publish a guard that
 * cancel() can reach without main_mutex_. Page reads and exports are listed in exports_ for the
 * same purpose. Failures travel back as Result values, and a guard's state decides how an
 * interrupted wait is worded.
 */
#include "engines/vertica/session.hpp"

#include <chrono>
#include <condition_variable>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/cell.hpp"
#include "core/engine/param_text.hpp"
#include "core/sql/statement_utils.hpp"
#include "core/sql/tx_effect.hpp"
#include "core/text.hpp"
#include "core/tls/tls_config.hpp"
#include "engines/vertica/values.hpp"

namespace cv::vertica {

namespace {

using Clock = std::chrono::steady_clock;
// Byte limits for the cells of pages read on the main connection, 256 KiB for text. query_page()
// takes its limits from the caller instead, and stream_rows() sets none.
constexpr std::uint64_t kTextLimit = 262144;
constexpr std::uint64_t kBinaryHead = 32;
constexpr std::uint32_t kExplainRows = 10000;
constexpr std::size_t kBatchRows = 1000;
// An edit connection is reused while younger than this.
constexpr auto kEditReuse = std::chrono::seconds(60);

// Whole milliseconds, cut and not rounded: 1999 microseconds give 1. The steady clock keeps a
// change of the system time out of the result.
std::uint64_t elapsed_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The main connection given up on: the server did not stop the statement
// after it was asked to.
AppError abandoned_error(bool timed_out, std::uint32_t timeout_secs) {
  AppError error =
      timed_out ? AppError::timeout(fmt::format(
                      "The statement ran longer than {} s and the server did not stop it, so the connection was closed.",
                      timeout_secs))
                : AppError::cancelled("The statement was cancelled, but the server did not stop it, so the connection "
                                      "was closed.");
  // Both kinds carry the same code, so a caller can see that the connection is gone whether a
  // time-out or a cancel ended it.
  return std::move(error).with_code(kConnectionLostCode).with_action("Reconnect to run statements again.");
}

// A failure of a guarded wait in the words of what ended it.
AppError guarded_failure(const StatementGuard& guard, AppError error, std::uint32_t timeout_secs) {
  // Tested first, because after giving up the connection the error at hand tells only how the read
  // broke off.
  if (guard.abandoned()) return abandoned_error(guard.timed_out(), timeout_secs);
  // A time-out stops the statement through a cancel request, so it comes back as cancelled, just
  // like a user's cancel. Only the guard knows which of the two it was. An error of another kind,
  // such as a syntax error, passes through unchanged.
  if (error.kind == ErrorKind::cancelled && guard.timed_out()) {
    return AppError::timeout(fmt::format("The statement ran longer than {} s and was stopped.", timeout_secs))
        .with_action("Narrow the query or raise the statement timeout in Settings.");
  }
  return error;
}

std::vector<CellRow> cells_of(const std::vector<Column>& columns, const std::vector<RowValues>& rows) {
  std::vector<CellRow> out;
  out.reserve(rows.size());
  for (const RowValues& row : rows) out.push_back(row_cells(columns, row, kTextLimit, kBinaryHead));
  return out;
}

}  // namespace

// The TLS configuration is built before a connection is tried, so a bad certificate file fails
// here. The result is shared and const because the session, its guards and the detached cancel
// threads all hold it, and a thread may outlive the session.
Result<std::shared_ptr<const ConnectParams>> connect_params(const ConnectRequest& request) {
  auto params = std::make_shared<ConnectParams>();
  params->request = request;
  if (request.config.ssl_mode != SslMode::disable) {
    Result<TlsConfig> tls = build_tls_client_config(request.config.ssl_mode, request.config.tls_files);
    if (!tls) return std::unexpected(std::move(tls.error()));
    params->tls = std::move(*tls);
  }
  return std::shared_ptr<const ConnectParams>(std::move(params));
}

Result<std::unique_ptr<VerticaSession>> VerticaSession::open(const ConnectRequest& request) {
  const auto start = Clock::now();
  Result<std::shared_ptr<const ConnectParams>> params = connect_params(request);
  if (!params) return std::unexpected(std::move(params.error()));
  Result<std::unique_ptr<VerticaConnection>> main = VerticaConnection::open(**params, ConnectionRole::main, true);
  if (!main) return std::unexpected(std::move(main.error()));
  Result<std::vector<TextRowValues>> probe =
      query_all(**main, "SELECT version(), CURRENT_USER(), CURRENT_DATABASE()", {});
  if (!probe) return std::unexpected(std::move(probe.error()));
  (*main)->unlimit_waits();
  // A missing row, a short row and a NULL all end in the same fallback, so an incomplete answer to
  // the probe does not fail the open.
  const auto cell = [&](std::size_t i) -> std::string {
    if (probe->empty() || i >= probe->front().size() || !probe->front()[i]) return "";
    return *probe->front()[i];
  };
  ServerInfo server;
  server.engine = request.config.engine;
  server.version = version_text(cell(0));
  server.user = cell(1);
  server.database = cell(2);
  // Covers building the parameters, connecting and the probe together, so it is more than one
  // round trip.
  server.latency_ms = elapsed_since(start);
  if ((*main)->tls_version()) {
    TlsInfo tls;
    tls.version = *(*main)->tls_version();
    tls.mode = request.config.ssl_mode;
    // Only these two modes count as verified; a connection can be encrypted and still have this
    // false.
    tls.verified = request.config.ssl_mode == SslMode::verify_ca || request.config.ssl_mode == SslMode::verify_full;
    server.tls = tls;
  }
  server.read_only = request.config.read_only;
  // The constructor is private, which rules out std::make_unique. It copies the cancel key out of
  // the connection before it takes the connection over.
  return std::unique_ptr<VerticaSession>(new VerticaSession(std::move(server), std::move(*params), std::move(*main)));
}

// The row read ahead by the previous page comes first in this one. With rows a, b, c and n = 2,
// the first call returns a and b, parks c in pending_row and sets has_more; the second returns c
// and finds the end. n must be at least 1, which both callers ensure by clamping.
Result<std::vector<RowValues>> read_page(VerticaConnection& connection, OpenResult& result, std::uint32_t n,
                                         bool& has_more) {
  std::vector<RowValues> rows;
  // The row limit can be 100000 while the result has three rows, so only up to 1024 places are
  // reserved in advance.
  rows.reserve(std::min<std::uint32_t>(n, 1024));
  has_more = false;
  if (result.pending_row) {
    rows.push_back(std::move(*result.pending_row));
    result.pending_row.reset();
  }
  while (rows.size() < n) {
    Result<std::optional<RowValues>> row = next_row(connection);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return rows;
    rows.push_back(std::move(**row));
  }
  // Without this read, a result of exactly n rows would look unfinished and offer an empty next
  // page.
  Result<std::optional<RowValues>> ahead = next_row(connection);
  if (!ahead) return std::unexpected(std::move(ahead.error()));
  if (*ahead) {
    result.pending_row = std::move(**ahead);
    has_more = true;
  }
  return rows;
}

// Holds main_mutex_ from here to the end, so statements run one after another and cancel() must
// work without that lock. The steps are: clear away the old result, switch autocommit off for a
// begin, run under a guard, then switch autocommit back on after an end.
Result<StatementResult> VerticaSession::execute(std::string_view sql, const StatementValues& params,
                                                std::uint32_t row_limit, std::uint32_t timeout_secs) {
  // A limit of 0 becomes 1 and 500000 becomes 100000.
  const std::uint32_t n = std::clamp<std::uint32_t>(row_limit, 1, kMaxPageRows);
  const std::uint32_t t = std::min(timeout_secs, kMaxTimeoutSecs);
  std::lock_guard lock(main_mutex_);
  VerticaConnection& connection = *main_.connection;
  main_.open_result.reset();
  if (connection.in_result() && !connection.lost()) {
    // The server stops the rest of the old result before it is read away.
    (void)send_cancel_request(*params_, cancel_key_);
    (void)drain_to_ready(connection);
  }
  // Notices that came with the old result must not be reported as those of this statement.
  connection.notices().clear();
  const TxEffect effect = transaction_effect(sql, Flavor::vertica);
  // Autocommit goes off before the statement is sent; if that fails, the statement is not run. A
  // second begin inside a transaction skips this step.
  if (effect == TxEffect::begin && !main_.in_transaction) {
    CV_TRY(run_discarding(connection, "SET SESSION AUTOCOMMIT TO OFF", {}));
    main_.in_transaction = true;
  }
  timeout_secs_ = t;
  // Started only now, so the time-out covers the statement and its first page, not the draining or
  // the autocommit switch above.
  std::shared_ptr<StatementGuard> guard = watch_main(t);
  const std::string command = leading_keyword(sql, Flavor::vertica);
  // The lambda gathers the early returns in one place, so each of them still passes unwatch_main()
  // below.
  Result<StatementResult> outcome = [&]() -> Result<StatementResult> {
    Result<std::optional<std::vector<Column>>> columns = start_statement(connection, sql, params);
    if (!columns) return std::unexpected(std::move(columns.error()));
    StatementResult result;
    result.command_tag = command;
    if (!*columns) return result;
    OpenResult open{std::move(**columns), std::nullopt};
    bool has_more = false;
    Result<std::vector<RowValues>> rows = read_page(connection, open, n, has_more);
    if (!rows) return std::unexpected(std::move(rows.error()));
    // Vertica answers a statement such as INSERT with a result row that holds the count. When the
    // complete result is recognised as such, it becomes affected_rows and no page is shown.
    if (!has_more) {
      if (std::optional<std::uint64_t> count = output_row_count(open.columns, *rows, command)) {
        result.affected_rows = count;
        return result;
      }
    }
    result.page = ResultPage{column_metas(open.columns), cells_of(open.columns, *rows)};
    result.has_more = has_more;
    // Must come after the page is built, since the move takes the columns that column_metas() and
    // cells_of() read.
    if (has_more) main_.open_result = std::move(open);
    return result;
  }();
  // The guard ends before the autocommit statement below, so a late time-out cannot hit that one.
  unwatch_main(*guard);
  if (!outcome) outcome = std::unexpected(guarded_failure(*guard, std::move(outcome.error()), t));
  // in_transaction changes only once the server has accepted the switch. After a failed switch it
  // stays true, and the next statement that ends a transaction tries again.
  if (effect == TxEffect::end && main_.in_transaction && !connection.in_result()) {
    Result<void> back_on = run_discarding(connection, "SET SESSION AUTOCOMMIT TO ON", {});
    if (back_on) {
      main_.in_transaction = false;
    } else if (outcome) {
      // The statement itself completed; running it again would repeat it.
      return std::unexpected(std::move(back_on.error())
                                 .with_detail("The statement itself completed; only switching autocommit back on failed."));
    }
  }
  if (outcome) {
    // A moved-from container has no specified content, hence the clear() after the move.
    outcome->notices = std::move(connection.notices());
    connection.notices().clear();
  }
  return outcome;
}

// Continues the result that execute() left open, with a new guard, so each page gets the full
// time-out again. The duration starts before the lock and includes waiting for a running
// statement.
Result<RowsPage> VerticaSession::fetch_more(std::uint32_t row_limit) {
  const auto start = Clock::now();
  std::lock_guard lock(main_mutex_);
  if (!main_.open_result) {
    return std::unexpected(AppError::invalid_input("No more rows: the result was closed by a newer query."));
  }
  // Taken out of the slot first and put back only if rows remain. After a failed read there is no
  // open result, and the next call gets the error above.
  OpenResult open = std::move(*main_.open_result);
  main_.open_result.reset();
  const std::uint32_t n = std::clamp<std::uint32_t>(row_limit, 1, kMaxPageRows);
  std::shared_ptr<StatementGuard> guard = watch_main(timeout_secs_);
  bool has_more = false;
  Result<std::vector<RowValues>> rows = read_page(*main_.connection, open, n, has_more);
  unwatch_main(*guard);
  if (!rows) return std::unexpected(guarded_failure(*guard, std::move(rows.error()), timeout_secs_));
  RowsPage page;
  page.rows = cells_of(open.columns, *rows);
  page.has_more = has_more;
  page.duration_ms = elapsed_since(start);
  if (has_more) main_.open_result = std::move(open);
  return page;
}

Result<ExplainResult> VerticaSession::explain(std::string_view sql, const StatementValues& params, bool analyze,
                                              std::uint32_t timeout_secs) {
  if (analyze) {
    return std::unexpected(AppError::unsupported(
        "Vertica measures a run with PROFILE; its counters are in v_monitor.execution_engine_profiles."));
  }
  if (!params.empty()) {
    return std::unexpected(AppError::unsupported(
        "Vertica cannot plan a statement with ? parameters. Write the values into the statement to see its plan."));
  }
  // Surrounding spaces go first, then trailing semicolons: "SELECT 1;; " is sent as "EXPLAIN
  // SELECT 1".
  std::string_view text = sql_text::trim_spaces(sql);
  while (text.ends_with(';')) text.remove_suffix(1);
  // Going through execute() brings its locking, time-out and cancel, but also closes a result that
  // was still open for fetch_more().
  Result<StatementResult> result = execute(fmt::format("EXPLAIN {}", text), {}, kExplainRows, timeout_secs);
  if (!result) return std::unexpected(std::move(result.error()));
  ExplainResult plan;
  if (result->page) {
    bool first = true;
    for (const CellRow& row : result->page->rows) {
      if (row.empty()) continue;
      std::optional<std::string> line = cell_display_text(row.front());
      if (!line) continue;
      // A flag and not a test for empty text, so a blank first line keeps its newline. Rows "a",
      // NULL, "b" give two lines, with no newline at the end.
      if (!first) plan.raw.push_back('\n');
      plan.raw += *line;
      first = false;
    }
  }
  return plan;
}

// Publishes the guard for cancel(). Its callback holds copies of the parameters and the key, not a
// pointer to the session. The caller must hold main_mutex_ and pass the guard to unwatch_main()
// after the wait.
std::shared_ptr<StatementGuard> VerticaSession::watch_main(std::uint32_t timeout_secs) {
  auto guard = std::make_shared<StatementGuard>(*main_.connection, timeout_secs,
                                                [params = params_, key = cancel_key_] {
                                                  (void)send_cancel_request(*params, key);
                                                });
  std::lock_guard lock(guard_mutex_);
  guard_ = guard;
  running_.store(true);
  return guard;
}

void VerticaSession::unwatch_main(StatementGuard& guard) {
  {
    std::lock_guard lock(guard_mutex_);
    guard_.reset();
    running_.store(false);
  }
  // Stopped outside guard_mutex_, after the guard was withdrawn, so a cancel() is not held up by
  // it. One that took the guard earlier still owns a share of it.
  guard.stop();
}

Result<bool> VerticaSession::cancel() {
  bool exporting = false;
  {
    // An export's connection is closed after it anyway: the wait ends now,
    // and the server is still asked to stop the statement's work.
    std::lock_guard lock(exports_mutex_);
    // The raw pointers stay valid under exports_mutex_, because each reader removes its entry
    // under the same lock before it lets go of the connection.
    for (RunningExport& running : exports_) {
      running.connection->abandon();
      // The first cancel sends the request and sets the flag; a repeated one only abandons the
      // wait again. The request goes out on a detached thread with its own copies, so the lock is
      // not held while it is sent.
      if (!std::exchange(running.cancel_sent, true)) {
        std::thread([params = params_, key = running.connection->key_data()] {
          (void)send_cancel_request(*params, key);
        }).detach();
      }
    }
    exporting = !exports_.empty();
  }
  std::shared_ptr<StatementGuard> guard;
  {
    std::lock_guard lock(guard_mutex_);
    // The copy keeps the guard alive after the lock is released, even if the statement ends in the
    // meantime.
    guard = guard_;
  }
  if (!guard) return exporting;
  guard->cancelled();
  Result<void> sent = send_cancel_request(*params_, cancel_key_);
  // Nobody hears a cancel that cannot be sent: the wait ends now, not
  // after the grace.
  if (!sent) guard->abandon_now();
  return true;
}

// Cancels first: a running statement holds main_mutex_ and a page read holds catalog_mutex_, and
// the locks below would otherwise wait until those finish by themselves.
void VerticaSession::close() {
  (void)cancel();
  {
    std::lock_guard lock(main_mutex_);
    if (main_.connection) terminate_connection(*main_.connection);
  }
  std::unique_ptr<VerticaConnection> catalog;
  {
    std::lock_guard lock(catalog_mutex_);
    // Moved out under the lock and ended outside it. The empty slot makes a later
    // acquire_catalog_connection() open a new one.
    catalog = std::move(catalog_.connection);
  }
  if (catalog) terminate_connection(*catalog);
  std::unique_ptr<VerticaConnection> edit;
  {
    std::lock_guard lock(edit_mutex_);
    edit = std::move(edit_connection_);
  }
  if (edit) terminate_connection(*edit);
}

Result<std::vector<SessionOption>> VerticaSession::set_session_option(std::string_view name) {
  return std::unexpected(AppError::unsupported(fmt::format("This connection has no setting `{}`.", name)));
}

// The lock moves into the lease and is held for as long as the lease lives. A thread that asks for
// a second lease while it holds one would block itself. If opening fails, the slot is unchanged
// and the next call tries again.
Result<VerticaSession::CatalogLease> VerticaSession::acquire_catalog_connection() {
  std::unique_lock lock(catalog_mutex_);
  if (!catalog_.connection || catalog_.connection->lost()) {
    Result<std::unique_ptr<VerticaConnection>> opened =
        VerticaConnection::open(*params_, ConnectionRole::catalog, true);
    if (!opened) return std::unexpected(std::move(opened.error()));
    catalog_.connection = std::move(*opened);
  }
  return CatalogLease(std::move(lock), catalog_);
}

// Waits for a running statement, since execute() holds the same mutex; statement_running() does
// not.
bool VerticaSession::in_transaction() {
  std::lock_guard lock(main_mutex_);
  return main_.in_transaction;
}

// ---- pages, exports and edits -------------------------------------------------

Result<std::uint64_t> stream_result(VerticaConnection& connection, std::string_view sql, const StatementValues& params,
                                    const CellLimits& limits, const RowSink& sink) {
  Result<std::optional<std::vector<Column>>> columns = start_statement(connection, sql, params);
  if (!columns) return std::unexpected(std::move(columns.error()));
  std::vector<CellRow> batch;
  if (!*columns) {
    CV_TRY(sink({}, batch));
    return 0;
  }
  const std::vector<ColumnMeta> metas = column_metas(**columns);
  batch.reserve(kBatchRows);
  std::uint64_t total = 0;
  while (true) {
    Result<std::optional<RowValues>> row = next_row(connection);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    batch.push_back(row_cells(**columns, **row, limits.max_text_bytes, limits.binary_head_bytes));
    // 2500 rows arrive as batches of 1000, 1000 and 500; 2000 rows as two full batches and an
    // empty one.
    if (batch.size() == kBatchRows) {
      // Counted before the call, because the sink gets the batch by reference and may change it.
      total += batch.size();
      CV_TRY(sink(metas, batch));
      batch.clear();
    }
  }
  total += batch.size();
  CV_TRY(sink(metas, batch));
  return total;
}

Result<ResultPage> VerticaSession::query_page(std::string_view sql, const StatementValues& params,
                                              const CellLimits& limits) {
  Result<CatalogLease> lease = acquire_catalog_connection();
  if (!lease) return std::unexpected(std::move(lease.error()));
  ResultPage page;
  const RowSink collect = [&](std::span<const ColumnMeta> columns, std::vector<CellRow>& rows) -> Result<void> {
    // Each batch brings the same columns, so only the first sets them. An empty result still gets
    // its headers from the final empty batch.
    if (page.columns.empty()) page.columns.assign(columns.begin(), columns.end());
    for (CellRow& row : rows) page.rows.push_back(std::move(row));
    return {};
  };
  // The page's wait ends on a cancel, as an export's does; the catalog
  // connection given up is opened again for the next read.
  VerticaConnection* const reading = &lease->connection();
  {
    std::lock_guard lock(exports_mutex_);
    exports_.push_back(RunningExport{reading});
  }
  Result<std::uint64_t> read = stream_result(*reading, sql, params, limits, collect);
  {
    std::lock_guard lock(exports_mutex_);
    // Removed before the result of the read is examined, so a failed read leaves no entry behind,
    // and before the lease ends and frees the connection for others.
    std::erase_if(exports_, [&](const RunningExport& e) { return e.connection == reading; });
  }
  CV_TRY(read);
  return page;
}

Result<std::uint64_t> VerticaSession::stream_rows(std::string_view sql, const StatementValues& params,
                                                  const RowSink& sink) {
  Result<std::unique_ptr<VerticaConnection>> opened =
      VerticaConnection::open(*params_, ConnectionRole::export_rows, true);
  if (!opened) return std::unexpected(std::move(opened.error()));
  {
    std::lock_guard lock(exports_mutex_);
    exports_.push_back(RunningExport{opened->get()});
  }
  Result<std::uint64_t> streamed =
      stream_result(**opened, sql, params, CellLimits{UINT64_MAX, UINT64_MAX}, sink);
  {
    std::lock_guard lock(exports_mutex_);
    // Off the list before the connection is terminated, so cancel() cannot reach one that is being
    // closed.
    std::erase_if(exports_, [&](const RunningExport& e) { return e.connection == opened->get(); });
  }
  terminate_connection(**opened);
  return streamed;
}

// Runs the planned statements as one transaction. The cached connection is taken out of its slot
// for the duration, so a second call at the same time opens its own and does not wait.
Result<void> VerticaSession::apply_changes(const PlannedSource& statements) {
  std::unique_ptr<VerticaConnection> connection;
  {
    std::lock_guard lock(edit_mutex_);
    // The age counts from when the connection was last put back: after 59 s it is reused, after 60
    // s it is not. The reset below drops one that was lost or too old.
    if (edit_connection_ && !edit_connection_->lost() && Clock::now() - edit_stored_ < kEditReuse) {
      connection = std::move(edit_connection_);
    }
    edit_connection_.reset();
  }
  if (!connection) {
    Result<std::unique_ptr<VerticaConnection>> opened = VerticaConnection::open(*params_, ConnectionRole::edit, false);
    if (!opened) return std::unexpected(std::move(opened.error()));
    connection = std::move(*opened);
  }
  // A failed set is rolled back and its connection not kept.
  const auto fail = [&](AppError error) -> std::unexpected<AppError> {
    (void)run_discarding(*connection, "ROLLBACK", {});
    terminate_connection(*connection);
    return std::unexpected(std::move(error));
  };
  while (std::optional<PlannedItem> item = statements()) {
    if (!*item) return fail(std::move(item->error()));
    const PlannedStatement& statement = **item;
    StatementValues values;
    values.reserve(statement.params.size());
    for (const ParamValue& p : statement.params) values.push_back(param_value_text(p));
    Result<std::optional<std::vector<Column>>> columns = start_statement(*connection, statement.sql, values);
    if (!columns) return fail(std::move(columns.error()));
    std::uint64_t changed = 0;
    if (*columns) {
      std::vector<RowValues> kept;
      while (true) {
        Result<std::optional<RowValues>> row = next_row(*connection);
        if (!row) return fail(std::move(row.error()));
        if (!*row) break;
        // The rows are read to the end so that the connection is free for the next statement.
        // Keeping two is enough to tell a single count row from a longer result without holding
        // all of it.
        if (kept.size() < 2) kept.push_back(std::move(**row));
      }
      changed = output_row_count(**columns, kept, leading_keyword(statement.sql, Flavor::vertica)).value_or(0);
    }
    // With one row expected and none matched, the whole set is rolled back, including the
    // statements that succeeded before. A statement without expected_rows is not checked.
    if (statement.expected_rows && *statement.expected_rows != changed) {
      return fail(AppError::constraint(fmt::format(
          "Expected to change {} row(s) but {} matched. Nothing was saved; the row may have been changed or deleted "
          "by someone else.",
          *statement.expected_rows, changed)));
    }
  }
  if (Result<void> committed = run_discarding(*connection, "COMMIT", {}); !committed) {
    return fail(std::move(committed.error()));
  }
  std::lock_guard lock(edit_mutex_);
  // Reached only after a successful commit, so the cached connection has no open transaction. It
  // replaces one that a parallel call may have stored.
  edit_connection_ = std::move(connection);
  edit_stored_ = Clock::now();
  return {};
}

}  // namespace cv::vertica
