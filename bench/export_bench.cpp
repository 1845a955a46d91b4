// Exporting the PostgreSQL benchmark table to a file: the engine's row
// stream into each export writer, as export_data drives them, against psql
// copying the same table to CSV, and the XLSX export against libxlsxwriter
// alone writing the same cells (export_xlsx_yardstick). Each export prints
// its ratio to its yardstick of this run ("x_yardstick"), rows per second,
// the machine's load and the peak resident memory (psql's is its own, as a
// child). With CV_EXPORT_KEEP set to a folder the files stay there, for
// comparing the bytes of two builds.
//
// Run through the services script, for example:
//   scripts/services.sh run -- build/bench/bench/export_bench
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "bench/bench_util.hpp"
#include "bench/pg_bench_table.hpp"
#include "core/transfer/export_writer.hpp"

namespace {

using namespace cv_bench;

// Seconds of one run of each yardstick, measured before the exports.
double g_psql_seconds = 0;
double g_xlsx_yardstick_seconds = 0;

const char* keep_folder() { return std::getenv("CV_EXPORT_KEEP"); }

std::string output_path(std::string_view extension) {
  if (const char* keep = keep_folder()) return fmt::format("{}/export.{}", keep, extension);
  return (std::filesystem::temp_directory_path() /
          fmt::format("cv_export_bench_{}.{}", ::getpid(), extension))
      .string();
}

void drop_output(const std::string& path) {
  if (keep_folder() == nullptr) std::remove(path.c_str());
}

double load_1min() { return std::atof(cv::bench::load_average().c_str()); }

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
  double seconds = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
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
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  drop_output(path);
  const double yardstick =
      format == cv::ExportFormat::xlsx ? g_xlsx_yardstick_seconds : g_psql_seconds;
  if (yardstick > 0 && state.iterations() > 0) {
    state.counters["x_yardstick"] = seconds / static_cast<double>(state.iterations()) / yardstick;
  }
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = peak;
  state.counters["rss_growth_MiB"] = peak - start_rss;
  state.counters["file_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.counters["load"] = load_1min();
}

std::string psql_copy_command(const std::string& path) {
  const auto request = bench_request();
  return fmt::format(
      "psql -X -q -h {} -p {} -U postgres -d postgres -c \"\\copy (select * from {}) to '{}' csv "
      "header\"",
      request->config.host, request->config.port, kTable, path);
}

// The yardstick of the text exports: psql's \copy of the same query.
void BM_PsqlCopyCsv(benchmark::State& state) {
  auto session = bench_session(state);
  if (!session) return;
  const std::string path = output_path("psql.csv");
  const auto start = std::chrono::steady_clock::now();
  const auto [rows, peak] = run_psql(state, psql_copy_command(path));
  if (state.iterations() > 0) {
    g_psql_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                     static_cast<double>(state.iterations());
  }
  drop_output(path);
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = peak;
  state.counters["load"] = load_1min();
}

// The yardstick of the XLSX export: libxlsxwriter alone writing the cells
// of psql's CSV of the table, typed as the export types them (numbers,
// the boolean, texts); only the writing is timed.
void BM_XlsxYardstick(benchmark::State& state) {
  auto session = bench_session(state);
  if (!session) return;
  const std::string csv = output_path("cells.csv");
  const std::string xlsx = output_path("yardstick.xlsx");
  if (std::system(psql_copy_command(csv).c_str()) != 0) {
    state.SkipWithError("psql failed");
    return;
  }
  // id small name ratio amount at even hash other day
  const std::string command = fmt::format("'{}' '{}' nnsnnsbsns '{}'", CV_XLSX_YARDSTICK, csv, xlsx);
  double peak = 0;
  for (auto _ : state) {
    FILE* out = ::popen(command.c_str(), "r");
    double seconds = 0;
    unsigned long long cells = 0;
    const bool read = out != nullptr && std::fscanf(out, "%lf %llu", &seconds, &cells) == 2;
    if (out == nullptr || ::pclose(out) != 0 || !read) {
      state.SkipWithError("export_xlsx_yardstick failed");
      break;
    }
    state.SetIterationTime(seconds);
    g_xlsx_yardstick_seconds = seconds;
  }
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  peak = static_cast<double>(usage.ru_maxrss) / 1024.0;
  drop_output(csv);
  drop_output(xlsx);
  state.counters["peak_rss_MiB"] = peak;
  state.counters["load"] = load_1min();
}

BENCHMARK(BM_PsqlCopyCsv)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_Export, csv, cv::ExportFormat::csv, "csv")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Export, json, cv::ExportFormat::json, "json")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Export, sql_insert, cv::ExportFormat::sql_insert, "sql")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_XlsxYardstick)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_Export, xlsx, cv::ExportFormat::xlsx, "xlsx")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
