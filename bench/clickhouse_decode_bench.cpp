// Reading a ClickHouse result: a recorded JSONCompactEachRowWithNamesAndTypes
// body of 1,000,000 rows x 10 columns (quoted UInt64, Int32, Float64, quoted
// Decimal(18,4), String, LowCardinality(String), DateTime, Nullable(String)
// with nulls, Array(UInt32), UUID), fed in 64 KiB chunks through the result
// reader and the cell conversion with the editor's limit, against python3's
// json.loads over the same lines in this run; and stream_rows of the same
// body served by the HTTP fake against `curl -s -o /dev/null` of the same
// request. Prints rows/s, the ratios, the peak resident growth and the load.
// Run from the source folder (the fake is found under tests/fakes/).
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "engines/clickhouse/client.hpp"
#include "engines/clickhouse/session.hpp"
#include "engines/clickhouse/values.hpp"
#include "tests/fakes/clickhouse_fake.hpp"
#include "bench/bench_util.hpp"

using cv::bench::peak_rss_mib;
using cv::bench::load_average;
using cv::bench::seconds_of;

namespace {

constexpr std::size_t kChunk = 64 * 1024;
// The same text is the key of the fake's script, the statement stream_rows sends and the body curl
// posts, so the three have to stay identical. It is also pasted into a JSON string and a
// single-quoted shell argument, so it must hold no quotes or backslashes.
constexpr const char* kStatement = "SELECT * FROM recorded";

// Two header lines come first, the names and then the types, and after them one array per line.
// Each value is computed from the row number, so a given row count gives the same bytes on every
// run.
void write_body(const std::string& path, std::uint64_t rows) {
  std::ofstream out(path, std::ios::binary);
  out << R"(["id","n","ratio","amount","name","kind","at","note","tags","uid"])" << '\n';
  out << R"js(["UInt64","Int32","Float64","Decimal(18, 4)","String","LowCardinality(String)","DateTime","Nullable(String)","Array(UInt32)","UUID"])js"
      << '\n';
  static const char* kinds[] = {"alpha", "beta", "gamma", "delta"};
  for (std::uint64_t i = 0; i < rows; ++i) {
    // Row 3, for example, has id "23757", n -49997, amount "3.0003", kind delta, time 2024-04-04
    // 03:03:21, a null note and a uid ending in 00000000005d. Days stop at 28, so the date exists
    // in every month.
    out << fmt::format(
        R"(["{}",{},{},"{}.{:04d}","customer number {}","{}","2024-{:02d}-{:02d} {:02d}:{:02d}:{:02d}",{},[{},{},{}],"{:08x}-1c2d-4e5f-8a9b-{:012x}"])",
        i * 7919, static_cast<int>(i % 100000) - 50000, static_cast<double>(i) / 7.0, i, i % 10000, i,
        kinds[i % 4], 1 + i % 12, 1 + i % 28, i % 24, i % 60, (i * 7) % 60,
        i % 3 == 0 ? std::string("null") : fmt::format("\"note {}\"", i), i % 97, i % 89, i % 83,
        static_cast<unsigned>(i), i * 31);
    out << '\n';
  }
}

// Returns the rows read, or 0 when the stream does not open. An error from next_row ends the loop
// just as the end of the body does, so a short count in the line run prints is the sign of it.
std::uint64_t decode_file(const std::string& body) {
  std::size_t at = 0;
  // Chunks are cut by size alone, so rows straddle them. A body of 130,000 bytes comes as 65,536,
  // then 64,464, then an empty optional that marks the end. The lambda holds body and at by
  // reference, so both must outlive the stream.
  cv::clickhouse::ChunkSource source = [&]() -> std::expected<std::optional<std::string>, cv::http::Failure> {
    if (at >= body.size()) return std::optional<std::string>();
    std::string chunk = body.substr(at, kChunk);
    at += chunk.size();
    return std::optional<std::string>(std::move(chunk));
  };
  auto stream = cv::clickhouse::ResultStream::open(source, std::nullopt, std::nullopt);
  if (!stream) {
    std::fprintf(stderr, "open: %s\n", stream.error().message.c_str());
    return 0;
  }
  // Types are matched to values by position, and the inner loop stops at the shorter of the two
  // lists.
  const std::vector<std::string> types = stream->types();
  std::uint64_t rows = 0;
  std::uint64_t cells = 0;  // kept, so the conversion is not optimised away
  while (true) {
    auto row = stream->next_row();
    // The outer test is for a failed read, the inner one for the end of the rows.
    if (!row || !*row) break;
    for (std::size_t i = 0; i < (*row)->size() && i < types.size(); ++i) {
      cv::Cell cell = cv::clickhouse::clickhouse_value_to_cell((**row)[i], types[i], 262144);
      cells += cell.is_null() ? 0 : 1;
    }
    ++rows;
  }
  if (cells == 0 && rows > 0) std::fprintf(stderr, "no cells converted\n");
  return rows;
}

// The order of the steps matters: the stream is measured while the recorded body is only on disk,
// and the body is loaded later for the in-memory decode. The file must last until python has read
// it.
void run(std::uint64_t rows) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            fmt::format("cv-clickhouse-bench-{}-{}.jsonl", rows, getpid()))
                               .string();
  write_body(path, rows);
  const auto bytes = std::filesystem::file_size(path);

  cv::testing::ClickHouseFake fake;
  fake.script(fmt::format(R"({{"{}": {{"raw_file": "{}"}}}})", kStatement, path));
  cv::ConnectRequest request{fake.config(), std::nullopt, std::nullopt};
  auto session = cv::clickhouse::ClickHouseSession::open(request);
  if (!session) {
    std::fprintf(stderr, "connect: %s\n", session.error().message.c_str());
    return;
  }
  // Taken after the file is written and the session is open, so neither counts as growth of the
  // stream.
  const double rss_before = peak_rss_mib();
  std::uint64_t streamed = 0;
  const double stream = seconds_of([&] {
    // The sink only counts rows and keeps no batch, so the growth measured is that of streaming
    // and not of a stored result.
    auto done = (*session)->stream_rows("", kStatement, {},
                                        [&](std::span<const cv::ColumnMeta>, std::vector<cv::CellRow>& batch) -> cv::Result<void> {
                                          streamed += batch.size();
                                          return {};
                                        });
    if (!done) std::fprintf(stderr, "stream_rows: %s\n", done.error().message.c_str());
  });
  const double rss_growth = peak_rss_mib() - rss_before;
  const std::string query =
      "default_format=JSONCompactEachRowWithNamesAndTypes&output_format_json_quote_64bit_integers=1"
      "&output_format_json_quote_decimals=1&output_format_json_quote_denormals=1"
      "&cancel_http_readonly_queries_on_client_close=1&date_time_output_format=simple&readonly=2";
  // The semicolon after the key header's name makes curl send it with no value; a colon with
  // nothing behind it would drop the header.
  const std::string curl = fmt::format(
      "curl -s -o /dev/null -H 'X-ClickHouse-User: default' -H 'X-ClickHouse-Key;' --data-binary '{}' "
      "'http://127.0.0.1:{}/?{}&database=default'",
      kStatement, fake.port(), query);
  const double curl_time = seconds_of([&] {
    if (std::system(curl.c_str()) != 0) std::fprintf(stderr, "curl failed\n");
  });
  // The recorded body in memory only now, after the stream's peak was read.
  std::string body;
  {
    // The inner block frees the string stream, and with it a second copy of the body, before
    // decoding starts.
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    body = all.str();
  }
  std::uint64_t decoded = 0;
  const double decode = seconds_of([&] { decoded = decode_file(body); });
  body.clear();
  body.shrink_to_fit();

  // The clock starts inside the script, so starting the interpreter and importing modules are not
  // counted. Reading the lines from the file is.
  const std::string python = fmt::format(
      "python3 -c \"import json,sys,time\nf=open('{}','rb')\nt=time.perf_counter()\nn=0\nfor line in f:\n"
      "  json.loads(line); n+=1\nprint(time.perf_counter()-t)\"",
      path);
  // Zero stands for no figure, and the report then prints 0.0 instead of dividing by it.
  double json_loads = 0;
  if (FILE* p = popen(python.c_str(), "r")) {
    if (std::fscanf(p, "%lf", &json_loads) != 1) json_loads = 0;
    pclose(p);
  }

  std::filesystem::remove(path);

  // The two ratios point opposite ways. The first compares rates: 0.5 s against 2.0 s for the same
  // rows prints 4.00x, and higher is better. The second divides times, so a value above 1 means
  // slower than curl.
  std::printf(
      "%8llu rows (%.0f MB): decode %.3f s = %.0f rows/s (%.2fx json.loads's %.0f rows/s); "
      "stream_rows from the fake %.3f s (%.2fx curl's %.3f s), peak RSS growth %.1f MiB, rows %llu/%llu\n",
      static_cast<unsigned long long>(rows), static_cast<double>(bytes) / 1e6, decode, rows / decode,
      json_loads > 0 ? (rows / decode) / (rows / json_loads) : 0.0, json_loads > 0 ? rows / json_loads : 0.0,
      stream, stream / curl_time, curl_time, rss_growth, static_cast<unsigned long long>(decoded),
      static_cast<unsigned long long>(streamed));
}

}  // namespace

int main() {
  std::printf("load: %s\n", load_average().c_str());
  // The small run goes first because a peak never falls by itself: after the large run, growth at
  // 100,000 rows could stay hidden under it.
  for (std::uint64_t rows : {100000ull, 1000000ull}) run(rows);
  std::printf("load: %s\n", load_average().c_str());
  return 0;
}
