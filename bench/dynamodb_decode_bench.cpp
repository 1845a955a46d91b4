// Reading DynamoDB ExecuteStatement replies: one recorded reply of 1,000
// items (S, N, B, BOOL, NULL, L, M, SS, NS and a 2 KB S) decoded again and
// again from memory, into editor cells (the reply walked once with the
// editor's cut, then the grid) and through the export path (the reply
// walked once into whole cells, one document batch per reply, into a sink
// that drops the rows), against simdjson's on-demand parser walking every
// value of the same bytes in the same run. Prints items/s, the ratios and
// the resident growth at 100,000 and 1,000,000 items, and the machine load.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <simdjson.h>

#include "bench/simdjson_walk.hpp"
#include "core/json/value.hpp"
#include "core/transfer/document_batch.hpp"
#include "engines/dynamodb/item_codec.hpp"
#include "engines/dynamodb/statement.hpp"
#include "bench/bench_util.hpp"

using cv::bench::load_average;
using cv::bench::seconds_of;

namespace {

constexpr int kItemsPerReply = 1000;

double rss_mib() {
  std::ifstream in("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  in >> pages >> resident;
  return static_cast<double>(resident) * 4096.0 / (1024.0 * 1024.0);
}

std::string recorded_reply() {
  const std::string long_text(2048, 'x');
  std::string out = R"({"Items":[)";
  for (int i = 0; i < kItemsPerReply; ++i) {
    if (i) out += ',';
    out += fmt::format(
        R"({{"pk":{{"S":"customer#{0}"}},"total":{{"N":"{0}.25"}},"blob":{{"B":"AAECAwQFBgcICQ=="}},)"
        R"("paid":{{"BOOL":{1}}},"gone":{{"NULL":true}},"lines":{{"L":[{{"S":"a"}},{{"N":"2"}}]}},)"
        R"("addr":{{"M":{{"city":{{"S":"Lyon"}},"zip":{{"N":"69001"}}}}}},"tags":{{"SS":["x","y"]}},)"
        R"("scores":{{"NS":["1","2.5"]}},"note":{{"S":"{2}"}}}})",
        i, i % 2 ? "true" : "false", long_text);
  }
  out += R"(],"NextToken":"next"})";
  return out;
}

void run(std::uint64_t items, const std::string& reply) {
  const std::uint64_t replies = items / kItemsPerReply;
  const double rss_before = rss_mib();

  // The share of the JSON reader alone in both paths.
  std::uint64_t parsed_items = 0;
  const double parse_only = seconds_of([&] {
    for (std::uint64_t r = 0; r < replies; ++r) {
      auto parsed = cv::json::parse(reply);
      parsed_items += parsed->find("Items")->as_array().size();
    }
  });

  std::uint64_t cells = 0;
  const double editor = seconds_of([&] {
    for (std::uint64_t r = 0; r < replies; ++r) {
      cv::Result<cv::dynamodb::StatementRows> page = cv::dynamodb::read_statement_rows(reply, cv::CellLimits{});
      cv::Result<cv::ResultPage> grid = cv::dynamodb::items_page(std::move(page->items));
      if (grid) cells += grid->rows.size() * grid->columns.size();
    }
  });

  std::uint64_t exported = 0;
  cv::DocumentBatchState state;
  state.sink = [&](std::span<const cv::ColumnMeta>, std::vector<cv::CellRow>& batch) -> cv::Result<void> {
    exported += batch.size();
    return {};
  };
  const double export_path = seconds_of([&] {
    for (std::uint64_t r = 0; r < replies; ++r) {
      cv::Result<cv::dynamodb::StatementRows> page = cv::dynamodb::read_statement_rows(reply, cv::CellLimits{UINT64_MAX, UINT64_MAX});
      if (!page || !cv::export_document_batch(state, page->items)) std::fprintf(stderr, "export failed\n");
    }
  });
  const double rss_after = rss_mib();

  simdjson::ondemand::parser parser;
  const simdjson::padded_string padded(reply);
  std::uint64_t values = 0;
  const double simd = seconds_of([&] {
    for (std::uint64_t r = 0; r < replies; ++r) {
      simdjson::ondemand::document doc = parser.iterate(padded);
      values += cv::bench::simdjson_walk(doc.get_value());
    }
  });

  const double n = static_cast<double>(items);
  std::printf(
      "%8llu items (%.1f MB a reply): editor cells %.0f items/s (%.2fx simdjson's time), export path %.0f items/s "
      "(%.2fx), JSON reading alone %.0f items/s, simdjson walk %.0f items/s; RSS growth %.1f MiB; cells %llu, rows %llu, values %llu\n",
      static_cast<unsigned long long>(items), static_cast<double>(reply.size()) / 1e6, n / editor, editor / simd,
      n / export_path, export_path / simd, static_cast<double>(parsed_items) / parse_only, n / simd, rss_after - rss_before, static_cast<unsigned long long>(cells),
      static_cast<unsigned long long>(exported), static_cast<unsigned long long>(values));
}

}  // namespace

int main() {
  std::printf("load: %s\n", load_average().c_str());
  const std::string reply = recorded_reply();
  for (std::uint64_t items : {100000ull, 1000000ull}) run(items, reply);
  std::printf("load: %s\n", load_average().c_str());
  return 0;
}
