// The open result of a statement, read row by row (libpq's single-row
// mode), and the page reader with its one row of look-ahead that tells
// whether more rows exist.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/engine/records.hpp"
#include "core/error.hpp"
#include "engines/postgres/values.hpp"

struct pg_result;

namespace cv::postgres {

class PgConnection;

// One undecoded row as the server sent it.
class PendingRow {
 public:
  explicit PendingRow(pg_result* result) : result_(result) {}
  PendingRow(PendingRow&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
  PendingRow& operator=(PendingRow&& other) noexcept;
  PendingRow(const PendingRow&) = delete;
  PendingRow& operator=(const PendingRow&) = delete;
  ~PendingRow();

  CellRow decode(const std::vector<PgTypeRef>& types, const CellLimits& limits) const;
  void decode_into(const std::vector<PgTypeRef>& types, const CellLimits& limits, CellRow& out) const;

 private:
  pg_result* result_;
};

// The rows of the statement last sent on `connection` in single-row mode.
// The connection serves nothing else until the stream has ended or been
// drained; the stream must not outlive it.
class RowStream {
 public:
  RowStream(PgConnection& connection, std::vector<PgTypeRef> types)
      : connection_(connection), types_(std::move(types)) {}
  RowStream(const RowStream&) = delete;
  RowStream& operator=(const RowStream&) = delete;
  // Drains what is left, so that the connection is free again.
  ~RowStream();

  // The next row, or none at the end of the stream. After an error or the
  // end the connection is idle again. Rows that end without the
  // statement's completion, or anything after it, end the connection as
  // lost.
  Result<std::optional<PendingRow>> next();
  // Reads and drops everything up to the end or the first error.
  void drain();
  // Gives the rest up unread; the connection must then be closed.
  void abandon() {
    lookahead.reset();
    finished_ = true;
  }

  bool finished() const { return finished_; }
  // The count that ends the command tag, once the stream has ended.
  std::uint64_t affected() const { return affected_; }
  const std::vector<PgTypeRef>& types() const { return types_; }

  // The row read ahead of the last page, not decoded yet.
  std::optional<PendingRow> lookahead;

 private:
  [[nodiscard]] Result<void> finish_results();
  [[nodiscard]] Result<void> skip_copy_data();

  PgConnection& connection_;
  std::vector<PgTypeRef> types_;
  bool finished_ = false;
  std::uint64_t affected_ = 0;
};

struct RowPage {
  std::vector<CellRow> rows;
  bool has_more = false;
};

// Up to `limit` rows (the look-ahead row first), each decoded once under
// `limits`, then one row more into the look-ahead slot to tell has_more.
// On error the rows of the unfinished page are dropped.
Result<RowPage> read_page(RowStream& stream, std::uint32_t limit, const CellLimits& limits);

}  // namespace cv::postgres
