// Reading a Snowflake result in its JSON form: 1,000,000 rows of 10 columns
// (fixed, fixed with scale 2, real, text, boolean, date, time, timestamp_ntz,
// timestamp_tz, binary) as 50 gzip chunks of 20,000 rows held in memory,
// inflated and decoded through the result cursor as an export reads it
// (four chunks a batch, 2,000 rows a page, no cell limits), against
// python3's json.loads over the same inflated chunks in this run. Prints
// rows/s, the inflate's share, the peak resident growth at 100k and 1M rows
// and the load. The Arrow form is not read by this version.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/http/gzip.hpp"
#include "engines/snowflake/results.hpp"
#include "bench/bench_util.hpp"

using cv::bench::peak_rss_mib;
using cv::bench::load_average;

namespace {

constexpr std::size_t kChunks = 50;
constexpr std::size_t kChunkRows = 20000;

std::string chunk_text(std::size_t chunk) {
  std::string out;
  for (std::size_t r = 0; r < kChunkRows; ++r) {
    const std::size_t i = chunk * kChunkRows + r;
    if (r > 0) out.push_back(',');
    out += fmt::format(
        R"(["{}","{}.{:02d}","{}","customer number {}","{}","{}","{}.123456789","{}.123000000","{}.000000000 1500",{}])",
        i * 7919, i % 100000, i % 100, static_cast<double>(i) / 7.0, i, i % 2 ? "true" : "false", 19000 + i % 3000,
        i % 86400, 1700000000 + i, 1600000000 + i, i % 3 == 0 ? std::string("null") : fmt::format("\"{:08x}cafe\"", i));
  }
  return out;
}

std::vector<cv::snowflake::RowType> columns() {
  using R = cv::snowflake::RowType;
  return {R{"ID", "fixed", std::nullopt, 38, 0},       R{"AMOUNT", "fixed", std::nullopt, 12, 2},
          R{"RATIO", "real", std::nullopt, std::nullopt, std::nullopt},
          R{"NAME", "text", 16777216, std::nullopt, std::nullopt},
          R{"FLAG", "boolean", std::nullopt, std::nullopt, std::nullopt},
          R{"DAY", "date", std::nullopt, std::nullopt, std::nullopt},
          R{"AT_TIME", "time", std::nullopt, std::nullopt, 9},
          R{"AT", "timestamp_ntz", std::nullopt, std::nullopt, 9},
          R{"AT_TZ", "timestamp_tz", std::nullopt, std::nullopt, 9},
          R{"BLOB", "binary", 8388608, std::nullopt, std::nullopt}};
}

}  // namespace

int main() {
  std::printf("load: %s\n", load_average().c_str());
  std::vector<std::string> packed;
  std::vector<std::string> inflated_copy;
  std::size_t inflated_bytes = 0;
  for (std::size_t c = 0; c < kChunks; ++c) {
    std::string text = chunk_text(c);
    inflated_bytes += text.size();
    packed.push_back(cv::http::gzip_bytes(text));
    if (c < 5) inflated_copy.push_back(std::move(text));
  }
  std::size_t packed_bytes = 0;
  for (const std::string& p : packed) packed_bytes += p.size();
  const double rss_loaded = peak_rss_mib();

  cv::snowflake::QueryData data;
  data.rowtype = columns();
  data.query_result_format = "json";
  data.rowset = std::vector<std::vector<cv::json::Value>>{};
  for (std::size_t c = 0; c < kChunks; ++c) data.chunks.push_back({std::to_string(c), kChunkRows});
  double inflate_seconds = 0;
  cv::snowflake::ChunkFetcher fetch = [&](const std::vector<cv::snowflake::Chunk>& chunks)
      -> cv::Result<std::vector<std::string>> {
    std::vector<std::string> out;
    for (const cv::snowflake::Chunk& chunk : chunks) {
      const auto start = std::chrono::steady_clock::now();
      auto body = cv::http::gunzip(packed[std::stoul(chunk.url)], 256u << 20);
      inflate_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (!body) return std::unexpected(cv::AppError::internal(body.error()));
      out.push_back(std::move(*body));
    }
    return out;
  };
  auto cursor = cv::snowflake::ResultCursor::open(std::move(data), fetch, UINT64_MAX, SIZE_MAX);
  if (!cursor) {
    std::fprintf(stderr, "open: %s\n", cursor.error().message.c_str());
    return 1;
  }
  cursor->set_read_all(true);
  std::uint64_t rows = 0;
  std::uint64_t cells = 0;
  double rss_at_100k = 0;
  const auto start = std::chrono::steady_clock::now();
  bool more = true;
  while (more) {
    auto page = cursor->next_rows(2000, more);
    if (!page) {
      std::fprintf(stderr, "read: %s\n", page.error().message.c_str());
      return 1;
    }
    for (const cv::CellRow& row : *page) cells += row.size();
    rows += page->size();
    if (rss_at_100k == 0 && rows >= 100000) rss_at_100k = peak_rss_mib();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double rss_at_1m = peak_rss_mib();

  // The same walk of the inflated text by python3's json, on five chunks.
  const std::string path = (std::filesystem::temp_directory_path() / fmt::format("cv-sf-bench-{}.txt", getpid())).string();
  {
    std::ofstream out(path, std::ios::binary);
    for (const std::string& text : inflated_copy) out << '[' << text << "]\n";
  }
  const std::string python = fmt::format(
      "python3 -c \"import json,time\nf=open('{}','rb').read().split(b'\\\\n')\nt=time.perf_counter()\nn=0\nfor l in f:\n"
      "  n+=len(json.loads(l)) if l else 0\nprint(time.perf_counter()-t, n)\"",
      path);
  double py_seconds = 0;
  unsigned long py_rows = 0;
  if (FILE* p = popen(python.c_str(), "r")) {
    if (std::fscanf(p, "%lf %lu", &py_seconds, &py_rows) != 2) py_seconds = 0;
    pclose(p);
  }
  std::filesystem::remove(path);
  const double py_rate = py_seconds > 0 ? static_cast<double>(py_rows) / py_seconds : 0;

  std::printf(
      "%llu rows, %llu cells, %zu chunks (%.0f MB gzip, %.0f MB inflated): %.3f s = %.0f rows/s, inflate %.0f%% of it; "
      "json.loads %.0f rows/s (%.2fx); peak RSS %.1f MiB loaded, +%.1f MiB at 100k rows, +%.1f MiB at 1M rows\n",
      static_cast<unsigned long long>(rows), static_cast<unsigned long long>(cells), kChunks, packed_bytes / 1e6,
      inflated_bytes / 1e6, seconds, rows / seconds, 100.0 * inflate_seconds / seconds, py_rate,
      py_rate > 0 ? (rows / seconds) / py_rate : 0.0, rss_loaded, rss_at_100k - rss_loaded, rss_at_1m - rss_loaded);
  std::printf("load: %s\n", load_average().c_str());
  return 0;
}
