// Reading a large result from the PostgreSQL test server: stream_rows into a
// discarding sink, and execute + fetch_more through every page, against
// psql writing the same table as CSV to /dev/null. Reports rows per second
// and the peak resident memory of each run.
//
// Run through the services script, for example:
//   scripts/services.sh run -- build/bench/bench/pg_stream_bench
// The table (1,000,000 rows, 10 columns) is made on the first run.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "bench/pg_bench_table.hpp"
#include "engines/postgres/session.hpp"

namespace {

using cv::postgres::PgSession;
using cv_bench::bench_request;
using cv_bench::bench_session;
using cv_bench::kRows;
using cv_bench::kTable;
using cv_bench::peak_memory_mib;
using cv_bench::reset_peak_memory;

void report(benchmark::State& state, std::int64_t rows, double peak) {
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = peak;
}

void BM_StreamRows(benchmark::State& state) {
  std::shared_ptr<PgSession> session = bench_session(state);
  if (!session) return;
  const std::string sql = fmt::format("SELECT * FROM {}", kTable);
  std::int64_t rows = 0;
  double peak = 0;
  for (auto _ : state) {
    reset_peak_memory();
    const cv::Result<void> done = session->stream_rows(
        "", sql, {}, [&rows](std::span<const cv::ColumnMeta>, std::vector<cv::CellRow>& batch) {
          rows += static_cast<std::int64_t>(batch.size());
          benchmark::DoNotOptimize(batch.data());
          return cv::Result<void>{};
        });
    if (!done) state.SkipWithError(done.error().message.c_str());
    peak = std::max(peak, peak_memory_mib());
  }
  report(state, rows, peak);
}

void BM_ExecuteFetchMore(benchmark::State& state) {
  std::shared_ptr<PgSession> session = bench_session(state);
  if (!session) return;
  const auto page_size = static_cast<std::uint32_t>(state.range(0));
  const std::string sql = fmt::format("SELECT * FROM {}", kTable);
  std::int64_t rows = 0;
  double peak = 0;
  for (auto _ : state) {
    reset_peak_memory();
    cv::Result<cv::StatementResult> first = session->execute(sql, {}, page_size, 0);
    if (!first) {
      state.SkipWithError(first.error().message.c_str());
      break;
    }
    rows += static_cast<std::int64_t>(first->page->rows.size());
    bool more = first->has_more;
    while (more) {
      cv::Result<cv::RowsPage> page = session->fetch_more(page_size);
      if (!page) {
        state.SkipWithError(page.error().message.c_str());
        break;
      }
      rows += static_cast<std::int64_t>(page->rows.size());
      more = page->has_more;
    }
    peak = std::max(peak, peak_memory_mib());
  }
  report(state, rows, peak);
}

// The reference: psql writing the table as CSV (it holds the whole result
// in memory before printing).
void BM_PsqlCsv(benchmark::State& state) {
  std::shared_ptr<PgSession> session = bench_session(state);
  if (!session) return;
  const std::optional<cv::ConnectRequest> request = bench_request();
  const std::string command = fmt::format(
      "psql -X -q --csv -h {} -p {} -U postgres -d postgres -c 'select * from {}' > /dev/null",
      request->config.host, request->config.port, kTable);
  const auto [rows, peak] = cv_bench::run_psql(state, command);
  report(state, rows, peak);
}

BENCHMARK(BM_StreamRows)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ExecuteFetchMore)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_PsqlCsv)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
