// Reading a large SQLite table through a session: stream_rows into a sink
// that drops every chunk (the export path), and execute plus fetch_more
// through every page (the editor path), against the sqlite3 shell writing
// the same table as CSV to /dev/null. Reports rows/s and the process's peak
// resident memory, which must not grow with the row count.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/conn_config.hpp"
#include "core/engine/engine.hpp"
#include "engines/sqlite/factory.hpp"
#include "bench/bench_util.hpp"

using cv::bench::peak_rss_mib;

namespace {

// A table of `rows` rows of an integer key, a short text, a real and a
// longer text, made once per size in the temporary folder.
std::string bench_file(std::int64_t rows) {
  const std::string path =
      (std::filesystem::temp_directory_path() / fmt::format("cv-sqlite-bench-{}.db", rows)).string();
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* count = nullptr;
  std::int64_t have = -1;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &count, nullptr) == SQLITE_OK &&
      sqlite3_step(count) == SQLITE_ROW) {
    have = sqlite3_column_int64(count, 0);
  }
  sqlite3_finalize(count);
  if (have != rows) {
    const std::string fill = fmt::format(
        "DROP TABLE IF EXISTS t;"
        "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, amount REAL, note TEXT);"
        "BEGIN;"
        "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < {})"
        " INSERT INTO t SELECT i, 'customer-' || (i * 7919 % 100003), i / 7.0,"
        " printf('%.40c', 'x') || i FROM c;"
        "COMMIT;",
        rows);
    sqlite3_exec(db, fill.c_str(), nullptr, nullptr, nullptr);
  }
  sqlite3_close(db);
  return path;
}

std::shared_ptr<cv::EngineSession> open_session(const std::string& path) {
  cv::ConnectRequest request;
  request.config.engine = cv::EngineKind::sqlite;
  request.config.database = path;
  auto session = cv::sqlite::SqliteFactory().connect(request);
  return session ? *session : nullptr;
}

// Rows per second of the sqlite3 shell for each size, for the ratio.
std::map<std::int64_t, double>& shell_rates() {
  static std::map<std::int64_t, double> rates;
  return rates;
}

// Rows per second over the whole run, peak memory, and the ratio to the
// shell (above 1: faster than the shell).
void report(benchmark::State& state, std::int64_t rows, double total_seconds) {
  const double rate = static_cast<double>(rows) * static_cast<double>(state.iterations()) /
                      total_seconds;
  state.counters["rows_per_s"] = rate;
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  const auto shell = shell_rates().find(rows);
  if (shell != shell_rates().end()) state.counters["vs_shell"] = rate / shell->second;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Sqlite3ShellCsv(benchmark::State& state) {
  const std::int64_t rows = state.range(0);
  const std::string path = bench_file(rows);
  const std::string command = fmt::format("sqlite3 -csv '{}' 'select * from t' > /dev/null", path);
  double total_seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("the sqlite3 shell is missing or failed");
      return;
    }
    total_seconds += seconds_since(start);
  }
  shell_rates()[rows] =
      static_cast<double>(rows) * static_cast<double>(state.iterations()) / total_seconds;
  state.counters["rows_per_s"] = shell_rates()[rows];
}

void BM_StreamRows(benchmark::State& state) {
  const std::int64_t rows = state.range(0);
  auto session = open_session(bench_file(rows));
  if (!session) {
    state.SkipWithError("could not open the session");
    return;
  }
  std::int64_t seen = 0;
  const cv::RowSink discard = [&](std::span<const cv::ColumnMeta>, std::vector<cv::CellRow>& batch) {
    seen += static_cast<std::int64_t>(batch.size());
    return cv::Result<void>{};
  };
  double total_seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    seen = 0;
    if (!session->stream_rows("main", "SELECT * FROM t", {}, discard) || seen != rows) {
      state.SkipWithError("the stream failed");
      return;
    }
    total_seconds += seconds_since(start);
  }
  report(state, rows, total_seconds);
}

void BM_ExecuteAndFetchAllPages(benchmark::State& state) {
  const std::int64_t rows = state.range(0);
  const auto page = static_cast<std::uint32_t>(state.range(1));
  auto session = open_session(bench_file(rows));
  if (!session) {
    state.SkipWithError("could not open the session");
    return;
  }
  double total_seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto first = session->execute("SELECT * FROM t", {}, page, 0);
    if (!first || !first->page) {
      state.SkipWithError("execute failed");
      return;
    }
    std::int64_t seen = static_cast<std::int64_t>(first->page->rows.size());
    bool more = first->has_more;
    while (more) {
      auto next = session->fetch_more(page);
      if (!next) {
        state.SkipWithError("fetch_more failed");
        return;
      }
      seen += static_cast<std::int64_t>(next->rows.size());
      more = next->has_more;
    }
    if (seen != rows) {
      state.SkipWithError("rows went missing");
      return;
    }
    total_seconds += seconds_since(start);
  }
  report(state, rows, total_seconds);
}

// The shell runs first so that the session benchmarks can state their ratio.
BENCHMARK(BM_Sqlite3ShellCsv)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamRows)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExecuteAndFetchAllPages)
    ->Args({100'000, 1000})
    ->Args({1'000'000, 1000})
    ->Args({1'000'000, 100'000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
