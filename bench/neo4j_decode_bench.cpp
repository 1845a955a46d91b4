// Reading a Neo4j Query API reply: a recorded body of 100,000 rows x 10
// tagged columns (Integer, Float, String, Boolean, Date, DateTime, Duration,
// Point, List, a Node with 5 properties) through the one-pass reply reader
// and the page conversion with the editor's limits, against simdjson walking
// every value of the same bytes in this run; then a 1,000,000-row body read
// under the 100,000-row cap, with the resident growth beside the body and
// the rows kept. Prints rows/s, the ratio, the growth and the load.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <simdjson.h>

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

}  // namespace

int main() {
  constexpr std::size_t kRows = 100000;
  const std::string body = recorded_body(kRows);
  std::size_t kept = 0;
  const double ours = seconds_of([&] {
    cv::Result<cv::neo4j::ParsedReply> parsed = cv::neo4j::parse_reply_body(body, kRows);
    if (!parsed) std::abort();
    cv::neo4j::QueryApiReply reply = cv::neo4j::reply_from_json(std::move(parsed->object));
    cv::neo4j::ReplyPage page = cv::neo4j::reply_page(reply.fields, reply.rows, 262144, 32);
    kept = page.rows.size();
  });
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

  const double before = peak_rss_mib();
  const std::string big = recorded_body(10 * kRows);
  const double with_body = peak_rss_mib();
  bool truncated = false;
  const double capped = seconds_of([&] {
    cv::Result<cv::neo4j::ParsedReply> parsed = cv::neo4j::parse_reply_body(big, kRows);
    if (!parsed) std::abort();
    truncated = parsed->truncated;
    cv::neo4j::QueryApiReply reply = cv::neo4j::reply_from_json(std::move(parsed->object));
    kept = reply.rows.size();
  });
  const double after = peak_rss_mib();
  std::printf("1,000,000-row body (%.1f MiB) under the 100,000 cap: %zu rows kept, truncated %s, %.3f s; "
              "resident growth %.1f MiB for the body, %.1f MiB more while reading\n",
              static_cast<double>(big.size()) / 1048576.0, kept, truncated ? "yes" : "no", capped,
              with_body - before, after - with_body);
  std::printf("load: %s\n", load_average().c_str());
  return 0;
}
