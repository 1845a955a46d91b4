// Reading a SQL Server result: 1,000,000 rows of 10 columns (int, bigint,
// decimal(18,4), money, nvarchar(50), Latin-1 varchar(100), datetime2(7),
// datetimeoffset, bit, varbinary(32)) as the TDS token stream the fake sent,
// recorded once and held in memory, through the token reader and
// sqlserver_cell in batches of 1000 rows to a sink that drops them (MB/s).
// Then the same result served by the fake from the recorded bytes (packed
// once, one write): stream_rows against FreeTDS's db-lib (dbnextrow and
// dbdata of every column, bench/tds_dblib_read.c), same run, best of three
// each, and the peak RSS after 100,000 and after 1,000,000 rows.
// Run from the source folder: build/bench/bench/tds_decode_bench [rows]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_util.hpp"
#include "engines/sqlserver/factory.hpp"
#include "engines/sqlserver/tokens.hpp"
#include "tests/fakes/fake_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using cv::bench::load_average;
using cv::bench::peak_rss_mib;

constexpr const char* kColumns =
    R"js([["id", "int"], ["big", "bigint"], ["amount", "decimal(18,4)"], ["price", "money"], ["name", "nvarchar(50)"],
          ["note", "varchar(100)"], ["at", "datetime2"], ["at_tz", "datetimeoffset"], ["flag", "bit"],
          ["tag", "varbinary(32)"]])js";
constexpr const char* kRows =
    R"js([[1, 9007199254740993, "12345.6789", "1234.5", "Ada Lovelace \u00fcn\u00efc\u00f8d\u00e9 \u4e2d\u6587",
           "caf\u00e9 cr\u00e8me br\u00fbl\u00e9e, a Latin-1 note", "2024-05-06 07:08:09.1234560",
           "2024-05-06 07:08:09.123456+02:00", true, "00112233445566778899aabbccddeeff"],
          [-22, -5, "-0.0001", "-922337203685477.5808", "Grace Hopper", "a plain ASCII note of some length",
           "1999-12-31 23:59:59.9999990", "1999-12-31 23:59:59-05:30", false, "ff"],
          [333, null, "99999999999999.9999", null, null, "\u00e5\u00e4\u00f6 \u00a3 \u00a7", null,
           "2000-02-29 12:00:00+14:00", null, null]])js";

std::string statement(std::size_t rows) { return fmt::format("SELECT * FROM bench_{}", rows); }

std::string recording(const std::filesystem::path& dir, std::size_t rows) {
  return (dir / fmt::format("rows_{}.tds", rows)).string();
}

void write_script(const std::filesystem::path& path, const std::vector<std::string>& entries) {
  std::string out = "{";
  for (const std::string& e : entries) out += (out.size() > 1 ? ", " : "") + e;
  std::ofstream(path) << out << "}";
}

std::unique_ptr<cv::testing::FakeProcess> start_fake(const std::filesystem::path& script) {
  return std::make_unique<cv::testing::FakeProcess>(
      "tds_fake.py", std::vector<std::string>{"--user", "bench", "--password", "pw", "--script", script.string()});
}

cv::ConnectRequest request_for(int port) {
  cv::ConnectRequest r;
  r.config.engine = cv::EngineKind::sqlserver;
  r.config.host = "127.0.0.1";
  r.config.port = static_cast<std::uint16_t>(port);
  r.config.username = "bench";
  r.config.ssl_mode = cv::SslMode::disable;
  r.config.connect_timeout_secs = 10;
  r.password = "pw";
  return r;
}

// Seconds of one stream_rows of the statement, its rows dropped batch by batch.
double stream_once(cv::EngineSession& session, const std::string& sql, std::size_t& rows) {
  rows = 0;
  const auto start = Clock::now();
  auto done = session.stream_rows("", sql, {}, [&](std::span<const cv::ColumnMeta>, std::vector<cv::CellRow>& batch) {
    rows += batch.size();
    batch.clear();
    return cv::Result<void>{};
  });
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (!done) {
    fmt::print(stderr, "stream_rows failed: {}\n", done.error().message);
    std::exit(1);
  }
  return secs;
}

struct DblibRun {
  std::size_t rows = 0;
  double secs = 0;  // from sending the statement to the last row, as it measured
  double peak_rss_mib = 0;
};

DblibRun dblib_once(int port, const std::string& sql) {
  int out[2];
  if (pipe(out) != 0) std::exit(1);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    // No freetds.conf of the machine decides the version or packet size.
    setenv("FREETDSCONF", "/dev/null", 1);
    const std::string port_text = std::to_string(port);
    execl(CV_TDS_DBLIB_READ, "tds_dblib_read", "127.0.0.1", port_text.c_str(), "bench", "pw", sql.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  DblibRun run;
  double ns = 0;
  std::istringstream(text) >> run.rows >> ns;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || run.rows == 0) {
    fmt::print(stderr, "tds_dblib_read failed ({}): {}\n", status, text);
    std::exit(1);
  }
  run.secs = ns / 1e9;
  run.peak_rss_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return run;
}

// The recorded reply through the token reader and sqlserver_cell, as
// stream_rows converts it, in batches of 1000 rows that are dropped.
double decode_once(std::string_view recorded, std::size_t& rows) {
  rows = 0;
  const auto start = Clock::now();
  cv::sqlserver::TokenReader reader(recorded);
  std::size_t width = 0;
  std::vector<cv::CellRow> batch;
  batch.reserve(1000);
  for (;;) {
    auto next = reader.next();
    if (!next) {
      fmt::print(stderr, "decode failed: {}\n", next.error());
      std::exit(1);
    }
    if (!*next) break;
    if (auto* meta = std::get_if<cv::sqlserver::ColMetadata>(&**next)) {
      width = meta->columns.size();
    } else if (auto* row = std::get_if<cv::sqlserver::Row>(&**next)) {
      cv::CellRow cells;
      cells.reserve(width);
      for (cv::sqlserver::Value& v : row->values) {
        cells.push_back(cv::sqlserver::sqlserver_cell(std::move(v), cv::sqlserver::kNoLimit, cv::sqlserver::kNoLimit));
      }
      batch.push_back(std::move(cells));
      if (batch.size() == 1000) {
        rows += batch.size();
        batch.clear();
      }
    }
  }
  rows += batch.size();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t full = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::vector<std::size_t> sizes = {full / 10, full};
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("cv-tds-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  fmt::print("load average before: {}\n", load_average());

  // The fake makes each result once and records the tokens it sent; the first
  // stream_rows of each size is that recording pass.
  std::vector<std::string> record;
  std::vector<std::string> replay;
  for (const std::size_t n : sizes) {
    record.push_back(fmt::format(R"js("{}": {{"columns": {}, "rows": {}, "repeat": {}, "record": "{}"}})js",
                                 statement(n), kColumns, kRows, n, recording(dir, n)));
    replay.push_back(fmt::format(R"js("{}": {{"replay": "{}"}})js", statement(n), recording(dir, n)));
  }
  write_script(dir / "record.json", record);
  write_script(dir / "replay.json", replay);
  {
    auto fake = start_fake(dir / "record.json");
    auto session = cv::sqlserver::SqlServerFactory().connect(request_for(fake->port()));
    if (!session) {
      fmt::print(stderr, "connect failed: {}\n", session.error().message);
      return 1;
    }
    for (const std::size_t n : sizes) {
      std::size_t rows = 0;
      stream_once(**session, statement(n), rows);
      fmt::print("recorded {} rows: {:.1f} MB of tokens\n", rows,
                 static_cast<double>(std::filesystem::file_size(recording(dir, n))) / 1e6);
    }
    (*session)->close();
  }

  auto fake = start_fake(dir / "replay.json");
  auto session = cv::sqlserver::SqlServerFactory().connect(request_for(fake->port()));
  if (!session) {
    fmt::print(stderr, "connect failed: {}\n", session.error().message);
    return 1;
  }
  for (const std::size_t n : sizes) {
    // The fake packs the recording on first use.
    dblib_once(fake->port(), statement(n));
    double ours = 1e30;
    DblibRun theirs{.secs = 1e30};
    std::size_t rows = 0;
    for (int round = 0; round < 3; ++round) {
      ours = std::min(ours, stream_once(**session, statement(n), rows));
      DblibRun run = dblib_once(fake->port(), statement(n));
      if (run.secs < theirs.secs) theirs = run;
    }
    fmt::print("{} rows x 10 columns from the fake: stream_rows {:.3f} s ({} rows), db-lib {:.3f} s ({} rows), "
               "ratio {:.2f} (goal <= 1.5); peak RSS {:.1f} MiB (db-lib {:.1f} MiB)\n",
               n, ours, rows, theirs.secs, theirs.rows, ours / theirs.secs, peak_rss_mib(), theirs.peak_rss_mib);
  }
  (*session)->close();
  fake.reset();

  for (const std::size_t n : sizes) {
    std::ifstream in(recording(dir, n), std::ios::binary);
    const std::string recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    double best = 1e30;
    std::size_t rows = 0;
    for (int round = 0; round < 3; ++round) best = std::min(best, decode_once(recorded, rows));
    fmt::print("decode of {} rows held in memory ({:.1f} MB): {:.3f} s, {:.0f} MB/s, {:.0f} ns/row\n", rows,
               static_cast<double>(recorded.size()) / 1e6, best, static_cast<double>(recorded.size()) / 1e6 / best,
               best * 1e9 / static_cast<double>(rows));
  }
  fmt::print("load average after: {}\n", load_average());
  std::filesystem::remove_all(dir);
  return 0;
}
