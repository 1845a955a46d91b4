// Single-row-mode results and the page reader.
#include "engines/postgres/row_stream.hpp"

#include <algorithm>

#include "engines/postgres/connection.hpp"
#include "engines/postgres/internal/pq.hpp"

namespace cv::postgres {

// Takes a statement's results from libpq one at a time and groups the rows into pages. next()
// hands out each row undecoded and deals with the other results itself: a completion ends the
// stream, COPY data is skipped, and a statement's error is returned once the remaining results are
// consumed. read_page() decodes the rows it returns and parks one more in the stream for the
// following page. Once finished_ is set, next() leaves the connection alone, so draining after an
// end or abandon() does nothing.
PendingRow& PendingRow::operator=(PendingRow&& other) noexcept {
  if (this != &other) {
    if (result_) PQclear(result_);
    result_ = other.result_;
    other.result_ = nullptr;
  }
  return *this;
}

PendingRow::~PendingRow() {
  if (result_) PQclear(result_);
}

CellRow PendingRow::decode(const std::vector<PgTypeRef>& types, const CellLimits& limits) const {
  // A single-row result holds exactly one row, hence index 0.
  return pq::decode_row(result_, 0, types, limits);
}

void PendingRow::decode_into(const std::vector<PgTypeRef>& types, const CellLimits& limits,
                             CellRow& out) const {
  pq::decode_row_into(result_, 0, types, limits, out);
}

RowStream::~RowStream() { drain(); }

Result<void> RowStream::finish_results() {
  // Set first, so that the stream counts as ended even when reading the remaining results fails.
  finished_ = true;
  Result<void> ended = connection_.end_of_results();
  connection_.drop_notifications();
  return ended;
}

Result<void> RowStream::skip_copy_data() {
  PGconn* conn = connection_.raw();
  for (;;) {
    char* buffer = nullptr;
    const int got = PQgetCopyData(conn, &buffer, 1);
    if (buffer != nullptr) PQfreemem(buffer);
    if (got > 0) continue;
    // -1 is the end of the data and -2 an error; either way next() goes on to fetch the result
    // that tells the outcome.
    if (got < 0) return {};
    CV_TRY(connection_.await_input());
  }
}

Result<std::optional<PendingRow>> RowStream::next() {
  if (finished_) return std::optional<PendingRow>{};
  PGconn* conn = connection_.raw();
  for (;;) {
    Result<PgResult> got = connection_.next_result();
    if (!got) {
      finished_ = true;
      return std::unexpected(std::move(got.error()));
    }
    // Ownership passes to this function: each case below must clear the result or give it to a
    // PendingRow.
    PGresult* raw = got->release();
    if (raw == nullptr) {
      finished_ = true;
      if (PQstatus(conn) != CONNECTION_OK) return std::unexpected(connection_.connection_error());
      // The rows stopped with no completion: the reply was cut or a message
      // ended it early, and whatever follows would be taken for the next.
      return std::unexpected(
          connection_.protocol_fault("The server ended the rows without completing the statement."));
    }
    switch (PQresultStatus(raw)) {
      case PGRES_SINGLE_TUPLE:
        return std::optional<PendingRow>(PendingRow(raw));
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY:
        affected_ = pq::affected_rows(raw);
        PQclear(raw);
        CV_TRY(finish_results());
        return std::optional<PendingRow>{};
      case PGRES_COPY_OUT: {
        // The editor has no use for COPY data: read it to its end.
        PQclear(raw);
        if (Result<void> skipped = skip_copy_data(); !skipped) {
          finished_ = true;
          return std::unexpected(std::move(skipped.error()));
        }
        continue;
      }
      case PGRES_COPY_IN:
      case PGRES_COPY_BOTH:
        PQclear(raw);
        // Ending the COPY with a message makes the server fail the statement, and the loop then
        // receives that error.
        PQputCopyEnd(conn, "COPY from the client is not supported here");
        continue;
      default: {
        // Built before PQclear frees the result it reads from. If the connection fails while
        // finishing, that error replaces the statement's.
        AppError error = connection_.error_of(raw);
        PQclear(raw);
        if (Result<void> ended = finish_results(); !ended) return std::unexpected(std::move(ended.error()));
        return std::unexpected(std::move(error));
      }
    }
  }
}

void RowStream::drain() {
  lookahead.reset();
  while (!finished_) {
    Result<std::optional<PendingRow>> row = next();
    if (!row) break;
  }
}

Result<RowPage> read_page(RowStream& stream, std::uint32_t limit, const CellLimits& limits) {
  RowPage page;
  // Caps the reservation, not the page: a limit of 50000 reserves 1024 rows and grows as they
  // arrive.
  page.rows.reserve(std::min<std::uint32_t>(limit, 1024));
  if (stream.lookahead) {
    page.rows.push_back(stream.lookahead->decode(stream.types(), limits));
    stream.lookahead.reset();
  }
  while (page.rows.size() < limit) {
    Result<std::optional<PendingRow>> row = stream.next();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return page;
    page.rows.push_back((*row)->decode(stream.types(), limits));
  }
  // With a limit of 2 and 3 rows, the first page parks the third and sets has_more; the second
  // returns it alone. With exactly 2 rows, has_more stays false.
  Result<std::optional<PendingRow>> extra = stream.next();
  if (!extra) return std::unexpected(std::move(extra.error()));
  if (*extra) {
    stream.lookahead = std::move(*extra);
    page.has_more = true;
  }
  return page;
}

}  // namespace cv::postgres
