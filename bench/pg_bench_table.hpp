// The PostgreSQL benchmarks' shared table: 1,000,000 rows of 10 columns in
// the test server of scripts/services.sh, made on the first run; and the
// peak resident memory of the process.
#pragma once

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "engines/postgres/session.hpp"

namespace cv_bench {

constexpr std::int64_t kRows = 1'000'000;
constexpr const char* kTable = "cv_bench_stream";

inline std::optional<cv::ConnectRequest> bench_request() {
  const char* port = std::getenv("CV_PG_PORT");
  if (port == nullptr) return std::nullopt;
  cv::ConnectRequest r;
  const char* host = std::getenv("CV_PG_HOST");
  r.config.host = host ? host : "127.0.0.1";
  r.config.port = static_cast<std::uint16_t>(std::atoi(port));
  r.config.username = "postgres";
  r.config.database = "postgres";
  r.config.ssl_mode = cv::SslMode::disable;
  return r;
}

// Peak resident memory since the last reset, in MiB.
inline void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }
inline double peak_memory_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Runs a psql command line once per iteration, each reading the whole
// table; the rows it read, and the peak memory of the children in MiB.
inline std::pair<std::int64_t, double> run_psql(benchmark::State& state,
                                                const std::string& command) {
  std::int64_t rows = 0;
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("psql failed");
      break;
    }
    rows += kRows;
  }
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return {rows, static_cast<double>(usage.ru_maxrss) / 1024.0};
}

// A session on the server with the table filled; null (and the benchmark
// skipped) without a server.
inline std::shared_ptr<cv::postgres::PgSession> bench_session(benchmark::State& state) {
  const std::optional<cv::ConnectRequest> request = bench_request();
  if (!request) {
    state.SkipWithError("CV_PG_PORT is not set: run through scripts/services.sh");
    return nullptr;
  }
  cv::Result<std::shared_ptr<cv::postgres::PgSession>> session =
      cv::postgres::PgSession::open(*request);
  if (!session) {
    state.SkipWithError(session.error().message.c_str());
    return nullptr;
  }
  static bool ready = false;
  if (!ready) {
    cv::Result<cv::StatementResult> count =
        (*session)->execute(fmt::format("SELECT count(*) FROM {}", kTable), {}, 1, 0);
    const bool filled = count && count->page &&
                        cv::cell_display_text(count->page->rows[0][0]) == std::to_string(kRows);
    if (!filled) {
      (void)(*session)->execute(fmt::format("DROP TABLE IF EXISTS {}", kTable), {}, 1, 0);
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

}  // namespace cv_bench
