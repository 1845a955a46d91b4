// The paged reader.
#include "engines/sqlite/internal/paged_reader.hpp"

#include <optional>

#include "engines/sqlite/internal/access.hpp"

namespace cv::sqlite {

// Steps one read statement and passes its rows on in vectors of kChunkRows, on the calling thread
// or, through stream_chunks, behind a read-ahead channel. Both share read_chunks, where a full
// chunk is moved to the handler and a spent one may come back through recycle. A result of exactly
// 2048 rows gives one full chunk and one empty one.
Result<void> read_chunks(sqlite3* db, std::string_view sql, Params params,
                         const CellLimits& limits, const ChunkHandler& handler,
                         const ChunkRecycler& recycle, std::optional<std::string>* replaced) {
  Result<Statement> statement = Statement::prepare(db, sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  const std::vector<ColumnMeta> columns = sqlite_statement_columns(*statement);
  CV_TRY(statement->bind(params));
  std::vector<CellRow> rows;
  rows.reserve(kChunkRows);
  // Rows of a chunk that came back are written over in place: their cells
  // keep their buffers, so a long read allocates little after its start.
  std::size_t filled = 0;
  while (true) {
    Result<bool> more = statement->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    // The vector grows only until it holds a row for each slot; a returned full chunk already
    // does.
    if (filled == rows.size()) rows.emplace_back();
    CV_TRY(sqlite_row_cells_into(*statement, columns, columns.size(), limits.max_text_bytes,
                                 limits.binary_head_bytes, rows[filled], nullptr, replaced));
    if (++filled == kChunkRows) {
      // A handler that wants no more ends the read without an error.
      if (!handler(columns, std::move(rows))) return {};
      std::optional<std::vector<CellRow>> spent = recycle ? recycle() : std::nullopt;
      rows = spent ? std::move(*spent) : std::vector<CellRow>{};
      rows.reserve(kChunkRows);
      filled = 0;
    }
  }
  // A returned chunk may still hold old rows: after 5 new ones in 2048, the other 2043 must go.
  rows.resize(filled);
  handler(columns, std::move(rows));
  return {};
}

Result<std::uint64_t> stream_chunks(sqlite3* db, std::string_view sql, Params params,
                                    const CellLimits& limits, const RowSink& sink,
                                    std::optional<std::string>* replaced) {
  return stream_read_ahead(
      [&](const ChunkHandler& handler, const ChunkRecycler& recycle) {
        return read_chunks(db, sql, params, limits, handler, recycle, replaced);
      },
      kChunksInFlight, sink);
}

}  // namespace cv::sqlite
