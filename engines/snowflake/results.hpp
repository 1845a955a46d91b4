// The result of a Snowflake statement reply: its columns, first rows and the
// chunks of further rows, and the cursor that hands them out page by page,
// downloading chunks only when a page needs their rows.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/http/client.hpp"
#include "core/json/value.hpp"
#include "engines/snowflake/values.hpp"

namespace cv::snowflake {

struct Chunk {
  std::string url;
  std::optional<std::uint64_t> row_count;
};

// The `data` member of a query reply.
struct QueryData {
  std::vector<RowType> rowtype;
  std::optional<std::string> rowset_base64;
  std::optional<std::vector<std::vector<json::Value>>> rowset;
  std::optional<std::string> query_result_format;
  std::vector<Chunk> chunks;
  std::vector<http::Header> chunk_headers;
  std::optional<std::string> qrmk;
  std::optional<std::int64_t> statement_type_id;
};

// Whether the `data` of a query reply answers a statement: it lists the
// columns and holds rows inline or in chunks.
bool holds_query_result(const json::Value& data);

// "unreadable result: {}" when the value does not have the reply's shape.
Result<QueryData> read_query_data(const json::Value& data);

// The rows a data-changing statement reports: the sum of its first row.
std::optional<std::uint64_t> dml_affected_rows(const QueryData& data);

// The headers of one chunk download: the reply's chunk headers, else the
// result key when the reply names one.
std::vector<http::Header> chunk_request_headers(const QueryData& data);

// The rows of an Arrow IPC stream, batch after batch; no bytes give no rows.
// "unreadable result: {}" when the stream cannot be read.
Result<std::vector<CellRow>> decode_arrow_stream(std::string_view bytes, const std::vector<RowType>& columns,
                                                 std::uint64_t text_limit, std::size_t binary_head);

// Downloads chunks together and answers their bodies, in the given order.
using ChunkFetcher = std::function<Result<std::vector<std::string>>(const std::vector<Chunk>&)>;

// Chunks taken for a page that still needs `wanted` rows: the fewest of the
// first three whose counts cover them, else four; four when reading all.
std::size_t chunk_batch_size(const std::deque<Chunk>& pending, std::uint64_t wanted, bool read_all);

class ResultCursor {
 public:
  static Result<ResultCursor> open(QueryData data, ChunkFetcher fetcher, std::uint64_t text_limit,
                                   std::size_t binary_head);

  const std::vector<RowType>& columns() const { return columns_; }
  // Streaming takes four chunks at a time whatever a page needs.
  void set_read_all(bool read_all) { read_all_ = read_all; }
  // Up to `limit` rows (at least 1) and whether more remain; a failed
  // download ends the result: its chunks are never fetched again.
  Result<std::vector<CellRow>> next_rows(std::uint64_t limit, bool& more);
  bool finished() const { return buffer_.empty() && downloaded_.empty() && pending_.empty(); }

  // One chunk's body as rows; `announced` is its rowCount.
  Result<std::vector<CellRow>> decode_chunk(std::string_view body,
                                            std::optional<std::uint64_t> announced) const;

 private:
  // A chunk body fetched and not yet decoded.
  struct Downloaded {
    std::string bytes;
    std::optional<std::uint64_t> row_count;
  };

  // Downloads the next batch; its bodies are decoded one at a time as pages
  // need their rows, so a batch's rows never sit decoded all at once.
  Result<void> fetch_chunks(std::uint64_t wanted);
  Result<void> decode_next_body();
  Result<std::vector<CellRow>> json_chunk_rows(std::string_view body) const;

  std::vector<RowType> columns_;
  std::vector<JsonColumn> json_columns_;
  std::deque<CellRow> buffer_;
  std::deque<Downloaded> downloaded_;
  std::deque<Chunk> pending_;
  ChunkFetcher fetcher_;
  bool arrow_chunks_ = false;
  bool read_all_ = false;
  std::uint64_t text_limit_ = 0;
  std::size_t binary_head_ = 0;
};

}  // namespace cv::snowflake
