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

#include "bench/pg_bench_util.hpp"
#include "engines/postgres/session.hpp"

namespace {

using cv::postgres::PgSession;

// Compares three ways of reading one table in full: a streaming callback, page by page, and an
// external psql process. Each benchmark first calls bench_session, which opens a connection and
// makes sure the table is filled, then adds up rows over its iterations and hands the total to
// report. The in-process runs take their own memory reading after each iteration, while the psql
// run asks the kernel about its child processes.
constexpr std::int64_t kRows = 1'000'000;
constexpr const char* kTable = "cv_bench_stream";

using cv::bench::reset_peak_memory;

std::optional<cv::ConnectRequest> bench_request() { return cv::bench::pg_bench_request(); }
double peak_memory_mib() { return cv::bench::resident_mib(); }

// Opens a new session on each call, but checks the table once per process. On failure the
// benchmark is already marked as skipped when null comes back, so callers only have to return
// before their loop.
std::shared_ptr<PgSession> bench_session(benchmark::State& state) {
  const std::optional<cv::ConnectRequest> request = bench_request();
  if (!request) {
    state.SkipWithError("CV_PG_PORT is not set: run through scripts/services.sh");
    return nullptr;
  }
  cv::Result<std::shared_ptr<PgSession>> session = PgSession::open(*request);
  if (!session) {
    state.SkipWithError(session.error().message.c_str());
    return nullptr;
  }
  // Set only after the table is known to be there, so a failed creation is tried again by the next
  // benchmark.
  static bool ready = false;
  if (!ready) {
    cv::Result<cv::StatementResult> count =
        (*session)->execute(fmt::format("SELECT count(*) FROM {}", kTable), {}, 1, 0);
    // A failed count, as when the table does not exist, is treated as not filled. So is any other
    // row count, which leads to a drop and a rebuild.
    const bool filled = count && count->page &&
                        cv::cell_display_text(count->page->rows[0][0]) == std::to_string(kRows);
    if (!filled) {
      (void)(*session)->execute(fmt::format("DROP TABLE IF EXISTS {}", kTable), {}, 1, 0);
      // Every column is computed from g, so a rebuild gives the same data: g = 1000 gives small 0,
      // ratio 1500, amount 142.857 and even true.
      cv::Result<cv::StatementResult> made = (*session)->execute(
          fmt::format("CREATE TABLE {} AS SELECT g::int8 AS id, (g % 1000)::int4 AS small, 'name ' "
                      "|| g AS name, "
                      "g * 1.5::float8 AS ratio, (g / 7.0)::numeric(12, 3) AS amount, "
                      "timestamptz '2024-01-01 00:00+00' + g * interval '1 second' AS at, g % 2 = "
                      "0 AS even, "
                      "md5(g::text) AS hash, (g * 31)::int8 AS other, date '2000-01-01' + (g % "
                      "10000) AS day "
                      "FROM generate_series(1, {}) g",
                      kTable, kRows),
          {}, 1, 0);
      if (!made) {
        state.SkipWithError(made.error().message.c_str());
        return nullptr;
      }
      (void)(*session)->execute(fmt::format("VACUUM ANALYZE {}", kTable), {}, 1, 0);
    }
    ready = true;
  }
  return *session;
}

// The rate counter divides by the elapsed time of the whole run, so rows must be the sum over all
// iterations, not the count of one.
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
    // The sink counts each batch and returns success without keeping the rows.
    const cv::Result<void> done = session->stream_rows(
        "", sql, {}, [&rows](std::span<const cv::ColumnMeta>, std::vector<cv::CellRow>& batch) {
          rows += static_cast<std::int64_t>(batch.size());
          benchmark::DoNotOptimize(batch.data());
          return cv::Result<void>{};
        });
    if (!done) state.SkipWithError(done.error().message.c_str());
    // Keeps the highest of the readings taken at the end of each iteration.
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
    // The first page comes from execute itself and must be counted here; fetch_more on the same
    // session delivers the rest until has_more turns false.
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
  // Used below without a check: bench_session returned a session, so the port variable was set.
  const std::optional<cv::ConnectRequest> request = bench_request();
  // Skips the user's psqlrc and discards the output, so formatting the CSV is still paid for but
  // no disk or terminal is.
  const std::string command = fmt::format(
      "psql -X -q --csv -h {} -p {} -U postgres -d postgres -c 'select * from {}' > /dev/null",
      request->config.host, request->config.port, kTable);
  std::int64_t rows = 0;
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("psql failed");
      break;
    }
    // Nothing counts psql's output; the figure rests on the row count that bench_session
    // established.
    rows += kRows;
  }
  // Covers children that have ended and been waited for, and gives the largest one, not their sum.
  // Linux reports KiB, so 524288 becomes 512 MiB.
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  report(state, rows, static_cast<double>(usage.ru_maxrss) / 1024.0);
}

// Wall time is used because much of the work happens in the server or in psql, which this
// process's CPU time would leave out.
BENCHMARK(BM_StreamRows)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
// The argument is the page size, read through state.range(0); a full read takes about 1,000 pages
// at the smaller size and about 100 at the larger.
BENCHMARK(BM_ExecuteFetchMore)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_PsqlCsv)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
