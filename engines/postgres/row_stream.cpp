// Single-row-mode results and the page reader.
#include "engines/postgres/row_stream.hpp"

#include <algorithm>

#include "engines/postgres/connection.hpp"
#include "engines/postgres/internal/pq.hpp"

namespace cv::postgres {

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
  return pq::decode_row(result_, 0, types, limits);
}

void PendingRow::decode_into(const std::vector<PgTypeRef>& types, const CellLimits& limits,
                             CellRow& out) const {
  pq::decode_row_into(result_, 0, types, limits, out);
}

RowStream::~RowStream() { drain(); }

void RowStream::finish_results() {
  PGconn* conn = connection_.raw();
  finished_ = true;
  while (PGresult* extra = PQgetResult(conn)) PQclear(extra);
  connection_.drop_notifications();
}

Result<std::optional<PendingRow>> RowStream::next() {
  if (finished_) return std::optional<PendingRow>{};
  PGconn* conn = connection_.raw();
  for (;;) {
    PGresult* raw = PQgetResult(conn);
    if (raw == nullptr) {
      finished_ = true;
      if (PQstatus(conn) != CONNECTION_OK) return std::unexpected(connection_.connection_error());
      return std::optional<PendingRow>{};
    }
    switch (PQresultStatus(raw)) {
      case PGRES_SINGLE_TUPLE:
        return std::optional<PendingRow>(PendingRow(raw));
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY:
        affected_ = pq::affected_rows(raw);
        PQclear(raw);
        finish_results();
        return std::optional<PendingRow>{};
      case PGRES_COPY_OUT: {
        // The editor has no use for COPY data: read it to its end.
        PQclear(raw);
        char* buffer = nullptr;
        while (PQgetCopyData(conn, &buffer, 0) > 0) PQfreemem(buffer);
        continue;
      }
      case PGRES_COPY_IN:
      case PGRES_COPY_BOTH:
        PQclear(raw);
        PQputCopyEnd(conn, "COPY from the client is not supported here");
        continue;
      default: {
        AppError error = connection_.error_of(raw);
        PQclear(raw);
        finish_results();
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
  Result<std::optional<PendingRow>> extra = stream.next();
  if (!extra) return std::unexpected(std::move(extra.error()));
  if (*extra) {
    stream.lookahead = std::move(*extra);
    page.has_more = true;
  }
  return page;
}

}  // namespace cv::postgres
