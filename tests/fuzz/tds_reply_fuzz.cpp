// Fuzz target of the TDS token reader: any bytes as a server reply must end
// in tokens and then the end, or a clear error, never a crash, a hang or a
// read past the bytes; read in pieces as they would arrive from the network
// (a token cut short read again once more bytes came, as the connection
// does) they must give the same tokens and the same end as read whole; and
// a long value under a limit keeps no more than the limit. Works with
// libFuzzer and with fuzz_driver.cpp.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engines/sqlserver/tokens.hpp"
#include "fuzz_bounds.hpp"

namespace {

using namespace cv::sqlserver;

constexpr std::uint64_t kTextLimit = 64;
constexpr std::uint64_t kBinaryLimit = 16;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "tds_reply_fuzz: %s\n", what);
    std::abort();
  }
}

std::string describe(const Token& token) {
  if (const auto* meta = std::get_if<ColMetadata>(&token)) {
    std::string out = "columns";
    for (const ResultColumn& c : meta->columns) out += fmt::format(" {}:{}", static_cast<int>(c.type), c.name);
    return out;
  }
  if (const auto* row = std::get_if<Row>(&token)) {
    std::string out = "row";
    for (const Value& v : row->values) {
      const cv::Cell cell = sqlserver_cell(v, kTextLimit, kBinaryLimit);
      if (const auto* text = std::get_if<cv::Cell::Text>(&cell.data)) check(text->value.size() <= kTextLimit, "a text past its limit");
      if (const auto* bin = std::get_if<cv::Cell::Binary>(&cell.data)) check(bin->head_hex.size() <= 2 * kBinaryLimit, "a binary head past its limit");
      out += " " + cv::cell_display_text(cell).value_or("NULL");
    }
    return out;
  }
  if (const auto* done = std::get_if<Done>(&token)) {
    return fmt::format("done {} {} {}", done->status, done->command, done->row_count);
  }
  if (const auto* m = std::get_if<ServerMessage>(&token)) return fmt::format("message {} {}", m->number, m->text);
  if (const auto* e = std::get_if<EnvChange>(&token)) return fmt::format("env {} {} {}", e->type, e->new_value, e->old_value);
  return "login";
}

struct Outcome {
  std::vector<std::string> tokens;
  std::string end;  // "" for a reply read to its end, else the error
};

Outcome read_whole(std::string_view reply) {
  Outcome out;
  TokenReader reader(reply);
  reader.set_value_limits(kTextLimit, kBinaryLimit);
  // Every token takes at least its one byte.
  for (std::size_t n = 0;; ++n) {
    check(n <= reply.size(), "more tokens than bytes");
    auto token = reader.next();
    if (!token) {
      out.end = is_cut_short(token.error()) ? "cut short" : token.error();
      return out;
    }
    if (!*token) return out;
    check(reader.offset() <= reply.size(), "read past the bytes");
    out.tokens.push_back(describe(**token));
  }
}

// As the connection reads a reply: the bytes come `piece` at a time.
Outcome read_in_pieces(std::string_view reply, std::size_t piece) {
  Outcome out;
  TokenReader reader({});
  reader.set_value_limits(kTextLimit, kBinaryLimit);
  std::size_t have = std::min(piece, reply.size());
  std::size_t at = 0;
  for (std::size_t rounds = 0;; ++rounds) {
    check(rounds <= 4 * reply.size() + 4, "no progress");
    reader.rebind(reply.substr(at, have - at));
    auto token = reader.next();
    at += reader.offset();
    check(at <= have, "read past the bytes");
    if (token && *token) {
      out.tokens.push_back(describe(**token));
      continue;
    }
    if (!token && !is_cut_short(token.error())) {
      out.end = token.error();
      return out;
    }
    const bool all = have == reply.size();
    if (token && all && at == have) return out;
    if (all) {
      out.end = "cut short";
      return out;
    }
    have = std::min(reply.size(), have + piece);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Values are cut to small limits, so the heap stays near the input's
  // size: a reservation by a declared count alone shows as a megabyte.
  fuzz::Bounds bounds;
  bounds.base_bytes = std::size_t{1} << 20;
  fuzz::InputBudget budget("tds_reply_fuzz", size, bounds);
  if (size == 0) return 0;
  // The first byte picks the size of the pieces; the rest is the reply.
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view reply(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome whole = read_whole(reply);
  const Outcome pieces = read_in_pieces(reply, piece);
  check(pieces.tokens == whole.tokens, "the tokens differ when the reply comes in pieces");
  check(pieces.end == whole.end, "the reply ends differently when it comes in pieces");
  return 0;
}
