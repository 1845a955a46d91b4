// Whole results read ahead: a reader thread fetches the next chunk of rows
// while the calling thread hands the previous one to the sink, through a
// channel of a few chunks, so memory stays bounded whatever the result's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/engine/records.hpp"
#include "core/error.hpp"

namespace cv {

// Receives the columns and one chunk; false stops the reading without an
// error.
using ChunkHandler = std::function<bool(const std::vector<ColumnMeta>& columns,
                                        std::vector<CellRow>&& rows)>;
// Gives back the rows of a chunk that was handed over, emptied by the
// reader and reused for the next one; none when nothing came back.
using ChunkRecycler = std::function<std::optional<std::vector<CellRow>>()>;

// An engine's chunk reader: reads the whole result, handing each chunk to
// the handler and reusing what the recycler gives back.
using ChunkReader = std::function<Result<void>(const ChunkHandler& handler, const ChunkRecycler& recycle)>;

// `read` on a reader thread while the calling thread hands each chunk to
// `sink`; at most `chunks_in_flight` chunks wait between them. A sink error
// stops the reader. Returns the rows handed to the sink; the reader's error
// wins over the sink's.
Result<std::uint64_t> stream_read_ahead(const ChunkReader& read, std::size_t chunks_in_flight,
                                        const RowSink& sink);

}  // namespace cv
