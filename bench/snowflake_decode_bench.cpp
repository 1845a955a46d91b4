// Reading a Snowflake result: 1,000,000 rows of 10 columns (fixed, fixed
// with scale 2, real, text, boolean, date, time, timestamp_ntz,
// timestamp_tz, binary) as 50 gzip chunks of 20,000 rows held in memory,
// once as JSON text and once as Arrow streams, inflated and decoded through
// the result cursor as an export reads it (four chunks a batch, 2,000 rows a
// page, no cell limits). In the same run: simdjson's walk of the same
// inflated JSON, and npm apache-arrow in Node reading every value of the
// same Arrow streams (written by tests/fakes/arrow_fixtures.mjs). Each form
// runs in a process of its own, so that its peak resident growth past the
// loaded chunks (printed at 100k and 1M rows) is its own. Prints rows/s,
// the inflate's share and the load.
//
//   snowflake_decode_bench                 both forms and their comparisons
//   snowflake_decode_bench json|arrow DIR  one form (DIR: the Arrow chunks)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_util.hpp"
#include "bench/simdjson_walk.hpp"
#include "core/http/gzip.hpp"
#include "engines/snowflake/results.hpp"

namespace {

constexpr std::size_t kChunks = 50;
constexpr std::size_t kChunkRows = 20000;

using cv::bench::load_average;
using cv::bench::peak_rss_mib;

std::string chunk_text(std::size_t chunk) {
  std::string out;
  for (std::size_t r = 0; r < kChunkRows; ++r) {
    const std::size_t i = chunk * kChunkRows + r;
    if (r > 0) out.push_back(',');
    out += fmt::format(
        R"(["{}","{}.{:02d}","{}","customer number {}","{}","{}","{}.123456789","{}.123456789","{}.000000000 1500",{}])",
        i * 7919, i % 100000, i % 100, static_cast<double>(i) / 7.0, i, i % 2 ? "true" : "false", 19000 + i % 3000,
        i % 86400, 1700000000 + i, 1600000000 + i, i % 3 == 0 ? std::string("null") : fmt::format("\"{:08x}cafe\"", i));
  }
  return out;
}

std::vector<cv::snowflake::RowType> columns() {
  using R = cv::snowflake::RowType;
  return {R{"ID", "fixed", std::nullopt, 38, 0},       R{"AMOUNT", "fixed", std::nullopt, 12, 2},
          R{"RATIO", "real", std::nullopt, std::nullopt, std::nullopt},
          R{"NAME", "text", 16777216, std::nullopt, std::nullopt},
          R{"FLAG", "boolean", std::nullopt, std::nullopt, std::nullopt},
          R{"DAY", "date", std::nullopt, std::nullopt, std::nullopt},
          R{"AT_TIME", "time", std::nullopt, std::nullopt, 9},
          R{"AT", "timestamp_ntz", std::nullopt, std::nullopt, 9},
          R{"AT_TZ", "timestamp_tz", std::nullopt, std::nullopt, 9},
          R{"BLOB", "binary", 8388608, std::nullopt, std::nullopt}};
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct Pass {
  std::uint64_t rows = 0;
  std::uint64_t cells = 0;
  double seconds = 0;
  double inflate_seconds = 0;
  double rss_loaded = 0;
  double rss_at_100k = 0;
  double rss_at_1m = 0;
  std::size_t packed_bytes = 0;
  std::size_t inflated_bytes = 0;
};

// The cursor over gzip chunks held in memory, read to the end by pages.
bool read_through_cursor(const std::vector<std::string>& packed, bool arrow, Pass& pass) {
  for (const std::string& p : packed) pass.packed_bytes += p.size();
  pass.rss_loaded = peak_rss_mib();
  cv::snowflake::QueryData data;
  data.rowtype = columns();
  data.query_result_format = arrow ? "arrow" : "json";
  if (!arrow) data.rowset = std::vector<std::vector<cv::json::Value>>{};
  for (std::size_t c = 0; c < packed.size(); ++c) data.chunks.push_back({std::to_string(c), kChunkRows});
  cv::snowflake::ChunkFetcher fetch = [&](const std::vector<cv::snowflake::Chunk>& chunks)
      -> cv::Result<std::vector<std::string>> {
    std::vector<std::string> out;
    for (const cv::snowflake::Chunk& chunk : chunks) {
      const auto start = std::chrono::steady_clock::now();
      auto body = cv::http::gunzip(packed[std::stoul(chunk.url)], 256u << 20);
      pass.inflate_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (!body) return std::unexpected(cv::AppError::internal(body.error()));
      pass.inflated_bytes += body->size();
      out.push_back(std::move(*body));
    }
    return out;
  };
  auto cursor = cv::snowflake::ResultCursor::open(std::move(data), fetch, UINT64_MAX, SIZE_MAX);
  if (!cursor) {
    std::fprintf(stderr, "open: %s\n", cursor.error().message.c_str());
    return false;
  }
  cursor->set_read_all(true);
  const auto start = std::chrono::steady_clock::now();
  bool more = true;
  while (more) {
    auto page = cursor->next_rows(2000, more);
    if (!page) {
      std::fprintf(stderr, "read: %s\n", page.error().message.c_str());
      return false;
    }
    for (const cv::CellRow& row : *page) pass.cells += row.size();
    pass.rows += page->size();
    if (pass.rss_at_100k == 0 && pass.rows >= 100000) pass.rss_at_100k = peak_rss_mib();
  }
  pass.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  pass.rss_at_1m = peak_rss_mib();
  return true;
}

void print_pass(const char* form, const Pass& p) {
  std::printf(
      "%s: %llu rows, %llu cells, %zu chunks (%.0f MB gzip, %.0f MB inflated): %.3f s = %.0f rows/s, inflate %.0f%% "
      "of it (%.0f rows/s without it); peak RSS %.1f MiB loaded, +%.1f MiB at 100k rows, +%.1f MiB at 1M rows\n",
      form, static_cast<unsigned long long>(p.rows), static_cast<unsigned long long>(p.cells), kChunks,
      p.packed_bytes / 1e6, p.inflated_bytes / 1e6, p.seconds, p.rows / p.seconds,
      100.0 * p.inflate_seconds / p.seconds, p.rows / (p.seconds - p.inflate_seconds), p.rss_loaded,
      p.rss_at_100k - p.rss_loaded, p.rss_at_1m - p.rss_loaded);
}

int run_json() {
  std::vector<std::string> packed;
  for (std::size_t c = 0; c < kChunks; ++c) packed.push_back(cv::http::gzip_bytes(chunk_text(c)));
  Pass pass;
  if (!read_through_cursor(packed, false, pass)) return 1;
  print_pass("JSON", pass);

  // simdjson walks every value of the same inflated chunks, one at a time;
  // the inflate is left out of its time.
  simdjson::ondemand::parser parser;
  double walk_seconds = 0;
  std::uint64_t walked_rows = 0;
  for (const std::string& p : packed) {
    const simdjson::padded_string text("[" + *cv::http::gunzip(p, 256u << 20) + "]");
    const auto start = std::chrono::steady_clock::now();
    simdjson::ondemand::document doc = parser.iterate(text);
    for (auto row : doc.get_array()) {
      cv::bench::simdjson_walk(row.value());
      ++walked_rows;
    }
    walk_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double ours = pass.rows / pass.seconds;
  const double theirs = walked_rows / walk_seconds;
  std::printf("JSON: simdjson's walk of the inflated chunks %.0f rows/s; ours takes %.2fx its time (%.2fx without the inflate)\n",
              theirs, theirs / ours, theirs / (pass.rows / (pass.seconds - pass.inflate_seconds)));
  return 0;
}

int run_arrow(const std::filesystem::path& dir) {
  std::vector<std::string> packed;
  for (std::size_t c = 0; c < kChunks; ++c) {
    packed.push_back(cv::http::gzip_bytes(read_file(dir / fmt::format("chunk-{}.arrow", c))));
  }
  Pass pass;
  if (!read_through_cursor(packed, true, pass)) return 1;
  print_pass("Arrow", pass);
  // The machine is shared: the best of three passes stands against the
  // best of Node's three.
  double best = pass.rows / pass.seconds;
  for (int again = 0; again < 2; ++again) {
    Pass more;
    if (!read_through_cursor(packed, true, more)) return 1;
    best = std::max(best, more.rows / more.seconds);
  }
  std::printf("Arrow rate %.0f\n", best);
  return 0;
}

std::string run_capture(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    pclose(p);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "json") return run_json();
  if (argc >= 3 && std::string(argv[1]) == "arrow") return run_arrow(argv[2]);

  std::printf("load: %s\n", load_average().c_str());
  const std::string fixtures = std::string(CV_SOURCE_ROOT) + "/tests/fakes/arrow_fixtures.mjs";
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / fmt::format("cv-sf-bench-{}", getpid());
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::fputs(run_capture(fmt::format("'{}' json", self)).c_str(), stdout);
  if (run_capture(fmt::format("node '{}' --bench '{}' {}", fixtures, dir.string(), kChunks)).empty()) {
    std::fprintf(stderr, "arrow_fixtures.mjs wrote no chunks: it needs node and the npm packages of tests/fakes\n");
    return 1;
  }
  const std::string arrow = run_capture(fmt::format("'{}' arrow '{}'", self, dir.string()));
  const std::string node = run_capture(fmt::format("node '{}' --read '{}'", fixtures, dir.string()));
  std::filesystem::remove_all(dir);
  double ours = 0;
  const std::size_t at = arrow.find("Arrow rate ");
  if (at != std::string::npos) ours = std::stod(arrow.substr(at + 11));
  std::fputs(arrow.substr(0, at).c_str(), stdout);
  std::printf("Arrow: best of three passes %.0f rows/s\n", ours);
  double node_rows = 0;
  double node_seconds = 0;
  double node_inflating = 0;
  if (std::sscanf(node.c_str(), "{\"rows\":%lf,\"seconds\":%lf,\"seconds_with_inflate\":%lf", &node_rows,
                  &node_seconds, &node_inflating) == 3 &&
      node_seconds > 0 && node_inflating > 0) {
    std::printf(
        "Arrow: apache-arrow 21.2.0 in Node reading every value (best of three): %.0f rows/s from the same gzip chunks (inflated by "
        "Node's zlib), %.0f rows/s from the inflated streams; ours (with the inflate) %.2fx the first, %.2fx the "
        "second\n",
        node_rows / node_inflating, node_rows / node_seconds, ours / (node_rows / node_inflating),
        ours / (node_rows / node_seconds));
  } else {
    std::printf("Arrow: no figure from apache-arrow in Node: %s\n", node.c_str());
  }
  std::printf("load: %s\n", load_average().c_str());
  return 0;
}
