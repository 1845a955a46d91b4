// The whole-result reader.
#include "engines/duckdb/internal/reader.hpp"

#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/bounded_channel.hpp"
#include "engines/duckdb/values.hpp"

namespace cv::duckdb {
namespace {

struct Chunk {
  std::vector<ColumnMeta> columns;
  std::vector<CellRow> rows;
};

}  // namespace

Result<void> read_chunks(duckdb_connection conn, std::string_view sql, Params params,
                         const CellLimits& limits, const ChunkHandler& handler,
                         const ChunkRecycler& recycle) {
  Result<Prepared> prepared = Prepared::prepare(conn, sql);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  CV_TRY(prepared->bind(params));
  Result<StreamingResult> stream = prepared->run(conn);
  if (!stream) return std::unexpected(std::move(stream.error()));
  std::vector<ValueType> types;
  for (std::size_t i = 0; i < stream->types().size(); ++i) {
    types.push_back(value_type_of(stream->types()[i]));
  }
  const std::vector<ColumnMeta> columns = duckdb_column_meta(stream->names(), types);
  std::vector<CellRow> rows;
  rows.reserve(kChunkRows);
  while (true) {
    Result<std::optional<DataChunk>> chunk = stream->next();
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    if (!*chunk) break;
    append_chunk_rows((*chunk)->handle(), types, limits, rows);
    if (rows.size() >= kChunkRows) {
      if (!handler(columns, std::move(rows))) return {};
      std::optional<std::vector<CellRow>> spent = recycle ? recycle() : std::nullopt;
      rows = spent ? std::move(*spent) : std::vector<CellRow>{};
      rows.clear();
      rows.reserve(kChunkRows);
    }
  }
  handler(columns, std::move(rows));
  return {};
}

Result<std::uint64_t> stream_chunks(duckdb_connection conn, std::string_view sql, Params params,
                                    const CellLimits& limits, const RowSink& sink) {
  BoundedChannel<Chunk> channel(kChunksInFlight);
  // Spent chunks go back to the reader, so the cells are freed on the
  // thread that allocated them; freeing them here would make both threads
  // contend for the allocator's lock on every cell.
  BoundedChannel<std::vector<CellRow>> spent(kChunksInFlight + 1);
  Result<void> reader_result;
  auto read = [&] {
    reader_result = read_chunks(
        conn, sql, params, limits,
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
    return std::unexpected(AppError::internal(fmt::format("database task failed: {}", e.what())));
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

}  // namespace cv::duckdb
