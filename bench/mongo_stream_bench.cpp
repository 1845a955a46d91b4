// MongoDB reads against the library floor, same run (no mongoexport here):
//  - stream_rows of 1,000,000 documents of 10 mixed fields from the fake
//    server, which replays one pre-encoded batch of 1,000, into a discarding
//    sink; against a bare libmongoc cursor loop over the same replies;
//  - parse_shell_value + format_shell_value of a 16 MiB document against
//    libbson's JSON reader and writer on the same document.
// Run from the source folder (CV_SOURCE_DIR) so the fake is found; the
// argument "stream" runs the stream figures alone, for a profile of them.
#include <bson/bson.h>
#include <mongoc/mongoc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "bench/bench_util.hpp"

#include "engines/mongodb/bson_convert.hpp"
#include "engines/mongodb/literal.hpp"
#include "engines/mongodb/mongo_test_env.hpp"
#include "engines/mongodb/session.hpp"
#include "engines/mongodb/shell_format.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace cv::mongodb;

using cv::bench::load_average;
using cv::bench::peak_rss_mib;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The processor time of this process's threads (the stream reads its cursor
// on a thread of its own; the fake server is another process): on a loaded
// machine the wall clock also counts the waits for a processor.
double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

Document bench_document(int i) {
  Document d;
  d.append("_id", std::int32_t{i});
  d.append("name", fmt::format("customer {}", i % 100003));
  d.append("amount", i / 7.0);
  d.append("qty", std::int64_t{i} * 1000003);
  d.append("flag", i % 2 == 0);
  d.append("at", DateTime{1700000000000 + std::int64_t{i} * 1000});
  d.append("tags", Array{std::string("a"), std::string("b"), std::int32_t{i % 10}});
  Document meta;
  meta.append("source", std::string("web"));
  meta.append("score", std::int32_t{i % 100});
  d.append("meta", meta);
  d.append("note", fmt::format("a longer note for document {} with some words in it", i));
  ObjectId oid;
  for (std::size_t k = 0; k < 12; ++k) oid.bytes[k] = static_cast<std::uint8_t>((i >> (k % 4 * 8)) + k);
  d.append("oid", oid);
  return d;
}

// The floor: libmongoc reads every document of the cursor and looks at none.
std::uint64_t bare_cursor_loop(std::uint16_t port) {
  const std::string uri = fmt::format("mongodb://127.0.0.1:{}/?directConnection=true", port);
  mongoc_client_t* client = mongoc_client_new(uri.c_str());
  mongoc_collection_t* coll = mongoc_client_get_collection(client, "bench", "docs");
  bson_t filter = BSON_INITIALIZER;
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, &filter, nullptr, nullptr);
  const bson_t* doc = nullptr;
  std::uint64_t n = 0;
  while (mongoc_cursor_next(cursor, &doc)) ++n;
  bson_error_t error;
  if (mongoc_cursor_error(cursor, &error)) std::fprintf(stderr, "cursor: %s\n", error.message);
  mongoc_cursor_destroy(cursor);
  bson_destroy(&filter);
  mongoc_collection_destroy(coll);
  mongoc_client_destroy(client);
  return n;
}

void stream_figures() {
  testing::FakeMongo fake;
  cv::ConnectRequest request = fake.request("bench");
  auto session = Session::open(request);
  if (!session) {
    std::fprintf(stderr, "connect: %s\n", session.error().message.c_str());
    return;
  }
  Array batch;
  for (int i = 0; i < 1000; ++i) batch.emplace_back(bench_document(i));
  for (int batches : {100, 1000}) {
    Document replay = doc1("fakeReplay", std::int32_t{1});
    replay.append("collection", std::string("docs"));
    replay.append("documents", batch);
    replay.append("batches", std::int32_t{batches});
    if (auto set = (*session)->run_command("bench", replay); !set) {
      std::fprintf(stderr, "replay: %s\n", set.error().message.c_str());
      return;
    }
    auto floor_start = Clock::now();
    double cpu_start = process_cpu_seconds();
    const std::uint64_t floor_docs = bare_cursor_loop(fake.port());
    const double floor_secs = seconds_since(floor_start);
    const double floor_cpu = process_cpu_seconds() - cpu_start;

    const double rss_before = peak_rss_mib();
    std::uint64_t rows = 0;
    const cv::RowSink discard = [&](std::span<const cv::ColumnMeta>, std::vector<cv::CellRow>& b) -> cv::Result<void> {
      rows += b.size();
      return {};
    };
    auto start = Clock::now();
    cpu_start = process_cpu_seconds();
    auto streamed = (*session)->stream_rows("bench", "db.docs.find()", {}, discard);
    const double secs = seconds_since(start);
    const double cpu = process_cpu_seconds() - cpu_start;
    if (!streamed) std::fprintf(stderr, "stream_rows: %s\n", streamed.error().message.c_str());
    std::printf("stream_rows %llu documents: %.2f s (%.0f docs/s, processor %.2f s); bare libmongoc loop %llu: "
                "%.2f s (processor %.2f s); ratio %.2fx (processor %.2fx); peak RSS growth %.1f MiB\n",
                static_cast<unsigned long long>(rows), secs, rows / secs, cpu,
                static_cast<unsigned long long>(floor_docs), floor_secs, floor_cpu, secs / floor_secs,
                cpu / floor_cpu, peak_rss_mib() - rss_before);
  }
}

void literal_figures() {
  Document big;
  std::uint64_t bytes = 0;
  for (int i = 0; bytes < 16u * 1024 * 1024 - 4096; ++i) {
    Document item = bench_document(i);
    bytes += to_bson(item).get()->len;
    big.append(fmt::format("d{}", i), item);
  }
  const std::string shell = shell_text(Value(big));
  auto start = Clock::now();
  auto parsed = parse_shell_value(shell);
  const double parse_secs = seconds_since(start);
  start = Clock::now();
  const std::string again = parsed ? shell_text(*parsed) : std::string();
  const double format_secs = seconds_since(start);

  BsonPtr encoded = to_bson(big);
  size_t json_length = 0;
  char* json = bson_as_relaxed_extended_json(encoded.get(), &json_length);
  start = Clock::now();
  bson_error_t error;
  bson_t* read = bson_new_from_json(reinterpret_cast<const uint8_t*>(json), static_cast<ssize_t>(json_length), &error);
  const double lib_read_secs = seconds_since(start);
  start = Clock::now();
  char* written = bson_as_relaxed_extended_json(read, nullptr);
  const double lib_write_secs = seconds_since(start);
  std::printf("16 MiB document (%zu bytes of shell text): parse %.3f s, format %.3f s; libbson JSON read %.3f s, "
              "write %.3f s; ratio %.2fx (same text back: %s)\n",
              shell.size(), parse_secs, format_secs, lib_read_secs, lib_write_secs,
              (parse_secs + format_secs) / (lib_read_secs + lib_write_secs), again == shell ? "yes" : "no");
  bson_free(written);
  bson_destroy(read);
  bson_free(json);
}

}  // namespace

int main(int argc, char** argv) {
  mongoc_init();
  std::printf("load: %s\n", load_average().c_str());
  stream_figures();
  if (argc < 2 || std::string_view(argv[1]) != "stream") literal_figures();
  std::printf("load: %s\n", load_average().c_str());
  mongoc_cleanup();
  return 0;
}
