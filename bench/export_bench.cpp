// Exporting the PostgreSQL benchmark table to a file: the engine's row
// stream into each export writer, as export_data drives them, against psql
// copying the same table to CSV. Reports rows per second and the peak
// resident memory of each run (psql's is its own, as a child).
//
// Run through the services script, for example:
//   scripts/services.sh run -- build/bench/bench/export_bench
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "bench/pg_bench_table.hpp"
#include "core/transfer/export_writer.hpp"

namespace {

using namespace cv_bench;

std::string output_path(std::string_view extension) {
  return (std::filesystem::temp_directory_path() /
          fmt::format("cv_export_bench_{}.{}", ::getpid(), extension))
      .string();
}

void BM_Export(benchmark::State& state, cv::ExportFormat format, std::string_view extension) {
  auto session = bench_session(state);
  if (!session) return;
  const std::string path = output_path(extension);
  const std::string sql = fmt::format("SELECT * FROM {}", kTable);
  cv::ObjectRef table;
  table.name = kTable;
  const cv::SqlExportTarget target{&session->dialect(), table};
  std::int64_t rows = 0;
  double peak = 0;
  double start_rss = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    reset_peak_memory();
    start_rss = peak_memory_mib();
    auto writer = cv::open_export_writer(path, format, {}, &target);
    if (!writer) {
      state.SkipWithError(writer.error().message.c_str());
      break;
    }
    bool begun = false;
    auto done = session->stream_rows("", sql, {},
                                     [&](std::span<const cv::ColumnMeta> columns,
                                         std::vector<cv::CellRow>& batch) -> cv::Result<void> {
                                       if (!begun) {
                                         if (auto st = (*writer)->begin(columns); !st) return st;
                                         begun = true;
                                       }
                                       rows += static_cast<std::int64_t>(batch.size());
                                       return (*writer)->write_rows(batch);
                                     });
    if (!done) {
      state.SkipWithError(done.error().message.c_str());
      break;
    }
    auto finished = (*writer)->finish();
    if (!finished) {
      state.SkipWithError(finished.error().message.c_str());
      break;
    }
    bytes = *finished;
    peak = std::max(peak, peak_memory_mib());
  }
  std::remove(path.c_str());
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = peak;
  state.counters["rss_growth_MiB"] = peak - start_rss;
  state.counters["file_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// The reference of the CSV export: psql's \copy of the same query.
void BM_PsqlCopyCsv(benchmark::State& state) {
  auto session = bench_session(state);
  if (!session) return;
  const auto request = bench_request();
  const std::string path = output_path("psql.csv");
  const std::string command = fmt::format(
      "psql -X -q -h {} -p {} -U postgres -d postgres -c \"\\copy (select * from {}) to '{}' csv "
      "header\"",
      request->config.host, request->config.port, kTable, path);
  const auto [rows, peak] = run_psql(state, command);
  std::remove(path.c_str());
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = peak;
}

BENCHMARK_CAPTURE(BM_Export, csv, cv::ExportFormat::csv, "csv")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_PsqlCopyCsv)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_Export, json, cv::ExportFormat::json, "json")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Export, sql_insert, cv::ExportFormat::sql_insert, "sql")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Export, xlsx, cv::ExportFormat::xlsx, "xlsx")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
