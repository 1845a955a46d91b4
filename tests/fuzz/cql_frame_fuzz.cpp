// Fuzz target of the CQL frame reader and the result decoders: any bytes as
// what a node sends must give whole frames and then either nothing more or
// a clear error, never a crash, a hang or an allocation out of step with the
// bytes; fed in pieces as they arrive from the network they must give the
// same frames as fed whole; and every RESULT frame decodes to a page, rows
// or an error, a page and its rows agreeing on the row count. Works with
// libFuzzer and with fuzz_driver.cpp.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engines/cassandra/protocol.hpp"
#include "fuzz_bounds.hpp"

namespace {

using namespace cv::cassandra;

constexpr std::uint64_t kTextLimit = 64;
constexpr std::uint64_t kBinaryLimit = 16;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "cql_frame_fuzz: %s\n", what);
    std::abort();
  }
}

std::span<const std::uint8_t> span_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A frame as text, so two reads can be compared.
std::string describe(const Frame& f) {
  std::string out = fmt::format("{} {} {} {}", static_cast<int>(f.header.opcode), f.header.stream,
                                f.tracing_id.has_value(), f.body.size());
  for (const std::string& w : f.warnings) out += " " + w;
  return out;
}

void decode(const Frame& f) {
  if (f.header.opcode == Opcode::error) {
    (void)read_error(f.body);
    return;
  }
  if (f.header.opcode != Opcode::result) return;
  auto page = decode_result_page(f, kTextLimit, kBinaryLimit);
  auto result = read_result(f.body);
  std::optional<std::size_t> collected;
  if (result) {
    auto rows = collect_result_rows(*result);
    if (rows) collected = rows->size();
  }
  if (page && page->rows_result) {
    if (collected) check(*collected == page->rows.size(), "the page and the rows differ in count");
    for (const cv::CellRow& row : page->rows) {
      check(row.size() == page->columns.size(), "a row does not match its columns");
      for (const cv::Cell& cell : row) {
        if (const auto* text = std::get_if<cv::Cell::Text>(&cell.data)) {
          check(text->value.size() <= kTextLimit, "a text past its limit");
        }
      }
    }
  }
}

struct Outcome {
  std::vector<std::string> frames;
  std::string end;  // "" when the bytes ran out between or inside frames
};

Outcome read_all(std::string_view bytes, std::size_t piece) {
  Outcome out;
  FrameReader reader;
  std::size_t at = 0;
  while (true) {
    auto next = reader.next();
    if (!next) {
      out.end = next.error().message;
      return out;
    }
    if (*next) {
      out.frames.push_back(describe(**next));
      if (piece == 0) decode(**next);
      continue;
    }
    if (at == bytes.size()) return out;
    const std::size_t n = piece == 0 ? bytes.size() : std::min(piece, bytes.size() - at);
    reader.feed(span_of(bytes.substr(at, n)));
    at += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::InputBudget budget("cql_frame_fuzz", size);
  if (size == 0) return 0;
  // The first byte picks the size of the pieces; the rest is the reply.
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome whole = read_all(bytes, 0);
  const Outcome pieces = read_all(bytes, piece);
  check(pieces.frames == whole.frames, "the frames differ when the bytes come in pieces");
  check(pieces.end == whole.end, "the bytes end differently when they come in pieces");
  // The body alone, as a result: the decoders meet forged bodies directly.
  Frame alone;
  alone.header.opcode = Opcode::result;
  alone.body = std::string(bytes);
  decode(alone);
  return 0;
}
