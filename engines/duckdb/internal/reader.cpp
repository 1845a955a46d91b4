// The whole-result reader.
#include "engines/duckdb/internal/reader.hpp"

#include <array>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "engines/duckdb/values.hpp"

namespace cv::duckdb {
namespace {

// Chunks at least this long are filled in equal parts by the reader and
// kFillers threads of its own.
constexpr std::size_t kSplitRows = 1024;
constexpr std::size_t kFillers = 2;

// A second thread that fills one part of a chunk while the reader fills
// the other: turning values into cells is most of a whole-result read.
class SliceFiller {
 public:
  SliceFiller() {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // Without a thread of its own the reader fills each chunk alone.
    }
  }
  SliceFiller(const SliceFiller&) = delete;
  SliceFiller& operator=(const SliceFiller&) = delete;
  ~SliceFiller() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  bool running() const { return thread_.joinable(); }
  void start(std::function<void()> work) {
    {
      std::lock_guard lock(mutex_);
      work_ = std::move(work);
    }
    wake_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return !work_; });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || work_; });
      if (!work_) return;
      lock.unlock();
      work_();
      lock.lock();
      work_ = nullptr;
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::function<void()> work_;  // set while a part is pending or being filled
  bool stopping_ = false;
  std::thread thread_;
};

// fill_chunk_rows, with all but the first part of the chunk on the
// fillers' threads.
void fill_rows(duckdb_data_chunk chunk, const std::vector<ValueType>& types,
               const CellLimits& limits, std::vector<CellRow>& out, std::size_t from,
               std::optional<std::array<SliceFiller, kFillers>>& fillers) {
  const auto rows = static_cast<std::size_t>(duckdb_data_chunk_get_size(chunk));
  if (rows < kSplitRows) {
    fill_chunk_rows(chunk, types, limits, out, from);
    return;
  }
  if (!fillers) fillers.emplace();
  for (const SliceFiller& filler : *fillers) {
    if (!filler.running()) {
      fill_chunk_rows(chunk, types, limits, out, from);
      return;
    }
  }
  if (out.size() < from + rows) out.resize(from + rows);
  const std::span<CellRow> target(out.data() + from, rows);
  const std::size_t part = rows / (kFillers + 1);
  for (std::size_t i = 0; i < kFillers; ++i) {
    const std::size_t begin = part * (i + 1);
    const std::size_t end = i + 1 == kFillers ? rows : begin + part;
    (*fillers)[i].start([&, begin, end] {
      fill_chunk_slice(chunk, types, limits, target.subspan(begin, end - begin), begin);
    });
  }
  fill_chunk_slice(chunk, types, limits, target.first(part), 0);
  for (SliceFiller& filler : *fillers) filler.wait();
}

}  // namespace

Result<void> read_chunks(duckdb_connection conn, std::string_view sql, Params params,
                         const CellLimits& limits, const ChunkHandler& handler,
                         const ChunkRecycler& recycle) {
  Result<Prepared> prepared = Prepared::prepare(conn, sql);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  CV_TRY(prepared->bind(params));
  Result<StreamingResult> stream = prepared->run(conn);
  if (!stream) return std::unexpected(std::move(stream.error()));
  const std::vector<ValueType> types = stream->value_types();
  const std::vector<ColumnMeta> columns = duckdb_column_meta(stream->names(), types);
  // A spent chunk's rows come back with their cells, which the next chunk
  // overwrites in place: no value is allocated or freed once the first
  // chunks have gone round.
  std::vector<CellRow> rows;
  rows.reserve(kChunkRows);
  std::size_t filled = 0;
  std::optional<std::array<SliceFiller, kFillers>> fillers;
  while (true) {
    Result<std::optional<DataChunk>> chunk = stream->next();
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    if (!*chunk) break;
    fill_rows((*chunk)->handle(), types, limits, rows, filled, fillers);
    filled += static_cast<std::size_t>(duckdb_data_chunk_get_size((*chunk)->handle()));
    if (filled >= kChunkRows) {
      rows.resize(filled);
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

Result<std::uint64_t> stream_chunks(duckdb_connection conn, std::string_view sql, Params params,
                                    const CellLimits& limits, const RowSink& sink) {
  return stream_read_ahead(
      [&](const ChunkHandler& handler, const ChunkRecycler& recycle) {
        return read_chunks(conn, sql, params, limits, handler, recycle);
      },
      kChunksInFlight, sink);
}

}  // namespace cv::duckdb
