// Fuzz target of the libSQL (Hrana 3) pipeline reply readers: any bytes as a
// reply body must give a reply or an error, never a crash, a hang or a huge
// allocation (a row list of many short rows under a long column list is the
// case to watch); the one-pass reader over the text and the reader over the
// parsed tree must agree on which replies read and on what they read; an
// error body gives a message. Works with libFuzzer and with fuzz_driver.cpp.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/json/value.hpp"
#include "engines/sqlite_http/hrana.hpp"
#include "fuzz_bounds.hpp"

namespace {

using namespace cv::sqlite_http;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "hrana_reply_fuzz: %s\n", what);
    std::abort();
  }
}

std::string describe(const SqliteValue& v) {
  switch (v.index()) {
    case 0: return "null";
    case 1: return fmt::format("i{}", std::get<1>(v));
    case 2: return fmt::format("f{}", std::get<2>(v));
    case 3: return "t" + std::get<3>(v);
    default: return "b" + std::get<4>(v).bytes;
  }
}

void describe(const hrana::StmtResult& r, std::string& out) {
  out += fmt::format("cols {} affected {} error {}\n", r.cols.size(), r.affected_row_count,
                     r.value_error.value_or("-"));
  for (const ColumnInfo& c : r.cols) out += c.name + "/" + c.declared_type + "\n";
  for (const auto& row : r.rows) {
    out += "row";
    for (const SqliteValue& v : row) out += " " + describe(v);
    out += "\n";
  }
}

std::string describe(const hrana::PipelineReply& reply) {
  std::string out = fmt::format("baton {} base {}\n", reply.baton.value_or("-"), reply.base_url.value_or("-"));
  for (const hrana::StreamResult& result : reply.results) {
    if (const auto* e = std::get_if<hrana::HranaError>(&result)) {
      out += fmt::format("error {} {}\n", e->message, e->code.value_or("-"));
      continue;
    }
    const hrana::StreamResponse& response = std::get<hrana::StreamOk>(result).response;
    if (const auto* x = std::get_if<hrana::ExecuteResponse>(&response)) {
      describe(x->result, out);
    } else if (const auto* b = std::get_if<hrana::BatchResponse>(&response)) {
      for (const auto& step : b->result.step_results) {
        if (step) {
          describe(*step, out);
        } else {
          out += "no step\n";
        }
      }
      for (const auto& e : b->result.step_errors) out += e ? "step error " + e->message + "\n" : "no error\n";
    } else if (const auto* a = std::get_if<hrana::AutocommitResponse>(&response)) {
      out += fmt::format("autocommit {}\n", a->is_autocommit);
    } else {
      out += "other\n";
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::InputBudget budget("hrana_reply_fuzz", size);
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto streamed = hrana::read_pipeline_reply(body);
  cv::Result<cv::json::Value> document = cv::json::parse(body);
  if (document) {
    const auto from_tree = hrana::read_pipeline_reply(*document);
    check(streamed.has_value() == from_tree.has_value(), "the two readers disagree on whether the reply reads");
    // Where several rules are broken each names the first it meets, in the
    // text's order or the record's, so only what they read must agree.
    if (streamed) check(describe(*streamed) == describe(*from_tree), "the two readers read another reply");
  }
  std::optional<cv::json::Value> doc;
  if (document) doc = std::move(*document);
  const hrana::ErrorBody error = hrana::read_error_body(body, doc);
  check(error.message.size() <= body.size(), "an error message longer than its body");
  (void)hrana::decode_integer(body);
  if (const auto blob = hrana::decode_blob(body)) check(blob->size() <= body.size(), "a blob longer than its base64");
  return 0;
}
