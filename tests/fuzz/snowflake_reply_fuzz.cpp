// Fuzz target of the Snowflake reply readers: any bytes as a REST reply body
// (envelope, then its query data and a cursor over it), as a JSON result
// chunk, as an Arrow IPC stream (seeded with streams of npm apache-arrow)
// and as a gzip body must give a value or an error, never a crash; a cursor
// never hands out more rows than it read, and an Arrow stream never gives
// more rows than its bytes can hold. Works with libFuzzer and with
// fuzz_driver.cpp.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/conn_config.hpp"
#include "core/http/gzip.hpp"
#include "engines/snowflake/envelope.hpp"
#include "engines/snowflake/results.hpp"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "snowflake_reply_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const cv::ConnConfig settings;
  const std::vector<std::string> secrets{"secret-pw"};
  auto envelope = cv::snowflake::read_envelope(200, bytes, settings, secrets);
  if (envelope && envelope->data) {
    auto query = cv::snowflake::read_query_data(*envelope->data);
    if (query) {
      (void)cv::snowflake::dml_affected_rows(*query);
      const std::size_t first_rows = query->rowset ? query->rowset->size() : 0;
      // Every chunk answers with the same bytes, as a broken server might.
      cv::snowflake::ChunkFetcher fetch = [&](const std::vector<cv::snowflake::Chunk>& chunks)
          -> cv::Result<std::vector<std::string>> { return std::vector<std::string>(chunks.size(), std::string(bytes)); };
      const std::size_t chunk_count = query->chunks.size();
      auto cursor = cv::snowflake::ResultCursor::open(std::move(*query), fetch, 64, 4);
      if (cursor) {
        std::size_t handed = 0;
        bool more = true;
        for (int pages = 0; more && pages < 64; ++pages) {
          auto rows = cursor->next_rows(7, more);
          if (!rows) break;
          check(rows->size() <= 7, "a page longer than its limit");
          handed += rows->size();
        }
        check(chunk_count > 0 || handed <= first_rows, "rows that were never read");
      }
    }
  }
  // Every type the Arrow form carries, twice over, with scales that split
  // instants, so that any array meets each of its readers.
  using cv::snowflake::RowType;
  static const std::vector<RowType> columns = [] {
    std::vector<RowType> out;
    for (const char* type : {"fixed", "real", "text", "date", "time", "timestamp_ntz", "timestamp_ltz",
                             "timestamp_tz", "boolean", "binary", "variant"}) {
      out.push_back(RowType{"A", type, std::nullopt, std::nullopt, 3});
      out.push_back(RowType{"B", type, std::nullopt, std::nullopt, 9});
    }
    return out;
  }();
  auto arrow_rows = cv::snowflake::decode_arrow_stream(bytes, columns, 16, 4);
  if (arrow_rows) {
    // The narrowest array holds eight values in a byte.
    check(arrow_rows->size() <= 8 * size, "more Arrow rows than the bytes hold");
    for (const cv::CellRow& row : *arrow_rows) check(row.size() <= columns.size(), "more cells than columns");
  }
  if (cv::http::looks_gzipped(bytes)) (void)cv::http::gunzip(bytes, 1u << 20);
  return 0;
}
