// Reading search replies: 1,000 scroll pages of 1,000 hits (keyword, a
// 2 KB text, long, double, boolean, date, null, an object and an array per
// document) held in memory, read as the editor reads them (body_to_table
// with its cell limit) and as an export reads them (read_hit_batch and
// export_document_batch into a discarding sink), each against simdjson
// walking every value of the same bytes in this run; then query_page of a
// 10,000-hit search served by the REST fake against `curl -s -o /dev/null`
// of the same request (every order carrying a 1,800-byte note, so the reply
// is about 20 MB); then the reply cap: a reply of exactly 256 MiB read by
// the editor, and one of 2 GiB refused at the cap, each with the peak
// resident growth it caused. Prints documents/s at 100k and 1M documents,
// the ratios, the peak resident growth and the load.
// Run from the source folder (the fake is found under tests/fakes/).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>

#include "bench/bench_util.hpp"
#include "engines/elasticsearch/replies.hpp"
#include "engines/elasticsearch/session.hpp"
#include "tests/fakes/es_fake.hpp"

using cv::bench::peak_rss_mib;
using cv::bench::load_average;
using cv::bench::seconds_of;

namespace {

constexpr int kHitsPerPage = 1000;
constexpr int kDistinctPages = 4;

std::string make_page(int page) {
  const std::string text(2048, 't');
  std::string out = R"({"_scroll_id":"c2Nyb2xs","took":4,"timed_out":false,"hits":{"total":{"value":1000000,"relation":"eq"},"max_score":1.0,"hits":[)";
  for (int i = 0; i < kHitsPerPage; ++i) {
    const int id = page * kHitsPerPage + i;
    if (i > 0) out += ',';
    out += fmt::format(
        R"({{"_index":"orders","_id":"{}","_score":1.0,"_source":{{"status":"s{}","body":"{}","n":{},"ratio":{},"paid":{},"at":"2024-01-{:02d}T10:00:00Z","none":null,"customer":{{"name":"c{}","city":"Lyon"}},"tags":[{},{},{}]}}}})",
        id, id % 7, text, id, id / 7.0, id % 2 == 0 ? "true" : "false", 1 + id % 28, id % 100, id % 5, id % 3, id % 11);
  }
  out += "]}}";
  return out;
}

std::uint64_t walk(simdjson::dom::element e) {
  switch (e.type()) {
    case simdjson::dom::element_type::ARRAY: {
      std::uint64_t n = 1;
      for (simdjson::dom::element child : e.get_array()) n += walk(child);
      return n;
    }
    case simdjson::dom::element_type::OBJECT: {
      std::uint64_t n = 1;
      for (simdjson::dom::key_value_pair field : e.get_object()) n += walk(field.value);
      return n;
    }
    case simdjson::dom::element_type::STRING: return std::string_view(e.get_string()).empty() ? 1 : 2;
    default: return 1;
  }
}

struct Figures {
  double seconds = 0;
  double rss_growth = 0;
};

Figures measure(const std::vector<std::string>& pages, int page_count, const std::function<void(const std::string&)>& read) {
  const double before = cv::bench::peak_rss_mib();
  Figures f;
  f.seconds = seconds_of([&] {
    for (int p = 0; p < page_count; ++p) read(pages[p % pages.size()]);
  });
  f.rss_growth = cv::bench::peak_rss_mib() - before;
  return f;
}

void decode_runs(const std::vector<std::string>& pages) {
  std::uint64_t kept = 0;
  auto editor = [&](const std::string& text) {
    cv::Result<cv::elasticsearch::BodyTable> read = cv::elasticsearch::body_to_table(text, cv::elasticsearch::kEditorTextLimit);
    if (read) kept += read->table.rows.size();
  };
  cv::DocumentBatchState state;
  state.sink = [&](std::span<const cv::ColumnMeta>, std::vector<cv::CellRow>& batch) -> cv::Result<void> {
    kept += batch.size();
    return {};
  };
  auto exported = [&](const std::string& text) {
    const cv::elasticsearch::HitBatch batch = cv::elasticsearch::read_hit_batch(text, cv::elasticsearch::kNoTextLimit);
    if (!cv::export_document_batch(state, batch.documents)) std::fprintf(stderr, "export batch failed\n");
  };
  simdjson::dom::parser parser;
  std::uint64_t values = 0;
  auto baseline = [&](const std::string& text) {
    simdjson::dom::element root = parser.parse(text);
    values += walk(root);
  };
  for (int page_count : {100, 1000}) {
    const Figures base = measure(pages, page_count, baseline);
    const Figures table = measure(pages, page_count, editor);
    const Figures export_path = measure(pages, page_count, exported);
    const double docs = static_cast<double>(page_count) * kHitsPerPage;
    fmt::print("{} documents: simdjson walk {:.0f} docs/s; body_to_table {:.0f} docs/s ({:.2f}x simdjson, RSS +{:.1f} MiB); "
               "export path {:.0f} docs/s ({:.2f}x simdjson, RSS +{:.1f} MiB)\n",
               static_cast<std::uint64_t>(docs), docs / base.seconds, docs / table.seconds, table.seconds / base.seconds,
               table.rss_growth, docs / export_path.seconds, export_path.seconds / base.seconds, export_path.rss_growth);
  }
  if (kept == 0 || values == 0) std::fprintf(stderr, "nothing was read\n");
}

void reply_cap_run() {
  cv::testing::EsFake fake;
  auto session = cv::elasticsearch::EsSession::open({fake.config(), std::nullopt, std::nullopt});
  if (!session) {
    std::fprintf(stderr, "connect: %s\n", session.error().message.c_str());
    return;
  }
  for (const std::uint64_t bytes : {std::uint64_t{cv::elasticsearch::kReplyCap}, std::uint64_t{2147483648}}) {
    fake.set(fmt::format(R"({{"huge_reply": {}}})", bytes));
    std::optional<std::string> outcome;
    double seconds = 0;
    const double growth = cv::bench::peak_growth_mib([&] {
      seconds = seconds_of([&] {
        auto reply = (*session)->execute("GET /orders/_search", {}, 10, 0);
        outcome = reply ? std::string("read") : reply.error().message;
      });
    });
    fmt::print("reply of {} bytes: {} in {:.2f} s, peak RSS +{:.0f} MiB\n", bytes, *outcome, seconds, growth);
  }
}

void query_page_run() {
  cv::testing::EsFake fake({"--orders", "10000", "--order-note", "1800"});
  auto session = cv::elasticsearch::EsSession::open({fake.config(), std::nullopt, std::nullopt});
  if (!session) {
    std::fprintf(stderr, "connect: %s\n", session.error().message.c_str());
    return;
  }
  const std::string request = "GET /orders/_search\n{\"size\": 10000}";
  const std::string curl = fmt::format(
      "curl -s -o /dev/null -w '%{{size_download}}' -X GET -H 'Content-Type: application/json' "
      "-d '{{\"size\": 10000}}' 'http://127.0.0.1:{}/orders/_search' > /tmp/es_decode_bench_curl.$PPID",
      fake.port());
  // The best of three of each, taken in turns, so neither side gets the
  // quieter moment of the machine.
  std::size_t rows = 0;
  double page = 1e9;
  double curl_time = 1e9;
  for (int run = 0; run < 3; ++run) {
    page = std::min(page, seconds_of([&] {
      auto result = (*session)->query_page("", request, {}, cv::CellLimits{});
      if (!result) std::fprintf(stderr, "query_page: %s\n", result.error().message.c_str());
      rows = result ? result->rows.size() : 0;
    }));
    curl_time = std::min(curl_time, seconds_of([&] {
      if (std::system(curl.c_str()) != 0) std::fprintf(stderr, "curl failed\n");
    }));
  }
  std::string reply_bytes;
  const std::string size_file = fmt::format("/tmp/es_decode_bench_curl.{}", getpid());
  std::getline(std::ifstream(size_file), reply_bytes);
  std::remove(size_file.c_str());
  fmt::print("query_page of {} hits ({:.1f} MB reply): {:.3f} s; curl of the same request {:.3f} s ({:.2f}x curl)\n",
             rows, std::stod(reply_bytes.empty() ? "0" : reply_bytes) / 1e6, page, curl_time, page / curl_time);
}

}  // namespace

int main() {
  fmt::print("load before: {}\n", cv::bench::load_average());
  std::vector<std::string> pages;
  for (int p = 0; p < kDistinctPages; ++p) pages.push_back(make_page(p));
  fmt::print("page size {:.1f} MiB, {} distinct pages cycled\n", static_cast<double>(pages[0].size()) / (1 << 20),
             kDistinctPages);
  decode_runs(pages);
  query_page_run();
  reply_cap_run();
  fmt::print("load after: {}\n", cv::bench::load_average());
  return 0;
}
