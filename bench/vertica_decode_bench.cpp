// Reading a Vertica result: a recorded backend stream (RowDescription,
// 1,000,000 DataRows of 10 columns: int, numeric, float, varchar,
// timestamptz, date, boolean, varbinary, uuid, long varchar, then
// CommandComplete) served by the protocol fake and read through the
// connection's 64 KiB buffer, read_message, next_row and row_cells with the
// editor's limits; against `psql --csv -c 'SELECT …' > /dev/null` reading
// 1,000,000 rows of the same texts from the test PostgreSQL, same run.
// Run from the source folder through scripts/services.sh (CV_PG_HOST/PORT).
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "bench/bench_util.hpp"

#include "engines/vertica/session.hpp"
#include "engines/vertica/values.hpp"
#include "tests/fakes/fake_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;

using cv::bench::load_average;
using cv::bench::peak_rss_mib;

// Appends v in network byte order, highest byte first: the shifts 24, 16, 8 and 0 turn 0x01020304
// into the bytes 01 02 03 04, whatever the byte order of the host.
void put32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
}
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}
// Frames one backend message as type byte, 32-bit length, body. The length counts its own four
// bytes but not the type byte, so a 5-byte body gets length 9 and takes 10 bytes in the stream.
std::string message(char type, const std::string& body) {
  std::string out(1, type);
  put32(out, static_cast<std::uint32_t>(body.size() + 4));
  return out + body;
}

// Entry c here, kNames[c] and row_texts(i, c) describe the same column. The three must change
// together, along with the literal 10 in write_stream and in main's cell check.
constexpr std::uint32_t kOids[] = {6, 16, 7, 9, 13, 10, 5, 17, 20, 115};
constexpr const char* kNames[] = {"id", "amount", "ratio", "name", "at", "day", "flag", "bytes", "uid", "note"};

std::string row_texts(std::uint64_t i, std::size_t c) {
  switch (c) {
    case 0: return fmt::format("{}", i);
    // Both parts come from the row number: i = 123456 gives 23456.56.
    case 1: return fmt::format("{}.{:02d}", i % 100000, i % 100);
    case 2: return fmt::format("{}", static_cast<double>(i) / 7.0);
    case 3: return fmt::format("customer {}", i % 100003);
    // The remainders keep each field in its range, and days stop at 28 so that every month is
    // valid. Row 30 gives 2024-07-03 06:30:30+00.
    case 4: return fmt::format("2024-{:02d}-{:02d} {:02d}:{:02d}:{:02d}+00", 1 + i % 12, 1 + i % 28, i % 24, i % 60, (i * 7) % 60);
    case 5: return fmt::format("2024-{:02d}-{:02d}", 1 + i % 12, 1 + i % 28);
    case 6: return i % 2 ? "t" : "f";
    case 7: return fmt::format("\\\\{:03o}ab", i % 256);
    case 8: return fmt::format("{:08x}-1c2d-4e5f-8a9b-{:012x}", static_cast<unsigned>(i), i * 31);
    default: return fmt::format("a longer note for row {} with some words in it", i);
  }
}

void write_stream(const std::string& path, std::uint64_t rows) {
  std::ofstream out(path, std::ios::binary);
  std::string desc;
  put16(desc, 10);
  put32(desc, 0);  // no type pool
  for (std::size_t c = 0; c < 10; ++c) {
    desc += kNames[c];
    desc.push_back('\0');
    desc.append(8, '\0');  // table oid 0
    put16(desc, static_cast<std::uint16_t>(c + 1));
    put16(desc, 0);  // parent attribute (complex-types layout)
    desc.push_back('\0');
    put32(desc, kOids[c]);
    put16(desc, 8);
    put16(desc, 1);
    put16(desc, 0);
    put32(desc, 0xffffffff);
    put16(desc, 0);
  }
  out << message('T', desc);
  std::string batch;
  for (std::uint64_t i = 0; i < rows; ++i) {
    std::string body;
    put16(body, 10);
    for (std::size_t c = 0; c < 10; ++c) {
      const std::string text = row_texts(i, c);
      // Each value is preceded by its byte length, which does not count the length field itself.
      put32(body, static_cast<std::uint32_t>(text.size()));
      body += text;
    }
    batch += message('D', body);
    // Rows are gathered to about 1 MiB per write, so memory stays small however many rows are
    // asked for. What is left after the loop goes out just before CommandComplete.
    if (batch.size() > (1u << 20)) {
      out << batch;
      batch.clear();
    }
  }
  out << batch << message('C', fmt::format("SELECT {}", rows) + std::string(1, '\0'));
}

}  // namespace

int main() {
  std::printf("load: %s\n", load_average().c_str());
  // Both variables are optional. Without them the psql run is skipped and its time and ratio print
  // as 0.
  const char* pg_host = std::getenv("CV_PG_HOST");
  const char* pg_port = std::getenv("CV_PG_PORT");
  for (std::uint64_t rows : {100000ull, 1000000ull}) {
    const std::string path = (std::filesystem::temp_directory_path() / fmt::format("cv-vertica-bench-{}.bin", getpid())).string();
    write_stream(path, rows);
    const std::string script_path = path + ".json";
    // The unnamed stream closes at the end of this statement, so the script is complete on disk
    // before the fake starts. Doubled braces are fmt's escape for single ones.
    std::ofstream(script_path) << fmt::format(R"({{"SELECT * FROM recorded": {{"raw_file": "{}"}}}})", path);
    cv::testing::FakeProcess fake("vertica_fake.py", {"--password", "pw", "--script", script_path});
    cv::ConnectRequest request;
    request.config.engine = cv::EngineKind::vertica;
    request.config.host = "127.0.0.1";
    request.config.port = static_cast<std::uint16_t>(fake.port());
    request.config.username = "dbadmin";
    request.config.ssl_mode = cv::SslMode::disable;
    request.password = "pw";
    auto params = cv::vertica::connect_params(request);
    auto connection = cv::vertica::VerticaConnection::open(**params, cv::vertica::ConnectionRole::main, true);
    if (!connection) {
      std::fprintf(stderr, "connect: %s\n", connection.error().message.c_str());
      return 1;
    }
    // Sampled after the stream is written and the connection is open, so the growth covers reading
    // alone. A peak never falls, so the second pass shows only what it needs beyond the first.
    const double rss_before = peak_rss_mib();
    std::uint64_t read = 0;
    // The clock starts before the statement is sent, so the wait for the column description counts
    // as well.
    const auto start = Clock::now();
    auto columns = cv::vertica::start_statement(**connection, "SELECT * FROM recorded", {});
    if (!columns || !*columns) {
      std::fprintf(stderr, "statement failed\n");
      return 1;
    }
    while (true) {
      auto row = cv::vertica::next_row(**connection);
      if (!row || !*row) break;
      cv::CellRow cells = cv::vertica::row_cells(**columns, **row, 262144, 32);
      // Only rows that decode to all 10 cells are counted. The loop ends on an error as well as at
      // the end of the rows, so the printed count shows whether the full stream was read.
      read += cells.size() == 10 ? 1 : 0;
    }
    const double ours = std::chrono::duration<double>(Clock::now() - start).count();
    const double rss_growth = peak_rss_mib() - rss_before;
    double psql = 0;
    if (pg_host && pg_port) {
      // generate_series includes both ends, hence rows - 1: 100000 rows are numbered 0 to 99999,
      // as in write_stream.
      const std::string command = fmt::format(
          "psql -X -q -h {} -p {} -U postgres -d postgres --csv -c \"SELECT i, (i % 100000) || '.' || lpad((i % 100)::text, 2, '0'), "
          "i / 7.0, 'customer ' || (i % 100003), now(), current_date, i % 2 = 1, 'ab'::bytea, gen_random_uuid(), "
          "'a longer note for row ' || i || ' with some words in it' FROM generate_series(0, {}) i\" > /dev/null",
          pg_host, pg_port, rows - 1);
      const auto p0 = Clock::now();
      if (std::system(command.c_str()) != 0) std::fprintf(stderr, "psql failed\n");
      psql = std::chrono::duration<double>(Clock::now() - p0).count();
    }
    // The ratio is our time over psql's, so lower is better: 0.4 s against 1.0 s prints 0.40 and
    // meets the goal. The file size is read here, before the file is removed.
    std::printf("%8llu rows (%.0f MB stream): read %.3f s = %.0f rows/s; psql --csv %.3f s (ratio %.2f, goal <= 0.5); "
                "peak RSS growth %.1f MiB; rows %llu\n",
                static_cast<unsigned long long>(rows), static_cast<double>(std::filesystem::file_size(path)) / 1e6, ours,
                rows / ours, psql, psql > 0 ? ours / psql : 0.0, rss_growth, static_cast<unsigned long long>(read));
    std::filesystem::remove(path);
    std::filesystem::remove(script_path);
  }
  std::printf("load: %s\n", load_average().c_str());
  return 0;
}
