// Reading a large DuckDB table through a session: stream_rows into a
// counting sink (the export path) and execute plus fetch_more by 1,000 (the
// editor path), against the same library on its own in this run writing the
// table as CSV to /dev/null, and only fetching its chunks. Each at one
// thread and at the library's default; prints wall times, the ratio to the
// CSV copy and the growth of peak resident memory at 100k and 1M rows.
#include <duckdb.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>

#include <fmt/format.h>

#include "core/conn_config.hpp"
#include "core/engine/engine.hpp"
#include "engines/duckdb/factory.hpp"
#include "bench/bench_util.hpp"
#include "bench/duckdb_bench_table.hpp"

using cv::bench::peak_rss_mib;
using cv::bench::seconds_of;

namespace {

// The library alone: every chunk of a streaming SELECT, nothing converted.
void fetch_only(duckdb_connection conn) {
  duckdb_prepared_statement stmt = nullptr;
  duckdb_prepare(conn, "SELECT * FROM t", &stmt);
  duckdb_result result;
  duckdb_execute_prepared_streaming(stmt, &result);
  std::uint64_t rows = 0;
  while (duckdb_data_chunk chunk = duckdb_fetch_chunk(result)) {
    rows += duckdb_data_chunk_get_size(chunk);
    duckdb_destroy_data_chunk(&chunk);
  }
  duckdb_destroy_result(&result);
  duckdb_destroy_prepare(&stmt);
}

void run_size(const char* self, std::int64_t rows, const std::string& threads) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            fmt::format("cv-duckdb-bench-{}-{}.duckdb", rows, getpid()))
                               .string();
  std::filesystem::remove(path);
  cv::bench::make_duckdb_table(self, path, rows);

  cv::ConnectRequest request;
  request.config.engine = cv::EngineKind::duckdb;
  request.config.database = path;
  auto connected = cv::duckdb::DuckDbFactory().connect(request);
  if (!connected) {
    std::fprintf(stderr, "connect: %s\n", connected.error().message.c_str());
    return;
  }
  std::shared_ptr<cv::EngineSession> session = *connected;
  (void)session->execute("SET autoinstall_known_extensions = false", {}, 1, 0);
  const std::string set_threads = threads == "default" ? "RESET threads" : "SET threads = " + threads;
  (void)session->execute(set_threads, {}, 1, 0);

  const double rss_before = peak_rss_mib();
  std::uint64_t counted = 0;
  const double stream = seconds_of([&] {
    (void)session->stream_rows("", "SELECT * FROM t", {},
                               [&](std::span<const cv::ColumnMeta>, std::vector<cv::CellRow>& batch) -> cv::Result<void> {
                                 counted += batch.size();
                                 return {};
                               });
  });
  const double rss_growth = peak_rss_mib() - rss_before;
  const double paged = seconds_of([&] {
    auto first = session->execute("SELECT * FROM t", {}, 1000, 0);
    bool more = first && first->has_more;
    while (more) {
      auto page = session->fetch_more(1000);
      more = page && page->has_more;
    }
  });
  session.reset();

  // The same database file opened by the library on its own, after the
  // session let it go.
  duckdb_database db = nullptr;
  duckdb_connection conn = nullptr;
  duckdb_open(path.c_str(), &db);
  duckdb_connect(db, &conn);
  cv::bench::duckdb_run(conn, set_threads);
  const double copy = seconds_of([&] { cv::bench::duckdb_run(conn, "COPY (SELECT * FROM t) TO '/dev/null' (FORMAT csv)"); });
  const double fetch = seconds_of([&] { fetch_only(conn); });
  duckdb_disconnect(&conn);
  duckdb_close(&db);
  std::filesystem::remove(path);
  std::filesystem::remove(path + ".wal");

  std::printf(
      "%8lld rows, threads %-7s: stream_rows %.3f s (%.2fx the CSV copy), execute+fetch_more/1000 "
      "%.3f s, CSV copy %.3f s, chunks only %.3f s, peak RSS growth %.1f MiB, rows %llu\n",
      static_cast<long long>(rows), threads.c_str(), stream, stream / copy, paged, copy, fetch,
      rss_growth, static_cast<unsigned long long>(counted));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--make") {
    return cv::bench::fill_duckdb_table(argv[2], std::atoll(argv[3]));
  }
  std::printf("load: %s", [] {
    FILE* f = std::fopen("/proc/loadavg", "r");
    static char buf[128] = "";
    if (f != nullptr) {
      if (std::fgets(buf, sizeof buf, f) == nullptr) buf[0] = '\0';
      std::fclose(f);
    }
    return buf;
  }());
  for (const char* threads : {"1", "default"}) {
    for (std::int64_t rows : {100000, 1000000}) run_size(argv[0], rows, threads);
  }
  return 0;
}
