// Fuzz target of the ClickHouse reply readers: any bytes as the body of a
// JSONCompactEachRowWithNamesAndTypes answer must give names, types and
// rows, or an error (an exception the server wrote into the body), never a
// crash, a hang or a huge allocation; read in pieces as they arrive from the
// network they must give the same rows and the same end as read whole; every
// value becomes a cell within the text limit. The same bytes as a summary
// header, an exception code header and an error body are read too. Works
// with libFuzzer and with fuzz_driver.cpp.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engines/clickhouse/client.hpp"
#include "engines/clickhouse/errors.hpp"
#include "engines/clickhouse/values.hpp"
#include "fuzz_bounds.hpp"

namespace {

using namespace cv::clickhouse;

constexpr std::uint64_t kTextLimit = 64;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "clickhouse_reply_fuzz: %s\n", what);
    std::abort();
  }
}

struct Outcome {
  std::vector<std::string> lines;  // names, types, then each row as JSON
  std::string end;                 // "" for a body read to its end, else the error
};

Outcome read(std::string_view body, std::size_t piece) {
  Outcome out;
  std::size_t at = 0;
  ChunkSource source = [&]() -> std::expected<std::optional<std::string>, cv::http::Failure> {
    if (at >= body.size()) return std::optional<std::string>();
    const std::size_t n = std::min(piece, body.size() - at);
    std::string chunk(body.substr(at, n));
    at += n;
    return std::optional<std::string>(std::move(chunk));
  };
  auto stream = ResultStream::open(source, std::nullopt, std::string("fuzz-secret"));
  if (!stream) {
    out.end = stream.error().message;
    return out;
  }
  std::string names, types;
  for (const std::string& n : stream->names()) names += n + "\x1f";
  for (const std::string& t : stream->types()) types += t + "\x1f";
  out.lines.push_back(names);
  out.lines.push_back(types);
  const std::vector<cv::ColumnMeta> columns = column_metas(stream->names(), stream->types());
  for (std::size_t n = 0;; ++n) {
    check(n <= body.size(), "more rows than lines");
    auto row = stream->next_row();
    if (!row) {
      out.end = row.error().message;
      return out;
    }
    if (!*row) return out;
    std::string line;
    for (std::size_t i = 0; i < (*row)->size(); ++i) {
      const cv::json::Value& value = (**row)[i];
      line += compact_json(value) + "\x1f";
      if (i >= columns.size()) continue;
      const cv::Cell cell = clickhouse_value_to_cell(value, columns[i].type_name, kTextLimit);
      if (const auto* text = std::get_if<cv::Cell::Text>(&cell.data)) check(text->value.size() <= kTextLimit, "a text past its limit");
    }
    out.lines.push_back(line);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::InputBudget budget("clickhouse_reply_fuzz", size);
  if (size == 0) return 0;
  // The first byte picks the size of the pieces; the rest is the body.
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome whole = read(body, body.size() + 1);
  const Outcome pieces = read(body, piece);
  check(pieces.lines == whole.lines, "the rows differ when the body comes in pieces");
  check(pieces.end == whole.end, "the body ends differently when it comes in pieces");
  check(whole.end.find("fuzz-secret") == std::string::npos, "the password in an error");

  (void)summary_written_rows(body);
  const std::optional<std::uint32_t> code = header_exception_code(body);
  for (long status : {200L, 401L, 500L}) {
    const cv::AppError error = map_server_exception(code, body, status, std::string("fuzz-secret"));
    check(error.message.find("fuzz-secret") == std::string::npos, "the password in an error");
  }
  return 0;
}
