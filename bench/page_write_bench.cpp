// Throughput of writing one result page of 100,000 rows of 10 mixed cells
// as the "columns" and "rows" fields of a reply, the hot path of every query.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/cell.hpp"
#include "core/engine/records.hpp"
#include "core/json/writer.hpp"
#include "core/records/pages.hpp"

namespace {

// Builds one table of rows in memory before timing starts, then serialises it into a fresh string
// on each iteration, so the measured time covers the JSON writing and the string's growth but not
// the making of the cells. Cell contents follow from the row index alone, so repeated runs write
// the same data. The reply's size becomes the throughput figure.
constexpr std::size_t kRows = 100'000;

// Ten columns of the kinds a relational page holds, with values that vary
// by row so nothing repeats byte for byte.
std::vector<cv::CellRow> make_rows() {
  std::vector<cv::CellRow> rows;
  rows.reserve(kRows);
  const std::uint8_t blob[] = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01, 0x02, 0x03};
  for (std::size_t i = 0; i < kRows; ++i) {
    cv::CellRow row;
    row.reserve(10);
    row.push_back(cv::Cell::number(std::to_string(i + 1)));
    // The multiplier shares no factor with the modulus, so all rows get distinct numbers in
    // scattered order: row 1 gives 7919, row 13 gives 102947 - 100003 = 2944.
    row.push_back(cv::Cell::text("customer-" + std::to_string(i * 7919 % 100'003)));
    // Every fifth row is null; the others hold a two-byte UTF-8 character plus quotes and a
    // newline, which JSON must escape.
    row.push_back(i % 5 == 0 ? cv::Cell::null()
                             : cv::Cell::text("Street " + std::to_string(i % 977) +
                                              ", caf\xc3\xa9 \"corner\"\n"));
    row.push_back(cv::Cell::number(std::to_string(i % 10'000) + "." + std::to_string(i % 100)));
    row.push_back(cv::Cell::boolean(i % 3 == 0));
    // The day runs from 10 to 27, so it needs no padding and stays valid.
    row.push_back(
        cv::Cell::temporal("2024-03-" + std::to_string(10 + i % 18) + "T12:34:56.789+01:00", true));
    row.push_back(cv::Cell::json(R"({"tags":["a","b"],"n":)" + std::to_string(i % 100) + "}"));
    row.push_back(cv::binary_cell(std::span<const std::uint8_t>(blob, sizeof blob), 32));
    row.push_back(i % 7 == 0 ? cv::Cell::unsupported("geometry")
                             : cv::Cell::text(std::string(40, 'x')));
    row.push_back(cv::Cell::text("note " + std::to_string(i),
                                 i % 11 == 0 ? std::optional<bool>(true) : std::nullopt));
    rows.push_back(std::move(row));
  }
  return rows;
}

void BM_WriteResultPage(benchmark::State& state) {
  const std::vector<cv::CellRow> rows = make_rows();
  // The order must match the order in which make_rows pushes its cells.
  const std::vector<cv::ColumnMeta> columns = {
      {"id", "int8", true},       {"name", "text", false},    {"address", "text", false},
      {"total", "numeric", true}, {"active", "bool", false},  {"seen_at", "timestamptz", false},
      {"meta", "jsonb", false},   {"digest", "bytea", false}, {"shape", "geometry", false},
      {"note", "text", false},
  };
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    cv::json::Writer w(out);
    w.begin_object();
    cv::write_columns_field(w, columns);
    cv::write_rows_field(w, rows);
    w.end_object();
    // Each iteration writes the same rows, so the last size stands for all of them.
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteResultPage)->Unit(benchmark::kMillisecond);

}  // namespace
