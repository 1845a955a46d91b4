// Statements: the editor's execute and fetch_more on the main connection,
// cancel, grid pages on catalog connections and export streams on a
// connection of their own.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/bounded_channel.hpp"
#include "core/dialect/forms.hpp"
#include "core/engine/cancel_wait.hpp"
#include "core/engine/read_timeout.hpp"
#include "core/sql/split_statements.hpp"
#include "core/sql/statement_utils.hpp"
#include "core/sql/tx_effect.hpp"
#include "engines/postgres/connect.hpp"
#include "engines/postgres/connection.hpp"
#include "engines/postgres/internal/pq.hpp"
#include "engines/postgres/params.hpp"
#include "engines/postgres/row_stream.hpp"
#include "engines/postgres/session.hpp"

namespace cv::postgres {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kMaxRowLimit = 100000;
constexpr std::uint32_t kMaxTimeoutSecs = 86400;
constexpr std::size_t kExportBatch = 1000;
// Rows per FETCH of an export cursor, and the FETCH answers received ahead
// of the decoding.
constexpr int kFetchRows = 5000;
constexpr std::size_t kSlicesInFlight = 2;
// Rows of the first FETCHes of a cursor whose slices are each bounded, before
// the link's pace is known.
constexpr int kFirstBoundedFetchRows = 50;

// The rows of an export, handed to the sink in batches. The rows of a
// batch are written over for the next one, so their vectors are allocated
// once and the heap does not grow and shrink with every batch.
class ExportBatch {
 public:
  ExportBatch(const RowSink& sink, const std::vector<ColumnMeta>& columns)
      : sink_(sink), columns_(columns) {
    rows_.reserve(kExportBatch);
  }

  // The row to decode the next value into.
  CellRow& next_row() {
    if (filled_ == rows_.size()) rows_.emplace_back();
    return rows_[filled_++];
  }
  // Hands the rows over once the batch is full.
  Result<void> flush_when_full() { return filled_ < kExportBatch ? Result<void>{} : flush(); }
  // Hands the rows decoded so far over, also none.
  Result<void> flush() {
    rows_.resize(filled_);
    filled_ = 0;
    return sink_(columns_, rows_);
  }

 private:
  const RowSink& sink_;
  const std::vector<ColumnMeta>& columns_;
  std::vector<CellRow> rows_;
  std::size_t filled_ = 0;
};

// One FETCH answer of the export cursor, or the failure that ended them.
struct FetchedSlice {
  pq::Result result;
  std::optional<AppError> error;
};

// Reads the declared cursor cv_export to its end. A reader thread owns the
// connection and keeps the next FETCH on its way, so the server never waits
// for us, while this thread decodes the slice before and hands its rows to
// the batch: receiving and decoding run side by side. `each_slice`: how
// long each FETCH's answer may take to arrive whole, from the end of the
// one before (none: as long as it keeps arriving). Each FETCH then asks for
// as many rows as came in a quarter of that time the last time: a slow link
// that keeps moving (wide rows) meets the bound with smaller slices, while
// a reply that trickles meets it whatever the slice.
Result<void> stream_cursor(PgConnection& conn, const std::vector<PgTypeRef>& types,
                           ExportBatch& batch, std::optional<std::chrono::milliseconds> each_slice) {
  PGconn* raw = conn.raw();
  int next_rows = each_slice ? kFirstBoundedFetchRows : kFetchRows;
  // The rows asked for by the FETCHes on their way, oldest first.
  std::deque<int> asked;
  const auto send_fetch = [&]() -> Result<void> {
    const std::string fetch = fmt::format("FETCH FORWARD {} FROM cv_export", next_rows);
    CV_TRY(conn.send([&](PGconn* c) {
      return PQsendQueryParams(c, fetch.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1) == 1 &&
             PQsendFlushRequest(c) == 1;
    }));
    asked.push_back(next_rows);
    return conn.flush();
  };
  if (PQenterPipelineMode(raw) == 0) return std::unexpected(conn.connection_error());
  CV_TRY(send_fetch());

  BoundedChannel<FetchedSlice> slices(kSlicesInFlight);
  const auto receive_all = [&] {
    for (bool more = true; more;) {
      if (Result<void> sent = send_fetch(); !sent) {
        slices.send({nullptr, std::move(sent.error())});
        break;
      }
      // The server's own time-out does not reach a FETCH whose answer
      // waits on a slow link: the server has done its work and only sends.
      const Clock::time_point slice_start = Clock::now();
      if (each_slice) conn.set_wait_bound(slice_start + *each_slice, *each_slice);
      Result<pq::Result> result = conn.next_result();
      if (!result) {
        slices.send({nullptr, std::move(result.error())});
        break;
      }
      if (!*result || PQresultStatus(result->get()) != PGRES_TUPLES_OK) {
        slices.send({nullptr, conn.error_of(result->get())});
        break;
      }
      // The end of this FETCH's answer.
      if (Result<void> ended = conn.end_of_results(); !ended) {
        slices.send({nullptr, std::move(ended.error())});
        break;
      }
      const int rows = PQntuples(result->get());
      more = rows == asked.front();
      asked.pop_front();
      if (each_slice) {
        const std::int64_t took_ms = std::max<std::int64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - slice_start).count(), 1);
        const std::int64_t paced = std::int64_t{rows} * (each_slice->count() / 4) / took_ms;
        next_rows = static_cast<int>(std::clamp<std::int64_t>(paced, 1, kFetchRows));
      }
      if (!slices.send({std::move(*result), std::nullopt})) break;
    }
    slices.finish();
  };
  std::thread receiver;
  try {
    receiver = std::thread(receive_all);
  } catch (const std::system_error& e) {
    return std::unexpected(AppError::internal(fmt::format("database task failed: {}", e.what())));
  }
  Result<void> decoded;
  while (std::optional<FetchedSlice> slice = slices.receive()) {
    if (slice->error) {
      decoded = std::unexpected(std::move(*slice->error));
      break;
    }
    const PGresult* result = slice->result.get();
    const int rows = PQntuples(result);
    for (int row = 0; row < rows && decoded; ++row) {
      pq::decode_row_into(result, row, types, kNoCellLimits, batch.next_row());
      decoded = batch.flush_when_full();
    }
    if (!decoded) break;
  }
  slices.stop_receiving();
  receiver.join();
  if (!decoded) return decoded;
  // The FETCH still on its way is dropped with the connection.
  return batch.flush();
}

std::uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The statement prepared as the unnamed statement, with its columns.
struct Prepared {
  std::vector<PgTypeRef> types;
  std::vector<ColumnMeta> columns;
};

Result<Prepared> prepare(PgConnection& conn, TypeCache& types, std::string_view sql,
                         std::size_t values) {
  CV_TRY(check_statement_text(sql));
  const std::string text(sql);
  const auto prepare_unnamed = [&]() -> Result<void> {
    Result<pq::Result> prepared =
        conn.exec([&](PGconn* c) { return PQsendPrepare(c, "", text.c_str(), 0, nullptr); });
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    if (PQresultStatus(prepared->get()) != PGRES_COMMAND_OK)
      return std::unexpected(conn.error_of(prepared->get(), text));
    return {};
  };
  CV_TRY(prepare_unnamed());
  Result<pq::Result> described =
      conn.exec([](PGconn* c) { return PQsendDescribePrepared(c, ""); });
  if (!described) return std::unexpected(std::move(described.error()));
  if (PQresultStatus(described->get()) != PGRES_COMMAND_OK) {
    return std::unexpected(conn.error_of(described->get(), text));
  }
  const PGresult* description = described->get();
  CV_TRY(check_parameter_count(static_cast<std::size_t>(PQnparams(description)), values));
  const std::vector<std::uint32_t> oids = pq::column_oids(description);
  bool queried = false;
  Result<std::vector<PgTypeRef>> resolved = types.resolve(conn, oids, &queried);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // Reading the types replaced the unnamed statement: prepare it again.
  if (queried) CV_TRY(prepare_unnamed());
  Prepared out;
  out.columns = pq::column_metas(description, *resolved);
  out.types = std::move(*resolved);
  return out;
}

// A failure of the editor's connection that ended it (a server restart, a
// dropped network) is reported as the lost connection: libpq does not
// reconnect, so every later statement would fail the same way.
// A connection error the server sent over a connection still open is about
// another connection it made (dblink, a foreign server): an error of the
// statement, not of the session.
AppError lost_if_closed(PgConnection& conn, AppError error) {
  if (is_connection_lost(error)) return error;
  if (PQstatus(conn.raw()) != CONNECTION_OK) return connection_lost_error(error.message);
  if (error.kind == ErrorKind::network && error.code && error.code->starts_with("08")) {
    error.kind = ErrorKind::server;
    error.action.reset();
  }
  return error;
}

// The wait limit of the main connection for a statement time-out.
std::optional<std::chrono::milliseconds> statement_wait_limit(std::uint32_t timeout_secs) {
  if (timeout_secs == 0) return std::nullopt;
  return std::chrono::seconds(timeout_secs) + kTimeoutGrace;
}

// What is left of a command's time-out, in whole seconds (at least one).
std::uint32_t seconds_left(const ReadTimeoutScope::Bound& within) {
  const auto left = std::chrono::ceil<std::chrono::seconds>(within.until - Clock::now()).count();
  return static_cast<std::uint32_t>(std::clamp<long long>(left, 1, kMaxTimeoutSecs));
}

// The time-out the user set for the command, which its words name.
std::uint32_t named_seconds(const ReadTimeoutScope::Bound& within) {
  return static_cast<std::uint32_t>(
      std::clamp<long long>(within.timeout.count(), 1, kMaxTimeoutSecs));
}

// The bound of a statement or page: its time-out and the grace from now,
// or, within a command that waited for reads of its own first (the code a
// statement runs, the table a page reads), what is left of that command's
// and the grace, so that the user waits no longer for them all than for
// the statement alone.
std::optional<std::chrono::milliseconds> statement_bound(
    std::uint32_t timeout_secs, const std::optional<ReadTimeoutScope::Bound>& within) {
  std::optional<std::chrono::milliseconds> limit = statement_wait_limit(timeout_secs);
  if (!limit || !within) return limit;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(within->until + kTimeoutGrace - Clock::now());
  return std::clamp<std::chrono::milliseconds>(left, std::chrono::milliseconds(1), *limit);
}

// Puts the catalog connection's own bounds aside while the scope lasts:
// its silence is held to `limit`, and no moment ends it but the ones set
// within. The bounds before come back after it.
class OwnBounds {
 public:
  OwnBounds(PgConnection& connection, std::optional<std::chrono::milliseconds> limit,
            PgConnection::SilenceAsked asked = nullptr)
      : connection_(connection),
        outer_limit_(connection.wait_limit()),
        outer_bound_(connection.wait_bound()),
        outer_span_(connection.wait_bound_span()),
        outer_asked_(connection.silence_asked()) {
    connection.set_wait_limit(limit);
    connection.set_wait_bound(std::nullopt);
    connection.set_silence_asked(std::move(asked));
  }
  ~OwnBounds() {
    connection_.set_wait_limit(outer_limit_);
    connection_.set_wait_bound(outer_bound_, outer_span_);
    connection_.set_silence_asked(std::move(outer_asked_));
  }
  OwnBounds(const OwnBounds&) = delete;
  OwnBounds& operator=(const OwnBounds&) = delete;

 private:
  PgConnection& connection_;
  std::optional<std::chrono::milliseconds> outer_limit_;
  std::optional<std::chrono::steady_clock::time_point> outer_bound_;
  std::chrono::milliseconds outer_span_;
  PgConnection::SilenceAsked outer_asked_;
};

// Executes the prepared unnamed statement with its rows coming one by one.
Result<void> send_rows(PgConnection& conn, const std::vector<const char*>& values) {
  return conn.send([&](PGconn* c) {
    return PQsendQueryPrepared(c, "", static_cast<int>(values.size()), values.data(), nullptr,
                               nullptr, 1) == 1 &&
           PQsetSingleRowMode(c) == 1;
  });
}

// Rows of statements whose text DECLARE can wrap in a cursor.
bool cursor_statement(std::string_view sql) {
  const std::string word = leading_keyword(sql, Flavor::postgres);
  return word.starts_with("SELECT") || word.starts_with("WITH") || word.starts_with("VALUES") ||
         word.starts_with("TABLE") || word.starts_with("(");
}

}  // namespace

// ---- execute and fetch_more -------------------------------------------------

Result<StatementResult> PgSession::execute(std::string_view sql, Params params,
                                           std::uint32_t row_limit, std::uint32_t timeout_secs) {
  row_limit = std::clamp<std::uint32_t>(row_limit, 1, kMaxRowLimit);
  timeout_secs = std::min(timeout_secs, kMaxTimeoutSecs);
  CV_TRY(check_read_only(sql));

  std::lock_guard lock(main_mutex_);
  MainConnection& main = main_;
  give_up_pending(main);
  (void)main.notices.drain();

  PGconn* conn = main.connection->raw();
  if (PQstatus(conn) != CONNECTION_OK) {
    return std::unexpected(lost_before_sending(
        lost_if_closed(*main.connection, main.connection->connection_error())));
  }
  // The server stops the statement at its time-out; a server that says
  // nothing for longer than that is not there any more. Without one, a
  // silence is asked about apart, and lasts while the statement runs.
  if (timeout_secs > 0) {
    main.connection->set_wait_limit(statement_wait_limit(timeout_secs));
    main.connection->set_silence_asked(nullptr);
  } else {
    ask_when_silent(*main.connection, {});
  }
  // Outside a transaction a statement commits itself: one whose reply is
  // lost may have saved its changes.
  const bool autocommit = PQtransactionStatus(conn) == PQTRANS_IDLE;
  main.executed_at.reset();
  Result<StatementResult> result = [&]() -> Result<StatementResult> {
    const SideRegistration running(*this, *main.connection, SideEnd::by_server, Listing::main);
    // The server's time-out counts its own work; a reply that trickles in
    // is held to the same time as a whole.
    const std::optional<ReadTimeoutScope::Bound> within = ReadTimeoutScope::current();
    // Within a command that waited already, the server stops the statement
    // at what is left of the command's time-out, before the wait's own
    // bound (the grace past it) closes the connection and its transaction.
    const std::uint32_t server_secs =
        within && timeout_secs > 0 ? std::min(timeout_secs, seconds_left(*within)) : timeout_secs;
    // Past the command's time-out the server still gets its second (the
    // least it can be told) and half the grace to answer: a statement sent
    // then (the rollback to a read's savepoint that keeps the user's
    // transaction) would otherwise be closed locally before any reply.
    std::optional<std::chrono::milliseconds> wait = statement_bound(timeout_secs, within);
    if (wait && server_secs > 0) {
      wait = std::max<std::chrono::milliseconds>(
          *wait, std::chrono::seconds(server_secs) + kTimeoutGrace / 2);
    }
    const StatementBound bound(*main.connection, wait, std::chrono::seconds(timeout_secs));
    // A failed transaction refuses every statement but its end, the SET
    // too, which would keep the ROLLBACK from being sent: the time-out is
    // set once the transaction has ended, the wait is bounded meanwhile.
    if (main.applied_timeout != server_secs && PQtransactionStatus(conn) != PQTRANS_INERROR) {
      const bool in_transaction = PQtransactionStatus(conn) != PQTRANS_IDLE;
      // The statement itself has not been sent when its time-out fails.
      Result<void> limited = main.connection->run_simple(
          fmt::format("SET statement_timeout = {}", std::uint64_t{server_secs} * 1000));
      if (!limited) {
        AppError failed = lost_if_closed(*main.connection, std::move(limited.error()));
        return std::unexpected(is_connection_lost(failed) ? lost_before_sending(std::move(failed))
                                                          : std::move(failed));
      }
      main.applied_timeout = server_secs;
      main.timeout_set_in_transaction = in_transaction;
    }
    return run_on_main(main, sql, params, row_limit);
  }();
  after_statement(main, sql);
  if (main.pending) {
    main.pending_sql = std::string(sql);
    main.pending_autocommitted = autocommit;
  }
  if (!result) {
    (void)main.notices.drain();
    return std::unexpected(lost_if_closed(
        *main.connection,
        settle_given_up(main, std::move(result.error()), timeout_secs, sql, autocommit)));
  }
  result->notices = main.notices.drain();
  return result;
}

Result<void> PgSession::use_schema(std::string_view schema) {
  std::lock_guard lock(main_mutex_);
  MainConnection& main = main_;
  give_up_pending(main);
  PGconn* conn = main.connection->raw();
  if (PQstatus(conn) != CONNECTION_OK) {
    return std::unexpected(lost_if_closed(*main.connection, main.connection->connection_error()));
  }
  // A failed transaction takes nothing but its end: the ROLLBACK must still
  // run, and the path is set again with the next statements.
  if (PQtransactionStatus(conn) == PQTRANS_INERROR) return {};
  // public stays on the path for the functions and types extensions put there.
  std::string path = quote_identifier_double(schema);
  if (schema != "public") path += ", public";
  Result<void> set = main.connection->run_simple(fmt::format("SET search_path TO {}", path));
  if (!set) return std::unexpected(lost_if_closed(*main.connection, std::move(set.error())));
  return {};
}

Result<StatementResult> PgSession::run_on_main(MainConnection& main, std::string_view sql,
                                               Params params, std::uint32_t row_limit) {
  PgConnection& conn = *main.connection;
  Result<Prepared> prepared = prepare(conn, types_, sql, params.size());
  if (!prepared) return std::unexpected(std::move(prepared.error()));

  Result<std::vector<std::optional<std::string>>> texts = param_texts(params);
  if (!texts) return std::unexpected(std::move(texts.error()));
  const std::vector<const char*> values = pq::param_pointers(*texts);
  main.executed_at = Clock::now();
  CV_TRY(send_rows(conn, values));
  auto stream = std::make_unique<RowStream>(conn, prepared->types);
  Result<RowPage> page = read_page(*stream, row_limit, kPageCellLimits);
  if (!page) return std::unexpected(std::move(page.error()));

  StatementResult out;
  const bool has_columns = !prepared->columns.empty();
  if (has_columns) out.page = ResultPage{std::move(prepared->columns), std::move(page->rows)};
  out.has_more = page->has_more;
  if (page->has_more) {
    main.pending = std::move(stream);
  } else if (!has_columns) {
    out.affected_rows = stream->affected();
  }
  out.command_tag = leading_keyword(sql, Flavor::postgres);
  return out;
}

bool PgSession::give_up_pending(MainConnection& main) {
  if (!main.pending) return false;
  // Stop the server producing the result, then read what is left so the
  // connection is free; a server that falls silent meanwhile loses the
  // connection.
  PgConnection& conn = *main.connection;
  const std::optional<std::chrono::milliseconds> limit = conn.wait_limit();
  conn.set_wait_limit(limit ? std::min<std::chrono::milliseconds>(*limit, cancel_grace())
                            : cancel_grace());
  {
    // The statement is in flight until its rows are read: a request the
    // server has not taken by then could stop the next one.
    SideRegistration running(*this, conn, SideEnd::by_server, Listing::main);
    running.send_cancel();
    // Rows already on their way still come after the cancel: while they do,
    // a loaded machine may read them longer than the server's silence is
    // allowed to last.
    const StatementBound bound(conn, cancel_grace() * 4);
    main.pending.reset();
  }
  conn.set_wait_limit(limit);
  // Its end never came back: nothing of the session may stay open behind
  // the link.
  if (conn.take_cancel_end_unheard()) (void)end_backend_apart(database_or_current({}), main_pid_);
  return true;
}

bool PgSession::release_result() {
  std::lock_guard lock(main_mutex_);
  if (!give_up_pending(main_)) return false;
  after_statement(main_, {});
  return true;
}

void PgSession::after_statement(MainConnection& main, std::string_view sql) {
  if (!main.timeout_set_in_transaction || main.pending) return;
  // A SET inside a transaction is undone when the transaction (or the
  // savepoint) rolls back; send it again with the next statement.
  const bool ended = PQtransactionStatus(main.connection->raw()) == PQTRANS_IDLE;
  if (ended || transaction_effect(sql, Flavor::postgres) == TxEffect::rollback_to_savepoint) {
    main.applied_timeout.reset();
    main.timeout_set_in_transaction = false;
  }
}

Result<RowsPage> PgSession::fetch_more(std::uint32_t limit) {
  const Clock::time_point start = Clock::now();
  std::lock_guard lock(main_mutex_);
  MainConnection& main = main_;
  if (!main.pending) {
    return std::unexpected(
        AppError::invalid_input("No more rows: the result was closed by a newer query."));
  }
  limit = std::clamp<std::uint32_t>(limit, 1, kMaxRowLimit);
  std::unique_ptr<RowStream> stream = std::move(main.pending);
  Result<RowPage> page = [&] {
    const SideRegistration running(*this, *main.connection, SideEnd::by_server, Listing::main);
    const std::optional<std::chrono::milliseconds> timeout =
        main.applied_timeout.value_or(0) == 0 ? std::nullopt
                                              : std::optional(std::chrono::milliseconds(std::chrono::seconds(*main.applied_timeout)));
    const StatementBound bound(*main.connection, main.connection->wait_limit(), timeout);
    return read_page(*stream, limit, kPageCellLimits);
  }();
  if (!page) {
    return std::unexpected(lost_if_closed(
        *main.connection,
        settle_given_up(main, std::move(page.error()), main.applied_timeout.value_or(0),
                        main.pending_sql, main.pending_autocommitted)));
  }
  if (page->has_more) {
    main.pending = std::move(stream);
  } else {
    stream.reset();
    after_statement(main, {});
  }
  return RowsPage{std::move(page->rows), page->has_more, elapsed_ms(start)};
}

Result<void> PgSession::cancel() { return cancel_work(std::nullopt); }

std::chrono::milliseconds PgSession::cancel_taken_bound() const {
  return cancel_hear_bound(kCancelTakenBound, round_trip_);
}

std::chrono::milliseconds PgSession::cancel_grace() const {
  // The request and the statement's error cross the link once more than
  // near by: the grace grows by what the taking may take beyond its own.
  return kCancelGrace + (cancel_taken_bound() - kCancelTakenBound);
}

Result<void> PgSession::cancel_for(JobId job) { return cancel_work(job); }

Result<void> PgSession::cancel_work(std::optional<JobId> job) {
  // An export's or a page's connection is given up at once, and the request
  // only spares the server the rest of the work; edits and catalog reads
  // end with the server's cancel error, or lose their connection after the
  // grace.
  std::vector<std::shared_ptr<SideStatement>> by_server;
  {
    std::lock_guard lock(exports_mutex_);
    if (job) ++job_cancels_[*job];
    else ++all_cancels_;
    for (const std::shared_ptr<Pending>& pending : pendings_) {
      if (!job || (pending->job_cancel_reaches && pending->job == *job)) pending->stop.store(true);
    }
    for (const std::shared_ptr<SideStatement>& running : side_statements_) {
      if (job && running->job != *job) continue;
      const bool at_once = running->end == SideEnd::at_once;
      running->interrupt->give_up_at(at_once ? Clock::now() : Clock::now() + cancel_grace());
      const bool first = !running->cancel_sent.exchange(true);
      if (running->end == SideEnd::by_server_resent) {
        // Sent again on each call: a request that came while the
        // connection was between statements reached nothing.
        by_server.push_back(running);
      } else if (first && running->end == SideEnd::by_server) {
        by_server.push_back(running);
      } else if (first) {
        // The connection is given up, so a late request meets no one.
        (void)send_cancel(running->cancel, password(), std::chrono::milliseconds(0));
      }
    }
  }
  // A server that does not take the request within its short bound (one
  // stopped mid-wait) will not end the statement either: the wait ends then
  // rather than after the whole grace.
  for (std::shared_ptr<SideStatement>& running : by_server) send_beside(std::move(running));
  std::shared_ptr<SideStatement> main;
  {
    std::lock_guard lock(exports_mutex_);
    main = main_statement_;
    // A job's cancel reaches the main connection only while the job itself
    // runs a statement there (a restore's CREATE DATABASE); the editor's
    // statement runs on.
    if (main && job && *job != kNoJob && main->job != *job) main.reset();
    // The statement ends with the server's cancel error; a server that
    // cannot act on the request loses the connection after a short while.
    // Listed, the statement has not ended: the bound is its own.
    if (main) main->interrupt->give_up_at(Clock::now() + cancel_grace());
  }
  if (main) send_beside(std::move(main));
  return {};
}

Result<void> PgSession::send_while_in_flight(SideStatement& running) {
  std::lock_guard lock(running.send_mutex);
  if (running.ended) return {};
  // The server takes the request once it has signalled the backend, so a
  // statement sent after the answer cannot be the one it stops.
  Result<bool> answered = send_cancel_answered(running.cancel, password(),
                                               cancel_hear_bound(kCancelSendBound, round_trip_));
  if (!answered) return std::unexpected(std::move(answered.error()));
  if (*answered) running.interrupt->note_taken();
  else running.unanswered_send = true;
  return {};
}

void PgSession::send_beside(std::shared_ptr<SideStatement> running) {
  const std::optional<std::string_view> saved = password();
  std::optional<std::string> secret = saved ? std::optional<std::string>(std::string(*saved)) : std::nullopt;
  auto send = [running, secret = std::move(secret), bound = cancel_taken_bound()] {
    std::lock_guard lock(running->send_mutex);
    if (running->ended) return;
    // As send_while_in_flight.
    Result<bool> answered = send_cancel_answered(running->cancel, secret, bound);
    if (answered && *answered) {
      running->interrupt->note_taken();
      // A server process that acts on the request ends its statement
      // within milliseconds of the taking; one whose end does not come as
      // soon (stopped, or behind a link gone quiet) is waited for no longer
      // than the taking itself was.
      running->interrupt->give_up_at(Clock::now() + bound);
      return;
    }
    if (answered) running->unanswered_send = true;
    // A server that does not take the request (stopped, unreachable) will
    // not end the statement either: waiting out the grace waits for nothing.
    running->interrupt->give_up_at(Clock::now());
  };
  try {
    // The cancel answers at once; a silent server holds this thread.
    std::thread(std::move(send)).detach();
  } catch (const std::system_error&) {
    send();
  }
}

std::uint64_t PgSession::cancels_of(JobId job) const {
  std::lock_guard lock(exports_mutex_);
  const auto found = job_cancels_.find(job);
  return all_cancels_ + (found == job_cancels_.end() ? 0 : found->second);
}

// ---- grid pages ---------------------------------------------------------------

namespace {

// One grid page on `conn`, all its rows read at once in binary.
Result<ResultPage> read_grid_page(PgConnection& conn, TypeCache& types, std::string_view sql,
                                  Params params, const CellLimits& limits) {
  Result<Prepared> prepared = prepare(conn, types, sql, params.size());
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  Result<std::vector<std::optional<std::string>>> texts = param_texts(params);
  if (!texts) return std::unexpected(std::move(texts.error()));
  const std::vector<const char*> values = pq::param_pointers(*texts);
  Result<pq::Result> answer = conn.exec([&](PGconn* c) {
    return PQsendQueryPrepared(c, "", static_cast<int>(values.size()), values.data(), nullptr,
                               nullptr, 1);
  });
  if (!answer) return std::unexpected(std::move(answer.error()));
  const PGresult* result = answer->get();
  if (!pq::succeeded(result)) return std::unexpected(conn.error_of(result));
  ResultPage page;
  page.columns = std::move(prepared->columns);
  const int rows = PQntuples(result);
  page.rows.reserve(static_cast<std::size_t>(rows));
  for (int row = 0; row < rows; ++row) {
    page.rows.push_back(pq::decode_row(result, row, prepared->types, limits));
  }
  return page;
}

}  // namespace

Result<ResultPage> PgSession::query_page(std::string_view database, std::string_view sql,
                                         Params params, const CellLimits& limits) {
  // A program's read for a command the user waits on (a schema diff's look
  // at the catalogue) ends with what is left of that command's time-out.
  if (const std::optional<ReadTimeoutScope::Bound> within = ReadTimeoutScope::current()) {
    return catalog_page(database, sql, params, limits, seconds_left(*within), within);
  }
  return catalog_page(database, sql, params, limits, std::nullopt);
}

Result<ResultPage> PgSession::query_page_within(std::string_view database, std::string_view sql,
                                                Params params, const CellLimits& limits,
                                                std::uint32_t timeout_secs) {
  timeout_secs = std::min(timeout_secs, kMaxTimeoutSecs);
  // A read of a command that waited already (a page after the look at its
  // table) gets no fresh time-out: what is left of the command's.
  if (const std::optional<ReadTimeoutScope::Bound> within = ReadTimeoutScope::current();
      within && timeout_secs > 0) {
    const std::uint32_t left = seconds_left(*within);
    if (left < timeout_secs) return catalog_page(database, sql, params, limits, left, within);
  }
  return catalog_page(database, sql, params, limits, timeout_secs);
}

Result<ResultPage> PgSession::catalog_page(std::string_view database, std::string_view sql,
                                           Params params, const CellLimits& limits,
                                           std::optional<std::uint32_t> timeout_secs,
                                           const std::optional<ReadTimeoutScope::Bound>& within) {
  CV_TRY(check_read_only(sql));
  const std::uint64_t cancels_before = cancels_of(current_job());
  const auto cancelled_meanwhile = [&] { return cancels_of(current_job()) != cancels_before; };
  const auto cancelled = [] { return AppError::cancelled("The statement was cancelled."); };
  // Until the page's statement runs, its cancel ends the wait for the
  // connection, being opened or busy with the reads queued before it.
  const PendingScope pending(*this, true);
  Result<std::shared_ptr<CatalogConnection>> catalog = catalog_connection(database, pending.stop());
  if (!catalog) {
    if (cancelled_meanwhile()) return std::unexpected(cancelled());
    return std::unexpected(std::move(catalog.error()));
  }
  const std::uint32_t seconds = timeout_secs.value_or(0);
  // The page runs under its own time-out on the server (the program's own
  // reads under the catalog connection's minute); the explorer's reads set
  // the minute back when they need it, so a run of pages sets it once.
  const std::uint64_t server_timeout_ms = std::uint64_t{timeout_secs.value_or(kCatalogStatementTimeoutSecs)} * 1000;
  std::optional<Result<ResultPage>> read = (*catalog)->with_connection_unless(
      pending.stop(), [&](PgConnection& conn) -> Result<ResultPage> {
        // A page with a time-out is a statement the user asked for: held to
        // that time-out, silence included, not to the explorer's short
        // bound; with 0, a silence is asked about and lasts while the page's
        // statement runs. The program's own reads (a restore's or a
        // monitor's look at the catalogue) keep the explorer's bound, so
        // that a stopped server ends them within the connect time-out.
        std::optional<OwnBounds> own;
        if (timeout_secs && seconds > 0) own.emplace(conn, statement_wait_limit(seconds));
        if (timeout_secs && seconds == 0) own.emplace(conn, browse_wait_limit(), silence_asked_for(conn, database));
        const StatementBound bound(conn, statement_bound(seconds, within),
                                   std::chrono::seconds(within ? named_seconds(*within) : seconds));
        const SideRegistration registration(*this, conn, SideEnd::at_once);
        if (pending.stop().load()) return std::unexpected(cancelled());
        Result<ResultPage> page = read_past_stray_cancel(conn, [&]() -> Result<ResultPage> {
          CV_TRY(conn.keep_server_statement_timeout(server_timeout_ms));
          return read_grid_page(conn, types_, sql, params, limits);
        });
        if (!page && (registration.cancelled() || cancelled_meanwhile())) {
          return std::unexpected(cancelled());
        }
        return page;
      });
  if (!read) return std::unexpected(cancelled());
  return std::move(*read);
}

// ---- export streams -------------------------------------------------------------

namespace {

// Whether the backend `pid`, told to end, is gone from the server's
// activity by `until`, as `conn` sees it; a failed look is no sign that it
// lingers.
bool gone_within(PgConnection& conn, std::int64_t pid, Clock::time_point until) {
  const std::string present =
      fmt::format("SELECT 1 FROM pg_catalog.pg_stat_activity WHERE pid OPERATOR(pg_catalog.=) {}", pid);
  conn.set_wait_bound(until, std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()));
  for (;;) {
    Result<pq::Result> answer = conn.exec([&](PGconn* c) { return PQsendQuery(c, present.c_str()); });
    if (!answer || PQresultStatus(answer->get()) != PGRES_TUPLES_OK) return true;
    if (PQntuples(answer->get()) == 0) return true;
    if (Clock::now() + std::chrono::milliseconds(20) >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

PgSession::SideRegistration::SideRegistration(PgSession& session, PgConnection& connection,
                                              SideEnd end, Listing listing)
    : session_(session),
      listing_(listing),
      running_(std::make_shared<SideStatement>(connection.cancel_key(), connection.interrupt(),
                                               PQbackendPID(connection.raw()), end, current_job())) {
  // A cancel meant for the connection's last statement is not this one's.
  running_->interrupt->clear();
  std::lock_guard lock(session_.exports_mutex_);
  if (listing_ == Listing::main) {
    session_.main_statement_ = running_;
  } else {
    session_.side_statements_.push_back(running_);
  }
}

bool PgSession::SideRegistration::finish() {
  std::lock_guard lock(running_->send_mutex);
  running_->ended = true;
  return std::exchange(running_->unanswered_send, false);
}

PgSession::SideRegistration::~SideRegistration() {
  {
    std::lock_guard lock(session_.exports_mutex_);
    if (listing_ == Listing::main) {
      session_.main_statement_.reset();
    } else {
      std::erase(session_.side_statements_, running_);
    }
  }
  // A shared connection's next statement is no longer this one: a request
  // still on its way is the next reader's to bear.
  if (finish()) running_->cancel->note_stray();
  running_->interrupt->clear();
}

PgSession::PendingScope::PendingScope(PgSession& session, bool job_cancel_reaches)
    : session_(session), pending_(std::make_shared<Pending>(current_job(), job_cancel_reaches)) {
  std::lock_guard lock(session_.exports_mutex_);
  session_.pendings_.push_back(pending_);
}

PgSession::PendingScope::~PendingScope() {
  std::lock_guard lock(session_.exports_mutex_);
  std::erase(session_.pendings_, pending_);
}

Result<OpenedConnection> PgSession::open_stoppable(std::string_view database, ConnectPurpose purpose,
                                                   std::uint32_t lock_timeout_ms) {
  const PendingScope pending(*this, true);
  return open_until(database, purpose, pending.stop(), lock_timeout_ms);
}

PgSession::EarlyLook::EarlyLook(const ConnectRequest& request, std::string database,
                                Clock::time_point at) {
  try {
    opener_ = std::thread([this, request, database = std::move(database), at] {
      {
        std::unique_lock lock(mutex_);
        changed_.wait_until(lock, at, [this] { return dropped_ || start_now_; });
        if (dropped_) return;
        started_ = Clock::now();
      }
      Result<OpenedConnection> opened =
          open_pg_connection(request, database, ConnectPurpose::catalog, &stop_, false);
      std::lock_guard lock(mutex_);
      opened_ = std::move(opened);
      changed_.notify_all();
    });
  } catch (const std::system_error& e) {
    // No thread to open it: the look finds no connection, as one the
    // server never answered.
    started_ = Clock::now();
    opened_ =
        std::unexpected(AppError::internal(fmt::format("Could not start a thread: {}", e.what())));
  }
}

PgSession::EarlyLook::~EarlyLook() {
  stop_.store(true);
  {
    std::lock_guard lock(mutex_);
    dropped_ = true;
    changed_.notify_all();
  }
  if (opener_.joinable()) opener_.join();
}

Clock::time_point PgSession::EarlyLook::start() {
  std::lock_guard lock(mutex_);
  if (started_) return *started_;
  start_now_ = true;
  changed_.notify_all();
  return Clock::now();
}

std::optional<Result<OpenedConnection>> PgSession::EarlyLook::take(const std::atomic<bool>& stop) {
  std::unique_lock lock(mutex_);
  start_now_ = true;
  changed_.notify_all();
  // The caller's stop is a flag of its own: looked at often enough that
  // the look ends within a tenth of a second of it, as an opening does.
  while (!opened_) {
    if (stop.load()) {
      stop_.store(true);
      return std::nullopt;
    }
    changed_.wait_for(lock, std::chrono::milliseconds(20));
  }
  std::optional<Result<OpenedConnection>> taken = std::move(opened_);
  opened_.reset();
  return taken;
}

std::optional<BackendSeen> PgSession::end_backend_apart(std::string_view database, std::int64_t pid,
                                                        std::string_view statement,
                                                        std::optional<Clock::time_point> sent_at,
                                                        std::chrono::milliseconds patience,
                                                        bool* unanswered, EarlyLook* early) {
  const Clock::time_point now = Clock::now();
  const std::chrono::milliseconds short_bound = cancel_hear_bound(kCancelSendBound, round_trip_);
  // A connection opening ahead has spent part of the patience already.
  const Clock::time_point opening_since = early != nullptr ? std::min(early->start(), now) : now;
  const Clock::time_point until =
      std::max(now + short_bound, opening_since + short_bound + patience);
  const auto bound = std::chrono::ceil<std::chrono::milliseconds>(until - now);
  // A backend ends within milliseconds of being told to; one still there
  // after this acts on nothing.
  const Clock::time_point gone_by = until + kBackendGoneBound;
  std::atomic<bool> stop{false};
  // A role may end its own backends; the user's name keeps a process id
  // the server gave again meanwhile from being another's. What the backend
  // was doing is read in the same look that ends it.
  const std::string terminate = fmt::format(
      "SELECT pg_catalog.pg_terminate_backend(pid)::text, "
      "(state OPERATOR(pg_catalog.=) 'active')::text, (xact_start IS NOT NULL)::text, "
      "(query OPERATOR(pg_catalog.<>) '')::text, "
      "query, "
      "pg_catalog.date_part('epoch', pg_catalog.clock_timestamp() OPERATOR(pg_catalog.-) "
      "state_change)::text "
      "FROM pg_catalog.pg_stat_activity "
      "WHERE pid OPERATOR(pg_catalog.=) {} AND usename OPERATOR(pg_catalog.=) CURRENT_USER",
      pid);
  std::optional<BackendSeen> seen;  // written by the asker, read once it is joined
  std::thread asker;
  std::promise<void> done;
  std::future<void> asked = done.get_future();
  try {
    asker = std::thread([&] {
      Result<OpenedConnection> opened = [&]() -> Result<OpenedConnection> {
        if (early == nullptr)
          return open_pg_connection(request_, database, ConnectPurpose::catalog, &stop, false);
        std::optional<Result<OpenedConnection>> taken = early->take(stop);
        if (!taken)
          return std::unexpected(
              AppError::cancelled("The connection was not opened: it was cancelled."));
        return std::move(*taken);
      }();
      if (opened) {
        opened->connection->set_wait_bound(until, bound);
        // The backend's own text comes back to be matched here: sent, the
        // statement's bytes would reach the server once more.
        Result<pq::Result> answer = opened->connection->exec([&](PGconn* c) {
          return PQsendQueryParams(c, terminate.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
        });
        if (answer && PQresultStatus(answer->get()) == PGRES_TUPLES_OK) {
          const Clock::time_point answered = Clock::now();
          const PGresult* rows = answer->get();
          const auto yes = [&](int column) { return std::string_view(PQgetvalue(rows, 0, column)) == "true"; };
          // A backend the server would not end is as good as unasked.
          if (PQntuples(rows) == 0) {
            seen.emplace();
          } else if (PQntuples(rows) == 1 && PQnfields(rows) == 6 && yes(0)) {
            // The server keeps the start of a long text only (whole
            // characters within track_activity_query_size bytes).
            const std::string_view query(PQgetvalue(rows, 0, 4));
            const bool same = !statement.empty() && !query.empty() && statement.starts_with(query);
            seen = BackendSeen{true, yes(1), yes(2), yes(3) ? std::optional<bool>(same) : std::nullopt};
            // The state's age on the server's clock, read before the answer
            // came: older than the time since the send, it was set before
            // the statement could arrive.
            // Read apart from the locale, which may write another decimal
            // sign than the server's.
            double age_secs = 0;
            const char* age = PQgetvalue(rows, 0, 5);
            if (sent_at && PQgetisnull(rows, 0, 5) == 0 &&
                std::from_chars(age, age + std::strlen(age), age_secs).ec == std::errc() &&
                std::chrono::duration<double>(age_secs) > answered - *sent_at) {
              seen->ran_statement = false;
            }
          }
        }
        // The server answered: the look whether the backend went ends by
        // itself, within its own bound.
        done.set_value();
        // Counted from the answer: a backend ends within milliseconds of
        // being told to, and the caller waits on this look.
        if (seen && seen->found) {
          seen->lingers = !gone_within(*opened->connection, pid,
                                       std::min(gone_by, Clock::now() + kBackendGoneBound));
        }
        return;
      }
      done.set_value();
    });
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  // Past the bound the open gives up within a tenth of a second, and the
  // ask at the bound.
  const bool answered = asked.wait_until(until) == std::future_status::ready;
  if (!answered) stop.store(true);
  asker.join();
  if (unanswered != nullptr) *unanswered = !answered;
  return seen;
}

namespace {

// The server took the cancel, but the session's server process ended
// neither the statement nor the session when told to (it may be stopped):
// the session ends once that process runs again.
constexpr std::string_view kProcessNotEnded =
    "The server took the request to cancel the statement, but the session's server process ended neither the "
    "statement nor the session when told to (it may be stopped), so the session is being ended on the server, "
    "where it ends once that process runs again, and the connection was closed.";

// The session's backend was ended after a cancel the server took whose end
// never came back over the session's link.
AppError ended_at_cancel_error(const BackendSeen& seen) {
  const bool lingers = seen.found && seen.lingers;
  AppError error = connection_lost_error(
      !seen.found ? "The server stopped the statement when asked to, but its answer did not come back over the "
                    "connection, and the session had already ended on the server; the connection was closed."
      : lingers ? std::string_view(kProcessNotEnded)
      : seen.running
          ? "The server did not stop the statement when asked to, so the session was ended on the server and the "
            "connection closed."
          : "The server stopped the statement when asked to, but its answer did not come back over the connection, "
            "so the session was ended on the server and the connection closed.");
  error.kind = ErrorKind::cancelled;
  error.message = std::string(lingers ? kBeingEndedAtCancelWords : kEndedAtCancelWords);
  return error;
}

// How the words tell the end of a session seen on the server: done, or,
// for one whose process had not ended yet, still going on.
std::string_view ending_words(const BackendSeen& seen) {
  return seen.found && seen.lingers ? "is being ended" : "was then ended";
}

// The session's backend was ended after a time-out whose reply never came:
// what it was doing then says how the statement, and its transaction, ended.
// `asked`: the backend was asked about the statement (ran_statement); an
// idle one that shows no sign of having read it may never have started it.
AppError ended_at_timeout_error(AppError error, const BackendSeen& seen, bool asked) {
  const std::string_view ended = ending_words(seen);
  const std::string fate =
      !seen.found
          ? "Its session had already ended on the server, which rolls back a transaction not committed."
      : seen.in_transaction
          ? fmt::format("Its session {} on the server: the statement had not completed, and its transaction {}.",
                        ended, seen.lingers ? "is rolled back with it" : "was rolled back")
      : !asked || seen.ran_statement == true
          ? fmt::format("The statement had completed on the server, leaving no transaction open; its session {} "
                        "there.",
                        ended)
      : seen.ran_statement == false
          ? fmt::format("The statement had not reached the server, so it did not run; its session {} there, "
                        "leaving no transaction open.",
                        ended)
          : fmt::format("The statement may not have run on the server; its session {} there, leaving no "
                        "transaction open.",
                        ended);
  error.message = fmt::format("{} {}", error.message, fate);
  return error;
}

// The same for a statement that changes data, run outside a transaction:
// whether its changes were saved, as far as its backend showed it (none: not
// seen, or seen with no statement text). `executed`: its Execute was sent;
// one given up while it was only being prepared never ran, which no look at
// its backend is needed to tell.
AppError autocommitted_fate_error(AppError error, const std::optional<BackendSeen>& seen,
                                  bool executed) {
  if (!executed && (!seen || !seen->found)) {
    error.message = fmt::format(
        "{} The statement had only been sent to be prepared and was never run, so nothing of it "
        "was saved.",
        error.message);
    return error;
  }
  const std::string_view ended = seen ? ending_words(*seen) : std::string_view();
  const std::string fate =
      !seen || !seen->found || (!seen->running && !seen->ran_statement)
          ? "The statement changes data, and its changes may have been saved on the server."
      : seen->running
          ? (seen->lingers ? "Its session is being ended on the server while the statement still runs there, which "
                             "rolls its changes back: nothing of it is saved."
                           : "Its session was then ended on the server while the statement still ran, which rolled "
                             "its changes back: nothing of it was saved.")
      : seen->in_transaction
          ? fmt::format("Its session {} on the server: the statement had not completed, and its transaction {}.",
                        ended, seen->lingers ? "is rolled back with it" : "was rolled back")
      : *seen->ran_statement
          ? fmt::format("The statement had completed on the server, so its changes were saved; its session {} there.",
                        ended)
          : fmt::format("The statement had not reached the server, so nothing of it was saved; its session {} there.",
                        ended);
  error.message = fmt::format("{} {}", error.message, fate);
  // Run again blindly, a saved change would be made twice.
  if (!seen || !seen->found || (!seen->running && seen->ran_statement != false && !seen->in_transaction)) {
    error.action = "Reconnect and check the data before running the statement again.";
  }
  return error;
}

// Whether `sql` may change data (a read keeps a lost reply's own words).
bool changes_data(std::string_view sql) {
  const std::vector<StatementInfo> statements = analyze_statements(sql, Flavor::postgres);
  return std::any_of(statements.begin(), statements.end(), [](const StatementInfo& s) { return s.writes; });
}

}  // namespace

AppError PgSession::settle_given_up(MainConnection& main, AppError error,
                                    std::uint32_t timeout_secs, std::string_view statement,
                                    bool autocommitted_statement) {
  PgConnection& conn = *main.connection;
  const std::string_view autocommitted = autocommitted_statement ? statement : std::string_view();
  const bool in_transaction = !statement.empty() && !autocommitted_statement;
  const bool commits_changes = !autocommitted.empty() && changes_data(autocommitted);
  const bool executed = main.executed_at.has_value();
  const auto end_apart = [&](std::string_view asked) {
    bool unanswered = false;
    std::optional<BackendSeen> seen =
        end_backend_apart(database_or_current({}), main_pid_, asked, main.executed_at,
                          std::chrono::milliseconds(0), &unanswered);
    // What the server left unanswered then it would leave unanswered for
    // the caller's own new connection too.
    if (unanswered) error.stop_unreached = true;
    // Given up while it was being prepared, the statement never ran.
    if (seen && !asked.empty() && !main.executed_at) seen->ran_statement = false;
    return seen;
  };
  if (conn.take_cancel_end_unheard()) {
    const std::optional<BackendSeen> seen =
        end_apart(commits_changes ? autocommitted : std::string_view());
    if (!seen) return error;
    AppError ended = ended_at_cancel_error(*seen);
    // A transaction's COMMIT whose backend shows it idle, out of the
    // transaction, had run before the cancel came: it committed.
    const std::string word =
        in_transaction ? leading_keyword(statement, Flavor::postgres) : std::string();
    if ((word == "COMMIT" || word == "END") && seen->found && !seen->running &&
        !seen->in_transaction && !seen->lingers) {
      ended.message = std::string(kCommittedBeforeCancelWords);
      ended.detail =
          "The statement was no longer running when the server was asked to stop it, and its "
          "answer did "
          "not come back over the connection, so the session was ended on the server and the "
          "connection "
          "closed.";
      ended.action = "Reconnect to open a new connection; the changes are saved.";
      return ended;
    }
    if (!commits_changes) return ended;
    if (seen->running) return autocommitted_fate_error(std::move(ended), seen, executed);
    // No longer running is no proof either way: the cancel may have stopped
    // the statement (its COMMIT too), or come once it had committed.
    ended.detail = seen->lingers ? std::string(kProcessNotEnded)
                                 : "The server took the request to cancel the statement, but the statement's end "
                                   "did not come back over its connection, so the session was ended on the server "
                                   "and the connection closed.";
    const bool reached = seen->ran_statement != false;
    return autocommitted_fate_error(std::move(ended), reached ? std::nullopt : seen, executed);
  }
  // A cancel that closed the connection on a reply still arriving: the
  // statement had run, and one that commits itself may have saved its
  // changes.
  if (commits_changes && error.kind == ErrorKind::cancelled &&
      error.code == std::optional<std::string>(std::string(kConnectionLostCode))) {
    return autocommitted_fate_error(std::move(error), std::nullopt, executed);
  }
  const std::optional<std::chrono::milliseconds> quiet = conn.quiet_when_abandoned();
  const std::chrono::milliseconds quiet_enough =
      std::max<std::chrono::milliseconds>(kQuietReply, std::chrono::seconds(timeout_secs) / 2);
  // A wait given up after the statement went out: a reply that trickled
  // came over a live link, whose close the server hears, so only a quiet
  // one's backend is asked about (and ended).
  if (!autocommitted.empty() && error.kind == ErrorKind::timeout &&
      error.code == std::optional<std::string>(std::string(kConnectionLostCode)) && changes_data(autocommitted)) {
    const std::optional<BackendSeen> seen =
        quiet && *quiet >= quiet_enough ? end_apart(autocommitted) : std::nullopt;
    return autocommitted_fate_error(std::move(error), seen, executed);
  }
  // A reply that was arriving when the time ran out came over a link that
  // was alive then, whose close the server hears unless it died under the
  // reply: a transaction left open there would hold its locks, so its
  // backend is ended whatever the reply did.
  if (error.kind != ErrorKind::timeout || !is_connection_lost(error) || timeout_secs == 0) return error;
  if (!quiet || (*quiet < quiet_enough && !in_transaction)) return error;
  const std::optional<BackendSeen> seen = end_apart(statement);
  // What went unanswered came before the statement (its time-out's SET):
  // a backend seen idle then never read the statement at all.
  if (is_lost_before_sending(error)) {
    error.message += seen ? " The statement had not been sent, so it did not run; its session was then ended on the "
                            "server."
                          : " The statement had not been sent, so it did not run.";
    return error;
  }
  return seen ? ended_at_timeout_error(std::move(error), *seen, !statement.empty()) : error;
}

Result<OpenedConnection> PgSession::open_until(std::string_view database, ConnectPurpose purpose,
                                               const std::atomic<bool>& stop, std::uint32_t lock_timeout_ms) {
  // A server that stops while the connection opens must not hold a cancel
  // until the connect time-out.
  ConnectRequest bounded = request_;
  if (lock_timeout_ms != 0 && (bounded.lock_timeout_ms == 0 || bounded.lock_timeout_ms > lock_timeout_ms)) {
    bounded.lock_timeout_ms = lock_timeout_ms;
  }
  // A read the user waits on (a Save's look at its table, a compare's) opens
  // within what is left of their time-out, as its statement ends within it.
  std::optional<Clock::time_point> by;
  if (const CatalogReadBound* own = CatalogReadBound::current()) {
    by = own->until() + own->grace();
  } else if (const std::optional<ReadTimeoutScope::Bound> within = ReadTimeoutScope::current()) {
    by = within->until + kTimeoutGrace;
  }
  if (by) {
    const auto left = std::chrono::ceil<std::chrono::seconds>(*by - Clock::now()).count();
    bounded.config.connect_timeout_secs = static_cast<std::uint32_t>(std::clamp<long long>(
        left, 1, std::max<long long>(bounded.config.connect_timeout_secs, 1)));
  }
  ++unconfirmed_;
  // Given up while the server's answer still came, the connection's close
  // reaches the server too.
  bool still_heard = false;
  Result<OpenedConnection> opened =
      open_pg_connection(bounded, database, purpose, &stop, true, &still_heard);
  if (opened || !open_may_have_signed_in(opened.error()) || still_heard) --unconfirmed_;
  if (opened) opened->connection->note_loss_in(lost_backends_);
  return opened;
}

namespace {

// A stream's wait on a lock, which the server ended at the statement
// time-out (the connection's lock_timeout), told as that wait: it names the
// table where the server shows one of the statement's tables held by
// another session (the wait itself is over, so what it waited for is no
// longer shown). The look may wait on a catalogue that is held: only
// briefly, and without it the words name no table.
AppError held_lock_error(PgConnection& conn, std::string_view sql, std::uint32_t timeout_secs, AppError error) {
  std::optional<std::string> table;
  const auto look = [&]() -> Result<void> {
    if (PQtransactionStatus(conn.raw()) != PQTRANS_IDLE) CV_TRY(conn.run_simple("ROLLBACK"));
    CV_TRY(conn.run_simple("SET lock_timeout = 1000"));
    const std::string held =
        "SELECT DISTINCT pg_catalog.quote_ident(n.nspname) OPERATOR(pg_catalog.||) '.' OPERATOR(pg_catalog.||) "
        "pg_catalog.quote_ident(c.relname), c.relname FROM pg_catalog.pg_locks l "
        "JOIN pg_catalog.pg_class c ON c.oid OPERATOR(pg_catalog.=) l.relation "
        "JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) c.relnamespace "
        "WHERE l.granted AND l.mode OPERATOR(pg_catalog.=) 'AccessExclusiveLock' "
        "AND l.pid OPERATOR(pg_catalog.<>) pg_catalog.pg_backend_pid() ORDER BY 1";
    Result<pq::Result> answer = conn.exec([&](PGconn* c) { return PQsendQuery(c, held.c_str()); });
    if (!answer) return std::unexpected(std::move(answer.error()));
    const PGresult* rows = answer->get();
    if (PQresultStatus(rows) != PGRES_TUPLES_OK) return std::unexpected(conn.error_of(rows));
    const auto lowered = [](std::string_view from) {
      std::string out(from);
      for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return out;
    };
    const std::string text = lowered(sql);
    for (int row = 0; row < PQntuples(rows) && !table; ++row) {
      const std::string name = lowered(PQgetvalue(rows, row, 1));
      // The name as a word of the statement's text.
      for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
        const auto word_char = [](char ch) {
          return std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '_' || ch == '$';
        };
        const std::size_t end = at + name.size();
        if ((at == 0 || !word_char(text[at - 1])) && (end == text.size() || !word_char(text[end]))) {
          table = PQgetvalue(rows, row, 0);
          break;
        }
      }
    }
    return {};
  };
  (void)look();
  AppError told = AppError::timeout(
      table ? fmt::format("The statement waited longer than {} s for the table {}, which another session holds, "
                          "and was stopped.",
                          timeout_secs, *table)
            : fmt::format("The statement waited longer than {} s for a table another session holds, and was "
                          "stopped.",
                          timeout_secs));
  told.code = error.code;
  told.detail = error.detail ? error.message + " " + *error.detail : error.message;
  told.action = "End that session or wait until it ends, then try again; or raise the statement timeout in Settings.";
  return told;
}

}  // namespace

Result<void> PgSession::stream_rows(std::string_view database, std::string_view sql, Params params,
                                    const RowSink& sink) {
  return stream_rows_within(database, sql, params, sink, 0);
}

Result<void> PgSession::stream_rows_within(std::string_view database, std::string_view sql,
                                           Params params, const RowSink& sink,
                                           std::uint32_t timeout_secs) {
  return stream_rows_bounded(database, sql, params, sink, timeout_secs);
}

Result<void> PgSession::stream_rows_each_within(std::string_view database, std::string_view sql,
                                                Params params, const RowSink& sink,
                                                std::uint32_t timeout_secs) {
  return stream_rows_bounded(database, sql, params, sink, timeout_secs);
}

Result<void> PgSession::stream_rows_bounded(std::string_view database, std::string_view sql,
                                            Params params, const RowSink& sink,
                                            std::uint32_t timeout_secs) {
  CV_TRY(check_read_only(sql));
  timeout_secs = std::min(timeout_secs, kMaxTimeoutSecs);
  // The server itself ends a wait on a lock at the statement time-out (the
  // statement's parse included, which locks its tables), and with it its
  // backend's wait: a connection given up would leave that waiting on.
  Result<OpenedConnection> opened =
      open_stoppable(database_or_current(database), ConnectPurpose::export_, timeout_secs * 1000);
  if (!opened) return std::unexpected(std::move(opened.error()));
  PgConnection& conn = *opened->connection;
  // Known while the connection is up: a broken one tells none.
  const std::int64_t backend_pid = PQbackendPID(conn.raw());
  // A loss of the export's connection is told as any lost connection is,
  // not in the client library's words (a cancel, which gives the
  // connection up too, stays a cancel).
  const SideRegistration registration(*this, conn, SideEnd::at_once);
  Result<void> exported = [&]() -> Result<void> {
    // An export has no time-out on its whole run, but a server silent for
    // the user's statement time-out is not there any more; without one, a
    // silence is asked about apart and lasts while the statement runs (a
    // sort may think long before its first row). Cancel gives the
    // connection up at once.
    if (timeout_secs > 0) {
      conn.set_wait_limit(statement_wait_limit(timeout_secs));
      conn.set_statement_timeout(std::chrono::seconds(timeout_secs));
    } else {
      ask_when_silent(conn, database);
    }
    Result<Prepared> prepared = prepare(conn, types_, sql, params.size());
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    Result<std::vector<std::optional<std::string>>> texts = param_texts(params);
    if (!texts) return std::unexpected(std::move(texts.error()));
    const std::vector<const char*> values = pq::param_pointers(*texts);
    ExportBatch batch(sink, prepared->columns);

    if (cursor_statement(sql)) {
      // A cursor keeps the client's memory flat: the server hands out one
      // slice per FETCH.
      CV_TRY(conn.run_simple("BEGIN"));
      const std::string declare = fmt::format("DECLARE cv_export CURSOR FOR {}", sql);
      Result<pq::Result> declared = conn.exec([&](PGconn* c) {
        return PQsendQueryParams(c, declare.c_str(), static_cast<int>(values.size()), nullptr,
                                 values.data(), nullptr, nullptr, 1);
      });
      if (!declared) return std::unexpected(std::move(declared.error()));
      if (!pq::succeeded(declared->get())) return std::unexpected(conn.error_of(declared->get()));
      std::optional<std::chrono::milliseconds> slice_bound;
      if (timeout_secs > 0) slice_bound = std::chrono::seconds(timeout_secs);
      return stream_cursor(conn, prepared->types, batch, slice_bound);
    }

    if (timeout_secs > 0) {
      conn.set_wait_bound(Clock::now() + std::chrono::seconds(timeout_secs), std::chrono::seconds(timeout_secs));
    }
    CV_TRY(send_rows(conn, values));
    RowStream stream(conn, prepared->types);
    Result<void> streamed = [&]() -> Result<void> {
      for (;;) {
        Result<std::optional<PendingRow>> row = stream.next();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) break;
        (*row)->decode_into(prepared->types, kNoCellLimits, batch.next_row());
        CV_TRY(batch.flush_when_full());
      }
      return batch.flush();
    }();
    // The export connection closes with this call; what the server still
    // sends is not read.
    stream.abandon();
    return streamed;
  }();
  const bool timed_out = !exported && exported.error().kind == ErrorKind::timeout && is_connection_lost(exported.error());
  // A connection given up at the time-out may sit on a link that trickles
  // or is dead: its backend, with the export's transaction and the rest of
  // its reply, is ended from a new connection. So is a cancel's, given up
  // at once: a link that died a moment before looks as alive as one still
  // streaming, and the server may never hear its close.
  bool unreached = false;
  bool unanswered = false;
  if (!exported && (registration.cancelled() || timed_out)) {
    if (end_backend_apart(database_or_current(database), backend_pid, {}, std::nullopt,
                          std::chrono::milliseconds(0), &unanswered)) {
      conn.backend_ended();
    } else {
      unreached = true;
    }
  }
  if (!exported && registration.cancelled()) {
    if (unreached) {
      return std::unexpected(
          AppError::cancelled(
              "The export was cancelled, but the request to end its statement could not reach the "
              "server, which may still be running it.")
              .with_stop_unreached());
    }
    return std::unexpected(AppError::cancelled("The export was cancelled."));
  }
  // A server that left the new connection unanswered would leave the
  // caller's own unanswered too: the caller is told so, not left to find
  // out by waiting again.
  if (timed_out && unanswered) {
    if (!exported.error().detail) {
      exported.error().detail =
          "The request to end the session from another connection got no answer from the server.";
    }
    exported.error().stop_unreached = true;
  }
  if (!exported && exported.error().kind == ErrorKind::network) {
    return std::unexpected(lost_if_closed(conn, std::move(exported.error())));
  }
  if (!exported && timeout_secs > 0 && exported.error().code == "55P03") {
    return std::unexpected(held_lock_error(conn, sql, timeout_secs, std::move(exported.error())));
  }
  return exported;
}

}  // namespace cv::postgres
