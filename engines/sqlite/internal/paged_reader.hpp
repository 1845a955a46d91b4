// The paged reader behind query_page and stream_rows: every row of one read
// statement in chunks of 2048, either handed over on the calling thread or
// read ahead by a reader thread through a channel of two chunks, so memory
// stays bounded by a few chunks whatever the size of the result.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/read_ahead.hpp"
#include "core/engine/records.hpp"
#include "core/error.hpp"

struct sqlite3;

namespace cv::sqlite {

inline constexpr std::size_t kChunkRows = 2048;
inline constexpr std::size_t kChunksInFlight = 2;

// Prepares, binds and steps `sql` on `db`, converting cells with the
// limits. The last chunk is handed over even when it holds no row, so the
// handler always learns the columns. `replaced`, when given, is set to the
// name of the first column whose text had its invalid UTF-8 replaced.
[[nodiscard]] Result<void> read_chunks(sqlite3* db, std::string_view sql, Params params,
                                       const CellLimits& limits, const ChunkHandler& handler,
                                       const ChunkRecycler& recycle = {},
                                       std::optional<std::string>* replaced = nullptr);

// read_chunks on a reader thread while the calling thread hands each chunk
// to `sink`. A sink error stops the reader. Returns the rows handed to the
// sink; the reader's error wins over the sink's. `replaced` is written by
// the reader and may be read once this returns.
Result<std::uint64_t> stream_chunks(sqlite3* db, std::string_view sql, Params params,
                                    const CellLimits& limits, const RowSink& sink,
                                    std::optional<std::string>* replaced = nullptr);

}  // namespace cv::sqlite
