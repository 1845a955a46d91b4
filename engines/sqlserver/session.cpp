/*
 * Runs SQL for one session over three kinds of connection: one query connection for paged
 * statements, a bounded pool for streams and catalog reads, and a parked one for saving edits.
 * Replies are read token by token, and a reply left unfinished decides what happens next: the
 * query connection keeps it open for fetch_more or stops it with an Attention, while a pooled
 * connection is closed. A cancel works through wakers that interrupt waits, without taking the
 * query mutex. The query, pool, edit and stream states each have a mutex of their own.
 */
#include "engines/sqlserver/session.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/cell.hpp"
#include "core/engine/param_text.hpp"
#include "core/sql/split_statements.hpp"
#include "core/sql/statement_utils.hpp"
#include "core/sql/tokenizer.hpp"
#include "core/text.hpp"

namespace cv::sqlserver {
namespace {

// Stands in for "no time-out" as a finite span: even in nanoseconds a hundred years is about
// 3.15e18, which fits a signed 64-bit count with room for the clock's own value.
constexpr auto kForever = std::chrono::hours(24 * 365 * 100);
// A server that hears an Attention acknowledges it at once; one that stays
// silent this long is not listening, and its connection is given up.
constexpr auto kAttentionAckLimit = std::chrono::seconds(5);
// Applied to the pages of execute and fetch_more; pooled streams use the caller's limits or none.
constexpr CellLimits kPageLimits{262144, 32};
// Past the connect time-out, how long a call without a statement time-out
// waits on the server before its connection is given up.
constexpr auto kPooledWaitGrace = std::chrono::seconds(3);

// Consumes the row. The result never has more cells than there are columns, but a row with fewer
// values gives a shorter result, so callers must not assume full width.
CellRow convert_row(Row&& row, std::size_t columns, const CellLimits& limits) {
  CellRow out;
  const std::size_t n = std::min(row.values.size(), columns);
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(sqlserver_cell(std::move(row.values[i]), limits.max_text_bytes, limits.binary_head_bytes));
  }
  return out;
}

// Doubling the closing bracket keeps a name from ending its own quoting: a]b becomes [a]]b].
std::string bracketed(std::string_view name) {
  std::string out = "[";
  for (const char c : name) {
    out += c;
    if (c == ']') out += ']';
  }
  return out + "]";
}

// Folds only A to Z, so the result does not depend on the locale; other bytes must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

}  // namespace

// ---- pages ------------------------------------------------------------------

Result<ReadPage> read_result_page(TdsConnection& connection, std::uint32_t limit, std::vector<ResultColumn> columns,
                                  std::optional<Row>& pending, const CellLimits& limits, Clock::time_point deadline,
                                  Waker* waker) {
  // Reads one page and may stop in the middle of the reply. Empty columns mean a fresh statement;
  // columns from an earlier page mean its result is being continued. Afterwards the reply is at
  // its end, or has_more or more_result_sets is set and the caller has to keep or stop what is
  // left.
  ReadPage page;
  page.columns = std::move(columns);
  // The row held back by the previous page comes first, or it would be lost or out of order.
  if (pending) {
    page.rows.push_back(convert_row(std::move(*pending), page.columns.size(), limits));
    pending.reset();
  }
  connection.set_value_limits(limits.max_text_bytes, limits.binary_head_bytes);
  bool known = !page.columns.empty();
  for (;;) {
    auto next = connection.next_token(deadline, waker);
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) break;
    Token& token = **next;
    if (auto* meta = std::get_if<ColMetadata>(&token)) {
      if (known) {
        // The metadata token of the next set is already consumed here, so that set cannot be
        // picked up by a later call.
        page.more_result_sets = true;
        break;
      }
      page.columns = std::move(meta->columns);
      known = true;
    } else if (auto* row = std::get_if<Row>(&token)) {
      // One row past the limit is read to learn whether more exist. With limit 2 and three rows,
      // the third is parked in pending and has_more is set; with exactly two rows the reply simply
      // ends and has_more stays false.
      if (page.rows.size() >= limit) {
        pending = std::move(*row);
        page.has_more = true;
        break;
      }
      page.rows.push_back(convert_row(std::move(*row), page.columns.size(), limits));
    } else if (auto* m = std::get_if<ServerMessage>(&token); m && m->error) {
      // Rows gathered so far are dropped with the page, and the rest of the reply is left to the
      // caller.
      return std::unexpected(connection.failure(TdsFailure::server(*m)));
    }
  }
  return page;
}

Result<std::uint64_t> read_row_counts(TdsConnection& connection, Clock::time_point deadline, Waker* waker) {
  // Reads to the end of the reply even after a server error, so that the connection can take
  // another request. Only a failed read returns early.
  std::uint64_t count = 0;
  std::optional<AppError> refused;
  for (;;) {
    auto next = connection.next_token(deadline, waker);
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) break;
    // Just the counts flagged as valid are taken, and the last one wins: 3 followed by 5 gives 5,
    // not 8.
    if (auto* d = std::get_if<Done>(&**next); d && (d->status & kDoneCount)) count = d->row_count;
    // The first error is kept; later ones do not replace it.
    if (auto* m = std::get_if<ServerMessage>(&**next); m && m->error && !refused) {
      refused = connection.failure(TdsFailure::server(*m));
    }
  }
  if (refused) return std::unexpected(std::move(*refused));
  return count;
}

bool batch_returns_rows(std::string_view sql) {
  // Decides how execute reads the reply: true for a page, false for a row count. Any other first
  // keyword is taken to return rows, and so is a change with OUTPUT, whose rows read_row_counts
  // would throw away.
  const std::string first = leading_keyword(sql, Flavor::sqlserver);
  if (first != "INSERT" && first != "UPDATE" && first != "DELETE" && first != "MERGE") return true;
  for (const cv::Token& t : tokenize_sql(sql, Flavor::sqlserver)) {
    if (t.kind == TokenKind::word && ascii_iequals(token_text(sql, t), "OUTPUT")) return true;
  }
  return false;
}

std::string product_version_text(std::string_view product_version, std::string_view edition) {
  // Without a dot, find gives npos and the whole text is taken as the major number.
  const std::string_view major_text = product_version.substr(0, product_version.find('.'));
  const auto major = sql_text::unsigned_decimal<std::uint32_t>(major_text);
  std::string_view year;
  if (major) {
    switch (*major) {
      case 13: year = "2016"; break;
      case 14: year = "2017"; break;
      case 15: year = "2019"; break;
      case 16: year = "2022"; break;
      case 17: year = "2025"; break;
      default: break;
    }
  }
  // An Azure edition takes precedence over the year. Otherwise major 16 gives "SQL Server 2022"
  // and an unlisted major plain "SQL Server", each followed by the version text as received.
  const std::string product = edition.find("Azure") != std::string_view::npos
                                  ? std::string("Azure SQL")
                                  : (year.empty() ? std::string("SQL Server") : fmt::format("SQL Server {}", year));
  return fmt::format("{} {}", product, product_version);
}

// ---- the pool ---------------------------------------------------------------

class SqlServerSession::Checkout {
 public:
  // The slot must already be counted in slots_used_ when this is built; from then on the
  // destructor gives it back.
  Checkout(SqlServerSession* session, std::unique_ptr<TdsConnection> connection)
      : session_(session), connection_(std::move(connection)) {}
  // Clearing the source's session makes its destructor do nothing, so the slot is released once
  // however often the checkout is moved.
  Checkout(Checkout&& other) noexcept
      : session_(std::exchange(other.session_, nullptr)), connection_(std::move(other.connection_)) {}
  Checkout& operator=(Checkout&&) = delete;
  ~Checkout() {
    if (!session_) return;
    // A connection left inside a reply or out of step is not reused.
    if (connection_ && !connection_->broken() && !connection_->in_reply()) {
      // Checked in before the slot is released, so that the thread woken by the slot finds this
      // connection instead of opening another.
      session_->checkin(std::move(connection_));
    } else if (connection_) {
      connection_->close();
    }
    session_->release_slot();
  }
  TdsConnection& operator*() { return *connection_; }
  TdsConnection* operator->() { return connection_.get(); }

 private:
  SqlServerSession* session_;
  std::unique_ptr<TdsConnection> connection_;
};

// Hands out a connection set to the wanted database, the session's default if none is named.
// Blocks while all slots are taken. Every failure after the slot is counted must release it by
// hand, since no Checkout exists yet to do so.
Result<SqlServerSession::Checkout> SqlServerSession::checkout(std::string_view database) {
  const std::string target = database.empty() ? default_database_ : std::string(database);
  std::unique_ptr<TdsConnection> taken;
  {
    std::unique_lock lock(pool_mutex_);
    slot_free_.wait(lock, [&] { return slots_used_ < slots_; });
    ++slots_used_;
    if (!idle_.empty()) {
      // A connection already in the target database saves a USE; failing that, any idle one is
      // taken and switched below.
      auto it = std::ranges::find_if(idle_, [&](const auto& c) { return c->database() == target; });
      if (it == idle_.end()) it = idle_.begin();
      // The last entry then fills the gap and is popped, so the order of idle_ is not kept.
      taken = std::move(*it);
      *it = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  // The server owes an idle connection nothing: one that closed it or sent
  // something meanwhile is replaced.
  if (taken && !taken->quiet()) {
    taken->close();
    taken.reset();
  }
  if (!taken) {
    // Opened outside the pool lock, so that other threads can check in and out meanwhile.
    auto opened = TdsConnection::open(*settings_, target);
    if (!opened) {
      release_slot();
      return std::unexpected(std::move(opened.error()));
    }
    taken = std::move(*opened);
  }
  // With no target and no default known, the connection stays in the database it is in.
  if (!target.empty() && taken->database() != target) {
    if (auto used = taken->run_batch("USE " + bracketed(target), Clock::now() + pooled_wait()); !used) {
      // After a failed USE the connection is closed rather than pooled.
      taken->close();
      release_slot();
      return std::unexpected(std::move(used.error()));
    }
    // The next checkout compares this name, so it has to follow the USE; a stale one would run
    // statements in the wrong database.
    taken->set_database(target);
  }
  return Checkout(this, std::move(taken));
}

// Only stores the connection; the slot is still held until release_slot.
void SqlServerSession::checkin(std::unique_ptr<TdsConnection> connection) {
  std::lock_guard lock(pool_mutex_);
  idle_.push_back(std::move(connection));
}

void SqlServerSession::release_slot() {
  {
    std::lock_guard lock(pool_mutex_);
    --slots_used_;
  }
  // One slot was freed, so one waiter is enough to wake.
  slot_free_.notify_one();
}

Result<std::uint64_t> SqlServerSession::stream_rows(std::string_view database, std::string_view sql,
                                                    const TextParams& params, const RowSink& sink,
                                                    std::optional<CellLimits> limits) {
  // A cancel ends the stream's wait at once; its connection, left inside
  // the reply, is closed rather than pooled.
  Waker waker;
  {
    std::lock_guard lock(streams_mutex_);
    // The list holds a pointer to a local, so it has to be erased before this function returns;
    // cancel wakes the entries under the same mutex and cannot meet a dead one.
    streams_.push_back(&waker);
  }
  auto streamed = stream_pooled(database, sql, params, sink, limits, &waker);
  {
    std::lock_guard lock(streams_mutex_);
    std::erase(streams_, &waker);
  }
  return streamed;
}

Result<std::uint64_t> SqlServerSession::stream_pooled(std::string_view database, std::string_view sql,
                                                      const TextParams& params, const RowSink& sink,
                                                      std::optional<CellLimits> limits, Waker* waker) {
  // The checkout lives for this call only: its destructor pools or closes the connection before
  // stream_rows unregisters the waker.
  auto conn = checkout(database);
  if (!conn) return std::unexpected(std::move(conn.error()));
  return stream_first_result(**conn, sql, params, sink, pooled_wait(), limits, waker);
}

Clock::duration SqlServerSession::pooled_wait() const {
  // A connect time-out of 10 gives 13 seconds; 0 is raised to 1 and gives 4.
  return std::chrono::seconds(std::max<std::uint32_t>(settings_->request.config.connect_timeout_secs, 1)) +
         kPooledWaitGrace;
}

Result<std::uint64_t> SqlServerSession::stream_first_result(TdsConnection& c, std::string_view sql,
                                                            const TextParams& params, const RowSink& sink,
                                                            Clock::duration wait, std::optional<CellLimits> limits,
                                                            Waker* waker) {
  // Streams the first result set to the sink in batches. Without limits, values are passed whole.
  const CellLimits cut = limits.value_or(CellLimits{kNoLimit, kNoLimit});
  if (params.empty()) CV_TRY(c.send_batch(sql, Clock::now() + wait));
  else CV_TRY(c.send_executesql(sql, params, Clock::now() + wait));
  // Set before the first token is read, since a pooled connection may still carry the limits of
  // its previous use.
  c.set_value_limits(cut.max_text_bytes, cut.binary_head_bytes);
  std::vector<ColumnMeta> metas;
  std::size_t width = 0;
  bool known = false;
  std::vector<CellRow> batch;
  std::uint64_t count = 0;
  for (;;) {
    // A long result may take long; only a wait without a token is bounded.
    auto next = c.next_token(Clock::now() + wait, waker);
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) break;
    Token& token = **next;
    if (auto* meta = std::get_if<ColMetadata>(&token)) {
      if (known) break;  // only the first result set; the connection is not reused
      metas = sqlserver_column_metas(meta->columns);
      width = meta->columns.size();
      known = true;
    } else if (auto* row = std::get_if<Row>(&token)) {
      batch.push_back(convert_row(std::move(*row), width, cut));
      // The sink gets the batch by reference and may move the rows out; clearing afterwards
      // readies it either way. If the sink fails, the reply is left unread and the checkout closes
      // the connection.
      if (batch.size() == kBatchRows) {
        count += batch.size();
        CV_TRY(sink(metas, batch));
        batch.clear();
      }
    } else if (auto* m = std::get_if<ServerMessage>(&token); m && m->error) {
      // The error is built first, then the rest of the reply is read so that the connection can go
      // back to the pool. A failure of that reading is ignored in favour of the server's error.
      AppError error = c.failure(TdsFailure::server(*m));
      (void)c.finish_reply(Clock::now() + wait);
      return std::unexpected(std::move(error));
    }
  }
  count += batch.size();
  // Called even when the batch is empty, so a result without rows still delivers its columns to
  // the sink.
  CV_TRY(sink(metas, batch));
  return count;
}

Result<ResultPage> SqlServerSession::query_page(std::string_view database, std::string_view sql,
                                                const TextParams& params, const CellLimits& limits) {
  // Collects the whole first result in memory. Limits cut single values, not the number of rows,
  // so the SQL itself has to bound that.
  ResultPage page;
  // Read as a stream is, so that a cancel ends the page's wait too.
  auto streamed = stream_rows(
      database, sql, params,
      [&](std::span<const ColumnMeta> columns, std::vector<CellRow>& batch) -> Result<void> {
        // Each batch brings the same columns; they are copied once.
        if (page.columns.empty()) page.columns.assign(columns.begin(), columns.end());
        for (auto& row : batch) page.rows.push_back(std::move(row));
        return {};
      },
      limits);
  if (!streamed) return std::unexpected(std::move(streamed.error()));
  return page;
}

Result<std::vector<TextRow>> SqlServerSession::catalog_rows(std::string_view database, std::string_view sql,
                                                            const TextParams& params) {
  // Not registered in streams_, so a cancel does not interrupt it; the pooled wait is what bounds
  // it.
  auto conn = checkout(database);
  if (!conn) return std::unexpected(std::move(conn.error()));
  return text_rows(**conn, sql, params, pooled_wait());
}

Result<std::vector<TextRow>> SqlServerSession::text_rows(TdsConnection& c, std::string_view sql,
                                                         const TextParams& params, Clock::duration wait) {
  std::vector<TextRow> rows;
  auto streamed = stream_first_result(c, sql, params,
                                      [&](std::span<const ColumnMeta>, std::vector<CellRow>& batch) -> Result<void> {
                                        for (const CellRow& row : batch) {
                                          TextRow& out = rows.emplace_back();
                                          for (const Cell& cell : row) out.push_back(cell_display_text(cell));
                                        }
                                        return {};
                                      },
                                      wait);
  if (!streamed) return std::unexpected(std::move(streamed.error()));
  return rows;
}

Result<void> SqlServerSession::with_pooled_connection(std::string_view database,
                                                      const std::function<Result<void>(const CatalogRunner&)>& work) {
  // All calls of the runner share this one connection and its slot. The runner refers to locals
  // here and must not be kept after work returns.
  auto conn = checkout(database);
  if (!conn) return std::unexpected(std::move(conn.error()));
  TdsConnection& c = **conn;
  return work([&](std::string_view sql, const TextParams& params) { return text_rows(c, sql, params, pooled_wait()); });
}

// ---- opening and closing ----------------------------------------------------

Result<std::unique_ptr<SqlServerSession>> SqlServerSession::open(const ConnectRequest& request) {
  // Taken before the settings are read, so the reported latency covers connecting, login and the
  // probe.
  const auto start = Clock::now();
  auto settings = connect_settings(request);
  if (!settings) return std::unexpected(std::move(settings.error()));
  auto query = TdsConnection::open(**settings);
  if (!query) return std::unexpected(std::move(query.error()));
  std::unique_ptr<SqlServerSession> session(new SqlServerSession(*settings, std::move(*query)));
  TdsConnection& c = *session->query_;
  // One deadline for sending, reading and draining the probe; it is not renewed between the steps.
  const auto probe_deadline =
      Clock::now() + std::chrono::seconds(std::max<std::uint32_t>(request.config.connect_timeout_secs, 1));
  CV_TRY(c.send_batch(kVersionProbe, probe_deadline));
  std::optional<Row> none;
  auto probe = read_result_page(c, 1, {}, none, CellLimits{kNoLimit, kNoLimit}, probe_deadline, nullptr);
  if (!probe) return std::unexpected(std::move(probe.error()));
  // The page stops early at a second row or result set; what is left has to be read before the
  // connection takes its first statement.
  if (c.in_reply()) {
    if (auto rest = c.finish_reply(probe_deadline); !rest) return std::unexpected(std::move(rest.error()));
  }
  if (probe->rows.empty()) return std::unexpected(AppError::internal("the server returned no version"));
  std::vector<std::optional<std::string>> v;
  for (const Cell& cell : probe->rows[0]) v.push_back(cell_display_text(cell));
  // Makes v[0] to v[6] valid even if the probe returns fewer columns; the missing ones are absent
  // values and fall back to the defaults below.
  v.resize(7);
  ServerInfo& info = session->server_;
  info.engine = EngineKind::sqlserver;
  info.version = product_version_text(v[0].value_or(""), v[1].value_or(""));
  info.user = v[2].value_or("");
  info.database = v[3].value_or("");
  // An absent or non-numeric value becomes 0.
  session->query_spid_ = static_cast<std::int64_t>(sql_text::unsigned_decimal<std::uint32_t>(v[4].value_or("0")).value_or(0));
  // Either the configuration or the database can make this true, but refuse_writes and
  // apply_changes look at the configuration alone.
  info.read_only = request.config.read_only || v[5].value_or("") == "READ_ONLY";
  if (v[6] && ascii_iequals(*v[6], "true")) {
    const SslMode mode = request.config.ssl_mode;
    info.tls = TlsInfo{std::nullopt, mode == SslMode::verify_ca || mode == SslMode::verify_full, mode};
  }
  // The database the login ended up in becomes the target for checkouts that name none.
  session->default_database_ = info.database;
  // With zero slots every checkout would wait forever.
  session->slots_ = std::max<std::uint32_t>(request.config.options.pool_size, 1);
  info.latency_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  return session;
}

SqlServerSession::~SqlServerSession() {
  // Destroying a joinable std::thread ends the program, and this one still uses query_, so it is
  // joined while the members exist. The wake cuts its wait short.
  if (attention_.joinable()) {
    attention_waker_.wake();
    attention_.join();
  }
}

void SqlServerSession::close() {
  // Running waits are woken first. Idle and parked connections are then moved out under their
  // locks and closed outside them, so closing never holds a mutex.
  cancel();
  std::vector<std::unique_ptr<TdsConnection>> taken;
  {
    std::lock_guard lock(pool_mutex_);
    taken.swap(idle_);
  }
  for (auto& c : taken) c->close();
  std::unique_ptr<TdsConnection> edit;
  {
    std::lock_guard lock(edit_mutex_);
    edit = std::move(edit_);
  }
  if (edit) edit->close();
}

Result<void> SqlServerSession::apply_changes(std::string_view database, const PlannedSource& statements) {
  if (settings_->request.config.read_only) {
    return std::unexpected(AppError::permission("This connection is read-only.")
                               .with_action("Edit the connection and turn off Read-only to change data."));
  }
  std::unique_ptr<TdsConnection> c;
  {
    std::lock_guard lock(edit_mutex_);
    // A parked connection is reused for the same database within a minute: 59 seconds after
    // parking it is, at 60 it is not. One that does not qualify is dropped by the reset below.
    if (edit_ && edit_database_ == database && Clock::now() - edit_parked_ < std::chrono::seconds(60)) {
      c = std::move(edit_);
    }
    edit_.reset();
  }
  if (!c) {
    auto opened = TdsConnection::open(*settings_, database);
    if (!opened) return std::unexpected(std::move(opened.error()));
    c = std::move(*opened);
  }
  // Each request of the set gets the whole wait anew.
  const auto soon = [&] { return Clock::now() + pooled_wait(); };
  // With XACT_ABORT on, a run-time error in a statement rolls back the whole transaction, not just
  // that statement.
  if (auto begun = c->run_batch("SET XACT_ABORT ON; BEGIN TRANSACTION", soon()); !begun) {
    c->close();
    return std::unexpected(std::move(begun.error()));
  }
  // Nothing of a failed batch stays: rolled back, and the connection closed.
  // A server that stopped answering is not asked to roll back: closing the
  // connection ends its transaction.
  const auto fail = [&](AppError error) -> std::unexpected<AppError> {
    if (!c->broken() && c->interrupted() != Interrupted::deadline) {
      // A rollback cannot be sent into an unfinished reply, so the running request is stopped
      // first and the state checked again. The @@TRANCOUNT test is needed because XACT_ABORT may
      // already have rolled back, and a second rollback would be an error.
      if (c->in_reply()) (void)c->stop_running(soon());
      if (!c->broken() && !c->in_reply()) (void)c->run_batch("IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION", soon());
    }
    c->close();
    return std::unexpected(std::move(error));
  };
  // Statements are pulled one at a time. An item can itself be an error, which undoes those
  // already run; an empty optional ends the set and leads to the commit.
  while (std::optional<PlannedItem> item = statements()) {
    if (!*item) return fail(std::move(item->error()));
    const PlannedStatement& statement = **item;
    TextParams params;
    params.reserve(statement.params.size());
    for (const ParamValue& p : statement.params) params.push_back(param_value_text(p));
    if (auto sent = c->send_executesql(statement.sql, params, soon()); !sent) return fail(std::move(sent.error()));
    auto count = read_row_counts(*c, soon(), nullptr);
    if (!count) return fail(std::move(count.error()));
    // Expecting 1 row and changing 0 fails the whole set, including earlier statements that
    // matched. Without an expected count any number is accepted.
    if (statement.expected_rows && *statement.expected_rows != *count) {
      return fail(AppError::constraint(fmt::format(
          "Expected to change {} row(s) but {} matched. Nothing was saved; the row may have been changed or deleted by "
          "someone else.",
          *statement.expected_rows, *count)));
    }
  }
  if (auto committed = c->run_batch("COMMIT TRANSACTION", soon()); !committed) return fail(std::move(committed.error()));
  // Another call may have parked its connection while this one worked. It is moved out here and
  // destroyed only after the lock is released.
  std::unique_ptr<TdsConnection> replaced;
  {
    std::lock_guard lock(edit_mutex_);
    replaced = std::move(edit_);
    edit_ = std::move(c);
    edit_database_ = std::string(database);
    edit_parked_ = Clock::now();
  }
  return {};
}

// ---- the query connection ---------------------------------------------------

Clock::time_point SqlServerSession::statement_deadline(std::uint32_t timeout_secs) const {
  // The time-out runs from this call; 0 selects the hundred-year span.
  return Clock::now() + (timeout_secs == 0 ? std::chrono::duration_cast<Clock::duration>(kForever)
                                           : std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::seconds(timeout_secs)));
}

void SqlServerSession::stop_query_connection() {
  // Gives up the open result and frees the query connection for another statement. Afterwards
  // query_ is null, idle, or waiting for an acknowledgement on the attention_ thread, so the next
  // use has to go through settle_attention.
  settle_attention();
  open_.reset();
  if (!query_) return;
  if (query_->broken()) {
    query_.reset();
    return;
  }
  // With the reply read to its end nothing is running, and the connection is kept as it is.
  if (!query_->in_reply()) return;
  // The shorter of the two limits: a connect time-out of 15 gives 5 seconds, 2 gives 2, and 0
  // gives 1.
  const auto deadline =
      Clock::now() + std::min<Clock::duration>(
                         std::chrono::seconds(std::max<std::uint32_t>(settings_->request.config.connect_timeout_secs, 1)),
                         kAttentionAckLimit);
  if (!query_->send_attention(deadline)) {
    query_->close();
    query_.reset();
    return;
  }
  // The reply of the stopped statement goes out now; the acknowledgement is
  // awaited meanwhile, and the next use of the connection waits for it.
  attention_waker_.drain();
  // Cleared before the thread starts, so that a true from an earlier stop cannot pass for this
  // one's answer.
  acknowledged_ = false;
  // The thread holds a bare pointer to the connection, so query_ must be neither used nor replaced
  // until it is joined.
  attention_ = std::thread([this, c = query_.get(), deadline] {
    acknowledged_ = c->await_attention(deadline, &attention_waker_);
  });
}

void SqlServerSession::settle_attention() {
  if (!attention_.joinable()) return;
  // Waits at most until the deadline the thread was given. acknowledged_ is read only after the
  // join, when the thread can no longer write it.
  attention_.join();
  // Without the acknowledgement the old reply might still arrive and be taken for the next
  // statement's, so the connection is closed.
  if (!acknowledged_ && query_) {
    query_->close();
    query_.reset();
  }
}

Result<void> SqlServerSession::ensure_query_connection() {
  settle_attention();
  if (query_) return {};
  auto opened = TdsConnection::open(*settings_);
  if (!opened) return std::unexpected(std::move(opened.error()));
  query_ = std::move(*opened);
  // Makes execute add a notice: temporary tables, SET options and an open transaction went with
  // the old connection.
  reopened_ = true;
  return {};
}

bool SqlServerSession::cancel() {
  bool asked = false;
  {
    // Does not take query_mutex_, which execute holds for the whole statement; waiting for it
    // would let the statement finish first. Returns whether there was anything to interrupt.
    std::lock_guard lock(streams_mutex_);
    for (Waker* stream : streams_) stream->wake();
    asked = !streams_.empty();
  }
  if (!busy_.load()) return asked;
  cancel_requested_ = true;
  waker_.wake();
  return true;
}

bool SqlServerSession::release_result() {
  std::lock_guard lock(query_mutex_);
  // False means no result was open, and the connection is left alone.
  if (!open_) return false;
  stop_query_connection();
  return true;
}

Result<void> SqlServerSession::refuse_writes(std::string_view sql) const {
  if (!settings_->request.config.read_only) return {};
  // One writing statement refuses the whole text before any of it is sent.
  for (const StatementInfo& s : analyze_statements(sql, Flavor::sqlserver)) {
    if (s.writes) {
      return std::unexpected(AppError::permission("This connection is read-only.")
                                 .with_action("Edit the connection and turn off Read-only to change data."));
    }
  }
  return {};
}

AppError SqlServerSession::statement_failure(AppError error, bool had_transaction, std::uint32_t timeout_secs) {
  // Read first, because stop_query_connection may reset query_.
  const Interrupted why = query_->interrupted();
  if (why != Interrupted::none) {
    stop_query_connection();
    // The user sees why the statement stopped, time-out or cancel, in place of the error that the
    // interrupted wait returned.
    return sqlserver_stop_error(why == Interrupted::deadline, timeout_secs);
  }
  if (query_->broken()) {
    // The connection is gone or out of step: the statement's own words
    // become the detail, and the next statement opens a new connection.
    open_.reset();
    query_.reset();
    if (!is_connection_lost(error)) error = connection_lost_error(error.message);
    if (had_transaction) error = std::move(error).with_transaction_lost();
    return error;
  }
  // A server error while the reply is unfinished: the rest is stopped and the connection is kept
  // for the next statement.
  stop_query_connection();
  return error;
}

Result<StatementResult> SqlServerSession::execute(std::string_view sql, const TextParams& params,
                                                  std::uint32_t row_limit, std::uint32_t timeout_secs) {
  // Checked before the lock, so a refused statement neither waits for a running one nor closes the
  // open result.
  CV_TRY(refuse_writes(sql));
  // A limit of 0 becomes 1, so a page can always take the row parked by the one before.
  row_limit = std::clamp<std::uint32_t>(row_limit, 1, kMaxPageRows);
  timeout_secs = std::min(timeout_secs, kMaxTimeoutSecs);
  std::lock_guard lock(query_mutex_);
  // Unread rows still occupy the connection, so the earlier result is given up before anything is
  // sent.
  if (open_) stop_query_connection();
  CV_TRY(ensure_query_connection());
  StatementResult out;
  out.command_tag = leading_keyword(sql, Flavor::sqlserver);
  if (reopened_) {
    out.notices.emplace_back(kReopened);
    reopened_ = false;
  }
  TdsConnection& c = *query_;
  // Noted before sending: once the connection breaks, this is what tells statement_failure that a
  // transaction was lost.
  const bool had_transaction = c.in_transaction();
  cancel_requested_ = false;
  // Drained before busy_ is set. A wake left from an earlier cancel is discarded, while a cancel
  // arriving once busy_ is true still stops this statement.
  waker_.drain();
  busy_ = true;
  const auto deadline = statement_deadline(timeout_secs);
  // Stopped by the user or the clock, a lost connection, or the server's error.
  const auto failed = [&](AppError error) -> std::unexpected<AppError> {
    // Cleared before the clean-up, so a late cancel does not wake for a statement that has already
    // failed.
    busy_ = false;
    return std::unexpected(statement_failure(std::move(error), had_transaction, timeout_secs));
  };
  if (batch_returns_rows(sql)) {
    auto sent = params.empty() ? c.send_batch(sql, deadline) : c.send_executesql(sql, params, deadline);
    if (!sent) return failed(std::move(sent.error()));
    std::optional<Row> pending;
    auto page = read_result_page(c, row_limit, {}, pending, kPageLimits, deadline, &waker_);
    if (!page) return failed(std::move(page.error()));
    busy_ = false;
    // A batch that sent no column metadata has no page at all, unlike a query with zero rows,
    // which has a page with columns.
    if (!page->columns.empty()) {
      out.page = ResultPage{sqlserver_column_metas(page->columns), std::move(page->rows)};
    }
    out.has_more = page->has_more;
    if (page->more_result_sets) out.notices.emplace_back(kMoreResultSets);
    if (page->has_more) {
      // The reply stays open on the connection, and fetch_more continues it from these columns and
      // the parked row. The columns are moved here, so the page's metadata above must be made
      // first.
      open_ = OpenResult{std::move(page->columns), std::move(pending), timeout_secs, false};
    } else if (page->more_result_sets) {
      // Later result sets are not shown, only announced by the notice, so their part of the reply
      // is stopped.
      stop_query_connection();
    }
    return out;
  }
  // Changes without OUTPUT go through sp_executesql even without parameters.
  if (auto sent = c.send_executesql(sql, params, deadline); !sent) return failed(std::move(sent.error()));
  auto affected = read_row_counts(c, deadline, &waker_);
  busy_ = false;
  if (!affected) {
    // A server error leaves the reply read to its end: the connection stays.
    if (c.interrupted() != Interrupted::none || c.broken()) return failed(std::move(affected.error()));
    return std::unexpected(std::move(affected.error()));
  }
  out.affected_rows = *affected;
  return out;
}

Result<RowsPage> SqlServerSession::fetch_more(std::uint32_t limit) {
  std::lock_guard lock(query_mutex_);
  if (!open_ || !query_) {
    return std::unexpected(AppError::invalid_input("No more rows: the result was closed by a newer query."));
  }
  const auto start = Clock::now();
  limit = std::clamp<std::uint32_t>(limit, 1, kMaxPageRows);
  TdsConnection& c = *query_;
  const bool had_transaction = c.in_transaction();
  cancel_requested_ = false;
  waker_.drain();
  busy_ = true;
  const std::uint32_t timeout_secs = open_->timeout_secs;
  // The columns are copied because the next fetch needs them again, while pending is emptied and
  // refilled in place. Each fetch gets the statement's time-out anew.
  auto page = read_result_page(c, limit, open_->columns, open_->pending, kPageLimits, statement_deadline(timeout_secs),
                               &waker_);
  busy_ = false;
  // Whatever the cause, the open result is gone afterwards and a further fetch reports it as
  // closed.
  if (!page) return std::unexpected(statement_failure(std::move(page.error()), had_transaction, timeout_secs));
  RowsPage out;
  out.rows = std::move(page->rows);
  out.has_more = page->has_more;
  out.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  if (!page->has_more) {
    // The rows are finished but another result set follows, so the connection is still inside the
    // reply and has to be stopped.
    if (page->more_result_sets) stop_query_connection();
    open_.reset();
  }
  return out;
}

}  // namespace cv::sqlserver
