// The paged reader.
#include "engines/sqlite/internal/paged_reader.hpp"

#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/bounded_channel.hpp"
#include "engines/sqlite/internal/access.hpp"

namespace cv::sqlite {
namespace {

struct Chunk {
  std::vector<ColumnMeta> columns;
  std::vector<CellRow> rows;
};

}  // namespace

Result<void> read_chunks(sqlite3* db, std::string_view sql, Params params,
                         const CellLimits& limits, const ChunkHandler& handler,
                         const ChunkRecycler& recycle) {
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
    if (filled == rows.size()) rows.emplace_back();
    CV_TRY(sqlite_row_cells_into(*statement, columns, columns.size(), limits.max_text_bytes,
                                 limits.binary_head_bytes, rows[filled]));
    if (++filled == kChunkRows) {
      if (!handler(columns, std::move(rows))) return {};
      std::optional<std::vector<CellRow>> spent = recycle ? recycle() : std::nullopt;
      rows = spent ? std::move(*spent) : std::vector<CellRow>{};
      rows.reserve(kChunkRows);
      filled = 0;
    }
  }
  rows.resize(filled);
  handler(columns, std::move(rows));
  return {};
}

Result<std::uint64_t> stream_chunks(sqlite3* db, std::string_view sql, Params params,
                                    const CellLimits& limits, const RowSink& sink) {
  BoundedChannel<Chunk> channel(kChunksInFlight);
  // Spent chunks go back to the reader, so the cells are freed on the
  // thread that allocated them; freeing them here would make both threads
  // contend for the allocator's lock on every cell.
  BoundedChannel<std::vector<CellRow>> spent(kChunksInFlight + 1);
  Result<void> reader_result;
  auto read = [&] {
    reader_result = read_chunks(
        db, sql, params, limits,
        [&](const std::vector<ColumnMeta>& columns, std::vector<CellRow>&& rows) {
          return channel.send(Chunk{columns, std::move(rows)});
        },
        [&] { return spent.try_receive(); });
    channel.finish();
  };
  std::thread reader;
  try {
    reader = std::thread(read);
  } catch (const std::system_error& e) {
    return std::unexpected(
        AppError::internal(fmt::format("database task failed: {}", e.what())));
  }

  std::uint64_t total = 0;
  std::optional<AppError> sink_error;
  while (std::optional<Chunk> chunk = channel.receive()) {
    total += chunk->rows.size();
    Result<void> handed = sink(chunk->columns, chunk->rows);
    if (!handed) {
      sink_error = std::move(handed.error());
      channel.stop_receiving();
      break;
    }
    spent.try_send(std::move(chunk->rows));
  }
  reader.join();
  if (!reader_result) return std::unexpected(std::move(reader_result.error()));
  if (sink_error) return std::unexpected(std::move(*sink_error));
  return total;
}

}  // namespace cv::sqlite
