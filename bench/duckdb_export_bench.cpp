// Exporting a large DuckDB table to CSV the way export_data does (the
// session's stream_rows into the CSV export writer over a file), against
// the library's own COPY ... TO of the same query to a file in the same
// folder, in the same run, on the table of duckdb_bench_table.hpp. Prints
// both wall times, their ratio, the load and the growth of peak resident
// memory.
//
// Usage: duckdb_export_bench [ROWS]   (10,000,000 by default)
#include <duckdb.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "bench/bench_util.hpp"
#include "bench/duckdb_bench_table.hpp"
#include "core/conn_config.hpp"
#include "core/engine/engine.hpp"
#include "core/transfer/export_writer.hpp"
#include "engines/duckdb/factory.hpp"

namespace {

// The export as export_data drives it; false after printing the failure.
bool export_csv(cv::EngineSession& session, const std::string& path, std::uint64_t& rows,
                std::uint64_t& bytes) {
  auto writer = cv::open_export_writer(path, cv::ExportFormat::csv, {}, nullptr);
  if (!writer) {
    std::fprintf(stderr, "open: %s\n", writer.error().message.c_str());
    return false;
  }
  bool begun = false;
  auto done = session.stream_rows(
      "", "SELECT * FROM t", {},
      [&](std::span<const cv::ColumnMeta> columns, std::vector<cv::CellRow>& batch) -> cv::Result<void> {
        if (!begun) {
          if (auto st = (*writer)->begin(columns); !st) return st;
          begun = true;
        }
        rows += batch.size();
        return (*writer)->write_rows(batch);
      });
  if (!done) {
    std::fprintf(stderr, "stream: %s\n", done.error().message.c_str());
    return false;
  }
  auto finished = (*writer)->finish();
  if (!finished) {
    std::fprintf(stderr, "finish: %s\n", finished.error().message.c_str());
    return false;
  }
  bytes = *finished;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--make") {
    return cv::bench::fill_duckdb_table(argv[2], std::atoll(argv[3]));
  }
  const std::int64_t rows = argc > 1 ? std::atoll(argv[1]) : 10'000'000;
  const std::filesystem::path folder = std::filesystem::temp_directory_path();
  const std::string db_path = (folder / fmt::format("cv-duckdb-export-{}.duckdb", getpid())).string();
  const std::string ours = (folder / fmt::format("cv-duckdb-export-{}.csv", getpid())).string();
  const std::string theirs = (folder / fmt::format("cv-duckdb-copy-{}.csv", getpid())).string();
  if (!cv::bench::make_duckdb_table(argv[0], db_path, rows)) return 1;

  cv::ConnectRequest request;
  request.config.engine = cv::EngineKind::duckdb;
  request.config.database = db_path;
  auto connected = cv::duckdb::DuckDbFactory().connect(request);
  if (!connected) {
    std::fprintf(stderr, "connect: %s\n", connected.error().message.c_str());
    return 1;
  }
  std::shared_ptr<cv::EngineSession> session = *connected;
  (void)session->execute("SET autoinstall_known_extensions = false", {}, 1, 0);

  std::uint64_t exported = 0;
  std::uint64_t bytes = 0;
  bool ok = true;
  const double before = cv::bench::resident_mib("VmRSS:");
  cv::bench::reset_peak_memory();
  const double export_s = cv::bench::seconds_of([&] { ok = export_csv(*session, ours, exported, bytes); });
  const double growth = cv::bench::resident_mib() - before;
  session.reset();

  duckdb_database db = nullptr;
  duckdb_connection conn = nullptr;
  duckdb_open(db_path.c_str(), &db);
  duckdb_connect(db, &conn);
  const double copy_s = cv::bench::seconds_of([&] {
    ok = cv::bench::duckdb_run(conn, fmt::format("COPY (SELECT * FROM t) TO '{}' (FORMAT csv, HEADER)", theirs)) && ok;
  });
  duckdb_disconnect(&conn);
  duckdb_close(&db);
  const auto copy_bytes = std::filesystem::file_size(theirs);
  // CV_EXPORT_KEEP names a folder that keeps the export, for comparing the
  // bytes of two builds.
  if (const char* keep = std::getenv("CV_EXPORT_KEEP")) {
    std::filesystem::copy_file(ours, std::filesystem::path(keep) / "duckdb-export.csv",
                               std::filesystem::copy_options::overwrite_existing);
  }
  for (const auto& path : {db_path, db_path + ".wal", ours, theirs}) std::filesystem::remove(path);

  std::printf(
      "load %s%lld rows: export to CSV %.3f s (%.2fx COPY TO), COPY TO %.3f s; files %.1f / %.1f "
      "MiB; peak RSS growth %.1f MiB, peak RSS %.1f MiB; rows %llu\n",
      cv::bench::load_average().append("\n").c_str(), static_cast<long long>(rows), export_s,
      export_s / copy_s, copy_s, static_cast<double>(bytes) / 1048576.0,
      static_cast<double>(copy_bytes) / 1048576.0, growth, cv::bench::peak_rss_mib(),
      static_cast<unsigned long long>(exported));
  return ok ? 0 : 1;
}
