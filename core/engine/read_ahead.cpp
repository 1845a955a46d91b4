// Whole results read ahead on a reader thread.
#include "core/engine/read_ahead.hpp"

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/bounded_channel.hpp"

namespace cv {
namespace {

struct Chunk {
  std::vector<ColumnMeta> columns;
  std::vector<CellRow> rows;
};

}  // namespace

Result<std::uint64_t> stream_read_ahead(const ChunkReader& read, std::size_t chunks_in_flight,
                                        const RowSink& sink) {
  BoundedChannel<Chunk> channel(chunks_in_flight);
  // Spent chunks go back to the reader, so the cells are freed on the
  // thread that allocated them; freeing them here would make both threads
  // contend for the allocator's lock on every cell.
  BoundedChannel<std::vector<CellRow>> spent(chunks_in_flight + 1);
  Result<void> reader_result;
  auto run_reader = [&] {
    reader_result = read(
        [&](const std::vector<ColumnMeta>& columns, std::vector<CellRow>&& rows) {
          return channel.send(Chunk{columns, std::move(rows)});
        },
        [&] { return spent.try_receive(); });
    channel.finish();
  };
  std::thread reader;
  try {
    reader = std::thread(run_reader);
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

}  // namespace cv
