// Export throughput of the MySQL engine: stream_rows of a 1,000,000-row
// table into a sink that discards every batch, against the server's own
// command-line client reading the same table unbuffered
// (mariadb --batch --quick -e 'select * from t' > /dev/null). Reports rows
// per second and how far the resident memory grew while the rows flowed.
//
// Needs the test MariaDB of scripts/services.d/mariadb.sh:
//   scripts/services.sh run -- build/bench/bench/mysql_stream_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "bench/mysql_bench_util.hpp"
#include "core/conn_config.hpp"
#include "engines/mysql/session.hpp"

namespace {

// Streams one large table through the engine in this process, then has a child process read the
// same table, so the two rates can be set side by side. Whichever benchmark runs first builds the
// table through bench_session; the other finds it ready, so either can also run alone. Both divide
// the same fixed kRows by wall time, which is what makes their rows_per_s comparable. Memory is
// taken differently: resident growth sampled inside the sink for the engine, the kernel's maximum
// for the child.
constexpr std::int64_t kRows = 1'000'000;
constexpr const char* kDatabase = "cv_stream_bench";

using cv::bench::env_text;

cv::ConnectRequest bench_request() { return cv::bench::mariadb_bench_request(); }

// The resident set size now, in bytes.
std::int64_t resident_bytes() {
  // The first two fields of statm are total and resident size, both in pages, so the second is
  // scaled by the page size: 2,560 pages of 4,096 bytes are 10 MiB. If the file can't be read,
  // resident stays 0 and so does the result.
  std::ifstream statm("/proc/self/statm");
  std::int64_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// One session with the table, made once for every benchmark of the run.
std::shared_ptr<cv::mysql::MySqlSession> bench_session(std::string& error) {
  static std::shared_ptr<cv::mysql::MySqlSession> session;
  static std::string failure;
  static bool tried = false;
  if (!tried) {
    // Set before the attempt, so a failure is remembered too: later callers get the same message
    // and a null session at once instead of connecting again.
    tried = true;
    if (env_text("CV_MARIADB_HOST").empty()) {
      failure = "CV_MARIADB_HOST is not set; run through scripts/services.sh";
    } else if (auto opened = cv::mysql::MySqlSession::open(bench_request()); !opened) {
      failure = opened.error().message;
    } else {
      session = std::move(*opened);
      // Order matters: the DROP clears a table left by an earlier run, without which CREATE TABLE
      // would fail. The rows come from MariaDB's sequence tables, so the server generates them and
      // none are sent from here. Row 250 gets the name customer-250, amount 2.50 and, as 250
      // divides by 5, a NULL note; a fifth of the notes are NULL.
      const std::string statements[] = {
          fmt::format("CREATE DATABASE IF NOT EXISTS {}", kDatabase),
          fmt::format("DROP TABLE IF EXISTS {}.t", kDatabase),
          fmt::format("CREATE TABLE {}.t (id INT PRIMARY KEY, name VARCHAR(40), amount DECIMAL(12,2), "
                      "created DATETIME, note VARCHAR(100))",
                      kDatabase),
          fmt::format("INSERT INTO {}.t SELECT seq, CONCAT('customer-', seq), seq / 100, "
                      "'2024-01-01' + INTERVAL seq SECOND, IF(seq % 5 = 0, NULL, REPEAT('x', 40)) "
                      "FROM {}.seq_1_to_{}",
                      kDatabase, kDatabase, kRows),
      };
      for (const std::string& sql : statements) {
        auto done = session->execute(sql, {}, 1, 0);
        if (!done) {
          failure = done.error().message;
          // Drops the open session so that callers, who test only the pointer, never measure a
          // half-built table.
          session.reset();
          break;
        }
      }
    }
  }
  error = failure;
  return session;
}

void BM_StreamRows(benchmark::State& state) {
  std::string error;
  auto session = bench_session(error);
  if (!session) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::string sql = fmt::format("SELECT * FROM {}.t", kDatabase);
  std::int64_t growth = 0;
  for (auto _ : state) {
    const std::int64_t before = resident_bytes();
    std::int64_t peak = before;
    std::int64_t rows = 0;
    const cv::RowSink discard = [&](std::span<const cv::ColumnMeta>, std::vector<cv::CellRow>& batch) -> cv::Result<void> {
      rows += static_cast<std::int64_t>(batch.size());
      // The rows are released here, so what the sink has already seen does not count towards the
      // growth.
      batch.clear();
      // Samples only when the running total lands exactly on a multiple of 100,000; batches of
      // 1,000 would give ten samples a pass. This keeps most batches free of the cost of reading
      // /proc.
      if (rows % 100'000 == 0) peak = std::max(peak, resident_bytes());
      return {};
    };
    auto streamed = session->stream_rows("", sql, {}, discard);
    if (!streamed) {
      state.SkipWithError(streamed.error().message.c_str());
      return;
    }
    // The rate below is computed from kRows, not from the rows counted, so a short stream would
    // report a false speed.
    if (rows != kRows) state.SkipWithError("the table did not stream whole");
    // Keeps the worst pass, each measured from its own starting size.
    growth = std::max(growth, peak - before);
  }
  // This counter kind multiplies by the iterations and divides by the elapsed time: three passes
  // of 2 s each give 3,000,000 / 6 = 500,000 rows/s.
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["rss_growth_MiB"] = static_cast<double>(growth) / (1024.0 * 1024.0);
}
// Wall time, because much of the work happens in the server, whose processor time is not charged
// to this process.
BENCHMARK(BM_StreamRows)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The server's own client, its output thrown away; its peak memory is the
// child's maximum resident set.
void BM_MariadbClient(benchmark::State& state) {
  std::string error;
  // Called only to make sure the table exists; the static inside bench_session keeps the session
  // alive.
  if (!bench_session(error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const cv::ConnectRequest r = bench_request();
  const std::string port = std::to_string(r.config.port);
  const std::string user = "--user=" + r.config.username;
  const std::string password = "--password=" + r.password.value_or("");
  const std::string sql = fmt::format("select * from {}.t", kDatabase);
  long peak_kib = 0;
  for (auto _ : state) {
    const pid_t child = fork();
    if (child == 0) {
      const int null_fd = open("/dev/null", O_WRONLY);
      dup2(null_fd, STDOUT_FILENO);
      execlp("mariadb", "mariadb", "--no-defaults", "--protocol=TCP", "--host", r.config.host.c_str(),
             "--port", port.c_str(), user.c_str(), password.c_str(), "--skip-ssl", "--batch", "--quick",
             "-e", sql.c_str(), static_cast<char*>(nullptr));
      // Reached only if execlp fails. _exit leaves without running the parent's exit handlers or
      // flushing its copied stdio buffers, and the nonzero status makes the parent report the
      // failure.
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    // wait4 returns the usage of this one child, so peak_kib compares separate passes. Linux gives
    // ru_maxrss in KiB, hence the single division by 1024 below.
    wait4(child, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("mariadb failed");
      return;
    }
    peak_kib = std::max(peak_kib, usage.ru_maxrss);
  }
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(kRows), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_kib) / 1024.0;
}
BENCHMARK(BM_MariadbClient)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
