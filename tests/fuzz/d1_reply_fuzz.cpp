// Fuzz target of the Cloudflare D1 reply readers: any bytes as a /raw reply
// or a database list must read as an envelope (possibly unreadable), never a
// crash, a hang or a huge allocation (many short rows under a long column
// list is the case to watch); every error of the envelope becomes an error
// with a message. Works with libFuzzer and with fuzz_driver.cpp.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/json/value.hpp"
#include "engines/sqlite_http/d1.hpp"
#include "fuzz_bounds.hpp"

namespace {

using namespace cv::sqlite_http;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "d1_reply_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::InputBudget budget("d1_reply_fuzz", size);
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const d1::RawEnvelope raw = d1::read_raw_envelope(body);
  if (raw.result) {
    std::size_t cells = 0;
    for (const RowSet& set : *raw.result) {
      for (const auto& row : set.rows) cells += row.size();
      cells += set.columns.size() + set.rows.size();
    }
    // Each value, row and column takes at least one byte of the body.
    check(cells <= size, "more values than the body holds");
  }
  for (long status : {200L, 400L, 401L, 404L, 429L, 500L}) {
    const cv::AppError error = d1::api_error(status, raw.errors, body);
    check(!error.message.empty(), "an error without words");
  }
  cv::Result<cv::json::Value> parsed = cv::json::parse(body);
  std::optional<cv::json::Value> document;
  if (parsed) document = std::move(*parsed);
  const d1::ListEnvelope list = d1::read_list_envelope(document);
  if (list.result) check(list.result->size() <= size, "more databases than the body holds");
  return 0;
}
