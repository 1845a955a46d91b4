/*
 * Runs the editor's statements one at a time on a query connection, and page reads, streams and
 * cancel commands on pooled connections limited by permits. A statement passes from execute to
 * run_oracle_statement, which prepares and runs it, commits where needed and fetches the first
 * page; a result with rows left waits in open_ for fetch_more. Time-outs and user cancels both end
 * in interrupt_statement, which needs a second connection because the first is busy. The number in
 * running_ ties a cancel to one run, and the canceller is swapped together with the query
 * connection.
 */
#include "engines/oracle/session.hpp"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/bounded_channel.hpp"
#include "core/engine/watchdog.hpp"
#include "core/sql/split_statements.hpp"
#include "core/sql/statement_utils.hpp"
#include "core/sql/tx_effect.hpp"
#include "engines/oracle/catalog_query.hpp"
#include "engines/oracle/errors.hpp"
#include "engines/oracle/statement_text.hpp"

namespace cv::oracle {

namespace {

using Clock = std::chrono::steady_clock;

// Seven repeated cancels and one final break, 250 ms apart, so the break comes about 2 s after the
// first attempt.
constexpr int kCancelResends = 8;
constexpr std::chrono::milliseconds kCancelResendEvery{250};

std::uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// After these kinds a catalog connection is closed instead of reused, and the query connection is
// tested.
bool drops_connection(const AppError& e) { return e.kind == ErrorKind::network || e.kind == ErrorKind::timeout; }

// The view points into the request, which must outlive it.
std::optional<std::string_view> secret_of(const ConnectRequest& r) {
  if (!r.password) return std::nullopt;
  return std::string_view(*r.password);
}

CellRow row_cells(Statement& s, const std::vector<OracleColumn>& columns, std::uint64_t text_limit,
                  std::uint64_t binary_head) {
  CellRow row;
  row.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) row.push_back(oracle_cell(s.value(i), columns[i], text_limit, binary_head));
  return row;
}

// A query fills page, and open only when rows are left; other statements fill affected alone.
struct StatementRun {
  std::optional<OpenResult> open;
  std::optional<ResultPage> page;
  bool has_more = false;
  std::optional<std::uint64_t> affected;
};

// Passes row_limit + 1 as the expected row count because the fetch reads one row beyond the page.
Result<StatementRun> run_oracle_statement(Connection& connection, std::string_view text, const BindValues& params,
                                          std::uint32_t row_limit, bool no_autocommit,
                                          std::optional<std::string_view> secret) {
  const auto mapped = [&](const ClientError& e) { return std::unexpected(map_oracle_error(e, secret)); };
  ClientResult<std::unique_ptr<Statement>> prepared =
      prepare_oracle_statement(connection, text, params, true, row_limit + 1);
  if (!prepared) return mapped(prepared.error());
  Statement& s = **prepared;
  if (ClientResult<void> run = s.execute(); !run) return mapped(run.error());
  StatementRun out;
  if (s.type() != oci::OCI_STMT_SELECT) {
    ClientResult<std::uint64_t> count = s.row_count();
    if (!count) return mapped(count.error());
    const auto type = s.type();
    // Oracle commits DDL by itself, so these three types need no commit call. Inside an explicit
    // transaction nothing is committed here.
    if (!no_autocommit && type != oci::OCI_STMT_CREATE && type != oci::OCI_STMT_ALTER && type != oci::OCI_STMT_DROP) {
      if (ClientResult<void> commit = connection.commit(); !commit) return mapped(commit.error());
    }
    out.affected = *count;
    return out;
  }
  ClientResult<std::vector<OracleColumn>> columns = oracle_columns(s.columns());
  if (!columns) return mapped(columns.error());
  // From here the statement belongs to open; it is freed on return unless rows are left to fetch.
  OpenResult open{std::move(*prepared), std::move(*columns), std::nullopt};
  bool has_more = false;
  Result<std::vector<CellRow>> rows = fetch_oracle_batch(open, row_limit, secret, has_more);
  if (!rows) return std::unexpected(std::move(rows.error()));
  out.page = ResultPage{oracle_column_metas(open.statement->columns(), open.columns), std::move(*rows)};
  out.has_more = has_more;
  if (has_more) out.open = std::move(open);
  return out;
}

}  // namespace

// Each caller draws the next number and waits until it is served, so three waiting callers get the
// lock in the order 0, 1, 2.
void FifoLock::lock() {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_++;
  cv_.wait(lock, [&] { return serving_ == ticket; });
}

void FifoLock::unlock() {
  {
    std::lock_guard lock(mutex_);
    ++serving_;
  }
  // Only the thread with the matching ticket can go on, and waking a single waiter might pick
  // another one, so all are woken.
  cv_.notify_all();
}

// The turn passes on as soon as a permit is taken, not when it is returned. With two permits,
// tickets 0 and 1 pass at once and ticket 2 waits for a release; ticket 3 cannot overtake it.
void FifoPermits::acquire() {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_++;
  cv_.wait(lock, [&] { return serving_ == ticket && free_ > 0; });
  --free_;
  ++serving_;
  // The next ticket may already be waiting while permits are still free, so it must be woken here
  // too.
  cv_.notify_all();
}

void FifoPermits::release() {
  {
    std::lock_guard lock(mutex_);
    ++free_;
  }
  cv_.notify_all();
}

Result<void> run_catalog_task(OraclePool& pool, const std::function<Result<void>(Connection&)>& work) {
  pool.permits.acquire();
  // Declared before the connection and the last lock, so it is destroyed after them: the
  // connection is back in the idle list before the permit wakes another task.
  struct Release {
    FifoPermits& permits;
    ~Release() { permits.release(); }
  } release{pool.permits};
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(pool.idle_mutex);
    if (!pool.idle.empty()) {
      connection = std::move(pool.idle.back());
      pool.idle.pop_back();
    }
  }
  if (!connection) {
    // Opened without holding idle_mutex, so other tasks can still take or return connections. The
    // result of the preparation is ignored; the work runs even if it failed.
    Result<std::shared_ptr<Connection>> opened = open_oracle_connection(pool.settings);
    if (!opened) return std::unexpected(std::move(opened.error()));
    connection = std::move(*opened);
    (void)oracle_run(*connection, kCatalogPreparationSql);
  }
  Result<void> outcome = work(*connection);
  if (!outcome && drops_connection(outcome.error())) {
    // Not put back, so a later task opens a new connection in its place.
    connection->close();
    return outcome;
  }
  ClientResult<bool> in_tx = connection->transaction_in_progress();
  // When the transaction state cannot be read, a rollback is tried as well, so that the next
  // borrower does not inherit open work.
  if (!in_tx || *in_tx) (void)connection->rollback();
  std::lock_guard lock(pool.idle_mutex);
  pool.idle.push_back(std::move(connection));
  return outcome;
}

// Names the session by sid and serial, as Oracle's command requires. Any failure on the way, such
// as a missing privilege or no connection, leads to the break.
void interrupt_statement(const OracleCanceller& canceller) {
  const std::string sql = fmt::format("ALTER SYSTEM CANCEL SQL '{}, {}'", canceller.sid, canceller.serial);
  Result<void> cancelled = run_catalog_task(*canceller.pool, [&](Connection& c) { return oracle_run(c, sql); });
  if (cancelled) return;
  // The break is made from this thread while the statement still runs.
  (void)canceller.query->break_execution();
}

// With three rows and max_rows 2, the first call returns rows 1 and 2 and keeps row 3 in ahead;
// the next call starts with row 3. Callers pass at least 1.
Result<std::vector<CellRow>> fetch_oracle_batch(OpenResult& open, std::uint32_t max_rows,
                                                std::optional<std::string_view> secret, bool& has_more) {
  std::vector<CellRow> rows;
  // Capped so that a limit of 100000 does not reserve that much for a small result.
  rows.reserve(std::min<std::uint32_t>(max_rows, 1024));
  has_more = false;
  if (open.ahead) {
    rows.push_back(std::move(*open.ahead));
    open.ahead.reset();
  }
  Statement& s = *open.statement;
  while (rows.size() < max_rows) {
    ClientResult<bool> more = s.next();
    if (!more) return std::unexpected(map_oracle_error(more.error(), secret));
    if (!*more) return rows;
    rows.push_back(row_cells(s, open.columns, kStatementTextLimit, kStatementBinaryHead));
  }
  ClientResult<bool> more = s.next();
  if (!more) return std::unexpected(map_oracle_error(more.error(), secret));
  if (*more) {
    // The cursor has already moved past this row, so its cells are converted and stored now.
    open.ahead = row_cells(s, open.columns, kStatementTextLimit, kStatementBinaryHead);
    has_more = true;
  }
  return rows;
}

// query_ takes its copy of the connection before the body moves the other one into the canceller;
// both share the same connection.
OracleSession::OracleSession(ProbedServer probed, ConnectRequest settings)
    : server_(std::move(probed.info)),
      pool_(std::make_shared<OraclePool>(std::move(settings))),
      own_sid_(probed.ids.sid),
      query_(probed.connection) {
  canceller_ = std::make_shared<const OracleCanceller>(
      OracleCanceller{std::move(probed.connection), pool_, probed.ids.sid, probed.ids.serial});
}

OracleSession::~OracleSession() {
  // The open statement is released before any connection is closed.
  open_.reset();
  std::vector<std::shared_ptr<Connection>> idle;
  {
    std::lock_guard lock(pool_->idle_mutex);
    idle.swap(pool_->idle);
  }
  for (auto& c : idle) c->close();
}

std::optional<std::string_view> OracleSession::secret() const { return secret_of(pool_->settings); }

// The returned copy keeps its connection alive even if the canceller is replaced meanwhile.
std::shared_ptr<const OracleCanceller> OracleSession::current_canceller() {
  std::lock_guard lock(interrupter_);
  return canceller_;
}

// Waits behind a running statement, since the flag is guarded by the same lock.
bool OracleSession::in_transaction() {
  std::lock_guard<FifoLock> lock(query_lock_);
  return in_transaction_;
}

// The caller holds query_lock_. The old connection is given up only once a new one and its session
// ids are both at hand; on failure nothing changes, and execute sees that by comparing query_.
void OracleSession::check_query_connection() {
  ClientResult<bool> normal = query_->server_normal();
  if (normal && *normal) return;
  Result<std::shared_ptr<Connection>> fresh = open_oracle_connection(pool_->settings);
  if (!fresh) return;
  Result<SessionIds> ids = read_oracle_session_ids(**fresh);
  if (!ids) {
    (*fresh)->close();
    return;
  }
  query_->close();
  query_ = *fresh;
  // Built before the lock is taken, so cancel waits only for the pointer swap. Without new ids a
  // cancel would name the lost session.
  auto canceller = std::make_shared<const OracleCanceller>(OracleCanceller{*fresh, pool_, ids->sid, ids->serial});
  std::lock_guard lock(interrupter_);
  canceller_ = std::move(canceller);
}

Result<StatementResult> OracleSession::execute(std::string_view sql, const BindValues& params, std::uint32_t row_limit,
                                               std::uint32_t timeout_secs) {
  if (pool_->settings.config.read_only) {
    // Looks at every statement in the text, so a write after a leading SELECT is refused as well.
    for (const StatementInfo& info : analyze_statements(sql, Flavor::oracle)) {
      if (info.writes) {
        return std::unexpected(AppError::permission("This connection is read-only.")
                                   .with_action("Edit the connection and turn off Read-only to change data."));
      }
    }
  }
  // A limit of 0 becomes 1 and 250000 becomes 100000; a time-out of 0 stays 0 and means no
  // watchdog.
  const std::uint32_t n = std::clamp<std::uint32_t>(row_limit, 1, kMaxPageRows);
  const std::uint32_t t = std::min(timeout_secs, kMaxTimeoutSecs);
  std::lock_guard<FifoLock> lock(query_lock_);
  // The previous result ends here, even if the new statement then fails.
  open_.reset();
  // Numbers start at 1, which leaves 0 free to mean that nothing runs.
  running_->store(++runs_);
  // Declared after the lock, so the number is cleared before the next caller can store its own.
  struct Clear {
    std::atomic<std::uint64_t>& running;
    ~Clear() { running.store(0); }
  } clear{*running_};
  const std::string_view text = normalize_oracle_statement(sql);
  const TxEffect effect = transaction_effect(text, Flavor::oracle);
  std::string command = leading_keyword(text, Flavor::oracle);
  std::shared_ptr<const OracleCanceller> canceller = current_canceller();
  // The opening statement counts as inside, or the commit after it would end the new transaction.
  // A ROLLBACK still sees in_transaction_ set and gets no commit call.
  const bool no_autocommit = in_transaction_ || effect == TxEffect::begin;
  std::optional<Watchdog> watchdog;
  if (t > 0) watchdog.emplace(t, [canceller] { interrupt_statement(*canceller); });
  Result<StatementRun> run = run_oracle_statement(*canceller->query, text, params, n, no_autocommit, secret());
  // The watchdog is stopped first and asked second, so the answer is read after its timing has
  // ended.
  const bool timed_out = watchdog && (watchdog->stop(), watchdog->timed_out());
  if (!run) {
    AppError error = std::move(run.error());
    // Both conditions are needed: a user's cancel stays cancelled, and another server error keeps
    // its own kind even past the limit.
    if (error.kind == ErrorKind::cancelled && timed_out) {
      error = AppError::timeout(fmt::format("The statement ran longer than {} s and was stopped.", t))
                  .with_action("Narrow the query or raise the statement timeout in Settings.");
    }
    if (drops_connection(error)) {
      const std::shared_ptr<Connection> before = query_;
      // Also reached after a time-out; a connection that still answers as normal is kept, along
      // with its transaction.
      check_query_connection();
      if (query_ != before && in_transaction_) {
        // The server rolled the transaction back with the lost session.
        in_transaction_ = false;
        error.detail = "The connection was reopened; its open transaction was rolled back by the server.";
        error.transaction_lost = true;
      }
    }
    return std::unexpected(std::move(error));
  }
  if (run->open) open_ = std::move(run->open);
  // The flag follows only statements that succeeded; a failed COMMIT leaves the transaction marked
  // as open.
  if (effect == TxEffect::begin) in_transaction_ = true;
  if (effect == TxEffect::end) in_transaction_ = false;
  StatementResult result;
  result.page = std::move(run->page);
  result.has_more = run->has_more;
  result.affected_rows = run->affected;
  result.command_tag = std::move(command);
  return result;
}

Result<RowsPage> OracleSession::fetch_more(std::uint32_t limit) {
  // Taken before the lock, so the duration includes waiting for an earlier call.
  const auto start = Clock::now();
  std::lock_guard<FifoLock> lock(query_lock_);
  if (!open_) return std::unexpected(AppError::invalid_input("No more rows: the result was closed by a newer query."));
  // Taken out first and put back only when rows remain, so an error or the last page closes the
  // result.
  OpenResult open = std::move(*open_);
  open_.reset();
  const std::uint32_t n = std::clamp<std::uint32_t>(limit, 1, kMaxPageRows);
  running_->store(++runs_);
  bool has_more = false;
  Result<std::vector<CellRow>> rows = fetch_oracle_batch(open, n, secret(), has_more);
  running_->store(0);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (has_more) open_ = std::move(open);
  RowsPage page;
  page.rows = std::move(*rows);
  page.has_more = has_more;
  page.duration_ms = elapsed_ms(start);
  return page;
}

bool OracleSession::release_result() {
  std::lock_guard<FifoLock> lock(query_lock_);
  const bool had = open_.has_value();
  open_.reset();
  return had;
}

// Does not take query_lock_, which the running statement holds until it ends.
Result<bool> OracleSession::cancel() {
  const std::uint64_t run = running_->load();
  if (run == 0) return false;
  std::shared_ptr<const OracleCanceller> canceller = current_canceller();
  interrupt_statement(*canceller);
  // A cancel that reaches the server before the statement has begun there
  // finds nothing to stop; it is sent again while that same statement still
  // runs, for a short while, and ends with a break of the connection.
  // It holds the connections only while it sends: a session closed
  // meanwhile frees them as if no resend waited.
  std::thread([running = std::weak_ptr(running_), weak = std::weak_ptr(canceller), run] {
    for (int i = 0; i < kCancelResends; ++i) {
      std::this_thread::sleep_for(kCancelResendEvery);
      const auto still = running.lock();
      const auto canceller = weak.lock();
      // If run 5 has ended and run 6 has begun, the number no longer matches and the resend leaves
      // run 6 alone.
      if (!still || !canceller || still->load() != run) return;
      if (i + 1 < kCancelResends) {
        interrupt_statement(*canceller);
      } else {
        (void)canceller->query->break_execution();
      }
    }
  }).detach();
  return true;
}

// The cancel comes first so that a running statement gives up query_lock_, which is needed below
// before the query connection can be closed.
void OracleSession::close() {
  (void)cancel();
  std::vector<std::shared_ptr<Connection>> idle;
  {
    std::lock_guard lock(pool_->idle_mutex);
    idle.swap(pool_->idle);
  }
  for (auto& c : idle) c->close();
  std::shared_ptr<Connection> edit;
  {
    std::lock_guard lock(edit_mutex_);
    edit.swap(edit_);
  }
  if (edit) edit->close();
  std::lock_guard<FifoLock> lock(query_lock_);
  open_.reset();
  query_->close();
}

namespace {

// Columns travel with each chunk, so the sink learns them even from an empty result.
struct RowChunk {
  std::vector<ColumnMeta> columns;
  std::vector<CellRow> rows;
};

// The reader on a catalog connection fills chunks of 1000 rows into a queue
// of two; this thread hands them to the sink. A failed sink stops the reader
// at its next hand-over.
Result<std::uint64_t> read_oracle_rows(OraclePool& pool, std::string_view sql, const BindValues& params,
                                       const CellLimits& limits, const RowSink& sink) {
  // The reader thread works on its own copies of the text, binds and password.
  const std::string text(normalize_oracle_statement(sql));
  const BindValues binds = params;
  const std::optional<std::string> password = pool.settings.password;
  BoundedChannel<RowChunk> queue(2);
  // Written by the reader and read only after join, so it needs no lock.
  Result<void> reader_outcome;
  std::thread reader([&] {
    const std::optional<std::string_view> secret =
        password ? std::optional<std::string_view>(*password) : std::nullopt;
    reader_outcome = run_catalog_task(pool, [&](Connection& connection) -> Result<void> {
      ClientResult<std::unique_ptr<Statement>> prepared =
          prepare_oracle_statement(connection, text, binds, true, kNoExpectedRows);
      if (!prepared) return std::unexpected(map_oracle_error(prepared.error(), secret));
      Statement& s = **prepared;
      if (ClientResult<void> run = s.execute(); !run) return std::unexpected(map_oracle_error(run.error(), secret));
      ClientResult<std::vector<OracleColumn>> columns = oracle_columns(s.columns());
      if (!columns) return std::unexpected(map_oracle_error(columns.error(), secret));
      const std::vector<ColumnMeta> metas = oracle_column_metas(s.columns(), *columns);
      std::vector<CellRow> rows;
      rows.reserve(kChunkRows);
      while (true) {
        ClientResult<bool> more = s.next();
        if (!more) return std::unexpected(map_oracle_error(more.error(), secret));
        // The remainder is sent even when empty: 2500 rows arrive as 1000, 1000 and 500, exactly
        // 1000 as 1000 and 0.
        if (!*more) break;
        rows.push_back(row_cells(s, *columns, limits.max_text_bytes, limits.binary_head_bytes));
        if (rows.size() == kChunkRows) {
          // A refused hand-over ends the task without an error, so the connection returns to the
          // pool; the sink's own error is reported below.
          if (!queue.send(RowChunk{metas, std::move(rows)})) return {};
          rows = {};
        }
      }
      (void)queue.send(RowChunk{metas, std::move(rows)});
      return {};
    });
    // Reached after failures too; it ends the receive loop below.
    queue.finish();
  });
  std::uint64_t count = 0;
  std::optional<AppError> sink_failure;
  while (std::optional<RowChunk> chunk = queue.receive()) {
    count += chunk->rows.size();
    Result<void> handed = sink(chunk->columns, chunk->rows);
    if (!handed) {
      sink_failure = std::move(handed.error());
      // Must precede the join: a reader waiting on a full queue would otherwise never finish.
      queue.stop_receiving();
      break;
    }
  }
  reader.join();
  if (!reader_outcome) return std::unexpected(std::move(reader_outcome.error()));
  if (sink_failure) return std::unexpected(std::move(*sink_failure));
  return count;
}

}  // namespace

// Collects the whole result in memory with no row limit; only the size of single cells is bounded.
Result<ResultPage> OracleSession::query_page(std::string_view sql, const BindValues& params, const CellLimits& limits) {
  ResultPage page;
  Result<std::uint64_t> read = read_oracle_rows(*pool_, sql, params, limits,
                                                [&](std::span<const ColumnMeta> columns, std::vector<CellRow>& rows) {
                                                  if (page.columns.empty()) page.columns.assign(columns.begin(), columns.end());
                                                  for (CellRow& row : rows) page.rows.push_back(std::move(row));
                                                  return Result<void>{};
                                                });
  if (!read) return std::unexpected(std::move(read.error()));
  return page;
}

// The largest possible limits mean that texts and binaries are not cut.
Result<std::uint64_t> OracleSession::stream_rows(std::string_view sql, const BindValues& params, const RowSink& sink) {
  return read_oracle_rows(*pool_, sql, params, CellLimits{UINT64_MAX, UINT64_MAX}, sink);
}

}  // namespace cv::oracle
