// Reading a Neo4j Query API reply: a recorded body of 100,000 rows x 10
// tagged columns (Integer, Float, String, Boolean, Date, DateTime, Duration,
// Point, List, a Node with 5 properties) through the one-pass reply reader
// straight into cells with the editor's limits, then the page, against simdjson walking
// every value of the same bytes in this run; then a 1,000,000-row body read
// under the 100,000-row cap, with the resident growth beside the body and
// the rows kept; then stream_rows of the 100,000-row body served by the fake
// against `curl -s -o /dev/null` of the same POST (headers, body and
// credentials). Prints rows/s, the ratios, the growth and the load.
// Run from the source folder (the fake is found under tests/fakes/).
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <simdjson.h>

#include "core/json/writer.hpp"
#include "engines/neo4j/client.hpp"
#include "engines/neo4j/session.hpp"
#include "tests/fakes/neo4j_fake.hpp"
#include "engines/neo4j/query_api.hpp"
#include "engines/neo4j/values.hpp"
#include "bench/bench_util.hpp"

using cv::bench::peak_rss_mib;
using cv::bench::load_average;
using cv::bench::seconds_of;

namespace {

std::string recorded_body(std::size_t rows) {
  std::string body = R"({"data":{"fields":["i","f","s","b","d","dt","du","p","l","n"],"values":[)";
  body.reserve(rows * 700);
  for (std::size_t i = 0; i < rows; ++i) {
    if (i) body += ',';
    body += fmt::format(
        R"j([{{"$type":"Integer","_value":"{0}"}},{{"$type":"Float","_value":"{0}.25"}},)j"
        R"j({{"$type":"String","_value":"name number {0}"}},{{"$type":"Boolean","_value":{1}}},)j"
        R"j({{"$type":"Date","_value":"2024-03-{2:02}"}},{{"$type":"DateTime","_value":"2024-03-{2:02}T10:15:30.123+01:00"}},)j"
        R"j({{"$type":"Duration","_value":"P1DT2H{3}M"}},{{"$type":"Point","_value":"SRID=4326;POINT(12.5 {3})"}},)j"
        R"j({{"$type":"List","_value":[{{"$type":"Integer","_value":"1"}},{{"$type":"String","_value":"x"}}]}},)j"
        R"j({{"$type":"Node","_value":{{"_element_id":"4:abc:{0}","_labels":["Person"],"_properties":{{)j"
        R"j("name":{{"$type":"String","_value":"p{0}"}},"age":{{"$type":"Integer","_value":"{3}"}},)j"
        R"j("score":{{"$type":"Float","_value":"1.5"}},"active":{{"$type":"Boolean","_value":true}},)j"
        R"j("city":{{"$type":"String","_value":"Paris"}}}}}}}}])j",
        i, i % 2 == 0 ? "true" : "false", i % 28 + 1, i % 60);
  }
  body += R"(]},"bookmarks":["FB:x"]})";
  return body;
}

std::size_t walk(simdjson::dom::element e) {
  std::size_t n = 1;
  if (e.is_array()) {
    for (simdjson::dom::element item : e.get_array()) n += walk(item);
  } else if (e.is_object()) {
    for (auto field : e.get_object()) n += walk(field.value);
  }
  return n;
}

// The shell quoting of one argument.
std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void stream_against_curl(const std::string& body, std::size_t rows) {
  constexpr std::string_view kStatement = "MATCH (n:Recorded) RETURN n";
  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  const std::string body_path = (dir / fmt::format("cv-neo4j-bench-{}.json", getpid())).string();
  const std::string request_path =
      (dir / fmt::format("cv-neo4j-bench-{}-request.json", getpid())).string();
  std::ofstream(body_path, std::ios::binary) << body;

  cv::testing::Neo4jFake fake;
  fake.script(cv::json::to_json(cv::json::Value::object().add(
      std::string(kStatement),
      cv::json::Value::object().add("raw_file", cv::json::Value(body_path)))));
  const cv::ConnectRequest connect{fake.config(), std::string("secret-pw"), std::nullopt};
  auto session = cv::neo4j::Neo4jSession::open(connect);
  auto client = cv::neo4j::QueryClient::create(connect);
  if (!session || !client) {
    std::fprintf(stderr, "connect: %s\n",
                 (session ? client.error() : session.error()).message.c_str());
    std::exit(1);
  }
  std::size_t streamed = 0;
  const double stream = seconds_of([&] {
    auto done = (*session)->stream_rows(
        "neo4j", kStatement, {},
        [&](std::span<const cv::ColumnMeta>, std::vector<cv::CellRow>& batch) -> cv::Result<void> {
          streamed += batch.size();
          return {};
        });
    if (!done) std::fprintf(stderr, "stream_rows: %s\n", done.error().message.c_str());
  });

  // The very request the session sends, the Authorization header included.
  cv::neo4j::QueryRequest query;
  query.database = "neo4j";
  query.statement = std::string(kStatement);
  const cv::http::Request request = client->statement_request(query, false);
  std::ofstream(request_path, std::ios::binary) << request.body.value_or("");
  std::string curl = "curl -s -o /dev/null -X " + request.method + " -H 'Expect:'";
  for (const cv::http::Header& h : request.headers)
    curl += " -H " + shell_quoted(h.name + ": " + h.value);
  curl += " --data-binary @" + shell_quoted(request_path) + " " + shell_quoted(request.url);
  curl += " -w '%{http_code} %{size_download}'";
  long status = 0;
  double fetched = 0;
  const double fetch = seconds_of([&] {
    FILE* out = popen(curl.c_str(), "r");
    if (out == nullptr || std::fscanf(out, "%ld %lf", &status, &fetched) != 2) {
      std::fprintf(stderr, "curl failed\n");
    }
    if (out != nullptr) pclose(out);
  });
  std::filesystem::remove(body_path);
  std::filesystem::remove(request_path);
  std::printf(
      "stream_rows of %zu rows from the fake: %.3f s (%zu rows, %.0f rows/s); "
      "curl of the same POST %.3f s (HTTP %ld, %.0f bytes); ratio %.2f (bound 1.5)\n",
      rows, stream, streamed, static_cast<double>(streamed) / stream, fetch, status, fetched,
      stream / fetch);
}

}  // namespace

int main() {
  std::printf("load: %s\n", load_average().c_str());
  constexpr std::size_t kRows = 100000;
  // The editor's: rows become cells as they are read.
  const cv::CellLimits kEditorLimits{262144, 32};
  const std::string body = recorded_body(kRows);
  std::size_t kept = 0;
  double parse_s = 0, shape_s = 0, page_s = 0;
  const double ours = seconds_of([&] {
    cv::Result<cv::neo4j::ParsedReply> parsed;
    parse_s = seconds_of([&] { parsed = cv::neo4j::parse_reply_body(body, kRows, &kEditorLimits); });
    if (!parsed) std::abort();
    cv::neo4j::QueryApiReply reply;
    shape_s = seconds_of([&] { reply = cv::neo4j::reply_from_json(std::move(parsed->object)); });
    cv::neo4j::ReplyPage page;
    page_s = seconds_of([&] { page = cv::neo4j::reply_page(reply.fields, std::move(parsed->cells)); });
    kept = page.rows.size();
  });
  std::printf("parse %.3f s, reply %.3f s, page %.3f s, freeing %.3f s\n", parse_s, shape_s, page_s,
              ours - parse_s - shape_s - page_s);
  std::size_t values = 0;
  const double reference = seconds_of([&] {
    simdjson::dom::parser parser;
    simdjson::dom::element doc = parser.parse(body);
    values = walk(doc);
  });
  std::printf("body %.1f MiB, %zu rows kept, %zu JSON values walked by simdjson\n",
              static_cast<double>(body.size()) / 1048576.0, kept, values);
  std::printf("reader + page: %.0f rows/s (%.3f s); simdjson walk: %.0f rows/s (%.3f s); ratio %.2f (bound 3)\n",
              kRows / ours, ours, kRows / reference, reference, ours / reference);

  {
    const double before = peak_rss_mib();
    const std::string big = recorded_body(10 * kRows);
    const double with_body = peak_rss_mib();
    bool truncated = false;
    const double capped = seconds_of([&] {
      cv::Result<cv::neo4j::ParsedReply> parsed = cv::neo4j::parse_reply_body(big, kRows, &kEditorLimits);
      if (!parsed) std::abort();
      truncated = parsed->truncated;
      kept = parsed->cells.rows.size();
    });
    const double after = peak_rss_mib();
    std::printf("1,000,000-row body (%.1f MiB) under the 100,000 cap: %zu rows kept, truncated %s, %.3f s; "
                "resident growth %.1f MiB for the body, %.1f MiB more while reading\n",
                static_cast<double>(big.size()) / 1048576.0, kept, truncated ? "yes" : "no", capped,
                with_body - before, after - with_body);
  }
  // Last, so its peak does not hide the growth above.
  stream_against_curl(body, kRows);
  std::printf("load: %s\n", load_average().c_str());
  return 0;
}
