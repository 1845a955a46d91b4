// Fuzz target of the Vertica message reader: any bytes as what a server
// sends, cut into messages by their type byte and length as the connection
// cuts them, must decode each message or fail with a clear text, never
// crash, hang, or allocate out of step with the bytes; the start-up failure's
// text of every message can be made; and the rows of a result become cells
// within their limits, one a column. Works with libFuzzer and with
// fuzz_driver.cpp.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engines/vertica/protocol.hpp"
#include "engines/vertica/values.hpp"
#include "fuzz_bounds.hpp"

namespace {

using namespace cv::vertica;

constexpr std::uint64_t kTextLimit = 64;
constexpr std::uint64_t kBinaryHead = 16;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "vertica_message_fuzz: %s\n", what);
    std::abort();
  }
}

void read_messages(std::string_view bytes, bool complex_types) {
  std::vector<Column> columns;
  std::size_t at = 0;
  while (bytes.size() - at >= 5) {
    const char type = bytes[at];
    std::uint32_t length = 0;
    for (int i = 1; i <= 4; ++i) length = (length << 8) | static_cast<unsigned char>(bytes[at + i]);
    if (length < 4 || length > kMaxMessageLength || bytes.size() - at - 1 < length) return;
    const std::string_view body = bytes.substr(at + 5, length - 4);
    at += 1 + length;
    auto message = read_backend_message(type, body, complex_types);
    if (!message) {
      check(!message.error().empty(), "a failure without words");
      return;
    }
    (void)debug_text(*message);
    if (const auto* rd = std::get_if<msg::RowDescription>(&*message)) {
      check(rd->columns.size() <= body.size(), "more columns than bytes");
      columns = rd->columns;
      (void)column_metas(columns);
    }
    if (const auto* row = std::get_if<msg::DataRow>(&*message)) {
      check(row->values.size() <= body.size(), "more values than bytes");
      const cv::CellRow cells = row_cells(columns, row->values, kTextLimit, kBinaryHead);
      check(cells.size() <= columns.size(), "more cells than columns");
      for (const cv::Cell& cell : cells) {
        if (const auto* text = cell.get_if<cv::Cell::Text>()) check(text->value.size() <= kTextLimit + 3, "a text past its limit");
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Messages are decoded one at a time, so the heap stays near the input's
  // size: a reservation by a declared count alone shows as a megabyte.
  fuzz::Bounds bounds;
  bounds.base_bytes = std::size_t{1} << 20;
  fuzz::InputBudget budget("vertica_message_fuzz", size, bounds);
  if (size == 0) return 0;
  // The first byte's low bit picks the row-description layout; the rest is
  // what the server sent.
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  read_messages(bytes, (data[0] & 1) != 0);
  return 0;
}
