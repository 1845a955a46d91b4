// Reading BigQuery result pages: 1,000,000 rows of 10 columns (INT64,
// FLOAT64, NUMERIC, BOOL, STRING, BYTES, TIMESTAMP as int64 microseconds,
// DATE, a REPEATED INT64 and a STRUCT of STRING and INT64) as 20 recorded
// getQueryResults bodies of 50,000 rows held in memory, each read by the
// engine's page reader and turned into cells with the editor's limits, against
// simdjson walking every value of the same bytes in this run. Prints rows/s,
// the ratio, the peak resident growth past the loaded pages at 100k and 1M
// rows, the time core/json alone takes to check the bytes, and the load.
#include <sys/resource.h>

#include <simdjson.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/json/cursor.hpp"
#include "engines/bigquery/result_page.hpp"
#include "engines/bigquery/values.hpp"
#include "bench/bench_util.hpp"

using cv::bench::peak_rss_mib;
using cv::bench::load_average;

namespace {

constexpr std::size_t kPages = 20;
constexpr std::size_t kRowsPerPage = 50000;

std::string page_body(std::size_t page) {
  std::string out =
      R"({"kind":"bigquery#getQueryResultsResponse","jobComplete":true,"totalRows":"1000000",)"
      R"("schema":{"fields":[{"name":"id","type":"INTEGER"},{"name":"ratio","type":"FLOAT"},)"
      R"({"name":"amount","type":"NUMERIC"},{"name":"flag","type":"BOOLEAN"},{"name":"name","type":"STRING"},)"
      R"({"name":"blob","type":"BYTES"},{"name":"at","type":"TIMESTAMP"},{"name":"day","type":"DATE"},)"
      R"({"name":"tags","type":"INTEGER","mode":"REPEATED"},)"
      R"({"name":"who","type":"RECORD","fields":[{"name":"a","type":"STRING"},{"name":"b","type":"INTEGER"}]}]},)"
      R"("pageToken":"next","rows":[)";
  for (std::size_t r = 0; r < kRowsPerPage; ++r) {
    const std::size_t i = page * kRowsPerPage + r;
    if (r > 0) out.push_back(',');
    out += fmt::format(
        R"({{"f":[{{"v":"{}"}},{{"v":"{}.25"}},{{"v":"{}.1234"}},{{"v":"{}"}},{{"v":"customer name {}"}},)"
        R"({{"v":"AAECAwQFBgc="}},{{"v":"{}"}},{{"v":"2024-01-{:02}"}},)"
        R"({{"v":[{{"v":"{}"}},{{"v":"{}"}}]}},{{"v":{{"f":[{{"v":"x{}"}},{{"v":"{}"}}]}}}}]}})",
        i, i % 1000, i, i % 2 == 0 ? "true" : "false", i, 1700000000000000 + i, 1 + i % 28, i, i + 1,
        i % 97, i % 13);
  }
  out += "]}";
  return out;
}

}  // namespace

int main() {
  std::vector<std::string> pages;
  pages.reserve(kPages);
  std::size_t bytes = 0;
  for (std::size_t p = 0; p < kPages; ++p) {
    pages.push_back(page_body(p));
    bytes += pages.back().size();
  }
  const double loaded_mib = peak_rss_mib();

  // The engine: each page read and its rows turned into cells, then dropped.
  std::uint64_t rows = 0;
  std::uint64_t cells = 0;
  double rss_at_100k = 0;
  const auto engine_start = std::chrono::steady_clock::now();
  for (const std::string& body : pages) {
    auto page = cv::bigquery::read_page_cells(body, nullptr, 262144, 32);
    if (!page || !page->schema || !page->cells) {
      std::fprintf(stderr, "unreadable page\n");
      return 1;
    }
    const std::vector<cv::CellRow>& decoded = *page->cells;
    for (const cv::CellRow& row : decoded) cells += row.size();
    rows += decoded.size();
    if (rows == 100000) rss_at_100k = peak_rss_mib();
  }
  const double engine_secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - engine_start).count();
  const double rss_at_1m = peak_rss_mib();

  // The floor under the engine: core/json checking every byte, nothing kept.
  const auto skip_start = std::chrono::steady_clock::now();
  for (const std::string& body : pages) {
    cv::json::Cursor in(body);
    if (!in.skip_value() || !in.finish()) return 1;
  }
  const double skip_secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - skip_start).count();

  // simdjson: every value of the same bytes visited.
  simdjson::dom::parser parser;
  std::uint64_t visited = 0;
  const auto simd_start = std::chrono::steady_clock::now();
  for (const std::string& body : pages) {
    simdjson::dom::element doc;
    if (parser.parse(body).get(doc)) return 1;
    for (simdjson::dom::element row : doc["rows"].get_array()) {
      for (simdjson::dom::element cell : row["f"].get_array()) {
        simdjson::dom::element v = cell["v"];
        if (v.is_array()) {
          for (simdjson::dom::element e : v.get_array()) visited += e["v"].get_string().value().size();
        } else if (v.is_object()) {
          for (simdjson::dom::element e : v["f"].get_array()) visited += e["v"].get_string().value().size();
        } else {
          visited += v.get_string().value().size();
        }
      }
    }
  }
  const double simd_secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - simd_start).count();

  std::printf("bigquery_decode_bench: %llu rows, %llu cells, %.1f MiB of pages\n",
              static_cast<unsigned long long>(rows), static_cast<unsigned long long>(cells),
              static_cast<double>(bytes) / (1024.0 * 1024.0));
  std::printf("  engine page reader: %.2f s, %.0f rows/s\n", engine_secs, rows / engine_secs);
  std::printf("  simdjson walk:      %.2f s, %.0f rows/s (%llu value bytes)\n", simd_secs,
              rows / simd_secs, static_cast<unsigned long long>(visited));
  std::printf("  core/json skip only: %.2f s, %.0f rows/s\n", skip_secs, rows / skip_secs);
  std::printf("  ratio engine/simdjson: %.2fx (goal: within 3x)\n", engine_secs / simd_secs);
  std::printf("  peak RSS past the loaded pages: %.1f MiB at 100k rows, %.1f MiB at 1M rows (goal: <= 128 MiB)\n",
              rss_at_100k - loaded_mib, rss_at_1m - loaded_mib);
  std::printf("  load average: %s\n", load_average().c_str());
  return 0;
}
