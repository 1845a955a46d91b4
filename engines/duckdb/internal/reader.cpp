// The whole-result reader.
#include "engines/duckdb/internal/reader.hpp"

#include <optional>

#include "engines/duckdb/values.hpp"

namespace cv::duckdb {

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
  return stream_read_ahead(
      [&](const ChunkHandler& handler, const ChunkRecycler& recycle) {
        return read_chunks(conn, sql, params, limits, handler, recycle);
      },
      kChunksInFlight, sink);
}

}  // namespace cv::duckdb
