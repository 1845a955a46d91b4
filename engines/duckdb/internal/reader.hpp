// The whole-result reader behind query_page and stream_rows: every row of
// one statement in chunks of at least 2048 rows (whole library chunks), either
// handed over on the calling thread or read ahead by a reader thread
// through a channel of two chunks, so memory stays bounded by a few chunks
// whatever the size of the result.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/engine/read_ahead.hpp"
#include "core/engine/records.hpp"
#include "core/error.hpp"
#include "engines/duckdb/internal/library.hpp"

namespace cv::duckdb {

inline constexpr std::size_t kChunkRows = 2048;
inline constexpr std::size_t kChunksInFlight = 2;

// Prepares, binds and runs `sql` on `conn`. The last chunk is handed over
// even when it holds no row, so the handler always learns the columns.
[[nodiscard]] Result<void> read_chunks(duckdb_connection conn, std::string_view sql, Params params,
                                       const CellLimits& limits, const ChunkHandler& handler,
                                       const ChunkRecycler& recycle = {});

// read_chunks on a reader thread while the calling thread hands each chunk
// to `sink`. A sink error stops the reader at its next chunk. Returns the
// rows handed to the sink; the reader's error wins over the sink's.
Result<std::uint64_t> stream_chunks(duckdb_connection conn, std::string_view sql, Params params,
                                    const CellLimits& limits, const RowSink& sink);

}  // namespace cv::duckdb
