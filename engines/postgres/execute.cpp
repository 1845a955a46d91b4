// Statements: the editor's execute and fetch_more on the main connection,
// cancel, grid pages on catalog connections and export streams on a
// connection of their own.
#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/bounded_channel.hpp"
#include "core/dialect/forms.hpp"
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
// the batch: receiving and decoding run side by side.
Result<void> stream_cursor(PgConnection& conn, const std::vector<PgTypeRef>& types,
                           ExportBatch& batch) {
  PGconn* raw = conn.raw();
  const std::string fetch = fmt::format("FETCH FORWARD {} FROM cv_export", kFetchRows);
  const auto send_fetch = [&] {
    return PQsendQueryParams(raw, fetch.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1) == 1 &&
           PQsendFlushRequest(raw) == 1 && PQflush(raw) == 0;
  };
  if (PQenterPipelineMode(raw) == 0 || !send_fetch()) return std::unexpected(conn.connection_error());

  BoundedChannel<FetchedSlice> slices(kSlicesInFlight);
  const auto receive_all = [&] {
    for (bool more = true; more;) {
      if (!send_fetch()) {
        slices.send({nullptr, conn.connection_error()});
        break;
      }
      pq::Result result(PQgetResult(raw));
      if (!result || PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
        slices.send({nullptr, conn.error_of(result.get())});
        break;
      }
      // The end of this FETCH's answer.
      if (PGresult* separator = PQgetResult(raw)) PQclear(separator);
      more = PQntuples(result.get()) == kFetchRows;
      if (!slices.send({std::move(result), std::nullopt})) break;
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

// Sets `flag` for the life of the guard.
class RunningGuard {
 public:
  explicit RunningGuard(std::atomic<bool>& flag) : flag_(flag) { flag_.exchange(true); }
  ~RunningGuard() { flag_.exchange(false); }
  RunningGuard(const RunningGuard&) = delete;
  RunningGuard& operator=(const RunningGuard&) = delete;

 private:
  std::atomic<bool>& flag_;
};

// The statement prepared as the unnamed statement, with its columns.
struct Prepared {
  std::vector<PgTypeRef> types;
  std::vector<ColumnMeta> columns;
};

Result<Prepared> prepare(PgConnection& conn, TypeCache& types, std::string_view sql,
                         std::size_t values) {
  CV_TRY(check_statement_text(sql));
  const std::string text(sql);
  pq::Result prepared(PQprepare(conn.raw(), "", text.c_str(), 0, nullptr));
  if (!prepared || PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) {
    return std::unexpected(conn.error_of(prepared.get()));
  }
  pq::Result described(PQdescribePrepared(conn.raw(), ""));
  if (!described || PQresultStatus(described.get()) != PGRES_COMMAND_OK) {
    return std::unexpected(conn.error_of(described.get()));
  }
  CV_TRY(check_parameter_count(static_cast<std::size_t>(PQnparams(described.get())), values));
  const std::vector<std::uint32_t> oids = pq::column_oids(described.get());
  bool queried = false;
  Result<std::vector<PgTypeRef>> resolved = types.resolve(conn, oids, &queried);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  if (queried) {
    // Reading the types replaced the unnamed statement: prepare it again.
    pq::Result again(PQprepare(conn.raw(), "", text.c_str(), 0, nullptr));
    if (!again || PQresultStatus(again.get()) != PGRES_COMMAND_OK)
      return std::unexpected(conn.error_of(again.get()));
  }
  Prepared out;
  out.columns = pq::column_metas(described.get(), *resolved);
  out.types = std::move(*resolved);
  return out;
}

// A failure of the editor's connection that ended it (a server restart, a
// dropped network) is reported as the lost connection: libpq does not
// reconnect, so every later statement would fail the same way.
AppError lost_if_closed(PgConnection& conn, AppError error) {
  if (PQstatus(conn.raw()) == CONNECTION_OK) return error;
  return connection_lost_error(error.message);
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
    return std::unexpected(lost_if_closed(*main.connection, main.connection->connection_error()));
  }
  if (main.applied_timeout != timeout_secs) {
    const bool in_transaction = PQtransactionStatus(conn) != PQTRANS_IDLE;
    Result<void> applied = main.connection->run_simple(
        fmt::format("SET statement_timeout = {}", std::uint64_t{timeout_secs} * 1000));
    if (!applied)
      return std::unexpected(lost_if_closed(*main.connection, std::move(applied.error())));
    main.applied_timeout = timeout_secs;
    main.timeout_set_in_transaction = in_transaction;
  }

  Result<StatementResult> result = [&] {
    RunningGuard running(running_);
    return run_on_main(main, sql, params, row_limit);
  }();
  after_statement(main, sql);
  if (!result) {
    (void)main.notices.drain();
    return std::unexpected(lost_if_closed(*main.connection, std::move(result.error())));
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
  if (PQsendQueryPrepared(conn.raw(), "", static_cast<int>(values.size()), values.data(), nullptr,
                          nullptr, 1) == 0) {
    return std::unexpected(conn.connection_error());
  }
  PQsetSingleRowMode(conn.raw());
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
  // connection is free.
  (void)main_cancel_->send(password());
  main.pending.reset();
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
    RunningGuard running(running_);
    return read_page(*stream, limit, kPageCellLimits);
  }();
  if (!page) return std::unexpected(lost_if_closed(*main.connection, std::move(page.error())));
  if (page->has_more) {
    main.pending = std::move(stream);
  } else {
    stream.reset();
    after_statement(main, {});
  }
  return RowsPage{std::move(page->rows), page->has_more, elapsed_ms(start)};
}

Result<void> PgSession::cancel() {
  if (!running_.load()) return {};
  return main_cancel_->send(password());
}

// ---- grid pages ---------------------------------------------------------------

Result<ResultPage> PgSession::query_page(std::string_view database, std::string_view sql,
                                         Params params, const CellLimits& limits) {
  CV_TRY(check_read_only(sql));
  Result<std::shared_ptr<CatalogConnection>> catalog = catalog_client(database);
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  return (*catalog)->with_connection([&](PgConnection& conn) -> Result<ResultPage> {
    Result<Prepared> prepared = prepare(conn, types_, sql, params.size());
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    Result<std::vector<std::optional<std::string>>> texts = param_texts(params);
    if (!texts) return std::unexpected(std::move(texts.error()));
    const std::vector<const char*> values = pq::param_pointers(*texts);
    pq::Result result(PQexecPrepared(conn.raw(), "", static_cast<int>(values.size()), values.data(),
                                     nullptr, nullptr, 1));
    if (!result || !pq::succeeded(result.get()))
      return std::unexpected(conn.error_of(result.get()));
    ResultPage page;
    page.columns = std::move(prepared->columns);
    const int rows = PQntuples(result.get());
    page.rows.reserve(static_cast<std::size_t>(rows));
    for (int row = 0; row < rows; ++row) {
      page.rows.push_back(pq::decode_row(result.get(), row, prepared->types, limits));
    }
    return page;
  });
}

// ---- export streams -------------------------------------------------------------

Result<void> PgSession::stream_rows(std::string_view database, std::string_view sql, Params params,
                                    const RowSink& sink) {
  CV_TRY(check_read_only(sql));
  Result<OpenedConnection> opened =
      open_pg_connection(request_, database_or_current(database), ConnectPurpose::export_);
  if (!opened) return std::unexpected(std::move(opened.error()));
  PgConnection& conn = *opened->connection;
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
    pq::Result declared(PQexecParams(conn.raw(), declare.c_str(), static_cast<int>(values.size()),
                                     nullptr, values.data(), nullptr, nullptr, 1));
    if (!declared || !pq::succeeded(declared.get()))
      return std::unexpected(conn.error_of(declared.get()));
    return stream_cursor(conn, prepared->types, batch);
  }

  if (PQsendQueryPrepared(conn.raw(), "", static_cast<int>(values.size()), values.data(), nullptr,
                          nullptr, 1) == 0) {
    return std::unexpected(conn.connection_error());
  }
  PQsetSingleRowMode(conn.raw());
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
}

}  // namespace cv::postgres
